// The services page, the service inspector and the journal sheet offscreen,
// over the workspace store with a fake systemd service and a coordinator
// with test connections; pictures go to <build>/render/linux/.

#include "design/views/SheetControls.h"
#include "design/views/TWTextControls.h"
#include "linux/LinuxManagementError.h"
#include "linux/views/LinuxServiceInspectorView.h"
#include "linux/views/LinuxServiceLogsView.h"
#include "linux/views/LinuxServicesView.h"
#include "linux/views/LinuxServiceTable.h"
#include "linux/views/LinuxServiceWidgets.h"
#include "support/RenderSupport.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QClipboard>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw {
namespace {

// Runs the real widgets against a workspace store whose systemd service and connections are test
// doubles. A test queues replies first, then triggers a read or an action, and lets the page take
// over the store's changes with flushUpdates before it looks at the widgets. Work started by a
// widget ends later, so its results are awaited with waitUntil. Replies held behind a gate make
// the states in between observable. The unit list is shared by the page and inspector tests, which
// pick units from it by index.
LinuxServiceUnit serviceUnit(const char* name, const char* active, const char* sub, const char* file = "enabled",
                     const char* description = "")
{
    return test::makeServiceUnit(name, active, sub, file, description);
}

// The shared view fixture with a unit list stored as a read would.
struct ServiceFixture : test::LinuxViewFixture {
    // Replaces the stored list with the given units. The reply is queued before the refresh that
    // consumes it, and waiting for the refresh means the store is up to date on return. A page
    // that is already open still needs flushUpdates afterwards.
    void storeList(const QList<LinuxServiceUnit>& units)
    {
        workspace.systemd->lists.push_back(test::succeed(units));
        waitFor(workspace.store.serviceStore().refreshServices(server.id, LinuxCommandConnection{}));
    }
    LinuxInspectorSelection key(const QString& unit) const { return LinuxInspectorSelection::service(server.id, unit); }
};

// Uses the build directory named by the environment, or a scratch directory when the variable is
// unset. mkpath also succeeds when the path exists, so each rendering test can call this again.
QString renderDirectory()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/linux");
    QDir().mkpath(dir);
    return dir;
}

// Deliberately not in name order, so a sorted table differs from the stored list. Tests rely on
// the positions: 0 is running and enabled, 2 is failed and disabled, 3 is inactive and static.
const QList<LinuxServiceUnit> fleet{
    serviceUnit("sshd.service", "active", "running", "enabled", "OpenBSD Secure Shell server"),
    serviceUnit("cron.service", "active", "running", "enabled", "Regular background program processing daemon"),
    serviceUnit("backup.service", "failed", "failed", "disabled", "Nightly backup"),
    serviceUnit("apt-daily.service", "inactive", "dead", "static", "Daily apt download activities"),
};

// Flattens a menu into text so that one comparison covers order, separators and enabled state: a
// separator becomes "-" and a disabled item gets " (off)" appended.
QStringList menuItems(QMenu* menu)
{
    QStringList items;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            items << QStringLiteral("-");
        else
            items << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    }
    return items;
}

// Finds the first visible message box among the top-level windows, whether it is a confirmation or
// an error alert. Hidden boxes are passed over, and the result is null when none is open.
QMessageBox* openQuestion()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

// Tests keep the page in a local variable, so it is destroyed before the fixture member that owns
// the store and coordinator it works on.
class ServicesPage : public ::testing::Test {
protected:
    // The page is sized but not shown. A test that checks isVisible or looks for a message box
    // calls show itself; the others use isHidden, which also works for a page that was never
    // shown.
    std::unique_ptr<LinuxServicesView> open()
    {
        auto page = std::make_unique<LinuxServicesView>(f.server, f.workspace.store, *f.coordinator);
        page->resize(1200, 720);
        page->flushUpdates();
        return page;
    }

    ServiceFixture f;
};

TEST_F(ServicesPage, BeforeAnyReadTheFiguresAreDashesAndTheBlockOffersARead)
{
    auto page = open();
    EXPECT_EQ(page->badge()->text(), QStringLiteral("尚未检测"));
    EXPECT_EQ(page->headerValues(), (QStringList{"—", "—", "—", "—"}));
    EXPECT_EQ(page->countCapsule()->text(), QStringLiteral("—"));
    EXPECT_EQ(page->contentState().title, QStringLiteral("尚未读取服务"));
    // isHidden reports whether the block itself was hidden. isVisible would be false here in any
    // case, since the page is not on screen.
    EXPECT_FALSE(page->contentStateView()->isHidden());
    // Nothing is selected yet, so there is no unit whose journal or details could be opened.
    EXPECT_FALSE(page->journalButton()->isEnabled());
    EXPECT_FALSE(page->inspectorButton()->isEnabled());
}

