// The replica's conflict copies: the fork of a local edit the service
// refused (or that a downloaded change overtook) into a copy of its own,
// the adoption of the service's side, the absorption of a downloaded
// record that the pending edit already matches, the listing of unresolved
// conflicts and the resolution of a credential conflict.

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Uuid.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace tw {

namespace {

using Value = SQLiteReplicaConnection::Value;

// Largest page unresolvedConflicts() hands out: a limit of 1000 is accepted, 0 or 1001 is refused
// as corrupt rather than clamped.
constexpr int maximumConflictPage = 1000;

// The column list shared by the queries whose rows go to CloudConflictCopy::fromRow, so its order
// and that reader must change together. The trailing space lets each caller append its WHERE
// clause directly.
const char* const conflictColumns = "SELECT kind,original_id,copy_id,local_version,reason,intent FROM replica_conflicts ";

QString text(std::string_view raw)
{
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

CloudReplicaError replicaError(CloudReplicaError::Case value)
{
    return CloudReplicaError(value);
}

// A revision above 2^63 - 1 cannot be stored (SQLite's integers are
// signed): such an answer is refused before anything is written.
void requireStorableRevision(const CloudVaultReceipt& receipt)
{
    CloudDownloadedBatch::requireStorableRevision(receipt);
}

// An object carries a receipt of its own and, while it is live, the one inside its record; both
// are checked, since it is the record's revision that gets written.
void requireStorableRevisions(const CloudDownloadedObject& object)
{
    requireStorableRevision(object.receipt);
    if (object.record)
        requireStorableRevision(object.record->receipt());
}

// A remote side is either an object or a deletion, so deletion() is dereferenced only once
// object() came back null. A deletion without a receipt brings no revision and passes.
void requireStorableRevisions(const CloudConflictRemote& remote)
{
    if (const CloudDownloadedObject* object = remote.object())
        requireStorableRevisions(*object);
    else if (remote.deletion()->receipt)
        requireStorableRevision(*remote.deletion()->receipt);
}

// The result points into `roots` and is good only while that list is neither changed nor
// destroyed. Null means that no key of the epoch is held; the callers turn that into missingRoot.
const VaultRootKey* rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch)
{
    for (const VaultRootKey& root : roots)
        if (root.keyEpoch() == epoch)
            return &root;
    return nullptr;
}

// The payload of a record the service holds, opened for `scope` with the
// root key of its epoch (missingRoot without one).
VaultPayload openRecord(const CloudVaultRecord& record, const VaultRootKeys& roots, const VaultScope& scope)
{
    const VaultRootKey* key = rootOfEpoch(roots, record.receipt().keyEpoch);
    if (!key)
        throw replicaError(CloudReplicaError::Case::missingRoot);
    QByteArray plaintext = VaultCrypto::open(record.envelope(), *key, scope);
    // Wipes the decrypted bytes on every way out, including a throw from the validation below. It
    // is declared after `plaintext` and so destroyed before it, while the buffer still exists.
    struct Cleanse {
        QByteArray& bytes;
        ~Cleanse()
        {
            if (!bytes.isEmpty())
                OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
        }
    } cleanse{plaintext};
    // The payload is checked against the kind the envelope states. The result is built before
    // `cleanse` runs, so the wipe does not come too early.
    return VaultPayload::validating(plaintext, record.envelope().kind());
}

// The pending local edit of a row, opened: its payload, or nothing for a
// sealed deletion. The snapshot must carry the row's local version
// (corrupt) and a root key of its epoch must be held (missingRoot).
std::optional<VaultPayload> openLocalEdit(const QByteArray& stored, std::int64_t localVersion,
                                          const VaultRootKeys& roots, const VaultScope& scope, VaultObjectKind kind,
                                          const QString& id)
{
    const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(stored);
    // Opening a snapshot authenticates the version in its own header, not the one in the row; this
    // comparison ties the two together. A row at version 5 holding a snapshot sealed at 4 is
    // corrupt, and is reported so even when the key is missing as well.
    if (snapshot.localVersion != localVersion)
        throw CloudReplicaError::corrupt();
    const VaultRootKey* key = rootOfEpoch(roots, snapshot.keyEpoch);
    if (!key)
        throw replicaError(CloudReplicaError::Case::missingRoot);
    return snapshot.open(scope, kind, id, *key);
}

// Stores the service's side and removes the object's outbox row, so that no upload prepared from
// the superseded edit stays queued. It opens no transaction: the fork and the absorption call it
// inside theirs, which keeps the two writes together.
void writeServerState(SQLiteCloudReplicaStore& store, VaultObjectKind kind, const QString& id,
                      std::uint64_t revision, const std::optional<QByteArray>& record, bool deleted)
{
    store.writeServerCopy(kind, id, revision, record, deleted, true);
    store.connection().run("DELETE FROM replica_outbox WHERE kind=? AND id=?", {text(rawValue(kind)), id});
}

// The service's live record becomes the server copy of kind/id; it must
// follow the stored receipt, and at the same revision be the same record.
void adoptServerRecord(SQLiteCloudReplicaStore& store, VaultObjectKind kind, const QString& id,
                       const SQLiteCloudReplicaStore::ObjectRow& row, const CloudVaultRecord& fetched)
{
    requireStorableRevision(fetched.receipt());
    // A row already marked deleted takes no live record again. The ID comparison is exact, so `id`
    // must be spelled as in the receipt, in lower case for the callers that lower it first.
    if (row.deleted || fetched.receipt().kind != kind || fetched.receipt().id != id)
        throw CloudReplicaError::checkpointRejected();
    if (const std::optional<CloudVaultReceipt> stored = store.storedReceipt(row)) {
        stored->matches(fetched.receipt());
        // The same revision must mean the same record: with revision 7 stored, another record at 7
        // is rejected, while one at 8 skips this comparison. The check needs a stored record to
        // compare with.
        if (fetched.receipt().revision == stored->revision && row.record) {
            const CloudVaultRecord held = CloudVaultRecord::decode(readStrictJSON(*row.record));
            if (!(held == fetched))
                throw CloudReplicaError::checkpointRejected();
        }
    }
    writeServerState(store, kind, id, fetched.receipt().revision, fetched.storageEncoding(), false);
}

// The service's deletion (with its receipt when there is one) becomes the
// server copy of kind/id.
void adoptServerDeletion(SQLiteCloudReplicaStore& store, VaultObjectKind kind, const QString& id,
                         const SQLiteCloudReplicaStore::ObjectRow& row, const std::optional<CloudVaultReceipt>& receipt)
{
    // The revision and record to store come from the first source there is: the deletion's
    // receipt, else the receipt already stored, else the bare revision of the row with no record
    // at all.
    const std::optional<CloudVaultReceipt> stored = store.storedReceipt(row);
    std::uint64_t revision = 0;
    std::optional<QByteArray> record;
    if (receipt) {
        requireStorableRevision(*receipt);
        // The receipt has to be for this very object and has to be a deletion; a receipt of a live
        // version must not mark the row deleted.
        if (receipt->kind != kind || receipt->id != id || !receipt->isDeletion())
            throw CloudReplicaError::checkpointRejected();
        if (stored)
            stored->matches(*receipt);
        revision = receipt->revision;
        record = receipt->storageEncoding();
    } else if (stored) {
        // Without a new receipt the last known one is kept, so later answers can still be checked
        // against it. Only the receipt is encoded here, not the record it came with.
        revision = stored->revision;
        record = stored->storageEncoding();
    } else {
        // An object that never had a server revision is stored as deleted at revision 0.
        revision = row.revision.value_or(0);
    }
    writeServerState(store, kind, id, revision, record, true);
}

// Lower case because object IDs are stored and looked up that way, and because a snapshot refuses
// to be sealed or opened for an ID in upper case.
QString newCopyID()
{
    return uuidText(makeUuid()).toLower();
}

} // namespace

// Settles a refused edit in one transaction: the original ID takes the service's side and the
// local edit moves to a new ID. It returns the copy made now or by an earlier call for the same
// edit, or nothing when both sides agree and no copy is needed. Nothing therefore still means that
// the remote side was adopted.
std::optional<CloudConflictCopy> SQLiteCloudReplicaStore::forkConflictCopy(VaultObjectKind kind, const QString& id,
                                                                          std::int64_t localVersion,
                                                                          const CloudConflictRemote& remote,
                                                                          const VaultRootKeys& roots,
                                                                          const VaultRootKey& root)
{
    if (!(remote.scope() == scope_))
        throw replicaError(CloudReplicaError::Case::scopeMismatch);
    if (!vaultwire::isUUIDText(id) || localVersion <= 0)
        throw CloudReplicaError::corrupt();
    requireStorableRevisions(remote);
    const QString objectID = id.toLower();
    const QString kindText = text(rawValue(kind));

    return inTransactionReturning([&]() -> std::optional<CloudConflictCopy> {
        const std::optional<ObjectRow> row = objectRow(kind, objectID);
        // The caller names the edit it saw refused. If the user has edited since, say version 4
        // was refused and the row is at 5, the call ends in a conflict instead of forking an edit
        // the service never judged.
        if (!row || row->localVersion != localVersion)
            throw replicaError(CloudReplicaError::Case::conflict);

        // A fork that made a copy for this edit already: the same copy.
        const auto existing = connection_->query(
            (std::string(conflictColumns) + "WHERE kind=? AND original_id=? AND local_version=?").c_str(),
            {kindText, objectID, localVersion});
        // This lookup must stay ahead of the snapshot check: adopting the remote side drops the
        // pending edit, so a repeated call would otherwise find no snapshot and fail instead of
        // returning its copy.
        if (!existing.empty())
            return CloudConflictCopy::fromRow(existing.front());

        if (!row->snapshot)
            throw replicaError(CloudReplicaError::Case::conflict);
        // From here on an empty `local` means a pending deletion, not a missing edit.
        const std::optional<VaultPayload> local =
            openLocalEdit(*row->snapshot, localVersion, roots, scope_, kind, objectID);
        // The copy is sealed under `root`, so a key older than the replica's minimum epoch is
        // refused before anything is written. A repeated call has returned above and does not
        // depend on this.
        if (root.keyEpoch() < minimumEpoch())
            throw replicaError(CloudReplicaError::Case::missingRoot);

        // Stays as it is when the remote side is a deletion; a live remote record replaces it
        // below.
        CloudConflictReason reason = CloudConflictReason::permanentlyDeleted;
        if (const CloudDownloadedObject* object = remote.object()) {
            // The test for a record comes first because the others dereference it. Testing for the
            // key here as well means a record that cannot be opened ends the fork with both sides
            // unchanged.
            if (!object->record || object->record->receipt().kind != kind || object->record->receipt().id != objectID
                || !rootOfEpoch(roots, object->record->receipt().keyEpoch))
                throw replicaError(CloudReplicaError::Case::missingRoot);
            const VaultPayload remotePayload = openRecord(*object->record, roots, scope_);
            // Equal payloads leave nothing to preserve. `local` is tested first because a pending
            // deletion has no payload and never equals a live record.
            if (local && CloudSyncConflict::payloadsMatch(*local, remotePayload)) {
                adoptRemote(kind, objectID, *row, remote);
                return std::nullopt;
            }
            // A revision in the row shows that the service knew the object before this edit: with
            // revision 3 both sides changed it. With none, or 0, the object was made here under an
            // ID the service already uses for another.
            reason = row->revision.value_or(0) > 0 ? CloudConflictReason::concurrentChange
                                                   : CloudConflictReason::idCollision;
        } else if (!local) {
            // Both sides deleted the object.
            adoptRemote(kind, objectID, *row, remote);
            return std::nullopt;
        }

        const QString copyID = newCopyID();
        // A pending deletion is forked too: its copy holds no value, only a sealed deletion under
        // the new ID, and this intent tells it apart from a preserved value.
        CloudConflictIntent intent = CloudConflictIntent::pendingDeletion;
        std::optional<CloudLocalEdit> edit;
        if (local) {
            intent = CloudConflictIntent::preservedValue;
            edit.emplace(CloudLocalEdit::put(CloudSyncConflict::copyPayload(*local, copyID), root.duplicate()));
        } else {
            edit.emplace(CloudLocalEdit::remove(kind, copyID, root.duplicate()));
        }
        // The copy begins a history of its own at local version 1. It has no causal base because
        // the service has never seen its ID; passing 0 instead would be authenticated as a
        // different statement.
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::seal(*edit, scope_, 1, std::nullopt);

        // No server revision, no record, not deleted. The 1 must equal the version sealed into the
        // snapshot, or openLocalEdit() refuses the row as corrupt.
        insertObjectRow(kind, copyID, ObjectRow{std::nullopt, std::nullopt, false, 1, snapshot.encoded()});
        // local_version is the version of the original's edit, not the copy's 1. Together with
        // kind and original_id it is the key by which a repeated call finds this row.
        connection_->run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) "
                         "VALUES(?,?,?,?,?,?)",
                         {kindText, objectID, copyID, localVersion, text(rawValue(reason)), text(rawValue(intent))});
        // Adopted in the same transaction as the copy, so the pending edit is not given up without
        // its copy, and a remote side rejected here does not leave a copy behind.
        adoptRemote(kind, objectID, *row, remote);
        return CloudConflictCopy{kind, objectID, copyID, localVersion, reason, intent};
    });
}

