/*
 * Runs the vault operations of one signed-in account on the UI thread. The public operations wrap
 * their body in a Work and hand it to performExclusive, and the bodies do their job through the
 * key manager, the control service and the stored keys. The stored keys, read on a worker, decide
 * the phase and the scope, with the service asked for the rest. Coroutines here may outlive the
 * session, so they hold copies of shared pointers and test a WeakRef after waits. stop() ends the
 * session for good: it closes the data session first, then stops the key manager.
 */
#include "cloud/DesktopVaultSession.h"

#include "cloud/CloudError.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "foundation/WorkerJob.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <set>

namespace tw {

namespace {

// Without an application object this answers true, so the assertion in frame() holds in a program
// that has no QCoreApplication.
[[maybe_unused]] bool onUIThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// For a caller's token that was default-made, stop_requested() is false, so an operation without a
// caller's stop passes here.
void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

// After a wait: the session still exists and is active, and the caller's
// stop token is not stopped.
void checkAfterWait(const WeakRef<DesktopVaultSession>& self, const std::stop_token& stop)
{
    // The session is tested before the token: when both have ended, the caller gets sessionChanged
    // and not a cancellation. The null test must come first, since isActive() on a session that
    // went away would read freed memory.
    if (!self || !self->isActive())
        throw CloudError::sessionChanged();
    throwIfStopped(stop);
}

} // namespace

DesktopVaultSession::DesktopVaultSession(TarnwickAccountSession session, std::shared_ptr<VaultKeyStore> store,
                                         std::shared_ptr<DesktopVaultControlServing> control,
                                         std::shared_ptr<VaultKeyManager> manager, Hook authorize)
    : session_(std::move(session)), store_(std::move(store)), control_(std::move(control)),
      manager_(std::move(manager)), authorize_(std::move(authorize))
{
}

// Invalidating the reference is what tells coroutines still suspended that the session has gone.
// They see it as a false WeakRef at their next check and must not touch a member after that.
DesktopVaultSession::~DesktopVaultSession()
{
    weak_.invalidate();
}

// The session handed in becomes the one that stop(), classifyFailure() and removeLocalMaterial()
// deactivate. The one held before is let go here without being closed.
void DesktopVaultSession::adoptDataSession(std::shared_ptr<DesktopCloudDataSessionServing> dataSession)
{
    dataSession_ = std::move(dataSession);
}

// --- the frame ------------------------------------------------------------

QCoro::Task<void> DesktopVaultSession::frame(Work<void> work, Hook extra, std::function<void()> checkDataSession,
                                             std::stop_token stop)
{
    // The members below are changed without a lock, which holds only while one thread runs this
    // code.
    Q_ASSERT_X(onUIThread(), "DesktopVaultSession", "the vault session runs on the UI thread");
    // These three refusals stand before the try block on purpose. They end the call without
    // classifyFailure() and without clearing busy_, which at that point may belong to another
    // operation still running.
    if (!active_)
        throw CloudError::sessionChanged();
    throwIfStopped(stop);
    if (busy_)
        throw VaultKeyError::operationInProgress();
    // No wait lies between the test of busy_ and this line, so of two calls made on the UI thread
    // the second finds it set and fails with operationInProgress. It stays set across the waits
    // below until the work has succeeded or its failure has been classified.
    busy_ = true;

    const WeakRef<DesktopVaultSession> self = weak_.ref();
    // Copies that outlive the session if it goes while they run.
    const Hook authorize = authorize_;
    // The work receives the session's own token, so stop() can cut it short. The caller's token is
    // not passed to it: a caller who cancels during the work gets CancellationError from the check
    // after it, and what the work had already done stays done.
    const std::stop_token own = stopSource_.get_token();
    std::exception_ptr failure;
    try {
        // Authorization is asked before the work and again after it, so a result is not given out
        // when the account's standing changed in between. The session and the caller's token are
        // checked after each of these waits, since either may end during one.
        co_await authorize();
        checkAfterWait(self, stop);
        if (extra) {
            co_await extra();
            checkAfterWait(self, stop);
        }
        if (checkDataSession)
            checkDataSession();
        // The work object is a parameter held by this coroutine's frame. A lambda coroutine reads
        // its captures from that object, so it has to live until the wait is over, even when the
        // session goes meanwhile.
        co_await work(own);
        if (checkDataSession)
            checkDataSession();
        checkAfterWait(self, stop);
        co_await authorize();
        checkAfterWait(self, stop);
        if (extra) {
            co_await extra();
            checkAfterWait(self, stop);
        }
    } catch (...) {
        // The failure is kept and handled after the block, so that the code below can replace it
        // with another error before it is classified and thrown on.
        failure = std::current_exception();
    }
    if (!failure) {
        busy_ = false;
        co_return;
    }
    // A session that went away has nothing left to clear.
    if (!self)
        std::rethrow_exception(failure);
    // Work the session's own stop cut short ends as the stop's error, not
    // as the caller's cancellation.
    if (!active_ && own.stop_requested() && !stop.stop_requested() && isCancellation(failure))
        failure = std::make_exception_ptr(CloudError::sessionChanged());
    // Classified while busy_ is still set, so that an operation started from a callback during
    // stop() cannot slip in. When the session has already stopped, a further stop() from here
    // returns at once.
    classifyFailure(failure);
    busy_ = false;
    std::rethrow_exception(failure);
}

// Decides which failures end the session. An unavailable encrypted sync takes down the data
// session alone and leaves the vault usable; another unavailable feature, or a CloudError saying
// that the sign-in no longer holds, stops everything. The rest, such as VaultKeyError::locked,
// changes nothing here. The error itself is thrown on by the caller, not by this method.
void DesktopVaultSession::classifyFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudFeatureUnavailable& unavailable) {
        if (unavailable.value() == DesktopCloudFeatureUnavailable::Case::encryptedSync) {
            if (dataSession_)
                dataSession_->deactivate();
        } else {
            stop();
        }
    } catch (const CloudError& error) {
        switch (error.value()) {
        case CloudError::Case::notAuthenticated:
        case CloudError::Case::sessionChanged:
        case CloudError::Case::reauthenticationRequired:
        case CloudError::Case::accountDeleted:
            stop();
            break;
        default:
            break;
        }
    } catch (...) {
    }
}

