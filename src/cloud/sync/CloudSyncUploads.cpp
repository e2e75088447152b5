// The four upload stages of a sync pass: the outbox, the re-key outbox, the
// migration walk of a rotation in progress and the local edits. One
// mutation is in flight at a time; each accepted one is committed in its
// own replica transaction after the engine made sure it may still act.

#include "cloud/sync/CloudSyncPass.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/CloudVaultClient.h"

namespace tw {

namespace {

std::optional<QString> pagingKey(const QString& key)
{
    return key.isEmpty() ? std::nullopt : std::optional<QString>(key);
}

} // namespace

QCoro::Task<void> CloudSyncPass::verifyPreparedUpload(const CloudPreparedMutation& mutation)
{
    if (mutation.method() != QLatin1String("PUT"))
        co_return;
    auto job = [mutation, keys = keys_, scope = context_->scope] {
        CloudSyncEngine::verifyPreparedUpload(mutation, keys->roots, scope);
    };
    co_await runOnWorker(std::move(job));
}

QCoro::Task<void> CloudSyncPass::outboxStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    QString after;
    for (int i = 0; i < CloudSyncEngine::pagedRowLimit; ++i) {
        auto readPage = [after = pagingKey(after)](Store& store) { return store.outboxPage(after, 1); };
        std::vector<CloudPreparedMutation> page = co_await onReplica(std::move(readPage));
        if (page.empty())
            co_return;
        const CloudPreparedMutation mutation = std::move(page.front());
        const QString key = cloudObjectKey(mutation.kind(), mutation.id());
        after = key;

        // Sealed under the epoch a rotation in progress moves to: it waits
        // until the rotation is complete.
        if (rotating_ && mutation.keyEpoch() == stateKeyEpoch_)
            continue;

        ensureActive();
        co_await verifyPreparedUpload(mutation);
        std::exception_ptr refused;
        try {
            const CloudVaultReceipt receipt = co_await client->commit(mutation, stop_);
            ensureActive();
            auto commit = [mutation, receipt](Store& store) { store.commitUploadedMutation(mutation, receipt); };
            co_await onReplica(std::move(commit));
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            if (isRevisionConflictOrGone(refused)) {
                addCopy(co_await resolveRejectedMutation(mutation.kind(), mutation.id()));
            } else if (isEpochConflict(refused)) {
                ensureActive();
                auto reseal = [mutation, keys = keys_](Store& store) {
                    store.resealRejectedMutation(mutation, keys->roots, keys->current);
                };
                co_await onReplica(std::move(reseal));
            } else {
                std::rethrow_exception(refused);
            }
        }
        ++context.uploaded;
    }
}

QCoro::Task<void> CloudSyncPass::rekeyOutboxStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    QString after;
    for (int j = 0; j < CloudSyncEngine::pagedRowLimit; ++j) {
        auto readPage = [after = pagingKey(after)](Store& store) { return store.rekeyOutboxPage(after, 1); };
        std::vector<CloudPreparedMutation> page = co_await onReplica(std::move(readPage));
        if (page.empty())
            co_return;
        const CloudPreparedMutation mutation = std::move(page.front());
        after = cloudObjectKey(mutation.kind(), mutation.id());
        if (context.uploaded >= CloudSyncEngine::uploadBudget)
            co_await endWithContinuation();

        ensureActive();
        co_await verifyPreparedUpload(mutation);
        std::exception_ptr refused;
        try {
            const CloudVaultReceipt receipt = co_await client->commit(mutation, stop_);
            ensureActive();
            auto commit = [mutation, receipt, keys = keys_](Store& store) {
                store.commitRekeyedMutation(mutation, receipt, keys->roots, keys->current);
            };
            co_await onReplica(std::move(commit));
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            // A re-encrypted copy the vault refuses is dropped: the next
            // migration walk makes a new one from the newer server copy.
            if (!isRevisionConflictOrGone(refused) && !isEpochConflict(refused))
                std::rethrow_exception(refused);
            ensureActive();
            auto drop = [mutation](Store& store) {
                store.inTransaction([&] { store.removeRekeyEntry(mutation.kind(), mutation.id(), mutation.body()); });
            };
            co_await onReplica(std::move(drop));
        }
        ++context.uploaded;
    }
}

