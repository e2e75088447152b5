// Re-keying the replica when the vault moves to a new key epoch: local
// snapshots sealed again in place, server copies re-encrypted into PUT
// uploads queued in replica_rekey_outbox and adopted once the service
// confirms them, outbox uploads refused for their old epoch turned back into
// local edits, and the migration checkpoint that raises the minimum epoch
// once nothing older is left.

#include "cloud/CloudError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"

#include <QUuid>

#include <memory>
#include <vector>

namespace tw {
namespace {

using Value = SQLiteReplicaConnection::Value;

QString kindText(VaultObjectKind kind)
{
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

// A stored kind column: one of the six raw values, else corrupt.
VaultObjectKind storedKind(const Value& value)
{
    const QString* text = std::get_if<QString>(&value);
    if (!text)
        throw CloudReplicaError::corrupt();
    const QByteArray utf8 = text->toUtf8();
    const std::optional<VaultObjectKind> kind = vaultObjectKind(std::string_view(utf8.constData(), utf8.size()));
    if (!kind)
        throw CloudReplicaError::corrupt();
    return *kind;
}

const QString& storedText(const Value& value)
{
    const QString* text = std::get_if<QString>(&value);
    if (!text)
        throw CloudReplicaError::corrupt();
    return *text;
}

// The held root key of `epoch`, or nullptr.
const VaultRootKey* rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch)
{
    for (const VaultRootKey& root : roots)
        if (root.keyEpoch() == epoch)
            return &root;
    return nullptr;
}

const VaultRootKey& requireRoot(const VaultRootKeys& roots, std::uint64_t epoch)
{
    const VaultRootKey* root = rootOfEpoch(roots, epoch);
    if (!root)
        throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
    return *root;
}

// The edit a snapshot opened to, rebuilt around another root key.
CloudLocalEdit rebuiltEdit(std::optional<VaultPayload> payload, VaultObjectKind kind, const QString& id,
                           const VaultRootKey& root)
{
    if (payload)
        return CloudLocalEdit::put(std::move(*payload), root.duplicate());
    return CloudLocalEdit::remove(kind, id, root.duplicate());
}

// A stored server record as the replica wrote it (strict JSON, then the
// record's own decoder; their errors pass through).
CloudVaultRecord decodedRecord(const QByteArray& stored)
{
    return CloudVaultRecord::decode(readStrictJSON(stored));
}

// Rows of one page of resealLocalSnapshots: a snapshot may hold a 24 MiB
// conversation, so few at a time.
constexpr int resealPageSize = 32;
#define TW_RESEAL_SELECT                                                                                     \
    "SELECT kind,id,server_revision,server_deleted,local_version,local_snapshot,"                            \
    "EXISTS(SELECT 1 FROM replica_outbox WHERE replica_outbox.kind=replica_objects.kind "                    \
    "AND replica_outbox.id=replica_objects.id),record_row FROM replica_objects "                             \
    "LEFT JOIN replica_records USING(record_row) WHERE local_pending=1 "
constexpr const char* resealFirstPage = TW_RESEAL_SELECT "ORDER BY kind,id LIMIT ?";
constexpr const char* resealNextPage = TW_RESEAL_SELECT "AND (kind,id)>(?,?) ORDER BY kind,id LIMIT ?";
#undef TW_RESEAL_SELECT

// The snapshot keys of the held root keys in one scope, made the first
// time an epoch is asked for (missingRoot for an epoch none is held of).
class SnapshotKeys {
public:
    SnapshotKeys(const VaultScope& scope, const VaultRootKeys& roots) : scope_(scope), roots_(roots) {}

