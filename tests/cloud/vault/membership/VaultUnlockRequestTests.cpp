/*
 * Checks the unlock request as a value: the bytes it contributes to signatures and sealing, the
 * code people compare, its validation rules and its JSON form. A request passes through separate
 * stages, each tested alone: fromJson() decides only whether members can be read, validate() then
 * applies the shape rules and, unless told to ignore it, the expiry, and memberContext() computes
 * its bytes without validating. Nearly every test starts from fixedRequest() and changes one
 * thing, so a failure names a single field. The golden constants pin the byte layouts, so a change
 * that both writes and reads consistently would still be noticed here.
 */
#include "cloud/vault/membership/MembershipTestKit.h"

#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultUnlockRequest.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

namespace tw::test {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// The same bound in unsigned form, so that epochMax + 1 is the valid number 2^63 and not a signed
// overflow.
constexpr std::uint64_t epochMax = static_cast<std::uint64_t>(int64Max);

// The golden vectors of the fixed request, computed once by the second
// implementation from the byte layouts.
constexpr const char* kMemberContextHex =
    "000000207461726e7769636b2d7661756c742d6d656d6265722d636f6e746578742d7631" // label
    "0000002668747470733a2f2f69642e6578616d706c652e636f6d2f7265616c6d732f7461726e7769636b" // issuer
    "00000009757365722d30303031"                                                       // subject
    "0000002435613163306531652d306231642d346334652d396633392d316432653366343035313632" // account, lower
    "0000002430663565366437632d386239612d346333642d386532662d613162326333643465356636" // vault
    "000000080000000000000007"                                                         // epoch
    "0000000c6d61632d73747564696f2d37"                                                 // device
    "000000201111111111111111111111111111111111111111111111111111111111111111"         // installation
    "000000200faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20"         // wrapping
    "0000002433663235303465302d346638392d343164332d396130632d303330356538326333333031" // request, lower
    "00000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"         // challenge
    "000000080000000000000514";                                                        // expiresAt 1300
// 24 hex digits, so 12 bytes. The anchor is missing from the context above but still changes the
// code, so the code is computed from more than the context.
constexpr const char* kVerificationCode = "0e170cc47c777c3229176b66";
constexpr const char* kHPKEInfoDigest = "81f71529238b7c37f875bdbcb67c8d7d79b4c091d872eaab7102b606aa11c798";
// The long inputs are pinned by their SHA-256 only. When a digest differs, the context comparison
// in the test shows whether the fields or the wrapping around them moved.
constexpr const char* kSignedMessageDigest = "d278e0ee6202893ffe09f34aaf9f6391b0e2922b545d91241fbbe8b48e1ffd49";

TEST(VaultUnlockRequestGolden, MemberContextCodeInfoAndSignedMessage)
{
    const VaultUnlockRequest request = fixedRequest();
    EXPECT_EQ(hexText(VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope())),
              "8669821eff249f720b1492990ca2a22afac29aa951725cf8f231b08572279a10");
    EXPECT_EQ(hexText(request.memberContext()), kMemberContextHex);
    EXPECT_EQ(request.verificationCode(), kVerificationCode);

    // Filled by hand because approve() gives a new encapsulated key each time, which no golden
    // digest could match. The values need only the right lengths: this approval is never checked
    // or opened.
    VaultApproval approval;
    approval.request = request;
    approval.encapsulatedKey = filled(static_cast<char>(0xee));
    approval.ciphertext = filled(static_cast<char>(0xcc), 48);
    approval.authorizationPublicKey = request.authorizationPublicKey;
    const QByteArray message = approval.memberSignatureMessage();
    // The length is compared before the digest, so a part that was dropped or added shows up as a
    // number and not just as a different hash.
    EXPECT_EQ(message.size(), 525);
    EXPECT_EQ(hexText(vaultcrypto::sha256(message)), kSignedMessageDigest);
    // The HPKE info is the member-HPKE label and the context as one part.
    const QByteArray context = request.memberContext();
    // Uses the same length-prefixed parts as the context: 0x1d is 29, the length of the label, and
    // 0x167 is 359, the length of the whole context.
    const QByteArray info = QByteArray::fromHex("0000001d") + "tarnwick-vault-member-hpke-v1"
        + QByteArray::fromHex("00000167") + context;
    EXPECT_EQ(hexText(vaultcrypto::sha256(info)), kHPKEInfoDigest);
}

