/*
 * Runs the desktop sign-in provider end to end against an OpenID peer and checks how sign-in,
 * refresh and logout end. The fixture builds the transport, the browser and the configuration
 * first and then the provider that shares them. Tests hand its coroutine tasks to run(), which
 * turns the event loop until the task ends and returns a record holding a value, an error or a
 * cancellation. Credentials pass by hand from one step to the next, so a refresh or logout acts on
 * the grant the test names.
 */
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopOIDCIdentityProvider.h"
#include "cloud/OIDCAuthTransaction.h"
#include "cloud/OIDCTokenClient.h"
#include "support/OIDCPeerFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw {
namespace {

using test::OIDCPeerFixture;
using test::StubBrowser;

// The provider as the program assembles it, against the OpenID peer: the
// real loopback browser, its pages followed by the stub browser, the real
// token client and transport.
class ProviderPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = peer.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        CloudTransportConfiguration transportConfiguration;
        // The transport and the stub browser get the same authority, because both connect to the
        // peer and must accept its certificate.
        transportConfiguration.extraCertificateAuthorities = {peer.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{peer.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        // The callback address comes from the browser, so the browser has to exist before the
        // configuration.
        configuration.emplace(CloudConfiguration::make(
            peer.origin(), peer.issuer(), peer.issuer() + QStringLiteral("/auth"),
            QString::fromLatin1(CloudConfiguration::nativeClientID),
            QString::fromLatin1(CloudConfiguration::apiAudience), browser->callbackURL().toString()));
        makeProvider(DesktopOIDCIdentityProvider::defaultLogoutRedirectLimit);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped, and then no provider was made.
        if (provider)
            provider->cancel();
        // Cancelled work gets a turn of the event loop to finish before clear() drops its records.
        test::turnEventLoop();
        operations.clear();
    }

    // Replaces the provider but keeps the browser, transport and configuration, which must already
    // be set. Call it again only while no task of the former provider is running, since that
    // provider is destroyed here.
    void makeProvider(std::chrono::milliseconds logoutLimit)
    {
        const auto clock = [] { return QDateTime::currentDateTimeUtc(); };
        provider = std::make_unique<DesktopOIDCIdentityProvider>(
            *configuration, browser, std::make_shared<DesktopOIDCTokenClient>(transport, clock), transport, clock,
            QUrl(peer.origin()), logoutLimit);
    }

    // A timeout is a non-fatal failure and the unfinished record is still returned, so callers
    // check value before they read through it.
    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended)) << "no end within 60 s: " << stub->failure().toStdString();
        return ended;
    }
    // A void task is wrapped to yield a Nothing, so its success also shows as a set value.
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    std::shared_ptr<test::Ended<VerifiedOIDCGrant>> signIn()
    {
        return run(provider->authorize(std::make_shared<OIDCAuthTransaction>(*configuration, std::nullopt)));
    }

    // Only the issuer and subject come from the grant; the account and device IDs are fixed
    // placeholders.
    static TarnwickAccountSession sessionOf(const VerifiedOIDCGrant& grant)
    {
        return TarnwickAccountSession{grant.identity.issuer, grant.identity.subject, QStringLiteral("account-1"),
                                      QStringLiteral("device-1")};
    }

    // Members are destroyed in reverse order: the browser's opener comes from the stub, so the
    // stub is declared before the browser and the provider.
    OIDCPeerFixture peer;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::optional<CloudConfiguration> configuration;
    std::unique_ptr<DesktopOIDCIdentityProvider> provider;
    test::Operations operations;
};

