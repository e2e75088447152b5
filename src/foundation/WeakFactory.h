#pragma once

// The owner-alive check of objects that are no view (stores, services,
// transports, models): a WeakFactory kept as the owner's LAST member hands
// out WeakRefs, which become empty when the owner's destruction begins (the
// last member is destroyed first), before any other member goes.
//
//     class ServerStore : public QObject {
//         ...
//         WeakFactory<ServerStore> weak_{this};   // last member
//     };
//
//     QCoro::Task<void> ServerStore::reload(std::stop_token stop)
//     {
//         const WeakRef<ServerStore> self = weak_.ref();
//         auto rows = co_await readRows(stop);          // the owner may go meanwhile
//         if (!self)
//             co_return;                             // or self.throwIfGone()
//         self->apply(std::move(rows));
//     }
//
// A callback handed to another object captures the ref and checks it the
// same way. A destructor that does more than release members calls
// invalidate() first, so that work resumed by a teardown step finds the
// owner gone. Owner's thread only: a ref is checked and used on the thread
// that destroys the owner.

#include "foundation/Error.h"

#include <memory>

namespace tw {

template <class T>
class WeakRef {
public:
    WeakRef() = default;

    // The owner, or null once its destruction has begun.
    T* get() const { return alive_.expired() ? nullptr : owner_; }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Throws CancellationError when the owner is gone: work resumed after
    // that ends as cancelled and touches nothing.
    T& throwIfGone() const
    {
        T* owner = get();
        if (!owner)
            throw CancellationError();
        return *owner;
    }

private:
    template <class>
    friend class WeakFactory;
    WeakRef(T* owner, std::weak_ptr<void> alive) : owner_(owner), alive_(std::move(alive)) {}

    T* owner_ = nullptr;
    std::weak_ptr<void> alive_;
};

template <class T>
class WeakFactory {
public:
    explicit WeakFactory(T* owner) : owner_(owner), alive_(std::make_shared<char>()) {}
    WeakFactory(const WeakFactory&) = delete;
    WeakFactory& operator=(const WeakFactory&) = delete;

    WeakRef<T> ref() const { return WeakRef<T>(owner_, alive_); }

    // Empties every ref handed out so far (the owner's teardown begins);
    // refs handed out later are empty too.
    void invalidate() { alive_.reset(); }
    bool isValid() const { return alive_ != nullptr; }

private:
    T* owner_;
    std::shared_ptr<void> alive_;
};

} // namespace tw
