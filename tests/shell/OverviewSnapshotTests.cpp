/*
 * Checks how raw server data becomes the infrastructure overview: cards, collection states,
 * totals, attention items and labels. The helpers build Proxmox and Linux sources around one fixed
 * time, and build() turns them into a snapshot with thresholds of 0.9. Card models, state
 * functions and attention rules are also called directly, so that a rule can be checked apart from
 * the totals. A figure that is not known stays absent and is never expected as 0, so many checks
 * test whether an optional holds a value.
 */
#include "shell/overview/InfrastructureOverviewSnapshot.h"
#include "shell/overview/OverviewLabels.h"

#include "shell/OverviewTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw;
using namespace tw::test;

namespace {

using State = InfrastructureOverviewCollectionState;
using Severity = InfrastructureAttentionSeverity;
using Kind = InfrastructureAttentionKind;

// States and ages are measured against this instant, so results do not depend on when the tests
// run.
const Date now = Date::fromReferenceSeconds(800'000'000);
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Without a snapshot the cluster counts as configured but never fetched.
PVEOverviewSource cluster(int n, const QString& name, std::optional<PVEClusterSnapshot> snapshot,
                          ServerRuntimeStatus runtime = currentRuntime())
{
    return {overviewServer(n, name, ServerKind::pve), runtime, std::move(snapshot)};
}

PVEClusterSnapshot clusterSnapshot(std::vector<PVENodeSummary> nodes, std::vector<PVEInstanceSummary> guests = {})
{
    PVEClusterSnapshot snapshot;
    snapshot.nodes = std::move(nodes);
    snapshot.instances = std::move(guests);
    return snapshot;
}

LinuxOverviewSource linuxSource(int n, const QString& name, std::optional<LinuxMetrics> metrics = completeMetrics(),
                                ServerRuntimeStatus runtime = currentRuntime())
{
    LinuxOverviewSource source{overviewServer(n, name), runtime, std::move(metrics), {}, {}, {}};
    // Docker data is dated now and therefore current, so a test that wants it stale or missing has
    // to replace it.
    source.docker = dockerSnapshot(now);
    return source;
}

// guests holds the ids of Linux servers that run as guests of a cluster; the aggregates treat them
// differently from other servers. The three thresholds are set here so that the tests do not
// depend on defaults.
InfrastructureOverviewSnapshot build(const QList<PVEOverviewSource>& pve, const QList<LinuxOverviewSource>& linux,
                                     const QSet<QUuid>& guests = {})
{
    return InfrastructureOverviewSnapshot::make(pve, linux, guests, now, 0.9, 0.9, 0.9);
}

// Joins source and message into one text, so that a single comparison covers the content, the
// number and the order of the items.
QStringList messages(const QList<InfrastructureAttentionItem>& items)
{
    QStringList out;
    for (const auto& item : items)
        out << item.sourceName + QLatin1Char(':') + item.message;
    return out;
}

} // namespace

TEST(OverviewCardModels, ProxmoxCountsAndMetricsFollowTheSnapshot)
{
    const PVEOverviewCardModel never(cluster(1, "pve", std::nullopt));
    // The optionals are tested for presence, not for their value: a count of 0 would fail here as
    // well.
    EXPECT_FALSE(never.totalNodeCount || never.onlineNodeCount || never.totalInstanceCount ||
                 never.runningInstanceCount || never.metrics);

    // Both nodes are offline, so the online count is a present 0 while the metrics are absent. Of
    // the three guests only the exact "running" counts, not "Running".
    const PVEOverviewCardModel offline(cluster(
        1, "pve",
        clusterSnapshot({pveNode("a", false), pveNode("b", false)},
                        {pveGuest(100, "running"), pveGuest(101, "Running"), pveGuest(102, "stopped")})));
    EXPECT_EQ(offline.onlineNodeCount, 0);
    EXPECT_EQ(offline.totalNodeCount, 2);
    EXPECT_EQ(offline.runningInstanceCount, 1) << "letter case counts";
    EXPECT_EQ(offline.totalInstanceCount, 3);
    EXPECT_FALSE(offline.metrics) << "no online node, no figures";
}

