// The processes page and the process inspector over the real workspace
// store and coordinator with a fake process service: the table follows the
// store in place and keeps its selection, the table and inspector selections
// stay together, signals go out only after their confirmations (SIGKILL
// never for PID 1), failures show their text, and both render.

#include "design/views/ServerStateViews.h"
#include "design/views/TWSearchField.h"
#include "design/views/TWSurfaces.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxProcessInspectorView.h"
#include "foundation/AppLanguage.h"
#include "linux/views/LinuxProcessTableModel.h"
#include "linux/views/LinuxProcessesView.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::makeProcess;
using test::succeed;
using test::waitUntil;
using State = LinuxProcessState;

// Five processes whose positions the tests rely on: index 0 is PID 1 and index 1 is nginx, 812. By
// CPU, highest first, they read 1500, 812, 901, 1, 2001, and the CPU sum is 48.0. One is running,
// and two (1500 and 2001) belong to the attention filter.
QList<LinuxProcess> sampleList()
{
    return {makeProcess(1, QStringLiteral("systemd"), State::sleeping, 0.1, 0.2),
            makeProcess(812, QStringLiteral("nginx"), State::running, 12.5, 1.5, QStringLiteral("www-data")),
            makeProcess(901, QStringLiteral("tmux: server"), State::sleeping, 0.4, 0.3, QStringLiteral("deploy")),
            makeProcess(1500, QStringLiteral("postgres"), State::uninterruptibleSleep, 35.0, 12.0,
                        QStringLiteral("postgres")),
            makeProcess(2001, QStringLiteral("defunct"), State::zombie, 0, 0)};
}

// Presses the alert's button with this title.
bool press(QMessageBox* box, const QString& title)
{
    // With no alert open the pointer is null. Returning false lets the calling assertion fail
    // instead of crashing the test.
    if (!box)
        return false;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) {
            // The function returns straight after the click, because the click can close the box
            // and the loop should not go on using it.
            button->click();
            return true;
        }
    // No button carries this title, so a changed label fails the test and is not passed over.
    return false;
}

// Reads the PID from the view's own selection model. The page keeps its answer in
// tableSelection(), and tests compare the two to see that the highlighted row and the page agree.
std::optional<std::int32_t> currentTablePid(LinuxProcessesView& page)
{
    const QModelIndex current = page.table()->selectionModel()->currentIndex();
    // In Qt the current index can remain after the selection is cleared, so a valid index alone
    // does not prove that the row is selected.
    if (!current.isValid() || !page.table()->selectionModel()->isRowSelected(current.row()))
        return std::nullopt;
    return page.model().processAt(current.row())->pid;
}

// Each test gets a fresh fixture with its own store, server and fake process service. Pages and
// inspectors are locals of the test body, so they are destroyed before the fixture whose context
// they use.
class LinuxProcessViewsTest : public ::testing::Test {
protected:
    test::LinuxViewFixture f;
};

