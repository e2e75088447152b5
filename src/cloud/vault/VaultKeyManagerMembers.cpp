// What the vault vouches for: the membership statements this computer
// checks before it counts another member as trusted, makes when it admits
// or confirms one, and signs for itself when the service holds none.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

namespace tw {

namespace {

QByteArray statementDigest(const VaultMemberStatement& statement)
{
    return vaultcrypto::sha256(QByteArray(statement.signedMessage() + statement.signature));
}

} // namespace

bool VaultKeyManager::vouched(const VaultControlState& state, const VaultLocalKeys& keys,
                              const VaultControlMember& member) const
{
    if (!keys.pinnedAnchor)
        return false;
    std::optional<Ed25519Verifier> verifier;
    for (const VaultMemberStatement& statement : state.memberStatements) {
        if (!statement.names(member.deviceID, member.installationPublicKey, member.wrappingPublicKey))
            continue;
        if (!(statement.scope == keys.scope) || statement.keyEpoch != keys.highestEpoch
            || statement.authorizationPublicKey != *keys.pinnedAnchor)
            continue;
        const QByteArray digest = statementDigest(statement);
        if (heldStatements_.contains(digest))
            return true;
        if (!verifier)
            verifier = Ed25519Verifier::make(*keys.pinnedAnchor);
        if (verifier && statement.holdsFor(keys.scope, keys.highestEpoch, *keys.pinnedAnchor, *verifier)) {
            heldStatements_.insert(digest);
            return true;
        }
    }
    return false;
}

void VaultKeyManager::checkStatements(const VaultControlState& state, const VaultLocalKeys& keys) const
{
    if (!keys.pinnedAnchor)
        return;
    // The statements that could vouch for a listed member and were not
    // checked yet; the signatures are checked side by side.
    struct Pending {
        const VaultMemberStatement* statement;
        QByteArray digest;
        bool holds = false;
    };
    std::vector<Pending> pending;
    for (const VaultMemberStatement& statement : state.memberStatements) {
        if (!(statement.scope == keys.scope) || statement.keyEpoch != keys.highestEpoch
            || statement.authorizationPublicKey != *keys.pinnedAnchor)
            continue;
        const bool listed = std::any_of(state.members.begin(), state.members.end(), [&](const VaultControlMember& m) {
            return statement.names(m.deviceID, m.installationPublicKey, m.wrappingPublicKey);
        });
        if (!listed)
            continue;
        QByteArray digest = statementDigest(statement);
        if (!heldStatements_.contains(digest))
            pending.push_back({&statement, std::move(digest)});
    }
    if (pending.empty())
        return;
    const std::optional<Ed25519Verifier> verifier = Ed25519Verifier::make(*keys.pinnedAnchor);
    if (!verifier)
        return;
    const VaultScope& scope = keys.scope;
    const std::uint64_t epoch = keys.highestEpoch;
    const QByteArray& anchor = *keys.pinnedAnchor;
    const auto check = [&](Pending& entry) { entry.holds = entry.statement->holdsFor(scope, epoch, anchor, *verifier); };
    if (pending.size() == 1)
        check(pending.front());
    else
        QtConcurrent::blockingMap(pending, check);
    for (Pending& entry : pending)
        if (entry.holds)
            heldStatements_.insert(std::move(entry.digest));
}

std::vector<VaultRotationCandidate> VaultKeyManager::standings(const VaultControlState& state,
                                                               const VaultLocalKeys& keys) const
{
    using Standing = VaultRotationCandidate::Standing;
    checkStatements(state, keys);
    std::vector<VaultRotationCandidate> out;
    out.reserve(static_cast<std::size_t>(state.members.size()));
    for (const VaultControlMember& member : state.members) {
        VaultRotationCandidate candidate;
        candidate.deviceID = member.deviceID;
        candidate.wrappingPublicKey = member.wrappingPublicKey;
        candidate.thisDevice = member.deviceID == session_.deviceID;
        if (candidate.thisDevice)
            // verify() found this computer approved with its own keys.
            candidate.standing = Standing::recipient;
        else if (member.status == VaultMemberStatus::revoked || keys.revokedDevices.contains(member.deviceID))
            candidate.standing = Standing::revoked;
        else if (member.status == VaultMemberStatus::pending)
            candidate.standing = Standing::pending;
        else if (vouched(state, keys, member))
            candidate.standing = Standing::recipient;
        else
            candidate.standing = Standing::unconfirmed;
        out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<VaultMemberStatement> VaultKeyManager::missingOwnStatement(const VaultControlState& state,
                                                                         const VaultLocalKeys& keys) const
{
    if (keys.pending || !keys.pinnedAnchor || state.keyEpoch != keys.highestEpoch)
        return std::nullopt;
    const VaultRootKey* root = keys.root(keys.highestEpoch);
    if (!root)
        return std::nullopt;
    const QByteArray wrapping = keys.wrappingKey.publicKeyData();
    const VaultControlMember own{session_.deviceID, installationPublicKey_, wrapping, VaultMemberStatus::approved};
    if (vouched(state, keys, own))
        return std::nullopt;
    return VaultMemberStatement::make(keys.scope, session_.deviceID, installationPublicKey_, wrapping, *root);
}

QCoro::Task<void> VaultKeyManager::publishQuietly(VaultScope scope, QList<VaultMemberStatement> statements,
                                                  Operation& operation)
{
    if (statements.isEmpty())
        co_return;
    const std::shared_ptr<VaultControlServing> control = control_;
    std::optional<VaultControlState> answer;
    try {
        answer = co_await control->publishMemberStatements(std::move(scope), std::move(statements), operation.stop());
    } catch (...) {
        co_return;
    }
    // The state as the service now holds it, statements included, stands in
    // for the one adopted just before, when it is that very version.
    VaultKeyManager* self = nullptr;
    try {
        self = &operation.alive();
        if (!self->validatedState_ || !self->keys_ || answer->version != self->validatedState_->version)
            co_return;
        self->validate(*answer, *self->keys_);
    } catch (...) {
        co_return;
    }
    self->validatedState_ = std::move(answer);
}

std::vector<VaultRotationCandidate> VaultKeyManager::memberStandings(const VaultControlState& state) const
{
    if (stopped_ || !keys_ || keys_->pending)
        throw VaultKeyError::locked();
    validate(state, *keys_);
    return standings(state, *keys_);
}

QCoro::Task<std::vector<VaultRotationCandidate>> VaultKeyManager::reviewRotation(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();
    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    self.validate(*state, *self.keys_);
    co_return self.standings(*state, *self.keys_);
}

QCoro::Task<void> VaultKeyManager::confirmMember(QString deviceID, QString code, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();
    if (deviceID == session_.deviceID || keys_->revokedDevices.contains(deviceID))
        throw VaultKeyError::invalidMembership();
    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    self.validate(*state, *self.keys_);
    const auto member = std::find_if(state->members.begin(), state->members.end(),
                                     [&](const VaultControlMember& m) { return m.deviceID == deviceID; });
    if (member == state->members.end() || member->status != VaultMemberStatus::approved)
        throw VaultKeyError::invalidMembership();
    const VaultLocalKeys& keys = *self.keys_;
    if (VaultMemberCodes::confirmationCode(keys.scope, member->deviceID, member->installationPublicKey,
                                           member->wrappingPublicKey, *keys.pinnedAnchor)
        != code)
        throw VaultKeyError::fingerprintMismatch();
    const VaultMemberStatement statement = VaultMemberStatement::make(
        keys.scope, member->deviceID, member->installationPublicKey, member->wrappingPublicKey,
        *keys.root(keys.highestEpoch));
    const VaultControlState next =
        co_await control->publishMemberStatements(keys.scope, QList<VaultMemberStatement>(1, statement), operation.stop());
    VaultKeyManager& resumed = operation.resume();
    resumed.verify(next, *resumed.keys_);
}

std::optional<QString> VaultKeyManager::memberCode() const
{
    if (stopped_ || !keys_)
        return std::nullopt;
    return memberCodeOf(session_.deviceID, installationPublicKey_, keys_->wrappingKey.publicKeyData());
}

std::optional<QString> VaultKeyManager::memberCodeOf(const QString& deviceID, const QByteArray& installationPublicKey,
                                                     const QByteArray& wrappingPublicKey) const
{
    if (stopped_ || !keys_ || !keys_->pinnedAnchor)
        return std::nullopt;
    return VaultMemberCodes::confirmationCode(keys_->scope, deviceID, installationPublicKey, wrappingPublicKey,
                                              *keys_->pinnedAnchor);
}

} // namespace tw
