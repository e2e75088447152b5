// A container's terminal tab that the last run left behind, against the
// Docker peer behind the loopback sshd: the program restores it
// disconnected, and its "重新连接" opens the container's shell again the way
// the Docker page's "终端" does.

#include "app/integration/AppIntegrationSupport.h"

#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace tw::test {
namespace {

// Two programs run in turn on one settings store and one secret store. The first saves the server
// and is gone before a tab record naming that server is written into the settings by hand; the
// second starts on the same stores, must bring the tab back, and is then driven through its
// window: select the tab, press its button, type into the shell.
TEST(DockerTerminalApp, ARestoredContainerTabReconnectsAsTheDockerPageOpensIt)
{
    if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
    // The peer is shared with tests that revoke this access, so it is granted here whatever ran
    // before; the login then reaches Docker without sudo.
    DockerPeerFixture::shared()->grantSocketAccess(primaryGroupOf(sshd->username()));
    // The ID, not the name, goes into the record as nodeName, and the restored session is looked
    // up by it below.
    const QString containerID = DockerPeerFixture::shared()->containerID(QStringLiteral("tw-run"));
    ASSERT_FALSE(containerID.isEmpty());

    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    const auto secrets = std::make_shared<MemorySecretStore>();
    QUuid serverID;
    {
        // The inner scope destroys this program before the record is written, so the two programs
        // never live at once and this one cannot write over the record.
        TarnwickApp first(defaults, secrets, options);
        serverID = saveLoopbackLinuxServer(first, *sshd, QStringLiteral("docker-host")).id;
    }
    // The container's tab as the last run kept it.
    defaults->setData(TerminalWorkspaceStore::restoredTabsKey,
                      "[{\"id\":\"" + uuidText(makeUuid()).toUtf8() + "\",\"serverID\":\"" + uuidText(serverID).toUtf8()
                          + "\",\"nodeName\":\"" + containerID.toUtf8()
                          + "\",\"title\":\"tw-run\",\"subtitle\":\"docker-host · Docker · Exec\",\"kind\":\"dockerExec\"}]");

    TarnwickApp app(defaults, secrets, options);
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    ASSERT_TRUE(waitUntil([&] { return app.launchTaskFinished() && app.terminalWorkspace().connectionsAllowed(); },
                          30000));
    const std::shared_ptr<TerminalSession> tab = app.terminalWorkspace().firstSession(serverID, containerID);
    ASSERT_TRUE(tab) << "the tab was not restored";
    // Selected before the page is shown, because the wait below takes whichever session view is
    // current.
    app.terminalWorkspace().select(*tab);
    app.navigation().navigate(NavigationRoute::terminalWorkspace());
    TerminalSessionView* view = nullptr;
    // The view is fetched anew on each poll, since it may not exist yet right after navigating;
    // the last one found is used from here on.
    ASSERT_TRUE(waitUntil([&] {
        view = app.mainWindow().terminalPage()->currentSessionView();
        return view && view->isVisible() && !view->reconnectButton()->isHidden();
    }, 10000)) << "no 重新连接 on the restored tab";

    view->reconnectButton()->click();
    ASSERT_TRUE(waitUntil([&] { return isLive(tab->state()); }, 30000))
        << "state " << int(tab->state()) << ", "
        << tab->errorMessage().value_or(QStringLiteral("no error")).toStdString() << " / "
        << app.terminalFlow().errorMessage().value_or(QStringLiteral("no alert")).toStdString();
    EXPECT_EQ(app.terminalFlow().errorMessage(), std::nullopt);
    // The shell inside the container answers.
    TerminalView* terminal = view->terminalView();
    ASSERT_NE(terminal, nullptr);
    // The shell's banner shows that it is running, so the command is typed only after that.
    ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("BusyBox")); }, 30000))
        << terminal->screen().bufferText().toStdString();
    // The terminal may echo the typed text, which holds $((6 * 7)); only a shell that evaluates it
    // prints in-42-. The carriage return stands for Enter, and the host name after the last dash
    // is not checked.
    tab->controller()->send("echo in-$((6 * 7))-$(hostname)\r", false);
    EXPECT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("in-42-")); }, 30000))
        << terminal->screen().bufferText().toStdString();
}

} // namespace
} // namespace tw::test
