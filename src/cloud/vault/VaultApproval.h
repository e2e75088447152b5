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

#include "cloud/vault/VaultUnlockRequest.h"

#include <QByteArray>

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
