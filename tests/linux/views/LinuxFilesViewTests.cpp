// The files page, the overwrite approval sheet and the file inspector,
// driven offscreen over the workspace store with fake SFTP services; the
// local file panels.

#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/TW.h"
#include "design/views/ServerStateViews.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"
#include "linux/WorkspaceFileTestSupport.h"
#include "linux/views/FileHeaderViews.h"
#include "linux/views/LinuxFileInspectorView.h"
#include "linux/views/LinuxFileUploadApprovalView.h"
#include "linux/views/LinuxFilesView.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::linuxServer;
using test::ReplyGate;
using test::succeed;
using State = LinuxFileWriteReceipt::State;

// One fixed id for every test here. The stores key their sessions, previews and receipts by it, so
// the checks look results up under the same value that the page was opened with.
const QUuid serverID = QUuid::fromString(QStringLiteral("{6c8e3d21-5f90-4b4c-8d72-1e3f9a8b7c01}"));

// Fills every optional field, so a "—" or "未知" seen in a test comes from a rule or from a field
// the test cleared. The inspector and approval tests read these values back as 0644 and 1000:1000.
LinuxRemoteFile file(const QString& path, LinuxRemoteFileKind kind = LinuxRemoteFileKind::regular)
{
    LinuxRemoteFile entry = test::remoteEntry(path, kind);
    entry.size = 1234;
    entry.permissions = 0100644;
    entry.ownerID = 1000;
    entry.groupID = 1000;
    entry.modifiedAt = Date::fromUnixSeconds(1700000000);
    return entry;
}

// One entry of each kind that behaves differently: a folder, a regular file and a link. The
// entries carry /srv paths although the page opens at "/", which lets tests tell an entry's own
// path from the page's current directory.
QList<LinuxRemoteFile> homeListing()
{
    return {file(QStringLiteral("/srv/app"), LinuxRemoteFileKind::directory),
            file(QStringLiteral("/srv/notes.txt")), file(QStringLiteral("/srv/current"), LinuxRemoteFileKind::symbolicLink)};
}

// Separators are skipped, so positions in the returned list count the real actions.
QStringList menuTexts(QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// Presses the alert's button of that title.
void press(QMessageBox* box, const QString& title)
{
    // Returns at the first match, so the failure below is reached when no title fits. That failure
    // does not stop the calling test, which goes on to its own checks.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == title)
            return button->click();
    }
    ADD_FAILURE() << "no button " << title.toStdString();
}

// Grabs a shown widget in an appearance into render/linux/ and checks that
// it drew far more than the bare backdrop.
void renderShown(QWidget* widget, const QString& name, ColorScheme scheme)
{
    setForcedColorScheme(widget, scheme);
    widget->setPalette(DesktopAppearance::palette(scheme));
    // Lets the change of scheme and palette reach the widget and its children before the picture
    // is taken.
    QCoreApplication::processEvents();
    const QImage picture = widget->grab().toImage();
    // The dominant colour stands for the backdrop. At least a twentieth of the picture must differ
    // from it, which an empty or unpainted widget would not manage.
    EXPECT_GT(test::paintedShare(picture, test::dominantColor(picture)), 0.05) << name.toStdString();
    const QColor canvas = TW::canvasSolid().resolve(scheme);
    // The appearance took: most of the picture is near the backdrop of that scheme.
    EXPECT_TRUE(test::colorsClose(test::dominantColor(picture), canvas.rgb(), 40)
                || (scheme == ColorScheme::dark) == (qGray(test::dominantColor(picture)) < 128))
        << name.toStdString();
    // Pictures are written when the build directory is known. Without the variable the checks
    // above still run and nothing is saved.
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/linux"));
        EXPECT_TRUE(picture.save(base + QStringLiteral("/render/linux/") + name + QStringLiteral(".png")));
    }
    // Removes the override, so the widget follows the application's scheme again after the
    // picture.
    setForcedColorScheme(widget, std::nullopt);
}

// Runs the event loop several times because handling one event often queues the next: a reply
// resumes a coroutine, which changes the store, which then updates the page. Tests call it after
// each action and before looking at the result.
QString settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return {};
}

// Runs the real page and stores over a fake file service. Replies are scripted: a test pushes the
// answer first, then performs the action that uses it, then calls settle(). A listing pushed too
// late would not be there when the page asks.
class FilesPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = test::makeTemporarySettings();
        // The callback answers true at once, so nothing in these tests waits for it.
        directory = std::make_unique<ServerDirectoryStore>(*settings, nullptr,
                                                           [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
        server = linuxServer(serverID);
        directory->updateServer(server);
    }

    // The page as the workspace shows it, its first listing answered.
    std::unique_ptr<LinuxFilesView> openPage(QList<LinuxRemoteFile> listing = homeListing())
    {
        // Queued before the view exists, because creating the view is what starts the session and
        // its first listing. The page is sized but not shown, so tests that need real visibility
        // must call show() or ask with isVisibleTo().
        files.lists.push_back(succeed(std::move(listing)));
        auto page = std::make_unique<LinuxFilesView>(server, *directory, store);
        page->resize(1100, 720);
        settle();
        return page;
    }

    // Must stay ahead of the two references that follow: members are initialised in the order they
    // are declared, and both references point into this object.
    test::WorkspaceFixture fixture;
    LinuxServerWorkspaceStore& store = fixture.store;
    test::FakeReplacingFileService& files = *fixture.replacing;
    // Declared before the directory store that is built on it, so it is destroyed after that
    // store.
    std::shared_ptr<SettingsStore> settings;
    std::unique_ptr<ServerDirectoryStore> directory;
    ManagedServer server;
};

