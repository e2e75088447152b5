#pragma once

// The single owner of this device's vault keys for one signed-in account
// session: it holds the local keys (VaultLocalKeys) and the last control
// state it verified against them, runs every key operation that talks to
// the vault control service, and hands the sync engine the root keys under
// which objects are sealed and opened.
//
// Threading: the manager lives on the UI thread and every call is made
// there. Its key operations are coroutines; one runs at a time. While one
// is under way (`busy`), any other key operation fails at once with
// VaultKeyError::operationInProgress: nothing queues. No lock is held
// across a wait. After every wait an operation checks that the manager was
// neither stopped nor destroyed meanwhile (else VaultKeyError::scopeChanged)
// and then its stop token (CancellationError). The key store blocks: its
// calls run on a worker, in arrival order, and the manager's state changes
// only once a call has returned.
//
// Errors are VaultKeyError, the control service's CloudError and
// VaultKeyError, VaultError from the vault records, CloudReplicaError when
// a replica lease was released, and CancellationError.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudReplicaMigrationCheckpoint.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultExclusion.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultLocalKeys.h"
#include "cloud/vault/VaultMemberLog.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultRotationCandidate.h"
#include "cloud/vault/VaultUnlockRequest.h"
#include "foundation/WeakFactory.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace tw {

class SerialExecutor;

class VaultKeyManager {
public:
    // Whole seconds since 1970.
    using Clock = std::function<std::int64_t()>;

    // The manager of `session`, with the keys the store holds for it (loaded
    // on a worker). Errors: invalidMembership for an installation key that
    // is not 32 bytes, an account ID that is no UUID or a device ID that is
    // empty or longer than 128 UTF-8 bytes; storageUnavailable when the
    // store cannot be read; checkpointRejected for stored keys that break
    // the record's rules (VaultLocalKeys::checkStored). `sign` signs with
    // the installation key of `installationPublicKey`: the entries this
    // computer adds to the vault's membership log carry that signature
    // (without it, none are made).
    static QCoro::Task<std::unique_ptr<VaultKeyManager>> make(TarnwickAccountSession session,
                                                              QByteArray installationPublicKey,
                                                              std::shared_ptr<VaultKeyStore> store,
                                                              std::shared_ptr<VaultControlServing> control,
                                                              Clock now, VaultInstallationSigner sign = {});
    // Stops the manager: an operation still waiting ends with scopeChanged.
    ~VaultKeyManager();
    VaultKeyManager(const VaultKeyManager&) = delete;
    VaultKeyManager& operator=(const VaultKeyManager&) = delete;

    const TarnwickAccountSession& session() const { return session_; }
    bool isStopped() const { return stopped_; }
    bool isBusy() const { return busy_; }

    // Final: the generation moves on, the keys, the validated state and the
    // pending completion are forgotten and the busy flag cleared. Every key
    // operation after it fails with locked.
    void stop();
    // stop(), then removes the stored keys of this account and device;
    // storageUnavailable when the store fails (the manager stays stopped).
    QCoro::Task<void> deleteLocalKeys();

    // --- What the vault session reads (never throws, never waits) ---

    // The kit of a pending creation or rotation; none when stopped, without
    // keys, or for any other pending operation. After a restart it is the
    // kit stored with the pending operation. It names the membership log's
    // head this computer pinned (signed with the kit's epoch key) once it
    // pinned one, so that the file made of it pins that head on the
    // computer that recovers with it.
    std::optional<VaultRecoveryKit> pendingRecoveryKit() const;
    // The request of a pending unlock; none otherwise (and after stop).
    std::optional<VaultUnlockRequest> pendingUnlockRequest() const;
    // The kind of the pending operation; none when stopped, without keys or
    // without one.
    std::optional<VaultPendingOperation::Case> pendingOperation() const;
    // Whether local keys are held, and of which vault.
    bool hasLocalKeys() const;
    std::optional<VaultScope> localScope() const;
    // Whether the local keys pin an anchor (this device holds the vault's
    // keys, possibly still finishing an operation).
    bool hasPinnedAnchor() const;

    // The session says that the kit of `package` was shown to the user or
    // saved in this run. Only then may the pending creation or rotation that
    // keeps that kit be confirmed as saved; the mark belongs to that kit and
    // is void for any other. False (nothing marked) when no pending
    // creation or rotation keeps that kit.
    bool markRecoveryKitPresented(const VaultRecoveryPackage& package);

