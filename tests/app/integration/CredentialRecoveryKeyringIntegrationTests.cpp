// The program's credential check through the composition root, against the
// tests' own Secret Service that prompts (on the private bus of the keyring
// fixture, named by SECRET_SERVICE_BUS_NAME), with the collection that
// holds the saved credentials locked since an earlier run:
// - the main window's banner opens the check over the saved Linux servers,
//   Proxmox servers and remote desktops (in that order); "检查" reads without
//   a prompt, "全部授权" reads each credential with the keyring's unlock
//   prompt allowed (answered, or dismissed, as the user would), off the UI
//   thread; closing the sheet probes again and refreshes all servers;
// - the settings window's check lists the model profiles too, and follows
//   the records while it is open: a renamed profile keeps its result, an
//   edited server address forgets every result.
#include "ai/models/AIModelSettingsStore.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "design/views/TWSurfaces.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/CredentialRecoveryView.h"
#include "shell/views/MainWindow.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "support/KeyringFixture.h"
#include "support/PromptingSecretService.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

using Answer = PromptingSecretService::Answer;
using Result = DesktopCredentialRecoveryResult;

const QString approvedKey =
    QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAFfDJdSYK4es1zxdnSkd507OPKpZGe2g7/u49XPPbbn");

// The keyring fixture's bus with the prompting service on it, for one test.
class CredentialRecoveryKeyring : public KeyringTest {
protected:
    void SetUp() override
    {
        KeyringTest::SetUp();
        if (const auto failure = service.start(keyring().busAddress()))
            FAIL() << failure->toStdString();
    }
    void TearDown() override { service.stop(); }

    PromptingSecretService service;
};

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

TarnwickApp::Options appOptions(const QTemporaryDir& folder)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    return options;
}

TEST_F(CredentialRecoveryKeyring, TheBannersCheckReadsEachCredentialWithThePromptAndTheProbeFollows)
{
    struct Case {
        const char* name;
        Answer answer;
        // bare (no login), web, the cluster, the desktop.
        QList<Result> results;
        int prompts;
        bool bannerAfter;
    };
    const Case cases[] = {
        {"the user types the keyring's password",
         Answer::unlock,
         {Result::missing(), Result::readable(), Result::needsVerification(), Result::rdpReadable(std::nullopt)},
         1,
         false},
        {"the user dismisses every prompt",
         Answer::dismiss,
         {Result::missing(), Result::cancelled(), Result::cancelled(), Result::authorizationRequired()},
         3,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        QTemporaryDir folder;
        const TarnwickApp::Options options = appOptions(folder);
        const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();

        // An earlier run saved, in this order, a Proxmox cluster with a
        // password, a Linux server with its login and approved host key, a
        // remote desktop with its login and a Linux server without one; the
        // keyring was locked since.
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
            earlier.services().sshHostPins()->saveApprovedHostKeySync(approvedKey, web.host, web.port, std::nullopt);
            waitFor(earlier.services().rdpCredentials()->saveCredential(
                RDPSavedCredential::make(QStringLiteral("ops"), QStringLiteral("desk-secret"), std::nullopt),
                office.id));
            earlier.directory().updateServer(cluster);
            earlier.directory().updateServer(web);
            earlier.directory().upsertRDPConnection(office);
            earlier.directory().updateServer(bare);
            earlier.directory().flushWrites();
        }
        service.lock();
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
            names.append(target.title());
        EXPECT_EQ(names, (QStringList{"bare", "web", "cluster", "office"})) << "Linux, then Proxmox, then desktops";
        for (int index = 0; index < 4; ++index)
            EXPECT_EQ(sheet->statusText(index), QStringLiteral("尚未检查"));
        EXPECT_TRUE(service.prompts().isEmpty()) << "opening reads nothing";

        // A check without the prompt: the keyring holds the login back.
        QSignalSpy finished(sheet, &DesktopCredentialRecoveryView::readingFinished);
        sheet->checkButton(1)->click();
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30000));
        EXPECT_EQ(sheet->result(sheet->targets()[1]), Result::authorizationRequired());
        EXPECT_EQ(sheet->statusText(1), QStringLiteral("需要你授权此程序读取本机密钥环"));
        EXPECT_TRUE(service.prompts().isEmpty());

        // Reading all, with the prompt; the UI thread stays free meanwhile:
        // its loop turns while the reads are under way, however quickly the
        // keyring answers.
        service.setAnswers({c.answer, c.answer, c.answer});
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (sheet->isReading())
                ++ticks;
        });
        ticker.start(0);
        QTest::keyClick(sheet, Qt::Key_Return);
        EXPECT_TRUE(sheet->isReading());
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, 30000));
        ticker.stop();
        EXPECT_GT(ticks, 0);

        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE(names[index].toStdString());
            EXPECT_EQ(sheet->result(sheet->targets()[index]), c.results[index]);
            EXPECT_EQ(sheet->statusText(index), c.results[index].statusText());
        }
        EXPECT_EQ(service.prompts().size(), c.prompts)
            << (c.answer == Answer::unlock ? "the first unlock opens the collection for the rest"
                                           : "each read asks again");
        EXPECT_EQ(service.isLocked(), c.answer != Answer::unlock);
        EXPECT_TRUE(banner.isVisible()) << "the banner stays up while the sheet is open";

        // Closing probes once more, then refreshes all servers.
        int probes = 0;
        QObject::connect(&window, &MainWindow::credentialAuthorizationChanged, &window, [&] { ++probes; });
        sheet->closeButton()->click();
        ASSERT_TRUE(waitUntil([&] { return probes == 1; }, 20000));
        EXPECT_EQ(window.credentialAuthorizationNeeded(), c.bannerAfter);
        EXPECT_EQ(banner.isVisible(), c.bannerAfter);
        EXPECT_TRUE(waitUntil([&] { return app.directory().runtime().status(web.id).reachability.lastCheck.has_value(); },
                              10000))
            << "the refresh of all servers followed the probe";
        EXPECT_TRUE(waitUntil([&] { return window.credentialRecovery() == nullptr; }))
            << "the closed sheet goes away";
        if (c.answer == Answer::unlock) {
            EXPECT_EQ(waitFor(app.keychain().loadSSHCredential(uuidText(web.id), false)).password,
                      QStringLiteral("web-secret"))
                << "readable for the rest of the run";
        }
    }
}

