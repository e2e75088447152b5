#pragma once

// The contract between a terminal session controller and the byte transport
// that carries one interactive session to a remote shell (SSH pty shell,
// docker exec inside SSH, the Proxmox terminal-proxy websocket), with the small
// value types both sides share.
//
// This header is self-contained (it needs Qt Core and QCoro only), so that the
// transports of lower areas can implement the contract without linking the
// terminal library.
//
// The driver's calling order, which every transport may rely on:
//  1. One transport instance serves one connection attempt.
//  2. The driver sets onBytes and onTermination, then awaits connect() once
//     with the latest grid size (80 x 24 when the view reported none).
//  3. Output may arrive before connect() returns (banner, prompt).
//  4. resize() may be called while connect() is running and at any time after.
//  5. send() is called only after connect() succeeded and until the session ends.
//  6. When the user ends the session the driver calls disconnect() once and
//     drops the transport; nothing is reported afterwards.
//  7. After onTermination the driver drops the transport without calling
//     disconnect(); the transport releases its connection by itself.
//
// Both callbacks run on the main thread, in arrival order. Termination is
// reported at most once and never after disconnect(); the base class enforces
// both through reportBytes()/reportTermination() (main thread) and
// postTermination() (any thread); bytes read on another thread go through a
// TerminalOutputBacklog, which bounds them.
//
// Transports that read on a thread of their own keep what they read in a
// TerminalOutputBacklog: reading stops while more than 512 KiB waits for the
// terminal and starts again once it has caught up, so a flood of output
// (cat of a large file) costs bounded memory, and input keeps flowing to the
// remote side meanwhile. The main thread hands the backlog over in slices for
// a bounded time per event-loop turn (TerminalOutputBacklog::deliveryBudget).

#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tw {

// The size of the character grid in cells.
struct TerminalGridSize {
    std::int64_t columns = 80;
    std::int64_t rows = 24;

    friend bool operator==(const TerminalGridSize&, const TerminalGridSize&) = default;
};

// What a transport reports when its remote side ends. No message means the
// shell ended normally; a message is shown to the user as the reason.
struct TerminalTermination {
    std::optional<std::int32_t> exitCode;
    std::optional<std::int32_t> signal;
    std::optional<QString> message;

    friend bool operator==(const TerminalTermination&, const TerminalTermination&) = default;
};

// The state of a session controller's transport.
class TerminalConnectionState {
public:
    enum class Kind { idle, connecting, connected, reconnecting, disconnected, failed };

    TerminalConnectionState() = default;
    static TerminalConnectionState idle() { return TerminalConnectionState(Kind::idle); }
    static TerminalConnectionState connecting() { return TerminalConnectionState(Kind::connecting); }
    static TerminalConnectionState connected() { return TerminalConnectionState(Kind::connected); }
    static TerminalConnectionState reconnecting(int attempt)
    {
        TerminalConnectionState s(Kind::reconnecting);
        s.attempt_ = attempt;
        return s;
    }
    static TerminalConnectionState disconnected(std::optional<QString> reason = std::nullopt)
    {
        TerminalConnectionState s(Kind::disconnected);
        s.text_ = std::move(reason);
        return s;
    }
    static TerminalConnectionState failed(QString message)
    {
        TerminalConnectionState s(Kind::failed);
        s.text_ = std::move(message);
        return s;
    }

    Kind kind() const { return kind_; }
    bool isIdle() const { return kind_ == Kind::idle; }
    // reconnecting: the attempt number; 0 otherwise.
    int attempt() const { return attempt_; }
    // disconnected: the reason, when the transport gave one.
    std::optional<QString> reason() const
    {
        return kind_ == Kind::disconnected ? text_ : std::nullopt;
    }
    // failed: the error text; empty otherwise.
    QString message() const { return kind_ == Kind::failed ? text_.value_or(QString()) : QString(); }

    friend bool operator==(const TerminalConnectionState&, const TerminalConnectionState&) = default;

private:
    explicit TerminalConnectionState(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::idle;
    int attempt_ = 0;
    std::optional<QString> text_;
};

// Output a transport's reader has taken from the remote side and the terminal
// has not yet consumed, in arrival order. Not synchronised: the transport
// guards it with its own lock.
class TerminalOutputBacklog {
public:
    // Reading pauses above this many queued bytes and resumes once fewer than
    // resumeReadingBelow remain. Small on purpose: after Ctrl-C the screen
    // must take all of this, and what the SSH window let through, before the
    // prompt appears.
    static constexpr qsizetype pauseReadingAbove = 512 * 1024;
    static constexpr qsizetype resumeReadingBelow = 128 * 1024;
    // The main thread hands over slices of this size while a turn's budget
    // lasts; the rest waits for the next turn, so painting and input run in
    // between and a screen that is behind catches up without stalling them.
    // A slice takes the screen a few milliseconds, so a turn ends close to
    // its budget; the budget leaves room for a frame (a full repaint takes
    // about as long) within the 50 ms a user notices as a stall, even when
    // two turns and a frame come back to back.
    static constexpr qsizetype deliverySlice = 16 * 1024;
    static constexpr std::chrono::milliseconds deliveryBudget{8};

    // Reader side.
    void append(const char* data, qsizetype length)
    {
        if (length <= 0)
            return;
        if (!chunks_.empty() && chunks_.back().size() < deliverySlice)
            chunks_.back().append(data, length);
        else
            chunks_.emplace_back(data, length);
        size_ += length;
        if (size_ > pauseReadingAbove)
            paused_ = true;
    }
    // True from the moment more than pauseReadingAbove bytes wait until fewer
    // than resumeReadingBelow do.
    bool readingPaused() const { return paused_; }

