// A writer killed at random points: a child process (this executable again)
// commits write transactions in a loop until it is SIGKILLed; after every
// kill the replica opens, "PRAGMA quick_check" is ok, its rows agree with
// one another, and no transaction the child reported committed is lost.

#include "cloud/replica/ReplicaTestKit.h"

#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <random>
#include <signal.h>

namespace tw {
namespace {

using test::ReplicaFolder;
using test::replicaScope;

constexpr char childBaseVariable[] = "TW_REPLICA_KILL_CHILD_BASE";

QString objectIDOf(std::int64_t number)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(number, 12, 16, QLatin1Char('0'));
}

// The snapshot bytes of object `number` (sizes up to 48 KiB, so that many
// commits span several pages).
QByteArray snapshotOf(std::int64_t number)
{
    return QByteArray(int((number * 7919) % 49152), char('a' + number % 26));
}

// Child: the n-th transaction adds object n, rewrites object n/2 and moves
// the cursor to n; "ready" once the replica is open, "c<n>" after commit n.
TEST(ReplicaKillChild, WritesUntilKilled)
{
    const QString base = qEnvironmentVariable(childBaseVariable);
    if (base.isEmpty())
        GTEST_SKIP() << "runs only as the writer of the kill test";
    SQLiteCloudReplicaStore store(replicaScope(), base, std::make_shared<CloudReplicaLease>(replicaScope()));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) {
        const std::int64_t number = store.inTransactionReturning([&] {
            const std::int64_t next = store.status().cursor + 1;
            store.insertObjectRow(VaultObjectKind::conversation, objectIDOf(next),
                                  {std::nullopt, std::nullopt, false, next, snapshotOf(next)});
            if (next > 1)
                store.replaceLocalSnapshot(VaultObjectKind::conversation, objectIDOf(next / 2), snapshotOf(next / 2));
            store.connection().run("UPDATE replica_meta SET cursor=? WHERE id=1", {next});
            return next;
        });
        std::printf("c%lld\n", static_cast<long long>(number));
        std::fflush(stdout);
    }
}

// The last whole "c<n>" line of the child's output (a line the kill cut
// short does not count), 0 for none.
std::int64_t lastReportedCommit(const QByteArray& output)
{
    std::int64_t last = 0;
    for (const QByteArray& line : output.left(output.lastIndexOf('\n') + 1).split('\n')) {
        if (line.startsWith('c'))
            last = line.mid(1).toLongLong();
    }
    return last;
}

TEST(ReplicaKillTest, AReplicaKilledAtRandomPointsOpensWholeAndKeepsEveryCommit)
{
    ReplicaFolder folder;
    folder.open()->close();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 120);
    std::int64_t previousCursor = 0;
    int roundsThatMoved = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childBaseVariable), folder.base());
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=ReplicaKillChild.WritesUntilKilled")});
        ASSERT_TRUE(writer.waitForStarted(30000));
        // Odd rounds kill only after a first commit of this run.
        const QByteArray awaited = round % 2 == 1 ? "\nc" : "ready\n";
        QByteArray output;
        while (!output.contains(awaited)) {
            ASSERT_TRUE(writer.waitForReadyRead(60000))
                << "the writer did not open the replica: " << writer.readAllStandardError().toStdString();
            output += writer.readAllStandardOutput();
        }
        // Kill it a random time into its writing.
        QThread::msleep(unsigned(delayMs(random)));
        ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(30000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
        output += writer.readAllStandardOutput();

        auto store = folder.open();
        const auto check = store->connection().query("PRAGMA quick_check");
        EXPECT_EQ(check, (std::vector<SQLiteReplicaConnection::Row>{{QStringLiteral("ok")}}));
        const std::int64_t cursor = store->status().cursor;
        EXPECT_GE(cursor, previousCursor);
        EXPECT_GE(cursor, lastReportedCommit(output)) << "a reported commit is lost";
        const auto rows = store->connection().query(
            "SELECT id,local_version,local_snapshot FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY local_version");
        ASSERT_EQ(std::int64_t(rows.size()), cursor);
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const std::int64_t number = std::int64_t(index) + 1;
            ASSERT_EQ(rows[index][0], SQLiteReplicaConnection::Value(objectIDOf(number))) << number;
            ASSERT_EQ(rows[index][1], SQLiteReplicaConnection::Value(number)) << number;
            ASSERT_EQ(rows[index][2], SQLiteReplicaConnection::Value(snapshotOf(number))) << number;
        }
        if (cursor > previousCursor)
            ++roundsThatMoved;
        previousCursor = cursor;
        store->close();
    }
    // At least the rounds that waited for a commit moved the cursor.
    EXPECT_GE(roundsThatMoved, 12);
}

} // namespace
} // namespace tw
