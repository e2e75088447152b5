// The websocket client against local websocket servers on 127.0.0.1: TLS
// servers with certificates made at test time, a raw TLS server that records
// every byte a client sends after the handshake, and a server that answers
// with a redirect.

#include "inventory/PVECertificateTrustStore.h"
#include "support/TestSupport.h"
#include "terminal/WebSocketClient.h"

#include "terminal/TestCertificates.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <optional>

using namespace tw;
using tw::test::makeTestCertificate;
using tw::test::TestCertificate;

namespace {

using Message = WebSocketClient::WebSocketMessage;
using Kind = Message::Kind;

// A TLS websocket server that greets each client and echoes binary frames.
class EchoServer {
public:
    // Sets the TLS identity before listening, so the first client already meets it. The handlers
    // write to the public fields. server_ is declared after those fields and is therefore
    // destroyed before them, which ends the handlers while their targets still exist.
    explicit EchoServer(const TestCertificate& identity)
        : server_(QStringLiteral("test"), QWebSocketServer::SecureMode)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(identity.certificate);
        configuration.setPrivateKey(identity.key);
        // The server asks its clients for no certificate. Only the client's judgement of the
        // server's certificate is under test.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(configuration);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server_.nextPendingConnection();
            ++connections;
            // Taken from the upgrade request, so it shows what the client sent along with the
            // handshake. A later connection overwrites it.
            token = socket->request().rawHeader("X-Token");
            // The socket is also the context object, so the echo handler ends with the connection
            // whose pointer it captured.
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, socket](const QByteArray& data) {
                received.append(data);
                socket->sendBinaryMessage("echo:" + data);
            });
            // Sent without waiting for a request, which gives a connected client a text frame to
            // receive before it sends anything.
            socket->sendTextMessage(QStringLiteral("welcome"));
        });
        // Port 0 lets the system pick a free port, so port() and url() mean something only after
        // this call. A constructor cannot hold an ASSERT, which returns from the function, hence
        // EXPECT.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    }
    quint16 port() const { return server_.serverPort(); }
    QUrl url() const { return QUrl(QStringLiteral("wss://127.0.0.1:%1/api2/json/nodes/pve1/vncwebsocket").arg(port())); }

    int connections = 0;
    QByteArray token;
    QList<QByteArray> received;

private:
    QWebSocketServer server_;
};

// A TLS server that speaks no websocket: it records what clients send.
class RecordingTlsServer : public QTcpServer {
public:
    explicit RecordingTlsServer(TestCertificate identity) : identity_(std::move(identity))
    {
        EXPECT_TRUE(listen(QHostAddress::LocalHost, 0));
    }
    QUrl url() const { return QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(serverPort())); }

    int handshakes = 0;
    // Decrypted application bytes from all connections, appended to one buffer that is not cleared
    // in between. A test with several clients must therefore expect it to stay empty until the
    // first client that is let through.
    QByteArray received;

protected:
    // Takes over the raw descriptor itself, because the base class would wrap it in a plain
    // QTcpSocket and queue it as pending. The sockets are children of the server and go with it at
    // the latest.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(identity_.certificate);
        socket->setPrivateKey(identity_.key);
        QObject::connect(socket, &QSslSocket::encrypted, this, [this] { ++handshakes; });
        // readAll() on a QSslSocket yields decrypted data, so handshake records do not count as
        // received. A client that finishes the handshake and then hangs up leaves the buffer
        // empty.
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { received += socket->readAll(); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Started after the signals are connected and the identity is set, since the handshake
        // needs the certificate and key.
        socket->startServerEncryption();
    }

private:
    TestCertificate identity_;
};

// One client with its own settings and pins, so nothing pinned for one Client is seen by another.
// The members build on each other in declaration order: the pins use the settings, the client uses
// the pins.
struct Client {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    // Checks servers against `pins`, its evaluator by default.
    WebSocketClient client{pins};
    std::vector<Message> messages;

    void pin(const QUrl& url, const QSslCertificate& certificate)
    {
        pins.pin(WebSocketClient::leafCertificateFingerprint(certificate),
                 QStringLiteral("https://127.0.0.1:%1").arg(url.port()));
    }

    // Sends a recognisable token header so that servers can tell whether it reached them. The
    // callback captures this, so a Client must stay where it is once opened.
    void open(const QUrl& url, bool allowInsecureTLS)
    {
        client.connect(url, allowInsecureTLS, {{QStringLiteral("X-Token"), QStringLiteral("PVEAPIToken=secret")}},
                       [this](const Message& m) { messages.push_back(m); });
    }

