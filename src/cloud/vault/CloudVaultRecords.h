#pragma once

// What the vault object endpoints of the cloud service exchange, each with
// its strict decoder and the rules a record meets before anything accepts
// it, and the storage encoding: the one JSON form (canonical, members
// sorted, "/" raw) in which receipts, records, mutation bodies and deletion
// bodies go to the wire and to the local replica.
//
// - CloudVaultReceipt: the service's confirmation of one object version.
// - CloudVaultRecord: one stored object, its receipt and its envelope.
// - CloudVaultLookup: an object found, missing or deleted.
// - CloudVaultChangePage: one page of the vault's change feed.
// - CloudPreparedMutation: one checked upload or deletion, ready to send.
// - VaultDeleteWire: the body of a deletion.
//
// Errors: a member a record does not know is VaultError::invalidEnvelope; a
// missing member or one of another JSON type DecodingError; a broken rule
// of an answer CloudError::invalidResponse; of a request
// CloudError::invalidRequest; a record from the replica's own rows that
// does not pair CloudReplicaError::corrupt; a receipt that does not follow
// another CloudReplicaError::checkpointRejected. Pure values, any thread.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultObjectKind.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tw {

// An RFC 3339 internet date-time of at most 64 UTF-8 bytes, with or
// without fractional seconds; only checked, never converted.
bool isValidVaultTimestamp(std::string_view text);

struct CloudVaultReceipt {
    VaultObjectKind kind = VaultObjectKind::conversation;
    QString id;
    std::uint64_t revision = 0;
    std::uint64_t keyEpoch = 0;
    std::int64_t changeCursor = 0;
    QString committedAt;
    // Present when this version is a deletion.
    std::optional<QString> deletedAt;

    bool isDeletion() const { return deletedAt.has_value(); }

    // The seven members ("envelope" besides when `allowingEnvelope`, for
    // the receipt inside a record); "deletedAt" must be present, null for
    // a version that is no deletion. Then the rules (lower-case UUID id,
    // positive revision, epoch and cursor, timestamps), each
    // CloudError::invalidResponse.
    static CloudVaultReceipt decode(const sjson::Value& value, bool allowingEnvelope = false);

    // The seven members, "deletedAt" null when absent.
    sjson::Value jsonValue() const;
    QByteArray storageEncoding() const;

    // Whether `later` may follow this receipt of the same object: the same
    // revision only as an equal receipt; a higher one after a version that
    // is no deletion, at a later cursor and an epoch not lower; a lower one
    // only when `admittingOlder`, if it is no deletion, at an earlier
    // cursor, and this epoch not lower. CloudReplicaError::checkpointRejected
    // otherwise.
    void matches(const CloudVaultReceipt& later, bool admittingOlder = false) const;

    friend bool operator==(const CloudVaultReceipt&, const CloudVaultReceipt&) = default;
};

class CloudVaultRecord {
public:
    // Pairs a receipt with its envelope (the replica's own rows):
    // CloudReplicaError::corrupt when the receipt is a deletion or the
    // envelope's kind, id, revision or epoch is not the receipt's.
    static CloudVaultRecord make(CloudVaultReceipt receipt, VaultEnvelope envelope);
    // One object holding the receipt's members and "envelope"; the same
    // pairing rules as CloudError::invalidResponse.
    static CloudVaultRecord decode(const sjson::Value& value);

    const CloudVaultReceipt& receipt() const { return receipt_; }
    const VaultEnvelope& envelope() const { return envelope_; }

    QByteArray storageEncoding() const;

    friend bool operator==(const CloudVaultRecord&, const CloudVaultRecord&) = default;

private:
    CloudVaultRecord(CloudVaultReceipt receipt, VaultEnvelope envelope);
    CloudVaultReceipt receipt_;
    VaultEnvelope envelope_;
};

// The outcome of looking one object up.
class CloudVaultLookup {
public:
    enum class Case { record, missing, deleted };

    static CloudVaultLookup found(CloudVaultRecord record) { return CloudVaultLookup(std::move(record)); }
    static CloudVaultLookup missing() { return CloudVaultLookup(Case::missing); }
    static CloudVaultLookup deleted() { return CloudVaultLookup(Case::deleted); }

    Case value() const { return case_; }
    // The record of a `record` lookup; nullptr otherwise.
    const CloudVaultRecord* record() const { return record_ ? &*record_ : nullptr; }

    friend bool operator==(const CloudVaultLookup&, const CloudVaultLookup&) = default;

private:
    explicit CloudVaultLookup(Case value) : case_(value) {}
    explicit CloudVaultLookup(CloudVaultRecord record) : case_(Case::record), record_(std::move(record)) {}
    Case case_;
    std::optional<CloudVaultRecord> record_;
};