TEST(VaultUnlockRequestGolden, NegativeExpiryEntersTheContextAsZero)
{
    VaultUnlockRequest request = fixedRequest();
    request.expiresAt = -5;
    // The last twelve bytes: the length 8, then eight zero bytes in place of the sign-extended -5.
    EXPECT_TRUE(request.memberContext().endsWith(QByteArray::fromHex("000000080000000000000000")));
    request.expiresAt = 0;
    const QByteArray atZero = request.memberContext();
    request.expiresAt = std::numeric_limits<std::int64_t>::min();
    // Zero, -5 and the smallest value therefore share one context. validate() refuses all expiries
    // below 1, so such a request is not accepted on the strength of it.
    EXPECT_EQ(request.memberContext(), atZero);
}

// One clock reading and one expiry, with the errorOf() text of validate() when the expiry counts.
struct ExpiryCase {
    std::int64_t now;
    std::int64_t expiresAt;
    const char* expected;
};

TEST(VaultUnlockRequest, ExpiryWindow)
{
    // A request is accepted when expiresAt lies after now and at most 300 seconds later: 1001 and
    // 1300 pass at 1000, while 1000 and 1301 do not. The extreme rows guard the arithmetic. From
    // the smallest now to int64Max the difference would wrap to -1, and at int64Max - 1 the sum
    // now + 300 does not exist, though the one-second gap is fine.
    const ExpiryCase cases[] = {
        {1000, 1000, "expiredRequest"},
        {1000, 1001, "ok"},
        {1000, 1300, "ok"},
        {1000, 1301, "expiredRequest"},
        {1000, 999, "expiredRequest"},
        {1000, int64Max, "expiredRequest"},
        // A clock far before the expiry: the difference must not wrap round.
        {std::numeric_limits<std::int64_t>::min(), int64Max, "expiredRequest"},
        {-300, 1, "expiredRequest"},
        {-299, 1, "ok"},
        {int64Max - 1, int64Max, "ok"},
    };
    for (const ExpiryCase& c : cases) {
        VaultUnlockRequest request = fixedRequest();
        request.expiresAt = c.expiresAt;
        EXPECT_EQ(errorOf([&] { request.validate(c.now, false); }), c.expected)
            << "now " << c.now << " expiresAt " << c.expiresAt;
        // Ignoring the expiry, all rows pass, since each expiresAt is positive and the rest of the
        // request is untouched. The refusals above therefore come from the clock alone.
        EXPECT_EQ(errorOf([&] { request.validate(c.now, true); }), "ok");
    }
}

// One edit to a request. The change works in place on a copy; expected is read by FieldRules and
// left empty by the verification code test, which compares codes instead.
struct FieldCase {
    const char* name;
    std::function<void(VaultUnlockRequest&)> change;
    const char* expected;
};

