#include "foundation/Async.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tw {

namespace {

std::mutex& applicationEndLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::function<void()>>& applicationEndSteps()
{
    static std::vector<std::function<void()>> steps;
    return steps;
}

void runApplicationEndSteps()
{
    for (;;) {
        std::function<void()> step;
        {
            const std::lock_guard guard(applicationEndLock());
            if (applicationEndSteps().empty())
                return;
            step = std::move(applicationEndSteps().back());
            applicationEndSteps().pop_back();
        }
        step();
    }
}

} // namespace

void whenApplicationEnds(std::function<void()> step)
{
    const std::lock_guard guard(applicationEndLock());
    if (applicationEndSteps().empty())
        qAddPostRoutine(runApplicationEndSteps);
    applicationEndSteps().push_back(std::move(step));
}

QThreadPool* makeProcessPool(int maxThreadCount)
{
    auto* pool = new QThreadPool();
    pool->setMaxThreadCount(std::max(1, maxThreadCount));
    pool->setExpiryTimeout(30000);
    whenApplicationEnds([pool] {
        if (!pool->waitForDone(processPoolExitWait))
            qWarning("a background job was still running when the program ended");
    });
    return pool;
}

QThreadPool* workerPool()
{
    static QThreadPool* pool = makeProcessPool(std::max(4, QThread::idealThreadCount()));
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
