/*
 * Checks JSON values, the wire frames built from them, and equality of protocol notifications and
 * errors. Most JSON cases go from text through the parsed helper and compare the result with a
 * value built by hand, so parsing and equality are tested together. The frame tests go both ways:
 * a request is written out and read back as plain JSON, while response text goes into
 * WireMessage::decode. Malformed or too deeply nested input must throw DecodingError, and a number
 * that JSON cannot express must throw EncodingError on writing.
 */
#include "ai/agent/HarnessSDKProtocol.h"
#include "ai/agent/HarnessSDKWire.h"
#include "ai/agent/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

using harness::WireMessage;
using harness::WireRequest;

// Copies the text up to its terminating zero, so a literal with an embedded zero byte would be cut
// short here.
JSONValue parsed(const char* text) { return JSONValue::parse(QByteArray(text)); }

TEST(JSONValue, ReadsEachCaseInItsOrder)
{
    struct Case {
        const char* text;
        JSONValue expected;
    };
    // The two long numbers sit on either side of the int64 limit: 9223372036854775807 still reads
    // as an integer, while one more no longer fits and reads as a floating-point number.
    const Case cases[] = {
        {"true", JSONValue::boolean(true)},
        {"42", JSONValue::integer(42)},
        {"-7", JSONValue::integer(-7)},
        {"42.5", JSONValue::number(42.5)},
        {"9223372036854775807", JSONValue::integer(std::numeric_limits<std::int64_t>::max())},
        {"9223372036854775808", JSONValue::number(9223372036854775808.0)},
        {"null", JSONValue::null()},
        {"\"a/b\"", JSONValue::string(QStringLiteral("a/b"))},
        {"{\"k\":null}", JSONValue::object({{QStringLiteral("k"), JSONValue::null()}})},
        {"[1,1.5]", JSONValue::array({JSONValue::integer(1), JSONValue::number(1.5)})},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(parsed(c.text) == c.expected) << c.text;
    // Asks for the kind directly, so this case does not rest on operator== alone.
    EXPECT_TRUE(parsed("9223372036854775808").isNumber());
}

TEST(JSONValue, EqualityKeepsIntegersApartAndIgnoresMemberOrder)
{
    // The kind counts as well as the value: integer 1 and number 1.0 differ although they are
    // numerically equal.
    EXPECT_FALSE(JSONValue::integer(1) == JSONValue::number(1.0));
    EXPECT_TRUE(parsed("{\"a\":1,\"b\":[true,null]}") == parsed("{\"b\":[true,null],\"a\":1}"));
    EXPECT_FALSE(parsed("[1,2]") == parsed("[2,1]"));
    EXPECT_FALSE(parsed("{\"a\":1}") == parsed("{\"a\":1,\"b\":2}"));
}

TEST(JSONValue, MemberYieldsNoneOutsideAnObjectThatHasIt)
{
    // An array is not indexed by a numeric key: "0" on [1] yields none rather than its first
    // element.
    EXPECT_FALSE(parsed("[1]").member(QStringLiteral("0")));
    EXPECT_FALSE(parsed("{}").member(QStringLiteral("a")));
    EXPECT_FALSE(parsed("{\"b\":1}").member(QStringLiteral("a")));
    // A key that is present with null yields a JSON null, which differs from yielding none. The
    // assertion stops the test before the next line dereferences an empty result.
    ASSERT_TRUE(parsed("{\"a\":null}").member(QStringLiteral("a")));
    EXPECT_TRUE(parsed("{\"a\":null}").member(QStringLiteral("a"))->isNull());
}

TEST(JSONValue, WritesCompactlyWithPlainSlashesAndRefusesNonFiniteNumbers)
{
    const JSONValue value = JSONValue::object({{QStringLiteral("path"), JSONValue::string(QStringLiteral("/srv/a\nb"))},
                                               {QStringLiteral("n"), JSONValue::integer(-3)}});
    const QByteArray text = value.serialized();
    // The members were given as path, n but come out as n, path, so the expected text fixes that
    // order too. In this raw string \n is a backslash and a letter, the escaped form of the real
    // line break in the value.
    EXPECT_EQ(text, QByteArray(R"({"n":-3,"path":"/srv/a\nb"})"));
    EXPECT_TRUE(JSONValue::parse(text) == value);
    EXPECT_THROW(JSONValue::number(std::nan("")).serialized(), EncodingError);
    // The infinity sits inside an array, so the refusal has to reach nested values and not just
    // the outermost one.
    EXPECT_THROW(JSONValue::array({JSONValue::number(INFINITY)}).serialized(), EncodingError);
}

TEST(JSONValue, RefusesNestingDeeperThanItsLimitInsteadOfExhaustingTheStack)
{
    // The brackets balance, so depth is the one reason to refuse this text.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    EXPECT_THROW(JSONValue::parse(deep), DecodingError);
    // Exactly maximumDepth levels must still parse, which makes the limit inclusive.
    const QByteArray fine = QByteArray(JSONValue::maximumDepth, '[') + QByteArray(JSONValue::maximumDepth, ']');
    EXPECT_NO_THROW(JSONValue::parse(fine));
}

TEST(HarnessSDKWire, RequestFrameIsOneCompactLine)
{
    WireRequest request;
    request.id = 7;
    request.method = QStringLiteral("session/prompt");
    request.params = JSONValue::object(
        {{QStringLiteral("contentBlocks"),
          JSONValue::array({JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("text"))},
                                               {QStringLiteral("text"), JSONValue::string(QStringLiteral("a\nb"))}})})}});
    // The text block holds a real line break. It must be escaped in the frame, because the frame
    // ends at its first newline; hence the count of exactly one below.
    const QByteArray frame = request.frame();
    ASSERT_TRUE(frame.endsWith('\n'));
    EXPECT_EQ(frame.count('\n'), 1);
    EXPECT_TRUE(frame.contains("\"method\":\"session/prompt\""));
    EXPECT_FALSE(frame.contains("\\/"));
    // Drops the closing newline, so that just the JSON text is read back.
    const JSONValue back = JSONValue::parse(frame.chopped(1));
    EXPECT_TRUE(*back.member(QStringLiteral("jsonrpc")) == JSONValue::string(QStringLiteral("2.0")));
    EXPECT_TRUE(*back.member(QStringLiteral("id")) == JSONValue::integer(7));
    EXPECT_TRUE(*back.member(QStringLiteral("params")) == request.params);
}

