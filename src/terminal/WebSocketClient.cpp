/*
 * Runs one WebSocket at a time and turns its signals into messages for a single handler, checking
 * the server certificate against a stored pin during the TLS handshake. Each connect() raises a
 * generation number that the signal handlers, timers and queued deliveries compare, so leftovers
 * of a replaced socket are ignored. Errors, closes and the opening timeout all end in endWith(),
 * which reports the end once per connection. Messages reach the handler through the event loop,
 * not from inside a socket signal. Sending needs an open connection and reports failure by
 * throwing.
 */
#include "terminal/WebSocketClient.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "inventory/ManagedServer.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVEConnectionIdentity.h"

#include <QCryptographicHash>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

namespace tw {

namespace {

// Carries text that is already localized or comes from the socket, and hands it on unchanged as
// the user message.
class WebSocketSendError final : public Error {
public:
    explicit WebSocketSendError(QString message) : message_(std::move(message)) {}
    QString userMessage() const override { return message_; }

private:
    QString message_;
};

} // namespace

WebSocketClient::WebSocketClient(const PVECertificateTrustStore& pins, QObject* parent) : QObject(parent)
{
    // The store is captured by reference, so it must outlive this client.
    trustEvaluator_ = [&pins](const QSslCertificate& leaf, const QString& host, int port, const QUrl& url) {
        return evaluatePinnedServer(leaf, host, port, url, pins);
    };
}

WebSocketClient::~WebSocketClient()
{
    // The socket's signals are cut off before abort(), which could otherwise call back into an
    // object that is being destroyed.
    onMessage_ = nullptr;
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
}

QString WebSocketClient::leafCertificateFingerprint(const QSslCertificate& certificate)
{
    // Hashes the DER form of the whole certificate. The 32 bytes become 64 upper-case hex digits
    // with 31 colons between them, 95 characters in all.
    const QByteArray digest = QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

bool WebSocketClient::evaluatePinnedServer(const QSslCertificate& leaf, const QString& host, int port,
                                           const QUrl& expectedURL, const PVECertificateTrustStore& store)
{
    // Each check refuses on its own, and a server without a stored pin is refused too: a first
    // contact is not accepted silently here.
    if (leaf.isNull() || expectedURL.host().isEmpty())
        return false;
    const QString scheme = expectedURL.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("wss"))
        return false;
    // Both names go through the same normalization before they are compared, so differences in
    // spelling that it removes do not count as another host.
    const QString challengeHost = normalizedPVEHost(host);
    const QString urlHost = normalizedPVEHost(expectedURL.host());
    if (challengeHost.isEmpty() || challengeHost != urlHost)
        return false;
    // QUrl gives -1 for a port that is not written out, which then stands for 443. A URL with
    // :8006 therefore needs port 8006, and one without a port needs 443.
    if (expectedURL.port() >= 0 ? expectedURL.port() != port : port != 443)
        return false;
    PVEConnectionIdentity identity;
    // Pins are looked up under the https form of the authority, so a wss URL finds the same pin as
    // an https URL for that host and port.
    identity.scheme = QStringLiteral("https");
    identity.host = urlHost;
    identity.port = port;
    const auto pin = store.pinnedFingerprint(identity.authority());
    if (!pin)
        return false;
    return leafCertificateFingerprint(leaf).compare(*pin, Qt::CaseInsensitive) == 0;
}

void WebSocketClient::connect(const QUrl& url, bool allowInsecureTLS, const std::map<QString, QString>& headers,
                              MessageHandler onMessage)
{
    onMessage_ = std::move(onMessage);
    if (socket_) {
        // The old socket is silenced before it is aborted, so its end is not reported to the new
        // handler. It is deleted later by the event loop, which holds up even if this call was
        // reached from one of its signals.
        socket_->disconnect(this);
        socket_->abort();
        socket_.release()->deleteLater();
    }
    ended_ = false;
    lastError_.reset();
    connected_ = false;
    // Closures made below keep this number. After another connect() the member is higher and they
    // return without effect.
    const quint64 generation = ++socketGeneration_;

    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* socket = socket_.get();

    QNetworkRequest request(url);
    // Redirects are not followed, so the header fields below go to no host other than the one
    // asked for.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name.toUtf8(), value.toUtf8());

    // No certificate passes the socket's own check, so that every handshake
    // reaches the checks below before the request (with its header fields)
    // is written: the pin always, and without allowInsecureTLS first the
    // system's trust, asked here for the chain and the host the socket saw.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // With no authorities configured, even a certificate the system would accept raises sslErrors,
    // and that signal is where the pin is compared.
    configuration.setCaCertificates({});
    socket->setSslConfiguration(configuration);
    const QUrl expected = url;
    QObject::connect(socket, &QWebSocket::sslErrors, this,
                     [this, socket, expected, allowInsecureTLS](const QList<QSslError>& errors) {
                         const QSslConfiguration seen = socket->sslConfiguration();
                         const QSslCertificate leaf = seen.peerCertificate();
                         if (!allowInsecureTLS) {
                             // Qt's verify() uses the system's authorities here, not the emptied
                             // list of this socket, and also checks the host name.
                             const QList<QSslError> refusals =
                                 QSslCertificate::verify(seen.peerCertificateChain(), expected.host());
                             if (leaf.isNull() || !refusals.isEmpty()) {
                                 qCWarning(lcTerminal) << "Websocket server certificate is not trusted by the system";
                                 lastError_ = refusals.isEmpty() ? localized("服务器证书与已固定的证书不一致，已拒绝连接。")
                                                                 : refusals.first().errorString();
                                 return;
                             }
                         }
                         // A port missing from the URL is filled in from the scheme, 80 for ws and
                         // 443 otherwise, since the evaluator needs a definite number.
                         const int port = expected.port(expected.scheme().toLower() == QLatin1String("ws") ? 80 : 443);
                         if (trustEvaluator_ && trustEvaluator_(leaf, expected.host(), port, expected)) {
                             // The one place where the handshake is let through. Returning without
                             // this call makes Qt fail the connection, and an empty evaluator
                             // counts as a refusal.
                             socket->ignoreSslErrors(errors);
                         } else {
                             qCWarning(lcTerminal) << "Websocket server certificate does not match its pin";
                             lastError_ = localized("服务器证书与已固定的证书不一致，已拒绝连接。");
                         }
                     });

    QObject::connect(socket, &QWebSocket::connected, this, [this, generation] {
        if (generation != socketGeneration_)
            return;
        connected_ = true;
        deliver({WebSocketMessage::Kind::connected, {}, {}, std::nullopt});
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, generation](const QString& text) {
        if (generation == socketGeneration_)
            deliver({WebSocketMessage::Kind::text, text, {}, std::nullopt});
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, generation](const QByteArray& data) {
        if (generation == socketGeneration_)
            deliver({WebSocketMessage::Kind::data, {}, data, std::nullopt});
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, socket, generation](QAbstractSocket::SocketError) {
        if (generation != socketGeneration_)
            return;
        // A reason noted during the certificate check is kept, as it says more than the general
        // handshake error that follows it.
        if (!lastError_)
            lastError_ = socket->errorString();
        // A failed opening handshake (a refused certificate, a redirect or
        // any other answer) ends the socket; it may not say so itself.
        QTimer::singleShot(0, this, [this, socket, generation] {
            // The generation is compared before the socket pointer is used, because a replaced
            // socket may already be deleted by the time this runs.
            if (generation != socketGeneration_ || ended_)
                return;
            // A connection that was established and is still shutting down is left alone; its
            // disconnected signal ends it.
            if (!connected_ || socket->state() == QAbstractSocket::UnconnectedState) {
                socket->abort();
                endWith(lastError_);
            }
        });
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, generation] {
        if (generation != socketGeneration_)
            return;
        // A close by the server (a close frame, whatever its code and
        // reason) is not an error; a lost connection reported an error first.
        endWith(lastError_);
    });

    socket->open(request);

    // The opening request gives up after 60 s.
    QTimer::singleShot(openingTimeout, this, [this, socket, generation] {
        // The timer is not cancelled on success, so it has to recognise a connection that opened,
        // ended or was replaced within the time.
        if (generation != socketGeneration_ || connected_ || ended_)
            return;
        // Set before abort(), so that if the abort itself raises the disconnected signal, the end
        // is still reported as a timeout.
        lastError_ = localized("WebSocket 连接超时。");
        socket->abort();
        endWith(lastError_);
    });
}

void WebSocketClient::endWith(std::optional<QString> error)
{
    // An error, a disconnect and a timeout can follow one another for the same failure; the first
    // to arrive decides the reported reason. Without an error, the message stands for an ordinary
    // close.
    if (ended_)
        return;
    ended_ = true;
    connected_ = false;
    deliver({WebSocketMessage::Kind::disconnected, {}, {}, std::move(error)});
}

void WebSocketClient::deliver(WebSocketMessage message)
{
    // Each event in its own turn of the main event loop, and only while its
    // socket is still the current one: a connect() in between replaces the
    // callback, which must not hear what the replaced socket still had queued.
    const WeakRef<WebSocketClient> self = weak_.ref();
    QMetaObject::invokeMethod(
        this,
        [self, generation = socketGeneration_, message = std::move(message)] {
            if (!self || self->socketGeneration_ != generation || !self->onMessage_)
                return;
            // Called through a copy, because the handler may itself call connect(), which
            // overwrites onMessage_ while the old function is still running.
            auto handler = self->onMessage_;
            handler(message);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> WebSocketClient::send(QByteArray bytes)
{
    // Nothing in here suspends, so the bytes are handed to the socket, or the exception is stored
    // in the task, before the caller gets the task back. With no socket at all, the call does
    // nothing.
    if (!socket_)
        co_return;
    if (socket_->state() != QAbstractSocket::ConnectedState)
        throw WebSocketSendError(localized("WebSocket 连接尚未建立。"));
    const qint64 written = socket_->sendBinaryMessage(bytes);
    // Equality means the socket took the whole message, not that the server has received it.
    if (written != bytes.size())
        throw WebSocketSendError(socket_->errorString());
    co_return;
}

void WebSocketClient::disconnect()
{
    // Starts the closing handshake and leaves the socket in place. The handler hears of the end
    // later, through the disconnected signal and endWith().
    if (socket_)
        socket_->close(QWebSocketProtocol::CloseCodeNormal);
    connected_ = false;
}

} // namespace tw