TEST_F(FilesPage, OpensTheSessionShowsConnectingThenTheListingAndClosesWhenItGoes)
{
    // Holds back the reply to the connect until open() is called. Without it the connection would
    // be made within one settle(), and the connecting placeholder could not be observed.
    auto held = std::make_shared<ReplyGate>();
    files.connects.push_back(succeed(test::Done{}, held));
    files.lists.push_back(succeed(homeListing()));
    {
        // Lives in a block of its own so that its destructor runs before the checks on closing the
        // session.
        LinuxFilesView page(server, *directory, store);
        settle();
        EXPECT_EQ(page.contentState(), LinuxFilesContent::connectingPlaceholder);
        EXPECT_EQ(page.pathInput(), QStringLiteral("/"));
        held->open();
        settle();
        EXPECT_EQ(page.contentState(), LinuxFilesContent::table);
        EXPECT_EQ(page.visibleRows().size(), 3);
        EXPECT_EQ(page.table()->model()->rowCount(), 3);
        EXPECT_EQ(page.connectionPill()->text(), QStringLiteral("SFTP 已连接"));
        EXPECT_EQ(page.connectionPill()->color(), TW::positive());
        QStringList values;
        for (FileHeaderMetric* metric : page.metrics())
            values << metric->value();
        // Three entries in all, one folder and two others: the symbolic link is counted with the
        // files.
        EXPECT_EQ(values, (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2")}));
        ASSERT_EQ(files.connected.size(), 1u);
    }
    // Closing starts when the page is destroyed but finishes through the event loop, so the loop
    // has to run once more before the fake has recorded it.
    settle();
    ASSERT_FALSE(files.disconnected.empty()) << "leaving the page closes the session";
    EXPECT_EQ(files.disconnected.back(), std::optional<QUuid>(serverID));
}

TEST_F(FilesPage, AFailedOpenShowsTheReconnectPlaceholderAndReconnectTriesAgain)
{
    // Just the first connect is scripted to fail. The later attempt finds no scripted reply, and
    // the fake then lets it succeed.
    files.connects.push_back(test::fail<test::Done>(LinuxManagementError::sshDisconnected(QStringLiteral("connection reset"))));
    LinuxFilesView page(server, *directory, store);
    settle();
    EXPECT_EQ(page.contentState(), LinuxFilesContent::failedPlaceholder);
    EXPECT_EQ(page.connectionPill()->text(), QStringLiteral("连接失败"));
    EXPECT_EQ(page.connectionPill()->color(), TW::critical());
    // The placeholder is a general widget. The cast checks that a failure shows the block with a
    // title and a button, and the null check stops the test before either is used.
    auto* block = qobject_cast<DesktopStateBlock*>(page.placeholder());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->title(), QStringLiteral("无法打开文件工作区"));
    ASSERT_NE(block->button(), nullptr);
    files.lists.push_back(succeed(homeListing()));
    // "重新连接" is the user acting on the server: the notice goes out before
    // the new attempt asks for its connection.
    std::vector<size_t> attemptsWhenActed;
    // Notes how many connects had been asked for at the moment of the notice. The expected list
    // {1} says two things: the notice came once, and it came while the failed attempt was still
    // the sole one. A 2 would mean the new attempt had started first.
    QObject::connect(&directory->runtime(), &ServerRuntimeStore::userActed, [&](const QUuid& id) {
        if (id == serverID)
            attemptsWhenActed.push_back(files.connected.size());
    });
    block->button()->click();
    settle();
    EXPECT_EQ(attemptsWhenActed, std::vector<size_t>{1u});
    EXPECT_EQ(files.connected.size(), 2u);
    EXPECT_EQ(page.contentState(), LinuxFilesContent::table);
    EXPECT_FALSE(page.operationError()) << "open failures raise no alert";
}

TEST_F(FilesPage, NavigationControlsFollowTheHistoryAndThePathFieldFollowsTheDirectory)
{
    auto page = openPage();
    EXPECT_FALSE(page->upButton()->isEnabled()) << "at /";
    EXPECT_FALSE(page->backButton()->isEnabled());
    EXPECT_FALSE(page->forwardButton()->isEnabled());

    files.lists.push_back(succeed(QList<LinuxRemoteFile>{file(QStringLiteral("/srv/app/run.sh"))}));
    // The first entry is the folder /srv/app. Opening it navigates, which takes the listing queued
    // just before.
    page->openEntry(homeListing().constFirst());
    settle();
    EXPECT_EQ(files.listed.constLast(), QStringLiteral("/srv/app"));
    EXPECT_EQ(page->pathInput(), QStringLiteral("/srv/app"));
    EXPECT_TRUE(page->upButton()->isEnabled());
    EXPECT_TRUE(page->backButton()->isEnabled());

    // Going back lists the directory again instead of reusing the earlier rows, so it needs a
    // reply of its own.
    files.lists.push_back(succeed(homeListing()));
    page->backButton()->click();
    settle();
    EXPECT_TRUE(page->forwardButton()->isEnabled());

    // A typed path is handed over as typed; the store normalises it.
    files.lists.push_back(succeed(QList<LinuxRemoteFile>{}));
    // Spaces around the path and slashes at its end are there on purpose: " /etc// " has to reach
    // the service as "/etc", and the field then shows that form too.
    page->pathField()->setText(QStringLiteral(" /etc// "));
    QTest::keyClick(page->pathField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(files.listed.constLast(), QStringLiteral("/etc"));
    EXPECT_EQ(page->pathInput(), QStringLiteral("/etc"));
    EXPECT_EQ(page->overlayState(), LinuxFilesTableOverlay::emptyFolder);

    const QStringList recent = menuTexts(page->recentPathsMenu());
    // The latest directory comes first. Reading it with value(0) gives an empty string if the menu
    // has no entries, so the check fails with a message instead of reading past the end.
    EXPECT_EQ(recent.value(0), QStringLiteral("/etc")) << recent.join(QLatin1Char(',')).toStdString();
}

TEST_F(FilesPage, SearchFiltersTheTableButNotTheCounts)
{
    auto page = openPage();
    page->searchField()->setText(QStringLiteral("NOTES"));
    settle();
    // The search ignores case, so "NOTES" finds notes.txt, and the other two rows are hidden.
    ASSERT_EQ(page->visibleRows().size(), 1);
    EXPECT_EQ(page->visibleRows().constFirst().name, QStringLiteral("notes.txt"));
    page->searchField()->setText(QStringLiteral("nothing-like-this"));
    settle();
    EXPECT_EQ(page->overlayState(), LinuxFilesTableOverlay::noSearchResults);
    // No row is visible now, yet the count still describes the directory, not the filtered table.
    EXPECT_EQ(page->metrics().constFirst()->value(), QStringLiteral("3"));
}

TEST_F(FilesPage, SelectionAndInspectorSelectionFollowEachOther)
{
    auto page = openPage();
    // Selecting by path publishes the choice to the inspector store under this server's id, which
    // the next check reads back.
    page->setTableSelection(QStringLiteral("/srv/notes.txt"));
    EXPECT_EQ(store.inspectorStore().inspectorSelection(serverID),
              LinuxInspectorSelection::file(serverID, QStringLiteral("/srv/notes.txt")));
    EXPECT_TRUE(page->downloadButton()->isEnabled());
    page->setTableSelection(QStringLiteral("/srv/app"));
    EXPECT_FALSE(page->downloadButton()->isEnabled()) << "a folder cannot be downloaded";

    // The inspector names a listed file: the next listing selects its row.
    store.inspectorStore().setInspectorSelection(
        LinuxInspectorSelection::file(serverID, QStringLiteral("/srv/current")), serverID);
    // The folder is missing from this listing, so /srv/current moves from the third row to the
    // second. The selection must therefore be found by its path and not by its row number.
    files.lists.push_back(succeed(homeListing().mid(1)));
    page->refreshButton()->click();
    settle();
    EXPECT_EQ(page->tableSelection(), std::optional<QString>(QStringLiteral("/srv/current")));

    // A double click on a link only selects it.
    const int listings = int(files.listed.size());
    // Opening an entry that is not a folder must send no listing request. The number of requests
    // is compared before and after, and the selection moves to the entry.
    page->openEntry(file(QStringLiteral("/srv/notes.txt")));
    settle();
    EXPECT_EQ(files.listed.size(), listings);
    EXPECT_EQ(page->tableSelection(), std::optional<QString>(QStringLiteral("/srv/notes.txt")));
}

TEST_F(FilesPage, ContextMenusByKindAndNoneForAnUnlistedPath)
{
    auto page = openPage();
    // A folder can be opened but has no download. The order of the actions is part of what is
    // checked.
    EXPECT_EQ(menuTexts(page->contextMenuFor(QStringLiteral("/srv/app"))),
              (QStringList{QStringLiteral("查看详情"), QStringLiteral("打开"), QStringLiteral("复制路径"),
                           QStringLiteral("重命名…"), QStringLiteral("删除…")}));
    // For a link, the second place that holds "打开" for a folder holds the download.
    EXPECT_EQ(menuTexts(page->contextMenuFor(QStringLiteral("/srv/current"))).value(1), QStringLiteral("下载…"));
    // The menu object exists even for a path that is not listed. It is merely empty, so callers
    // need no null check.
    EXPECT_TRUE(page->contextMenuFor(QStringLiteral("/srv/gone"))->actions().isEmpty());
}

TEST_F(FilesPage, OperationsReachTheStoreAndFailuresOpenTheErrorAlert)
{
    auto page = openPage();
    // A name made of blanks is refused before anything is created, and the failure appears as the
    // page's error text and its alert.
    page->confirmNewFolder(QStringLiteral("  "));
    settle();
    EXPECT_EQ(page->operationError(), std::optional<QString>(QStringLiteral("远端对象标识无效。")));
    ASSERT_NE(page->errorAlert(), nullptr);
    EXPECT_EQ(page->errorAlert()->windowTitle(), QStringLiteral("文件操作失败"));
    // Dismissing the alert must also clear the stored error, since later checks expect a page
    // without one.
    page->errorAlert()->reject();
    settle();
    EXPECT_FALSE(page->operationError());

    // A successful change is followed by a new listing, so each of the operations below queues one
    // first.
    files.lists.push_back(succeed(homeListing()));
    page->confirmNewFolder(QStringLiteral("logs"));
    settle();
    // The new folder goes into the page's current directory, which is "/", and not into /srv where
    // the listed entries lie.
    EXPECT_EQ(files.created, QStringList{QStringLiteral("/logs")});

    // Rename without a listed selection does nothing.
    page->setTableSelection(QStringLiteral("/srv/gone"));
    page->confirmRename(QStringLiteral("x"));
    settle();
    EXPECT_TRUE(files.renamed.empty());

    files.lists.push_back(succeed(homeListing()));
    page->setTableSelection(QStringLiteral("/srv/notes.txt"));
    page->confirmRename(QStringLiteral("todo.txt"));
    settle();
    ASSERT_EQ(files.renamed.size(), 1u);
    EXPECT_EQ(files.renamed.front().second, QStringLiteral("/srv/todo.txt"));

    files.lists.push_back(succeed(homeListing()));
    page->requestDeletion(file(QStringLiteral("/srv/app"), LinuxRemoteFileKind::directory));
    // The question is found by its object name, and nothing has been removed until its button is
    // pressed.
    auto* confirmation = page->findChild<QMessageBox*>(QStringLiteral("deleteConfirmation"));
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->windowTitle(), QStringLiteral("删除“app”？"));
    EXPECT_EQ(confirmation->text(), QStringLiteral("只能删除空文件夹。此操作无法撤销。"));
    press(confirmation, QStringLiteral("删除"));
    settle();
    ASSERT_EQ(files.removed.size(), 1u);
    // The flag passed with the path tells the service that the target is a folder.
    EXPECT_EQ(files.removed.front(), std::make_pair(QStringLiteral("/srv/app"), true));

    // A download goes where the save panel says; a cancelled panel starts nothing.
    int asked = 0;
    // Stands in for the save panel. The first call returns without calling `chosen`, as a
    // cancelled panel does, and the second call answers with a path. The upload panel is a stub
    // that does nothing.
    page->setPanels({[&](QWidget*, const LinuxRemoteFile&, std::function<void(QString)> chosen) {
                         if (++asked > 1)
                             chosen(QStringLiteral("/tmp/notes.txt"));
                     },
                     [](QWidget*, std::function<void(QStringList)>) {}});
    page->downloadEntry(file(QStringLiteral("/srv/notes.txt")));
    settle();
    EXPECT_TRUE(files.downloaded.empty());
    page->downloadEntry(file(QStringLiteral("/srv/notes.txt")));
    settle();
    ASSERT_EQ(files.downloaded.size(), 1u);
    EXPECT_EQ(files.downloaded.front().second, QStringLiteral("/tmp/notes.txt"));
}

// Adds a fake replacement engine, so uploads, approvals and restores run through the real store
// without a server. The engine records what it was asked to prepare, discard and restore, and its
// scripted replies decide how each write ends.
class FilesPageUploads : public FilesPage {
protected:
    void SetUp() override
    {
        // The base part comes first because it builds the server and the directory store that
        // opening a page needs. The engine is put in place here, before a test opens its page.
        FilesPage::SetUp();
        files.engine = std::make_shared<test::FakeFileReplacement>();
        // A plain pointer to the engine that the fake service owns. It stays valid as long as
        // `files.engine` is not replaced.
        engine = files.engine.get();
        ASSERT_TRUE(folder.isValid());
    }

    // Creates a real file of five bytes, because an upload takes local paths. The file is closed
    // on return, and the temporary folder removes it after the test.
    QString local(const QString& name)
    {
        const QString path = folder.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("text\n");
        return path;
    }

    QTemporaryDir folder;
    test::FakeFileReplacement* engine = nullptr;
};

TEST_F(FilesPageUploads, ExistingTargetsWaitInTheApprovalSheetOneAfterAnother)
{
    auto page = openPage();
    // The identity is known once the page's session is open, so this has to follow openPage(). It
    // makes the fake engine report the same session that the store holds.
    engine->sessionIdentity = store.fileStore().fileSessionIdentities().value(serverID);
    // Targets are the file names in the current directory "/". Of the three uploads, a.txt is
    // absent from this set and counts as new, while b.txt and c.txt would overwrite something and
    // need approval.
    engine->existingTargets = {QStringLiteral("/b.txt"), QStringLiteral("/c.txt")};
    page->uploadFiles({local(QStringLiteral("a.txt")), local(QStringLiteral("b.txt")), local(QStringLiteral("c.txt"))});
    settle();
    EXPECT_EQ(store.fileStore().fileWriteReceipts().value(serverID).size(), 1) << "the new file is written at once";
    ASSERT_NE(page->approvalSheet(), nullptr);
    EXPECT_TRUE(page->approvalSheet()->isVisible());
    EXPECT_EQ(page->approvalSheet()->preview().targetPath, QStringLiteral("/b.txt"));

    // Cancelling the first shows the second without closing the sheet.
    page->approvalSheet()->cancelButton()->click();
    settle();
    // The sheet is fetched again after each step and not kept in a variable, because the page
    // drops it when no preview is left.
    ASSERT_NE(page->approvalSheet(), nullptr);
    EXPECT_EQ(page->approvalSheet()->preview().targetPath, QStringLiteral("/c.txt"));

    // Approving writes it and adds its receipt; the sheet closes.
    page->approvalSheet()->approveButton()->click();
    settle();
    EXPECT_EQ(page->approvalSheet(), nullptr);
    // The two receipts belong to a.txt and c.txt. The cancelled b.txt leaves none.
    EXPECT_EQ(store.fileStore().fileWriteReceipts().value(serverID).size(), 2);
    EXPECT_FALSE(page->operationError());
}

TEST_F(FilesPageUploads, DismissingTheSheetDropsEveryPendingPreview)
{
    auto page = openPage();
    engine->sessionIdentity = store.fileStore().fileSessionIdentities().value(serverID);
    engine->existingTargets = {QStringLiteral("/b.txt"), QStringLiteral("/c.txt")};
    page->uploadFiles({local(QStringLiteral("b.txt")), local(QStringLiteral("c.txt"))});
    settle();
    ASSERT_NE(page->approvalSheet(), nullptr);
    // Rejecting the dialog itself means something else than its cancel button: the button drops
    // the preview on show and moves on to the next, while this ends the whole queue.
    page->approvalSheet()->reject();
    settle();
    EXPECT_TRUE(store.fileStore().fileUploadPreviews().value(serverID).isEmpty());
    // The previews must be released in the engine as well as removed from the store, one discard
    // for each of them.
    EXPECT_EQ(engine->discarded.size(), 2u);
    EXPECT_EQ(page->approvalSheet(), nullptr);
    EXPECT_TRUE(store.fileStore().fileWriteReceipts().value(serverID).isEmpty());
}

TEST_F(FilesPageUploads, FilesDroppedTogetherAreQueuedNotRefused)
{
    auto page = openPage();
    engine->sessionIdentity = store.fileStore().fileSessionIdentities().value(serverID);
    auto held = std::make_shared<ReplyGate>();
    // The write of a.txt hangs on the gate, which keeps the first batch running while the second
    // drop arrives. The writes of b.txt and c.txt have no scripted reply and succeed.
    engine->applies.push_back(succeed(engine->receipt(QStringLiteral("/a.txt"), State::saved), held));

    QMimeData first;
    first.setUrls({QUrl::fromLocalFile(local(QStringLiteral("a.txt"))), QUrl::fromLocalFile(local(QStringLiteral("b.txt")))});
    EXPECT_TRUE(page->dropLocalFiles(&first));
    // A second drop while the first one uploads waits for it.
    QMimeData second;
    second.setUrls({QUrl::fromLocalFile(local(QStringLiteral("c.txt")))});
    EXPECT_TRUE(page->dropLocalFiles(&second));
    settle();
    // Just c.txt is counted. a.txt and b.txt belong to the batch already running, and b.txt waits
    // inside it.
    EXPECT_EQ(page->queuedUploadCount(), 1);
    held->open();
    settle();
    EXPECT_FALSE(page->operationError()) << page->operationError().value_or(QString()).toStdString();
    // Each of the three files is prepared once, so the queued drop was neither lost nor sent
    // twice.
    EXPECT_EQ(engine->prepared.size(), 3u);
    EXPECT_EQ(store.fileStore().fileWriteReceipts().value(serverID).size(), 3);

    // Text without file URLs is refused.
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    EXPECT_FALSE(page->dropLocalFiles(&text));
}

TEST_F(FilesPageUploads, AStoppedBatchSaysHowManyFilesItLeftAndTheReceiptPanelShowsIt)
{
    auto page = openPage();
    engine->sessionIdentity = store.fileStore().fileSessionIdentities().value(serverID);
    // An unknown outcome for the first file stops the batch, because the page cannot tell whether
    // the write took place. b.txt and c.txt are then left over, the 2 that the receipt has to
    // mention.
    engine->applies.push_back(succeed(engine->receipt(QStringLiteral("/a.txt"), State::unknown)));
    page->uploadFiles({local(QStringLiteral("a.txt")), local(QStringLiteral("b.txt")), local(QStringLiteral("c.txt"))});
    settle();
    EXPECT_FALSE(page->operationError()) << "a stopped batch raises no alert";
    const auto receipts = store.fileStore().fileWriteReceipts().value(serverID);
    ASSERT_EQ(receipts.size(), 1);
    EXPECT_TRUE(receipts.constFirst().detail.contains(QStringLiteral("其余 2 个文件未上传。")))
        << receipts.constFirst().detail.toStdString();
    // The page was not shown in this test, so isVisible() would be false whatever the panel does.
    // isVisibleTo() asks whether the panel would appear along with its page.
    EXPECT_TRUE(page->receiptPanel()->isVisibleTo(page.get()));
    auto* title = page->receiptPanel()->findChild<QLabel*>(QStringLiteral("receiptTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("文件操作结果未知"));
    auto* backup = page->receiptPanel()->findChild<QLabel*>(QStringLiteral("backupLine"));
    ASSERT_NE(backup, nullptr);
    // An unknown result words the backup line as something to verify, not as a backup known to be
    // kept.
    EXPECT_TRUE(backup->text().startsWith(QStringLiteral("备份位置（需核对）：")));
}

TEST_F(FilesPageUploads, ThePanelShowsTheNewestThreeReceiptsAndRestoreReplacesOne)
{
    auto page = openPage();
    engine->sessionIdentity = store.fileStore().fileSessionIdentities().value(serverID);
    QList<LinuxFileWriteReceipt> receipts;
    for (int i = 0; i < 4; ++i)
        receipts << engine->receipt(QStringLiteral("/f%1").arg(i), State::saved);
    LinuxFileBrowserStore::WriteReceipts all;
    all.insert(serverID, receipts);
    // The receipts go straight into the store, so the panel is tested without any upload. /f0 is
    // the oldest of the four and drops out, which makes /f1, at index 1, the first block.
    store.fileStore().setFileWriteReceipts(all);
    settle();
    const auto blocks = page->receiptPanel()->findChildren<QWidget*>(QStringLiteral("receipt"));
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks.constFirst()->property("receiptID").toUuid(), receipts.at(1).id);

    // findChild() gives the button of the first block, the one for /f1. The question's text below
    // confirms which receipt was taken.
    auto* restore = page->receiptPanel()->findChild<QAbstractButton*>(QStringLiteral("restoreButton"));
    ASSERT_NE(restore, nullptr);
    restore->click();
    // The click merely records the request and asks. The engine is called after the question is
    // confirmed.
    ASSERT_TRUE(page->pendingRestore());
    auto* confirmation = page->findChild<QMessageBox*>(QStringLiteral("restoreConfirmation"));
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(confirmation->text().startsWith(QStringLiteral("备份：/backup\n目标：/f1")));
    press(confirmation, QStringLiteral("核对并恢复"));
    settle();
    ASSERT_EQ(engine->restored.size(), 1u);
    const auto after = store.fileStore().fileWriteReceipts().value(serverID);
    EXPECT_EQ(after.constLast().state, State::restored);
}

TEST_F(FilesPage, HeaderIsOneRowWhenWideAndTwoWhenCompactAndRendersInBothAppearances)
{
    // Without motion the cards stand in place as soon as they appear.
    test::ScopedAppearance appearance(ColorScheme::light);
    appearance->setReduceMotionOverride(true);
    auto page = openPage();
    page->setTableSelection(QStringLiteral("/srv/notes.txt"));
    // One width on either side of the point where the header changes its layout. Both are drawn in
    // light and dark, which makes four pictures.
    for (const auto& [width, wide] : {std::pair{1180, true}, std::pair{640, false}}) {
        page->resize(width, 720);
        // Needed before the header is checked: the layout is settled and painted for a shown
        // widget, and the resize above has to take effect.
        page->show();
        settle();
        EXPECT_EQ(page->isWideHeader(), wide) << width;
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            const QString name = QStringLiteral("files-page-%1-%2")
                                     .arg(wide ? QStringLiteral("wide") : QStringLiteral("compact"),
                                          scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"));
            renderShown(page.get(), name, scheme);
        }
    }
    // The table draws its rows: the folder's accent symbol is somewhere in it.
    const QImage table = page->table()->viewport()->grab().toImage();
    // The limit is lower than for the whole page because rows of thin text leave most of the table
    // in its background colour.
    EXPECT_GT(test::paintedShare(table, test::dominantColor(table)), 0.01);
}

// --- The approval sheet on its own

LinuxFileUploadPreview preview(bool withOriginal)
{
    // Builds a preview in one of two forms: an overwrite with an original and a difference, or a
    // new target with neither and a sentence explaining why. Both digests have 64 characters, the
    // length of a SHA-256 in hexadecimal, so the layout is tested at its real width.
    LinuxFileUploadPreview made;
    made.id = QUuid::createUuid();
    made.targetPath = QStringLiteral("/etc/nginx/nginx.conf");
    made.candidateSize = 1536;
    made.candidateDigest = QString(64, QLatin1Char('b'));
    if (withOriginal) {
        LinuxFileContentSnapshot original;
        original.metadata = file(QStringLiteral("/etc/nginx/nginx.conf"));
        // The setuid mode checks that four digits are shown, and clearing the time makes its row
        // read "未知". Both differ from what file() fills in.
        original.metadata.permissions = 04755;
        original.metadata.modifiedAt.reset();
        original.digest = QString(64, QLatin1Char('a'));
        made.original = original;
        QStringList lines{QStringLiteral("--- 远程原文件"), QStringLiteral("+++ 本地冻结候选")};
        // Eighty pairs give 160 changed lines, 162 with the two headings. That is far more than
        // the difference box can show, so it has to scroll.
        for (int i = 0; i < 80; ++i)
            lines << QStringLiteral("-worker_processes %1;").arg(i) << QStringLiteral("+worker_processes %1;").arg(i + 1);
        made.difference = lines.join(QLatin1Char('\n'));
    } else {
        // The difference stays empty here, which makes the sheet show its fallback sentence
        // together with this explanation.
        made.differenceExplanation = QStringLiteral("远程文件不是文本，无法显示差异。");
    }
    return made;
}

TEST(FileUploadApprovalSheet, ShowsWhatIsReplacedAndRefusesEverythingWhileBusy)
{
    LinuxFileUploadApprovalView sheet(nullptr);
    int cancels = 0;
    int approvals = 0;
    sheet.setActions([&] { ++cancels; }, [&] { ++approvals; });

    // The last argument is the busy state. Without an original there are two facts, the unknown
    // first one and the candidate's size. The rows for mode, owner and time need an original,
    // which brings the number to four further on.
    sheet.setContent(QStringLiteral("web"), preview(false), false);
    auto rows = sheet.factRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).second, QStringLiteral("未知"));
    EXPECT_TRUE(rows.at(1).second.endsWith(QStringLiteral("（1536 字节）")));
    EXPECT_TRUE(sheet.digestText().startsWith(QStringLiteral("原 SHA256：无\n")));
    EXPECT_EQ(sheet.differenceText(), QStringLiteral("无法显示文本差异。"));
    EXPECT_FALSE(sheet.explanationText().isEmpty());
    EXPECT_EQ(sheet.targetText(), QStringLiteral("web · /etc/nginx/nginx.conf"));
    test::renderSheet(&sheet, QStringLiteral("linux"), QStringLiteral("upload-approval-new"), ColorScheme::light, true);

    sheet.setContent(QStringLiteral("web"), preview(true), false);
    rows = sheet.factRows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows.at(2).second, QStringLiteral("4755 · 1000:1000"));
    EXPECT_EQ(rows.at(3).second, QStringLiteral("未知"));
    // The box grows with its text between these two limits, and the long difference must not push
    // it past the upper one.
    EXPECT_GE(sheet.differenceBox()->maximumHeight(), 180);
    EXPECT_LE(sheet.differenceBox()->maximumHeight(), 310);
    EXPECT_EQ(sheet.width(), 760);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        test::renderSheet(&sheet, QStringLiteral("linux"),
                          scheme == ColorScheme::dark ? QStringLiteral("upload-approval-dark")
                                                      : QStringLiteral("upload-approval-light"),
                          scheme, true);
    EXPECT_LE(sheet.differenceBox()->height(), 310) << "a long difference scrolls inside the box";

    // The Escape check needs a visible sheet, otherwise staying open would prove nothing.
    sheet.show();
    sheet.setContent(QStringLiteral("web"), preview(true), true);
    EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    EXPECT_FALSE(sheet.approveButton()->isEnabled());
    EXPECT_TRUE(sheet.progressIndicator()->isVisibleTo(&sheet));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible()) << "Escape does not close a busy sheet";
    sheet.setContent(QStringLiteral("web"), preview(true), false);
    // The sheet is no longer busy and its buttons work again, so zero approvals shows that Return
    // itself is ignored. An overwrite takes a deliberate click.
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(approvals, 0) << "Return approves nothing";
    sheet.approveButton()->click();
    sheet.cancelButton()->click();
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(cancels, 1);
}

