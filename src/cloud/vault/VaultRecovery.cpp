/*
 * Seals a vault's root key under a key derived from a random secret, and opens it again with that
 * secret. makeKit draws the secret, derives a sealing key and a recovery signing key from it,
 * seals the root, signs the package and lets the kit constructor open it once as proof. On the way
 * back, fromCode turns the code into a secret and fromJson yields a package, which openPackage
 * tests by signature, then against the caller's expectations, then by decryption. Scope, epoch and
 * authorization public key enter both derivations, so the same values must be supplied on both
 * sides.
 */
#include "cloud/vault/VaultRecovery.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/StrictJson.h"

#include <QDebug>

#include <openssl/crypto.h>

#include <limits>

namespace tw {

namespace {

namespace labels = cloudlabels::vault;

// These six characters and the 48 of the Base64 body add up to codeLength, 54; a change to the
// prefix or to checksumBytes must be carried over to that constant.
constexpr QByteArrayView codePrefix{"TWRK1-"};
constexpr qsizetype checksumBytes = 4;
constexpr qsizetype nonceBytes = 12;
constexpr qsizetype tagBytes = 16;
// GCM output is as long as its input, so the 32 key bytes and the tag make 48.
constexpr qsizetype sealedRootBytes = 32 + tagBytes;
constexpr qsizetype publicKeyBytes = 32;
constexpr qsizetype signatureBytes = 64;

bool inRange(std::uint64_t value)
{
    return vaultwire::isPositiveCounter(value);
}

// Overwrites a byte array that held secret bytes (its own buffer, detached).
void cleanse(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// Wipes the array when the scope ends, on a throw as well as on a return. It holds a reference, so
// it must be declared after the array it guards and in the same or an inner scope.
struct CleansedOnExit {
    QByteArray& bytes;
    ~CleansedOnExit() { cleanse(bytes); }
};

// The derivation info L(label; epoch u64, authorizationPublicKey).
QByteArray derivationInfo(QByteArrayView label, std::uint64_t keyEpoch, QByteArrayView authorizationPublicKey)
{
    // Kept in a named variable because the view in the next line does not own its bytes.
    const QByteArray epoch = bigEndian64(keyEpoch);
    return labelledParts(label, {QByteArrayView(epoch), authorizationPublicKey});
}

// Opens the package's sealed root key under the recovery key of (secret,
// scope, epoch, A); the 32 material bytes, or authenticationFailed.
VaultSecretBytes openSealedRoot(const VaultRecoveryPackage& package, const VaultRecoverySecret& secret,
                                const VaultScope& scope, QByteArrayView authorizationPublicKey)
{
    // Errors from derivation, decryption and the length test all leave as the same error, so a
    // caller cannot tell which step refused. The epoch, nonce and additional data come from the
    // package, while scope and authorization key come from the caller; if these differ from the
    // sealed ones, another key is derived and the GCM tag does not match.
    try {
        const VaultSecretBytes key =
            VaultRecovery::recoveryKey(secret, scope, package.keyEpoch, authorizationPublicKey);
        VaultSecretBytes material =
            vaultcrypto::aes256GCMOpenSecret(key, package.nonce, package.ciphertext, package.additionalData());
        if (material.size() != VaultRecoverySecret::keyBytes)
            throw VaultKeyError::authenticationFailed();
        return material;
    } catch (...) {
        throw VaultKeyError::authenticationFailed();
    }
}

// Whether the authorization public key of (root, scope) is `expected`.
bool authorizesAs(const VaultRootKey& root, const VaultScope& scope, QByteArrayView expected)
{
    const QByteArray publicKey = VaultCrypto::authorizationPublicKey(root, scope);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
    // first.
    return publicKey.size() == expected.size()
        && CRYPTO_memcmp(publicKey.constData(), expected.data(), static_cast<size_t>(expected.size())) == 0;
}

sjson::Value base64Value(QByteArrayView bytes)
{
    const QByteArray text = sjson::encodeBase64(bytes);
    return sjson::Value::string(std::string(text.constData(), static_cast<size_t>(text.size())));
}

} // namespace

// --- secret and code ------------------------------------------------------

VaultRecoverySecret VaultRecoverySecret::generate()
{
    return VaultRecoverySecret(VaultSecretBytes::random(keyBytes));
}

VaultRecoverySecret VaultRecoverySecret::fromBytes(QByteArrayView bytes)
{
    if (static_cast<std::size_t>(bytes.size()) != keyBytes)
        throw VaultKeyError::invalidKey();
    return VaultRecoverySecret(VaultSecretBytes::copyOf(bytes));
}

QByteArray VaultRecoverySecret::checksum(QByteArrayView secret)
{
    // The checksum is there to catch typing errors before a secret is used. It is computed over
    // the labelled frame, not the bare secret, so a plain SHA-256 of the 32 bytes gives a
    // different value.
    return vaultcrypto::sha256(labelledParts(labels::recoveryChecksum, {secret})).left(checksumBytes);
}

QString VaultRecoverySecret::code() const
{
    // A separate copy is needed because the checksum is appended to it: 32 + 4 = 36 bytes, which
    // fill 12 Base64 groups of 3 exactly.
    QByteArray payload(key_.view().toByteArray());
    CleansedOnExit payloadGuard{payload};
    payload += checksum(key_.view());
    // URL-safe Base64 of 36 bytes: 48 characters, never padding.
    QByteArray body = payload.toBase64(QByteArray::Base64UrlEncoding);
    CleansedOnExit bodyGuard{body};
    QString code = QString::fromLatin1(codePrefix) + QString::fromLatin1(body);
    return code;
}

VaultRecoverySecret VaultRecoverySecret::fromCode(QStringView code)
{
    QByteArray text = code.toUtf8();
    CleansedOnExit textGuard{text};
    // The length is counted in UTF-8 bytes, so a character outside ASCII counts more than once.
    // This test also makes the removal of the prefix below valid, since sliced() requires a text
    // at least that long.
    if (text.size() != codeLength || !text.startsWith(codePrefix))
        throw VaultKeyError::invalidKey();
    const QByteArrayView body = QByteArrayView(text).sliced(codePrefix.size());

    auto decoded = QByteArray::fromBase64Encoding(body.toByteArray(), QByteArray::Base64UrlEncoding
                                                                         | QByteArray::AbortOnBase64DecodingErrors);
    // The decoded buffer is moved, not copied, so the guard on the next line wipes the buffer that
    // the decoder filled.
    QByteArray bytes = std::move(decoded.decoded);
    CleansedOnExit bytesGuard{bytes};
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok
        || bytes.size() != static_cast<qsizetype>(keyBytes) + checksumBytes)
        throw VaultKeyError::invalidKey();

