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
// JSON form: an object whose keys are the field names, byte strings as
// padded standard Base64, the scope in its own JSON form. Reading takes the
// known keys and ignores others; the request's rules are checked by
// validate() and by the membership operations, never by reading alone.

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace tw {

class VaultDeviceWrappingKey;

struct VaultUnlockRequest {
    // The only verification version this release speaks.
    static constexpr std::int64_t currentVerificationVersion = 2;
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

    // VaultKeyError::invalidMembership for a broken rule, then (unless the
    // expiry is ignored) VaultKeyError::expiredRequest unless
    // now < expiresAt <= now + 300.
    void validate(std::int64_t now, bool ignoringExpiry) const;

    // The labelled bytes that bind an approval to this request.
    QByteArray memberContext() const;
    // The code both devices show: 24 lower-case hexadecimal characters.
    QString verificationCode() const;

    sjson::Value toJson() const;
    // DecodingError for a value that is no object, a missing member, a value
    // of the wrong type, an integer out of its type's range or written with
    // a fraction or exponent, or a byte string that is not padded standard
    // Base64; the scope's own reading errors pass through.
    static VaultUnlockRequest fromJson(const sjson::Value& value);

    friend bool operator==(const VaultUnlockRequest&, const VaultUnlockRequest&) = default;
};

} // namespace tw
