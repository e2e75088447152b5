// The fleet overview offscreen over a fixture fleet: a Linux server whose
// samples the monitoring store collected into its history file on disk, its
// Docker data parsed from captured engine output, and a Proxmox cluster from
// a made-up /cluster/resources answer. Checks the headline, the figures and
// where cards and rows lead; draws the page light and dark, empty and
// populated, into <build>/render/overview/.

#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewComponents.h"
#include "shell/views/overview/OverviewSummaryCards.h"
#include "shell/views/overview/OverviewView.h"

#include "design/DesignTestSupport.h"
#include "design/views/TWArcGauge.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "docker/DockerStore.h"
#include "linux/ScriptedExecutor.h"
#include "linux/views/LinuxPageTestSupport.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/overview/OverviewLabels.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tw;

namespace {

// TW_BUILD_DIR picks the place, and the scratch directory serves when the variable is unset.
// mkpath makes the missing parents and succeeds on a directory that is already there, so a
// repeated call does no harm. Its result is not looked at here: a directory that could not be made
// shows up where the render test asserts that the picture was saved.
QString renderDirectory()
{
    const QString dir =
        qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/overview");
    QDir().mkpath(dir);
    return dir;
}

// TW_DOCKER_FIXTURES has to be a string literal, since it is joined with "/" by the preprocessor.
// An ASSERT would not compile in a function that returns a value, so a missing file is recorded
// with EXPECT and the caller goes on with an empty text.
QString dockerFixture(const char* name)
{
    QFile file(QStringLiteral(TW_DOCKER_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// The figures are the same for nodes and guests whatever their status, and work out at a quarter
// each: 8 of 32 GiB of memory, 100 of 400 GiB of disk, CPU 0.25. The LL suffix matters, because 32
// shifted left by 30 does not fit a 32-bit int. Without a name argument r.name stays as
// constructed.
ClusterResource resource(const char* type, const char* id, const char* node, const char* status,
                         std::optional<const char*> name = std::nullopt)
{
    ClusterResource r;
    r.type = QString::fromLatin1(type);
    r.id = QString::fromLatin1(id);
    r.node = QString::fromLatin1(node);
    r.status = QString::fromLatin1(status);
    if (name)
        r.name = QString::fromLatin1(*name);
    r.cpu = 0.25;
    r.maxcpu = 8;
    r.mem = 8LL << 30;
    r.maxmem = 32LL << 30;
    r.disk = 100LL << 30;
    r.maxdisk = 400LL << 30;
    r.uptime = 90000;
    return r;
}

// A made-up cluster: two nodes (one offline) and three guests.
PVEClusterSnapshot fakeCluster()
{
    // Other tests lean on this list. The strip reads "1/2" because pve2 is offline, the third
    // guest row has to be lxc/102, and qemu/100 is the target of an activity while qemu/999 is
    // left out on purpose.
    return PVEClusterSnapshot::make({
        resource("node", "node/pve1", "pve1", "online", "pve1"),
        resource("node", "node/pve2", "pve2", "offline", "pve2"),
        resource("qemu", "qemu/100", "pve1", "running", "db"),
        resource("qemu", "qemu/101", "pve1", "stopped", "build"),
        resource("lxc", "lxc/102", "pve1", "running", "proxy"),
    });
}

// Servers, directory, runtime states, settings and workspace come from the base fixture. The
// members added here are destroyed before it, in reverse order, so the activity store goes before
// the settings it was built on, and the Docker store before the executor. Views built on this
// fixture must be declared after it, as they hold plain pointers to its stores.
struct FleetFixture : test::LinuxPageFixture {
    std::shared_ptr<test::ScriptedExecutor> executor = std::make_shared<test::ScriptedExecutor>();
    std::unique_ptr<DockerStore> docker;
    std::unique_ptr<InfrastructureActivityStore> activity;
    ManagedServer cluster;

    FleetFixture()
    {
        // Three passes, so that the history holds a series and not a single sample. The arguments
        // rise from pass to pass except the second: the first runs 100, 120, 140, the third 130,
        // 150, 170, the fifth 4096, 13096, 22096.
        for (int i = 0; i < 3; ++i)
            collect(test::samplingOutput(100 + 20 * i, 900, 110 + 20 * (i + 1), 930 + i, 4096 + 9000 * i,
                                         2048 + 700 * i));
        // The connection callback is a coroutine lambda without captures, so its frame has no
        // closure to outlive. It ignores the server and hands back the test connection, which
        // leaves the scripted executor as the source of the Docker data.
        docker = std::make_unique<DockerStore>(
            std::make_shared<DockerService>(executor, nullptr),
            [](ManagedServer, std::stop_token) -> QCoro::Task<DockerConnection> { co_return test::testConnection(); },
            nullptr, [] { return Date::now(); });
        // The answers are scripted before the refresh that uses them, and in the order it asks:
        // the engine facts twice, then the snapshot. A change in the number or order of the
        // commands a refresh runs needs the same change here.
        executor->answer(dockerFixture("engine-facts.txt"));
        executor->answer(dockerFixture("engine-facts.txt"));
        executor->answer(dockerFixture("snapshot.txt"));
        waitFor(docker->refresh(server, {}));

        // The cluster is put into the directory by hand, with no store that could fetch it. Its
        // snapshot is therefore missing until input() fills one in.
        cluster.id = QUuid::createUuid();
        cluster.name = QStringLiteral("lab-cluster");
        cluster.kind = ServerKind::pve;
        cluster.host = QStringLiteral("pve.example");
        cluster.port = 8006;
        cluster.username = QStringLiteral("root@pam");
        directory.updateServer(cluster);
        // Both servers are put into the same good state: reachable, accessible and with current
        // data. That is what makes the reachable figure 2, and it gives the tests that later turn
        // the data stale a calm state to start from.
        for (const QUuid& id : {server.id, cluster.id})
            runtime.update(id, [](ServerRuntimeStatus& s) {
                s.transport = ServerTransportPhase::reachable;
                s.access = ServerAccessPhase::available;
                s.data = ServerDataPhase::current;
                s.lastSuccessAt = Date::now();
            });
        // Recorded from the oldest to the newest, 120, 30 and 20 seconds ago. The page lists them
        // the other way round, so row 0 is the snapshot of qemu/999, row 1 the start of qemu/100
        // and row 2 the Docker restart. The kinds differ, and the three stay three rows.
        activity = std::make_unique<InfrastructureActivityStore>(*settings);
        activity->record(InfrastructureActivityKind::dockerRestart, server.id,
                         InfrastructureActivityRoute::linuxDocker(server.id), Date::now().addingSeconds(-120));
        activity->record(InfrastructureActivityKind::pvePowerStart, cluster.id,
                         InfrastructureActivityRoute::pveInstance(cluster.id, QStringLiteral("qemu/100")),
                         Date::now().addingSeconds(-30));
        // The fake cluster has no guest qemu/999, so this activity stands for one whose target has
        // since vanished: its row is expected to say so and to lead nowhere.
        activity->record(InfrastructureActivityKind::pveSnapshotCreate, cluster.id,
                         InfrastructureActivityRoute::pveInstance(cluster.id, QStringLiteral("qemu/999")),
                         Date::now().addingSeconds(-20));
    }

    // Plain pointers into the fixture, without ownership. The second store is null, so a view
    // built directly on these stores shows the cluster as a card without a snapshot.
    OverviewStores stores() const { return {&directory, nullptr, workspace.get(), docker.get()}; }

    // The page's input, the cluster's snapshot filled in from the fake.
    InfrastructureOverviewPageInput input() const
    {
        // The snapshots have to be in place before the two calls below, as both the overview
        // snapshot and the guest lists are derived from sources.pve. Filled in later, the cards
        // and the guest rows would come out without data.
        OverviewSourceLists sources = makeOverviewSources(stores());
        for (PVEOverviewSource& source : sources.pve)
            source.snapshot = fakeCluster();
        InfrastructureOverviewPageInput in;
        // One reading of the clock serves the page and its snapshot, so ages are reckoned from the
        // same moment in both.
        in.now = Date::now();
        in.snapshot = InfrastructureOverviewSnapshot::make(sources.pve, sources.linux, {}, in.now);
        in.pveInstancesByServerID = pveInstancesByServerID(sources.pve);
        in.activities = activity->activities();
        return in;
    }
};

// Fails the test unless the list has exactly one entry, but still returns. QList::value gives a
// null pointer for an empty list instead of reading past its end, so a caller can assert on the
// result; with several entries it gets the first.
template <typename T>
T* only(const QList<T*>& list)
{
    EXPECT_EQ(list.size(), 1);
    return list.value(0);
}

// Clicks a feed row where the panel's list shows it.
void clickRow(OverviewFeedPanel* panel, int row)
{
    // Model changes may still be waiting to be applied. Flushing them first makes the row number
    // refer to the rows the panel holds now, and gives the list a place for them.
    panel->model()->flushPendingChanges();
    QListView* list = panel->listView();
    // The rectangle is in the viewport's coordinates, which is why the click goes to the viewport
    // and not to the list itself. A row that is missing or not laid out has an invalid rectangle;
    // the ASSERT then leaves this helper, while the calling test carries on and fails on its own
    // counts.
    const QRect rect = list->visualRect(panel->model()->index(row, 0));
    ASSERT_TRUE(rect.isValid()) << row;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// A fleet of unreachable Linux servers, "node-0000" on.
InfrastructureOverviewPageInput unreachableFleet(int count)
{
    QList<LinuxOverviewSource> sources;
    for (int i = 0; i < count; ++i) {
        LinuxOverviewSource source;
        source.server.id = QUuid::createUuid();
        // Four digits padded with zeros, so that sorting by name gives the order of the numbers: 7
        // becomes "node-0007" and comes before "node-0010". This holds for up to 10000 servers.
        source.server.name = QStringLiteral("node-%1").arg(i, 4, 10, QLatin1Char('0'));
        source.runtime.transport = ServerTransportPhase::unreachable;
        sources.append(source);
    }
    InfrastructureOverviewPageInput input;
    // An unreachable server yields one attention item, so a count of 300 gives 300 items as well
    // as 300 cards. A count of 0 gives a fleet without servers, which the page treats as not
    // configured.
    input.snapshot = InfrastructureOverviewSnapshot::make({}, sources, {}, Date::now());
    return input;
}

} // namespace

// Runs from the figures to the clicks on one shown page. The window must be exposed and its events
// processed before the mouse is used, since clicks need widgets that have been laid out.
TEST(OverviewPage, FixtureFleetShowsItsFiguresAndLeadsToItsPages)
{
    FleetFixture f;
    InfrastructureOverviewPage page;
    page.resize(1200, 1400);
    page.setInput(f.input());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();

    const auto& counts = page.input().snapshot.counts;
    EXPECT_EQ(counts.configuredPVEClusters, 1);
    EXPECT_EQ(counts.configuredLinuxServers, 1);
    EXPECT_EQ(page.reachableText(), "2");
    EXPECT_EQ(counts.pveNodeCount, 2);
    EXPECT_EQ(counts.onlinePVENodeCount, 1);
    EXPECT_TRUE(counts.totalDockerContainerCount.has_value()) << "the Docker data were collected";
    EXPECT_TRUE(counts.aggregateCPUUsage.has_value());

    // The strip: nodes, Linux hosts, containers, cores, alerts.
    ASSERT_EQ(page.stripCells().size(), 5);
    // One of the fake cluster's two nodes is online, hence "1/2". The container and alert cells
    // are compared with texts made from the page's own counts, so this part checks the wiring of
    // the cells and not the captured Docker numbers.
    EXPECT_EQ(page.stripCells()[0]->model().value, "1/2");
    EXPECT_EQ(page.stripCells()[1]->model().value, "1");
    EXPECT_EQ(page.stripCells()[2]->model().value,
              overviewRatioText(counts.runningDockerContainerCount, counts.totalDockerContainerCount));
    EXPECT_EQ(page.stripCells()[4]->model().value, plainDecimal(counts.attentionItemCount));
    EXPECT_EQ(page.headlineTitle(), counts.attentionItemCount > 0 ? "需要关注" : "暂无已知告警");
    EXPECT_FALSE(page.inlineState()) << "sources are configured: feeds, not the invitation";

    // Cards lead to their routes; the terminal button asks for an action.
    QSignalSpy routes(&page, &InfrastructureOverviewPage::navigateRequested);
    QSignalSpy actions(&page, &InfrastructureOverviewPage::actionRequested);
    PVEOverviewSummaryCard* pve = only(page.pveCards());
    LinuxOverviewSummaryCard* linux = only(page.linuxCards());
    // Both pointers are used without further checks below, so the test stops here when a card is
    // missing.
    ASSERT_TRUE(pve && linux);
    EXPECT_EQ(pve->guestRows().size(), 3);
    // The clicks and the expected routes below are in the same order. The terminal button comes
    // last and must not add a route: it asks for an action, so five routes and one action come out
    // of six clicks.
    QTest::mouseClick(pve->header(), Qt::LeftButton);
    QTest::mouseClick(pve->tiles()[3], Qt::LeftButton);
    QTest::mouseClick(pve->guestRows()[2], Qt::LeftButton);
    QTest::mouseClick(linux->rings()[2], Qt::LeftButton);
    QTest::mouseClick(linux->throughput(), Qt::LeftButton);
    QTest::mouseClick(linux->terminalButton(), Qt::LeftButton);
    const QList<NavigationRoute> expected{
        NavigationRoute::pveCluster(f.cluster.id),
        NavigationRoute::pveResource(f.cluster.id, InfrastructureResource::memory),
        NavigationRoute::pveInstance(f.cluster.id, QStringLiteral("lxc/102")),
        NavigationRoute::linuxResource(f.server.id, InfrastructureResource::storage),
        NavigationRoute::linuxResource(f.server.id, InfrastructureResource::network),
    };
    // The sizes are asserted first, because the loop indexes both lists and would run past the end
    // of the shorter one.
    ASSERT_EQ(routes.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(routes[i][0].value<NavigationRoute>(), expected[i]) << i;
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0][0].value<SidebarAction>(), SidebarAction::openLinuxTerminal(f.server.id));

    // Activity rows: a guest still listed leads to it; a vanished one does not.
    const QList<OverviewFeedRow> rows = page.activityPanel()->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_FALSE(rows[0].isInteractive());
    EXPECT_EQ(rows[0].trailingWord, "目标不可用");
    EXPECT_TRUE(rows[1].isInteractive());
    // Drops the five routes of the cards. Of the two clicks that follow, the one on the vanished
    // guest must emit nothing, so the single route left has to be that of row 1.
    routes.clear();
    clickRow(page.activityPanel(), 0);
    clickRow(page.activityPanel(), 1);
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0][0].value<NavigationRoute>(), NavigationRoute::pveInstance(f.cluster.id, "qemu/100"));
}

// Identity is checked by comparing pointers: a card rebuilt for the same server would lose its
// hover, focus and running animations, and the comparison fails as soon as a redraw replaces the
// widget.
TEST(OverviewPage, ARedrawKeepsTheCardsOfTheSameServers)
{
    FleetFixture f;
    InfrastructureOverviewPage page;
    page.resize(1200, 1400);
    page.setInput(f.input());
    LinuxOverviewSummaryCard* card = only(page.linuxCards());
    PVEOverviewSummaryCard* cluster = only(page.pveCards());

    // A new sample: the same card shows the new figures.
    f.collect(test::samplingOutput(200, 1000, 400, 1010, 9'000'000, 9'000'000));
    InfrastructureOverviewPageInput next = f.input();
    // Read before the input is moved into the page, as the moved-from value can no longer be
    // relied on.
    const auto cpu = next.snapshot.linuxCards[0].cpuUsage;
    page.setInput(std::move(next));
    EXPECT_EQ(only(page.linuxCards()), card);
    EXPECT_EQ(card->card().cpuUsage, cpu);
    EXPECT_EQ(only(page.pveCards()), cluster) << "nothing changed for the cluster";

    // Another server list: the cards are made anew.
    f.directory.removeServer(f.cluster.id);
    // The cluster is gone from the directory, so the new input has no source for it and its card
    // must disappear. The pointers taken above are not used after this point.
    page.setInput(f.input());
    EXPECT_TRUE(page.pveCards().isEmpty());
}

// A default input has no servers at all. The page then shows the invitation in place of the feeds,
// so there is no attention panel to ask for.
TEST(OverviewPage, EmptyFleetInvitesToAddAServer)
{
    InfrastructureOverviewPage page;
    page.resize(1000, 900);
    page.setInput({});
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.reachableText(), "\u2014");
    EXPECT_EQ(page.headlineTitle(), "尚未配置服务器");
    ASSERT_TRUE(page.inlineState());
    EXPECT_FALSE(page.attentionPanel());
    QStringList values;
    for (auto* cell : page.stripCells())
        values << cell->model().value;
    // Counts that are known to be zero read "0", here the Linux servers and the alerts. Figures
    // that need a source to exist, the nodes, containers and cores, read as a dash, so that an
    // empty fleet does not look like one with nothing running.
    EXPECT_EQ(values, (QStringList{"\u2014", "0", "\u2014", "\u2014", "0"}));
    EXPECT_EQ(page.stripCells()[4]->model().detail, "尚未配置服务器");
    QSignalSpy add(&page, &InfrastructureOverviewPage::addServerRequested);
    // The page hands out a more general widget pointer. The cast gives null if another widget
    // stands there, which the next line catches before the button is used.
    auto* state = qobject_cast<InfrastructureInlineState*>(page.inlineState());
    ASSERT_TRUE(state && state->button());
    QTest::mouseClick(state->button(), Qt::LeftButton);
    EXPECT_EQ(add.size(), 1);
}

