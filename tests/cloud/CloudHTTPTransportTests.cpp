/*
 * Runs the cloud HTTP transport against a TLS server that lives in the test process and answers
 * from routes each test sets up. A request goes through a small coroutine that turns an answer, a
 * cloud error or a cancellation into one value, and the test then compares that value with what
 * the server recorded. The server works on the test's own thread, so a test that waits must keep
 * that thread's events running; the transport sends from a thread of its own. Beside answers and
 * errors the tests watch connection counts, request order and resuming threads, because reuse,
 * repeats and thread changes show only there. Further tests put a tunnelling proxy, an HTTP/2
 * server or a child process in the path.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudTestTLSServer.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <variant>

namespace tw {
namespace {

using test::CloudTestTLSServer;
using test::TLSRoute;

// What a send ended in: the answer, the cloud error, or a cancellation.
struct Cancelled {};
using Outcome = std::variant<CloudHTTPResponse, CloudError, Cancelled>;

// The task starts running when it is called, not when it is awaited, so a test can hold several at
// once and have them all in flight. Request and stop token are taken by value and live in the
// suspended frame; the transport is only referred to. An exception of another type is not caught
// here and passes on to whoever awaits the task.
QCoro::Task<Outcome> settled(CloudHTTPTransport& transport, CloudHTTPRequest request, qint64 cap, std::stop_token stop)
{
    try {
        co_return co_await transport.send(std::move(request), cap, std::move(stop));
    } catch (const CloudError& error) {
        co_return error;
    } catch (const CancellationError&) {
        co_return Cancelled{};
    }
}

// Waits in a nested event loop and does not block the thread. The test server answers on this same
// thread, so a blocking wait would keep it from ever replying.
Outcome sendAndWait(CloudHTTPTransport& transport, CloudHTTPRequest request, qint64 cap, std::stop_token stop = {})
{
    return QCoro::waitFor(settled(transport, std::move(request), cap, std::move(stop)));
}

// The outcome and the thread the caller resumed on.
struct Landed {
    Outcome outcome;
    QThread* thread = nullptr;
};

QCoro::Task<Landed> settledWhere(CloudHTTPTransport& transport, CloudHTTPRequest request, qint64 cap,
                                 std::stop_token stop = {})
{
    // The thread is read after the wait has ended, so it is the one the coroutine resumed on, not
    // the one it started on.
    Outcome outcome = co_await settled(transport, std::move(request), cap, std::move(stop));
    co_return Landed{std::move(outcome), QThread::currentThread()};
}

// Empty for an answer and for a cancellation alike. Comparing the result with an expected error
// therefore fails for both, with no separate check of the variant.
std::optional<CloudError> errorOf(const Outcome& outcome)
{
    if (const auto* error = std::get_if<CloudError>(&outcome))
        return *error;
    return std::nullopt;
}

// Each test gets a new server and a new transport, so connection counts and recorded requests
// start at zero and can be compared with exact numbers.
class CloudHTTPTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use the
        // transport without checking that it was made.
        if (const auto failure = server.start())
            GTEST_FAIL() << failure->toStdString();
        // The program's own limits: a handshake on a busy machine may take
        // longer than a limit short enough for a test to wait for.
        transport = std::make_unique<URLSessionCloudTransport>(configurationFor());
    }

    CloudTransportConfiguration configurationFor() const
    {
        CloudTransportConfiguration configuration;
        // The server's certificate comes from its own test authority, which no system store knows;
        // without this entry the handshake fails, as one test below checks on purpose.
        configuration.extraCertificateAuthorities = {server.authority()};
        // Set explicitly because a transport without a configured proxy follows the system's
        // settings, and a proxy in the environment would change what these tests measure.
        configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return configuration;
    }

    // A transport with short limits, for the tests of the limits. Whatever
    // such a test expects to come back must not need them: it goes on a
    // connection already kept, or the limit is the program's.
    std::unique_ptr<URLSessionCloudTransport>
    limited(std::chrono::milliseconds idle,
            std::chrono::milliseconds total = CloudTransportConfiguration{}.totalTimeout) const
    {
        // The result is a transport of its own with its own connections. It cannot use one the
        // fixture's transport has kept, so its first request pays for a handshake under the short
        // limit.
        CloudTransportConfiguration configuration = configurationFor();
        configuration.idleTimeout = idle;
        configuration.totalTimeout = total;
        return std::make_unique<URLSessionCloudTransport>(configuration);
    }

    CloudHTTPRequest get(const QByteArray& path) const
    {
        CloudHTTPRequest request;
        // The method is left at its default, which the routes registered under GET rely on. Tests
        // for other methods set it on the returned request.
        request.url = QUrl(server.origin() + QString::fromLatin1(path));
        return request;
    }

    CloudTestTLSServer server;
    // Declared after the server and therefore destroyed before it, so the transport and its thread
    // are gone while the server still exists.
    std::unique_ptr<URLSessionCloudTransport> transport;
};

// Fixes the limits a transport gets when nothing is configured. Other tests count on them: they
// wait well under 30 seconds to tell a prompt end from one caused by a limit.
TEST(CloudHTTPTransportDefaults, ProgramLimitsAreThirtySecondsIdleAndSixtyInTotal)
{
    const URLSessionCloudTransport transport;
    EXPECT_EQ(transport.configuration().idleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(transport.configuration().totalTimeout, std::chrono::seconds(60));
}

TEST_F(CloudHTTPTransportTest, RefusesBadCapsAndNonHTTPSURLsWithoutSending)
{
    struct Case {
        QString url;
        qint64 cap;
    };
    const QString origin = server.origin();
    // Each case has one fault. The bad caps come with a good URL, and the bad URLs, by scheme, by
    // lacking one or by being empty, come with a good cap.
    const std::vector<Case> cases = {
        {origin + "/v1/a", 0},
        {origin + "/v1/a", -1},
        {QStringLiteral("http://127.0.0.1:%1/v1/a").arg(server.port()), 1024},
        {QStringLiteral("ftp://127.0.0.1:%1/v1/a").arg(server.port()), 1024},
        {QStringLiteral("127.0.0.1/v1/a"), 1024},
        {QString(), 1024},
    };
    for (const Case& item : cases) {
        CloudHTTPRequest request;
        request.url = QUrl(item.url, QUrl::StrictMode);
        const Outcome outcome = sendAndWait(*transport, request, item.cap);
        EXPECT_EQ(errorOf(outcome), CloudError::invalidRequest()) << item.url.toStdString() << " cap " << item.cap;
    }
    // Gives the server a chance to take in a connection that had been opened after all; without it
    // the count below could be zero merely because nobody had looked.
    test::processPendingEvents();
    EXPECT_EQ(server.connectionCount(), 0) << "nothing may reach the network";
}

TEST_F(CloudHTTPTransportTest, EveryStatusIsAResultAndARedirectIsNeverFollowed)
{
    TLSRoute redirect;
    redirect.status = 302;
    redirect.reason = "Found";
    redirect.body = "moved";
    redirect.contentType = "text/plain";
    // The target is a live route on the same server, so a transport that followed the redirect
    // would leave a visible request for it.
    redirect.headers = {{"Location", server.origin().toLatin1() + "/elsewhere"}};
    server.setRoute("GET", "/v1/redirect", redirect);
    TLSRoute elsewhere;
    elsewhere.body = "should never be read";
    server.setRoute("GET", "/elsewhere", elsewhere);
    TLSRoute failing;
    failing.status = 500;
    failing.reason = "Internal Server Error";
    failing.body = R"({"error":"boom"})";
    server.setRoute("GET", "/v1/failing", failing);
    TLSRoute challenge;
    challenge.status = 401;
    challenge.reason = "Unauthorized";
    // A challenge that an HTTP stack could take up by itself. Here it has to come back as an
    // ordinary 401 with its body.
    challenge.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}};
    challenge.body = "no";
    server.setRoute("GET", "/v1/challenge", challenge);
    TLSRoute html;
    html.contentType = "text/html";
    html.body = "<html></html>";
    server.setRoute("GET", "/v1/html", html);

    struct Case {
        QByteArray path;
        int status;
        QByteArray body;
    };
    // The unknown path has no route; the server answers it with 404 and an empty JSON object, and
    // that is a result like the others.
    const std::vector<Case> cases = {
        {"/v1/redirect", 302, "moved"},
        {"/v1/failing", 500, R"({"error":"boom"})"},
        {"/v1/challenge", 401, "no"},
        {"/v1/html", 200, "<html></html>"},
        {"/v1/unknown", 404, "{}"},
    };
    for (const Case& item : cases) {
        const Outcome outcome = sendAndWait(*transport, get(item.path), 4096);
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << item.path.toStdString();
        EXPECT_EQ(response->statusCode, item.status) << item.path.toStdString();
        EXPECT_EQ(response->body, item.body) << item.path.toStdString();
    }
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/elsewhere") << "the redirect's target was contacted";
    // The last request went out after the challenge, so it would show credentials that the
    // transport had begun to attach by itself. The server keeps header names in lower case.
    EXPECT_FALSE(server.requests().last().headers.contains("authorization"));
}

TEST_F(CloudHTTPTransportTest, CapsHoldOnTheAnnouncedAndOnTheReadLength)
{
    // The boundary is tested from both sides: 100000 bytes must pass and 100001 must not. A body
    // of known length can be refused from its announcement alone.
    constexpr qint64 cap = 100000;
    TLSRoute announcedOver;
    announcedOver.body = QByteArray(cap + 1, 'a');
    server.setRoute("GET", "/v1/announced-over", announcedOver);
    TLSRoute announcedExact;
    announcedExact.body = QByteArray(cap, 'b');
    server.setRoute("GET", "/v1/announced-exact", announcedExact);
    TLSRoute unannouncedExact;
    // Sends the body with neither a length nor chunks, so only the end of the connection marks its
    // end.
    unannouncedExact.unannounced = true;
    unannouncedExact.body = QByteArray(cap, 'c');
    server.setRoute("GET", "/v1/unannounced-exact", unannouncedExact);
    TLSRoute unannouncedOver = unannouncedExact;
    unannouncedOver.body = QByteArray(cap + 1, 'd');
    server.setRoute("GET", "/v1/unannounced-over", unannouncedOver);
    // Announces a small body, then keeps sending: the read length decides.
    TLSRoute lyingLength;
    lyingLength.announcedLength = 10;
    lyingLength.body = QByteArray(cap + 1, 'e');
    server.setRoute("GET", "/v1/lying", lyingLength);

    struct Case {
        QByteArray path;
        std::optional<qint64> length; // none: the error below
        CloudError error = CloudError::responseTooLarge();
    };
    const std::vector<Case> cases = {
        {"/v1/announced-over", std::nullopt},
        {"/v1/announced-exact", cap},
        // An answer that ends with its connection could have been cut
        // anywhere: without a length or chunks it is no answer.
        {"/v1/unannounced-exact", std::nullopt, CloudError::invalidResponse()},
        {"/v1/unannounced-over", std::nullopt, CloudError::invalidResponse()},
    };
    for (const Case& item : cases) {
        const Outcome outcome = sendAndWait(*transport, get(item.path), cap);
        if (item.length) {
            const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
            // The fallback only gives the message something to print. If the outcome was a
            // cancellation there is no error to show, and the text then reads as an invalid
            // request.
            ASSERT_NE(response, nullptr) << item.path.toStdString() << " " << errorOf(outcome).value_or(CloudError::invalidRequest());
            EXPECT_EQ(response->body.size(), *item.length) << item.path.toStdString();
        } else {
            EXPECT_EQ(errorOf(outcome), item.error) << item.path.toStdString();
        }
    }
    // No more than the announced length is read; the answer is then the
    // announced bytes, never more than the cap.
    const Outcome lying = sendAndWait(*transport, get("/v1/lying"), cap);
    // The test accepts either an answer or an error for this server. It only insists that an
    // answer does not exceed the cap.
    if (const auto* response = std::get_if<CloudHTTPResponse>(&lying)) {
        EXPECT_LE(response->body.size(), cap);
    }
}

TEST_F(CloudHTTPTransportTest, ConnectionFailuresAreNetworkUnavailable)
{
    // The headers come and the body does not, so here the idle limit of 400 ms is the one that
    // ends the request.
    TLSRoute stalled;
    stalled.stallMs = 600000; // its body never comes while the test runs
    stalled.body = "late";
    server.setRoute("GET", "/v1/stalled", stalled);
    TLSRoute slow;
    // Steady bytes keep the idle limit of 400 ms at bay; the total limit of
    // 1.5 s ends it, long before its last byte.
    slow.body = QByteArray(200, 'x');
    // Ten bytes every 150 ms make 200 bytes last about 3 s, twice the total limit of 1.5 s, while
    // each pause stays well below the idle limit of 400 ms.
    slow.trickleBytes = 10;
    slow.trickleIntervalMs = 150;
    server.setRoute("GET", "/v1/slow", slow);
    TLSRoute truncated;
    // Of 500 announced bytes only 20 come. Because the length was announced, the loss can be
    // noticed and counts as a network failure, unlike an answer that announced nothing, which
    // counts as invalid.
    truncated.announcedLength = 500;
    truncated.body = QByteArray(20, 't');
    server.setRoute("GET", "/v1/truncated", truncated);

    const auto limits = limited(std::chrono::milliseconds(400), std::chrono::milliseconds(1500));
    for (const QByteArray& path : {QByteArray("/v1/stalled"), QByteArray("/v1/slow")}) {
        const Outcome outcome = sendAndWait(*limits, get(path), 4096);
        EXPECT_EQ(errorOf(outcome), CloudError::networkUnavailable()) << path.toStdString();
    }
    EXPECT_EQ(errorOf(sendAndWait(*transport, get("/v1/truncated"), 4096)), CloudError::networkUnavailable());

    // A closed port.
    QTcpServer closed;
    // Port 0 lets the system pick a free port. Once the listener is closed nobody answers there,
    // so the connection is refused at once and does not run into a limit.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    CloudHTTPRequest refused;
    refused.url = QUrl(QStringLiteral("https://127.0.0.1:%1/v1/a").arg(closedPort));
    EXPECT_EQ(errorOf(sendAndWait(*transport, refused, 4096)), CloudError::networkUnavailable());

    // A certificate that no trusted authority signed.
    CloudTransportConfiguration untrusting;
    // Differs from the fixture's configuration only in lacking the test authority. The proxy stays
    // off so that the certificate is the one thing that can make the request fail.
    untrusting.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    URLSessionCloudTransport strict(untrusting);
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    EXPECT_EQ(errorOf(sendAndWait(strict, get("/v1/fine"), 4096)), CloudError::networkUnavailable());
}

// One watch serves every request in flight: a quiet one fails at its idle
// limit while one beside it that keeps receiving runs on, and the watch
// still guards a request that comes after both.
TEST_F(CloudHTTPTransportTest, TheIdleLimitEndsOnlyTheQuietRequestOfThoseInFlight)
{
    TLSRoute stalled;
    stalled.stallMs = 600000; // its body never comes while the test runs
    stalled.body = "late";
    server.setRoute("GET", "/v1/stalled", stalled);
    TLSRoute steady;
    // A byte every 100 ms for 5 s: never quiet for long, two and a half idle
    // limits in all.
    steady.body = QByteArray(50, 's');
    steady.trickleBytes = 1;
    steady.trickleIntervalMs = 100;
    server.setRoute("GET", "/v1/steady", steady);
    TLSRoute warm;
    warm.body = "{}";
    server.setRoute("GET", "/v1/warm", warm);

    // A limit of 2 s: a handshake is quiet until it ends, and one on a busy
    // machine takes its time. The request that must come back goes on a
    // kept connection all the same; a first request that the limit fails in
    // its handshake, as it should, goes again until one comes back.
    const auto watched = limited(std::chrono::milliseconds(2000));
    bool kept = false;
    // Ends at the first answer, which also leaves a connection open for the request that has to
    // succeed. A failed attempt costs at most the short limit, apart from scheduling, and twenty
    // failures end the test.
    for (int attempt = 0; attempt < 20 && !kept; ++attempt)
        kept = std::holds_alternative<CloudHTTPResponse>(sendAndWait(*watched, get("/v1/warm"), 4096));
    ASSERT_TRUE(kept) << "no handshake ended within the idle limit";

    // The request is under way from this line on, although its result is awaited only further
    // down.
    QCoro::Task<Outcome> busyTask = settled(*watched, get("/v1/steady"), 4096, {});
    // The quiet one leaves once the busy one has the kept connection.
    ASSERT_TRUE(test::waitUntil(
        [this] {
            return std::any_of(server.requests().cbegin(), server.requests().cend(),
                               [](const test::TLSRequest& request) { return request.path == "/v1/steady"; });
        },
        30000));
    QCoro::Task<Outcome> quietTask = settled(*watched, get("/v1/stalled"), 4096, {});
    // The quiet request is awaited first because it ends first. The steady one goes on receiving
    // in the meantime, since this wait runs the events the server needs to send its bytes.
    const Outcome quiet = QCoro::waitFor(std::move(quietTask));
    const Outcome busy = QCoro::waitFor(std::move(busyTask));
    EXPECT_EQ(errorOf(quiet), CloudError::networkUnavailable());
    const auto* answer = std::get_if<CloudHTTPResponse>(&busy);
    ASSERT_NE(answer, nullptr) << errorOf(busy).value_or(CloudError::invalidRequest());
    EXPECT_EQ(answer->body, QByteArray(50, 's'));

    // Reads the request, says nothing.
    TLSRoute silent;
    // An engaged but empty raw answer makes the server read the request and send nothing, unlike a
    // route without a raw answer, which gets a normal reply.
    silent.raw.emplace();
    server.setRoute("GET", "/v1/silent", silent);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(errorOf(sendAndWait(*watched, get("/v1/silent"), 4096)), CloudError::networkUnavailable());
    // The two bounds tell which limit acted: 1.9 s leaves 100 ms of slack below the idle limit of
    // 2 s, and 30 s lies far below the total limit of 60 s.
    EXPECT_GE(clock.elapsed(), 1900) << "the idle limit is 2 s";
    EXPECT_LT(clock.elapsed(), 30000) << "the total limit of 60 s ended it, not the idle limit";
}

TEST_F(CloudHTTPTransportTest, CancellingWhileTheBodyStreamsIsACancellation)
{
    TLSRoute slow;
    slow.body = QByteArray(100, 'x');
    // Five bytes every 50 ms spread 100 bytes over about a second, so the stop after 300 ms falls
    // into the middle of the body.
    slow.trickleBytes = 5;
    slow.trickleIntervalMs = 50;
    server.setRoute("GET", "/v1/slow", slow);
    std::stop_source source;
    const QObject frame; // the timer ends with this frame, whenever the request ends
    QTimer::singleShot(300, &frame, [&source] { source.request_stop(); });
    const Outcome outcome = sendAndWait(*transport, get("/v1/slow"), 4096, source.get_token());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));

    std::stop_source before;
    // A stop asked for before the send must give the same outcome as one during it, and not an
    // answer or an error.
    before.request_stop();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(sendAndWait(*transport, get("/v1/slow"), 4096, before.get_token())));
}

TEST_F(CloudHTTPTransportTest, KeepsNoCookiesAndSendsTheCallersRequestAsBuilt)
{
    TLSRoute setsCookie;
    setsCookie.body = "{}";
    // Both headers are bait: the cookie would come back with the second read, and the hour of
    // validity would let a cache answer that read without the network.
    setsCookie.headers = {{"Set-Cookie", "session=abc; Path=/; Secure"}, {"Cache-Control", "max-age=3600"}};
    server.setRoute("GET", "/v1/cookie", setsCookie);
    TLSRoute echo;
    echo.status = 201;
    echo.body = "made";
    server.setRoute("POST", "/v1/items", echo);

    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/cookie"), 4096)));
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/cookie"), 4096)));
    CloudHTTPRequest post = get("/v1/items");
    post.method = "POST";
    post.body = R"({"a":1})";
    post.setHeader("Content-Type", "application/json");
    post.setHeader("Authorization", "Bearer token-value");
    const Outcome posted = sendAndWait(*transport, post, 4096);
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(posted));
    EXPECT_EQ(std::get<CloudHTTPResponse>(posted).statusCode, 201);

    const auto& requests = server.requests();
    // Exactly three requests must have arrived. Two would mean that a cached answer was used, and
    // the indexes below depend on this order.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].path, "/v1/cookie") << "the second read came from the network, not a cache";
    for (const auto& request : requests)
        EXPECT_FALSE(request.headers.contains("cookie")) << "a stored cookie was sent back";
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, R"({"a":1})");
    EXPECT_EQ(requests[2].headers.value("authorization"), "Bearer token-value");
}

TEST_F(CloudHTTPTransportTest, TheRequestLeavesFromTheTransportsThreadAndLandsOnTheCallers)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    QThread* stepThread = nullptr;
    CloudHTTPRequest request = get("/v1/fine");
    request.setHeader("Accept", "application/json");
    // The last step runs on the transport's thread just before sending and may still change the
    // request. The captured variable is written there and read here only after the wait has ended,
    // so the two threads do not touch it at the same time.
    request.lastStep = [&stepThread](CloudHTTPRequest& sending) {
        stepThread = QThread::currentThread();
        sending.setHeader("X-Last", "added");
    };
    const Landed landed = QCoro::waitFor(settledWhere(*transport, request, 4096));
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(landed.outcome));
    EXPECT_EQ(landed.thread, QThread::currentThread());
    ASSERT_NE(stepThread, nullptr);
    EXPECT_NE(stepThread, QThread::currentThread()) << "the last step ran on the caller's thread";
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("x-last"), "added");

    // A caller on a thread of its own gets its answers and its failures
    // there, each from one shared transport.
    QTcpServer closed;
    // Opened only to learn a free port. It is closed before the caller's thread starts, so that
    // thread's first request meets a refused connection.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    CloudHTTPRequest refused;
    refused.url = QUrl(QStringLiteral("https://127.0.0.1:%1/v1/a").arg(closed.serverPort()));
    closed.close();
    std::vector<Landed> elsewhere;
    QThread* callerThread = nullptr;
    // The lambda writes to variables of this frame from another thread. They may be read only
    // after that thread has ended, which the wait below makes sure of.
    std::unique_ptr<QThread> caller(QThread::create([&] {
        callerThread = QThread::currentThread();
        elsewhere.push_back(QCoro::waitFor(settledWhere(*transport, refused, 4096)));
        elsewhere.push_back(QCoro::waitFor(settledWhere(*transport, get("/v1/fine"), 4096)));
    }));
    // Simply waiting for the thread here would hang the test: the second request needs the server,
    // and the server needs the events of this thread.
    caller->start();
    // The server answers on this thread. The caller holds this frame, so the
    // test waits for its end however long it takes (a hang is the test's
    // time-out to report).
    while (!caller->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    caller->wait();
    // Both sends must have landed, one failed and one answered, and in the order in which they
    // were started.
    ASSERT_EQ(elsewhere.size(), 2u);
    EXPECT_EQ(errorOf(elsewhere[0].outcome), CloudError::networkUnavailable());
    EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(elsewhere[1].outcome));
    for (const Landed& one : elsewhere)
        EXPECT_EQ(one.thread, callerThread);
}

// A send's answer lands on its caller's thread; one whose thread ended
// while it waited is dropped there, and the transport serves the rest.
TEST_F(CloudHTTPTransportTest, AnAnswerForACallerWhoseThreadEndedIsDroppedAndTheRestAreServed)
{
    TLSRoute slow;
    slow.stallMs = 300;
    slow.body = "late";
    server.setRoute("GET", "/v1/slow", slow);
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    // Held here: the frame outlives the thread that started it.
    std::optional<QCoro::Task<Outcome>> waiting;
    // The thread's function only starts the send and returns. The task is stored outside, so its
    // suspended frame stays alive after the thread that should resume it is gone.
    std::unique_ptr<QThread> caller(
        QThread::create([&] { waiting.emplace(settled(*transport, get("/v1/slow"), 4096, {})); }));
    caller->start();
    // Blocking is fine here, because the thread does not wait for the server. The request itself
    // may arrive later, and the loop below lets the server take it in.
    caller->wait();
    QElapsedTimer clock;
    clock.start();
    while (server.requests().size() < 1 && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(server.requests().size(), 1);
    // The slow answer comes (300 ms after the request arrived, however late
    // that was) and finds its caller's thread gone.
    clock.restart();
    // 700 ms is more than twice the delay of 300 ms, so the answer has come by then and the check
    // below does not pass merely because it was early.
    while (clock.elapsed() < 700)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(waiting.has_value());
    // Not ready means that the coroutine was not resumed on some other thread in place of its own.
    EXPECT_FALSE(waiting->isReady());
    waiting.reset();

    // The answer that found no caller must not have blocked or ended the transport's thread; three
    // more requests go through and land here.
    for (int i = 0; i < 3; ++i) {
        const Landed landed = QCoro::waitFor(settledWhere(*transport, get("/v1/fine"), 4096));
        EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(landed.outcome)) << i;
        EXPECT_EQ(landed.thread, QThread::currentThread());
    }
}

TEST_F(CloudHTTPTransportTest, ALastStepThatFailsSendsNothingAndItsErrorReachesTheCaller)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    CloudHTTPRequest request = get("/v1/fine");
    // The step runs on the transport's thread, so its exception has to be carried across to the
    // caller and must not leave that thread uncaught.
    request.lastStep = [](CloudHTTPRequest&) { throw CloudError::invalidRequest(); };
    const Landed landed = QCoro::waitFor(settledWhere(*transport, request, 4096));
    EXPECT_EQ(errorOf(landed.outcome), CloudError::invalidRequest());
    EXPECT_EQ(landed.thread, QThread::currentThread());
    EXPECT_TRUE(server.requests().isEmpty());

    // The transport goes on serving.
    EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/fine"), 4096)));
}

TEST_F(CloudHTTPTransportTest, AStopFromAnotherThreadEndsAStalledRequestAtOnce)
{
    TLSRoute stalled;
    stalled.stallMs = 1200;
    stalled.body = "late";
    server.setRoute("GET", "/v1/stalled", stalled);
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    std::stop_source source;
    // The thread refers to the stop source in this frame and has to be joined before the frame
    // ends; a thread still joinable when destroyed would end the program.
    std::thread stopper([&source] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.request_stop();
    });
    QElapsedTimer clock;
    clock.start();
    const Landed landed = QCoro::waitFor(settledWhere(*transport, get("/v1/stalled"), 4096, source.get_token()));
    const qint64 took = clock.elapsed();
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(landed.outcome));
    EXPECT_EQ(landed.thread, QThread::currentThread());
    // The server would answer after 1200 ms and the stop comes after about 100 ms. Anything under
    // 1000 ms therefore shows that the stop ended the request, not the arriving answer.
    EXPECT_LT(took, 1000) << "the cancellation waited for the server";

    // A caller that stops waiting (its task destroyed) ends its transfer;
    // the transport serves the next request as before.
    {
        // Starts the request at once. After about 100 ms of running events the block ends and
        // destroys the task in the middle of its wait.
        auto dropped = settled(*transport, get("/v1/stalled"), 4096, {});
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/fine"), 4096)));
}

TEST_F(CloudHTTPTransportTest, DestroyingTheTransportEndsRequestsInFlightAsUnavailable)
{
    TLSRoute stalled;
    stalled.stallMs = 600000; // its body never comes while the test runs
    stalled.body = "late";
    server.setRoute("GET", "/v1/stalled", stalled);
    std::vector<QCoro::Task<Landed>> running;
    for (int i = 0; i < 3; ++i)
        running.push_back(settledWhere(*transport, get("/v1/stalled"), 4096));
    // Never awaited: its caller goes after the transport.
    auto forgotten = settled(*transport, get("/v1/stalled"), 4096, {});
    // All four must be with the server first. Otherwise the test might end requests that were
    // still connecting and not ones waiting for an answer.
    ASSERT_TRUE(test::waitUntil([this] { return server.requests().size() == 4; }, 30000))
        << server.requests().size() << " of 4 requests arrived";

    // Neither the server nor the idle limit of 30 s ends them in that time.
    QElapsedTimer clock;
    clock.start();
    // Destroys the transport while the three tasks and the forgotten one are suspended in it. The
    // tasks are awaited only afterwards, so their results must be delivered without the transport.
    transport.reset();
    EXPECT_LT(clock.elapsed(), 15000) << "the transport's thread did not stop in time";
    // Each task ends as an unavailable network, not as a cancellation, since no caller asked it to
    // stop, and it still resumes on this thread.
    for (auto& task : running) {
        const Landed landed = QCoro::waitFor(std::move(task));
        EXPECT_EQ(errorOf(landed.outcome), CloudError::networkUnavailable());
        EXPECT_EQ(landed.thread, QThread::currentThread());
    }
    EXPECT_LT(clock.elapsed(), 15000);
    { [[maybe_unused]] auto gone = std::move(forgotten); }
}

TEST_F(CloudHTTPTransportTest, ChunkedAnswersAreReadWhereverTheirBytesSplit)
{
    // The chunks hold 4, 5 and, in hex, A or 10 bytes, 19 in all. The extension after the first
    // size and the trailer after the last chunk must be read past without reaching the body.
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4;note=x\r\nWiki\r\n5\r\npedia\r\nA\r\n in chunks\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Tries a split before each byte but the first, so that it also falls between CR and LF,
    // within the head, after a size and inside the trailer. A reader that expects a whole line or
    // chunk at once fails at one of them.
    for (qsizetype at = 1; at < answer.size(); ++at) {
        TLSRoute route;
        route.raw = answer;
        route.splitAt = at;
        server.setRoute("GET", "/v1/chunked", route);
        const Outcome outcome = sendAndWait(*transport, get("/v1/chunked"), 4096);
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << "split at " << at << ": " << errorOf(outcome).value_or(CloudError::invalidRequest());
        EXPECT_EQ(response->statusCode, 200) << "split at " << at;
        EXPECT_EQ(response->body, "Wikipedia in chunks") << "split at " << at;
    }
    // One connection for all passes also shows that the trailer and the final empty line were
    // consumed; bytes left behind would have spoiled the next answer.
    EXPECT_EQ(server.connectionCount(), 1) << "a chunked answer read to its end leaves its connection for the next";
}

TEST_F(CloudHTTPTransportTest, AnswersAreJudgedOnTheirHeadsFramingAndCap)
{
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray method;
        QByteArray raw;
        // With a cap of 10, chunks of 5 and 5 bytes just fit, while 5 and 6 make 11 and are
        // refused. The cap counts the decoded body, not the size lines.
        qint64 cap;
        std::optional<CloudError> error; // none: the answer below
        int status = 0;
        QByteArray body;
    };
    // Answers whose end could be read in two ways are refused: differing lengths, a length beside
    // chunks, or neither of them. The same length given twice is unambiguous and passes. Answers
    // that have no body by rule, to HEAD and with 204 or 304, end after their head whatever length
    // they state. The oversized size has 21 hex digits, or 84 bits, more than a 64-bit number
    // holds.
    const std::vector<Case> cases = {
        {"chunks up to the cap", "GET", chunked + "5\r\naaaaa\r\n5\r\nbbbbb\r\n0\r\n\r\n", 10, std::nullopt, 200,
         "aaaaabbbbb"},
        {"a chunk past the cap", "GET", chunked + "5\r\naaaaa\r\n6\r\nbbbbbb\r\n0\r\n\r\n", 10,
         CloudError::responseTooLarge()},
        {"a chunk size beyond every number", "GET", chunked + "fffffffffffffffffffff\r\n", 10,
         CloudError::invalidResponse()},
        {"a chunk size after a space", "GET", chunked + " 5\r\naaaaa\r\n0\r\n\r\n", 10, CloudError::invalidResponse()},
        {"a chunk size that is no number", "GET", chunked + "zz\r\n", 10, CloudError::invalidResponse()},
        {"chunk data without its line end", "GET", chunked + "2\r\nabXY", 10, CloudError::invalidResponse()},
        {"no status line", "GET", "SSH-2.0-OpenSSH_9\r\n\r\n", 10, CloudError::invalidResponse()},
        {"a header without a name", "GET", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"two lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 10,
         CloudError::invalidResponse()},
        {"a head too large", "GET",
         "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"too many header lines", "GET",
         "HTTP/1.1 200 OK\r\n" + QByteArray("X-A: b\r\n").repeated(101) + "Content-Length: 0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"an interim answer first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         10, std::nullopt, 201, "ok"},
        {"a HEAD's length without a body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 10, std::nullopt,
         200, ""},
        {"204 without a length", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 10, std::nullopt, 204, ""},
        {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 20\r\n\r\n", 10, std::nullopt, 304,
         ""},
        {"a bare CR inside a value", "GET", "HTTP/1.1 200 OK\r\nX-A: a\rX-B: b\r\nContent-Length: 0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"a NUL inside a value", "GET", QByteArray("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 45), 10,
         CloudError::invalidResponse()},
        {"a folded header", "GET", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"status 999", "GET", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", 10, CloudError::invalidResponse()},
        {"status 099", "GET", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", 10, CloudError::invalidResponse()},
        {"no length and no chunks", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc", 10,
         CloudError::invalidResponse()},
        {"chunks beside a length", "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"chunks in an HTTP/1.0 answer", "GET",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"a coding other than chunks", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 10,
         CloudError::invalidResponse()},
        {"the same length twice", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 10,
         std::nullopt, 200, "abc"},
    };
    // The cases share one transport and one path. Bytes left by a refused answer would turn up in
    // the next case if its connection were used again.
    for (const Case& item : cases) {
        TLSRoute route;
        route.raw = item.raw;
        server.setRoute(item.method, "/v1/framed", route);
        CloudHTTPRequest request = get("/v1/framed");
        request.method = item.method;
        const Outcome outcome = sendAndWait(*transport, request, item.cap);
        if (item.error) {
            EXPECT_EQ(errorOf(outcome), *item.error) << item.name;
            // The remaining fields of a case describe an answer and have no meaning where an error
            // is expected.
            continue;
        }
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << item.name << ": " << errorOf(outcome).value_or(CloudError::invalidRequest());
        EXPECT_EQ(response->statusCode, item.status) << item.name;
        EXPECT_EQ(response->body, item.body) << item.name;
    }
}

TEST_F(CloudHTTPTransportTest, ConnectionsAreKeptUntilAnAnswerSaysClose)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    TLSRoute closing;
    closing.body = "bye";
    closing.headers = {{"Connection", "close"}};
    server.setRoute("GET", "/v1/closing", closing);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/fine"), 4096)));
    // Three answers on one connection; the handshake was paid for once.
    EXPECT_EQ(server.connectionCount(), 1);
    // The closing answer still arrives on the first connection and in full. Only the request after
    // it needs a second one, which makes the count 2.
    const Outcome closed = sendAndWait(*transport, get("/v1/closing"), 4096);
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(closed));
    EXPECT_EQ(std::get<CloudHTTPResponse>(closed).body, "bye");
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/fine"), 4096)));
    EXPECT_EQ(server.connectionCount(), 2) << "a connection the server closes is not used again";
}

// Requests on one transport reuse its libcurl handles: each goes as its own
// method, body and options say, whatever the one before it set.
TEST_F(CloudHTTPTransportTest, EachRequestGoesAsItsOwnOptionsSayWhateverTheOneBeforeItSet)
{
    // States a length of five and sends no body, as is proper for HEAD. A transfer still set up to
    // read a body would wait here for bytes that do not come.
    const QByteArray headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    TLSRoute head;
    head.raw = headAnswer;
    server.setRoute("HEAD", "/v1/thing", head);
    TLSRoute thing;
    thing.body = "thing";
    for (const char* method : {"GET", "PUT", "DELETE", "POST"})
        server.setRoute(method, "/v1/thing", thing);

    struct Step {
        QByteArray method;
        QByteArray body;
        QByteArray answer;
    };
    // The order puts unlike requests side by side: a GET after a HEAD must read a body again, one
    // after a PUT must send none, and the final POST is empty although the earlier one carried a
    // body.
    const std::vector<Step> steps = {
        {"HEAD", {}, {}},          {"GET", {}, "thing"},        {"PUT", "put-body", "thing"},
        {"GET", {}, "thing"},      {"DELETE", {}, "thing"},     {"POST", R"({"a":1})", "thing"},
        {"GET", {}, "thing"},      {"HEAD", {}, {}},            {"POST", {}, "thing"},
    };
    for (const Step& step : steps) {
        CloudHTTPRequest request = get("/v1/thing");
        request.method = step.method;
        request.body = step.body;
        const Outcome outcome = sendAndWait(*transport, request, 4096);
        ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(outcome)) << step.method.toStdString();
        EXPECT_EQ(std::get<CloudHTTPResponse>(outcome).body, step.answer) << step.method.toStdString();
    }
    const auto& requests = server.requests();
    // One recorded request for each step means that none was repeated, so the index of a step is
    // also the index of its request.
    ASSERT_EQ(requests.size(), qsizetype(steps.size()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(requests[qsizetype(i)].method, steps[i].method) << "step " << i;
        EXPECT_EQ(requests[qsizetype(i)].body, steps[i].body) << "step " << i;
    }
    EXPECT_EQ(server.connectionCount(), 1) << "the kept connection served every request";
}

// The transport's thread stays awake a moment after each answer and then
// sleeps: a request comes back whether it arrives while the thread still
// looks, just as it stops, or once it sleeps.
TEST_F(CloudHTTPTransportTest, RequestsOneAfterAnotherComeBackWhateverTheGapBetweenThem)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    // A request that never comes back would hang the test: the watchdog
    // stops it instead. It touches only what it owns.
    auto source = std::make_shared<std::stop_source>();
    QTimer::singleShot(std::chrono::seconds(60), qApp, [source] { source->request_stop(); });
    // The gaps lie close together between 100 and 300 us, around the moment the thread stops
    // looking, with shorter and longer ones on either side.
    const std::vector<std::chrono::microseconds> gaps = {
        std::chrono::microseconds(0),   std::chrono::microseconds(20),  std::chrono::microseconds(100),
        std::chrono::microseconds(140), std::chrono::microseconds(150), std::chrono::microseconds(170),
        std::chrono::microseconds(300), std::chrono::microseconds(2000), std::chrono::microseconds(20000),
    };
    int answered = 0;
    for (int round = 0; round < 10; ++round) {
        for (const auto gap : gaps) {
            // Sleeps without running events, so that nothing but the gap lies between an answer
            // and the next request.
            std::this_thread::sleep_for(gap);
            const Outcome outcome = sendAndWait(*transport, get("/v1/fine"), 4096, source->get_token());
            ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(outcome))
                << "after a gap of " << gap.count() << " us";
            ++answered;
        }
    }
    EXPECT_EQ(answered, 10 * int(gaps.size()));
    // All 90 requests went over one connection, so the gaps were met by a kept connection and not
    // hidden behind new handshakes.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(CloudHTTPTransportTest, AKeptConnectionTheServerDropsRepeatsOnlyARequestWithoutEffects)
{
    TLSRoute warm;
    warm.body = "{}";
    server.setRoute("GET", "/v1/warm", warm);
    TLSRoute read;
    read.body = "read";
    // The server closes without an answer when this request comes on a connection that has already
    // served another. On a new connection it answers, so a single repeat is enough.
    read.dropsOnKeptConnection = true;
    server.setRoute("GET", "/v1/read", read);
    TLSRoute write;
    write.status = 201;
    write.body = "written";
    write.dropsOnKeptConnection = true;
    server.setRoute("POST", "/v1/write", write);

    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/warm"), 4096)));
    const Outcome readOutcome = sendAndWait(*transport, get("/v1/read"), 4096);
    const auto* response = std::get_if<CloudHTTPResponse>(&readOutcome);
    ASSERT_NE(response, nullptr) << errorOf(readOutcome).value_or(CloudError::invalidRequest());
    EXPECT_EQ(response->body, "read");
    EXPECT_EQ(server.connectionCount(), 2) << "the read went once more on a new connection";

    // Shows that there is a working connection again, so that the POST also starts on a kept one
    // and meets the same drop as the read.
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, get("/v1/warm"), 4096)));
    const qsizetype before = server.requests().size();
    CloudHTTPRequest post = get("/v1/write");
    post.method = "POST";
    post.body = R"({"once":true})";
    // The client cannot know whether the server acted on the POST before the connection closed.
    // The caller therefore gets the failure and decides for itself, and nothing is sent again.
    EXPECT_EQ(errorOf(sendAndWait(*transport, post, 4096)), CloudError::networkUnavailable());
    // Lets a second POST that may be on its way reach the server before they are counted.
    test::processPendingEvents();
    int posts = 0;
    for (qsizetype i = before; i < server.requests().size(); ++i)
        posts += server.requests()[i].method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1) << "a request with effects was sent twice";
}

TEST_F(CloudHTTPTransportTest, HeadersThatWouldBreakTheRequestAreRefusedWithoutSending)
{
    // The values cover line breaks, NUL and other control bytes, and the names a space, a colon
    // and nothing at all. The NUL needs an explicit length of 3, and the literals with hex escapes
    // are split because the b after them would be read as one more hex digit.
    const std::vector<std::pair<QByteArray, QByteArray>> headers = {
        {"X-Note", "a\r\nX-Injected: 1"},
        {"X-Note", "a\nX-Injected: 1"},
        {"X-Note", "a\rb"},
        {"X-Note", QByteArray("a\0b", 3)},
        {"X-Note", "a\vb"},
        {"X-Note", "a\x7f" "b"},
        {"X-Note", "a\x1b" "b"},
        {"X Bad", "value"},
        {"X-Bad:", "value"},
        {"", "value"},
    };
    for (const auto& [name, value] : headers) {
        CloudHTTPRequest request = get("/v1/fine");
        request.setHeader(name, value);
        EXPECT_EQ(errorOf(sendAndWait(*transport, request, 4096)), CloudError::invalidRequest()) << name.toStdString();
    }
    CloudHTTPRequest badMethod = get("/v1/fine");
    // A method is written into the request line too, so a space or line break inside it could form
    // a request line of its own.
    badMethod.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(errorOf(sendAndWait(*transport, badMethod, 4096)), CloudError::invalidRequest());
    test::processPendingEvents();
    // The errors alone would not show that nothing was sent; the empty record of the server does.
    EXPECT_TRUE(server.requests().isEmpty());
}

// A server may answer before it took the whole body. The answer is the
// answer, and the next request goes on a fresh connection, never behind the
// body's unsent rest.
TEST_F(CloudHTTPTransportTest, AnAnswerBeforeTheWholeBodyIsTheAnswerAndTheNextRequestGoesOnAFreshConnection)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    struct Case {
        const char* name;
        qsizetype bodyBytes;
        // Keeps the connection open and reads nothing more, rather than
        // closing it.
        bool leavesBodyUnread;
    };
    // The bodies are large so that a good part is still unsent when the answer comes. In the
    // second case the server neither reads on nor closes, so a transport that insisted on
    // finishing the upload would get stuck.
    const std::vector<Case> cases = {
        {"a server that closes", 4 * 1024 * 1024, false},
        {"a server that stops reading", 20 * 1024 * 1024, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TLSRoute early;
        early.status = 413;
        early.reason = "Payload Too Large";
        early.body = R"({"error":"too_large"})";
        // The server replies as soon as it may, without having taken in the whole body.
        early.answersBeforeBody = true;
        early.leavesBodyUnread = item.leavesBodyUnread;
        server.setRoute("PUT", "/v1/big", early);

        CloudHTTPRequest put = get("/v1/big");
        put.method = "PUT";
        put.body = QByteArray(item.bodyBytes, 'p');
        const Outcome outcome = sendAndWait(*transport, put, 4096);
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << errorOf(outcome).value_or(CloudError::invalidRequest());
        EXPECT_EQ(response->statusCode, 413);
        EXPECT_EQ(response->body, R"({"error":"too_large"})");

        // Taken for each case, because the server and its count run on through both of them.
        const int before = server.connectionCount();
        const Outcome next = sendAndWait(*transport, get("/v1/fine"), 4096);
        ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(next)) << errorOf(next).value_or(CloudError::invalidRequest());
        EXPECT_EQ(std::get<CloudHTTPResponse>(next).body, "{}");
        // A difference of 0 would mean that the request followed the unfinished body on the same
        // connection, where the server would read it as part of that body.
        EXPECT_EQ(server.connectionCount() - before, 1) << "the next request went behind the unsent body";
    }
}

TEST_F(CloudHTTPTransportTest, AServerThatClosesAfterEveryAnswerLosesNoPostAndGetsNoneTwice)
{
    // Each answer has a length and no Connection: close; the connection
    // closes right after it.
    TLSRoute closing;
    closing.status = 201;
    closing.body = R"({"stored":true})";
    closing.closesSilently = true;
    server.setRoute("POST", "/v1/uploads", closing);

    // Repeated many times because the outcome depends on timing: the close may reach the client
    // before or after it starts the next POST.
    constexpr int kPosts = 40;
    for (int i = 0; i < kPosts; ++i) {
        CloudHTTPRequest post = get("/v1/uploads");
        post.method = "POST";
        // Each body is its own number, so a lost, doubled or reordered POST shows up as a mismatch
        // at its index.
        post.body = QByteArray::number(i);
        const Outcome outcome = sendAndWait(*transport, post, 4096);
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << "post " << i << ": " << errorOf(outcome).value_or(CloudError::invalidRequest());
        EXPECT_EQ(response->statusCode, 201);
    }
    test::processPendingEvents();
    ASSERT_EQ(server.requests().size(), kPosts);
    for (int i = 0; i < kPosts; ++i)
        EXPECT_EQ(server.requests()[i].body, QByteArray::number(i)) << "post " << i << " lost or sent twice";
    // One connection for each POST: none was sent on a connection that the server had already
    // closed.
    EXPECT_EQ(server.connectionCount(), kPosts);
}

TEST_F(CloudHTTPTransportTest, TheHostIsTheURLsAndATabIsTheOnlyControlByteAValueMayHold)
{
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    CloudHTTPRequest request = get("/v1/fine");
    // The caller's host must give way to the one in the URL; otherwise the request could name
    // another host than the one whose certificate was checked.
    request.setHeader("Host", "elsewhere.example");
    request.setHeader("X-Note", "a\tb");
    // This request has no body, so a length of 99 sent along would leave the server waiting for
    // bytes that do not come.
    request.setHeader("Content-Length", "99");
    // An empty value has to be sent as a header. libcurl takes a plain name and colon with nothing
    // after them as an order to leave the header out, so this case needs its own form.
    request.setHeader("X-Empty", "");
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(*transport, request, 4096)));
    ASSERT_EQ(server.requests().size(), 1);
    const auto& headers = server.requests()[0].headers;
    EXPECT_EQ(headers.value("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    EXPECT_EQ(headers.value("x-note"), "a\tb");
    EXPECT_FALSE(headers.contains("content-length"));
    EXPECT_TRUE(headers.contains("x-empty"));
    // libcurl adds an Accept header to requests by default, and an Expect header to some uploads,
    // unless told not to.
    EXPECT_FALSE(headers.contains("accept")) << "a header the caller did not give went out";
    EXPECT_FALSE(headers.contains("expect"));
}

TEST(CloudHTTPTransportCertificates, TheCertificatesNamesAloneDecideAndPartialWildcardsAreRefused)
{
    // Each case sets the names in the certificate and the host in the URL. The authority is
    // trusted in all of them, so the names alone decide.
    struct Case {
        const char* name;
        QString subjectAltNames;
        QString commonName;
        QString host;
        bool trusted;
    };
    // Names under .localhost reach loopback.
    const std::vector<Case> cases = {
        {"the address among its addresses", "IP:127.0.0.1", "other", "127.0.0.1", true},
        {"the address in the common name alone", "", "127.0.0.1", "127.0.0.1", false},
        {"another address", "IP:127.0.0.2", "127.0.0.1", "127.0.0.1", false},
        {"the name among its names", "DNS:api.b.localhost", "other", "api.b.localhost", true},
        {"a whole-label wildcard", "DNS:*.b.localhost", "other", "api.b.localhost", true},
        {"a partial wildcard", "DNS:a*.b.localhost", "other", "api.b.localhost", false},
        {"a wildcard on the last labels", "DNS:*.localhost", "other", "b.localhost", false},
        {"another name", "DNS:web.b.localhost", "api.b.localhost", "api.b.localhost", false},
    };
    // A certificate is fixed when its server starts, so each case starts a server and a transport
    // of its own, and no kept connection can stand in for a check.
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        CloudTestTLSServer server;
        if (const auto failure = server.start(item.subjectAltNames, item.commonName))
            GTEST_FAIL() << failure->toStdString();
        TLSRoute fine;
        fine.body = "{}";
        server.setRoute("GET", "/v1/fine", fine);
        CloudTransportConfiguration configuration;
        configuration.extraCertificateAuthorities = {server.authority()};
        configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        URLSessionCloudTransport transport(configuration);
        CloudHTTPRequest request;
        request.url = QUrl(QStringLiteral("https://%1:%2/v1/fine").arg(item.host).arg(server.port()));
        const Outcome outcome = sendAndWait(transport, request, 4096);
        // A mismatch of names looks to the caller like any other failed connection; there is no
        // error of its own for it.
        if (item.trusted)
            EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(outcome))
                << errorOf(outcome).value_or(CloudError::invalidRequest());
        else
            EXPECT_EQ(errorOf(outcome), CloudError::networkUnavailable());
    }
}

TEST(CloudHTTPTransportCertificates, AnExtraAuthorityVouchesOnlyForItsHosts)
{
    CloudTestTLSServer server;
    // The certificate is valid for all three names. When two of them are refused below, only the
    // list of hosts for the extra authority can be the cause.
    if (const auto failure = server.start(QStringLiteral("IP:127.0.0.1,DNS:localhost,DNS:api.localhost")))
        GTEST_FAIL() << failure->toStdString();
    TLSRoute fine;
    fine.body = "{}";
    server.setRoute("GET", "/v1/fine", fine);
    const auto at = [&server](const char* host) {
        CloudHTTPRequest request;
        request.url = QUrl(QStringLiteral("https://%1:%2/v1/fine").arg(QLatin1String(host)).arg(server.port()));
        return request;
    };
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {server.authority()};
    configuration.extraAuthorityHosts = {QStringLiteral("127.0.0.1")};
    configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    URLSessionCloudTransport transport(configuration);
    // In turn, so that a store shared between transfers would show.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(std::holds_alternative<CloudHTTPResponse>(sendAndWait(transport, at("127.0.0.1"), 4096)));
        EXPECT_EQ(errorOf(sendAndWait(transport, at("localhost"), 4096)), CloudError::networkUnavailable());
        EXPECT_EQ(errorOf(sendAndWait(transport, at("api.localhost"), 4096)), CloudError::networkUnavailable());
    }
}

// An HTTP proxy that opens tunnels (CONNECT) on loopback and keeps what it
// was asked for.
class TunnelProxy {
public:
    // The proxy runs on the events of the thread that creates it. One signal may stand for several
    // waiting clients, hence the loop. The handlers hold this object's address, so it must stay in
    // place while clients are connected.
    TunnelProxy()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection())
                serve(client);
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }
    // Is 0 when listening failed, which the tests check before they use the proxy.
    quint16 port() const { return server_.serverPort(); }
    // The first line of each request the proxy received, in order. A new tunnel adds one entry;
    // requests inside an open tunnel add none.
    const QList<QByteArray>& asked() const { return asked_; }
    // Bytes carried from clients through their tunnels.
    qint64 relayed() const { return relayed_; }

private:
    // Handles a client in two phases. It collects bytes until the blank line that ends the CONNECT
    // request, connects to the named target, and from then on passes bytes both ways without
    // reading them. The TLS session thus runs between the transport and the test server.
    void serve(QTcpSocket* client)
    {
        // Shared with the handler below, because the head may arrive in several pieces and has to
        // outlast this call.
        auto head = std::make_shared<QByteArray>();
        // A child of the client socket, so deleting the client after its disconnect also removes
        // the upstream side.
        auto* upstream = new QTcpSocket(client);
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // Success is reported only once the target is connected. The client starts its handshake
        // after this line, so its first bytes find an open way through.
        QObject::connect(upstream, &QTcpSocket::connected, client,
                         [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head] {
            // Leaving the unconnected state marks the end of the first phase. While the connection
            // is still being made, bytes stay in the client's buffer and are not mistaken for more
            // of the head.
            if (upstream->state() != QAbstractSocket::UnconnectedState) {
                if (upstream->state() == QAbstractSocket::ConnectedState)
                    relayed_ += upstream->write(client->readAll());
                return;
            }
            head->append(client->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray line = head->left(head->indexOf("\r\n"));
            asked_.append(line);
            const QList<QByteArray> parts = line.split(' ');
            const QByteArray target = parts.value(1);
            const qsizetype colon = target.lastIndexOf(':');
            if (parts.value(0) != "CONNECT" || colon < 0) {
                client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            upstream->connectToHost(QString::fromLatin1(target.left(colon)), target.mid(colon + 1).toUShort());
        });
    }

    QTcpServer server_;
    QList<QByteArray> asked_;
    qint64 relayed_ = 0;
};

TEST_F(CloudHTTPTransportTest, AConfiguredProxyCarriesTheRequestThroughATunnel)
{
    TunnelProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    TLSRoute fine;
    fine.body = "through";
    server.setRoute("GET", "/v1/fine", fine);
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {server.authority()};
    // Only the proxy differs from the fixture's configuration; the test authority is still needed,
    // because the certificate comes from the server behind the tunnel.
    configuration.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    URLSessionCloudTransport proxied(configuration);

    const Outcome outcome = sendAndWait(proxied, get("/v1/fine"), 4096);
    const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
    ASSERT_NE(response, nullptr) << errorOf(outcome).value_or(CloudError::invalidRequest());
    EXPECT_EQ(response->body, "through");
    // The body alone could also have come over a direct connection. The one CONNECT for the
    // server's port shows that the proxy carried it.
    ASSERT_EQ(proxy.asked().size(), 1);
    EXPECT_TRUE(proxy.asked()[0].startsWith(QByteArray("CONNECT 127.0.0.1:" + QByteArray::number(server.port()) + " ")))
        << proxy.asked()[0].toStdString();

    // The tunnel ends where the certificate is checked: one the transport
    // does not trust fails there too.
    CloudTransportConfiguration untrusting;
    // The same proxy without the test authority: the tunnel opens, and the handshake inside it
    // fails.
    untrusting.proxy = configuration.proxy;
    URLSessionCloudTransport strict(untrusting);
    EXPECT_EQ(errorOf(sendAndWait(strict, get("/v1/fine"), 4096)), CloudError::networkUnavailable());
}

// The system's proxy settings as the environment gives them, for the
// test's span: a proxy for http and https, or none.
class ProxyEnvironment {
public:
    // Records for each variable whether it was set at all, since one that is set but empty has to
    // be restored as such and not removed.
    ProxyEnvironment()
    {
        for (const char* name : variables_)
            saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    ~ProxyEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    // A copy would restore the variables a second time when it ends, perhaps over a later change.
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    // Clears all the variables first, so that an exception list or a proxy from the surrounding
    // system cannot interfere. Without a port it stops there, which stands for a system with no
    // proxy.
    void use(std::optional<quint16> proxyPort)
    {
        for (const char* name : variables_)
            qunsetenv(name);
        if (proxyPort)
            for (const char* name : {"https_proxy", "http_proxy"})
                qputenv(name, "http://127.0.0.1:" + QByteArray::number(*proxyPort));
    }

private:
    // Some programs read the lower-case names and some the upper-case ones, so both forms are
    // listed. The saved list keeps these pointers, which is fine for literals that last as long as
    // the program.
    static constexpr const char* variables_[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                                 "all_proxy", "no_proxy", "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST_F(CloudHTTPTransportTest, WithoutAConfiguredProxyTheSystemsChoiceCarriesTheRequest)
{
    TunnelProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    TLSRoute fine;
    fine.body = "through";
    server.setRoute("GET", "/v1/fine", fine);
    // Declared before the transport and so destroyed after it: the old variables return only when
    // the transport's thread is gone. They belong to the whole process, not to this test alone.
    ProxyEnvironment environment;
    environment.use(proxy.port());
    // No proxy is set here, not even the explicit choice of none, and that is what makes the
    // transport ask the system.
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {server.authority()};
    URLSessionCloudTransport systems(configuration);
    const Outcome outcome = sendAndWait(systems, get("/v1/fine"), 4096);
    const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
    ASSERT_NE(response, nullptr) << errorOf(outcome).value_or(CloudError::invalidRequest());
    EXPECT_EQ(response->body, "through");
    ASSERT_EQ(proxy.asked().size(), 1);
    EXPECT_TRUE(proxy.asked()[0].startsWith("CONNECT 127.0.0.1:")) << proxy.asked()[0].toStdString();
}

// The system's choice serves an origin's requests for a while (asking it is
// dearer than a request on a kept connection); a change of the settings
// carries the first request after that, in both directions.
TEST_F(CloudHTTPTransportTest, AChangeOfTheSystemsProxyCarriesTheFirstRequestOnceTheChoiceHasAged)
{
    TunnelProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    TLSRoute fine;
    fine.body = "fine";
    server.setRoute("GET", "/v1/fine", fine);
    ProxyEnvironment environment;
    environment.use(std::nullopt);
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {server.authority()};
    // A short lifetime makes the change visible within the test: each wait of 400 ms below
    // outlasts the 300 ms for which a choice is kept.
    configuration.proxyChoiceLifetime = std::chrono::milliseconds(300);
    URLSessionCloudTransport systems(configuration);
    // Uses the same transport each time. A new one would hold no earlier choice, and the aging
    // could not be seen.
    const auto fetched = [&] {
        const Outcome outcome = sendAndWait(systems, get("/v1/fine"), 4096);
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        return response && response->body == "fine";
    };
    ASSERT_TRUE(fetched());
    EXPECT_TRUE(proxy.asked().isEmpty());

    environment.use(proxy.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(fetched());
    ASSERT_EQ(proxy.asked().size(), 1) << "the aged choice of no proxy was still used";
    EXPECT_TRUE(proxy.asked()[0].startsWith("CONNECT 127.0.0.1:")) << proxy.asked()[0].toStdString();

    environment.use(std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The count of CONNECT lines would stay at 1 even if the request went through the old tunnel
    // again. The number of relayed bytes would grow in that case, so it is what proves the direct
    // way.
    const qint64 relayedBefore = proxy.relayed();
    ASSERT_TRUE(fetched());
    EXPECT_EQ(proxy.asked().size(), 1);
    EXPECT_EQ(proxy.relayed(), relayedBefore) << "the aged choice of the proxy was still used";
}

TEST_F(CloudHTTPTransportTest, AServerThatNeverAnswersMeetsTheIdleLimit)
{
    // Accepts the connection and the handshake, reads the request, says
    // nothing.
    TLSRoute silent;
    silent.raw.emplace();
    server.setRoute("GET", "/v1/silent", silent);
    // Only the idle limit is shortened; the total stays at the program's 60 s, so it plays no part
    // in so short a wait.
    const auto watched = limited(std::chrono::milliseconds(400));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(errorOf(sendAndWait(*watched, get("/v1/silent"), 4096)), CloudError::networkUnavailable());
    // Only a lower bound with 50 ms of slack is checked, so a busy machine that takes longer does
    // not fail the test.
    EXPECT_GE(clock.elapsed(), 350) << "the idle limit is 400 ms";
}

// nghttpd speaks HTTP/2 alone: an answer from it is one over HTTP/2,
// chosen in the TLS handshake.
TEST_F(CloudHTTPTransportTest, HTTP2IsUsedWhereTheServerOffersIt)
{
    // A given list of directories takes the place of PATH, so only /usr/sbin is searched. Without
    // the program the test is skipped, not failed.
    const QString nghttpd = QStandardPaths::findExecutable(QStringLiteral("nghttpd"), {QStringLiteral("/usr/sbin")});
    if (nghttpd.isEmpty())
        TW_SKIP_MISSING_PEER("nghttpd (nghttp2-server)");
    QTemporaryDir documents;
    ASSERT_TRUE(documents.isValid());
    QFile document(documents.filePath(QStringLiteral("state.json")));
    ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    const QByteArray body = R"({"over":"h2"})";
    document.write(body);
    document.close();
    QTcpServer probe;
    // Borrows a free port from the system and releases it again, because nghttpd has to be told
    // its port on the command line.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess peer;
    // Uses the key and certificate of the fixture's server, so the fixture's transport trusts this
    // peer without further settings.
    peer.start(nghttpd, {QStringLiteral("--address=127.0.0.1"), QStringLiteral("--htdocs=") + documents.path(),
                         QString::number(port), server.keyPath(), server.certificatePath()});
    ASSERT_TRUE(peer.waitForStarted(5000));
    QElapsedTimer clock;
    clock.start();
    bool listening = false;
    // A started process does not listen yet. The loop tries to connect for up to 10 s, pausing 20
    // ms after each failure, so that the requests below do not meet a closed port.
    while (!listening && clock.elapsed() < 10000) {
        QTcpSocket knock;
        knock.connectToHost(QHostAddress::LocalHost, port);
        listening = knock.waitForConnected(200);
        if (!listening)
            QThread::msleep(20);
    }
    ASSERT_TRUE(listening) << peer.readAllStandardError().toStdString();

    CloudHTTPRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/state.json").arg(port));
    std::vector<QCoro::Task<Outcome>> running;
    // All three are started before the first is awaited, so the transport has them in flight
    // together.
    for (int i = 0; i < 3; ++i)
        running.push_back(settled(*transport, request, 4096, {}));
    for (auto& task : running) {
        const Outcome outcome = QCoro::waitFor(std::move(task));
        const auto* response = std::get_if<CloudHTTPResponse>(&outcome);
        ASSERT_NE(response, nullptr) << errorOf(outcome).value_or(CloudError::invalidRequest());
        EXPECT_EQ(response->statusCode, 200);
        EXPECT_EQ(response->body, body);
    }
    // Ends the peer before the temporary directory it serves is removed; the directory is declared
    // earlier and so goes later.
    peer.terminate();
    peer.waitForFinished(5000);
}

// A transport still held when the program ends (a task suspended for good
// keeps it): its thread, with a kept connection on it, is stopped when the
// application object goes, before the exit handlers free OpenSSL's tables
// under it. A child process of this executable leaves one so; an exit
// handler registered during its test reports through the exit status
// whether a transport thread was still there.
constexpr const char* kHeldRoleVariable = "TW_TRANSPORT_HELD_ROLE";

// Linux lists the threads of a process under /proc and cuts their names to 15 characters. The
// prefix compared here has exactly 15, so whatever follows it in the full name could not be seen.
bool transportThreadListed()
{
    const QStringList threads = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(thread));
        // A thread may end between the listing and this line. Its file then no longer opens, and
        // it counts as gone.
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("tarnwick-cloud-"))
            return true;
    }
    return false;
}

void judgeTransportThreadsAtExit()
{
    // A thread whose work has stopped may still be listed for a moment while
    // the system takes it down; one still running stays.
    for (int look = 0; look < 200 && transportThreadListed(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ends the process with this status at once: calling exit again from an exit handler is
    // undefined. 3 means that a transport thread was still listed after about 2 s of looking, 0
    // that none was.
    std::_Exit(transportThreadListed() ? 3 : 0);
}

TEST_F(CloudHTTPTransportTest, ChildEndsWithATransportStillHeld)
{
    // Skipped in an ordinary run, since it leaves a transport behind on purpose and replaces the
    // exit status of the whole process.
    if (qEnvironmentVariable(kHeldRoleVariable) != QLatin1StringView("held"))
        GTEST_SKIP() << "runs only as a child of the held-transport test";
    // A 404 will do: the aim is only to have the thread running with a connection kept on it when
    // the program ends.
    const Outcome outcome = sendAndWait(*transport, get("/v1/unknown"), 4096);
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(outcome));
    // Exit handlers run in the reverse order of their registration, so this one runs ahead of
    // those registered during the request above. If the request fails, the handler is not
    // registered and the usual failing status of the test program remains.
    std::atexit(judgeTransportThreadsAtExit);
    // Never destroyed, as a suspended task's frame would hold it.
    [[maybe_unused]] auto* held = transport.release();
}

TEST(CloudHTTPTransportAtEnd, ATransportStillHeldWhenTheProgramEndsHasItsThreadStoppedFirst)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kHeldRoleVariable), QStringLiteral("held"));
    child.setProcessEnvironment(environment);
    // Runs this same executable with a filter for the one test. The filter and the variable have
    // to match that test exactly: with another name no test would run, with another value it would
    // be skipped, and either way the child would by default end with 0.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=CloudHTTPTransportTest.ChildEndsWithATransportStillHeld")});
    // The wait may block this thread, because the child has a server of its own and needs nothing
    // from here.
    ASSERT_TRUE(child.waitForFinished(60000));
    // Checked apart from the status, since a crash while the program shuts down would show up here
    // as an abnormal end.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

} // namespace
} // namespace tw
