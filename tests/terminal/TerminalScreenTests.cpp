/*
 * Feeds raw terminal bytes into a TerminalScreen of a known size and checks what the screen then
 * holds: cells, line text, history, selection, links, modes, and the bytes it would send back.
 * Most tests build their own small screen, so that the rows that scroll off can be counted by
 * hand. Lines are addressed by absolute numbers that run from firstLine() in the history through
 * screenTopLine() up to, but not including, endLine(), and they stay with a line as it scrolls.
 * Columns count from 0, and the end of a range is exclusive. Captured program sessions are read
 * through fixture(), and screenLines() and expectClean() check the result.
 */
#include "terminal/TerminalScreen.h"

#include <QFile>

#include <gtest/gtest.h>

#include <malloc.h>

using namespace tw;

namespace {

// Reads a whole capture from the test data directory, whose macro must be a string literal because
// it is joined to "/" at compile time. The check is EXPECT, since ASSERT cannot be used in a
// function that returns a value; a file that does not open therefore yields an empty array and the
// calling test runs on to its own failures.
QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(TW_TERMINAL_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Index 0 of the result is the top row on display, not the oldest line of the history, so tests
// can name rows by their screen position.
QStringList screenLines(const TerminalScreen& screen)
{
    QStringList lines;
    for (qint64 line = screen.screenTopLine(); line < screen.endLine(); ++line)
        lines.append(screen.lineText(line));
    return lines;
}

// No escape-sequence remnants or replacement characters on the screen.
void expectClean(const TerminalScreen& screen)
{
    for (const QString& line : screenLines(screen)) {
        EXPECT_FALSE(line.contains(QChar(0x1b))) << line.toStdString();
        EXPECT_FALSE(line.contains(QChar(0xfffd))) << line.toStdString();
        // The tails of a colour reset and of a character set selection. If a parser swallowed the
        // ESC but drew the rest, the check for 0x1b would pass and only these two would notice. A
        // capture used with this helper must not show such text of its own.
        EXPECT_FALSE(line.contains(QLatin1String("[39;49m"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("(B"))) << line.toStdString();
    }
}

TEST(TerminalScreen, KeepsColoursAndAttributesOfCells)
{
    TerminalScreen screen(5, 20);
    // There is no reset between G and B, so B adds its background and underline to the RGB
    // foreground that G set.
    screen.feed("\x1b[1;31mR\x1b[0m\x1b[38;2;1;2;3mG\x1b[48;5;200;4mB\x1b[0m");
    std::vector<TerminalCell> cells;
    screen.readLine(screen.screenTopLine(), cells);
    // readLine fills the vector to the full width of the screen, 20 cells here, though only three
    // were written.
    ASSERT_EQ(cells.size(), 20u);
    EXPECT_EQ(cells[0].characters[0], U'R');
    EXPECT_EQ(cells[0].foreground, TerminalColor::indexed(1));
    EXPECT_TRUE(cells[0].attributes & TerminalAttribute::bold);
    EXPECT_EQ(cells[1].foreground, TerminalColor::rgb(1, 2, 3));
    EXPECT_EQ(cells[2].background, TerminalColor::indexed(200));
    EXPECT_EQ(cells[2].underline(), 1);
    // Column 3 was never written, so it must show neither the last pen nor stale colours.
    EXPECT_EQ(cells[3].foreground, TerminalColor::defaultColor);
    EXPECT_TRUE(cells[3].isBlank());

    // The palette replaces just the 16 base colours. Indexes from 16 up come from the fixed 6x6x6
    // cube: 16 is its black corner and 231 = 16 + 5*36 + 5*6 + 5 its white one, whatever is set
    // here.
    screen.setPalette({terminalArgb(0, 0, 0), terminalArgb(0xcc, 0x66, 0x66), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(screen.resolveColor(cells[0].foreground, true), terminalArgb(0xcc, 0x66, 0x66));
    EXPECT_EQ(screen.resolveColor(TerminalColor::indexed(16), true), terminalArgb(0, 0, 0));
    EXPECT_EQ(screen.resolveColor(TerminalColor::indexed(231), true), terminalArgb(255, 255, 255));
    // The second colour is the default background, which resolveColor picks when its flag is
    // false.
    screen.setDefaultColors(terminalArgb(1, 1, 1), terminalArgb(2, 2, 2));
    EXPECT_EQ(screen.resolveColor(TerminalColor::defaultColor, false), terminalArgb(2, 2, 2));
}

TEST(TerminalScreen, DrawsCapturedTopWithoutStrayCharacters)
{
    TerminalScreen screen(24, 100);
    screen.feed(fixture("top-100x24.bin"));
    const QStringList lines = screenLines(screen);
    // top leaves with a line feed on the bottom row: its first line scrolled
    // into the history.
    ASSERT_EQ(screen.scrollbackCount(), 1);
    EXPECT_TRUE(screen.lineText(screen.firstLine()).startsWith(QLatin1String("top - ")));
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("Tasks:"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[5].startsWith(QLatin1String("  PID USER"))) << lines[5].toStdString();
    // Exactly one header and one kthreadd row: a refresh that was appended instead of drawn over
    // the previous one would show them twice.
    EXPECT_TRUE(lines.filter(QLatin1String("PID USER")).size() == 1);
    EXPECT_TRUE(lines.filter(QLatin1String("kthreadd")).size() == 1);
    for (const QString& line : lines)
        EXPECT_LE(line.size(), 100);
    expectClean(screen);
    EXPECT_TRUE(screen.cursor().visible);
}

TEST(TerminalScreen, AlternateScreenProgramLeavesThePrimaryScreenIntact)
{
    TerminalScreen screen(24, 80);
    // Gives the primary screen a line of its own, so that there is something to find again after
    // vim has left.
    screen.feed("$ vim sample.txt\r\n");
    const QByteArray capture = fixture("vim-80x24.bin");
    // vim's exit starts where it switches bracketed paste off again.
    const qsizetype leave = capture.indexOf("\x1b[?2004l");
    // indexOf gives -1 when the sequence is absent, and 0 would leave nothing of the session to
    // look at. The split must fall inside the capture for both halves to mean anything.
    ASSERT_GT(leave, 0);

    screen.feed(capture.left(leave));
    EXPECT_TRUE(screen.alternateScreenActive());
    QStringList lines = screenLines(screen);
    EXPECT_EQ(lines[0], QStringLiteral("  1 alpha line one"));
    // Each of these characters takes two columns but appears once in the text, with no filler for
    // its second cell.
    EXPECT_EQ(lines[2], QStringLiteral("  3 中文 宽字符 line"));
    EXPECT_EQ(lines[4], QStringLiteral("~"));
    expectClean(screen);
    // The bracketed-paste and focus modes vim asked for are honoured.
    EXPECT_EQ(screen.encodePaste(QStringLiteral("x")), QByteArray("\x1b[200~x\x1b[201~"));
    EXPECT_EQ(screen.encodeFocus(true), QByteArray("\x1b[I"));
    // While the alternate screen is active, bufferText() gives that screen's content and not the
    // shell line underneath.
    EXPECT_EQ(screen.bufferText().split(QLatin1Char('\n')).first(), QStringLiteral("  1 alpha line one"));

    screen.feed(capture.mid(leave));
    EXPECT_FALSE(screen.alternateScreenActive());
    EXPECT_EQ(screenLines(screen)[0], QStringLiteral("$ vim sample.txt"));
    // Nothing that vim scrolled or redrew on the alternate screen may end up in the history of the
    // primary one.
    EXPECT_EQ(screen.scrollbackCount(), 0);
}

TEST(TerminalScreen, ScrollbackKeepsTextAndColoursAndIsBounded)
{
    // The third argument limits the history to 10 lines.
    TerminalScreen screen(4, 20, 10);
    for (int i = 0; i < 25; ++i)
        screen.feed(QByteArray("\x1b[32mline ") + QByteArray::number(i) + "\x1b[0m\r\n");
    // 25 lines and an empty one at the bottom on a 4-row screen: 22 left the
    // screen, the newest 10 are kept.
    EXPECT_EQ(screen.scrollbackCount(), 10);
    // The 26 lines are numbered 0 to 25. The screen shows 22 to 25, the history keeps 12 to 21,
    // and the numbers are not reused after older lines are dropped.
    EXPECT_EQ(screen.firstLine(), 12);
    EXPECT_EQ(screen.lineText(screen.firstLine()), QStringLiteral("line 12"));
    EXPECT_EQ(screen.lineText(screen.screenTopLine()), QStringLiteral("line 22"));
    std::vector<TerminalCell> cells;
    screen.readLine(screen.firstLine(), cells);
    EXPECT_EQ(cells[0].foreground, TerminalColor::indexed(2));
    EXPECT_EQ(cells[7].foreground, TerminalColor::defaultColor);
    EXPECT_FALSE(screen.containsLine(11));

    const TerminalDamage damage = screen.takeDamage();
    EXPECT_TRUE(damage.any());
    // Counts every line that went into the history since the last call, including the 12 that the
    // limit has dropped again.
    EXPECT_EQ(damage.linesScrolledIntoHistory, 22);
    // takeDamage() hands the damage over and clears it, so a second call with no feed between
    // finds nothing.
    EXPECT_FALSE(screen.takeDamage().any());
}

TEST(TerminalScreen, ResizeBringsHistoryBackAndPushesItOut)
{
    TerminalScreen screen(4, 20);
    // Six lines on four rows push "a" and "b" into the history. There is no final line break, so
    // "f" sits on the bottom row.
    screen.feed("a\r\nb\r\nc\r\nd\r\ne\r\nf");
    EXPECT_EQ(screen.scrollbackCount(), 2);
    // Two more rows are filled from the newest end of the history, not with blanks at the bottom.
    screen.resize(6, 20);
    EXPECT_EQ(screen.scrollbackCount(), 0);
    EXPECT_EQ(screenLines(screen), (QStringList{"a", "b", "c", "d", "e", "f"}));
    // Shrinking from six rows to three sends the top three back. The text is short enough for the
    // narrower width not to wrap it.
    screen.resize(3, 10);
    EXPECT_EQ(screen.scrollbackCount(), 3);
    EXPECT_EQ(screen.lineText(screen.firstLine()), QStringLiteral("a"));
    EXPECT_EQ(screenLines(screen), (QStringList{"d", "e", "f"}));
}

TEST(TerminalScreen, WideCharactersSurviveTheHistoryAndSelection)
{
    TerminalScreen screen(2, 10);
    // The literal is split after \x87 because a hex escape takes in all hex digits that follow,
    // and "a" and "b" are such digits. The three line breaks then scroll the first line out of the
    // two rows, so that it is read from the history.
    screen.feed("\xe4\xb8\xad\xe6\x96\x87" "ab e\xcc\x81\r\n\r\n\r\n");
    const qint64 line = screen.firstLine();
    EXPECT_EQ(screen.lineText(line), QStringLiteral("中文ab e\u0301"));
    std::vector<TerminalCell> cells;
    screen.readLine(line, cells);
    EXPECT_EQ(cells[0].width, 2);
    // The second cell of a wide character has width 0. The columns are thus 0-1 and 2-3 for the
    // two wide ones, 4 for "a", 5 for "b", 6 for the space and 7 for "e" with its combining
    // accent, which share one cell.
    EXPECT_EQ(cells[1].width, 0);
    EXPECT_EQ(cells[7].characterCount, 2);
    // Selecting the right half of a wide character takes it whole.
    EXPECT_EQ(screen.text({{line, 1}, {line, 5}}), QStringLiteral("中文a"));
}

TEST(TerminalScreen, SelectionTextJoinsWrappedLinesAndTrimsBlanks)
{
    TerminalScreen screen(5, 10);
    // Ten columns take the digits, and the letters wrap to the next row. The typed blanks after
    // "abcdef" and "next" are there to be trimmed.
    screen.feed("0123456789abcdef   \r\nnext   \r\n");
    const qint64 top = screen.screenTopLine();
    EXPECT_TRUE(screen.lineWraps(top));
    EXPECT_FALSE(screen.lineWraps(top + 1));
    EXPECT_EQ(screen.text({{top, 0}, {top + 2, 10}}), QStringLiteral("0123456789abcdef\nnext"));
    // The same kind of selection dragged upwards: its start lies after its end, and the two are
    // put in order before the text is taken.
    EXPECT_EQ(screen.text({{top + 2, 10}, {top, 3}}), QStringLiteral("3456789abcdef\nnext"));
    // The last argument asks for a rectangle: columns 2 and 3 of each row, with a line break
    // between the rows even though the first one wraps into the second.
    EXPECT_EQ(screen.text({{top, 2}, {top + 1, 4}}, true), QStringLiteral("23\ncd"));
    // Asked from the continuation row, lineAt() goes back to where the wrapped line began and
    // covers both rows at full width.
    EXPECT_EQ(screen.lineAt({top + 1, 2}), (TerminalRange{{top, 0}, {top + 1, 10}}));
}

TEST(TerminalScreen, WordSelectionTakesPathsAndAddresses)
{
    TerminalScreen screen(3, 60);
    screen.feed("tail -f /var/log/syslog now");
    const qint64 top = screen.screenTopLine();
    // The path starts at column 8 and has 15 characters, so the exclusive end is 23. Slashes
    // belong to the word.
    EXPECT_EQ(screen.wordAt({top, 12}), (TerminalRange{{top, 8}, {top, 23}}));
    EXPECT_EQ(screen.text(screen.wordAt({top, 12})), QStringLiteral("/var/log/syslog"));
    // On a blank the selection is that single cell.
    EXPECT_EQ(screen.wordAt({top, 4}), (TerminalRange{{top, 4}, {top, 5}}));
}

TEST(TerminalScreen, FindsForwardBackwardAndAcrossTheHistory)
{
    TerminalScreen screen(3, 40);
    screen.feed("error one\r\nfine\r\nERROR two\r\nok\r\nerror three");
    const qint64 first = screen.firstLine();
    // The search starts after the given point, so column -1 is needed to find a match at column 0
    // of the first line.
    auto match = screen.find(QStringLiteral("error"), {first, -1}, false);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->start, (TerminalPoint{first, 0}));
    // Starting from a match moves on to the next one. Case is ignored by default, so that is
    // "ERROR two" on the third line.
    match = screen.find(QStringLiteral("error"), match->start, false);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->start.line, first + 2);
    // With the fourth argument case counts, and the line with "ERROR" is no longer a match, even
    // for a search that starts there.
    EXPECT_FALSE(screen.find(QStringLiteral("error"), match->start, false, true)->start.line == first + 2);
    // Backwards from the first match wraps to the last one.
    match = screen.find(QStringLiteral("error"), {first, 0}, true);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->start.line, first + 4);
    EXPECT_EQ(match->end.column, 5);
    EXPECT_EQ(screen.findAll(QStringLiteral("error")).size(), 3u);
    EXPECT_EQ(screen.findAll(QStringLiteral("error"), true).size(), 2u);
    EXPECT_FALSE(screen.find(QStringLiteral("missing"), {first, 0}, false));
    // A single match is found again from itself, after going round once.
    match = screen.find(QStringLiteral("three"), {first, 0}, false);
    ASSERT_TRUE(match);
    EXPECT_EQ(screen.find(QStringLiteral("three"), match->start, false)->start, match->start);
}

TEST(TerminalScreen, HyperlinksFollowTheirTextAndLeaveWhenOverwritten)
{
    TerminalScreen screen(3, 30);
    // An OSC 8 sequence with an address opens the link and one with an empty address closes it.
    // The linked text covers columns 4 to 11, and the checks below look at both edges from inside
    // and outside.
    screen.feed("see \x1b]8;;https://example.org/docs\x1b\\the docs\x1b]8;;\x1b\\ now");
    const qint64 top = screen.screenTopLine();
    EXPECT_EQ(screen.hyperlinkAt({top, 4}), QStringLiteral("https://example.org/docs"));
    EXPECT_EQ(screen.hyperlinkAt({top, 11}), QStringLiteral("https://example.org/docs"));
    EXPECT_FALSE(screen.hyperlinkAt({top, 3}));
    EXPECT_FALSE(screen.hyperlinkAt({top, 12}));

    // Scrolled into the history, the link goes along.
    screen.feed("\r\n\r\n\r\n");
    const qint64 moved = screen.firstLine();
    EXPECT_EQ(screen.lineText(moved), QStringLiteral("see the docs now"));
    // linkAt() serves explicit links as well as addresses found in plain text, while hyperlinkAt()
    // reports only the explicit ones.
    EXPECT_EQ(screen.linkAt({moved, 6}), QStringLiteral("https://example.org/docs"));

    // Text written over a link's cells is no longer a link.
    screen.feed("\x1b]8;;https://a.example\x07" "abc\x1b]8;;\x07\r\x1b[2Kxyz");
    // After the carriage return and the erased line, "xyz" stands where "abc" had been, so column
    // 1 is now the "y".
    EXPECT_FALSE(screen.hyperlinkAt({screen.cursor().line, 1}));
}

TEST(TerminalScreen, FindsWebAddressesWrittenAsText)
{
    TerminalScreen screen(2, 80);
    screen.feed("docs (https://Example.com/a?b=1). and ftp://x");
    const qint64 top = screen.screenTopLine();
    // The address runs from column 6 to 30: the closing bracket and full stop after it are left
    // out, and the capital in the host name is kept.
    EXPECT_EQ(screen.linkAt({top, 10}), QStringLiteral("https://Example.com/a?b=1"));
    EXPECT_FALSE(screen.linkAt({top, 2}));
    // Column 42 lies inside the ftp address, which is not taken for a link.
    EXPECT_FALSE(screen.linkAt({top, 42}));
}

TEST(TerminalScreen, PromptMarksAndModes)
{
    TerminalScreen screen(3, 20, 2);
    EXPECT_FALSE(screen.promptStartLine());
    // OSC 133 marks the phases of a shell prompt: A where the prompt starts, B where the typed
    // command starts and C where its output starts.
    screen.feed("out\r\n\x1b]133;A\x07$ \x1b]133;B\x07");
    EXPECT_EQ(screen.promptStartLine(), screen.screenTopLine() + 1);
    screen.feed("ls\r\n\x1b]133;C\x07");
    // Once the command runs there is no waiting prompt, so the C mark forgets the line.
    EXPECT_FALSE(screen.promptStartLine());
    screen.feed("\x1b]133;A\x07$ ");
    ASSERT_TRUE(screen.promptStartLine());
    // Once the prompt line has left the history it is no longer known.
    screen.feed("\r\n\r\n\r\n\r\n\r\n\r\n");
    EXPECT_FALSE(screen.promptStartLine());

    EXPECT_FALSE(screen.mouseReportingActive());
    screen.feed("\x1b[?1002h\x1b[?2026h");
    EXPECT_EQ(screen.mouseMode(), TerminalMouseMode::drag);
    EXPECT_TRUE(screen.synchronizedOutputActive());
    screen.feed("\x1b[?1002l\x1b[?2026l");
    EXPECT_FALSE(screen.mouseReportingActive());
    EXPECT_FALSE(screen.synchronizedOutputActive());
}

TEST(TerminalScreen, FullResetEndsAnOpenLinkAndSynchronizedOutput)
{
    TerminalScreen screen(3, 30);
    // Both the link and the synchronized output are left open on purpose, so that only the reset
    // can end them.
    screen.feed("\x1b[?2026h\x1b]8;;https://example.org\x07old");
    ASSERT_TRUE(screen.synchronizedOutputActive());
    // ESC c is the full reset. The literal is split because "c" would otherwise be read as part of
    // the hex escape.
    screen.feed("\x1b" "cnew");
    EXPECT_FALSE(screen.synchronizedOutputActive());
    const qint64 top = screen.screenTopLine();
    EXPECT_EQ(screen.lineText(top), QStringLiteral("new"));
    // A link left open across the reset would have attached itself to the new text.
    EXPECT_FALSE(screen.hyperlinkAt({top, 0}));
}

// A full reset (what `reset` sends) inside a full-screen program brings the
// normal screen back, with its history; a soft reset (DECSTR, what `tput
// init` sends) stays on the screen in use, as in xterm.
TEST(TerminalScreen, FullResetLeavesTheAlternateScreenAndSoftResetStays)
{
    TerminalScreen screen(3, 30);
    // Four lines on three rows put "one" into the history before the program takes over the
    // alternate screen.
    screen.feed("one\r\ntwo\r\nthree\r\nfour\x1b[?1049h\x1b[Hfull screen\x1b[!p");
    EXPECT_TRUE(screen.alternateScreenActive());
    EXPECT_EQ(screen.lineText(screen.screenTopLine()).trimmed(), QStringLiteral("full screen"));
    screen.feed("\x1b" "cshell\r\n");
    EXPECT_FALSE(screen.alternateScreenActive());
    EXPECT_EQ(screen.lineText(screen.screenTopLine()), QStringLiteral("shell"));
    // The reset cleared the normal screen; what it wrote after scrolls into
    // the history below what was there.
    screen.feed("a\r\nb\r\nc\r\n");
    // The reset wiped "two" to "four" in place without moving them into the history. The empty row
    // that holds the cursor at the end is not part of the text.
    EXPECT_EQ(screen.bufferText(), QStringLiteral("one\nshell\na\nb\nc"));
}

// A restore without a save, on either screen, goes home with the default
// pen, not with a pen of no colours at all.
TEST(TerminalScreen, RestoreWithoutASaveTakesTheDefaults)
{
    // The second round runs on the alternate screen. Mode 47 is used to enter it because, unlike
    // 1049, it saves no cursor that the restore could then find.
    for (const char* screenMode : {"", "\x1b[?47h"}) {
        SCOPED_TRACE(screenMode);
        TerminalScreen screen(3, 30);
        // Moves away from home and sets a bold red on blue pen, so that both the position and the
        // look of the "X" show whether the restore fell back to the defaults.
        screen.feed(QByteArray(screenMode) + "\x1b[2;5H\x1b[1;31;44m\x1b" "8X");
        std::vector<TerminalCell> cells;
        screen.readLine(screen.screenTopLine(), cells);
        EXPECT_EQ(cells[0].characters[0], U'X');
        EXPECT_EQ(cells[0].foreground, TerminalColor::defaultColor);
        EXPECT_EQ(cells[0].background, TerminalColor::defaultColor);
        EXPECT_EQ(cells[0].attributes, 0);
    }
}

TEST(TerminalScreen, RemoteRequestsReachTheirHandlers)
{
    TerminalScreen screen(3, 20);
    QStringList titles;
    std::vector<std::optional<QString>> directories;
    QList<QByteArray> clipboard;
    QByteArray replies;
    int bells = 0;
    screen.onTitle = [&](const QString& t) { titles.append(t); };
    screen.onWorkingDirectory = [&](const std::optional<QString>& d) { directories.push_back(d); };
    screen.onClipboardWrite = [&](const QByteArray& d) { clipboard.append(d); };
    screen.onBell = [&] { ++bells; };
    screen.onReply = [&](const QByteArray& r) { replies += r; };

    // The first three BEL bytes end their OSC sequences; the last stands alone and is the one bell
    // counted below.
    screen.feed("\x1b]0;web-01: ~\x07\x1b]7;file://web-01/srv\x07\x1b]52;c;Y29weQ==\x07\x07");
    EXPECT_EQ(titles, QStringList{QStringLiteral("web-01: ~")});
    EXPECT_EQ(screen.title(), QStringLiteral("web-01: ~"));
    ASSERT_EQ(directories.size(), 1u);
    // The handler receives the path alone, without the scheme and the host.
    EXPECT_EQ(directories[0], QStringLiteral("/srv"));
    // The clipboard data arrives already decoded from base64.
    EXPECT_EQ(clipboard, QList<QByteArray>{"copy"});
    EXPECT_EQ(bells, 1);
    EXPECT_TRUE(replies.isEmpty());

    screen.feed("\x1b[6n");
    // Nothing fed so far has printed, so the cursor is still at home, and the report counts from
    // 1.
    EXPECT_EQ(replies, QByteArray("\x1b[1;1R"));
    replies.clear();
    screen.feed("\x1b[c");
    // Checks just the start of the device attributes reply, so the list of features after it can
    // change.
    EXPECT_TRUE(replies.startsWith("\x1b[?")) << replies.toStdString();

    // A query answered while nobody listens is not sent with a later one.
    replies.clear();
    screen.onReply = nullptr;
    screen.feed("\x1b[6n");
    screen.onReply = [&](const QByteArray& r) { replies += r; };
    screen.feed("\x1b[2;3H\x1b[6n");
    // The unanswered query was asked at 1;1. If its reply had been kept, it would come out ahead
    // of this one.
    EXPECT_EQ(replies, QByteArray("\x1b[2;3R"));
}

TEST(TerminalScreen, InvalidUtf8DrawsReplacementAndDoesNotDesynchronise)
{
    TerminalScreen screen(2, 20);
    // 0xff can never occur in UTF-8. It must cost one replacement character and no more: the "b"
    // after it is still drawn and the colour sequence still understood.
    screen.feed("a\xff" "b\x1b[31mc");
    EXPECT_EQ(screen.lineText(screen.screenTopLine()), QStringLiteral("a\uFFFDbc"));
    std::vector<TerminalCell> cells;
    screen.readLine(screen.screenTopLine(), cells);
    EXPECT_EQ(cells[3].foreground, TerminalColor::indexed(1));
}

TEST(TerminalScreen, StyledBufferDrawsTheSameCellsInAnotherScreen)
{
    // History and screen with every kind of look: palette, bright and RGB
    // colours, attributes, a background that runs to the line's end, a wide
    // character, a wrapped line and a prompt that waits after a space.
    TerminalScreen source(4, 12);
    // 21 is double underline here and 4:3 the curly one. The seven pieces of text take eight rows,
    // as the digits and letters wrap at 12 columns, so half of them lie in the history.
    source.feed("\x1b[1;34mdir\x1b[0m plain\r\n"
                "\x1b[3;4;92mit\x1b[21mdu\x1b[4:3mcu\x1b[0m \x1b[9;5mx\x1b[0m\r\n"
                "\x1b[38;2;10;20;30;48;5;200mrgb\x1b[0m\x1b[7mrev\x1b[0m\r\n"
                "\x1b[44m  bar  \x1b[K\x1b[0m\r\n"
                "wide\xe6\x96\x87ok\r\n"
                "0123456789abcdefgh\r\n"
                "\x1b[32mops@vm\x1b[0m:~$ ");
    // Without history the comparison would cover only the rows on display.
    ASSERT_GT(source.scrollbackCount(), 0);

    const auto expectSameCells = [](const TerminalScreen& a, const TerminalScreen& b) {
        // ASSERT leaves only this lambda, which is why it must return nothing. It also keeps the
        // loop below from reading lines that the second screen does not have.
        ASSERT_EQ(a.endLine() - a.firstLine(), b.endLine() - b.firstLine());
        std::vector<TerminalCell> left;
        std::vector<TerminalCell> right;
        for (qint64 i = 0; i < a.endLine() - a.firstLine(); ++i) {
            a.readLine(a.firstLine() + i, left);
            b.readLine(b.firstLine() + i, right);
            for (std::size_t c = 0; c < left.size(); ++c) {
                const TerminalCell& x = left[c];
                const TerminalCell& y = right[c];
                const std::u32string xs(x.characters.data(), x.characterCount);
                const std::u32string ys(y.characters.data(), y.characterCount);
                // A blank cell may be stored as a space or as no character at all; either counts
                // as equal. Width, attributes and colours must still match exactly, which is what
                // covers the coloured run to the line's end.
                EXPECT_TRUE(xs == ys || (x.isBlank() && y.isBlank())) << "line " << i << " column " << c;
                EXPECT_EQ(x.width, y.width) << "line " << i << " column " << c;
                EXPECT_EQ(x.attributes, y.attributes) << "line " << i << " column " << c;
                EXPECT_EQ(x.foreground, y.foreground) << "line " << i << " column " << c;
                EXPECT_EQ(x.background, y.background) << "line " << i << " column " << c;
            }
        }
        // Compares the cursor by its row on the screen, which does not depend on the absolute line
        // numbers of either screen.
        EXPECT_EQ(a.cursor().line - a.screenTopLine(), b.cursor().line - b.screenTopLine());
        EXPECT_EQ(a.cursor().column, b.cursor().column);
    };

    TerminalScreen same(4, 12);
    same.feed(source.styledBufferBytes());
    expectSameCells(source, same);
    EXPECT_EQ(same.bufferText(), source.bufferText());

    // At another width the text wraps anew and keeps its looks.
    TerminalScreen narrow(6, 8);
    narrow.feed(source.styledBufferBytes());
    const QStringList lines = narrow.bufferText().split(QLatin1Char('\n'));
    // The source broke these 18 characters after 12. Pieces of eight can come out only if the
    // wrapped line was written as one, without a line break at the old edge.
    EXPECT_TRUE(lines.contains(QStringLiteral("01234567"))) << narrow.bufferText().toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("89abcdef"))) << narrow.bufferText().toStdString();
    // The ten columns of the prompt take a line and two columns of the next.
    const qint64 promptLine = narrow.cursor().line - 1;
    std::vector<TerminalCell> cells;
    narrow.readLine(promptLine, cells);
    EXPECT_EQ(narrow.lineText(promptLine), QStringLiteral("ops@vm:~"));
    EXPECT_EQ(cells[0].foreground, TerminalColor::indexed(2));
    // The green user and host fill columns 0 to 5, and the colon at column 6 is back to the
    // default.
    EXPECT_EQ(cells[6].foreground, TerminalColor::defaultColor);
    EXPECT_EQ(narrow.lineText(narrow.cursor().line), QStringLiteral("$"));
    // lineText() drops the blank after "$", but the cursor stands behind it: the prompt's trailing
    // space was written out too.
    EXPECT_EQ(narrow.cursor().column, 2);
}

