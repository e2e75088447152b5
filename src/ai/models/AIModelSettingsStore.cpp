#include "ai/models/AIModelSettingsStore.h"

#include "ai/llm/LLMError.h"
#include "ai/models/AIModelConnectionError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <unordered_set>

namespace tw {

QString AIModelSettingsSaveError::userMessage() const
{
    return localized("无法保存模型配置，请检查磁盘空间和权限。");
}

std::optional<QString> AIModelKeyDraft::key(const AIModelConfiguration& configuration) const
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (provider && *provider == configuration.provider && endpoint && *endpoint == configuration.endpoint)
        return trimmed;
    throw AIModelConnectionError::missingKey();
}

AIModelSettingsStore::AIModelSettingsStore(std::shared_ptr<SettingsStore> defaults,
                                           std::shared_ptr<AIModelCredentialStore> credentials,
                                           AIModelToolProbe verifyTools, AIModelConnectionTest validateConnection,
                                           QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), credentials_(std::move(credentials)),
      verifyTools_(std::move(verifyTools)), validateConnection_(std::move(validateConnection))
{
    if (!defaults_ || !credentials_)
        throw std::invalid_argument("AIModelSettingsStore needs its settings and credential stores");
    load();
}

AIModelSettingsStore::~AIModelSettingsStore()
{
    weak_.invalidate();
}

void AIModelSettingsStore::load()
{
    automaticDeviceReads_ = defaults_->boolean(automaticDeviceReadsKey).value_or(true);

    if (const auto stored = defaults_->data(profilesKey)) {
        const bool accepted = [&] {
            AIModelProfiles set;
            try {
                set = json::decodeBytes<AIModelProfiles>(*stored);
            } catch (const std::exception& error) {
                qCWarning(lcAi) << "Stored model profiles do not decode:" << error.what();
                return false;
            }
            if (set.version != 2)
                return false;
            std::unordered_set<QUuid> ids;
            for (const AIModelConfiguration& profile : set.profiles)
                ids.insert(profile.id);
            if (ids.size() != set.profiles.size())
                return false;
            if (set.activeID && !ids.contains(*set.activeID))
                return false;
            try {
                for (const AIModelConfiguration& profile : set.profiles)
                    profile.validate();
            } catch (const AIModelConnectionError&) {
                return false;
            }
            profiles_ = std::move(set.profiles);
            activeID_ = set.activeID;
            return true;
        }();
        // Rejected data stays in the settings until a later save replaces it.
        if (!accepted)
            loadError_ = localized("模型配置数据无法读取；请恢复备份或重新配置。");
        return;
    }

    if (const auto legacy = defaults_->data(legacyConfigurationKey)) {
        try {
            AIModelConfiguration configuration = json::decodeBytes<AIModelConfiguration>(*legacy);
            configuration.validate();
            activeID_ = configuration.id;
            profiles_ = {std::move(configuration)};
        } catch (const std::exception& error) {
            qCWarning(lcAi) << "The earlier model configuration cannot be migrated:" << error.what();
            loadError_ = localized("旧模型配置无法迁移。");
            return;
        }
        // The old key stays; once the set is written it is not read again.
        try {
            persist();
        } catch (const AIModelSettingsSaveError&) {
            loadError_ = localized("旧模型配置无法迁移。");
        }
    }
}

void AIModelSettingsStore::persist()
{
    QByteArray bytes;
    try {
        bytes = json::encodeBytes(AIModelProfiles{2, profiles_, activeID_});
    } catch (const EncodingError& error) {
        qCWarning(lcAi) << "Model profiles do not encode:" << error.what();
        throw AIModelSettingsSaveError();
    }
    if (!defaults_->setDataIfWritten(profilesKey, bytes))
        throw AIModelSettingsSaveError();
}

QCoro::Task<> AIModelSettingsStore::purgeOrphanedKeys()
{
    const WeakRef<AIModelSettingsStore> self = weak_.ref();
    auto keep = [self](const QString& account) {
        // Without the store nothing is known to be orphaned.
        if (!self)
            return true;
        const auto id = parseUuid(account);
        if (!id)
            return false;
        if (self->keysBeingFiled_.value(*id) > 0)
            return true;
        return self->indexOf(*id).has_value();
    };
    const auto credentials = credentials_;
    const Settled<QStringList> outcome = co_await settled(credentials->purgeAPIKeys(std::move(keep)));
    if (outcome.failure) {
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const std::exception& error) {
            qCInfo(lcAi) << "Keys of removed model profiles stay until the next save:" << error.what();
        }
    } else if (!outcome.value->isEmpty()) {
        qCInfo(lcAi) << "Removed the keys of" << outcome.value->size() << "model profiles that no longer exist";
    }
}