    const CloudLocalSnapshot::ObjectKeys& of(std::uint64_t epoch)
    {
        for (const auto& keys : keys_)
            if (keys->keyEpoch() == epoch)
                return *keys;
        keys_.push_back(std::make_unique<CloudLocalSnapshot::ObjectKeys>(requireRoot(roots_, epoch), scope_));
        return *keys_.back();
    }

private:
    const VaultScope& scope_;
    const VaultRootKeys& roots_;
    std::vector<std::unique_ptr<CloudLocalSnapshot::ObjectKeys>> keys_;
};

QString freshMutationID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

void SQLiteCloudReplicaStore::resealLocalSnapshots(const VaultRootKey& root, const VaultRootKeys& roots)
{
    if (root.keyEpoch() < minimumEpoch())
        throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
    // The object keys of every epoch met and of `root`, each derived once
    // for the pass (the latter when a snapshot needs it).
    SnapshotKeys keys(scope_, roots);
    std::optional<CloudLocalSnapshot::ObjectKeys> sealingKeys;
    // The objects with a snapshot in key order, a page at a time (each row
    // read once, as objectRow reads it but without the server record, with
    // whether an upload is prepared); a snapshot sealed again keeps its key,
    // so the pages after it stay as they were.
    std::optional<std::pair<QString, QString>> after;
    SQLiteReplicaConnection::BlobWriter snapshots(connection(), "replica_records", "local_snapshot");
    for (;;) {
        const auto rows = after ? connection().query(resealNextPage,
                                                     {after->first, after->second, std::int64_t(resealPageSize)})
                                : connection().query(resealFirstPage, {std::int64_t(resealPageSize)});
        // The edit IDs and nonces of the page's seals, drawn at once; row i
        // uses its own share.
        const QByteArray random = rows.empty() ? QByteArray() : CloudLocalSnapshot::sealRandom(qsizetype(rows.size()));
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const auto& row = rows[index];
            if (row.size() != 8)
                throw CloudReplicaError::corrupt();
            const VaultObjectKind kind = storedKind(row[0]);
            const QString& id = storedText(row[1]);
            const std::int64_t* revision = std::get_if<std::int64_t>(&row[2]);
            const std::int64_t* localVersion = std::get_if<std::int64_t>(&row[4]);
            const QByteArray* stored = std::get_if<QByteArray>(&row[5]);
            const std::int64_t* prepared = std::get_if<std::int64_t>(&row[6]);
            const std::int64_t* rowID = std::get_if<std::int64_t>(&row[7]);
            if ((revision && *revision < 0) || !std::get_if<std::int64_t>(&row[3]) || !localVersion
                || *localVersion < 0 || !stored || !prepared || !rowID)
                throw CloudReplicaError::corrupt();

            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*stored);
            std::optional<VaultPayload> payload = snapshot.open(scope_, kind, id, keys.of(snapshot.keyEpoch));
            if (snapshot.keyEpoch == root.keyEpoch())
                continue;
            if (*prepared != 0 && outboxEntry(kind, id))
                throw CloudReplicaError(CloudReplicaError::Case::conflict);
            if (!sealingKeys)
                sealingKeys.emplace(root, scope_);
            const CloudLocalSnapshot resealed =
                CloudLocalSnapshot::seal(rebuiltEdit(std::move(payload), kind, id, root), scope_,
                                         snapshot.localVersion, snapshot.causalBase, *sealingKeys,
                                         QByteArrayView(random).sliced(qsizetype(index) * CloudLocalSnapshot::sealRandomBytes,
                                                                       CloudLocalSnapshot::sealRandomBytes));
            // The records row just read, found again by its row id (steady
            // inside the transaction) instead of through the object's key. A
            // snapshot sealed again is as long as before unless a number in
            // its header grew a digit: then it is written over in place,
            // which leaves the record, the object's small columns and
            // whether an edit is pending as they are (it stays pending).
            const QByteArray encoded = resealed.encoded();
            if (!snapshots.overwrite(*rowID, encoded))
                replaceLocalSnapshot(*rowID, encoded);
        }
        if (rows.size() < std::size_t(resealPageSize))
            return;
        after.emplace(storedText(rows.back()[0]), storedText(rows.back()[1]));
    }
}

