// The SFTP file service against the loopback sshd (OpenSSH's sftp-server):
// listings with real hostile names, a rename that never overwrites,
// downloads that leave the destination alone until they are complete, and
// the deadline and cancel that end a stalled session.

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/files/LinuxFileService.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// The seed is fixed, so each run produces the same bytes, and a shorter result equals the start of
// a longer one. A failed comparison can thus be repeated.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

// The file is flushed and closed when the QFile goes out of scope, so the content can be read as
// soon as this returns.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The marker for an unreadable file keeps it apart from an empty one; the check of the empty
// download depends on this.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every process below the listening server: the sessions it serves.
QList<int> sessionProcesses(int server)
{
    // The server seeds the search as a known parent but is left out of the result, so stopping the
    // result leaves the listener running.
    QList<int> found{server};
    QList<int> result;
    bool grew = true;
    // The passes repeat until one adds nothing, because a child may be listed before its parent.
    // With server 100, its child 300 and grandchild 200, a pass that meets 200 first skips it and
    // takes 300; the second pass takes 200, and the third finds nothing and ends the loop.
    while (grew) {
        grew = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const int pid = entry.toInt(&number);
            // Entries such as "self" are not numbers, and a process already found must not be
            // added twice, or the loop would never end.
            if (!number || found.contains(pid))
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            // A process may exit between the listing and this open; it is then simply left out.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The command name stands in parentheses and may itself hold blanks or brackets, so
            // the split begins after the last closing one. "300 (sshd: user) S 100 300" leaves "S
            // 100 300": field 0 is the state and field 1 the parent, 100.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && found.contains(fields.at(1).toInt())) {
                found << pid;
                result << pid;
                grew = true;
            }
        }
    }
    return result;
}

// Stops the sshd processes serving the sessions for as long as it lives.
class StalledSessions {
public:
    // The list is complete before the first process is stopped. Sessions opened later are not in
    // it and keep running.
    explicit StalledSessions(int server) : StalledSessions(sessionProcesses(server)) {}
    // The processes found beforehand: stopped at once, with no walk through
    // /proc in between.
    explicit StalledSessions(QList<int> pids) : pids_(std::move(pids))
    {
        // A stopped process keeps its sockets open, so the client sees silence and not a closed
        // connection. That is what brings its deadlines into play.
        for (int pid : pids_)
            ::kill(pid, SIGSTOP);
    }
    ~StalledSessions()
    {
        // Resuming in the destructor covers an exception in the test too. A process left stopped
        // could not finish its session, and the sshd is shared with other tests.
        for (int pid : pids_)
            ::kill(pid, SIGCONT);
    }

private:
    QList<int> pids_;
};

// The sshd is shared between tests, so each test works in a randomly named folder of its own,
// removes it afterwards and clears the pin lookup.
class FileServiceOverSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty reason means the shared server can be used; otherwise the text becomes the
        // reason for the skip.
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = SshdFixture::shared();
        const QString host = sshd_->host();
        const int port = sshd_->port();
        const QString key = sshd_->hostKey();
        setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        });
        // A folder of the login user's own in its home.
        folderName_ = QStringLiteral("files-%1").arg(QRandomGenerator::global()->generate());
        folder_ = sshd_->homeDirectory() + QLatin1Char('/') + folderName_;
        ASSERT_TRUE(QDir().mkpath(folder_));
        server_.id = makeUuid();
        server_.name = QStringLiteral("sshd");
        server_.host = sshd_->host();
        server_.port = sshd_->port();
        server_.username = sshd_->username();
    }
    void TearDown() override
    {
        // With no id given, the disconnect applies to whichever server is connected. The service
        // is null if the test was skipped or made its own.
        if (service_)
            waitFor(service_->disconnect(std::nullopt));
        // A skipped SetUp leaves the path empty, which QDir would take for the current directory.
        if (!folder_.isEmpty())
            QDir(folder_).removeRecursively();
        setHostKeyPinLookup({});
    }

    // Hands the files below the folder to the login user.
    void giveToUser()
    {
        // Without a colon after the name only the owner changes. Tests call this again after
        // writing more files, because those belong to the test process at first.
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd_->username(), folder_});
    }

    // The key is the one the connection expects the host to show. It defaults to the server's own;
    // a test passes another to provoke a mismatch with the pin.
    LinuxCommandConnection connection(std::optional<QString> key = std::nullopt) const
    {
        return {{sshd_->host(), sshd_->port()}, sshd_->username(), sshd_->password(), key ? key : sshd_->hostKey()};
    }

    // Creates the service, connects it and keeps it in service_ for TearDown. The returned
    // reference lasts until service_ is replaced by another call. The provider holds its own copy
    // of the connection, since the service asks for it again when a test reconnects.
    LinuxFileService& connected(LinuxFileService::Options options = {})
    {
        const LinuxCommandConnection target = connection();
        service_ = std::make_shared<LinuxFileService>(
            [target](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> { co_return target; },
            options);
        waitFor(service_->connect(server_));
        return *service_;
    }

    QString remote(const QString& name) const { return folder_ + QLatin1Char('/') + name; }

    // Returns the error the call must throw. If nothing is thrown, it records a failure and
    // returns an unrelated error, so the caller's comparison fails as well. Exceptions of other
    // types pass through and end the test.
    static LinuxManagementError failureOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const LinuxManagementError& error) {
            return error;
        }
        ADD_FAILURE() << "no LinuxManagementError";
        return LinuxManagementError::commandUnavailable(QStringLiteral("none"));
    }

    SshdFixture* sshd_ = nullptr;
    QString folderName_;
    QString folder_;
    ManagedServer server_;
    std::shared_ptr<LinuxFileService> service_;
};