    // --- Reads of the sync engine (never wait; fail with locked) ---

    // The root key of the validated state's epoch, while no rotation is
    // required and no operation is pending.
    VaultRootKey currentRootKey() const;
    // The held root key of `epoch` (a validated state must exist).
    VaultRootKey rootKey(std::uint64_t epoch) const;
    // The validated state, for the manager's own session only, checked again
    // against the keys (that check's errors pass through).
    VaultControlState validatedState(const TarnwickAccountSession& session) const;
    // The epochs of all held root keys, ascending.
    std::vector<std::uint64_t> rootKeyEpochs() const;
    // The new epoch's root key while a rotation is in progress (the state
    // validated against the keys again; its errors pass through).
    VaultRootKey rotationRootKey() const;

    // --- Key operations (one at a time) ---

    // Signs and sends the completion of the rotated epoch the replica has
    // reached at `cursor` (resending an unacknowledged one unchanged), and
    // accepts the successor state. With a lease, the keys are stored only
    // while it is active (else CloudReplicaError::stopped).
    QCoro::Task<void> completeEpoch(std::int64_t cursor, bool allowsReauthentication,
                                    std::shared_ptr<CloudReplicaLease> lease = nullptr, std::stop_token stop = {});
    // Retires the root keys older than the checkpoint's epoch once the
    // service confirms the rotation finished exactly there.
    QCoro::Task<void> acceptMigrationCheckpoint(CloudReplicaMigrationCheckpoint checkpoint,
                                                std::stop_token stop = {});

    // Builds a new vault for `scope` locally and keeps it as a pending
    // creation (nothing of it is sent); returns the kit to save and the
    // statement.
    QCoro::Task<VaultCreation> createVault(VaultScope scope, std::stop_token stop = {});
    // Commits the pending creation. recoveryNotSaved when `recoverySaved` is
    // false, or when the pending kit was not presented in this run
    // (markRecoveryKitPresented).
    QCoro::Task<void> finishCreation(bool recoverySaved, std::stop_token stop = {});
    // Throws the pending creation away unless the service already has it.
    QCoro::Task<void> discardCreation(std::stop_token stop = {});

    // Fetches, verifies and accepts the control state of the local keys'
    // vault, catching up with newer key epochs first.
    QCoro::Task<void> refresh(std::shared_ptr<CloudReplicaLease> lease = nullptr, std::stop_token stop = {});

    // Starts (or returns the still valid) unlock request of this device: a
    // committed one, with a fresh value of this device's own that only the
    // commitment leaves here (an earlier request without one, which no
    // trusted computer lets in, is replaced unless it was approved).
    QCoro::Task<VaultUnlockRequest> requestUnlock(VaultScope scope, std::stop_token stop = {});
    // The code of this device's pending request, once a trusted computer
    // opened it: the first trusted value seen is kept (before this device's
    // own value is revealed) and fixes the code; none while no trusted
    // computer has opened the request (or for a request without a
    // commitment). VaultKeyError::locked without a pending request.
    QCoro::Task<std::optional<QString>> unlockCode(std::stop_token stop = {});
    // Opens the key package answering this device's pending request, after
    // the user entered its verification code.
    QCoro::Task<void> completeUnlock(VaultApproval approval, QString verificationCode, std::stop_token stop = {});
    // Opens another device's committed request on this computer: posts a
    // fresh value of this computer's own (once per request in this run),
    // then reads the exchange again. Answers the exchange once the new
    // computer's value is in and opens the request's commitment; none while
    // it is not. VaultKeyError::invalidMembership for a request without a
    // commitment, one the service changed under its ID, and one whose
    // revealed value does not open its commitment (which stays refused in
    // this run); VaultKeyError::locked without the vault's keys here.
    QCoro::Task<std::optional<VaultUnlockExchange>> openUnlockRequest(VaultUnlockRequest request,
                                                                      std::stop_token stop = {});
    // Lets another device in: seals the current root key to its request,
    // whose code over this run's exchange (openUnlockRequest) the user
    // confirmed; a request without a commitment, or one this computer has
    // not seen revealed, is VaultKeyError::invalidMembership.
    QCoro::Task<VaultApproval> approve(VaultUnlockRequest request, QString verificationCode,
                                       std::stop_token stop = {});

