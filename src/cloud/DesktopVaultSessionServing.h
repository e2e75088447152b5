#pragma once

// The vault session as the vault window's coordinator drives it: one
// account session's vault on this computer. Every call runs on the UI
// thread; every asynchronous one is the session's exclusive operation (a
// second one while it runs fails at once with
// VaultKeyError::operationInProgress, nothing queues) and fails with
// CloudError::sessionChanged once the session is no longer active. Failures
// are VaultKeyError, VaultError, CloudError, DesktopCloudFeatureUnavailable
// or transport errors; the coordinator turns them into notices.

#include "cloud/vault/VaultExclusion.h"
#include "cloud/vault/VaultHistoryFork.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRotationCandidate.h"
#include "cloud/vault/VaultUnlockRequest.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace tw {

// What the vault screens show of the vault. The case order is the case index.
enum class DesktopVaultPhase {
    notCreated,
    locked,
    pendingUnlock,
    // A new vault's recovery package waits to be saved and confirmed.
    creationBackup,
    // A rotation's new recovery package waits to be saved and confirmed.
    rotationBackup,
    pendingRecovery,
    unlocked,
    // Device membership or the key version changed; a rotation is due.
    rotationRequired,
    migrationRequired,
    // This computer holds keys the vault no longer vouches for (see
    // `exclusion`): it uses none of them; it may ask to be let in again with
    // fresh keys or remove them.
    excluded,
    // The vault's membership log has split (see `split`): this computer
    // seals nothing until the user compared its history code with another
    // computer's and found them equal.
    historySplit,
};

struct DesktopVaultSnapshot {
    DesktopVaultPhase phase = DesktopVaultPhase::notCreated;
    // This computer's own pending unlock request (its code: requestCode).
    std::optional<VaultUnlockRequest> request;
    // Other devices' requests waiting for an approval, in the vault's order.
    std::vector<VaultUnlockRequest> requests;
    // While unlocked or a rotation is due: the members as this computer
    // judges them (the service's order), and the code another member
    // compares before it vouches for this computer.
    std::vector<VaultRotationCandidate> members;
    std::optional<QString> memberCode;
    // In phase excluded: why, and when the vault's log revoked this
    // computer, who did and when.
    std::optional<VaultExclusion> exclusion;
    std::optional<VaultRevocationEntry> revokedBy;
    // In phase excluded: the edits this computer made that never reached
    // the vault (its replica's pending ones), which a removal of its vault
    // material drops; none when that could not be read.
    std::optional<std::int64_t> unsentEdits;
    // In phase historySplit: where this computer's history and the other
    // one part. While unlocked, a rotation is due or the log has split:
    // the code of the log head this computer holds, which the user
    // compares with another computer's.
    std::optional<VaultHistoryFork> split;
    std::optional<QString> historyCode;
    // In phase pendingUnlock: the code of this computer's request once a
    // trusted computer has opened it (none before: the code covers that
    // computer's value as well).
    std::optional<QString> requestCode;

    friend bool operator==(const DesktopVaultSnapshot&, const DesktopVaultSnapshot&) = default;
};

// completeUnlock() before any approval for this computer's request: the
// service has no key package for it yet (nothing was changed).
struct VaultApprovalNotYetGiven : std::exception {
    const char* what() const noexcept override { return "approvalNotYetGiven"; }
};

class DesktopVaultSessionServing {
public:
    virtual ~DesktopVaultSessionServing() = default;

    // This computer's keys and pending operation, the service's control
    // state and this computer's unlock request, as one snapshot.
    virtual QCoro::Task<DesktopVaultSnapshot> refresh() = 0;
    // Creates the vault with a new recovery kit, which then waits for its
    // backup (phase creationBackup).
    virtual QCoro::Task<void> createVault() = 0;
    // The kit of a pending creation or rotation that waits for its backup.
    virtual QCoro::Task<std::optional<VaultRecoveryKit>> pendingRecoveryKit() = 0;
    // The user's word that the pending kit is saved (or not), handed to the
    // pending creation or rotation; VaultKeyError::locked without one.
    virtual QCoro::Task<void> confirmRecoveryBackup(bool saved) = 0;
    // Starts (or renews, or checks) this computer's unlock request.
    virtual QCoro::Task<void> requestUnlock() = 0;
    // Opens the vault with the approval addressed to this computer's
    // request; `code` is that request's own code (the trusted computer is
    // the one that compares it with what the user typed there).
    virtual QCoro::Task<void> completeUnlock(QString code) = 0;
    // Opens another device's request on this computer (its fresh value
    // goes to the service) and reads how far the exchange has come: the
    // exchange once the new computer revealed a value that opens its
    // commitment, none while it has not. VaultKeyError::invalidMembership
    // for a request no code of this computer may let in (one without a
    // commitment, or whose revealed value does not open it).
    virtual QCoro::Task<std::optional<VaultUnlockExchange>> openRequest(VaultUnlockRequest request) = 0;
    // Approves another device's request after the user compared its code.
    virtual QCoro::Task<void> approve(VaultUnlockRequest request, QString code) = 0;
    virtual QCoro::Task<void> recover(VaultRecoveryKit kit) = 0;
    // Checks the receipt of a pending recovery and continues it.
    virtual QCoro::Task<void> continueRecovery() = 0;
    // Prepares a new key epoch with a new kit (phase rotationBackup), at any
    // time the vault is unlocked (not while the last epoch's re-sealing
    // runs). The new key goes only to members the vault's log vouches for
    // and the user did not leave out; `excluding` names the members the
    // user left out, among them every one that needs a decision.
    virtual QCoro::Task<void> rotate(std::set<QString> excluding) = 0;
    // The same right after this computer revoked `deviceID`: it and every
    // member that needs a decision are left out. Answers the members left
    // out besides the revoked one.
    virtual QCoro::Task<std::vector<QString>> rotateWithout(QString deviceID) = 0;
    // This computer revokes `deviceID` in the vault: kept here as revoked,
    // then added to the vault's membership log when this computer may write
    // there now; the outcome says whether it did (VaultRevocationOutcome).
    // VaultKeyError::locked while this computer holds no vault keys.
    virtual QCoro::Task<VaultRevocationOutcome> recordRevocation(QString deviceID) = 0;
    // Vouches for an unconfirmed member after the user compared the code
    // that computer shows with `code` (normalized, 24 hex characters).
    virtual QCoro::Task<void> confirmMember(QString deviceID, QString code) = 0;
    // The user compared this computer's history code with another
    // computer's: equal lets this computer go on, different keeps it
    // stopped (VaultKeyManager::confirmHistory). VaultKeyError::locked
    // without a split.
    virtual QCoro::Task<void> confirmHistory(bool codesMatch) = 0;
    // Abandons this computer's creation unless the service committed it.
    virtual QCoro::Task<void> abandonCreation() = 0;
    // Deletes this computer's vault keys and pending progress for the
    // account; cloud data, guest data and other devices are untouched.
    virtual QCoro::Task<void> removeLocalKeys() = 0;
    // Deletes all this computer keeps of the account's vault, as the
    // account's erasure after a deletion does (DesktopCloudAccountErasure):
    // the credential bindings published from it, its local replica and
    // then the vault keys. The sign-in and the servers, model profiles and
    // conversations kept outside the replica stay; so do cloud data and
    // other devices. The session stops afterwards, whatever the outcome.
    virtual QCoro::Task<void> removeLocalMaterial() = 0;
    // Marks the session inactive, deactivates its data session and stops
    // its key manager.
    virtual void stop() = 0;
};

} // namespace tw
