#pragma once

// Runs one SSH connection's blocking work on a thread of its own and lets a
// coroutine await it. The awaiting coroutine resumes on its own thread with
// the first of: the work's result or error, a stop request (at once, with
// CancellationError, while the revoked lifetime ends the work in the
// background), or an optional hard deadline.

#include "foundation/Error.h"
#include "ssh/DesktopSSHConnectionLifetime.h"
#include "ssh/SSHDeadlineWatchdog.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFutureInterface>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <pthread.h>

namespace tw {

// The name every thread that drives an SSH connection carries (ps, gdb, and
// the tests that check no connection is left running).
inline constexpr char sshWorkerThreadName[] = "tw-ssh-worker";

inline void nameThisThreadAsSSHWorker()
{
    pthread_setname_np(pthread_self(), sshWorkerThreadName);
}

} // namespace tw

namespace tw::detail {

template <class R>
struct SSHWorkState {
    std::mutex mutex;
    bool decided = false;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    QFutureInterface<void> done;

    // The first outcome wins; later ones are dropped.
    template <class Fill>
    void decide(Fill fill)
    {
        {
            std::lock_guard guard(mutex);
            if (decided)
                return;
            decided = true;
            fill(*this);
        }
        done.reportFinished();
    }
};

} // namespace tw::detail

namespace tw {

// `hardDeadline` is a last resort for work stuck where the socket cannot be
// shut down (a name lookup): at that point the lifetime is revoked and the
// await ends with onDeadline()'s error.
template <class R>
QCoro::Task<R> runSSHWork(std::function<R()> work, std::shared_ptr<DesktopSSHConnectionLifetime> lifetime,
                          std::stop_token stop, std::optional<SSHDeadline> hardDeadline = std::nullopt,
                          std::function<std::exception_ptr()> onDeadline = {})
{
    using State = detail::SSHWorkState<R>;
    auto state = std::make_shared<State>();
    state->done.reportStarted();
    QFuture<void> finished = state->done.future();

    if (stop.stop_requested()) {
        lifetime->revoke();
        throw CancellationError();
    }

    std::thread([state, work = std::move(work)]() mutable {
        nameThisThreadAsSSHWorker();
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                state->decide([](State& s) { s.value = true; });
            } else {
                R result = work();
                state->decide([&](State& s) { s.value.emplace(std::move(result)); });
            }
        } catch (...) {
            auto error = std::current_exception();
            state->decide([&](State& s) { s.error = error; });
        }
    }).detach();

    std::stop_callback onStop(stop, [state, lifetime] {
        lifetime->revoke();
        state->decide([](State& s) { s.error = std::make_exception_ptr(CancellationError()); });
    });
    SSHDeadlineWatchdog::Scoped deadlineGuard;
    if (hardDeadline) {
        deadlineGuard = SSHDeadlineWatchdog::Scoped(*hardDeadline, [state, lifetime, onDeadline] {
            lifetime->revoke();
            state->decide([&](State& s) {
                s.error = onDeadline ? onDeadline() : std::make_exception_ptr(CancellationError());
            });
        });
    }

    co_await finished; // a named future (see GCC 12 and co_await temporaries)

    std::exception_ptr error;
    {
        std::lock_guard guard(state->mutex);
        error = state->error;
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) {
        std::lock_guard guard(state->mutex);
        co_return std::move(*state->value);
    }
}

} // namespace tw
