/*
 * Checks how a node's disk figures are completed from its guests, and how the reads behind such a
 * chart are planned and put back together. The composer tests feed in hand-made samples and look
 * at the filled-in node series. The plan tests share one small cluster: a plan lists its reads in
 * a fixed order, and composing the answers yields one merged series. Answers are matched to reads
 * by position, so the answer lists here must follow the order of the reads.
 */
#include "pve/PVERRDChartComposer.h"
#include "pve/PVERRDReadPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

using Figure = std::optional<double>;

// The cpu figure is the same fixed value in each sample, so a test can see that composing leaves
// it alone.
RRDDataPoint disk(qint64 time, Figure read, Figure write)
{
    RRDDataPoint point;
    point.time = time;
    point.cpu = 0.5;
    point.diskread = read;
    point.diskwrite = write;
    return point;
}

// NaN never compares equal: compare the figures by their text.
std::string describe(const std::vector<RRDDataPoint>& points)
{
    // A missing figure becomes a dash and NaN becomes text of its own, so the two stay distinct.
    // For example disk(60, 150, none) is written as 60:150.000000/- in the result.
    const auto text = [](const Figure& f) { return f ? std::to_string(*f) : std::string("-"); };
    std::string out;
    for (const auto& p : points)
        out += std::to_string(p.time) + ":" + text(p.diskread) + "/" + text(p.diskwrite) + " ";
    return out;
}