TEST_F(FileServiceOverSshd, ListsFoldersFirstInNaturalOrderAndSkipsNamesThatWouldAddressAnotherEntry)
{
    QDir().mkpath(remote(QStringLiteral("zeta")));
    // The names separate natural order from plain text order: without regard to case, plain text
    // puts file10 before File9 because 1 sorts before 9, while natural order compares 9 with 10.
    writeFile(remote(QStringLiteral("file10")), "1234");
    writeFile(remote(QStringLiteral("File9")), "");
    QFile::link(QStringLiteral("/etc/hostname"), remote(QStringLiteral("link")));
    // Names the path rules could not give back unchanged: blanks the rules
    // trim, and bytes that are not UTF-8.
    writeFile(remote(QStringLiteral("trailing ")), "x");
    // The byte 0xff does not occur in valid UTF-8, so the path is built as bytes and opened with
    // open(); a QString could not carry it unchanged.
    const QByteArray notUTF8 = QFile::encodeName(folder_) + "/bad\xff";
    ::close(::open(notUTF8.constData(), O_WRONLY | O_CREAT, 0644));
    giveToUser();

    LinuxFileService& service = connected();
    // The leading blank and the doubled slash at the end must be cleaned away, as the paths of the
    // entries are compared with the plain form below.
    const QList<LinuxRemoteFile> files = waitFor(service.listDirectory(QStringLiteral(" ") + folder_ + QStringLiteral("//")));
    QStringList names;
    for (const LinuxRemoteFile& file : files)
        names << file.name;
    // The two difficult names are missing from the result, and the folder precedes the files
    // although z sorts last.
    EXPECT_EQ(names, (QStringList{QStringLiteral("zeta"), QStringLiteral("File9"), QStringLiteral("file10"),
                                  QStringLiteral("link")}));
    ASSERT_EQ(files.size(), 4);
    EXPECT_EQ(files.at(0).kind, LinuxRemoteFileKind::directory);
    EXPECT_EQ(files.at(0).path, remote(QStringLiteral("zeta")));
    EXPECT_EQ(files.at(2).kind, LinuxRemoteFileKind::regular);
    EXPECT_EQ(files.at(2).size, 4u);
    // The mask keeps the file type bits, and 0100000 is a regular file. Missing permissions count
    // as 0 and fail the check.
    EXPECT_EQ(files.at(2).permissions.value_or(0) & 0170000u, 0100000u);
    EXPECT_TRUE(files.at(2).ownerID && files.at(2).groupID && files.at(2).modifiedAt);
    // The link leads to a file elsewhere but is reported as a link, so the listing does not follow
    // it.
    EXPECT_EQ(files.at(3).kind, LinuxRemoteFileKind::symbolicLink);

    const LinuxManagementError missing =
        failureOf([&] { waitFor(service.listDirectory(remote(QStringLiteral("absent")))); });
    EXPECT_EQ(missing.value(), LinuxManagementError::Case::sftpFailed);
    // An error the server answers with ends only that request; the session stays open, unlike
    // after a timeout.
    EXPECT_TRUE(service.isUsable());
}