// Picks the record or the deletion path for the original's row. It opens no transaction, so it
// must run inside the caller's, with `row` read in that same transaction; the checks against the
// stored receipt are made on `row`, not on a fresh read.
void SQLiteCloudReplicaStore::adoptRemote(VaultObjectKind kind, const QString& id, const ObjectRow& row,
                                          const CloudConflictRemote& remote)
{
    if (const CloudDownloadedObject* object = remote.object()) {
        requireStorableRevisions(*object);
        if (!object->record)
            throw CloudReplicaError::checkpointRejected();
        adoptServerRecord(*this, kind, id, row, *object->record);
    } else {
        adoptServerDeletion(*this, kind, id, row, remote.deletion()->receipt);
    }
}

// True means that the downloaded record needs no fork, either because it is stored already or
// because the pending edit says the same. False changes nothing and leaves the decision to the
// caller. Failures to read either side are thrown, not reported as false.
bool SQLiteCloudReplicaStore::absorbMatchingRemote(const CloudDownloadedObject& object, const VaultRootKeys& roots,
                                                   const VaultRootKey& /*current: nothing is sealed here*/)
{
    // A foreign scope or an object without a record is no error here, merely nothing this method
    // can absorb.
    if (!(object.scope == scope_) || !object.record)
        return false;
    requireStorableRevisions(object);
    const CloudVaultRecord& fetched = *object.record;
    const VaultObjectKind kind = fetched.receipt().kind;
    const QString& id = fetched.receipt().id;

    return inTransactionReturning([&]() -> bool {
        const std::optional<ObjectRow> row = objectRow(kind, id);
        if (!row)
            return false;
        // The record is already the server copy. The row may carry a pending edit made on top of
        // it; that edit is left alone, and the answer is true without comparing payloads.
        if (row->record && !row->deleted
            && CloudVaultRecord::decode(readStrictJSON(*row->record)) == fetched)
            return true;
        if (!row->snapshot)
            return false;
        const std::optional<VaultPayload> local =
            openLocalEdit(*row->snapshot, row->localVersion, roots, scope_, kind, id);
        // A pending deletion contradicts a live record, so it is never absorbed; treating it as a
        // match would silently bring the object back.
        if (!local)
            return false;
        // Opened last, after the checks that need no decryption of the remote side. A missing key
        // for the record's epoch throws missingRoot.
        const VaultPayload remotePayload = openRecord(fetched, roots, scope_);
        if (!CloudSyncConflict::payloadsMatch(*local, remotePayload))
            return false;
        // The pending edit carries nothing the service lacks: the record
        // becomes the server copy and the edit (with any frozen upload of
        // it) is dropped, as the fork does for matching payloads.
        adoptServerRecord(*this, kind, id, *row, fetched);
        return true;
    });
}

