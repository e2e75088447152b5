/*
 * Supplies fixed vault inputs and a bridge to a Python peer, so that membership results can be
 * compared with a second implementation. Scopes, roots, wrapping keys and requests come from
 * constant bytes and are the same on each run. Operations go to the peer as one JSON list and come
 * back as a list in the same order, from which the result helpers read single fields. Binary
 * values cross as hex text. Failures in the peer become empty results, so callers must check for
 * those before they trust a comparison.
 */
#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "foundation/Json.h"
#include "support/VaultPeerProcess.h"

#include <gtest/gtest.h>

namespace tw::test {

namespace {

// Python starts slowly on a loaded machine.
constexpr int processLimit = 120000;

QString peerScript()
{
    // `TW_SOURCE_DIR` must be defined by the build as a string literal, since it is joined to the
    // path at compile time.
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/membership.py");
}

} // namespace

VaultScope fixedScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"),
                                 QStringLiteral("user-0001"),
                                 QStringLiteral("5A1C0E1E-0B1D-4C4E-9F39-1D2E3F405162"),
                                 QStringLiteral("0f5e6d7c-8b9a-4c3d-8e2f-a1b2c3d4e5f6"));
}

// Same issuer, subject and account as `fixedScope`, with only the vault differing. The account ID
// is the same value in lower case.
VaultScope otherVaultScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"),
                                 QStringLiteral("user-0001"),
                                 QStringLiteral("5a1c0e1e-0b1d-4c4e-9f39-1d2e3f405162"),
                                 QStringLiteral("9d8c7b6a-5f4e-4d3c-8b2a-0f1e2d3c4b5a"));
}

QByteArray filled(char fill, qsizetype size)
{
    return QByteArray(size, fill);
}

VaultRootKey fixedRoot(std::uint64_t epoch, char fill)
{
    return VaultRootKey(epoch, filled(fill));
}

VaultDeviceWrappingKey fixedWrappingKey(char fill)
{
    return VaultDeviceWrappingKey::fromRawRepresentation(filled(fill));
}

VaultUnlockRequest fixedRequest()
{
    // The challenge is the bytes 0 to 31 in order, so a swapped or cut challenge shows up at once
    // in a hex dump.
    QByteArray challenge;
    for (int i = 0; i < 32; ++i)
        challenge.append(static_cast<char>(i));
    return VaultUnlockRequest::make(fixedScope(), kEpoch, QStringLiteral("mac-studio-7"), filled(0x11),
                                    fixedWrappingKey().publicKeyData(),
                                    QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), challenge, kNow + 300,
                                    VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope()));
}

// `variant` sets the ID, the device name and the challenge together, so requests with different
// variants differ in all three. Variant 7 gives an ID ending in 3307, the name device-7 and a
// challenge of 0x67 bytes. Keep it from 0 to 99: the ID has room for two digits only.
VaultUnlockRequest requestOf(const VaultDeviceWrappingKey& wrappingKey, int variant, std::int64_t expiresAt)
{
    const QString id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c33%1").arg(variant, 2, 10, QLatin1Char('0'));
    return VaultUnlockRequest::make(fixedScope(), kEpoch, QStringLiteral("device-%1").arg(variant), filled(0x11),
                                    wrappingKey.publicKeyData(), id, filled(static_cast<char>(0x60 + variant)),
                                    expiresAt, VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope()));
}

// Turns the outcome into text, so one equality check covers both success and the kind of error.
// "ok" means the call returned, and an exception of an unlisted type gives "other" without its
// message.
std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VaultKeyError& error) {
        return error.caseName();
    } catch (const VaultError& error) {
        return error.caseName();
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (...) {
        return "other";
    }
    return "ok";
}

// Seals whatever bytes it is given and signs with whatever key it is given, so a test can make an
// approval that is well formed but has the wrong content or signer. The request's context goes
// into both the HPKE info and the associated data.
VaultApproval handMadeApproval(const VaultUnlockRequest& request, const Ed25519PrivateKey& signer,
                               QByteArrayView sealed)
{
    const QByteArray context = request.memberContext();
    vaultcrypto::hpke::Sealed box = vaultcrypto::hpke::seal(
        request.wrappingPublicKey, labelledParts(cloudlabels::vault::memberHPKE, {context}), context, sealed);
    VaultApproval approval;
    approval.request = request;
    approval.encapsulatedKey = box.encapsulatedKey;
    approval.ciphertext = box.ciphertext;
    approval.authorizationPublicKey = signer.publicKey();
    // The message is taken from the approval itself, so this comes after the other fields are set.
    // The approval carries this signer's public key, so the two match even when the signer is not
    // the vault's.
    approval.signature = signer.sign(approval.memberSignatureMessage());
    return approval;
}

QString hexText(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

sjson::Value jsonText(const QString& text)
{
    return sjson::Value::string(text.toStdString());
}

sjson::Value jsonHex(QByteArrayView bytes)
{
    return sjson::Value::string(bytes.toByteArray().toHex().toStdString());
}

// Nullopt means the peer can run; otherwise the text says what is lacking, as a std::string that
// gtest can print.
std::optional<std::string> MembershipPeer::missing()
{
    if (const std::optional<QString> missing = vaultPeerMissing())
        return missing->toStdString();
    return std::nullopt;
}

// One process handles the whole list. Results are matched to operations by position, so an answer
// of another length is rejected as a whole. An empty array means failure, unless `operations` was
// empty too, so check before indexing.
sjson::Array MembershipPeer::run(const sjson::Array& operations)
{
    const std::optional<QByteArray> output =
        runVaultPeerOnce(peerScript(), {}, sjson::writeCanonical(sjson::Value::array(operations), sjson::Slash::raw),
                         processLimit, "membership");
    if (!output)
        return {};
    const sjson::Value answer = sjson::parse(*output);
    if (!answer.isArray() || answer.asArray()->size() != operations.size()) {
        ADD_FAILURE() << "the membership peer answered no list of results";
        return {};
    }
    return *answer.asArray();
}

sjson::Value MembershipPeer::runOne(sjson::Object operation)
{
    sjson::Array results = run({sjson::Value::object(std::move(operation))});
    // A failed run gives an empty object, so the result helpers below find no fields and return
    // empty values.
    return results.empty() ? sjson::Value::object() : std::move(results.front());
}

// A missing field and one that is not a string both give an empty text, the same as a field that
// is really empty.
QString resultText(const sjson::Value& result, std::string_view name)
{
    const sjson::Value* value = result.member(name);
    return value && value->asString() ? QString::fromStdString(*value->asString()) : QString();
}

// `fromHex` skips characters that are not hex digits, so malformed text gives other bytes and no
// error. A missing field gives an empty array.
QByteArray resultHex(const sjson::Value& result, std::string_view name)
{
    return QByteArray::fromHex(resultText(result, name).toLatin1());
}

} // namespace tw::test
