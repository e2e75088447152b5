// The settings scene through the composition root: "设置…" (Ctrl+,) in the
// main window opens the one settings window with the program's stores, a
// second request brings the same window back, and a search and a row click
// in it reach the program's one router. The account state closes the
// main window's menu with the workspace.
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "foundation/Async.h"
#include "shell/SettingsRouter.h"
#include "shell/views/MainWindow.h"
#include "shell/views/MenuBarStatusTray.h"
#include "shell/views/TarnwickCommands.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "design/views/TWSearchField.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    return options;
}

} // namespace

TEST(SettingsScene, TheMainWindowsMenuOpensOneSettingsWindow)
{
    auto defaults = test::makeTemporarySettings();
    TarnwickApp app(defaults, std::make_shared<MemorySecretStore>(), offline());
    app.showMainWindow();
    MainWindow& main = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    main.activateWindow();

    // "设置…" sits in the menu bar with Ctrl+,.
    QAction* action = app.settingsAction();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("设置…"));
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    bool inMenuBar = false;
    for (QAction* menu : main.menuBar()->actions())
        inMenuBar = inMenuBar || (menu->menu() && menu->menu()->actions().contains(action));
    EXPECT_TRUE(inMenuBar);
    EXPECT_EQ(app.settingsWindow(), nullptr);

    action->trigger();
    TarnwickSettingsView* window = app.settingsWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwick 设置"));
    EXPECT_EQ(window->visibleSection(), DesktopSettingsDestination::account);
    // It opens whole within the screen's available area (the test screen is
    // smaller than the window's own size).
    ASSERT_NE(window->screen(), nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return window->screen()->availableGeometry().contains(window->frameGeometry()); }))
        << "frame " << window->frameGeometry().height() << " in " << window->screen()->availableGeometry().height();

    // Type a search, click a row: the program's router takes the choice.
    QLineEdit* search = window->searchField()->lineEdit();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("ai"));
    EXPECT_EQ(window->listedSections(),
              (QList<DesktopSettingsDestination>{DesktopSettingsDestination::models,
                                                 DesktopSettingsDestination::security}));
    QTest::mouseClick(window->row(DesktopSettingsDestination::security), Qt::LeftButton);
    EXPECT_EQ(app.settingsRouter().selection(), DesktopSettingsDestination::security);
    EXPECT_EQ(window->query(), QStringLiteral("ai"));
    auto* page = qobject_cast<SettingsFormPage*>(window->currentPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->destination(), DesktopSettingsDestination::security);

    // Closed and asked again (the shortcut this time): the same window, on
    // the same page.
    window->close();
    EXPECT_FALSE(window->isVisible());
    main.activateWindow();
    QTest::keyClick(&main, Qt::Key_Comma, Qt::ControlModifier);
    if (!window->isVisible())
        action->trigger(); // an offscreen platform without an active window drops the shortcut
    EXPECT_EQ(app.settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->visibleSection(), DesktopSettingsDestination::security);

    // The tray's "个人账户" stand-in: the router selects the account page and
    // the window shows it even over a search.
    QTest::keyClicks(search, QStringLiteral("osc"));
    app.settingsRouter().select(DesktopSettingsDestination::account);
    app.showSettingsWindow();
    EXPECT_EQ(app.settingsWindow(), window);
    EXPECT_EQ(window->query(), QString());
    EXPECT_EQ(window->visibleSection(), DesktopSettingsDestination::account);
}

TEST(SettingsScene, TheWorkspaceTestReachesTheMenusAndTheWindow)
{
    auto defaults = test::makeTemporarySettings();
    TarnwickApp app(defaults, std::make_shared<MemorySecretStore>(), offline());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    EXPECT_TRUE(app.personalAccount().workspaceOpen());
    QAction* refresh = app.mainWindow().commands()->refreshAction();
    EXPECT_TRUE(refresh->isEnabled());

    TarnwickSettingsView& window = app.showSettingsWindow();
    window.select(DesktopSettingsDestination::terminal);
    EXPECT_EQ(window.currentPage()->objectName(), QStringLiteral("settingsPage.terminal"));

    // The program's own workspace coordinator suspends and reopens the
    // workspace; the store, the menus and the window follow it.
    waitFor(app.accountWorkspace().suspendForAuthentication());
    ASSERT_EQ(app.accountWorkspace().access(), DesktopAccountStorageAccess::suspended);
    EXPECT_FALSE(app.personalAccount().workspaceOpen());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_EQ(window.currentPage()->objectName(), TarnwickSettingsView::pausedNoticeName());
    ASSERT_TRUE(app.accountWorkspace().resumeFromSuspension());
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(window.currentPage()->objectName(), QStringLiteral("settingsPage.terminal"));
}
