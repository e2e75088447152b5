// The "服务器" menu: its titles and targets with and without a focused Linux
// server page, its shortcuts (also the Ctrl+Shift forms a terminal leaves
// to the window), and a closed workspace.
#include "foundation/MemorySecretStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/views/TarnwickCommands.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QCoroTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tw;

namespace {

struct MenuFixture {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    int probes = 0;
    // A probe answers after a moment, so a refresh is seen running.
    ServerDirectoryStore directory{*defaults, nullptr, [this](ManagedServer) -> QCoro::Task<bool> {
                                       ++probes;
                                       QTimer timer;
                                       timer.setSingleShot(true);
                                       timer.start(100);
                                       co_await qCoro(timer).waitForTimeout();
                                       co_return false;
                                   }};
    ShellCommandNotifications notifications;
    QWidget window;
    QLineEdit* field = new QLineEdit(&window);
    TarnwickCommands commands{directory, notifications, &window};
    QSignalSpy added{&notifications, &ShellCommandNotifications::addServerRequested};
    QSignalSpy searched{&notifications, &ShellCommandNotifications::searchRequested};
    QSignalSpy terminals{&notifications, &ShellCommandNotifications::openTerminalRequested};
    // The user's actions posted on the servers.
    QSignalSpy acted{&directory.runtime(), &ServerRuntimeStore::userActed};
    // What the focused page's actions were asked to do.
    QStringList pageCalls;
    QUuid linuxServerID;

    MenuFixture()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        ManagedServer server;
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("web");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("192.0.2.1");
        server.port = 22;
        directory.updateServer(server);
        linuxServerID = server.id;
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        field->setFocus();
    }

    LinuxWorkspaceCommandActions page(bool canToggleInspector)
    {
        return {[this] { pageCalls << QStringLiteral("refresh"); },
                [this] { pageCalls << QStringLiteral("search"); },
                [this] { pageCalls << QStringLiteral("terminal"); },
                [this] { pageCalls << QStringLiteral("inspector"); }, canToggleInspector};
    }

    int posted() const { return int(added.size() + searched.size() + terminals.size()); }
};

} // namespace

TEST(ServerMenu, WithoutAFocusedPageTheCommandsActOnTheWholeFleet)
{
    MenuFixture f;
    EXPECT_EQ(f.commands.menu()->title(), QStringLiteral("服务器"));
    EXPECT_EQ(f.commands.refreshAction()->text(), QStringLiteral("刷新所有服务器"));
    EXPECT_EQ(f.commands.searchAction()->text(), QStringLiteral("搜索…"));
    EXPECT_EQ(f.commands.addServerAction()->text(), QStringLiteral("添加服务器…"));
    EXPECT_FALSE(f.commands.toggleInspectorAction()->isEnabled());

    // Ctrl+key, and Ctrl+Shift+key as pressed inside a terminal.
    for (const Qt::KeyboardModifiers modifiers :
         {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::ControlModifier | Qt::ShiftModifier}) {
        f.added.clear();
        f.searched.clear();
        f.terminals.clear();
        QTest::keyClick(f.field, Qt::Key_N, modifiers);
        QTest::keyClick(f.field, Qt::Key_F, modifiers);
        QTest::keyClick(f.field, Qt::Key_T, modifiers);
        EXPECT_EQ(f.added.size(), 1);
        EXPECT_EQ(f.searched.size(), 1);
        EXPECT_EQ(f.terminals.size(), 1);
    }
    // Refresh probes the saved servers; disabled while that runs. It is the
    // user's action on every Linux server: failures held until the user acts
    // are lifted, so the monitoring builds their connections anew.
    QTest::keyClick(f.field, Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(test::waitUntil([&] { return f.probes == 1 && !f.directory.isRefreshing(); }));
    EXPECT_TRUE(f.pageCalls.isEmpty());
    ASSERT_EQ(f.acted.size(), 1);
    EXPECT_EQ(f.acted.front().front().value<QUuid>(), f.linuxServerID);
}

TEST(ServerMenu, AFocusedLinuxPageTakesTheCommandsAndNothingIsPosted)
{
    MenuFixture f;
    f.commands.setFocusedCommands(f.page(false));
    EXPECT_EQ(f.commands.refreshAction()->text(), QStringLiteral("刷新当前工作区"));
    EXPECT_EQ(f.commands.searchAction()->text(), QStringLiteral("搜索当前工作区"));
    EXPECT_FALSE(f.commands.toggleInspectorAction()->isEnabled());

    QTest::keyClick(f.field, Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(f.field, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClick(f.field, Qt::Key_T, Qt::ControlModifier);
    QTest::keyClick(f.field, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(f.pageCalls, (QStringList{QStringLiteral("refresh"), QStringLiteral("search"),
                                        QStringLiteral("terminal")}));
    EXPECT_EQ(f.probes, 0);
    // The page's own refresh speaks for its server.
    EXPECT_EQ(f.acted.size(), 0);
    // Adding a server never consults the page.
    QTest::keyClick(f.field, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(f.added.size(), 1);
    EXPECT_EQ(f.searched.size() + f.terminals.size(), 0);

    // The page republishes with its inspector available.
    f.commands.setFocusedCommands(f.page(true));
    EXPECT_TRUE(f.commands.toggleInspectorAction()->isEnabled());
    QTest::keyClick(f.field, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(f.pageCalls.last(), QStringLiteral("inspector"));

    // Withdrawn: back to the fleet.
    f.commands.setFocusedCommands(std::nullopt);
    EXPECT_EQ(f.commands.refreshAction()->text(), QStringLiteral("刷新所有服务器"));
}

TEST(ServerMenu, RefreshIsDisabledWhileTheDirectoryRefreshesInBothModes)
{
    MenuFixture f;
    f.commands.setFocusedCommands(f.page(true));
    f.directory.refresh();
    ASSERT_TRUE(f.directory.isRefreshing());
    EXPECT_FALSE(f.commands.refreshAction()->isEnabled());
    QTest::keyClick(f.field, Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(f.pageCalls.isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return !f.directory.isRefreshing(); }));
    EXPECT_TRUE(f.commands.refreshAction()->isEnabled());
}

TEST(ServerMenu, AClosedWorkspaceDisablesEveryItemAndShortcut)
{
    MenuFixture f;
    f.commands.setWorkspaceAllowed(false);
    for (QAction* action : f.commands.menu()->actions())
        if (!action->isSeparator()) {
            EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        }
    for (const Qt::Key key : {Qt::Key_N, Qt::Key_F, Qt::Key_T, Qt::Key_R})
        QTest::keyClick(f.field, key, Qt::ControlModifier);
    EXPECT_EQ(f.posted(), 0);
    EXPECT_EQ(f.probes, 0);

    // Told again with the same answer, then reopened: the items follow the
    // answer, not the number of times it was given.
    f.commands.setWorkspaceAllowed(false);
    EXPECT_FALSE(f.commands.addServerAction()->isEnabled());
    f.commands.setWorkspaceAllowed(true);
    EXPECT_TRUE(f.commands.addServerAction()->isEnabled());
    EXPECT_TRUE(f.commands.menu()->isEnabled());
    EXPECT_TRUE(f.commands.refreshAction()->isEnabled());
}
