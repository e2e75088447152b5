// The window's Ctrl+letter shortcuts step aside while a terminal has the
// focus: the key reaches the remote shell of the terminal's session (the
// loopback sshd), and the window's command does not run. The same letters
// with Ctrl+Shift stay the window's.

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

TEST(TerminalKeys, WindowShortcutsLeaveCtrlLettersToAFocusedTerminal)
{
    TW_REQUIRE_SSHD(true);
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd);

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The terminal of the server, opened as from the sidebar.
    window.performSidebarAction(SidebarAction::openLinuxTerminal(server.id));
    TerminalView* terminal = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        TerminalSessionView* session = window.terminalPage()->currentSessionView();
        terminal = session ? session->terminalView() : nullptr;
        return terminal && terminal->isVisible();
    }, 30000));
    terminal->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == terminal; }));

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

} // namespace
} // namespace tw::test
