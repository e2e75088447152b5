#pragma once

// The signed statements with which a device changes the vault's control
// state, and the results the key operations hand back:
// - VaultCreateStatement: creates the vault (expected version 0) with the
//   recovery package of epoch 1 and the creating device's own approval,
//   both signed with the epoch-1 authorization key;
// - VaultRecoveryStatement: brings a device back with the recovery kit: its
//   own request approved with the recovered root key of the current epoch,
//   and the recovery signature (by the recovery authorization key) over the
//   recover-member message that joins that approval to the stored package;
// - VaultCreation: the kit the user must save and the create statement to
//   send; VaultRecoveredKeys: the root key the recovery kit gave back. Both
//   hold keys, move only and print as "TypeName(<redacted>)".
//
// JSON form of the statements as for the control state: the listed keys,
// others ignored, nested records in their own forms, bytes in padded
// standard Base64.

#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Logging.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace tw {

struct VaultCreateStatement {
    // The state version the statement is built on: 0 for a new vault.
    std::uint64_t expectedVersion = 0;
    VaultRecoveryPackage recovery;
    VaultApproval selfApproval;

    sjson::Value toJson() const;
    // The request body: members sorted, "/" written raw.
    QByteArray encoded() const;
    // DecodingError for a missing, null or mistyped member; the nested
    // records' reading errors pass through.
    static VaultCreateStatement fromJson(const sjson::Value& value);
    static VaultCreateStatement decode(QByteArrayView document);

    friend bool operator==(const VaultCreateStatement&, const VaultCreateStatement&) = default;
};

struct VaultRecoveryStatement {
    static constexpr qsizetype recoverySignatureBytes = 64;

    // The version of the control state the recovery was made against.
    std::uint64_t expectedVersion = 0;
    VaultApproval approval;
    QByteArray recoverySignature;

    // The statement of `approval` over `package` (the package the service
    // stores): the recovery signature made with `secret`. The signing's
    // checks and errors are those of VaultRecovery::recoverySignature: the
    // package's own signature and rules (authenticationFailed), the approval
    // against the package's authorization key and its vault and epoch
    // (invalidMembership), the secret against the package's recovery
    // authorization key (authenticationFailed).
    static VaultRecoveryStatement make(std::uint64_t expectedVersion, VaultApproval approval,
                                       const VaultRecoveryPackage& package, const VaultRecoverySecret& secret);

    // The message the recovery signature covers, over the package the
    // service stores: the recover-member label framed with the approval's
    // member-signature message and signature and the package's signed
    // message and signature.
    QByteArray signedMessage(const VaultRecoveryPackage& package) const;

    sjson::Value toJson() const;
    QByteArray encoded() const;
    static VaultRecoveryStatement fromJson(const sjson::Value& value);
    static VaultRecoveryStatement decode(QByteArrayView document);

    friend bool operator==(const VaultRecoveryStatement&, const VaultRecoveryStatement&) = default;
};

struct VaultCreation {
    VaultRecoveryKit recoveryKit;
    VaultCreateStatement statement;
};

struct VaultRecoveredKeys {
    VaultRootKey root;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::VaultCreation)
TW_REDACTED_DEBUG(tw::VaultRecoveredKeys)
