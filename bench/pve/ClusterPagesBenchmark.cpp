// The cluster page of a cluster of 8 nodes and 2,000 guests, against the
// fake Proxmox VE server on loopback, shown in a window: the time until it
// shows its table and dashboard after the first snapshot, and the longest
// UI-thread stall (1 ms timer) while it takes a store change (a refresh of
// the same cluster, whose guests' figures changed) and paints it. Target: no
// stall above 16 ms, judged on the median of five refreshes (the worst is
// printed beside it). Exits with status 1 when the target is missed, 2 when
// the fake server cannot start.

#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/base/PVECredentialRevisionStore.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceTable.h"
#include "shell/base/ServerRuntimeStore.h"
#include "support/FakePVEServer.h"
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
    test::FakePVEServer fake;
    if (auto failure = fake.start()) {
        std::fprintf(stderr, "fake Proxmox VE server: %s\n", qPrintable(*failure));
        return 2;
    }
    const char* tokenID = "root@pam!bench";
    const char* secret = "bench-secret";
    fake.setControl({{"tokens", {{tokenID, secret}}},
                     {"certificate", "primary"},
                     {"cluster", {{"nodes", 8}, {"guests", 2000}}}});

    QTemporaryDir folder;
    auto settings = std::make_shared<SettingsStore>(folder.filePath("defaults.json"));
    PVECertificateTrustStore pins(*settings);
    pins.pin(fake.primaryFingerprint(), fake.authority());
    auto secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions(*settings);
    KeychainManager keychain(secrets, revisions);
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    PVECredentialBroker broker(keychain, pins, [&directory](const ManagedServer& s) { return directory.isCurrent(s); });
    PVEClusterStore store(broker, pins, &directory, nullptr, folder.filePath("pve-rrd-history-v1.json"));

    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("bench");
    server.kind = ServerKind::pve;
    server.host = fake.host();
    server.port = fake.port();
    server.username = QStringLiteral("root@pam");
    server.allowInsecureTLS = true;
    directory.updateServer(server);
    waitFor(store.saveToken(tokenID, secret, server));
    waitFor(store.refresh(server));

    PVEClusterDetailView page(server, directory, store, nullptr, {});
    page.resize(1280, 1000);
    QElapsedTimer shownClock;
    shownClock.start();
    page.show();
    if (!QTest::qWaitForWindowExposed(&page) ||
        !pumpUntil([&] { return page.instanceTable()->model()->rowCount() == 2000; }, 10000)) {
        std::fprintf(stderr, "the page did not show its 2,000 guests\n");
        return 1;
    }
    const double firstShown = static_cast<double>(shownClock.nsecsElapsed()) / 1e6;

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
    const bool met = median <= targetMilliseconds;
    std::printf("cluster page: 8 nodes, 2000 guests; first show with table and dashboard %.0f ms; "
                "longest UI-thread stall while a refresh lands: median %.2f ms (worst %.2f ms) of 5, "
                "target %.0f ms: %s\n",
                firstShown, median, sorted.back(), targetMilliseconds, met ? "met" : "MISSED");
    return met ? 0 : 1;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return tw::run();
}
