// The server sidebar with 1000 saved Linux servers (50 of their groups open)
// and 20 Proxmox clusters (all open): the time from building it to its first
// paint, the time of selecting a row until the window has shown it, and of a
// burst of runtime status changes for every server. The sidebar lies in its
// window as the main window holds it: on the window's canvas (which paints
// below every row the list repaints), with the thin scroll bars the main
// window gives its scroll views, and the list with the focus, as after a
// click. Selections come in five rounds of twenty rows across the list (each
// timed on its own; the groups a round opened are closed again before the
// next, untimed), and the target holds every one of them: the largest of all
// rounds. Each row is brought into view and made current first (untimed), as
// the row a user presses is; its selection is timed until the window has put
// the list's repaint of what changed on the screen (the list's own repaint,
// not one of the whole viewport, and the window's flush of it), in four
// steps printed beside the figure: the sidebar taking the change (its lines
// and the model), the list's turn up to the paint (its layout of the rows,
// the canvas below them), the paint, and the window's flush; the slowest
// selections are printed one by one (which server, whether the selection
// opened its group, how often the thread waited or was preempted inside
// it), and a repaint of the whole viewport is reported beside them.
// Then the clusters' guests: taking the snapshots of 20 clusters with 2,000
// guests into a sidebar that had none, and taking the next refresh's
// snapshots (states and names changed), each until the list has repainted,
// seven times; judged on the median, the largest beside it. The same again
// in a fleet ten times as large (10,000 Linux servers, 500 groups open, 200
// clusters with 20,000 guests), a round of each fleet in turn, whose
// UI-thread processor time may be at most ten times the small fleet's
// (medians): taking lines grows no faster than the fleet.
// Target: the largest selection, the burst and the guests' medians below
// 16 ms (one frame), the large fleet's guests at most 10x; the first paints
// are reported. Exits with status 1 when a target is missed.

#include "design/views/DesktopChrome.h"
#include "foundation/Json.h"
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
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <memory>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;
constexpr int guestRounds = 7;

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
    double flush = 0;  // the window putting that repaint on the screen
    double cpu = 0;    // this thread's processor time in all four
    long waits = 0;     // times this thread gave up the processor (it blocked)
    long preempted = 0; // times the system took the processor from it
    double total() const { return take + layout + paint + flush; }
};

struct Switches {
    long waits = 0;
    long preempted = 0;
};

Switches threadSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Times the list's first paint and the window's flush of it: the list draws
// what changed into the window's backing store while the window handles its
// update request, which then copies the painted area to the screen. The
// filters handle both events themselves and note when the paint began and
// ended and when the update request that held it ended, on the clock they
// are given. A paint outside any update request (a direct repaint) flushes
// before it returns.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* viewport) : viewport_(viewport), window_(viewport->window())
    {
        viewport_->installEventFilter(this);
        window_->installEventFilter(this);
    }
    void arm(const QElapsedTimer* clock)
    {
        clock_ = clock;
        began_ = ended_ = flushed_ = -1;
    }
    bool shown() const { return flushed_ >= 0; }
    double began() const { return began_; }
    double ended() const { return ended_; }
    double flushed() const { return flushed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!clock_)
            return false;
        if (watched == viewport_ && event->type() == QEvent::Paint && !insidePaint_) {
            insidePaint_ = true;
            const double began = elapsedMs(*clock_);
            QCoreApplication::sendEvent(viewport_, event);
            const double ended = elapsedMs(*clock_);
            insidePaint_ = false;
            if (ended_ < 0) {
                began_ = began;
                ended_ = ended;
                if (!insideUpdate_)
                    flushed_ = ended;
            }
            return true;
        }
        if (watched == window_ && event->type() == QEvent::UpdateRequest && !insideUpdate_) {
            insideUpdate_ = true;
            QCoreApplication::sendEvent(window_, event);
            insideUpdate_ = false;
            if (ended_ >= 0 && flushed_ < 0)
                flushed_ = elapsedMs(*clock_);
            return true;
        }
        return false;
    }

private:
    QWidget* viewport_;
    QWidget* window_;
    const QElapsedTimer* clock_ = nullptr;
    double began_ = -1;
    double ended_ = -1;
    double flushed_ = -1;
    bool insidePaint_ = false;
    bool insideUpdate_ = false;
};

