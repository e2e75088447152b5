// Write transactions: commit, rollback on the body's own error, the lease
// released while the body runs, and the replica-file check at begin and at
// commit.

#include "cloud/replica/ReplicaTestKit.h"

#include <QFile>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using test::RawDatabase;
using test::ReplicaFolder;
using test::replicaScope;

const QString objectID = QStringLiteral("2b9e1f0c-7d3a-4e5b-8c6d-1a2b3c4d5e6f");

// Goes through the store's own connection, so the row belongs to whatever transaction is open
// there. No records row is named, which leaves the object without record or snapshot.
void insertObject(SQLiteCloudReplicaStore& store, const QString& id, std::int64_t localVersion = 1)
{
    store.connection().run("INSERT INTO replica_objects(kind,id,local_version) VALUES('connection',?,?)",
                           {id, localVersion});
}

// Counts through a second connection, which sees committed rows only. The LEFT JOIN keeps objects
// that have no records row, such as those insertObject makes.
std::int64_t objectCount(const ReplicaFolder& folder)
{
    RawDatabase database(folder.file("replica.sqlite"));
    return database.integer("SELECT count(*) FROM replica_objects LEFT JOIN replica_records USING(record_row)");
}

TEST(ReplicaTransaction, ABodyThatReturnsIsCommitted)
{
    ReplicaFolder folder;
    auto store = folder.open();
    const int result = store->inTransactionReturning([&] {
        insertObject(*store, objectID, 3);
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(objectCount(folder), 1);
    const auto row = store->objectRow(VaultObjectKind::connection, objectID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->localVersion, 3);
    EXPECT_FALSE(row->revision);
    EXPECT_FALSE(row->record);
    EXPECT_FALSE(row->snapshot);
    EXPECT_FALSE(row->deleted);
    // The same ID under another kind finds nothing: kind and ID identify an object together.
    EXPECT_FALSE(store->objectRow(VaultObjectKind::credential, objectID));
}

TEST(ReplicaTransaction, ABodysOwnErrorPassesThroughAfterRollback)
{
    ReplicaFolder folder;
    auto store = folder.open();
    // A type local to this test, so catching it shows the body's exception arrives as thrown and
    // not turned into a replica error.
    struct BodyError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(store->inTransaction([&] {
        insertObject(*store, objectID);
        throw BodyError("body");
    }),
                 BodyError);
    EXPECT_EQ(objectCount(folder), 0);
    // The connection is usable again: no transaction was left open.
    store->inTransaction([&] { insertObject(*store, objectID); });
    EXPECT_EQ(objectCount(folder), 1);
}

TEST(ReplicaTransaction, ALeaseReleasedWhileTheBodyRunsFailsTheCommitAndRollsBack)
{
    ReplicaFolder folder;
    // The test keeps its own pointer to the lease the store uses, so the body can release it in
    // the middle of the transaction.
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto store = folder.open(replicaScope(), lease);
    bool finished = false;
    EXPECT_REPLICA_ERROR(store->inTransaction([&] {
        insertObject(*store, objectID);
        lease->release();
        finished = true;
    }),
                         stopped);
    // The body ran to its end, so the error came from the commit and not from the insert or the
    // release.
    EXPECT_TRUE(finished);
    EXPECT_EQ(objectCount(folder), 0);
}

TEST(ReplicaTransaction, AnotherWriterHoldingTheDatabaseMakesTheBeginUnavailable)
{
    ReplicaFolder folder;
    auto store = folder.open();
    RawDatabase other(folder.file("replica.sqlite"));
    // Replaces the 30 s wait set by RawDatabase, so this connection would fail at once if it met a
    // lock.
    other.exec("PRAGMA busy_timeout=0");
    // IMMEDIATE takes the write lock without writing anything, which is enough to keep the store
    // from beginning its own write transaction.
    other.exec("BEGIN IMMEDIATE");
    // The store waits its 5 s busy timeout, then gives up.
    bool ran = false;
    EXPECT_REPLICA_ERROR(store->inTransaction([&] { ran = true; }), unavailable);
    EXPECT_FALSE(ran);
    // Frees the write lock; the same store must then work without being reopened.
    other.exec("ROLLBACK");
    EXPECT_NO_THROW(store->inTransaction([&] { insertObject(*store, objectID); }));
}

// The write-ahead log changed behind the store's back, and the change the
// check must catch: a symbolic link, mode 0644, a second hard link.
struct WalFault {
    const char* name;
    // An ASSERT inside these functions returns from the function only; the failure is recorded,
    // but the calling test goes on.
    std::function<void(const QString& wal, const QString& directory)> apply;
};

const WalFault walFaults[] = {
    {"symbolic link",
     [](const QString& wal, const QString& directory) {
         const QString elsewhere = directory + QStringLiteral("/../elsewhere");
         // QFile::rename does not replace an existing file, so the target name is cleared first.
         QFile::remove(elsewhere);
         ASSERT_TRUE(QFile::rename(wal, elsewhere));
         // The link leads to the very log that was moved, so its content is still reachable and
         // only the kind of file at the path has changed.
         ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(wal).constData()), 0);
     }},
    {"mode 0644", [](const QString& wal, const QString&) { ASSERT_EQ(::chmod(QFile::encodeName(wal).constData(), 0644), 0); }},
    {"second link",
     [](const QString& wal, const QString& directory) {
         const QString second = directory + QStringLiteral("/../second-link");
         QFile::remove(second);
         // Content and mode stay as they were; only the link count rises, from 1 to 2.
         ASSERT_EQ(::link(QFile::encodeName(wal).constData(), QFile::encodeName(second).constData()), 0);
     }},
};

