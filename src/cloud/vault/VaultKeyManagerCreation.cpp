// Creating a vault on this device: built locally and kept as a pending
// creation until the user confirms that the recovery kit is saved, then
// committed; or thrown away while the service does not have it.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultMembership.h"

#include <algorithm>

namespace tw {

namespace {

// The first root key is generated at this epoch, and finishCreation looks the root up under the
// same number when it has to renew the approval. The two uses must stay equal, or the renewal
// finds no root and throws invalidKey.
constexpr std::uint64_t firstEpoch = 1;
constexpr std::uint64_t firstRecoveryVersion = 1;

} // namespace

// Contacts the service only to ask whether a vault exists. The result is a stored pending creation
// plus the kit to show the user; finishCreation sends the statement later.
QCoro::Task<VaultCreation> VaultKeyManager::createVault(VaultScope scope, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    checkedKeys(scope);
    // Keys of any kind block a new creation, a pending one included: a second call is refused
    // until discardCreation has cleared the first.
    if (keys_)
        throw VaultKeyError::operationInProgress();

    // A local shared_ptr keeps the control object alive across the await, even if control_ is
    // replaced meanwhile.
    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> existing = co_await control->currentState(operation.stop());
    if (existing)
        throw VaultKeyError::checkpointRejected();
    VaultKeyManager& self = operation.resume();

    VaultRootKey root(firstEpoch);
    VaultDeviceWrappingKey wrappingKey = VaultDeviceWrappingKey::generate();
    VaultRecoveryKit kit = VaultRecovery::makeKit(root, scope, firstRecoveryVersion);
    const std::int64_t requestClock = self.clockForRequest();
    const VaultUnlockRequest request =
        VaultUnlockRequest::fresh(scope, root.keyEpoch(), self.session_.deviceID, self.installationPublicKey_,
                                  wrappingKey, VaultCrypto::authorizationPublicKey(root, scope), requestClock);
    // The device approves its own request, passing back the request's own verification code, since
    // a new vault has no other member to do it.
    VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), root, self.now_());
    VaultCreateStatement statement{0, kit.package(), std::move(approval)};

    const QByteArray anchor = kit.package().authorizationPublicKey;
    std::vector<VaultRootKey> roots;
    // The root is moved away here, so the kit, request and approval that read it must be built
    // above.
    roots.push_back(std::move(root));
    // The pending operation gets a duplicate of the kit because the original is moved to the
    // caller at the end.
    VaultLocalKeys keys(scope, self.session_.deviceID, std::move(wrappingKey), std::move(roots), anchor, firstEpoch,
                        0, VaultPendingOperation::creation(statement, kit.duplicate()), {});
    // Storing comes before returning: if it throws, the caller never receives a kit whose keys
    // were not kept.
    co_await self.persist(std::move(keys), nullptr, operation);
    co_return VaultCreation{std::move(kit), std::move(statement)};
}

