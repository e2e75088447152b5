#pragma once

#include <QObject>

#include <coroutine>
#include <memory>

namespace tw::pve {

// The end of one network exchange that a coroutine waits for: the first
// finish() decides and resumes the waiting coroutine from the event loop,
// never from inside the signal emission that finished it, so the socket or
// reply may be deleted afterwards. `context` receives the queued resume and
// must live as long as the wait (a QObject in the coroutine frame).
struct Completion {
    bool finished = false;
    std::coroutine_handle<> waiter;
    QObject* context = nullptr;

    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (waiter)
            QMetaObject::invokeMethod(context, [handle = waiter] { handle.resume(); }, Qt::QueuedConnection);
    }
};

// Await as a named local (GCC 12 may destroy a temporary in a co_await
// expression twice).
struct CompletionAwaiter {
    std::shared_ptr<Completion> completion;
    bool await_ready() const noexcept { return completion->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { completion->waiter = handle; }
    void await_resume() const noexcept {}
};

} // namespace tw::pve
