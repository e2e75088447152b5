/*
 * Builds, checks and serialises the unlock request of a recipient device and computes the
 * verification code that belongs to it. fresh() supplies a random challenge, a new request ID and
 * an expiry to make(), which fills in the fields and validates them. fromJson() only decodes, so
 * validate() is a separate step after it. memberContext() frames the fields into one byte string,
 * and both forms of verificationCode() hash that string together with the authorization key. For a
 * committed request the two values of a VaultUnlockExchange are hashed in as well.
 */
#include "cloud/vault/VaultUnlockRequest.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Uuid.h"

#include <limits>

namespace tw {

namespace {

// 2^63 - 1, so that an accepted epoch also fits a signed 64-bit number.
constexpr std::uint64_t largestEpoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A device identifier: 1 to 128 UTF-8 bytes, no NUL and no line break
// (U+000A to U+000D, U+0085, U+2028, U+2029). Every one of those scalars
// stands alone as a character or opens one (CR LF), so refusing the scalar
// anywhere refuses every character that begins with it.
bool isIdentifierText(const QString& text)
{
    // toUtf8() replaces a lone surrogate, so without this test two different identifiers could end
    // up as the same bytes in memberContext().
    if (!text.isValidUtf16())
        return false;
    // The limit counts encoded bytes, not characters: 64 two-byte letters make 128 and pass, 65
    // make 130 and are refused.
    const qsizetype bytes = text.toUtf8().size();
    if (bytes < 1 || bytes > 128)
        return false;
    // Looking at single UTF-16 units is enough, because each refused scalar fits in one unit and
    // none lies in the surrogate range.
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == 0 || (unit >= 0x0A && unit <= 0x0D) || unit == 0x85 || unit == 0x2028 || unit == 0x2029)
            return false;
    }
    return true;
}

sjson::Member textMember(std::string name, const QString& value)
{
    return {std::move(name), sjson::Value::string(value.toStdString())};
}

sjson::Member bytesMember(std::string name, const QByteArray& value)
{
    return {std::move(name), sjson::Value::string(sjson::encodeBase64(value).toStdString())};
}

} // namespace

// Fills in a request of the current version, which carries no commitment; validate() would refuse
// one here. Expiry is left out of the check, so the 0 passed as the time has no effect and an
// already expired request can still be built.
VaultUnlockRequest VaultUnlockRequest::make(const VaultScope& scope, std::uint64_t keyEpoch,
                                            const QString& recipientDeviceID, const QByteArray& installationPublicKey,
                                            const QByteArray& wrappingPublicKey, const QString& requestID,
                                            const QByteArray& challenge, std::int64_t expiresAt,
                                            const QByteArray& authorizationPublicKey)
{
    VaultUnlockRequest request;
    request.scope = scope;
    request.keyEpoch = keyEpoch;
    request.recipientDeviceID = recipientDeviceID;
    request.installationPublicKey = installationPublicKey;
    request.wrappingPublicKey = wrappingPublicKey;
    request.requestID = requestID.toLower();
    request.challenge = challenge;
    request.expiresAt = expiresAt;
    request.verificationVersion = currentVerificationVersion;
    request.authorizationPublicKey = authorizationPublicKey;
    request.validate(0, true);
    return request;
}

VaultUnlockRequest VaultUnlockRequest::fresh(const VaultScope& scope, std::uint64_t keyEpoch,
                                             const QString& recipientDeviceID,
                                             const QByteArray& installationPublicKey,
                                             const VaultDeviceWrappingKey& wrappingKey,
                                             const QByteArray& authorizationPublicKey, std::int64_t now)
{
    // Keeps the addition below from overflowing, which is undefined for signed numbers. A clock
    // value this large is refused as invalidMembership.
    if (now > std::numeric_limits<std::int64_t>::max() - maximumLifetimeSeconds)
        throw VaultKeyError::invalidMembership();
    // validate() requires exactly 32 bytes of challenge.
    const VaultSecretBytes challenge = VaultSecretBytes::random(32);
    // The expiry lies exactly the maximum lifetime ahead, which validate() still accepts at the
    // moment now, since it refuses only a longer span.
    return make(scope, keyEpoch, recipientDeviceID, installationPublicKey, wrappingKey.publicKeyData(),
                makeUuid().toString(QUuid::WithoutBraces), challenge.view().toByteArray(),
                now + maximumLifetimeSeconds, authorizationPublicKey);
}

