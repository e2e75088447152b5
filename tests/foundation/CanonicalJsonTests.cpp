/*
 * Checks the JSON reader and writer and the date text against exact expected output. Strict
 * parsing is compared with the lenient one on duplicate members, and canonical output is compared
 * byte for byte and by reading it back. The date tests cover both directions and use one fixed
 * moment, which the accepted spellings must all give.
 */
#include "foundation/Date.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

TEST(StrictJsonTest, RefusesAMemberNamedTwiceAtAnyDepth)
{
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"x":{"b":true,"c":1,"b":false}})", "duplicate key \"b\""},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate key \"k\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A plain EXPECT_THROW could not look at the problem text, which has to name the repeated
        // key.
        try {
            json::parseStrict(QByteArray(c.text));
            ADD_FAILURE() << "read a duplicate member";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.problem(), c.problem);
        }
        // The lenient reader keeps the last one, as nlohmann's own does.
        EXPECT_EQ(json::parse(QByteArray(c.text)), Json::parse(c.text));
    }
    // The same name in sibling objects is no duplicate.
    EXPECT_NO_THROW(json::parseStrict(QByteArray(R"({"a":{"k":1},"b":{"k":2}})")));
    // Input that breaks off is reported with the same error type as a duplicate.
    EXPECT_THROW(json::parseStrict(QByteArray("{\"a\":")), DecodingError);
}

TEST(StrictJsonTest, KeepsSixtyFourBitIntegersExact)
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would give
    // ...992. The other two are the ends of the unsigned and signed 64-bit ranges.
    const QByteArray text = R"({"max":18446744073709551615,"min":-9223372036854775808,"odd":9007199254740993})";
    const Json value = json::parseStrict(text);
    EXPECT_EQ(value["odd"].get<std::int64_t>(), 9007199254740993LL);
    EXPECT_EQ(value["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(value["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // The input already has its keys in order (max, min, odd) and no spaces, so writing it must
    // give the same bytes.
    EXPECT_EQ(json::canonicalSerialize(value), text);
}

TEST(StrictJsonTest, NamesTheFirstMemberOutsideTheAllowedSet)
{
    const Json value = json::parse(QByteArray(R"({"kind":1,"zeta":2,"extra":3})"));
    EXPECT_EQ(json::firstKeyOutside(value, {"kind", "zeta"}), "extra");
    EXPECT_EQ(json::firstKeyOutside(value, {"kind", "zeta", "extra"}), std::nullopt);
    EXPECT_EQ(json::firstKeyOutside(value, {"Kind", "zeta", "extra"}), "kind"); // exact comparison
}

TEST(CanonicalJsonTest, WritesTheCanonicalBytes)
{
    Json value = Json::object();
    // Doubles with a whole value lose their fraction: 2.0 is written as 2 and -3.0 as -3. Very
    // large and very small ones keep an exponent.
    value["zeta"] = Json::array({1.5, 2.0, -3.0, 0.1, 1e300, 1e16, 5e-324});
    value["alpha"] = "a/b \u00E9\u4E2D \"q\" \\ \x01";
    value["mid"] = Json::object({{"y", nullptr}, {"x", true}, {"n", 42}, {"u", 18446744073709551615ULL}});
    value["empty"] = Json::object();
    EXPECT_EQ(json::canonicalSerialize(value),
              QByteArray(R"({"alpha":"a\/b )") + "\xC3\xA9\xE4\xB8\xAD" + R"( \"q\" \\ \u0001","empty":{},)"
                  + R"("mid":{"n":42,"u":18446744073709551615,"x":true,"y":null},)"
                  + R"("zeta":[1.5,2,-3,0.1,1e+300,1e+16,5e-324]})");
}

TEST(CanonicalJsonTest, DoublesReadBackExactly)
{
    // Includes fractions without an exact binary form, 2^53 and the largest finite double, where a
    // digit too few would read back as a neighbour.
    for (const double d : {0.1, 1.0 / 3.0, 123456.789, -2.5e-8, 9007199254740992.0, 1.7976931348623157e308}) {
        const QByteArray text = json::canonicalSerialize(Json(d));
        EXPECT_EQ(json::parse(text).get<double>(), d) << text.constData();
    }
}

TEST(CanonicalJsonTest, RefusesWhatJsonCannotHold)
{
    EXPECT_THROW(json::canonicalSerialize(Json(std::numeric_limits<double>::infinity())), EncodingError);
    EXPECT_THROW(json::canonicalSerialize(Json(std::nan(""))), EncodingError);
    // The byte 0xFF cannot occur in UTF-8, so the string has no valid JSON form.
    EXPECT_THROW(json::canonicalSerialize(Json(std::string("\xFF"))), EncodingError);
}

TEST(InternetDateTimeTest, WritesUtcWithWholeSeconds)
{
    // Seconds count from 2001-01-01 UTC: 762509730 is 8825 days (to 2025-03-01) and 29730 seconds,
    // which is 08:15:30.
    const Date date = Date::fromReferenceSeconds(762509730.0); // 2025-03-01T08:15:30Z
    EXPECT_EQ(internetDateTimeText(date), QStringLiteral("2025-03-01T08:15:30Z"));
    // A fraction is cut off, not rounded up: 30.999 seconds stay 30.
    EXPECT_EQ(internetDateTimeText(date.addingSeconds(0.999)), QStringLiteral("2025-03-01T08:15:30Z"));
    // Before the reference date the cut still goes to the earlier second; cutting towards zero
    // would give midnight of 2001-01-01.
    EXPECT_EQ(internetDateTimeText(Date::fromReferenceSeconds(-0.5)), QStringLiteral("2000-12-31T23:59:59Z"));
}

TEST(InternetDateTimeTest, ReadsOnlyTheStrictForm)
{
    const Date utc = Date::fromReferenceSeconds(762509730.0);
    // The offsets are subtracted to reach UTC: 16:15:30 less 8:00 and 02:45:30 plus 5:30 are both
    // 08:15:30. Each refused text breaks one rule, such as a missing colon in the offset, a day
    // that February lacks, or hour 24.
    const struct {
        const char* text;
        std::optional<Date> expected;
    } cases[] = {
        {"2025-03-01T08:15:30Z", utc},
        {"2025-03-01T16:15:30+08:00", utc},
        {"2025-03-01T02:45:30-05:30", utc},
        {"2025-03-01 08:15:30Z", std::nullopt},
        {"2025-03-01T08:15:30.5Z", std::nullopt},
        {"2025-03-01T08:15:30", std::nullopt},
        {"2025-03-01T08:15:30+0800", std::nullopt},
        {"2025-02-30T08:15:30Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-3-01T08:15:30Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseInternetDateTime(QString::fromLatin1(c.text)), c.expected);
    }
}

} // namespace
} // namespace tw