    // One text per secret: the standard alphabet, padding or any other
    // spelling of the same bytes is refused.
    QByteArray canonical = bytes.toBase64(QByteArray::Base64UrlEncoding);
    CleansedOnExit canonicalGuard{canonical};
    if (canonical != body)
        throw VaultKeyError::invalidKey();

    // The size test above fixes the split: bytes 0 to 31 are the secret and bytes 32 to 35 the
    // checksum. Both views point into `bytes`, so the secret has to be copied out before the guard
    // wipes it.
    const QByteArrayView secret = QByteArrayView(bytes).first(keyBytes);
    const QByteArrayView stored = QByteArrayView(bytes).sliced(keyBytes);
    const QByteArray expected = checksum(secret);
    if (expected.size() != stored.size()
        || CRYPTO_memcmp(expected.constData(), stored.data(), static_cast<size_t>(stored.size())) != 0)
        throw VaultKeyError::invalidKey();
    return VaultRecoverySecret(VaultSecretBytes::copyOf(secret));
}

// --- package ----------------------------------------------------------------

QByteArray VaultRecoveryPackage::additionalData() const
{
    // The order of the parts is part of the format, since sealing and opening must produce
    // identical bytes. Nonce and ciphertext are absent, which lets makeKit build this before
    // anything is sealed.
    QList<QByteArray> parts = scope.canonicalParts();
    parts << bigEndian64(keyEpoch) << authorizationPublicKey << bigEndian64(version);
    return labelledParts(labels::recoveryAdditionalData, parts);
}

QByteArray VaultRecoveryPackage::signedMessage() const
{
    // Scope, epoch, authorization key and version are covered through the additional data. A field
    // added to the package is unsigned until it is added here or there.
    const QByteArray aad = additionalData();
    return labelledParts(labels::recoverySignature,
                         {QByteArrayView(aad), QByteArrayView(nonce), QByteArrayView(ciphertext),
                          QByteArrayView(recoveryAuthorizationPublicKey)});
}

sjson::Value VaultRecoveryPackage::toJson() const
{
    // The names must match those fromJson asks for. The signature covers the framed bytes of
    // signedMessage and not this JSON, so member order and spacing have no effect on verification.
    return sjson::Value::object({
        {"scope", scope.jsonValue()},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"authorizationPublicKey", base64Value(authorizationPublicKey)},
        {"recoveryAuthorizationPublicKey", base64Value(recoveryAuthorizationPublicKey)},
        {"version", sjson::Value::unsignedInteger(version)},
        {"nonce", base64Value(nonce)},
        {"ciphertext", base64Value(ciphertext)},
        {"signature", base64Value(signature)},
    });
}

