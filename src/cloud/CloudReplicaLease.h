#pragma once

// The gate of one open replica: its vault scope and an active flag behind a
// plain mutex. The flag is set from creation until the replica's owner
// calls release(). Whoever must not act on a released replica (the replica
// store, the sync engine, the key manager saving its keys) takes the lock,
// tests the flag and does its work while still holding the lock, through
// whileActive(). Shared by reference (std::shared_ptr) between its holders;
// the lock may be taken on any thread and is never held across a wait.

#include "cloud/CloudReplicaError.h"
#include "cloud/VaultScope.h"

#include <mutex>
#include <utility>

namespace tw {

class CloudReplicaLease {
public:
    explicit CloudReplicaLease(VaultScope scope) : scope_(std::move(scope)) {}
    CloudReplicaLease(const CloudReplicaLease&) = delete;
    CloudReplicaLease& operator=(const CloudReplicaLease&) = delete;

    const VaultScope& scope() const { return scope_; }

    // Clears the flag under the lock: once it returns, no holder's work
    // under whileActive() is running or will start.
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
    }

    bool isActive() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return active_;
    }

    // Runs `body` with the lock held while the lease is active and returns
    // what it returns (its exceptions pass through, the lock released);
    // CloudReplicaError::stopped without running it once released.
    template <class Body>
    decltype(auto) whileActive(Body&& body) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!active_)
            throw CloudReplicaError::stopped();
        return std::forward<Body>(body)();
    }

private:
    const VaultScope scope_;
    mutable std::mutex mutex_;
    bool active_ = true;
};

} // namespace tw
