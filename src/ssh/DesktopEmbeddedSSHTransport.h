#pragma once

// The terminal transport over the embedded SSH client: one interactive shell
// on a pseudo-terminal, with the host key pinned in advance and the password
// offered once. The connection runs on a worker thread of its own; output and
// the end of the remote side reach the main thread queued, coalesced per
// event-loop turn and in order. Keystrokes and size changes are queued to the
// worker, which is woken at once. While the terminal is behind by more than
// 512 KiB the worker stops reading from the connection (the server then stops
// sending), and starts again once the terminal has caught up; keystrokes
// still go out at once meanwhile.
//
// One instance serves one connection attempt (see TerminalTransport).
// Handshake, authentication and channel set-up together must finish within
// setupLimit (the TCP connect alone within 15 s); a stalled server ends the
// attempt with a failure instead of a hang.

#include "foundation/Error.h"
#include "foundation/WeakFactory.h"
#include "inventory/ServerEndpoint.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHPasswordRefusal.h"
#include "ssh/TerminalTransport.h"

#include <chrono>
#include <memory>
#include <optional>

namespace tw {

class DesktopSSHConnectionLifetime;

class DesktopEmbeddedSSHError : public Error {
public:
    enum class Case { connectionFailed, notConnected, invalidSessionChannel, ptyRequestRejected, shellRequestRejected };

    // The message is the whole description of the failure (an error's own
    // user message), shown as it is.
    static DesktopEmbeddedSSHError connectionFailed(QString message)
    {
        return DesktopEmbeddedSSHError(Case::connectionFailed, std::move(message));
    }
    static DesktopEmbeddedSSHError notConnected() { return DesktopEmbeddedSSHError(Case::notConnected); }
    static DesktopEmbeddedSSHError invalidSessionChannel() { return DesktopEmbeddedSSHError(Case::invalidSessionChannel); }
    static DesktopEmbeddedSSHError ptyRequestRejected() { return DesktopEmbeddedSSHError(Case::ptyRequestRejected); }
    static DesktopEmbeddedSSHError shellRequestRejected() { return DesktopEmbeddedSSHError(Case::shellRequestRejected); }

    Case value() const { return case_; }
    const QString& message() const { return message_; }
    QString userMessage() const override;

    friend bool operator==(const DesktopEmbeddedSSHError& a, const DesktopEmbeddedSSHError& b)
    {
        return a.case_ == b.case_ && (a.case_ != Case::connectionFailed || a.message_ == b.message_);
    }

private:
    explicit DesktopEmbeddedSSHError(Case value, QString message = {}) : case_(value), message_(std::move(message)) {}
    Case case_;
    QString message_;
};

class DesktopEmbeddedSSHTransport final : public TerminalTransport, public SSHPasswordRefusal {
public:
    static constexpr std::chrono::seconds tcpConnectLimit{15};
    static constexpr std::chrono::seconds defaultSetupLimit{30};

    DesktopEmbeddedSSHTransport(ServerEndpoint endpoint, NativeSSHClient::Credentials credentials,
                                NativeSSHClient::TerminalEraseMode eraseMode);
    ~DesktopEmbeddedSSHTransport() override;

    // Opens the connection and returns once the remote shell runs. A call
    // while an attempt or connection exists returns at once. Errors:
    // NativeSSHClient::Error(invalidEndpoint), the host-key trust errors
    // (before any network traffic), DesktopEmbeddedSSHError, or
    // CancellationError when disconnect() ended the attempt.
    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    // Queues the bytes for the remote shell; DesktopEmbeddedSSHError
    // (notConnected) without a live session.
    void send(const QByteArray& bytes) override;
    void resize(TerminalGridSize size) override;

    bool isConnected() const;
    // The last connect() failed because the server refused the password.
    bool passwordRefused() const override { return passwordRefused_; }
    // Output read from the connection that the terminal has not taken yet,
    // and the most there has been since connect(); reading pauses above
    // TerminalOutputBacklog::pauseReadingAbove.
    qsizetype queuedOutputBytes() const;
    qsizetype largestQueuedOutputBytes() const;
    // Tests shorten the set-up limit.
    void setSetupLimit(std::chrono::milliseconds limit) { setupLimit_ = limit; }

    // The command that starts the login shell when the erase character must
    // be set first (see the source); empty when a plain shell request serves.
    static QByteArray shellCommandFor(NativeSSHClient::TerminalEraseMode eraseMode);

    // What one connection shares between the main thread and its worker.
    struct Session;

protected:
    void closeTransport() override;

private:
    friend struct Session;

    void teardown();
    void deliver(const std::shared_ptr<Session>& session);

    ServerEndpoint endpoint_;
    NativeSSHClient::Credentials credentials_;
    NativeSSHClient::TerminalEraseMode eraseMode_;
    std::chrono::milliseconds setupLimit_ = defaultSetupLimit;

    std::shared_ptr<DesktopSSHConnectionLifetime> lifetime_;
    std::shared_ptr<Session> session_;
    std::optional<TerminalGridSize> latestSize_;
    bool checking_ = false;
    bool ready_ = false;
    bool didTerminate_ = false;
    bool passwordRefused_ = false;
    // Empty once the transport's destruction begins: a connect() that
    // resumes after that touches nothing.
    WeakFactory<DesktopEmbeddedSSHTransport> weak_{this};
};

} // namespace tw
