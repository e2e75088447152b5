// Sync between computers through the program's own objects: the program as
// it starts (TarnwickApp, its account pointed at the fake cloud service, its
// data folder a private one, its keyring the private GNOME keyring of this
// executable) with its one sync coordinator, built by the composition root
// over the personal account store's data session for sync and the local
// source over the directory, the keyring, the model settings and the
// conversations. Another computer of the account is an installation of the
// sync test kit in this process.
//
// - The loop follows the account phase: running while signed in, stopped
//   (the sync data session released) once signed out, running again on the
//   same coordinator at the next sign-in.
// - A pass sends this computer's servers with their secrets and its model
//   profiles with their keys (never the product's own), and takes the
//   other's: new servers land in the directory with their secrets in the
//   keyring, a host key pinned here is kept.
// - A received server whose host would read as an ssh option is refused:
//   the pass fails and nothing of it is stored.

#include "account/DesktopPersonalAccountStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/integration/SyncCloudKit.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/AppLanguage.h"
#include "foundation/Date.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/records/CloudSyncIdentifiers.h"
#include "sync/records/CloudSyncServer.h"
#include "app/integration/FakeCloudDeployment.h"
#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;
using Phase = CloudSyncCoordinator::Phase;

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

constexpr int kLimitMs = test::FakeCloudApp::limitMs;

std::string secretOf(const std::optional<VaultPayload>& payload)
{
    if (!payload)
        return "(none)";
    const auto* credential = payload->get<VaultCredentialPayload>();
    if (!credential)
        return "(no credential)";
    return credential->withSecret([](auto bytes) { return std::string(bytes.begin(), bytes.end()); });
}

std::string lower(const QUuid& id)
{
    return uuidText(id).toLower().toStdString();
}

class CloudSyncAppTest : public test::KeyringTest, protected test::FakeCloudApp {
protected:
    void SetUp() override
    {
        test::KeyringTest::SetUp();
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (auto missing = startCloud())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        kit.attach(cloud);
    }

    void TearDown() override
    {
        kit.shutDown();
        stopApp();
    }

    CloudSyncCoordinator& sync() { return app->cloudSync(); }

    // One pass of the account page's "立即同步", after whatever pass runs.
    Phase pass()
    {
        EXPECT_TRUE(test::waitUntil([this] { return !sync().isRunning(); }, kLimitMs));
        run(sync().runPass());
        return sync().phase();
    }

    // The program started and signed in, its vault made and unlocked; the
    // loop's first pass (the vault still locked then) has ended.
    void startUnlocked()
    {
        app = std::make_unique<TarnwickApp>(defaults, secrets, options());
        app->showMainWindow();
        ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, 90000));
        DesktopPersonalAccountStore& store = app->personalAccount();
        ASSERT_EQ(store.cloudSync(), &sync());
        EXPECT_FALSE(sync().isLooping()) << "no loop before the account is signed in";
        run(store.signIn(false));
        ASSERT_EQ(store.authentication().phase(), DesktopAccountPhase::authenticatedLocked)
            << stub->failure().toStdString();
        ASSERT_TRUE(test::waitUntil([this] { return sync().isLooping(); }, kLimitMs));
        // The first pass: the vault is not unlocked yet.
        ASSERT_TRUE(test::waitUntil([this] { return sync().phase().kind != Phase::Kind::idle && !sync().isRunning(); },
                                    kLimitMs));
        EXPECT_EQ(sync().phase().kind, Phase::Kind::waiting) << sync().phase().message.toStdString();
        const auto handed = run(store.authentication().vaultSession());
        ASSERT_TRUE(handed->value) << handed->failure();
        vault = *handed->value;
        ASSERT_TRUE(run(vault->createVault())->value);
        ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
        ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
        auto* session = dynamic_cast<DesktopVaultSession*>(vault.get());
        ASSERT_NE(session, nullptr);
        scope = session->manager()->validatedState(session->session()).scope;
    }

    // Another computer of the account, let in by the program.
    test::SyncDevice& joinOther()
    {
        test::SyncDevice& other = kit.install();
        const VaultUnlockRequest request = kit.value(other.keys->requestUnlock(scope));
        // The program opens the request, the other computer shows its code
        // (its value revealed), the program takes that value.
        run(vault->openRequest(request));
        const std::optional<QString> shown = kit.value(other.keys->unlockCode());
        EXPECT_TRUE(shown.has_value());
        EXPECT_TRUE(run(vault->openRequest(request))->value.value_or(std::nullopt).has_value());
        const QString code = shown.value_or(QString());
        EXPECT_TRUE(run(vault->approve(request, code))->value);
        const VaultApproval package = kit.value(other.control->keyPackage(scope));
        kit.done(other.keys->completeUnlock(package, code));
        kit.openSync(other, scope);
        return other;
    }

    // What the other computer sends of a server with its secret.
    void send(test::SyncDevice& other, const CloudSyncServer& server, const QString& secret)
    {
        CloudSyncConnectionRecords records = server.syncRecords(secret);
        kit.put(other, VaultPayload(std::move(records.connection)));
        if (records.credential)
            kit.put(other, VaultPayload(std::move(*records.credential)));
    }

    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    test::SyncCloud kit;
    std::shared_ptr<DesktopVaultSessionServing> vault;
    VaultScope scope;
};

