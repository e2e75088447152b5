/*
 * Converts roles and finish reasons to text and back, words the two errors for the user, and cuts
 * tool-protocol markup out of reply text. The markup filter keeps no state, so a held-back tail
 * reappears only when the caller passes the whole text so far again.
 */
#include "ai/ops/model/AIOpsModelValues.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString rawValue(AIWireMessage::Role role)
{
    switch (role) {
    case AIWireMessage::Role::user: return QStringLiteral("user");
    case AIWireMessage::Role::assistant: return QStringLiteral("assistant");
    case AIWireMessage::Role::tool: return QStringLiteral("tool");
    }
    return {};
}

std::optional<AIWireMessage::Role> wireRoleFromRawValue(QStringView raw)
{
    // Goes through rawValue so that both directions agree; a new role must be added to this list
    // too. The comparison is case-sensitive.
    for (const auto role : {AIWireMessage::Role::user, AIWireMessage::Role::assistant, AIWireMessage::Role::tool}) {
        if (raw == rawValue(role))
            return role;
    }
    return std::nullopt;
}

QString rawValue(AIOpsFinishReason reason)
{
    switch (reason) {
    case AIOpsFinishReason::stop: return QStringLiteral("stop");
    case AIOpsFinishReason::tools: return QStringLiteral("tools");
    case AIOpsFinishReason::length: return QStringLiteral("length");
    }
    return {};
}

std::optional<AIOpsFinishReason> finishReasonFromRawValue(QStringView raw)
{
    for (const auto reason : {AIOpsFinishReason::stop, AIOpsFinishReason::tools, AIOpsFinishReason::length}) {
        if (raw == rawValue(reason))
            return reason;
    }
    return std::nullopt;
}

QString AIOpsToolConnectionError::userMessage() const
{
    switch (kind_) {
    case Kind::protocolMarkup:
        return localized("模型返回了未结构化的工具标记，未执行检查。问题已保留，请重试或在模型设置中测试工具连接。");
    case Kind::liveReadRequired:
        return localized("模型未按要求发起实时设备读取，检查未完成。原问题已保留；可重试或在模型设置测试工具连接。");
    }
    return {};
}

QString AIOpsResponseLimitError::userMessage() const
{
    return localized("模型达到本轮输出长度上限，已收到的内容保留。可发送“继续”完成后续说明。");
}

namespace AIModelProtocolText {

const std::vector<QString>& markers()
{
    static const std::vector<QString> list{QStringLiteral(u"<\uFF5CDSML\uFF5C"), QStringLiteral("<|DSML|")};
    return list;
}

Stripped strippingToolMarkup(const QString& text, bool isComplete)
{
    qsizetype earliest = -1;
    for (const QString& marker : markers()) {
        const qsizetype at = text.indexOf(marker, 0, Qt::CaseInsensitive);
        if (at >= 0 && (earliest < 0 || at < earliest))
            earliest = at;
    }
    // Everything from the marker on is dropped, including ordinary text after it.
    if (earliest >= 0)
        return {text.left(earliest), true};
    if (!isComplete) {
        qsizetype held = 0;
        for (const QString& marker : markers()) {
            // Looks for the longest marker beginning at the end of the text; a whole marker was
            // ruled out above. "ok <|DS" ends with four such characters, so "ok " is returned.
            for (qsizetype n = 1; n < marker.size(); ++n) {
                if (n > held && text.endsWith(QStringView(marker).left(n), Qt::CaseInsensitive))
                    held = n;
            }
        }
        if (held > 0)
            return {text.left(text.size() - held), false};
    }
    // In a complete text a trailing "<" is ordinary text and stays.
    return {text, false};
}

} // namespace AIModelProtocolText

} // namespace tw
