/*
 * Checks the signature that a recovery kit's secret makes over one approval together with one
 * recovery package. The fixture makes the kit and the approval from the same root key and scope,
 * and VaultRecovery then builds the message and signs it. The tests establish which public key the
 * signature verifies under, which approvals and packages are refused and with what error, and that
 * the message depends on each part. The last one has a child process build the same bytes from
 * JSON. Changes are made to copies, so the fixture's own kit and approval stay valid throughout a
 * test.
 */
#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultMemberRecovery.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultRecovery.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test {
namespace {

// Flipping one bit always changes the value and keeps the length, so a refusal comes from the
// content and not from a size check. The array must not be empty.
void flipFirst(QByteArray& bytes)
{
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
}

// A vault at epoch 7 with its recovery kit, and a recovering device's
// request approved with the epoch's root key.
class VaultMemberRecovery : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared: the approval needs the request, and
    // the request needs the device. Keep that order when adding to them.
    VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    VaultDeviceWrappingKey device = fixedWrappingKey();
    VaultUnlockRequest request = requestOf(device, 5);
    // Approved at 1000 while the request expires at 1300, so it is still open. The code comes from
    // the request itself, as if the user had compared it correctly.
    VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    // Derived from the same root and scope as the kit, so hand-made approvals signed with it carry
    // a signature that fits the package's epoch.
    Ed25519PrivateKey epochKey = VaultCrypto::authorizationKey(fixedRoot(), fixedScope());

    std::string signing(const VaultApproval& a, const VaultRecoveryPackage& p, const VaultRecoverySecret& s)
    {
        // The signature itself is dropped; only the outcome counts, "ok" or the name of the error
        // case.
        return errorOf([&] { VaultRecovery::recoverySignature(a, p, s); });
    }
};

TEST_F(VaultMemberRecovery, KitSecretSignsForTheRecoveryKeyOnly)
{
    const VaultRecoveryPackage& package = kit.package();
    const QByteArray signature = VaultRecovery::recoverySignature(approval, package, kit.secret());
    ASSERT_EQ(signature.size(), 64);
    // The message is built apart from the signing call, so a signature that verifies against it
    // shows that recoverySignature() signs exactly these bytes.
    const QByteArray message = VaultRecovery::memberRecoveryMessage(approval, package);
    EXPECT_TRUE(verifyEd25519(package.recoveryAuthorizationPublicKey, message, signature));
    // The package names this key too, but it belongs to the epoch's root key. A signature by the
    // kit's secret must not pass for one made with the root.
    EXPECT_FALSE(verifyEd25519(package.authorizationPublicKey, message, signature));
    EXPECT_FALSE(verifyEd25519(Ed25519PrivateKey::generate().publicKey(), message, signature));
    // It covers one exact approval: a second approval of the same request
    // (another encapsulation) has another message.
    const VaultApproval second = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    EXPECT_FALSE(verifyEd25519(package.recoveryAuthorizationPublicKey,
                               VaultRecovery::memberRecoveryMessage(second, package), signature));
}