// Every rule of a request, each broken alone; the expiry is ignored so
// only the shape speaks.
TEST(VaultUnlockRequest, FieldRules)
{
    // The device ID is limited by its UTF-8 bytes, not its characters, and must be encodable, so a
    // lone surrogate is refused. Tab is allowed while NUL and each kind of line break is not. An
    // epoch has to fit a signed 64-bit number although it is held unsigned. Expiries of 0 and -1
    // fail as shape errors, even with the clock ignored.
    const FieldCase cases[] = {
        {"version 1", [](auto& r) { r.verificationVersion = 1; }, "invalidMembership"},
        {"version 3", [](auto& r) { r.verificationVersion = 3; }, "invalidMembership"},
        {"anchor 31", [](auto& r) { r.authorizationPublicKey.chop(1); }, "invalidMembership"},
        {"anchor 33", [](auto& r) { r.authorizationPublicKey.append('x'); }, "invalidMembership"},
        {"epoch 0", [](auto& r) { r.keyEpoch = 0; }, "invalidMembership"},
        {"epoch 1", [](auto& r) { r.keyEpoch = 1; }, "ok"},
        {"epoch 2^63-1", [](auto& r) { r.keyEpoch = epochMax; }, "ok"},
        {"epoch 2^63", [](auto& r) { r.keyEpoch = epochMax + 1; }, "invalidMembership"},
        {"epoch 2^64-1", [](auto& r) { r.keyEpoch = std::numeric_limits<std::uint64_t>::max(); },
         "invalidMembership"},
        {"device empty", [](auto& r) { r.recipientDeviceID.clear(); }, "invalidMembership"},
        {"device 128 bytes", [](auto& r) { r.recipientDeviceID = QString(128, u'd'); }, "ok"},
        {"device 129 bytes", [](auto& r) { r.recipientDeviceID = QString(129, u'd'); }, "invalidMembership"},
        // 64 two-byte characters are 128 bytes; one more byte is too many.
        {"device 64 x e-acute", [](auto& r) { r.recipientDeviceID = QString(64, QChar(0xe9)); }, "ok"},
        {"device 64 x e-acute + a",
         [](auto& r) { r.recipientDeviceID = QString(64, QChar(0xe9)) + u'a'; }, "invalidMembership"},
        {"device with tab", [](auto& r) { r.recipientDeviceID = QStringLiteral("a\tb"); }, "ok"},
        {"device with NUL", [](auto& r) { r.recipientDeviceID = QString::fromUtf16(u"a\0b", 3); },
         "invalidMembership"},
        {"device with LF", [](auto& r) { r.recipientDeviceID = QStringLiteral("a\nb"); }, "invalidMembership"},
        {"device with CR", [](auto& r) { r.recipientDeviceID = QStringLiteral("a\rb"); }, "invalidMembership"},
        {"device with VT", [](auto& r) { r.recipientDeviceID = QStringLiteral("a\vb"); }, "invalidMembership"},
        {"device with NEL", [](auto& r) { r.recipientDeviceID = QStringLiteral("a") + QChar(0x85); },
         "invalidMembership"},
        {"device with U+2028", [](auto& r) { r.recipientDeviceID = QStringLiteral("a") + QChar(0x2028); },
         "invalidMembership"},
        {"device with U+2029", [](auto& r) { r.recipientDeviceID = QChar(0x2029) + QStringLiteral("a"); },
         "invalidMembership"},
        {"device lone surrogate", [](auto& r) { r.recipientDeviceID = QStringLiteral("a") + QChar(0xd800); },
         "invalidMembership"},
        {"installation 31", [](auto& r) { r.installationPublicKey.chop(1); }, "invalidMembership"},
        {"wrapping 33", [](auto& r) { r.wrappingPublicKey.append('x'); }, "invalidMembership"},
        {"request ID not a UUID", [](auto& r) { r.requestID = QStringLiteral("not-a-uuid"); },
         "invalidMembership"},
        {"request ID in braces",
         [](auto& r) { r.requestID = QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"); },
         "invalidMembership"},
        {"request ID upper case",
         [](auto& r) { r.requestID = QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301"); }, "ok"},
        {"challenge 31", [](auto& r) { r.challenge.chop(1); }, "invalidMembership"},
        {"challenge 33", [](auto& r) { r.challenge.append('x'); }, "invalidMembership"},
        {"expiresAt 0", [](auto& r) { r.expiresAt = 0; }, "invalidMembership"},
        {"expiresAt -1", [](auto& r) { r.expiresAt = -1; }, "invalidMembership"},
        {"expiresAt 1", [](auto& r) { r.expiresAt = 1; }, "ok"},
    };
    for (const FieldCase& c : cases) {
        // A fresh request for each row, so an earlier change cannot cause or hide a later refusal.
        VaultUnlockRequest request = fixedRequest();
        c.change(request);
        EXPECT_EQ(errorOf([&] { request.validate(kNow, true); }), c.expected) << c.name;
    }
}

TEST(VaultUnlockRequest, MakeLowerCasesTheRequestIDAndChecksTheRest)
{
    const VaultUnlockRequest request = fixedRequest();
    EXPECT_EQ(request.requestID, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_EQ(request.verificationVersion, 2);
    // Starts from the lower-case spelling, so equality shows that both ways of writing the ID end
    // in the same request and the same code.
    const VaultUnlockRequest lower = VaultUnlockRequest::make(
        request.scope, request.keyEpoch, request.recipientDeviceID, request.installationPublicKey,
        request.wrappingPublicKey, QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), request.challenge,
        request.expiresAt, request.authorizationPublicKey);
    EXPECT_EQ(lower, request);
    EXPECT_EQ(lower.verificationCode(), request.verificationCode());

    // make() checks the shape but not the time.
    EXPECT_EQ(errorOf([&] {
                  // The challenge is cut to 31 bytes and the expiry is 5, long before kNow. The
                  // error is the one for a wrong shape, not for an expired request.
                  VaultUnlockRequest::make(request.scope, request.keyEpoch, request.recipientDeviceID,
                                           request.installationPublicKey, request.wrappingPublicKey,
                                           request.requestID, request.challenge.left(31), 5,
                                           request.authorizationPublicKey);
              }),
              "invalidMembership");
    // The same call with the whole challenge. It succeeds with the expiry of 5, so callers still
    // have to run validate() with a clock.
    EXPECT_EQ(errorOf([&] {
                  VaultUnlockRequest::make(request.scope, request.keyEpoch, request.recipientDeviceID,
                                           request.installationPublicKey, request.wrappingPublicKey,
                                           request.requestID, request.challenge, 5, request.authorizationPublicKey);
              }),
              "ok");
}

TEST(VaultUnlockRequest, FreshRequestsLiveFiveMinutesWithTheirOwnIDAndChallenge)
{
    const VaultDeviceWrappingKey key = VaultDeviceWrappingKey::generate();
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope());
    // Everything but the time is fixed, so two requests made for the same now can differ only in
    // what fresh() itself draws.
    const auto make = [&](std::int64_t now) {
        return VaultUnlockRequest::fresh(fixedScope(), kEpoch, QStringLiteral("laptop"), filled(0x11), key, anchor,
                                         now);
    };
    const VaultUnlockRequest first = make(kNow);
    const VaultUnlockRequest second = make(kNow);
    EXPECT_EQ(first.expiresAt, kNow + 300);
    EXPECT_EQ(first.wrappingPublicKey, key.publicKeyData());
    // fresh() has to give the lower-case form, because two requests are compared with the ID as it
    // is stored.
    EXPECT_EQ(first.requestID, first.requestID.toLower());
    EXPECT_EQ(errorOf([&] { first.validate(kNow, false); }), "ok");
    EXPECT_EQ(errorOf([&] { first.validate(kNow + 300, false); }), "expiredRequest");
    EXPECT_NE(first.requestID, second.requestID);
    EXPECT_NE(first.challenge, second.challenge);
    // Follows from the two differences above: the ID and the challenge both enter the code, so an
    // approver reading one request's code cannot confirm the other.
    EXPECT_NE(first.verificationCode(), second.verificationCode());
    // No expiry fits past the largest time.
    EXPECT_EQ(errorOf([&] { make(int64Max - 299); }), "invalidMembership");
    // The last time that works: adding 300 gives int64Max exactly. One second later the sum would
    // not fit, and fresh() reports that and does not wrap to a negative expiry.
    EXPECT_EQ(errorOf([&] { make(int64Max - 300); }), "ok");
}

// The code is 24 lower-case hex digits, and every field but the constant
// version changes it.
TEST(VaultUnlockRequest, VerificationCodeCoversEveryField)
{
    const VaultUnlockRequest base = fixedRequest();
    // Anchored at both ends, so a longer code or capitals would fail the match.
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{24}$"));
    // The smallest edits that matter: a single bit in the last byte of the wrapping key, or the
    // last of the ID's 36 characters from 1 to 2. A code that left out the end of a field would be
    // caught.
    const FieldCase changes[] = {
        {"scope", [](auto& r) { r.scope = otherVaultScope(); }, ""},
        {"subject", [](auto& r) { r.scope.subject = QStringLiteral("user-0002"); }, ""},
        {"epoch", [](auto& r) { r.keyEpoch = 8; }, ""},
        {"device", [](auto& r) { r.recipientDeviceID = QStringLiteral("mac-studio-8"); }, ""},
        {"installation", [](auto& r) { r.installationPublicKey[0] = 0x12; }, ""},
        {"wrapping", [](auto& r) { r.wrappingPublicKey[31] = static_cast<char>(r.wrappingPublicKey[31] ^ 1); }, ""},
        {"request ID", [](auto& r) { r.requestID[35] = u'2'; }, ""},
        {"challenge", [](auto& r) { r.challenge[31] = 0x7f; }, ""},
        {"expiresAt", [](auto& r) { r.expiresAt += 1; }, ""},
        {"anchor", [](auto& r) { r.authorizationPublicKey[0] = static_cast<char>(r.authorizationPublicKey[0] ^ 1); },
         ""},
    };
    // Seeded with the unchanged request's code. insert() reports false for a code already present,
    // so each change has to differ from the base and also from the changes before it.
    std::set<QString> codes{base.verificationCode()};
    for (const FieldCase& c : changes) {
        VaultUnlockRequest changed = base;
        c.change(changed);
        const QString code = changed.verificationCode();
        EXPECT_TRUE(form.match(code).hasMatch()) << c.name << ": " << code.toStdString();
        EXPECT_TRUE(codes.insert(code).second) << c.name << " left the code as it was";
    }
    VaultUnlockRequest version = base;
    version.verificationVersion = 1;
    // The version is not an input, and verificationCode() does not validate either: version 1
    // would be refused by validate() but still has a code.
    EXPECT_EQ(version.verificationCode(), base.verificationCode());
}

// A committed request: its own rules, and a code that exists only over a
// complete exchange whose new computer's value opens the commitment, and
// that moves with either value.
TEST(VaultUnlockRequest, ACommittedRequestsCodeCoversBothValues)
{
    // The new computer's value. The request carries only a commitment to it, so the value itself
    // can follow later and be checked against what was fixed.
    const QByteArray own(32, char(0x01));
    // The trusted side's value. It differs from the other so that an exchange with the two swapped
    // cannot give the same input by chance.
    const QByteArray trusted(32, char(0x02));
    VaultUnlockRequest committed = fixedRequest();
    // Version and commitment go together: this version requires a commitment of 32 bytes, and
    // version 2 must not have one. Setting only one of the two makes the request invalid, as the
    // shapes below show.
    committed.verificationVersion = VaultUnlockRequest::committedVerificationVersion;
    committed.commitment = VaultUnlockRequest::commitmentTo(own);
    EXPECT_EQ(errorOf([&] { committed.validate(0, true); }), "ok");
    // The commitment enters the context, so an approval for the plain request cannot stand for the
    // committed one.
    EXPECT_NE(committed.memberContext(), fixedRequest().memberContext());

    const struct {
        const char* name;
        std::function<void(VaultUnlockRequest&)> change;
    } shapes[] = {
        {"no commitment", [](VaultUnlockRequest& r) { r.commitment.clear(); }},
        {"a commitment of 31 bytes", [](VaultUnlockRequest& r) { r.commitment.chop(1); }},
        {"a commitment in version 2",
         [](VaultUnlockRequest& r) { r.verificationVersion = VaultUnlockRequest::currentVerificationVersion; }},
    };
    for (const auto& c : shapes) {
        VaultUnlockRequest changed = committed;
        c.change(changed);
        EXPECT_EQ(errorOf([&] { changed.validate(0, true); }), "invalidMembership") << c.name;
    }

    // The trusted value comes first and the new computer's second. The order matters, because only
    // the second is checked against the commitment.
    const VaultUnlockExchange complete{trusted, own};
    const QString code = committed.verificationCode(complete);
    EXPECT_EQ(code.size(), 24);
    // The form without an exchange throws here and does not fall back to a code computed from the
    // request alone.
    EXPECT_EQ(errorOf([&] { (void)committed.verificationCode(); }), "invalidMembership") << "no code without values";
    // The trusted value is free to be any 32 bytes and simply moves the code. The other value is
    // bound, so a different one is an error and not a different code.
    const struct {
        const char* name;
        VaultUnlockExchange exchange;
        const char* outcome; // "moves" when the code is another one
    } exchanges[] = {
        {"another trusted value", {QByteArray(32, char(0x03)), own}, "moves"},
        {"no trusted value", {std::nullopt, own}, "invalidMembership"},
        {"no new computer's value", {trusted, std::nullopt}, "invalidMembership"},
        {"a value the commitment was not made to", {trusted, QByteArray(32, char(0x04))}, "invalidMembership"},
        {"a trusted value of 31 bytes", {QByteArray(31, char(0x02)), own}, "invalidMembership"},
    };
    for (const auto& c : exchanges) {
        QString other;
        const std::string outcome = errorOf([&] { other = committed.verificationCode(c.exchange); });
        // Compared as std::string because comparing the two char pointers would compare addresses.
        // In the "moves" rows the call has to succeed before its code means anything; in the
        // others it throws and the string stays empty.
        if (std::string(c.outcome) == "moves") {
            EXPECT_EQ(outcome, "ok") << c.name;
            EXPECT_NE(other, code) << c.name;
        } else {
            EXPECT_EQ(outcome, c.outcome) << c.name;
        }
    }
    // The two values are not interchangeable.
    VaultUnlockRequest swapped = committed;
    // The commitment is made to the value that now stands second, so this exchange is valid and
    // does produce a code. Only the roles have changed, and that alone must change the result.
    swapped.commitment = VaultUnlockRequest::commitmentTo(trusted);
    EXPECT_NE(swapped.verificationCode({own, trusted}), code);

    // Its JSON carries the commitment; a request without one has none.
    const QByteArray text = sjson::writeCanonical(committed.toJson(), sjson::Slash::raw);
    EXPECT_TRUE(text.contains("\"verificationVersion\":3")) << text.constData();
    EXPECT_EQ(VaultUnlockRequest::fromJson(sjson::parse(text)), committed);
    // Leaving the member out keeps the JSON of a version 2 request as it is without commitments,
    // and a reader must not take its absence for an error.
    EXPECT_FALSE(sjson::writeCanonical(fixedRequest().toJson(), sjson::Slash::raw).contains("commitment"));
    const sjson::Value exchanged = complete.toJson();
    EXPECT_EQ(VaultUnlockExchange::fromJson(exchanged), complete);
    // Both values are optional in the JSON, because the exchange is filled step by step. An
    // incomplete one can be read; it is verificationCode() that refuses it.
    EXPECT_EQ(VaultUnlockExchange::fromJson(sjson::parse("{}")), VaultUnlockExchange{});
    // Two Base64 characters without their padding. A value that is present has to be well formed,
    // unlike one that is absent.
    EXPECT_EQ(errorOf([&] { VaultUnlockExchange::fromJson(sjson::parse(R"({"trustedValue":"AA"})")); }),
              "DecodingError");
}

TEST(VaultUnlockRequestJson, RoundTripsAndIgnoresUnknownMembers)
{
    const VaultUnlockRequest request = fixedRequest();
    const QByteArray text = sjson::writeCanonical(request.toJson(), sjson::Slash::raw);
    EXPECT_TRUE(text.contains("\"challenge\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"")) << text.constData();
    EXPECT_TRUE(text.contains("\"expiresAt\":1300,")) << text.constData();
    // Numbers are written as bare integers. The text is checked besides the round trip, since a
    // changed spelling would still read back equal here.
    EXPECT_TRUE(text.contains("\"keyEpoch\":7,")) << text.constData();
    EXPECT_TRUE(text.contains("\"verificationVersion\":2,")) << text.constData();
    EXPECT_EQ(VaultUnlockRequest::fromJson(sjson::parse(text)), request);

    sjson::Value extended = request.toJson();
    // A member that a later format might add does not stop the reading. The scope inside is
    // stricter and refuses extra members, as the last test shows.
    extended.mutableObject()->push_back({"laterField", sjson::Value::boolean(true)});
    EXPECT_EQ(VaultUnlockRequest::fromJson(extended), request);
}

// Replaces (or with an empty value removes) one member of a request's JSON.
QByteArray withMember(const QByteArray& document, const std::string& name, const std::string& literal)
{
    // The new value is put in as text and not as a parsed number, so that 7.0, 1e3 or
    // 18446744073709551616 reach the reader exactly as spelled.
    sjson::Value value = sjson::parse(document);
    sjson::Object& members = *value.mutableObject();
    // Removes the old member first; otherwise the document would hold the name twice and the
    // outcome would depend on which one the parser takes.
    std::erase_if(members, [&](const sjson::Member& m) { return m.first == name; });
    QByteArray out = sjson::writeCanonical(value, sjson::Slash::raw);
    if (!literal.empty()) {
        // Drops the closing brace, appends the member and closes the object again: {"a":1,"b":2}
        // with b and 7.0 becomes {"a":1,"b":7.0}. The leading comma relies on at least one other
        // member being left, and the name and literal are inserted unescaped.
        out.chop(1);
        out += ",\"" + QByteArray::fromStdString(name) + "\":" + QByteArray::fromStdString(literal) + "}";
    }
    return out;
}

// A literal goes through two stages, reading and then validating. When the reading fails there is
// nothing to validate, and the last field is left empty and unread.
struct NumberCase {
    const char* member;
    const char* literal;
    const char* decoded;  // the reading's outcome
    const char* validated; // validate(now, false) of what was read
};

TEST(VaultUnlockRequestJson, IntegerMembersAreExact)
{
    // keyEpoch is read as unsigned 64-bit, so 2^63 can be read and is refused only by validate(),
    // while 2^64 cannot be read at all. The other two are signed and stop at 2^63-1. Fractions and
    // exponents are refused even when the value is whole, like 7.0. The most negative expiry gives
    // invalidMembership although it has also passed, so the shape is checked before the clock.
    const NumberCase cases[] = {
        {"keyEpoch", "9223372036854775807", "ok", "ok"},
        {"keyEpoch", "9223372036854775808", "ok", "invalidMembership"},
        {"keyEpoch", "18446744073709551615", "ok", "invalidMembership"},
        {"keyEpoch", "18446744073709551616", "DecodingError", ""},
        {"keyEpoch", "1e3", "DecodingError", ""},
        {"keyEpoch", "7.0", "DecodingError", ""},
        {"keyEpoch", "-7", "DecodingError", ""},
        {"keyEpoch", "\"7\"", "DecodingError", ""},
        {"expiresAt", "9223372036854775807", "ok", "expiredRequest"},
        {"expiresAt", "9223372036854775808", "DecodingError", ""},
        {"expiresAt", "18446744073709551615", "DecodingError", ""},
        {"expiresAt", "18446744073709551616", "DecodingError", ""},
        {"expiresAt", "1e3", "DecodingError", ""},
        {"expiresAt", "1300.0", "DecodingError", ""},
        {"expiresAt", "-9223372036854775808", "ok", "invalidMembership"},
        {"verificationVersion", "2", "ok", "ok"},
        {"verificationVersion", "2.0", "DecodingError", ""},
        {"verificationVersion", "2e0", "DecodingError", ""},
        {"verificationVersion", "9223372036854775807", "ok", "invalidMembership"},
        {"verificationVersion", "9223372036854775808", "DecodingError", ""},
        {"verificationVersion", "18446744073709551616", "DecodingError", ""},
    };
    const QByteArray document = sjson::writeCanonical(fixedRequest().toJson(), sjson::Slash::raw);
    for (const NumberCase& c : cases) {
        const QByteArray changed = withMember(document, c.member, c.literal);
        // Stays empty when the reading throws, so the second stage runs only for a request that
        // exists.
        std::optional<VaultUnlockRequest> read;
        EXPECT_EQ(errorOf([&] { read = VaultUnlockRequest::fromJson(sjson::parse(changed)); }), c.decoded)
            << c.member << " " << c.literal;
        if (read) {
            EXPECT_EQ(errorOf([&] { read->validate(kNow, false); }), c.validated) << c.member << " " << c.literal;
        }
    }
}

TEST(VaultUnlockRequestJson, RefusesMissingMembersWrongTypesAndLooseBase64)
{
    const QByteArray document = sjson::writeCanonical(fixedRequest().toJson(), sjson::Slash::raw);
    // The members each request must have. The commitment is not among them, because a version 2
    // request is written without it.
    for (const char* name : {"scope", "keyEpoch", "recipientDeviceID", "installationPublicKey", "wrappingPublicKey",
                             "requestID", "challenge", "expiresAt", "verificationVersion", "authorizationPublicKey"}) {
        // An empty literal makes withMember() take the member out and add nothing.
        EXPECT_EQ(errorOf([&] { VaultUnlockRequest::fromJson(sjson::parse(withMember(document, name, ""))); }),
                  "DecodingError")
            << "without " << name;
    }
    // A lenient decoder would accept several of these. In the row ending in 9=, the 43 characters
    // carry 258 bits for 256 bits of data; 8 leaves the two spare bits zero and 9 sets one, so two
    // spellings would give the same bytes. Errors from the scope keep their own names and are not
    // turned into DecodingError.
    const struct {
        const char* member;
        const char* literal;
        const char* expected;
    } cases[] = {
        // Base64 without its padding, URL-safe, with a line break, or with
        // stray low bits in the last character.
        {"challenge", "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"", "DecodingError"},
        {"installationPublicKey", "\"ERERERERERERERERERERERERERERERERERERERERERE-\"", "DecodingError"},
        {"challenge", "\"AAECAwQFBgcICQoLDA0ODxAREhMU\\nFRYXGBkaGxwdHh8=\"", "DecodingError"},
        {"challenge", "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=\"", "DecodingError"},
        {"recipientDeviceID", "7", "DecodingError"},
        {"requestID", "null", "DecodingError"},
        // The scope keeps its own strict reading: a fifth member is refused.
        {"scope",
         "{\"accountID\":\"5a1c0e1e-0b1d-4c4e-9f39-1d2e3f405162\",\"issuer\":\"https://id.example.com\","
         "\"subject\":\"u\",\"vaultID\":\"0f5e6d7c-8b9a-4c3d-8e2f-a1b2c3d4e5f6\",\"x\":1}",
         "invalidEnvelope"},
        {"scope",
         "{\"accountID\":\"5a1c0e1e-0b1d-4c4e-9f39-1d2e3f405162\",\"issuer\":\"http://id.example.com\","
         "\"subject\":\"u\",\"vaultID\":\"0f5e6d7c-8b9a-4c3d-8e2f-a1b2c3d4e5f6\"}",
         "invalidScope"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] {
                      VaultUnlockRequest::fromJson(sjson::parse(withMember(document, c.member, c.literal)));
                  }),
                  c.expected)
            << c.member << " " << c.literal;
    }
    // Valid JSON of the wrong kind: an array has no members to look up and must end in the same
    // error as a missing one.
    EXPECT_EQ(errorOf([&] { VaultUnlockRequest::fromJson(sjson::parse("[]")); }), "DecodingError");
}

} // namespace
} // namespace tw::test
