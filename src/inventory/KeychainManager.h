#pragma once

// The one store of the credentials that belong to managed servers: Proxmox
// API tokens and passwords and the SSH credentials of Linux hosts. Each is one
// item of the secret store (service per credential kind, the server's id as
// upper-case UUID text as account) holding a small JSON document.
//
// A per-run cache answers repeated reads of the same credential without
// asking the keyring again, including items known to be absent or to need
// the user's authorisation; only a read the user asked for (allowsInteraction)
// asks again and may show the keyring's unlock prompt. Every change of a
// Proxmox token or password issues a new credential revision for the server.
//
// Operations run one at a time in arrival order; the keyring calls run on
// worker threads, and the cache and revisions are touched only on the thread
// that owns the store (the main thread).

#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"
#include "foundation/SecretStore.h"
#include "foundation/WeakFactory.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainSessionCache.h"
#include "inventory/PVECredentialBinding.h"
#include "inventory/PVECredentialRevisionStore.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class KeychainManager {
public:
    // A Proxmox API token.
    struct TokenInfo {
        QString tokenId;
        QString secret;
        Date createdAt;
        std::optional<PVECredentialBinding> binding;

        friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
    };

    // A Proxmox login.
    struct PasswordInfo {
        QString username;
        QString password;
        QString realm;
        Date createdAt;
        std::optional<PVECredentialBinding> binding;

        friend bool operator==(const PasswordInfo&, const PasswordInfo&) = default;
    };

    // The SSH login of a Linux host and the host key the user approved for it
    // (OpenSSH public-key text).
    struct SSHCredentialInfo {
        QString host;
        qint64 port = 0;
        QString username;
        QString password;
        std::optional<QString> hostPublicKey;
        Date createdAt;

        friend bool operator==(const SSHCredentialInfo&, const SSHCredentialInfo&) = default;
    };

    // Proxmox API token items.
    static inline const QString service = QStringLiteral("com.tarnwick.macos.keychain.v3");
    // Proxmox password items.
    static inline const QString passwordService = QStringLiteral("com.tarnwick.macos.keychain.password.v3");
    // SSH credential items.
    static inline const QString sshPasswordService = QStringLiteral("com.tarnwick.macos.keychain.ssh.v3");
    // Reserved for host keys; no operation reads or writes it (host-key pins
    // have their own store).
    static inline const QString sshHostKeyService = QStringLiteral("com.tarnwick.macos.keychain.ssh-host-key.v1");

    // Items live in the secret store (required); the revision store, which
    // must outlive the manager, records each Proxmox credential change.
    KeychainManager(std::shared_ptr<SecretStore> store, PVECredentialRevisionStore& revisionStore);
    KeychainManager(const KeychainManager&) = delete;
    KeychainManager& operator=(const KeychainManager&) = delete;

    // The item's data. Without allowsInteraction no prompt can appear: an
    // item that needs the user fails with authenticationRequired. Fails with
    // notFound for an absent item, with CancellationError when stop is
    // requested before the answer is used (the cache is then unchanged).
    QCoro::Task<QByteArray> readData(QString service, QString account, bool allowsInteraction,
                                     std::stop_token stop = {});

    // Whether the item could be read without the user, learned without
    // fetching its secret and never prompting (the keyring answers the
    // item's locked state). An item this run already read is readable
    // without asking again. Fails only with CancellationError.
    enum class ItemAccess { readable, needsAuthorization, missing, unknown };
    QCoro::Task<ItemAccess> itemAccess(QString service, QString account, std::stop_token stop = {});
    // Asks the keyring to unlock the collections holding the credentials (the
    // desktop's prompt; see SecretStore::unlock) and answers its status:
    // success when nothing stays locked, authFailed when the user dismissed
    // the prompt. Other operations go on meanwhile. Afterwards no item counts
    // as needing the user only because an earlier read found it locked: the
    // next read without interaction asks the keyring again. Fails only with
    // CancellationError (the prompt is dismissed).
    QCoro::Task<std::int32_t> unlockKeyring(std::stop_token stop = {});
    // readData on the kind's service, then decoding; a document that does not
    // decode throws the DecodingError.
    QCoro::Task<TokenInfo> loadToken(QString account, bool allowsInteraction, std::stop_token stop = {});
    QCoro::Task<PasswordInfo> loadPassword(QString account, bool allowsInteraction, std::stop_token stop = {});
    QCoro::Task<SSHCredentialInfo> loadSSHCredential(QString account, bool allowsInteraction,
                                                     std::stop_token stop = {});

    // Writes the item (updating an existing one). Saving a token or a
    // password issues a new credential revision for the account.
    QCoro::Task<> saveToken(TokenInfo token, QString account);
    QCoro::Task<> savePassword(PasswordInfo password, QString account);
    QCoro::Task<> saveSSHCredential(SSHCredentialInfo credential, QString account);
    // Writes the SSH credential that `make` builds from the stored one (none
    // when no item exists), the read and the write in one turn, so that no
    // other change of the item (a host key approved meanwhile) falls between
    // them and is lost. The read never prompts, and an item this run found
    // locked is asked for again; any failure of it other than notFound (a
    // locked item, a keyring error, a document that does not decode) is
    // thrown and nothing is written.
    using SSHCredentialUpdate = std::function<SSHCredentialInfo(std::optional<SSHCredentialInfo> stored)>;
    QCoro::Task<> updateSSHCredential(QString account, SSHCredentialUpdate make);

    // Moves the bindings of the account's Proxmox token and password items
    // that were made while their address had no pinned certificate to
    // `pinned`, which names the certificate confirmed since
    // (PVECredentialBinding::boundToConfirmedCertificate); every other item
    // is left as it is. Each read and its write fall in one turn, so a
    // credential saved meanwhile is never overwritten by an older one. The
    // reads never prompt; an absent item is skipped, any other read failure
    // (a locked item, a document that does not decode) and a failed write are
    // thrown. Returns how many items were re-bound; when any was, a new
    // credential revision is issued for the account.
    QCoro::Task<int> bindPVECredentialsToConfirmedCertificate(QString account, PVEConnectionIdentity pinned);

    // Deletes the item; deleting an absent item succeeds. Deleting a token or
    // a password issues a new credential revision for the account.
    QCoro::Task<> deleteToken(QString account);
    QCoro::Task<> deletePassword(QString account);
    QCoro::Task<> deleteSSHCredential(QString account);
    // Deletes the token, password and SSH credential items of a server that
    // is being removed, so that no secret of it stays in the keyring. All
    // three are attempted; the first failure is thrown afterwards.
    QCoro::Task<> deleteAllCredentials(QString account);

    // What this run has learned (main thread).
    const KeychainSessionCache& sessionCache() const { return sessionCache_; }
    PVECredentialRevisionStore& revisionStore() const { return revisionStore_; }

