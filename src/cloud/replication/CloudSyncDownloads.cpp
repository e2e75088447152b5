// The change feed of a sync pass, applied one change at a time (the next
// change's object fetched meanwhile), and the
// settling of an upload the vault refused because the object moved on or
// went: the service's copy is fetched, verified with this computer's root
// keys, and a local edit it overtook becomes a conflict copy.

#include "cloud/replication/CloudSyncPass.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/vault/CloudVaultClient.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <atomic>
#include <deque>

namespace tw {

namespace {

// The fork of a conflict copy once a local edit and the service disagree
// (runs on the replica's thread). The entry must still hold a local edit;
// without one `noEdit` decides (no copy, or the apply's conflict again).
std::optional<CloudConflictCopy> forkLocalEdit(SQLiteCloudReplicaStore& store, VaultObjectKind kind,
                                               const QString& id, const CloudConflictRemote& remote,
                                               const CloudSyncPassKeys& keys, bool conflictWithoutEdit)
{
    const std::optional<CloudReplicaEntry> entry = store.entry(kind, id);
    if (!entry || !entry->hasLocalEdit) {
        if (conflictWithoutEdit)
            throw CloudReplicaError(CloudReplicaError::Case::conflict);
        return std::nullopt;
    }
    if (!(remote.scope() == store.scope()))
        throw CloudReplicaError(CloudReplicaError::Case::scopeMismatch);
    if (!parseUuid(id) || entry->localVersion <= 0)
        throw CloudReplicaError::corrupt();
    // The fork is one write transaction of its own.
    return store.forkConflictCopy(kind, id.toLower(), entry->localVersion, remote, keys.roots, keys.current);
}

// Below this much ciphertext a record is verified where the apply runs (on
// the replica's thread, in the same step): the hop to a worker and back
// costs more than opening it.
constexpr qsizetype kInlineVerifyBytes = 128 * 1024;

// One downloaded change verified (when small), built, applied and, on a
// clash with an unsent local edit, settled, on the replica's thread.
std::pair<std::int64_t, std::optional<CloudConflictCopy>>
applyDownloadedChange(SQLiteCloudReplicaStore& store, const VaultScope& scope, std::int64_t cursor,
                      CloudVaultReceipt change, std::vector<CloudDownloadedObject> objects,
                      std::optional<CloudVaultRecord> unverified, const CloudSyncPassKeys& keys)
{
    if (unverified) {
        const VaultRootKey& root = rootOfEpoch(keys.roots, unverified->receipt().keyEpoch);
        objects.push_back(CloudDownloadedObject::verified(*unverified, root, scope));
        unverified.reset();
    }
    const std::optional<CloudDownloadedObject> object =
        objects.empty() ? std::nullopt : std::optional<CloudDownloadedObject>(objects.front());
    const CloudDownloadedBatch batch = SQLiteCloudReplicaStore::makeDownloadedBatch(scope, cursor, {change}, objects);
    try {
        store.applyDownloadedBatch(batch, batch.nextCursor());
        return {batch.nextCursor(), std::nullopt};
    } catch (const CloudReplicaError& error) {
        if (error.value() != CloudReplicaError::Case::conflict)
            throw;
    }
    if (object && object->record) {
        // One write transaction of its own.
        if (store.absorbMatchingRemote(*object, keys.roots, keys.current)) {
            store.applyDownloadedBatch(batch, batch.nextCursor());
            return {batch.nextCursor(), std::nullopt};
        }
    }
    std::optional<CloudConflictRemote> remote;
    if (object && object->record) {
        remote.emplace(CloudConflictRemote::record(*object));
    } else {
        std::optional<CloudVaultReceipt> deletion;
        if (change.isDeletion())
            deletion = change;
        remote.emplace(CloudConflictRemote::deleted(scope, std::move(deletion)));
    }
    std::optional<CloudConflictCopy> copy = forkLocalEdit(store, change.kind, change.id, *remote, keys, true);
    store.applyDownloadedBatch(batch, batch.nextCursor());
    return {batch.nextCursor(), std::move(copy)};
}

} // namespace

QCoro::Task<CloudDownloadedObject> CloudSyncEngine::Pass::verifiedObject(const CloudVaultRecord& record)
{
    auto job = [record, keys = keys_, scope = context_->scope] {
        const VaultRootKey& root = rootOfEpoch(keys->roots, record.receipt().keyEpoch);
        return CloudDownloadedObject::verified(record, root, scope);
    };
    co_return co_await runOnWorker(std::move(job));
}

QCoro::Task<void> CloudSyncEngine::Pass::downloadChanges()
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    for (;;) {
        ensureActive();
        const int remaining = CloudSyncEngine::downloadBudget - context.downloaded;
        if (remaining <= 0) {
            context.more = true;
            co_return;
        }
        CloudVaultChangePage page =
            co_await client->changes(context.cursor, std::min(remaining, CloudSyncEngine::changePageLimit), stop_);
        ensureActive();
        context.more = page.hasMore;
        co_await applyPage(std::move(page.changes));
        if (!context.more)
            co_return;
    }
}

