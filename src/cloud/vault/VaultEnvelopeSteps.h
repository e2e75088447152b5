#pragma once

// The envelope-level steps of sealing and opening, without the payload
// checks around them: what the envelope benchmark measures and the
// envelope tests drive with payloads of their own. The program seals and
// opens only through VaultEnvelopeCrypto.h, whose functions never hand out
// or take bytes that are not a valid payload of their kind.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QByteArrayView>

namespace tw::VaultCrypto::steps {

// Steps 4 and 5 of sealing: object key, a fresh nonce, AES-256-GCM under the
// context's additional data, the envelope. The epoch check is the caller's.
VaultEnvelope sealBytes(QByteArrayView bytes, const VaultSealContext& context, const VaultRootKey& root);

// Opening up to the decrypted bytes: every check of open() before the
// payload's, returning the context the envelope was opened under.
struct Opened {
    VaultSealContext context;
    QByteArray plaintext;
};
Opened openBytes(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope);

} // namespace tw::VaultCrypto::steps