TEST_F(ServicesPage, AReadListsTheRowsSortedByNameAndCountsTheWholeList)
{
    auto page = open();
    f.storeList(fleet);
    page->flushUpdates();
    EXPECT_EQ(page->badge()->text(), QStringLiteral("可管理"));
    // Total, running, failed and enabled: 4 units, sshd and cron running, backup failed, and again
    // sshd and cron enabled.
    EXPECT_EQ(page->headerValues(), (QStringList{"4", "2", "1", "2"}));
    ASSERT_EQ(page->model()->rowCount(), 4);
    // apt-daily.service is last in the stored list and first by name, so this row shows that the
    // table was sorted.
    EXPECT_EQ(page->model()->rowAt(0).name, QStringLiteral("apt-daily.service"));
    EXPECT_TRUE(page->contentStateView()->isHidden());

    page->setFilter(LinuxServiceFilter::running);
    page->flushUpdates();
    // The capsule counts the rows left by the filter, while the header keeps describing the whole
    // list: 2 against 4.
    EXPECT_EQ(page->countCapsule()->text(), QStringLiteral("2"));
    EXPECT_EQ(page->headerValues().first(), QStringLiteral("4"));

    // The filter is taken off first, so that only the search text can be what hides every row.
    page->setFilter(LinuxServiceFilter::all);
    page->setSearchText(QStringLiteral("nothing-like-this"));
    page->flushUpdates();
    EXPECT_EQ(page->contentState().kind, ServiceContentState::Kind::noResults);
    EXPECT_FALSE(page->contentStateView()->isHidden());
    page->clearSearch();
    page->flushUpdates();
    EXPECT_EQ(page->model()->rowCount(), 4);
}

TEST_F(ServicesPage, ShownFiguresCountToANewListAndStayStillWhenItRepeats)
{
    auto page = open();
    page->show();
    QApplication::processEvents();
    f.storeList(fleet);
    page->flushUpdates();
    ASSERT_EQ(page->headerFigures().size(), 4);
    // From "—" to the first figures, then to a list with one unit more.
    EXPECT_TRUE(page->headerFigures().at(0)->isRolling());
    // Waits for the first animation to end. Otherwise a figure still rolling from the first list
    // could pass for one set off by the second.
    ASSERT_TRUE(test::waitUntil([&] { return !page->headerFigures().at(0)->isRolling(); }));

    QList<LinuxServiceUnit> grown = fleet;
    // One more running and enabled unit raises three figures by one: 4 to 5, 2 to 3 and 2 to 3.
    // The failed figure stays at 1 and must not move.
    grown.append(serviceUnit("nginx.service", "active", "running", "enabled", "A high performance web server"));
    f.storeList(grown);
    page->flushUpdates();
    EXPECT_EQ(page->headerValues(), (QStringList{"5", "3", "1", "3"}));
    EXPECT_TRUE(page->headerFigures().at(0)->isRolling());
    EXPECT_FALSE(page->headerFigures().at(2)->isRolling()); // "失败" kept its value
    ASSERT_TRUE(test::waitUntil([&] { return !page->headerFigures().at(0)->isRolling(); }));

    // The same list again: nothing moves.
    f.storeList(grown);
    page->flushUpdates();
    for (const TWValueText* figure : page->headerFigures())
        EXPECT_FALSE(figure->isRolling());
}

