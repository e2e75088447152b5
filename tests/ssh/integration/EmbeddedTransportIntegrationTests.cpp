/*
 * Runs the embedded terminal transport against a loopback OpenSSH server, or against a listener
 * that stays silent when a connect has to hang. The fixture supplies endpoint, credentials and
 * pinned host key; callbacks are set before connect, then the session is driven through send,
 * resize and disconnect. Output and terminations come back while a wait runs the event loop, so a
 * blocking sleep holds delivery back, which the flood test uses on purpose. A failed connect shows
 * as an exception from the awaited task, the end of an established session as a termination.
 */
#include "ssh/integration/SshdTestSupport.h"
#include "ssh/SilentListener.h"

#include "foundation/Async.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/TrustedHostKeyValidator.h"

#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cstdlib>


namespace tw::test {
namespace {

using EraseMode = NativeSSHClient::TerminalEraseMode;

// Drives a transport as a session controller would and records what it
// reports.
struct Driver {
    // Both callbacks capture this object, so it has to stay at one address for as long as the
    // transport can report.
    explicit Driver(std::shared_ptr<DesktopEmbeddedSSHTransport> t) : transport(std::move(t))
    {
        transport->setOnBytes([this](const QByteArray& bytes) { output += bytes; ++chunks; });
        transport->setOnTermination([this](const TerminalTermination& termination) { terminations.push_back(termination); });
    }

    // Decodes the whole buffer on each call, so a UTF-8 character split between two chunks reads
    // correctly once its second half is in.
    QString text() const { return QString::fromUtf8(output); }

    bool waitForText(const QString& needle, int milliseconds = 15000)
    {
        return QTest::qWaitFor([&] { return text().contains(needle); }, milliseconds);
    }

    // Sends a command and waits for a marker it prints, returning what came
    // between.
    QString command(const QString& line)
    {
        const QString marker = QStringLiteral("DONE%1").arg(++commands);
        // Taken before the send, so the search below can't match output that was there before this
        // command.
        const qsizetype from = output.size();
        // The empty quotes keep the terminal's echo of the typed line from matching: the first
        // command sends DO""NE1, and only the shell's own output joins it to DONE1.
        transport->send((line + QStringLiteral("; echo DO\"\"NE%1\n").arg(commands)).toUtf8());
        // A timeout is recorded as a failure but doesn't stop the function, so the caller still
        // gets whatever arrived.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QString::fromUtf8(output.mid(from)).contains(marker); }, 15000))
            << text().toStdString();
        return QString::fromUtf8(output.mid(from));
    }

    std::shared_ptr<DesktopEmbeddedSSHTransport> transport;
    QByteArray output;
    int chunks = 0;
    int commands = 0;
    // A list and not a flag, so that a second report of the same end shows up.
    std::vector<TerminalTermination> terminations;
};

class EmbeddedTransportIntegration : public SshdLoginTest {
protected:
    std::shared_ptr<DesktopEmbeddedSSHTransport> make(EraseMode mode = EraseMode::delete_)
    {
        return std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd_), credentialsOf(*sshd_), mode);
    }
};

TEST_F(EmbeddedTransportIntegration, EraseModeReachesTheRemoteTerminal)
{
    // The erase mode is fixed when the transport is built, so each mode gets its own session.
    for (const auto& [mode, expected] : {std::pair{EraseMode::delete_, QStringLiteral("erase = ^?")},
                                         std::pair{EraseMode::controlH, QStringLiteral("erase = ^H")}}) {
        Driver driver(make(mode));
        waitFor(driver.transport->connect({80, 24}));
        const QString settings = driver.command(QStringLiteral("stty -a"));
        EXPECT_TRUE(settings.contains(expected)) << settings.toStdString();
        EXPECT_TRUE(settings.contains(QLatin1String(" echo ")) || settings.contains(QLatin1String(" echo\n"))
                    || settings.contains(QLatin1String("echo ")))
            << settings.toStdString();
        // A login shell on a terminal, in the UTF-8 locale the session asks for.
        EXPECT_TRUE(driver.command(QStringLiteral("echo \"term=$TERM\"")).contains(QLatin1String("term=xterm-256color")));
        driver.transport->disconnect();
        // A disconnect asked for by this side is not reported as a termination.
        EXPECT_TRUE(driver.terminations.empty());
    }
}

