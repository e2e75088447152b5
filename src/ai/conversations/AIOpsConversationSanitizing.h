#pragma once

// What a conversation may keep when it is written: free texts capped and
// redacted, the model's reasoning dropped, bindings of vanished messages
// dropped, device reads bounded, resources re-checked, and old finished
// tasks moved into the task archive. Characters are user-perceived
// characters, never bytes.
//
// Pure functions apart from the archive calls; any thread.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/reads/AIDataRedactor.h"

#include <QString>

#include <functional>

namespace tw {

struct AIOpsConversationLimits {
    static constexpr qsizetype titleCharacters = 256;
    static constexpr qsizetype excerptCharacters = 4000;
    static constexpr qsizetype liveSampleCharacters = 4000;
    static constexpr qsizetype promptTitleCharacters = 40;
    static constexpr qint64 evidenceResultBytes = 32768;
    static constexpr size_t openTasks = 256;
    static constexpr size_t finishedTasksKept = 16;
};

// The title a prompt gives a new conversation: the whole prompt redacted, its
// first 40 characters, redacted again (so that no secret cut at the end can
// leave its first characters behind).
QString aiOpsPromptTitle(const QString& prompt, const AIDataRedactor& redactor);

// Hands one finished task to the archive (task, conversation id); throws
// what the archive throws.
using AIOpsTaskArchiver = std::function<void(const AIOpsTask& task, const QUuid& sessionID)>;

// The sanitised copy of `session`; the input is not changed.
// Throws AIDeviceScopeError::invalidSelection for more than 256 open tasks
// or an evidence result that cannot be brought under 32,768 bytes, and what
// `archive` throws (tasks handed over before stay archived).
AIOpsConversationSession sanitizeAIOpsConversation(const AIOpsConversationSession& session,
                                                   const AIDataRedactor& redactor,
                                                   const AIOpsTaskArchiver& archive);

} // namespace tw
