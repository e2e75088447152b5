/*
 * Builds the create and recovery statements and carries them to canonical JSON and back. Writing
 * runs from toJson into encoded. Reading runs from decode through parseDocument into fromJson,
 * which takes each member through a vaultwire helper or the nested record's own reader. The
 * message under the recovery signature is not part of the JSON; signedMessage rebuilds it from the
 * approval and a package the caller supplies.
 */
#include "cloud/vault/VaultControlStatements.h"

#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultMemberRecovery.h"
#include "cloud/vault/VaultWireDecoding.h"

namespace tw {

using namespace vaultcontroljson;

// The names here are the ones fromJson asks for, so a renamed member must change in both places.
sjson::Value VaultCreateStatement::toJson() const
{
    return sjson::Value::object({
        {"expectedVersion", sjson::Value::unsignedInteger(expectedVersion)},
        {"recovery", recovery.toJson()},
        {"selfApproval", selfApproval.toJson()},
    });
}

QByteArray VaultCreateStatement::encoded() const
{
    return sjson::writeCanonical(toJson(), sjson::Slash::raw);
}

VaultCreateStatement VaultCreateStatement::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "create statement");
    VaultCreateStatement statement;
    // Members are read in this order, so a document with a bad version and no recovery package
    // fails on the version.
    statement.expectedVersion = vaultwire::requireUInt64(object, "expectedVersion");
    statement.recovery = VaultRecoveryPackage::fromJson(vaultwire::requireMember(object, "recovery"));
    statement.selfApproval = VaultApproval::fromJson(vaultwire::requireMember(object, "selfApproval"));
    return statement;
}

VaultCreateStatement VaultCreateStatement::decode(QByteArrayView document)
{
    return fromJson(parseDocument(document));
}

VaultRecoveryStatement VaultRecoveryStatement::make(std::uint64_t expectedVersion, VaultApproval approval,
                                                    const VaultRecoveryPackage& package,
                                                    const VaultRecoverySecret& secret)
{
    VaultRecoveryStatement statement;
    statement.expectedVersion = expectedVersion;
    // The signature is taken before the next line moves the approval away; swapped, it would be
    // made over a moved-from approval.
    statement.recoverySignature = VaultRecovery::recoverySignature(approval, package, secret);
    statement.approval = std::move(approval);
    return statement;
}

QByteArray VaultRecoveryStatement::signedMessage(const VaultRecoveryPackage& package) const
{
    // Built from the approval and the package; expectedVersion and recoverySignature are not
    // inputs.
    return VaultRecovery::memberRecoveryMessage(approval, package);
}

sjson::Value VaultRecoveryStatement::toJson() const
{
    // bytesValue here and requireBase64 in fromJson are the two halves of one encoding and must
    // stay matched.
    return sjson::Value::object({
        {"expectedVersion", sjson::Value::unsignedInteger(expectedVersion)},
        {"approval", approval.toJson()},
        {"recoverySignature", bytesValue(recoverySignature)},
    });
}

QByteArray VaultRecoveryStatement::encoded() const
{
    return sjson::writeCanonical(toJson(), sjson::Slash::raw);
}

VaultRecoveryStatement VaultRecoveryStatement::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "recovery statement");
    VaultRecoveryStatement statement;
    statement.expectedVersion = vaultwire::requireUInt64(object, "expectedVersion");
    statement.approval = VaultApproval::fromJson(vaultwire::requireMember(object, "approval"));
    statement.recoverySignature = vaultwire::requireBase64(object, "recoverySignature");
    return statement;
}

VaultRecoveryStatement VaultRecoveryStatement::decode(QByteArrayView document)
{
    return fromJson(parseDocument(document));
}

} // namespace tw
