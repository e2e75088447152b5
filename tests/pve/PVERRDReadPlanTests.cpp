/*
 * Exercises the read plan from choosing nodes to merging the answers. One snapshot of three nodes
 * feeds both tests: the first turns a scope into an ordered list of reads, the second hands back
 * one optional answer per read and compares the merged series with one assembled by hand. The
 * position of an answer is what ties it to its read, so changing the cluster or the order of the
 * reads also changes what the answer list must hold.
 */
#include "pve/PVERRDChartComposer.h"
#include "pve/PVERRDReadPlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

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
    // pve2 is offline so that the cluster scope has a node to skip, and the core counts become the
    // weights of the CPU average.
    snapshot.nodes = {node("pve1", true, 8), node("pve2", false, 4), node("pve3", true, 16)};
    const auto guest = [](qint64 vmid, const char* node, PVEGuestKind kind, const char* status) {
        PVEInstanceSummary summary;
        summary.vmid = vmid;
        summary.node = QString::fromLatin1(node);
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

std::vector<std::string> paths(const PVERRDReadPlan& plan)
{
    std::vector<std::string> out;
    // The order of the reads is kept, so a plan with the right paths in the wrong order fails the
    // comparison.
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
    // Guest 102 is dropped for being stopped, and 103 because its node is offline. Asking for pve2
    // by name brings 103 back.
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
        for (const auto& read : plan.reads)
            EXPECT_LT(read.node, plan.nodes.size());
    }
}

TEST(PVERRDReadPlan, ComposesEachNodeWithTheGuestAnswersThatArrived)
{
    const PVEClusterSnapshot snapshot = cluster();
    const PVERRDReadPlan plan = PVERRDReadPlan::make(
        snapshot, PVERRDReadPlan::nodesInScope(snapshot, PVEResourceScope::aggregate()), RRDTimeframe::hour);
    // Stops the test if the count changes, since the five answers below would then no longer line
    // up with their reads.
    ASSERT_EQ(plan.reads.size(), 5u);
    const auto point = [](qint64 time, std::optional<double> read) {
        RRDDataPoint p;
        p.time = time;
        p.cpu = 0.5;
        p.diskread = read;
        p.diskwrite = read;
        return p;
    };
    // pve1 without disk figures; guest 101 answered, 104 did not; pve3 with its own.
    std::vector<std::optional<std::vector<RRDDataPoint>>> answers{
        std::vector{point(60, std::nullopt)}, std::vector{point(60, 3.0)}, std::nullopt,
        std::vector{point(60, 1.0)}, std::vector{point(60, 100.0)}};

    // Both nodes run at 0.5, so the merged CPU figure is (0.5 * 8 + 0.5 * 16) / 24 = 0.5.
    const std::vector<RRDDataPoint> expected = aggregateSeries(
        {PVENodeResourceSeries{QStringLiteral("pve1"), 8, PVERRDChartComposer::compose({point(60, std::nullopt)}, {{point(60, 3.0)}})},
         PVENodeResourceSeries{QStringLiteral("pve3"), 16, {point(60, 1.0)}}});
    // The answers are moved in and must not be read afterwards.
    const std::vector<RRDDataPoint> composed = plan.compose(std::move(answers));
    ASSERT_EQ(composed.size(), expected.size());
    for (size_t i = 0; i < composed.size(); ++i) {
        EXPECT_EQ(composed[i].time, expected[i].time);
        EXPECT_EQ(composed[i].diskread, expected[i].diskread);
        EXPECT_EQ(composed[i].cpu, expected[i].cpu);
    }
    // The node's own figures stand; the missing guest added nothing.
    ASSERT_EQ(composed.size(), 1u);
    // 3.0 for pve1 from guest 101 plus 1.0 for pve3. The 100.0 of guest 100 is ignored because
    // pve3 already has figures.
    EXPECT_EQ(composed[0].diskread, 4.0);
}

} // namespace
} // namespace tw
