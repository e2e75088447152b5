#include "foundation/UnicodeCharacters.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Kind = UnicodeCharacterKind;

TEST(UnicodeCharacters, EveryCharacterFallsInTheKindUnicodesTablesGiveIt)
{
    const struct {
        char32_t c;
        Kind kind;
    } cases[] = {
        {U'a', Kind::visible},
        {0x0456, Kind::visible}, // Cyrillic і: visible, judged by the word checks
        {0x05D0, Kind::visible}, // Hebrew alef
        {0x4E2D, Kind::visible},
        {0x1F600, Kind::visible},
        {U' ', Kind::whiteSpace},
        {0x00A0, Kind::whiteSpace},
        {0x2007, Kind::whiteSpace},
        {0x202F, Kind::whiteSpace},
        {0x3000, Kind::whiteSpace},
        {0x2028, Kind::whiteSpace},
        {0x1680, Kind::whiteSpace},
        {0x2800, Kind::filler}, // braille pattern blank
        {0x16FE4, Kind::filler},
        {0x2422, Kind::visible}, // BLANK SYMBOL draws a mark
        // Draw nothing and are neither control nor format characters.
        {0xFE0F, Kind::defaultIgnorable},
        {0xFE00, Kind::defaultIgnorable},
        {0xE0100, Kind::defaultIgnorable},
        {0x17B4, Kind::defaultIgnorable},
        {0x17B5, Kind::defaultIgnorable},
        {0x180B, Kind::defaultIgnorable},
        {0x180D, Kind::defaultIgnorable},
        {0x034F, Kind::defaultIgnorable},
        {0x115F, Kind::defaultIgnorable},
        {0x3164, Kind::defaultIgnorable},
        {0xFFA0, Kind::defaultIgnorable},
        {0x200E, Kind::bidiControl},
        {0x202E, Kind::bidiControl},
        {0x2067, Kind::bidiControl},
        {0x061C, Kind::bidiControl},
        {0x200B, Kind::format},
        {0x200D, Kind::format},
        {0x00AD, Kind::format},
        {0xFEFF, Kind::format},
        {0xE0041, Kind::format}, // tag letter
        {U'\t', Kind::control},
        {U'\n', Kind::control},
        {U'\r', Kind::control},
        {0x001B, Kind::control},
        {0x007F, Kind::control},
        {0x0085, Kind::control},
        {0x009B, Kind::control},
        {0xE000, Kind::privateUse},
        {0xF8FF, Kind::privateUse},
        {0x100000, Kind::privateUse},
        {0xD800, Kind::surrogate},
        {0xDFFF, Kind::surrogate},
        {0x0378, Kind::unassigned},
        {0xFDD0, Kind::unassigned}, // noncharacter
        {0xFFFF, Kind::unassigned},
        {0x2065, Kind::unassigned}, // unassigned although default-ignorable
        {0x10FFFF, Kind::unassigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(unicodeCodePointText(c.c).toStdString());
        EXPECT_EQ(unicodeCharacterKind(c.c), c.kind);
    }
    EXPECT_FALSE(isInvisibleKind(Kind::filler));
    EXPECT_FALSE(isInvisibleKind(Kind::whiteSpace));
    EXPECT_TRUE(isInvisibleKind(Kind::defaultIgnorable));
    EXPECT_TRUE(isInvisibleKind(Kind::unassigned));
}

TEST(UnicodeCharacters, NamesComeFromTheCharacterDatabase)
{
    EXPECT_EQ(unicodeCharacterTitle(0x0456), QStringLiteral("U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I"));
    EXPECT_EQ(unicodeCharacterTitle(0xFE0F), QStringLiteral("U+FE0F VARIATION SELECTOR-16"));
    EXPECT_EQ(unicodeCharacterTitle(0xE0100), QStringLiteral("U+E0100 VARIATION SELECTOR-17"));
    // Without a name, the database's label.
    EXPECT_EQ(unicodeCharacterTitle(U'\r'), QStringLiteral("U+000D <control-000D>"));
    EXPECT_EQ(unicodeCharacterTitle(0xE000), QStringLiteral("U+E000 <private use area-E000>"));
    EXPECT_EQ(unicodeCharacterTitle(0x0378), QStringLiteral("U+0378 <unassigned-0378>"));
    EXPECT_EQ(unicodeCodePointText(0x9), QStringLiteral("U+0009"));
}

TEST(UnicodeCharacters, WordsThatPassForWhatTheyAreNotAreNamedWithTheirSuspects)
{
    using W = UnicodeSuspectWord;
    const struct {
        const char* name;
        QString text;
        // The suspect word's text, its reasons that must be set, and its
        // suspects; an empty word: nothing is suspect.
        QString word;
        unsigned reasons;
        std::vector<char32_t> suspects;
    } cases[] = {
        {"Cyrillic і in a host name", QStringLiteral("git clone https://g\u0456thub.com/x"),
         QStringLiteral("g\u0456thub"), W::mixedScripts | W::asciiLookalike, {0x0456}},
        {"Cyrillic г for r", QStringLiteral("cu\u0433l -s x"), QStringLiteral("cu\u0433l"),
         W::mixedScripts, {0x0433}},
        {"Greek ο in a command", QStringLiteral("ech\u03BF hi"), QStringLiteral("ech\u03BF"),
         W::mixedScripts | W::asciiLookalike, {0x03BF}},
        // One script, but every letter reads as ASCII.
        {"whole-script look-alike", QStringLiteral("ping \u0440\u0430\u0443"), QStringLiteral("\u0440\u0430\u0443"),
         W::asciiLookalike, {0x0440, 0x0430, 0x0443}},
        {"division slashes", QStringLiteral("rm -rf \u2215tmp\u2215x"), QStringLiteral("\u2215tmp\u2215x"),
         W::asciiLookalike, {0x2215}},
        {"dotless i in Latin", QStringLiteral("cat /etc/l\u0131nux"), QStringLiteral("l\u0131nux"),
         W::asciiLookalike, {0x0131}},
        {"digits of two systems", QStringLiteral("sleep 1\u0663"), QStringLiteral("1\u0663"), W::mixedNumbers,
         {0x0663}},
        {"Latin and Hebrew in one word", QStringLiteral("a\u05E9b"), QStringLiteral("a\u05E9b"), W::mixedScripts,
         {0x05E9}},
        // Chinese, Japanese and Korean names with Latin pass.
        {"Latin with Han", QStringLiteral("cat /srv/nginx\u914D\u7F6E.conf"), QString(), 0, {}},
        {"Latin with Kana and Han", QStringLiteral("ls \u65E5\u672C\u8A9E\u30C6\u30B9\u30C8abc"), QString(), 0, {}},
        {"Latin with Hangul", QStringLiteral("ls \uD55C\uAD6D\uC5B4abc"), QString(), 0, {}},
        {"Chinese text with fullwidth comma", QStringLiteral("echo \"\u4F60\u597D\uFF0C\u4E16\u754C\""), QString(), 0,
         {}},
        {"Hebrew alone", QStringLiteral("echo \u05E9\u05DC\u05D5\u05DD"), QString(), 0, {}},
        {"accented Latin", QStringLiteral("echo caf\u00E9"), QString(), 0, {}},
        {"ASCII", QStringLiteral("docker ps ; id"), QString(), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<UnicodeSuspectWord> found = unicodeSuspectWords(c.text);
        if (c.word.isEmpty()) {
            EXPECT_TRUE(found.empty()) << c.text.mid(found.empty() ? 0 : found[0].start).toStdString();
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(c.text.mid(found[0].start, found[0].length), c.word);
        EXPECT_EQ(found[0].reasons & c.reasons, c.reasons) << found[0].reasons;
        EXPECT_EQ(found[0].suspects, c.suspects);
    }
    // Each word on its own: two suspects, in order.
    const std::vector<UnicodeSuspectWord> two = unicodeSuspectWords(QStringLiteral("g\u0456t pu\u0455h"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].suspects, std::vector<char32_t>{0x0456});
    EXPECT_EQ(two[1].suspects, std::vector<char32_t>{0x0455});
}

// What an ASCII reader takes a character for, whether it is a letter of the
// East Asian scripts, and whether a mark stands on a letter of its script.
TEST(UnicodeCharacters, LookAlikesLettersAndMarksFollowUnicodesTables)
{
    const struct {
        char32_t c;
        QString looksLike;
        bool eastAsianLetter;
    } characters[] = {
        {0xFF1B, QStringLiteral(";"), false}, // fullwidth semicolon, by NFKC
        {0xFF5C, QStringLiteral("|"), false},
        {0xFF1E, QStringLiteral(">"), false},
        {0xFF0F, QStringLiteral("/"), false},
        {0xFF0E, QStringLiteral("."), false},
        {0xFF52, QStringLiteral("r"), false}, // fullwidth r
        {0x00A0, QStringLiteral(" "), false},
        {0x3000, QStringLiteral(" "), false},
        {0x0456, QStringLiteral("i"), false}, // by the confusable skeleton
        {0x0430, QStringLiteral("a"), false},
        {0x2215, QStringLiteral("/"), false},
        {0x0138, QString(), false},           // kra: in neither table
        {0x1E47, QString(), false},           // n with dot below
        {0x4E2D, QString(), true},
        {0x3042, QString(), true},            // hiragana a
        {0x30D5, QString(), true},            // katakana fu
        {0x30FC, QString(), true},            // prolonged sound mark, of both kana
        {0xFF8C, QString(), true},            // halfwidth katakana fu
        {0xD55C, QString(), true},            // hangul han
        {0x3001, QString(), false},           // ideographic comma
        {0xFF11, QStringLiteral("1"), false}, // fullwidth digit
        {U'a', QString(), false},
    };
    for (const auto& c : characters) {
        SCOPED_TRACE(unicodeCharacterTitle(c.c).toStdString());
        EXPECT_EQ(unicodeAsciiLookalike(c.c), c.looksLike);
        EXPECT_EQ(isEastAsianLetter(c.c), c.eastAsianLetter);
    }
    const struct {
        char32_t mark;
        char32_t base;
        bool fits;
    } marks[] = {
        {0x0301, U'e', true},     {0x0301, 0x0435, true}, {0x0323, U'n', true},  {0x0338, U' ', false},
        {0x0338, U'/', false},    {0x0338, U'1', false},  {0x093E, 0x0915, true}, {0x093E, U'a', false},
        {0x0E48, 0x0E17, true},   {0x3099, 0x30AB, true}, {0x3099, U'a', false},  {0x05B8, 0x05D0, true},
    };
    for (const auto& m : marks) {
        SCOPED_TRACE(unicodeCharacterTitle(m.mark).toStdString() + " on " + unicodeCharacterTitle(m.base).toStdString());
        EXPECT_TRUE(isCombiningMark(m.mark));
        EXPECT_EQ(markFitsBase(m.mark, m.base), m.fits);
    }
    // A Kangxi radical is a symbol, not a letter.
    EXPECT_FALSE(isEastAsianLetter(0x2F00));
    EXPECT_FALSE(isCombiningMark(U'a'));
    EXPECT_FALSE(isCombiningMark(0xFF1B));
}

} // namespace
} // namespace tw
