// The direct console end to end: the console page in an offscreen engine,
// its websocket opened natively to the fake Proxmox VE server, which joins
// it to a real VNC server (TigerVNC's Xvnc, started here with the console
// ticket as its VNC password).

#include "pve/integration/PVEFakeServerSuite.h"
#include "foundation/SettingsStore.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/views/PVEConsoleWindowView.h"
#include "pve/views/PVENoVNCWebView.h"
#include "pve/views/PVERemoteDesktopConsoleView.h"
#include "support/ManualTimers.h"
#include "support/TestSupport.h"
#include "support/VNCPeerFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;

namespace {

// Serves as the VNC server's password, the session's RFB password and the ticket in the websocket
// URL, so the three have to agree.
const QString ticket = QStringLiteral("PVEVNC:tw-console-ticket");

// Signs in on the fake server (its certificate is the test's own) and
// returns the ticket, the value of the session cookie.
QString signIn(int port)
{
    // The sslErrors handler may be connected after the post because the signal arrives from the
    // event loop, which first runs in the wait. A timeout or a reply without the expected JSON
    // falls through the empty objects to an empty string, which SetUp rejects.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api2/json/access/ticket").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply* reply = manager.post(request, "username=root&realm=pam&password=secret");
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
    test::waitUntil([&] { return reply->isFinished(); }, 10000);
    const QJsonObject data = QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject();
    reply->deleteLater();
    return data.value("ticket").toString();
}

// Gives each test a loaded console page and a session description, but does not connect: tests
// change the session or start a probe first.
class PVEDirectConsoleAgainstVNC : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        // Comes before the server's control is set, because the VNC port passed on as the
        // websocket's target is known only once the VNC server runs.
        if (auto failure = vnc.start(ticket))
            TW_SKIP_MISSING_PEER(failure->toStdString());
        server->setControl({{"certificate", "primary"},
                            {"users", {{"root@pam", "secret"}}},
                            {"vncTicket", ticket.toStdString()},
                            {"vncTarget", {{"port", vnc.port()}}}});
        server->clearRequests();
        // The websocket must find the test's own certificate already pinned, as nobody is there to
        // confirm it.
        pins.pin(server->primaryFingerprint(), server->authority());

        session.id = QUuid::createUuid();
        QUrl url(QStringLiteral("wss://127.0.0.1/api2/json/nodes/pve1/qemu/101/vncwebsocket"));
        url.setPort(server->port());
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("port"), QStringLiteral("5901"));
        // The query takes an encoded value, and the colon in the ticket needs it:
        // PVEVNC:tw-console-ticket becomes PVEVNC%3Atw-console-ticket.
        query.addQueryItem(QStringLiteral("vncticket"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
        url.setQuery(query);
        session.webSocketURL = url;
        session.rfbPassword = ticket;
        // Needs the users set above, as the fake server checks the password against them.
        session.cookieValue = signIn(server->port());
        ASSERT_FALSE(session.cookieValue.isEmpty());
        session.expectedHost = QStringLiteral("127.0.0.1");
        session.allowInsecureTLS = true;
        session.node = QStringLiteral("pve1");
        session.vmid = 101;

        // The controller's callback holds the relay weakly, so it does not keep it alive; a
        // message sent after the relay is gone is dropped.
        std::weak_ptr<PVENoVNCBridgeRelay> weakRelay = relay;
        // The first callback copies the member session each time it is asked, so a test can still
        // edit session after SetUp and every later attempt sees the change. The counter shows how
        // many attempts asked for one.
        controller = std::make_unique<PVENoVNCSessionController>(
            [this](std::stop_token) -> QCoro::Task<PVEDirectConsoleSession> {
                ++sessionsHandedOut;
                co_return PVEDirectConsoleSession(session);
            },
            [weakRelay](const PVEConsoleBridgeMessage& message) {
                if (auto relay = weakRelay.lock())
                    relay->send(message);
            },
            PVENoVNCSessionController::Options{});
        view = std::make_unique<PVENoVNCWebView>(controller.get(), relay, pins);
        view->resize(1024, 768);
        view->show();
        // Tests connect only after the page has reported ready, which may take a while when the
        // engine starts.
        ASSERT_TRUE(test::waitUntil([&] { return controller->shellReady(); }, 30000));
    }
    void TearDown() override
    {
        // The view holds a plain pointer to the controller and has to go first. After a skipped
        // SetUp both are null and the resets do nothing.
        view.reset();
        controller.reset();
    }

    // Also stops waiting on failure, so a refused connection is reported at once and not after 30
    // seconds.
    bool waitForStreaming(PVENoVNCSessionController& console)
    {
        return test::waitUntil([&] { return console.state().is(Kind::streaming) || console.state().is(Kind::failed); },
                               30000)
            && console.state().is(Kind::streaming);
    }

    test::VNCPeerFixture vnc;
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    PVEDirectConsoleSession session;
    int sessionsHandedOut = 0;
    std::shared_ptr<PVENoVNCBridgeRelay> relay = std::make_shared<PVENoVNCBridgeRelay>();
    std::unique_ptr<PVENoVNCSessionController> controller;
    std::unique_ptr<PVENoVNCWebView> view;
};

} // namespace