TEST_F(FileServiceOverSshd, RenameNeverOverwritesAndFolderOperationsReachTheHost)
{
    writeFile(remote(QStringLiteral("a")), "first");
    writeFile(remote(QStringLiteral("b")), "second");
    giveToUser();
    LinuxFileService& service = connected();

    // Both files are read afterwards, to show that neither the source nor the existing target was
    // touched.
    EXPECT_EQ(failureOf([&] { waitFor(service.rename(remote(QStringLiteral("a")), remote(QStringLiteral("b")))); })
                  .value(),
              LinuxManagementError::Case::sftpFailed);
    EXPECT_EQ(readFile(remote(QStringLiteral("a"))), "first");
    EXPECT_EQ(readFile(remote(QStringLiteral("b"))), "second");

    waitFor(service.rename(remote(QStringLiteral("a")), remote(QStringLiteral("c"))));
    EXPECT_EQ(readFile(remote(QStringLiteral("c"))), "first");
    EXPECT_FALSE(QFile::exists(remote(QStringLiteral("a"))));

    waitFor(service.createDirectory(remote(QStringLiteral("new"))));
    EXPECT_TRUE(QFileInfo(remote(QStringLiteral("new"))).isDir());
    writeFile(remote(QStringLiteral("new/inner")), "x");
    giveToUser();
    // The second argument says whether the path is a folder. Removal is not recursive: a folder
    // with content is refused and keeps it, so the inner file has to go first.
    EXPECT_EQ(failureOf([&] { waitFor(service.remove(remote(QStringLiteral("new")), true)); }).value(),
              LinuxManagementError::Case::sftpFailed);
    EXPECT_TRUE(QFile::exists(remote(QStringLiteral("new/inner"))));
    waitFor(service.remove(remote(QStringLiteral("new/inner")), false));
    waitFor(service.remove(remote(QStringLiteral("new")), true));
    EXPECT_FALSE(QFile::exists(remote(QStringLiteral("new"))));
}

TEST_F(FileServiceOverSshd, DownloadsWholeFilesAndLeavesTheDestinationAloneOnFailure)
{
    // Not a multiple of the block size, and more blocks than are in flight.
    const QByteArray content = randomBytes(5 * 1024 * 1024 + 123);
    writeFile(remote(QStringLiteral("big")), content);
    writeFile(remote(QStringLiteral("empty")), "");
    writeFile(remote(QStringLiteral("secret")), "root only");
    giveToUser();
    // This must follow giveToUser(), which hands over the whole folder. Owned by root and readable
    // by its owner only, the file can be listed by the login user but not read.
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("root"), remote(QStringLiteral("secret"))});
    QFile::setPermissions(remote(QStringLiteral("secret")), QFile::ReadOwner);
    LinuxFileService& service = connected();
    QTemporaryDir local;

    const QString target = local.filePath(QStringLiteral("big"));
    writeFile(target, "older and longer than nothing");
    // Each step as it ends, with what the destination held then: the old
    // file until the new one is on the disk.
    QStringList steps;
    // The callback compares the whole destination with the expected content at each step. It
    // refers to local variables, so it is removed right after the download, which also keeps later
    // downloads out of the list.
    service.observeDownloadSteps([&](const char* step) {
        steps << QString::fromLatin1(step) + QLatin1Char('=')
                     + (readFile(target) == content ? QStringLiteral("new") : QStringLiteral("old"));
    });
    waitFor(service.download(remote(QStringLiteral("big")), target));
    service.observeDownloadSteps({});
    // The destination changes only between the last two steps: it is still the old file when the
    // disk has caught up and is the new one when the flush is reported.
    EXPECT_EQ(steps, (QStringList{QStringLiteral("size=old"), QStringLiteral("open=old"),
                                  QStringLiteral("transfer=old"), QStringLiteral("disk catch-up=old"),
                                  QStringLiteral("disk flush=new")}));
    EXPECT_EQ(readFile(target), content);
    // The finished download gives group and others no read access.
    EXPECT_EQ(QFileInfo(target).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    waitFor(service.download(remote(QStringLiteral("empty")), local.filePath(QStringLiteral("empty"))));
    // An empty remote file must still create a local one: had none been created, the marker text
    // would come back here.
    EXPECT_EQ(readFile(local.filePath(QStringLiteral("empty"))), QByteArray());

    const QString kept = local.filePath(QStringLiteral("kept"));
    writeFile(kept, "the user's file");
    EXPECT_EQ(failureOf([&] { waitFor(service.download(remote(QStringLiteral("secret")), kept)); }).value(),
              LinuxManagementError::Case::sftpFailed);
    EXPECT_EQ(readFile(kept), "the user's file");
    EXPECT_FALSE(QFile::exists(kept + QStringLiteral(".part")));
    // The three files are big, empty and kept, so the failed download left nothing else behind.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::Files).size(), 3);
}

