/*
 * Seals vault payloads into envelopes with AES-256-GCM and opens them again. Sealing checks the
 * key epoch and the payload, draws a random nonce, derives the object's key and authenticates the
 * context as additional data. Opening checks the envelope, rebuilds that context from the envelope
 * and the caller's scope, decrypts, and only then validates the payload. The functions in steps do
 * the cryptography without looking at the payload; the outer functions add that check and wipe
 * plaintext they do not hand on.
 */
#include "cloud/vault/VaultEnvelopeCrypto.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultEnvelopeSteps.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultWireDecoding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tw::VaultCrypto {

namespace {

constexpr qsizetype nonceLength = 12;

// Neither the revision nor the mutation ID enters the key, so successive revisions of one object
// in one epoch share it. That is why each seal needs a nonce of its own.
VaultSecretBytes objectKeyOf(const VaultRootKey& root, const VaultSealContext& context)
{
    return objectKey(root, context.scope(), context.kind(), context.id(), context.keyEpoch());
}

QByteArray freshNonce()
{
    QByteArray nonce(nonceLength, '\0');
    // RAND_bytes reports success only as 1. Carrying on after a failure could leave the
    // zero-filled nonce in use, and repeating a nonce under one GCM key breaks both secrecy and
    // authentication.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
        throw VaultKeyError::authenticationFailed();
    return nonce;
}

// The payload checks shared by sealing and opening.
VaultPayload checkedPayload(QByteArrayView bytes, const VaultSealContext& context)
{
    VaultPayload payload = VaultPayload::validating(bytes, context.kind());
    // Ties the identifier inside the payload to the one the envelope is sealed under. The
    // context's is already lower-case, so only the payload's is folded.
    if (payload.id().toLower() != context.id())
        throw VaultError::invalidPayload();
    return payload;
}

// Overwrites a plaintext that goes no further (a credential's holds a
// secret) before its buffer is freed.
void cleanse(QByteArray& bytes)
{
    // Calling data() on a shared QByteArray would detach it and wipe only the new copy, so a
    // shared one just gives up its reference.
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.clear();
    else if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

// The seam through which the envelope tests seal with a fixed nonce; no
// header declares it, so the program cannot reach it.
VaultEnvelope sealBytesWithNonceForTesting(QByteArrayView bytes, const VaultSealContext& context,
                                           const VaultRootKey& root, QByteArray nonce);

VaultEnvelope sealBytesWithNonceForTesting(QByteArrayView bytes, const VaultSealContext& context,
                                           const VaultRootKey& root, QByteArray nonce)
{
    try {
        const VaultSecretBytes key = objectKeyOf(root, context);
        // The nonce is used for encryption before it is moved into the envelope on the next line;
        // the order matters.
        QByteArray sealed = vaultcrypto::aes256GCMSeal(key, nonce, bytes, context.additionalData());
        return VaultEnvelope::make(context, std::move(nonce), std::move(sealed));
    } catch (...) {
        // The cause is dropped: a seal that failed is a failed seal.
        throw VaultKeyError::authenticationFailed();
    }
}

namespace steps {

// Validates neither the payload nor the match between the root's epoch and the context's; seal()
// does both before calling it.
VaultEnvelope sealBytes(QByteArrayView bytes, const VaultSealContext& context, const VaultRootKey& root)
{
    QByteArray nonce;
    try {
        nonce = freshNonce();
    } catch (...) {
        throw VaultKeyError::authenticationFailed();
    }
    return sealBytesWithNonceForTesting(bytes, context, root, std::move(nonce));
}

Opened openBytes(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope)
{
    // Only the envelope's side is folded, so the scope's vault ID has to be lower-case for a
    // match.
    if (envelope.vaultID().toLower() != scope.vaultID)
        throw VaultKeyError::authenticationFailed();
    if (envelope.keyEpoch() != root.keyEpoch()
        || envelope.cryptoVersion() != static_cast<std::int64_t>(CloudReleaseCapabilities::envelopeCryptoVersion)
        || envelope.payloadSchemaVersion() != static_cast<std::int64_t>(CloudReleaseCapabilities::payloadSchemaVersion))
        throw VaultKeyError::authenticationFailed();
    if (!vaultwire::isUUIDText(envelope.id()) || !vaultwire::isUUIDText(envelope.mutationID())
        || !vaultwire::isPositiveCounter(envelope.keyEpoch()) || !vaultwire::isPositiveCounter(envelope.revision()))
        throw VaultError::invalidEnvelope();
    // The context takes its scope from the caller and the rest from the envelope, so a changed
    // header field alters the additional data. An envelope sealed at revision 3 and relabelled 4
    // fails its tag check.
    VaultSealContext context = VaultSealContext::make(scope, envelope.kind(), envelope.id().toLower(),
                                                      envelope.keyEpoch(), envelope.revision(),
                                                      envelope.mutationID().toLower());
    const QByteArray& sealed = envelope.ciphertext();
    if (envelope.nonce().size() != nonceLength || sealed.size() < 16
        || static_cast<std::uint64_t>(sealed.size()) > maximumCiphertextBytes(envelope.kind()))
        throw VaultError::invalidEnvelope();
    QByteArray plaintext;
    try {
        const VaultSecretBytes key = objectKeyOf(root, context);
        plaintext = vaultcrypto::aes256GCMOpen(key, envelope.nonce(), sealed, context.additionalData());
    } catch (...) {
        // A wrong key and a changed byte end in the same error, whatever was thrown inside.
        throw VaultKeyError::authenticationFailed();
    }
    return Opened{std::move(context), std::move(plaintext)};
}

} // namespace steps

VaultEnvelope seal(QByteArrayView payload, const VaultSealContext& context, const VaultRootKey& root)
{
    if (root.keyEpoch() != context.keyEpoch())
        throw VaultKeyError::invalidKey();
    // Called only for its exceptions; the decoded payload is dropped and the caller's bytes are
    // sealed exactly as given.
    checkedPayload(payload, context);
    return steps::sealBytes(payload, context, root);
}

VaultEnvelope sealPayload(const VaultPayload& payload, const VaultSealContext& context, const VaultRootKey& root)
{
    if (payload.kind() != context.kind())
        throw VaultError::invalidPayload();
    // This plaintext copy is local, so it is wiped on success and on failure alike.
    QByteArray bytes = payload.canonicalJSON();
    try {
        VaultEnvelope envelope = seal(bytes, context, root);
        cleanse(bytes);
        return envelope;
    } catch (...) {
        cleanse(bytes);
        throw;
    }
}

QByteArray open(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope)
{
    steps::Opened opened = steps::openBytes(envelope, root, scope);
    try {
        checkedPayload(opened.plaintext, opened.context);
    } catch (...) {
        cleanse(opened.plaintext);
        throw;
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return; a
    // copy would briefly share the plaintext buffer. On success the bytes belong to the caller and
    // are not wiped here.
    return std::move(opened.plaintext);
}

VaultPayload openPayload(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope)
{
    // The payload is decoded once: the check of open() is the decoding.
    steps::Opened opened = steps::openBytes(envelope, root, scope);
    try {
        VaultPayload payload = checkedPayload(opened.plaintext, opened.context);
        // Wiping has to follow decoding, which reads these bytes.
        cleanse(opened.plaintext);
        return payload;
    } catch (...) {
        cleanse(opened.plaintext);
        throw;
    }
}

} // namespace tw::VaultCrypto
