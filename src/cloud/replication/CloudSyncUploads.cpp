// The four upload stages of a sync pass: the outbox, the re-key outbox, the
// migration walk of a rotation in progress and the local edits. Mutations
// reach the service one after another in key order; each accepted one is
// committed in its own replica transaction, in the same order, after the
// engine made sure it may still act, and in every stage the next mutation
// goes out only once that receipt is committed, so the replica never lags
// behind the service by more than the mutation in hand. What overlaps is
// reading: while a mutation of the outbox is on its way, the outbox stage
// reads the next row (and checks a small one), which sends nothing.

#include "cloud/replication/CloudSyncPass.h"

#include <set>

#include "cloud/CloudError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/CloudVaultClient.h"

namespace tw {

namespace {

std::optional<QString> pagingKey(const QString& key)
{
    return key.isEmpty() ? std::nullopt : std::optional<QString>(key);
}

// Below this size a prepared upload is checked on the replica's thread in
// the step that read it: the hop to a worker costs more than the check.
constexpr qsizetype kInlineVerifyBytes = 128 * 1024;

} // namespace

struct CloudSyncEngine::Pass::OutboxRow {
    std::optional<CloudPreparedMutation> mutation;
    bool verified = false;
    // The read's failure (no mutation) or the check's.
    std::exception_ptr failure;
};

QCoro::Task<void> CloudSyncEngine::Pass::verifyPreparedUpload(const CloudPreparedMutation& mutation)
{
    if (mutation.method() != QLatin1String("PUT"))
        co_return;
    auto job = [mutation, keys = keys_, scope = context_->scope] {
        CloudSyncEngine::verifyPreparedUpload(mutation, keys->roots, scope);
    };
    co_await runOnWorker(std::move(job));
}

QCoro::Task<CloudSyncEngine::Pass::OutboxRow> CloudSyncEngine::Pass::outboxRowAfter(QString after)
{
    auto read = [rotating = rotating_, epoch = stateKeyEpoch_, keys = keys_, scope = context_->scope,
                 after = pagingKey(after)](Store& store) {
        OutboxRow row;
        try {
            std::vector<CloudPreparedMutation> page = store.outboxPage(after, 1);
            if (!page.empty())
                row.mutation.emplace(std::move(page.front()));
        } catch (...) {
            row.failure = std::current_exception();
            return row;
        }
        if (!row.mutation || (rotating && row.mutation->keyEpoch() == epoch)
            || row.mutation->body().size() >= kInlineVerifyBytes)
            return row;
        try {
            CloudSyncEngine::verifyPreparedUpload(*row.mutation, keys->roots, scope);
            row.verified = true;
        } catch (...) {
            row.failure = std::current_exception();
        }
        return row;
    };
    OutboxRow row;
    try {
        row = co_await onReplica(std::move(read));
    } catch (...) {
        row.failure = std::current_exception();
    }
    co_return row;
}

QCoro::Task<void> CloudSyncEngine::Pass::outboxStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    const auto heldBack = [this](const CloudPreparedMutation& mutation) {
        return rotating_ && mutation.keyEpoch() == stateKeyEpoch_;
    };

    // One mutation at a time, in key order: a mutation goes out only once
    // the receipt of the one before is committed, so the replica never lags
    // behind what the service holds by more than the mutation in hand.
    // While a mutation is on its way the next row is read (and a small one
    // checked); reading sends nothing.
    QString after;
    std::optional<OutboxRow> nextRow;
    for (int i = 0; i < CloudSyncEngine::pagedRowLimit; ++i) {
        std::optional<OutboxRow> row = std::move(nextRow);
        nextRow.reset();
        if (!row)
            row.emplace(co_await outboxRowAfter(after));
        if (!row->mutation) {
            if (row->failure)
                std::rethrow_exception(row->failure);
            co_return;
        }
        const CloudPreparedMutation mutation = std::move(*row->mutation);
        after = cloudObjectKey(mutation.kind(), mutation.id());

        // Sealed under the epoch a rotation in progress moves to: it waits
        // until the rotation is complete.
        if (heldBack(mutation))
            continue;

        ensureActive();
        if (row->failure)
            std::rethrow_exception(row->failure);
        if (!row->verified)
            co_await verifyPreparedUpload(mutation);
        QCoro::Task<CloudVaultReceipt> sending = client->commit(mutation, stop_);
        std::optional<QCoro::Task<OutboxRow>> reading;
        if (i + 1 < CloudSyncEngine::pagedRowLimit)
            reading.emplace(outboxRowAfter(after));

        std::exception_ptr refused;
        std::optional<CloudVaultReceipt> receipt;
        try {
            receipt.emplace(co_await std::move(sending));
        } catch (...) {
            refused = std::current_exception();
        }
        if (reading)
            nextRow.emplace(co_await *reading);
        if (!refused) {
            try {
                ensureActive();
                auto commit = [mutation, receipt = *receipt](Store& store) {
                    store.commitUploadedMutation(mutation, receipt);
                };
                co_await onReplica(std::move(commit));
            } catch (...) {
                refused = std::current_exception();
            }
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

QCoro::Task<void> CloudSyncEngine::Pass::rekeyOutboxStage()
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

QCoro::Task<void> CloudSyncEngine::Pass::migrationStage()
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

QCoro::Task<void> CloudSyncEngine::Pass::localEditStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    co_await resealLocalSnapshots();
    // Versions a pass of this computer replaced stay here: never looked up,
    // never uploaded.
    auto readKept = [](Store& store) { return store.underLease([&] { return store.replacedCopyKeys(); }); };
    const std::set<std::pair<QString, QString>> kept = co_await onReplica(std::move(readKept));
    std::optional<QString> after;
    for (;;) {
        auto readPage = [after](Store& store) { return store.entries(after, CloudSyncEngine::entryPageSize); };
        const std::vector<CloudReplicaEntry> page = co_await onReplica(std::move(readPage));
        for (const CloudReplicaEntry& entry : page) {
            if (!entry.hasLocalEdit || entry.isDeleted)
                continue;
            if (!kept.empty() && kept.contains({QString::fromStdString(std::string(rawValue(entry.kind))), entry.id}))
                continue;
            if (context.uploaded >= CloudSyncEngine::uploadBudget)
                co_await endWithContinuation();
            ensureActive();
            // Never confirmed by the service: an object of the same id may
            // already be there (then the edit becomes a conflict copy).
            if (!entry.serverRevision)
                addCopy(co_await resolveRejectedMutation(entry.kind, entry.id));
            // A small upload is checked in the step that prepared it.
            auto prepare = [kind = entry.kind, id = entry.id, keys = keys_, scope = context.scope](Store& store) {
                std::pair<std::optional<CloudPreparedMutation>, bool> prepared{
                    store.prepareMutation(kind, id, keys->current), false};
                if (prepared.first && prepared.first->body().size() < kInlineVerifyBytes) {
                    CloudSyncEngine::verifyPreparedUpload(*prepared.first, keys->roots, scope);
                    prepared.second = true;
                }
                return prepared;
            };
            auto [mutation, verified] = co_await onReplica(std::move(prepare));
            if (!mutation)
                continue;
            if (!verified)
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
