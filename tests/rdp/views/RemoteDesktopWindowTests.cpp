// The remote-desktop windows: one window per route, and the content of a
// window following the saved desktops of the directory.

#include "design/views/ContentUnavailableView.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

using namespace tw;

namespace {

// Follows a remote-desktop window from its route to its content and through to its closing.
// WindowFixture supplies a directory over temporary settings and two makers that return plain
// widgets and note what they were asked for, so a test changes the directory and reads the page,
// console or title that results. The scene tests cover the content of one window; the last test
// covers the controller that keeps one window per route. The makers point into the fixture, so
// each test declares the fixture first and it outlives the windows.
ManagedRDPConnection desktop(const QUuid& id, const QString& name)
{
    ManagedRDPConnection c;
    c.id = id;
    c.displayName = name;
    c.host = "desk.lan";
    c.username = "admin";
    c.initialResolution = {1280, 720};
    return c;
}

struct WindowFixture {
    // Declared before directory, whose initializer reads it: members are built in this order and
    // destroyed in reverse.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    // Consoles made, with the desktop each was made for.
    std::vector<std::pair<QPointer<QWidget>, ManagedRDPConnection>> consoles;
    std::vector<std::pair<QUuid, QString>> pveConsoles;

    RemoteDesktopWindowServices services()
    {
        RemoteDesktopWindowServices s;
        s.directory = &directory;
        s.makeRDPConsole = [this](const ManagedRDPConnection& connection, QWidget* parent) {
            auto* console = new QWidget(parent);
            consoles.emplace_back(console, connection);
            return console;
        };
        s.makePVEConsole = [this](const QUuid& server, const QString& instance, QWidget* parent) {
            pveConsoles.emplace_back(server, instance);
            return new QWidget(parent);
        };
        return s;
    }
};

} // namespace

TEST(RemoteDesktopWindowSceneView, RdpContentFollowsTheDirectory)
{
    WindowFixture f;
    const QUuid id = QUuid::createUuid();
    RemoteDesktopWindowSceneView scene(RemoteDesktopWindowRoute::rdp(id), f.services());
    ASSERT_NE(scene.unavailablePage(), nullptr) << "no saved desktop with the id";
    EXPECT_EQ(scene.unavailablePage()->title(), "RDP 连接不再可用");
    EXPECT_EQ(scene.unavailablePage()->description(), "该连接已被删除或配置尚未保存。请从主窗口重新配置。");
    // The minimum size holds even while the window shows just the page.
    EXPECT_GE(scene.minimumWidth(), 720);
    EXPECT_GE(scene.minimumHeight(), 480);
    EXPECT_TRUE(scene.windowTitle().isEmpty());

    // Two desktops with the id: the first in the directory's order is shown.
    auto first = desktop(id, "Office");
    f.directory.upsertRDPConnection(first);
    // Has an id of its own, so the window takes no notice and consoles stays at one entry.
    f.directory.upsertRDPConnection(desktop(QUuid::createUuid(), "Other"));
    ASSERT_EQ(f.consoles.size(), 1u);
    EXPECT_EQ(scene.console(), f.consoles[0].first.data());
    EXPECT_EQ(f.consoles[0].second.displayName, "Office");
    EXPECT_EQ(scene.windowTitle(), "Office");

    // Renaming keeps the console (and so its model) and retitles the window.
    first.displayName = "Office 2";
    f.directory.upsertRDPConnection(first);
    EXPECT_EQ(f.consoles.size(), 1u);
    EXPECT_EQ(scene.console(), f.consoles[0].first.data());
    EXPECT_EQ(scene.windowTitle(), "Office 2");

    // Deleting turns the window into the unavailable page; the console goes.
    f.directory.removeRDPConnection(id);
    EXPECT_EQ(scene.console(), nullptr);
    ASSERT_NE(scene.unavailablePage(), nullptr);
    // The scene lets go of the console at once, but the widget itself may be destroyed later, so
    // its end is waited for.
    EXPECT_TRUE(test::waitUntil([&] { return f.consoles[0].first.isNull(); }));

    // Saved again: a new console.
    f.directory.upsertRDPConnection(first);
    ASSERT_EQ(f.consoles.size(), 2u);
    EXPECT_EQ(scene.console(), f.consoles[1].first.data());
}

TEST(RemoteDesktopWindowSceneView, ProxmoxRoutesAlwaysGoToTheConsoleResolver)
{
    WindowFixture f;
    const QUuid unknownServer = QUuid::createUuid();
    RemoteDesktopWindowSceneView scene(RemoteDesktopWindowRoute::pveConsole(unknownServer, "qemu/100"), f.services());
    ASSERT_EQ(f.pveConsoles.size(), 1u);
    // The server is in no directory, yet its id and instance reach the maker unchanged.
    EXPECT_EQ(f.pveConsoles[0], std::pair(unknownServer, QStringLiteral("qemu/100")));
    EXPECT_NE(scene.console(), nullptr);
    EXPECT_EQ(scene.unavailablePage(), nullptr);

    auto services = f.services();
    services.makePVEConsole = nullptr;
    RemoteDesktopWindowSceneView interim(RemoteDesktopWindowRoute::pveConsole(unknownServer, "qemu/100"), services);
    // With no maker to ask, the route falls back to the page instead of an empty window.
    ASSERT_NE(interim.unavailablePage(), nullptr);
    EXPECT_EQ(interim.unavailablePage()->title(), "PVE 控制台 尚未提供");
}

TEST(RemoteDesktopWindowController, OneWindowPerRouteAndReopenRaisesIt)
{
    WindowFixture f;
    RemoteDesktopWindowController windows(f.services());
    const QUuid id = QUuid::createUuid();
    f.directory.upsertRDPConnection(desktop(id, "Office"));

    auto* window = windows.open(RemoteDesktopWindowRoute::rdp(id));
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->size(), RemoteDesktopWindowSceneView::defaultSize);
    EXPECT_EQ(windows.open(RemoteDesktopWindowRoute::rdp(id)), window);
    EXPECT_EQ(windows.windowCount(), 1);

    // The same id as a Proxmox server is another window.
    auto* console = windows.open(RemoteDesktopWindowRoute::pveConsole(id, "lxc/200"));
    EXPECT_NE(console, window);
    EXPECT_EQ(windows.windowCount(), 2);

    // Taken before close(), because the plain pointer dangles once the closed window is destroyed.
    QPointer<RemoteDesktopWindowSceneView> closed = window;
    window->close();
    EXPECT_TRUE(test::waitUntil([&] { return closed.isNull(); }));
    EXPECT_EQ(windows.window(RemoteDesktopWindowRoute::rdp(id)), nullptr);
    EXPECT_EQ(windows.windowCount(), 1);
    auto* reopened = windows.open(RemoteDesktopWindowRoute::rdp(id));
    // The address is not compared with the old one: the new window may be given the freed memory,
    // so an equal pointer would prove nothing.
    EXPECT_NE(reopened, nullptr);
    EXPECT_EQ(windows.windowCount(), 2);
}
