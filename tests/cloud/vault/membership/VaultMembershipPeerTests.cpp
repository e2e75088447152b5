// The membership formats against their second implementation
// (support/vaultpeer/membership.py, written from the formats' description
// with its own HPKE): it reads what this code wrote and writes what this
// code must read.

#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMembership.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

class VaultMembershipPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An optional reason decides here, before any test body runs: with one, the macro gets the
        // text to report, and without one the test goes on to talk to the peer.
        if (const auto reason = MembershipPeer::missing())
            TW_SKIP_MISSING_PEER(*reason);
    }
};

// The view is only lent to the callback, so the bytes are copied into a QByteArray that can
// outlive the call and be compared later.
QByteArray materialOf(const VaultRootKey& root)
{
    return root.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); });
}

// Takes the members by value so that it can append the operation's name and move the list on.
// Callers leave "op" out themselves, or the object would carry it twice.
sjson::Value op(const char* name, sjson::Object members)
{
    members.push_back({"op", sjson::Value::string(name)});
    return sjson::Value::object(std::move(members));
}

// The HPKE of the peer, checked against RFC 9180 A.2.1, so the approvals it
// opens and makes below rest on a known-good construction.
TEST_F(VaultMembershipPeer, PeerHPKEMatchesThePublishedVector)
{
    // Passing ikmE fixes the ephemeral key, which is otherwise fresh for each sealing, so the
    // output can be compared byte for byte. The expected ciphertext is 45 bytes: 29 of plaintext
    // and a 16-byte tag.
    const sjson::Value result = MembershipPeer::runOne({
        {"op", sjson::Value::string("hpkeVector")},
        {"ikmE", sjson::Value::string("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b")},
        {"ikmR", sjson::Value::string("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df")},
        {"info", sjson::Value::string("4f6465206f6e2061204772656369616e2055726e")},
        {"aad", sjson::Value::string("436f756e742d30")},
        {"plaintext", sjson::Value::string("4265617574792069732074727574682c20747275746820626561757479")},
    });
    EXPECT_EQ(resultText(result, "enc"), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
    EXPECT_EQ(resultText(result, "ciphertext"),
              "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28");
}

// Context, code and info of requests as both sides compute them, the
// golden request and edge values among them.
TEST_F(VaultMembershipPeer, BothSidesDescribeRequestsAlike)
{
    // The order matters for reading a failure, because the index i is all that is printed: 0 is
    // the golden request, 1 another key's, 2 the unusual one, 3 the negative expiry, 4 the
    // upper-case ID.
    std::vector<VaultUnlockRequest> requests{fixedRequest(), requestOf(fixedWrappingKey(0x23), 3)};
    VaultUnlockRequest unusual = fixedRequest();
    unusual.recipientDeviceID = QStringLiteral("工作站 ☃ \t tab");
    // 2^63-1 is the largest epoch validate() accepts, and the same number is the largest expiresAt
    // can hold. A peer that went through doubles would round both and compute another context.
    unusual.keyEpoch = 9223372036854775807ull;
    unusual.expiresAt = 9223372036854775807ll;
    requests.push_back(unusual);
    VaultUnlockRequest negative = fixedRequest();
    // validate() would refuse this expiry, but describing does not validate. The context writes a
    // negative expiry as zero, and the peer has to do the same.
    negative.expiresAt = -42;
    requests.push_back(negative);
    VaultUnlockRequest upper = fixedRequest();
    upper.requestID = upper.requestID.toUpper();
    requests.push_back(upper);

    sjson::Array operations;
    for (const VaultUnlockRequest& r : requests)
        operations.push_back(op("describe", {{"request", r.toJson()}}));
    // All operations go over in one batch and the results come back in the same order, so the size
    // is asserted before results[i] is paired with requests[i].
    const sjson::Array results = MembershipPeer::run(operations);
    ASSERT_EQ(results.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(resultHex(results[i], "memberContext"), requests[i].memberContext()) << i;
        EXPECT_EQ(resultText(results[i], "verificationCode"), requests[i].verificationCode()) << i;
    }
}

TEST_F(VaultMembershipPeer, PeerOpensApprovalsMadeHere)
{
    const VaultDeviceWrappingKey device = VaultDeviceWrappingKey::generate();
    // The peer plays the requesting device here, so it needs the private half of the wrapping key.
    const QByteArray raw = device.withRawRepresentation([](QByteArrayView bytes) { return bytes.toByteArray(); });
    const VaultUnlockRequest request = requestOf(device, 4);
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), fixedRoot(), kNow);
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope());
    VaultApproval tampered = approval;
    // The signature covers the ciphertext, so one flipped bit is expected to fail as
    // invalidMembership at the check, not as a failed decryption.
    tampered.ciphertext[3] = static_cast<char>(tampered.ciphertext[3] ^ 1);

    const auto opening = [&](const VaultApproval& a, std::int64_t now) {
        return op("open", {{"approval", a.toJson()},
                           {"request", request.toJson()},
                           {"wrappingKey", jsonHex(raw)},
                           {"anchor", jsonHex(anchor)},
                           {"now", sjson::Value::signedInteger(now)}});
    };
    // Only the approval and the clock vary between the three openings. The request expires at kNow
    // + 300 and that second is already outside its life, so the second opening is expired although
    // nothing in it changed.
    const sjson::Array results = MembershipPeer::run({
        opening(approval, kNow),
        opening(approval, kNow + 300),
        opening(tampered, kNow),
        op("verify", {{"approval", approval.toJson()}, {"anchor", jsonHex(anchor)}}),
        op("wrappingKey", {{"privateKey", jsonHex(raw)}}),
    });
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(resultHex(results[0], "rootKey"), materialOf(fixedRoot()));
    EXPECT_EQ(resultText(results[1], "error"), "expiredRequest");
    EXPECT_EQ(resultText(results[2], "error"), "invalidMembership");
    EXPECT_EQ(resultText(results[3], "error"), "");
    // Both sides must derive the same public key from the raw private bytes, otherwise the
    // openings above would have used different keys.
    EXPECT_EQ(resultHex(results[4], "publicKey"), device.publicKeyData());
}

