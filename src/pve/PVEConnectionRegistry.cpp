/*
 * Keeps at most one signed-in client per server in its cache and decides when that client must go.
 * registerConnection compares a record's identity with the last one seen and resets the server on
 * a difference; saved credentials and directory changes end in the same handleConnectionChange.
 * Because the event loop runs during an await, a reset or even the registry's destruction can
 * happen there, so the coroutines check their weak reference before they touch members again, and
 * authenticatedClient also verifies the version.
 */
#include "pve/PVEConnectionRegistry.h"

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStoreError.h"
#include "runtime/ServerRuntimeStore.h"


namespace tw {

using Validation = PVEConnectionValidationError::Case;

// recordFailure ignores this error, so throwing it ends an outdated operation without leaving an
// error line.
PVEConnectionValidationError pveTargetChanged()
{
    return PVEConnectionValidationError(Validation::targetChanged);
}

namespace {

// The broker's keyring answers in the store's terms.
QCoro::Task<PVESavedAuthentication> loadCredential(PVECredentialBroker& broker, ManagedServer server,
                                                   bool allowsInteraction, std::stop_token stop)
{
    try {
        // The await has to stay inside the try block: the broker's exception arrives when this
        // coroutine resumes, and returning the task unawaited would let it pass the handler.
        co_return co_await broker.credential(std::move(server), allowsInteraction, stop);
    } catch (const KeychainError& error) {
        if (error.value() == KeychainError::Case::notFound)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::missingCredentials);
        if (error.value() == KeychainError::Case::authenticationRequired)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::keychainAuthenticationRequired);
        throw;
    }
}

} // namespace

PVEConnectionRegistry::PVEConnectionRegistry(PVECredentialBroker& broker, const PVECertificateTrustStore& pins,
                                             ServerDirectoryStore* directory, QObject* parent)
    : QObject(parent),
      broker_(broker),
      pins_(pins),
      directory_(directory),
      observerID_(makeUuid())
{
    PVEClient::prepareTransportSecurity();
    if (directory_) {
        // The handler holds a weak reference instead of this, so a change reported after the
        // registry is gone does nothing.
        directory_->addConnectionChangeHandler(observerID_, [self = weak_.ref()](const QUuid& serverID) {
            if (self)
                self->handleConnectionChange(serverID);
        });
    }
}

PVEConnectionRegistry::~PVEConnectionRegistry() = default;

std::optional<QUuid> PVEConnectionRegistry::connectionVersion(const QUuid& serverID) const
{
    auto found = connectionVersions_.constFind(serverID);
    if (found == connectionVersions_.constEnd())
        return std::nullopt;
    return *found;
}

bool PVEConnectionRegistry::isCurrent(const ManagedServer& server) const
{
    return !directory_ || directory_->isCurrent(server);
}

void PVEConnectionRegistry::handleConnectionChange(const QUuid& serverID)
{
    // take() empties the cache entry first and yields a null client for an unknown server.
    // Operations may still share the client, so it is invalidated, not just released.
    if (auto cached = clients_.take(serverID); cached.client) {
        cached.client->invalidate();
    }
    // The new version is set before any signal, so a slot that asks for it already sees the new
    // one.
    connectionVersions_.insert(serverID, makeUuid());
    connectionIdentities_.remove(serverID);
    Q_EMIT connectionReset(serverID);
    setErrorMessage(serverID, std::nullopt);
    Q_EMIT serverReset(serverID);
}

void PVEConnectionRegistry::registerConnection(const ManagedServer& server)
{
    if (server.kind != ServerKind::pve)
        throw pveTargetChanged();
    const PVEConnectionIdentity identity = server.connectionIdentity(pins_);
    if (!identity.isValid())
        throw pveTargetChanged();
    if (directory_ && !directory_->isCurrent(server))
        throw pveTargetChanged();
    auto known = connectionIdentities_.constFind(server.id);
    // A known server whose target changed gets a new version here. The reset also removes the
    // identity entry, so the iterator must not be used afterwards; the insert below stores the new
    // identity.
    if (known != connectionIdentities_.constEnd() && *known != identity)
        handleConnectionChange(server.id);
    connectionIdentities_.insert(server.id, identity);
    // Only a first registration creates a version. Replacing an existing one here would make each
    // operation in flight fail its next check.
    if (!connectionVersions_.contains(server.id))
        connectionVersions_.insert(server.id, makeUuid());
}

void PVEConnectionRegistry::verifyConnectionVersion(const ManagedServer& server,
                                                    const std::optional<QUuid>& expected)
{
    // Registering comes first so that a changed identity renews the version before the comparison,
    // which then fails as it should.
    registerConnection(server);
    if (connectionVersion(server.id) != expected)
        throw pveTargetChanged();
}

