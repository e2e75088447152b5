#include "cloud/replica/CloudReplicaActor.h"

#include <QThread>

namespace tw {

CloudReplicaActor::State::State() : thread(new QThreadPool)
{
    thread->setMaxThreadCount(1);
    thread->setExpiryTimeout(-1);
}

CloudReplicaActor::State::~State()
{
    store.reset();
    // A pool cannot wait for itself: when the last step lets go of the
    // state on the pool's own thread, the pool is deleted on its owner's.
    if (thread->contains(QThread::currentThread()))
        thread->deleteLater();
    else
        delete thread;
}

void CloudReplicaActor::queueReadAhead(const std::shared_ptr<State>& state) noexcept
{
    if (state->readAheadQueued || !state->store || !state->store->hasPendingReadAhead())
        return;
    // Behind every step, whatever their order of arrival.
    constexpr int readAheadPriority = -1;
    std::weak_ptr<State> weak = state;
    state->readAheadQueued = true;
    try {
        state->thread->start(
            [weak] {
                const std::shared_ptr<State> held = weak.lock();
                if (!held)
                    return;
                held->readAheadQueued = false;
                if (!held->store)
                    return;
                held->store->continueReadAhead(
                    [&held] { return held->waiting.load(std::memory_order_relaxed) > 0; });
                queueReadAhead(held);
            },
            readAheadPriority);
    } catch (...) {
        // Without a run the rows are read when they are asked for.
        state->readAheadQueued = false;
    }
}

CloudReplicaActor::CloudReplicaActor(VaultScope scope, std::shared_ptr<CloudReplicaLease> lease,
                                     std::shared_ptr<State> state)
    : scope_(std::move(scope)), lease_(std::move(lease)), state_(std::move(state))
{
}

QCoro::Task<std::shared_ptr<CloudReplicaActor>> CloudReplicaActor::open(VaultScope scope, QString baseDirectory,
                                                                        std::shared_ptr<CloudReplicaLease> lease)
{
    auto state = std::make_shared<State>();
    auto job = [state, scope, baseDirectory, lease] {
        state->store = std::make_unique<SQLiteCloudReplicaStore>(scope, baseDirectory, lease);
    };
    co_await runOnWorker(std::move(job), state->thread);
    co_return std::shared_ptr<CloudReplicaActor>(
        new CloudReplicaActor(std::move(scope), std::move(lease), std::move(state)));
}

CloudReplicaActor::~CloudReplicaActor()
{
    // The store closes its connection on its own thread after the steps
    // already handed in; the lease stays with whoever made it.
    std::shared_ptr<State> state = state_;
    state->thread->start([state] { state->store.reset(); });
}

QCoro::Task<void> CloudReplicaActor::close()
{
    auto state = state_;
    auto lease = lease_;
    auto job = [state] {
        if (state->store) {
            state->store->close();
            state->store.reset();
        }
    };
    co_await runOnWorker(std::move(job), state->thread);
    lease->release();
}

} // namespace tw
