// The Linux server's pages through the program's own window against the
// loopback sshd, which runs on this machine: the disk figures of the
// overview and the System page read as `df` reads this machine's root, an
// upload through the files page creates the file with the local file's
// permission bits and selects it, and the processes page lets go of a
// process its filter takes out of the list and marks one that ended under
// the pointer; a finished download is confirmed on the files page; the
// System page's tabs stay put.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxFileInspectorView.h"
#include "linux/views/LinuxFilePanels.h"
#include "linux/views/LinuxFilesView.h"
#include "linux/views/LinuxProcessTableModel.h"
#include "linux/views/LinuxProcessesView.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "linux/views/LinuxSystemInspectionView.h"
#include "design/views/TWTextControls.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

namespace tw::test {
namespace {

// What `df -P /` says here of the root file system: its Use% (a whole
// percent, rounded up from used / (used + available)).
int dfRootUsePercent()
{
    QProcess df;
    df.start(QStringLiteral("df"), {QStringLiteral("-P"), QStringLiteral("/")});
    if (!df.waitForFinished(10000))
        return -1;
    const QStringList lines = QString::fromLocal8Bit(df.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() < 2)
        return -1;
    const QStringList fields = lines.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 6)
        return -1;
    return fields.at(4).chopped(1).toInt();
}

// The whole number of a percent text ("79%", "79 %").
int percentOf(const QString& text)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("(\\d+)")).match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

class LinuxHostPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd = SshdFixture::shared();
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = true;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
        server = saveLoopbackLinuxServer(*app, *sshd);
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    // Goes to the route and returns the module view of that type.
    template <typename View>
    View* open(const NavigationRoute& route)
    {
        app->navigation().navigate(route);
        View* view = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            QWidget* shown = app->mainWindow().currentDetailWidget();
            view = shown ? shown->findChild<View*>() : nullptr;
            return view && view->isVisible();
        }, 20000));
        return view;
    }

    // Starts a `sleep` of the login's own under a name of its own (`marker`)
    // and returns the processes page once it lists it; none on failure.
    LinuxProcessesView* openListingASleeper(QProcess& sleeper, QString& marker)
    {
        marker = QStringLiteral("tw-proc-%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
        sleeper.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec -a %1 sleep 300").arg(marker)});
        if (!sleeper.waitForStarted()) {
            ADD_FAILURE() << "the sleeper did not start";
            return nullptr;
        }
        const auto pid = std::int32_t(sleeper.processId());
        auto* page = open<LinuxProcessesView>(NavigationRoute::linuxProcesses(server.id));
        if (!page)
            return nullptr;
        page->refreshButton()->click();
        if (!waitUntil([&] {
                page->model().flushPendingChanges();
                return page->model().rowOfPid(pid) >= 0;
            }, 60000)) {
            ADD_FAILURE() << "the sleeper is not listed";
            return nullptr;
        }
        return page;
    }

    QTemporaryDir folder;
    SshdFixture* sshd = nullptr;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
};

TEST_F(LinuxHostPages, DiskFiguresReadAsDfOnTheOverviewAndTheSystemPage)
{
    const int df = dfRootUsePercent();
    ASSERT_GT(df, 0);

    // The overview: the disk's percent and its sizes in the binary units
    // they are counted in.
    auto* overview = open<LinuxServerOverviewView>(NavigationRoute::linuxServer(server.id));
    ASSERT_NE(overview, nullptr);
    ASSERT_TRUE(waitUntil([&] { return overview->contentState() == LinuxOverviewContentState::live; }, 60000))
        << app->linuxMonitoring().errors().value(server.id).toStdString();
    const QStringList capacity = overview->capacityTexts();
    ASSERT_EQ(capacity.size(), 4);
    EXPECT_NEAR(percentOf(capacity[2]), df, 1) << capacity[2].toStdString();
    EXPECT_TRUE(capacity[3].contains(QStringLiteral("iB"))) << capacity[3].toStdString();
    EXPECT_FALSE(capacity[3].contains(QStringLiteral(" GB"))) << capacity[3].toStdString();

    // The System page's file systems: the root's row says the same.
    auto* system = open<LinuxSystemInspectionView>(NavigationRoute::linuxSystem(server.id));
    ASSERT_NE(system, nullptr);
    system->load();
    ASSERT_TRUE(waitUntil([&] { return !system->isLoading() && system->inspection().has_value(); }, 60000))
        << system->errorMessage().value_or(QString()).toStdString();
    system->setTab(LinuxInspectionTab::mounts);
    QApplication::processEvents();
    const QList<QTableView*> tables = system->tables();
    ASSERT_FALSE(tables.isEmpty());
    const QAbstractItemModel* model = tables.front()->model();
    int rootRow = -1;
    for (int row = 0; row < model->rowCount() && rootRow < 0; ++row)
        for (int column = 0; column < model->columnCount(); ++column)
            if (model->index(row, column).data().toString() == QStringLiteral("/"))
                rootRow = row;
    ASSERT_GE(rootRow, 0) << "no row of /";
    QStringList cells;
    for (int column = 0; column < model->columnCount(); ++column)
        cells << model->index(rootRow, column).data().toString();
    const auto percentCell = std::find_if(cells.cbegin(), cells.cend(),
                                          [](const QString& cell) { return cell.endsWith(QLatin1Char('%')); });
    ASSERT_NE(percentCell, cells.cend()) << cells.join(QStringLiteral(" | ")).toStdString();
    EXPECT_NEAR(percentOf(*percentCell), df, 1) << cells.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(cells.join(QLatin1Char(' ')).contains(QStringLiteral("iB"))) << cells.join(QStringLiteral(" | ")).toStdString();
}