TEST_F(EmbeddedTransportIntegration, ResizeReachesTheRemoteTerminal)
{
    Driver driver(make());
    waitFor(driver.transport->connect({80, 24}));
    // stty prints rows before columns, the reverse of the size given to connect: {80, 24} reads
    // back as "24 80".
    EXPECT_TRUE(driver.command(QStringLiteral("stty size")).contains(QLatin1String("24 80")));
    driver.transport->resize({132, 40});
    // The same size a second time must leave the session working and the size unchanged.
    driver.transport->resize({132, 40});
    EXPECT_TRUE(driver.command(QStringLiteral("stty size")).contains(QLatin1String("40 132")));
    driver.transport->disconnect();
}

TEST_F(EmbeddedTransportIntegration, LargeOutputArrivesInOrder)
{
    Driver driver(make());
    waitFor(driver.transport->connect({80, 24}));
    const QString listing = driver.command(QStringLiteral("seq 1 20000"));
    // Without the shell's own escape sequences (bracketed paste, title).
    QString plain = listing;
    // The first alternative takes escape sequences that end in a letter, such as colours and
    // modes; the second takes title sequences, which run up to a BEL.
    plain.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07")));
    plain.remove(QLatin1Char('\r'));
    const QStringList lines = plain.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList numbers;
    // Keeps the lines that are a number as a whole, which leaves out the prompt, the echoed
    // command and the marker.
    for (const QString& line : lines) {
        bool isNumber = false;
        line.toInt(&isNumber);
        if (isNumber)
            numbers << line;
    }
    // The exact count shows lost or repeated lines; the loop after it then checks the order, index
    // 0 holding 1 and index 19999 holding 20000.
    ASSERT_EQ(numbers.size(), 20000) << listing.left(300).toStdString() << "..." << listing.right(200).toStdString();
    for (int i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers.at(i).toInt(), i + 1);
    driver.transport->disconnect();
}

TEST_F(EmbeddedTransportIntegration, ExitStatusEndsTheSessionOnce)
{
    Driver driver(make());
    waitFor(driver.transport->connect({80, 24}));
    driver.transport->send("exit 3\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.terminations.empty(); }, 15000));
    EXPECT_TRUE(holdsFor([&] { return driver.terminations.size() == 1; }, 200)) << "a second termination";
    ASSERT_EQ(driver.terminations.size(), 1u);
    EXPECT_EQ(driver.terminations.front(),
              (TerminalTermination{3, std::nullopt, QStringLiteral("Remote shell exited")}));
    EXPECT_FALSE(driver.transport->isConnected());
    // Once the shell has exited, input is refused with an exception and not silently dropped.
    EXPECT_THROW(driver.transport->send("x"), DesktopEmbeddedSSHError);
    // Disconnecting a session that has already ended is allowed and adds no second termination.
    driver.transport->disconnect();
    EXPECT_EQ(driver.terminations.size(), 1u);
}

TEST_F(EmbeddedTransportIntegration, ASignalEndsTheSessionWithoutExitCode)
{
    Driver driver(make());
    waitFor(driver.transport->connect({80, 24}));
    // $$ is the shell's own process id, and KILL can't be caught, so the shell dies without an
    // exit status to send.
    driver.transport->send("kill -KILL $$\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.terminations.empty(); }, 15000));
    EXPECT_TRUE(holdsFor([&] { return driver.terminations.size() == 1; }, 200)) << "a second termination";
    ASSERT_EQ(driver.terminations.size(), 1u);
    // This end is told by its message alone: neither an exit code nor a signal is filled in.
    EXPECT_FALSE(driver.terminations.front().exitCode.has_value());
    EXPECT_FALSE(driver.terminations.front().signal.has_value());
    EXPECT_TRUE(driver.terminations.front().message.has_value());
}

TEST_F(EmbeddedTransportIntegration, AnotherHostKeyIsRefusedInTheHandshake)
{
    // The fixture's pins are dropped first, so they don't overlap with the foreign ones set next.
    pins_.reset();
    ScopedPins pins(*sshd_, foreignHostKey());
    NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
    // Pin and credentials name the same foreign key, so the mismatch can only come from the key
    // the server presents.
    credentials.hostPublicKey = foreignHostKey();
    Driver driver(std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd_), credentials, EraseMode::delete_));
    try {
        waitFor(driver.transport->connect({80, 24}));
        // Reached only when connect returns without throwing; an exception of another type leaves
        // the test and fails it too.
        ADD_FAILURE();
    } catch (const DesktopEmbeddedSSHError& error) {
        EXPECT_EQ(error, DesktopEmbeddedSSHError::connectionFailed(
                             TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch).userMessage()));
    }
    EXPECT_FALSE(driver.transport->isConnected());
    // A host key mismatch must not count as a refused password, since the two call for different
    // answers from the user.
    EXPECT_FALSE(driver.transport->passwordRefused());
}