TEST_F(LinuxProcessViewsTest, PageShowsTheListAndFollowsTheStoreInPlace)
{
    // The list is in the store before the page exists, so the page has to pick it up while it is
    // being built.
    f.setProcesses(sampleList());
    LinuxProcessesView page(f.context());
    // The model gathers changes and applies them later. Flushing applies them now, so the checks
    // below do not depend on the event loop.
    page.model().flushPendingChanges();
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::table);
    EXPECT_EQ(page.model().rowCount(), 5);
    // Highest CPU first.
    EXPECT_EQ(page.model().processAt(0)->pid, 1500);
    // Five processes, one of them running, and 0.1 + 12.5 + 0.4 + 35.0 + 0 = 48.0 for the CPU
    // total.
    EXPECT_EQ(page.headerValues(), (QStringList{QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("48.0%"),
                                                page.headerValues().at(3)}));

    page.selectProcess(812);
    EXPECT_EQ(currentTablePid(page), 812);
    // Selecting a row in the page also writes the selection to the inspector store. The optional
    // is asserted first because the next check dereferences it.
    ASSERT_TRUE(f.workspace.store.inspectorStore().inspectorSelection(f.server.id));
    EXPECT_EQ(*f.workspace.store.inspectorStore().inspectorSelection(f.server.id),
              LinuxInspectorSelection::process(f.server.id, 812));
    EXPECT_TRUE(f.workspace.store.inspectorStore().presentedInspectorServerIDs().contains(f.server.id));

    // A refresh reorders the rows: the selection stays on its process, and
    // the rows announce a move rather than a reset.
    int resets = 0;
    // A model reset makes a Qt view drop its selection, so a refresh has to manage without one.
    QObject::connect(&page.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QList<LinuxProcess> next = sampleList();
    // nginx rises from 12.5 to 90 and passes postgres at 35, so its row moves from 1 to 0 while it
    // is selected.
    next[1].cpuPercent = 90;
    next.append(makeProcess(3000, QStringLiteral("new"), State::running, 1.0));
    f.setProcesses(next);
    page.model().flushPendingChanges();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(page.model().processAt(0)->pid, 812);
    EXPECT_EQ(page.model().rowCount(), 6);
    EXPECT_EQ(currentTablePid(page), 812);

    // The filter hides the selected row: the selection and the inspector
    // let it go with it.
    page.setFilter(LinuxProcessFilter::attention);
    page.model().flushPendingChanges();
    // The two rows left are postgres in uninterruptible sleep and the zombie. nginx is running, so
    // this filter takes it out.
    EXPECT_EQ(page.model().rowCount(), 2);
    EXPECT_FALSE(page.tableSelection());
    EXPECT_FALSE(f.workspace.store.inspectorStore().inspectorSelection(f.server.id));
    // Without a selected process the button has no target.
    EXPECT_FALSE(page.terminateButton()->isEnabled());
    page.setFilter(LinuxProcessFilter::all);
    // The selection is requested before the flush, while the change of filter may still be
    // waiting. The check after the flush shows that the request survives it.
    page.selectProcess(812);
    page.model().flushPendingChanges();
    ASSERT_EQ(page.tableSelection(), 812);

    // A search hiding everything: the search placeholder.
    page.setSearchText(QStringLiteral("nothing-like-this"));
    page.model().flushPendingChanges();
    // The store still holds six processes here, so the page must report a search without matches
    // and not an empty list.
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::noMatches);

    // The list no longer holds the PID: both selections go.
    next.removeAt(1);
    f.setProcesses(next);
    EXPECT_FALSE(page.tableSelection());
    EXPECT_FALSE(f.workspace.store.inspectorStore().inspectorSelection(f.server.id));
    EXPECT_FALSE(page.terminateButton()->isEnabled());
}

TEST_F(LinuxProcessViewsTest, HeaderMovesTheMetricsBelowTheTitleWhenOneRowDoesNotFit)
{
    f.setProcesses(sampleList());
    LinuxProcessesView page(f.context());
    // Both rectangles are mapped into the page's coordinates, because positions relative to
    // different parents cannot be compared. The refresh button stands for the toolbar row.
    const auto metricsBelowToolbar = [&] {
        const QRect metrics(page.headerMetrics()->mapTo(&page, QPoint(0, 0)), page.headerMetrics()->size());
        const QRect toolbar(page.refreshButton()->mapTo(&page, QPoint(0, 0)), page.refreshButton()->size());
        return metrics.top() >= toolbar.bottom();
    };
    // Maps the right edge of the metrics into the page. A value beyond the page's width would mean
    // that they are cut off.
    const auto metricsInside = [&] {
        return page.headerMetrics()->mapTo(&page, QPoint(page.headerMetrics()->width(), 0)).x() <= page.width();
    };
    page.resize(1500, 760);
    page.show();
    // Showing and resizing leave layout work to the event loop, so events are processed before any
    // geometry is read.
    QApplication::processEvents();
    EXPECT_TRUE(page.headerIsWide());
    EXPECT_FALSE(metricsBelowToolbar());

    // At 820 pixels the title, metrics and toolbar no longer fit in one row. The metrics must move
    // down and still lie within the page's width.
    page.resize(820, 760);
    QApplication::processEvents();
    EXPECT_FALSE(page.headerIsWide());
    EXPECT_TRUE(metricsBelowToolbar());
    EXPECT_TRUE(metricsInside());
    // The narrow layout changes where the metrics stand, not what they say.
    EXPECT_EQ(page.headerValues().at(0), QStringLiteral("5"));

    // Widening again checks that the switch works in both directions and does not stay in the
    // narrow form.
    page.resize(1500, 760);
    QApplication::processEvents();
    EXPECT_TRUE(page.headerIsWide());
    EXPECT_FALSE(metricsBelowToolbar());
}

TEST(LinuxProcessTableModelTest, NewFiguresInTheSameOrderAnnounceOnlyTheChangedRows)
{
    LinuxProcessTableModel model;
    QList<LinuxProcess> list = sampleList();
    model.setProcesses(list);
    model.flushPendingChanges();
    // PID 901 is at index 2 in the sample list and also at row 2 in CPU order, so a change to
    // list[2] must be announced for row 2.
    ASSERT_EQ(model.processAt(2)->pid, 901);
    // Three signals tell the kinds of update apart: layoutChanged for moved rows, modelReset for a
    // full rebuild, and dataChanged for new values, recorded here as first and last row.
    int layouts = 0;
    int resets = 0;
    std::vector<std::pair<int, int>> changed;
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++layouts; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { changed.push_back({from.row(), to.row()}); });

    // The thread count is not the sort key, so the order stands and the range from row 2 to row 2
    // is the whole announcement.
    list[2].threads += 3;
    model.setProcesses(list);
    model.flushPendingChanges();
    EXPECT_EQ(layouts, 0);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{2, 2}}));

    // The same list again announces nothing.
    model.setProcesses(list);
    model.flushPendingChanges();
    // The count runs on from the step before, so it stays at 1 when nothing new is announced.
    EXPECT_EQ(changed.size(), 1u);
}

