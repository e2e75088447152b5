// The account client's session: the keyring calls in their queue, the
// local reset and the clean-up of what a session leaves in the keyring, the
// browser sign-in with this computer's enrolment, the restore of the
// remembered session, the token refresh, sign-out and account deletion.
// The calls made under the device authorization are in
// TarnwickAccountClientDevices.cpp and TarnwickAccountClientVault.cpp.

#include "cloud/TarnwickAccountClient.h"

#include "cloud/AccountClientChecks.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "foundation/WorkerJob.h"

#include <QPointer>

#include <coroutine>
#include <vector>

namespace tw {

namespace {

// The issuer and subject name the person. The account ID and device ID are left out, so a saved
// installation key is still found when the same person's session has another account ID.
CloudAccountIdentity identityOf(const TarnwickAccountSession& session)
{
    return CloudAccountIdentity{session.issuer, session.subject};
}

// Whether the directory lists the installation's device with the
// installation's own public key.
bool directoryHolds(const QList<CloudDevice>& devices, const DeviceInstallation& installation)
{
    // An entry counts when both the device ID and the public key match. The same ID with another
    // key is treated as not listed, and an empty directory gives false.
    const QByteArray publicKey = installation.publicKeyRepresentation();
    for (const CloudDevice& device : devices) {
        if (device.id == installation.deviceID() && device.publicKey == publicKey)
            return true;
    }
    return false;
}

// Both bounds belong to the range: with 400 and 499, a 400 and a 499 pass and a 503 does not. The
// case is tested first, so the status code is read only from an httpStatus error.
bool isHTTPStatus(const CloudError& error, int low, int high)
{
    return error.value() == CloudError::Case::httpStatus && error.statusCode() >= low && error.statusCode() <= high;
}

// QCoro's task moves from whatever lvalue a co_return names, a member
// included; every co_return of a member returns a copy made here.

// One keyring call on a worker, in the turn of `queue`. Whatever the call
// throws that is not a CloudError is reported as vaultUnavailable.
template <class F, class R = std::invoke_result_t<F&>>
QCoro::Task<R> runVaultJob(std::shared_ptr<SerialExecutor> queue, F job)
{
    // The turn stays in this coroutine's frame until the worker's result is back, so calls that go
    // through the same queue run one after another, in the order they asked.
    auto turn = co_await queue->acquire();
    auto guarded = [job = std::move(job)]() mutable -> R {
        // A CloudError keeps its meaning for the callers, which compare cases. Everything else
        // becomes one error, so the code above needs no knowledge of the keyring's own exceptions.
        try {
            return job();
        } catch (const CloudError&) {
            throw;
        } catch (...) {
            throw CloudError::vaultUnavailable();
        }
    };
    co_return co_await runWorkerJob(std::move(guarded));
}

// A shared point to wait on: set once, resuming every waiter.
struct Latch {
    // A coroutine that comes after open() sees this flag in await_ready and goes on without
    // suspending, so a run that finished early cannot leave a late caller waiting.
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void open()
    {
        // The flag is set and the list emptied before anyone is resumed, because resume() runs the
        // waiter right here and it may wait again or start other work. The loop walks its own
        // copy. Nothing is locked, so open() and wait() belong on one thread.
        done = true;
        const auto resumed = std::exchange(waiters, {});
        for (const auto handle : resumed)
            handle.resume();
    }
    struct Awaiter {
        Latch* latch;
        bool await_ready() const noexcept { return latch->done; }
        void await_suspend(std::coroutine_handle<> handle) { latch->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
};

} // namespace

// The result of a sign-in before the client has taken it over: the session is not yet published
// and the tokens are not yet in the keyring. The installation key has been saved by then, since
// prepareAccount needs it for the enrolment.
struct TarnwickAccountClient::PreparedAccount {
    TarnwickAccountSession session;
    CloudCredentials credentials;
};

// One sign-in, restore or refresh that any number of callers await. Each
// caller holds the run it joined; the run's own coroutine holds it too.
template <class T>
struct TarnwickAccountClient::SharedRun {
    // Ends the run for all who joined it. The destructor and resetLocalState request it, and in a
    // sign-in a cancelled caller does too.
    std::stop_source stop;
    // Once `finished` is open, either this or `failure` is set. Callers look at `failure` first
    // and read the value only when that is null.
    std::optional<T> value;
    std::exception_ptr failure;
    Latch finished;
    // A sign-in's result is adopted (persisted and published) by the first
    // caller that resumes; the others wait for that.
    bool adopting = false;
    // Written before `adopted` opens, and null when the adoption succeeded. The callers waiting on
    // `adopted` rethrow it.
    std::exception_ptr adoptionFailure;
    Latch adopted;

