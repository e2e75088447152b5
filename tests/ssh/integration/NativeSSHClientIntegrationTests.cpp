/*
 * Exercises the one-shot calls of the SSH client against a real sshd: plain commands, commands
 * with an input line, bounded streams and assistant runs under sudo. The test class reaches the
 * server through sshd_, and its run helper fills in endpoint and credentials; runError turns an
 * expected failure into a value to compare. Tests that need another pin reset pins_ first and then
 * install their own ScopedPins. Where it matters what reached the server, a test marks the log
 * before the call and searches the text after the mark.
 */
#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/TrustedHostKeyValidator.h"

#include <QTimer>

namespace tw::test {
namespace {

using Error = NativeSSHClient::Error;

// Drives the task to its end and hands back the error it threw. Only Error is caught, so an
// exception of another type leaves this function and fails the test. If the command succeeds, the
// failure is recorded and notConnected is returned just so that the caller's comparison can go on.
Error runError(QCoro::Task<QString>&& task)
{
    try {
        waitFor(std::move(task));
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "the command did not fail";
    return Error::notConnected();
}

class NativeSSHClientIntegration : public SshdLoginTest {
protected:
    // An absent input and an empty one differ: std::nullopt gives the command no input line, while
    // QString() gives it an empty one.
    QCoro::Task<QString> run(const QString& command, std::optional<QString> input = std::nullopt,
                             double timeout = 20, std::stop_token stop = {})
    {
        return NativeSSHClient::run(command, endpointOf(*sshd_), credentialsOf(*sshd_), timeout, std::move(input),
                                    stop);
    }
};

TEST_F(NativeSSHClientIntegration, PlainCommandsKeepOutputsApartAndReportTheExitStatus)
{
    // The result is standard output alone and is not trimmed: "noise" is missing, echo's newline
    // stays and printf's "foo" gains none.
    EXPECT_EQ(waitFor(run(QStringLiteral("echo hello; echo noise >&2"))), QStringLiteral("hello\n"));
    EXPECT_EQ(waitFor(run(QStringLiteral("printf foo"))), QStringLiteral("foo"));
    EXPECT_EQ(waitFor(run(QStringLiteral("echo \"it's\""))), QStringLiteral("it's\n"));
    // A non-zero exit becomes an error whose text is the trimmed standard error: "  oops\n" gives
    // "oops", and "out" is not part of it.
    EXPECT_EQ(runError(run(QStringLiteral("echo out; printf '  oops\\n' >&2; exit 3"))),
              Error::commandFailed(QStringLiteral("oops")));
}

TEST_F(NativeSSHClientIntegration, MarkerPathHandsTheInputLineToTheCommand)
{
    // tr reads until end of file, so this returns only if the input ends after the line. "HELLO"
    // comes back unredacted because it no longer equals the input "hello"; the next command
    // repeats "word" exactly and gets [REDACTED].
    EXPECT_EQ(waitFor(run(QStringLiteral("tr a-z A-Z"), QStringLiteral("hello\n"))), QStringLiteral("HELLO\n"));
    EXPECT_EQ(waitFor(run(QStringLiteral("read line; echo \"got $line\"; echo \"it's\""), QStringLiteral("word"))),
              QStringLiteral("got [REDACTED]\nit's\n"));
    // An empty input sends an empty line and redacts nothing.
    EXPECT_EQ(waitFor(run(QStringLiteral("read line; echo \"[$line]\""), QString())), QStringLiteral("[]\n"));
    // Standard error and the exit status travel through the markers.
    EXPECT_EQ(runError(run(QStringLiteral("read line; echo \"bad $line\" >&2; exit 4"), QStringLiteral("value"))),
              Error::commandFailed(QStringLiteral("bad [REDACTED]")));
    // The output has no final newline, and the markers around it must not leave one behind.
    EXPECT_EQ(waitFor(run(QStringLiteral("cat >/dev/null; printf 'a\\nb'"), QStringLiteral("x"))),
              QStringLiteral("a\nb"));
}

TEST_F(NativeSSHClientIntegration, OutputBeyondTheLimitFailsClearly)
{
    // Generous limits: the test is about the output bound, and a loaded
    // machine may take a while to move the bytes through the markers.
    const Error error = runError(
        run(QStringLiteral("head -c %1 /dev/zero").arg(NativeSSHClient::runOutputLimit + 4096), std::nullopt, 120));
    // Going 4096 bytes past the limit is an error here, not a shortened result as with stream.
    EXPECT_EQ(error.value(), Error::Case::commandFailed);
    EXPECT_TRUE(error.message().contains(QLatin1String("MiB"))) << error.message().toStdString();
    const Error marked = runError(run(QStringLiteral("cat >/dev/null; head -c %1 /dev/zero")
                                          .arg(NativeSSHClient::runOutputLimit + 4096),
                                      QStringLiteral("x"), 120));
    EXPECT_EQ(marked.value(), Error::Case::commandFailed);
    EXPECT_TRUE(marked.message().contains(QLatin1String("MiB")));
}

TEST_F(NativeSSHClientIntegration, TimeoutCoversTheWholeCall)
{
    QElapsedTimer timer;
    timer.start();
    // Plain and marker runs are timed separately, since both must stop at 1 s and not wait for the
    // 20 s sleep.
    const Error plain = runError(run(QStringLiteral("sleep 20"), std::nullopt, 1.0));
    EXPECT_EQ(plain, Error::timeout()) << int(plain.value()) << ' ' << plain.message().toStdString();
    EXPECT_LT(timer.elapsed(), 10000);
    timer.restart();
    const Error marked = runError(run(QStringLiteral("sleep 20"), QStringLiteral("x"), 1.0));
    EXPECT_EQ(marked, Error::timeout()) << int(marked.value()) << ' ' << marked.message().toStdString();
    EXPECT_LT(timer.elapsed(), 10000);
}

TEST_F(NativeSSHClientIntegration, CancellationEndsTheCallAtOnce)
{
    std::stop_source source;
    const QObject frame; // the timer ends with this frame, whenever the run ends
    // The stop comes after 0.5 s, long before the sleep or the 30 s timeout could end the call, so
    // a return within 8 s is due to the cancellation.
    QTimer::singleShot(500, &frame, [&] { source.request_stop(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(waitFor(run(QStringLiteral("sleep 20"), std::nullopt, 30, source.get_token())), CancellationError);
    EXPECT_LT(timer.elapsed(), 8000);
}

TEST_F(NativeSSHClientIntegration, AWrongPasswordIsTriedOnce)
{
    const qint64 mark = sshd_->logMark();
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    credentials.password = QStringLiteral("not-the-password");
    const Error error = runError(
        NativeSSHClient::run(QStringLiteral("true"), endpointOf(*sshd_), credentials, 20));
    EXPECT_EQ(error.value(), Error::Case::commandFailed);
    EXPECT_EQ(error.message(), SSHConnectionError(SSHConnectionError::Kind::unspecified).userMessage());
    // Shown as the one sentence it is, not as a failed command.
    EXPECT_EQ(error.userMessage(), error.message());
    // sshd logs such a line for a refused password, so a second one would mean that the client had
    // tried again.
    const QString needle = QStringLiteral("Failed password for ") + sshd_->username();
    const QString log = waitForLog(*sshd_, mark, [&](const QString& text) { return text.contains(needle); });
    EXPECT_EQ(log.count(needle), 1) << log.toStdString();
}

TEST_F(NativeSSHClientIntegration, AnotherHostKeyIsRefusedBeforeAuthentication)
{
    // The pin and the expected key agree with each other but not with the
    // key the server presents, as after a host-key rotation.
    pins_.reset();
    ScopedPins pins(*sshd_, foreignHostKey());
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    credentials.hostPublicKey = foreignHostKey();
    const qint64 mark = sshd_->logMark();
    const Error error = runError(NativeSSHClient::run(QStringLiteral("true"), endpointOf(*sshd_), credentials, 20));
    EXPECT_EQ(error, Error::commandFailed(TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch).userMessage()));
    // Wait for the end of the connection first: a missing line proves nothing while the server may
    // still be writing.
    const QString log = waitForLog(*sshd_, mark, [](const QString& text) {
        return text.contains(QLatin1String("Connection closed")) || text.contains(QLatin1String("disconnect"));
    });
    EXPECT_FALSE(log.contains(QLatin1String("userauth-request"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("password"))) << log.toStdString();
}

TEST_F(NativeSSHClientIntegration, AServerWithSeveralKeysPresentsThePinnedOne)
{
    // Pinned to its RSA key, the server must be asked for that algorithm.
    pins_.reset();
    const QString rsa = sshd_->hostKey(QStringLiteral("ssh-rsa"));
    ScopedPins pins(*sshd_, rsa);
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    credentials.hostPublicKey = rsa;
    EXPECT_EQ(waitFor(NativeSSHClient::run(QStringLiteral("echo ok"), endpointOf(*sshd_), credentials, 20)),
              QStringLiteral("ok\n"));
    const QString ecdsa = sshd_->hostKey(QStringLiteral("ecdsa-sha2-nistp256"));
    // This pin is installed while the RSA one is still in scope, and the next command relies on
    // the newer pin being in effect.
    ScopedPins ecdsaPins(*sshd_, ecdsa);
    credentials.hostPublicKey = ecdsa;
    EXPECT_EQ(waitFor(NativeSSHClient::run(QStringLiteral("echo ok"), endpointOf(*sshd_), credentials, 20)),
              QStringLiteral("ok\n"));
}

TEST_F(NativeSSHClientIntegration, StreamKeepsChannelsApartAndBoundsOutput)
{
    const auto stream = [&](const QString& command, qint64 maxBytes) {
        return waitFor(NativeSSHClient::stream(command, endpointOf(*sshd_), credentialsOf(*sshd_), 20, maxBytes));
    };
    // The pause fixes the order of the two writes; without it "err" could arrive before "out" and
    // combinedOutput would vary.
    NativeSSHClient::BoundedOutput output = stream(QStringLiteral("printf out; sleep 0.2; printf err >&2"), 1000);
    EXPECT_EQ(output.standardOutput, QByteArray("out"));
    EXPECT_EQ(output.errorOutput, QByteArray("err"));
    EXPECT_EQ(output.combinedOutput, QByteArray("outerr"));
    EXPECT_FALSE(output.truncated);

    output = stream(QStringLiteral("true"), 10);
    EXPECT_TRUE(output.combinedOutput.isEmpty());
    EXPECT_FALSE(output.truncated);

    // The command prints 100000 bytes and then sleeps as long as the time limit, so the call has
    // to end at the bound of 1000 bytes without waiting for the exit.
    output = stream(QStringLiteral("yes | head -c 100000; sleep 20"), 1000);
    EXPECT_TRUE(output.truncated);
    EXPECT_EQ(output.combinedOutput.size(), 1000);
    EXPECT_EQ(output.standardOutput.size(), 1000);

    try {
        stream(QStringLiteral("echo 'ls: Permission Denied' >&2; exit 1"), 1000);
        ADD_FAILURE();
    } catch (const Error& error) {
        // Unlike run, stream does not pass on the server's text: "ls: Permission Denied" is
        // reduced to "permission denied", and the unrecognised "other" below gives an empty
        // message.
        EXPECT_EQ(error, Error::commandFailed(QStringLiteral("permission denied")));
    }
    try {
        stream(QStringLiteral("echo other >&2; exit 2"), 1000);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::commandFailed(QString()));
    }
}

TEST_F(NativeSSHClientIntegration, StreamCheckpointRunsOnTheMainThreadAndCanStopTheCall)
{
    int calls = 0;
    const auto checkpoint = [&] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        ++calls;
    };
    waitFor(NativeSSHClient::stream(QStringLiteral("true"), endpointOf(*sshd_), credentialsOf(*sshd_), 20, 10,
                                    checkpoint));
    // The checkpoint runs twice even for a command that prints nothing.
    EXPECT_EQ(calls, 2);
    struct Stop : std::exception {};
    // What the checkpoint throws reaches the caller with its own type, not wrapped in an Error.
    EXPECT_THROW(waitFor(NativeSSHClient::stream(QStringLiteral("true"), endpointOf(*sshd_), credentialsOf(*sshd_),
                                                 20, 10, [] { throw Stop(); })),
                 Stop);
}

TEST_F(NativeSSHClientIntegration, AssistantRunsUnderSudoWithRedactedOutput)
{
    const auto runAI = [&](const QString& command, std::optional<QString> sudoPassword = std::nullopt,
                           qint64 maxBytes = 100000) {
        return waitFor(NativeSSHClient::runAICommand(command, endpointOf(*sshd_), credentialsOf(*sshd_), 30, maxBytes,
                                                     sudoPassword));
    };
    // One command covers four rules: id -u prints 0 under sudo, the echoed password is redacted,
    // read fails because no input is left for the command, and exit 2 is reported without an
    // exception.
    NativeSSHClient::BoundedOutput output = runAI(QStringLiteral("id -u; echo '%1'; read x || echo no-stdin; exit 2")
                                                      .arg(sshd_->password()));
    const QString text = QString::fromUtf8(output.standardOutput);
    EXPECT_TRUE(text.contains(QLatin1String("0\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("[REDACTED]"))) << text.toStdString();
    EXPECT_FALSE(text.contains(sshd_->password()));
    EXPECT_TRUE(text.contains(QLatin1String("no-stdin"))) << text.toStdString();
    // The exit status arrives as a marker in errorOutput, which is why a failing command still
    // returns its output.
    EXPECT_EQ(output.errorOutput, QByteArray("__TW_AI_EXIT__:2"));
    EXPECT_EQ(output.combinedOutput, output.standardOutput);
    EXPECT_FALSE(output.truncated);

    // A wrong sudo password: sudo refuses and the run reports its status.
    output = runAI(QStringLiteral("id -u"), QStringLiteral("wrong-password"));
    EXPECT_EQ(output.errorOutput, QByteArray("__TW_AI_EXIT__:1"));
    EXPECT_FALSE(QString::fromUtf8(output.standardOutput).contains(QLatin1String("wrong-password")));

    // The bound stops the collection.
    output = runAI(QStringLiteral("yes | head -c 50000"), std::nullopt, 2000);
    EXPECT_TRUE(output.truncated);
    // A run cut off at its bound reports no exit status, so errorOutput has no marker.
    EXPECT_TRUE(output.errorOutput.isEmpty());
}

} // namespace
} // namespace tw::test
