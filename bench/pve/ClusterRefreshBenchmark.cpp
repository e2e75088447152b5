// A refresh of a cluster of 8 nodes and 2,000 guests through the cluster
// store, against the fake Proxmox VE server on loopback: the resource list
// (decoded on a worker), the snapshot swap and the cluster's hour series
// (one rrddata read per node and running guest, bounded per cluster). A 1 ms
// timer on the UI thread measures the longest stall while it runs. Target: no
// stall above 16 ms (one frame), judged on the worst of 3 refreshes. A fourth
// refresh without the timer gives the UI thread's processor time over a whole
// refresh, printed beside the target.
// Exits with status 1 when the target is missed, 2 when the fake server
// cannot start.

#include "PVEBenchCluster.h"
#include "../support/UIStallProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

int run()
{
    PVEBenchCluster cluster;
    if (!cluster.start())
        return 2;
    PVEClusterStore& store = *cluster.store;
    const ManagedServer& server = cluster.server;

    double worst = 0;
    double worstOwnCpu = 0;
    double worstRunDelay = 0;
    size_t guests = 0;
    double slowest = 0;
    double busyCpu = 0;
    for (int round = 0; round < 3; ++round) {
        UIStallProbe probe(UIStallProbe::Breakdown::on);
        QElapsedTimer clock;
        probe.start();
        clock.start();
        waitFor(store.refresh(server));
        slowest = std::max(slowest, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        const double stall = probe.stop();
        if (stall > worst) {
            worst = stall;
            worstOwnCpu = probe.largestStall().ownCpuMs;
            worstRunDelay = probe.largestStall().runDelayMs;
        }
        if (auto error = store.errorMessage(server.id)) {
            std::fprintf(stderr, "refresh failed: %s\n", qPrintable(*error));
            return 1;
        }
        guests = store.snapshot(server.id) ? store.snapshot(server.id)->instances.size() : 0;
    }
    // The UI thread's processor time over one more refresh, without the
    // probe, whose ticks would count too.
    {
        const double cpuBefore = UIStallProbe::threadCpuMs();
        waitFor(store.refresh(server));
        busyCpu = UIStallProbe::threadCpuMs() - cpuBefore;
    }
    const bool met = worst <= targetMilliseconds;
    std::printf("cluster refresh: 8 nodes, %zu guests, %d concurrent series reads at most; longest UI-thread stall "
                "%.2f ms (UI thread running %.2f ms of it, waiting for a processor %.2f ms; slowest refresh "
                "%.0f ms; UI thread busy %.1f ms in all over a refresh without the probe), target %.0f ms: %s (3 refreshes)\n",
                guests, store.peakSeriesRequests(server.id), worst, worstOwnCpu, worstRunDelay, slowest, busyCpu,
                targetMilliseconds, met ? "met" : "MISSED");
    return met ? 0 : 1;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return tw::run();
}