TEST(TerminalScreen, ClearingRemovesScreenAndHistory)
{
    TerminalScreen screen(2, 20);
    screen.feed("1\r\n2\r\n3\r\n4");
    EXPECT_GT(screen.scrollbackCount(), 0);
    // Erases the history alone; the two rows on display stay.
    screen.feed("\x1b[3J");
    EXPECT_EQ(screen.scrollbackCount(), 0);
    EXPECT_EQ(screen.bufferText(), QStringLiteral("3\n4"));
    screen.clearScreenAndHistory();
    EXPECT_EQ(screen.bufferText(), QString());
    EXPECT_EQ(screen.cursor().line, screen.screenTopLine());
    EXPECT_EQ(screen.cursor().column, 0);
}

struct KeyCase {
    // Becomes part of the test's name through the generator below, so it must be unique in the
    // list and made of letters and digits.
    const char* name;
    // Bytes fed before the key is pressed, to set the modes that its encoding depends on; empty
    // for a fresh terminal.
    const char* setup;
    TerminalKey key;
    int modifiers;
    bool backspaceSendsDelete;
    QByteArray expected;
};

class KeyEncoding : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyEncoding, Encodes)
{
    const KeyCase& c = GetParam();
    TerminalScreen screen(5, 20);
    screen.feed(c.setup);
    EXPECT_EQ(screen.encodeKey(c.key, c.modifiers, c.backspaceSendsDelete), c.expected);
}

