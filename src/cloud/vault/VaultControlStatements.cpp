#include "cloud/vault/VaultControlStatements.h"

#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultMemberRecovery.h"

namespace tw {

using namespace vaultcontroljson;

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
    VaultCreateStatement statement;
    statement.expectedVersion = readUInt64(value, "expectedVersion");
    statement.recovery = VaultRecoveryPackage::fromJson(required(value, "recovery"));
    statement.selfApproval = VaultApproval::fromJson(required(value, "selfApproval"));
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
    statement.recoverySignature = VaultRecovery::recoverySignature(approval, package, secret);
    statement.approval = std::move(approval);
    return statement;
}

QByteArray VaultRecoveryStatement::signedMessage(const VaultRecoveryPackage& package) const
{
    return VaultRecovery::memberRecoveryMessage(approval, package);
}

sjson::Value VaultRecoveryStatement::toJson() const
{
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
    VaultRecoveryStatement statement;
    statement.expectedVersion = readUInt64(value, "expectedVersion");
    statement.approval = VaultApproval::fromJson(required(value, "approval"));
    statement.recoverySignature = readBytes(value, "recoverySignature");
    return statement;
}

VaultRecoveryStatement VaultRecoveryStatement::decode(QByteArrayView document)
{
    return fromJson(parseDocument(document));
}

} // namespace tw
