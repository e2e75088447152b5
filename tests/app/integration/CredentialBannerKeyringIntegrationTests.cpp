// The program against a real GNOME keyring on a private session bus, with
// the collection holding a saved server's login locked: the main window's
// banner says the keyring is locked, its button asks the keyring to unlock
// (the desktop's prompt, here answered by the tests' prompter as the user
// would), and the probe that follows decides whether the banner stays. All
// servers are refreshed afterwards.
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "design/views/TWSurfaces.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/MainWindow.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

class CredentialBannerKeyring : public KeyringTest {};

TEST_F(CredentialBannerKeyring, TheBannersUnlockAsksTheKeyringAndTheProbeFollowsTheAnswer)
{
    using Answer = KeyringPrompter::Answer;
    struct Case {
        const char* name;
        Answer answer;
        bool lockedAfter;
    };
    const Case cases[] = {
        {"the user types the keyring's password", Answer::loginPassword, false},
        {"the user dismisses the prompt", Answer::dismiss, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
        QTemporaryDir folder;
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();

        // An earlier run saved a Linux server on a closed loopback port and
        // its login in the keyring; the keyring was locked since.
        ManagedServer server;
        server.id = makeUuid();
        server.name = QStringLiteral("locked-login");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("127.0.0.1");
        server.port = 1;
        server.username = QStringLiteral("ops");
        const KeychainManager::SSHCredentialInfo login{server.host, server.port, server.username,
                                                       QStringLiteral("kept-in-the-keyring"), std::nullopt,
                                                       Date::now()};
        {
            TarnwickApp earlier(defaults, std::make_shared<SecretServiceStore>(), options);
            waitFor(earlier.keychain().saveSSHCredential(login, uuidText(server.id)));
            earlier.directory().updateServer(server);
            earlier.directory().flushWrites();
        }
        ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
        TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), options);
        ASSERT_TRUE(app.directory().server(server.id).has_value());

        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        CredentialAuthorizationBanner& banner = *window.credentialBanner();
        ASSERT_TRUE(waitUntil([&] { return banner.isVisible(); }, 10000));
        EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("credentialBannerTitle"))->text(),
                  QStringLiteral("密钥环已锁定，无法读取已保存的服务器密码"));
        EXPECT_EQ(banner.unlockButton()->text(), QStringLiteral("立即解锁"));
        EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(true)) << "the probe unlocked nothing";

        KeyringPrompter prompter(c.answer);
        ASSERT_EQ(prompter.start(), std::nullopt);
        int probes = 0;
        QObject::connect(&window, &MainWindow::credentialAuthorizationChanged, &window, [&] { ++probes; });
        banner.unlockButton()->click();
        ASSERT_TRUE(waitUntil([&] { return probes == 1; }, 20000));

        EXPECT_EQ(prompter.prompts(), QStringList{QStringLiteral("password")});
        EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(c.lockedAfter));
        EXPECT_EQ(window.credentialAuthorizationNeeded(), c.lockedAfter);
        EXPECT_EQ(banner.isVisible(), c.lockedAfter);
        EXPECT_TRUE(banner.unlockButton()->isEnabled());
        EXPECT_TRUE(waitUntil([&] { return app.directory().runtime().status(server.id).reachability.lastCheck.has_value(); }, 10000))
            << "the refresh of all servers followed the probe";
        if (!c.lockedAfter) {
            EXPECT_EQ(waitFor(app.keychain().loadSSHCredential(uuidText(server.id), false)), login);
        }
    }
}

// The keyring locked while the program runs: the first read that finds it
// so (here the program's own read of the saved login, as a connection
// makes it) brings up the banner with its unlock, though the probe at start
// found nothing locked.
TEST_F(CredentialBannerKeyring, AKeyringLockedWhileRunningBringsUpTheBannerAtTheFirstLockedRead)
{
    ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("locked-later");
    server.kind = ServerKind::linux;
    server.host = QStringLiteral("127.0.0.1");
    server.port = 1;
    server.username = QStringLiteral("ops");
    const KeychainManager::SSHCredentialInfo login{server.host, server.port, server.username,
                                                   QStringLiteral("kept-in-the-keyring"), std::nullopt, Date::now()};
    // An earlier run saved the server and its login; this run has read
    // nothing of it yet.
    {
        TarnwickApp earlier(defaults, std::make_shared<SecretServiceStore>(), options);
        waitFor(earlier.keychain().saveSSHCredential(login, uuidText(server.id)));
        earlier.directory().updateServer(server);
        earlier.directory().flushWrites();
    }
    TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), options);

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    CredentialAuthorizationBanner& banner = *window.credentialBanner();
    // The probe at start finds the login readable.
    QTest::qWait(500);
    ASSERT_FALSE(banner.isVisible());
    ASSERT_FALSE(window.credentialAuthorizationNeeded());

    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    bool refused = false;
    try {
        (void)waitFor(app.keychain().loadSSHCredential(uuidText(server.id), false));
    } catch (const KeychainError&) {
        refused = true;
    }
    EXPECT_TRUE(refused) << "the locked keyring handed out the login";
    ASSERT_TRUE(waitUntil([&] { return banner.isVisible(); }, 20000)) << "the locked read brought up no banner";
    EXPECT_TRUE(window.credentialAuthorizationNeeded());
    EXPECT_EQ(banner.unlockButton()->text(), QStringLiteral("立即解锁"));

    // Its unlock works as at start: the keyring's prompt, then the probe.
    KeyringPrompter prompter(KeyringPrompter::Answer::loginPassword);
    ASSERT_EQ(prompter.start(), std::nullopt);
    banner.unlockButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !banner.isVisible(); }, 20000));
    EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(false));
    EXPECT_FALSE(window.credentialAuthorizationNeeded());
}

} // namespace
} // namespace tw::test
