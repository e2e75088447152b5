// Sync passes through the program's account service and the data session
// of its unlocked vault, against the fake cloud service with the OpenID peer
// behind it, over a real replica in a private data folder: servers with
// their secrets, a model profile with its key and a conversation go up in
// one pass, reach the cloud, and come back down into another computer's
// empty stores from a replica rebuilt from the cloud alone; a locked vault
// waits; the listing reads the replica a page at a time.

#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "foundation/AppPaths.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/CloudSyncLedger.h"
#include "sync/engine/EngineTestKit.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;
using Kind = CloudSyncCoordinator::Phase::Kind;

const QByteArray kAllCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
// The message in run() gives this limit in seconds, so change the two together.
constexpr int kLimitMs = 90000;

CloudSyncServer server(int n, CloudSyncServer::Kind kind)
{
    CloudSyncServer made;
    // The number fills the last two digits of the ID: 1 ends it in 01 and 30 in 30. Keep n between
    // 0 and 99, as a third digit would make the last group too long for a UUID.
    made.id = QUuid(QStringLiteral("5e1f4a52-7c3b-4d8e-9f10-2a3b4c5d6e%1").arg(n, 2, 10, QLatin1Char('0')));
    made.kind = kind;
    made.name = QStringLiteral("server %1").arg(n);
    made.host = QStringLiteral("host-%1.example.net").arg(n);
    // Port and realm follow the kind: linux gets 22 and no realm, pve gets 8006 and the realm
    // "pve".
    made.port = kind == CloudSyncServer::Kind::linux ? 22 : 8006;
    made.username = QStringLiteral("admin");
    if (kind == CloudSyncServer::Kind::pve)
        made.pveRealm = QStringLiteral("pve");
    return made;
}

AIModelConfiguration modelProfile()
{
    AIModelConfiguration model;
    model.id = QUuid(QStringLiteral("7a1b2c3d-4e5f-4a6b-8c7d-000000000001"));
    model.provider = QStringLiteral("openai");
    model.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.openai.com/v1"));
    model.model = QStringLiteral("gpt-test");
    model.name = QStringLiteral("work");
    return model;
}

AIOpsConversationSession conversation()
{
    AIOpsConversationSession session =
        AIOpsConversationSession::makeEmpty(QUuid(QStringLiteral("c0ffee00-1111-4222-8333-000000000001")));
    session.title = QStringLiteral("disk usage");
    // The round-trip test expects these two messages on the second computer, so a change in their
    // number belongs there too.
    session.messages.push_back({QStringLiteral("m1"), LLMRole::user, QStringLiteral("Why is / full?"), {}});
    session.messages.push_back({QStringLiteral("m2"), LLMRole::assistant, QStringLiteral("Logs."), {}});
    return session;
}

