/*
 * Checks the headline, the layout figures and the activity feeds of the infrastructure overview.
 * The helpers build Linux sources and activities around one fixed time, the sources become a
 * snapshot, and the presentation types are made from that snapshot plus an activity log. The feed
 * tests skip the snapshot where they can and pass lists straight to the grouping, size and sorting
 * functions. Activities are listed from newest to oldest, which the grouping results rely on.
 */
#include "shell/overview/InfrastructureOverviewPresentation.h"

#include "shell/OverviewTestSupport.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;

namespace {

using Severity = InfrastructureAttentionSeverity;
using Route = InfrastructureActivityRoute;
using Empty = InfrastructureOverviewEmptyPresentation;

// A fixed instant in place of the clock keeps ages and dates the same on each run.
const Date now = Date::fromReferenceSeconds(800'000'000);

// A larger n is older: activity(2, ...) lies one second before activity(1, ...). The number also
// goes into the id, so entries of one list need different values.
InfrastructureActivity activity(int n, const QString& summary, QUuid source, Route route)
{
    return {overviewID(1000 + n), now.addingSeconds(-n), source, InfrastructureActivityKind::dockerStart, summary,
            std::move(route)};
}

LinuxOverviewSource linuxSource(int n, std::optional<LinuxMetrics> metrics, ServerRuntimeStatus runtime)
{
    LinuxOverviewSource source{overviewServer(n, QStringLiteral("srv%1").arg(n)), runtime, std::move(metrics), {}, {},
                               {}};
    // Docker data is dated now, so that its age does not affect the cases.
    source.docker = dockerSnapshot(now);
    return source;
}

// The set of guest-linked servers stays empty and the alert thresholds are left to the defaults of
// make().
InfrastructureOverviewSnapshot snapshotOf(const QList<LinuxOverviewSource>& linux,
                                          const QList<PVEOverviewSource>& pve = {})
{
    return InfrastructureOverviewSnapshot::make(pve, linux, {}, now);
}

} // namespace

TEST(OverviewPresentation, HeadlineFollowsAttentionCoverageAndTotals)
{
    ServerRuntimeStatus probing;
    probing.transport = ServerTransportPhase::checking;
    ServerRuntimeStatus unreachable;
    unreachable.transport = ServerTransportPhase::unreachable;
    ServerRuntimeStatus loading = currentRuntime();
    loading.data = ServerDataPhase::loading;
    // Usage of 0.2 is present, but zero cores leave the CPU total absent. The source then counts
    // as current while the headline still asks for a check.
    LinuxMetrics noCores = completeMetrics(0.2, 0);

    // Attention comes before coverage: the unreachable source has no metrics either, but it raises
    // an item and so reads as needing attention, not as a failed collection.
    const struct {
        const char* name;
        QList<LinuxOverviewSource> linux;
        QString title;
        bool needsAttention;
    } cases[] = {
        {"nothing configured", {}, "尚未配置服务器", false},
        {"not collected", {linuxSource(1, std::nullopt, probing)}, "尚未采集", false},
        {"partial", {linuxSource(1, completeMetrics(), loading)}, "部分数据待核对", false},
        {"current, CPU total absent", {linuxSource(1, noCores, currentRuntime())}, "数据待核对", false},
        {"current, complete", {linuxSource(1, completeMetrics(), currentRuntime())}, "暂无已知告警", false},
        {"attention", {linuxSource(1, completeMetrics(0.95), currentRuntime())}, "需要关注", true},
        {"unreachable raises an item", {linuxSource(1, std::nullopt, unreachable)}, "需要关注", true},
    };
    for (const auto& c : cases) {
        const auto observation = InfrastructureOverviewObservationPresentation::make(snapshotOf(c.linux));
        EXPECT_EQ(observation.title, c.title) << c.name;
        EXPECT_EQ(observation.needsAttention, c.needsAttention) << c.name;
    }

    // Failed without any item: access failed and no data (no issue, reachable).
    ServerRuntimeStatus denied = currentRuntime();
    // The source is reachable and has no issue, so no attention item arises. Failed access without
    // metrics then shows through as the headline for a failed collection.
    denied.access = ServerAccessPhase::permissionDenied;
    EXPECT_EQ(InfrastructureOverviewObservationPresentation::make(snapshotOf({linuxSource(1, std::nullopt, denied)}))
                  .title,
              "采集失败");
}

