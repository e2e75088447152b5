// The account service as the program makes it (DesktopCloudSessionFactory
// with this computer's vault key store and binding keychain) handing out the
// data session of its unlocked vault, against the fake cloud service with
// the OpenID peer behind it, over a real replica in a private data folder:
// activation after unlock, reuse and replacement after the account session
// changed, the sync report codes that end the data session, a request while
// a pass runs, cancellation and deactivation during a pass.

#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/integration/SyncCloudKit.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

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
constexpr int kLimitMs = 90000;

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
        } catch (const DesktopCloudRuntimeError& error) {
            return std::string("RuntimeError.") + error.caseName();
        } catch (const DesktopCloudFeatureUnavailable& error) {
            return "unavailable." + std::to_string(int(error.value()));
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }
    return ended.done ? "ok" : "still running";
}

class DataSessionCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dataHome.isValid());
        previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        auto transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(secrets));
        auto keyStore = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(browser->callbackURL(), browser, vault, transport,
                                                                endpoints, 20s, {}, keyStore,
                                                                std::make_shared<SecretStoreKeychainAccess>(secrets)));
        ASSERT_TRUE(made->value) << made->failure();
        service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        signIn();
    }

    void TearDown() override
    {
        operations.clear();
        service.reset();
        if (browser)
            browser->cancel();
        test::turnEventLoop();
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    void signIn()
    {
        auto signedIn = run(service->signIn());
        ASSERT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
    }

    // The vault created on this computer and its kit confirmed.
    std::shared_ptr<DesktopVaultSessionServing> unlockedVault()
    {
        auto made = run(service->vaultSession());
        EXPECT_TRUE(made->value) << outcomeOf(*made);
        if (!made->value)
            return nullptr;
        const std::shared_ptr<DesktopVaultSessionServing> vault = *made->value;
        EXPECT_EQ(outcomeOf(*run(vault->createVault())), "ok");
        EXPECT_EQ(outcomeOf(*run(vault->pendingRecoveryKit())), "ok");
        EXPECT_EQ(outcomeOf(*run(vault->confirmRecoveryBackup(true))), "ok");
        auto refreshed = run(vault->refresh());
        EXPECT_TRUE(refreshed->value && refreshed->value->phase == DesktopVaultPhase::unlocked);
        return vault;
    }

    std::shared_ptr<DesktopCloudDataSession> dataSession()
    {
        auto made = run(service->dataSession());
        EXPECT_TRUE(made->value) << outcomeOf(*made);
        return made->value ? std::dynamic_pointer_cast<DesktopCloudDataSession>(*made->value) : nullptr;
    }

    CloudSyncReport sync(DesktopCloudDataSession& data)
    {
        auto pass = run(data.sync());
        EXPECT_TRUE(pass->value) << outcomeOf(*pass);
        return pass->value.value_or(CloudSyncReport{});
    }

    QTemporaryDir dataHome;
    QByteArray previousDataHome;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    FakeCloudFixture cloud;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    test::Operations operations;
};

TEST_F(DataSessionCloud, TheDataSessionOpensAfterUnlockIsReusedAndIsReplacedOnceTheAccountSessionChanged)
{
    EXPECT_EQ(outcomeOf(*run(service->dataSession())), "VaultKeyError.locked") << "no vault yet";
    ASSERT_TRUE(unlockedVault());
    const std::shared_ptr<DesktopCloudDataSession> first = dataSession();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isActive());
    EXPECT_EQ(dataSession(), first) << "the same vault session hands out the same data session";
    EXPECT_EQ(first->bindingStore(), service->currentVaultSession()->bindingStore());
    ASSERT_NE(first->bindingStore(), nullptr) << "the factory made the binding store";

    const QString id = test::syncObjectID(1);
    ASSERT_EQ(outcomeOf(*run(first->saveLocalPayload(test::taskReceipt(id, "rotated the logs on web-01")))), "ok");
    const CloudSyncReport sent = sync(*first);
    EXPECT_EQ(sent.phase, CloudSyncPhase::synced) << test::describe(sent);
    EXPECT_EQ(sent.uploaded, 1);
    EXPECT_TRUE(first->isActive());
    EXPECT_EQ(outcomeOf(*run(first->payload(VaultObjectKind::credential, id))), "RuntimeError.unsupportedBinding");

    // The account session ends (a sign-out begins so): the vault session
    // stops and takes the data session with it.
    const std::shared_ptr<CloudReplicaLease> lease = first->lease();
    service->invalidate();
    EXPECT_FALSE(first->isActive());
    EXPECT_FALSE(lease->isActive());
    EXPECT_EQ(outcomeOf(*run(first->replicaStatus())), "CloudError.sessionChanged");

    // Signed in again: a new vault session over the stored keys, a new data
    // session over the same replica folder.
    signIn();
    auto vault = run(service->vaultSession());
    ASSERT_TRUE(vault->value) << outcomeOf(*vault);
    auto refreshed = run((*vault->value)->refresh());
    ASSERT_TRUE(refreshed->value);
    ASSERT_EQ(refreshed->value->phase, DesktopVaultPhase::unlocked);
    const std::shared_ptr<DesktopCloudDataSession> second = dataSession();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->isActive());
    auto read = run(second->payload(VaultObjectKind::taskReceipt, id));
    ASSERT_TRUE(read->value) << outcomeOf(*read);
    EXPECT_EQ(test::summaryOf(*read->value), "rotated the logs on web-01");
}

