// Monitoring that comes back once the user has mended what failed, through
// the program's own composition root against the loopback sshd: a missing
// credential entered in the overview's SSH sheet, a changed host key approved
// in the real confirmation sheet (which ends the sheet, opening nothing), and a refresh command after the keyring got
// its credential behind the program's back. No restart in between.
#include "ssh/integration/SshdTestSupport.h"

#include "app/TarnwickApp.h"
#include "design/views/TWSurfaces.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxRuntimeIssue.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKey.h"
#include "ssh/views/DesktopSSHHostConfirmationView.h"
#include "ssh/views/SSHLoginSheet.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {
namespace {

using TrustCase = DesktopSSHHostTrustError::Case;

// The program with a private keyring and settings, a saved Linux server on
// the loopback sshd whose key the user approved, and its page selected.
class RecoveryFixture {
public:
    explicit RecoveryFixture(SshdFixture& sshd) : sshd_(sshd)
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = true;
        options.monitoringHistoryFile = folder_.filePath(QStringLiteral("linux-history-v1.json"));
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), secrets, options);
        approveHostKey();
        server.id = makeUuid();
        server.name = QStringLiteral("loopback");
        server.kind = ServerKind::linux;
        server.host = sshd.host();
        server.port = sshd.port();
        server.username = sshd.username();
    }

    // The window's work stops, and what it had started ends, before the
    // program does: a pooled command still running when the process exits
    // races its own teardown.
    ~RecoveryFixture()
    {
        app->shutDown();
        waitUntil([&] {
            return !app->linuxCoordinator().isRefreshing(server.id) && app->linuxMonitoring().loading().isEmpty();
        }, 20000);
    }

    void approveHostKey()
    {
        DesktopSSHHostTrust& trust = *app->services().sshHostTrust();
        const auto challenge = waitFor(trust.evaluateHostKey(sshd_.host(), sshd_.port()));
        if (challenge)
            waitFor(trust.approve(*challenge, true, challenge->fingerprint));
    }

    void saveCredential()
    {
        waitFor(app->keychain().saveSSHCredential({server.host, server.port, server.username, sshd_.password(),
                                                   normalizedHostKey(sshd_.hostKey()), Date::now()},
                                                  uuidText(server.id)));
    }

    std::optional<KeychainManager::SSHCredentialInfo> storedCredential()
    {
        try {
            return waitFor(app->keychain().loadSSHCredential(uuidText(server.id), false));
        } catch (const KeychainError&) {
            return std::nullopt;
        }
    }

    // Saves the server, shows the window and selects the server's row.
    void showServer()
    {
        app->directory().updateServer(server);
        app->showMainWindow();
        MainWindow& window = app->mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.sidebar()->flushPendingChanges();
        for (const SidebarLine& line : window.sidebar()->lines())
            if (line.destination && *line.destination == SidebarDestination::linuxServer(server.id))
                app->navigation().select(*line.destination);
        ASSERT_TRUE(waitUntil([&] { return app->linuxCoordinator().activeServerID() == server.id; }, 10000));
    }

    LinuxServerOverviewView* overview() const
    {
        QWidget* page = app->mainWindow().currentDetailWidget();
        return page ? page->findChild<LinuxServerOverviewView*>() : nullptr;
    }

    ServerRuntimeStatus status() const { return app->directory().runtime().status(server.id); }

    // Live figures from the host, measured under its current pin.
    bool isLive() const
    {
        const ServerRuntimeStatus now = status();
        const LinuxServerOverviewView* page = overview();
        return now.transport == ServerTransportPhase::reachable && now.data == ServerDataPhase::current
            && app->linuxMonitoring().metrics(server).has_value() && page
            && page->contentState() == LinuxOverviewContentState::live;
    }

    bool failsWith(const std::exception& error) const
    {
        return status().issue == linuxRuntimeIssue(error)
            && app->services().linuxBroker().hold(server) == LinuxCredentialBroker::Hold::awaitingUser;
    }

    // The SSH sheet the overview opened, once it has read what it needs.
    SSHLoginSheet* loginSheet() const
    {
        SSHLoginSheet* sheet = nullptr;
        waitUntil([&] {
            sheet = overview() ? overview()->findChild<SSHLoginSheet*>() : nullptr;
            return sheet && sheet->isVisible();
        }, 10000);
        return sheet;
    }

    // Types the login user's password and connects; true once the sheet closed.
    bool enterPassword(SSHLoginSheet* sheet) const
    {
        if (!waitUntil([&] { return !sheet->isLoading() && !sheet->hostChallenge(); }, 15000))
            return false;
        sheet->findChild<QLineEdit*>(QStringLiteral("password"))->setText(sshd_.password());
        QPointer<SSHLoginSheet> open(sheet);
        sheet->findChild<TWPillButton*>(QStringLiteral("connect"))->click();
        return waitUntil([&] { return !open || !open->isVisible(); }, 30000);
    }

    TWPillButton* button(const QString& text) const
    {
        for (TWPillButton* candidate : overview()->findChildren<TWPillButton*>())
            if (candidate->text() == text && candidate->isVisible())
                return candidate;
        return nullptr;
    }

    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;