    // Main thread: up to maxBytes of the oldest output. Sets *resumed when this
    // take ended a pause (the reader is to be woken).
    QByteArray take(qsizetype maxBytes, bool* resumed = nullptr)
    {
        QByteArray out;
        while (!chunks_.empty() && out.size() < maxBytes) {
            QByteArray& chunk = chunks_.front();
            const qsizetype want = maxBytes - out.size();
            if (chunk.size() <= want) {
                if (out.isEmpty())
                    out = std::move(chunk);
                else
                    out.append(chunk);
                chunks_.pop_front();
            } else {
                out.append(chunk.constData(), want);
                chunk.remove(0, want);
            }
        }
        size_ -= out.size();
        const bool resume = paused_ && size_ < resumeReadingBelow;
        if (resume)
            paused_ = false;
        if (resumed)
            *resumed = resume;
        return out;
    }

    bool isEmpty() const { return size_ == 0; }
    qsizetype size() const { return size_; }

    // Main thread: runs the next turn of a delivery that used up its budget.
    // A timer, not a posted event: a posted event that is always pending
    // keeps the event loop from running timers at their normal priority.
    static void scheduleNextTurn(std::function<void()> turn)
    {
        if (auto* app = QCoreApplication::instance())
            QTimer::singleShot(1, Qt::PreciseTimer, app, std::move(turn));
    }

private:
    std::deque<QByteArray> chunks_;
    qsizetype size_ = 0;
    bool paused_ = false;
};

// A bidirectional byte transport for one interactive terminal session.
// Implementations are reference objects owned by the session controller
// (through std::shared_ptr); they may also derive from QObject.
class TerminalTransport {
public:
    using BytesHandler = std::function<void(const QByteArray&)>;
    using TerminationHandler = std::function<void(const TerminalTermination&)>;

    TerminalTransport() : channel_(std::make_shared<Channel>()) {}
    virtual ~TerminalTransport() { channel_->ended = true; }
    TerminalTransport(const TerminalTransport&) = delete;
    TerminalTransport& operator=(const TerminalTransport&) = delete;

    // The callbacks (main thread). Setting them replaces what was set before.
    const BytesHandler& onBytes() const { return channel_->onBytes; }
    void setOnBytes(BytesHandler handler) { channel_->onBytes = std::move(handler); }
    const TerminationHandler& onTermination() const { return channel_->onTermination; }
    void setOnTermination(TerminationHandler handler) { channel_->onTermination = std::move(handler); }

    // Opens the session with the initial pty size; returns once it is open.
    // Throws an error whose user message is fit to show as the failure.
    virtual QCoro::Task<void> connect(TerminalGridSize initialSize) = 0;

    // Writes bytes to the remote shell's input; throws when it cannot.
    virtual void send(const QByteArray& bytes) = 0;

    // Tells the remote side the new window size; never fails.
    virtual void resize(TerminalGridSize size) = 0;

    // Closes the session and releases its resources. Both callbacks are
    // dropped first: nothing is reported for a disconnect the driver asked for.
    void disconnect()
    {
        if (disconnected_)
            return;
        disconnected_ = true;
        channel_->ended = true;
        channel_->onBytes = nullptr;
        channel_->onTermination = nullptr;
        closeTransport();
    }

    bool isDisconnected() const { return disconnected_; }
    // True once the termination was reported or disconnect() was called.
    bool hasEnded() const { return channel_->ended; }

protected:
    // The implementation's part of disconnect(): close and release, report nothing.
    virtual void closeTransport() = 0;

    // Main thread only. Empty chunks, and anything after the end, are dropped.
    void reportBytes(const QByteArray& bytes) { deliverBytes(channel_, bytes); }
    void reportTermination(const TerminalTermination& termination)
    {
        deliverTermination(channel_, termination);
    }

    // Any thread: queued to the main thread. Dropped when the transport is
    // destroyed, disconnected or already ended by then. Use either this or
    // reportTermination() for one transport, not both.
    void postTermination(TerminalTermination termination)
    {
        post([weak = std::weak_ptr<Channel>(channel_), termination = std::move(termination)] {
            if (auto channel = weak.lock())
                deliverTermination(channel, termination);
        });
    }

private:
    struct Channel {
        BytesHandler onBytes;
        TerminationHandler onTermination;
        bool ended = false;
    };

    static void deliverBytes(const std::shared_ptr<Channel>& channel, const QByteArray& bytes)
    {
        Q_ASSERT(!QCoreApplication::instance()
                 || QThread::currentThread() == QCoreApplication::instance()->thread());
        if (bytes.isEmpty() || channel->ended || !channel->onBytes)
            return;
        // A copy: the handler may replace the callbacks or drop the transport.
        auto handler = channel->onBytes;
        auto keepAlive = channel;
        handler(bytes);
    }

    static void deliverTermination(const std::shared_ptr<Channel>& channel,
                                   const TerminalTermination& termination)
    {
        Q_ASSERT(!QCoreApplication::instance()
                 || QThread::currentThread() == QCoreApplication::instance()->thread());
        if (channel->ended)
            return;
        channel->ended = true;
        auto handler = std::move(channel->onTermination);
        channel->onTermination = nullptr;
        channel->onBytes = nullptr;
        auto keepAlive = channel;
        if (handler)
            handler(termination);
    }

    template <class F>
    static void post(F&& function)
    {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::forward<F>(function), Qt::QueuedConnection);
    }

    std::shared_ptr<Channel> channel_;
    bool disconnected_ = false;
};

} // namespace tw
