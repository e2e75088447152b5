// Moving the vault to its next key epoch: the plan is prepared with a new
// root key and recovery kit and kept pending until the user has saved the
// kit; then it is proposed, or given up for the epoch the service already
// has.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

namespace tw {

namespace {

void dropRootsOf(VaultLocalKeys& keys, std::uint64_t epoch)
{
    std::erase_if(keys.roots, [epoch](const VaultRootKey& root) { return root.keyEpoch() == epoch; });
}

} // namespace

QCoro::Task<VaultEpochPlan> VaultKeyManager::prepareRotation(std::set<QString> excluding, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    validatedState_.reset();
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    self.validate(*state, *self.keys_);
    if (!state->rotationRequired || excluding.contains(self.session_.deviceID))
        throw VaultKeyError::invalidMembership();
    // The next root key goes only to members the vault vouches for. A member
    // the service alone calls approved must be left out by the user (or
    // confirmed first); a confirmed one cannot be left out.
    using Standing = VaultRotationCandidate::Standing;
    const std::vector<VaultRotationCandidate> candidates = self.standings(*state, *self.keys_);
    for (const VaultRotationCandidate& candidate : candidates) {
        const bool excluded = excluding.contains(candidate.deviceID);
        if ((candidate.standing == Standing::recipient || candidate.standing == Standing::pending) && excluded)
            throw VaultKeyError::invalidMembership();
        if (candidate.standing == Standing::unconfirmed && !excluded)
            throw VaultKeyError::invalidMembership();
    }
    if (self.keys_->roots.size() >= VaultLocalKeys::maximumRoots)
        throw VaultKeyError::storageUnavailable();

    const VaultRootKey* current = self.keys_->root(self.keys_->highestEpoch);
    if (!current)
        throw VaultKeyError::locked();
    const VaultScope& scope = self.keys_->scope;
    VaultRootKey next(state->keyEpoch + 1);
    VaultRecoveryKit kit = VaultRecovery::makeKit(next, scope, state->version + 1);

    VaultEpochPlan plan;
    plan.scope = scope;
    plan.expectedVersion = state->version;
    plan.previousEpoch = current->keyEpoch();
    plan.nextEpoch = next.keyEpoch();
    plan.previousAnchor = state->authorizationPublicKey;
    plan.nextAnchor = kit.package().authorizationPublicKey;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const VaultControlMember& member = state->members[static_cast<qsizetype>(i)];
        if (candidates[i].standing == Standing::recipient && !excluding.contains(member.deviceID))
            plan.packages.append(self.buildPackage(member.deviceID, member.installationPublicKey,
                                                   member.wrappingPublicKey, next, scope));
    }
    plan.recovery = kit.package();
    plan.sign(*current);
    plan.validate(self.now_());

    VaultLocalKeys keys = self.keys_->duplicate();
    keys.roots.push_back(std::move(next));
    keys.pending = VaultPendingOperation::rotation(plan, std::move(kit));
    rememberRevoked(keys, *state);
    co_await self.persist(std::move(keys), nullptr, operation);
    co_return plan;
}

