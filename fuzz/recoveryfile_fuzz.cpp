// The recovery file's decoder on any bytes: it returns a proven kit or
// throws one of its documented errors (the size, shape and code checks'
// VaultKeyError, the strict reader's error, the decoders' DecodingError and
// the scope's VaultError), nothing else. A kit it returns encodes again
// within the size limit and decodes to the same package.

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const VaultRecoveryKit kit = decodeRecoveryFile(bytes);
        const QByteArray again = encodeRecoveryFile(kit);
        if (again.size() > maximumRecoveryFileBytes || !(decodeRecoveryFile(again).package() == kit.package()))
            std::abort();
    } catch (const VaultKeyError&) {
    } catch (const VaultError&) {
    } catch (const StrictJsonError&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
