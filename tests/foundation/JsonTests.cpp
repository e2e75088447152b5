/*
 * Checks JSON reading and writing, from raw text up to whole records. Probe, Endpoint and Shade
 * each get a tw::json::Codec specialization, and json::decode and json::encode find their rules
 * there, so one field list or text table serves both directions. Most tests walk a table of
 * inputs; where a value is refused they catch the DecodingError and compare the path or message it
 * carries. The tests on raw text feed the same input to several readers, which have to agree on
 * what they refuse. The last tests cover base64, the stored text of array elements and Date.
 */
#include "foundation/Json.h"
#include "foundation/JsonReading.h"
#include "foundation/StrictJson.h"

#include "support/JsonRecordChecks.h"

#include <gtest/gtest.h>

#include <charconv>

#include <limits>

using namespace tw;

namespace {

// A small record read and written under the default rules.
struct Probe {
    std::int64_t id = 0;
    QString name;
    // Missing and null both read as nullopt, and nullopt is written by leaving the key out.
    std::optional<QString> note;
    std::vector<int> ports;

    friend bool operator==(const Probe&, const Probe&) = default;
};

// A port written as text ("22"), as some peers send it.
struct PortTextCodec {
    // The string codec runs first, so a JSON number 22 fails there with "expected a string, found
    // number" and never reaches the port check.
    static int decode(const Json& j, const std::string& path)
    {
        const std::string text = json::Codec<std::string>::decode(j, path);
        int port = 0;
        // from_chars stops at the first character it cannot use and reports no error for that, so
        // the end pointer has to be compared too: "22x" yields 22 with end at the x and is
        // refused. "0" parses completely and falls to the range check.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
            throw DecodingError(path, "expected a port number");
        return port;
    }
    // Writes 22 as the string "22", the form decode reads back. The range is not checked on this
    // side.
    static Json encode(int port) { return std::to_string(port); }
};

// A record with a custom field codec and a check after decoding.
struct Endpoint {
    QString host;
    int port = 0;
    std::optional<int> fallbackPort;
    QString scheme;