std::optional<size_t> AIModelSettingsStore::indexOf(const QUuid& id) const
{
    const auto it = std::find_if(profiles_.begin(), profiles_.end(),
                                 [&](const AIModelConfiguration& profile) { return profile.id == id; });
    if (it == profiles_.end())
        return std::nullopt;
    return static_cast<size_t>(it - profiles_.begin());
}

std::optional<size_t> AIModelSettingsStore::officialIndex() const
{
    const auto it = std::find_if(profiles_.begin(), profiles_.end(), [](const AIModelConfiguration& profile) {
        return TarnwickOfficialModel::isOfficialEndpoint(profile);
    });
    if (it == profiles_.end())
        return std::nullopt;
    return static_cast<size_t>(it - profiles_.begin());
}

void AIModelSettingsStore::setAutomaticDeviceReads(bool enabled)
{
    defaults_->setBoolean(automaticDeviceReadsKey, enabled);
    if (automaticDeviceReads_ == enabled)
        return;
    automaticDeviceReads_ = enabled;
    Q_EMIT automaticDeviceReadsChanged();
}

void AIModelSettingsStore::setProfiles(std::vector<AIModelConfiguration> profiles)
{
    if (profiles_ == profiles)
        return;
    profiles_ = std::move(profiles);
    Q_EMIT profilesChanged();
}

void AIModelSettingsStore::setActiveID(std::optional<QUuid> id)
{
    if (activeID_ == id)
        return;
    activeID_ = id;
    Q_EMIT activeIDChanged();
}

void AIModelSettingsStore::setLoadError(std::optional<QString> message)
{
    if (loadError_ == message)
        return;
    loadError_ = std::move(message);
    Q_EMIT loadErrorChanged();
}

std::vector<AIModelConfiguration> AIModelSettingsStore::choosableProfiles() const
{
    std::vector<AIModelConfiguration> choosable;
    for (const AIModelConfiguration& profile : profiles_) {
        if (officialUsable_ || !TarnwickOfficialModel::isOfficialEndpoint(profile))
            choosable.push_back(profile);
    }
    return choosable;
}

std::optional<QUuid> AIModelSettingsStore::activeID() const
{
    if (!activeID_ || officialUsable_)
        return activeID_;
    const auto index = indexOf(*activeID_);
    if (!index || !TarnwickOfficialModel::isOfficialEndpoint(profiles_[*index]))
        return activeID_;
    const auto other = std::find_if(profiles_.begin(), profiles_.end(), [](const AIModelConfiguration& profile) {
        return !TarnwickOfficialModel::isOfficialEndpoint(profile);
    });
    return other != profiles_.end() ? std::optional<QUuid>(other->id) : std::nullopt;
}

std::optional<AIModelConfiguration> AIModelSettingsStore::activeConfiguration() const
{
    const std::optional<QUuid> active = activeID();
    if (!active)
        return std::nullopt;
    if (const auto index = indexOf(*active))
        return profiles_[*index];
    return std::nullopt;
}

std::optional<AIModelConfiguration> AIModelSettingsStore::officialProfile() const
{
    if (const auto index = officialIndex())
        return profiles_[*index];
    return std::nullopt;
}

void AIModelSettingsStore::selectProfile(const QUuid& id)
{
    const auto index = indexOf(id);
    if (!index || (!officialUsable_ && TarnwickOfficialModel::isOfficialEndpoint(profiles_[*index])))
        return;
    const std::optional<QUuid> previous = activeID_;
    setActiveID(id);
    try {
        persist();
    } catch (const AIModelSettingsSaveError&) {
        setActiveID(previous);
        throw;
    }
}