    // Regains membership with a recovery kit's package and secret. With the
    // log head the recovery file names (checked against the package:
    // authenticationFailed), this computer pins it: from then on it takes
    // only a log that holds that very entry there.
    QCoro::Task<VaultRecoveredKeys> recover(VaultRecoveryPackage package, VaultRecoverySecret secret,
                                            VaultScope scope, std::stop_token stop = {},
                                            std::optional<VaultRecoveryHead> head = std::nullopt);
    // Finishes a pending recovery whose submission did not complete.
    QCoro::Task<VaultRecoveredKeys> resumeRecovery(std::stop_token stop = {});

    // The members of the vault as the next epoch would treat them, in the
    // service's order (the state checked as prepareRotation checks it).
    QCoro::Task<std::vector<VaultRotationCandidate>> reviewRotation(std::stop_token stop = {});
    // The same for a state read meanwhile: checked against the keys first
    // (validate's errors; locked without keys or with an operation pending).
    std::vector<VaultRotationCandidate> memberStandings(const VaultControlState& state) const;
    // Plans the next key epoch and keeps it pending with a new recovery kit,
    // whether or not the service asks for a rotation (not while the
    // previous epoch's re-sealing runs: checkpointRejected). The root key
    // goes only to recipients (see VaultRotationCandidate) the user did not
    // leave out: `excluding` may name any member but this computer
    // (invalidMembership), and must name every member that needs a decision
    // (invalidMembership otherwise). With `excludingUndecided`, those are
    // left out as well without being named.
    QCoro::Task<VaultEpochPlan> prepareRotation(std::set<QString> excluding, bool excludingUndecided = false,
                                                std::stop_token stop = {});
    // Proposes the pending plan once its kit is saved (the same rule as
    // finishCreation), or takes over the epoch the service already moved
    // to. When the prepared root has to be dropped the operation does what
    // it must and then fails: with rotationDiscarded when the vault's
    // version moved on (the kit just confirmed opens nothing, the earlier
    // one still does), with rotationSuperseded when another device already
    // rotated (neither kit opens the vault; that device's kit does).
    QCoro::Task<void> finishRotation(bool recoverySaved, std::stop_token stop = {});

    // Vouches for another member after the user compared the code that
    // computer shows (memberCode() there) with `code`: adds its admission,
    // signed by this computer, to the vault's membership log.
    // fingerprintMismatch when the codes differ (the listed keys are not
    // that computer's), invalidMembership for a device that is not an
    // approved member, this computer, or one known revoked.
    QCoro::Task<void> confirmMember(QString deviceID, QString code, std::stop_token stop = {});
    // This computer revokes `deviceID`: it is kept as revoked here first
    // (so that no later epoch includes it, whatever happens next; also
    // while an operation is pending), then the revocation is added to the
    // vault's membership log, where the other members read it, when this
    // computer may write there now; the outcome says which
    // (VaultRevocationOutcome). Errors of the log's append pass through
    // after the local record was stored; a later refresh adds the
    // revocation again. locked without local keys.
    QCoro::Task<VaultRevocationOutcome> recordRevocation(QString deviceID, std::stop_token stop = {});
    // The revocation of `deviceID` in the membership log as verified in
    // this run; none when the log does not revoke it.
    std::optional<VaultRevocationEntry> memberRevocation(const QString& deviceID) const;
    // Whether the vault still vouches for the keys this computer holds, read
    // when a refresh refused the vault's state: none when it does (the
    // refusal had another cause), else why not (VaultExclusion). The
    // membership log is synced first (its refusals pass through), so a
    // revocation recorded on another computer counts even after a restart.
    // locked without keys of an unlocked vault.
    QCoro::Task<std::optional<VaultExclusion>> exclusion(std::stop_token stop = {});
    // How many entries of the membership log this run has verified.
    std::uint64_t verifiedMemberRecords() const { return memberLog_ ? memberLog_->length() : 0; }
    // The membership log as this run verified it; none before the first
    // read (and after stop).
    const VaultMemberLog* verifiedMemberLog() const { return memberLog_ ? &*memberLog_ : nullptr; }
    // The code another member compares before it vouches for this computer;
    // none until this computer holds the vault's keys.
    std::optional<QString> memberCode() const;
    // What a member code of `deviceID` with these keys would be under the
    // pinned anchor; none without one.
    std::optional<QString> memberCodeOf(const QString& deviceID, const QByteArray& installationPublicKey,
                                        const QByteArray& wrappingPublicKey) const;

