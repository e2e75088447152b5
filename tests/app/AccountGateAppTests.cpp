// The account's views through the composition root, without an account
// service: the card at the sidebar's foot opening the window
// "personal-account", the gates around the main, terminal and
// remote-desktop windows while the workspace rests (their content hidden,
// never destroyed), and the account's foreground following the program's
// windows.
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "pve/RemoteDesktopWindowRoute.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/TarnwickCommands.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/TestSupport.h"
#include "terminal/views/TerminalWindowController.h"

#include <QAbstractButton>
#include <QLabel>
#include <QGuiApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

namespace tw {
namespace {

class AccountGateApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeApp();
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        ASSERT_TRUE(test::waitUntil([&] { return app->launchTaskFinished(); }, 30000));
    }
    void makeApp()
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.refreshProxmoxClusters = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        app = std::make_unique<TarnwickApp>(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(),
                                            options);
    }
    void TearDown() override
    {
        if (app && app->accountWorkspace().access() == DesktopAccountStorageAccess::suspended)
            app->accountWorkspace().resumeFromSuspension();
        app.reset();
        test::processPendingEvents();
    }

    DesktopSidebarAccountCard* card() const
    {
        return qobject_cast<DesktopSidebarAccountCard*>(app->mainWindow().sidebar()->accountCard());
    }

    QTemporaryDir folder;
    std::unique_ptr<TarnwickApp> app;
};

TEST_F(AccountGateApp, TheCardOpensThePersonalAccountWindowOnItsPages)
{
    ASSERT_NE(card(), nullptr);
    EXPECT_TRUE(card()->isVisible());
    // The card sits below the sidebar's list.
    const QWidget* list = reinterpret_cast<QWidget*>(app->mainWindow().sidebar()->list());
    EXPECT_GE(card()->mapTo(app->mainWindow().sidebar(), QPoint()).y(),
              list->mapTo(app->mainWindow().sidebar(), QPoint(0, list->height())).y());
    EXPECT_EQ(app->personalAccountWindow(), nullptr);

    card()->settingsButton()->click();
    TarnwickSettingsView* window = app->personalAccountWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->objectName(), QStringLiteral("personal-account"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("设置"));
    EXPECT_EQ(app->settingsRouter().selection(), DesktopSettingsDestination::general);
    EXPECT_TRUE(test::waitUntil([&] { return window->visibleSection() == DesktopSettingsDestination::general; }));
    EXPECT_EQ(app->settingsWindow(), nullptr) << "the settings window is another one";

    card()->profileButton()->click();
    EXPECT_EQ(app->personalAccountWindow(), window) << "the same window, brought forward";
    EXPECT_TRUE(test::waitUntil([&] { return window->visibleSection() == DesktopSettingsDestination::account; }));
}

TEST_F(AccountGateApp, EveryWindowRestsBehindItsGateAndComesBackWhole)
{
    DesktopAccountWorkspaceGate& gate = app->mainWindowGate();
    ASSERT_TRUE(gate.showsContent());
    QPointer<QWidget> content = gate.content();
    auto* toolbar = app->mainWindow().findChild<QToolBar*>(QStringLiteral("mainToolbar"));
    ASSERT_NE(toolbar, nullptr);
    EXPECT_TRUE(toolbar->isEnabled());

    // A terminal window (its session gone) and a remote-desktop window (its
    // desktop unknown), each in a gate of its own.
    TerminalWindow* terminal = app->terminalWindows().open(TerminalWindowRoute{makeUuid(), std::nullopt});
    ASSERT_NE(terminal, nullptr);
    auto* terminalGate = qobject_cast<DesktopAccountWorkspaceGate*>(terminal->window());
    ASSERT_NE(terminalGate, nullptr);
    EXPECT_EQ(terminalGate->windowTitle(), terminal->windowTitle());
    RemoteDesktopWindowSceneView* desktop = app->remoteDesktopWindows().open(RemoteDesktopWindowRoute::rdp(makeUuid()));
    ASSERT_NE(desktop, nullptr);
    auto* desktopGate = qobject_cast<DesktopAccountWorkspaceGate*>(desktop->window());
    ASSERT_NE(desktopGate, nullptr);
    QPointer<QWidget> terminalContent = terminal;

    waitFor(app->accountWorkspace().suspendForAuthentication());
    for (DesktopAccountWorkspaceGate* each : {&gate, terminalGate, desktopGate}) {
        EXPECT_FALSE(each->showsContent());
        EXPECT_EQ(each->shownStage(), DesktopAccountWorkspaceGate::Stage::paused);
    }
    ASSERT_NE(gate.accountColumn(), nullptr);
    EXPECT_TRUE(gate.accountColumn()->isVisible()) << "the main window's column with its card";
    EXPECT_NE(gate.accountColumn()->findChild<DesktopSidebarAccountCard*>(), nullptr);
    EXPECT_EQ(terminalGate->accountColumn(), nullptr);
    EXPECT_EQ(desktopGate->accountColumn(), nullptr);
    EXPECT_FALSE(toolbar->isEnabled());
    EXPECT_FALSE(app->mainWindow().commands()->addServerAction()->isEnabled());
    EXPECT_TRUE(content);
    EXPECT_TRUE(terminalContent);

    // "打开账号设置" opens the window "personal-account" on the account page.
    app->settingsRouter().setSelection(DesktopSettingsDestination::about);
    terminalGate->openSettingsButton()->click();
    ASSERT_NE(app->personalAccountWindow(), nullptr);
    EXPECT_EQ(app->settingsRouter().selection(), DesktopSettingsDestination::account);

    app->accountWorkspace().resumeFromSuspension();
    for (DesktopAccountWorkspaceGate* each : {&gate, terminalGate, desktopGate})
        EXPECT_TRUE(each->showsContent());
    EXPECT_EQ(gate.content(), content.data());
    EXPECT_EQ(terminalGate->content(), terminalContent.data());
    EXPECT_TRUE(toolbar->isEnabled());
    EXPECT_TRUE(app->mainWindow().commands()->addServerAction()->isEnabled());

    // A content that closes itself closes its window.
    desktop->close();
    EXPECT_TRUE(test::waitUntil([&] { return app->remoteDesktopWindows().windowCount() == 0; }));
    terminalGate->close();
    EXPECT_TRUE(test::waitUntil([&] { return app->terminalWindows().windowCount() == 0; }));
}

