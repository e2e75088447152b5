/*
 * Feeds an alert center hand-made readings under a hand-set clock and checks which notifications
 * come out. Fixture wires the parts: the center takes thresholds from a settings store and time
 * from the fixture's clock, and posts into RecordingNotifications, which keeps what it receives. A
 * throttling test sets the clock, calls evaluate, then inspects the recorded posts. Threshold
 * storage and message text are checked without evaluate.
 */
#include "shell/DesktopAlertCenter.h"
#include "shell/DesktopNotifications.h"

#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tw;

namespace {

class RecordingNotifications : public DesktopNotificationPosting {
public:
    // Stores a copy, so a test can inspect the notification after evaluate has returned.
    void post(const DesktopNotification& notification) override { posted.push_back(notification); }
    void requestPermission() override { ++permissionRequests; }
    std::vector<DesktopNotification> posted;
    int permissionRequests = 0;
};

const QUuid serverA = *parseUuid(u"A0000000-0000-4000-8000-000000000001");
const QUuid serverB = *parseUuid(u"B0000000-0000-4000-8000-000000000002");

// Usage values are fractions, so 0.95 means 95%, and an empty optional is a value that was not
// read. The name follows from the id: serverA is web-01, any other id is db.
ResourceAlertReading reading(const QUuid& id, std::optional<double> cpu, std::optional<double> memory)
{
    return ResourceAlertReading{id, id == serverA ? QStringLiteral("web-01") : QStringLiteral("db"), cpu, memory};
}

struct Fixture {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    RecordingNotifications notifications;
    double clock = 0;
    // Stays the last member because it is built from the ones above and must be destroyed before
    // them. The lambda captures this, so a copied Fixture would go on reading the clock of the
    // original.
    DesktopAlertCenter center{*defaults, notifications, [this] { return Date::fromReferenceSeconds(clock); }};
};

} // namespace

TEST(DesktopAlertCenter, ThresholdsComeFromTheDefaults)
{
    const auto defaults = test::makeTemporarySettings();
    RecordingNotifications notifications;
    {
        DesktopAlertCenter center(*defaults, notifications);
        EXPECT_EQ(center.cpuThreshold(), 0.9);
        EXPECT_EQ(center.memoryThreshold(), 0.9);
    }
    defaults->setNumber(DesktopAlertCenter::cpuThresholdKey, 0.75);
    // Stored as text, not as a number, so the center does not take it and memory stays at 0.9.
    defaults->setString(DesktopAlertCenter::memoryThresholdKey, "0.5");
    DesktopAlertCenter center(*defaults, notifications);
    EXPECT_EQ(center.cpuThreshold(), 0.75);
    EXPECT_EQ(center.memoryThreshold(), 0.9);

    // An equal value is still written, but signals nothing.
    QSignalSpy changed(&center, &DesktopAlertCenter::cpuThresholdChanged);
    // Attached after the setup writes, so it counts only what the setters store.
    QSignalSpy writes(defaults.get(), &SettingsStore::valueChanged);
    center.setCpuThreshold(0.75);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(writes.count(), 1);
    center.setCpuThreshold(0.8);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(defaults->number(DesktopAlertCenter::cpuThresholdKey), 0.8);
    // NaN is unequal even to itself. Both calls still reach the store, which makes four writes:
    // 0.75, 0.8 and NaN twice.
    center.setMemoryThreshold(std::nan(""));
    center.setMemoryThreshold(std::nan(""));
    EXPECT_EQ(writes.count(), 4);
}