QCoro::Task<std::shared_ptr<PVEClient>> PVEConnectionRegistry::authenticatedClient(ManagedServer server, bool force,
                                                                                   std::stop_token stop)
{
    const WeakRef<PVEConnectionRegistry> self = weak_.ref();
    for (;;) {
        throwIfCancelled(stop);
        registerConnection(server);
        const std::optional<QUuid> version = connectionVersion(server.id);
        // The credential is read even when a client is cached, since its binding decides whether
        // that client may be reused.
        const PVESavedAuthentication credential = co_await loadCredential(broker_, server, force, stop);
        self.throwIfGone();
        verifyConnectionVersion(server, version);

        auto cached = clients_.constFind(server.id);
        if (cached != clients_.constEnd()) {
            if (cached->binding == credential.binding())
                co_return std::shared_ptr<PVEClient>(cached->client);
            // The stored credential is no longer the one the client signed in with.
            handleConnectionChange(server.id);
            // The second pass captures the version the reset has just set; going on with the old
            // one would fail the next check.
            continue;
        }

        auto client = std::make_shared<PVEClient>(pins_);
        // Before every request: the server is unchanged and its stored
        // credential is still the one this client signed in with.
        client->setRequestAuthorization(
            [self, server, version, binding = credential.binding(),
             force](std::stop_token requestStop) -> QCoro::Task<> {
                // The client can outlive the registry through its shared pointer, so this callback
                // goes through the weak reference. It checks both before and after the keyring
                // read, as the server may be reset during it.
                self.throwIfGone().verifyConnectionVersion(server, version);
                const PVESavedAuthentication current =
                    co_await loadCredential(self->broker_, server, force, requestStop);
                self.throwIfGone().verifyConnectionVersion(server, version);
                if (current.binding() != binding)
                    throw pveTargetChanged();
            });
        const auto mode = force ? PVECredentialBroker::SignIn::forced : PVECredentialBroker::SignIn::automatic;
        co_await broker_.signIn(*client, server, mode, stop);
        self.throwIfGone();
        verifyConnectionVersion(server, version);
        // Reached only if the version held through the sign-in, so a client signed in for a server
        // reset meanwhile never enters the cache.
        clients_.insert(server.id, CachedClient{client, credential.binding()});
        co_return client;
    }
}

std::optional<QString> PVEConnectionRegistry::errorMessage(const QUuid& serverID) const
{
    auto found = errorMessages_.constFind(serverID);
    if (found == errorMessages_.constEnd())
        return std::nullopt;
    return *found;
}

void PVEConnectionRegistry::setErrorMessage(const QUuid& serverID, std::optional<QString> message)
{
    if (message) {
        // value() gives an empty string for a missing entry, so contains() is needed to tell the
        // two apart: a first message that is empty is still stored and signalled.
        if (errorMessages_.value(serverID) == *message && errorMessages_.contains(serverID))
            return;
        errorMessages_.insert(serverID, *message);
    } else if (!errorMessages_.remove(serverID)) {
        return;
    }
    Q_EMIT errorMessageChanged(serverID);
}

void PVEConnectionRegistry::recordFailure(const std::exception_ptr& failure, const ManagedServer& server)
{
    // The record is checked when the failure arrives, so a late failure of a replaced record does
    // not overwrite the line of its successor.
    if (isCancellation(failure) || !isCurrent(server) || isPVEValidationError(failure, Validation::targetChanged))
        return;
    setErrorMessage(server.id, pveLoadFailureMessage(failure));
}

void PVEConnectionRegistry::markAttempt(const QUuid& serverID, bool hasData)
{
    if (!directory_)
        return;
    directory_->runtime().update(serverID, [hasData](ServerRuntimeStatus& status) {
        status.markRefreshing(hasData, Date::now());
    });
}

void PVEConnectionRegistry::markSuccess(const QUuid& serverID)
{
    if (!directory_)
        return;
    directory_->runtime().update(serverID, [](ServerRuntimeStatus& status) { status.recordSuccess(Date::now()); });
}

void PVEConnectionRegistry::markFailure(const QUuid& serverID, const ServerRuntimeIssue& issue, bool hasData)
{
    if (!directory_)
        return;
    // The issue is captured by reference, so the lambda must run before update returns.
    directory_->runtime().update(serverID, [&issue, hasData](ServerRuntimeStatus& status) {
        status.recordFailure(issue, hasData, Date::now());
    });
}

QCoro::Task<> PVEConnectionRegistry::saveToken(QString tokenID, QString secret, ManagedServer server)
{
    // Registering first rejects an outdated record before any credential is written.
    registerConnection(server);
    const WeakRef<PVEConnectionRegistry> self = weak_.ref();
    co_await broker_.saveToken(server, std::move(tokenID), std::move(secret));
    // If the registry went away during the save, the credential is stored and there is no client
    // left here to reset.
    if (self)
        handleConnectionChange(server.id);
}

QCoro::Task<> PVEConnectionRegistry::savePassword(QString username, QString password, QString realm,
                                                  ManagedServer server)
{
    registerConnection(server);
    const WeakRef<PVEConnectionRegistry> self = weak_.ref();
    co_await broker_.savePassword(server, std::move(username), std::move(password), std::move(realm));
    if (self)
        handleConnectionChange(server.id);
}

} // namespace tw
