/*
 * Carries a proposal from registration through approval and a single-use ticket to its receipt,
 * and refuses whatever no longer matches the stored record, the grant or the catalog. Records and
 * states live in the action store; grants, approval nonces, tickets and turn permissions live in
 * memory maps, which a new process starts without. validateProposal() is the gate shared by
 * approving, elevating and redeeming. A generation counter for each session makes earlier tickets
 * stale when a stop or a lowered permission bumps it. When the store blocks, dropApproved()
 * empties the maps together.
 */
#include "ai/actions/AIActionRepository.h"

#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"
#include "linux/LinuxScripts.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

namespace tw {

namespace {

constexpr const char* kFileChanged = TW_TEXT("操作记录已被更改，旧执行票据已失效");

// Being noreturn, it lets callers dereference a pointer or iterator right after the check that
// refuses the null case.
[[noreturn]] void refuse(AIDeviceScopeError::Case c) { throw AIDeviceScopeError(c); }

// The comparison of the target check: identity, owner, connection and the
// name shown (the owner's name is not compared).
bool entryMatches(const AIActionProposal& proposal, const AIDeviceCatalogEntry& entry)
{
    // A renamed target no longer matches, even if its identity and connection are the same,
    // because the name is what was shown for approval.
    return entry.assetID() == proposal.target && entry.ownerServerID == proposal.ownerServerID
        && entry.connectionFingerprint == proposal.connectionFingerprint
        && entry.reference.displayName() == proposal.targetName;
}

// The result points into the given list, so the list or the snapshot holding it must outlive the
// use. Null means not found.
const AIDeviceCatalogEntry* entryOf(const QList<AIDeviceCatalogEntry>& entries, const AIAssetID& id)
{
    for (const auto& entry : entries)
        if (entry.assetID() == id)
            return &entry;
    return nullptr;
}

// The last non-empty ":"-separated part of a stable identifier ("" when none).
QString lastIdentifierComponent(const QString& stableID)
{
    // Empty parts are skipped, so "a:b:" gives "b" and ":::" gives an empty text.
    const QStringList parts = stableID.split(u':', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

} // namespace

AIActionRepository::AIActionRepository(std::optional<QString> filePath, AIDeviceCatalog& catalog,
                                       AIReadGrantStore& grants, Clock clock, QObject* parent)
    : AIActionRepository(Deferred{}, filePath, catalog, grants, std::move(clock), parent)
{
    // Reads the store on the calling thread, so the repository has its stored state when the
    // constructor returns. The ready() signal is emitted in here, before a caller can have
    // connected to it.
    adopt(AIActionStore::start(store_.fileURL()));
}

AIActionRepository::AIActionRepository(Deferred, std::optional<QString> filePath, AIDeviceCatalog& catalog,
                                       AIReadGrantStore& grants, Clock clock, QObject* parent)
    : QObject(parent)
    , catalog_(catalog)
    , grants_(grants)
    , clock_(std::move(clock))
    , store_(AIActionStore::Loading{}, filePath ? *filePath : AIActionStore::defaultFileURL())
{
    // A block leaves nothing approved that could still run.
    store_.setOnBlocked([this] { dropApproved(); });
}

AIActionRepository::~AIActionRepository() = default;

void AIActionRepository::adopt(AIActionStoreState loaded)
{
    // The loaded records count as a write, so observers hear of the active records first and of
    // ready() after that.
    observed([&] { store_.adopt(std::move(loaded)); }, true);
    Q_EMIT ready();
}

void AIActionRepository::startLoading()
{
    // The repository is the parent, so destroying it also destroys the watcher, and the handler
    // cannot run on a repository that is gone.
    auto* watcher = new QFutureWatcher<AIActionStoreState>(this);
    // Connected before setFuture(), since a future that finishes quickly could otherwise report
    // before anyone listens. takeResult() moves the state out, which works once per future.
    connect(watcher, &QFutureWatcher<AIActionStoreState>::finished, this, [this, watcher] {
        adopt(watcher->future().takeResult());
        watcher->deleteLater();
    });
    // On the program's worker pool: the global pool's threads are the raster
    // engine's, which the UI thread's painting waits for.
    watcher->setFuture(
        QtConcurrent::run(workerPool(), [path = store_.fileURL()] { return AIActionStore::start(path); }));
}

// Runs a store operation and tells the observers of what it changed: the
// active records at every write (the commit's mutation or its undo), the
// others when they differ.
template <class F>
auto AIActionRepository::observed(F operation, bool writesRecords) -> decltype(operation())
{
    // These values are the state before the operation; notify() compares the store against them
    // afterwards. The id of the last recent record is kept as well, because adding one record and
    // dropping another leaves the size the same.
    const size_t recentCount = store_.recentHistory().size();
    const QUuid recentLast = recentCount ? store_.recentHistory().back().id() : QUuid();
    const size_t tailCount = store_.historyTail().size();
    const qint64 pageCount = store_.pageCount();
    const std::optional<QString> error = store_.lastError();
    const bool blocked = store_.blocked();
    // Signals go out while observed() is still running. A directly connected observer therefore
    // runs before the rest of the calling method, for example before registerProposal() has stored
    // the grant of the record just added.
    const auto notify = [&] {
        if (writesRecords)
            Q_EMIT activeRecordsChanged();
        if (store_.historyTail().size() != tailCount || store_.pageCount() != pageCount)
            Q_EMIT historyTailChanged();
        // The size test comes first, so back() is reached only when both counts are equal and not
        // zero.
        if (store_.recentHistory().size() != recentCount
            || (recentCount && store_.recentHistory().back().id() != recentLast))
            Q_EMIT recentHistoryChanged();
        if (store_.lastError() != error)
            Q_EMIT lastErrorChanged();
        if (store_.blocked() != blocked)
            Q_EMIT blockedChanged();
    };
    try {
        // A void operation has no result to hold while the observers are told, hence the two
        // branches.
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
            notify();
        } else {
            auto result = operation();
            notify();
            return result;
        }
    } catch (...) {
        // A failing operation can still have changed the error, the blocked flag or the records,
        // so observers are told before the exception goes on unchanged.
        notify();
        throw;
    }
}

void AIActionRepository::dropApproved()
{
    // Without its grant a proposal fails in authorizedGrant(), and without its nonce or ticket
    // nothing can be redeemed. Clearing twice does no harm, which matters because both the store's
    // hook and block() call this. The generation counters stay, so an old ticket cannot match a
    // counter that started again at 0.
    authority_.clear();
    approvals_.clear();
    elevationApprovals_.clear();
    tickets_.clear();
    permissions_.clear();
}

// ---- Observable state ----

void AIActionRepository::clearLastError()
{
    // Returns early so that no change signal goes out when there is no error to clear.
    if (!store_.lastError())
        return;
    store_.clearLastError();
    Q_EMIT lastErrorChanged();
}

Date AIActionRepository::now() const { return clock_ ? clock_() : Date::now(); }

bool AIActionRepository::autoApproves(const AIActionProposal& proposal, AIOperationPermission permission)
{
    return aiActionAutoApproves(proposal, permission);
}

std::uint64_t AIActionRepository::permissionGeneration(const QUuid& sessionID) const
{
    // Looks up without inserting; a session that was never bumped is at generation 0.
    const auto it = permissionGenerations_.constFind(sessionID);
    return it == permissionGenerations_.constEnd() ? 0 : it.value();
}

std::optional<AIActionRepository::TurnPermission> AIActionRepository::turnPermission(const QUuid& turnID) const
{
    const auto it = permissions_.find(turnID);
    if (it == permissions_.end())
        return std::nullopt;
    return it->second;
}

// The subscript creates a missing counter at 0, so the first bump gives 1.
void AIActionRepository::bumpGeneration(const QUuid& sessionID) { permissionGenerations_[sessionID] += 1; }

void AIActionRepository::removeBindings(const QUuid& proposalID)
{
    // Erasing an absent key does nothing, so this works for a proposal at any stage. Tickets are
    // keyed by their own nonce and are not touched.
    authority_.erase(proposalID);
    approvals_.erase(proposalID);
    elevationApprovals_.erase(proposalID);
}

// ---- Files ----

void AIActionRepository::block(const char* message, const std::exception& error)
{
    // The observers are told of the new error and blocked flag through the usual comparison.
    observed([&] { store_.block(message, error); });
    dropApproved();
}

void AIActionRepository::save()
{
    observed([&] { store_.save(); }, true);
}

void AIActionRepository::commit(const std::function<void(std::vector<AIActionRecord>&)>& mutation)
{
    // A failed commit reaches the caller as an exception after the observers have been told.
    // Callers place their map updates after this call, so those do not happen when the save fails.
    observed([&] { store_.commit(mutation); }, true);
}

std::vector<AIActionRecord> AIActionRepository::loadHistoryPage(qint64 page)
{
    // Reading history does not announce a change of the active records, but an error or block it
    // causes is still announced.
    return observed([&] { return store_.loadHistoryPage(page); });
}

std::vector<AIActionRecord> AIActionRepository::loadHistory(qint64 offset, qint64 limit)
{
    return observed([&] { return store_.loadHistory(offset, limit); });
}

QString AIActionRepository::historyPageURL(qint64 page) const { return store_.historyPageURL(page); }

// ---- Records, grants and targets ----

std::optional<AIActionRecord> AIActionRepository::activeRecord(const QUuid& proposalID) const
{
    for (const auto& record : store_.activeRecords())
        if (record.id() == proposalID)
            return record;
    return std::nullopt;
}

std::optional<AIActionRecord> AIActionRepository::findRecord(const QUuid& proposalID)
{
    // The lists in memory are searched first, and pages are read from disk only for a record in
    // neither of them.
    if (auto record = activeRecord(proposalID))
        return record;
    for (const auto& record : store_.recentHistory())
        if (record.id() == proposalID)
            return record;
    // Goes from the highest page down: with 3 pages it reads 2, 1 and 0, and with none it starts
    // at -1 and does not run.
    for (qint64 page = store_.pageCount() - 1; page >= 0; --page) {
        std::vector<AIActionRecord> records;
        try {
            records = loadHistoryPage(page);
        } catch (...) {
            // An unreadable page ends the search instead of being skipped, so the caller sees no
            // record and refuses.
            return std::nullopt;
        }
        for (const auto& record : records)
            if (record.id() == proposalID)
                return record;
    }
    return std::nullopt;
}

void AIActionRepository::registerProposal(const AIActionProposal& proposal, const AIReadGrant& grant,
                                          const AIDeviceCatalogEntry& entry)
{
    if (store_.blocked() || !store_.ready())
        refuse(AIDeviceScopeError::Case::revoked);
    // The limit counts records already active: with exactly kActiveCapacity of them the next one
    // is refused.
    if (store_.activeRecords().size() >= size_t(kActiveCapacity))
        throw AIActionRepositoryError(AIActionRepositoryError::Case::activeCapacity);
    // This checks the grant against its own model; that the proposal names the same model and
    // session is compared separately below.
    grants_.validate(grant, grant.modelFingerprint);
    resolveTarget(entry, proposal.action, grant);
    // The proposal must be of the grant's conversation and about this entry,
    // and its identity new to the store.
    if (proposal.sessionID != grant.sessionID || proposal.modelFingerprint != grant.modelFingerprint)
        refuse(AIDeviceScopeError::Case::revoked);
    if (!entryMatches(proposal, entry))
        refuse(AIDeviceScopeError::Case::unavailableTarget);
    const auto known = [&](const std::vector<AIActionRecord>& records) {
        return std::any_of(records.begin(), records.end(),
                           [&](const AIActionRecord& record) { return record.id() == proposal.id; });
    };
    if (known(store_.activeRecords()) || known(store_.historyTail()) || known(store_.recentHistory()))
        refuse(AIDeviceScopeError::Case::invalidSelection);
    // All checks are done by now, so a refused proposal leaves no record behind.
    commit([&](std::vector<AIActionRecord>& records) {
        records.push_back(AIActionRecord{proposal, AIActionState::proposed, std::nullopt});
    });
    // Stored after the commit, so a proposal whose save failed has no grant.
    authority_.insert_or_assign(proposal.id, grant);
}

AIReadGrant AIActionRepository::authorizedGrant(const AIActionProposal& proposal) const
{
    // A missing grant means the proposal was rejected, expired or settled, the store blocked, or
    // the record was read from the file of an earlier process.
    const auto it = authority_.find(proposal.id);
    if (it == authority_.end())
        refuse(AIDeviceScopeError::Case::revoked);
    // Validated again on each use, so a grant the grant store has stopped accepting ends the
    // proposal's approvals too.
    grants_.validate(it->second, proposal.modelFingerprint);
    return it->second;
}

AIDeviceCatalogEntry AIActionRepository::validateTarget(const AIActionProposal& proposal) const
{
    // A new snapshot is taken on each call, so a target removed or changed since registration is
    // noticed. The entry is returned by value because the snapshot ends with this method.
    const auto snapshot = catalog_.snapshot();
    const auto* entry = entryOf(snapshot.entries(), proposal.target);
    if (!entry || !entryMatches(proposal, *entry))
        refuse(AIDeviceScopeError::Case::unavailableTarget);
    return *entry;
}

void AIActionRepository::resolveTarget(const AIDeviceCatalogEntry& entry, AIAction action,
                                       const AIReadGrant& grant) const
{
    using Case = AIDeviceScopeError::Case;
    // The checks common to all actions come first: the transport, the grant's category for this
    // action, and the entry itself.
    if (entry.transport != AIDeviceTransport::ssh)
        refuse(Case::invalidSelection);
    if (!grant.permits(entry, readCategory(action)))
        refuse(Case::invalidSelection);
    const auto snapshot = catalog_.snapshot();
    const auto* current = entryOf(snapshot.entries(), entry.assetID());
    // The whole entry must equal the catalog's current one, which is stricter than entryMatches():
    // any member its equality covers is enough to refuse.
    if (!current || !(*current == entry))
        refuse(Case::invalidSelection);
    switch (action) {
    case AIAction::executeSSHCommand:
        // A command runs on a host that stands on its own; an entry with a parent is refused.
        if (entry.reference.kind() != AIAssetKind::linuxHost || entry.parentID)
            refuse(Case::invalidSelection);
        return;
    case AIAction::restartDockerContainer:
        // The container must sit under a Linux host and be named by its full identifier. That
        // identifier is the last part of the stable identifier, not the display name.
        if (!entry.parentID || entry.parentID->kind() != AIAssetKind::linuxHost
            || entry.reference.kind() != AIAssetKind::dockerContainer
            || !isFullContainerIdentifier(lastIdentifierComponent(entry.reference.stableID())))
            refuse(Case::invalidSelection);
        return;
    case AIAction::restartSystemdService:
        // The leading colon forces a match of the whole last part: "host:nginx.service" fits the
        // name nginx.service, while "host:my-nginx.service" does not.
        if (!entry.parentID || entry.parentID->kind() != AIAssetKind::linuxHost
            || entry.reference.kind() != AIAssetKind::systemdUnit
            || !entry.reference.stableID().endsWith(QLatin1Char(':') + entry.reference.displayName()))
            refuse(Case::invalidSelection);
        // A name the unit rules refuse is a target this action may not use:
        // the scope's own error, never the command layer's.
        if (!isValidSystemdUnitName(entry.reference.displayName()))
            refuse(Case::invalidSelection);
        return;
    }
    // Reached by an action value outside the cases above, which is refused like any unfit target.
    refuse(Case::invalidSelection);
}

AIActionProposal AIActionRepository::validateProposal(const QUuid& proposalID, const QString& digest,
                                                      AIActionState expected, Date now)
{
    using Case = AIDeviceScopeError::Case;
    if (store_.blocked() || !store_.ready())
        refuse(Case::revoked);
    // Works on the stored record and returns the stored proposal, so the caller's copy matters
    // only through its id and digest.
    const auto record = findRecord(proposalID);
    // The expiry instant itself is already too late: a proposal expiring at 12:00:00 passes at
    // 11:59:59 and is refused at 12:00:00. expireIfNeeded() accepts from that same instant, so the
    // two leave no gap.
    if (!record || record->state != expected || record->proposal.digest() != digest
        || !(now < record->proposal.expiresAt))
        refuse(Case::revoked);
    const AIReadGrant grant = authorizedGrant(record->proposal);
    // A grant can still be valid while its scope revision differs from the one the proposal was
    // made under.
    if (grant.revision != record->proposal.scopeRevision)
        refuse(Case::revoked);
    const AIDeviceCatalogEntry entry = validateTarget(record->proposal);
    // The entry just read from the catalog is checked here, not the one given at registration, so
    // the action's target rules hold at the time of use.
    resolveTarget(entry, record->proposal.action, grant);
    return record->proposal;
}

// ---- Approvals and tickets ----

std::optional<AIActionExecutionTicket> AIActionRepository::submit(const AIActionProposal& proposal)
{
    // Comes first, so a revoked grant throws. An empty result means something else: the proposal
    // is still in order but has not been approved automatically.
    const AIReadGrant grant = authorizedGrant(proposal);
    const auto permission = permissions_.find(proposal.turnID);
    if (permission == permissions_.end())
        return std::nullopt;
    // The permission must belong to the same grant as the proposal; a matching turn alone does not
    // approve.
    if (permission->second.grantID != grant.id || !autoApproves(proposal, permission->second.level))
        return std::nullopt;
    return approveProposal(proposal);
}

AIActionApproval AIActionRepository::issueApproval(const AIActionProposal& proposal)
{
    const QString digest = proposal.digest();
    const AIActionProposal stored = validateProposal(proposal.id, digest, AIActionState::proposed, now());
    // The validation above demands the state proposed, so a second call for the same proposal is
    // refused once this change is saved.
    transition(proposal.id, AIActionState::approved);
    const QUuid nonce = makeUuid();
    approvals_.insert_or_assign(proposal.id, nonce);
    return AIActionApproval{proposal.id, stored.digest(), stored.expiresAt, nonce};
}

AIActionExecutionTicket AIActionRepository::approveProposal(const AIActionProposal& proposal)
{
    // The approval is redeemed at once, so the record goes from proposed to
    // executing in one saved change: one write and flush of the file on the
    // way from the click to the command, not one for each step. The checks
    // of both steps come first (the record, its digest, clock, grant and
    // target, then the catalog entry); a refusal leaves the record proposed.
    using Case = AIDeviceScopeError::Case;
    const AIActionProposal stored =
        validateProposal(proposal.id, proposal.digest(), AIActionState::proposed, now());
    // The caller's proposal is resolved against the catalog and the result compared with the
    // stored one, so both must point to the same current entry.
    if (!entryMatches(stored, validateTarget(proposal)))
        refuse(Case::unavailableTarget);
    // The ticket takes its generation before the commit below. If an observer of that commit bumps
    // the session, the ticket is stale from the start.
    const AIActionExecutionTicket ticket{stored, AIActionExecutionTicket::Privilege::standard, makeUuid(),
                                         permissionGeneration(stored.sessionID)};
    transition(proposal.id, AIActionState::executing);
    approvals_.erase(proposal.id);
    // Held after the save, so a ticket exists only for a record stored as executing.
    tickets_.insert_or_assign(ticket.nonce, ticket);
    return ticket;
}

AIActionElevationApproval AIActionRepository::issueElevationApproval(const AIActionProposal& proposal)
{
    const QString digest = proposal.digest();
    const AIActionProposal stored =
        validateProposal(proposal.id, digest, AIActionState::requiresLocalElevation, now());
    const QUuid nonce = makeUuid();
    // The record's state does not change here, so an elevation approval can be issued again. The
    // new nonce replaces the old one, and the earlier approval can no longer be redeemed.
    elevationApprovals_.insert_or_assign(proposal.id, nonce);
    return AIActionElevationApproval{proposal.id, stored.digest(), stored.expiresAt, nonce};
}

AIActionExecutionTicket AIActionRepository::approveElevatedProposal(const AIActionProposal& proposal)
{
    // Issues and redeems in one call, so the nonce is used up at once.
    const AIActionElevationApproval approval = issueElevationApproval(proposal);
    const AIDeviceCatalogEntry entry = validateTarget(proposal);
    return approveElevation(approval, entry, now());
}

AIActionExecutionTicket AIActionRepository::approve(const AIActionApproval& approval,
                                                    const AIDeviceCatalogEntry& entry, Date now)
{
    // The approval is spread into its parts so that both kinds share redeemApproval(). They differ
    // in the nonce map, the expected state and the privilege, and these three must be changed
    // together.
    return redeemApproval(approval.proposalID, approval.digest, approval.expiresAt, approval.nonce, approvals_,
                          AIActionState::approved, AIActionExecutionTicket::Privilege::standard, entry, now);
}

AIActionExecutionTicket AIActionRepository::approveElevation(const AIActionElevationApproval& approval,
                                                             const AIDeviceCatalogEntry& entry, Date now)
{
    return redeemApproval(approval.proposalID, approval.digest, approval.expiresAt, approval.nonce,
                          elevationApprovals_, AIActionState::requiresLocalElevation,
                          AIActionExecutionTicket::Privilege::elevated, entry, now);
}

AIActionExecutionTicket AIActionRepository::redeemApproval(const QUuid& proposalID, const QString& digest,
                                                           Date expiresAt, const QUuid& nonce,
                                                           std::map<QUuid, QUuid>& nonces, AIActionState expected,
                                                           AIActionExecutionTicket::Privilege privilege,
                                                           const AIDeviceCatalogEntry& entry, Date now)
{
    using Case = AIDeviceScopeError::Case;
    // The approval's own expiry is checked first; validateProposal() then checks the record's with
    // the same time.
    if (!(now < expiresAt))
        refuse(Case::revoked);
    const auto held = nonces.find(proposalID);
    // The nonce must be the one currently held for this proposal, so a used or replaced approval
    // is refused even if its digest still fits.
    if (held == nonces.end() || held->second != nonce)
        refuse(Case::revoked);
    const AIActionProposal proposal = validateProposal(proposalID, digest, expected, now);
    if (!entryMatches(proposal, entry))
        refuse(Case::unavailableTarget);
    AIActionExecutionTicket ticket{proposal, privilege, makeUuid(), permissionGeneration(proposal.sessionID)};
    transition(proposalID, AIActionState::executing);
    // The nonce map passed in is the member itself, so this uses the approval up. It happens after
    // the saved transition; from then on the state executing refuses a second redemption as well.
    nonces.erase(proposalID);
    tickets_.insert_or_assign(ticket.nonce, ticket);
    return ticket;
}

void AIActionRepository::verifyCurrent(const AIActionExecutionTicket& ticket)
{
    verifyStoreIntact();
    // A ticket issued at generation 4 is refused once a stop has moved the session to 5. The file
    // comparison runs before this, so a changed file blocks the repository even when the ticket is
    // stale.
    if (ticket.permissionGeneration != permissionGeneration(ticket.proposal.sessionID))
        refuse(AIDeviceScopeError::Case::revoked);
}

void AIActionRepository::verifyStoreIntact()
{
    // Before the store is read no ticket exists, and the file is not yet ours
    // to compare.
    if (!store_.ready())
        refuse(AIDeviceScopeError::Case::revoked);
    std::optional<QByteArray> onDisk;
    try {
        // Reads the file again on each call; redeem() and elevate() both pay this cost so that the
        // check reflects the disk and not memory.
        onDisk = readBoundedFile(store_.fileURL());
    } catch (const std::exception& error) {
        // A file that cannot be read blocks the repository just like a changed one, and the caller
        // gets the original error.
        block(kFileChanged, error);
        throw;
    }
    // Compares bytes, not records, so a file rewritten with the same records in another layout
    // also counts as changed.
    if (onDisk != store_.committedData()) {
        const AIDeviceScopeError error(AIDeviceScopeError::Case::revoked);
        block(kFileChanged, error);
        throw error;
    }
    // Matching bytes do not lift a block set earlier for another reason.
    if (store_.blocked() || !store_.ready())
        refuse(AIDeviceScopeError::Case::revoked);
}

void AIActionRepository::redeem(const AIActionExecutionTicket& ticket, Date now)
{
    verifyCurrent(ticket);
    const auto held = tickets_.find(ticket.nonce);
    // The ticket comes from the caller, so its proposal and privilege are compared with the copy
    // held here. Presenting a standard ticket as elevated fails on the second comparison.
    if (held == tickets_.end() || !(held->second.proposal == ticket.proposal)
        || held->second.privilege != ticket.privilege)
        refuse(AIDeviceScopeError::Case::revoked);
    // The record has been executing since the ticket was issued; what can still fail here is a
    // changed state, the expiry, the grant or the target.
    validateProposal(ticket.proposal.id, ticket.proposal.digest(), AIActionState::executing, now);
    // Removes the ticket, so redeeming it a second time is refused.
    tickets_.erase(ticket.nonce);
}

AIActionExecutionTicket AIActionRepository::elevate(const AIActionExecutionTicket& ticket)
{
    verifyCurrent(ticket);
    const auto held = tickets_.find(ticket.nonce);
    // Works on a ticket that is still held, so it must come before redeem(), which removes it.
    if (ticket.privilege != AIActionExecutionTicket::Privilege::standard || held == tickets_.end()
        || !(held->second.proposal == ticket.proposal))
        refuse(AIDeviceScopeError::Case::revoked);
    if (!allowsRememberedElevation(ticket.proposal))
        refuse(AIDeviceScopeError::Case::revoked);
    const AIActionProposal proposal =
        validateProposal(ticket.proposal.id, ticket.proposal.digest(), AIActionState::executing, now());
    AIActionExecutionTicket elevated{proposal, AIActionExecutionTicket::Privilege::elevated, makeUuid(),
                                     permissionGeneration(proposal.sessionID)};
    // The standard ticket is dropped as the elevated one is added, so one proposal does not end up
    // with two usable tickets. The record stays executing and nothing is saved.
    tickets_.erase(ticket.nonce);
    tickets_.insert_or_assign(elevated.nonce, elevated);
    return elevated;
}

bool AIActionRepository::allowsRememberedElevation(const AIActionProposal& proposal) const
{
    // Throws when the grant is gone, so a false result means that the grant holds but the other
    // conditions do not.
    const AIReadGrant grant = authorizedGrant(proposal);
    const auto permission = permissions_.find(proposal.turnID);
    if (permission == permissions_.end() || permission->second.grantID != grant.id
        || permission->second.level != AIOperationPermission::full)
        return false;
    // Even at the full level, a proposal that would not be approved automatically does not get the
    // remembered elevation.
    if (!autoApproves(proposal, AIOperationPermission::full))
        return false;
    if (proposal.action != AIAction::executeSSHCommand || !proposal.command)
        return false;
    // The word sudo at the start or after white space, ";", "|" or "&", and
    // followed by white space or the end; not inside another word.
    static const QRegularExpression sudoWord(QStringLiteral("(^|[\\s;|&])sudo(\\s|$)"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    // Matches "cd /tmp && sudo ls" and "sudo", but not "pseudo x", "sudoers" or "/usr/bin/sudo
    // ls", where another character touches the word.
    return sudoWord.match(*proposal.command).hasMatch();
}

// ---- Transitions and tiers ----

void AIActionRepository::transition(const QUuid& proposalID, AIActionState state)
{
    // Checks that the record is active but not whether the change of state is allowed; each caller
    // does that beforehand. A record found only in history is refused.
    const auto it = std::find_if(store_.activeRecords().begin(), store_.activeRecords().end(),
                                 [&](const AIActionRecord& record) { return record.id() == proposalID; });
    if (it == store_.activeRecords().end())
        refuse(AIDeviceScopeError::Case::invalidSelection);
    // The position is captured instead of the iterator, because the change is applied to the list
    // the commit hands over.
    const auto index = size_t(it - store_.activeRecords().begin());
    commit([&](std::vector<AIActionRecord>& records) { records[index].state = state; });
}

void AIActionRepository::recordReceipt(const AIActionReceipt& receipt)
{
    using Case = AIDeviceScopeError::Case;
    const auto it = std::find_if(store_.activeRecords().begin(), store_.activeRecords().end(),
                                 [&](const AIActionRecord& record) { return record.id() == receipt.proposalID; });
    // Three refusals in one: no active record, a record that does not accept a receipt now, or a
    // receipt whose state is not a receipt state.
    if (it == store_.activeRecords().end() || !acceptsReceipt(it->state) || !isReceiptState(receipt.state))
        refuse(Case::revoked);
    const auto index = size_t(it - store_.activeRecords().begin());
    // State and receipt change in one commit, so no save holds the new state with the old receipt.
    commit([&](std::vector<AIActionRecord>& records) {
        records[index].state = receipt.state;
        records[index].receipt = receipt;
    });
    // Other receipt states keep the grant, because a further step on the same proposal, such as a
    // local elevation, still has to validate it.
    if (isSettled(receipt.state)) {
        authority_.erase(receipt.proposalID);
        stoppedWhileRunning_.remove(receipt.proposalID);
    }
}

void AIActionRepository::reject(const QUuid& proposalID)
{
    const auto record = findRecord(proposalID);
    if (!record || !isPending(record->state))
        refuse(AIDeviceScopeError::Case::revoked);
    // Saved before the bindings are removed; a failed save throws and leaves them to the block
    // handling.
    transition(proposalID, AIActionState::rejected);
    removeBindings(proposalID);
}

void AIActionRepository::expireIfNeeded(const QUuid& proposalID, Date now)
{
    const auto record = findRecord(proposalID);
    // The time must have come: expiring one second early is refused, exactly at expiresAt it is
    // accepted.
    if (!record || !isPending(record->state) || record->proposal.expiresAt > now)
        refuse(AIDeviceScopeError::Case::revoked);
    transition(proposalID, AIActionState::expired);
    removeBindings(proposalID);
}

void AIActionRepository::rejectPendingProposals(const QUuid& sessionID)
{
    // Runs before any record changes, and also when the session has nothing pending.
    if (onInvalidateLocalAuthentication)
        onInvalidateLocalAuthentication(sessionID);
    // Bumped once per call, whether or not a record is rejected, so tickets already issued for the
    // session become stale as well.
    bumpGeneration(sessionID);
    // A copy, because reject() changes the active list while this loop runs.
    const auto records = store_.activeRecords();
    for (const auto& record : records) {
        if (record.proposal.sessionID != sessionID || !isPending(record.state))
            continue;
        try {
            reject(record.id());
        } catch (...) {
            // A record that cannot be rejected stays as it is; the others go on.
        }
    }
}

void AIActionRepository::stopPendingProposals(const QUuid& sessionID)
{
    // Both generations are noted because rejectPendingProposals() makes the tickets of running
    // actions stale too; survivedStop() uses the pair to recognise those tickets. With a ticket
    // issued at 4, the stop stores issued 4 and after 5.
    const std::uint64_t before = permissionGeneration(sessionID);
    rejectPendingProposals(sessionID);
    const std::uint64_t after = permissionGeneration(sessionID);
    for (const AIActionRecord& record : store_.activeRecords()) {
        if (record.proposal.sessionID != sessionID || record.state != AIActionState::executing)
            continue;
        const auto held = stoppedWhileRunning_.find(record.id());
        if (held == stoppedWhileRunning_.end())
            stoppedWhileRunning_.insert(record.id(), StoppedWhileRunning{before, after});
        else if (held->after == before) // an earlier stop, nothing else since
            held->after = after;
    }
}

bool AIActionRepository::survivedStop(const AIActionExecutionTicket& ticket) const
{
    // True when stops alone separate the ticket's generation from the current one. The entry goes
    // away once a settled receipt is recorded.
    const auto held = stoppedWhileRunning_.constFind(ticket.proposal.id);
    return held != stoppedWhileRunning_.constEnd() && held->issued == ticket.permissionGeneration
        && held->after == permissionGeneration(ticket.proposal.sessionID);
}

void AIActionRepository::setGrant(AIOperationPermission level, const QUuid& turnID, const AIReadGrant& grant)
{
    grants_.validate(grant, grant.modelFingerprint);
    // A turn gets its permission once; a second call is refused even for the same level, so a
    // running turn cannot be raised this way.
    if (permissions_.count(turnID))
        refuse(AIDeviceScopeError::Case::revoked);
    permissions_.emplace(turnID, TurnPermission{grant.id, grant.sessionID, level});
}

void AIActionRepository::setPermission(const QUuid& sessionID, AIOperationPermission level)
{
    std::vector<QUuid> lowered;
    for (const auto& [turnID, permission] : permissions_)
        if (permission.sessionID == sessionID && permission.level > level)
            lowered.push_back(turnID);
    // With nothing to lower, the generation stays and the session's tickets remain valid.
    if (lowered.empty())
        return;
    for (const auto& turnID : lowered) {
        auto& permission = permissions_.at(turnID);
        permission = TurnPermission{permission.grantID, sessionID, level};
    }
    // Makes the session's tickets stale before the save below, so they are refused whether or not
    // it succeeds.
    bumpGeneration(sessionID);
    if (onInvalidateLocalAuthentication)
        onInvalidateLocalAuthentication(sessionID);
    // A ticket still in the map has not been redeemed, so its record says executing although
    // nothing was handed on. These records go back to proposed, while those whose ticket was
    // redeemed stay executing. The ids are collected before the commit, because the tickets
    // themselves are removed after it.
    QSet<QUuid> ticketed;
    for (const auto& [nonce, ticket] : tickets_)
        if (ticket.proposal.sessionID == sessionID)
            ticketed.insert(ticket.proposal.id);
    for (const auto& record : store_.activeRecords())
        if (record.proposal.sessionID == sessionID) {
            approvals_.erase(record.id());
            elevationApprovals_.erase(record.id());
        }
    try {
        commit([&](std::vector<AIActionRecord>& records) {
            for (auto& record : records)
                if (record.proposal.sessionID == sessionID
                    && (record.state == AIActionState::approved || ticketed.contains(record.id())))
                    record.state = AIActionState::proposed;
        });
    } catch (...) {
        return; // the failed save blocked the repository, which emptied the tickets
    }
    // Done after the save, when the affected records are proposed again and can be approved anew
    // under the lower level.
    for (auto it = tickets_.begin(); it != tickets_.end();)
        it = it->second.proposal.sessionID == sessionID ? tickets_.erase(it) : std::next(it);
}

QString AIActionExecutionTicket::rawValue(Privilege privilege)
{
    // The two texts must stay the same as those privilegeFromRawValue() accepts, so that a value
    // survives the round trip.
    return privilege == Privilege::elevated ? QStringLiteral("elevated") : QStringLiteral("standard");
}

std::optional<AIActionExecutionTicket::Privilege> AIActionExecutionTicket::privilegeFromRawValue(QStringView text)
{
    if (text == u"standard")
        return Privilege::standard;
    if (text == u"elevated")
        return Privilege::elevated;
    // The comparison is exact, so "Elevated" or an empty text gives no privilege instead of
    // falling back to standard.
    return std::nullopt;
}

} // namespace tw
