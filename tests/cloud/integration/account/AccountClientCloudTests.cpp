#include "cloud/account/AccountClientTestKit.h"

#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopOIDCIdentityProvider.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/OIDCTokenClient.h"
#include "cloud/TarnwickAccountClient.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Stands in for the vault's request signer, which is not built yet: the
// request goes to the fake with the authorization's bearer token only, held
// at a gate when the test wants several in flight at once.
class BearerVaultSender final : public SignedVaultRequestSending {
public:
    BearerVaultSender(std::shared_ptr<CloudHTTPTransport> transport, QUrl apiURL)
        : transport_(std::move(transport)), apiURL_(std::move(apiURL))
    {
    }

    QCoro::Task<CloudHTTPResponse> sendSignedVaultRequest(std::optional<VaultScope>, QByteArray method, QString path,
                                                          QByteArray body, CloudDeviceAuthorization authorization,
                                                          std::stop_token stop) override
    {
        tokens.append(authorization.accessToken());
        if (const auto held = gate; held && !held->isOpen())
            co_await held->wait();
        CloudHTTPRequest request;
        request.url = apiURL_;
        request.url.setPath(path);
        request.method = method;
        request.body = body;
        request.setHeader("Authorization", "Bearer " + authorization.accessToken().toUtf8());
        request.setHeader("Accept", "application/json");
        if (!body.isEmpty())
            request.setHeader("Content-Type", "application/json");
        co_return co_await transport_->send(request, 131072, stop);
    }

    std::shared_ptr<Gate> gate;
    QStringList tokens;

private:
    std::shared_ptr<CloudHTTPTransport> transport_;
    QUrl apiURL_;
};

// The account client as the program assembles it, against the fake cloud
// service with the OpenID peer behind it: the real loopback browser (its
// pages followed by the stub browser), the real provider, token client,
// transport, device client and keyring vault (over a keyring in memory).
class AccountClientCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The requests here are about signing, not statements.
        cloud.setVaultEcho(true);
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        configuration.emplace(CloudConfiguration::make(
            cloud.apiURL(), cloud.issuer(), cloud.issuer() + QStringLiteral("/auth"),
            QString::fromLatin1(CloudConfiguration::nativeClientID),
            QString::fromLatin1(CloudConfiguration::apiAudience), browser->callbackURL().toString()));
        vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        sender = std::make_shared<BearerVaultSender>(transport, QUrl(cloud.apiURL()));
        startClient();
    }

    void TearDown() override
    {
        if (provider)
            provider->cancel();
        client.reset();
        processPendingEvents();
    }

    // The program's start: a new provider and client over the same keyring.
    void startClient()
    {
        const auto clock = [] { return QDateTime::currentDateTimeUtc(); };
        if (provider)
            provider->cancel();
        provider = std::make_shared<DesktopOIDCIdentityProvider>(
            *configuration, browser, std::make_shared<DesktopOIDCTokenClient>(transport, clock), transport, clock,
            QUrl(cloud.origin()), 20s);
        client = std::make_unique<TarnwickAccountClient>(*configuration, provider, vault, transport, vault, clock);
        client->setVaultRequestSender(sender);
    }

    TarnwickAccountSession signIn()
    {
        auto outcome = start(client->signIn());
        EXPECT_TRUE(finish(outcome)) << stub->failure().toStdString();
        if (!outcome->value)
            throw std::runtime_error("sign-in failed: " + failureOf(outcome) + " " + stub->failure().toStdString());
        return *outcome->value;
    }

    CloudAccountIdentity identity() const
    {
        return CloudAccountIdentity{configuration->issuer(), QString::fromLatin1(FakeCloudFixture::testSubject)};
    }
    bool installationStored() { return vault->loadInstallation(identity()).has_value(); }

    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::optional<CloudConfiguration> configuration;
    std::shared_ptr<DesktopCloudCredentialVault> vault;
    std::shared_ptr<BearerVaultSender> sender;
    std::shared_ptr<DesktopOIDCIdentityProvider> provider;
    std::unique_ptr<TarnwickAccountClient> client;
};

