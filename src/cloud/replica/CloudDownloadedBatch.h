#pragma once

// What the sync engine takes from the vault's change feed before the replica
// applies it:
//
// - CloudDownloadedObject: one object fetched for a live change, verified
//   (its envelope opened with the root key of its epoch and its payload
//   validated, the payload itself not kept), or an observed deletion (the
//   change was live but the object was gone when it was fetched).
// - CloudDownloadedBatch: a checked run of consecutive changes of one page
//   with the objects fetched for them, made only by
//   SQLiteCloudReplicaStore::makeDownloadedBatch (the cursors run without a
//   gap from the replica's cursor, an object's revisions grow by one, every
//   object belongs to the scope and answers exactly one live change, every
//   live change has its object) and applied by applyDownloadedBatch.
//
// Revisions are kept by SQLite as signed 64-bit integers: a receipt whose
// revision lies above 2^63 - 1 is a broken answer of the service and is
// refused as CloudError::invalidResponse wherever it enters a batch.
// Pure values, any thread.

#include "cloud/VaultScope.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultRootKey.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tw {

class SQLiteCloudReplicaStore;

struct CloudDownloadedObject {
    // The vault scope the object was fetched for.
    VaultScope scope;
    // The object's receipt as fetched (the record's own receipt, or the
    // change's receipt for an observed deletion).
    CloudVaultReceipt receipt;
    // Absent when the object was found deleted or missing when fetched.
    std::optional<CloudVaultRecord> record;
    // The change was no deletion, yet the object was gone when fetched.
    bool observedDeleted = false;

    // A fetched record, checked in this order: its envelope's vault ID is
    // the scope's (else CloudError::invalidResponse); it opens with `root`
    // for `scope` and its plaintext is a valid payload of the envelope's
    // kind (the errors of opening and validating pass through).
    static CloudDownloadedObject verified(const CloudVaultRecord& record, const VaultRootKey& root,
                                          const VaultScope& scope);
    // The receipt of a live change whose object was found deleted or
    // missing; CloudReplicaError::corrupt for a deletion receipt.
    static CloudDownloadedObject observedDeletion(const CloudVaultReceipt& receipt, const VaultScope& scope);

    // cloudObjectKey of the receipt.
    QString key() const;

    friend bool operator==(const CloudDownloadedObject&, const CloudDownloadedObject&) = default;
};

class CloudDownloadedBatch {
public:
    const VaultScope& scope() const { return scope_; }
    // The replica's cursor before the batch.
    std::int64_t previousCursor() const { return previousCursor_; }
    // The batch's changes, in feed order.
    const std::vector<CloudVaultReceipt>& changes() const { return changes_; }
    // The cursor after the last change; previousCursor() for no changes.
    std::int64_t nextCursor() const { return nextCursor_; }
    // One object per live change, under its object key.
    const std::map<QString, CloudDownloadedObject>& objects() const { return objects_; }

    // CloudError::invalidResponse when the receipt's revision lies above
    // 2^63 - 1, the largest the replica can store.
    static void requireStorableRevision(const CloudVaultReceipt& receipt);

    friend bool operator==(const CloudDownloadedBatch&, const CloudDownloadedBatch&) = default;

private:
    friend class SQLiteCloudReplicaStore;
    CloudDownloadedBatch(VaultScope scope, std::int64_t previousCursor, std::vector<CloudVaultReceipt> changes,
                         std::int64_t nextCursor, std::map<QString, CloudDownloadedObject> objects);

    VaultScope scope_;
    std::int64_t previousCursor_ = 0;
    std::vector<CloudVaultReceipt> changes_;
    std::int64_t nextCursor_ = 0;
    std::map<QString, CloudDownloadedObject> objects_;
};

} // namespace tw