    // Runs the event loop until a message of the kind is in the list, or gives up and returns
    // false. The list is not cleared, so a message that came earlier satisfies the wait at once.
    bool waitFor(Kind kind, int milliseconds = 10000)
    {
        return QTest::qWaitFor([&] { return has(kind); }, milliseconds);
    }
    bool has(Kind kind) const
    {
        return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.kind == kind; });
    }
};

class WebSocketClientTls : public testing::Test {
protected:
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(originalDefault_); }
    // Read when the fixture is constructed, before the test body can change the process-wide
    // default. TearDown puts it back even when an ASSERT ended the test early.
    QSslConfiguration originalDefault_ = QSslConfiguration::defaultConfiguration();
};

TEST_F(WebSocketClientTls, PinnedSelfSignedServerConnectsAndExchangesFrames)
{
    const TestCertificate identity = makeTestCertificate(QStringLiteral("pve.local"));
    EchoServer server(identity);
    Client c;
    c.pin(server.url(), identity.certificate);
    // The certificate is self-signed, so it takes both the permission (true) and the matching pin
    // to get through.
    c.open(server.url(), true);
    ASSERT_TRUE(c.waitFor(Kind::connected)) << (c.messages.empty() ? "" : c.messages.back().error.value_or(QString()).toStdString());
    EXPECT_TRUE(c.client.isConnected());
    EXPECT_EQ(server.token, QByteArray("PVEAPIToken=secret"));
    ASSERT_TRUE(c.waitFor(Kind::text));
    // The unqualified waitFor takes what send() returns and is a different function from
    // Client::waitFor, which waits for a kind of message.
    waitFor(c.client.send("1:80:24:"));
    ASSERT_TRUE(c.waitFor(Kind::data));
    // The wait above has shown that a data message exists, so the iterator can be dereferenced
    // below.
    const auto data = std::find_if(c.messages.begin(), c.messages.end(), [](const Message& m) { return m.kind == Kind::data; });
    EXPECT_EQ(data->data, QByteArray("echo:1:80:24:"));
    EXPECT_EQ(server.received, QList<QByteArray>{"1:80:24:"});

    c.client.disconnect();
    EXPECT_FALSE(c.client.isConnected());
    // isConnected() is already false right after disconnect(), while the message may follow later.
    // Exactly one must be reported, although both the local request and the closing socket could
    // give rise to one.
    ASSERT_TRUE(c.waitFor(Kind::disconnected));
    EXPECT_EQ(std::count_if(c.messages.begin(), c.messages.end(), [](const Message& m) { return m.kind == Kind::disconnected; }), 1);
}

TEST_F(WebSocketClientTls, AnotherCertificateIsRefusedBeforeAnyHeaderIsSent)
{
    // Both certificates carry the same name and differ in key and fingerprint, so a check that
    // compared names would wrongly let the second one in.
    const TestCertificate pinned = makeTestCertificate(QStringLiteral("pve.local"));
    const TestCertificate other = makeTestCertificate(QStringLiteral("pve.local"));
    RecordingTlsServer server(other);
    Client c;
    c.pin(server.url(), pinned.certificate);
    c.open(server.url(), true);
    ASSERT_TRUE(c.waitFor(Kind::disconnected));
    EXPECT_FALSE(c.has(Kind::connected));
    EXPECT_TRUE(c.messages.back().error.has_value());
    // The client can report its refusal before the server has read what was sent. The buffer is
    // therefore watched for a while instead of being looked at once.
    EXPECT_TRUE(test::holdsFor([&] { return server.received.isEmpty(); }, 50)) << server.received.toStdString();
    EXPECT_FALSE(server.received.contains("secret"));
}