TEST(OverviewCardModels, LinuxFieldsKeepTheParsedGroupGates)
{
    // The numbers stay in the struct and only the mark that the field was parsed is removed. The
    // card has to follow that mark, or it would show figures that were not read.
    LinuxMetrics noCPU = completeMetrics(0.5, 8);
    noCPU.parsedFields.remove(LinuxMetricField::cpu);
    // A usage that is not a number hides the cores too, although 8 is a valid count. Zero cores,
    // on the other hand, hide only themselves and leave the usage.
    LinuxMetrics nanCPU = completeMetrics(notANumber, 8);
    LinuxMetrics zeroCores = completeMetrics(0.5, 0);
    // Memory is judged as a group: a total of 0 allows no ratio, so used and total are dropped
    // along with it.
    LinuxMetrics zeroMemory = completeMetrics(0.5, 4, 10, 0);
    LinuxMetrics overMemory = completeMetrics(0.5, 4, 20, 16);
    LinuxMetrics dashKernel = completeMetrics();
    // A lone em dash stands for an unknown kernel, and a text of nothing but white space is
    // treated the same way. Both give an absent value.
    dashKernel.kernel = QStringLiteral("\u2014");
    LinuxMetrics blankKernel = completeMetrics();
    blankKernel.kernel = QStringLiteral(" \n ");

    const LinuxOverviewCardModel a(linuxSource(1, "a", noCPU));
    EXPECT_FALSE(a.cpuUsage || a.cpuCores);
    const LinuxOverviewCardModel b(linuxSource(1, "b", nanCPU));
    EXPECT_FALSE(b.cpuUsage || b.cpuCores);
    const LinuxOverviewCardModel c(linuxSource(1, "c", zeroCores));
    EXPECT_EQ(c.cpuUsage, 0.5);
    EXPECT_FALSE(c.cpuCores);
    const LinuxOverviewCardModel d(linuxSource(1, "d", zeroMemory));
    EXPECT_FALSE(d.memoryUsage || d.memoryUsed || d.memoryTotal);
    const LinuxOverviewCardModel e(linuxSource(1, "e", overMemory));
    // 20 of 16 gives 1.25: the card passes the ratio on without limiting it to 1.
    EXPECT_DOUBLE_EQ(*e.memoryUsage, 1.25);
    EXPECT_FALSE(LinuxOverviewCardModel(linuxSource(1, "f", dashKernel)).kernel);
    EXPECT_FALSE(LinuxOverviewCardModel(linuxSource(1, "g", blankKernel)).kernel);
    EXPECT_EQ(LinuxOverviewCardModel(linuxSource(1, "h")).kernel, QStringLiteral("6.1.0"));
}

TEST(OverviewCardModels, LinuxCountsAreAbsentUntilLoaded)
{
    LinuxOverviewSource source = linuxSource(1, "a");
    source.docker = DockerServerSnapshot::empty();
    // A container is present, but the snapshot was never updated. The missing update decides, so
    // the counts stay absent.
    source.docker->containers = {container("web", DockerContainerState::running)};
    LinuxOverviewCardModel card(source);
    EXPECT_FALSE(card.dockerContainerCount || card.runningDockerContainerCount) << "never updated";
    EXPECT_FALSE(card.processCount || card.failedServiceCount);

    source.docker = dockerSnapshot(now);
    // An empty list means loaded with nothing found and gives 0, while the absent list above gave
    // no count.
    source.processes = QList<LinuxProcess>{};
    LinuxServiceUnit failed;
    failed.name = QStringLiteral("db.service");
    failed.activeState = QStringLiteral("failed");
    failed.subState = QStringLiteral("failed");
    source.services = QList<LinuxServiceUnit>{failed};
    // The card is built again because it takes its figures from the source when it is made.
    card = LinuxOverviewCardModel(source);
    EXPECT_EQ(card.dockerContainerCount, 0);
    EXPECT_EQ(card.runningDockerContainerCount, 0);
    EXPECT_EQ(card.processCount, 0);
    EXPECT_EQ(card.failedServiceCount, 1);
}