std::vector<CloudPreparedMutation> SQLiteCloudReplicaStore::rekeyOutboxPage(const std::optional<QString>& after,
                                                                            int limit)
{
    if (limit < 1 || limit > 100)
        throw CloudReplicaError::corrupt();
    return underLease([&] {
        const auto rows = connection().query(
            "SELECT kind,id,body FROM replica_rekey_outbox WHERE (kind||'/'||id)>? ORDER BY kind,id LIMIT ?",
            {after.value_or(QString()), static_cast<std::int64_t>(limit)});
        std::vector<CloudPreparedMutation> page;
        page.reserve(rows.size());
        for (const auto& columns : rows) {
            if (columns.size() != 3)
                throw CloudReplicaError::corrupt();
            const VaultObjectKind kind = storedKind(columns[0]);
            const QString& id = storedText(columns[1]);
            const QByteArray* body = std::get_if<QByteArray>(&columns[2]);
            if (!body)
                throw CloudReplicaError::corrupt();
            page.push_back(CloudPreparedMutation::make(scope_, kind, id, QStringLiteral("PUT"), *body));
        }
        return page;
    });
}

std::optional<CloudPreparedMutation> SQLiteCloudReplicaStore::rekeyMutation(VaultObjectKind kind, const QString& id,
                                                                            const VaultRootKeys& roots,
                                                                            const VaultRootKey& root)
{
    return inTransactionReturning([&]() -> std::optional<CloudPreparedMutation> {
        // An upload prepared earlier and not yet confirmed goes out again
        // unchanged: the service may already hold it.
        const auto queued =
            connection().query("SELECT body FROM replica_rekey_outbox WHERE kind=? AND id=?", {kindText(kind), id});
        if (!queued.empty()) {
            const QByteArray* body = queued.front().empty() ? nullptr : std::get_if<QByteArray>(&queued.front()[0]);
            if (!body)
                throw CloudReplicaError::corrupt();
            return CloudPreparedMutation::make(scope_, kind, id, QStringLiteral("PUT"), *body);
        }
        if (outboxEntry(kind, id))
            throw CloudReplicaError(CloudReplicaError::Case::conflict);
        const std::optional<CloudVaultRecord> record = serverRecord(kind, id);
        if (!record)
            return std::nullopt;
        const VaultEnvelope& old = record->envelope();
        if (old.keyEpoch() >= root.keyEpoch())
            return std::nullopt;
        const VaultPayload payload = VaultCrypto::openPayload(old, requireRoot(roots, old.keyEpoch()), scope_);

        const std::uint64_t oldRevision = record->receipt().revision;
        // The context refuses an id or mutation ID that is no UUID and an
        // epoch or revision outside 1 to 2^63 - 1 (invalidEnvelope).
        const VaultSealContext context =
            VaultSealContext::make(scope_, kind, id.toLower(), root.keyEpoch(), oldRevision + 1, freshMutationID());
        const VaultEnvelope envelope = VaultCrypto::sealPayload(payload, context, root);
        // Checks the vault (invalidScope) and that the new revision follows
        // the old one (invalidEnvelope), and builds the validated upload.
        CloudPreparedMutation mutation = CloudPreparedMutation::put(scope_, envelope, oldRevision);
        connection().run("INSERT INTO replica_rekey_outbox(kind,id,body) VALUES(?,?,?)",
                         {kindText(kind), id, mutation.body()});
        return mutation;
    });
}

