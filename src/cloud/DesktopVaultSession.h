#pragma once

// One signed-in account session's vault on this computer: the vault window's
// calls (DesktopVaultSessionServing) over this computer's key manager, the
// vault control service and the key store, and the frame in which every
// operation on vault keys runs, the data session's too.
//
// The frame (performExclusive, and performDataOperation for the data
// session's operations): only while the session is active (else
// CloudError::sessionChanged) and the caller's stop token not stopped (else
// CancellationError); at most one at a time (a second one fails at once with
// VaultKeyError::operationInProgress, nothing queues, nothing waits); the
// account layer's readiness hook (`authorize`) approves the account before
// and after the work, an extra hook (the data session's own) after each of
// those; after every wait the session's liveness, its active flag and the
// stop token are checked again. A failure after the busy flag was set goes
// through the error exit: DesktopCloudFeatureUnavailable encryptedSync
// deactivates the data session only, any other unavailable feature and
// CloudError notAuthenticated, sessionChanged or reauthenticationRequired
// stop the session; every other error leaves it running. The error reaches
// the caller unchanged. No lock is held across a wait: the busy flag is the
// exclusion.
//
// What the key manager returns to an operation is dropped; the window reads
// the vault back through refresh() and pendingRecoveryKit().
//
// stop() is final: the session becomes inactive, its data session is
// deactivated and the key manager stopped once the data session's replica
// has closed (waitUntilStopped()). Operations still waiting end with
// CloudError::sessionChanged. Releasing the session neither stops the key
// manager nor deactivates the data session.
//
// UI thread only; the key store's blocking calls run on workers.

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/VaultScope.h"
#include "cloud/sync/CloudSyncReport.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultLocalKeys.h"
#include "foundation/Completion.h"
#include "foundation/WeakFactory.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class CloudReplicaActor;
class CloudReplicaLease;
class CloudSyncEngine;
class CloudVaultClient;
class VaultKeyManager;

class DesktopVaultSession final : public DesktopVaultSessionServing {
public:
    // A readiness hook: fails when the account may no longer use the vault.
    using Hook = std::function<QCoro::Task<void>()>;
    // The work of one exclusive operation, given the session's own stop
    // token (stopped by stop()).
    template <class T>
    using Work = std::function<QCoro::Task<T>(std::stop_token)>;

    DesktopVaultSession(TarnwickAccountSession session, std::shared_ptr<VaultKeyStore> store,
                        std::shared_ptr<DesktopVaultControlServing> control, std::shared_ptr<VaultKeyManager> manager,
                        Hook authorize);
    ~DesktopVaultSession() override;
    DesktopVaultSession(const DesktopVaultSession&) = delete;
    DesktopVaultSession& operator=(const DesktopVaultSession&) = delete;

    QCoro::Task<DesktopVaultSnapshot> refresh() override;
    QCoro::Task<void> createVault() override;
    // Handing a kit to the caller counts as showing it: the key manager is
    // told, and only then accepts confirmRecoveryBackup(true) for that kit.
    QCoro::Task<std::optional<VaultRecoveryKit>> pendingRecoveryKit() override;
    QCoro::Task<void> confirmRecoveryBackup(bool saved) override;
    QCoro::Task<void> requestUnlock() override;
    QCoro::Task<void> completeUnlock(QString code) override;
    QCoro::Task<void> approve(VaultUnlockRequest request, QString code) override;
    QCoro::Task<void> recover(VaultRecoveryKit kit) override;
    QCoro::Task<void> continueRecovery() override;
    QCoro::Task<void> rotate() override;
    QCoro::Task<void> abandonCreation() override;
    // Once the key manager was asked to delete the keys, the session stops
    // whatever the outcome: the manager stops itself first, so a session
    // left active would only hold a stopped manager. A failed deletion's
    // error reaches the caller; a new session (the account layer makes one)
    // may try again.
    QCoro::Task<void> removeLocalKeys() override;
    void stop() override;

    // The scope of this computer's unlocked keys (stored, nothing pending,
    // an anchor pinned); VaultKeyError::locked otherwise,
    // CloudError::sessionChanged on an inactive session.
    QCoro::Task<VaultScope> unlockedScope(std::stop_token stop = {});

    // Completes once the key manager of a stopped session has been stopped
    // (at once when the session was not stopped).
    QCoro::Task<void> waitUntilStopped();

    // The frame of the vault session's own operations and of the data
    // session's activation (with the data session's hook as `extra`).
    template <class T>
    QCoro::Task<T> performExclusive(Work<T> work, Hook extra = {}, std::stop_token stop = {});
    // The frame of the data session's operations: `checkDataSession`
    // (throwing CloudError::sessionChanged unless the data session and its
    // owner are active) runs before and after the work as well.
    template <class T>
    QCoro::Task<T> performDataOperation(Work<T> work, Hook extra, std::function<void()> checkDataSession,
                                        std::stop_token stop = {});

