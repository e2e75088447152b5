/*
 * Tests how an approval's status follows from its state and the time, and how the clock wakes when
 * a deadline passes. The status tests call plain functions with a record and a moment. Most clock
 * tests use a ManualTimeSource: the test moves the wall time, ends the pending wait by hand, then
 * looks at the clock's now, its signal count and the next wait. The last test runs the system time
 * source on the real event loop instead.
 */
#include "ai/approvals/AIApprovalClock.h"
#include "ai/approvals/AIApprovalStatus.h"
#include "ai/approvals/ApprovalFixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test;
using Stage = AIApprovalStage;
using State = AIActionState;

TEST(AIApprovalStatusTest, StatusOfEveryStateBeforeAtAndAfterTheDeadline)
{
    struct Case {
        State state;
        double now; // expiresAt is 300
        bool expired;
        Stage stage;
        const char* label;
    };
    // Three states can lapse here: proposed, approved and requiresLocalElevation. An approved
    // record at 10 is settled but not expired, and at 301 its label changes to the expired one,
    // while an executing record at 900 keeps its own label.
    const Case cases[] = {
        {State::proposed, 299.999, false, Stage::awaitingApproval, "待批准"},
        // Equal to the deadline is already lapsed.
        {State::proposed, 300, true, Stage::settled, "已过期"},
        {State::approved, 10, false, Stage::settled, "已批准，等待执行"},
        {State::approved, 301, true, Stage::settled, "已过期"},
        {State::requiresLocalElevation, 10, false, Stage::awaitingElevation, "需要本地提升权限"},
        {State::requiresLocalElevation, 300, true, Stage::settled, "已过期"},
        // States past the decision never lapse, whatever the deadline.
        {State::executing, 900, false, Stage::settled, "执行中"},
        {State::commandSucceeded, 900, false, Stage::settled, "命令成功，正在复核"},
        {State::outcomeUnknown, 900, false, Stage::settled, "执行结果未知，需只读复核"},
        {State::verified, 10, false, Stage::settled, "运行状态已复核"},
        // A stored expired state is settled, not "expired" by time.
        {State::expired, 10, false, Stage::settled, "已过期"},
        {State::rejected, 900, false, Stage::settled, "已拒绝"},
    };
    for (const Case& c : cases) {
        // Both arguments are built afresh for each row, so no case depends on the one before it.
        const AIApprovalStatus status = approvalStatus(record({.state = c.state}), at(c.now));
        EXPECT_EQ(status.isExpired, c.expired) << label(c.state).toStdString() << " at " << c.now;
        EXPECT_EQ(status.stage, c.stage) << label(c.state).toStdString() << " at " << c.now;
        EXPECT_EQ(status.label, QString::fromUtf8(c.label)) << label(c.state).toStdString() << " at " << c.now;
    }
}

TEST(AIApprovalStatusTest, RunningIsApprovedBeforeItsDeadlineExecutingOrAwaitingVerification)
{
    EXPECT_TRUE(isRunning(record({.state = State::approved}), at(299)));
    // At the deadline itself the approval has lapsed, which is the same boundary as in the status
    // table above.
    EXPECT_FALSE(isRunning(record({.state = State::approved}), at(300)));
    EXPECT_TRUE(isRunning(record({.state = State::executing}), at(900)));
    EXPECT_TRUE(isRunning(record({.state = State::commandSucceeded}), at(900)));
    EXPECT_FALSE(isRunning(record({.state = State::proposed}), at(1)));
    EXPECT_FALSE(isRunning(record({.state = State::outcomeUnknown}), at(1)));
}

TEST(AIApprovalClockTest, NextDeadlineTakesTheEarliestLaterDeadlineOfLapsingRecords)
{
    // Without records there is no deadline, and the result is empty rather than some far-off time.
    EXPECT_FALSE(AIApprovalClock::nextDeadline({}, t0));
    // Seen from t0, deadlines 5 and 6 belong to states that do not lapse and -10 is already past.
    // That leaves 50, 20 and 20, so the answer is 20.
    const QList<AIActionRecord> records{
        record({.id = 1, .state = State::executing, .expiresAt = 5}),
        record({.id = 2, .state = State::verified, .expiresAt = 6}),
        record({.id = 3, .state = State::proposed, .expiresAt = -10}),
        record({.id = 4, .state = State::approved, .expiresAt = 50}),
        record({.id = 5, .state = State::requiresLocalElevation, .expiresAt = 20}),
        record({.id = 6, .state = State::proposed, .expiresAt = 20}),
    };
    EXPECT_EQ(AIApprovalClock::nextDeadline(records, t0), at(20));
    // Strictly later: a deadline equal to the moment is no longer watched.
    EXPECT_EQ(AIApprovalClock::nextDeadline(records, at(20)), at(50));
    // 50 is the last deadline of a lapsing record, and it is not later than itself, so nothing is
    // left to watch.
    EXPECT_FALSE(AIApprovalClock::nextDeadline(records, at(50)));
    // The first two records are executing and verified, so no deadline counts although both lie
    // ahead of t0.
    EXPECT_FALSE(AIApprovalClock::nextDeadline(records.mid(0, 2), t0));
}