void SQLiteCloudReplicaStore::commitRekeyedMutation(const CloudPreparedMutation& mutation,
                                                    const CloudVaultReceipt& receipt, const VaultRootKeys& roots,
                                                    const VaultRootKey& root)
{
    const auto rejected = [] { return CloudReplicaError::checkpointRejected(); };
    if (!(mutation.scope() == scope_) || mutation.method() != QLatin1String("PUT"))
        throw rejected();
    if (receipt.kind != mutation.kind() || receipt.id != mutation.id() || receipt.keyEpoch != mutation.keyEpoch()
        || receipt.revision != mutation.expectedRevision() + 1 || receipt.isDeletion())
        throw rejected();

    const VaultMutation body = mutation.upload();
    const CloudVaultRecord record = CloudVaultRecord::make(receipt, body.envelope());
    // The record as if it had come down the feed: another vault is
    // CloudError::invalidResponse, and it must open and hold a valid
    // payload (not kept).
    const CloudDownloadedObject object =
        CloudDownloadedObject::verified(record, requireRoot(roots, mutation.keyEpoch()), scope_);

    inTransaction([&] {
        const auto queued = connection().query("SELECT body FROM replica_rekey_outbox WHERE kind=? AND id=?",
                                               {kindText(mutation.kind()), mutation.id()});
        const QByteArray* stored =
            queued.empty() || queued.front().empty() ? nullptr : std::get_if<QByteArray>(&queued.front()[0]);
        if (!stored || *stored != mutation.body())
            throw rejected();
        if (!adoptRekeyedRecord(object, roots, root))
            throw CloudReplicaError(CloudReplicaError::Case::conflict);
        connection().run("DELETE FROM replica_rekey_outbox WHERE kind=? AND id=?",
                         {kindText(mutation.kind()), mutation.id()});
    });
}

bool SQLiteCloudReplicaStore::adoptRekeyedRecord(const CloudDownloadedObject& object, const VaultRootKeys& roots,
                                                 const VaultRootKey& root)
{
    if (!(object.scope == scope_) || !object.record)
        return false;
    const CloudVaultRecord& incoming = *object.record;
    const VaultObjectKind kind = incoming.receipt().kind;
    const QString& id = incoming.receipt().id;
    const std::optional<ObjectRow> row = objectRow(kind, id);
    if (!row || row->deleted || !row->record)
        return false;

    const CloudVaultRecord stored = decodedRecord(*row->record);
    stored.receipt().matches(incoming.receipt());
    if (stored == incoming)
        return true;

    if (stored.envelope().keyEpoch() >= incoming.envelope().keyEpoch())
        return false;
    const VaultRootKey* storedRoot = rootOfEpoch(roots, stored.envelope().keyEpoch());
    const VaultRootKey* incomingRoot = rootOfEpoch(roots, incoming.envelope().keyEpoch());
    if (!storedRoot || !incomingRoot)
        return false;
    const VaultPayload before = VaultCrypto::openPayload(stored.envelope(), *storedRoot, scope_);
    const VaultPayload after = VaultCrypto::openPayload(incoming.envelope(), *incomingRoot, scope_);
    if (!CloudSyncConflict::payloadsMatch(before, after))
        return false;
    if (outboxEntry(kind, id))
        return false;

    if (row->snapshot) {
        // A pending edit made on the old copy now builds on the new
        // revision of the same content.
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
        const VaultRootKey* snapshotRoot = rootOfEpoch(roots, snapshot.keyEpoch);
        if (snapshot.localVersion != row->localVersion || !snapshot.causalBase
            || *snapshot.causalBase != stored.receipt().revision || !snapshotRoot)
            throw CloudReplicaError(CloudReplicaError::Case::conflict);
        std::optional<VaultPayload> payload = snapshot.open(scope_, kind, id, *snapshotRoot);
        const CloudLocalSnapshot resealed =
            CloudLocalSnapshot::seal(rebuiltEdit(std::move(payload), kind, id, root), scope_, snapshot.localVersion,
                                     incoming.receipt().revision);
        replaceLocalSnapshot(kind, id, resealed.encoded());
    }
    writeServerCopy(kind, id, incoming.receipt().revision, incoming.storageEncoding(), row->deleted);
    return true;
}

void SQLiteCloudReplicaStore::removeRekeyEntry(VaultObjectKind kind, const QString& id, const QByteArray& body)
{
    connection().run("DELETE FROM replica_rekey_outbox WHERE kind=? AND id=? AND body=?", {kindText(kind), id, body});
}