    // The split in the membership log this computer met (stored with its
    // keys, so it stands across restarts); none while it met none. While
    // it stands (and was not confirmed away) this computer prepares and
    // finishes no rotation, approves and confirms nobody, and hands the
    // sync engine no key to seal under: all fail with historyForked.
    std::optional<VaultHistoryFork> historyFork() const;
    // The code of the log head this computer holds (the one it pinned),
    // which another computer's vault window shows for its own; none
    // without keys of an unlocked vault.
    std::optional<QString> historyCode() const;
    // The user compared this computer's history code with another
    // computer's: equal lets this computer go on (the split is kept as
    // confirmed, and the same split met again stops nothing), different
    // keeps it stopped and says so. locked without a split.
    QCoro::Task<void> confirmHistory(bool codesMatch, std::stop_token stop = {});

private:
    VaultKeyManager(TarnwickAccountSession session, QByteArray installationPublicKey,
                    std::shared_ptr<VaultKeyStore> store, std::shared_ptr<VaultControlServing> control, Clock now,
                    VaultInstallationSigner sign);

    class Operation;
    friend class Operation;

    // Checks (synchronous).
    void checkedKeys(const VaultScope& scope) const;
    // A request of this device, current, with `commitment` (none: one
    // without a commitment).
    void checkUnlockRequest(const VaultUnlockRequest& request, const VaultScope& scope,
                            const VaultDeviceWrappingKey& wrappingKey, const QByteArray& commitment = {}) const;
    void verify(const VaultControlState& state, const VaultLocalKeys& keys) const;
    void validate(const VaultControlState& state, const VaultLocalKeys& keys) const;
    bool listsThisDeviceApproved(const VaultControlState& state) const;
    // Pins in `keys` the log at the approver's admission of this computer
    // that `approval` carries (memberRecordsRefused without a sound one).
    void pinAdmission(const VaultApproval& approval, VaultLocalKeys& keys) const;
    std::int64_t clockForRequest() const;
    const VaultRecoveryPackage* presentableKitPackage() const;
    bool kitWasPresented() const;