// One page goes through the widths in turn, wide, narrow and wide again, so the layout has to
// change in both directions and cannot just keep what it was first built with.
TEST(OverviewPage, LayoutFollowsTheWidth)
{
    FleetFixture f;
    InfrastructureOverviewPage page;
    page.setInput(f.input());
    page.show();
    const struct {
        int width;
        bool wide;
        bool heroOneRow;
        int stripColumns;
    } cases[] = {{1000, true, true, 5}, {700, false, false, 3}, {1600, true, true, 5}};
    for (const auto& c : cases) {
        page.resize(c.width, 1200);
        // A resize leaves layout work in the event queue; the columns are read once it has been
        // handled.
        QCoreApplication::processEvents();
        EXPECT_EQ(page.feedsSideBySide(), c.wide) << c.width;
        EXPECT_EQ(page.heroIsOneRow(), c.heroOneRow) << c.width;
        EXPECT_EQ(page.strip()->columnCount(), c.stripColumns) << c.width;
        // The fourth cell is still the logical cores when the strip folds from five columns to
        // three: folding moves the cells without reordering them.
        EXPECT_EQ(page.stripCells()[3]->model().title, "逻辑核心");
    }
}

TEST(OverviewPage, RefreshingDisablesTheButtonAndAttentionRowsOpenTheirTarget)
{
    InfrastructureOverviewPageInput input;
    LinuxOverviewSource source;
    source.server.id = QUuid::createUuid();
    source.server.name = QStringLiteral("db");
    source.runtime.transport = ServerTransportPhase::unreachable;
    input.snapshot = InfrastructureOverviewSnapshot::make({}, {source}, {}, Date::now());
    // The flag is set on the input, apart from the snapshot. The page has to show the refresh and
    // the existing attention item at the same time.
    input.isRefreshing = true;
    InfrastructureOverviewPage page;
    page.resize(1200, 900);
    page.setInput(input);
    EXPECT_FALSE(page.refreshButton()->isEnabled());
    EXPECT_EQ(page.refreshButton()->text(), "更新中");
    ASSERT_EQ(page.attentionPanel()->rows().size(), 1);
    EXPECT_EQ(page.attentionPanel()->badge(), "1");
    EXPECT_EQ(page.attentionPanel()->badgeTint(), TW::critical());
    QSignalSpy routes(&page, &InfrastructureOverviewPage::navigateRequested);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Clicking waits until the page is exposed, because the row's rectangle comes from the
    // laid-out list. The contents above could be checked before the page was shown.
    clickRow(page.attentionPanel(), 0);
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0][0].value<NavigationRoute>(), NavigationRoute::linuxServer(source.server.id));
}