// The sidebar taking the change, then the list's own turn until the window
// has shown what the list repainted (its first paint after the change), each
// step timed; the whole viewport is not painted again.
Selection settleSelection(ServerSidebar& sidebar, PaintWatch& watch, QElapsedTimer& clock)
{
    Selection out;
    const double cpu = threadCpuMs();
    const Switches switches = threadSwitches();
    watch.arm(&clock);
    sidebar.flushPendingChanges();
    out.take = elapsedMs(clock);
    QElapsedTimer limit;
    limit.start();
    while (!watch.shown() && limit.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    const double flushed = watch.shown() ? watch.flushed() : elapsedMs(clock);
    const double painted = watch.ended() >= 0 ? watch.ended() : flushed;
    const double began = watch.began() >= 0 ? watch.began() : painted;
    out.layout = std::max(0.0, began - out.take);
    out.paint = painted - began;
    out.flush = flushed - painted;
    out.cpu = threadCpuMs() - cpu;
    const Switches after = threadSwitches();
    out.waits = after.waits - switches.waits;
    out.preempted = after.preempted - switches.preempted;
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

// A saved fleet in a sidebar of its own: `linuxCount` Linux servers (every
// twentieth group open, at most the first 50 of the small fleet's) and
// `clusterCount` Proxmox clusters (all open), read by the directory from
// its settings as at launch; the sidebar built and shown.
struct Fleet {
    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ServerDirectoryStore> directory;
    MemoryExpansion expansion;
    std::unique_ptr<NavigationCoordinator> navigation;
    // The window: the sidebar on the window's canvas, as the main window
    // holds it (the canvas paints below every row the list repaints), with
    // the scroll bars the main window gives its scroll views.
    std::unique_ptr<DesktopCanvas> window;
    ServerSidebar* sidebar = nullptr;
    QList<QUuid> linux;
    QList<QUuid> clusters;
    QSet<QUuid> open;
    double firstPaint = 0;

    Fleet(int linuxCount, int clusterCount)
    {
        settings = std::make_unique<SettingsStore>(dir.path() + QStringLiteral("/settings.ini"));
        std::vector<ManagedServer> servers;
        const int count = linuxCount + clusterCount;
        const int digits = count > 9999 ? 5 : 4;
        for (int i = 0; i < count; ++i) {
            ManagedServer server;
            server.id = QUuid::createUuid();
            server.kind = i < clusterCount ? ServerKind::pve : ServerKind::linux;
            server.name = QStringLiteral("server-%1").arg(i, digits, 10, QLatin1Char('0'));
            server.host = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
            server.port = server.kind == ServerKind::pve ? 8006 : 22;
            server.username = QStringLiteral("ops");
            (server.kind == ServerKind::linux ? linux : clusters).append(server.id);
            servers.push_back(std::move(server));
        }
        settings->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(servers)));
        directory = std::make_unique<ServerDirectoryStore>(
            *settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; });
        for (int i = 0; i * 20 < linux.size(); ++i)
            open.insert(linux[i * 20]);
        expansion.sets.insert(QString::fromLatin1(expandedLinuxServersKey), open);
        expansion.sets.insert(QString::fromLatin1(expandedPVEClustersKey),
                              QSet<QUuid>(clusters.begin(), clusters.end()));
        navigation = std::make_unique<NavigationCoordinator>(NavigationRoute::overview(), expansion);

        QElapsedTimer clock;
        clock.start();
        window = std::make_unique<DesktopCanvas>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        sidebar = new ServerSidebar(*navigation, *directory, window.get());
        layout->addWidget(sidebar);
        new DesktopScrollAppearanceBridge(window.get());
        window->resize(280, 900);
        window->show();
        settle(*sidebar);
        firstPaint = elapsedMs(clock);
    }
};

// The fleet's clusters taking their guests into a sidebar that had none,
// and the next refresh's, each until the list has repainted: one round, its
// wall-clock and UI-thread processor times added to `into`. The snapshots
// are built beforehand: the store decodes them on a worker, the sidebar
// only takes them.
struct Guests {
    std::vector<double> builds;
    std::vector<double> updates;
    std::vector<double> buildCpus;
    std::vector<double> updateCpus;
    qsizetype lines = 0;
};

void takeGuests(Fleet& fleet, int round, Guests& into)
{
    const QHash<QUuid, PVEClusterSnapshot> none;
    ServerSidebar& sidebar = *fleet.sidebar;
    const auto first = clusterSnapshots(fleet.clusters, 2 * round);
    const auto next = clusterSnapshots(fleet.clusters, 2 * round + 1);
    sidebar.setSnapshots(none);
    settle(sidebar);
    const qsizetype before = sidebar.lines().size();
    QElapsedTimer clock;
    clock.start();
    double cpu = threadCpuMs();
    sidebar.setSnapshots(first);
    settle(sidebar);
    into.builds.push_back(elapsedMs(clock));
    into.buildCpus.push_back(threadCpuMs() - cpu);
    into.lines = sidebar.lines().size() - before;
    clock.restart();
    cpu = threadCpuMs();
    sidebar.setSnapshots(next);
    settle(sidebar);
    into.updates.push_back(elapsedMs(clock));
    into.updateCpus.push_back(threadCpuMs() - cpu);
}