// The readiness checks around a request: the vault session's and the data
// session's hooks run before and after the work, the data session's hook
// checking the answer the vault session's hook just asked for; a capability
// withdrawn between two requests refuses the very next one.
TEST_F(DataSessionCloud, EachRequestChecksTheCapabilitiesBeforeAndAfterItsWorkAndSeesAWithdrawalAtOnce)
{
    ASSERT_TRUE(unlockedVault());
    const std::shared_ptr<DesktopCloudDataSession> data = dataSession();
    ASSERT_TRUE(data);
    const QString capabilities = QStringLiteral("/v1/account/capabilities");
    cloud.resetCounts();
    // Two answers a request, one before and one after its work, however
    // quickly the work ends (a status read often ends before its caller
    // waits for it).
    for (int request = 1; request <= 12; ++request) {
        EXPECT_EQ(outcomeOf(*run(data->replicaStatus())), "ok");
        EXPECT_EQ(cloud.requestCount(QStringLiteral("GET"), capabilities), 2 * request)
            << "request " << request << ": each request asks before and after its work";
    }

    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), capabilities, 200,
                     R"({"identity":true,"deviceManagement":true,"encryptedSync":false,"remoteDesktop":true,"vaultKeys":true})");
    EXPECT_EQ(outcomeOf(*run(data->replicaStatus())),
              "unavailable." + std::to_string(int(DesktopCloudFeatureUnavailable::Case::encryptedSync)));
    EXPECT_FALSE(data->isActive());
    EXPECT_TRUE(service->currentVaultSession()->isActive());
}

// The pass's codes: "forbidden" ends the data session (the vault session
// stays), a transient failure does not; a new data session follows.
TEST_F(DataSessionCloud, AForbiddenPassEndsTheDataSessionAndATransientFailureDoesNot)
{
    ASSERT_TRUE(unlockedVault());
    std::shared_ptr<DesktopCloudDataSession> data = dataSession();
    ASSERT_TRUE(data);
    ASSERT_EQ(sync(*data).phase, CloudSyncPhase::synced);

    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes"), 403, R"({"error":"forbidden"})");
    const CloudSyncReport forbidden = sync(*data);
    EXPECT_EQ(forbidden.errorCode, QStringLiteral("forbidden")) << test::describe(forbidden);
    EXPECT_FALSE(data->isActive());
    EXPECT_FALSE(data->lease()->isActive());
    EXPECT_TRUE(service->currentVaultSession()->isActive());
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);

    const std::shared_ptr<DesktopCloudDataSession> next = dataSession();
    ASSERT_TRUE(next);
    EXPECT_NE(next, data);
    EXPECT_TRUE(next->isActive());

    // A transient failure, then the back-off it recorded: both leave the
    // session as it is.
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes"), 503, "{}");
    const CloudSyncReport transient = sync(*next);
    EXPECT_EQ(transient.phase, CloudSyncPhase::retryRequired) << test::describe(transient);
    EXPECT_TRUE(next->isActive());
    const CloudSyncReport waiting = sync(*next);
    EXPECT_EQ(waiting.errorCode, QStringLiteral("backoff")) << test::describe(waiting);
    EXPECT_TRUE(next->isActive());
    EXPECT_EQ(outcomeOf(*run(next->replicaStatus())), "ok");
}

// While a pass waits on the service: a second request is refused at once
// (its resets done), the caller's cancellation ends the pass as a
// cancellation and leaves the session, and the end of the account session
// ends it with sessionChanged and releases the replica.
TEST_F(DataSessionCloud, ARunningPassRefusesOthersAndEndsWithItsCallerOrItsSession)
{
    ASSERT_TRUE(unlockedVault());
    const std::shared_ptr<DesktopCloudDataSession> data = dataSession();
    ASSERT_TRUE(data);

    cloud.stall(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes"));
    std::stop_source caller;
    auto pass = operations.start(data->sync(caller.get_token()));
    ASSERT_TRUE(test::waitUntil([&] { return data->engine()->isRunning() && cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes")) > 0; }, kLimitMs));
    const std::int64_t generation = data->businessReader().generation();
    const QUuid epoch = data->runtimeRegistry()->epoch();
    EXPECT_EQ(outcomeOf(*run(data->saveLocalPayload(test::taskReceipt(test::syncObjectID(2), "later")))),
              "VaultKeyError.operationInProgress");
    EXPECT_EQ(data->businessReader().generation(), generation + 1);
    EXPECT_NE(data->runtimeRegistry()->epoch(), epoch);
    caller.request_stop();
    ASSERT_TRUE(test::waitUntilDone(pass, kLimitMs));
    EXPECT_TRUE(pass->cancelled) << outcomeOf(*pass);
    EXPECT_TRUE(data->isActive()) << "a cancelled pass is the caller's, not the session's end";
    EXPECT_TRUE(service->currentVaultSession()->isActive());
    EXPECT_FALSE(service->currentVaultSession()->isBusy());

    auto second = operations.start(data->sync());
    ASSERT_TRUE(test::waitUntil([&] { return data->engine()->isRunning(); }, kLimitMs));
    service->invalidate();
    ASSERT_TRUE(test::waitUntilDone(second, kLimitMs));
    EXPECT_EQ(outcomeOf(*second), "CloudError.sessionChanged");
    EXPECT_FALSE(data->isActive());
    EXPECT_FALSE(data->lease()->isActive());
    cloud.releaseStalled();
    run(data->closed());
}

} // namespace
} // namespace tw
