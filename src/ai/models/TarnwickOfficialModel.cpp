/*
 * Decides which gateway addresses count as official, builds the profile that stands for the
 * product's own model, and matches profiles and hosts against those addresses. The address list is
 * immutable and shared: a query fetches the current pointer under a mutex, and a pin replaces the
 * pointer, never the list's contents. GatewayPin puts a one-entry list in force and its destructor
 * restores the fixed one. A profile built earlier keeps the endpoint it was given, so a pin has to
 * be taken before the first profile is built or checked.
 */
#include "ai/models/TarnwickOfficialModel.h"

#include "foundation/AppLanguage.h"

#include <QStringList>

#include <mutex>

namespace tw::TarnwickOfficialModel {

namespace {

// One official address list, baseURL first, with the texts the endpoint
// check compares; immutable once made.
struct Addresses {
    // Needs at least one URL: the constructor and baseURL() read the first entry unchecked.
    explicit Addresses(std::vector<QUrl> urls) : all(std::move(urls))
    {
        for (const QUrl& url : all)
            texts.append(url.toString(QUrl::FullyEncoded));
        chatCompletions = QUrl(texts.front() + QStringLiteral("/chat/completions"));
    }
    std::vector<QUrl> all;
    QStringList texts;
    QUrl chatCompletions;
};

// The list in force: the fixed one, or a pinned base. Read from any thread.
struct AddressState {
    std::mutex lock;
    std::shared_ptr<const Addresses> fixed = std::make_shared<const Addresses>(std::vector<QUrl>{
        QUrl(QStringLiteral("https://api.tarnwick.app/v1/ai/openai")),
        QUrl(QStringLiteral("https://ai.tarnwick.app/v1/ai/openai")),
    });
    // Initialised from fixed, so it must stay declared after it.
    std::shared_ptr<const Addresses> current = fixed;
    bool pinned = false;
};

AddressState& addressState()
{
    static AddressState state;
    return state;
}

std::shared_ptr<const Addresses> officialAddresses()
{
    AddressState& state = addressState();
    const std::lock_guard guard(state.lock);
    // The copy of the pointer keeps its list alive for the holder even when a pin swaps the
    // current one.
    return state.current;
}

bool isGatewayBase(const QUrl& base)
{
    if (!base.isValid() || base.scheme() != QLatin1String("https") || base.host().isEmpty())
        return false;
    if (!base.userInfo().isEmpty() || base.hasQuery() || base.hasFragment())
        return false;
    // A trailing slash is refused because isOfficialEndpoint strips slashes from the profile's
    // text before comparing, and a stored "…/openai/" could then never match.
    const QString text = base.toString(QUrl::FullyEncoded);
    // As written: the scheme in lower case, nothing after the path.
    return text.startsWith(QLatin1String("https://")) && text.endsWith(QLatin1String("/v1/ai/openai")) &&
           base.path(QUrl::FullyEncoded).endsWith(QLatin1String("/v1/ai/openai"));
}

QString stripSlashes(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u'/')
        ++begin;
    while (end > begin && text.at(end - 1) == u'/')
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QString rawValue(Tier tier)
{
    return tier == Tier::reasoner ? QStringLiteral("tarnwick-reasoner") : QStringLiteral("tarnwick-flash");
}

std::optional<Tier> tier(QStringView rawValue)
{
    if (rawValue == u"tarnwick-flash")
        return Tier::flash;
    if (rawValue == u"tarnwick-reasoner")
        return Tier::reasoner;
    return std::nullopt;
}

QString displayName(Tier tier)
{
    return tier == Tier::reasoner ? localized("深度推理") : localized("标准");
}

QString detail(Tier tier)
{
    return tier == Tier::reasoner ? localized("复杂故障的完整分析链路") : localized("响应快，适合日常排障");
}

QString AccessError::errorDescription() const
{
    return localized("请登录 Tarnwick 账号后使用官方 AI，或在“AI 模型”中添加自己的 API Key。");
}

std::unique_ptr<GatewayPin> GatewayPin::take(const QUrl& base)
{
    if (!isGatewayBase(base))
        return nullptr;
    AddressState& state = addressState();
    const std::lock_guard guard(state.lock);
    // Tested and set under one lock, so of two threads asking at once only one gets a pin.
    if (state.pinned)
        return nullptr;
    state.pinned = true;
    state.current = std::make_shared<const Addresses>(std::vector<QUrl>{base});
    return std::unique_ptr<GatewayPin>(new GatewayPin());
}

GatewayPin::~GatewayPin()
{
    AddressState& state = addressState();
    const std::lock_guard guard(state.lock);
    state.current = state.fixed;
    state.pinned = false;
}

QUrl baseURL()
{
    return officialAddresses()->all.front();
}

std::vector<QUrl> alternateBaseURLs()
{
    const auto addresses = officialAddresses();
    // The list is never empty, so begin() + 1 is valid; with a pinned base it equals end() and the
    // result is empty.
    return std::vector<QUrl>(addresses->all.begin() + 1, addresses->all.end());
}

QUrl chatCompletionsURL()
{
    return officialAddresses()->chatCompletions;
}

const QString& profileName()
{
    static const QString name = localized("Tarnwick 官方");
    return name;
}

AIModelConfiguration configuration(const QUuid& id, Tier tier)
{
    AIModelConfiguration profile{
        .id = id,
        .provider = QStringLiteral("deepseek"),
        .endpoint = AIModelEndpoint::fromUrl(baseURL()),
        .model = rawValue(tier),
        .networkRoute = std::nullopt,
        .name = profileName(),
        .apiProtocol = LLMProtocol::chatCompletions,
        .toolCapability = std::nullopt,
        .toolVerification = std::nullopt,
    };
    // Set in a second step because the fingerprint is computed from the profile's other fields,
    // which must be filled in first.
    profile.toolVerification = AIModelToolVerification{AIModelToolCapability::supported, profile.fingerprint(),
                                                       Date::now()};
    return profile;
}

bool isOfficialEndpoint(const AIModelConfiguration& configuration)
{
    return officialAddresses()->texts.contains(stripSlashes(configuration.endpoint.text()));
}

// Compares the host alone, whatever the scheme or path; isOfficialEndpoint compares the whole
// address.
bool isOfficialHost(const std::optional<QString>& host)
{
    if (!host)
        return false;
    for (const QUrl& address : officialAddresses()->all) {
        if (*host == address.host())
            return true;
    }
    return false;
}

} // namespace tw::TarnwickOfficialModel
