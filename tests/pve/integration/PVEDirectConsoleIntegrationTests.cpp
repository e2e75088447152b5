// The direct console end to end: the console page in an offscreen engine,
// its websocket opened natively to the fake Proxmox VE server, which joins
// it to a real VNC server (TigerVNC's Xvnc, started here with the console
// ticket as its VNC password).

#include "PVEFakeServerSuite.h"
#include "foundation/SettingsStore.h"
#include "pve/base/PVECertificateTrustStore.h"
#include "pve/views/PVENoVNCWebView.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;

namespace {

const QString ticket = QStringLiteral("PVEVNC:tw-console-ticket");

// Signs in on the fake server (its certificate is the test's own) and
// returns the ticket, the value of the session cookie.
QString signIn(int port)
{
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

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Xvnc on a display of its own, VNC authentication with the ticket.
class VNCPeer {
public:
    std::optional<QString> start()
    {
        const QString xvnc = QStandardPaths::findExecutable(QStringLiteral("Xvnc"));
        const QString storer = QStandardPaths::findExecutable(QStringLiteral("x11vnc"));
        if (xvnc.isEmpty() || storer.isEmpty())
            return QStringLiteral("Xvnc or x11vnc missing (tigervnc-standalone-server, x11vnc)");
        const QString passwordFile = folder_.filePath(QStringLiteral("passwd"));
        if (QProcess::execute(storer, {QStringLiteral("-storepasswd"), ticket, passwordFile}) != 0)
            return QStringLiteral("x11vnc -storepasswd failed");
        port_ = freePort();
        const int display = 200 + static_cast<int>(::getpid() % 500);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(xvnc, {QStringLiteral(":%1").arg(display), QStringLiteral("-rfbport"), QString::number(port_),
                              QStringLiteral("-localhost"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                              QStringLiteral("-SecurityTypes"), QStringLiteral("VncAuth"),
                              QStringLiteral("-PasswordFile"), passwordFile, QStringLiteral("-geometry"),
                              QStringLiteral("1024x768"), QStringLiteral("-depth"), QStringLiteral("24"),
                              QStringLiteral("-AlwaysShared")});
        if (!process_.waitForStarted(5000))
            return QStringLiteral("Xvnc did not start");
        const bool listening = test::waitUntil(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port_);
                return socket.waitForConnected(200);
            },
            10000);
        if (!listening)
            return QStringLiteral("Xvnc is not listening: ") + QString::fromLocal8Bit(process_.readAll());
        return std::nullopt;
    }
    ~VNCPeer()
    {
        process_.terminate();
        if (!process_.waitForFinished(3000))
            process_.kill();
        process_.waitForFinished(3000);
    }
    quint16 port() const { return port_; }

private:
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
};

class PVEDirectConsoleAgainstVNC : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        if (auto failure = vnc.start())
            TW_SKIP_MISSING_PEER(failure->toStdString());
        server->setControl({{"certificate", "primary"},
                            {"users", {{"root@pam", "secret"}}},
                            {"vncTicket", ticket.toStdString()},
                            {"vncTarget", {{"port", vnc.port()}}}});
        server->clearRequests();
        pins.pin(server->primaryFingerprint(), server->authority());

        session.id = QUuid::createUuid();
        QUrl url(QStringLiteral("wss://127.0.0.1/api2/json/nodes/pve1/qemu/101/vncwebsocket"));
        url.setPort(server->port());
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("port"), QStringLiteral("5901"));
        query.addQueryItem(QStringLiteral("vncticket"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
        url.setQuery(query);
        session.webSocketURL = url;
        session.rfbPassword = ticket;
        session.cookieValue = signIn(server->port());
        ASSERT_FALSE(session.cookieValue.isEmpty());
        session.expectedHost = QStringLiteral("127.0.0.1");
        session.allowInsecureTLS = true;
        session.node = QStringLiteral("pve1");
        session.vmid = 101;

        std::weak_ptr<PVENoVNCBridgeRelay> weakRelay = relay;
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
        ASSERT_TRUE(test::waitUntil([&] { return controller->shellReady(); }, 30000));
    }
    void TearDown() override
    {
        view.reset();
        controller.reset();
    }

    VNCPeer vnc;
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
    for (const Json& request : server->requests()) {
        if (request.value("path", "").ends_with("/vncwebsocket")) {
            sawConsole = true;
            EXPECT_EQ(QString::fromStdString(request["headers"].value("Cookie", "")),
                      QStringLiteral("PVEAuthCookie=") + session.cookieValue);
        }
    }
    EXPECT_TRUE(sawConsole);

    ASSERT_TRUE(test::waitUntil([&] { return controller->remoteResizeSupported(); }, 10000));
    controller->setResolutionMode(RemoteDesktopResolutionMode::fixed({1280, 720}));
    ASSERT_TRUE(test::waitUntil([&] { return controller->resolutionPolicy().actualSize().has_value() ||
                                             controller->resizeFailureMessage().has_value(); },
                                10000));
    EXPECT_FALSE(controller->resizeFailureMessage());
    EXPECT_EQ(controller->resolutionPolicy().actualSize(), (RemoteDesktopPixelSize{1280, 720}));
    ASSERT_TRUE(test::waitUntil([&] { return controller->framebufferSize() == RemoteDesktopPixelSize{1280, 720}; }));
}

TEST_F(PVEDirectConsoleAgainstVNC, wrongPasswordRenewsTheTicketOnceThenFails)
{
    session.rfbPassword = QStringLiteral("not-the-ticket");
    controller->connect();
    ASSERT_TRUE(test::waitUntil([&] { return controller->state().is(Kind::failed); }, 30000));
    EXPECT_EQ(sessionsHandedOut, 2);
    EXPECT_TRUE(controller->ticketRetryUsed());
    EXPECT_EQ(controller->state().error()->code(), RemoteDesktopError::Code::connectionFailed);
}