TEST_F(PVEDirectConsoleAgainstVNC, connectsStreamsAndResizes)
{
    controller->connect();
    // Waits until the state has left all three steps on the way, so that the assertion below can
    // print the error if it ended in failure.
    ASSERT_TRUE(test::waitUntil([&] { return !controller->state().is(Kind::connecting) &&
                                             !controller->state().is(Kind::ticketing) &&
                                             !controller->state().is(Kind::negotiating); },
                                30000));
    ASSERT_TRUE(controller->state().is(Kind::streaming))
        << static_cast<int>(controller->state().kind()) << " "
        << (controller->state().error() ? controller->state().error()->summary().toStdString() : "");
    EXPECT_EQ(controller->framebufferSize(), (RemoteDesktopPixelSize{1024, 768}));

    // The websocket carried the session's cookie.
    bool sawConsole = false;
    // The server also logged the sign-in and other requests, so the websocket is picked by its
    // path; the flag keeps the loop from passing when no such request exists.
    for (const Json& request : server->requests()) {
        if (request.value("path", "").ends_with("/vncwebsocket")) {
            sawConsole = true;
            EXPECT_EQ(QString::fromStdString(request["headers"].value("Cookie", "")),
                      QStringLiteral("PVEAuthCookie=") + session.cookieValue);
        }
    }
    EXPECT_TRUE(sawConsole);

    // Support for resizing becomes known only from the connected server, so the fixed mode is set
    // after it has been reported.
    ASSERT_TRUE(test::waitUntil([&] { return controller->remoteResizeSupported(); }, 10000));
    controller->setResolutionMode(RemoteDesktopResolutionMode::fixed({1280, 720}));
    // Either outcome ends the wait; the two checks below then tell a refusal from a wrong size.
    ASSERT_TRUE(test::waitUntil([&] { return controller->resolutionPolicy().actualSize().has_value() ||
                                             controller->resizeFailureMessage().has_value(); },
                                10000));
    EXPECT_FALSE(controller->resizeFailureMessage());
    EXPECT_EQ(controller->resolutionPolicy().actualSize(), (RemoteDesktopPixelSize{1280, 720}));
    // The new framebuffer may arrive apart from the confirmed size, so it gets a wait of its own.
    ASSERT_TRUE(test::waitUntil([&] { return controller->framebufferSize() == RemoteDesktopPixelSize{1280, 720}; }));
}

TEST_F(PVEDirectConsoleAgainstVNC, wrongPasswordRenewsTheTicketOnceThenFails)
{
    // Differs from the ticket within its first eight characters, which is all that classic VNC
    // authentication compares. Both attempts receive it, since the session is copied on each
    // request.
    session.rfbPassword = QStringLiteral("not-the-ticket");
    controller->connect();
    ASSERT_TRUE(test::waitUntil([&] { return controller->state().is(Kind::failed); }, 30000));
    // One session for the first attempt and one for the renewal; a third would mean that the retry
    // repeats.
    EXPECT_EQ(sessionsHandedOut, 2);
    EXPECT_TRUE(controller->ticketRetryUsed());
    EXPECT_EQ(controller->state().error()->code(), RemoteDesktopError::Code::connectionFailed);
}