TEST_F(FileServiceOverSshd, ADownloadStopsBeforeTheLocalDiskFallsUnderItsMargin)
{
    writeFile(remote(QStringLiteral("big")), randomBytes(2 * 1024 * 1024));
    giveToUser();
    // No file system has this much free: the first block is refused.
    LinuxFileService::Options options;
    // The margin is 2 to the power of 60 bytes. Divided by the 1048576 bytes of a MiB this gives 2
    // to the power of 40, the product of four times 1024 expected in the message below.
    options.downloadFreeSpaceMargin = std::int64_t(1) << 60;
    LinuxFileService& service = connected(options);
    QTemporaryDir local;
    const QString target = local.filePath(QStringLiteral("big"));
    writeFile(target, "the user's file");

    const LinuxManagementError failure =
        failureOf([&] { waitFor(service.download(remote(QStringLiteral("big")), target)); });
    EXPECT_EQ(failure.value(), LinuxManagementError::Case::sftpFailed);
    EXPECT_EQ(failure.detail(), target + QStringLiteral(": ")
                                    + localized("本地磁盘剩余空间不足 %lld MiB，已停止下载。",
                                                {static_cast<long long>(1024LL * 1024 * 1024 * 1024)}));
    EXPECT_EQ(readFile(target), "the user's file");
    // Only the user's own file is left, so the partial file is gone as well.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::Files), QStringList{QStringLiteral("big")});

    // The session is still usable afterwards.
    EXPECT_FALSE(waitFor(service.listDirectory(folder_)).isEmpty());
}

TEST_F(FileServiceOverSshd, ADownloadThatStallsHalfWayEndsByItsDeadlineAndKeepsTheOldFile)
{
    writeFile(remote(QStringLiteral("large")), randomBytes(64 * 1024 * 1024));
    writeFile(remote(QStringLiteral("first")), randomBytes(8 * 1024 * 1024));
    giveToUser();
    LinuxFileService::Options options;
    // The limit is short to keep the test quick.
    options.transferStallTimeout = 1500ms;
    LinuxFileService& service = connected(options);
    QTemporaryDir local;
    const QString target = local.filePath(QStringLiteral("large"));
    writeFile(target, "the old file");

    // A first large download opens the second connection, which the next
    // one reuses; the server's processes of both are found before the
    // download starts. On a busy machine the walk through /proc took longer
    // than the rest of the transfer, which then ended before the stall.
    waitFor(service.download(remote(QStringLiteral("first")), local.filePath(QStringLiteral("first"))));
    // The list must be taken here, with both connections open and nothing yet in transfer.
    const QList<int> sessions = sessionProcesses(sshd_->serverProcessID());

    // The task is held and not awaited yet, so the test can watch the partial file grow and stop
    // the server in the middle.
    QCoro::Task<> downloading = service.download(remote(QStringLiteral("large")), target);
    const QString part = target + QStringLiteral(".part");
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The download goes on between its steps in this thread's event loop.
    while (QFileInfo(part).size() < 1024 * 1024 && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    // If the 20 seconds ran out, the test ends here. From this point at least 1 MiB of the 64 has
    // been written, so the stall falls inside the transfer.
    ASSERT_GE(QFileInfo(part).size(), 1024 * 1024);
    std::optional<LinuxManagementError> failure;
    {
        // The inner block ends the stall as soon as the failure is in hand, so the server's
        // processes run again before the checks and the cleanup.
        StalledSessions stalled(sessions);
        failure = failureOf([&] { waitFor(std::move(downloading)); });
    }
    EXPECT_EQ(failure->value(), LinuxManagementError::Case::sftpFailed);
    EXPECT_EQ(failure->text(), QStringLiteral("SFTP 请求超时，会话已断开。"));
    EXPECT_EQ(readFile(target), "the old file");
    EXPECT_FALSE(QFile::exists(part));
    // The session is gone: the next operation says so at once.
    EXPECT_FALSE(service.isUsable());
    EXPECT_EQ(failureOf([&] { waitFor(service.listDirectory(folder_)); }).text(),
              QStringLiteral("SFTP 会话未连接。"));
}

// Covers two ends of a silent session: the request deadline, which reports a timeout, and
// cancel(), which surfaces as a CancellationError. The session is unusable after both.
TEST_F(FileServiceOverSshd, AStalledRequestEndsByItsDeadlineAndCancelEndsTheSession)
{
    LinuxFileService::Options options;
    options.requestTimeout = 1s;
    LinuxFileService& service = connected(options);
    {
        // The processes can be found only because connected() has already opened the session.
        StalledSessions stalled(sshd_->serverProcessID());
        const auto start = std::chrono::steady_clock::now();
        const LinuxManagementError failure = failureOf([&] { waitFor(service.listDirectory(folder_)); });
        // The bound is far above the deadline of one second, to leave room for a slow machine
        // while still showing that the call does not hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(failure.text(), QStringLiteral("SFTP 请求超时，会话已断开。"));
    }
    EXPECT_FALSE(service.isUsable());

    // A new session; cancel() from another thread ends the running request.
    waitFor(service.connect(server_));
    ASSERT_TRUE(service.isUsable());
    writeFile(remote(QStringLiteral("large")), randomBytes(64 * 1024 * 1024));
    giveToUser();
    QTemporaryDir local;
    // With the server stopped, the download cannot finish in the 200 ms before the cancel.
    StalledSessions stalled(sshd_->serverProcessID());
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        service.cancel();
    });
    bool cancelled = false;
    try {
        // This thread waits here while the other one cancels. Only a CancellationError counts;
        // another exception would leave the test.
        waitFor(service.download(remote(QStringLiteral("large")), local.filePath(QStringLiteral("large"))));
    } catch (const CancellationError&) {
        cancelled = true;
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(service.isUsable());
    // Neither the destination nor a partial file remains.
    EXPECT_TRUE(QDir(local.path()).isEmpty());
}

