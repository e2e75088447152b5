// The request limit: no more slots than the limit at once, the next waiter
// in arrival order gets a freed slot from the event loop, and a waiter that
// goes away gives up its place or passes on the slot it was handed. One
// limit serves coroutines of several threads, each resumed on its own.
#include "foundation/RequestLimit.h"

#include "foundation/CoroutineFrameTestSupport.h"
#include "foundation/StoppableSleep.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using namespace tw;

namespace {

// Takes a slot, records its number and holds the slot until released.
QCoro::Task<> take(RequestLimit& limit, int id, std::vector<int>& started,
                   std::optional<RequestLimit::Slot>& held)
{
    auto acquiring = limit.acquire();
    RequestLimit::Slot slot = co_await acquiring;
    started.push_back(id);
    held.emplace(std::move(slot));
}

test::CoroutineFrame takeInFrame(RequestLimit& limit, int id, std::vector<int>& started,
                                 std::optional<RequestLimit::Slot>& held)
{
    auto acquiring = limit.acquire();
    RequestLimit::Slot slot = co_await acquiring;
    started.push_back(id);
    held.emplace(std::move(slot));
}

void drainEvents()
{
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
}

// What the holders of several threads saw.
struct Tally {
    std::atomic<int> holding = 0;
    std::atomic<int> most = 0;
    std::atomic<int> finished = 0;
    std::atomic<int> resumedElsewhere = 0;
};

// Takes a slot, holds it across a turn of its thread's event loop, gives it back.
QCoro::Task<> holdAcrossATurn(RequestLimit& limit, Tally& tally)
{
    QThread* const own = QThread::currentThread();
    {
        auto acquiring = limit.acquire();
        RequestLimit::Slot slot = co_await acquiring;
        if (QThread::currentThread() != own)
            ++tally.resumedElsewhere;
        const int now = ++tally.holding;
        int most = tally.most.load();
        while (now > most && !tally.most.compare_exchange_weak(most, now)) {
        }
        QCoro::Task<> pause = sleepUnlessStopped(std::chrono::milliseconds(1), {});
        co_await std::move(pause);
        --tally.holding;
    }
    ++tally.finished;
}

// A thread with an event loop and an object of it to post work to.
struct LoopThread {
    LoopThread()
    {
        thread.start();
        context.moveToThread(&thread);
    }
    ~LoopThread()
    {
        thread.quit();
        thread.wait();
    }
    // Runs `work` on the thread and returns once it ran.
    template <class Work>
    void run(Work work)
    {
        QMetaObject::invokeMethod(&context, std::move(work), Qt::BlockingQueuedConnection);
    }

    QThread thread;
    QObject context;
};

} // namespace

TEST(RequestLimit, SlotsPassToWaitersInArrivalOrderFromTheEventLoop)
{
    RequestLimit limit(2);
    std::vector<int> started;
    std::vector<std::optional<RequestLimit::Slot>> held(4);
    std::vector<QCoro::Task<>> tasks;
    for (int id = 0; id < 4; ++id)
        tasks.push_back(take(limit, id, started, held[size_t(id)]));
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(limit.waiting(), 2);

    held[1].reset();
    // The freed slot is handed over, not taken back: nobody runs inside the
    // release, and the count stays at the limit.
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(limit.active(), 2);
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));

    held[0].reset();
    held[2].reset();
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(limit.active(), 1);
    held[3].reset();
    EXPECT_EQ(limit.active(), 0);
    EXPECT_EQ(limit.peak(), 2);
}

TEST(RequestLimit, AWaiterThatGoesAwayGivesUpItsPlaceOrPassesItsSlotOn)
{
    RequestLimit limit(1);
    std::vector<int> started;
    std::vector<std::optional<RequestLimit::Slot>> held(4);
    auto first = take(limit, 0, started, held[0]);
    std::optional<test::CoroutineFrame> second(takeInFrame(limit, 1, started, held[1]));
    std::optional<test::CoroutineFrame> third(takeInFrame(limit, 2, started, held[2]));
    auto fourth = take(limit, 3, started, held[3]);
    EXPECT_EQ(limit.waiting(), 3);

    // Gone while waiting: its place is given up.
    second.reset();
    EXPECT_EQ(limit.waiting(), 2);

    // Gone after the slot was handed to it, before it resumed: the slot goes
    // on to the next waiter instead of being lost.
    held[0].reset();
    third.reset();
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 3}));
    EXPECT_EQ(limit.active(), 1);
    held[3].reset();
    EXPECT_EQ(limit.active(), 0);
}

TEST(RequestLimit, ThreadsShareOneLimitAndEachWaiterResumesOnItsOwnThread)
{
    constexpr int bound = 3;
    constexpr int threadCount = 4;
    constexpr int perThread = 25;
    RequestLimit limit(bound);
    Tally tally;
    {
        std::vector<std::unique_ptr<LoopThread>> threads;
        for (int index = 0; index < threadCount; ++index)
            threads.push_back(std::make_unique<LoopThread>());
        for (auto& thread : threads)
            thread->run([&limit, &tally] {
                for (int run = 0; run < perThread; ++run)
                    holdAcrossATurn(limit, tally);
            });
        // The peak is read here while the other threads take and give slots.
        int peakSeen = 0;
        EXPECT_TRUE(test::waitUntil([&] {
            peakSeen = std::max(peakSeen, limit.peak());
            return tally.finished.load() == threadCount * perThread;
        }, 20000));
        EXPECT_LE(peakSeen, bound);
    }
    EXPECT_EQ(tally.resumedElsewhere.load(), 0);
    EXPECT_LE(tally.most.load(), bound);
    EXPECT_EQ(limit.peak(), bound);
    EXPECT_EQ(limit.active(), 0);
    EXPECT_EQ(limit.waiting(), 0);
}

TEST(RequestLimit, AWaiterOfAnotherThreadThatGoesAwayPassesItsSlotAcross)
{
    RequestLimit limit(1);
    std::vector<int> started;
    std::vector<std::optional<RequestLimit::Slot>> held(3);
    auto first = take(limit, 0, started, held[0]);
    LoopThread worker;
    std::optional<test::CoroutineFrame> second;
    worker.run([&] { second.emplace(takeInFrame(limit, 1, started, held[1])); });
    auto third = take(limit, 2, started, held[2]);
    EXPECT_EQ(limit.waiting(), 2);

    // The slot is handed to the worker's waiter, which goes on its own
    // thread before its resumption runs: the slot goes on to this thread's.
    worker.run([&] {
        held[0].reset();
        second.reset();
    });
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 2}));
    EXPECT_EQ(limit.active(), 1);
    held[2].reset();
    EXPECT_EQ(limit.active(), 0);
}