    // The data session once activated; it stays, deactivated, after a stop.
    // The activation stores the one it builds here.
    const std::shared_ptr<DesktopCloudDataSessionServing>& dataSession() const { return dataSession_; }
    void adoptDataSession(std::shared_ptr<DesktopCloudDataSessionServing> dataSession);

    // Sync of the unlocked vault. `clients` makes the vault object client
    // of a scope; the replicas live under `replicaDirectory` (one folder
    // per scope). Without it syncNow() fails with
    // CloudError::invalidConfiguration.
    using VaultClientFactory = std::function<std::shared_ptr<CloudVaultClient>(const VaultScope&)>;
    void enableSync(VaultClientFactory clients, QString replicaDirectory);
    // One sync pass. The first call on unlocked keys takes the replica's
    // lease, opens the scope's replica and builds the engine (in the
    // session's frame: the readiness hooks run, a busy session refuses);
    // the pass itself runs outside the frame, so the vault window stays
    // usable (a key operation under way makes the pass report its code).
    // Not unlocked: VaultKeyError::locked; an inactive session:
    // CloudError::sessionChanged; the replica's opening errors pass
    // through. stop() stops the engine and closes the replica.
    QCoro::Task<CloudSyncReport> syncNow(std::stop_token stop = {});
    // The engine once syncNow() built it; none before and after a stop.
    const std::shared_ptr<CloudSyncEngine>& syncEngine() const { return engine_; }
    const std::shared_ptr<CloudReplicaActor>& replica() const { return replica_; }

    bool isActive() const { return active_; }
    bool isBusy() const { return busy_; }
    const TarnwickAccountSession& session() const { return session_; }
    const std::shared_ptr<VaultKeyManager>& manager() const { return manager_; }

private:
    // The frame without a result.
    QCoro::Task<void> frame(Work<void> work, Hook extra, std::function<void()> checkDataSession,
                            std::stop_token stop);
    // The entry step of the window's operations: the data session's pending
    // runtime attempts are dropped, also when the frame then refuses.
    void dropRuntimeAttempts();
    // The error exit's decision: deactivate the data session or stop.
    void classifyFailure(const std::exception_ptr& failure);

    QCoro::Task<std::optional<VaultLocalKeys>> loadKeys();
    void checkScope(const VaultScope& scope) const;
    QCoro::Task<VaultScope> currentScope(std::stop_token stop);
    QCoro::Task<DesktopVaultSnapshot> snapshot(std::stop_token stop);
    QCoro::Task<void> confirmBody(bool saved, std::stop_token stop);
    QCoro::Task<void> completeUnlockBody(QString code, std::stop_token stop);
    QCoro::Task<void> rotateBody(std::stop_token stop);

    QCoro::Task<void> openSync(std::stop_token stop);
    static QCoro::Task<void> stopManager(std::shared_ptr<DesktopCloudDataSessionServing> dataSession,
                                         std::shared_ptr<VaultKeyManager> manager,
                                         std::shared_ptr<CloudReplicaActor> replica,
                                         std::shared_ptr<Completion<void>> done);

    const TarnwickAccountSession session_;
    const std::shared_ptr<VaultKeyStore> store_;
    const std::shared_ptr<DesktopVaultControlServing> control_;
    const std::shared_ptr<VaultKeyManager> manager_;
    const Hook authorize_;
    bool active_ = true;
    bool busy_ = false;
    std::shared_ptr<DesktopCloudDataSessionServing> dataSession_;
    // Stopped by stop(): the waits of running work end with it.
    std::stop_source stopSource_;
    // Finished once the key manager of a stopped session was stopped.
    std::shared_ptr<Completion<void>> stopped_;
    VaultClientFactory vaultClients_;
    QString replicaDirectory_;
    std::shared_ptr<CloudReplicaActor> replica_;
    std::shared_ptr<CloudSyncEngine> engine_;

    WeakFactory<DesktopVaultSession> weak_{this}; // last member
};

template <class T>
QCoro::Task<T> DesktopVaultSession::performExclusive(Work<T> work, Hook extra, std::stop_token stop)
{
    co_return co_await performDataOperation<T>(std::move(work), std::move(extra), {}, std::move(stop));
}

template <class T>
QCoro::Task<T> DesktopVaultSession::performDataOperation(Work<T> work, Hook extra,
                                                         std::function<void()> checkDataSession,
                                                         std::stop_token stop)
{
    if constexpr (std::is_void_v<T>) {
        co_await frame(std::move(work), std::move(extra), std::move(checkDataSession), std::move(stop));
    } else {
        // The work's result is held outside the frame and handed out only
        // once the frame's trailing checks passed.
        auto result = std::make_shared<std::optional<T>>();
        Work<void> body = [result, work = std::move(work)](std::stop_token token) -> QCoro::Task<void> {
            T value = co_await work(std::move(token));
            result->emplace(std::move(value));
        };
        co_await frame(std::move(body), std::move(extra), std::move(checkDataSession), std::move(stop));
        T value = std::move(**result);
        co_return value;
    }
}

} // namespace tw
