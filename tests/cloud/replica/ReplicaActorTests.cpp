// The replica's own thread: steps in arrival order on one thread that is
// not the caller's, errors coming back, closing after the pending steps,
// and dropping the actor while a step still runs.

#include "cloud/replica/ReplicaEditsTestKit.h"
#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/CloudReplicaActor.h"
#include "support/TestSupport.h"

#include <QThread>

#include <future>
#include <numeric>
#include <thread>

namespace tw {
namespace {

using test::ReplicaFolder;
using test::replicaScope;

std::shared_ptr<CloudReplicaActor> openActor(const ReplicaFolder& folder, std::shared_ptr<CloudReplicaLease> lease = nullptr)
{
    if (!lease)
        lease = std::make_shared<CloudReplicaLease>(replicaScope());
    return tw::waitFor(CloudReplicaActor::open(replicaScope(), folder.base(), std::move(lease)));
}

// The scope opened again once a dropped actor has closed its store on its
// own thread (until then the opening meets alreadyOpen); none when that
// takes longer than 30 s.
std::shared_ptr<CloudReplicaActor> openOnceClosed(const ReplicaFolder& folder)
{
    std::shared_ptr<CloudReplicaActor> reopened;
    test::waitUntil(
        [&] {
            try {
                reopened = openActor(folder);
                return true;
            } catch (const CloudReplicaError& error) {
                if (error.value() != CloudReplicaError::Case::alreadyOpen)
                    throw;
                return false;
            }
        },
        30000);
    return reopened;
}

std::optional<CloudReplicaError::Case> errorOfTask(QCoro::Task<void> task)
{
    return test::replicaErrorOf([&] { tw::waitFor(std::move(task)); });
}

TEST(ReplicaActor, StepsRunInArrivalOrderOnOneThreadOfTheirOwn)
{
    ReplicaFolder folder;
    auto actor = openActor(folder);
    // Touched only on the replica's thread.
    auto order = std::make_shared<std::vector<int>>();
    auto threads = std::make_shared<std::vector<QThread*>>();
    std::vector<QCoro::Task<int>> steps;
    for (int index = 0; index < 40; ++index) {
        auto step = [order, threads, index](SQLiteCloudReplicaStore& store) {
            order->push_back(index);
            threads->push_back(QThread::currentThread());
            store.inTransaction([&] {
                store.connection().run("UPDATE replica_meta SET cursor=? WHERE id=1", {std::int64_t(index)});
            });
            return int(store.status().cursor);
        };
        steps.push_back(actor->run(std::move(step)));
    }
    for (int index = 0; index < 40; ++index)
        EXPECT_EQ(tw::waitFor(std::move(steps[std::size_t(index)])), index);
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*order, expected);
    ASSERT_EQ(threads->size(), 40u);
    for (QThread* thread : *threads) {
        EXPECT_EQ(thread, threads->front());
        EXPECT_NE(thread, QThread::currentThread());
    }
    tw::waitFor(actor->close());
}

TEST(ReplicaActor, AStepsErrorComesBackAndLaterStepsStillRun)
{
    ReplicaFolder folder;
    auto actor = openActor(folder);
    auto failing = [](SQLiteCloudReplicaStore& store) { return store.entries(std::nullopt, 0).size(); };
    EXPECT_EQ(test::replicaErrorOf([&] { tw::waitFor(actor->run(failing)); }),
              std::optional(CloudReplicaError::Case::corrupt));
    auto reading = [](SQLiteCloudReplicaStore& store) { return store.status(); };
    EXPECT_EQ(tw::waitFor(actor->run(reading)), (CloudReplicaStatus{0, 0, 0}));
    tw::waitFor(actor->close());
}

TEST(ReplicaActor, AFailedOpeningComesBack)
{
    ReplicaFolder folder;
    auto first = openActor(folder);
    EXPECT_EQ(test::replicaErrorOf([&] { openActor(folder); }), std::optional(CloudReplicaError::Case::alreadyOpen));
    EXPECT_EQ(test::replicaErrorOf([&] {
                  tw::waitFor(CloudReplicaActor::open(replicaScope(), folder.base(),
                                                      std::make_shared<CloudReplicaLease>(replicaScope(1))));
              }),
              std::optional(CloudReplicaError::Case::scopeMismatch));
    tw::waitFor(first->close());
}

TEST(ReplicaActor, ClosingWaitsForThePendingStepsThenStopsTheLaterOnes)
{
    ReplicaFolder folder;
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto actor = openActor(folder, lease);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocked = [released](SQLiteCloudReplicaStore& store) {
        released.wait();
        store.inTransaction([&] { store.connection().run("UPDATE replica_meta SET cursor=5 WHERE id=1"); });
        return store.status().cursor;
    };
    auto pending = actor->run(blocked);
    auto closing = actor->close();
    auto later = actor->run([](SQLiteCloudReplicaStore& store) { return store.status().cursor; });
    EXPECT_TRUE(lease->isActive());
    release.set_value();
    EXPECT_EQ(tw::waitFor(std::move(pending)), 5);
    tw::waitFor(std::move(closing));
    EXPECT_FALSE(lease->isActive());
    EXPECT_EQ(test::replicaErrorOf([&] { tw::waitFor(std::move(later)); }),
              std::optional(CloudReplicaError::Case::stopped));
    EXPECT_EQ(errorOfTask(actor->close()), std::nullopt);
    // The lock went with the connection.
    actor.reset();
    auto reopened = openActor(folder);
    EXPECT_EQ(tw::waitFor(reopened->run([](SQLiteCloudReplicaStore& store) { return store.status().cursor; })), 5);
    tw::waitFor(reopened->close());
}

TEST(ReplicaActor, DroppingTheActorWhileAStepRunsLetsItFinishThenClosesTheStore)
{
    ReplicaFolder folder;
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto actor = openActor(folder, lease);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocked = [released](SQLiteCloudReplicaStore& store) {
        released.wait();
        store.inTransaction([&] { store.connection().run("UPDATE replica_meta SET cursor=9 WHERE id=1"); });
        return store.status().cursor;
    };
    auto pending = actor->run(blocked);
    actor.reset();
    release.set_value();
    EXPECT_EQ(tw::waitFor(std::move(pending)), 9);
    // The lease belongs to whoever made it; the store closed on its thread,
    // so the scope opens again once the lock is gone.
    EXPECT_TRUE(lease->isActive());
    const std::shared_ptr<CloudReplicaActor> reopened = openOnceClosed(folder);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(tw::waitFor(reopened->run([](SQLiteCloudReplicaStore& store) { return store.status().cursor; })), 9);
    tw::waitFor(reopened->close());
}

// Rows a step names for a later one are read between the steps that follow,
// which still run one after the other; the actor dropped with rows still to
// read closes the store all the same.
TEST(ReplicaActor, RowsNamedForLaterAreReadBetweenSteps)
{
    ReplicaFolder folder;
    auto actor = openActor(folder);
    auto named = std::make_shared<std::vector<std::pair<VaultObjectKind, QString>>>();
    for (int n = 1; n <= 48; ++n)
        named->emplace_back(VaultObjectKind::taskReceipt, test::editsUUID(n));
    auto fill = [named](SQLiteCloudReplicaStore& store) {
        store.inTransaction([&] {
            for (const auto& object : *named) {
                const QByteArray record(20000, char(object.second.size() + 0x20));
                store.insertObjectRow(VaultObjectKind::taskReceipt, object.second,
                                      SQLiteCloudReplicaStore::ObjectRow{1, record, false, 0, std::nullopt});
            }
        });
    };
    tw::waitFor(actor->run(fill));
    auto name = [named](SQLiteCloudReplicaStore& store) {
        store.currentPayloads({}, VaultRootKeys{}, {}, *named);
        return store.hasPendingReadAhead();
    };
    EXPECT_TRUE(tw::waitFor(actor->run(name)));
    auto pending = [](SQLiteCloudReplicaStore& store) { return store.hasPendingReadAhead(); };
    int asked = 0;
    while (asked < 1000 && tw::waitFor(actor->run(pending)))
        ++asked;
    EXPECT_LT(asked, 1000) << "the rows were never read";
    EXPECT_FALSE(tw::waitFor(actor->run(name))) << "rows already read are not read again";

    // A write lets go of every row read ahead.
    auto write = [](SQLiteCloudReplicaStore& store) {
        store.inTransaction([&] { store.connection().run("UPDATE replica_meta SET cursor=7 WHERE id=1"); });
    };
    tw::waitFor(actor->run(write));
    EXPECT_TRUE(tw::waitFor(actor->run(name)));
    actor.reset();
    const std::shared_ptr<CloudReplicaActor> reopened = openOnceClosed(folder);
    ASSERT_TRUE(reopened);
    tw::waitFor(reopened->close());
}

// Dropping the actor closes the store later, on its thread; an owner that
// opens the scope again at once awaits close() first.
TEST(ReplicaActor, DroppingTheActorWithNoStepLeftClosesTheStore)
{
    ReplicaFolder folder;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto actor = openActor(folder);
        EXPECT_EQ(tw::waitFor(actor->run([](SQLiteCloudReplicaStore& store) { return store.status().cursor; })), 0);
        actor.reset();
        const std::shared_ptr<CloudReplicaActor> reopened = openOnceClosed(folder);
        ASSERT_TRUE(reopened);
        tw::waitFor(reopened->close());
    }
}

} // namespace
} // namespace tw
