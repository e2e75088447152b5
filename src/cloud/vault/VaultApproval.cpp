#include "cloud/vault/VaultApproval.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMembershipJson.h"

namespace tw {

QByteArray VaultApproval::memberSignatureMessage() const
{
    return labelledParts(cloudlabels::vault::memberSignature,
                         {request.memberContext(), encapsulatedKey, ciphertext, authorizationPublicKey});
}

sjson::Value VaultApproval::toJson() const
{
    using namespace vaultmembershipjson;
    return sjson::Value::object({
        {"request", request.toJson()},
        bytesMember("encapsulatedKey", encapsulatedKey),
        bytesMember("ciphertext", ciphertext),
        bytesMember("authorizationPublicKey", authorizationPublicKey),
        bytesMember("signature", signature),
    });
}

VaultApproval VaultApproval::fromJson(const sjson::Value& value)
{
    using namespace vaultmembershipjson;
    if (!value.isObject())
        throw VaultError::invalidPayload();
    VaultApproval approval;
    approval.request = VaultUnlockRequest::fromJson(member(value, "request"));
    approval.encapsulatedKey = bytes(value, "encapsulatedKey");
    approval.ciphertext = bytes(value, "ciphertext");
    approval.authorizationPublicKey = bytes(value, "authorizationPublicKey");
    approval.signature = bytes(value, "signature");
    return approval;
}

} // namespace tw
