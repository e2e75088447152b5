// Opening a replica: the schema a fresh folder ends with, migrations from
// databases left at earlier versions, versions and contents that are
// refused, the stored scope, the lease, and closing.

#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/SQLiteReplicaConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tw {
namespace {

using test::RawDatabase;
using test::ReplicaFolder;
using test::replicaScope;

// The stored scope blob, framed here by hand as every labelled encoding of
// the vault: the label and then each part, each as a 4-byte big-endian
// length and its bytes.
QByteArray expectedScopeBlob(const VaultScope& scope)
{
    QByteArray blob;
    const auto append = [&](const QByteArray& part) {
        // The shifts put the high byte first. The 31-byte label at the start, for example, gets
        // the prefix 00 00 00 1F.
        const quint32 length = quint32(part.size());
        blob.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
        blob.append(part);
    };
    append(QByteArray("tarnwick-cloud-replica-scope-v1"));
    // The prefixes keep the boundaries between parts: "ab","c" and "a","bc" join to the same bytes
    // but frame differently. The order counts too, since the tests compare the whole blob byte for
    // byte.
    for (const QByteArray& part : scope.canonicalParts())
        append(part);
    return blob;
}

// The permission bits of the path itself. lstat does not follow a symbolic link, so a link in
// place of the file is judged by its own mode. A path that is missing gives 0, which fails a
// comparison with 0600 or 0700 instead of passing unnoticed.
mode_t modeOf(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // stray special bit also shows as a difference.
    return status.st_mode & 07777;
}

// A scope directory with a database made by the test alone, 0700 and 0600
// as the store would leave them.
std::unique_ptr<RawDatabase> makeFixtureDatabase(const ReplicaFolder& folder, const VaultScope& scope)
{
    // EXPECT and not ASSERT in this helper: a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(QDir().mkpath(folder.scopeDirectory(scope)));
    // mkpath creates the directory under the process umask, so the mode is set explicitly. Without
    // it the fixtures would depend on the machine that runs them.
    EXPECT_EQ(::chmod(QFile::encodeName(folder.scopeDirectory(scope)).constData(), 0700), 0);
    auto database = std::make_unique<RawDatabase>(folder.file("replica.sqlite", scope), true);
    // Set after the database object is made, as chmod needs the file on disk and fails the check
    // if it is not there.
    EXPECT_EQ(::chmod(QFile::encodeName(folder.file("replica.sqlite", scope)).constData(), 0600), 0);
    return database;
}

// An SQLite blob literal, for example X'7b7d' for the two bytes of "{}". Empty input gives X'', a
// blob of no bytes and not NULL, so it would still satisfy a NOT NULL column.
std::string hexBlob(const QByteArray& bytes)
{
    return "X'" + bytes.toHex().toStdString() + "'";
}

// What migrations 1 and 2 leave, written out as the schema then was.
void writeVersion2(RawDatabase& database, const QByteArray& scopeBlob)
{
    // CHECK(id=1) on the primary key holds the table to a single row. The insert below names just
    // id and scope, so the cursor starts at 0 and the minimum epoch at 1 by default.
    database.exec("CREATE TABLE replica_meta(id INTEGER PRIMARY KEY CHECK(id=1),scope BLOB NOT NULL,cursor INTEGER "
                  "NOT NULL DEFAULT 0 CHECK(cursor>=0),minimum_epoch INTEGER NOT NULL DEFAULT 1 "
                  "CHECK(minimum_epoch>0))");
    database.exec("INSERT INTO replica_meta(id,scope) VALUES(1," + hexBlob(scopeBlob) + ")");
    // An ordinary table with a hidden rowid beside its (kind,id) key. The later steps and the
    // split into records rows rely on that rowid, so the fixture must not declare it WITHOUT
    // ROWID.
    database.exec("CREATE TABLE replica_objects(kind TEXT NOT NULL,id TEXT NOT NULL,server_revision INTEGER "
                  "CHECK(server_revision>=0),server_record BLOB,server_deleted INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(server_deleted IN(0,1)),local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),"
                  "local_snapshot BLOB,PRIMARY KEY(kind,id))");
    // The primary key allows one queued change per object, and the foreign key wants the object's
    // row to be there first. Fixtures therefore insert objects before outbox rows.
    database.exec("CREATE TABLE replica_outbox(kind TEXT NOT NULL,id TEXT NOT NULL,method TEXT NOT NULL "
                  "CHECK(method IN('PUT','DELETE')),body BLOB NOT NULL,local_version INTEGER NOT NULL "
                  "CHECK(local_version>0),mutation_id TEXT NOT NULL UNIQUE,PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) "
                  "REFERENCES replica_objects(kind,id))");
    // The version is raised between the two steps, as the conflicts table below belongs to version
    // 2. The test of a failed migration goes back to version 1 by dropping that table and setting
    // this number again.
    database.exec("PRAGMA user_version=1");
    // The foreign key covers copy_id and not original_id, so a conflict may name an original that
    // has no object row. The fixtures use this: their original 4d1a3b2e... is in no objects table.
    database.exec("CREATE TABLE replica_conflicts(kind TEXT NOT NULL,original_id TEXT NOT NULL,copy_id TEXT NOT NULL "
                  "UNIQUE,local_version INTEGER NOT NULL CHECK(local_version>0),reason TEXT NOT NULL,intent TEXT NOT "
                  "NULL,PRIMARY KEY(kind,original_id,local_version),FOREIGN KEY(kind,copy_id) REFERENCES "
                  "replica_objects(kind,id))");
    database.exec("PRAGMA user_version=2");
}

// The store stays open throughout while a second, raw connection reads the same file. What is
// checked is thus what the store wrote to the database, not what it reports about itself.
TEST(ReplicaOpening, AFreshFolderEndsAtVersion9WithOneMetaRowAndEmptyTables)
{
    ReplicaFolder folder;
    auto store = folder.open();
    EXPECT_EQ(store->directoryPath(), folder.scopeDirectory());
    EXPECT_EQ(modeOf(folder.scopeDirectory()), 0700u);
    EXPECT_EQ(modeOf(folder.file("replica.sqlite")), 0600u);
    EXPECT_EQ(modeOf(folder.file("replica.lock")), 0600u);
    // This file is there because the store is still open: SQLite normally removes the write-ahead
    // log when the last connection closes, and modeOf would then return 0.
    EXPECT_EQ(modeOf(folder.file("replica.sqlite-wal")), 0600u);
    EXPECT_EQ(modeOf(folder.base()), 0700u);
    // 64 lower-case hex characters name the directory.
    const QString name = QFileInfo(folder.scopeDirectory()).fileName();
    EXPECT_EQ(name.size(), 64);
    EXPECT_EQ(name, name.toLower());

    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 9);
    EXPECT_EQ(database.column("PRAGMA journal_mode"), QStringList{"wal"});
    // One joined string checks the row count and the values together: a second row would add a
    // second element to the list. The values are id 1, cursor 0, minimum epoch 1, and 0 for both
    // retry columns.
    EXPECT_EQ(database.column("SELECT id||','||cursor||','||minimum_epoch||','||retry_attempt||','||"
                              "retry_not_before FROM replica_meta"),
              QStringList{"1,0,1,0,0"});
    // SQLite's hex() writes upper-case digits and QByteArray::toHex lower-case ones, hence
    // toUpper.
    EXPECT_EQ(database.column("SELECT hex(scope) FROM replica_meta"),
              QStringList{QString::fromLatin1(expectedScopeBlob(replicaScope()).toHex().toUpper())});
    for (const char* table :
         {"replica_objects", "replica_records", "replica_outbox", "replica_conflicts", "replica_rekey_outbox"})
        EXPECT_EQ(database.integer(std::string("SELECT count(*) FROM ") + table), 0) << table;
    // The small columns keyed by (kind, id) without a row id, the records
    // in a table of their own that they name by row.
    EXPECT_EQ(database.column("SELECT name||'/'||pk FROM pragma_table_info('replica_objects') ORDER BY cid"),
              (QStringList{"kind/1", "id/2", "server_revision/0", "server_deleted/0", "local_version/0",
                           "local_pending/0", "record_row/0"}));
    // The pattern has no trailing percent sign, so the stored CREATE statement must end in WITHOUT
    // ROWID. The words somewhere in the middle would not match.
    EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_objects' AND "
                               "sql LIKE '%WITHOUT ROWID'"),
              1);
    EXPECT_EQ(database.column("SELECT name FROM pragma_table_info('replica_records') ORDER BY cid"),
              (QStringList{"record_row", "server_record", "local_snapshot"}));
    // SQLite stores a NULL sql for the indexes it makes itself for PRIMARY KEY and UNIQUE. The
    // filter leaves those out, so an empty list means that no index or trigger was created by a
    // statement.
    EXPECT_EQ(database.column("SELECT name FROM sqlite_master WHERE type IN('index','trigger') AND "
                              "tbl_name IN('replica_objects','replica_records') AND sql IS NOT NULL"),
              QStringList{});
    EXPECT_EQ(database.column("SELECT name FROM pragma_table_info('replica_conflicts') ORDER BY cid"),
              (QStringList{"kind", "original_id", "copy_id", "local_version", "reason", "intent", "resolved"}));

    EXPECT_EQ(store->status(), (CloudReplicaStatus{0, 0, 0}));
    EXPECT_EQ(store->retryState(), CloudSyncRetry{});
    EXPECT_EQ(store->minimumEpoch(), 1u);
}

