#pragma once

// The encrypted data session of one unlocked account vault on this
// computer. It holds no data of its own: it ties together, for one vault
// scope, the replica and its lease, the sync engine, the vault key manager,
// the credential binding store, the runtime binding registry and a business
// reader made on first use, and runs every request in its vault session's
// exclusive frame (DesktopVaultSession::performDataOperation).
//
// The frame of one request: the request's resets (below), then
// checkActive(); then the vault session's frame with this session's
// readiness hook as the extra hook and checkActive() right before and
// after the body; then checkActive() once more. A request made after
// deactivate() fails with CloudError::sessionChanged without reaching the
// vault session; a result whose closing checks fail is dropped.
//
// Derived state: local saves, deletes, conflict resolutions and sync passes
// drop the pending runtime attempts and reset the business reader (its
// generation goes up by one, its open snapshot goes) before anything else;
// opening a business snapshot resets the reader only, a publication drops
// the attempts only. Those resets stay done when the request then fails.
//
// deactivate() is synchronous and final: the runtime attempts are dropped,
// the reader reset, and on the first call the session goes inactive, the
// lease is released (every replica call under it, the engine's included,
// fails with CloudReplicaError::stopped from then on), running waits end
// and a close of the replica starts (closed() completes with it). A sync
// report whose code is "forbidden", "reauthentication_required",
// "session_changed" or "stopped" deactivates the session itself.
//
// Made only by DesktopVaultSession::activateDataSession(), always in a
// std::shared_ptr. The vault session holds the only lasting strong
// reference; the data session refers back to it weakly, and runtime
// bindings and the reader's check hold the data session weakly
// (weak_from_this()). Destroying the session drops its pending runtime attempts.
//
// UI thread only. The key manager's reads are synchronous; replica steps run
// on the replica's thread, keyring calls on workers.

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "foundation/Completion.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

