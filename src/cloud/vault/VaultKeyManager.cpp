/*
 * Holds one device's vault keys in memory, decides when they may be handed out, and replaces them
 * only after the key store has saved the new version. States from the service pass through verify,
 * or the stricter validate, before they are adopted; openPackage first walks the keys forward when
 * the service is at a newer epoch, and acceptState then stores the version and publishes the
 * state. Key reads depend on validatedState_, so dropping it locks them all until another state is
 * accepted. Coroutines go back through the operation after each wait before they touch the
 * manager, because it may have been stopped or destroyed meanwhile.
 */
#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultMembership.h"
#include "foundation/Uuid.h"

#include <algorithm>

namespace tw {

namespace {

constexpr qsizetype installationKeyBytes = 32;
constexpr qsizetype maximumDeviceIDBytes = 128;
constexpr std::size_t maximumPlansPerPage = 8;
// The latest clock at which a request can still be given its 300 s.
constexpr std::int64_t latestRequestClock = 9'223'372'036'854'775'507LL;

} // namespace

// Checks nothing itself: make tests the arguments before it calls this private constructor.
VaultKeyManager::VaultKeyManager(TarnwickAccountSession session, QByteArray installationPublicKey,
                                 std::shared_ptr<VaultKeyStore> store, std::shared_ptr<VaultControlServing> control,
                                 Clock now, VaultInstallationSigner sign)
    : session_(std::move(session)),
      installationPublicKey_(std::move(installationPublicKey)),
      store_(std::move(store)),
      control_(std::move(control)),
      now_(std::move(now)),
      storeQueue_(std::make_shared<SerialExecutor>()),
      sign_(std::move(sign))
{
}

VaultKeyManager::~VaultKeyManager()
{
    // Weak references are invalidated before the state is torn down, so that nothing can reach the
    // manager through them during stop().
    weak_.invalidate();
    stop();
}

QCoro::Task<std::unique_ptr<VaultKeyManager>> VaultKeyManager::make(TarnwickAccountSession session,
                                                                    QByteArray installationPublicKey,
                                                                    std::shared_ptr<VaultKeyStore> store,
                                                                    std::shared_ptr<VaultControlServing> control,
                                                                    Clock now, VaultInstallationSigner sign)
{
    if (installationPublicKey.size() != installationKeyBytes)
        throw VaultKeyError::invalidMembership();
    if (!parseUuid(session.accountID))
        throw VaultKeyError::invalidMembership();
    // The limit counts UTF-8 bytes, not characters: 100 letters of two bytes each make 200 and are
    // refused.
    if (session.deviceID.isEmpty() || session.deviceID.toUtf8().size() > maximumDeviceIDBytes)
        throw VaultKeyError::invalidMembership();

    // The session is copied rather than moved because it is still read below for the store's
    // identity and for checkStored.
    std::unique_ptr<VaultKeyManager> manager(new VaultKeyManager(session, std::move(installationPublicKey),
                                                                 std::move(store), std::move(control), std::move(now),
                                                                 std::move(sign)));
    // The job runs on a worker, so it captures the store and copies of the identifiers and reads
    // nothing of the manager.
    auto load = [store = manager->store_, identity = CloudAccountIdentity{session.issuer, session.subject},
                 deviceID = session.deviceID] { return store->load(identity, deviceID); };
    std::optional<VaultLocalKeys> loaded = co_await keymanager::runStoreJob(manager->storeQueue_, std::move(load));
    // A store without keys for this device is no error: the manager then starts with none. Loaded
    // keys are checked before they are adopted, so a record that breaks the rules makes the whole
    // call fail.
    if (loaded) {
        loaded->checkStored(session);
        manager->keys_ = std::move(loaded);
    }
    co_return manager;
}

void VaultKeyManager::stop()
{
    // May run more than once, as when the destructor follows deleteLocalKeys: the second run finds
    // everything empty and only moves the generation on.
    ++generation_;
    stopped_ = true;
    pendingCompletion_.reset();
    keys_.reset();
    validatedState_.reset();
    presentedKit_.reset();
    memberLog_.reset();
    busy_ = false;
}

QCoro::Task<void> VaultKeyManager::deleteLocalKeys()
{
    // Stopping comes first, so no read can hand out keys while their removal waits in the queue.
    stop();
    auto remove = [store = store_, identity = CloudAccountIdentity{session_.issuer, session_.subject},
                   deviceID = session_.deviceID] { store->remove(identity, deviceID); };
    // Queued behind any save still running for an operation the stop ended,
    // so nothing it wrote outlives the removal.
    co_await keymanager::runStoreJob(storeQueue_, std::move(remove));
}

// --- Views of the vault session ---

std::optional<VaultRecoveryKit> VaultKeyManager::pendingRecoveryKit() const
{
    if (stopped_ || !keys_ || !keys_->pending)
        return std::nullopt;
    if (const VaultRecoveryKit* kit = keys_->pending->recoveryKit()) {
        // The head is added to a copy, so the stored pending operation stays as it is. Signing
        // needs the root of the kit's own epoch and at least one pinned log entry; if either is
        // missing, or signing fails with a VaultKeyError, the kit is still returned, just without
        // a head.
        VaultRecoveryKit out = kit->duplicate();
        if (const VaultRootKey* root = keys_->root(out.package().keyEpoch); root && keys_->memberRecordCount > 0) {
            try {
                out.setLogHead(VaultRecovery::signHead(*root, out.package(), keys_->memberRecordCount,
                                                       keys_->memberRecordHead));
            } catch (const VaultKeyError&) {
            }
        }
        return out;
    }
    return std::nullopt;
}

std::optional<VaultUnlockRequest> VaultKeyManager::pendingUnlockRequest() const
{
    if (stopped_ || !keys_ || !keys_->pending)
        return std::nullopt;
    if (const VaultUnlockRequest* request = keys_->pending->unlockRequest())
        return *request;
    return std::nullopt;
}

std::optional<VaultPendingOperation::Case> VaultKeyManager::pendingOperation() const
{
    if (stopped_ || !keys_ || !keys_->pending)
        return std::nullopt;
    return keys_->pending->kind();
}

bool VaultKeyManager::hasLocalKeys() const
{
    return !stopped_ && keys_.has_value();
}

std::optional<VaultScope> VaultKeyManager::localScope() const
{
    if (stopped_ || !keys_)
        return std::nullopt;
    return keys_->scope;
}

bool VaultKeyManager::hasPinnedAnchor() const
{
    return !stopped_ && keys_ && keys_->pinnedAnchor.has_value();
}

const VaultRecoveryPackage* VaultKeyManager::presentableKitPackage() const
{
    if (stopped_ || !keys_ || !keys_->pending)
        return nullptr;
    const VaultRecoveryKit* kit = keys_->pending->recoveryKit();
    return kit ? &kit->package() : nullptr;
}

bool VaultKeyManager::markRecoveryKitPresented(const VaultRecoveryPackage& package)
{
    const VaultRecoveryPackage* pending = presentableKitPackage();
    // The caller must name the very package that is pending now; a window still showing an earlier
    // kit cannot mark the new one.
    if (!pending || !(*pending == package))
        return false;
    // The package itself is kept instead of a flag, so that kitWasPresented turns false by itself
    // once another kit is pending.
    presentedKit_ = package;
    return true;
}

bool VaultKeyManager::kitWasPresented() const
{
    const VaultRecoveryPackage* pending = presentableKitPackage();
    return pending && presentedKit_ && *presentedKit_ == *pending;
}

// --- Reads of the sync engine ---

VaultRootKey VaultKeyManager::currentRootKey() const
{
    // The strictest of the key reads, since new objects are sealed under its result: a required
    // rotation or any pending operation is enough to refuse. The result is a duplicate, so the
    // caller's key does not depend on keys_ staying in place.
    if (stopped_ || !validatedState_ || validatedState_->rotationRequired || !keys_ || keys_->pending)
        throw VaultKeyError::locked();
    // Nothing new is sealed while the membership log is split.
    if (keys_->fork && keys_->fork->stopsSealing())
        throw VaultKeyError::locked();
    const VaultRootKey* root = keys_->root(validatedState_->keyEpoch);
    if (!root)
        throw VaultKeyError::locked();
    return root->duplicate();
}

VaultRootKey VaultKeyManager::rootKey(std::uint64_t epoch) const
{
    // Looser than currentRootKey: a required rotation, a pending operation or a split does not
    // matter here, so objects of any held epoch can still be opened meanwhile.
    if (stopped_ || !validatedState_ || !keys_)
        throw VaultKeyError::locked();
    const VaultRootKey* root = keys_->root(epoch);
    if (!root)
        throw VaultKeyError::locked();
    return root->duplicate();
}

VaultControlState VaultKeyManager::validatedState(const TarnwickAccountSession& session) const
{
    if (stopped_ || !(session == session_) || !validatedState_ || !keys_ || keys_->pending)
        throw VaultKeyError::locked();
    // The state is checked again on each read, because the keys or the membership log may have
    // moved on since it was accepted.
    verify(*validatedState_, *keys_);
    return *validatedState_;
}

std::vector<std::uint64_t> VaultKeyManager::rootKeyEpochs() const
{
    if (stopped_ || !validatedState_ || !keys_)
        throw VaultKeyError::locked();
    std::vector<std::uint64_t> epochs;
    epochs.reserve(keys_->roots.size());
    for (const VaultRootKey& root : keys_->roots)
        epochs.push_back(root.keyEpoch());
    std::sort(epochs.begin(), epochs.end());
    return epochs;
}

VaultRootKey VaultKeyManager::rotationRootKey() const
{
    // Needs a rotation that has already reached its new epoch: from epoch 4 to 5 it hands out the
    // key of 5, while 4 and 4 means that the rotation is only asked for and stays locked. As
    // currentRootKey refuses whenever a rotation is required, at most one of the two answers for a
    // given state.
    if (stopped_ || !validatedState_ || !validatedState_->rotationRequired
        || !(validatedState_->rotationFromEpoch < validatedState_->keyEpoch) || !keys_ || keys_->pending
        || (keys_->fork && keys_->fork->stopsSealing()))
        throw VaultKeyError::locked();
    const VaultRootKey* root = keys_->root(validatedState_->keyEpoch);
    if (!root)
        throw VaultKeyError::locked();
    validate(*validatedState_, *keys_);
    return root->duplicate();
}

// --- Checks ---

void VaultKeyManager::checkedKeys(const VaultScope& scope) const
{
    // The scope must spell the account ID in lower case; only the session's ID is folded here, so
    // an upper-case ID in the scope is refused.
    if (!(scope.issuer == session_.issuer) || scope.subject != session_.subject
        || scope.accountID != session_.accountID.toLower())
        throw VaultKeyError::scopeChanged();
    // Without local keys the match with the session is all that is asked, which lets a first
    // operation choose the vault.
    if (keys_ && !(keys_->scope == scope))
        throw VaultKeyError::scopeChanged();
}

void VaultKeyManager::checkUnlockRequest(const VaultUnlockRequest& request, const VaultScope& scope,
                                         const VaultDeviceWrappingKey& wrappingKey,
                                         const QByteArray& commitment) const
{
    request.validate(now_(), false);
    // Each field must be this device's own, so a stored or returned request cannot stand for other
    // keys. An empty commitment demands a request without one; a non-empty one must match exactly.
    if (!(request.scope == scope) || request.recipientDeviceID != session_.deviceID
        || request.installationPublicKey != installationPublicKey_
        || request.wrappingPublicKey != wrappingKey.publicKeyData()
        || request.isCommitted() != !commitment.isEmpty() || request.commitment != commitment)
        throw VaultKeyError::invalidMembership();
}

void VaultKeyManager::verify(const VaultControlState& state, const VaultLocalKeys& keys) const
{
    state.validate();
    if (!(state.scope == keys.scope))
        throw VaultKeyError::checkpointRejected();
    // Neither number may go back. With epoch 5 and version 12 on record, version 11 or epoch 4 is
    // refused and an equal pair passes. A newer epoch passes too, so a state can be verified
    // before openPackage has caught up with it.
    if (state.keyEpoch < keys.highestEpoch || state.version < keys.highestVersion)
        throw VaultKeyError::checkpointRejected();
    // Being listed is not enough: the entry must be approved and carry both public keys this
    // computer holds, or the service could list this device ID with other keys.
    const auto member = std::find_if(state.members.begin(), state.members.end(),
                                     [&](const VaultControlMember& m) { return m.deviceID == session_.deviceID; });
    if (member == state.members.end() || member->status != VaultMemberStatus::approved
        || member->installationPublicKey != installationPublicKey_
        || member->wrappingPublicKey != keys.wrappingKey.publicKeyData())
        throw VaultKeyError::checkpointRejected();
    // The vault's own records revoked this computer: whatever the service
    // lists, it is no member.
    if (memberLog_ && memberLog_->scope() == keys.scope && memberLog_->isRevoked(session_.deviceID))
        throw VaultKeyError::checkpointRejected();
}

void VaultKeyManager::validate(const VaultControlState& state, const VaultLocalKeys& keys) const
{
    // Since verify has refused older epochs, the inequality below catches only newer ones. The
    // keys must have caught up fully and pin the same anchor as the state.
    verify(state, keys);
    if (state.keyEpoch != keys.highestEpoch || !keys.pinnedAnchor
        || *keys.pinnedAnchor != state.authorizationPublicKey)
        throw VaultKeyError::checkpointRejected();
}

bool VaultKeyManager::listsThisDeviceApproved(const VaultControlState& state) const
{
    // Looks at the device ID and status only; comparing the keys is left to verify.
    return std::any_of(state.members.begin(), state.members.end(), [&](const VaultControlMember& m) {
        return m.deviceID == session_.deviceID && m.status == VaultMemberStatus::approved;
    });
}

std::int64_t VaultKeyManager::clockForRequest() const
{
    const std::int64_t now = now_();
    // The upper bound keeps later additions from overflowing: the latest clock plus 300 is exactly
    // the largest signed 64-bit value.
    if (now < 1 || now > latestRequestClock)
        throw VaultKeyError::invalidMembership();
    return now;
}

// --- Steps that wait ---

QCoro::Task<void> VaultKeyManager::persist(VaultLocalKeys keys, std::shared_ptr<CloudReplicaLease> lease,
                                           Operation& operation)
{
    try {
        // Checked before anything is written. Bad roots also drop the validated state, so the key
        // reads lock instead of going on with a state whose keys could not be stored.
        keys.checkRoots();
    } catch (const VaultKeyError&) {
        validatedState_.reset();
        throw VaultKeyError::storageUnavailable();
    }
    if (lease && !(lease->scope() == keys.scope))
        throw VaultKeyError::scopeChanged();

    // The worker saves its own copy; the manager takes `keys` in only once
    // the store has them.
    auto save = [store = store_, lease, copy = std::make_shared<VaultLocalKeys>(keys.duplicate())] {
        // With a lease the save runs inside whileActive, on the worker, so the lease is tested at
        // the time of the write and not when the job was queued.
        if (lease)
            lease->whileActive([&] { store->save(*copy); });
        else
            store->save(*copy);
    };
    // The failure is held back instead of thrown, so that alive() runs first: an operation whose
    // manager is gone must end before the handling below touches a member.
    Settled<void> outcome = co_await settled(keymanager::runStoreJob(storeQueue_, std::move(save)));
    VaultKeyManager& self = operation.alive();
    if (outcome.failure) {
        // After a failed save the old keys stay in memory, but the reads that need a validated
        // state lock until one is accepted again.
        self.validatedState_.reset();
        std::rethrow_exception(outcome.failure);
    }
    self.keys_ = std::move(keys);
}

QCoro::Task<void> VaultKeyManager::acceptState(VaultControlState state, bool clearingPending,
                                               std::shared_ptr<CloudReplicaLease> lease, Operation& operation)
{
    if (!keys_)
        throw VaultKeyError::locked();
    validate(state, *keys_);
    VaultLocalKeys next = keys_->duplicate();
    // Can only rise or stay, because validate has just refused a version below the recorded one.
    // Once stored, it holds against an older state after a restart too.
    next.highestVersion = state.version;
    if (clearingPending)
        next.pending.reset();
    pinMemberLog(next);
    co_await persist(std::move(next), std::move(lease), operation);
    // Published last: if the save fails, the new state is never visible. The manager is asked for
    // again because persist has waited.
    operation.alive().validatedState_ = std::move(state);
}

QCoro::Task<void> VaultKeyManager::openPackage(VaultLocalKeys& keys, const VaultControlState& state,
                                               std::shared_ptr<CloudReplicaLease> lease, Operation& operation,
                                               std::set<QString>* reached)
{
    // A reference of its own keeps the control service in existence across the wait, even if the
    // manager is destroyed.
    const std::shared_ptr<VaultControlServing> control = control_;
    // Each page starts after the highest epoch held, and every plan taken raises it. An empty page
    // is refused, as it would make this loop ask for the same epoch forever.
    while (keys.highestEpoch < state.keyEpoch) {
        std::vector<VaultEpochPlan> plans = co_await control->epochs(
            keys.scope, static_cast<std::int64_t>(keys.highestEpoch), operation.stop());
        operation.resume();
        if (plans.empty() || plans.size() > maximumPlansPerPage)
            throw VaultKeyError::checkpointRejected();
        for (const VaultEpochPlan& plan : plans) {
            plan.validate(std::nullopt);
            // Each plan must continue exactly where the keys stand: same vault, same epoch before
            // it, and the pinned anchor as its previous one. It may not go below the recorded
            // version nor past the epoch of the state being caught up with.
            if (!(plan.scope == keys.scope) || plan.previousEpoch != keys.highestEpoch || !keys.pinnedAnchor
                || *keys.pinnedAnchor != plan.previousAnchor || plan.expectedVersion < keys.highestVersion
                || plan.nextEpoch > state.keyEpoch)
                throw VaultKeyError::checkpointRejected();
            // The plan names the log head it was made under; it must be the
            // head of this computer's chain at the plan's epoch (the entries
            // of that epoch read first), or the two no longer share one
            // history: its maker did not see an entry this computer holds
            // (a revocation, say), or holds entries this computer was
            // never shown.
            co_await operation.alive().syncMemberLog(state, keys, operation);
            // Needs the log synced by the line above, since the plan's head is compared with the
            // chain as verified up to this epoch.
            co_await operation.alive().checkPlanOrigin(plan, keys, operation);
            // Fetched again after the two waits; no reference taken before them may be used here.
            VaultKeyManager& checked = operation.alive();
            const auto package = std::find_if(plan.packages.begin(), plan.packages.end(), [&](const VaultApproval& a) {
                return a.request.recipientDeviceID == checked.session_.deviceID;
            });
            // A plan that seals nothing to this device, or seals to other keys than it holds, ends
            // the catch-up; the epochs taken before it remain stored.
            if (package == plan.packages.end()
                || package->request.installationPublicKey != checked.installationPublicKey_
                || package->request.wrappingPublicKey != keys.wrappingKey.publicKeyData())
                throw VaultKeyError::checkpointRejected();
            VaultMembership::verifyApproval(*package, plan.nextAnchor);
            VaultRootKey root = VaultMembership::openSealedRoot(*package, keys.wrappingKey);
            // Opening the package does not show that the root belongs to this plan. Deriving the
            // anchor from the root and comparing it ties the two together, before the anchor is
            // pinned.
            if (VaultCrypto::authorizationPublicKey(root, package->request.scope) != plan.nextAnchor)
                throw VaultKeyError::invalidMembership();
            if (keys.roots.size() >= VaultLocalKeys::maximumRoots)
                throw VaultKeyError::storageUnavailable();
            // The epoch is read before the root is moved into the list.
            keys.highestEpoch = root.keyEpoch();
            keys.roots.push_back(std::move(root));
            keys.pinnedAnchor = plan.nextAnchor;
            // Taking a plan moves the vault on by one version: a plan made for version 12 leaves
            // 13 on record.
            keys.highestVersion = plan.expectedVersion + 1;
            // Only ever set, never cleared here: once a plan has named a head, a later one without
            // it is refused by checkPlanOrigin.
            if (plan.madeUnder)
                keys.plansNameHeads = true;
            checked.pinMemberLog(keys);
            if (reached)
                for (const VaultApproval& sealed : plan.packages)
                    reached->insert(sealed.request.recipientDeviceID);
            // Stored after each plan, so a stop or failure at a later one keeps the epochs already
            // gained and the next attempt goes on from there. A duplicate is saved because the
            // loop still works on `keys`.
            co_await checked.persist(keys.duplicate(), lease, operation);
        }
    }
}

VaultApproval VaultKeyManager::buildPackage(const QString& deviceID, const QByteArray& installationPublicKey,
                                            const QByteArray& wrappingPublicKey, const VaultRootKey& root,
                                            const VaultScope& scope) const
{
    // Checked first, so that adding the request's lifetime below cannot overflow.
    const std::int64_t now = clockForRequest();
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(root, scope);
    // A fresh challenge and request ID are drawn on each call, so two packages for the same device
    // and root still differ.
    const QByteArray challenge = VaultSecretBytes::random(32).view().toByteArray();
    const VaultUnlockRequest request =
        VaultUnlockRequest::make(scope, root.keyEpoch(), deviceID, installationPublicKey, wrappingPublicKey,
                                 makeUuid().toString(QUuid::WithoutBraces).toLower(), challenge,
                                 now + VaultUnlockRequest::maximumLifetimeSeconds, anchor);
    // The request is made and approved in one go with its own code, so no user compares anything
    // here: the caller must already have decided that this device gets the root.
    return VaultMembership::approve(request, request.verificationCode(), root, now_());
}

} // namespace tw