TEST(OverviewPresentation, CallToActionAndFeedContents)
{
    // The source overviewID(9) is in none of the snapshots below, which makes this an entry of a
    // removed server.
    const QList<InfrastructureActivity> log{activity(1, "已启动 Docker 容器", overviewID(9), Route::linuxDocker(overviewID(9)))};

    auto model = InfrastructureOverviewPresentationModel::make(snapshotOf({}), log);
    EXPECT_TRUE(model.offersAddServer());
    // attention holds either a list of items or an empty-state text. Without items it repeats the
    // title and message of the headline.
    EXPECT_EQ(model.attention, InfrastructureOverviewAttentionPresentation(
                                   Empty{"info.circle", model.observation.title, model.observation.message}));
    EXPECT_EQ(model.recentActivity, InfrastructureOverviewRecentActivityPresentation(log))
        << "entries of removed servers are still listed";

    ServerRuntimeStatus probing;
    // One source is enough to withdraw the offer to add a server, even with a default status and
    // no metrics.
    model = InfrastructureOverviewPresentationModel::make(snapshotOf({linuxSource(1, std::nullopt, probing)}), {});
    EXPECT_FALSE(model.offersAddServer()) << "a card exists, though nothing is collected";
    EXPECT_EQ(model.observation.title, "尚未采集");
    EXPECT_EQ(model.recentActivity, InfrastructureOverviewRecentActivityPresentation(
                                        Empty{"clock.arrow.circlepath", "暂无近期活动", "完成的基础设施操作将在此显示。"}));

    // CPU at 0.95 and memory at 15/16 = 0.9375 both reach the default thresholds. That gives the
    // two items which the swap below needs.
    const auto busy = snapshotOf({linuxSource(1, completeMetrics(0.95, 4, 15, 16), currentRuntime())});
    const auto a = InfrastructureOverviewPresentationModel::make(busy, log);
    EXPECT_EQ(a, InfrastructureOverviewPresentationModel::make(busy, log));
    auto reordered = a;
    // std::get throws if the model holds the empty state instead of a list, and the size check
    // stops the test before an index could run past the end.
    auto& items = std::get<QList<InfrastructureAttentionItem>>(reordered.attention);
    ASSERT_EQ(items.size(), 2);
    std::swap(items[0], items[1]);
    // The order of the items is part of equality, so a model that only changes its order still
    // counts as changed.
    EXPECT_NE(a, reordered);

    // The label is built from the server's name, srv2 from the helper, and the route from its id.
    // Missing metrics do not matter here.
    const auto navigation =
        InfrastructureOverviewCardNavigationPresentation::of(LinuxOverviewCardModel(linuxSource(2, {}, probing)));
    EXPECT_EQ(navigation.accessibilityLabel, "打开 srv2 Linux 服务器概览");
    EXPECT_EQ(navigation.route, NavigationRoute::linuxServer(overviewID(2)));
}

TEST(OverviewFeeds, GroupingFoldsNeighboursOfOneSource)
{
    const QUuid a = overviewID(1), b = overviewID(2);
    // Returns the size of each group in order. n rises along the list, so the entries run from
    // newest to oldest.
    const auto run = [&](std::initializer_list<std::pair<const char*, QUuid>> entries) {
        QList<InfrastructureActivity> list;
        int n = 0;
        for (const auto& [summary, source] : entries)
            list << activity(n++, summary, source, Route::linuxServer(source));
        QList<qint64> counts;
        for (const auto& group : InfrastructureActivityGrouping::group(list))
            counts << group.count;
        return counts;
    };
    // Only direct neighbours fold: A, A, A gives one group of 3, while a B in between gives three
    // groups of 1. The same summary from another source also starts a new group.
    EXPECT_EQ(run({{"A", a}, {"A", a}, {"A", a}}), (QList<qint64>{3}));
    EXPECT_EQ(run({{"A", a}, {"B", a}, {"A", a}}), (QList<qint64>{1, 1, 1}));
    EXPECT_EQ(run({{"A", a}, {"A", b}}), (QList<qint64>{1, 1}));
    EXPECT_EQ(run({}), QList<qint64>{});

    // Two guests of one cluster: one group that leads to the newer guest.
    const QList<InfrastructureActivity> guests{activity(1, "已启动实例", a, Route::pveInstance(a, "qemu/101")),
                                               activity(2, "已启动实例", a, Route::pveInstance(a, "qemu/100"))};
    // The route is not compared: summary and source are equal, so the two entries fold although
    // they name different guests. The first one listed, the newer, supplies the route.
    const auto groups = InfrastructureActivityGrouping::group(guests);
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].activity.route.instanceID, "qemu/101");
}