// Shows that a later opening neither resets the meta row nor builds the schema again: a cursor set
// to 41 under one store is read back by the next.
TEST(ReplicaOpening, ReopeningKeepsTheReplica)
{
    ReplicaFolder folder;
    // The temporary store is destroyed at the end of this statement, which lets go of the scope
    // before the next opening.
    folder.open()->inTransaction([] {});
    {
        auto store = folder.open();
        store->inTransaction([&] {
            // Writes the column directly through the store's connection, so the test does not lean
            // on the code that normally advances the cursor. The inner block then ends the store
            // before the third opening.
            store->connection().run("UPDATE replica_meta SET cursor=41 WHERE id=1");
        });
    }
    EXPECT_EQ(folder.open()->status().cursor, 41);
}

// Takes rows through the whole chain of steps from 2 to 9. The cursor and epoch are set away from
// their defaults of 0 and 1, so a migration that rebuilt the meta row instead of altering it would
// be seen.
TEST(ReplicaOpening, AVersion2DatabaseMigratesToVersion9WithItsRows)
{
    ReplicaFolder folder;
    {
        // The inner block closes the raw connection before the store opens the file.
        auto database = makeFixtureDatabase(folder, replicaScope());
        writeVersion2(*database, expectedScopeBlob(replicaScope()));
        database->exec("UPDATE replica_meta SET cursor=12,minimum_epoch=3");
        // One object with a server record and one with none: the first needs a records row after
        // the split and the second does not. The second is also the copy that the conflict below
        // refers to, so it has to exist.
        database->exec("INSERT INTO replica_objects(kind,id,server_revision,server_record,local_version) VALUES"
                       "('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',4,X'7b7d',2),"
                       "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',NULL,NULL,1)");
        database->exec("INSERT INTO replica_outbox VALUES('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f','PUT',"
                       "X'7b7d',2,'9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a')");
        // Without a column list the values must match the table's columns one for one. Six fit
        // here because the resolved column does not exist yet at version 2.
        database->exec("INSERT INTO replica_conflicts VALUES('credential','4d1a3b2e-9f5c-4a7d-8e8f-3c4d5e6f7081',"
                       "'3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,'edited','keepLocal')");
    }
    auto store = folder.open();
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 9);
    EXPECT_EQ(database.column("SELECT cursor||','||minimum_epoch||','||retry_attempt||','||retry_not_before FROM "
                              "replica_meta"),
              QStringList{"12,3,0,0"});
    // Joining NULL with || makes the whole string NULL, so ifnull puts a dash for an object that
    // has no server revision.
    EXPECT_EQ(database.column("SELECT kind||'/'||id||'/'||ifnull(server_revision,'-')||'/'||local_version FROM "
                              "replica_objects ORDER BY kind"),
              (QStringList{"connection/2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/4/2",
                           "credential/3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/-/1"}));
    // A row with a record keeps it in a records row; one with neither
    // names none.
    EXPECT_EQ(database.column("SELECT iif(server_record IS NULL,'-',hex(server_record)) FROM replica_objects LEFT JOIN replica_records "
                              "USING(record_row) ORDER BY kind"),
              (QStringList{"7B7D", "-"}));
    EXPECT_EQ(database.column("SELECT mutation_id FROM replica_outbox"),
              QStringList{"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"});
    // The resolved flag is 0 although the row was written without it: the added column fills
    // existing rows with its default.
    EXPECT_EQ(database.column("SELECT copy_id||','||resolved FROM replica_conflicts"),
              QStringList{"3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70,0"});
    EXPECT_EQ(database.integer("SELECT count(*) FROM replica_rekey_outbox"), 0);
    // Cursor 12, no pending edits, and 1 for the one unresolved conflict. The credential has local
    // version 1 but no snapshot, so a local version alone does not count as a pending edit.
    EXPECT_EQ(store->status(), (CloudReplicaStatus{12, 0, 1}));
    EXPECT_EQ(store->minimumEpoch(), 3u);
}

