// The approval status of a record at a moment, and the approval clock's wake
// logic over an injected time source: one wait per deadline, none without
// a lapsing record, a wait that ends early sleeping again, and a wall-clock
// change restarting the wait from the new distance.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIApprovalClock.h"
#include "ai/actions/AIBootTimer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tw;
using namespace tw::test;

namespace {

class FakeTimeSource : public AIApprovalTimeSource {
public:
    Date wall = Date::fromReferenceSeconds(1000);
    std::vector<double> sleeps; // every sleep asked for, in order
    bool sleeping = false;

    Date now() const override { return wall; }
    void sleep(double seconds) override
    {
        sleeps.push_back(seconds);
        sleeping = true;
    }
    void cancelSleep() override { sleeping = false; }

    // The boot-time sleep ends after `elapsed` seconds of wall time.
    void finishSleep(double elapsed)
    {
        ASSERT_TRUE(sleeping);
        sleeping = false;
        wall = wall.addingSeconds(elapsed);
        Q_EMIT slept();
    }
    void setWall(Date date)
    {
        wall = date;
        Q_EMIT wallClockChanged();
    }
};

AIActionRecord record(AIActionState state, double expiresAt, int id = 1)
{
    return AIActionRecord{bareProposal(fixedUuid(id), Date::fromReferenceSeconds(expiresAt)), state, std::nullopt};
}

struct Clock {
    FakeTimeSource* source = new FakeTimeSource;
    std::unique_ptr<AIApprovalClock> clock;
    std::vector<Date> nows;

