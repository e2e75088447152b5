/*
 * Derives the vault's keys from a root key, with a hash of the scope as salt and a label framed
 * with identifiers as HKDF info. The authorization key runs HKDF whole over the root material,
 * while an object key starts from the root key's pseudorandom key for the scope and needs only the
 * expand step.
 */
#include "cloud/vault/VaultCrypto.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"

namespace tw::VaultCrypto {

namespace {

VaultSecretBytes authorizationSeed(const VaultRootKey& root, const VaultScope& scope)
{
    const QByteArray salt = scopeDigest(scope);
    const QByteArray info = labelledParts(cloudlabels::vault::authorizationKey, {bigEndian64(root.keyEpoch())});
    // The material is lent to the lambda as a view, so the derivation runs inside it and only the
    // 32 derived bytes come out.
    return root.withMaterialBytes(
        [&](QByteArrayView material) { return vaultcrypto::hkdfSHA256(material, salt, info, 32); });
}

} // namespace

QByteArray scopeDigest(const VaultScope& scope)
{
    return vaultcrypto::sha256(labelledParts(cloudlabels::vault::scopeDigest, scope.canonicalParts()));
}

Ed25519PrivateKey authorizationKey(const VaultRootKey& root, const VaultScope& scope)
{
    const VaultSecretBytes seed = authorizationSeed(root, scope);
    auto key = Ed25519PrivateKey::fromRaw(seed.view());
    if (!key)
        throw VaultKeyError::invalidKey();
    return std::move(*key);
}

QByteArray authorizationPublicKey(const VaultRootKey& root, const VaultScope& scope)
{
    return authorizationKey(root, scope).publicKey();
}

VaultSecretBytes objectKey(const VaultRootKey& root, const VaultScope& scope, VaultObjectKind kind,
                           const QString& id, std::uint64_t keyEpoch)
{
    const std::string_view kindText = rawValue(kind);
    // The id is lowered, so "AB" and "ab" give one key, while the vault ID goes in as it stands.
    // The epoch is the caller's argument, not root.keyEpoch().
    const QByteArray info = labelledParts(
        cloudlabels::vault::objectKey,
        {scope.vaultID.toUtf8(), QByteArrayView(kindText.data(), static_cast<qsizetype>(kindText.size())),
         id.toLower().toUtf8(), bigEndian64(keyEpoch)});
    // HKDF in its two steps; the extract step is the root key's, once per
    // scope.
    return vaultcrypto::hkdfSHA256Expand(root.scopePseudorandomKey(scope), info, 32);
}

VaultSecretBytes objectKey(const VaultRootKey& root, const VaultSealContext& context)
{
    return objectKey(root, context.scope(), context.kind(), context.id(), context.keyEpoch());
}

} // namespace tw::VaultCrypto