TEST(DesktopAlertCenter, MessagesTestCpuFirstAndTruncatePercentages)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Percentages are cut, not rounded: 0.937 gives 93, and 0.57 gives 56 because 0.57 * 100 lands
    // just below 57 in binary floating point. Usage equal to the threshold already alerts. A NaN
    // usage fails the comparison, so memory is tested next.
    const struct {
        const char* label;
        std::optional<double> cpu, memory;
        double cpuThreshold, memoryThreshold;
        std::optional<QString> expected;
    } cases[] = {
        {"both over: CPU only", 0.95, 0.99, 0.9, 0.9, "CPU 使用率 95% 超过阈值 90%。"},
        {"truncated usage", 0.937, {}, 0.9, 0.9, "CPU 使用率 93% 超过阈值 90%。"},
        {"equal to the threshold", 0.9, {}, 0.9, 0.9, "CPU 使用率 90% 超过阈值 90%。"},
        {"NaN CPU, memory over", nan, 0.92, 0.9, 0.9, "内存使用率 92% 超过阈值 90%。"},
        {"memory not read", 1.0 - 0.5, std::nullopt, 0.9, 0.9, std::nullopt},
        {"under both", 0.2, 0.3, 0.9, 0.9, std::nullopt},
        {"0.57 reads as 56", 0.6, {}, 0.57, 0.9, "CPU 使用率 60% 超过阈值 56%。"},
        {"a threshold of minus infinity", 0.1, {}, -std::numeric_limits<double>::infinity(), 0.9,
         "CPU 使用率 10% 超过阈值 0%。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopAlertCenter::alertMessage(reading(serverA, c.cpu, c.memory), c.cpuThreshold,
                                                   c.memoryThreshold),
                  c.expected)
            << c.label;
}

TEST(DesktopAlertCenter, PostsOnePerServerEveryFiveMinutes)
{
    Fixture f;
    QSignalSpy spy(&f.center, &DesktopAlertCenter::lastNotificationChanged);
    // The steps share one center, so their order matters. serverA last posted at 0, so 120 and 300
    // are suppressed and 301 passes. At 250 the elapsed time is 250 - 301 = -51, which suppresses
    // too.
    const struct {
        double at;
        QUuid server;
        double cpu;
        size_t postedAfter;
    } steps[] = {
        {0, serverA, 0.95, 1},   // the first alert of a server goes out at once
        {0.5, serverB, 0.99, 2}, // another server is throttled on its own
        {100, serverA, 0.1, 2},  // under the threshold: changes nothing
        {120, serverA, 0.95, 2},
        {300, serverA, 0.95, 2}, // exactly 300 s still suppresses
        {301, serverA, 0.95, 3},
        {250, serverA, 0.95, 3}, // the clock went back
    };
    for (const auto& step : steps) {
        f.clock = step.at;
        f.center.evaluate(reading(step.server, step.cpu, std::nullopt));
        EXPECT_EQ(f.notifications.posted.size(), step.postedAfter) << "at " << step.at;
    }
    // One signal per post: suppressed and below-threshold steps leave the recorded times alone, so
    // serverA still holds 301 after the step at 250.
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(f.center.lastNotification().value(serverA), Date::fromReferenceSeconds(301));

    const DesktopNotification& first = f.notifications.posted[0];
    EXPECT_EQ(first.title, QStringLiteral("Tarnwick · web-01"));
    EXPECT_EQ(first.body, QStringLiteral("CPU 使用率 95% 超过阈值 90%。"));
    EXPECT_TRUE(first.identifier.startsWith("metric-" + uuidText(serverA) + "-"));
    EXPECT_EQ(first.identifier.size(), QString("metric-").size() + 36 + 1 + 36);
    // Both alerts are for serverA and share the prefix, so the 36 characters at the end must tell
    // them apart.
    EXPECT_NE(f.notifications.posted[2].identifier, first.identifier);
}

TEST(DesktopAlertCenter, AMemoryAlertWaitsOutACpuAlert)
{
    Fixture f;
    f.center.evaluate(reading(serverA, 0.95, std::nullopt));
    f.clock = 200;
    // Only memory is over here, 200 s after the CPU post. The wait is kept per server, not per
    // metric, so nothing is posted.
    f.center.evaluate(reading(serverA, 0.1, 0.99));
    EXPECT_EQ(f.notifications.posted.size(), 1u);
}