namespace tw {

class CloudReplicaActor;
class CloudReplicaLease;
class CloudSyncEngine;
class DesktopCloudBindingStore;
class DesktopCloudBusinessReader;
class DesktopCloudHostKeyPins;
class DesktopCloudPreparedBindings;
class DesktopCloudRuntimeAttempt;
class DesktopCloudRuntimeInput;
struct DesktopCloudRuntimeIndex;
class DesktopCloudRuntimePeerProof;
class DesktopCloudRuntimeRegistry;
class DesktopVaultSession;
class VaultKeyManager;

class DesktopCloudDataSession final : public DesktopCloudDataSessionServing,
                                      public std::enable_shared_from_this<DesktopCloudDataSession> {
public:
    // The account's readiness check for data work; run by the vault
    // session's frame before and after every body.
    using Hook = std::function<QCoro::Task<void>()>;

    // What the vault session's activation hands over. The engine is made
    // afterwards over the same replica and lease (setEngine()).
    struct Parts {
        std::weak_ptr<DesktopVaultSession> owner;
        TarnwickAccountSession session;
        std::shared_ptr<VaultKeyManager> manager;
        std::shared_ptr<CloudReplicaActor> store;
        std::shared_ptr<CloudReplicaLease> lease;
        Hook authorize;
        std::shared_ptr<DesktopCloudBindingStore> bindingStore;
        std::shared_ptr<DesktopCloudRuntimeRegistry> runtimeRegistry;
        // The SSH host-key pins a connection's secret is checked against
        // before it is handed out; none: no connection secret leaves.
        std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins;
    };

    explicit DesktopCloudDataSession(Parts parts);
    ~DesktopCloudDataSession() override;
    DesktopCloudDataSession(const DesktopCloudDataSession&) = delete;
    DesktopCloudDataSession& operator=(const DesktopCloudDataSession&) = delete;

    // Set once by the activation, right after construction.
    void setEngine(std::shared_ptr<CloudSyncEngine> engine);

    // --- DesktopCloudDataSessionServing ---

    bool isActive() const override { return active_; }
    void deactivate() override;
    void dropRuntimeAttempts() override;
    QCoro::Task<void> closed() override;

    QCoro::Task<CloudReplicaStatus> replicaStatus(std::stop_token stop = {}) override;
    QCoro::Task<std::vector<CloudReplicaEntry>> replicaEntries(std::optional<QString> after, int limit,
                                                               std::stop_token stop = {}) override;
    QCoro::Task<std::optional<VaultPayload>> payload(VaultObjectKind kind, QString id,
                                                     std::stop_token stop = {}) override;
    // The page and its payloads in one frame: one replica step with the
    // root keys read once.
    QCoro::Task<std::vector<ListedObject>> replicaObjects(std::optional<QString> after, int limit,
                                                          std::stop_token stop = {}) override;
    // Every page in one frame: the root keys read once, one replica step
    // per page, the session's activity checked between pages.
    QCoro::Task<std::vector<ListedObject>> replicaListing(int pageSize, std::stop_token stop = {}) override;
    // The listing and the binding plan in one frame, the root keys read
    // once for both.
    QCoro::Task<SyncListing> syncListing(int pageSize, std::set<VaultModelProtocol> supportedProtocols,
                                         std::stop_token stop = {}) override;
    QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                   std::stop_token stop = {}) override;
    QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid snapshotID, int maximumRecords,
                                                       std::int64_t maximumBytes, std::stop_token stop = {}) override;
    QCoro::Task<void> saveLocalPayload(VaultPayload payload, std::stop_token stop = {}) override;
    QCoro::Task<void> deleteLocalObject(VaultObjectKind kind, QString id, std::stop_token stop = {}) override;
    // One frame, the current root key read once, one replica step: one
    // write transaction, so either every payload is kept or none is.
    QCoro::Task<void> saveLocalPayloads(std::vector<VaultPayload> payloads, std::stop_token stop = {}) override;
    QCoro::Task<CloudSyncReport> sync(std::stop_token stop = {}) override;
    QCoro::Task<CloudBindingPlan> bindingPlan(std::stop_token stop = {}) override;
    QCoro::Task<std::vector<CloudConflictCopy>> unresolvedConflicts(std::optional<QString> after, int limit,
                                                                    std::stop_token stop = {}) override;
    QCoro::Task<void> resolveCredentialConflict(QString copyID, std::uint64_t expectedRevision,
                                                std::int64_t expectedCopyVersion,
                                                CloudCredentialConflictSelection selection,
                                                std::stop_token stop = {}) override;
    QCoro::Task<CloudConflictCopy> keepReplacedVersion(VaultPayload record, std::optional<VaultPayload> credential,
                                                       std::stop_token stop = {}) override;
    QCoro::Task<std::vector<CloudReplacedVersion>> replacedVersions(std::stop_token stop = {}) override;
    QCoro::Task<void> settleReplacedVersion(QString copyID, bool restore, std::stop_token stop = {}) override;

    // Credential bindings and runtime bindings: DesktopCloudDataSessionBindings.cpp
    // and DesktopCloudDataSessionRuntime.cpp.
    QCoro::Task<CloudBindingPlan> bindingPlan(std::set<VaultModelProtocol> supportedProtocols,
                                              std::stop_token stop = {}) override;
    QCoro::Task<DesktopCloudBindingEligibility> bindingEligibility(std::set<VaultModelProtocol> supportedProtocols,
                                                                   std::stop_token stop = {}) override;
    QCoro::Task<DesktopCloudPublishedBindings> publishBindings(std::set<VaultModelProtocol> supportedProtocols,
                                                               std::stop_token stop = {}) override;
    QCoro::Task<std::optional<DesktopCloudPublishedBindings>>
    publishedBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) override;
    QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>>
    runtimeBinding(QUuid publicationID, DesktopCloudRuntimeBindingKind kind, QString id,
                   std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) override;

    // --- the shared steps of every request ---

    // Succeeds only while this session is active and its vault session
    // exists and is active (else CloudError::sessionChanged), and `stop` is
    // not stopped (else CancellationError).
    void checkActive(const std::stop_token& stop = {}) const;
    // Every root key the key manager holds, in its epoch order; the
    // session's activity and `stop` are checked before each key. Empty when
    // the manager holds none.
    std::shared_ptr<const VaultRootKeys> rootKeys(const std::stop_token& stop = {}) const;

    // The frame of one request (after its resets): checkActive(), the vault
    // session's data frame with this session's hook and checks, then
    // checkActive() again. The body gets a token stopped by `stop`, by the
    // vault session's stop and by this session's deactivation.
    template <class T>
    using Body = std::function<QCoro::Task<T>(std::stop_token)>;
    template <class T>
    QCoro::Task<T> guarded(Body<T> body, std::stop_token stop);

    // The reader, made on first use over the replica, the lease's scope and
    // a check that holds this session weakly (CloudError::sessionChanged
    // once it is gone).
    DesktopCloudBusinessReader& businessReader();
    // Generation + 1, open snapshot dropped.
    void resetBusinessReader();

    // Every page of the replica with the payloads a listing opens, read
    // with `roots`; runs inside a guarded body.
    QCoro::Task<std::vector<ListedObject>> listPages(std::shared_ptr<const VaultRootKeys> roots, int pageSize,
                                                     std::stop_token stop);

    // --- the binding and runtime internals (DesktopCloudDataSessionBindings.cpp,
    //     DesktopCloudDataSessionRuntime.cpp) ---

    // Root keys, the replica's binding snapshot, the plan for the protocols,
    // prepared for this computer's device ID. Runs inside a guarded body.
    QCoro::Task<DesktopCloudPreparedBindings> prepareBindings(std::set<VaultModelProtocol> supportedProtocols,
                                                              std::stop_token stop);
    // cloudBindingScopeKey of the lease's scope and the account session's
    // device ID.
    QString bindingScopeKey() const;
    // The first index read and its matched entry (defined with the runtime
    // work).
    struct ResolvedRuntimeEntry;
    // Runs inside a guarded body. Without `known` the index is read from
    // the keyring before the replica's checks and once more after them.
    // With it (the index a binding was resolved from) the keyring is not
    // asked at all: the caller must compare the index in force with the one
    // returned after its own steps, as the credential read does.
    QCoro::Task<ResolvedRuntimeEntry>
    resolveRuntimeEntry(QUuid publicationID, DesktopCloudRuntimeBindingKind kind, QString id,
                        std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop,
                        std::shared_ptr<const DesktopCloudRuntimeIndex> known = nullptr);
    // What a runtime binding's beginAttempt()/readInput() forward to.
    std::shared_ptr<const DesktopCloudRuntimeAttempt> beginRuntimeAttempt(const DesktopCloudRuntimeBinding& binding,
                                                                          const QUuid& channelID);
    QCoro::Task<std::shared_ptr<DesktopCloudRuntimeInput>>
    readRuntimeInput(std::shared_ptr<const DesktopCloudRuntimeBinding> binding,
                     std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                     std::shared_ptr<DesktopCloudRuntimePeerProof> proof, std::stop_token stop = {});

    // --- the parts, for the binding and runtime work ---

    const std::weak_ptr<DesktopVaultSession>& owner() const { return owner_; }
    const TarnwickAccountSession& session() const { return session_; }
    const VaultScope& scope() const;
    const std::shared_ptr<VaultKeyManager>& manager() const { return manager_; }
    const std::shared_ptr<CloudReplicaActor>& store() const { return store_; }
    const std::shared_ptr<CloudReplicaLease>& lease() const { return lease_; }
    const std::shared_ptr<CloudSyncEngine>& engine() const { return engine_; }
    const Hook& authorize() const { return authorize_; }
    const std::shared_ptr<DesktopCloudBindingStore>& bindingStore() const { return bindingStore_; }
    const std::shared_ptr<DesktopCloudRuntimeRegistry>& runtimeRegistry() const { return runtimeRegistry_; }
    const std::shared_ptr<DesktopCloudHostKeyPins>& hostKeyPins() const { return hostKeyPins_; }
    // Whether `other` refers to this very session (a binding's owner check).
    bool isSelf(const std::weak_ptr<DesktopCloudDataSession>& other) const;

