/*
 * Checks how the automatic quality setting reacts to slow and smooth batches, and what the monitor
 * that feeds it keeps. The policy tests hand over ready observations and look for a returned
 * profile when one changes. The monitor tests pass raw frame, task and resize times and look at
 * the classification, the stored samples and the returned actions. Time comes from a clock set by
 * hand, so a run of many seconds takes no real time.
 */
#include "pve/RemoteDesktopPerformanceMonitor.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tw;
using Profile = RemoteDesktopQualityProfile;
using Observation = RemoteDesktopQualityObservation;
using Action = RemoteDesktopPerformanceAction;

namespace {

// The returned function holds its own share of the time value. It still works once the Clock is
// gone, as with the temporary in Clock().function(), and it sees later writes through *clock.time.
struct Clock {
    std::shared_ptr<double> time = std::make_shared<double>(0);
    RemoteDesktopClock function() const
    {
        return [t = time] { return *t; };
    }
};

} // namespace

TEST(RemoteDesktopQualityPolicy, AutomaticStepsDownAfterTwoSecondsAndNoFurther)
{
    Clock clock;
    RemoteDesktopQualityPolicy policy(clock.function());
    policy.select(Profile::automatic);
    EXPECT_EQ(policy.effectiveProfile(), Profile::balanced);
    std::optional<Profile> changed;
    // changed is overwritten on each pass, so the check below sees the answer at 2.0, where the
    // degraded run that began at 0.0 is exactly 2 s long.
    for (double t : {0.0, 1.0, 2.0}) {
        *clock.time = t;
        changed = policy.observe(Observation::degraded);
    }
    EXPECT_EQ(changed, Profile::lowBandwidth) << "exactly 2 s counts";
    for (double t : {15.0, 16.0, 18.0, 30.0}) {
        *clock.time = t;
        EXPECT_EQ(policy.observe(Observation::degraded), std::nullopt);
    }
    EXPECT_EQ(policy.effectiveProfile(), Profile::lowBandwidth);
}

TEST(RemoteDesktopQualityPolicy, StepUpWaitsForCooldownAndAnUnbrokenHealthyRun)
{
    Clock clock;
    RemoteDesktopQualityPolicy policy(clock.function());
    policy.select(Profile::automatic);
    // Step down at time 0 (degraded from −2 s on).
    *clock.time = -2;
    policy.observe(Observation::degraded);
    *clock.time = 0;
    ASSERT_EQ(policy.observe(Observation::degraded), Profile::lowBandwidth);
    std::optional<double> steppedAt;
    // Healthy batches arrive every 0.1 s and the first change is kept. With the step down at 0 it
    // must come at about 10 s; the 1e-9 absorbs the rounding that adding 0.1 piles up, and 10.15
    // leaves room for one more sample.
    for (double t = 0.1; t < 12; t += 0.1) {
        *clock.time = t;
        if (policy.observe(Observation::healthy) && !steppedAt)
            steppedAt = t;
    }
    ASSERT_TRUE(steppedAt);
    EXPECT_GE(*steppedAt, 10.0 - 1e-9);
    EXPECT_LT(*steppedAt, 10.15);
    EXPECT_EQ(policy.effectiveProfile(), Profile::balanced);

    // A neutral batch restarts the timing.
    RemoteDesktopQualityPolicy second(clock.function());
    second.select(Profile::automatic);
    *clock.time = 100;
    second.observe(Observation::degraded);
    *clock.time = 101;
    second.observe(Observation::neutral);
    *clock.time = 102;
    // Counted from 100 this would be 2 s and would switch. The neutral batch at 101 broke that
    // run, so a new one begins here: 1.9 s at 103.9 is too short, 2 s at 104 is enough.
    EXPECT_EQ(second.observe(Observation::degraded), std::nullopt);
    *clock.time = 103.9;
    EXPECT_EQ(second.observe(Observation::degraded), std::nullopt);
    *clock.time = 104;
    EXPECT_EQ(second.observe(Observation::degraded), Profile::lowBandwidth);
}

TEST(RemoteDesktopQualityPolicy, ChosenProfilesAreKeptAndSelectionForgetsTiming)
{
    Clock clock;
    RemoteDesktopQualityPolicy policy(clock.function());
    policy.select(Profile::sharp);
    for (double t = 0; t < 30; t += 1) {
        *clock.time = t;
        EXPECT_EQ(policy.observe(Observation::degraded), std::nullopt);
    }
    EXPECT_EQ(policy.effectiveProfile(), Profile::sharp);
    policy.select(Profile::automatic);
    EXPECT_EQ(policy.effectiveProfile(), Profile::balanced);
    EXPECT_EQ(policy.observation(), std::nullopt);
    EXPECT_EQ(policy.observationSince(), std::nullopt);
    EXPECT_EQ(policy.lastSwitchAt(), std::nullopt);
}

