#pragma once

// One entry of the vault's membership log: an admission, a revocation or
// the move to a new key epoch, made by the computer that carries it out and
// signed twice, with that computer's installation key (so it names its
// signer, and no other member can speak for it) and with the authorization
// key of the entry's epoch (so only a holder of that epoch's root key can
// make one). Each entry names its place (sequence number, from 0) and the
// digest of the entry before it, so the entries form one chain that the
// service can store and hand out but can neither forge, change, reorder
// nor shorten unnoticed by a computer that pinned a later entry.
//
// Kinds:
// - admission: the subject (device ID, installation and wrapping keys) is a
//   member; the first entry is the creator's admission of itself, every
//   later one is made by a member for another device (let in, or confirmed
//   by the code comparison), or by a member for itself with a new wrapping
//   key under its own installation key;
// - revocation: the subject is out of the vault for good;
// - rotation: the vault moved to the entry's epoch (one more than the
//   epoch before); subject and signer are the rotating computer. Entries
//   after it carry the new epoch, so a computer left out of that epoch
//   cannot make one.
//
// Signed message: labelledParts(memberRecord label; the kind's text, the
// scope's four canonical parts, sequence (u64 big-endian), previous digest,
// epoch (u64), signer device ID, signer installation key, subject device
// ID, subject installation key, subject wrapping key, madeAt (u64),
// authorization public key). Both signatures are over it. Digest:
// SHA-256 of labelledParts(memberRecordDigest label; the message, the
// authorization signature, the installation signature). `madeAt` is the
// signer's clock, shown to the user and never used as an order.
//
// JSON form: the field names below as keys, bytes in padded standard
// Base64, the kind as its text; other members are ignored on reading.

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tw {

class Ed25519PrivateKey;
class Ed25519Verifier;

// Signs with this computer's installation key (64 bytes back).
using VaultInstallationSigner = std::function<QByteArray(QByteArrayView message)>;

struct VaultMemberRecord {
    enum class Kind { admission, revocation, rotation };
    static constexpr qsizetype keyBytes = 32;
    static constexpr qsizetype signatureBytes = 64;
    static constexpr qsizetype digestBytes = 32;
    static constexpr std::uint64_t maximumCounter = 9'223'372'036'854'775'807ULL;

    Kind kind = Kind::admission;
    VaultScope scope;
    std::uint64_t sequence = 0;
    // The digest of the entry before; 32 zero bytes for the first.
    QByteArray previousDigest;
    std::uint64_t keyEpoch = 0;
    QString signerDeviceID;
    QByteArray signerInstallationPublicKey;
    QString subjectDeviceID;
    QByteArray subjectInstallationPublicKey;
    QByteArray subjectWrappingPublicKey;
    // Seconds since 1970 by the signer's clock.
    std::int64_t madeAt = 0;
    QByteArray authorizationPublicKey;
    QByteArray authorizationSignature;
    QByteArray installationSignature;

    // Who makes an entry: its device ID, installation key and signer.
    struct Signer {
        QString deviceID;
        QByteArray installationPublicKey;
        VaultInstallationSigner sign;
    };
    // Who an entry is about.
    struct Subject {
        QString deviceID;
        QByteArray installationPublicKey;
        QByteArray wrappingPublicKey;
    };

    // The entry at `sequence` after `previousDigest`, signed by `signer`
    // and by `authorizationKey` (the key of `keyEpoch`).
    // VaultKeyError::invalidMembership when the result would not be well
    // formed, or the installation signer's signature does not hold.
    static VaultMemberRecord make(Kind kind, const VaultScope& scope, std::uint64_t sequence,
                                  QByteArray previousDigest, std::uint64_t keyEpoch, const Signer& signer,
                                  const Subject& subject, std::int64_t madeAt,
                                  const Ed25519PrivateKey& authorizationKey);

    // The previous digest of the first entry.
    static QByteArray firstPreviousDigest();
    // 1 to 128 UTF-8 bytes, no NUL and no line break.
    static bool deviceIDFits(const QString& deviceID);

    QByteArray signedMessage() const;
    QByteArray digest() const;
    // The digest of the entry whose signedMessage() is `message`.
    QByteArray digest(QByteArrayView message) const;
    // Sizes, identifiers, counters, and what the kind requires (the first
    // entry an admission of its own signer, a rotation about its signer).
    // Never throws.
    bool wellFormed() const;
    // Both signatures hold; `authorization` and `installation` are the
    // verifiers of the entry's authorization and signer's installation keys
    // when the caller has them already. Never throws.
    bool signaturesHold(const Ed25519Verifier* authorization = nullptr,
                        const Ed25519Verifier* installation = nullptr) const;
    // The same over `message`, the entry's signedMessage() made once for
    // its digest and its signatures.
    bool signaturesHold(QByteArrayView message, const Ed25519Verifier* authorization,
                        const Ed25519Verifier* installation) const;
    // Whether the signer speaks of itself.
    bool aboutItsSigner() const
    {
        return signerDeviceID == subjectDeviceID && signerInstallationPublicKey == subjectInstallationPublicKey;
    }

    sjson::Value toJson() const;
    // DecodingError for a missing member, one of another type or an
    // unknown kind.
    static VaultMemberRecord fromJson(const sjson::Value& value);

    friend bool operator==(const VaultMemberRecord&, const VaultMemberRecord&) = default;
};

std::string_view rawValue(VaultMemberRecord::Kind kind);
std::optional<VaultMemberRecord::Kind> vaultMemberRecordKind(std::string_view text);

} // namespace tw
