/*
 * Takes one account through sign-in, the first presence report, the device list, the identity and
 * sign-out, all by way of the coordinator. SetUp builds the chain by hand, from the transport and
 * browser up through provider, client and session service, against the fake cloud service. The
 * single test then runs the steps in order on that one coordinator, and compares what it shows
 * with what the fake counted and what the vault still holds.
 */
#include "cloud/account/AccountClientTestKit.h"

#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudText.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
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

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

// The co_return makes this a coroutine that ends at once. The coordinator gets it through a
// lambda, which makes a new task on each call, because a task stands for one run.
QCoro::Task<void> nothingToQuiesce()
{
    co_return;
}

// The account coordinator over the program's account service (readiness
// with the capabilities check, the account client, the real loopback
// browser and provider, the device client, the keyring vault over a keyring
// in memory), against the fake cloud service with the OpenID peer behind it.
class AccountCoordinatorCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The fake has no capabilities route of its own: the test answers.
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        // The fake's certificates come from its own authority, so both the transport and the stub
        // browser are told about it.
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        // The browser has to exist by now, because its callback URL becomes part of the
        // configuration.
        configuration.emplace(CloudConfiguration::make(
            cloud.apiURL(), cloud.issuer(), cloud.issuer() + QStringLiteral("/auth"),
            QString::fromLatin1(CloudConfiguration::nativeClientID),
            QString::fromLatin1(CloudConfiguration::apiAudience), browser->callbackURL().toString()));
        vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const auto clock = [] { return QDateTime::currentDateTimeUtc(); };
        provider = std::make_shared<DesktopOIDCIdentityProvider>(
            *configuration, browser, std::make_shared<DesktopOIDCTokenClient>(transport, clock), transport, clock,
            QUrl(cloud.origin()), 20s);
        // The vault fills two parameters here, and both it and the provider are passed to the
        // service below as well, so client and service work on one store and one identity
        // provider.
        auto client = std::make_shared<TarnwickAccountClient>(*configuration, provider, vault, transport, vault, clock);
        service = std::make_shared<DesktopCloudSession>(
            *configuration, std::make_shared<TarnwickAccountClientOperations>(client), provider, vault, transport,
            DesktopCloudSession::Options{});
        coordinator = std::make_unique<DesktopAccountCoordinator>(
            service, [] { return nothingToQuiesce(); }, DesktopAccountCoordinator::monotonicSleep());
    }

    void TearDown() override
    {
        // The coordinator goes first, while the service and provider it works through are still
        // alive. The provider is null when SetUp skipped the test early.
        coordinator.reset();
        if (provider)
            provider->cancel();
        processPendingEvents();
    }

    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::optional<CloudConfiguration> configuration;
    std::shared_ptr<DesktopCloudCredentialVault> vault;
    std::shared_ptr<DesktopOIDCIdentityProvider> provider;
    std::shared_ptr<DesktopCloudSession> service;
    std::unique_ptr<DesktopAccountCoordinator> coordinator;
};

TEST_F(AccountCoordinatorCloud, SignsInReadsTheAccountReportsPresenceAndSignsOut)
{
    auto& c = *coordinator;
    c.setForeground(true);
    run(c.signIn(false));
    ASSERT_EQ(c.phase(), DesktopAccountPhase::authenticatedLocked) << c.notice().value_or(QString()).toStdString()
                                                                    << " " << stub->failure().toStdString();
    ASSERT_TRUE(c.session());
    // A copy, because signing out clears the coordinator's session and the checks at the end still
    // need its scope.
    const TarnwickAccountSession session = *c.session();
    EXPECT_EQ(session.subject, QString::fromLatin1(FakeCloudFixture::testSubject));
    EXPECT_EQ(c.notice(), cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));

    // The heartbeat's first presence update reaches the service.
    EXPECT_TRUE(waitUntil(
        [&] { return cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/devices/{id}/presence")) == 1; },
        kWaitMs));

    // The wait above comes first because the presence report may arrive after sign-in has ended;
    // by now the service has seen this device, which is expected to be online.
    run(c.refreshDevices());
    ASSERT_EQ(c.devices().size(), 1);
    EXPECT_EQ(c.devices().at(0).id, session.deviceID);
    EXPECT_TRUE(c.devices().at(0).online);

    run(c.refreshIdentity());
    ASSERT_TRUE(c.identitySummary());
    // A summary can be present and still be a fallback, so its presence alone wouldn't show that
    // the identity was read.
    EXPECT_FALSE(c.identitySummary()->isFallback());
    EXPECT_EQ(c.identitySummary()->displayName(), QString::fromLatin1(FakeCloudFixture::testSubject));
    EXPECT_EQ(c.identitySummary()->boundSession(), session);

    run(c.signOut());
    EXPECT_EQ(c.phase(), DesktopAccountPhase::guest) << c.notice().value_or(QString()).toStdString();
    EXPECT_FALSE(c.notice());
    EXPECT_FALSE(c.session());
    EXPECT_TRUE(c.devices().isEmpty());
    EXPECT_FALSE(c.hasHeartbeat());
    // The vault is checked apart from the coordinator: a session left in it could be restored by a
    // client started later over the same store.
    EXPECT_FALSE(vault->loadSession(configuration->issuer()).has_value());
    EXPECT_FALSE(vault->loadCredentials(CloudCredentialScope::of(session)).has_value());
    // Signed out: nothing more is reported.
    EXPECT_EQ(cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/devices/{id}/presence")), 1);
}

} // namespace
} // namespace tw::test