// What an overwrite would write, shown so that nothing in it hides: a
// zero-width run or a bidi override in a changed line is a marker drawn
// apart from the text (a file that merely holds the marker's words is not
// marked), tabs of the content stay tabs, and a path whose name passes for
// another is named character by character.
TEST(FileUploadApprovalSheet, EveryCharacterOfThePathAndTheChangeShows)
{
    // Builds the text from UTF-32, so each escape in the literals below is exactly one code point.
    const auto ucs4 = [](std::u32string_view text) { return QString::fromUcs4(text.data(), qsizetype(text.size())); };
    LinuxFileUploadApprovalView sheet(nullptr);
    LinuxFileUploadPreview hostile = preview(true);
    // U+0456 is a Cyrillic letter that looks like a Latin i, and U+200B has no width. The two call
    // for different treatment: the letter can be seen but misleads, while the space cannot be seen
    // at all.
    hostile.targetPath = ucs4(U"/home/deploy/.ssh/g\u0456thub.com\u200B.pub");
    // Three cases in one text: a run of two zero-width spaces, a bidi override, and plain
    // characters that spell out a marker right after that override. The last must not be taken for
    // a real one.
    hostile.difference = ucs4(U"--- 远程原文件\n+++ 本地冻结候选\n-1 \tPermitRootLogin no\n"
                              U"+1 \tPermitRootLogin no\u200B\u200B\nyes\n+2 # \u202E[不可见 U+200B×1]\n");
    sheet.setContent(QStringLiteral("web"), hostile, false);

    // The zero-width space becomes a marker in place, while the Cyrillic letter stays as it is and
    // is named in the warning below.
    EXPECT_EQ(sheet.targetText(),
              ucs4(U"web · /home/deploy/.ssh/g\u0456thub.com[不可见 U+200B×1].pub"));
    const QStringList warnings = sheet.pathWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I")));
    EXPECT_TRUE(sheet.pathWarningLabel()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.pathWarningLabel()->text(), warnings.join(QLatin1Char('\n')));

    // A run of the same character gives one marker with its count, so two U+200B read as ×2. The
    // words at the end of the last line come from the content and are passed on unchanged.
    EXPECT_EQ(sheet.differenceText(),
              QStringLiteral("--- 远程原文件\n+++ 本地冻结候选\n-1 \tPermitRootLogin no\n"
                             "+1 \tPermitRootLogin no[不可见 U+200B×2]\nyes\n+2 # [不可见 U+202E×1][不可见 U+200B×1]\n"));
    EXPECT_EQ(sheet.differenceBox()->toPlainText(), sheet.differenceText());
    // Only the two real markers are drawn apart.
    int marked = 0;
    // Walks every format range of the document and counts the underlined ones that begin like a
    // marker. Text alone cannot separate a real marker from copied words, so the format has to.
    // Three places read like markers and two are underlined.
    for (QTextBlock block = sheet.differenceBox()->document()->begin(); block.isValid(); block = block.next())
        for (const QTextLayout::FormatRange& range : block.textFormats())
            if (range.format.fontUnderline())
                marked += int(block.text().mid(range.start, range.length).startsWith(QStringLiteral("[不可见")));
    EXPECT_EQ(marked, 2);

    // An ordinary path names nothing.
    sheet.setContent(QStringLiteral("web"), preview(true), false);
    // The same sheet is reused, so new content must also clear the warning of the path before it.
    EXPECT_TRUE(sheet.pathWarnings().isEmpty());
    EXPECT_FALSE(sheet.pathWarningLabel()->isVisibleTo(&sheet));
    test::renderSheet(&sheet, QStringLiteral("linux"), QStringLiteral("upload-approval-plain"), ColorScheme::light,
                      true);
    sheet.setContent(QStringLiteral("web"), hostile, false);
    test::renderSheet(&sheet, QStringLiteral("linux"), QStringLiteral("upload-approval-hostile"), ColorScheme::light,
                      true);
}

