/*
 * Builds, copies and validates the key record a device keeps for one account vault, together with
 * the single unfinished operation that record may hold. A record starts in fresh(), or is rebuilt
 * from storage and put through checkStored() before use. Copying goes through duplicate() on both
 * types, since the implicit copies are deleted. The approval ledger is keyed by lower-case request
 * ID, so its writer and its reader both fold case first.
 */
#include "cloud/vault/VaultLocalKeys.h"

#include "cloud/CloudAccountRecords.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"

#include <openssl/crypto.h>

#include <set>

namespace tw {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by the held type.
// An alternative that no lambda accepts is a compile error, so a new kind of operation cannot be
// forgotten in duplicate().
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace

VaultPendingOperation VaultPendingOperation::creation(VaultCreateStatement statement, VaultRecoveryKit recoveryKit)
{
    return VaultPendingOperation(Creation{std::move(statement), std::move(recoveryKit)});
}

VaultPendingOperation VaultPendingOperation::unlock(VaultUnlockRequest request, VaultUnlockExchange exchange)
{
    return VaultPendingOperation(Unlock{std::move(request), std::move(exchange)});
}

VaultPendingOperation VaultPendingOperation::recovery(VaultRecoveryStatement statement)
{
    return VaultPendingOperation(Recovery{std::move(statement)});
}

VaultPendingOperation VaultPendingOperation::rotation(VaultEpochPlan plan, VaultRecoveryKit recoveryKit)
{
    return VaultPendingOperation(Rotation{std::move(plan), std::move(recoveryKit)});
}

// Each branch rebuilds the operation through its own factory, so the copy holds the same
// alternative and kind() agrees. Recovery kits need their explicit duplicate(), while statements,
// requests, exchanges and plans are copied as ordinary values.
VaultPendingOperation VaultPendingOperation::duplicate() const
{
    return std::visit(Overloaded{
                          [](const Creation& c) { return creation(c.statement, c.recoveryKit.duplicate()); },
                          [](const Unlock& u) { return unlock(u.request, u.exchange); },
                          [](const Recovery& r) { return recovery(r.statement); },
                          [](const Rotation& r) { return rotation(r.plan, r.recoveryKit.duplicate()); },
                      },
                      value_);
}

// The pointer refers into this operation, so it must not be kept once the operation is moved from,
// assigned or destroyed.
const VaultRecoveryKit* VaultPendingOperation::recoveryKit() const
{
    if (const auto* c = std::get_if<Creation>(&value_))
        return &c->recoveryKit;
    if (const auto* r = std::get_if<Rotation>(&value_))
        return &r->recoveryKit;
    return nullptr;
}

const VaultUnlockRequest* VaultPendingOperation::unlockRequest() const
{
    const auto* u = std::get_if<Unlock>(&value_);
    return u ? &u->request : nullptr;
}

const VaultUnlockExchange* VaultPendingOperation::unlockExchange() const
{
    const auto* u = std::get_if<Unlock>(&value_);
    return u ? &u->exchange : nullptr;
}

// Takes only part of the record: the revoked devices, membership log position, fork and
// plansNameHeads start at their defaults, and a caller that has values for them assigns them
// afterwards.
VaultLocalKeys::VaultLocalKeys(VaultScope scope, QString deviceID, VaultDeviceWrappingKey wrappingKey,
                               std::vector<VaultRootKey> roots, std::optional<QByteArray> pinnedAnchor,
                               std::uint64_t highestEpoch, std::uint64_t highestVersion,
                               std::optional<VaultPendingOperation> pending,
                               std::map<QString, std::int64_t> usedRequests)
    : scope(std::move(scope)),
      deviceID(std::move(deviceID)),
      wrappingKey(std::move(wrappingKey)),
      roots(std::move(roots)),
      pinnedAnchor(std::move(pinnedAnchor)),
      highestEpoch(highestEpoch),
      highestVersion(highestVersion),
      pending(std::move(pending)),
      usedRequests(std::move(usedRequests))
{
}

VaultLocalKeys VaultLocalKeys::fresh(VaultScope scope, QString deviceID)
{
    return VaultLocalKeys(std::move(scope), std::move(deviceID), VaultDeviceWrappingKey::generate(), {}, std::nullopt,
                          0, 0, std::nullopt, {});
}

VaultLocalKeys VaultLocalKeys::duplicate() const
{
    std::vector<VaultRootKey> rootCopies;
    rootCopies.reserve(roots.size());
    for (const VaultRootKey& root : roots)
        rootCopies.push_back(root.duplicate());
    std::optional<VaultPendingOperation> pendingCopy;
    if (pending)
        pendingCopy = pending->duplicate();
    // The wrapping key is copied by building a second key from its raw bytes, which are handed
    // only to the callback.
    auto wrapping = wrappingKey.withRawRepresentation(
        [](QByteArrayView raw) { return VaultDeviceWrappingKey::fromRawRepresentation(raw); });
    VaultLocalKeys copy(scope, deviceID, std::move(wrapping), std::move(rootCopies), pinnedAnchor, highestEpoch,
                        highestVersion, std::move(pendingCopy), usedRequests);
    // These fields are not constructor parameters. A field added to the record must be copied here
    // too, or the duplicate silently falls back to its default.
    copy.revokedDevices = revokedDevices;
    copy.memberRecordCount = memberRecordCount;
    copy.memberRecordHead = memberRecordHead;
    copy.fork = fork;
    copy.plansNameHeads = plansNameHeads;
    return copy;
}

// Returns a pointer into roots, which adding or removing roots can invalidate.
const VaultRootKey* VaultLocalKeys::root(std::uint64_t keyEpoch) const
{
    for (const VaultRootKey& held : roots)
        if (held.keyEpoch() == keyEpoch)
            return &held;
    return nullptr;
}

void VaultLocalKeys::checkStored(const TarnwickAccountSession& session) const
{
    if (!(scope.issuer == session.issuer) || scope.subject != session.subject
        || scope.accountID != session.accountID.toLower() || deviceID != session.deviceID)
        throw VaultKeyError::checkpointRejected();
    // checkRoots() reports storageUnavailable because saving uses it too; here the same finding
    // means a bad record, so the error is translated.
    try {
        checkRoots();
    } catch (const VaultKeyError&) {
        throw VaultKeyError::checkpointRejected();
    }
    if (highestEpoch > maximumCounter || highestVersion > maximumCounter)
        throw VaultKeyError::checkpointRejected();
    if (usedRequests.size() > maximumUsedRequests)
        throw VaultKeyError::checkpointRejected();
    // Without an anchor there is nothing to compare roots against, so holding any is refused and
    // the remaining checks are skipped.
    if (!pinnedAnchor) {
        if (!roots.empty())
            throw VaultKeyError::checkpointRejected();
        return;
    }
    if (pinnedAnchor->size() != anchorBytes)
        throw VaultKeyError::checkpointRejected();
    // With roots for epochs 1 and 2 but highestEpoch 3, root(3) is null and the record is refused.
    const VaultRootKey* newest = root(highestEpoch);
    if (!newest)
        throw VaultKeyError::checkpointRejected();
    QByteArray derived;
    try {
        derived = VaultCrypto::authorizationPublicKey(*newest, scope);
    } catch (const VaultKeyError&) {
        throw VaultKeyError::checkpointRejected();
    }
    // Both sizes must be known to be 32 before this comparison, which reads that many bytes from
    // each side. CRYPTO_memcmp returns 0 for equal bytes and takes time independent of where they
    // differ.
    if (derived.size() != anchorBytes || CRYPTO_memcmp(derived.constData(), pinnedAnchor->constData(), anchorBytes) != 0)
        throw VaultKeyError::checkpointRejected();
}

void VaultLocalKeys::checkRoots() const
{
    if (roots.size() > maximumRoots)
        throw VaultKeyError::storageUnavailable();
    std::set<std::uint64_t> epochs;
    // insert() reports false for an epoch already seen, so epochs 1, 2, 2 fail at the third root.
    for (const VaultRootKey& held : roots)
        if (!epochs.insert(held.keyEpoch()).second)
            throw VaultKeyError::storageUnavailable();
}

void VaultLocalKeys::recordApprovedRequest(const QString& requestID, std::int64_t expiresAt, std::int64_t now)
{
    // The lookup runs before the pruning, so an expired ID that is still listed is refused as
    // well, and a refusal leaves the ledger untouched.
    const QString id = requestID.toLower();
    if (usedRequests.contains(id))
        throw VaultKeyError::invalidMembership();
    // With now at 1000, an entry expiring at 1000 goes and one expiring at 1001 stays.
    std::erase_if(usedRequests, [now](const auto& entry) { return entry.second <= now; });
    usedRequests.emplace(id, expiresAt);
}

// Expiry is not consulted: an approved ID counts until a later recordApprovedRequest() prunes it.
bool VaultLocalKeys::hasApprovedRequest(const QString& requestID) const
{
    return usedRequests.contains(requestID.toLower());
}

} // namespace tw