// Steps 3 to 5 as they were, on a database at version 2.
void writeVersion5(RawDatabase& database, const QByteArray& scopeBlob)
{
    // Adds to the version 2 layout and goes straight to 5 at the end. The numbers 3 and 4 are not
    // written on the way, so this helper cannot leave a database at either of them.
    writeVersion2(database, scopeBlob);
    // SQLite adds a NOT NULL column to an existing table only with a default that is not NULL. The
    // meta row is already there and takes 0, which also lies within the CHECK range of 0 to 9.
    database.exec("ALTER TABLE replica_meta ADD COLUMN retry_attempt INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(retry_attempt>=0 AND retry_attempt<=9)");
    database.exec("ALTER TABLE replica_meta ADD COLUMN retry_not_before INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(retry_not_before>=0)");
    database.exec("CREATE TABLE replica_rekey_outbox(kind TEXT NOT NULL,id TEXT NOT NULL,body BLOB NOT NULL,"
                  "PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) REFERENCES replica_objects(kind,id))");
    database.exec("ALTER TABLE replica_conflicts ADD COLUMN resolved INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(resolved IN(0,1))");
    database.exec("PRAGMA user_version=5");
}

// Steps 6, 7 and 8 as they were, each on a database one version below
// with its rows.
//
// Step 6: two listing indexes.
void upgradeTo6(RawDatabase& database)
{
    database.exec("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                  "server_deleted)");
    // A partial index: it holds just the rows with a snapshot. It depends on the local_snapshot
    // column of this table, which version 9 moves to the records table.
    database.exec("CREATE INDEX replica_objects_edits ON replica_objects(kind,id) WHERE local_snapshot IS NOT NULL");
    database.exec("PRAGMA user_version=6");
}

// Step 7: one listing index with the pending mark, which two triggers kept
// equal to whether a snapshot is held.
void upgradeTo7(RawDatabase& database)
{
    // The order matters. The column arrives as 0 on existing rows, and the UPDATE then marks those
    // with a snapshot. The triggers come after it and act on later writes only, so without the
    // UPDATE old pending edits would stay unmarked.
    database.exec("ALTER TABLE replica_objects ADD COLUMN local_pending INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(local_pending IN(0,1))");
    database.exec("UPDATE replica_objects SET local_pending=1 WHERE local_snapshot IS NOT NULL");
    // Corrects the mark after the insert. A row inserted with snapshot X'01' and mark 0 meets the
    // condition, as 0 differs from 1, and its mark becomes 1. When mark and snapshot already
    // agree, the trigger does nothing.
    database.exec("CREATE TRIGGER replica_objects_pending_inserted AFTER INSERT ON replica_objects "
                  "WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                  "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                  "END");
    // Watches both columns, so changing the snapshot and changing the mark by hand are both
    // corrected. Once the two agree the condition is false, so the correction does not call for
    // another one.
    database.exec("CREATE TRIGGER replica_objects_pending_updated AFTER UPDATE OF local_snapshot,local_pending ON "
                  "replica_objects WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                  "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                  "END");
    database.exec("DROP INDEX replica_objects_edits");
    // Dropped before the index below is created, since that one takes the same name with
    // local_pending added.
    database.exec("DROP INDEX replica_objects_entries");
    database.exec("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                  "server_deleted,local_pending)");
    database.exec("PRAGMA user_version=7");
}

