#pragma once

// A bound on concurrent requests (a cluster's series reads): a caller takes
// a slot before its request and holds it until the request ends; the slot
// then passes straight to the longest waiter, which resumes from the event
// loop, never inside the finishing request's own frame.
//
//     const auto limit = limitOf(cluster);             // shared, outlives the slot
//     auto acquiring = limit->acquire();
//     RequestLimit::Slot slot = co_await acquiring;    // named (GCC 12)
//     throwIfCancelled(stop);
//     co_return co_await client->send(...);
//
// A waiter whose coroutine is destroyed while it waits gives up its place.
// Keep the limit alive (a shared pointer in the frame) for as long as a slot
// or a waiter of it exists. Owner's thread only.

#include <QObject>

#include <coroutine>
#include <deque>
#include <utility>

namespace tw {

class RequestLimit {
public:
    explicit RequestLimit(int limit);
    RequestLimit(const RequestLimit&) = delete;
    RequestLimit& operator=(const RequestLimit&) = delete;

    class Slot {
    public:
        Slot() = default;
        explicit Slot(RequestLimit* owner) : owner_(owner) {}
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot()
        {
            if (owner_)
                owner_->release();
        }

    private:
        RequestLimit* owner_ = nullptr;
    };

    // Copyable, since GCC 12 copies an awaiter named in a co_await
    // expression; the copy that suspends is the one that gives up its place.
    class Awaiter {
    public:
        explicit Awaiter(RequestLimit* limit) : limit_(limit) {}
        Awaiter(const Awaiter& other) : limit_(other.limit_) {}
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter();

        bool await_ready() noexcept { return limit_->tryTake(); }
        void await_suspend(std::coroutine_handle<> handle);
        Slot await_resume() noexcept
        {
            waiter_ = {};
            return Slot(limit_);
        }

    private:
        RequestLimit* limit_;
        std::coroutine_handle<> waiter_;
    };

    // co_await limit.acquire() -> Slot
    Awaiter acquire() { return Awaiter(this); }

    int limit() const { return limit_; }
    int active() const { return active_; }
    // The most slots held at once since the limit was made.
    int peak() const { return peak_; }
    int waiting() const { return int(waiters_.size()); }

private:
    bool tryTake();
    void release();

    int limit_;
    int active_ = 0;
    int peak_ = 0;
    // Waiters in arrival order, and those a slot was passed to whose
    // resumption is still queued.
    std::deque<std::coroutine_handle<>> waiters_;
    std::deque<std::coroutine_handle<>> handed_;
    QObject context_;
};

} // namespace tw
