/*
 * Carries the approval views' questions and decisions to the action repository and back. An
 * approval finds the active proposal, lets the repository issue a ticket and moves that ticket
 * into run_; a refusal arrives as an exception and becomes failed(). Rejecting needs neither the
 * lookup nor the run. A recheck is a coroutine that may outlast this object, so it holds a weak
 * reference and hands its receipt to recheckEnded. Repository signals and a newly set run or
 * recheck function raise changed(), so that the views can ask again.
 */
#include "ai/approvals/AIRepositoryApprovalDecisions.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIRememberedElevation.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"

#include <exception>

namespace tw {

namespace {

// An Error carries a text meant for the user; other exceptions give their what(), read in the
// local 8-bit encoding.
QString describe(const std::exception& error)
{
    if (const auto* known = dynamic_cast<const Error*>(&error))
        return known->userMessage();
    return QString::fromLocal8Bit(error.what());
}

} // namespace

AIRepositoryApprovalDecisions::AIRepositoryApprovalDecisions(AIActionRepository& repository,
                                                             AIRememberedElevationStore& remembered, QObject* parent)
    : AIApprovalDecisions(parent), repository_(repository), remembered_(remembered)
{
    for (auto signal : {&AIActionRepository::activeRecordsChanged, &AIActionRepository::recentHistoryChanged,
                        &AIActionRepository::historyTailChanged, &AIActionRepository::ready})
        connect(&repository_, signal, this, &AIApprovalDecisions::changed);
}

void AIRepositoryApprovalDecisions::setRun(Run run)
{
    run_ = std::move(run);
    // approvalEnabled depends on run_, so its answer may differ from here on.
    Q_EMIT changed();
}

void AIRepositoryApprovalDecisions::setReconcile(Reconcile reconcile)
{
    reconcile_ = std::move(reconcile);
    Q_EMIT changed();
}

QList<AIActionRecord> AIRepositoryApprovalDecisions::records() const
{
    QList<AIActionRecord> shown;
    for (const AIActionRecord& record : repository_.activeRecords())
        shown.append(record);
    for (const AIActionRecord& record : repository_.recentHistory())
        shown.append(record);
    return shown;
}

int AIRepositoryApprovalDecisions::historyCount() const
{
    // Each archive page is counted as full, without loading it: 3 pages and a tail of 2 give 3 * 4
    // + 2 = 14.
    return int(repository_.pageCount() * recordsPerArchivePage + qint64(repository_.historyTail().size()));
}

QList<AIActionRecord> AIRepositoryApprovalDecisions::historyPage(int offset)
{
    const std::vector<AIActionRecord> page = repository_.loadHistory(offset, historyPageLimit);
    return QList<AIActionRecord>(page.begin(), page.end());
}

QString AIRepositoryApprovalDecisions::sessionTitle(const QUuid& sessionID) const
{
    if (sessionTitle_)
        if (std::optional<QString> title = sessionTitle_(sessionID))
            return *title;
    return localized("原会话已移除");
}

bool AIRepositoryApprovalDecisions::isCurrent(const AIActionProposal& proposal) const
{
    try {
        // Both calls are made for their exceptions: a throw from either means the proposal no
        // longer holds, and what they return is not used.
        repository_.authorizedGrant(proposal);
        repository_.validateTarget(proposal);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool AIRepositoryApprovalDecisions::approvalEnabled(const AIActionRecord& record) const
{
    return run_ && isCurrent(record.proposal);
}

bool AIRepositoryApprovalDecisions::reconciliationEnabled(const AIActionRecord& record) const
{
    return reconcile_ && isCurrent(record.proposal);
}

bool AIRepositoryApprovalDecisions::hasRememberedAuthentication(const AIActionProposal& proposal) const
{
    // The copy handed out is wiped as it goes.
    return remembered_.password(AIActionAuthenticationScope::of(proposal)).has_value();
}

// Looks among the active records alone; a proposal not found there gives nothing, and approving it
// ends in failed().
std::optional<AIActionProposal> AIRepositoryApprovalDecisions::proposal(const QUuid& proposalID) const
{
    if (const std::optional<AIActionRecord> record = repository_.activeRecord(proposalID))
        return record->proposal;
    return std::nullopt;
}

void AIRepositoryApprovalDecisions::approve(const QUuid& proposalID)
{
    const std::optional<AIActionProposal> found = proposal(proposalID);
    if (!found) {
        Q_EMIT failed(localized("无法完成操作"));
        return;
    }
    // Tested before the repository is asked, so that no approval is issued with nothing to run it.
    if (!run_)
        return;
    std::optional<AIActionExecutionTicket> ticket;
    try {
        ticket = repository_.approveProposal(*found);
    } catch (const std::exception& error) {
        Q_EMIT failed(describe(error));
        return;
    }
    // No password was typed on this path, so none is passed. The call stands outside the try,
    // which covers the repository's refusal alone.
    run_(std::move(*ticket), std::nullopt, true);
}

void AIRepositoryApprovalDecisions::approveElevation(const QUuid& proposalID, std::optional<WipeableSecret> password,
                                                     bool remember)
{
    const std::optional<AIActionProposal> found = proposal(proposalID);
    if (!found) {
        Q_EMIT failed(localized("无法完成操作"));
        return;
    }
    if (!run_)
        return;
    std::optional<AIActionExecutionTicket> ticket;
    try {
        ticket = repository_.approveElevatedProposal(*found);
    } catch (const std::exception& error) {
        // The typed password goes nowhere; it is wiped with `password`.
        Q_EMIT failed(describe(error));
        return;
    }
    run_(std::move(*ticket), std::move(password), remember);
}

void AIRepositoryApprovalDecisions::reject(const QUuid& proposalID)
{
    try {
        repository_.reject(proposalID);
    } catch (const std::exception& error) {
        Q_EMIT failed(describe(error));
    }
}

void AIRepositoryApprovalDecisions::reconcile(const QUuid& proposalID)
{
    if (!reconcile_)
        return;
    // Let go: the recheck runs to its end by itself and reports back here
    // while this object exists.
    finishRecheck(weak_.ref(), reconcile_(proposalID));
}

QCoro::Task<> AIRepositoryApprovalDecisions::finishRecheck(WeakRef<AIRepositoryApprovalDecisions> self,
                                                            QCoro::Task<AIActionReceipt> recheck)
{
    // settled turns a throw into outcome.failure, so a failed recheck also reaches the check of
    // self before anything touches the object.
    QCoro::Task<Settled<AIActionReceipt>> waiting = settled(std::move(recheck));
    Settled<AIActionReceipt> outcome = co_await std::move(waiting);
    if (!self)
        co_return;
    if (outcome.failure) {
        try {
            // Rethrown to sort it by type: a cancelled recheck ends silently, other standard
            // exceptions are reported.
            std::rethrow_exception(outcome.failure);
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            Q_EMIT self->failed(describe(error));
        }
        co_return;
    }
    self->recheckEnded(*outcome.value);
}

void AIRepositoryApprovalDecisions::recheckEnded(const AIActionReceipt& receipt)
{
    // The receipt is delivered first, whatever its state. One in state outcomeUnknown with an
    // empty detail is delivered and then reported with the general text.
    if (deliver_)
        deliver_(receipt);
    // Only a confirmed outcome goes without a word; every other answer is
    // the operator's to read.
    if (receipt.state != AIActionState::verified)
        Q_EMIT failed(receipt.detail.isEmpty() ? localized("无法完成操作") : receipt.detail);
}

} // namespace tw