private:
    // Drops the runtime attempts and resets the reader.
    void invalidateDerivedState();
    // The frame without a result.
    QCoro::Task<void> frame(Body<void> body, std::stop_token stop);

    bool active_ = true;
    const std::weak_ptr<DesktopVaultSession> owner_;
    const TarnwickAccountSession session_;
    const std::shared_ptr<VaultKeyManager> manager_;
    const std::shared_ptr<CloudReplicaActor> store_;
    const std::shared_ptr<CloudReplicaLease> lease_;
    std::shared_ptr<CloudSyncEngine> engine_;
    const Hook authorize_;
    const std::shared_ptr<DesktopCloudBindingStore> bindingStore_;
    // Finished once the replica close that deactivate() started has ended;
    // none until then.
    std::shared_ptr<Completion<void>> stopTask_;
    const std::shared_ptr<DesktopCloudRuntimeRegistry> runtimeRegistry_;
    const std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins_;
    std::unique_ptr<DesktopCloudBusinessReader> businessReader_;
    // Stopped by deactivate(): the waits of running bodies end with it.
    std::stop_source stopSource_;
};

template <class T>
QCoro::Task<T> DesktopCloudDataSession::guarded(Body<T> body, std::stop_token stop)
{
    if constexpr (std::is_void_v<T>) {
        co_await frame(std::move(body), std::move(stop));
    } else {
        // Held outside the frame: handed out only once its closing checks
        // passed, dropped otherwise.
        auto result = std::make_shared<std::optional<T>>();
        Body<void> inner = [result, body = std::move(body)](std::stop_token token) -> QCoro::Task<void> {
            T value = co_await body(std::move(token));
            result->emplace(std::move(value));
        };
        co_await frame(std::move(inner), std::move(stop));
        T value = std::move(**result);
        co_return value;
    }
}

} // namespace tw
