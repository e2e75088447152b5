/*
 * Frames an approval for signing and converts it to and from JSON. The signed message is built
 * from the fields themselves, not from the JSON, so the way the JSON is written has no effect on
 * the signature. Reading settles form only: key, ciphertext and signature lengths are not compared
 * with the header's constants here.
 */
#include "cloud/vault/VaultApproval.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"

namespace tw {

QByteArray VaultApproval::memberSignatureMessage() const
{
    // The order of the parts belongs to the signed format: moving one changes the message, and
    // signatures already made no longer match. The signature and memberRecord are not among the
    // parts.
    return labelledParts(cloudlabels::vault::memberSignature,
                         {request.memberContext(), encapsulatedKey, ciphertext, authorizationPublicKey});
}

sjson::Value VaultApproval::toJson() const
{
    const auto bytes = [](const QByteArray& value) {
        return sjson::Value::string(sjson::encodeBase64(value).toStdString());
    };
    sjson::Object members{
        {"request", request.toJson()},
        {"encapsulatedKey", bytes(encapsulatedKey)},
        {"ciphertext", bytes(ciphertext)},
        {"authorizationPublicKey", bytes(authorizationPublicKey)},
        {"signature", bytes(signature)},
    };
    if (memberRecord)
        members.emplace_back("memberRecord", memberRecord->toJson());
    return sjson::Value::object(std::move(members));
}

VaultApproval VaultApproval::fromJson(const sjson::Value& value)
{
    using namespace vaultwire;
    const sjson::Object& object = requireObject(value, "approval");
    VaultApproval approval;
    approval.request = VaultUnlockRequest::fromJson(requireMember(object, "request"));
    approval.encapsulatedKey = requireBase64(object, "encapsulatedKey");
    approval.ciphertext = requireBase64(object, "ciphertext");
    approval.authorizationPublicKey = requireBase64(object, "authorizationPublicKey");
    approval.signature = requireBase64(object, "signature");
    // An absent key and an explicit null both read as no record; a record that is present must
    // decode, or the whole approval fails.
    if (const sjson::Value* record = value.member("memberRecord"); record && !record->isNull())
        approval.memberRecord = VaultMemberRecord::fromJson(*record);
    return approval;
}

} // namespace tw