TEST(AIApprovalClockTest, WakesOnceAtTheDeadlineAndThenWatchesTheNext)
{
    // The test and the clock share this source, so the test can move time and end waits without
    // really sleeping.
    auto time = std::make_shared<ManualTimeSource>();
    AIApprovalClock clock({record({.id = 1, .expiresAt = 30}), record({.id = 2, .expiresAt = 30}),
                           record({.id = 3, .expiresAt = 90})},
                          time);
    // Counts from here on, after the clock has been constructed.
    QSignalSpy changes(&clock, &AIApprovalClock::nowChanged);
    // Two records with the same deadline: one wait serves both.
    ASSERT_EQ(time->pending().size(), 1u);
    EXPECT_DOUBLE_EQ(time->pending().front()->seconds, 30);
    EXPECT_EQ(clock.wake().deadline, at(30));

    // The wall time has to move before the wait is ended, because the clock compares it with the
    // deadline on waking.
    time->wall = at(30);
    ASSERT_TRUE(time->finishWait());
    EXPECT_EQ(clock.now(), at(30));
    EXPECT_EQ(changes.count(), 1);
    ASSERT_EQ(time->pending().size(), 1u);
    // The next deadline is 90 and the time is now 30, so the new wait is 60 seconds.
    EXPECT_DOUBLE_EQ(time->pending().front()->seconds, 60);
    time->wall = at(95);
    ASSERT_TRUE(time->finishWait());
    // The wake came 5 seconds after the deadline of 90, and now takes the real wall time rather
    // than the deadline.
    EXPECT_EQ(clock.now(), at(95));
    EXPECT_TRUE(time->pending().empty());
    EXPECT_FALSE(clock.isWaiting());
}

TEST(AIApprovalClockTest, AnEarlyEndOfTheSleepSleepsAgainForTheRest)
{
    auto time = std::make_shared<ManualTimeSource>();
    AIApprovalClock clock({record({.expiresAt = 30})}, time);
    QSignalSpy changes(&clock, &AIApprovalClock::nowChanged);
    // The sleep ends while the wall clock still shows 10 s before the
    // deadline (it was set back meanwhile without notice).
    time->wall = at(20);
    ASSERT_TRUE(time->finishWait());
    // No deadline has passed, so now stays at t0 and no signal is sent, although the wall clock
    // already shows 20.
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(clock.now(), t0);
    ASSERT_EQ(time->pending().size(), 1u);
    // The rest is measured from the wall clock: 30 - 20 = 10. Measuring from the unchanged now
    // would give 30.
    EXPECT_DOUBLE_EQ(time->pending().front()->seconds, 10);
}

TEST(AIApprovalClockTest, ADeadlineAlreadyPastWhenTheWaitStartsSetsNowAtOnce)
{
    auto time = std::make_shared<ManualTimeSource>();
    AIApprovalClock clock({}, time);
    QSignalSpy changes(&clock, &AIApprovalClock::nowChanged);
    // A clock without records has nothing to wait for.
    EXPECT_TRUE(time->pending().empty());
    // The window was inactive: the clock's now is old, the wall clock has
    // passed the deadline.
    time->wall = at(40);
    // Taking new records reads the wall clock again: 40 is past the deadline of 30, so now jumps
    // to 40 with one signal and no wait is started.
    clock.setRecords({record({.expiresAt = 30})});
    EXPECT_EQ(clock.now(), at(40));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(time->pending().empty());
}

TEST(AIApprovalClockTest, AWallClockChangeRestartsTheWaitFromTheNewDistance)
{
    auto time = std::make_shared<ManualTimeSource>();
    AIApprovalClock clock({record({.expiresAt = 300})}, time);
    QSignalSpy changes(&clock, &AIApprovalClock::nowChanged);
    ASSERT_EQ(time->pending().size(), 1u);
    // Unlike a plain assignment to wall, this call also tells the clock of the change, so now
    // moves without any wait being finished.
    time->setWallClock(at(250));
    EXPECT_EQ(clock.now(), at(250));
    EXPECT_EQ(changes.count(), 1);
    // The old wait is cancelled; the new one covers the 50 s left.
    ASSERT_EQ(time->pending().size(), 1u);
    EXPECT_DOUBLE_EQ(time->pending().front()->seconds, 50);
    // Set past the deadline: the record lapses at once and nothing waits.
    time->setWallClock(at(400));
    EXPECT_TRUE(time->pending().empty());
    // The status is worked out from the clock's own now, so this also shows that now has moved
    // past 300.
    EXPECT_TRUE(approvalStatus(clock.records().front(), clock.now()).isExpired);
}

TEST(AIApprovalClockTest, SettledRecordsScheduleNoWait)
{
    auto time = std::make_shared<ManualTimeSource>();
    AIApprovalClock clock({record({.state = State::executing, .expiresAt = 30}),
                           record({.id = 2, .state = State::outcomeUnknown, .expiresAt = 40})},
                          time);
    // Both deadlines lie ahead, but neither executing nor outcomeUnknown can lapse, so waking for
    // them would change nothing.
    EXPECT_TRUE(time->pending().empty());
    EXPECT_FALSE(clock.wake().deadline);
    // A new render with the same records and the same now keeps the wake.
    clock.setRecords(clock.records());
    EXPECT_EQ(time->waits.size(), 0u);
}

TEST(AIApprovalClockTest, SystemWaitsFireOnceAndNotAfterCancellation)
{
    const auto time = systemApprovalTimeSource();
    EXPECT_EQ(time, systemApprovalTimeSource()); // one shared source
    int fired = 0;
    int cancelledFired = 0;
    // The returned handle has to be kept while waiting, since giving it up cancels the wait, as
    // the reset below does.
    auto wait = time->wait(0.02, [&] { ++fired; });
    // This wait is shorter than the other, so if cancelling failed it would be due before the loop
    // below can end.
    auto cancelled = time->wait(0.01, [&] { ++cancelledFired; });
    cancelled.reset();
    QElapsedTimer elapsed;
    elapsed.start();
    // Timers need a running event loop, so events are processed here until the callback has run.
    // The limit of 5000 ms keeps a wait that never fires from hanging the test.
    while (fired == 0 && elapsed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // One more pass over the event queue gives a repeated or cancelled callback the chance to show
    // up in the counts.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
}

} // namespace
} // namespace tw