TEST(OverviewPage, AChangeOfOneAttentionItemTouchesOnlyItsRow)
{
    InfrastructureOverviewPageInput input = unreachableFleet(300);
    InfrastructureOverviewPage page;
    page.resize(1200, 900);
    page.setInput(input);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    OverviewFeedPanel* panel = page.attentionPanel();
    ASSERT_EQ(panel->rows().size(), 300);
    EXPECT_EQ(panel->badge(), "300");

    // The spies are attached after the first 300 rows are in, so they count what the next input
    // causes and nothing of the initial fill.
    QSignalSpy resets(panel->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(panel->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(panel->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(panel->model(), &QAbstractItemModel::dataChanged);
    // One server answers again: its item leaves, the other rows stay.
    auto& items = input.snapshot.attentionItems;
    // A copy of the name, taken before the removal, since items refers to the very list that is
    // about to lose the entry.
    const QString gone = items[150].sourceName;
    // The server's card and the fleet counts are left alone; just the item goes. The panel must
    // therefore take its rows and its badge of 299 from the item list.
    items.removeAt(150);
    page.setInput(input);
    EXPECT_EQ(page.attentionPanel(), panel) << "the panel is kept";
    EXPECT_EQ(panel->rows().size(), 299);
    EXPECT_EQ(panel->badge(), "299");
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(inserted.size(), 0);
    // rowsRemoved carries the parent, the first and the last row, so 150 twice means a single row.
    // The 149 rows behind it move up without a reset and without dataChanged, which lets the list
    // keep its scroll position and selection.
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 150);
    EXPECT_EQ(removed[0][2].toInt(), 150);
    EXPECT_EQ(changed.size(), 0);
    const QList<OverviewFeedRow> rows = panel->rows();
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const OverviewFeedRow& row) { return row.caption == gone; }));

    // No items left: the empty state in place of the list.
    page.setInput(unreachableFleet(0));
    // The input before this one had no servers and so took the page through the state without
    // feeds. From here on the panel is fetched from the page again instead of through the old
    // pointer.
    page.setInput([] {
        // One server is needed: with none, the page would show the invitation and no panel.
        // Clearing its item gives a configured fleet with nothing to report, which is the case for
        // the empty state.
        InfrastructureOverviewPageInput calm = unreachableFleet(1);
        calm.snapshot.attentionItems.clear();
        return calm;
    }());
    ASSERT_TRUE(page.attentionPanel());
    EXPECT_TRUE(page.attentionPanel()->emptyState()->isVisibleTo(page.attentionPanel()));
    EXPECT_FALSE(page.attentionPanel()->listView()->isVisibleTo(page.attentionPanel()));
    EXPECT_EQ(page.attentionPanel()->badge(), std::nullopt);
}

