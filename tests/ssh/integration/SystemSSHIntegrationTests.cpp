/*
 * Runs OpenSSH's client as a child process against the loopback sshd and checks what a session
 * reports from launch to termination. Most tests follow one order: build a session, wrap it in a
 * Recorder, set the terminal size, launch, then wait for output or the end while the Qt event loop
 * runs. Recorder gathers bytes and statuses from the session's callbacks, and the assertions read
 * them from there. The server's own log serves as second witness where a login must fail. The last
 * test drives the same exchange through the transport and its own callbacks.
 */
#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "ssh/DesktopNativeSSHTransport.h"
#include "ssh/NativeSSHInteractiveSession.h"
#include "ssh/SSHHostKey.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace tw::test {
namespace {

using EraseMode = NativeSSHClient::TerminalEraseMode;

struct Recorder {
    // The callbacks capture this, so a Recorder must stay at its address for as long as the
    // session can call back.
    explicit Recorder(std::shared_ptr<NativeSSHInteractiveSession> s) : session(std::move(s))
    {
        session->onOutputData = [this](const QByteArray& bytes) {
            // Delivery on the application's thread is what lets output and statuses go without a
            // lock; the waits below read them on that thread too.
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            EXPECT_TRUE(statuses.empty()) << "output after the termination";
            output += bytes;
        };
        session->onTermination = [this](std::int32_t status) { statuses.push_back(status); };
    }
    // Decodes the whole buffer each time, so a UTF-8 character split between two deliveries still
    // reads correctly once both are in.
    QString text() const { return QString::fromUtf8(output); }
    bool waitForText(const QString& needle) { return QTest::qWaitFor([&] { return text().contains(needle); }, 20000); }
    bool waitForEnd() { return QTest::qWaitFor([&] { return !statuses.empty(); }, 20000); }

    std::shared_ptr<NativeSSHInteractiveSession> session;
    QByteArray output;
    // A list rather than one value, so that a repeated termination shows up as a second entry.
    std::vector<std::int32_t> statuses;
};

class SystemSSHIntegration : public SshdLoginTest {
protected:
    void SetUp() override
    {
        SshdLoginTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped())
            return;
        if (!QFileInfo(QStringLiteral("/usr/bin/ssh")).isExecutable())
            TW_SKIP_MISSING_PEER("OpenSSH's client (/usr/bin/ssh) is not installed");
    }

    // Only creates the session; nothing is launched, so a test can attach callbacks and set the
    // size first. Credentials given here replace the fixture's whole set, host key included.
    std::shared_ptr<NativeSSHInteractiveSession> make(EraseMode mode = EraseMode::controlH,
                                                      std::optional<NativeSSHClient::Credentials> credentials = {})
    {
        return NativeSSHInteractiveSession::create(endpointOf(*sshd_), credentials.value_or(credentialsOf(*sshd_)), mode);
    }
};

TEST_F(SystemSSHIntegration, ShellRunsWithPinnedKeyAndReportsItsExitStatus)
{
    Recorder recorder(make());
    recorder.session->resize(100, 30);
    recorder.session->launchSystemSSH();
    // Kept in a local because later checks use the path after the password file, and finally the
    // folder itself, are gone.
    const QString folder = recorder.session->helperFolder();
    ASSERT_FALSE(folder.isEmpty());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The password is in no argument and no environment variable of ssh.
    const int pid = recorder.session->processId();
    ASSERT_GT(pid, 0);
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray password = sshd_->password().toUtf8();
    EXPECT_FALSE(environ.readAll().contains(password));
    EXPECT_FALSE(cmdline.readAll().contains(password));

    // The terminal may echo the typed line, which holds mark-$((6*7)); only the shell's evaluation
    // yields mark-42, so the wait cannot end on the echo.
    recorder.session->write("stty size; stty -a | grep -o 'erase = ^.'; echo mark-$((6*7))\n");
    ASSERT_TRUE(recorder.waitForText(QStringLiteral("mark-42"))) << recorder.text().toStdString();
    // stty prints rows before columns, so resize(100, 30) reads back as "30 100".
    EXPECT_TRUE(recorder.text().contains(QLatin1String("30 100"))) << recorder.text().toStdString();
    EXPECT_TRUE(recorder.text().contains(QLatin1String("erase = ^H"))) << recorder.text().toStdString();
    // The askpass helper gave the password once and removed it.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/password")));

    recorder.session->resize(10, 3);
    // Sizes have a floor of 20 columns and 5 rows: the requested 10 by 3 becomes 20 by 5, and the
    // shell must see that size too.
    EXPECT_EQ(recorder.session->lastSize(), (std::pair{20, 5}));
    recorder.session->write("stty size; echo mark-size\n");
    ASSERT_TRUE(recorder.waitForText(QStringLiteral("mark-size")));
    EXPECT_TRUE(recorder.text().contains(QLatin1String("5 20"))) << recorder.text().toStdString();

    // What the shell prints right before it ends arrives before the end.
    recorder.session->write("printf 'last-words'; exit 7\n");
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_TRUE(holdsFor([&] { return recorder.statuses.size() == 1; }, 200)) << "a second termination";
    // ssh passes on the remote shell's exit status, so exit 7 arrives as plain 7 and not as a raw
    // wait status.
    EXPECT_EQ(recorder.statuses, (std::vector<std::int32_t>{7}));
    EXPECT_TRUE(recorder.text().contains(QLatin1String("last-words")));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_THROW(recorder.session->write("x"), NativeSSHClient::Error);
    // Ending a finished session, even twice, must not throw.
    recorder.session->terminate();
    recorder.session->terminate();
}