TEST(OverviewCollectionState, FollowsTheRuntimeAndTheData)
{
    // Starts from a status in which all is well and changes one thing, so each case shows the
    // effect of that one field.
    const auto with = [](auto change) {
        ServerRuntimeStatus status = currentRuntime();
        change(status);
        return status;
    };
    ServerRuntimeIssue issue{ServerRuntimeIssueKind::failed, QStringLiteral("boom"), {}, ServerRuntimeRecovery::retry};
    // Data decides how a problem reads: with data a failed access, an issue or a lost connection
    // gives stale, while without data a failed access or a lost connection gives failed. Without
    // data a check still under way gives notCollected. A refresh keeps the state current, but a
    // first load or an unfinished access check makes it partial.
    const struct {
        const char* name;
        ServerRuntimeStatus runtime;
        bool hasData;
        bool incomplete;
        State expected;
    } cases[] = {
        {"access failed with data", with([](auto& s) { s.access = ServerAccessPhase::tlsFailed; }), true, false,
         State::stale},
        {"access failed without data", with([](auto& s) { s.access = ServerAccessPhase::failed; }), false, false,
         State::failed},
        {"issue with data", with([&](auto& s) { s.issue = issue; }), true, false, State::stale},
        {"no data, unreachable", with([](auto& s) { s.transport = ServerTransportPhase::unreachable; }), false,
         false, State::failed},
        {"no data, probing", with([](auto& s) { s.transport = ServerTransportPhase::checking; }), false, false,
         State::notCollected},
        {"unreachable with data", with([](auto& s) { s.transport = ServerTransportPhase::unreachable; }), true,
         false, State::stale},
        {"stale data", with([](auto& s) { s.data = ServerDataPhase::stale; }), true, false, State::stale},
        {"incomplete metrics", currentRuntime(), true, true, State::partial},
        {"access still checking", with([](auto& s) { s.access = ServerAccessPhase::checking; }), true, false,
         State::partial},
        {"refreshing", with([](auto& s) { s.data = ServerDataPhase::refreshing; }), true, false, State::current},
        {"loading", with([](auto& s) { s.data = ServerDataPhase::loading; }), true, false, State::partial},
        {"current", currentRuntime(), true, false, State::current},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collectionState(c.runtime, c.hasData, c.incomplete), c.expected) << c.name;

    LinuxMetrics noStorage = completeMetrics();
    noStorage.parsedFields.remove(LinuxMetricField::storage);
    // This overload works out for itself whether the metrics are complete. One missing group, here
    // storage, is enough for partial.
    EXPECT_EQ(collectionState(linuxSource(1, "a", noStorage)), State::partial);
}

TEST(OverviewCollectionState, DockerDataOlderThanAMinuteOrFailedIsStale)
{
    // The limit of 60 seconds is inclusive, and a time ahead of now is stale instead of very
    // fresh. An error turns recent data stale, but with no update at all it gives failed, since
    // there is nothing old to show.
    const struct {
        const char* name;
        std::optional<DockerServerSnapshot> docker;
        State expected;
    } cases[] = {
        {"exactly 60 s", dockerSnapshot(now.addingSeconds(-60)), State::current},
        {"61 s", dockerSnapshot(now.addingSeconds(-61)), State::stale},
        {"in the future", dockerSnapshot(now.addingSeconds(5)), State::stale},
        {"error and recent", [] {
             auto s = dockerSnapshot(now);
             s.error = DockerError::daemonUnavailable();
             return s;
         }(),
         State::stale},
        {"never updated", DockerServerSnapshot::empty(), State::notCollected},
        {"never updated, with an error", [] {
             auto s = DockerServerSnapshot::empty();
             s.error = DockerError::daemonUnavailable();
             return s;
         }(),
         State::failed},
    };
    for (const auto& c : cases) {
        LinuxOverviewSource source = linuxSource(1, "a");
        source.docker = c.docker;
        EXPECT_EQ(dockerCollectionState(source, now), c.expected) << c.name;
    }
}

TEST(OverviewSnapshot, NoSourcesGiveZerosAndAbsentFigures)
{
    const auto snapshot = build({}, {});
    const auto& c = snapshot.counts;
    // The counts are added up so that one check covers all four.
    EXPECT_EQ(c.configuredPVEClusters + c.configuredLinuxServers + c.checkedSourceCount + c.attentionItemCount, 0);
    // With no source these figures are absent. A total of 0 would claim that something had been
    // counted.
    EXPECT_FALSE(c.pveNodeCount || c.totalDockerContainerCount || c.aggregateCPUUsage || c.aggregateMemoryTotal ||
                 c.reachableSourceCount);
    for (const auto& coverage : {c.sourceCoverage, c.pveCoverage, c.dockerCoverage})
        EXPECT_EQ(coverage.collectionState(), State::notConfigured);
    EXPECT_TRUE(snapshot.pveCards.isEmpty() && snapshot.linuxCards.isEmpty() && snapshot.attentionItems.isEmpty());
}

