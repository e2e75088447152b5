/*
 * Runs one terminal session over a websocket as a state machine: phase_ goes from idle through
 * opening and signingIn to open, and ended is final. connect() starts the socket and waits on
 * attempt_, while handle() turns socket events into phase changes and hands incoming bytes to
 * receive(). Whatever ends the session sets phase_ to ended before it closes the socket, so the
 * close that follows is not reported a second time. Outgoing messages all pass through write(),
 * whose failed sends come back to endSession().
 */
#include "pve/PVETerminalProxyTransport.h"

#include "foundation/AppLanguage.h"
#include "foundation/SecretRedaction.h"

#include <QCoreApplication>
#include <QPointer>

namespace tw {

QString PVETerminalProxyError::userMessage() const
{
    switch (case_) {
    case Case::connectionClosed:
        return reason_ ? *reason_ : localized("WebSocket 终端连接已关闭。");
    case Case::notConnected:
        return localized("WebSocket 终端尚未连接。");
    case Case::connectionInProgress:
        return localized("WebSocket 终端正在连接。");
    case Case::connectionTimedOut:
        return localized("WebSocket 终端连接超时。");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a new Case without a text.
    return {};
}

namespace {

// A send that failed (it completes at once: the websocket writes or throws
// without waiting) calls `failed` with its text.
QCoro::Task<void> observeSend(QCoro::Task<void> sending, std::function<void(QString)> failed)
{
    try {
        // Nobody awaits this task, so an exception that left it would go unseen; it becomes a call
        // of `failed` instead.
        co_await std::move(sending);
    } catch (const std::exception& error) {
        failed(userMessageOf(error));
    }
}

} // namespace

PVETerminalProxyTransport::PVETerminalProxyTransport(PVEWebSocketTerminalConfiguration configuration,
                                                     const PVECertificateTrustStore& pins,
                                                     std::chrono::milliseconds openingLimit)
    : configuration_(std::move(configuration)), openingLimit_(openingLimit),
      socket_(std::make_unique<WebSocketClient>(pins))
{
    keepAlive_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(keepAliveInterval));
    // The result is ignored: with the socket gone a tick does nothing, and a send that throws ends
    // the session through write().
    QObject::connect(&keepAlive_, &QTimer::timeout, &context_, [this] { write(QByteArrayLiteral("2")); });
    deadline_.setSingleShot(true);
    QObject::connect(&deadline_, &QTimer::timeout, &context_, [this] {
        if (attempt_)
            failAttempt(std::make_exception_ptr(PVETerminalProxyError::connectionTimedOut()));
    });
}

// With the phase set to ended first, a disconnected event caused by the close below matches no
// branch in handle() and reports no termination.
PVETerminalProxyTransport::~PVETerminalProxyTransport()
{
    keepAlive_.stop();
    phase_ = Phase::ended;
    // A connect() still waiting ends as cancelled; its coroutine touches
    // nothing of the transport when it resumes.
    finishAttempt(std::make_exception_ptr(CancellationError()));
    if (socket_)
        socket_->disconnect();
}

QByteArray PVETerminalProxyTransport::inputFrame(const QByteArray& bytes)
{
    // The length counts bytes, not characters: "ls" becomes "0:2:ls", and a single "é" in UTF-8
    // also has length 2.
    return QByteArrayLiteral("0:") + QByteArray::number(bytes.size()) + ':' + bytes;
}

QByteArray PVETerminalProxyTransport::resizeMessage(TerminalGridSize size) const
{
    return configuration_.resizePayload ? configuration_.resizePayload(size) : pveResizePayload(size);
}

QCoro::Task<void> PVETerminalProxyTransport::connect(TerminalGridSize initialSize)
{
    if (phase_ == Phase::open)
        co_return;
    if (attempt_)
        throw PVETerminalProxyError::connectionInProgress();
    // No code leads back from ended, so a new session needs a new transport.
    if (phase_ == Phase::ended)
        throw PVETerminalProxyError::connectionClosed();
    size_ = initialSize;
    phase_ = Phase::opening;
    answer_.clear();
    // The waiting frame holds the attempt: one ended by the transport's
    // destruction still resumes its caller.
    auto attempt = Attempt::make();
    // Stored before the socket starts, so that an early failure event finds an attempt to finish;
    // otherwise the caller would wait for nothing.
    attempt_ = attempt;
    deadline_.start(openingLimit_);
    socket_->connect(configuration_.url, configuration_.allowInsecureTLS, configuration_.headers,
                     [this](const WebSocketClient::WebSocketMessage& message) { handle(message); });
    Attempt::Awaiter waiting{attempt};
    // A null failure means the proxy accepted the sign-in. From here on only locals are used,
    // never members.
    if (const std::exception_ptr failure = co_await waiting)
        std::rethrow_exception(failure);
}

void PVETerminalProxyTransport::handle(const WebSocketClient::WebSocketMessage& message)
{
    using Kind = WebSocketClient::WebSocketMessage::Kind;
    switch (message.kind) {
    case Kind::connected:
        if (phase_ != Phase::opening)
            return;
        // The phase changes before the sign-in line goes out, because receive() drops bytes that
        // arrive while the phase is still opening.
        phase_ = Phase::signingIn;
        if (!write(configuration_.signInLine))
            failAttempt(std::make_exception_ptr(PVETerminalProxyError::notConnected()));
        return;
    case Kind::text:
        receive(message.text.toUtf8());
        return;
    case Kind::data:
        receive(message.data);
        return;
    case Kind::disconnected: {
        keepAlive_.stop();
        // The websocket's own text when it failed (a refused certificate or
        // upgrade); a plain close says only that. The address it may name
        // carries the proxy's ticket.
        const std::optional<QString> reason =
            message.error ? std::optional<QString>(redactSecretValues(*message.error)) : std::nullopt;
        // Before the session is open a close belongs to the caller of connect() and is thrown
        // there; once open there is no such caller, so it is reported as a termination.
        if (phase_ == Phase::opening || phase_ == Phase::signingIn) {
            phase_ = Phase::ended;
            finishAttempt(std::make_exception_ptr(PVETerminalProxyError::connectionClosed(reason)));
            return;
        }
        if (phase_ == Phase::open) {
            phase_ = Phase::ended;
            TerminalTermination termination;
            termination.message = reason;
            reportTermination(termination);
        }
        return;
    }
    }
}

void PVETerminalProxyTransport::receive(const QByteArray& bytes)
{
    if (phase_ == Phase::open) {
        reportBytes(bytes);
        return;
    }
    if (phase_ != Phase::signingIn)
        return;
    // The answer may arrive in pieces: "O" alone is kept and waits, and a following "K" completes
    // it.
    answer_ += bytes;
    if (answer_.size() < 2)
        return;
    if (!answer_.startsWith("OK")) {
        failAttempt(std::make_exception_ptr(
            PVETerminalProxyError::connectionClosed(localized("PVE 终端代理拒绝了登录。"))));
        return;
    }
    phase_ = Phase::open;
    // Shell output can share a message with the answer: "OKroot" signs in and leaves "root", which
    // is reported after connect() has been finished.
    const QByteArray rest = answer_.mid(2);
    answer_.clear();
    // size_ may be newer than the size given to connect(), as resize() only stores it until the
    // session is open.
    write(resizeMessage(size_));
    keepAlive_.start();
    finishAttempt(nullptr);
    if (!rest.isEmpty())
        reportBytes(rest);
}

void PVETerminalProxyTransport::finishAttempt(std::exception_ptr failure)
{
    deadline_.stop();
    // The attempt is taken out before it is finished, so each one ends once and a later call finds
    // none and only stops the deadline.
    const std::shared_ptr<Attempt> attempt = std::exchange(attempt_, nullptr);
    if (!attempt)
        return;
    attempt->finish(std::move(failure));
}

void PVETerminalProxyTransport::failAttempt(std::exception_ptr failure)
{
    phase_ = Phase::ended;
    keepAlive_.stop();
    finishAttempt(std::move(failure));
    if (socket_)
        socket_->disconnect();
}

// Does nothing unless the session is open, so several failed sends in a row report a single
// termination.
void PVETerminalProxyTransport::endSession(const QString& message)
{
    if (phase_ != Phase::open)
        return;
    phase_ = Phase::ended;
    keepAlive_.stop();
    if (socket_)
        socket_->disconnect();
    TerminalTermination termination;
    termination.message = message;
    reportTermination(termination);
}

// True means only that the message was handed to the socket. A send that throws is reported
// through endSession(), not through this result.
bool PVETerminalProxyTransport::write(QByteArray message)
{
    if (!socket_ || !socket_->isConnected())
        return false;
    // A QCoro task starts at once and runs on when its handle is dropped. The callback holds a
    // weak reference because it must not keep or presume a living transport.
    QCoro::Task<void> observing = observeSend(socket_->send(std::move(message)), [self = weak_.ref()](QString failure) {
        if (self)
            self->endSession(failure);
    });
    Q_UNUSED(observing);
    return true;
}

void PVETerminalProxyTransport::send(const QByteArray& bytes)
{
    if (phase_ != Phase::open)
        throw PVETerminalProxyError::notConnected();
    // Checked after the phase, so even an empty send throws on a session that is not open; on an
    // open one it sends no "0:0:" frame.
    if (bytes.isEmpty())
        return;
    if (!write(inputFrame(bytes)))
        throw PVETerminalProxyError::notConnected();
}

void PVETerminalProxyTransport::resize(TerminalGridSize size)
{
    // Kept in every phase: a size set during sign-in is sent by receive() right after the "OK".
    size_ = size;
    if (phase_ != Phase::open)
        return;
    if (!write(resizeMessage(size)))
        endSession(PVETerminalProxyError::notConnected().userMessage());
}

// Closing from this side reports no termination, since the phase is already ended when the socket
// closes. A connect() still waiting is cancelled, and a later one throws connectionClosed.
void PVETerminalProxyTransport::closeTransport()
{
    keepAlive_.stop();
    phase_ = Phase::ended;
    finishAttempt(std::make_exception_ptr(CancellationError()));
    if (socket_)
        socket_->disconnect();
}

} // namespace tw
