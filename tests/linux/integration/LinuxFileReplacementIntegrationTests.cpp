// Verified replacement against OpenSSH's in-process SFTP server on loopback,
// with the server's umask narrowing new files (022) or not (002): modes are
// set on the open handle (a 0664 target is replaced under either umask),
// renames never overwrite, exclusive creation refuses an existing name, and
// files the engine must not replace are refused.

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileService.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"
#include "linux/integration/SafeTransferSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tw::test {
namespace {

// The mode is set by chmod after the file is closed, because a mode given at creation would be
// narrowed by the umask of the test process: 0664 under 022 would become 0644. Returns void
// because ASSERT_TRUE needs that, so a failed open ends only this helper and not the calling test.
void putFile(const QString& path, const QByteArray& bytes, mode_t mode)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// A file that cannot be opened reads as a marker text, so a missing file cannot pass for an empty
// one in a comparison.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Uses lstat, so a link reports its own mode and not that of its target. The result still holds
// the file type bits, which is why callers mask it with 07777; a failed lstat gives 0.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Runs the preview and turns a LinuxFileWriteError into its case. No value comes back when the
// preview succeeds and when another exception is thrown; the second also records a failure with
// its text. Comparing the result with an expected case therefore fails in both situations.
std::optional<LinuxFileWriteError::Case> writeErrorOf(QCoro::Task<LinuxFileUploadPreview> task)
{
    try {
        waitFor(std::move(task));
    } catch (const LinuxFileWriteError& error) {
        return error.value();
    } catch (const std::exception& other) {
        ADD_FAILURE() << other.what();
    }
    return std::nullopt;
}

// The test parameter is the umask in octal text. Each test starts an sshd of its own, since the
// umask is part of the server's configuration.
class ReplacementOverSshd : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!SshdFixture::runningAsRoot())
            TW_SKIP_MISSING_PEER("the throwaway login user needs root");
        SshdFixture::Options options;
        // The umask goes to the server on its subsystem line, for example "internal-sftp -u 022",
        // so it applies to files created over SFTP and not to those the test writes directly.
        options.sftpSubsystem = QStringLiteral("internal-sftp -u ") + QString::fromLatin1(GetParam());
        try {
            sshd_ = std::make_unique<SshdFixture>(options);
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        const QString host = sshd_->host();
        const int port = sshd_->port();
        const QString key = sshd_->hostKey();
        // The lookup keeps copies of host, port and key, so it does not depend on the fixture's
        // lifetime. Only this exact endpoint has a pin; for another host or port it answers with
        // no value.
        setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        });
        folder_ = sshd_->homeDirectory() + QStringLiteral("/replace-%1").arg(QRandomGenerator::global()->generate());
        ASSERT_TRUE(QDir().mkpath(folder_));
        ASSERT_TRUE(local_.isValid());
        ASSERT_TRUE(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when no service exists yet. The
        // disconnect comes before the folder is removed, so the session is over by then.
        if (service_)
            waitFor(service_->disconnect(std::nullopt));
        // An empty path would make QDir mean the current directory, and the recursive removal
        // would then work on that.
        if (!folder_.isEmpty())
            QDir(folder_).removeRecursively();
        setHostKeyPinLookup({});
    }

    // The test runs as root, so whatever it writes belongs to root until this call. The colon
    // after the name also sets the group to the user's login group. Files written after the call
    // stay with root, which one test relies on.
    void giveToUser()
    {
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd_->username() + QLatin1Char(':'), folder_});
    }

    // The helper fills service_ as well as returning the engine, so TearDown can end the session
    // and a test can reach the service under the engine.
    std::shared_ptr<LinuxFileReplacement> connected()
    {
        return test::connectSafeTransfer(*sshd_, service_);
    }

    // The name is fixed, so a second call overwrites the candidate of the first. Call it again
    // only when the earlier upload is done. The mode is reset to 0644 each time.
    QString localFile(const QByteArray& bytes)
    {
        const QString path = local_.filePath(QStringLiteral("candidate"));
        putFile(path, bytes, 0644);
        return path;
    }

    QString remote(const QString& name) const { return folder_ + QLatin1Char('/') + name; }

    std::unique_ptr<SshdFixture> sshd_;
    QString folder_;
    QTemporaryDir local_;
    QTemporaryDir runtime_;
    std::shared_ptr<LinuxFileService> service_;
};

