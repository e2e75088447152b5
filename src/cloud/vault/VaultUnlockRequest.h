#pragma once

// A device's request for the vault's root key of one epoch: the vault, the
// epoch, the requesting device with its installation and wrapping public
// keys, a fresh 32-byte challenge, a short expiry (at most 300 s ahead) and
// the vault's authorization public key as the requester knows it.
//
// Its member context binds an approval to every field; its verification
// code (24 lower-case hex characters) is what both devices show so the
// user can confirm they pair the right two.
//
// The service builds a request, so on its own a request's fields are the
// service's choice, and a code over them alone could be matched by a
// search for two requests of the same code. A new computer therefore asks
// to be let in with a commitment to a fresh value of its own (verification
// version 3, "commitment"): the trusted computer posts its own fresh value
// when it opens the request, the new computer reveals its value only after
// it has seen the trusted one, and the code covers the request and both
// values (verificationCode(exchange)). The service must settle the request
// before the trusted value exists and cannot learn the new computer's
// value before both codes are fixed: a matching code is a guess. Requests
// a computer makes for itself or for members in a rotation (no code is
// compared) stay at version 2, as do approvals stored before.
//
// JSON form: an object whose keys are the field names, byte strings as
// padded standard Base64, the scope in its own JSON form. Reading takes the
// known keys and ignores others; the request's rules are checked by
// validate() and by the membership operations, never by reading alone.

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

class VaultDeviceWrappingKey;

// The two values exchanged around a committed request: the trusted
// computer's, posted when it opens the request, and the new computer's,
// revealed once it has seen the trusted one; each 32 bytes. JSON form:
// "trustedValue" and "newcomerValue", each left out while not given.
struct VaultUnlockExchange {
    static constexpr qsizetype valueBytes = 32;

    std::optional<QByteArray> trustedValue;
    std::optional<QByteArray> newcomerValue;

    // Both values given, each of 32 bytes.
    bool complete() const;

    sjson::Value toJson() const;
    // DecodingError for a value that is no object, or a member that is no
    // padded standard Base64 text; a value of another length is kept (the
    // key manager refuses it).
    static VaultUnlockExchange fromJson(const sjson::Value& value);

    friend bool operator==(const VaultUnlockExchange&, const VaultUnlockExchange&) = default;
};

struct VaultUnlockRequest {
    // Requests without a commitment: a computer's own and a rotation's.
    static constexpr std::int64_t currentVerificationVersion = 2;
    // A new computer's request to be let in, with its commitment.
    static constexpr std::int64_t committedVerificationVersion = 3;
    // The longest life of a request, in seconds.
    static constexpr std::int64_t maximumLifetimeSeconds = 300;

    VaultScope scope;
    std::uint64_t keyEpoch = 0;
    QString recipientDeviceID;
    QByteArray installationPublicKey;
    QByteArray wrappingPublicKey;
    QString requestID;
    QByteArray challenge;
    std::int64_t expiresAt = 0; // seconds since 1970
    std::int64_t verificationVersion = currentVerificationVersion;
    QByteArray authorizationPublicKey;
    // Version 3 only: SHA-256 of the commitment label and the new
    // computer's value (32 bytes); empty in version 2.
    QByteArray commitment;

    // The commitment to `newcomerValue`.
    static QByteArray commitmentTo(const QByteArray& newcomerValue);

    // The checked request: verification version 2, the request ID stored
    // lower-case, then validate() with the expiry ignored (its errors pass
    // through).
    static VaultUnlockRequest make(const VaultScope& scope, std::uint64_t keyEpoch, const QString& recipientDeviceID,
                                   const QByteArray& installationPublicKey, const QByteArray& wrappingPublicKey,
                                   const QString& requestID, const QByteArray& challenge, std::int64_t expiresAt,
                                   const QByteArray& authorizationPublicKey);

    // A new request made at `now`: a fresh random request ID and challenge,
    // expiring maximumLifetimeSeconds later.
    static VaultUnlockRequest fresh(const VaultScope& scope, std::uint64_t keyEpoch, const QString& recipientDeviceID,
                                    const QByteArray& installationPublicKey, const VaultDeviceWrappingKey& wrappingKey,
                                    const QByteArray& authorizationPublicKey, std::int64_t now);

    // VaultKeyError::invalidMembership for a broken rule (a version other
    // than 2 or 3, a commitment in version 2 or none of 32 bytes in
    // version 3, ...), then (unless the expiry is ignored)
    // VaultKeyError::expiredRequest unless now < expiresAt <= now + 300.
    void validate(std::int64_t now, bool ignoringExpiry) const;

    bool isCommitted() const { return verificationVersion == committedVerificationVersion; }

    // The labelled bytes that bind an approval to this request (in version
    // 3 under their own label, the commitment last).
    QByteArray memberContext() const;
    // The code both devices show: 24 lower-case hexadecimal characters. A
    // version 2 request's covers the request alone; a committed request
    // has no code without its exchange (VaultKeyError::invalidMembership).
    QString verificationCode() const;
    // The code of a committed request: the member context, the anchor and
    // both values. VaultKeyError::invalidMembership unless the exchange is
    // complete and the new computer's value opens the commitment; for a
    // version 2 request the exchange is not looked at.
    QString verificationCode(const VaultUnlockExchange& exchange) const;

    sjson::Value toJson() const;
    // DecodingError for a value that is no object, a missing member, a value
    // of the wrong type, an integer out of its type's range or written with
    // a fraction or exponent, or a byte string that is not padded standard
    // Base64; the scope's own reading errors pass through.
    static VaultUnlockRequest fromJson(const sjson::Value& value);

    friend bool operator==(const VaultUnlockRequest&, const VaultUnlockRequest&) = default;
};

} // namespace tw
