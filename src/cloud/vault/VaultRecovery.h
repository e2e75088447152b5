#pragma once

// The recovery kit: the user's way back into an account vault when no
// enrolled device is left to approve a new one.
//
// - VaultRecoverySecret: 32 random bytes that only the user keeps. Its one
//   text form is the recovery code, "TWRK1-" followed by 48 characters of
//   URL-safe Base64 ("-" and "_") of the secret and a 4-byte checksum (the
//   first 4 bytes of SHA-256 over the framed secret under the checksum
//   label).
// - VaultRecoveryPackage: stored with the vault's control state. It holds
//   the root key sealed (AES-256-GCM) under a key derived from the secret,
//   names the recovery authorization public key derived from the secret, and
//   is signed by the vault's authorization key of its epoch, so the service
//   can keep it but neither read nor alter it.
// - VaultRecoveryKit: a package and the secret that opens it; every kit
//   that exists has been proven (the secret opened the package).
//
// Pure functions over immutable values, callable from any thread; only
// makeKit draws from the system's random source. Failures are VaultKeyError
// and never say which byte or field was wrong.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

class QDebug;

namespace tw {

class VaultRootKey;
class Ed25519PrivateKey;

namespace sjson {
class Value;
}

class VaultRecoverySecret {
public:
    static constexpr std::size_t keyBytes = 32;
    // "TWRK1-" and 48 characters.
    static constexpr qsizetype codeLength = 54;

    // A new secret from the system's secure random source.
    static VaultRecoverySecret generate();
    // A secret of exactly 32 given bytes (invalidKey otherwise).
    static VaultRecoverySecret fromBytes(QByteArrayView bytes);
    // Parses a recovery code exactly as written (no trimming, no case
    // change, no separators): prefix, length, alphabet, canonical form and
    // checksum; invalidKey for anything else.
    static VaultRecoverySecret fromCode(QStringView code);

    VaultRecoverySecret(VaultRecoverySecret&&) noexcept = default;
    VaultRecoverySecret& operator=(VaultRecoverySecret&&) noexcept = default;
    VaultRecoverySecret(const VaultRecoverySecret&) = delete;
    VaultRecoverySecret& operator=(const VaultRecoverySecret&) = delete;
    VaultRecoverySecret duplicate() const { return VaultRecoverySecret(key_.duplicate()); }

    // The recovery code of this secret (54 ASCII characters).
    QString code() const;
    const VaultSecretBytes& key() const { return key_; }

    // The first 4 bytes of SHA-256 over L(checksum label; secret).
    static QByteArray checksum(QByteArrayView secret);

private:
    explicit VaultRecoverySecret(VaultSecretBytes key) : key_(std::move(key)) {}
    VaultSecretBytes key_;
};

struct VaultRecoveryPackage {
    VaultScope scope;
    std::uint64_t keyEpoch = 0;
    QByteArray authorizationPublicKey;         // 32 bytes, Ed25519
    QByteArray recoveryAuthorizationPublicKey; // 32 bytes, Ed25519
    std::uint64_t version = 0;
    QByteArray nonce;      // 12 bytes
    QByteArray ciphertext; // 32 sealed bytes of the root key and the 16-byte tag
    QByteArray signature;  // 64 bytes, Ed25519 by the authorization key

    // L(additional-data label; issuer, subject, accountID, vaultID,
    // keyEpoch u64, authorizationPublicKey, version u64).
    QByteArray additionalData() const;
    // L(signature label; additionalData, nonce, ciphertext,
    // recoveryAuthorizationPublicKey): what `signature` covers.
    QByteArray signedMessage() const;

    // The JSON object of the eight members (the scope as its own object, the
    // integers as numbers, bytes as padded standard Base64).
    sjson::Value toJson() const;
    // Requires the eight members and ignores others; the scope goes through
    // its own strict decoder (its error passed on), integers must be exact
    // unsigned 64-bit literals and byte strings canonical padded Base64,
    // else VaultError::invalidPayload. Nothing else is checked here:
    // VaultRecovery::verifySignature and the operations below do that.
    static VaultRecoveryPackage fromJson(const sjson::Value& value);

    friend bool operator==(const VaultRecoveryPackage&, const VaultRecoveryPackage&) = default;
};

// A package holds nothing secret and prints its fields.
QDebug operator<<(QDebug debug, const VaultRecoveryPackage& package);

// The membership log's head as the computer that handed out a recovery
// file held it: the entries' count, the last one's digest, and the
// signature by the authorization key of the package's epoch over
// labelledParts(recovery-head label; the scope's four canonical parts, the
// count as 8 bytes big-endian, the digest, the package's signature). A
// computer that recovers with the file pins that head.
struct VaultRecoveryHead {
    std::uint64_t count = 0;
    QByteArray head;
    QByteArray signature;

