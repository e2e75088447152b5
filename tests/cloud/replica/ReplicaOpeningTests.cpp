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
        const quint32 length = quint32(part.size());
        blob.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
        blob.append(part);
    };
    append(QByteArray("tarnwick-cloud-replica-scope-v1"));
    for (const QByteArray& part : scope.canonicalParts())
        append(part);
    return blob;
}

mode_t modeOf(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// A scope directory with a database made by the test alone, 0700 and 0600
// as the store would leave them.
std::unique_ptr<RawDatabase> makeFixtureDatabase(const ReplicaFolder& folder, const VaultScope& scope)
{
    EXPECT_TRUE(QDir().mkpath(folder.scopeDirectory(scope)));
    EXPECT_EQ(::chmod(QFile::encodeName(folder.scopeDirectory(scope)).constData(), 0700), 0);
    auto database = std::make_unique<RawDatabase>(folder.file("replica.sqlite", scope), true);
    EXPECT_EQ(::chmod(QFile::encodeName(folder.file("replica.sqlite", scope)).constData(), 0600), 0);
    return database;
}

std::string hexBlob(const QByteArray& bytes)
{
    return "X'" + bytes.toHex().toStdString() + "'";
}

// What migrations 1 and 2 leave, written out as the schema then was.
void writeVersion2(RawDatabase& database, const QByteArray& scopeBlob)
{
    database.exec("CREATE TABLE replica_meta(id INTEGER PRIMARY KEY CHECK(id=1),scope BLOB NOT NULL,cursor INTEGER "
                  "NOT NULL DEFAULT 0 CHECK(cursor>=0),minimum_epoch INTEGER NOT NULL DEFAULT 1 "
                  "CHECK(minimum_epoch>0))");
    database.exec("INSERT INTO replica_meta(id,scope) VALUES(1," + hexBlob(scopeBlob) + ")");
    database.exec("CREATE TABLE replica_objects(kind TEXT NOT NULL,id TEXT NOT NULL,server_revision INTEGER "
                  "CHECK(server_revision>=0),server_record BLOB,server_deleted INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(server_deleted IN(0,1)),local_version INTEGER NOT NULL DEFAULT 0 CHECK(local_version>=0),"
                  "local_snapshot BLOB,PRIMARY KEY(kind,id))");
    database.exec("CREATE TABLE replica_outbox(kind TEXT NOT NULL,id TEXT NOT NULL,method TEXT NOT NULL "
                  "CHECK(method IN('PUT','DELETE')),body BLOB NOT NULL,local_version INTEGER NOT NULL "
                  "CHECK(local_version>0),mutation_id TEXT NOT NULL UNIQUE,PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) "
                  "REFERENCES replica_objects(kind,id))");
    database.exec("PRAGMA user_version=1");
    database.exec("CREATE TABLE replica_conflicts(kind TEXT NOT NULL,original_id TEXT NOT NULL,copy_id TEXT NOT NULL "
                  "UNIQUE,local_version INTEGER NOT NULL CHECK(local_version>0),reason TEXT NOT NULL,intent TEXT NOT "
                  "NULL,PRIMARY KEY(kind,original_id,local_version),FOREIGN KEY(kind,copy_id) REFERENCES "
                  "replica_objects(kind,id))");
    database.exec("PRAGMA user_version=2");
}

TEST(ReplicaOpening, AFreshFolderEndsAtVersion8WithOneMetaRowAndEmptyTables)
{
    ReplicaFolder folder;
    auto store = folder.open();
    EXPECT_EQ(store->directoryPath(), folder.scopeDirectory());
    EXPECT_EQ(modeOf(folder.scopeDirectory()), 0700u);
    EXPECT_EQ(modeOf(folder.file("replica.sqlite")), 0600u);
    EXPECT_EQ(modeOf(folder.file("replica.lock")), 0600u);
    EXPECT_EQ(modeOf(folder.file("replica.sqlite-wal")), 0600u);
    EXPECT_EQ(modeOf(folder.base()), 0700u);
    // 64 lower-case hex characters name the directory.
    const QString name = QFileInfo(folder.scopeDirectory()).fileName();
    EXPECT_EQ(name.size(), 64);
    EXPECT_EQ(name, name.toLower());

    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 8);
    EXPECT_EQ(database.column("PRAGMA journal_mode"), QStringList{"wal"});
    EXPECT_EQ(database.column("SELECT id||','||cursor||','||minimum_epoch||','||retry_attempt||','||"
                              "retry_not_before FROM replica_meta"),
              QStringList{"1,0,1,0,0"});
    EXPECT_EQ(database.column("SELECT hex(scope) FROM replica_meta"),
              QStringList{QString::fromLatin1(expectedScopeBlob(replicaScope()).toHex().toUpper())});
    for (const char* table : {"replica_objects", "replica_outbox", "replica_conflicts", "replica_rekey_outbox"})
        EXPECT_EQ(database.integer(std::string("SELECT count(*) FROM ") + table), 0) << table;
    EXPECT_EQ(database.column("SELECT name FROM pragma_table_info('replica_conflicts') ORDER BY cid"),
              (QStringList{"kind", "original_id", "copy_id", "local_version", "reason", "intent", "resolved"}));

    EXPECT_EQ(store->status(), (CloudReplicaStatus{0, 0, 0}));
    EXPECT_EQ(store->retryState(), CloudSyncRetry{});
    EXPECT_EQ(store->minimumEpoch(), 1u);
}