// One signed-in service is shared by all the computers of a test, while each computer has its own
// stores. SetUp() signs in but makes no vault; a test that needs one calls createVault() first.
class SyncPassCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dataHome.isValid());
        // Kept so that TearDown() can put it back; the variable belongs to the whole process and
        // would otherwise reach later tests.
        previousDataHome = qgetenv("XDG_DATA_HOME");
        // Set before the service is made, so that the replicas land in the temporary folder and
        // not in the user's own data.
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        // A test that stops here has no browser and no service yet, which is why TearDown() checks
        // the browser before it cancels it.
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
        CloudTransportConfiguration transportConfiguration;
        // The fake cloud's certificates come from its own authority. The transport is told of it
        // here and the stub browser below; without it their TLS connections would be refused.
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        auto transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(secrets));
        // The credential vault, the key store and the factory each get their own access object,
        // but all of them work on the one store in secrets.
        auto keyStore = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(browser->callbackURL(), browser, vault, transport,
                                                                endpoints, 20s, {}, keyStore,
                                                                std::make_shared<SecretStoreKeychainAccess>(secrets)));
        // ASSERT_TRUE returns from SetUp() on failure, so the dereference below is reached only
        // with a session in hand.
        ASSERT_TRUE(made->value) << made->failure();
        // Shared ownership is what lets computer() hold the service through a weak pointer.
        service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        signIn();
    }

    void TearDown() override
    {
        // Goes from the users to what they use: the coordinators, then the operations still kept,
        // then the service, then the browser. The event loop turns once more before the
        // environment is put back, so that posted work still sees the temporary folder.
        computers.clear();
        operations.clear();
        service.reset();
        if (browser)
            browser->cancel();
        test::turnEventLoop();
        // qgetenv gives an empty value both for an unset and for an empty variable; either way the
        // variable is removed.
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        // Starts the task under operations and turns the event loop until it ends. A timeout is
        // only an EXPECT failure and the result is returned all the same, so callers check value
        // or done before they use it.
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    // asValue() turns the task into one that yields Nothing, so this call goes to the template
    // above and not back to itself.
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    void signIn()
    {
        // In this helper, as in createVault() and pass(), a failed ASSERT ends the helper only;
        // the calling test goes on to its next line.
        auto signedIn = run(service->signIn());
        ASSERT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
    }

    void createVault()
    {
        auto made = run(service->vaultSession());
        ASSERT_TRUE(made->value);
        const std::shared_ptr<DesktopVaultSessionServing> vault = *made->value;
        // The steps depend on each other: the vault is created, its recovery kit fetched, the
        // backup confirmed, and only then does refresh() have to report it unlocked.
        ASSERT_TRUE(run(vault->createVault())->value);
        ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
        ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
        auto refreshed = run(vault->refresh());
        ASSERT_TRUE(refreshed->value && refreshed->value->phase == DesktopVaultPhase::unlocked);
    }

    // One computer: its own stores, settings and keyring, the program's
    // remote over this service's data session.
    struct Computer {
        std::shared_ptr<test::ScriptedSource> source = std::make_shared<test::ScriptedSource>();
        // Settings of its own give each computer its own sync ledger, so a second computer starts
        // with nothing agreed, even under the same account name.
        std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
        std::shared_ptr<MemorySecretStore> keyring = std::make_shared<MemorySecretStore>();
        std::unique_ptr<CloudSyncCoordinator> coordinator;
    };
    Computer& computer()
    {
        auto made = std::make_unique<Computer>();
        // Held weakly, so a coordinator does not keep the service alive. The data session is asked
        // for on each call and not stored here, which lets a computer work with the new one after
        // service->invalidate().
        const std::weak_ptr<DesktopCloudSession> weak = service;
        made->coordinator = std::make_unique<CloudSyncCoordinator>(
            makeSyncRemote([weak]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
                const std::shared_ptr<DesktopCloudSession> held = weak.lock();
                // With the service gone, the remote sees the same error as for a signed-out
                // account.
                if (!held)
                    throw CloudError::notAuthenticated();
                co_return co_await held->dataSession();
            }),
            [this] { return std::optional<QString>(QStringLiteral("fake-account")); }, made->source, made->settings,
            made->keyring);
        computers.push_back(std::move(made));
        // The computer lives on the heap, so this reference stays valid when later calls make the
        // vector grow; it ends with computers.clear() in TearDown().
        return *computers.back();
    }

    void pass(Computer& each)
    {
        // Checks only that the pass ended. A pass that waits or fails can end too, so each test
        // reads the phase and the counts itself.
        auto ended = run(each.coordinator->runPass());
        ASSERT_TRUE(ended->done);
    }

    // Declared first and so destroyed last: the folder outlives everything that may have files
    // open in it.
    QTemporaryDir dataHome;
    QByteArray previousDataHome;
    // Lives as long as the fixture, so stored sign-in data and vault keys outlast
    // service->invalidate() within a test.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    FakeCloudFixture cloud;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    test::Operations operations;
    std::vector<std::unique_ptr<Computer>> computers;
};

TEST_F(SyncPassCloud, ALockedVaultWaitsAndNothingIsRead)
{
    Computer& a = computer();
    // createVault() is not called in this test. The server gives the pass something it would
    // upload, so the untouched keyring below shows that it stopped earlier.
    a.source->serverList = {{server(1, CloudSyncServer::Kind::linux), QStringLiteral("ssh-secret")}};
    pass(a);
    EXPECT_EQ(a.coordinator->phase(),
              CloudSyncCoordinator::Phase::waitingForVault(QStringLiteral("在本机解锁加密保险库后开始同步。")));
    EXPECT_FALSE(a.coordinator->isRunning());
    EXPECT_EQ(a.keyring->itemCount(), 0u) << "not even the ledger's key is made before the vault opens";
}