// A large fleet: cards exist only near the part of the page in view; a card
// that scrolls out is handed to the server that scrolls in, and then leads
// to that server.
TEST(OverviewPage, LinuxCardsExistOnlyNearTheView)
{
    InfrastructureOverviewPageInput input = unreachableFleet(1000);
    InfrastructureOverviewPage page;
    page.resize(1200, 900);
    page.setInput(input);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();
    OverviewCardGrid* grid = page.linuxGrid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->count(), 1000);
    const int columns = grid->columnCount();
    ASSERT_GE(columns, 2);
    // The number of rows rounded up: with 3 columns (1000 + 2) / 3 gives 334, the last row holding
    // a single card. The grid's height is then 334 cards and 333 gaps of 16, even though few of
    // the cards exist.
    const int rowsOfCards = (1000 + columns - 1) / columns;
    const int cardHeight = grid->itemRect(0).height();
    ASSERT_GT(cardHeight, 100);
    EXPECT_EQ(grid->height(), rowsOfCards * cardHeight + (rowsOfCards - 1) * 16) << "every card has its place";
    // The view and half a view above and below it.
    const int rowPitch = cardHeight + 16;
    // Twice the viewport's height is the view plus half of it above and below. The division drops
    // the remainder, and the 2 added allows for rows cut at either end. With a viewport of 900 and
    // a pitch of 300 this makes 1800 / 300 + 2 = 8 rows.
    const int atMost = columns * (2 * page.scrollArea()->viewport()->height() / rowPitch + 2);
    const int shown = int(page.linuxCards().size());
    EXPECT_GT(shown, 0);
    EXPECT_LE(shown, atMost);

    // Scrolled to the end: the last servers' cards, no more cards than before.
    QScrollBar* bar = page.scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    // The grid moves its cards in answer to the scrolling, so the events are handled before it is
    // asked which indexes it holds.
    QCoreApplication::processEvents();
    const QList<int> indexes = grid->cardIndexes();
    ASSERT_FALSE(indexes.isEmpty());
    EXPECT_EQ(indexes.back(), 999);
    EXPECT_LE(int(page.linuxCards().size()), atMost);
    // Direct children of the grid are the cards in use and the spares kept for reuse. The
    // allowance is the larger of 8 and half the cards in use: 12 in use may have 8 spares, 20 may
    // have 10. Without a limit, scrolling could pile up hidden widgets.
    EXPECT_LE(grid->findChildren<LinuxOverviewSummaryCard*>(Qt::FindDirectChildrenOnly).size(),
              page.linuxCards().size() + std::max<qsizetype>(8, page.linuxCards().size() / 2))
        << "spares are kept, but only a few";
    // The grid deals in general widgets, and the cast is not checked at run time; it holds because
    // this grid is the one with the Linux cards. A null stays null through it and is caught by the
    // next line.
    auto* last = static_cast<LinuxOverviewSummaryCard*>(grid->cardAt(999));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->card().serverID, input.snapshot.linuxCards[999].serverID);
    EXPECT_EQ(last->geometry(), grid->itemRect(999));
    QSignalSpy actions(&page, &InfrastructureOverviewPage::actionRequested);
    QSignalSpy routes(&page, &InfrastructureOverviewPage::navigateRequested);
    // The card at the end may have served another server before. The clicks show that its button
    // and rings follow the server it now displays and not the one it was created for.
    QTest::mouseClick(last->terminalButton(), Qt::LeftButton);
    QTest::mouseClick(last->rings()[0], Qt::LeftButton);
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0][0].value<SidebarAction>(), SidebarAction::openLinuxTerminal(last->card().serverID));
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0][0].value<NavigationRoute>(),
              NavigationRoute::linuxResource(last->card().serverID, InfrastructureResource::cpu));

    // A server added in front shifts every card in view by one, in place.
    InfrastructureOverviewPageInput more = unreachableFleet(1);
    // One new card followed by the old 1000, so what was at index i is now at i + 1. The scroll
    // position is near the end, and the cards there must take over the data of their neighbours
    // without the grid being replaced.
    more.snapshot.linuxCards.append(input.snapshot.linuxCards);
    page.setInput(more);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid, page.linuxGrid()) << "the section is kept";
    for (const int index : grid->cardIndexes())
        EXPECT_EQ(static_cast<LinuxOverviewSummaryCard*>(grid->cardAt(index))->card().serverID,
                  more.snapshot.linuxCards[index].serverID)
            << index;
}

