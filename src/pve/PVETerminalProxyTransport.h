#pragma once

// The terminal transport of a Proxmox VE node shell: the websocket of the
// node's terminal proxy (the address, headers and ticket of a termproxy
// answer, see PVEClusterStore::makeShellConnection).
//
// The proxy's protocol: once the socket is open the client sends the line
// "<user>:<ticket>\n" and the proxy answers "OK"; only then does the shell's
// output flow. Keyboard input goes framed as "0:<byte length>:<bytes>", a new
// grid size as "1:<columns>:<rows>:", and a "2" every 30 seconds keeps an
// idle session open. Any other first answer ends the attempt.
//
// connect() returns once the proxy said "OK". It waits at most the opening
// limit (15 s) for that, the socket's opening included: a proxy that accepts
// the connection and then says nothing fails the attempt with
// connectionTimedOut, and the socket is closed. Its failures are
// PVETerminalProxyError (or the websocket's own text as the reason of a
// closed connection: a refused certificate, a refused upgrade); a
// disconnect() while it waits makes it throw CancellationError.
//
// Main thread only.

#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "foundation/WeakFactory.h"
#include "inventory/PVECertificateTrustStore.h"
#include "terminal/TerminalTransportFactory.h"
#include "terminal/WebSocketClient.h"
#include "ssh/TerminalTransport.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tw {

class PVETerminalProxyError final : public Error {
public:
    enum class Case { connectionClosed, notConnected, connectionInProgress, connectionTimedOut };

    // Without a reason: "WebSocket 终端连接已关闭。"; with one, the reason.
    static PVETerminalProxyError connectionClosed(std::optional<QString> reason = std::nullopt)
    {
        return PVETerminalProxyError(Case::connectionClosed, std::move(reason));
    }
    static PVETerminalProxyError notConnected() { return PVETerminalProxyError(Case::notConnected); }
    static PVETerminalProxyError connectionInProgress() { return PVETerminalProxyError(Case::connectionInProgress); }
    static PVETerminalProxyError connectionTimedOut() { return PVETerminalProxyError(Case::connectionTimedOut); }

    Case value() const { return case_; }
    const std::optional<QString>& reason() const { return reason_; }
    QString userMessage() const override;

    friend bool operator==(const PVETerminalProxyError& a, const PVETerminalProxyError& b)
    {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    explicit PVETerminalProxyError(Case value, std::optional<QString> reason = std::nullopt)
        : case_(value), reason_(std::move(reason))
    {
    }

    Case case_;
    std::optional<QString> reason_;
};

class PVETerminalProxyTransport final : public TerminalTransport {
public:
    static constexpr std::chrono::seconds keepAliveInterval{30};
    static constexpr std::chrono::milliseconds defaultOpeningLimit{15000};

    // `pins` must outlive the transport. `openingLimit` bounds connect()
    // (tests shorten it).
    PVETerminalProxyTransport(PVEWebSocketTerminalConfiguration configuration, const PVECertificateTrustStore& pins,
                              std::chrono::milliseconds openingLimit = defaultOpeningLimit);
    ~PVETerminalProxyTransport() override;

    // Returns at once when the session is open; throws connectionInProgress
    // while another connect() waits, and connectionClosed once the session
    // has ended (a transport serves one session).
    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    // Throws notConnected unless the session is open.
    void send(const QByteArray& bytes) override;
    // Sent once the session is open (the size of the moment then); a
    // connection found gone ends the session.
    void resize(TerminalGridSize size) override;

    // "0:<byte length>:<bytes>".
    static QByteArray inputFrame(const QByteArray& bytes);

protected:
    void closeTransport() override;

private:
    enum class Phase { idle, opening, signingIn, open, ended };
    // One connect() that waits, ended with its failure (none: success);
    // shared with its coroutine, which reads only this once it resumes (the
    // transport may be gone by then).
    using Attempt = Completion<std::exception_ptr>;

    void handle(const WebSocketClient::WebSocketMessage& message);
    void receive(const QByteArray& bytes);
    // Sends one message; false when the socket is not open.
    bool write(QByteArray message);
    QByteArray resizeMessage(TerminalGridSize size) const;
    // Ends the waiting connect() with the failure (none: success).
    void finishAttempt(std::exception_ptr failure);
    // Ends the waiting connect() with the failure and closes the socket.
    void failAttempt(std::exception_ptr failure);
    // Ends an open session from this side with a message.
    void endSession(const QString& message);

    PVEWebSocketTerminalConfiguration configuration_;
    std::chrono::milliseconds openingLimit_;
    std::unique_ptr<WebSocketClient> socket_;
    QObject context_;
    QTimer keepAlive_;
    QTimer deadline_;
    Phase phase_ = Phase::idle;
    QByteArray answer_;
    TerminalGridSize size_;
    std::shared_ptr<Attempt> attempt_;
    WeakFactory<PVETerminalProxyTransport> weak_{this};
};

} // namespace tw
