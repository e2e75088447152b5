// The sidebar as the user meets it: which sections and empty states it
// shows, what a click on each kind of row does to the route and the groups,
// the group row's menu and the removal of a server with its secrets.

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "shell/NavigationCoordinator.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/views/ServerSidebar.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "shell/views/SidebarTestSupport.h"

#include <QAbstractButton>
#include <QListView>
#include <QMenu>
#include <QPaintEvent>
#include <QRegion>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tw;

namespace {

using Kind = SidebarLine::Kind;

// The order of the members carries the lifetimes: the directory is made from the settings, the
// coordinator takes the expansion store, and the sidebar takes the coordinator and the directory.
// Destruction runs backwards, so the sidebar goes before what it refers to.
struct SidebarFixture {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::unique_ptr<ServerDirectoryStore> directory = test::makeDirectory(*settings);
    test::MemoryExpansion expansion;
    NavigationCoordinator navigation{NavigationRoute::overview(), expansion};
    std::unique_ptr<ServerSidebar> sidebar;
    // The snapshots last handed to the sidebar.
    QHash<QUuid, PVEClusterSnapshot> snapshots;

    // The servers are saved before the sidebar exists, so its first build already contains them; a
    // test that wants to see an update has to make it after construction. The fixed window size
    // decides which rows are in view, which the repaint tests rely on.
    explicit SidebarFixture(const QList<ManagedServer>& servers = {})
    {
        for (const ManagedServer& s : servers)
            directory->updateServer(s);
        sidebar = std::make_unique<ServerSidebar>(navigation, *directory);
        sidebar->resize(280, 720);
        sidebar->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
        sidebar->flushPendingChanges();
    }

    QList<Kind> kinds() const
    {
        QList<Kind> out;
        for (const SidebarLine& line : sidebar->lines())
            out.append(line.kind);
        return out;
    }

    // Gives a reference into the sidebar's own list, to be read before the next change to the
    // rows. An unknown key records a failure and yields an empty line, so the test can go on
    // without an invalid reference.
    const SidebarLine& line(const QString& key) const
    {
        for (const SidebarLine& l : sidebar->lines())
            if (l.key == key)
                return l;
        ADD_FAILURE() << "no line " << key.toStdString();
        static const SidebarLine none;
        return none;
    }

    // Flushes first, because a row's place depends on changes not yet applied to the list. The
    // rectangle is in the coordinates of the list's viewport and holds until rows above it come or
    // go.
    QRect rectOf(const QString& key) const
    {
        sidebar->flushPendingChanges();
        return sidebar->lineRect(sidebar->rowOf(key));
    }

    QPoint middleOf(const QString& key) const
    {
        sidebar->flushPendingChanges();
        return sidebar->lineRect(sidebar->rowOf(key)).center();
    }

    // The flush before the click settles the rows under the position; the one after it makes the
    // outcome readable through line() and lines(). The event goes to the viewport, which is where
    // a Qt item view receives the mouse.
    void click(QPoint position)
    {
        sidebar->flushPendingChanges();
        QTest::mouseClick(sidebar->list()->viewport(), Qt::LeftButton, {}, position);
        sidebar->flushPendingChanges();
    }
    void click(const QString& key) { click(middleOf(key)); }

    // Keeps a copy, which expectSameAsFullBuild() later gives to a fresh sidebar. A test that
    // makes this comparison has to come through here, since calling the sidebar directly leaves
    // the copy behind. The new hash replaces the old one as a whole.
    void setSnapshots(QHash<QUuid, PVEClusterSnapshot> next)
    {
        snapshots = next;
        sidebar->setSnapshots(std::move(next));
    }
};

QString headerKey(SidebarPresentation::SectionID id)
{
    return QStringLiteral("section:%1").arg(int(id));
}

} // namespace

TEST(ServerSidebar, SectionsAndEmptyStatesFollowTheSavedServers)
{
    const ManagedServer pve = test::sidebarServer(QStringLiteral("集群"), ServerKind::pve);
    const ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer db = test::sidebarServer(QStringLiteral("db"), ServerKind::linux);
    struct Case {
        const char* label;
        QList<ManagedServer> servers;
        // Five lines are there whatever is saved: the label and four destinations. A section adds
        // its header when it has a server, so {pve} gives 5 + 1 + 1 = 7 lines and {web, pve, db}
        // gives 5 + 2 + 3 = 10, with the cluster first although web was saved before it.
        QList<Kind> kinds;
        bool call;
    } cases[] = {
        {"no server",
         {},
         {Kind::workspaceLabel, Kind::navigation, Kind::navigation, Kind::navigation, Kind::navigation},
         true},
        {"only Proxmox",
         {pve},
         {Kind::workspaceLabel, Kind::navigation, Kind::navigation, Kind::navigation, Kind::navigation,
          Kind::sectionHeader, Kind::group},
         false},
        {"both kinds",
         {web, pve, db},
         {Kind::workspaceLabel, Kind::navigation, Kind::navigation, Kind::navigation, Kind::navigation,
          Kind::sectionHeader, Kind::group, Kind::sectionHeader, Kind::group, Kind::group},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SidebarFixture f(c.servers);
        EXPECT_EQ(f.kinds(), c.kinds);
        EXPECT_EQ(f.sidebar->showsFirstServerCall(), c.call);
        EXPECT_EQ(f.line(QStringLiteral("section:primary")).title, QStringLiteral("工作区"));
    }

    SidebarFixture f({web, pve, db});
    EXPECT_EQ(f.line(headerKey(SidebarPresentation::SectionID::pveClusters)).title, QStringLiteral("PVE 集群"));
    EXPECT_EQ(f.line(headerKey(SidebarPresentation::SectionID::pveClusters)).count, 1);
    EXPECT_EQ(f.line(headerKey(SidebarPresentation::SectionID::linuxServers)).count, 2);
    // A Linux group's second line is its endpoint; a cluster's has none.
    EXPECT_EQ(f.line(ServerSidebar::groupKey(web.id)).subtitle, QStringLiteral("ops@10.0.0.7:22"));
    EXPECT_FALSE(f.line(ServerSidebar::groupKey(pve.id)).subtitle);
    // The first cluster snapshot turns the empty state into guest rows.
    f.navigation.toggleExpansionOfPVECluster(pve.id);
    EXPECT_EQ(f.line(QStringLiteral("informational:") + uuidText(pve.id)).row.title, QStringLiteral("暂无集群数据"));
    PVEClusterSnapshot snapshot;
    snapshot.instances = {{QStringLiteral("qemu/101"), 101, QStringLiteral("vm"), {}, PVEGuestKind::qemu,
                           QStringLiteral("running")}};
    // Goes to the sidebar directly and is read without a flush, so the new guest has to be found
    // in lines() at once.
    f.sidebar->setSnapshots({{pve.id, snapshot}});
    const SidebarLine& guest =
        f.line(ServerSidebar::destinationKey(SidebarDestination::pveInstance(pve.id, QStringLiteral("qemu/101"))));
    EXPECT_EQ(guest.kind, Kind::destination);
    EXPECT_EQ(guest.indentation, 22);

    // Adding the first server hides the call to action.
    SidebarFixture empty;
    QSignalSpy add(empty.sidebar.get(), &ServerSidebar::addServerRequested);
    const auto buttons = empty.sidebar->firstServerCall()->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 1);
    buttons.front()->click();
    EXPECT_EQ(add.size(), 1);
    empty.directory->updateServer(web);
    empty.sidebar->flushPendingChanges();
    EXPECT_FALSE(empty.sidebar->showsFirstServerCall());
}