TEST(OverviewComponents, TintsPillsAndTexts)
{
    const struct {
        // Both limits belong to the higher level: 0.8 is already a warning and 0.92 already
        // critical, while 0.7999 keeps the plain ink. Above 1 it stays critical. A missing or
        // infinite value is no reading and gets no alarm colour.
        std::optional<double> fraction;
        DynamicColor tint;
    } tints[] = {{0.7999, TW::ink()},  {0.8, TW::warning()}, {0.92, TW::critical()}, {1.3, TW::critical()},
                 {std::nullopt, TW::ink()}, {std::numeric_limits<double>::infinity(), TW::ink()}};
    for (const auto& t : tints)
        EXPECT_EQ(overviewUsageTint(t.fraction), t.tint) << t.fraction.value_or(-1);

    ServerRuntimeStatus reachableButDenied;
    reachableButDenied.transport = ServerTransportPhase::reachable;
    reachableButDenied.access = ServerAccessPhase::permissionDenied;
    ServerRuntimeStatus probing;
    probing.transport = ServerTransportPhase::checking;
    ServerRuntimeStatus offline;
    // The issue alone decides here: the transport phase is left at its default, and the pill must
    // still read as offline.
    offline.issue = ServerRuntimeIssue{ServerRuntimeIssueKind::offline, "x", {}, ServerRuntimeRecovery::retry};
    // Reachable but blocked until the user acts is not "在线".
    EXPECT_EQ(RuntimeStatusPill(reachableButDenied).text(), "访问受阻");
    EXPECT_EQ(RuntimeStatusPill(probing).text(), "尚未检测");
    EXPECT_EQ(RuntimeStatusPill(offline).text(), "离线");

    // The rate is cut down and not rounded, so 999.9 stays "999 B/s" and does not become 1000. A
    // negative rate, as after a counter that started over, is shown as 0, while a missing one and
    // NaN both give the dash.
    const struct {
        std::optional<double> rate;
        QString text;
    } rates[] = {{999.9, "999 B/s"}, {-5, "0 B/s"}, {std::nullopt, "\u2014"},
                 {std::numeric_limits<double>::quiet_NaN(), "\u2014"}};
    for (const auto& r : rates)
        EXPECT_EQ(overviewRateText(r.rate), r.text);
    EXPECT_EQ(overviewRateText(5e16), overviewRateText(1e15)) << "clamped";
    EXPECT_EQ(overviewCapacityText(std::nullopt, 10), "等待指标");

    // Two kinds of nothing are kept apart. Without a Meter the tile has no bar; with a Meter whose
    // fraction is missing it has an empty one. In both cases the tint passed in is not the one
    // used for the value, which stays in plain ink.
    ClusterMetricButton plain("节点在线", "—", "d", TW::inkTertiary(), std::nullopt);
    EXPECT_FALSE(plain.hasMeter());
    EXPECT_EQ(plain.valueTint(), TW::ink());
    ClusterMetricButton empty("CPU", "—", "d", TW::inkTertiary(), ClusterMetricButton::Meter{std::nullopt, TW::Metric::cpu});
    EXPECT_TRUE(empty.hasMeter());
    EXPECT_EQ(empty.valueTint(), TW::ink());
}

