#pragma once

// The instruction text (the system prompt) and the message list of one turn.
// The section texts are fixed Chinese texts sent as they stand, never looked
// up: the persona asks the model to answer in the language of the question.

#include "ai/conversations/turn/AIOpsTurnLaunch.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/reads/AIDataRedactor.h"
#include "foundation/Date.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tw {

struct AIOpsConversationSession;

namespace aiTurnInstructionText {
extern const char* const persona;
extern const char* const reads;
extern const char* const permission;
extern const char* const receiptsOnly;
extern const char* const readsOff;
extern const char* const toolsFailed;
extern const char* const devices;
extern const char* const noDeviceWithTools;
extern const char* const noDeviceWithoutTools;
extern const char* const recheck;
extern const char* const receipts;
extern const char* const excerpt;
} // namespace aiTurnInstructionText

// The part of an excerpt that goes to the model, in characters.
inline constexpr qsizetype aiTurnExcerptCharacters = 4000;

// The instruction text. `profile` is the turn's copy after the tool check;
// `session` is the turn's session (its last task gives the facts when the
// launch names no task); `now` dates the fact summary.
QString buildTurnInstructions(const AIOpsTurnLaunch& launch, const AIModelConfiguration& profile, bool readsEnabled,
                              const AIOpsConversationSession* session, const AIDataRedactor& redactor,
                              const Date& now);
// The history, then the redacted prompt as the user's message.
std::vector<AIWireMessage> buildTurnMessages(const AIOpsTurnLaunch& launch, const AIDataRedactor& redactor);

} // namespace tw
