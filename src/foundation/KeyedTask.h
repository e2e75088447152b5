#pragma once

// A background task keyed by a value: it runs while its owner lives, and a
// new key cancels the running task before the task for the new key starts.
//
//     monitoring_(this, [coordinator](Request request, std::stop_token stop) -> QCoro::Task<> { ... });
//     monitoring_.setKey(requestOf(route));   // on every change of the route
//
// - setKey with a key equal to the current one does nothing, also when the
//   task of that key has already ended by itself.
// - cancel() (the owner's close) and the destruction of the KeyedTask request
//   the stop of the running task and forget the key, so the next setKey
//   starts again.
// - The body follows the rules of ScopedWork: it captures by value what it
//   needs and stops when its token asks. CancellationError is not reported;
//   another failure is logged.
// Main thread (the owner's thread) only.

#include "foundation/ScopedWork.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

template <class Key>
class KeyedTask {
public:
    using Body = std::function<QCoro::Task<void>(Key, std::stop_token)>;

    KeyedTask(QObject* owner, Body body) : body_(std::move(body)), work_(owner) {}
    KeyedTask(const KeyedTask&) = delete;
    KeyedTask& operator=(const KeyedTask&) = delete;

    void setKey(const Key& key)
    {
        if (key_ && *key_ == key)
            return;
        key_ = key;
        auto run = [body = body_, key](std::stop_token stop) { return body(key, stop); };
        work_.start(std::move(run), [] {});
    }

    void cancel()
    {
        work_.cancel();
        key_.reset();
    }

    const std::optional<Key>& key() const { return key_; }
    bool isRunning() const { return work_.isRunning(); }

private:
    Body body_;
    std::optional<Key> key_;
    ScopedWork work_;
};

} // namespace tw
