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
        // While mode 40 allows it, DECCOLM clears the screen, homes the
        // cursor and resets the margins: after it a cursor-down runs to the
        // last row, not the old margin.
        VT100Case{"DECCOLM set", "left over\x1b[?40h\x1b[2;3r\x1b[3;5H\x1b[?3h\x1b[20B", {"", "", "", ""}, 7, 0, {}},
        VT100Case{"DECCOLM reset", "left over\r\n again\x1b[?40h\x1b[?3l", {"", ""}, 0, 0, {}},
        // Without mode 40 (the default, and again after it is reset or the
        // terminal is reset) DECCOLM changes nothing, as in xterm: what
        // `tput init` and `reset` send keeps the screen.
        VT100Case{"DECCOLM refused by default", "left over\x1b[2;3r\x1b[3;5H\x1b[?3h", {"left over"}, 2, 4, {}},
        VT100Case{"tput init keeps the screen", "$ ls\r\nfile\r\n$ tput init\r\n\x1b[!p\x1b[?3;4l\x1b[4l\x1b>",
                  {"$ ls", "file", "$ tput init"}, 3, 0, {}},
        VT100Case{"DECCOLM after mode 40 reset", "\x1b[?40h\x1b[?40lleft\x1b[?3h", {"left"}, 0, 4, {}},
        VT100Case{"DECCOLM after a full reset", "\x1b[?40h\x1b" "cleft\x1b[?3l", {"left"}, 0, 4, {}},
        VT100Case{"mode 40 reported reset", "\x1b[?40$p", {}, 0, 0, "\x1b[?40;2$y"},
        VT100Case{"mode 40 reported set", "\x1b[?40h\x1b[?40$p", {}, 0, 0, "\x1b[?40;1$y"},
        // A scrolling region whose bottom is not below its top is ignored
        // whole, as in xterm: the region and the cursor stay, and output
        // below is not lost in a region of one line.
        VT100Case{"one-line region ignored", "\x1b[5;5r\x1b[5;1Ha\r\nb\r\nc", {"", "", "", "", "a", "b", "c"}, 6, 1, {}},
        VT100Case{"one-line region leaves the cursor", "\x1b[2;4H\x1b[5;5rX", {"", "   X"}, 1, 4, {}},
        VT100Case{"bottom above top ignored", "\x1b[2;3H\x1b[6;2rX", {"", "  X"}, 1, 3, {}},
        VT100Case{"an earlier region stays", "\x1b[2;3r\x1b[5;5r\x1b[3;1Ha\r\nb", {"", "a", "b", ""}, 2, 1, {}},
        // A bottom of 0 is the last row (the region runs from row 3 down).
        VT100Case{"bottom 0 is the last row", "top\x1b[3;0r\x1b[8;1Hx\r\ny", {"top", "", "", "", "", "", "x", "y"}, 7, 1,
                  {}},
        // DECRC brings the character set saved with the cursor back.
        VT100Case{"DECRC restores line drawing", "\x1b(0\x1b" "7\x1b(Bq\x1b" "8q",
                  {lineDrawingHorizontal}, 0, 1, {}},
        VT100Case{"DECRC restores ASCII", "\x1b(B\x1b" "7\x1b(0q\x1b" "8q", {QStringLiteral("q")}, 0, 1, {}},
        // The DEC line-drawing set's y and z are the less-than-or-equal and
        // greater-than-or-equal signs xterm shows (U+2264, U+2265), which
        // the terminal's font holds.
        VT100Case{"DEC graphics comparison signs", "\x1b(0yz{|}~\x1b(Byz", {QStringLiteral("≤≥π≠£·yz")}, 0, 8, {}},
        // The cursor position report counts from the region's top in
        // origin mode, from the screen's otherwise.
        VT100Case{"CPR in origin mode", "\x1b[3;7r\x1b[?6h\x1b[2;4H\x1b[6n", {}, 3, 3, "\x1b[2;4R"},
        VT100Case{"CPR without origin mode", "\x1b[3;7r\x1b[?6l\x1b[2;4H\x1b[6n", {}, 1, 3, "\x1b[2;4R"},
        // REP repeats the character printed before it, not its own repeats.
        VT100Case{"REP after REP", "a\x1b[3b\x1b[2b", {"aaaa"}, 0, 4, {}},
        VT100Case{"REP after new text", "a\x1b[2bz\x1b[2b", {"aaazzz"}, 0, 6, {}},
        // Any printed character is repeated, as xterm does; a wide one takes
        // two columns a repeat and is repeated only where it fits whole.
        VT100Case{"REP after a line-drawing character", "\xe2\x94\x80\x1b[9b|", {lineDrawingHorizontal.repeated(10) + u'|'},
                  0, 11, {}},
        VT100Case{"REP after a wide character", "\xe5\xad\x97\x1b[2bx", {QStringLiteral("字字字x")}, 0, 7, {}},
        VT100Case{"REP of a wide character at the row's end", "\x1b[1;18H\xe5\xad\x97\x1b[3b",
                  {QString(17, u' ') + QStringLiteral("字")}, 0, 19, {}},
        // The alternate screen modes as xterm has them (the rows are those
        // of the screen in use at the end). 47 switches and clears nothing;
        // 1047 clears the alternate screen as it leaves it; 1049 saves the
        // cursor and clears as it enters, and restores the cursor as it
        // leaves; 1048 saves and restores the cursor alone.
        VT100Case{"47 switches back to the normal screen", "main\x1b[?47hALT\x1b[?47l", {"main"}, 0, 7, {}},
        VT100Case{"47 keeps the alternate screen", "main\x1b[?47hALT\x1b[?47l\x1b[?47h", {"    ALT"}, 0, 7, {}},
        VT100Case{"1047 enters without clearing", "\x1b[?47hold\x1b[?47l\x1b[?1047h", {"old"}, 0, 3, {}},
        VT100Case{"1047 clears as it leaves", "main\x1b[?1047hALT\x1b[?1047l\x1b[?47h", {""}, 0, 7, {}},
        VT100Case{"1049 clears as it enters", "\x1b[?47hold\x1b[?47l\x1b[?1049h", {""}, 0, 3, {}},
        VT100Case{"1049 restores the cursor", "main\x1b[?1049h\x1b[5;5HALT\x1b[?1049l", {"main"}, 0, 4, {}},
        VT100Case{"1048 saves the cursor", "ab\x1b[?1048hcd\x1b[?1048lX", {"abXd"}, 0, 3, {}},
        // Each screen has its own saved cursor: a save on the alternate
        // screen leaves the normal screen's, and a restore on a screen
        // without a save goes home.
        VT100Case{"DECSC on the alternate screen keeps the normal one's",
                  "\x1b[2;3H\x1b" "7\x1b[?1047h\x1b[5;5H\x1b" "7\x1b[?1047l\x1b" "8X", {"", "  X"}, 1, 3, {}},
        VT100Case{"DECRC without a save on the alternate screen", "\x1b[2;3H\x1b" "7\x1b[?47h\x1b" "8Y", {"Y"}, 0, 1, {}},
        VT100Case{"1049 restores past a save on the alternate screen",
                  "\x1b[3;4H\x1b[?1049h\x1b[6;6H\x1b" "7\x1b[?1049l", {}, 2, 3, {}},
        VT100Case{"1048 on the alternate screen is its own",
                  "\x1b[2;2H\x1b[?1048h\x1b[?47h\x1b[4;4H\x1b[?1048h\x1b[?47l\x1b[?1048lZ", {"", " Z"}, 1, 2, {}},
        VT100Case{"alternate screen modes reported", "\x1b[?47h\x1b[?47$p\x1b[?1049$p\x1b[?47l\x1b[?1047$p", {}, 0, 0,
                  "\x1b[?47;1$y\x1b[?1049;1$y\x1b[?1047;2$y"},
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