TEST_F(ServicesPage, AFailedReadKeepsTheRowsWithTheStaleBanner)
{
    auto page = open();
    page->show();
    f.storeList(fleet);
    // Queued only after storeList has used up its own reply, so the first read succeeds and the
    // second fails.
    f.workspace.systemd->lists.push_back(
        test::fail<QList<LinuxServiceUnit>>(LinuxManagementError::sshDisconnected(QStringLiteral("reset"))));
    // Refreshes directly because storeList would queue a successful reply. The failure lands in
    // the store and does not remove the list already held there.
    waitFor(f.workspace.store.serviceStore().refreshServices(f.server.id, LinuxCommandConnection{}));
    page->flushUpdates();
    EXPECT_EQ(page->badge()->text(), QStringLiteral("读取失败"));
    EXPECT_EQ(page->model()->rowCount(), 4);
    // isVisible depends on the page being on screen, which is why this test shows it first.
    EXPECT_TRUE(page->staleBanner()->isVisible());
    // Only the fixed beginning is compared; the rest of the banner is left open.
    EXPECT_TRUE(page->staleBanner()->text().startsWith(QStringLiteral("刷新失败，以下保留上次结果。")));
    EXPECT_TRUE(page->lastSampleLabel()->isVisible());
    EXPECT_EQ(page->headerValues().first(), QStringLiteral("4"));
}

TEST_F(ServicesPage, SelectionDrivesTheInspectorAndFollowsTheList)
{
    // List and selection are in the store before the page exists, so the page has to pick both up
    // while it is being opened.
    f.storeList(fleet);
    // A service selection of this server that is listed selects its row.
    f.workspace.store.inspectorStore().setInspectorSelection(f.key(QStringLiteral("cron.service")), f.server.id);
    auto page = open();
    EXPECT_EQ(page->tableSelection(), QStringLiteral("cron.service"));
    const QModelIndexList rows = page->table()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(page->model()->rowAt(rows.first().row()).name, QStringLiteral("cron.service"));

    page->setTableSelection(QStringLiteral("sshd.service"));
    // Selecting a row writes through to the inspector store under this server's id.
    EXPECT_EQ(f.workspace.store.inspectorStore().inspectorSelection(f.server.id),
              f.key(QStringLiteral("sshd.service")));
    EXPECT_TRUE(page->journalButton()->isEnabled());
    // Clearing the table's selection does not write through: the inspector keeps showing
    // sshd.service, as the next check expects.
    page->setTableSelection(std::nullopt);
    EXPECT_EQ(f.workspace.store.inspectorStore().inspectorSelection(f.server.id),
              f.key(QStringLiteral("sshd.service")));

    // A re-sorted refresh keeps the selected row selected.
    page->setTableSelection(QStringLiteral("sshd.service"));
    // Descending by name moves sshd.service from the last row to the first, so a selection
    // remembered by row number would now point at another unit.
    page->setSortOrder({{LinuxServiceSortColumn::name, false}});
    QList<LinuxServiceUnit> changed = fleet;
    // Changes a unit that is not selected, so the refresh brings a different list and the
    // selection has to survive the update.
    changed[2].activeState = QStringLiteral("active");
    f.storeList(changed);
    page->flushUpdates();
    EXPECT_EQ(page->model()->rowAt(0).name, QStringLiteral("sshd.service"));
    ASSERT_EQ(page->table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(page->table()->selectionModel()->selectedRows().first().row(), 0);

    // The unit leaves the list: selection and the inspector's service go.
    f.storeList(QList<LinuxServiceUnit>{fleet[1], fleet[2]});
    page->flushUpdates();
    EXPECT_EQ(page->tableSelection(), std::nullopt);
    // Unlike a cleared table selection, a unit that disappears also takes the inspector's
    // selection with it, because there is nothing left to show.
    EXPECT_EQ(f.workspace.store.inspectorStore().inspectorSelection(f.server.id), std::nullopt);
}

TEST_F(ServicesPage, RowMenusOfferWhatTheUnitsStateAllows)
{
    f.storeList(fleet);
    auto page = open();
    // rowMenu hands over a new menu that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<QMenu> running(page->rowMenu({QStringLiteral("sshd.service")}));
    EXPECT_EQ(menuItems(running.get()),
              (QStringList{"查看详情", "查看最近日志…", "-", "启动 (off)", "重启…", "停止…", "-", "启用开机启动 (off)",
                           "禁用开机启动…"}));
    // A failed unit can be started or stopped but not restarted, and being disabled it offers
    // enabling instead of disabling.
    std::unique_ptr<QMenu> failed(page->rowMenu({QStringLiteral("backup.service")}));
    EXPECT_EQ(menuItems(failed.get()),
              (QStringList{"查看详情", "查看最近日志…", "-", "启动", "重启… (off)", "停止…", "-", "启用开机启动",
                           "禁用开机启动… (off)"}));
    // A name that is not in the list gives an empty menu rather than a null pointer, and so does
    // an empty selection.
    std::unique_ptr<QMenu> gone(page->rowMenu({QStringLiteral("vanished.service")}));
    EXPECT_TRUE(gone->isEmpty());
    std::unique_ptr<QMenu> none(page->rowMenu({}));
    EXPECT_TRUE(none->isEmpty());

    // Double-click selects the row and shows the inspector; no row clears
    // the table's selection and still shows the pane.
    page->openRows({QStringLiteral("cron.service")});
    EXPECT_EQ(page->tableSelection(), QStringLiteral("cron.service"));
    EXPECT_EQ(f.workspace.store.inspectorStore().inspectorSelection(f.server.id),
              f.key(QStringLiteral("cron.service")));
    // Closes the pane first, because the previous openRows may have left it open. Only then does
    // the last check show that the call without rows opened it.
    f.workspace.store.inspectorStore().setInspectorPresented(false, f.server.id);
    page->openRows({});
    EXPECT_EQ(page->tableSelection(), std::nullopt);
    EXPECT_TRUE(f.workspace.store.inspectorStore().presentedInspectorServerIDs().contains(f.server.id));
}

TEST_F(ServicesPage, RestartAsksFirstAndRunsAfterConfirmation)
{
    f.storeList(fleet);
    auto page = open();
    // The question is looked up among visible windows, so the page is put on screen before the
    // action is requested.
    page->show();
    page->request(LinuxServiceAction::restart, fleet[0]);
    ASSERT_TRUE(page->pendingAction());
    // The id joins the full unit name and the action with a hyphen.
    EXPECT_EQ(page->pendingAction()->id(), QStringLiteral("sshd.service-restart"));
    QMessageBox* question = openQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), QStringLiteral("重启 sshd.service？"));
    EXPECT_EQ(question->informativeText(), QStringLiteral("服务会短暂中断，成功后将自动刷新状态。"));
    // Until the question is answered, no command has reached the service.
    EXPECT_TRUE(f.workspace.systemd->performed.empty());

    QList<LinuxServiceUnit> after = fleet;
    // The restart is followed by a new read of the list, so its reply must be waiting before the
    // button is clicked.
    f.workspace.systemd->lists.push_back(test::succeed(after));
    // The button is found by object name, which keeps the test independent of its label and
    // position.
    question->findChild<QAbstractButton*>(QStringLiteral("confirmAction"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return !f.workspace.systemd->performed.empty(); }));
    EXPECT_EQ(f.workspace.systemd->performed.front(),
              std::make_pair(LinuxServiceAction::restart, QStringLiteral("sshd.service")));
    EXPECT_TRUE(test::waitUntil([&] { return !page->pendingAction(); }));
    // One call came from storeList, the second from the refresh after the successful restart.
    EXPECT_TRUE(test::waitUntil([&] { return f.workspace.systemd->listCalls == 2; }));

    // Start runs at once, without a question.
    page->request(LinuxServiceAction::start, fleet[2]);
    // A pending action exists only while a question is open, so an action that needs none leaves
    // it empty.
    EXPECT_FALSE(page->pendingAction());
    ASSERT_TRUE(test::waitUntil([&] { return f.workspace.systemd->performed.size() == 2; }));
}