VaultRecoveryPackage VaultRecoveryPackage::fromJson(const sjson::Value& value)
{
    // Unknown members are ignored: a later release may add some.
    const sjson::Object& object = vaultwire::requireObject(value, "recovery package");
    VaultRecoveryPackage package;
    package.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    package.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    package.authorizationPublicKey = vaultwire::requireBase64(object, "authorizationPublicKey");
    package.recoveryAuthorizationPublicKey = vaultwire::requireBase64(object, "recoveryAuthorizationPublicKey");
    package.version = vaultwire::requireUInt64(object, "version");
    package.nonce = vaultwire::requireBase64(object, "nonce");
    package.ciphertext = vaultwire::requireBase64(object, "ciphertext");
    package.signature = vaultwire::requireBase64(object, "signature");
    return package;
}

QDebug operator<<(QDebug debug, const VaultRecoveryPackage& package)
{
    // Restores the stream's spacing settings on return, since nospace() changes them for whatever
    // the caller prints next.
    QDebugStateSaver saver(debug);
    debug.nospace() << "VaultRecoveryPackage(vaultID: " << package.scope.vaultID
                    << ", keyEpoch: " << package.keyEpoch << ", version: " << package.version
                    << ", authorizationPublicKey: " << package.authorizationPublicKey.toHex()
                    << ", recoveryAuthorizationPublicKey: " << package.recoveryAuthorizationPublicKey.toHex()
                    << ", nonce: " << package.nonce.toHex() << ", ciphertext: " << package.ciphertext.toHex()
                    << ", signature: " << package.signature.toHex() << ')';
    return debug;
}

// --- kit ----------------------------------------------------------------------

VaultRecoveryKit::VaultRecoveryKit(VaultRecoveryPackage package, VaultRecoverySecret secret)
    : package_(std::move(package)), secret_(std::move(secret))
{
    // The parameters have been moved from by now, so the proof reads the members. It compares the
    // package with its own scope and key only: it shows that package and secret belong together,
    // not that they belong to the vault the caller has in mind, which openPackage tests.
    try {
        VaultRecovery::verifySignature(package_);
        const VaultRootKey root(package_.keyEpoch,
                                openSealedRoot(package_, secret_, package_.scope, package_.authorizationPublicKey));
        if (!authorizesAs(root, package_.scope, package_.authorizationPublicKey))
            throw VaultKeyError::authenticationFailed();
    } catch (...) {
        throw VaultKeyError::authenticationFailed();
    }
}

// Skips the proof. The private tag keeps it within the class, where duplicate() uses it for a pair
// that has already been proven.
VaultRecoveryKit::VaultRecoveryKit(Proven, VaultRecoveryPackage package, VaultRecoverySecret secret)
    : package_(std::move(package)), secret_(std::move(secret))
{
}