// Pages by key rather than by offset: the caller passes the last copy ID it received as `after`.
// Conflicts resolved between two calls thus make no later one be skipped. The query does not look
// at the intent.
std::vector<CloudConflictCopy> SQLiteCloudReplicaStore::unresolvedConflicts(const std::optional<QString>& after,
                                                                           int limit)
{
    if (limit < 1 || limit > maximumConflictPage)
        throw CloudReplicaError::corrupt();
    return underLease([&] {
        const auto rows = connection_->query(
            (std::string(conflictColumns) + "WHERE resolved=0 AND copy_id>? ORDER BY copy_id LIMIT ?").c_str(),
            {after.value_or(QStringLiteral("")), std::int64_t(limit)});
        std::vector<CloudConflictCopy> copies;
        copies.reserve(rows.size());
        for (const SQLiteReplicaConnection::Row& row : rows)
            copies.push_back(CloudConflictCopy::fromRow(row));
        return copies;
    });
}

// Compares the conflict with what the caller saw, then settles it. For keepLocal the copy's value
// becomes a new local edit of the original; for another selection the original stays as the
// service has it. Both ways end by marking the conflict resolved, in the same transaction.
void SQLiteCloudReplicaStore::resolveCredentialConflict(const QString& copyID, std::uint64_t expectedRevision,
                                                        std::int64_t expectedCopyVersion,
                                                        CloudCredentialConflictSelection selection,
                                                        const VaultRootKeys& roots, const VaultRootKey& root)
{
    if (!vaultwire::isUUIDText(copyID))
        throw CloudReplicaError::corrupt();
    const QString wantedCopy = copyID.toLower();
    constexpr VaultObjectKind credential = VaultObjectKind::credential;

    inTransaction([&] {
        // The kind is fixed, so the copy ID of any other kind of object, like one already
        // resolved, finds no row and ends in a conflict.
        const auto rows = connection_->query(
            (std::string(conflictColumns) + "WHERE kind='credential' AND copy_id=? AND resolved=0").c_str(),
            {wantedCopy});
        if (rows.empty())
            throw replicaError(CloudReplicaError::Case::conflict);
        const CloudConflictCopy conflict = CloudConflictCopy::fromRow(rows.front());

        const std::optional<ObjectRow> original = objectRow(credential, conflict.originalID);
        // The original must stand exactly at the revision the user was shown, and a row without a
        // revision equals none. A pending edit of it also refuses the call, because keepLocal
        // would overwrite that edit.
        if (!original || original->deleted || original->revision != expectedRevision || original->snapshot)
            throw replicaError(CloudReplicaError::Case::conflict);
        const std::optional<ObjectRow> copy = objectRow(credential, conflict.copyID);
        // Editing the copy raises its version: a choice made on version 1 does not apply once the
        // copy is at 2.
        if (!copy || copy->deleted || copy->localVersion != expectedCopyVersion)
            throw replicaError(CloudReplicaError::Case::conflict);
        // An upload of the original that is still queued could change the revision this choice
        // rests on.
        if (outboxEntry(credential, conflict.originalID))
            throw replicaError(CloudReplicaError::Case::conflict);

        // Both sides are opened whatever the selection, so a conflict with an unreadable side, or
        // one that is no credential, is not marked resolved.
        const std::optional<VaultPayload> originalSide = currentPayload(credential, conflict.originalID, roots);
        const std::optional<VaultPayload> copySide = currentPayload(credential, conflict.copyID, roots);
        if (!originalSide || !originalSide->get<VaultCredentialPayload>() || !copySide
            || !copySide->get<VaultCredentialPayload>())
            throw CloudReplicaError::corrupt();

        if (selection == CloudCredentialConflictSelection::keepLocal) {
            // The version limit keeps the addition below from overflowing a signed integer. It
            // raises the same error as a root key below the minimum epoch.
            if (original->localVersion >= std::numeric_limits<std::int64_t>::max()
                || root.keyEpoch() < minimumEpoch())
                throw replicaError(CloudReplicaError::Case::missingRoot);
            // Counts on from the original's own version, not from the copy's: an original at 4 and
            // a copy at 1 give 5.
            const std::int64_t nextVersion = original->localVersion + 1;
            const CloudLocalEdit edit = CloudLocalEdit::put(
                CloudSyncConflict::copyPayload(*copySide, conflict.originalID), root.duplicate());
            // The causal base is the revision checked above, so the edit states that it replaces
            // that version.
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::seal(edit, scope_, nextVersion, expectedRevision);
            writeLocalEdit(credential, conflict.originalID, nextVersion, snapshot.encoded());
        }
        // Only the mark changes; the copy's object row stays. Once resolved is 1,
        // blockedCredentialIDs() no longer reports either credential on account of this row.
        connection_->run("UPDATE replica_conflicts SET resolved=1 WHERE kind='credential' AND copy_id=?",
                         {conflict.copyID});
    });
}

} // namespace tw

