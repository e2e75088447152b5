#pragma once

// The signed plan that moves an account vault from its key epoch to the
// next: the new root key sealed to every member that keeps access (one
// approval per member, signed with the new epoch's authorization key), the
// new epoch's recovery package, and the signature by the authorization key
// of the epoch being left over the epoch-signature message. The signature
// chains the new anchor to the old one: a device that trusts the old
// anchor takes over the new epoch only through a plan that verifies.
//
// Epoch-signature message: labelledParts(epoch-signature label; the
// scope's four canonical parts, expectedVersion, previousEpoch and
// nextEpoch as 8 bytes big-endian, previousAnchor, nextAnchor, P, Q,
// recovery.signature), where P is labelledParts(epoch-packages label; one
// recipient entry per package, sorted by the bytes of the recipient device
// ID) with each entry labelledParts(epoch-recipient label; the package's
// member-signature message, its signature), and Q the recovery package's
// signed message. The order of `packages` changes neither the message nor
// the signature's validity, but does take part in equality.
//
// A plan made by this version also names the membership log as its maker
// held it (`madeUnder`: the entries' count, the last one's digest and the
// maker's device ID). The message then takes the epoch-signature label of
// its second version and three more parts (the count as 8 bytes big-endian,
// the digest, the device ID's UTF-8), so the head can be neither stripped
// nor changed. Plans made before carry none and keep the first message.
//
// JSON form as for the control state: the nine keys and, when the plan
// names its head, "madeUnder": {"count", "head", "deviceID"}; others
// ignored.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultRecovery.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

class QDebug;

namespace tw {

class VaultRootKey;

// Where the membership log stood on the computer that made a plan.
struct VaultPlanOrigin {
    std::uint64_t count = 0;
    // The last entry's digest (32 zero bytes while the count is 0).
    QByteArray head;
    QString deviceID;

    friend bool operator==(const VaultPlanOrigin&, const VaultPlanOrigin&) = default;
};

struct VaultEpochPlan {
    static constexpr qsizetype anchorBytes = 32;
    static constexpr qsizetype signatureBytes = 64;
    static constexpr qsizetype maximumPackages = 100;
    // Versions and epochs a plan may name: 1 to 2^63 - 2.
    static constexpr std::uint64_t maximumCounter = 9'223'372'036'854'775'806ULL;

    VaultScope scope;
    // The version of the control state the plan is built on.
    std::uint64_t expectedVersion = 0;
    std::uint64_t previousEpoch = 0;
    std::uint64_t nextEpoch = 0;
    QByteArray previousAnchor;
    QByteArray nextAnchor;
    QList<VaultApproval> packages;
    VaultRecoveryPackage recovery;
    QByteArray signature;
    // None in plans made before plans named their head.
    std::optional<VaultPlanOrigin> madeUnder;

    // P: the packages in recipient order, each with its signature, framed.
    QByteArray packagesPart() const;
    // The epoch-signature message (every field but `signature`). Never fails.
    QByteArray signedMessage() const;

    // Signs the plan with the authorization key of `previousRoot`.
    // VaultKeyError::invalidKey when the root is not of previousEpoch, and
    // authenticationFailed when its authorization public key is not
    // previousAnchor (the plan would not verify); derivation errors pass
    // through.
    void sign(const VaultRootKey& previousRoot);

    // The plan's checks, in order; every failure of a rule is
    // VaultKeyError::invalidMembership, the nested checks' errors pass
    // through unchanged:
    //  1. expectedVersion and previousEpoch in 1..2^63-2;
    //  2. nextEpoch = previousEpoch + 1;
    //  3. both anchors 32 bytes and different;
    //  4. 1 to 100 packages, 5. with distinct recipient device IDs;
    //  6. the recovery package of the plan's scope, nextEpoch and nextAnchor,
    //     at version expectedVersion + 1;
    //  7. a 64-byte signature;
    //  8. the recovery package's own signature
    //     (VaultRecovery::verifySignature);
    //  9. each package's request of the plan's scope and nextEpoch; with
    //     `now`, the request current at `now`; the approval verified against
    //     nextAnchor (VaultMembership::verifyApproval);
    // 10. with `madeUnder`, a count up to 2^63 - 1, a 32-byte digest (zero
    //     bytes for a count of 0) and a device ID of 1 to 128 bytes;
    // 11. the signature by previousAnchor over signedMessage().
    // Without `now` the requests' expiry is not checked (plans fetched from
    // the service); a plan built on this device is checked with the time.
    void validate(std::optional<std::int64_t> now) const;

    sjson::Value toJson() const;
    // The request body: members sorted, "/" written raw.
    QByteArray encoded() const;
    // DecodingError for a missing, null or mistyped member; the nested
    // records' reading errors pass through.
    static VaultEpochPlan fromJson(const sjson::Value& value);
    static VaultEpochPlan decode(QByteArrayView document);

    friend bool operator==(const VaultEpochPlan&, const VaultEpochPlan&) = default;
};

// Nothing secret: prints its epochs, version and recipients, for test output.
QDebug operator<<(QDebug debug, const VaultEpochPlan& plan);

} // namespace tw