    // Steps that wait (key store or control service).
    QCoro::Task<void> persist(VaultLocalKeys keys, std::shared_ptr<CloudReplicaLease> lease, Operation& operation);
    QCoro::Task<void> acceptState(VaultControlState state, bool clearingPending,
                                  std::shared_ptr<CloudReplicaLease> lease, Operation& operation);
    // The epoch catch-up: extends `keys` plan by plan up to the state's
    // epoch, storing the keys after each plan; `reached`, when given,
    // collects the devices the plans taken sealed their roots to.
    QCoro::Task<void> openPackage(VaultLocalKeys& keys, const VaultControlState& state,
                                  std::shared_ptr<CloudReplicaLease> lease, Operation& operation,
                                  std::set<QString>* reached = nullptr);
    // The members' standings in `state` (validated against `keys`), from
    // the membership log as synced for it.
    std::vector<VaultRotationCandidate> standings(const VaultControlState& state, const VaultLocalKeys& keys) const;
    // Reads and verifies the membership log up to where `state` says it
    // stands (only entries not verified in this run), and checks it against
    // the pin of `keys`: memberRecordsRefused or memberRecordsRolledBack.
    QCoro::Task<void> syncMemberLog(const VaultControlState& state, const VaultLocalKeys& keys, Operation& operation);
    // The control state of the loaded keys' vault, validated against them,
    // with the membership log synced to it (locked without a state).
    QCoro::Task<VaultControlState> syncedState(Operation& operation);
    // Copies the verified log's place into `keys` (when it moved on).
    void pinMemberLog(VaultLocalKeys& keys) const;
    // The log as this computer verified it, as a plan made now names it.
    VaultPlanOrigin planOrigin() const;
    // Whether `keys` hold a split the user confirmed as this computer's
    // history at their highest epoch (the move's entry is on the other).
    static bool missesConfirmedMove(const VaultLocalKeys& keys);
    // historyForked while `keys` hold a split that stops sealing.
    static void refuseWhileSplit(const VaultLocalKeys& keys);
    // Stores `split` with the keys (a split met again keeps how the user
    // confirmed it), then fails with historyForked, unless the user
    // confirmed that very split as one history: then it returns.
    QCoro::Task<void> meetSplit(VaultHistoryFork split, VaultLocalKeys& keys, Operation& operation);
    // Whether `plan` was made under the head of the log as verified for
    // `keys` (synced up to the plan's epoch): meetSplit when not;
    // checkpointRejected for a plan that names no head once plans here do.
    QCoro::Task<void> checkPlanOrigin(const VaultEpochPlan& plan, VaultLocalKeys& keys, Operation& operation);
    // The entries this computer owes the log after accepting `state`: the
    // first ones of a vault that has none, revocations it knows and the
    // log does not, a new wrapping key of its own.
    QList<VaultMemberRecord> owedRecords(const VaultControlState& state, const VaultLocalKeys& keys) const;
    // An entry by this computer at the log's end (after `before` more of
    // its own), under the current epoch's key (or `epochKey` of `epoch`).
    VaultMemberRecord makeRecord(VaultMemberRecord::Kind kind, const VaultMemberRecord::Subject& subject,
                                 const VaultLocalKeys& keys, const QList<VaultMemberRecord>& before) const;
    VaultMemberRecord makeRecord(VaultMemberRecord::Kind kind, const VaultMemberRecord::Subject& subject,
                                 const VaultLocalKeys& keys, const QList<VaultMemberRecord>& before,
                                 const VaultRootKey& root) const;
    // Whether this computer may add entries: it signs, and the log admits
    // it (or holds nothing yet).
    bool writesMemberLog(const VaultLocalKeys& keys) const;
    // Whether the vault's log revokes this computer, read when the state is
    // refused: the state as the service has it (not checked against the
    // keys, which refused it), the log synced to it.
    QCoro::Task<bool> logRevokesThisComputer(Operation& operation);
    // What this computer owes the log after adopting `state`, handed over
    // quietly (a failure is tried again at the next refresh).
    QCoro::Task<void> startMemberLog(const VaultControlState& state, Operation& operation);
    // Hands entries to the service and takes its answer as the adopted state
    // (when it is that very version); `quietly`, a failure is dropped.
    QCoro::Task<void> appendRecords(QList<VaultMemberRecord> records, bool quietly, Operation& operation);
    VaultApproval buildPackage(const QString& deviceID, const QByteArray& installationPublicKey,
                               const QByteArray& wrappingPublicKey, const VaultRootKey& root,
                               const VaultScope& scope) const;

    const TarnwickAccountSession session_;
    const QByteArray installationPublicKey_;
    const std::shared_ptr<VaultKeyStore> store_;
    const std::shared_ptr<VaultControlServing> control_;
    const Clock now_;
    // The key store's calls, one at a time in arrival order.
    const std::shared_ptr<SerialExecutor> storeQueue_;

    std::optional<VaultLocalKeys> keys_;
    std::optional<VaultControlState> validatedState_;
    std::uint64_t generation_ = 0;
    bool busy_ = false;
    std::optional<VaultEpochCompletion> pendingCompletion_;
    bool stopped_ = false;
    // The package of the kit shown or saved in this run (see
    // markRecoveryKitPresented).
    std::optional<VaultRecoveryPackage> presentedKit_;
    // The membership log as verified in this run (entries are checked once).
    std::optional<VaultMemberLog> memberLog_;
    // Set while the log is read again with the signatures below the pin
    // checked too (a pinned entry that did not match).
    bool verifyBelowPin_ = false;
    // Other devices' committed requests this computer opened in this run,
    // by request ID: the request as opened, this computer's value and the
    // new computer's once taken; `refused` once a revealed value did not
    // open the commitment.
    struct UnlockOpening {
        VaultUnlockRequest request;
        VaultUnlockExchange exchange;
        bool refused = false;
    };
    static constexpr std::size_t maximumOpenings = 16;
    std::map<QString, UnlockOpening> openings_;
    const VaultInstallationSigner sign_;

    WeakFactory<VaultKeyManager> weak_{this}; // last member
};

} // namespace tw
