// The terminal view driven offscreen over a fake transport: key encoding
// (the terminal's own Ctrl+Shift shortcuts are not sent, Control codes are),
// selection and copy, the find bar, and the debounced resize. Rendered
// terminals go to $TW_BUILD_DIR/render/terminal/ for a look.

#include "terminal/FakeTerminalTransport.h"
#include "terminal/ManualScheduler.h"

#include "foundation/Async.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/views/TerminalFindBar.h"
#include "terminal/views/TerminalView.h"
#include "design/DesktopAppearance.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeTerminalTransport;
using test::ManualScheduler;

// Each test drives a real view and session controller joined to a fake transport, so what the view
// sends can be compared byte for byte. Remote output enters through `output()`, which makes the
// transport emit it; keys and mouse events go straight to the widget, and whatever they encode is
// collected in `transport->sent`. Grid changes land in `transport->resizes`, but only when the
// manual scheduler is advanced, so debounce timing involves no real waiting. `SetUp` must connect
// first, then show the view, then empty both records. The rendering tests draw the same view into
// images and compare colours or whole pictures.
class TerminalViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<TerminalSessionController>(QStringLiteral("web-01"));
        transport = std::make_shared<FakeTerminalTransport>();
        // The gate is opened before `connect`, because the next line waits for the connection to
        // complete.
        transport->gate->isOpen = true;
        waitFor(controller->connect(transport));
        // A fatal failure here skips the test body, but `TearDown` still runs; resetting a `view`
        // that was never created does nothing.
        ASSERT_EQ(controller->state().kind(), TerminalConnectionState::Kind::connected);
        view = std::make_unique<TerminalView>(controller.get(), nullptr, scheduler);
        // The size hint gives the 80 by 24 grid that the resize and full-screen tests count on.
        view->resize(view->sizeHint());
        view->show();
        // 100 ms is more than the 60 ms resize debounce, so a resize caused by showing the view
        // fires now and is discarded below instead of turning up in a test.
        scheduler.advance(std::chrono::milliseconds(100));
        transport->sent.clear();
        transport->resizes.clear();
    }

    void TearDown() override
    {
        // The view was given a raw pointer to the controller, so it has to go first.
        view.reset();
        controller.reset();
    }

    void output(const QByteArray& bytes) { transport->emitBytes(bytes); }

    QByteArray sentBytes() const
    {
        // Joining the chunks keeps the expectations independent of how the view splits its writes.
        QByteArray all;
        for (const auto& chunk : transport->sent)
            all += chunk;
        return all;
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {})
    {
        // The event goes directly to the view, without the ShortcutOverride that Qt sends first
        // for a real key press. With the default empty `text`, the view has only the key code and
        // the modifiers to encode from.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(view.get(), &press);
    }

    QPointF cellCenter(int row, int column) const
    {
        // The grid starts 6 pixels in from the left and top edges. With a 10 by 20 cell, row 0,
        // column 2 gives (6 + 20 + 5, 6 + 10) = (31, 16). Rows count from the top of the widget,
        // not from the start of the scroll-back.
        const QSize cell = view->cellSize();
        return QPointF(6 + column * cell.width() + cell.width() / 2.0, 6 + row * cell.height() + cell.height() / 2.0);
    }

    void mouse(QEvent::Type type, int row, int column, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPointF at = cellCenter(row, column);
        // A release reports no button as held any more, while a move keeps it held and so counts
        // as a drag.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, view->mapToGlobal(at), button, buttons, modifiers);
        QApplication::sendEvent(view.get(), &event);
    }

    // Declared before the view, which is constructed with it, so it is destroyed after the view.
    ManualScheduler scheduler;
    std::unique_ptr<TerminalSessionController> controller;
    std::shared_ptr<FakeTerminalTransport> transport;
    std::unique_ptr<TerminalView> view;
};

// --- keyboard ---------------------------------------------------------------

