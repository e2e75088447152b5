// The screen against what a VT100 (and xterm as its reference) does with the
// sequences vttest exercises where the engine once differed: each case feeds
// the bytes and reads the screen, the cursor or the answer back.

#include "terminal/TerminalScreen.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cctype>

using namespace tw;

namespace {

struct VT100Case {
    const char* name;
    QByteArray bytes;
    // Rows expected at the top of the screen (right blanks trimmed); the
    // cursor's screen row and column; the reply, when one is expected.
    QStringList rows;
    int cursorRow;
    int cursorColumn;
    QByteArray reply;
};

QString screenRow(const TerminalScreen& screen, int row)
{
    QString text = screen.lineText(screen.screenTopLine() + row);
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

class VT100Sequences : public ::testing::TestWithParam<VT100Case> {};

TEST_P(VT100Sequences, LeaveTheScreenAsAVT100Does)
{
    const VT100Case& c = GetParam();
    TerminalScreen screen(8, 20);
    QByteArray replies;
    screen.onReply = [&](const QByteArray& reply) { replies += reply; };
    screen.feed(c.bytes);
    for (int row = 0; row < c.rows.size(); ++row)
        EXPECT_EQ(screenRow(screen, row), c.rows[row]) << c.name << ", row " << row;
    const TerminalCursor cursor = screen.cursor();
    EXPECT_EQ(cursor.line - screen.screenTopLine(), c.cursorRow) << c.name;
    EXPECT_EQ(cursor.column, c.cursorColumn) << c.name;
    EXPECT_EQ(replies, c.reply) << c.name;
}

const QString lineDrawingHorizontal = QString(QChar(0x2500));

INSTANTIATE_TEST_SUITE_P(
    Cases, VT100Sequences,
    ::testing::Values(
        // Leading zeros carry no weight: eleven digits of which one counts
        // still address row 4, column 4.
        VT100Case{"leading zeros", "\x1b[00000000004;000000000004HX", {"", "", "", "   X"}, 3, 4, {}},
        VT100Case{"a lone zero stays an argument", "\x1b[3;3H\x1b[0;0HX", {"X"}, 0, 1, {}},
        // Ten significant digits are still too many: the sequence goes whole.
        VT100Case{"too many significant digits", "\x1b[2;2H\x1b[1234567890;5HX", {"", " X"}, 1, 2, {}},
        // DECCOLM clears the screen, homes the cursor and resets the margins:
        // after it a cursor-down runs to the last row, not the old margin.
        VT100Case{"DECCOLM set", "left over\x1b[2;3r\x1b[3;5H\x1b[?3h\x1b[20B", {"", "", "", ""}, 7, 0, {}},
        VT100Case{"DECCOLM reset", "left over\r\n again\x1b[?3l", {"", ""}, 0, 0, {}},
        // DECRC brings the character set saved with the cursor back.
        VT100Case{"DECRC restores line drawing", "\x1b(0\x1b" "7\x1b(Bq\x1b" "8q",
                  {lineDrawingHorizontal}, 0, 1, {}},
        VT100Case{"DECRC restores ASCII", "\x1b(B\x1b" "7\x1b(0q\x1b" "8q", {QStringLiteral("q")}, 0, 1, {}},
        // The cursor position report counts from the region's top in
        // origin mode, from the screen's otherwise.
        VT100Case{"CPR in origin mode", "\x1b[3;7r\x1b[?6h\x1b[2;4H\x1b[6n", {}, 3, 3, "\x1b[2;4R"},
        VT100Case{"CPR without origin mode", "\x1b[3;7r\x1b[?6l\x1b[2;4H\x1b[6n", {}, 1, 3, "\x1b[2;4R"},
        // REP repeats the character printed before it, not its own repeats.
        VT100Case{"REP after REP", "a\x1b[3b\x1b[2b", {"aaaa"}, 0, 4, {}},
        VT100Case{"REP after new text", "a\x1b[2bz\x1b[2b", {"aaazzz"}, 0, 6, {}},
        // Scroll left and right move the region's columns, blanks coming in.
        VT100Case{"SL", "abcdef\r\nghijkl\x1b[2 @", {"cdef", "ijkl"}, 1, 6, {}},
        VT100Case{"SR", "abcdef\x1b[3 A", {"   abcdef"}, 0, 6, {}}),
    [](const ::testing::TestParamInfo<VT100Case>& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(TerminalScreenVT100, ConcealBlinkAndScreenReverseAreKeptForTheView)
{
    TerminalScreen screen(3, 20);
    screen.feed("a\x1b[8mb\x1b[28mc\x1b[5md\x1b[0me");
    std::vector<TerminalCell> cells;
    screen.readLine(screen.screenTopLine(), cells);
    EXPECT_FALSE(cells[0].attributes & TerminalAttribute::conceal);
    EXPECT_TRUE(cells[1].attributes & TerminalAttribute::conceal);
    EXPECT_FALSE(cells[2].attributes & TerminalAttribute::conceal);
    EXPECT_TRUE(cells[3].attributes & TerminalAttribute::blink);
    EXPECT_FALSE(cells[4].attributes & TerminalAttribute::blink);
    // Concealed text is still text: copied and searched like any other.
    EXPECT_TRUE(screen.lineText(screen.screenTopLine()).startsWith(QStringLiteral("abcde")));
    // And its look survives the styled copy of the buffer.
    TerminalScreen copy(3, 20);
    copy.feed(screen.styledBufferBytes());
    copy.readLine(copy.screenTopLine(), cells);
    EXPECT_TRUE(cells[1].attributes & TerminalAttribute::conceal);

    EXPECT_FALSE(screen.reverseVideo());
    screen.feed("\x1b[?5h");
    EXPECT_TRUE(screen.reverseVideo());
    screen.feed("\x1b[?5l");
    EXPECT_FALSE(screen.reverseVideo());
}

} // namespace
