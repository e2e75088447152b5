/*
 * Runs LoopbackDesktopOIDCBrowser and its listener against real TCP clients on this machine, all
 * within one Qt event loop. A test starts an authorization, lets timers create clients while
 * QCoro::waitFor turns the loop, and then compares the outcome and the raw answers.
 * settledAuthorize turns the ways an authorization ends into plain values, so success, error and
 * cancellation can be compared alike. The redirect match and RawLoopbackFlow are also tested
 * directly, without sockets.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <variant>

namespace tw {
namespace {

// Carries no data, so two of them are equal. The operator is needed for Outcome, whose comparison
// requires that of each alternative.
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) { return true; }
};
using Outcome = std::variant<QUrl, CloudError, Cancelled>;

const QString kIssuer = QStringLiteral("https://id.example.test/realms/a");
// The state and issuer used unless a test passes its own match. Clients therefore have to send
// state=xyz to end a wait.
const OIDCRedirectMatch kMatch{QStringLiteral("xyz"), kIssuer};

// The URLs, match and stop token are taken by value so that they live in the coroutine's frame
// while it is suspended. The browser is only referenced and must outlive the task. Exceptions of
// other types are not caught and reach whoever awaits.
QCoro::Task<Outcome> settledAuthorize(DesktopOIDCBrowser& browser, QUrl url, QUrl callback, std::stop_token stop,
                                      OIDCRedirectMatch match = kMatch)
{
    try {
        co_return co_await browser.authorize(std::move(url), std::move(callback), std::move(match), std::move(stop));
    } catch (const CloudError& error) {
        co_return error;
    } catch (const CancellationError&) {
        co_return Cancelled{};
    }
}

// A client of the listener: sends raw bytes, collects the answer until the
// listener closes the connection.
class Client {
public:
    // The handlers are connected before connectToHost, so no signal can be missed. The request is
    // copied into its handler because it is sent only once the connection stands. The handlers
    // hold this, so the object must stay at its address.
    Client(quint16 port, QByteArray request, bool ipv6 = false)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { answer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::connected, [this, request] { socket.write(request); });
        socket.connectToHost(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, port);
    }
    // Call this before judging the answer: until the listener closes the connection, more bytes
    // may still arrive.
    bool waitClosed(int ms = 5000) { return test::waitUntil([this] { return closed; }, ms); }

    QTcpSocket socket;
    QByteArray answer;
    bool closed = false;
};

// Puts the target in unchanged, so a test can send encoded, absolute or otherwise odd targets. The
// empty line at the end completes the head.
QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

class LoopbackBrowserTest : public ::testing::Test {
protected:
    // Stands in for opening a real browser: it records the page and reports openResult, which a
    // test may change between authorizations.
    LoopbackBrowserTest()
        : browser([this](const QUrl& url) {
              opened.push_back(url);
              return openResult;
          })
    {
    }
    quint16 port() const { return static_cast<quint16>(browser.callbackURL().port()); }
    const QUrl authorizeURL{QStringLiteral("https://id.example.test/auth?x=1")};

    // These two are declared before the browser because its callback uses them; they are then
    // built before it and destroyed after it.
    std::vector<QUrl> opened;
    bool openResult = true;
    LoopbackDesktopOIDCBrowser browser;
};

TEST_F(LoopbackBrowserTest, ReturnsTheRedirectAsReceivedAndStopsListening)
{
    const QUrl callback = browser.callbackURL();
    EXPECT_EQ(callback.scheme(), QStringLiteral("http"));
    EXPECT_EQ(callback.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(callback.path(), QStringLiteral("/"));
    EXPECT_GT(callback.port(), 0);

    // The browser first asks for an icon, then follows the redirect.
    std::unique_ptr<Client> icon, redirect;
    // The timers end with this frame, also when an authorization ends early.
    const QObject frame;
    // The timer cannot fire until waitFor turns the event loop, and by then the authorization has
    // already started.
    QTimer::singleShot(0, &frame, [&] {
        icon = std::make_unique<Client>(port(), get("/favicon.ico"));
        // The delay lets the icon request go first, so the test shows that an unrelated request
        // does not end the wait.
        QTimer::singleShot(100, &frame, [&] { redirect = std::make_unique<Client>(port(), get("/?code=abc&state=xyz&iss=https%3A%2F%2Fid.example.test%2Frealms%2Fa")); });
    });
    const Outcome outcome = QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {}));
    ASSERT_TRUE(std::holds_alternative<QUrl>(outcome));
    // Compared fully encoded: the escapes in iss must come back as they were sent, not decoded.
    EXPECT_EQ(std::get<QUrl>(outcome).toString(QUrl::FullyEncoded),
              QStringLiteral("http://127.0.0.1:%1/?code=abc&state=xyz&iss=https%3A%2F%2Fid.example.test%2Frealms%2Fa").arg(port()));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], authorizeURL);
    ASSERT_TRUE(icon->waitClosed() && redirect->waitClosed());
    EXPECT_TRUE(icon->answer.startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(redirect->answer.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(redirect->answer.endsWith("<html><body>Authorization complete.<br> Return to the app.</body></html>"));
    EXPECT_FALSE(browser.isListening());
    EXPECT_FALSE(browser.isAuthorizing());

    // The next authorization listens again on the same port.
    QTimer::singleShot(0, &frame, [&] { redirect = std::make_unique<Client>(port(), get("/?code=2&state=xyz")); });
    const Outcome again = QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {}));
    ASSERT_TRUE(std::holds_alternative<QUrl>(again));
    EXPECT_EQ(std::get<QUrl>(again).query(), QStringLiteral("code=2&state=xyz"));
}

TEST_F(LoopbackBrowserTest, RefusesWhatDoesNotFitTheRoundTrip)
{
    const QUrl callback = browser.callbackURL();
    // Differs from the browser's own callback in the path alone, "/cb" instead of "/", which is
    // enough to be refused.
    QUrl other = callback;
    other.setPath(QStringLiteral("/cb"));
    EXPECT_EQ(QCoro::waitFor(settledAuthorize(browser, authorizeURL, other, {})), Outcome(CloudError::invalidConfiguration()));

    EXPECT_EQ(QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {}, OIDCRedirectMatch{{}, kIssuer})),
              Outcome(CloudError::invalidRequest()))
        << "a redirect can only be told apart by its state";

    // The token is stopped before the call, so the authorization ends as cancelled without
    // starting.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, stopped.get_token())), Outcome(Cancelled{}));
    // Covers the three attempts above: a refused or cancelled start must not show the user a page.
    EXPECT_TRUE(opened.empty());

    // A page no browser takes ends the authorization; a later one works.
    openResult = false;
    EXPECT_EQ(QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {})), Outcome(CloudError::identityUnavailable()));
    EXPECT_FALSE(browser.isListening());
    openResult = true;

    // A second authorization while one waits is refused; the first goes on.
    std::stop_source first;
    // The task runs up to its first suspension as soon as it is called, so the browser is already
    // busy on the next line, before anything awaits it.
    auto waiting = settledAuthorize(browser, authorizeURL, callback, first.get_token());
    EXPECT_TRUE(browser.isAuthorizing());
    // Uses a separate stop token and must fail at once. If it disturbed the first attempt, the
    // wait for that one below would not end as Cancelled.
    EXPECT_EQ(QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {})), Outcome(CloudError::operationInProgress()));
    // Stopping the waiting task cancels it and frees the browser. (The
    // timers end with this frame, also when an authorization ends early.)
    const QObject frame;
    // Fired by a timer because waitFor blocks this function; the stop has to come from inside the
    // event loop.
    QTimer::singleShot(50, &frame, [&] { first.request_stop(); });
    EXPECT_EQ(QCoro::waitFor(std::move(waiting)), Outcome(Cancelled{}));
    EXPECT_FALSE(browser.isAuthorizing());
    EXPECT_FALSE(browser.isListening());

    // cancel() while idle stops the listener; the next authorization restarts it.
    browser.cancel();
    EXPECT_FALSE(browser.isListening());
    std::unique_ptr<Client> redirect;
    const QObject later;
    QTimer::singleShot(0, &later, [&] { redirect = std::make_unique<Client>(port(), get("/?code=3&state=xyz")); });
    EXPECT_TRUE(std::holds_alternative<QUrl>(QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {}))));
}

TEST_F(LoopbackBrowserTest, TheListenerIsANarrowInputSurface)
{
    const QUrl callback = browser.callbackURL();
    std::stop_source stop;
    auto waiting = settledAuthorize(browser, authorizeURL, callback, stop.get_token());

    // Oversized heads, malformed lines, fragments and user names are refused;
    // no answer repeats what the request carried.
    const QByteArray marker = "<script>secret-marker</script>";
    // More than 9000 bytes of head go past the listener's limit and bring status 431.
    Client oversized(port(), "GET /?" + QByteArray(9000, 'a') + " HTTP/1.1\r\n\r\n");
    // Percent-encoding leaves the letters and the hyphen of "secret-marker" alone, so the search
    // below would find an encoded echo too.
    Client echoed(port(), get("/other?" + marker.toPercentEncoding()));
    Client malformed(port(), "BREW " + marker + "\r\n\r\n");
    Client absolute(port(), get("http://evil.example/?code=x"));
    for (Client* client : {&oversized, &echoed, &malformed, &absolute}) {
        ASSERT_TRUE(client->waitClosed());
        EXPECT_FALSE(client->answer.contains("secret-marker"));
        EXPECT_FALSE(client->answer.contains("HTTP/1.1 200"));
    }
    EXPECT_TRUE(oversized.answer.startsWith("HTTP/1.1 431"));
    EXPECT_TRUE(echoed.answer.startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(browser.isAuthorizing()) << "the authorization keeps waiting for the right request";

    // A connection that sends no head is dropped after 10 s.
    QElapsedTimer clock;
    clock.start();
    Client silent(port(), QByteArray());
    // With the 10 s limit this waits up to 13 s. The lower bound of 9.5 s shows that the timeout
    // ended the connection, not an early close.
    ASSERT_TRUE(silent.waitClosed(LoopbackRedirectListener::headTimeoutMs + 3000));
    EXPECT_GE(clock.elapsed(), LoopbackRedirectListener::headTimeoutMs - 500);
    EXPECT_TRUE(silent.answer.isEmpty());

    // Ends the waiting task before its browser and token go away.
    stop.request_stop();
    EXPECT_EQ(QCoro::waitFor(std::move(waiting)), Outcome(Cancelled{}));

    // With no authorization attached, a started listener answers 400.
    LoopbackRedirectListener bare;
    // Port 0 asks the system for any free port, and the returned URL tells which one it was.
    const auto base = bare.start(0);
    ASSERT_TRUE(base);
    Client unattached(static_cast<quint16>(base->port()), get("/?code=1&state=xyz"));
    ASSERT_TRUE(unattached.waitClosed());
    EXPECT_TRUE(unattached.answer.startsWith("HTTP/1.1 400"));
}

// Any program on this computer can reach the listener before the browser
// does. Requests that do not carry this attempt's state (or that name
// another issuer) are answered 404 and the attempt keeps waiting for the
// real redirect.
TEST_F(LoopbackBrowserTest, OnlyTheAttemptsOwnRedirectEndsTheWait)
{
    const QUrl callback = browser.callbackURL();
    // In order: no state, a wrong state, the right state twice, a wrong issuer, the right issuer
    // plus a second one, a zero byte after the state, a state without value, and a name in the
    // wrong case. A repeated item is refused even when its values are right, since it would be
    // unclear which one counts.
    const QByteArray refused[] = {
        "/?code=evil",
        "/?code=evil&state=other",
        "/?code=evil&state=xyz&state=xyz",
        "/?code=evil&state=xyz&iss=https%3A%2F%2Fevil.example",
        "/?code=evil&state=xyz&iss=" + kIssuer.toUtf8().toPercentEncoding() + "&iss=x",
        "/?code=evil&state=xyz%00",
        "/?code=evil&state",
        "/?code=evil&State=xyz",
    };
    std::vector<std::unique_ptr<Client>> early;
    std::unique_ptr<Client> real;
    // The timers end with this frame, also when the authorization ends early.
    const QObject frame;
    QTimer::singleShot(0, &frame, [&] {
        for (const QByteArray& target : refused)
            early.push_back(std::make_unique<Client>(port(), get(target)));
        // Comes 300 ms after the others so that they reach the listener first. The state stands
        // before the code to show that the order of items does not matter.
        QTimer::singleShot(300, &frame, [&] { real = std::make_unique<Client>(port(), get("/?state=xyz&code=good")); });
    });
    const Outcome outcome = QCoro::waitFor(settledAuthorize(browser, authorizeURL, callback, {}));
    ASSERT_TRUE(std::holds_alternative<QUrl>(outcome));
    EXPECT_EQ(std::get<QUrl>(outcome).query(), QStringLiteral("state=xyz&code=good"));
    // Without this check, a timer that never fired would leave the loop below with nothing to
    // test.
    ASSERT_EQ(early.size(), std::size(refused));
    for (std::size_t i = 0; i < early.size(); ++i) {
        SCOPED_TRACE(refused[i].toStdString());
        ASSERT_TRUE(early[i]->waitClosed());
        EXPECT_TRUE(early[i]->answer.startsWith("HTTP/1.1 404"));
    }
    ASSERT_TRUE(real->waitClosed());
    EXPECT_TRUE(real->answer.startsWith("HTTP/1.1 200"));

    // The match alone, as the flow applies it: values compared decoded, an
    // issuer optional, other items left to the attempt.
    struct Case {
        const char* query;
        bool matches;
    };
    // In "x%79z" the escape %79 is the letter y, so the decoded state is xyz and matches. Two
    // codes pass as well, because judging them is left to the transaction. An issuer may be
    // missing, but one that is present and empty is a mismatch, and "state&state=xyz" counts as
    // two states.
    const Case cases[] = {
        {"state=xyz", true},
        {"state=x%79z&iss=https%3A%2F%2Fid.example.test%2Frealms%2Fa", true},
        {"code=a&code=b&state=xyz&junk", true},
        {"iss=https%3A%2F%2Fid.example.test%2Frealms%2Fa", false},
        {"state=xy", false},
        {"state=xyz&iss=", false},
        {"state&state=xyz", false},
        {"state=xyz&iss", false},
        {"", false},
    };
    for (const Case& c : cases) {
        QUrl url(QStringLiteral("http://127.0.0.1:4000/"));
        url.setQuery(QString::fromLatin1(c.query), QUrl::StrictMode);
        EXPECT_EQ(kMatch.matches(url), c.matches) << c.query;
    }
}

TEST(RawLoopbackFlow, AcceptsOneMatchingRedirect)
{
    std::vector<RawLoopbackFlow::Result> delivered;
    RawLoopbackFlow flow(QUrl(QStringLiteral("http://127.0.0.1:4000/")), kMatch,
                         [&delivered](RawLoopbackFlow::Result result) { delivered.push_back(std::move(result)); });
    // The refusals that follow vary one thing at a time: path, port, user name, an empty fragment,
    // the host and a missing state. None of them uses up the flow, so the good redirect after them
    // is still accepted.
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4000/x"))), CloudError::invalidCallback());
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4001/"))), CloudError::invalidCallback());
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://u@127.0.0.1:4000/"))), CloudError::invalidCallback());
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4000/#"))), CloudError::invalidCallback());
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://[::1]:4000/"))), CloudError::invalidCallback());
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4000/?code=a"))), CloudError::invalidCallback());
    EXPECT_TRUE(delivered.empty());
    // No error means accepted; the URL itself goes to the delivery callback given to the
    // constructor.
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4000/?code=a&state=xyz"))), std::nullopt);
    EXPECT_EQ(flow.resume(QUrl(QStringLiteral("http://127.0.0.1:4000/?code=a&state=xyz"))), CloudError::callbackConsumed());
    bool thenCalled = false;
    flow.cancel([&thenCalled] { thenCalled = true; });
    EXPECT_TRUE(thenCalled) << "cancel's follow-up runs even after the flow ended";
    // Still one result: neither the repeated redirect nor the late cancel delivered a second.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<QUrl>(delivered[0]));
}

} // namespace
} // namespace tw
