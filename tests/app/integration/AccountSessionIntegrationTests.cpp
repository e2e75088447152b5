#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "account/kit/VaultTestKit.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "account/views/DesktopVaultUnlockView.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudError.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "inventory/ServerDirectoryStore.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "app/integration/FakeCloudDeployment.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "support/SshdFixture.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/integration/LoopbackServer.h"
#include "shell/views/MainWindow.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "shell/SettingsRouter.h"
#include "design/views/SheetControls.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

// Whether a failure is the official model's "signed out".
bool saysSignedOut(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const TarnwickOfficialModel::AccessError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The program as it starts, its account service pointed at the fake cloud
// service (the OpenID peer behind it), the user's browser the stub, the
// keyring a store the test keeps across starts. Its launch task (the
// account service prepared, a remembered session restored) runs when the
// main window first shows.
class AccountSessionAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The fake has no capabilities route of its own: the test answers.
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        defaults = test::makeTemporarySettings();
    }

    void TearDown() override
    {
        operations.clear();
        app.reset();
        test::turnEventLoop();
    }

    TarnwickApp::Options options(std::chrono::milliseconds logoutLimit = std::chrono::milliseconds(120000))
    {
        TarnwickApp::Options out;
        out.refreshAtLaunch = false;
        out.monitorLinuxServers = false;
        out.refreshProxmoxClusters = false;
        out.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        out.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        AppAccountService::Deployment deployment = test::fakeCloudDeployment(cloud, *stub);
        deployment.logoutRedirectLimit = logoutLimit;
        out.account = deployment;
        return out;
    }

    // A start of the program, not shown yet: nothing of the account runs.
    void buildApp(TarnwickApp::Options given)
    {
        app.reset();
        app = std::make_unique<TarnwickApp>(defaults, secrets, std::move(given));
    }
    // A start whose main window is shown, up to the launch task's end.
    void startApp(TarnwickApp::Options given)
    {
        buildApp(std::move(given));
        showAndWaitForLaunch();
    }
    void showAndWaitForLaunch()
    {
        app->showMainWindow();
        ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, 90000))
            << "the launch task did not end within 90 s";
    }

    DesktopPersonalAccountStore& store() { return app->personalAccount(); }
    DesktopAccountPhase phase() { return store().authentication().phase(); }
    bool waitForPhase(DesktopAccountPhase wanted)
    {
        return test::waitUntil([&] { return phase() == wanted; }, 90000);
    }
    DesktopSidebarAccountCard& card()
    {
        auto* shown = qobject_cast<DesktopSidebarAccountCard*>(app->mainWindow().sidebar()->accountCard());
        EXPECT_NE(shown, nullptr);
        return *shown;
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, 90000)) << stub->failure().toStdString();
        return ended;
    }
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    // Signs in through the store, as the account screens do.
    TarnwickAccountSession signIn()
    {
        EXPECT_TRUE(store().canSignIn());
        run(store().signIn(false));
        EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked) << stub->failure().toStdString();
        return store().authentication().session().value_or(TarnwickAccountSession{});
    }

    FakeCloudFixture cloud;
    std::unique_ptr<StubBrowser> stub;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> defaults;
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<TarnwickApp> app;
    test::Operations operations;
};

TEST_F(AccountSessionAppTest, ASignedInAccountIsRestoredAtTheNextStart)
{
    startApp(options());
    EXPECT_EQ(phase(), DesktopAccountPhase::guest) << "nothing remembered: prepared, not restored";
    const TarnwickAccountSession signedIn = signIn();
    EXPECT_EQ(signedIn.subject, QString::fromLatin1(FakeCloudFixture::testSubject));
    ASSERT_NE(app->accountSession(), nullptr);
    EXPECT_EQ(app->accountSession()->readySession(), signedIn);
    EXPECT_TRUE(waitFor(app->hasRememberedAccountSession()));

    buildApp(options());
    // Nothing was made or sent while the program was being built.
    EXPECT_EQ(app->accountSession(), nullptr);
    EXPECT_EQ(app->account().servicesMade(), 0);
    EXPECT_FALSE(app->launchTaskStarted());
    // The card and the store say so while the restore runs.
    QStringList progress;
    QStringList titles;
    QObject::connect(&store(), &DesktopPersonalAccountStore::changed, app.get(), [&] {
        if (store().isRestoring()) {
            progress.append(card().shown().progressText);
            titles.append(store().statusText());
        }
    });
    showAndWaitForLaunch();
    EXPECT_TRUE(progress.contains(QStringLiteral("正在恢复登录…"))) << progress.join(u'|').toStdString();
    EXPECT_TRUE(titles.contains(QStringLiteral("正在恢复登录"))) << titles.join(u'|').toStdString();
    EXPECT_FALSE(store().isRestoring());
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    EXPECT_EQ(store().authentication().session(), signedIn);
    ASSERT_NE(app->accountSession(), nullptr);
    EXPECT_EQ(app->accountSession()->readySession(), signedIn);
    EXPECT_EQ(stub->openCount(), 1) << "the restore opened no page";
    EXPECT_TRUE(app->mainWindowGate().showsContent()) << "signed in, the guest workspace is open";
    EXPECT_EQ(card().shown().row, DesktopSidebarAccountCard::StateRow::none);

    const auto summary = run(app->accountSession()->loadIdentitySummary());
    ASSERT_TRUE(summary->value) << summary->failure();
    EXPECT_FALSE(summary->value->displayName().isEmpty());
}

// What the main window's first paint finds: whether the launch had begun,
// the card's progress, and how many account services had been made.
// One that swallows the window's paints stands for a window whose frame
// never comes.
class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(TarnwickApp& app, bool swallows = false) : app_(app), swallows_(swallows)
    {
        app_.mainWindow().installEventFilter(this);
    }
    ~FirstPaintWatch() override { app_.mainWindow().removeEventFilter(this); }

    bool painted = false;
    bool launchStarted = false;
    bool preparing = false;
    QString cardProgress;
    int servicesMade = -1;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            launchStarted = app_.launchTaskStarted();
            preparing = app_.personalAccount().isPreparingService();
            if (auto* card = qobject_cast<DesktopSidebarAccountCard*>(app_.mainWindow().sidebar()->accountCard()))
                cardProgress = card->shown().progressText;
            servicesMade = app_.account().servicesMade();
        }
        return swallows_ && event->type() == QEvent::Paint;
    }

private:
    TarnwickApp& app_;
    bool swallows_;
};

