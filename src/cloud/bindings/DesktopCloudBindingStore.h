#pragma once

// The keyring side of credential bindings: the secrets of the synced
// credentials this computer may use, and the description of the set that
// is published now, per scope key (one account vault on this computer),
// under the service "com.quorvel.tarnwick.cloud-native-bindings".
//
// Items of a scope key K (the account names):
//   K + ":active"   the active manifest (JSON, at most 1 MiB);
//   K + ":pending"  the journal of a publication under way (at most 2 MiB):
//                   the manifest it will make active (its runtime index
//                   named by a digest) and the staged items of the active
//                   one it retires;
//   K + ":stage:" + batch (lower-case UUID) + ":" + 64 hex digits
//                   the raw secret of one credential, added, never replaced.
//
// A publication writes the journal, then every staged item of a fresh
// batch, then switches over with one write of the active manifest, then
// deletes the retired items and the journal. Whatever an unfinished
// publication leaves (a killed process, a dropped batch, a failed step) is
// completed or rolled back by the next beginBatch() or abort() of the
// scope: recovery compares the active manifest's ID with the journal's
// pending ID and nothing else, so the scope always comes back with either
// the old or the new set active, never a mix. A journal or manifest that
// fails its checks is never deleted: every later beginBatch() of that
// scope fails with storageUnavailable.
//
// Threads: every operation is synchronous and blocks on the keyring, so
// callers run it on a worker (runOnWorker), never on the UI thread. One
// process-wide lock, bindingLock(), serialises every keyring call of every
// store and guards the reservations. beginBatch(), commit(), abort() and
// release() take it themselves (the caller must not hold it: it is not
// recursive); checkBatch(), addStaged(), activePublication(),
// runtimeIndex() and readCredential() require the caller to hold it, one
// operation per lock, never across a co_await. Nothing here takes the lock
// in a destructor: the reservation table refers to a batch weakly, so a
// batch whose last reference went away counts as released (its entry is
// purged under the lock at the next access), and release() ends a
// reservation at once.
//
// Errors are DesktopCloudPublicationError unless DesktopCloudRuntimeError
// is named.

#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/DesktopCloudRuntimeIndex.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tw {

class DesktopCloudBindingBatch;

class DesktopCloudBindingStore {
public:
    static constexpr const char* service = "com.quorvel.tarnwick.cloud-native-bindings";
    static constexpr std::size_t journalLimit = 2 * 1024 * 1024;
    static constexpr std::size_t manifestLimit = 1024 * 1024;
    static constexpr std::size_t stagedVerifyLimit = 1024 * 1024;
    static constexpr std::size_t stagedRuntimeLimit = 64 * 1024;
    // Staged items a verification reads in one keyring request.
    static constexpr std::size_t verifyGroupSize = 32;
    static constexpr std::size_t maximumKeys = 4096;
    static constexpr std::int64_t currentSchema = 2;

    // The description of one publication.
    struct Manifest {
        // 2 in every manifest written; 1 (no runtime index) is read too.
        std::int64_t schema = currentSchema;
        // The scope key.
        QString scope;
        // The batch's identifier, which is the publication's.
        QUuid id;
        // The prepared bindings' digest.
        QString digest;
        // The staged items' accounts, in the order of the prepared credentials.
        QStringList keys;
        // Present in schema 2.
        std::optional<DesktopCloudRuntimeIndex> runtimeIndex;

        friend bool operator==(const Manifest&, const Manifest&) = default;
    };

    // The record of a publication under way. The store writes `pending`
    // without its runtime index and names the index by its digest instead,
    // and of each pending key only what follows the prefix every one of
    // them shares (the keyring stores its whole collection again on every
    // staged write, with the journal in it); a journal that carries the
    // whole pending manifest, as earlier versions wrote it, is read too.
    struct Journal {
        Manifest pending;
        // The keys of the manifest active when the batch began (or none).
        QStringList retired;
        // The runtime index's digest (runtimeIndexDigest()) when `pending`
        // leaves the index out; none when it carries it.
        std::optional<QString> pendingIndexDigest;

        friend bool operator==(const Journal&, const Journal&) = default;
    };

    explicit DesktopCloudBindingStore(std::shared_ptr<KeychainItemAccess> access);