TEST_F(AccountClientCloud, SignsInEnrolsRestoresAfterARestartAndRefreshes)
{
    const auto session = signIn();
    EXPECT_EQ(session.subject, QString::fromLatin1(FakeCloudFixture::testSubject));
    const QJsonObject account = cloud.account();
    EXPECT_EQ(account.value("accountID").toString(), session.accountID);
    ASSERT_EQ(account.value("devices").toArray().size(), 1);
    EXPECT_EQ(account.value("devices").toArray().at(0).toObject().value("id").toString(), session.deviceID);
    EXPECT_EQ(vault->loadSession(configuration->issuer()), session);

    startClient();
    EXPECT_FALSE(client->session().has_value());
    EXPECT_EQ(run(client->restoreSession()), session);
    EXPECT_EQ(run(client->refreshSession()), session);
    EXPECT_EQ(client->credentialVersion(), 1u);
    // Still one device: restoring and refreshing enrol nothing.
    EXPECT_EQ(cloud.account().value("devices").toArray().size(), 1);
    EXPECT_EQ(run(client->listDevices()).size(), 1);
}

TEST_F(AccountClientCloud, ConcurrentSignedRequestsRejectedWithTheSameTokenShareOneRefresh)
{
    signIn();
    const QString route = QStringLiteral("/v1/vault/state");
    cloud.answerWith("GET", route, 401, R"({"error":"invalid_token"})", QStringLiteral("application/json"), 2);
    cloud.answerWith("GET", route, 200, R"({"version":1})");
    sender->gate = std::make_shared<Gate>();
    auto first = start(client->sendDeviceSignedRequest(VaultScope{}, "GET", route, {}));
    auto second = start(client->sendDeviceSignedRequest(VaultScope{}, "GET", route, {}));
    ASSERT_TRUE(waitUntil([&] { return sender->gate->waiting() == 2; }, kWaitMs));
    sender->gate->open();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(failureOf(first), "none");
    EXPECT_EQ(failureOf(second), "none");
    EXPECT_EQ(first->value->statusCode, 200);
    EXPECT_EQ(second->value->statusCode, 200);
    EXPECT_EQ(client->credentialVersion(), 1u);
    ASSERT_EQ(sender->tokens.size(), 4);
    EXPECT_EQ(sender->tokens[0], sender->tokens[1]);
    EXPECT_EQ(sender->tokens[2], sender->tokens[3]);
    EXPECT_NE(sender->tokens[0], sender->tokens[2]);
}

TEST_F(AccountClientCloud, RevokedRefreshTokenSignsOut)
{
    const auto session = signIn();
    cloud.peer().revoke();
    auto refreshing = start(client->refreshSession());
    ASSERT_TRUE(finish(refreshing));
    EXPECT_EQ(failureOf(refreshing), "reauthenticationRequired");
    EXPECT_FALSE(client->session().has_value());
    EXPECT_FALSE(vault->loadCredentials(CloudCredentialScope::of(session)).has_value());
    EXPECT_FALSE(vault->loadSession(configuration->issuer()).has_value());
    EXPECT_TRUE(installationStored());
}

TEST_F(AccountClientCloud, SignOutWithTheIdentityServiceDownStillSignsOut)
{
    const auto session = signIn();
    cloud.peer().stop();
    auto signingOut = start(client->signOut());
    ASSERT_TRUE(finish(signingOut));
    // The logout could not reach the service, and says so.
    EXPECT_NE(failureOf(signingOut), "none");
    EXPECT_FALSE(client->session().has_value());
    EXPECT_FALSE(vault->loadCredentials(CloudCredentialScope::of(session)).has_value());
    EXPECT_FALSE(vault->loadSession(configuration->issuer()).has_value());
    EXPECT_TRUE(installationStored());
}

TEST_F(AccountClientCloud, DeletionAfterAFreshSignInRemovesEverything)
{
    signIn();
    const int opened = stub->openCount();
    run(client->deleteAccount());
    // A second browser round trip proved the user.
    EXPECT_EQ(stub->openCount(), opened + 1);
    EXPECT_EQ(cloud.requestCount("DELETE", QStringLiteral("/v1/account/self")), 1);
    EXPECT_TRUE(cloud.account().value("deleted").toBool());
    EXPECT_FALSE(client->session().has_value());
    EXPECT_FALSE(vault->loadSession(configuration->issuer()).has_value());
    EXPECT_FALSE(installationStored());
}

