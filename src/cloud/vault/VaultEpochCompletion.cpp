/*
 * Turns the statement that completes a key epoch into the bytes its signature covers, and into
 * JSON and back. The message is rebuilt from the fields at each call, so whoever signs and whoever
 * checks must hold the same values, and a change to the parts or their order makes earlier
 * signatures fail.
 */
#include "cloud/vault/VaultEpochCompletion.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"

namespace tw {

QByteArray VaultEpochCompletion::signedMessage() const
{
    // The signature stays out, being made over these bytes. As an example of the cast below, a
    // cursor of -1 becomes 2^64 - 1, eight bytes of 0xFF.
    QList<QByteArray> parts = scope.canonicalParts();
    // The cursor as its two's complement bits: a negative cursor never
    // reaches a signature, but the message stays defined for every value.
    parts << bigEndian64(keyEpoch) << bigEndian64(expectedVersion)
          << bigEndian64(static_cast<std::uint64_t>(expectedCursor));
    return labelledParts(cloudlabels::vault::epochCompletion, parts);
}

sjson::Value VaultEpochCompletion::toJson() const
{
    return sjson::Value::object({
        {"scope", scope.jsonValue()},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"expectedVersion", sjson::Value::unsignedInteger(expectedVersion)},
        {"expectedCursor", sjson::Value::signedInteger(expectedCursor)},
        {"signature", vaultcontroljson::bytesValue(signature)},
    });
}

// Reads the form only: the signature's length is not compared with signatureBytes here, nor is the
// signature verified.
VaultEpochCompletion VaultEpochCompletion::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "epoch completion");
    VaultEpochCompletion completion;
    completion.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    completion.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    completion.expectedVersion = vaultwire::requireUInt64(object, "expectedVersion");
    completion.expectedCursor = vaultwire::requireInt64(object, "expectedCursor");
    completion.signature = vaultwire::requireBase64(object, "signature");
    return completion;
}

} // namespace tw
