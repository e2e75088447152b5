/*
 * Produces a signature that ties one approval to one recovery package, using a key derived from
 * the recovery secret. The package is checked first, because its authorization key is then what
 * the approval is verified against; the secret is used only after both hold.
 */
#include "cloud/vault/VaultMemberRecovery.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultRecovery.h"

namespace tw::VaultRecovery {

QByteArray memberRecoveryMessage(const VaultApproval& approval, const VaultRecoveryPackage& package)
{
    return labelledParts(cloudlabels::vault::recoverMember, {approval.memberSignatureMessage(), approval.signature,
                                                             package.signedMessage(), package.signature});
}

QByteArray recoverySignature(const VaultApproval& approval, const VaultRecoveryPackage& package,
                             const VaultRecoverySecret& secret)
{
    // verifyApproval stays outside this try, so its invalidMembership reaches the caller instead
    // of becoming authenticationFailed.
    try {
        verifySignature(package);
    } catch (const std::exception&) {
        throw VaultKeyError::authenticationFailed();
    }
    VaultMembership::verifyApproval(approval, package.authorizationPublicKey);
    // Each signature can hold on its own while the two name different epochs, so scope and epoch
    // are compared separately.
    if (!(approval.request.scope == package.scope) || approval.request.keyEpoch != package.keyEpoch)
        throw VaultKeyError::invalidMembership();
    const Ed25519PrivateKey key =
        recoveryAuthorizationKey(secret, package.scope, package.keyEpoch, package.authorizationPublicKey);
    if (key.publicKey() != package.recoveryAuthorizationPublicKey)
        throw VaultKeyError::authenticationFailed();
    return key.sign(memberRecoveryMessage(approval, package));
}

} // namespace tw::VaultRecovery
