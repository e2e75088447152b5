// The program's main window with a fixture directory: it opens offscreen,
// every sidebar row shows a page (never a blank column), the window's
// limits follow the route, the toolbar and the posted requests reach their
// targets, removing the shown server moves the route, the credential banner
// follows the keyring's lock state, and the window renders in both
// appearances. A server's page takes its new record in place and is built
// anew for another host. Removing a server takes its secrets out of the
// keyring.
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "app/TarnwickApp.h"
#include "design/AppearanceMode.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWSurfaces.h"
#include "design/views/ThinScrollBarStyle.h"
#include "docker/views/DockerDashboardHeader.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "pve/views/PVEAuthenticationSheet.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/views/RemoteDesktopHubView.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "pve/views/PVEClusterDetailView.h"
#include "rdp/views/ServerEditorSheet.h"
#include "shell/NavigationCoordinator.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/GlobalSearchSheet.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerDirectoryPage.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/SidebarActionRunner.h"
#include "shell/views/TarnwickCommands.h"
#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewSummaryCards.h"
#include "shell/views/overview/OverviewView.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHWorker.h"
#include "ssh/SilentListener.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalQuickConnectGrid.h"
#include "terminal/views/TerminalWorkspaceView.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QAction>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

using namespace tw;

namespace {

const QUuid kLinuxID = *parseUuid(QStringLiteral("0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));
const QUuid kPVEID = *parseUuid(QStringLiteral("5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A02"));

const char* kFixtureServers = R"([
  {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
   "port":22,"username":"root","allowInsecureTLS":false,"lastCheck":787000000.5,"lastReachable":true},
  {"id":"5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A02","name":"pve-cluster","kind":"pve","host":"https://192.0.2.20:8006",
   "port":8006,"username":"root@pam","allowInsecureTLS":true}
])";

const char* kFixtureDesktops = R"([
  {"id":"9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C03","displayName":"Windows 跳板机","host":"192.0.2.30","port":3389,
   "username":"admin","initialResolution":{"width":1920,"height":1080},"qualityProfile":"automatic",
   "updatedAt":787000000}
])";

struct Fixture {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();

    Fixture()
    {
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(kFixtureServers));
        defaults->setData(ServerDirectoryStore::rdpDirectoryKey, QByteArray(kFixtureDesktops));
    }
};

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    return options;
}

QString renderFolder()
{
    const QString folder = qEnvironmentVariable("TW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/render/app");
    QDir().mkpath(folder);
    return folder;
}

} // namespace

TEST(MainWindow, OpensWithTheSidebarBesideTheOverview)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(window.size(), MainWindow::defaultSize);
    EXPECT_EQ(app.navigation().route(), NavigationRoute::overview());
    EXPECT_EQ(window.currentDetailWidget(), window.overviewPage());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("概览 — Tarnwick"));
    EXPECT_EQ(window.directoryPage()->serverRowCount(), 2);
    EXPECT_EQ(window.directoryPage()->desktopRowCount(), 1);
    const int sidebarWidth = window.splitter()->sizes().value(0);
    EXPECT_GE(sidebarWidth, MainWindow::sidebarMinimumWidth);
    EXPECT_LE(sidebarWidth, MainWindow::sidebarMaximumWidth);
    // The sidebar cannot be dragged outside its range.
    window.splitter()->setSizes({1000, 440});
    QCoreApplication::processEvents();
    EXPECT_LE(window.sidebar()->width(), MainWindow::sidebarMaximumWidth);
    window.splitter()->setSizes({10, 1430});
    QCoreApplication::processEvents();
    EXPECT_GE(window.sidebar()->width(), MainWindow::sidebarMinimumWidth);
}

// A fleet of a few hundred saved servers: the overview's sections come in
// one per turn after the first frame, top first, each in the place it
// keeps (the page is as tall from the start); once in, the sidebar and the
// overview show every saved server exactly once, down to the last card.
TEST(MainWindow, AfterStartEverySavedServerShowsOnceInTheSidebarAndTheOverview)
{
    Fixture fixture;
    std::vector<ManagedServer> servers;
    for (int i = 0; i < 240; ++i) {
        ManagedServer server;
        server.id = makeUuid();
        server.name = QStringLiteral("node-%1").arg(i, 3, 10, QLatin1Char('0'));
        server.kind = i % 6 == 5 ? ServerKind::pve : ServerKind::linux;
        server.host = QStringLiteral("192.0.2.%1").arg(1 + i % 200);
        server.port = 22;
        server.username = QStringLiteral("root");
        servers.push_back(server);
    }
    fixture.defaults->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(servers)));
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    InfrastructureOverviewPage* page = window.overviewPage()->page();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // While the sections come in: those shown are the top ones, and the
    // page's height does not move.
    QWidget* content = page->scrollArea()->widget();
    QList<int> heights;
    int shownBefore = 0;
    QElapsedTimer clock;
    clock.start();
    while (page->isRevealing() && clock.elapsed() < 10000) {
        const QList<QWidget*> sections = page->sections();
        int shown = 0;
        while (shown < sections.size() && sections[shown] && sections[shown]->isVisible())
            ++shown;
        for (int i = shown; i < sections.size(); ++i)
            EXPECT_TRUE(!sections[i] || !sections[i]->isVisible()) << "section " << i << " before " << shown;
        EXPECT_GE(shown, shownBefore);
        shownBefore = shown;
        heights.append(content->height());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_FALSE(page->isRevealing());
    QCoreApplication::processEvents();
    for (QWidget* section : page->sections()) {
        ASSERT_TRUE(section);
        EXPECT_TRUE(section->isVisible());
    }
    for (const int height : heights)
        EXPECT_EQ(height, content->height());

    QHash<QUuid, int> expected;
    for (const ManagedServer& server : servers)
        expected.insert(server.id, 0);
    // The sidebar: one group line per server.
    window.sidebar()->flushPendingChanges();
    QHash<QUuid, int> inSidebar = expected;
    for (const SidebarLine& line : window.sidebar()->lines()) {
        if (line.kind == SidebarLine::Kind::group && line.group) {
            ASSERT_TRUE(inSidebar.contains(line.group->serverID));
            ++inSidebar[line.group->serverID];
        }
    }
    for (auto it = inSidebar.cbegin(); it != inSidebar.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << qPrintable(uuidText(it.key()));

    // The overview: one card per server in its section, and the grids'
    // lengths are theirs.
    QHash<QUuid, int> inOverview = expected;
    const InfrastructureOverviewSnapshot& snapshot = page->input().snapshot;
    for (const PVEOverviewCardModel& card : snapshot.pveCards) {
        ASSERT_TRUE(inOverview.contains(card.serverID));
        ++inOverview[card.serverID];
    }
    for (const LinuxOverviewCardModel& card : snapshot.linuxCards) {
        ASSERT_TRUE(inOverview.contains(card.serverID));
        ++inOverview[card.serverID];
    }
    for (auto it = inOverview.cbegin(); it != inOverview.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << qPrintable(uuidText(it.key()));
    ASSERT_TRUE(page->pveGrid() && page->linuxGrid());
    EXPECT_EQ(page->pveGrid()->count(), 40);
    EXPECT_EQ(page->linuxGrid()->count(), 200);

    // Scrolled to the end, the last server's card is made, once, showing it.
    QScrollBar* bar = page->scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTRY_VERIFY(page->linuxGrid()->cardIndexes().contains(199));
    QSet<QUuid> shownCards;
    for (LinuxOverviewSummaryCard* card : page->linuxCards()) {
        EXPECT_FALSE(shownCards.contains(card->card().serverID));
        shownCards.insert(card->card().serverID);
    }
    const auto* last = static_cast<LinuxOverviewSummaryCard*>(page->linuxGrid()->cardAt(199));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->card().serverID, snapshot.linuxCards.last().serverID);
}

TEST(MainWindow, TheVisualFixtureRunOpensOnTheAssistantAtItsWidth)
{
    Fixture fixture;
    TarnwickApp::Options options = offline();
    options.fixture = FixtureDecision{.fixtureMode = true, .visualWindowWidth = 1200.0};
    TarnwickApp app(fixture.defaults, fixture.secrets, options);
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant());
    EXPECT_EQ(app.mainWindow().size(), QSize(1200, 700));
    EXPECT_FALSE(app.mainWindow().toolbar()->isVisible());
}

