#pragma once

// The frame every key operation of VaultKeyManager runs in (private to the
// manager's source files):
// - entry: a stopped manager refuses with locked, a busy one with
//   operationInProgress; otherwise the operation takes the busy flag and
//   remembers the generation;
// - after every wait, resume(): the manager must still exist, have the same
//   generation and not be stopped (else scopeChanged), and then the stop
//   token is checked (CancellationError). alive() is the first half alone,
//   used after a key store call whose result must be taken in even when a
//   stop was asked for meanwhile;
// - exit: the busy flag is cleared only while the generation is the
//   remembered one (a stop in between already cleared it, and a newer
//   operation may hold it).
// It also runs the key store's blocking calls on a worker, one at a time.

#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/Async.h"
#include "foundation/Error.h"

#include <stop_token>
#include <utility>

namespace tw {

class VaultKeyManager::Operation {
public:
    Operation(VaultKeyManager& manager, std::stop_token stop) : self_(manager.weak_.ref()), stop_(std::move(stop))
    {
        if (manager.stopped_)
            throw VaultKeyError::locked();
        if (manager.busy_)
            throw VaultKeyError::operationInProgress();
        manager.busy_ = true;
        generation_ = manager.generation_;
    }
    ~Operation()
    {
        if (VaultKeyManager* manager = self_.get(); manager && manager->generation_ == generation_)
            manager->busy_ = false;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    VaultKeyManager& alive() const
    {
        VaultKeyManager* manager = self_.get();
        if (!manager || manager->generation_ != generation_ || manager->stopped_)
            throw VaultKeyError::scopeChanged();
        return *manager;
    }
    VaultKeyManager& resume() const
    {
        VaultKeyManager& manager = alive();
        throwIfCancelled(stop_);
        return manager;
    }
    const std::stop_token& stop() const { return stop_; }
    // The manager, when it still exists (whatever its generation).
    VaultKeyManager* self() const { return self_.get(); }

private:
    WeakRef<VaultKeyManager> self_;
    std::stop_token stop_;
    std::uint64_t generation_ = 0;
};

namespace keymanager {

// One key store call on a worker, in the turn of `queue`. Whatever it throws
// is storageUnavailable, except a released lease's CloudReplicaError.
template <class F, class R = std::invoke_result_t<F&>>
QCoro::Task<R> runStoreJob(std::shared_ptr<SerialExecutor> queue, F job)
{
    auto turn = co_await queue->acquire();
    auto guarded = [job = std::move(job)]() mutable -> R {
        try {
            return job();
        } catch (const CloudReplicaError&) {
            throw;
        } catch (...) {
            throw VaultKeyError::storageUnavailable();
        }
    };
    co_return co_await runOnWorker(std::move(guarded));
}

} // namespace keymanager

} // namespace tw