QCoro::Task<> AIModelSettingsStore::saveVerified(AIModelConfiguration configuration, QString apiKey)
{
    configuration.validate();
    const QString key = apiKey.trimmed();
    if (key.isEmpty())
        throw AIModelConnectionError::missingKey();
    if (!validateConnection_)
        throw AIModelConnectionError::unavailable();

    const WeakRef<AIModelSettingsStore> self = weak_.ref();
    // Copies: the store may go while they run.
    const AIModelConnectionTest test = validateConnection_;
    const AIModelToolProbe probe = verifyTools_;
    const auto credentials = credentials_;

    co_await test(configuration, key);
    self.throwIfGone();

    std::optional<AIModelToolVerification> verification;
    if (probe) {
        const Settled<AIModelToolVerification> outcome = co_await settled(probe(configuration, key));
        self.throwIfGone();
        if (outcome.value) {
            verification = *outcome.value;
        } else {
            if (isCancellation(outcome.failure))
                std::rethrow_exception(outcome.failure);
            // A failed probe is no failure of the save: the profile is
            // stored as not (or not yet) able to call tools.
            AIModelToolCapability capability = AIModelToolCapability::unverified;
            try {
                std::rethrow_exception(outcome.failure);
            } catch (const LLMError& error) {
                if (error.kind() == LLMError::Kind::unsupportedTools)
                    capability = AIModelToolCapability::unsupported;
            } catch (...) {
            }
            verification = AIModelToolVerification{capability, configuration.fingerprint(), Date::now()};
        }
    }

    AIModelConfiguration profile = configuration.withVerification(verification);
    const QUuid id = profile.id;
    ++keysBeingFiled_[id];
    const Settled<void> filed = co_await settled(credentials->saveAPIKey(key, profile));
    self.throwIfGone();
    if (--keysBeingFiled_[id] <= 0)
        keysBeingFiled_.remove(id);
    if (filed.failure)
        std::rethrow_exception(filed.failure);

    // Looked up again: the list may have changed while the key was filed.
    std::vector<AIModelConfiguration> profiles = profiles_;
    const auto existing = std::find_if(profiles.begin(), profiles.end(),
                                       [&](const AIModelConfiguration& candidate) { return candidate.id == id; });
    if (existing != profiles.end())
        *existing = std::move(profile);
    else
        profiles.push_back(std::move(profile));
    setProfiles(std::move(profiles));
    setActiveID(id);
    setLoadError(std::nullopt);
    persist();
    co_await purgeOrphanedKeys();
}

QCoro::Task<> AIModelSettingsStore::save(AIModelConfiguration configuration, std::optional<QString> apiKey)
{
    configuration.validate();
    if (TarnwickOfficialModel::isOfficialEndpoint(configuration))
        co_return;

    const WeakRef<AIModelSettingsStore> self = weak_.ref();
    AIModelConfiguration profile = configuration.withVerification(std::nullopt);
    std::vector<AIModelConfiguration> profiles = profiles_;
    const auto existing = std::find_if(profiles.begin(), profiles.end(), [&](const AIModelConfiguration& candidate) {
        return candidate.id == profile.id;
    });
    if (existing != profiles.end())
        *existing = profile;
    else
        profiles.push_back(profile);
    setProfiles(std::move(profiles));
    persist();

    if (apiKey && !apiKey->isEmpty()) {
        const auto credentials = credentials_;
        co_await credentials->saveAPIKey(*apiKey, profile);
        self.throwIfGone();
    }
    co_await purgeOrphanedKeys();
}

QCoro::Task<> AIModelSettingsStore::deleteProfile(QUuid id)
{
    const auto index = indexOf(id);
    if (!index || TarnwickOfficialModel::isOfficialEndpoint(profiles_[*index]))
        co_return;

    const WeakRef<AIModelSettingsStore> self = weak_.ref();
    const auto credentials = credentials_;
    co_await credentials->deleteAPIKey(id);
    self.throwIfGone();

    std::vector<AIModelConfiguration> profiles = profiles_;
    std::erase_if(profiles, [&](const AIModelConfiguration& profile) { return profile.id == id; });
    setProfiles(std::move(profiles));
    if (activeID_ == id) {
        if (const auto official = officialProfile())
            setActiveID(official->id);
        else if (!profiles_.empty())
            setActiveID(profiles_.front().id);
        else
            setActiveID(std::nullopt);
    }
    persist();
    co_await purgeOrphanedKeys();
}

void AIModelSettingsStore::recordToolVerification(const AIModelToolVerification& verification, const QUuid& id)
{
    const auto index = indexOf(id);
    if (!index || profiles_[*index].fingerprint() != verification.fingerprint)
        throw AIModelConnectionError::invalidConfiguration();
    std::vector<AIModelConfiguration> profiles = profiles_;
    profiles[*index] = profiles[*index].withVerification(verification);
    setProfiles(std::move(profiles));
    persist();
}

