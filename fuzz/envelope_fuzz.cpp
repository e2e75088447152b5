// The envelope's and the mutation's strict decoders on any bytes. The only
// failures they may report are VaultError (size, strict JSON, rules,
// versions) and DecodingError (members missing or of another type). What
// decodes keeps its rules, writes canonical JSON that reads back to the
// same value, and a mutation's envelope follows its expected revision.

#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

void checkEnvelope(const VaultEnvelope& envelope)
{
    if (envelope.cryptoVersion() != 1 || envelope.payloadSchemaVersion() != 2 || envelope.nonce().size() != 12
        || envelope.ciphertext().size() < 16
        || std::uint64_t(envelope.ciphertext().size()) > maximumCiphertextBytes(envelope.kind())
        || envelope.keyEpoch() < 1 || envelope.keyEpoch() > 9223372036854775807ull || envelope.revision() < 1
        || envelope.revision() > 9223372036854775807ull)
        std::abort();
    const QByteArray encoded = envelope.encoded();
    if (!(VaultEnvelope::decodeStrict(encoded) == envelope) || VaultEnvelope::decodeStrict(encoded).encoded() != encoded)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        checkEnvelope(VaultEnvelope::decodeStrict(bytes));
    } catch (const VaultError&) {
    } catch (const DecodingError&) {
    }
    try {
        const VaultMutation mutation = VaultMutation::decodeStrict(bytes);
        if (mutation.expectedRevision() > 9223372036854775806ull
            || mutation.envelope().revision() != mutation.expectedRevision() + 1)
            std::abort();
        checkEnvelope(mutation.envelope());
        const QByteArray encoded = mutation.storageEncoding();
        if (!(VaultMutation::decodeStrict(encoded) == mutation))
            std::abort();
    } catch (const VaultError&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
