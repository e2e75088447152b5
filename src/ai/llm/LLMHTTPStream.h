#pragma once

// One HTTP request to a model provider, with its response head and body
// handed to an asynchronous reader under bounded buffering.
//
// The streams of one thread share a QNetworkAccessManager per proxy setting
// (so one network thread, started once), except a stream whose
// configuration makes its manager or brings TLS settings of its own, which
// has a manager to itself. Every such manager keeps nothing between
// requests: no cache, a cookie jar that neither stores nor offers cookies,
// no stored credentials and no credential prompts (an authentication or
// proxy challenge is left unanswered), and each request asks for a
// connection of its own that closes with its reply and is never kept for
// another (over HTTP/1.1 on a shared manager, since HTTP/2 would carry the
// streams to one host over one connection). Redirects are never followed (a
// 3xx arrives as the final response head, so a key is never resent
// elsewhere); the request's idle limit is the transfer timeout and the
// configuration's limit covers the whole request.
// The stream's callbacks run on the thread that made it, which must run an
// event loop (the UI thread in the application), and only copy bytes there.
//
// Body blocks wait in an LLMHTTPBuffer until the reader takes them; a block
// that arrives while a reader waits goes straight to it. At 256 KiB held the
// stream stops taking data from the reply (whose own buffer is bounded, so
// Qt stops reading the socket and the peer is held back by TCP); it starts
// again when a read leaves 65,535 bytes or less. What the reply still holds
// when the transfer ends is taken the same way, and the stream ends once
// the reply is empty. The buffer never holds more
// than 16 MiB or 4,096 blocks: beyond that the stream fails with
// LLMError::oversizedResponse.
//
// The reader awaits response() first, then nextChunk() one call at a time,
// and hands every result to its consumer through deliver(), which refuses
// once the stream has failed or was cancelled. cancel() ends it from any
// thread. A stop request on a waiting call cancels the stream. Awaiting
// calls resume on the thread that made the stream. One stream serves one
// request; releasing it cancels it.

#include "ai/llm/LLMOperation.h"
#include "ai/llm/LLMRequestBuilder.h"
#include "ai/llm/LLMStreamTransport.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;

namespace tw {

// Body bytes received and not yet handed out, in arrival order.
class LLMHTTPBuffer {
public:
    static constexpr qsizetype kByteLimit = 16777216;  // largest block and most bytes held
    static constexpr qsizetype kBlockLimit = 4096;     // most blocks waiting
    static constexpr qsizetype kPauseThreshold = 262144;
    static constexpr qsizetype kResumeThreshold = 65535;
    static constexpr qsizetype kCompactionInterval = 64;

    // Appends a block (an empty one is ignored); throws
    // LLMError::oversizedResponse when it would take the bytes held past
    // kByteLimit or when kBlockLimit blocks already wait.
    void append(QByteArray block);
    // The oldest waiting block, none when nothing waits. Its slot is emptied
    // at once; handed-out slots are dropped every kCompactionInterval
    // hand-outs and when the last waiting block goes.
    std::optional<QByteArray> take();
    void clear();

    qsizetype byteCount() const { return byteCount_; }
    qsizetype waitingBlocks() const { return static_cast<qsizetype>(chunks_.size()) - offset_; }
    // Slots kept for blocks already handed out (compaction drops them).
    qsizetype handedOutSlots() const { return offset_; }

private:
    std::vector<QByteArray> chunks_;
    qsizetype offset_ = 0;
    qsizetype byteCount_ = 0;
};

// Refuses every HTTP redirect: the 3xx answer itself becomes the final
// response, which the reader turns into LLMError::redirectRejected (a model
// endpoint is entered as its final HTTPS address, and a key is never sent
// on to wherever a server points). Every stream installs it on its manager
// and its request.
struct LLMRedirectGuard {
    static void install(QNetworkAccessManager& manager);
    static void apply(QNetworkRequest& request);
};

// How a stream reaches the network: Qt's counterpart of a URL session
// configuration.
struct LLMSessionConfiguration {
    // The proxy of every request; none: the application's proxy settings
    // (the system proxy). QNetworkProxy::NoProxy goes direct.
    std::optional<QNetworkProxy> proxy;
    // Limit on the whole request, from submission to the last byte; none:
    // no limit beyond the request's own idle limit.
    std::optional<std::chrono::milliseconds> resourceTimeout;
    // TLS settings; none: the process's default configuration.
    std::optional<QSslConfiguration> tls;
    // Makes the access manager in place of a plain QNetworkAccessManager (a
    // manager of one's own that answers some requests itself); the stream
    // still applies its own settings to it.
    std::function<std::unique_ptr<QNetworkAccessManager>()> makeManager;
};

class LLMHTTPStream final : public LLMStreamTransport, public std::enable_shared_from_this<LLMHTTPStream> {
public:
    // Made on the thread whose event loop runs its callbacks. Nothing is
    // sent before the first response(). With a control, hands it the
    // stream's cancellation handler.
    static std::shared_ptr<LLMHTTPStream> make(const LLMRequest& request, const LLMSessionConfiguration& configuration,
                                               std::shared_ptr<LLMOperationControl> control = {});
    ~LLMHTTPStream() override;
    LLMHTTPStream(const LLMHTTPStream&) = delete;
    LLMHTTPStream& operator=(const LLMHTTPStream&) = delete;