// Step 8: the table built again with the mark as a CHECK, row ids kept.
void upgradeTo8(RawDatabase& database)
{
    database.exec("PRAGMA foreign_keys=OFF");
    database.exec("CREATE TABLE replica_objects_rebuilt(kind TEXT NOT NULL,id TEXT NOT NULL,"
                  "server_revision INTEGER CHECK(server_revision>=0),server_record BLOB,"
                  "server_deleted INTEGER NOT NULL DEFAULT 0 CHECK(server_deleted IN(0,1)),"
                  "local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),local_snapshot BLOB,"
                  "local_pending INTEGER NOT NULL DEFAULT 0 CHECK(local_pending IN(0,1)),PRIMARY KEY(kind,id),"
                  "CHECK(local_pending=(local_snapshot IS NOT NULL)))");
    // The rowid is copied by name, otherwise the new table would number the rows itself. The mark
    // is computed from the snapshot and not copied, so each row meets the new CHECK whatever its
    // old mark was.
    database.exec("INSERT INTO replica_objects_rebuilt(rowid,kind,id,server_revision,server_record,server_deleted,"
                  "local_version,local_snapshot,local_pending) SELECT rowid,kind,id,server_revision,server_record,"
                  "server_deleted,local_version,local_snapshot,local_snapshot IS NOT NULL FROM replica_objects "
                  "ORDER BY rowid");
    // Dropping the table takes its index and both triggers along. That frees the index name for
    // the statement below, and it is why version 8 has no triggers: the CHECK does their work.
    database.exec("DROP TABLE replica_objects");
    // The other tables refer to their parent by name, so after the rename their foreign keys point
    // at the rebuilt table. It must follow the DROP, as the name is taken until then.
    database.exec("ALTER TABLE replica_objects_rebuilt RENAME TO replica_objects");
    database.exec("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                  "server_deleted,local_pending)");
    database.exec("PRAGMA user_version=8");
}

// A version-5 database with rows of every state (a server copy, a server
// copy with a pending edit, a local object never uploaded, a server
// deletion, an object holding neither record nor snapshot) and rows of the
// three tables that refer to objects, brought to `version` (5 to 8) by the
// steps as they were.
void writeVersionWithRows(RawDatabase& database, const QByteArray& scopeBlob, int version)
{
    writeVersion5(database, scopeBlob);
    // Different from the default of 0, so that a cursor lost on the way would show up in the
    // status after the migration.
    database.exec("UPDATE replica_meta SET cursor=7");
    // Inserted out of key order, so row ids and keys differ in order.
    database.exec("INSERT INTO replica_objects(kind,id,server_revision,server_record,server_deleted,"
                  "local_version,local_snapshot) VALUES"
                  "('taskReceipt','6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3',9,X'7b7d',1,0,NULL),"
                  "('connection','5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192',2,X'7b7d01',0,3,X'01'),"
                  "('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',4,X'7b7d',0,0,NULL),"
                  "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',NULL,NULL,0,1,X'02'),"
                  "('connection','0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3',0,NULL,0,0,NULL)");
    // Queues the edit of the connection that has a snapshot. The other pending object, the
    // credential, has no outbox row, so the two pending edits expected later cannot come from
    // counting the outbox.
    database.exec("INSERT INTO replica_outbox VALUES('connection','5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192',"
                  "'PUT',X'7b7d',3,'9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a')");
    database.exec("INSERT INTO replica_rekey_outbox VALUES('connection',"
                  "'2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',X'7b7d')");
    // The columns are named because version 5 has a seventh one, resolved, which takes its default
    // of 0 here.
    database.exec("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) "
                  "VALUES('credential','4d1a3b2e-9f5c-4a7d-8e8f-3c4d5e6f7081',"
                  "'3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,'edited','keepLocal')");
    // The conditions build on each other and are not alternatives: version 8 passes through all
    // three steps, version 5 through none. Each step expects the tables exactly as the one before
    // left them.
    if (version >= 6)
        upgradeTo6(database);
    if (version >= 7)
        upgradeTo7(database);
    if (version >= 8)
        upgradeTo8(database);
}

// Turns a listing into lines of kind/id/server revision/local version/has edit/is deleted, with a
// dash for an object without a revision. The limit of 10 is above the five objects that the
// largest fixture holds, so nothing is cut off.
QStringList listedEntries(SQLiteCloudReplicaStore& store)
{
    QStringList listed;
    for (const CloudReplicaEntry& entry : store.entries(std::nullopt, 10))
        listed << QStringLiteral("%1/%2/%3/%4/%5/%6")
                      .arg(QString::fromLatin1(rawValue(entry.kind).data()), entry.id,
                           entry.serverRevision ? QString::number(*entry.serverRevision) : QStringLiteral("-"))
                      .arg(entry.localVersion)
                      .arg(int(entry.hasLocalEdit))
                      .arg(int(entry.isDeleted));
    return listed;
}