void SQLiteCloudReplicaStore::resealRejectedMutation(const CloudPreparedMutation& mutation, const VaultRootKeys& roots,
                                                     const VaultRootKey& root)
{
    if (!(mutation.scope() == scope_) || mutation.keyEpoch() >= root.keyEpoch())
        throw CloudReplicaError::checkpointRejected();
    const VaultObjectKind kind = mutation.kind();
    const QString& id = mutation.id();
    inTransaction([&] {
        const auto entry = outboxEntry(kind, id);
        if (!entry || entry->mutation != mutation)
            throw CloudReplicaError::checkpointRejected();
        const std::optional<ObjectRow> row = objectRow(kind, id);
        if (!row)
            throw CloudReplicaError::checkpointRejected();
        if (row->snapshot) {
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
            const VaultRootKey* snapshotRoot = rootOfEpoch(roots, snapshot.keyEpoch);
            if (!snapshotRoot || snapshot.localVersion != row->localVersion)
                throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
            std::optional<VaultPayload> payload = snapshot.open(scope_, kind, id, *snapshotRoot);
            // The refused upload never landed: the edit builds on the
            // server copy the replica holds.
            const CloudLocalSnapshot resealed = CloudLocalSnapshot::seal(
                rebuiltEdit(std::move(payload), kind, id, root), scope_, row->localVersion, row->revision);
            replaceLocalSnapshot(kind, id, resealed.encoded());
        }
        connection().run("DELETE FROM replica_outbox WHERE kind=? AND id=?", {kindText(kind), id});
    });
}

CloudReplicaMigrationCheckpoint SQLiteCloudReplicaStore::migrationCheckpoint(const VaultRootKey& root)
{
    return inTransactionReturning([&] {
        if (!rekeyOutboxPage(std::nullopt, 1).empty())
            throw CloudReplicaError(CloudReplicaError::Case::conflict);

        for (const auto& columns : connection().query("SELECT kind,id FROM replica_objects")) {
            if (columns.size() != 2)
                throw CloudReplicaError::corrupt();
            const VaultObjectKind kind = storedKind(columns[0]);
            const QString& id = storedText(columns[1]);
            const std::optional<ObjectRow> row = objectRow(kind, id);
            if (!row)
                throw CloudReplicaError::corrupt();
            if (!row->deleted && row->record) {
                const CloudVaultRecord record = decodedRecord(*row->record);
                if (record.envelope().vaultID() != scope_.vaultID)
                    throw CloudError::invalidResponse();
                (void)VaultCrypto::openPayload(record.envelope(), root, scope_);
            }
            if (row->snapshot)
                (void)CloudLocalSnapshot::decode(*row->snapshot).open(scope_, kind, id, root);
        }

        for (const auto& columns : connection().query("SELECT kind,id FROM replica_outbox ORDER BY kind,id")) {
            if (columns.size() != 2)
                throw CloudReplicaError::corrupt();
            const VaultObjectKind kind = storedKind(columns[0]);
            const QString& id = storedText(columns[1]);
            const auto entry = outboxEntry(kind, id);
            if (!entry)
                throw CloudReplicaError::corrupt();
            if (entry->mutation.keyEpoch() != root.keyEpoch())
                throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
            if (entry->mutation.method() == QLatin1String("PUT")) {
                const VaultMutation put = entry->mutation.upload();
                (void)VaultCrypto::openPayload(put.envelope(), root, scope_);
            }
        }

        if (root.keyEpoch() < minimumEpoch())
            throw CloudReplicaError::checkpointRejected();
        connection().run("UPDATE replica_meta SET minimum_epoch=? WHERE id=1",
                         {static_cast<std::int64_t>(root.keyEpoch())});
        return CloudReplicaMigrationCheckpoint{scope_, root.keyEpoch(), lease_};
    });
}

} // namespace tw
