// The window's Ctrl+letter shortcuts step aside while a terminal has the
// focus: the key reaches the remote shell of the terminal's session (the
// loopback sshd), and the window's command does not run. The same letters
// with Ctrl+Shift stay the window's. And what the remote program writes back
// is shown as xterm shows it.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/views/MainWindow.h"
#include "shell/views/TarnwickCommands.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {
namespace {

void type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        const bool enter = c == QLatin1Char('\n');
        QKeyEvent press(QEvent::KeyPress, enter ? int(Qt::Key_Return) : int(Qt::Key_unknown), Qt::NoModifier,
                        enter ? QStringLiteral("\r") : QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

// The program as it starts, with the loopback server saved, and the
// server's terminal opened as from the sidebar with the focus in it.
class ProgramTerminal {
public:
    explicit ProgramTerminal(const SshdFixture& sshd)
        : app_(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options(folder_)),
          server_(saveLoopbackLinuxServer(app_, sshd))
    {
    }

    MainWindow& window() { return app_.mainWindow(); }

    // The focused terminal view; none (with the failure recorded) when it
    // did not open.
    TerminalView* open()
    {
        app_.showMainWindow();
        MainWindow& main = window();
        main.activateWindow();
        if (!QTest::qWaitForWindowActive(&main)) {
            ADD_FAILURE() << "the main window did not become active";
            return nullptr;
        }
        main.performSidebarAction(SidebarAction::openLinuxTerminal(server_.id));
        TerminalView* terminal = nullptr;
        const bool shown = waitUntil([&] {
            TerminalSessionView* session = main.terminalPage()->currentSessionView();
            terminal = session ? session->terminalView() : nullptr;
            return terminal && terminal->isVisible();
        }, 30000);
        if (!shown) {
            ADD_FAILURE() << "the server's terminal did not open";
            return nullptr;
        }
        terminal->setFocus(Qt::OtherFocusReason);
        if (!waitUntil([&] { return QApplication::focusWidget() == terminal; })) {
            ADD_FAILURE() << "the terminal did not take the focus";
            return nullptr;
        }
        return terminal;
    }

private:
    static TarnwickApp::Options options(const QTemporaryDir& folder)
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        return options;
    }

    QTemporaryDir folder_;
    TarnwickApp app_;
    ManagedServer server_;
};

TEST(TerminalKeys, WindowShortcutsLeaveCtrlLettersToAFocusedTerminal)
{
    TW_REQUIRE_SSHD(true);
    ProgramTerminal program(*sshd);
    TerminalView* terminal = program.open();
    ASSERT_NE(terminal, nullptr);
    MainWindow& window = program.window();

    TarnwickCommands& commands = *window.commands();
    QSignalSpy refreshes(commands.refreshAction(), &QAction::triggered);
    QSignalSpy adds(commands.addServerAction(), &QAction::triggered);
    QSignalSpy searches(commands.searchAction(), &QAction::triggered);
    QSignalSpy terminals(commands.openTerminalAction(), &QAction::triggered);
    QSignalSpy addRequests(&window, &MainWindow::addServerRequested);

    const struct {
        Qt::Key key;
        const char* byte;
    } keys[] = {{Qt::Key_R, "12"}, {Qt::Key_F, "06"}, {Qt::Key_T, "14"}, {Qt::Key_N, "0e"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.byte);
        // The shell reads one raw byte and names it; the key is pressed once
        // the terminal's line editing is off (which would take Ctrl+R itself).
        const QString ready = QStringLiteral("ready-%1").arg(QLatin1String(k.byte));
        const QString marker = QStringLiteral("got-") + QLatin1String(k.byte);
        type(terminal, QStringLiteral("stty -icanon -echo; echo ready-''%1; echo got-$(od -An -tx1 -N1 | tr -d ' '); "
                                      "stty icanon echo\n")
                           .arg(QLatin1String(k.byte)));
        ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(ready); }, 30000))
            << terminal->screen().bufferText().toStdString();
        QTest::keyClick(QApplication::focusWidget(), k.key, Qt::ControlModifier);
        EXPECT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(marker); }, 15000))
            << terminal->screen().bufferText().toStdString();
    }
    EXPECT_EQ(refreshes.count(), 0);
    EXPECT_EQ(adds.count(), 0);
    EXPECT_EQ(searches.count(), 0);
    EXPECT_EQ(terminals.count(), 0);
    EXPECT_EQ(addRequests.count(), 0);
    EXPECT_EQ(QApplication::focusWidget(), terminal);

    // Ctrl+Shift+N from inside the terminal is the window's add server.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(adds.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return addRequests.count() == 1; }));
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != &window && widget->isVisible() && widget->isWindow())
            widget->close();
}