    // The response head, whatever its status (a redirect or an error status
    // too; the body of an error stays readable). The first call submits the
    // request. Throws the stream's failure, CancellationError, or
    // LLMError::invalidResponse when another response() waits or the
    // transfer ended without a head.
    QCoro::Task<LLMResponseHead> response(std::stop_token stop = {}) override;
    // The next body block, none at the end of the body. Only after
    // response(); one call at a time (a second one throws
    // LLMError::invalidResponse).
    QCoro::Task<std::optional<QByteArray>> nextChunk(std::stop_token stop = {}) override;
    // Runs `step` under the stream's lock while the stream is live; throws
    // the failure or CancellationError otherwise. With a control, the step
    // runs inside the control's perform().
    void deliver(const std::function<void()>& step, const std::stop_token& stop) override;
    void cancel() override;

    // What the stream went through, for tests and benchmarks.
    struct Statistics {
        int suspensions = 0;        // times the stream stopped taking data
        int resumptions = 0;        // times it started again
        qsizetype peakBufferedBytes = 0;
        qsizetype bytesReceived = 0;
        int requestsSent = 0;       // 0 or 1
        // When each step of the request was seen on the stream's thread, in
        // nanoseconds from the stream's making; -1 for a step not seen.
        struct Steps {
            qint64 submitted = -1;         // handed to the access manager
            qint64 startedConnecting = -1; // its socket started connecting
            qint64 encrypted = -1;         // the TLS handshake ended
            qint64 requestSent = -1;
            qint64 head = -1;              // the response head
            qint64 firstBytes = -1;        // the first body bytes taken
        } steps;
    };
    Statistics statistics() const;
    bool isPaused() const;

private:
    LLMHTTPStream(const LLMRequest& request, const LLMSessionConfiguration& configuration,
                  std::shared_ptr<LLMOperationControl> control);

    using HeadOutcome = Settled<LLMResponseHead>;
    using BodyOutcome = Settled<std::optional<QByteArray>>;

    void runStartStep();
    void submitLocked();
    void sendOnOwnerThread();
    void resumeStep();
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onResourceTimeout();
    // Moves what the reply holds into the buffer (or to a waiting reader)
    // while the stream is not paused; ends the stream once a transfer that
    // ended cleanly has nothing left in the reply.
    void takeData();
    // Ends the transfer with `failure` (none: a clean end); the first end
    // wins. Runs the completion's waiters outside the lock.
    void complete(std::exception_ptr failure, bool abortTransfer);
    void abortTransferOnOwnerThread();
    // Resumes a waiter on the owner thread.
    template <class T>
    void settle(const std::shared_ptr<Completion<T>>& waiter, T outcome);

    const std::shared_ptr<LLMOperationControl> control_;
    QThread* const ownerThread_; // the thread that made the stream
    QObject* const owner_;       // its event dispatcher, the receiver of posted work
    mutable QMutex lock_;
    // Guarded by lock_:
    bool startRequested_ = false;
    bool submitted_ = false;
    bool paused_ = false;
    bool bodyReadInProgress_ = false;
    bool cancelled_ = false;
    bool completed_ = false;
    bool transferEnded_ = false; // the reply finished cleanly; its bytes may still wait in it
    std::optional<LLMResponseHead> responseValue_;
    std::exception_ptr failure_;
    std::shared_ptr<Completion<HeadOutcome>> responseWaiter_;
    std::shared_ptr<Completion<BodyOutcome>> bodyWaiter_;
    LLMHTTPBuffer buffer_;
    Statistics statistics_;
    QElapsedTimer clock_; // since the stream's making, for statistics_.steps
    // Owner thread only:
    QNetworkRequest request_;
    QByteArray method_;
    QByteArray body_;
    std::optional<std::chrono::milliseconds> resourceTimeout_;
    std::unique_ptr<QNetworkAccessManager> ownManager_; // made for this stream alone
    QPointer<QNetworkAccessManager> manager_;           // ownManager_ or the thread's shared one
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QTimer> resourceTimer_;
    std::unique_ptr<QObject> context_; // receiver of the reply's signals
};

// Debug output names the type only: "LLMHTTPStream(transport: <redacted>)".
QDebug operator<<(QDebug debug, const LLMHTTPStream&);

} // namespace tw
