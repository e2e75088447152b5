// The cluster page of a cluster of 8 nodes and 2,000 guests, against the
// fake Proxmox VE server on loopback, shown in a window: the time until it
// shows its table and dashboard after the first snapshot, the longest
// UI-thread stall (1 ms timer) while it is built and first painted, and
// the longest while it takes a store change (a refresh of
// the same cluster, whose guests' figures changed) and paints it. Target: no
// stall above 16 ms, for the first show and on the median of five refreshes
// (the worst is printed beside it). Exits with status 1 when the target is missed, 2 when
// the fake server cannot start.

#include "PVEBenchCluster.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceTable.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

// Runs the event loop until the condition holds (or the time is up).
bool pumpUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

int run()
{
    PVEBenchCluster cluster;
    if (!cluster.start())
        return 2;
    PVEClusterStore& store = *cluster.store;
    const ManagedServer& server = cluster.server;
    waitFor(store.refresh(server));

    // The first show is measured from the page's construction: building,
    // laying out and painting it are UI-thread work like any other.
    UIStallProbe firstProbe;
    firstProbe.start();
    QElapsedTimer shownClock;
    shownClock.start();
    PVEClusterDetailView page(server, *cluster.directory, store, nullptr, {});
    page.resize(1280, 1000);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page) ||
        !pumpUntil([&] { return page.instanceTable()->model()->rowCount() == 2000; }, 10000)) {
        std::fprintf(stderr, "the page did not show its 2,000 guests\n");
        return 1;
    }
    const double firstShown = static_cast<double>(shownClock.nsecsElapsed()) / 1e6;
    // The rows it took in are painted on the next frames.
    pumpUntil([] { return false; }, 100);
    const double firstStall = firstProbe.stop();

    std::vector<double> stalls;
    for (int round = 0; round < 5; ++round) {
        // Let the page's own appear-refresh and the series reads settle first.
        pumpUntil([] { return false; }, 300);
        UIStallProbe probe;
        probe.start();
        const quint64 before = store.refreshGeneration(server.id);
        QCoro::Task<> refresh = store.refresh(server);
        pumpUntil([&] { return store.refreshGeneration(server.id) > before && !store.isLoading(server.id); }, 15000);
        // The page redraws on the next turn; give it a few frames.
        pumpUntil([] { return false; }, 100);
        stalls.push_back(probe.stop());
        waitFor(std::move(refresh));
    }
    std::vector<double> sorted = stalls;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const bool firstMet = firstStall <= targetMilliseconds;
    const bool refreshMet = median <= targetMilliseconds;
    const bool met = firstMet && refreshMet;
    std::printf("cluster page: 8 nodes, 2000 guests; first show with table and dashboard after %.0f ms, "
                "longest UI-thread stall while it is built and first painted %.2f ms, target %.0f ms: %s\n",
                firstShown, firstStall, targetMilliseconds, firstMet ? "met" : "MISSED");
    std::printf("cluster page: longest UI-thread stall while a refresh lands: median %.2f ms (worst %.2f ms) of 5, "
                "target %.0f ms: %s\n",
                median, sorted.back(), targetMilliseconds, refreshMet ? "met" : "MISSED");
    return met ? 0 : 1;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return tw::run();
}
