#pragma once

// What every part of the cluster store shares per saved Proxmox server: its
// connection identity and version, its signed-in client, its error line and
// the runtime status marks of its operations.
//
// Every operation that talks to a server registers the connection (a
// Proxmox record with an https target, still current in the directory),
// captures the server's connection version, awaits, and verifies the version
// again before it writes anything. A reset of the server (its record changed
// or went, or a credential was saved) gives it a new version, so whatever
// was in flight for it is dropped without a message; connectionReset tells
// the parts to drop what they hold for it, then serverReset follows.
//
// Credentials come only through the PVECredentialBroker (bindings, session
// cache, the stop of automatic sign-ins after a refusal).
//
// Main thread only.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVECredentialBroker.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class ServerDirectoryStore;

class PVEConnectionRegistry : public QObject {
    Q_OBJECT
public:
    PVEConnectionRegistry(PVECredentialBroker& broker, const PVECertificateTrustStore& pins,
                          ServerDirectoryStore* directory, QObject* parent = nullptr);
    ~PVEConnectionRegistry() override;

    PVECredentialBroker& broker() const { return broker_; }
    const PVECertificateTrustStore& pins() const { return pins_; }
    ServerDirectoryStore* directory() const { return directory_; }

    // ---- connections
    std::optional<QUuid> connectionVersion(const QUuid& serverID) const;
    // Drops the server's client and gives it a new version; the parts drop
    // their state for it (connectionReset), its error line goes, and
    // serverReset follows.
    void handleConnectionChange(const QUuid& serverID);
    // Throws targetChanged unless the record is a current Proxmox record with
    // a valid https target; resets a server whose identity changed.
    void registerConnection(const ManagedServer& server);
    void verifyConnectionVersion(const ManagedServer& server, const std::optional<QUuid>& expected);
    // Whether the record is still the directory's (always without one).
    bool isCurrent(const ManagedServer& server) const;

    // The server's signed-in client, reused while its credential binding is
    // unchanged. `force`: the user asked (the keyring may prompt, a refused
    // credential is tried again).
    QCoro::Task<std::shared_ptr<PVEClient>> authenticatedClient(ManagedServer server, bool force,
                                                                std::stop_token stop = {});
    bool hasAuthenticatedClient(const QUuid& serverID) const { return clients_.contains(serverID); }
    // Forgets the server's client (the server refused it): the next
    // operation signs in again.
    void dropClient(const QUuid& serverID) { clients_.remove(serverID); }

    // ---- error line and runtime status
    std::optional<QString> errorMessage(const QUuid& serverID) const;
    void setErrorMessage(const QUuid& serverID, std::optional<QString> message);
    // Sets the server's error line for a failed operation; nothing for a
    // cancellation, a record no longer current or targetChanged.
    void recordFailure(const std::exception_ptr& failure, const ManagedServer& server);
    // `hasData`: the server's snapshot is there.
    void markAttempt(const QUuid& serverID, bool hasData);
    void markSuccess(const QUuid& serverID);
    void markFailure(const QUuid& serverID, const ServerRuntimeIssue& issue, bool hasData);

    // ---- credentials
    // Written through the broker (credential first, then the other kind's
    // deletion, which fails the save when it fails), then the server is reset.
    QCoro::Task<> saveToken(QString tokenID, QString secret, ManagedServer server);
    QCoro::Task<> savePassword(QString username, QString password, QString realm, ManagedServer server);

Q_SIGNALS:
    void errorMessageChanged(const QUuid& serverID);
    // The parts drop what they hold for the server (before serverReset).
    void connectionReset(const QUuid& serverID);
    void serverReset(const QUuid& serverID);

private:
    struct CachedClient {
        std::shared_ptr<PVEClient> client;
        std::optional<PVECredentialBinding> binding;
    };

    PVECredentialBroker& broker_;
    const PVECertificateTrustStore& pins_;
    ServerDirectoryStore* directory_;
    QUuid observerID_;

    QHash<QUuid, QString> errorMessages_;
    QHash<QUuid, CachedClient> clients_;
    QHash<QUuid, PVEConnectionIdentity> connectionIdentities_;
    QHash<QUuid, QUuid> connectionVersions_;
    WeakFactory<PVEConnectionRegistry> weak_{this};  // last: empty before the other members go
};

PVEConnectionValidationError pveTargetChanged();

} // namespace tw
