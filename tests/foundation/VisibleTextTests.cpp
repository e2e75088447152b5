// Texts from outside shown so that nothing hides in them: which characters
// become markers under which options, where a line is kept left to right,
// the marker ranges a view draws apart, and the suspect words named.

#include "foundation/VisibleText.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

QString fromUcs4(std::u32string_view text)
{
    return QString::fromUcs4(text.data(), qsizetype(text.size()));
}

const QString lro = QString(QChar(0x202D));
const QString pdf = QString(QChar(0x202C));

TEST(VisibleTextTest, CharactersThatDrawNothingBecomeCountedMarkers)
{
    struct Case {
        const char* name;
        QString text;
        VisibleTextOptions options;
        QString shown;
    };
    const Case cases[] = {
        {"plain ASCII is left alone", QStringLiteral("restart nginx  (twice)"), {}, QStringLiteral("restart nginx  (twice)")},
        {"Chinese prose is left alone", QStringLiteral("重启 nginx 以加载新配置"), {}, QStringLiteral("重启 nginx 以加载新配置")},
        {"line feeds stay line breaks", QStringLiteral("a\nb"), {}, QStringLiteral("a\nb")},
        {"a bidi override that turns the rest around", fromUcs4(U"harmless \u202Emr- fr\u202C"), {},
         QStringLiteral("harmless [不可见 U+202E×1]mr- fr[不可见 U+202C×1]")},
        {"a zero-width run is counted", fromUcs4(U"docker ps\u200B\u200B\u200B; id"), {},
         QStringLiteral("docker ps[不可见 U+200B×3]; id")},
        {"variation selectors and Khmer and Mongolian fillers draw nothing",
         fromUcs4(U"ok\uFE0F\U000E0100\u17B4\u180B"), {},
         QStringLiteral("ok[不可见 U+FE0F×1][不可见 U+E0100×1][不可见 U+17B4×1][不可见 U+180B×1]")},
        {"a carriage return would move the line back", QStringLiteral("safe\rrm -rf /"), {},
         QStringLiteral("safe[不可见 U+000D×1]rm -rf /")},
        {"other spaces and the Hangul filler are named", fromUcs4(U"a\u00A0b\u3000c\u3164d"), {},
         QStringLiteral("a[空白 U+00A0×1]b[空白 U+3000×1]c[不可见 U+3164×1]d")},
        {"private use and unassigned", fromUcs4(U"x\uE000y\u0378"), {},
         QStringLiteral("x[不可见 U+E000×1]y[不可见 U+0378×1]")},
        {"a lone surrogate", QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y"), {},
         QStringLiteral("x[不可见 U+D800×1]y")},
        {"a tab is marked in prose", QStringLiteral("a\tb"), {}, QStringLiteral("a[制表符×1]b")},
        {"a tab is kept in a file's content", QStringLiteral("a\tb\u200B"), {.keepTabs = true},
         QStringLiteral("a\tb[不可见 U+200B×1]")},
        {"a name keeps to one row", QStringLiteral("web-01\nweb-02"), {.markLineFeeds = true},
         QStringLiteral("web-01[不可见 U+000A×1]web-02")},
        {"only a line with a right-to-left letter is overridden", fromUcs4(U"ls\n\u05D0\u05D1 c"), {},
         QStringLiteral("ls\n") + lro + fromUcs4(U"\u05D0\u05D1 c") + pdf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visibleText(c.text, c.options), c.shown) << c.name;
}

TEST(VisibleTextTest, MarkerRangesCoverExactlyTheMarkers)
{
    QList<std::pair<qsizetype, qsizetype>> markers{{1, 2}};
    EXPECT_EQ(visibleText(QStringLiteral("plain"), {}, &markers), QStringLiteral("plain"));
    EXPECT_TRUE(markers.isEmpty()) << "earlier ranges are cleared";

    // Markers on two lines, the second overridden left to right: the
    // ranges count the override character too.
    const QString shown =
        visibleText(fromUcs4(U"[不可见 U+200B×1]\u200B\n\u05D0\u200D\u05D1"), {}, &markers);
    ASSERT_EQ(markers.size(), 2);
    EXPECT_EQ(shown.mid(markers[0].first, markers[0].second - markers[0].first), QStringLiteral("[不可见 U+200B×1]"));
    EXPECT_EQ(markers[0].first, 14) << "the text that only reads like a marker is not one";
    EXPECT_EQ(shown.mid(markers[1].first, markers[1].second - markers[1].first), QStringLiteral("[不可见 U+200D×1]"));
    EXPECT_EQ(shown.at(markers[1].first - 2), QChar(0x202D));
}

TEST(VisibleTextTest, SuspectWordsAreNamedCharacterByCharacter)
{
    EXPECT_TRUE(suspectWordTexts(QStringLiteral("/etc/nginx/sites-enabled/default")).isEmpty());
    EXPECT_TRUE(suspectWordTexts(QStringLiteral("/srv/报告/2026年 월간.txt")).isEmpty())
        << "Latin goes with Han and Hangul";

    const QStringList lookalike = suspectWordTexts(fromUcs4(U"/home/deploy/g\u0456thub.com/id_rsa.pub"));
    ASSERT_EQ(lookalike.size(), 1);
    EXPECT_TRUE(lookalike[0].contains(QStringLiteral("U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I")))
        << lookalike[0].toStdString();
    EXPECT_TRUE(lookalike[0].contains(QStringLiteral("看似 ASCII 字符，实际不是")));
    EXPECT_TRUE(lookalike[0].contains(lro + fromUcs4(U"g\u0456thub")));
}

} // namespace
