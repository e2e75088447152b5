#pragma once

// Hands out, saves and signs in with the saved credentials of Proxmox
// servers.
//
// - Reads go through a session cache: one keyring read per server until the
//   credential changes. An entry is dropped when a credential is saved
//   through the broker, when the server's connection identity differs from
//   the one it was read under, and when the server's credential revision
//   (renewed by every keyring write or deletion, whoever made it) differs.
// - A credential is used only while it is bound to the server's current
//   connection identity and names itself (an unbound item is refused too).
// - Saving binds the credential to the record's identity under a new
//   revision, writes it, then deletes the other kind's item; a failed
//   deletion fails the save, since the old token would shadow a new password.
// - Once a server has refused the saved credential, automatic sign-ins of
//   that server stop without contacting it (a refresh loop would otherwise
//   lock the account or trip the server's intrusion filter) until the
//   credential is saved again or the user forces a sign-in.
//
// Main thread only.

#include "foundation/WeakFactory.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVESavedAuthentication.h"
#include "inventory/PVECertificateTrustStore.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <stop_token>

namespace tw {

class PVECredentialBroker {
public:
    enum class SignIn {
        // Background work: no keyring prompt, refused while the server's
        // credential stands rejected.
        automatic,
        // The user asked: the keyring may prompt, and a rejection is tried again.
        forced,
    };

    // Whether a record is still the one saved in the directory (the
    // directory's isCurrent); none: every record is taken as current.
    using CurrentRecordCheck = std::function<bool(const ManagedServer&)>;

    PVECredentialBroker(KeychainManager& keychain, const PVECertificateTrustStore& pins,
                        CurrentRecordCheck isCurrent = {});
    // Reads and sign-ins still running end as cancelled when they resume.
    ~PVECredentialBroker();
    PVECredentialBroker(const PVECredentialBroker&) = delete;
    PVECredentialBroker& operator=(const PVECredentialBroker&) = delete;

    // The server's usable credential: bound to its current identity, naming
    // itself. Throws the keyring's errors, targetChanged or
    // credentialRebindingRequired.
    QCoro::Task<PVESavedAuthentication> credential(ManagedServer server, bool allowsInteraction,
                                                   std::stop_token stop = {});

    // Binds and writes a credential for the server (see above). Throws
    // targetChanged for a record that is no valid, current Proxmox record,
    // the keyring's save or delete failure otherwise.
    QCoro::Task<> saveToken(ManagedServer server, QString tokenID, QString secret);
    QCoro::Task<> savePassword(ManagedServer server, QString username, QString password, QString realm);

    // Configures the client for the server and signs it in with the saved
    // credential. A sign-in the server refuses (401) marks the credential
    // rejected; while it stands, automatic sign-ins throw
    // PVEError::unauthorized at once.
    QCoro::Task<> signIn(PVEClient& client, ManagedServer server, SignIn mode, std::stop_token stop = {});

    // Runs one request on a signed-in client. When the server answers 401
    // (an expired ticket), the client signs in again once, automatically,
    // and the request runs once more.
    template <class F>
    auto withSession(PVEClient& client, ManagedServer server, F operation, std::stop_token stop = {})
        -> std::invoke_result_t<F>;

    bool isRejected(const QUuid& serverID) const { return rejected_.contains(serverID); }
    // The credential revisions the broker binds credentials under.
    const PVECredentialRevisionStore& revisions() const { return keychain_.revisionStore(); }
    // Forgets what the broker knows of a server (its record changed or went).
    void forget(const QUuid& serverID);

private:
    struct CachedCredential {
        PVEConnectionIdentity identity;
        std::optional<QUuid> revision;
        PVESavedAuthentication credential;
    };

    QCoro::Task<> save(ManagedServer server, KeychainManager::TokenInfo* token, KeychainManager::PasswordInfo* password);
    PVECredentialBinding bindingFor(const ManagedServer& server, QString authenticationIdentity) const;

    KeychainManager& keychain_;
    const PVECertificateTrustStore& pins_;
    CurrentRecordCheck isCurrent_;
    QHash<QUuid, CachedCredential> cache_;
    QSet<QUuid> rejected_;
    WeakFactory<PVECredentialBroker> weak_{this};  // last: empty before the other members go
};

template <class F>
auto PVECredentialBroker::withSession(PVEClient& client, ManagedServer server, F operation, std::stop_token stop)
    -> std::invoke_result_t<F>
{
    if (!client.isSignedIn())
        co_await signIn(client, server, SignIn::automatic, stop);
    std::exception_ptr failure;
    try {
        co_return co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isPVEError(failure, PVEError::Case::unauthorized))
        std::rethrow_exception(failure);
    co_await signIn(client, server, SignIn::automatic, stop);
    co_return co_await operation();
}

} // namespace tw