TEST_F(TerminalViewTest, KeysReachTheRemoteProgramEncoded)
{
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        QByteArray expected;
    };
    // A Control code is the letter's low five bits: K is 0x4b, which gives 0x0b, and T is 0x54,
    // which gives 0x14. Ctrl-K is tried with and without platform text, and must yield one byte
    // both times. The Alt-b literal is split in two because "\x1bb" would be read as a single hex
    // escape.
    const std::vector<Case> cases = {
        {"typed letter", Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), "a"},
        {"typed CJK text", Qt::Key_unknown, Qt::NoModifier, QStringLiteral("中"), "\xe4\xb8\xad"},
        {"Ctrl-K", Qt::Key_K, Qt::ControlModifier, QString(), "\x0b"},
        {"Ctrl-K with platform text", Qt::Key_K, Qt::ControlModifier, QString(QChar(0x0b)), "\x0b"},
        {"Ctrl-T", Qt::Key_T, Qt::ControlModifier, QString(), "\x14"},
        {"Ctrl-C", Qt::Key_C, Qt::ControlModifier, QString(), "\x03"},
        {"Ctrl-Shift-K (no terminal shortcut)", Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, QString(), "\x0b"},
        {"Alt-b", Qt::Key_B, Qt::AltModifier, QStringLiteral("b"), "\x1b" "b"},
        {"Enter", Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), "\r"},
        {"Backspace (DEL)", Qt::Key_Backspace, Qt::NoModifier, QString(), "\x7f"},
        {"Up", Qt::Key_Up, Qt::NoModifier, QString(), "\x1b[A"},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, QString(), "\x1b"},
        {"Tab", Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"), "\t"},
    };
    for (const auto& c : cases) {
        // `sentBytes()` joins everything since the last clear, so without this each case would
        // also see the keys before it.
        transport->sent.clear();
        key(c.key, c.modifiers, c.text);
        EXPECT_EQ(sentBytes(), c.expected) << c.name;
    }
}

TEST_F(TerminalViewTest, BackspaceFollowsTheEraseMode)
{
    // With the setting off, Backspace sends BS (0x08) instead of the DEL (0x7f) expected in the
    // table above.
    view->setBackspaceSendsDelete(false);
    key(Qt::Key_Backspace);
    EXPECT_EQ(sentBytes(), QByteArray("\x08"));
}

TEST_F(TerminalViewTest, ShortcutOverrideKeepsRemoteKeysAndLeavesOtherCtrlShiftKeysToTheWindow)
{
    auto overridden = [&](int k, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::ShortcutOverride, k, modifiers);
        // Qt events start out accepted, so without this an event the view never touched would look
        // like one it had claimed.
        event.ignore();
        QApplication::sendEvent(view.get(), &event);
        return event.isAccepted();
    };
    // Accepting the override makes Qt deliver the key to the view as a normal press instead of
    // triggering a window shortcut. Ctrl+Shift+T is left unaccepted, so a window shortcut can
    // still have it.
    EXPECT_TRUE(overridden(Qt::Key_K, Qt::ControlModifier));
    EXPECT_TRUE(overridden(Qt::Key_1, Qt::ControlModifier));
    EXPECT_TRUE(overridden(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_FALSE(overridden(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier));
}

TEST_F(TerminalViewTest, CtrlShiftCopyAndPasteAreNotSent)
{
    output("hello world\r\n");
    mouse(QEvent::MouseButtonPress, 0, 0);
    // The cell under the pointer is included, so dragging from column 0 to column 4 selects the
    // five letters of "hello".
    mouse(QEvent::MouseMove, 0, 4);
    mouse(QEvent::MouseButtonRelease, 0, 4);
    EXPECT_EQ(view->selectedText(), QStringLiteral("hello"));

    QGuiApplication::clipboard()->clear();
    key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Without Shift the same key would have sent 0x03 to the remote program.
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));

    QGuiApplication::clipboard()->setText(QStringLiteral("ls -l\nwhoami"));
    key(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // The line feed in the clipboard text goes out as a carriage return, the byte that Enter
    // sends.
    EXPECT_EQ(sentBytes(), QByteArray("ls -l\rwhoami"));
}

TEST_F(TerminalViewTest, PasteIsBracketedWhenTheProgramAskedForIt)
{
    // Mode 2004 is bracketed paste: from here on pasted text is wrapped in ESC[200~ and ESC[201~,
    // so the program can tell it from typing.
    output("\x1b[?2004h");
    QGuiApplication::clipboard()->setText(QStringLiteral("echo hi"));
    key(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sentBytes(), QByteArray("\x1b[200~echo hi\x1b[201~"));
}

// --- selection --------------------------------------------------------------

