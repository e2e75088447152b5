/*
 * Tests the statements that create a vault and that recover one: encoding, exact counters,
 * signing, and agreement with the second implementation. The recovery tests share one fixed setup,
 * in which the root of epoch 3 signs both the stored package and the approval, and the recovery
 * secret signs the statement over both. That statement does not carry the package, so checking it
 * needs the package passed alongside. Tests with golden values hold the bytes still, and the peer
 * tests then compare them with an independent result.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"
#include "cloud/vault/VaultMembership.h"
#include "support/TestSupport.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <string>

namespace tw::test::control {
namespace {

// Flips the lowest bit of the middle byte and keeps the length, so a refusal comes from the
// content and not from a size check. In the 12-byte nonce, byte 6 goes from 0x04 to 0x05. The
// input must not be empty.
QByteArray flipped(QByteArray bytes)
{
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    return bytes;
}

// A device outside fixedMembers(), with fill bytes 0x44 to 0x48 that none of them use. It is
// static because callers receive a reference.
const MemberFixture& recoveringDevice()
{
    static const MemberFixture member{QStringLiteral("device-r"), '\x44',
                                      QStringLiteral("44444444-0000-4000-8000-000000000044")};
    return member;
}

// A recovery at epoch 3 (root fill 0x01) against state version 7, the
// stored package at recovery version 6, signed with the fixed secret.
VaultRecoveryStatement fixedRecoveryStatement()
{
    // The same root signs the package and the approval, so both name the same anchor, which make()
    // needs in order to accept them together.
    const VaultRootKey root = fixedRoot(3, '\x01');
    const VaultRecoveryPackage package = signedRecoveryPackage(root, 6);
    return VaultRecoveryStatement::make(7, signedPackage(recoveringDevice(), root, fixedExpiry), package,
                                        VaultRecoverySecret::fromBytes(fixedRecoverySecretBytes()));
}

// Built again from the inputs used inside fixedRecoveryStatement(), so it equals the package that
// statement was signed over. Change the epoch, fill or version in both places or the signature no
// longer fits.
VaultRecoveryPackage fixedStoredPackage()
{
    return signedRecoveryPackage(fixedRoot(3, '\x01'), 6);
}

// Reports how make() ended and drops the statement: none means it signed, otherwise the case of
// the refusal. Exceptions of other types pass through and fail the test.
std::optional<VaultKeyError::Case> makeOutcome(const VaultApproval& approval, const VaultRecoveryPackage& package,
                                               const VaultRecoverySecret& secret)
{
    try {
        VaultRecoveryStatement::make(7, approval, package, secret);
        return std::nullopt;
    } catch (const VaultKeyError& error) {
        return error.value();
    }
}

TEST(VaultCreateStatement, AFreshCreationReadsBackEqualAndBindsTheFirstAnchor)
{
    // What the key manager will send: epoch 1, the recovery package of
    // version 1, and the device's own request approved with the new root.
    const VaultScope scope = fixedScope();
    // A wrapping key is generated below, so this test compares the document with the objects it
    // came from and not with golden bytes.
    const VaultRootKey root(1);
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(root, scope);
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    const std::int64_t now = 1'700'000'000;
    // The request names epoch 1 and the anchor of the new root, the same root that approves it in
    // the next step.
    const VaultUnlockRequest request = VaultUnlockRequest::fresh(scope, 1, QStringLiteral("device-c"),
                                                                 filled('\x61', 32), wrapping, anchor, now);
    // The statement starts with an empty recovery package, because the real one exists only once
    // the kit is made. The device approves itself, so the verification code is taken straight from
    // its own request.
    VaultCreation creation{VaultRecovery::makeKit(root, scope, 1),
                           {0, {}, VaultMembership::approve(request, request.verificationCode(), root, now)}};
    // Copies the kit's package into the statement, so the kit and the statement describe the same
    // recovery. Without this line the document would carry the empty package.
    creation.statement.recovery = creation.recoveryKit.package();

    const QByteArray document = creation.statement.encoded();
    // Shows sorted keys on two levels: expectedVersion leads the statement and
    // authorizationPublicKey leads the nested package. Only the first 80 characters are printed on
    // failure.
    EXPECT_TRUE(document.startsWith("{\"expectedVersion\":0,\"recovery\":{\"authorizationPublicKey\":"))
        << document.left(80).toStdString();
    EXPECT_TRUE(document.contains("\"issuer\":\"https://id.example/realms/tarnwick\""));
    const VaultCreateStatement read = VaultCreateStatement::decode(document);
    EXPECT_EQ(read, creation.statement);
    // Both halves must name one anchor. The approval is then verified against the package's anchor
    // and not its own, which ties the two together, and both checks use the decoded copy.
    EXPECT_EQ(read.recovery.authorizationPublicKey, read.selfApproval.authorizationPublicKey);
    EXPECT_NO_THROW(VaultRecovery::verifySignature(read.recovery));
    EXPECT_NO_THROW(VaultMembership::verifyApproval(read.selfApproval, read.recovery.authorizationPublicKey));

    // Unknown keys are ignored, listed ones required.
    EXPECT_EQ(VaultCreateStatement::decode(QByteArray(QByteArray("{\"note\":null,") + document.mid(1))), read);
    for (const char* key : {"expectedVersion", "recovery", "selfApproval"}) {
        SCOPED_TRACE(key);
        // Parsed afresh from the intact document each time, so exactly one key is missing.
        sjson::Value without = sjson::parse(document);
        std::erase_if(*without.mutableObject(), [&](const sjson::Member& member) { return member.first == key; });
        EXPECT_ANY_THROW(VaultCreateStatement::fromJson(without));
    }
}

TEST(VaultControlStatements, ExpectedVersionsReadExactly)
{
    // Reading applies no upper limit except 64 bits: 2^63 and 2^64 - 1 come back exactly, though a
    // control state with such a version would not pass validation. 2^64, exponents, fractions and
    // negative numbers fail to decode.
    const struct {
        const char* text;
        std::optional<std::uint64_t> decoded;
    } numbers[] = {
        {"9223372036854775807", twoTo63 - 1}, {"9223372036854775808", twoTo63},
        {"18446744073709551615", 18'446'744'073'709'551'615ULL}, {"18446744073709551616", std::nullopt},
        {"1e3", std::nullopt}, {"1.0", std::nullopt}, {"-1", std::nullopt},
    };
    const VaultRecoveryStatement recovery = fixedRecoveryStatement();
    // Put together from recovery parts, since only decoding is tested here and the pieces need not
    // form a meaningful creation.
    const VaultCreateStatement create{0, fixedStoredPackage(), recovery.approval};
    for (const auto& entry : numbers) {
        SCOPED_TRACE(entry.text);
        QByteArray createDocument = create.encoded();
        // The search text includes the opening brace, because expectedVersion is the first key of
        // this document.
        createDocument.replace("{\"expectedVersion\":0,", QByteArray(QByteArray("{\"expectedVersion\":") + entry.text + ","));
        QByteArray recoveryDocument = recovery.encoded();
        // Here the key does not lead, so the count makes sure that one place matches. Otherwise
        // the replacement could miss and the old number 7 would be read.
        ASSERT_EQ(recoveryDocument.count("\"expectedVersion\":7,"), 1);
        recoveryDocument.replace("\"expectedVersion\":7,", QByteArray(QByteArray("\"expectedVersion\":") + entry.text + ","));
        if (!entry.decoded) {
            EXPECT_THROW(VaultCreateStatement::decode(createDocument), DecodingError);
            EXPECT_THROW(VaultRecoveryStatement::decode(recoveryDocument), DecodingError);
            continue;
        }
        // Reading the number back also shows that the replacement took effect in both documents.
        EXPECT_EQ(VaultCreateStatement::decode(createDocument).expectedVersion, *entry.decoded);
        EXPECT_EQ(VaultRecoveryStatement::decode(recoveryDocument).expectedVersion, *entry.decoded);
    }
}

// Fixed keys and inputs (ControlTestKit); the values were computed once
// and agree with the second implementation's.
TEST(VaultRecoveryStatement, GoldenMessageAndSignature)
{
    const VaultRecoveryStatement statement = fixedRecoveryStatement();
    const VaultRecoveryPackage package = fixedStoredPackage();
    const QByteArray message = statement.signedMessage(package);
    // The hash stands for the whole message, which is too long to write out. The signature can be
    // fixed as well, because Ed25519 is deterministic: the same key and message give the same 64
    // bytes.
    EXPECT_EQ(hex(vaultcrypto::sha256(message)).toStdString(), "ca7f3c6b5b4fa1d8e82de9c1f59408d6c7f9e694337df0c3abab12419b61aa4b");
    EXPECT_EQ(hex(statement.recoverySignature).toStdString(),
              "70a7b807a3f7d7c03bcf25fa3a3769252553591aae8b1d73f36dc4cce3100aa2"
              "0c51ebabbc82461ccb70590f1986754bd45c24b84267ec4851e0bd0cb38c510b");
    // 20 bytes of length items, the label, the two embedded messages and
    // the two signatures.
    const QByteArray memberMessage = statement.approval.memberSignatureMessage();
    // The 20 bytes are five lengths of four bytes each, and 128 is two signatures of 64. A part
    // added to the message or dropped from it shows here first.
    EXPECT_EQ(message.size(), 20 + cloudlabels::vault::recoverMember.size() + memberMessage.size()
                                  + package.signedMessage().size() + 128);
    // ASSERT stops the test before the parts are indexed. Part 0 is the label, and the four after
    // it must appear in exactly this order.
    const auto parts = splitFraming(message);
    ASSERT_TRUE(parts && parts->size() == 5);
    EXPECT_EQ((*parts)[1], memberMessage);
    EXPECT_EQ((*parts)[2], statement.approval.signature);
    EXPECT_EQ((*parts)[3], package.signedMessage());
    EXPECT_EQ((*parts)[4], package.signature);

    // The signature is the recovery authorization key's, no other key's.
    EXPECT_TRUE(verifyEd25519(package.recoveryAuthorizationPublicKey, message, statement.recoverySignature));
    // The package names two keys, and this one signs the package itself. It must not verify the
    // statement, or the two roles would be interchangeable.
    EXPECT_FALSE(verifyEd25519(package.authorizationPublicKey, message, statement.recoverySignature));

    EXPECT_EQ(VaultRecoveryStatement::decode(statement.encoded()), statement);
}

TEST(VaultRecoveryStatement, SigningChecksThePackageTheApprovalAndTheSecret)
{
    const VaultRootKey root = fixedRoot(3, '\x01');
    const VaultRecoveryPackage package = fixedStoredPackage();
    const VaultApproval approval = signedPackage(recoveringDevice(), root, fixedExpiry);
    const VaultRecoverySecret secret = VaultRecoverySecret::fromBytes(fixedRecoverySecretBytes());
    const VaultRecoverySecret otherSecret = VaultRecoverySecret::fromBytes(filled('\x09', 32));

    // Both damaged inputs are altered after signing, so their signatures no longer match their
    // contents.
    VaultRecoveryPackage brokenPackage = package;
    brokenPackage.signature = flipped(brokenPackage.signature);
    // The request of the epoch before, approved with that epoch's key: its
    // check against the package's anchor fails first.
    const VaultApproval earlierEpoch = signedPackage(recoveringDevice(), fixedRoot(2, '\x01'), fixedExpiry);
    VaultApproval tamperedApproval = approval;
    tamperedApproval.ciphertext = flipped(tamperedApproval.ciphertext);

    using C = VaultKeyError::Case;
    // The intact combination has to succeed first; it shows that each refusal below comes from the
    // one input that was swapped.
    EXPECT_EQ(makeOutcome(approval, package, secret), std::nullopt);
    // The case tells which input was at fault: a wrong secret or a damaged package gives
    // authenticationFailed, while an approval that does not fit gives invalidMembership.
    EXPECT_EQ(makeOutcome(approval, package, otherSecret), C::authenticationFailed);
    EXPECT_EQ(makeOutcome(approval, brokenPackage, secret), C::authenticationFailed);
    EXPECT_EQ(makeOutcome(earlierEpoch, package, secret), C::invalidMembership);
    EXPECT_EQ(makeOutcome(tamperedApproval, package, secret), C::invalidMembership);
}

TEST(VaultControlStatements, KeyBearingResultsPrintRedacted)
{
    const VaultScope scope = fixedScope();
    const VaultRootKey root = fixedRoot(1, '\x07');
    VaultRecoveryKit kit = VaultRecovery::makeKit(root, scope, 1);
    // Read before the kit is moved into the creation on the next line; afterwards the kit must not
    // be used.
    const QString code = kit.secret().code();
    const VaultCreation creation{std::move(kit), {0, fixedStoredPackage(), fixedRecoveryStatement().approval}};
    const VaultRecoveredKeys recovered{root.duplicate()};

    QString printed;
    // The QDebug is a temporary, so its text has reached `printed` when the statement ends. QDebug
    // adds a space after each item, hence trimmed() here and nospace() in the second case.
    QDebug(&printed) << creation;
    EXPECT_EQ(printed.trimmed(), QStringLiteral("VaultCreation(<redacted>)"));
    // Cleared because QDebug appends to the string, and the next comparison expects only the
    // second text.
    printed.clear();
    QDebug(&printed).nospace() << recovered;
    EXPECT_EQ(printed, QStringLiteral("VaultRecoveredKeys(<redacted>)"));
    EXPECT_FALSE(printed.contains(code));
}

// Base of the tests that need the child process. SetUp runs before each of them, so the check for
// its requirements sits in one place and hands the reason on.
class VaultRecoveryStatementPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = controlPeerMissing())
            TW_SKIP_MISSING_PEER(*missing);
    }
};

TEST_F(VaultRecoveryStatementPeer, ThePeerVerifiesWhatWasSignedHereAndRefusesChanges)
{
    const VaultRecoveryStatement statement = fixedRecoveryStatement();
    const VaultRecoveryPackage package = fixedStoredPackage();
    // Statement and package travel together, because the message to sign embeds the package's own
    // message and signature.
    const auto message = runControlPeer(QStringLiteral("recovery-message"),
                                        object({{"statement", statement.toJson()}, {"package", package.toJson()}}));
    ASSERT_TRUE(message);
    EXPECT_EQ(hexOf(*message, "message"), statement.signedMessage(package));

    // Each change is made after signing and nothing is signed again. The device goes from device-r
    // to device-x, the expiry moves by one, and the package version goes from 6 to 7. The
    // untouched row shows that the peer can accept at all, so a peer that refuses everything does
    // not pass.
    const struct {
        const char* name;
        std::function<void(VaultRecoveryStatement&, VaultRecoveryPackage&)> change;
        bool verifies;
    } cases[] = {
        {"untouched", [](VaultRecoveryStatement&, VaultRecoveryPackage&) {}, true},
        {"approval signature", [](VaultRecoveryStatement& s, VaultRecoveryPackage&) {
             s.approval.signature = flipped(s.approval.signature); }, false},
        {"approval ciphertext", [](VaultRecoveryStatement& s, VaultRecoveryPackage&) {
             s.approval.ciphertext = flipped(s.approval.ciphertext); }, false},
        {"request's device", [](VaultRecoveryStatement& s, VaultRecoveryPackage&) {
             s.approval.request.recipientDeviceID = QStringLiteral("device-x"); }, false},
        {"request's expiry", [](VaultRecoveryStatement& s, VaultRecoveryPackage&) {
             s.approval.request.expiresAt += 1; }, false},
        {"recovery signature", [](VaultRecoveryStatement& s, VaultRecoveryPackage&) {
             s.recoverySignature = flipped(s.recoverySignature); }, false},
        {"package nonce", [](VaultRecoveryStatement&, VaultRecoveryPackage& p) { p.nonce = flipped(p.nonce); }, false},
        {"package version", [](VaultRecoveryStatement&, VaultRecoveryPackage& p) { p.version += 1; }, false},
        {"package signature", [](VaultRecoveryStatement&, VaultRecoveryPackage& p) {
             p.signature = flipped(p.signature); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Fresh copies keep each row to its single change.
        VaultRecoveryStatement changed = statement;
        VaultRecoveryPackage changedPackage = package;
        entry.change(changed, changedPackage);
        const auto verdict = runControlPeer(QStringLiteral("verify-recovery-statement"),
                                            object({{"statement", changed.toJson()}, {"package", changedPackage.toJson()}}));
        // A run that failed stops the test here, so it is not taken for a refusal.
        ASSERT_TRUE(verdict);
        EXPECT_EQ(boolOf(*verdict, "ok"), entry.verifies);
    }
}

TEST_F(VaultRecoveryStatementPeer, AStatementThePeerMadeReadsAndSignsTheSameHere)
{
    const VaultRootKey root = fixedRoot(3, '\x01');
    // Only the request and the two filler fields are sent on. The approval's signature stays here,
    // so the peer has to produce its own from the root's material.
    const VaultApproval approval = signedPackage(recoveringDevice(), root, fixedExpiry);
    // These inputs repeat the ones behind fixedRecoveryStatement(): epoch 3 with fill 0x01,
    // package version 6 and expected version 7. The equality checks below hold only while both
    // sides use the same numbers.
    const auto made = runControlPeer(
        QStringLiteral("make-recovery-statement"),
        object({
            {"scope", fixedScope().jsonValue()},
            {"root", hexValue(filled('\x01', 32))},
            {"epoch", number(3)},
            {"recoverySecret", hexValue(fixedRecoverySecretBytes())},
            {"recoveryNonce", hexValue(fixedRecoveryNonce())},
            {"packageVersion", number(6)},
            {"expectedVersion", number(7)},
            {"request", approval.request.toJson()},
            {"encapsulatedKey", hexValue(approval.encapsulatedKey)},
            {"approvalCiphertext", hexValue(approval.ciphertext)},
        }));
    ASSERT_TRUE(made);
    const VaultRecoveryStatement statement = VaultRecoveryStatement::fromJson(*made->member("statement"));
    const VaultRecoveryPackage package = VaultRecoveryPackage::fromJson(*made->member("package"));
    // The package is compared first, since the message is built over it; a difference here
    // explains any that follow. Equality is possible because the nonce is fixed.
    EXPECT_EQ(package, fixedStoredPackage());
    EXPECT_EQ(statement.signedMessage(package), hexOf(*made, "message"));
    // Covers the signatures as well: with the same keys and messages, two Ed25519 implementations
    // must arrive at identical bytes.
    EXPECT_EQ(statement, fixedRecoveryStatement());
}

} // namespace
} // namespace tw::test::control