TEST(ReplicaOpening, ReopeningKeepsTheReplica)
{
    ReplicaFolder folder;
    folder.open()->inTransaction([] {});
    {
        auto store = folder.open();
        store->inTransaction([&] {
            store->connection().run("UPDATE replica_meta SET cursor=41 WHERE id=1");
        });
    }
    EXPECT_EQ(folder.open()->status().cursor, 41);
}

TEST(ReplicaOpening, AVersion2DatabaseMigratesToVersion8WithItsRows)
{
    ReplicaFolder folder;
    {
        auto database = makeFixtureDatabase(folder, replicaScope());
        writeVersion2(*database, expectedScopeBlob(replicaScope()));
        database->exec("UPDATE replica_meta SET cursor=12,minimum_epoch=3");
        database->exec("INSERT INTO replica_objects(kind,id,server_revision,server_record,local_version) VALUES"
                       "('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',4,X'7b7d',2),"
                       "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',NULL,NULL,1)");
        database->exec("INSERT INTO replica_outbox VALUES('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f','PUT',"
                       "X'7b7d',2,'9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a')");
        database->exec("INSERT INTO replica_conflicts VALUES('credential','4d1a3b2e-9f5c-4a7d-8e8f-3c4d5e6f7081',"
                       "'3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,'edited','keepLocal')");
    }
    auto store = folder.open();
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 8);
    EXPECT_EQ(database.column("SELECT cursor||','||minimum_epoch||','||retry_attempt||','||retry_not_before FROM "
                              "replica_meta"),
              QStringList{"12,3,0,0"});
    EXPECT_EQ(database.column("SELECT kind||'/'||id||'/'||ifnull(server_revision,'-')||'/'||local_version FROM "
                              "replica_objects ORDER BY kind"),
              (QStringList{"connection/2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/4/2",
                           "credential/3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/-/1"}));
    EXPECT_EQ(database.column("SELECT mutation_id FROM replica_outbox"),
              QStringList{"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"});
    EXPECT_EQ(database.column("SELECT copy_id||','||resolved FROM replica_conflicts"),
              QStringList{"3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70,0"});
    EXPECT_EQ(database.integer("SELECT count(*) FROM replica_rekey_outbox"), 0);
    EXPECT_EQ(store->status(), (CloudReplicaStatus{12, 0, 1}));
    EXPECT_EQ(store->minimumEpoch(), 3u);
}

