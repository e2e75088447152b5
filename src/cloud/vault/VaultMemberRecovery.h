#pragma once

// The recovery signature: proof, in the statement that admits a recovering
// device, that whoever admits it holds the recovery secret. An Ed25519
// signature by the package's recovery authorization key over a message
// that binds the device's approval and the recovery package, each with its
// own signature.

#include <QByteArray>

namespace tw {

struct VaultApproval;
struct VaultRecoveryPackage;
class VaultRecoverySecret;

namespace VaultRecovery {

// The recover-member label framed with: the approval's member-signature
// message, the approval's signature, the package's signed message and the
// package's signature. Never fails.
QByteArray memberRecoveryMessage(const VaultApproval& approval, const VaultRecoveryPackage& package);

// The 64-byte signature of memberRecoveryMessage() by the recovery
// authorization key `secret` derives for the package. Errors in order:
// authenticationFailed for a package whose own signature or rules fail;
// invalidMembership when the approval fails its check against the package's
// authorization key or names another vault or epoch; authenticationFailed
// when the secret does not derive the package's recovery authorization key.
QByteArray recoverySignature(const VaultApproval& approval, const VaultRecoveryPackage& package,
                             const VaultRecoverySecret& secret);

} // namespace VaultRecovery

} // namespace tw
