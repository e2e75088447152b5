#pragma once

// The inline approval reminder's data: the open action records of one
// conversation at one moment (waiting for an approval or an elevation,
// running, or of unknown outcome), pending ones first, then running, then
// unknown, each group oldest first; and how many of each there are. Pure;
// recomputed by the caller whenever the records, the conversation or the
// approval clock's time change.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

struct AIInlineApprovalPresentation {
    QList<AIActionRecord> records;
    int pendingCount = 0;
    int runningCount = 0;
    int unknownCount = 0;

    // Empty without a conversation.
    static AIInlineApprovalPresentation make(const QList<AIActionRecord>& records,
                                             const std::optional<QUuid>& sessionID, const Date& now);

    // "待审批 1 · 进行中 2 · 结果未知 1" without the groups that are empty.
    QString summaryText() const;

    // The line under the title: the device name, " · " and the target's
    // stable identifier, as shown (nothing in them draws invisibly).
    static QString targetLine(const AIActionProposal& proposal);
    // "影响：" and the proposal's impact as shown, else the action's.
    static QString impactLine(const AIActionProposal& proposal);
    static QString impactOf(const AIActionProposal& proposal);
};

// The reminder's one piece of view state: the proposal whose details are
// open. A new record at the front starts collapsed.
class AIInlineApprovalReminderState {
public:
    const std::optional<QUuid>& expandedProposalID() const { return expanded_; }
    // The disclosure of the first record opened or closed by the user.
    void setExpanded(const QUuid& firstProposalID, bool expanded);
    bool isExpanded(const QUuid& firstProposalID) const { return expanded_ == firstProposalID; }
    // The presentation shown now; when its first record differs from the
    // one shown before, the disclosure closes.
    void show(const AIInlineApprovalPresentation& presentation);

private:
    std::optional<QUuid> expanded_;
    std::optional<QUuid> first_;
};

} // namespace tw