// Steps 3 to 5 as they were, on a database at version 2.
void writeVersion5(RawDatabase& database, const QByteArray& scopeBlob)
{
    writeVersion2(database, scopeBlob);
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

// Step 6 as it was: two listing indexes.
void writeVersion6(RawDatabase& database, const QByteArray& scopeBlob)
{
    writeVersion5(database, scopeBlob);
    database.exec("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                  "server_deleted)");
    database.exec("CREATE INDEX replica_objects_edits ON replica_objects(kind,id) WHERE local_snapshot IS NOT NULL");
    database.exec("PRAGMA user_version=6");
}

// Step 7 as it was: one listing index with the pending mark, which two
// triggers kept equal to whether a snapshot is held.
void writeVersion7(RawDatabase& database, const QByteArray& scopeBlob)
{
    writeVersion6(database, scopeBlob);
    database.exec("ALTER TABLE replica_objects ADD COLUMN local_pending INTEGER NOT NULL DEFAULT 0 "
                  "CHECK(local_pending IN(0,1))");
    database.exec("CREATE TRIGGER replica_objects_pending_inserted AFTER INSERT ON replica_objects "
                  "WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                  "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                  "END");
    database.exec("CREATE TRIGGER replica_objects_pending_updated AFTER UPDATE OF local_snapshot,local_pending ON "
                  "replica_objects WHEN NEW.local_pending<>(NEW.local_snapshot IS NOT NULL) BEGIN "
                  "UPDATE replica_objects SET local_pending=(NEW.local_snapshot IS NOT NULL) WHERE rowid=NEW.rowid; "
                  "END");
    database.exec("DROP INDEX replica_objects_edits");
    database.exec("DROP INDEX replica_objects_entries");
    database.exec("CREATE INDEX replica_objects_entries ON replica_objects(kind,id,server_revision,local_version,"
                  "server_deleted,local_pending)");
    database.exec("PRAGMA user_version=7");
}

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

// A database left at version 5, 6 or 7 with rows of every state ends at 8
// with one listing index that marks the rows with a pending edit, the mark
// a rule of the table (no trigger left), the rows that refer to objects
// kept; the listing and the status read through the index what the rows
// hold.
TEST(ReplicaOpening, Versions5To7EndWithOneListingIndexAndReadTheirRowsThroughIt)
{
    struct Case {
        const char* name;
        void (*write)(RawDatabase&, const QByteArray&);
    };
    const Case cases[] = {{"version 5", writeVersion5}, {"version 6", writeVersion6}, {"version 7", writeVersion7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        {
            auto database = makeFixtureDatabase(folder, replicaScope());
            c.write(*database, expectedScopeBlob(replicaScope()));
            database->exec("UPDATE replica_meta SET cursor=7");
            // A server copy, a server copy with a pending edit, a local
            // object never uploaded, and a server deletion.
            database->exec("INSERT INTO replica_objects(kind,id,server_revision,server_record,server_deleted,"
                           "local_version,local_snapshot) VALUES"
                           "('connection','2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',4,X'7b7d',0,0,NULL),"
                           "('connection','5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192',2,X'7b7d',0,3,X'01'),"
                           "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',NULL,NULL,0,1,X'02'),"
                           "('taskReceipt','6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3',9,X'7b7d',1,0,NULL)");
            // Rows of the three tables that refer to objects.
            database->exec("INSERT INTO replica_outbox VALUES('connection','5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192',"
                           "'PUT',X'7b7d',3,'9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a')");
            database->exec("INSERT INTO replica_rekey_outbox VALUES('connection',"
                           "'2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f',X'7b7d')");
            database->exec("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) "
                           "VALUES('credential','4d1a3b2e-9f5c-4a7d-8e8f-3c4d5e6f7081',"
                           "'3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,'edited','keepLocal')");
        }
        auto store = folder.open();
        {
            RawDatabase database(folder.file("replica.sqlite"));
            EXPECT_EQ(database.integer("PRAGMA user_version"), 8);
            EXPECT_EQ(database.column("SELECT name FROM sqlite_master WHERE type='index' AND "
                                      "name LIKE 'replica_objects_%' ORDER BY name"),
                      QStringList{"replica_objects_entries"});
            EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 0);
            EXPECT_EQ(database.column("SELECT id||'/'||local_pending FROM replica_objects ORDER BY kind,id"),
                      (QStringList{"2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/0", "5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192/1",
                                   "3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/1",
                                   "6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3/0"}));
            EXPECT_EQ(database.column("SELECT hex(server_record)||'/'||iif(local_snapshot IS NULL,'-',hex(local_snapshot)) FROM "
                                      "replica_objects ORDER BY kind,id"),
                      (QStringList{"7B7D/-", "7B7D/01", "/02", "7B7D/-"}));
            EXPECT_EQ(database.column("SELECT mutation_id FROM replica_outbox"),
                      QStringList{"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"});
            EXPECT_EQ(database.integer("SELECT count(*) FROM replica_rekey_outbox"), 1);
            EXPECT_EQ(database.column("SELECT copy_id FROM replica_conflicts"),
                      QStringList{"3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70"});
            EXPECT_TRUE(database.column("PRAGMA foreign_key_check").isEmpty());
            EXPECT_EQ(database.column("PRAGMA quick_check"), QStringList{"ok"});
        }
        // References are enforced again once the step is done.
        EXPECT_ANY_THROW(store->connection().run(
            "INSERT INTO replica_outbox VALUES('connection','7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4','PUT',X'7b7d',1,"
            "'8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b')"));
        EXPECT_EQ(store->status(), (CloudReplicaStatus{7, 2, 1}));
        EXPECT_EQ(listedEntries(*store),
                  (QStringList{"connection/2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f/4/0/0/0",
                               "connection/5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192/2/3/1/0",
                               "credential/3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70/-/1/1/0",
                               "taskReceipt/6f3c5d40-1b7e-4c9f-8a01-5e6f708192a3/9/0/0/1"}));
        // After the cursor, the rest in order.
        ASSERT_EQ(store->entries(QStringLiteral("connection/5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192"), 10).size(), 2u);
    }
}

// The listing index's pending mark is a rule of the table: rows written by
// hand with the mark as the snapshot says list and count as the store's
// own, and a write that would let the mark and the snapshot differ is
// refused and changes nothing; the listing and the count read the index
// alone.
TEST(ReplicaOpening, APendingMarkAgainstTheSnapshotIsRefused)
{
    ReplicaFolder folder;
    auto store = folder.open();
    RawDatabase database(folder.file("replica.sqlite"));
    const std::string a = "2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f";
    const std::string b = "5e2b4c3f-0a6d-4b8e-9f90-4d5e6f708192";
    const auto rows = [&] {
        return database.column("SELECT id||'/'||local_pending||'/'||iif(local_snapshot IS NULL,'-',hex(local_snapshot)) FROM "
                               "replica_objects ORDER BY kind,id");
    };
    database.exec("INSERT INTO replica_objects(kind,id,server_revision,local_version,local_snapshot,local_pending) "
                  "VALUES('connection','" + a + "',1,1,X'01',1),('connection','" + b + "',1,0,NULL,0)");
    database.exec("UPDATE replica_objects SET local_snapshot=NULL,local_pending=0 WHERE id='" + a + "'");
    database.exec("UPDATE replica_objects SET local_version=1,local_snapshot=X'02',local_pending=1 WHERE id='" + b
                  + "'");
    const QStringList written{QString::fromStdString(a + "/0/-"), QString::fromStdString(b + "/1/02")};
    EXPECT_EQ(rows(), written);
    for (const std::string& refused : std::vector<std::string>{
             "UPDATE replica_objects SET local_pending=0 WHERE id='" + b + "'",
          "UPDATE replica_objects SET local_snapshot=NULL WHERE id='" + b + "'",
          "UPDATE replica_objects SET local_snapshot=X'03' WHERE id='" + a + "'",
          "INSERT INTO replica_objects(kind,id,local_version,local_snapshot,local_pending) VALUES"
          "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',0,NULL,1)",
          "INSERT INTO replica_objects(kind,id,local_version,local_snapshot) VALUES"
          "('credential','3c0f2a1d-8e4b-4f6c-9d7e-2b3c4d5e6f70',1,X'04')"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(database.exec(refused), std::runtime_error);
        EXPECT_EQ(rows(), written);
    }
    EXPECT_EQ(store->status().pendingLocalEdits, 1);
    EXPECT_EQ(listedEntries(*store),
              (QStringList{QString::fromStdString("connection/" + a + "/1/1/0/0"),
                           QString::fromStdString("connection/" + b + "/1/1/1/0")}));

    for (const char* query :
         {"SELECT kind,id,server_revision,local_version,local_pending,server_deleted FROM replica_objects "
          "INDEXED BY replica_objects_entries WHERE (kind,id)>=('','') AND (kind||'/'||id)>'' ORDER BY kind,id "
          "LIMIT 10",
          "SELECT count(*) FROM replica_objects INDEXED BY replica_objects_entries WHERE local_pending=1"}) {
        SCOPED_TRACE(query);
        const std::string explained = std::string("EXPLAIN QUERY PLAN ") + query;
        const auto plan = store->connection().query(explained.c_str());
        ASSERT_EQ(plan.size(), 1u);
        ASSERT_EQ(plan.front().size(), 4u);
        const QString* detail = std::get_if<QString>(&plan.front()[3]);
        ASSERT_TRUE(detail);
        EXPECT_TRUE(detail->contains(u"USING COVERING INDEX replica_objects_entries")) << detail->toStdString();
    }
}

// A version-7 database whose outbox refers to an object it does not hold
// is not built again around the broken reference: the opening fails and the
// database stays as it was.
TEST(ReplicaOpening, ARebuildThatWouldKeepABrokenReferenceIsRefusedAndRolledBack)
{
    ReplicaFolder folder;
    {
        auto database = makeFixtureDatabase(folder, replicaScope());
        writeVersion7(*database, expectedScopeBlob(replicaScope()));
        database->exec("PRAGMA foreign_keys=OFF");
        database->exec("INSERT INTO replica_outbox VALUES('connection','7a4d6e51-2c8f-4d0a-9b12-6f708192a3b4','PUT',"
                       "X'7b7d',1,'8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b')");
    }
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 7);
    EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 2);
    EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_objects_rebuilt'"), 0);
    EXPECT_EQ(database.integer("SELECT count(*) FROM replica_outbox"), 1);
}

