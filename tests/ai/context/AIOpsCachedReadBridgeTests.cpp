#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/context/FakeReadSource.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeReadSource;
using test::lowerID;
using Resource = AIOpsCachedReadBridge::Resource;
using Health = AIObservationStatus;

LinuxServiceUnit unit(const QString& name, const QString& active, const QString& sub)
{
    LinuxServiceUnit u;
    u.name = name;
    u.activeState = active;
    u.subState = sub;
    return u;
}

DockerContainer container(const QString& id, const QString& name, DockerContainerState state)
{
    DockerContainer c;
    c.id = id;
    c.name = name;
    c.state = state;
    return c;
}

// One line per item: kind, stable id, name, source kind and key check,
// sample time (seconds since the reference date, or -), health, resource.
QString describe(const AIOpsCachedReadBridge::Item& item)
{
    static const char* resources[] = {"pve", "linux", "systemdUnit", "dockerContainer"};
    EXPECT_EQ(item.source.key(), item.reference.stableID());
    return rawValue(item.reference.kind()) + u' ' + item.reference.stableID() + u' ' + item.reference.displayName()
        + u' ' + rawValue(item.source.kind()) + u' '
        + (item.sampledAt ? QString::number(item.sampledAt->referenceSeconds()) : QStringLiteral("-")) + u' '
        + rawValue(item.health) + u' ' + QLatin1String(resources[int(item.resource)]);
}

// A fleet with every kind of asset: a Linux server with metrics, units of
// each state and containers of each state, a Linux server whose metrics
// parsed nothing and whose unit list is empty, a Proxmox server with a
// snapshot and one without. Listed in scrambled directory order.
struct Fleet {
    FakeReadSource source;
    ManagedServer web = test::server(3, ServerKind::linux, QStringLiteral("web"));
    ManagedServer quiet = test::server(1, ServerKind::linux, QStringLiteral("quiet"));
    ManagedServer lab = test::server(2, ServerKind::pve, QStringLiteral("lab"));
    ManagedServer bare = test::server(4, ServerKind::pve, QStringLiteral("bare"));
    const Date measured = Date::fromReferenceSeconds(1000);
    const Date unitsRead = Date::fromReferenceSeconds(2000);
    const Date dockerRead = Date::fromReferenceSeconds(3000);
    const Date fetched = Date::fromReferenceSeconds(4000);

    Fleet()
    {
        quiet.id = QUuid(QStringLiteral("F0000000-0000-4000-8000-000000000001"));
        source.serverList = {bare, web, quiet, lab};
        LinuxMetrics metrics;
        metrics.updatedAt = measured;
        metrics.parsedFields = {LinuxMetricField::cpu};
        source.metricsByServer.insert(web.id, metrics);
        LinuxMetrics empty;
        empty.updatedAt = measured;
        source.metricsByServer.insert(quiet.id, empty);
        source.units.insert(web.id, {unit("sshd.service", "active", "running"), unit("cron.service", "inactive", "dead"),
                                     unit("bad.service", "failed", "failed"), unit(QString(250, u'u'), "active", "running"),
                                     unit(QString(213, u'v'), "active", "running")});
        source.unitsUpdatedAt.insert(web.id, unitsRead);
        source.units.insert(quiet.id, {});
        DockerServerSnapshot docker;
        docker.lastUpdated = dockerRead;
        docker.containers = {container("c1", "api", DockerContainerState::running),
                             container("c2", "job", DockerContainerState::exited),
                             container("c3", "zombie", DockerContainerState::dead)};
        source.docker.insert(web.id, docker);
        auto snapshot = std::make_shared<PVEClusterSnapshot>();
        snapshot->fetchedAt = fetched;
        PVENodeSummary up;
        up.id = QStringLiteral("node/pve1");
        up.name = QStringLiteral("pve1");
        up.isOnline = true;
        PVENodeSummary down = up;
        down.id = QStringLiteral("node/pve2");
        down.name = QStringLiteral("pve2");
        down.isOnline = false;
        snapshot->nodes = {up, down};
        PVEInstanceSummary vm;
        vm.id = QStringLiteral("qemu/100");
        vm.name = QStringLiteral("db");
        vm.node = QStringLiteral("pve1");
        vm.kind = PVEGuestKind::qemu;
        vm.status = QStringLiteral("running");
        PVEInstanceSummary ct = vm;
        ct.id = QStringLiteral("lxc/101");
        ct.name = QStringLiteral("ct");
        ct.kind = PVEGuestKind::lxc;
        snapshot->instances = {vm, ct};
        source.pve.insert(lab.id, snapshot);
    }
};