// ---- versions a sync pass replaced ------------------------------------------

namespace tw {

namespace {

// Must remain the same text as the literal in the query of blockedCredentialIDs(), which leaves
// these rows out; otherwise a kept old version would block its credential from being bound.
constexpr const char* replacedIntent = "replacedValue";

// The credential IDs a record names, in lower case.
std::vector<QString> namedCredentials(const VaultPayload& record)
{
    // A connection may name several credentials, a model profile at most one, and other kinds give
    // an empty list. The record's order is kept, and callers stop at the first ID that has a kept
    // copy.
    std::vector<QString> ids;
    if (const auto* connection = record.get<VaultConnectionPayload>()) {
        for (const std::string& id : connection->credentialIDs)
            ids.push_back(QString::fromStdString(id).toLower());
    } else if (const auto* profile = record.get<VaultModelProfilePayload>()) {
        if (profile->credentialID)
            ids.push_back(QString::fromStdString(*profile->credentialID).toLower());
    }
    return ids;
}

} // namespace

// Keys are the kind's stored text with the copy ID, the form bindingSnapshot() builds to skip
// these objects. It takes no lease itself; that caller wraps it in underLease().
std::set<std::pair<QString, QString>> SQLiteCloudReplicaStore::replacedCopyKeys()
{
    std::set<std::pair<QString, QString>> keys;
    for (const auto& row :
         connection_->query("SELECT kind,copy_id FROM replica_conflicts WHERE intent=?", {QString::fromLatin1(replacedIntent)})) {
        // The width is tested before a column is touched, so a short row ends up as corrupt like
        // one of the wrong type.
        const auto* kind = row.size() == 2 ? std::get_if<QString>(&row[0]) : nullptr;
        const auto* copy = row.size() == 2 ? std::get_if<QString>(&row[1]) : nullptr;
        if (!kind || !copy)
            throw CloudReplicaError::corrupt();
        keys.emplace(*kind, *copy);
    }
    return keys;
}

// Stores a version that a pass replaced as a new object under its own ID, with a conflict row
// pointing to the original, and does the same for its credential when one is given. The original's
// row is not touched. Both copies are written in one transaction, so a half-kept pair cannot
// remain.
CloudConflictCopy SQLiteCloudReplicaStore::keepReplacedVersion(const VaultPayload& record,
                                                               const std::optional<VaultPayload>& credential,
                                                               const VaultRootKey& root)
{
    const VaultObjectKind kind = record.kind();
    // A credential is not accepted as the record itself; it is kept only as the companion of one.
    if (kind != VaultObjectKind::connection && kind != VaultObjectKind::modelProfile
        && kind != VaultObjectKind::conversation)
        throw CloudReplicaError::corrupt();
    if (credential && credential->kind() != VaultObjectKind::credential)
        throw CloudReplicaError::corrupt();
    const QString originalID = record.id().toLower();
    if (!vaultwire::isUUIDText(originalID) || (credential && !vaultwire::isUUIDText(credential->id())))
        throw CloudReplicaError::corrupt();

    return inTransactionReturning([&]() -> CloudConflictCopy {
        if (root.keyEpoch() < minimumEpoch())
            throw replicaError(CloudReplicaError::Case::missingRoot);
        // One local version for both rows, above every conflict of either
        // original, so that the pair is found again together.
        std::vector<std::pair<VaultObjectKind, QString>> originals{{kind, originalID}};
        if (credential)
            originals.emplace_back(VaultObjectKind::credential, credential->id().toLower());
        // The highest version counts conflicts of every intent, resolved ones included. With 3 for
        // the connection and 5 for its credential both new rows get 6; with no earlier conflict
        // MAX gives 0 and they get 1.
        std::int64_t version = 1;
        for (const auto& [each, id] : originals) {
            const auto rows = connection_->query(
                "SELECT COALESCE(MAX(local_version),0) FROM replica_conflicts WHERE kind=? AND original_id=?",
                {text(rawValue(each)), id});
            const auto* highest = rows.empty() || rows.front().empty() ? nullptr
                                                                       : std::get_if<std::int64_t>(&rows.front()[0]);
            if (!highest || *highest >= std::numeric_limits<std::int64_t>::max())
                throw CloudReplicaError::corrupt();
            version = std::max(version, *highest + 1);
        }
        // Captures `version` by reference, so it must run after the loop has settled the number
        // for both originals.
        auto keep = [&](const VaultPayload& payload) {
            const VaultObjectKind each = payload.kind();
            const QString copyID = newCopyID();
            const CloudLocalEdit edit =
                CloudLocalEdit::put(CloudSyncConflict::payloadUnder(payload, copyID), root.duplicate());
            // This 1 is the version of the copy as an object; `version` below goes only into the
            // conflict row, where it pairs record and credential.
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::seal(edit, scope_, 1, std::nullopt);
            insertObjectRow(each, copyID, ObjectRow{std::nullopt, std::nullopt, false, 1, snapshot.encoded()});
            const QString original = payload.id().toLower();
            connection_->run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) "
                             "VALUES(?,?,?,?,?,?)",
                             {text(rawValue(each)), original, copyID, version,
                              text(rawValue(CloudConflictReason::concurrentChange)),
                              QString::fromLatin1(replacedIntent)});
            return CloudConflictCopy{each,
                                     original,
                                     copyID,
                                     version,
                                     CloudConflictReason::concurrentChange,
                                     CloudConflictIntent::replacedValue};
        };
        // Only the record's copy is returned. The credential's copy is found later through its
        // original ID and the shared version.
        CloudConflictCopy kept = keep(record);
        if (credential)
            keep(*credential);
        return kept;
    });
}