// A database left at version 5, 6, 7 or 8 ends at 9 in one step: the
// small columns keyed by (kind, id) and each object's record and snapshot
// in a records row that keeps the object's old row id, no index or trigger
// of the old table left, the pending mark what the snapshot says, the rows
// that refer to objects kept and every reference checked; the listing and
// the status read the small table alone, in key order.
TEST(ReplicaOpening, Versions5To8EndAtVersion9WithTheirRowsSplitAndListed)
{
    // Each round has a folder of its own, and the expectations are the same for each starting
    // version: where a database started must leave no trace in how it ends.
    for (const int version : {5, 6, 7, 8}) {
        SCOPED_TRACE(version);
        ReplicaFolder folder;
        QStringList rowIDs;
        {
            auto database = makeFixtureDatabase(folder, replicaScope());
            writeVersionWithRows(*database, expectedScopeBlob(replicaScope()), version);
            // Read before the migration, because the version 9 table has no rowid left to ask for.
            // The fixture's insertion order numbers the rows 5, 3, 2, 4, 1 when they are read in
            // key order, so renumbering during the split would be noticed.
            rowIDs = database->column("SELECT id||'/'||rowid FROM replica_objects ORDER BY kind,id");
        }
        auto store = folder.open();
        {
            RawDatabase database(folder.file("replica.sqlite"));
            EXPECT_EQ(database.integer("PRAGMA user_version"), 9);
            EXPECT_EQ(database.column("SELECT name FROM sqlite_master WHERE type IN('index','trigger') AND "
                                      "sql IS NOT NULL"),
                      QStringList{});
            // The exact list also proves that no temporary table of the rebuild is left behind.
            EXPECT_EQ(database.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
                      (QStringList{"replica_conflicts", "replica_meta", "replica_objects", "replica_outbox",
                                   "replica_records", "replica_rekey_outbox"}));
            // Every row with a record or snapshot names the records row
            // that has its old row id.
            const QStringList named = database.column(
                "SELECT id||'/'||record_row FROM replica_objects WHERE record_row IS NOT NULL ORDER BY kind,id");
            // mid(1) drops the first entry in key order, the object 0a1b2c3d..., which holds
            // neither record nor snapshot and so names no records row. The next is 2b9e1f0c...,
            // which had row id 3 and must now name records row 3.
            EXPECT_EQ(named, rowIDs.mid(1));
            EXPECT_EQ(database.column("SELECT id||'/'||local_pending FROM replica_objects ORDER BY kind,id"),
                      (QStringList{"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3/0", "2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/0",
                                   "5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192/1", "3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/1",
                                   "6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3/0"}));
            // The LEFT JOIN keeps the object without a records row, which a plain join would lose.
            // A dash stands for NULL: 2/0/3/7B7D01/01 is revision 2, not deleted, local version 3,
            // then record and snapshot, while -/0/1/-/02 is the credential that has only a
            // snapshot.
            EXPECT_EQ(database.column("SELECT ifnull(server_revision,'-')||'/'||server_deleted||'/'||local_version||'/'||"
                                      "iif(server_record IS NULL,'-',hex(server_record))||'/'||iif(local_snapshot IS NULL,'-',hex(local_snapshot)) FROM "
                                      "replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id"),
                      (QStringList{"0/0/0/-/-", "4/0/0/7B7D/-", "2/0/3/7B7D01/01", "-/0/1/-/02", "9/1/0/7B7D/-"}));
            // Five objects but four records rows: the one with nothing to store gets none.
            EXPECT_EQ(database.integer("SELECT count(*) FROM replica_records"), 4);
            EXPECT_EQ(database.column("SELECT mutation_id FROM replica_outbox"),
                      QStringList{"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"});
            EXPECT_EQ(database.integer("SELECT count(*) FROM replica_rekey_outbox"), 1);
            EXPECT_EQ(database.column("SELECT copy_id FROM replica_conflicts"),
                      QStringList{"3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70"});
            EXPECT_TRUE(database.column("PRAGMA foreign_key_check").isEmpty());
            EXPECT_EQ(database.column("PRAGMA quick_check"), QStringList{"ok"});
        }
        // References are enforced again once the step is done: to objects,
        // and from objects to their records.
        EXPECT_ANY_THROW(store->connection().run(
            "INSERT INTO replica_outbox VALUES('connection','7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4','PUT',X'7b7d',1,"
            "'8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b')"));
        EXPECT_ANY_THROW(store->connection().run(
            "INSERT INTO replica_objects(kind,id,record_row) VALUES('connection',"
            "'7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4',999)"));
        // Cursor 7, two pending edits (the connection 5e2b4c3f... and the credential, which have
        // snapshots), and one conflict.
        EXPECT_EQ(store->status(), (CloudReplicaStatus{7, 2, 1}));
        EXPECT_EQ(listedEntries(*store),
                  (QStringList{"connection/0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3/0/0/0/0",
                               "connection/2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/4/0/0/0",
                               "connection/5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192/2/3/1/0",
                               "credential/3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/-/1/1/0",
                               "taskReceipt/6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3/9/0/0/1"}));
        // After the cursor, the rest in order.
        ASSERT_EQ(store->entries(QStringLiteral("connection/5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192"), 10).size(), 2u);
        // The records read back through the store.
        const auto row = store->objectRow(VaultObjectKind::connection, QStringLiteral("5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192"));
        // Fatal, as the lines below dereference the row.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->record, QByteArray::fromHex("7b7d01"));
        EXPECT_EQ(row->snapshot, QByteArray::fromHex("01"));
    }
}