    // The process-wide lock of every binding store (not recursive).
    static std::mutex& bindingLock();

    // --- Taking bindingLock themselves (the caller must not hold it) ---

    // Recovers what an earlier publication of the scope left, reserves the
    // scope for a new batch and writes its journal. operationInProgress
    // when a live batch holds the scope's reservation; limitExceeded when
    // the journal would pass 2 MiB (nothing written, nothing reserved).
    std::shared_ptr<DesktopCloudBindingBatch> beginBatch(DesktopCloudPreparedBindings prepared);
    // Checks the batch, verifies every staged item against `prepared`
    // (prepared again: same scope key and digest, else bindingChanged),
    // writes the active manifest (the switch-over), ends the reservation
    // and cleans up. A failure before the switch-over leaves everything for
    // abort().
    void commit(const DesktopCloudBindingBatch& batch, const DesktopCloudPreparedBindings& prepared);
    // Rolls a still-reserved batch back and ends its reservation (even when
    // the rollback fails, which then throws); nothing for a batch that was
    // committed, released or replaced.
    void abort(const DesktopCloudBindingBatch& batch);
    // Ends the batch's reservation if it still holds it; the keyring is not
    // touched (the journal stays for the next recovery). Never throws.
    static void release(const DesktopCloudBindingBatch& batch);
    // Removes every item of the scope from the keyring (the account's vault
    // is gone): the staged items its journal and active manifest name and
    // those the keyring lists under the scope key, then the journal and the
    // manifest. A record that no longer decodes is removed all the same.
    // operationInProgress while a live batch holds the scope;
    // storageUnavailable when an item cannot be read or removed (what was
    // removed stays removed; a second call removes the rest).
    void eraseScope(const QString& scopeKey);

    // --- The caller holds bindingLock ---

    // bindingChanged when the batch's reservation is gone or another's;
    // storageUnavailable when the scope's journal is not the batch's.
    void checkBatch(const DesktopCloudBindingBatch& batch);
    // Adds one staged item (never replacing one: an existing item gives
    // storageUnavailable and stays as it was). It is not read back: the
    // commit's verification reads every staged item before the switch-over.
    void addStaged(QByteArrayView secret, const QString& account);
    // The active publication's ID when it is exactly `prepared` (digest and
    // every staged item); none when there is none or it differs.
    std::optional<QUuid> activePublication(const DesktopCloudPreparedBindings& prepared);
    // The runtime index of the active publication `publicationID`.
    // DesktopCloudRuntimeError publicationChanged when another is active
    // (or none), requiresRepublish when it has no runtime index.
    DesktopCloudRuntimeIndex runtimeIndex(const QString& scopeKey, const QUuid& publicationID);
    // The secret of `entry`'s one credential, checked against its name.
    // DesktopCloudRuntimeError publicationChanged when the index or entry
    // is not the active one or the entry has not exactly one credential;
    // DesktopCloudPublicationError storageUnavailable for a keyring failure
    // or an item over 64 KiB; DesktopCloudRuntimeError storageUnavailable
    // for a missing or empty item or one that no longer fits its name.
    // The caller owns the secret bytes and wipes them (wipeBytes) when done.
    QByteArray readCredential(const DesktopCloudRuntimeIndex& index, const DesktopCloudRuntimeIndex::Entry& entry);

    // --- Checks (pure) ---

    // The scope key, "stage", a UUID (either case) and 64 lower-case hex
    // digits, split at ":".
    static bool isValidStagedKey(const QString& key, const QString& scopeKey);
    static bool isValidManifest(const Manifest& manifest, const QString& scopeKey);
    static bool isValidJournal(const Journal& journal, const QString& scopeKey);
    // Whether the journal's pending manifest is `manifest`: every field
    // equal, the runtime index compared by its digest where the journal
    // names it so.
    static bool journalNames(const Journal& journal, const Manifest& manifest);
    // 64 lower-case hexadecimal digits: SHA-256 of the index's compact JSON.
    static QString runtimeIndexDigest(const DesktopCloudRuntimeIndex& index);