// While the pointer is over the table a new sample moves no row: figures
// change in place, a new process joins at the end and a gone one stays
// until the hold ends, shown as ended without its last figures; a change
// the user makes (the search) applies whole.
TEST(LinuxProcessTableModelTest, HeldRowsKeepTheirPlacesUntilReleased)
{
    LinuxProcessTableModel model;
    QList<LinuxProcess> list = sampleList();
    model.setProcesses(list);
    model.flushPendingChanges();
    // Reads the PIDs in the order in which the rows are shown, so one comparison covers both
    // places and membership.
    const auto pids = [&] {
        std::vector<std::int32_t> found;
        for (const LinuxProcess& process : model.visibleRows())
            found.push_back(process.pid);
        return found;
    };
    // CPU, highest first.
    ASSERT_EQ(pids(), (std::vector<std::int32_t>{1500, 812, 901, 1, 2001}));

    // The hold begins after the first order is in place, and that order is what it has to
    // preserve.
    model.setOrderHeld(true);
    QList<LinuxProcess> next = sampleList();
    next[0].cpuPercent = 90;                    // systemd would go first
    next.removeAt(1);                           // nginx exits
    next.append(makeProcess(3000, QStringLiteral("cron"), State::sleeping, 50, 0.1));
    model.setProcesses(next);
    model.flushPendingChanges();
    // The five old rows keep their places, including 812, which is missing from the new list, and
    // 3000 joins at the end even though its 50 would rank second by CPU.
    EXPECT_EQ(pids(), (std::vector<std::int32_t>{1500, 812, 901, 1, 2001, 3000}));
    // Row 3 is still systemd and already shows the new 90, so the hold fixes places but not
    // values.
    EXPECT_EQ(model.processAt(3)->cpuPercent, 90);
    // nginx's row says it ended: no state of its last sample, no figures.
    const int ended = model.rowOfPid(812);
    // Reads a cell as text through the model's data(), with the column enum cast to the column
    // index, so the checks see what a view would be given.
    const auto text = [&](int row, LinuxProcessColumn column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, int(column)), role).toString();
    };
    EXPECT_TRUE(model.isGone(ended));
    // The ended row counts as a row but not as a live one: six rows, five of them live.
    EXPECT_EQ(model.liveRowCount(), model.rowCount() - 1);
    // The role gives the same answer as isGone() to code that has a model index and not the
    // model's own type.
    EXPECT_TRUE(model.data(model.index(ended, 0), LinuxProcessTableModel::goneRole).toBool());
    EXPECT_EQ(text(ended, LinuxProcessColumn::state), localized("已结束"));
    // The name stays, so the reader can tell which process ended.
    EXPECT_EQ(text(ended, LinuxProcessColumn::name), QStringLiteral("nginx"));
    // These values belong to a sample that no longer describes anything, so each becomes a dash.
    for (LinuxProcessColumn figure : {LinuxProcessColumn::cpu, LinuxProcessColumn::memory, LinuxProcessColumn::threads,
                                      LinuxProcessColumn::elapsed})
        EXPECT_EQ(text(ended, figure), QStringLiteral("\u2014"));
    // The mark belongs to the one row and must not spread to rows that are still in the list.
    EXPECT_FALSE(model.isGone(model.rowOfPid(1)));
    EXPECT_EQ(text(model.rowOfPid(1), LinuxProcessColumn::state), linuxProcessStateTitle(State::sleeping));
    // A row that comes back under the same PID is live again.
    next.append(makeProcess(812, QStringLiteral("nginx"), State::running, 3, 1.5, QStringLiteral("www-data")));
    model.setProcesses(next);
    model.flushPendingChanges();
    EXPECT_FALSE(model.isGone(model.rowOfPid(812)));
    EXPECT_EQ(text(model.rowOfPid(812), LinuxProcessColumn::state), linuxProcessStateTitle(State::running));
    // Takes nginx out again while the hold is still on. Its row stays once more, and the ended
    // mark has to return after it had been cleared.
    next.removeLast();
    model.setProcesses(next);
    model.flushPendingChanges();
    EXPECT_TRUE(model.isGone(model.rowOfPid(812)));

    // Ending the hold sorts by the current figures, 90, 50, 35, 0.4 and 0, and drops the ended
    // 812. The result is 1, 3000, 1500, 901, 2001.
    model.setOrderHeld(false);
    model.flushPendingChanges();
    EXPECT_EQ(pids(), (std::vector<std::int32_t>{1, 3000, 1500, 901, 2001}));
    // With the hold over, no row may remain that stands for an ended process.
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_FALSE(model.isGone(row));

    // The user's own search applies at once, held or not.
    model.setOrderHeld(true);
    // One process matches "postgres", and the held rows that do not match go at once. Keeping them
    // would make the search look as if it had no effect.
    model.setSearchText(QStringLiteral("postgres"));
    model.flushPendingChanges();
    EXPECT_EQ(pids(), (std::vector<std::int32_t>{1500}));

    // A process that only left the filter still runs: it keeps its row and
    // takes its figures, not the ended mark.
    model.setProcesses(sampleList());
    // The hold is still on from the search above. Clearing the search and choosing the running
    // filter are the user's own changes too, so the rows shrink to nginx at once.
    model.setSearchText(QString());
    model.setFilter(LinuxProcessFilter::running);
    model.flushPendingChanges();
    ASSERT_EQ(pids(), (std::vector<std::int32_t>{812}));
    QList<LinuxProcess> calmer = sampleList();
    // nginx no longer passes the running filter, but it is still in the list. This is the case
    // that separates "filtered out" from "ended" while the order is held.
    calmer[1].state = State::sleeping;
    model.setProcesses(calmer);
    model.flushPendingChanges();
    EXPECT_EQ(pids(), (std::vector<std::int32_t>{812}));
    // The mark depends on whether the PID is in the new list, not on whether the process passes
    // the filter.
    EXPECT_FALSE(model.isGone(0));
    EXPECT_EQ(text(0, LinuxProcessColumn::state), linuxProcessStateTitle(State::sleeping));
}