TEST(OverviewFeeds, RecentGroupsLookAtTheNewestSixtyAndShowThirty)
{
    QList<InfrastructureActivity> many;
    // i / 2 gives two neighbours the same summary: entries 0 and 1 are both "op 0". The newest 60
    // entries thus make exactly 30 groups of two.
    for (int i = 0; i < 120; ++i)
        many << activity(i, QStringLiteral("op %1").arg(i / 2), overviewID(1), Route::linuxServer(overviewID(1)));
    EXPECT_EQ(InfrastructureOverviewFeeds::recentGroups(many).size(), 30);

    // The 61st would have continued the 60th's group; it is not looked at.
    QList<InfrastructureActivity> edge;
    // 59 different summaries, so none of these fold and the first "same" lands on position 60.
    for (int i = 0; i < 59; ++i)
        edge << activity(i, QStringLiteral("x%1").arg(i), overviewID(1), Route::linuxServer(overviewID(1)));
    edge << activity(59, "same", overviewID(1), Route::linuxServer(overviewID(1)));
    edge << activity(60, "same", overviewID(1), Route::linuxServer(overviewID(1)));
    // mid(0, 60) keeps only the first of the two "same" entries, so the last group counts 1. Those
    // 60 entries make 60 groups, of which recentGroups() gives 30.
    const auto groups = InfrastructureActivityGrouping::group(edge.mid(0, 60));
    EXPECT_EQ(groups.back().count, 1);
    EXPECT_EQ(InfrastructureOverviewFeeds::recentGroups(edge).size(), 30);
}

TEST(OverviewFeeds, HeightsWidthsAndSubtitles)
{
    // Between the bounds a row adds 54: 3 rows give 212 and 4 give 266. Two rows would give 158 by
    // that step but are held at 190.4, and five would give 320 but are held at 298.4.
    const struct {
        int rows;
        double height;
    } heights[] = {{0, 190.4}, {2, 190.4}, {3, 212}, {4, 266}, {5, 298.4}, {30, 298.4}};
    for (const auto& h : heights)
        EXPECT_DOUBLE_EQ(InfrastructureOverviewFeeds::feedHeight(h.rows), h.height) << h.rows;

    // The content is the offered width less 44, not below 0: 1000 gives 956 and 30 gives 0. It
    // counts as wide from 760, hence the pair 804 and 803. The recent column takes 0.36 of the
    // content, kept between 300 and 400: 956 gives 344.16, 760 would give 273.6 and becomes 300,
    // 1556 would give 560.16 and becomes 400.
    const struct {
        double offered;
        double content;
        int columns;
        bool wide;
        double recentWidth;
    } widths[] = {{1000, 956, 1, true, 344.16}, {700, 656, 1, false, 300}, {1600, 1556, 3, true, 400},
                  {30, 0, 1, false, 300},       {804, 760, 1, true, 300}, {803, 759, 1, false, 300},
                  {1100, 1056, 2, true, 380.16}};
    for (const auto& w : widths) {
        const auto metrics = InfrastructureOverviewLayoutMetrics::make(w.offered);
        EXPECT_DOUBLE_EQ(metrics.contentWidth, w.content) << w.offered;
        EXPECT_EQ(metrics.columnCount, w.columns) << w.offered;
        EXPECT_EQ(metrics.isWide(), w.wide) << w.offered;
        // The width is a product with a fraction, so a small tolerance is allowed where the other
        // figures are compared more strictly.
        EXPECT_NEAR(metrics.recentActivityWidth(), w.recentWidth, 1e-9) << w.offered;
    }
    // At 1600 the general column count is 3, but the Proxmox cards get 2.
    EXPECT_EQ(InfrastructureOverviewLayoutMetrics::make(1600).pveColumnCount(3), 2);
    EXPECT_EQ(InfrastructureOverviewLayoutMetrics::make(1600).stripColumnCount(), 5);
    EXPECT_EQ(InfrastructureOverviewLayoutMetrics::make(700).stripColumnCount(), 3);

    const auto item = [](Severity severity) {
        return InfrastructureAttentionItem{severity, InfrastructureAttentionKind::highCPU, "s", "m",
                                           InfrastructureRecoveryTarget::route(NavigationRoute::overview())};
    };
    // No items means no subtitle at all, not an empty text.
    EXPECT_FALSE(InfrastructureOverviewFeeds::attentionSubtitle({}));
    EXPECT_EQ(InfrastructureOverviewFeeds::attentionSubtitle({item(Severity::warning)}), "按严重程度排序");
    // The prefix counts critical items only: 2 of the 3 here. With a warning alone, as above, it
    // is left out.
    EXPECT_EQ(InfrastructureOverviewFeeds::attentionSubtitle({item(Severity::critical), item(Severity::warning),
                                                              item(Severity::critical)}),
              "2 条严重 · 按严重程度排序");
}

