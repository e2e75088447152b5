// The replica's outbox: a pending local edit frozen into one complete
// upload (a PUT of a freshly sealed envelope or a DELETE) that keeps its
// mutation ID and body byte for byte until the service's receipt settles
// it; the listing the sync engine sends from; the record that the service
// holds no copy of an object; and the read of a verified server record.

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"

namespace tw {

namespace {

using Value = SQLiteReplicaConnection::Value;

[[noreturn]] void fail(CloudReplicaError::Case value)
{
    throw CloudReplicaError(value);
}

const char putMethod[] = "PUT";
const char deleteMethod[] = "DELETE";

// Returns nullptr both for a column past the end of the row and for one holding another type, so
// callers have a single corruption test for the two. The pointer leads into the row and lasts only
// as long as the row does.
template <class T> const T* columnAs(const SQLiteReplicaConnection::Row& row, std::size_t index)
{
    return index < row.size() ? std::get_if<T>(&row[index]) : nullptr;
}

} // namespace

namespace {

// The outbox row of kind/id as stored, its columns checked; none when there
// is no row.
struct OutboxRow {
    QString method;
    QByteArray body;
    // The object's local version when the upload was prepared. On commit it tells whether the user
    // has saved a newer edit since.
    std::int64_t localVersion = 0;
    QString mutationID;
};

// Checks column types and a positive version only; whether the method and body make a valid upload
// is left to CloudPreparedMutation::make in outboxEntry. The ID is matched as given, so callers
// pass it in the form the row was written with.
std::optional<OutboxRow> outboxRow(SQLiteReplicaConnection& connection, VaultObjectKind kind, const QString& id)
{
    const auto rows =
        connection.query("SELECT method,body,local_version,mutation_id FROM replica_outbox WHERE kind=? AND id=?",
                         {vaultwire::kindText(kind), id});
    if (rows.empty())
        return std::nullopt;
    const auto& row = rows.front();
    const QString* method = columnAs<QString>(row, 0);
    const QByteArray* body = columnAs<QByteArray>(row, 1);
    const std::int64_t* localVersion = columnAs<std::int64_t>(row, 2);
    const QString* mutationID = columnAs<QString>(row, 3);
    if (!method || !body || !localVersion || *localVersion <= 0 || !mutationID)
        fail(CloudReplicaError::Case::corrupt);
    return OutboxRow{*method, *body, *localVersion, *mutationID};
}

} // namespace

// Rebuilds the upload from the stored method and body and never seals again, which is what keeps a
// retry identical to the first attempt.
std::optional<SQLiteCloudReplicaStore::OutboxEntry> SQLiteCloudReplicaStore::outboxEntry(VaultObjectKind kind,
                                                                                          const QString& id)
{
    std::optional<OutboxRow> row = outboxRow(connection(), kind, id);
    if (!row)
        return std::nullopt;
    CloudPreparedMutation mutation = CloudPreparedMutation::make(scope(), kind, id, row->method, row->body);
    // The mutation was made without the mutation_id column, so its ID comes from the stored
    // request itself. A difference means that the column and the body no longer describe the same
    // upload.
    if (mutation.mutationID() != row->mutationID)
        fail(CloudReplicaError::Case::corrupt);
    return OutboxEntry{std::move(mutation), row->localVersion};
}

// Confirms that the outbox still holds exactly this upload, body bytes included, and gives the
// local version it was prepared from. No row and a differing row both return none, which
// commitUploadedMutation treats as a rejected receipt.
std::optional<std::int64_t> SQLiteCloudReplicaStore::storedUploadVersion(const CloudPreparedMutation& mutation)
{
    const std::optional<OutboxRow> row = outboxRow(connection(), mutation.kind(), mutation.id());
    if (!row || row->method != mutation.method() || row->body != mutation.body()
        || row->mutationID != mutation.mutationID())
        return std::nullopt;
    return row->localVersion;
}

// Revision 0 means "known to be absent", while a null revision means "not known". The difference
// matters to prepareMutation: it throws unknownBase on null, but on 0 it goes ahead and the first
// upload becomes revision 1.
void SQLiteCloudReplicaStore::markRemoteMissing(VaultObjectKind kind, const QString& id)
{
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    // The same UUID in capitals must reach the same row, so lookups and inserts below use the
    // lower-case form.
    const QString objectID = id.toLower();
    inTransaction([&] {
        if (const std::optional<ObjectRow> row = objectRow(kind, objectID)) {
            if (row->deleted)
                fail(CloudReplicaError::Case::deleted);
            // The service cannot lose an object this replica has seen.
            if (row->revision && *row->revision != 0)
                fail(CloudReplicaError::Case::checkpointRejected);
            // Reached only with a null or zero revision, so calling this twice is harmless. Only
            // the revision column changes; a pending edit stays.
            connection().run("UPDATE replica_objects SET server_revision=0 WHERE kind=? AND id=?",
                             {vaultwire::kindText(kind), objectID});
        } else {
            // The new row carries no pending edit, so prepareMutation returns none for it until
            // one is saved.
            insertObjectRow(kind, objectID, ObjectRow{0, std::nullopt, false, 0, std::nullopt});
        }
    });
}

// Returns none when there is nothing to send and throws when there is an edit that may not go out
// as things stand. An upload already in the outbox is returned before the root is looked at, so it
// keeps its old key epoch even when a newer root is passed; resealRejectedMutation is what turns
// such an upload back into an edit.
std::optional<CloudPreparedMutation> SQLiteCloudReplicaStore::prepareMutation(VaultObjectKind kind, const QString& id,
                                                                              const VaultRootKey& root)
{
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    const QString objectID = id.toLower();
    // Reading the edit and queueing its upload share one transaction, so the stored local version
    // belongs to the very snapshot that was sealed.
    return inTransactionReturning([&]() -> std::optional<CloudPreparedMutation> {
        // A prepared upload is frozen: the same request every time.
        if (std::optional<OutboxEntry> stored = outboxEntry(kind, objectID))
            return std::move(stored->mutation);

        // A conflict copy standing for a deletion the user has not
        // confirmed is never uploaded, nor a version a pass of this
        // computer replaced (it stays here until the user restores it).
        const auto intents = connection().query("SELECT intent FROM replica_conflicts WHERE kind=? AND copy_id=?",
                                                {vaultwire::kindText(kind), objectID});
        // No conflict row means an ordinary object. A copy with an intent other than the two below
        // is uploaded like one.
        if (!intents.empty()) {
            const QString* intent = columnAs<QString>(intents.front(), 0);
            if (intent && (*intent == QLatin1String("pendingDeletion") || *intent == QLatin1String("replacedValue")))
                return std::nullopt;
        }

        const std::optional<ObjectRow> row = objectRow(kind, objectID);
        if (!row || !row->snapshot)
            return std::nullopt;
        if (row->deleted)
            fail(CloudReplicaError::Case::deleted);
        // Without a known server revision there is no base to name in the request. Either a server
        // copy or markRemoteMissing has to supply it first.
        if (!row->revision)
            fail(CloudReplicaError::Case::unknownBase);
        // Taking this as 7, an edit with causal base 7 goes on and is sealed as revision 8, while
        // one with base 5 is a conflict. An edit without a base counts as 0.
        const std::uint64_t serverRevision = *row->revision;

        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
        const std::uint64_t minimum = minimumEpoch();
        // The version is held both in the row and inside the snapshot, and the two must agree. The
        // epoch test keeps new uploads from being sealed under a key older than the minimum that
        // migrationCheckpoint has set.
        if (snapshot.localVersion != row->localVersion || root.keyEpoch() < minimum)
            fail(CloudReplicaError::Case::corrupt);
        // The edit must build on the server copy as it stands: on revision
        // 0 for an object made here, else on exactly its base.
        if (serverRevision != snapshot.causalBase.value_or(0))
            fail(CloudReplicaError::Case::conflict);

        // An empty payload is not a failure: it stands for a pending deletion and leads to the
        // DELETE branch.
        const std::optional<VaultPayload> payload = snapshot.open(scope(), kind, objectID, root);
        // The edit's own ID becomes the mutation ID, which is how commitUploadedMutation later
        // recognises the edit that was sent.
        const QString mutationID = snapshot.editID.toLower();
        std::optional<CloudPreparedMutation> mutation;
        if (payload) {
            if (!vaultwire::isUUIDText(objectID) || !vaultwire::isUUIDText(snapshot.editID) || root.keyEpoch() == 0)
                throw VaultError::invalidEnvelope();
            // Tested before adding one, so the new revision can reach maximumCounter but not pass
            // it.
            if (serverRevision >= vaultwire::maximumCounter)
                throw VaultError::invalidEnvelope();
            const std::uint64_t revision = serverRevision + 1;
            const VaultSealContext context =
                VaultSealContext::make(scope(), kind, objectID, root.keyEpoch(), revision, mutationID);
            const VaultEnvelope envelope = VaultCrypto::sealPayload(*payload, context, root);
            if (envelope.vaultID() != scope().vaultID)
                throw VaultError::invalidScope();
            if (envelope.revision() != revision)
                throw VaultError::invalidEnvelope();
            // These bytes are what the outbox keeps and what storedUploadVersion compares, so the
            // encoding must not be produced anew for a retry.
            QByteArray body = VaultMutation::make(serverRevision, envelope).storageEncoding();
            mutation = CloudPreparedMutation::make(scope(), envelope.kind(), envelope.id(),
                                                   QLatin1String(putMethod), std::move(body));
        } else {
            if (serverRevision == 0) {
                // The service never had the object: the deletion is complete
                // without a request.
                writeLocalEdit(kind, objectID, std::nullopt, std::nullopt);
                return std::nullopt;
            }
            // A deletion seals nothing, but it still names the base revision and key epoch,
            // because the receipt is checked against both.
            QByteArray body = VaultDeleteWire::storageEncoding(mutationID, serverRevision, root.keyEpoch());
            mutation = CloudPreparedMutation::make(scope(), kind, objectID, QLatin1String(deleteMethod),
                                                   std::move(body));
        }

        // The row's local version is frozen along with the request. If 4 is stored here and the
        // object has reached 5 by the time the receipt arrives, the newer edit survives the
        // commit.
        connection().run("INSERT INTO replica_outbox(kind,id,method,body,local_version,mutation_id) "
                         "VALUES(?,?,?,?,?,?)",
                         {vaultwire::kindText(kind), objectID, mutation->method(), mutation->body(),
                          std::int64_t{row->localVersion}, mutation->mutationID()});
        return mutation;
    });
}

// The cursor is the "kind/id" text of the last entry already seen and is itself excluded. Without
// one, the empty text sorts before every key, so the listing starts at the beginning.
std::vector<CloudPreparedMutation> SQLiteCloudReplicaStore::outboxPage(const std::optional<QString>& after, int limit)
{
    if (limit < 1 || limit > 1000)
        fail(CloudReplicaError::Case::corrupt);
    return underLease([&] {
        const auto rows = connection().query(
            "SELECT kind,id,method,body,mutation_id FROM replica_outbox WHERE (kind||'/'||id)>? "
            "ORDER BY kind,id LIMIT ?",
            {after.value_or(QString()), std::int64_t{limit}});
        std::vector<CloudPreparedMutation> page;
        page.reserve(rows.size());
        for (const auto& row : rows) {
            const QString* kindText = columnAs<QString>(row, 0);
            const QString* id = columnAs<QString>(row, 1);
            const QString* method = columnAs<QString>(row, 2);
            const QByteArray* body = columnAs<QByteArray>(row, 3);
            const QString* mutationID = columnAs<QString>(row, 4);
            // One unreadable row fails the whole page; skipping it would leave an edit unsent
            // without notice.
            if (!kindText || !id || !method || !body || !mutationID)
                fail(CloudReplicaError::Case::corrupt);
            const std::optional<VaultObjectKind> kind = vaultObjectKind(kindText->toStdString());
            if (!kind)
                fail(CloudReplicaError::Case::corrupt);
            CloudPreparedMutation mutation = CloudPreparedMutation::make(scope(), *kind, *id, *method, *body);
            // The same cross-check as in outboxEntry, repeated because this listing reads the
            // table directly.
            if (mutation.mutationID() != *mutationID)
                fail(CloudReplicaError::Case::corrupt);
            page.push_back(std::move(mutation));
        }
        return page;
    });
}

// Settles one upload: the server copy is recorded, the edit it carried retires and the outbox row
// goes, all in one transaction. Any refusal is thrown before the first write.
void SQLiteCloudReplicaStore::commitUploadedMutation(const CloudPreparedMutation& mutation,
                                                     const CloudVaultReceipt& receipt)
{
    if (!(mutation.scope() == scope()))
        fail(CloudReplicaError::Case::scopeMismatch);
    const bool deletion = mutation.method() == QLatin1String(deleteMethod);
    // The receipt must answer this very request. For an upload expecting revision 7 only revision
    // 8 fits, with the same object and key epoch, and a deletion receipt only for a DELETE.
    if (receipt.kind != mutation.kind() || receipt.id != mutation.id() || receipt.keyEpoch != mutation.keyEpoch()
        || receipt.revision != mutation.expectedRevision() + 1 || receipt.isDeletion() != deletion)
        fail(CloudReplicaError::Case::checkpointRejected);

    inTransaction([&] {
        const std::optional<std::int64_t> storedVersion = storedUploadVersion(mutation);
        // Committing the same upload twice ends here, since the first commit removed its row.
        if (!storedVersion)
            fail(CloudReplicaError::Case::checkpointRejected);
        const std::optional<ObjectRow> row = objectRow(mutation.kind(), mutation.id());
        if (!row)
            fail(CloudReplicaError::Case::checkpointRejected);
        // A deletion recorded while the PUT was under way wins; the receipt of the PUT must not
        // bring the object back.
        if (row->deleted && !receipt.isDeletion())
            fail(CloudReplicaError::Case::deleted);
        if (const std::optional<CloudVaultReceipt> current = storedReceipt(*row))
            current->matches(receipt, true);

        const QString kindText = vaultwire::kindText(mutation.kind());
        // The receipt's server copy, unless a later one came down the feed
        // before this commit (that one stays).
        std::optional<QByteArray> serverRecord;
        // With a receipt for revision 8, a row at 7, at 8 or without a revision takes the new
        // copy. A row already at 9 keeps its own, and serverRecord stays empty.
        if (!row->revision || receipt.revision >= *row->revision) {
            if (deletion) {
                serverRecord = receipt.storageEncoding();
            } else {
                const VaultMutation body = mutation.upload();
                // The record is put together from the receipt and the envelope that was sent, so
                // nothing has to be downloaded.
                const CloudVaultRecord record = CloudVaultRecord::make(receipt, body.envelope());
                // The feed may have delivered this same revision already. Both copies must then be
                // equal, because one revision cannot stand for two contents.
                if (row->revision && *row->revision == receipt.revision && !row->deleted && row->record) {
                    const CloudVaultRecord held = CloudVaultRecord::decode(readStrictJSON(*row->record));
                    if (!(held == record))
                        fail(CloudReplicaError::Case::checkpointRejected);
                }
                serverRecord = record.storageEncoding();
            }
        }

        // The uploaded edit retires; one saved after the preparation stays
        // and is prepared later.
        bool retiresEdit = false;
        // The edit retires only if the local version has not moved since the preparation and the
        // snapshot still carries the uploaded mutation ID.
        if (row->localVersion == *storedVersion && row->snapshot) {
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
            if (snapshot.localVersion != *storedVersion)
                fail(CloudReplicaError::Case::corrupt);
            retiresEdit = snapshot.editID == mutation.mutationID();
        }

        // The server copy and the retiring edit change in the same two
        // statements.
        if (serverRecord)
            writeServerCopy(mutation.kind(), mutation.id(), receipt.revision, serverRecord, receipt.isDeletion(),
                            retiresEdit);
        else if (retiresEdit)
            writeLocalEdit(mutation.kind(), mutation.id(), std::nullopt, std::nullopt);
        // The row goes even when a newer edit stays. While it remained, prepareMutation would keep
        // returning the old upload and never reach that edit.
        connection().run("DELETE FROM replica_outbox WHERE kind=? AND id=?", {kindText, mutation.id()});
    });
}

// Returns none alike for an unknown object, a deleted one and one without a server copy. The ID is
// not lower-cased here, so it must be given as stored. The payload is not opened; rekeyMutation
// does that with the root of the record's epoch.
std::optional<CloudVaultRecord> SQLiteCloudReplicaStore::serverRecord(VaultObjectKind kind, const QString& id)
{
    return underLease([&]() -> std::optional<CloudVaultRecord> {
        const std::optional<ObjectRow> row = objectRow(kind, id);
        if (!row || row->deleted || !row->record)
            return std::nullopt;
        CloudVaultRecord record = CloudVaultRecord::decode(readStrictJSON(*row->record));
        // The record names its own object and vault, so one stored under the wrong key is refused
        // rather than returned as the object asked for.
        if (record.receipt().kind != kind || record.receipt().id != id
            || record.envelope().vaultID() != scope().vaultID)
            throw CloudError::invalidResponse();
        return record;
    });
}

} // namespace tw