TEST(ReplicaOpening, VersionsItDoesNotKnowAreRefusedAndLeftAsTheyAre)
{
    struct Case {
        const char* name;
        const char* version;
        CloudReplicaError::Case expected;
    };
    const Case cases[] = {
        {"newer", "9", CloudReplicaError::Case::unsupportedSchema},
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
        EXPECT_EQ(test::replicaErrorOf([&] { folder.open(); }), std::optional(c.expected));
        RawDatabase database(folder.file("replica.sqlite"));
        EXPECT_EQ(database.integer("PRAGMA user_version"), QByteArray(c.version).toLongLong());
        EXPECT_EQ(database.column("SELECT name FROM pragma_table_info('replica_meta') ORDER BY cid"),
                  (QStringList{"id", "scope", "cursor", "minimum_epoch"}));
        EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_rekey_outbox'"), 0);
    }
}

TEST(ReplicaOpening, AFailedMigrationKeepsTheStepsBeforeItAndTheNextOpeningResumes)
{
    ReplicaFolder folder;
    {
        auto database = makeFixtureDatabase(folder, replicaScope());
        writeVersion2(*database, expectedScopeBlob(replicaScope()));
        // Back to version 1, with a column that step 3 is about to add.
        database->exec("DROP TABLE replica_conflicts");
        database->exec("ALTER TABLE replica_meta ADD COLUMN retry_attempt INTEGER");
        database->exec("PRAGMA user_version=1");
    }
    const int descriptors = int(QDir(QStringLiteral("/proc/self/fd")).count());
    EXPECT_REPLICA_ERROR(folder.open(), corrupt);
    EXPECT_EQ(int(QDir(QStringLiteral("/proc/self/fd")).count()), descriptors);
    {
        RawDatabase database(folder.file("replica.sqlite"));
        EXPECT_EQ(database.integer("PRAGMA user_version"), 2);
        EXPECT_EQ(database.integer("SELECT count(*) FROM sqlite_master WHERE name='replica_conflicts'"), 1);
        EXPECT_EQ(database.integer("SELECT count(*) FROM pragma_table_info('replica_meta') WHERE "
                                   "name='retry_not_before'"),
                  0);
        // Mended by hand, the next opening goes on from version 2.
        database.exec("ALTER TABLE replica_meta DROP COLUMN retry_attempt");
    }
    EXPECT_NO_THROW(folder.open());
    RawDatabase database(folder.file("replica.sqlite"));
    EXPECT_EQ(database.integer("PRAGMA user_version"), 8);
}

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

