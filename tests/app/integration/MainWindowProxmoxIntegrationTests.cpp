// The main window against the fake Proxmox VE server: once shown it
// refreshes every saved cluster every five seconds, the sidebar lists the
// guests of the cluster's snapshot under its open group, the global search's
// guest lookup reads the same snapshot, and closing the window ends the loop.
// A cluster's failures read as what they are (a certificate to review, the
// server's own answer), and a node shell's reconnection shows its progress.
// A guest's failed actions show on its page, and the activity log records
// what came of the server's task.
#include "pve/views/PVEAuthenticationSheet.h"
#include "rdp/views/RemoteDesktopHubView.h"
#include "rdp/views/ServerEditorSheet.h"
#include "design/views/TWTextControls.h"
#include "pve/views/PVEClusterCards.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceDetailContent.h"
#include "pve/views/PVEInstancePanes.h"
#include "pve/views/PVEInstancePresentation.h"
#include "design/views/SheetControls.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "pve/views/PVEInstanceTable.h"
#include "shell/InfrastructureActivityStore.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/ServerStateViews.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVECertificatePinRetention.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECertificateTrustStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/overview/OverviewComponents.h"
#include "design/ServerAccessBlocked.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewView.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>
#include <QPushButton>

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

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

// The rrddata reads of the hour series (a node's or a guest's).
size_t hourSeriesReads(const FakePVEServer& server)
{
    size_t count = 0;
    for (const auto& request : server.requests()) {
        const std::string path = request["path"];
        const std::string query = request["query"];
        if (request["method"] == "GET" && path.ends_with("/rrddata") && query == "timeframe=hour")
            ++count;
    }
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

    // Five seconds later the loop reads the cluster again. The dashboard
    // shows the cluster's hour series: it was read once (two nodes and the
    // running guest), and the loop's refreshes within its minute read it
    // no more.
    const size_t first = resourceReads(fake);
    EXPECT_GE(first, 1u);
    EXPECT_TRUE(waitUntil([&] { return resourceReads(fake) > first; }, 12000));
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(
        app.pveClusters().resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));
    EXPECT_EQ(hourSeriesReads(fake), 3u);

    // Closing the window ends the loop: no read after the close.
    window.close();
    const size_t atClose = resourceReads(fake);
    EXPECT_TRUE(holdsFor([&] { return resourceReads(fake) <= atClose + 1; }, 7000));
    EXPECT_FALSE(window.isMonitoringLinux());
}

// The refresh of all servers reads every saved cluster once the
// reachability probes are done, whichever control starts it: the toolbar's
// refresh, the menu's "刷新所有服务器" or the overview's refresh. The window
// stays hidden, so its five-second loop never runs: only the refresh of all
// servers reads the cluster.
TEST(MainWindowProxmox, TheRefreshOfAllServersRefreshesTheClustersAfterTheProbes)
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
    MainWindow& window = app.mainWindow();
    ASSERT_FALSE(window.isVisible());

    // The cluster reads the fake had seen when the reachability probes ended.
    std::optional<size_t> readsAfterProbes;
    QObject::connect(&app.directory(), &ServerDirectoryStore::refreshingChanged, &window, [&] {
        if (!app.directory().isRefreshing())
            readsAfterProbes = resourceReads(fake);
    });
    QAction* menuRefresh = nullptr;
    for (QAction* action : window.findChild<QMenu*>(QStringLiteral("toolbarMoreMenu"))->actions())
        if (action->text() == QStringLiteral("刷新所有服务器"))
            menuRefresh = action;
    ASSERT_NE(menuRefresh, nullptr);
    QAbstractButton* overviewRefresh = window.overviewPage()->page()->refreshButton();

    const std::pair<const char*, std::function<void()>> callers[] = {
        {"the toolbar's refresh", [&] { window.refreshButton()->click(); }},
        {"the menu's refresh of all servers", [&] { menuRefresh->trigger(); }},
        {"the overview's refresh", [&] { overviewRefresh->click(); }},
    };
    for (const auto& [name, start] : callers) {
        SCOPED_TRACE(name);
        // The hidden overview is drawn on request.
        ASSERT_TRUE(waitUntil(
            [&] {
                window.overviewPage()->redraw();
                return !app.directory().isRefreshing() && overviewRefresh->isEnabled();
            },
            15000));
        // Nothing reads the cluster on its own.
        EXPECT_TRUE(holdsFor([&] { return resourceReads(fake) == 0; }, 300));
        const std::optional<Date> checkedBefore = app.directory().runtime().status(lab.id).reachability.lastCheck;
        readsAfterProbes.reset();

        start();
        ASSERT_TRUE(waitUntil([&] { return resourceReads(fake) >= 1; }, 15000))
            << app.pveClusters().errorMessage(lab.id).value_or(QStringLiteral("no error")).toStdString();
        ASSERT_TRUE(readsAfterProbes.has_value()) << "the cluster was read before the probes ended";
        EXPECT_EQ(*readsAfterProbes, 0u);
        EXPECT_NE(app.directory().runtime().status(lab.id).reachability.lastCheck, checkedBefore);
        ASSERT_TRUE(waitUntil([&] { return app.pveClusters().snapshot(lab.id).has_value(); }, 15000));
        fake.clearRequests();
    }
}