TEST(PVERRDChartComposer, FillsNodeSamplesWithoutDiskFiguresFromTheGuests)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Figure none;
    struct Case {
        const char* name;
        std::vector<RRDDataPoint> node;
        std::vector<std::vector<RRDDataPoint>> guests;
        std::vector<RRDDataPoint> expected;
    };
    // For two guests the reads give 100 + 50 = 150, and the one missing write leaves that total at
    // 10. A read of -5 beside a write of 20 counts as 0, so the node gets 0/20 and not a gap. If
    // no guest has a finite figure at that time, the node sample stays empty. A node sample
    // holding either figure, even NaN, is not filled, so its own data is not mixed with guest
    // sums.
    const Case cases[] = {
        {"no guest series", {disk(60, none, none)}, {}, {disk(60, none, none)}},
        {"two guests summed",
         {disk(60, none, none)},
         {{disk(60, 100, 10)}, {disk(60, 50, none)}},
         {disk(60, 150, 10)}},
        {"negative and NaN reads add nothing",
         {disk(60, none, none), disk(120, none, none)},
         {{disk(60, -5, 20), disk(120, nan, 20)}},
         {disk(60, 0, 20), disk(120, 0, 20)}},
        {"a guest sample without finite figures adds nothing",
         {disk(60, none, none), disk(120, none, none)},
         {{disk(60, none, none), disk(120, nan, inf)}},
         {disk(60, none, none), disk(120, none, none)}},
        {"a node sample with one figure is left alone",
         {disk(60, 7, none)},
         {{disk(60, 100, 10)}},
         {disk(60, 7, none)}},
        {"a node NaN figure is kept", {disk(60, nan, none)}, {{disk(60, 100, 10)}}, {disk(60, nan, none)}},
        {"two node samples at one time get the same totals",
         {disk(60, none, none), disk(60, none, none)},
         {{disk(60, 1, 2)}},
         {disk(60, 1, 2), disk(60, 1, 2)}},
        {"times must match exactly",
         {disk(60, none, none)},
         {{disk(61, 100, 10), disk(59, 100, 10)}},
         {disk(60, none, none)}},
        {"empty node series", {}, {{disk(60, 1, 1)}}, {}},
        {"node order is kept",
         {disk(120, none, none), disk(60, none, none)},
         {{disk(60, 1, 1), disk(120, 2, 2)}},
         {disk(120, 2, 2), disk(60, 1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto composed = PVERRDChartComposer::compose(c.node, c.guests);
        EXPECT_EQ(describe(composed), describe(c.expected));
        ASSERT_EQ(composed.size(), c.expected.size());
        for (size_t i = 0; i < composed.size(); ++i)
            EXPECT_EQ(composed[i].cpu, c.expected[i].cpu) << "other fields are kept";
    }
}

TEST(PVERRDChartComposer, TotalsMarkEveryStoredTime)
{
    // One guest with two samples. The missing write and the negative read both count as 0, yet
    // both times are marked, because each has a finite figure. A time without a sample has no
    // entry.
    const auto totals = PVERRDChartComposer::diskTotals({{disk(60, 100, std::nullopt), disk(120, -1, 0)}});
    EXPECT_EQ(totals.value(60), (PVERRDChartComposer::DiskTotals{100, 0, true}));
    EXPECT_EQ(totals.value(120), (PVERRDChartComposer::DiskTotals{0, 0, true}));
    EXPECT_FALSE(totals.contains(180));
}

// The cluster is shaped to make the plan choose: pve2 is offline but has a running guest, 102 is
// stopped on an online node, and guest 100 is listed first although its node comes last.
PVEClusterSnapshot cluster()
{
    PVEClusterSnapshot snapshot;
    const auto node = [](const char* name, bool online, qint64 cores) {
        PVENodeSummary summary;
        summary.name = QString::fromLatin1(name);
        summary.isOnline = online;
        summary.cpuCores = cores;
        return summary;
    };
    snapshot.nodes = {node("pve1", true, 8), node("pve2", false, 4), node("pve3", true, 16)};
    const auto guest = [](qint64 vmid, const char* nodeName, PVEGuestKind kind, const char* status) {
        PVEInstanceSummary summary;
        summary.vmid = vmid;
        summary.node = QString::fromLatin1(nodeName);
        summary.kind = kind;
        summary.status = QString::fromLatin1(status);
        return summary;
    };
    snapshot.instances = {guest(100, "pve3", PVEGuestKind::qemu, "running"),
                          guest(101, "pve1", PVEGuestKind::lxc, "running"),
                          guest(102, "pve1", PVEGuestKind::qemu, "stopped"),
                          guest(103, "pve2", PVEGuestKind::qemu, "running"),
                          guest(104, "pve1", PVEGuestKind::qemu, "running")};
    return snapshot;
}

// The endpoint path carries the query string too, so one text comparison covers node, guest kind,
// id and timeframe.
std::vector<std::string> paths(const PVERRDReadPlan& plan)
{
    std::vector<std::string> out;
    for (const auto& read : plan.reads)
        out.push_back(read.endpoint.path().toStdString() + (read.isNode ? " (node)" : ""));
    return out;
}

TEST(PVERRDReadPlan, ReadsEachNodeInScopeThenItsRunningGuests)
{
    struct Case {
        const char* name;
        PVEResourceScope scope;
        std::vector<std::string> expected;
    };
    // In the cluster scope pve1 is followed by 101 and 104, then pve3 by 100. Naming pve2 reads it
    // and guest 103 although it is offline, and a name not in the snapshot gives an empty plan
    // instead of an error.
    const std::vector<Case> cases{
        {"the cluster: online nodes only, stopped guests and offline nodes left out",
         PVEResourceScope::aggregate(),
         {"/nodes/pve1/rrddata?timeframe=hour (node)", "/nodes/pve1/lxc/101/rrddata?timeframe=hour",
          "/nodes/pve1/qemu/104/rrddata?timeframe=hour", "/nodes/pve3/rrddata?timeframe=hour (node)",
          "/nodes/pve3/qemu/100/rrddata?timeframe=hour"}},
        {"one node, even offline", PVEResourceScope::node(QStringLiteral("pve2")),
         {"/nodes/pve2/rrddata?timeframe=hour (node)", "/nodes/pve2/qemu/103/rrddata?timeframe=hour"}},
        {"an unknown node", PVEResourceScope::node(QStringLiteral("pve9")), {}},
    };
    const PVEClusterSnapshot snapshot = cluster();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PVERRDReadPlan plan =
            PVERRDReadPlan::make(snapshot, PVERRDReadPlan::nodesInScope(snapshot, c.scope), RRDTimeframe::hour);
        EXPECT_EQ(paths(plan), c.expected);
        // The node of a read is an index into plan.nodes, so it must stay below the size of that
        // list.
        for (const auto& read : plan.reads)
            EXPECT_LT(read.node, plan.nodes.size());
    }
}

TEST(PVERRDReadPlan, ComposesEachNodeWithTheGuestAnswersThatArrived)
{
    const PVEClusterSnapshot snapshot = cluster();
    const PVERRDReadPlan plan = PVERRDReadPlan::make(
        snapshot, PVERRDReadPlan::nodesInScope(snapshot, PVEResourceScope::aggregate()), RRDTimeframe::hour);
    // The answers below stand for pve1, 101, 104, pve3 and 100, in that order. An empty entry
    // means no answer came, which differs from an answer whose sample has no figures.
    ASSERT_EQ(plan.reads.size(), 5u);
    const auto point = [](qint64 time, Figure figure) { return disk(time, figure, figure); };
    // pve1 without disk figures; guest 101 answered, 104 did not; pve3 with its own.
    std::vector<std::optional<std::vector<RRDDataPoint>>> answers{
        std::vector{point(60, std::nullopt)}, std::vector{point(60, 3.0)}, std::nullopt,
        std::vector{point(60, 1.0)}, std::vector{point(60, 100.0)}};

    // Built by hand from the composer and the merge step, with the missing guest left out. The
    // core counts 8 and 16 must match the cluster's, since they weigh the CPU figures.
    const std::vector<RRDDataPoint> expected = aggregateSeries(
        {PVENodeResourceSeries{QStringLiteral("pve1"), 8, PVERRDChartComposer::compose({point(60, std::nullopt)}, {{point(60, 3.0)}})},
         PVENodeResourceSeries{QStringLiteral("pve3"), 16, {point(60, 1.0)}}});
    const std::vector<RRDDataPoint> composed = plan.compose(std::move(answers));
    ASSERT_EQ(composed.size(), expected.size());
    for (size_t i = 0; i < composed.size(); ++i) {
        EXPECT_EQ(composed[i].time, expected[i].time);
        EXPECT_EQ(composed[i].diskread, expected[i].diskread);
        EXPECT_EQ(composed[i].cpu, expected[i].cpu);
    }
    // The node's own figures stand; the missing guest added nothing.
    ASSERT_EQ(composed.size(), 1u);
    // pve1 takes 3.0 from guest 101 and pve3 brings 1.0. The 100.0 of guest 100 is not added,
    // because pve3 has figures of its own.
    EXPECT_EQ(composed[0].diskread, 4.0);
}

// The answers' bodies are decoded where they are composed: an undecodable
// guest answer leaves that guest out, an undecodable node answer fails the
// series.
TEST(PVERRDReadPlan, DecodesTheBodiesItComposes)
{
    const PVEClusterSnapshot snapshot = cluster();
    const PVERRDReadPlan plan = PVERRDReadPlan::make(
        snapshot, PVERRDReadPlan::nodesInScope(snapshot, PVEResourceScope::aggregate()), RRDTimeframe::hour);
    ASSERT_EQ(plan.reads.size(), 5u);  // pve1, 101, 104, pve3, 100
    const QByteArray pve1 = R"({"data":[{"time":60,"cpu":0.5}]})";
    const QByteArray guest = R"({"data":[{"time":60,"diskread":3,"diskwrite":1}]})";
    const QByteArray pve3 = R"({"data":[{"time":60,"diskread":1,"diskwrite":1}]})";
    // Valid JSON of the wrong shape: data is an object where a list of samples is expected.
    const QByteArray broken = R"({"data":{"time":60}})";
    struct Case {
        const char* name;
        std::vector<std::optional<QByteArray>> bodies;
        // Holds the merged read figure, so it includes the 1 that pve3 adds: with both guests of
        // pve1 it is 3 + 3 + 1 = 7, with one of them 3 + 1 = 4.
        std::optional<double> pve1DiskRead;  // none: the series fails
    };
    const std::vector<Case> cases{
        {"every answer", {pve1, guest, guest, pve3, guest}, 6.0 + 1.0},
        {"a guest answer that is not rrddata", {pve1, guest, broken, pve3, guest}, 3.0 + 1.0},
        {"a guest that gave no answer", {pve1, std::nullopt, guest, pve3, guest}, 3.0 + 1.0},
        {"a node answer that is not rrddata", {broken, guest, guest, pve3, guest}, std::nullopt},
        {"a node answer that is not JSON", {pve1, guest, guest, QByteArray("<html>"), guest}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wrong shape and text that is not JSON end in the same error type, so one catch covers
        // both.
        if (!c.pve1DiskRead) {
            EXPECT_THROW(plan.decodeAndCompose(c.bodies), PVEConnectionValidationError);
            continue;
        }
        const std::vector<RRDDataPoint> composed = plan.decodeAndCompose(c.bodies);
        // One time: pve1's point (disk filled from its guests) merged with pve3's.
        ASSERT_EQ(composed.size(), 1u);
        EXPECT_EQ(composed[0].diskread, c.pve1DiskRead);
    }
}

} // namespace
} // namespace tw
