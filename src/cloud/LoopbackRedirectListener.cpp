/*
 * Receives a sign-in redirect over HTTP on this computer's loopback addresses and hands its URL to
 * the attached flow. start() opens the sockets and returns the base URL; with port 0 the port is
 * known only then, so a flow's expected URL has to be built afterwards. serve() reads a request
 * head and turns its target into a URL, and RawLoopbackFlow::resume() decides whether that is the
 * awaited redirect. A flow's completion runs at most once, with the URL or with an error. An
 * accepted redirect detaches the flow and closes the listening sockets; a refused one leaves both
 * in place.
 */
#include "cloud/LoopbackRedirectListener.h"

#include "foundation/Error.h"

#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace tw {

namespace {

// Content-Length counts the body's bytes, so a body must be passed complete and already encoded as
// UTF-8.
QByteArray page(int status, const char* reason, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

const QByteArray kCompletePage = "<html><body>Authorization complete.<br> Return to the app.</body></html>";
const QByteArray kNotRedirectPage = "<html><body>This request is not a valid sign-in redirect.</body></html>";
const QByteArray kNoFlowPage =
    "<html><body>No sign-in is waiting for a redirect; this request cannot be processed.</body></html>";
const QByteArray kBadRequestPage = "<html><body>Bad request.</body></html>";

} // namespace

// --- OIDCRedirectMatch -------------------------------------------------------

bool OIDCRedirectMatch::matches(const QUrl& url) const
{
    // An empty expected state matches nothing; otherwise a bare "state=" in a request would equal
    // it.
    if (state.isEmpty() || !url.hasQuery())
        return false;
    std::optional<QString> foundState;
    std::optional<QString> foundIssuer;
    // The query is split while still encoded, so an encoded "&" inside a value does not start a
    // new item. Names are decoded before the comparison, so an encoded spelling of "state" counts
    // as a state as well.
    for (const QString& item : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
        // An item without "=" is a name with an empty value, as a query
        // reader takes it: "state" alone is a second state.
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString name = QUrl::fromPercentEncoding(item.left(equals < 0 ? item.size() : equals).toUtf8());
        std::optional<QString>* slot = name == QLatin1String("state") ? &foundState
                                       : name == QLatin1String("iss") ? &foundIssuer
                                                                      : nullptr;
        if (!slot)
            continue;
        // A name given twice makes the request no redirect of this attempt.
        if (slot->has_value())
            return false;
        *slot = equals < 0 ? QString() : QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
    }
    // A missing state never equals the expected one. The issuer may be missing, but one that is
    // given must be equal.
    return foundState == state && (!foundIssuer || *foundIssuer == issuer);
}

// --- RawLoopbackFlow ----------------------------------------------------------

RawLoopbackFlow::RawLoopbackFlow(QUrl expected, OIDCRedirectMatch match, std::function<void(Result)> completion)
    : expected_(std::move(expected)), match_(std::move(match)), completion_(std::move(completion))
{
}

// Returns none when the URL was accepted and the completion has run, otherwise the reason for the
// refusal. Refusals leave consumed_ as it was, so a later correct redirect can still succeed.
std::optional<CloudError> RawLoopbackFlow::resume(const QUrl& url)
{
    if (!url.isValid() || !expected_.isValid())
        return CloudError::invalidCallback();
    // The query is left out here, since match_ judges it. The path is compared in encoded form, so
    // two spellings of one path that differ in their encoding do not match.
    if (url.scheme() != expected_.scheme() || url.host() != expected_.host() || url.port() != expected_.port() ||
        url.path(QUrl::FullyEncoded) != expected_.path(QUrl::FullyEncoded))
        return CloudError::invalidCallback();
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
        return CloudError::invalidCallback();
    // Only the attempt's own redirect ends the wait: a request without its
    // state (another program's, a browser's second look) is answered and
    // the listener goes on.
    if (!match_.matches(url))
        return CloudError::invalidCallback();
    {
        QMutexLocker locker(&lock_);
        if (consumed_)
            return CloudError::callbackConsumed();
        consumed_ = true;
    }
    // Runs after the lock is released: the completion may call back into this flow, and the lock
    // would block it.
    completion_(url);
    return std::nullopt;
}

// The first outcome wins: after an accepted redirect or an earlier failure, a later result is
// dropped silently.
void RawLoopbackFlow::deliver(Result result)
{
    {
        QMutexLocker locker(&lock_);
        if (consumed_)
            return;
        consumed_ = true;
    }
    completion_(std::move(result));
}

void RawLoopbackFlow::fail()
{
    deliver(std::make_exception_ptr(CloudError::identityUnavailable()));
}

// `then` runs even when the flow had already ended and the cancellation itself was dropped.
void RawLoopbackFlow::cancel(const std::function<void()>& then)
{
    deliver(std::make_exception_ptr(CancellationError()));
    if (then)
        then();
}

// --- LoopbackRedirectListener -----------------------------------------------------

LoopbackRedirectListener::LoopbackRedirectListener(QObject* parent) : QObject(parent)
{
    // One signal may stand for several waiting connections, so the queue is drained. The host text
    // names the address family the request came in on and becomes part of the URL compared with
    // the expected one.
    QObject::connect(&ipv4_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = ipv4_.nextPendingConnection())
            serve(socket, QStringLiteral("127.0.0.1"));
    });
    QObject::connect(&ipv6_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = ipv6_.nextPendingConnection())
            serve(socket, QStringLiteral("[::1]"));
    });
}

