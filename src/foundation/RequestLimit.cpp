#include "foundation/RequestLimit.h"

#include <QMetaObject>

#include <algorithm>

namespace tw {

RequestLimit::RequestLimit(int limit) : limit_(std::max(1, limit)) {}

bool RequestLimit::tryTake()
{
    if (active_ >= limit_)
        return false;
    ++active_;
    peak_ = std::max(peak_, active_);
    return true;
}

void RequestLimit::release()
{
    if (waiters_.empty()) {
        --active_;
        return;
    }
    // The slot passes to the next waiter (active_ stays); it resumes from
    // the event loop.
    const std::coroutine_handle<> next = waiters_.front();
    waiters_.pop_front();
    handed_.push_back(next);
    QMetaObject::invokeMethod(
        &context_,
        [this, next] {
            const auto found = std::find(handed_.begin(), handed_.end(), next);
            if (found == handed_.end())
                return; // its coroutine went meanwhile and passed the slot on
            handed_.erase(found);
            next.resume();
        },
        Qt::QueuedConnection);
}

RequestLimit::Awaiter::~Awaiter()
{
    // Destroyed while waiting (its coroutine went): the place is given up,
    // and a slot already passed to it goes on to the next waiter.
    if (!waiter_)
        return;
    if (std::erase(limit_->waiters_, waiter_) == 0 && std::erase(limit_->handed_, waiter_) > 0)
        limit_->release();
}

void RequestLimit::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    waiter_ = handle;
    limit_->waiters_.push_back(handle);
}

} // namespace tw
