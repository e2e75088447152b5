// The account service as the program makes it (DesktopCloudSessionFactory
// with this computer's vault key store) handing out its vault session,
// against the fake cloud service with the OpenID peer behind it: reuse and
// replacement, the capabilities that allow it, the readiness hook around
// each vault operation, and the data session's refusals.
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

const QByteArray kAllCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
const QByteArray kNoEncryptedSync =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":false,"remoteDesktop":true,"vaultKeys":true})";
const QByteArray kNoVaultKeys =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})";
constexpr int kLimitMs = 90000;

// The failure a task ended with, as a short text ("ok" on success).
template <class T>
std::string outcomeOf(const test::Ended<T>& ended)
{
    if (ended.error)
        return "CloudError." + ended.error->caseName().toStdString();
    if (ended.cancelled)
        return "cancelled";
    if (ended.other) {
        try {
            std::rethrow_exception(ended.other);
        } catch (const VaultKeyError& error) {
            return std::string("VaultKeyError.") + error.caseName();
        } catch (const DesktopCloudFeatureUnavailable& error) {
            return error.value() == DesktopCloudFeatureUnavailable::Case::vaultKeys ? "unavailable.vaultKeys"
                 : error.value() == DesktopCloudFeatureUnavailable::Case::encryptedSync ? "unavailable.encryptedSync"
                                                                                         : "unavailable.other";
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }
    return ended.done ? "ok" : "still running";
}

class VaultSessionCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The fake has no capabilities route of its own: the test answers.
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        auto transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(secrets));
        keyStore = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(browser->callbackURL(), browser, vault, transport,
                                                                endpoints, 20s, {}, keyStore));
        ASSERT_TRUE(made->value) << made->failure();
        service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(service->signIn());
        ASSERT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
    }

    void TearDown() override
    {
        operations.clear();
        service.reset();
        if (browser)
            browser->cancel();
        test::turnEventLoop();
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    std::shared_ptr<DesktopVaultSessionServing> vaultSession()
    {
        auto made = run(service->vaultSession());
        EXPECT_TRUE(made->value) << outcomeOf(*made);
        return made->value ? *made->value : nullptr;
    }

    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DesktopVaultKeyStore> keyStore;
    FakeCloudFixture cloud;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    test::Operations operations;
};

TEST_F(VaultSessionCloud, TheVaultSessionIsReusedUntilTheAccountSessionChanges)
{
    const auto first = vaultSession();
    ASSERT_TRUE(first);
    EXPECT_EQ(vaultSession(), first) << "the same generation and session reuse it";

    // The account has no vault yet: the service's state read answers 404.
    auto snapshot = run(first->refresh());
    ASSERT_TRUE(snapshot->value) << outcomeOf(*snapshot);
    EXPECT_EQ(snapshot->value->phase, DesktopVaultPhase::notCreated);

    // A creation stays on this computer until its kit is confirmed: the
    // pending creation is in the keyring store, and reads back as such.
    ASSERT_EQ(outcomeOf(*run(first->createVault())), "ok");
    EXPECT_EQ(run(first->refresh())->value->phase, DesktopVaultPhase::creationBackup);
    const TarnwickAccountSession session = *service->readySession();
    EXPECT_TRUE(secrets->item(QString::fromLatin1(DesktopVaultKeyStore::serviceName),
                              DesktopVaultKeyStore::itemAccount({session.issuer, session.subject}, session.deviceID)))
        << "the keys are in the vault keys' own keyring item";

    // invalidate() (a sign-out begins with it) stops it.
    auto* held = dynamic_cast<DesktopVaultSession*>(first.get());
    ASSERT_TRUE(held);
    service->invalidate();
    EXPECT_FALSE(held->isActive());
    EXPECT_EQ(outcomeOf(*run(first->refresh())), "CloudError.sessionChanged");
}

TEST_F(VaultSessionCloud, TheCapabilitiesDecideWhetherTheVaultMayBeUsed)
{
    const auto first = vaultSession();
    ASSERT_TRUE(first);
    auto* held = dynamic_cast<DesktopVaultSession*>(first.get());

    // Encrypted sync withdrawn: the vault session stays; the data session is refused.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kNoEncryptedSync);
    EXPECT_EQ(vaultSession(), first);
    EXPECT_EQ(outcomeOf(*run(service->dataSession())), "unavailable.encryptedSync");
    EXPECT_TRUE(held->isActive());

    // Vault keys withdrawn: the readiness hook of the next vault operation
    // stops the session.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kNoVaultKeys);
    EXPECT_EQ(outcomeOf(*run(first->refresh())), "unavailable.vaultKeys");
    EXPECT_FALSE(held->isActive());
    run(held->waitUntilStopped());
    EXPECT_TRUE(held->manager()->isStopped());
    EXPECT_EQ(outcomeOf(*run(service->vaultSession())), "unavailable.vaultKeys");

    // Allowed again: a new vault session, and the data session of a vault
    // that is not unlocked is refused as locked.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
    const auto second = vaultSession();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(outcomeOf(*run(service->dataSession())), "VaultKeyError.locked");
}

TEST_F(VaultSessionCloud, AnInstallationOfAnotherDeviceNeedsANewSignIn)
{
    // The installation item now names another device.
    const TarnwickAccountSession session = *service->readySession();
    auto vault = std::make_shared<DesktopCloudCredentialVault>(
        QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
        std::make_shared<SecretStoreKeychainAccess>(secrets));
    auto replace = [vault, identity = CloudAccountIdentity{session.issuer, session.subject}] {
        vault->saveInstallation(DeviceInstallation(QStringLiteral("another-device")), identity);
    };
    run(runOnWorker(std::move(replace)));
    EXPECT_EQ(outcomeOf(*run(service->vaultSession())), "CloudError.reauthenticationRequired");
    EXPECT_FALSE(service->currentVaultSession()) << "no key manager was built";
}

} // namespace
} // namespace tw
