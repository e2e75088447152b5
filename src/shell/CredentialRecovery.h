#pragma once

// The credential check the user starts (the recovery sheet of the main
// window's banner and of the settings window): each saved credential (a
// Linux server's SSH login, a Proxmox server's API token or password, a
// model profile's API key, a remote desktop's login) is read again from the
// keyring, without a prompt ("检查") or allowing the keyring to ask the user
// to unlock the collection that holds it ("授权读取"). A read also tells
// whether the saved credential still fits the record it belongs to. It
// contacts no server and no model provider, and it never writes, changes or
// deletes a saved item; a credential read this way is readable for the rest
// of the run without asking again (the stores' session caches).

#include "ai/models/AIModelConfiguration.h"
#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class DesktopSSHHostKeyStore;
class KeychainManager;
class PVECertificateTrustStore;
class RDPCredentialStore;
class SecretStore;
class ServerDirectoryStore;

// One entry of the check: a saved server (its SSH credential, or its Proxmox
// API token or password), a model profile (its API key) or a saved remote
// desktop (its RDP credential).
class DesktopCredentialRecoveryTarget {
public:
    enum class Kind { server, model, rdp };

    // The server's fingerprint takes the certificate pin of its Proxmox
    // identity from the pins (none: no pin).
    static DesktopCredentialRecoveryTarget forServer(ManagedServer server,
                                                     const PVECertificateTrustStore* pins = nullptr);
    static DesktopCredentialRecoveryTarget forModel(AIModelConfiguration profile);
    static DesktopCredentialRecoveryTarget forRDP(ManagedRDPConnection connection);

    Kind kind() const { return kind_; }
    const std::optional<ManagedServer>& server() const { return server_; }
    const std::optional<AIModelConfiguration>& model() const { return model_; }
    const std::optional<ManagedRDPConnection>& rdpConnection() const { return rdp_; }
    // The record's identifier (the keyring account of its credential).
    QUuid recordID() const;

    // "server:", "model:" or "rdp:" and the record's identifier as upper-case
    // UUID text.
    QString id() const;
    // The server's name, the desktop's display name, or the profile's
    // provider, " · " and model.
    QString title() const;
    // "Linux 服务器" or "Proxmox VE", " · " and the server's endpoint
    // summary; the profile's endpoint text; "RDP · user@host:port".
    QString subtitle() const;
    // The key a result is kept under: the id followed by the fields whose
    // change makes an earlier result stale (a server's Proxmox connection
    // identity and kind; a profile's provider and endpoint; a desktop's
    // host, port and user name). A rename changes nothing.
    const QString& fingerprint() const { return fingerprint_; }

    friend bool operator==(const DesktopCredentialRecoveryTarget&, const DesktopCredentialRecoveryTarget&) = default;

private:
    Kind kind_ = Kind::server;
    std::optional<ManagedServer> server_;
    std::optional<AIModelConfiguration> model_;
    std::optional<ManagedRDPConnection> rdp_;
    QString fingerprint_;
};

// The targets of the main window: the Linux servers, then the Proxmox
// servers, then the remote desktops, each list in directory order.
QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory,
                                                                 const PVECertificateTrustStore* pins = nullptr);
// The targets of the settings window: the same servers, then every model
// profile in stored order, then the remote desktops.
QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory,
                                                                 const std::vector<AIModelConfiguration>& profiles,
                                                                 const PVECertificateTrustStore* pins = nullptr);

// What reading a target's credential came to.
class DesktopCredentialRecoveryResult {
public:
    enum class Kind {
        // A remote desktop's credential was read and its user name is the
        // connection's; carries the saved Windows domain.
        rdpReadable,
        // Read, and it fits its record.
        readable,
        // No saved item (or the profile's saved key is empty).
        missing,
        // The keyring holds it back until the user unlocks its collection.
        authorizationRequired,
        // It belongs to another endpoint, account or host key than its record.
        mismatch,
        // Read, but the host identity it would be used with is not confirmed.
        needsVerification,
        // The user dismissed the keyring's unlock prompt.
        cancelled,
        // Any other failure of the read.
        failed,
    };

    static DesktopCredentialRecoveryResult rdpReadable(std::optional<QString> domain)
    {
        return DesktopCredentialRecoveryResult(Kind::rdpReadable, std::move(domain));
    }
    static DesktopCredentialRecoveryResult of(Kind kind) { return DesktopCredentialRecoveryResult(kind, std::nullopt); }
    static DesktopCredentialRecoveryResult readable() { return of(Kind::readable); }
    static DesktopCredentialRecoveryResult missing() { return of(Kind::missing); }
    static DesktopCredentialRecoveryResult authorizationRequired() { return of(Kind::authorizationRequired); }
    static DesktopCredentialRecoveryResult mismatch() { return of(Kind::mismatch); }
    static DesktopCredentialRecoveryResult needsVerification() { return of(Kind::needsVerification); }
    static DesktopCredentialRecoveryResult cancelled() { return of(Kind::cancelled); }
    static DesktopCredentialRecoveryResult failed() { return of(Kind::failed); }

    Kind kind() const { return kind_; }
    // The domain of rdpReadable (none: no domain saved, which differs from an
    // empty one); none for the other kinds.
    const std::optional<QString>& domain() const { return domain_; }

    // The row's status line, in the application language; the domain is
    // inserted as saved.
    QString statusText() const;

    friend bool operator==(const DesktopCredentialRecoveryResult&, const DesktopCredentialRecoveryResult&) = default;

private:
    DesktopCredentialRecoveryResult(Kind kind, std::optional<QString> domain)
        : kind_(kind), domain_(std::move(domain))
    {
    }

    Kind kind_ = Kind::failed;
    std::optional<QString> domain_;
};

std::ostream& operator<<(std::ostream& stream, const DesktopCredentialRecoveryResult& result);

// The stores a read goes through. The keychain (SSH credentials, Proxmox
// tokens and passwords) and the RDP store are the program's own, so a
// credential read here is readable for the rest of the run; model keys are
// read through a credential store made for the read over `secrets`; the
// approved SSH host keys come from `hostKeys`. The Proxmox certificate pins
// must outlive every read. A read whose store is missing answers failed.
struct CredentialRecoveryStores {
    std::shared_ptr<KeychainManager> keychain;
    std::shared_ptr<RDPCredentialStore> rdpCredentials;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<DesktopSSHHostKeyStore> hostKeys;
    const PVECertificateTrustStore* pvePins = nullptr;
};

// Reads the target's credential, allowing the keyring's unlock prompt only
// when `interactive`:
// - a Linux server: its SSH credential, whose host, port and user name must
//   be the server's (hosts compared lower-cased), then the approved host key
//   of the server's endpoint: none is needsVerification; a key saved in the
//   credential must be the approved one;
// - a Proxmox server: its API token, else its password, bound to its
//   current connection identity (no binding: needsVerification);
// - a model profile: its API key, saved for the profile's provider and
//   endpoint;
// - a remote desktop: its RDP credential, whose user name must be the
//   connection's.
// The keyring calls run off the calling thread. Throws only
// CancellationError, when stop is requested; every other failure is a
// result.
QCoro::Task<DesktopCredentialRecoveryResult> readCredential(DesktopCredentialRecoveryTarget target, bool interactive,
                                                            CredentialRecoveryStores stores,
                                                            std::stop_token stop = {});

} // namespace tw
