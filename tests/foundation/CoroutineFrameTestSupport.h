#pragma once

// A bare coroutine whose frame its owner destroys: a task's frame lives on
// after the task object goes, so tests of what happens when a waiting
// coroutine is destroyed use this instead.

#include <coroutine>
#include <exception>
#include <utility>

namespace tw::test {

class CoroutineFrame {
public:
    struct promise_type {
        CoroutineFrame get_return_object()
        {
            return CoroutineFrame(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };

    CoroutineFrame(CoroutineFrame&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    CoroutineFrame& operator=(CoroutineFrame&&) = delete;
    // Destroys the frame wherever it waits.
    ~CoroutineFrame()
    {
        if (handle_)
            handle_.destroy();
    }
    bool isDone() const { return handle_.done(); }

private:
    explicit CoroutineFrame(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

} // namespace tw::test
