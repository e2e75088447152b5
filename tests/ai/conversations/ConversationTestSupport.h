/*
 * Builds fixed sample data for the conversation tests: ids, assets, reads, tasks and a whole
 * conversation. The small builders feed the larger ones, up to sampleConversation, whose parts
 * refer to each other by ids made from one number. The same number gives the same value again, so
 * a test can build its expectation a second time and compare. Nothing here keeps state between
 * calls.
 */
#pragma once

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Uuid.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <stdexcept>

namespace tw::test {

inline QUuid conversationUuid(int n)
{
    // Pads n with zeros to twelve decimal digits: 7 gives 00000000-0000-4000-8000-000000000007. A
    // negative n or one of more digits would give no valid id.
    return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

inline QString repeatedText(const QString& unit, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

inline AIAssetID linuxHost(const QString& stableID)
{
    auto id = AIAssetID::make(AIAssetKind::linuxHost, stableID);
    // An identity that is refused is a mistake in the test itself, so it throws at once instead of
    // handing an empty id on.
    if (!id)
        throw std::logic_error("invalid test asset identity");
    return *id;
}

inline AIAssetReference hostReference(const QString& stableID, const QString& name)
{
    auto reference = AIAssetReference::make(AIAssetKind::linuxHost, stableID, name);
    if (!reference)
        throw std::logic_error("invalid test asset reference");
    return *reference;
}

inline AIDeviceReadResult textRead(const QString& text)
{
    AIDeviceReadResult result;
    result.assetID = linuxHost(QStringLiteral("host-1"));
    result.source = AIReadSource::ssh;
    result.sampledAt = Date::fromReferenceSeconds(787654321.25);
    result.collection = AIReadCollection::observed;
    result.payload = AIJSONValue::string(text);
    return result;
}

inline AIOpsTask conversationTask(int n, const QUuid& sessionID, AIOpsTaskStatus status)
{
    // The offsets 1000 and 2000 keep the ids of a task apart from the session ids, which use n
    // itself, as long as n stays below 900.
    AIOpsTask task = AIOpsTask::make(conversationUuid(1000 + n), sessionID, conversationUuid(2000 + n),
                                     QStringLiteral("goal %1").arg(n), AIOpsTaskKind::investigation,
                                     {AIOpsTaskScope{linuxHost(QStringLiteral("host-1")), QStringLiteral("fp")}},
                                     AIOpsTaskAcceptancePolicy::applicationRecovery,
                                     Date::fromReferenceSeconds(780000000 + n));
    // Set afterwards, because make takes no status.
    task.status = status;
    return task;
}

inline LLMMessage message(const QString& id, LLMRole role, const QString& text, const QString& reasoning = {})
{
    return LLMMessage{.id = id, .role = role, .text = text, .reasoning = reasoning};
}

// A conversation with a user prompt, a reply bound to a model, one read and
// metadata.
inline AIOpsConversationSession sampleConversation(int n)
{
    AIOpsConversationSession session;
    session.id = conversationUuid(n);
    session.title = QStringLiteral("检查磁盘 %1").arg(n);
    session.updatedAt = Date::fromReferenceSeconds(790000000.5 + n);
    session.resources = {hostReference(QStringLiteral("host-1"), QStringLiteral("web-1"))};
    session.draft = QStringLiteral("draft");
    session.messages = {message(QStringLiteral("u%1").arg(n), LLMRole::user, QStringLiteral("df -h?")),
                        message(QStringLiteral("a%1").arg(n), LLMRole::assistant, QStringLiteral("磁盘正常"))};
    // Keyed by the id of the reply, a1 for n = 1. The read below names the same reply, so the two
    // have to change together.
    session.replyModels = std::map<QString, AIReplyModelBinding>{
        {QStringLiteral("a%1").arg(n),
         AIReplyModelBinding{conversationUuid(900), QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"),
                             QStringLiteral("api.deepseek.com"), false}}};
    session.evidence = {AIOpsReadEvidence{conversationUuid(3000 + n), conversationUuid(4000 + n),
                                          QStringLiteral("get_device_metrics"), textRead(QStringLiteral("ok")),
                                          QStringLiteral("a%1").arg(n)}};
    // Keyed by the user's message, u1 for n = 1, and not by the reply.
    session.messageMetadata = std::map<QString, AIOpsMessageMetadata>{
        {QStringLiteral("u%1").arg(n), AIOpsMessageMetadata{Date::fromReferenceSeconds(790000000), false, false, true}}};
    return session;
}

// Gives the case of the scope error that fn throws, or nothing when fn returns. An exception of
// another type passes through and fails the test.
template <class F>
std::optional<AIDeviceScopeError::Case> scopeFailureOf(F&& fn)
{
    try {
        fn();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

} // namespace tw::test
