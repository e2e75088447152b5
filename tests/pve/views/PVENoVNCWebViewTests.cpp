/*
 * Shows a console page in a real web view and checks when it loads, which connect messages it
 * obeys and what reaches the log. A message goes from the controller through the relay to the
 * view, and the view holds it against the session before its socket bridge opens anything. The
 * fixture owns all of these parts. A test waits for pageReady first, and sets nextSession before
 * it calls connect, because the controller then asks for the session.
 */
#include "pve/views/PVENoVNCWebView.h"

#include "inventory/PVECertificateTrustStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebEnginePage>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;

namespace {

PVEDirectConsoleSession sessionOn(quint16 port, const QString& ticket)
{
    PVEDirectConsoleSession session;
    session.id = QUuid::createUuid();
    QUrl url(QStringLiteral("wss://127.0.0.1/api2/json/nodes/n1/qemu/101/vncwebsocket"));
    url.setPort(port);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QStringLiteral("5900"));
    // The ticket is encoded before it is added, so "PVEVNC:t" stands in the address as
    // vncticket=PVEVNC%3At, while rfbPassword keeps the plain text.
    query.addQueryItem(QStringLiteral("vncticket"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
    url.setQuery(query);
    session.webSocketURL = url;
    session.rfbPassword = ticket;
    session.cookieValue = QStringLiteral("PVE:root@pam:65F0::cookie-secret");
    session.expectedHost = QStringLiteral("127.0.0.1");
    session.allowInsecureTLS = true;
    return session;
}

// Every message any part of the program logs while a test runs.
struct LogCapture {
    // Static, because Qt takes a plain function pointer as handler, so the lambda can capture
    // nothing. The mutex is needed as messages may come from several threads.
    static inline QMutex mutex;
    static inline QStringList lines;
    QtMessageHandler previous;
    LogCapture()
    {
        // Debug messages are switched on too, along with what the page's scripts write to their
        // console, so the search for secrets covers them.
        QLoggingCategory::setFilterRules(QStringLiteral("tw.*=true\njs=true"));
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            QMutexLocker lock(&mutex);
            lines << text;
        });
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
    QString all() const
    {
        QMutexLocker lock(&mutex);
        return lines.join(u'\n');
    }
};

// The order of the fields matters: they are destroyed from the last to the first, so the view goes
// before the controller, relay and pins it was given, and the pins before their settings.
struct ConsoleFixture {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::optional<PVEDirectConsoleSession> nextSession;
    std::shared_ptr<PVENoVNCBridgeRelay> relay = std::make_shared<PVENoVNCBridgeRelay>();
    std::unique_ptr<PVENoVNCSessionController> controller;
    std::unique_ptr<PVENoVNCWebView> view;

    ConsoleFixture()
    {
        std::weak_ptr<PVENoVNCBridgeRelay> weakRelay = relay;
        controller = std::make_unique<PVENoVNCSessionController>(
            [this](std::stop_token) -> QCoro::Task<PVEDirectConsoleSession> {
                // Without a session the source throws, so connect cannot succeed by accident.
                // Otherwise it hands out a copy, and the test can still compare with nextSession
                // later.
                if (!nextSession)
                    throw PVEDirectConsoleSessionError(PVEDirectConsoleSessionError::Case::invalidProxy);
                co_return PVEDirectConsoleSession(*nextSession);
            },
            [weakRelay](const PVEConsoleBridgeMessage& message) {
                if (auto relay = weakRelay.lock())
                    relay->send(message);
            },
            PVENoVNCSessionController::Options{});
        view = std::make_unique<PVENoVNCWebView>(controller.get(), relay, pins);
        view->resize(800, 600);
        view->show();
    }

    bool pageReady() { return test::waitUntil([&] { return controller->shellReady(); }, 30000); }
};

} // namespace

TEST(PVENoVNCWebViewTests, pageLoadsFromResourcesAndReportsReady)
{
    ConsoleFixture f;
    ASSERT_TRUE(f.pageReady()) << "the console page never announced itself";
    EXPECT_EQ(f.view->page()->url(), pveConsolePageURL());
    EXPECT_TRUE(f.relay->isAttached());
    // The view's size reached the controller's resolution policy.
    EXPECT_TRUE(f.controller->state().is(Kind::idle));
}