TEST_F(ServicesPage, AFailedActionShowsTheErrorAlert)
{
    f.storeList(fleet);
    auto page = open();
    page->show();
    // The failure is raised when the coordinator is asked for a connection, so the action ends
    // before it reaches the service. It is queued after storeList, which passes its own connection
    // to the store.
    f.connectionFailures.push_back(std::make_exception_ptr(LinuxManagementError::sshDisconnected({})));
    page->request(LinuxServiceAction::start, fleet[3]);
    ASSERT_TRUE(test::waitUntil([&] { return page->actionError().has_value(); }));
    EXPECT_EQ(*page->actionError(), QStringLiteral("SSH 连接不可用。"));
    QMessageBox* alert = openQuestion();
    ASSERT_NE(alert, nullptr);
    // Accepts the heading in either place: the window title when there is one, otherwise the
    // message text.
    EXPECT_EQ(alert->windowTitle().isEmpty() ? alert->text() : alert->windowTitle(), QStringLiteral("服务操作失败"));
    // Dismissing the alert is what clears the error on the page.
    alert->buttons().first()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->actionError(); }));
}

TEST_F(ServicesPage, RefreshIsOffWhileTheListIsRead)
{
    auto page = open();
    EXPECT_TRUE(page->refreshButton()->isEnabled());
    // The gate holds the reply back, so the reading state lasts until the test opens it. Without
    // it the read could finish before any check.
    auto gate = std::make_shared<test::ReplyGate>();
    f.workspace.systemd->lists.push_back(test::succeed(fleet, gate));
    page->refresh();
    // The page is flushed inside the condition, because the button changes only when the page
    // takes over the store's new state.
    ASSERT_TRUE(test::waitUntil([&] {
        page->flushUpdates();
        return !page->refreshButton()->isEnabled();
    }));
    // No rows are held yet, so the loading block covers the table. With rows from an earlier read
    // they would stay in view.
    EXPECT_EQ(page->contentState().title, QStringLiteral("正在读取服务"));
    EXPECT_EQ(page->badge()->text(), QStringLiteral("正在读取"));
    gate->open();
    ASSERT_TRUE(test::waitUntil([&] {
        page->flushUpdates();
        return page->refreshButton()->isEnabled();
    }));
    EXPECT_EQ(page->model()->rowCount(), 4);
}