TEST(ReplicaTransaction, AnUnsafeWriteAheadLogStopsTheNextTransactionAtItsBegin)
{
    // Each fault gets a fresh folder and store, so one fault cannot hide or cause the result of
    // another.
    for (const WalFault& fault : walFaults) {
        SCOPED_TRACE(fault.name);
        ReplicaFolder folder;
        auto store = folder.open();
        // Needs the log to exist as soon as the store is open; otherwise the rename, chmod or link
        // inside the fault fails its assertion.
        fault.apply(folder.file("replica.sqlite-wal"), folder.scopeDirectory());
        bool ran = false;
        EXPECT_REPLICA_ERROR(store->inTransaction([&] { ran = true; }), unsafeFile);
        // The body must not start at all, which tells a refusal at begin from a rollback at
        // commit.
        EXPECT_FALSE(ran);
    }
}

TEST(ReplicaTransaction, AnUnsafeWriteAheadLogAtCommitRollsTheBodyBack)
{
    for (const WalFault& fault : walFaults) {
        SCOPED_TRACE(fault.name);
        ReplicaFolder folder;
        auto store = folder.open();
        EXPECT_REPLICA_ERROR(store->inTransaction([&] {
            insertObject(*store, objectID);
            // The log is changed after the begin check has passed and the row is written, so only
            // the check at commit is left to catch it.
            fault.apply(folder.file("replica.sqlite-wal"), folder.scopeDirectory());
        }),
                             unsafeFile);
        // The store lets go of the database before it is read, so the count below rests on what
        // the files hold and not on an open connection.
        store->close();
        // Read the database without the store: the row is not there.
        struct stat status {};
        // lstat does not follow links, so this asks for an entry at the database path itself
        // before it is opened.
        ASSERT_EQ(::lstat(QFile::encodeName(folder.file("replica.sqlite")).constData(), &status), 0);
        RawDatabase database(folder.file("replica.sqlite"));
        EXPECT_EQ(database.integer("SELECT count(*) FROM replica_objects LEFT JOIN replica_records USING(record_row)"), 0);
    }
}

TEST(ReplicaTransaction, MissingCompanionFilesAreNormal)
{
    ReplicaFolder folder;
    auto store = folder.open();
    // States the precondition: the rollback journal is absent here, and the file check has to
    // accept that instead of reporting unsafeFile.
    ASSERT_FALSE(QFile::exists(folder.file("replica.sqlite-journal")));
    EXPECT_NO_THROW(store->inTransaction([&] { insertObject(*store, objectID); }));
}

} // namespace
} // namespace tw