// Can be called again after a lost answer: it first asks the service for the vault, and sends the
// statement only if there is none.
QCoro::Task<void> VaultKeyManager::finishCreation(bool recoverySaved, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!recoverySaved)
        throw VaultKeyError::recoveryNotSaved();
    // The kind check also protects the std::get below, which throws when another alternative is
    // held.
    if (!keys_ || !keys_->pending || keys_->pending->kind() != VaultPendingOperation::Case::creation)
        throw VaultKeyError::locked();
    // The user's word counts only for a kit this run put in front of them.
    if (!kitWasPresented())
        throw VaultKeyError::recoveryNotSaved();

    const auto& pending = std::get<VaultPendingOperation::Creation>(keys_->pending->value());
    // Statement, kit and scope are copied out because keys_ may be replaced while the coroutine is
    // suspended, which would leave the pending reference dangling.
    VaultCreateStatement statement = pending.statement;
    const VaultRecoveryKit kit = pending.recoveryKit.duplicate();
    const VaultScope scope = keys_->scope;

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> existing = co_await control->state(scope, operation.stop());
    VaultKeyManager& self = operation.resume();

    if (existing) {
        // The creation reached the service already (an earlier answer was
        // lost): nothing is sent again.
        self.verify(*existing, *self.keys_);
        VaultLocalKeys keys = self.keys_->duplicate();
        co_await self.openPackage(keys, *existing, nullptr, operation);
        // The manager is fetched anew after each await rather than reusing self. The order is the
        // same as after a fresh creation: sync the log, accept the state, then start the log.
        VaultKeyManager& caught = operation.alive();
        co_await caught.syncMemberLog(*existing, *caught.keys_, operation);
        co_await operation.alive().acceptState(*existing, true, nullptr, operation);
        co_await operation.alive().startMemberLog(*existing, operation);
        co_return;
    }

    // The expiry moment itself counts as expired: with expiresAt 1000, a clock of 999 sends the
    // stored statement and 1000 renews it.
    if (self.now_() >= statement.selfApproval.request.expiresAt) {
        // The self approval expired: a new one over the same keys and kit.
        const VaultRootKey* root = self.keys_->root(firstEpoch);
        if (!root)
            throw VaultKeyError::invalidKey();
        const std::int64_t requestClock = self.clockForRequest();
        const VaultUnlockRequest request = VaultUnlockRequest::fresh(
            scope, root->keyEpoch(), self.session_.deviceID, self.installationPublicKey_, self.keys_->wrappingKey,
            VaultCrypto::authorizationPublicKey(*root, scope), requestClock);
        VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), *root, self.now_());
        statement = VaultCreateStatement{0, kit.package(), std::move(approval)};
        VaultLocalKeys renewed = self.keys_->duplicate();
        renewed.pending = VaultPendingOperation::creation(statement, kit.duplicate());
        // The renewed statement is stored before it is sent, so the pending creation on disk
        // matches what the service may have received if the answer is lost.
        co_await self.persist(std::move(renewed), nullptr, operation);
    }

    VaultControlState created = co_await control->createVault(statement, operation.stop());
    VaultKeyManager& resumed = operation.resume();
    co_await resumed.syncMemberLog(created, *resumed.keys_, operation);
    co_await operation.alive().acceptState(created, true, nullptr, operation);
    // The creator's own admission, the first entry of the vault's log.
    co_await operation.alive().startMemberLog(created, operation);
}

// Removes the local keys only when the service shows no sign of this creation; otherwise it throws
// and leaves them in place.
QCoro::Task<void> VaultKeyManager::discardCreation(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    // Dropped before the checks, so the validated state is gone even when the call then throws.
    validatedState_.reset();
    if (!keys_ || !keys_->pending || keys_->pending->kind() != VaultPendingOperation::Case::creation)
        throw VaultKeyError::locked();
    const QByteArray createdAnchor =
        std::get<VaultPendingOperation::Creation>(keys_->pending->value()).statement.recovery.authorizationPublicKey;

    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> current = co_await control->currentState(operation.stop());
    VaultKeyManager& self = operation.resume();

    if (current) {
        current->validate();
        // Only the session's account ID is lowercased, so the scope must already be in lower case:
        // session "AB12" matches scope "ab12" but not "AB12".
        if (!(current->scope.issuer == self.session_.issuer) || current->scope.subject != self.session_.subject
            || current->scope.accountID != self.session_.accountID.toLower())
            throw VaultKeyError::scopeChanged();
        const QByteArray& wrappingPublicKey = self.keys_->wrappingKey.publicKeyData();
        // Device ID, approved status and both public keys must all match; an entry with this
        // device's ID but another wrapping key does not count.
        const bool listsThisDevice =
            std::any_of(current->members.begin(), current->members.end(), [&](const VaultControlMember& m) {
                return m.deviceID == self.session_.deviceID && m.status == VaultMemberStatus::approved
                    && m.installationPublicKey == self.installationPublicKey_
                    && m.wrappingPublicKey == wrappingPublicKey;
            });
        if (listsThisDevice)
            throw VaultKeyError::operationInProgress();
        // Catches the created vault even when this device is not listed as approved. A vault with
        // a different anchor does not stop the discard.
        if (current->scope == self.keys_->scope && current->authorizationPublicKey == createdAnchor)
            throw VaultKeyError::operationInProgress();
    }

    // Everything is captured by value, so the job on the store queue does not touch the manager.
    auto remove = [store = self.store_, identity = CloudAccountIdentity{self.session_.issuer, self.session_.subject},
                   deviceID = self.session_.deviceID] { store->remove(identity, deviceID); };
    co_await keymanager::runStoreJob(self.storeQueue_, std::move(remove));
    // Memory is cleared after the store: if the removal throws, keys_ still holds the pending
    // creation and the discard can be tried again.
    operation.alive().keys_.reset();
}

} // namespace tw
