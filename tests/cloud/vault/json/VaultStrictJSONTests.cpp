/*
 * These tests fix how strictly vault JSON is read and how byte strings are framed with their
 * lengths. Each text goes through both validateStrictJSON and readStrictJSON, which must agree on
 * whether it passes. Member names are a separate step: a document can pass the strict reader and
 * still be refused by rejectUnknownKeys, with a different error case. The framing tests compare
 * exact bytes, so a change in width, order or handling of empty parts shows at once.
 */
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The case of the VaultError that `run` throws; none when it throws nothing
// (any other exception fails the test).
template <class F>
std::optional<VaultError::Case> vaultErrorOf(F run)
{
    try {
        run();
    } catch (const VaultError& error) {
        return error.value();
    } catch (const std::exception& other) {
        // The failure is recorded here because the function then falls through to nullopt, which a
        // row expecting no error would otherwise take for success.
        ADD_FAILURE() << "threw something other than a VaultError: " << other.what();
    }
    return std::nullopt;
}

TEST(VaultStrictJSONTest, EveryRefusalIsInvalidPayload)
{
    // The ten names allowed further down plus "extra". The text serves twice: it passes the strict
    // check as a row of the table, and its unknown key is refused after the loop.
    const QByteArray envelopeWithExtraKey =
        R"({"cryptoVersion":1,"vaultID":"6f1c7c1e-8a8e-4b8e-9c55-2f8d2a6f0b11","keyEpoch":1,"kind":"connection",)"
        R"("id":"0b7e3c52-3f0f-4d1c-8a50-6b7c2f9f0d22","payloadSchemaVersion":2,"revision":1,)"
        R"("mutationID":"a3c5a3a2-6c1b-4a55-8a5e-7f2c1d0e3b33","nonce":"AAAAAAAAAAAAAAAA",)"
        R"("ciphertext":"AAAAAAAAAAAAAAAAAAAAAA==","extra":true})";
    const struct {
        QByteArray text;
        bool passes;
    } cases[] = {
        {"", false},
        {"0", false},
        {"\"a\"", false},
        {"true", false},
        {"false", false},
        {"null", false},
        {"{}", true},
        {"[]", true},
        {" \r\n{}\r\n ", true},
        {"{} x", false},
        {"{}{}", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":1,"\u0061":1})", false},
        {"{\"\xC3\xA9\":1,\"e\xCC\x81\":1}", false},
        {R"({"a":{"a":1}})", true},
        {QByteArray(32, '[') + "1" + QByteArray(32, ']'), true},
        {QByteArray(33, '[') + "1" + QByteArray(33, ']'), false},
        {QByteArray(33, '[') + QByteArray(33, ']'), true},
        {"[\"\xFF\"]", false},
        {"{\"a\":\"\xC3\x28\"}", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\f}", false},
        {"{\xC2\xA0}", false},
        {"[1,]", false},
        {"{\"a\":1,", false},
        {"[\"\\ud800\"]", false},
        {envelopeWithExtraKey, true}, // the envelope's decoder refuses the key, not this check
    };
    for (const auto& c : cases) {
        // The rows have no names, so the first 80 bytes of the text identify a failing one; the
        // cut keeps the deeply nested rows and the envelope short.
        SCOPED_TRACE(c.text.left(80).toStdString());
        const auto checked = vaultErrorOf([&] { validateStrictJSON(c.text); });
        const auto read = vaultErrorOf([&] { readStrictJSON(c.text); });
        if (c.passes) {
            EXPECT_EQ(checked, std::nullopt);
            EXPECT_EQ(read, std::nullopt);
        } else {
            EXPECT_EQ(checked, VaultError::Case::invalidPayload);
            EXPECT_EQ(read, VaultError::Case::invalidPayload);
        }
    }

    const sjson::Value envelope = readStrictJSON(envelopeWithExtraKey);
    EXPECT_EQ(vaultErrorOf([&] {
                  rejectUnknownKeys(envelope, {"cryptoVersion", "vaultID", "keyEpoch", "kind", "id",
                                               "payloadSchemaVersion", "revision", "mutationID", "nonce", "ciphertext"});
              }),
              VaultError::Case::invalidEnvelope);
}