LoopbackRedirectListener::~LoopbackRedirectListener()
{
    cancel();
}

// Closes earlier sockets first, then tries both address families. When IPv4 succeeds, IPv6 is
// tried on the same port and its failure is ignored. When IPv4 fails, IPv6 alone is enough; with
// port 0 it picks its own port, which is read back for the URL. None is returned when both fail.
std::optional<QUrl> LoopbackRedirectListener::start(quint16 port)
{
    stopListening();
    const bool v4 = ipv4_.listen(QHostAddress::LocalHost, port);
    const quint16 chosen = v4 ? ipv4_.serverPort() : port;
    const bool v6 = (v4 || port != 0) ? ipv6_.listen(QHostAddress::LocalHostIPv6, chosen) : ipv6_.listen(QHostAddress::LocalHostIPv6, 0);
    if (v4)
        return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(chosen));
    if (v6)
        return QUrl(QStringLiteral("http://[::1]:%1/").arg(ipv6_.serverPort()));
    return std::nullopt;
}

// A flow attached before is let go without its completion being called; cancel() is the call that
// reports a failure.
void LoopbackRedirectListener::attach(std::shared_ptr<RawLoopbackFlow> flow)
{
    flow_ = std::move(flow);
}

void LoopbackRedirectListener::detach()
{
    flow_.reset();
}

void LoopbackRedirectListener::stopListening()
{
    // Closing ends only the accepting; connections already taken stay open, so an answer can still
    // go out.
    ipv4_.close();
    ipv6_.close();
}

void LoopbackRedirectListener::cancel()
{
    stopListening();
    // flow_ is emptied before fail() runs the completion, so a completion that calls cancel()
    // again finds no flow.
    if (const auto flow = std::exchange(flow_, {}))
        flow->fail();
}

bool LoopbackRedirectListener::isListening() const
{
    return ipv4_.isListening() || ipv6_.isListening();
}

void LoopbackRedirectListener::serve(QTcpSocket* socket, const QString& host)
{
    // Only this computer's loopback reaches the sockets; checked again for
    // the peer address all the same.
    if (!socket->peerAddress().isLoopback()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++openConnections_;
    // One byte more than the limit is enough to notice a head that is too long without buffering
    // the rest.
    socket->setReadBufferSize(headLimit + 1);
    auto head = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    const QPointer<QTcpSocket> guarded(socket);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The count falls when the socket object is destroyed, which comes later than its
    // disconnection because of deleteLater().
    QObject::connect(socket, &QObject::destroyed, this, [this] { --openConnections_; });
    // The timer is started once and not renewed by arriving bytes, so a client that sends its head
    // slowly is cut off as well. With the socket as context, it lapses when the socket is gone.
    QTimer::singleShot(headTimeoutMs, socket, [guarded, answered] {
        if (guarded && !*answered)
            guarded->abort();
    });
    // Only the first answer is sent; the shared flag also stops the timer and further reads.
    // disconnectFromHost() lets the written bytes go out before it closes.
    const auto reply = [guarded, answered](const QByteArray& text) {
        if (!guarded || *answered)
            return;
        *answered = true;
        guarded->write(text);
        guarded->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, guarded, head, answered, reply, host] {
        if (!guarded || *answered)
            return;
        // A head may arrive in pieces, so they are collected until the blank line appears.
        head->append(guarded->read(headLimit + 1 - head->size()));
        const qsizetype end = head->indexOf("\r\n\r\n");
        // The four bytes of the blank line count towards the limit: a head of exactly headLimit
        // bytes passes, one byte more gets 431. A short head without its end simply waits for
        // more.
        if (end < 0 || end + 4 > headLimit) {
            if (head->size() > headLimit || (end >= 0 && end + 4 > headLimit))
                reply(page(431, "Request Header Fields Too Large", kBadRequestPage));
            return;
        }
        const qsizetype lineEnd = head->indexOf("\r\n");
        const QList<QByteArray> parts = head->left(lineEnd).split(' ');
        // "GET /?state=abc HTTP/1.1" gives three parts with the target in the middle. A target
        // that is a full URL does not begin with "/" and is refused.
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.") || !parts[1].startsWith('/')) {
            reply(page(400, "Bad Request", kBadRequestPage));
            return;
        }
        // Built from the socket's own address and port, not from a Host header. Strict parsing
        // leaves a malformed target as an invalid URL, which resume() refuses.
        const QUrl url(QStringLiteral("http://%1:%2").arg(host).arg(guarded->localPort()) +
                           QString::fromLatin1(parts[1]),
                       QUrl::StrictMode);
        if (!flow_) {
            reply(page(400, "Bad Request", kNoFlowPage));
            return;
        }
        // This copy keeps the flow alive while its completion runs, even if that completion
        // detaches it or cancels the listener.
        const auto flow = flow_;
        // A returned error means refusal: the browser gets 404 and the flow stays attached for the
        // real redirect.
        if (flow->resume(url)) {
            reply(page(404, "Not Found", kNotRedirectPage));
            return;
        }
        reply(page(200, "OK", kCompletePage));
        // One redirect per sign-in: the flow goes and the listener stops.
        detach();
        stopListening();
    });
}

} // namespace tw