TEST(OverviewComponents, GuestRowsAndActivityRows)
{
    PVEInstanceSummary guest;
    guest.id = QStringLiteral("qemu/100");
    guest.vmid = 100;
    guest.name = QStringLiteral("db");
    // The status is compared as it is written, so "Running" with a capital does not count as
    // running. The row shows the text unchanged and in the muted tint.
    guest.status = QStringLiteral("Running");
    // 12 used of 10 is a fraction of 1.2, which has to come out as critical and not as an invalid
    // reading. The fields not set on this guest are what makes the last two columns read as
    // unknown.
    guest.memoryUsed = 12;
    guest.memoryTotal = 10;
    PVEInstanceOverviewRow row(guest);
    EXPECT_EQ(row.statusText(), "Running") << "not exactly running";
    EXPECT_EQ(row.statusTint(), TW::inkTertiary());
    const auto columns = row.columns();
    EXPECT_EQ(columns[1].tint, TW::critical()) << "memory above its total";
    EXPECT_EQ(columns[2].value, "未知");
    EXPECT_EQ(columns[3].value, "未知");
    row.resize(300, 40);
    EXPECT_TRUE(row.isCompact());
    // The limit itself counts as wide: the row is compact just below wideWidth and no longer at
    // it.
    row.resize(int(PVEInstanceOverviewRow::wideWidth), 40);
    EXPECT_FALSE(row.isCompact());

    InfrastructureActivity entry{QUuid::createUuid(), Date::now(), QUuid::createUuid(),
                                 InfrastructureActivityKind::dockerStart, "已启动 Docker 容器",
                                 InfrastructureActivityRoute::linuxDocker(QUuid::createUuid())};
    const auto route = NavigationRoute::linuxDocker(entry.sourceID);
    // The entry's own timestamp is passed as the present moment, so its age is exactly zero and
    // the caption reads "刚刚" however slowly the test runs.
    const auto once = OverviewFeedRow::activity({entry, 1}, "web", route, entry.timestamp);
    EXPECT_EQ(once.repeatBadge, "");
    EXPECT_EQ(once.caption, "web · 刚刚");
    EXPECT_TRUE(once.isInteractive());
    EXPECT_TRUE(once.trailingWord.isEmpty()) << "a chevron, no note";
    EXPECT_EQ(once.toolTipText(), InfrastructureActivityTimeText::absolute(entry.timestamp));
    // Same entry, but repeated twice and without a route. The count appears as a badge from 2 on,
    // and the missing route makes the row inert. The key must not depend on either, or a repeated
    // action would look like a new row to the list.
    const auto twice = OverviewFeedRow::activity({entry, 2}, "web", std::nullopt, entry.timestamp);
    EXPECT_EQ(twice.repeatBadge, "×2");
    EXPECT_EQ(twice.badgeToolTip, "连续 2 次");
    EXPECT_FALSE(twice.isInteractive());
    EXPECT_EQ(once.key, twice.key) << "the same group, another look";
    EXPECT_EQ(once.symbol, "checkmark");
    EXPECT_EQ(once.tint, TW::positive());
    EXPECT_EQ(once.title, "已启动 Docker 容器");

    // An operation that failed on the server reads as a failure, in its words.
    InfrastructureActivity failed{QUuid::createUuid(), Date::now(), entry.sourceID,
                                  InfrastructureActivityKind::pvePowerStart, "启动 PVE 实例失败",
                                  InfrastructureActivityRoute::pveInstance(entry.sourceID, "qemu/100"),
                                  QStringLiteral("VM 100 already running")};
    const auto failedRow = OverviewFeedRow::activity({failed, 1}, "lab", std::nullopt, failed.timestamp);
    EXPECT_EQ(failedRow.symbol, "xmark");
    EXPECT_EQ(failedRow.tint, TW::critical());
    EXPECT_EQ(failedRow.title, "启动 PVE 实例失败：VM 100 already running");
    EXPECT_EQ(failedRow.accessibleName, failedRow.title);

    InfrastructureAttentionItem warning;
    warning.severity = InfrastructureAttentionSeverity::warning;
    warning.sourceName = "db";
    warning.message = "CPU 使用率 95%";
    const auto attention = OverviewFeedRow::attention(warning);
    EXPECT_EQ(attention.trailingWord, "警示");
    EXPECT_EQ(attention.tint, TW::warning());
    EXPECT_EQ(attention.caption, "db");
    warning.message = "CPU 使用率 97%";
    // Unlike the count of an activity, the message is part of an attention item's key: going from
    // 95% to 97% makes it a different row.
    EXPECT_NE(OverviewFeedRow::attention(warning).key, attention.key);
}

TEST(OverviewCards, NeverFetchedClusterAndEmptyLinuxServer)
{
    // No snapshot and a default runtime state: a cluster that was never asked. It has to read as
    // "not collected yet", 0 of 1 sources, and not as a failure.
    PVEOverviewSource source{ManagedServer{}, ServerRuntimeStatus{}, std::nullopt};
    source.server.id = QUuid::createUuid();
    source.server.name = QStringLiteral("pve");
    PVEOverviewSummaryCard card((PVEOverviewCardModel(source)), std::nullopt);
    EXPECT_EQ(card.tiles()[0]->value(), "\u2014");
    EXPECT_EQ(card.tiles()[0]->detail(), "尚未采集 · 0/1 个来源");
    EXPECT_EQ(card.tiles()[0]->detailTint(), TW::inkTertiary());
    EXPECT_EQ(card.tiles()[2]->detail(), "等待指标");
    EXPECT_EQ(card.guestPlaceholder(), "实例数据尚未加载");

    // Same missing snapshot, but now the cluster was tried and not reached, so the wording changes
    // from waiting to failed, 1 of 1.
    source.runtime.transport = ServerTransportPhase::unreachable;
    EXPECT_EQ(PVEOverviewSummaryCard(PVEOverviewCardModel(source), std::nullopt).tiles()[0]->detail(),
              "采集失败 1/1 · 无有效样本");

    // Memory over its total shows 100 % in the critical colour.
    source.runtime = {};
    source.snapshot = fakeCluster();
    // 40 GiB used of 32 is a ratio of 1.25, which the card has to cap at 1.0. Adding the second
    // node's 8 of 32 GiB would give 48 of 64, or 0.75, so the expected value also needs the
    // offline node to be left out of the sum.
    source.snapshot->nodes[0].memoryUsed = 40LL << 30;
    PVEOverviewSummaryCard full(PVEOverviewCardModel(source), std::vector<PVEInstanceSummary>(12, PVEInstanceSummary{}));
    EXPECT_EQ(full.tiles()[3]->valueTint(), TW::critical());
    EXPECT_DOUBLE_EQ(*full.memoryFraction(), 1.0);
    EXPECT_EQ(full.guestRows().size(), 5) << "at most five guests";

    LinuxOverviewSource linux;
    linux.server.id = QUuid::createUuid();
    linux.server.name = QStringLiteral("web");
    // The extra parentheses are needed: without them the line would declare a function named empty
    // with a parameter named linux, and no card would be made.
    LinuxOverviewSummaryCard empty((LinuxOverviewCardModel(linux)));
    EXPECT_EQ(empty.header()->subtitle(), "Linux");
    EXPECT_EQ(empty.dockerText(), "\u2014");
    EXPECT_EQ(empty.uptimeText(), "\u2014");
}

// Shows the page with its input at the size, once exposed.
static void showPage(InfrastructureOverviewPage& page, const InfrastructureOverviewPageInput& input, QSize size)
{
    page.resize(size);
    page.setInput(input);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
}

// Shows the widget at the size, exposed and drawn.
static void showDrawn(QWidget& widget, QSize size)
{
    widget.resize(size);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QCoreApplication::processEvents();
}

// The regions a widget is asked to paint.
class PaintRecorder : public QObject {
public:
    // The filter is installed on the widget itself and leaves its events untouched. Declare a
    // recorder after the widget it watches, so that it is destroyed first; its QObject destructor
    // takes the filter off again.
    explicit PaintRecorder(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    // One entry for a paint event, in the order they came and in the coordinates of the watched
    // widget. Regions of two different widgets have to be translated before they are compared.
    QList<QRegion> regions;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::Paint)
            regions.append(static_cast<QPaintEvent*>(event)->region());
        // False lets the event go on to the widget, which paints as usual; returning true would
        // swallow the drawing that is being measured.
        return false;
    }

private:
    QWidget* widget_;
};