// The program with one saved cluster on the fake server (its API token
// saved), the window shown; the cluster's refresh loop runs.
class ProxmoxProgram : public ::testing::Test {
protected:
    static constexpr const char* tokenID = "root@pam!ci";
    static constexpr const char* tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

    void SetUp() override
    {
        if (auto failure = fake.start())
            TW_SKIP_MISSING_PEER(failure->toStdString());
        fake.setControl({{"users", {{"root@pam", "secret"}}},
                         {"tokens", {{tokenID, tokenSecret}}},
                         {"ticketGeneration", 0},
                         {"certificate", "primary"}});
    }

    // `allowInsecureTLS`: the record allows self-signed certificates and the
    // fake's is pinned; otherwise the system's trust judges it.
    void start(bool allowInsecureTLS = true)
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.refreshProxmoxClusters = true;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        app = std::make_unique<TarnwickApp>(defaults, secrets, options);
        if (allowInsecureTLS)
            app->services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
        lab = pveServer(fake.host(), fake.port(), allowInsecureTLS);
        app->directory().updateServer(lab);
        waitFor(app->pveClusters().saveToken(QString::fromLatin1(tokenID), QString::fromLatin1(tokenSecret), lab));
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    void script(const std::string& request, Json answer)
    {
        Json control = fake.control();
        control["responses"][request] = std::move(answer);
        fake.setControl(control);
    }

    // The cluster's page once it shows the state of a failed refresh.
    DesktopStateBlock* clusterFailure()
    {
        app->navigation().navigate(NavigationRoute::pveCluster(lab.id));
        auto* page = qobject_cast<PVEClusterDetailView*>(app->mainWindow().currentDetailWidget());
        if (!page)
            return nullptr;
        // The page follows the store on its own signal, a turn after the
        // store records the failure: wait for the page, not the store.
        waitUntil(
            [&] {
                auto* block = qobject_cast<DesktopStateBlock*>(page->runtimeStateView());
                return page->shown() == PVEClusterDetailView::Shown::runtime && block && block->button()
                       && app->directory().runtime().status(lab.id).issue;
            },
            15000);
        return qobject_cast<DesktopStateBlock*>(page->runtimeStateView());
    }

    FakePVEServer fake;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<TarnwickApp> app;
    ManagedServer lab;
};

// The system refuses the self-signed certificate: the page offers the
// review of the certificate, and its button opens the sheet where the
// fingerprint is checked and confirmed, rather than trying again.
TEST_F(ProxmoxProgram, ARefusedCertificateOpensTheCertificateReview)
{
    start(false);
    DesktopStateBlock* state = clusterFailure();
    ASSERT_NE(state, nullptr);
    const ServerRuntimeIssue issue = *app->directory().runtime().status(lab.id).issue;
    EXPECT_EQ(issue.kind, ServerRuntimeIssueKind::tlsFailed);
    EXPECT_EQ(issue.recovery, ServerRuntimeRecovery::reviewTLS);
    EXPECT_EQ(state->title(), QStringLiteral("TLS 安全连接失败"));
    ASSERT_NE(state->button(), nullptr);
    EXPECT_EQ(state->button()->text(), QStringLiteral("检查 TLS 设置"));
    EXPECT_TRUE(fake.requests().empty()) << "nothing reached a server whose certificate was refused";

    state->button()->click();
    PVEAuthenticationSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = app->mainWindow().findChild<PVEAuthenticationSheet*>();
        return sheet && sheet->isVisible();
    }));
    EXPECT_EQ(sheet->server().id, lab.id);
    sheet->cancel();
}

// A server that answers with an error says so, with its status and message,
// instead of reading as unreachable.
TEST_F(ProxmoxProgram, AServersErrorAnswerReadsAsItsAnswer)
{
    script("GET /api2/json/cluster/resources",
           {{"status", 500},
            {"reason", "cluster not ready - no quorum?"},
            {"body", R"({"data":null,"message":"cluster not ready - no quorum?\n"})"}});
    start();
    DesktopStateBlock* state = clusterFailure();
    ASSERT_NE(state, nullptr);
    const QString answer = QStringLiteral("PVE 服务器返回了错误（HTTP 500）：cluster not ready - no quorum?");
    EXPECT_EQ(state->detail(), answer);
    const ServerRuntimeIssue issue = *app->directory().runtime().status(lab.id).issue;
    EXPECT_EQ(issue.kind, ServerRuntimeIssueKind::failed);
    EXPECT_EQ(issue.recovery, ServerRuntimeRecovery::retry);
    EXPECT_EQ(app->pveClusters().errorMessage(lab.id), answer);
}

