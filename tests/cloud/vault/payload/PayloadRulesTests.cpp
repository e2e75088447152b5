// The field rules shared by every payload record: text, identifier,
// timestamp and key set.

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include "cloud/vault/VaultPayloadRules.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace payload;

// Covers two separate checks: the whole text rule with its limit and blank test, and the scan for
// control characters that can be called alone.
TEST(VaultPayloadRules, TextRuleCountsUTF8BytesAndRefusesControls)
{
    // `limit` counts bytes, not characters: five three-byte characters and one letter make 5 × 3 +
    // 1 = 16 and fit, while six make 18 and do not. `nonBlank` also treats Unicode spaces and
    // separators as blank. The text is a `std::string` so that the NUL row, built with an explicit
    // length of 3, is not cut off after its first letter.
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        bool nonBlank;
        bool valid;
    } cases[] = {
        {"exactly the limit", std::string(16, 'a'), 16, false, true},
        {"one byte over", std::string(17, 'a'), 16, false, false},
        {"three-byte characters count three", repeated("\xe4\xb8\xad", 5) + "a", 16, false, true},
        {"three-byte character crossing the limit", repeated("\xe4\xb8\xad", 6), 16, false, false},
        {"blank allowed", "   ", 16, false, true},
        {"empty allowed", "", 16, false, true},
        {"empty, non-blank", "", 16, true, false},
        {"spaces, tabs and line breaks only", " \t\r\n ", 16, true, false},
        {"no-break space and ideographic space only", "\xc2\xa0\xe3\x80\x80", 16, true, false},
        {"line and paragraph separators only", "\xe2\x80\xa8\xe2\x80\xa9", 16, true, false},
        {"tab and line break between characters", "a\tb\nc\r", 16, true, true},
        {"NUL", std::string("a\0b", 3), 16, false, false},
        {"escape U+001B", "a\x1b", 16, false, false},
        {"U+0007", "\x07", 16, false, false},
        {"DEL passes", "a\x7f", 16, false, true},
        {"C1 control passes", "a\xc2\x85z", 16, true, true},
        {"combining mark after a space is not blank", " \xcc\x81", 16, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidVaultText(c.text, c.limit, c.nonBlank), c.valid) << c.name;
    // An empty text has no byte to object to, so the scan reports nothing.
    EXPECT_FALSE(containsForbiddenControlCharacter(""));

    // Every position of a longer text, in the middle of words and at their
    // ends, beside allowed controls and multi-byte characters.
    const std::string base = "\xe4\xb8\xad\ttext\r\nwith \xf0\x9f\x98\x80 and\x7f more words\n";
    // The unmodified text must pass first, with its tab, line breaks, DEL and multi-byte
    // characters. Otherwise the hits below would prove nothing about the inserted byte.
    EXPECT_FALSE(containsForbiddenControlCharacter(base));
    // The bound includes `base.size()`, which puts the byte after the last character. Some
    // positions fall inside a multi-byte character, so the scan must find a control byte even in
    // text that is no longer well-formed UTF-8.
    for (std::size_t at = 0; at <= base.size(); ++at) {
        // The values sit at the edges of the forbidden range: 0x00 is the lowest, 0x0b follows the
        // permitted tab and line feed, and 0x1f is the last before the space.
        for (const char control : {'\x00', '\x01', '\x0b', '\x1f'}) {
            std::string text = base;
            // The overload with a count and a character is needed for NUL, which would end a C
            // string and insert nothing.
            text.insert(at, 1, control);
            EXPECT_TRUE(containsForbiddenControlCharacter(text)) << "at " << at << " byte " << int(control);
        }
        std::string allowed = base;
        // The counterpart with permitted neighbours: 0x20 directly follows the forbidden range,
        // and 0x7f and the bytes of U+0080 lie above it. None of them may be reported at any
        // position.
        allowed.insert(at, " \x20\x7f\xc2\x80");
        EXPECT_FALSE(containsForbiddenControlCharacter(allowed)) << "at " << at;
    }
}

