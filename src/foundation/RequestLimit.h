#pragma once

// A bound on concurrent requests (a cluster's series reads): a caller takes
// a slot before its request and holds it until the request ends; the slot
// then passes straight to the longest waiter, which resumes from the event
// loop of the thread it waited on, never inside the finishing request's own
// frame.
//
//     const auto limit = limitOf(cluster);             // shared, outlives the slot
//     auto acquiring = limit->acquire();
//     RequestLimit::Slot slot = co_await acquiring;    // named (GCC 12)
//     throwIfCancelled(stop);
//     co_return co_await client->send(...);
//
// A waiter whose coroutine is destroyed while it waits gives up its place,
// and a slot already passed to it goes on to the next waiter. Keep the limit
// alive (a shared pointer in the frame) for as long as a slot or a waiter of
// it exists.
//
// Thread-safe: coroutines of any threads with a running event loop may share
// one limit, and the counts may be read from any thread (a test or benchmark
// reads peak() while a worker's requests run). A waiter is resumed and
// destroyed on its own thread.

#include <coroutine>
#include <memory>
#include <utility>

namespace tw {

class RequestLimit {
public:
    explicit RequestLimit(int limit);
    ~RequestLimit();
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
        // False (no suspension) when a slot came free meanwhile.
        bool await_suspend(std::coroutine_handle<> handle);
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
    int active() const;
    // The most slots held at once since the limit was made.
    int peak() const;
    int waiting() const;

private:
    struct State;

    bool tryTake();
    void release();

    const int limit_;
    // Shared with the queued resumptions, which may run after the limit went.
    std::shared_ptr<State> state_;
};

} // namespace tw
