#pragma once

// The approval views' decisions over the action repository, as the
// composition root wires them: the records shown are the active ones and
// the recent history, the archive is paged 128 records at a time, a card
// may approve or recheck while the proposal's read grant is live and its
// target still matches the catalog, and a decision taken on a card issues
// the approval and hands the ticket to the run the root supplies (the
// executor's queue). Until a run is supplied no card offers approval or
// elevation (rejecting still works), and without a recheck none offers
// the recheck. A refused decision reports the repository's text
// through failed(); nothing is retried. A recheck's receipt goes to the
// conversation that owns the action, and one that could not confirm the
// outcome (refused, the device changed, the target not seen running) is
// reported through failed() with the receipt's text as well, so that the
// operator who asked sees the answer. Main thread only.

#include "ai/actions/AIActionExecutionTicket.h"
#include "ai/approvals/AIApprovalDecisions.h"
#include "foundation/WeakFactory.h"

#include <QCoroTask>

#include <functional>

namespace tw {

class AIActionRepository;
class AIRememberedElevationStore;

class AIRepositoryApprovalDecisions : public AIApprovalDecisions {
    Q_OBJECT
public:
    // Runs an approved ticket once (queued behind earlier runs), with the
    // sudo password typed in the elevation sheet (none: the remembered one,
    // or none needed) and whether to remember it.
    using Run = std::function<void(AIActionExecutionTicket ticket, std::optional<WipeableSecret> password,
                                   bool remember)>;
    // The read-only recheck of a record whose outcome is unknown; its
    // receipt (refusals included).
    using Reconcile = std::function<QCoro::Task<AIActionReceipt>(QUuid proposalID)>;
    // Hands a receipt to the conversation that owns its action.
    using DeliverReceipt = std::function<void(const AIActionReceipt& receipt)>;
    // The title of a conversation; none: "原会话已移除".
    using SessionTitle = std::function<std::optional<QString>(const QUuid& sessionID)>;

    static constexpr int historyPageLimit = 128;
    static constexpr int recordsPerArchivePage = 4;

    AIRepositoryApprovalDecisions(AIActionRepository& repository, AIRememberedElevationStore& remembered,
                                  QObject* parent = nullptr);

    // The executor's side, set where the executor is made.
    void setRun(Run run);
    void setReconcile(Reconcile reconcile);
    // The conversation store's side, set where it is made.
    void setDeliverReceipt(DeliverReceipt deliver) { deliver_ = std::move(deliver); }
    // The conversation store's titles, set where it is made.
    void setSessionTitle(SessionTitle sessionTitle) { sessionTitle_ = std::move(sessionTitle); }

    QList<AIActionRecord> records() const override;
    int historyCount() const override;
    QList<AIActionRecord> historyPage(int offset) override;
    QString sessionTitle(const QUuid& sessionID) const override;
    bool approvalEnabled(const AIActionRecord& record) const override;
    bool reconciliationEnabled(const AIActionRecord& record) const override;
    bool hasRememberedAuthentication(const AIActionProposal& proposal) const override;
    void approve(const QUuid& proposalID) override;
    void reject(const QUuid& proposalID) override;
    void approveElevation(const QUuid& proposalID, std::optional<WipeableSecret> password, bool remember) override;
    void reconcile(const QUuid& proposalID) override;

private:
    // The live read grant and the catalog entry both still hold.
    bool isCurrent(const AIActionProposal& proposal) const;
    std::optional<AIActionProposal> proposal(const QUuid& proposalID) const;

    AIActionRepository& repository_;
    AIRememberedElevationStore& remembered_;
    Run run_;
    // Awaits one recheck and reports its receipt.
    static QCoro::Task<> finishRecheck(WeakRef<AIRepositoryApprovalDecisions> self,
                                       QCoro::Task<AIActionReceipt> recheck);
    void recheckEnded(const AIActionReceipt& receipt);

    Reconcile reconcile_;
    DeliverReceipt deliver_;
    SessionTitle sessionTitle_;
    WeakFactory<AIRepositoryApprovalDecisions> weak_{this};
};

} // namespace tw
