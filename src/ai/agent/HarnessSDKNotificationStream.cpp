/*
 * Joins one producer to one consumer through a shared channel that holds either buffered
 * notifications or a waiting consumer, never both. yield() gives a notification to the waiter if
 * there is one and otherwise appends it; next() takes from the buffer first and registers a waiter
 * only when it is empty, which keeps the order. The channel and the consumer's Handle refer to
 * each other weakly, so the last consumer copy to go still runs ~Handle and ends the stream.
 */
#include "ai/agent/HarnessSDKNotificationStream.h"

#include "foundation/Completion.h"

#include <deque>

namespace tw {

namespace detail {

struct HarnessSDKNotificationChannel {
    std::deque<HarnessSDKNotification> buffer;
    bool finished = false;
    bool consumerGone = false;
    // The consumer waiting in next(): a notification goes straight to it.
    std::shared_ptr<Completion<std::optional<HarnessSDKNotification>>> waiter;
    std::weak_ptr<void> consumerHandle;

    // Taking the waiter out before finishing it means that a later call finds none and cannot
    // complete it a second time. consumerGone is never reset, so this end is permanent.
    void terminate()
    {
        consumerGone = true;
        buffer.clear();
        if (auto waiting = std::exchange(waiter, nullptr))
            waiting->finish(std::nullopt);
    }
};

} // namespace detail

struct HarnessSDKNotificationStream::Handle {
    std::weak_ptr<detail::HarnessSDKNotificationChannel> channel;
    ~Handle()
    {
        if (const auto shared = channel.lock())
            shared->terminate();
    }
};

HarnessSDKNotificationStream::Producer::Producer()
    : channel_(std::make_shared<detail::HarnessSDKNotificationChannel>())
{
}

HarnessSDKNotificationStream::YieldResult
HarnessSDKNotificationStream::Producer::yield(HarnessSDKNotification notification) const
{
    if (channel_->finished || channel_->consumerGone)
        return YieldResult::terminated;
    if (auto waiting = std::exchange(channel_->waiter, nullptr)) {
        waiting->finish(std::move(notification));
        return YieldResult::enqueued;
    }
    // There is no test for an existing consumer: notifications sent before consumer() is first
    // called are buffered too, up to the capacity.
    if (channel_->buffer.size() >= capacity)
        return YieldResult::dropped;
    channel_->buffer.push_back(std::move(notification));
    return YieldResult::enqueued;
}

void HarnessSDKNotificationStream::Producer::finish() const
{
    if (channel_->finished)
        return;
    channel_->finished = true;
    if (auto waiting = std::exchange(channel_->waiter, nullptr))
        waiting->finish(std::nullopt);
}

bool HarnessSDKNotificationStream::Producer::isFinished() const { return channel_->finished; }

std::size_t HarnessSDKNotificationStream::Producer::bufferedCount() const { return channel_->buffer.size(); }

bool HarnessSDKNotificationStream::Producer::hasConsumer() const
{
    // An empty weak pointer counts as expired, so this is false before the first consumer() call.
    return !channel_->consumerGone && !channel_->consumerHandle.expired();
}

HarnessSDKNotificationStream HarnessSDKNotificationStream::Producer::consumer() const
{
    return HarnessSDKNotificationStream(channel_);
}

HarnessSDKNotificationStream::HarnessSDKNotificationStream(std::shared_ptr<detail::HarnessSDKNotificationChannel> channel)
    : channel_(std::move(channel))
{
    // The cast back from void is valid because a Handle is the only thing ever stored in
    // consumerHandle. Later consumers share it, so dropping one of two does not end the stream.
    if (auto existing = std::static_pointer_cast<Handle>(channel_->consumerHandle.lock())) {
        handle_ = std::move(existing);
    } else {
        handle_ = std::make_shared<Handle>();
        handle_->channel = channel_;
        channel_->consumerHandle = handle_;
    }
}

HarnessSDKNotificationStream::~HarnessSDKNotificationStream() = default;

void HarnessSDKNotificationStream::cancel()
{
    if (channel_)
        channel_->terminate();
}

QCoro::Task<std::optional<HarnessSDKNotification>> HarnessSDKNotificationStream::next()
{
    // The frame keeps the channel even when this handle is moved away.
    const auto channel = channel_;
    if (!channel || channel->consumerGone)
        co_return std::nullopt;
    if (!channel->buffer.empty()) {
        HarnessSDKNotification front = std::move(channel->buffer.front());
        channel->buffer.pop_front();
        co_return front;
    }
    if (channel->finished)
        co_return std::nullopt;
    // The frame holds the channel but not handle_, so releasing the last consumer copy during the
    // wait still wakes it, with none.
    auto waiting = Completion<std::optional<HarnessSDKNotification>>::make();
    channel->waiter = waiting;
    Completion<std::optional<HarnessSDKNotification>>::Awaiter awaiter{waiting};
    std::optional<HarnessSDKNotification> delivered = co_await awaiter;
    co_return delivered;
}

} // namespace tw