    QByteArray signedMessage(const VaultRecoveryPackage& package) const;
    friend bool operator==(const VaultRecoveryHead&, const VaultRecoveryHead&) = default;
};

class VaultRecoveryKit {
public:
    // Proves the pair: the package's signature holds, the secret opens it to
    // a 32-byte root key whose authorization public key is the package's.
    // VaultKeyError::authenticationFailed otherwise (a wrong secret too).
    VaultRecoveryKit(VaultRecoveryPackage package, VaultRecoverySecret secret);

    VaultRecoveryKit(VaultRecoveryKit&&) noexcept = default;
    VaultRecoveryKit& operator=(VaultRecoveryKit&&) noexcept = default;
    VaultRecoveryKit(const VaultRecoveryKit&) = delete;
    VaultRecoveryKit& operator=(const VaultRecoveryKit&) = delete;
    // A second kit of the same package and secret (no proof again).
    VaultRecoveryKit duplicate() const;

    const VaultRecoveryPackage& package() const { return package_; }
    const VaultRecoverySecret& secret() const { return secret_; }
    // The log head the file names; none in files made before files named
    // one (and in a kit no file was made of yet).
    const std::optional<VaultRecoveryHead>& logHead() const { return logHead_; }
    // VaultRecovery::verifyHead's errors for a head that is not the
    // package's; nothing is changed then.
    void setLogHead(VaultRecoveryHead head);

private:
    struct Proven {};
    VaultRecoveryKit(Proven, VaultRecoveryPackage package, VaultRecoverySecret secret);
    VaultRecoveryPackage package_;
    VaultRecoverySecret secret_;
    std::optional<VaultRecoveryHead> logHead_;
};

namespace VaultRecovery {

// A kit for `root` of `scope` at recovery `version` (1 to 2^63-1, else
// invalidKey): a new secret, the package sealed and signed, and proven.
// Derivation errors pass on; sealing, signing or proof failures are
// authenticationFailed.
VaultRecoveryKit makeKit(const VaultRootKey& root, const VaultScope& scope, std::uint64_t version);

// The head `count` / `head` signed with the authorization key of `root`
// (the package's epoch) for `package`; invalidKey when the root is not the
// package's epoch.
VaultRecoveryHead signHead(const VaultRootKey& root, const VaultRecoveryPackage& package, std::uint64_t count,
                           QByteArray head);
// authenticationFailed unless the head's digest is 32 bytes, its count at
// most 2^63 - 1 and above 0, and its signature holds under the package's
// authorization public key.
void verifyHead(const VaultRecoveryPackage& package, const VaultRecoveryHead& head);

// authenticationFailed unless keyEpoch and version lie in 1..2^63-1, the
// byte fields have their lengths, and `signature` is a valid Ed25519
// signature by authorizationPublicKey over signedMessage(). It proves who
// made the package, not which vault or epoch it belongs to.
void verifySignature(const VaultRecoveryPackage& package);

// The root key sealed in `package`: its signature checked
// (authenticationFailed); then scope, authorization key, epoch and version
// compared with what the caller expects (checkpointRejected before any
// decryption); then opened with the secret and the root key's authorization
// public key compared (authenticationFailed).
VaultRootKey openPackage(const VaultRecoveryPackage& package, const VaultRecoverySecret& secret,
                         const VaultScope& scope, QByteArrayView authorizationPublicKey, std::uint64_t minimumEpoch,
                         std::uint64_t minimumVersion);

// The AES-256-GCM key that seals the root key: HKDF-SHA256 over the secret,
// salt the scope digest, info L(recovery-key label; epoch u64,
// authorizationPublicKey).
VaultSecretBytes recoveryKey(const VaultRecoverySecret& secret, const VaultScope& scope, std::uint64_t keyEpoch,
                             QByteArrayView authorizationPublicKey);
// The recovery authorization key (Ed25519) whose seed is HKDF-SHA256 over
// the secret, salt the scope digest, info L(recovery-authorization-key
// label; epoch u64, authorizationPublicKey). It signs the recovering
// device's membership.
Ed25519PrivateKey recoveryAuthorizationKey(const VaultRecoverySecret& secret, const VaultScope& scope,
                                           std::uint64_t keyEpoch, QByteArrayView authorizationPublicKey);

} // namespace VaultRecovery

} // namespace tw

TW_REDACTED_DEBUG(tw::VaultRecoverySecret)
TW_REDACTED_DEBUG(tw::VaultRecoveryKit)
