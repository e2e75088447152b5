/*
 * Drives coroutines from the main thread and checks on which thread they resume, in what order
 * they get their turns and how they end. The helpers write to a log, flag or message owned by the
 * test, so those locals have to outlive the tasks. Tasks run eagerly: calling a helper already
 * takes it to its first suspension, which is how the executor tests queue waiters before any event
 * is processed. After that waitFor or drainEvents supplies the event loop turns that resumptions
 * need.
 */
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;

namespace {

QThread* mainThread()
{
    // Needs a live application object, since instance() is dereferenced unchecked.
    return QCoreApplication::instance()->thread();
}

// The worker's thread is taken inside the job and the returned one after the co_await, so the two
// values tell where the work ran and where the coroutine resumed.
QCoro::Task<QThread*> threadAfterWorker(QThread** workerThread)
{
    const auto seen = co_await runOnWorker([] { return QThread::currentThread(); });
    *workerThread = seen;
    co_return QThread::currentThread();
}

QCoro::Task<QThread*> threadAfterThrowingWorker(std::string* message)
{
    try {
        // A lambda that only throws would deduce void; the explicit int sends the error through
        // the path for work with a result.
        co_await runOnWorker([]() -> int { throw std::runtime_error("disk unreadable"); });
    } catch (const std::runtime_error& error) {
        *message = error.what();
    }
    co_return QThread::currentThread();
}

// One operation in its turn: records its start, waits (letting the others
// run their code up to the executor), records its end.
QCoro::Task<> recordedOperation(SerialExecutor& executor, std::vector<std::string>& log, int id,
                                std::chrono::milliseconds pause, bool fail = false)
{
    // The turn is a local of the coroutine, so it is given up when the body ends, whether by
    // running out or by the throw below.
    auto turn = co_await executor.acquire();
    log.push_back("start " + std::to_string(id));
    // Suspends with the turn held; without the executor the other operations would log their
    // starts during this pause.
    co_await QCoro::sleepFor(pause);
    if (fail) {
        log.push_back("throw " + std::to_string(id));
        throw std::runtime_error("operation failed");
    }
    log.push_back("end " + std::to_string(id));
}

// Takes the task by value so that this frame owns it while waiting. Errors other than
// runtime_error pass through to whoever awaits.
QCoro::Task<> catching(QCoro::Task<> task, std::vector<std::string>& log)
{
    try {
        co_await std::move(task);
    } catch (const std::runtime_error&) {
        log.emplace_back("caught");
    }
}

QCoro::Task<int> runInTurn(SerialExecutor& executor, std::vector<std::string>& log, int id)
{
    // The lambda is itself a coroutine and reads its captured id after the sleep, so the closure
    // has to live until the operation ends. The temporary lasts as long as the whole co_await
    // expression.
    co_return co_await executor.run([&log, id]() -> QCoro::Task<int> {
        log.push_back("run " + std::to_string(id));
        co_await QCoro::sleepFor(1ms);
        co_return id * 10;
    });
}

// Moves the turn out of the frame, so the executor stays busy after this task has ended and until
// the caller releases it.
QCoro::Task<> holdTurn(SerialExecutor& executor, SerialExecutor::Turn* out)
{
    *out = co_await executor.acquire();
}

QCoro::Task<> markWhenEntered(SerialExecutor& executor, bool* entered)
{
    // Held only to the end of the body; finishing passes the turn to the next in the queue.
    auto turn = co_await executor.acquire();
    *entered = true;
}

void drainEvents(const std::function<bool()>& done)
{
    // Gives up after 1000 rounds without reporting anything, so callers check their condition
    // again afterwards.
    for (int i = 0; i < 1000 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(RunOnWorker, ValueAndErrorComeBackOnTheAwaitingThread)
{
    QThread* worker = nullptr;
    EXPECT_EQ(waitFor(threadAfterWorker(&worker)), mainThread());
    EXPECT_NE(worker, nullptr);
    EXPECT_NE(worker, mainThread());

    std::string message;
    EXPECT_EQ(waitFor(threadAfterThrowingWorker(&message)), mainThread());
    EXPECT_EQ(message, "disk unreadable");
}

TEST(RunOnWorker, MoveOnlyResultsAndVoidWork)
{
    // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way
    // back.
    auto pointer = waitFor(runOnWorker([] { return std::make_unique<int>(7); }));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(*pointer, 7);

    int touched = 0;
    waitFor(runOnWorker([&touched] { touched = 1; }));
    EXPECT_EQ(touched, 1);
    // The exception keeps its own type on the way back, also for work that returns nothing.
    EXPECT_THROW(waitFor(runOnWorker([] { throw CancellationError(); })), CancellationError);
}

TEST(SerialExecutor, OperationsRunOneAtATimeInArrivalOrder)
{
    SerialExecutor executor;
    std::vector<std::string> log;
    // The first waits longest, so a free-for-all would finish it last.
    auto a = recordedOperation(executor, log, 1, 30ms);
    auto b = recordedOperation(executor, log, 2, 0ms);
    auto c = recordedOperation(executor, log, 3, 10ms);
    // The first operation took the free turn during its call and is not counted; 2 and 3 are
    // waiting.
    EXPECT_EQ(executor.queuedCount(), 2u);
    // Waiting for the last one first must not let it overtake: it gets its turn only after 1 and 2
    // are through.
    waitFor(std::move(c));
    waitFor(std::move(a));
    waitFor(std::move(b));
    EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
    EXPECT_FALSE(executor.isBusy());
}

TEST(SerialExecutor, ATurnIsReleasedWhenItsOperationThrows)
{
    SerialExecutor executor;
    std::vector<std::string> log;
    auto a = catching(recordedOperation(executor, log, 1, 1ms, /*fail=*/true), log);
    auto b = recordedOperation(executor, log, 2, 0ms);
    waitFor(std::move(b));
    waitFor(std::move(a));
    // "caught" comes before "start 2" because the throw unwinds to its awaiter at once, while the
    // next operation is resumed later from the event loop.
    EXPECT_EQ(log, (std::vector<std::string>{"start 1", "throw 1", "caught", "start 2", "end 2"}));

    // run() gives back the operation's result and frees the turn after it.
    auto x = runInTurn(executor, log, 4);
    // Queued behind id 4, so its result, 5 * 10 = 50, can only arrive once the first has finished.
    auto y = runInTurn(executor, log, 5);
    EXPECT_EQ(waitFor(std::move(y)), 50);
    EXPECT_EQ(waitFor(std::move(x)), 40);
    EXPECT_FALSE(executor.isBusy());
}

TEST(SerialExecutor, TheNextWaiterIsResumedFromTheEventLoopNotInsideRelease)
{
    SerialExecutor executor;
    SerialExecutor::Turn first;
    // The executor is free, so this gets the turn without queueing, and the test itself now
    // decides when it is released.
    waitFor(holdTurn(executor, &first));
    ASSERT_TRUE(executor.isBusy());

    bool secondEntered = false;
    bool thirdEntered = false;
    auto second = markWhenEntered(executor, &secondEntered);
    first.release();
    EXPECT_FALSE(secondEntered); // not resumed on this stack
    EXPECT_TRUE(executor.isBusy()); // the turn is in transit to the second caller

    // A caller arriving while the turn is in transit still queues behind.
    auto third = markWhenEntered(executor, &thirdEntered);
    EXPECT_FALSE(thirdEntered);
    drainEvents([&] { return secondEntered && thirdEntered; });
    EXPECT_TRUE(secondEntered);
    EXPECT_TRUE(thirdEntered);
    EXPECT_FALSE(executor.isBusy());
}

TEST(SerialExecutor, ALongQueueDoesNotGrowTheStack)
{
    SerialExecutor executor;
    SerialExecutor::Turn first;
    waitFor(holdTurn(executor, &first));
    // If each release resumed the next waiter directly, the calls would nest this many levels
    // deep.
    constexpr int kWaiters = 10000;
    std::vector<QCoro::Task<>> tasks;
    // A real bool array, as vector<bool> has no addressable elements; make_unique starts them all
    // as false.
    auto entered = std::make_unique<bool[]>(kWaiters);
    tasks.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i)
        tasks.push_back(markWhenEntered(executor, &entered[i]));
    first.release();
    // The executor also counts as busy while a turn is in transit, so this turns true only after
    // the last waiter is done.
    drainEvents([&] { return !executor.isBusy(); });
    EXPECT_FALSE(executor.isBusy());
    EXPECT_EQ(std::count(entered.get(), entered.get() + kWaiters, true), kWaiters);
}

TEST(SerialExecutor, ATurnThatOutlivesItsExecutorReleasesNothing)
{
    SerialExecutor::Turn held;
    {
        auto executor = std::make_unique<SerialExecutor>();
        waitFor(holdTurn(*executor, &held));
        EXPECT_TRUE(held.ownerAlive());
        bool waiterEntered = false;
        auto waiter = markWhenEntered(*executor, &waiterEntered);
        // Destroyed with the turn still out and one waiter queued.
        executor.reset();
        EXPECT_FALSE(held.ownerAlive());
        // Releasing after the executor is gone touches nothing of it, and the
        // abandoned waiter is never resumed.
        held.release();
        int rounds = 0;
        // The condition runs before each round and turns true on its 21st call, so 20 rounds of
        // events give a stray resumption its chance to show.
        drainEvents([&] { return ++rounds > 20; });
        EXPECT_FALSE(waiterEntered);
    }
}

namespace {
QCoro::Task<int> answerAfterATurn(int value, bool fails, bool cancels)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1ms);
    // Both failures are thrown after this suspension, so they reach a caller that is already
    // waiting and not the call that created the task.
    co_await timer;
    if (cancels)
        throw CancellationError();
    if (fails)
        throw std::runtime_error("refused");
    co_return value;
}
} // namespace