// What is copied from the sheet is the real path and the real change: the
// markers drawn for characters that show nothing copy as those characters,
// the server's name and separator as they are, and a part of the line as
// that part.
TEST(FileUploadApprovalSheet, CopyingThePathOrTheChangeGivesTheirOwnCharacters)
{
    const auto ucs4 = [](std::u32string_view text) { return QString::fromUcs4(text.data(), qsizetype(text.size())); };
    LinuxFileUploadApprovalView sheet(nullptr);
    LinuxFileUploadPreview hostile = preview(true);
    // The no-break space near the end has to come back from the clipboard as U+00A0 and not as an
    // ordinary space.
    hostile.targetPath = ucs4(U"/home/deploy/.ssh/g\u0456thub.com\u200B\u200B.pub\u00A0x");
    hostile.difference = ucs4(U"--- 远程原文件\n+++ 本地冻结候选\n+1 \tPermitRootLogin no\u200B\u200B\nyes\n+2 \u05E9\u05DC # \u202E\n");
    // The server's name holds a zero-width space too, which checks that the part before the
    // separator is copied with its own characters.
    sheet.setContent(QStringLiteral("w\u200Beb"), hostile, false);
    // The copy shortcut is sent as key events, so the sheet is shown and laid out first.
    sheet.show();
    QCoreApplication::processEvents();

    StyledLabel* target = sheet.targetLabel();
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->text().contains(QStringLiteral("[不可见 U+200B×2]")));
    // Clears the clipboard before each copy. A shortcut that did nothing would otherwise leave the
    // previous result there and could pass the next check.
    const auto copyOf = [&](int start, int length) {
        QGuiApplication::clipboard()->clear();
        target->setSelection(start, length);
        QTest::keySequence(target, QKeySequence::Copy);
        return QGuiApplication::clipboard()->text();
    };
    EXPECT_EQ(copyOf(0, int(target->text().size())), QStringLiteral("w\u200Beb · ") + hostile.targetPath);
    // The path alone, from its first character to its last.
    const int pathStart = int(target->text().indexOf(QStringLiteral("/home")));
    EXPECT_EQ(copyOf(pathStart, int(target->text().size()) - pathStart), hostile.targetPath);
    // A marker touched at all copies its whole run.
    const int marker = int(target->text().indexOf(QStringLiteral("[不可见 U+200B×2]")));
    // Two characters from inside the marker are selected, the end of its word and the blank after
    // it. The marker stands for the run as a whole, so both zero-width spaces are copied.
    EXPECT_EQ(copyOf(marker + 3, 2), QStringLiteral("\u200B\u200B"));
    // Selects "com" and the opening bracket. Ordinary text is copied exactly as selected, while
    // one touched character of the marker brings its whole run.
    EXPECT_EQ(copyOf(marker - 3, 4), QStringLiteral("com\u200B\u200B"));

    // The difference box: every character of the change, its hidden ones
    // and its right-to-left letters in the order they are stored.
    QPlainTextEdit* box = sheet.differenceBox();
    ASSERT_TRUE(box->toPlainText().contains(QStringLiteral("[不可见 U+200B×2]")));
    box->selectAll();
    QGuiApplication::clipboard()->clear();
    box->copy();
    // Compared with the stored difference and not with the shown text, so markers, tabs, line
    // breaks and right-to-left letters all have to turn back into the original.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), hostile.difference);
}