TEST_F(ServicesPage, RendersLightAndDark)
{
    f.storeList(fleet);
    auto page = open();
    page->setTableSelection(QStringLiteral("sshd.service"));
    QImage pictures[2];
    int i = 0;
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        // The scheme is forced before the flush and the event pass, so the picture is taken after
        // both have run under the new colours.
        setForcedColorScheme(page.get(), scheme);
        page->show();
        page->flushUpdates();
        QApplication::processEvents();
        QImage picture = page->grab().toImage();
        picture.save(renderDirectory()
                     + (scheme == ColorScheme::light ? QStringLiteral("/services-light.png")
                                                     : QStringLiteral("/services-dark.png")));
        pictures[i++] = picture;
    }
    // grab returns device pixels, so this equality holds at a device pixel ratio of 1.
    ASSERT_EQ(pictures[0].size(), QSize(1200, 720));
    // Both appearances painted rows, and they differ.
    const QRect rowsArea = page->table()->viewport()->rect().translated(
        page->table()->viewport()->mapTo(page.get(), QPoint(0, 0)));
    // The background is measured in each picture's own table area, so the same threshold of 0.03
    // works for light and dark.
    for (const QImage& picture : pictures)
        EXPECT_GT(test::paintedShare(picture, test::dominantColor(picture.copy(rowsArea)), rowsArea), 0.03);
    EXPECT_NE(test::dominantColor(pictures[0]), test::dominantColor(pictures[1]));
}

class ServiceInspector : public ::testing::Test {
protected:
    // Sets the store's selection to the same unit the view is built for, as both have to name one
    // service. The view starts reading the detail without being shown, so replies have to be
    // queued before this call.
    std::unique_ptr<LinuxServiceInspectorView> inspect(const QString& unit)
    {
        f.workspace.store.inspectorStore().setInspectorSelection(f.key(unit), f.server.id);
        auto view = std::make_unique<LinuxServiceInspectorView>(f.server, unit, f.workspace.store, *f.coordinator);
        view->resize(320, 760);
        return view;
    }

    ServiceFixture f;
};

TEST_F(ServiceInspector, ShowsTheListedUnitUntilTheDetailArrives)
{
    f.storeList(fleet);
    auto gate = std::make_shared<test::ReplyGate>();
    LinuxServiceUnit detail = fleet[0];
    // The process id is set only in the detail, which makes it possible to tell the detail from
    // the listed unit.
    detail.mainPID = 812;
    f.workspace.systemd->details.push_back(test::succeed(detail, gate));
    auto view = inspect(QStringLiteral("sshd.service"));
    // Waits until the read is under way; the gate then keeps the view busy for the checks that
    // follow.
    ASSERT_TRUE(test::waitUntil([&] { return view->isBusy(); }));
    EXPECT_EQ(view->shownUnit(), fleet[0]);
    EXPECT_FALSE(view->availability().start);
    // A running unit could normally be restarted, so this is off only because the view is busy.
    // Reading the journal changes nothing and stays possible.
    EXPECT_FALSE(view->availability().restart);
    EXPECT_TRUE(view->logsButton()->isEnabled());
    gate->open();
    ASSERT_TRUE(test::waitUntil([&] { return !view->isBusy(); }));
    EXPECT_EQ(view->shownUnit()->mainPID, 812);
    // With the detail in place the buttons follow the unit again: running rules out start, and
    // enabled rules out enabling.
    EXPECT_FALSE(view->startButton()->isEnabled());
    EXPECT_TRUE(view->restartButton()->isEnabled());
    EXPECT_TRUE(view->stopButton()->isEnabled());
    EXPECT_FALSE(view->enableAction()->isEnabled());
    EXPECT_TRUE(view->disableAction()->isEnabled());
}

