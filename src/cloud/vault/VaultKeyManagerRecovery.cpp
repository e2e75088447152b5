// Regaining membership with the recovery kit, and finishing a recovery
// whose submission did not complete.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberRecovery.h"
#include "cloud/vault/VaultMembership.h"

namespace tw {

// Rebuilds this device's vault keys from a recovery package and its secret, then has the service
// take the device back as a member. The package is first held against the control state, and its
// root key is opened; with that root the device approves its own unlock request. The resulting
// statement is stored as the pending operation before it is sent, so resumeRecovery can adopt a
// result whose answer was lost or send the same statement again. Both methods share keys_, change
// it through copies, and take the manager back from operation.resume() after waiting on the
// service before they touch its members.
QCoro::Task<VaultRecoveredKeys> VaultKeyManager::recover(VaultRecoveryPackage package, VaultRecoverySecret secret,
                                                         VaultScope scope, std::stop_token stop,
                                                         std::optional<VaultRecoveryHead> head)
{
    Operation operation(*this, std::move(stop));
    checkedKeys(scope);
    // There is one pending slot, and the recovery stored below overwrites it. A creation or
    // rotation in it would be lost, so those block; a waiting unlock or an earlier recovery is
    // simply replaced.
    if (keys_ && keys_->pending
        && (keys_->pending->kind() == VaultPendingOperation::Case::creation
            || keys_->pending->kind() == VaultPendingOperation::Case::rotation))
        throw VaultKeyError::operationInProgress();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    state->validate();
    if (!(state->scope == scope) || state->keyEpoch != package.keyEpoch || state->recoveryVersion != package.version)
        throw VaultKeyError::checkpointRejected();
    if (self.keys_ && self.keys_->pinnedAnchor && *self.keys_->pinnedAnchor != package.authorizationPublicKey)
        throw VaultKeyError::checkpointRejected();
    VaultRecovery::verifySignature(package);
    if (head)
        VaultRecovery::verifyHead(package, *head);
    // Equal epochs pass, older ones do not: with highestEpoch at 5, a state and package that agree
    // on epoch 4 are still refused.
    if (!(package.scope == scope) || (self.keys_ && state->keyEpoch < self.keys_->highestEpoch))
        throw VaultKeyError::checkpointRejected();

    // Open the root key with the secret and prove it is the package's.
    // (Everything openPackage compares before it decrypts was checked above,
    // so what it refuses now is the secret or the sealed bytes.)
    std::optional<VaultRootKey> recovered;
    recovered.emplace(VaultRecovery::openPackage(package, secret, scope, package.authorizationPublicKey,
                                                 state->keyEpoch, package.version));
    if (recovered->keyEpoch() != state->keyEpoch
        || VaultCrypto::authorizationPublicKey(*recovered, scope) != package.authorizationPublicKey)
        throw VaultKeyError::authenticationFailed();
    // Epoch and recovery version can match while the state names another authorization key.
    // Without this check the device would pin an anchor the service's state does not carry.
    if (state->authorizationPublicKey != package.authorizationPublicKey)
        throw VaultKeyError::checkpointRejected();

    VaultLocalKeys keys = self.keys_ ? self.keys_->duplicate() : VaultLocalKeys::fresh(scope, self.session_.deviceID);
    // The head the recovery file names is pinned before anything is sent:
    // a log cut before it, or of another branch, is refused from now on.
    // (A file made before files named a head pins nothing.)
    if (head && head->count > keys.memberRecordCount) {
        // Count and head change together and only forward: with 12 records pinned, a head at 15
        // replaces both, while one at 9 or 12 changes nothing.
        keys.memberRecordCount = head->count;
        keys.memberRecordHead = head->head;
    }
    const QByteArray wrappingPublicKey = keys.wrappingKey.publicKeyData();
    // Stored before the public half goes out, so an attempt that fails later leaves the same
    // wrapping key for the next one.
    co_await self.persist(std::move(keys), nullptr, operation);

    co_await control->publishDeviceKey(scope, wrappingPublicKey, operation.stop());
    operation.resume();
    // The commitment is empty because this device approves the request itself; no code is compared
    // between two computers.
    const VaultUnlockRequest request = co_await control->requestUnlock(scope, wrappingPublicKey, {}, operation.stop());
    VaultKeyManager& requested = operation.resume();
    requested.checkUnlockRequest(request, scope, requested.keys_->wrappingKey);
    if (request.authorizationPublicKey != package.authorizationPublicKey)
        throw VaultKeyError::checkpointRejected();
    VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), *recovered,
                                                      requested.now_());

    // Publishing the key and requesting the unlock may have moved the version, and the statement
    // must name the current one: 9, say, if the first read gave 7.
    const std::optional<VaultControlState> latest = co_await control->state(scope, operation.stop());
    if (!latest)
        throw VaultKeyError::locked();
    VaultKeyManager& current = operation.resume();
    if (latest->keyEpoch != recovered->keyEpoch() || latest->authorizationPublicKey != package.authorizationPublicKey)
        throw VaultKeyError::checkpointRejected();

    const VaultRecoveryStatement statement =
        VaultRecoveryStatement::make(latest->version, std::move(approval), package, secret);
    VaultLocalKeys pending = current.keys_->duplicate();
    pending.roots.clear();
    pending.roots.push_back(recovered->duplicate());
    pending.pinnedAnchor = package.authorizationPublicKey;
    // Equal to the recovered root's epoch by the check above, so root(highestEpoch) finds the
    // single root kept here.
    pending.highestEpoch = latest->keyEpoch;
    pending.pending = VaultPendingOperation::recovery(statement);
    co_await current.persist(std::move(pending), nullptr, operation);

    VaultControlState recoveredState = co_await control->recoverMember(statement, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    co_await resumed.acceptState(std::move(recoveredState), true, nullptr, operation);
    co_return VaultRecoveredKeys{std::move(*recovered)};
}

QCoro::Task<VaultRecoveredKeys> VaultKeyManager::resumeRecovery(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->pending || keys_->pending->kind() != VaultPendingOperation::Case::recovery)
        throw VaultKeyError::locked();
    // Copied out of keys_, which may be replaced while this coroutine is suspended.
    const VaultRecoveryStatement statement =
        std::get<VaultPendingOperation::Recovery>(keys_->pending->value()).statement;

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    if (self.listsThisDeviceApproved(*state)) {
        // The service carried the recovery out; its answer was lost.
        self.verify(*state, *self.keys_);
        VaultLocalKeys keys = self.keys_->duplicate();
        // The vault may have reached a later epoch since the statement was stored, so the roots
        // are caught up before the state is accepted.
        co_await self.openPackage(keys, *state, nullptr, operation);
        co_await self.acceptState(*state, true, nullptr, operation);
    } else {
        // Checked against the present time before sending; a throw here leaves the pending
        // recovery stored.
        statement.approval.request.validate(self.now_(), false);
        VaultControlState recovered = co_await control->recoverMember(statement, operation.stop());
        VaultKeyManager& resumed = operation.resume();
        co_await resumed.acceptState(std::move(recovered), true, nullptr, operation);
    }

    VaultKeyManager& done = operation.alive();
    const VaultRootKey* root = done.keys_ ? done.keys_->root(done.keys_->highestEpoch) : nullptr;
    if (!root)
        throw VaultKeyError::locked();
    // The pointer leads into the manager's own key set, so the caller gets a duplicate.
    co_return VaultRecoveredKeys{root->duplicate()};
}

} // namespace tw