TEST(RemoteDesktopPerformanceMonitor, ClassifiesBatchesByThresholds)
{
    // observation() gets its values directly, in seconds, so the clock is not moved. One slow
    // frame or task value is enough for degraded, while a slow resize takes healthy frames down to
    // neutral.
    RemoteDesktopPerformanceMonitor monitor(Clock().function());
    struct Case {
        const char* label;
        std::optional<double> frame, task, resize;
        Observation expected;
    } cases[] = {
        {"90 ms frames", 0.09, {}, {}, Observation::degraded},
        {"60 ms frames", 0.06, {}, {}, Observation::neutral},
        {"40 ms frames", 0.04, {}, {}, Observation::healthy},
        {"40 ms frames, slow resize", 0.04, {}, 0.6, Observation::neutral},
        {"long task at the limit", {}, 0.1, {}, Observation::degraded},
        {"nothing", {}, {}, {}, Observation::neutral},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor.observation(c.frame, c.task, c.resize), c.expected) << c.label;
}

TEST(RemoteDesktopPerformanceMonitor, RecordsBoundedSamplesAndIgnoresBadOnes)
{
    Clock clock;
    RemoteDesktopPerformanceMonitor monitor(clock.function());
    EXPECT_EQ(monitor.snapshot(), RemoteDesktopPerformanceSnapshot{});

    monitor.selectProfile(Profile::automatic);
    *clock.time = 0;
    monitor.record(0.2, std::nullopt, std::nullopt); // degraded timing starts
    *clock.time = 1;
    EXPECT_EQ(monitor.record({{"frameIntervalMs", -5}}), std::nullopt);
    EXPECT_EQ(monitor.frameIntervals().size(), 1u) << "a negative value is not recorded";
    *clock.time = 2.5;
    EXPECT_EQ(monitor.record({{"frameIntervalMs", 200}}), std::nullopt) << "the neutral batch restarted the timing";
    *clock.time = 4.5;
    EXPECT_EQ(monitor.record({{"frameIntervalMs", 200}}), Action::applyQuality(Profile::lowBandwidth));

    // Values from 0 to 0.120 s follow three of 0.2 s, and the last 120 stay: 0.001 to 0.120, with
    // a mean of (0.001 + 0.120) / 2 = 0.0605. Task times cycle through 0, 0.01 and 0.02, hence the
    // maximum.
    for (int i = 0; i < 121; ++i)
        monitor.record(i / 1000.0, 0.01 * (i % 3), std::nullopt);
    EXPECT_EQ(monitor.frameIntervals().size(), 120u);
    EXPECT_DOUBLE_EQ(monitor.frameIntervals().front(), 0.001) << "the oldest entries went";
    const auto snapshot = monitor.snapshot();
    EXPECT_EQ(snapshot.frameSampleCount, 120);
    EXPECT_DOUBLE_EQ(snapshot.maximumMainThreadLongTask, 0.02);
    EXPECT_NEAR(snapshot.averageFrameInterval, 0.0605, 1e-12);
}

TEST(RemoteDesktopPerformanceMonitor, HiddenConsoleRecordsNothingAndRefreshesWhenShown)
{
    RemoteDesktopPerformanceMonitor monitor(Clock().function());
    monitor.record(0.03, 0.01, 0.2);
    EXPECT_EQ(monitor.setVisible(false), std::vector{Action::setVisibility(false)});
    EXPECT_EQ(monitor.setVisible(false), std::vector<Action>{});
    monitor.record(0.03, 0.01, 0.2);
    EXPECT_TRUE(monitor.snapshot().isPaused);
    EXPECT_EQ(monitor.snapshot().resizeSampleCount, 1) << "resize latencies survive hiding";
    EXPECT_EQ(monitor.snapshot().frameSampleCount, 0);
    // The extra parentheses keep the comma between the two actions from splitting the macro's
    // arguments. The order is checked too: visibility first, then the refresh.
    EXPECT_EQ(monitor.setVisible(true), (std::vector{Action::setVisibility(true), Action::requestRefresh()}));
    EXPECT_EQ(monitor.frameIntervals().size(), 0u);
    EXPECT_EQ(monitor.mainThreadLongTasks().size(), 0u);
}
