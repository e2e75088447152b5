#pragma once

// The one owner of the assistant's remote actions, from the model's proposal
// until the action is settled. It keeps the active records (saved before any
// change returns), binds every proposal to the read grant it was registered
// under, holds the permission tier of every model turn, issues approvals and
// single-use execution tickets, and checks a proposal again against the read
// grants and the device catalog whenever anything is about to be approved or
// run.
//
// Records reach the disk through the action store (AIActionStore: the
// actions file and its audit history pages); everything else (authority,
// approvals, tickets, turn tiers, generations) lives in memory only, so
// nothing approved survives a restart. A storage failure blocks the
// repository until the next start: no approval, ticket or tier survives a
// block, and every later save is refused.
//
// Main thread only, no lock: every operation is synchronous and runs to its
// end before another starts. Callers in tasks (the tool gateway, the
// executor) come back to the main thread for every call. The small actions
// file is read and written on the main thread; the start-up load (every
// history page is read once to check identities) runs on a worker when the
// composition root asks for it (startLoading), and until it is adopted the
// repository is not ready and refuses work like a blocked one, without a
// message.

#include "ai/actions/AIActionExecutionTicket.h"
#include "ai/actions/AIActionRecord.h"
#include "ai/actions/AIActionStore.h"
#include "ai/actions/AIOperationPermission.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tw {

class AIDeviceCatalog;

class AIActionRepository : public QObject {
    Q_OBJECT

public:
    static constexpr int kActiveCapacity = int(AIActionStore::kMaximumActiveRecords);

    // The read grant and tier a model turn runs under (keyed by turn).
    struct TurnPermission {
        QUuid grantID;
        QUuid sessionID;
        AIOperationPermission level = AIOperationPermission::ask;
        friend bool operator==(const TurnPermission&, const TurnPermission&) = default;
    };

    // The current time (wall clock); injected by tests.
    using Clock = std::function<Date()>;

    // The actions file at `filePath`, or "ai-operations-v2/actions.json" in
    // the data folder when absent. Loads synchronously, on the calling thread;
    // never fails: a problem leaves the repository blocked with lastError set.
    AIActionRepository(std::optional<QString> filePath, AIDeviceCatalog& catalog, AIReadGrantStore& grants,
                       Clock clock = {}, QObject* parent = nullptr);

    // Not ready until adopt() takes what AIActionStore::start read; the
    // composition root runs that on a worker (startLoading).
    struct Deferred {};
    AIActionRepository(Deferred, std::optional<QString> filePath, AIDeviceCatalog& catalog,
                       AIReadGrantStore& grants, Clock clock = {}, QObject* parent = nullptr);
    ~AIActionRepository() override;

    // Takes over what AIActionStore::start read (main thread). Emits ready().
    void adopt(AIActionStoreState loaded);
    // Runs AIActionStore::start on a worker and adopts its result here.
    void startLoading();
    bool isReady() const { return store_.ready(); }

    // --- Observable state ---
    const std::vector<AIActionRecord>& activeRecords() const { return store_.activeRecords(); }
    const std::vector<AIActionRecord>& historyTail() const { return store_.historyTail(); }
    const std::vector<AIActionRecord>& recentHistory() const { return store_.recentHistory(); }
    const std::optional<QString>& lastError() const { return store_.lastError(); }
    // A view may clear the message; that does not unblock.
    void clearLastError();
    bool isBlocked() const { return store_.blocked(); }
    const QUuid& archiveID() const { return store_.archiveID(); }
    qint64 pageCount() const { return store_.pageCount(); }
    const QString& filePath() const { return store_.fileURL(); }

    // Told with a conversation id when its remembered sudo passwords must be
    // forgotten (the executor's forgetAuthentication).
    std::function<void(const QUuid& sessionID)> onInvalidateLocalAuthentication;

    // --- Automatic approval (pure) ---
    static bool autoApproves(const AIActionProposal& proposal, AIOperationPermission permission);

    // --- Records, grants and targets ---
    // Runs the mutation on the active records, then saves; on a failed save
    // the records, tail, recent history and page count come back and the
    // save's error is rethrown (the save has blocked the repository).
    void commit(const std::function<void(std::vector<AIActionRecord>&)>& mutation);
    // The registration of a checked proposal, as the tool gateway performs
    // it: refused while blocked (revoked) or with 256 active records
    // (AIActionRepositoryError); the grant validated and the target resolved;
    // appended in a commit as `proposed`; only then bound to its grant.
    void registerProposal(const AIActionProposal& proposal, const AIReadGrant& grant,
                          const AIDeviceCatalogEntry& entry);
    // A standard ticket when the turn's tier approves the proposal by itself.
    std::optional<AIActionExecutionTicket> submit(const AIActionProposal& proposal);
    AIReadGrant authorizedGrant(const AIActionProposal& proposal) const;
    AIDeviceCatalogEntry validateTarget(const AIActionProposal& proposal) const;
    void resolveTarget(const AIDeviceCatalogEntry& entry, AIAction action, const AIReadGrant& grant) const;
    // Reads the history pages when the record is older than the recent
    // history, so it may block the repository (then: revoked).
    AIActionProposal validateProposal(const QUuid& proposalID, const QString& digest, AIActionState expected,
                                      Date now);
    // Active records, then the recent history, then the pages from the
    // newest; an unreadable page blocks the repository and gives none.
    std::optional<AIActionRecord> findRecord(const QUuid& proposalID);
    std::optional<AIActionRecord> activeRecord(const QUuid& proposalID) const;

