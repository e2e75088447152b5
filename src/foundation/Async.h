#pragma once

// Asynchronous building blocks. Operations return QCoro::Task<T>; cancellation
// is a std::stop_token passed in and reported by throwing CancellationError.
// Observable stores live on the main thread; blocking libraries and large disk
// work run on worker threads and their results come back to the awaiting
// thread through the event loop.

#include "foundation/Error.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

namespace detail {
template <class T>
struct WorkerResult {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct WorkerResult<void> {
    std::exception_ptr error;
};
} // namespace detail

// The pool that blocking work runs on. It is separate from Qt's global pool so
// that long blocking calls (keyring, disk) cannot starve Qt's own users of it.
QThreadPool* workerPool();

// Runs step when the application object is destroyed (at the end of main,
// before the process's exit handlers), on that thread; steps added later run
// first. For what must stop before the exit handlers tear down the libraries
// it uses (OpenSSL's tables, the D-Bus connection), also when an owner that
// would stop it was never destroyed (a task suspended for good holds it).
void whenApplicationEnds(std::function<void()> step);

// A pool that lives as long as the process, for one kind of work (its threads
// expire after 30 s idle). The jobs still running on it when the application
// object is destroyed are waited for then (whenApplicationEnds), up to
// processPoolExitWait each.
QThreadPool* makeProcessPool(int maxThreadCount);
inline constexpr int processPoolExitWait = 10000; // ms, per pool

// Runs fn on a worker thread and resumes the awaiting coroutine on its own
// thread with fn's result; an exception thrown by fn is rethrown there.
// Never write the lambda inside the co_await expression: GCC 12 destroys such
// a closure (and its captures) twice. Name it first:
//     auto job = [text] { return work(text); };
//     co_await runOnWorker(std::move(job)); The
// result is moved, never copied, so move-only results come back too.
template <class F, class R = std::invoke_result_t<F>>
QCoro::Task<R> runOnWorker(F fn, QThreadPool* pool = nullptr)
{
    using Result = detail::WorkerResult<R>;
    auto result = std::make_shared<Result>();
    QFuture<void> future = QtConcurrent::run(pool ? pool : workerPool(), [fn = std::move(fn), result]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                result->value.emplace(fn());
        } catch (...) {
            result->error = std::current_exception();
        }
    });
    co_await future;
    if (result->error)
        std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*result->value);
}

// Serialises its callers: one operation at a time, in arrival order. Confined
// to the thread that created it (normally the main thread). A turn is held by
// the Turn object that acquire() yields and released when it is destroyed, so
// no lock is ever held across a co_await of someone else's work.
//
// A turn outlives its executor safely: an operation whose owner was destroyed
// while it awaited work elsewhere releases nothing, and asks ownerAlive()
// before it touches the owner again.
class SerialExecutor {
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;
        std::unique_ptr<QObject> context;
    };

public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    class Turn {
    public:
        Turn() = default;
        explicit Turn(std::weak_ptr<State> owner) : owner_(std::move(owner)) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, {})) {}
        Turn& operator=(Turn&& other) noexcept
        {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, {});
            }
            return *this;
        }
        ~Turn() { release(); }
        void release()
        {
            if (auto owner = std::exchange(owner_, {}).lock())
                SerialExecutor::leave(*owner);
        }
        // False once the executor (and so whatever owns it) is gone.
        bool ownerAlive() const { return !owner_.expired(); }

    private:
        std::weak_ptr<State> owner_;
    };

    struct Awaiter {
        SerialExecutor* executor;
        bool await_ready() noexcept { return executor->tryEnter(); }
        void await_suspend(std::coroutine_handle<> handle) { executor->state_->waiters.push_back(handle); }
        Turn await_resume() noexcept { return Turn(executor->state_); }
    };

    // co_await executor.acquire() -> Turn
    Awaiter acquire() { return Awaiter{this}; }

    // Runs an operation (a callable returning a QCoro::Task) in its turn.
    template <class F>
    auto run(F operation) -> std::invoke_result_t<F>
    {
        auto turn = co_await acquire();
        co_return co_await operation();
    }

    bool isBusy() const { return state_->busy; }
    size_t queuedCount() const { return state_->waiters.size(); }

private:
    bool tryEnter() noexcept;
    static void leave(State& state);

    std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
struct WaitState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};
template <>
struct WaitState<void> {
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};

template <class T>
QCoro::Task<> driveToCompletion(QCoro::Task<T>& task, WaitState<T>& state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            state.value.emplace(co_await task);
    } catch (...) {
        state.error = std::current_exception();
    }
    state.done = true;
    state.loop.quit();
}

template <class T>
concept WaitableResult = std::is_void_v<T> || std::is_object_v<T>;
} // namespace detail

// Waits for a task from synchronous code by running a nested event loop
// (tests and start-up only; never from a view's event handler). The task's
// exception is rethrown here; QCoro's own waitFor would wait forever for a
// task that throws. The constraint makes this overload the one chosen when an
// unqualified call also finds QCoro::waitFor through the task's namespace.
template <class T>
    requires detail::WaitableResult<T>
T waitFor(QCoro::Task<T>&& task)
{
    detail::WaitState<T> state;
    auto driver = detail::driveToCompletion(task, state);
    if (!state.done)
        state.loop.exec();
    if (state.error)
        std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state.value);
}

template <class T>
    requires detail::WaitableResult<T>
T waitFor(QCoro::Task<T>& task)
{
    return waitFor(std::move(task));
}

// The outcome of a task kept as a value: its result, or the failure it threw
// (a cancellation included). A caller that must check its owner or its stop
// token before it touches either awaits `settled(task)` instead of wrapping
// the await in try/catch.
template <class T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr failure;
};

// A task without a result settles to its failure alone: none on success.
template <>
struct Settled<void> {
    std::exception_ptr failure;
};

template <class T>
QCoro::Task<Settled<T>> settled(QCoro::Task<T> task)
{
    Settled<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

} // namespace tw