TEST(MainWindow, EverySidebarRowShowsItsPage)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Open the Linux server's group so its module rows are listed.
    app.navigation().navigate(NavigationRoute::linuxProcesses(kLinuxID));
    window.sidebar()->flushPendingChanges();

    int destinations = 0;
    // A copy: selecting a row rebuilds the sidebar's lines.
    const QList<SidebarLine> lines = window.sidebar()->lines();
    for (const SidebarLine& line : lines) {
        if (!line.destination)
            continue;
        ++destinations;
        SCOPED_TRACE(line.key.toStdString());
        app.navigation().select(*line.destination);
        QCoreApplication::processEvents();
        QWidget* page = window.currentDetailWidget();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(app.navigation().route(), line.destination->route());
        auto* state = qobject_cast<ContentUnavailableView*>(page);
        // The cluster's page and the Linux server's page put items into the
        // window's toolbar while they are shown, and only they.
        const QList<QAction*> toolbarActions = window.toolbar()->actions();
        const auto inToolbar = [&](const QString& name) {
            return std::any_of(toolbarActions.begin(), toolbarActions.end(),
                               [&](QAction* action) { return action->objectName() == name; });
        };
        EXPECT_EQ(inToolbar(QStringLiteral("clusterCredentials")), qobject_cast<PVEClusterDetailView*>(page) != nullptr);
        EXPECT_EQ(inToolbar(QStringLiteral("askAssistant")), qobject_cast<LinuxServerWorkspaceView*>(page) != nullptr);
        if (auto* linuxPage = qobject_cast<LinuxServerWorkspaceView*>(page)) {
            // The assistant's item stands in the toolbar (its text follows
            // the module), no longer on the page.
            auto* ask = qobject_cast<QAbstractButton*>(window.toolbar()->widgetForAction(linuxPage->assistantAction()));
            ASSERT_TRUE(ask);
            EXPECT_TRUE(ask->isVisible());
            EXPECT_EQ(ask->text(), linuxPage->assistantAction()->text());
            EXPECT_FALSE(ask->text().isEmpty());
            EXPECT_TRUE(linuxPage->findChildren<QAbstractButton*>(QStringLiteral("askAssistant")).isEmpty());
        }
        if (auto* cluster = qobject_cast<PVEClusterDetailView*>(page)) {
            // The cluster's page offers its credential in the toolbar,
            // before the window's own items.
            auto* credentials = qobject_cast<QAbstractButton*>(
                window.toolbar()->widgetForAction(cluster->credentialsAction()));
            ASSERT_TRUE(credentials);
            EXPECT_TRUE(credentials->isVisible());
            EXPECT_EQ(credentials->text(), QStringLiteral("连接配置"));
            const auto position = [&](const QString& name) {
                for (int i = 0; i < toolbarActions.size(); ++i) {
                    if (toolbarActions[i]->objectName() == name
                        || (window.toolbar()->widgetForAction(toolbarActions[i])
                            && window.toolbar()->widgetForAction(toolbarActions[i])->objectName() == name))
                        return i;
                }
                return -1;
            };
            EXPECT_GE(position(QStringLiteral("clusterAssistant")), 0);
            EXPECT_LT(position(QStringLiteral("clusterAssistant")), position(QStringLiteral("clusterCredentials")));
            EXPECT_LT(position(QStringLiteral("clusterCredentials")), position(QStringLiteral("toolbarRefresh")));
            EXPECT_TRUE(cluster->findChildren<QAbstractButton*>(QStringLiteral("clusterCredentials")).isEmpty())
                << "the page itself no longer carries the item";
            credentials->click();
            auto* sheet = window.findChild<PVEAuthenticationSheet*>();
            ASSERT_TRUE(sheet) << "the credential sheet opens over the window";
            EXPECT_TRUE(sheet->isVisible());
            EXPECT_EQ(sheet->server().id, line.destination->route().id());
            sheet->cancel();
            QCoreApplication::processEvents();
        }
        if (state) {
            // A page still to come names itself.
            EXPECT_FALSE(state->title().isEmpty());
            EXPECT_TRUE(state->title().endsWith(QStringLiteral("尚未提供"))) << state->title().toStdString();
        } else if (auto* assistant = qobject_cast<AIAssistantWorkspaceView*>(page)) {
            // The assistant's page: its toolbar and conversation column.
            EXPECT_TRUE(assistant->newConversationButton()->isVisible());
            EXPECT_TRUE(assistant->messageArea()->isVisible());
        } else {
            EXPECT_TRUE(page == window.overviewPage() || page == window.terminalPage()
                        || qobject_cast<LinuxServerWorkspaceView*>(page) || qobject_cast<RemoteDesktopHubView*>(page)
                        || qobject_cast<PVEClusterDetailView*>(page));
        }
        // Never a blank column: the page paints something on the canvas.
        const QImage shot = page->grab().toImage();
        EXPECT_GT(test::distinctColors(shot), 2);
    }
    // The fixed rows, the cluster, and the Linux server with its modules.
    EXPECT_GE(destinations, 4 + 1 + 6);
}

// Counts the paint events of a widget and of every widget inside it.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* watched) : watched_(watched) { QCoreApplication::instance()->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && receiver->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(receiver);
            if (widget == watched_ || watched_->isAncestorOf(widget))
                ++paints;
        }
        return false;
    }

private:
    QWidget* watched_;
};

