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

// The stages start with an empty key, which the store's paging calls take as no key at all,
// meaning from the first row.
std::optional<QString> pagingKey(const QString& key)
{
    return key.isEmpty() ? std::nullopt : std::optional<QString>(key);
}

// Below this size a prepared upload is checked on the replica's thread in
// the step that read it: the hop to a worker costs more than the check.
constexpr qsizetype kInlineVerifyBytes = 128 * 1024;

// The outbox row after a key, read on the replica's thread and, when small
// and not held back by a rotation, already checked there.
struct OutboxRow {
    // Empty together with a null failure means the outbox has no further row.
    std::optional<CloudPreparedMutation> mutation;
    // Stays false for a large or held-back row as well as after a failed check, so false alone
    // does not mean the row is bad.
    bool verified = false;
    // The read's failure (no mutation) or the check's.
    std::exception_ptr failure;
};

// Failures of the read and of the check are returned in the row, not thrown. This matters when the
// call follows a commit in the same replica step: an exception there would look like a failure of
// the upload just committed.
OutboxRow readOutboxRow(SQLiteCloudReplicaStore& store, const std::optional<QString>& after, bool rotating,
                        std::uint64_t stateKeyEpoch, const CloudSyncPassKeys& keys, const VaultScope& scope)
{
    OutboxRow row;
    try {
        std::vector<CloudPreparedMutation> page = store.outboxPage(after, 1);
        if (!page.empty())
            row.mutation.emplace(std::move(page.front()));
    } catch (...) {
        row.failure = std::current_exception();
        return row;
    }
    // A held-back row is returned unchecked because the stage skips it anyway. The limit is 131072
    // bytes: a body of 131071 is checked here, one of 131072 is left for a worker.
    if (!row.mutation || (rotating && row.mutation->keyEpoch() == stateKeyEpoch)
        || row.mutation->body().size() >= kInlineVerifyBytes)
        return row;
    try {
        CloudSyncEngine::verifyPreparedUpload(*row.mutation, keys.roots, scope);
        row.verified = true;
    } catch (...) {
        // The mutation stays in the row beside the failure, so the stage can still work out its
        // key and decides itself when to raise the error.
        row.failure = std::current_exception();
    }
    return row;
}

} // namespace

// Anything but a PUT passes without a check. The parameter is a reference, so the caller's
// mutation must outlive the await; the job itself holds copies and a share of the keys, because it
// runs on another thread.
QCoro::Task<void> CloudSyncPass::verifyPreparedUpload(const CloudPreparedMutation& mutation)
{
    if (mutation.method() != QLatin1String("PUT"))
        co_return;
    auto job = [mutation, keys = keys_, scope = context_->scope] {
        CloudSyncEngine::verifyPreparedUpload(mutation, keys->roots, scope);
    };
    co_await runOnWorker(std::move(job));
}

// Walks the outbox in key order and ends at the first read that finds no row, or after
// pagedRowLimit rows. With rows A and B, the first round reads and sends A, and the step
// committing A also returns B; the second round sends B, whose commit returns an empty row, and
// the third round ends the stage. The upload budget is not consulted here, but these uploads add
// to the counter the other stages compare with it.
QCoro::Task<void> CloudSyncPass::outboxStage()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    // The pass's values are captured by copy, so the replica's thread does not reach into the pass
    // object.
    const auto readRow = [rotating = rotating_, epoch = stateKeyEpoch_, keys = keys_,
                          scope = context.scope](Store& store, const std::optional<QString>& after) {
        return readOutboxRow(store, after, rotating, epoch, *keys, scope);
    };
    QString after;
    // The next row, read in the step that committed the last upload.
    std::optional<OutboxRow> readAhead;
    for (int i = 0; i < CloudSyncEngine::pagedRowLimit; ++i) {
        std::optional<OutboxRow> row = std::move(readAhead);
        // Moving from an optional leaves it engaged, so it has to be cleared. Otherwise a round
        // that skips a held-back row would hand the emptied row to the next round in place of a
        // fresh read.
        readAhead.reset();
        if (!row) {
            auto read = [readRow, after = pagingKey(after)](Store& store) { return readRow(store, after); };
            row.emplace(co_await onReplica(std::move(read)));
        }
        if (!row->mutation) {
            if (row->failure)
                std::rethrow_exception(row->failure);
            co_return;
        }
        const CloudPreparedMutation mutation = std::move(*row->mutation);
        const QString key = cloudObjectKey(mutation.kind(), mutation.id());
        // Advanced before any decision about the row, so a row that is skipped or refused and
        // stays in the outbox is not met again in this walk.
        after = key;

        // Sealed under the epoch a rotation in progress moves to: it waits
        // until the rotation is complete.
        if (rotating_ && mutation.keyEpoch() == stateKeyEpoch_)
            continue;

        // Comes before the row's own failure is raised, so a cancelled pass or a lost lease is
        // what gets reported when both apply.
        ensureActive();
        if (row->failure)
            std::rethrow_exception(row->failure);
        if (!row->verified)
            co_await verifyPreparedUpload(mutation);
        // The failure is stored and dealt with after the handler, because C++ does not allow
        // co_await inside a catch block and the remedies below have to wait.
        std::exception_ptr refused;
        try {
            const CloudVaultReceipt receipt = co_await client->commit(mutation, stop_);
            // The lease may have gone while the request was on its way, so the right to act is
            // checked again before the receipt is written.
            ensureActive();
            // Commit and read-ahead share one step on the replica's thread, which saves a hop per
            // row. In the last permitted round nothing is read, since no round would use it. If
            // the commit throws, no row is read ahead and the next round reads from `after`.
            auto commit = [mutation, receipt, readRow, next = pagingKey(after),
                           more = i + 1 < CloudSyncEngine::pagedRowLimit](Store& store) -> std::optional<OutboxRow> {
                store.commitUploadedMutation(mutation, receipt);
                if (!more)
                    return std::nullopt;
                return readRow(store, next);
            };
            readAhead = co_await onReplica(std::move(commit));
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            if (isRevisionConflictOrGone(refused)) {
                addCopy(co_await resolveRejectedMutation(mutation.kind(), mutation.id()));
            } else if (isEpochConflict(refused)) {
                // A row sealed under an outdated epoch is sealed again under the current root. Its
                // key is not beyond `after`, so this walk does not send it a second time.
                ensureActive();
                auto reseal = [mutation, keys = keys_](Store& store) {
                    store.resealRejectedMutation(mutation, keys->roots, keys->current);
                };
                co_await onReplica(std::move(reseal));
            } else {
                std::rethrow_exception(refused);
            }
        }
        // Reached by refused rows too, once their conflict or resealing is settled; the counter
        // measures work done, not just acceptances.
        ++context.uploaded;
    }
}

