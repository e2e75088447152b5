#pragma once

// A worker job awaited from the main thread at the cost of one posted call:
// runWorkerJob(fn) runs fn on the worker pool and, when it ends, posts a
// single queued call to the application object that resumes the awaiting
// coroutine. runOnWorker awaits a QFuture instead, which makes a watcher
// object on the awaiting thread and delivers several events through it; on
// paths that hop to a worker many times per user action (a model turn's
// round) that is most of what the main thread does. Called from any other
// thread, runWorkerJob is runOnWorker.
//
// A coroutine destroyed while it waits is not resumed: the job still runs
// to its end, and its result is dropped.

#include "foundation/Async.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRunnable>
#include <QThread>

#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw {

namespace detail {

// The coroutine a job resumes. Touched only on the main thread: set before
// the job starts, cleared when the coroutine resumes or when the wait is
// destroyed with its coroutine's frame.
struct WorkerWake {
    std::coroutine_handle<> handle;
};

inline bool isMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Called on the worker when the job has ended.
// Resumes the waiting coroutine on the main thread. `captured` is the job's
// function, handed back with the call so that it is destroyed there, after
// the coroutine ran on: a capture may hold the last reference to an object
// of the main thread (a stream reader with its network reply, say), which
// must never be destroyed on a worker.
template <class Captured>
void resumeOnMainThread(std::shared_ptr<WorkerWake> wake, Captured captured)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [wake = std::move(wake), captured = std::make_shared<Captured>(std::move(captured))] {
            if (const std::coroutine_handle<> handle = std::exchange(wake->handle, {}))
                handle.resume();
        },
        Qt::QueuedConnection);
}

// Hands a finished job's function to the main thread to be destroyed there.
template <class Captured>
void releaseOnMainThread(Captured captured)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [captured = std::make_shared<Captured>(std::move(captured))] {}, Qt::QueuedConnection);
}

template <class Body>
class WorkerJobRunnable final : public QRunnable {
public:
    explicit WorkerJobRunnable(Body body) : body_(std::move(body)) {}
    void run() override { body_(); }

private:
    Body body_;
};

template <class Body>
void startOnPool(QThreadPool* pool, Body body)
{
    pool->start(new WorkerJobRunnable<Body>(std::move(body)));
}

// The wait of a coroutine on the main thread for work that `start` begins
// on workers; the work calls resumeOnMainThread with the wake it was given
// once, when it has ended. `start` lives in the waiting coroutine's frame.
template <class Start>
struct MainThreadWait {
    std::shared_ptr<WorkerWake> wake;
    Start* start;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        wake->handle = handle;
        (*start)(wake);
    }
    void await_resume() const noexcept {}
};

// Held in the waiting coroutine's frame: when the frame is destroyed while
// it waits, the work's end resumes nothing.
struct WakeGuard {
    std::shared_ptr<WorkerWake> wake = std::make_shared<WorkerWake>();
    WakeGuard() = default;
    WakeGuard(const WakeGuard&) = delete;
    WakeGuard& operator=(const WakeGuard&) = delete;
    ~WakeGuard() { wake->handle = {}; }
};

template <class F, class R>
void runCapturing(F& fn, WorkerResult<R>& result)
{
    try {
        if constexpr (std::is_void_v<R>)
            fn();
        else
            result.value.emplace(fn());
    } catch (...) {
        result.error = std::current_exception();
    }
}

} // namespace detail

// As runOnWorker (the result moved back, an exception rethrown on the
// awaiting thread; name the lambda before the co_await), resumed by one
// posted call when awaited on the main thread.
template <class F, class R = std::invoke_result_t<F>>
QCoro::Task<R> runWorkerJob(F fn, QThreadPool* pool = nullptr)
{
    if (!detail::isMainThread()) {
        QCoro::Task<R> elsewhere = runOnWorker(std::move(fn), pool);
        co_return co_await std::move(elsewhere);
    }
    auto result = std::make_shared<detail::WorkerResult<R>>();
    auto start = [fn = std::move(fn), result, pool = pool ? pool : workerPool()](
                     std::shared_ptr<detail::WorkerWake> wake) mutable {
        detail::startOnPool(pool, [fn = std::move(fn), result, wake = std::move(wake)]() mutable {
            detail::runCapturing<F, R>(fn, *result);
            detail::resumeOnMainThread(std::move(wake), std::move(fn));
        });
    };
    // Named: GCC 12 destroys a temporary of the co_await expression twice.
    detail::WakeGuard guard;
    detail::MainThreadWait<decltype(start)> wait{guard.wake, &start};
    co_await wait;
    if (result->error)
        std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*result->value);
}

// Runs every job on the worker pool at once and gives their results in the
// order of `fns`, resumed once, by the last job to end; the first failure in
// that order is rethrown. Off the main thread the jobs are awaited one by
// one through runOnWorker.
template <class F, class R = std::invoke_result_t<F>>
    requires(!std::is_void_v<R>)
QCoro::Task<std::vector<R>> runWorkerJobs(std::vector<F> fns, QThreadPool* pool = nullptr)
{
    std::vector<R> out;
    out.reserve(fns.size());
    if (fns.empty())
        co_return out;
    if (!detail::isMainThread()) {
        std::vector<QCoro::Task<R>> jobs;
        jobs.reserve(fns.size());
        for (F& fn : fns)
            jobs.push_back(runOnWorker(std::move(fn), pool));
        for (QCoro::Task<R>& job : jobs)
            out.push_back(co_await std::move(job));
        co_return out;
    }
    struct Join {
        std::vector<detail::WorkerResult<R>> results;
        std::atomic<std::size_t> remaining{0};
    };
    auto join = std::make_shared<Join>();
    join->results.resize(fns.size());
    join->remaining.store(fns.size());
    auto start = [fns = std::move(fns), join, pool = pool ? pool : workerPool()](
                     std::shared_ptr<detail::WorkerWake> wake) mutable {
        for (std::size_t i = 0; i < fns.size(); ++i)
            detail::startOnPool(pool, [fn = std::move(fns[i]), join, wake, i]() mutable {
                detail::runCapturing<F, R>(fn, join->results[i]);
                if (join->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    detail::resumeOnMainThread(std::move(wake), std::move(fn));
                else
                    detail::releaseOnMainThread(std::move(fn));
            });
    };
    // Named: GCC 12 destroys a temporary of the co_await expression twice.
    detail::WakeGuard guard;
    detail::MainThreadWait<decltype(start)> wait{guard.wake, &start};
    co_await wait;
    for (detail::WorkerResult<R>& result : join->results) {
        if (result.error)
            std::rethrow_exception(result.error);
        out.push_back(std::move(*result.value));
    }
    co_return out;
}

} // namespace tw