TEST_F(AccountSessionAppTest, TheFirstFrameSaysTheServiceIsBeingConnectedAndTheServiceIsMadeAfterIt)
{
    startApp(options());
    signIn();

    // The launch begins before the first paint, which shows the service
    // being connected; the service (its listener, transport and requests)
    // is made only once that frame is on screen, and the session is then
    // restored.
    buildApp(options());
    {
        FirstPaintWatch watch(*app);
        showAndWaitForLaunch();
        ASSERT_TRUE(watch.painted);
        EXPECT_TRUE(watch.launchStarted);
        EXPECT_TRUE(watch.preparing);
        EXPECT_EQ(watch.cardProgress, QStringLiteral("正在连接账号服务…"));
        EXPECT_EQ(watch.servicesMade, 0) << "the service was made before the first frame";
    }
    EXPECT_EQ(app->account().servicesMade(), 1);
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    EXPECT_TRUE(app->mainWindowGate().showsContent());

    // A window shown whose frame never comes holds the account back for a
    // moment only: the session is restored all the same.
    buildApp(options());
    {
        FirstPaintWatch watch(*app, true);
        QElapsedTimer clock;
        clock.start();
        showAndWaitForLaunch();
        EXPECT_TRUE(watch.painted) << "the window's paints were not held back";
        EXPECT_EQ(watch.servicesMade, 0);
        EXPECT_GE(clock.elapsed(), TarnwickApp::firstFrameWaitLimitMs);
    }
    EXPECT_EQ(app->account().servicesMade(), 1);
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
}

TEST_F(AccountSessionAppTest, ARevokedGrantSignsOutAtTheRestore)
{
    startApp(options());
    signIn();

    cloud.peer().revoke();
    startApp(options());
    EXPECT_EQ(phase(), DesktopAccountPhase::guest);
    EXPECT_FALSE(store().authentication().session());
    ASSERT_NE(app->accountSession(), nullptr);
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession());
    EXPECT_TRUE(app->mainWindowGate().showsContent());

    // Nothing is remembered any more.
    EXPECT_FALSE(waitFor(app->hasRememberedAccountSession()));
    startApp(options());
    EXPECT_EQ(phase(), DesktopAccountPhase::guest);
}