// The pending mark says whether the object's records row holds a snapshot.
// The store's writers set the two together; a replica where they differ,
// or whose object names a records row that is not there, is refused at
// opening and left as it is. The listing and the count read the small
// table alone.
TEST(ReplicaOpening, APendingMarkAgainstTheSnapshotOrAMissingRecordsRowIsCorrupt)
{
    // In the cases below, a is an object with a pending edit and b is one without. Each change
    // makes one of them, or a row of its own, break the agreement between mark and snapshot.
    const std::string a = "2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f";
    const std::string b = "5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192";
    {
        ReplicaFolder folder;
        auto store = folder.open();
        for (const char* query :
             {"SELECT kind,id,server_revision,local_version,local_pending,server_deleted FROM replica_objects "
              "WHERE (kind,id)>=('','') AND (kind||'/'||id)>'' ORDER BY kind,id LIMIT 10",
              "SELECT count(*) FROM replica_objects WHERE local_pending=1"}) {
            SCOPED_TRACE(query);
            const std::string explained = std::string("EXPLAIN QUERY PLAN ") + query;
            const auto plan = store->connection().query(explained.c_str());
            // One line of plan means one pass over one table. A sort for the ORDER BY or a visit
            // to the records table would add a line, so the key order has to come from the table
            // itself.
            ASSERT_EQ(plan.size(), 1u);
            ASSERT_EQ(plan.front().size(), 4u);
            // EXPLAIN QUERY PLAN returns four columns, and the last is the readable text. get_if
            // gives null when the value is not a string, which the next line catches before it is
            // used.
            const QString* detail = std::get_if<QString>(&plan.front()[3]);
            ASSERT_TRUE(detail);
            EXPECT_TRUE(detail->startsWith(u"SCAN replica_objects") || detail->startsWith(u"SEARCH replica_objects"))
                << detail->toStdString();
        }
    }
    struct Case {
        const char* name;
        // A std::string, since the statements are put together from the ids at run time.
        std::string change;
    };
    // The mark is tried in both directions: set with no snapshot behind it, and left over or
    // missing after the snapshot changed. The third case adds an object that names no records row.
    // The last turns enforcement off first, so that the delete can leave an object pointing at a
    // row that is gone.
    const Case cases[] = {
        {"a mark without a snapshot", "UPDATE replica_objects SET local_pending=1 WHERE id='" + b + "'"},
        {"a snapshot without a mark",
         "UPDATE replica_records SET local_snapshot=X'03' WHERE record_row=(SELECT record_row FROM replica_objects "
         "WHERE id='" + b + "')"},
        {"a mark on a row without records",
         "INSERT INTO replica_objects(kind,id,local_version,local_pending) VALUES('credential',"
         "'3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,1)"},
        {"a snapshot dropped under its mark",
         "UPDATE replica_records SET local_snapshot=NULL WHERE record_row=(SELECT record_row FROM replica_objects "
         "WHERE id='" + a + "')"},
        {"a records row that is gone",
         "PRAGMA foreign_keys=OFF; DELETE FROM replica_records WHERE record_row=(SELECT record_row FROM "
         "replica_objects WHERE id='" + b + "')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        {
            auto store = folder.open();
            // The braces give server revision, record, deleted flag, local version and snapshot,
            // as the listing below confirms: a reads 1/1/1/0 and b reads 1/0/0/0. No mark is
            // passed in, so the 1 for a follows from its snapshot.
            store->inTransaction([&] {
                store->insertObjectRow(VaultObjectKind::connection, QString::fromStdString(a),
                                       {1, QByteArray("{}"), false, 1, QByteArray("\x01")});
                store->insertObjectRow(VaultObjectKind::connection, QString::fromStdString(b),
                                       {1, QByteArray("{}"), false, 0, std::nullopt});
            });
            EXPECT_EQ(store->status().pendingLocalEdits, 1);
            EXPECT_EQ(listedEntries(*store),
                      (QStringList{QString::fromStdString("connection/" + a + "/1/1/1/0"),
                                   QString::fromStdString("connection/" + b + "/1/0/0/0")}));
            // Closed before the raw connection changes the file, so that the change is met by an
            // opening and not by a running store.
            store->close();
        }
        // As the store wrote them, the rows open again.
        EXPECT_NO_THROW(folder.open()->close());
        // Taken after the change, so it records the damaged state. If the refused opening had
        // corrected a mark or cleared a record_row, the comparison at the end would fail.
        QStringList before;
        {
            RawDatabase database(folder.file("replica.sqlite"));
            database.exec(c.change);
            before = database.column("SELECT id||'/'||local_pending||'/'||ifnull(record_row,'-') FROM replica_objects "
                                     "ORDER BY kind,id");
        }
        EXPECT_REPLICA_ERROR(folder.open(), corrupt);
        RawDatabase database(folder.file("replica.sqlite"));
        EXPECT_EQ(database.column("SELECT id||'/'||local_pending||'/'||ifnull(record_row,'-') FROM replica_objects "
                                  "ORDER BY kind,id"),
                  before);
    }
}

