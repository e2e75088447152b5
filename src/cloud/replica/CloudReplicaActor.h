#pragma once

// The replica store of one scope on a thread of its own. Every caller (the
// sync engine, the data session) hands a step to run(); steps run one at a
// time in arrival order on the replica's single worker thread and their
// result (or exception) comes back to the awaiting thread. No caller ever
// touches the SQLite connection itself, so a commit's fsync never blocks
// the UI thread. Created and awaited on the UI thread.
//
// The store is opened, used and destroyed on the replica's thread (one
// thread that never expires). Dropping the actor while steps are pending is
// safe: the store is destroyed on its thread after them, and the thread
// goes with the last step that still refers to it. That closing is not
// awaited, so an owner that opens the same scope again awaits close() first
// (until then the replica's lock is held and the opening is alreadyOpen).
//
// Between steps the thread reads ahead the rows a step named for a later
// one (SQLiteCloudReplicaStore::continueReadAhead), one row at a time and
// only while no step is waiting: a step handed in meanwhile runs after the
// row at hand.

#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "foundation/Async.h"

#include <QThreadPool>

#include <atomic>
#include <memory>
#include <type_traits>

namespace tw {

class CloudReplicaActor {
public:
    // Opens (or creates) the replica on its thread.
    static QCoro::Task<std::shared_ptr<CloudReplicaActor>> open(VaultScope scope, QString baseDirectory,
                                                                std::shared_ptr<CloudReplicaLease> lease);
    ~CloudReplicaActor();
    CloudReplicaActor(const CloudReplicaActor&) = delete;
    CloudReplicaActor& operator=(const CloudReplicaActor&) = delete;

    const VaultScope& scope() const { return scope_; }
    const std::shared_ptr<CloudReplicaLease>& lease() const { return lease_; }

    // Runs step(store) on the replica's thread after every step handed in
    // before it. Name the lambda before the co_await (see runOnWorker).
    template <class Step, class R = std::invoke_result_t<Step, SQLiteCloudReplicaStore&>>
    QCoro::Task<R> run(Step step)
    {
        auto state = state_;
        auto job = [state, step = std::move(step)]() mutable -> R {
            state->waiting.fetch_sub(1, std::memory_order_relaxed);
            const ReadAheadAfterStep after{state};
            if (!state->store)
                throw CloudReplicaError::stopped();
            return step(*state->store);
        };
        state->waiting.fetch_add(1, std::memory_order_relaxed);
        co_return co_await runOnWorker(std::move(job), state->thread);
    }

    // Releases the lease and closes the connection after the steps already
    // handed in; later steps fail with CloudReplicaError::stopped.
    QCoro::Task<void> close();

private:
    struct State {
        State();
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        // One thread, never expiring. Deleted with the state, or later on
        // its owning thread when the last reference goes on the pool's own.
        QThreadPool* thread;
        // Only ever touched on `thread`.
        std::unique_ptr<SQLiteCloudReplicaStore> store;
        // Steps handed in and not yet begun.
        std::atomic<int> waiting{0};
        // A read-ahead run is queued behind the steps (on `thread` only).
        bool readAheadQueued = false;
    };
    // Queues a read-ahead run behind every step handed in, when the store
    // has rows to read ahead and none is queued. On `thread` only.
    static void queueReadAhead(const std::shared_ptr<State>& state) noexcept;
    struct ReadAheadAfterStep {
        std::shared_ptr<State> state;
        ~ReadAheadAfterStep() { queueReadAhead(state); }
    };
    CloudReplicaActor(VaultScope scope, std::shared_ptr<CloudReplicaLease> lease, std::shared_ptr<State> state);

    VaultScope scope_;
    std::shared_ptr<CloudReplicaLease> lease_;
    std::shared_ptr<State> state_;
};

} // namespace tw
