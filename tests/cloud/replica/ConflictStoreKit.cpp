/*
 * Seals test payloads into records, hands them to the replica store as downloaded batches, and
 * reads the stored rows back through separate raw connections. Receipts are numbered from the
 * fixture's cursor, and only applying a batch moves that cursor, so apply one record before
 * building the next. Local edits go straight to the store and leave the cursor alone.
 */
#include "cloud/replica/ConflictStoreKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/payload/PayloadTestDocuments.h"
#include "foundation/Uuid.h"

namespace tw::test {

namespace {

// One fixed time for every receipt, so none depends on the clock.
const QString committedAt = QStringLiteral("2026-03-01T09:20:00Z");

} // namespace

// Validates the canonical JSON again under the same kind, which gives a second payload without
// moving from the first.
VaultPayload clone(const VaultPayload& payload)
{
    return VaultPayload::validating(payload.canonicalJSON(), payload.kind());
}

// folder, scope and lease are declared before store, so they exist when open() uses them and
// outlive the store on destruction. Keep that order in the class.
ConflictReplica::ConflictReplica() : store(folder.open(scope, lease)) {}

VaultRootKeys ConflictReplica::roots() const
{
    VaultRootKeys keys;
    keys.push_back(root.duplicate());
    return keys;
}

CloudVaultRecord ConflictReplica::record(const VaultPayload& payload, std::uint64_t revision) const
{
    // The lower-case id goes into both the seal context and the receipt, so the two agree.
    const QString id = payload.id().toLower();
    const VaultSealContext context = VaultSealContext::make(scope, payload.kind(), id, root.keyEpoch(), revision,
                                                            uuidText(makeUuid()).toLower());
    VaultEnvelope envelope = VaultCrypto::sealPayload(payload, context, root);
    // With the cursor at 0 this is change 1. A second record built before the first is applied
    // would claim change 1 as well.
    CloudVaultReceipt receipt{payload.kind(), id, revision, root.keyEpoch(), cursor + 1, committedAt, std::nullopt};
    return CloudVaultRecord::make(std::move(receipt), std::move(envelope));
}

// Differs from the receipt in record() by its last field, which holds a time instead of nullopt;
// nothing is sealed for a deletion.
CloudVaultReceipt ConflictReplica::deletionReceipt(VaultObjectKind kind, const QString& id,
                                                     std::uint64_t revision) const
{
    return CloudVaultReceipt{kind, id.toLower(), revision, root.keyEpoch(), cursor + 1, committedAt, committedAt};
}

CloudDownloadedObject ConflictReplica::downloaded(const CloudVaultRecord& record) const
{
    return CloudDownloadedObject::verified(record, root, scope);
}

void ConflictReplica::applyServerCopy(const CloudVaultRecord& record)
{
    const CloudDownloadedBatch batch =
        SQLiteCloudReplicaStore::makeDownloadedBatch(scope, cursor, {record.receipt()}, {downloaded(record)});
    store->applyDownloadedBatch(batch, batch.nextCursor());
    // Reached only when the store took the batch; if it throws, the cursor keeps its old position.
    cursor = batch.nextCursor();
}

void ConflictReplica::applyServerDeletion(const CloudVaultReceipt& receipt)
{
    // A deletion has a receipt but no object to download, hence the empty list.
    const CloudDownloadedBatch batch = SQLiteCloudReplicaStore::makeDownloadedBatch(scope, cursor, {receipt}, {});
    store->applyDownloadedBatch(batch, batch.nextCursor());
    cursor = batch.nextCursor();
}

void ConflictReplica::edit(const VaultPayload& payload)
{
    // The store gets a clone and a duplicate key, so the caller's payload and the fixture's root
    // stay usable for later calls.
    store->apply(CloudLocalEdit::put(clone(payload), root.duplicate()));
}

void ConflictReplica::editDeletion(VaultObjectKind kind, const QString& id)
{
    store->apply(CloudLocalEdit::remove(kind, id, root.duplicate()));
}

ConflictReplica::~ConflictReplica()
{
    // Members are destroyed after this body, so the folder and its database file are still there
    // to be read.
    expectPendingMarksHeld(folder.file("replica.sqlite", scope));
}

QStringList ConflictReplica::tables()
{
    // The LEFT JOIN keeps objects without a record row. Joining text with NULL gives NULL in SQL,
    // so ifnull keeps one missing value from blanking the whole line. The fixed ordering lets two
    // calls be compared directly.
    QStringList rows = column("SELECT kind||'/'||id||' rev='||ifnull(server_revision,'none')||' del='||server_deleted"
                              "||' v='||local_version||' rec='||hex(ifnull(server_record,''))"
                              "||' snap='||hex(ifnull(local_snapshot,'')) FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id");
    rows += column("SELECT 'outbox '||kind||'/'||id||' '||method||' '||hex(body) FROM replica_outbox ORDER BY kind,id");
    rows += column("SELECT 'conflict '||kind||'/'||original_id||' '||copy_id||' v='||local_version||' '||reason||' '"
                   "||intent||' resolved='||resolved FROM replica_conflicts ORDER BY copy_id");
    return rows;
}

std::int64_t ConflictReplica::integer(const std::string& sql)
{
    RawDatabase database(folder.file("replica.sqlite", scope));
    return database.integer(sql);
}

QStringList ConflictReplica::column(const std::string& sql)
{
    RawDatabase database(folder.file("replica.sqlite", scope));
    return database.column(sql);
}

std::optional<CloudConflictCopy> ConflictReplica::forkConversation(const CloudConflictRemote& remote,
                                                                  std::int64_t localVersion)
{
    return store->forkConflictCopy(VaultObjectKind::conversation, conversationObjectID(), localVersion, remote,
                                   roots(), root);
}

std::string ConflictReplica::conversationColumn(const char* name)
{
    // The name is pasted into the SQL as it stands, so it must be valid there. A NULL column reads
    // "NULL", while a missing row gives an empty string through value(0).
    return column(std::string("SELECT ifnull(") + name
                  + ",'NULL') FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE kind='conversation' AND id='"
                  + conversationObjectID().toStdString() + "'")
        .value(0)
        .toStdString();
}

VaultPayload conversationTitled(const std::string& title)
{
    // Only the title changes, so every result is a version of the same conversation, under the id
    // conversationObjectID() returns.
    payload::Value document = payload::conversation();
    payload::set(document, "title", payload::str(title));
    return VaultPayload::validating(payload::bytes(document), VaultObjectKind::conversation);
}

VaultPayload credentialWithSecret(const QByteArray& secret)
{
    return VaultPayload::validating(payload::bytes(payload::credential(32, secret)), VaultObjectKind::credential);
}

QString conversationObjectID()
{
    return QString::fromStdString(payload::conversationID);
}

QString credentialObjectID()
{
    return QString::fromStdString(payload::credentialID);
}

} // namespace tw::test
