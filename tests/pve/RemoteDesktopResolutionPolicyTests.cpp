/*
 * Checks how a wanted remote desktop size becomes a resize request, and when the policy gives up
 * and returns to fit mode. A viewport or a fixed size is normalised into a candidate, and
 * nextAction() turns it into a request once the settling and spacing times allow. An answer or a
 * refusal with the matching id, or a timeout, ends that request. Time is set by hand, so the tests
 * move the clock and then ask nextAction() again.
 */
#include "pve/RemoteDesktopResolutionPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using namespace tw;
using Size = RemoteDesktopPixelSize;
using Mode = RemoteDesktopResolutionMode;

namespace {

// time must stay declared before policy, whose initialiser copies the pointer. The clock starts at
// 100 and at() takes an offset from there, so at(0.14) means 100.14 and not 0.14 s after the last
// call.
struct PolicyFixture {
    std::shared_ptr<double> time = std::make_shared<double>(100.0);
    RemoteDesktopResolutionPolicy policy{RemoteDesktopResolutionPolicy::Configuration::forConsoles(), [t = time] { return *t; }};
    void at(double seconds) { *time = 100.0 + seconds; }
};

} // namespace

TEST(RemoteDesktopResolutionPolicy, NormalisesIntoBoundsBudgetAndEvenSizes)
{
    PolicyFixture f;
    struct Case {
        qint64 width, height;
        Size expected;
    } cases[] = {
        {2880, 1800, {2560, 1600}}, // 1440 × 900 points at scale 2: the budget exactly
        {200, 100, {200, 200}},
        {10000, 100, {8192, 200}},
        {5000, 5000, {2022, 2022}},
        {1921, 1081, {1920, 1080}},
        {2561, 1601, {2558, 1600}},
        {-5, 0, {200, 200}},
        {8192, 8192, {2022, 2022}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.policy.normalizedSize(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(RemoteDesktopResolutionPolicy, ViewportScaleAndBadValues)
{
    struct Case {
        const char* label;
        double width, height, scale;
        Size expected;
    } cases[] = {
        {"retina window", 1440, 900, 2, {2560, 1600}},
        {"small window", 100, 50, 2, {200, 200}},
        {"scale 0 counts as 1", 1001, 701, 0, {1000, 700}},
        {"negative scale", 1001, 701, -2, {1000, 700}},
        {"nan scale", 1001, 701, std::numeric_limits<double>::quiet_NaN(), {1000, 700}},
        {"nan width", std::numeric_limits<double>::quiet_NaN(), 700, 1, {200, 700}},
        {"infinite width", std::numeric_limits<double>::infinity(), 300, 1, {8192, 300}},
    };
    // A new fixture per case keeps one case's candidate from passing for the next one's.
    for (const auto& c : cases) {
        PolicyFixture f;
        f.policy.setMode(Mode::dynamic());
        f.policy.updateViewport(c.width, c.height, c.scale);
        EXPECT_EQ(f.policy.candidate(), c.expected) << c.label;
    }
    // No mode is set here, because the policy starts in fit mode.
    PolicyFixture fit;
    fit.policy.updateViewport(1000, 700, 1);
    EXPECT_EQ(fit.policy.candidate(), std::nullopt) << "fit mode takes no viewport";
}

TEST(RemoteDesktopResolutionPolicy, SettlesSpacesAndNeverRepeatsATarget)
{
    PolicyFixture f;
    f.policy.setMode(Mode::dynamic());
    f.policy.updateViewport(1000, 700, 1);
    f.at(0.1);
    f.policy.updateViewport(1000, 700, 1); // same size: the settling time is not restarted
    EXPECT_EQ(f.policy.nextAction(), std::nullopt);
    f.at(0.14);
    // This is 0.14 s after the first update but 0.04 s after the repeated one, so a request here
    // shows that the repeat did not restart the wait.
    const auto action = f.policy.nextAction();
    ASSERT_TRUE(action && action->request());
    EXPECT_EQ(action->request()->target, (Size{1000, 700}));
    EXPECT_DOUBLE_EQ(action->request()->sentAt, 100.14);
    EXPECT_EQ(f.policy.nextAction(), std::nullopt) << "one request at a time";

    EXPECT_EQ(f.policy.remoteSizeDidChange(QUuid::createUuid(), 1000, 700), std::nullopt);
    EXPECT_TRUE(f.policy.pendingRequest()) << "a foreign answer leaves the request pending";
    // The remote side answers with an odd size. Normalised, 1001 × 701 is the requested 1000 × 700
    // and completes the request.
    const auto done = f.policy.remoteSizeDidChange(action->request()->id, 1001, 701);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->first, (Size{1000, 700}));
    EXPECT_EQ(done->second, (Size{1000, 700}));
    for (double t : {0.5, 1.0, 3.0}) {
        f.at(t);
        EXPECT_EQ(f.policy.nextAction(), std::nullopt) << "the confirmed size is not requested again";
    }

    // A new size inside the minimum request interval waits for it.
    f.policy.updateViewport(1200, 800, 1);
    f.at(3.14);
    const auto second = f.policy.nextAction();
    ASSERT_TRUE(second && second->request());
    f.policy.remoteSizeDidChange(second->request()->id, 1200, 800);
    f.policy.updateViewport(1300, 800, 1);
    f.at(3.14 + 0.09); // not settled yet
    EXPECT_EQ(f.policy.nextAction(), std::nullopt);
}

TEST(RemoteDesktopResolutionPolicy, TimeoutAndRefusalFallBackToFit)
{
    PolicyFixture f;
    f.policy.setMode(Mode::fixed({1024, 768}));
    const auto action = f.policy.nextAction();
    ASSERT_TRUE(action && action->request()) << "a fixed size is requested at once";
    EXPECT_EQ(action->request()->target, (Size{1024, 768}));
    f.at(1.99);
    EXPECT_EQ(f.policy.nextAction(), std::nullopt);
    // Sent at 100.0, the request is exactly 2 s old here, and reaching the limit already counts as
    // a timeout.
    f.at(2.0);
    const auto timeout = f.policy.nextAction();
    ASSERT_TRUE(timeout && timeout->fallback());
    EXPECT_EQ(*timeout->fallback(), RemoteDesktopResizeFailure::timeout({1024, 768}));
    EXPECT_EQ(f.policy.mode(), Mode::fit());
    EXPECT_EQ(f.policy.candidate(), std::nullopt);
    f.at(5);
    EXPECT_EQ(f.policy.nextAction(), std::nullopt) << "no requests after a fallback";

    f.policy.setMode(Mode::dynamic());
    EXPECT_EQ(f.policy.lastFailure(), std::nullopt);
    f.policy.updateViewport(1600, 900, 1);
    f.at(6);
    const auto request = f.policy.nextAction();
    ASSERT_TRUE(request && request->request());
    // A refusal with an unknown id must leave the request pending, or the next call would find
    // nothing to refuse.
    EXPECT_EQ(f.policy.resizeRequestFailed(QUuid::createUuid(), QStringLiteral("nope")), std::nullopt);
    const auto refused = f.policy.resizeRequestFailed(request->request()->id, QStringLiteral("denied password=abc"));
    ASSERT_TRUE(refused && refused->fallback());
    EXPECT_EQ(*refused->fallback(), RemoteDesktopResizeFailure::rejected(QStringLiteral("denied password=<redacted>")));
    EXPECT_EQ(f.policy.lastFailure(), *refused->fallback());
    EXPECT_EQ(f.policy.mode(), Mode::fit());
}

TEST(RemoteDesktopResolutionPolicy, FixedModeWaitsForTheRequestSpacing)
{
    PolicyFixture f;
    f.policy.setMode(Mode::dynamic());
    f.policy.updateViewport(800, 600, 1);
    f.at(0.2);
    const auto first = f.policy.nextAction();
    ASSERT_TRUE(first && first->request());
    f.policy.remoteSizeDidChange(first->request()->id, 800, 600);
    f.policy.setMode(Mode::fixed({1024, 768}));
    // The first request went out at 0.2, so 0.25 is 0.05 s later and 0.31 is 0.11 s later. A fixed
    // size skips the settling time but not this spacing.
    f.at(0.25);
    EXPECT_EQ(f.policy.nextAction(), std::nullopt) << "less than 0.1 s since the last request";
    f.at(0.31);
    const auto fixed = f.policy.nextAction();
    ASSERT_TRUE(fixed && fixed->request());
    EXPECT_EQ(fixed->request()->target, (Size{1024, 768}));
}
