#pragma once

// The sync engine of one unlocked vault scope: one call of sync() is one
// pass between the local replica and the service's vault. A pass checks
// that it may run (the session, an overlapping pass, the stored back-off),
// refreshes the vault keys, sends the outbox and the re-key outbox,
// downloads the change feed, re-encrypts the replica and completes the
// epoch while a key rotation is in progress, sends the local edits,
// downloads once more, retires old root keys once the replica holds
// nothing under them, and ends with a CloudSyncReport. A pass never throws.
//
// Threading: the engine lives on the UI thread and every call is made
// there. A pass is a coroutine; `running` turns a second, overlapping call
// into an inProgress report at once (nothing queues). Every replica call is
// a step on the replica's own thread (CloudReplicaActor::run); envelopes
// are opened and payloads checked on a worker. The lease's lock is taken
// only around a test of its flag, never across a wait.
//
// Stopping: stop() releases the lease (every later replica call fails with
// CloudReplicaError::stopped) and ends the waits of a running pass, which
// then reports paused "stopped". There is no restart. The engine may be
// destroyed while a pass runs: the pass keeps what it uses, its waits end
// and it reports "stopped" (the lease stays as it is: the replica's owner
// releases it).
//
// Budgets of one pass: 100 outbox rows and 100 re-key rows (one a page),
// 100 uploads before a continuation, entries 100 a page, and 200 feed
// changes in pages of at most 100.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/replication/CloudSyncReport.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class CloudReplicaActor;
class CloudVaultClient;
class VaultKeyManager;
struct CloudConflictCopy;

class CloudSyncEngine {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int uploadBudget = 100;
    static constexpr int pagedRowLimit = 100;
    static constexpr int entryPageSize = 100;
    static constexpr int downloadBudget = 200;
    static constexpr int changePageLimit = 100;

    // CloudReplicaError::scopeMismatch unless the scope belongs to the
    // session (issuer, subject, the account ID lower-cased), the client, the
    // replica and the lease are of this scope, and the replica holds this
    // very lease.
    CloudSyncEngine(TarnwickAccountSession session, VaultScope scope, std::shared_ptr<VaultKeyManager> keys,
                    std::shared_ptr<CloudVaultClient> client, std::shared_ptr<CloudReplicaActor> store,
                    std::shared_ptr<CloudReplicaLease> lease, Clock clock);
    ~CloudSyncEngine();
    CloudSyncEngine(const CloudSyncEngine&) = delete;
    CloudSyncEngine& operator=(const CloudSyncEngine&) = delete;

    const TarnwickAccountSession& session() const;
    const VaultScope& scope() const;
    const std::shared_ptr<CloudReplicaLease>& lease() const;
    bool isRunning() const;

    // Releases the lease and ends the waits of a running pass.
    void stop();
    // stop(), when `accountID` lower-cased is this scope's account ID.
    void stop(const QString& matchingAccountID);

    // One pass for `session` (the caller's current session). `stop` is the
    // caller's cancellation; a cancelled pass reports "stopped".
    QCoro::Task<CloudSyncReport> sync(TarnwickAccountSession session, std::stop_token stop = {});

    // The checks of a PUT before it leaves this computer: the root of its
    // epoch among `roots` (else CloudReplicaError::missingRoot), the body a
    // VaultMutation, its envelope opening under `scope` and the plaintext a
    // valid payload of the envelope's kind. A DELETE passes unchecked.
    // Synchronous and CPU-bound (up to 24 MiB): the pass runs it on a worker.
    static void verifyPreparedUpload(const CloudPreparedMutation& mutation, const VaultRootKeys& roots,
                                     const VaultScope& scope);

    struct Context;

private:
    // One pass with its stages (CloudSyncPass.h). Nested, so its name is
    // the engine's own: the settings sync keeps its pass state in another
    // type, tw::CloudSyncPass, and two classes of one name in one program
    // get one implicit destructor between them, the wrong one for one of
    // the two.
    class Pass;

    std::shared_ptr<Context> context_;
};

} // namespace tw