QCoro::Task<void> CloudSyncPass::migrationStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    co_await resealLocalSnapshots();
    std::optional<QString> after;
    for (;;) {
        auto readPage = [after](Store& store) { return store.entries(after, CloudSyncEngine::entryPageSize); };
        const std::vector<CloudReplicaEntry> page = co_await onReplica(std::move(readPage));
        for (const CloudReplicaEntry& entry : page) {
            if (entry.isDeleted || !entry.serverRevision || *entry.serverRevision == 0)
                continue;
            if (context.uploaded >= CloudSyncEngine::uploadBudget)
                co_await endWithContinuation();
            ensureActive();
            auto prepare = [kind = entry.kind, id = entry.id, keys = keys_](Store& store) {
                return store.rekeyMutation(kind, id, keys->roots, keys->current);
            };
            const std::optional<CloudPreparedMutation> mutation = co_await onReplica(std::move(prepare));
            if (!mutation)
                continue;
            co_await verifyPreparedUpload(*mutation);
            std::exception_ptr refused;
            try {
                const CloudVaultReceipt receipt = co_await client->commit(*mutation, stop_);
                ensureActive();
                auto commit = [mutation = *mutation, receipt, keys = keys_](Store& store) {
                    store.commitRekeyedMutation(mutation, receipt, keys->roots, keys->current);
                };
                co_await onReplica(std::move(commit));
            } catch (...) {
                refused = std::current_exception();
            }
            if (refused) {
                // The object moved on: the next pass downloads it before it
                // walks the replica again.
                if (!isRevisionConflictOrGone(refused))
                    std::rethrow_exception(refused);
                ensureActive();
                auto drop = [mutation = *mutation](Store& store) {
                    store.inTransaction(
                        [&] { store.removeRekeyEntry(mutation.kind(), mutation.id(), mutation.body()); });
                };
                co_await onReplica(std::move(drop));
                co_await endWithContinuation();
            }
            ++context.uploaded;
        }
        if (static_cast<int>(page.size()) < CloudSyncEngine::entryPageSize)
            co_return;
        after = cloudObjectKey(page.back().kind, page.back().id);
    }
}

QCoro::Task<void> CloudSyncPass::localEditStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    co_await resealLocalSnapshots();
    std::optional<QString> after;
    for (;;) {
        auto readPage = [after](Store& store) { return store.entries(after, CloudSyncEngine::entryPageSize); };
        const std::vector<CloudReplicaEntry> page = co_await onReplica(std::move(readPage));
        for (const CloudReplicaEntry& entry : page) {
            if (!entry.hasLocalEdit || entry.isDeleted)
                continue;
            if (context.uploaded >= CloudSyncEngine::uploadBudget)
                co_await endWithContinuation();
            ensureActive();
            // Never confirmed by the service: an object of the same id may
            // already be there (then the edit becomes a conflict copy).
            if (!entry.serverRevision)
                addCopy(co_await resolveRejectedMutation(entry.kind, entry.id));
            auto prepare = [kind = entry.kind, id = entry.id, keys = keys_](Store& store) {
                return store.prepareMutation(kind, id, keys->current);
            };
            const std::optional<CloudPreparedMutation> mutation = co_await onReplica(std::move(prepare));
            if (!mutation)
                continue;
            co_await verifyPreparedUpload(*mutation);
            std::exception_ptr refused;
            try {
                const CloudVaultReceipt receipt = co_await client->commit(*mutation, stop_);
                ensureActive();
                auto commit = [mutation = *mutation, receipt](Store& store) {
                    store.commitUploadedMutation(mutation, receipt);
                };
                co_await onReplica(std::move(commit));
            } catch (...) {
                refused = std::current_exception();
            }
            if (refused) {
                if (!isRevisionConflictOrGone(refused))
                    std::rethrow_exception(refused);
                addCopy(co_await resolveRejectedMutation(mutation->kind(), mutation->id()));
            }
            ++context.uploaded;
        }
        if (static_cast<int>(page.size()) < CloudSyncEngine::entryPageSize)
            co_return;
        after = cloudObjectKey(page.back().kind, page.back().id);
    }
}

} // namespace tw
