#pragma once

// The credential check the user starts (the recovery sheet of the main
// window's banner and of the settings window): each saved credential is read
// again from the keyring, this time allowing the keyring to ask the user to
// unlock the collection that holds it. A credential read this way is
// readable for the rest of the run without asking again.

#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class KeychainManager;
class RDPCredentialStore;
class ServerDirectoryStore;

// One entry of the check: a saved server (its SSH credential, or its Proxmox
// API token or password), or a saved remote desktop (its RDP credential).
struct DesktopCredentialRecoveryTarget {
    enum class Kind { server, rdp };

    static DesktopCredentialRecoveryTarget forServer(ManagedServer server);
    static DesktopCredentialRecoveryTarget forRDP(ManagedRDPConnection connection);

    Kind kind() const { return kind_; }
    const std::optional<ManagedServer>& server() const { return server_; }
    const std::optional<ManagedRDPConnection>& rdpConnection() const { return rdp_; }
    // The record's identifier (the keyring account of its credential).
    QUuid id() const;
    // The name the user gave it, and what it is ("Linux", "Proxmox VE",
    // "远程桌面") with its address.
    QString name() const;
    QString detail() const;

    friend bool operator==(const DesktopCredentialRecoveryTarget&, const DesktopCredentialRecoveryTarget&) = default;

private:
    Kind kind_ = Kind::server;
    std::optional<ManagedServer> server_;
    std::optional<ManagedRDPConnection> rdp_;
};

// The targets of the directory, in this order: the Linux servers, then the
// Proxmox servers, then the remote desktops, each list in directory order.
QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory);

// What reading a target's credential again came to.
enum class CredentialRecoveryOutcome {
    // Read and understood: usable from now on.
    readable,
    // No credential is stored for it.
    notStored,
    // The keyring still needs the user (the unlock was dismissed or could
    // not be shown).
    stillLocked,
    // Stored, but not a credential this program can read.
    unreadable,
    // The keyring failed otherwise (no Secret Service, a read error).
    failed,
};

struct CredentialRecoveryStores {
    std::shared_ptr<KeychainManager> keychain;
    std::shared_ptr<RDPCredentialStore> rdpCredentials;
};

// Reads the target's credential with the keyring's unlock prompt allowed: a
// Linux server's SSH credential; a Proxmox server's API token and, only when
// it has none, its password; a remote desktop's RDP credential. The keyring
// calls run off the calling thread. Throws only CancellationError; a store
// that is missing answers failed.
QCoro::Task<CredentialRecoveryOutcome> recheckCredential(DesktopCredentialRecoveryTarget target,
                                                         CredentialRecoveryStores stores,
                                                         std::stop_token stop = {});

} // namespace tw