TEST_F(LinuxHostPages, AnUploadedFileKeepsItsLocalModeAndIsSelected)
{
    // A folder of a few files in the login's home; the upload sorts last.
    const QString folderName = QStringLiteral("upload-%1").arg(QRandomGenerator::global()->generate());
    const QString remote = sshd->homeDirectory() + QLatin1Char('/') + folderName;
    ASSERT_TRUE(QDir().mkpath(remote));
    for (int i = 0; i < 40; ++i) {
        QFile file(remote + QStringLiteral("/a-%1.txt").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x\n");
    }
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd->username(), remote});
    QTemporaryDir local;
    const QString localPath = local.filePath(QStringLiteral("z-report.txt"));
    {
        QFile file(localPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("report\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(localPath).constData(), 0640), 0);

    auto* page = open<LinuxFilesView>(NavigationRoute::linuxFiles(server.id));
    ASSERT_NE(page, nullptr);
    LinuxFileBrowserStore& files = app->linuxWorkspace().fileStore();
    ASSERT_TRUE(waitUntil([&] {
        return files.fileConnectionStatus(server.id).value() == LinuxFileConnectionStatus::Case::connected
            && !files.loadingFiles().contains(server.id);
    }, 30000));
    page->pathField()->setText(remote);
    QTest::keyClick(page->pathField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        return files.currentFilePath(server.id) == remote && !files.loadingFiles().contains(server.id)
            && page->table()->model()->rowCount() == 40;
    }, 30000));

    page->uploadFiles({localPath});
    const QString uploaded = remote + QStringLiteral("/z-report.txt");
    ASSERT_TRUE(waitUntil([&] { return page->tableSelection() == uploaded; }, 30000))
        << page->tableSelection().value_or(QStringLiteral("none")).toStdString();
    // The table's current row is the uploaded file, and it is in view.
    const QModelIndex current = page->table()->currentIndex();
    ASSERT_TRUE(current.isValid());
    EXPECT_EQ(current.row(), page->table()->model()->rowCount() - 1);
    EXPECT_TRUE(page->table()->viewport()->rect().intersects(page->table()->visualRect(current)));

    // The new file has the local file's bits, as `put` gives them.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(uploaded).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    QFile check(uploaded);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("report\n"));
}

TEST_F(LinuxHostPages, AProcessTheFilterRemovesLeavesTheSelectionAndTheInspector)
{
    // A process of the login's own with a name of its own, listed by the
    // page like every other.
    QProcess sleeper;
    QString marker;
    auto* page = openListingASleeper(sleeper, marker);
    ASSERT_NE(page, nullptr);
    const auto pid = std::int32_t(sleeper.processId());

    page->selectProcess(pid);
    ASSERT_EQ(page->tableSelection(), pid);
    const auto inspected = [&] {
        const std::optional<LinuxInspectorSelection> selection =
            app->linuxWorkspace().inspectorStore().inspectorSelection(server.id);
        return selection && selection->kind() == LinuxInspectorSelection::Kind::process ? std::optional(selection->pid())
                                                                                        : std::nullopt;
    };
    EXPECT_EQ(inspected(), pid);
    EXPECT_TRUE(page->terminateButton()->isEnabled());

    // The search leaves it out: nothing of it stays selected or signalable.
    page->setSearchText(QStringLiteral("no-such-process-name-%1").arg(marker));
    ASSERT_TRUE(waitUntil([&] { return page->model().rowOfPid(pid) < 0; }, 10000));
    EXPECT_EQ(page->tableSelection(), std::nullopt);
    EXPECT_EQ(inspected(), std::nullopt);
    EXPECT_FALSE(page->terminateButton()->isEnabled());
    EXPECT_FALSE(page->table()->selectionModel()->hasSelection());

    sleeper.kill();
    sleeper.waitForFinished();
}