QCoro::Task<void> CloudSyncEngine::Pass::applyPage(std::vector<CloudVaultReceipt> changes)
{
    // While a change is applied on the replica's thread, the next one's
    // object is on its way, and once fetched its apply is queued behind
    // (at most three applies handed in), so the replica's thread goes from one
    // to the next without waiting for this one. The lookups still go out
    // one after another in feed order; the replica applies the changes one
    // at a time in that order, each in its own transaction from the cursor
    // the one before it left, and only once its object is fetched and
    // verified; an apply queued behind one that failed writes nothing. The
    // pass counts each change once its apply is done, in order. When
    // anything fails, the lookup under way is stopped and what is queued is
    // awaited before the failure of the earliest change goes on, so nothing
    // of the pass is left running.
    Context& context = *context_;
    std::stop_source aheadStop;
    const std::stop_callback linked(stop_, [&aheadStop] { aheadStop.request_stop(); });
    const auto halted = std::make_shared<std::atomic<bool>>(false);
    std::optional<QCoro::Task<FetchedChange>> ahead;
    std::deque<QCoro::Task<AppliedChange>> queued;
    std::exception_ptr failure;
    // The oldest queued apply, awaited and counted; its failure is kept.
    const auto settleOldest = [&]() -> QCoro::Task<void> {
        QCoro::Task<AppliedChange> oldest = std::move(queued.front());
        queued.pop_front();
        try {
            const AppliedChange applied = co_await oldest;
            if (!failure) {
                context.cursor = applied.first;
                ++context.downloaded;
                addCopy(applied.second);
            }
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::int64_t previousCursor = context.cursor;
    for (std::size_t i = 0; i < changes.size() && !failure; ++i) {
        std::optional<FetchedChange> fetched;
        std::exception_ptr fetchFailure;
        try {
            if (ahead)
                fetched.emplace(co_await *ahead);
            else
                fetched.emplace(co_await fetchChange(std::move(changes[i]), stop_));
        } catch (...) {
            fetchFailure = std::current_exception();
        }
        ahead.reset();
        if (fetchFailure) {
            // Every queued apply is of an earlier change: its failure, if
            // any, comes first.
            while (!queued.empty())
                co_await settleOldest();
            if (!failure)
                failure = fetchFailure;
            break;
        }
        try {
            ensureActive();
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        const std::int64_t from = previousCursor;
        previousCursor = fetched->change.changeCursor;
        queued.push_back(applyFetched(std::move(*fetched), from, halted));
        if (i + 1 < changes.size())
            ahead.emplace(fetchChange(std::move(changes[i + 1]), aheadStop.get_token()));
        while (queued.size() > 2 && !failure)
            co_await settleOldest();
    }
    if (failure && ahead)
        aheadStop.request_stop();
    if (ahead) {
        try {
            (void)co_await *ahead;
        } catch (...) {
            // Only stopped lookups are left here; the failure that stopped
            // them is the one the pass reports.
        }
    }
    while (!queued.empty())
        co_await settleOldest();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<CloudSyncEngine::Pass::FetchedChange> CloudSyncEngine::Pass::fetchChange(CloudVaultReceipt change,
                                                                                     std::stop_token stop)
{
    Context& context = *context_;
    ensureActive();
    FetchedChange fetched;
    if (!change.isDeletion()) {
        const std::shared_ptr<CloudVaultClient> client = context.client;
        CloudVaultLookup lookup = co_await client->lookup(change.kind, change.id, stop);
        switch (lookup.value()) {
        case CloudVaultLookup::Case::record:
            if (lookup.record()->envelope().ciphertext().size() < kInlineVerifyBytes)
                fetched.unverified.emplace(*lookup.record());
            else
                fetched.objects.push_back(co_await verifiedObject(*lookup.record()));
            break;
        case CloudVaultLookup::Case::missing: throw CloudError::invalidResponse();
        case CloudVaultLookup::Case::deleted:
            fetched.objects.push_back(CloudDownloadedObject::observedDeletion(change, context.scope));
            break;
        }
    }
    fetched.change = std::move(change);
    co_return fetched;
}

QCoro::Task<CloudSyncEngine::Pass::AppliedChange> CloudSyncEngine::Pass::applyFetched(FetchedChange fetched,
                                                                                      std::int64_t cursor,
                                                                                      std::shared_ptr<std::atomic<bool>> halted)
{
    Context& context = *context_;

    // Verified (when small), built, applied and, on a clash with an unsent
    // local edit, settled in one step on the replica's thread.
    auto apply = [scope = context.scope, cursor, change = std::move(fetched.change), objects = std::move(fetched.objects),
                  unverified = std::move(fetched.unverified), keys = keys_,
                  halted](Store& store) mutable -> AppliedChange {
        // Behind an apply that failed, nothing is written.
        if (halted->load())
            throw CloudReplicaError::checkpointRejected();
        try {
            return applyDownloadedChange(store, scope, cursor, std::move(change), std::move(objects),
                                         std::move(unverified), *keys);
        } catch (...) {
            halted->store(true);
            throw;
        }
    };
    co_return co_await onReplica(std::move(apply));
}


QCoro::Task<std::optional<CloudConflictCopy>> CloudSyncEngine::Pass::resolveRejectedMutation(VaultObjectKind kind,
                                                                                             QString id)
{
    Context& context = *context_;
    const std::shared_ptr<CloudVaultClient> client = context.client;
    CloudVaultLookup lookup = co_await client->lookup(kind, id, stop_);
    ensureActive();
    std::optional<CloudConflictRemote> remote;
    switch (lookup.value()) {
    case CloudVaultLookup::Case::missing: {
        auto mark = [kind, id](Store& store) { store.markRemoteMissing(kind, id); };
        co_await onReplica(std::move(mark));
        co_return std::nullopt;
    }
    case CloudVaultLookup::Case::deleted: remote.emplace(CloudConflictRemote::deleted(context.scope)); break;
    case CloudVaultLookup::Case::record:
        remote.emplace(CloudConflictRemote::record(co_await verifiedObject(*lookup.record())));
        break;
    }
    auto fork = [kind, id, remote = std::move(*remote), keys = keys_](Store& store) {
        return forkLocalEdit(store, kind, id, remote, *keys, false);
    };
    co_return co_await onReplica(std::move(fork));
}

} // namespace tw