// Both values must be present and exactly valueBytes long. verificationCode() relies on this
// before it dereferences them.
bool VaultUnlockExchange::complete() const
{
    return trustedValue && newcomerValue && trustedValue->size() == valueBytes && newcomerValue->size() == valueBytes;
}

// A value not yet known is left out rather than written as null, so a half-finished exchange can
// be stored or sent too.
sjson::Value VaultUnlockExchange::toJson() const
{
    sjson::Object members;
    if (newcomerValue)
        members.push_back(bytesMember("newcomerValue", *newcomerValue));
    if (trustedValue)
        members.push_back(bytesMember("trustedValue", *trustedValue));
    return sjson::Value::object(std::move(members));
}

// An absent member and an explicit null both leave the value unset. Lengths are not judged here;
// complete() does that.
VaultUnlockExchange VaultUnlockExchange::fromJson(const sjson::Value& value)
{
    using namespace vaultwire;
    const sjson::Object& object = requireObject(value, "unlock exchange");
    VaultUnlockExchange exchange;
    if (const sjson::Value* trusted = value.member("trustedValue"); trusted && !trusted->isNull())
        exchange.trustedValue = requireBase64(object, "trustedValue");
    if (const sjson::Value* revealed = value.member("newcomerValue"); revealed && !revealed->isNull())
        exchange.newcomerValue = requireBase64(object, "newcomerValue");
    return exchange;
}

// The label inside the hashed bytes keeps this digest apart from the hashes made for the
// verification codes, which use other labels.
QByteArray VaultUnlockRequest::commitmentTo(const QByteArray& newcomerValue)
{
    return vaultcrypto::sha256(labelledParts(cloudlabels::vault::unlockCommitment, {newcomerValue}));
}

// Checks the form first and the time second, so a malformed request gives invalidMembership even
// when it has also expired. A request is already expired when expiresAt equals now, and one that
// expires further ahead than the maximum lifetime gives expiredRequest too. With expiresAt 1 and
// now at -2^63 the unsigned difference is 2^63 + 1, which no signed 64-bit number could hold, and
// it is refused as too long.
void VaultUnlockRequest::validate(std::int64_t now, bool ignoringExpiry) const
{
    const bool committed = verificationVersion == committedVerificationVersion;
    // The commitment's length is tied to the version: 32 bytes for a committed request, none for a
    // current one, so neither kind passes under the other's version number.
    if (!(committed || verificationVersion == currentVerificationVersion)
        || commitment.size() != (committed ? 32 : 0) || authorizationPublicKey.size() != 32
        || keyEpoch < 1 || keyEpoch > largestEpoch || !isIdentifierText(recipientDeviceID)
        || installationPublicKey.size() != 32 || wrappingPublicKey.size() != 32 || !parseUuid(requestID)
        || challenge.size() != 32 || expiresAt < 1)
        throw VaultKeyError::invalidMembership();
    if (ignoringExpiry)
        return;
    // The difference is taken unsigned once expiresAt is known to be later,
    // so a clock far in the past cannot overflow it.
    if (!(now < expiresAt)
        || static_cast<std::uint64_t>(expiresAt) - static_cast<std::uint64_t>(now)
            > static_cast<std::uint64_t>(maximumLifetimeSeconds))
        throw VaultKeyError::expiredRequest();
}

