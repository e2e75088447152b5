#pragma once

// Change detection of a sync pass. Each side of a record is reduced to a
// digest, and a per-account ledger in the settings remembers, for every
// record key, the digest both sides last held; the three digests decide
// whether the record goes up, comes down, is only recorded, or is left.
//
// The digest is HMAC-SHA-256, under a random key of this computer kept in
// the keyring, over the payload's canonical JSON (members sorted at every
// level) followed, for a record with a credential, by one zero byte and the
// secret's bytes. The ledger sits in the settings file, and most payloads
// and many secrets are guessable: an unkeyed hash of them would let anyone
// who reads the file test guesses of a password offline. The key never
// leaves this computer; nothing but this computer reads its ledger.
//
// The ledger is one value of the settings: a JSON object of strings under
// "com.tarnwick.cloudsync.ledger.v1." and the account ID in lower case,
// "<kind>/<lower-case ID>" to 64 lower-case hexadecimal digits.

#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class SecretStore;
class SettingsStore;

enum class CloudSyncDecision { upload, applyRemote, markSynced, nothing };

// The rules in order: neither side: nothing; remote only: applyRemote;
// local only: upload; equal sides: markSynced; nothing recorded: upload;
// recorded equals local (only the remote changed): applyRemote; otherwise
// (only the local side changed, or both did): upload. Exact comparison.
CloudSyncDecision cloudSyncDecision(const std::optional<QString>& local, const std::optional<QString>& remote,
                                    const std::optional<QString>& recorded);

// The digests under one key. Any thread; the key bytes are wiped when the
// last holder goes.
class CloudSyncDigest {
public:
    static constexpr int keyBytes = 32;

    // `key` holds keyBytes bytes.
    explicit CloudSyncDigest(QByteArray key);
    ~CloudSyncDigest();
    CloudSyncDigest(CloudSyncDigest&&) noexcept;
    CloudSyncDigest& operator=(CloudSyncDigest&&) noexcept;
    CloudSyncDigest(const CloudSyncDigest&) = delete;
    CloudSyncDigest& operator=(const CloudSyncDigest&) = delete;

    // A payload whose canonical JSON cannot be written is digested as no
    // bytes (then the zero byte and the secret, when there is one).
    QString connection(const VaultConnectionPayload& payload, const VaultCredentialPayload* credential) const;
    QString modelProfile(const VaultModelProfilePayload& payload, const VaultCredentialPayload* credential) const;
    QString conversation(const VaultConversationPayload& payload) const;

    // The digest of `json`, then (when given) 0x00 and the secret.
    QString of(QByteArrayView json, std::optional<QByteArrayView> secret) const;

private:
    QByteArray key_;
};

// The keyring item of this computer's digest key: read without prompting,
// made (32 random bytes) when there is none. A locked keyring or any other
// failure throws CloudSyncLedgerKeyError; a key once read is kept for the
// run. Keyring calls run on workers; UI thread only otherwise.
class CloudSyncLedgerKeyStore {
public:
    static inline const QString service = QStringLiteral("com.tarnwick.cloudsync.ledger-key.v1");
    static inline const QString account = QStringLiteral("digest-key");

    explicit CloudSyncLedgerKeyStore(std::shared_ptr<SecretStore> secrets);

    QCoro::Task<std::shared_ptr<const CloudSyncDigest>> digest(std::stop_token stop);

private:
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<const CloudSyncDigest> digest_;
};

// The digest key could not be read or stored: its keyring status.
class CloudSyncLedgerKeyError : public Error {
public:
    explicit CloudSyncLedgerKeyError(int status) : status_(status) {}
    int status() const { return status_; }
    QString userMessage() const override;

private:
    int status_;
};

// The settings refused the ledger's write.
class CloudSyncLedgerSaveError : public Error {
public:
    QString userMessage() const override;
};

class CloudSyncLedger {
public:
    static inline const QString keyPrefix = QStringLiteral("com.tarnwick.cloudsync.ledger.v1.");

    // keyPrefix and the account ID in lower case.
    static QString settingsKey(const QString& accountID);
    // "<kind raw value>/<id>", the ID as given.
    static QString entryKey(VaultObjectKind kind, const QString& id);

    // The account's ledger; empty when none is stored, when the stored value
    // is not a JSON object, or when any of its values is not a text.
    static CloudSyncLedger load(const QString& accountID, const SettingsStore& settings);

    const QString& key() const { return key_; }
    const QHash<QString, QString>& entries() const { return entries_; }

    std::optional<QString> recordedDigest(VaultObjectKind kind, const QString& id) const;
    void record(VaultObjectKind kind, const QString& id, const QString& digest);

    // Writes every entry, replacing what was stored; throws
    // CloudSyncLedgerSaveError when the settings file refused it. A ledger
    // read from a valid stored value whose entries no record() changed is
    // already stored as it is: nothing is written then.
    void save(SettingsStore& settings) const;
    // Whether save() would write: the stored value was missing or not a
    // ledger, or an entry was added or changed since load().
    bool hasChanges() const { return changed_; }

private:
    QString key_;
    QHash<QString, QString> entries_;
    bool changed_ = true;
};

} // namespace tw