TEST_F(ServiceInspector, ARefusedDetailShowsThePermissionHint)
{
    f.storeList(fleet);
    f.workspace.systemd->details.push_back(test::fail<LinuxServiceUnit>(
        LinuxManagementError::permissionDenied(QStringLiteral("Interactive authentication required."))));
    auto view = inspect(QStringLiteral("backup.service"));
    view->show();
    // Waits for the error in the store, then lets pending events run so that the view has built
    // its labels before they are collected.
    ASSERT_TRUE(test::waitUntil([&] {
        return f.workspace.store.serviceStore().serviceDetailError(f.key(QStringLiteral("backup.service"))).has_value();
    }));
    QApplication::processEvents();
    const QList<QLabel*> labels = view->findChildren<QLabel*>();
    // Needs an exact match on a visible label, so text inside a collapsed section or as part of a
    // longer message does not count.
    const auto shown = [&](const QString& text) {
        return std::any_of(labels.begin(), labels.end(),
                           [&](QLabel* label) { return label->isVisible() && label->text() == text; });
    };
    EXPECT_TRUE(shown(QStringLiteral("当前 SSH 用户没有执行此操作的权限。")));
    EXPECT_TRUE(shown(servicePermissionHint()));
    // The detail text waits behind the collapsed disclosure.
    EXPECT_FALSE(shown(QStringLiteral("Interactive authentication required.")));
    // The listed unit still shows, with its actions.
    EXPECT_TRUE(view->startButton()->isEnabled());
    EXPECT_FALSE(view->restartButton()->isEnabled());
}

TEST_F(ServiceInspector, AnUnlistedUnitIsNoLongerAvailable)
{
    f.storeList(fleet);
    // The detail fails and the list has no such unit either, so the view has neither source to
    // fall back on.
    f.workspace.systemd->details.push_back(test::fail<LinuxServiceUnit>(
        LinuxManagementError::parseFailed(QStringLiteral("服务详情"), QStringLiteral("返回的 unit 与请求不匹配。"))));
    auto view = inspect(QStringLiteral("gone.service"));
    view->show();
    ASSERT_TRUE(test::waitUntil([&] {
        return f.workspace.store.serviceStore().serviceDetailError(f.key(QStringLiteral("gone.service"))).has_value();
    }));
    EXPECT_FALSE(view->shownUnit());
    // The view is on screen here, so an invisible button means that the view itself hides its
    // actions.
    EXPECT_FALSE(view->startButton()->isVisible());
}

TEST_F(ServiceInspector, StopAsksWithTheFullUnitName)
{
    f.storeList(fleet);
    auto view = inspect(QStringLiteral("sshd.service"));
    view->show();
    view->request(LinuxServiceAction::stop);
    EXPECT_EQ(view->pendingAction(), LinuxServiceAction::stop);
    QMessageBox* question = openQuestion();
    ASSERT_NE(question, nullptr);
    // The question names the unit with its suffix, although serviceDisplayName would shorten it to
    // sshd.
    EXPECT_EQ(question->text(), QStringLiteral("停止 sshd.service？"));
    // Rejecting the box counts as cancelling: the pending action goes away and nothing is sent to
    // the service.
    question->reject();
    EXPECT_TRUE(test::waitUntil([&] { return !view->pendingAction(); }));
    EXPECT_TRUE(f.workspace.systemd->performed.empty());
}

// Only supplies the store and coordinator. Each test builds its sheet on the stack, so the sheet
// is gone before they are destroyed.
class ServiceJournalSheet : public ::testing::Test {
protected:
    ServiceFixture f;
};

