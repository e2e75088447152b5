#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultFraming.h"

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

// Listings and the status count read only the small columns of a row, which
// the table keeps after the sealed record: without these indexes every such
// read follows each row's record across its overflow pages. The first holds
// every column an entry shows but whether a local edit is pending; the
// second holds exactly the rows with a pending edit.
void migrateToVersion6(SQLiteReplicaConnection& connection)
{
    connection.run("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                   "server_deleted)");
    connection.run("CREATE INDEX replica_objects_edits ON replica_objects(kind,id) WHERE local_snapshot IS NOT NULL");
    connection.run("PRAGMA user_version=6");
}

// One listing index instead of the two of version 6, so a write of a row
// changes one index page beside its own instead of two. The index carries
// whether a local edit is pending in a column of its own, `local_pending`
// (SQLite reads an expression or a generated column from the table, never
// from an index): the store's writes set it with `local_snapshot`, and two
// triggers set it from `local_snapshot` after any other insert or update,
// so it always equals "local_snapshot IS NOT NULL".
void migrateToVersion7(SQLiteReplicaConnection& connection)
{
    connection.run("ALTER TABLE replica_objects ADD COLUMN local_pending INTEGER NOT NULL DEFAULT 0 "
                   "CHECK(local_pending IN(0,1))");
    connection.run("UPDATE replica_objects SET local_pending=1 WHERE local_snapshot IS NOT NULL");
    connection.run("CREATE TRIGGER replica_objects_pending_inserted AFTER INSERT ON replica_objects "
                   "WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                   "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                   "END");
    connection.run("CREATE TRIGGER replica_objects_pending_updated AFTER UPDATE OF local_snapshot,local_pending ON "
                   "replica_objects WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                   "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                   "END");
    connection.run("DROP INDEX replica_objects_edits");
    connection.run("DROP INDEX replica_objects_entries");
    connection.run("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                   "server_deleted,local_pending)");
    connection.run("PRAGMA user_version=7");
}

// The pending mark becomes a rule of the table instead of the work of two
// triggers: a CHECK that `local_pending` equals "local_snapshot IS NOT
// NULL" refuses any write that would let them differ, where the triggers
// mended such a write after it (at the cost of a trigger program and a
// statement journal on every insert and snapshot update). SQLite adds a
// table constraint only by building the table again: a copy with the same
// columns and rows (row ids kept) takes the old one's name, and the listing
// index is made anew. Runs with foreign keys off (the caller's part, as
// dropping the parent table must not touch the rows that refer to it), so
// every reference is checked before the step ends.
void migrateToVersion8(SQLiteReplicaConnection& connection)
{
    connection.run("CREATE TABLE replica_objects_rebuilt(kind TEXT NOT NULL,id TEXT NOT NULL,"
                   "server_revision INTEGER CHECK(server_revision>=0),server_record BLOB,"
                   "server_deleted INTEGER NOT NULL DEFAULT 0 CHECK(server_deleted IN(0,1)),"
                   "local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),local_snapshot BLOB,"
                   "local_pending INTEGER NOT NULL DEFAULT 0 CHECK(local_pending IN(0,1)),PRIMARY KEY(kind,id),"
                   "CHECK(local_pending=(local_snapshot IS NOT NULL)))");
    connection.run("INSERT INTO replica_objects_rebuilt(rowid,kind,id,server_revision,server_record,server_deleted,"
                   "local_version,local_snapshot,local_pending) SELECT rowid,kind,id,server_revision,server_record,"
                   "server_deleted,local_version,local_snapshot,local_snapshot IS NOT NULL FROM replica_objects "
                   "ORDER BY rowid");
    connection.run("DROP TABLE replica_objects");
    connection.run("ALTER TABLE replica_objects_rebuilt RENAME TO replica_objects");
    connection.run("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                   "server_deleted,local_pending)");
    if (!connection.query("PRAGMA foreign_key_check").empty())
        throw CloudReplicaError::corrupt();
    connection.run("PRAGMA user_version=8");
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
        if (version < 6)
            inTransaction([&] { migrateToVersion6(*connection_); });
        if (version < 7)
            inTransaction([&] { migrateToVersion7(*connection_); });
        if (version < 8) {
            // Foreign keys can be switched only outside a transaction; they
            // are on again whatever the step's outcome.
            connection_->run("PRAGMA foreign_keys=OFF");
            try {
                inTransaction([&] { migrateToVersion8(*connection_); });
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

} // namespace tw