TEST(ReplicaOpening, AnotherScopesDatabaseIsAScopeMismatch)
{
    ReplicaFolder folder;
    folder.open(replicaScope(1))->close();
    // The other scope's files copied into this scope's directory.
    ASSERT_TRUE(QDir().mkpath(folder.scopeDirectory(replicaScope(2))));
    ASSERT_EQ(::chmod(QFile::encodeName(folder.scopeDirectory(replicaScope(2))).constData(), 0700), 0);
    ASSERT_TRUE(QFile::copy(folder.file("replica.sqlite", replicaScope(1)), folder.file("replica.sqlite", replicaScope(2))));
    ASSERT_EQ(::chmod(QFile::encodeName(folder.file("replica.sqlite", replicaScope(2))).constData(), 0600), 0);
    EXPECT_REPLICA_ERROR(folder.open(replicaScope(2)), scopeMismatch);
    // And the rightful scope still opens its own.
    EXPECT_NO_THROW(folder.open(replicaScope(1)));
}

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

TEST(ReplicaOpening, ClosingReleasesTheLeaseAndEveryOperationStops)
{
    ReplicaFolder folder;
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto store = folder.open(replicaScope(), lease);
    store->close();
    EXPECT_FALSE(lease->isActive());
    EXPECT_REPLICA_ERROR(store->status(), stopped);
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
    bool ran = false;
    EXPECT_REPLICA_ERROR(store->status(), stopped);
    EXPECT_REPLICA_ERROR(store->entries(std::nullopt, 10), stopped);
    EXPECT_REPLICA_ERROR(store->entry(VaultObjectKind::connection, QStringLiteral("x")), stopped);
    EXPECT_REPLICA_ERROR(store->retryState(), stopped);
    EXPECT_REPLICA_ERROR(store->resetRetry(), stopped);
    EXPECT_REPLICA_ERROR(store->inTransaction([&] { ran = true; }), stopped);
    EXPECT_REPLICA_ERROR(store->underLease([&] { ran = true; }), stopped);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tw
