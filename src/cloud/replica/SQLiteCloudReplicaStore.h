#pragma once

// The local replica of one vault scope: the service's copy of every synced
// object, this computer's sealed local edits, the outbox of frozen uploads,
// conflict copies, the re-key outbox, the feed cursor, the minimum key epoch
// and the sync back-off, in one SQLite database per scope under the data
// folder's "TarnwickCloudReplicas".
//
// A synchronous object used by one thread at a time: CloudReplicaActor owns
// it on the replica's own worker thread and serialises every caller (the
// sync engine, the data session). Every read runs under the lease's lock;
// every write is one "BEGIN IMMEDIATE" transaction whose begin and commit
// test the lease and check the replica files (inTransaction). Once the lease
// is released every operation fails with CloudReplicaError::stopped.
//
// The operations are spread over files by what they do: opening, schema and
// reads (this file's .cpp and SQLiteCloudReplicaReads.cpp), local edits
// (CloudReplicaLocalEdits.cpp), the outbox (CloudReplicaOutbox.cpp),
// downloaded batches and the conflict fork (CloudReplicaDownloads.cpp,
// CloudReplicaConflicts.cpp), bindings (CloudReplicaBindings.cpp) and
// re-keying (CloudReplicaRekey.cpp).

#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudReplicaMigrationCheckpoint.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/CloudBindingSnapshot.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/vault/CloudVaultRecords.h"

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tw {

using VaultRootKeys = std::vector<VaultRootKey>;

class SQLiteCloudReplicaStore {
public:
    // ---- opening, schema, reads, retry state, transactions -------------

    // Opens or creates the replica of `scope` under `baseDirectory` (the
    // folder that holds every scope's directory).
    SQLiteCloudReplicaStore(VaultScope scope, const QString& baseDirectory, std::shared_ptr<CloudReplicaLease> lease);
    ~SQLiteCloudReplicaStore();
    SQLiteCloudReplicaStore(const SQLiteCloudReplicaStore&) = delete;
    SQLiteCloudReplicaStore& operator=(const SQLiteCloudReplicaStore&) = delete;

    static constexpr int schemaVersion = 9;

    const VaultScope& scope() const { return scope_; }
    const std::shared_ptr<CloudReplicaLease>& lease() const { return lease_; }
    const QString& directoryPath() const { return directoryPath_; }
    // Releases the lease, then closes the connection and the lock file.
    void close();

    CloudReplicaStatus status();
    // Moves with every change to the replica, of this connection or another
    // (the rows it changed, and SQLite's data version): equal tokens read
    // at two times mean the same listing and status at both.
    std::pair<std::int64_t, std::int64_t> changeToken();
    // The pending local edits (never sent) by kind, in the kinds' order;
    // a kind without one is left out.
    std::vector<std::pair<VaultObjectKind, std::int64_t>> pendingLocalEditsByKind();
    std::vector<CloudReplicaEntry> entries(const std::optional<QString>& after, int limit);
    std::optional<CloudReplicaEntry> entry(VaultObjectKind kind, const QString& id);
    CloudSyncRetry retryState();
    // Inside inTransaction: the next back-off from `now` (attempt one more,
    // at most 9; min(2^attempt, 300) s later, rounded up to whole
    // milliseconds). A point before 1970 or beyond what system_clock holds
    // is corrupt, and nothing is written.
    CloudSyncRetry recordRetry(std::chrono::system_clock::time_point now);
    void resetRetry();

    // One object's row (its small columns in replica_objects, its server
    // record and snapshot in replica_records) as the store's writers see it.
    struct ObjectRow {
        std::optional<std::uint64_t> revision;
        std::optional<QByteArray> record;
        bool deleted = false;
        std::int64_t localVersion = 0;
        std::optional<QByteArray> snapshot;
    };
    // The small columns of one row, read from replica_objects alone, so
    // neither the server record nor the snapshot is copied.
    struct ObjectState {
        std::optional<std::uint64_t> revision;
        bool deleted = false;
        std::int64_t localVersion = 0;
        bool hasLocalEdit = false;
    };
    // Building blocks of writers (no lease lock of their own).
    std::optional<ObjectRow> objectRow(VaultObjectKind kind, const QString& id);
    std::optional<ObjectState> objectState(VaultObjectKind kind, const QString& id);
    // What a local edit under a root of `editEpoch` builds on, read in one
    // statement: missingRoot when the epoch is below the minimum epoch
    // (judged before the row), else the object's small columns and its
    // prepared upload.
    struct LocalEditBase {
        std::optional<ObjectState> object;
        // The outbox row's method and stored body, when there is one.
        std::optional<std::pair<QString, QByteArray>> prepared;
    };
    LocalEditBase localEditBase(VaultObjectKind kind, const QString& id, std::uint64_t editEpoch);
    // The same row, its server record (a BLOB) read through `records`
    // (a reader of replica_records.server_record); a record of another type,
    // or one the reader does not reach, is read as objectRow() reads it.
    std::optional<ObjectRow> objectRow(VaultObjectKind kind, const QString& id,
                                       SQLiteReplicaConnection::BlobReader& records);
    // The small columns of the rows of `objects` (checked lower-case ids,
    // in strictly ascending key order), read in one walk of
    // replica_objects: one head per object, none for an object without a row. None
    // at all for a list out of order or one whose walk would pass many more
    // rows than it asks for (each is then read by itself).
    std::optional<std::vector<std::optional<SQLiteReplicaConnection::Row>>>
    objectHeads(const std::vector<std::pair<VaultObjectKind, QString>>& objects);
    // The row of one of them from its head, as objectRow() with `records`
    // reads it.
    std::optional<ObjectRow> objectRow(VaultObjectKind kind, const QString& id, const SQLiteReplicaConnection::Row& head,
                                       SQLiteReplicaConnection::BlobReader& records);
    // The writers of an object's row, inside a write transaction (outside
    // one they throw std::logic_error and write nothing: a row's two
    // statements would each commit on their own): the only statements that
    // write a record or a snapshot, and they set `local_pending` with the
    // snapshot. A new row with every column of
    // `row` (its sealed forms in a records row of its own);
    void insertObjectRow(VaultObjectKind kind, const QString& id, const ObjectRow& row);
    // the server copy of an existing row (corrupt when there is none), its
    // local edit dropped with `dropLocalEdit`, else kept;
    void writeServerCopy(VaultObjectKind kind, const QString& id, std::optional<std::uint64_t> revision,
                         const std::optional<QByteArray>& record, bool deleted, bool dropLocalEdit = false);
    // the local edit of an existing row: its snapshot (none drops the edit)
    // and, when given, its local version;
    void writeLocalEdit(VaultObjectKind kind, const QString& id, std::optional<std::int64_t> localVersion,
                        const std::optional<QByteArray>& snapshot);
    // a pending snapshot replaced by another (the edit stays pending), by
    // the object's key or by its records row (corrupt when the object has
    // no pending edit, or the records row no snapshot).
    void replaceLocalSnapshot(VaultObjectKind kind, const QString& id, const QByteArray& snapshot);
    void replaceLocalSnapshot(std::int64_t recordRow, const QByteArray& snapshot);
    std::uint64_t minimumEpoch();
    // The receipt a row's server record carries, checked against the row.
    std::optional<CloudVaultReceipt> storedReceipt(const ObjectRow& row);

    // One write transaction: the lease and the replica files checked before
    // "BEGIN IMMEDIATE" and before "COMMIT"; rolled back when `body` throws.
    void inTransaction(const std::function<void()>& body);
    template <class Body>
    auto inTransactionReturning(Body&& body) -> decltype(body())
    {
        std::optional<decltype(body())> result;
        inTransaction([&] { result.emplace(body()); });
        return std::move(*result);
    }

    // Runs `body` under the lease's lock (CloudReplicaError::stopped once
    // released), for reads.
    template <class Body>
    decltype(auto) underLease(Body&& body)
    {
        return lease_->whileActive(std::forward<Body>(body));
    }

    SQLiteReplicaConnection& connection() { return *connection_; }

    // ---- local edits and current payloads ------------------------------

    // Seals `edit` under its own root key with the object's next local
    // version and keeps it as the object's pending edit, in one write
    // transaction (saveLocalEdit is its body).
    void apply(const CloudLocalEdit& edit);
    // The body alone, for a step that saves several edits in one write
    // transaction of its own; outside one the writers refuse it.
    void saveLocalEdit(const CloudLocalEdit& edit);
    // The pending local edit's payload, else the server copy's; nothing for
    // an unknown object, a pending or server deletion, or a row without a
    // record. Under the lease; `roots` are the vault's held root keys.
    std::optional<VaultPayload> currentPayload(VaultObjectKind kind, const QString& id, const VaultRootKeys& roots);

    // One object of currentPayloads(): its payload as currentPayload would
    // return it, or the error its read or opening raised.
    struct OpenedPayload {
        std::optional<VaultPayload> payload;
        std::exception_ptr error;
        // The payload, or the error raised again.
        std::optional<VaultPayload> take();
    };
    // Runs on the opening thread right after an object is opened (not for
    // one that failed); what it throws becomes that object's error.
    using OpenedPayloadStep = std::function<void(std::size_t index, std::optional<VaultPayload>& payload)>;
    // The current payloads of `objects`, in their order, each as
    // currentPayload returns it. The rows are read here one after another,
    // each under the lease; the sealed forms are opened on up to
    // openingThreads() threads at once (this one among them) while the
    // later rows are read. Returns when every object is done. A slot holds
    // its own error, so a caller that takes the slots in order raises the
    // first failing object's error, as a loop of currentPayload would; no
    // row after one whose read failed is read (those slots carry the same
    // error).
    //
    // `ahead` names the objects a later call will probably ask for (in
    // strictly ascending key order, at most maximumReadAheadRows): their
    // rows are read ahead while this call's openings finish and then
    // whenever the replica's thread has nothing else to do
    // (continueReadAhead). A later call takes a row read ahead instead of
    // reading it again while the replica has not changed since.
    std::vector<OpenedPayload> currentPayloads(const std::vector<std::pair<VaultObjectKind, QString>>& objects,
                                               const VaultRootKeys& roots, const OpenedPayloadStep& opened = {},
                                               const std::vector<std::pair<VaultObjectKind, QString>>& ahead = {});
    static int openingThreads();

    // Rows read ahead are kept as stored (the records sealed, never an
    // opened payload), at most this many and this many record bytes. They
    // go once a call takes them, when the connection's change token moves, a
    // write transaction begins, a call names other objects to read ahead,
    // the lease is released or the store closes.
    static constexpr std::size_t maximumReadAheadRows = 64;
    static constexpr std::int64_t maximumReadAheadBytes = 16 * 1024 * 1024;
    // Whether rows named to be read ahead are still unread.
    bool hasPendingReadAhead() const;
    // Reads the pending rows one by one, under the lease, until none is
    // left or `stop` answers true after a row; whether some are left. Never
    // throws: a failed read ends the read-ahead (the call that asks for the
    // row then reads it and meets the failure itself).
    bool continueReadAhead(const std::function<bool()>& stop);

    // ---- outbox ---------------------------------------------------------

    // One outbox row: the frozen upload and the object's local version when
    // it was prepared.
    struct OutboxEntry {
        CloudPreparedMutation mutation;
        std::int64_t localVersion = 0;
    };
    // The stored upload of kind/id (the id as passed), read on the caller's
    // connection inside the caller's transaction or lease gate.
    std::optional<OutboxEntry> outboxEntry(VaultObjectKind kind, const QString& id);
    // The local version of the stored upload of the mutation's kind and id
    // when that row is the mutation byte for byte (its method, body and
    // mutation ID), read like outboxEntry(); none when there is no such row
    // or it holds another upload. The mutation in hand was made from a row
    // once, so the row's bytes are compared rather than decoded again.
    std::optional<std::int64_t> storedUploadVersion(const CloudPreparedMutation& mutation);
    // Records that the service holds no copy of the object (revision 0).
    void markRemoteMissing(VaultObjectKind kind, const QString& id);
    // The object's frozen upload, made from its pending local edit under
    // `root` and kept in the outbox until it is committed; the stored one
    // again when it exists; nothing without a pending edit (or for an edit
    // that needs no request).
    std::optional<CloudPreparedMutation> prepareMutation(VaultObjectKind kind, const QString& id,
                                                         const VaultRootKey& root);
    // Frozen uploads in object-key order after `after`, at most `limit`
    // (1 to 1000).
    std::vector<CloudPreparedMutation> outboxPage(const std::optional<QString>& after, int limit);
    // Settles an upload with the service's receipt: the server copy, the
    // uploaded edit and the outbox row change together.
    void commitUploadedMutation(const CloudPreparedMutation& mutation, const CloudVaultReceipt& receipt);
    // The object's verified live server record (the id as passed), or
    // nothing. Under the lease.
    std::optional<CloudVaultRecord> serverRecord(VaultObjectKind kind, const QString& id);

    // ---- downloaded batches, conflicts, bindings -------------------------

    // Downloaded batches. makeDownloadedBatch checks a run of feed changes
    // from `previousCursor` with the objects fetched for them and packs
    // them; every broken rule is checkpointRejected (a revision above
    // 2^63 - 1 CloudError::invalidResponse). Pure: no store needed.
    static CloudDownloadedBatch makeDownloadedBatch(const VaultScope& scope, std::int64_t previousCursor,
                                                    std::vector<CloudVaultReceipt> changes,
                                                    std::vector<CloudDownloadedObject> objects);
    // Applies a checked batch of this scope in one write transaction: the
    // stored cursor must be the batch's previousCursor, `cursor` its
    // nextCursor (else checkpointRejected). Stores every changed object's
    // server copy (forward only; a deletion stays) and the new cursor;
    // conflict when a change overtakes a pending local edit, and then
    // nothing of the batch is written.
    void applyDownloadedBatch(const CloudDownloadedBatch& batch, std::int64_t cursor);

    // Conflict copies. forkConflictCopy, absorbMatchingRemote and
    // resolveCredentialConflict each run as one write transaction of their
    // own (never inside inTransaction); adoptRemote is a step of theirs.
    //
    // The local edit (local version `localVersion`) of kind/id that the
    // service refused or a downloaded change overtook, against the
    // service's side `remote`: when both agree (both deleted, or payloads
    // that match) the remote side becomes the server copy and the edit is
    // dropped (nothing returned); otherwise the edit moves to a new object,
    // sealed under `root` as its first local version, paired with the
    // original in the conflict table, and the original adopts the remote
    // side. A repeated call for the same edit returns the copy made first.
    std::optional<CloudConflictCopy> forkConflictCopy(VaultObjectKind kind, const QString& id,
                                                      std::int64_t localVersion, const CloudConflictRemote& remote,
                                                      const VaultRootKeys& roots, const VaultRootKey& root);
    // Inside a write transaction: `remote` becomes the server copy of
    // kind/id (whose row was read as `row`), its local edit and outbox row
    // go.
    void adoptRemote(VaultObjectKind kind, const QString& id, const ObjectRow& row,
                     const CloudConflictRemote& remote);
    // A downloaded record that the replica refused to apply over a pending
    // edit: true when the replica already holds exactly that record, or
    // when the pending edit's payload matches it (the record then becomes
    // the server copy and the edit is dropped); false otherwise (another
    // scope, no record, no pending edit, a deletion or another payload).
    bool absorbMatchingRemote(const CloudDownloadedObject& object, const VaultRootKeys& roots,
                              const VaultRootKey& current);
    // Unresolved conflicts whose copy id sorts after `after`, in copy id
    // order, at most `limit` (1 to 1000, else corrupt). Under the lease.
    std::vector<CloudConflictCopy> unresolvedConflicts(const std::optional<QString>& after, int limit);
    // The user's decision on the credential conflict of `copyID`, applied
    // only while the original is still at server revision
    // `expectedRevision` without a local edit or upload and the copy at
    // local version `expectedCopyVersion` (else conflict): keepLocal makes
    // the copy's secret the original's next local edit, sealed under
    // `root` on that revision; either way the conflict is resolved.
    void resolveCredentialConflict(const QString& copyID, std::uint64_t expectedRevision,
                                   std::int64_t expectedCopyVersion, CloudCredentialConflictSelection selection,
                                   const VaultRootKeys& roots, const VaultRootKey& root);

    // Versions a sync pass of this computer replaced with another side's
    // (intent replacedValue): kept on this computer only, never prepared for
    // upload and not offered for binding.
    //
    // keepReplacedVersion keeps `record` (a connection, model profile or
    // conversation) and, when given, its `credential` as copies under new
    // ids, sealed under `root`, in one write transaction; both conflict
    // rows pair the copy with its original under one local version, the
    // next above every conflict of either original. Returns the record's.
    CloudConflictCopy keepReplacedVersion(const VaultPayload& record, const std::optional<VaultPayload>& credential,
                                          const VaultRootKey& root);
    // Every kept version of a record (never a credential's), in copy id
    // order. Under the lease.
    std::vector<CloudConflictCopy> replacedVersions();
    // The kept version of `copyID` with its credential, opened with
    // `roots`, under the original ids: what the original held before the
    // pass replaced it. conflict when there is no such copy.
    using ReplacedVersion = CloudReplacedVersion;
    ReplacedVersion replacedVersion(const QString& copyID, const VaultRootKeys& roots);
    // Ends the kept version of `copyID`: with `restore`, its record and
    // credential become local edits of their originals, sealed under `root`
    // (the next sync uploads them); either way the copies and their
    // conflict rows go. One write transaction; conflict when there is no
    // such copy.
    void settleReplacedVersion(const QString& copyID, bool restore, const VaultRootKeys& roots,
                               const VaultRootKey& root);
    // The (kind, id) of every kept copy, credentials included. No lock of
    // its own: the caller holds the lease's or runs in a transaction.
    std::set<std::pair<QString, QString>> replacedCopyKeys();

    // Every live model profile, connection and credential with its current
    // payload (opened with `roots`) and its version, and the credentials
    // blocked by open conflicts: what the binding planner works on. Reads
    // only; the lease is checked at every page, object and at the end.
    CloudBindingSnapshot bindingSnapshot(const VaultRootKeys& roots);
    // The original and copy IDs of every unresolved credential conflict.
    // No lock of its own: the caller holds the lease's.
    std::set<QString> blockedCredentialIDs();

    // ---- re-keying --------------------------------------------------------
    //
    // Moving the replica to the vault's current root key (`root`); `roots`
    // are every root key this computer holds, an item sealed under epoch e
    // is opened with the root of epoch e among them (missingRoot without
    // one). Three operations run inside a transaction their caller opened
    // (resealLocalSnapshots, adoptRekeyedRecord, removeRekeyEntry); the
    // others open their own and must not be called inside one.

    // Caller's transaction: every local snapshot under an older epoch is
    // sealed again under `root` with its local version and causal base;
    // `root` below the minimum epoch is missingRoot, an old snapshot of an
    // object with a prepared outbox mutation conflict.
    void resealLocalSnapshots(const VaultRootKey& root, const VaultRootKeys& roots);
    // The re-key outbox's uploads after the object key `after`, in key
    // order, as PUT mutations; a limit outside 1 to 100 is corrupt.
    std::vector<CloudPreparedMutation> rekeyOutboxPage(const std::optional<QString>& after, int limit);
    // The re-encrypted PUT of one object's server copy: the queued one when
    // there is one (sent again unchanged), else a new one sealed under
    // `root` and queued; nothing when there is no live server copy or it is
    // already under `root`'s epoch or later; an object with a prepared
    // outbox mutation is conflict.
    std::optional<CloudPreparedMutation> rekeyMutation(VaultObjectKind kind, const QString& id,
                                                       const VaultRootKeys& roots, const VaultRootKey& root);
    // The service's receipt of a re-encrypted PUT: the receipt must answer
    // the mutation and the queued body must still be this one
    // (checkpointRejected), the record becomes the server copy (conflict
    // when it cannot be adopted) and the re-key row goes.
    void commitRekeyedMutation(const CloudPreparedMutation& mutation, const CloudVaultReceipt& receipt,
                               const VaultRootKeys& roots, const VaultRootKey& root);
    // Caller's transaction: whether `object`'s record, the same content as
    // the stored server copy under a later epoch, became the server copy
    // (a local snapshot based on the old copy is sealed again on the new
    // revision). False when it is another scope's, no record, the object
    // unknown, deleted or without a server copy, not a later epoch, a root
    // missing, other content, or an outbox mutation prepared.
    bool adoptRekeyedRecord(const CloudDownloadedObject& object, const VaultRootKeys& roots, const VaultRootKey& root);
    // Caller's transaction: drops the object's re-key row only while it
    // still holds `body`.
    void removeRekeyEntry(VaultObjectKind kind, const QString& id, const QByteArray& body);
    // An outbox mutation the service refused for its old key epoch: its
    // local edit is sealed again under `root` (on the object's server
    // revision) and the outbox row goes, so the edit is prepared again.
    // Another scope, an epoch not below `root`'s, a row no longer holding
    // this mutation or no object row is checkpointRejected.
    void resealRejectedMutation(const CloudPreparedMutation& mutation, const VaultRootKeys& roots,
                                const VaultRootKey& root);
    // Proof that nothing in the replica needs a root key below `root`:
    // every server copy, local snapshot and outbox upload must open under
    // `root`; a queued re-key upload is conflict, `root` below the minimum
    // epoch checkpointRejected. Raises the minimum epoch to `root`'s.
    CloudReplicaMigrationCheckpoint migrationCheckpoint(const VaultRootKey& root);

private:
    VaultScope scope_;
    std::shared_ptr<CloudReplicaLease> lease_;
    QString directoryPath_;
    std::unique_ptr<SQLiteReplicaConnection> connection_;
    // The answers of entries() and status() since the connection's change
    // token last moved: a listing of an unchanged replica is the one read
    // before. Only the listing's metadata and counts, no record.
    struct ListingCache {
        std::optional<std::pair<std::int64_t, std::int64_t>> token;
        // Keyed by (has a cursor, the cursor, the limit).
        std::map<std::tuple<bool, QString, int>, std::vector<CloudReplicaEntry>> pages;
        std::optional<CloudReplicaStatus> status;
    };
    static constexpr std::size_t entriesCachePages = 64;
    ListingCache listingCache_;
    // Empties the listing cache when the change token has moved.
    void refreshListingCache();

    // Rows read ahead for a later currentPayloads(), all read at `token`.
    struct ReadAhead {
        std::optional<std::pair<std::int64_t, std::int64_t>> token;
        // Objects still to read (checked lower-case ids, key order) with
        // their heads from one walk, and the next one to read.
        std::vector<std::pair<VaultObjectKind, QString>> pending;
        std::vector<std::optional<SQLiteReplicaConnection::Row>> heads;
        std::size_t next = 0;
        // The rows read, by object; none for an object without a row.
        std::map<std::pair<VaultObjectKind, QString>, std::optional<ObjectRow>> rows;
        std::int64_t bytes = 0;
        // Records of rows already opened (sealed bytes, no longer needed):
        // the next rows are read into them rather than into new ones.
        std::vector<QByteArray> spare;
    };
    ReadAhead readAhead_;
    // Forgets every row read ahead and every pending one.
    void dropReadAhead();
    // Throws std::logic_error unless a write transaction is open.
    void requireTransaction() const;
    // Moves the row of `object` read ahead (none for an object without a
    // row) into `row`; false when it was not read ahead. The caller has
    // checked the change token.
    bool takeReadAhead(const std::pair<VaultObjectKind, QString>& object, std::optional<ObjectRow>& row);
    // Names the objects to read ahead next: rows already read ahead for
    // them stay, every other one goes.
    void planReadAhead(const std::vector<std::pair<VaultObjectKind, QString>>& objects);
};

} // namespace tw