TEST_F(CloudSyncAppTest, APassCarriesServersAndModelsWithTheirSecretsBothWays)
{
    ASSERT_NO_FATAL_FAILURE(startUnlocked());

    // This computer's data: a Linux server with its password, a Proxmox
    // cluster with an API token, a model profile with its key; the
    // official profile is there too.
    ManagedServer web;
    web.id = makeUuid();
    web.name = QStringLiteral("web-01");
    web.kind = ServerKind::linux;
    web.host = QStringLiteral("Web-01.Example.NET");
    web.port = 22;
    web.username = QStringLiteral("ops");
    app->directory().updateServer(web);
    run(app->keychain().saveSSHCredential({QStringLiteral("web-01.example.net"), 22, QStringLiteral("ops"),
                                           QStringLiteral("web-password"), std::nullopt, Date::now()},
                                          uuidText(web.id)));
    ManagedServer cluster;
    cluster.id = makeUuid();
    cluster.name = QStringLiteral("pve-lab");
    cluster.kind = ServerKind::pve;
    cluster.host = QStringLiteral("pve.example.net");
    cluster.port = 8006;
    cluster.username = QStringLiteral("root");
    cluster.allowInsecureTLS = true;
    app->directory().updateServer(cluster);
    run(app->keychain().saveToken({QStringLiteral("root@pam!sync"), QStringLiteral("pve-token-secret"), Date::now(),
                                   std::nullopt},
                                  uuidText(cluster.id)));
    AIModelConfiguration model;
    model.id = makeUuid();
    model.provider = QStringLiteral("custom");
    model.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.net/v1"));
    model.model = QStringLiteral("m-1");
    model.name = QStringLiteral("team model");
    ASSERT_TRUE(run(app->services().modelSettings().save(model, QStringLiteral("sk-team-key")))->value);
    ASSERT_TRUE(app->services().modelSettings().officialProfile());

    const Phase sent = pass();
    ASSERT_EQ(sent.kind, Phase::Kind::synced) << sent.message.toStdString();
    EXPECT_EQ(sync().lastUploaded(), 3);
    EXPECT_EQ(sync().lastDownloaded(), 0);
    // The data session the pass used is the store's, kept for the next one.
    ASSERT_NE(app->personalAccount().syncData(), nullptr);
    EXPECT_TRUE(app->personalAccount().syncData()->isActive());

    // The other computer has them with their secrets.
    test::SyncDevice& other = joinOther();
    ASSERT_EQ(kit.syncUntilSettled(other).phase, CloudSyncPhase::synced);
    const auto webRecord = kit.payload(other, VaultObjectKind::connection, QString::fromStdString(lower(web.id)));
    ASSERT_TRUE(webRecord);
    ASSERT_NE(webRecord->get<VaultConnectionPayload>(), nullptr);
    EXPECT_EQ(webRecord->get<VaultConnectionPayload>()->host, "web-01.example.net");
    EXPECT_EQ(secretOf(kit.payload(other, VaultObjectKind::credential,
                                   cloudSyncCredentialID(web.id, VaultCredentialType::password))),
              "web-password");
    const auto clusterRecord =
        kit.payload(other, VaultObjectKind::connection, QString::fromStdString(lower(cluster.id)));
    ASSERT_TRUE(clusterRecord);
    EXPECT_EQ(clusterRecord->get<VaultConnectionPayload>()->pveTokenID, std::optional<std::string>("root@pam!sync"));
    EXPECT_EQ(secretOf(kit.payload(other, VaultObjectKind::credential,
                                   cloudSyncCredentialID(cluster.id, VaultCredentialType::pveToken))),
              "pve-token-secret");
    EXPECT_TRUE(kit.payload(other, VaultObjectKind::modelProfile, QString::fromStdString(lower(model.id))));
    EXPECT_EQ(secretOf(kit.payload(other, VaultObjectKind::credential,
                                   cloudSyncCredentialID(model.id, VaultCredentialType::apiKey))),
              "sk-team-key");
    const QUuid official = app->services().modelSettings().officialProfile()->id;
    EXPECT_FALSE(kit.payload(other, VaultObjectKind::modelProfile, QString::fromStdString(lower(official))));

    // The other computer sends a Linux server this computer already holds a
    // pinned host key for, and a Proxmox server with a password.
    CloudSyncServer db;
    db.id = makeUuid();
    db.kind = CloudSyncServer::Kind::linux;
    db.name = QStringLiteral("db-02");
    db.host = QStringLiteral("db-02.example.net");
    db.port = 2222;
    db.username = QStringLiteral("postgres");
    const QString pin = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpinnedOnThisComputer");
    run(app->keychain().saveSSHCredential({QStringLiteral("db-02.example.net"), 2222, QStringLiteral("postgres"),
                                           QStringLiteral("old"), pin, Date::fromReferenceSeconds(1)},
                                          uuidText(db.id)));
    CloudSyncServer backup;
    backup.id = makeUuid();
    backup.kind = CloudSyncServer::Kind::pve;
    backup.name = QStringLiteral("pve-backup");
    backup.host = QStringLiteral("backup.example.net");
    backup.port = 8006;
    backup.username = QStringLiteral("admin");
    backup.pveRealm = QStringLiteral("pve");
    send(other, db, QStringLiteral("db-password"));
    send(other, backup, QStringLiteral("backup-password"));
    ASSERT_EQ(kit.syncUntilSettled(other).phase, CloudSyncPhase::synced);

    const Phase taken = pass();
    ASSERT_EQ(taken.kind, Phase::Kind::synced) << taken.message.toStdString();
    EXPECT_EQ(sync().lastDownloaded(), 2);
    const std::optional<ManagedServer> dbSaved = app->directory().server(db.id);
    ASSERT_TRUE(dbSaved);
    EXPECT_EQ(dbSaved->kind, ServerKind::linux);
    EXPECT_EQ(dbSaved->host, QStringLiteral("db-02.example.net"));
    EXPECT_EQ(dbSaved->port, 2222);
    EXPECT_FALSE(dbSaved->allowInsecureTLS);
    const std::optional<ManagedServer> backupSaved = app->directory().server(backup.id);
    ASSERT_TRUE(backupSaved);
    EXPECT_EQ(backupSaved->kind, ServerKind::pve);
    EXPECT_TRUE(backupSaved->allowInsecureTLS);

    // The secrets are in the keyring as the next run of the program reads
    // it, the pin kept.
    PVECredentialRevisionStore revisions{*defaults};
    KeychainManager nextRun(secrets, revisions);
    const auto dbCredential = run(nextRun.loadSSHCredential(uuidText(db.id), false));
    ASSERT_TRUE(dbCredential->value);
    EXPECT_EQ(dbCredential->value->password, QStringLiteral("db-password"));
    EXPECT_EQ(dbCredential->value->hostPublicKey, pin);
    const auto backupLogin = run(nextRun.loadPassword(uuidText(backup.id), false));
    ASSERT_TRUE(backupLogin->value);
    EXPECT_EQ(backupLogin->value->password, QStringLiteral("backup-password"));
    EXPECT_EQ(backupLogin->value->realm, QStringLiteral("pve"));
    ASSERT_TRUE(backupLogin->value->binding);
    EXPECT_EQ(backupLogin->value->binding->authenticationIdentity, QStringLiteral("password:admin@pve"));
    EXPECT_EQ(backupLogin->value->binding->connection, backupSaved->connectionIdentity(app->services().pvePins()));

    // Nothing changed: the next pass moves nothing.
    const Phase quiet = pass();
    ASSERT_EQ(quiet.kind, Phase::Kind::synced) << quiet.message.toStdString();
    EXPECT_EQ(sync().lastUploaded(), 0);
    EXPECT_EQ(sync().lastDownloaded(), 0);

    // Signed out: the loop stops and the sync data session is let go.
    const std::shared_ptr<DesktopCloudDataSessionServing> held = app->personalAccount().syncData();
    ASSERT_NE(held, nullptr);
    run(app->personalAccount().signOut());
    EXPECT_EQ(app->personalAccount().authentication().phase(), DesktopAccountPhase::guest);
    EXPECT_FALSE(sync().isLooping());
    EXPECT_EQ(app->personalAccount().syncData(), nullptr);
    EXPECT_FALSE(held->isActive());

    // Signed in again: the same coordinator loops again.
    CloudSyncCoordinator* const coordinator = &sync();
    run(app->personalAccount().signIn(false));
    ASSERT_EQ(app->personalAccount().authentication().phase(), DesktopAccountPhase::authenticatedLocked);
    EXPECT_TRUE(test::waitUntil([this] { return sync().isLooping(); }, kLimitMs));
    EXPECT_EQ(&sync(), coordinator);
}

