#pragma once

// A worker job awaited from the main thread at the cost of one posted call.
// runWorkerJob(fn) runs fn on the worker pool; when it ends, the worker
// posts one queued call to the application object that resumes the waiting
// coroutine. runOnWorker awaits a QFuture instead, which makes a watcher
// object on the waiting thread and delivers several events through it: more
// work on the main thread per hop, which counts on a path that hops to a
// worker several times per user action (a model turn's round).
//
// Everything a job holds (fn with its captures, its result) is destroyed on
// the main thread, never on the worker. A job may therefore capture the last
// reference to an object with timers or sockets (a stream reader and its
// network reply) without that object ending on a worker.
//
// A coroutine destroyed while it waits is not resumed: the jobs still run to
// their end, and what they hold is freed on the main thread afterwards.
// Awaited from any other thread, or without an application object, these
// are runOnWorker.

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

inline bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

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

// What the waiting coroutine and the jobs share. A job holds the state only
// while it runs and lets go before it counts itself done, so it is never
// the last holder: until the jobs' end is delivered, the waiting frame holds
// the state (or, should the frame go first, the state holds itself). The
// state, with every job's captures, is therefore freed on the main thread.
template <class F, class R>
struct WorkerJobState {
    std::vector<std::optional<F>> fns;
    std::vector<WorkerResult<R>> results;
    std::atomic<std::size_t> remaining{0};
    // Main thread only.
    std::coroutine_handle<> handle;
    bool delivered = false;
    std::shared_ptr<WorkerJobState> self;
};

// Called by the last job to end: one queued call resumes the waiting
// coroutine (and lets go of a state whose frame went first).
template <class State>
void deliverEnd(State* state)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return; // the program is ending; nothing waits any more
    QMetaObject::invokeMethod(
        app,
        [state] {
            state->delivered = true;
            const std::shared_ptr<State> orphaned = std::move(state->self);
            if (const std::coroutine_handle<> handle = std::exchange(state->handle, {}))
                handle.resume();
        },
        Qt::QueuedConnection);
}

// The first job of a batch starts the others from its worker, so that
// waking the pool's threads costs the waiting (main) thread one start.
template <class State>
class WorkerJobRunnable final : public QRunnable {
public:
    WorkerJobRunnable(std::shared_ptr<State> state, std::size_t index, QThreadPool* pool)
        : state_(std::move(state)), index_(index), pool_(pool)
    {
    }
    void run() override
    {
        State* state = state_.get();
        if (index_ == 0)
            for (std::size_t i = 1; i < state->fns.size(); ++i)
                pool_->start(new WorkerJobRunnable(state_, i, pool_));
        runCapturing(*state->fns[index_], state->results[index_]);
        state_.reset();
        if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            deliverEnd(state);
    }

private:
    std::shared_ptr<State> state_;
    std::size_t index_;
    QThreadPool* pool_;
};

// Suspends the waiting coroutine and starts every job.
template <class State>
struct WorkerJobWait {
    std::shared_ptr<State> state;
    QThreadPool* pool;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        state->handle = handle;
        pool->start(new WorkerJobRunnable<State>(state, 0, pool));
    }
    void await_resume() const noexcept {}
};

// In the waiting frame: a frame that goes before the jobs' end was
// delivered resumes nothing, and leaves the state holding itself until then.
template <class State>
struct WorkerJobGuard {
    std::shared_ptr<State> state;
    ~WorkerJobGuard()
    {
        state->handle = {};
        if (!state->delivered)
            state->self = state;
    }
};

} // namespace detail

// As runOnWorker (the result moved back, an exception rethrown on the
// waiting thread; name the lambda before the co_await), resumed by one
// posted call when awaited on the main thread, everything the job held freed
// there.
template <class F, class R = std::invoke_result_t<F>>
QCoro::Task<R> runWorkerJob(F fn, QThreadPool* pool = nullptr)
{
    if (!detail::onMainThread()) {
        QCoro::Task<R> elsewhere = runOnWorker(std::move(fn), pool);
        co_return co_await std::move(elsewhere);
    }
    using State = detail::WorkerJobState<F, R>;
    auto state = std::make_shared<State>();
    state->fns.emplace_back(std::move(fn));
    state->results.resize(1);
    state->remaining.store(1);
    // Named: GCC 12 destroys a temporary of the co_await expression twice.
    detail::WorkerJobGuard<State> guard{state};
    detail::WorkerJobWait<State> wait{state, pool ? pool : workerPool()};
    co_await wait;
    detail::WorkerResult<R>& result = state->results.front();
    if (result.error)
        std::rethrow_exception(result.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*result.value);
}

// Runs every job on the worker pool at once and gives their results in the
// order of `fns`, resumed once, when the last job has ended; the first
// failure in that order is rethrown. Everything the jobs held is freed on
// the main thread. Off the main thread the jobs are awaited one by one
// through runOnWorker.
template <class F, class R = std::invoke_result_t<F>>
    requires(!std::is_void_v<R>)
QCoro::Task<std::vector<R>> runWorkerJobs(std::vector<F> fns, QThreadPool* pool = nullptr)
{
    std::vector<R> out;
    out.reserve(fns.size());
    if (fns.empty())
        co_return out;
    if (!detail::onMainThread()) {
        std::vector<QCoro::Task<R>> jobs;
        jobs.reserve(fns.size());
        for (F& fn : fns)
            jobs.push_back(runOnWorker(std::move(fn), pool));
        for (QCoro::Task<R>& job : jobs)
            out.push_back(co_await std::move(job));
        co_return out;
    }
    using State = detail::WorkerJobState<F, R>;
    auto state = std::make_shared<State>();
    state->fns.reserve(fns.size());
    for (F& fn : fns)
        state->fns.emplace_back(std::move(fn));
    state->results.resize(fns.size());
    state->remaining.store(fns.size());
    fns.clear();
    detail::WorkerJobGuard<State> guard{state};
    detail::WorkerJobWait<State> wait{state, pool ? pool : workerPool()};
    co_await wait;
    for (detail::WorkerResult<R>& result : state->results) {
        if (result.error)
            std::rethrow_exception(result.error);
        out.push_back(std::move(*result.value));
    }
    co_return out;
}

} // namespace tw