TEST_F(CredentialRecoveryKeyring, TheSettingsCheckListsModelProfilesAndFollowsTheRecordsWhileOpen)
{
    QTemporaryDir folder;
    const TarnwickApp::Options options = appOptions(folder);
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    const ManagedServer web = savedServer("web", ServerKind::linux);
    AIModelConfiguration model;
    model.id = makeUuid();
    model.provider = QStringLiteral("openai");
    model.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.example.com/v1"));
    model.model = QStringLiteral("gpt-4o");
    {
        TarnwickApp earlier(defaults, std::make_shared<SecretServiceStore>(), options);
        waitFor(earlier.services().modelSettings().save(model, QStringLiteral("sk-test")));
        earlier.directory().updateServer(web);
        earlier.directory().flushWrites();
    }
    service.lock();
    TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), options);

    TarnwickSettingsView& settings = app.showSettingsWindow();
    settings.presentCredentialRecovery();
    auto* sheet = qobject_cast<DesktopCredentialRecoveryView*>(settings.credentialRecoverySheet());
    ASSERT_NE(sheet, nullptr);
    // The server, then every model profile in stored order (the program's
    // own profile included), then the desktops (none here).
    QStringList ids;
    for (const DesktopCredentialRecoveryTarget& target : sheet->targets())
        ids.append(target.id());
    QStringList expected{"server:" + uuidText(web.id)};
    for (const AIModelConfiguration& profile : app.services().modelSettings().profiles())
        expected.append("model:" + uuidText(profile.id));
    ASSERT_EQ(ids, expected);
    const int row = int(ids.indexOf("model:" + uuidText(model.id)));
    ASSERT_GT(row, 0);
    EXPECT_EQ(sheet->targets()[row].title(), QStringLiteral("openai · gpt-4o"));

    // "授权读取" on the model: the prompt dismissed, then answered.
    QSignalSpy finished(sheet, &DesktopCredentialRecoveryView::readingFinished);
    service.setAnswers({Answer::dismiss, Answer::unlock});
    sheet->authorizeButton(row)->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(sheet->result(sheet->targets()[row]), Result::cancelled());
    sheet->authorizeButton(row)->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, 30000));
    EXPECT_EQ(sheet->result(sheet->targets()[row]), Result::readable());
    EXPECT_EQ(service.prompts().size(), 2);
    EXPECT_EQ(sheet->result(sheet->targets()[0]), std::nullopt);

    // A new model name keeps the result.
    AIModelConfiguration renamed = model;
    renamed.model = QStringLiteral("gpt-4.1");
    waitFor(app.services().modelSettings().save(renamed, QStringLiteral("sk-test")));
    ASSERT_TRUE(waitUntil([&] { return sheet->targets()[row].title() == QStringLiteral("openai · gpt-4.1"); }));
    EXPECT_EQ(sheet->result(sheet->targets()[row]), Result::readable());

    // A new server address forgets every result.
    ManagedServer moved = web;
    moved.host = QStringLiteral("127.0.0.2");
    app.directory().updateServer(moved);
    ASSERT_TRUE(waitUntil([&] { return sheet->targets()[0].server()->host == moved.host; }));
    EXPECT_EQ(sheet->result(sheet->targets()[row]), std::nullopt);
    EXPECT_EQ(sheet->statusText(row), QStringLiteral("尚未检查"));
    sheet->reject();
}

} // namespace
} // namespace tw::test