// A cluster's refresh rebuilds only the clusters' rows; the Linux servers'
// rows it takes over must still follow an edited server and the language.
TEST(ServerSidebar, ClusterRefreshesKeepLinuxRowsCurrent)
{
    const ManagedServer pve = test::sidebarServer(QStringLiteral("集群"), ServerKind::pve);
    ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    SidebarFixture f({pve, web});
    f.navigation.toggleExpansionOfPVECluster(pve.id);
    f.navigation.toggleExpansionOfLinuxServer(web.id);
    // A new vmid in each call (101, 102, 103) gives the cluster a different guest row, so there is
    // a real change to bring in and the refresh is not a repeat of the last one.
    auto refresh = [&](int vmid) {
        PVEClusterSnapshot snapshot;
        snapshot.instances = {{QStringLiteral("qemu/%1").arg(vmid), vmid, QStringLiteral("vm"), {}, PVEGuestKind::qemu,
                               QStringLiteral("running")}};
        f.sidebar->setSnapshots({{pve.id, snapshot}});
        f.sidebar->flushPendingChanges();
    };
    const QString terminalKey = ServerSidebar::actionKey(SidebarAction::openLinuxTerminal(web.id));
    refresh(101);
    EXPECT_EQ(f.line(ServerSidebar::groupKey(web.id)).serverName, QStringLiteral("web"));

    web.name = QStringLiteral("web-renamed");
    f.directory->updateServer(web);
    f.sidebar->flushPendingChanges();
    // By now the rename has been applied; the refresh must not bring back the line as it stood
    // when the Linux rows were first built.
    refresh(102);
    EXPECT_EQ(f.line(ServerSidebar::groupKey(web.id)).serverName, QStringLiteral("web-renamed"));
    EXPECT_EQ(f.line(ServerSidebar::groupKey(web.id)).row.title, QStringLiteral("web-renamed"));
    EXPECT_EQ(f.line(terminalKey).row.title, QStringLiteral("终端"));

    // No separate flush follows the change of language: the refresh has to deliver the English
    // titles, both in the section's header and in the open group's rows.
    test::installPrivateLanguageSettings()->setString(QStringLiteral("language"), QStringLiteral("en"));
    refresh(103);
    EXPECT_EQ(f.line(headerKey(SidebarPresentation::SectionID::linuxServers)).title, QStringLiteral("Linux Servers"));
    EXPECT_EQ(f.line(terminalKey).row.title, QStringLiteral("Terminal"));
    // Puts fresh settings in place of those holding "en"; tests that run later in this process
    // expect the Chinese titles.
    test::installPrivateLanguageSettings();
}

TEST(ServerSidebar, ClicksSelectDestinationsToggleGroupsAndRunActions)
{
    const ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    SidebarFixture f({web});
    QSignalSpy actions(f.sidebar.get(), &ServerSidebar::actionRequested);
    QSignalSpy add(f.sidebar.get(), &ServerSidebar::addServerRequested);
    const QString group = ServerSidebar::groupKey(web.id);

    f.click(ServerSidebar::destinationKey(SidebarDestination::assistant()));
    EXPECT_EQ(f.navigation.route(), NavigationRoute::assistant());
    EXPECT_TRUE(f.line(ServerSidebar::destinationKey(SidebarDestination::assistant())).isSelected);
    EXPECT_FALSE(f.line(ServerSidebar::destinationKey(SidebarDestination::overview())).isSelected);

    // The group's open button opens the server's page without opening the group.
    f.click(group);
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxServer(web.id));
    EXPECT_TRUE(f.line(group).isSelected);
    EXPECT_FALSE(f.line(group).isExpanded);
    // The label, four destinations, the Linux header and the closed group, which is therefore row
    // 6.
    EXPECT_EQ(f.sidebar->lines().size(), 7);

    // The chevron opens the group (kept by the coordinator's store) and its
    // six rows follow it, indented.
    f.click(f.sidebar->chevronRect(f.sidebar->rowOf(group)).center());
    EXPECT_TRUE(f.line(group).isExpanded);
    EXPECT_EQ(f.expansion.sets.value(expandedLinuxServersKey), QSet<QUuid>{web.id});
    // The six child rows make 7 + 6 = 13, at rows 7 to 12. Fatal, since those rows are indexed
    // next.
    ASSERT_EQ(f.sidebar->lines().size(), 13);
    EXPECT_EQ(f.sidebar->lines()[7].kind, Kind::action);
    for (int i = 7; i < 13; ++i)
        EXPECT_EQ(f.sidebar->lines()[i].indentation, 22);

    const QString processes = ServerSidebar::destinationKey(SidebarDestination::linuxProcesses(web.id));
    f.click(processes);
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxProcesses(web.id));
    EXPECT_TRUE(f.line(processes).isSelected);
    EXPECT_FALSE(f.line(group).isSelected);

    // The terminal row acts instead of navigating.
    f.click(ServerSidebar::actionKey(SidebarAction::openLinuxTerminal(web.id)));
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.front().front().value<SidebarAction>(), SidebarAction::openLinuxTerminal(web.id));
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxProcesses(web.id));

    // A resource view highlights its server's row.
    f.navigation.navigate(NavigationRoute::linuxResource(web.id, InfrastructureResource::memory));
    // This change comes from the coordinator and not through click(), which flushes by itself, so
    // it has to be flushed here.
    f.sidebar->flushPendingChanges();
    EXPECT_TRUE(f.line(group).isSelected);

    // The header's add button, and only the button, asks for a new server.
    const int header = f.sidebar->rowOf(headerKey(SidebarPresentation::SectionID::linuxServers));
    // A point near the left end of the header, away from its add button; the count of 0 shows that
    // a click on this part asks for nothing.
    f.click(f.sidebar->lineRect(header).topLeft() + QPoint(20, 16));
    EXPECT_EQ(add.size(), 0);
    f.click(f.sidebar->addButtonRect(header).center());
    EXPECT_EQ(add.size(), 1);

    // Closing the group through its chevron hides the rows again.
    f.click(f.sidebar->chevronRect(f.sidebar->rowOf(group)).center());
    EXPECT_EQ(f.sidebar->lines().size(), 7);
    EXPECT_TRUE(f.expansion.sets.value(expandedLinuxServersKey).isEmpty());
}