// On the guest's page: a stop that the node refuses shows there with the
// server's words and is recorded in the activity log as failed, in the same
// words; a start whose server task ends in
// failure is recorded in the activity log as failed, with the task's exit
// status, and shows on the page as well; a start whose task ends well is
// recorded as done only then.
TEST_F(ProxmoxProgram, AGuestsFailedActionsShowOnItsPageAndTheLogRecordsTheTasksOutcome)
{
    start();
    app->navigation().navigate(NavigationRoute::pveInstance(lab.id, QStringLiteral("qemu/100")));
    auto* page = qobject_cast<PVEInstanceDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->content() != nullptr; }, 15000));
    const InfrastructureActivityStore& log = app->services().activityLog();
    const qsizetype logged = log.activities().size();

    const auto confirm = [&](PVEInstancePowerAction action, const QString& title) {
        PVEInstanceDetailContent* content = page->content();
        ASSERT_NE(content, nullptr);
        content->powerButton(action)->click();
        QMessageBox* box = content->powerConfirmation();
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == title) {
                button->click();
                return;
            }
        FAIL() << "no button " << title.toStdString();
    };
    const auto failuresShown = [&] {
        return page->content() ? page->content()->shownActionFailures().size() : size_t(0);
    };

    script("POST /api2/json/nodes/pve1/qemu/100/status/stop",
           {{"status", 595}, {"reason", "No route to host"}, {"body", ""}});
    confirm(PVEInstancePowerAction::stop, QStringLiteral("强制停止"));
    ASSERT_TRUE(waitUntil([&] { return failuresShown() == 1; }, 15000));
    EXPECT_EQ(page->content()->shownActionFailures()[0].title, QStringLiteral("强制停止 PVE 实例失败"));
    EXPECT_EQ(page->content()->shownActionFailures()[0].message,
              QStringLiteral("PVE 服务器返回了错误（HTTP 595）：No route to host"));
    ASSERT_TRUE(waitUntil([&] { return log.activities().size() == logged + 1; }, 5000));
    const InfrastructureActivity refused = log.activities().front();
    EXPECT_EQ(refused.kind, InfrastructureActivityKind::pvePowerStop);
    EXPECT_EQ(refused.summary, QStringLiteral("强制停止 PVE 实例失败"));
    EXPECT_EQ(refused.failure, QStringLiteral("PVE 服务器返回了错误（HTTP 595）：No route to host"));
    EXPECT_EQ(refused.route, InfrastructureActivityRoute::pveInstance(lab.id, QStringLiteral("qemu/100")));

    Json control = fake.control();
    control["tasks"] = {{"qemustart", {{"exitstatus", "VM 100 already running"}, {"runningPolls", 1}}}};
    fake.setControl(control);
    confirm(PVEInstancePowerAction::start, QStringLiteral("启动"));
    ASSERT_TRUE(waitUntil([&] { return log.activities().size() == logged + 2; }, 15000));
    const InfrastructureActivity failed = log.activities().front();
    EXPECT_EQ(failed.kind, InfrastructureActivityKind::pvePowerStart);
    EXPECT_EQ(failed.summary, QStringLiteral("启动 PVE 实例失败"));
    EXPECT_EQ(failed.failure, QStringLiteral("VM 100 already running"));
    EXPECT_EQ(failed.route, InfrastructureActivityRoute::pveInstance(lab.id, QStringLiteral("qemu/100")));
    ASSERT_TRUE(waitUntil([&] { return failuresShown() == 2; }, 5000));
    EXPECT_EQ(page->content()->shownActionFailures()[1].message, QStringLiteral("PVE 任务失败：VM 100 already running"));

    // Closed, a failure is gone from the page; the log keeps its entry.
    page->content()->shownActionFailures()[0].dismissButton->click();
    ASSERT_TRUE(waitUntil([&] { return failuresShown() == 1; }, 5000));
    EXPECT_EQ(page->content()->shownActionFailures()[0].title, QStringLiteral("启动 PVE 实例失败"));

    control["tasks"] = {{"qemustart", {{"runningPolls", 1}}}};
    fake.setControl(control);
    confirm(PVEInstancePowerAction::start, QStringLiteral("启动"));
    ASSERT_TRUE(waitUntil([&] { return log.activities().size() == logged + 3; }, 15000));
    EXPECT_EQ(log.activities().front().summary, QStringLiteral("已启动 PVE 实例"));
    EXPECT_FALSE(log.activities().front().failure);
    EXPECT_EQ(failuresShown(), 1u);
}

