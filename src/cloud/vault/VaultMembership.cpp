/*
 * Hands an epoch's root key from a member to a requesting device: approve seals it with HPKE and
 * signs the result, and openApproval checks and opens it. Both sides derive the HPKE info and
 * context from the request's memberContext, so a seal opens only under the context it was made
 * for. openSealedRoot does the decryption without the signature check, so verifyApproval has to
 * run before it.
 */
#include "cloud/vault/VaultMembership.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultRootKey.h"

#include <optional>

namespace tw::VaultMembership {

namespace {

// Sealing and both openings must use this same value; a change on one side alone makes each open
// fail.
QByteArray hpkeInfo(const QByteArray& memberContext)
{
    return labelledParts(cloudlabels::vault::memberHPKE, {memberContext});
}

// Field by field, the request ID as the lower-case text every comparison of
// an identifier uses (the signature covers it lower-cased too).
bool sameRequest(const VaultUnlockRequest& a, const VaultUnlockRequest& b)
{
    // Lower-cases copies, so the approval keeps its request as received: IDs "AB12" and "ab12"
    // count as the same.
    VaultUnlockRequest lowered = a;
    lowered.requestID = a.requestID.toLower();
    VaultUnlockRequest other = b;
    other.requestID = b.requestID.toLower();
    return lowered == other;
}

} // namespace

VaultApproval approve(const VaultUnlockRequest& request, const QString& verificationCode, const VaultRootKey& root,
                      std::int64_t now, const VaultUnlockExchange& exchange)
{
    request.validate(now, false);
    // The code is settled before the root key is used for anything, so a mistyped code seals and
    // signs nothing.
    if (!VaultMemberCodes::sameCode(verificationCode, request.verificationCode(exchange)))
        throw VaultKeyError::fingerprintMismatch();
    if (root.keyEpoch() != request.keyEpoch)
        throw VaultKeyError::invalidKey();
    const Ed25519PrivateKey authorizationKey = VaultCrypto::authorizationKey(root, request.scope);
    const QByteArray authorizationPublicKey = authorizationKey.publicKey();
    // Two root keys can carry the same epoch number, so the epoch check above is not enough.
    // Deriving the requester's anchor shows that this is the root it expects; openApproval would
    // refuse another.
    if (authorizationPublicKey != request.authorizationPublicKey)
        throw VaultKeyError::authenticationFailed();

    VaultApproval approval;
    approval.request = request;
    // Whatever fails while sealing or signing, the size checks below included, leaves as
    // authenticationFailed.
    try {
        const QByteArray context = request.memberContext();
        // The raw key bytes are used only inside this callback; what leaves it is the sealed form.
        vaultcrypto::hpke::Sealed sealed = root.withMaterialBytes([&](QByteArrayView material) {
            return vaultcrypto::hpke::seal(request.wrappingPublicKey, hpkeInfo(context), context, material);
        });
        if (sealed.encapsulatedKey.size() != VaultApproval::encapsulatedKeyBytes
            || sealed.ciphertext.size() != VaultApproval::ciphertextBytes)
            throw VaultKeyError::authenticationFailed();
        approval.encapsulatedKey = std::move(sealed.encapsulatedKey);
        approval.ciphertext = std::move(sealed.ciphertext);
        approval.authorizationPublicKey = authorizationPublicKey;
        // The message is built from the approval, so its other fields are filled in before
        // signing.
        approval.signature = authorizationKey.sign(approval.memberSignatureMessage());
        if (approval.signature.size() != VaultApproval::signatureBytes)
            throw VaultKeyError::authenticationFailed();
    } catch (const std::exception&) {
        throw VaultKeyError::authenticationFailed();
    }
    return approval;
}

void verifyApproval(const VaultApproval& approval, QByteArrayView authorizationPublicKey)
{
    // With the expiry ignored, the current time has no part in the check, hence the 0.
    approval.request.validate(0, true);
    if (approval.encapsulatedKey.size() != VaultApproval::encapsulatedKeyBytes
        || approval.ciphertext.size() != VaultApproval::ciphertextBytes
        || approval.signature.size() != VaultApproval::signatureBytes
        || approval.authorizationPublicKey.size() != VaultApproval::authorizationPublicKeyBytes)
        throw VaultKeyError::invalidMembership();
    // The key the approval carries cannot vouch for itself: it and the request's anchor must both
    // equal the key the caller expects, under which the signature is then checked.
    if (approval.authorizationPublicKey != authorizationPublicKey
        || approval.request.authorizationPublicKey != authorizationPublicKey)
        throw VaultKeyError::invalidMembership();
    if (!verifyEd25519(authorizationPublicKey, approval.memberSignatureMessage(), approval.signature))
        throw VaultKeyError::invalidMembership();
}

VaultRootKey openApproval(const VaultApproval& approval, const VaultUnlockRequest& request,
                          const VaultDeviceWrappingKey& wrappingKey, QByteArrayView authorizationPublicKey,
                          std::int64_t now)
{
    // verifyApproval ignores the expiry, so it is enforced here first.
    approval.request.validate(now, false);
    verifyApproval(approval, authorizationPublicKey);
    // A signed approval may still answer another device's request. Comparing the wrapping key here
    // reports a wrong key as invalidMembership, not as a seal that fails to open.
    if (!sameRequest(approval.request, request) || wrappingKey.publicKeyData() != request.wrappingPublicKey)
        throw VaultKeyError::invalidMembership();

    const QByteArray context = request.memberContext();
    // Optional so that it can be filled inside the try and moved into the root key after it.
    std::optional<VaultSecretBytes> material;
    try {
        material = vaultcrypto::hpke::open(wrappingKey.privateKey(), approval.encapsulatedKey, hpkeInfo(context),
                                           context, approval.ciphertext);
    } catch (const std::exception&) {
        throw VaultKeyError::authenticationFailed();
    }
    if (material->size() != 32 || request.keyEpoch < 1)
        throw VaultKeyError::invalidKey();
    VaultRootKey root(request.keyEpoch, std::move(*material));
    // A seal that opens shows only that the plaintext arrived intact; deriving the anchor from it
    // shows that it is this vault's root key.
    if (VaultCrypto::authorizationPublicKey(root, request.scope) != authorizationPublicKey)
        throw VaultKeyError::invalidMembership();
    return root;
}

VaultRootKey openSealedRoot(const VaultApproval& approval, const VaultDeviceWrappingKey& wrappingKey)
{
    const QByteArray context = approval.request.memberContext();
    std::optional<VaultSecretBytes> material;
    try {
        material = vaultcrypto::hpke::open(wrappingKey.privateKey(), approval.encapsulatedKey, hpkeInfo(context),
                                           context, approval.ciphertext);
    } catch (const std::exception&) {
        throw VaultKeyError::authenticationFailed();
    }
    // The request is not validated here, so its epoch range is checked directly: 1 up to the
    // largest signed 64-bit value.
    if (material->size() != 32 || approval.request.keyEpoch < 1
        || approval.request.keyEpoch > 9'223'372'036'854'775'807ULL)
        throw VaultKeyError::invalidKey();
    return VaultRootKey(approval.request.keyEpoch, std::move(*material));
}

} // namespace tw::VaultMembership
