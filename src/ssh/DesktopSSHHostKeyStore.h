#pragma once

// The pins of SSH host keys: for every endpoint (normalised host and port) the
// host key the user approved, kept as one secret-store item on this computer.
//
// Item format, shared by every reader of pins (the trust, the one-shot command
// runner, the Linux services):
//   service  "com.tarnwick.macos.ssh.host-pins.v1" (the application's store)
//   account  base64 (with padding, 44 characters) of SHA-256 over the UTF-8
//            text "<normalised host>\n<port>"
//   data     JSON {"host": <normalised host>, "port": <port>,
//                  "publicKey": <normalised OpenSSH key line>}
// The record repeats host and port and is checked against the endpoint on
// every read; a record that names another endpoint is never used.
//
// Only approvals through DesktopSSHHostTrust write pins; nothing deletes one.

#include "foundation/Json.h"
#include "foundation/SecretStore.h"
#include "inventory/ServerEndpoint.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tw {

// The Keychain service of the application's pins.
inline constexpr const char* kSSHHostPinService = "com.tarnwick.macos.ssh.host-pins.v1";

// What the trust needs of a pin store: a read and a compare-and-save, both
// asynchronous (they may wait on the keyring).
class DesktopSSHHostKeyStoring {
public:
    virtual ~DesktopSSHHostKeyStoring();

    // The pinned key of the endpoint (normalised), or none.
    // Throws DesktopSSHHostTrustError: invalidEndpoint, invalidPublicKey,
    // storageUnavailable.
    virtual QCoro::Task<std::optional<QString>> lookupApprovedHostKey(QString host, qint64 port) = 0;

    // Writes the key as the endpoint's pin, but only when the current pin is
    // what the caller expects: none with no expectation (a first pin), or a
    // pin equal to `replacing` (a replacement). Anything else is `changed` and
    // nothing is written.
    // Throws DesktopSSHHostTrustError: invalidEndpoint, invalidPublicKey,
    // changed, storageUnavailable.
    virtual QCoro::Task<void> saveApprovedHostKey(QString publicKey, QString host, qint64 port,
                                                  std::optional<QString> replacing) = 0;
};

class DesktopSSHHostKeyStore final : public DesktopSSHHostKeyStoring {
public:
    // The decoded data of a pin item.
    struct Record {
        QString host;
        qint64 port = 0;
        QString publicKey;

        friend bool operator==(const Record&, const Record&) = default;
    };

    // A store on the given service whose items live in the secret store
    // (required).
    DesktopSSHHostKeyStore(QString service, std::shared_ptr<SecretStore> secrets);

    const QString& service() const { return service_; }

    // Blocking forms: they wait on the keyring, so call them from a worker
    // thread (any thread is safe). Reads never prompt: a locked keyring is
    // storageUnavailable.
    std::optional<QString> lookupApprovedHostKeySync(const QString& host, qint64 port,
                                                     std::stop_token stop = {}) const;
    // Holds this store's lock from validation to the write, so two saves
    // through one store cannot both pass the comparison.
    void saveApprovedHostKeySync(const QString& publicKey, const QString& host, qint64 port,
                                 const std::optional<QString>& replacing);

    // The asynchronous forms run the blocking ones on a worker thread.
    QCoro::Task<std::optional<QString>> lookupApprovedHostKey(QString host, qint64 port) override;

    // The pin as lookupApprovedHostKey reads it, for a read the user asked
    // for: with allowsInteraction the keyring may ask the user to unlock the
    // collection that holds it. A pin the keyring holds back throws
    // KeychainError instead of storageUnavailable: authenticationRequired
    // when it may not ask, readFailed(SecretStatus::authFailed) when the
    // user dismissed the prompt. A stop request throws CancellationError.
    QCoro::Task<std::optional<QString>> readApprovedHostKey(QString host, qint64 port, bool allowsInteraction,
                                                            std::stop_token stop = {});
    QCoro::Task<void> saveApprovedHostKey(QString publicKey, QString host, qint64 port,
                                          std::optional<QString> replacing) override;

    // The item query of an endpoint (validates it first).
    SecretQuery baseQuery(const QString& host, qint64 port) const;

    // The account of an endpoint that is already normalised.
    static QString accountFor(const ServerEndpoint& normalizedEndpoint);

    static QByteArray encodeRecord(const Record& record);
    // Throws DecodingError when the data is not a record.
    static Record decodeRecord(const QByteArray& data);

private:
    enum class LockedPin { storageUnavailable, keychainError };
    std::optional<QString> lookup(const QString& host, qint64 port, bool allowsInteraction, LockedPin locked,
                                  std::stop_token stop) const;

    QString service_;
    std::shared_ptr<SecretStore> secrets_;
    std::mutex lock_;
};

namespace json {
// The JSON document of a pin item.
template <>
struct Codec<DesktopSSHHostKeyStore::Record> : RecordCodec<DesktopSSHHostKeyStore::Record> {
    static auto fields()
    {
        using R = DesktopSSHHostKeyStore::Record;
        return std::tuple{field("host", &R::host), field("port", &R::port), field("publicKey", &R::publicKey)};
    }
};
} // namespace json

} // namespace tw
