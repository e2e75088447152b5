/*
 * Builds wrapping keys from a fresh X25519 pair or from 32 stored private bytes, moving both
 * halves into the object.
 */
#include "cloud/vault/VaultDeviceWrappingKey.h"

#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"

namespace tw {

VaultDeviceWrappingKey VaultDeviceWrappingKey::generate()
{
    vaultcrypto::X25519KeyPair pair = vaultcrypto::X25519KeyPair::generate();
    return VaultDeviceWrappingKey(std::move(pair.privateKey), std::move(pair.publicKey));
}

VaultDeviceWrappingKey VaultDeviceWrappingKey::fromRawRepresentation(QByteArrayView raw)
{
    if (raw.size() != 32)
        throw VaultKeyError::invalidKey();
    vaultcrypto::X25519KeyPair pair = vaultcrypto::X25519KeyPair::fromPrivate(raw);
    // The public half is derived again from the private bytes, so storing those 32 bytes is enough
    // to restore the pair.
    if (pair.publicKey.size() != 32)
        throw VaultKeyError::invalidKey();
    return VaultDeviceWrappingKey(std::move(pair.privateKey), std::move(pair.publicKey));
}

} // namespace tw