    explicit Clock(std::vector<AIActionRecord> records)
    {
        clock = std::make_unique<AIApprovalClock>(std::move(records), std::unique_ptr<AIApprovalTimeSource>(source));
        QObject::connect(clock.get(), &AIApprovalClock::nowChanged, [this](Date now) { nows.push_back(now); });
    }
};

TEST(ApprovalStatus, ByStateAndMoment)
{
    installPrivateLanguageSettings();
    struct Row {
        AIActionState state;
        double now;
        bool expired;
        AIApprovalStage stage;
        const char* label;
    };
    const double expiry = 500;
    const std::vector<Row> rows{
        {AIActionState::proposed, 499, false, AIApprovalStage::awaitingApproval, "待批准"},
        {AIActionState::proposed, 500, true, AIApprovalStage::settled, "已过期"}, // at expiresAt: expired
        {AIActionState::approved, 499, false, AIApprovalStage::settled, "已批准，等待执行"},
        {AIActionState::approved, 501, true, AIApprovalStage::settled, "已过期"},
        {AIActionState::requiresLocalElevation, 499, false, AIApprovalStage::awaitingElevation, "需要本地提升权限"},
        {AIActionState::requiresLocalElevation, 500, true, AIApprovalStage::settled, "已过期"},
        {AIActionState::expired, 400, false, AIApprovalStage::settled, "已过期"},
        {AIActionState::outcomeUnknown, 900, false, AIApprovalStage::settled, "执行结果未知，需只读复核"},
        {AIActionState::executing, 900, false, AIApprovalStage::settled, "执行中"},
    };
    for (const Row& row : rows) {
        const auto status = approvalStatus(record(row.state, expiry), Date::fromReferenceSeconds(row.now));
        EXPECT_EQ(status.isExpired, row.expired) << rawValue(row.state).toStdString() << " at " << row.now;
        EXPECT_EQ(status.stage, row.stage) << rawValue(row.state).toStdString() << " at " << row.now;
        EXPECT_EQ(status.label, QString::fromUtf8(row.label)) << rawValue(row.state).toStdString();
    }
}

TEST(ApprovalClock, NextDeadlineWatchesOnlyRecordsThatCanLapse)
{
    const std::vector<AIActionRecord> records{
        record(AIActionState::executing, 1100, 1), record(AIActionState::verified, 1050, 2),
        record(AIActionState::commandSucceeded, 1060, 3), record(AIActionState::approved, 1300, 4),
        record(AIActionState::proposed, 1200, 5), record(AIActionState::requiresLocalElevation, 1000, 6)};
    EXPECT_EQ(AIApprovalClock::nextDeadline(records, Date::fromReferenceSeconds(1000)),
              Date::fromReferenceSeconds(1200)); // strictly later: the one at 1000 has lapsed
    EXPECT_EQ(AIApprovalClock::nextDeadline(records, Date::fromReferenceSeconds(1300)), std::nullopt);
    EXPECT_EQ(AIApprovalClock::nextDeadline({}, Date::fromReferenceSeconds(0)), std::nullopt);
}

TEST(ApprovalClock, NoLapsingRecordNoWait)
{
    Clock c({record(AIActionState::executing, 1100), record(AIActionState::verified, 1100, 2)});
    EXPECT_FALSE(c.clock->isWaiting());
    EXPECT_TRUE(c.source->sleeps.empty());
    c.source->wall = Date::fromReferenceSeconds(1500);
    c.clock->activated();
    EXPECT_EQ(c.clock->now(), Date::fromReferenceSeconds(1500));
    EXPECT_TRUE(c.source->sleeps.empty());
}

TEST(ApprovalClock, WakesAtTheDeadlineOnceForEqualDeadlinesThenWaitsForTheNext)
{
    Clock c({record(AIActionState::proposed, 1300, 1), record(AIActionState::approved, 1300, 2),
             record(AIActionState::proposed, 1400, 3)});
    ASSERT_EQ(c.source->sleeps, std::vector<double>{300});
    c.source->finishSleep(300);
    // Both records of 1300 have lapsed at one wake; the next wait is for 1400.
    ASSERT_EQ(c.nows, std::vector<Date>{Date::fromReferenceSeconds(1300)});
    EXPECT_TRUE(c.clock->status(c.clock->records()[0]).isExpired);
    EXPECT_TRUE(c.clock->status(c.clock->records()[1]).isExpired);
    EXPECT_EQ(c.source->sleeps, (std::vector<double>{300, 100}));
    c.source->finishSleep(100);
    EXPECT_EQ(c.nows.back(), Date::fromReferenceSeconds(1400));
    EXPECT_FALSE(c.clock->isWaiting());
}

TEST(ApprovalClock, ASleepThatEndsBeforeTheWallClockDeadlineSleepsAgain)
{
    Clock c({record(AIActionState::proposed, 1300)});
    c.source->finishSleep(299.5); // the wall clock still shows half a second before
    EXPECT_TRUE(c.nows.empty());
    ASSERT_EQ(c.source->sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(c.source->sleeps[1], 0.5);
    c.source->finishSleep(0.5);
    EXPECT_EQ(c.nows, std::vector<Date>{Date::fromReferenceSeconds(1300)});
}

TEST(ApprovalClock, ADeadlinePassedWhileInactiveSetsNowAtOnce)
{
    Clock c({record(AIActionState::proposed, 1300), record(AIActionState::proposed, 1600, 2)});
    // The window was inactive; the wall clock moved past 1300 without a
    // wake (the pending sleep has not ended). The change notice sets now,
    // and the record of 1300 lapses at once.
    c.source->setWall(Date::fromReferenceSeconds(1350));
    EXPECT_EQ(c.nows, std::vector<Date>{Date::fromReferenceSeconds(1350)});
    EXPECT_TRUE(c.clock->status(c.clock->records()[0]).isExpired);
    EXPECT_DOUBLE_EQ(c.source->sleeps.back(), 250);
}

TEST(ApprovalClock, AWallClockJumpRestartsTheWaitFromTheNewDistance)
{
    Clock c({record(AIActionState::proposed, 1300)});
    ASSERT_EQ(c.source->sleeps, std::vector<double>{300});
    // Set back by an hour: the wait restarts for the new, longer distance.
    c.source->setWall(Date::fromReferenceSeconds(1000 - 3600));
    EXPECT_DOUBLE_EQ(c.source->sleeps.back(), 3900);
    EXPECT_TRUE(c.source->sleeping);
    // Set forward past the deadline: now moves there and nothing waits.
    c.source->setWall(Date::fromReferenceSeconds(2000));
    EXPECT_EQ(c.nows.back(), Date::fromReferenceSeconds(2000));
    EXPECT_FALSE(c.clock->isWaiting());
}

TEST(ApprovalClock, NewRecordsScheduleTheirDeadline)
{
    Clock c({});
    EXPECT_TRUE(c.source->sleeps.empty());
    c.clock->setRecords({record(AIActionState::proposed, 1010)});
    EXPECT_EQ(c.source->sleeps, std::vector<double>{10});
    // A record that starts running is no longer watched.
    c.clock->setRecords({record(AIActionState::executing, 1010)});
    EXPECT_FALSE(c.clock->isWaiting());
    EXPECT_FALSE(c.source->sleeping);
}

TEST(BootTimer, FiresOnceAfterItsDelayAndNotWhenStopped)
{
    AIBootTimer timer;
    int fired = 0;
    QObject::connect(&timer, &AIBootTimer::timeout, [&] { ++fired; });
    timer.start(std::chrono::milliseconds(20));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }, 2000));
    EXPECT_TRUE(holdsFor([&] { return fired == 1; }, 100));
    timer.start(std::chrono::milliseconds(30));
    timer.stop();
    EXPECT_TRUE(holdsFor([&] { return fired == 1; }, 150));
}

} // namespace