double largest(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    auto small = std::make_unique<Fleet>(1000, 20);
    ServerSidebar& sidebar = *small->sidebar;
    NavigationCoordinator& navigation = *small->navigation;
    const QList<QUuid>& linux = small->linux;
    std::printf("sidebar: %lld lines\n", static_cast<long long>(sidebar.lines().size()));
    // The list has the focus, as it has after a click.
    small->window->activateWindow();
    sidebar.list()->setFocus();
    QElapsedTimer focusWait;
    focusWait.start();
    while (!sidebar.list()->hasFocus() && focusWait.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!sidebar.list()->hasFocus())
        std::printf("the list did not get the focus\n");

    constexpr int rounds = 5;
    constexpr int selectionsPerRound = 20;
    QElapsedTimer clock;
    PaintWatch watch(sidebar.list()->viewport());
    std::vector<Selection> roundLargest;
    std::vector<double> takes, layouts, paints, flushes, cpus, everySelection, fullRepaints;
    Selection largestOfAll;
    int largestRound = 0;
    // Each selection with what it was: its round and place in it, whether it
    // opened the server's group, and the server's place in the directory.
    struct Noted {
        Selection selection;
        int round = 0;
        int index = 0;
        int server = 0;
        bool opened = false;
    };
    std::vector<Noted> noted;
    for (int round = 0; round < rounds; ++round) {
        Selection largestOfRound;
        for (int i = 0; i < selectionsPerRound; ++i) {
            const int server = (i * 97 + round * 13) % int(linux.size());
            const QUuid id = linux[server];
            const bool opens = i % 2 == 0 && !navigation.expandedLinuxServers().contains(id);
            // The row in view, as the row a user clicks is.
            const int row = sidebar.rowOf(ServerSidebar::groupKey(id));
            const QModelIndex clicked = sidebar.list()->model()->index(row, 0);
            sidebar.list()->scrollTo(clicked, QAbstractItemView::PositionAtCenter);
            // The press of the click makes the row current (its focus ring);
            // the selection follows on the release.
            sidebar.list()->setCurrentIndex(clicked);
            settle(sidebar);
            clock.restart();
            navigation.select(i % 2 ? SidebarDestination::linuxServer(id) : SidebarDestination::linuxProcesses(id));
            const Selection selection = settleSelection(sidebar, watch, clock);
            takes.push_back(selection.take);
            layouts.push_back(selection.layout);
            paints.push_back(selection.paint);
            flushes.push_back(selection.flush);
            cpus.push_back(selection.cpu);
            everySelection.push_back(selection.total());
            noted.push_back(Noted{selection, round, i, server, opens});
            if (selection.total() > largestOfRound.total())
                largestOfRound = selection;
            if (selection.total() > largestOfAll.total()) {
                largestOfAll = selection;
                largestRound = round;
            }
            clock.restart();
            sidebar.list()->viewport()->repaint();
            fullRepaints.push_back(elapsedMs(clock));
        }
        roundLargest.push_back(largestOfRound);
        // The next round starts from the same open groups, at the top.
        for (const QUuid& id : linux)
            if (navigation.expandedLinuxServers().contains(id) && !small->open.contains(id))
                navigation.toggleExpansionOfLinuxServer(id);
        navigation.select(SidebarDestination::overview());
        sidebar.list()->scrollToTop();
        settle(sidebar);
    }

    clock.restart();
    small->directory->runtime().updateEach(linux, [](const QUuid&, ServerRuntimeStatus& status) {
        status.recordTransport(true, Date::now());
    });
    settle(sidebar);
    const double burst = elapsedMs(clock);

    // The guests' rounds, in the fleet and in one ten times as large, one
    // round of each in turn.
    auto large = std::make_unique<Fleet>(10000, 200);
    const qsizetype largeLines = large->sidebar->lines().size();
    Guests guests;
    Guests largeGuests;
    for (int round = 0; round < guestRounds; ++round) {
        takeGuests(*small, round, guests);
        takeGuests(*large, round, largeGuests);
    }
    const double smallFirstPaint = small->firstPaint;
    const double largeFirstPaint = large->firstPaint;
    large.reset();
    small.reset();

    std::printf("first paint with 1020 servers: %.2f ms\n", smallFirstPaint);
    std::printf("guests: 20 clusters, 2000 guests, %lld more lines once taken\n", static_cast<long long>(guests.lines));
    bool met = true;
    met &= report("selecting a row, largest of 100", largestOfAll.total(), targetMilliseconds);
    std::printf("  the largest (round %d): take %.2f, layout %.2f, paint %.2f, flush %.2f; own cpu %.2f ms\n",
                largestRound + 1, largestOfAll.take, largestOfAll.layout, largestOfAll.paint, largestOfAll.flush,
                largestOfAll.cpu);
    std::printf("  each round's largest:");
    for (const Selection& one : roundLargest)
        std::printf(" %.2f (take %.2f, layout %.2f, paint %.2f, flush %.2f; own cpu %.2f)", one.total(), one.take,
                    one.layout, one.paint, one.flush, one.cpu);
    std::printf("\n  every selection, median: %.2f ms (take %.2f, layout %.2f, paint %.2f, flush %.2f; own cpu "
                "%.2f)\n",
                median(everySelection), median(takes), median(layouts), median(paints), median(flushes),
                median(cpus));
    std::sort(noted.begin(), noted.end(),
              [](const Noted& a, const Noted& b) { return a.selection.total() > b.selection.total(); });
    std::printf("  the slowest selections:\n");
    for (size_t n = 0; n < std::min<size_t>(noted.size(), 8); ++n) {
        const Noted& one = noted[n];
        const Selection& s = one.selection;
        // The group's own row, or its processes page (opening the group
        // when it was closed).
        const char* kind = one.index % 2 ? "server" : one.opened ? "opening" : "processes";
        std::printf("    %6.2f ms  round %d #%-2d server %4d %-9s take %.2f, layout %.2f, paint %.2f, flush %.2f; "
                    "own cpu %.2f, waited %ld, preempted %ld\n",
                    s.total(), one.round + 1, one.index + 1, one.server, kind, s.take, s.layout, s.paint, s.flush,
                    s.cpu, s.waits, s.preempted);
    }
    std::printf("  a repaint of the whole viewport after a selection, median %.2f ms, largest %.2f ms (reported)\n",
                median(fullRepaints), largest(fullRepaints));
    met &= report("status of 1000 servers changing at once", burst, targetMilliseconds);
    met &= report("taking 2000 guests, median of 7", median(guests.builds), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported; UI-thread cpu median %.2f ms)\n", "taking 2000 guests, largest of 7",
                largest(guests.builds), median(guests.buildCpus));
    met &= report("next refresh of 2000 guests, median of 7", median(guests.updates), targetMilliseconds);
    std::printf("%-44s %8.2f ms  (reported; UI-thread cpu median %.2f ms)\n",
                "next refresh of 2000 guests, largest of 7", largest(guests.updates), median(guests.updateCpus));

    // The large fleet: its UI-thread processor time at most ten times the
    // small one's (medians), the time the thread works whatever else the
    // machine runs; the wall-clock times beside it.
    std::printf("first paint with 10200 servers: %.2f ms (%lld lines)\n", largeFirstPaint,
                static_cast<long long>(largeLines));
    std::printf("guests: 200 clusters, 20000 guests, %lld more lines once taken\n",
                static_cast<long long>(largeGuests.lines));
    const auto scaled = [&](const char* what, const std::vector<double>& tenfold, const std::vector<double>& one,
                            const std::vector<double>& tenfoldWall, const std::vector<double>& oneWall) {
        const double ratio = median(tenfold) / std::max(1e-3, median(one));
        const bool within = ratio <= 10;
        std::printf("%-44s %8.2f ms  %.1fx the small fleet's %.2f ms (target at most 10x)  %s\n", what,
                    median(tenfold), ratio, median(one), within ? "met" : "MISSED");
        std::printf("    wall clock: median %.2f ms, largest %.2f ms; the small fleet's median %.2f ms (reported)\n",
                    median(tenfoldWall), largest(tenfoldWall), median(oneWall));
        return within;
    };
    met &= scaled("taking 20000 guests, UI-thread cpu, median", largeGuests.buildCpus, guests.buildCpus,
                  largeGuests.builds, guests.builds);
    met &= scaled("next refresh of 20000 guests, UI-thread cpu", largeGuests.updateCpus, guests.updateCpus,
                  largeGuests.updates, guests.updates);
    return met ? 0 : 1;
}
