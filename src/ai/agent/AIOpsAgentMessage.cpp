/*
 * Derives reply messages and an outcome from the events passed in, keeping no state between calls.
 */
#include "ai/agent/AIOpsAgentMessage.h"

#include "foundation/Uuid.h"

namespace tw {

std::vector<AIOpsAgentMessage> assistantMessages(const std::vector<HarnessVisibleEvent>& events, const QUuid& sessionID)
{
    std::vector<AIOpsAgentMessage> out;
    // The cursor sets replies of one session apart: the event at cursor 7 gets the session's id
    // text followed by ":7".
    const QString prefix = uuidText(sessionID) + u':';
    for (const HarnessVisibleEvent& event : events) {
        if (event.kind != HarnessVisibleEventKind::assistantText || !event.text)
            continue;
        out.push_back(AIOpsAgentMessage{prefix + QString::number(event.cursor), event.turnID,
                                        AIOpsAgentMessage::Role::assistant, *event.text});
    }
    return out;
}

AIOpsInvestigationOutcome investigationOutcome(const std::vector<HarnessVisibleEvent>& events)
{
    if (events.empty())
        return AIOpsInvestigationOutcome::notStarted;
    // Only the newest event counts, so a session whose ended turn is followed by another event is
    // running again.
    switch (events.back().kind) {
    case HarnessVisibleEventKind::turnEnded:
        return AIOpsInvestigationOutcome::completed;
    case HarnessVisibleEventKind::outcomeUnknown:
        return AIOpsInvestigationOutcome::unknown;
    default:
        return AIOpsInvestigationOutcome::running;
    }
}

} // namespace tw
