// The Markdown block parser: each case is a text and the blocks it must give.
// The cases group the rules (paragraphs, code fences, headings, dividers,
// quotes, list items, tables) and the precedence between them.

#include "ai/markdown/MarkdownBlocks.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tw {

void PrintTo(const MarkdownBlock& block, std::ostream* os)
{
    static const char* const kinds[] = {"paragraph", "heading", "code", "quote", "listItem", "table", "divider"};
    *os << kinds[int(block.kind)] << "(";
    switch (block.kind) {
    case MarkdownBlock::Kind::heading:
        *os << block.level << ", \"" << block.text.toStdString() << "\"";
        break;
    case MarkdownBlock::Kind::code:
        *os << "\"" << block.text.toStdString() << "\", lang \"" << block.language.toStdString() << "\"";
        break;
    case MarkdownBlock::Kind::listItem:
        *os << "\"" << block.marker.toStdString() << "\", \"" << block.text.toStdString() << "\", "
            << block.level;
        break;
    case MarkdownBlock::Kind::table:
        for (const QStringList& row : block.rows)
            *os << "[" << row.join(QStringLiteral(" | ")).toStdString() << "]";
        break;
    case MarkdownBlock::Kind::divider:
        break;
    default:
        *os << "\"" << block.text.toStdString() << "\"";
    }
    *os << ")";
}