TEST_F(SystemSSHIntegration, TerminateEndsTheChildWithItsSignal)
{
    Recorder recorder(make(EraseMode::delete_));
    recorder.session->resize(80, 24);
    recorder.session->launchSystemSSH();
    recorder.session->write("echo up-and-running\n");
    ASSERT_TRUE(recorder.waitForText(QStringLiteral("up-and-running")));
    recorder.session->terminate();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_TRUE(holdsFor([&] { return recorder.statuses.size() == 1; }, 100)) << "a second termination";
    // A child killed by a signal reports the bare signal number, 15 for SIGTERM, in the same field
    // that otherwise carries an exit status.
    EXPECT_EQ(recorder.statuses, (std::vector<std::int32_t>{SIGTERM}));
}

TEST_F(SystemSSHIntegration, WrongPasswordEndsTheConnectionAfterOneTry)
{
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    credentials.password = QStringLiteral("wrong-password");
    // Taken before the launch, so failed logins from earlier tests are not counted.
    const qint64 mark = sshd_->logMark();
    Recorder recorder(make(EraseMode::controlH, credentials));
    recorder.session->resize(80, 24);
    recorder.session->launchSystemSSH();
    ASSERT_TRUE(recorder.waitForEnd());
    // ssh uses 255 for its own errors, as opposed to a status from the remote shell.
    EXPECT_EQ(recorder.statuses, (std::vector<std::int32_t>{255}));
    const QString needle = QStringLiteral("Failed password for ") + sshd_->username();
    const QString log = waitForLog(*sshd_, mark, [&](const QString& text) { return text.contains(needle); });
    EXPECT_EQ(log.count(needle), 1) << log.toStdString();
}

TEST_F(SystemSSHIntegration, AnotherHostKeyStopsSSHBeforeAuthentication)
{
    // The fixture's pins must go before the new ones are set: the ScopedPins destructor clears the
    // lookup of the whole process and would wipe out a replacement made earlier.
    pins_.reset();
    ScopedPins pins(*sshd_, foreignHostKey());
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    // Pins and credentials name the same foreign key, so the only mismatch left is with the key
    // the server presents.
    credentials.hostPublicKey = foreignHostKey();
    const qint64 mark = sshd_->logMark();
    Recorder recorder(make(EraseMode::controlH, credentials));
    recorder.session->resize(80, 24);
    recorder.session->launchSystemSSH();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.statuses, (std::vector<std::int32_t>{255}));
    EXPECT_TRUE(recorder.text().contains(QLatin1String("Host key verification failed"))) << recorder.text().toStdString();
    // Absence cannot be waited for, so the log is watched for 300 ms to catch a late
    // authentication request.
    EXPECT_TRUE(holdsFor([&] { return !sshd_->logSince(mark).contains(QLatin1String("userauth-request")); }, 300))
        << sshd_->logSince(mark).toStdString();
}

TEST_F(SystemSSHIntegration, UnpinnedHostsStartNothing)
{
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    // The process's pins still name the server's key; a missing key in the credentials alone must
    // stop the launch.
    credentials.hostPublicKey = std::nullopt;
    auto session = make(EraseMode::controlH, credentials);
    EXPECT_THROW(session->launchSystemSSH(), DesktopSSHHostTrustError);
    EXPECT_EQ(session->processId(), 0);
    EXPECT_TRUE(session->helperFolder().isEmpty());
    EXPECT_THROW(session->write("x"), NativeSSHClient::Error);
    // Must also be harmless on a session that never had a child.
    session->terminate();
}

TEST_F(SystemSSHIntegration, TransportCarriesTheSession)
{
    auto transport = DesktopNativeSSHTransport::make(endpointOf(*sshd_), credentialsOf(*sshd_), EraseMode::controlH);
    QByteArray output;
    std::vector<TerminalTermination> terminations;
    transport->setOnBytes([&](const QByteArray& bytes) { output += bytes; });
    transport->setOnTermination([&](const TerminalTermination& termination) { terminations.push_back(termination); });
    // Sending is refused before connect, and again after the termination below.
    EXPECT_THROW(transport->send("x"), NativeSSHClient::Error);
    // Columns come first here as well: {90, 25} is read back from stty as "25 90".
    waitFor(transport->connect({90, 25}));
    transport->send("stty size; echo via-$((2+3))\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return output.contains("via-5"); }, 20000)) << output.toStdString();
    EXPECT_TRUE(output.contains("25 90"));
    transport->send("exit 4\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !terminations.empty(); }, 20000));
    // Exactly one termination, carrying exit status 4 and leaving its two optional fields empty.
    EXPECT_EQ(terminations, (std::vector<TerminalTermination>{{4, std::nullopt, std::nullopt}}));
    EXPECT_THROW(transport->send("x"), NativeSSHClient::Error);
}

} // namespace
} // namespace tw::test