// The System page's tab bar stays where it is under the pointer: choosing
// each tab (the ports tab alone has its switch), hovering it and reading
// the server again move none of its segments, in a window narrow enough for
// the bar to share its row.
TEST_F(LinuxHostPages, TheSystemPagesTabsStayPutAcrossTabsHoverAndRefreshes)
{
    app->mainWindow().resize(1100, 800);
    auto* system = open<LinuxSystemInspectionView>(NavigationRoute::linuxSystem(server.id));
    ASSERT_NE(system, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !system->isLoading() && system->inspection().has_value(); }, 60000))
        << system->errorMessage().value_or(QString()).toStdString();
    auto* tabs = system->findChild<TWSegmented*>();
    ASSERT_NE(tabs, nullptr);
    const auto place = [&] {
        QApplication::processEvents();
        std::vector<QRectF> rects;
        const QPointF origin = tabs->mapTo(tabs->window(), QPointF());
        for (const QRectF& segment : tabs->segmentRects())
            rects.push_back(segment.translated(origin));
        return rects;
    };
    const std::vector<QRectF> first = place();
    ASSERT_EQ(first.size(), allLinuxInspectionTabs().size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        const QPoint center = tabs->mapFromGlobal(tabs->window()->mapToGlobal(first[i].center().toPoint()));
        QTest::mouseMove(tabs, center);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, center);
        ASSERT_EQ(system->tab(), allLinuxInspectionTabs()[i]);
        EXPECT_EQ(place(), first) << "the tabs moved when one was chosen";
    }
    system->load();
    ASSERT_TRUE(waitUntil([&] { return system->isLoading(); }, 5000));
    EXPECT_EQ(place(), first) << "the tabs moved while the page read the server";
    ASSERT_TRUE(waitUntil([&] { return !system->isLoading(); }, 60000));
    EXPECT_EQ(place(), first) << "the tabs moved after the page read the server";
}

// A download says on the files page, once the file is there, where it went
// (not only in the activity list).
TEST_F(LinuxHostPages, AFinishedDownloadSaysOnThePageWhereTheFileWent)
{
    const QString folderName = QStringLiteral("download-%1").arg(QRandomGenerator::global()->generate());
    const QString remote = sshd->homeDirectory() + QLatin1Char('/') + folderName;
    ASSERT_TRUE(QDir().mkpath(remote));
    {
        QFile file(remote + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("notes\n");
    }
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd->username(), remote});
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("notes.txt"));

    auto* page = open<LinuxFilesView>(NavigationRoute::linuxFiles(server.id));
    ASSERT_NE(page, nullptr);
    // The save panel answers as the user would.
    LinuxFilePanels panels;
    panels.downloadDestination = [destination](QWidget*, const LinuxRemoteFile&, std::function<void(QString)> chosen) {
        chosen(destination);
    };
    page->setPanels(panels);
    LinuxFileBrowserStore& files = app->linuxWorkspace().fileStore();
    ASSERT_TRUE(waitUntil([&] {
        return files.fileConnectionStatus(server.id).value() == LinuxFileConnectionStatus::Case::connected
            && !files.loadingFiles().contains(server.id);
    }, 30000));
    page->pathField()->setText(remote);
    QTest::keyClick(page->pathField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        return files.currentFilePath(server.id) == remote && !files.loadingFiles().contains(server.id)
            && page->table()->model()->rowCount() == 1;
    }, 30000));
    EXPECT_TRUE(page->downloadNotice().isEmpty());
    page->setTableSelection(remote + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(waitUntil([&] { return page->downloadButton()->isEnabled(); }, 10000));
    // The list stays where it is when the notice comes.
    const auto tablePlace = [&] { return page->table()->mapTo(page->window(), QPoint()); };
    QApplication::processEvents();
    const QPoint listAt = tablePlace();
    page->downloadButton()->click();

    ASSERT_TRUE(waitUntil([&] { return !page->downloadNotice().isEmpty(); }, 30000))
        << page->operationError().value_or(QStringLiteral("no error")).toStdString();
    EXPECT_EQ(page->downloadNotice(), localized("已下载 %@ 到 %@", {QStringLiteral("notes.txt"), destination}));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("downloadNotice"))->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(tablePlace(), listAt) << "the list moved when the notice came";
    QFile saved(destination);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("notes\n"));

    // The inspector's "下载" ends with the same notice, for its own file.
    const auto shownInspector = [&]() -> LinuxFileInspectorView* {
        for (auto* view : app->mainWindow().findChildren<LinuxFileInspectorView*>())
            if (view->isVisible())
                return view;
        return nullptr;
    };
    if (!shownInspector()) {
        for (QToolButton* button : page->findChildren<QToolButton*>())
            if (button->text() == localized("检查器"))
                button->click();
    }
    LinuxFileInspectorView* inspector = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        inspector = shownInspector();
        return inspector && inspector->showsEntry();
    }, 10000));
    const QString second = local.filePath(QStringLiteral("notes-again.txt"));
    LinuxFilePanels inspectorPanels;
    inspectorPanels.downloadDestination = [second](QWidget*, const LinuxRemoteFile&,
                                                   std::function<void(QString)> chosen) { chosen(second); };
    inspector->setPanels(inspectorPanels);
    QAbstractButton* download = inspector->actionButton(localized("下载"));
    ASSERT_NE(download, nullptr);
    download->click();
    EXPECT_TRUE(waitUntil([&] {
        return page->downloadNotice() == localized("已下载 %@ 到 %@", {QStringLiteral("notes.txt"), second});
    }, 30000)) << page->downloadNotice().toStdString();
    EXPECT_TRUE(QFile::exists(second));
}