// Sends the waiting re-encrypted copies one by one, each committed before the next is read. A
// refusal for a moved revision or another epoch costs just that copy and the walk goes on; any
// other failure ends the stage.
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
        // Tested with a row in hand, so a spent budget does not end the pass when this outbox is
        // empty. endWithContinuation() leaves by an exception, so nothing after it runs.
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
            // Dropping the copy writes to the replica as well, so it needs the same check as a
            // commit.
            ensureActive();
            auto drop = [mutation](Store& store) {
                store.inTransaction([&] { store.removeRekeyEntry(mutation.kind(), mutation.id(), mutation.body()); });
            };
            co_await onReplica(std::move(drop));
        }
        ++context.uploaded;
    }
}

// Pages through the whole replica and re-encrypts the entries the service already holds under the
// current root. A mutation is prepared, checked, sent and committed before the next entry is
// touched.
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
            // Deleted entries, and those with no server revision or revision zero, have no server
            // copy to re-encrypt here.
            if (entry.isDeleted || !entry.serverRevision || *entry.serverRevision == 0)
                continue;
            if (context.uploaded >= CloudSyncEngine::uploadBudget)
                co_await endWithContinuation();
            ensureActive();
            auto prepare = [kind = entry.kind, id = entry.id, keys = keys_](Store& store) {
                return store.rekeyMutation(kind, id, keys->roots, keys->current);
            };
            const std::optional<CloudPreparedMutation> mutation = co_await onReplica(std::move(prepare));
            // Nothing to re-key for this entry; it does not use up any budget.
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
            // Stricter than the re-key outbox: an epoch conflict is rethrown here, and a moved
            // object ends the whole pass instead of just this entry.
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
        // A short page is the last one. When the entries fill their pages exactly, one more read
        // returns an empty page and ends the walk here, before back() is called on it.
        if (static_cast<int>(page.size()) < CloudSyncEngine::entryPageSize)
            co_return;
        after = cloudObjectKey(page.back().kind, page.back().id);
    }
}

// Pages through the replica and uploads entries with a local edit, those unknown to the service
// being reconciled with it first. Prepared mutations go out directly from this walk, in key order.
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
            // A small upload is checked in the step that prepared it.
            auto prepare = [kind = entry.kind, id = entry.id, keys = keys_, scope = context.scope](Store& store) {
                // An exception from this check leaves through the await outside the try block
                // below, so it ends the stage and is not treated as a refusal by the service.
                std::pair<std::optional<CloudPreparedMutation>, bool> prepared{
                    store.prepareMutation(kind, id, keys->current), false};
                if (prepared.first && prepared.first->body().size() < kInlineVerifyBytes) {
                    CloudSyncEngine::verifyPreparedUpload(*prepared.first, keys->roots, scope);
                    prepared.second = true;
                }
                return prepared;
            };
            // The entry comes from a page read earlier, and resolving it above may have changed
            // the replica, so the mutation is prepared afresh by kind and id. An empty result
            // means there is nothing to send.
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
                // Only a moved or vanished object is settled here, possibly leaving a conflict
                // copy for the report; an epoch conflict is rethrown, unlike in the outbox stage.
                if (!isRevisionConflictOrGone(refused))
                    std::rethrow_exception(refused);
                addCopy(co_await resolveRejectedMutation(mutation->kind(), mutation->id()));
            }
            ++context.uploaded;
        }
        if (static_cast<int>(page.size()) < CloudSyncEngine::entryPageSize)
            co_return;
        // Paging continues from the last key, not from a count, so commits made during the walk do
        // not shift the next page.
        after = cloudObjectKey(page.back().kind, page.back().id);
    }
}

} // namespace tw
