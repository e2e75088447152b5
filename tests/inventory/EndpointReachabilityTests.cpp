/*
 * Runs EndpointReachabilityTest::test against real sockets on the loopback interface and checks
 * both its answer and how long it took. A test builds a record with serverAt, passes it to runTest
 * and compares the elapsed time with limits that tell an immediate answer from an expired timeout.
 * QTcpServer plays the port that answers, and SaturatedListener the one that stays silent.
 */
#include "inventory/EndpointReachabilityTest.h"

#include "foundation/Async.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;
using namespace std::chrono_literals;

namespace {

// The port is a qint64, so a record can carry values no socket accepts, such as -5 or 1'000'000.
ManagedServer serverAt(const QString& host, qint64 port = 22)
{
    ManagedServer server;
    server.id = QUuid::createUuid();
    server.name = QStringLiteral("probe");
    server.kind = ServerKind::linux;
    server.host = host;
    server.port = port;
    return server;
}

struct Timed {
    bool result;
    qint64 elapsedMs;
};

// Blocks until the task ends; the clock starts before the task is created, so its whole run is
// counted.
Timed runTest(const ManagedServer& server, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    const bool result = waitFor(EndpointReachabilityTest::test(server, timeout));
    return {result, clock.elapsed()};
}

// A listening socket whose accept queue is full: further connection attempts
// get no answer and stay pending, as with a host that drops packets.
class SaturatedListener {
public:
    // sin_port stays 0, so the system picks a free port and getsockname reads it back. If setup
    // fails, the constructor returns early with port_ still 0, which the tests check before going
    // on.
    SaturatedListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd_, 0) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the queue; these connections are never accepted.
        for (int i = 0; i < 2; ++i) {
            auto* filler = new QTcpSocket;
            filler->connectToHost(QHostAddress::LocalHost, port_);
            // The result is ignored: a filler that gets no answer because the queue is already
            // full just costs 300 ms.
            filler->waitForConnected(300);
            fillers_.push_back(filler);
        }
    }
    ~SaturatedListener()
    {
        qDeleteAll(fillers_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    QList<QTcpSocket*> fillers_;
};

} // namespace

TEST(EndpointReachabilityTest, ListeningPortAnswersTrueAtOnce)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const auto timed = runTest(serverAt(QStringLiteral("127.0.0.1"), listener.serverPort()), 5s);
    EXPECT_TRUE(timed.result);
    // Far below the 5 s timeout, so the answer came from the connection and not from waiting.
    EXPECT_LT(timed.elapsedMs, 2000);

    // The port written in the host text wins over the record's port.
    const auto viaText = runTest(serverAt(QStringLiteral("root@127.0.0.1:%1").arg(listener.serverPort()), 1), 5s);
    EXPECT_TRUE(viaText.result);
}

TEST(EndpointReachabilityTest, BracketedIPv6LoopbackIsReached)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_TRUE(runTest(serverAt(QStringLiteral("[::1]:%1").arg(listener.serverPort())), 5s).result);
}

TEST(EndpointReachabilityTest, ClosedPortAnswersFalseQuickly)
{
    // Declared outside the block because the listener must be destroyed, and its port closed,
    // before the test connects there.
    quint16 port = 0;
    {
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        port = listener.serverPort();
    }
    const auto timed = runTest(serverAt(QStringLiteral("127.0.0.1"), port), 5s);
    EXPECT_FALSE(timed.result);
    EXPECT_LT(timed.elapsedMs, 2000);
}

TEST(EndpointReachabilityTest, UnansweredConnectionGivesFalseWhenTheTimeoutPasses)
{
    SaturatedListener listener;
    ASSERT_NE(listener.port(), 0);
    const auto timed = runTest(serverAt(QStringLiteral("127.0.0.1"), listener.port()), 400ms);
    EXPECT_FALSE(timed.result);
    // The lower bound leaves 50 ms of slack under the 400 ms timeout.
    EXPECT_GE(timed.elapsedMs, 350);
    EXPECT_LT(timed.elapsedMs, 3000);
}

TEST(EndpointReachabilityTest, PortsOutOfRangeAreClampedOrRefusedAtOnce)
{
    QTcpServer top;
    // Listening on the highest port makes clamping visible: 70000 in the text and 1'000'000 in the
    // record both reach 65535.
    if (top.listen(QHostAddress::LocalHost, 65535)) {
        EXPECT_TRUE(runTest(serverAt(QStringLiteral("127.0.0.1:70000")), 5s).result);
        EXPECT_TRUE(runTest(serverAt(QStringLiteral("127.0.0.1"), 1'000'000), 5s).result);
    } else {
        EXPECT_FALSE(runTest(serverAt(QStringLiteral("127.0.0.1:70000")), 2s).result);
    }

    // Ports below 1 and blank hosts give false within 500 ms, without using up the 5 s timeout.
    for (const auto& server : {serverAt(QStringLiteral("127.0.0.1:0")), serverAt(QStringLiteral("127.0.0.1"), -5),
                               serverAt(QString(), 22), serverAt(QStringLiteral("  "), 22)}) {
        const auto timed = runTest(server, 5s);
        EXPECT_FALSE(timed.result) << server.host.toStdString() << " " << server.port;
        EXPECT_LT(timed.elapsedMs, 500);
    }
}

TEST(EndpointReachabilityTest, NameThatDoesNotResolveGivesFalse)
{
    // The .invalid domain is reserved and never resolves in public DNS.
    const auto timed = runTest(serverAt(QStringLiteral("no-such-host.invalid"), 22), 3s);
    EXPECT_FALSE(timed.result);
    EXPECT_LT(timed.elapsedMs, 4000);
}

TEST(EndpointReachabilityTest, ConcurrentTestsAreIndependent)
{
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost));
    SaturatedListener silent;
    ASSERT_NE(silent.port(), 0);

    // Both tasks are started before the first co_await, so they overlap. The lambda captures by
    // reference; waitFor keeps the sockets and the lambda alive until the task ends.
    auto both = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        auto slow = EndpointReachabilityTest::test(serverAt(QStringLiteral("127.0.0.1"), silent.port()), 400ms);
        auto fast = EndpointReachabilityTest::test(serverAt(QStringLiteral("127.0.0.1"), open.serverPort()), 5s);
        const bool fastResult = co_await std::move(fast);
        const bool slowResult = co_await std::move(slow);
        co_return std::pair{fastResult, slowResult};
    };
    const auto [fast, slow] = waitFor(both());
    EXPECT_TRUE(fast);
    EXPECT_FALSE(slow);
}