TEST(OverviewSnapshot, TotalsNeedEveryContributingSource)
{
    const auto fetched = cluster(1, "a", clusterSnapshot({pveNode("n1", true), pveNode("n2", false)},
                                                         {pveGuest(100, "running"), pveGuest(101, "stopped")}));
    const auto missing = cluster(2, "b", std::nullopt);

    // One cluster that was never fetched is enough to withdraw all four Proxmox totals, since a
    // sum over the other one would look complete.
    auto snapshot = build({fetched, missing}, {});
    EXPECT_FALSE(snapshot.counts.pveNodeCount || snapshot.counts.onlinePVENodeCount ||
                 snapshot.counts.pveInstanceCount || snapshot.counts.runningPVEInstanceCount);
    EXPECT_EQ(snapshot.pveCards[0].totalNodeCount, 2) << "the card keeps its own counts";
    EXPECT_FALSE(snapshot.counts.totalDockerContainerCount) << "no Linux source";
    // No Linux source means nothing to cover, so the Docker coverage starts from 0 configured
    // sources.
    EXPECT_EQ(snapshot.counts.dockerCoverage.configuredCount, 0);

    snapshot = build({fetched}, {});
    EXPECT_EQ(snapshot.counts.pveNodeCount, 2);
    EXPECT_EQ(snapshot.counts.onlinePVENodeCount, 1);
    EXPECT_EQ(snapshot.counts.pveInstanceCount, 2);
    EXPECT_EQ(snapshot.counts.runningPVEInstanceCount, 1);

    LinuxOverviewSource neverDocker = linuxSource(3, "c");
    // Never updated, so this server has no container count. Together with the other one it makes
    // the total absent; alone, the other gives 2 containers with 1 running.
    neverDocker.docker = DockerServerSnapshot::empty();
    LinuxOverviewSource docker = linuxSource(4, "d");
    docker.docker = dockerSnapshot(now, {container("web", DockerContainerState::running),
                                         container("job", DockerContainerState::exited)});
    snapshot = build({}, {docker, neverDocker});
    EXPECT_FALSE(snapshot.counts.totalDockerContainerCount);
    EXPECT_FALSE(snapshot.counts.pveNodeCount);
    EXPECT_EQ(snapshot.counts.pveCoverage.configuredCount, 0);
    snapshot = build({}, {docker});
    EXPECT_EQ(snapshot.counts.totalDockerContainerCount, 2);
    EXPECT_EQ(snapshot.counts.runningDockerContainerCount, 1);
}

TEST(OverviewSnapshot, AggregatesWeighCoresAndLeaveGuestLinkedServersOut)
{
    // The node brings 0.5 of 4 cores and the server 0.1 of 12, so usage is (2 + 1.2) / 16 = 0.2. A
    // plain average would give 0.3. Memory adds up to 8 + 4 = 12 of 16 + 16 = 32.
    const auto pve = cluster(1, "pve", clusterSnapshot({pveNode("n1", true, 0.5, 4, 8, 16)}));
    const auto server = linuxSource(2, "web", completeMetrics(0.1, 12, 4, 16));
    auto snapshot = build({pve}, {server});
    EXPECT_DOUBLE_EQ(*snapshot.counts.aggregateCPUUsage, 0.2);
    EXPECT_EQ(snapshot.counts.aggregateCPUCores, 16);
    EXPECT_EQ(snapshot.counts.aggregateMemoryUsed, 12);
    EXPECT_EQ(snapshot.counts.aggregateMemoryTotal, 32);

    // The server has no metrics. Named as a guest it is left out and the cluster's 0.5 stands;
    // unnamed it has to contribute, and its missing figures make the aggregates absent.
    const auto guest = linuxSource(3, "guest", std::nullopt);
    snapshot = build({pve}, {guest}, {guest.server.id});
    EXPECT_DOUBLE_EQ(*snapshot.counts.aggregateCPUUsage, 0.5) << "the guest is not a contributor";
    EXPECT_EQ(snapshot.counts.configuredLinuxServers, 1) << "but still counted";
    EXPECT_EQ(snapshot.linuxCards.size(), 1);
    snapshot = build({pve}, {guest});
    EXPECT_FALSE(snapshot.counts.aggregateCPUUsage || snapshot.counts.aggregateMemoryUsed);
}

