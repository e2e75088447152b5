// Keeping the control state in step: the refresh, the completion of a
// rotated epoch and the retirement of old root keys on a replica's
// migration checkpoint.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"

namespace tw {

namespace {

// The largest version from which a successor still fits.
constexpr std::uint64_t largestCompletableVersion = 9'223'372'036'854'775'806ULL;

void requireActive(const std::shared_ptr<CloudReplicaLease>& lease)
{
    if (lease && !lease->isActive())
        throw CloudReplicaError::stopped();
}

} // namespace

QCoro::Task<void> VaultKeyManager::refresh(std::shared_ptr<CloudReplicaLease> lease, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    validatedState_.reset();
    requireActive(lease);
    if (!keys_ || !keys_->pinnedAnchor)
        throw VaultKeyError::locked();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    self.verify(*state, *self.keys_);
    VaultLocalKeys keys = self.keys_->duplicate();
    co_await self.openPackage(keys, *state, lease, operation);
    // The membership log up to where the state says it stands, then the
    // state with the log's place pinned.
    VaultKeyManager& caught = operation.alive();
    co_await caught.syncMemberLog(*state, *caught.keys_, operation);
    co_await operation.alive().acceptState(*state, false, lease, operation);
    // What this computer owes the log (its first entries, revocations it
    // knows, a new wrapping key of its own) goes now; a failure is tried
    // again at the next refresh.
    co_await operation.alive().startMemberLog(*state, operation);
}

QCoro::Task<void> VaultKeyManager::completeEpoch(std::int64_t cursor, bool allowsReauthentication,
                                                 std::shared_ptr<CloudReplicaLease> lease, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    const std::shared_ptr<VaultControlServing> control = control_;
    auto* completing = dynamic_cast<VaultEpochCompleting*>(control.get());
    if (!completing || !keys_ || keys_->pending)
        throw VaultKeyError::locked();

    const std::optional<VaultControlState> fetched = co_await control->state(keys_->scope, operation.stop());
    if (!fetched)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    const VaultControlState& state = *fetched;

    self.validate(state, *self.keys_);
    if (!(state.rotationFromEpoch < state.keyEpoch))
        throw VaultKeyError::checkpointRejected();
    const VaultRootKey* root = self.keys_->root(state.keyEpoch);
    if (!root || cursor < 0)
        throw VaultKeyError::checkpointRejected();

    std::optional<VaultEpochCompletion> completion;
    if (const auto& held = self.pendingCompletion_; held && held->scope == state.scope
        && held->keyEpoch == state.keyEpoch && held->expectedCursor == cursor
        && (state.version == held->expectedVersion
            || (!state.rotationRequired && state.version == held->expectedVersion + 1))) {
        // Sent before without an answer: the same signed completion again.
        completion = *held;
    } else if (!state.rotationRequired) {
        // Someone completed the epoch already.
        co_await self.acceptState(state, false, lease, operation);
        co_return;
    } else {
        if (state.version < 1 || state.version > largestCompletableVersion)
            throw VaultKeyError::checkpointRejected();
        VaultEpochCompletion fresh;
        fresh.scope = self.keys_->scope;
        fresh.keyEpoch = state.keyEpoch;
        fresh.expectedVersion = state.version;
        fresh.expectedCursor = cursor;
        fresh.signature = VaultCrypto::authorizationKey(*root, fresh.scope).sign(fresh.signedMessage());
        self.pendingCompletion_ = fresh;
        completion = std::move(fresh);
    }

    requireActive(lease);
    const VaultControlState next = co_await completing->completeEpoch(*completion, allowsReauthentication,
                                                                      operation.stop());
    VaultKeyManager& resumed = operation.resume();
    resumed.validate(next, *resumed.keys_);
    if (!(next.scope == completion->scope) || next.version != completion->expectedVersion + 1
        || next.keyEpoch != completion->keyEpoch || next.authorizationPublicKey != state.authorizationPublicKey
        || next.rotationRequired || next.rotationFromEpoch != state.rotationFromEpoch)
        throw VaultKeyError::checkpointRejected();
    co_await resumed.acceptState(next, false, lease, operation);
    operation.alive().pendingCompletion_.reset();
}

QCoro::Task<void> VaultKeyManager::acceptMigrationCheckpoint(CloudReplicaMigrationCheckpoint checkpoint,
                                                             std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !(checkpoint.scope == keys_->scope))
        throw VaultKeyError::locked();
    if (!checkpoint.lease || !checkpoint.lease->isActive())
        throw CloudReplicaError::stopped();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    self.validate(*state, *self.keys_);
    if (state->rotationRequired || state->keyEpoch != checkpoint.keyEpoch)
        throw VaultKeyError::checkpointRejected();
    const VaultRootKey* current = self.keys_->root(state->keyEpoch);
    if (!current)
        throw VaultKeyError::checkpointRejected();

    VaultLocalKeys retired = self.keys_->duplicate();
    std::vector<VaultRootKey> kept;
    kept.push_back(current->duplicate());
    retired.roots = std::move(kept);
    retired.highestVersion = state->version;
    // Stored under the checkpoint's lease: only while the replica that
    // produced it is still open.
    co_await self.persist(std::move(retired), checkpoint.lease, operation);
    operation.alive().validatedState_ = *state;
}

} // namespace tw
