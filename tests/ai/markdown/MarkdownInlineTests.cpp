// Inline markup of block texts: what is shown and which stretches are styled.

#include "ai/markdown/MarkdownInline.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tw {
namespace {

using S = MarkdownInlineSpan;

struct Case {
    const char* name;
    QString markdown;
    QString text;
    QList<MarkdownInlineSpan> spans;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InlineCases : public testing::TestWithParam<Case> {};

TEST_P(InlineCases, givesTextAndSpans)
{
    const Case& c = GetParam();
    const MarkdownInlineText parsed = MarkdownInlineText::parse(c.markdown);
    EXPECT_EQ(parsed.text, c.text);
    ASSERT_EQ(parsed.spans.size(), c.spans.size()) << parsed.text.toStdString();
    for (qsizetype i = 0; i < c.spans.size(); ++i) {
        EXPECT_EQ(parsed.spans[i].start, c.spans[i].start) << i;
        EXPECT_EQ(parsed.spans[i].length, c.spans[i].length) << i;
        EXPECT_EQ(parsed.spans[i].styles, c.spans[i].styles) << i;
        EXPECT_EQ(parsed.spans[i].target, c.spans[i].target) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Markup, InlineCases,
    testing::Values(
        Case{"plain", QStringLiteral("磁盘 80%"), QStringLiteral("磁盘 80%"), {}},
        Case{"strongAndEmphasis", QStringLiteral("a **b** *c* _d_"), QStringLiteral("a b c d"),
             {{2, 1, S::strong, {}}, {4, 1, S::emphasis, {}}, {6, 1, S::emphasis, {}}}},
        Case{"nested", QStringLiteral("**a *b***"), QStringLiteral("a b"),
             {{0, 2, S::strong, {}}, {2, 1, S::strong | S::emphasis, {}}}},
        Case{"strike", QStringLiteral("~~old~~ new"), QStringLiteral("old new"), {{0, 3, S::strikethrough, {}}}},
        // Markup characters inside a code span stay as typed.
        Case{"codeSpan", QStringLiteral("run `rm **x**` now"), QStringLiteral("run rm **x** now"),
             {{4, 8, S::code, {}}}},
        Case{"doubleBacktick", QStringLiteral("``a ` b``"), QStringLiteral("a ` b"), {{0, 5, S::code, {}}}},
        Case{"unclosedBacktick", QStringLiteral("a `b"), QStringLiteral("a `b"), {}},
        Case{"link", QStringLiteral("see [docs](https://example.com/a?b=1) now"), QStringLiteral("see docs now"),
             {{4, 4, S::link, QStringLiteral("https://example.com/a?b=1")}}},
        Case{"linkWithTitleAndStrong", QStringLiteral("[**x**](http://h \"t\")"), QStringLiteral("x"),
             {{0, 1, S::strong | S::link, QStringLiteral("http://h")}}},
        Case{"autolink", QStringLiteral("<https://h/x>"), QStringLiteral("https://h/x"),
             {{0, 11, S::link, QStringLiteral("https://h/x")}}},
        Case{"notALink", QStringLiteral("[a] (b) <c d>"), QStringLiteral("[a] (b) <c d>"), {}},
        Case{"escapes", QStringLiteral("\\*a\\* \\`b\\`"), QStringLiteral("*a* `b`"), {}},
        // An underscore inside a word is a character.
        Case{"snakeCase", QStringLiteral("max_open_files"), QStringLiteral("max_open_files"), {}},
        Case{"lonelyStars", QStringLiteral("2 * 3 * 4"), QStringLiteral("2 * 3 * 4"), {}}));

// Many openers without closers stay linear (each kind is searched once).
TEST(MarkdownInline, unclosedOpenersStayCheap)
{
    QString text;
    for (int i = 0; i < 20000; ++i)
        text += QStringLiteral("*a _b ~~c ");
    const MarkdownInlineText parsed = MarkdownInlineText::parse(text);
    EXPECT_EQ(parsed.text, text);
}

} // namespace
} // namespace tw
