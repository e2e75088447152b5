#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultFraming.h"

#include <stdexcept>

namespace tw {

namespace {

using Case = CloudReplicaError::Case;
using Value = SQLiteReplicaConnection::Value;

// The schema steps, each run in a write transaction of its own; the last
// statement of each sets the version it reaches.
void migrateToVersion1(SQLiteReplicaConnection& connection, const QByteArray& scopeBlob)
{
    connection.run("CREATE TABLE replica_meta(id INTEGER PRIMARY KEY CHECK(id=1),scope BLOB NOT NULL,"
                   "cursor INTEGER NOT NULL DEFAULT 0 CHECK(cursor>=0),"
                   "minimum_epoch INTEGER NOT NULL DEFAULT 1 CHECK(minimum_epoch>0))");
    connection.run("INSERT INTO replica_meta(id,scope) VALUES(1,?)", {scopeBlob});
    connection.run("CREATE TABLE replica_objects(kind TEXT NOT NULL,id TEXT NOT NULL,"
                   "server_revision INTEGER CHECK(server_revision>=0),server_record BLOB,"
                   "server_deleted INTEGER NOT NULL DEFAULT 0 CHECK(server_deleted IN(0,1)),"
                   "local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),local_snapshot BLOB,"
                   "PRIMARY KEY(kind,id))");
    connection.run("CREATE TABLE replica_outbox(kind TEXT NOT NULL,id TEXT NOT NULL,"
                   "method TEXT NOT NULL CHECK(method IN('PUT','DELETE')),body BLOB NOT NULL,"
                   "local_version INTEGER NOT NULL CHECK(local_version>0),mutation_id TEXT NOT NULL UNIQUE,"
                   "PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) REFERENCES replica_objects(kind,id))");
    connection.run("PRAGMA user_version=1");
}

void migrateToVersion2(SQLiteReplicaConnection& connection)
{
    connection.run("CREATE TABLE replica_conflicts(kind TEXT NOT NULL,original_id TEXT NOT NULL,"
                   "copy_id TEXT NOT NULL UNIQUE,local_version INTEGER NOT NULL CHECK(local_version>0),"
                   "reason TEXT NOT NULL,intent TEXT NOT NULL,PRIMARY KEY(kind,original_id,local_version),"
                   "FOREIGN KEY(kind,copy_id) REFERENCES replica_objects(kind,id))");
    connection.run("PRAGMA user_version=2");
}

void migrateToVersion3(SQLiteReplicaConnection& connection)
{
    connection.run("ALTER TABLE replica_meta ADD COLUMN retry_attempt INTEGER NOT NULL DEFAULT 0 "
                   "CHECK(retry_attempt>=0 AND retry_attempt<=9)");
    connection.run("ALTER TABLE replica_meta ADD COLUMN retry_not_before INTEGER NOT NULL DEFAULT 0 "
                   "CHECK(retry_not_before>=0)");
    connection.run("PRAGMA user_version=3");
}

void migrateToVersion4(SQLiteReplicaConnection& connection)
{
    connection.run("CREATE TABLE replica_rekey_outbox(kind TEXT NOT NULL,id TEXT NOT NULL,body BLOB NOT NULL,"
                   "PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) REFERENCES replica_objects(kind,id))");
    connection.run("PRAGMA user_version=4");
}

void migrateToVersion5(SQLiteReplicaConnection& connection)
{
    connection.run("ALTER TABLE replica_conflicts ADD COLUMN resolved INTEGER NOT NULL DEFAULT 0 "
                   "CHECK(resolved IN(0,1))");
    connection.run("PRAGMA user_version=5");
}

// An object's row in two tables, so that a write changes two b-trees as a
// plain one-row write does: the small columns in `replica_objects`, a
// WITHOUT ROWID table keyed by (kind, id), which is both the key the
// outbox, conflict and re-key tables refer to and the listing (every column
// an entry or the status count reads, in key order, and never a record's
// overflow pages); and the two sealed forms, the server record and the
// local snapshot, in `replica_records`, which the former names by
// `record_row` (NULL while the object holds neither). The records stay in a
// rowid table, so the blob readers and writers reach them by that row.
// `local_pending` says whether the row holds a local snapshot: the store's
// object writers (writeObjectRow and the others below) set the two
// together, and the opening refuses a replica where they differ.
//
// One step from any version from 5 on: the rows are copied with their
// contents, each object's records keep its old row id, and the old table
// with its indexes and triggers (versions 6 to 8) goes. Runs with foreign
// keys off (the caller's part, as dropping the parent table must not touch
// the rows that refer to it), so every reference is checked before the
// step ends.
void migrateToVersion9(SQLiteReplicaConnection& connection)
{
    connection.run("CREATE TABLE replica_records(record_row INTEGER PRIMARY KEY,server_record BLOB,"
                   "local_snapshot BLOB)");
    connection.run("INSERT INTO replica_records(record_row,server_record,local_snapshot) "
                   "SELECT rowid,server_record,local_snapshot FROM replica_objects "
                   "WHERE server_record IS NOT NULL OR local_snapshot IS NOT NULL ORDER BY rowid");
    connection.run("CREATE TABLE replica_objects_split(kind TEXT NOT NULL,id TEXT NOT NULL,"
                   "server_revision INTEGER CHECK(server_revision>=0),"
                   "server_deleted INTEGER NOT NULL DEFAULT 0 CHECK(server_deleted IN(0,1)),"
                   "local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),"
                   "local_pending INTEGER NOT NULL DEFAULT 0 CHECK(local_pending IN(0,1)),"
                   "record_row INTEGER REFERENCES replica_records(record_row),PRIMARY KEY(kind,id)) WITHOUT ROWID");
    connection.run("INSERT INTO replica_objects_split(kind,id,server_revision,server_deleted,local_version,"
                   "local_pending,record_row) SELECT kind,id,server_revision,server_deleted,local_version,"
                   "local_snapshot IS NOT NULL,CASE WHEN server_record IS NOT NULL OR local_snapshot IS NOT NULL "
                   "THEN rowid END FROM replica_objects ORDER BY kind,id");
    connection.run("DROP TABLE replica_objects");
    connection.run("ALTER TABLE replica_objects_split RENAME TO replica_objects");
    if (!connection.query("PRAGMA foreign_key_check").empty())
        throw CloudReplicaError::corrupt();
    connection.run("PRAGMA user_version=9");
}

// ROLLBACK after a failed body or commit: its own failure changes nothing
// the caller can act on, so it is not reported.
void rollBack(SQLiteReplicaConnection& connection) noexcept
{
    try {
        connection.run("ROLLBACK");
    } catch (...) {
    }
}

} // namespace

SQLiteCloudReplicaStore::SQLiteCloudReplicaStore(VaultScope scope, const QString& baseDirectory,
                                                 std::shared_ptr<CloudReplicaLease> lease)
    : scope_(std::move(scope)), lease_(std::move(lease))
{
    if (!lease_ || !(lease_->scope() == scope_))
        throw CloudReplicaError(Case::scopeMismatch);
    auto files = lease_->whileActive([&] { return std::make_unique<SQLiteReplicaFiles>(baseDirectory, scope_); });
    directoryPath_ = files->directoryPath();
    connection_ = std::make_unique<SQLiteReplicaConnection>(std::move(files));

    try {
        const auto versionRows = connection_->query("PRAGMA user_version");
        const std::int64_t* versionValue =
            versionRows.empty() || versionRows.front().empty() ? nullptr : std::get_if<std::int64_t>(&versionRows.front().front());
        if (!versionValue || std::uint64_t(*versionValue) > std::uint64_t(schemaVersion))
            throw CloudReplicaError(Case::unsupportedSchema);
        const int version = int(*versionValue);

        const QByteArray scopeBlob = labelledParts(cloudlabels::replica::scope, scope_.canonicalParts());

        if (version == 0) {
            // A database with tables but no version was not made by this
            // store: it is never adopted.
            if (!connection_->query("SELECT name FROM sqlite_master WHERE type='table'").empty())
                throw CloudReplicaError::corrupt();
            inTransaction([&] { migrateToVersion1(*connection_, scopeBlob); });
        }

        const auto scopeRows = connection_->query("SELECT scope FROM replica_meta WHERE id=1");
        const QByteArray* storedScope =
            scopeRows.empty() || scopeRows.front().empty() ? nullptr : std::get_if<QByteArray>(&scopeRows.front().front());
        if (!storedScope || *storedScope != scopeBlob)
            throw CloudReplicaError(Case::scopeMismatch);

        if (version < 2)
            inTransaction([&] { migrateToVersion2(*connection_); });
        if (version < 3)
            inTransaction([&] { migrateToVersion3(*connection_); });
        if (version < 4)
            inTransaction([&] { migrateToVersion4(*connection_); });
        if (version < 5)
            inTransaction([&] { migrateToVersion5(*connection_); });
        if (version < 9) {
            // Foreign keys can be switched only outside a transaction; they
            // are on again whatever the step's outcome.
            connection_->run("PRAGMA foreign_keys=OFF");
            try {
                inTransaction([&] { migrateToVersion9(*connection_); });
            } catch (...) {
                connection_->run("PRAGMA foreign_keys=ON");
                throw;
            }
            connection_->run("PRAGMA foreign_keys=ON");
        }

        connection_->query("SELECT kind,copy_id FROM replica_conflicts LIMIT 0");
        const auto checkRows = connection_->query("PRAGMA quick_check");
        const QString* verdict =
            checkRows.size() != 1 || checkRows.front().empty() ? nullptr : std::get_if<QString>(&checkRows.front().front());
        if (!verdict || *verdict != u"ok")
            throw CloudReplicaError::corrupt();
        // Every object's records row exists, and its pending mark says
        // whether it holds a snapshot (read by type, not by content).
        if (!connection_
                 ->query("SELECT 1 FROM replica_objects LEFT JOIN replica_records AS held USING(record_row) "
                         "WHERE (record_row IS NOT NULL AND held.record_row IS NULL) "
                         "OR local_pending<>(typeof(local_snapshot)<>'null') LIMIT 1")
                 .empty())
            throw CloudReplicaError::corrupt();
    } catch (...) {
        connection_->close();
        throw;
    }
}

SQLiteCloudReplicaStore::~SQLiteCloudReplicaStore() = default;

void SQLiteCloudReplicaStore::close()
{
    dropReadAhead();
    lease_->release();
    connection_->close();
}

void SQLiteCloudReplicaStore::inTransaction(const std::function<void()>& body)
{
    SQLiteReplicaConnection& connection = *connection_;
    // Rows read ahead are never kept across a write.
    dropReadAhead();
    lease_->whileActive([&] {
        connection.files().verifyFiles();
        connection.run("BEGIN IMMEDIATE");
    });
    try {
        body();
    } catch (...) {
        rollBack(connection);
        throw;
    }
    try {
        lease_->whileActive([&] {
            connection.files().verifyFiles();
            connection.run("COMMIT");
        });
    } catch (...) {
        rollBack(connection);
        throw;
    }
}

void SQLiteCloudReplicaStore::requireTransaction() const
{
    if (!connection_->inTransaction())
        throw std::logic_error("a replica row is written only inside a write transaction");
}

namespace {

QString kindColumn(VaultObjectKind kind)
{
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
}

Value blobOrNull(const std::optional<QByteArray>& bytes)
{
    return bytes ? Value(*bytes) : Value(SQLiteReplicaConnection::Null{});
}

} // namespace

void SQLiteCloudReplicaStore::insertObjectRow(VaultObjectKind kind, const QString& id, const ObjectRow& row)
{
    requireTransaction();
    const Value revision =
        row.revision ? Value(static_cast<std::int64_t>(*row.revision)) : Value(SQLiteReplicaConnection::Null{});
    const std::int64_t deleted = row.deleted ? 1 : 0;
    const std::int64_t pending = row.snapshot ? 1 : 0;
    if (!row.record && !row.snapshot) {
        connection_->run("INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version,"
                         "local_pending) VALUES(?,?,?,?,?,0)",
                         {kindColumn(kind), id, revision, deleted, row.localVersion});
        return;
    }
    connection_->run("INSERT INTO replica_records(server_record,local_snapshot) VALUES(?,?)",
                     {blobOrNull(row.record), blobOrNull(row.snapshot)});
    connection_->run("INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version,local_pending,"
                     "record_row) VALUES(?,?,?,?,?,?,last_insert_rowid())",
                     {kindColumn(kind), id, revision, deleted, row.localVersion, pending});
}

void SQLiteCloudReplicaStore::writeServerCopy(VaultObjectKind kind, const QString& id,
                                              std::optional<std::uint64_t> revision,
                                              const std::optional<QByteArray>& record, bool deleted, bool dropLocalEdit)
{
    requireTransaction();
    const QString kindValue = kindColumn(kind);
    const Value revisionValue =
        revision ? Value(static_cast<std::int64_t>(*revision)) : Value(SQLiteReplicaConnection::Null{});
    const std::int64_t deletedValue = deleted ? 1 : 0;
    // The records row when the object has one; else one is made for a
    // record (a row without one holds no snapshot either).
    const std::int64_t held =
        dropLocalEdit
        ? connection_->runChanging("UPDATE replica_records SET server_record=?,local_snapshot=NULL WHERE record_row="
                                   "(SELECT record_row FROM replica_objects WHERE kind=? AND id=?)",
                                   {blobOrNull(record), kindValue, id})
        : connection_->runChanging("UPDATE replica_records SET server_record=? WHERE record_row="
                                   "(SELECT record_row FROM replica_objects WHERE kind=? AND id=?)",
                                   {blobOrNull(record), kindValue, id});
    std::int64_t changed = 0;
    if (held == 0 && record) {
        connection_->run("INSERT INTO replica_records(server_record) VALUES(?)", {*record});
        changed = connection_->runChanging(
            "UPDATE replica_objects SET server_revision=?,server_deleted=?,local_pending=0,"
            "record_row=last_insert_rowid() WHERE kind=? AND id=? AND record_row IS NULL",
            {revisionValue, deletedValue, kindValue, id});
    } else if (dropLocalEdit) {
        changed = connection_->runChanging(
            "UPDATE replica_objects SET server_revision=?,server_deleted=?,local_pending=0 WHERE kind=? AND id=?",
            {revisionValue, deletedValue, kindValue, id});
    } else {
        changed =
            connection_->runChanging("UPDATE replica_objects SET server_revision=?,server_deleted=? WHERE kind=? AND id=?",
                                     {revisionValue, deletedValue, kindValue, id});
    }
    if (changed != 1)
        throw CloudReplicaError::corrupt();
}

void SQLiteCloudReplicaStore::writeLocalEdit(VaultObjectKind kind, const QString& id,
                                             std::optional<std::int64_t> localVersion,
                                             const std::optional<QByteArray>& snapshot)
{
    requireTransaction();
    const QString kindValue = kindColumn(kind);
    const Value versionValue = localVersion ? Value(*localVersion) : Value(SQLiteReplicaConnection::Null{});
    const std::int64_t pending = snapshot ? 1 : 0;
    const std::int64_t held = connection_->runChanging(
        "UPDATE replica_records SET local_snapshot=? WHERE record_row="
        "(SELECT record_row FROM replica_objects WHERE kind=? AND id=?)",
        {blobOrNull(snapshot), kindValue, id});
    std::int64_t changed = 0;
    if (held == 0 && snapshot) {
        connection_->run("INSERT INTO replica_records(local_snapshot) VALUES(?)", {*snapshot});
        changed = connection_->runChanging(
            "UPDATE replica_objects SET local_version=ifnull(?,local_version),local_pending=1,"
            "record_row=last_insert_rowid() WHERE kind=? AND id=? AND record_row IS NULL",
            {versionValue, kindValue, id});
    } else {
        changed = connection_->runChanging(
            "UPDATE replica_objects SET local_version=ifnull(?,local_version),local_pending=? WHERE kind=? AND id=?",
            {versionValue, pending, kindValue, id});
    }
    if (changed != 1)
        throw CloudReplicaError::corrupt();
}

void SQLiteCloudReplicaStore::replaceLocalSnapshot(VaultObjectKind kind, const QString& id, const QByteArray& snapshot)
{
    requireTransaction();
    if (connection_->runChanging("UPDATE replica_records SET local_snapshot=? WHERE record_row="
                                 "(SELECT record_row FROM replica_objects WHERE kind=? AND id=? AND local_pending=1)",
                                 {snapshot, kindColumn(kind), id})
        != 1)
        throw CloudReplicaError::corrupt();
}

void SQLiteCloudReplicaStore::replaceLocalSnapshot(std::int64_t recordRow, const QByteArray& snapshot)
{
    requireTransaction();
    if (connection_->runChanging(
            "UPDATE replica_records SET local_snapshot=? WHERE record_row=? AND local_snapshot IS NOT NULL",
            {snapshot, recordRow})
        != 1)
        throw CloudReplicaError::corrupt();
}

} // namespace tw
