#include "app/TarnwickApp.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudSession.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

// The program as it starts, its account service pointed at the fake cloud
// service (the OpenID peer behind it), the user's browser the stub, the
// keyring a store the test keeps across starts.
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
        AppAccountService::Deployment deployment;
        deployment.endpoints = OfficialCloudEndpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        deployment.extraCertificateAuthorities = {cloud.authority()};
        deployment.openURL = stub->opener();
        deployment.logoutRedirectLimit = logoutLimit;
        out.account = deployment;
        return out;
    }

    // A start of the program; the restore runs once the event loop turns.
    void startApp(TarnwickApp::Options given)
    {
        app.reset();
        app = std::make_unique<TarnwickApp>(defaults, secrets, std::move(given));
    }

    void waitForRestore()
    {
        QElapsedTimer clock;
        clock.start();
        while (!app->account().restoreFinished() && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(app->account().restoreFinished()) << "the restore did not end within 60 s";
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, 90000)) << stub->failure().toStdString();
        return ended;
    }
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    DesktopCloudSession& session()
    {
        const auto made = run(app->account().ensureSession());
        EXPECT_TRUE(made->value) << made->failure();
        return **made->value;
    }

    TarnwickAccountSession signIn()
    {
        const auto signedIn = run(session().signIn());
        EXPECT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
        return signedIn->value.value_or(TarnwickAccountSession{});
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
    auto first = options();
    first.restoreAccountAtLaunch = false;
    startApp(first);
    const TarnwickAccountSession signedIn = signIn();
    EXPECT_EQ(signedIn.subject, QString::fromLatin1(FakeCloudFixture::testSubject));
    EXPECT_EQ(app->accountSession()->readySession(), signedIn);

    startApp(options());
    // Nothing was made or sent while the program was being built.
    EXPECT_EQ(app->accountSession(), nullptr);
    EXPECT_FALSE(app->account().restoreFinished());
    waitForRestore();
    EXPECT_EQ(app->account().restoredSession(), signedIn);
    ASSERT_NE(app->accountSession(), nullptr);
    EXPECT_EQ(app->accountSession()->readySession(), signedIn);
    EXPECT_EQ(stub->openCount(), 1) << "the restore opened no page";

    const auto summary = run(app->accountSession()->loadIdentitySummary());
    ASSERT_TRUE(summary->value) << summary->failure();
    EXPECT_FALSE(summary->value->displayName().isEmpty());
}

TEST_F(AccountSessionAppTest, ARevokedGrantSignsOutAtTheRestore)
{
    auto first = options();
    first.restoreAccountAtLaunch = false;
    startApp(first);
    signIn();

    cloud.peer().revoke();
    startApp(options());
    waitForRestore();
    EXPECT_FALSE(app->account().restoredSession());
    ASSERT_NE(app->accountSession(), nullptr);
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession());

    // Nothing is remembered any more.
    startApp(options());
    waitForRestore();
    EXPECT_FALSE(app->account().restoredSession());
}

TEST_F(AccountSessionAppTest, TokensAboutToExpireAreRefreshedBeforeTheAccountIsAsked)
{
    // Tokens that live 20 s are inside the 30 s margin from the start.
    cloud.peer().setLifetimes(20);
    auto first = options();
    first.restoreAccountAtLaunch = false;
    startApp(first);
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
    auto first = options(std::chrono::milliseconds(3000));
    first.restoreAccountAtLaunch = false;
    startApp(first);
    signIn();

    cloud.peer().stop();
    const auto signedOut = operations.start(app->accountSession()->signOut());
    ASSERT_TRUE(test::waitUntilDone(signedOut, 90000)) << "the sign-out did not end";
    EXPECT_FALSE(signedOut->value) << "the service could not end its session";
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession());

    // The next start finds nothing to restore.
    startApp(options());
    waitForRestore();
    EXPECT_FALSE(app->account().restoredSession());
}

TEST_F(AccountSessionAppTest, DeletionAsksForAFreshSignInAndALostAnswerIsAnUnknownOutcome)
{
    auto first = options();
    first.restoreAccountAtLaunch = false;
    startApp(first);
    signIn();
    int pagesBefore = stub->openCount();
    const auto deleted = run(app->accountSession()->deleteAccount());
    EXPECT_TRUE(deleted->value) << deleted->failure();
    EXPECT_GT(stub->openCount(), pagesBefore) << "a fresh sign-in came first";
    EXPECT_TRUE(cloud.account().value(QStringLiteral("deleted")).toBool());
    EXPECT_FALSE(app->accountSession()->readySession());

    // A new account; the answer to its deletion is lost.
    signIn();
    cloud.dropAnswer(QStringLiteral("DELETE"), QStringLiteral("/v1/account/self"));
    pagesBefore = stub->openCount();
    const auto lost = run(app->accountSession()->deleteAccount());
    ASSERT_TRUE(lost->other) << lost->failure();
    EXPECT_THROW(std::rethrow_exception(lost->other), CloudAccountDeletionError);
    EXPECT_GT(stub->openCount(), pagesBefore);
    EXPECT_FALSE(app->accountSession()->readySession());
    EXPECT_FALSE(app->accountSession()->client().currentSession()) << "signed out here";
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
    test::turnEventLoop(20);
    EXPECT_FALSE(app.account().isAvailable());
    EXPECT_EQ(app.accountSession(), nullptr);
    EXPECT_FALSE(app.account().restoreFinished()) << "no restore was started";
}

} // namespace
} // namespace tw