// Called at the start of most operations, before the exclusive run begins, so it takes effect even
// when that run is then refused as busy. Without a data session it does nothing.
void DesktopVaultSession::dropRuntimeAttempts()
{
    if (dataSession_)
        dataSession_->dropRuntimeAttempts();
}

// --- stop -----------------------------------------------------------------

void DesktopVaultSession::stop()
{
    // A second call leaves stopped_ as the first one made it, so those already waiting on it are
    // still woken.
    if (!active_)
        return;
    // The flag falls before the stop is requested: work that is resumed by the request already
    // finds the session inactive, and frame() can then turn its cancellation into sessionChanged.
    active_ = false;
    stopSource_.request_stop();
    if (dataSession_)
        dataSession_->deactivate();
    // Made before the coroutine starts. A QCoro task runs at once up to its first real wait, so
    // stopManager() may reach finish() before this method returns.
    stopped_ = Completion<void>::make();
    QCoro::Task<void> running = stopManager(dataSession_, manager_, stopped_);
    Q_UNUSED(running); // detached: it ends on its own
}

// Works on its parameters alone, which the coroutine frame owns, so it may finish after the
// session has been destroyed. The order matters: the data session was given the same key manager,
// so it closes before the manager stops, and waiters are released last.
QCoro::Task<void> DesktopVaultSession::stopManager(std::shared_ptr<DesktopCloudDataSessionServing> dataSession,
                                                   std::shared_ptr<VaultKeyManager> manager,
                                                   std::shared_ptr<Completion<void>> done)
{
    if (dataSession) {
        QCoro::Task<void> closing = dataSession->closed();
        co_await closing;
    }
    if (manager)
        manager->stop();
    done->finish();
}

// Returns at once when stop() has not run yet; it does not wait for a future stop. The completion
// is copied first, so the wait does not depend on the session staying alive.
QCoro::Task<void> DesktopVaultSession::waitUntilStopped()
{
    const std::shared_ptr<Completion<void>> done = stopped_;
    if (!done)
        co_return;
    Completion<void>::Awaiter waiting{done};
    co_await waiting;
}

// --- shared steps -----------------------------------------------------------

QCoro::Task<std::optional<VaultLocalKeys>> DesktopVaultSession::loadKeys()
{
    // The keyring read may block on an unlock prompt, so it runs on a worker. The lambda captures
    // copies and not the session, because the session belongs to the UI thread and may go during
    // the read.
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    const std::shared_ptr<VaultKeyStore> store = store_;
    const CloudAccountIdentity identity{session_.issuer, session_.subject};
    const QString deviceID = session_.deviceID;
    const QString accountID = session_.accountID.toLower();
    auto read = [store, identity, deviceID] { return store->load(identity, deviceID); };
    std::optional<VaultLocalKeys> keys = co_await runWorkerJob(std::move(read));
    if (!self)
        throw CloudError::sessionChanged();
    // The store finds its item by issuer, subject and device ID, and compares those three after
    // reading. The account ID is not part of the item's name, so it has to be compared here: keys
    // of the same subject under another account ID are refused. No item at all is an empty result,
    // not an error.
    if (keys && keys->scope.accountID != accountID)
        throw VaultKeyError::scopeChanged();
    co_return keys;
}

// Compares issuer, subject and account ID, but not the vault ID, since the session does not know
// which vault the account has. Issuers are compared in encoded form, so two spellings that encode
// alike count as equal; the session's account ID is put in lower case first, "AB12" matching
// "ab12".
void DesktopVaultSession::checkScope(const VaultScope& scope) const
{
    if (scope.issuer.toString(QUrl::FullyEncoded) != session_.issuer.toString(QUrl::FullyEncoded)
        || scope.subject != session_.subject || scope.accountID != session_.accountID.toLower())
        throw VaultKeyError::scopeChanged();
}

