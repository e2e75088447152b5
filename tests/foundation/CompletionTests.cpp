// One-shot completions: the first finish decides, waiters resume from the
// event loop and never inside finish(), a waiter whose coroutine is
// destroyed is forgotten, and a shared join hands every joiner the run's
// outcome.
#include "foundation/Completion.h"

#include "foundation/CoroutineFrameTestSupport.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace tw;

namespace {

// The frame holds its own reference to the completion, while seen belongs to the test and has to
// outlive the task.
QCoro::Task<> record(std::shared_ptr<Completion<int>> completion, std::vector<int>& seen)
{
    Completion<int>::Awaiter waiting{completion};
    seen.push_back(co_await waiting);
}

// Returns a bare frame, so when the caller's object goes, the waiting coroutine and the awaiter in
// it are destroyed on the spot. The awaiter's end is what takes it off the completion's list.
test::CoroutineFrame markDone(std::shared_ptr<Completion<>> completion, bool& done)
{
    Completion<>::Awaiter waiting{completion};
    co_await waiting;
    done = true;
}

// The join is taken by value; this copy shares its state with the run's and keeps it reachable
// after the run's own object is gone.
QCoro::Task<> joinInto(SharedJoin<QString> join, std::vector<Settled<QString>>& outcomes)
{
    QCoro::Task<Settled<QString>> joining = join.join();
    outcomes.push_back(co_await std::move(joining));
}

void drainEvents()
{
    // Several rounds, so that whatever a resumed coroutine posts is handled as well.
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
}

} // namespace

TEST(Completion, TheFirstFinishDecidesAndWaitersResumeOnALaterTurn)
{
    auto completion = Completion<int>::make();
    std::vector<int> seen;
    auto first = record(completion, seen);
    auto second = record(completion, seen);
    EXPECT_EQ(completion->waiterCount(), 2u);

    completion->finish(4);
    // Ignored, since 4 is already decided; both waiters below see 4.
    completion->finish(9);
    // Nobody runs inside finish(): its caller may delete what finished it.
    EXPECT_TRUE(seen.empty());
    drainEvents();
    EXPECT_EQ(seen, (std::vector<int>{4, 4}));

    // Finished before: a new waiter does not suspend.
    auto late = record(completion, seen);
    // No events are processed in between: the coroutine ran to its end within the call.
    EXPECT_EQ(seen, (std::vector<int>{4, 4, 4}));
}

TEST(Completion, AWaiterWhoseCoroutineIsDestroyedIsForgotten)
{
    auto completion = Completion<>::make();
    bool kept = false;
    bool dropped = false;
    auto keptFrame = markDone(completion, kept);
    {
        auto droppedFrame = markDone(completion, dropped);
        EXPECT_EQ(completion->waiterCount(), 2u);
    }
    // Only the frame that left the scope is missing; its neighbour in the list is untouched.
    EXPECT_EQ(completion->waiterCount(), 1u);
    completion->finish();
    drainEvents();
    EXPECT_TRUE(kept);
    EXPECT_FALSE(dropped);
}

TEST(Completion, AResumptionQueuedBeforeTheWaiterWentResumesNothing)
{
    auto completion = Completion<>::make();
    bool done = false;
    {
        auto frame = markDone(completion, done);
        completion->finish(); // the resumption is queued
    }
    // The queued event now finds its waiter gone. Resuming the handle anyway would run a destroyed
    // frame.
    drainEvents();
    EXPECT_FALSE(done);
}

TEST(SharedJoin, EveryJoinerGetsTheOutcomeEvenAfterTheRunLetItGo)
{
    std::vector<Settled<QString>> outcomes;
    std::vector<QCoro::Task<>> joiners;
    {
        SharedJoin<QString> run;
        joiners.push_back(joinInto(run, outcomes));
        joiners.push_back(joinInto(run, outcomes));
        EXPECT_EQ(run.joinerCount(), 2u);
        // Settles the join but delivers nothing yet: the joiners are resumed by the drain below,
        // after run has left its scope. The failure that follows comes too late to change the
        // outcome.
        run.succeed(QStringLiteral("series"));
        run.fail(std::make_exception_ptr(std::runtime_error("late")));
        EXPECT_TRUE(run.isSettled());
    }
    drainEvents();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Settled<QString>& outcome : outcomes) {
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(*outcome.value, QStringLiteral("series"));
        EXPECT_FALSE(outcome.failure);
    }

    SharedJoin<QString> failing;
    failing.fail(std::make_exception_ptr(std::runtime_error("refused")));
    // Joining after the settlement still gives the outcome, here the failure as a value and not as
    // a throw.
    const Settled<QString> failed = waitFor(failing.join());
    EXPECT_FALSE(failed.value);
    EXPECT_THROW(std::rethrow_exception(failed.failure), std::runtime_error);
}