TEST_F(VaultMembershipPeer, ApprovalsMadeByThePeerOpenHere)
{
    const VaultDeviceWrappingKey device = VaultDeviceWrappingKey::generate();
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope());
    const QByteArray material = materialOf(fixedRoot());

    // The peer makes the request as a requesting device would.
    const sjson::Value made = MembershipPeer::runOne({
        {"op", sjson::Value::string("makeRequest")},
        {"scope", fixedScope().jsonValue()},
        {"keyEpoch", sjson::Value::unsignedInteger(kEpoch)},
        {"recipientDeviceID", sjson::Value::string("peer-device")},
        {"installationPublicKey", jsonHex(filled(0x11))},
        {"wrappingPublicKey", jsonHex(device.publicKeyData())},
        {"authorizationPublicKey", jsonHex(anchor)},
        {"now", sjson::Value::signedInteger(kNow)},
    });
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(made.member("request"), nullptr);
    const VaultUnlockRequest request = VaultUnlockRequest::fromJson(*made.member("request"));
    EXPECT_EQ(resultText(made, "verificationCode"), request.verificationCode());
    // With false the clock counts, so this also checks that the peer chose an expiry after kNow
    // and at most 300 seconds later.
    EXPECT_EQ(errorOf([&] { request.validate(kNow, false); }), "ok");

    // Builds one approve operation. Without a sealed value the peer seals the root key it signs
    // with; with one it signs with rootKey but seals the other bytes, which approve() here has no
    // way to produce.
    const auto approving = [&](const QByteArray& root, std::uint64_t epoch, const QString& code,
                               std::optional<QByteArray> sealed) {
        sjson::Object members{{"request", request.toJson()},
                              {"rootKey", jsonHex(root)},
                              {"keyEpoch", sjson::Value::unsignedInteger(epoch)},
                              {"verificationCode", jsonText(code)},
                              {"now", sjson::Value::signedInteger(kNow)}};
        if (sealed)
            members.push_back({"sealedKey", jsonHex(*sealed)});
        return op("approve", std::move(members));
    };
    const QString code = request.verificationCode();
    const sjson::Array results = MembershipPeer::run({
        approving(material, kEpoch, code, std::nullopt),
        approving(material, kEpoch, code, filled(0x45)), // signed right, sealing another key
        approving(material, kEpoch, code.toUpper(), std::nullopt),
        approving(material, kEpoch + 1, code, std::nullopt),
        approving(filled(0x45), kEpoch, code, std::nullopt),
    });
    ASSERT_EQ(results.size(), 5u);
    ASSERT_NE(results[0].member("approval"), nullptr);
    const VaultApproval approval = VaultApproval::fromJson(*results[0].member("approval"));
    const VaultRootKey opened = VaultMembership::openApproval(approval, request, device, anchor, kNow);
    // The epoch is not part of the 32 sealed bytes' comparison, so it is checked separately from
    // the material.
    EXPECT_EQ(opened.keyEpoch(), kEpoch);
    EXPECT_EQ(materialOf(opened), material);

    ASSERT_NE(results[1].member("approval"), nullptr);
    const VaultApproval otherKey = VaultApproval::fromJson(*results[1].member("approval"));
    // The signature is genuine, so the check alone passes. Opening goes further: it derives the
    // anchor from the recovered key, and 0x45 bytes lead to another anchor than the one in the
    // request.
    EXPECT_EQ(errorOf([&] { VaultMembership::verifyApproval(otherKey, anchor); }), "ok");
    EXPECT_EQ(errorOf([&] { VaultMembership::openApproval(otherKey, request, device, anchor, kNow); }),
              "invalidMembership");

    // The peer refuses what this code refuses, with the same errors.
    EXPECT_EQ(resultText(results[2], "error"), "fingerprintMismatch");
    // The root is offered for kEpoch + 1 while the request asks for kEpoch.
    EXPECT_EQ(resultText(results[3], "error"), "invalidKey");
    // Here the epoch fits but the material does not: the key derived from it is not the anchor the
    // request names.
    EXPECT_EQ(resultText(results[4], "error"), "authenticationFailed");
}

} // namespace
} // namespace tw::test