TEST_F(ServiceJournalSheet, ReadsOnShowNumbersFilteredLinesAndCopiesThem)
{
    const QString unit = QStringLiteral("nginx.service");
    QStringList lines;
    for (int i = 1; i <= 20; ++i)
        lines << QStringLiteral("Dec 16 10:%1:00 web nginx[80]: request %1").arg(i, 2, 10, QLatin1Char('0'));
    // One marker is in capitals and one in small letters, so a search for "warn" finds both only
    // when it ignores case.
    lines[2] += QStringLiteral(" WARN upstream");
    lines[16] += QStringLiteral(" warn cache");
    f.workspace.systemd->journals.push_back(
        test::succeed(LinuxServiceJournal{unit, lines.join(QLatin1Char('\n')), Date::fromUnixSeconds(1765880000)}));
    LinuxServiceLogsView view(f.server, unit, f.workspace.store, *f.coordinator);
    view.resize(920, 620);
    // Building the sheet reads nothing; the journal is requested when the sheet is shown.
    EXPECT_EQ(view.content().kind, ServiceJournalContent::Kind::empty);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.content().kind == ServiceJournalContent::Kind::lines; }));
    // The sheet asks for 200 lines, the same number that the text for an empty journal mentions.
    EXPECT_EQ(f.workspace.systemd->journalRequests.front(), std::make_pair(unit, 200));
    EXPECT_FALSE(view.fetchedAtLabel()->text().isEmpty());

    view.setSearchText(QStringLiteral("warn"));
    const QList<ServiceJournalLine> visible = view.visibleLines();
    ASSERT_EQ(visible.size(), 2);
    // Filtering keeps the position in the whole journal, so the hits are numbered 3 and 17, not 1
    // and 2.
    EXPECT_EQ(visible[0].index + 1, 3);
    EXPECT_EQ(visible[1].index + 1, 17);
    view.copyVisibleLines();
    // Only the filtered lines are copied, in full and with their original case, without line
    // numbers or a final line feed.
    EXPECT_EQ(QApplication::clipboard()->text(), lines[2] + QLatin1Char('\n') + lines[16]);

    view.setSearchText(QStringLiteral("no such text"));
    // With no visible line there is nothing to copy, so the button is turned off.
    EXPECT_FALSE(view.copyButton()->isEnabled());
    EXPECT_EQ(view.content().title, QStringLiteral("没有匹配日志"));

    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        // The light picture shows all 20 lines and the dark one the two matches, so both layouts
        // get rendered.
        view.setSearchText(scheme == ColorScheme::light ? QString() : QStringLiteral("warn"));
        setForcedColorScheme(&view, scheme);
        QApplication::processEvents();
        const QImage picture = view.grab().toImage();
        picture.save(renderDirectory()
                     + (scheme == ColorScheme::light ? QStringLiteral("/service-journal-light.png")
                                                     : QStringLiteral("/service-journal-dark.png")));
        // A blank sheet would have a single colour; text and controls bring in more than eight.
        EXPECT_GT(test::distinctColors(picture), 8);
    }
}

TEST_F(ServiceJournalSheet, AJournalWithoutPermissionShowsTheHint)
{
    const QString unit = QStringLiteral("secret.service");
    // The refusal carries a detail that reads like normal output, yet the sheet has to show a
    // failure and not an empty journal.
    f.workspace.systemd->journals.push_back(test::fail<LinuxServiceJournal>(
        LinuxManagementError::permissionDenied(QStringLiteral("-- No entries --"))));
    LinuxServiceLogsView view(f.server, unit, f.workspace.store, *f.coordinator);
    view.resize(920, 620);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.content().kind == ServiceJournalContent::Kind::failure; }));
    EXPECT_TRUE(view.content().permissionHint);
    const QList<QLabel*> labels = view.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
        return label->isVisible() && label->text() == servicePermissionHint();
    }));
    // The button stays usable after the failure, so the read can be tried again.
    EXPECT_TRUE(view.refreshButton()->isEnabled());
}

TEST_F(ServiceJournalSheet, AMissingConnectionIsTheKeysError)
{
    // No journal reply is queued, because the connection fails before the service would be asked.
    // The sheet has to report that as its own failure instead of staying in the loading state.
    f.connectionFailures.push_back(std::make_exception_ptr(LinuxManagementError::sshDisconnected({})));
    LinuxServiceLogsView view(f.server, QStringLiteral("a.service"), f.workspace.store, *f.coordinator);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.content().kind == ServiceJournalContent::Kind::failure; }));
    EXPECT_EQ(view.content().detail, QStringLiteral("SSH 连接不可用。"));
}

} // namespace
} // namespace tw