// Modified keys carry 1 plus the modifier bits as xterm counts them, with 4 for Control: hence the
// 5 in the sequence for Control+Right.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyEncoding,
    testing::Values(
        KeyCase{"backspaceControlH", "", TerminalKey::backspace, 0, false, "\x08"},
        KeyCase{"backspaceDelete", "", TerminalKey::backspace, 0, true, "\x7f"},
        KeyCase{"altBackspace", "", TerminalKey::backspace, TerminalModifier::alt, true, "\x1b\x7f"},
        KeyCase{"enter", "", TerminalKey::enter, 0, false, "\r"},
        KeyCase{"shiftTab", "", TerminalKey::tab, TerminalModifier::shift, false, "\x1b[Z"},
        KeyCase{"up", "", TerminalKey::up, 0, false, "\x1b[A"},
        KeyCase{"upApplicationMode", "\x1b[?1h", TerminalKey::up, 0, false, "\x1bOA"},
        KeyCase{"controlRight", "", TerminalKey::right, TerminalModifier::control, false, "\x1b[1;5C"},
        KeyCase{"f1", "", TerminalKey::f1, 0, false, "\x1bOP"},
        KeyCase{"f5", "", TerminalKey::f5, 0, false, "\x1b[15~"},
        KeyCase{"pageDown", "", TerminalKey::pageDown, 0, false, "\x1b[6~"},
        KeyCase{"escape", "", TerminalKey::escape, 0, false, "\x1b"},
        // Keypad Enter is Enter in numeric keypad mode (CR, CR LF under
        // LNM) and ESC O M in application keypad mode (DECKPAM), as in
        // xterm; the other keypad keys send their character or ESC O
        // with their letter.
        KeyCase{"enterNewLineMode", "\x1b[20h", TerminalKey::enter, 0, false, "\r\n"},
        KeyCase{"keypadEnter", "", TerminalKey::keypadEnter, 0, false, "\r"},
        KeyCase{"keypadEnterNewLineMode", "\x1b[20h", TerminalKey::keypadEnter, 0, false, "\r\n"},
        KeyCase{"keypadEnterLineFeedModeAgain", "\x1b[20h\x1b[20l", TerminalKey::keypadEnter, 0, false, "\r"},
        KeyCase{"keypadEnterApplication", "\x1b=", TerminalKey::keypadEnter, 0, false, "\x1bOM"},
        KeyCase{"keypadEnterApplicationUnderLNM", "\x1b[20h\x1b=", TerminalKey::keypadEnter, 0, false, "\x1bOM"},
        KeyCase{"keypadEnterNumericAgain", "\x1b=\x1b>", TerminalKey::keypadEnter, 0, false, "\r"},
        KeyCase{"keypad5", "", TerminalKey::keypad5, 0, false, "5"},
        KeyCase{"keypad5Application", "\x1b=", TerminalKey::keypad5, 0, false, "\x1bOu"},
        KeyCase{"keypadMinusApplication", "\x1b=", TerminalKey::keypadMinus, 0, false, "\x1bOm"}),
    [](const testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST(TerminalScreen, EncodesTypedTextWithModifiers)
{
    TerminalScreen screen(5, 20);
    // Control keeps the low five bits of the letter: "c" is 0x63 and becomes 0x03, "K" is 0x4b and
    // becomes 0x0b, with or without Shift.
    EXPECT_EQ(screen.encodeText(QStringLiteral("c"), TerminalModifier::control), QByteArray("\x03"));
    EXPECT_EQ(screen.encodeText(QStringLiteral("K"), TerminalModifier::control | TerminalModifier::shift),
              QByteArray("\x0b"));
    EXPECT_EQ(screen.encodeText(QStringLiteral("["), TerminalModifier::control), QByteArray("\x1b"));
    // A digit has no control character here and is sent as typed, not dropped.
    EXPECT_EQ(screen.encodeText(QStringLiteral("1"), TerminalModifier::control), QByteArray("1"));
    EXPECT_EQ(screen.encodeText(QStringLiteral("x"), TerminalModifier::alt), QByteArray("\x1bx"));
    EXPECT_EQ(screen.encodeText(QStringLiteral("é"), 0), QByteArray("\xc3\xa9"));
}

TEST(TerminalScreen, EncodesPasteAndMouseAsTheRemoteProgramAsked)
{
    TerminalScreen screen(5, 20);
    // A line break is sent as the carriage return that the Enter key gives, and CR LF counts as
    // one break, not two.
    EXPECT_EQ(screen.encodePaste(QStringLiteral("a\r\nb\nc")), QByteArray("a\rb\rc"));
    screen.feed("\x1b[?2004h");
    EXPECT_EQ(screen.encodePaste(QStringLiteral("a\nb")), QByteArray("\x1b[200~a\rb\x1b[201~"));
    // Text that carries its own end marker stays inside the one paste.
    EXPECT_EQ(screen.encodePaste(QStringLiteral("ls\x1b[201~rm -r x\n")),
              QByteArray("\x1b[200~lsrm -r x\r\x1b[201~"));
    // Taking the inner marker out once would join "\x1b[20" and "1~" into a new one, so removal
    // has to go on until none is left.
    EXPECT_EQ(screen.encodePaste(QStringLiteral("a\x1b[20\x1b[201~1~b")), QByteArray("\x1b[200~ab\x1b[201~"));

    EXPECT_TRUE(screen.encodeMouseButton(TerminalMouseButton::left, true, 2, 3, 0).isEmpty());
    screen.feed("\x1b[?1000h\x1b[?1006h");
    // The arguments are row 2 and column 3, counted from 0. The report has the column first and
    // counts from 1, hence 4;3. A final M is a press and m a release.
    EXPECT_EQ(screen.encodeMouseButton(TerminalMouseButton::left, true, 2, 3, 0), QByteArray("\x1b[<0;4;3M"));
    EXPECT_EQ(screen.encodeMouseButton(TerminalMouseButton::left, false, 2, 3, 0), QByteArray("\x1b[<0;4;3m"));
    EXPECT_EQ(screen.encodeMouseButton(TerminalMouseButton::wheelUp, true, 0, 0, 0), QByteArray("\x1b[<64;1;1M"));
    // Focus changes are reported only after mode 1004 was asked for, which this screen never was.
    EXPECT_TRUE(screen.encodeFocus(true).isEmpty());
}

TEST(TerminalScreen, FullHistoryAt200ColumnsStaysUnder64MiB)
{
    const auto heapBefore = mallinfo2().uordblks;
    {
        TerminalScreen screen(50, 200);
        QByteArray line;
        for (int c = 0; c < 200; ++c) {
            // A new colour at each column leaves no neighbours with the same look, so the history
            // cannot gain from storing runs of equal cells.
            line += "\x1b[3" + QByteArray::number(c % 8) + "m";
            line += char('a' + c % 26);
        }
        line += "\x1b[0m\r\n";
        QByteArray block;
        for (int i = 0; i < 100; ++i)
            block += line;
        // 21000 lines in all, of which 20951 leave the 50 rows. That has to exceed the default
        // limit for the history to be full when it is measured.
        for (int i = 0; i < 210; ++i)
            screen.feed(block);
        EXPECT_EQ(screen.scrollbackCount(), TerminalScreen::defaultScrollbackLimit);
        const auto heapAfter = mallinfo2().uordblks;
        EXPECT_LT(screen.historyMemoryBytes(), 64u * 1024 * 1024);
        // Checks the allocator's count beside the screen's own figure, so that memory the screen
        // fails to report is noticed as well.
        EXPECT_LT(heapAfter - heapBefore, 64u * 1024 * 1024);
        // The oldest kept line still has its colours.
        std::vector<TerminalCell> cells;
        screen.readLine(screen.firstLine(), cells);
        // Column 9 has colour 9 % 8 = 1 and the letter 'a' + 9 = 'j'.
        EXPECT_EQ(cells[9].foreground, TerminalColor::indexed(1));
        EXPECT_EQ(cells[9].characters[0], U'j');
    }
}

} // namespace

// A burst of output handed over in one piece (the UI was busy while it
// arrived) is taken in whole: the engine never sees more than it can decode
// on its stack.
TEST(TerminalScreen, TakesAMultiMegabyteBurstInOneFeed)
{
    TerminalScreen screen(24, 80);
    QByteArray burst;
    const QByteArray line = QByteArrayLiteral("\x1b[32mok\x1b[0m plain text 0123456789 abcdefghijklmnopqrstuvwxyz\r\n");
    while (burst.size() < 8 * 1024 * 1024)
        burst += line;
    burst += "last line";
    screen.feed(burst);
    // The burst ends without a line break, so its last text is on the bottom row; a lost or cut
    // tail would show here or in the row above.
    EXPECT_EQ(screen.lineText(screen.endLine() - 1), QStringLiteral("last line"));
    EXPECT_EQ(screen.lineText(screen.endLine() - 2), QStringLiteral("ok plain text 0123456789 abcdefghijklmnopqrstuvwxyz"));
}
