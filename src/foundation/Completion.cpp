#include "foundation/Completion.h"

#include <QMetaObject>

#include <algorithm>

namespace tw::detail {

void CompletionCore::enlist(std::coroutine_handle<> waiter)
{
    waiters_.push_back(waiter);
    // A waiter that comes after the end is resumed on the next turn too.
    if (finished_)
        resume(waiter);
}

void CompletionCore::withdraw(std::coroutine_handle<> waiter)
{
    std::erase(waiters_, waiter);
}

bool CompletionCore::settle()
{
    if (finished_)
        return false;
    finished_ = true;
    for (std::coroutine_handle<> waiter : waiters_)
        resume(waiter);
    return true;
}

void CompletionCore::resume(std::coroutine_handle<> waiter)
{
    QMetaObject::invokeMethod(
        &context_,
        [weak = weak_from_this(), waiter] {
            // Held for the call: the resumed coroutine may drop the last
            // other reference to the completion.
            const std::shared_ptr<CompletionCore> self = weak.lock();
            if (!self)
                return;
            const auto found = std::find(self->waiters_.begin(), self->waiters_.end(), waiter);
            if (found == self->waiters_.end())
                return; // its coroutine is gone
            self->waiters_.erase(found);
            waiter.resume();
        },
        Qt::QueuedConnection);
}

} // namespace tw::detail
