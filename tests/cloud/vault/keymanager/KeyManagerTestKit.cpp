/*
 * In-memory doubles for the keyring and the vault service, with helpers that run whole key-manager
 * flows against them. Devices built on one FakeVault share its state, log, exchanges and plans,
 * while each has its own key store and its own FakeControl. A control call is counted and may be
 * held on entry; it then checks its input against the shared vault and answers with a copy,
 * refusing conflicts with HTTP status errors. The flows at the end call the managers in the order
 * the protocol needs: create, request, exchange values, approve, complete.
 */
#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Uuid.h"

#include <algorithm>

namespace tw::test::keymanager {

QString accountID()
{
    return QStringLiteral("5e1f0c2a-7d3b-4c8e-9a6f-0b1c2d3e4f50");
}

VaultScope vaultScope(const QString& vaultID)
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"), QStringLiteral("user-1"),
                                 accountID(), vaultID);
}

// Issuer, subject and account must stay the same as in vaultScope(), so that the session and the
// scope speak of the same account.
TarnwickAccountSession sessionOf(const QString& deviceID)
{
    return {QUrl(QStringLiteral("https://id.example/realms/tarnwick")), QStringLiteral("user-1"), accountID(),
            deviceID};
}

// --- MemoryKeyStore ---

std::string MemoryKeyStore::keyOf(const QString& deviceID)
{
    return deviceID.toStdString();
}

// The account is ignored: records are found by device ID alone. No lock is taken here because
// stored() locks mutex_, and a std::mutex must not be locked twice by one thread.
std::optional<VaultLocalKeys> MemoryKeyStore::load(const CloudAccountIdentity&, const QString& deviceID)
{
    if (failLoads)
        throw std::runtime_error("keyring locked");
    return stored(deviceID);
}

// While saves are held, the caller blocks inside wait(), which gives the mutex up, so other
// threads can still read the store or call releaseSaves(). held_ counts the callers blocked at
// that moment.
void MemoryKeyStore::save(const VaultLocalKeys& keys)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
        ++held_;
        released_.wait(lock, [this] { return !holding_; });
        --held_;
    }
    // Checked after the wait, so a held save can still be made to fail before it is released. On
    // this path neither the record nor saves_ changes.
    if (failSaves)
        throw std::runtime_error("keyring refused the item");
    // The caller keeps its keys and the store holds a duplicate. An earlier record of the same
    // device is replaced.
    records_.insert_or_assign(keyOf(keys.deviceID), keys.duplicate());
    ++saves_;
}

// Removing a device that has no record does nothing. When failRemoves is set, the record stays.
void MemoryKeyStore::remove(const CloudAccountIdentity&, const QString& deviceID)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failRemoves)
        throw std::runtime_error("keyring refused the deletion");
    records_.erase(keyOf(deviceID));
}

std::optional<VaultLocalKeys> MemoryKeyStore::stored(const QString& deviceID) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(keyOf(deviceID));
    if (found == records_.end())
        return std::nullopt;
    // A duplicate is handed out, so the record in the map remains in the store.
    return found->second.duplicate();
}

// Places a record directly: it neither waits for a hold nor heeds failSaves, and it is not counted
// in saves_.
void MemoryKeyStore::put(VaultLocalKeys keys)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = keyOf(keys.deviceID);
    records_.insert_or_assign(key, std::move(keys));
}