// Keypad Enter, pressed where the user presses it (the terminal tab of a
// server against the loopback sshd), reaches the remote program as xterm
// sends it: CR in numeric keypad mode, CR LF once the program sets newline
// mode (LNM), ESC O M once it sets application keypad mode (DECKPAM). The
// shell reads the bytes raw (no CR to LF mapping) and names them.
TEST(TerminalKeys, KeypadEnterReachesTheRemoteProgramAsXtermSendsIt)
{
    TW_REQUIRE_SSHD(true);
    ProgramTerminal program(*sshd);
    TerminalView* terminal = program.open();
    ASSERT_NE(terminal, nullptr);

    const struct {
        const char* tag;
        // What the remote program writes to the terminal first, and after.
        const char* enterMode;
        const char* leaveMode;
        int bytes;
        const char* expected;
    } modes[] = {
        {"numeric", "", "", 1, "0d"},
        {"newline", "\\033[20h", "\\033[20l", 2, "0d0a"},
        {"application", "\\033=", "\\033>", 3, "1b4f4d"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.tag);
        const QString tag = QLatin1String(mode.tag);
        type(terminal, QStringLiteral("printf '%1'; stty -icanon -echo -icrnl -inlcr; echo ready-''%2; "
                                      "echo got-%2-$(od -An -tx1 -N%3 | tr -d ' \\n'); stty sane; printf '%4'; "
                                      "echo left-''%2\n")
                           .arg(QLatin1String(mode.enterMode), tag)
                           .arg(mode.bytes)
                           .arg(QLatin1String(mode.leaveMode)));
        ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("ready-") + tag); },
                              30000))
            << terminal->screen().bufferText().toStdString();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
        const QString marker = QStringLiteral("got-%1-%2").arg(tag, QLatin1String(mode.expected));
        EXPECT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(marker); }, 15000))
            << terminal->screen().bufferText().toStdString();
        // The next line is typed only once the terminal has left the mode:
        // a Return typed under newline mode would leave a line feed behind
        // for the next mode's read.
        ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("left-") + tag); },
                              30000))
            << terminal->screen().bufferText().toStdString();
    }
}

// A remote program's REP (CSI n b) after a character that is not ASCII
// repeats it, as xterm does: one line-drawing character and nine repeats
// make a rule of ten, with the bar after it.
TEST(TerminalKeys, RepeatAfterALineDrawingCharacterDrawsTheWholeRule)
{
    TW_REQUIRE_SSHD(true);
    ProgramTerminal program(*sshd);
    TerminalView* terminal = program.open();
    ASSERT_NE(terminal, nullptr);

    type(terminal, QStringLiteral("printf 'rule:\\342\\224\\200\\033[9b|\\n'\n"));
    const QString rule = QStringLiteral("rule:") + QString(10, QChar(0x2500)) + QLatin1Char('|');
    EXPECT_TRUE(waitUntil([&] {
        const QStringList lines = terminal->screen().bufferText().split(QLatin1Char('\n'));
        return lines.contains(rule);
    }, 30000)) << terminal->screen().bufferText().toStdString();
}

} // namespace
} // namespace tw::test