// The order of the parts is fixed: two devices get the same code only if they frame the same
// fields in the same order. The authorization key is not among them; the code functions add it
// themselves.
QByteArray VaultUnlockRequest::memberContext() const
{
    QList<QByteArray> parts = scope.canonicalParts();
    parts.reserve(11);
    // The request ID is lower-cased again because fromJson() keeps it as received, while make()
    // has already lowered it. A negative expiry, which validate() refuses, is framed as 0 instead
    // of wrapping to a huge number.
    parts << bigEndian64(keyEpoch) << recipientDeviceID.toUtf8() << installationPublicKey << wrappingPublicKey
          << requestID.toLower().toUtf8() << challenge
          << bigEndian64(expiresAt < 0 ? 0 : static_cast<std::uint64_t>(expiresAt));
    // A committed request gets one more part and a label of its own, so its context differs from
    // that of an uncommitted request with the same fields.
    if (isCommitted()) {
        parts << commitment;
        return labelledParts(cloudlabels::vault::committedMemberContext, parts);
    }
    return labelledParts(cloudlabels::vault::memberContext, parts);
}

QString VaultUnlockRequest::verificationCode() const
{
    if (isCommitted())
        throw VaultKeyError::invalidMembership();
    const QByteArray digest = vaultcrypto::sha256(
        labelledParts(cloudlabels::vault::pairingVerification, {memberContext(), authorizationPublicKey}));
    // The first 12 bytes of the digest become 24 hexadecimal digits.
    return QString::fromLatin1(digest.first(12).toHex());
}

// An uncommitted request ignores the exchange and uses the shorter form of the code; a committed
// one has no code until both values are known.
QString VaultUnlockRequest::verificationCode(const VaultUnlockExchange& exchange) const
{
    if (!isCommitted())
        return verificationCode();
    // The newcomer's value must hash to the commitment carried in the request, so a value swapped
    // after the request was made yields an error instead of a code. complete() has to be tested
    // first, as the second half dereferences the value.
    if (!exchange.complete() || commitmentTo(*exchange.newcomerValue) != commitment)
        throw VaultKeyError::invalidMembership();
    const QByteArray digest = vaultcrypto::sha256(
        labelledParts(cloudlabels::vault::committedPairingVerification,
                      {memberContext(), authorizationPublicKey, *exchange.newcomerValue, *exchange.trustedValue}));
    return QString::fromLatin1(digest.first(12).toHex());
}

sjson::Value VaultUnlockRequest::toJson() const
{
    sjson::Value value = sjson::Value::object({
        {"scope", scope.jsonValue()},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        textMember("recipientDeviceID", recipientDeviceID),
        bytesMember("installationPublicKey", installationPublicKey),
        bytesMember("wrappingPublicKey", wrappingPublicKey),
        textMember("requestID", requestID),
        bytesMember("challenge", challenge),
        {"expiresAt", sjson::Value::signedInteger(expiresAt)},
        {"verificationVersion", sjson::Value::signedInteger(verificationVersion)},
        bytesMember("authorizationPublicKey", authorizationPublicKey),
    });
    // Left out when empty, so an uncommitted request has no such member at all; fromJson() reads
    // its absence back as an empty commitment.
    if (!commitment.isEmpty())
        value.mutableObject()->push_back(bytesMember("commitment", commitment));
    return value;
}

// Decodes the fields without calling validate(), so the rules on lengths, epoch, version and
// expiry are not applied here. The caller has to run validate() with the current time before
// relying on the request.
VaultUnlockRequest VaultUnlockRequest::fromJson(const sjson::Value& value)
{
    using namespace vaultwire;
    const sjson::Object& object = requireObject(value, "unlock request");
    VaultUnlockRequest request;
    request.scope = VaultScope::decodeJSON(requireMember(object, "scope"));
    request.keyEpoch = requireUInt64(object, "keyEpoch");
    request.recipientDeviceID = requireText(object, "recipientDeviceID");
    request.installationPublicKey = requireBase64(object, "installationPublicKey");
    request.wrappingPublicKey = requireBase64(object, "wrappingPublicKey");
    request.requestID = requireText(object, "requestID");
    request.challenge = requireBase64(object, "challenge");
    request.expiresAt = requireInt64(object, "expiresAt");
    request.verificationVersion = requireInt64(object, "verificationVersion");
    request.authorizationPublicKey = requireBase64(object, "authorizationPublicKey");
    if (const sjson::Value* committed = value.member("commitment"); committed && !committed->isNull())
        request.commitment = requireBase64(object, "commitment");
    return request;
}

} // namespace tw
