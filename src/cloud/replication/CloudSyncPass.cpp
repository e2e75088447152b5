/*
 * Carries one pass from its first check to its report. run() awaits body(), which takes the stages
 * in a fixed order, and turns whatever is thrown into a report. The stages share the Context's
 * cursor, counts and `more` flag, and the root keys in keys_, which body() fills before the first
 * stage starts. Replica work is handed over as small steps through onReplica(), with
 * ensureActive() called between waits to notice a stop.
 */
#include "cloud/replication/CloudSyncPass.h"

#include "cloud/CloudError.h"
#include "cloud/CloudSyncMutationError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/Error.h"

namespace tw {

CloudSyncEngine::Pass::Pass(std::shared_ptr<CloudSyncEngine::Context> context, TarnwickAccountSession session,
                            std::stop_token stop)
    : context_(std::move(context)), session_(std::move(session)), stop_(std::move(stop))
{
}

QCoro::Task<CloudSyncReport> CloudSyncEngine::Pass::run()
{
    // A coroutine may not co_await inside a catch handler, so the exception is kept and
    // failureRule() is awaited after the try block.
    std::exception_ptr failure;
    try {
        co_return co_await body();
    } catch (const Continuation&) {
        // Running out of budget is not a failure, so failureRule() is bypassed and no back-off is
        // recorded.
        co_return context_->report(CloudSyncPhase::continuation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return co_await failureRule(failure);
}

void CloudSyncEngine::Pass::ensureActive() const
{
    throwIfCancelled(stop_);
    // The empty callback does no work; the call is made for the lease's own test of its flag.
    context_->lease->whileActive([] {});
}

QCoro::Task<void> CloudSyncEngine::Pass::resetRetry()
{
    auto step = [](Store& store) { store.resetRetry(); };
    co_await onReplica(std::move(step));
}

QCoro::Task<void> CloudSyncEngine::Pass::endWithContinuation()
{
    // The stored back-off is cleared before the throw, since a pass cut short by a budget still
    // got through. Callers never continue past this function.
    co_await resetRetry();
    throw Continuation{};
}

QCoro::Task<CloudSyncReport> CloudSyncEngine::Pass::body()
{
    Context& context = *context_;
    ensureActive();

    auto readStatus = [](Store& store) { return store.status(); };
    const CloudReplicaStatus start = co_await onReplica(readStatus);
    context.cursor = start.cursor;

    auto readRetry = [](Store& store) { return store.retryState(); };
    const CloudSyncRetry retry = co_await onReplica(std::move(readRetry));
    // The comparison is strict: a pass starting exactly at notBefore goes ahead, one a second
    // earlier returns without refreshing the keys.
    if (retry.notBefore > context.clock())
        co_return context.report(CloudSyncPhase::retryRequired, QStringLiteral("backoff"), retry.notBefore);

    const std::shared_ptr<VaultKeyManager> keys = context.keys;
    co_await keys->refresh(context.lease, stop_);
    ensureActive();
    const VaultControlState state = keys->validatedState(session_);
    if (!(state.scope == context.scope))
        co_return context.report(CloudSyncPhase::paused, QStringLiteral("session_changed"));

    rotating_ = state.rotationRequired;
    stateKeyEpoch_ = state.keyEpoch;
    // Picks the key that new ciphertext is sealed with. In a rotation from epoch 3 to 4 it is the
    // rotation key; if both epochs are 4 there is no newer key to move to, and the pass pauses
    // before any stage runs.
    std::optional<VaultRootKey> current;
    if (!rotating_)
        current.emplace(keys->currentRootKey());
    else if (state.rotationFromEpoch < state.keyEpoch)
        current.emplace(keys->rotationRootKey());
    else
        co_return context.report(CloudSyncPhase::paused, QStringLiteral("rotation_required"));

    VaultRootKeys roots;
    for (const std::uint64_t epoch : keys->rootKeyEpochs())
        roots.push_back(keys->rootKey(epoch));
    // Immutable and shared, so steps on other threads can hold the keys by pointer without locking
    // or depending on the pass object.
    keys_ = std::make_shared<const CloudSyncPassKeys>(CloudSyncPassKeys{std::move(*current), std::move(roots)});

    co_await outboxStage();
    co_await rekeyOutboxStage();
    co_await downloadChanges();
    // Migration and local edits wait for a later pass while the feed has more or the upload budget
    // is used up.
    if (context.more || context.uploaded >= CloudSyncEngine::uploadBudget)
        co_await endWithContinuation();

    if (rotating_) {
        co_await migrationStage();
        co_await downloadChanges();
        // The epoch is completed only with the feed read to its end, because the cursor reached is
        // handed to completeEpoch().
        if (context.more)
            co_await endWithContinuation();
        ensureActive();
        co_await keys->completeEpoch(context.cursor, false, context.lease, stop_);
        ensureActive();
    }

    co_await localEditStage();
    // The download budget spans the whole pass. If earlier calls used all 200 changes, this one
    // sets `more` without asking the service.
    co_await downloadChanges();

    ensureActive();
    co_await resetRetry();
    auto readEnd = [](Store& store) { return store.status(); };
    const CloudReplicaStatus end = co_await onReplica(std::move(readEnd));

    // With a single root key there is no older one to retire, and an unfinished feed puts the
    // checkpoint off.
    if (!context.more && keys_->roots.size() >= 2)
        co_await migrationCheckpoint();

    // One row is enough, as only emptiness matters; this also finds conflicts left by earlier
    // passes.
    auto readConflicts = [](Store& store) { return store.unresolvedConflicts(std::nullopt, 1); };
    const auto conflicts = co_await onReplica(std::move(readConflicts));

    // Conflicts outrank unfinished work: a pass with a conflict copy and pending edits reports
    // conflicts.
    CloudSyncPhase phase = CloudSyncPhase::synced;
    if (!context.copies.isEmpty() || !conflicts.empty())
        phase = CloudSyncPhase::conflicts;
    else if (end.pendingLocalEdits > 0 || end.preparedMutations > 0 || context.more)
        phase = CloudSyncPhase::continuation;
    co_return context.report(phase);
}

QCoro::Task<void> CloudSyncEngine::Pass::resealLocalSnapshots()
{
    auto step = [keys = keys_](Store& store) {
        store.inTransaction([&] { store.resealLocalSnapshots(keys->current, keys->roots); });
    };
    co_await onReplica(std::move(step));
}

QCoro::Task<void> CloudSyncEngine::Pass::migrationCheckpoint()
{
    // Has to precede the checkpoint, so that the snapshots are resealed under the current key when
    // it is taken.
    co_await resealLocalSnapshots();
    auto step = [keys = keys_](Store& store) { return store.migrationCheckpoint(keys->current); };
    CloudReplicaMigrationCheckpoint checkpoint = co_await onReplica(std::move(step));
    ensureActive();
    const std::shared_ptr<VaultKeyManager> keys = context_->keys;
    co_await keys->acceptMigrationCheckpoint(std::move(checkpoint), stop_);
    ensureActive();
}

QCoro::Task<CloudSyncReport> CloudSyncEngine::Pass::failureRule(std::exception_ptr failure)
{
    Context& context = *context_;
    // A failure while the engine stops or the caller cancels is "stopped",
    // whatever it was.
    try {
        ensureActive();
    } catch (...) {
        co_return context.report(CloudSyncPhase::paused, QStringLiteral("stopped"));
    }
    // Only transient network errors earn a back-off; other failures pause with their own code.
    if (!isTransientNetworkError(failure))
        co_return context.report(CloudSyncPhase::paused, CloudSyncReport::errorCodeFor(failure));

    const auto now = context.clock();
    auto record = [now](Store& store) { return store.inTransactionReturning([&] { return store.recordRetry(now); }); };
    std::optional<CloudSyncRetry> retry;
    try {
        retry = co_await onReplica(std::move(record));
    } catch (...) {
        // A failed write of the back-off is swallowed, so the report below names the original
        // failure and nothing escapes the pass.
        retry.reset();
    }
    if (!retry)
        co_return context.report(CloudSyncPhase::paused, CloudSyncReport::errorCodeFor(failure));
    co_return context.report(CloudSyncPhase::retryRequired, QStringLiteral("transport"), retry->notBefore);
}

void CloudSyncEngine::Pass::addCopy(const std::optional<CloudConflictCopy>& copy)
{
    // Settling may yield no copy; an appended ID makes body() report conflicts.
    if (copy)
        context_->copies.append(copy->copyID);
}

// Rethrows to learn the type, so `failure` must not be null. A revision conflict and HTTP 410 both
// count; a 404 does not.
bool isRevisionConflictOrGone(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CloudSyncMutationError& error) {
        return error.value() == CloudSyncMutationError::Case::revisionConflict;
    } catch (const CloudError& error) {
        return error.value() == CloudError::Case::httpStatus && error.statusCode() == 410;
    } catch (...) {
        return false;
    }
}

// Also needs a non-null `failure`. Only the mutation error's epoch case matches, so a CloudError
// gives false whatever its status.
bool isEpochConflict(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CloudSyncMutationError& error) {
        return error.value() == CloudSyncMutationError::Case::epochConflict;
    } catch (...) {
        return false;
    }
}

} // namespace tw