TEST_F(VaultMemberRecovery, Refusals)
{
    // Made from the same root, scope and version as the fixture's kit, so that its secret is what
    // sets it apart.
    const VaultRecoveryKit otherKit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    VaultRecoveryPackage brokenPackage = kit.package();
    flipFirst(brokenPackage.signature);
    VaultApproval brokenApproval = approval;
    flipFirst(brokenApproval.signature);

    // Signed by the package's epoch key, but for the epoch before.
    VaultUnlockRequest earlierEpoch = request;
    // Only the epoch is changed, from 7 to 6, and the approval is then signed with the right key.
    // Its signature therefore fits, and the refusal must come from comparing the epoch with the
    // package's. approve() is bypassed, as it checks the request first.
    earlierEpoch.keyEpoch = kEpoch - 1;
    const VaultApproval forEarlierEpoch = handMadeApproval(earlierEpoch, epochKey, filled(0x44));
    // Signed by the package's epoch key, but naming another vault.
    VaultUnlockRequest otherVault = request;
    otherVault.scope = otherVaultScope();
    const VaultApproval forOtherVault = handMadeApproval(otherVault, epochKey, filled(0x44));
    // Approved for another vault with that vault's own key.
    const VaultUnlockRequest foreign = VaultUnlockRequest::make(
        otherVaultScope(), kEpoch, request.recipientDeviceID, request.installationPublicKey,
        request.wrappingPublicKey, request.requestID, request.challenge, request.expiresAt,
        VaultCrypto::authorizationPublicKey(fixedRoot(), otherVaultScope()));
    // Unlike the two made by hand, this approval is consistent in itself: the request names the
    // other vault's anchor, and approve() accepts it. It fails only when set beside a package of
    // the fixed vault.
    const VaultApproval foreignApproval =
        VaultMembership::approve(foreign, foreign.verificationCode(), fixedRoot(), kNow);

    const struct {
        const char* name;
        std::function<std::string()> run;
        const char* expected;
    } cases[] = {
        {"own kit", [&] { return signing(approval, kit.package(), kit.secret()); }, "ok"},
        {"another kit's secret", [&] { return signing(approval, kit.package(), otherKit.secret()); },
         "authenticationFailed"},
        // The package is looked at first, even with a broken approval.
        {"package signature changed", [&] { return signing(brokenApproval, brokenPackage, kit.secret()); },
         "authenticationFailed"},
        {"approval signature changed", [&] { return signing(brokenApproval, kit.package(), kit.secret()); },
         "invalidMembership"},
        {"approval by another vault's key", [&] { return signing(foreignApproval, kit.package(), kit.secret()); },
         "invalidMembership"},
        {"request for the epoch before", [&] { return signing(forEarlierEpoch, kit.package(), kit.secret()); },
         "invalidMembership"},
        {"request for another vault", [&] { return signing(forOtherVault, kit.package(), kit.secret()); },
         "invalidMembership"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST_F(VaultMemberRecovery, MessageFramesFourElementsAndChangesWithEach)
{
    const VaultRecoveryPackage& package = kit.package();
    const QByteArray message = VaultRecovery::memberRecoveryMessage(approval, package);
    const qsizetype label = cloudlabels::vault::recoverMember.size();
    const qsizetype a = approval.memberSignatureMessage().size();
    const qsizetype c = package.signedMessage().size();
    // The lengths of the label and of the two signed messages are measured, and the rest is fixed.
    // An exact sum means that one byte more or less in the framing fails here.
    EXPECT_EQ(message.size(), 20 + label + a + c + 128);

    const struct {
        const char* name;
        std::function<void(VaultApproval&, VaultRecoveryPackage&)> change;
    } changes[] = {
        {"approval's ciphertext", [](auto& ap, auto&) { flipFirst(ap.ciphertext); }},
        {"approval's request", [](auto& ap, auto&) { ap.request.expiresAt += 1; }},
        {"approval's signature", [](auto& ap, auto&) { flipFirst(ap.signature); }},
        {"package's version", [](auto&, auto& p) { p.version += 1; }},
        {"package's ciphertext", [](auto&, auto& p) { flipFirst(p.ciphertext); }},
        {"package's signature", [](auto&, auto& p) { flipFirst(p.signature); }},
    };
    for (const auto& change : changes) {
        VaultApproval changedApproval = approval;
        VaultRecoveryPackage changedPackage = package;
        change.change(changedApproval, changedPackage);
        // The changed copies carry signatures that no longer fit, and a message is still built
        // from them: memberRecoveryMessage() frames what it is given, and the refusing is left to
        // recoverySignature().
        EXPECT_NE(VaultRecovery::memberRecoveryMessage(changedApproval, changedPackage), message) << change.name;
    }
}

// The second implementation frames the message from the approval and the
// package's JSON and checks the signature against the recovery key.
TEST_F(VaultMemberRecovery, PeerFramesTheSameMessageAndAcceptsTheSignature)
{
    if (const auto reason = MembershipPeer::missing())
        TW_SKIP_MISSING_PEER(*reason);
    const VaultRecoveryPackage& package = kit.package();
    const QByteArray signature = VaultRecovery::recoverySignature(approval, package, kit.secret());
    // Both operations carry the same approval, package and signature and differ in the public key
    // alone, so a different answer can only come from the key.
    const auto checking = [&](const QByteArray& publicKey) {
        return sjson::Value::object({{"op", sjson::Value::string("recoveryMessage")},
                                     {"approval", approval.toJson()},
                                     {"package", package.toJson()},
                                     {"signature", jsonHex(signature)},
                                     {"publicKey", jsonHex(publicKey)}});
    };
    const sjson::Array results =
        MembershipPeer::run({checking(package.recoveryAuthorizationPublicKey), checking(package.authorizationPublicKey)});
    // Ends the test here on a wrong count, since the lines below index both results. The pointer
    // checks further down do the same before each member is dereferenced.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(resultHex(results[0], "message"), VaultRecovery::memberRecoveryMessage(approval, package));
    ASSERT_NE(results[0].member("valid"), nullptr);
    EXPECT_EQ(results[0].member("valid")->asBool(), true);
    ASSERT_NE(results[1].member("valid"), nullptr);
    // The epoch key must be answered with false; without this, a peer that accepts any signature
    // would pass.
    EXPECT_EQ(results[1].member("valid")->asBool(), false);
}

} // namespace
} // namespace tw::test