// The keys of Ctrl–Alt–Delete reach the VNC server as X keysyms: an X client
// on its screen sees Control, Alt and Delete pressed in that order.
TEST_F(PVEDirectConsoleAgainstVNC, ctrlAltDeleteReachesTheServerAsItsKeysyms)
{
    // Started before the keys are sent, as it can report only what is pressed while it runs.
    ASSERT_TRUE(vnc.startProbe(QStringLiteral("pattern")));
    controller->connect();
    ASSERT_TRUE(waitForStreaming(*controller));
    PVEConsoleBridgePayload payload;
    payload.keys = pveConsoleCtrlAltDeleteKeyStrokes();
    controller->send(PVEConsoleBridgeCommandName::sendKeys, payload);
    ASSERT_TRUE(test::waitUntil([&] { return vnc.probeKeys().size() >= 3; }, 15000)) << vnc.probeKeys().join(u'|').toStdString();
    QStringList names;
    // Fields are counted from zero, so section 2 is the third word of a probe line, the keysym's
    // name.
    for (const QString& line : vnc.probeKeys())
        names << line.section(u' ', 2, 2);
    // Compares the whole list, so an extra key press or another order fails too.
    EXPECT_EQ(names, (QStringList{"Control_L", "Alt_L", "Delete"}));
}

// The whole direct console window over the real server, which stops
// answering half-way: a reconnection to the stopped server ends after the
// 20 s limit, and the window asks its host for the official console; the
// host's policy switches once. After the server is back a retry streams
// again, and a second failure only shows the error card.
TEST_F(PVEDirectConsoleAgainstVNC, stoppedServerTimesOutAndFallsBackToTheOfficialConsoleOnce)
{
    // Clears away the pair made by SetUp, the view first, so that only the new window's controller
    // uses the relay.
    view.reset();
    controller.reset();
    // Timers run only when the test fires them, so the 20 s limit is reached without waiting for
    // it.
    test::ManualTimers timers;
    std::weak_ptr<PVENoVNCBridgeRelay> weakRelay = relay;
    PVENoVNCSessionController::Options options;
    options.scheduler = timers.scheduler();
    auto owned = std::make_unique<PVENoVNCSessionController>(
        [this](std::stop_token) -> QCoro::Task<PVEDirectConsoleSession> {
            ++sessionsHandedOut;
            co_return PVEDirectConsoleSession(session);
        },
        [weakRelay](const PVEConsoleBridgeMessage& message) {
            if (auto relay = weakRelay.lock())
                relay->send(message);
        },
        std::move(options));
    // Taken before ownership moves into the window. It stays valid as long as the window lives,
    // and the window, declared last, is destroyed before the timers, policy and counters its
    // callbacks use.
    PVENoVNCSessionController& console = *owned;
    PVEConsoleLaunchPolicy policy;
    int requests = 0;
    int switches = 0;
    PVERemoteDesktopConsoleView window(
        QStringLiteral("web"), QStringLiteral("pve1 · PVE noVNC · VM 101"),
        [&] {
            // Counts each time the window asks, while switches counts only the requests the policy
            // grants; the two show which side holds back.
            ++requests;
            if (policy.consumeOfficialFallback())
                ++switches;
        },
        std::move(owned), relay, pins, [] { return true; });
    window.resize(1180, 780);
    window.show();
    ASSERT_TRUE(waitForStreaming(console));
    const std::chrono::milliseconds limit = PVENoVNCSessionController::standardConnectionTimeout;

    // Runs twice, with the same outcome for the connection each time; only the window's reaction
    // differs.
    const auto reconnectToStoppedServer = [&] {
        vnc.pause();
        console.connect();
        // The websocket opens (the system still accepts), the server says nothing.
        EXPECT_TRUE(test::waitUntil([&] { return console.state().is(Kind::connecting) || console.state().is(Kind::negotiating); }, 15000));
        // Shows that the silent server alone neither fails nor completes the connection, so the
        // failure below is the timer's doing.
        EXPECT_TRUE(test::holdsFor([&] { return !console.state().is(Kind::streaming) && !console.state().is(Kind::failed); }, 1500));
        // Exactly one: a timer left over from the earlier connection would make it two.
        EXPECT_EQ(timers.armed(limit), 1);
        EXPECT_EQ(timers.fire(limit), 1);
        // Checked without a wait, because firing the timer changes the state before it returns.
        EXPECT_TRUE(console.state().is(Kind::failed));
        EXPECT_EQ(console.state().error()->code(), RemoteDesktopError::Code::timedOut);
    };

    reconnectToStoppedServer();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(window.overlayTitle(), "无法打开 PVE 控制台");

    // The server must answer again before the retry, or this connection would hang like the last.
    vnc.resume();
    console.connect();
    ASSERT_TRUE(waitForStreaming(console));

    reconnectToStoppedServer();
    // The policy would refuse a second switch anyway, so only this counter proves that the window
    // did not ask again.
    EXPECT_EQ(requests, 1) << "only the first failure is reported";
    EXPECT_EQ(switches, 1);
    vnc.resume();
}
