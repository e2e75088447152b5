// The server sidebar with 1000 saved Linux servers (50 of their groups open)
// and 20 Proxmox clusters (all open): the time from building it to its first
// paint, the time of selecting a row until the list has repainted, and of a
// burst of runtime status changes for every server. Selections come in five
// rounds of twenty rows across the list (each timed on its own; the groups a
// round opened are closed again before the next, untimed): a round's figure
// is its largest selection, and the target holds the median of the rounds'
// figures. Each row is brought into view first (untimed), as the row a user
// clicks is; its selection is timed until the list has repainted what
// changed (the list's own repaint, not one of the whole viewport), in three
// steps printed beside the figure: the sidebar taking the change (its lines
// and the model), the list's turn up to the paint (its layout of the rows),
// and the paint; a repaint of the whole viewport is reported beside them.
// Then the
// clusters' guests: taking the snapshots of 20 clusters with 2,000 guests
// into a sidebar that had none, and taking the next refresh's snapshots
// (states and names changed), each until the list has repainted, five times;
// judged on the median, the largest beside it. Target: the selections'
// figure, the burst and the guests' medians below 16 ms (one frame); the
// first paint is reported. Exits with status 1 when a target is missed.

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
#include <ctime>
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

// One selection's time in its steps, milliseconds.
struct Selection {
    double take = 0;   // the sidebar's lines and the model's rows
    double layout = 0; // the list's turn up to its repaint: its layout of the rows
    double paint = 0;  // the list's repaint of what changed
    double cpu = 0;    // this thread's processor time in all three
    double total() const { return take + layout + paint; }
};

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Times the paints of a widget: the filter paints the widget itself and
// notes when the paint began and ended on the clock it is given.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    void arm(const QElapsedTimer* clock)
    {
        clock_ = clock;
        began_ = ended_ = -1;
    }
    bool painted() const { return ended_ >= 0; }
    double began() const { return began_; }
    double ended() const { return ended_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != widget_ || event->type() != QEvent::Paint || inside_ || !clock_)
            return false;
        inside_ = true;
        const double began = elapsedMs(*clock_);
        QCoreApplication::sendEvent(widget_, event);
        const double ended = elapsedMs(*clock_);
        inside_ = false;
        if (ended_ < 0) {
            began_ = began;
            ended_ = ended;
        }
        return true;
    }

private:
    QWidget* widget_;
    const QElapsedTimer* clock_ = nullptr;
    double began_ = -1;
    double ended_ = -1;
    bool inside_ = false;
};

// The sidebar taking the change, then the list's own turn until it has
// repainted what changed (its first paint after the change), each step
// timed; the whole viewport is not painted again.
Selection settleSelection(ServerSidebar& sidebar, PaintWatch& watch, QElapsedTimer& clock)
{
    Selection out;
    const double cpu = threadCpuMs();
    watch.arm(&clock);
    sidebar.flushPendingChanges();
    out.take = elapsedMs(clock);
    QElapsedTimer limit;
    limit.start();
    while (!watch.painted() && limit.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    const double painted = watch.painted() ? watch.ended() : elapsedMs(clock);
    const double began = watch.painted() ? watch.began() : painted;
    out.layout = std::max(0.0, began - out.take);
    out.paint = painted - began;
    out.cpu = threadCpuMs() - cpu;
    watch.arm(nullptr);
    QApplication::processEvents();
    return out;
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
    const bool met = value < target;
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

    constexpr int rounds = 5;
    constexpr int selectionsPerRound = 20;
    PaintWatch watch(sidebar.list()->viewport());
    std::vector<Selection> roundLargest;
    std::vector<double> roundFigures;
    std::vector<double> takes, layouts, paints, cpus, everySelection, fullRepaints;
    for (int round = 0; round < rounds; ++round) {
        Selection largest;
        for (int i = 0; i < selectionsPerRound; ++i) {
            const QUuid id = linux[(i * 97 + round * 13) % linux.size()];
            // The row in view, as the row a user clicks is.
            const int row = sidebar.rowOf(ServerSidebar::groupKey(id));
            sidebar.list()->scrollTo(sidebar.list()->model()->index(row, 0), QAbstractItemView::PositionAtCenter);
            settle(sidebar);
            clock.restart();
            navigation.select(i % 2 ? SidebarDestination::linuxServer(id) : SidebarDestination::linuxProcesses(id));
            const Selection selection = settleSelection(sidebar, watch, clock);
            takes.push_back(selection.take);
            layouts.push_back(selection.layout);
            paints.push_back(selection.paint);
            cpus.push_back(selection.cpu);
            everySelection.push_back(selection.total());
            if (selection.total() > largest.total())
                largest = selection;
            clock.restart();
            sidebar.list()->viewport()->repaint();
            fullRepaints.push_back(elapsedMs(clock));
        }
        roundLargest.push_back(largest);
        roundFigures.push_back(largest.total());
        // The next round starts from the same open groups, at the top.
        for (const QUuid& id : linux)
            if (navigation.expandedLinuxServers().contains(id) && !open.contains(id))
                navigation.toggleExpansionOfLinuxServer(id);
        navigation.select(SidebarDestination::overview());
        sidebar.list()->scrollToTop();
        settle(sidebar);
    }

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
    met &= report("selecting a row, largest per round (median of 5)", median(roundFigures), targetMilliseconds);
    std::printf("  rounds' largest:");
    for (std::size_t round = 0; round < roundLargest.size(); ++round)
        std::printf(" %.2f (take %.2f, layout %.2f, paint %.2f; own cpu %.2f)", roundLargest[round].total(),
                    roundLargest[round].take, roundLargest[round].layout, roundLargest[round].paint,
                    roundLargest[round].cpu);
    std::printf("\n  every selection, median: %.2f ms (take %.2f, layout %.2f, paint %.2f; own cpu %.2f); largest of %zu: "
                "%.2f ms\n",
                median(everySelection), median(takes), median(layouts), median(paints), median(cpus),
                everySelection.size(),
                *std::max_element(everySelection.begin(), everySelection.end()));
    std::printf("  a repaint of the whole viewport after a selection, median %.2f ms, largest %.2f ms (reported)\n",
                median(fullRepaints), *std::max_element(fullRepaints.begin(), fullRepaints.end()));
    met &= report("status of 1000 servers changing at once", burst, targetMilliseconds);
    met &= report("taking 2000 guests, median of 5", median(builds), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported)\n", "taking 2000 guests, largest of 5", *std::max_element(builds.begin(), builds.end()));
    met &= report("next refresh of 2000 guests, median of 5", median(updates), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported)\n", "next refresh of 2000 guests, largest of 5",
                *std::max_element(updates.begin(), updates.end()));
    return met ? 0 : 1;
}