TEST(MainWindow, APageDestroyedAfterItLeftRepaintsNothingOfTheShownPage)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    // The shown page holds still (no appearance runs), so that any paint
    // of it while the left page goes comes from that.
    app.appearance().setReduceMotionOverride(true);
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The hub is no server's page: it is destroyed a moment after it left,
    // while it still sits hidden in the column, where the shown page is. It
    // is held meanwhile, so that it goes after the shown page is laid out
    // however long that takes.
    window.holdRetiredPages(true);
    app.navigation().navigate(NavigationRoute::remoteDesktop());
    const QPointer<QWidget> hub = window.currentDetailWidget();
    ASSERT_TRUE(qobject_cast<RemoteDesktopHubView*>(hub.data()));
    app.navigation().navigate(NavigationRoute::overview());
    QWidget* shown = window.currentDetailWidget();
    ASSERT_EQ(shown, window.overviewPage());
    // Laid out (well before the hub goes).
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(hub) << "a held page went";
    ASSERT_EQ(hub->geometry(), shown->geometry()) << "the left page covers the shown one's place";
    PaintCount counter(shown);

    // Until the hub goes, turn by turn; then the turns that would paint
    // what its going marked.
    window.holdRetiredPages(false);
    int before = 0;
    QElapsedTimer clock;
    clock.start();
    while (hub && clock.elapsed() < 30000) {
        before = counter.paints;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_FALSE(hub) << "the hub was not destroyed";
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(counter.paints, before) << "destroying the hidden page repainted the shown page";
    EXPECT_TRUE(shown->isVisible());
    // The column holding the pages takes updates again.
    auto* column = window.findChild<QWidget*>(QStringLiteral("detailColumn"));
    ASSERT_NE(column, nullptr);
    for (QWidget* child : column->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(child->updatesEnabled()) << child->metaObject()->className();
}

TEST(MainWindow, APageThatLeavesIsKeptWhileRecentElseDestroyedAMomentLater)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Pages built for a route, left one after the other as fast as the
    // routes come; the selections come from outside any event delivery.
    // Six server pages (the cluster's four resources are four pages) and
    // the hub, which is no server's page.
    using R = InfrastructureResource;
    const QList<NavigationRoute> routes = {
        NavigationRoute::linuxServer(kLinuxID),         NavigationRoute::pveCluster(kPVEID),
        NavigationRoute::remoteDesktop(),               NavigationRoute::pveResource(kPVEID, R::cpu),
        NavigationRoute::pveResource(kPVEID, R::memory), NavigationRoute::pveResource(kPVEID, R::storage),
        NavigationRoute::pveResource(kPVEID, R::network), NavigationRoute::terminalWorkspace()};
    // Held while the routes come, however long a busy machine takes to
    // build their pages: the moment is counted from the last of them.
    window.holdRetiredPages(true);
    QList<QPointer<QWidget>> left;
    for (const NavigationRoute& route : routes) {
        QWidget* before = window.currentDetailWidget();
        app.navigation().navigate(route);
        QWidget* shown = window.currentDetailWidget();
        ASSERT_NE(shown, before);
        if (before && before != window.overviewPage() && before != window.terminalPage()
            && before != window.directoryPage()) {
            // Out of sight at once.
            EXPECT_FALSE(before->isVisible());
            left.append(before);
        }
    }
    ASSERT_EQ(left.size(), 7);
    ASSERT_EQ(MainWindow::recentPageLimit, 4);
    // The hub and the oldest server pages beyond the limit go a moment
    // later; the newest server pages stay, hidden, oldest first.
    const QList<QPointer<QWidget>> destroyed = {left[0], left[1], left[2]};
    const QList<QWidget*> kept = {left[3], left[4], left[5], left[6]};
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const auto& p) { return p; })) << "a held page went";
    QElapsedTimer clock;
    clock.start();
    window.holdRetiredPages(false);
    const auto allGone = [&] {
        return std::all_of(destroyed.begin(), destroyed.end(), [](const auto& p) { return !p; });
    };
    while (!allGone() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(allGone());
    EXPECT_GE(clock.elapsed(), MainWindow::retiredPageDelay.count() / 2);
    EXPECT_TRUE(test::holdsFor([&] { return std::all_of(left.begin() + 3, left.end(), [](const auto& p) { return p; }); },
                               int(2 * MainWindow::retiredPageDelay.count())));
    EXPECT_EQ(window.recentPages(), kept);
    for (QWidget* page : kept)
        EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(window.currentDetailWidget(), window.terminalPage());
    EXPECT_TRUE(window.terminalPage()->isVisible());

    // A recent page's route shows that page again; it is no longer among
    // the recent pages while shown, and goes back among them when it leaves.
    app.navigation().navigate(NavigationRoute::pveResource(kPVEID, R::memory));
    EXPECT_EQ(window.currentDetailWidget(), kept[1]);
    EXPECT_TRUE(kept[1]->isVisible());
    EXPECT_EQ(window.recentPages(), (QList<QWidget*>{kept[0], kept[2], kept[3]}));
    app.navigation().navigate(NavigationRoute::overview());
    EXPECT_EQ(window.recentPages(), (QList<QWidget*>{kept[0], kept[2], kept[3], kept[1]}));
}

TEST(MainWindow, ARecentPageShowsAgainOnlyWithItsServersRecordAsItIsNow)
{
    enum class Change { rename, otherHost, removal, boxOpen };
    const struct {
        const char* name;
        Change change;
        // Whether the server's route shows the same page again.
        bool samePage;
    } cases[] = {
        {"renamed while away", Change::rename, true},
        {"another host while away", Change::otherHost, false},
        {"removed while away", Change::removal, false},
        {"left with a box open over it", Change::boxOpen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        TarnwickApp app(fixture.defaults, fixture.secrets, offline());
        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        app.navigation().navigate(NavigationRoute::linuxServer(kLinuxID));
        QPointer<LinuxServerWorkspaceView> page = qobject_cast<LinuxServerWorkspaceView*>(window.currentDetailWidget());
        ASSERT_TRUE(page);
        QPointer<QMessageBox> box;
        if (c.change == Change::boxOpen) {
            box = new QMessageBox(QMessageBox::Information, QStringLiteral("note"), QStringLiteral("open"),
                                  QMessageBox::Ok, page);
            box->setWindowModality(Qt::WindowModal);
            box->open();
        }
        app.navigation().navigate(NavigationRoute::pveCluster(kPVEID));
        ManagedServer record = *app.directory().server(kLinuxID);
        if (c.change == Change::rename) {
            record.name = QStringLiteral("web-01-renamed");
            app.directory().updateServer(record);
        } else if (c.change == Change::otherHost) {
            record.host = QStringLiteral("192.0.2.99");
            app.directory().updateServer(record);
        } else if (c.change == Change::removal) {
            app.directory().removeServer(kLinuxID);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(window.recentPages().contains(page.data()), c.samePage);
        if (!c.samePage) {
            // Retired: gone a moment later, with what was open over it.
            EXPECT_TRUE(test::waitUntil([&] { return !page && !box; }));
        }
        if (c.change == Change::removal)
            continue;

        app.navigation().navigate(NavigationRoute::linuxServices(kLinuxID));
        auto* shown = qobject_cast<LinuxServerWorkspaceView*>(window.currentDetailWidget());
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown == page.data(), c.samePage);
        // The record and the module as they are now.
        EXPECT_EQ(shown->server(), *app.directory().server(kLinuxID));
        EXPECT_EQ(shown->module(), LinuxServerModule::services);
        EXPECT_TRUE(window.windowTitle().contains(shown->server().name)) << window.windowTitle().toStdString();
        EXPECT_TRUE(shown->isVisible());
    }
}

TEST(MainWindow, LimitsAndToolbarFollowTheRoute)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.toolbar()->isVisible());

    app.navigation().navigate(NavigationRoute::assistant());
    EXPECT_FALSE(window.toolbar()->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return window.minimumSize() == MainWindow::assistantMinimumContentSize; }));
    window.resize(800, 660);
    EXPECT_TRUE(test::waitUntil([&] { return window.size() == QSize(800, 660); }));

    // Leaving the assistant raises the minimum and grows the window.
    app.navigation().navigate(NavigationRoute::overview());
    EXPECT_TRUE(window.toolbar()->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return window.minimumSize() == MainWindow::minimumContentSize; }));
    EXPECT_TRUE(test::waitUntil([&] {
        return window.width() >= MainWindow::minimumContentSize.width()
            && window.height() >= MainWindow::minimumContentSize.height();
    }));
}

