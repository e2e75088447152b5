// The main window's credential check against a real GNOME keyring on a
// private session bus, with the collection holding the saved credentials
// locked: the banner's recovery entry opens the check over the saved Linux
// servers, Proxmox servers and remote desktops (in that order); checking
// reads each credential again with the keyring's prompt allowed (answered by
// the tests' prompter as the user would), off the UI thread; closing the
// sheet probes again and refreshes all servers.
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "design/views/TWSurfaces.h"
#include "rdp/RDPCredentialStore.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/CredentialRecoveryView.h"
#include "shell/views/MainWindow.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

class CredentialRecoveryKeyring : public KeyringTest {};

ManagedServer savedServer(const char* name, ServerKind kind)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = QString::fromLatin1(name);
    server.kind = kind;
    // Closed loopback ports: the refresh that follows finds them unreachable
    // at once.
    server.host = QStringLiteral("127.0.0.1");
    server.port = kind == ServerKind::pve ? 2 : 1;
    server.username = QStringLiteral("ops");
    return server;
}

TEST_F(CredentialRecoveryKeyring, TheBannersRecoveryEntryChecksEachCredentialAndTheProbeFollows)
{
    using Answer = KeyringPrompter::Answer;
    using Outcome = CredentialRecoveryOutcome;
    struct Case {
        const char* name;
        Answer answer;
        // The Linux server without a login, web (the directory keeps servers
        // by name), the cluster, the desktop.
        QList<std::optional<Outcome>> outcomes;
        bool bannerAfter;
    };
    const Case cases[] = {
        {"the user types the keyring's password",
         Answer::loginPassword,
         {Outcome::notStored, Outcome::readable, Outcome::readable, Outcome::readable},
         false},
        {"the user dismisses every prompt",
         Answer::dismiss,
         {Outcome::notStored, Outcome::stillLocked, Outcome::stillLocked, Outcome::stillLocked},
         true},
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

        // An earlier run saved, in this order, a Proxmox cluster with a
        // password, a Linux server with its login, a remote desktop with its
        // login and a Linux server without one; the keyring was locked since.
        const ManagedServer cluster = savedServer("cluster", ServerKind::pve);
        const ManagedServer web = savedServer("web", ServerKind::linux);
        const ManagedServer bare = savedServer("bare", ServerKind::linux);
        ManagedRDPConnection office;
        office.id = makeUuid();
        office.displayName = QStringLiteral("office");
        office.host = QStringLiteral("127.0.0.1");
        office.port = 3;
        office.username = QStringLiteral("ops");
        {
            TarnwickApp earlier(defaults, std::make_shared<SecretServiceStore>(), options);
            waitFor(earlier.keychain().savePassword({QStringLiteral("root"), QStringLiteral("cluster-secret"),
                                                     QStringLiteral("pam"), Date::now(), std::nullopt},
                                                    uuidText(cluster.id)));
            waitFor(earlier.keychain().saveSSHCredential({web.host, web.port, web.username,
                                                          QStringLiteral("web-secret"), std::nullopt, Date::now()},
                                                         uuidText(web.id)));
            waitFor(earlier.services().rdpCredentials()->saveCredential(
                RDPSavedCredential::make(QStringLiteral("ops"), QStringLiteral("desk-secret"), std::nullopt),
                office.id));
            earlier.directory().updateServer(cluster);
            earlier.directory().updateServer(web);
            earlier.directory().upsertRDPConnection(office);
            earlier.directory().updateServer(bare);
            earlier.directory().flushWrites();
        }
        ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
        TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), options);

        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        CredentialAuthorizationBanner& banner = *window.credentialBanner();
        ASSERT_TRUE(waitUntil([&] { return banner.isVisible(); }, 10000));

        banner.recoveryButton()->click();
        DesktopCredentialRecoveryView* sheet = window.credentialRecovery();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
        QStringList names;
        for (const DesktopCredentialRecoveryTarget& target : sheet->targets())
            names.append(target.name());
        EXPECT_EQ(names, (QStringList{"bare", "web", "cluster", "office"})) << "Linux, then Proxmox, then desktops";
        for (int index = 0; index < 4; ++index)
            EXPECT_EQ(sheet->statusText(index), QStringLiteral("未检查"));
        EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(true)) << "opening reads nothing";

        KeyringPrompter prompter(c.answer);
        ASSERT_EQ(prompter.start(), std::nullopt);
        QSignalSpy finished(sheet, &DesktopCredentialRecoveryView::checkFinished);
        // The UI thread stays free while the keyring's prompt is up.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        sheet->checkButton()->click();
        EXPECT_TRUE(sheet->isBusy());
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30000));
        ticker.stop();
        EXPECT_GT(ticks, 0);

        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE(names[index].toStdString());
            EXPECT_EQ(sheet->outcome(index), c.outcomes[index]);
            EXPECT_EQ(sheet->statusText(index), DesktopCredentialRecoveryView::statusText(c.outcomes[index], false));
        }
        ASSERT_FALSE(prompter.prompts().isEmpty());
        if (c.answer == Answer::loginPassword) {
            EXPECT_EQ(prompter.prompts(), QStringList{QStringLiteral("password")})
                << "the first unlock opens the collection for the rest";
            EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(false));
        } else {
            EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
        }
        EXPECT_TRUE(banner.isVisible()) << "the banner stays up while the sheet is open";

        // Closing probes once more, then refreshes all servers.
        int probes = 0;
        QObject::connect(&window, &MainWindow::credentialAuthorizationChanged, &window, [&] { ++probes; });
        sheet->doneButton()->click();
        ASSERT_TRUE(waitUntil([&] { return probes == 1; }, 20000));
        EXPECT_EQ(window.credentialAuthorizationNeeded(), c.bannerAfter);
        EXPECT_EQ(banner.isVisible(), c.bannerAfter);
        EXPECT_TRUE(waitUntil([&] { return app.directory().runtime().status(web.id).reachability.lastCheck.has_value(); },
                              10000))
            << "the refresh of all servers followed the probe";
        EXPECT_TRUE(waitUntil([&] { return window.credentialRecovery() == nullptr; }))
            << "the closed sheet goes away";
        if (c.answer == Answer::loginPassword) {
            EXPECT_EQ(waitFor(app.keychain().loadSSHCredential(uuidText(web.id), false)).password,
                      QStringLiteral("web-secret"));
        }
    }
}

} // namespace
} // namespace tw::test