TEST(AIOpsCachedReadBridgeTest, ListsEveryAssetInServerOrderWithSampleTimeAndHealth)
{
    Fleet fleet;
    const QString w = lowerID(fleet.web), q = lowerID(fleet.quiet), l = lowerID(fleet.lab), b = lowerID(fleet.bare);
    ASSERT_TRUE(l < w && w < b && b < q);
    QStringList lines;
    for (const auto& item : AIOpsCachedReadBridge(fleet.source).items())
        lines.append(describe(item));
    EXPECT_EQ(lines, (QStringList{
                         "pveCluster pve:" + l + " lab pve 4000 unknown pve",
                         "pveNode pve:" + l + ":node/pve1 pve1 pve 4000 unknown pve",
                         "pveNode pve:" + l + ":node/pve2 pve2 pve 4000 failed pve",
                         "pveVM pve:" + l + ":qemu/100 db pve 4000 unknown pve",
                         "pveContainer pve:" + l + ":lxc/101 ct pve 4000 unknown pve",
                         "linuxHost linux:" + w + " web linux 1000 ok linux",
                         "systemdUnit linux:" + w + ":sshd.service sshd.service linux 2000 ok systemdUnit",
                         "systemdUnit linux:" + w + ":cron.service cron.service linux 2000 unknown systemdUnit",
                         "systemdUnit linux:" + w + ":bad.service bad.service linux 2000 failed systemdUnit",
                         // 250 characters pass the 256 of a stable identifier; 213 is the longest that fits.
                         "systemdUnit linux:" + w + ":" + QString(213, u'v') + " " + QString(213, u'v')
                             + " linux 2000 ok systemdUnit",
                         "dockerContainer docker:" + w + ":c1 api docker 3000 ok dockerContainer",
                         "dockerContainer docker:" + w + ":c2 job docker 3000 unknown dockerContainer",
                         "dockerContainer docker:" + w + ":c3 zombie docker 3000 failed dockerContainer",
                         "pveCluster pve:" + b + " bare pve - unknown pve",
                         // Metrics that parsed nothing give no sample time; an empty unit list no units.
                         "linuxHost linux:" + q + " quiet linux - unknown linux",
                     }));

    // The catalog's pairs are the items' servers and references, in order.
    const QList<AIOpsCachedReadBridge::Item> items = AIOpsCachedReadBridge(fleet.source).items();
    const QList<AICatalogReference> pairs = AIOpsCachedReadBridge(fleet.source).catalogReferences();
    ASSERT_EQ(pairs.size(), items.size());
    for (qsizetype i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs.at(i).first, items.at(i).server);
        EXPECT_EQ(pairs.at(i).second, items.at(i).reference);
    }
}

TEST(AIOpsCachedReadBridgeTest, ReadsTheStoresAfreshOnEveryCall)
{
    Fleet fleet;
    AIOpsCachedReadBridge bridge(fleet.source);
    const qsizetype before = bridge.items().size();
    fleet.source.docker.remove(fleet.web.id);
    EXPECT_EQ(bridge.items().size(), before - 3);
    EXPECT_EQ(bridge.catalogReferences().size(), before - 3);
    fleet.source.serverList.clear();
    EXPECT_TRUE(bridge.items().isEmpty());
    EXPECT_TRUE(bridge.catalogReferences().isEmpty());
    EXPECT_FALSE(bridge.route(AIAssetKind::linuxHost, aiServerStableID(fleet.web)));
}

TEST(AIOpsCachedReadBridgeTest, RoutesOpenTheOwningServersPage)
{
    Fleet fleet;
    AIOpsCachedReadBridge bridge(fleet.source);
    using Page = AIOpsAssetRoute::Page;
    const QString w = lowerID(fleet.web), l = lowerID(fleet.lab);
    const struct {
        AIAssetKind kind;
        QString stableID;
        std::optional<AIOpsAssetRoute> route;
    } cases[] = {
        {AIAssetKind::linuxHost, "linux:" + w, AIOpsAssetRoute{Page::linuxServer, fleet.web.id}},
        {AIAssetKind::systemdUnit, "linux:" + w + ":bad.service", AIOpsAssetRoute{Page::linuxServices, fleet.web.id}},
        {AIAssetKind::dockerContainer, "docker:" + w + ":c2", AIOpsAssetRoute{Page::linuxDocker, fleet.web.id}},
        {AIAssetKind::pveCluster, "pve:" + l, AIOpsAssetRoute{Page::pveCluster, fleet.lab.id}},
        {AIAssetKind::pveNode, "pve:" + l + ":node/pve2", AIOpsAssetRoute{Page::pveCluster, fleet.lab.id}},
        {AIAssetKind::pveVM, "pve:" + l + ":qemu/100", AIOpsAssetRoute{Page::pveCluster, fleet.lab.id}},
        {AIAssetKind::pveContainer, "pve:" + l + ":lxc/101", AIOpsAssetRoute{Page::pveCluster, fleet.lab.id}},
        // Exact text: no trimming, no case folding, the kind must match too.
        {AIAssetKind::linuxHost, " linux:" + w, std::nullopt},
        {AIAssetKind::linuxHost, "LINUX:" + w, std::nullopt},
        {AIAssetKind::pveVM, "pve:" + l + ":lxc/101", std::nullopt},
        {AIAssetKind::systemdUnit, "linux:" + w + ":" + QString(250, u'u'), std::nullopt},
        {AIAssetKind::configuredEndpoint, "linux:" + w, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge.route(c.kind, c.stableID), c.route) << c.stableID.toStdString();

    // A directory that is not authoritative gives no items, pairs or routes,
    // though the stores still hold their data.
    fleet.source.authoritative = false;
    EXPECT_TRUE(bridge.items().isEmpty());
    EXPECT_TRUE(bridge.catalogReferences().isEmpty());
    EXPECT_FALSE(bridge.route(AIAssetKind::linuxHost, "linux:" + w));
}

} // namespace
} // namespace tw
