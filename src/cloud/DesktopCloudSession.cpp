/*
 * Runs the account's operations over the client, the keyring and the vault session, and decides
 * when a signed-in session counts as ready. Coroutines that go on using the service after a wait
 * take the alive token first, many with the readiness generation too, and check them on resuming,
 * because a sign-out or a device revocation may have run meanwhile. Sign-in and restore pass
 * through one activation step that publishes the ready session. The vault session is built on
 * that, the data session on the vault session, and both receive hooks that repeat the capability
 * check around their requests. Blocking keyring and erasure work goes to worker jobs that hold
 * copies, not the service.
 */
#include "cloud/DesktopCloudSession.h"

#include "cloud/CloudError.h"
#include "cloud/CloudText.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudURLText.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/AppPaths.h"
#include "foundation/Async.h"
#include "foundation/WorkerJob.h"

#include <QFileInfo>

#include <exception>

namespace tw {

namespace {

// Ends an operation whose service went away while it waited.
void requireAlive(const std::weak_ptr<int>& alive)
{
    // The token expires with the service, so this has to run after a wait and before the next use
    // of a member; a resumed coroutine would otherwise read through a dangling `this`.
    if (alive.expired())
        throw CancellationError();
}

} // namespace

DesktopCloudSession::DesktopCloudSession(CloudConfiguration configuration,
                                         std::shared_ptr<CloudAccountClientOperations> client,
                                         std::shared_ptr<CloudIdentityProvider> provider,
                                         std::shared_ptr<CloudCredentialVault> vault,
                                         std::shared_ptr<CloudHTTPTransport> transport, Options options,
                                         QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), client_(std::move(client)),
      provider_(std::move(provider)), vault_(std::move(vault)), transport_(std::move(transport)),
      options_(std::move(options))
{
    // Only an absent option gets the default with its trailing slash. A directory given in the
    // options is kept as written, even when empty, so accountFoundDeleted() adds the slash itself
    // and treats an empty one as nowhere to look.
    replicaDirectory_ =
        options_.replicaDirectory.value_or(AppPaths::dataFile(QStringLiteral("TarnwickCloudReplicas")) + u'/');
}

// A destructor cannot wait, so this only starts the stop; hooks still held by the vault session
// find the alive token expired and fail.
DesktopCloudSession::~DesktopCloudSession()
{
    // The account session ends with its service.
    stopVaultSession();
}

QDateTime DesktopCloudSession::now() const
{
    return options_.now ? options_.now() : QDateTime::currentDateTimeUtc();
}

// An equal value emits nothing. The new value is stored before the signal, so directly connected
// slots already read it, and they run inside the caller's step.
void DesktopCloudSession::setReadySession(std::optional<TarnwickAccountSession> session)
{
    if (readySession_ == session)
        return;
    readySession_ = std::move(session);
    Q_EMIT readySessionChanged();
}

void DesktopCloudSession::ensureNotRevoking() const
{
    if (revocationInProgress_)
        throw CloudError::operationInProgress();
}

// With account capabilities not required this checks no session at all, which is why
// openVaultSession() and dataSession() test the client's session themselves. `allowingRevocation`
// is for revokeDevice(), which has raised the flag by the time it asks.
void DesktopCloudSession::ensureReady(bool allowingRevocation) const
{
    if (!allowingRevocation)
        ensureNotRevoking();
    if (!options_.requiresAccountCapabilities)
        return;
    // The client can lose or change its session without this object being told, so the ready
    // session counts only while it still equals the client's.
    const auto current = client_->currentSession();
    if (!readySession_ || !current || *current != *readySession_)
        throw CloudError::notAuthenticated();
}

// Confirms that an operation still belongs to the state it began in. Work begun at generation 4
// fails with sessionChanged once signOut() has made it 5, even if the same account is signed in
// again by then. Work begun during a revocation has the current generation and gets
// operationInProgress instead.
void DesktopCloudSession::verifyCurrent(const TarnwickAccountSession& session, std::uint64_t generation) const
{
    const auto current = client_->currentSession();
    if (generation != readinessGeneration_)
        throw CloudError::sessionChanged();
    if (!current || *current != session)
        throw CloudError::sessionChanged();
    ensureNotRevoking();
}

// The last step of sign-in and restore: checks the capabilities when they are required, then
// publishes the session. The caller passes the generation it read before its own first wait, so a
// sign-out during the browser round trip is noticed here.
QCoro::Task<TarnwickAccountSession> DesktopCloudSession::activate(TarnwickAccountSession session,
                                                                  std::uint64_t generation)
{
    const std::weak_ptr<int> alive = alive_;
    if (generation != readinessGeneration_)
        throw CloudError::sessionChanged();
    if (options_.requiresAccountCapabilities) {
        std::exception_ptr failure;
        try {
            co_await checkCapabilities(session, generation);
        } catch (const CancellationError&) {
            throw;
        } catch (const CloudError& error) {
            // The keyring's, the tokens' and the session's own failures
            // stay what they are.
            using C = CloudError::Case;
            // The listed cases reach the caller unchanged. Any other, such as invalidResponse, is
            // kept in `failure` and leaves wrapped in DesktopCloudCapabilitiesUnavailable.
            switch (error.value()) {
            case C::sessionChanged:
            case C::vaultUnavailable:
            case C::notAuthenticated:
            case C::reauthenticationRequired:
            case C::accountDeleted:
            case C::invalidIdentity:
            case C::operationInProgress:
                throw;
            default:
                break;
            }
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        requireAlive(alive);
        // Told apart from the sign-in's own failures: the browser round
        // trip and the enrolment went through, the service's answer did not.
        if (failure)
            throw DesktopCloudCapabilitiesUnavailable(failure);
    }
    // Without required capabilities only the generation has been checked up to here, so the
    // client's session and a running revocation are checked now, with no wait left before the
    // session is published.
    verifyCurrent(session, generation);
    setReadySession(session);
    co_return session;
}

// Reads the session's tokens on a worker, since the keyring can block. A thrown failure and a
// missing item both end as vaultUnavailable. Nothing of the service is touched after the wait, so
// the callers make the alive check.
QCoro::Task<CloudCredentials> DesktopCloudSession::currentCredentials(TarnwickAccountSession session)
{
    const auto vault = vault_;
    const CloudCredentialScope scope = CloudCredentialScope::of(session);
    auto read = [vault, scope]() -> std::optional<CloudCredentials> {
        try {
            return vault->loadCredentials(scope);
        } catch (...) {
            return std::nullopt;
        }
    };
    const std::optional<CloudCredentials> credentials = co_await runWorkerJob(std::move(read));
    if (!credentials)
        throw CloudError::vaultUnavailable();
    co_return *credentials;
}

// Answers what the service allows this session now: reads the tokens, refreshes them if they are
// due, asks, verifies that the session is still current and leaves the answer for one following
// check.
QCoro::Task<AccountCapabilities> DesktopCloudSession::checkCapabilities(TarnwickAccountSession session,
                                                                        std::uint64_t generation,
                                                                        CapabilityShare share)
{
    const std::weak_ptr<int> alive = alive_;
    // A check that follows another of the same moment (the data session's
    // hook right after the vault session's, before or after one request)
    // checks the answer that check left, once; every other check asks the
    // service, so a check after a request's work always sees what the
    // service says after it, however quickly the work ended.
    if (share == CapabilityShare::follow) {
        // Taking the answer out makes it good for one use, matching or not: a second follower in
        // the same moment finds nothing and asks the service.
        std::optional<SharedCapabilities> left = std::exchange(sharedCapabilities_, std::nullopt);
        if (left && left->session == session && left->generation == generation) {
            // A reused answer saves the request, not the check that the session is still the
            // current one.
            verifyCurrent(session, generation);
            co_return left->capabilities;
        }
    }
    // Cleared before asking, so a request that fails leaves no older answer for a follower to pick
    // up.
    sharedCapabilities_.reset();
    CloudCredentials credentials = co_await currentCredentials(session);
    requireAlive(alive);
    // The tokens are read from the vault again after a refresh, because the copy in hand is the
    // one that was due for replacement.
    if (CloudAccountRequests::needsRefresh(credentials.expiresAt, now())) {
        co_await client_->refresh();
        requireAlive(alive);
        if (generation != readinessGeneration_)
            throw CloudError::sessionChanged();
        credentials = co_await currentCredentials(session);
        requireAlive(alive);
    }
    const AccountCapabilities capabilities = co_await CloudAccountRequests::fetchCapabilities(
        transport_, configuration_, credentials.accessToken, {}, options_.capabilitiesTimeout);
    requireAlive(alive);
    // An answer fetched for a session that has since ended is dropped here, before it could be
    // left for the next check.
    verifyCurrent(session, generation);
    leaveForNextCheck(session, generation, capabilities);
    co_return capabilities;
}

// Keeps one answer together with the session and generation it was given for; a follower must
// match both.
void DesktopCloudSession::leaveForNextCheck(const TarnwickAccountSession& session, std::uint64_t generation,
                                            const AccountCapabilities& capabilities)
{
    sharedCapabilities_ = SharedCapabilities{session, generation, capabilities};
    // One queued reset is enough. A second answer left while it is pending is cleared by that same
    // reset, so it may live shorter than a full turn of the event loop but not longer.
    if (sharedCapabilitiesPosted_)
        return;
    sharedCapabilitiesPosted_ = true;
    // Never carried past the moment: forgotten as soon as the event loop
    // runs again.
    QMetaObject::invokeMethod(
        this,
        [this] {
            sharedCapabilitiesPosted_ = false;
            sharedCapabilities_.reset();
        },
        Qt::QueuedConnection);
}

// Returns the answer whatever its status; loadIdentitySummary() decides what a 401 or an oversized
// body means.
QCoro::Task<CloudHTTPResponse> DesktopCloudSession::fetchUserinfo(TarnwickAccountSession session,
                                                                  std::uint64_t generation)
{
    const std::weak_ptr<int> alive = alive_;
    ensureReady(false);
    verifyCurrent(session, generation);
    const CloudCredentials credentials = co_await currentCredentials(session);
    requireAlive(alive);
    co_return co_await CloudAccountRequests::fetchUserinfo(transport_, configuration_, credentials.accessToken, {},
                                                          options_.userinfoTimeout);
}

QCoro::Task<TarnwickAccountSession> DesktopCloudSession::signInFlow()
{
    const std::weak_ptr<int> alive = alive_;
    ensureNotRevoking();
    // Read before the browser round trip, so that activate() refuses the result if invalidate() or
    // revokeDevice() ran while the user was signing in.
    const std::uint64_t generation = readinessGeneration_;
    // The earlier ready session is dropped before the attempt, so a failed or cancelled sign-in
    // leaves none ready when capabilities are required.
    if (options_.requiresAccountCapabilities)
        setReadySession(std::nullopt);
    const TarnwickAccountSession session = co_await client_->signIn();
    requireAlive(alive);
    co_return co_await activate(session, generation);
}

QCoro::Task<TarnwickAccountSession> DesktopCloudSession::signIn()
{
    return signInFlow();
}

// Registration takes the same path as signIn(); nothing here tells the two apart.
QCoro::Task<TarnwickAccountSession> DesktopCloudSession::registerAccount()
{
    return signInFlow();
}

QCoro::Task<std::optional<TarnwickAccountSession>> DesktopCloudSession::restore()
{
    const std::weak_ptr<int> alive = alive_;
    ensureNotRevoking();
    // Tested before the ready session is cleared, so an unsupported restore changes nothing.
    if (!client_->supportsRestore())
        throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::restore);
    const std::uint64_t generation = readinessGeneration_;
    if (options_.requiresAccountCapabilities)
        setReadySession(std::nullopt);
    const std::optional<TarnwickAccountSession> restored = co_await client_->restore();
    requireAlive(alive);
    // Nothing to restore is an empty result, not an error.
    if (!restored)
        co_return std::nullopt;
    co_return co_await activate(*restored, generation);
}

// Returns the account's display details, or a fallback made from the session when the service's
// answer cannot be had. The checks before and after that attempt still throw, so only the lookup
// itself is optional.
QCoro::Task<DesktopCloudIdentitySummary> DesktopCloudSession::loadIdentitySummary()
{
    const std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = readinessGeneration_;
    if (!readySession_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *readySession_;
    ensureReady(false);
    verifyCurrent(session, generation);
    // Outside the best-effort part on purpose of its effect: a session of another issuer is an
    // error, not a reason to show the fallback.
    if (session.issuer != configuration_.issuer())
        throw CloudError::invalidIdentity();

    DesktopCloudIdentitySummary result = DesktopCloudIdentitySummary::fallback(session);
    // Best effort: any failure but a cancellation keeps the fallback.
    try {
        if (options_.requiresAccountCapabilities)
            co_await checkCapabilities(session, generation);
        CloudHTTPResponse answer = co_await fetchUserinfo(session, generation);
        requireAlive(alive);
        // One refresh and one retry. A second 401 fails the status test below as invalidResponse,
        // which ends in the fallback.
        if (answer.statusCode == 401) {
            co_await client_->refresh();
            requireAlive(alive);
            verifyCurrent(session, generation);
            answer = co_await fetchUserinfo(session, generation);
            requireAlive(alive);
        }
        if (answer.statusCode != 200 || answer.body.size() > CloudAccountRequests::userinfoLimit)
            throw CloudError::invalidResponse();
        DesktopCloudIdentitySummary parsed = DesktopCloudIdentitySummary::fromUserinfo(answer.body, session);
        // The parsed details are taken over only after a further check passes; if the account lost
        // its access during the request, `result` is still the fallback.
        if (options_.requiresAccountCapabilities)
            co_await checkCapabilities(session, generation);
        result = std::move(parsed);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // The fallback stands.
    }
    requireAlive(alive);
    // The handler above also swallows sessionChanged, so the state is checked once more; otherwise
    // the fallback of a session that has ended would be returned as if it were current.
    ensureReady(false);
    verifyCurrent(session, generation);
    // ensureReady() skips the ready session when capabilities are not required, so it is compared
    // here for that case too.
    if (generation != readinessGeneration_ || revocationInProgress_ || readySession_ != session)
        throw CloudError::sessionChanged();
    co_return result;
}

// Ends everything tied to the current session at once. The generation moves first, so a slot that
// starts new work on readySessionChanged captures the new number, while operations already waiting
// hold the old one and fail their next check.
void DesktopCloudSession::invalidate()
{
    ++readinessGeneration_;
    stopVaultSession();
    setReadySession(std::nullopt);
    if (provider_)
        provider_->cancel();
}

// Local state is invalidated before the client is asked, so nothing stays ready even if the logout
// fails. A failure then tells the caller how far it got: vaultUnavailable and operationInProgress
// pass through, and other errors are sorted by whether the client still holds a session.
QCoro::Task<void> DesktopCloudSession::signOut()
{
    const std::weak_ptr<int> alive = alive_;
    invalidate();
    std::exception_ptr failure;
    try {
        co_await client_->logout();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    try {
        // Rethrown only to look at its type; whatever is not one of the two cases passed on is
        // dropped here and replaced below.
        std::rethrow_exception(failure);
    } catch (const CloudError& error) {
        if (error.value() == CloudError::Case::vaultUnavailable ||
            error.value() == CloudError::Case::operationInProgress)
            throw;
    } catch (...) {
    }
    requireAlive(alive);
    // With the session gone from the client, this computer is signed out and only the rest of the
    // logout failed. With it still there, the sign-out did not take effect locally, which is
    // reported as vaultUnavailable.
    if (!client_->currentSession())
        throw DesktopCloudLogoutError();
    throw CloudError::vaultUnavailable();
}

QCoro::Task<QList<CloudDevice>> DesktopCloudSession::devices()
{
    ensureReady(false);
    co_return co_await client_->devices();
}

// Revokes one device while refusing other work. The flag makes ensureReady() and verifyCurrent()
// refuse, and the new generation ends operations already under way. The vault session is stopped
// even if the request then fails. The ready session is not cleared here: if the client drops its
// own, ensureReady() refuses from then on when capabilities are required.
QCoro::Task<void> DesktopCloudSession::revokeDevice(QString id)
{
    ensureNotRevoking();
    const std::weak_ptr<int> alive = alive_;
    revocationInProgress_ = true;
    ++readinessGeneration_;
    stopVaultSession();
    std::exception_ptr failure;
    try {
        // Inside the try, so that a refusal also reaches the line that lowers the flag; thrown
        // past it, the flag would block later operations for good.
        ensureReady(true);
        co_await client_->revokeDevice(id);
    } catch (...) {
        failure = std::current_exception();
    }
    // Lowered only while the service exists, as the flag is its member; the failure is reported
    // either way, since it lives in the coroutine.
    if (!alive.expired())
        revocationInProgress_ = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> DesktopCloudSession::sendHeartbeat()
{
    ensureReady(false);
    co_await client_->sendHeartbeat();
}

QCoro::Task<void> DesktopCloudSession::deleteAccount()
{
    const std::weak_ptr<int> alive = alive_;
    ensureReady(false);
    // Taken before the request, because the client may no longer have a session afterwards and the
    // erasure needs to know whose data to remove.
    const std::optional<TarnwickAccountSession> deleting = client_->currentSession();
    std::exception_ptr failure;
    try {
        co_await client_->deleteAccount();
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(alive);
    if (!failure) {
        // A copy of the pointer, so the wait below works even if the service is destroyed
        // meanwhile. From here on no member may be read after a wait.
        const std::shared_ptr<DesktopVaultSession> vault = vaultSession_;
        stopVaultSession();
        setReadySession(std::nullopt);
        if (!deleting)
            co_return;
        // The account is gone: so is what this computer kept of its vault,
        // once the vault session has closed its replica (the removal needs
        // nothing of this service, which may go meanwhile).
        const DesktopCloudAccountErasure erasure{options_.vaultKeyStore, options_.bindingStore, replicaDirectory_};
        const TarnwickAccountSession deleted = *deleting;
        if (vault)
            co_await vault->waitUntilStopped();
        auto erase = [erasure, deleted] { erasure.erase(deleted); };
        co_await runWorkerJob(std::move(erase));
        co_return;
    }
    // A failed deletion leaves the account ready unless the client has lost its session along the
    // way.
    if (!client_->currentSession())
        setReadySession(std::nullopt);
    std::rethrow_exception(failure);
}

// Reports what this computer still holds of an account found deleted, without removing anything.
// `vaultKept` tells whether keys are stored here. `unsentEdits` has three readings: unset when the
// edits could not be counted, present but empty when there is no replica, otherwise the pending
// edits by kind.
QCoro::Task<std::optional<DesktopDeletedAccountData>> DesktopCloudSession::accountFoundDeleted()
{
    const std::optional<TarnwickAccountSession> found = client_->accountFoundDeleted();
    if (!found)
        co_return std::nullopt;
    const std::weak_ptr<int> alive = alive_;
    DesktopDeletedAccountData data;
    data.session = *found;
    const std::shared_ptr<VaultKeyStore> keys = options_.vaultKeyStore;
    if (!keys)
        co_return data;
    // The account's vault here, by the keys kept of it.
    std::optional<VaultScope> scope;
    try {
        auto load = [keys, session = *found]() -> std::optional<VaultScope> {
            const std::optional<VaultLocalKeys> stored =
                keys->load(CloudAccountIdentity{session.issuer, session.subject}, session.deviceID);
            return stored ? std::optional<VaultScope>(stored->scope) : std::nullopt;
        };
        scope = co_await runWorkerJob(std::move(load));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Keys that no longer read are kept all the same.
        requireAlive(alive);
        data.vaultKept = true;
        co_return data;
    }
    requireAlive(alive);
    // Without stored keys there is no scope to name a replica directory by, so the search ends
    // with `vaultKept` unset.
    if (!scope)
        co_return data;
    data.vaultKept = true;
    // The edits made here that never went up, as its replica holds them.
    QString base = SQLiteReplicaFiles::normalizedBasePath(replicaDirectory_);
    // The directory name is appended as plain text: a base of "/data/R" must become "/data/R/", or
    // the name would run on from "R" instead of lying inside it.
    if (!base.endsWith(u'/'))
        base += u'/';
    if (replicaDirectory_.isEmpty())
        co_return data;
    // Looked for before opening, so that a missing replica is told apart from an unreadable one:
    // it gives an empty result rather than none.
    if (!QFileInfo::exists(base + SQLiteReplicaFiles::directoryName(*scope))) {
        data.unsentEdits.emplace();
        co_return data;
    }
    try {
        auto lease = std::make_shared<CloudReplicaLease>(*scope);
        const std::shared_ptr<CloudReplicaActor> replica =
            co_await CloudReplicaActor::open(*scope, replicaDirectory_, lease);
        auto read = [](SQLiteCloudReplicaStore& store) { return store.pendingLocalEditsByKind(); };
        std::exception_ptr failure;
        // The read has its own try so that the replica is closed after a failed read as well. The
        // failure is carried out of the handler because a co_await may not stand inside one.
        try {
            data.unsentEdits = co_await replica->run(std::move(read));
        } catch (...) {
            failure = std::current_exception();
        }
        // Closed before the result is returned, so a later removal does not meet a replica opened
        // here. If closing fails after a good read, the outer handler discards the count.
        co_await replica->close();
        if (failure)
            std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Unreadable (or still held by a closing data session): not counted.
        data.unsentEdits.reset();
    }
    requireAlive(alive);
    co_return data;
}

QCoro::Task<void> DesktopCloudSession::removeAccountFoundDeleted()
{
    const std::optional<TarnwickAccountSession> found = client_->accountFoundDeleted();
    if (!found)
        co_return;
    const std::weak_ptr<int> alive = alive_;
    // Nothing of that account is open here any more once its vault session
    // has stopped (its replica closed).
    const std::shared_ptr<DesktopVaultSession> vault = vaultSession_;
    // Stopped only when it belongs to the account found deleted; the vault session of another
    // account signed in since stays open.
    if (vault && vault->session() == *found) {
        stopVaultSession();
        co_await vault->waitUntilStopped();
        requireAlive(alive);
    }
    const DesktopCloudAccountErasure erasure{options_.vaultKeyStore, options_.bindingStore, replicaDirectory_};
    auto erase = [erasure, session = *found] { erasure.erase(session); };
    co_await runWorkerJob(std::move(erase));
    requireAlive(alive);
    // Reached only when the erasure job ended without throwing. After a failure the client keeps
    // its record of the account, so the removal can be called again.
    client_->forgetAccountFoundDeleted();
}

// Drops the client's record only; the keys and replica on this computer are not touched.
void DesktopCloudSession::forgetAccountFoundDeleted()
{
    client_->forgetAccountFoundDeleted();
}

QCoro::Task<CloudDevice> DesktopCloudSession::updateDevice(QString id, std::optional<QString> displayName,
                                                          std::optional<QString> platform)
{
    ensureReady(false);
    co_return co_await client_->updateDevice(std::move(id), std::move(displayName), std::move(platform));
}

// Tells whether a URL is the gateway endpoint of this configuration, by host, port and whole path.
// A URL without a port equals one with 443 written out; a different port, an added trailing slash
// or a query makes it another URL.
bool DesktopCloudSession::isOfficialAIGatewayURL(const QUrl& url, const CloudConfiguration& configuration)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    const auto split = splitAbsoluteURL(text);
    if (!split || writtenURLScheme(text) != QLatin1String("https") || hasURLUserPasswordQueryOrFragment(*split, text))
        return false;
    const QUrl expected =
        appendingURLPathComponent(configuration.apiURL(), QStringLiteral("v1/ai/openai/chat/completions"));
    return split->host() == expected.host() && split->port(443) == expected.port(443) &&
           split->path(QUrl::FullyEncoded) == expected.path(QUrl::FullyEncoded);
}

QCoro::Task<QString> DesktopCloudSession::officialAIAccessToken(QUrl url)
{
    // Signed out or busy is said first, whatever the URL.
    ensureReady(false);
    // Compared before the client is asked, so no token is requested for any other address.
    if (!isOfficialAIGatewayURL(url, configuration_))
        throw CloudError::invalidRequest();
    co_return co_await client_->aiAccessToken(std::move(url));
}

// --- the vault session and the data session -----------------------------

void DesktopCloudSession::stopVaultSession()
{
    // The pointer is kept after the stop, because callers still wait on it with
    // waitUntilStopped(); reusesVaultSession() turns an inactive one down.
    if (vaultSession_)
        vaultSession_->stop();
}

// An equal account is not enough: a vault session opened at generation 3 is not reused after
// revokeDevice() has moved to 4.
bool DesktopCloudSession::reusesVaultSession(const TarnwickAccountSession& session, std::uint64_t generation) const
{
    return vaultSession_ && vaultSession_->isActive() && vaultSessionGeneration_ == generation
        && vaultSession_->session() == session;
}

// Builds the check the vault session runs around its operations. The captures live in the function
// object and not in the coroutine's frame, so that object has to outlive each task it returns.
std::function<QCoro::Task<void>()> DesktopCloudSession::vaultReadinessHook(const TarnwickAccountSession& session,
                                                                          std::uint64_t generation)
{
    // The service is held weakly: a vault session that outlives it fails
    // its next operation with sessionChanged.
    return [alive = std::weak_ptr<int>(alive_), self = this, session, generation]() -> QCoro::Task<void> {
        // The alive test comes first, as `self` is a plain pointer and may be followed only while
        // the token lives.
        if (alive.expired() || self->readinessGeneration_ != generation)
            throw CloudError::sessionChanged();
        self->ensureReady(false);
        self->verifyCurrent(session, generation);
        const AccountCapabilities capabilities = co_await self->checkCapabilities(session, generation);
        if (alive.expired())
            throw CloudError::sessionChanged();
        if (!capabilities.allowsVaultKeys())
            throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
    };
}

QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> DesktopCloudSession::vaultSession()
{
    co_return co_await openVaultSession(CapabilityShare::ask);
}

// Returns the vault session of the current account, reusing the active one or building a new one.
// Several waits lie in between and two calls may overlap, so after the longer ones it verifies the
// session again and looks again for a vault session another call has finished.
QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> DesktopCloudSession::openVaultSession(CapabilityShare share)
{
    const std::weak_ptr<int> alive = alive_;
    ensureReady(false);
    const std::optional<TarnwickAccountSession> current = client_->currentSession();
    if (!current)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *current;
    const std::uint64_t generation = readinessGeneration_;
    const AccountCapabilities capabilities = co_await checkCapabilities(session, generation, share);
    requireAlive(alive);
    if (!capabilities.allowsVaultKeys()) {
        // A vault session opened while the account still had the right to vault keys must not go
        // on without it.
        stopVaultSession();
        throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
    }
    verifyCurrent(session, generation);
    if (reusesVaultSession(session, generation))
        co_return std::shared_ptr<DesktopVaultSessionServing>(vaultSession_);
    // The one that cannot be reused is waited out, so that its replica is closed before a
    // successor is built for the same directory.
    if (const std::shared_ptr<DesktopVaultSession> old = vaultSession_) {
        old->stop();
        co_await old->waitUntilStopped();
        requireAlive(alive);
    }
    verifyCurrent(session, generation);

    const std::shared_ptr<VaultKeyStore> store = options_.vaultKeyStore;
    const std::shared_ptr<DesktopVaultControlServing> control = client_->vaultControlClient();
    if (!store || !control)
        throw CloudError::invalidConfiguration();
    const auto vault = vault_;
    const CloudAccountIdentity identity{session.issuer, session.subject};
    auto readInstallation = [vault, identity] { return vault->loadInstallation(identity); };
    const std::optional<DeviceInstallation> installation = co_await runWorkerJob(std::move(readInstallation));
    requireAlive(alive);
    // The stored installation has to be the device the session was issued to; a missing or
    // different one can only be replaced by signing in again.
    if (!installation || installation->deviceID() != session.deviceID)
        throw CloudError::reauthenticationRequired();
    verifyCurrent(session, generation);
    if (reusesVaultSession(session, generation))
        co_return std::shared_ptr<DesktopVaultSessionServing>(vaultSession_);

    const QByteArray installationKey = installation->publicKeyRepresentation();
    const Clock clock = options_.now;
    // Holds a copy of the configured clock instead of the service, since the manager may run after
    // the service has gone. The manager counts in whole seconds since the epoch.
    VaultKeyManager::Clock seconds = [clock] {
        return (clock ? clock() : QDateTime::currentDateTimeUtc()).toSecsSinceEpoch();
    };
    // The manager reads this computer's stored keys (on a worker) as it is made.
    // The entries this computer adds to the vault's membership log carry
    // its installation key's signature.
    VaultInstallationSigner sign = [installation = *installation](QByteArrayView message) {
        return installation.sign(message);
    };
    std::unique_ptr<VaultKeyManager> made = co_await VaultKeyManager::make(session, installationKey, store, control,
                                                                           std::move(seconds), std::move(sign));
    requireAlive(alive);
    std::shared_ptr<VaultKeyManager> manager(std::move(made));
    verifyCurrent(session, generation);
    // Another call finished first while this manager was being made. Its vault session is handed
    // out and the manager made here is stopped, which keeps both callers on one session.
    if (reusesVaultSession(session, generation)) {
        manager->stop();
        co_return std::shared_ptr<DesktopVaultSessionServing>(vaultSession_);
    }
    if (vaultSession_)
        vaultSession_->stop();
    vaultSession_ = std::make_shared<DesktopVaultSession>(session, store, control, std::move(manager),
                                                          vaultReadinessHook(session, generation));
    // The data session of the unlocked vault publishes into the one binding
    // store of the account service.
    vaultSession_->setBindingStore(options_.bindingStore);
    vaultSession_->setHostKeyPins(options_.hostKeyPins);
    vaultSession_->setReplicaDirectory(replicaDirectory_);
    // Set with no wait since the pointer was assigned, so reusesVaultSession() does not see a new
    // session paired with an old generation.
    vaultSessionGeneration_ = generation;
    co_return std::shared_ptr<DesktopVaultSessionServing>(vaultSession_);
}

// Its two refusals reach differently far: without vault keys the whole vault session stops, while
// without encrypted sync only the data session is deactivated and the vault stays usable.
QCoro::Task<void> DesktopCloudSession::requireEncryptedSync(TarnwickAccountSession session, std::uint64_t generation,
                                                           CapabilityShare share)
{
    const std::weak_ptr<int> alive = alive_;
    if (generation != readinessGeneration_)
        throw CloudError::sessionChanged();
    ensureReady(false);
    verifyCurrent(session, generation);
    const AccountCapabilities capabilities = co_await checkCapabilities(session, generation, share);
    requireAlive(alive);
    if (!capabilities.allowsVaultKeys()) {
        stopVaultSession();
        throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
    }
    if (!capabilities.encryptedSync) {
        if (vaultSession_ && vaultSession_->dataSession())
            vaultSession_->dataSession()->deactivate();
        throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    }
}

// Opens the data session in order: the encrypted sync check, the vault session, its unlocked
// scope, the object client for that scope, then activation. Each wait is followed by an alive
// check, since any of them can outlast the service.
QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> DesktopCloudSession::dataSession()
{
    const std::weak_ptr<int> alive = alive_;
    ensureReady(false);
    const std::optional<TarnwickAccountSession> current = client_->currentSession();
    if (!current)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *current;
    const std::uint64_t generation = readinessGeneration_;
    co_await requireEncryptedSync(session, generation);
    requireAlive(alive);
    // The vault session's check follows the one just made.
    const std::shared_ptr<DesktopVaultSessionServing> vault = co_await openVaultSession(CapabilityShare::follow);
    requireAlive(alive);
    verifyCurrent(session, generation);
    // Another call may have replaced the vault session during the wait, so the one returned has to
    // be the member itself and still reusable.
    if (vault != vaultSession_ || !reusesVaultSession(session, generation))
        throw CloudError::sessionChanged();
    // Keeps the vault session alive through the waits below, whatever happens to the member.
    const std::shared_ptr<DesktopVaultSession> held = vaultSession_;
    const VaultScope scope = co_await held->unlockedScope();
    requireAlive(alive);
    std::shared_ptr<CloudVaultClient> objects = client_->vaultObjectClient(scope);
    if (!objects)
        throw CloudError::invalidConfiguration();
    const DesktopVaultSession::Hook authorize = dataSessionReadinessHook(session, generation);
    const std::shared_ptr<DesktopCloudDataSessionServing> data =
        co_await held->activateDataSession(std::move(objects), replicaDirectory_, authorize, &cloudBootClockNanoseconds);
    requireAlive(alive);
    verifyCurrent(session, generation);
    // Activation can end just as a sign-out stops the vault session, so an inactive result is
    // refused here instead of failing at the caller's first request.
    if (!held->isActive() || !data || !data->isActive())
        throw CloudError::sessionChanged();
    co_return data;
}

std::function<QCoro::Task<void>()> DesktopCloudSession::dataSessionReadinessHook(const TarnwickAccountSession& session,
                                                                                std::uint64_t generation)
{
    // Held weakly like the vault session's hook: a data session that
    // outlives the service fails its next request with sessionChanged.
    return [alive = std::weak_ptr<int>(alive_), self = this, session, generation]() -> QCoro::Task<void> {
        // Only the token is tested here, because requireEncryptedSync() compares the generation
        // itself before its first wait.
        if (alive.expired())
            throw CloudError::sessionChanged();
        // Runs right after the vault session's hook (before and after each
        // request) and checks the answer that hook asked for.
        co_await self->requireEncryptedSync(session, generation, CapabilityShare::follow);
    };
}

} // namespace tw
