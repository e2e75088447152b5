#pragma once

// The values of an HPKE base-mode setup (RFC 9180 section 5.1) for the
// vault's suite, from either side, for checks against published vectors;
// the vault itself seals and opens through hpke::seal and hpke::open.

#include "cloud/vault/VaultCryptoPrimitives.h"

namespace tw::vaultcrypto::hpke {

struct BaseSchedule {
    VaultSecretBytes sharedSecret;   // the KEM's shared secret
    VaultSecretBytes secret;         // the key schedule's secret
    VaultSecretBytes key;            // the AEAD key
    QByteArray baseNonce;            // 12 bytes
    VaultSecretBytes exporterSecret; // 32 bytes
};

BaseSchedule senderSchedule(const X25519KeyPair& ephemeral, QByteArrayView recipientPublicKey, QByteArrayView info);
BaseSchedule recipientSchedule(const VaultSecretBytes& recipientPrivateKey, QByteArrayView encapsulatedKey,
                               QByteArrayView info);

} // namespace tw::vaultcrypto::hpke