    // Lets a test compare a whole decoded Endpoint with the expected one in a single EXPECT_EQ.
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class Shade { light, dark };

} // namespace

// An explicit specialization has to stand in a namespace that encloses tw::json, which is why the
// unnamed namespace is closed before this point.
template <>
struct tw::json::Codec<Probe> : RecordCodec<Probe> {
    static auto fields()
    {
        // The keys are read in the order listed here. A document without "ports" still decodes,
        // giving an empty list, while a missing "id" or "name" is an error.
        return std::tuple{field("id", &Probe::id), field("name", &Probe::name), field("note", &Probe::note),
                          defaultedField("ports", &Probe::ports, {})};
    }
};

template <>
struct tw::json::Codec<Endpoint> : RecordCodec<Endpoint> {
    static auto fields()
    {
        // PortTextCodec handles a plain int, and the same codec serves the optional fallbackPort
        // when a value is present. A missing or null scheme becomes "ssh".
        return std::tuple{field("host", &Endpoint::host), field<PortTextCodec>("port", &Endpoint::port),
                          field<PortTextCodec>("fallbackPort", &Endpoint::fallbackPort),
                          defaultedField("scheme", &Endpoint::scheme, QStringLiteral("ssh"))};
    }
    // Gets the record after its fields were decoded and returns the one the caller receives, so it
    // can change values as well as refuse them: " h " comes back as "h", and two spaces throw.
    static Endpoint validated(Endpoint decoded, const std::string& path)
    {
        // The key is joined to the path by hand because this check sees the whole record: with
        // path "at" the error names "at.host".
        if (decoded.host.trimmed().isEmpty())
            throw DecodingError(joinPath(path, "host"), "empty host");
        decoded.host = decoded.host.trimmed();
        return decoded;
    }
};

template <>
struct tw::json::Codec<Shade> : EnumCodec<Shade> {
    // Goes into the message for an unknown text, as in: unknown shade "dim".
    static constexpr const char* noun = "shade";
    // Encoding looks up the value and decoding looks up the text in this one table. A new
    // enumerator needs its entry here and a larger size.
    static constexpr EnumTable<Shade, 2> cases{{{Shade::light, "light"}, {Shade::dark, "dark"}}};
};

TEST(Json, UuidTextIsUpperCaseAndReadInEitherCase)
{
    // The input is lower case and the output upper case, so a text may change its case on a round
    // trip while the value stays equal.
    const auto uuid = parseUuid(u"6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuidText(*uuid), QStringLiteral("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
    EXPECT_EQ(json::encode(*uuid), Json("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
    EXPECT_EQ(json::decode<QUuid>(Json("6F9619FF-8B86-D011-B42D-00CF4FC964FF")), *uuid);
}

TEST(Json, UuidFormsOtherThanTheCanonicalTextAreRefused)
{
    // The misplaced hyphen, the wrong digit and the leading space all keep the canonical length of
    // 36 characters, so a length check alone would let them through. The braced form is what
    // QUuid::toString() writes by default.
    const char* refused[] = {
        "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", // braces
        "6F9619FF8B86D011B42D00CF4FC964FF",       // no hyphens
        "6F9619FF-8B86-D011-B42D-00CF4FC964F",    // one short
        "6F9619FF-8B86-D011-B42D-00CF4FC964FFF",  // one long
        "6F9619FF8-B86-D011-B42D-00CF4FC964FF",   // hyphen misplaced
        "6F9619FG-8B86-D011-B42D-00CF4FC964FF",   // not hex
        " 6F9619FF-8B86-D011-B42D-00CF4FC964F",   // space
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseUuid(QString::fromLatin1(text)));
        EXPECT_THROW(json::decode<QUuid>(Json(text), "id"), DecodingError);
    }
    // This text is well formed and equals a default QUuid, so a caller has to test the optional
    // for failure, not the value for null.
    EXPECT_EQ(parseUuid(u"00000000-0000-0000-0000-000000000000"), QUuid());
    EXPECT_THROW(json::decode<QUuid>(Json(42), "id"), DecodingError);
}

TEST(Json, ReadingRulesNameTheOffendingKey)
{
    struct Case {
        const char* name;
        const char* document;
        const char* path; // empty: decodes
    };
    // The numbers sit at the edges of the C++ types. 4294967296 is 2^32 and would become 0 if cut
    // to 32 bits; 2147483648.0 is one past the largest int; 1e300 is whole but far beyond 64 bits,
    // where a plain cast from double is undefined.
    const Case cases[] = {
        {"complete", R"({"id": 1, "name": "a", "note": "n", "ports": [22]})", ""},
        {"unknown keys ignored", R"({"id": 1, "name": "a", "extra": {"x": [1]}})", ""},
        {"missing required", R"({"name": "a"})", "id"},
        {"null required", R"({"id": null, "name": "a"})", "id"},
        {"string for integer", R"({"id": "1", "name": "a"})", "id"},
        {"number for string", R"({"id": 1, "name": 7})", "name"},
        {"fraction for integer", R"({"id": 1.5, "name": "a"})", "id"},
        {"wrong element type", R"({"id": 1, "name": "a", "ports": [22, "x"]})", "ports[1]"},
        {"element out of range", R"({"id": 1, "name": "a", "ports": [22, 4294967296]})", "ports[1]"},
        {"integral float out of int range", R"({"id": 1, "name": "a", "ports": [2147483648.0]})", "ports[0]"},
        {"integer far out of range", R"({"id": 1e300, "name": "a"})", "id"},
        {"object for array", R"({"id": 1, "name": "a", "ports": {}})", "ports"},
        {"wrong optional type", R"({"id": 1, "name": "a", "note": false})", "note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json document = json::parse(std::string_view(c.document));
        // An entry with an empty path is a document that has to decode; the rest go on to the
        // error check.
        if (std::string(c.path).empty()) {
            EXPECT_NO_THROW(json::decode<Probe>(document));
            continue;
        }
        try {
            // The path given here is the prefix for nested errors: a bad second port is reported
            // as "server.ports[1]", with a dot before a key and none before an index.
            json::decode<Probe>(document, "server");
            // Reached when decode returns normally. Without it a document that was wrongly
            // accepted would pass the test in silence.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path(), std::string("server.") + c.path);
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos);
        }
    }
}

TEST(Json, OptionalFieldsAreAbsentWhenMissingOrNullAndLeftOutWhenWritten)
{
    for (const char* text : {R"({"id": 1, "name": "a"})", R"({"id": 1, "name": "a", "note": null})"}) {
        const auto probe = json::decodeBytes<Probe>(QByteArray(text));
        EXPECT_FALSE(probe.note.has_value()) << text;
    }
    Probe p;
    p.id = 3;
    // Text outside ASCII shows that the way to bytes and back keeps the characters.
    p.name = QStringLiteral("服务器");
    const Json written = json::encode(p);
    EXPECT_FALSE(written.contains("note"));
    // An empty text is still a value: the key is written as "" and not left out as it is for
    // nullopt.
    p.note = QStringLiteral("");
    EXPECT_EQ(json::encode(p).at("note"), Json(""));
    EXPECT_EQ(json::decodeBytes<Probe>(json::encodeBytes(p)).name, QStringLiteral("服务器"));
}

TEST(JsonRecord, DescriptionDrivesBothDirections)
{
    // Each field differs from its default ("sftp" rather than "ssh", ports not empty), so a field
    // that was dropped could not match by falling back to the default.
    test::expectRecordCoding(Probe{7, QStringLiteral("web"), QStringLiteral("n"), {22, 2222}});
    test::expectRecordCoding(Endpoint{QStringLiteral("h"), 22, 2022, QStringLiteral("sftp")});

    // Output is compact with keys in sorted order, whatever the field order.
    EXPECT_EQ(json::encodeBytes(Endpoint{QStringLiteral("h"), 22, std::nullopt, QStringLiteral("ssh")}),
              QByteArray(R"({"host":"h","port":"22","scheme":"ssh"})"));
}

TEST(JsonRecord, FieldsAreReadInOrderAndCustomRulesApply)
{
    struct Case {
        const char* name;
        const char* document;
        const char* error; // empty: decodes
    };
    // {"port": 22} breaks two rules, a missing host and a port that is no string. Host stands
    // first in fields(), so its error is the one reported. A default covers a missing or null key
    // but not a wrong type, as the scheme cases show.
    const Case cases[] = {
        {"first listed failure wins", R"({"port": 22})", "at.host: required key is missing"},
        {"custom codec", R"({"host": "h", "port": 22})", "at.port: expected a string, found number"},
        {"custom codec on an optional", R"({"host": "h", "port": "22", "fallbackPort": "0"})",
         "at.fallbackPort: expected a port number"},
        {"check after decoding", R"({"host": "  ", "port": "22"})", "at.host: empty host"},
        {"defaulted field of the wrong type", R"({"host": "h", "port": "22", "scheme": 1})",
         "at.scheme: expected a string, found number"},
        {"valid", R"({"host": " h ", "port": "22", "scheme": null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json document = json::parse(std::string_view(c.document));
        if (std::string_view(c.error).empty()) {
            // The extra parentheses keep the commas inside the braces from being taken as macro
            // arguments. The expected host is "h" because validated() trims " h ".
            EXPECT_EQ(json::decode<Endpoint>(document, "at"),
                      (Endpoint{QStringLiteral("h"), 22, std::nullopt, QStringLiteral("ssh")}));
            continue;
        }
        try {
            json::decode<Endpoint>(document, "at");
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            // Compares the whole message, which is the path, a colon and the problem, so a change
            // of wording in a codec shows up here.
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

TEST(JsonRecord, EnumerationsAreTheirExactText)
{
    EXPECT_EQ(json::encode(Shade::dark), Json("dark"));
    EXPECT_EQ(json::decode<Shade>(Json("light")), Shade::light);
    // The two table functions work on plain text, without a JSON value or a path.
    EXPECT_EQ(json::enumFromText(json::Codec<Shade>::cases, u"dark"), Shade::dark);
    EXPECT_EQ(json::enumText(json::Codec<Shade>::cases, Shade::light), QStringLiteral("light"));
    // Matching ignores neither case nor spaces, and a number is not taken as an index into the
    // table.
    for (const Json& refused : {Json("Dark"), Json(" dark"), Json(1)}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_THROW(json::decode<Shade>(refused, "shade"), DecodingError);
    }
    try {
        json::decode<Shade>(Json("dim"), "theme.shade");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string(error.what()), "theme.shade: unknown shade \"dim\"");
    }
}

TEST(Json, NumbersKeepTheirValue)
{
    // Integral floats are accepted for integers, up to the exact boundary.
    EXPECT_EQ(json::decode<int>(json::parse(std::string_view("22.0"))), 22);
    // Both int limits are exact as doubles, so a range check on the double has to include them.
    EXPECT_EQ(json::decode<int>(json::parse(std::string_view("2147483647.0"))), 2147483647);
    EXPECT_EQ(json::decode<int>(json::parse(std::string_view("-2147483648.0"))), -2147483648);
    // Plain conversions would wrap here: -1 to 4294967295 as an unsigned 32-bit value, and the
    // largest uint64 in the next line to -1 as an int64.
    EXPECT_THROW(json::decode<std::uint32_t>(Json(-1)), DecodingError);
    EXPECT_THROW(json::decode<std::int64_t>(Json(std::numeric_limits<std::uint64_t>::max())), DecodingError);
    // This is 2^63, one past the largest int64. That largest value itself rounds to 2^63 as a
    // double, so a check written as "not above the maximum" in doubles would accept it.
    EXPECT_THROW(json::decode<std::int64_t>(json::parse(std::string_view("9223372036854775808.0"))), DecodingError);

    // 64-bit integers survive a text round trip exactly (beyond a double's 2^53).
    for (const char* text : {"9007199254740993", "-9223372036854775808", "9223372036854775807"}) {
        // The first text is 2^53 + 1. Passing through a double would turn it into
        // 9007199254740992, so integers must not take that way.
        const auto value = json::decode<std::int64_t>(json::parse(std::string_view(text)));
        EXPECT_EQ(json::serialize(json::encode(value)).toStdString(), text);
    }
    const auto big = json::decode<std::uint64_t>(json::parse(std::string_view("18446744073709551615")));
    EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());

    // JSON has no notation for NaN, so encoding fails instead of writing some other value.
    EXPECT_THROW(json::encode(std::numeric_limits<double>::quiet_NaN()), EncodingError);
}

TEST(Json, ParseErrorsAreDecodingErrors)
{
    // Besides broken syntax, the list has an empty text, a number too large for a double, a byte
    // that is not UTF-8, and complete documents with something after them.
    for (const char* text : {"{", "[1,]", "", "1e400", "\"\xff\"", "[] x", "{} {}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(QByteArray(text)), DecodingError);
    }
    // A Json value can hold a string that is not UTF-8; the fault comes out when it is written, as
    // an EncodingError.
    EXPECT_THROW(json::serialize(Json(std::string("\xff"))), EncodingError);
}

// A reader that stopped at a NUL would take the document before it for the
// whole and never see what follows.
TEST(Json, ReadersRefuseANulAndWhateverFollowsIt)
{
    using namespace std::string_literals;
    // The s suffix builds each string with its full length. From a plain const char* the string
    // would end at the first NUL, and the part under test would be lost.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"a NUL after the document", "{\"a\":1}\0"s},
        {"more after a NUL", "{\"a\":1}\0{\"a\":2}"s},
        {"a NUL then garbage", "[1]\0\xff\xfe"s},
        {"a NUL inside a text", "{\"a\":\"x\0y\"}"s},
        {"a NUL between members", "{\"a\":1,\0\"b\":2}"s},
        {"a NUL before the document", "\0{}"s},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        EXPECT_THROW(json::parse(text), DecodingError);
        // The size is passed for the same reason: QByteArray made from the pointer alone would
        // stop at the NUL.
        EXPECT_THROW(json::parse(QByteArray(text.data(), qsizetype(text.size()))), DecodingError);
        EXPECT_THROW(json::parseStrict(text), DecodingError);
        // Reports a refusal by an empty optional, where the other readers throw.
        EXPECT_FALSE(json::parseIfValid(text).has_value());
        EXPECT_THROW(sjson::parse(QByteArrayView(text.data(), qsizetype(text.size()))), StrictJsonError);
    }
    // An escaped NUL is a text's character like any other.
    const Json escaped = json::parse(std::string_view(R"({"a":"x\u0000y"})"));
    EXPECT_EQ(escaped["a"].get<std::string>(), "x\0y"s);
}

namespace {

// nestedArrays(2, "1") gives [[1]]. With no inner text the innermost array is empty and still
// counts as a level. A negative count would become a huge size_t.
std::string nestedArrays(int levels, const std::string& inner = {})
{
    return std::string(size_t(levels), '[') + inner + std::string(size_t(levels), ']');
}

std::string nestedObjects(int levels)
{
    // Two levels give {"a":{"a":1}}. The number in the middle adds no level.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(size_t(levels), '}');
    return text;
}

} // namespace

// Copying or writing a document recurses once per level, so a reply nested
// tens of thousands of levels deep would overflow the stack after reading.
TEST(Json, ReadersRefuseDocumentsNestedPastTheBound)
{
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // Each branch is 511 deep and the outer array adds one, which makes exactly 512. The text
    // opens 1023 arrays in all, so a count that never went down would refuse it. The 511 has to
    // follow json::maximumDepth if that changes.
    const std::string twoBranches = "[" + nestedArrays(511) + "," + nestedArrays(511) + "]";
    // The array that is never closed has to fail with the depth message, not as an unfinished
    // text, so the bound must act while reading and not after the end is reached.
    const std::vector<Case> cases = {
        {"arrays at the bound", nestedArrays(json::maximumDepth), true},
        {"arrays one past", nestedArrays(json::maximumDepth + 1), false},
        {"objects at the bound", nestedObjects(json::maximumDepth), true},
        {"objects one past", nestedObjects(json::maximumDepth + 1), false},
        {"objects inside arrays one past", "[" + nestedObjects(json::maximumDepth) + "]", false},
        // Closing a container frees its level for the next sibling.
        {"two branches at the bound", twoBranches, true},
        {"two branches one past", "[" + twoBranches + "]", false},
        {"brackets inside a text", "[\"" + std::string(100000, '[') + "\"]", true},
        {"100,000 arrays", nestedArrays(100000), false},
        {"100,000 objects", nestedObjects(100000), false},
        {"100,000 arrays never closed", std::string(100000, '['), false},
    };
    // Lambdas without captures convert to plain function pointers, which puts both readers in one
    // table.
    const std::vector<std::pair<const char*, Json (*)(std::string_view)>> readers = {
        {"parse", [](std::string_view text) { return json::parse(text); }},
        {"parseStrict", [](std::string_view text) { return json::parseStrict(text); }},
    };
    for (const auto& c : cases) {
        for (const auto& [readerName, read] : readers) {
            SCOPED_TRACE(std::string(c.name) + ", " + readerName);
            if (c.readable) {
                const Json document = read(c.text);
                // Copying and then writing walks all levels, which a document at the bound has to
                // survive. The texts are already compact, so the output equals the input.
                const Json copy = document;
                EXPECT_EQ(json::serialize(copy).toStdString(), c.text);
            } else {
                try {
                    read(c.text);
                    ADD_FAILURE() << "read";
                } catch (const DecodingError& error) {
                    // The depth error concerns the document as a whole, so it carries no path.
                    EXPECT_EQ(error.path(), "");
                    EXPECT_EQ(error.problem(), "not valid JSON: nested more than 512 levels deep");
                }
            }
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::parseIfValid(c.text).has_value(), c.readable);
    }
}

TEST(Json, BinaryDataIsBase64)
{
    // The length is given because the data begins with a NUL byte; without it the array would be
    // empty.
    const QByteArray bytes("\x00\x01\xfe\xff", 4);
    EXPECT_EQ(json::encode(bytes), Json("AAH+/w=="));
    EXPECT_EQ(json::decode<QByteArray>(Json("AAH+/w==")), bytes);
    EXPECT_THROW(json::decode<QByteArray>(Json("not base64!"), "blob"), DecodingError);
}

TEST(Json, ArrayElementTextsAreTheStoredBytes)
{
    struct Case {
        const char* text;
        std::optional<std::vector<QByteArray>> elements;
    };
    using List = std::vector<QByteArray>;
    // An element keeps its bytes, including spaces inside it and the final zero of 2.50, while
    // spaces around it are dropped. Brackets, commas and escaped quotes within a string must not
    // end an element. Text that is no valid array yields nullopt, whereas an empty array yields an
    // empty list.
    const Case cases[] = {
        {"[]", List{}},
        {" \n[ ] ", List{}},
        {"[1,2.50 , -3e2]", List{"1", "2.50", "-3e2"}},
        {"[ {\"a\" : [1, {\"b\":\"]}\"}] } ,\"x\\\"],\" ]", List{"{\"a\" : [1, {\"b\":\"]}\"}] }", "\"x\\\"],\""}},
        {"[\"\\\\\",[[]],null]", List{"\"\\\\\"", "[[]]", "null"}},
        {"{\"a\":1}", std::nullopt},
        {"\"[1]\"", std::nullopt},
        {"[1,]", std::nullopt},
        {"[1] x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto elements = json::arrayElementTexts(QByteArray(c.text));
        EXPECT_EQ(elements, c.elements);
        if (elements) {
            // Joined again they form the same array.
            EXPECT_EQ(json::parse(json::joinArrayElementTexts(*elements)), json::parse(QByteArray(c.text)));
        }
    }
}

TEST(Date, ReferenceSecondsRoundTripExactly)
{
    EXPECT_EQ(Date::fromReferenceSeconds(0).toDateTime(),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // From 1970 to 2001 there are 31 years with 8 leap days: 11323 days of 86400 seconds, or
    // 978307200. Earlier dates are negative.
    EXPECT_EQ(Date::fromDateTime(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)).referenceSeconds(),
              -978307200.0);

    // Through JSON text: the number with its fraction comes back bit for bit.
    for (double seconds : {0.0, 1.5, 723456789.123456789, -12.25, 1e-9}) {
        const Date date = Date::fromReferenceSeconds(seconds);
        const Json written = json::parse(json::serialize(json::encode(date)));
        EXPECT_TRUE(written.is_number());
        EXPECT_EQ(json::decode<Date>(written), date) << seconds;
    }

    // Through QDateTime: every millisecond survives, not one less (near 1970
    // half of them used to come back a millisecond early).
    const qint64 now = QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20), Qt::UTC).toMSecsSinceEpoch();
    // A millisecond such as -978307199.999 has no exact double, so the way back has to round to
    // the nearest; cutting off the fraction could land one lower.
    for (const qint64 start : {qint64(0), now}) {
        for (qint64 ms = start; ms < start + 2000; ++ms) {
            const QDateTime dateTime = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
            // ASSERT ends the test at the first wrong millisecond instead of printing up to 4000
            // failures.
            ASSERT_EQ(Date::fromDateTime(dateTime).toDateTime(), dateTime) << ms;
        }
    }
    EXPECT_THROW(json::decode<Date>(Json("2001-01-01"), "created"), DecodingError);
}
