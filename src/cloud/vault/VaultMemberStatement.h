#pragma once

// What the vault itself says about one member device: its device ID with
// its installation and wrapping public keys, in one key epoch of one
// vault, signed with that epoch's vault authorization key. Only a holder of
// the epoch's root key can make one, so the service that stores and lists
// them can neither forge one nor change the keys inside. A computer seals
// a root key only to members whose listed keys a statement of its pinned
// anchor confirms.
//
// Vaults made before the membership log (VaultMemberRecord) vouched for
// their members with these statements: made by the computer that created
// the vault (for itself), by a computer that admitted another after the
// code comparison, by the rotating computer for every recipient of the next
// epoch, and by a member for itself. A statement names no signer, so any
// holder of the epoch's root key, a revoked computer too, could make one:
// they are no longer made, only read once, when the first computer to
// refresh such a vault starts its log with the members they vouch for.
//
// Signed message: labelledParts(memberStatement label; the scope's four
// canonical parts, the epoch (u64 big-endian), the device ID's UTF-8, the
// installation key, the wrapping key, the authorization public key).
//
// JSON form: { "scope", "keyEpoch", "deviceID", "installationPublicKey",
// "wrappingPublicKey", "authorizationPublicKey", "signature" }, bytes in
// padded standard Base64; other members are ignored on reading.

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace tw {

class Ed25519PrivateKey;
class Ed25519Verifier;
class VaultRootKey;

struct VaultMemberStatement {
    static constexpr qsizetype keyBytes = 32;
    static constexpr qsizetype signatureBytes = 64;

    VaultScope scope;
    std::uint64_t keyEpoch = 0;
    QString deviceID;
    QByteArray installationPublicKey;
    QByteArray wrappingPublicKey;
    QByteArray authorizationPublicKey;
    QByteArray signature;

    // Signs the statement with `root`'s authorization key for `scope` (the
    // epoch is the root's). VaultKeyError::invalidMembership for a device ID
    // outside 1..128 UTF-8 bytes or keys that are not 32 bytes.
    static VaultMemberStatement make(const VaultScope& scope, const QString& deviceID,
                                     const QByteArray& installationPublicKey, const QByteArray& wrappingPublicKey,
                                     const VaultRootKey& root);

    // The same with the authorization key of `keyEpoch` derived already (for
    // statements made in a batch).
    static VaultMemberStatement make(const VaultScope& scope, const QString& deviceID,
                                     const QByteArray& installationPublicKey, const QByteArray& wrappingPublicKey,
                                     const Ed25519PrivateKey& authorizationKey, std::uint64_t keyEpoch);

    QByteArray signedMessage() const;
    // Whether the statement is well formed, of `scope` and `keyEpoch`, made
    // under `anchor` and its signature holds. Never throws.
    bool holdsFor(const VaultScope& scope, std::uint64_t keyEpoch, QByteArrayView anchor) const;
    // The same with `anchorVerifier` the verifier of `anchor`.
    bool holdsFor(const VaultScope& scope, std::uint64_t keyEpoch, QByteArrayView anchor,
                  const Ed25519Verifier& anchorVerifier) const;
    // Whether it names exactly these keys for this device.
    bool names(const QString& deviceID, QByteArrayView installationPublicKey,
               QByteArrayView wrappingPublicKey) const;

    sjson::Value toJson() const;
    // DecodingError for a missing member or one of another type.
    static VaultMemberStatement fromJson(const sjson::Value& value);

    friend bool operator==(const VaultMemberStatement&, const VaultMemberStatement&) = default;
};

namespace VaultMemberCodes {

// The 24-character code two computers compare before one vouches for the
// other as a member: lower-case hex of the first 12 bytes of SHA-256 over
// the member-confirmation label, the scope's parts, the device ID, both of
// its public keys and the vault's anchor. Any swapped key, another vault
// or another epoch's anchor changes it.
QString confirmationCode(const VaultScope& scope, const QString& deviceID, QByteArrayView installationPublicKey,
                         QByteArrayView wrappingPublicKey, QByteArrayView anchor);

// A short fingerprint of a wrapping key for lists: the first 8 bytes of its
// labelled SHA-256 as four groups of four hex digits ("1a2b-3c4d-…").
QString fingerprint(QByteArrayView wrappingPublicKey);

// Whether a typed code is the expected one, in time that does not depend on
// where they first differ (exact match: callers normalize first).
bool sameCode(QStringView typed, QStringView expected);

} // namespace VaultMemberCodes

} // namespace tw
