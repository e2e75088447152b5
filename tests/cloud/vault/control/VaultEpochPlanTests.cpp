/*
 * Checks an epoch plan's signed bytes, the rules validate() applies, its JSON form, and its
 * agreement with a second implementation reached through runControlPeer(). The tests start from
 * fixedPlan(), which moves a vault from epoch 3 to epoch 4 at expected version 5, and most change
 * a copy of it. The table in tampering() pairs each change with its outcome and is used twice, by
 * validate() here and by the peer, so a new row has to hold on both sides. Signing comes after the
 * last intended change; a change made later is what the tamper rows are about.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"
#include "cloud/vault/VaultFraming.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tw::test::control {
namespace {

// The outcome of validate(): none when it passed, else the key error's
// case; any other exception fails the test.
std::optional<VaultKeyError::Case> outcome(const VaultEpochPlan& plan, std::optional<std::int64_t> now = std::nullopt)
{
    try {
        // With no time given, expiry is not judged, so a fixed plan gets the same outcome whatever
        // the day.
        plan.validate(now);
        return std::nullopt;
    } catch (const VaultKeyError& error) {
        return error.value();
    }
}

// Gives the outcome as text, so that a failed comparison prints readable names. The peer's "error"
// strings are compared with these same names.
std::string caseName(std::optional<VaultKeyError::Case> value)
{
    return value ? VaultKeyError(*value).caseName() : "passed";
}

// Flips the lowest bit of the middle byte, for example byte 32 of a 64-byte signature. The length
// stays the same, so a refusal comes from the content and not from a size check. The input must
// not be empty. It is taken by value, so the caller's bytes change only when the result is
// assigned back.
QByteArray flipped(QByteArray bytes)
{
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    return bytes;
}

// Changes to a signed plan without signing it again, with the outcome the
// checks must give; both implementations judge each one.
using Change = std::function<void(VaultEpochPlan&)>;
// One row of the table. An empty expected means the plan must still pass after the change; the
// name goes into the failure trace.
struct Tamper {
    const char* name;
    Change change;
    std::optional<VaultKeyError::Case> expected;
};

// The fixed plan as its maker names the log head it held, signed again.
void nameHead(VaultEpochPlan& plan, std::uint64_t count = 7)
{
    plan.madeUnder = VaultPlanOrigin{count, filled('\x5a', 32), QStringLiteral("device-maker")};
    // Signing comes last because the signature covers the named head. The root has to be that of
    // epoch 3, since sign() refuses a root that does not match the previous anchor.
    plan.sign(fixedRoot(3, '\x01'));
}

// Built on the first call and returned by reference, so the rows keep their positions. The peer
// test depends on that when it matches answer number i with row i.
const std::vector<Tamper>& tampering()
{
    using C = VaultKeyError::Case;
    // A plan signature that does not verify gives invalidMembership, the same case as a broken
    // rule, while a broken recovery signature gives authenticationFailed. The plan's signature
    // also covers the recovery package, so the rows that change only the recovery nonce or
    // ciphertext show that the recovery package is checked before the plan's own signature.
    static const std::vector<Tamper> cases = {
        {"untouched", [](VaultEpochPlan&) {}, std::nullopt},
        {"packages reordered", [](VaultEpochPlan& p) { std::swap(p.packages[0], p.packages[2]); }, std::nullopt},
        {"expected version 0", [](VaultEpochPlan& p) { p.expectedVersion = 0; }, C::invalidMembership},
        {"expected version 2^63-1", [](VaultEpochPlan& p) { p.expectedVersion = twoTo63 - 1; }, C::invalidMembership},
        {"previous epoch 0", [](VaultEpochPlan& p) { p.previousEpoch = 0; }, C::invalidMembership},
        {"previous epoch 2^63-1", [](VaultEpochPlan& p) { p.previousEpoch = twoTo63 - 1; }, C::invalidMembership},
        {"next epoch two ahead", [](VaultEpochPlan& p) { p.nextEpoch = 5; }, C::invalidMembership},
        {"anchors equal", [](VaultEpochPlan& p) { p.previousAnchor = p.nextAnchor; }, C::invalidMembership},
        {"previous anchor of 31 bytes", [](VaultEpochPlan& p) { p.previousAnchor.chop(1); }, C::invalidMembership},
        {"no packages", [](VaultEpochPlan& p) { p.packages.clear(); }, C::invalidMembership},
        {"two packages for one device",
         [](VaultEpochPlan& p) { p.packages[1] = p.packages[0]; }, C::invalidMembership},
        {"recovery at the expected version",
         [](VaultEpochPlan& p) { p.recovery = signedRecoveryPackage(fixedRoot(4, '\x02'), 5); }, C::invalidMembership},
        {"recovery of the epoch left",
         [](VaultEpochPlan& p) { p.recovery = signedRecoveryPackage(fixedRoot(3, '\x01'), 6); }, C::invalidMembership},
        {"recovery of another vault",
         [](VaultEpochPlan& p) { p.recovery = signedRecoveryPackage(fixedRoot(4, '\x02'), 6, otherVaultScope()); },
         C::invalidMembership},
        // Fails on its length before the recovery package's broken signature
        // (authenticationFailed) is looked at.
        {"signature of 63 bytes",
         [](VaultEpochPlan& p) {
             p.signature.chop(1);
             p.recovery.signature = flipped(p.recovery.signature);
         },
         C::invalidMembership},
        {"recovery signature changed",
         [](VaultEpochPlan& p) { p.recovery.signature = flipped(p.recovery.signature); }, C::authenticationFailed},
        {"recovery nonce changed", [](VaultEpochPlan& p) { p.recovery.nonce = flipped(p.recovery.nonce); },
         C::authenticationFailed},
        {"recovery ciphertext changed",
         [](VaultEpochPlan& p) { p.recovery.ciphertext = flipped(p.recovery.ciphertext); }, C::authenticationFailed},
        {"package ciphertext changed",
         [](VaultEpochPlan& p) { p.packages[1].ciphertext = flipped(p.packages[1].ciphertext); },
         C::invalidMembership},
        {"package challenge changed",
         [](VaultEpochPlan& p) { p.packages[2].request.challenge = flipped(p.packages[2].request.challenge); },
         C::invalidMembership},
        {"package request of another vault, signed again",
         [](VaultEpochPlan& p) {
             // The package is built whole for the other vault instead of being edited, so the
             // refusal does not rest on a damaged package signature.
             p.packages[0] = signedPackage(fixedMembers()[0], fixedRoot(4, '\x02'), fixedExpiry, otherVaultScope());
         },
         C::invalidMembership},
        {"package request of the epoch left",
         [](VaultEpochPlan& p) { p.packages[0] = signedPackage(fixedMembers()[0], fixedRoot(3, '\x01'), fixedExpiry); },
         C::invalidMembership},
        {"a package dropped", [](VaultEpochPlan& p) { p.packages.removeLast(); }, C::invalidMembership},
        {"next anchor changed", [](VaultEpochPlan& p) { p.nextAnchor = flipped(p.nextAnchor); },
         C::invalidMembership},
        {"previous anchor changed", [](VaultEpochPlan& p) { p.previousAnchor = flipped(p.previousAnchor); },
         C::invalidMembership},
        {"signature changed", [](VaultEpochPlan& p) { p.signature = flipped(p.signature); }, C::invalidMembership},
        {"named log head", [](VaultEpochPlan& p) { nameHead(p); }, std::nullopt},
        {"named log head stripped",
         [](VaultEpochPlan& p) {
             nameHead(p);
             // What is left equals the fixed plan except for its signature, which was made over
             // the message with the head. A plan therefore cannot lose its head and still pass.
             p.madeUnder.reset();
         },
         C::invalidMembership},
        {"named log head one entry longer",
         [](VaultEpochPlan& p) {
             nameHead(p);
             // The count goes from 7 to 8 after signing, so the signature no longer fits the
             // message.
             ++p.madeUnder->count;
         },
         C::invalidMembership},
        {"named log head of another maker",
         [](VaultEpochPlan& p) {
             nameHead(p);
             p.madeUnder->deviceID = QStringLiteral("device-other");
         },
         C::invalidMembership},
        {"named log head of 31 bytes",
         [](VaultEpochPlan& p) {
             nameHead(p);
             p.madeUnder->head.chop(1);
         },
         C::invalidMembership},
        {"signed by the next epoch's key",
         [](VaultEpochPlan& p) {
             // A genuine signature over the right message, but by the key of epoch 4. The plan
             // must be signed by the key that the previous anchor stands for, the one of epoch 3.
             p.signature = VaultCrypto::authorizationKey(fixedRoot(4, '\x02'), p.scope).sign(p.signedMessage());
         },
         C::invalidMembership},
    };
    return cases;
}

// Fixed roots, scope, members and recovery inputs (ControlTestKit); the
// values were computed once and agree with the second implementation's.
TEST(VaultEpochPlan, GoldenMessageAndSignature)
{
    const VaultEpochPlan plan = fixedPlan();
    // The message is pinned by its hash, as it is 2631 bytes long. The packages part has a hash of
    // its own, so a mismatch can be traced to the packages or to the framing around them.
    EXPECT_EQ(hex(vaultcrypto::sha256(plan.signedMessage())).toStdString(), "99f704e62157b3ebf83fe8d6ec88c3d1aa7eb5b9d6215893256494fd34c10c7d");
    EXPECT_EQ(hex(vaultcrypto::sha256(plan.packagesPart())).toStdString(), "df48a6d2bb21005dc84ab01998e2d4cfc82ef33f7a9ee8f33f73e90e337d8a51");
    EXPECT_EQ(hex(plan.signature).toStdString(),
              "3458a612a4f8441c20da2e68f558756e285ebe80cecd8175233f7dfb50a95206"
              "288cc3807625e96685a285740eebe19f22465e50a3e49a7e99b304ae9f655506");
    EXPECT_EQ(plan.signedMessage().size(), 2631);
    EXPECT_EQ(outcome(plan), std::nullopt);
}

TEST(VaultEpochPlan, MessageLayout)
{
    const VaultEpochPlan plan = fixedPlan();
    const auto parts = splitFraming(plan.signedMessage());
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 13); // the label and twelve parts
    EXPECT_EQ((*parts)[0], cloudlabels::vault::epochSignature.toByteArray());
    EXPECT_EQ(parts->mid(1, 4), plan.scope.canonicalParts());
    // The fifth framed item, the expected version 5: its length and 8 bytes.
    EXPECT_TRUE(plan.signedMessage().contains(QByteArray::fromHex("000000080000000000000005")));
    // Parts 5 to 7 are the expected version, the previous epoch and the next epoch, each as eight
    // bytes with the highest byte first.
    EXPECT_EQ((*parts)[5], QByteArray::fromHex("0000000000000005"));
    EXPECT_EQ((*parts)[6], QByteArray::fromHex("0000000000000003"));
    EXPECT_EQ((*parts)[7], QByteArray::fromHex("0000000000000004"));
    EXPECT_EQ((*parts)[8], plan.previousAnchor);
    EXPECT_EQ((*parts)[9], plan.nextAnchor);
    EXPECT_EQ((*parts)[10], plan.packagesPart());
    // The recovery package goes in as two parts, its own signed message and its signature, so
    // replacing either one changes what the plan signs.
    EXPECT_EQ((*parts)[11], plan.recovery.signedMessage());
    EXPECT_EQ((*parts)[12], plan.recovery.signature);

    // The packages by the bytes of their recipient IDs: "dev" (a prefix of
    // the others) first, then "device-9" (0x39) before "device-a" (0x61),
    // whatever their order in the plan ("device-a", "device-9", "dev").
    const auto entries = splitFraming(plan.packagesPart());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4);
    EXPECT_EQ((*entries)[0], cloudlabels::vault::epochPackages.toByteArray());
    // Maps the sorted position to the index in the plan: entry 1 is packages[2] ("dev"), entry 2
    // is packages[1] ("device-9") and entry 3 is packages[0] ("device-a").
    const int expectedOrder[] = {2, 1, 0};
    for (int index = 0; index < 3; ++index) {
        const VaultApproval& package = plan.packages[expectedOrder[index]];
        // Each entry is a framing inside the framing. It holds the message the member signed
        // together with that member's signature, so both are bound by the plan's signature.
        EXPECT_EQ((*entries)[index + 1],
                  labelledParts(cloudlabels::vault::epochRecipient, {package.memberSignatureMessage(), package.signature}))
            << index;
    }

    VaultEpochPlan single = plan;
    // The label plus one entry gives 2 parts, as the label plus three gave 4 above: there is no
    // separate count or padding among the parts.
    single.packages = {plan.packages[0]};
    const auto one = splitFraming(single.packagesPart());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 2);
}

TEST(VaultEpochPlan, PackageOrderTakesPartInEqualityButNotInTheSignature)
{
    const VaultEpochPlan plan = fixedPlan();
    VaultEpochPlan reordered = plan;
    // The signed message sorts the packages by recipient ID, so a swap leaves its bytes alone,
    // while operator== compares the list in its stored order.
    std::swap(reordered.packages[0], reordered.packages[1]);
    EXPECT_FALSE(reordered == plan);
    EXPECT_EQ(reordered.signedMessage(), plan.signedMessage());
    EXPECT_EQ(outcome(reordered), std::nullopt);
}

TEST(VaultEpochPlan, TheSignatureCoversEveryPackageAndTheRecoveryPackage)
{
    // The plan's own signature, apart from the nested checks that refuse
    // most of these earlier.
    const struct {
        const char* name;
        Change change;
        // What verifyEd25519() must return for the changed plan, not whether validate() would
        // accept it.
        bool verifies;
    } cases[] = {
        {"packages reordered", [](VaultEpochPlan& p) { std::swap(p.packages[0], p.packages[1]); }, true},
        {"one byte of a package's ciphertext",
         [](VaultEpochPlan& p) { p.packages[2].ciphertext = flipped(p.packages[2].ciphertext); }, false},
        {"one byte of a package's signature",
         [](VaultEpochPlan& p) { p.packages[0].signature = flipped(p.packages[0].signature); }, false},
        {"a package dropped", [](VaultEpochPlan& p) { p.packages.removeFirst(); }, false},
        {"one byte of the recovery nonce", [](VaultEpochPlan& p) { p.recovery.nonce = flipped(p.recovery.nonce); },
         false},
        {"another recovery package",
         [](VaultEpochPlan& p) { p.recovery = signedRecoveryPackage(fixedRoot(4, '\x02'), 7); }, false},
        {"one byte of the next anchor", [](VaultEpochPlan& p) { p.nextAnchor = flipped(p.nextAnchor); }, false},
        {"the expected version", [](VaultEpochPlan& p) { p.expectedVersion = 6; }, false},
        {"the subject", [](VaultEpochPlan& p) { p.scope.subject = QStringLiteral("user-2"); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        VaultEpochPlan plan = fixedPlan();
        entry.change(plan);
        // The previous anchor serves directly as the Ed25519 public key. The message is built
        // again from the changed plan while the signature is still the one from fixedPlan(), so a
        // covered field makes the check fail.
        EXPECT_EQ(verifyEd25519(plan.previousAnchor, plan.signedMessage(), plan.signature), entry.verifies);
    }
}

TEST(VaultEpochPlan, ChecksEveryRuleAndSignature)
{
    for (const Tamper& entry : tampering()) {
        SCOPED_TRACE(entry.name);
        VaultEpochPlan plan = fixedPlan();
        entry.change(plan);
        EXPECT_EQ(caseName(outcome(plan)), caseName(entry.expected));
    }
}

TEST(VaultEpochPlan, PackageCountsFromOneToAHundred)
{
    const VaultRootKey previous = fixedRoot(3, '\x01');
    const VaultRootKey next = fixedRoot(4, '\x02');
    // Both ends of the allowed range and the first count above it. The empty list is a row in
    // tampering().
    for (const auto& [count, passes] : {std::pair{1, true}, std::pair{100, true}, std::pair{101, false}}) {
        SCOPED_TRACE(count);
        VaultEpochPlan plan = fixedPlan();
        plan.packages.clear();
        for (int index = 0; index < count; ++index) {
            // Device IDs must differ, because two packages for one device are refused whatever the
            // count. The request ID is padded to twelve digits: index 7 ends in 000000000007.
            const MemberFixture member{QStringLiteral("member-%1").arg(index), char(index),
                                       QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0'))};
            // The packages are made for the root of epoch 4, since one made for the epoch being
            // left would be refused.
            plan.packages.push_back(signedPackage(member, next, fixedExpiry));
        }
        // The signature from fixedPlan() covers the old packages. Without signing again, the
        // counts 1 and 100 would fail too, and the refusal of 101 would say nothing about the
        // limit.
        plan.sign(previous);
        EXPECT_EQ(outcome(plan).has_value(), !passes);
    }
}

TEST(VaultEpochPlan, RequestsAreCurrentOnlyWhenATimeIsGiven)
{
    const VaultEpochPlan plan = fixedPlan();
    using C = VaultKeyError::Case;
    // A request is current while the time left, expiry minus now, is at least 1 and at most 300
    // seconds. The rows sit on both edges: 300 and 1 pass, 0 and 301 do not.
    const struct {
        std::optional<std::int64_t> now;
        std::optional<C> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {fixedExpiry - 300, std::nullopt},
        {fixedExpiry - 1, std::nullopt},
        {fixedExpiry, C::expiredRequest},
        {fixedExpiry + 1000, C::expiredRequest},
        // A request that claims a life longer than 300 s is not current.
        {fixedExpiry - 301, C::expiredRequest},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.now ? std::to_string(*entry.now) : "no time");
        EXPECT_EQ(caseName(outcome(plan, entry.now)), caseName(entry.expected));
    }
}

TEST(VaultEpochPlan, SignsOnlyWithTheRootOfThePreviousAnchor)
{
    VaultEpochPlan plan = fixedPlan();
    const QByteArray signature = plan.signature;
    try {
        // This root belongs to epoch 4 while the plan leaves epoch 3, which is reported as
        // invalidKey. The root tried next has the right epoch but other bytes, so it fails against
        // the anchor with authenticationFailed instead.
        plan.sign(fixedRoot(4, '\x02'));
        // Reached only if sign() did not throw. Without this line, a sign() that accepted the
        // wrong root would go unnoticed here.
        ADD_FAILURE() << "signed with the next epoch's root";
    } catch (const VaultKeyError& error) {
        EXPECT_EQ(error.value(), VaultKeyError::Case::invalidKey);
    }
    try {
        plan.sign(fixedRoot(3, '\x09'));
        ADD_FAILURE() << "signed with another root of the epoch";
    } catch (const VaultKeyError& error) {
        EXPECT_EQ(error.value(), VaultKeyError::Case::authenticationFailed);
    }
    // A refused sign() must leave the earlier signature in place.
    EXPECT_EQ(plan.signature, signature);
    plan.sign(fixedRoot(3, '\x01'));
    EXPECT_EQ(plan.signature, signature); // Ed25519 is deterministic
}

TEST(VaultEpochPlan, JsonFormReadsBackAndCountersReadExactly)
{
    const VaultEpochPlan plan = fixedPlan();
    const QByteArray document = plan.encoded();
    EXPECT_EQ(VaultEpochPlan::decode(document), plan);
    EXPECT_TRUE(document.startsWith("{\"expectedVersion\":5,\"nextAnchor\":")) << document.left(80).toStdString();
    // mid(1) drops the opening brace so that the unknown member can be put in front of the others.
    EXPECT_EQ(VaultEpochPlan::decode(QByteArray(QByteArray("{\"comment\":\"ignored\",") + document.mid(1))), plan);
    // A plan that names its log head reads back with it; a plan without
    // one (made before) reads back without.
    EXPECT_FALSE(VaultEpochPlan::decode(document).madeUnder);
    VaultEpochPlan headed = plan;
    // The head is added and signed for a second plan, and the comparison after decoding includes
    // the head.
    nameHead(headed);
    EXPECT_EQ(VaultEpochPlan::decode(headed.encoded()), headed);

    const sjson::Value full = sjson::parse(document);
    for (const char* key : {"scope", "expectedVersion", "previousEpoch", "nextEpoch", "previousAnchor", "nextAnchor",
                            "packages", "recovery", "signature"}) {
        SCOPED_TRACE(key);
        // Each round starts again from the full document, so exactly one member is missing at a
        // time.
        sjson::Value without = full;
        std::erase_if(*without.mutableObject(), [&](const sjson::Member& member) { return member.first == key; });
        EXPECT_ANY_THROW(VaultEpochPlan::fromJson(without));
    }

    // An empty decoded value means that decoding must throw. Counters are read as unsigned 64-bit
    // integers without passing through a double, which would round 2^63-1 up to 2^63. The largest
    // value that fits is 2^64-1; one more is refused. "1e3" and "1.0" are whole numbers, but are
    // refused for the way they are written.
    const struct {
        const char* text;
        std::optional<std::uint64_t> decoded;
    } numbers[] = {
        {"9223372036854775807", twoTo63 - 1}, {"9223372036854775808", twoTo63},
        {"18446744073709551615", 18'446'744'073'709'551'615ULL}, {"18446744073709551616", std::nullopt},
        {"1e3", std::nullopt}, {"1.0", std::nullopt}, {"-5", std::nullopt},
    };
    for (const char* field : {"expectedVersion", "previousEpoch", "nextEpoch"}) {
        const QByteArray name = QByteArray("\"") + field + "\":";
        // The value runs from just after the colon to the next comma, so the field must not be the
        // last member of the object. For "expectedVersion" this cuts out the 5.
        const qsizetype at = document.indexOf(name) + name.size();
        const qsizetype end = document.indexOf(',', at);
        for (const auto& entry : numbers) {
            SCOPED_TRACE(std::string(field) + " = " + entry.text);
            QByteArray changed = document;
            // The text is edited directly, so that forms such as 1e3 reach the parser exactly as
            // written.
            changed.replace(at, end - at, entry.text);
            if (!entry.decoded) {
                EXPECT_THROW(VaultEpochPlan::decode(changed), DecodingError);
                continue;
            }
            const VaultEpochPlan read = VaultEpochPlan::decode(changed);
            const std::uint64_t value = std::string(field) == "expectedVersion" ? read.expectedVersion
                : std::string(field) == "previousEpoch"                         ? read.previousEpoch
                                                                                : read.nextEpoch;
            EXPECT_EQ(value, *entry.decoded);
            // Reading and judging are separate steps: a counter of 2^63 decodes exactly, and only
            // validate() then turns the plan down.
            EXPECT_EQ(caseName(outcome(read)), "invalidMembership");
        }
    }
}

// Fixture for the tests that need the second implementation. SetUp() looks for it before the test
// body runs, and makeRequest() describes the fixed plan by its inputs, so that the peer has to
// build the plan itself.
class VaultEpochPlanPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = controlPeerMissing())
            TW_SKIP_MISSING_PEER(*missing);
    }

    // The peer's make-plan request for the fixed plan's inputs.
    static sjson::Value makeRequest(const char* tamper)
    {
        // All byte strings of a member derive from its fill: the installation key repeats fill,
        // the wrapping key fill+1, the challenge fill+2, the encapsulated key fill+3 and the
        // ciphertext fill+4. With a fill of 0x10 the challenge would be 32 bytes of 0x12. They
        // have to agree with the inputs of fixedPlan(), or the comparison of the two plans fails.
        sjson::Array members;
        for (const MemberFixture& member : fixedMembers())
            members.push_back(object({
                {"deviceID", text(member.deviceID)},
                {"installationPublicKey", hexValue(filled(member.fill, 32))},
                {"wrappingPublicKey", hexValue(filled(char(member.fill + 1), 32))},
                {"requestID", text(member.requestID)},
                {"challenge", hexValue(filled(char(member.fill + 2), 32))},
                {"encapsulatedKey", hexValue(filled(char(member.fill + 3), 32))},
                {"ciphertext", hexValue(filled(char(member.fill + 4), 48))},
            }));
        // These literals repeat the values in fixedPlan() and must change together with them. The
        // next epoch is not sent, yet the plan that comes back must carry 4 to equal the fixed
        // one.
        sjson::Object request{
            {"scope", fixedScope().jsonValue()},
            {"expectedVersion", number(5)},
            {"previousRoot", hexValue(filled('\x01', 32))},
            {"previousEpoch", number(3)},
            {"nextRoot", hexValue(filled('\x02', 32))},
            {"recoverySecret", hexValue(fixedRecoverySecretBytes())},
            {"recoveryNonce", hexValue(fixedRecoveryNonce())},
            {"expiresAt", number(fixedExpiry)},
            {"members", sjson::Value::array(std::move(members))},
        };
        // The member is left out entirely for an untampered plan; otherwise it names the change
        // the peer is to make.
        if (tamper)
            request.push_back({"tamper", sjson::Value::string(tamper)});
        return object(std::move(request));
    }
};

TEST_F(VaultEpochPlanPeer, ReadsTheMessageAndJudgesEveryChangeAlike)
{
    const VaultEpochPlan plan = fixedPlan();
    const auto message = runControlPeer(QStringLiteral("plan-message"), object({{"plan", plan.toJson()}}));
    ASSERT_TRUE(message);
    // The peer receives only the plan's JSON and returns the message it makes from it. Equal bytes
    // mean that both sides frame the fields and order the packages alike.
    EXPECT_EQ(hexOf(*message, "message"), plan.signedMessage());
    EXPECT_EQ(hexOf(*message, "packagesPart"), plan.packagesPart());
    VaultEpochPlan headed = plan;
    nameHead(headed);
    const auto headedMessage = runControlPeer(QStringLiteral("plan-message"), object({{"plan", headed.toJson()}}));
    ASSERT_TRUE(headedMessage);
    EXPECT_EQ(hexOf(*headedMessage, "message"), headed.signedMessage());
    // Without this check, the comparison above would also hold if both sides left the named head
    // out of the message.
    EXPECT_NE(headed.signedMessage(), plan.signedMessage());

    sjson::Array plans;
    // The changed plans go over in one request, in table order. Each starts from a fresh copy, so
    // changes do not add up.
    for (const Tamper& entry : tampering()) {
        VaultEpochPlan changed = plan;
        entry.change(changed);
        plans.push_back(changed.toJson());
    }
    const auto verdicts = runControlPeer(QStringLiteral("verify-plans"), object({{"plans", sjson::Value::array(plans)}}));
    ASSERT_TRUE(verdicts);
    const sjson::Array* answers = verdicts->member("verdicts") ? verdicts->member("verdicts")->asArray() : nullptr;
    // Every row needs an answer before the loop, which uses one index for both lists. A missing or
    // mistyped "verdicts" member gives a null pointer and stops the test here.
    ASSERT_TRUE(answers && answers->size() == tampering().size());
    for (std::size_t index = 0; index < answers->size(); ++index) {
        const Tamper& entry = tampering()[index];
        SCOPED_TRACE(entry.name);
        // The peer must accept exactly the rows with no expected error; for the others the name of
        // the error has to match as well.
        EXPECT_EQ(boolOf((*answers)[index], "ok"), !entry.expected.has_value());
        if (entry.expected) {
            EXPECT_EQ(textOf((*answers)[index], "error").toStdString(), caseName(entry.expected));
        }
    }

    // The two edges of the request window, this time judged by the peer: with 300 seconds left the
    // plan is current, at the expiry itself it is not.
    const auto current = runControlPeer(QStringLiteral("verify-plan"),
                                        object({{"plan", plan.toJson()}, {"now", number(fixedExpiry - 300)}}));
    const auto expired = runControlPeer(QStringLiteral("verify-plan"),
                                        object({{"plan", plan.toJson()}, {"now", number(fixedExpiry)}}));
    ASSERT_TRUE(current && expired);
    EXPECT_TRUE(boolOf(*current, "ok"));
    EXPECT_EQ(textOf(*expired, "error"), QStringLiteral("expiredRequest"));
}

TEST_F(VaultEpochPlanPeer, PlansThePeerSignedAreAcceptedOrRefusedHere)
{
    const auto made = runControlPeer(QStringLiteral("make-plan"), makeRequest(nullptr));
    ASSERT_TRUE(made);
    const VaultEpochPlan plan = VaultEpochPlan::fromJson(*made->member("plan"));
    // The same inputs make the same bytes on both sides.
    EXPECT_EQ(plan, fixedPlan());
    // The plan read from JSON says nothing about the bytes the peer signed, so its message is
    // compared separately.
    EXPECT_EQ(hexOf(*made, "message"), fixedPlan().signedMessage());
    // Ten seconds before expiry lies inside the 300-second window, so the requests are checked as
    // current too.
    EXPECT_EQ(outcome(plan, fixedExpiry - 10), std::nullopt);

    using C = VaultKeyError::Case;
    // Here the peer makes the change and this side judges the result, the reverse of the test
    // above. Only the nonce case gives authenticationFailed, because the recovery package carries
    // a signature of its own.
    const struct {
        const char* tamper;
        C expected;
    } cases[] = {
        {"packageCiphertext", C::invalidMembership}, {"recoveryNonce", C::authenticationFailed},
        {"expectedVersion", C::invalidMembership},   {"droppedPackage", C::invalidMembership},
        {"signature", C::invalidMembership},         {"signedByNextEpoch", C::invalidMembership},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.tamper);
        const auto tampered = runControlPeer(QStringLiteral("make-plan"), makeRequest(entry.tamper));
        ASSERT_TRUE(tampered);
        EXPECT_EQ(caseName(outcome(VaultEpochPlan::fromJson(*tampered->member("plan")))), caseName(entry.expected));
    }
}

} // namespace
} // namespace tw::test::control
