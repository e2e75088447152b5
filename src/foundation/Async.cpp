#include "foundation/Async.h"

#include <QMetaObject>

namespace tw {

QThreadPool* workerPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>())
{
    state_->context = std::make_unique<QObject>();
}

// Waiters still queued are never resumed: their frames belong to tasks that
// are themselves abandoned with the owner.
SerialExecutor::~SerialExecutor() = default;

bool SerialExecutor::tryEnter() noexcept
{
    if (state_->busy)
        return false;
    state_->busy = true;
    return true;
}

void SerialExecutor::leave(State& state)
{
    if (state.waiters.empty()) {
        state.busy = false;
        return;
    }
    // The turn passes straight to the next waiter (busy stays true); it is
    // resumed from the event loop so that a long queue does not nest resumes.
    const auto next = state.waiters.front();
    state.waiters.pop_front();
    QMetaObject::invokeMethod(state.context.get(), [next] { next.resume(); }, Qt::QueuedConnection);
}

} // namespace tw
