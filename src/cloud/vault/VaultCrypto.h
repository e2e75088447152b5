#pragma once

// The keys the vault derives from a root key, all pure functions safe on any
// thread:
// - scopeDigest: SHA-256 over labelledParts(scope-digest label, the scope's
//   four canonical parts);
// - authorizationKey: HKDF-SHA256 of the root material, salt the scope
//   digest, info labelledParts(authorization-key label, epoch as 8 bytes
//   big-endian), 32 bytes, taken as a raw Ed25519 private key; its public
//   key is the vault's published authorization key and the pinned anchor;
// - objectKey: HKDF-SHA256 of the root material, salt the scope digest,
//   info labelledParts(object-key label, vault ID, kind, object id in lower
//   case, epoch as 8 bytes big-endian), 32 bytes: the object's AES-256 key.
//   Revision and mutation ID are bound by the additional data instead.

#include "cloud/CloudCrypto.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace tw::VaultCrypto {

QByteArray scopeDigest(const VaultScope& scope);

// VaultKeyError::invalidKey when the key cannot be built.
Ed25519PrivateKey authorizationKey(const VaultRootKey& root, const VaultScope& scope);
// The 32 raw bytes of authorizationKey()'s public key.
QByteArray authorizationPublicKey(const VaultRootKey& root, const VaultScope& scope);

// The object key of one object of a scope at one epoch (the seal context's
// scope, kind, id and key epoch).
VaultSecretBytes objectKey(const VaultRootKey& root, const VaultScope& scope, VaultObjectKind kind,
                           const QString& id, std::uint64_t keyEpoch);
// The same for a seal context (any type with scope, kind, id and keyEpoch).
template <typename SealContext>
VaultSecretBytes objectKey(const VaultRootKey& root, const SealContext& context)
{
    return objectKey(root, context.scope, context.kind, context.id, context.keyEpoch);
}

} // namespace tw::VaultCrypto
