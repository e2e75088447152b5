// Moving the vault to its next key epoch: the plan is prepared with a new
// root key and recovery kit and kept pending until the user has saved the
// kit; then it is proposed, or given up for the epoch the service already
// has.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <algorithm>

namespace tw {

namespace {

void dropRootsOf(VaultLocalKeys& keys, std::uint64_t epoch)
{
    std::erase_if(keys.roots, [epoch](const VaultRootKey& root) { return root.keyEpoch() == epoch; });
}

// Whether the member `package` seals to is still a recipient by the log and
// listed with the very keys it was sealed to.
bool standsAsRecipient(const VaultControlState& state, const std::vector<VaultRotationCandidate>& standing,
                       const VaultApproval& package)
{
    const VaultUnlockRequest& request = package.request;
    for (std::size_t i = 0; i < standing.size() && i < static_cast<std::size_t>(state.members.size()); ++i) {
        const VaultControlMember& member = state.members[static_cast<qsizetype>(i)];
        if (member.deviceID == request.recipientDeviceID)
            return standing[i].standing == VaultRotationCandidate::Standing::recipient
                && member.installationPublicKey == request.installationPublicKey
                && member.wrappingPublicKey == request.wrappingPublicKey;
    }
    return false;
}

} // namespace

QCoro::Task<VaultEpochPlan> VaultKeyManager::prepareRotation(std::set<QString> excluding, bool excludingUndecided,
                                                             std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    validatedState_.reset();
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();
    refuseWhileSplit(*keys_);

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();

    self.validate(*state, *self.keys_);
    // Any time the user asks, not only when the service does; but not while
    // the previous epoch's objects are still being sealed again.
    if (state->rotationRequired && state->rotationFromEpoch < state->keyEpoch)
        throw VaultKeyError::checkpointRejected();
    if (excluding.contains(self.session_.deviceID))
        throw VaultKeyError::invalidMembership();
    // The log as it stands, and what this computer owes it (its own
    // revocations first of all), before anyone is judged.
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    co_await operation.alive().startMemberLog(*state, operation);
    VaultKeyManager& judged = operation.alive();
    // A computer the log revokes seals nothing.
    judged.verify(*state, *judged.keys_);
    // The next root key goes only to members the vault's log vouches for,
    // and not to those the user leaves out. One it does not vouch for must
    // be left out by the user (or confirmed first).
    using Standing = VaultRotationCandidate::Standing;
    const std::vector<VaultRotationCandidate> candidates = judged.standings(*state, *judged.keys_);
    for (const VaultRotationCandidate& candidate : candidates) {
        if (candidate.thisDevice || !candidate.needsDecision())
            continue;
        if (excludingUndecided)
            excluding.insert(candidate.deviceID);
        else if (!excluding.contains(candidate.deviceID))
            throw VaultKeyError::invalidMembership();
    }
    if (judged.keys_->roots.size() >= VaultLocalKeys::maximumRoots)
        throw VaultKeyError::storageUnavailable();

    const VaultRootKey* current = judged.keys_->root(judged.keys_->highestEpoch);
    if (!current)
        throw VaultKeyError::locked();
    const VaultScope& scope = judged.keys_->scope;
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
            plan.packages.append(judged.buildPackage(member.deviceID, member.installationPublicKey,
                                                   member.wrappingPublicKey, next, scope));
    }
    plan.recovery = kit.package();
    plan.madeUnder = judged.planOrigin();
    plan.sign(*current);
    plan.validate(judged.now_());

    VaultLocalKeys keys = judged.keys_->duplicate();
    keys.roots.push_back(std::move(next));
    keys.pending = VaultPendingOperation::rotation(plan, std::move(kit));
    co_await judged.persist(std::move(keys), nullptr, operation);
    co_return plan;
}

