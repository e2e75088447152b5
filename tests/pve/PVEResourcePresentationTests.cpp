/*
 * Exercises the chart and caption layer for PVE resources with hand-built data, so no server is
 * contacted. The first tests follow RRD points through PVEResourceChartSeries::make, which
 * computes a value per point, drops unusable ones and cuts the rest into segments that bridges()
 * joins again. The later ones combine a snapshot, which may be absent, with either a history
 * series or a reason for its absence, and read back the headline, facts and availability. The
 * builders in the unnamed namespace supply fixed figures and times, and the expected texts further
 * down are derived from them, so changing a builder changes those results.
 */
#include "pve/PVEResourcePresentation.h"

#include "pve/PVETestSupport.h"
#include "foundation/AppLanguage.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw;

namespace {

// Leaves the other metrics unset. A null cpu gives a point that has a time but nothing to draw,
// which the gap rule still has to see.
RRDDataPoint cpuPoint(qint64 time, std::optional<double> cpu)
{
    RRDDataPoint p;
    p.time = time;
    p.cpu = cpu;
    return p;
}

std::vector<qint64> segmentSizes(const PVEResourceChartSeries& series)
{
    std::vector<qint64> out;
    for (const auto& s : series.segments)
        out.push_back(static_cast<qint64>(s.samples.size()));
    return out;
}

// The figures are chosen for their ratios: storage is 3 of 4 GiB, so 75 percent, while memory has
// 12 bytes used of a zero total, so no fraction can be formed. cpuUsage is a fraction, not a
// percentage: 0.25 reads "25.0%".
PVEResourceSnapshot snapshot(PVEResourceScope scope = PVEResourceScope::aggregate())
{
    PVEResourceSnapshot s;
    s.scope = std::move(scope);
    s.contributingNodeCount = 3;
    s.cpuUsage = 0.25;
    s.cpuCores = 48;
    s.memoryUsed = 12;
    s.memoryTotal = 0;
    // The LL suffix matters: 3 << 30 does not fit a 32-bit int, so the shift has to be done in 64
    // bits.
    s.storageUsed = 3LL << 30;
    s.storageTotal = 4LL << 30;
    s.fetchedAt = Date::fromUnixSeconds(1'700'000'000);
    return s;
}

// The fetch time lies 100 seconds after the one in snapshot(), so the two cannot be mistaken for
// each other. The restored flag selects between the two history captions.
PVEResourceSeries series(std::vector<RRDDataPoint> points, bool restored = false)
{
    PVEResourceSeries s;
    s.points = std::move(points);
    s.fetchedAt = Date::fromUnixSeconds(1'700'000'100);
    s.restoredFromDisk = restored;
    return s;
}

// Returns the first match. The fallback text differs from the "—" of a fact without a value, so a
// missing fact cannot pass for an empty one.
QString factValue(const PVEResourcePresentation& p, PVEResourceFactKey key)
{
    for (const auto& f : p.facts)
        if (f.key == key)
            return f.value;
    return QStringLiteral("<none>");
}

} // namespace

// The gap rule: threshold three times the lower median of the positive steps
// over all points (usable or not); a step of exactly the threshold stays.
TEST(PVEResourceChartSeries, SplitsAtGapsOfMoreThanThreeMedianSteps)
{
    struct Case {
        const char* name;
        std::vector<RRDDataPoint> points;
        // Sample counts of the expected segments in time order; an empty list means that no series
        // is expected at all.
        std::vector<qint64> sizes;
    };
    // Eleven points from 0 to 600 and six from 1200 to 1500. All steps but one are 60, so the
    // threshold is 180 and the single step of 600 splits.
    std::vector<RRDDataPoint> tenMinuteHole;
    for (qint64 t = 0; t <= 600; t += 60)
        tenMinuteHole.push_back(cpuPoint(t, 0.1));
    for (qint64 t = 1200; t <= 1500; t += 60)
        tenMinuteHole.push_back(cpuPoint(t, 0.2));
    // The rows at the limit differ by one second: a last step of 180 equals three times 60 and
    // stays, 181 splits. Points sharing one time have no positive step, hence no threshold, and
    // stay together. The unsorted row yields one segment because the points are put in time order
    // first.
    const std::vector<Case> cases = {
        {"one ten-minute hole", tenMinuteHole, {11, 6}},
        // Steps 60, 60, 120, 600: the median is 60 (lower middle), only 600 splits.
        {"lower median", {cpuPoint(0, 1), cpuPoint(60, 1), cpuPoint(120, 1), cpuPoint(240, 1), cpuPoint(840, 1)},
         {4, 1}},
        {"exactly three medians", {cpuPoint(0, 1), cpuPoint(60, 1), cpuPoint(120, 1), cpuPoint(300, 1)}, {4}},
        {"one second more", {cpuPoint(0, 1), cpuPoint(60, 1), cpuPoint(120, 1), cpuPoint(301, 1)}, {3, 1}},
        {"single point", {cpuPoint(5, 0.3)}, {1}},
        {"all at one time", {cpuPoint(5, 0.3), cpuPoint(5, 0.4), cpuPoint(5, 0.5)}, {3}},
        // Points without a value still count for the median: steps of 60 make
        // the threshold 180, so the 240 s between the kept points splits.
        {"unusable points count for the median",
         {cpuPoint(0, 1), cpuPoint(60, std::nullopt), cpuPoint(120, std::nullopt), cpuPoint(180, std::nullopt),
          cpuPoint(240, 1), cpuPoint(300, 1)},
         {1, 2}},
        {"unsorted input", {cpuPoint(120, 1), cpuPoint(0, 1), cpuPoint(60, 1)}, {3}},
        {"NaN skipped", {cpuPoint(0, std::numeric_limits<double>::quiet_NaN())}, {}},
    };
    for (const Case& c : cases) {
        const auto made = PVEResourceChartSeries::make(PVEResourceChartLegend::cpuUsage, c.points);
        // Without a usable value make returns no series, rather than a series without segments, so
        // there is no made[0] to look at.
        if (c.sizes.empty()) {
            EXPECT_TRUE(made.empty()) << c.name;
            continue;
        }
        // Fatal on purpose of indexing: made[0] below needs an element. A failure here leaves the
        // whole test, so later rows are not run.
        ASSERT_EQ(made.size(), 1u) << c.name;
        EXPECT_EQ(segmentSizes(made[0]), c.sizes) << c.name;
        // Segment ids count up from zero in time order.
        for (size_t i = 0; i < made[0].segments.size(); ++i)
            EXPECT_EQ(made[0].segments[i].id, int(i)) << c.name;
        // n segments have n - 1 gaps between them. The unsigned subtraction cannot wrap, as empty
        // size lists have already left through continue.
        EXPECT_EQ(made[0].bridges().size(), c.sizes.size() - 1) << c.name;
    }
}

TEST(PVEResourceChartSeries, BridgesJoinConsecutiveNonEmptySegments)
{
    const PVEResourceChartSample a{Date::fromUnixSeconds(0), 1}, b{Date::fromUnixSeconds(60), 2},
        c{Date::fromUnixSeconds(600), 3}, d{Date::fromUnixSeconds(1200), 4};
    // Built by hand to place an empty segment, id 2, between two filled ones.
    PVEResourceChartSeries s{PVEResourceChartLegend::cpuUsage, {{0, {a, b}}, {1, {c}}, {2, {}}, {3, {d}}}};
    const auto bridges = s.bridges();
    ASSERT_EQ(bridges.size(), 1u);  // the empty segment breaks the chain
    // A bridge runs from the last sample of one segment to the first of the next, here b to c. The
    // extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(bridges[0], (PVEResourceChartBridge{0, b, c}));
    // Flattening keeps segment order, and the empty segment adds nothing.
    EXPECT_EQ(s.samples(), (std::vector<PVEResourceChartSample>{a, b, c, d}));
}

TEST(PVEResourceChartSeries, MemorySamplesFallBackOnlyWhenFieldsAreAbsent)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<double> memused, mem, memtotal, maxmem;
        // Expected fraction of used over total; null means the point is unusable and no series
        // results.
        std::optional<double> value;
    };
    const double gib = 1024.0 * 1024 * 1024;
    // 3 GiB of 2 GiB would be 1.5 and is clamped to 1. In both NaN rows a fallback would give 1 /
    // 4 = 0.25, so an empty result proves that a field which is present but not finite still
    // blocks its substitute.
    const std::vector<Case> cases = {
        {"used over total clamped", 3 * gib, std::nullopt, 2 * gib, std::nullopt, 1.0},
        {"mem and maxmem", std::nullopt, 1.0, std::nullopt, 4.0, 0.25},
        {"no total", 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"non-finite memused does not fall back", nan, 1.0, 4.0, std::nullopt, std::nullopt},
        {"non-finite memtotal does not fall back", 1.0, std::nullopt, nan, 4.0, std::nullopt},
        {"no used", std::nullopt, std::nullopt, 4.0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        RRDDataPoint p;
        p.time = 10;
        p.memused = c.memused;
        p.mem = c.mem;
        p.memtotal = c.memtotal;
        p.maxmem = c.maxmem;
        const auto made = PVEResourceChartSeries::make(PVEResourceChartLegend::memoryUsage, {p});
        if (!c.value) {
            EXPECT_TRUE(made.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(made.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(made[0].segments[0].samples[0].value, *c.value) << c.name;
    }
}

TEST(PVEResourcePresentation, FormatsBytesAndPercentages)
{
    // A default-constructed QLocale copies the current default, which is process-wide and must be
    // put back for the tests that follow.
    const QLocale previous;
    QLocale::setDefault(QLocale::c());
    // Steps of 1024, named as such, by the program's one byte rule.
    const std::vector<std::pair<double, const char*>> bytes = {
        {0, "0 B"},           {-5, "0 B"},           {std::nan(""), "0 B"},          {999.4, "999 B"},
        {1023.5, "1 KiB"},    {1536, "2 KiB"},       {1.5 * 1048576, "1.5 MiB"},     {1048575, "1 MiB"},
        {std::pow(2.0, 40), "1 TiB"}, {std::pow(2.0, 50), "1 PiB"},
    };
    // Rounding happens before the unit is settled: 1023.5 bytes round to 1024 and become "1 KiB",
    // and 1048575 bytes round to 1024 KiB and become "1 MiB". KiB values are whole, so 1536 gives
    // "2 KiB", while MiB keeps one decimal and drops a trailing zero.
    for (const auto& [value, text] : bytes)
        EXPECT_EQ(PVEResourcePresentation::formatBytes(value), QString::fromUtf8(text)) << value;
    EXPECT_EQ(PVEResourcePresentation::formatBytes(512, QStringLiteral("/s")), QStringLiteral("512 B/s"));
    EXPECT_EQ(PVEResourcePresentation::formatBytes(1.5 * 1048576, QStringLiteral("/s")), QStringLiteral("1.5 MiB/s"));
    // Reached even when a comparison above fails, because EXPECT does not leave the test; an
    // ASSERT before this line could skip the restore.
    QLocale::setDefault(previous);

    EXPECT_EQ(PVEResourcePresentation::formatPercent(0.4567), QStringLiteral("45.7%"));
    // The input is a fraction limited to 0 through 1 before formatting, whereas NaN and an absent
    // value give the dash instead of a number.
    EXPECT_EQ(PVEResourcePresentation::formatPercent(1.7), QStringLiteral("100.0%"));
    EXPECT_EQ(PVEResourcePresentation::formatPercent(-0.2), QStringLiteral("0.0%"));
    EXPECT_EQ(PVEResourcePresentation::formatPercent(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("—"));
    EXPECT_EQ(PVEResourcePresentation::formatPercent(std::nullopt), QStringLiteral("—"));
}

TEST(PVEResourcePresentation, HeadlinesFactsAndAvailabilityPerResource)
{
    // The host text carries port 8006 next to a separate 443, so the endpoint fact below shows
    // which one is used.
    const ManagedServer server = test::pveServer(QStringLiteral("10.0.0.5:8006"), 443);
    const PVEResourceSeriesAvailability notLoaded =
        PVEResourceSeriesUnavailability{PVEResourceSeriesUnavailability::Reason::notLoaded, {}};

    // Memory: used 12, total 0 → no fraction, available and usage absent.
    const auto memory = PVEResourcePresentation::make(InfrastructureResource::memory, server, snapshot(), notLoaded);
    EXPECT_EQ(memory.headline.value, QStringLiteral("12 B / 0 B"));
    EXPECT_FALSE(memory.headline.percentage);
    EXPECT_EQ(factValue(memory, PVEResourceFactKey::memoryUsed), QStringLiteral("12 B"));
    EXPECT_EQ(factValue(memory, PVEResourceFactKey::memoryAvailable), QStringLiteral("—"));
    EXPECT_EQ(factValue(memory, PVEResourceFactKey::usage), QStringLiteral("—"));
    // A snapshot without history is currentOnly; the reason for the missing history does not hide
    // the current figures.
    EXPECT_EQ(memory.availability, PVEResourcePresentationAvailability::currentOnly);
    EXPECT_FALSE(memory.historyUpdatedAt);

    const auto storage = PVEResourcePresentation::make(InfrastructureResource::storage, server, snapshot(), notLoaded);
    EXPECT_EQ(storage.headline.value, QStringLiteral("3 GiB / 4 GiB"));
    EXPECT_DOUBLE_EQ(*storage.headline.percentage, 0.75);
    // Available is total minus used: 4 GiB - 3 GiB.
    EXPECT_EQ(factValue(storage, PVEResourceFactKey::storageAvailable), QStringLiteral("1 GiB"));
    EXPECT_EQ(factValue(storage, PVEResourceFactKey::usage), QStringLiteral("75.0%"));

    const auto cpu = PVEResourcePresentation::make(InfrastructureResource::cpu, server, snapshot(), notLoaded);
    EXPECT_EQ(cpu.headline.value, QStringLiteral("25.0%"));
    EXPECT_EQ(cpu.facts.size(), 2u);

    // Network: the endpoint keeps the host's own port; the rates are "—"
    // without a series.
    const auto network = PVEResourcePresentation::make(InfrastructureResource::network, server,
                                                       snapshot(PVEResourceScope::node(QStringLiteral("pve2"))),
                                                       notLoaded);
    EXPECT_EQ(network.headline.value, QStringLiteral("↓ —   ↑ —"));
    EXPECT_FALSE(network.headline.percentage);
    EXPECT_EQ(factValue(network, PVEResourceFactKey::endpoint), QStringLiteral("10.0.0.5:8006"));
    EXPECT_EQ(factValue(network, PVEResourceFactKey::scope), localized("节点 %@", {QStringLiteral("pve2")}));

    // No snapshot but a series: charted, still unavailable, placeholders.
    RRDDataPoint older, newer;
    older.time = 100;
    older.netin = 2048;
    older.netout = 10;
    // netin stays unset here, so the inbound rate has to be looked up further back, while 512 must
    // win over the older outbound 10.
    newer.time = 160;
    newer.netout = 512;
    const auto fromDisk = PVEResourcePresentation::make(InfrastructureResource::network, server, std::nullopt,
                                                        series({older, newer}));
    // Availability follows the snapshot, not the history: a series alone can be charted but does
    // not make the resource available.
    EXPECT_EQ(fromDisk.availability, PVEResourcePresentationAvailability::unavailable);
    ASSERT_EQ(fromDisk.chartSeries.size(), 2u);
    // The latest inbound rate comes from the older point, the outbound from the newer.
    EXPECT_EQ(fromDisk.headline.value, QStringLiteral("↓ 2 KiB/s   ↑ 512 B/s"));
    // With no snapshot to name a scope, the text falls back to all nodes.
    EXPECT_EQ(factValue(fromDisk, PVEResourceFactKey::scope), localized("全部节点"));

    // A storage series without read figures charts only the writes.
    RRDDataPoint write;
    write.time = 100;
    write.diskwrite = 1;
    const auto writes =
        PVEResourcePresentation::make(InfrastructureResource::storage, server, snapshot(), series({write}));
    ASSERT_EQ(writes.chartSeries.size(), 1u);
    EXPECT_EQ(writes.chartSeries[0].legend, PVEResourceChartLegend::diskWrite);
    EXPECT_EQ(writes.availability, PVEResourcePresentationAvailability::available);
}

TEST(PVEResourcePresentation, ScaleTimeframesAndScope)
{
    // One series with a single sample, so its value is the maximum the scale is computed from.
    const auto rateSeries = [](double largest) {
        return std::vector<PVEResourceChartSeries>{
            {PVEResourceChartLegend::networkInbound, {{0, {{Date::fromUnixSeconds(0), largest}}}}}};
    };
    // Rates get ten percent of headroom and a floor of 1: 0.5 gives 0.55 and is raised to 1, 1000
    // gives 1100, 2048 gives 2252.8. Percentages stay at 1 even for a sample of 1.4.
    EXPECT_DOUBLE_EQ(pveChartUpperBound(PVEResourceChartUnit::bytesPerSecond, rateSeries(0.5)), 1);
    EXPECT_DOUBLE_EQ(pveChartUpperBound(PVEResourceChartUnit::bytesPerSecond, rateSeries(1000)), 1100);
    EXPECT_DOUBLE_EQ(pveChartUpperBound(PVEResourceChartUnit::bytesPerSecond, rateSeries(2048)), 2252.8);
    EXPECT_DOUBLE_EQ(pveChartUpperBound(PVEResourceChartUnit::bytesPerSecond, {}), 1);
    EXPECT_DOUBLE_EQ(pveChartUpperBound(PVEResourceChartUnit::percentage, rateSeries(1.4)), 1);
    EXPECT_EQ(pveChartAxisLabel(PVEResourceChartUnit::bytesPerSecond, -3), QStringLiteral("0 B/s"));
    EXPECT_EQ(pveChartAxisLabel(PVEResourceChartUnit::bytesPerSecond, std::numeric_limits<double>::infinity()),
              QStringLiteral("—"));
    EXPECT_EQ(pveChartAxisLabel(PVEResourceChartUnit::percentage, 0.5, QLocale(QLocale::English)),
              QStringLiteral("50%"));

    // Four options, never a year.
    EXPECT_EQ(std::size(allPVEResourceTimeframeOptions), 4u);
    EXPECT_FALSE(pveResourceTimeframeOption(RRDTimeframe::year));
    EXPECT_EQ(pveTimeframeCaption(RRDTimeframe::year), QString());
    EXPECT_EQ(pveTimeframeCaption(RRDTimeframe::week), localized("7 天"));

    // Online nodes only, plain string order; the reset leaves the cluster scope.
    PVEClusterSnapshot cluster;
    // Naming std::pair in the first entry fixes the element type, which lets the others be plain
    // braces.
    for (const auto& [name, online] : {std::pair{"pve2", true}, {"pve10", true}, {"pve3", false}})
        cluster.nodes.push_back(PVENodeSummary{name, name, online});
    // String order puts "pve10" before "pve2" because '1' sorts before '2'; pve3 is offline and
    // left out.
    EXPECT_EQ(pveScopeNodeEntries(cluster), (QStringList{"pve10", "pve2"}));
    EXPECT_TRUE(pveScopeNodeEntries(std::nullopt).isEmpty());
    const QSet<QString> online = pveOnlineNodeNames(cluster);
    // A selected node that is no longer online falls back to the aggregate scope; an online node
    // and the aggregate itself are kept, the latter even with no node online.
    EXPECT_EQ(pveScopeAfterOnlineNodesChanged(PVEResourceScope::node("pve3"), online), PVEResourceScope::aggregate());
    EXPECT_EQ(pveScopeAfterOnlineNodesChanged(PVEResourceScope::node("pve2"), online), PVEResourceScope::node("pve2"));
    EXPECT_EQ(pveScopeAfterOnlineNodesChanged(PVEResourceScope::aggregate(), {}), PVEResourceScope::aggregate());
}

TEST(PVEResourcePresentation, CaptionsNameTheirSource)
{
    // A fixed locale and time zone keep the expected times independent of the machine.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QTimeZone utc = QTimeZone::utc();
    // The detail text "x" must not show up in the source caption below.
    const PVEResourceSeriesAvailability none =
        PVEResourceSeriesUnavailability{PVEResourceSeriesUnavailability::Reason::refreshFailed, QStringLiteral("x")};
    EXPECT_EQ(pveHistorySourceCaption(none, english, utc), localized("来源：PVE 服务器 RRD 历史；不补造应用关闭期间的采样"));
    // Formatted through Qt rather than written out, since the short format depends on its locale
    // data. The time is the fetchedAt set by series().
    const QString read = english.toString(Date::fromUnixSeconds(1'700'000'100).toDateTime().toTimeZone(utc),
                                          QLocale::ShortFormat);
    EXPECT_EQ(pveHistorySourceCaption(series({}, true), english, utc),
              localized("本机恢复的服务器 RRD 缓存 · 读取于 %@ · 历史数据，非本次实时读取", {read}));
    EXPECT_EQ(pveHistorySourceCaption(series({}, false), english, utc),
              localized("来源：PVE 服务器 RRD · 读取于 %@ · 本机最多保留 7 天", {read}));

    EXPECT_EQ(pveHistoryPlaceholderMessage(QStringLiteral("超时")), localized("当前快照仍可用。历史样本获取失败：%@", {QStringLiteral("超时")}));
    EXPECT_EQ(pveHistoryPlaceholderMessage(std::nullopt), localized("当前快照已可用，远程端暂未返回这项历史指标。"));

    // Freshness: neither date, the last success standing in, both times.
    const Date snap = Date::fromUnixSeconds(1'700'000'000);  // 22:13:20 UTC
    const Date history = Date::fromUnixSeconds(1'700'003'600);
    // The short format has no seconds, so 22:13 stands for 22:13:20; the history time is 3600
    // seconds later, hence 23:13.
    const QString at2213 = english.toString(QTime(22, 13), QLocale::ShortFormat);
    const QString at2313 = english.toString(QTime(23, 13), QLocale::ShortFormat);
    EXPECT_EQ(pveFreshnessCaption(std::nullopt, std::nullopt, std::nullopt, english, utc), localized("尚未获取快照"));
    EXPECT_EQ(pveFreshnessCaption(std::nullopt, snap, std::nullopt, english, utc),
              localized("快照 %@", {at2213}));
    EXPECT_EQ(pveFreshnessCaption(snap, std::nullopt, history, english, utc),
              localized("快照 %@ · 历史 %@", {at2213, at2313}));
}