TEST(HarnessSDKWire, MessageMembersNullCountsAsAbsentAndWrongTypesFail)
{
    // A null result counts as absent even beside an error, and the unknown member "extra" does not
    // make decoding fail.
    const WireMessage response = WireMessage::decode(
        R"({"jsonrpc":"2.0","id":3,"result":null,"error":{"code":-32000,"message":"busy","data":{"x":1}},"extra":1})");
    EXPECT_EQ(response.id, 3);
    EXPECT_FALSE(response.result);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32000);
    EXPECT_EQ(response.error->message, QStringLiteral("busy"));

    // A null id is treated like a missing one, so this decodes as a message with a method and no
    // id.
    const WireMessage notification
        = WireMessage::decode(R"({"jsonrpc":"2.0","id":null,"method":"session.status","params":null})");
    EXPECT_FALSE(notification.id);
    EXPECT_FALSE(notification.params);

    // In order: a string id, a method that is not a string, an error without its message, an error
    // without its code, a fractional id, no jsonrpc member, an array at the top level, and blank
    // text.
    for (const char* text : {
             R"({"jsonrpc":"2.0","id":"1","result":{}})",
             R"({"jsonrpc":"2.0","method":5})",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
             R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})",
             R"({"jsonrpc":"2.0","id":1.5,"result":{}})",
             R"({"id":1,"result":{}})",
             R"([1])",
             "   ",
         })
        EXPECT_THROW(WireMessage::decode(QByteArray(text)), DecodingError) << text;
}

TEST(HarnessSDKProtocol, NotificationsAndErrorsCompareByEveryField)
{
    // The event here is a JSON null, which is still a value. After reset() the copy has no event
    // at all, and the two must not compare equal.
    const HarnessSDKNotification withEvent{QStringLiteral("session.event"), QStringLiteral("s"), std::nullopt,
                                           JSONValue::null()};
    HarnessSDKNotification withoutEvent = withEvent;
    withoutEvent.event.reset();
    EXPECT_FALSE(withEvent == withoutEvent);
    EXPECT_TRUE(withEvent == HarnessSDKNotification(withEvent));

    EXPECT_TRUE(HarnessSDKError::remote(-1, QStringLiteral("m")) == HarnessSDKError::remote(-1, QStringLiteral("m")));
    EXPECT_FALSE(HarnessSDKError::remote(-1, QStringLiteral("m")) == HarnessSDKError::remote(-2, QStringLiteral("m")));
    // Both carry the same text, so the kind of error alone has to tell them apart.
    EXPECT_FALSE(HarnessSDKError::timedOut(QStringLiteral("x")) == HarnessSDKError::invalidResponse(QStringLiteral("x")));
    EXPECT_TRUE(HarnessSDKError::closed() == HarnessSDKError::closed());
}

} // namespace
} // namespace tw
