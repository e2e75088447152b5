/*
 * Builds, checks and converts signed member statements, and computes the short codes by which
 * people compare devices. Making and checking both rebuild the signed bytes from the fields
 * through signedMessage, so a field changed after signing makes the check fail. Reading JSON only
 * decodes: sizes, scope, epoch and signature are judged later by holdsFor. The codes hash under
 * labels of their own, so a code's input is never also a statement's signed message.
 */
#include "cloud/vault/VaultMemberStatement.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultWireDecoding.h"

#include <openssl/crypto.h>

namespace tw {

namespace {

constexpr qsizetype maximumDeviceIDBytes = 128;

// Counts UTF-8 bytes, not QString units: 64 letters "é" take 128 bytes and fit, 65 take 130 and do
// not. An empty ID fails too.
bool deviceIDFits(const QString& deviceID)
{
    const qsizetype bytes = deviceID.toUtf8().size();
    return bytes >= 1 && bytes <= maximumDeviceIDBytes;
}

// The order of the parts is part of the signed format: moving, adding or dropping one makes
// existing signatures fail. The views are copied, so the list owns its bytes.
QList<QByteArray> statementParts(const VaultScope& scope, std::uint64_t keyEpoch, const QString& deviceID,
                                 QByteArrayView installationPublicKey, QByteArrayView wrappingPublicKey,
                                 QByteArrayView anchor)
{
    QList<QByteArray> parts = scope.canonicalParts();
    // Fixed width, high byte first: epoch 258 becomes 00 00 00 00 00 00 01 02.
    parts.append(bigEndian64(keyEpoch));
    parts.append(deviceID.toUtf8());
    parts.append(installationPublicKey.toByteArray());
    parts.append(wrappingPublicKey.toByteArray());
    parts.append(anchor.toByteArray());
    return parts;
}

} // namespace

VaultMemberStatement VaultMemberStatement::make(const VaultScope& scope, const QString& deviceID,
                                                const QByteArray& installationPublicKey,
                                                const QByteArray& wrappingPublicKey, const VaultRootKey& root)
{
    // Key and epoch both come from the same root here, so they cannot disagree.
    return make(scope, deviceID, installationPublicKey, wrappingPublicKey, VaultCrypto::authorizationKey(root, scope),
                root.keyEpoch());
}

// The caller must pair `key` with `keyEpoch`, as nothing here can tell whether they belong
// together. The key is borrowed, so one derivation can serve many statements.
VaultMemberStatement VaultMemberStatement::make(const VaultScope& scope, const QString& deviceID,
                                                const QByteArray& installationPublicKey,
                                                const QByteArray& wrappingPublicKey, const Ed25519PrivateKey& key,
                                                std::uint64_t keyEpoch)
{
    if (!deviceIDFits(deviceID) || installationPublicKey.size() != keyBytes || wrappingPublicKey.size() != keyBytes)
        throw VaultKeyError::invalidMembership();
    VaultMemberStatement statement;
    statement.scope = scope;
    statement.keyEpoch = keyEpoch;
    statement.deviceID = deviceID;
    statement.installationPublicKey = installationPublicKey;
    statement.wrappingPublicKey = wrappingPublicKey;
    statement.authorizationPublicKey = key.publicKey();
    // Signing comes last because signedMessage reads the fields set above; the authorization
    // public key is among them.
    statement.signature = key.sign(statement.signedMessage());
    return statement;
}

// Covers each field except the signature itself, so it gives the same bytes before and after
// signing.
QByteArray VaultMemberStatement::signedMessage() const
{
    return labelledParts(cloudlabels::vault::memberStatement,
                         statementParts(scope, keyEpoch, deviceID, installationPublicKey, wrappingPublicKey,
                                        authorizationPublicKey));
}

bool VaultMemberStatement::holdsFor(const VaultScope& expectedScope, std::uint64_t expectedEpoch,
                                    QByteArrayView anchor) const
{
    // An anchor that yields no verifier makes the answer false. To check many statements under one
    // anchor, build the verifier once and call the other overload.
    const std::optional<Ed25519Verifier> verifier = Ed25519Verifier::make(anchor);
    return verifier && holdsFor(expectedScope, expectedEpoch, anchor, *verifier);
}

// `anchorVerifier` must be made from `anchor`: the bytes are compared with one and the signature
// is checked with the other. The cheap comparisons run before the signature check.
bool VaultMemberStatement::holdsFor(const VaultScope& expectedScope, std::uint64_t expectedEpoch,
                                    QByteArrayView anchor, const Ed25519Verifier& anchorVerifier) const
{
    if (!(scope == expectedScope) || keyEpoch != expectedEpoch || anchor.size() != keyBytes)
        return false;
    // fromJson does not check sizes, so a decoded statement with a 31-byte key is refused here.
    if (!deviceIDFits(deviceID) || installationPublicKey.size() != keyBytes || wrappingPublicKey.size() != keyBytes
        || authorizationPublicKey.size() != keyBytes || signature.size() != signatureBytes)
        return false;
    if (authorizationPublicKey != anchor)
        return false;
    // An exception while framing or verifying counts as a statement that does not hold, which
    // keeps the promise never to throw.
    try {
        return anchorVerifier.verifies(signedMessage(), signature);
    } catch (...) {
        return false;
    }
}

// Looks at neither scope, epoch nor signature, so a true result means something only for a
// statement that holdsFor has accepted. The ID is compared exactly, letter case included.
bool VaultMemberStatement::names(const QString& id, QByteArrayView installation, QByteArrayView wrapping) const
{
    return deviceID == id && installationPublicKey == installation && wrappingPublicKey == wrapping;
}

sjson::Value VaultMemberStatement::toJson() const
{
    using namespace vaultcontroljson;
    return sjson::Value::object({
        {"scope", scope.jsonValue()},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"deviceID", textValue(deviceID)},
        {"installationPublicKey", bytesValue(installationPublicKey)},
        {"wrappingPublicKey", bytesValue(wrappingPublicKey)},
        {"authorizationPublicKey", bytesValue(authorizationPublicKey)},
        {"signature", bytesValue(signature)},
    });
}