QCoro::Task<void> VaultKeyManager::finishRotation(bool recoverySaved, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!recoverySaved)
        throw VaultKeyError::recoveryNotSaved();
    if (!keys_ || !keys_->pending || keys_->pending->kind() != VaultPendingOperation::Case::rotation)
        throw VaultKeyError::locked();
    // The user's word counts only for a kit this run put in front of them.
    if (!kitWasPresented())
        throw VaultKeyError::recoveryNotSaved();
    const auto& pending = std::get<VaultPendingOperation::Rotation>(keys_->pending->value());
    VaultEpochPlan plan = pending.plan;
    const VaultRecoveryKit kit = pending.recoveryKit.duplicate();

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    if (state->keyEpoch >= plan.nextEpoch) {
        // The service is at or past the planned epoch already. The prepared
        // root is dropped and the epochs are taken from the service.
        VaultLocalKeys keys = self.keys_->duplicate();
        dropRootsOf(keys, plan.nextEpoch);
        keys.pending.reset();
        self.verify(*state, keys);
        co_await self.openPackage(keys, *state, nullptr, operation);
        co_await operation.alive().acceptState(*state, true, nullptr, operation);
        // Unless the epoch the service has is this very plan (its answer
        // was lost), another device rotated first: the kit just confirmed
        // opens nothing, and the earlier one no longer does either.
        if (state->keyEpoch != plan.nextEpoch || state->authorizationPublicKey != plan.nextAnchor)
            throw VaultKeyError::rotationSuperseded();
        co_return;
    }

    self.validate(*state, *self.keys_);
    if (!state->rotationRequired)
        throw VaultKeyError::checkpointRejected();
    if (state->version != plan.expectedVersion) {
        // The vault changed since the plan was made: it can no longer be
        // proposed, and neither its root nor its kit will ever count.
        VaultLocalKeys keys = self.keys_->duplicate();
        dropRootsOf(keys, plan.nextEpoch);
        keys.pending.reset();
        keys.highestVersion = state->version;
        co_await self.persist(std::move(keys), nullptr, operation);
        throw VaultKeyError::rotationDiscarded();
    }

    bool expired = false;
    for (const VaultApproval& package : plan.packages)
        if (self.now_() >= package.request.expiresAt) {
            expired = true;
            break;
        }
    if (expired) {
        const VaultRootKey* previousRoot = self.keys_->root(plan.previousEpoch);
        const VaultRootKey* nextRoot = self.keys_->root(plan.nextEpoch);
        if (!previousRoot || !nextRoot)
            throw VaultKeyError::invalidKey();
        QList<VaultApproval> renewed;
        for (const VaultApproval& old : plan.packages)
            renewed.append(self.buildPackage(old.request.recipientDeviceID, old.request.installationPublicKey,
                                             old.request.wrappingPublicKey, *nextRoot, plan.scope));
        plan.packages = std::move(renewed);
        plan.sign(*previousRoot);
        VaultLocalKeys keys = self.keys_->duplicate();
        keys.pending = VaultPendingOperation::rotation(plan, kit.duplicate());
        co_await self.persist(std::move(keys), nullptr, operation);
    }

    const VaultControlState proposed = co_await control->proposeEpoch(plan, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    if (!proposed.rotationRequired)
        throw VaultKeyError::checkpointRejected();
    resumed.verify(proposed, *resumed.keys_);
    if (proposed.keyEpoch != plan.nextEpoch || proposed.authorizationPublicKey != plan.nextAnchor)
        throw VaultKeyError::checkpointRejected();

    VaultLocalKeys adopted = resumed.keys_->duplicate();
    adopted.highestEpoch = proposed.keyEpoch;
    adopted.pinnedAnchor = plan.nextAnchor;
    adopted.pending.reset();
    co_await resumed.persist(std::move(adopted), nullptr, operation);
    co_await operation.alive().acceptState(proposed, true, nullptr, operation);

    // The vault of the new epoch vouches for exactly the recipients this
    // computer verified: their statements, signed with the new key.
    VaultKeyManager& rotated = operation.alive();
    const VaultRootKey* nextRoot = rotated.keys_->root(plan.nextEpoch);
    if (!nextRoot)
        co_return;
    const Ed25519PrivateKey nextKey = VaultCrypto::authorizationKey(*nextRoot, plan.scope);
    // Signed side by side; the key's signing context is shared under its
    // lock.
    const QList<VaultMemberStatement> statements =
        QtConcurrent::blockingMapped(plan.packages, [&](const VaultApproval& package) {
            return VaultMemberStatement::make(plan.scope, package.request.recipientDeviceID,
                                              package.request.installationPublicKey,
                                              package.request.wrappingPublicKey, nextKey, plan.nextEpoch);
        });
    co_await rotated.publishQuietly(plan.scope, std::move(statements), operation);
}

} // namespace tw
