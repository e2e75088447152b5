#pragma once

// One-shot completions a coroutine waits for.
//
// Completion<T>: the end of one thing (a network exchange, a timer, a
// socket's first answer). The first finish() decides and keeps its value;
// later calls change nothing. Every waiter resumes from the event loop on the
// completion's thread, never inside the call that finished it, so a socket
// or reply that finished it may be deleted afterwards. Await it as a named
// local (GCC 12 may destroy a temporary of a co_await expression twice):
//
//     auto done = Completion<bool>::make();
//     QObject::connect(socket, &QTcpSocket::connected, &context, [done] { done->finish(true); });
//     Completion<bool>::Awaiter waiting{done};
//     const bool connected = co_await waiting;
//
// A waiter whose coroutine is destroyed while it waits is forgotten; a
// completion that is destroyed first resumes no one. Owner's thread only: a
// stop callback, which may run on another thread, posts its finish().
//
// SharedJoin<T>: the outcome of one run that any number of callers join
// (one series read per key): the run settles it with its value or failure,
// and each joiner gets a copy as a Settled<T>, so it can check its owner
// before it uses the outcome.

#include "foundation/Async.h"

#include <QObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw {

namespace detail {

// The waiters and their resumption, apart from the value's type.
class CompletionCore : public std::enable_shared_from_this<CompletionCore> {
public:
    CompletionCore() = default;
    CompletionCore(const CompletionCore&) = delete;
    CompletionCore& operator=(const CompletionCore&) = delete;
    virtual ~CompletionCore() = default;

    bool isFinished() const { return finished_; }
    std::size_t waiterCount() const { return waiters_.size(); }

    void enlist(std::coroutine_handle<> waiter);
    void withdraw(std::coroutine_handle<> waiter);

protected:
    // Marks the completion finished and posts every waiter's resumption;
    // false when it had finished before.
    bool settle();

private:
    void resume(std::coroutine_handle<> waiter);

    bool finished_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
    // Receives the queued resumptions on the completion's thread.
    QObject context_;
};

// Removes its waiter when the awaiting coroutine is destroyed while it waits.
// Copyable, since GCC 12 copies an awaiter named in a co_await expression;
// the copy that suspends is the one that withdraws. The completion must
// outlive the wait: the awaiting frame holds it (the shared pointer the
// awaiter was made from).
template <class Completion>
class CompletionAwaiterBase {
public:
    explicit CompletionAwaiterBase(const std::shared_ptr<Completion>& completion) : completion_(completion.get()) {}
    CompletionAwaiterBase(const CompletionAwaiterBase& other) : completion_(other.completion_) {}
    CompletionAwaiterBase& operator=(const CompletionAwaiterBase&) = delete;
    ~CompletionAwaiterBase()
    {
        if (waiter_)
            completion_->withdraw(waiter_);
    }

    bool await_ready() const noexcept { return completion_->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        waiter_ = handle;
        completion_->enlist(handle);
    }

protected:
    Completion* completion_;
    std::coroutine_handle<> waiter_;
};

} // namespace detail

template <class T = void>
class Completion : public detail::CompletionCore {
public:
    static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }

    // The first call decides; later ones are ignored.
    void finish(T value)
    {
        if (isFinished())
            return;
        value_.emplace(std::move(value));
        settle();
    }

    // The value finish() gave; only once finished.
    const T& value() const { return *value_; }

    class Awaiter : public detail::CompletionAwaiterBase<Completion> {
    public:
        using detail::CompletionAwaiterBase<Completion>::CompletionAwaiterBase;
        T await_resume() const { return this->completion_->value(); }
    };

private:
    std::optional<T> value_;
};

template <>
class Completion<void> : public detail::CompletionCore {
public:
    static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }

    // The first call decides; later ones are ignored.
    void finish() { settle(); }

    class Awaiter : public detail::CompletionAwaiterBase<Completion> {
    public:
        using detail::CompletionAwaiterBase<Completion>::CompletionAwaiterBase;
        void await_resume() const noexcept {}
    };
};

template <class T>
class SharedJoin {
public:
    SharedJoin() : outcome_(Completion<Settled<T>>::make()) {}

    // The run's end: its value or its failure. The first call decides.
    void succeed(T value)
    {
        Settled<T> outcome;
        outcome.value.emplace(std::move(value));
        outcome_->finish(std::move(outcome));
    }
    void fail(std::exception_ptr failure)
    {
        Settled<T> outcome;
        outcome.failure = std::move(failure);
        outcome_->finish(std::move(outcome));
    }
    void settle(Settled<T> outcome) { outcome_->finish(std::move(outcome)); }

    bool isSettled() const { return outcome_->isFinished(); }
    std::size_t joinerCount() const { return outcome_->waiterCount(); }

    // Waits for the run's end (at once when it has ended) and yields a copy
    // of its outcome. The join may be dropped meanwhile: the task keeps what
    // it waits for.
    QCoro::Task<Settled<T>> join() const { return joined(outcome_); }

private:
    static QCoro::Task<Settled<T>> joined(std::shared_ptr<Completion<Settled<T>>> outcome)
    {
        typename Completion<Settled<T>>::Awaiter waiting{outcome};
        co_return co_await waiting;
    }

    std::shared_ptr<Completion<Settled<T>>> outcome_;
};

} // namespace tw
