#include "foundation/RequestLimit.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace tw {

namespace {

// Receives the resumptions queued for the waiters of the calling thread; it
// goes when the thread ends.
QObject* threadContext()
{
    thread_local QObject context;
    return &context;
}

} // namespace

struct RequestLimit::State {
    struct Waiter {
        std::coroutine_handle<> handle;
        QObject* context;  // of the waiter's thread
    };

    explicit State(int limit) : limit(limit) {}

    bool tryTake()
    {
        if (active >= limit)
            return false;
        ++active;
        peak = std::max(peak, active);
        return true;
    }

    // Called with the mutex held.
    void release(const std::shared_ptr<State>& self)
    {
        if (waiters.empty()) {
            --active;
            return;
        }
        // The slot passes to the next waiter (active stays); it resumes from
        // the event loop of its own thread.
        const Waiter next = waiters.front();
        waiters.pop_front();
        handed.push_back(next.handle);
        QMetaObject::invokeMethod(
            next.context,
            [self, handle = next.handle] {
                {
                    std::lock_guard lock(self->mutex);
                    const auto found = std::find(self->handed.begin(), self->handed.end(), handle);
                    if (found == self->handed.end())
                        return; // its coroutine went meanwhile and passed the slot on
                    self->handed.erase(found);
                }
                handle.resume();
            },
            Qt::QueuedConnection);
    }

    const int limit;
    mutable std::mutex mutex;
    int active = 0;
    int peak = 0;
    // Waiters in arrival order, and those a slot was passed to whose
    // resumption is still queued.
    std::deque<Waiter> waiters;
    std::vector<std::coroutine_handle<>> handed;
};

RequestLimit::RequestLimit(int limit) : limit_(std::max(1, limit)), state_(std::make_shared<State>(limit_)) {}

RequestLimit::~RequestLimit() = default;

int RequestLimit::active() const
{
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

int RequestLimit::peak() const
{
    std::lock_guard lock(state_->mutex);
    return state_->peak;
}

int RequestLimit::waiting() const
{
    std::lock_guard lock(state_->mutex);
    return int(state_->waiters.size());
}

bool RequestLimit::tryTake()
{
    std::lock_guard lock(state_->mutex);
    return state_->tryTake();
}

void RequestLimit::release()
{
    std::lock_guard lock(state_->mutex);
    state_->release(state_);
}

RequestLimit::Awaiter::~Awaiter()
{
    // Destroyed while waiting (its coroutine went): the place is given up,
    // and a slot already passed to it goes on to the next waiter.
    if (!waiter_)
        return;
    State& state = *limit_->state_;
    std::lock_guard lock(state.mutex);
    const auto erased =
        std::erase_if(state.waiters, [this](const State::Waiter& waiter) { return waiter.handle == waiter_; });
    if (erased == 0 && std::erase(state.handed, waiter_) > 0)
        state.release(limit_->state_);
}

bool RequestLimit::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    QObject* context = threadContext();
    std::lock_guard lock(limit_->state_->mutex);
    // A slot may have come free since await_ready.
    if (limit_->state_->tryTake())
        return false;
    waiter_ = handle;
    limit_->state_->waiters.push_back(State::Waiter{handle, context});
    return true;
}

} // namespace tw