TEST(ServerSidebar, GroupMenuOffersEditCheckAndRemoveForBothKinds)
{
    const ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer pve = test::sidebarServer(QStringLiteral("pve"), ServerKind::pve);
    SidebarFixture f({web, pve});
    QSignalSpy edits(f.sidebar.get(), &ServerSidebar::editServerRequested);
    for (const ManagedServer& s : {web, pve}) {
        // With a null parent the menu belongs to the caller, hence the unique_ptr. The entries are
        // triggered directly, without showing the menu.
        std::unique_ptr<QMenu> menu(f.sidebar->buildGroupMenu(s.id, nullptr));
        const auto entries = menu->actions();
        ASSERT_EQ(entries.size(), 4);
        EXPECT_EQ(entries[0]->text(), QStringLiteral("编辑服务器…"));
        EXPECT_EQ(entries[1]->text(), QStringLiteral("检测连接"));
        EXPECT_TRUE(entries[2]->isSeparator());
        EXPECT_EQ(entries[3]->text(), QStringLiteral("移除服务器"));
        entries[0]->trigger();
        EXPECT_EQ(edits.back().front().toUuid(), s.id);
    }

    // "检测连接" probes the server; the outcome shows in its dot.
    std::unique_ptr<QMenu> menu(f.sidebar->buildGroupMenu(web.id, nullptr));
    menu->actions()[1]->trigger();
    EXPECT_TRUE(test::waitUntil([&] { return f.directory->runtime().status(web.id).reachability.lastReachable == true; }));
}

TEST(ServerSidebar, RemovalDeletesTheServersSecretsAndKeepsItsHostKeyPin)
{
    // web gets a host of its own, so the pin looked up at the end cannot belong to the other
    // server, which keeps the helper's default host.
    const ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux, QStringLiteral("10.1.1.1"));
    const ManagedServer other = test::sidebarServer(QStringLiteral("db"), ServerKind::linux);
    SidebarFixture f({web, other});
    // The keyring and the pins as the application wires them: the
    // directory's removal handler deletes the removed server's credentials.
    auto secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions(*f.settings);
    KeychainManager keychain(secrets, revisions);
    // The pins and the keychain are given the same secret store, so the lookup at the end shows
    // that deleting a server's credentials leaves its pin in place even there.
    DesktopSSHHostKeyStore pins(QStringLiteral("test.pins"), secrets);
    // The handler waits for the deletion, so the secrets are gone when it returns. It refers to
    // keychain, a local that is destroyed before the fixture; no removal may therefore be left to
    // run after the test body.
    f.directory->setServerRemovalHandler(
        [&keychain](const QUuid& id) { waitFor(keychain.deleteAllCredentials(uuidText(id))); });
    const QString key = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");
    // Both servers get a credential, filed under their own ids; the second one is the control that
    // has to survive the removal.
    for (const ManagedServer& s : {web, other})
        waitFor(keychain.saveSSHCredential({s.host, 22, s.username, QStringLiteral("pw"), key, Date::now()},
                                           uuidText(s.id)));
    pins.saveApprovedHostKeySync(key, web.host, 22, std::nullopt);
    f.navigation.navigate(NavigationRoute::linuxServer(web.id));

    // Cancelling removes nothing and leaves no pending removal.
    std::unique_ptr<QMenu> menu(f.sidebar->buildGroupMenu(web.id, nullptr));
    menu->actions()[3]->trigger();
    ASSERT_TRUE(f.sidebar->removalConfirmation());
    EXPECT_EQ(f.sidebar->removalConfirmation()->text(),
              QStringLiteral("仅移除本机 Tarnwick 中的连接配置，不会修改服务器上的数据。"));
    EXPECT_EQ(f.sidebar->serverToDelete(), web.id);
    QTest::keyClick(f.sidebar->removalConfirmation(), Qt::Key_Escape);
    // The box may go away in a later turn of the event loop, so its disappearance is waited for.
    // The pending removal has to be gone with it, while the directory still knows the server.
    EXPECT_TRUE(test::waitUntil([&] { return !f.sidebar->removalConfirmation(); }));
    EXPECT_FALSE(f.sidebar->serverToDelete());
    EXPECT_TRUE(f.directory->server(web.id));

    menu->actions()[3]->trigger();
    QMessageBox* box = f.sidebar->removalConfirmation();
    ASSERT_TRUE(box);
    QAbstractButton* remove = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("移除"))
            remove = button;
    ASSERT_TRUE(remove);
    remove->click();
    f.directory->flushWrites();
    f.sidebar->flushPendingChanges();

    EXPECT_FALSE(f.directory->server(web.id));
    EXPECT_FALSE(f.sidebar->serverToDelete());
    EXPECT_EQ(f.sidebar->rowOf(ServerSidebar::groupKey(web.id)), -1);
    // Loading a credential that is gone throws, so the exception is the proof of deletion; the
    // next line shows that the other server's credential still loads.
    EXPECT_THROW(waitFor(keychain.loadSSHCredential(uuidText(web.id), false)), KeychainError);
    EXPECT_EQ(waitFor(keychain.loadSSHCredential(uuidText(other.id), false)).username, other.username);
    EXPECT_EQ(pins.lookupApprovedHostKeySync(web.host, 22), key);
    // The route is the shell's to repair.
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxServer(web.id));
}

