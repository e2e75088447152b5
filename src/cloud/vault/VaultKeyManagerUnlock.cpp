// Letting a device in through another device's approval: this device's
// unlock request, the opening of the key package that answers it, and the
// approval of another device's request.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultMembership.h"

#include <algorithm>

namespace tw {

QCoro::Task<VaultUnlockRequest> VaultKeyManager::requestUnlock(VaultScope scope, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    checkedKeys(scope);
    if (keys_ && keys_->pinnedAnchor)
        throw VaultKeyError::operationInProgress();

    const std::shared_ptr<VaultControlServing> control = control_;
    if (keys_ && keys_->pending) {
        const VaultUnlockRequest* pending = keys_->pending->unlockRequest();
        if (!pending)
            throw VaultKeyError::operationInProgress();
        const VaultUnlockRequest held = *pending;
        const std::optional<VaultControlState> state = co_await control->state(scope, operation.stop());
        if (!state)
            throw VaultKeyError::locked();
        VaultKeyManager& self = operation.resume();
        state->validate();
        if (!(state->scope == scope))
            throw VaultKeyError::scopeChanged();
        // Approved already (even if expired since), or still current: the
        // same request; only an expired, unapproved one is replaced.
        if (self.listsThisDeviceApproved(*state) || self.now_() < held.expiresAt)
            co_return held;
    }

    VaultKeyManager& self = operation.alive();
    // The wrapping key is stored before anything is sent, so a failed upload
    // leaves it for the next attempt.
    VaultLocalKeys keys = self.keys_ ? self.keys_->duplicate() : VaultLocalKeys::fresh(scope, self.session_.deviceID);
    const QByteArray wrappingPublicKey = keys.wrappingKey.publicKeyData();
    co_await self.persist(std::move(keys), nullptr, operation);

    co_await control->publishDeviceKey(scope, wrappingPublicKey, operation.stop());
    operation.resume();
    const VaultUnlockRequest request = co_await control->requestUnlock(scope, wrappingPublicKey, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    resumed.checkUnlockRequest(request, scope, resumed.keys_->wrappingKey);

    VaultLocalKeys waiting = resumed.keys_->duplicate();
    waiting.pending = VaultPendingOperation::unlock(request);
    co_await resumed.persist(std::move(waiting), nullptr, operation);
    co_return request;
}

QCoro::Task<void> VaultKeyManager::completeUnlock(VaultApproval approval, QString verificationCode,
                                                  std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->pending || !keys_->pending->unlockRequest())
        throw VaultKeyError::locked();
    const VaultUnlockRequest pending = *keys_->pending->unlockRequest();
    if (!VaultMemberCodes::sameCode(verificationCode, pending.verificationCode()))
        throw VaultKeyError::fingerprintMismatch();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> fetched = co_await control->state(keys_->scope, operation.stop());
    if (!fetched)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    const VaultControlState& state = *fetched;
    self.verify(state, *self.keys_);

    VaultLocalKeys keys = self.keys_->duplicate();
    if (approval.request == pending) {
        // The package answers the pending request.
        VaultMembership::verifyApproval(approval, pending.authorizationPublicKey);
        if (keys.wrappingKey.publicKeyData() != pending.wrappingPublicKey)
            throw VaultKeyError::invalidMembership();
        VaultRootKey root = VaultMembership::openSealedRoot(approval, keys.wrappingKey);
        if (VaultCrypto::authorizationPublicKey(root, pending.scope) != pending.authorizationPublicKey)
            throw VaultKeyError::invalidMembership();
        keys.roots.clear();
        keys.roots.push_back(std::move(root));
        keys.pinnedAnchor = pending.authorizationPublicKey;
        keys.highestEpoch = pending.keyEpoch;
        keys.pending.reset();
        self.pinAdmission(approval, keys);
        co_await self.persist(keys.duplicate(), nullptr, operation);
    } else {
        // The package answers a newer request of this device, made after the
        // vault's epoch moved on: its root keys come from the catch-up.
        const VaultUnlockRequest& answered = approval.request;
        if (!(pending.keyEpoch < state.keyEpoch) || !(answered.scope == pending.scope)
            || answered.recipientDeviceID != self.session_.deviceID
            || answered.installationPublicKey != self.installationPublicKey_
            || answered.wrappingPublicKey != keys.wrappingKey.publicKeyData() || answered.keyEpoch != state.keyEpoch)
            throw VaultKeyError::invalidMembership();
        VaultMembership::verifyApproval(approval, state.authorizationPublicKey);
        keys.roots.clear();
        keys.pinnedAnchor = pending.authorizationPublicKey;
        keys.highestEpoch = pending.keyEpoch;
        self.pinAdmission(approval, keys);
    }

    co_await self.openPackage(keys, state, nullptr, operation);
    VaultKeyManager& resumed = operation.alive();
    resumed.validate(state, keys);
    keys.highestVersion = state.version;
    keys.pending.reset();
    co_await resumed.persist(std::move(keys), nullptr, operation);
    operation.alive().validatedState_ = state;
}

void VaultKeyManager::pinAdmission(const VaultApproval& approval, VaultLocalKeys& keys) const
{
    // Without its approver's entry a newcomer could be shown any log that
    // is well signed (one cut before a revocation, or none at all, as in a
    // vault older than its log): it takes none.
    if (!approval.memberRecord)
        throw VaultKeyError::memberRecordsRefused();
    const VaultMemberRecord& record = *approval.memberRecord;
    if (record.kind != VaultMemberRecord::Kind::admission || !record.wellFormed() || !(record.scope == keys.scope)
        || record.aboutItsSigner() || record.subjectDeviceID != session_.deviceID
        || record.subjectInstallationPublicKey != installationPublicKey_
        || record.subjectWrappingPublicKey != keys.wrappingKey.publicKeyData()
        || record.keyEpoch != approval.request.keyEpoch
        || record.authorizationPublicKey != approval.authorizationPublicKey || !record.signaturesHold())
        throw VaultKeyError::memberRecordsRefused();
    keys.memberRecordCount = record.sequence + 1;
    keys.memberRecordHead = record.digest();
}

QCoro::Task<VaultApproval> VaultKeyManager::approve(VaultUnlockRequest request, QString verificationCode,
                                                    std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    validatedState_.reset();
    if (!keys_)
        throw VaultKeyError::locked();
    const VaultRootKey* current = keys_->root(keys_->highestEpoch);
    if (!current || keys_->pending)
        throw VaultKeyError::locked();
    // While the log is split, nobody is let in.
    refuseWhileSplit(*keys_);
    if (!(request.scope == keys_->scope) || request.keyEpoch != current->keyEpoch() || !keys_->pinnedAnchor
        || *keys_->pinnedAnchor != request.authorizationPublicKey || keys_->hasApprovedRequest(request.requestID))
        throw VaultKeyError::invalidMembership();
    // A revocation is final: a device revoked here is never let in again,
    // whatever request the service lists for it.
    if (keys_->revokedDevices.contains(request.recipientDeviceID))
        throw VaultKeyError::memberRevoked();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    self.validate(*state, *self.keys_);
    if (state->rotationRequired)
        throw VaultKeyError::invalidMembership();
    // The log as it stands, so that the newcomer's admission continues it.
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    // A computer the log revokes lets nobody in.
    VaultKeyManager& synced = operation.alive();
    synced.verify(*state, *synced.keys_);
    if ((self.memberLog_ && self.memberLog_->isRevoked(request.recipientDeviceID))
        || std::any_of(state->members.begin(), state->members.end(), [&](const VaultControlMember& m) {
               return m.deviceID == request.recipientDeviceID && m.status == VaultMemberStatus::revoked;
           }))
        throw VaultKeyError::memberRevoked();
    const auto member = std::find_if(state->members.begin(), state->members.end(), [&](const VaultControlMember& m) {
        return m.deviceID == request.recipientDeviceID;
    });
    if (member == state->members.end() || member->status != VaultMemberStatus::pending
        || member->installationPublicKey != request.installationPublicKey
        || member->wrappingPublicKey != request.wrappingPublicKey)
        throw VaultKeyError::invalidMembership();
    const VaultControlMember requester = *member;

    const VaultRootKey* root = self.keys_->root(self.keys_->highestEpoch);
    if (!root)
        throw VaultKeyError::locked();
    VaultApproval approval = VaultMembership::approve(request, verificationCode, *root, self.now_());

    // What this computer owes the log goes first; then the newcomer's
    // admission, signed here after the user compared its code, travels
    // with the approval: the service takes both or neither, and the
    // newcomer pins the log at that entry. A computer that cannot write the
    // log (one the log does not admit, or a log the service would not let
    // it start) lets nobody in: the newcomer takes no package without it.
    co_await self.startMemberLog(*state, operation);
    VaultKeyManager& admitting = operation.alive();
    if (!admitting.writesMemberLog(*admitting.keys_) || admitting.memberLog_->length() == 0)
        throw VaultKeyError::invalidMembership();
    approval.memberRecord = admitting.makeRecord(
        VaultMemberRecord::Kind::admission,
        {requester.deviceID, requester.installationPublicKey, requester.wrappingPublicKey}, *admitting.keys_, {});

    const VaultControlState next = co_await control->approveUnlockRequest(approval, state->version, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    resumed.validate(next, *resumed.keys_);
    const bool admitted = std::any_of(next.members.begin(), next.members.end(), [&](const VaultControlMember& m) {
        return m.deviceID == requester.deviceID && m.status == VaultMemberStatus::approved
            && m.installationPublicKey == requester.installationPublicKey
            && m.wrappingPublicKey == requester.wrappingPublicKey;
    });
    if (!admitted)
        throw VaultKeyError::invalidMembership();

    VaultLocalKeys keys = resumed.keys_->duplicate();
    keys.recordApprovedRequest(request.requestID, request.expiresAt, resumed.now_());
    keys.highestVersion = next.version;
    // The admission continues the verified log (a later refresh reads it
    // from the service otherwise).
    if (approval.memberRecord && resumed.memberLog_ && resumed.memberLog_->scope() == keys.scope) {
        try {
            resumed.memberLog_->extend({*approval.memberRecord}, keys.highestEpoch, {});
        } catch (const VaultKeyError&) {
        }
        resumed.pinMemberLog(keys);
    }
    co_await resumed.persist(std::move(keys), nullptr, operation);
    operation.alive().validatedState_ = next;
    co_return approval;
}

} // namespace tw
