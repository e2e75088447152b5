#pragma once

// One line of an agent investigation's conversation as the agent workspace
// lists it, and the two derivations from a session's visible journal
// events: the assistant's replies as messages, and the investigation's
// outcome. Nothing here is stored: messages are rebuilt whenever an
// investigation is shown.

#include "ai/agent/HarnessJournalValues.h"
#include "ai/history/AIOpsInvestigationRecord.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

struct AIOpsAgentMessage {
    enum class Role { user, assistant };

    // Unique within one shown investigation: a prompt's id, or
    // "<session UUID>:<cursor>" for a reply.
    QString id;
    std::optional<QUuid> turnID;
    Role role = Role::user;
    QString text;

    friend bool operator==(const AIOpsAgentMessage&, const AIOpsAgentMessage&) = default;
};

// One assistant message per assistantText event that carries a text, in
// event order; other events give nothing.
std::vector<AIOpsAgentMessage> assistantMessages(const std::vector<HarnessVisibleEvent>& events, const QUuid& sessionID);

// notStarted without events; else by the last event's kind: turnEnded is
// completed, outcomeUnknown unknown, any other running.
AIOpsInvestigationOutcome investigationOutcome(const std::vector<HarnessVisibleEvent>& events);

} // namespace tw