TEST(ServerSidebar, AStatusChangeRepaintsOnlyItsServersRow)
{
    QList<ManagedServer> servers;
    for (int i = 0; i < 3; ++i)
        servers.append(test::sidebarServer(QStringLiteral("s%1").arg(i), ServerKind::linux));
    SidebarFixture f(servers);
    QSignalSpy changed(f.sidebar->list()->model(), &QAbstractItemModel::dataChanged);
    f.directory->runtime().update(servers[1].id,
                                  [](ServerRuntimeStatus& s) { s.recordTransport(false, Date::now()); });
    f.sidebar->flushPendingChanges();
    // One signal, with the same row as its top and bottom. Below the header at row 5 the servers
    // stand at 6, 7 and 8, so s1 is row 7; a range of 6-8 or a second signal would redraw more
    // than its row.
    ASSERT_EQ(changed.size(), 1);
    const int row = f.sidebar->rowOf(ServerSidebar::groupKey(servers[1].id));
    EXPECT_EQ(changed.front()[0].toModelIndex().row(), row);
    EXPECT_EQ(changed.front()[1].toModelIndex().row(), row);
}

TEST(ServerSidebar, AThousandServersAreOnePaintedList)
{
    QList<ManagedServer> servers;
    for (int i = 0; i < 1000; ++i)
        servers.append(test::sidebarServer(QStringLiteral("server-%1").arg(i), ServerKind::linux));
    SidebarFixture f(servers);
    EXPECT_EQ(f.sidebar->list()->model()->rowCount(), 5 + 1 + 1000);
    // No widget per row: the list's viewport holds no children.
    EXPECT_TRUE(f.sidebar->list()->viewport()->findChildren<QWidget*>().isEmpty());
    // The bound covers the whole sidebar and is far below the number of servers, so one widget
    // made per server would break it.
    EXPECT_LT(f.sidebar->findChildren<QWidget*>().size(), 30);
}

namespace {

// Everything the list's viewport paints, for as long as it lives.
class PaintRecorder : public QObject {
public:
    // The widget does not own the filter, and Qt drops a filter that is destroyed, so the recorder
    // may go before the list does.
    explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
    // The union of the regions painted so far, in the widget's coordinates, which are also those
    // of the row rectangles. It does not tell how often a place was painted.
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region();
        // Passes the event on, so the widget still paints as usual.
        return false;
    }
};

// Linux servers named in their order ("server-00", "server-01", ...).
QList<ManagedServer> numberedServers(int count)
{
    QList<ManagedServer> servers;
    // A leading zero keeps the alphabetical order the same as the numeric one: server-02 comes
    // before server-10, where server-2 would come after it. The tests use a server's number as its
    // place in the list, which holds for up to 100 servers.
    for (int i = 0; i < count; ++i)
        servers.append(test::sidebarServer(QStringLiteral("server-%1").arg(i, 2, 10, QLatin1Char('0')),
                                           ServerKind::linux));
    return servers;
}

} // namespace

