// The files page over the loopback sshd: the real SFTP service behind the
// workspace store, browsed through the page's own controls.

#include "foundation/Async.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdService.h"
#include "linux/files/LinuxFileService.h"
#include "linux/views/LinuxFileInspectorView.h"
#include "linux/views/LinuxFilesView.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Runs the event loop until the condition holds or 20 s pass.
bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns at once without
    // running any events. The time limit is looked at only between rounds, so a slow condition or
    // event handler can stretch the wait past 20 s.
    while (!condition()) {
        if (timer.elapsed() > 20000)
            return false;
        // The page, the store and the SSH session make progress only while events run; a plain
        // sleep here would stall the work being waited for.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
// the content.
QStringList names(const QList<LinuxRemoteFile>& files)
{
    QStringList found;
    for (const LinuxRemoteFile& file : files)
        found << file.name;
    return found;
}

TEST(FilesPageOverSshd, BrowsesTheLoginUsersHomeThroughThePage)
{
    // An empty reason means the peer is available. This has to be settled before shared() is
    // dereferenced below.
    if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    SshdFixture* sshd = SshdFixture::shared();
    const QString host = sshd->host();
    const int port = sshd->port();
    const QString key = sshd->hostKey();
    // The lookup is global and is called later from the SSH code, so it captures copies. It knows
    // just this host and port; any other address gets no pin. The end of the test clears it again.
    setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
        if (h == host && p == port)
            return key;
        return std::nullopt;
    });
    // The random number keeps runs that share the same home directory from meeting each other's
    // folders.
    const QString folderName = QStringLiteral("page-%1").arg(QRandomGenerator::global()->generate());
    const QString folder = sshd->homeDirectory() + QLatin1Char('/') + folderName;
    // mkpath creates the test folder and the "inside" folder in it with one call.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inside")));
    {
        // The inner block closes the file, which flushes its 6 bytes to disk before the server is
        // asked to list it.
        QFile note(folder + QStringLiteral("/note.txt"));
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("hello\n");
    }
    // The test process created these entries, but the page works as the login user, who must be
    // able to create a folder here later. execute() waits for chown to finish, so ownership is
    // settled before the session opens.
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd->username(), folder});

    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("sshd");
    server.kind = ServerKind::linux;
    server.host = host;
    server.port = port;
    server.username = sshd->username();
    const LinuxCommandConnection target{{host, port}, sshd->username(), sshd->password(), key};
    // Returns the same target whichever server is asked for. The captured target is const, so
    // co_return copies it and a later session still finds the host, password and key in place.
    auto service = std::make_shared<LinuxFileService>(
        [target](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> { co_return target; });
    auto executor = std::make_shared<NativeLinuxCommandExecutor>(std::make_shared<SSHSessionPool>());
    LinuxServerWorkspaceStore workspace({.processService = std::make_shared<LinuxProcessService>(executor),
                                         .systemdService = std::make_shared<LinuxSystemdService>(executor),
                                         .fileService = service,
                                         .fileDefaults = makeTemporarySettings()});
    auto settings = makeTemporarySettings();
    ServerDirectoryStore directory(*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    directory.updateServer(server);

    {
        // The page lives in its own block so that its destructor runs before the final check that
        // the session has closed.
        LinuxFilesView page(server, directory, workspace);
        page.resize(1100, 720);
        page.show();
        // The session opens.
        ASSERT_TRUE(waitUntil([&] {
            // A failed connection ends this wait as well, since it only asks that connecting and
            // loading are over. The failure would then show up in the path step below.
            return workspace.fileStore().fileConnectionStatus(server.id).value()
                != LinuxFileConnectionStatus::Case::connecting
                && !workspace.fileStore().loadingFiles().contains(server.id);
        }));

        // The path field takes the user to the home's test folder.
        page.pathField()->setText(folder);
        // Setting the text alone does not navigate; the Return key submits it. The wait that
        // follows asks for the path and for the end of loading, because the rows are compared
        // straight afterwards.
        QTest::keyClick(page.pathField(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] {
            return workspace.fileStore().currentFilePath(server.id) == folder
                && !workspace.fileStore().loadingFiles().contains(server.id);
        }));
        EXPECT_EQ(page.pathInput(), folder);
        EXPECT_EQ(names(page.visibleRows()), (QStringList{QStringLiteral("inside"), QStringLiteral("note.txt")}));
        // The table's model takes the listing at the end of the turn.
        EXPECT_TRUE(waitUntil([&] { return page.table()->model()->rowCount() == 2; }));

        // A double click on the folder opens it; up comes back.
        page.openEntry(page.visibleRows().constFirst());
        ASSERT_TRUE(waitUntil(
            [&] { return workspace.fileStore().currentFilePath(server.id) == folder + QStringLiteral("/inside"); }));
        // Nothing was put into "inside", so the page must show its empty state rather than rows or
        // an error.
        EXPECT_EQ(page.overlayState(), LinuxFilesTableOverlay::emptyFolder);
        page.upButton()->click();
        // The parent's listing has to be complete again, as the next step selects note.txt from
        // it.
        ASSERT_TRUE(waitUntil([&] {
            return workspace.fileStore().currentFilePath(server.id) == folder
                && !workspace.fileStore().loadingFiles().contains(server.id);
        }));

        // The inspector of the listed file reads its real metadata.
        page.setTableSelection(folder + QStringLiteral("/note.txt"));
        LinuxFileInspectorView inspector(server, folder + QStringLiteral("/note.txt"), workspace);
        // Asserted without a wait: the inspector must find the entry in the listing the store
        // already holds.
        ASSERT_TRUE(inspector.showsEntry());
        // The second metadata row holds the size: five letters and a newline make 6 bytes.
        EXPECT_EQ(inspector.metadataRows().at(1).second, QStringLiteral("6 B"));

        // A new folder made through the page appears in the listing.
        page.confirmNewFolder(QStringLiteral("made-here"));
        ASSERT_TRUE(waitUntil([&] { return names(page.visibleRows()).contains(QStringLiteral("made-here")); }));
        // Looks at the disk directly, not through SFTP, so a row that exists only in the page's
        // listing would not pass.
        EXPECT_TRUE(QDir(folder + QStringLiteral("/made-here")).exists());
        EXPECT_FALSE(page.operationError());
    }
    // Leaving the page closes the session.
    EXPECT_TRUE(waitUntil([&] { return !service->isUsable(); }));
    // Reached after the page is gone and the session wait is over, so the folder is not removed
    // under an open listing.
    QDir(folder).removeRecursively();
    setHostKeyPinLookup({});
}

} // namespace
} // namespace tw::test
