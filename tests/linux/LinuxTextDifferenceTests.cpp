// The overwrite preview's line difference: output form, order, and every
// budget at its edge.

#include "linux/files/LinuxTextDifference.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// This takes 43 bytes in UTF-8, because each of the eleven Chinese characters needs three. They
// count towards the byte budget.
const QString header = QStringLiteral("--- 远程原文件\n+++ 本地冻结候选\n");
const QString tooLarge = QStringLiteral("文件超过 256 KiB，无法显示文本差异；将按完整内容 SHA256 核验。");
const QString notText = QStringLiteral("文件不是无 NUL 的有效 UTF-8 文本，无法显示文本差异；将按完整内容 SHA256 核验。");
const QString tooManyLines = QStringLiteral("文本行数超过预览预算，无法显示逐行差异；完整内容 SHA256 仍会核验。");
const QString cut = QStringLiteral("差异预览已截断；批准适用于显示的完整内容摘要。");
// Shown in place of a difference, not as an explanation.
const QString same = QStringLiteral("文件内容相同。");

// Numbers start at 1 and each line ends in a line feed: a count of 2 with prefix "l" gives
// "l1\nl2\n".
QByteArray numberedLines(int count, const char* prefix)
{
    QByteArray text;
    for (int i = 1; i <= count; ++i)
        text += prefix + QByteArray::number(i) + '\n';
    return text;
}

TEST(LinuxTextDifference, ShowsOnlyChangedLinesRemovalsFirstUnderItsBudgets)
{
    // The budget is 65536 bytes, header included. A first line of 65489 characters adds "+1 " and
    // a line feed, so 43 + 3 + 65489 + 1 is exactly 65536; one character more and just the header
    // is left.
    EXPECT_EQ(header.toUtf8().size(), 43);
    // The same letter as two code points and as one: the bytes differ, but the texts count as
    // equal.
    const QByteArray decomposed = QStringLiteral("e\u0301\n").toUtf8();
    const QByteArray composed = QStringLiteral("\u00e9\n").toUtf8();
    const QByteArray longLine(65490, 'x');
    const struct {
        const char* name;
        std::optional<QByteArray> original;
        std::optional<QByteArray> candidate;
        LinuxTextDifference expected;
    } cases[] = {
        {"one line changed", QByteArray("a\nb\n"), QByteArray("a\nc\n"), {header + "-2 b\n+2 c\n", std::nullopt}},
        {"new file without final line feed", QByteArray(), QByteArray("x\ny"), {header + "-1 \n+1 x\n+2 y\n", std::nullopt}},
        {"new file with final line feed", QByteArray(), QByteArray("x\n"), {header + "+1 x\n", std::nullopt}},
        {"identical", QByteArray("a\n"), QByteArray("a\n"), {same, std::nullopt}},
        {"canonically equivalent", decomposed, composed, {same, std::nullopt}},
        {"CRLF stays part of its line", QByteArray("a\r\nb\n"), QByteArray("a\nb\n"), {header + "-1 a\r\n+1 a\n", std::nullopt}},
        {"original over the byte budget", std::nullopt, QByteArray("a"), {QString(), tooLarge}},
        {"size is checked before NUL", QByteArray("a\0b", 3), std::nullopt, {QString(), tooLarge}},
        {"NUL in the candidate", QByteArray("a"), QByteArray("a\0", 2), {QString(), notText}},
        {"invalid UTF-8 in the original", QByteArray("\xc3\x28"), QByteArray("a"), {QString(), notText}},
        {"2000 lines and a final line feed", QByteArray(), numberedLines(2000, ""), {QString(), tooManyLines}},
        {"first line one byte over the byte budget", QByteArray(), longLine + '\n', {header, cut}},
        {"first line exactly at the byte budget", QByteArray(), longLine.left(65489) + '\n',
         {header + "+1 " + QString::fromLatin1(longLine.left(65489)) + "\n", std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildTextDifference(c.original, c.candidate), c.expected) << c.name;
}

TEST(LinuxTextDifference, LineAndChangeBudgetsAtTheirEdges)
{
    // 1999 lines and a final line feed make 2000 lines: shown in full.
    QByteArray edited = numberedLines(1999, "l");
    edited.replace("l1999\n", "x\n");
    // A removed line carries its number in the original, an added one its number in the candidate.
    EXPECT_EQ(buildTextDifference(edited, numberedLines(1999, "l")),
              (LinuxTextDifference{header + "-1999 x\n+1999 l1999\n", std::nullopt}));

    // 250 changed lines: 200 shown after the header, removals first.
    const LinuxTextDifference many = buildTextDifference(numberedLines(125, "old"), numberedLines(125, "new"));
    EXPECT_EQ(many.explanation, cut);
    const QStringList lines = many.difference.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two header lines plus 200 changes: all 125 removals, then the first 75 additions.
    ASSERT_EQ(lines.size(), 202);
    EXPECT_EQ(lines.at(2), QStringLiteral("-1 old1"));
    EXPECT_EQ(lines.at(126), QStringLiteral("-125 old125"));
    EXPECT_EQ(lines.at(127), QStringLiteral("+1 new1"));
    EXPECT_EQ(lines.last(), QStringLiteral("+75 new75"));

    // Minimal: one line inserted in the middle of many equal ones.
    QByteArray before = numberedLines(1000, "same");
    QByteArray after = before;
    after.insert(before.indexOf("same500\n"), "added\n");
    // The 501 lines after the insertion all move down by one, yet none of them is reported.
    EXPECT_EQ(buildTextDifference(before, after), (LinuxTextDifference{header + "+500 added\n", std::nullopt}));
}

} // namespace
} // namespace tw::test
