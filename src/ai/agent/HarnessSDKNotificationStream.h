#pragma once

// The stream of session notifications a runtime client hands to its one
// consumer. It buffers at most `capacity` undelivered notifications and keeps
// the oldest: a notification that finds the buffer full is refused, and the
// producer (the client) treats that as fatal rather than letting memory grow.
// A consumer waiting in next() takes a notification at once, so it never
// counts against the buffer. finish() ends the stream after what is
// buffered. Main thread only.

#include "ai/agent/HarnessSDKProtocol.h"

#include <QCoroTask>

#include <cstddef>
#include <memory>
#include <optional>

namespace tw {

namespace detail {
struct HarnessSDKNotificationChannel;
}

class HarnessSDKNotificationStream {
public:
    static constexpr std::size_t capacity = 256;

    enum class YieldResult {
        enqueued,   // buffered or handed to the waiting consumer
        dropped,    // the buffer already held `capacity` notifications
        terminated, // the stream has finished or its consumer has gone
    };

    // The producer's end; the consumer's end is consumer().
    class Producer {
    public:
        Producer();
        YieldResult yield(HarnessSDKNotification notification) const;
        // Ends the stream; the consumer sees the end after the buffered
        // notifications. Later calls change nothing.
        void finish() const;
        bool isFinished() const;
        std::size_t bufferedCount() const;
        // Whether a consumer's end exists (taken and not yet gone).
        bool hasConsumer() const;
        // The consumer's end (every call shares one buffer; one consumer).
        HarnessSDKNotificationStream consumer() const;

    private:
        std::shared_ptr<detail::HarnessSDKNotificationChannel> channel_;
    };

    HarnessSDKNotificationStream() = default;
    HarnessSDKNotificationStream(const HarnessSDKNotificationStream&) = default;
    HarnessSDKNotificationStream& operator=(const HarnessSDKNotificationStream&) = default;
    HarnessSDKNotificationStream(HarnessSDKNotificationStream&&) noexcept = default;
    HarnessSDKNotificationStream& operator=(HarnessSDKNotificationStream&&) noexcept = default;
    ~HarnessSDKNotificationStream();

    // The next notification, or none once the stream has finished and its
    // buffer is empty. One waiter at a time.
    QCoro::Task<std::optional<HarnessSDKNotification>> next();

    // Gives up the stream: later notifications are refused as terminated.
    void cancel();

private:
    friend class Producer;
    struct Handle;
    explicit HarnessSDKNotificationStream(std::shared_ptr<detail::HarnessSDKNotificationChannel> channel);

    std::shared_ptr<detail::HarnessSDKNotificationChannel> channel_;
    // Counts the consumer's copies; the last one to go terminates the stream.
    std::shared_ptr<Handle> handle_;
};

} // namespace tw