TEST(OverviewSnapshot, ReachabilityCountsOnlyConcludedChecks)
{
    // A default status has no concluded check, so it counts neither as reachable nor as
    // unreachable.
    ServerRuntimeStatus unknown;
    auto snapshot = build({}, {linuxSource(1, "a", std::nullopt, unknown)});
    EXPECT_EQ(snapshot.counts.checkedSourceCount, 0);
    EXPECT_FALSE(snapshot.counts.reachableSourceCount) << "absent, not 0";

    ServerRuntimeStatus down;
    down.transport = ServerTransportPhase::unreachable;
    // Three sources, two concluded checks: the cluster is known to be down, b is reachable, and c
    // is still unknown and stays out of both counts.
    snapshot = build({cluster(1, "p", std::nullopt, down)}, {linuxSource(2, "b"), linuxSource(3, "c", {}, unknown)});
    EXPECT_EQ(snapshot.counts.checkedSourceCount, 2);
    EXPECT_EQ(snapshot.counts.reachableSourceCount, 1);
}

TEST(OverviewAttention, EachRuleRaisesItsItem)
{
    // No metrics are passed with this status, so the items come from the status alone: one for the
    // connection and one for the old data.
    ServerRuntimeStatus unreachableStale = currentRuntime();
    unreachableStale.transport = ServerTransportPhase::unreachable;
    unreachableStale.data = ServerDataPhase::stale;
    // Still unreachable, but the text of the issue takes the place of the general connection
    // message. There is one item for the cause, not two.
    ServerRuntimeStatus withIssue = unreachableStale;
    withIssue.issue = ServerRuntimeIssue{ServerRuntimeIssueKind::offline, QStringLiteral("连接超时"), {},
                                         ServerRuntimeRecovery::retry};

    EXPECT_EQ(messages(InfrastructureAttentionItem::linuxItems(linuxSource(1, "a", {}, unreachableStale), .9, .9, .9)),
              (QStringList{"a:无法连接到该来源", "a:正在显示过期数据，请刷新"}));
    EXPECT_EQ(messages(InfrastructureAttentionItem::linuxItems(linuxSource(1, "a", {}, withIssue), .9, .9, .9)),
              (QStringList{"a:连接超时", "a:正在显示过期数据，请刷新"}));

    // Thresholds are inclusive; a Linux ratio is not clamped, a Proxmox one is.
    const auto pveHigh = cluster(2, "p", clusterSnapshot({pveNode("n", true, 0.9, 4, 20, 16, 95, 100)}));
    const auto pveItems = InfrastructureAttentionItem::pveItems(pveHigh, .9, .9, .9);
    ASSERT_EQ(pveItems.size(), 3);
    EXPECT_EQ(pveItems[0].kind, Kind::highCPU);
    EXPECT_EQ(pveItems[1].kind, Kind::highMemory);
    EXPECT_EQ(pveItems[2].recoveryTarget,
              InfrastructureRecoveryTarget::route(NavigationRoute::pveResource(overviewID(2), InfrastructureResource::storage)));
    // Memory of 20/16 is limited to 1 and storage is 0.95, both below 1.01, so only the CPU item
    // is left.
    EXPECT_TRUE(InfrastructureAttentionItem::pveItems(pveHigh, .9, 1.01, 1.01).size() == 1)
        << "clamped memory never exceeds 1";

    EXPECT_EQ(InfrastructureAttentionItem::linuxItems(linuxSource(3, "l", completeMetrics(0.8999)), .9, .9, .9).size(),
              0);
    // The thresholds are given for CPU, memory and storage in turn. CPU at 0.9 and storage at
    // 90/100 meet theirs exactly, and memory at 17/16 = 1.0625 passes 1.01 because it is not
    // limited to 1.
    const auto linuxHigh =
        InfrastructureAttentionItem::linuxItems(linuxSource(3, "l", completeMetrics(0.9, 4, 17, 16, 90, 100)), .9, 1.01, .9);
    ASSERT_EQ(linuxHigh.size(), 3);
    EXPECT_EQ(linuxHigh[1].kind, Kind::highMemory) << "17/16 is above 1.01";
    EXPECT_EQ(linuxHigh[0].recoveryTarget,
              InfrastructureRecoveryTarget::route(NavigationRoute::linuxResource(overviewID(3), InfrastructureResource::cpu)));

    LinuxOverviewSource services = linuxSource(4, "s");
    LinuxServiceUnit failed;
    failed.name = QStringLiteral("nginx.service");
    failed.activeState = QStringLiteral("failed");
    services.services = QList<LinuxServiceUnit>{failed};
    // A restarting and a dead container each raise an item, while an exited one does not, since
    // stopping is a normal end. Services come before containers in the result.
    services.docker->containers = {container("api", DockerContainerState::restarting),
                                   container("old", DockerContainerState::dead),
                                   container("ok", DockerContainerState::exited)};
    const auto serviceItems = InfrastructureAttentionItem::linuxItems(services, .9, .9, .9);
    EXPECT_EQ(messages(serviceItems),
              (QStringList{"s:nginx.service 运行失败", "s:容器 api 反复重启", "s:容器 old 已异常退出"}));
    // The target follows the cause: a failed service leads to the services page, a container to
    // the Docker page.
    EXPECT_EQ(serviceItems[0].recoveryTarget,
              InfrastructureRecoveryTarget::route(NavigationRoute::linuxServices(overviewID(4))));
    EXPECT_EQ(serviceItems[2].recoveryTarget,
              InfrastructureRecoveryTarget::route(NavigationRoute::linuxDocker(overviewID(4))));
}

