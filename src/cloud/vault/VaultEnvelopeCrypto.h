#pragma once

// Sealing a payload into an envelope and opening it again, under the
// per-object key of a root key (VaultCrypto::objectKey) and the seal
// context's additional data, AES-256-GCM with a fresh random 12-byte nonce.
//
// seal: a root key of another epoch than the context's is
// VaultKeyError::invalidKey; the bytes must be a valid payload of the
// context's kind (VaultPayload::validating's VaultError passes through)
// whose own id, lower-cased, is the context's (else invalidPayload); a
// failure of encryption or of building the envelope is
// VaultKeyError::authenticationFailed.
//
// open, checks in this order: the envelope's vault ID (lower-cased) is the
// reader's, its epoch the root key's, its versions 1 and 2, else
// authenticationFailed; its id and mutation ID UUIDs and its epoch and
// revision 1 to 2^63 - 1, nonce 12 bytes and ciphertext 16 bytes up to the
// kind's largest, else VaultError::invalidEnvelope; the context rebuilt
// from the reader's scope and the envelope's lower-cased identifiers; a
// failed decryption (wrong key, a changed byte in any bound field, another
// scope) authenticationFailed; then the payload checks as for sealing. The
// result is the plaintext bytes. Nothing is returned on failure. Pure
// (apart from the nonce), any thread.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QByteArrayView>

namespace tw::VaultCrypto {

VaultEnvelope seal(QByteArrayView payload, const VaultSealContext& context, const VaultRootKey& root);
// The payload's canonical JSON sealed as above; a payload of another kind
// than the context's is VaultError::invalidPayload.
VaultEnvelope sealPayload(const VaultPayload& payload, const VaultSealContext& context, const VaultRootKey& root);

QByteArray open(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope);
// open(), then the plaintext decoded once more into its payload.
VaultPayload openPayload(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope);

} // namespace tw::VaultCrypto
