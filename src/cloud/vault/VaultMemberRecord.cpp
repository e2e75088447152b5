/*
 * Builds, signs, checks and converts one entry of the membership chain. signedMessage() is the
 * centre: both signatures are made and verified over its bytes, and digest() hashes it together
 * with those signatures to give the value the next entry must name. make() fills in a record,
 * tests its form, signs it and verifies the result before handing it out. fromJson() only decodes,
 * so a record that was read still has to pass wellFormed() and signaturesHold(), which
 * VaultMemberLog::check() sees to.
 */
#include "cloud/vault/VaultMemberRecord.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <algorithm>

namespace tw {

namespace {

constexpr qsizetype maximumDeviceIDBytes = 128;

} // namespace

// The limit counts UTF-8 bytes, not characters: 64 letters of two bytes each make 128 and fit, 65
// make 130 and do not.
bool VaultMemberRecord::deviceIDFits(const QString& id)
{
    const qsizetype bytes = id.toUtf8().size();
    if (bytes < 1 || bytes > maximumDeviceIDBytes)
        return false;
    // Refuses NUL, line feed to carriage return (0x0a to 0x0d), next line (0x85) and the Unicode
    // line and paragraph separators. Looking at single UTF-16 units is enough, as none of these is
    // written as a surrogate pair.
    return std::none_of(id.begin(), id.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == 0 || (u >= 0x0a && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
    });
}

// These texts are part of the signed message as well as the JSON. Changing one would change the
// message of existing entries, so their signatures and digests would no longer match.
std::string_view rawValue(VaultMemberRecord::Kind kind)
{
    switch (kind) {
    case VaultMemberRecord::Kind::admission:
        return "admission";
    case VaultMemberRecord::Kind::revocation:
        return "revocation";
    case VaultMemberRecord::Kind::rotation:
        return "rotation";
    }
    return "admission";
}

// Searches by rawValue(), so reading and writing cannot drift apart. The match is exact:
// "Rotation" with a capital gives none. A new kind has to be added to this list to be readable.
std::optional<VaultMemberRecord::Kind> vaultMemberRecordKind(std::string_view text)
{
    for (const VaultMemberRecord::Kind kind : {VaultMemberRecord::Kind::admission, VaultMemberRecord::Kind::revocation,
                                               VaultMemberRecord::Kind::rotation})
        if (rawValue(kind) == text)
            return kind;
    return std::nullopt;
}

QByteArray VaultMemberRecord::firstPreviousDigest()
{
    return QByteArray(digestBytes, '\0');
}

// The authorization public key is taken from the private key itself, so the two cannot disagree.
// The signer's key and its signing function come separately, which is why the finished record is
// verified at the end.
VaultMemberRecord VaultMemberRecord::make(Kind kind, const VaultScope& scope, std::uint64_t sequence,
                                          QByteArray previousDigest, std::uint64_t keyEpoch, const Signer& signer,
                                          const Subject& subject, std::int64_t madeAt,
                                          const Ed25519PrivateKey& authorizationKey)
{
    VaultMemberRecord record;
    record.kind = kind;
    record.scope = scope;
    record.sequence = sequence;
    record.previousDigest = std::move(previousDigest);
    record.keyEpoch = keyEpoch;
    record.signerDeviceID = signer.deviceID;
    record.signerInstallationPublicKey = signer.installationPublicKey;
    record.subjectDeviceID = subject.deviceID;
    record.subjectInstallationPublicKey = subject.installationPublicKey;
    record.subjectWrappingPublicKey = subject.wrappingPublicKey;
    record.madeAt = madeAt;
    record.authorizationPublicKey = authorizationKey.publicKey();
    // Signatures of the right size, so that the form is checked before
    // anything is signed.
    record.authorizationSignature = QByteArray(signatureBytes, '\0');
    record.installationSignature = QByteArray(signatureBytes, '\0');
    // An empty signing function is refused here, before the authorization key has signed anything.
    // The placeholder signatures do not affect the message, which leaves both signature fields
    // out.
    if (!signer.sign || !record.wellFormed())
        throw VaultKeyError::invalidMembership();
    const QByteArray message = record.signedMessage();
    record.authorizationSignature = authorizationKey.sign(message);
    // The signing function is supplied by the caller and may throw anything; all of it becomes the
    // one error that make() reports for a bad entry.
    try {
        record.installationSignature = signer.sign(message);
    } catch (...) {
        throw VaultKeyError::invalidMembership();
    }
    // Catches a signing function that returned the wrong number of bytes or signed with a key
    // other than the one in `signer`.
    if (!record.signaturesHold())
        throw VaultKeyError::invalidMembership();
    return record;
}

// The order of the parts is the format: both signatures and the digest depend on it, so moving,
// adding or dropping a part makes existing entries fail.
QByteArray VaultMemberRecord::signedMessage() const
{
    QList<QByteArray> parts;
    // The kind, four scope parts and ten further fields.
    parts.reserve(15);
    parts.append(QByteArray(rawValue(kind).data(), static_cast<qsizetype>(rawValue(kind).size())));
    parts.append(scope.canonicalParts());
    parts.append(bigEndian64(sequence));
    parts.append(previousDigest);
    parts.append(bigEndian64(keyEpoch));
    parts.append(signerDeviceID.toUtf8());
    parts.append(signerInstallationPublicKey);
    parts.append(subjectDeviceID.toUtf8());
    parts.append(subjectInstallationPublicKey);
    parts.append(subjectWrappingPublicKey);
    // A negative time becomes 0 rather than wrapping, where -1 would turn into
    // 18446744073709551615. wellFormed() refuses negative times, so for an accepted record this
    // changes nothing.
    parts.append(bigEndian64(static_cast<std::uint64_t>(std::max<std::int64_t>(madeAt, 0))));
    parts.append(authorizationPublicKey);
    return labelledParts(cloudlabels::vault::memberRecord, parts);
}

QByteArray VaultMemberRecord::digest() const
{
    return digest(signedMessage());
}

// Covers the signatures too, so replacing one breaks the link from the next entry even if the
// message is the same. `message` is taken as given and must be this record's own signedMessage().
QByteArray VaultMemberRecord::digest(QByteArrayView message) const
{
    return vaultcrypto::sha256(labelledParts(cloudlabels::vault::memberRecordDigest,
                                             {message, authorizationSignature, installationSignature}));
}

// Looks at form alone: a key of the right length may still be unusable, and whether epoch and
// previous digest fit the chain is for VaultMemberLog::check().
bool VaultMemberRecord::wellFormed() const
{
    // Epochs start at 1, which leaves 0 for the epoch of an empty log. The upper bound is the
    // largest signed 64-bit value, so both counters also fit a signed integer.
    if (sequence > maximumCounter || keyEpoch < 1 || keyEpoch > maximumCounter || madeAt < 0)
        return false;
    if (previousDigest.size() != digestBytes || authorizationPublicKey.size() != keyBytes
        || signerInstallationPublicKey.size() != keyBytes || subjectInstallationPublicKey.size() != keyBytes
        || subjectWrappingPublicKey.size() != keyBytes || authorizationSignature.size() != signatureBytes
        || installationSignature.size() != signatureBytes)
        return false;
    if (!deviceIDFits(signerDeviceID) || !deviceIDFits(subjectDeviceID))
        return false;
    // Pins the start of the chain: entry 0 has no earlier member who could have signed it, so it
    // can only be a device admitting itself.
    if (sequence == 0 && (kind != Kind::admission || !aboutItsSigner() || previousDigest != firstPreviousDigest()))
        return false;
    if (kind == Kind::rotation && !aboutItsSigner())
        return false;
    return true;
}

// Builds the message inside the try, so a failure to build it counts as signatures that do not
// hold. The sizes are tested first to spare that work.
bool VaultMemberRecord::signaturesHold(const Ed25519Verifier* authorization,
                                       const Ed25519Verifier* installation) const
{
    if (authorizationSignature.size() != signatureBytes || installationSignature.size() != signatureBytes)
        return false;
    try {
        return signaturesHold(signedMessage(), authorization, installation);
    } catch (...) {
        return false;
    }
}

// A verifier that is passed in is used without being compared with the record's key fields, so the
// caller must have made it from exactly those keys. For one left null, the key in the record is
// used.
bool VaultMemberRecord::signaturesHold(QByteArrayView message, const Ed25519Verifier* authorization,
                                       const Ed25519Verifier* installation) const
{
    if (authorizationSignature.size() != signatureBytes || installationSignature.size() != signatureBytes)
        return false;
    try {
        // Declared outside the branch because `authorization` may point into it until the
        // verification below.
        std::optional<Ed25519Verifier> own;
        if (!authorization) {
            own = Ed25519Verifier::make(authorizationPublicKey);
            if (!own)
                return false;
            authorization = &*own;
        }
        if (!authorization->verifies(message, authorizationSignature))
            return false;
        if (installation)
            return installation->verifies(message, installationSignature);
        return verifyEd25519(signerInstallationPublicKey, message, installationSignature);
    } catch (...) {
        return false;
    }
}

// Writes the signatures along with the signed fields, since the reader needs them to work out the
// entry's digest. The keys must stay the same as those fromJson() asks for.
sjson::Value VaultMemberRecord::toJson() const
{
    using namespace vaultcontroljson;
    return sjson::Value::object({
        {"kind", sjson::Value::string(std::string(rawValue(kind)))},
        {"scope", scope.jsonValue()},
        {"sequence", sjson::Value::unsignedInteger(sequence)},
        {"previousDigest", bytesValue(previousDigest)},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"signerDeviceID", textValue(signerDeviceID)},
        {"signerInstallationPublicKey", bytesValue(signerInstallationPublicKey)},
        {"subjectDeviceID", textValue(subjectDeviceID)},
        {"subjectInstallationPublicKey", bytesValue(subjectInstallationPublicKey)},
        {"subjectWrappingPublicKey", bytesValue(subjectWrappingPublicKey)},
        {"madeAt", sjson::Value::signedInteger(madeAt)},
        {"authorizationPublicKey", bytesValue(authorizationPublicKey)},
        {"authorizationSignature", bytesValue(authorizationSignature)},
        {"installationSignature", bytesValue(installationSignature)},
    });
}