// A selected process that the filter takes out of the list leaves the
// selection, the inspector and the signal button.
TEST_F(LinuxProcessViewsTest, AProcessFilteredOutOfTheListLeavesTheSelectionAndTheInspector)
{
    f.setProcesses(sampleList());
    LinuxProcessesView page(f.context());
    page.model().flushPendingChanges();
    page.selectProcess(812);
    // Establishes that the process is selected and can be signalled, so the negative checks after
    // the search prove a change.
    ASSERT_EQ(page.tableSelection(), 812);
    ASSERT_TRUE(page.terminateButton()->isEnabled());

    // The search matches PID 1500 and not nginx, so the selected row leaves the table while its
    // process is still in the store's list.
    page.setSearchText(QStringLiteral("postgres"));
    page.model().flushPendingChanges();
    // The page's own record and the view's selection are checked one after the other, because
    // clearing one does not by itself prove the other was cleared.
    EXPECT_EQ(page.tableSelection(), std::nullopt);
    EXPECT_EQ(currentTablePid(page), std::nullopt);
    EXPECT_FALSE(page.terminateButton()->isEnabled());
    const std::optional<LinuxInspectorSelection> inspected =
        f.workspace.store.inspectorStore().inspectorSelection(f.server.id);
    // The inspector may show something else or nothing; what it must not keep is a process.
    EXPECT_FALSE(inspected && inspected->kind() == LinuxInspectorSelection::Kind::process);

    // Cleared, it does not come back when the filter lets it in again.
    page.setSearchText(QString());
    page.model().flushPendingChanges();
    EXPECT_EQ(page.tableSelection(), std::nullopt);
}

TEST_F(LinuxProcessViewsTest, PageSelectsTheStoresProcessWhenOpened)
{
    f.setProcesses(sampleList());
    // The selection is in the store before the page exists, so no change signal will announce it.
    // The page has to read it when it opens.
    f.workspace.store.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(f.server.id, 901),
                                                             f.server.id);
    LinuxProcessesView page(f.context());
    page.model().flushPendingChanges();
    EXPECT_EQ(page.tableSelection(), 901);
    // The row must be selected in the table as well, not just recorded by the page.
    EXPECT_EQ(currentTablePid(page), 901);
}

TEST_F(LinuxProcessViewsTest, ContentStatesOfAnEmptyList)
{
    LinuxProcessesView page(f.context());
    // Nothing has been read and nothing has failed, so the page starts in the plain empty state.
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::empty);
    // The page follows the store directly here: the state is checked without a flush or a turn of
    // the event loop.
    f.workspace.store.processStore().setProcessErrors({{f.server.id, QStringLiteral("SSH 连接不可用。")}});
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::failure);
    // The error is still stored. An unreachable server ranks above it, so the state moves from
    // failure to disconnected.
    f.directory.recordReachability(false, f.server.id);
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::disconnected);
    ASSERT_NE(page.stateView(), nullptr);
    // An older list wins over the error.
    f.setProcesses(sampleList());
    page.model().flushPendingChanges();
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::table);
}