// A database at version 7 or 8 whose outbox refers to an object it does
// not hold is not split around the broken reference, and a step that fails
// halfway (a table in the way of the new one) changes nothing either: the
// opening fails and the database stays whole at its version, with its old
// table, index, triggers and rows.
TEST(ReplicaOpening, AStepThatFailsHalfwayOrWouldKeepABrokenReferenceIsRolledBack)
{
    struct Case {
        const char* name;
        int version;
        const char* change;
    };
    // The first two leave an outbox row for an object that does not exist, with enforcement off so
    // that the insert goes through. The others occupy a table name that the split needs. Starting
    // from 5 as well as 8 shows that the result does not depend on the version it began at.
    const Case cases[] = {
        {"a broken reference at 7", 7,
         "PRAGMA foreign_keys=OFF; INSERT INTO replica_outbox VALUES('connection','7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4',"
         "'PUT',X'7b7d',1,'8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b')"},
        {"a broken reference at 8", 8,
         "PRAGMA foreign_keys=OFF; INSERT INTO replica_outbox VALUES('connection','7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4',"
         "'PUT',X'7b7d',1,'8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b')"},
        {"a table in the way at 8", 8, "CREATE TABLE replica_objects_split(kept INTEGER)"},
        {"a table in the way at 5", 5, "CREATE TABLE replica_objects_split(kept INTEGER)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        // Includes the sql text, so a table, index or trigger that was recreated with a different
        // definition counts as a change. ifnull covers automatic indexes, whose sql is NULL.
        const std::string schema = "SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name";
        // Asks for the rowid, which a WITHOUT ROWID table does not have. The query can therefore
        // run afterwards only if the old form of the table is still in place.
        const std::string rows = "SELECT rowid||'/'||kind||'/'||id||'/'||iif(server_record IS NULL,'-',hex(server_record))||'/'||"
                                 "iif(local_snapshot IS NULL,'-',hex(local_snapshot)) FROM replica_objects ORDER BY rowid";
        QStringList schemaBefore;
        QStringList rowsBefore;
        {
            auto database = makeFixtureDatabase(folder, replicaScope());
            writeVersionWithRows(*database, expectedScopeBlob(replicaScope()), c.version);
            database->exec(c.change);
            schemaBefore = database->column(schema);
            rowsBefore = database->column(rows);
        }
        EXPECT_REPLICA_ERROR(folder.open(), corrupt);
        RawDatabase database(folder.file("replica.sqlite"));
        // The case that starts at 5 must still say 5: no version in between is left behind when
        // the step to 9 fails.
        EXPECT_EQ(database.integer("PRAGMA user_version"), c.version);
        EXPECT_EQ(database.column(schema), schemaBefore);
        EXPECT_EQ(database.column(rows), rowsBefore);
        EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_records'"), 0);
        EXPECT_EQ(database.integer("SELECT count(*) FROM replica_outbox"), c.change[0] == 'P' ? 2 : 1);
    }
}

// A version outside the known range gets its own error, unsupportedSchema and not corrupt. The
// number alone decides: the tables underneath are a valid version 2 layout in both cases.
TEST(ReplicaOpening, VersionsItDoesNotKnowAreRefusedAndLeftAsTheyAre)
{
    struct Case {
        const char* name;
        const char* version;
        CloudReplicaError::Case expected;
    };
    // 10 is the first number above the current version 9, and -1 lies below the 0 of an
    // unversioned database, so both ends of the range are tried.
    const Case cases[] = {
        {"newer", "10", CloudReplicaError::Case::unsupportedSchema},
        {"negative", "-1", CloudReplicaError::Case::unsupportedSchema},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        {
            auto database = makeFixtureDatabase(folder, replicaScope());
            writeVersion2(*database, expectedScopeBlob(replicaScope()));
            database->exec(std::string("PRAGMA user_version=") + c.version);
        }
        // The expected case varies by row, so it is compared as a value here. The optional also
        // makes an opening that throws no replica error count as a failure.
        EXPECT_EQ(test::replicaErrorOf([&] { folder.open(); }), std::optional(c.expected));
        RawDatabase database(folder.file("replica.sqlite"));
        EXPECT_EQ(database.integer("PRAGMA user_version"), QByteArray(c.version).toLongLong());
        // These four columns are the version 2 form. Had the migration run before the version was
        // refused, the two retry columns would be listed as well, and the table looked for below
        // would exist.
        EXPECT_EQ(database.column("SELECT name FROM pragma_table_info('replica_meta') ORDER BY cid"),
                  (QStringList{"id", "scope", "cursor", "minimum_epoch"}));
        EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_rekey_outbox'"), 0);
    }
}

// Each step is committed together with its version number. Starting from 1, step 2 succeeds and
// stays, step 3 fails and is undone, and the next opening has to begin at step 3 and not at the
// start.
TEST(ReplicaOpening, AFailedMigrationKeepsTheStepsBeforeItAndTheNextOpeningResumes)
{
    ReplicaFolder folder;
    {
        auto database = makeFixtureDatabase(folder, replicaScope());
        writeVersion2(*database, expectedScopeBlob(replicaScope()));
        // Back to version 1, with a column that step 3 is about to add.
        database->exec("DROP TABLE replica_conflicts");
        // SQLite refuses to add a column whose name is already taken, so step 3 fails at this
        // point while step 2, which does not touch this table, can pass.
        database->exec("ALTER TABLE replica_meta ADD COLUMN retry_attempt INTEGER");
        database->exec("PRAGMA user_version=1");
    }
    // On Linux this directory has one entry for each open descriptor of the process. Equal counts
    // before and after show that the failed opening closed its database and lock files. Reading
    // the directory uses a descriptor too, but in both counts alike.
    const int descriptors = int(QDir(QStringLiteral("/proc/self/fd")).count());
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
    EXPECT_EQ(int(QDir(QStringLiteral("/proc/self/fd")).count()), descriptors);
    {
        RawDatabase database(folder.file("replica.sqlite"));
        // Version 2 with the conflicts table back proves that step 2 was kept. The missing
        // retry_not_before column proves that nothing of step 3 was.
        EXPECT_EQ(database.integer("PRAGMA user_version"), 2);
        EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_conflicts'"), 1);
        EXPECT_EQ(database.integer("SELECT count(*) FROM pragma_table_info('replica_meta') WHERE "
                                   "name='retry_not_before'"),
                  0);
        // Mended by hand, the next opening goes on from version 2.
        database.exec("ALTER TABLE replica_meta DROP COLUMN retry_attempt");
    }
    // Would fail if step 2 ran again, as its CREATE TABLE would meet the conflicts table that is
    // already there.
    EXPECT_NO_THROW(folder.open());
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 9);
}