// --- The inspector

TEST_F(FilesPage, InspectorShowsTheListedEntryItsActionsAndGoesAwayWithIt)
{
    // The inspector takes its entry from the listing in the store, so a page has to load that
    // listing before an inspector is created.
    auto page = openPage();
    LinuxFileInspectorView folder(server, QStringLiteral("/srv/app"), store);
    ASSERT_TRUE(folder.showsEntry());
    EXPECT_EQ(folder.actionButton(QStringLiteral("下载")), nullptr);
    // The folder does have a size in the test data, so the dash shows that folder sizes are hidden
    // here as they are in the table.
    EXPECT_EQ(folder.metadataRows().at(1).second, QStringLiteral("—"));
    EXPECT_EQ(folder.deleteMessage(), QStringLiteral("只能删除空文件夹。此操作无法撤销。"));

    LinuxFileInspectorView notes(server, QStringLiteral("/srv/notes.txt"), store);
    ASSERT_NE(notes.actionButton(QStringLiteral("下载")), nullptr);
    EXPECT_EQ(notes.metadataRows().at(2).second, QStringLiteral("0644"));
    EXPECT_EQ(notes.metadataRows().at(3), std::make_pair(QStringLiteral("UID:GID"), QStringLiteral("1000:1000")));
    // The inspector words this warning differently from the page's own question, so the two texts
    // are checked separately.
    EXPECT_EQ(notes.deleteMessage(), QStringLiteral("文件将被永久删除。"));
    notes.resize(320, 640);
    notes.show();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
            renderShown(&notes,
                    scheme == ColorScheme::dark ? QStringLiteral("file-inspector-dark")
                                                : QStringLiteral("file-inspector-light"),
                    scheme);

    // While any file operation of the server runs, every action is off.
    store.fileStore().setPerformingFileOperations({serverID});
    for (QAbstractButton* button : notes.actionButtons())
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    // Must be cleared again before the rename below, which would otherwise run while the server
    // counts as busy.
    store.fileStore().setPerformingFileOperations({});

    // A bad name fails in the store and shows in the inspector's alert.
    notes.confirmRename(QStringLiteral("a/b"));
    settle();
    EXPECT_EQ(notes.operationError(), std::optional<QString>(QStringLiteral("远端对象标识无效。")));

    // Another directory: the entry is no longer listed.
    files.lists.push_back(succeed(QList<LinuxRemoteFile>{}));
    // The inspector still holds the path of notes.txt, but the new listing is empty. It has to
    // notice that through the store, since nothing tells it directly.
    waitFor(store.fileStore().navigateFiles(QStringLiteral("/tmp"), server));
    settle();
    EXPECT_FALSE(notes.showsEntry());
    // Confirms a deletion after the entry has vanished, as a question left open during the
    // navigation would.
    notes.confirmDelete();
    settle();
    EXPECT_TRUE(files.removed.empty()) << "a vanished entry is not deleted";
}