TEST(ServerSidebar, AGroupThatOpensRepaintsOnlyTheRowsThatMoved)
{
    const QList<ManagedServer> servers = numberedServers(60);
    struct Case {
        const char* label;
        int server;
        // Whether the group's row is in the view, so that the rows below it
        // move.
        bool inView;
    } cases[] = {
        {"a group in the view", 2, true},
        {"a group below the view", 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SidebarFixture f(servers);
        QListView* list = f.sidebar->list();
        // Lets the first paints finish before the recorder is installed; they would otherwise
        // count as repaints and cover the whole view.
        QTest::qWait(50);
        const QRect overview = f.rectOf(ServerSidebar::destinationKey(SidebarDestination::overview()));
        const QRect group = f.rectOf(ServerSidebar::groupKey(servers[c.server].id));
        // Checks the premise of the case: at this window size group 2 has to be in the view and
        // group 50 outside it, or the expectations below say nothing.
        ASSERT_EQ(list->viewport()->rect().contains(group), c.inView);
        // A row between the fixed rows and the group, and the lowest row in
        // the view.
        const QRect between = f.rectOf(ServerSidebar::groupKey(servers[0].id));
        // A strip one pixel high, half a line above the lower edge of the viewport, which stands
        // for whatever row is lowest in the view.
        const QRect lowest(0, list->viewport()->height() - ServerSidebar::lineHeight / 2, list->viewport()->width(), 1);

        PaintRecorder recorder(list->viewport());
        // One call makes two changes: the selection leaves the overview row, and the group opens
        // to show the row of the selected page.
        f.navigation.navigate(NavigationRoute::linuxProcesses(servers[c.server].id));
        f.sidebar->flushPendingChanges();
        ASSERT_TRUE(f.sidebar->lines().at(f.sidebar->rowOf(ServerSidebar::groupKey(servers[c.server].id))).isExpanded);

        // The row that lost the selection is drawn again, the rows that did
        // not move are not, and the rows below an opened group in the view
        // are drawn where they now stand.
        const QRect moved = group.translated(0, group.height());
        // Painting happens in the event loop, so the expected regions are waited for first. moved
        // is the group's rectangle shifted down by its own height, the place of its first child.
        EXPECT_TRUE(test::waitUntil([&] {
            return recorder.painted.contains(overview)
                   && (!c.inView || (recorder.painted.contains(lowest) && recorder.painted.contains(moved)));
        }));
        // Waiting for the expected regions does not rule out further painting, so for another 100
        // ms nothing may reach the row in between, nor the bottom of the view when the group is
        // out of sight.
        EXPECT_TRUE(test::holdsFor([&] {
            return !recorder.painted.intersects(between) && (c.inView || !recorder.painted.contains(lowest));
        }, 100));
        EXPECT_TRUE(recorder.painted.contains(overview));
        EXPECT_FALSE(recorder.painted.intersects(between));
        EXPECT_EQ(recorder.painted.contains(lowest), c.inView);
        if (c.inView) {
            EXPECT_TRUE(recorder.painted.contains(moved));
        }
    }
}

TEST(ServerSidebar, ARowWhoseDataChangesIsTheOnlyOneRepainted)
{
    // Rows keep their height, so a selection that moves or a status that
    // changes redraws the rows concerned and leaves the rest of the list.
    const QList<ManagedServer> servers = numberedServers(40);
    struct Case {
        const char* label;
        std::function<void(SidebarFixture&)> change;
        // The servers whose group rows are drawn again (besides the overview
        // row, for a selection).
        QList<int> redrawn;
        bool selectionMoves;
    } cases[] = {
        {"a selection",
         [&](SidebarFixture& f) { f.navigation.navigate(NavigationRoute::linuxServer(servers[3].id)); },
         {3},
         true},
        {"a status",
         [&](SidebarFixture& f) {
             f.directory->runtime().update(servers[5].id,
                                           [](ServerRuntimeStatus& s) { s.recordTransport(false, Date::now()); });
         },
         {5},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SidebarFixture f(servers);
        QListView* list = f.sidebar->list();
        QTest::qWait(50);
        const QRect overview = f.rectOf(ServerSidebar::destinationKey(SidebarDestination::overview()));

        PaintRecorder recorder(list->viewport());
        c.change(f);
        f.sidebar->flushPendingChanges();

        // Read after the change; a new selection or status does not move a row, so these are also
        // the places from before it.
        QRegion expected;
        for (int server : c.redrawn)
            expected += f.rectOf(ServerSidebar::groupKey(servers[server].id));
        if (c.selectionMoves)
            expected += overview;
        // The rows concerned are drawn again, and nothing else is, however
        // long the list is left alone.
        EXPECT_TRUE(test::waitUntil([&] {
            return std::all_of(expected.begin(), expected.end(),
                               [&](const QRect& row) { return recorder.painted.contains(row); });
        }));
        // The difference is what was painted outside the expected rows. It has to stay empty for
        // 100 ms, so a late repaint of the whole list is caught too.
        EXPECT_TRUE(test::holdsFor([&] { return recorder.painted.subtracted(expected).isEmpty(); }, 100));
        EXPECT_FALSE(recorder.painted.isEmpty());
        EXPECT_TRUE(recorder.painted.subtracted(expected).isEmpty());
        for (const QRect& row : expected)
            EXPECT_TRUE(recorder.painted.contains(row));
    }
}

TEST(ServerSidebar, TheKeyboardActsOnTheCurrentRow)
{
    const ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    SidebarFixture f({web});
    QListView* list = f.sidebar->list();
    const QString group = ServerSidebar::groupKey(web.id);
    // Keys act on the view's current index, which is separate from the sidebar's selected line, so
    // it is set by hand to the group's row.
    list->setCurrentIndex(list->model()->index(f.sidebar->rowOf(group), 0));

    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxServer(web.id));
    QTest::keyClick(list, Qt::Key_Right);
    f.sidebar->flushPendingChanges();
    EXPECT_TRUE(f.line(group).isExpanded);
    // From the group at row 6 the two steps pass the terminal row at 7 and stop at row 8, the
    // Docker page, which Space then opens.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxDocker(web.id));

    // The current index is on the Docker row by now and has to return to the group for Left to
    // close it.
    list->setCurrentIndex(list->model()->index(f.sidebar->rowOf(group), 0));
    QTest::keyClick(list, Qt::Key_Left);
    f.sidebar->flushPendingChanges();
    EXPECT_FALSE(f.line(group).isExpanded);
}

namespace {

// Follows the sidebar's model by its signals alone, as a view does, and
// writes them down.
struct ModelMirror {
    SidebarLineModel& model;
    // Starts as a copy of the model's rows and then changes through the signals alone, so a
    // missing or wrong signal leaves it different from the model.
    QList<SidebarLine> rows;
    QStringList events;

    // The connections name no receiver object, so they last as long as the model and call into
    // this very mirror. It must not be moved, and the model must emit nothing once the mirror is
    // gone.
    explicit ModelMirror(SidebarLineModel& m) : model(m), rows(m.rows())
    {
        // The signal comes when the model already holds the new rows, so they can be read at their
        // final numbers. Going upwards keeps each insertion point valid.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
            for (int i = first; i <= last; ++i)
                rows.insert(i, model.rowAt(i));
            events << QStringLiteral("insert %1-%2").arg(first).arg(last);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
            rows.remove(first, last - first + 1);
            events << QStringLiteral("remove %1-%2").arg(first).arg(last);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                             const QList<SidebarLine> moving = rows.mid(first, last - first + 1);
                             rows.remove(first, moving.size());
                             // Qt gives the target as a row number from before the move. For a
                             // block moving down, its own rows no longer count: "move 9-15 to 18"
                             // takes 7 rows out, so they go back in at 18 - 7 = 11 and fill 11 to
                             // 17. Moving up, as in "move 16-16 to 6", the target holds as it is.
                             const int at = to > first ? to - int(moving.size()) : to;
                             for (int i = 0; i < moving.size(); ++i)
                                 rows.insert(at + i, moving[i]);
                             events << QStringLiteral("move %1-%2 to %3").arg(first).arg(last).arg(to);
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& top, const QModelIndex& bottom) {
                             for (int i = top.row(); i <= bottom.row(); ++i)
                                 rows[i] = model.rowAt(i);
                             events << QStringLiteral("change %1-%2").arg(top.row()).arg(bottom.row());
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] {
            rows = model.rows();
            events << QStringLiteral("reset");
        });
    }
};