TEST_F(EmbeddedTransportIntegration, ARefusedPasswordIsToldApartFromOtherFailures)
{
    NativeSSHClient::Credentials wrong = credentialsOf(*sshd_);
    wrong.password += QStringLiteral("-wrong");
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd_), wrong, EraseMode::delete_);
    try {
        waitFor(transport->connect({80, 24}));
        ADD_FAILURE();
    } catch (const DesktopEmbeddedSSHError& error) {
        // The login's own text, with no second prefix.
        EXPECT_EQ(error.userMessage(), SSHConnectionError(SSHConnectionError::Kind::passwordRefused).userMessage());
    }
    EXPECT_TRUE(transport->passwordRefused());

    auto right = make();
    waitFor(right->connect({80, 24}));
    EXPECT_FALSE(right->passwordRefused());
    right->disconnect();
}

TEST_F(EmbeddedTransportIntegration, ChecksBeforeTheNetworkLeaveTheTransportIdle)
{
    // Port 0 is turned down with the client's own error type, not wrapped as a transport error.
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(ServerEndpoint{sshd_->host(), 0},
                                                                    credentialsOf(*sshd_), EraseMode::delete_);
    EXPECT_THROW(waitFor(transport->connect({80, 24})), NativeSSHClient::Error);
    EXPECT_THROW(transport->send("x"), DesktopEmbeddedSSHError);

    NativeSSHClient::Credentials unpinned = credentialsOf(*sshd_);
    // Without a host key in the credentials, connect ends in a trust error of its own type, apart
    // from a mismatch found in the handshake.
    unpinned.hostPublicKey = std::nullopt;
    auto other = std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd_), unpinned, EraseMode::delete_);
    try {
        waitFor(other->connect({80, 24}));
        ADD_FAILURE();
    } catch (const DesktopSSHHostTrustError& error) {
        EXPECT_EQ(error.value(), DesktopSSHHostTrustError::Case::unapproved);
    }
    EXPECT_FALSE(other->isConnected());
}

TEST_F(EmbeddedTransportIntegration, DisconnectDuringConnectIsCancellation)
{
    SilentListener listener;
    ScopedPins pins(*sshd_);
    // Answers with the server's key for whatever host and port is asked, because the listener has
    // a port of its own; connect can then go on to wait for the silent peer.
    setHostKeyPinLookup([key = sshd_->hostKey()](const QString&, qint64) { return std::optional<QString>(key); });
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(ServerEndpoint{QStringLiteral("127.0.0.1"), listener.port()},
                                                                    credentialsOf(*sshd_), EraseMode::delete_);
    Driver driver(transport);
    const QObject frame; // the timer ends with this frame, whenever the connect ends
    QTimer::singleShot(300, &frame, [&] { transport->disconnect(); });
    EXPECT_THROW(waitFor(transport->connect({80, 24})), CancellationError);
    // The cancelled connect is told by its exception alone; the termination callback stays quiet.
    EXPECT_TRUE(holdsFor([&] { return driver.terminations.empty(); }, 100));
}

TEST_F(EmbeddedTransportIntegration, DroppingTheTransportDuringConnectIsSafe)
{
    SilentListener listener;
    setHostKeyPinLookup([key = sshd_->hostKey()](const QString&, qint64) { return std::optional<QString>(key); });
    // No Driver here: it would hold a second reference, and the reset in the timer has to drop the
    // test's only one.
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(ServerEndpoint{QStringLiteral("127.0.0.1"), listener.port()},
                                                                    credentialsOf(*sshd_), EraseMode::delete_);
    QCoro::Task<void> connecting = transport->connect({80, 24});
    const QObject frame;
    QTimer::singleShot(200, &frame, [&] {
        transport->disconnect();
        transport.reset();
    });
    // The task was started before the timer and is awaited here, so the transport is released
    // while its connect is still suspended.
    EXPECT_THROW(waitFor(std::move(connecting)), CancellationError);
    EXPECT_FALSE(transport);
}

