// The vault's payload decoder on arbitrary bytes for every object kind: it
// either refuses with a VaultError or returns a payload whose canonical
// JSON reads back as the same record and writes the same bytes again. The
// records that carry fingerprints compute them too (refusals allowed).

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayload.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

void fingerprints(const VaultPayload& payload)
{
    try {
        if (const auto* profile = payload.get<VaultModelProfilePayload>()) {
            if (profile->bindingFingerprint().size() != 32)
                std::abort();
        }
    } catch (const VaultError&) {
        std::abort(); // a valid profile always has a fingerprint
    }
    if (const auto* connection = payload.get<VaultConnectionPayload>()) {
        for (const auto type : {VaultCredentialType::apiKey, VaultCredentialType::password,
                                VaultCredentialType::pveToken, VaultCredentialType::sshPrivateKey,
                                VaultCredentialType::sshKeyPassphrase}) {
            try {
                if (connection->bindingFingerprint(type).size() != 32)
                    std::abort();
            } catch (const VaultError& error) {
                if (error.value() != VaultError::Case::invalidPayload)
                    std::abort();
            }
        }
    }
}

template <typename Record> void sameRecord(const VaultPayload& a, const VaultPayload& b)
{
    const Record* x = a.get<Record>();
    const Record* y = b.get<Record>();
    if (x && (!y || !(*x == *y)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const VaultObjectKind kind = allVaultObjectKinds[data[0] % allVaultObjectKinds.size()];
    const QByteArrayView document(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    std::optional<VaultPayload> payload;
    try {
        payload.emplace(VaultPayload::validating(document, kind));
    } catch (const VaultError& error) {
        if (error.value() != VaultError::Case::invalidPayload && error.value() != VaultError::Case::oversized)
            std::abort();
        return 0;
    }
    if (payload->kind() != kind)
        std::abort();
    fingerprints(*payload);

    // What validates has a canonical form, which validates again to the
    // same record and the same bytes.
    const QByteArray canonical = payload->canonicalJSON();
    const VaultPayload again = VaultPayload::validating(canonical, kind);
    if (again.canonicalJSON() != canonical || again.id() != payload->id())
        std::abort();
    sameRecord<VaultConversationPayload>(*payload, again);
    sameRecord<VaultConnectionPayload>(*payload, again);
    sameRecord<VaultModelProfilePayload>(*payload, again);
    sameRecord<VaultTaskReceiptPayload>(*payload, again);
    sameRecord<VaultPreferencesPayload>(*payload, again);
    return 0;
}