// The snapshots section of a guest whose snapshot list the server refused
// says so in the server's words, not "还没有快照。", and "重试" reads it
// again. A snapshot the server refuses to create is a failed entry of the
// activity log, in the same words as on the page.
TEST_F(ProxmoxProgram, TheSnapshotsSayWhyTheirListFailedAndARefusedSnapshotIsLogged)
{
    script("GET /api2/json/nodes/pve1/qemu/100/snapshot",
           {{"status", 500}, {"reason", "snapshot feature is not available"}, {"body", R"({"data":null})"}});
    start();
    app->navigation().navigate(NavigationRoute::pveInstance(lab.id, QStringLiteral("qemu/100")));
    auto* page = qobject_cast<PVEInstanceDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->content() != nullptr; }, 15000));
    page->content()->setSection(PVEInstanceDetailSection::snapshots);
    PVESnapshotPane* pane = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (pane = page->content()->findChild<PVESnapshotPane*>()) != nullptr; }));
    const QString answer = QStringLiteral("PVE 服务器返回了错误（HTTP 500）：snapshot feature is not available");
    ASSERT_TRUE(waitUntil([&] { return pane->failureNote()->isVisibleTo(pane); }, 15000));
    EXPECT_EQ(pane->failureNote()->text(), QStringLiteral("无法读取快照列表：") + answer);
    EXPECT_FALSE(pane->emptyNote()->isVisibleTo(pane));
    EXPECT_FALSE(pane->list()->isVisibleTo(pane));
    EXPECT_TRUE(pane->retryButton()->isVisibleTo(pane));

    // The server answers again: the retry shows its snapshots.
    Json control = fake.control();
    control["responses"].erase("GET /api2/json/nodes/pve1/qemu/100/snapshot");
    fake.setControl(control);
    pane->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return pane->list()->isVisibleTo(pane); }, 15000));
    ASSERT_EQ(pane->model()->rowCount(), 1);
    EXPECT_EQ(pane->model()->rowAt(0).name, QStringLiteral("before-upgrade"));
    EXPECT_FALSE(pane->failureNote()->isVisibleTo(pane));
    EXPECT_FALSE(pane->emptyNote()->isVisibleTo(pane));

    const InfrastructureActivityStore& log = app->services().activityLog();
    const qsizetype logged = log.activities().size();
    script("POST /api2/json/nodes/pve1/qemu/100/snapshot",
           {{"status", 500}, {"reason", "snapshot name 'nightly' already used"}, {"body", R"({"data":null})"}});
    pane->nameField()->setText(QStringLiteral("nightly"));
    pane->createButton()->click();
    ASSERT_TRUE(waitUntil([&] { return log.activities().size() == logged + 1; }, 15000));
    const InfrastructureActivity entry = log.activities().front();
    EXPECT_EQ(entry.kind, InfrastructureActivityKind::pveSnapshotCreate);
    EXPECT_EQ(entry.summary, QStringLiteral("创建 PVE 快照失败"));
    EXPECT_EQ(entry.failure, QStringLiteral("PVE 服务器返回了错误（HTTP 500）：snapshot name 'nightly' already used"));
    ASSERT_TRUE(waitUntil([&] { return page->content()->shownActionFailures().size() == 1; }, 5000));
    EXPECT_EQ(page->content()->shownActionFailures()[0].message, *entry.failure);
}