TEST_F(LinuxProcessViewsTest, TableIsMadeWhenTheFirstRowsArriveWithTheStoredSelectionAndSort)
{
    // Selection and sort are both set before there is a table, so the page has to keep them and
    // hand them over when it makes one.
    f.workspace.store.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(f.server.id, 901),
                                                             f.server.id);
    LinuxProcessesView page(f.context());
    page.resize(1200, 700);
    page.show();
    QApplication::processEvents();
    // No rows yet: the card holds the state view alone.
    EXPECT_EQ(page.findChild<QTableView*>(), nullptr);
    ASSERT_NE(page.stateView(), nullptr);
    EXPECT_TRUE(page.stateView()->isVisible());
    // A sort chosen before the rows came is the table's when it comes.
    page.sortByColumn(LinuxProcessColumn::name);

    f.setProcesses(sampleList());
    // The table is made after the rows reach the page, which can take turns of the event loop, so
    // the test waits for it to appear.
    ASSERT_TRUE(waitUntil([&] { return page.findChild<QTableView*>() != nullptr; }));
    auto* table = page.findChild<QTableView*>();
    // The table can exist before it is shown and filled, so visibility and the five rows are
    // waited for together.
    ASSERT_TRUE(waitUntil([&] { return table->isVisible() && table->model()->rowCount() == 5; }));
    // The state view is gone once there are rows, so the table does not share the card with it.
    EXPECT_EQ(page.stateView(), nullptr);
    EXPECT_EQ(page.tableSelection(), 901);
    EXPECT_EQ(currentTablePid(page), 901);
    // The sort was chosen without a header to show it, so the new header must be given its arrow.
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), int(LinuxProcessColumn::name));
    // The direction is compared with the model's first sort key, so header and model must agree
    // whichever direction a first click on the name gives.
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(),
              page.model().sortOrder().front().descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

TEST_F(LinuxProcessViewsTest, RetryShowsLoadingWhileTheReadRunsThenTheList)
{
    // A stored error with no list puts the page into the failure state, whose block carries the
    // retry button.
    f.workspace.store.processStore().setProcessErrors({{f.server.id, QStringLiteral("SSH 连接不可用。")}});
    // The gate holds back the fake's reply until it is opened. Without it the read could finish
    // before the loading state was seen.
    auto gate = std::make_shared<test::ReplyGate>();
    // The reply is queued before the click, so it is there when the retry asks for the list.
    f.workspace.processes->lists.push_back(succeed(sampleList(), gate));
    LinuxProcessesView page(f.context());
    ASSERT_EQ(page.contentState(), LinuxProcessContentState::failure);
    // The button belongs to DesktopStateBlock and not to the general state view, so the cast comes
    // first, and a null result stops the test.
    auto* block = qobject_cast<DesktopStateBlock*>(page.stateView());
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block->button(), nullptr);
    block->button()->click();
    ASSERT_TRUE(waitUntil([&] { return page.contentState() == LinuxProcessContentState::loading; }));
    // While a read is running the refresh button is off, so a second read cannot be started from
    // it.
    EXPECT_FALSE(page.refreshButton()->isEnabled());
    // Lets the held reply through, and with it the five processes.
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return page.model().rowCount() == 5; }));
    EXPECT_EQ(page.contentState(), LinuxProcessContentState::table);
    EXPECT_EQ(page.stateView(), nullptr);
    // The button has to come back when the read ends, or the page could not be refreshed again.
    EXPECT_TRUE(page.refreshButton()->isEnabled());
}

TEST_F(LinuxProcessViewsTest, ContextMenuNeverOffersSigkillForInit)
{
    f.setProcesses(sampleList());
    LinuxProcessesView page(f.context());
    // Builds the menu for a PID and lists its entries. The menu has no parent here, so the
    // unique_ptr is its owner and deletes it.
    auto titles = [&](std::int32_t pid) {
        std::unique_ptr<QMenu> menu(page.makeContextMenu(pid, nullptr));
        QStringList texts;
        // Separators are actions too, and they would add entries to the list that are not
        // commands.
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                texts.append(action->text());
        return texts;
    };
    EXPECT_EQ(titles(812), (QStringList{QStringLiteral("查看详情"), QStringLiteral("终止进程…"), QStringLiteral("强制终止…")}));
    EXPECT_EQ(titles(1), (QStringList{QStringLiteral("查看详情"), QStringLiteral("终止进程…")}));
    // A PID outside the list still gets a menu object, but one without entries.
    EXPECT_TRUE(titles(4242).isEmpty());
    // Asking for it anyway does nothing.
    page.askFor(sampleList().at(0), LinuxProcessActionKind::forceWarning);
    // askFor() checks the PID itself, so PID 1 is protected even when a call does not come through
    // the menu.
    EXPECT_FALSE(page.pendingAction());
    EXPECT_EQ(page.alert(), nullptr);
}