TEST_F(WebSocketClientTls, PubliclyTrustedButUnpinnedCertificateIsRefusedInBothModes)
{
    // A certificate that passes the standard check (its authority is trusted
    // by this process) but is not the pinned one.
    const TestCertificate authority = makeTestCertificate(QStringLiteral("Test Root"), nullptr, true);
    // Named after the address the client dials and signed by the authority, so the host name check
    // and the chain check both succeed. The pin is then the one thing left that can refuse it.
    const TestCertificate leaf = makeTestCertificate(QStringLiteral("127.0.0.1"), &authority);
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificate(authority.certificate);
    // Must happen before a client opens its socket, since sockets start from the default
    // configuration in force at that time. The fixture undoes it afterwards.
    QSslConfiguration::setDefaultConfiguration(trusting);

    RecordingTlsServer server(leaf);
    Client c;
    c.pin(server.url(), makeTestCertificate(QStringLiteral("pinned")).certificate);
    // With the permission given, a trusted chain must not make up for a pin that names another
    // certificate.
    c.open(server.url(), true);
    ASSERT_TRUE(c.waitFor(Kind::disconnected));
    EXPECT_TRUE(test::holdsFor([&] { return server.received.isEmpty(); }, 50)) << server.received.toStdString();

    // Without the permission the standard check must accept it and the pin
    // still decides: refused without a pin or with another one...
    for (const bool pinnedOther : {false, true}) {
        SCOPED_TRACE(pinnedOther ? "another pin" : "no pin");
        Client standard;
        if (pinnedOther)
            standard.pin(server.url(), makeTestCertificate(QStringLiteral("pinned")).certificate);
        standard.open(server.url(), false);
        ASSERT_TRUE(standard.waitFor(Kind::disconnected));
        EXPECT_FALSE(standard.has(Kind::connected));
        EXPECT_TRUE(test::holdsFor([&] { return server.received.isEmpty(); }, 50)) << server.received.toStdString();
    }
    // ...and let through when the leaf is the pin: the request is sent.
    Client standard;
    // A newly made client with empty settings: no pin of the earlier rounds is left, and the leaf
    // is the one certificate filed for this server.
    standard.pin(server.url(), leaf.certificate);
    standard.open(server.url(), false);
    // The recording server does not answer the upgrade, so the client cannot reach the connected
    // state and the test looks at the server's side instead. The blank line marks the end of the
    // request's headers; a disconnect also ends the wait, so a refusal fails quickly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.contains("\r\n\r\n") || standard.has(Kind::disconnected); }, 10000));
    ASSERT_FALSE(standard.has(Kind::disconnected)) << standard.messages.back().error.value_or(QString()).toStdString();
    EXPECT_TRUE(server.received.startsWith("GET /"));
    EXPECT_TRUE(server.received.contains("X-Token: PVEAPIToken=secret"));
}

TEST_F(WebSocketClientTls, SelfSignedWithoutPermissionIsJudgedByTheSystem)
{
    const TestCertificate identity = makeTestCertificate(QStringLiteral("pve.local"));
    RecordingTlsServer server(identity);
    Client c;
    c.pin(server.url(), identity.certificate); // the pin is not consulted
    // The same kind of certificate and pin as in the first test, with the permission withheld. A
    // matching pin does not replace the standard check, which fails on a self-signed certificate.
    c.open(server.url(), false);
    ASSERT_TRUE(c.waitFor(Kind::disconnected));
    EXPECT_FALSE(c.has(Kind::connected));
    EXPECT_TRUE(test::holdsFor([&] { return server.received.isEmpty(); }, 50));
}

TEST(WebSocketClient, RedirectIsNotFollowed)
{
    QWebSocketServer target(QStringLiteral("target"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(target.listen(QHostAddress::LocalHost, 0));
    int targetConnections = 0;
    QObject::connect(&target, &QWebSocketServer::newConnection, [&] { ++targetConnections; });

    // A plain TCP server, because the answer is written by hand: a websocket server would complete
    // the upgrade instead of redirecting it.
    QTcpServer redirecting;
    ASSERT_TRUE(redirecting.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&redirecting, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = redirecting.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &target] {
            socket->readAll();
            socket->write("HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:" + QByteArray::number(target.serverPort())
                          + "/\r\nContent-Length: 0\r\n\r\n");
        });
    });

    Client c;
    c.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(redirecting.serverPort())), false);
    ASSERT_TRUE(c.waitFor(Kind::disconnected));
    EXPECT_FALSE(c.has(Kind::connected));
    // Following the redirect would take further turns of the event loop after the disconnect
    // message, so the counter is watched for a while.
    EXPECT_TRUE(test::holdsFor([&] { return targetConnections == 0; }, 50));
}

TEST(WebSocketClient, ServerCloseIsNoErrorWhateverItsCodeButALostConnectionIs)
{
    struct Case {
        const char* name;
        // none: the connection drops without a close frame. Kept as a number:
        // codes 4000-4999 are the application's own on the wire, outside the
        // values Qt's enumeration can hold.
        std::optional<int> closeCode;
    };
    const Case cases[] = {
        {"normal", QWebSocketProtocol::CloseCodeNormal},
        {"going away", QWebSocketProtocol::CloseCodeGoingAway},
        {"policy violated", QWebSocketProtocol::CloseCodePolicyViolated},
        {"internal server error", QWebSocketProtocol::CloseCodeBadOperation},
        {"application code", 4001},
        {"dropped", std::nullopt},
    };
    // Each case gets its own server and client, so the messages counted below belong to one
    // connection.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        QWebSocketServer server(QStringLiteral("closing"), QWebSocketServer::NonSecureMode);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
            QWebSocket* socket = server.nextPendingConnection();
            socket->sendTextMessage(QStringLiteral("bye"));
            // The delay gives the text frame time to leave, since abort() discards data not yet
            // written. With the socket as context, the timer does not fire after the socket is
            // gone.
            QTimer::singleShot(20, socket, [socket, code = test.closeCode] {
                if (code)
                    socket->close(static_cast<QWebSocketProtocol::CloseCode>(*code), QStringLiteral("server says so"));
                else
                    socket->abort();
            });
        });

        Client c;
        c.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())), false);
        ASSERT_TRUE(c.waitFor(Kind::disconnected));
        EXPECT_TRUE(c.has(Kind::connected));
        EXPECT_TRUE(c.has(Kind::text));
        EXPECT_FALSE(c.client.isConnected());
        // A reference into the vector: it is read before the event loop runs again, because
        // another message could move the elements.
        const Message& last = c.messages.back();
        ASSERT_EQ(last.kind, Kind::disconnected);
        if (test.closeCode)
            EXPECT_FALSE(last.error.has_value()) << last.error.value_or(QString()).toStdString();
        else
            EXPECT_TRUE(last.error.has_value());
        // A close frame and the end of the TCP connection are separate events. Even so, the
        // callback must hear of the disconnection once.
        EXPECT_TRUE(test::holdsFor(
            [&] {
                return std::count_if(c.messages.begin(), c.messages.end(),
                                     [](const Message& m) { return m.kind == Kind::disconnected; })
                    == 1;
            },
            50));
    }
}