// A new fleet CPU figure moves the gauge for a while: every frame of that
// motion repaints the dial alone, never the hero card or the page around it,
// and the backdrop behind the dial is copied rather than painted again.
TEST(OverviewPage, CPUChangeRepaintsOnlyTheGauge)
{
    test::ScopedAppearance appearance(ColorScheme::light, /*applyApplicationPalette=*/true);
    // Motion is switched on explicitly. With reduced motion the gauge could jump straight to its
    // value, and there would be no frames to look at.
    appearance->setReduceMotionOverride(false);
    FleetFixture f;
    InfrastructureOverviewPage page;
    InfrastructureOverviewPageInput in = f.input();
    ASSERT_TRUE(in.snapshot.counts.aggregateCPUUsage);
    showPage(page, in, {1240, 900});
    auto* hero = page.findChild<TWHeroSurface*>(QStringLiteral("overviewHero"));
    auto* gauge = page.findChild<TWArcGauge*>(QStringLiteral("cpuGauge"));
    auto* pill = page.findChild<QWidget*>(QStringLiteral("headlinePill"));
    ASSERT_TRUE(hero && gauge && pill);
    // At rest means that the drawn fraction has reached the target exactly. The check for more
    // than 0 keeps a gauge that has not yet received its figure, with both at 0, from passing as
    // settled.
    const auto settled = [&] { return gauge->drawnFraction() == gauge->shownFraction() && gauge->shownFraction() > 0; };
    ASSERT_TRUE(test::waitUntil(settled));
    // Gives repaints left over from showing the page time to finish, so that the recorders
    // attached next see those of the new figure.
    QTest::qWait(50);

    PaintRecorder onHero(hero);
    PaintRecorder onPage(&page);
    const int backdrops = page.backdropPaintCount();
    // Adds 0.3 but stays within the gauge's range: 0.5 becomes 0.8, 0.85 becomes 1.0. No other
    // part of the input is changed, so a repaint elsewhere cannot be put down to new data.
    in.snapshot.counts.aggregateCPUUsage = std::min(1.0, *in.snapshot.counts.aggregateCPUUsage + 0.3);
    page.setInput(in);
    ASSERT_FALSE(settled()) << "the gauge moves to the new figure";
    ASSERT_TRUE(test::waitUntil(settled));
    QCoreApplication::processEvents();

    // What may repaint: the dial, and the headline pill that pulses on a calm fleet.
    const QRect dial(gauge->mapTo(hero, QPoint(0, 0)), gauge->size());
    const QRegion allowed = QRegion(dial) + QRegion(QRect(pill->mapTo(hero, QPoint(0, 0)), pill->size()));
    // Without this the loop below would have nothing to check and would pass even if the gauge had
    // not been drawn.
    ASSERT_FALSE(onHero.regions.isEmpty());
    bool dialPainted = false;
    for (const QRegion& region : onHero.regions) {
        EXPECT_TRUE((region - allowed).isEmpty()) << "hero repainted beyond the dial: " << region.boundingRect().x()
                                                  << "," << region.boundingRect().y() << " "
                                                  << region.boundingRect().width() << "x"
                                                  << region.boundingRect().height();
        dialPainted = dialPainted || region.intersects(dial);
    }
    EXPECT_TRUE(dialPainted);
    // The page's regions are in its own coordinates; shifting them back by the hero's origin makes
    // them comparable with the same allowed area. The page may well have no paint events at all,
    // which is fine here.
    const QPoint heroOrigin = hero->mapTo(&page, QPoint(0, 0));
    for (const QRegion& region : onPage.regions)
        EXPECT_TRUE((region.translated(-heroOrigin) - allowed).isEmpty())
            << "page repainted beyond the dial: " << region.boundingRect().width() << "x"
            << region.boundingRect().height();
    EXPECT_EQ(page.backdropPaintCount(), backdrops) << "the backdrop is copied, not painted again";
}

TEST(OverviewView, RedrawsOnceForABurstOfStoreChanges)
{
    FleetFixture f;
    OverviewView view({f.stores(), f.activity.get()});
    showDrawn(view, {1200, 900});
    EXPECT_EQ(view.page()->linuxCards().size(), 1);
    EXPECT_EQ(view.page()->pveCards().size(), 1) << "a cluster without a snapshot still has its card";
    EXPECT_FALSE(view.pendingWorkStrip());

    // Five changes of state and one activity follow without the event loop running in between, so
    // they reach the view as one burst. The redraw itself has to wait for the loop.
    const int before = view.redrawCount();
    for (int i = 0; i < 5; ++i)
        f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::stale; });
    f.activity->record(InfrastructureActivityKind::terminalOpen, f.server.id,
                       InfrastructureActivityRoute::terminalWorkspace(f.server.id), Date::now());
    // A first draw that took longer than a frame (a busy machine) makes this
    // one wait up to a second.
    ASSERT_TRUE(test::waitUntil([&] { return view.redrawCount() > before; }));
    // A second redraw, had one been queued, would run here. Then the exact count can be checked,
    // and not just that it went up.
    test::processPendingEvents();
    EXPECT_EQ(view.redrawCount(), before + 1);
    EXPECT_EQ(view.page()->headlineTitle(), "需要关注") << "stale data raise an item";

    // Pending work: only the approvals button, then rows for the open tasks.
    view.setPendingWork({}, 2);
    ASSERT_TRUE(view.pendingWorkStrip() && view.approvalsButton());
    EXPECT_EQ(view.approvalsButton()->text(), "待审批 2 项");
    QSignalSpy routes(&view, &OverviewView::navigateRequested);
    QTest::mouseClick(view.approvalsButton(), Qt::LeftButton);
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0][0].value<NavigationRoute>(), NavigationRoute::assistant());
    view.setPendingWork({AIOpsTaskSummary{QUuid::createUuid(), "清理磁盘", AIOpsTaskStatus::executing, Date::now()}}, 0);
    EXPECT_FALSE(view.approvalsButton());
    ASSERT_EQ(view.taskRows().size(), 1);
    view.setTasksOpenable(false);
    EXPECT_FALSE(view.taskRows()[0]->isEnabled());
    view.setPendingWork({}, 0);
    EXPECT_FALSE(view.pendingWorkStrip());
}