TEST_F(ProviderPeerTest, SignsInRefreshesAndLogsOutAtTheProvider)
{
    const auto grant = signIn();
    ASSERT_TRUE(grant->value) << grant->failure() << " " << stub->failure().toStdString();
    EXPECT_EQ(grant->value->identity.subject, QStringLiteral("test-user"));
    EXPECT_TRUE(grant->value->nonce);
    ASSERT_TRUE(grant->value->credentials.idToken);
    EXPECT_FALSE(provider->isSigningIn());
    EXPECT_FALSE(browser->isAuthorizing());

    const auto refreshed =
        run(provider->refresh(grant->value->credentials, sessionOf(*grant->value), *configuration));
    ASSERT_TRUE(refreshed->value) << refreshed->failure();
    EXPECT_NE(refreshed->value->credentials.accessToken, grant->value->credentials.accessToken);
    EXPECT_FALSE(refreshed->value->credentials.refreshToken.isEmpty());

    const auto logout =
        run(provider->logout(sessionOf(*grant->value), refreshed->value->credentials, *configuration));
    ASSERT_TRUE(logout->value) << logout->failure() << " " << stub->failure().toStdString();
    // The provider's session and its refresh token are gone.
    const auto afterLogout =
        run(provider->refresh(refreshed->value->credentials, sessionOf(*grant->value), *configuration));
    // The exact error matters: a network failure would also leave the record without a value.
    EXPECT_EQ(afterLogout->error, CloudError::reauthenticationRequired());

    const auto again = signIn();
    EXPECT_TRUE(again->value) << again->failure();
}

TEST_F(ProviderPeerTest, RefusedConsentIsDeniedAndTheNextAttemptSignsIn)
{
    peer.denyConsent(true);
    const auto refused = signIn();
    EXPECT_EQ(refused->error, CloudError::authorizationDenied());
    EXPECT_FALSE(provider->isSigningIn());
    peer.denyConsent(false);
    const auto accepted = signIn();
    EXPECT_TRUE(accepted->value) << accepted->failure();
}

TEST_F(ProviderPeerTest, ANewSigningKeyAndARevokedGrant)
{
    // This sign-in comes before the key change, so the same provider has already validated a token
    // under the old key.
    const auto first = signIn();
    ASSERT_TRUE(first->value) << first->failure();
    peer.newKey();
    // Tokens signed with the new key are validated after one fetch of the set.
    const auto second = signIn();
    ASSERT_TRUE(second->value) << second->failure();
    // Refreshing once before the revocation shows the grant worked, so the later refusal can be
    // put down to revoke().
    const auto refreshed =
        run(provider->refresh(second->value->credentials, sessionOf(*second->value), *configuration));
    ASSERT_TRUE(refreshed->value) << refreshed->failure();

    peer.revoke();
    const auto revoked =
        run(provider->refresh(refreshed->value->credentials, sessionOf(*second->value), *configuration));
    EXPECT_EQ(revoked->error, CloudError::reauthenticationRequired());
}

TEST_F(ProviderPeerTest, ALogoutWithTheServiceDownEndsWithinItsLimitAndSignInIsNotBlocked)
{
    // Three seconds keeps the test short and well inside the 60 s that run() waits.
    makeProvider(std::chrono::milliseconds(3000));
    const auto grant = signIn();
    ASSERT_TRUE(grant->value) << grant->failure();

    // The endpoints are known; the service stops answering. The user's
    // browser finds no page and never comes back: only the limit ends the
    // logout (without it, this wait would not end at all).
    peer.stop();
    const auto logout = run(provider->logout(sessionOf(*grant->value), grant->value->credentials, *configuration));
    EXPECT_EQ(logout->error, CloudError::identityUnavailable());
    EXPECT_FALSE(browser->isAuthorizing()) << "the browser is free again";

    // A new sign-in is not refused by a logout still waiting: it opens the
    // browser again (where the user would find the service down) and ends
    // when it is cancelled.
    const auto signInAfter =
        operations.start(provider->authorize(std::make_shared<OIDCAuthTransaction>(*configuration, std::nullopt)));
    QElapsedTimer opened;
    opened.start();
    // The stub has counted openings since SetUp: the first sign-in makes 1, the logout 2 and this
    // sign-in 3. The loop also stops if the sign-in ends early or 30 s pass, and the checks below
    // then fail.
    while (stub->openCount() < 3 && !signInAfter->done && opened.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(stub->openCount(), 3) << signInAfter->failure();
    EXPECT_TRUE(browser->isAuthorizing());
    provider->cancel();
    ASSERT_TRUE(test::waitUntilDone(signInAfter));
    // Cancelling must be recorded as a cancellation, not as an error.
    EXPECT_TRUE(signInAfter->cancelled) << signInAfter->failure();
}

} // namespace
} // namespace tw