TEST_F(AccountGateApp, TheAccountsForegroundFollowsTheProgramsWindows)
{
    // The store hands its foreground to the coordinator it holds; the main
    // window's show set it from the program's state.
    const auto foreground = [&] { return app->personalAccount().authentication().isForeground(); };
    EXPECT_EQ(foreground(), QGuiApplication::applicationState() == Qt::ApplicationActive);
    // Every change of the program's state as the window system reports it
    // (no window of the program active: inactive; one active again).
    for (const Qt::ApplicationState state :
         {Qt::ApplicationInactive, Qt::ApplicationActive, Qt::ApplicationHidden, Qt::ApplicationActive}) {
        Q_EMIT qApp->applicationStateChanged(state);
        EXPECT_EQ(foreground(), state == Qt::ApplicationActive) << int(state);
    }
}

// The program before its main window's first show (its launch task waits
// for it).
class AccountGateAppBeforeShow : public AccountGateApp {
protected:
    void SetUp() override { makeApp(); }
};

TEST_F(AccountGateAppBeforeShow, AWindowShownWhileTheWorkspaceRestsComesUpBehindItsPanel)
{
    DesktopAccountWorkspaceGate& gate = app->mainWindowGate();
    auto* toolbar = app->mainWindow().findChild<QToolBar*>(QStringLiteral("mainToolbar"));
    ASSERT_NE(toolbar, nullptr);
    waitFor(app->accountWorkspace().suspendForAuthentication());
    EXPECT_FALSE(gate.showsContent());
    EXPECT_TRUE(gate.holdsContentInput());

    // Shown now: the panel with its column and card, and the toolbar greyed
    // out, from the first paint.
    app->showMainWindow();
    ASSERT_NE(gate.blockedView(), nullptr);
    EXPECT_TRUE(gate.blockedView()->isVisible());
    EXPECT_EQ(gate.blockedView()->geometry(), gate.rect());
    EXPECT_FALSE(toolbar->isEnabled());
    EXPECT_EQ(gate.titleLabel()->text(), DesktopAccountWorkspaceGate::title(DesktopAccountWorkspaceGate::Stage::paused));
    EXPECT_TRUE(gate.openSettingsButton()->isVisible());
    ASSERT_NE(gate.accountColumn(), nullptr);
    auto* columnCard = gate.accountColumn()->findChild<DesktopSidebarAccountCard*>();
    ASSERT_NE(columnCard, nullptr);
    EXPECT_TRUE(columnCard->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    EXPECT_EQ(gate.blockedView()->geometry(), gate.rect());
    ASSERT_TRUE(test::waitUntil([&] { return app->launchTaskFinished(); }, 30000));

    // The workspace back: the content, and the toolbar with it.
    app->accountWorkspace().resumeFromSuspension();
    EXPECT_TRUE(gate.showsContent());
    EXPECT_FALSE(gate.blockedView()->isVisible());
    EXPECT_TRUE(toolbar->isEnabled());
    EXPECT_TRUE(app->mainWindow().commands()->addServerAction()->isEnabled());
}

} // namespace
} // namespace tw