private:
    SshdFixture& sshd_;
    QTemporaryDir folder_;
};

TEST(MonitoringRecovery, AMissingCredentialEnteredInTheSSHSheetBringsTheFiguresBack)
{
    TW_REQUIRE_SSHD(true);
    RecoveryFixture f(*sshd);
    f.showServer();
    ASSERT_TRUE(waitUntil([&] { return f.failsWith(KeychainError::notFound()); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return f.overview() && f.button(QStringLiteral("配置凭据")); }, 10000));
    EXPECT_FALSE(f.isLive());

    // The page's recovery opens the SSH sheet; the password proves itself
    // before it is kept, and the page reads it at once.
    f.button(QStringLiteral("配置凭据"))->click();
    SSHLoginSheet* sheet = f.loginSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(f.enterPassword(sheet));
    ASSERT_TRUE(f.storedCredential().has_value());
    EXPECT_TRUE(waitUntil([&] { return f.isLive(); }, 30000)) << f.status().issue.value_or(ServerRuntimeIssue{}).message.toStdString();
}

TEST(MonitoringRecovery, AnApprovedNewHostKeyAndThePasswordBringTheFiguresBack)
{
    TW_REQUIRE_SSHD(true);
    RecoveryFixture f(*sshd);
    f.saveCredential();
    f.showServer();
    ASSERT_TRUE(waitUntil([&] { return f.isLive(); }, 30000));

    // The host gets new keys; "立即刷新" builds a new connection, whose check
    // meets the new key and holds the server.
    sshd->regenerateHostKeys();
    const QString newKey = normalizedHostKey(sshd->hostKey());
    f.overview()->findChild<TWPillButton*>(QStringLiteral("refreshNow"))->click();
    ASSERT_TRUE(waitUntil([&] { return f.failsWith(DesktopSSHHostTrustError(TrustCase::changed)); }, 15000));
    EXPECT_TRUE(holdsFor([&] { return f.failsWith(DesktopSSHHostTrustError(TrustCase::changed)); }, 1500));

    // The SSH sheet asks for the new key first; the user compares and
    // approves it in the confirmation sheet, then enters the password.
    f.overview()->findChild<TWPillButton*>(QStringLiteral("sshConfiguration"))->click();
    SSHLoginSheet* sheet = f.loginSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sheet->hostConfirmation() != nullptr; }, 15000));
    auto* confirmation = sheet->hostConfirmation()->findChild<DesktopSSHHostConfirmationView*>();
    ASSERT_NE(confirmation, nullptr);
    ASSERT_TRUE(confirmation->isChangedKey());
    confirmation->findChild<QCheckBox*>(QStringLiteral("verified"))->setChecked(true);
    confirmation->findChild<QCheckBox*>(QStringLiteral("replacement"))->setChecked(true);
    confirmation->findChild<QLineEdit*>(QStringLiteral("typedFingerprint"))->setText(confirmation->challenge().fingerprint);
    const std::size_t sessionsBefore = f.app->terminalWorkspace().sessions().size();
    QPointer<SSHLoginSheet> open(sheet);
    confirmation->approve();
    // The remembered password followed the approved key: the sheet ends
    // there, with no login form to confirm and no terminal opened.
    ASSERT_TRUE(waitUntil([&] { return !open || !open->isVisible(); }, 15000));
    EXPECT_TRUE(holdsFor([&] { return f.app->terminalWorkspace().sessions().size() == sessionsBefore; }, 1500));

    EXPECT_EQ(f.storedCredential().value().hostPublicKey, newKey);
    EXPECT_TRUE(waitUntil([&] { return f.isLive(); }, 30000)) << f.status().issue.value_or(ServerRuntimeIssue{}).message.toStdString();
    EXPECT_EQ(f.app->linuxMonitoring().currentFingerprint(f.server),
              LinuxMonitoringStore::connectionFingerprint(
                  {ServerEndpoint{sshd->host(), sshd->port()}, sshd->username(), QString(), newKey}));
}

// The credential comes back to the keyring outside the program (restored,
// or saved by another copy): the held server waits for the user, and the
// refresh command is the user acting.
TEST(MonitoringRecovery, TheRefreshCommandLiftsAHeldFailure)
{
    TW_REQUIRE_SSHD(true);
    RecoveryFixture f(*sshd);
    f.showServer();
    ASSERT_TRUE(waitUntil([&] { return f.failsWith(KeychainError::notFound()); }, 15000));
    f.saveCredential();
    EXPECT_TRUE(holdsFor([&] { return f.failsWith(KeychainError::notFound()); }, 2500));

    QAction* refresh = f.app->mainWindow().findChild<QAction*>(QStringLiteral("refresh"));
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isEnabled());
    refresh->trigger();
    EXPECT_TRUE(waitUntil([&] { return f.isLive(); }, 30000)) << f.status().issue.value_or(ServerRuntimeIssue{}).message.toStdString();
}

} // namespace
} // namespace tw::test