TEST_F(TerminalViewTest, DoubleClickSelectsAWordAcrossTheDragAndShiftBypassesMouseReports)
{
    // "alpha" fills columns 0 to 4 and "beta-gamma" columns 6 to 15, so column 8 is the "t" of
    // "beta". The expected word shows that a hyphen belongs to a word and a space ends it.
    output("alpha beta-gamma delta\r\n");
    mouse(QEvent::MouseButtonPress, 0, 8);
    mouse(QEvent::MouseButtonDblClick, 0, 8);
    mouse(QEvent::MouseButtonRelease, 0, 8);
    EXPECT_EQ(view->selectedText(), QStringLiteral("beta-gamma"));

    // A program that reports the mouse gets the clicks; Shift still selects.
    output("\x1b[?1000h\x1b[?1006h");
    transport->sent.clear();
    mouse(QEvent::MouseButtonPress, 0, 0);
    mouse(QEvent::MouseButtonRelease, 0, 0);
    // Mode 1000 asks for clicks and mode 1006 for this form: button 0 is the left one, cells count
    // from 1, so cell (0, 0) is 1;1, and the final M is a press, m a release.
    EXPECT_EQ(sentBytes(), QByteArray("\x1b[<0;1;1M\x1b[<0;1;1m"));
    transport->sent.clear();
    // Drops "beta-gamma", so that the text checked at the end can only come from the Shift drag.
    view->setSelection(std::nullopt);
    mouse(QEvent::MouseButtonPress, 0, 0, Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseMove, 0, 4, Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, 0, 4, Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_EQ(view->selectedText(), QStringLiteral("alpha"));
}

TEST_F(TerminalViewTest, SelectionSpanningLinesCopiesWithLineBreaks)
{
    // In "first line" column 6 is the "l" of "line", and column 5 of the next row is the "d" of
    // "second". The blank cells after "line" are not copied; a single line feed joins the rows.
    output("first line\r\nsecond line\r\n");
    mouse(QEvent::MouseButtonPress, 0, 6);
    mouse(QEvent::MouseMove, 1, 5);
    mouse(QEvent::MouseButtonRelease, 1, 5);
    EXPECT_EQ(view->selectedText(), QStringLiteral("line\nsecond"));
}

// --- find -------------------------------------------------------------------

TEST_F(TerminalViewTest, FindBarSearchesTheScrollBackAndScrollsToTheMatch)
{
    QByteArray lines;
    for (int i = 0; i < 200; ++i)
        lines += (i == 5 || i == 150 ? QByteArray("needle at ") : QByteArray("line ")) + QByteArray::number(i) + "\r\n";
    output(lines);
    ASSERT_TRUE(view->followsOutput());
    EXPECT_GT(view->screen().scrollbackCount(), 100);

    key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(transport->sent.empty());
    ASSERT_TRUE(view->findBar()->isVisible() || !view->findBar()->isHidden());

    // Typing searches backwards from the end: the newest match first.
    view->findBar()->setText(QStringLiteral("NEEDLE"));
    // `true` searches backwards. The query is in capitals and the output is not, so the match
    // ignores case, and `selectedText()` gives the text as it stands in the buffer.
    ASSERT_TRUE(view->findNext(QStringLiteral("NEEDLE"), true));
    EXPECT_EQ(view->findMatchCount(), 2);
    EXPECT_EQ(view->findBar()->matchCountText(), QStringLiteral("2 个匹配"));
    EXPECT_EQ(view->selectedText(), QStringLiteral("needle"));
    const qint64 newest = view->selection()->start.line;

    ASSERT_TRUE(view->findNext(QStringLiteral("NEEDLE"), true));
    const qint64 older = view->selection()->start.line;
    EXPECT_LT(older, newest);
    EXPECT_EQ(view->screen().lineText(older), QStringLiteral("needle at 5"));
    // Together these two checks place the match inside the visible rows, from `topLine()` to
    // `topLine() + rows() - 1`.
    EXPECT_LE(view->topLine(), older);
    EXPECT_GT(view->topLine() + view->screen().rows(), older);
    // Scrolling back to a match has to end following, or the next output would pull the view away
    // from it.
    EXPECT_FALSE(view->followsOutput());

    // The bar still holds "NEEDLE", so its count text follows the term given to `findNext`, not
    // the text typed in the bar.
    EXPECT_FALSE(view->findNext(QStringLiteral("haystack"), false));
    EXPECT_EQ(view->findBar()->matchCountText(), QStringLiteral("无匹配"));
}

// --- resize -----------------------------------------------------------------

TEST_F(TerminalViewTest, ResizeReachesTheSessionOnceAfterTheDebounce)
{
    const QSize cell = view->cellSize();
    EXPECT_EQ(view->screen().columns(), 80);
    EXPECT_EQ(view->screen().rows(), 24);
    // Two resizes with no time passing between them: 80 by 24 becomes 100 by 30, then 110 by 34.
    // The view's own screen changes at once, and only the message to the session waits.
    view->resize(view->width() + 20 * cell.width(), view->height() + 6 * cell.height());
    view->resize(view->width() + 10 * cell.width(), view->height() + 4 * cell.height());
    EXPECT_EQ(view->screen().columns(), 110);
    EXPECT_EQ(view->screen().rows(), 34);
    // 59 ms must send nothing and the 60th must send it. Only the final size arrives; the
    // intermediate 100 by 30 is never reported.
    scheduler.advance(std::chrono::milliseconds(59));
    EXPECT_TRUE(transport->resizes.empty());
    scheduler.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(transport->resizes.size(), 1u);
    EXPECT_EQ(transport->resizes.back(), (TerminalGridSize{110, 34}));
}

// A view that follows the output stays at the bottom whatever happens
// between two outputs: resizes (which move lines into the scroll-back and
// back) and the scroll-back dropping its oldest lines, in the normal screen
// and under a full-screen program (a long `cat`, then `top`).
TEST_F(TerminalViewTest, AFollowingViewStaysAtTheBottomThroughResizesAndAFullScrollBack)
{
    const QSize cell = view->cellSize();
    QByteArray lines;
    // 500 lines more than the scroll-back can hold, so the oldest are dropped and `firstLine()`
    // moves above 0. Line numbers are therefore not positions in the buffer.
    for (int i = 0; i < view->screen().scrollbackLimit() + 500; ++i)
        lines += "cat line " + QByteArray::number(i) + "\r\n";
    output(lines);
    ASSERT_GT(view->screen().firstLine(), 0) << "the scroll-back dropped its oldest lines";
    ASSERT_TRUE(view->followsOutput());

    // One redraw as `top` does it: cursor home, clear the screen, then two rows with no final line
    // break.
    const QByteArray topFrame = "\x1b[H\x1b[2Jtop - load average: 0.10\r\nTasks: 120 total";
    // The steps build on each other within one view. Its height goes from 24 rows to 19, 27, 21,
    // 30 and finally 27, and its width from 80 columns to 70 and then 74. Reordering them changes
    // which sizes the alternate screen is entered and left at.
    const struct {
        const char* step;
        // Rows and columns added to the view (negative: taken away).
        int rows;
        int columns;
        QByteArray after;
    } steps[] = {
        {"smaller", -5, 0, "more output\r\n"},
        {"larger", 8, 0, "more output\r\n"},
        {"a full-screen program starts", 0, 0, "\x1b[?1049h" + topFrame},
        {"smaller under it", -6, 0, topFrame},
        {"larger under it", 9, 0, topFrame},
        {"narrower under it", 0, -10, topFrame},
        {"it ends", 0, 0, "\x1b[?1049lback at the prompt\r\n"},
        {"smaller again", -3, 4, "last line\r\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        // Steps with 0, 0 only produce output, so starting and ending the full-screen program are
        // tested apart from any resize.
        if (step.rows != 0 || step.columns != 0)
            view->resize(view->width() + step.columns * cell.width(), view->height() + step.rows * cell.height());
        output(step.after);
        EXPECT_TRUE(view->followsOutput()) << "top " << view->topLine() << ", screen top "
                                           << view->screen().screenTopLine();
    }
}

// --- output -----------------------------------------------------------------

TEST_F(TerminalViewTest, OutputAndTitleFollowThePolicy)
{
    // OSC 0 sets the title and ends at the BEL byte; only what follows reaches the screen.
    // `lineText` leaves off trailing blanks, so "prompt$ " reads back as "prompt$".
    output("\x1b]0;remote title\x07prompt$ ");
    EXPECT_EQ(view->screen().lineText(view->screen().screenTopLine()), QStringLiteral("prompt$"));
    EXPECT_EQ(controller->title(), QStringLiteral("remote title"));

    TerminalSecurityPolicy policy;
    policy.allowRemoteTitleChange = false;
    view->setSecurityPolicy(policy);
    // With the policy off, the sequence changes nothing: the controller keeps the title it had
    // accepted earlier.
    output("\x1b]0;other\x07");
    EXPECT_EQ(controller->title(), QStringLiteral("remote title"));
}

TEST_F(TerminalViewTest, FontSizeIsClamped)
{
    // Sizes outside the range move to its nearer end: 9 becomes 11 and 30 becomes 22.
    view->setFontSize(9);
    EXPECT_EQ(view->fontSize(), 11);
    view->setFontSize(30);
    EXPECT_EQ(view->fontSize(), 22);
    EXPECT_EQ(view->terminalFont().family(), QStringLiteral("DejaVu Sans Mono"));
}

TEST_F(TerminalViewTest, HiddenOnlyWhenDisabledAndIdle)
{
    // This controller is never connected, which makes it idle. It is declared before `surface`, so
    // it outlives the view that points to it.
    TerminalSessionController idle(QStringLiteral("idle"));
    TerminalView surface(&idle, nullptr, scheduler);
    surface.show();
    surface.setShownWhileIdle(false);
    EXPECT_TRUE(surface.isHidden());
    surface.setShownWhileIdle(true);
    EXPECT_FALSE(surface.isHidden());

    view->show();
    view->setShownWhileIdle(false);
    // The same setting leaves the fixture's view shown, because its session is connected.
    EXPECT_FALSE(view->isHidden());
}

// --- rendering --------------------------------------------------------------

QByteArray colouredOutput()
{
    // The last line has no line break, so the cursor waits after the prompt as in a live shell.
    QByteArray out;
    out += "\x1b[1;32moperator@web-01\x1b[0m:\x1b[1;34m~/deploy\x1b[0m$ ls --color\r\n";
    out += "\x1b[1;34mbin\x1b[0m  \x1b[1;36mcurrent\x1b[0m  \x1b[32mdeploy.sh\x1b[0m  README.md  "
           "\x1b[31mrelease.tar.gz\x1b[0m  \x1b[30;43mshared\x1b[0m\r\n";
    out += "\x1b[1;32moperator@web-01\x1b[0m:\x1b[1;34m~/deploy\x1b[0m$ systemctl status nginx\r\n";
    out += "\x1b[1;32m●\x1b[0m nginx.service - A high performance web server\r\n";
    out += "     Active: \x1b[1;32mactive (running)\x1b[0m since Tue 2026-12-15 09:12:44 UTC\r\n";
    out += "   Warnings: \x1b[1;33m2 deprecated directives\x1b[0m, \x1b[1;31m0 errors\x1b[0m\r\n";
    out += "Styles: \x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m \x1b[9mstrike\x1b[0m "
           "\x1b[7mreverse\x1b[0m \x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\ 中文宽字符\r\n";
    out += "ANSI:   ";
    for (int i = 0; i < 8; ++i)
        out += "\x1b[4" + QByteArray::number(i) + "m  ";
    out += "\x1b[0m\r\nBright: ";
    for (int i = 0; i < 8; ++i)
        out += "\x1b[10" + QByteArray::number(i) + "m  ";
    out += "\x1b[0m\r\n256:    ";
    // Every third entry of the colour cube, 16 to 231, makes 72 cells; with the 8-column label the
    // row is exactly 80 wide.
    for (int i = 16; i < 232; i += 3)
        out += "\x1b[48;5;" + QByteArray::number(i) + "m ";
    out += "\x1b[0m\r\nRGB:    ";
    // Red falls from 255 to 42 while green rises from 0 to 213, so both stay within a byte. Again
    // 8 + 72 cells fill the row.
    for (int i = 0; i < 72; ++i)
        out += "\x1b[48;2;" + QByteArray::number(255 - i * 3) + ";" + QByteArray::number(i * 3) + ";128m ";
    out += "\x1b[0m\r\n\x1b[1;32moperator@web-01\x1b[0m:\x1b[1;34m~/deploy\x1b[0m$ ";
    return out;
}

QByteArray fullScreenOutput()
{
    // Mode 1049 switches to the alternate screen, which leaves the shell's lines intact for when
    // the program ends.
    QByteArray out = "\x1b[?1049h\x1b[H\x1b[2J";
    out += "top - 09:41:07 up 12 days,  3:02,  1 user,  load average: 0.42, 0.37, 0.31\r\n";
    out += "Tasks: \x1b[1m143\x1b[0m total,   \x1b[1m1\x1b[0m running, \x1b[1m142\x1b[0m sleeping\r\n";
    out += "%Cpu(s):  \x1b[1m3.1\x1b[0m us,  \x1b[1m1.0\x1b[0m sy,  \x1b[1m95.6\x1b[0m id\r\n";
    // The double line break leaves row 4 empty and puts the process header in row 5, where the
    // rendering test looks for "PID".
    out += "MiB Mem :  \x1b[1m7951.2\x1b[0m total,  \x1b[1m2210.4\x1b[0m free\r\n\r\n";
    out += "\x1b[7m    PID USER      PR  NI    VIRT    RES  %CPU  %MEM     TIME+ COMMAND       \x1b[0m\r\n";
    const char* rows[] = {
        "   1284 www-data  20   0  214932  18220   2.3   0.2   4:12.08 nginx",
        "    912 postgres  20   0  412876  64112   1.0   0.8  21:40.55 postgres",
        "   2211 operator  20   0   11820   5120   0.3   0.1   0:00.41 bash",
        "      1 root      20   0  167652  11944   0.0   0.1   0:09.87 systemd",
    };
    for (const char* row : rows)
        out += QByteArray(row) + "\r\n";
    out += "\x1b[14;1H┌──────────────── vim: deploy.sh ────────────────┐\r\n";
    // The padding lines up the right edge: 2 + 9 + 38 + 1 cells here and 2 + 7 + 40 + 1 in the
    // next row, both 50.
    out += "│ \x1b[38;5;208m#!/bin/sh\x1b[0m" + QByteArray(38, ' ') + "│\r\n";
    out += "│ \x1b[33mset\x1b[0m -eu" + QByteArray(40, ' ') + "│\r\n";
    out += "└────────────────────────────────────────────────┘";
    // Row 24 is the last of the default grid. No line break follows it, since one there would
    // scroll the whole screen up.
    out += "\x1b[24;1H\x1b[44;37m -- INSERT --  deploy.sh [+]                                          3,1  All \x1b[0m";
    out += "\x1b[16;12H";
    return out;
}

// Renders the view at twice its size; a named picture goes to
// $TW_BUILD_DIR/render/terminal/ when that is set.
QImage renderView(QWidget* widget, const QString& name)
{
    // Twice the pixels with a device pixel ratio of 2: the widget paints in its usual coordinates,
    // but callers must double a widget position to find it in the image.
    QPixmap pixmap(widget->size() * 2);
    pixmap.setDevicePixelRatio(2);
    // `DrawChildren` alone leaves out the window background, so areas the widget does not paint
    // itself stay magenta and stand out in the colour checks.
    pixmap.fill(Qt::magenta);
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    // An empty name renders for comparison only and writes no file.
    if (!base.isEmpty() && !name.isEmpty()) {
        const QString folder = base + QStringLiteral("/render/terminal");
        QDir().mkpath(folder);
        EXPECT_TRUE(pixmap.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    return pixmap.toImage();
}

TEST_F(TerminalViewTest, RendersColouredAndFullScreenOutputInBothAppearances)
{
    for (auto id : {TerminalThemeID::tarnwickMidnight, TerminalThemeID::desktopLight}) {
        const QString suffix = id == TerminalThemeID::desktopLight ? QStringLiteral("light") : QStringLiteral("dark");
        view->setTheme(terminalTheme(id));
        // Both themes use the same view, so the second pass has to begin without the first one's
        // lines.
        view->screen().clearScreenAndHistory();
        output(colouredOutput());
        view->setFocus();
        // With the output starting in row 0, row 3 is the service status line, and columns 2 to 14
        // cover the 13 letters of "nginx.service".
        mouse(QEvent::MouseButtonPress, 3, 2);
        mouse(QEvent::MouseMove, 3, 14);
        mouse(QEvent::MouseButtonRelease, 3, 14);
        // The picture is the theme's: its background behind most cells, and
        // the coloured prompt, listing and selection in many more colours.
        const QRgb background = terminalTheme(id).background.toArgb();
        const QImage colours = renderView(view.get(), QStringLiteral("terminal-colours-") + suffix);
        EXPECT_EQ(colours.size(), view->size() * 2);
        // The tolerance of 2 allows for small rounding differences in the colours.
        EXPECT_TRUE(test::colorsClose(test::dominantColor(colours), background, 2));
        EXPECT_GT(test::distinctColors(colours), 16);

        output(fullScreenOutput());
        EXPECT_TRUE(view->screen().alternateScreenActive());
        EXPECT_FALSE(view->selection()) << "a selection of the shell's lines is dropped";
        EXPECT_EQ(view->screen().lineText(view->screen().screenTopLine() + 5).trimmed().left(3), QStringLiteral("PID"));
        const QImage fullScreen = renderView(view.get(), QStringLiteral("terminal-fullscreen-") + suffix);
        EXPECT_TRUE(test::colorsClose(test::dominantColor(fullScreen), background, 2));
        EXPECT_NE(fullScreen, colours) << "the full-screen program's screen was not drawn";

        // Leaving the full-screen program brings the shell's lines back.
        output("\x1b[?1049l");
        EXPECT_FALSE(view->screen().alternateScreenActive());
        EXPECT_TRUE(view->screen().bufferText().contains(QStringLiteral("nginx.service")));

        view->setSelection(std::nullopt);
        // Taken without a selection or find bar, so a difference from the next picture has to come
        // from the search.
        const QImage beforeFind = renderView(view.get(), {});
        view->showFindBar();
        view->findBar()->setText(QStringLiteral("deploy"));
        view->findNext(QStringLiteral("deploy"), true);
        const QImage found = renderView(view.get(), QStringLiteral("terminal-find-") + suffix);
        EXPECT_NE(found, beforeFind) << "neither the find bar nor the match was drawn";
        // The bar and the highlights would otherwise still be there in the second theme's
        // pictures.
        view->findBar()->hide();
        view->clearFindHighlights();
    }
}

// A reversed screen (DECSCNM) is drawn in the theme's foreground, concealed
// text (SGR 8) draws nothing, and blinking text (SGR 5) comes and goes, held
// still when the desktop asks for reduced motion.
TEST_F(TerminalViewTest, ScreenReverseConcealAndBlinkAreDrawn)
{
    const TerminalTheme theme = terminalTheme(TerminalThemeID::tarnwickMidnight);
    view->setTheme(theme);
    output("\x1b[?5h");
    const QImage reversed = renderView(view.get(), QStringLiteral("terminal-reverse-screen"));
    EXPECT_TRUE(test::colorsClose(test::dominantColor(reversed), theme.foreground.toArgb(), 2));
    output("\x1b[?5l");
    EXPECT_TRUE(test::colorsClose(test::dominantColor(renderView(view.get(), {})), theme.background.toArgb(), 2));

    // The same cursor position either way, so only the text may differ.
    output("\x1b[2J\x1b[H          \r");
    // Ten blanks were written and the cursor returned to column 0. "HIDDENTEXT" and the padded
    // "SHOWN     " cover the same ten cells and end with the same return, which keeps the pictures
    // comparable.
    const QImage blank = renderView(view.get(), {});
    output("\x1b[8mHIDDENTEXT\x1b[28m\r");
    EXPECT_EQ(renderView(view.get(), {}), blank) << "concealed text was drawn";
    output("SHOWN     \r");
    EXPECT_NE(renderView(view.get(), {}), blank);

    // The cursor is hidden, so that its own blinking changes nothing here.
    output("\x1b[?25l\x1b[2J\x1b[H\x1b[5mBLINKING\x1b[25m\r");
    const QImage first = renderView(view.get(), {});
    // Blinking runs in real time, not on the manual scheduler, so this renders repeatedly for up
    // to 3 seconds until a picture differs.
    EXPECT_TRUE(test::waitUntil([&] { return renderView(view.get(), {}) != first; }, 3000))
        << "blinking text never changed";

    auto settings = test::makeTemporarySettings();
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    // The override is set before the object becomes current, so the view never sees it without
    // reduced motion.
    appearance.setReduceMotionOverride(true);
    DesktopAppearance::setCurrent(&appearance);
    const QImage still = renderView(view.get(), {});
    EXPECT_NE(still, blank) << "under reduced motion the text stays shown";
    EXPECT_TRUE(test::holdsFor([&] { return renderView(view.get(), {}) == still; }, 1500));
    // `appearance` is a local object, so it must stop being the current one before it is
    // destroyed. The checks above are non-fatal, so this line is reached even when they fail.
    DesktopAppearance::setCurrent(nullptr);
}

// Box lines and block elements, which are drawn as shapes, keep their
// underline and strike-through like any other character.
TEST_F(TerminalViewTest, BoxLinesKeepTheirUnderlineAndStrikeThrough)
{
    view->setTheme(terminalTheme(TerminalThemeID::tarnwickMidnight));
    const QSize cell = view->cellSize();
    // The first cell of the screen, at the picture's twice the size.
    const auto firstCell = [&](const QByteArray& bytes) {
        // Attributes are reset on both sides so that a decoration cannot leak into the next
        // picture. The cursor is hidden because it could otherwise be drawn over the cell being
        // compared.
        output("\x1b[0m\x1b[2J\x1b[?25l\x1b[H" + bytes + "\x1b[0m");
        // For a 10 by 20 cell this cuts 20 by 40 pixels starting at (12, 12).
        return renderView(view.get(), {}).copy(QRect(QPoint(6, 6) * 2, cell * 2));
    };
    const struct {
        const char* name;
        const char* character;
        const char* attribute;
    } cases[] = {
        {"horizontal line, underline", "─", "\x1b[4m"},
        {"horizontal line, double underline", "─", "\x1b[21m"},
        {"heavy corner, underline", "┏", "\x1b[4m"},
        {"vertical line, underline", "│", "\x1b[4m"},
        {"vertical line, strike-through", "│", "\x1b[9m"},
        {"left half block, strike-through", "▌", "\x1b[9m"},
        {"letter, underline", "x", "\x1b[4m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage plain = firstCell(c.character);
        // Guards the comparison below: if the character were not drawn, a decorated cell could
        // differ from an empty one and still pass.
        EXPECT_GT(test::paintedShare(plain, terminalTheme(TerminalThemeID::tarnwickMidnight).background.toArgb()), 0)
            << "the character itself was not drawn";
        EXPECT_NE(firstCell(QByteArray(c.attribute) + c.character), plain) << "the decoration was not drawn";
    }
}

// A reversed screen (DECSCNM) swaps the default colours only, as xterm does:
// text and backgrounds in colours of their own keep them, and a reversed
// cell in the default colours is drawn the right way round.
TEST_F(TerminalViewTest, AReversedScreenSwapsOnlyTheDefaultColours)
{
    const TerminalTheme theme = terminalTheme(TerminalThemeID::tarnwickMidnight);
    view->setTheme(theme);
    const TerminalScreen& screen = view->screen();
    // Red is resolved as a text colour and blue as a background, matching how the row below uses
    // them.
    const QRgb red = screen.resolveColor(TerminalColor::indexed(1), true);
    const QRgb blue = screen.resolveColor(TerminalColor::indexed(4), false);
    const QRgb foreground = theme.foreground.toArgb();
    const QRgb background = theme.background.toArgb();
    const auto centre = [&](const QImage& picture, int column) {
        // The centre is doubled to match the picture: with a 10 by 20 cell, column 1 has its
        // centre at (21, 16) and is read at (42, 32).
        return picture.pixel((cellCenter(0, column) * 2).toPoint());
    };
    // Columns: 0 red text (a full block, so its centre is the text's
    // colour), 1 a blue background, 2 a reversed default cell, 3 a default
    // cell.
    const QByteArray row = "\x1b[31m█\x1b[0;44m \x1b[0;7m \x1b[0m ";
    // Red and blue are expected unchanged in both modes, and only the last two columns trade
    // places. The reversed cell shows the foreground on a normal screen; on a reversed one the two
    // swaps cancel out and it shows the background.
    const struct {
        const char* name;
        const char* mode;
        QRgb expected[4];
    } cases[] = {
        {"normal screen", "\x1b[?5l", {red, blue, foreground, background}},
        {"reversed screen", "\x1b[?5h", {red, blue, background, foreground}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is set before the screen is cleared and the row rewritten, so both cases draw
        // identical cells and differ only in the mode.
        output(QByteArray(c.mode) + "\x1b[0m\x1b[2J\x1b[?25l\x1b[H" + row);
        const QImage picture = renderView(view.get(), {});
        for (int column = 0; column < 4; ++column)
            EXPECT_TRUE(test::colorsClose(centre(picture, column), c.expected[column], 2))
                << "column " << column << ": " << QColor(centre(picture, column)).name().toStdString();
    }
    output("\x1b[?5l");
}

} // namespace
} // namespace tw