TEST(VaultStrictJSONTest, RefusesMemberNamesOutsideTheAllowedSetExactly)
{
    const sjson::Value value = readStrictJSON(R"({"issuer":"https://a","subject":"s"})");
    // Names must match in full: a different capital or a trailing space makes the name in the
    // document an unknown one. An empty allowed set refuses an object that has members.
    const struct {
        std::initializer_list<std::string_view> allowed;
        std::optional<VaultError::Case> expected;
    } cases[] = {
        {{"issuer", "subject"}, std::nullopt},
        {{"issuer", "subject", "accountID", "vaultID"}, std::nullopt}, // absent names are the decoder's concern
        {{"issuer"}, VaultError::Case::invalidEnvelope},
        {{"Issuer", "subject"}, VaultError::Case::invalidEnvelope},
        {{"issuer ", "subject"}, VaultError::Case::invalidEnvelope},
        {{}, VaultError::Case::invalidEnvelope},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vaultErrorOf([&] { rejectUnknownKeys(value, c.allowed); }), c.expected);

    // Names are compared as bytes: a decomposed é is not the allowed precomposed one.
    const sjson::Value decomposed = readStrictJSON("{\"e\xCC\x81\":1}");
    EXPECT_EQ(vaultErrorOf([&] { rejectUnknownKeys(decomposed, {"\xC3\xA9"}); }), VaultError::Case::invalidEnvelope);
    // With no members there is nothing to refuse, so even the empty set lets this object through.
    EXPECT_EQ(vaultErrorOf([&] { rejectUnknownKeys(readStrictJSON("{}"), {}); }), std::nullopt);

    // A value that is no object is the decoder's own error.
    EXPECT_THROW(rejectUnknownKeys(readStrictJSON("[]"), {"a"}), DecodingError);
    EXPECT_THROW(rejectUnknownKeys(sjson::Value::string("a"), {"a"}), DecodingError);
}

TEST(VaultFramingTest, FramesTheLabelAndEachPartWithTheirLengths)
{
    // The label and each part are preceded by their length as four big-endian bytes. Here "ab"
    // gives 00 00 00 02 61 62, and the one-byte part gives 00 00 00 01 01.
    EXPECT_EQ(labelledParts("ab", {QByteArray("\x01")}).toHex(' '), "00 00 00 02 61 62 00 00 00 01 01");
    // An empty part still writes its zero length. That keeps a list with one empty part apart from
    // the empty list on the next line.
    EXPECT_EQ(labelledParts("ab", {QByteArray()}).toHex(' '), "00 00 00 02 61 62 00 00 00 00");
    EXPECT_EQ(labelledParts("ab", {}).toHex(' '), "00 00 00 02 61 62");
    EXPECT_EQ(labelledParts("", {}).toHex(' '), "00 00 00 00");
    // The length 1 is passed explicitly because QByteArray would otherwise stop at the NUL and
    // hold no byte at all.
    EXPECT_EQ(labelledParts("ab", {QByteArray("xyz"), QByteArray(), QByteArray("\x00", 1)}).toHex(' '),
              "00 00 00 02 61 62 00 00 00 03 78 79 7a 00 00 00 00 00 00 00 01 00");
    // The list built at run time frames the same bytes.
    const QList<QByteArray> parts{QByteArray("xyz"), QByteArray(), QByteArray("\x00", 1)};
    EXPECT_EQ(labelledParts("ab", parts), labelledParts("ab", {parts[0], parts[1], parts[2]}));
    // A part of 256 bytes carries its length in the third byte.
    EXPECT_EQ(labelledParts("", {QByteArray(256, 'x')}).mid(4, 4).toHex(), "00000100");

    // Eight different bytes, so any swap in the byte order changes the result.
    EXPECT_EQ(bigEndian64(0x0102030405060708ULL).toHex(), "0102030405060708");
    EXPECT_EQ(bigEndian64(9223372036854775807ULL).toHex(), "7fffffffffffffff");
    EXPECT_EQ(bigEndian32(2).toHex(), "00000002");
    EXPECT_EQ(bigEndian32(0xFFFFFFFFu).toHex(), "ffffffff");
}

} // namespace
} // namespace tw