TEST(OverviewFeeds, ActivityRoutesExistOnlyWhileTheirTargetsDo)
{
    const QUuid clusterID = overviewID(1), serverID = overviewID(2), goneID = overviewID(3), unloaded = overviewID(4);
    PVEOverviewSource cluster{overviewServer(1, "pve-a", ServerKind::pve), currentRuntime(), std::nullopt};
    // This cluster is part of the snapshot but gets no entry in guests, which makes it the one
    // whose guests were never loaded.
    PVEOverviewSource bare{overviewServer(4, "pve-b", ServerKind::pve), currentRuntime(), std::nullopt};
    const auto snapshot = snapshotOf({linuxSource(2, completeMetrics(), currentRuntime())}, {cluster, bare});
    QHash<QUuid, std::vector<PVEInstanceSummary>> guests{{clusterID, {pveGuest(100, "running")}}};
    // Servers are looked up in the snapshot and guests in the separate table, so a guest route
    // needs both to match.
    const InfrastructureOverviewActivityTargets targets(snapshot, guests);

    // A guest that is not listed loses its route, and so does one whose cluster has no list. The
    // name is found separately: both entries still show their cluster, while a removed source gets
    // a general name chosen by the kind of route. The terminal route is found through the server
    // but does not carry its id.
    const struct {
        const char* name;
        InfrastructureActivity entry;
        std::optional<NavigationRoute> route;
        QString source;
    } cases[] = {
        {"cluster", activity(1, "s", clusterID, Route::pveCluster(clusterID)), NavigationRoute::pveCluster(clusterID),
         "pve-a"},
        {"guest present", activity(2, "s", clusterID, Route::pveInstance(clusterID, "qemu/100")),
         NavigationRoute::pveInstance(clusterID, "qemu/100"), "pve-a"},
        {"guest gone", activity(3, "s", clusterID, Route::pveInstance(clusterID, "qemu/101")), std::nullopt, "pve-a"},
        {"guests never loaded", activity(4, "s", unloaded, Route::pveInstance(unloaded, "qemu/100")), std::nullopt,
         "pve-b"},
        {"cluster without guest list", activity(5, "s", unloaded, Route::pveCluster(unloaded)),
         NavigationRoute::pveCluster(unloaded), "pve-b"},
        {"linux docker", activity(6, "s", serverID, Route::linuxDocker(serverID)), NavigationRoute::linuxDocker(serverID),
         "srv2"},
        {"terminal", activity(7, "s", serverID, Route::terminalWorkspace(serverID)),
         NavigationRoute::terminalWorkspace(), "srv2"},
        {"removed server", activity(8, "s", goneID, Route::linuxFiles(goneID)), std::nullopt, "Linux 来源"},
        {"removed cluster", activity(9, "s", goneID, Route::pveCluster(goneID)), std::nullopt, "PVE 来源"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targets.navigationRoute(c.entry), c.route) << c.name;
        EXPECT_EQ(targets.sourceName(c.entry), c.source) << c.name;
    }
}

TEST(OverviewPendingWork, OpenTasksFirstThenNewest)
{
    using S = AIOpsTaskStatus;
    // The time doubles as the id, so the tasks of one list need different whole seconds.
    const auto task = [](const char* goal, S status, double at) {
        return AIOpsTaskSummary{overviewID(int(at)), goal, status, Date::fromReferenceSeconds(at)};
    };
    const QList<AIOpsTaskSummary> tasks{task("v1", S::verified, 50), task("e1", S::executing, 10),
                                        task("v2", S::verified, 60), task("e2", S::executing, 30),
                                        task("e3", S::executing, 20)};
    QStringList goals;
    for (const auto& t : pendingWorkTasks(tasks))
        goals << t.goal;
    // The verified tasks are left out, although v2 at 60 is the newest of all. The executing ones
    // run from newest to oldest: 30, 20, 10.
    EXPECT_EQ(goals, (QStringList{"e2", "e3", "e1"}));
}