QCoro::Task<void> VaultKeyManager::finishRotation(bool recoverySaved, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!recoverySaved)
        throw VaultKeyError::recoveryNotSaved();
    if (!keys_ || !keys_->pending || keys_->pending->kind() != VaultPendingOperation::Case::rotation)
        throw VaultKeyError::locked();
    refuseWhileSplit(*keys_);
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
        std::set<QString> reached;
        co_await self.openPackage(keys, *state, nullptr, operation, &reached);
        VaultKeyManager& caught = operation.alive();
        co_await caught.syncMemberLog(*state, *caught.keys_, operation);
        co_await operation.alive().acceptState(*state, true, nullptr, operation);
        // Unless the epoch the service has is this very plan (its answer
        // was lost), another device rotated first: the kit just confirmed
        // opens nothing, and the earlier one no longer does either. When
        // that epoch went to a device this computer knows revoked (it was
        // made before the revocation reached its maker), the vault needs
        // one more rotation, and the user is told so.
        if (state->keyEpoch != plan.nextEpoch || state->authorizationPublicKey != plan.nextAnchor) {
            VaultKeyManager& done = operation.alive();
            const bool revokedReached = std::any_of(reached.begin(), reached.end(), [&](const QString& id) {
                return done.keys_->revokedDevices.contains(id)
                    || (done.memberLog_ && done.memberLog_->isRevoked(id));
            });
            if (revokedReached)
                throw VaultKeyError::rotationSupersededIncludingRevoked();
            throw VaultKeyError::rotationSuperseded();
        }
        co_return;
    }

    self.validate(*state, *self.keys_);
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

    // The move to the next epoch is the log's next entry, signed with the
    // next epoch's key: the service takes it with the plan or not at all,
    // and no computer left out of that epoch can add to the log after it.
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    VaultKeyManager& synced = operation.alive();
    // A computer the log revoked meanwhile seals nothing.
    synced.verify(*state, *synced.keys_);
    // The plan is judged again against the log as it stands now, which may
    // have moved since the plan was made without moving the version (an
    // entry of another member): a recipient revoked since, or no longer
    // vouched for with the keys it was sealed to, gets nothing. The plan is
    // made again without it, under the same root and kit.
    if (const std::vector<VaultRotationCandidate> standing = synced.standings(*state, *synced.keys_);
        std::any_of(plan.packages.begin(), plan.packages.end(),
                    [&](const VaultApproval& package) { return !standsAsRecipient(*state, standing, package); })) {
        const VaultRootKey* previousRoot = synced.keys_->root(plan.previousEpoch);
        const VaultRootKey* nextRoot = synced.keys_->root(plan.nextEpoch);
        if (!previousRoot || !nextRoot)
            throw VaultKeyError::invalidKey();
        QList<VaultApproval> kept;
        for (const VaultApproval& old : plan.packages)
            if (standsAsRecipient(*state, standing, old))
                kept.append(synced.buildPackage(old.request.recipientDeviceID, old.request.installationPublicKey,
                                                old.request.wrappingPublicKey, *nextRoot, plan.scope));
        plan.packages = std::move(kept);
        plan.sign(*previousRoot);
        plan.validate(synced.now_());
        VaultLocalKeys keys = synced.keys_->duplicate();
        keys.pending = VaultPendingOperation::rotation(plan, kit.duplicate());
        co_await synced.persist(std::move(keys), nullptr, operation);
    }
    VaultKeyManager& judged = operation.alive();
    // The plan names the log as it stands now, the head its move's entry
    // continues: a service that commits it after another entry was added
    // is caught by every computer that takes the epoch.
    if (const VaultPlanOrigin origin = judged.planOrigin(); plan.madeUnder != origin) {
        const VaultRootKey* previousRoot = judged.keys_->root(plan.previousEpoch);
        if (!previousRoot)
            throw VaultKeyError::invalidKey();
        plan.madeUnder = origin;
        plan.sign(*previousRoot);
        VaultLocalKeys keys = judged.keys_->duplicate();
        keys.pending = VaultPendingOperation::rotation(plan, kit.duplicate());
        co_await judged.persist(std::move(keys), nullptr, operation);
    }
    VaultKeyManager& named = operation.alive();
    std::optional<VaultMemberRecord> moved;
    if (named.sign_ && named.memberLog_->length() > 0) {
        const VaultRootKey* nextRoot = named.keys_->root(plan.nextEpoch);
        if (!nextRoot)
            throw VaultKeyError::invalidKey();
        moved = named.makeRecord(VaultMemberRecord::Kind::rotation,
                                 {named.session_.deviceID, named.installationPublicKey_,
                                  named.keys_->wrappingKey.publicKeyData()},
                                 *named.keys_, {}, *nextRoot);
    }

    const VaultControlState proposed = co_await control->proposeEpoch(plan, moved, operation.stop());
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
    adopted.plansNameHeads = true;
    // The move's entry continues the verified log (else the next refresh
    // reads it from the service).
    if (moved && resumed.memberLog_) {
        try {
            resumed.memberLog_->extend({*moved}, adopted.highestEpoch,
                                       [anchor = plan.nextAnchor, epoch = plan.nextEpoch](std::uint64_t e) {
                                           return e == epoch ? std::optional<QByteArray>(anchor) : std::nullopt;
                                       });
        } catch (const VaultKeyError&) {
        }
    }
    resumed.pinMemberLog(adopted);
    co_await resumed.persist(std::move(adopted), nullptr, operation);
    co_await operation.alive().acceptState(proposed, true, nullptr, operation);
}

} // namespace tw