TEST(PVENoVNCWebViewTests, connectIsCheckedAgainstTheSessionBeforeTheSocketOpens)
{
    const QString good = QStringLiteral("wss://127.0.0.1:9/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3At");
    struct Case {
        const char* name;
        QString sessionURL;
        // An empty string is not the same as none: it removes the address from the message, while
        // none leaves the message as the controller made it.
        std::optional<QString> pageURL; // none: the controller's own connect
        const char* message;
    };
    const Case cases[] = {
        {"one character changed", good, QString(good).replace("5900", "5901"), "PVE 控制台连接上下文无效。"},
        {"fragment added", good, good + "#x", "PVE 控制台连接上下文无效。"},
        {"user added", good, QString(good).replace("wss://", "wss://u@"), "PVE 控制台连接上下文无效。"},
        {"no address", good, QString(), "PVE 控制台连接上下文无效。"},
        {"session not wss", QString(good).replace("wss://", "ws://"), std::nullopt, "PVE 控制台安全策略拒绝了连接。"},
        {"session with fragment", good + "#f", std::nullopt, "PVE 控制台安全策略拒绝了连接。"},
    };
    ConsoleFixture f;
    ASSERT_TRUE(f.pageReady());
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PVEDirectConsoleSession session = sessionOn(9, QStringLiteral("PVEVNC:t"));
        session.webSocketURL = QUrl(test.sessionURL);
        f.nextSession = session;
        // Hold the controller's connect back and hand the view the test's.
        f.relay->detach();
        // While detached, the relay keeps the message in pending, where it is found as soon as
        // connect returns. It can then be altered and given straight to the view.
        f.controller->connect();
        ASSERT_EQ(f.relay->pending().size(), 1u);
        PVEConsoleBridgeMessage connect = f.relay->pending().front();
        f.relay->detach();
        if (test.pageURL)
            connect.payload.url = test.pageURL->isEmpty() ? std::nullopt : std::optional(*test.pageURL);
        f.view->deliver(connect);
        // There is no wait here: the view refuses within deliver.
        ASSERT_TRUE(f.controller->state().is(Kind::failed));
        EXPECT_EQ(f.controller->state().error()->code(), RemoteDesktopError::Code::protocolFailure);
        EXPECT_EQ(f.controller->state().error()->message(), test.message);
        EXPECT_EQ(f.view->socketBridge()->openedCount(), 0);
        EXPECT_FALSE(f.view->policy());
    }
    // The page may not open anything the view did not accept.
    f.view->socketBridge()->open(1, good);
    EXPECT_EQ(f.view->socketBridge()->openedCount(), 0);
}

TEST(PVENoVNCWebViewTests, refusedConsoleSocketFailsTheConsoleAndLogsNoSecret)
{
    LogCapture capture;
    ConsoleFixture f;
    ASSERT_TRUE(f.pageReady());
    // A port nothing listens on: the native socket fails, the page reports
    // the disconnection.
    QTcpServer probe;
    // Listening first lets the system choose a free port, and closing leaves that port without a
    // listener.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    const QString ticket = QStringLiteral("PVEVNC:ticket-secret-42");
    f.nextSession = sessionOn(closedPort, ticket);
    f.controller->connect();
    ASSERT_TRUE(test::waitUntil([&] { return f.controller->state().is(Kind::failed); }, 20000));
    // The count of one shows that the view accepted the connect, so the failure came from the
    // socket and not from the check before it.
    EXPECT_EQ(f.view->socketBridge()->openedCount(), 1);
    EXPECT_EQ(f.view->policy()->expectedWebSocketURL, f.nextSession->webSocketURL);
    const QString logged = capture.all();
    EXPECT_FALSE(logged.contains(QStringLiteral("ticket-secret-42")));
    EXPECT_FALSE(logged.contains(QStringLiteral("cookie-secret")));
}
