// The replica's side of the change feed: checking a run of downloaded
// changes with the objects fetched for them (makeDownloadedBatch, pure) and
// applying a checked run in one write transaction (applyDownloadedBatch).
// Only server copies and the feed cursor change here; local snapshots, the
// outbox and the conflict table are left to the engine's conflict handling.

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultStrictJSON.h"

#include <QByteArray>

#include <map>
#include <utility>
#include <variant>

namespace tw {

namespace {

constexpr std::size_t maximumBatchChanges = 100;
constexpr std::size_t maximumBatchObjects = 100;

// The change's key as a byte string: the keys are handled in byte order.
QByteArray keyBytes(const CloudVaultReceipt& receipt)
{
    return cloudObjectKey(receipt.kind, receipt.id).toUtf8();
}

} // namespace

// --- checking a downloaded batch

CloudDownloadedBatch SQLiteCloudReplicaStore::makeDownloadedBatch(const VaultScope& scope,
                                                                  std::int64_t previousCursor,
                                                                  std::vector<CloudVaultReceipt> changes,
                                                                  std::vector<CloudDownloadedObject> objects)
{
    if (previousCursor < 0 || changes.size() > maximumBatchChanges || objects.size() > maximumBatchObjects)
        throw CloudReplicaError::checkpointRejected();

    // A revision the replica could not store is the service's fault, not a
    // disagreement with what the replica holds.
    for (const CloudVaultReceipt& change : changes)
        CloudDownloadedBatch::requireStorableRevision(change);
    for (const CloudDownloadedObject& object : objects) {
        CloudDownloadedBatch::requireStorableRevision(object.receipt);
        if (object.record)
            CloudDownloadedBatch::requireStorableRevision(object.record->receipt());
    }

    std::int64_t nextCursor = previousCursor;
    try {
        nextCursor = verifyChangeSequence(changes, previousCursor);
    } catch (const CloudError&) {
        throw CloudReplicaError::checkpointRejected();
    }

    // The last change of a key stands for it.
    std::map<QString, const CloudVaultReceipt*> latest;
    for (const CloudVaultReceipt& change : changes)
        latest[cloudObjectKey(change.kind, change.id)] = &change;

    std::map<QString, CloudDownloadedObject> accepted;
    for (CloudDownloadedObject& object : objects) {
        if (!(object.scope == scope))
            throw CloudReplicaError::checkpointRejected();
        // What the factories guarantee: a record is the object as received,
        // and only an object without one was observed deleted. A record
        // stored under another receipt would no longer read back.
        if (object.record ? object.observedDeleted || !(object.record->receipt() == object.receipt)
                          : !object.observedDeleted)
            throw CloudReplicaError::checkpointRejected();
        const QString key = object.key();
        if (accepted.count(key))
            throw CloudReplicaError::checkpointRejected();
        const auto change = latest.find(key);
        if (change == latest.end() || change->second->isDeletion())
            throw CloudReplicaError::checkpointRejected();
        // The object as fetched is the change itself or a later version.
        change->second->matches(object.receipt);
        accepted.emplace(key, std::move(object));
    }

    for (const auto& [key, change] : latest)
        if (!change->isDeletion() && !accepted.count(key))
            throw CloudReplicaError::checkpointRejected();

    return CloudDownloadedBatch(scope, previousCursor, std::move(changes), nextCursor, std::move(accepted));
}

// --- applying a downloaded batch

void SQLiteCloudReplicaStore::applyDownloadedBatch(const CloudDownloadedBatch& batch, std::int64_t cursor)
{
    if (!(batch.scope() == scope_))
        throw CloudReplicaError(CloudReplicaError::Case::scopeMismatch);
    if (cursor != batch.nextCursor())
        throw CloudReplicaError::checkpointRejected();

    inTransaction([&] {
        // The cursor moves on only from the one the batch was checked
        // against, in one statement: no row changes when the stored cursor
        // is another (or missing), and the batch is refused before anything
        // else is judged. Whatever is refused later rolls the move back
        // with the rest.
        if (connection_->runChanging("UPDATE replica_meta SET cursor=? WHERE id=1 AND cursor=?",
                                     {cursor, batch.previousCursor()})
            != 1)
            throw CloudReplicaError::checkpointRejected();

        // The latest change of every object, in byte order of the keys.
        std::map<QByteArray, const CloudVaultReceipt*> latest;
        for (const CloudVaultReceipt& change : batch.changes())
            latest[keyBytes(change)] = &change;

        for (const auto& [bytes, change] : latest) {
            const auto found = batch.objects().find(QString::fromUtf8(bytes));
            const CloudDownloadedObject* object = found == batch.objects().end() ? nullptr : &found->second;

            const CloudVaultReceipt& incoming = object ? object->receipt : *change;
            const bool deletion = change->isDeletion() || (object && object->observedDeleted);

            const std::optional<ObjectRow> row = objectRow(incoming.kind, incoming.id);
            std::optional<CloudVaultReceipt> storedReceipt;
            if (row) {
                storedReceipt = this->storedReceipt(*row);
                if (storedReceipt)
                    storedReceipt->matches(incoming, true);

                // A deleted object never comes back.
                if (row->deleted && !deletion)
                    throw CloudReplicaError(CloudReplicaError::Case::deleted);

                // An older live version than the one held changes nothing.
                if (!deletion && row->revision && incoming.revision < *row->revision)
                    continue;

                // A pending edit survives only when it was made on this
                // version or a later one.
                if (row->snapshot) {
                    const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
                    if (deletion || !snapshot.causalBase || *snapshot.causalBase < incoming.revision)
                        throw CloudReplicaError(CloudReplicaError::Case::conflict);
                }

                // One revision has one content.
                if (!row->deleted && row->record && object && object->record && row->revision
                    && *row->revision == incoming.revision) {
                    const CloudVaultRecord held = CloudVaultRecord::decode(readStrictJSON(*row->record));
                    if (!(held == *object->record))
                        throw CloudReplicaError::checkpointRejected();
                }
            }

            // An observed deletion never moves the revision back.
            const CloudVaultReceipt& chosen =
                storedReceipt && object && object->observedDeleted && incoming.revision < storedReceipt->revision
                ? *storedReceipt
                : incoming;
            const QByteArray record = !object || !object->record || deletion ? chosen.storageEncoding()
                                                                              : object->record->storageEncoding();

            if (row)
                writeServerCopy(incoming.kind, incoming.id, chosen.revision, record, deletion);
            else
                insertObjectRow(incoming.kind, incoming.id, ObjectRow{chosen.revision, record, deletion, 0, std::nullopt});
        }
    });
}

} // namespace tw
