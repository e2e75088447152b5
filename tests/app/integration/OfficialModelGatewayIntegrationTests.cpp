// The official model through the program's composition root: TarnwickApp
// with its account deployment on the fake cloud service (the OpenID peer
// behind it, the user's browser the stub), the official profile active and
// a prompt sent as the assistant page sends it. The official gateway is the
// deployment's, fixed for the program's run; signed in from the assistant's
// sign-in sheet, one reply streams from the fake's gateway with the
// session's token; signed out, the prompt fails with the official model's
// sign-in error before anything is sent.

#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopOfficialAISignInSheet.h"
#include "design/views/TWSurfaces.h"
#include "shell/views/MainWindow.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "app/TarnwickApp.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/CloudTestAwait.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "app/integration/FakeCloudDeployment.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace tw {
namespace {

namespace Official = TarnwickOfficialModel;
using test::FakeCloudFixture;
using test::StubBrowser;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
const QString kReply = QStringLiteral("磁盘使用率正常，无需处理。");

bool waitUntil(const std::function<bool()>& done, int milliseconds = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

class OfficialGatewayApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        cloud.setGatewayReply(kReply);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        // The model client trusts the system's authorities, as it does for
        // the real gateway: the fake's is added to them for this test.
        previousTLS = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = previousTLS;
        trusting.addCaCertificate(cloud.authority());
        QSslConfiguration::setDefaultConfiguration(trusting);
        restoreTLS = true;
    }

    void TearDown() override
    {
        if (app)
            app->aiConversations().flush();
        app.reset();
        test::turnEventLoop();
        if (restoreTLS)
            QSslConfiguration::setDefaultConfiguration(previousTLS);
    }

    TarnwickApp::Options options()
    {
        TarnwickApp::Options out;
        out.refreshAtLaunch = false;
        out.monitorLinuxServers = false;
        out.refreshProxmoxClusters = false;
        out.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        out.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        out.actionsFile = folder.filePath(QStringLiteral("ai-operations-v2/actions.json"));
        out.conversationHistoryFile = folder.filePath(QStringLiteral("ai-operations-v2/history.json"));
        out.account = test::fakeCloudDeployment(cloud, *stub);
        return out;
    }

    void startApp()
    {
        app.reset();
        app = std::make_unique<TarnwickApp>(defaults, secrets, options());
        ASSERT_TRUE(test::waitUntilLoaded(app->aiConversations(), 60000));
    }

    QString gatewayBase() const { return cloud.origin() + QStringLiteral("/v1/ai/openai"); }

    AIModelSettingsStore& models() { return app->services().modelSettings(); }
    AIOpsConversationStore& conversations() { return app->aiConversations(); }

    // A prompt as the composer sends it; true once the turn ended.
    bool send(const QString& prompt)
    {
        conversations().newSession();
        conversations().send(prompt);
        return waitUntil([&] { return !conversations().isWorking() && !conversations().isSaving(); });
    }

    FakeCloudFixture cloud;
    std::unique_ptr<StubBrowser> stub;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<TarnwickApp> app;
    QSslConfiguration previousTLS;
    bool restoreTLS = false;
};

TEST_F(OfficialGatewayApp, TheGatewayIsTheDeploymentsForTheWholeRun)
{
    const QString fixedBase = Official::baseURL().toString();
    startApp();
    EXPECT_EQ(Official::baseURL().toString(), gatewayBase());
    EXPECT_TRUE(Official::alternateBaseURLs().empty());
    const auto official = models().officialProfile();
    ASSERT_TRUE(official);
    EXPECT_EQ(official->endpoint.text(), gatewayBase());
    EXPECT_EQ(models().profiles().front().id, official->id);

    // Nothing changes the base while the program runs.
    EXPECT_FALSE(Official::GatewayPin::take(QUrl(QStringLiteral("https://attacker.example/v1/ai/openai"))));
    EXPECT_FALSE(Official::GatewayPin::take(QUrl(fixedBase)));
    AIModelConfiguration elsewhere;
    elsewhere.id = QUuid::createUuid();
    elsewhere.provider = QStringLiteral("custom");
    elsewhere.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://attacker.example/v1/ai/openai"));
    elsewhere.model = QStringLiteral("tarnwick-flash");
    elsewhere.apiProtocol = LLMProtocol::chatCompletions;
    waitFor(models().save(elsewhere, QStringLiteral("sk-own")));
    const auto saved = std::find_if(models().profiles().begin(), models().profiles().end(),
                                    [&](const AIModelConfiguration& profile) { return profile.id == elsewhere.id; });
    ASSERT_NE(saved, models().profiles().end());
    EXPECT_FALSE(Official::isOfficialEndpoint(*saved));
    EXPECT_EQ(Official::baseURL().toString(), gatewayBase());
    EXPECT_EQ(models().officialProfile()->id, official->id);

    // The next start over the same settings finds its official profile.
    startApp();
    EXPECT_EQ(models().officialProfile()->id, official->id);

    // Without the program the product's fixed addresses stand again.
    app.reset();
    EXPECT_EQ(Official::baseURL().toString(), fixedBase);
    EXPECT_EQ(Official::alternateBaseURLs().size(), 1u);
}