// A cluster the program may no longer read (its token refused) still answers
// on the network, but no badge calls it online, and the kept data does not
// claim to be live: the page's dot and the overview's pill say "访问受阻",
// the hero says its nodes were online at the last read.
TEST_F(ProxmoxProgram, AClusterWhoseAccessIsBlockedIsNotBadgedOnline)
{
    start();
    app->navigation().navigate(NavigationRoute::pveCluster(lab.id));
    auto* page = qobject_cast<PVEClusterDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->statusLineText() == localized("全部节点在线"); }, 15000))
        << page->statusLineText().toStdString();
    auto* dot = page->findChild<ServerAvailabilityDot*>();
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->toolTip(), QStringLiteral("在线"));

    // The pointer rests on the page: the notice of the kept data does not
    // push the page down under it, it comes once the pointer leaves.
    QWidget* viewport = page->findChild<QScrollArea*>(QStringLiteral("clusterScroll"))->viewport();
    auto* notice = page->findChild<ServerRuntimeNotice*>();
    auto* hero = page->findChild<TWHeroSurface*>();
    ASSERT_NE(notice, nullptr);
    ASSERT_NE(hero, nullptr);
    const auto heroPlace = [&] {
        QApplication::processEvents();
        return hero->mapTo(page, QPoint());
    };
    const QPoint heroAt = heroPlace();
    QEnterEvent enter(QPointF(40, 40), QPointF(40, 40), viewport->mapToGlobal(QPointF(40, 40)));
    QApplication::sendEvent(viewport, &enter);

    Json control = fake.control();
    control["tokens"] = Json::object();
    fake.setControl(control);
    waitFor(app->pveClusters().refresh(lab, true));
    ASSERT_TRUE(waitUntil([&] { return isServerAccessBlocked(app->directory().runtime().status(lab.id)); }, 15000));
    const ServerRuntimeStatus status = app->directory().runtime().status(lab.id);
    EXPECT_EQ(status.isUnreachable(std::nullopt), false) << "the host still answers";
    EXPECT_TRUE(waitUntil([&] { return dot->toolTip() == QStringLiteral("访问受阻"); }, 5000)) << dot->toolTip().toStdString();
    EXPECT_TRUE(waitUntil([&] { return page->statusLineText() == localized("上次读取时：%@", {localized("全部节点在线")}); },
                          5000))
        << page->statusLineText().toStdString();
    EXPECT_TRUE(notice->isHidden()) << "the notice came under the pointer";
    EXPECT_EQ(heroPlace(), heroAt);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_TRUE(waitUntil([&] { return notice->isVisible(); }, 5000)) << "no notice once the pointer left";
    EXPECT_EQ(RuntimeStatusPill(status).text(), QStringLiteral("访问受阻"));

    // The remote-desktop hub does not call its guests running either: their
    // state is the last read's, and no console opens from it.
    app->navigation().navigate(NavigationRoute::remoteDesktop());
    auto* hub = qobject_cast<RemoteDesktopHubView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(hub, nullptr);
    RemoteDesktopConsoleModel* consoles = hub->consoleModel();
    ASSERT_TRUE(waitUntil([&] { return consoles->rowCount() > 0; }, 5000));
    for (int row = 0; row < consoles->rowCount(); ++row) {
        const RemoteDesktopConsoleTarget& guest = consoles->rowAt(row);
        SCOPED_TRACE(guest.instance.name.toStdString());
        const RemoteDesktopConsoleRowTexts texts = RemoteDesktopConsoleRowTexts::of(guest);
        EXPECT_TRUE(texts.state.startsWith(QStringLiteral("上次读取时："))) << texts.state.toStdString();
        EXPECT_EQ(texts.help, QStringLiteral("无法读取集群，状态未知"));
        EXPECT_FALSE(consoles->flags(consoles->index(row)).testFlag(Qt::ItemIsEnabled));
    }
}

// A hardware change saved and a backup started say so on the guest's own
// page, in the activity log's words, not only in the activity list; a later
// failure takes the confirmation's place, and it can be dismissed.
TEST_F(ProxmoxProgram, ASavedHardwareChangeAndAStartedBackupAreConfirmedOnTheGuestsPage)
{
    start();
    app->navigation().navigate(NavigationRoute::pveInstance(lab.id, QStringLiteral("qemu/100")));
    auto* page = qobject_cast<PVEInstanceDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->content() != nullptr; }, 15000));
    const auto confirmed = [&] {
        const auto shown = page->content() ? page->content()->shownActionCompletion() : std::nullopt;
        return shown ? shown->title : QString();
    };
    EXPECT_TRUE(confirmed().isEmpty());

    page->content()->setSection(PVEInstanceDetailSection::hardware);
    PVEHardwareEditor* editor = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        editor = page->content()->findChild<PVEHardwareEditor*>();
        return editor && editor->isVisible() && editor->saveButton()->isEnabled() ? true : (editor = nullptr, false);
    }, 15000)) << "the hardware editor cannot save";
    editor->coresStepper()->stepBy(1);
    // The button stays under the pointer that pressed it when the
    // confirmation comes.
    const auto savePlace = [&] {
        QApplication::processEvents();
        return editor->saveButton()->mapTo(page->window(), QPoint());
    };
    const QPoint pressedAt = savePlace();
    editor->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return confirmed() == QStringLiteral("已更新 PVE 硬件配置"); }, 15000))
        << confirmed().toStdString();
    EXPECT_EQ(savePlace(), pressedAt) << "保存 moved when the confirmation came";
    EXPECT_TRUE(waitUntil([&] {
        const auto shown = page->content()->shownActionCompletion();
        return shown && shown->dismissButton->isVisible();
    }, 5000));

    page->content()->setSection(PVEInstanceDetailSection::backup);
    PVEBackupPane* backup = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (backup = page->content()->findChild<PVEBackupPane*>()) != nullptr; }, 5000));
    backup->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return confirmed() == QStringLiteral("已启动 PVE 备份"); }, 15000))
        << confirmed().toStdString();

    // Refused afterwards: the failure stands alone.
    script("POST /api2/json/nodes/pve1/vzdump",
           {{"status", 500}, {"reason", "backup storage full"}, {"body", R"({"data":null})"}});
    backup->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page->content()->shownActionFailures().size() == 1; }, 15000));
    EXPECT_TRUE(confirmed().isEmpty());

    // A later success is confirmed again, and closed it goes.
    Json control = fake.control();
    control["responses"].erase("POST /api2/json/nodes/pve1/vzdump");
    fake.setControl(control);
    backup->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return confirmed() == QStringLiteral("已启动 PVE 备份"); }, 15000));
    page->content()->shownActionCompletion()->dismissButton->click();
    EXPECT_TRUE(waitUntil([&] { return confirmed().isEmpty(); }, 5000));
}