void MemoryKeyStore::holdSaves()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void MemoryKeyStore::releaseSaves()
{
    {
        // The inner scope releases the mutex before the waiting threads are notified, so they do
        // not wake only to block on it again.
        const std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

// --- FakeVault ---

VaultControlMember* FakeVault::member(const QString& deviceID)
{
    if (!state)
        return nullptr;
    for (VaultControlMember& entry : state->members)
        if (entry.deviceID == deviceID)
            return &entry;
    return nullptr;
}

// Needs an existing vault. The version rises even when the device is not a member, so calls that
// carry the earlier version are refused with 409 afterwards.
void FakeVault::revoke(const QString& deviceID)
{
    if (VaultControlMember* entry = member(deviceID))
        entry->status = VaultMemberStatus::revoked;
    ++state->version;
}

void FakeVault::keep(const std::vector<VaultMemberRecord>& appended)
{
    // Each record must continue the chain. An empty log takes sequence 0 with
    // firstPreviousDigest(), the next record needs sequence 1 and the digest of the first, and so
    // on; anything else is a conflict.
    for (const VaultMemberRecord& record : appended) {
        const QByteArray head = records.empty() ? VaultMemberRecord::firstPreviousDigest() : records.back().digest();
        if (record.sequence != records.size() || record.previousDigest != head)
            throw CloudError::httpStatus(409);
        records.push_back(record);
    }
    markLog();
}

// Copies the length and the last digest of the log into the state that devices are shown. For an
// empty log the head is an empty byte array, not firstPreviousDigest().
void FakeVault::markLog()
{
    if (!state)
        return;
    state->memberRecordCount = records.size();
    state->memberRecordHead = records.empty() ? QByteArray() : records.back().digest();
}

// Marks a rotation as due without starting one: keyEpoch stays, and rotationFromEpoch names that
// same epoch. proposeEpoch later moves both. Needs an existing vault.
void FakeVault::requireRotation()
{
    state->rotationRequired = true;
    state->rotationFromEpoch = state->keyEpoch;
    ++state->version;
}

// --- FakeControl ---

FakeControl::FakeControl(std::shared_ptr<FakeVault> vault, QString deviceID, QByteArray installationKey)
    : vault_(std::move(vault)), deviceID_(std::move(deviceID)), installationKey_(std::move(installationKey))
{
}

int FakeControl::calls(const std::string& name) const
{
    const auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

int FakeControl::totalCalls() const
{
    int total = 0;
    for (const auto& [name, count] : calls_)
        total += count;
    return total;
}

// Arms a single hold. A second hold() before the call arrives replaces both the name and the gate
// of the first.
void FakeControl::hold(const std::string& name)
{
    holdName_ = name;
    gate_ = Completion<>::make();
}

void FakeControl::release()
{
    if (gate_)
        gate_->finish();
}

// The call is counted before it can be held, so calls() already includes a waiting one. The before
// hook runs after the hold and ahead of the endpoint's own checks; it can change the vault in
// between, and an exception from it ends the call before those checks.
QCoro::Task<void> FakeControl::enter(const std::string& name)
{
    ++calls_[name];
    if (holdName_ == name) {
        // Cleared at once, so only the first call of that name is held and later ones pass.
        holdName_.clear();
        // A copy of its own keeps this gate alive should hold() put a new one into gate_ during
        // the wait.
        const std::shared_ptr<Completion<>> gate = gate_;
        waiting_ = true;
        Completion<>::Awaiter waiting{gate};
        co_await waiting;
        waiting_ = false;
    }
    if (before)
        before(name);
}

// Endpoints that use it call it once their work on the vault is done. An exception from the after
// hook therefore reaches the caller although the change stands, like an answer lost on its way
// back. The plain reads of state, listed requests and key package do not call it.
void FakeControl::leave(const std::string& name)
{
    if (after)
        after(name);
}

QCoro::Task<std::optional<VaultControlState>> FakeControl::currentState(std::stop_token)
{
    co_await enter("currentState");
    // A copy, so shapeState alters what this caller sees and not the vault itself.
    std::optional<VaultControlState> answer = vault_->state;
    if (answer && shapeState)
        shapeState(*answer);
    co_return answer;
}

QCoro::Task<std::optional<VaultControlState>> FakeControl::state(VaultScope scope, std::stop_token)
{
    co_await enter("state");
    std::optional<VaultControlState> answer = vault_->state;
    if (!answer)
        co_return std::nullopt;
    if (shapeState)
        shapeState(*answer);
    // Compared after shapeState has run, so a test can have the hook change the scope and provoke
    // this error.
    if (!(answer->scope == scope))
        throw VaultKeyError::scopeChanged();
    co_return answer;
}

QCoro::Task<VaultControlState> FakeControl::createVault(VaultCreateStatement statement, std::stop_token)
{
    // Recorded before enter(), so the statement can be inspected even while the call is held or
    // after it has been refused.
    vault_->lastCreate = statement;
    co_await enter("createVault");
    if (vault_->state)
        throw CloudError::httpStatus(409);
    const VaultUnlockRequest& request = statement.selfApproval.request;
    request.validate(vault_->clock(), false);
    // No stored anchor exists yet, so the self-approval is checked against the authorization key
    // that comes in the same statement.
    VaultMembership::verifyApproval(statement.selfApproval, statement.recovery.authorizationPublicKey);
    VaultRecovery::verifySignature(statement.recovery);
    // Built aside and stored only at the end: a failed check above leaves the service without a
    // vault. The founding device is the sole member and is approved from the start. The first key
    // epoch is 1, so rotationFromEpoch is 0.
    VaultControlState created;
    created.scope = statement.recovery.scope;
    created.version = 1;
    created.keyEpoch = 1;
    created.recoveryVersion = statement.recovery.version;
    created.authorizationPublicKey = statement.recovery.authorizationPublicKey;
    created.rotationFromEpoch = 0;
    created.members.push_back({request.recipientDeviceID, request.installationPublicKey, request.wrappingPublicKey,
                               VaultMemberStatus::approved});
    vault_->state = created;
    leave("createVault");
    co_return created;
}

QCoro::Task<void> FakeControl::publishDeviceKey(VaultScope, QByteArray publicKey, std::stop_token)
{
    co_await enter("publishDeviceKey");
    if (!vault_->state)
        throw CloudError::httpStatus(404);
    // An approved member keeps its keys, and publishing changes nothing for it. A pending or
    // revoked one takes the new keys and is pending again, so it needs an approval. The
    // installation key is the one this control was constructed with, not something the caller
    // sends.
    if (VaultControlMember* entry = vault_->member(deviceID_)) {
        if (entry->status != VaultMemberStatus::approved) {
            entry->wrappingPublicKey = publicKey;
            entry->installationPublicKey = installationKey_;
            entry->status = VaultMemberStatus::pending;
        }
    } else {
        vault_->state->members.push_back({deviceID_, installationKey_, publicKey, VaultMemberStatus::pending});
    }
    leave("publishDeviceKey");
}

QCoro::Task<VaultUnlockRequest> FakeControl::requestUnlock(VaultScope, QByteArray wrappingPublicKey,
                                                           QByteArray commitment, std::stop_token)
{
    co_await enter("requestUnlock");
    if (!vault_->state)
        throw CloudError::httpStatus(404);
    // The request is for the vault the service has.
    VaultUnlockRequest request = VaultUnlockRequest::make(
        vault_->state->scope, vault_->state->keyEpoch, deviceID_, installationKey_, wrappingPublicKey,
        makeUuid().toString(QUuid::WithoutBraces).toLower(), VaultSecretBytes::random(32).view().toByteArray(),
        vault_->clock() + VaultUnlockRequest::maximumLifetimeSeconds, vault_->state->authorizationPublicKey);
    // With an empty commitment the request keeps the verification version that make() gave it.
    if (!commitment.isEmpty()) {
        request.verificationVersion = VaultUnlockRequest::committedVerificationVersion;
        request.commitment = commitment;
    }
    if (shapeRequest)
        shapeRequest(request);
    leave("requestUnlock");
    co_return request;
}

QCoro::Task<VaultUnlockExchange> FakeControl::unlockExchange(VaultScope, QString requestID, std::stop_token)
{
    co_await enter("unlockExchange");
    // An ID without an exchange gets an empty one here instead of an error, so asking before
    // either side has sent a value succeeds.
    VaultUnlockExchange shown = vault_->exchanges[requestID.toLower()];
    if (shapeExchange)
        shapeExchange(requestID.toLower(), shown);
    leave("unlockExchange");
    co_return shown;
}

QCoro::Task<VaultUnlockExchange> FakeControl::openUnlockRequest(VaultScope, QString requestID,
                                                                QByteArray trustedValue, std::stop_token)
{
    co_await enter("openUnlockRequest");
    VaultUnlockExchange shown = keepValue(requestID, &VaultUnlockExchange::trustedValue, trustedValue);
    leave("openUnlockRequest");
    co_return shown;
}

QCoro::Task<VaultUnlockExchange> FakeControl::revealUnlockValue(VaultScope, QString requestID,
                                                                QByteArray newcomerValue, std::stop_token)
{
    co_await enter("revealUnlockValue");
    VaultUnlockExchange shown = keepValue(requestID, &VaultUnlockExchange::newcomerValue, newcomerValue);
    leave("revealUnlockValue");
    co_return shown;
}

// The pointer to member picks the side, so both sides share one rule: sending the same value again
// is accepted, a different one is answered with 409.
VaultUnlockExchange FakeControl::keepValue(const QString& requestID,
                                           std::optional<QByteArray> VaultUnlockExchange::*value,
                                           const QByteArray& given)
{
    // The first value of each side stays; another one is a conflict.
    VaultUnlockExchange& kept = vault_->exchanges[requestID.toLower()];
    if (kept.*value && *(kept.*value) != given)
        throw CloudError::httpStatus(409);
    kept.*value = given;
    // The hook works on a copy, so it can falsify an answer while the kept values stay as sent.
    VaultUnlockExchange shown = kept;
    if (shapeExchange)
        shapeExchange(requestID.toLower(), shown);
    return shown;
}

QCoro::Task<VaultControlState> FakeControl::approveUnlockRequest(VaultApproval approval,
                                                                 std::uint64_t expectedVersion, std::stop_token)
{
    co_await enter("approveUnlockRequest");
    // The version must be the one the approver last saw. With version 3 in the vault, an approval
    // that expects 3 raises it to 4, and a second one still expecting 3 gets 409.
    if (!vault_->state || vault_->state->version != expectedVersion)
        throw CloudError::httpStatus(409);
    VaultMembership::verifyApproval(approval, vault_->state->authorizationPublicKey);
    VaultControlMember* entry = vault_->member(approval.request.recipientDeviceID);
    if (!entry || entry->status != VaultMemberStatus::pending)
        throw CloudError::httpStatus(409);
    // The approver's admission is taken into the log with the approval.
    if (approval.memberRecord)
        vault_->keep({*approval.memberRecord});
    entry->status = VaultMemberStatus::approved;
    ++vault_->state->version;
    // Stored under the recipient's device ID, where keyPackage() on that device's control finds
    // it.
    vault_->keyPackages.insert_or_assign(approval.request.recipientDeviceID, approval);
    leave("approveUnlockRequest");
    co_return VaultControlState(*vault_->state);
}

QCoro::Task<VaultControlState> FakeControl::recoverMember(VaultRecoveryStatement statement, std::stop_token)
{
    co_await enter("recoverMember");
    if (!vault_->state || vault_->state->version != statement.expectedVersion)
        throw CloudError::httpStatus(409);
    VaultMembership::verifyApproval(statement.approval, vault_->state->authorizationPublicKey);
    const VaultUnlockRequest& request = statement.approval.request;
    // Recovery needs no pending entry. A listed device becomes approved with the keys of the
    // request whatever its status was, and an unlisted one is added. Unlike an approval, this
    // appends no member record and stores no key package.
    if (VaultControlMember* entry = vault_->member(request.recipientDeviceID)) {
        entry->installationPublicKey = request.installationPublicKey;
        entry->wrappingPublicKey = request.wrappingPublicKey;
        entry->status = VaultMemberStatus::approved;
    } else {
        vault_->state->members.push_back({request.recipientDeviceID, request.installationPublicKey,
                                          request.wrappingPublicKey, VaultMemberStatus::approved});
    }
    ++vault_->state->version;
    leave("recoverMember");
    co_return VaultControlState(*vault_->state);
}

QCoro::Task<VaultControlState> FakeControl::proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                        std::stop_token)
{
    vault_->lastPlan = plan;
    co_await enter("proposeEpoch");
    // A plan must start from the exact present: the same version, the same epoch and the same
    // anchor. When two devices plan from one state, the first commit changes all three, so the
    // second gets 409.
    if (!vault_->state || vault_->state->version != plan.expectedVersion
        || plan.previousEpoch != vault_->state->keyEpoch
        || plan.previousAnchor != vault_->state->authorizationPublicKey)
        throw CloudError::httpStatus(409);
    plan.validate(vault_->clock());
    if (record) {
        // The record has to describe the same step as the plan: a rotation to its next epoch and
        // its next anchor. Otherwise the request is malformed, not in conflict.
        if (record->kind != VaultMemberRecord::Kind::rotation || record->keyEpoch != plan.nextEpoch
            || record->authorizationPublicKey != plan.nextAnchor)
            throw CloudError::httpStatus(400);
        const bool continues = record->sequence == vault_->records.size()
            && record->previousDigest
                == (vault_->records.empty() ? VaultMemberRecord::firstPreviousDigest()
                                            : vault_->records.back().digest());
        // A record that does not continue the log normally goes to keep(), which throws 409 before
        // the state changes. With commitsOverTheLog set, the plan is committed and the record is
        // left out.
        if (continues || !vault_->commitsOverTheLog)
            vault_->keep({*record});
    }
    // For a plan from epoch 1 to 2, rotationFromEpoch becomes 1 and keyEpoch 2. rotationRequired
    // stays true until completeEpoch clears it.
    VaultControlState& state = *vault_->state;
    state.rotationFromEpoch = plan.previousEpoch;
    state.keyEpoch = plan.nextEpoch;
    state.authorizationPublicKey = plan.nextAnchor;
    state.rotationRequired = true;
    ++state.version;
    state.recoveryVersion = plan.recovery.version;
    vault_->plans.push_back(plan);
    leave("proposeEpoch");
    co_return VaultControlState(state);
}

QCoro::Task<std::vector<VaultMemberRecord>> FakeControl::memberRecords(VaultScope, std::uint64_t from, std::stop_token)
{
    co_await enter("memberRecords");
    std::vector<VaultMemberRecord> answer;
    // Answers come in pages of at most 500. With 700 records, a call from 0 returns sequences 0 to
    // 499, and a call from 500 returns the rest.
    for (const VaultMemberRecord& record : vault_->records)
        if (record.sequence >= from && answer.size() < 500)
            answer.push_back(record);
    if (shapeRecords)
        shapeRecords(answer);
    leave("memberRecords");
    co_return answer;
}

QCoro::Task<VaultControlState> FakeControl::appendMemberRecords(VaultScope, QList<VaultMemberRecord> records,
                                                                std::stop_token)
{
    co_await enter("appendMemberRecords");
    if (!vault_->state)
        throw CloudError::httpStatus(404);
    // keep() checks the chain and updates the count and head in the state. The version stays as it
    // was, so an expected version held by another device remains valid.
    vault_->keep(std::vector<VaultMemberRecord>(records.begin(), records.end()));
    leave("appendMemberRecords");
    co_return VaultControlState(*vault_->state);
}

QCoro::Task<std::vector<VaultEpochPlan>> FakeControl::epochs(VaultScope, std::int64_t afterEpoch, std::stop_token)
{
    co_await enter("epochs");
    std::vector<VaultEpochPlan> answer;
    // A plan is selected by the epoch it leaves: afterEpoch 1 returns the plan from 1 to 2 and
    // later ones. The value is cast to unsigned, so it must not be negative.
    for (const VaultEpochPlan& plan : vault_->plans)
        if (plan.previousEpoch >= std::uint64_t(afterEpoch))
            answer.push_back(plan);
    leave("epochs");
    co_return answer;
}

QCoro::Task<std::vector<VaultUnlockRequest>> FakeControl::unlockRequests(VaultScope, std::stop_token)
{
    co_await enter("unlockRequests");
    // The list is what the test has put there; requestUnlock does not add to it.
    co_return std::vector<VaultUnlockRequest>(listedRequests);
}

QCoro::Task<VaultApproval> FakeControl::keyPackage(VaultScope, std::stop_token)
{
    co_await enter("keyPackage");
    // Looks up this control's own device, so a device cannot fetch the package of another one
    // here.
    const auto found = vault_->keyPackages.find(deviceID_);
    if (found == vault_->keyPackages.end())
        throw CloudError::httpStatus(404);
    co_return VaultApproval(found->second);
}

QCoro::Task<VaultControlState> FakeControl::completeEpoch(VaultEpochCompletion completion, bool, std::stop_token)
{
    vault_->lastCompletion = completion;
    co_await enter("completeEpoch");
    // Besides version and epoch, a rotation must be open: completing the same epoch twice gives
    // 409 the second time.
    if (!vault_->state || vault_->state->version != completion.expectedVersion
        || completion.keyEpoch != vault_->state->keyEpoch || !vault_->state->rotationRequired)
        throw CloudError::httpStatus(409);
    // proposeEpoch has already replaced the authorization key, so the signature must come from the
    // key of the new epoch.
    if (!verifyEd25519(vault_->state->authorizationPublicKey, completion.signedMessage(),
                                completion.signature))
        throw CloudError::httpStatus(403);
    vault_->state->rotationRequired = false;
    ++vault_->state->version;
    leave("completeEpoch");
    co_return VaultControlState(*vault_->state);
}

// --- Devices and flows ---

VaultInstallationSigner Device::signer() const
{
    // The lambda holds its own shared pointer to the key, so the signer stays usable after the
    // Device has been moved or destroyed.
    return [key = installation](QByteArrayView message) { return key->sign(message); };
}

// Stands for a new start of the application: the old manager is destroyed before its successor is
// made. Store, control and installation key carry over, so the new manager knows only what was
// saved or what the service tells it.
void Device::restart(const VaultKeyManager::Clock& clock)
{
    manager.reset();
    manager = tw::waitFor(VaultKeyManager::make(session, installationKey, store, control, clock, signer()));
}

// The vault is shared between devices, but key pair, store and control are new for each. The
// manager is made last because it is given all of them.
Device makeDevice(const std::shared_ptr<FakeVault>& vault, const QString& deviceID,
                  const VaultKeyManager::Clock& clock)
{
    Device device;
    device.session = sessionOf(deviceID);
    device.installation = std::make_shared<Ed25519PrivateKey>(Ed25519PrivateKey::generate());
    device.installationKey = device.installation->publicKey();
    device.store = std::make_shared<MemoryKeyStore>();
    device.control = std::make_shared<FakeControl>(vault, deviceID, device.installationKey);
    device.manager = tw::waitFor(VaultKeyManager::make(device.session, device.installationKey, device.store,
                                                       device.control, clock, device.signer()));
    return device;
}

void createVault(Device& device)
{
    const VaultCreation creation = tw::waitFor(device.keys().createVault(vaultScope()));
    // The kit has to be marked as presented before finishCreation(). A failed ASSERT leaves only
    // this helper, so the calling test runs on.
    ASSERT_TRUE(device.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    tw::waitFor(device.keys().finishCreation(true));
}

QString exchangeValues(Device& member, Device& joiner, const VaultUnlockRequest& request)
{
    // The first call sends the member's value and must come back empty, since the joiner has
    // revealed nothing yet. unlockCode() then lets the joiner see that value and reveal its own,
    // and the second call picks it up.
    if (tw::waitFor(member.keys().openUnlockRequest(request))) {
        ADD_FAILURE() << "a revealed value before the joiner saw the member's";
        return {};
    }
    const std::optional<QString> code = tw::waitFor(joiner.keys().unlockCode());
    const std::optional<VaultUnlockExchange> taken = tw::waitFor(member.keys().openUnlockRequest(request));
    if (!code || !taken) {
        ADD_FAILURE() << "the exchange did not complete";
        return {};
    }
    // The code is the joiner's; unlockThrough hands it to the member's approve(), as a person
    // reading it out would.
    return *code;
}

void unlockThrough(Device& joiner, Device& member)
{
    const VaultUnlockRequest request = tw::waitFor(joiner.keys().requestUnlock(vaultScope()));
    const QString code = exchangeValues(member, joiner, request);
    tw::waitFor(member.keys().approve(request, code));
    // Fetched straight from the joiner's control, so it adds one keyPackage call to that control's
    // count.
    const VaultApproval package = tw::waitFor(joiner.control->keyPackage(vaultScope(), {}));
    tw::waitFor(joiner.keys().completeUnlock(package, code));
}

// The steps depend on each other: preparing yields the new recovery kit, the kit must be marked as
// presented before finishRotation(), and completeEpoch() ends the rotation that this opened.
void rotate(Device& device, std::set<QString> excluding)
{
    tw::waitFor(device.keys().prepareRotation(std::move(excluding)));
    const std::optional<VaultRecoveryKit> kit = device.keys().pendingRecoveryKit();
    ASSERT_TRUE(kit);
    ASSERT_TRUE(device.keys().markRecoveryKitPresented(kit->package()));
    tw::waitFor(device.keys().finishRotation(true));
    tw::waitFor(device.keys().completeEpoch(1, false));
}

std::set<QString> recipientsOf(const VaultEpochPlan& plan)
{
    std::set<QString> out;
    for (const VaultApproval& package : plan.packages)
        out.insert(package.request.recipientDeviceID);
    return out;
}

// Builds a package whose signature fits the given request while its contents are sealed to a
// freshly generated wrapping key. The recipient does not hold that key, so the package passes a
// signature check but cannot be opened.
VaultApproval packageSealedElsewhere(const VaultUnlockRequest& request, const VaultRootKey& root)
{
    VaultUnlockRequest elsewhere = request;
    elsewhere.wrappingPublicKey = VaultDeviceWrappingKey::generate().publicKeyData();
    // Sealed as a request without a commitment (no code is compared here).
    elsewhere.verificationVersion = VaultUnlockRequest::currentVerificationVersion;
    elsewhere.commitment.clear();
    const VaultApproval sealed = VaultMembership::approve(elsewhere, elsewhere.verificationCode(), root,
                                                          request.expiresAt - 1);
    // The original request goes back in before signing, because the signed message is taken from
    // the package as it then stands. Signing first would cover the substitute request.
    VaultApproval package = sealed;
    package.request = request;
    package.signature = VaultCrypto::authorizationKey(root, request.scope).sign(package.memberSignatureMessage());
    return package;
}

} // namespace tw::test::keymanager
