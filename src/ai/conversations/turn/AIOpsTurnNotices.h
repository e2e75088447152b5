#pragma once

// What a conversation says when a turn cannot run, stops early or fails,
// the steps that write it, and the store's one input error. No notice ever
// suggests that unconfirmed work was done.
//
// Every text is looked up in the application language, the Chinese text
// being key and default, except the device-selection notice, which is
// stored as written.

#include "ai/models/AIModelConfiguration.h"
#include "ai/scope/AIOpsTask.h"
#include "foundation/Error.h"

#include <QString>

#include <exception>

namespace tw {

struct AIOpsConversationSession;

namespace aiTurnNotice {
// "需要确认读取范围后才能检查设备。原问题已保留在输入框中。"
QString accessNotice();
// Stored as written, in Chinese whatever the application language.
QString deviceSelectionNotice();
QString interruptedTaskReason();
QString failurePrefix();
// Begins with two line feeds.
QString failureSuffix();
// What ends a reply that an error cut off, so that the saved reply says it
// is incomplete: two line feeds, then the error's message. Begins with two
// line feeds.
QString incompleteReplyMark(const QString& message);
// "（回复未完成：模型生成已停止）", after a blank line.
QString stoppedReplyMark();
QString modelChangedNotice();
QString questionTooLong();
// The session's tool notice while the model's tool connection is checked,
// and after the check failed.
QString verifyingTools();
QString toolCheckFailed();
// The draft after a reply was cut at the model's output limit.
QString continueInterruptedReply();
} // namespace aiTurnNotice

// The outcome reasons a failed turn records.
inline constexpr const char* aiTurnReasonOutputTokens = "output_tokens";
inline constexpr const char* aiTurnReasonFailed = "turn_failed";

// A prompt the store refuses before anything is recorded.
class AIOpsConversationInputError : public Error {
public:
    enum class Case { questionTooLong };
    // 16,384 UTF-8 bytes pass, one more does not.
    static constexpr qsizetype maximumPromptBytes = 0x4000;

    explicit AIOpsConversationInputError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    QString userMessage() const override;

    // Throws questionTooLong for a prompt beyond maximumPromptBytes.
    static void checkPrompt(const QString& prompt);

    friend bool operator==(const AIOpsConversationInputError& a, const AIOpsConversationInputError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// Whether the failure is the model client's output-limit error.
bool isResponseLimitFailure(const std::exception_ptr& failure);

// The reply at `messageIndex` (ignored when out of range) becomes the access
// notice.
void replaceReplyWithAccessNotice(AIOpsConversationSession& session, qsizetype messageIndex);
// The reply `replyID` gets the device-selection notice when it is empty
// after trimming; a reply with text keeps it.
void fillDeviceSelectionNotice(AIOpsConversationSession& session, const QString& replyID);
// Failed unless the outcome is unknown (which stays), with the interrupted
// reason.
void markTaskInterrupted(AIOpsTask& task);
// The outcome, when the session has one, becomes partial/"output_tokens"
// for an output-limit failure and failed/"turn_failed" otherwise, counts
// kept. A reply with text stays as it is; an empty one receives prefix,
// `messageText` and suffix, and its model binding (when the session keeps
// bindings) says the text was written locally.
void recordTurnFailure(AIOpsConversationSession& session, const std::exception_ptr& failure, const QString& replyID,
                       const QString& messageText, const AIModelConfiguration& profile);
// The user stopped the turn: the reply, when it is in the session, ends with
// the stopped mark (an empty one becomes the mark), so that what stays of it
// reads as cut off, on screen and in the saved conversation; and every
// command of the session still waiting for approval is marked as cut by the
// stop on its task (AIOpsTask::stopPendingCommands).
void recordTurnStop(AIOpsConversationSession& session, const QString& replyID, const Date& at);

} // namespace tw
