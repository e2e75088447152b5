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
// deactivated (its lease released, its sync ended) and the key manager
// stopped once the data session's replica has closed (waitUntilStopped()).
// Operations still waiting end with CloudError::sessionChanged. Releasing the session neither stops the key
// manager nor deactivates the data session.
//
// UI thread only; the key store's blocking calls run on workers.

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultLocalKeys.h"
#include "foundation/Completion.h"
#include "foundation/WeakFactory.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class CloudVaultClient;
class DesktopCloudBindingStore;
class DesktopCloudHostKeyPins;
class VaultKeyManager;

class DesktopVaultSession final : public DesktopVaultSessionServing,
                                  public std::enable_shared_from_this<DesktopVaultSession> {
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
    QCoro::Task<std::optional<VaultUnlockExchange>> openRequest(VaultUnlockRequest request) override;
    QCoro::Task<void> approve(VaultUnlockRequest request, QString code) override;
    QCoro::Task<void> recover(VaultRecoveryKit kit) override;
    QCoro::Task<void> continueRecovery() override;
    QCoro::Task<void> rotate(std::set<QString> excluding) override;
    QCoro::Task<std::vector<QString>> rotateWithout(QString deviceID) override;
    QCoro::Task<VaultRevocationOutcome> recordRevocation(QString deviceID) override;
    QCoro::Task<void> confirmMember(QString deviceID, QString code) override;
    QCoro::Task<void> confirmHistory(bool codesMatch) override;
    QCoro::Task<void> abandonCreation() override;
    // Once the key manager was asked to delete the keys, the session stops
    // whatever the outcome: the manager stops itself first, so a session
    // left active would only hold a stopped manager. A failed deletion's
    // error reaches the caller; a new session (the account layer makes one)
    // may try again.
    QCoro::Task<void> removeLocalKeys() override;
    // The data session is ended and its replica closed first; the removal
    // itself runs on a worker. CloudAccountLocalDataError when anything
    // could not be read or removed (the keys then stay, so that another
    // try finds the rest).
    QCoro::Task<void> removeLocalMaterial() override;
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

    // The data session once activated; it stays, deactivated, after a stop
    // until the next activation replaces it.
    const std::shared_ptr<DesktopCloudDataSessionServing>& dataSession() const { return dataSession_; }
    // Puts `dataSession` in place of the current one (the activation does;
    // tests hand in their own).
    void adoptDataSession(std::shared_ptr<DesktopCloudDataSessionServing> dataSession);

    // The credential binding store the data session publishes into; set by
    // the account service before the first activation.
    void setBindingStore(std::shared_ptr<DesktopCloudBindingStore> store);
    const std::shared_ptr<DesktopCloudBindingStore>& bindingStore() const { return bindingStore_; }
    // The folder of every scope's replica directory (the account service's),
    // for removeLocalMaterial().
    void setReplicaDirectory(QString directory) { replicaDirectory_ = std::move(directory); }
    // The SSH host-key pins handed on to the data session.
    void setHostKeyPins(std::shared_ptr<DesktopCloudHostKeyPins> pins);

    // The data session of the unlocked vault, made in one exclusive
    // operation with `authorize` as its extra hook (the hook becomes the
    // data session's own). An active data session is returned as it is,
    // whatever the arguments; a deactivated one is replaced once its replica
    // has closed. Inactive session: CloudError::sessionChanged; keys missing,
    // pending or without a pinned anchor: VaultKeyError::locked; keys of
    // another vault than `client`'s scope: CloudReplicaError::scopeMismatch
    // (nothing opened). The replica of the scope lives under `directory`;
    // `clock` is the runtime registry's clock (nanoseconds since boot).
    // Errors of opening the replica or making the engine pass through and
    // leave the previous data session in place.
    using RuntimeClock = std::function<std::uint64_t()>;
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>
    activateDataSession(std::shared_ptr<CloudVaultClient> client, QString directory, Hook authorize,
                        RuntimeClock clock, std::stop_token stop = {});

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
    // Runs a removal of this computer's material in the frame and ends the
    // session afterwards when the removal began (`asked`) or succeeded.
    QCoro::Task<void> removeThenStop(Work<void> work, std::shared_ptr<bool> asked);
    // The error exit's decision: deactivate the data session or stop.
    void classifyFailure(const std::exception_ptr& failure);

    QCoro::Task<std::optional<VaultLocalKeys>> loadKeys();
    void checkScope(const VaultScope& scope) const;
    QCoro::Task<VaultScope> currentScope(std::stop_token stop);
    QCoro::Task<DesktopVaultSnapshot> snapshot(std::stop_token stop);
    // The replica's edits not yet in the vault, through the data session
    // when it is active, else read from the replica if there is one (0
    // without); none when it cannot be read.
    QCoro::Task<std::optional<std::int64_t>> unsentEdits(VaultScope scope, std::stop_token stop);
    QCoro::Task<void> confirmBody(bool saved, std::stop_token stop);
    QCoro::Task<void> completeUnlockBody(QString code, std::stop_token stop);
    QCoro::Task<void> rotateBody(std::set<QString> excluding, bool excludingUndecided, std::stop_token stop);

    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>
    activationBody(std::shared_ptr<CloudVaultClient> client, QString directory, Hook authorize, RuntimeClock clock,
                   std::stop_token stop);
    static QCoro::Task<void> stopManager(std::shared_ptr<DesktopCloudDataSessionServing> dataSession,
                                         std::shared_ptr<VaultKeyManager> manager,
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
    std::shared_ptr<DesktopCloudBindingStore> bindingStore_;
    std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins_;
    QString replicaDirectory_;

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