// The result is decoded but not verified: call holdsFor before relying on its keys.
VaultMemberStatement VaultMemberStatement::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "member statement");
    VaultMemberStatement statement;
    statement.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    statement.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    statement.deviceID = vaultwire::requireText(object, "deviceID");
    statement.installationPublicKey = vaultwire::requireBase64(object, "installationPublicKey");
    statement.wrappingPublicKey = vaultwire::requireBase64(object, "wrappingPublicKey");
    statement.authorizationPublicKey = vaultwire::requireBase64(object, "authorizationPublicKey");
    statement.signature = vaultwire::requireBase64(object, "signature");
    return statement;
}

namespace VaultMemberCodes {

// The epoch is not a part of its own here; it affects the code only through the anchor. Both
// computers must pass the same values, as one differing byte gives an unrelated code.
QString confirmationCode(const VaultScope& scope, const QString& deviceID, QByteArrayView installationPublicKey,
                         QByteArrayView wrappingPublicKey, QByteArrayView anchor)
{
    QList<QByteArray> parts = scope.canonicalParts();
    parts.append(deviceID.toUtf8());
    parts.append(installationPublicKey.toByteArray());
    parts.append(wrappingPublicKey.toByteArray());
    parts.append(anchor.toByteArray());
    const QByteArray digest = vaultcrypto::sha256(labelledParts(cloudlabels::vault::memberConfirmation, parts));
    // Twelve bytes at two hex digits each give the 24 characters.
    return QString::fromLatin1(digest.first(12).toHex());
}

QString fingerprint(QByteArrayView wrappingPublicKey)
{
    const QByteArray digest =
        vaultcrypto::sha256(labelledParts(cloudlabels::vault::memberFingerprint, {wrappingPublicKey}));
    const QString hex = QString::fromLatin1(digest.first(8).toHex());
    // The 8 bytes give 16 digits: 1a 2b 3c 4d 5e 6f 70 81 becomes "1a2b-3c4d-5e6f-7081".
    return hex.mid(0, 4) + u'-' + hex.mid(4, 4) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4);
}

bool sameCode(QStringView typed, QStringView expected)
{
    // The length of a code is no secret (always 24); its characters are.
    const QByteArray a = typed.toUtf8();
    const QByteArray b = expected.toUtf8();
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
    // turned away first.
    if (a.size() != b.size())
        return false;
    // An empty code never matches: nothing typed approves nothing.
    return !a.isEmpty() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

} // namespace VaultMemberCodes

} // namespace tw
