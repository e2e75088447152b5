#pragma once

// A small websocket client: opens one websocket with extra request header
// fields, delivers received frames and connection events to one callback on
// the main thread, sends binary frames and closes. It never follows a
// redirect. It accepts a server only when the leaf certificate matches the
// pin kept for that server: every handshake is checked against the pin
// before anything (the request with its header fields included) is sent,
// also for certificates that a public authority signed. Without
// allowInsecureTLS the system's trust must accept the chain as well.

#include "foundation/WeakFactory.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWebSocket;

namespace tw {

class PVECertificateTrustStore;

class WebSocketClient : public QObject {
    Q_OBJECT
public:
    struct WebSocketMessage {
        enum class Kind { text, data, disconnected, connected };
        Kind kind = Kind::connected;
        QString text;
        QByteArray data;
        // disconnected: the error, or none when the server closed the socket
        // (whatever its close code).
        std::optional<QString> error;
    };
    using MessageHandler = std::function<void(const WebSocketMessage&)>;

    // Decides whether a server may be accepted: its leaf certificate, the
    // host and port the connection went to, and the URL meant.
    using TrustEvaluator = std::function<bool(const QSslCertificate& leaf, const QString& host, int port,
                                              const QUrl& expectedURL)>;

    static constexpr std::chrono::milliseconds openingTimeout{60000};

    // Servers are checked against the pins of `pins` (which must outlive the
    // client) unless another evaluator is set.
    explicit WebSocketClient(const PVECertificateTrustStore& pins, QObject* parent = nullptr);
    ~WebSocketClient() override;

    // The pin check of Proxmox servers (the default evaluator).
    static bool evaluatePinnedServer(const QSslCertificate& leaf, const QString& host, int port,
                                     const QUrl& expectedURL, const PVECertificateTrustStore& store);
    // "AA:BB:..." upper-case hexadecimal pairs of the SHA-256 of the DER form.
    static QString leafCertificateFingerprint(const QSslCertificate& certificate);

    void setTrustEvaluator(TrustEvaluator evaluator) { trustEvaluator_ = std::move(evaluator); }

    // Returns at once; the outcome arrives through onMessage. Connecting
    // again replaces the callback and the socket.
    void connect(const QUrl& url, bool allowInsecureTLS, const std::map<QString, QString>& headers,
                 MessageHandler onMessage);
    // Sends one binary frame. Without a socket it returns without sending.
    QCoro::Task<void> send(QByteArray bytes);
    // Closes the socket (normal closure); returns at once.
    void disconnect();

    bool isConnected() const { return connected_.load(); }

private:
    void deliver(WebSocketMessage message);
    void endWith(std::optional<QString> error);

    std::unique_ptr<QWebSocket> socket_;
    MessageHandler onMessage_;
    TrustEvaluator trustEvaluator_;
    std::atomic<bool> connected_{false};
    bool ended_ = false;
    std::optional<QString> lastError_;
    quint64 socketGeneration_ = 0;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<WebSocketClient> weak_{this};
};

} // namespace tw