TEST_F(SyncPassCloud, RecordsWithTheirSecretsGoUpAndComeBackIntoAnotherComputersEmptyStores)
{
    createVault();
    Computer& a = computer();
    // The pve server is turned into one that signs in by token: no user name, a token ID instead.
    // With the password server below, both pve credential types make the round trip.
    CloudSyncServer token = server(2, CloudSyncServer::Kind::pve);
    token.username.clear();
    token.pveTokenID = QStringLiteral("root@pam!ci");
    a.source->serverList = {{server(1, CloudSyncServer::Kind::linux), QStringLiteral("ssh-secret")},
                            {token, QStringLiteral("3f1a7c2e-token-secret")},
                            {server(3, CloudSyncServer::Kind::pve), QStringLiteral("pve-password")}};
    a.source->profileList = {{modelProfile(), QStringLiteral("sk-live-key")}};
    a.source->sessionList = {conversation()};
    // Taken before the pass, so that the later comparison counts only requests made by it.
    const int uploadsBefore = cloud.requestCount(QStringLiteral("*"), QStringLiteral("/v1/vault/*"));
    pass(a);
    ASSERT_EQ(a.coordinator->phase().kind, Kind::synced) << a.coordinator->phase().message.toStdString();
    // Three servers, one model profile and one conversation make 5. Their credentials travel along
    // but are not counted.
    EXPECT_EQ(a.coordinator->lastUploaded(), 5);
    EXPECT_GT(cloud.requestCount(QStringLiteral("*"), QStringLiteral("/v1/vault/*")), uploadsBefore);

    // A second pass finds everything agreed.
    pass(a);
    // Both counts are zero or more, so a sum of 0 means that nothing went either way.
    EXPECT_EQ(a.coordinator->lastUploaded() + a.coordinator->lastDownloaded(), 0);

    // The listing the pass reads: every object, credentials without their
    // secrets.
    auto data = run(service->dataSession());
    ASSERT_TRUE(data->value);
    // The limit of 1000 is far above the 9 objects held here, so one call returns them all.
    auto listed = run((*data->value)->replicaObjects(std::nullopt, 1000));
    ASSERT_TRUE(listed->value);
    int credentials = 0, opened = 0;
    for (const DesktopCloudDataSessionServing::ListedObject& object : *listed->value) {
        if (object.entry.kind == VaultObjectKind::credential) {
            ++credentials;
            EXPECT_FALSE(object.payload) << "a credential is never opened by the listing";
        } else {
            opened += object.payload.has_value();
        }
    }
    // Three server secrets and one API key make 4 credentials; with the 5 opened records the
    // replica holds 9 objects.
    EXPECT_EQ(credentials, 4);
    EXPECT_EQ(opened, 5);
    // The whole listing in one request, in pages smaller than it (the last
    // one full, then an empty one), is the same listing.
    for (const int pageSize : {3, 9, 100}) {
        // With 9 objects, a page size of 3 gives three full pages and then an empty one, 9 gives
        // one full page and then an empty one, and 100 gives a single short page.
        auto whole = run((*data->value)->replicaListing(pageSize));
        ASSERT_TRUE(whole->value) << pageSize;
        // Must be an ASSERT: the loop indexes both lists by the same number. Comparing them place
        // by place also requires the same order.
        ASSERT_EQ(whole->value->size(), listed->value->size()) << pageSize;
        for (std::size_t index = 0; index < whole->value->size(); ++index) {
            const auto& one = (*whole->value)[index];
            const auto& other = (*listed->value)[index];
            EXPECT_EQ(cloudObjectKey(one.entry.kind, one.entry.id), cloudObjectKey(other.entry.kind, other.entry.id));
            // Stops the test when only one side has a payload, since the comparison below
            // dereferences both.
            ASSERT_EQ(one.payload.has_value(), other.payload.has_value());
            if (one.payload) {
                EXPECT_EQ(one.payload->canonicalJSON(), other.payload->canonicalJSON());
            }
        }
    }
    // With the binding plan in the same request: the same listing and the
    // plan bindingPlan() makes.
    const std::set<VaultModelProtocol> protocols(allVaultModelProtocols.begin(), allVaultModelProtocols.end());
    // Page size 3 again, so the combined request also has to put its listing together from several
    // pages.
    auto both = run((*data->value)->syncListing(3, protocols));
    auto plan = run((*data->value)->bindingPlan(protocols));
    ASSERT_TRUE(both->value && plan->value);
    EXPECT_EQ(both->value->objects.size(), listed->value->size());
    ASSERT_EQ(both->value->plan.connections.size(), plan->value->connections.size());
    ASSERT_EQ(both->value->plan.models.size(), plan->value->models.size());
    // Without this, two empty plans would satisfy the comparison, as the loop below would never
    // run.
    EXPECT_FALSE(plan->value->connections.empty());
    for (std::size_t index = 0; index < plan->value->connections.size(); ++index) {
        EXPECT_EQ(both->value->plan.connections[index].config.id, plan->value->connections[index].config.id);
        EXPECT_EQ(both->value->plan.connections[index].credentials.size(),
                  plan->value->connections[index].credentials.size());
    }
    EXPECT_EQ(both->value->plan.issues.size(), plan->value->issues.size());

    // The replica goes; a new data session rebuilds it from the cloud.
    const std::shared_ptr<DesktopCloudDataSessionServing> old = service->currentVaultSession()->dataSession();
    // The old data session was fetched first, because it has to be waited for after the service
    // has let go of it. Its closing must be over before the replica folder is removed, or it could
    // still be using the files.
    service->invalidate();
    if (old)
        run(old->closed());
    // Has to succeed: with any of the replica left on disk, the second computer's records would
    // not prove that they came from the cloud.
    ASSERT_TRUE(QDir(AppPaths::dataFile(QStringLiteral("TarnwickCloudReplicas"))).removeRecursively());
    signIn();
    auto vault = run(service->vaultSession());
    ASSERT_TRUE(vault->value);
    // No recovery kit is entered here. refresh() alone has to reach the unlocked phase, with the
    // same secret store still in place.
    auto refreshed = run((*vault->value)->refresh());
    ASSERT_TRUE(refreshed->value && refreshed->value->phase == DesktopVaultPhase::unlocked);

    Computer& b = computer();
    pass(b);
    ASSERT_EQ(b.coordinator->phase().kind, Kind::synced) << b.coordinator->phase().message.toStdString();
    // The same 5 records as went up, and no uploads: a computer with empty stores must not send
    // anything back.
    EXPECT_EQ(b.coordinator->lastDownloaded(), 5);
    EXPECT_EQ(b.coordinator->lastUploaded(), 0);
    ASSERT_EQ(b.source->serverList.size(), 3u);
    // Looks servers up by ID, as the order in which they arrive is not part of what is tested. The
    // token ID is compared for all three and is set only on the token server.
    for (const CloudSyncLocalServer& sent : a.source->serverList) {
        const auto got = std::find_if(b.source->serverList.begin(), b.source->serverList.end(),
                                      [&](const CloudSyncLocalServer& s) { return s.server.id == sent.server.id; });
        // Ends the test before got is dereferenced when a server did not arrive.
        ASSERT_NE(got, b.source->serverList.end());
        EXPECT_EQ(got->server.host, sent.server.host);
        EXPECT_EQ(got->server.pveTokenID, sent.server.pveTokenID);
        EXPECT_EQ(got->secret, sent.secret) << "the secret came through the binding plan";
    }
    ASSERT_EQ(b.source->profileList.size(), 1u);
    EXPECT_EQ(b.source->profileList.front().apiKey, QStringLiteral("sk-live-key"));
    ASSERT_EQ(b.source->sessionList.size(), 1u);
    EXPECT_EQ(b.source->sessionList.front().messages.size(), 2u);

    pass(b);
    EXPECT_EQ(b.coordinator->lastUploaded() + b.coordinator->lastDownloaded(), 0) << "agreed at once";
    // One entry for each of the 5 records and none for credentials. The account name must match
    // the one that computer() gives the coordinator, as the ledger is loaded by it.
    EXPECT_EQ(CloudSyncLedger::load(QStringLiteral("fake-account"), *b.settings).entries().size(), 5);
}

