// The membership statement: what it signs, what its check refuses, its JSON
// form in the control state, and the member code two computers compare.

#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMemberStatement.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

namespace tw::test {
namespace {

// The member used throughout: installation key of 0x11 bytes, wrapping key of 0x22 bytes, signed
// under the fixed root at epoch 7. Tests that compare fields repeat these values, so change them
// together.
VaultMemberStatement statementOfB()
{
    return VaultMemberStatement::make(fixedScope(), QStringLiteral("device-b"), filled(0x11), filled(0x22),
                                      fixedRoot());
}

// The public key that a verifier expects for the fixed root and scope. Both go into it: another
// fill byte or another vault gives a different anchor.
QByteArray anchor()
{
    return VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope());
}

TEST(VaultMemberStatement, HoldsOnlyAsSignedByTheAnchorOfItsEpochAndVault)
{
    const VaultMemberStatement statement = statementOfB();
    EXPECT_EQ(statement.keyEpoch, kEpoch);
    EXPECT_EQ(statement.authorizationPublicKey, anchor());
    EXPECT_TRUE(statement.holdsFor(fixedScope(), kEpoch, anchor()));
    EXPECT_TRUE(statement.names(QStringLiteral("device-b"), filled(0x11), filled(0x22)));
    // One differing key is enough for names() to say no, even with the ID and installation key
    // right.
    EXPECT_FALSE(statement.names(QStringLiteral("device-b"), filled(0x11), filled(0x23)));

    // Expected elsewhere: another epoch, another vault, another anchor.
    EXPECT_FALSE(statement.holdsFor(fixedScope(), kEpoch + 1, anchor()));
    // Each of these calls changes one expected value and keeps the rest, so each comparison has to
    // refuse by itself. The other anchor comes from a root of the same epoch with different
    // material.
    EXPECT_FALSE(statement.holdsFor(otherVaultScope(), kEpoch, anchor()));
    EXPECT_FALSE(statement.holdsFor(fixedScope(), kEpoch, VaultCrypto::authorizationPublicKey(
                                                               fixedRoot(kEpoch, 0x45), fixedScope())));

    // Any field changed after signing breaks it.
    const struct {
        const char* field;
        std::function<void(VaultMemberStatement&)> change;
    } changes[] = {
        {"deviceID", [](VaultMemberStatement& s) { s.deviceID = QStringLiteral("device-x"); }},
        {"installationPublicKey", [](VaultMemberStatement& s) { s.installationPublicKey = filled(0x12); }},
        {"wrappingPublicKey", [](VaultMemberStatement& s) { s.wrappingPublicKey = filled(0x23); }},
        {"scope", [](VaultMemberStatement& s) { s.scope.vaultID = otherVaultScope().vaultID; }},
        {"signature", [](VaultMemberStatement& s) { s.signature[10] = char(s.signature[10] ^ 1); }},
        {"short signature", [](VaultMemberStatement& s) { s.signature.chop(1); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.field);
        // Every change starts from a fresh copy of the good statement, so no refusal can be owed
        // to an earlier change. The scope and anchor asked for stay the right ones. The shortened
        // signature, 63 bytes instead of 64, has to give false and not throw.
        VaultMemberStatement changed = statement;
        change.change(changed);
        EXPECT_FALSE(changed.holdsFor(fixedScope(), kEpoch, anchor()));
    }

    // Signed by someone without the root key: a key of its own, its own
    // public key named as the anchor.
    VaultMemberStatement forged = VaultMemberStatement::make(fixedScope(), QStringLiteral("device-b"), filled(0x11),
                                                             filled(0x22), fixedRoot(kEpoch, 0x45));
    // The forged statement is consistent in itself, signed by the key whose public half it names.
    // It fails because holdsFor() compares that key with the anchor the caller expects and does
    // not rely on the one in the statement.
    EXPECT_FALSE(forged.holdsFor(fixedScope(), kEpoch, anchor()));
}

TEST(VaultMemberStatement, RefusesToSignMalformedMembers)
{
    const auto make = [](QString id, QByteArray installation, QByteArray wrapping) {
        return VaultMemberStatement::make(fixedScope(), id, installation, wrapping, fixedRoot());
    };
    // Each call breaks one limit: the ID has 1 to 128 characters, and both keys have exactly 32
    // bytes, tried at 31 and 33. The last call, with 128 characters, shows that the limit itself
    // is still allowed.
    EXPECT_THROW(make(QString(), filled(1), filled(2)), VaultKeyError);
    EXPECT_THROW(make(QString(129, u'd'), filled(1), filled(2)), VaultKeyError);
    EXPECT_THROW(make(QStringLiteral("d"), filled(1, 31), filled(2)), VaultKeyError);
    EXPECT_THROW(make(QStringLiteral("d"), filled(1), filled(2, 33)), VaultKeyError);
    EXPECT_NO_THROW(make(QString(128, u'd'), filled(1), filled(2)));
}

TEST(VaultMemberStatement, TravelsInTheControlStateAndIsOptionalThere)
{
    VaultControlState state;
    state.scope = fixedScope();
    state.version = 3;
    state.keyEpoch = kEpoch;
    state.recoveryVersion = 1;
    state.authorizationPublicKey = anchor();
    state.rotationFromEpoch = kEpoch;
    state.rotationRequired = true;
    state.members.append({QStringLiteral("device-b"), filled(0x11), filled(0x22), VaultMemberStatus::approved});
    const QByteArray without = state.encoded();
    // Without statements the member is left out of the JSON altogether, not written as an empty
    // array, and decoding takes its absence as an empty list. A state that has none can thus still
    // be read.
    EXPECT_FALSE(without.contains("memberStatements"));
    EXPECT_TRUE(VaultControlState::decode(without).memberStatements.isEmpty());

    state.memberStatements.append(statementOfB());
    const VaultControlState read = VaultControlState::decode(state.encoded());
    // Comparing the whole state shows that the other fields survive too. The check of the
    // statement after that uses the decoded copy, so its signature must have travelled unchanged.
    EXPECT_EQ(read, state);
    ASSERT_EQ(read.memberStatements.size(), 1);
    EXPECT_TRUE(read.memberStatements.front().holdsFor(fixedScope(), kEpoch, anchor()));

    // More than two per member's room is refused as a whole.
    VaultControlState crowded = state;
    // Appends while the size is at most the maximum, so it stops at one more than allowed, the
    // smallest size over the limit.
    while (crowded.memberStatements.size() <= VaultControlState::maximumStatements)
        crowded.memberStatements.append(statementOfB());
    EXPECT_THROW(crowded.validate(), VaultKeyError);
}

TEST(VaultMemberCodes, TheCodeCoversEveryKeyTheAnchorAndTheVault)
{
    // The reference code is 24 lower-case hex digits, which makes 96 bits. The five codes after it
    // each change one input: the ID, the installation key, the wrapping key, the vault and the
    // anchor. An input left out of the code would give an equal one and fail the loop.
    const QString code = VaultMemberCodes::confirmationCode(fixedScope(), QStringLiteral("device-b"), filled(0x11),
                                                            filled(0x22), anchor());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{24}$")).match(code).hasMatch()) << code.toStdString();
    const QString others[] = {
        VaultMemberCodes::confirmationCode(fixedScope(), QStringLiteral("device-c"), filled(0x11), filled(0x22),
                                           anchor()),
        VaultMemberCodes::confirmationCode(fixedScope(), QStringLiteral("device-b"), filled(0x12), filled(0x22),
                                           anchor()),
        VaultMemberCodes::confirmationCode(fixedScope(), QStringLiteral("device-b"), filled(0x11), filled(0x23),
                                           anchor()),
        VaultMemberCodes::confirmationCode(otherVaultScope(), QStringLiteral("device-b"), filled(0x11),
                                           filled(0x22), anchor()),
        VaultMemberCodes::confirmationCode(fixedScope(), QStringLiteral("device-b"), filled(0x11), filled(0x22),
                                           filled(0x33)),
    };
    for (const QString& other : others)
        EXPECT_NE(other, code);
    // A fingerprint covers a single key and is shorter than the code: 16 hex digits in four groups
    // joined by hyphens.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{4}(-[0-9a-f]{4}){3}$"))
                    .match(VaultMemberCodes::fingerprint(filled(0x22)))
                    .hasMatch());
    EXPECT_NE(VaultMemberCodes::fingerprint(filled(0x22)), VaultMemberCodes::fingerprint(filled(0x23)));
}

} // namespace
} // namespace tw::test