// Gives the scope an operation should work in. Stored keys win, even while an operation is pending
// in them; a computer without keys asks the service, whose answer must belong to this account.
// When neither knows a vault, the error is locked.
QCoro::Task<VaultScope> DesktopVaultSession::currentScope(std::stop_token stop)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    std::optional<VaultLocalKeys> keys = co_await loadKeys();
    // A fresh copy is returned, as in the other returns here, because QCoro moves from a named
    // lvalue in co_return and would otherwise empty the object it was given.
    if (keys)
        co_return VaultScope(keys->scope);
    const std::shared_ptr<DesktopVaultControlServing> control = control_;
    std::optional<VaultControlState> state = co_await control->currentState(stop);
    if (!state)
        throw VaultKeyError::locked();
    checkAfterWait(self, stop);
    checkScope(state->scope);
    co_return VaultScope(state->scope);
}

// Stricter than currentScope(): the keys must be held here, with nothing pending and an anchor
// pinned. The service is not asked, so a computer that has yet to be unlocked gets locked even
// when the vault exists.
QCoro::Task<VaultScope> DesktopVaultSession::unlockedScope(std::stop_token stop)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    checkAfterWait(self, stop);
    std::optional<VaultLocalKeys> keys = co_await loadKeys();
    if (!keys || keys->pending || !keys->pinnedAnchor)
        throw VaultKeyError::locked();
    co_return VaultScope(keys->scope);
}