// A screen of 1600 x 1000 pixels at 150 %: 1067 x 667 points, less than the
// window's minimum off the assistant's page. Run as a child of the test
// below, on an offscreen screen of that size at that scale.
constexpr const char* kSmallScreenVariable = "TW_MAIN_WINDOW_SMALL_SCREEN";

TEST(MainWindowSmallScreenChild, EveryPageFitsTheScreenWithItsControlsReachable)
{
    if (qEnvironmentVariableIsEmpty(kSmallScreenVariable))
        GTEST_SKIP() << "runs as the child of MainWindow.OnASmallScreenAtALargeScaleEveryPageFitsTheScreen";
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect area = window.screen()->availableGeometry();
    ASSERT_LT(area.height(), MainWindow::minimumContentSize.height()) << "not the small screen";
    const auto wholeOnScreen = [&] { return area.contains(window.frameGeometry()); };
    for (const NavigationRoute& route :
         {NavigationRoute::overview(), NavigationRoute::assistant(), NavigationRoute::linuxServices(kLinuxID),
          NavigationRoute::assistant()}) {
        app.navigation().navigate(route);
        EXPECT_TRUE(test::waitUntil(wholeOnScreen)) << "frame " << window.frameGeometry().width() << "x"
                                                    << window.frameGeometry().height() << " in " << area.width()
                                                    << "x" << area.height();
        EXPECT_LE(window.minimumSize().width(), area.width());
        EXPECT_LE(window.minimumSize().height(), area.height());
    }
    // The user makes the window as small as it goes: still whole, and the
    // composer's send button and the page's header on screen.
    window.resize(window.minimumSize());
    EXPECT_TRUE(test::waitUntil(wholeOnScreen));
    auto* page = qobject_cast<AIAssistantWorkspaceView*>(window.currentDetailWidget());
    ASSERT_TRUE(page);
    test::processPendingEvents();
    QAbstractButton* send = page->composer()->sendButton();
    ASSERT_TRUE(send && send->isVisible());
    const QRect sendOnScreen(send->mapToGlobal(QPoint(0, 0)), send->size());
    EXPECT_TRUE(area.contains(sendOnScreen)) << sendOnScreen.x() << "," << sendOnScreen.y();
    EXPECT_TRUE(area.contains(page->mapToGlobal(QPoint(page->width() - 1, 0))));
}

TEST(MainWindow, OnASmallScreenAtALargeScaleEveryPageFitsTheScreen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString screens = dir.filePath(QStringLiteral("screens.json"));
    QFile file(screens);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"screens":[{"name":"small","x":0,"y":0,"width":1600,"height":1000,)"
               R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
    file.close();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kSmallScreenVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=MainWindowSmallScreenChild.*")});
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(MainWindow, TerminalRequestsFollowTheRoute)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // On a Proxmox cluster's page the terminal button shows the workspace.
    app.navigation().navigate(NavigationRoute::pveCluster(kPVEID));
    window.findChild<QToolButton*>(QStringLiteral("toolbarTerminal"))->click();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::terminalWorkspace());
    EXPECT_EQ(window.currentDetailWidget(), window.terminalPage());

    // The menu's posted request does the same from the overview.
    app.navigation().navigate(NavigationRoute::overview());
    app.commandNotifications().postOpenTerminal();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::terminalWorkspace());

    // A focused Linux page's own terminal action wins over the route.
    // (A route change withdraws a page's actions, so they are published
    // after it.)
    int opened = 0;
    app.navigation().navigate(NavigationRoute::overview());
    window.setLinuxWorkspaceCommands(LinuxWorkspaceCommandActions{{}, {}, [&] { ++opened; }, {}, false});
    window.findChild<QToolButton*>(QStringLiteral("toolbarTerminal"))->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(app.navigation().route(), NavigationRoute::overview());
}

// A cluster's page, as the program shows it, is drawn on the canvas of its
// own size: painted directly the first time, then copied from the picture
// kept for every cluster page, with nothing of what lies below showing.
TEST(MainWindow, AClusterPageShowsItsCanvasAlsoWhenCopiedFromTheKeptPicture)
{
    Fixture fixture;
    // Two clusters: the second's page is another page of the kind.
    const QUuid second = *parseUuid(QStringLiteral("5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A03"));
    fixture.defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(R"([
  {"id":"5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A02","name":"pve-cluster","kind":"pve","host":"https://192.0.2.20:8006",
   "port":8006,"username":"root@pam","allowInsecureTLS":true},
  {"id":"5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A03","name":"pve-second","kind":"pve","host":"https://192.0.2.21:8006",
   "port":8006,"username":"root@pam","allowInsecureTLS":true}
])"));
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto clusterPage = [&] {
        auto* page = qobject_cast<PVEClusterDetailView*>(window.currentDetailWidget());
        return page ? page : window.currentDetailWidget()->findChild<PVEClusterDetailView*>();
    };
    for (const QUuid& cluster : {kPVEID, second}) {
        SCOPED_TRACE(cluster == kPVEID ? "painted" : "copied");
        app.navigation().navigate(NavigationRoute::pveCluster(cluster));
        ASSERT_TRUE(test::waitUntil([&] { return clusterPage() && clusterPage()->isVisible(); }));
        PVEClusterDetailView* page = clusterPage();
        EXPECT_EQ(page->windowTitle(), cluster == kPVEID ? QStringLiteral("pve-cluster") : QStringLiteral("pve-second"));
        QCoreApplication::processEvents();
        // What the window shows of the page, and the canvas painted directly.
        const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint at = page->mapTo(&window, QPoint(0, 0));
        QImage canvas(page->size(), QImage::Format_RGB32);
        canvas.fill(Qt::red);
        {
            QPainter p(&canvas);
            TWCanvas::paintCanvas(p, QRectF(page->rect()), colorSchemeOf(page), false);
        }
        // The page's margins (its content starts further in) are the canvas.
        int apart = 0;
        for (int x = 0; x < page->width(); ++x) {
            for (const int y : {0, 1, 2, page->height() - 2, page->height() - 1})
                apart += !test::colorsClose(shown.pixel(at + QPoint(x, y)), canvas.pixel(x, y), 2);
        }
        for (int y = 0; y < page->height(); ++y) {
            for (const int x : {0, 1, 2, page->width() - 2, page->width() - 1})
                apart += !test::colorsClose(shown.pixel(at + QPoint(x, y)), canvas.pixel(x, y), 2);
        }
        EXPECT_EQ(apart, 0);
        // The picture painted aside lands before the page is shown again.
        surfacePicturePool()->waitForDone();
        QCoreApplication::processEvents();
    }
}

