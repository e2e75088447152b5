// Sync through the program's own objects: the program as it starts
// (TarnwickApp, its account pointed at the fake cloud service with the
// OpenID peer behind it, its data folder a private one) signs in, creates
// the vault through its vault session and approves another computer of the
// account (an installation of the sync test kit, in this process); then the
// program's data session, handed out by the account, runs its passes over
// the replica it opened in the data folder, saving and sending a local edit
// and taking the other computer's change.

#include "account/DesktopPersonalAccountStore.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/integration/SyncCloudKit.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "app/integration/FakeCloudDeployment.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

constexpr int kLimitMs = test::FakeCloudApp::limitMs;

class VaultSyncAppTest : public ::testing::Test, protected test::FakeCloudApp {
protected:
    void SetUp() override
    {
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

    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    test::SyncCloud kit;
};

TEST_F(VaultSyncAppTest, TheProgramsDataSessionSendsALocalEditAndTakesAnotherComputersChange)
{
    app = std::make_unique<TarnwickApp>(defaults, secrets, options());
    app->showMainWindow();
    ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, 90000));
    DesktopPersonalAccountStore& store = app->personalAccount();
    run(store.signIn(false));
    ASSERT_EQ(store.authentication().phase(), DesktopAccountPhase::authenticatedLocked)
        << stub->failure().toStdString();

    // The vault made and unlocked through the program's vault session.
    const auto handed = run(store.authentication().vaultSession());
    ASSERT_TRUE(handed->value) << handed->failure();
    const std::shared_ptr<DesktopVaultSessionServing> vault = *handed->value;
    auto* session = dynamic_cast<DesktopVaultSession*>(vault.get());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(run(vault->createVault())->value);
    ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
    ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
    const auto unlocked = run(vault->refresh());
    ASSERT_TRUE(unlocked->value);
    ASSERT_EQ(unlocked->value->phase, DesktopVaultPhase::unlocked);
    const auto opened = run(store.dataSessionForSync());
    ASSERT_TRUE(opened->value) << opened->failure();
    const std::shared_ptr<DesktopCloudDataSessionServing> data = *opened->value;
    ASSERT_NE(dynamic_cast<DesktopCloudDataSession*>(data.get()), nullptr);
    const auto first = run(data->sync());
    ASSERT_TRUE(first->value) << first->failure();
    EXPECT_EQ(first->value->phase, CloudSyncPhase::synced) << test::describe(*first->value);
    const VaultScope scope = session->manager()->validatedState(session->session()).scope;

    // Another computer of the account asks to join; the program approves
    // it with the code that computer shows.
    test::SyncDevice& other = kit.install();
    const VaultUnlockRequest request = kit.value(other.keys->requestUnlock(scope));
    // The program opens the request, the other computer shows its code
    // (its value revealed), the program takes that value.
    run(vault->openRequest(request));
    const std::optional<QString> shown = kit.value(other.keys->unlockCode());
    EXPECT_TRUE(shown.has_value());
    EXPECT_TRUE(run(vault->openRequest(request))->value.value_or(std::nullopt).has_value());
    const QString code = shown.value_or(QString());
    const auto approved = run(vault->approve(request, code));
    ASSERT_TRUE(approved->value) << approved->failure();
    const VaultApproval package = kit.value(other.control->keyPackage(scope));
    kit.done(other.keys->completeUnlock(package, code));
    kit.openSync(other, scope);

    // The other computer sends a change; the program has a local edit.
    const QString theirs = test::syncObjectID(1);
    const QString ours = test::syncObjectID(2);
    kit.put(other, test::taskReceipt(theirs, "restarted nginx on web-01"));
    const CloudSyncReport sent = kit.syncUntilSettled(other);
    ASSERT_EQ(sent.phase, CloudSyncPhase::synced) << test::describe(sent);
    ASSERT_EQ(sent.uploaded, 1);
    const auto saved = run(data->saveLocalPayload(test::conversation(ours, "db-02 disk", "df -h shows 91%")));
    ASSERT_TRUE(saved->value) << saved->failure();
    EXPECT_EQ(run(data->replicaStatus())->value->pendingLocalEdits, 1);

    // The program's pass sends its edit and takes the other's change.
    const auto pass = run(data->sync());
    ASSERT_TRUE(pass->value) << pass->failure();
    EXPECT_EQ(pass->value->phase, CloudSyncPhase::synced) << test::describe(*pass->value);
    EXPECT_EQ(pass->value->uploaded, 1);
    EXPECT_EQ(pass->value->downloaded, 2) << "the other's change and the echo of its own";
    const auto taken = run(data->payload(VaultObjectKind::taskReceipt, theirs));
    ASSERT_TRUE(taken->value) << taken->failure();
    EXPECT_EQ(test::summaryOf(*taken->value), "restarted nginx on web-01");
    const auto read = run(data->replicaStatus());
    ASSERT_TRUE(read->value) << read->failure();
    const CloudReplicaStatus status = *read->value;
    EXPECT_EQ(status.pendingLocalEdits, 0);
    EXPECT_EQ(status.preparedMutations, 0);
    EXPECT_EQ(status.cursor, cloud.vaultObjects().value("cursor").toInteger());

    // The replica lives in the program's data folder; the other computer
    // now holds the program's edit.
    const QDir replicas(dataHome.path() + QStringLiteral("/Tarnwick/TarnwickCloudReplicas"));
    EXPECT_EQ(replicas.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    ASSERT_EQ(kit.syncUntilSettled(other).phase, CloudSyncPhase::synced);
    EXPECT_EQ(test::summaryOf(kit.payload(other, VaultObjectKind::conversation, ours)), "db-02 disk");
    for (const QJsonValue& object : cloud.vaultObjects().value("objects").toArray())
        EXPECT_EQ(object.toObject().value("revision").toInt(), 1) << object.toObject().value("id").toString().toStdString();
    EXPECT_EQ(cloud.vaultObjects().value("live").toInt(), 2);
}

} // namespace
} // namespace tw