// The pointer resting on the list keeps every row in its place; a process
// that ends meanwhile stays there marked as ended, without the figures of
// its last sample, and goes once the pointer leaves.
TEST_F(LinuxHostPages, AProcessThatEndsUnderThePointerIsMarkedEndedInItsPlace)
{
    QProcess sleeper;
    QString marker;
    auto* page = openListingASleeper(sleeper, marker);
    ASSERT_NE(page, nullptr);
    const auto pid = std::int32_t(sleeper.processId());
    LinuxProcessTableModel& model = page->model();

    // The pointer comes to rest on the list.
    QWidget* viewport = page->table()->viewport();
    const QPointF inside(viewport->width() / 2.0, viewport->height() / 2.0);
    QEnterEvent enter(inside, inside, viewport->mapToGlobal(inside));
    QApplication::sendEvent(viewport, &enter);
    ASSERT_TRUE(model.isOrderHeld());
    const int row = model.rowOfPid(pid);
    const auto pidsUpTo = [&](int count) {
        std::vector<std::int32_t> pids;
        for (int i = 0; i < count && i < int(model.visibleRows().size()); ++i)
            pids.push_back(model.visibleRows()[std::size_t(i)].pid);
        return pids;
    };
    const std::vector<std::int32_t> before = pidsUpTo(row + 1);

    sleeper.kill();
    sleeper.waitForFinished();
    const auto stateText = [&] {
        return model.data(model.index(model.rowOfPid(pid), int(LinuxProcessColumn::state))).toString();
    };
    QElapsedTimer sinceRefresh;
    sinceRefresh.start();
    page->refreshButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        if (sinceRefresh.hasExpired(2000)) {
            page->refreshButton()->click();
            sinceRefresh.restart();
        }
        model.flushPendingChanges();
        return model.rowOfPid(pid) >= 0 && model.isGone(model.rowOfPid(pid));
    }, 60000)) << "the ended process still reads " << stateText().toStdString();
    EXPECT_EQ(model.rowOfPid(pid), row);
    EXPECT_EQ(stateText(), localized("已结束"));
    EXPECT_EQ(model.data(model.index(row, int(LinuxProcessColumn::cpu))).toString(), QStringLiteral("\u2014"));
    EXPECT_EQ(model.data(model.index(row, int(LinuxProcessColumn::memory))).toString(), QStringLiteral("\u2014"));
    // The rows above it did not move either (processes that ended too are
    // marked in their places, new ones join at the end).
    EXPECT_EQ(pidsUpTo(row + 1), before);

    // The pointer leaves: the ended row goes.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_TRUE(waitUntil([&] {
        model.flushPendingChanges();
        return model.rowOfPid(pid) < 0;
    }, 10000));
}

} // namespace
} // namespace tw::test