TEST(MainWindow, SearchAndAddRequestsReachTheirSheets)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSignalSpy searches(&window, &MainWindow::searchRequested);
    QSignalSpy additions(&window, &MainWindow::addServerRequested);

    window.searchField()->setText(QStringLiteral("web"));
    QTest::keyClick(window.searchField(), Qt::Key_Return);
    app.commandNotifications().postSearch();
    ASSERT_EQ(searches.size(), 2);
    EXPECT_EQ(searches.at(0).at(0).toString(), QStringLiteral("web"));
    // The search sheet opens once with the toolbar's query, and a chosen
    // result opens its route.
    auto* sheet = qobject_cast<GlobalSearchSheet*>(window.globalSearch());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(window.findChildren<GlobalSearchSheet*>().size(), 1);
    EXPECT_EQ(sheet->query(), QStringLiteral("web"));
    int row = 0;
    while (row < sheet->results()->count() && !(sheet->results()->item(row)->flags() & Qt::ItemIsSelectable))
        ++row;
    ASSERT_LT(row, sheet->results()->count());
    sheet->choose(row);
    EXPECT_EQ(app.navigation().route(), NavigationRoute::linuxServer(kLinuxID));
    app.commandNotifications().postAddServer();
    window.findChild<QToolButton*>(QStringLiteral("toolbarAdd"))->click();
    EXPECT_EQ(additions.size(), 2);
}

TEST(MainWindow, RemovingTheShownServerMovesTheRouteToTheOverview)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app.navigation().navigate(NavigationRoute::linuxFiles(kLinuxID));
    EXPECT_TRUE(app.navigation().expandedLinuxServers().contains(kLinuxID));

    app.directory().removeServer(kLinuxID);
    EXPECT_TRUE(test::waitUntil([&] { return app.navigation().route() == NavigationRoute::overview(); }));
    EXPECT_EQ(window.currentDetailWidget(), window.overviewPage());
    EXPECT_FALSE(app.navigation().expandedLinuxServers().contains(kLinuxID));
}

TEST(MainWindow, CredentialBannerFollowsTheKeyringsLockState)
{
    // The banner's action asks the keyring to unlock (its own prompt), then
    // the probe runs again and all servers are refreshed, whatever the user
    // answered. The one saved server answers on loopback (a closed port), so
    // the refresh stays on this machine.
    struct Case {
        const char* name;
        bool refusesUnlock;
        bool bannerAfter;
    };
    const Case cases[] = {
        {"the user unlocks", false, false},
        {"the user dismisses the prompt", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(R"([
          {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"127.0.0.1",
           "port":1,"username":"root","allowInsecureTLS":false}])"));
        fixture.defaults->setData(ServerDirectoryStore::rdpDirectoryKey, QByteArray("[]"));
        fixture.secrets->insert(KeychainManager::sshPasswordService, uuidText(kLinuxID), "{}");
        fixture.secrets->setLocked(true);
        fixture.secrets->setRefusesUnlock(c.refusesUnlock);
        TarnwickApp::Options options = offline();
        options.monitorLinuxServers = false;
        TarnwickApp app(fixture.defaults, fixture.secrets, options);
        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        CredentialAuthorizationBanner& banner = *window.credentialBanner();
        ASSERT_TRUE(test::waitUntil([&] { return banner.isVisible(); }));
        EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("credentialBannerTitle"))->text(),
                  QStringLiteral("密钥环已锁定，无法读取已保存的服务器密码"));
        EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("credentialBannerDetail"))->text(),
                  QStringLiteral("保存服务器密码的密钥环集合已锁定。点「立即解锁」后，在桌面弹出的密钥环窗口中输入它的"
                                 "密码；解锁后会重新检查并刷新所有服务器。"));
        EXPECT_EQ(banner.unlockButton()->text(), QStringLiteral("立即解锁"));
        // The probe fetches no server secret.
        const auto secretReads = [&] {
            size_t reads = 0;
            for (const auto& call : fixture.secrets->calls())
                reads += call.operation == MemorySecretStore::Operation::read
                         && (call.service == KeychainManager::sshPasswordService
                             || call.service == KeychainManager::service
                             || call.service == KeychainManager::passwordService);
            return reads;
        };
        EXPECT_EQ(secretReads(), 0u);
        EXPECT_FALSE(app.directory().runtime().status(kLinuxID).reachability.lastCheck.has_value());

        // The prompt stays up until the gate opens: the window goes on
        // meanwhile, with the button disabled and no probe run.
        QSemaphore gate;
        fixture.secrets->setResponder([&gate](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            if (call.operation == MemorySecretStore::Operation::unlock)
                gate.tryAcquire(1, 10000);
            return std::nullopt;
        });
        int probes = 0;
        size_t readsAtProbe = 0;
        QObject::connect(&window, &MainWindow::credentialAuthorizationChanged, &window, [&] {
            ++probes;
            readsAtProbe = secretReads();
        });
        banner.unlockButton()->click();
        EXPECT_TRUE(banner.isUnlocking());
        EXPECT_FALSE(banner.unlockButton()->isEnabled());
        EXPECT_TRUE(test::holdsFor([&] { return probes == 0 && banner.isVisible(); }, 200));
        gate.release();

        ASSERT_TRUE(test::waitUntil([&] { return probes == 1; }));
        EXPECT_EQ(fixture.secrets->callCount(MemorySecretStore::Operation::unlock), 1u);
        EXPECT_EQ(readsAtProbe, 0u) << "the probe fetched a server secret";
        EXPECT_EQ(window.credentialAuthorizationNeeded(), c.bannerAfter);
        EXPECT_EQ(banner.isVisible(), c.bannerAfter);
        EXPECT_TRUE(banner.unlockButton()->isEnabled());
        EXPECT_TRUE(test::waitUntil([&] { return app.directory().runtime().status(kLinuxID).reachability.lastCheck.has_value(); }))
            << "the refresh of all servers followed the probe";
        EXPECT_EQ(fixture.secrets->isLocked(), c.bannerAfter);
        fixture.secrets->setResponder({});
    }
}

