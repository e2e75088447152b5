// An approval document as the vault's control records carry it, on any
// bytes: the strict reader, the approval's and its request's reading, the
// request's checks, the member context and verification code, the signature
// check against the key the approval names, and the opening with a fixed
// wrapping key. Each step returns or throws one of its documented errors,
// nothing else; an approval that reads writes again to a document that
// reads back to the same approval.

#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const VaultDeviceWrappingKey wrappingKey = VaultDeviceWrappingKey::fromRawRepresentation(QByteArray(32, 0x22));
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<VaultApproval> approval;
    try {
        approval = VaultApproval::fromJson(sjson::parse(bytes));
    } catch (const StrictJsonError&) {
    } catch (const DecodingError&) {
    } catch (const VaultError&) {
    }
    if (!approval)
        return 0;

    const QByteArray written = sjson::writeCanonical(approval->toJson(), sjson::Slash::raw);
    if (!(VaultApproval::fromJson(sjson::parse(written)) == *approval))
        std::abort();

    const VaultUnlockRequest& request = approval->request;
    // A moment inside the request's life, when it has one.
    const std::int64_t now = request.expiresAt > std::numeric_limits<std::int64_t>::min() ? request.expiresAt - 1
                                                                                         : request.expiresAt;
    if (request.memberContext().isEmpty())
        std::abort();
    // A committed request has a code only over an exchange that opens its
    // commitment; any other has one always.
    try {
        const QString code = request.isCommitted()
            ? request.verificationCode(VaultUnlockExchange{QByteArray(32, 0x01), QByteArray(32, 0x02)})
            : request.verificationCode();
        if (code.size() != 24)
            std::abort();
    } catch (const VaultKeyError&) {
        if (!request.isCommitted())
            std::abort();
    }
    try {
        request.validate(now, false);
    } catch (const VaultKeyError&) {
    }
    try {
        VaultMembership::verifyApproval(*approval, approval->authorizationPublicKey);
    } catch (const VaultKeyError&) {
    }
    try {
        const VaultRootKey root = VaultMembership::openApproval(*approval, request, wrappingKey,
                                                                approval->authorizationPublicKey, now);
        if (root.keyEpoch() != request.keyEpoch)
            std::abort();
    } catch (const VaultKeyError&) {
    }
    return 0;
}