TEST_F(AccountClientCloud, DeletionAfterAnOldSignInAsksTheBrowserForARecentOne)
{
    // The session's sign-in is older than the service's window: only a
    // sign-in that honours the deletion's maximum age of 300 s lets the
    // service accept it.
    cloud.peer().setAuthAge(400);
    signIn();
    cloud.peer().setAuthAge(0);
    run(client->deleteAccount());
    EXPECT_TRUE(cloud.account().value("deleted").toBool());
    EXPECT_FALSE(installationStored());
}

TEST_F(AccountClientCloud, VaultRequestAskingForARecentSignInIsSentAgainAfterOne)
{
    // The bearer stand-in sends no data proof.
    cloud.setProofChecks(false);
    cloud.peer().setAuthAge(400);
    const auto session = signIn();
    cloud.peer().setAuthAge(0);
    const int opened = stub->openCount();
    const VaultScope scope{session.issuer, session.subject, session.accountID.toLower(), QStringLiteral("vault-1")};
    const auto created = run(client->sendVaultRequest(scope, "POST", QStringLiteral("/v1/vault/state"),
                                                      R"({"version":1})", true, true));
    EXPECT_EQ(created.statusCode, 201);
    EXPECT_EQ(stub->openCount(), opened + 1);
    EXPECT_EQ(cloud.requestCount("POST", QStringLiteral("/v1/vault/state")), 2);
    // The fresh tokens are stored and the session goes on.
    EXPECT_EQ(client->session(), session);
    EXPECT_EQ(vault->loadCredentials(CloudCredentialScope::of(session))->accessToken, sender->tokens.last());
}

// The service deleted the account and the answer was lost: the account,
// asked once more, is refused as deleted, which settles the deletion.
TEST_F(AccountClientCloud, DeletionWhoseAnswerIsLostIsSentOnceAndSettledByTheAccountItself)
{
    const auto session = signIn();
    cloud.resetCounts();
    cloud.dropAnswer("DELETE", QStringLiteral("/v1/account/self"));
    auto deleting = start(client->deleteAccount());
    ASSERT_TRUE(finish(deleting));
    EXPECT_EQ(failureOf(deleting), "none");
    // Qt would send it again on a new connection; the body refuses to rewind.
    EXPECT_EQ(cloud.requestCount("DELETE", QStringLiteral("/v1/account/self")), 1);
    EXPECT_EQ(cloud.requestCount("GET", QStringLiteral("/v1/device-directory")), 1);
    EXPECT_TRUE(cloud.account().value("deleted").toBool());
    EXPECT_FALSE(client->session().has_value());
    EXPECT_FALSE(vault->loadCredentials(CloudCredentialScope::of(session)).has_value());
    EXPECT_FALSE(installationStored());
}

// No answer to the deletion, none when the account is asked again: an
// outage proves nothing, so the outcome stays unknown and the key stays.
TEST_F(AccountClientCloud, DeletionMeetingAnOutageIsSentOnceAndItsOutcomeUnknown)
{
    const auto session = signIn();
    cloud.resetCounts();
    cloud.answerWith("DELETE", QStringLiteral("/v1/account/self"), 503);
    cloud.answerWith("GET", QStringLiteral("/v1/device-directory"), 503);
    auto deleting = start(client->deleteAccount());
    ASSERT_TRUE(finish(deleting));
    EXPECT_EQ(failureOf(deleting), "outcomeUnknown");
    EXPECT_EQ(cloud.requestCount("DELETE", QStringLiteral("/v1/account/self")), 1);
    EXPECT_FALSE(cloud.account().value("deleted").toBool());
    EXPECT_FALSE(client->session().has_value());
    EXPECT_FALSE(vault->loadCredentials(CloudCredentialScope::of(session)).has_value());
    EXPECT_FALSE(vault->loadSession(configuration->issuer()).has_value());
    EXPECT_TRUE(installationStored());
}

} // namespace
} // namespace tw::test
