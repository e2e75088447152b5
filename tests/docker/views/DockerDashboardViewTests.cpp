// The Docker page and its parts offscreen, over a store fed by a scripted
// executor with output captured from Docker Engine 20.10: polling follows
// the page, the connection issue and loading states, the table's sort and
// menu, the inspector beside a filtered table, confirmations, failed
// actions and terminal openings, the logs sheet, and pictures of the page
// light and dark in <build>/render/docker/.

#include "docker/DockerStore.h"
#include "docker/views/DockerCPUHistoryCard.h"
#include "docker/views/DockerContainerInspector.h"
#include "docker/views/DockerViewStyle.h"
#include "docker/views/DockerContainerTable.h"
#include "docker/views/DockerDashboardView.h"
#include "docker/views/DockerLogsView.h"
#include "docker/views/DockerMetricCards.h"
#include "design/views/TWChart.h"
#include "terminal/TerminalWorkspaceStore.h"

#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/SheetRenderSupport.h"
#include "foundation/Async.h"
#include "linux/ScriptedExecutor.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QCoroTimer>

#include <gtest/gtest.h>

using namespace tw;
using tw::test::ScriptedExecutor;

namespace {

// Reads a captured output from the folder the build passes in as a string literal. A missing file
// marks the test as failed but does not stop it, and the text comes back empty.
QString fixture(const char* name)
{
    QFile file(QStringLiteral(TW_DOCKER_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// Holds everything a page needs, with the executor in place of a real host. Members are destroyed
// in reverse order, so the store and the terminals go before the settings and the executor. The
// store's callback captures this object's address, so a fixture must stay where it was built, and
// a page has to be declared after it.
struct PageFixture {
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::unique_ptr<DockerStore> store;
    std::unique_ptr<TerminalWorkspaceStore> terminals;
    ManagedServer server;
    // Lets a test show that a blocked terminal opening did not even ask for a login.
    int credentialRequests = 0;
    // Milliseconds the connection takes (a fetch still running meanwhile).
    int connectionDelay = 0;
    // Can be replaced by a test, also with a function that throws, to play a failed credential
    // lookup.
    std::function<SSHCredentialInfo()> credential = [] { return SSHCredentialInfo{"127.0.0.1", 22, "ops", "pw", {}, {}}; };

    PageFixture()
    {
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("box");
        server.host = QStringLiteral("127.0.0.1");
        server.port = 22;
        server.username = QStringLiteral("ops");
        // The service gets no consent object, so a refused daemon access cannot be raised through
        // sudo and reaches the page as an error.
        store = std::make_unique<DockerStore>(
            std::make_shared<DockerService>(executor, nullptr),
            [this](ManagedServer, std::stop_token) -> QCoro::Task<DockerConnection> {
                // Read at each connection, so a test can set the delay after load() and slow down
                // only the later fetches.
                if (connectionDelay > 0)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(connectionDelay));
                co_return test::testConnection();
            });
        terminals = std::make_unique<TerminalWorkspaceStore>(*settings, TerminalTransportFactory{});
    }

    // One refresh answered with the captured engine facts and snapshot.
    void load()
    {
        // Answers are used up in the order they are queued. The first refresh of a server takes
        // the engine facts twice and then the snapshot; later rounds in these tests queue only a
        // snapshot. A missing or extra answer here would shift the ones queued after it.
        executor->answer(fixture("engine-facts.txt"));
        executor->answer(fixture("engine-facts.txt"));
        executor->answer(fixture("snapshot.txt"));
        waitFor(store->refresh(server));
    }

    // Hands the page references to the store and the terminals, not copies, so the fixture has to
    // outlive each page made from it.
    DockerPageContext context()
    {
        return DockerPageContext{*store, *terminals,
                                 [this](ManagedServer, std::stop_token) -> QCoro::Task<SSHCredentialInfo> {
                                     // Counted before the lookup runs, so one that throws counts
                                     // as well.
                                     ++credentialRequests;
                                     co_return credential();
                                 },
                                 {}};
    }
};

// Keeps the order of the list, so a comparison checks the sorting as well as which containers are
// there.
QStringList names(const QList<DockerContainer>& containers)
{
    QStringList result;
    for (const DockerContainer& c : containers)
        result.append(c.name);
    return result;
}

} // namespace

TEST(DockerDashboardViewTests, PollsWhileShownAndShowsTheSnapshot)
{
    PageFixture f;
    f.load();
    DockerDashboardView page(f.server, f.context());
    page.resize(1300, 900);
    // Building a page must not start polling; only showing it does.
    EXPECT_FALSE(f.store->isPolling(f.server.id));
    // Polling's first round needs answers; give it a snapshot.
    f.executor->answer(fixture("snapshot.txt"));
    page.show();
    // Checked straight after show() without waiting, as polling has to start and stop together
    // with the page's visibility.
    EXPECT_TRUE(f.store->isPolling(f.server.id));
    EXPECT_FALSE(page.showsConnectionIssue());
    EXPECT_FALSE(page.showsLoadingPanel());
    EXPECT_FALSE(page.showsWarning());
    EXPECT_EQ(page.table()->countBadge(), 4);
    // Default order: names ascending by code points.
    EXPECT_EQ(names(page.table()->shownContainers()), QStringList({"tw-exit", "tw-log", "tw-pause", "tw-run"}));
    page.hide();
    EXPECT_FALSE(f.store->isPolling(f.server.id));
    // Shown a second time, because a page that is hidden and comes back has to resume polling and
    // not stay stopped.
    page.show();
    EXPECT_TRUE(f.store->isPolling(f.server.id));
    page.hide();
}

TEST(DockerDashboardViewTests, TableHeightFollowsTheVisibleArea)
{
    PageFixture f;
    f.load();
    DockerDashboardView page(f.server, f.context());
    page.resize(1300, 900);
    page.show();
    // The layout settles only once the pending events have run; before that the table may still
    // have its old height.
    QCoreApplication::processEvents();
    EXPECT_GT(page.tableHeight(), 320);
    EXPECT_EQ(page.table()->height(), page.tableHeight());
    // A 400 pixel high page has no room for the table beside its other parts, so the table stops
    // shrinking at 320 pixels.
    page.resize(1300, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(page.table()->height(), 320);
    page.hide();
}

TEST(DockerDashboardViewTests, ConnectionIssueLoadingAndWarning)
{
    PageFixture f;
    // The refresh fails before any data has arrived. With nothing to show, the issue takes the
    // place of the whole page and not just a line above the table.
    f.executor->failWith(QStringLiteral("permission denied while trying to connect to the Docker daemon socket"));
    waitFor(f.store->refresh(f.server));
    {
        DockerDashboardView page(f.server, f.context());
        EXPECT_TRUE(page.showsConnectionIssue());
        auto* issue = page.findChild<DockerConnectionIssueView*>();
        ASSERT_TRUE(issue);
        // Only "重新检测" for an error other than missing credentials.
        ASSERT_EQ(issue->buttons().size(), 1);
        EXPECT_EQ(issue->buttons().first()->text(), "重新检测");
    }

    bool configured = false;
    // The second argument opens the configuration and the last one checks again. Missing
    // credentials are the case in which the configuration button is offered, and it comes first.
    DockerConnectionIssueView credentials(DockerError::credentialsUnavailable("x"), [&] { configured = true; }, [] {});
    ASSERT_EQ(credentials.buttons().size(), 2);
    EXPECT_EQ(credentials.buttons().first()->text(), "SSH 配置");
    credentials.buttons().first()->click();
    EXPECT_TRUE(configured);
    // An empty configuration callback removes its button, so that the user is not given one that
    // does nothing.
    DockerConnectionIssueView withoutAction(DockerError::credentialsUnavailable("x"), {}, [] {});
    EXPECT_EQ(withoutAction.buttons().size(), 1);

    // Data, then a failed refresh: the table stays with the warning above it.
    PageFixture g;
    g.load();
    g.executor->failWith(QStringLiteral("Cannot connect to the Docker daemon"));
    waitFor(g.store->refresh(g.server));
    // The page is built after the failure and is never shown, so the warning and the four rows
    // must both come from the state kept in the store.
    DockerDashboardView page(g.server, g.context());
    EXPECT_FALSE(page.showsConnectionIssue());
    EXPECT_TRUE(page.showsWarning());
    EXPECT_EQ(page.table()->countBadge(), 4);
}

TEST(DockerDashboardViewTests, SortMenuAndInspectorOfAFilteredContainer)
{
    PageFixture f;
    f.load();
    DockerDashboardView page(f.server, f.context());
    page.resize(1300, 900);
    DockerContainerTable* table = page.table();

    // The table already sorts by name ascending, so the first click on that column turns the order
    // round.
    table->clickHeader(0);
    EXPECT_EQ(names(table->shownContainers()), QStringList({"tw-run", "tw-pause", "tw-log", "tw-exit"}));
    // A column that does not sort leaves the order alone.
    table->clickHeader(3);
    // Still descending from the click on the name column, which shows that the second click
    // neither reset nor flipped the order.
    EXPECT_FALSE(table->sortOrder().first().ascending);

    // The full ID of tw-pause in the captured snapshot; the inspector's name is checked against it
    // below.
    const QString paused = QStringLiteral("d7e1d764129725fe33bbaefbee4479877dbdc912fa84d44be65d43bb18b4816b");
    // The caller owns the menu although the page is its parent. The pointer is declared after the
    // page, so the menu is deleted first and is not deleted twice.
    std::unique_ptr<QMenu> menu(table->menuFor({paused}, &page));
    ASSERT_TRUE(menu);
    QStringList entries;
    // Separators are listed as "|", so a stray one at either end would fail the comparison too.
    for (QAction* action : menu->actions())
        entries.append(action->isSeparator() ? QStringLiteral("|") : action->text());
    EXPECT_EQ(entries, QStringList({"继续", "停止"}));
    // No selection, or only an ID that is no longer listed, gives no menu at all instead of an
    // empty one.
    EXPECT_FALSE(table->menuFor({}, &page));
    EXPECT_FALSE(table->menuFor({QStringLiteral("gone")}, &page));

    page.setSelectedContainerID(paused);
    ASSERT_TRUE(page.inspector());
    // The filter drops paused and exited containers, leaving two of the four. The selection is
    // kept by ID and does not depend on the rows shown.
    page.setFilter(DockerContainerFilter::running);
    EXPECT_EQ(table->countBadge(), 2);
    // Filtered out of the table, still in the inspector.
    ASSERT_TRUE(page.inspector());
    EXPECT_EQ(page.inspector()->container().name, "tw-pause");
    QStringList buttons;
    for (QAbstractButton* button : page.inspector()->actionButtons())
        buttons.append(button->text());
    // The inspector has its own set of buttons, which differs from the table's menu for the same
    // paused container.
    EXPECT_EQ(buttons, QStringList({"启动", "日志"}));

    // The search ignores case and applies on top of the running filter, which is still set.
    page.setSearchText(QStringLiteral("TW-LOG"));
    EXPECT_EQ(names(page.visibleContainers()), QStringList({"tw-log"}));
}

TEST(DockerDashboardViewTests, ConfirmationsAndFailedActions)
{
    PageFixture f;
    f.load();
    DockerDashboardView page(f.server, f.context());
    const DockerContainer run = f.store->snapshot(f.server.id).containers.last();
    ASSERT_EQ(run.name, "tw-run");
    // Loading has already run commands, so later checks count from here and not from zero.
    const size_t before = f.executor->runs.size();

    page.requestAction(DockerContainerAction::stop, run);
    // Stop and restart only leave a pending action; nothing runs until it is answered. The answer
    // names the pending action's ID, which ties it to the question that was shown.
    ASSERT_TRUE(page.pendingAction());
    EXPECT_TRUE(page.confirmationDialog());
    // Cancelling runs nothing.
    page.answerConfirmation(page.pendingAction()->id, false);
    EXPECT_FALSE(page.pendingAction());
    // Gives a command started by mistake the chance to show up before the runs are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.executor->runs.size(), before);

    // Confirming runs exactly the pending action on the captured container.
    page.requestAction(DockerContainerAction::restart, run);
    // Two answers for two runs: the empty one is for the restart itself and the snapshot for the
    // refresh that follows, hence before + 2 below.
    f.executor->answer({});
    f.executor->answer(fixture("snapshot.txt"));
    page.answerConfirmation(page.pendingAction()->id, true);
    QTRY_COMPARE(f.executor->runs.size(), before + 2);
    // The run at index before is the first one after the baseline. The ID is quoted and stands
    // behind "--", so it cannot be read as an option.
    EXPECT_TRUE(f.executor->runs.at(before).script.contains(QStringLiteral("docker restart -- '") + run.id + "'"));

    // Start runs at once; its failure opens the error box.
    f.executor->failWith(QStringLiteral("Error response from daemon: No such container"));
    page.requestAction(DockerContainerAction::start, run);
    EXPECT_FALSE(page.pendingAction());
    QTRY_VERIFY(page.operationError().has_value());
    // The box shows the program's own wording for a missing container, not the daemon's raw line.
    EXPECT_EQ(*page.operationError(), DockerError::containerNotFound().displayMessage());
    EXPECT_TRUE(page.errorDialog());
    page.dismissOperationError();
    EXPECT_FALSE(page.operationError());
}

TEST(DockerDashboardViewTests, TerminalOpeningFollowsTheLease)
{
    PageFixture f;
    f.load();
    DockerDashboardView page(f.server, f.context());
    const DockerContainer run = f.store->snapshot(f.server.id).containers.last();

    // Without permission to connect, opening a terminal does nothing and says nothing: no login is
    // asked for and no error box appears.
    f.terminals->setConnectionsAllowed(false);
    page.openTerminal(run);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.credentialRequests, 0);
    EXPECT_FALSE(page.operationError());

    f.terminals->setConnectionsAllowed(true);
    // The container's state is read first, as every Docker command runs.
    f.executor->answer(QStringLiteral("running\n"));
    page.openTerminal(run);
    QTRY_COMPARE(int(f.terminals->sessions().size()), 1);
    EXPECT_EQ(f.terminals->sessions().front()->title(), "tw-run");
    // The last command run is the access check for exactly this container, and it comes through
    // the same executor as the other Docker commands.
    EXPECT_EQ(f.executor->runs.back().script, dockerExecAccessCommand(run.id));

    // A login the daemon refuses (and no sudo allowed): no tab, and the
    // dialog says how to allow it.
    const DockerContainer other = f.store->snapshot(f.server.id).containers.first();
    f.executor->failWith(QStringLiteral("permission denied while trying to connect to the Docker daemon socket"));
    page.openTerminal(other);
    QTRY_VERIFY(page.operationError().has_value());
    EXPECT_TRUE(page.operationError()->startsWith("无法打开容器终端：当前 SSH 用户无法直接访问 Docker daemon"))
        << page.operationError()->toStdString();
    EXPECT_TRUE(page.operationError()->contains("docker 组"));
    // Still the one tab from the successful opening; the refused one left none behind.
    EXPECT_EQ(int(f.terminals->sessions().size()), 1);
    // Cleared so that the next wait cannot be satisfied by this old error.
    page.dismissOperationError();

    // A lookup that throws must end in the page's error box and not escape from the click.
    f.credential = []() -> SSHCredentialInfo { throw DockerError::credentialsUnavailable("no key"); };
    page.openTerminal(run);
    QTRY_VERIFY(page.operationError().has_value());
    EXPECT_TRUE(page.operationError()->startsWith("无法打开容器终端："));
}

TEST(DockerLogsViewTests, FetchesOnShowAgainPerLineCountAndShowsFailures)
{
    PageFixture f;
    f.load();
    const DockerContainer log = f.store->snapshot(f.server.id).containers.at(2);
    f.executor->answer(QStringLiteral("2026-12-16T16:40:00.1Z tick\n"));
    // Long enough for the checks after show() to find the fetch still running. Without it the
    // loading text could be gone before it is read.
    f.connectionDelay = 50;
    DockerLogsView sheet(f.server, log, *f.store);
    // Building the sheet fetches nothing; the first fetch starts when it is shown.
    EXPECT_TRUE(sheet.shownText().isEmpty());
    const size_t before = f.executor->runs.size();
    sheet.show();
    EXPECT_EQ(sheet.shownText(), "正在读取 Docker 日志…");
    // Disabled during a fetch, so a second one cannot be started from the button meanwhile.
    EXPECT_FALSE(sheet.refreshButton()->isEnabled());
    QTRY_COMPARE(sheet.output(), QStringLiteral("2026-12-16T16:40:00.1Z tick\n"));
    // The first fetch uses the default of 500 lines, which is why choosing 500 again below changes
    // nothing.
    EXPECT_TRUE(f.executor->runs.at(before).script.contains("--tail 500"));
    EXPECT_TRUE(sheet.refreshButton()->isEnabled());

    // The same count again fetches nothing; 5000 fetches with that tail.
    sheet.setLineCount(500);
    EXPECT_EQ(f.executor->runs.size(), before + 1);
    f.executor->failWith(QStringLiteral("Error: No such container: x"));
    sheet.setLineCount(5000);
    // The earlier output stays while the new fetch runs.
    EXPECT_EQ(sheet.shownText(), QStringLiteral("2026-12-16T16:40:00.1Z tick\n"));
    // Only the end of the failed fetch replaces the old text with the error, so this has to wait.
    QTRY_VERIFY(sheet.showsError());
    EXPECT_TRUE(f.executor->runs.at(before + 1).script.contains("--tail 5000"));
    EXPECT_EQ(*sheet.errorMessage(), DockerError::containerNotFound().displayMessage());

    // A refresh hides the failure at once; an empty log shows an empty area.
    f.executor->answer(QString());
    sheet.reload();
    // Checked before the new answer can arrive, since the delay still applies: the error goes when
    // the fetch starts, not when it succeeds.
    EXPECT_FALSE(sheet.showsError());
    QTRY_VERIFY(!sheet.isLoading());
    // An empty log is a valid result and must not leave the loading text or the earlier output
    // standing.
    EXPECT_EQ(sheet.shownText(), QString());
    sheet.hide();
}

TEST(DockerDashboardViewTests, RendersLightAndDark)
{
    PageFixture f;
    f.load();
    // Each scheme gets a new page over the same store, so nothing drawn for light can remain in
    // the dark picture.
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        DockerDashboardView page(f.server, f.context());
        page.resize(1440, 900);
        // Each show starts polling, and its first round takes one snapshot, so one is queued per
        // page.
        f.executor->answer(fixture("snapshot.txt"));
        page.show();
        QCoreApplication::processEvents();
        page.setSelectedContainerID(f.store->snapshot(f.server.id).containers.last().id);
        QCoreApplication::processEvents();
        test::renderSheet(&page, QStringLiteral("docker"),
                          scheme == ColorScheme::light ? QStringLiteral("page") : QStringLiteral("page-dark"), scheme);
        // The inspector column is drawn beside the table.
        ASSERT_TRUE(page.inspector());
        EXPECT_TRUE(page.inspector()->isVisibleTo(&page));
        // Stops the polling before the page goes, so the next page starts its own from a stopped
        // state.
        page.hide();
    }

    DockerCPUHistoryCard card(f.store->snapshot(f.server.id));
    EXPECT_FALSE(card.showsPlaceholder());
    // One line per container with statistics, busiest first, named after it.
    ASSERT_EQ(card.chart()->series().size(), 3u);
    EXPECT_EQ(card.chart()->series().front().name, "tw-log");
    card.resize(900, card.minimumSizeHint().height());
    card.show();
    QCoreApplication::processEvents();
    const QImage picture = card.grab().toImage();
    // The busiest container's line is drawn in the first series colour.
    const QRgb line = TW::color(TW::Metric::cpu).resolve(ColorScheme::light).rgb();
    // Looks for a single pixel close to the line's colour and stops at the first. The tolerance of
    // 12 allows for smoothed edges, where the colour is not met exactly.
    bool drawn = false;
    for (int y = 0; y < picture.height() && !drawn; ++y)
        for (int x = 0; x < picture.width() && !drawn; ++x)
            drawn = test::colorsClose(picture.pixel(x, y), line, 12);
    EXPECT_TRUE(drawn);
    // Saved for a person to look at, and only when the build folder is known; the checks do not
    // depend on it.
    if (const QString base = qEnvironmentVariable("TW_BUILD_DIR"); !base.isEmpty())
        picture.save(base + QStringLiteral("/render/docker/cpu-history.png"));
    card.hide();
    // A snapshot without data must give the placeholder and not an empty chart.
    DockerCPUHistoryCard waiting{DockerServerSnapshot{}};
    EXPECT_TRUE(waiting.showsPlaceholder());
}

// The resources card's progress metrics: the figure changes at once and
// rolls, the bar moves to the value over its curve; with reduce motion both
// jump.
TEST(DockerProgressMetricTests, MovesToNewValuesUnlessMotionIsReduced)
{
    auto settings = test::makeTemporarySettings();
    // The portal is left out, so the result does not depend on the settings of the desktop the
    // tests run on.
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    // The current appearance is a plain pointer to a local object. The metric lives in an inner
    // scope so that it is gone before the pointer is cleared and the object destroyed.
    DesktopAppearance::setCurrent(&appearance);
    appearance.setReduceMotionOverride(false);
    {
        DockerProgressMetric metric(QStringLiteral("CPU 使用率"), TW::color(TW::Metric::cpu));
        metric.resize(240, metric.sizeHint().height());
        metric.show();
        metric.set(0.5, QStringLiteral("50.0%"));
        EXPECT_EQ(metric.text(), QStringLiteral("50.0%"));
        EXPECT_TRUE(metric.isAnimating());
        // Read straight after set(), before the animation has had time to finish: the text already
        // says 50.0% while the bar is still on its way.
        EXPECT_LT(metric.shownValue(), 0.5);
        ASSERT_TRUE(test::waitUntil([&] { return !metric.isAnimating(); }));
        EXPECT_DOUBLE_EQ(metric.shownValue(), 0.5);
        // Above the scale: the bar is full, the figure says what it is.
        metric.set(2.5, QStringLiteral("250.0%"));
        ASSERT_TRUE(test::waitUntil([&] { return !metric.isAnimating(); }));
        // The bar's value is limited to 1, so 2.5 fills it, while the text keeps the true 250.0%.
        EXPECT_DOUBLE_EQ(metric.shownValue(), 1);
        EXPECT_EQ(metric.text(), QStringLiteral("250.0%"));

        appearance.setReduceMotionOverride(true);
        metric.set(0.2, QStringLiteral("20.0%"));
        // The switch takes effect on the existing metric at its next change: the bar goes from 1
        // to 0.2 within the call, without a single event being processed.
        EXPECT_FALSE(metric.isAnimating());
        EXPECT_DOUBLE_EQ(metric.shownValue(), 0.2);
        EXPECT_EQ(metric.text(), QStringLiteral("20.0%"));
    }
    DesktopAppearance::setCurrent(nullptr);
}

// The inspector's name line: one row while the name fits beside the pill,
// else the name on two lines cut in the middle with the pill below.
TEST(DockerInspectorNameLineTests, FallsBackToTwoLinesWithThePillBelow)
{
    // The same name appears at 284 and at 1000 pixels with opposite results, which shows that the
    // width available decides and not the length of the name alone.
    const struct {
        QString name;
        int width;
        bool narrow;
    } cases[] = {
        {QStringLiteral("web"), 284, false},
        {QStringLiteral("shop-web-frontend-canary-blue-7f9c"), 284, true},
        {QStringLiteral("shop-web-frontend-canary-blue-7f9c-with-an-even-longer-tail-for-the-logs"), 284, true},
        {QStringLiteral("shop-web-frontend-canary-blue-7f9c"), 1000, false},
    };
    for (const auto& c : cases) {
        DockerInspectorNameLine line(c.name, DockerContainerState::running);
        // The height is asked for the given width first, as a layout would do. The narrow form
        // needs more height, and the positions below are right only if it gets it.
        line.resize(c.width, line.heightForWidth(c.width));
        line.show();
        EXPECT_EQ(line.fitsOnOneRow(c.width), !c.narrow) << c.name.toStdString();
        EXPECT_EQ(line.isNarrow(), c.narrow) << c.name.toStdString();
        const QRect pill = line.pill()->geometry();
        const QRect name = line.nameLabel()->geometry();
        // QRect::right() is the last pixel inside, so a pill flush with the edge of a 284 pixel
        // line ends at 283.
        EXPECT_LE(pill.right(), c.width - 1) << c.name.toStdString();
        if (c.narrow) {
            EXPECT_GE(pill.top(), name.bottom()) << "the pill goes below the name";
            EXPECT_LE(line.shownName().count(QLatin1Char('\n')), 1) << "at most two lines";
        } else {
            EXPECT_LT(pill.top(), name.bottom()) << "the pill sits beside the name";
            // A name that fits must come through untouched, without an ellipsis or a line break.
            EXPECT_EQ(line.shownName(), c.name);
        }
        // Asked again after showing: the height must not depend on what is displayed, or a layout
        // could keep changing its mind.
        EXPECT_EQ(line.heightForWidth(c.width), line.height());
    }
    // A name too long for two lines loses its middle, keeping both ends.
    DockerInspectorNameLine longest(cases[2].name, DockerContainerState::exited);
    longest.resize(284, longest.heightForWidth(284));
    longest.show();
    const QString shown = longest.shownName();
    // The character is the ellipsis that marks the cut. Both ends are checked below because
    // similar container names often differ only in their last part.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("shop-"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("logs"))) << shown.toStdString();
}