    // The compact JSON of a record; limitExceeded over `limit` bytes. A
    // journal that names its index by digest is written in the named form:
    // its pending keys without their shared prefix (scope key, "stage",
    // batch).
    static QByteArray encodeRecord(const Manifest& manifest, std::size_t limit);
    static QByteArray encodeRecord(const Journal& journal, std::size_t limit);
    // A journal as encodeRecord() wrote it (the named form's keys whole
    // again); none when the bytes are not a journal record.
    static std::optional<Journal> decodeJournal(const QByteArray& bytes);

private:
    KeychainQuery baseQuery(const QString& account) const;
    std::optional<QByteArray> readItem(const QString& account, std::size_t maximumBytes);
    // The data of one read as readItem() checks it: none for a missing
    // item, storageUnavailable for a failed read or one over `maximumBytes`.
    static std::optional<QByteArray> checkedItem(KeychainCopyResult result, std::size_t maximumBytes);
    void writeItem(const QByteArray& data, const QString& account);
    void deleteItem(const QString& account);
    // The read of the scope's active manifest, which tells its item by its
    // content (KeychainQuery::recognizes).
    KeychainQuery activeQuery(const QString& scopeKey) const;
    std::optional<Manifest> loadActive(const QString& scopeKey);
    // The active manifest from the bytes of its item, checked as loadActive() checks it.
    std::optional<Manifest> decodeActive(const std::optional<QByteArray>& bytes, const QString& scopeKey);
    void recoverPending(const QString& scopeKey);
    void verifyStaged(const Manifest& manifest, const DesktopCloudPreparedBindings& prepared);

    std::shared_ptr<KeychainItemAccess> access_;
    // The manifest bytes decodeActive() last found valid for a scope key,
    // with what they decoded to (under bindingLock). A manifest holds no
    // secret; the decoding and its checks depend on the bytes and the scope
    // key alone, so the same bytes read again give the same manifest.
    struct DecodedActive {
        QString scopeKey;
        QByteArray bytes;
        Manifest manifest;
    };
    std::optional<DecodedActive> decodedActive_;
};

// One publication under way: made by beginBatch(), held by shared_ptr.
// Every field is fixed when it is made. Dropping the last reference ends
// nothing by itself beyond counting as released; call
// DesktopCloudBindingStore::release() (or abort()) to end it at once.
class DesktopCloudBindingBatch {
public:
    DesktopCloudBindingBatch(const DesktopCloudBindingBatch&) = delete;
    DesktopCloudBindingBatch& operator=(const DesktopCloudBindingBatch&) = delete;

    const QUuid& id() const { return id_; }
    const DesktopCloudPreparedBindings& prepared() const { return prepared_; }
    const DesktopCloudBindingStore::Manifest& manifest() const { return manifest_; }
    // The store's service, ":" and the scope key.
    const QString& reservationKey() const { return reservationKey_; }

private:
    friend class DesktopCloudBindingStore;
    DesktopCloudBindingBatch(QUuid id, DesktopCloudPreparedBindings prepared,
                             DesktopCloudBindingStore::Manifest manifest, QString reservationKey);

    QUuid id_;
    DesktopCloudPreparedBindings prepared_;
    DesktopCloudBindingStore::Manifest manifest_;
    QString reservationKey_;
    // The journal bytes checkBatch() last found to be this batch's (under
    // bindingLock): the same bytes read again need no second decoding.
    mutable QByteArray checkedJournal_;
};

namespace json {

template <>
struct Codec<DesktopCloudBindingStore::Manifest> : RecordCodec<DesktopCloudBindingStore::Manifest> {
    static auto fields()
    {
        using M = DesktopCloudBindingStore::Manifest;
        return std::tuple{field("schema", &M::schema),   field("scope", &M::scope),
                          field("id", &M::id),           field("digest", &M::digest),
                          field("keys", &M::keys),       field("runtimeIndex", &M::runtimeIndex)};
    }
};

template <>
struct Codec<DesktopCloudBindingStore::Journal> : RecordCodec<DesktopCloudBindingStore::Journal> {
    static auto fields()
    {
        using J = DesktopCloudBindingStore::Journal;
        return std::tuple{field("pending", &J::pending), field("retired", &J::retired),
                          field("pendingIndexDigest", &J::pendingIndexDigest)};
    }
};

} // namespace json

} // namespace tw

TW_REDACTED_DEBUG(tw::DesktopCloudBindingBatch)
