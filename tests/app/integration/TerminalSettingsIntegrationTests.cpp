// The terminal page of the settings window against an open terminal on the
// loopback sshd: the theme, the font size and the remote clipboard switch
// reach the running session at once, without reopening it.
#include "ssh/integration/SshdTestSupport.h"
#include "app/integration/AppIntegrationSupport.h"

#include "design/views/TWFormControls.h"
#include "foundation/MemorySecretStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "shell/views/settings/TerminalSettingsPage.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalTheme.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {
namespace {

class TerminalSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
        server = saveLoopbackLinuxServer(*app, *SshdFixture::shared());
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    // Opens the server's terminal as its page's terminal module does.
    std::shared_ptr<TerminalSession> openTerminal()
    {
        app->navigation().navigate(NavigationRoute::linuxServer(server.id));
        auto* page = qobject_cast<LinuxServerWorkspaceView*>(app->mainWindow().currentDetailWidget());
        if (!page)
            return nullptr;
        page->setModule(LinuxServerModule::terminal);
        std::shared_ptr<TerminalSession> session;
        waitUntil([&] {
            session = app->terminalWorkspace().firstSession(server.id, std::nullopt);
            return session && session->state() == TerminalSessionState::connected;
        }, 20000);
        return session;
    }

    // The terminal page as the program's settings window shows it.
    SettingsFormPage* terminalPage()
    {
        TarnwickSettingsView& window = app->showSettingsWindow();
        app->settingsRouter().select(DesktopSettingsDestination::terminal);
        SettingsFormPage* page = nullptr;
        waitUntil([&] {
            page = qobject_cast<SettingsFormPage*>(window.currentPage());
            return page && page->destination() == DesktopSettingsDestination::terminal;
        });
        if (page && !QTest::qWaitForWindowExposed(&window))
            return nullptr;
        return page;
    }

    QTemporaryDir folder;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
};

void choose(TWPicker* picker, const QString& tag)
{
    for (QAction* row : picker->rows())
        if (row->data().toString() == tag)
            row->trigger();
}

TEST_F(TerminalSettings, AnOpenTerminalFollowsThePageAtOnce)
{
    const std::shared_ptr<TerminalSession> session = openTerminal();
    ASSERT_TRUE(session && session->state() == TerminalSessionState::connected);
    QPointer<TerminalSessionView> view = app->mainWindow().terminalPage()->currentSessionView();
    ASSERT_TRUE(view);
    QPointer<TerminalView> terminal = view->terminalView();
    EXPECT_EQ(terminal->theme().id, TerminalThemeID::tarnwickMidnight);
    EXPECT_EQ(terminal->fontSize(), 13.5);

    SettingsFormPage* page = terminalPage();
    ASSERT_TRUE(page);
    choose(page->findChild<TWPicker*>(QStringLiteral("terminalThemePicker")), QStringLiteral("high-contrast"));
    EXPECT_EQ(terminal->theme(), terminalTheme(TerminalThemeID::highContrast));
    auto* size = page->findChild<TWSlider*>(QStringLiteral("terminalFontSizeSlider"));
    QTest::keyClick(size, Qt::Key_End);
    EXPECT_EQ(terminal->fontSize(), 22.0);
    QTest::keyClick(size, Qt::Key_Left);
    EXPECT_EQ(terminal->fontSize(), 21.5);

    // A remote program writes the clipboard with OSC 52 ("copied" in base64):
    // refused while the switch is off, taken once it is on, refused again
    // after it is turned off.
    auto* osc52 = page->findChild<TWSwitch*>(QStringLiteral("terminalOSC52Switch"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto remoteWrite = [&](const QString& marker) {
        clipboard->setText(marker);
        // The marker is split in the command, so only the shell's answer
        // shows it whole.
        session->sendInput(QStringLiteral("printf '\\033]52;c;Y29waWVk\\a'; echo \"done\"\"-%1\"\n").arg(marker), false);
        return waitUntil([&] { return session->controller()->snapshotText().contains(QStringLiteral("done-") + marker); },
                         10000);
    };
    ASSERT_TRUE(remoteWrite(QStringLiteral("before")));
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    QTest::mouseClick(osc52, Qt::LeftButton);
    EXPECT_TRUE(terminal->coordinator().securityPolicy().allowOSC52ClipboardWrite);
    ASSERT_TRUE(remoteWrite(QStringLiteral("allowed")));
    EXPECT_TRUE(waitUntil([&] { return clipboard->text() == QStringLiteral("copied"); }, 5000)) << clipboard->text().toStdString();
    QTest::mouseClick(osc52, Qt::LeftButton);
    ASSERT_TRUE(remoteWrite(QStringLiteral("after")));
    EXPECT_EQ(clipboard->text(), QStringLiteral("after"));

    // The same session in the same view throughout: nothing was reopened.
    EXPECT_EQ(app->terminalWorkspace().firstSession(server.id, std::nullopt), session);
    EXPECT_EQ(app->mainWindow().terminalPage()->currentSessionView(), view.data());
    EXPECT_EQ(view->terminalView(), terminal.data());
    EXPECT_TRUE(isLive(session->state()));
}

} // namespace
} // namespace tw::test