// Works out the one phase the window shows. The questions are asked in a fixed order, and the
// first that applies ends the method: no stored keys, a pending operation, no anchor, a split log,
// exclusion, a required rotation, and at last unlocked. Fields that a phase does not fill keep
// their defaults.
QCoro::Task<DesktopVaultSnapshot> DesktopVaultSession::snapshot(std::stop_token stop)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    const std::shared_ptr<DesktopVaultControlServing> control = control_;
    const std::shared_ptr<VaultKeyManager> manager = manager_;
    DesktopVaultSnapshot result;
    std::optional<VaultLocalKeys> keys = co_await loadKeys();
    // Without local keys the service alone decides: a vault it knows for this account is locked
    // here, and no vault means notCreated.
    if (!keys) {
        std::optional<VaultControlState> state = co_await control->currentState(stop);
        checkAfterWait(self, stop);
        if (state) {
            checkScope(state->scope);
            result.phase = DesktopVaultPhase::locked;
        } else {
            result.phase = DesktopVaultPhase::notCreated;
        }
        co_return result;
    }
    // A pending operation is answered from the stored keys, without refreshing the manager. An
    // interrupted creation, unlock, recovery or rotation therefore shows again after a restart.
    if (keys->pending) {
        switch (keys->pending->kind()) {
        case VaultPendingOperation::Case::creation:
            result.phase = DesktopVaultPhase::creationBackup;
            break;
        case VaultPendingOperation::Case::unlock:
            result.phase = DesktopVaultPhase::pendingUnlock;
            result.request = *keys->pending->unlockRequest();
            break;
        case VaultPendingOperation::Case::recovery:
            result.phase = DesktopVaultPhase::pendingRecovery;
            break;
        case VaultPendingOperation::Case::rotation:
            result.phase = DesktopVaultPhase::rotationBackup;
            break;
        }
        if (result.request) {
            // The code shows once a trusted computer opened the request; a
            // read that fails leaves it for the next look.
            try {
                result.requestCode = co_await manager->unlockCode(stop);
            } catch (const VaultKeyError&) {
            } catch (const CloudError& error) {
                // Errors swallowed here leave the phase and the request in place, without a code.
                // A changed session is passed on, because frame() has to see it to stop the
                // session; cancellation is not caught at all and ends the snapshot.
                if (error.value() == CloudError::Case::sessionChanged)
                    throw;
            }
            checkAfterWait(self, stop);
        }
        co_return result;
    }
    // Keys without an anchor hold no roots either, by the record's rules, so there is nothing to
    // open the vault with.
    if (!keys->pinnedAnchor) {
        result.phase = DesktopVaultPhase::locked;
        co_return result;
    }
    const VaultScope scope = keys->scope;
    // A refused state may be the vault no longer vouching for this
    // computer's keys: then that is the phase, with its way forward, and not
    // a dead end (also after a restart: it is read from the vault each time).
    // A split in the membership log is a phase of its own too: this
    // computer seals nothing and the window asks for the codes' comparison.
    const auto splitPhase = [&] {
        result.phase = DesktopVaultPhase::historySplit;
        result.split = manager->historyFork();
        result.historyCode = manager->historyCode();
    };
    const auto splits = [](const VaultKeyError& error) {
        return error.value() == VaultKeyError::Case::historyForked;
    };
    // The refusal is kept and looked into after the handler, because C++ allows no co_await inside
    // a catch block and exclusion() has to be awaited.
    std::exception_ptr refused;
    try {
        co_await manager->refresh(nullptr, stop);
    } catch (const VaultKeyError& error) {
        // A fork error counts as a split only when the manager holds the fork to show. Without
        // one, the error fails the next test and is thrown on like other unexpected errors.
        if (splits(error) && manager->historyFork()) {
            checkAfterWait(self, stop);
            splitPhase();
            co_return result;
        }
        if (error.value() != VaultKeyError::Case::checkpointRejected)
            throw;
        refused = std::current_exception();
    }
    checkAfterWait(self, stop);
    // A refresh can succeed, or be refused for another reason, while an earlier split is still
    // held. Only a split that stops sealing takes over the phase; with another one the snapshot
    // goes on.
    if (const std::optional<VaultHistoryFork> split = manager->historyFork(); split && split->stopsSealing()) {
        splitPhase();
        co_return result;
    }
    if (refused) {
        std::optional<VaultExclusion> why;
        try {
            why = co_await manager->exclusion(stop);
        } catch (const VaultKeyError& error) {
            if (!splits(error) || !manager->historyFork())
                throw;
            checkAfterWait(self, stop);
            splitPhase();
            co_return result;
        }
        checkAfterWait(self, stop);
        // A refusal with no exclusion behind it stays an error, so the window does not tell the
        // user that this computer was shut out when that is not known.
        if (!why)
            std::rethrow_exception(refused);
        result.phase = DesktopVaultPhase::excluded;
        result.exclusion = why;
        if (*why == VaultExclusion::revoked)
            result.revokedBy = manager->memberRevocation(session_.deviceID);
        // Counted so that the user can be told what is still unsent on a computer the vault no
        // longer vouches for. An empty value means the count is unknown, not zero.
        result.unsentEdits = co_await unsentEdits(scope, stop);
        checkAfterWait(self, stop);
        co_return result;
    }
    std::optional<VaultControlState> state = co_await control->state(scope, stop);
    checkAfterWait(self, stop);
    if (!state)
        throw VaultKeyError::locked();
    result.memberCode = manager->memberCode();
    result.historyCode = manager->historyCode();
    // The members as the vault vouches for them. A state that moved on
    // since the refresh above (another device rotated meanwhile) lists none
    // now; the key operations check the state again themselves.
    const auto members = [&] {
        // The lambda turns a VaultKeyError into an empty list, so that a state which moved on
        // costs the window its member list and not the whole snapshot.
        try {
            return manager->memberStandings(*state);
        } catch (const VaultKeyError&) {
            return std::vector<VaultRotationCandidate>{};
        }
    };
    if (state->rotationRequired) {
        // Tells a rotation still to be made from one whose data is being sealed again. With
        // rotationFromEpoch 3 and keyEpoch 4 the new epoch exists and the phase is
        // migrationRequired; with 4 and 4 it is rotationRequired, and members are listed for the
        // choice of whom to leave out. Unlock requests are not read in either phase.
        result.phase = state->rotationFromEpoch < state->keyEpoch ? DesktopVaultPhase::migrationRequired
                                                                  : DesktopVaultPhase::rotationRequired;
        if (result.phase == DesktopVaultPhase::rotationRequired)
            result.members = members();
        co_return result;
    }
    result.members = members();
    // A request the service lists twice is one request: listed once (in its
    // first place), so the window shows it once.
    std::vector<VaultUnlockRequest> listed = co_await control->unlockRequests(scope, stop);
    // Compares whole requests, not just their IDs, and keeps the order: A, B, A becomes A, B.
    // Searching the result for every entry is quadratic, which suits short lists.
    for (VaultUnlockRequest& request : listed)
        if (std::find(result.requests.begin(), result.requests.end(), request) == result.requests.end())
            result.requests.push_back(std::move(request));
    result.phase = DesktopVaultPhase::unlocked;
    co_return result;
}