// With a thousand saved servers the terminal home's card grid is as tall as
// its rows and shows no scroll bar of its own: the home's page alone
// scrolls, down to the last card. The page's bar keeps the window's thin
// look and follows the stored appearance; the grid stays without a bar when
// the new appearance styles it again.
TEST(MainWindow, TerminalHomeScrollsAThousandCardsWithItsPageAlone)
{
    constexpr int count = 1000;
    Fixture fixture;
    QJsonArray servers;
    for (int i = 0; i < count; ++i) {
        servers.append(QJsonObject{{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                                   {QStringLiteral("name"), QStringLiteral("node-%1").arg(i, 4, 10, QLatin1Char('0'))},
                                   {QStringLiteral("kind"), QStringLiteral("linux")},
                                   {QStringLiteral("host"), QStringLiteral("192.0.2.%1").arg(1 + i % 250)},
                                   {QStringLiteral("port"), 22},
                                   {QStringLiteral("username"), QStringLiteral("root")},
                                   {QStringLiteral("allowInsecureTLS"), false}});
    }
    fixture.defaults->setData(ServerDirectoryStore::serverDirectoryKey, QJsonDocument(servers).toJson());
    fixture.defaults->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("light"));
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(int(app.directory().servers().size()), count);

    window.findChild<QToolButton*>(QStringLiteral("toolbarTerminal"))->click();
    ASSERT_EQ(window.currentDetailWidget(), window.terminalPage());
    auto* home = window.terminalPage()->findChild<TerminalHomeView*>();
    ASSERT_TRUE(home);
    TerminalQuickConnectGrid* grid = home->quickConnectGrid();
    ASSERT_TRUE(test::waitUntil([&] { return grid->isVisible() && grid->count() == count; }));
    QScrollArea* page = nullptr;
    for (QWidget* up = grid->parentWidget(); up && !page; up = up->parentWidget())
        page = qobject_cast<QScrollArea*>(up);
    ASSERT_TRUE(page);

    const auto styledIn = [](QScrollBar* bar, ColorScheme scheme) {
        const auto look = ThinScrollBarStyle::lookOf(bar);
        return look && look->handle == TW::inkTertiary().resolve(scheme);
    };
    const auto settled = [&](ColorScheme scheme) {
        return styledIn(page->verticalScrollBar(), scheme) && styledIn(grid->verticalScrollBar(), scheme)
            && grid->height() == grid->heightForWidth(grid->width()) && page->verticalScrollBar()->maximum() > 0;
    };
    const auto expectOnlyThePageScrolls = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(grid->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(grid->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_FALSE(grid->verticalScrollBar()->isVisible());
        EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());
        EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0) << "the grid scrolls inside its page";
        EXPECT_EQ(page->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        EXPECT_TRUE(page->verticalScrollBar()->isVisible());
        // The wheel over the cards leaves them where they are and goes on
        // to the page (an event the grid does not take).
        const QPoint over = grid->viewport()->rect().center();
        QWheelEvent wheel(over, grid->viewport()->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(grid->viewport(), &wheel);
        EXPECT_EQ(grid->verticalScrollBar()->value(), 0);
        EXPECT_FALSE(wheel.isAccepted()) << "the grid took the wheel";
        // At the page's end the last card lies whole inside the page.
        page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        const QRect last = grid->partRect(count - 1, TerminalQuickConnectGrid::Part::card);
        ASSERT_FALSE(last.isEmpty());
        const QRect shown(grid->viewport()->mapTo(page->viewport(), last.topLeft()), last.size());
        EXPECT_TRUE(page->viewport()->rect().contains(shown)) << "last card at " << shown.y();
        page->verticalScrollBar()->setValue(0);
    };
    ASSERT_TRUE(test::waitUntil([&] { return settled(ColorScheme::light); }));
    expectOnlyThePageScrolls("light");

    fixture.defaults->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("dark"));
    ASSERT_TRUE(test::waitUntil([&] { return settled(ColorScheme::dark); }));
    expectOnlyThePageScrolls("dark");
    fixture.defaults->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("light"));
}

// The remote desktop page's saved desktops: a list as tall as its rows on a
// page that scrolls; with many desktops the list shows no bar and keeps
// nothing to scroll of its own.
TEST(MainWindow, RemoteDesktopCardsScrollWithTheirPageAlone)
{
    constexpr int count = 60;
    Fixture fixture;
    QJsonArray desktops;
    for (int i = 0; i < count; ++i) {
        desktops.append(QJsonObject{
            {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("displayName"), QStringLiteral("desk-%1").arg(i)},
            {QStringLiteral("host"), QStringLiteral("192.0.2.%1").arg(1 + i)},
            {QStringLiteral("port"), 3389},
            {QStringLiteral("username"), QStringLiteral("admin")},
            {QStringLiteral("initialResolution"),
             QJsonObject{{QStringLiteral("width"), 1920}, {QStringLiteral("height"), 1080}}},
            {QStringLiteral("qualityProfile"), QStringLiteral("automatic")},
            {QStringLiteral("updatedAt"), 787000000}});
    }
    fixture.defaults->setData(ServerDirectoryStore::rdpDirectoryKey, QJsonDocument(desktops).toJson());
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app.navigation().navigate(NavigationRoute::remoteDesktop());
    auto* list = window.findChild<QListView*>(QStringLiteral("desktopList"));
    ASSERT_TRUE(list);
    test::waitUntil([&] { return list->isVisible() && list->model()->rowCount() == count; });
    ASSERT_TRUE(list->isVisible()) << window.currentDetailWidget()->metaObject()->className();
    ASSERT_EQ(list->model()->rowCount(), count);
    auto* bridge = window.findChild<DesktopScrollAppearanceBridge*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(test::waitUntil([&] { return bridge->isConfigured(list); })) << (list->window() == &window);
    QCoreApplication::processEvents();
    EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(list->verticalScrollBar()->isVisible());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0) << "the list scrolls inside its page";
}

TEST(MainWindow, RendersInBothAppearances)
{
    // The stored appearance decides the window's colours (light last: the
    // application's palette stays as the other tests expect it).
    QImage pictures[2];
    int i = 0;
    for (const char* mode : {"dark", "light"}) {
        Fixture fixture;
        fixture.defaults->setString(QStringLiteral("com.tarnwick.macos.appearance"), QString::fromLatin1(mode));
        TarnwickApp app(fixture.defaults, fixture.secrets, offline());
        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        app.navigation().navigate(NavigationRoute::linuxServer(kLinuxID));
        window.sidebar()->flushPendingChanges();
        QCoreApplication::processEvents();
        pictures[i] = window.grab().toImage();
        EXPECT_TRUE(pictures[i].save(renderFolder() + QStringLiteral("/main-window-%1.png").arg(QLatin1String(mode))));
        // The pages paint: more than a bare canvas.
        EXPECT_GT(test::distinctColors(pictures[i]), 16);
        ++i;
    }
    // The canvas under the sidebar and the page differs between the two.
    const QPoint inSidebar(20, pictures[0].height() - 20);
    const QPoint inPage(pictures[0].width() - 40, pictures[0].height() - 40);
    EXPECT_FALSE(test::colorsClose(pictures[0].pixel(inSidebar), pictures[1].pixel(inSidebar), 40));
    EXPECT_FALSE(test::colorsClose(pictures[0].pixel(inPage), pictures[1].pixel(inPage), 40));
}

TEST(MainWindow, ReachabilityTextFollowsTheRuntimeStatus)
{
    EXPECT_EQ(ServerDirectoryPage::reachability(nullptr).tone, ServerDirectoryPage::ReachabilityTone::unknown);
    // Only the outcome saved by the last run is known.
    ServerRuntimeStatus status;
    status.reachability.lastReachable = true;
    EXPECT_EQ(ServerDirectoryPage::reachability(&status).tone, ServerDirectoryPage::ReachabilityTone::positive);
    status.transport = ServerTransportPhase::checking;
    EXPECT_EQ(ServerDirectoryPage::reachability(&status).tone, ServerDirectoryPage::ReachabilityTone::checking);
    status.transport = ServerTransportPhase::unreachable;
    EXPECT_EQ(ServerDirectoryPage::reachability(&status).text, QStringLiteral("不可达"));
}

