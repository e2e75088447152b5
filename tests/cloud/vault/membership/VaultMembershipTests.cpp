/*
 * Exercises the approval of an unlock request from both ends, along with the device wrapping key
 * that receives the root key. approve() takes a request, its verification code, a root key and the
 * time, and returns a signed, sealed approval; verifyApproval() checks that against an anchor
 * without a clock; openApproval() also needs the device's own request and private key and gives
 * back the root key. The tests share fixed inputs from the kit, and compare outcomes as text from
 * errorOf(), where "ok" means nothing was thrown. Approvals differ from run to run because each
 * sealing uses a fresh key, so no ciphertext is compared with a constant.
 */
#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultMembership.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <functional>

namespace tw::test {
namespace {

// Copies the bytes out of the callback, since the view is not meant to be kept. Tests compare root
// keys through this copy.
QByteArray materialOf(const VaultRootKey& root)
{
    return root.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); });
}

// Derived anew on each call from the same fixed root and scope. The derivation is deterministic,
// so separate calls can be compared and mixed freely.
QByteArray anchor()
{
    return VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope());
}

// XOR with 1 cannot leave the byte as it was, so a change is certain whatever the value: 0x11
// becomes 0x10. The array must not be empty. Writing through the non-const index detaches it
// first, so an approval copied from another keeps the original's bytes intact.
void flipFirst(QByteArray& bytes)
{
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
}

TEST(VaultDeviceWrappingKey, RestoresFromItsRawBytesOnly)
{
    const VaultDeviceWrappingKey key = VaultDeviceWrappingKey::generate();
    EXPECT_EQ(key.publicKeyData().size(), 32);
    const QByteArray raw = key.withRawRepresentation([](QByteArrayView bytes) { return bytes.toByteArray(); });
    ASSERT_EQ(raw.size(), 32);
    // The public key is not stored beside the raw bytes; restoring has to compute it again, and
    // equality shows that the same private key came back.
    EXPECT_EQ(VaultDeviceWrappingKey::fromRawRepresentation(raw).publicKeyData(), key.publicKeyData());
    EXPECT_NE(VaultDeviceWrappingKey::generate().publicKeyData(), key.publicKeyData());
    // Sizes on both sides of 32, the empty array and a doubled length: nothing is padded or cut to
    // fit.
    for (const qsizetype size : {0, 31, 33, 64})
        EXPECT_EQ(errorOf([&] { VaultDeviceWrappingKey::fromRawRepresentation(QByteArray(size, 0x22)); }),
                  "invalidKey")
            << size << " bytes";
}

TEST(VaultDeviceWrappingKey, PrintsRedacted)
{
    const VaultDeviceWrappingKey key = fixedWrappingKey();
    QString text;
    // nospace() keeps separators out of the compared text, and the temporary stream ends with the
    // statement, so the string is complete before the check.
    QDebug(&text).nospace() << key;
    EXPECT_EQ(text, "VaultDeviceWrappingKey(<redacted>)");
}

// The main path: a member approves what the device asked, the device opens
// the root key of its epoch.
TEST(VaultMembership, ApprovedRequestOpensToTheRootKey)
{
    const VaultDeviceWrappingKey device = fixedWrappingKey();
    const VaultUnlockRequest request = fixedRequest();
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    EXPECT_EQ(approval.request, request);
    EXPECT_EQ(approval.encapsulatedKey.size(), 32);
    // 32 bytes of root key and a 16-byte tag.
    EXPECT_EQ(approval.ciphertext.size(), 48);
    EXPECT_EQ(approval.authorizationPublicKey, anchor());
    EXPECT_EQ(approval.signature.size(), 64);
    EXPECT_EQ(errorOf([&] { VaultMembership::verifyApproval(approval, anchor()); }), "ok");

    // The last second that still opens. The fixed request expires at 1300 and kNow is 1000, so
    // this is 1299, while kNow + 300 is refused in the tests below.
    const VaultRootKey opened = VaultMembership::openApproval(approval, request, device, anchor(), kNow + 299);
    EXPECT_EQ(opened.keyEpoch(), kEpoch);
    EXPECT_EQ(materialOf(opened), materialOf(fixedRoot()));

    // A fresh ephemeral key each time: two approvals of one request differ.
    const VaultApproval again = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    EXPECT_NE(again.encapsulatedKey, approval.encapsulatedKey);

    // The JSON form carries everything the check needs.
    const VaultApproval read = VaultApproval::fromJson(
        sjson::parse(sjson::writeCanonical(approval.toJson(), sjson::Slash::raw)));
    EXPECT_EQ(read, approval);
    EXPECT_EQ(materialOf(VaultMembership::openApproval(read, request, device, anchor(), kNow)),
              materialOf(fixedRoot()));
}