TEST(LinuxFilePanels, AnswerAChoiceOnlyAndGoWithTheirPage)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile existing(folder.filePath(QStringLiteral("a.txt")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    QWidget page;
    page.show();
    QStringList answers;
    // Finds the one visible file dialog. A closed dialog may still be a child until it is deleted,
    // so hidden ones are filtered out. With none or several open the answer is null, which fails
    // the assertions that use it.
    const auto panel = [&] {
        QList<QFileDialog*> open = page.findChildren<QFileDialog*>();
        open.removeIf([](QFileDialog* dialog) { return !dialog->isVisible(); });
        return open.size() == 1 ? open.front() : nullptr;
    };

    // Where a download goes: a save panel, window-modal over the page.
    chooseDownloadDestination(&page, file(QStringLiteral("/srv/notes.txt")),
                              [&](const QString& path) { answers << path; });
    QFileDialog* save = panel();
    ASSERT_TRUE(save);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->windowModality(), Qt::WindowModal);
    const QString target = folder.filePath(QStringLiteral("notes.txt"));
    save->selectFile(target);
    // QFileDialog declares accept() as protected while QDialog has it public. The cast makes the
    // call possible, and being virtual it still runs the file dialog's own version.
    static_cast<QDialog*>(save)->accept();
    EXPECT_EQ(answers, QStringList{target});

    // What an upload sends; a cancelled panel answers nothing.
    chooseUploadFiles(&page, [&](const QStringList& paths) { answers << paths; });
    ASSERT_TRUE(panel());
    EXPECT_EQ(panel()->fileMode(), QFileDialog::ExistingFiles);
    panel()->reject();
    // Still the one answer from the save panel: cancelling must not call back with an empty list.
    EXPECT_EQ(answers.size(), 1);
    chooseUploadFiles(&page, [&](const QStringList& paths) { answers << paths; });
    ASSERT_TRUE(panel());
    // The file was created at the start because this mode accepts existing files, and a name that
    // is not on disk would keep the dialog open.
    panel()->selectFile(existing.fileName());
    static_cast<QDialog*>(panel())->accept();
    EXPECT_EQ(answers, (QStringList{target, existing.fileName()}));

    // A page that goes while its panel is up takes the panel with it.
    auto* leaving = new QWidget(&page);
    chooseUploadFiles(leaving, [&](const QStringList& paths) { answers << paths; });
    // A QPointer turns null when its object is destroyed, which is how the check after the delete
    // can see that the panel went too.
    QPointer<QFileDialog> orphaned = leaving->findChild<QFileDialog*>();
    ASSERT_TRUE(orphaned);
    delete leaving;
    EXPECT_FALSE(orphaned);
    // Taking the panel away must not count as a choice, so the number of answers stays at two.
    EXPECT_EQ(answers.size(), 2);
}

// The panels' buttons name what they do in the program's language.
TEST(LinuxFilePanels, NameTheirButtonInTheProgramsLanguage)
{
    QWidget page;
    page.show();
    // The language is switched just while the panels open. The labels are read after it has been
    // set back, so they must have been fixed when each panel was made.
    setAppLanguage(QStringLiteral("en"));
    chooseDownloadDestination(&page, file(QStringLiteral("/srv/notes.txt")), [](const QString&) {});
    chooseUploadFiles(&page, [](const QStringList&) {});
    setAppLanguage(QStringLiteral("zh-Hans"));
    QStringList labels;
    for (QFileDialog* panel : page.findChildren<QFileDialog*>())
        labels << panel->labelText(QFileDialog::Accept);
    // Both panels are open at once, and sorting keeps the check independent of the order in which
    // they are found.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Download"), QStringLiteral("Upload")}));
}

} // namespace
} // namespace tw