TEST(MainWindow, RemovingAServerDeletesItsSecrets)
{
    Fixture fixture;
    const QString account = QStringLiteral("0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01");
    const QString other = QStringLiteral("5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A02");
    fixture.secrets->insert(KeychainManager::sshPasswordService, account, "{}");
    fixture.secrets->insert(KeychainManager::passwordService, account, "{}");
    fixture.secrets->insert(KeychainManager::service, account, "{}");
    fixture.secrets->insert(KeychainManager::service, other, "{}");

    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.directory().removeServer(*parseUuid(account));
    ASSERT_TRUE(test::waitUntil([&] { return fixture.secrets->itemCount() == 1; }));
    EXPECT_TRUE(fixture.secrets->item(KeychainManager::service, other).has_value());
    EXPECT_EQ(app.directory().servers().size(), 1);
}

TEST(MainWindow, AddAndEditOpenTheServerEditor)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();

    Q_EMIT app.mainWindow().directoryPage()->addServerRequested();
    auto sheets = app.mainWindow().findChildren<ServerEditorSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_FALSE(sheets.front()->isEditing());
    sheets.front()->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return app.mainWindow().findChildren<ServerEditorSheet*>().isEmpty(); }));

    Q_EMIT app.mainWindow().directoryPage()->editServerRequested(*parseUuid(u"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));
    sheets = app.mainWindow().findChildren<ServerEditorSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_TRUE(sheets.front()->isEditing());
    EXPECT_EQ(sheets.front()->makeServer().name, QStringLiteral("web-01"));
}

// A real attempt with an address glibc would read as 0.0.0.1: the editor
// says the address does not resolve, not that a host key is invalid, and
// nothing goes out on the network.
TEST(MainWindow, AnAddressThatDoesNotResolveReadsAsSuchInTheEditor)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    Q_EMIT app.mainWindow().directoryPage()->addServerRequested();
    const auto sheets = app.mainWindow().findChildren<ServerEditorSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    ServerEditorSheet* sheet = sheets.front();
    const auto field = [sheet](const char* name) { return sheet->findChild<QLineEdit*>(QString::fromLatin1(name)); };
    field("name")->setText(QStringLiteral("typo"));
    field("host")->setText(QStringLiteral("0.0.1"));
    field("username")->setText(QStringLiteral("ops"));
    field("password")->setText(QStringLiteral("pw"));
    sheet->save();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isTesting() && sheet->errorMessage().has_value(); }, 20000));
    EXPECT_EQ(sheet->errorMessage(), SSHConnectionError::network(SSHConnectionError::NetworkCause::hostNotFound).userMessage());
    EXPECT_FALSE(sheet->errorMessage()->contains(DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::invalidPublicKey).userMessage()));
    EXPECT_EQ(app.directory().linuxServers().size(), 1) << "nothing was added";
    sheet->cancel();
}

TEST(MainWindow, AnUnreadableRecordIsKeptAndNamedInTheWindow)
{
    Fixture fixture;
    // The second record lacks "allowInsecureTLS": it does not read.
    fixture.defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(R"([
      {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
       "port":22,"username":"root","allowInsecureTLS":false},
      {"id":"5C1F2A4B-7E8D-4F60-8A1B-3C2D4E5F6A02","name":"broken-node","kind":"linux","host":"192.0.2.11",
       "port":22,"username":"root"}
    ])"));
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));

    EXPECT_EQ(app.mainWindow().directoryPage()->serverRowCount(), 1);
    const auto labels = app.mainWindow().overviewPage()->findChildren<QLabel*>();
    const bool named = std::any_of(labels.begin(), labels.end(), [](const QLabel* label) {
        return label->isVisible() && label->text().contains(QStringLiteral("broken-node"));
    });
    EXPECT_TRUE(named);

    // Adding a server keeps the unreadable record in the stored list.
    ManagedServer added = app.directory().servers().front();
    added.id = makeUuid();
    added.name = QStringLiteral("web-02");
    app.directory().updateServer(added);
    app.directory().flushWrites();
    const auto stored = fixture.defaults->data(ServerDirectoryStore::serverDirectoryKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contains("broken-node"));
    EXPECT_TRUE(stored->contains("web-02"));
}

namespace {

// The threads of this process that drive an SSH connection.
int sshWorkerThreads()
{
    int count = 0;
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile name(tasks.next() + QStringLiteral("/comm"));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == QByteArray(sshWorkerThreadName))
            ++count;
    }
    return count;
}

} // namespace

// A terminal opened from the sidebar for a server that accepts the
// connection and never answers: closing the window stops the attempt at
// once (the host-key check would otherwise wait for its own time limit of
// fifteen seconds) and leaves no connection thread running.
TEST(MainWindow, ClosingTheWindowStopsATerminalConnectStartedFromTheSidebar)
{
    test::SilentListener silent;
    ASSERT_TRUE(silent.isListening());
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());

    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("silent");
    server.kind = ServerKind::linux;
    server.host = QStringLiteral("127.0.0.1");
    server.port = silent.port();
    server.username = QStringLiteral("ops");
    const QString key =
        QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO94NxTNm+1dgWkHQyVRzPdkIskp4eBAGN+SAhWJVSH3");
    waitFor(app.services().sshHostTrust()->storage().saveApprovedHostKey(key, server.host, server.port, std::nullopt));
    waitFor(app.keychain().saveSSHCredential(
        {server.host, server.port, server.username, QStringLiteral("pw"), key, Date::now()}, uuidText(server.id)));
    app.directory().updateServer(server);

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int before = sshWorkerThreads();
    window.performSidebarAction(SidebarAction::openLinuxTerminal(server.id));
    ASSERT_TRUE(test::waitUntil([&] { return sshWorkerThreads() > before; }));
    EXPECT_EQ(window.sidebarActions()->runningCount(), 1);

    window.close();
    EXPECT_EQ(window.sidebarActions()->runningCount(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return sshWorkerThreads() == before; }, 3000));
    // Nothing was opened or reported for the stopped action.
    EXPECT_FALSE(window.sidebarActions()->errorMessage());
    EXPECT_FALSE(app.terminalWorkspace().firstSession(server.id, std::nullopt));
    EXPECT_NE(app.navigation().route(), NavigationRoute::terminalWorkspace());
}

TEST(MainWindow, CtrlQQuitsFromEitherPage)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    int quits = 0;
    window.setQuitHandler([&] { ++quits; });
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);

    // On the terminal page too, and with Ctrl+Shift+Q, which a terminal
    // passes on to the window.
    app.navigation().navigate(NavigationRoute::terminalWorkspace());
    QCoreApplication::processEvents();
    target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST(MainWindow, ALinuxServersPagePublishesItsCommandsWhileShown)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(window.linuxWorkspaceCommands().has_value());

    app.navigation().navigate(NavigationRoute::linuxServer(kLinuxID));
    auto* page = qobject_cast<LinuxServerWorkspaceView*>(window.currentDetailWidget());
    ASSERT_NE(page, nullptr);
    EXPECT_NE(qobject_cast<LinuxServerOverviewView*>(page->moduleView()), nullptr);
    ASSERT_TRUE(window.linuxWorkspaceCommands().has_value());
    EXPECT_FALSE(window.linuxWorkspaceCommands()->canToggleInspector);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("web-01 · 概览 — Tarnwick"));

    // Another module of the same server keeps the page.
    app.navigation().navigate(NavigationRoute::linuxProcesses(kLinuxID));
    EXPECT_EQ(window.currentDetailWidget(), page);
    EXPECT_EQ(page->module(), LinuxServerModule::processes);
    ASSERT_TRUE(window.linuxWorkspaceCommands().has_value());

    // Leaving the server withdraws them.
    app.navigation().navigate(NavigationRoute::overview());
    EXPECT_FALSE(window.linuxWorkspaceCommands().has_value());
}

