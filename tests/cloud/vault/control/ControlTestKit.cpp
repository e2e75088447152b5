/*
 * Builds the fixed inputs of the control tests and talks to the second implementation. Roots come
 * from a repeated byte, anchors are derived from root and scope, and the approvals, recovery
 * packages and plans are then filled in and signed, with the signature as the last step. The same
 * arguments give the same bytes, which the tests with golden values and comparisons by equality
 * depend on. The lower half splits framed messages, runs the peer process, and builds and reads
 * the JSON exchanged with it.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultUnlockRequest.h"
#include "support/VaultPeerProcess.h"

#include <gtest/gtest.h>

namespace tw::test::control {

namespace {

// Python starts slowly on a loaded machine.
constexpr int peerLimit = 60000;

// TW_SOURCE_DIR has to be a string literal, because it is joined to the path at compile time.
QString peerScript()
{
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/control.py");
}

} // namespace

// These values flow into derived keys, signed messages and encoded documents. A change to any of
// them also changes the golden hash and signature in the statement tests.
VaultScope fixedScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"), QStringLiteral("user-1"),
                                 QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                 QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
}

// Differs from fixedScope() in the last identifier alone, so whatever differs between the two
// comes from that field.
VaultScope otherVaultScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"), QStringLiteral("user-1"),
                                 QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                 QStringLiteral("bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
}

// The byte comes first here, while QByteArray's constructor takes the count first.
QByteArray filled(char byte, qsizetype count)
{
    return QByteArray(count, byte);
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The fill decides the material and the epoch is kept beside it: fixedRoot(2, 1) and fixedRoot(3,
// 1) hold the same 32 bytes under different epochs.
VaultRootKey fixedRoot(std::uint64_t epoch, char fill)
{
    return VaultRootKey(epoch, filled(fill, 32));
}

// The anchor depends on the scope as well as the root, so a caller working in another scope must
// pass it here too.
QByteArray anchorOf(const VaultRootKey& root, const VaultScope& scope)
{
    return VaultCrypto::authorizationPublicKey(root, scope);
}

// The fills lie far enough apart that no two members share bytes: signedPackage uses fill to fill
// + 4, which gives 0x11 to 0x15, 0x22 to 0x26 and 0x33 to 0x37.
QList<MemberFixture> fixedMembers()
{
    // Listed out of recipient order: "device-9" sorts before "device-a",
    // and "dev" before both.
    return {
        {QStringLiteral("device-a"), '\x11', QStringLiteral("AAAAAAAA-0000-4000-8000-00000000000A")},
        {QStringLiteral("device-9"), '\x22', QStringLiteral("99999999-0000-4000-8000-000000000009")},
        {QStringLiteral("dev"), '\x33', QStringLiteral("dddddddd-0000-4000-8000-00000000000d")},
    };
}

// The signature is real, but the encapsulated key and ciphertext are filler. The result suits
// tests of signing, encoding and comparison, not of opening the sealed key.
VaultApproval signedPackage(const MemberFixture& member, const VaultRootKey& root, std::int64_t expiresAt,
                            const VaultScope& scope)
{
    // One anchor goes into both the request and the approval, so the two agree.
    const QByteArray anchor = anchorOf(root, scope);
    VaultApproval approval;
    // Each byte string gets its own fill, so a mix-up between fields shows. For device-a the fills
    // here are 0x11, 0x12 and 0x13, followed below by 0x14 and 0x15.
    approval.request = VaultUnlockRequest::make(scope, root.keyEpoch(), member.deviceID, filled(member.fill, 32),
                                                filled(char(member.fill + 1), 32), member.requestID,
                                                filled(char(member.fill + 2), 32), expiresAt, anchor);
    approval.encapsulatedKey = filled(char(member.fill + 3), 32);
    approval.ciphertext = filled(char(member.fill + 4), 48);
    approval.authorizationPublicKey = anchor;
    // Signed last, because the message is built from the approval as it stands; a field set
    // afterwards would not match the signature.
    approval.signature = VaultCrypto::authorizationKey(root, scope).sign(approval.memberSignatureMessage());
    return approval;
}

QByteArray fixedRecoverySecretBytes()
{
    return filled('\x03', 32);
}

QByteArray fixedRecoveryNonce()
{
    // Twelve bytes is the usual AES-GCM nonce length. Keeping the nonce fixed makes the sealed
    // package come out the same on every run.
    return filled('\x04', 12);
}

// The steps depend on each other: the key derivations read the anchor, the seal reads the nonce
// and the additional data, and the signature covers the finished package. A field moved below the
// step that reads it would leave a package that does not verify or open.
VaultRecoveryPackage signedRecoveryPackage(const VaultRootKey& root, std::uint64_t version, const VaultScope& scope)
{
    const VaultRecoverySecret secret = VaultRecoverySecret::fromBytes(fixedRecoverySecretBytes());
    VaultRecoveryPackage package;
    package.scope = scope;
    package.keyEpoch = root.keyEpoch();
    package.authorizationPublicKey = anchorOf(root, scope);
    package.recoveryAuthorizationPublicKey =
        VaultRecovery::recoveryAuthorizationKey(secret, scope, root.keyEpoch(), package.authorizationPublicKey)
            .publicKey();
    package.version = version;
    package.nonce = fixedRecoveryNonce();
    // Derived from the secret together with scope, epoch and anchor, so one fixed secret still
    // gives a separate key for each root.
    const VaultSecretBytes key =
        VaultRecovery::recoveryKey(secret, scope, root.keyEpoch(), package.authorizationPublicKey);
    package.ciphertext = root.withMaterialBytes([&](QByteArrayView material) {
        // The root's material is visible only inside this callback, and just the sealed bytes
        // leave it. additionalData() is read while the ciphertext is still unset.
        return vaultcrypto::aes256GCMSeal(key, package.nonce, material, package.additionalData());
    });
    package.signature = VaultCrypto::authorizationKey(root, scope).sign(package.signedMessage());
    return package;
}

VaultEpochPlan fixedPlan(std::int64_t expiresAt)
{
    // The two roots have separate jobs: the next one signs the members' packages and the recovery
    // package, the previous one signs the plan as a whole.
    const VaultRootKey previous = fixedRoot(3, '\x01');
    const VaultRootKey next = fixedRoot(4, '\x02');
    VaultEpochPlan plan;
    plan.scope = fixedScope();
    plan.expectedVersion = 5;
    plan.previousEpoch = 3;
    plan.nextEpoch = 4;
    plan.previousAnchor = anchorOf(previous);
    plan.nextAnchor = anchorOf(next);
    // Packages are added in the order of fixedMembers(), which is not sorted by recipient.
    for (const MemberFixture& member : fixedMembers())
        plan.packages.push_back(signedPackage(member, next, expiresAt));
    // Recovery version 6 is one above the expected version 5 set earlier.
    plan.recovery = signedRecoveryPackage(next, 6);
    // Signing comes after every field is set, packages and recovery included.
    plan.sign(previous);
    return plan;
}

VaultControlState fixedState(int memberCount)
{
    VaultControlState state;
    state.scope = fixedScope();
    state.version = 7;
    state.keyEpoch = 3;
    state.recoveryVersion = 6;
    // Filler of the right length that belongs to no root, so this state cannot serve to check
    // signatures.
    state.authorizationPublicKey = filled('\x5a', 32);
    // An epoch below keyEpoch 3, which validation accepts while no rotation is required.
    state.rotationFromEpoch = 2;
    state.rotationRequired = false;
    // Even indexes are approved and odd ones pending. Device-0 has key bytes 0x00 and 0x01,
    // device-1 has 0x01 and 0x02, so neighbours share a key value; a search for those bytes in a
    // document needs the field name with it.
    for (int index = 0; index < memberCount; ++index)
        state.members.push_back({QStringLiteral("device-%1").arg(index), filled(char(index), 32),
                                 filled(char(index + 1), 32),
                                 index % 2 ? VaultMemberStatus::pending : VaultMemberStatus::approved});
    return state;
}

// Each part is a four-byte big-endian length followed by that many bytes: 00 00 00 02 61 62 is the
// single part "ab". Empty input gives an empty list, not none.
std::optional<QList<QByteArray>> splitFraming(const QByteArray& framed)
{
    QList<QByteArray> parts;
    qsizetype at = 0;
    while (at < framed.size()) {
        // One to three leftover bytes cannot hold a length.
        if (framed.size() - at < 4)
            return std::nullopt;
        // Read as unsigned, because a plain char of 0x80 or above may be negative and would spread
        // its sign over the higher bits.
        const auto* p = reinterpret_cast<const unsigned char*>(framed.constData() + at);
        const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        at += 4;
        // Compared with what remains after the length, so a long claim is refused before anything
        // is cut out. A length of zero is fine: it adds an empty part, and the position has
        // already moved by four.
        if (qsizetype(length) > framed.size() - at)
            return std::nullopt;
        parts.push_back(framed.mid(at, qsizetype(length)));
        at += qsizetype(length);
    }
    return parts;
}

std::optional<std::string> controlPeerMissing()
{
    if (const std::optional<QString> missing = vaultPeerMissing())
        return missing->toStdString();
    return std::nullopt;
}

std::optional<sjson::Value> runControlPeer(const QString& command, const sjson::Value& request)
{
    const std::optional<QByteArray> output =
        runVaultPeerOnce(peerScript(), {command}, sjson::writeCanonical(request, sjson::Slash::raw), peerLimit, "control");
    if (!output)
        return std::nullopt;
    try {
        // The strict reader gets the answer without surrounding whitespace, such as a final
        // newline.
        return sjson::parse(output->trimmed());
    } catch (const StrictJsonError&) {
        // ADD_FAILURE marks the test as failed but does not stop it, so callers still have to
        // check the result before using it.
        ADD_FAILURE() << "the control peer answered no JSON object: " << output->toStdString();
        return std::nullopt;
    }
}

sjson::Value object(sjson::Object members)
{
    return sjson::Value::object(std::move(members));
}

sjson::Value text(const QString& value)
{
    return sjson::Value::string(value.toStdString());
}

sjson::Value hexValue(const QByteArray& bytes)
{
    return sjson::Value::string(bytes.toHex().toStdString());
}

sjson::Value number(std::uint64_t value)
{
    return sjson::Value::unsignedInteger(value);
}

// A missing key and a value that is not text both read as an empty string, so a comparison with
// expected text fails instead of crashing.
QString textOf(const sjson::Value& answer, std::string_view key)
{
    const sjson::Value* value = answer.member(key);
    const std::string* found = value ? value->asString() : nullptr;
    return found ? QString::fromStdString(*found) : QString();
}

QByteArray hexOf(const sjson::Value& answer, std::string_view key)
{
    // A missing member gives empty bytes. QByteArray::fromHex skips characters that are not hex
    // digits and reports no error.
    return QByteArray::fromHex(textOf(answer, key).toLatin1());
}

// True only for a member that is present and is the Boolean true; anything else reads as false.
bool boolOf(const sjson::Value& answer, std::string_view key)
{
    const sjson::Value* value = answer.member(key);
    return value && value->asBool().value_or(false);
}

} // namespace tw::test::control