namespace {

TarnwickOfficialModel::Tier storedTier(const AIModelConfiguration& profile)
{
    return profile.model == TarnwickOfficialModel::rawValue(TarnwickOfficialModel::Tier::reasoner)
               ? TarnwickOfficialModel::Tier::reasoner
               : TarnwickOfficialModel::Tier::flash;
}

} // namespace

void AIModelSettingsStore::ensureOfficialProfile()
{
    if (loadError_)
        return;

    std::vector<AIModelConfiguration> profiles = profiles_;
    bool changed = false;
    if (const auto index = officialIndex()) {
        const AIModelConfiguration& stored = profiles[*index];
        AIModelConfiguration expected = TarnwickOfficialModel::configuration(stored.id, storedTier(stored));
        if (stored.provider != expected.provider || stored.model != expected.model || stored.name != expected.name
            || stored.endpoint != expected.endpoint) {
            profiles[*index] = std::move(expected);
            changed = true;
        }
    } else {
        profiles.insert(profiles.begin(),
                        TarnwickOfficialModel::configuration(makeUuid(), TarnwickOfficialModel::Tier::flash));
        changed = true;
    }

    std::optional<QUuid> active = activeID_;
    const bool activeDangling =
        !active || std::none_of(profiles.begin(), profiles.end(),
                                [&](const AIModelConfiguration& profile) { return profile.id == *active; });
    if (activeDangling) {
        // The official profile when it can be used; else the first other
        // one, or none.
        const bool usable = officialUsable_;
        const auto chosen = std::find_if(profiles.begin(), profiles.end(), [usable](const AIModelConfiguration& profile) {
            return TarnwickOfficialModel::isOfficialEndpoint(profile) == usable;
        });
        active = chosen != profiles.end() ? std::optional<QUuid>(chosen->id) : std::nullopt;
    }
    if (!changed && !activeDangling)
        return;

    std::vector<AIModelConfiguration> previousProfiles = profiles_;
    const std::optional<QUuid> previousActive = activeID_;
    setProfiles(std::move(profiles));
    setActiveID(active);
    try {
        persist();
    } catch (const AIModelSettingsSaveError&) {
        setProfiles(std::move(previousProfiles));
        setActiveID(previousActive);
        throw;
    }
}

void AIModelSettingsStore::setOfficialModelUsable(bool usable)
{
    if (officialUsable_ == usable)
        return;
    officialUsable_ = usable;
    // What the program uses and offers changes; what is stored does not.
    Q_EMIT profilesChanged();
    Q_EMIT activeIDChanged();
}

void AIModelSettingsStore::activateOfficialProfile()
{
    if (!officialUsable_)
        throw AIModelConnectionError::unavailable();
    ensureOfficialProfile();
    const auto official = officialProfile();
    if (!official)
        throw AIModelConnectionError::invalidConfiguration();
    setActiveID(official->id);
    setLoadError(std::nullopt);
    persist();
}

void AIModelSettingsStore::setOfficialReasoningTier(TarnwickOfficialModel::Tier tier)
{
    const auto index = officialIndex();
    if (!index)
        throw AIModelConnectionError::invalidConfiguration();
    if (storedTier(profiles_[*index]) == tier)
        return;
    std::vector<AIModelConfiguration> profiles = profiles_;
    profiles[*index] = TarnwickOfficialModel::configuration(profiles[*index].id, tier);
    setProfiles(std::move(profiles));
    persist();
}

QCoro::Task<std::optional<QString>> AIModelSettingsStore::apiKey(AIModelConfiguration configuration)
{
    if (TarnwickOfficialModel::isOfficialEndpoint(configuration)) {
        if (!officialTokenProvider_)
            throw TarnwickOfficialModel::AccessError::signedOut();
        const AIModelOfficialTokenProvider provider = officialTokenProvider_;
        std::optional<QString> token = co_await provider(TarnwickOfficialModel::chatCompletionsURL());
        if (!token)
            throw TarnwickOfficialModel::AccessError::signedOut();
        co_return token;
    }
    const auto credentials = credentials_;
    co_return co_await credentials->loadAPIKey(std::move(configuration), false);
}

QCoro::Task<std::optional<QString>> AIModelSettingsStore::activeCredentials()
{
    const auto active = activeConfiguration();
    if (!active)
        co_return std::nullopt;
    co_return co_await apiKey(*active);
}

void AIModelSettingsStore::setOfficialTokenProvider(AIModelOfficialTokenProvider provider)
{
    officialTokenProvider_ = std::move(provider);
}

} // namespace tw