// The running count in the hero's ring is drawn whole when it grows from a
// small cluster's to a large one's, inside the ring's hole.
TEST_F(ProxmoxProgram, TheHeroRingShowsALargeRunningCountWhole)
{
    start();
    app->navigation().navigate(NavigationRoute::pveCluster(lab.id));
    auto* page = qobject_cast<PVEClusterDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->allSectionsRevealed() && page->ringCount(); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return page->ringCount()->text() == QStringLiteral("1"); }, 15000))
        << page->ringCount()->text().toStdString();

    Json control = fake.control();
    control["cluster"] = {{"nodes", 8}, {"guests", 2000}, {"running", 0.8}};
    fake.setControl(control);
    page->refresh(true);
    ASSERT_TRUE(waitUntil([&] { return page->ringCount()->text() == QStringLiteral("1600"); }, 20000))
        << page->ringCount()->text().toStdString();
    QCoreApplication::processEvents();
    StyledLabel* count = page->ringCount();
    EXPECT_GE(count->width(), count->fontMetrics().horizontalAdvance(count->text()));
    const QRect inRing(count->mapTo(page->ring(), QPoint(0, 0)), count->size());
    const QRect hole = page->ring()->rect().adjusted(12, 12, -12, -12);
    EXPECT_TRUE(hole.contains(inRing)) << inRing.x() << "," << inRing.width() << " in " << hole.width();
}

// A node shell asked for from the cluster page: while the node's terminal
// proxy stalls, its buttons say that it is connecting and take no second
// click; the answer brings them back.
TEST_F(ProxmoxProgram, AStalledShellRequestShowsItsProgressOnTheClusterPage)
{
    start();
    app->navigation().navigate(NavigationRoute::pveCluster(lab.id));
    auto* page = qobject_cast<PVEClusterDetailView*>(app->mainWindow().currentDetailWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->allSectionsRevealed() && !page->nodeCards().empty(); }, 15000));
    PVENodeCard* card = page->nodeCards().front();
    ASSERT_EQ(card->node().name, QStringLiteral("pve1"));
    ASSERT_TRUE(card->shellButton()->isEnabled());

    script("POST /api2/json/nodes/pve1/termproxy",
           {{"status", 500}, {"stallSeconds", 3}, {"reason", "no such terminal"}, {"body", R"({"data":null})"}});
    card->shellButton()->click();
    EXPECT_EQ(card->shellButton()->text(), QStringLiteral("正在连接"));
    EXPECT_FALSE(card->shellButton()->isEnabled());
    EXPECT_EQ(page->shellButton()->text(), QStringLiteral("正在连接"));
    EXPECT_FALSE(page->shellButton()->isEnabled());
    // Still waiting a second later, and still saying so.
    EXPECT_TRUE(holdsFor([&] { return !card->shellButton()->isEnabled(); }, 1000));

    ASSERT_TRUE(waitUntil([&] { return page->shellAlert() != nullptr; }, 15000));
    EXPECT_EQ(page->shellAlert()->text(), QStringLiteral("PVE 服务器返回了错误（HTTP 500）：no such terminal"));
    EXPECT_EQ(card->shellButton()->text(), QStringLiteral("打开 Shell"));
    EXPECT_TRUE(card->shellButton()->isEnabled());
    EXPECT_EQ(page->shellButton()->text(), QStringLiteral("Shell"));
    EXPECT_TRUE(page->shellButton()->isEnabled());
    page->shellAlert()->close();
}