TEST_F(SyncPassCloud, TheListingReadsThePageInOneRequest)
{
    createVault();
    Computer& a = computer();
    // Each server has a secret of its own, so 30 servers make 30 records and 30 credentials. The
    // upload count below is 30, since credentials are not counted.
    for (int n = 1; n <= 30; ++n)
        a.source->serverList.push_back({server(n, CloudSyncServer::Kind::linux), QStringLiteral("pw-%1").arg(n)});
    pass(a);
    ASSERT_EQ(a.coordinator->phase().kind, Kind::synced);
    ASSERT_EQ(a.coordinator->lastUploaded(), 30);

    // 60 objects in the replica now: one listing request for all of them,
    // so the account's readiness checks do not grow with the records.
    const int before = cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"));
    // The count above was read after the uploads, so the difference covers this second pass alone,
    // which has nothing left to send.
    pass(a);
    ASSERT_EQ(a.coordinator->phase().kind, Kind::synced);
    const int checks = cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities")) - before;
    // Shows that the counted path is really requested; otherwise a count of 0 would satisfy the
    // upper limit without testing anything.
    EXPECT_GT(checks, 0);
    // The limit is half the number of objects: a single check for each of the 30 servers would
    // already reach 30 and fail.
    EXPECT_LT(checks, 30) << "the data session, the sync, one page, the binding plan: a few checks each, "
                             "never some for each of the 60 records";
}

} // namespace
} // namespace tw