TEST_F(AccountSessionAppTest, TokensAboutToExpireAreRefreshedBeforeTheAccountIsAsked)
{
    // Tokens that live 20 s are inside the 30 s margin from the start.
    cloud.peer().setLifetimes(20);
    startApp(options());
    signIn();
    cloud.resetCounts();
    const auto summary = run(app->accountSession()->loadIdentitySummary());
    ASSERT_TRUE(summary->value) << summary->failure();
    EXPECT_GE(cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/tarnwick-auth/*")), 1)
        << "a token refresh before the capabilities request";
    EXPECT_GE(cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities")), 1);
}

TEST_F(AccountSessionAppTest, SignOutWithTheSignInServiceDownEndsLocallyWithinTheLimit)
{
    startApp(options(std::chrono::milliseconds(3000)));
    signIn();

    cloud.peer().stop();
    const auto signedOut = operations.start(app->accountSession()->signOut());
    ASSERT_TRUE(test::waitUntilDone(signedOut, 90000)) << "the sign-out did not end";
    EXPECT_FALSE(signedOut->value) << "the service could not end its session";
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession());

    // The next start finds nothing to restore (and, the sign-in service
    // still down, no service to prepare: the account stays unavailable).
    EXPECT_FALSE(waitFor(app->hasRememberedAccountSession()));
    startApp(options());
    EXPECT_EQ(phase(), DesktopAccountPhase::unavailable);
    EXPECT_FALSE(store().authentication().session());
    EXPECT_TRUE(store().preparationNotice().has_value());
    EXPECT_TRUE(app->mainWindowGate().showsContent());
}

TEST_F(AccountSessionAppTest, DeletionAsksForAFreshSignInAndAnUnansweredOneIsAnUnknownOutcome)
{
    startApp(options());
    signIn();
    int pagesBefore = stub->openCount();
    const auto deleted = run(app->accountSession()->deleteAccount());
    EXPECT_TRUE(deleted->value) << deleted->failure();
    EXPECT_GT(stub->openCount(), pagesBefore) << "a fresh sign-in came first";
    EXPECT_TRUE(cloud.account().value(QStringLiteral("deleted")).toBool());
    EXPECT_FALSE(app->accountSession()->readySession());

    // A new account, signed in on the service itself; its deletion meets an
    // outage that also keeps the account from being asked again.
    const auto again = run(app->accountSession()->signIn());
    ASSERT_TRUE(again->value) << again->failure();
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self"), 503);
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/device-directory"), 503);
    pagesBefore = stub->openCount();
    const auto lost = run(app->accountSession()->deleteAccount());
    ASSERT_TRUE(lost->other) << lost->failure();
    EXPECT_THROW(std::rethrow_exception(lost->other), CloudAccountDeletionError);
    EXPECT_GT(stub->openCount(), pagesBefore);
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession()) << "signed out here";
}

// The data folder of the program (the replicas' home) for one test.
struct ScopedDataHome {
    QTemporaryDir folder;
    QByteArray previous = qgetenv("XDG_DATA_HOME");
    ScopedDataHome() { qputenv("XDG_DATA_HOME", folder.path().toUtf8()); }
    ~ScopedDataHome()
    {
        if (previous.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previous);
    }
};

// What this computer keeps of the account's vault: the vault keys with their
// root material in the keyring, the replica in the data folder and the
// published credential bindings.
struct KeptVaultMaterial {
    MemorySecretStore* memory = nullptr;
    QString keysService;
    QString keysAccount;
    QString bindingService;
    QString scopeKey;
    QString replicas;
    std::shared_ptr<DesktopCloudDataSessionServing> data;

    bool keys() const { return static_cast<bool>(memory->item(keysService, keysAccount)); }
    QStringList replicaFiles() const
    {
        return QDir(replicas).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    qsizetype bindings() const { return memory->accounts(bindingService).accounts.filter(scopeKey).size(); }
};

class AccountDeletionAppTest : public AccountSessionAppTest {
protected:
    // The signed-in account's vault made and unlocked, a model profile with
    // its key synced and published into the keyring.
    void keepVaultMaterial(const TarnwickAccountSession& signedIn, KeptVaultMaterial& kept)
    {
        const auto handed = run(store().authentication().vaultSession());
        ASSERT_TRUE(handed->value) << handed->failure();
        const std::shared_ptr<DesktopVaultSessionServing> vault = *handed->value;
        ASSERT_TRUE(run(vault->createVault())->value);
        ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
        ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
        // The data session as the personal account store opens it, over the
        // account session itself (the coordinator's boundary never hands it
        // out).
        const auto opened = run(app->accountSession()->dataSession());
        ASSERT_TRUE(opened->value) << opened->failure();
        const std::shared_ptr<DesktopCloudDataSessionServing> data = *opened->value;
        VaultModelProfilePayload model;
        model.id = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
        model.name = "team model";
        model.provider = "openai";
        model.endpoint = "https://models.example/v1";
        model.model = "gpt";
        model.protocolName = "openAIChatCompletions";
        model.credentialID = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
        std::vector<VaultPayload> payloads;
        payloads.emplace_back(model);
        payloads.emplace_back(VaultCredentialPayload::make(*model.credentialID, model.id, VaultCredentialType::apiKey,
                                                           model.bindingFingerprint(),
                                                           VaultSecretBytes::copyOf(QByteArray("sk-team-key"))));
        ASSERT_TRUE(run(data->saveLocalPayloads(std::move(payloads)))->value);
        const auto synced = run(data->sync());
        ASSERT_TRUE(synced->value) << synced->failure();
        const std::set<VaultModelProtocol> protocols{allVaultModelProtocols.begin(), allVaultModelProtocols.end()};
        const auto published = run(data->publishBindings(protocols));
        ASSERT_TRUE(published->value) << published->failure();
        ASSERT_EQ(published->value->models().size(), 1u);

        kept.memory = dynamic_cast<MemorySecretStore*>(secrets.get());
        ASSERT_NE(kept.memory, nullptr);
        kept.keysService = QString::fromLatin1(DesktopVaultKeyStore::serviceName);
        kept.keysAccount = DesktopVaultKeyStore::itemAccount({signedIn.issuer, signedIn.subject}, signedIn.deviceID);
        kept.bindingService = QString::fromLatin1(DesktopCloudBindingStore::service);
        kept.scopeKey = dynamic_cast<DesktopCloudDataSession&>(*data).bindingScopeKey();
        kept.replicas = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Tarnwick/TarnwickCloudReplicas");
        kept.data = data;
        ASSERT_TRUE(kept.keys());
        ASSERT_EQ(kept.replicaFiles().size(), 1);
        ASSERT_TRUE(QFileInfo::exists(kept.replicas + u'/' + kept.replicaFiles().front() + QStringLiteral("/replica.sqlite")));
        ASSERT_GE(kept.bindings(), 2);
    }

    void expectRemoved(const KeptVaultMaterial& kept)
    {
        EXPECT_FALSE(kept.keys()) << "no vault keys";
        EXPECT_EQ(kept.replicaFiles(), QStringList()) << "no replica";
        EXPECT_EQ(kept.memory->accounts(kept.bindingService).accounts, QStringList()) << "no credential bindings";
        EXPECT_FALSE(kept.data->isActive());
    }
};

// The account page's deletion takes what this computer kept of the account's
// vault with it. The guest's own servers stay, as the page announces.
TEST_F(AccountDeletionAppTest, DeletionRemovesTheAccountsVaultKeysReplicaAndBindingsFromThisComputer)
{
    ScopedDataHome dataHome;
    startApp(options());
    ManagedServer local;
    local.id = QUuid::createUuid();
    local.name = QStringLiteral("guest host");
    local.kind = ServerKind::linux;
    local.host = QStringLiteral("guest.example.net");
    local.port = 22;
    local.username = QStringLiteral("ops");
    app->directory().updateServer(local);
    KeptVaultMaterial kept;
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));

    // The user deletes the account on its page.
    run(store().deleteAccount());
    EXPECT_TRUE(cloud.account().value(QStringLiteral("deleted")).toBool());
    ASSERT_TRUE(store().operationNotice());
    EXPECT_EQ(*store().operationNotice(), QStringLiteral("账号注销请求已受理，本机游客资料保留。"));
    EXPECT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    expectRemoved(kept);
    // What the guest saved stays.
    const std::optional<ManagedServer> still = app->directory().server(local.id);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->host, local.host);
    EXPECT_TRUE(app->mainWindowGate().showsContent() || test::waitUntil([&] {
        return app->mainWindowGate().showsContent();
    }, 30000));
}

// The service deleted the account but the answer was lost on the way. The
// account, asked once more, is refused as deleted: that settles it, and
// this computer's vault material goes as after an answered deletion.
TEST_F(AccountDeletionAppTest, ALostAnswerOfADeletionTheAccountConfirmsRemovesTheVaultMaterial)
{
    ScopedDataHome dataHome;
    startApp(options());
    KeptVaultMaterial kept;
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));
    cloud.dropAnswer(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self"));
    run(store().deleteAccount());
    EXPECT_TRUE(cloud.account().value(QStringLiteral("deleted")).toBool());
    EXPECT_EQ(cloud.requestCount(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self")), 1) << "never sent twice";
    EXPECT_FALSE(store().deletionOutcomeUnknown());
    EXPECT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    expectRemoved(kept);
}

// An outage is no answer: the deletion's outcome stays unknown, and nothing
// of the vault leaves this computer (the account is still there).
TEST_F(AccountDeletionAppTest, AnOutageDuringTheDeletionRemovesNothing)
{
    ScopedDataHome dataHome;
    startApp(options());
    KeptVaultMaterial kept;
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self"), 503);
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/device-directory"), 503);
    run(store().deleteAccount());
    EXPECT_FALSE(cloud.account().value(QStringLiteral("deleted")).toBool());
    EXPECT_TRUE(store().deletionOutcomeUnknown());
    EXPECT_TRUE(kept.keys());
    EXPECT_EQ(kept.replicaFiles().size(), 1);
    EXPECT_GE(kept.bindings(), 2);
}

// The account deleted from another computer: at the next start the
// service answers the remembered person with another account. This
// computer says the account was deleted (not a plain sign-out), names the
// edit that never went up, and removes the account's vault keys, bindings
// and replica only when the user presses "从此电脑移除".
TEST_F(AccountDeletionAppTest, AnAccountFoundDeletedIsSaidSoAndItsVaultStaysUntilTheUserRemovesIt)
{
    ScopedDataHome dataHome;
    startApp(options());
    KeptVaultMaterial kept;
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));
    // One edit made here that never reached the service.
    VaultModelProfilePayload unsent;
    unsent.id = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";
    unsent.name = "draft model";
    unsent.provider = "openai";
    unsent.endpoint = "https://models.example/v1";
    unsent.model = "gpt";
    unsent.protocolName = "openAIChatCompletions";
    std::vector<VaultPayload> payloads;
    payloads.emplace_back(unsent);
    ASSERT_TRUE(run(kept.data->saveLocalPayloads(std::move(payloads)))->value);
    kept.data.reset();

    cloud.deleteAccount();
    startApp(options());
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    ASSERT_TRUE(test::waitUntil([&] { return store().authentication().isAccountFoundDeleted(); }, 30000))
        << store().authentication().notice().value_or(QString()).toStdString();
    ASSERT_TRUE(store().authentication().notice());
    EXPECT_TRUE(store().authentication().notice()->contains(QStringLiteral("账号服务表示此账号已被删除")))
        << store().authentication().notice()->toStdString();
    // Nothing went on the service's word.
    EXPECT_TRUE(kept.keys());
    EXPECT_EQ(kept.replicaFiles().size(), 1);
    EXPECT_GE(kept.bindings(), 2);

    app->settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& settings = app->showPersonalAccountWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    auto* page = settings.currentPage()->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return page->foundDeletedSection()->isVisible(); }, 30000));
    ASSERT_TRUE(test::waitUntil([&] { return page->removeFoundDeletedButton()->isEnabled(); }, 30000))
        << page->foundDeletedText()->text().toStdString();
    EXPECT_EQ(page->foundDeletedText()->text(),
              QStringLiteral("此电脑仍保留该账号的保险库密钥、凭据绑定与同步副本，其中 1 项修改从未上传：1 个模型配置。"
                             "移除后这些修改无法找回。"));
    EXPECT_TRUE(kept.keys());

    page->removeFoundDeletedButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !store().authentication().isAccountFoundDeleted(); }, 30000))
        << store().authentication().notice().value_or(QString()).toStdString();
    EXPECT_FALSE(kept.keys()) << "no vault keys";
    EXPECT_EQ(kept.replicaFiles(), QStringList()) << "no replica";
    EXPECT_EQ(kept.memory->accounts(kept.bindingService).accounts, QStringList()) << "no credential bindings";
    EXPECT_TRUE(test::waitUntil([&] { return !page->foundDeletedSection()->isVisible(); }, 5000));
    EXPECT_EQ(store().authentication().notice(),
              QStringLiteral("已从此电脑移除已删除账号的保险库密钥、凭据绑定与同步副本；本机游客资料仍保留。"));
}

// The account page of the program as it runs, shown in the settings window.
DesktopPersonalAccountView* shownAccountPage(TarnwickApp& app)
{
    app.settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& settings = app.showPersonalAccountWindow();
    if (!QTest::qWaitForWindowExposed(&settings))
        return nullptr;
    return settings.currentPage()->findChild<DesktopPersonalAccountView*>();
}

// Whether the page offers the decision on the account found deleted, with
// what stays here read ("保留" shown unless it was chosen).
bool offersFoundDeletedDecision(DesktopPersonalAccountView& page, bool kept)
{
    return test::waitUntil([&] {
        return page.foundDeletedSection()->isVisible() && page.removeFoundDeletedButton()->isEnabled()
            && page.keepFoundDeletedButton()->isVisible() == !kept;
    }, 30000);
}

// The account found deleted stays known across restarts: the next start
// says so again and offers the removal; "保留" keeps the data, ends the
// notice and is remembered too (the removal still offered after the next
// start); only the removal, or a completed sign-in, ends it. What the
// settings keep of it is the session's identifiers, no token.
TEST_F(AccountDeletionAppTest, AnAccountFoundDeletedIsRememberedAcrossRestartsUntilRemovedOrSignedInAgain)
{
    ScopedDataHome dataHome;
    startApp(options());
    KeptVaultMaterial kept;
    const TarnwickAccountSession signedIn = signIn();
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signedIn, kept));
    kept.data.reset();
    cloud.deleteAccount();
    startApp(options());
    ASSERT_TRUE(test::waitUntil([&] { return store().authentication().isAccountFoundDeleted(); }, 30000));
    EXPECT_EQ(defaults->stringList(QStringLiteral("account/foundDeletedAccount")),
              QStringList({signedIn.issuer.toString(), signedIn.subject, signedIn.accountID, signedIn.deviceID}));

    // A start after that: nothing restored, the account still said deleted.
    startApp(options());
    EXPECT_EQ(phase(), DesktopAccountPhase::guest);
    ASSERT_TRUE(store().authentication().isAccountFoundDeleted());
    EXPECT_EQ(store().authentication().accountFoundDeletedSession(), std::optional(signedIn));
    ASSERT_TRUE(store().authentication().notice());
    EXPECT_TRUE(store().authentication().notice()->contains(QStringLiteral("账号服务表示此账号已被删除")));
    DesktopPersonalAccountView* page = shownAccountPage(*app);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(offersFoundDeletedDecision(*page, false)) << page->foundDeletedText()->text().toStdString();
    EXPECT_TRUE(page->foundDeletedText()->text().startsWith(QStringLiteral("此电脑仍保留该账号的保险库密钥")))
        << page->foundDeletedText()->text().toStdString();

    // Kept: the notice ends, the removal stays on offer, and so after the
    // next start, without the notice.
    page->keepFoundDeletedButton()->click();
    EXPECT_TRUE(store().authentication().isAccountFoundDeletedKept());
    EXPECT_EQ(store().authentication().notice(), std::nullopt);
    ASSERT_TRUE(offersFoundDeletedDecision(*page, true));
    EXPECT_TRUE(page->foundDeletedText()->text().contains(QStringLiteral("已选择保留")));
    startApp(options());
    ASSERT_TRUE(store().authentication().isAccountFoundDeleted());
    EXPECT_TRUE(store().authentication().isAccountFoundDeletedKept());
    EXPECT_EQ(store().authentication().notice(), std::nullopt);
    page = shownAccountPage(*app);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(offersFoundDeletedDecision(*page, true));
    EXPECT_TRUE(kept.keys()) << "nothing removed on the service's word or by keeping";

    // Removed: gone from this computer, and not offered after a start.
    page->removeFoundDeletedButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !store().authentication().isAccountFoundDeleted(); }, 30000));
    EXPECT_FALSE(kept.keys());
    EXPECT_FALSE(defaults->contains(QStringLiteral("account/foundDeletedAccount")));
    startApp(options());
    EXPECT_FALSE(store().authentication().isAccountFoundDeleted());
}

// An account deleted on the service after a plain sign-in (no vault made
// here), while the program's first presence update was still unanswered, is
// found at the next start. The update is answered only once the program has
// gone: refused as a deleted account, its answer must not take the
// remembered session and tokens off this computer after the program that
// would have said so ended, leaving the next start nothing to restore and
// nothing to say.
TEST_F(AccountDeletionAppTest, AnAccountDeletedAfterAPlainSignInIsFoundAtTheNextStart)
{
    ScopedDataHome dataHome;
    const QString presence = QStringLiteral("/v1/devices/{id}/presence");
    startApp(options());
    cloud.stall(QStringLiteral("POST"), presence);
    store().setForeground(true);
    const TarnwickAccountSession signedIn = signIn();
    ASSERT_TRUE(waitFor(app->hasRememberedAccountSession()));
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount(QStringLiteral("POST"), presence) >= 1; }, 30000))
        << "the presence update went out";
    cloud.deleteAccount();
    app.reset();
    const int answered = cloud.timing().requests;
    cloud.clearKnobs();
    ASSERT_TRUE(test::waitUntil([&] { return cloud.timing().requests > answered; }, 30000));
    // Whatever is left of the program reads the answer meanwhile.
    QTest::qWait(1000);

    startApp(options());
    ASSERT_TRUE(test::waitUntil([&] { return store().authentication().isAccountFoundDeleted(); }, 30000))
        << "phase " << int(phase()) << " notice "
        << store().authentication().notice().value_or(QString()).toStdString();
    EXPECT_EQ(phase(), DesktopAccountPhase::guest);
    EXPECT_EQ(store().authentication().notice(),
              QStringLiteral("账号服务表示此账号已被删除，已退出登录。此电脑上保留的该账号资料是否移除，由你决定。"));
    EXPECT_EQ(defaults->stringList(QStringLiteral("account/foundDeletedAccount")),
              QStringList({signedIn.issuer.toString(), signedIn.subject, signedIn.accountID, signedIn.deviceID}));
    DesktopPersonalAccountView* page = shownAccountPage(*app);
    ASSERT_NE(page, nullptr);
    // Nothing of a vault is kept here: the page says so, "保留" offered.
    EXPECT_TRUE(test::waitUntil([&] {
        return page->foundDeletedSection()->isVisible() && page->keepFoundDeletedButton()->isEnabled()
            && page->foundDeletedText()->text() == QStringLiteral("此电脑没有保留该账号的保险库资料。");
    }, 30000)) << page->foundDeletedText()->text().toStdString();
}

// A completed sign-in ends it (the account the service now answers is the
// one this computer uses): after it the page no longer says deleted, nor
// after the next start; the earlier account's data stays as kept.
TEST_F(AccountDeletionAppTest, ASignInAfterAnAccountFoundDeletedEndsItAcrossRestarts)
{
    ScopedDataHome dataHome;
    startApp(options());
    KeptVaultMaterial kept;
    ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));
    kept.data.reset();
    cloud.deleteAccount();
    startApp(options());
    ASSERT_TRUE(test::waitUntil([&] { return store().authentication().isAccountFoundDeleted(); }, 30000))
        << "phase " << int(phase()) << " notice "
        << store().authentication().notice().value_or(QString()).toStdString();
    startApp(options());
    ASSERT_TRUE(store().authentication().isAccountFoundDeleted()) << "remembered until the sign-in";
    signIn();
    EXPECT_FALSE(store().authentication().isAccountFoundDeleted());
    EXPECT_FALSE(defaults->contains(QStringLiteral("account/foundDeletedAccount")));
    run(store().signOut());
    startApp(options());
    EXPECT_FALSE(store().authentication().isAccountFoundDeleted());
}

// The account deleted from another computer while this one uses its vault:
// the vault's own next request (the sync pass's change feed, the vault
// window's read of the vault's state and records, a rotation the user
// starts) is refused as a deleted account. That ends the session as found
// deleted, with the same notice and the same decision on what stays here as
// a refused presence update, not as a failure of the vault.
TEST_F(AccountDeletionAppTest, AVaultRequestRefusedAsADeletedAccountEndsTheSessionAsFoundDeleted)
{
    enum class Step { syncPass, vaultWindowRead, rotation };
    for (const Step step : {Step::syncPass, Step::vaultWindowRead, Step::rotation}) {
        SCOPED_TRACE(step == Step::syncPass ? "sync pass" : step == Step::rotation ? "rotation" : "vault window");
        ScopedDataHome dataHome;
        secrets = std::make_shared<MemorySecretStore>();
        defaults = test::makeTemporarySettings();
        startApp(options());
        // No presence update in the background: the vault finds it.
        store().setForeground(false);
        KeptVaultMaterial kept;
        ASSERT_NO_FATAL_FAILURE(keepVaultMaterial(signIn(), kept));
        if (step != Step::syncPass) {
            store().prepareVault();
            ASSERT_NE(store().vault(), nullptr);
            run(store().vault()->refresh());
            ASSERT_TRUE(store().vault()->snapshot());
            ASSERT_EQ(store().vault()->snapshot()->phase, DesktopVaultPhase::unlocked);
        }
        const int presenceBefore =
            cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/devices/{id}/presence"));
        cloud.deleteAccount();
        switch (step) {
        case Step::syncPass:
            run(kept.data->sync());
            break;
        case Step::vaultWindowRead:
            run(store().vault()->refresh());
            break;
        case Step::rotation:
            run(store().vault()->rotateKeys());
            break;
        }
        ASSERT_TRUE(test::waitUntil([&] { return store().authentication().isAccountFoundDeleted(); }, 30000))
            << store().authentication().notice().value_or(QString()).toStdString();
        EXPECT_TRUE(waitForPhase(DesktopAccountPhase::guest));
        ASSERT_TRUE(store().authentication().notice());
        EXPECT_EQ(*store().authentication().notice(),
                  QStringLiteral("账号服务表示此账号已被删除，已退出登录。此电脑上保留的该账号资料是否移除，由你决定。"));
        EXPECT_EQ(cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/devices/{id}/presence")),
                  presenceBefore)
            << "found by the vault's request";
        EXPECT_TRUE(kept.keys()) << "nothing removed on the service's word";
        EXPECT_EQ(kept.replicaFiles().size(), 1);
        kept.data.reset();
        DesktopPersonalAccountView* page = shownAccountPage(*app);
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(offersFoundDeletedDecision(*page, false)) << page->foundDeletedText()->text().toStdString();
        app.reset();
    }
}

TEST_F(AccountSessionAppTest, TheCardsLoginSignsInThroughTheBrowserWhileTheGateHoldsTheWorkspace)
{
    // What the window showed when the browser was handed the page.
    std::optional<DesktopAccountWorkspaceGate::Stage> gateAtOpen;
    bool contentAtOpen = true;
    QString cardAtOpen;
    bool cancelAtOpen = false;
    auto given = options();
    const auto follow = stub->opener();
    given.account->openURL = [&, follow](const QUrl& url) {
        DesktopAccountWorkspaceGate& gate = app->mainWindowGate();
        contentAtOpen = gate.showsContent();
        gateAtOpen = gate.shownStage();
        cardAtOpen = card().shown().progressText;
        cancelAtOpen = card().cancelButton()->isVisibleTo(&card());
        return follow(url);
    };
    startApp(given);
    ASSERT_EQ(phase(), DesktopAccountPhase::guest);
    QWidget* content = app->mainWindowGate().content();
    ASSERT_TRUE(app->mainWindowGate().showsContent());

    // The official model asks the coordinator of the moment: signed out yet.
    EXPECT_TRUE(app->services().modelSettings().hasOfficialTokenProvider());
    const auto before = run(app->services().modelSettings().apiKey(TarnwickOfficialModel::configuration(
        QUuid::createUuid(), TarnwickOfficialModel::Tier::flash)));
    EXPECT_TRUE(saysSignedOut(before->other)) << "no token while signed out";

    QAbstractButton* login = card().signInButton();
    ASSERT_TRUE(login->isVisibleTo(&card()));
    ASSERT_TRUE(login->isEnabled());
    login->click();
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::authenticatedLocked)) << stub->failure().toStdString();
    EXPECT_EQ(stub->openCount(), 1);
    EXPECT_FALSE(contentAtOpen) << "the workspace rests while the browser signs in";
    EXPECT_EQ(gateAtOpen, DesktopAccountWorkspaceGate::Stage::signingIn);
    EXPECT_EQ(cardAtOpen, QStringLiteral("请在浏览器中完成登录"));
    EXPECT_TRUE(cancelAtOpen);

    // Signed in: the same content back, the card's second row gone.
    ASSERT_TRUE(test::waitUntil([&] { return app->mainWindowGate().showsContent(); }, 30000));
    EXPECT_EQ(app->mainWindowGate().content(), content);
    EXPECT_EQ(card().shown().row, DesktopSidebarAccountCard::StateRow::none);
    EXPECT_EQ(card().shown().title, store().statusText());
    EXPECT_FALSE(card().shown().title.isEmpty());
    EXPECT_EQ(store().authentication().session()->subject, QString::fromLatin1(FakeCloudFixture::testSubject));

    // The provider follows the new coordinator: it no longer says signed out
    // (the build's gateway is not this deployment's, which the account
    // refuses as a request elsewhere).
    const auto after = run(app->services().modelSettings().apiKey(TarnwickOfficialModel::configuration(
        QUuid::createUuid(), TarnwickOfficialModel::Tier::flash)));
    EXPECT_FALSE(saysSignedOut(after->other));
}

// Off until the cancel is mended: on a loaded two-core machine the
// cancelled sign-in sometimes never returns to the guest phase (90 s).
TEST_F(AccountSessionAppTest, TheCardsCancelEndsASignInTheBrowserNeverFinished)
{
    // The user's browser takes the page and nobody signs in (nor follows a
    // logout page: its redirect is awaited for 3 s only).
    int pages = 0;
    auto given = options(std::chrono::milliseconds(3000));
    given.account->openURL = [&](const QUrl&) {
        ++pages;
        return true;
    };
    startApp(given);
    ASSERT_EQ(phase(), DesktopAccountPhase::guest);
    card().signInButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return pages == 1; }, 60000));
    ASSERT_EQ(phase(), DesktopAccountPhase::authenticating);
    DesktopAccountWorkspaceGate& gate = app->mainWindowGate();
    EXPECT_FALSE(gate.showsContent());
    EXPECT_EQ(gate.shownStage(), DesktopAccountWorkspaceGate::Stage::signingIn);
    EXPECT_TRUE(gate.cancelButton()->isVisibleTo(&gate));
    // The sidebar rests behind the panel (covered, no input reaches it): the
    // card the user reaches is the one in the gate's account column.
    ASSERT_NE(gate.accountColumn(), nullptr);
    auto* columnCard = gate.accountColumn()->findChild<DesktopSidebarAccountCard*>();
    ASSERT_NE(columnCard, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return columnCard->shown().offersCancel; }, 30000));
    ASSERT_TRUE(columnCard->cancelButton()->isEnabled());
    EXPECT_TRUE(gate.holdsContentInput()) << "the sidebar's card rests behind the panel";
    // A click meant for the covered card's own "取消" does not reach it.
    ASSERT_TRUE(test::waitUntil([&] { return card().shown().offersCancel; }, 30000));
    QTest::mouseClick(card().cancelButton(), Qt::LeftButton);
    test::processPendingEvents();
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticating);
    ASSERT_NE(app->account().lastBrowser(), nullptr);
    EXPECT_TRUE(app->account().lastBrowser()->isListening());

    columnCard->cancelButton()->click();
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::guest)) << "phase " << int(phase());
    ASSERT_TRUE(test::waitUntil([&] { return gate.showsContent(); }, 30000));
    EXPECT_FALSE(store().authentication().session());
    EXPECT_EQ(card().shown().row, DesktopSidebarAccountCard::StateRow::signIn);
    EXPECT_FALSE(app->account().lastBrowser()->isListening()) << "the loopback listener closed";
    EXPECT_FALSE(waitFor(app->hasRememberedAccountSession()));
}

TEST_F(AccountSessionAppTest, ASignOutRestsTheWorkspaceAndEndsTheOpenTerminalTab)
{
    if (const std::string missing = test::SshdFixture::sharedMissingReason(true); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    test::SshdFixture& sshd = *test::SshdFixture::shared();
    startApp(options());
    signIn();
    ASSERT_TRUE(test::waitUntil([&] { return app->mainWindowGate().showsContent(); }, 30000));

    // A terminal tab on the loopback sshd whose key the user approved.
    DesktopSSHHostTrust& trust = *app->services().sshHostTrust();
    if (const auto challenge = waitFor(trust.evaluateHostKey(sshd.host(), sshd.port())))
        waitFor(trust.approve(*challenge, true, challenge->fingerprint));
    const ManagedServer server = test::loopbackServer(sshd);
    KeychainManager::SSHCredentialInfo credential = test::loopbackCredential(sshd);
    credential.hostPublicKey = sshd.hostKey();
    TerminalWorkspaceStore& terminals = app->terminalWorkspace();
    auto opening = terminals.openSSHSession(server, credential, terminals.takeLease());
    const std::shared_ptr<TerminalSession> tab = terminals.firstSession(server.id, std::nullopt);
    ASSERT_TRUE(tab);
    ASSERT_TRUE(test::waitUntil([&] { return isLive(tab->state()); }, 60000))
        << tab->errorMessage().value_or(QString()).toStdString();
    const QUuid generation = terminals.connectionGeneration();

    // What the window shows while the sign-out runs.
    QList<DesktopAccountWorkspaceGate::Stage> stages;
    QObject::connect(&store(), &DesktopPersonalAccountStore::changed, app.get(), [&] {
        DesktopAccountWorkspaceGate& gate = app->mainWindowGate();
        if (!gate.showsContent() && (stages.isEmpty() || stages.last() != gate.shownStage()))
            stages.append(gate.shownStage());
    });
    run(store().signOut());
    EXPECT_EQ(phase(), DesktopAccountPhase::guest);
    EXPECT_TRUE(stages.contains(DesktopAccountWorkspaceGate::Stage::signingOut));
    // The tab's connection ended with the old authority; the tab stays,
    // and the reopened guest workspace may connect again.
    EXPECT_TRUE(test::waitUntil([&] { return !isLive(tab->state()); }, 30000));
    EXPECT_NE(terminals.connectionGeneration(), generation);
    EXPECT_TRUE(test::waitUntil([&] { return app->mainWindowGate().showsContent(); }, 30000));
    EXPECT_TRUE(terminals.connectionsAllowed());
    EXPECT_EQ(terminals.firstSession(server.id, std::nullopt), tab);
    terminals.close(*tab);
}

TEST(AccountServicePreparation, AFailedFactoryLeavesNoListenerAndANotice)
{
    // The deployment's origin is a closed loopback port: the discovery
    // document cannot be read.
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
    AppAccountService::Deployment deployment;
    const QUrl closed(QStringLiteral("https://127.0.0.1:1/"));
    deployment.endpoints = OfficialCloudEndpoints{closed, closed, closed};
    deployment.openURL = [](const QUrl&) { return false; };
    options.account = deployment;
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    app.showMainWindow();
    ASSERT_TRUE(test::waitUntil([&] { return app.launchTaskFinished(); }, 90000));
    DesktopPersonalAccountStore& store = app.personalAccount();
    EXPECT_EQ(store.authentication().phase(), DesktopAccountPhase::unavailable);
    EXPECT_EQ(store.preparationNotice(),
              std::optional<QString>(QStringLiteral("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。")));
    EXPECT_EQ(app.account().servicesMade(), 1);
    ASSERT_NE(app.account().lastBrowser(), nullptr);
    EXPECT_FALSE(app.account().lastBrowser()->isListening());
    EXPECT_EQ(app.accountSession(), nullptr);
    // The guest workspace stays open and the card offers to try again.
    EXPECT_TRUE(app.mainWindowGate().showsContent());
    auto* card = qobject_cast<DesktopSidebarAccountCard*>(app.mainWindow().sidebar()->accountCard());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->shown().row, DesktopSidebarAccountCard::StateRow::signIn);
    EXPECT_TRUE(card->shown().signInEnabled);
}

TEST(AccountServiceWithoutDeployment, HasNoSessionAndSendsNothing)
{
    // The test build has no official service.
    if (OfficialCloudEndpoints::ofThisBuild())
        GTEST_SKIP() << "this build names an official service";
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    app.showMainWindow();
    ASSERT_TRUE(test::waitUntil([&] { return app.launchTaskFinished(); }, 30000));
    EXPECT_FALSE(app.account().isAvailable());
    EXPECT_FALSE(app.personalAccount().offersAccountService());
    EXPECT_EQ(app.account().servicesMade(), 0);
    EXPECT_EQ(app.accountSession(), nullptr);
    EXPECT_EQ(app.personalAccount().authentication().phase(), DesktopAccountPhase::unavailable);
    EXPECT_FALSE(waitFor(app.hasRememberedAccountSession()));
    EXPECT_TRUE(app.mainWindowGate().showsContent()) << "signed out, the guest workspace is open";
}

// The device of `id` as the fake service keeps it.
QJsonObject fakeDevice(FakeCloudFixture& cloud, const QString& id)
{
    for (const QJsonValue& device : cloud.account().value(QStringLiteral("devices")).toArray()) {
        if (device.toObject().value(QStringLiteral("id")).toString() == id)
            return device.toObject();
    }
    return {};
}

TEST_F(AccountSessionAppTest, TheAccountPageRenamesThisDeviceAndRevokesAnother)
{
    // Two installations of the program signed in to one account, each with
    // a keyring of its own.
    startApp(options());
    const TarnwickAccountSession here = signIn();
    const std::shared_ptr<SecretStore> hereSecrets = secrets;
    secrets = std::make_shared<MemorySecretStore>();
    startApp(options());
    const TarnwickAccountSession there = signIn();
    ASSERT_NE(there.deviceID, here.deviceID);
    ASSERT_EQ(there.accountID, here.accountID);

    // Back on the first computer, restored at start.
    secrets = hereSecrets;
    startApp(options());
    ASSERT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    run(store().authentication().refreshDevices());
    ASSERT_EQ(store().authentication().devices().size(), 2);

    // This device's new name, trimmed, reaches the service once.
    cloud.resetCounts();
    run(store().renameDevice(here.deviceID, QStringLiteral("  工作站 \t")));
    EXPECT_FALSE(store().operationNotice()) << store().operationNotice()->toStdString();
    EXPECT_EQ(cloud.requestCount(QStringLiteral("PATCH"), QStringLiteral("/v1/devices/{id}")), 1);
    EXPECT_EQ(fakeDevice(cloud, here.deviceID).value(QStringLiteral("displayName")).toString(),
              QStringLiteral("工作站"));
    bool renamedShown = false;
    for (const CloudDevice& device : store().authentication().devices())
        renamedShown |= device.id == here.deviceID && device.displayName == QStringLiteral("工作站");
    EXPECT_TRUE(renamedShown) << "the list was read again after the rename";

    // A name the service would refuse never leaves the program.
    run(store().renameDevice(here.deviceID, QString(65, QLatin1Char('x'))));
    EXPECT_EQ(cloud.requestCount(QStringLiteral("PATCH"), QStringLiteral("/v1/devices/{id}")), 1);
    ASSERT_TRUE(store().operationNotice());

    // The other computer loses its access; this one stays signed in.
    run(store().revokeDevice(there.deviceID));
    EXPECT_EQ(cloud.requestCount(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/{id}")), 1);
    EXPECT_TRUE(fakeDevice(cloud, there.deviceID).value(QStringLiteral("revoked")).toBool());
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    ASSERT_EQ(store().authentication().devices().size(), 1);
    EXPECT_EQ(store().authentication().devices().front().id, here.deviceID);
    EXPECT_FALSE(store().isMutatingAccount());
}

TEST_F(AccountSessionAppTest, TheAccountPagesVaultRowOpensTheVaultWindowOfTheSignedInSession)
{
    // The vault session the account hands out is the test's: the window's
    // path through the program is what is driven here.
    test::ScriptedVaultSessions vaults;
    vaults.next->snapshot.phase = DesktopVaultPhase::notCreated;
    vaults.next->after[QStringLiteral("createVault")] = [](test::ScriptedVaultSession& session) {
        session.snapshot.phase = DesktopVaultPhase::creationBackup;
    };
    TarnwickApp::Options given = options();
    given.vaultSession = [&vaults](DesktopAccountCoordinator&) { return vaults.prepare(); };
    startApp(std::move(given));

    // Signed out, the window asks for a sign-in first.
    DesktopVaultWindow& early = app->showVaultWindow();
    EXPECT_EQ(early.objectName(), QStringLiteral("account-vault"));
    EXPECT_EQ(early.windowTitle(), QStringLiteral("加密资料"));
    EXPECT_EQ(early.size(), QSize(620, 740));
    ASSERT_NE(early.placeholder(), nullptr);
    EXPECT_EQ(early.placeholder()->title(), QStringLiteral("请先登录账号"));
    early.close();

    signIn();
    app->settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& settings = app->showPersonalAccountWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    auto* page = settings.currentPage()->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return page->vaultButton()->isVisible(); }, 30000));
    page->vaultButton()->click();

    DesktopVaultWindow* window = app->vaultWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NE(store().vault(), nullptr);
    ASSERT_NE(window->unlockView(), nullptr);
    EXPECT_EQ(window->unlockView()->model(), store().vault());
    EXPECT_EQ(store().vaultBinding(), store().authentication().session());
    DesktopVaultCoordinator& vault = *store().vault();
    ASSERT_TRUE(test::waitUntil([&] { return vault.snapshot().has_value(); }, 30000));
    EXPECT_EQ(vault.snapshot()->phase, DesktopVaultPhase::notCreated);
    ASSERT_EQ(vaults.made.size(), 1u);

    auto* create = window->findChild<QAbstractButton*>(QStringLiteral("vault.create"));
    ASSERT_NE(create, nullptr);
    create->click();
    ASSERT_TRUE(test::waitUntil(
        [&] { return vault.snapshot() && vault.snapshot()->phase == DesktopVaultPhase::creationBackup; }, 30000));
    EXPECT_EQ(vaults.made[0]->calls(QStringLiteral("createVault")), 1);
    EXPECT_NE(window->findChild<QAbstractButton*>(QStringLiteral("vault.backup")), nullptr);

    // Opening it again keeps the coordinator of this session.
    page->vaultButton()->click();
    EXPECT_EQ(store().vault(), &vault);

    // A sign-out drops the coordinator, ends its session and puts the
    // placeholder back.
    run(store().signOut());
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    EXPECT_EQ(store().vault(), nullptr);
    EXPECT_EQ(vaults.made[0]->stops, 1);
    ASSERT_NE(window->placeholder(), nullptr);
    EXPECT_EQ(window->unlockView(), nullptr);
}

TEST_F(AccountSessionAppTest, ADeletionWhoseAnswerIsLostStaysUnknownUntilASignOut)
{
    startApp(options());
    signIn();
    const int pagesBefore = stub->openCount();
    // No answer to the deletion, and none when the account is asked again.
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self"), 503);
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/device-directory"), 503);
    run(store().deleteAccount());
    EXPECT_GT(stub->openCount(), pagesBefore) << "the deletion asked for a fresh sign-in first";
    EXPECT_EQ(cloud.requestCount(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self")), 1);
    ASSERT_TRUE(store().deletionOutcomeUnknown());
    ASSERT_TRUE(store().operationNotice());
    EXPECT_EQ(*store().operationNotice(), QStringLiteral("注销结果尚未确认，未自动重试。请先退出账号，再检查账号状态。"));

    // The state holds: the workspace stays behind the gate, nothing account
    // related may start, and the request is never sent again.
    EXPECT_FALSE(store().guestWorkspaceAvailable());
    EXPECT_FALSE(app->mainWindowGate().showsContent());
    EXPECT_FALSE(store().canStartPrimaryAction());
    run(store().deleteAccount());
    run(store().signIn(false));
    test::turnEventLoop(20);
    EXPECT_TRUE(store().deletionOutcomeUnknown());
    EXPECT_EQ(cloud.requestCount(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self")), 1);

    // Only a sign-out that ends signed out clears it.
    run(store().signOut());
    EXPECT_TRUE(store().authentication().isSignedOut());
    EXPECT_FALSE(store().deletionOutcomeUnknown());
    EXPECT_TRUE(test::waitUntil([&] { return app->mainWindowGate().showsContent(); }, 30000));
    EXPECT_TRUE(store().canStartPrimaryAction());
}

// The vault window's way to the vault: the program's account coordinator
// hands out the account service's vault session, whose key store is the
// program's keyring store of vault keys.
TEST_F(AccountSessionAppTest, TheSignedInAccountsVaultSessionKeepsItsKeysInTheProgramsKeyring)
{
    startApp(options());
    const auto guest = run(store().authentication().vaultSession());
    EXPECT_EQ(guest->error, CloudError::notAuthenticated());
    const TarnwickAccountSession signedIn = signIn();

    const auto handed = run(store().authentication().vaultSession());
    ASSERT_TRUE(handed->value) << handed->failure();
    const std::shared_ptr<DesktopVaultSessionServing> vault = *handed->value;
    const auto first = run(vault->refresh());
    ASSERT_TRUE(first->value) << first->failure();
    EXPECT_EQ(first->value->phase, DesktopVaultPhase::notCreated);

    ASSERT_TRUE(run(vault->createVault())->value);
    EXPECT_EQ(run(vault->refresh())->value->phase, DesktopVaultPhase::creationBackup);
    const auto kit = run(vault->pendingRecoveryKit());
    ASSERT_TRUE(kit->value && *kit->value) << "the new vault's kit waits for its backup";
    const auto item = std::dynamic_pointer_cast<MemorySecretStore>(secrets)->item(
        QString::fromLatin1(DesktopVaultKeyStore::serviceName),
        DesktopVaultKeyStore::itemAccount({signedIn.issuer, signedIn.subject}, signedIn.deviceID));
    ASSERT_TRUE(item) << "the pending creation is in the keyring";

    // Signing out ends the vault session.
    run(store().signOut());
    auto* held = dynamic_cast<DesktopVaultSession*>(vault.get());
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->isActive());
    EXPECT_EQ(run(vault->refresh())->error, CloudError::sessionChanged());
}

// The same path with the program's own vault session: the vault window
// creates the vault against the fake cloud service's vault and shows the
// backup step, its keys in the program's keyring.
TEST_F(AccountSessionAppTest, TheVaultWindowCreatesTheVaultWithTheProgramsOwnVaultSession)
{
    startApp(options());
    const TarnwickAccountSession signedIn = signIn();
    app->settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& settings = app->showPersonalAccountWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    auto* page = settings.currentPage()->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return page->vaultButton()->isVisible(); }, 30000));
    page->vaultButton()->click();

    DesktopVaultWindow* window = app->vaultWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NE(store().vault(), nullptr);
    DesktopVaultCoordinator& vault = *store().vault();
    ASSERT_TRUE(test::waitUntil([&] { return vault.snapshot().has_value(); }, 90000));
    EXPECT_EQ(vault.snapshot()->phase, DesktopVaultPhase::notCreated);

    auto* create = window->findChild<QAbstractButton*>(QStringLiteral("vault.create"));
    ASSERT_NE(create, nullptr);
    create->click();
    ASSERT_TRUE(test::waitUntil(
        [&] { return vault.snapshot() && vault.snapshot()->phase == DesktopVaultPhase::creationBackup; }, 90000));
    EXPECT_NE(window->findChild<QAbstractButton*>(QStringLiteral("vault.backup")), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<MemorySecretStore>(secrets)->item(
        QString::fromLatin1(DesktopVaultKeyStore::serviceName),
        DesktopVaultKeyStore::itemAccount({signedIn.issuer, signedIn.subject}, signedIn.deviceID)))
        << "the pending creation is kept in the program's keyring";

    run(store().signOut());
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    EXPECT_EQ(store().vault(), nullptr);
}

// A sync pass through the program's own data session: once the vault is
// created and its kit confirmed, the account hands out the data session,
// which opens the scope's replica in the data folder's
// "TarnwickCloudReplicas", builds the engine and runs the pass against the
// fake cloud service; signing out deactivates it and releases the replica.
TEST_F(AccountSessionAppTest, TheProgramsDataSessionRunsASyncPassOverAReplicaInTheDataFolder)
{
    QTemporaryDir dataHome;
    const QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    const auto restore = qScopeGuard([&] {
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    });

    startApp(options());
    signIn();
    const auto handed = run(store().authentication().vaultSession());
    ASSERT_TRUE(handed->value) << handed->failure();
    const std::shared_ptr<DesktopVaultSessionServing> vault = *handed->value;
    auto* session = dynamic_cast<DesktopVaultSession*>(vault.get());
    ASSERT_NE(session, nullptr);

    // Not unlocked yet: no data session and no replica.
    EXPECT_TRUE(run(store().dataSessionForSync())->other);
    EXPECT_EQ(session->dataSession(), nullptr);

    ASSERT_TRUE(run(vault->createVault())->value);
    ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
    ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
    EXPECT_EQ(run(vault->refresh())->value->phase, DesktopVaultPhase::unlocked);

    const auto opened = run(store().dataSessionForSync());
    ASSERT_TRUE(opened->value) << opened->failure();
    const std::shared_ptr<DesktopCloudDataSessionServing> data = *opened->value;
    auto* concrete = dynamic_cast<DesktopCloudDataSession*>(data.get());
    ASSERT_NE(concrete, nullptr);
    const auto pass = run(data->sync());
    ASSERT_TRUE(pass->value) << pass->failure();
    EXPECT_EQ(pass->value->phase, CloudSyncPhase::synced);
    const std::shared_ptr<CloudSyncEngine> engine = concrete->engine();
    ASSERT_NE(engine, nullptr);
    const QDir replicas(dataHome.path() + QStringLiteral("/Tarnwick/TarnwickCloudReplicas"));
    const QStringList scopes = replicas.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(scopes.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(replicas.filePath(scopes.front() + QStringLiteral("/replica.sqlite"))));

    // The next request reuses the data session and its engine.
    const auto again = run(store().dataSessionForSync());
    ASSERT_TRUE(again->value) << again->failure();
    EXPECT_EQ(again->value->get(), data.get());
    EXPECT_EQ(run(data->sync())->value->phase, CloudSyncPhase::synced);
    EXPECT_EQ(concrete->engine(), engine);

    run(store().signOut());
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(data->isActive());
    EXPECT_FALSE(engine->lease()->isActive());
    EXPECT_EQ(run(data->sync())->error, CloudError::sessionChanged());
}

} // namespace
} // namespace tw
