/*
 * Supplies the texts for a turn that is refused, fails or is stopped, and writes them into the
 * session's messages, outcome and tasks. After a failure or a stop, the reply is found by its ID:
 * text that had arrived stays and gains a mark at its end, while a blank reply is filled as a
 * whole. Both kinds of mark come from one builder, so cut-off replies read alike.
 */
#include "ai/conversations/turn/AIOpsTurnNotices.h"

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "foundation/AppLanguage.h"

namespace tw {

namespace aiTurnNotice {

QString accessNotice()
{
    return localized("需要确认读取范围后才能检查设备。原问题已保留在输入框中。");
}

QString deviceSelectionNotice()
{
    return QStringLiteral("请先选择需要检查的设备。原问题和草稿已保留，选择后可继续发送。");
}

QString interruptedTaskReason()
{
    return localized("本轮中断；保留已收到证据和实际回执，未确认的目标不能视为完成。");
}

QString failurePrefix()
{
    return localized("本轮未完成：");
}

QString failureSuffix()
{
    return localized("\n\n原问题与草稿已保留。若已有远端操作提交，请以执行记录的实际状态为准。");
}

QString incompleteReplyMark(const QString& message)
{
    return QStringLiteral("\n\n") + localized("（回复未完成：%@）", {message});
}

QString stoppedReplyMark() { return incompleteReplyMark(localized("模型生成已停止")); }

QString modelChangedNotice()
{
    return localized("命令回执已保存；模型配置已更换，未向新供应商发送原设备结果。切回原模型后可继续分析。");
}

QString questionTooLong()
{
    return localized("问题超过本轮上下文长度，请缩短问题或通过日志片段附加需要分析的内容；草稿已保留。");
}

QString verifyingTools()
{
    return localized("正在验证模型工具连接…");
}

QString toolCheckFailed()
{
    return localized(
        "模型工具连接未通过，尚未进行 SSH 检查。可在模型设置重新测试或选择支持工具调用的模型；普通问答仍可用。");
}

QString continueInterruptedReply()
{
    return localized("继续完成上一条回复，从中断处接着说明，避免重复已经显示的内容。");
}

} // namespace aiTurnNotice

QString AIOpsConversationInputError::userMessage() const
{
    switch (case_) {
    case Case::questionTooLong: return aiTurnNotice::questionTooLong();
    }
    // The switch has no default, so this line answers for a value outside the enum.
    return aiTurnNotice::questionTooLong();
}

void AIOpsConversationInputError::checkPrompt(const QString& prompt)
{
    // The limit counts UTF-8 bytes, not characters: 5,461 Chinese characters of three bytes each
    // make 16,383 bytes and pass, 5,462 make 16,386 and are refused.
    if (prompt.toUtf8().size() > maximumPromptBytes)
        throw AIOpsConversationInputError(Case::questionTooLong);
}

bool isResponseLimitFailure(const std::exception_ptr& failure)
{
    // Rethrowing a null exception_ptr is undefined, so a missing failure has to be answered before
    // the try block.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const AIOpsResponseLimitError&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The result points into session.messages; use it before messages are added or removed.
LLMMessage* messageWithID(AIOpsConversationSession& session, const QString& id)
{
    for (LLMMessage& message : session.messages)
        if (message.id == id)
            return &message;
    return nullptr;
}

} // namespace

void replaceReplyWithAccessNotice(AIOpsConversationSession& session, qsizetype messageIndex)
{
    if (messageIndex < 0 || static_cast<size_t>(messageIndex) >= session.messages.size())
        return;
    session.messages[static_cast<size_t>(messageIndex)].text = aiTurnNotice::accessNotice();
}

void fillDeviceSelectionNotice(AIOpsConversationSession& session, const QString& replyID)
{
    LLMMessage* reply = messageWithID(session, replyID);
    if (!reply || !reply->text.trimmed().isEmpty())
        return;
    reply->text = aiTurnNotice::deviceSelectionNotice();
}

void markTaskInterrupted(AIOpsTask& task)
{
    // With an unknown outcome the work may have taken effect, and "failed" would claim more than
    // is known. Every other status is overwritten, so the choice of tasks rests with the caller.
    if (task.status != AIOpsTaskStatus::outcomeUnknown)
        task.status = AIOpsTaskStatus::failed;
    task.incompleteReason = aiTurnNotice::interruptedTaskReason();
}

void recordTurnFailure(AIOpsConversationSession& session, const std::exception_ptr& failure, const QString& replyID,
                       const QString& messageText, const AIModelConfiguration& profile)
{
    // The outcome is set before the reply is looked up, so it is recorded even when the reply is
    // gone.
    if (session.outcome) {
        if (isResponseLimitFailure(failure)) {
            session.outcome->status = AIOpsTurnOutcome::Status::partial;
            session.outcome->reason = QString::fromLatin1(aiTurnReasonOutputTokens);
        } else {
            session.outcome->status = AIOpsTurnOutcome::Status::failed;
            session.outcome->reason = QString::fromLatin1(aiTurnReasonFailed);
        }
    }
    LLMMessage* reply = messageWithID(session, replyID);
    if (!reply)
        return;
    if (!reply->text.trimmed().isEmpty()) {
        // The part that had arrived stays as it came, marked as cut off.
        const QString mark = aiTurnNotice::incompleteReplyMark(messageText);
        // Recording the same error again for a reply with text does not add a second mark.
        if (!reply->text.endsWith(mark))
            reply->text += mark;
        return;
    }
    reply->text = aiTurnNotice::failurePrefix() + messageText + aiTurnNotice::failureSuffix();
    // Only this branch changes the binding, because the whole text is now local; a partly received
    // reply returned above with the binding it had.
    if (session.replyModels)
        (*session.replyModels)[replyID] = AIReplyModelBinding::make(profile, true);
}

void recordTurnStop(AIOpsConversationSession& session, const QString& replyID, const Date& at)
{
    // Commands are stopped first, so this happens even when `replyID` is empty or matches no
    // message.
    if (session.tasks)
        for (AIOpsTask& task : *session.tasks)
            task.stopPendingCommands(at);
    LLMMessage* reply = replyID.isEmpty() ? nullptr : messageWithID(session, replyID);
    if (!reply)
        return;
    const QString mark = aiTurnNotice::stoppedReplyMark();
    // The mark starts with two line feeds that set it off from earlier text; a blank reply has
    // none, so they are trimmed away.
    if (reply->text.trimmed().isEmpty())
        reply->text = mark.trimmed();
    else if (!reply->text.endsWith(mark))
        reply->text += mark;
}

} // namespace tw