    // --- Approvals and tickets ---
    // The user's consent to a `proposed` record, as the approval card gives
    // it: the proposal validated, the record `approved` (saved), a new nonce
    // held for it. approve() spends it.
    AIActionApproval issueApproval(const AIActionProposal& proposal);
    // The card's approval in one step: the proposal validated as `proposed`
    // and its target's current entry resolved first, then the ticket issued
    // and the record moved on to `executing` in one save. Any failure leaves
    // the record `proposed` and holds no approval or ticket.
    AIActionExecutionTicket approveProposal(const AIActionProposal& proposal);
    // The sudo sheet's consent for a `requiresLocalElevation` record (the
    // state does not change); approveElevation() spends it.
    AIActionElevationApproval issueElevationApproval(const AIActionProposal& proposal);
    AIActionExecutionTicket approveElevatedProposal(const AIActionProposal& proposal);
    AIActionExecutionTicket approve(const AIActionApproval& approval, const AIDeviceCatalogEntry& entry, Date now);
    AIActionExecutionTicket approveElevation(const AIActionElevationApproval& approval,
                                             const AIDeviceCatalogEntry& entry, Date now);
    // Consumes the ticket; the executor calls it right before it runs.
    void redeem(const AIActionExecutionTicket& ticket, Date now);
    // A standard ticket exchanged for an elevated one (remembered sudo).
    AIActionExecutionTicket elevate(const AIActionExecutionTicket& ticket);
    // Throws unless the actions file is as last written, the repository is
    // not blocked and the ticket's generation is its conversation's.
    void verifyCurrent(const AIActionExecutionTicket& ticket);
    bool allowsRememberedElevation(const AIActionProposal& proposal) const;

    // --- Transitions and tiers ---
    void transition(const QUuid& proposalID, AIActionState state);
    void recordReceipt(const AIActionReceipt& receipt);
    void reject(const QUuid& proposalID);
    void expireIfNeeded(const QUuid& proposalID, Date now);
    void rejectPendingProposals(const QUuid& sessionID);
    // The user stopped the conversation's turn: as rejectPendingProposals,
    // but a command of it already running on its host keeps the authority
    // its result is judged by, for as long as nothing else withdraws the
    // conversation's authority (the next rejectPendingProposals does).
    void stopPendingProposals(const QUuid& sessionID);
    // Whether the ticket's run has been judged by a stop alone since it was
    // issued: its conversation's authority was withdrawn by stops only,
    // while its command was running.
    bool survivedStop(const AIActionExecutionTicket& ticket) const;
    // Throws unless the actions file is as last written and the repository
    // is not blocked (verifyCurrent without the generation).
    void verifyStoreIntact();
    void setGrant(AIOperationPermission level, const QUuid& turnID, const AIReadGrant& grant);
    void setPermission(const QUuid& sessionID, AIOperationPermission level);

    std::uint64_t permissionGeneration(const QUuid& sessionID) const;
    std::optional<TurnPermission> turnPermission(const QUuid& turnID) const;
    bool hasAuthority(const QUuid& proposalID) const { return authority_.count(proposalID) != 0; }
    bool hasApproval(const QUuid& proposalID) const { return approvals_.count(proposalID) != 0; }
    bool hasElevationApproval(const QUuid& proposalID) const { return elevationApprovals_.count(proposalID) != 0; }
    size_t ticketCount() const { return tickets_.size(); }

    // --- Files ---
    void save();
    // Settled records, newest first; offset >= 0 and limit 1 to 256, else
    // AIDeviceScopeError(invalidCursor) without blocking.
    std::vector<AIActionRecord> loadHistory(qint64 offset, qint64 limit);
    std::vector<AIActionRecord> loadHistoryPage(qint64 page);
    QString historyPageURL(qint64 page) const;
    // Blocks until the end of the run: the message (looked up in the
    // application language), a separator and the error's description.
    void block(const char* message, const std::exception& error);

Q_SIGNALS:
    void activeRecordsChanged();
    void historyTailChanged();
    void recentHistoryChanged();
    void lastErrorChanged();
    void blockedChanged();
    void ready();

private:
    AIActionExecutionTicket redeemApproval(const QUuid& proposalID, const QString& digest, Date expiresAt,
                                           const QUuid& nonce, std::map<QUuid, QUuid>& nonces,
                                           AIActionState expected, AIActionExecutionTicket::Privilege privilege,
                                           const AIDeviceCatalogEntry& entry, Date now);
    void removeBindings(const QUuid& proposalID);
    void dropApproved();
    // Tells the observers what a store operation changed.
    template <class F>
    auto observed(F operation, bool writesRecords = false) -> decltype(operation());
    void bumpGeneration(const QUuid& sessionID);
    Date now() const;

    AIDeviceCatalog& catalog_;
    AIReadGrantStore& grants_;
    Clock clock_;
    AIActionStore store_;

    std::map<QUuid, AIReadGrant> authority_;
    std::map<QUuid, QUuid> approvals_;
    std::map<QUuid, QUuid> elevationApprovals_;
    std::map<QUuid, AIActionExecutionTicket> tickets_;
    std::map<QUuid, TurnPermission> permissions_;
    // Looked up by session only: hashed.
    QHash<QUuid, std::uint64_t> permissionGenerations_;
    // Records running when their turn was stopped: the generation their
    // ticket was issued under and the one the stops left.
    struct StoppedWhileRunning {
        std::uint64_t issued = 0;
        std::uint64_t after = 0;
    };
    QHash<QUuid, StoppedWhileRunning> stoppedWhileRunning_;
};

} // namespace tw
