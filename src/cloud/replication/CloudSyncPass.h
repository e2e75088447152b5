#pragma once

// The inside of the sync engine: its shared state and one pass
// (CloudSyncEngine::Pass) with its stages (the gates and the failure rule
// in CloudSyncPass.cpp, the four upload stages in CloudSyncUploads.cpp, the
// change feed and the settling of refused uploads in
// CloudSyncDownloads.cpp). Only the engine's own files include it.

#include "cloud/replication/CloudSyncEngine.h"

#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/CloudVaultRecords.h"

#include <atomic>
#include <exception>
#include <utility>

namespace tw {

struct CloudConflictCopy;

// The root key of `epoch` among `roots`; CloudReplicaError::missingRoot.
const VaultRootKey& rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch);

struct CloudSyncEngine::Context {
    TarnwickAccountSession session;
    VaultScope scope;
    std::shared_ptr<VaultKeyManager> keys;
    std::shared_ptr<CloudVaultClient> client;
    std::shared_ptr<CloudReplicaActor> store;
    std::shared_ptr<CloudReplicaLease> lease;
    Clock clock;
    // Requested by stop(): the waits of a running pass end.
    std::stop_source stopSource;

    // The pass under way (or the last one).
    bool running = false;
    std::int64_t cursor = 0;
    int uploaded = 0;
    int downloaded = 0;
    QStringList copies;
    bool more = false;

    // A report with the pass's cursor, counters and copies.
    CloudSyncReport report(CloudSyncPhase phase, std::optional<QString> code = std::nullopt,
                           std::optional<std::chrono::system_clock::time_point> retryAfter = std::nullopt) const;
};

// The root keys of one pass: the one everything is sealed under now and
// every root this computer holds, ascending. Shared read-only with the
// replica's thread and the workers.
struct CloudSyncPassKeys {
    VaultRootKey current;
    VaultRootKeys roots;
};

class CloudSyncEngine::Pass {
public:
    Pass(std::shared_ptr<CloudSyncEngine::Context> context, TarnwickAccountSession session, std::stop_token stop);

    // The whole pass; never throws.
    QCoro::Task<CloudSyncReport> run();

private:
    using Context = CloudSyncEngine::Context;
    using Store = SQLiteCloudReplicaStore;

    // Thrown by a stage that ends the pass with a continuation report (the
    // retry state already reset).
    struct Continuation {};

    QCoro::Task<CloudSyncReport> body();
    QCoro::Task<CloudSyncReport> failureRule(std::exception_ptr failure);

    // Task cancellation, then the lease's flag under its lock.
    void ensureActive() const;

    QCoro::Task<void> resetRetry();
    // resetRetry(), then Continuation.
    QCoro::Task<void> endWithContinuation();

    // Stages.
    QCoro::Task<void> outboxStage();
    // The outbox row after the paging key `after` (empty at the start),
    // read on the replica's thread and, when small and not held back by a
    // rotation, already checked there; a failure of the read or the check
    // is the row's.
    struct OutboxRow;
    QCoro::Task<OutboxRow> outboxRowAfter(QString after);
    QCoro::Task<void> rekeyOutboxStage();
    QCoro::Task<void> migrationStage();
    QCoro::Task<void> localEditStage();
    QCoro::Task<void> migrationCheckpoint();
    QCoro::Task<void> resealLocalSnapshots();

    QCoro::Task<void> downloadChanges();
    // One feed change with its object as fetched: verified already, or a
    // small record still to verify in the step that applies it.
    struct FetchedChange {
        CloudVaultReceipt change;
        std::vector<CloudDownloadedObject> objects;
        std::optional<CloudVaultRecord> unverified;
    };
    // The changes of one page in feed order, each fetched (the lookup
    // honouring `stop` besides the pass's own), then applied in its own
    // transaction; the next change's object is fetched while one is
    // applied.
    QCoro::Task<void> applyPage(std::vector<CloudVaultReceipt> changes);
    QCoro::Task<FetchedChange> fetchChange(CloudVaultReceipt change, std::stop_token stop);
    // The cursor after the change, and the conflict copy its apply made.
    using AppliedChange = std::pair<std::int64_t, std::optional<CloudConflictCopy>>;
    // The change applied on the replica's thread from the stored cursor
    // `cursor`; nothing once `halted`, which a failed apply sets.
    QCoro::Task<AppliedChange> applyFetched(FetchedChange fetched, std::int64_t cursor,
                                            std::shared_ptr<std::atomic<bool>> halted);
    QCoro::Task<std::optional<CloudConflictCopy>> resolveRejectedMutation(VaultObjectKind kind, QString id);

    // On a worker: verifyPreparedUpload with the pass's roots.
    QCoro::Task<void> verifyPreparedUpload(const CloudPreparedMutation& mutation);
    // On a worker: the root of the record's epoch (missingRoot), then the
    // record verified as a downloaded object of this vault (an envelope of
    // another vault CloudError::invalidResponse, opened, its payload valid).
    QCoro::Task<CloudDownloadedObject> verifiedObject(const CloudVaultRecord& record);

    template <class Step>
    auto onReplica(Step step)
    {
        return context_->store->run(std::move(step));
    }

    void addCopy(const std::optional<CloudConflictCopy>& copy);

    const std::shared_ptr<Context> context_;
    const TarnwickAccountSession session_;
    const std::stop_token stop_;
    std::shared_ptr<const CloudSyncPassKeys> keys_;
    bool rotating_ = false;
    std::uint64_t stateKeyEpoch_ = 0;
};

// Whether a refused upload is the service's "the object moved on or went"
// (a revision conflict or HTTP 410).
bool isRevisionConflictOrGone(const std::exception_ptr& failure);
bool isEpochConflict(const std::exception_ptr& failure);

} // namespace tw