// GoogleTest prints std::string readably, so a failed comparison shows which rows differ.
std::vector<std::string> keysOf(const QList<SidebarLine>& lines)
{
    std::vector<std::string> out;
    for (const SidebarLine& line : lines)
        out.push_back(line.key.toStdString());
    return out;
}

// The sidebar after changes against one built afresh from the same state:
// the lines must be the same, and what the signals told a view must be them
// too.
void expectSameAsFullBuild(SidebarFixture& f, const ModelMirror& mirror)
{
    // Shares the fixture's coordinator and directory and so sees the same selection, open groups
    // and servers. The snapshots are handed to a sidebar separately, so they come from the
    // fixture's copy.
    ServerSidebar fresh(f.navigation, *f.directory);
    fresh.setSnapshots(f.snapshots);
    const QList<SidebarLine>& built = f.sidebar->lines();
    // The keys are compared first because their failure report is readable; comparing whole lines
    // then catches differences, such as a title or a count, that the keys do not show.
    EXPECT_EQ(keysOf(built), keysOf(fresh.lines()));
    EXPECT_TRUE(built == fresh.lines());
    // Ties the signals to the outcome: had the model changed a row without announcing it, the
    // mirror would still hold the old line.
    EXPECT_EQ(keysOf(mirror.rows), keysOf(built));
    EXPECT_TRUE(mirror.rows == built);
    EXPECT_EQ(f.sidebar->list()->model()->rowCount(), built.size());
}

} // namespace