// Lists the records alone; a kept credential is reached through its record in replacedVersion().
// Unlike unresolvedConflicts() the list is not paged.
std::vector<CloudConflictCopy> SQLiteCloudReplicaStore::replacedVersions()
{
    return underLease([&] {
        const auto rows = connection_->query(
            (std::string(conflictColumns) + "WHERE intent=? AND kind<>'credential' ORDER BY copy_id").c_str(),
            {QString::fromLatin1(replacedIntent)});
        std::vector<CloudConflictCopy> copies;
        copies.reserve(rows.size());
        for (const SQLiteReplicaConnection::Row& row : rows)
            copies.push_back(CloudConflictCopy::fromRow(row));
        return copies;
    });
}

namespace {

// The conflict rows of one kept version, gathered so that both copies can be removed together;
// `credential` stays empty when none was kept with the record.
struct KeptPair {
    CloudConflictCopy record;
    std::optional<CloudConflictCopy> credential;
};

} // namespace

// Reads a kept version back under its original IDs, ready to compare with or put in place of the
// current one. Nothing is written. A copy ID that names a credential, or no kept version, ends in
// a conflict.
SQLiteCloudReplicaStore::ReplacedVersion SQLiteCloudReplicaStore::replacedVersion(const QString& copyID,
                                                                                const VaultRootKeys& roots)
{
    if (!vaultwire::isUUIDText(copyID))
        throw CloudReplicaError::corrupt();
    const QString wanted = copyID.toLower();
    // Each query under the lease by itself: currentPayload takes the
    // lease's lock of its own.
    const auto rows = underLease([&] {
        return connection_->query(
            (std::string(conflictColumns) + "WHERE intent=? AND kind<>'credential' AND copy_id=?").c_str(),
            {QString::fromLatin1(replacedIntent), wanted});
    });
    if (rows.empty())
        throw replicaError(CloudReplicaError::Case::conflict);
    const CloudConflictCopy copy = CloudConflictCopy::fromRow(rows.front());
    // Kept versions are sealed as puts, so an empty payload, which would mean a pending deletion,
    // is treated as corrupt.
    std::optional<VaultPayload> kept = currentPayload(copy.kind, copy.copyID, roots);
    if (!kept)
        throw CloudReplicaError::corrupt();
    ReplacedVersion version{copy, CloudSyncConflict::payloadUnder(*kept, copy.originalID), std::nullopt};
    // The shared local version picks the credential kept with this record: for a record at 6, a
    // copy of the same credential from another pass at 4 is passed over.
    for (const QString& named : namedCredentials(version.record)) {
        const auto credentials = underLease([&] {
            return connection_->query(
                (std::string(conflictColumns)
                 + "WHERE intent=? AND kind='credential' AND original_id=? AND local_version=?")
                    .c_str(),
                {QString::fromLatin1(replacedIntent), named, copy.localVersion});
        });
        // A named credential without a kept copy is normal, since one is kept only when it was
        // handed in; the next name is tried.
        if (credentials.empty())
            continue;
        const CloudConflictCopy secret = CloudConflictCopy::fromRow(credentials.front());
        std::optional<VaultPayload> held = currentPayload(VaultObjectKind::credential, secret.copyID, roots);
        if (!held)
            throw CloudReplicaError::corrupt();
        version.credential.emplace(CloudSyncConflict::payloadUnder(*held, secret.originalID));
        // At most one credential was kept with the record, so the first match is the one.
        break;
    }
    return version;
}