// The running check of a sequence of changes from the cursor `after`:
// consecutive cursors, and each later receipt of one object the next
// revision of a version that is no deletion, at an epoch not lower. The
// end cursor (`after` for no changes); CloudError::invalidResponse.
std::int64_t verifyChangeSequence(const std::vector<CloudVaultReceipt>& changes, std::int64_t after);

struct CloudVaultChangePage {
    std::vector<CloudVaultReceipt> changes;
    std::int64_t nextCursor = 0;
    bool hasMore = false;

    // "changes" (receipts), "nextCursor" and "hasMore", all required; more
    // than 100 changes or a negative cursor CloudError::invalidResponse.
    static CloudVaultChangePage decode(const sjson::Value& value);
    sjson::Value jsonValue() const;
    QByteArray storageEncoding() const;

    // The page against the request that fetched it (cursor `after`, page
    // size `limit`): CloudError::invalidResponse unless the cursor is not
    // negative, the changes fit the limit, an empty page claims no more,
    // and the change sequence from `after` ends at `nextCursor`.
    void validate(std::int64_t after, std::int64_t limit) const;

    friend bool operator==(const CloudVaultChangePage&, const CloudVaultChangePage&) = default;
};

// The body of a deletion, written and read by the storage encoding.
struct VaultDeleteWire {
    QString mutationID;
    std::uint64_t expectedRevision = 0;
    std::uint64_t keyEpoch = 0;

    // The three members only, all required; their values are checked by
    // CloudPreparedMutation.
    static VaultDeleteWire decode(const sjson::Value& value);
    static QByteArray storageEncoding(const QString& mutationID, std::uint64_t expectedRevision,
                                      std::uint64_t keyEpoch);

    friend bool operator==(const VaultDeleteWire&, const VaultDeleteWire&) = default;
};

class CloudPreparedMutation {
public:
    // The validating form: the id a lower-case UUID, the body at most
    // 24 MiB and strict JSON (its VaultError passes through), a "PUT" body
    // a VaultMutation of this kind, id and vault, a "DELETE" body at most
    // 128 KiB a deletion of an expected revision above 0; any other method
    // refused; the epoch 1 to 2^63 - 1, the expected revision at most
    // 2^63 - 2 and the mutation ID a lower-case UUID. CloudError::
    // invalidRequest for every rule; decoding errors pass through.
    static CloudPreparedMutation make(VaultScope scope, VaultObjectKind kind, const QString& id,
                                      const QString& method, QByteArray body);
    // The upload of one sealed envelope: VaultError::invalidScope when it
    // belongs to another vault, invalidEnvelope unless its revision follows
    // `expectedRevision` (at most 2^63 - 2).
    static CloudPreparedMutation put(VaultScope scope, const VaultEnvelope& envelope,
                                     std::uint64_t expectedRevision);
    // The deletion of one object; the id and mutation ID lower-cased first.
    static CloudPreparedMutation deletion(VaultScope scope, VaultObjectKind kind, const QString& id,
                                          std::uint64_t keyEpoch, std::uint64_t expectedRevision,
                                          const QString& mutationID);

    const VaultScope& scope() const { return scope_; }
    VaultObjectKind kind() const { return kind_; }
    const QString& id() const { return id_; }
    std::uint64_t keyEpoch() const { return keyEpoch_; }
    std::uint64_t expectedRevision() const { return expectedRevision_; }
    const QString& mutationID() const { return mutationID_; }
    const QString& method() const { return method_; }
    const QByteArray& body() const { return body_; }
    // The upload a "PUT" body holds. A body below keptUploadBytes is read
    // once, by make(), and kept with it (shared by copies, immutable); a
    // larger one is read again here, so that its decoded copy is not held
    // as long as the mutation. A "DELETE" body fails as decodeStrict does.
    VaultMutation upload() const;
    static constexpr qsizetype keptUploadBytes = 128 * 1024;

    // "/v1/vault/objects/<kind>/<id>".
    QString path() const;

    // The upload kept is the body's own, so it takes no part.
    friend bool operator==(const CloudPreparedMutation& a, const CloudPreparedMutation& b)
    {
        return a.scope_ == b.scope_ && a.kind_ == b.kind_ && a.id_ == b.id_ && a.keyEpoch_ == b.keyEpoch_
            && a.expectedRevision_ == b.expectedRevision_ && a.mutationID_ == b.mutationID_
            && a.method_ == b.method_ && a.body_ == b.body_;
    }

private:
    CloudPreparedMutation() = default;
    VaultScope scope_;
    VaultObjectKind kind_ = VaultObjectKind::conversation;
    QString id_;
    std::uint64_t keyEpoch_ = 0;
    std::uint64_t expectedRevision_ = 0;
    QString mutationID_;
    QString method_;
    QByteArray body_;
    std::shared_ptr<const VaultMutation> upload_;
};

} // namespace tw
