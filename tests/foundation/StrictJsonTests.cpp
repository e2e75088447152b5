#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tw {
namespace {

using sjson::Slash;
using sjson::Value;

QByteArray nested(int containers, const QByteArray& inner, char open = '[', char close = ']')
{
    return QByteArray(containers, open) + inner + QByteArray(containers, close);
}

// parse and validate agree on every input: both accept or both refuse.
bool accepted(const QByteArray& bytes)
{
    bool parsed = true;
    bool validated = true;
    try {
        sjson::parse(bytes);
    } catch (const StrictJsonError&) {
        parsed = false;
    }
    try {
        sjson::validate(bytes);
    } catch (const StrictJsonError&) {
        validated = false;
    }
    EXPECT_EQ(parsed, validated) << "parse and validate disagree";
    return parsed;
}

TEST(StrictReaderTest, AcceptsOnlyOneObjectOrArrayWithNothingAround)
{
    const struct {
        QByteArray text;
        bool passes;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"1", false},
        {"\"a\"", false},
        {"true", false},
        {"false", false},
        {"null", false},
        {"{}", true},
        {"[]", true},
        {" \r\n\t{} \r\n\t", true},
        {"{}x", false},
        {"{}{}", false},
        {"[],", false},
        {"\xEF\xBB\xBF{}", false}, // byte-order mark
        {"{\f}", false},           // form feed
        {"{\xC2\xA0}", false},     // no-break space
        {"[1,]", false},
        {"[1,", false},
        {"{\"a\":1,}", false},
        {"{\"a\":1,", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{1:1}", false},
        {"[1 2]", false},
        {"[/*c*/1]", false},
        {"[1]//", false},
        {"['a']", false},
        {"[tru]", false},
        {"[True]", false},
        {"[nul]", false},
        {"[NaN]", false},
        {"[Infinity]", false},
        {"[true,false,null]", true},
        {"[{}", false},
        {"[}", false},
        {"{]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(accepted(c.text), c.passes);
    }
    EXPECT_FALSE(accepted(QByteArray("{}\0", 3)));
}

TEST(StrictReaderTest, RefusesAMemberNamedTwiceUnderCanonicalEquivalence)
{
    const struct {
        QByteArray text;
        bool passes;
    } cases[] = {
        {R"({"a":1,"a":1})", false},
        {R"({"a":1,"\u0061":2})", false},
        {R"({"\/":1,"/":2})", false},
        {"{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", false},          // é precomposed and decomposed
        {"{\"\\u00e9\":1,\"e\\u0301\":2}", false},            // the same through escapes
        {"{\"\xC3\xA9\":1,\"\xC3\xA9x\":2}", true},
        {R"({"a":{"a":1}})", true},
        {R"({"x":{"a":1},"y":{"a":2}})", true},
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1,"A":2})", true},
        {R"({"x":[{"k":1,"k":2}]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(accepted(c.text), c.passes);
    }

    // Large objects leave the linear comparison: a repeat among many names,
    // first and last, is still found.
    for (const bool repeat : {false, true}) {
        QByteArray many = "{";
        for (int i = 0; i < 5000; ++i)
            many += "\"name" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
        many += repeat ? "\"name0\":0}" : "\"last\":0}";
        EXPECT_EQ(accepted(many), !repeat);
    }
    // The same for non-ASCII names past the linear limit.
    QByteArray wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"\xC3\xA9" + QByteArray::number(i) + "\":0,";
    wide += "\"e\xCC\x81" "7\":0}";
    EXPECT_FALSE(accepted(wide));
}

TEST(StrictReaderTest, CountsDepthFromTheTopLevel)
{
    const struct {
        QByteArray text;
        bool passes;
    } cases[] = {
        {nested(32, "1"), true},   // the number at depth 32
        {nested(33, "1"), false},  // at depth 33
        {nested(33, ""), true},    // the innermost, empty, at depth 32
        {nested(34, ""), false},   // the innermost at depth 33
        {nested(32, R"({"a":1})"), false},
        {nested(31, R"({"a":1})"), true},
        {nested(32, "{}"), true},
        {nested(200000, ""), false}, // hostile nesting ends at the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        EXPECT_EQ(accepted(c.text), c.passes);
    }
    EXPECT_NO_THROW(sjson::parse(nested(5, "1"), {.maxDepth = 5}));
    EXPECT_THROW(sjson::parse(nested(6, "1"), {.maxDepth = 5}), StrictJsonError);
}

TEST(StrictReaderTest, RefusesInvalidUtf8AndBrokenEscapesInStrings)
{
    const struct {
        QByteArray text;
        bool passes;
    } cases[] = {
        {"[\"\xFF\"]", false},
        {"[\"\xC3\"]", false},             // truncated sequence
        {"[\"\xC0\xAF\"]", false},         // overlong slash
        {"[\"\xE0\x80\xAF\"]", false},     // overlong
        {"[\"\xED\xA0\x80\"]", false},     // an encoded surrogate
        {"[\"\xF4\x90\x80\x80\"]", false}, // past U+10FFFF
        {"{\"\xFF\":1}", false},            // in a name
        {"[\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\xC3\xA9\x7F\"]", true},
        {"[\"a\x01\"]", false},  // raw control
        {"[\"a\tb\"]", false},   // raw tab
        {"[\"a\\tb\"]", true},
        {"[\"\\x41\"]", false},
        {"[\"\\u004\"]", false},
        {"[\"\\u00G1\"]", false},
        {"[\"\\ud800\"]", false},         // high surrogate alone
        {"[\"\\udc00\"]", false},         // low surrogate alone
        {"[\"\\ud800\\u0041\"]", false},  // high surrogate, no low one
        {"[\"\\ud83d\\ude00\"]", true},
        {"[\"abc", false},
        {"[\"abc\\\"]", false},
        {"[\"abc\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(accepted(c.text), c.passes);
    }
}

TEST(StrictReaderTest, DecodesStringsAndKeepsMembersInDocumentOrder)
{
    const Value value = sjson::parse(QByteArray(
        R"({"z":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u4e2d\ud83d\ude00","a":[true,false,null,{}],"m":"\u0041"})"));
    const sjson::Object& members = *value.asObject();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "z");
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(*members[0].second.asString(),
              std::string("a\"b\\c/d\b\f\n\r\t", 12) + std::string(1, '\0') + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(*value.member("m")->asString(), "A");
    const sjson::Array& items = *value.member("a")->asArray();
    EXPECT_EQ(items[0].asBool(), true);
    EXPECT_EQ(items[1].asBool(), false);
    EXPECT_TRUE(items[2].isNull());
    EXPECT_TRUE(items[3].isObject());
    EXPECT_EQ(value.member("Z"), nullptr);
    EXPECT_EQ(items[0].asString(), nullptr);

    // A long text with escapes far apart comes back whole.
    std::string text(3'000'000, 'x');
    text[1'000'000] = '\n';
    text[2'999'999] = '"';
    QByteArray document = "[";
    sjson::appendString(document, text, Slash::raw);
    document += "]";
    Value read = sjson::parse(document);
    EXPECT_EQ(read.mutableArray()->front().takeString(), text);
}

TEST(StrictReaderTest, ReadsIntegersExactlyAndOtherNumbersAsDoubles)
{
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* text;
        std::optional<std::uint64_t> asUnsigned;
        std::optional<std::int64_t> asSigned;
        bool integerLiteral;
        double nearest;
    } cases[] = {
        {"0", 0u, 0, true, 0.0},
        {"9223372036854775807", std::uint64_t(i64max), i64max, true, 9223372036854775807.0},
        {"9223372036854775808", std::uint64_t(i64max) + 1, std::nullopt, true, 9223372036854775808.0},
        {"18446744073709551615", u64max, std::nullopt, true, 18446744073709551615.0},
        {"18446744073709551616", std::nullopt, std::nullopt, false, 18446744073709551616.0},
        {"-9223372036854775808", std::nullopt, i64min, true, -9223372036854775808.0},
        {"-9223372036854775809", std::nullopt, std::nullopt, false, -9223372036854775809.0},
        {"9007199254740993", 9007199254740993u, 9007199254740993, true, 9007199254740992.0},
        {"-1", std::nullopt, -1, true, -1.0},
        {"-0", std::nullopt, 0, true, -0.0},
        {"1e3", std::nullopt, std::nullopt, false, 1000.0},
        {"1.0", std::nullopt, std::nullopt, false, 1.0},
        {"1E+2", std::nullopt, std::nullopt, false, 100.0},
        {"-2.5e-3", std::nullopt, std::nullopt, false, -0.0025},
        {"0.1", std::nullopt, std::nullopt, false, 0.1},
        {"1e-400", std::nullopt, std::nullopt, false, 0.0},
        {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000001",
         std::nullopt, std::nullopt, false, 0.0},
        {"123456789012345678901234567890", std::nullopt, std::nullopt, false, 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value value = sjson::parse(QByteArray("[" + QByteArray(c.text) + "]"));
        const Value& number = value.asArray()->front();
        ASSERT_TRUE(number.isNumber());
        EXPECT_EQ(number.asUInt64(), c.asUnsigned);
        EXPECT_EQ(number.asInt64(), c.asSigned);
        EXPECT_EQ(number.isIntegerLiteral(), c.integerLiteral);
        EXPECT_EQ(number.asDouble(), c.nearest);
        EXPECT_EQ(std::signbit(*number.asDouble()), std::signbit(c.nearest));
    }

    for (const char* refused : {"01", "-01", "00", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "0x10", "1.5.2", "1e400",
                                "-1e400", "1_000"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(accepted(QByteArray("[" + QByteArray(refused) + "]")));
    }
    EXPECT_EQ(Value::string("1").asUInt64(), std::nullopt);
}

TEST(StrictWriterTest, WritesCanonicalBytesWithTheChosenSlash)
{
    const Value value = Value::object({
        {"zeta", Value::array({Value::unsignedInteger(18446744073709551615u), Value::signedInteger(-9223372036854775807 - 1),
                               Value::signedInteger(7), Value::number(1.5), Value::number(1.0), Value::number(1e300),
                               Value::number(0.1), Value::number(-0.0), Value::null()})},
        {"alpha", Value::string("a/b \xC3\xA9\xE4\xB8\xAD \"q\" \\ \x01\x1f\x7f\b\f\n\r\t")},
        {"Beta", Value::boolean(true)},
        {"\xC3\xA9", Value::boolean(false)},
        {"empty", Value::object()},
        {"e", Value::array()},
    });
    const QByteArray tail = R"(,"e":[],"empty":{},"zeta":[18446744073709551615,-9223372036854775808,7,1.5,1.0,1e+300,0.1,-0.0,null],)"
                            "\"\xC3\xA9\":false}";
    EXPECT_EQ(sjson::writeCanonical(value, Slash::raw),
              R"({"Beta":true,"alpha":"a/b )" "\xC3\xA9\xE4\xB8\xAD" R"( \"q\" \\ \u0001\u001f)" "\x7f" R"(\b\f\n\r\t")"
                  + tail);
    EXPECT_EQ(sjson::writeCanonical(value, Slash::escaped),
              R"({"Beta":true,"alpha":"a\/b )" "\xC3\xA9\xE4\xB8\xAD" R"( \"q\" \\ \u0001\u001f)" "\x7f" R"(\b\f\n\r\t")"
                  + tail);

    QByteArray out = "x";
    sjson::appendString(out, "//a/", Slash::escaped);
    sjson::appendCanonical(out, Value::string("/"), Slash::raw);
    EXPECT_EQ(out, R"(x"\/\/a\/""/")");
}

TEST(StrictWriterTest, WhatItWritesReadsBackToTheSameTree)
{
    const QByteArray document =
        R"({"n":[0,-0,1.0,1e3,18446744073709551615,-9223372036854775808,18446744073709551616,0.1,5e-324],)"
        R"("s":"\u0000\u001f\/\u00e9\ud83d\ude00","o":{"b":{},"a":[[]]},"t":true,"f":false,"z":null})";
    const Value first = sjson::parse(document);
    for (const Slash slash : {Slash::raw, Slash::escaped}) {
        const QByteArray written = sjson::writeCanonical(first, slash);
        const Value second = sjson::parse(written);
        EXPECT_EQ(sjson::writeCanonical(second, slash), written);
        EXPECT_EQ(sjson::writeCanonical(second, Slash::raw), sjson::writeCanonical(first, Slash::raw));
    }
    EXPECT_EQ(sjson::writeCanonical(first, Slash::raw),
              R"({"f":false,"n":[0,-0,1.0,1000.0,18446744073709551615,-9223372036854775808,1.8446744073709552e+19,)"
              R"(0.1,5e-324],"o":{"a":[[]],"b":{}},"s":"\u0000\u001f/)" "\xC3\xA9\xF0\x9F\x98\x80"
              R"(","t":true,"z":null})");
}