// Ends the life of a kept version: with `restore` its values are first saved as new local edits of
// the originals, and in both cases the copies are deleted. One transaction covers it all, so the
// copies do not vanish unless the restored edits are stored too.
void SQLiteCloudReplicaStore::settleReplacedVersion(const QString& copyID, bool restore, const VaultRootKeys& roots,
                                                    const VaultRootKey& root)
{
    if (!vaultwire::isUUIDText(copyID))
        throw CloudReplicaError::corrupt();
    const QString wanted = copyID.toLower();
    inTransaction([&] {
        const auto rows = connection_->query(
            (std::string(conflictColumns) + "WHERE intent=? AND kind<>'credential' AND copy_id=?").c_str(),
            {QString::fromLatin1(replacedIntent), wanted});
        if (rows.empty())
            throw replicaError(CloudReplicaError::Case::conflict);
        KeptPair pair{CloudConflictCopy::fromRow(rows.front()), std::nullopt};
        // Opened even when the version is only discarded, so a copy that cannot be read raises its
        // error here and is not deleted.
        std::optional<VaultPayload> kept = currentPayload(pair.record.kind, pair.record.copyID, roots);
        if (!kept)
            throw CloudReplicaError::corrupt();
        VaultPayload record = CloudSyncConflict::payloadUnder(*kept, pair.record.originalID);
        std::optional<VaultPayload> credential;
        for (const QString& named : namedCredentials(record)) {
            const auto credentials = connection_->query(
                (std::string(conflictColumns)
                 + "WHERE intent=? AND kind='credential' AND original_id=? AND local_version=?")
                    .c_str(),
                {QString::fromLatin1(replacedIntent), named, pair.record.localVersion});
            if (credentials.empty())
                continue;
            pair.credential.emplace(CloudConflictCopy::fromRow(credentials.front()));
            std::optional<VaultPayload> held = currentPayload(VaultObjectKind::credential, pair.credential->copyID, roots);
            if (!held)
                throw CloudReplicaError::corrupt();
            credential.emplace(CloudSyncConflict::payloadUnder(*held, pair.credential->originalID));
            break;
        }
        if (restore) {
            // The credential goes first, so the record that names it is saved after it. Both are
            // saved under their original IDs, as ordinary local edits.
            if (credential)
                saveLocalEdit(CloudLocalEdit::put(std::move(*credential), root.duplicate()));
            // `record` is moved from here, and so is the credential above; the removal below works
            // from the conflict rows in `pair` alone.
            saveLocalEdit(CloudLocalEdit::put(std::move(record), root.duplicate()));
        }
        // The copies go with their sealed forms: nothing of them was ever
        // uploaded (never prepared), so no outbox row refers to them.
        std::vector<CloudConflictCopy> copies{pair.record};
        if (pair.credential)
            copies.push_back(*pair.credential);
        for (const CloudConflictCopy& each : copies) {
            const QString kindValue = text(rawValue(each.kind));
            // Read before the object row is deleted, because that row holds the only link to the
            // stored record used here.
            const auto heads = connection_->query("SELECT record_row FROM replica_objects WHERE kind=? AND id=?",
                                                  {kindValue, each.copyID});
            connection_->run("DELETE FROM replica_conflicts WHERE kind=? AND copy_id=?", {kindValue, each.copyID});
            connection_->run("DELETE FROM replica_outbox WHERE kind=? AND id=?", {kindValue, each.copyID});
            connection_->run("DELETE FROM replica_objects WHERE kind=? AND id=?", {kindValue, each.copyID});
            // A copy without a server record has no integer in this column, and the last deletion
            // is skipped. The record goes after the object row that refers to it.
            if (!heads.empty() && !heads.front().empty())
                if (const auto* recordRow = std::get_if<std::int64_t>(&heads.front()[0]))
                    connection_->run("DELETE FROM replica_records WHERE record_row=?", {*recordRow});
        }
    });
}

} // namespace tw