// The version is already 9, so no migration runs and none could stumble over the table. The
// opening has to look at the columns themselves, as the table's name and the version number are
// both right.
TEST(ReplicaOpening, AConflictsTableWithoutItsColumnsIsCorrupt)
{
    ReplicaFolder folder;
    folder.open()->close();
    {
        RawDatabase database(folder.file("replica.sqlite"));
        database.exec("DROP TABLE replica_conflicts");
        database.exec("CREATE TABLE replica_conflicts(kind TEXT)");
    }
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
}

// A new, empty database also reports version 0, so the number cannot tell it from a foreign one.
// The table inside does: the file is refused, and no replica tables are added beside the existing
// data.
TEST(ReplicaOpening, AnUnversionedDatabaseWithATableIsCorruptAndNotAdopted)
{
    ReplicaFolder folder;
    {
        auto database = makeFixtureDatabase(folder, replicaScope());
        database->exec("CREATE TABLE notes(body TEXT)");
        database->exec("INSERT INTO notes VALUES('kept')");
    }
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 0);
    EXPECT_EQ(database.column("SELECT name FROM sqlite_master WHERE type='table'"), QStringList{"notes"});
    EXPECT_EQ(database.column("SELECT body FROM notes"), QStringList{"kept"});
    // The failed opening let go of the lock: a second attempt reaches the
    // same verdict instead of alreadyOpen.
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
}

// The directory name and the modes are right for scope 2, so the refusal has to come from the
// scope blob stored inside the database, which still names scope 1.
TEST(ReplicaOpening, AnotherScopesDatabaseIsAScopeMismatch)
{
    ReplicaFolder folder;
    // Closing matters for the copy below: when the last connection goes, SQLite writes the log
    // back into the main file, so copying replica.sqlite alone carries the meta row along.
    folder.open(replicaScope(1))->close();
    // The other scope's files copied into this scope's directory.
    ASSERT_TRUE(QDir().mkpath(folder.scopeDirectory(replicaScope(2))));
    ASSERT_EQ(::chmod(QFile::encodeName(folder.scopeDirectory(replicaScope(2))).constData(), 0700), 0);
    ASSERT_TRUE(QFile::copy(folder.file("replica.sqlite", replicaScope(1)), folder.file("replica.sqlite", replicaScope(2))));
    // The modes are set as the store would leave them, so that the scope is the one thing out of
    // place.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.file("replica.sqlite", replicaScope(2))).constData(), 0600), 0);
    EXPECT_REPLICA_ERROR(folder.open(replicaScope(2)), scopeMismatch);
    // And the rightful scope still opens its own.
    EXPECT_NO_THROW(folder.open(replicaScope(1)));
}

// Both leases are turned down before anything is written: in the end not even the base folder
// exists. The lease check therefore has to stay ahead of creating directories and the lock file.
TEST(ReplicaOpening, ALeaseOfAnotherScopeOrAReleasedLeaseCreatesNothing)
{
    ReplicaFolder folder;
    EXPECT_REPLICA_ERROR(folder.open(replicaScope(1), std::make_shared<CloudReplicaLease>(replicaScope(2))),
                         scopeMismatch);
    auto released = std::make_shared<CloudReplicaLease>(replicaScope());
    released->release();
    EXPECT_REPLICA_ERROR(folder.open(replicaScope(), released), stopped);
    EXPECT_FALSE(QFileInfo::exists(folder.base()));
}

// Here the store ends the lease, while in the next test the lease ends under a store that is still
// open. Operations report stopped either way.
TEST(ReplicaOpening, ClosingReleasesTheLeaseAndEveryOperationStops)
{
    ReplicaFolder folder;
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto store = folder.open(replicaScope(), lease);
    // The store object lives on to the end of the test, so the opening at the end succeeds because
    // of this call and not because of a destructor.
    store->close();
    EXPECT_FALSE(lease->isActive());
    EXPECT_REPLICA_ERROR(store->status(), stopped);
    // A second close does nothing and does not throw, unlike the other operations on a closed
    // store.
    EXPECT_NO_THROW(store->close());
    // The lock went with the connection: the scope opens again.
    EXPECT_NO_THROW(folder.open());
}

TEST(ReplicaOpening, AReleasedLeaseStopsEveryOperationAndWritesNothing)
{
    ReplicaFolder folder;
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto store = folder.open(replicaScope(), lease);
    lease->release();
    // Set by the two callbacks below. An operation that threw stopped after running its callback
    // would pass the error checks, and this flag would give it away.
    bool ran = false;
    EXPECT_REPLICA_ERROR(store->status(), stopped);
    EXPECT_REPLICA_ERROR(store->entries(std::nullopt, 10), stopped);
    // No object has this id. The answer is still stopped and not an empty result, so the lease is
    // checked before the lookup counts.
    EXPECT_REPLICA_ERROR(store->entry(VaultObjectKind::connection, QStringLiteral("x")), stopped);
    EXPECT_REPLICA_ERROR(store->retryState(), stopped);
    EXPECT_REPLICA_ERROR(store->resetRetry(), stopped);
    EXPECT_REPLICA_ERROR(store->inTransaction([&] { ran = true; }), stopped);
    EXPECT_REPLICA_ERROR(store->underLease([&] { ran = true; }), stopped);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tw