// A remote flood while the terminal takes nothing: the worker reads ahead only
// up to the bound, Ctrl-C still reaches the remote side while reading is
// paused, and once the terminal takes output again the prompt follows.
TEST_F(EmbeddedTransportIntegration, AFloodPausesReadingWhileInputStillGoesOut)
{
    auto transport = make();
    QByteArray tail;
    qint64 delivered = 0;
    transport->setOnBytes([&tail, &delivered](const QByteArray& bytes) {
        delivered += bytes.size();
        tail.append(bytes);
        // Past 256 KiB only the last 64 KiB are kept. That holds the flood's memory down, and a
        // marker that arrives last is still found; the full amount is counted in delivered.
        if (tail.size() > 256 * 1024)
            tail = tail.right(64 * 1024);
    });
    transport->setOnTermination([](const TerminalTermination&) {});
    waitFor(transport->connect({80, 24}));
    transport->send("echo RE\"\"ADY\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tail.contains("READY"); }, 15000));

    const QByteArray user = sshd_->username().toUtf8();
    // The server runs on this machine, so a local pgrep sees the remote side's processes. It exits
    // with 0 on a match, and the call runs no event loop, so it delivers no output.
    const auto remoteFloodRuns = [&] {
        const QByteArray check = "pgrep -u '" + user + "' -x yes >/dev/null";
        return std::system(check.constData()) == 0;
    };
    transport->send("yes 'tarnwick 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n");
    // The main thread is busy: nothing is delivered meanwhile.
    QThread::msleep(1500);
    // The pause mark plus a 256 KiB allowance for output taken in beyond it.
    constexpr qsizetype bound = TerminalOutputBacklog::pauseReadingAbove + 256 * 1024;
    EXPECT_GT(transport->queuedOutputBytes(), TerminalOutputBacklog::resumeReadingBelow);
    EXPECT_LE(transport->largestQueuedOutputBytes(), bound);
    ASSERT_TRUE(remoteFloodRuns());

    // Byte 3 is Ctrl-C: the remote terminal turns it into an interrupt for the running command.
    transport->send("\x03");
    QElapsedTimer waited;
    waited.start();
    // Sleeps and does not use qWaitFor, whose event loop would deliver output and drain the queue,
    // so that reading might resume before the interrupt is proven.
    while (remoteFloodRuns() && waited.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_FALSE(remoteFloodRuns()) << "Ctrl-C did not reach the remote side while reading was paused";
    // Still above the resume mark, so the interrupt got through without the backlog having
    // drained.
    EXPECT_GT(transport->queuedOutputBytes(), TerminalOutputBacklog::resumeReadingBelow);

    // The remote shell works out 6*7 and prints MARK-42, which the echo of the typed line doesn't
    // contain.
    transport->send("echo MA\"\"RK-$((6*7))\n");
    // The prompt comes after all the flood the SSH window, the socket
    // buffers and the backlog still hold, delivered a slice per turn: on a
    // loaded machine that takes a while, so the wait goes on while output
    // keeps arriving.
    for (qint64 seen = -1; !tail.contains("MARK-42") && delivered != seen;) {
        seen = delivered;
        (void)QTest::qWaitFor([&] { return tail.contains("MARK-42"); }, 30000);
    }
    EXPECT_TRUE(tail.contains("MARK-42")) << delivered << " bytes delivered, ending with: "
                                          << tail.right(200).toStdString();
    // The largest size is a peak, so this second check covers the draining as well.
    EXPECT_LE(transport->largestQueuedOutputBytes(), bound);
    transport->disconnect();
}

TEST_F(EmbeddedTransportIntegration, AStalledServerFailsAtTheSetupLimit)
{
    SilentListener listener;
    setHostKeyPinLookup([key = sshd_->hostKey()](const QString&, qint64) { return std::optional<QString>(key); });
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(ServerEndpoint{QStringLiteral("127.0.0.1"), listener.port()},
                                                                    credentialsOf(*sshd_), EraseMode::delete_);
    // Set before connect, which is the step it limits.
    transport->setSetupLimit(std::chrono::milliseconds(600));
    QElapsedTimer timer;
    timer.start();
    try {
        waitFor(transport->connect({80, 24}));
        ADD_FAILURE();
    } catch (const DesktopEmbeddedSSHError& error) {
        EXPECT_EQ(error, DesktopEmbeddedSSHError::connectionFailed(
                             SSHConnectionError(SSHConnectionError::Kind::timeout).userMessage()));
    }
    // Far above the 600 ms limit, so a slow machine passes while a connect that ignores the limit
    // for long does not.
    EXPECT_LT(timer.elapsed(), 8000);
}

} // namespace
} // namespace tw::test
