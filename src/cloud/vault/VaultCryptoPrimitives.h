#pragma once

// The vault's cryptographic primitives on OpenSSL 3.0: SHA-256, HKDF-SHA256
// (RFC 5869), AES-256-GCM and ChaCha20-Poly1305 (12-byte nonces, 16-byte
// tags appended to the ciphertext), X25519 with raw 32-byte keys (RFC 7748),
// and HPKE base mode (RFC 9180) with DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and ChaCha20-Poly1305, built from those (OpenSSL has HPKE only
// from 3.2). Ed25519 with raw keys is CloudCrypto's (Ed25519PrivateKey,
// verifyEd25519). Pure functions, safe on any thread. Secret inputs and
// outputs are VaultSecretBytes; a failure to open (wrong key, changed byte)
// is VaultKeyError::authenticationFailed, a refused key or a library failure
// VaultKeyError::invalidKey.

#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>

class QDebug;

namespace tw::vaultcrypto {

QByteArray sha256(QByteArrayView bytes);

// HKDF-SHA256 extract-and-expand of `length` bytes (at most 255 * 32).
VaultSecretBytes hkdfSHA256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info,
                            std::size_t length);
// Its two steps apart (RFC 5869 2.2 and 2.3): the 32-byte pseudorandom key
// of the input under the salt, and `length` bytes (at most 255 * 32)
// expanded from one. hkdfSHA256Expand(hkdfSHA256Extract(salt, input), info,
// length) is hkdfSHA256(input, salt, info, length).
VaultSecretBytes hkdfSHA256Extract(QByteArrayView salt, QByteArrayView inputKeyMaterial);
VaultSecretBytes hkdfSHA256Expand(const VaultSecretBytes& pseudorandomKey, QByteArrayView info, std::size_t length);

// The ciphertext followed by its 16-byte tag.
QByteArray aes256GCMSeal(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView plaintext,
                         QByteArrayView additionalData);
// Opens ciphertext-with-tag; authenticationFailed on any mismatch. A
// plaintext that holds a secret goes to the caller's VaultSecretBytes via
// the overload below.
QByteArray aes256GCMOpen(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                         QByteArrayView additionalData);
VaultSecretBytes aes256GCMOpenSecret(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView additionalData);

QByteArray chacha20Poly1305Seal(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView plaintext,
                                QByteArrayView additionalData);
QByteArray chacha20Poly1305Open(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                                QByteArrayView additionalData);
VaultSecretBytes chacha20Poly1305OpenSecret(const VaultSecretBytes& key, QByteArrayView nonce,
                                            QByteArrayView sealed, QByteArrayView additionalData);

// An X25519 key pair: the 32-byte private scalar (owned) and its public key.
struct X25519KeyPair {
    VaultSecretBytes privateKey;
    QByteArray publicKey;
    static X25519KeyPair generate();
    // invalidKey unless exactly 32 bytes.
    static X25519KeyPair fromPrivate(QByteArrayView privateKey);
};
// The shared secret of a private key and a peer's 32-byte public key;
// invalidKey for a public key of another size or an all-zero result (a
// low-order peer point).
VaultSecretBytes x25519(const VaultSecretBytes& privateKey, QByteArrayView peerPublicKey);
// Prints "X25519KeyPair(<redacted>)".
QDebug operator<<(QDebug debug, const X25519KeyPair&);

// HPKE, base mode, suite DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 /
// ChaCha20-Poly1305 (kem 0x0020, kdf 0x0001, aead 0x0003), single shot.
namespace hpke {
struct Sealed {
    QByteArray encapsulatedKey; // enc, 32 bytes
    QByteArray ciphertext;      // with its 16-byte tag
};
// DeriveKeyPair(ikm) of the KEM (RFC 9180 section 7.1.3).
X25519KeyPair deriveKeyPair(QByteArrayView inputKeyMaterial);
Sealed seal(QByteArrayView recipientPublicKey, QByteArrayView info, QByteArrayView additionalData,
            QByteArrayView plaintext);
// The same with the sender's ephemeral key pair given (test vectors).
Sealed sealWithEphemeral(const X25519KeyPair& ephemeral, QByteArrayView recipientPublicKey, QByteArrayView info,
                         QByteArrayView additionalData, QByteArrayView plaintext);
VaultSecretBytes open(const VaultSecretBytes& recipientPrivateKey, QByteArrayView encapsulatedKey,
                      QByteArrayView info, QByteArrayView additionalData, QByteArrayView ciphertext);
} // namespace hpke

} // namespace tw::vaultcrypto