// The settings window's "数据与安全" says what the sync does now, as the
// account page does: the waiting pass before the vault is unlocked, the time
// of a finished pass, and "登录后同步" once signed out.
TEST_F(CloudSyncAppTest, TheSecurityPageShowsTheSyncAsItIs)
{
    ASSERT_NO_FATAL_FAILURE(startUnlocked());
    app->settingsRouter().select(DesktopSettingsDestination::security);
    TarnwickSettingsView& window = app->showSettingsWindow();
    auto* page = qobject_cast<SettingsFormPage*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->destination(), DesktopSettingsDestination::security);
    const QList<QLabel*> values = page->sections()[0]->findChildren<QLabel*>(QStringLiteral("settingsValue"));
    ASSERT_EQ(values.size(), 3);
    QLabel* state = values[2];
    const QString waiting = sync().phase().message;
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_EQ(state->text(), waiting);

    const Phase done = pass();
    ASSERT_EQ(done.kind, Phase::Kind::synced) << done.message.toStdString();
    EXPECT_TRUE(state->text().startsWith(QStringLiteral("已同步 · "))) << state->text().toStdString();

    run(app->personalAccount().signOut());
    EXPECT_EQ(state->text(), QStringLiteral("登录后同步"));
}

TEST_F(CloudSyncAppTest, AReceivedHostThatReadsAsAnOptionOrLeadsElsewhereIsRefusedAndTheRestIsStored)
{
    ASSERT_NO_FATAL_FAILURE(startUnlocked());
    ASSERT_EQ(pass().kind, Phase::Kind::synced);
    test::SyncDevice& other = joinOther();
    CloudSyncServer hostile;
    hostile.id = makeUuid();
    hostile.kind = CloudSyncServer::Kind::linux;
    hostile.name = QStringLiteral("innocent");
    hostile.host = QStringLiteral("-oProxyCommand=id");
    hostile.port = 22;
    hostile.username = QStringLiteral("ops");
    // A Proxmox host whose right-to-left override makes the list show
    // another name than the one connected to (the vault's own record rules
    // already refuse "@ / ? #" and white space in a host; format characters
    // pass them).
    CloudSyncServer elsewhere;
    elsewhere.id = makeUuid();
    elsewhere.kind = CloudSyncServer::Kind::pve;
    elsewhere.name = QStringLiteral("pve.corp");
    elsewhere.host = QStringLiteral("pve.corp\u202Eelpmaxe.live");
    elsewhere.port = 8006;
    elsewhere.username = QStringLiteral("root");
    elsewhere.pveRealm = QStringLiteral("pam");
    CloudSyncServer honest = elsewhere;
    honest.id = makeUuid();
    honest.host = QStringLiteral("pve-02.corp.example");
    // The records as another client might write them (the program's own
    // mapping normalises, but does not judge, the host).
    send(other, hostile, QStringLiteral("stolen-password"));
    send(other, elsewhere, QStringLiteral("pve-password"));
    send(other, honest, QStringLiteral("pve-password"));
    ASSERT_EQ(kit.syncUntilSettled(other).phase, CloudSyncPhase::synced);

    // Skipped: the pass goes on with the account's other records, and the
    // next one skips them again (they never leave the account).
    const Phase refused = pass();
    EXPECT_EQ(refused.kind, Phase::Kind::synced) << refused.message.toStdString();
    EXPECT_EQ(pass().kind, Phase::Kind::synced);
    EXPECT_EQ(app->directory().server(hostile.id), std::nullopt);
    EXPECT_EQ(app->directory().server(elsewhere.id), std::nullopt);
    const std::optional<ManagedServer> stored = app->directory().server(honest.id);
    ASSERT_TRUE(stored) << "the honest record of the same pass is stored";
    EXPECT_EQ(stored->host, QStringLiteral("pve-02.corp.example"));
    PVECredentialRevisionStore revisions{*defaults};
    KeychainManager nextRun(secrets, revisions);
    const auto ssh = run(nextRun.loadSSHCredential(uuidText(hostile.id), false));
    ASSERT_TRUE(ssh->error || ssh->other) << "nothing in the keyring";
    EXPECT_FALSE(ssh->value);
    const auto pve = run(nextRun.loadPassword(uuidText(elsewhere.id), false));
    EXPECT_FALSE(pve->value) << "nothing in the keyring";
}

} // namespace
} // namespace tw
