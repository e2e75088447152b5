#include "pve/PVETerminalProxyTransport.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "pve/PVEWait.h"
#include "terminal/WebSocketClient.h"

namespace tw {

namespace {

class TerminalProxyError : public Error {
public:
    explicit TerminalProxyError(QString message) : message_(std::move(message)) {}
    QString userMessage() const override { return message_; }

private:
    QString message_;
};

} // namespace

PVETerminalProxyTransport::PVETerminalProxyTransport(PVEWebSocketTerminalConfiguration configuration,
                                                     const PVECertificateTrustStore& pins)
    : configuration_(std::move(configuration)), socket_(std::make_unique<WebSocketClient>(pins))
{
    keepAlive_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(keepAliveInterval));
    QObject::connect(&keepAlive_, &QTimer::timeout, &context_, [this] { write(QByteArrayLiteral("2")); });
}

PVETerminalProxyTransport::~PVETerminalProxyTransport()
{
    keepAlive_.stop();
    phase_ = Phase::ended;
    if (socket_)
        socket_->disconnect();
}

QByteArray PVETerminalProxyTransport::inputFrame(const QByteArray& bytes)
{
    return QByteArrayLiteral("0:") + QByteArray::number(bytes.size()) + ':' + bytes;
}

QCoro::Task<void> PVETerminalProxyTransport::connect(TerminalGridSize initialSize)
{
    size_ = initialSize;
    phase_ = Phase::opening;
    opened_ = std::make_shared<pve::Completion>();
    opened_->context = &context_;
    auto opened = opened_;
    socket_->connect(configuration_.url, configuration_.allowInsecureTLS, configuration_.headers,
                     [this](const WebSocketClient::WebSocketMessage& message) {
                         handle(static_cast<int>(message.kind), message.kind == WebSocketClient::WebSocketMessage::Kind::text
                                                                    ? message.text.toUtf8()
                                                                    : message.data,
                                message.error);
                     });
    pve::CompletionAwaiter waiting{opened};
    co_await waiting;
    if (failure_)
        throw TerminalProxyError(*failure_);
}

void PVETerminalProxyTransport::handle(int kind, const QByteArray& data, const std::optional<QString>& error)
{
    using Kind = WebSocketClient::WebSocketMessage::Kind;
    switch (static_cast<Kind>(kind)) {
    case Kind::connected:
        if (phase_ != Phase::opening)
            return;
        phase_ = Phase::signingIn;
        write(configuration_.signInLine);
        return;
    case Kind::text:
    case Kind::data:
        if (phase_ == Phase::open) {
            reportBytes(data);
            return;
        }
        if (phase_ != Phase::signingIn)
            return;
        answer_ += data;
        if (answer_.size() < 2)
            return;
        if (!answer_.startsWith("OK")) {
            failAttempt(localized("PVE 终端代理拒绝了登录。"));
            socket_->disconnect();
            return;
        }
        phase_ = Phase::open;
        write(configuration_.resizePayload ? configuration_.resizePayload(size_) : pveResizePayload(size_));
        keepAlive_.start();
        if (opened_)
            opened_->finish();
        if (answer_.size() > 2)
            reportBytes(answer_.mid(2));
        answer_.clear();
        return;
    case Kind::disconnected:
        keepAlive_.stop();
        if (phase_ == Phase::opening || phase_ == Phase::signingIn) {
            failAttempt(error.value_or(localized("PVE 终端代理关闭了连接。")));
            return;
        }
        if (phase_ == Phase::open) {
            phase_ = Phase::ended;
            TerminalTermination termination;
            termination.message = error;
            reportTermination(termination);
        }
        return;
    }
}

void PVETerminalProxyTransport::failAttempt(QString message)
{
    phase_ = Phase::ended;
    keepAlive_.stop();
    failure_ = std::move(message);
    if (opened_)
        opened_->finish();
}

void PVETerminalProxyTransport::write(QByteArray message)
{
    if (!socket_)
        return;
    auto sending = socket_->send(std::move(message));
    Q_UNUSED(sending);
}

void PVETerminalProxyTransport::send(const QByteArray& bytes)
{
    if (phase_ == Phase::open && !bytes.isEmpty())
        write(inputFrame(bytes));
}

void PVETerminalProxyTransport::resize(TerminalGridSize size)
{
    size_ = size;
    if (phase_ == Phase::open)
        write(configuration_.resizePayload ? configuration_.resizePayload(size) : pveResizePayload(size));
}

void PVETerminalProxyTransport::closeTransport()
{
    keepAlive_.stop();
    phase_ = Phase::ended;
    if (socket_)
        socket_->disconnect();
}

} // namespace tw