// Three answers are possible: a count, 0 when this scope has no replica directory, and empty when
// the count could not be learned. An active data session is asked first, since it already has the
// replica open; otherwise the files are opened for one read and closed again.
QCoro::Task<std::optional<std::int64_t>> DesktopVaultSession::unsentEdits(VaultScope scope, std::stop_token stop)
{
    try {
        if (const std::shared_ptr<DesktopCloudDataSessionServing> data = dataSession_; data && data->isActive()) {
            const CloudReplicaStatus status = co_await data->replicaStatus(stop);
            co_return status.pendingLocalEdits;
        }
        if (replicaDirectory_.isEmpty())
            co_return std::nullopt;
        QString base = SQLiteReplicaFiles::normalizedBasePath(replicaDirectory_);
        if (!base.endsWith(u'/'))
            base += u'/';
        // Looked up before opening, so a computer that never synced this vault gets 0 without a
        // replica being opened for it.
        if (!QFileInfo::exists(base + SQLiteReplicaFiles::directoryName(scope)))
            co_return std::int64_t(0);
        auto lease = std::make_shared<CloudReplicaLease>(scope);
        const std::shared_ptr<CloudReplicaActor> replica = co_await CloudReplicaActor::open(scope, replicaDirectory_, lease);
        auto read = [](SQLiteCloudReplicaStore& store) { return store.status(); };
        std::optional<std::int64_t> count;
        std::exception_ptr failure;
        try {
            const CloudReplicaStatus status = co_await replica->run(std::move(read));
            count = status.pendingLocalEdits;
        } catch (...) {
            // Kept aside because the replica must be closed after a failed read as well, and
            // close() cannot be awaited inside the handler.
            failure = std::current_exception();
        }
        co_await replica->close();
        if (failure)
            std::rethrow_exception(failure);
        co_return count;
    } catch (const CancellationError&) {
        // Cancellation must not be mistaken for an unknown count, so it passes through while other
        // failures become an empty answer.
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
}

// --- the window's operations ----------------------------------------------

QCoro::Task<DesktopVaultSnapshot> DesktopVaultSession::refresh()
{
    dropRuntimeAttempts();
    Work<DesktopVaultSnapshot> work = [this](std::stop_token stop) { return snapshot(std::move(stop)); };
    co_return co_await performExclusive<DesktopVaultSnapshot>(std::move(work));
}

// Leaves the creation pending with its recovery kit. The vault is finished by
// confirmRecoveryBackup(), or dropped by abandonCreation().
QCoro::Task<void> DesktopVaultSession::createVault()
{
    dropRuntimeAttempts();
    Work<void> work = [this](std::stop_token stop) -> QCoro::Task<void> {
        // A copy held by the lambda's own frame keeps the manager alive through the wait, should
        // the session be destroyed meanwhile. The other bodies take the same copy for the same
        // reason.
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        // A new vault ID for every creation; the scope's checks decide
        // before anything is made.
        const VaultScope scope = VaultScope::validated(session_.issuer, session_.subject, session_.accountID,
                                                       uuidText(makeUuid()));
        VaultCreation creation = co_await manager->createVault(scope, std::move(stop));
        Q_UNUSED(creation); // the window reads the kit back through pendingRecoveryKit()
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<std::optional<VaultRecoveryKit>> DesktopVaultSession::pendingRecoveryKit()
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    Work<std::optional<VaultRecoveryKit>> work = [this](std::stop_token) -> QCoro::Task<std::optional<VaultRecoveryKit>> {
        co_return manager_->pendingRecoveryKit();
    };
    // The kit is marked as presented only after the exclusive run has returned it. A run that
    // fails throws here, so a kit that did not reach the window is not marked as shown.
    std::optional<VaultRecoveryKit> kit = co_await performExclusive<std::optional<VaultRecoveryKit>>(std::move(work));
    // Handed to the window: this run showed the kit.
    if (kit && self)
        manager_->markRecoveryKitPresented(kit->package());
    co_return kit;
}

// Finishes whichever operation has a kit waiting for its backup. Creation and rotation have one; a
// pending unlock or recovery, like no pending operation at all, ends as locked. The user's answer
// goes on to the manager unchanged, false included.
QCoro::Task<void> DesktopVaultSession::confirmBody(bool saved, std::stop_token stop)
{
    const std::shared_ptr<VaultKeyManager> manager = manager_;
    // The stored keys decide, not the manager's memory.
    std::optional<VaultLocalKeys> keys = co_await loadKeys();
    if (!keys || !keys->pending)
        throw VaultKeyError::locked();
    switch (keys->pending->kind()) {
    case VaultPendingOperation::Case::creation:
        co_await manager->finishCreation(saved, std::move(stop));
        co_return;
    case VaultPendingOperation::Case::rotation:
        co_await manager->finishRotation(saved, std::move(stop));
        co_return;
    case VaultPendingOperation::Case::unlock:
    case VaultPendingOperation::Case::recovery:
        break;
    }
    throw VaultKeyError::locked();
}

QCoro::Task<void> DesktopVaultSession::confirmRecoveryBackup(bool saved)
{
    dropRuntimeAttempts();
    Work<void> work = [this, saved](std::stop_token stop) { return confirmBody(saved, std::move(stop)); };
    co_await performExclusive<void>(std::move(work));
}

// A computer asking for the first time has no keys, so the scope usually comes from the service
// through currentScope(). A repeated request finds it in the stored keys.
QCoro::Task<void> DesktopVaultSession::requestUnlock()
{
    dropRuntimeAttempts();
    Work<void> work = [this](std::stop_token stop) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        const VaultScope scope = co_await currentScope(stop);
        VaultUnlockRequest request = co_await manager->requestUnlock(scope, std::move(stop));
        Q_UNUSED(request); // kept by the key manager as this computer's pending unlock
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::completeUnlockBody(QString code, std::stop_token stop)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    const std::shared_ptr<VaultKeyManager> manager = manager_;
    const std::shared_ptr<DesktopVaultControlServing> control = control_;
    const VaultScope scope = co_await currentScope(stop);
    checkAfterWait(self, stop);
    std::optional<VaultApproval> approval;
    try {
        // The approval is declared outside the try block as an optional, so that it can be filled
        // here and moved on afterwards. Only HTTP status 404 means that no approval exists yet; a
        // 503, for example, is passed on as it came.
        approval = co_await control->keyPackage(scope, stop);
    } catch (const CloudError& error) {
        // No key package addressed to this computer: not approved yet.
        if (error.value() == CloudError::Case::httpStatus && error.statusCode() == 404)
            throw VaultApprovalNotYetGiven();
        throw;
    }
    checkAfterWait(self, stop);
    co_await manager->completeUnlock(std::move(*approval), std::move(code), std::move(stop));
}

QCoro::Task<void> DesktopVaultSession::completeUnlock(QString code)
{
    dropRuntimeAttempts();
    Work<void> work = [this, code](std::stop_token stop) { return completeUnlockBody(code, std::move(stop)); };
    co_await performExclusive<void>(std::move(work));
}

// Runs exclusively like the others but does not drop the runtime attempts. The result may be
// empty, and is handed back as the manager gave it.
QCoro::Task<std::optional<VaultUnlockExchange>> DesktopVaultSession::openRequest(VaultUnlockRequest request)
{
    Work<std::optional<VaultUnlockExchange>> work =
        [this, request](std::stop_token stop) -> QCoro::Task<std::optional<VaultUnlockExchange>> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        co_return co_await manager->openUnlockRequest(request, std::move(stop));
    };
    co_return co_await performExclusive<std::optional<VaultUnlockExchange>>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::approve(VaultUnlockRequest request, QString code)
{
    dropRuntimeAttempts();
    Work<void> work = [this, request, code](std::stop_token stop) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        VaultApproval approval = co_await manager->approve(request, code, std::move(stop));
        Q_UNUSED(approval); // sent by the key manager
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::recover(VaultRecoveryKit kit)
{
    dropRuntimeAttempts();
    // std::function copies its callable: the kit is shared by the copies.
    const auto held = std::make_shared<VaultRecoveryKit>(std::move(kit));
    // The lambda receives the shared kit and passes a duplicate of its secret, because the secret
    // is move-only and the callable may be copied. The kit's own secret thus stays whole until the
    // last copy goes.
    Work<void> work = [this, held](std::stop_token stop) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        // A kit of another account is refused before the key manager sees it.
        checkScope(held->package().scope);
        VaultRecoveredKeys recovered = co_await manager->recover(held->package(), held->secret().duplicate(),
                                                                 held->package().scope, std::move(stop),
                                                                 held->logHead());
        Q_UNUSED(recovered); // kept by the key manager with the local keys
    };
    co_await performExclusive<void>(std::move(work));
}

// Takes no kit: the manager resumes from the recovery it already holds as pending, the state that
// snapshot() shows as pendingRecovery.
QCoro::Task<void> DesktopVaultSession::continueRecovery()
{
    dropRuntimeAttempts();
    Work<void> work = [this](std::stop_token stop) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        VaultRecoveredKeys recovered = co_await manager->resumeRecovery(std::move(stop));
        Q_UNUSED(recovered);
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::rotateBody(std::set<QString> excluding, bool excludingUndecided,
                                                  std::stop_token stop)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    const std::shared_ptr<VaultKeyManager> manager = manager_;
    const std::shared_ptr<DesktopVaultControlServing> control = control_;
    const VaultScope scope = co_await currentScope(stop);
    // Read afresh, because the window's snapshot may be old. With rotationRequired set, epochs 4
    // to 5 are refused as a migration under way, while 5 to 5 goes ahead; with it unset, the
    // epochs are not compared.
    std::optional<VaultControlState> state = co_await control->state(scope, stop);
    // Whenever the user asks, whether or not the service does; not while
    // the epoch before is still being sealed again (a migration).
    if (!state || (state->rotationRequired && state->rotationFromEpoch < state->keyEpoch))
        throw VaultKeyError::checkpointRejected();
    checkAfterWait(self, stop);
    // Revoked members (by the vault's log, the service's word or what this
    // computer saw) and those the log does not vouch for get no key; the
    // key manager decides from the log, the user's exclusions only name
    // what it must leave out besides.
    VaultEpochPlan plan = co_await manager->prepareRotation(std::move(excluding), excludingUndecided, std::move(stop));
    // Preparing does not complete the rotation. The plan stays pending until confirmBody() finds
    // it in the stored keys and calls finishRotation().
    Q_UNUSED(plan); // kept pending by the key manager with its new kit
}

// Passes false for the undecided members, unlike rotateWithout(): which of them need a decision is
// left to the manager and not settled by this call.
QCoro::Task<void> DesktopVaultSession::rotate(std::set<QString> excluding)
{
    dropRuntimeAttempts();
    Work<void> work = [this, excluding = std::move(excluding)](std::stop_token stop) {
        return rotateBody(excluding, false, std::move(stop));
    };
    co_await performExclusive<void>(std::move(work));
}

// Rotates to leave out one device, and every undecided member with it, then returns the others
// that were undecided. If A and B need a decision and C does not, a call for A excludes A by name
// and returns B alone, so the window can say who else was left out.
QCoro::Task<std::vector<QString>> DesktopVaultSession::rotateWithout(QString deviceID)
{
    dropRuntimeAttempts();
    Work<std::vector<QString>> work = [this, deviceID](std::stop_token stop) -> QCoro::Task<std::vector<QString>> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        // The review is taken before the rotation is prepared, and its list is returned only when
        // rotateBody() succeeds. A failure gives an error and no list.
        const std::vector<VaultRotationCandidate> members = co_await manager->reviewRotation(stop);
        std::vector<QString> undecided;
        for (const VaultRotationCandidate& member : members)
            if (member.needsDecision() && member.deviceID != deviceID)
                undecided.push_back(member.deviceID);
        std::set<QString> excluded;
        excluded.insert(deviceID);
        co_await rotateBody(std::move(excluded), true, std::move(stop));
        co_return undecided;
    };
    co_return co_await performExclusive<std::vector<QString>>(std::move(work));
}

QCoro::Task<VaultRevocationOutcome> DesktopVaultSession::recordRevocation(QString deviceID)
{
    dropRuntimeAttempts();
    // Captures the manager itself and not the session, so this work needs nothing of the session
    // while it runs.
    Work<VaultRevocationOutcome> work = [manager = manager_, deviceID = std::move(deviceID)](std::stop_token stop) {
        return manager->recordRevocation(deviceID, std::move(stop));
    };
    co_return co_await performExclusive<VaultRevocationOutcome>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::confirmMember(QString deviceID, QString code)
{
    dropRuntimeAttempts();
    Work<void> work = [manager = manager_, deviceID = std::move(deviceID), code = std::move(code)](
                          std::stop_token stop) { return manager->confirmMember(deviceID, code, std::move(stop)); };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::confirmHistory(bool codesMatch)
{
    dropRuntimeAttempts();
    // The user's answer is passed on in both cases: a mismatch is a result for the manager to act
    // on, not a reason to skip the call.
    Work<void> work = [manager = manager_, codesMatch](std::stop_token stop) {
        return manager->confirmHistory(codesMatch, std::move(stop));
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::abandonCreation()
{
    dropRuntimeAttempts();
    Work<void> work = [this](std::stop_token stop) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        co_await manager->discardCreation(std::move(stop));
    };
    co_await performExclusive<void>(std::move(work));
}

QCoro::Task<void> DesktopVaultSession::removeLocalKeys()
{
    dropRuntimeAttempts();
    // Shared between the work and removeThenStop(), because the work may be copied on its way and
    // a plain captured bool would be set in one copy alone. It turns true just before the manager
    // is asked to delete.
    const auto asked = std::make_shared<bool>(false);
    Work<void> work = [this, asked](std::stop_token) -> QCoro::Task<void> {
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        *asked = true;
        co_await manager->deleteLocalKeys();
    };
    co_await removeThenStop(std::move(work), asked);
}

QCoro::Task<void> DesktopVaultSession::removeLocalMaterial()
{
    dropRuntimeAttempts();
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    const auto asked = std::make_shared<bool>(false);
    Work<void> work = [this, self, asked](std::stop_token) -> QCoro::Task<void> {
        // The replica is closed before its files go.
        if (const std::shared_ptr<DesktopCloudDataSessionServing> data = dataSession_) {
            // Deactivated first, then waited for. If this wait fails, the flag is still false and
            // the vault session goes on, though its data session is already inactive.
            data->deactivate();
            QCoro::Task<void> closing = data->closed();
            co_await closing;
            if (!self)
                throw CloudError::sessionChanged();
        }
        const std::shared_ptr<VaultKeyManager> manager = manager_;
        *asked = true;
        // The manager stops first, so that nothing it holds is written
        // back; its own removal (queued behind any save still running)
        // follows the erasure, which takes the keys last as well.
        manager->stop();
        // Built on the UI thread from the session's members; the worker gets copies, so it does
        // not reach into the session. The erasure may block on the keyring and on files.
        const DesktopCloudAccountErasure erasure{store_, bindingStore_, replicaDirectory_};
        auto erase = [erasure, session = session_] { erasure.erase(session); };
        co_await runWorkerJob(std::move(erase));
        co_await manager->deleteLocalKeys();
    };
    co_await removeThenStop(std::move(work), asked);
}

// Ends the session after a removal. A run refused before its body asked the manager, for instance
// as busy, leaves the flag false and the session running; once the manager was asked, the session
// stops even if the removal failed.
QCoro::Task<void> DesktopVaultSession::removeThenStop(Work<void> work, std::shared_ptr<bool> asked)
{
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    std::exception_ptr failure;
    try {
        co_await performExclusive<void>(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    // The manager stopped itself when it was asked: the session ends with
    // it, whether the keys went or not.
    if (self && (*asked || !failure))
        stop();
    // Thrown after stop(), so the caller learns of the failed removal from a session that has
    // already ended.
    if (failure)
        std::rethrow_exception(failure);
}

// --- the data session -------------------------------------------------------

void DesktopVaultSession::setBindingStore(std::shared_ptr<DesktopCloudBindingStore> store)
{
    // Read when a data session is activated and when local material is erased. A data session made
    // earlier keeps the store it was given.
    bindingStore_ = std::move(store);
}

void DesktopVaultSession::setHostKeyPins(std::shared_ptr<DesktopCloudHostKeyPins> pins)
{
    hostKeyPins_ = std::move(pins);
}

// The same authorize hook serves twice: it accompanies this exclusive run and is also given to the
// data session for its own later use. The caller's stop token goes to the run, while the body
// receives the token the run hands it.
QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>
DesktopVaultSession::activateDataSession(std::shared_ptr<CloudVaultClient> client, QString directory, Hook authorize,
                                         RuntimeClock clock, std::stop_token stop)
{
    Work<std::shared_ptr<DesktopCloudDataSessionServing>> work =
        [this, client, directory, authorize, clock](std::stop_token token)
        -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
        return activationBody(client, directory, authorize, clock, std::move(token));
    };
    co_return co_await performExclusive<std::shared_ptr<DesktopCloudDataSessionServing>>(std::move(work), authorize,
                                                                                         std::move(stop));
}

QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>
DesktopVaultSession::activationBody(std::shared_ptr<CloudVaultClient> client, QString directory, Hook authorize,
                                    RuntimeClock clock, std::stop_token stop)
{
    // Opens the replica and builds the data session with its sync engine. An active data session
    // is returned as it is, whatever client and directory were passed, so repeated calls do not
    // open the replica twice.
    const WeakRef<DesktopVaultSession> self = weak_.ref();
    // A copy: QCoro's co_return moves from a named lvalue.
    if (dataSession_ && dataSession_->isActive())
        co_return std::shared_ptr<DesktopCloudDataSessionServing>(dataSession_);
    if (const std::shared_ptr<DesktopCloudDataSessionServing> old = dataSession_) {
        // The new replica opens only once the old one has closed.
        QCoro::Task<void> closing = old->closed();
        co_await closing;
    }
    checkAfterWait(self, stop);
    if (!client)
        throw CloudError::invalidConfiguration();
    std::optional<VaultLocalKeys> keys = co_await loadKeys();
    checkAfterWait(self, stop);
    // Sync needs settled keys: a pending rotation or recovery, or a missing anchor, is refused
    // here before the replica is opened.
    if (!keys || keys->pending || !keys->pinnedAnchor)
        throw VaultKeyError::locked();
    const VaultScope scope = keys->scope;
    const VaultScope& expected = client->scope();
    // All four parts must agree, the vault ID included. Without that test, a client made for an
    // earlier vault of the same account would be joined to the replica and keys of the present
    // one.
    if (scope.absoluteIssuerText() != expected.absoluteIssuerText() || scope.subject != expected.subject
        || scope.accountID != expected.accountID || scope.vaultID != expected.vaultID)
        throw CloudReplicaError(CloudReplicaError::Case::scopeMismatch);

    auto lease = std::make_shared<CloudReplicaLease>(scope);
    std::shared_ptr<CloudReplicaActor> replica = co_await CloudReplicaActor::open(scope, directory, lease);
    // Anything that fails from here closes the replica again, so that a
    // later activation can open it.
    const auto abandon = [replica, lease] {
        // The lease is released before the close begins. The lambda holds its own references to
        // both objects, so it works even when the session has gone.
        lease->release();
        QCoro::Task<void> closing = replica->close();
        Q_UNUSED(closing); // detached: it ends on its own
    };
    // Tests the same three conditions on which checkAfterWait() throws, so the call below does not
    // return. They are tested here first because the open replica has to be given up before the
    // error leaves.
    if (!self || !self->active_ || stop.stop_requested()) {
        abandon();
        checkAfterWait(self, stop);
    }
    std::shared_ptr<DesktopCloudDataSession> made;
    try {
        DesktopCloudDataSession::Parts parts;
        // A weak reference, because the vault session owns the data session through dataSession_;
        // a strong one back would keep both alive for ever.
        parts.owner = weak_from_this();
        parts.session = session_;
        parts.manager = manager_;
        parts.store = replica;
        parts.lease = lease;
        parts.authorize = authorize;
        parts.bindingStore = bindingStore_;
        parts.hostKeyPins = hostKeyPins_;
        // An empty clock selects the registry's default. Calling make() with an empty function
        // would hand the registry a clock that throws when called.
        parts.runtimeRegistry = clock ? DesktopCloudRuntimeRegistry::make(clock) : DesktopCloudRuntimeRegistry::make();
        made = std::make_shared<DesktopCloudDataSession>(std::move(parts));
        const auto now = [] { return std::chrono::system_clock::now(); };
        made->setEngine(std::make_shared<CloudSyncEngine>(session_, lease->scope(), manager_, client, replica, lease,
                                                          now));
    } catch (...) {
        abandon();
        throw;
    }
    // Stored only once the engine is in place, so a failed activation leaves the old value and a
    // later call can try again. The copy is made before the move below empties made.
    dataSession_ = made;
    co_return std::shared_ptr<DesktopCloudDataSessionServing>(std::move(made));
}

} // namespace tw
