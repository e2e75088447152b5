// The server sidebar with 1000 saved Linux servers (50 of their groups open)
// and 20 Proxmox clusters (all open): the time from building it to its first
// paint, the time of selecting a row until the list has repainted (twenty
// rows across the list, each timed on its own), and of a burst of runtime
// status changes for every server. Then the clusters' guests: taking the
// snapshots of 20 clusters with 2,000 guests into a sidebar that had none,
// and taking the next refresh's snapshots (states and names changed), each
// until the list has repainted, five times; judged on the median, the largest
// beside it. Target: every selection, the burst and the guests' medians
// within 16 ms (one frame); the first paint is reported. Exits with status 1
// when a target is missed.

#include "foundation/SettingsStore.h"
#include "pve/PVEClusterSnapshot.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarExpansionStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/views/ServerSidebar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

class MemoryExpansion : public SidebarExpansionPersisting {
public:
    QSet<QUuid> load(const QString& key) override { return sets.value(key); }
    void save(const QSet<QUuid>& ids, const QString& key) override { sets.insert(key, ids); }
    QHash<QString, QSet<QUuid>> sets;
};

double elapsedMs(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Lets the list take its rows and repaint what changed.
void settle(ServerSidebar& sidebar)
{
    sidebar.flushPendingChanges();
    QApplication::processEvents();
    sidebar.list()->viewport()->repaint();
}

// The snapshots of the clusters, 100 guests each on 4 nodes; `round` turns
// some guests on or off and renames a few, as consecutive refreshes do.
QHash<QUuid, PVEClusterSnapshot> clusterSnapshots(const QList<QUuid>& clusters, int round)
{
    QHash<QUuid, PVEClusterSnapshot> snapshots;
    for (int c = 0; c < clusters.size(); ++c) {
        std::vector<ClusterResource> resources;
        for (int n = 0; n < 4; ++n) {
            ClusterResource node;
            node.type = QStringLiteral("node");
            node.node = QStringLiteral("node%1").arg(n + 1);
            node.id = QStringLiteral("node/") + *node.node;
            node.status = QStringLiteral("online");
            node.cpu = 0.2;
            node.maxcpu = 32;
            resources.push_back(node);
        }
        for (int g = 0; g < 100; ++g) {
            ClusterResource guest;
            const bool qemu = g % 4 != 0;
            const int vmid = 100 + c * 1000 + g;
            guest.type = qemu ? QStringLiteral("qemu") : QStringLiteral("lxc");
            guest.id = guest.type + QLatin1Char('/') + QString::number(vmid);
            guest.node = QStringLiteral("node%1").arg(g % 4 + 1);
            guest.name = QStringLiteral("guest-%1%2").arg(vmid).arg(g % 10 == round % 10 ? QStringLiteral("-new") : QString());
            guest.status = (g + round) % 3 ? QStringLiteral("running") : QStringLiteral("stopped");
            guest.cpu = 0.01 * ((g + round) % 100);
            guest.maxcpu = 4;
            guest.mem = qint64(g) << 20;
            guest.maxmem = qint64(4) << 30;
            resources.push_back(guest);
        }
        snapshots.insert(clusters[c], PVEClusterSnapshot::make(resources));
    }
    return snapshots;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool report(const char* what, double value, double target)
{
    const bool met = value <= target;
    std::printf("%-44s %8.2f ms  (target %.0f ms)  %s\n", what, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    SettingsStore settings(dir.path() + QStringLiteral("/settings.ini"));
    ServerDirectoryStore directory(settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; });
    MemoryExpansion expansion;
    QList<QUuid> linux;
    QList<QUuid> clusters;
    for (int i = 0; i < 1020; ++i) {
        ManagedServer server;
        server.id = QUuid::createUuid();
        server.kind = i < 20 ? ServerKind::pve : ServerKind::linux;
        server.name = QStringLiteral("server-%1").arg(i, 4, 10, QLatin1Char('0'));
        server.host = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        server.port = server.kind == ServerKind::pve ? 8006 : 22;
        server.username = QStringLiteral("ops");
        directory.updateServer(server);
        if (server.kind == ServerKind::linux)
            linux.append(server.id);
        else
            clusters.append(server.id);
    }
    QSet<QUuid> open;
    for (int i = 0; i < 50; ++i)
        open.insert(linux[i * 20]);
    expansion.sets.insert(QString::fromLatin1(expandedLinuxServersKey), open);
    expansion.sets.insert(QString::fromLatin1(expandedPVEClustersKey), QSet<QUuid>(clusters.begin(), clusters.end()));
    NavigationCoordinator navigation(NavigationRoute::overview(), expansion);

    QElapsedTimer clock;
    clock.start();
    ServerSidebar sidebar(navigation, directory);
    sidebar.resize(280, 900);
    sidebar.show();
    settle(sidebar);
    const double firstPaint = elapsedMs(clock);
    std::printf("sidebar: %lld lines\n", static_cast<long long>(sidebar.lines().size()));

    std::vector<double> selections;
    for (int i = 0; i < 20; ++i) {
        const QUuid id = linux[(i * 97) % linux.size()];
        clock.restart();
        navigation.select(i % 2 ? SidebarDestination::linuxServer(id) : SidebarDestination::linuxProcesses(id));
        settle(sidebar);
        selections.push_back(elapsedMs(clock));
    }
    std::sort(selections.begin(), selections.end());

    clock.restart();
    directory.runtime().updateEach(linux, [](const QUuid&, ServerRuntimeStatus& status) {
        status.recordTransport(true, Date::now());
    });
    settle(sidebar);
    const double burst = elapsedMs(clock);

    // The guests of 20 clusters. The snapshots are built beforehand: the
    // store decodes them on a worker, the sidebar only takes them.
    const QHash<QUuid, PVEClusterSnapshot> none;
    std::vector<double> builds;
    std::vector<double> updates;
    qsizetype guestLines = 0;
    for (int round = 0; round < 5; ++round) {
        const auto first = clusterSnapshots(clusters, 2 * round);
        const auto next = clusterSnapshots(clusters, 2 * round + 1);
        sidebar.setSnapshots(none);
        settle(sidebar);
        const qsizetype before = sidebar.lines().size();
        clock.restart();
        sidebar.setSnapshots(first);
        settle(sidebar);
        builds.push_back(elapsedMs(clock));
        guestLines = sidebar.lines().size() - before;
        clock.restart();
        sidebar.setSnapshots(next);
        settle(sidebar);
        updates.push_back(elapsedMs(clock));
    }

    std::printf("first paint with 1020 servers: %.2f ms\n", firstPaint);
    std::printf("guests: 20 clusters, 2000 guests, %lld more lines once taken\n", static_cast<long long>(guestLines));
    bool met = true;
    met &= report("selecting a row, median of 20", selections[selections.size() / 2], targetMilliseconds);
    met &= report("selecting a row, largest of 20", selections.back(), targetMilliseconds);
    met &= report("status of 1000 servers changing at once", burst, targetMilliseconds);
    met &= report("taking 2000 guests, median of 5", median(builds), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported)\n", "taking 2000 guests, largest of 5", *std::max_element(builds.begin(), builds.end()));
    met &= report("next refresh of 2000 guests, median of 5", median(updates), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported)\n", "next refresh of 2000 guests, largest of 5",
                *std::max_element(updates.begin(), updates.end()));
    return met ? 0 : 1;
}