// The form is 8-4-4-4-12 hexadecimal digits in either letter case, mixed or not. The version
// digits are not judged, since the all-zero identifier passes.
TEST(VaultPayloadRules, IdentifierRuleAcceptsOnlyTheHyphenatedForm)
{
    // The row with a shifted hyphen still has 36 characters and four hyphens (8-5-3-4-12), so it
    // fails only if positions are checked.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"6f9619ff-8b86-d011-b42d-00c04fc964ff", true},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
        {"6F9619ff-8b86-D011-b42d-00C04fc964FF", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"6f9619ff8b86d011b42d00c04fc964ff", false},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", false},
        {" 6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
        {"6f9619ff-8b86-d011-b42d-00c04fc964f", false},
        {"6f9619ff-8b86-d011-b42d-00c04fc964ffa", false},
        {"6f9619ff-8b86-d011-b42d-00c04fc964fg", false},
        {"6f9619ff-8b86d-011-b42d-00c04fc964ff", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVaultIdentifier(c.text), c.valid) << c.text;
}

// Two conditions apply: the exact written form, and a date that exists. 29 February passes in
// 2024, a leap year, and fails in 2023.
TEST(VaultPayloadRules, TimestampNeedsTheFormAndARealDate)
{
    // A fraction is optional but needs a digit after the point, and an offset needs its colon. `T`
    // and `Z` must be capitals, a zone is required, and digits must be ASCII.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"2026-03-01T09:15:00Z", true},
        {"2026-03-01T09:15:00.123+08:00", true},
        {"2026-03-01T09:15:00.5-05:30", true},
        {"2024-02-29T00:00:00Z", true},
        {"2026-03-01 09:15:00Z", false},
        {"2026-03-01T09:15Z", false},
        {"2026-13-01T09:15:00Z", false},
        {"2026-03-32T09:15:00Z", false},
        {"2026-03-01T25:15:00Z", false},
        {"2023-02-29T00:00:00Z", false},
        {"2026-03-01T09:15:00+0800", false},
        {"2026-03-01t09:15:00Z", false},
        {"2026-03-01T09:15:00z", false},
        {"2026-03-01T09:15:00.Z", false},
        {"2026-03-01T09:15:00", false},
        {"2026-03-01T09:15:00Z ", false},
        {" 2026-03-01T09:15:00Z", false},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-03-01T09:15:00Z", false}, // Arabic-Indic digits
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVaultTimestamp(c.text), c.valid) << c.text;
}

// Key presence and key value are separate questions. This rule only looks at the names.
TEST(VaultPayloadRules, KeySetRuleCountsNullAsPresent)
{
    // Requires `id` and `name`, permits `note`, and accepts no other key.
    const auto check = [](const char* json) {
        // The parsed value has a name so that it outlives the call that reads its object. The
        // dereference below needs a top-level object, which the literals here provide.
        const Value value = sjson::parse(QByteArrayView(json));
        requireVaultKeys(*value.asObject(), {"id", "name"}, {"note"});
    };
    EXPECT_NO_THROW(check(R"({"id":"x","name":"y"})"));
    EXPECT_NO_THROW(check(R"({"id":"x","name":"y","note":null})"));
    // A required key holding null satisfies this rule. Refusing the null is left to whoever reads
    // the field.
    EXPECT_NO_THROW(check(R"({"id":null,"name":"y"})"));
    EXPECT_THROW(check(R"({"id":"x"})"), VaultError);
    // Null does not make an unknown key count as absent.
    EXPECT_THROW(check(R"({"id":"x","name":"y","extra":null})"), VaultError);
    // The macros above check only the type of the exception, so it is caught here to look at the
    // case it carries.
    try {
        check(R"({"id":"x","name":"y","extra":1})");
    } catch (const VaultError& error) {
        EXPECT_EQ(error.value(), VaultError::Case::invalidPayload);
    }
}

// Conversions from text give no value for an unknown spelling instead of falling back to a
// default, and letter case counts.
TEST(VaultPayloadRules, EnumerationsMatchTheirRawTextsExactly)
{
    EXPECT_EQ(vaultConnectionType("docker"), VaultConnectionType::docker);
    EXPECT_EQ(vaultConnectionType("Docker"), std::nullopt);
    EXPECT_EQ(vaultMessageTimeSource("legacyunknown"), std::nullopt);
    EXPECT_EQ(vaultCredentialType("sshKeyPassphrase"), VaultCredentialType::sshKeyPassphrase);
    // Writing a protocol and reading it back must give the same one, for each entry in the list of
    // protocols.
    for (const VaultModelProtocol protocol : allVaultModelProtocols)
        EXPECT_EQ(vaultModelProtocol(rawValue(protocol)), protocol);

    // Native names are a separate vocabulary: `responses` maps to `openAIResponses`, but that
    // longer name is not accepted as a native one.
    EXPECT_EQ(vaultModelProtocolFromNativeName("chatCompletions"), VaultModelProtocol::openAIChatCompletions);
    EXPECT_EQ(vaultModelProtocolFromNativeName("responses"), VaultModelProtocol::openAIResponses);
    EXPECT_EQ(vaultModelProtocolFromNativeName("anthropicMessages"), VaultModelProtocol::anthropicMessages);
    EXPECT_EQ(vaultModelProtocolFromNativeName("googleGenerateContent"), VaultModelProtocol::googleGenerateContent);
    EXPECT_EQ(vaultModelProtocolFromNativeName("openAIResponses"), std::nullopt);
    // The same separation holds for routes: `system` gives `systemProxy`, while `systemProxy`
    // itself gives no value. `direct` is spelled the same as its enumerator.
    EXPECT_EQ(vaultNetworkRouteFromNativeName("system"), VaultNetworkRoute::systemProxy);
    EXPECT_EQ(vaultNetworkRouteFromNativeName("direct"), VaultNetworkRoute::direct);
    EXPECT_EQ(vaultNetworkRouteFromNativeName("systemProxy"), std::nullopt);
}

} // namespace
} // namespace tw::test