TEST(OverviewAttention, OrderIsSeverityThenNameThenGeneration)
{
    // Kind and target are the same for all, so only severity, source name and the order of
    // creation can affect the sorting.
    const auto make = [](Severity severity, const char* source, const char* message) {
        return InfrastructureAttentionItem{severity, Kind::runtimeIssue, source, message,
                                           InfrastructureRecoveryTarget::route(NavigationRoute::overview())};
    };
    const QList<InfrastructureAttentionItem> items{
        make(Severity::critical, "beta", "1"), make(Severity::warning, "Alpha", "2"),
        make(Severity::critical, "alpha", "3"), make(Severity::critical, "alpha", "4")};
    // Critical items come first, so the warning from Alpha goes last whatever its name. Items 3
    // and 4 tie on severity and name and keep their given order, which needs a stable sort.
    EXPECT_EQ(messages(InfrastructureAttentionItem::overviewOrder(items)),
              (QStringList{"alpha:3", "alpha:4", "beta:1", "Alpha:2"}));

    // Recovery targets: a route never equals an action.
    EXPECT_NE(InfrastructureRecoveryTarget::route(NavigationRoute::linuxServer(overviewID(1))),
              InfrastructureRecoveryTarget::action(SidebarAction::openLinuxTerminal(overviewID(1))));
}