TEST(MainWindow, ASavedServersPageTakesItsNewRecordInPlaceAndAnotherHostGetsANewPage)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    using Shows = std::function<bool(QWidget* page, const QString& name)>;
    const Shows inLabels = [](QWidget* page, const QString& name) {
        const auto labels = page->findChildren<QLabel*>();
        return std::any_of(labels.begin(), labels.end(), [&](const QLabel* label) {
            return label->isVisible() && label->text().contains(name);
        });
    };
    const Shows inOverviewTitle = [](QWidget* page, const QString& name) {
        auto* overview = page->findChild<LinuxServerOverviewView*>();
        return overview && overview->titleText() == name;
    };
    const Shows inClusterHero = [](QWidget* page, const QString& name) {
        auto* hero = page->findChild<QLabel*>(QStringLiteral("heroName"));
        return hero && hero->text() == name && page->windowTitle() == name;
    };
    const Shows inDockerHeadline = [](QWidget* page, const QString& name) {
        auto* header = page->findChild<DockerDashboardHeader*>();
        return header && header->model().detail.contains(name);
    };

    const struct {
        const char* name;
        NavigationRoute route;
        QUuid server;
        Shows shows;
    } cases[] = {
        {"Linux overview", NavigationRoute::linuxServer(kLinuxID), kLinuxID, inOverviewTitle},
        {"Linux resource", NavigationRoute::linuxResource(kLinuxID, InfrastructureResource::memory), kLinuxID,
         inLabels},
        {"Linux services", NavigationRoute::linuxServices(kLinuxID), kLinuxID, inLabels},
        {"Docker", NavigationRoute::linuxDocker(kLinuxID), kLinuxID, inDockerHeadline},
        {"cluster", NavigationRoute::pveCluster(kPVEID), kPVEID, inClusterHero},
        {"cluster resource", NavigationRoute::pveResource(kPVEID, InfrastructureResource::cpu), kPVEID, inLabels},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.navigation().navigate(c.route);
        QPointer<QWidget> page = window.currentDetailWidget();
        ASSERT_FALSE(qobject_cast<ContentUnavailableView*>(page.data()));
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("note"), QStringLiteral("stays"),
                                    QMessageBox::Ok, page);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        QPointer<QMessageBox> open = box;

        // Reachability checks (the runtime status) and a rename (the record)
        // change no page.
        app.directory().recordReachability(false, c.server);
        app.directory().recordReachability(true, c.server);
        ManagedServer record = *app.directory().server(c.server);
        record.name = QStringLiteral("renamed-%1").arg(++round);
        app.directory().updateServer(record);
        EXPECT_TRUE(test::holdsFor([&] { return page && window.currentDetailWidget() == page && open; },
                                   int(3 * MainWindow::retiredPageDelay.count())));
        EXPECT_TRUE(window.windowTitle().contains(record.name)) << window.windowTitle().toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return c.shows(page, record.name); }));

        // Another host is another server: a new page.
        record.host = (record.kind == ServerKind::pve ? QStringLiteral("https://192.0.2.%1:8006")
                                                      : QStringLiteral("192.0.2.%1"))
                          .arg(100 + round);
        app.directory().updateServer(record);
        EXPECT_NE(window.currentDetailWidget(), page.data());
        EXPECT_TRUE(test::waitUntil([&] { return !page && !open; }));
    }
}

TEST(MainWindow, RemoteDesktopRouteShowsTheHubWhichOpensDesktopWindows)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    app.navigation().navigate(NavigationRoute::remoteDesktop());
    auto* hub = qobject_cast<RemoteDesktopHubView*>(window.currentDetailWidget());
    ASSERT_TRUE(hub);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("远程桌面 — Tarnwick"));
    hub->desktopModel()->flushPendingChanges();
    ASSERT_EQ(hub->desktopModel()->rowCount(), 1);
    const ManagedRDPConnection desktop = hub->desktopModel()->rowAt(0);
    EXPECT_EQ(desktop.displayName, QStringLiteral("Windows 跳板机"));

    // One window per desktop: a second open brings the same window forward.
    hub->openDesktop(desktop);
    hub->openDesktop(desktop);
    EXPECT_EQ(app.remoteDesktopWindows().windowCount(), 1);
    EXPECT_TRUE(app.remoteDesktopWindows().window(RemoteDesktopWindowRoute::rdp(desktop.id)));
    EXPECT_FALSE(hub->errorAlert());

    // Another route and back: the page is built anew and still lists the desktop.
    app.navigation().navigate(NavigationRoute::overview());
    app.navigation().navigate(NavigationRoute::remoteDesktop());
    EXPECT_TRUE(qobject_cast<RemoteDesktopHubView*>(window.currentDetailWidget()));
}

TEST(MainWindow, RDPCredentialsAreWarmedUpWithoutPromptingPerSetOfDesktops)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, offline());
    const QString account = QStringLiteral("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C03");
    EXPECT_EQ(app.mainWindow().rdpWarmUpKey(), std::nullopt);
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    ASSERT_TRUE(test::waitUntil([&] { return fixture.secrets->readCount(RDPCredentialStore::service, account) == 1; }));
    for (const auto& call : fixture.secrets->calls())
        EXPECT_FALSE(call.allowsInteraction);
    EXPECT_EQ(app.mainWindow().rdpWarmUpKey(), (QList<QUuid>{QUuid(account)}));
    // The read counts when it starts on the worker; a load queued behind the
    // warm-up returns once the warm-up has recorded its answer.
    EXPECT_EQ(waitFor(app.services().rdpCredentials()->loadCredential(QUuid(account), false)).kind,
              RDPCredentialAccess::Kind::missing);
    EXPECT_EQ(fixture.secrets->readCount(RDPCredentialStore::service, account), 1u);

    // A change that keeps the identifiers starts nothing; a new desktop
    // warms up again (answered from the cache for the known one).
    ManagedRDPConnection renamed = app.directory().rdpConnections().front();
    renamed.displayName = QStringLiteral("Renamed");
    app.directory().upsertRDPConnection(renamed);
    ManagedRDPConnection added = renamed;
    added.id = QUuid::createUuid();
    added.displayName = QStringLiteral("Added");
    app.directory().upsertRDPConnection(added);
    ASSERT_TRUE(test::waitUntil(
        [&] { return fixture.secrets->readCount(RDPCredentialStore::service, added.id.toString(QUuid::WithoutBraces).toUpper()) == 1; }));
    EXPECT_EQ(fixture.secrets->readCount(RDPCredentialStore::service, account), 1u);
    EXPECT_EQ(app.mainWindow().rdpWarmUpKey()->size(), 2);
}
