#pragma once

// The client of the agent runtime: it runs the runtime as a child process and
// speaks JSON-RPC 2.0 with it over the child's standard input and output, one
// JSON text per line (HarnessSDKWire.h). It performs the identity handshake
// ("initialize"), sends prompts into runtime sessions ("session/prompt"),
// hands the runtime's session notifications to its owner as a stream, and
// stops the child ("shutdown", then termination).
//
// The child gets exactly the configured environment, nothing inherited: a
// secret is never put on its command line or into its environment by this
// client. It is stopped through its process handle (a pidfd): SIGTERM, up to
// ten 20 ms pauses, then SIGKILL on the same handle and up to fifty more
// pauses; a process id is never signalled, so a reused id cannot be hit.
//
// One client owns one child and is used once: after it has stopped it cannot
// be started again. Every failure of the connection (a timeout, a cancelled
// request, a frame over 1 MiB or one that does not decode, 256 undelivered
// notifications, the child's output ending, a failed write) stops it; the
// pending requests then fail with HarnessSDKError::closed, except those the
// fault itself names. Standard error is read and discarded.
//
// Main thread only (the thread that made it). Frames are written without
// blocking that thread; the output is read by a background thread that hands
// each chunk to this thread and waits until it has been handled. When the
// stream already holds 256 notifications while its consumer exists, the rest
// of the output waits for one turn of the event loop (the consumer resumes
// there) before the next notification is refused; without a consumer the
// 257th undelivered notification stops the client at once. Releasing a
// client does not stop its child: owners end it with shutdown() or stop().

#include "ai/agent/HarnessSDKNotificationStream.h"
#include "ai/agent/HarnessSDKProtocol.h"
#include "ai/agent/JSONValue.h"
#include "foundation/Completion.h"
#include "foundation/WeakFactory.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class QObject;
class QSocketNotifier;
class QTimer;

namespace tw {

class HarnessSDKOutputReader;

struct HarnessSDKConfiguration {
    // The program run as the child (a file URL).
    QUrl executableURL;
    // Passed unchanged.
    QStringList arguments;
    // The child's current directory (a file URL); its path is also sent as
    // "cwd" in "initialize".
    QUrl workingDirectory;
    // The child's whole environment; nothing of this process's is inherited.
    std::map<QString, QString> environment;
    // Sent in "initialize".
    QString provider;
    QString model;
    // Deadline of every request, in seconds; must be greater than 0.
    double requestTimeout = 0;
};

namespace detail {
struct HarnessSDKChild;
struct HarnessSDKReaderLink;
struct HarnessSDKPendingRequest;
} // namespace detail

class HarnessSDKClient {
public:
    static constexpr std::chrono::milliseconds exitPause{20};
    static constexpr int pausesAfterTerminate = 10;
    static constexpr int pausesAfterKill = 50;

    explicit HarnessSDKClient(HarnessSDKConfiguration configuration);
    ~HarnessSDKClient();
    HarnessSDKClient(const HarnessSDKClient&) = delete;
    HarnessSDKClient& operator=(const HarnessSDKClient&) = delete;

    const HarnessSDKConfiguration& configuration() const { return configuration_; }

    // The notifications, for one consumer. It must be consumed: 256
    // undelivered notifications stop the client. It ends when the client
    // stops, after what it already holds.
    HarnessSDKNotificationStream stream() const { return producer_.consumer(); }

    // Not closed, and the child exists and runs.
    bool isRunning() const;

    // Launches the child and performs the handshake; the stored identity
    // when it has already succeeded. Fails with HarnessSDKError (closed when
    // launched before or stopped; invalidResponse for a timeout that is not
    // positive or a wrong identity; the handshake's own failure) or, when
    // the child cannot be launched, with std::system_error (then start() may
    // be tried again).
    QCoro::Task<HarnessSDKServerInfo> start();

    // Sends one request and waits for its result. Fails with HarnessSDKError,
    // EncodingError (params that cannot be written; the id is used up) or
    // CancellationError when `stop` is requested meanwhile (which also stops
    // the client).
    QCoro::Task<JSONValue> request(QString method, JSONValue params, std::stop_token stop = {});

    // "session/prompt" with one text block; the runtime's message id.
    QCoro::Task<QString> prompt(QString sessionID, QString text, std::stop_token stop = {});

    // "shutdown" when the connection is up (its outcome ignored), then the
    // stop procedure. Never fails.
    QCoro::Task<void> shutdown();
    // The stop procedure without "shutdown". Never fails; a call made while
    // another stop runs returns when that one has finished.
    QCoro::Task<void> stop();

    // Observations for owners and tests.
    std::optional<HarnessSDKServerInfo> serverInfo() const { return serverInfo_; }
    bool isClosed() const { return closed_; }
    bool isStopFinished() const { return stopFinished_; }
    std::int64_t nextRequestID() const { return nextID_; }
    std::size_t pendingCount() const { return pending_.size(); }
    // The child's process id while it is known (never used to signal it).
    std::optional<qint64> processID() const;

private:
    friend class HarnessSDKOutputReader;
    using Pending = detail::HarnessSDKPendingRequest;

    void launch();
    void handleOutput(const QByteArray& chunk, std::function<void()> handled);
    void processInput();
    void handleFrame(const QByteArray& frame);
    void failConnection(const char* text);
    void failAll(const std::exception_ptr& error);
    void resolve(std::int64_t id, std::exception_ptr error, std::optional<JSONValue> result);
    void expireRequest(std::int64_t id, const QString& method);
    void cancelRequest(std::int64_t id);
    void armTimer(std::int64_t id, const QString& method, std::chrono::steady_clock::time_point deadline);
    void writeFailed(std::int64_t id);
    void flushWrites();
    void closeInput();
    void startStopInBackground();
    QCoro::Task<void> stopProcess();
    bool childRunning() const;

    HarnessSDKConfiguration configuration_;
    HarnessSDKNotificationStream::Producer producer_;
    std::unique_ptr<QObject> context_;
    std::shared_ptr<detail::HarnessSDKChild> process_;
    std::shared_ptr<detail::HarnessSDKReaderLink> readerLink_;
    int stdinFd_ = -1;
    bool stdinClosed_ = false;
    QSocketNotifier* stdinNotifier_ = nullptr;
    // Frames not yet taken by the pipe, in order, each with its request id.
    std::deque<std::pair<std::int64_t, QByteArray>> writeQueue_;
    qsizetype writeOffset_ = 0;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    std::map<std::int64_t, QTimer*> timers_;
    std::int64_t nextID_ = 1;
    QByteArray inputBuffer_;
    // Releases the output reader once the current chunk has been handled.
    std::function<void()> outputHandled_;
    // Frames were held back for one turn of the event loop because the
    // stream was full while its consumer exists.
    bool deferredAtFullStream_ = false;
    std::optional<HarnessSDKServerInfo> serverInfo_;
    bool closed_ = false;
    bool stopFinished_ = false;
    std::vector<std::shared_ptr<Completion<void>>> stopWaiters_;
    WeakFactory<HarnessSDKClient> weak_{this};
};

} // namespace tw
