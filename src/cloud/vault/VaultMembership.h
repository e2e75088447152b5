#pragma once

// Admitting a device to the vault: a member approves a request by sealing
// the epoch's root key to the requester and signing with the epoch's
// authorization key; the requester checks the approval against the anchor
// it pins and opens it with its wrapping key. Pure functions (apart from
// the sender's fresh ephemeral key); errors are VaultKeyError.

#include "cloud/vault/VaultApproval.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace tw {

class VaultDeviceWrappingKey;
class VaultRootKey;

namespace VaultMembership {

// Answers `request` with `root`, after the approving user confirmed
// `verificationCode`. Errors in order: the request's validation at `now`
// (expiry checked); fingerprintMismatch for a code that is not exactly the
// request's; invalidKey for a root key of another epoch; authenticationFailed
// when the root key's authorization key is not the request's anchor, or when
// sealing or signing fails. A committed request's code is the one over
// `exchange` (invalidMembership when that is incomplete or its new
// computer's value does not open the commitment).
VaultApproval approve(const VaultUnlockRequest& request, const QString& verificationCode, const VaultRootKey& root,
                      std::int64_t now, const VaultUnlockExchange& exchange = {});

// Checks an approval's shape and signature against the expected anchor;
// the request's own rules are checked with the expiry ignored (so a stored
// approval stays checkable). invalidMembership for any failure.
void verifyApproval(const VaultApproval& approval, QByteArrayView authorizationPublicKey);

// Opens an approval of `request` (the request this device made) with its
// wrapping key, returning the root key of the request's epoch. Errors in
// order: the request's validation at `now`; verifyApproval's; invalidMembership
// when the approval answers another request (fields compared as held, the
// request ID in lower case) or the wrapping key is not the request's; authenticationFailed when the seal does not open; invalidKey for
// a plaintext that is not 32 bytes; invalidMembership when the opened key
// does not derive the anchor.
VaultRootKey openApproval(const VaultApproval& approval, const VaultUnlockRequest& request,
                          const VaultDeviceWrappingKey& wrappingKey, QByteArrayView authorizationPublicKey,
                          std::int64_t now);

// Opens the root key that `approval` seals to `wrappingKey`, bound to the
// member context of the approval's own request; neither the request's
// expiry nor the signature is looked at (callers verify the approval
// first). authenticationFailed when the seal does not open; invalidKey for
// a plaintext that is not 32 bytes or a request epoch of 0.
VaultRootKey openSealedRoot(const VaultApproval& approval, const VaultDeviceWrappingKey& wrappingKey);
} // namespace VaultMembership

} // namespace tw