TEST(StrictWriterTest, RefusesWhatNoReaderWouldTakeBack)
{
    const Value refused[] = {
        Value::number(std::numeric_limits<double>::infinity()),
        Value::number(-std::numeric_limits<double>::infinity()),
        Value::number(std::nan("")),
        Value::string("\xFF"),
        Value::string("ok\xED\xA0\x80"),
        Value::object({{"\xC3", Value()}}),
        Value::object({{"a", Value()}, {"a", Value()}}),
        Value::object({{"\xC3\xA9", Value()}, {"e\xCC\x81", Value()}}),
    };
    for (const Value& value : refused)
        EXPECT_THROW(sjson::writeCanonical(Value::array({value}), Slash::raw), EncodingError);
}

// The assistant's canonical form and the strict writer share their string
// and number writers: the same document comes out in the same bytes.
TEST(StrictWriterTest, MatchesTheAssistantsCanonicalFormWithTheEscapedSlash)
{
    const QByteArray document =
        R"({"k/":"a/b\u0001\u007f\t","n":[0,-1,18446744073709551615,-9223372036854775808,1.5,1e+300,5e-324,0.1],)"
        "\"u\":\"\xE4\xB8\xAD\\\"\"}";
    EXPECT_EQ(sjson::writeCanonical(sjson::parse(document), Slash::escaped), json::canonicalSerialize(json::parse(document)));
}