TEST_P(ReplacementOverSshd, AGroupWritableFileIsReplacedVerifiedAndRestored)
{
    const QString target = remote(QStringLiteral("site.conf"));
    putFile(target, "server_name old;\n", 0664);
    giveToUser();
    const std::shared_ptr<LinuxFileReplacement> engine = connected();
    ASSERT_TRUE(engine);

    const LinuxFileUploadPreview preview = waitFor(engine->preparePreview(localFile("server_name new;\n"), target));
    // The target existed, so the preview carries its original; the new file further down has none.
    ASSERT_TRUE(preview.original);
    const LinuxFileWriteReceipt saved = waitFor(engine->applyPreview(preview));
    // Under either umask: the staging file gets the target's mode on its
    // open handle, so the group-writable file is replaced.
    ASSERT_EQ(saved.state, LinuxFileWriteReceipt::State::saved) << saved.detail.toStdString();
    EXPECT_EQ(contentOf(target), "server_name new;\n");
    EXPECT_EQ(modeOf(target) & 07777, 0664u);
    ASSERT_TRUE(saved.backupPath);
    EXPECT_EQ(contentOf(*saved.backupPath), "server_name old;\n");

    // Restoring works from the receipt of the save and keeps a backup in turn: what it replaced,
    // the new text, is found under the second receipt's backup path.
    const LinuxFileWriteReceipt restored = waitFor(engine->restore(saved));
    ASSERT_EQ(restored.state, LinuxFileWriteReceipt::State::restored) << restored.detail.toStdString();
    EXPECT_EQ(contentOf(target), "server_name old;\n");
    ASSERT_TRUE(restored.backupPath);
    EXPECT_EQ(contentOf(*restored.backupPath), "server_name new;\n");

    // A new file takes the local file's permission bits, as `put` does,
    // whatever the umask.
    const QString fresh = remote(QStringLiteral("fresh.txt"));
    // The size is 3145735 bytes, 7 more than 3 MiB, so the content does not end on a round block
    // boundary.
    const QString candidate = localFile(QByteArray(3 * 1024 * 1024 + 7, 'x'));
    // These flags make 0640. They must be set after localFile(), which leaves the candidate at
    // 0644.
    ASSERT_TRUE(QFile::setPermissions(candidate, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const LinuxFileUploadPreview created = waitFor(engine->preparePreview(candidate, fresh));
    EXPECT_FALSE(created.original);
    EXPECT_EQ(waitFor(engine->applyPreview(created)).state, LinuxFileWriteReceipt::State::saved);
    EXPECT_EQ(modeOf(fresh) & 07777, 0640u);
    EXPECT_EQ(contentOf(fresh), QByteArray(3 * 1024 * 1024 + 7, 'x'));
}

TEST_P(ReplacementOverSshd, SessionPrimitivesNeverOverwrite)
{
    putFile(remote(QStringLiteral("a")), "first", 0644);
    putFile(remote(QStringLiteral("b")), "second", 0644);
    giveToUser();
    const std::shared_ptr<LinuxFileReplacement> engine = connected();
    LinuxSafeFileSession& session = engine->session();
    // The content check after each refused call matters as much as the exception: an open that
    // truncated the file first would still throw but leave it empty.
    EXPECT_ANY_THROW(waitFor(session.createExclusive(remote(QStringLiteral("a")), 0600)));
    EXPECT_EQ(contentOf(remote(QStringLiteral("a"))), "first");
    EXPECT_ANY_THROW(waitFor(session.rename(remote(QStringLiteral("a")), remote(QStringLiteral("b")))));
    EXPECT_EQ(contentOf(remote(QStringLiteral("b"))), "second");
    // Metadata has three outcomes here: no value for the root folder, no value for a name missing
    // from an existing folder, and an exception when the parent folder itself is missing.
    EXPECT_FALSE(waitFor(session.metadata(QStringLiteral("/"))));
    EXPECT_FALSE(waitFor(session.metadata(remote(QStringLiteral("none")))));
    EXPECT_ANY_THROW(waitFor(session.metadata(remote(QStringLiteral("none/x")))));

    // A pin changed for the endpoint makes the session stale at once.
    service_->notePinnedHostKey(sshd_->host(), sshd_->port(),
                                QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEDzoWBLeBfsplpnrDkK2KHrm6bzuUb2nH1KdTT9fOvs"));
    try {
        // A normal return is the failure here, so the next line reports it.
        waitFor(session.ensureCurrent());
        ADD_FAILURE() << "the session stayed current";
    } catch (const LinuxFileWriteError& error) {
        EXPECT_EQ(error.value(), LinuxFileWriteError::Case::staleApproval);
    }
}

TEST_P(ReplacementOverSshd, FilesThatMustNotBeReplacedAreRefused)
{
    putFile(remote(QStringLiteral("setuid")), "x", 04755);
    putFile(remote(QStringLiteral("sticky")), "x", 01644);
    putFile(remote(QStringLiteral("plain")), "x", 0644);
    ASSERT_EQ(::symlink(QFile::encodeName(remote(QStringLiteral("plain"))).constData(),
                        QFile::encodeName(remote(QStringLiteral("link"))).constData()),
              0);
    giveToUser();
    // chown clears the set-id bits: set them again.
    ::chmod(QFile::encodeName(remote(QStringLiteral("setuid"))).constData(), 04755);
    // Owned by another user, in a folder the login user may write.
    putFile(remote(QStringLiteral("rootfile")), "root's\n", 0644);
    // The files are all in place before the session opens, with their final owners and modes.
    const std::shared_ptr<LinuxFileReplacement> engine = connected();
    // These are refused while the preview is prepared, before anything is uploaded. The name is
    // added to the message because the three checks share one line.
    for (const char* name : {"setuid", "sticky", "link"})
        EXPECT_EQ(writeErrorOf(engine->preparePreview(localFile("y"), remote(QString::fromLatin1(name)))),
                  LinuxFileWriteError::Case::unsafeFile)
            << name;

    // The preview of root's file succeeds, since 0644 lets the login user read it. The refusal
    // comes only from applying it, as a receipt with the state notApplied and not as an exception.
    const LinuxFileUploadPreview preview = waitFor(engine->preparePreview(localFile("mine\n"), remote(QStringLiteral("rootfile"))));
    const LinuxFileWriteReceipt receipt = waitFor(engine->applyPreview(preview));
    EXPECT_EQ(receipt.state, LinuxFileWriteReceipt::State::notApplied) << receipt.detail.toStdString();
    EXPECT_EQ(contentOf(remote(QStringLiteral("rootfile"))), "root's\n");
    // The uploaded text stays in the staging file after the refusal, and the receipt says where.
    ASSERT_TRUE(receipt.stagingPath);
    EXPECT_EQ(contentOf(*receipt.stagingPath), "mine\n");
}

// 022 takes the write bit from group and others (0664 becomes 0644), while 002 takes it from
// others only and leaves 0664 as it is.
INSTANTIATE_TEST_SUITE_P(Umask, ReplacementOverSshd, ::testing::Values("022", "002"));

} // namespace
} // namespace tw::test