TEST_F(FileServiceOverSshd, SessionsAreReusedRenewedAndRefusedWithoutTheRightPin)
{
    LinuxFileService& service = connected();
    const QString first = service.identity();
    EXPECT_EQ(first.size(), 36);
    // Connecting again to the same server while the session is usable keeps it, as the unchanged
    // identity shows.
    waitFor(service.connect(server_));
    EXPECT_EQ(service.identity(), first);

    // An id that is not the connected server's leaves the session alone; the server's own id ends
    // it.
    waitFor(service.disconnect(makeUuid()));
    EXPECT_TRUE(service.isUsable());
    waitFor(service.disconnect(server_.id));
    EXPECT_FALSE(service.isUsable());
    EXPECT_EQ(failureOf([&] { waitFor(service.listDirectory(QStringLiteral("/"))); }).text(),
              QStringLiteral("SFTP 会话未连接。"));
    waitFor(service.connect(server_));
    // A session opened after a disconnect has a new identity, so the identity tells sessions apart
    // and not servers.
    EXPECT_NE(service.identity(), first);

    // A connection expecting another key than the pin never logs in.
    const LinuxCommandConnection wrong = connection(sshd_->hostKey(QStringLiteral("ecdsa-sha2-nistp256")));
    LinuxFileService other(
        [wrong](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> { co_return wrong; });
    // The server's log already holds the logins of earlier sessions, so only the lines after this
    // mark are searched.
    const qint64 mark = sshd_->logMark();
    bool refused = false;
    try {
        waitFor(other.connect(server_));
    } catch (const std::exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(other.isUsable());
    // The refusal came before authentication: the server accepted no password in this attempt.
    EXPECT_FALSE(sshd_->logSince(mark).contains(QStringLiteral("Accepted password")));
}

TEST_F(FileServiceOverSshd, TheWorkspaceStoreBrowsesTheHostThroughTheService)
{
    QDir().mkpath(remote(QStringLiteral("inside")));
    giveToUser();
    const LinuxCommandConnection target = connection();
    // The service is local and service_ stays null, so TearDown has nothing to disconnect. Closing
    // the files in the workspace must end the session itself.
    auto service = std::make_shared<LinuxFileService>(
        [target](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> { co_return target; });
    auto executor = std::make_shared<NativeLinuxCommandExecutor>(std::make_shared<SSHSessionPool>());
    LinuxServerWorkspaceStore workspace({.processService = std::make_shared<LinuxProcessService>(executor),
                                         .systemdService = std::make_shared<LinuxSystemdService>(executor),
                                         .fileService = service,
                                         .fileDefaults = makeTemporarySettings()});
    // Opening comes first, as it starts the session that the navigation then uses.
    waitFor(workspace.fileStore().openFiles(server_));
    waitFor(workspace.fileStore().navigateFiles(folder_, server_));
    EXPECT_EQ(workspace.fileStore().currentFilePath(server_.id), folder_);
    // value() gives an empty list for an unknown server, and this assertion stops the test before
    // at(0) would read past its end.
    ASSERT_EQ(workspace.fileStore().files().value(server_.id).size(), 1);
    EXPECT_EQ(workspace.fileStore().files().value(server_.id).at(0).path, remote(QStringLiteral("inside")));
    waitFor(workspace.fileStore().closeFiles(server_));
    EXPECT_FALSE(service->isUsable());
}

} // namespace
} // namespace tw::test