namespace {

using B = MarkdownBlock;

struct Case {
    const char* name;
    QString text;
    QList<MarkdownBlock> blocks;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class MarkdownBlocksCases : public testing::TestWithParam<Case> {};

TEST_P(MarkdownBlocksCases, givesTheBlocks)
{
    const Case& c = GetParam();
    EXPECT_EQ(MarkdownBlocks::parse(c.text), c.blocks);
}

std::string caseName(const testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

QString lines(std::initializer_list<const char*> list)
{
    QStringList out;
    for (const char* line : list)
        out.append(QString::fromUtf8(line));
    return out.join(u'\n');
}

// Structure and paragraphs.
INSTANTIATE_TEST_SUITE_P(
    Paragraphs, MarkdownBlocksCases,
    testing::Values(
        Case{"empty", QString(), {}},
        Case{"blankLinesOnly", QStringLiteral("\n  \n\t\n"), {}},
        Case{"twoLinesBlankThird",
             lines({"one", "two", "", "three"}),
             {B::paragraph(QStringLiteral("one\ntwo")), B::paragraph(QStringLiteral("three"))}},
        Case{"indentedLineKeepsIndentation",
             lines({"first", "    indented", "  # not at start"}),
             {B::paragraph(QStringLiteral("first\n    indented")), B::heading(1, QStringLiteral("not at start"))}},
        Case{"loneCarriageReturnStays", QStringLiteral("a\rb"), {B::paragraph(QStringLiteral("a\rb"))}},
        Case{"nonBreakingLeadingSpaceIsKept",
             QStringLiteral("\u00a0text"),
             {B::paragraph(QStringLiteral("\u00a0text"))}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    CodeFences, MarkdownBlocksCases,
    testing::Values(
        Case{"backticksWithLanguage",
             lines({"```swift", "let x = 1", "```"}),
             {B::code(QStringLiteral("let x = 1"), QStringLiteral("swift"))}},
        Case{"linesTakenAsWritten",
             lines({"text", "  ~~~  sh  ", "  # no heading", "| a | b |", "|---|---|", "", "- no item", "~~~~",
                    "after"}),
             {B::paragraph(QStringLiteral("text")),
              B::code(QStringLiteral("  # no heading\n| a | b |\n|---|---|\n\n- no item"), QStringLiteral("sh")),
              B::paragraph(QStringLiteral("after"))}},
        Case{"shorterFenceInsideLongerOne",
             lines({"````", "```", "````"}),
             {B::code(QStringLiteral("```"), QString())}},
        Case{"tildesNotClosedByBackticks",
             lines({"~~~", "code", "```", "tail"}),
             {B::code(QStringLiteral("code\n```\ntail"), QString())}},
        Case{"fenceInLastLine", lines({"para", "```"}), {B::paragraph(QStringLiteral("para")), B::code({}, {})}},
        Case{"twoBackticksAreText", lines({"``", "x"}), {B::paragraph(QStringLiteral("``\nx"))}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Headings, MarkdownBlocksCases,
    testing::Values(
        Case{"closingHashRemoved", QStringLiteral("# word #"), {B::heading(1, QStringLiteral("word"))}},
        Case{"onlyHashes", QStringLiteral("###"), {B::heading(3, QString())}},
        Case{"hashWithoutSpaceIsText", QStringLiteral("#word"), {B::paragraph(QStringLiteral("#word"))}},
        Case{"sevenHashesIsText",
             QStringLiteral("####### word"),
             {B::paragraph(QStringLiteral("####### word"))}},
        Case{"hashGluedToWordStays", QStringLiteral("## C# ##  "), {B::heading(2, QStringLiteral("C#"))}},
        Case{"lastClosingRunOnly",
             QStringLiteral("## a ## b ##"),
             {B::heading(2, QStringLiteral("a ## b"))}},
        Case{"underlinedLevelOne", lines({"Title", "==="}), {B::heading(1, QStringLiteral("Title"))}},
        Case{"listItemUnderlinedIsHeading",
             lines({"- item", "---"}),
             {B::heading(2, QStringLiteral("- item"))}},
        Case{"singleDashUnderline", lines({"word", "-"}), {B::heading(2, QStringLiteral("word"))}},
        Case{"dividerLineUnderlined", lines({"---", "---"}), {B::heading(2, QStringLiteral("---"))}},
        Case{"quoteUnderlined", lines({"> q", "=="}), {B::heading(1, QStringLiteral("> q"))}},
        Case{"paragraphEndsAtUnderlinedLine",
             lines({"para", "Title", "==="}),
             {B::paragraph(QStringLiteral("para")), B::heading(1, QStringLiteral("Title"))}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    DividersAndQuotes, MarkdownBlocksCases,
    testing::Values(
        Case{"spacedHyphens", QStringLiteral("- - -"), {B::divider()}},
        Case{"stars", QStringLiteral("***"), {B::divider()}},
        Case{"underscores", QStringLiteral("___"), {B::divider()}},
        Case{"twoHyphensAreText", QStringLiteral("--"), {B::paragraph(QStringLiteral("--"))}},
        Case{"mixedCharactersAreText", QStringLiteral("-*-"), {B::paragraph(QStringLiteral("-*-"))}},
        Case{"twoQuoteLines", lines({"> a", ">b"}), {B::quote(QStringLiteral("a\nb"))}},
        Case{"quoteEndsAtPlainLine",
             lines({"  >  a  ", "plain"}),
             {B::quote(QStringLiteral("a")), B::paragraph(QStringLiteral("plain"))}},
        Case{"quoteDropsOnlyFirstMarker", QStringLiteral(">> nested"), {B::quote(QStringLiteral("> nested"))}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    ListItems, MarkdownBlocksCases,
    testing::Values(
        Case{"openTask", QStringLiteral("- [ ] word"), {B::listItem(QStringLiteral("☐"), QStringLiteral("word"), 0)}},
        Case{"doneTaskOnNumberedItem",
             QStringLiteral("3) [X] word"),
             {B::listItem(QStringLiteral("☑"), QStringLiteral("word"), 0)}},
        Case{"nestedStar", QStringLiteral("  * a"), {B::listItem(QStringLiteral("•"), QStringLiteral("a"), 1)}},
        Case{"plusBulletTabIndent",
             QStringLiteral("\t\t\t+ a"),
             {B::listItem(QStringLiteral("•"), QStringLiteral("a"), 1)}},
        Case{"levelCappedAtSix",
             QStringLiteral("                  - deep"),
             {B::listItem(QStringLiteral("•"), QStringLiteral("deep"), 6)}},
        Case{"numbered", QStringLiteral("12. word"), {B::listItem(QStringLiteral("12."), QStringLiteral("word"), 0)}},
        Case{"numberWithoutSpaceIsText", QStringLiteral("1.word"), {B::paragraph(QStringLiteral("1.word"))}},
        Case{"bareBulletIsText", QStringLiteral("-"), {B::paragraph(QStringLiteral("-"))}},
        Case{"emptyTaskBoxKeepsText",
             QStringLiteral("- [ ]"),
             {B::listItem(QStringLiteral("•"), QStringLiteral("[ ]"), 0)}},
        Case{"itemsBreakParagraphs",
             lines({"intro", "- a", "- b", "outro"}),
             {B::paragraph(QStringLiteral("intro")), B::listItem(QStringLiteral("•"), QStringLiteral("a"), 0),
              B::listItem(QStringLiteral("•"), QStringLiteral("b"), 0), B::paragraph(QStringLiteral("outro"))}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Tables, MarkdownBlocksCases,
    testing::Values(
        Case{"shortRowPadded",
             lines({"| A | B |", "|---|:---:|", "| 1 |"}),
             {B::table({{QStringLiteral("A"), QStringLiteral("B")}, {QStringLiteral("1"), QString()}})}},
        Case{"noOuterPipesLongRowCut",
             lines({"A | B", "--- | ---", "1 | 2 | 3"}),
             {B::table({{QStringLiteral("A"), QStringLiteral("B")}, {QStringLiteral("1"), QStringLiteral("2")}})}},
        Case{"codeSpanKeepsPipe",
             lines({"| cmd | note |", "| --- | --- |", "| `a | b` | x |"}),
             {B::table({{QStringLiteral("cmd"), QStringLiteral("note")},
                        {QStringLiteral("`a | b`"), QStringLiteral("x")}})}},
        Case{"escapedPipeKeepsBackslash",
             lines({"| h |", "| --- |", "| a \\| b |"}),
             {B::table({{QStringLiteral("h")}, {QStringLiteral("a \\| b")}})}},
        Case{"twoDashesAreNoAlignment",
             lines({"| a |", "| -- |"}),
             {B::paragraph(QStringLiteral("| a |\n| -- |"))}},
        Case{"cellCountsMustAgree",
             lines({"| a | b |", "| --- |"}),
             {B::paragraph(QStringLiteral("| a | b |\n| --- |"))}},
        Case{"endsAtBlankLine",
             lines({"| a |", "| --- |", "| 1 |", "", "| 2 |"}),
             {B::table({{QStringLiteral("a")}, {QStringLiteral("1")}}), B::paragraph(QStringLiteral("| 2 |"))}},
        Case{"endsAtLineWithoutPipe",
             lines({"| a |", "| --- |", "| 1 |", "next"}),
             {B::table({{QStringLiteral("a")}, {QStringLiteral("1")}}), B::paragraph(QStringLiteral("next"))}},
        Case{"flushesPendingParagraph",
             lines({"before", "| a |", "| :---: |"}),
             {B::paragraph(QStringLiteral("before")), B::table({{QStringLiteral("a")}})}},
        Case{"tableBeforeUnderline",
             lines({"a | b", "---|---"}),
             {B::table({{QStringLiteral("a"), QStringLiteral("b")}})}}),
    caseName);

TEST(MarkdownBlocks, crlfGivesTheSameBlocksAsLf)
{
    const QString lf = lines({"# T", "", "para", "line", "```sh", "ls", "```", "| a | b |", "|---|---|", "| 1 | 2 |",
                              "- [x] done", "> q"});
    QString crlf = lf;
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    const QList<MarkdownBlock> blocks = MarkdownBlocks::parse(lf);
    ASSERT_EQ(blocks.size(), 6);
    EXPECT_EQ(MarkdownBlocks::parse(crlf), blocks);
}

struct CellCase {
    const char* line;
    QStringList cells;
};

TEST(MarkdownBlocks, splitsTableCells)
{
    const CellCase cases[] = {
        {"| a | b |", {QStringLiteral("a"), QStringLiteral("b")}},
        {"a | b", {QStringLiteral("a"), QStringLiteral("b")}},
        {"|", {}},
        {"| a | |", {QStringLiteral("a"), QString()}},
        {"| a || b |", {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {"`` a ` | b `` | c", {QStringLiteral("`` a ` | b ``"), QStringLiteral("c")}},
        {"\\`a | b\\` | c", {QStringLiteral("\\`a"), QStringLiteral("b\\`"), QStringLiteral("c")}},
        {"a \\\\| b", {QStringLiteral("a \\\\"), QStringLiteral("b")}},
        {"`open | never closed", {QStringLiteral("`open | never closed")}},
    };
    for (const CellCase& c : cases)
        EXPECT_EQ(MarkdownBlocks::splitTableCells(QString::fromUtf8(c.line)), c.cells) << c.line;
}

} // namespace
} // namespace tw

namespace tw {
namespace {

// A text with every construct, and the cases where a line decides what the
// line before it was: a paragraph or list item followed by an underline, a
// table header by its alignment row, a fence left open, blank lines inside
// a fence, a quote ending at a blank line.
QString growingDocument()
{
    return lines({"# 检查", "", "第一段 **粗体** 与 `code`", "续行", "", "标题", "===", "", "- 项目", "---", "",
                  "| 主机 | 状态 |", "|---|---|", "| web | 正常 |", "", "```bash", "ls", "", "df -h", "```", "",
                  "> 引用", "> 第二行", "", "1. 第一", "  - 嵌套", "", "***", "", "```", "open fence", "", "still code"});
}

} // namespace

TEST(MarkdownBlocks, aGrowingTextParsedFromItsLastRestartEqualsTheWholeParse)
{
    // Every prefix of the text, reached in steps of several sizes (one
    // character, a few, a line's worth), parsed from the parse before it.
    const QString text = growingDocument();
    for (const int step : {1, 3, 17, 64}) {
        MarkdownParse previous;
        qsizetype previousLength = 0;
        bool skippedAny = false;
        for (qsizetype length = 0; length <= text.size(); length += step) {
            const QStringView now = QStringView(text).first(length);
            qsizetype unchanged = -1;
            const MarkdownParse extended = MarkdownBlocks::parseExtending(
                now, QStringView(text).first(previousLength), previous, &unchanged);
            const MarkdownParse whole = MarkdownBlocks::parseWithRestarts(now);
            ASSERT_EQ(extended, whole) << "step " << step << ", length " << length;
            ASSERT_EQ(whole.blocks, MarkdownBlocks::parse(now));
            ASSERT_LE(unchanged, previous.blocks.size());
            skippedAny = skippedAny || unchanged > 0;
            previous = extended;
            previousLength = length;
        }
        EXPECT_TRUE(skippedAny) << "step " << step << ": the tail alone was parsed at some point";
    }
}

TEST(MarkdownBlocks, aTextThatDoesNotContinueThePreviousOneIsParsedWhole)
{
    const QString text = growingDocument();
    const MarkdownParse previous = MarkdownBlocks::parseWithRestarts(text);
    ASSERT_FALSE(previous.restarts.isEmpty());
    struct Case {
        const char* name;
        QString text;
    };
    QString crlf = text + QStringLiteral("\n\nmore\r\nlines");
    QString edited = text;
    edited[2] = u'改';
    QString crAtTheEnd = text + QStringLiteral("\r");
    for (const Case& c : {Case{"edited", edited}, Case{"shorter", text.left(40)}, Case{"crlf after", crlf}}) {
        qsizetype unchanged = -1;
        EXPECT_EQ(MarkdownBlocks::parseExtending(c.text, text, previous, &unchanged),
                  MarkdownBlocks::parseWithRestarts(c.text))
            << c.name;
        EXPECT_EQ(unchanged, 0) << c.name;
    }
    // A CR that ends one text and an LF that begins the next make a CRLF.
    const MarkdownParse withCR = MarkdownBlocks::parseWithRestarts(crAtTheEnd);
    const QString joined = crAtTheEnd + QStringLiteral("\nnext");
    EXPECT_EQ(MarkdownBlocks::parseExtending(joined, crAtTheEnd, withCR), MarkdownBlocks::parseWithRestarts(joined));
    EXPECT_TRUE(MarkdownBlocks::parseWithRestarts(joined).restarts.isEmpty());
}

} // namespace tw