TEST_F(LinuxProcessViewsTest, SigtermNeedsOneConfirmationAndSigkillTwo)
{
    f.setProcesses(sampleList());
    LinuxProcessesView page(f.context());
    page.show();
    const LinuxProcess nginx = sampleList().at(1);

    // Cancel sends nothing.
    page.askFor(nginx, LinuxProcessActionKind::terminate);
    ASSERT_TRUE(page.pendingAction());
    // The id joins PID and kind, so a question about another process or another step has a
    // different id.
    EXPECT_EQ(page.pendingAction()->id(), QStringLiteral("812-terminate"));
    ASSERT_TRUE(press(page.alert(), QStringLiteral("取消")));
    EXPECT_FALSE(page.pendingAction());
    // The fake records each signal it is asked to send, so an empty record proves that cancelling
    // stopped the request.
    EXPECT_TRUE(f.workspace.processes->signalled.empty());

    page.askFor(nginx, LinuxProcessActionKind::terminate);
    // The page passes the confirmation's message on to the alert, so the text is checked where the
    // user reads it.
    EXPECT_EQ(page.alert()->text(), QStringLiteral("Tarnwick 将发送 SIGTERM，让 nginx 有机会安全退出。"));
    ASSERT_TRUE(press(page.alert(), QStringLiteral("发送 SIGTERM")));
    // The signal is sent asynchronously after the click, so the record is waited for and not read
    // at once.
    ASSERT_TRUE(waitUntil([&] { return f.workspace.processes->signalled.size() == 1; }));
    // The recorded pair is the PID and whether the stop is forced: false for SIGTERM, true for
    // SIGKILL.
    EXPECT_EQ(f.workspace.processes->signalled[0], std::make_pair(std::int32_t(812), false));

    // The forced stop: a warning, then on the next turn the final question.
    f.setProcesses(sampleList());
    // The list is put back first because the fake's default list reply is empty, and a read after
    // the first signal would leave no PID 812 to ask about.
    page.askFor(nginx, LinuxProcessActionKind::forceWarning);
    ASSERT_TRUE(press(page.alert(), QStringLiteral("继续")));
    // Agreeing to the warning sends nothing. The pending action is cleared first and the final
    // question follows later, so one alert is finished before the next one opens.
    EXPECT_FALSE(page.pendingAction());
    ASSERT_TRUE(waitUntil([&] { return page.pendingAction().has_value(); }));
    EXPECT_EQ(page.pendingAction()->id(), QStringLiteral("812-forceFinal"));
    EXPECT_EQ(page.alert()->windowTitle(), QStringLiteral("最终确认强制终止"));
    ASSERT_TRUE(press(page.alert(), QStringLiteral("强制终止")));
    ASSERT_TRUE(waitUntil([&] { return f.workspace.processes->signalled.size() == 2; }));
    // The earlier SIGTERM is still entry 0, so the forced stop is entry 1, and its flag is true.
    EXPECT_EQ(f.workspace.processes->signalled[1], std::make_pair(std::int32_t(812), true));
}

TEST_F(LinuxProcessViewsTest, AFailedSignalShowsItsTextAndDetail)
{
    f.setProcesses(sampleList());
    // The failure is queued before the signal is sent, so the next signal takes it in place of a
    // success.
    f.workspace.processes->signals.push_back(test::fail<test::Done>(
        LinuxManagementError::permissionDenied(QStringLiteral("kill: (812) - Operation not permitted"))));
    LinuxProcessesView page(f.context());
    page.show();
    page.askFor(sampleList().at(1), LinuxProcessActionKind::terminate);
    ASSERT_TRUE(press(page.alert(), QStringLiteral("发送 SIGTERM")));
    ASSERT_TRUE(waitUntil([&] { return page.actionError().has_value(); }));
    // Checks the end of the text: the user message comes first, then a line break and the
    // command's own output.
    EXPECT_TRUE(page.actionError()->endsWith(QStringLiteral("\nkill: (812) - Operation not permitted")));
    // The error can be set before its alert opens, so the alert is waited for separately and
    // recognized by its title.
    ASSERT_TRUE(waitUntil([&] { return page.alert() && page.alert()->windowTitle() == QStringLiteral("进程操作失败"); }));
    EXPECT_EQ(page.alert()->text(), *page.actionError());
    ASSERT_TRUE(press(page.alert(), QStringLiteral("好")));
    // Closing the alert clears the error, so it is not shown a second time.
    EXPECT_FALSE(page.actionError());
}