// "检查 TLS 设置" of a cluster that signs in with a password opens the
// credential sheet on the password method. A changed certificate's review
// shows the pinned fingerprint and the offered one.
TEST_F(ProxmoxProgram, TheTLSReviewOfAPasswordClusterOpensOnItsMethodAndComparesFingerprints)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = true;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    app = std::make_unique<TarnwickApp>(defaults, secrets, options);
    // The pin names the fake's other certificate: the one it shows now is a
    // changed certificate.
    app->services().pvePins().pin(fake.secondaryFingerprint(), fake.authority());
    lab = pveServer(fake.host(), fake.port(), true);
    app->directory().updateServer(lab);
    waitFor(app->pveClusters().savePassword(QStringLiteral("root"), QStringLiteral("secret"), QStringLiteral("pam"), lab));
    app->showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));

    DesktopStateBlock* state = clusterFailure();
    ASSERT_NE(state, nullptr);
    ASSERT_NE(state->button(), nullptr);
    ASSERT_EQ(state->button()->text(), QStringLiteral("检查 TLS 设置"));
    state->button()->click();
    PVEAuthenticationSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = app->mainWindow().findChild<PVEAuthenticationSheet*>();
        return sheet && sheet->isVisible();
    }));
    ASSERT_TRUE(waitUntil([&] { return sheet->method() == PVEAuthenticationSheet::Method::password; }, 5000));

    sheet->findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("secret"));
    sheet->save();
    QMessageBox* review = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        review = sheet->findChild<QMessageBox*>(QStringLiteral("certificateConfirmation"));
        return review && review->isVisible();
    }, 15000));
    const QString text = review->text();
    EXPECT_TRUE(text.contains(QStringLiteral("已固定的 SHA-256\n") + fake.secondaryFingerprint())) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("服务器提供的 SHA-256\n") + fake.primaryFingerprint())) << text.toStdString();
    sheet->declineCertificate();
    sheet->cancel();
}

// "重新连接" of a node shell asks the node's terminal proxy for a ticket
// first: the tab shows that it is connecting from the click on, then runs
// its shell again; a proxy that refuses is the tab's failure and an alert.
TEST_F(ProxmoxProgram, ANodeShellReconnectionShowsItsProgressAndItsFailure)
{
    start();
    TerminalConnectFlow& flow = app->terminalFlow();
    ASSERT_TRUE(flow.quickConnectPVEShell(&app->mainWindow(), lab, QStringLiteral("pve1")));
    std::shared_ptr<TerminalSession> tab;
    ASSERT_TRUE(waitUntil([&] {
        tab = app->terminalWorkspace().firstSession(lab.id, QStringLiteral("pve1"));
        return tab && tab->state() == TerminalSessionState::connected;
    }, 15000)) << (tab ? tab->errorMessage().value_or("no error").toStdString() : "no tab");
    TerminalSessionView* view = app->mainWindow().terminalPage()->currentSessionView();
    ASSERT_NE(view, nullptr);

    const auto endShell = [&] {
        tab->sendInput(QStringLiteral("exit\n"), false);
        return waitUntil([&] { return !view->reconnectButton()->isHidden(); }, 10000);
    };
    ASSERT_TRUE(endShell());
    script("POST /api2/json/nodes/pve1/termproxy", {{"stallSeconds", 3}});
    view->reconnectButton()->click();
    EXPECT_EQ(tab->state(), TerminalSessionState::connecting);
    EXPECT_EQ(view->statusText(), QStringLiteral("正在建立安全连接"));
    EXPECT_TRUE(view->reconnectButton()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return tab->state() == TerminalSessionState::connected; }, 15000))
        << tab->errorMessage().value_or("no error").toStdString();
    tab->sendInput(QStringLiteral("echo again-$((6 * 7))\n"), false);
    EXPECT_TRUE(waitUntil([&] { return tab->promptTail().contains("again-42"); }, 10000));

    ASSERT_TRUE(endShell());
    script("POST /api2/json/nodes/pve1/termproxy",
           {{"status", 500}, {"reason", "no such terminal"}, {"body", R"({"data":null})"}});
    view->reconnectButton()->click();
    EXPECT_EQ(tab->state(), TerminalSessionState::connecting);
    const QString answer = QStringLiteral("PVE 服务器返回了错误（HTTP 500）：no such terminal");
    ASSERT_TRUE(waitUntil([&] { return tab->state() == TerminalSessionState::failed; }, 15000));
    EXPECT_EQ(tab->errorMessage(), QStringLiteral("终端连接失败：") + answer);
    EXPECT_EQ(flow.errorMessage(), answer);
    EXPECT_FALSE(view->reconnectButton()->isHidden());
    EXPECT_EQ(flow.connectingTargetID(), std::nullopt);
}

