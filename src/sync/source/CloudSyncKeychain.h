#pragma once

// The keyring side of server secrets for sync: a Proxmox server's token or
// password read as one value when a pass lists the servers, and the secret
// of a server received from the account written back where the rest of the
// program reads it. The items are the keychain store's own (same services,
// accounts, JSON records and read cache, and a new credential revision
// after every Proxmox write), so that a synced secret is exactly what the
// server editor would have saved.
//
// - A Proxmox write binds the credential to the server's connection
//   identity under a new revision, like the program's own save, and then
//   removes the other kind's item: a token left beside a synced password
//   would still be the one every read finds first (and the next pass would
//   send the old token back to the account).
// - An SSH write keeps the host key pinned in the stored item: read and
//   write happen in one turn of the keychain store, and a read that fails
//   for any reason but a missing item (a locked keyring, a keyring error, a
//   record that does not decode) fails the write and leaves the item alone,
//   so the pin is never lost to a passing failure; the pass tries again.
//
// Reads never prompt. UI thread (the keychain store's operations).

#include "inventory/KeychainManager.h"
#include "inventory/PVEConnectionIdentity.h"
#include "sync/records/CloudSyncServer.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <exception>
#include <iosfwd>
#include <optional>

class QDebug;

namespace tw {

class CloudSyncKeychain {
public:
    // A Proxmox server's stored secret: a token (tokenID present, username
    // empty) or a password.
    struct PVESecret {
        QString username;
        QString realm;
        std::optional<QString> tokenID;
        QString secret;
    };

    CloudSyncKeychain() = delete;

    // The realm of a token identifier ("user@realm!name"): what follows the
    // first "@" up to the first "!" after it; "pam" without an "@" or when
    // that part is empty.
    static QString realm(const QString& tokenID);

    // What the keyring gave of a Proxmox server's secret: none, or the
    // secret; `withheld` when no secret came but an item of the server is
    // there that the keyring would not give without the user (a locked
    // collection, a keyring error), so none does not mean there is none.
    struct PVESecretRead {
        std::optional<PVESecret> secret;
        bool withheld = false;
    };

    // Whether a failed keyring read means an item is there that the keyring
    // held back, rather than no item (or one that does not decode).
    static bool isWithheld(const std::exception_ptr& failure);

    // The server's token item, else its password item; none when neither
    // can be read without the user or decoded. Never fails but with
    // CancellationError when the keychain store went away.
    static QCoro::Task<PVESecretRead> pveSecret(KeychainManager& keychain, QUuid serverID);

    // The server's SSH credential: its host, port and user name, the
    // password, the host key of the stored item kept, created now. Throws
    // the keychain store's errors (see above) and nothing is written then.
    static QCoro::Task<> saveSSHPassword(KeychainManager& keychain, QString password, CloudSyncServer server);

    // The server's token item when it has a token identifier (an empty one
    // included), else its password item with its user name and realm ("pam"
    // when it has none), bound to `connection`; then the other kind's item
    // is removed. Throws the keychain store's errors.
    static QCoro::Task<> savePVESecret(KeychainManager& keychain, QString secret, CloudSyncServer server,
                                       PVEConnectionIdentity connection);
};

// Prints its type name and a redaction marker only.
QDebug operator<<(QDebug debug, const CloudSyncKeychain::PVESecret&);
std::ostream& operator<<(std::ostream& stream, const CloudSyncKeychain::PVESecret&);

} // namespace tw