TEST_F(LinuxProcessViewsTest, InspectorGuardsInitAndLoadsTheDetail)
{
    f.setProcesses(sampleList());
    // Only the fields used by the checks are filled in. The open file count is set to zero on
    // purpose, because a known zero must be shown as "0" and not as a missing value.
    LinuxProcessDetail detail;
    detail.pid = 1;
    detail.commandLine = QStringLiteral("/sbin/init splash");
    detail.workingDirectory = QStringLiteral("/");
    detail.openFileCount = 0;
    // Queued before the inspector is built, so its first read gets this detail.
    f.workspace.processes->details.push_back(succeed(detail));
    f.workspace.store.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(f.server.id, 1),
                                                             f.server.id);
    LinuxProcessInspectorView inspector(f.context(), 1);
    // The command line comes from the detail, so its arrival shows that the detail has loaded.
    ASSERT_TRUE(waitUntil([&] { return inspector.shownText(QStringLiteral("commandLine")) == QStringLiteral("/sbin/init splash"); }));
    EXPECT_EQ(inspector.shownText(QStringLiteral("openFiles")), QStringLiteral("0"));
    EXPECT_EQ(inspector.shownText(QStringLiteral("parent")), QStringLiteral("PID 1"));
    ASSERT_NE(inspector.forceButton(), nullptr);
    // For PID 1 the button exists but is disabled, and the notice is filled in. SIGTERM stays
    // available.
    EXPECT_FALSE(inspector.forceButton()->isEnabled());
    EXPECT_TRUE(inspector.terminateButton()->isEnabled());
    EXPECT_FALSE(inspector.shownText(QStringLiteral("notice")).isEmpty());
    inspector.askFor(LinuxProcessActionKind::forceWarning);
    // The direct request is refused as well, so the disabled button is not the only guard.
    EXPECT_FALSE(inspector.pendingAction());

    // PID 2 and above: the forced stop is offered, the notice is not shown.
    f.workspace.store.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(f.server.id, 812),
                                                             f.server.id);
    // A second inspector for a PID above the limit. Nothing waits for its detail, so the values
    // checked below come from the process list.
    LinuxProcessInspectorView nginx(f.context(), 812);
    EXPECT_TRUE(nginx.forceButton()->isEnabled());
    EXPECT_TRUE(nginx.shownText(QStringLiteral("notice")).isEmpty());
    // Before its detail arrives the list's values stand in.
    EXPECT_EQ(nginx.shownText(QStringLiteral("commandLine")), QStringLiteral("/usr/bin/nginx --serve"));
    // The sample gives nginx 12.5, which is written with the same one-decimal percentage text as
    // on the page.
    EXPECT_EQ(nginx.shownText(QStringLiteral("cpu")), QStringLiteral("12.5%"));
}

TEST_F(LinuxProcessViewsTest, InspectorSendsSigkillAfterTwoConfirmationsAndShowsTheGoneProcess)
{
    f.setProcesses(sampleList());
    f.workspace.store.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(f.server.id, 812),
                                                             f.server.id);
    LinuxProcessInspectorView inspector(f.context(), 812);
    inspector.show();
    // A busy inspector disables both signals, so its first load has to end before a stop is asked
    // for.
    ASSERT_TRUE(waitUntil([&] { return !inspector.isBusy(); }));
    inspector.askFor(LinuxProcessActionKind::forceWarning);
    ASSERT_TRUE(press(inspector.alert(), QStringLiteral("继续")));
    // The final question comes on a later turn. Comparing an empty optional with a kind is simply
    // false, so the wait needs no separate check for a value.
    ASSERT_TRUE(waitUntil([&] { return inspector.pendingAction() == LinuxProcessActionKind::forceFinal; }));
    // The process list after the signal no longer holds it (the fake's
    // default reply is an empty list).
    ASSERT_TRUE(press(inspector.alert(), QStringLiteral("发送 SIGKILL")));
    ASSERT_TRUE(waitUntil([&] { return !f.workspace.processes->signalled.empty(); }));
    // Two confirmations lead to one recorded signal, for PID 812 and with the forced flag set.
    EXPECT_EQ(f.workspace.processes->signalled[0], std::make_pair(std::int32_t(812), true));
    // The notice depends on the list read after the signal, not on the signal alone, so it is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return inspector.shownText(QStringLiteral("gone")).startsWith(QStringLiteral("进程已退出")); }));
    EXPECT_TRUE(inspector.shownText(QStringLiteral("gone")).contains(QStringLiteral("PID 812 已不在最新进程列表中")));
}