VaultRecoveryKit VaultRecoveryKit::duplicate() const
{
    VaultRecoveryKit copy(Proven{}, package_, secret_.duplicate());
    // The head needs no new check: setLogHead verified it against the same package.
    copy.logHead_ = logHead_;
    return copy;
}

void VaultRecoveryKit::setLogHead(VaultRecoveryHead head)
{
    // Verification comes before the assignment, so a refused head leaves the earlier one in place
    // and a stored head is always one that verified.
    VaultRecovery::verifyHead(package_, head);
    logHead_ = std::move(head);
}

QByteArray VaultRecoveryHead::signedMessage(const VaultRecoveryPackage& package) const
{
    QList<QByteArray> parts = package.scope.canonicalParts();
    parts.append(bigEndian64(count));
    parts.append(head);
    // Including the package's signature ties the head to this one package. A package made again
    // for the same vault has a new nonce and another signature, so the old head does not verify
    // with it.
    parts.append(package.signature);
    return labelledParts(cloudlabels::vault::recoveryHead, parts);
}

// --- operations -------------------------------------------------------------------

namespace VaultRecovery {

VaultRecoveryHead signHead(const VaultRootKey& root, const VaultRecoveryPackage& package, std::uint64_t count,
                           QByteArray head)
{
    // Only the epoch numbers are compared here. A different root of the same epoch passes this
    // test and is caught by verifyHead below, because its signature does not hold under the
    // package's key.
    if (root.keyEpoch() != package.keyEpoch)
        throw VaultKeyError::invalidKey();
    VaultRecoveryHead signed_{count, std::move(head), {}};
    // The message leaves out the head's own signature, so it can be built while that field is
    // still empty.
    signed_.signature = VaultCrypto::authorizationKey(root, package.scope).sign(signed_.signedMessage(package));
    // Applies the count and digest rules to the new head as well: a count of 0 is signed but never
    // returned, and the caller gets authenticationFailed.
    verifyHead(package, signed_);
    return signed_;
}

void verifyHead(const VaultRecoveryPackage& package, const VaultRecoveryHead& head)
{
    // The cheap range and length tests run before the signature check. The package's own signature
    // is not examined here, so a caller must have verified the package first; for setLogHead the
    // kit's constructor has done that.
    if (head.count == 0 || head.count > VaultMemberRecord::maximumCounter
        || head.head.size() != VaultMemberRecord::digestBytes || head.signature.size() != 64
        || !verifyEd25519(package.authorizationPublicKey, head.signedMessage(package), head.signature))
        throw VaultKeyError::authenticationFailed();
}

VaultSecretBytes recoveryKey(const VaultRecoverySecret& secret, const VaultScope& scope, std::uint64_t keyEpoch,
                             QByteArrayView authorizationPublicKey)
{
    // The same inputs as in recoveryAuthorizationKey except for the label, which is what keeps the
    // two derived values apart. Changing an input makes packages that were sealed earlier
    // impossible to open.
    return vaultcrypto::hkdfSHA256(secret.key().view(), VaultCrypto::scopeDigest(scope),
                                   derivationInfo(labels::recoveryKey, keyEpoch, authorizationPublicKey), 32);
}

Ed25519PrivateKey recoveryAuthorizationKey(const VaultRecoverySecret& secret, const VaultScope& scope,
                                           std::uint64_t keyEpoch, QByteArrayView authorizationPublicKey)
{
    // Nothing random enters, so the same secret, scope, epoch and authorization key give the same
    // signing key again. The private half therefore need not be stored, and the package carries
    // only its public key.
    const VaultSecretBytes seed = vaultcrypto::hkdfSHA256(
        secret.key().view(), VaultCrypto::scopeDigest(scope),
        derivationInfo(labels::recoveryAuthorizationKey, keyEpoch, authorizationPublicKey), 32);
    auto key = Ed25519PrivateKey::fromRaw(seed.view());
    if (!key)
        throw VaultKeyError::invalidKey();
    return std::move(*key);
}

void verifySignature(const VaultRecoveryPackage& package)
{
    if (!inRange(package.keyEpoch) || !inRange(package.version))
        throw VaultKeyError::authenticationFailed();
    // The lengths are settled before the signature check, so code that runs after this function
    // can rely on a 12-byte nonce and a 48-byte ciphertext.
    if (package.authorizationPublicKey.size() != publicKeyBytes
        || package.recoveryAuthorizationPublicKey.size() != publicKeyBytes || package.nonce.size() != nonceBytes
        || package.ciphertext.size() != sealedRootBytes || package.signature.size() != signatureBytes)
        throw VaultKeyError::authenticationFailed();
    // The key comes from the package itself, so a package signed with some other key pair passes
    // too; callers have to compare authorizationPublicKey with the one they expect.
    if (!verifyEd25519(package.authorizationPublicKey, package.signedMessage(), package.signature))
        throw VaultKeyError::authenticationFailed();
}

VaultRecoveryKit makeKit(const VaultRootKey& root, const VaultScope& scope, std::uint64_t version)
{
    if (!inRange(version))
        throw VaultKeyError::invalidKey();
    VaultRecoverySecret secret = VaultRecoverySecret::generate();
    const std::uint64_t keyEpoch = root.keyEpoch();

    // Derivation failures pass on as they are.
    const Ed25519PrivateKey authorization = VaultCrypto::authorizationKey(root, scope);
    // The authorization public key must be set before the recovery key is derived, because it is
    // part of the derivation info.
    VaultRecoveryPackage package;
    package.scope = scope;
    package.keyEpoch = keyEpoch;
    package.authorizationPublicKey = authorization.publicKey();
    package.recoveryAuthorizationPublicKey =
        recoveryAuthorizationKey(secret, scope, keyEpoch, package.authorizationPublicKey).publicKey();
    package.version = version;

    try {
        const VaultSecretBytes key = recoveryKey(secret, scope, keyEpoch, package.authorizationPublicKey);
        // The secret is new on each call and so is the sealing key, which means that a key and
        // nonce pair is not used for two roots.
        const VaultSecretBytes nonce = VaultSecretBytes::random(nonceBytes);
        package.nonce = nonce.view().toByteArray();
        // Scope, epoch, authorization key and version must have their final values here: the tag
        // binds them, and a later change would make the package impossible to open.
        const QByteArray additionalData = package.additionalData();
        package.ciphertext = root.withMaterialBytes([&](QByteArrayView material) {
            return vaultcrypto::aes256GCMSeal(key, package.nonce, material, additionalData);
        });
        package.signature = authorization.sign(package.signedMessage());
        // The signature was made last because it covers nonce, ciphertext and the recovery public
        // key. This constructor then verifies and decrypts the finished package, so a kit that
        // cannot be opened is not handed out.
        return VaultRecoveryKit(std::move(package), std::move(secret));
    } catch (...) {
        throw VaultKeyError::authenticationFailed();
    }
}

VaultRootKey openPackage(const VaultRecoveryPackage& package, const VaultRecoverySecret& secret,
                         const VaultScope& scope, QByteArrayView authorizationPublicKey, std::uint64_t minimumEpoch,
                         std::uint64_t minimumVersion)
{
    verifySignature(package);
    // The minimums are inclusive: with minimumVersion 3, version 2 is rejected and version 3
    // accepted. Once this passes, the caller's scope and key equal the package's, so the
    // derivation below uses the values that were signed.
    if (!(package.scope == scope) || QByteArrayView(package.authorizationPublicKey) != authorizationPublicKey
        || package.keyEpoch < minimumEpoch || package.version < minimumVersion)
        throw VaultKeyError::checkpointRejected();
    try {
        VaultRootKey root(package.keyEpoch, openSealedRoot(package, secret, scope, authorizationPublicKey));
        // Decryption alone shows that the secret fits. This also requires the opened root to
        // produce the expected authorization key, so a package that seals some other root is
        // refused.
        if (!authorizesAs(root, scope, authorizationPublicKey))
            throw VaultKeyError::authenticationFailed();
        return root;
    } catch (...) {
        throw VaultKeyError::authenticationFailed();
    }
}

} // namespace VaultRecovery

} // namespace tw
