/*
 * Runs DesktopCloudSession against scripted collaborators and checks when a signed-in account
 * counts as ready, and what the account operations do before, during and after that. The fixture
 * hands its shared client, identity provider, vault and HTTP table to the services it builds, so a
 * test steers a flow by setting fields on them and then reads call counters or recorded requests.
 * run() drives an operation to its end, while operations.start() leaves it suspended at a Gate so
 * that another call can be interleaved. A second service built in the same test meets whatever
 * state the first one left in those collaborators.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/DesktopCloudSession.h"
#include "foundation/Completion.h"
#include "support/TestSupport.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tw {
namespace {

using test::Ended;
using test::TableTransport;

const QString kOrigin = QStringLiteral("https://cloud.example.test");
const QString kIssuer = kOrigin + QStringLiteral("/tarnwick-auth/realms/tarnwick");
const QString kCapabilities = kOrigin + QStringLiteral("/v1/account/capabilities");
const QString kUserinfo = kIssuer + QStringLiteral("/userinfo");
// All four flags are true. The sign-in test turns deviceManagement alone to false, which is enough
// for the check to refuse.
const QByteArray kAllowed = R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})";
// The service gets this fixed time as its clock and credential lifetimes are counted from it, so
// no result depends on when the tests run.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);

// Two sessions made here with different devices belong to the same account but must not pass for
// the same ready session; the invalidate test relies on that.
TarnwickAccountSession accountSession(const QString& device = QStringLiteral("device-1"))
{
    return TarnwickAccountSession{QUrl(kIssuer), QStringLiteral("user-1"), QStringLiteral("0123456789"), device};
}

// A gate an operation of the scripted client can wait at.
struct Gate {
    // Null until arm() is called, and a null gate lets pass() through without suspending.
    std::shared_ptr<Completion<void>> done;
    // Has to run before the operation reaches pass(); arming later does not stop a coroutine that
    // has already gone through.
    void arm() { done = Completion<void>::make(); }
    // Says that the gate is armed and not yet open, not that a coroutine stands at it. The tests
    // therefore turn the event loop before they rely on the operation having got there.
    bool waiting() const { return done && !done->isFinished(); }
    void open()
    {
        if (done)
            done->finish();
    }
    QCoro::Task<void> pass()
    {
        if (!done)
            co_return;
        // The coroutine keeps its own reference, so the Completion it is suspended on survives a
        // test that re-arms the gate or assigns a new Gate meanwhile.
        auto held = done;
        Completion<void>::Awaiter waiting{held};
        co_await waiting;
    }
};

// Plays the account client from its fields. The counted methods count themselves first, before a
// gate or a failure, so a zero count proves that the service refused the operation without
// reaching the client.
class ScriptedClient final : public CloudAccountClientOperations {
public:
    // What currentSession() reports. Tests also write it directly to change the client's session
    // behind the service's back.
    std::optional<TarnwickAccountSession> session;
    // Must hold a value whenever signIn() runs, because the result is dereferenced there.
    std::optional<TarnwickAccountSession> signInResult = accountSession();
    // Empty means there is nothing to restore: restore() then succeeds with an empty optional and
    // also empties the session.
    std::optional<TarnwickAccountSession> remembered;
    bool restorable = true;
    std::exception_ptr logoutFailure;
    // Independent of logoutFailure, so a logout can fail with the session already gone or with the
    // session still there.
    bool logoutClearsSession = true;
    std::exception_ptr deleteFailure;
    std::exception_ptr revokeFailure;
    // Runs in the middle of refresh(), which lets a test change an answer or invalidate the
    // service between a rejected request and its repetition.
    std::function<void()> onRefresh;
    Gate signInGate, revokeGate;
    // Keyed by method name. Reading a name that was never counted inserts a zero, so tests can
    // compare it with 0 directly.
    std::map<std::string, int> calls;

    std::optional<TarnwickAccountSession> currentSession() const override { return session; }
    bool supportsRestore() const override { return restorable; }
    QCoro::Task<TarnwickAccountSession> signIn() override
    {
        ++calls["signIn"];
        co_await signInGate.pass();
        // Set after the gate: while a sign-in is held, currentSession() still reports what it did
        // before.
        session = signInResult;
        // A copy: co_return moves from what it is given.
        TarnwickAccountSession result = *session;
        co_return result;
    }
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override
    {
        ++calls["restore"];
        session = remembered;
        std::optional<TarnwickAccountSession> result = remembered;
        co_return result;
    }
    QCoro::Task<TarnwickAccountSession> refresh() override
    {
        ++calls["refresh"];
        if (onRefresh)
            onRefresh();
        // Needs a session, also after onRefresh has run. The session is returned as it is, and the
        // vault's credentials are not renewed.
        TarnwickAccountSession result = *session;
        co_return result;
    }
    QCoro::Task<void> logout() override
    {
        ++calls["logout"];
        // The session goes before the failure is thrown, which produces the state of a local
        // sign-out whose remote half failed.
        if (logoutClearsSession)
            session.reset();
        if (logoutFailure)
            std::rethrow_exception(logoutFailure);
        co_return;
    }
    QCoro::Task<void> deleteAccount() override
    {
        ++calls["deleteAccount"];
        // Here the order is the reverse of logout(): a scripted failure leaves the session in
        // place, and the deletion test expects the service to stay ready because of it.
        if (deleteFailure)
            std::rethrow_exception(deleteFailure);
        session.reset();
        co_return;
    }
    QCoro::Task<QList<CloudDevice>> devices() override
    {
        ++calls["devices"];
        // An empty list is still a result, so a test can tell success from refusal by whether a
        // value is present.
        co_return QList<CloudDevice>{};
    }
    // The arguments of the latest updateDevice() call, kept as optionals so that an argument left
    // out can be told from an empty text.
    std::optional<QString> updatedName, updatedPlatform;
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override
    {
        ++calls["updateDevice"];
        updatedName = displayName;
        updatedPlatform = platform;
        co_return CloudDevice{id, {}, {}, {}, {}, false};
    }
    QCoro::Task<CloudDevice> sendHeartbeat() override
    {
        ++calls["sendHeartbeat"];
        co_return CloudDevice{};
    }
    QCoro::Task<void> revokeDevice(QString) override
    {
        ++calls["revokeDevice"];
        co_await revokeGate.pass();
        // Looked at after the gate, so a failure can still be set while the revocation is held.
        if (revokeFailure)
            std::rethrow_exception(revokeFailure);
    }
    QCoro::Task<QString> aiAccessToken(QUrl) override
    {
        ++calls["aiAccessToken"];
        co_return QStringLiteral("access-token");
    }
};

// Holds one set of credentials whatever scope is asked for, so tests can put in or alter them
// without building a scope.
class MemoryVault final : public CloudCredentialVault {
public:
    std::optional<CloudCredentials> credentials;
    // Affects loading alone; saving and deleting go on working.
    bool failing = false;
    std::optional<CloudCredentials> loadCredentials(const CloudCredentialScope&) override
    {
        if (failing)
            throw CloudError::vaultUnavailable();
        return credentials;
    }
    void saveCredentials(const CloudCredentials& value, const CloudCredentialScope&) override { credentials = value; }
    void deleteCredentials(const CloudCredentialScope&) override { credentials.reset(); }
    std::optional<DeviceInstallation> loadInstallation(const CloudAccountIdentity&) override { return std::nullopt; }
    void saveInstallation(const DeviceInstallation&, const CloudAccountIdentity&) override {}
    void deleteInstallation(const CloudAccountIdentity&) override {}
};

// Sign-in goes through the scripted client in these tests, so this provider mainly has to count
// cancels; authorize() and refresh() fail if they are ever awaited.
class CancelCountingProvider final : public CloudIdentityProvider {
public:
    int cancels = 0;
    QCoro::Task<VerifiedOIDCGrant> authorize(std::shared_ptr<OIDCAuthTransaction>) override
    {
        throw CloudError::invalidRequest();
        // Never reached, but its co_return makes the function a coroutine. The exception is
        // therefore kept in the task and appears where the task is awaited, not at the call.
        co_return VerifiedOIDCGrant{};
    }
    QCoro::Task<VerifiedOIDCGrant> refresh(CloudCredentials, TarnwickAccountSession, CloudConfiguration) override
    {
        throw CloudError::invalidRequest();
        co_return VerifiedOIDCGrant{};
    }
    QCoro::Task<void> logout(std::optional<TarnwickAccountSession>, std::optional<CloudCredentials>,
                             CloudConfiguration) override
    {
        co_return;
    }
    void cancel() override { ++cancels; }
};

// Owns the collaborators and the running operations. Tests change the collaborators before or
// between calls, and a service sees the change because it shares the same objects.
class DesktopCloudSessionTest : public ::testing::Test {
public:
    void SetUp() override
    {
        settings = test::installPrivateLanguageSettings();
        // An answer stays in force for its URL until another one replaces it, so a repeated
        // request gets the same reply unless the test steps in.
        transport->answer(kCapabilities, 200, kAllowed);
        transport->answer(kUserinfo, 200, R"({"sub":"user-1","preferred_username":"ops-lead"})");
        // Valid for an hour past the fixed clock, far enough that a plain sign-in does not refresh
        // first.
        vault->credentials = CloudCredentials{QStringLiteral("access-1"), QStringLiteral("refresh-1"), std::nullopt,
                                              kNow.addSecs(3600)};
    }
    void TearDown() override
    {
        // A failed ASSERT can leave a test with an operation still held. Opening the gates and
        // turning the event loop lets it finish before operations drops the tasks.
        client->signInGate.open();
        client->revokeGate.open();
        test::turnEventLoop();
        operations.clear();
    }

    // Without the capabilities rule the service skips both the check at sign-in and the refusal of
    // operations that have no ready session.
    std::unique_ptr<DesktopCloudSession> makeService(bool requiresCapabilities = true)
    {
        DesktopCloudSession::Options options;
        options.requiresAccountCapabilities = requiresCapabilities;
        options.now = [] { return kNow; };
        options.replicaDirectory = QStringLiteral("/tmp/replicas/");
        // Takes the collaborators the fixture holds at this moment; a test that replaces one, as
        // the sign-out test does with client, must do so before this call.
        return std::make_unique<DesktopCloudSession>(
            CloudConfiguration::make(kOrigin, kIssuer, kIssuer + QStringLiteral("/auth"),
                                     QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"),
                                     QStringLiteral("http://127.0.0.1:9/")),
            client, provider, vault, transport, options);
    }

    template <class T>
    std::shared_ptr<Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The caller still has to look at value, error or other to learn how the operation
        // ended.
        EXPECT_TRUE(test::waitUntilDone(ended));
        return ended;
    }
    // Wraps the void task so that success shows up as a present value, and operations without a
    // result can be checked like the others.
    std::shared_ptr<Ended<test::Nothing>> run(QCoro::Task<void> task) { return run(test::asValue(std::move(task))); }

    // Performs a real sign-in through the service, so afterwards the client has counted one signIn
    // and, with the rule on, the transport has recorded one capabilities request.
    std::unique_ptr<DesktopCloudSession> signedInService(bool requiresCapabilities = true)
    {
        auto service = makeService(requiresCapabilities);
        const auto signedIn = run(service->signIn());
        EXPECT_TRUE(signedIn->value) << signedIn->failure();
        return service;
    }

    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<CancelCountingProvider> provider = std::make_shared<CancelCountingProvider>();
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<TableTransport> transport = std::make_shared<TableTransport>();
    // Declared last and so destroyed first, while the collaborators above still exist.
    test::Operations operations;
};

TEST_F(DesktopCloudSessionTest, SignInIsReadyOnlyAfterTheCapabilitiesCheck)
{
    auto service = makeService();
    const auto signedIn = run(service->signIn());
    ASSERT_TRUE(signedIn->value) << signedIn->failure();
    EXPECT_EQ(service->readySession(), accountSession());
    EXPECT_EQ(transport->requestCount(kCapabilities), 1);
    // The capabilities request is the latest one sent. Its token comes from the vault's
    // credentials, since the session the client returns carries none.
    const auto& request = transport->requests().back();
    EXPECT_TRUE(request.headers.contains({"Authorization", "Bearer access-1"}));

    // A refused check leaves nothing ready, and the account operations are
    // refused before they reach the client.
    transport->answer(kCapabilities, 200,
                      R"({"identity":true,"deviceManagement":false,"encryptedSync":true,"remoteDesktop":true})");
    // Signs in again on a service that was ready, so the failed check must also take away the
    // readiness gained before.
    const auto refused = run(service->signIn());
    ASSERT_TRUE(refused->other);
    try {
        // Ended keeps a CloudError in error and other exceptions in other, so this one has to be
        // thrown again to find out its type.
        std::rethrow_exception(refused->other);
    } catch (const DesktopCloudCapabilitiesUnavailable& unavailable) {
        ASSERT_TRUE(unavailable.cause());
        EXPECT_THROW(std::rethrow_exception(unavailable.cause()), CloudError);
    } catch (...) {
        ADD_FAILURE() << "not told apart as the capabilities' failure";
    }
    EXPECT_FALSE(service->readySession());
    EXPECT_EQ(run(service->devices())->error, CloudError::notAuthenticated());
    EXPECT_EQ(run(service->sendHeartbeat())->error, CloudError::notAuthenticated());
    EXPECT_EQ(run(service->updateDevice(QStringLiteral("d"), QStringLiteral("n"), QStringLiteral("p")))->error,
              CloudError::notAuthenticated());
    EXPECT_EQ(run(service->officialAIAccessToken(QUrl(kOrigin + QStringLiteral("/v1/ai/openai/chat/completions"))))->error,
              CloudError::notAuthenticated());
    // Signed out is said first, whatever the URL asked for.
    EXPECT_EQ(run(service->officialAIAccessToken(QUrl(kOrigin + QStringLiteral("/v1/other"))))->error,
              CloudError::notAuthenticated());
    // Counts cannot be negative, so a sum of zero proves that none of the four operations reached
    // the client.
    EXPECT_EQ(client->calls["devices"] + client->calls["sendHeartbeat"] + client->calls["updateDevice"] +
                  client->calls["aiAccessToken"],
              0);
}

TEST_F(DesktopCloudSessionTest, WithoutTheCapabilitiesRuleOperationsReachTheClient)
{
    auto service = makeService(false);
    // Nobody has signed in yet and the client has no session; with the rule off the call goes
    // through all the same.
    EXPECT_TRUE(run(service->devices())->value);
    EXPECT_TRUE(run(service->sendHeartbeat())->value);
    EXPECT_EQ(client->calls["devices"], 1);
    const auto signedIn = run(service->signIn());
    ASSERT_TRUE(signedIn->value);
    EXPECT_EQ(transport->totalRequests(), 0) << "no capabilities check";
}

TEST_F(DesktopCloudSessionTest, CredentialsAboutToExpireAreRefreshedBeforeTheCheck)
{
    // Seconds left at the fixed clock, and the refreshes expected. 30 s left still counts as about
    // to expire, 31 s does not, and credentials 10 s past their end are refreshed as well.
    const std::pair<int, int> cases[] = {{30, 1}, {31, 0}, {-10, 1}};
    for (const auto& [lifetime, refreshes] : cases) {
        SCOPED_TRACE(lifetime);
        // The client is shared by the rounds; without clearing, the refresh counted for 30 s would
        // still be there in the round for 31 s.
        client->calls.clear();
        vault->credentials->expiresAt = kNow.addSecs(lifetime);
        auto service = makeService();
        const auto signedIn = run(service->signIn());
        // The scripted refresh leaves the old expiry in the vault, yet the sign-in must succeed
        // after one refresh and not keep refreshing.
        EXPECT_TRUE(signedIn->value) << signedIn->failure();
        EXPECT_EQ(client->calls["refresh"], refreshes);
    }
    vault->failing = true;
    auto service = makeService();
    EXPECT_EQ(run(service->signIn())->error, CloudError::vaultUnavailable());
}

TEST_F(DesktopCloudSessionTest, AnInvalidateDuringSignInEndsItAsChangedAndTheNextSignInActivates)
{
    auto service = makeService();
    client->signInGate.arm();
    const auto first = operations.start(service->signIn());
    // Lets the sign-in run up to the gate, so that invalidate() hits an operation already in
    // flight.
    test::turnEventLoop();
    ASSERT_TRUE(client->signInGate.waiting());
    service->invalidate();
    EXPECT_EQ(provider->cancels, 1);
    // The client now completes its sign-in successfully and sets its session. The service must
    // still notice that the attempt was overtaken and not activate it.
    client->signInGate.open();
    ASSERT_TRUE(test::waitUntilDone(first));
    EXPECT_EQ(first->error, CloudError::sessionChanged());
    EXPECT_FALSE(service->readySession());

    const auto second = run(service->signIn());
    EXPECT_TRUE(second->value) << second->failure();
    EXPECT_EQ(service->readySession(), accountSession());

    // The client's session changing underneath is no longer ready.
    client->session = accountSession(QStringLiteral("device-2"));
    // The ready session is for device-1 while the client now reports device-2; the service
    // compares them before it passes the operation on.
    EXPECT_EQ(run(service->devices())->error, CloudError::notAuthenticated());
}

TEST_F(DesktopCloudSessionTest, ADeviceUpdatePassesOnlyWhatItIsGiven)
{
    auto made = signedInService();
    // Through the contract the coordinator holds.
    DesktopCloudSessionServing& service = *made;
    const auto renamed = run(service.updateDevice(QStringLiteral("device-2"), QStringLiteral("Laptop"), std::nullopt));
    ASSERT_TRUE(renamed->value) << renamed->failure();
    EXPECT_EQ(client->updatedName, QStringLiteral("Laptop"));
    // A platform that was not given must arrive as an empty optional, not as an empty text.
    EXPECT_FALSE(client->updatedPlatform);
    run(service.updateDevice(QStringLiteral("device-2"), std::nullopt, QStringLiteral("linux")));
    EXPECT_FALSE(client->updatedName);
    EXPECT_EQ(client->updatedPlatform, QStringLiteral("linux"));
}

TEST_F(DesktopCloudSessionTest, RestoreNeedsAClientThatCanRestore)
{
    client->restorable = false;
    auto service = makeService();
    auto refused = operations.start(service->restore());
    ASSERT_TRUE(test::waitUntilDone(refused));
    ASSERT_TRUE(refused->other);
    try {
        std::rethrow_exception(refused->other);
    } catch (const DesktopCloudFeatureUnavailable& error) {
        EXPECT_EQ(error.value(), DesktopCloudFeatureUnavailable::Case::restore);
        EXPECT_EQ(error.userMessage(), QStringLiteral("暂时无法自动恢复账号，请重新登录。"));
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
    // The refusal comes from supportsRestore() alone; restore() is not attempted.
    EXPECT_EQ(client->calls["restore"], 0);

    client->restorable = true;
    const auto nothing = run(service->restore());
    ASSERT_TRUE(nothing->value);
    // Two levels: the outer optional says that the operation succeeded, the inner one that no
    // session was remembered.
    EXPECT_FALSE(*nothing->value);

    client->remembered = accountSession();
    const auto restored = run(service->restore());
    ASSERT_TRUE(restored->value) << restored->failure();
    EXPECT_EQ(*restored->value, accountSession());
    // A restored session becomes ready just as one from a sign-in does.
    EXPECT_EQ(service->readySession(), accountSession());
}

TEST_F(DesktopCloudSessionTest, TheSummaryRefinesTheFallbackFromTheUserInformation)
{
    auto service = signedInService();
    const auto named = run(service->loadIdentitySummary());
    ASSERT_TRUE(named->value) << named->failure();
    EXPECT_EQ(named->value->displayName(), QStringLiteral("ops-lead"));
    EXPECT_FALSE(named->value->isFallback());
    // The sign-in has already put its capabilities request in the record, so the user information
    // request is looked up by its URL.
    const auto userinfo = std::find_if(transport->requests().begin(), transport->requests().end(),
                                       [](const CloudHTTPRequest& r) { return r.url == QUrl(kUserinfo); });
    ASSERT_NE(userinfo, transport->requests().end());
    EXPECT_TRUE(userinfo->headers.contains({"Cache-Control", "no-store"}));

    // A 401 refreshes once and asks once more; a second 401 or a 500 keeps
    // the fallback.
    for (const int status : {401, 500}) {
        SCOPED_TRACE(status);
        client->calls.clear();
        // Requests accumulate over the whole test, so each round compares with the count it
        // started from.
        const int before = transport->requestCount(kUserinfo);
        transport->answer(kUserinfo, status, "{}");
        const auto fallback = run(service->loadIdentitySummary());
        ASSERT_TRUE(fallback->value) << fallback->failure();
        EXPECT_TRUE(fallback->value->isFallback());
        // Built from the first eight characters of 0123456789 in accountSession(). The name found
        // by the earlier call is not reused; each call asks again.
        EXPECT_EQ(fallback->value->displayName(), QStringLiteral("账号 01234567"));
        EXPECT_EQ(client->calls["refresh"], status == 401 ? 1 : 0);
        // With 401 in force throughout, the calls run request, refresh, request: two requests and
        // one refresh. A 500 ends after one request without a refresh.
        EXPECT_EQ(transport->requestCount(kUserinfo) - before, status == 401 ? 2 : 1);
    }

    // A 401 whose refresh brings the name back.
    client->calls.clear();
    transport->answer(kUserinfo, 401, "{}");
    client->onRefresh = [this] {
        transport->answer(kUserinfo, 200, R"({"sub":"user-1","name":"Ada"})");
    };
    const auto retried = run(service->loadIdentitySummary());
    ASSERT_TRUE(retried->value);
    EXPECT_EQ(retried->value->displayName(), QStringLiteral("Ada"));
}

TEST_F(DesktopCloudSessionTest, TheSummaryNeedsAReadySessionThatStaysTheSame)
{
    auto service = makeService();
    EXPECT_EQ(run(service->loadIdentitySummary())->error, CloudError::notAuthenticated());

    service = signedInService();
    // A sign-out while the user information is read: the name is dropped.
    client->onRefresh = [&service] { service->invalidate(); };
    // The 401 makes the summary call refresh(), and through onRefresh that invalidates the service
    // halfway through the load.
    transport->answer(kUserinfo, 401, "{}");
    const auto changed = run(service->loadIdentitySummary());
    ASSERT_TRUE(changed->error);
    // Either error will do, since both say that the session the load began with no longer holds.
    // What must not happen is that a summary is returned.
    EXPECT_TRUE(*changed->error == CloudError::sessionChanged() || *changed->error == CloudError::notAuthenticated())
        << changed->failure();
}

TEST_F(DesktopCloudSessionTest, SignOutReportsWhetherTheServiceMayStillHoldTheSession)
{
    // How the failure and the session left behind combine: a network failure with the session gone
    // means that only the remote side is uncertain, whereas the same failure with the session kept
    // is reported as vaultUnavailable. Other CloudErrors pass through unchanged.
    const struct {
        const char* name;
        std::exception_ptr failure;
        bool clears;
        std::optional<CloudError> expected;
        bool remoteIncomplete;
    } cases[] = {
        {"logged out", nullptr, true, std::nullopt, false},
        {"network after the local sign-out", std::make_exception_ptr(CloudError::networkUnavailable()), true,
         std::nullopt, true},
        {"network with the session kept", std::make_exception_ptr(CloudError::networkUnavailable()), false,
         CloudError::vaultUnavailable(), false},
        {"keyring unavailable", std::make_exception_ptr(CloudError::vaultUnavailable()), true,
         CloudError::vaultUnavailable(), false},
        {"another sign-out running", std::make_exception_ptr(CloudError::operationInProgress()), false,
         CloudError::operationInProgress(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case starts the logout count at zero. It must be in place before
        // signedInService(), which hands it to the service.
        client = std::make_shared<ScriptedClient>();
        client->logoutFailure = c.failure;
        client->logoutClearsSession = c.clears;
        auto service = signedInService();
        const std::uint64_t generation = service->readinessGeneration();
        bool remoteIncomplete = false;
        std::optional<CloudError> error;
        // Takes everything as parameters because those are copied into the coroutine's frame,
        // whereas captures would stay in the lambda object.
        const auto outcome = [](QCoro::Task<void> task, bool* incomplete,
                                std::optional<CloudError>* failed) -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (const DesktopCloudLogoutError&) {
                *incomplete = true;
            } catch (const CloudError& e) {
                *failed = e;
            }
        };
        // Blocks until the coroutine has ended, so the pointers to the locals stay valid and both
        // results are set when the checks read them.
        QCoro::waitFor(outcome(service->signOut(), &remoteIncomplete, &error));
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(remoteIncomplete, c.remoteIncomplete);
        EXPECT_EQ(client->calls["logout"], 1);
        EXPECT_FALSE(service->readySession());
        // The generation moves on by exactly one in every case, also when the sign-out reports an
        // error.
        EXPECT_EQ(service->readinessGeneration(), generation + 1);
    }
}

TEST_F(DesktopCloudSessionTest, ARevocationHoldsOffEveryOtherOperation)
{
    auto service = signedInService();
    client->revokeGate.arm();
    const auto first = operations.start(service->revokeDevice(QStringLiteral("device-9")));
    test::turnEventLoop();
    ASSERT_TRUE(service->revocationInProgress());
    // Refused even for a different device: the hold applies to the service as a whole, not to one
    // device.
    EXPECT_EQ(run(service->revokeDevice(QStringLiteral("device-8")))->error, CloudError::operationInProgress());
    EXPECT_EQ(run(service->devices())->error, CloudError::operationInProgress());
    EXPECT_EQ(run(service->signIn())->error, CloudError::operationInProgress());
    EXPECT_EQ(client->calls["devices"], 0);
    EXPECT_EQ(client->calls["signIn"], 1) << "only the first sign-in";
    client->revokeGate.open();
    ASSERT_TRUE(test::waitUntilDone(first));
    EXPECT_TRUE(first->value) << first->failure();
    EXPECT_FALSE(service->revocationInProgress());
    EXPECT_EQ(client->calls["revokeDevice"], 1);

    // An unarmed gate, so the next revocation runs straight through to its failure.
    client->revokeGate = Gate{};
    client->revokeFailure = std::make_exception_ptr(CloudError::httpStatus(404));
    const auto failed = run(service->revokeDevice(QStringLiteral("device-9")));
    EXPECT_EQ(failed->error, CloudError::httpStatus(404));
    // The mark must be cleared on failure too; otherwise later operations would go on being
    // refused as in progress.
    EXPECT_FALSE(service->revocationInProgress());
}

TEST_F(DesktopCloudSessionTest, DeletionNeedsReadinessAndEndsTheReadySession)
{
    auto service = makeService();
    EXPECT_EQ(run(service->deleteAccount())->error, CloudError::notAuthenticated());
    EXPECT_EQ(client->calls["deleteAccount"], 0);

    service = signedInService();
    EXPECT_TRUE(run(service->deleteAccount())->value);
    EXPECT_FALSE(service->readySession());
    EXPECT_EQ(run(service->devices())->error, CloudError::notAuthenticated());

    // A deletion that failed after the client lost its session.
    client->session.reset();
    service = signedInService();
    // The client throws before it drops its session, so after this failure the service finds the
    // same session and remains ready.
    client->deleteFailure = std::make_exception_ptr(CloudError::networkUnavailable());
    const auto failed = run(service->deleteAccount());
    EXPECT_EQ(failed->error, CloudError::networkUnavailable());
    EXPECT_TRUE(service->readySession()) << "the client kept its session";
}

TEST_F(DesktopCloudSessionTest, OnlyTheGatewaysEndpointGetsTheAccountsToken)
{
    auto service = signedInService();
    // Scheme, host, port, path, query, fragment and user information all count. Port 443 written
    // out is accepted because it is the default for https, while 8443 is refused.
    const std::pair<QString, bool> cases[] = {
        {kOrigin + QStringLiteral("/v1/ai/openai/chat/completions"), true},
        {QStringLiteral("https://cloud.example.test:443/v1/ai/openai/chat/completions"), true},
        {kOrigin + QStringLiteral("/v1/ai/openai/models"), false},
        {kOrigin + QStringLiteral("/v1/ai/other"), false},
        {kOrigin + QStringLiteral("/v1/ai/openai/chat/completions?x=1"), false},
        {kOrigin + QStringLiteral("/v1/ai/openai/chat/completions#f"), false},
        {QStringLiteral("http://cloud.example.test/v1/ai/openai/chat/completions"), false},
        {QStringLiteral("https://cloud.example.test:8443/v1/ai/openai/chat/completions"), false},
        {QStringLiteral("https://evil.example.test/v1/ai/openai/chat/completions"), false},
        {QStringLiteral("https://user@cloud.example.test/v1/ai/openai/chat/completions"), false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url.toStdString());
        const auto token = run(service->officialAIAccessToken(QUrl(url)));
        if (allowed) {
            EXPECT_EQ(token->value, QStringLiteral("access-token"));
        } else {
            EXPECT_EQ(token->error, CloudError::invalidRequest());
        }
    }
    // One call for each of the two accepted URLs; the refused ones never reached the client.
    EXPECT_EQ(client->calls["aiAccessToken"], 2);
}

} // namespace
} // namespace tw