TEST(VaultMembership, ApproveRefusals)
{
    const VaultUnlockRequest request = fixedRequest();
    const QString code = request.verificationCode();
    QString oneOff = code;
    // Changes the last of the 24 characters to a different digit in either case, so the code keeps
    // its length and alphabet. The fixed request's code ends in 66 and becomes one ending in 60.
    oneOff[23] = oneOff[23] == u'0' ? u'1' : u'0';
    VaultUnlockRequest lowOrder = request;
    // The case below passes this request's own code, so the code comparison succeeds and the
    // refusal has to come from the key agreement.
    lowOrder.wrappingPublicKey = QByteArray(32, 0); // a point whose shared secret is all zero
    VaultUnlockRequest oldVersion = request;
    // Again the code given is the changed request's own, which leaves the version as the one thing
    // to refuse.
    oldVersion.verificationVersion = 1;

    // The lambdas capture the locals by reference and run only in the loop below. Two rows sit on
    // the edges of the request's life: at kNow + 300 it has just ended, and at kNow - 1 the expiry
    // is 301 seconds away, one more than a request may have.
    const struct {
        const char* name;
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {"code one character off", [&] { VaultMembership::approve(request, oneOff, fixedRoot(), kNow); },
         "fingerprintMismatch"},
        {"code in capitals", [&] { VaultMembership::approve(request, code.toUpper(), fixedRoot(), kNow); },
         "fingerprintMismatch"},
        {"code with a space", [&] { VaultMembership::approve(request, code + u' ', fixedRoot(), kNow); },
         "fingerprintMismatch"},
        {"root of another epoch", [&] { VaultMembership::approve(request, code, fixedRoot(kEpoch + 1), kNow); },
         "invalidKey"},
        {"root of another vault",
         [&] { VaultMembership::approve(request, code, fixedRoot(kEpoch, 0x45), kNow); }, "authenticationFailed"},
        {"expired", [&] { VaultMembership::approve(request, code, fixedRoot(), kNow + 300); }, "expiredRequest"},
        {"not yet valid life", [&] { VaultMembership::approve(request, code, fixedRoot(), kNow - 1); },
         "expiredRequest"},
        {"old verification version",
         [&] { VaultMembership::approve(oldVersion, oldVersion.verificationCode(), fixedRoot(), kNow); },
         "invalidMembership"},
        {"low-order wrapping key",
         [&] { VaultMembership::approve(lowOrder, lowOrder.verificationCode(), fixedRoot(), kNow); },
         "authenticationFailed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.call), c.expected) << c.name;
}

// One edit to a valid approval. The edit works in place on a copy, and expected is the errorOf()
// text of verifyApproval() afterwards.
struct ApprovalChange {
    const char* name;
    std::function<void(VaultApproval&)> change;
    const char* expected;
};

// Every byte of an approval is bound: a change to any field, the request's
// included, fails the check (and so the opening) against the anchor.
TEST(VaultMembership, EveryBoundFieldChangedFailsTheCheck)
{
    const VaultUnlockRequest request = fixedRequest();
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    // Many of these edits leave a well-formed value, so the signature has to catch them: the
    // request ID's first digit goes from 3 to 4 and is still a UUID. The rows under "Shapes"
    // change lengths instead, for example a 48-byte ciphertext to 47 or 49.
    const ApprovalChange cases[] = {
        {"encapsulated key", [](auto& a) { flipFirst(a.encapsulatedKey); }, "invalidMembership"},
        {"ciphertext", [](auto& a) { flipFirst(a.ciphertext); }, "invalidMembership"},
        {"ciphertext tag", [](auto& a) { a.ciphertext[47] = static_cast<char>(a.ciphertext[47] ^ 0x80); },
         "invalidMembership"},
        {"signature", [](auto& a) { flipFirst(a.signature); }, "invalidMembership"},
        {"signature's last byte", [](auto& a) { a.signature[63] = static_cast<char>(a.signature[63] ^ 0x40); },
         "invalidMembership"},
        {"approver's key", [](auto& a) { flipFirst(a.authorizationPublicKey); }, "invalidMembership"},
        {"request's anchor", [](auto& a) { flipFirst(a.request.authorizationPublicKey); }, "invalidMembership"},
        {"scope", [](auto& a) { a.request.scope = otherVaultScope(); }, "invalidMembership"},
        {"subject", [](auto& a) { a.request.scope.subject = QStringLiteral("user-0002"); }, "invalidMembership"},
        {"epoch", [](auto& a) { a.request.keyEpoch += 1; }, "invalidMembership"},
        {"device", [](auto& a) { a.request.recipientDeviceID += u'x'; }, "invalidMembership"},
        {"installation key", [](auto& a) { flipFirst(a.request.installationPublicKey); }, "invalidMembership"},
        {"wrapping key", [](auto& a) { flipFirst(a.request.wrappingPublicKey); }, "invalidMembership"},
        {"request ID", [](auto& a) { a.request.requestID[0] = u'4'; }, "invalidMembership"},
        {"challenge", [](auto& a) { flipFirst(a.request.challenge); }, "invalidMembership"},
        {"expiry", [](auto& a) { a.request.expiresAt -= 1; }, "invalidMembership"},
        {"verification version", [](auto& a) { a.request.verificationVersion = 3; }, "invalidMembership"},
        // Shapes.
        {"ciphertext 47", [](auto& a) { a.ciphertext.chop(1); }, "invalidMembership"},
        {"ciphertext 49", [](auto& a) { a.ciphertext.append('\0'); }, "invalidMembership"},
        {"signature 63", [](auto& a) { a.signature.chop(1); }, "invalidMembership"},
        {"encapsulated key 31", [](auto& a) { a.encapsulatedKey.chop(1); }, "invalidMembership"},
        {"approver's key 33", [](auto& a) { a.authorizationPublicKey.append('\0'); }, "invalidMembership"},
        // Case only: the ID enters the context lower-cased, so the check holds.
        {"request ID in capitals", [](auto& a) { a.request.requestID = a.request.requestID.toUpper(); }, "ok"},
    };
    for (const ApprovalChange& c : cases) {
        // Each case starts from the untouched approval, so edits do not add up and a failure
        // points to one field.
        VaultApproval changed = approval;
        c.change(changed);
        EXPECT_EQ(errorOf([&] { VaultMembership::verifyApproval(changed, anchor()); }), c.expected) << c.name;
    }
    // Another anchor than the one both keys name.
    QByteArray otherAnchor = anchor();
    // The approval is left alone here. It agrees with itself, yet the anchor handed in by the
    // caller decides, not the one the approval carries.
    flipFirst(otherAnchor);
    EXPECT_EQ(errorOf([&] { VaultMembership::verifyApproval(approval, otherAnchor); }), "invalidMembership");
}

// The error tells where a refusal happened. Decrypting with a wrong wrapping key ends in
// authenticationFailed, as the misdirected approval in the last test shows, so invalidMembership
// for the other device's key means that it was compared with the request first.
TEST(VaultMembership, OpenRefusesAnswersToAnotherRequestBeforeDecrypting)
{
    const VaultDeviceWrappingKey device = fixedWrappingKey();
    const VaultDeviceWrappingKey otherDevice = fixedWrappingKey(0x23);
    const VaultUnlockRequest mine = requestOf(device, 1);
    // Made for the same wrapping key as mine, so only the comparison of the two requests can tell
    // their approvals apart.
    const VaultUnlockRequest earlier = requestOf(device, 0);
    const VaultUnlockRequest theirs = requestOf(otherDevice, 1);
    // Approves with the request's own code at kNow, so the approval is a valid answer to the
    // request it was made for.
    const auto approved = [](const VaultUnlockRequest& r) {
        return VaultMembership::approve(r, r.verificationCode(), fixedRoot(), kNow);
    };
    VaultUnlockRequest mineUpper = mine;
    mineUpper.requestID = mine.requestID.toUpper();

    const struct {
        const char* name;
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {"mine", [&] { VaultMembership::openApproval(approved(mine), mine, device, anchor(), kNow); }, "ok"},
        {"another device's request",
         [&] { VaultMembership::openApproval(approved(theirs), mine, device, anchor(), kNow); },
         "invalidMembership"},
        {"an earlier request of mine",
         [&] { VaultMembership::openApproval(approved(earlier), mine, device, anchor(), kNow); },
         "invalidMembership"},
        {"the other device's key on my request",
         [&] { VaultMembership::openApproval(approved(mine), mine, otherDevice, anchor(), kNow); },
         "invalidMembership"},
        // Identifiers compare in lower case, in either direction.
        {"my request with its ID in capitals",
         [&] { VaultMembership::openApproval(approved(mine), mineUpper, device, anchor(), kNow); }, "ok"},
        {"an approval naming my ID in capitals",
         [&] {
             VaultApproval upper = approved(mine);
             // The ID is changed after signing. The signature still holds because the signed
             // context takes the ID in lower case, and the comparison with the device's own
             // request does the same.
             upper.request.requestID = upper.request.requestID.toUpper();
             VaultMembership::openApproval(upper, mine, device, anchor(), kNow);
         },
         "ok"},
        {"expired", [&] { VaultMembership::openApproval(approved(mine), mine, device, anchor(), kNow + 300); },
         "expiredRequest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.call), c.expected) << c.name;
}

TEST(VaultMembership, ExpiredApprovalStaysCheckable)
{
    const VaultUnlockRequest request = fixedRequest();
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    EXPECT_EQ(errorOf([&] {
                  // Opening exactly at expiresAt is already too late; the expiry is the first
                  // second outside the life.
                  VaultMembership::openApproval(approval, request, fixedWrappingKey(), anchor(), request.expiresAt);
              }),
              "expiredRequest");
    // verifyApproval() takes no time, so an approval can still be checked after it can no longer
    // be opened.
    EXPECT_EQ(errorOf([&] { VaultMembership::verifyApproval(approval, anchor()); }), "ok");
}

// Approvals signed by the anchor's own key but sealed wrong: only the
// opening's later steps can catch them.
TEST(VaultMembership, SignedButWronglySealedApprovalsDoNotOpen)
{
    const VaultDeviceWrappingKey device = fixedWrappingKey();
    const VaultUnlockRequest request = fixedRequest();
    // The private key that belongs to anchor(). With it the test can sign what approve() would
    // refuse to make, so the signature check passes and later steps are reached.
    const Ed25519PrivateKey signer = VaultCrypto::authorizationKey(fixedRoot(), fixedScope());
    const auto open = [&](const VaultApproval& approval) {
        return errorOf([&] { VaultMembership::openApproval(approval, request, device, anchor(), kNow); });
    };

    // Another root key sealed: the signature holds, the key derives another anchor.
    EXPECT_EQ(open(handMadeApproval(request, signer, filled(0x45))), "invalidMembership");
    // The right key sealed to another device's wrapping key.
    VaultUnlockRequest elsewhere = request;
    elsewhere.wrappingPublicKey = fixedWrappingKey(0x23).publicKeyData();
    VaultApproval misdirected = handMadeApproval(elsewhere, signer, filled(0x44));
    // Order matters. The signed message covers the request, so the signature made for the other
    // device's request no longer fits once the request is put back, and the approval is signed
    // again after the swap. What remains wrong is the sealing alone, hence authenticationFailed.
    misdirected.request = request;
    misdirected.signature = signer.sign(misdirected.memberSignatureMessage());
    EXPECT_EQ(open(misdirected), "authenticationFailed");
    // The key sealed right: the hand-made approval opens like approve()'s.
    EXPECT_EQ(open(handMadeApproval(request, signer, filled(0x44))), "ok");
}

} // namespace
} // namespace tw::test
