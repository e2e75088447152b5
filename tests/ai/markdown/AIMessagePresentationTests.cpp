// The prepared form of a reply: tool-protocol markup cut with the note in
// its place, and the blocks the note lands in.

#include "ai/markdown/AIMessagePresentation.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tw {

void PrintTo(const MarkdownBlock& block, std::ostream* os);

namespace {

using B = MarkdownBlock;

const QString note = QStringLiteral("\n旧回复包含工具协议标记；检查是否完成请以实际工具记录为准。");
const QString noteLine = note.mid(1);

struct Case {
    const char* name;
    QString source;
    QString visibleText;
    QList<MarkdownBlock> blocks;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PresentationCases : public testing::TestWithParam<Case> {};

TEST_P(PresentationCases, cutsAndSplits)
{
    const Case& c = GetParam();
    const AIMessagePresentation presentation = AIMessagePresentation::make(c.source);
    EXPECT_EQ(presentation.source, c.source);
    EXPECT_EQ(presentation.visibleText, c.visibleText);
    EXPECT_EQ(presentation.blocks, c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PresentationCases,
    testing::Values(
        // White space at both ends is kept byte for byte.
        Case{"noMarker", QStringLiteral("  磁盘正常。\n\n"), QStringLiteral("  磁盘正常。\n\n"),
             {B::paragraph(QStringLiteral("  磁盘正常。"))}},
        // A marker in lower case counts; the note joins the open paragraph.
        Case{"lowerCaseMarker", QStringLiteral("检查完成<|dsml|invoke name=\"x\">"),
             QStringLiteral("检查完成") + note, {B::paragraph(QStringLiteral("检查完成\n") + noteLine)}},
        // Both markers: cut at the earlier one.
        Case{"earliestMarker", QStringLiteral("甲<｜DSML｜乙<|DSML|丙"), QStringLiteral("甲") + note,
             {B::paragraph(QStringLiteral("甲\n") + noteLine)}},
        Case{"earliestMarkerAsciiFirst", QStringLiteral("甲<|DSML|乙<｜DSML｜丙"), QStringLiteral("甲") + note,
             {B::paragraph(QStringLiteral("甲\n") + noteLine)}},
        // Beginning with a marker: the note alone, one paragraph.
        Case{"markerFirst", QStringLiteral("<|DSML|function_calls>"), note, {B::paragraph(noteLine)}},
        // Only the first characters of a marker at the end: nothing cut.
        Case{"partialMarkerAtEnd", QStringLiteral("完成 <|DS"), QStringLiteral("完成 <|DS"),
             {B::paragraph(QStringLiteral("完成 <|DS"))}},
        // Cut inside an unclosed fence: the note is the code's last line.
        Case{"insideCodeFence", QStringLiteral("```bash\nuptime\n<|DSML|x"), QStringLiteral("```bash\nuptime\n") + note,
             {B::code(QStringLiteral("uptime\n\n") + noteLine, QStringLiteral("bash"))}},
        // After a heading the note forms a paragraph of its own.
        Case{"afterHeading", QStringLiteral("# 结果\n<|DSML|x"), QStringLiteral("# 结果\n") + note,
             {B::heading(1, QStringLiteral("结果")), B::paragraph(noteLine)}},
        Case{"empty", QString(), QString(), {}}));

} // namespace

} // namespace tw

namespace tw {

TEST(AIMessagePresentation, aStreamedReplyPreparedFromThePreviousTextEqualsTheWholeOne)
{
    // A reply that grows piece by piece, a marker arriving split across two
    // pieces, then text after it: each step from the one before equals the
    // reply prepared whole.
    const QString reply = QStringLiteral("检查 nginx：\n\n- 端口 80\n\n```sh\nss -ltnp\n```\n\n结论<|DS")
        + QStringLiteral("ML|invoke name=\"restart\">\n\n更多");
    for (const int step : {1, 5, 23}) {
        AIMessagePresentation previous;
        for (qsizetype length = 0; length <= reply.size(); length += step) {
            const QString source = reply.left(length);
            qsizetype unchanged = -1;
            const AIMessagePresentation made = AIMessagePresentation::make(source, previous, &unchanged);
            ASSERT_EQ(made, AIMessagePresentation::make(source)) << "step " << step << ", length " << length;
            ASSERT_LE(unchanged, previous.blocks.size());
            previous = made;
        }
        EXPECT_NE(previous.visibleText, previous.source) << "the marker was found";
    }
}

} // namespace tw