// A change of the saved servers or snapshots reaches the list as the rows
// that changed, keyed by server: a block inserted, removed or moved with its
// open children, a changed line announced in place; never a rebuild of the
// whole list. The outcome equals a sidebar built afresh.
TEST(ServerSidebar, DirectoryChangesUpdateOnlyTheRowsThatChanged)
{
    const ManagedServer cluster = test::sidebarServer(QStringLiteral("pve-a"), ServerKind::pve);
    const ManagedServer alpha = test::sidebarServer(QStringLiteral("alpha"), ServerKind::linux);
    const ManagedServer bravo = test::sidebarServer(QStringLiteral("bravo"), ServerKind::linux);
    const ManagedServer charlie = test::sidebarServer(QStringLiteral("charlie"), ServerKind::linux);
    const ManagedServer delta = test::sidebarServer(QStringLiteral("delta"), ServerKind::linux);
    auto renamed = [](ManagedServer server, const QString& name) {
        server.name = name;
        return server;
    };
    PVEClusterSnapshot twoGuests;
    twoGuests.instances = {
        {QStringLiteral("qemu/101"), 101, QStringLiteral("web"), {}, PVEGuestKind::qemu, QStringLiteral("running")},
        {QStringLiteral("lxc/102"), 102, QStringLiteral("db"), {}, PVEGuestKind::lxc, QStringLiteral("stopped")}};
    QList<ManagedServer> many;
    for (int i = 0; i < 100; ++i)
        many.append(test::sidebarServer(QStringLiteral("m%1").arg(i), ServerKind::linux));

    // Rows before each change: 0 the label, 1-4 the fixed destinations,
    // 5 the clusters' header, 6 pve-a, 7 the Linux header, 8 alpha, 9 bravo
    // (open, its processes page selected) with its six rows 10-15,
    // 16 charlie, 17 delta.
    struct Case {
        const char* label;
        std::function<void(SidebarFixture&)> before;
        std::function<void(SidebarFixture&)> change;
        // Row numbers are those at the moment of each signal. Adding bob puts it between alpha at
        // 8 and bravo at 9, hence "insert 9-9", and the Linux header's new count gives "change
        // 7-7". Renaming bravo to echo moves it past delta at 17, so 9-15 goes to 18 and lands at
        // 11, where "change 11-11" brings the new name.
        QStringList events;
    } cases[] = {
        {"a Linux server added between two",
         {},
         [&](SidebarFixture& f) { f.directory->updateServer(test::sidebarServer(QStringLiteral("bob"), ServerKind::linux)); },
         {"insert 9-9", "change 7-7"}},
        {"a closed server removed",
         {},
         [&](SidebarFixture& f) { f.directory->removeServer(charlie.id); },
         {"remove 16-16", "change 7-7"}},
        {"the open server removed with its rows",
         {},
         [&](SidebarFixture& f) { f.directory->removeServer(bravo.id); },
         {"remove 9-15", "change 7-7"}},
        {"a rename that moves the open server",
         {},
         [&](SidebarFixture& f) { f.directory->updateServer(renamed(bravo, QStringLiteral("echo"))); },
         {"move 9-15 to 18", "change 11-11"}},
        {"a rename that keeps the place",
         {},
         [&](SidebarFixture& f) { f.directory->updateServer(renamed(alpha, QStringLiteral("alpha-1"))); },
         {"change 8-8"}},
        {"a reachability outcome",
         {},
         [&](SidebarFixture& f) { f.directory->recordReachability(false, delta.id); },
         {"change 17-17"}},
        {"a Linux server that becomes a cluster changes section",
         {},
         [&](SidebarFixture& f) {
             // charlie leaves row 16 and comes in at row 6, ahead of pve-a by name. The clusters'
             // header at 5 and the Linux header, pushed down from 7 to 8, both get new counts.
             ManagedServer changed = charlie;
             changed.kind = ServerKind::pve;
             changed.port = 8006;
             f.directory->updateServer(changed);
         },
         // The new kind drops the server's runtime status: its row is told
         // once more for that.
         {"move 16-16 to 6", "change 5-5", "change 6-6", "change 8-8", "change 6-6"}},
        {"a second cluster added",
         {},
         [&](SidebarFixture& f) { f.directory->updateServer(test::sidebarServer(QStringLiteral("pve-b"), ServerKind::pve)); },
         {"insert 7-7", "change 5-5"}},
        {"the only cluster removed with its header",
         {},
         [&](SidebarFixture& f) { f.directory->removeServer(cluster.id); },
         {"remove 5-6"}},
        {"the first cluster added with its header",
         [&](SidebarFixture& f) { f.directory->removeServer(cluster.id); },
         [&](SidebarFixture& f) { f.directory->updateServer(cluster); },
         {"insert 5-6"}},
        {"the open cluster's guests replace its empty state",
         [&](SidebarFixture& f) { f.navigation.toggleExpansionOfPVECluster(cluster.id); },
         [&](SidebarFixture& f) { f.setSnapshots({{cluster.id, twoGuests}}); },
         {"remove 7-7", "insert 7-8"}},
        {"a guest's state in the open cluster",
         [&](SidebarFixture& f) {
             // The opened cluster first has its empty row at 7; the two guests take its place at 7
             // and 8. This happens before the mirror exists, so the case records just the second
             // guest's new state, at row 8.
             f.navigation.toggleExpansionOfPVECluster(cluster.id);
             f.setSnapshots({{cluster.id, twoGuests}});
         },
         [&](SidebarFixture& f) {
             PVEClusterSnapshot next = twoGuests;
             next.instances[1].status = QStringLiteral("running");
             f.setSnapshots({{cluster.id, next}});
         },
         {"change 8-8"}},
        {"a hundred servers at once reset the list",
         {},
         [&](SidebarFixture& f) {
             // The updates are made one by one but flushed together, so the hundred added servers
             // are expected as a single reset and not as a hundred insertions.
             for (const ManagedServer& server : many)
                 f.directory->updateServer(server);
         },
         {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SidebarFixture f({cluster, alpha, bravo, charlie, delta});
        f.navigation.toggleExpansionOfLinuxServer(bravo.id);
        f.navigation.select(SidebarDestination::linuxProcesses(bravo.id));
        if (c.before)
            c.before(f);
        // Everything up to here is applied before the mirror copies the rows, so events holds what
        // c.change causes and nothing of the setup.
        f.sidebar->flushPendingChanges();
        ModelMirror mirror(*f.sidebar->lineModel());
        c.change(f);
        f.sidebar->flushPendingChanges();
        EXPECT_EQ(mirror.events.join(QStringLiteral(", ")).toStdString(),
                  c.events.join(QStringLiteral(", ")).toStdString());
        expectSameAsFullBuild(f, mirror);
        // The open group and the selected row stay as they were.
        if (f.directory->server(bravo.id)) {
            // Skipped in the one case that removes bravo. In the others its rows may have new
            // numbers, but found by key they must still be open and selected.
            EXPECT_TRUE(f.line(ServerSidebar::groupKey(bravo.id)).isExpanded);
            EXPECT_TRUE(
                f.line(ServerSidebar::destinationKey(SidebarDestination::linuxProcesses(bravo.id))).isSelected);
        }
    }
}

// Changes in any mix, several in one turn, against a sidebar built afresh
// after each turn: moves in both directions, sections appearing and going,
// groups opening and closing, the selection wandering.
TEST(ServerSidebar, AnyMixOfChangesEndsAsAFullBuild)
{
    QList<ManagedServer> servers;
    // 7 and 24 have no common factor, so i * 7 % 24 gives each number from 0 to 23 once, in mixed
    // order (00, 07, 14, 21, 04, ...). The servers at i = 0, 5, 10, 15 and 20 are clusters.
    for (int i = 0; i < 24; ++i)
        servers.append(test::sidebarServer(QStringLiteral("s%1").arg(i * 7 % 24, 2, 10, QLatin1Char('0')),
                                           i % 5 == 0 ? ServerKind::pve : ServerKind::linux));
    SidebarFixture f(servers.mid(0, 12));
    ModelMirror mirror(*f.sidebar->lineModel());
    // The seed is fixed and the sequence of std::mt19937 is standardised, so the same choices are
    // drawn in each run and a failing turn can be reached again. An added or dropped call of
    // random() changes the turns after it.
    std::mt19937 random(14);
    // Takes the remainder in place of a standard distribution, whose results may differ between
    // libraries; size has to be above zero.
    const auto pick = [&](qsizetype size) { return qsizetype(random() % quint32(size)); };
    for (int turn = 0; turn < 150; ++turn) {
        SCOPED_TRACE(turn);
        // One to four changes share one flush, so they can meet on the same server and cancel out,
        // such as an addition followed by a removal.
        const int changes = 1 + int(random() % 4);
        for (int n = 0; n < changes; ++n) {
            ManagedServer server = servers[pick(servers.size())];
            // The directory's current version, which after earlier turns may have another name or
            // kind than the entry in servers; empty when the server is not saved.
            const std::optional<ManagedServer> saved = f.directory->server(server.id);
            switch (random() % 7) {
            case 0:
            case 1:
                // Two of the seven draws lead here. A server that comes back has the name and kind
                // of its entry in servers, not those it had when it was removed.
                if (saved)
                    f.directory->removeServer(server.id);
                else
                    f.directory->updateServer(server);
                break;
            case 2:
                if (saved) {
                    server = *saved;
                    // Names run from s00 to s29 and may match one already taken, so the order of
                    // servers with equal names is tried as well.
                    server.name = QStringLiteral("s%1").arg(pick(30), 2, 10, QLatin1Char('0'));
                    f.directory->updateServer(server);
                }
                break;
            case 3:
                if (saved) {
                    server = *saved;
                    server.kind = server.kind == ServerKind::pve ? ServerKind::linux : ServerKind::pve;
                    f.directory->updateServer(server);
                }
                break;
            case 4:
                // Neither the server's kind nor whether it is saved is looked at, so a group can
                // be marked open for a server that has no such row at the moment and gets one in a
                // later turn.
                if (random() % 2)
                    f.navigation.toggleExpansionOfPVECluster(server.id);
                else
                    f.navigation.toggleExpansionOfLinuxServer(server.id);
                break;
            case 5:
                f.navigation.select(random() % 2 ? SidebarDestination::linuxFiles(server.id)
                                                 : SidebarDestination::pveCluster(server.id));
                break;
            case 6: {
                PVEClusterSnapshot snapshot;
                // The bound is drawn again on each pass, which gives between 0 and 3 guests and
                // uses up a varying number of random values.
                for (int g = 0; g < int(random() % 4); ++g)
                    snapshot.instances.push_back({QStringLiteral("qemu/%1").arg(100 + g), 100 + g,
                                                  QStringLiteral("g%1").arg(g), {}, PVEGuestKind::qemu,
                                                  QStringLiteral("running")});
                // The hash holds this one server, so a cluster that had a snapshot from an earlier
                // turn loses it at the same time.
                f.setSnapshots({{server.id, snapshot}});
                break;
            }
            }
        }
        f.sidebar->flushPendingChanges();
        expectSameAsFullBuild(f, mirror);
        // A mirror that has once gone astray could fail the later turns too, so the first bad turn
        // ends the loop.
        if (::testing::Test::HasFailure())
            break;
    }
}

// Clusters taking, changing and dropping their guests, any number of them at
// once, reach the list as each cluster's rows taken away and added in place
// (never a reset), and end as the lines of a sidebar built afresh, whatever
// the mix of open and closed clusters, empty ones and ones without a
// snapshot. A guest count of -1 is a cluster without a snapshot, 0 an empty
// one.
TEST(ServerSidebar, ClustersTakingGuestsEndAsAFullBuild)
{
    // phase shifts which guests are stopped: those with (g + phase) % 3 == 0. Guest 0 is stopped
    // in phase 0 and running in phase 1, guest 2 the other way round, and guest 1 runs in both, so
    // guests that stay in a cluster still bring changed rows.
    const auto snapshotOf = [](int cluster, int guests, int phase) {
        PVEClusterSnapshot snapshot;
        for (int g = 0; g < guests; ++g) {
            const int vmid = 100 + cluster * 100 + g;
            snapshot.instances.push_back({QStringLiteral("qemu/%1").arg(vmid), vmid, QStringLiteral("g%1").arg(vmid),
                                          {}, g % 2 ? PVEGuestKind::lxc : PVEGuestKind::qemu,
                                          (g + phase) % 3 ? QStringLiteral("running") : QStringLiteral("stopped")});
        }
        return snapshot;
    };
    const auto many = [](int count, int guests) { return std::vector<int>(size_t(count), guests); };
    // Gives 1, 2, 3, 0, 2, 3, 1, 0, ... guests: every fourth cluster is empty and the others vary
    // in size, so neighbouring clusters need different numbers of rows.
    std::vector<int> growing;
    for (int c = 0; c < 70; ++c)
        growing.push_back(c % 4 == 3 ? 0 : c % 3 + 1);
    struct Case {
        const char* label;
        std::vector<int> before;
        std::vector<int> after;
        // Positions of the clusters that stay closed; their guests come and go without rows of
        // their own in the list.
        std::set<int> closed;
    } cases[] = {
        {"clusters taking their first guests", {-1, -1, -1}, {2, 3, 1}, {}},
        {"guests arriving, leaving and changing state", {2, 3, 1}, {4, 1, 1}, {}},
        {"empty clusters", {-1, -1}, {0, 0}, {}},
        {"guests leaving their clusters empty or unread", {3, 2}, {0, -1}, {}},
        {"open and closed clusters mixed", {2, -1, 0, 3, 1}, {0, 2, 3, 3, -1}, {1, 3}},
        {"more clusters changing at once than the model's reset threshold", many(70, -1), growing, {}},
        {"all of them dropping their guests", growing, many(70, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.before.size(), c.after.size());
        QList<ManagedServer> servers;
        for (size_t i = 0; i < c.before.size(); ++i)
            servers.append(
                test::sidebarServer(QStringLiteral("pve-%1").arg(i, 2, 10, QLatin1Char('0')), ServerKind::pve));
        const ManagedServer open = test::sidebarServer(QStringLiteral("bravo"), ServerKind::linux);
        // Appended after the clusters, so that a cluster's position in before and after is also
        // its position in servers.
        servers.append({test::sidebarServer(QStringLiteral("alpha"), ServerKind::linux), open,
                        test::sidebarServer(QStringLiteral("charlie"), ServerKind::linux)});
        SidebarFixture f(servers);
        f.navigation.toggleExpansionOfLinuxServer(open.id);
        f.navigation.select(SidebarDestination::linuxProcesses(open.id));
        // Turns the counts into what the sidebar takes: -1 leaves the cluster out of the hash, 0
        // puts in a snapshot with no guests.
        const auto snapshots = [&](const std::vector<int>& guests, int phase) {
            QHash<QUuid, PVEClusterSnapshot> out;
            for (size_t i = 0; i < guests.size(); ++i)
                if (guests[i] >= 0)
                    out.insert(servers[qsizetype(i)].id, snapshotOf(int(i), guests[i], phase));
            return out;
        };
        for (size_t i = 0; i < c.before.size(); ++i)
            if (!c.closed.contains(int(i)))
                f.navigation.toggleExpansionOfPVECluster(servers[qsizetype(i)].id);
        f.sidebar->flushPendingChanges();
        ModelMirror mirror(*f.sidebar->lineModel());
        f.setSnapshots(snapshots(c.before, 0));
        f.sidebar->flushPendingChanges();
        expectSameAsFullBuild(f, mirror);

        // Forgets the signals of the first step, so the check for a reset judges the step from
        // before to after alone.
        mirror.events.clear();
        f.setSnapshots(snapshots(c.after, 1));
        f.sidebar->flushPendingChanges();
        EXPECT_FALSE(mirror.events.contains(QStringLiteral("reset"))) << mirror.events.join(u' ').toStdString();
        expectSameAsFullBuild(f, mirror);
        // Rows of the clusters above have come and gone, so the selected row may have another
        // number; found by key, it must still be selected.
        EXPECT_TRUE(
            f.line(ServerSidebar::destinationKey(SidebarDestination::linuxProcesses(open.id))).isSelected);
    }
}