private:
    QCoro::Task<> saveData(QString service, QString account, QByteArray data, bool issuesRevision);
    // Inside a turn: the item's data without prompting (the cache first),
    // and the write that records what it wrote.
    // asksAgainWhenLocked: an item found locked earlier in the run is asked
    // for again (still without a prompt).
    QCoro::Task<QByteArray> readInTurn(const SerialExecutor::Turn& turn, QString service, QString account,
                                       bool allowsInteraction, std::stop_token stop,
                                       bool asksAgainWhenLocked = false);
    QCoro::Task<> writeInTurn(const SerialExecutor::Turn& turn, QString service, QString account, QByteArray data);
    // Inside a turn: deletes one item and records it as missing.
    QCoro::Task<> deleteInTurn(const SerialExecutor::Turn& turn, QString service, QString account);

    KeychainSessionCache sessionCache_;
    PVECredentialRevisionStore& revisionStore_;
    std::shared_ptr<SecretStore> store_;
    SerialExecutor executor_;
    // Empties with the manager: an unlock, which waits outside the turns,
    // learns from it whether the manager is still there.
    WeakFactory<KeychainManager> weak_{this};
};

// The credential records print their type name and a redaction marker only.
QDebug operator<<(QDebug debug, const KeychainManager::TokenInfo&);
QDebug operator<<(QDebug debug, const KeychainManager::PasswordInfo&);
QDebug operator<<(QDebug debug, const KeychainManager::SSHCredentialInfo&);
std::ostream& operator<<(std::ostream& stream, const KeychainManager::TokenInfo&);
std::ostream& operator<<(std::ostream& stream, const KeychainManager::PasswordInfo&);
std::ostream& operator<<(std::ostream& stream, const KeychainManager::SSHCredentialInfo&);

namespace json {
template <>
struct Codec<KeychainManager::TokenInfo> : RecordCodec<KeychainManager::TokenInfo> {
    static auto fields()
    {
        using R = KeychainManager::TokenInfo;
        return std::tuple{field("tokenId", &R::tokenId), field("secret", &R::secret),
                          field("createdAt", &R::createdAt), field("binding", &R::binding)};
    }
};
template <>
struct Codec<KeychainManager::PasswordInfo> : RecordCodec<KeychainManager::PasswordInfo> {
    static auto fields()
    {
        using R = KeychainManager::PasswordInfo;
        return std::tuple{field("username", &R::username), field("password", &R::password),
                          field("realm", &R::realm), field("createdAt", &R::createdAt),
                          field("binding", &R::binding)};
    }
};
template <>
struct Codec<KeychainManager::SSHCredentialInfo> : RecordCodec<KeychainManager::SSHCredentialInfo> {
    static auto fields()
    {
        using R = KeychainManager::SSHCredentialInfo;
        return std::tuple{field("host", &R::host),
                          field("port", &R::port),
                          field("username", &R::username),
                          field("password", &R::password),
                          field("hostPublicKey", &R::hostPublicKey),
                          field("createdAt", &R::createdAt)};
    }
};
} // namespace json

} // namespace tw