// New fleet figures reach the strip's cells in place: the same widgets,
// the new values, no new layout of the page.
TEST(OverviewPage, StripTakesNewFiguresInPlace)
{
    FleetFixture f;
    InfrastructureOverviewPage page;
    showPage(page, f.input(), {1240, 900});
    // The list of pointers is kept to be compared with the page's list afterwards; equal lists
    // mean the same widgets in the same order. The alert text is copied as well, since the cell it
    // came from is about to change.
    const QList<FleetStripCell*> cells = page.stripCells();
    ASSERT_EQ(cells.size(), 5);
    const QString alertsBefore = cells[4]->model().value;

    f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::stale; });
    page.setInput(f.input());
    EXPECT_EQ(page.stripCells(), cells);
    EXPECT_NE(cells[4]->model().value, alertsBefore) << "the stale server adds an alert";
    EXPECT_EQ(cells[4]->model().value, plainDecimal(page.input().snapshot.counts.attentionItemCount));
}

// A start-up reaching a large fleet changes the stores turn after turn: the
// first change is drawn on the next turn, the rest share one redraw at the
// end of the interval, which shows the last state; a hidden view draws
// nothing until it is shown.
TEST(OverviewView, PacesChangesThatComeTurnAfterTurn)
{
    FleetFixture f;
    OverviewView view({f.stores(), f.activity.get()});
    showDrawn(view, {1200, 900});
    // Long enough for the stream of changes below to fit into one interval on an ordinary machine,
    // so that drawing once can be told from drawing at each change.
    view.setRedrawInterval(1000);
    const auto setData = [&](ServerDataPhase phase) {
        f.runtime.update(f.server.id, [phase](ServerRuntimeStatus& s) { s.data = phase; });
    };
    // The data phase of the server as the page shows it.
    const auto shown = [&] { const auto& cards = view.page()->input().snapshot.linuxCards;
        return cards.isEmpty() ? ServerDataPhase::unavailable : cards.front().runtime.data;
    };

    // A draw that took longer than a frame (a busy machine) paces the next
    // one as well: the first change is drawn at once only after a quick
    // draw, and is drawn alone whatever the last draw cost.
    QElapsedTimer drawing;
    drawing.start();
    view.redraw();
    // redraw() works at once, so the timer covers the whole draw. 16 ms is about a frame at 60 Hz;
    // a slower draw makes the view hold back the next one, and the immediate redraw is then not
    // demanded.
    const bool drawnQuickly = drawing.elapsed() <= 16;
    const int before = view.redrawCount();
    setData(ServerDataPhase::stale);
    QCoreApplication::processEvents();
    if (drawnQuickly) {
        EXPECT_EQ(view.redrawCount(), before + 1) << "the first change is drawn at once";
    }
    ASSERT_TRUE(test::waitUntil([&] { return view.redrawCount() > before; }));
    test::processPendingEvents();
    ASSERT_EQ(view.redrawCount(), before + 1);
    ASSERT_EQ(shown(), ServerDataPhase::stale);

    QElapsedTimer stream;
    stream.start();
    // The phases alternate and turn 29 ends on stale, so the setData after the loop is again a
    // real change, to current. That lets the later check tell the last state from the one shown
    // before the stream.
    for (int turn = 0; turn < 30; ++turn) {
        setData(turn % 2 == 0 ? ServerDataPhase::current : ServerDataPhase::stale);
        QCoreApplication::processEvents();
    }
    setData(ServerDataPhase::current);
    QCoreApplication::processEvents();
    // The claims about the interval are made when the stream took less than 900 ms, which leaves a
    // margin below the 1000. On a machine that needed longer the interval may rightly have run out
    // already.
    if (stream.elapsed() < 900) {
        EXPECT_EQ(view.redrawCount(), before + 1) << "the stream waits for the interval";
        EXPECT_EQ(shown(), ServerDataPhase::stale);
    }
    ASSERT_TRUE(test::waitUntil([&] { return view.redrawCount() > before + 1; }));
    EXPECT_EQ(shown(), ServerDataPhase::current) << "the redraw shows the last state";
    const int afterStream = view.redrawCount();
    if (stream.elapsed() < 900) {
        EXPECT_EQ(afterStream, before + 2) << "one redraw for the whole stream";
    }
    // Waits longer than one interval, so a redraw still scheduled for its end would be caught.
    EXPECT_TRUE(test::holdsFor([&] { return view.redrawCount() == afterStream; }, 1200)) << "nothing is left to draw";

    view.hide();
    // Sets a phase that differs from the one on the page, so there is something to draw once the
    // view is shown. The view must hold on to that need while it is hidden.
    setData(ServerDataPhase::stale);
    EXPECT_TRUE(test::holdsFor([&] { return view.redrawCount() == afterStream; }, 1200))
        << "a hidden view does not draw";
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.redrawCount() == afterStream + 1; }));
    EXPECT_EQ(shown(), ServerDataPhase::stale) << "shown again, it draws what changed meanwhile";
}

// Runs the render test once for a colour scheme. GoogleTest sets the parameter before it
// constructs the fixture, which is why a member initialiser may use GetParam(). Reduced motion
// keeps the pictures from catching the gauge or the pill halfway through an animation.
class OverviewRenderTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    void SetUp() override { appearance_->setReduceMotionOverride(true); }
    QString scheme() const { return GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(OverviewRenderTest, EmptyAndPopulated)
{
    FleetFixture f;
    for (const bool populated : {false, true}) {
        // A fresh page for each state, so the populated picture owes nothing to the empty one
        // before it.
        InfrastructureOverviewPage page;
        page.resize(1240, 1500);
        page.setInput(populated ? f.input() : InfrastructureOverviewPageInput{});
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        // Converting to one fixed format makes the colour count and the pixel test independent of
        // the format the platform grabs in.
        const QImage picture = page.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QString name = QStringLiteral("/overview-%1-%2.png").arg(populated ? "fleet" : "empty", scheme());
        ASSERT_TRUE(picture.save(renderDirectory() + name));
        // A coarse check that something was drawn: a blank page has very few colours, and the
        // populated one must have clearly more than the invitation.
        EXPECT_GT(test::distinctColors(picture), populated ? 300 : 100) << name.toStdString();
        // The page is drawn in its appearance: the canvas under the content
        // is dark in dark mode, light in light mode.
        const QRgb corner = picture.pixel(picture.width() - 4, picture.height() - 4);
        EXPECT_EQ(qGray(corner) < 100, GetParam() == ColorScheme::dark) << name.toStdString();
        // The hero's gauge and meters are drawn in one row at this width.
        EXPECT_TRUE(page.heroIsOneRow());
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, OverviewRenderTest, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const testing::TestParamInfo<ColorScheme>& p) {
                             // Names the two runs "Light" and "Dark" in place of 0 and 1.
                             // GoogleTest wants these names to be unique and made of plain
                             // letters, digits or underscores.
                             return std::string(p.param == ColorScheme::dark ? "Dark" : "Light");
                         });