// What a task ended with comes back as a value, after it really waited: the
// result, or the failure it threw, never both.
TEST(Settled, KeepsTheResultOrTheFailure)
{
    const Settled<int> done = waitFor(settled(answerAfterATurn(7, false, false)));
    ASSERT_TRUE(done.value.has_value());
    EXPECT_EQ(*done.value, 7);
    EXPECT_FALSE(done.failure);

    const Settled<int> failed = waitFor(settled(answerAfterATurn(7, true, false)));
    EXPECT_FALSE(failed.value.has_value());
    ASSERT_TRUE(failed.failure);
    EXPECT_FALSE(isCancellation(failed.failure));
    EXPECT_THROW(std::rethrow_exception(failed.failure), std::runtime_error);

    const Settled<int> cancelled = waitFor(settled(answerAfterATurn(7, false, true)));
    EXPECT_FALSE(cancelled.value.has_value());
    EXPECT_TRUE(isCancellation(cancelled.failure));
    // An empty pointer, as a successful outcome carries, is no cancellation.
    EXPECT_FALSE(isCancellation(std::exception_ptr()));
}

namespace {
QCoro::Task<> endAfterATurn(bool fails)
{
    // Awaits a task with a result and drops the result, leaving a task that can pass on only its
    // failure.
    QCoro::Task<int> waiting = answerAfterATurn(0, fails, false);
    co_await std::move(waiting);
}
} // namespace

// A task without a result settles to its failure alone.
TEST(Settled, ATaskWithoutAResultKeepsOnlyItsFailure)
{
    EXPECT_FALSE(waitFor(settled(endAfterATurn(false))).failure);
    const Settled<void> failed = waitFor(settled(endAfterATurn(true)));
    ASSERT_TRUE(failed.failure);
    EXPECT_THROW(std::rethrow_exception(failed.failure), std::runtime_error);
}
