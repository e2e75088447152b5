/*
 * Builds vault keys in each state that the key tests need, using the real crypto, approval and
 * recovery calls. The base is a set of keys with or without roots, and each pending variant takes
 * such a set by value, adds one operation and returns it. Requests expire relative to the same
 * fixed time at which approvals are made, so the clock plays no part. Roots, wrapping keys and
 * request IDs are made anew on each call, so two sets are not equal even for the same epoch.
 */
#include "cloud/vault/keys/kit/VaultKeysTestKit.h"

#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Uuid.h"

namespace tw::test::vaultkeys {

namespace {

QByteArray filled(char byte, qsizetype count = 32)
{
    return QByteArray(count, byte);
}

QString freshRequestID()
{
    return uuidText(makeUuid()).toLower();
}

VaultUnlockRequest requestFor(const VaultScope& scope, std::uint64_t epoch, const QString& deviceID,
                              const QByteArray& wrappingPublicKey, const QByteArray& anchor)
{
    // Expiry lies 300 after `fixedNow`, the moment `approved` uses, so the request is still valid
    // when it is approved.
    return VaultUnlockRequest::make(scope, epoch, deviceID, filled('\x11'), wrappingPublicKey, freshRequestID(),
                                    filled('\x22'), fixedNow + 300, anchor);
}

VaultApproval approved(const VaultUnlockRequest& request, const VaultRootKey& root)
{
    // The code is taken from the request itself, standing in for a user who has compared it and
    // found it right.
    return VaultMembership::approve(request, request.verificationCode(), root, fixedNow);
}

} // namespace

QUrl testIssuer()
{
    return QUrl(QStringLiteral("https://id.example.test/realms/tarnwick"));
}

QString testSubject()
{
    return QStringLiteral("user-1");
}

QString testAccountID()
{
    return QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

QString testDeviceID()
{
    return QStringLiteral("device-a");
}

VaultScope testScope(const QString& vaultID, const QUrl& issuer, const QString& subject)
{
    return VaultScope::validated(issuer, subject, testAccountID(), vaultID);
}

TarnwickAccountSession testSession(const QUrl& issuer, const QString& subject, const QString& deviceID)
{
    // The account ID is in upper case here, while `testScope` is given it in lower case, so code
    // that matches a session to a scope meets both spellings.
    return TarnwickAccountSession{issuer, subject, testAccountID().toUpper(), deviceID};
}

VaultLocalKeys emptyKeys(const VaultScope& scope, const QString& deviceID)
{
    return VaultLocalKeys::fresh(scope, deviceID);
}

// `epoch` must be at least 1, since the anchor is derived from the last root; `emptyKeys` covers a
// device without roots. For example, 3 gives roots 1, 2 and 3, the anchor of root 3, and 3 as both
// highest epoch and highest version.
VaultLocalKeys unlockedKeys(std::uint64_t epoch, const VaultScope& scope, const QString& deviceID)
{
    VaultLocalKeys keys = VaultLocalKeys::fresh(scope, deviceID);
    for (std::uint64_t e = 1; e <= epoch; ++e)
        keys.roots.emplace_back(e);
    keys.pinnedAnchor = VaultCrypto::authorizationPublicKey(*keys.root(epoch), scope);
    keys.highestEpoch = epoch;
    keys.highestVersion = epoch;
    return keys;
}

VaultUnlockRequest ownRequest(const VaultLocalKeys& keys, std::uint64_t epoch)
{
    // Without a root for the epoch, as with `emptyKeys`, the anchor is 32 filler bytes, so a
    // device that has not joined can still hold a request.
    const QByteArray anchor = keys.root(epoch) ? VaultCrypto::authorizationPublicKey(*keys.root(epoch), keys.scope)
                                               : filled('\x33');
    return requestFor(keys.scope, epoch, keys.deviceID, keys.wrappingKey.publicKeyData(), anchor);
}

VaultLocalKeys withPendingUnlock(VaultLocalKeys keys)
{
    keys.pending = VaultPendingOperation::unlock(ownRequest(keys));
    return keys;
}

VaultLocalKeys withCommittedUnlock(VaultLocalKeys keys, bool trustedSeen)
{
    VaultUnlockRequest request = ownRequest(keys);
    VaultUnlockExchange exchange;
    exchange.newcomerValue = filled('\x21');
    if (trustedSeen)
        exchange.trustedValue = filled('\x22');
    request.verificationVersion = VaultUnlockRequest::committedVerificationVersion;
    // The commitment is computed from the newcomer's value, so that value must be set first and
    // must not change afterwards.
    request.commitment = VaultUnlockRequest::commitmentTo(*exchange.newcomerValue);
    keys.pending = VaultPendingOperation::unlock(std::move(request), std::move(exchange));
    return keys;
}

// Needs the root of epoch 1. The statement expects version 0, before the vault exists, and the kit
// is made for version 1. The package is copied into the statement before the kit itself is moved.
VaultLocalKeys withPendingCreation(VaultLocalKeys keys)
{
    const VaultRootKey& root = *keys.root(1);
    VaultRecoveryKit kit = VaultRecovery::makeKit(root, keys.scope, 1);
    VaultCreateStatement statement{0, kit.package(), approved(ownRequest(keys), root)};
    keys.pending = VaultPendingOperation::creation(std::move(statement), std::move(kit));
    return keys;
}

// Needs the root of the highest epoch. The signature is filler of the required length and not the
// result of signing.
VaultLocalKeys withPendingRecovery(VaultLocalKeys keys)
{
    VaultRecoveryStatement statement{keys.highestVersion, approved(ownRequest(keys, keys.highestEpoch),
                                                                   *keys.root(keys.highestEpoch)),
                                     filled('\x44', VaultRecoveryStatement::recoverySignatureBytes)};
    keys.pending = VaultPendingOperation::recovery(std::move(statement));
    return keys;
}

// From `unlockedKeys(2)` the plan goes from epoch 2 to 3, expects version 2 and has a kit for
// version 3. The new root joins `roots`, but `highestEpoch`, `highestVersion` and `pinnedAnchor`
// keep their old values, because the rotation is still pending.
VaultLocalKeys withPendingRotation(VaultLocalKeys keys, int packages)
{
    const std::uint64_t previous = keys.highestEpoch;
    VaultRootKey next(previous + 1);
    VaultEpochPlan plan;
    plan.scope = keys.scope;
    plan.expectedVersion = keys.highestVersion;
    plan.previousEpoch = previous;
    plan.nextEpoch = previous + 1;
    plan.previousAnchor = *keys.pinnedAnchor;
    plan.nextAnchor = VaultCrypto::authorizationPublicKey(next, keys.scope);
    const VaultDeviceWrappingKey otherDevice = VaultDeviceWrappingKey::generate();
    const VaultApproval package = approved(
        requestFor(keys.scope, plan.nextEpoch, QStringLiteral("device-b"), otherDevice.publicKeyData(), plan.nextAnchor),
        next);
    // One approval for device-b is repeated, so 3 gives three equal packages and 0 gives none.
    for (int i = 0; i < packages; ++i)
        plan.packages.append(package);
    VaultRecoveryKit kit = VaultRecovery::makeKit(next, keys.scope, keys.highestVersion + 1);
    plan.recovery = kit.package();
    // Signed with the previous epoch's root, after the last field is filled in, so that the
    // signature is made over the finished plan.
    plan.sign(*keys.root(previous));
    // `next` is moved away only now, since the anchor, the approval and the kit were all made from
    // it.
    keys.roots.push_back(std::move(next));
    keys.pending = VaultPendingOperation::rotation(std::move(plan), std::move(kit));
    return keys;
}

} // namespace tw::test::vaultkeys
