/*
 * Checks when KeyedTask starts, keeps and stops the coroutine that belongs to its current key. A
 * new key starts its body inside setKey(), while the earlier run is asked to stop through its
 * stop_token and ends later from the event loop. Tests therefore check starts at once and wait for
 * stops with test::waitUntil.
 */
#include "foundation/KeyedTask.h"

#include "support/TestSupport.h"

#include <QCoro/QCoroTimer>
#include <QObject>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;

namespace {

// What each run saw: its key, and whether it was asked to stop.
struct Runs {
    std::vector<int> started;
    std::vector<int> stopped;
};

// The shared pointer keeps the record alive for a run that ends after its task. The coroutine
// reads it through the lambda's capture, so the lambda has to live as long as the run.
KeyedTask<int>::Body loopUntilStopped(std::shared_ptr<Runs> runs)
{
    return [runs](int key, std::stop_token stop) -> QCoro::Task<> {
        runs->started.push_back(key);
        // The token is looked at between sleeps, so a stop takes effect at the next wake-up.
        while (!stop.stop_requested())
            co_await QCoro::sleepFor(2ms);
        runs->stopped.push_back(key);
    };
}

} // namespace

TEST(KeyedTask, RestartsOnlyWhenTheKeyChanges)
{
    QObject owner;
    auto runs = std::make_shared<Runs>();
    KeyedTask<int> task(&owner, loopUntilStopped(runs));

    task.setKey(1);
    task.setKey(1);
    EXPECT_EQ(runs->started, (std::vector<int>{1}));
    EXPECT_TRUE(task.isRunning());

    task.setKey(2);
    // The first run is still asleep here, so two runs overlap for a moment.
    EXPECT_EQ(runs->started, (std::vector<int>{1, 2}));
    ASSERT_TRUE(test::waitUntil([&] { return runs->stopped.size() == 1; }));
    EXPECT_EQ(runs->stopped, (std::vector<int>{1}));
    EXPECT_EQ(task.key(), 2);

    // Closing the owner's window: everything stops, the key is forgotten, and
    // the same key starts again afterwards.
    task.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return runs->stopped.size() == 2; }));
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.key(), std::nullopt);
    task.setKey(2);
    EXPECT_EQ(runs->started, (std::vector<int>{1, 2, 2}));
    task.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return runs->stopped.size() == 3; }));
}

TEST(KeyedTask, ABodyThatEndedIsNotRestartedForTheSameKey)
{
    QObject owner;
    int runs = 0;
    KeyedTask<QString> task(&owner, [&runs](QString, std::stop_token) -> QCoro::Task<> {
        ++runs;
        co_return;
    });
    task.setKey("a");
    ASSERT_TRUE(test::waitUntil([&] { return !task.isRunning(); }));
    // The key stays remembered after the body has ended, so setting it again does nothing.
    task.setKey("a");
    EXPECT_EQ(runs, 1);
    task.setKey("b");
    EXPECT_EQ(runs, 2);
}

TEST(KeyedTask, DestructionStopsTheRunningBody)
{
    auto runs = std::make_shared<Runs>();
    {
        QObject owner;
        KeyedTask<int> task(&owner, loopUntilStopped(runs));
        task.setKey(7);
    }
    // Task and owner are gone by now; the body still wakes, sees the stop request and records its
    // key.
    ASSERT_TRUE(test::waitUntil([&] { return runs->stopped.size() == 1; }));
}
