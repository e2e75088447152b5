#pragma once

// Asynchronous work owned by a QObject (normally a view): the one way a view
// starts a task whose outcome comes back to it.
//
//     work_.start(
//         [trust, endpoint](std::stop_token stop) -> QCoro::Task<QString> {
//             co_return co_await trust->requireTrustedHostKey(endpoint.host, endpoint.port, stop);
//         },
//         [this](QString key) { ... },                      // the outcome
//         [this](const std::exception& error) { ... });     // a failure
//
// - Starting work cancels the work started before it; cancel() and the
//   destruction of the ScopedWork (a member of its owner) cancel it too.
//   Cancelling requests a stop through the token the work was given; the
//   work winds down on its own and its outcome is dropped.
// - The callbacks run on the owner's thread only while the owner exists and
//   the run was not cancelled. CancellationError is never reported. Without a
//   failure callback, and for anything that is not a std::exception, the
//   failure is logged (category "tw.foundation").
// - The work itself must not touch the owner after its first co_await: it
//   captures by value what it needs; everything that changes the owner goes
//   into the callbacks.
// - The callable is kept in the frame of the helper's own coroutine for as
//   long as its task runs, so a lambda with captures is always safe to pass
//   (the caller never writes it inside a co_await expression).
//
// isRunning() is true from start() until the run ends or is cancelled; it is
// already false when the callbacks run, so a callback may start new work.
// Declare the ScopedWork after the members its callbacks use (it is then
// destroyed before them), and call cancel() first in a destructor that does
// more than release members: work that a teardown step ends at once must not
// report to a half-destroyed owner. Main thread (the owner's thread) only.

#include "foundation/Async.h"
#include "foundation/Error.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tw {

class ScopedWork;

namespace detail {

// One started piece of work. `scope` is cleared when the run is cancelled or
// superseded, before its stop is requested.
struct ScopedRun {
    std::stop_source stop;
    ScopedWork* scope = nullptr;
};

// Logs an exception that reached no one.
void logUnexpectedWorkFailure(const QObject* owner, std::exception_ptr error);

// Whether the run may report to its owner; ends the run when it may.
bool finishScopedRun(const std::shared_ptr<ScopedRun>& run, const QPointer<QObject>& owner);

template <class T>
struct ScopedResult {
    std::optional<T> value;
    void emplace(T&& result) { value.emplace(std::move(result)); }
};
template <>
struct ScopedResult<void> {};

template <class Work>
using ScopedWorkTask = std::invoke_result_t<Work&, std::stop_token>;

template <class Task>
struct TaskValue;
template <class T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};

// Calls a callback and keeps what it throws from leaving the helper.
template <class F, class... Args>
void invokeGuarded(const QObject* owner, F& callback, Args&&... args)
{
    try {
        callback(std::forward<Args>(args)...);
    } catch (...) {
        logUnexpectedWorkFailure(owner, std::current_exception());
    }
}

struct NoFailureHandler {};

template <class Work, class OnDone, class OnFailure>
QCoro::Task<void> driveScopedWork(std::shared_ptr<ScopedRun> run, QPointer<QObject> owner, Work work, OnDone onDone,
                                  OnFailure onFailure)
{
    using T = typename TaskValue<ScopedWorkTask<Work>>::type;
    ScopedResult<T> result;
    std::exception_ptr error;
    try {
        // `work` lives in this frame until its task has ended.
        ScopedWorkTask<Work> task = work(run->stop.get_token());
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    if (!finishScopedRun(run, owner))
        co_return;
    const QObject* const target = owner.data();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
        } catch (const std::exception& failure) {
            if constexpr (std::is_same_v<OnFailure, NoFailureHandler>)
                logUnexpectedWorkFailure(target, error);
            else
                invokeGuarded(target, onFailure, failure);
        } catch (...) {
            logUnexpectedWorkFailure(target, error);
        }
        co_return;
    }
    if constexpr (std::is_void_v<T>)
        invokeGuarded(target, onDone);
    else
        invokeGuarded(target, onDone, std::move(*result.value));
}

} // namespace detail

// Work that runs to its end once begun (a file half written, a server-side
// action that the store records anyway): the callable takes no stop token,
// and cancelling the ScopedWork drops only its outcome. Say at the call why
// the work cannot stop.
//
//     saveWork_.start(uncancellable([path, bytes] { return writeFile(path, bytes); }), onSaved);
template <class Work>
auto uncancellable(Work work)
{
    static_assert(std::is_invocable_v<Work&>, "uncancellable work takes no stop token");
    return [work = std::move(work)](std::stop_token) mutable { return work(); };
}

class ScopedWork {
public:
    explicit ScopedWork(QObject* owner);
    // Cancels the running work: no callback runs after this.
    ~ScopedWork();
    ScopedWork(const ScopedWork&) = delete;
    ScopedWork& operator=(const ScopedWork&) = delete;

    // Starts work(stop), a callable returning QCoro::Task<T>, after
    // cancelling the work running before. When its task ends, while the
    // owner exists and this run was not cancelled: onDone(T) (onDone() for
    // QCoro::Task<void>) with the result, or onFailure(const std::exception&)
    // with what it threw (other than CancellationError). The task runs up to
    // its first wait before start() returns.
    template <class Work, class OnDone, class OnFailure>
    void start(Work work, OnDone onDone, OnFailure onFailure)
    {
        static_assert(std::is_invocable_v<Work&, std::stop_token>, "work is called with a std::stop_token");
        launch(std::move(work), std::move(onDone), std::move(onFailure));
    }

    // As above; a failure is logged.
    template <class Work, class OnDone>
    void start(Work work, OnDone onDone)
    {
        static_assert(std::is_invocable_v<Work&, std::stop_token>, "work is called with a std::stop_token");
        launch(std::move(work), std::move(onDone), detail::NoFailureHandler{});
    }

    // Cancels the running work, if any; its callbacks will not run.
    void cancel();

    bool isRunning() const { return current_ != nullptr; }

private:
    friend bool detail::finishScopedRun(const std::shared_ptr<detail::ScopedRun>&, const QPointer<QObject>&);

    template <class Work, class OnDone, class OnFailure>
    void launch(Work work, OnDone onDone, OnFailure onFailure)
    {
        cancel();
        auto run = std::make_shared<detail::ScopedRun>();
        run->scope = this;
        current_ = run;
        detail::driveScopedWork(std::move(run), owner_, std::move(work), std::move(onDone), std::move(onFailure));
    }

    QPointer<QObject> owner_;
    std::shared_ptr<detail::ScopedRun> current_;
};

} // namespace tw
