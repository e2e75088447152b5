// The program's main window with a fixture directory: it opens offscreen at
// its default size, lists the saved servers and desktops, and removing a
// server takes its secrets out of the keyring.
#include "app/TarnwickApp.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/ServerEditorSheet.h"
#include "pve/base/PVECredentialRevisionStore.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerDirectoryPage.h"
#include "terminal/views/TerminalWorkspaceView.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tw;

namespace {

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

} // namespace

TEST(MainWindow, OpensWithTheDirectoryAtItsDefaultSize)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, {.refreshAtLaunch = false});
    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(window.size(), MainWindow::defaultSize);
    EXPECT_EQ(window.minimumSize(), MainWindow::minimumContentSize);
    EXPECT_EQ(window.directoryPage()->serverRowCount(), 2);
    EXPECT_EQ(window.directoryPage()->desktopRowCount(), 1);
    EXPECT_EQ(app.directory().servers().front().name, QStringLiteral("pve-cluster"));

    const QString folder = qEnvironmentVariable("TW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/render/app");
    QDir().mkpath(folder);
    const QImage shot = window.grab().toImage();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(folder + QStringLiteral("/main-window.png")));

    // The picker's other page is the terminal workspace, empty at first.
    window.showPage(MainWindow::Page::terminal);
    EXPECT_TRUE(window.terminalPage()->isVisible());
    EXPECT_FALSE(window.directoryPage()->isVisible());
    EXPECT_TRUE(window.terminalPage()->showsEmptyState());
    EXPECT_TRUE(window.grab().toImage().save(folder + QStringLiteral("/main-window-terminal.png")));
}

TEST(MainWindow, ReachabilityTextFollowsTheRuntimeStatus)
{
    ManagedServer server;
    server.lastReachable = true;
    ServerRuntimeStatus status;
    EXPECT_EQ(ServerDirectoryPage::reachability(server, nullptr).tone, ServerDirectoryPage::ReachabilityTone::positive);
    status.transport = ServerTransportPhase::checking;
    EXPECT_EQ(ServerDirectoryPage::reachability(server, &status).tone, ServerDirectoryPage::ReachabilityTone::checking);
    status.transport = ServerTransportPhase::unreachable;
    EXPECT_EQ(ServerDirectoryPage::reachability(server, &status).text, QStringLiteral("不可达"));
    server.lastReachable.reset();
    EXPECT_EQ(ServerDirectoryPage::reachability(server, nullptr).tone, ServerDirectoryPage::ReachabilityTone::unknown);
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

    TarnwickApp app(fixture.defaults, fixture.secrets, {.refreshAtLaunch = false});
    app.directory().removeServer(*parseUuid(account));
    ASSERT_TRUE(test::waitUntil([&] { return fixture.secrets->itemCount() == 1; }));
    EXPECT_TRUE(fixture.secrets->item(KeychainManager::service, other).has_value());
    EXPECT_EQ(app.directory().servers().size(), 1);
}

TEST(MainWindow, AddAndEditOpenTheServerEditor)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, {.refreshAtLaunch = false});
    app.showMainWindow();

    Q_EMIT app.mainWindow().directoryPage()->addServerRequested();
    auto sheets = app.mainWindow().findChildren<AddServerSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_FALSE(sheets.front()->isEditing());
    sheets.front()->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return app.mainWindow().findChildren<AddServerSheet*>().isEmpty(); }));

    Q_EMIT app.mainWindow().directoryPage()->editServerRequested(*parseUuid(u"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));
    sheets = app.mainWindow().findChildren<AddServerSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_TRUE(sheets.front()->isEditing());
    EXPECT_EQ(sheets.front()->makeServer().name, QStringLiteral("web-01"));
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
    TarnwickApp app(fixture.defaults, fixture.secrets, {.refreshAtLaunch = false});
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));

    EXPECT_EQ(app.mainWindow().directoryPage()->serverRowCount(), 1);
    const auto labels = app.mainWindow().directoryPage()->findChildren<QLabel*>();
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

TEST(MainWindow, CtrlQQuitsFromEitherPage)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, fixture.secrets, {.refreshAtLaunch = false});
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
    window.showPage(MainWindow::Page::terminal);
    QCoreApplication::processEvents();
    target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}