TEST(WebSocketClient, FreshClientSendsNothingAndDisconnectsQuietly)
{
    const auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins(*settings);
    WebSocketClient client(pins);
    // No socket exists yet. The send must still complete, and do so without an exception, rather
    // than wait for a connection.
    EXPECT_NO_THROW(waitFor(client.send("x")));
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST(WebSocketClient, FramesOfTheReplacedSocketNeverReachTheNewCallback)
{
    // The first server sends a burst of frames at once: they are taken in
    // together, so most are still waiting for their turn when the first one
    // reaches the callback, which then connects elsewhere.
    QWebSocketServer first(QStringLiteral("first"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&first, &QWebSocketServer::newConnection, [&] {
        QWebSocket* socket = first.nextPendingConnection();
        for (int i = 0; i < 50; ++i)
            socket->sendTextMessage(QStringLiteral("old %1").arg(i));
        // Pushes the queued frames out together, so that the client finds many of them in one
        // read.
        socket->flush();
    });
    QWebSocketServer second(QStringLiteral("second"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(second.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&second, &QWebSocketServer::newConnection,
                     [&] { second.nextPendingConnection()->sendTextMessage(QStringLiteral("new")); });

    const auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins(*settings);
    WebSocketClient client(pins);
    std::vector<Message> before;
    std::vector<Message> after;
    const QUrl secondURL(QStringLiteral("ws://127.0.0.1:%1/").arg(second.serverPort()));
    // The callback replaces the connection from inside itself on the first text. If later old
    // frames still reached it, each would connect again, which the count of connected messages at
    // the end would reveal.
    client.connect(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(first.serverPort())), false, {},
                   [&](const Message& m) {
                       before.push_back(m);
                       if (m.kind == Kind::text)
                           client.connect(secondURL, false, {}, [&](const Message& n) { after.push_back(n); });
                   });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::any_of(after.begin(), after.end(), [](const Message& m) { return m.kind == Kind::text; });
    }, 10000));
    // Nothing of the old connection may follow the new one's first text.
    test::holdsFor([&] {
        // Used for the waiting alone; the loop below repeats the check per message and names the
        // offending text.
        return std::none_of(after.begin(), after.end(),
                            [](const Message& m) { return m.kind == Kind::text && m.text.startsWith(QLatin1String("old")); });
    }, 50);
    for (const Message& m : after)
        EXPECT_FALSE(m.kind == Kind::text && m.text.startsWith(QLatin1String("old"))) << m.text.toStdString();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Message& m) { return m.kind == Kind::connected; }), 1);
}

// The client is destroyed right after connect(), before the event loop has run, so the connection
// is still being set up when its owner goes.
TEST(WebSocketClient, ReleasedClientCallsNobody)
{
    const TestCertificate identity = makeTestCertificate(QStringLiteral("pve.local"));
    EchoServer server(identity);
    const auto settings = test::makeTemporarySettings();
    const PVECertificateTrustStore pins(*settings);
    int calls = 0;
    {
        auto client = std::make_unique<WebSocketClient>(pins);
        // Accepts every certificate, so the connection attempt needs no pin in the store.
        client->setTrustEvaluator([](const QSslCertificate&, const QString&, int, const QUrl&) { return true; });
        client->connect(server.url(), true, {}, [&](const Message&) { ++calls; });
    }
    // Longer than the other watches, to leave time for a handshake and a greeting that would reach
    // the callback if the socket had outlived its client.
    EXPECT_TRUE(test::holdsFor([&] { return calls == 0; }, 300)) << "a callback reached a destroyed client's caller";
}

} // namespace