// The assistant's stored bytes were nlohmann's string escaping with the
// slash escaped after it; the shared string writer keeps them for every
// ASCII byte and for multi-byte characters.
TEST(StrictWriterTest, EscapesStringsAsTheAssistantsRecordsWereWritten)
{
    std::string text;
    for (int c = 0; c < 0x80; ++c)
        text += static_cast<char>(c);
    text += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBF/";
    QByteArray written;
    sjson::appendString(written, text, Slash::escaped);
    QByteArray expected = QByteArray::fromStdString(Json(text).dump());
    expected.replace("/", "\\/");
    EXPECT_EQ(written, expected);
}

TEST(StrictBase64Test, ReadsOnlyPaddedStandardBase64)
{
    const struct {
        const char* text;
        std::optional<QByteArray> bytes;
    } cases[] = {
        {"", QByteArray()},
        {"Zg==", QByteArray("f")},
        {"Zm8=", QByteArray("fo")},
        {"Zm9v", QByteArray("foo")},
        {"Zm9vYg==", QByteArray("foob")},
        {"Zm9vYmE=", QByteArray("fooba")},
        {"Zm9vYmFy", QByteArray("foobar")},
        {"+/+/", QByteArray("\xFB\xFF\xBF")},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // length no multiple of 4
        {"Zg===", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zh==", std::nullopt},      // unused bits set
        {"Zm9=", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Zm=v", std::nullopt},
        {"-_-_", std::nullopt},      // the URL-safe alphabet
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"Zm9v YmFy", std::nullopt},
        {"Zm9\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sjson::decodeBase64(c.text), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(sjson::encodeBase64(*c.bytes), QByteArray(c.text));
        }
    }
    // Every byte value and every tail length survive the round trip.
    QByteArray all;
    for (int i = 0; i < 256 * 3 + 2; ++i)
        all.append(static_cast<char>(i * 7));
    for (qsizetype length = all.size() - 3; length <= all.size(); ++length) {
        const QByteArray encoded = sjson::encodeBase64(all.left(length));
        EXPECT_EQ(encoded, all.left(length).toBase64());
        EXPECT_EQ(sjson::decodeBase64(encoded.toStdString()), all.left(length));
    }
    // Long inputs go sixteen characters at a time: every length near the
    // block edges, and every byte value at every place of a block, decode
    // as the alphabet says.
    for (qsizetype length = 0; length <= 120; ++length) {
        const QByteArray encoded = sjson::encodeBase64(all.mid(length, length));
        EXPECT_EQ(encoded, all.mid(length, length).toBase64()) << length;
        EXPECT_EQ(sjson::decodeBase64(encoded.toStdString()), all.mid(length, length)) << length;
        // Appended after text already in the buffer, twelve bytes at a time.
        QByteArray behind = "x:";
        sjson::appendBase64(behind, all.mid(length, length));
        EXPECT_EQ(behind, "x:" + all.mid(length, length).toBase64()) << length;
    }
    // Written twelve bytes at a time: every byte value at every place of a
    // block (the 256 values in steps of 7 over 3 * 256 bytes), from every
    // start within a block.
    for (qsizetype from = 0; from < 12; ++from)
        EXPECT_EQ(sjson::encodeBase64(all.mid(from)), all.mid(from).toBase64()) << from;
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string valid = sjson::encodeBase64(all.left(72)).toStdString();
    ASSERT_EQ(valid.size(), 96u);
    for (std::size_t at = 0; at < 64; ++at) {
        for (int value = 0; value < 256; ++value) {
            std::string text = valid;
            text[at] = static_cast<char>(value);
            const std::optional<QByteArray> decoded = sjson::decodeBase64(text);
            if (alphabet.contains(static_cast<char>(value))) {
                ASSERT_EQ(decoded, QByteArray::fromBase64(QByteArray::fromStdString(text))) << at << " " << value;
            } else {
                ASSERT_FALSE(decoded.has_value()) << at << " " << value;
            }
        }
    }
    QByteArray appended = "x:";
    sjson::appendBase64(appended, "fo");
    EXPECT_EQ(appended, "x:Zm8=");
}

TEST(InternetDateTimeReaderTest, ReadsTheStrictFormOnly)
{
    const QByteArray fraction64 = "2025-03-01T08:15:30." + QByteArray(43, '5') + "Z";
    ASSERT_EQ(fraction64.size(), 64);
    const QByteArray fraction65 = "2025-03-01T08:15:30." + QByteArray(44, '5') + "Z";
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
        int offset;
    } cases[] = {
        {"2025-03-01T08:15:30Z", 1740816930, 0},
        {"2025-03-01T08:15:30.123Z", 1740816930, 0},
        {"2025-03-01T08:15:30.999999999Z", 1740816930, 0},
        {"2025-03-01T16:15:30+08:00", 1740816930, 480},
        {"2025-03-01T16:15:30.250+08:00", 1740816930, 480},
        {"2025-03-01T02:45:30-05:30", 1740816930, -330},
        {"2025-03-02T08:14:30+23:59", 1740816930, 1439},
        {"2025-03-01T08:15:30-00:00", 1740816930, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"0001-01-01T00:00:00Z", -62135596800, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0},
        {"2024-02-29T23:59:59Z", 1709251199, 0},
        {"2000-02-29T12:00:00Z", 951825600, 0},
        {fraction64.toStdString(), 1740816930, 0},
        {fraction65.toStdString(), std::nullopt, 0},
        {"2023-02-29T00:00:00Z", std::nullopt, 0},
        {"1900-02-29T00:00:00Z", std::nullopt, 0},
        {"2025-04-31T00:00:00Z", std::nullopt, 0},
        {"2025-13-01T00:00:00Z", std::nullopt, 0},
        {"2025-00-01T00:00:00Z", std::nullopt, 0},
        {"2025-01-00T00:00:00Z", std::nullopt, 0},
        {"2025-01-32T00:00:00Z", std::nullopt, 0},
        {"2025-03-01T24:00:00Z", std::nullopt, 0},
        {"2025-03-01T08:60:00Z", std::nullopt, 0},
        {"2016-12-31T23:59:60Z", std::nullopt, 0}, // no leap second
        {"2025-03-01t08:15:30Z", std::nullopt, 0},
        {"2025-03-01T08:15:30z", std::nullopt, 0},
        {"2025-03-01 08:15:30Z", std::nullopt, 0},
        {"2025-03-01T08:15:30", std::nullopt, 0},
        {"2025-03-01T08:15Z", std::nullopt, 0},
        {"2025-03-01T08:15:30+0800", std::nullopt, 0},
        {"2025-03-01T08:15:30+08", std::nullopt, 0},
        {"2025-03-01T08:15:30+24:00", std::nullopt, 0},
        {"2025-03-01T08:15:30+08:60", std::nullopt, 0},
        {"2025-03-01T08:15:30.Z", std::nullopt, 0},
        {"2025-03-01T08:15:30,5Z", std::nullopt, 0},
        {"2025-03-01T08:15:30Z ", std::nullopt, 0},
        {" 2025-03-01T08:15:30Z", std::nullopt, 0},
        {"2025-3-01T08:15:30Z", std::nullopt, 0},
        {"+2025-03-01T08:15:30Z", std::nullopt, 0},
        {"2025-03-01T08:15:30ZZ", std::nullopt, 0},
        {"2025-03-01T08:15:3aZ", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseInternetDateTime(std::string_view(c.text));
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->secondsSince1970, *c.seconds);
            EXPECT_EQ(parsed->offsetMinutes, c.offset);
        }
    }
}

} // namespace
} // namespace tw