    // Awaits the body and turns any exception into state, so the latch opens on failure as well
    // and no caller is left suspended. The `run` parameter lives in the coroutine frame and keeps
    // the run alive after the client has dropped its pointer.
    static QCoro::Task<void> drive(std::shared_ptr<SharedRun> run, QCoro::Task<T> body)
    {
        try {
            run->value.emplace(co_await std::move(body));
        } catch (...) {
            run->failure = std::current_exception();
        }
        run->finished.open();
    }
};

// `now` is copied into devices_ and later moved into now_, so devices_ has to be initialised
// first. C++ takes that order from the member declarations in the class, not from this list. An
// empty clock is replaced by the current UTC time for the client's own checks.
TarnwickAccountClient::TarnwickAccountClient(CloudConfiguration configuration,
                                             std::shared_ptr<CloudIdentityProvider> provider,
                                             std::shared_ptr<CloudCredentialVault> vault,
                                             std::shared_ptr<CloudHTTPTransport> transport,
                                             std::shared_ptr<CloudSessionPersistence> sessionStore, Clock now,
                                             QObject* parent)
    : QObject(parent)
    , configuration_(configuration)
    , provider_(std::move(provider))
    , vault_(std::move(vault))
    , devices_(configuration, std::move(transport), now)
    , sessionStore_(std::move(sessionStore))
    , now_(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
    , vaultQueue_(std::make_shared<SerialExecutor>())
{
}

// Asks the running flows to end and does not wait for them. A run's coroutine holds its own run,
// and coroutines that resume later use a QPointer to notice that the client is gone.
TarnwickAccountClient::~TarnwickAccountClient()
{
    for (auto* stop : {loginRun_ ? &loginRun_->stop : nullptr, restoreRun_ ? &restoreRun_->stop : nullptr,
                       refreshRun_ ? &refreshRun_->stop : nullptr}) {
        if (stop)
            stop->request_stop();
    }
    if (deletionTransaction_)
        deletionTransaction_->invalidate();
    if (vaultAuthTransaction_)
        vaultAuthTransaction_->invalidate();
}

// True as long as a removal has not been confirmed by a complete flush, including one that an
// earlier flush tried and could not finish.
bool TarnwickAccountClient::hasPendingCleanup() const
{
    return !pendingCredentials_.isEmpty() || !pendingInstallations_.isEmpty() || rememberedCleanupRequired_
        || installationCleanupRequired_;
}

void TarnwickAccountClient::setVaultRequestSender(std::shared_ptr<SignedVaultRequestSending> sender)
{
    vaultSender_ = std::move(sender);
}

// The job runs on a worker thread and may outlast the client, so it must capture what it needs by
// value. The callers capture the shared pointers and copies of the scope or identity, not `this`.
template <class F>
auto TarnwickAccountClient::onVault(F job) -> QCoro::Task<std::invoke_result_t<F&>>
{
    // The queue is shared: it outlives this client while a job runs.
    auto queue = vaultQueue_;
    co_return co_await runVaultJob(std::move(queue), std::move(job));
}

QCoro::Task<std::optional<DeviceInstallation>> TarnwickAccountClient::storedInstallation(TarnwickAccountSession session)
{
    // No value means that the keyring answered and holds no key for this person. A keyring that
    // could not be read throws instead, so callers can tell the two apart.
    auto load = [vault = vault_, identity = identityOf(session)] { return vault->loadInstallation(identity); };
    co_return co_await onVault(std::move(load));
}

QCoro::Task<bool> TarnwickAccountClient::storeCredentials(CloudCredentials credentials, TarnwickAccountSession session)
{
    auto save = [vault = vault_, fresh = std::move(credentials), scope = CloudCredentialScope::of(session)] {
        vault->saveCredentials(fresh, scope);
    };
    const QPointer<TarnwickAccountClient> self(this);
    // The write is noted before it starts and again when it has ended. A failed write is noted
    // too, since it does not tell what the keyring holds now.
    noteCredentialWrite();
    try {
        co_await onVault(std::move(save));
    } catch (...) {
        if (self)
            noteCredentialWrite();
        // A failure is returned rather than thrown, so that the caller can decide what it means
        // for the session: the refresh and the deletion both end the session on it. The result
        // says nothing about whether the client still exists, which callers check themselves.
        co_return false;
    }
    if (self)
        noteCredentialWrite();
    co_return true;
}

// ---------------------------------------------------------------------------
// Local reset and clean-up

void TarnwickAccountClient::resetLocalState(bool removingInstallation)
{
    // The deletion's transaction is invalidated but stays in the member: deleteAccount still holds
    // it and clears the member when it unwinds. The vault transaction is cleared here as well,
    // because a transaction left there blocks refreshSession and deleteAccount.
    if (deletionTransaction_)
        deletionTransaction_->invalidate();
    if (vaultAuthTransaction_) {
        vaultAuthTransaction_->invalidate();
        vaultAuthTransaction_.reset();
    }
    // The runs are stopped only once the state below is complete: a run that
    // ends at once on its stop resumes its callers right here, and they must
    // find the new generation.
    std::vector<std::shared_ptr<void>> keep;
    // Copies of a stop_source share one stop state, so the runs can still be stopped through these
    // copies after the members have been cleared.
    std::vector<std::stop_source> stops;
    for (std::stop_source* stop : {restoreRun_ ? &restoreRun_->stop : nullptr, loginRun_ ? &loginRun_->stop : nullptr,
                                   refreshRun_ ? &refreshRun_->stop : nullptr}) {
        if (stop)
            stops.push_back(*stop);
    }
    // Holds the runs until this method returns, so none is destroyed while its stop callbacks are
    // running. The void pointers let one list hold three run types, and a null entry does no harm.
    keep.push_back(restoreRun_);
    keep.push_back(loginRun_);
    keep.push_back(refreshRun_);

    // Makes everything begun before this point out of date. Coroutines note the number before an
    // await and compare it afterwards: a refresh started at 4 that finds 5 reports sessionChanged
    // and leaves the new state alone.
    ++generation_;
    cachedAuthorization_.reset();
    loginRun_.reset();
    loginID_.reset();
    refreshRun_.reset();
    refreshID_.reset();
    // During a restore session_ is still empty, but the keyring already holds that session's
    // tokens, so the one being restored is taken instead.
    const std::optional<TarnwickAccountSession> current = session_ ? session_ : restoringSession_;
    if (current) {
        // The scope is noted before the session is cleared, since it is made from the session. It
        // stays in the set until a flush has deleted it, and a scope noted twice counts once.
        pendingCredentials_.insert(CloudCredentialScope::of(*current));
        if (removingInstallation)
            pendingInstallations_.insert(identityOf(*current));
    }
    // Set even when no session is known here, because the store may hold a record this client has
    // not loaded. Without a store there is no record to remove.
    rememberedCleanupRequired_ = sessionStore_ != nullptr;
    // A removal of the installation that is still outstanding is kept. A later reset that would
    // spare the key does not take it back.
    installationCleanupRequired_ = installationCleanupRequired_ || removingInstallation;
    // Tells a flush that is already running that its snapshot is older than this reset, so it must
    // not clear the flags set here.
    ++cleanupEpoch_;
    session_.reset();
    restoreRun_.reset();
    restoreID_.reset();
    restoringSession_.reset();
    restoreWaiters_ = 0;

    for (std::stop_source& stop : stops)
        stop.request_stop();
}

QCoro::Task<void> TarnwickAccountClient::invalidateLocalSession(bool removingInstallation)
{
    // Every ending of the session that an answer brings comes here. After
    // the program's end no one is left to say why it ended (an account
    // found deleted is remembered by the screens' coordinator): the
    // session stays for the next start to ask about.
    if (shutDown_ && !logoutInProgress_ && !deletionInProgress_)
        throw CancellationError();
    // The reset takes effect before anything suspends. If the flush then throws, the session is
    // gone all the same and the removals stay pending for the next flush. The flush's error
    // reaches the caller in place of the one it meant to throw.
    resetLocalState(removingInstallation);
    co_await flushPendingCleanup();
}

namespace {

// A snapshot of what there is to clean up. The job runs on a worker thread and reads these copies,
// while the client may change its own sets at the same time.
struct FlushInput {
    std::shared_ptr<CloudCredentialVault> vault;
    std::shared_ptr<CloudSessionPersistence> store;
    QUrl issuer;
    bool remembered = false;
    bool installation = false;
    QSet<CloudCredentialScope> credentials;
    QSet<CloudAccountIdentity> installations;
};

// What the job found and what it managed to delete, kept apart so that a partly done clean-up can
// be carried over into the client's sets and continued later.
struct FlushOutput {
    bool learnedRemembered = false;
    bool learnedInstallation = false;
    QSet<CloudCredentialScope> addedCredentials;
    QSet<CloudAccountIdentity> addedInstallations;
    QSet<CloudCredentialScope> deletedCredentials;
    QSet<CloudAccountIdentity> deletedInstallations;
    bool storeFailed = false;
    bool completed = false;
};

// The whole clean-up as one keyring job; it reports what it did and never
// throws.
FlushOutput runFlush(const FlushInput& in)
{
    FlushOutput out;
    bool remembered = in.remembered;
    bool installation = in.installation;
    QSet<CloudCredentialScope> credentials = in.credentials;
    QSet<CloudAccountIdentity> installations = in.installations;
    try {
        if (in.store) {
            // The store can hold a removal that an earlier run of the program began and did not
            // finish. It is looked up on each flush, even when this client has nothing flagged
            // itself.
            if (const auto pending = in.store->pendingRemoval(in.issuer)) {
                remembered = out.learnedRemembered = true;
                // A stored removal can add the installation to what is removed but not take it
                // away: with in.installation true and a stored `credentials`, the installation is
                // still removed.
                if (*pending == CloudSessionRemoval::installation)
                    installation = out.learnedInstallation = true;
            }
            if (remembered) {
                // The intent is written down before anything is deleted. If the program ends
                // between here and the last deletion, the next flush finds the mark and carries
                // on.
                in.store->markRemovalPending(
                    installation ? CloudSessionRemoval::installation : CloudSessionRemoval::credentials, in.issuer);
                // The stored record tells which tokens belong to it. After a restart it is the one
                // source for their scope, because the client's own sets start empty.
                const auto stored = in.store->loadSession(in.issuer);
                // The issuers are compared as text, and a record of another issuer adds nothing to
                // the deletions.
                if (stored && stored->issuer.toString() == in.issuer.toString()) {
                    const auto scope = CloudCredentialScope::of(*stored);
                    credentials.insert(scope);
                    out.addedCredentials.insert(scope);
                    if (installation) {
                        installations.insert(identityOf(*stored));
                        out.addedInstallations.insert(identityOf(*stored));
                    }
                }
            }
        }
    } catch (...) {
        // Without the mark or the record the removal could not be resumed properly, so the job
        // stops before it touches the keyring. The client's sets remain as they were for the next
        // attempt.
        out.storeFailed = true;
        return out;
    }
    // Each entry is tried on its own, so one that the keyring refuses does not hold back the
    // others. What failed is missing from the deleted set and is tried again by a later flush.
    for (const CloudCredentialScope& scope : std::as_const(credentials)) {
        try {
            in.vault->deleteCredentials(scope);
            out.deletedCredentials.insert(scope);
        } catch (...) {
        }
    }
    for (const CloudAccountIdentity& identity : std::as_const(installations)) {
        try {
            in.vault->deleteInstallation(identity);
            out.deletedInstallations.insert(identity);
        } catch (...) {
        }
    }
    // The remembered record goes last, since a repeated clean-up needs it to find the scope. With
    // two scopes and one deleted, 1 differs from 2: the job returns with `completed` false and the
    // record stays.
    if (out.deletedCredentials.size() != credentials.size() || out.deletedInstallations.size() != installations.size())
        return out;
    if (remembered && in.store) {
        try {
            in.store->deleteSession(in.issuer);
        } catch (...) {
            out.storeFailed = true;
            return out;
        }
    }
    // Reached with nothing to delete as well, as both counts are then 0, so a flush with no work
    // succeeds.
    out.completed = true;
    return out;
}

} // namespace

QCoro::Task<void> TarnwickAccountClient::flushPendingCleanup()
{
    const QPointer<TarnwickAccountClient> self(this);
    auto queue = vaultQueue_;
    // The turn is taken here and not through onVault, because the snapshot must be made after
    // earlier queued jobs have reported back. It is held to the end, so this method must not call
    // onVault itself: that call would wait for the turn held here.
    auto turn = co_await queue->acquire();
    if (!self)
        throw CancellationError();
    // Nothing suspends between this line and the snapshot, so the epoch belongs exactly to the
    // flags and sets that the job receives.
    const std::uint64_t epoch = cleanupEpoch_;
    FlushInput input{vault_,
                     sessionStore_,
                     configuration_.issuer(),
                     rememberedCleanupRequired_,
                     installationCleanupRequired_,
                     pendingCredentials_,
                     pendingInstallations_};
    auto job = [input = std::move(input)] { return runFlush(input); };
    const FlushOutput out = co_await runWorkerJob(std::move(job));
    if (!self)
        throw CancellationError();

    // Findings are kept even when the job did not complete, so the next attempt starts with them.
    if (out.learnedRemembered)
        rememberedCleanupRequired_ = true;
    if (out.learnedInstallation)
        installationCleanupRequired_ = true;
    // Additions come before subtractions. A scope that the job both found in the store and deleted
    // is in both sets and must end up removed; the other order would leave it pending.
    pendingCredentials_.unite(out.addedCredentials);
    pendingInstallations_.unite(out.addedInstallations);
    pendingCredentials_.subtract(out.deletedCredentials);
    pendingInstallations_.subtract(out.deletedInstallations);
    // Thrown after the sets are up to date, so a retry deals only with what is left.
    if (!out.completed)
        throw CloudError::vaultUnavailable();
    // A reset that came while the job ran keeps its own flags: its flush
    // is queued behind this one.
    if (cleanupEpoch_ == epoch) {
        rememberedCleanupRequired_ = false;
        installationCleanupRequired_ = false;
    }
}

QCoro::Task<CloudCredentials> TarnwickAccountClient::storedCredentials(TarnwickAccountSession session)
{
    const QPointer<TarnwickAccountClient> self(this);
    // Noted before the keyring is read. The read waits its turn in the queue, and a sign-out may
    // run meanwhile.
    const std::uint64_t generation = generation_;
    auto load = [vault = vault_, scope = CloudCredentialScope::of(session)] { return vault->loadCredentials(scope); };
    std::optional<CloudCredentials> credentials = co_await onVault(std::move(load));
    if (!self)
        throw CancellationError();
    // Checked before the result is looked at: tokens may be missing just because a reset removed
    // them, and that must not set off a second reset.
    if (generation_ != generation)
        throw CloudError::sessionChanged();
    if (credentials)
        co_return std::move(*credentials);
    // A session without tokens cannot go on, so it ends here. The installation key is kept, and
    // the next sign-in can use the same device again.
    co_await invalidateLocalSession(false);
    throw CloudError::reauthenticationRequired();
}

// ---------------------------------------------------------------------------
// Sign-in

QCoro::Task<TarnwickAccountClient::PreparedAccount> TarnwickAccountClient::prepareAccount(
    CloudConfiguration configuration, std::shared_ptr<CloudIdentityProvider> provider,
    std::shared_ptr<CloudCredentialVault> vault, TarnwickDeviceClient devices, Clock now,
    std::shared_ptr<SerialExecutor> vaultQueue, std::stop_token stop)
{
    // No maximum age is asked for, unlike the deletion, which passes freshSignInMaxAge. The
    // transaction also supplies the nonce that the grant is checked against below.
    const auto transaction = std::make_shared<OIDCAuthTransaction>(configuration, std::nullopt);
    try {
        VerifiedOIDCGrant grant;
        {
            // Links the run's stop to the browser step and to that step alone: the callback goes
            // with this block, so a later stop does not cancel the provider after it has answered.
            // If the stop was requested before this line, the callback runs at once.
            std::stop_callback endFlow(stop, [transaction, provider] {
                transaction->invalidate();
                provider->cancel();
            });
            grant = co_await provider->authorize(transaction);
        }
        // Cancellation is asked about first, because the callback above also invalidates the
        // transaction. A stopped sign-in is then reported as cancelled and not as a wrong
        // identity.
        throwIfCancelled(stop);
        if (!transaction->accepted())
            throw CloudError::invalidIdentity();
        // No subject is expected, since anyone may sign in here. The restore, the refresh and the
        // deletion pass the session's subject and so accept the same person only.
        validateGrant(grant, configuration, std::nullopt, transaction->nonce(), now());

        // This call needs just the access token. It comes before the installation because the
        // account ID it returns is part of the session that the device authorization is built
        // from.
        const QString accountID = co_await devices.bootstrapAccount(grant.credentials.accessToken, stop);
        throwIfCancelled(stop);

        const CloudAccountIdentity identity = grant.identity;
        auto load = [vault, identity] { return vault->loadInstallation(identity); };
        std::optional<DeviceInstallation> installation = co_await runVaultJob(vaultQueue, std::move(load));
        bool existed = installation.has_value();
        // A stale installation (its device revoked, or its account deleted
        // elsewhere) is removed and this sign-in enrols a fresh one: at
        // most one replacement.
        for (int attempt = 0;; ++attempt) {
            if (!existed) {
                const QString deviceID = makeUuid().toString(QUuid::WithoutBraces).toLower();
                if (!isValidCloudIdentifier(deviceID))
                    throw CloudError::invalidRequest();
                DeviceInstallation made(deviceID);
                auto save = [vault, made, identity] { vault->saveInstallation(made, identity); };
                // The key is saved before the service hears of it, so no device is enrolled whose
                // key this computer failed to keep. If the sign-in breaks off after this, the next
                // one loads the key, and a 403 from the directory leads it to enrol that same key.
                co_await runVaultJob(vaultQueue, std::move(save));
                installation = std::move(made);
            }

            // Built anew in each round, because a replaced installation brings another device ID.
            const TarnwickAccountSession session{grant.identity.issuer, grant.identity.subject, accountID,
                                                 installation->deviceID()};
            const CloudDeviceAuthorization authorization(session, *installation, grant.credentials.accessToken);

            bool enrol = !existed;
            if (existed) {
                std::optional<QList<CloudDevice>> directory;
                try {
                    directory = co_await devices.listDevices(authorization, stop);
                } catch (const CloudError& error) {
                    // A 403 is taken as a device that is not enrolled, and enrolling is tried. Any
                    // other error ends the sign-in with the saved key untouched.
                    if (!(error == CloudError::httpStatus(403)))
                        throw;
                    enrol = true;
                }
                // After a 403 there is no directory, so this check is skipped and the enrolment
                // decides. A directory that was returned must list this device with this key.
                if (directory && !directoryHolds(*directory, *installation))
                    throw CloudError::invalidResponse();
            }
            if (enrol) {
                // The conflict is only noted in the handler, because C++ allows no co_await inside
                // a catch block and the removal below has to await the keyring. `removed` serves
                // the same purpose.
                bool taken = false;
                try {
                    co_await devices.enroll(authorization, stop);
                } catch (const CloudError& error) {
                    if (!(error == CloudError::httpStatus(409)))
                        throw;
                    taken = true;
                }
                if (taken) {
                    // The service gave this device ID to another
                    // installation (or keeps it revoked): this one can never
                    // be enrolled. Its key goes; a fresh one is made once.
                    auto remove = [vault, identity] { vault->deleteInstallation(identity); };
                    bool removed = true;
                    try {
                        co_await runVaultJob(vaultQueue, std::move(remove));
                    } catch (...) {
                        removed = false;
                    }
                    if (!removed)
                        throw CloudError::vaultUnavailable();
                    // A key made in this sign-in, or a second conflict, is not replaced again. The
                    // check follows the deletion, so the refused key is gone from the keyring in
                    // this case too and the next sign-in starts with a new one.
                    if (!existed || attempt > 0)
                        throw CloudError::reauthenticationRequired();
                    throwIfCancelled(stop);
                    // Sends the next round down the path that makes, saves and enrols a new
                    // installation.
                    existed = false;
                    installation.reset();
                    continue;
                }
                // The enrolment's own answer is not enough: the directory is read back to see that
                // the service has stored this device with this public key.
                const QList<CloudDevice> directory = co_await devices.listDevices(authorization, stop);
                if (!directoryHolds(directory, *installation))
                    throw CloudError::invalidResponse();
                throwIfCancelled(stop);
            }
            transaction->invalidate();
            co_return PreparedAccount{session, grant.credentials};
        }
    } catch (...) {
        transaction->invalidate();
        rethrowAccountError(std::current_exception(), stop.stop_requested());
    }
}

QCoro::Task<TarnwickAccountSession> TarnwickAccountClient::signIn(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    // Removals left over from an earlier session are finished first. If they were still pending, a
    // later flush could delete the tokens that this sign-in is about to save. If they fail, so
    // does the sign-in.
    co_await flushPendingCleanup();

    std::shared_ptr<LoginRun> run;
    QUuid runID;
    std::uint64_t generation = 0;
    bool discarded = false;
    // The conditions are looked at again after each await: while the flush below ran, another
    // caller may have started a sign-in, which this one then joins, or a sign-out may have begun.
    for (;;) {
        if (logoutInProgress_ || deletionInProgress_ || restoreRun_)
            throw CloudError::operationInProgress();
        if (session_)
            co_return TarnwickAccountSession(*session_);
        generation = generation_;
        if (loginRun_ && loginID_) {
            run = loginRun_;
            runID = *loginID_;
            break;
        }
        // Done once per call, and only by a caller that found no run to join.
        if (!discarded) {
            // A new interactive sign-in discards the remembered session of
            // this issuer and its tokens (the installation key stays).
            if (sessionStore_)
                rememberedCleanupRequired_ = true;
            co_await flushPendingCleanup();
            discarded = true;
            continue;
        }
        // There is no suspension between the checks at the top of the loop and these assignments,
        // so two callers cannot both start a run. The members are set before the run is driven,
        // because its coroutine starts at once.
        runID = makeUuid();
        run = std::make_shared<LoginRun>();
        loginRun_ = run;
        loginID_ = runID;
        // The run goes on by itself; its callers await its latch.
        auto driver = LoginRun::drive(run, prepareAccount(configuration_, provider_, vault_, devices_, now_,
                                                          vaultQueue_, run->stop.get_token()));
        break;
    }

    {
        // A cancelled caller ends the shared flow for every caller.
        std::stop_callback cancelRun(stop, [run] { run->stop.request_stop(); });
        co_await run->finished.wait();
    }
    if (!self)
        throw CancellationError();

    // Clears the members only while they still name this run. After a reset or a newer sign-in
    // they belong to someone else. With several callers the first one clears and the others change
    // nothing.
    const auto clearIfOwn = [&] {
        if (generation_ == generation && loginID_ == runID) {
            loginRun_.reset();
            loginID_.reset();
        }
    };
    if (run->failure) {
        clearIfOwn();
        // A reset (a sign-out) stops the flow; its callers learn that the
        // session changed, not that they were cancelled.
        if (generation_ != generation)
            throw CloudError::sessionChanged();
        rethrowAccountError(run->failure, stop.stop_requested());
    }

    std::exception_ptr failure;
    try {
        throwIfCancelled(stop);
        if (generation_ != generation)
            throw CloudError::sessionChanged();
        // Asked before the run ID: the adopting caller sets session_ and clears loginID_ together,
        // so a caller that resumes later finds no ID but a valid session. In the other order it
        // would report sessionChanged after a successful sign-in.
        if (session_)
            co_return TarnwickAccountSession(*session_);
        if (loginID_ != runID)
            throw CloudError::sessionChanged();
        // The role is settled without a suspension between this test and the assignment below, so
        // one caller adopts and the others wait. After the wait the generation is compared again,
        // since the session may have been reset in between.
        if (run->adopting) {
            co_await run->adopted.wait();
            if (!self)
                throw CancellationError();
            if (run->adoptionFailure)
                std::rethrow_exception(run->adoptionFailure);
            if (session_ && generation_ == generation)
                co_return TarnwickAccountSession(*session_);
            throw CloudError::sessionChanged();
        }
        run->adopting = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        clearIfOwn();
        rethrowAccountError(failure, stop.stop_requested());
    }

    // This caller adopts the result for every caller of the run.
    const PreparedAccount prepared = *run->value;
    const CloudCredentialScope scope = CloudCredentialScope::of(prepared.session);
    try {
        // The record is written before the tokens. If the program ends between the two, the record
        // is still there to name the scope; tokens without a record could not be found again by
        // the clean-up.
        auto persist = [store = sessionStore_, vault = vault_, prepared, scope] {
            if (store)
                store->saveSession(prepared.session);
            vault->saveCredentials(prepared.credentials, scope);
        };
        bool persisted = true;
        noteCredentialWrite();
        try {
            co_await onVault(std::move(persist));
        } catch (...) {
            persisted = false;
        }
        if (!self)
            throw CancellationError();
        noteCredentialWrite();
        // The keyring call suspended this caller, so a sign-out may have come in between. Its
        // clean-up could have run before the write, which is why the tokens just saved are queued
        // for removal again.
        const bool overtaken = generation_ != generation || loginID_ != runID;
        if (!persisted || overtaken) {
            // Nothing of this sign-in may stay behind: neither the
            // remembered session nor its tokens.
            pendingCredentials_.insert(scope);
            if (sessionStore_)
                rememberedCleanupRequired_ = true;
            // Keeps a flush that is already under way from clearing the flag just set, which it
            // has not seen.
            ++cleanupEpoch_;
            co_await flushPendingCleanup();
            throw overtaken ? CloudError::sessionChanged() : CloudError::vaultUnavailable();
        }
        // The session is published only after the record and tokens are stored, so others do not
        // see one that a restart would lose.
        session_ = prepared.session;
        loginRun_.reset();
        loginID_.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is stored before the latch opens, because open() resumes the waiting callers
    // right here and they read it at once. The run is held locally, so this also works when the
    // client is gone and the waiters still have to be released.
    run->adoptionFailure = failure;
    run->adopted.open();
    if (failure) {
        if (self)
            clearIfOwn();
        rethrowAccountError(failure, stop.stop_requested());
    }
    // Returns the result this caller adopted and not session_, which the callers resumed by open()
    // may have changed.
    co_return prepared.session;
}

// ---------------------------------------------------------------------------
// Restore

QCoro::Task<std::optional<TarnwickAccountSession>> TarnwickAccountClient::restoreSession(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    co_await flushPendingCleanup();
    if (!sessionStore_)
        throw CloudError::invalidConfiguration();

    std::shared_ptr<RestoreRun> run;
    QUuid runID;
    std::uint64_t generation = 0;
    std::optional<TarnwickAccountSession> remembered;
    bool loaded = false;
    // As in the sign-in, the conditions are checked again after the await: once the record is
    // loaded, the loop starts over, and a run started by another caller in the meantime is joined.
    for (;;) {
        if (logoutInProgress_ || deletionInProgress_ || loginRun_)
            throw CloudError::operationInProgress();
        if (session_)
            co_return std::optional<TarnwickAccountSession>(session_);
        generation = generation_;
        if (restoreRun_ && restoreID_) {
            run = restoreRun_;
            runID = *restoreID_;
            break;
        }
        if (!loaded) {
            auto load = [store = sessionStore_, issuer = configuration_.issuer()] { return store->loadSession(issuer); };
            remembered = co_await onVault(std::move(load));
            if (!self)
                throw CancellationError();
            if (generation_ != generation)
                throw CloudError::sessionChanged();
            loaded = true;
            continue;
        }
        // Nothing remembered is the normal state after a sign-out. It is an answer and not an
        // error.
        if (!remembered)
            co_return std::nullopt;
        const TarnwickAccountSession& candidate = *remembered;
        // The limits count UTF-8 bytes, from 1 to 128. A subject of 64 characters of three bytes
        // each has 192 and is refused, although its length as a QString is 64.
        const qsizetype subjectBytes = candidate.subject.toUtf8().size();
        const qsizetype deviceBytes = candidate.deviceID.toUtf8().size();
        const bool acceptable = candidate.issuer.toString() == configuration_.issuer().toString()
            && subjectBytes > 0 && subjectBytes <= 128 && parseUuid(candidate.accountID).has_value()
            && deviceBytes > 0 && deviceBytes <= 128;
        if (!acceptable) {
            // A record that fails the checks is removed, so the next start does not meet it again.
            rememberedCleanupRequired_ = true;
            ++cleanupEpoch_;
            co_await flushPendingCleanup();
            throw CloudError::invalidIdentity();
        }
        runID = makeUuid();
        run = std::make_shared<RestoreRun>();
        // Set before the run starts: runRestore compares against it, and a reset during the
        // restore takes from it whose tokens have to be deleted.
        restoringSession_ = candidate;
        restoreID_ = runID;
        restoreRun_ = run;
        auto driver = RestoreRun::drive(run, runRestore(candidate, generation, runID, run->stop.get_token()));
        break;
    }

    ++restoreWaiters_;
    // The caller's stop is not passed to the run, unlike in the sign-in. A cancelled caller learns
    // of it after the run has finished, and the others still get the result.
    co_await run->finished.wait();
    if (!self)
        throw CancellationError();

    std::exception_ptr failure = run->failure;
    if (!failure) {
        try {
            throwIfCancelled(stop);
            if (generation_ != generation)
                throw CloudError::sessionChanged();
            // An earlier caller of the same run has already published the session, so this one
            // just returns it.
            if (session_) {
                releaseRestoreWaiter(generation, runID);
                co_return std::optional<TarnwickAccountSession>(session_);
            }
            if (restoreID_ != runID)
                throw CloudError::sessionChanged();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // The first caller to resume without a cancellation publishes the result and clears
            // the run. It does not suspend in between, so the next caller finds a complete state.
            session_ = *run->value;
            restoreRun_.reset();
            restoreID_.reset();
            restoringSession_.reset();
            restoreWaiters_ = 0;
            co_return std::optional<TarnwickAccountSession>(session_);
        }
    }

    std::optional<CloudError> error;
    if (generation_ != generation) {
        error = CloudError::sessionChanged();
    } else {
        error = mappedAccountError(failure, stop.stop_requested());
        // A mapped error of none stands for a cancellation. This caller gives up its share and
        // leaves the run's outcome to the others.
        if (!error && stop.stop_requested()) {
            releaseRestoreWaiter(generation, runID);
            std::rethrow_exception(failure);
        }
    }
    // The first caller with a failure deals with it. Those after it find another generation or no
    // run ID and only report their error.
    if (generation_ == generation && restoreID_ == runID) {
        const bool foundDeleted = error && *error == CloudError::accountDeleted() && restoringSession_;
        // Copied before the reset below, which clears restoringSession_.
        if (foundDeleted)
            accountFoundDeleted_ = restoringSession_;
        if (error && (rejectsCredentials(*error) || *error == CloudError::vaultUnavailable())) {
            std::exception_ptr reset;
            // A failing clean-up is held back so that the observer still hears of the deleted
            // account. The observer is called after the reset and so meets a client without a
            // session.
            try {
                co_await invalidateLocalSession(false);
            } catch (...) {
                reset = std::current_exception();
            }
            if (!self)
                throw CancellationError();
            if (foundDeleted && accountFoundDeletedObserver_)
                accountFoundDeletedObserver_();
            if (reset)
                std::rethrow_exception(reset);
        } else {
            // A failure of the network or the service: the remembered
            // session stays for the next attempt.
            restoreRun_.reset();
            restoreID_.reset();
            restoringSession_.reset();
            restoreWaiters_ = 0;
        }
    } else {
        releaseRestoreWaiter(generation, runID);
    }
    if (!error)
        throw CancellationError();
    throw *error;
}

// Counts down the callers still interested in a finished restore. With two callers, a cancelled
// first one takes the count from 2 to 1 and the run stays for the second; at 0 the run is dropped.
// A call for an older generation or another run changes nothing.
void TarnwickAccountClient::releaseRestoreWaiter(std::uint64_t generation, QUuid restoreID)
{
    if (generation_ != generation || restoreID_ != restoreID)
        return;
    if (--restoreWaiters_ <= 0) {
        restoreWaiters_ = 0;
        restoreRun_.reset();
        restoreID_.reset();
        restoringSession_.reset();
    }
}

QCoro::Task<TarnwickAccountSession> TarnwickAccountClient::runRestore(TarnwickAccountSession session,
                                                                      std::uint64_t generation, QUuid restoreID,
                                                                      std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    const auto alive = [&] {
        if (!self)
            throw CancellationError();
    };
    const auto unchanged = [&] {
        return generation_ == generation && restoreID_ == restoreID && restoringSession_ == session;
    };
    const CloudCredentials credentials = co_await storedCredentials(session);
    alive();

    const std::optional<DeviceInstallation> installation = co_await storedInstallation(session);
    alive();
    // The session names the device it was made for. Without that device's key no request can be
    // authorised under this session, so a new sign-in is needed.
    if (!installation || installation->deviceID() != session.deviceID)
        throw CloudError::reauthenticationRequired();

    // The tokens are refreshed on each restore, even if the stored ones might still be valid: the
    // answer shows that the sign-in service still accepts this session.
    const VerifiedOIDCGrant grant = co_await provider_->refresh(credentials, session, configuration_);
    alive();
    validateGrant(grant, configuration_, session.subject, std::nullopt, now());
    // Checked right before the write. Tokens saved after a reset would stay behind in the keyring
    // once its clean-up had passed.
    if (!unchanged())
        throw CloudError::sessionChanged();

    // Saved before the account service is asked. Where a sign-in service replaces the refresh
    // token with each use, the stored one is spent by now, and a network failure in the next step
    // would otherwise cost the session.
    auto save = [vault = vault_, fresh = grant.credentials, scope = CloudCredentialScope::of(session)] {
        vault->saveCredentials(fresh, scope);
    };
    noteCredentialWrite();
    co_await onVault(std::move(save));
    alive();
    noteCredentialWrite();
    throwIfCancelled(stop);

    const QString accountID = co_await devices_.bootstrapAccount(grant.credentials.accessToken, stop);
    alive();
    // The same person, another account: the service no longer has the
    // remembered one (it answers a deleted account's next bootstrap with a
    // new account).
    if (accountID != session.accountID)
        throw CloudError::accountDeleted();
    const CloudDeviceAuthorization authorization(session, *installation, grant.credentials.accessToken);
    const QList<CloudDevice> directory = co_await devices_.listDevices(authorization, stop);
    alive();
    // A device that was removed or carries another key has lost its place in the account, so the
    // restore asks for a new sign-in and enrols nothing itself.
    if (!directoryHolds(directory, *installation))
        throw CloudError::reauthenticationRequired();
    throwIfCancelled(stop);
    co_return session;
}

// ---------------------------------------------------------------------------
// Refresh

QCoro::Task<TarnwickAccountSession> TarnwickAccountClient::refreshSession(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (deletionInProgress_ || vaultAuthTransaction_)
        throw CloudError::operationInProgress();
    if (!session_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;

    std::shared_ptr<RefreshRun> run;
    QUuid runID;
    if (refreshRun_ && refreshID_) {
        run = refreshRun_;
        runID = *refreshID_;
    } else {
        // Reading the tokens suspends, so the session and the run are both looked at again below
        // before a new run is started.
        CloudCredentials credentials = co_await storedCredentials(session);
        if (!self)
            throw CancellationError();
        if (generation_ != generation || !isCurrent(session))
            throw CloudError::sessionChanged();
        if (refreshRun_ && refreshID_) {
            // Another caller started one while the tokens were read.
            run = refreshRun_;
            runID = *refreshID_;
        } else {
            runID = makeUuid();
            run = std::make_shared<RefreshRun>();
            refreshRun_ = run;
            refreshID_ = runID;
            auto driver = RefreshRun::drive(
                run, runRefresh(std::move(credentials), session, generation, runID, run->stop.get_token()));
        }
    }

    // The caller's stop does not reach the shared run. It is considered after the run has ended,
    // so one cancelled caller does not spoil the refresh for the rest.
    co_await run->finished.wait();
    if (!self)
        throw CancellationError();

    std::exception_ptr failure = run->failure;
    if (!failure) {
        if (generation_ != generation || !isCurrent(session)) {
            failure = std::make_exception_ptr(CloudError::sessionChanged());
        } else {
            // The first caller back clears the run and raises the version, so one refresh counts
            // once however many callers joined. This happens before the caller's own stop is
            // looked at, because the new tokens are in place either way.
            if (refreshID_ == runID) {
                refreshRun_.reset();
                refreshID_.reset();
                ++credentialVersion_;
            }
            if (!stop.stop_requested())
                co_return session;
            failure = std::make_exception_ptr(CancellationError());
        }
    }

    if (generation_ != generation)
        throw CloudError::sessionChanged();
    // The failed run is cleared so that the next call starts a new one.
    if (refreshID_ == runID) {
        refreshRun_.reset();
        refreshID_.reset();
    }
    const std::optional<CloudError> error = mappedAccountError(failure, stop.stop_requested());
    if (!error)
        throw CancellationError();
    // Only an error that rejects the credentials ends the session. After others, such as a network
    // failure, it stays and the refresh can be tried again.
    if (rejectsCredentials(*error))
        co_await invalidateLocalSession(false);
    throw *error;
}

QCoro::Task<VerifiedOIDCGrant> TarnwickAccountClient::runRefresh(CloudCredentials credentials,
                                                                 TarnwickAccountSession session,
                                                                 std::uint64_t generation, QUuid refreshID,
                                                                 std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    const auto alive = [&] {
        if (!self)
            throw CancellationError();
    };
    std::exception_ptr failure;
    try {
        VerifiedOIDCGrant grant = co_await provider_->refresh(credentials, session, configuration_);
        alive();
        throwIfCancelled(stop);
        validateGrant(grant, configuration_, session.subject, std::nullopt, now());
        // The session, the generation and the run must all still be the ones this refresh began
        // with. Otherwise its tokens could be written over those of a later session.
        if (generation_ != generation || !isCurrent(session) || refreshID_ != refreshID)
            throw CloudError::sessionChanged();

        // Stored before the account service is asked, as in the restore, so a failure or a stop
        // after this line leaves the newest tokens in the keyring.
        const bool saved = co_await storeCredentials(grant.credentials, session);
        alive();
        if (!saved) {
            // Tokens the keyring could not take leave the session unusable.
            co_await invalidateLocalSession(false);
            throw CloudError::vaultUnavailable();
        }

        const QString accountID = co_await devices_.bootstrapAccount(grant.credentials.accessToken, stop);
        alive();
        // The refreshed tokens must lead to the account the session was made for; another account
        // ID fails the refresh.
        if (accountID != session.accountID)
            throw CloudError::invalidIdentity();
        throwIfCancelled(stop);
        co_return grant;
    } catch (...) {
        failure = std::current_exception();
    }
    rethrowAccountError(failure, stop.stop_requested());
}

// ---------------------------------------------------------------------------
// Sign-out

QCoro::Task<void> TarnwickAccountClient::signOut()
{
    const QPointer<TarnwickAccountClient> self(this);
    // Only a second sign-out is refused. A running sign-in, restore or refresh does not stand in
    // the way, since the reset below stops it.
    if (logoutInProgress_)
        throw CloudError::operationInProgress();
    const std::optional<TarnwickAccountSession> current = session_ ? session_ : restoringSession_;
    logoutInProgress_ = true;

    // What the sign-in service's logout needs is read first; the keyring
    // queue runs it ahead of the reset's removals. Failures only mean that
    // nothing is known.
    using Known = std::pair<std::optional<TarnwickAccountSession>, std::optional<CloudCredentials>>;
    auto read = [store = sessionStore_, vault = vault_, issuer = configuration_.issuer(), current] {
        Known known{current, std::nullopt};
        // With no session in memory, the remembered one is read from the store, so a sign-out
        // before any restore can still tell the sign-in service which session to end.
        if (!known.first && store) {
            try {
                known.first = store->loadSession(issuer);
            } catch (...) {
            }
        }
        if (known.first) {
            try {
                known.second = vault->loadCredentials(CloudCredentialScope::of(*known.first));
            } catch (...) {
            }
        }
        return known;
    };
    // A QCoro task starts when it is called, so this takes its place in the queue now although it
    // is awaited further down. Awaiting it here would leave the session in use until the keyring
    // had answered.
    QCoro::Task<Known> reading = onVault(std::move(read));

    resetLocalState(false);
    // A clean-up that fails is kept for the end, so the sign-in service is still told about the
    // logout.
    std::exception_ptr localFailure;
    try {
        co_await flushPendingCleanup();
    } catch (...) {
        localFailure = std::current_exception();
    }
    Known known;
    try {
        known = co_await std::move(reading);
    } catch (...) {
    }

    std::exception_ptr logoutFailure;
    try {
        co_await provider_->logout(known.first, known.second, configuration_);
    } catch (...) {
        logoutFailure = std::current_exception();
    }
    if (self)
        logoutInProgress_ = false;
    // The local failure is reported first, because it means that tokens may still be on this
    // computer. A logout failure is reported only when the local part succeeded.
    if (localFailure)
        std::rethrow_exception(localFailure);
    if (logoutFailure)
        rethrowAccountError(logoutFailure);
}

// ---------------------------------------------------------------------------
// Deletion

QCoro::Task<void> TarnwickAccountClient::deleteAccount(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    // A deletion starts only when no sign-in, restore, refresh or sign-out is running, because it
    // replaces the tokens and may end in a reset itself.
    if (logoutInProgress_ || deletionInProgress_ || vaultAuthTransaction_ || loginRun_ || restoreRun_ || refreshRun_)
        throw CloudError::operationInProgress();
    if (!session_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    // Set before the first await, so other operations are refused while the browser is open. If
    // making the transaction throws, it has to be cleared again, or they would be refused for
    // good.
    deletionInProgress_ = true;
    std::shared_ptr<OIDCAuthTransaction> transaction;
    try {
        transaction = std::make_shared<OIDCAuthTransaction>(configuration_, freshSignInMaxAge);
    } catch (...) {
        deletionInProgress_ = false;
        throw;
    }
    // Kept in the member so that a reset or the destructor can invalidate the transaction while
    // the browser step is running.
    deletionTransaction_ = transaction;

    std::exception_ptr failure;
    try {
        co_await deleteAccountInTransaction(session, generation, transaction, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    transaction->invalidate();
    if (self) {
        deletionInProgress_ = false;
        // Cleared only if the member still holds this call's transaction.
        if (deletionTransaction_ == transaction)
            deletionTransaction_.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> TarnwickAccountClient::deleteAccountInTransaction(TarnwickAccountSession session,
                                                                    std::uint64_t generation,
                                                                    std::shared_ptr<OIDCAuthTransaction> transaction,
                                                                    std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    const auto alive = [&] {
        if (!self)
            throw CancellationError();
    };
    const auto unchanged = [&] { return generation_ == generation && isCurrent(session); };

    VerifiedOIDCGrant grant;
    {
        std::stop_callback endFlow(stop, [transaction, provider = provider_] {
            transaction->invalidate();
            provider->cancel();
        });
        grant = co_await provider_->authorize(transaction);
    }
    alive();
    if (!transaction->accepted())
        throw CloudError::invalidIdentity();
    // The fresh sign-in must be by the person whose session this is, and the nonce ties the grant
    // to this transaction. Someone else signing in in the browser cannot confirm the deletion.
    validateGrant(grant, configuration_, session.subject, transaction->nonce(), now());
    throwIfCancelled(stop);
    if (!unchanged())
        throw CloudError::sessionChanged();

    const bool saved = co_await storeCredentials(grant.credentials, session);
    alive();
    // Asked before the result of the write: if the session was replaced meanwhile, a failed write
    // must not reset the new one.
    if (!unchanged())
        throw CloudError::sessionChanged();
    if (!saved) {
        co_await invalidateLocalSession(false);
        throw CloudError::vaultUnavailable();
    }

    const QString accountID = co_await devices_.bootstrapAccount(grant.credentials.accessToken, stop);
    alive();
    if (accountID != session.accountID) {
        // The session is ended only if it is still the one this deletion started with. A different
        // account ID stops the deletion before any request for it is sent.
        if (unchanged())
            co_await invalidateLocalSession(false);
        throw CloudError::invalidIdentity();
    }
    throwIfCancelled(stop);
    if (!unchanged())
        throw CloudError::sessionChanged();

    const std::optional<DeviceInstallation> installation = co_await storedInstallation(session);
    alive();
    if (!unchanged())
        throw CloudError::sessionChanged();
    // The deletion request is made under a device authorization, which needs the installation.
    // Without it the session is ended and a new sign-in is asked for.
    if (!installation) {
        co_await invalidateLocalSession(false);
        throw CloudError::reauthenticationRequired();
    }
    const CloudDeviceAuthorization authorization(session, *installation, grant.credentials.accessToken);

    std::exception_ptr sent;
    // The exception is only stored here, since what follows from it needs further awaits, which a
    // catch block does not allow. A cancellation is stored as well, because the request may
    // already have been sent.
    try {
        co_await devices_.deleteAccount(authorization, stop);
    } catch (...) {
        sent = std::current_exception();
    }
    alive();
    if (!unchanged())
        throw CloudError::sessionChanged();
    if (!sent) {
        // The account is gone, so the installation key is removed together with the tokens. The
        // other endings in this method keep the key, apart from the one that confirms the account
        // as gone.
        co_await invalidateLocalSession(true);
        co_return;
    }
    std::optional<CloudError> refused;
    try {
        std::rethrow_exception(sent);
    } catch (const CloudError& error) {
        // A status from 400 to 499 counts as a clear refusal: nothing was deleted. A 503 does not
        // count, as the service may have acted before it failed, so the account is asked about
        // below.
        if (isHTTPStatus(error, 400, 499))
            refused = error;
    } catch (...) {
    }
    if (refused) {
        // These two refuse the authorization itself, so the session ends too. Another refusal,
        // such as 409, leaves the session in place and is passed on as it came.
        if (*refused == CloudError::httpStatus(401) || *refused == CloudError::httpStatus(403))
            co_await invalidateLocalSession(false);
        throw *refused;
    }
    // No answer, a server failure or an answer not understood: the
    // deletion may have been carried out. The account itself tells: once
    // the service refuses it as deleted or unknown, the deletion went
    // through and ends as an answered one (the caller then removes what
    // this computer kept of it). Anything else, an outage above all, proves
    // nothing: sign out here, keep the key and everything else.
    bool gone = false;
    // If this question fails as well, `gone` stays false and the outcome counts as unknown.
    try {
        gone = co_await devices_.accountIsGone(authorization, stop);
    } catch (...) {
    }
    alive();
    if (!unchanged())
        throw CloudError::sessionChanged();
    if (gone) {
        co_await invalidateLocalSession(true);
        co_return;
    }
    co_await invalidateLocalSession(false);
    throw CloudAccountDeletionError::outcomeUnknown();
}

} // namespace tw