TEST_F(OfficialGatewayApp, SignedOutThePromptAsksForTheAccountAndNothingReachesTheGateway)
{
    startApp();
    app->startAtLaunch();
    ASSERT_TRUE(waitUntil([&] { return app->launchTaskFinished(); })) << "the launch task did not end";
    // The program asks the account for the token; signed out it has none.
    EXPECT_TRUE(models().hasOfficialTokenProvider());
    models().activateOfficialProfile();
    ASSERT_TRUE(models().activeConfiguration());
    ASSERT_TRUE(Official::isOfficialEndpoint(*models().activeConfiguration()));

    ASSERT_TRUE(send(QStringLiteral("检查磁盘")));
    ASSERT_TRUE(conversations().lastError());
    EXPECT_EQ(*conversations().lastError(), Official::AccessError::signedOut().userMessage());
    EXPECT_TRUE(cloud.aiRequests().isEmpty()) << "a request reached the gateway";
}

TEST_F(OfficialGatewayApp, SignedInOneReplyStreamsFromTheGatewayWithTheSessionsToken)
{
    startApp();
    app->startAtLaunch();
    ASSERT_TRUE(waitUntil([&] { return app->launchTaskFinished(); })) << "the launch task did not end";
    // The assistant's sign-in sheet; its "登录" signs in in the browser (the
    // stub) and closes the sheet.
    app->showMainWindow();
    app->openOfficialSignIn(&app->mainWindow());
    QPointer<QDialog> opened = app->officialSignInSheet();
    auto* sheet = qobject_cast<DesktopOfficialAISignInSheet*>(opened.data());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sheet->signInButton()->isEnabled(); }));
    EXPECT_EQ(sheet->signInButton()->text(), QStringLiteral("登录"));
    sheet->signInButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        return app->personalAccount().authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    })) << stub->failure().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !opened; })) << "the sheet closes once signed in";
    ASSERT_NE(app->accountSession(), nullptr);
    const QString token = waitFor(app->accountSession()->officialAIAccessToken(Official::chatCompletionsURL()));

    models().activateOfficialProfile();
    ASSERT_TRUE(send(QStringLiteral("检查磁盘")));
    EXPECT_FALSE(conversations().lastError()) << conversations().lastError()->toStdString();
    const AIOpsConversationSession* session = conversations().selectedSession();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->messages.size(), 2u);
    EXPECT_EQ(session->messages[1].text, kReply);

    const QList<FakeCloudFixture::AIRequest> requests = cloud.aiRequests();
    ASSERT_EQ(requests.size(), 1) << "one streamed turn";
    EXPECT_EQ(requests[0].method, QStringLiteral("POST"));
    EXPECT_EQ(requests[0].path, QString::fromLatin1(FakeCloudFixture::gatewayRoute));
    EXPECT_EQ(requests[0].authorization, QStringLiteral("Bearer ") + token);
    EXPECT_EQ(requests[0].status, 200);

    // Signed out again, the next prompt asks for the account and sends nothing.
    waitFor(app->personalAccount().signOut());
    ASSERT_NE(app->personalAccount().authentication().phase(), DesktopAccountPhase::authenticatedLocked);
    ASSERT_TRUE(send(QStringLiteral("再检查一次")));
    ASSERT_TRUE(conversations().lastError());
    EXPECT_EQ(*conversations().lastError(), Official::AccessError::signedOut().userMessage());
    EXPECT_EQ(cloud.aiRequests().size(), 1);
}

} // namespace
} // namespace tw