// Reads every field as required, with no defaults. It does not apply the rules of wellFormed(): a
// rotation about another device, for instance, is decoded here and refused later by
// VaultMemberLog::check().
VaultMemberRecord VaultMemberRecord::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "member record");
    VaultMemberRecord record;
    const std::optional<Kind> kind = vaultMemberRecordKind(vaultwire::requireString(object, "kind"));
    if (!kind)
        throw DecodingError("kind", "not a member record kind");
    record.kind = *kind;
    record.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    record.sequence = vaultwire::requireUInt64(object, "sequence");
    record.previousDigest = vaultwire::requireBase64(object, "previousDigest");
    record.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    record.signerDeviceID = vaultwire::requireText(object, "signerDeviceID");
    record.signerInstallationPublicKey = vaultwire::requireBase64(object, "signerInstallationPublicKey");
    record.subjectDeviceID = vaultwire::requireText(object, "subjectDeviceID");
    record.subjectInstallationPublicKey = vaultwire::requireBase64(object, "subjectInstallationPublicKey");
    record.subjectWrappingPublicKey = vaultwire::requireBase64(object, "subjectWrappingPublicKey");
    record.madeAt = vaultwire::requireInt64(object, "madeAt");
    record.authorizationPublicKey = vaultwire::requireBase64(object, "authorizationPublicKey");
    record.authorizationSignature = vaultwire::requireBase64(object, "authorizationSignature");
    record.installationSignature = vaultwire::requireBase64(object, "installationSignature");
    return record;
}

} // namespace tw
