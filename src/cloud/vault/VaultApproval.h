#pragma once

// A member device's answer to an unlock request: the epoch's root key
// sealed with HPKE to the requester's wrapping key (info and additional
// data bound to the request's member context), the approver's
// authorization public key, and its Ed25519 signature over the
// member-signature message. Made, checked and opened by VaultMembership.
//
// JSON form: an object with the keys "request", "encapsulatedKey",
// "ciphertext", "authorizationPublicKey" and "signature"; read like the
// request (known keys, others ignored; the rules are the operations').
//
// An approval that lets a device into the vault also carries the
// approver's entry of the membership log that admits it ("memberRecord",
// left out when there is none, as in the packages of an epoch plan and in
// approvals made before the log): the newcomer pins the log at that very
// entry, so that it reads the vault's members only from a log that holds
// everything its approver had verified. The service takes the entry into
// its log together with the approval, or neither.

#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultUnlockRequest.h"

#include <QByteArray>

#include <optional>

namespace tw {

struct VaultApproval {
    static constexpr qsizetype encapsulatedKeyBytes = 32;
    static constexpr qsizetype ciphertextBytes = 48; // 32 bytes of key and the tag
    static constexpr qsizetype authorizationPublicKeyBytes = 32;
    static constexpr qsizetype signatureBytes = 64;

    VaultUnlockRequest request;
    QByteArray encapsulatedKey;
    QByteArray ciphertext;
    QByteArray authorizationPublicKey;
    QByteArray signature;
    // The approver's admission of the request's device (see above).
    std::optional<VaultMemberRecord> memberRecord;

    // What the signature covers: the member-signature label, the request's
    // member context, the encapsulated key, the ciphertext and the
    // authorization public key, framed.
    QByteArray memberSignatureMessage() const;

    sjson::Value toJson() const;
    // The errors of VaultUnlockRequest::fromJson.
    static VaultApproval fromJson(const sjson::Value& value);

    friend bool operator==(const VaultApproval&, const VaultApproval&) = default;
};

} // namespace tw
