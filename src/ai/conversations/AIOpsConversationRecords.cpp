/*
 * Produces the texts that present a reply's model binding, and converts sessions and turn outcomes
 * to and from JSON. A binding copies its values from a model configuration; isOfficialModel then
 * selects between two sets of wording in displayName, connectionSummary, identityInstructions and
 * identityReply. Session encoding runs through the field lists of the record codecs, while a turn
 * outcome keeps its own JSON form and is adapted to them at the end. isModelIdentityQuestion
 * reduces a prompt to bare characters and compares it with fixed phrases.
 */
#include "ai/conversations/AIOpsConversationRecords.h"

#include "ai/actions/AIActionRecord.h"
#include "ai/models/AIModelProvider.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/AppLanguage.h"
#include "foundation/UnicodeText.h"

#include <array>

namespace tw {

// ---- Reply bindings ----

AIReplyModelBinding AIReplyModelBinding::make(const AIModelConfiguration& configuration, bool localConnectionInfo)
{
    // An endpoint without a host gives an empty string, which is replaced below because the
    // sentences built later insert endpointHost as it stands.
    const QString host = configuration.endpoint.url().host();
    return AIReplyModelBinding{
        .profileID = configuration.id,
        .provider = configuration.provider,
        .model = configuration.model,
        .endpointHost = host.isEmpty() ? unknownEndpointHost() : host,
        .localConnectionInfo = localConnectionInfo,
    };
}

// Both conditions must hold: a model "tarnwick-x" on some other host gets the ordinary wording,
// and so does another model on an official host. The prefix test is case-sensitive.
bool AIReplyModelBinding::isOfficialModel() const
{
    return model.startsWith(QStringLiteral("tarnwick-")) && TarnwickOfficialModel::isOfficialHost(endpointHost);
}

QString AIReplyModelBinding::displayName() const
{
    if (isOfficialModel())
        return TarnwickOfficialModel::profileName();
    // A provider text that names no known provider is shown as stored, so provider "foo" with
    // model "m1" gives "foo · m1".
    const auto known = aiModelProvider(provider);
    const QString label = known ? title(*known) : provider;
    return label + QStringLiteral(" · ") + model;
}

QString AIReplyModelBinding::connectionSummary() const
{
    if (isOfficialModel())
        return QStringLiteral("本轮使用 Tarnwick 官方 AI。");
    return QStringLiteral("本轮请求配置：") + displayName() + QStringLiteral("；端点：") + endpointHost
        + QStringLiteral("。兼容网关的上游模型由网关决定，客户端不能验证模型权重。");
}

// The official text names neither the configured model nor the host, while the other text states
// both and tells the model to prefer them over what earlier replies said.
QString AIReplyModelBinding::identityInstructions() const
{
    if (isOfficialModel()) {
        return QStringLiteral(
            "你是 Tarnwick 官方 AI 运维助手。被问到身份、所用模型、供应商、版本或部署方式时，只回答“Tarnwick 官方 "
            "AI”，不要提及或猜测任何上游模型、厂商、模型 ID 或接口地址。桌面客户端通过本机的 SSH/PVE "
            "工具连接设备，未部署 AI 到目标服务器。会话当前仅本地保存，尚未接入云端同步。");
    }
    return QStringLiteral("本轮客户端连接配置（身份以此为准，优先于旧回复）：") + displayName()
        + QStringLiteral("；API 端点主机：") + endpointHost
        + QStringLiteral("。只报告配置的模型 ID，不能自称未配置的厂商或猜测权重/版本；自定义或兼容网关无法核验上游身份。"
                         "模型推理在所配置的 API 服务；桌面客户端直接请求此 API，由本机的 SSH/PVE "
                         "工具连接设备。没有服务端 AI 转接，也未部署 AI 到目标服务器。会话当前仅本地保存，尚未接入云端同步。");
}

// Built from the binding alone, without a model request. The text is Markdown: displayName goes
// between bold marks and the host into a code span.
QString AIReplyModelBinding::identityReply() const
{
    if (isOfficialModel()) {
        return QStringLiteral(
            "我是 **Tarnwick 官方 AI** 运维助手，开箱即用，无需配置 API Key。\n\n需要设备检查时，我会发起结构化工具调用，由 "
            "Tarnwick Linux 客户端使用本机保存的凭据进行 **SSH / PVE** "
            "连接，再把结果交给我分析；没有在你的服务器上部署任何 AI。对于已选 SSH Linux "
            "主机，我可以编写命令并提出操作提案，按本轮权限由你批准后在本地执行，并回传退出码与输出。会话当前保存在本机。");
    }
    return QStringLiteral("当前请求配置是 **") + displayName() + QStringLiteral("**，API 端点为 `") + endpointHost
        + QStringLiteral("`。这是客户端实际使用的配置，不是模型对自身身份的猜测；兼容网关背后的权重和部署无法由客户端核验。"
                         "\n\n模型推理由配置的 API 服务提供，**Tarnwick ")
        + QStringLiteral("Linux")
        + QStringLiteral(
              " 客户端直接与该 API 对话**。需要设备检查时，模型发起结构化工具调用，由当前设备使用本地保存的凭据进行 **SSH / "
              "PVE** 连接，再将结果返回模型分析。没有通过部署在服务端的 AI 登录设备。\n\n支持已实现的实时设备读取工具；对于已选 "
              "SSH Linux "
              "主机，模型可以自主编写命令并提出操作提案，本地逐项批准后由客户端执行并回传退出码与输出。命令成功后仍需核查原始问题。"
              "会话当前保存在本机，云端同步尚未接入。");
}

// ---- Sessions ----

AIOpsConversationSession AIOpsConversationSession::makeEmpty(const QUuid& id)
{
    AIOpsConversationSession session;
    session.id = id;
    // The title is translated once, here, and stored as plain text; a later change of language
    // leaves it as it is.
    session.title = localized("新对话");
    session.updatedAt = Date::now();
    return session;
}

// Encoding and fromJson share the list in Codec<AIOpsConversationSession>::fields(), so a new
// member that is missing there is neither written nor read back.
Json AIOpsConversationSession::jsonObject() const
{
    return json::RecordCodec<AIOpsConversationSession>::encode(*this);
}

AIOpsConversationSession AIOpsConversationSession::fromJson(const Json& object, const std::string& path)
{
    return json::RecordCodec<AIOpsConversationSession>::decode(object, path);
}

// ---- Identity questions ----

bool isModelIdentityQuestion(QStringView prompt)
{
    // These are compared with the reduced prompt, so they must be lower-case and free of white
    // space and of the marks below; "What model" as an entry could not match.
    static const std::array<QString, 8> phrases{
        QStringLiteral("你是什么模型"),
        QStringLiteral("你是哪个模型"),
        QStringLiteral("你用的是什么模型"),
        QStringLiteral("你是什么模型运行在什么环境"),
        QStringLiteral("你是什么模型你运行在什么环境"),
        QStringLiteral("你运行在什么环境"),
        QStringLiteral("whatmodelareyou"),
        QStringLiteral("whichmodelareyou"),
    };
    static constexpr std::array<char32_t, 8> marks{U'，', U',', U'。', U'.', U'!', U'！', U'?', U'？'};

    const QString lowered = prompt.toString().toLower();
    QString kept;
    kept.reserve(lowered.size());
    // Goes by code points instead of UTF-16 units, so a character stored as a surrogate pair is
    // tested and kept whole.
    for (const char32_t codePoint : lowered.toUcs4()) {
        if (isUnicodeWhiteSpace(codePoint))
            continue;
        if (std::find(marks.begin(), marks.end(), codePoint) != marks.end())
            continue;
        kept.append(QString::fromUcs4(&codePoint, 1));
    }
    // The whole reduced text must be equal: "What model are you?" becomes "whatmodelareyou" and
    // matches, while "What model are you using?" becomes "whatmodelareyouusing" and does not.
    return std::find(phrases.begin(), phrases.end(), kept) != phrases.end();
}

// ---- Codecs ----

namespace json {

AIOpsTurnOutcome Codec<AIOpsTurnOutcome>::decode(const Json& j, const std::string& path)
{
    if (!j.is_object())
        throw DecodingError(path, "expected an object, found " + typeName(j));
    try {
        // The outcome's decoder takes serialized text, so the parsed value is written out again
        // for it. That decoder knows only paths inside the outcome; the catch puts the outer path
        // in front, so that the error points to the place in the whole document.
        return AIOpsTurnOutcome::decode(serialize(j));
    } catch (const DecodingError& error) {
        throw DecodingError(joinPath(path, error.path()), error.problem());
    }
}

Json Codec<AIOpsTurnOutcome>::encode(const AIOpsTurnOutcome& outcome)
{
    return outcome.jsonObject().toJson();
}

} // namespace json
} // namespace tw
