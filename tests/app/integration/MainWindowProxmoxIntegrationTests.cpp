// The main window against the fake Proxmox VE server: once shown it
// refreshes every saved cluster every five seconds, the sidebar lists the
// guests of the cluster's snapshot under its open group, the global search's
// guest lookup reads the same snapshot, and closing the window ends the loop.
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceTable.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "design/views/ContentUnavailableView.h"
#include "foundation/MemorySecretStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "pve/base/PVECertificateTrustStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

size_t resourceReads(const FakePVEServer& server)
{
    size_t count = 0;
    for (const auto& request : server.requests())
        if (request["method"] == "GET" && request["path"] == "/api2/json/cluster/resources")
            ++count;
    return count;
}

QList<SidebarDestination> guestRows(ServerSidebar& sidebar, const QUuid& clusterID)
{
    sidebar.flushPendingChanges();
    QList<SidebarDestination> guests;
    for (const SidebarLine& line : sidebar.lines())
        if (line.destination && line.destination->kind() == SidebarDestination::Kind::pveInstance &&
            line.destination->id() == clusterID)
            guests.append(*line.destination);
    return guests;
}

TEST(MainWindowProxmox, TheWindowRefreshesClustersAndTheSidebarListsTheirGuests)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    fake.setControl({{"users", {{"root@pam", "secret"}}},
                     {"tokens", {{"root@pam!ci", "5f0c3a5e-1b6b-4b7e-9d1e-000000000001"}}},
                     {"ticketGeneration", 0},
                     {"certificate", "primary"}});
    QTemporaryDir folder;
    auto defaults = makeTemporarySettings();
    auto secrets = std::make_shared<MemorySecretStore>();
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = true;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(defaults, secrets, options);

    app.services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
    const ManagedServer lab = pveServer(fake.host(), fake.port());
    app.directory().updateServer(lab);
    waitFor(app.pveClusters().saveToken(QStringLiteral("root@pam!ci"),
                                        QStringLiteral("5f0c3a5e-1b6b-4b7e-9d1e-000000000001"), lab));
    fake.clearRequests();

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    if (!app.navigation().expandedPVEClusters().contains(lab.id))
        app.navigation().toggleExpansionOfPVECluster(lab.id);

    // The first pass loads the snapshot; its guests appear under the cluster.
    ASSERT_TRUE(waitUntil([&] { return app.pveClusters().snapshot(lab.id).has_value(); }, 15000))
        << app.pveClusters().errorMessage(lab.id).value_or(QStringLiteral("no error")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return guestRows(*window.sidebar(), lab.id).size() == 2; }, 5000));
    EXPECT_TRUE(guestRows(*window.sidebar(), lab.id).contains(SidebarDestination::pveInstance(lab.id, "qemu/100")));

    // The cluster's page shows the snapshot: counts in the hero, one card
    // per node, a row per guest, and the way to enter the credential again.
    app.navigation().navigate(NavigationRoute::pveCluster(lab.id));
    auto* page = qobject_cast<PVEClusterDetailView*>(window.currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->shown() == PVEClusterDetailView::Shown::loaded; }, 5000));
    EXPECT_EQ(page->heroFactValues().mid(0, 2), (QStringList{"2/2", "1/2"}));
    ASSERT_TRUE(waitUntil([&] { return page->allSectionsRevealed(); }, 5000));
    EXPECT_EQ(page->nodeCards().size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return page->instanceTable()->model()->rowCount() == 2; }, 5000));
    EXPECT_TRUE(window.toolbar()->actions().contains(page->credentialsAction()));

    // Five seconds later the loop reads the cluster again.
    const size_t first = resourceReads(fake);
    EXPECT_GE(first, 1u);
    EXPECT_TRUE(waitUntil([&] { return resourceReads(fake) > first; }, 12000));

    // Closing the window ends the loop: no read after the close.
    window.close();
    const size_t atClose = resourceReads(fake);
    EXPECT_TRUE(holdsFor([&] { return resourceReads(fake) <= atClose + 1; }, 7000));
    EXPECT_FALSE(window.isMonitoringLinux());
}

} // namespace
} // namespace tw::test
