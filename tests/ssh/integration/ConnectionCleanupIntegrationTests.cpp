// What a connection leaves behind once it is over, whichever way it ended:
// the test process's open descriptors and the loopback sshd's connection
// processes (an authenticated one shows as "sshd: user@notty") must return
// to where they were.

#include "ssh/integration/SshdTestSupport.h"
#include "ssh/SilentListener.h"
#include "support/TestSupport.h"

#include "foundation/Async.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKeyProbe.h"

#include <QFile>
#include <QTest>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>

namespace tw::test {
namespace {

int openDescriptorCount()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count - 1; // the listing's own descriptor
}

// The processes whose parent is `parent`.
int childProcessCount(int parent)
{
    DIR* directory = ::opendir("/proc");
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        bool isNumber = false;
        name.toInt(&isNumber);
        if (!isNumber)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the command may hold spaces and
        // parentheses, so the fields are read after the last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == parent)
            ++count;
    }
    ::closedir(directory);
    return count;
}

struct Footprint {
    int descriptors = 0;
    int serverSessions = 0;
    friend bool operator==(const Footprint&, const Footprint&) = default;
};

class ConnectionCleanupIntegration : public SshdLoginTest {
protected:
    Footprint footprint() const
    {
        return Footprint{openDescriptorCount(), childProcessCount(sshd_->serverProcessID())};
    }

    // Runs the case once to warm up what the process creates on first use
    // (worker threads, the watchdog), then three more times: afterwards the
    // footprint must settle where it was before those three.
    void expectNothingLeftBehind(const char* name, const std::function<void()>& run)
    {
        SCOPED_TRACE(name);
        run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return childProcessCount(sshd_->serverProcessID()) == 0; }, 15000))
            << "the warm-up connection stays open on the server";
        // The warm-up's own socket may close a moment after the server's
        // session ends: the baseline is taken once the count holds still.
        Footprint before = footprint();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                before = footprint();
                return holdsFor([&] { return footprint() == before; }, 500);
            },
            15000))
            << "the warm-up's descriptors never settle";
        for (int round = 0; round < 3; ++round)
            run();
        Footprint after;
        const bool settled = QTest::qWaitFor(
            [&] {
                after = footprint();
                return after == before;
            },
            15000);
        EXPECT_TRUE(settled) << "descriptors " << before.descriptors << " -> " << after.descriptors
                             << ", server sessions " << before.serverSessions << " -> " << after.serverSessions;
    }

    NativeSSHClient::Credentials wrongPassword() const
    {
        NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
        credentials.password += QStringLiteral("-wrong");
        return credentials;
    }
};

TEST_F(ConnectionCleanupIntegration, CommandRunsAndTheirFailuresCloseEverything)
{
    const ServerEndpoint endpoint = endpointOf(*sshd_);
    // The login test of the server editor.
    expectNothingLeftBehind("login and one command", [&] {
        EXPECT_EQ(waitFor(NativeSSHClient::run(QStringLiteral("printf tarnwick-ssh-ok"), endpoint, credentialsOf(*sshd_),
                                               15)),
                  QStringLiteral("tarnwick-ssh-ok"));
    });
    expectNothingLeftBehind("streamed command", [&] {
        const auto output = waitFor(NativeSSHClient::stream(QStringLiteral("echo streamed"), endpoint,
                                                            credentialsOf(*sshd_), 15, 1024));
        EXPECT_EQ(output.standardOutput, QByteArray("streamed\n"));
    });
    expectNothingLeftBehind("refused password", [&] {
        EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("true"), endpoint, wrongPassword(), 15)),
                     NativeSSHClient::Error);
    });
    expectNothingLeftBehind("host key other than the pin", [&] {
        {
            const ScopedPins otherPin(*sshd_, foreignHostKey());
            NativeSSHClient::Credentials credentials = credentialsOf(*sshd_);
            credentials.hostPublicKey = foreignHostKey();
            EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("true"), endpoint, credentials, 15)),
                         NativeSSHClient::Error);
        }
        pins_.emplace(*sshd_);
    });
    expectNothingLeftBehind("stopped while the command runs", [&] {
        std::stop_source stop;
        const QObject frame; // the timer ends with this frame, whenever the run ends
        QTimer::singleShot(1500, &frame, [&] { stop.request_stop(); });
        EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("sleep 30"), endpoint, credentialsOf(*sshd_), 60,
                                                  std::nullopt, stop.get_token())),
                     CancellationError);
    });
    expectNothingLeftBehind("command past its timeout", [&] {
        EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("sleep 30"), endpoint, credentialsOf(*sshd_), 1.5)),
                     NativeSSHClient::Error);
    });
}

TEST_F(ConnectionCleanupIntegration, ProbesAndAbortedHandshakesCloseEverything)
{
    expectNothingLeftBehind("host-key probe", [&] {
        EXPECT_FALSE(waitFor(SSHHostKeyProbe::fetch(sshd_->host(), sshd_->port())).publicKey.isEmpty());
    });

    // A server that accepts and never speaks: the handshake is cut short.
    const SilentListener listener;
    ASSERT_TRUE(listener.isListening());
    expectNothingLeftBehind("handshake stopped by the caller", [&] {
        std::stop_source stop;
        const QObject frame;
        QTimer::singleShot(300, &frame, [&] { stop.request_stop(); });
        EXPECT_THROW(waitFor(SSHHostKeyProbe::fetch(QStringLiteral("127.0.0.1"), listener.port(), stop.get_token())),
                     CancellationError);
    });
    expectNothingLeftBehind("handshake past its time limit", [&] {
        EXPECT_THROW(waitFor(SSHHostKeyProbe::fetch(QStringLiteral("127.0.0.1"), listener.port(), {},
                                                    std::chrono::milliseconds(300))),
                     SSHConnectionError);
    });
}

TEST_F(ConnectionCleanupIntegration, TerminalSessionsCloseEverything)
{
    const auto make = [&](NativeSSHClient::Credentials credentials) {
        return std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd_), std::move(credentials),
                                                             NativeSSHClient::TerminalEraseMode::delete_);
    };
    expectNothingLeftBehind("disconnected by the user", [&] {
        auto transport = make(credentialsOf(*sshd_));
        waitFor(transport->connect({80, 24}));
        transport->disconnect();
    });
    expectNothingLeftBehind("ended by the remote shell", [&] {
        auto transport = make(credentialsOf(*sshd_));
        bool ended = false;
        transport->setOnTermination([&](const TerminalTermination&) { ended = true; });
        waitFor(transport->connect({80, 24}));
        transport->send("exit\n");
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 15000));
    });
    expectNothingLeftBehind("refused password", [&] {
        auto transport = make(wrongPassword());
        EXPECT_THROW(waitFor(transport->connect({80, 24})), DesktopEmbeddedSSHError);
    });
}

} // namespace
} // namespace tw::test