// A certificate confirmed in the server editor is pinned only with the server
// it was confirmed for: not after a credential the server refused, nor when
// the sheet is closed then; once the server is added its pin is there,
// and removing the server removes the pin. At start, the pins of addresses
// no saved server uses are dropped and those of saved servers kept.
TEST(MainWindowProxmox, ACertificatePinLivesAndGoesWithItsServer)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    fake.setControl({{"tokens", {{"root@pam!ci", "5f0c3a5e-1b6b-4b7e-9d1e-000000000001"}}},
                     {"certificate", "primary"}});
    QTemporaryDir folder;
    auto defaults = makeTemporarySettings();
    auto secrets = std::make_shared<MemorySecretStore>();
    const QString stale = QStringLiteral("https://stale.example.net:8006");
    const ManagedServer kept = pveServer(QStringLiteral("kept.example.net"), 8006);
    {
        // Stored by an earlier run: a saved server with its pin, and the pin
        // of a server that was never added.
        ServerDirectoryStore earlier(*defaults, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; });
        earlier.updateServer(kept);
        earlier.flushWrites();
        PVECertificateTrustStore pins(*defaults);
        pins.pin(fake.secondaryFingerprint(), pveCertificatePinAuthority(kept));
        pins.pin(fake.primaryFingerprint(), stale);
    }
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(defaults, secrets, options);
    PVECertificateTrustStore& pins = app.services().pvePins();
    EXPECT_EQ(pins.pinnedFingerprint(stale), std::nullopt);
    EXPECT_EQ(pins.pinnedFingerprint(pveCertificatePinAuthority(kept)), fake.secondaryFingerprint());

    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    const auto fillSheet = [&](ServerEditorSheet* sheet, const QString& secret) {
        auto* kind = sheet->findChild<TWSegmented*>(QStringLiteral("kind"));
        QTest::mouseClick(kind, Qt::LeftButton, {}, kind->segmentRects()[1].center().toPoint());
        sheet->setPVEAuthentication(ServerEditorSheet::PVEAuthentication::token);
        sheet->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("lab"));
        sheet->findChild<QLineEdit*>(QStringLiteral("host"))->setText(fake.host());
        sheet->findChild<QSpinBox*>(QStringLiteral("port"))->setValue(fake.port());
        sheet->findChild<QCheckBox*>(QStringLiteral("allowInsecureTLS"))->setChecked(true);
        sheet->findChild<QLineEdit*>(QStringLiteral("tokenID"))->setText(QStringLiteral("root@pam!ci"));
        sheet->findChild<QLineEdit*>(QStringLiteral("tokenSecret"))->setText(secret);
    };
    const auto confirmTheCertificate = [&](ServerEditorSheet* sheet) {
        sheet->save();
        EXPECT_TRUE(waitUntil([&] { return sheet->certificateChallenge().has_value(); }, 15000));
        if (!sheet->certificateChallenge())
            return;
        EXPECT_EQ(sheet->certificateChallenge()->fingerprint, fake.primaryFingerprint());
        sheet->confirmCertificate();
    };

    // Confirmed, then the server refuses the token: nothing pinned.
    QPointer<ServerEditorSheet> sheet = app.openServerEditor(std::nullopt);
    ASSERT_TRUE(sheet);
    fillSheet(sheet, QStringLiteral("wrong"));
    confirmTheCertificate(sheet);
    ASSERT_TRUE(waitUntil([&] { return sheet->errorMessage().has_value() && !sheet->isTesting(); }, 15000));
    EXPECT_EQ(pins.pinnedFingerprint(fake.authority()), std::nullopt);
    // The sheet closed after that: still nothing pinned.
    sheet->cancel();
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull() || !sheet->isVisible(); }));
    EXPECT_EQ(pins.pinnedFingerprint(fake.authority()), std::nullopt);
    EXPECT_TRUE(app.directory().pveServers().size() == 1);

    // The right token: the server joins with its pin.
    sheet = app.openServerEditor(std::nullopt);
    ASSERT_TRUE(sheet);
    fillSheet(sheet, QStringLiteral("5f0c3a5e-1b6b-4b7e-9d1e-000000000001"));
    confirmTheCertificate(sheet);
    ASSERT_TRUE(waitUntil([&] { return app.directory().pveServers().size() == 2; }, 15000))
        << (sheet && sheet->errorMessage() ? sheet->errorMessage()->toStdString() : std::string());
    EXPECT_EQ(pins.pinnedFingerprint(fake.authority()), fake.primaryFingerprint());

    // Removing the server removes its pin; the other server's stays.
    std::optional<QUuid> added;
    for (const ManagedServer& server : app.directory().pveServers())
        if (server.id != kept.id)
            added = server.id;
    ASSERT_TRUE(added);
    app.directory().removeServer(*added);
    EXPECT_TRUE(waitUntil([&] { return !pins.pinnedFingerprint(fake.authority()); }));
    EXPECT_EQ(pins.pinnedFingerprint(pveCertificatePinAuthority(kept)), fake.secondaryFingerprint());
}

} // namespace
} // namespace tw::test