TEST(OverviewLabels, RelativeAndAbsoluteTimes)
{
    const QTimeZone zone("Asia/Shanghai");
    const Date base = Date::fromDateTime(QDateTime(QDate(2026, 6, 15), QTime(12, 0), zone));
    // Units are cut off, not rounded: 119 seconds is still 1 minute, and 6 days with 23 hours is
    // still 6 days. A time in the future, here an age of -60, reads as just now instead of a
    // negative age.
    const struct {
        double age;
        QString expected;
    } cases[] = {
        {-60, "刚刚"},           {59, "刚刚"},           {60, "1 分钟前"},
        {119, "1 分钟前"},       {3599, "59 分钟前"},    {3600, "1 小时前"},
        {86400, "1 天前"},       {6 * 86400 + 23 * 3600, "6 天前"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InfrastructureActivityTimeText::relative(base.addingSeconds(-c.age), base), c.expected) << c.age;

    using InfrastructureActivityTimeText::absolute;
    // The year is left out when it matches that of the base time. Month and day carry no leading
    // zero, hour and minute do. The zone is passed in so that the machine's own setting cannot
    // shift the result.
    EXPECT_EQ(absolute(Date::fromDateTime(QDateTime(QDate(2026, 3, 5), QTime(9, 7), zone)), base, zone),
              QStringLiteral("3月5日 09:07"));
    // 23:30 and 08:00 are only eight and a half hours apart, but the calendar year differs, so it
    // is written out.
    const Date newYear = Date::fromDateTime(QDateTime(QDate(2027, 1, 1), QTime(8, 0), zone));
    EXPECT_EQ(absolute(Date::fromDateTime(QDateTime(QDate(2026, 12, 31), QTime(23, 30), zone)), newYear, zone),
              QStringLiteral("2026年12月31日 23:30"))
        << "a day old but last year";
}

TEST(OverviewLabels, CoverageStatesAndTexts)
{
    // The order of the arguments matters: configured, observed, current, failed, stale. The tables
    // below give the numbers without names.
    const auto coverage = [](std::int64_t configured, std::int64_t observed, std::int64_t current,
                             std::int64_t failed, std::int64_t stale) {
        InfrastructureOverviewCoverage c;
        c.configuredCount = configured;
        c.observedCount = observed;
        c.currentCount = current;
        c.failedCount = failed;
        c.staleCount = stale;
        return c;
    };
    // With nothing observed the failures decide: 2 failed of 3 gives failed, none gives
    // notCollected. Once something is observed, all current gives current, none current but stale
    // ones gives stale, and a mix gives partial. The text shows the counts that led to the state.
    const struct {
        InfrastructureOverviewCoverage coverage;
        State state;
        QString text;
    } cases[] = {
        {coverage(0, 0, 0, 0, 0), State::notConfigured, "未配置来源"},
        {coverage(3, 0, 0, 0, 0), State::notCollected, "尚未采集 · 0/3 个来源"},
        {coverage(3, 0, 0, 2, 0), State::failed, "采集失败 2/3 · 无有效样本"},
        {coverage(3, 3, 3, 0, 0), State::current, "已采集 3/3 个来源"},
        {coverage(3, 2, 0, 0, 2), State::stale, "上次采集 2/3 · 已过期"},
        {coverage(3, 2, 1, 0, 1), State::partial, "当前 1/3 · 已采集 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.coverage.collectionState(), c.state) << c.text.toStdString();
        EXPECT_EQ(c.coverage.statusText(), c.text);
    }
    // Counting states: notCollected only configures, failed is not observed.
    EXPECT_EQ(InfrastructureOverviewCoverage({State::current, State::notCollected, State::failed, State::stale,
                                              State::partial}),
              coverage(5, 3, 1, 1, 1));
}

TEST(OverviewLabels, NumberAndGuestStatusTexts)
{
    EXPECT_EQ(overviewRatioText(3, 5), "3/5");
    // Without a total the whole text becomes a dash; the known 3 is not shown alone.
    EXPECT_EQ(overviewRatioText(3, std::nullopt), "\u2014");
    EXPECT_EQ(plainDecimal(-12345), "-12345");
    // The locale is fixed, because digits and separators differ between languages.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Rounded to whole percent, and not limited to 100: 12.5 gives 1250%. An absent value and one
    // that is not a number both give the dash.
    EXPECT_EQ(overviewPercentText(0.256, english), "26%");
    EXPECT_EQ(overviewPercentText(12.5, english), "1250%") << "no grouping";
    EXPECT_EQ(overviewPercentText(std::nullopt, english), "\u2014");
    EXPECT_EQ(overviewPercentText(notANumber, english), "\u2014");
    // The same absent value reads as a word here and as a dash in overviewPercentText(), so the
    // two functions cannot be swapped.
    EXPECT_EQ(formatUsagePercent(std::nullopt, english), "未知");

    // Known states are matched without regard to letter case. A state with no text of its own
    // comes back exactly as it was given, as "Running" and "migrating" show, while an empty one
    // reads as unknown.
    const struct {
        const char* status;
        const char* expected;
    } guests[] = {{"stopped", "已停止"}, {"STOPPED", "已停止"}, {"paused", "已暂停"},  {"suspended", "已挂起"},
                  {"prelaunch", "启动中"}, {"", "状态未知"},       {"unknown", "状态未知"}, {"Running", "Running"},
                  {"migrating", "migrating"}};
    for (const auto& g : guests)
        EXPECT_EQ(pveGuestStatusText(g.status), QString::fromUtf8(g.expected)) << g.status;
}
