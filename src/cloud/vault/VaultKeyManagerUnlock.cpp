// Letting a device in through another device's approval: this device's
// unlock request, the opening of the key package that answers it, and the
// approval of another device's request.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultSecretBytes.h"

#include <algorithm>

namespace tw {

namespace {

// A fresh random value of this computer's for one request's exchange.
QByteArray freshExchangeValue()
{
    return VaultSecretBytes::random(VaultUnlockExchange::valueBytes).view().toByteArray();
}

} // namespace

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
        // same request; an expired, unapproved one is replaced, and so is
        // one without a commitment, which no trusted computer lets in.
        if (self.listsThisDeviceApproved(*state) || (held.isCommitted() && self.now_() < held.expiresAt))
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
    // This computer's own value: only its commitment goes out now; the
    // value follows once a trusted computer has given its own (unlockCode).
    const QByteArray newcomerValue = freshExchangeValue();
    const QByteArray commitment = VaultUnlockRequest::commitmentTo(newcomerValue);
    const VaultUnlockRequest request =
        co_await control->requestUnlock(scope, wrappingPublicKey, commitment, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    resumed.checkUnlockRequest(request, scope, resumed.keys_->wrappingKey, commitment);

    VaultLocalKeys waiting = resumed.keys_->duplicate();
    waiting.pending = VaultPendingOperation::unlock(request, VaultUnlockExchange{std::nullopt, newcomerValue});
    co_await resumed.persist(std::move(waiting), nullptr, operation);
    co_return request;
}

QCoro::Task<std::optional<QString>> VaultKeyManager::unlockCode(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->pending || !keys_->pending->unlockRequest())
        throw VaultKeyError::locked();
    const VaultUnlockRequest request = *keys_->pending->unlockRequest();
    VaultUnlockExchange exchange = *keys_->pending->unlockExchange();
    if (!request.isCommitted())
        co_return std::nullopt;
    if (!exchange.newcomerValue)
        throw VaultKeyError::invalidMembership();

    const std::shared_ptr<VaultControlServing> control = control_;
    const VaultUnlockExchange shown =
        co_await control->unlockExchange(request.scope, request.requestID, operation.stop());
    VaultKeyManager& self = operation.resume();
    if (!exchange.trustedValue) {
        if (!shown.trustedValue)
            co_return std::nullopt;
        if (shown.trustedValue->size() != VaultUnlockExchange::valueBytes)
            throw VaultKeyError::invalidMembership();
        // The first trusted value seen fixes this computer's code, and is
        // kept before this computer's own value goes out: whatever the
        // service shows later, the code stays.
        exchange.trustedValue = shown.trustedValue;
        VaultLocalKeys keys = self.keys_->duplicate();
        keys.pending = VaultPendingOperation::unlock(request, exchange);
        co_await self.persist(std::move(keys), nullptr, operation);
    }
    if (shown.newcomerValue != exchange.newcomerValue) {
        co_await control->revealUnlockValue(request.scope, request.requestID, *exchange.newcomerValue,
                                            operation.stop());
        operation.resume();
    }
    co_return request.verificationCode(exchange);
}

QCoro::Task<std::optional<VaultUnlockExchange>> VaultKeyManager::openUnlockRequest(VaultUnlockRequest request,
                                                                                   std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->pinnedAnchor || !keys_->root(keys_->highestEpoch) || keys_->pending)
        throw VaultKeyError::locked();
    // A request without a commitment could be one of two the service
    // searched for to share a code: nobody is let in with one.
    request.validate(now_(), false);
    if (!request.isCommitted() || !(request.scope == keys_->scope))
        throw VaultKeyError::invalidMembership();
    const QString id = request.requestID.toLower();
    for (auto it = openings_.begin(); it != openings_.end();)
        it = it->second.request.expiresAt <= now_() ? openings_.erase(it) : std::next(it);
    auto found = openings_.find(id);
    if (found != openings_.end()) {
        if (found->second.refused || !(found->second.request == request))
            throw VaultKeyError::invalidMembership();
        // A copy: the task's result is moved from what co_return names.
        if (found->second.exchange.complete())
            co_return VaultUnlockExchange(found->second.exchange);
    }
    if (found == openings_.end() && openings_.size() >= maximumOpenings)
        throw VaultKeyError::operationInProgress();

    const std::shared_ptr<VaultControlServing> control = control_;
    VaultUnlockExchange shown;
    if (found == openings_.end()) {
        // This computer's value, fresh for this request and made only now:
        // the request (and its commitment) was settled before it existed.
        UnlockOpening opening{request, {}, false};
        opening.exchange.trustedValue = freshExchangeValue();
        const QByteArray trusted = *opening.exchange.trustedValue;
        openings_.insert_or_assign(id, std::move(opening));
        shown = co_await control->openUnlockRequest(request.scope, id, trusted, operation.stop());
    } else {
        const QByteArray trusted = *found->second.exchange.trustedValue;
        shown = co_await control->unlockExchange(request.scope, id, operation.stop());
        // The first post of this computer's value may not have arrived:
        // the same value goes again (never a new one).
        if (!shown.trustedValue) {
            operation.resume();
            shown = co_await control->openUnlockRequest(request.scope, id, trusted, operation.stop());
        }
    }
    VaultKeyManager& self = operation.resume();
    const auto opening = self.openings_.find(id);
    if (opening == self.openings_.end() || !(opening->second.request == request))
        throw VaultKeyError::invalidMembership();
    if (!shown.newcomerValue)
        co_return std::nullopt;
    // This computer's own value stands, whatever the service shows as the
    // trusted one; the new computer's must open its commitment.
    VaultUnlockExchange taken = opening->second.exchange;
    taken.newcomerValue = shown.newcomerValue;
    if (!taken.complete() || VaultUnlockRequest::commitmentTo(*taken.newcomerValue) != request.commitment) {
        opening->second.refused = true;
        throw VaultKeyError::invalidMembership();
    }
    opening->second.exchange = taken;
    co_return taken;
}

QCoro::Task<void> VaultKeyManager::completeUnlock(VaultApproval approval, QString verificationCode,
                                                  std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->pending || !keys_->pending->unlockRequest())
        throw VaultKeyError::locked();
    const VaultUnlockRequest pending = *keys_->pending->unlockRequest();
    // A committed request has its code only once both values are in.
    const VaultUnlockExchange& exchange = *keys_->pending->unlockExchange();
    if (pending.isCommitted() && !exchange.complete())
        throw VaultKeyError::fingerprintMismatch();
    if (!VaultMemberCodes::sameCode(verificationCode, pending.verificationCode(exchange)))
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
    if (!request.isCommitted())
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
    // Only a committed request this computer opened and saw revealed: its
    // code covers a value of this computer's that did not exist when the
    // request was settled.
    const auto opened = self.openings_.find(request.requestID.toLower());
    if (opened == self.openings_.end() || opened->second.refused || !(opened->second.request == request)
        || !opened->second.exchange.complete())
        throw VaultKeyError::invalidMembership();
    const VaultUnlockExchange exchange = opened->second.exchange;
    VaultApproval approval = VaultMembership::approve(request, verificationCode, *root, self.now_(), exchange);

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

    resumed.openings_.erase(request.requestID.toLower());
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