TEST_F(LinuxProcessViewsTest, PageAndInspectorRenderInBothAppearances)
{
    f.setProcesses(sampleList());
    // Page and inspector are built anew for each scheme, so nothing drawn for the light one
    // carries over to the dark one.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? QStringLiteral("light") : QStringLiteral("dark");
        LinuxProcessesView page(f.context());
        page.selectProcess(812);
        page.model().flushPendingChanges();
        // The suffix gives the pictures of the two schemes different names.
        const QImage picture = test::renderLinuxView(&page, QStringLiteral("processes-") + suffix, scheme);
        // The two appearances differ in their dominant colour.
        const QRgb background = test::dominantColor(picture);
        // qGray runs from 0 to 255, and 128 splits it near the middle. Comparing the two truth
        // values tests both directions: the light page must be above it and the dark one must not.
        EXPECT_EQ(qGray(background) > 128, scheme == ColorScheme::light) << suffix.toStdString();

        LinuxProcessInspectorView inspector(f.context(), 812);
        // The inspector is rendered in a narrow column of 320 by 760, unlike the page, which takes
        // the helper's default size.
        test::renderLinuxView(&inspector, QStringLiteral("process-inspector-") + suffix, scheme, {320, 760});
    }
}

// A thread count ends a gap before the running time's column: the last
// columns of every 线程 cell hold nothing but the row's background.
TEST_F(LinuxProcessViewsTest, ThreadCountsKeepAGapBeforeTheRunningTime)
{
    QList<LinuxProcess> processes = sampleList();
    for (LinuxProcess& process : processes) {
        // Five digits make a wide thread count, and 9 days and 1 hour give the neighbouring column
        // a long text, so the space between the two is put under pressure.
        process.threads = 12345;
        process.elapsedTime = 9 * 86400 + 3600;
    }
    f.setProcesses(processes);
    LinuxProcessesView page(f.context());
    page.model().flushPendingChanges();
    const QImage picture = test::renderLinuxView(&page, QStringLiteral("processes-threads"), ColorScheme::light);
    QTableView* table = page.table();
    ASSERT_NE(table, nullptr);
    // Cell rectangles are relative to the table's viewport, while the picture shows the whole
    // page. This offset converts from one to the other.
    const QPoint origin = table->viewport()->mapTo(&page, QPoint());
    for (int row = 0; row < page.model().rowCount(); ++row) {
        SCOPED_TRACE(row);
        const QRect cell =
            table->visualRect(page.model().index(row, int(LinuxProcessColumn::threads))).translated(origin);
        // A cell outside the picture has no pixels to read, so the row must be fully in view
        // before any are sampled.
        ASSERT_TRUE(picture.rect().contains(cell));
        // The background is taken from each row's own right edge, so rows may differ in colour.
        // Should a digit reach that pixel, the true background would differ from it and the count
        // would still not be zero.
        const QRgb background = picture.pixel(cell.right(), cell.center().y());
        int inked = 0;
        // Twelve pixel columns, from right - 11 to right, must be free of ink. Two pixels at the
        // top and a few at the bottom are left out, so lines between rows do not count.
        for (int x = cell.right() - 11; x <= cell.right(); ++x)
            for (int y = cell.top() + 2; y < cell.bottom() - 2; ++y)
                inked += picture.pixel(x, y) != background;
        EXPECT_EQ(inked, 0) << "the figure runs into the next column";
    }
}

TEST(LinuxProcessSearchTest, PageSearchesThroughTheBoxAndItsClearButton)
{
    test::LinuxViewFixture f;
    // Two processes are enough: "ngin" keeps one of them, and clearing the search brings back
    // both.
    f.setProcesses({test::makeProcess(1, QStringLiteral("systemd"), LinuxProcessState::sleeping, 0.1, 0.2),
                    test::makeProcess(812, QStringLiteral("nginx"), LinuxProcessState::running, 12.5, 1.5)});
    LinuxProcessesView page(f.context());
    page.model().flushPendingChanges();
    ASSERT_NE(page.searchBox(), nullptr);
    EXPECT_EQ(page.searchBox()->size(), QSize(250, 30));
    // The page's search field is the line edit inside the box, so typing in one and clearing
    // through the other act on the same text.
    EXPECT_EQ(page.searchField(), page.searchBox()->lineEdit());
    EXPECT_EQ(page.searchField()->placeholderText(), QStringLiteral("搜索进程、用户、命令或 PID"));

    // The text is set on the field and not through setSearchText(), so the link from the widget to
    // the model is part of the test.
    page.searchField()->setText(QStringLiteral("ngin"));
    page.model().flushPendingChanges();
    EXPECT_EQ(page.model().rowCount(), 1);
    // The clear button has to reach the model too. Emptying the field alone would leave one row.
    page.searchBox()->clearButton()->click();
    page.model().flushPendingChanges();
    EXPECT_EQ(page.model().rowCount(), 2);
}

} // namespace
} // namespace tw
