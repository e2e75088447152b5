/*
 * Checks vault requests end to end: an account client signed in through the session factory sends
 * them to the fake cloud service, and the tests look both at the result the caller gets and at
 * what crossed the wire. SetUp signs in over a WatchedTransport and then empties its record, so a
 * test starts counting at zero. Requests go through run, which blocks until the task ends or the
 * limit passes. Lock state, clock offset and oversized answers are set on the fake before the
 * request they should affect.
 */
#include "cloud/CloudCrypto.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
const QString kVaultID = QStringLiteral("6a2f41a3-c54c-4b5b-9e5b-c8d4f0a1b2c3");
const QString kObject = QStringLiteral("/v1/vault/objects/conversation/0f8fad5b-d9cb-469f-a165-70867728950e");
constexpr int kLimitMs = 90000;

// The program's transport with a window on it: every vault request and its
// answer are kept, and the next vault request's signature can be spoiled
// on its way out, as a meddler on the network would.
class WatchedTransport final : public CloudHTTPTransport {
public:
    struct Exchange {
        CloudHTTPRequest request;
        CloudHTTPResponse response;
    };

    explicit WatchedTransport(std::shared_ptr<CloudHTTPTransport> inner) : inner_(std::move(inner)) {}

    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop) override
    {
        const bool watched = request.url.path().startsWith(QStringLiteral("/v1/vault/"));
        // One shot: the flag is cleared before sending, so a retry of the same request goes out
        // with its own signature intact.
        if (watched && spoilNextSignature) {
            spoilNextSignature = false;
            // The first character is swapped for one that surely differs: 'A' becomes 'B' and
            // anything else becomes 'A'. The length stays the same, and the header value must not
            // be empty.
            for (auto& [name, value] : request.headers)
                if (name == "X-Tarnwick-Signature")
                    value[0] = value[0] == 'A' ? 'B' : 'A';
        }
        // Copied here because the next line moves the request away, and after the spoiling so that
        // the record matches the wire.
        const CloudHTTPRequest sent = request;
        CloudHTTPResponse response = co_await inner_->send(std::move(request), maxResponseBytes, std::move(stop));
        // Recorded only once the answer is in: if the inner transport throws, nothing is added,
        // and requests in flight together are listed in the order they were answered.
        if (watched)
            exchanges.push_back(Exchange{sent, response});
        co_return response;
    }

    // Sends a request again, exactly as it went out before.
    QCoro::Task<CloudHTTPResponse> resend(CloudHTTPRequest request)
    {
        // Goes straight to the inner transport, so this request is neither spoiled nor added to
        // exchanges. The empty stop token means it can't be cancelled.
        CloudHTTPResponse response = co_await inner_->send(std::move(request), 131072, {});
        co_return response;
    }

    bool spoilNextSignature = false;
    std::vector<Exchange> exchanges;

private:
    std::shared_ptr<CloudHTTPTransport> inner_;
};

// Gives an empty string when the body is no JSON object or has no string under "error", so a
// comparison with an expected code simply fails.
QString errorCodeOf(const CloudHTTPResponse& response)
{
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error")).toString();
}

// The account service as the program makes it (DesktopCloudSessionFactory,
// which the program's account service calls), against the fake cloud service
// with the OpenID peer behind it; signed in through the loopback browser.
// Its account client's vault requests are signed by the signer the factory
// handed it.
class VaultSignedRequestsCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing peer skips the test here, before anything else is built; GoogleTest still
        // calls TearDown, which must cope with null members.
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The requests here are about signing, not statements.
        cloud.setVaultEcho(true);
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<WatchedTransport>(
            std::make_shared<URLSessionCloudTransport>(transportConfiguration));
        stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(browser->callbackURL(), browser, vault, transport,
                                                                endpoints, 20s));
        // A fatal failure in SetUp keeps the test body from running, so the tests may use service,
        // session and client without checking them.
        ASSERT_TRUE(made->value) << made->failure();
        service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(service->signIn());
        ASSERT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
        session = *signedIn->value;
        // Borrowed from the service, not owned: the pointer is good only while service lives. The
        // cast to a reference throws std::bad_cast if the session holds another kind of
        // operations.
        client = &dynamic_cast<TarnwickAccountClientOperations&>(service->client()).client();
        scope = VaultScope{session.issuer, session.subject, session.accountID.toLower(), kVaultID};
        // Drops whatever sign-in sent to the vault paths, so exchanges[0] is the test's own first
        // request.
        transport->exchanges.clear();
    }

    void TearDown() override
    {
        // The order matters: running tasks use the client, and the client is reached through the
        // service, so the tasks go first, then the pointer, then the service.
        operations.clear();
        client = nullptr;
        service.reset();
        if (browser)
            browser->cancel();
        test::turnEventLoop();
    }

    // A timeout is noted with EXPECT, since ASSERT can't be used in a function that returns a
    // value. The result is then unfinished, so callers check value or done before reading on.
    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    // A vault request through the account client, as the vault's clients
    // send them.
    std::shared_ptr<test::Ended<CloudHTTPResponse>> vaultRequest(const char* method, const QString& path,
                                                                 const QByteArray& body = {})
    {
        return run(client->sendVaultRequest(scope, method, path, body, false, false));
    }

    // A locked vault doesn't come back in error but as an exception kept in other, so it is
    // rethrown here to learn its type. A different exception gives false, as does a VaultKeyError
    // of another kind.
    template <class T>
    static bool endedLocked(const test::Ended<T>& ended)
    {
        if (!ended.other)
            return false;
        try {
            std::rethrow_exception(ended.other);
        } catch (const VaultKeyError& error) {
            return error == VaultKeyError::locked();
        } catch (...) {
        }
        return false;
    }

    FakeCloudFixture cloud;
    std::shared_ptr<WatchedTransport> transport;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountClient* client = nullptr;
    TarnwickAccountSession session;
    VaultScope scope;
    test::Operations operations;
};

TEST_F(VaultSignedRequestsCloud, EveryRequestShapeIsSignedAndAccepted)
{
    // The state without a scope: nothing stored yet.
    auto state = run(client->fetchVaultState());
    // A 404 counts as a value here, not as an error: the caller gets the response together with
    // the session.
    ASSERT_TRUE(state->value) << state->failure();
    EXPECT_EQ(state->value->first.statusCode, 404);
    EXPECT_EQ(errorCodeOf(state->value->first), QStringLiteral("vault_not_found"));
    EXPECT_EQ(state->value->second, session);

    struct Row {
        const char* method;
        QString path;
        QByteArray body;
    };
    // An object upload at its full 24 MiB.
    QByteArray upload = "{\"pad\":\"" + QByteArray(25'165'824 - 10, 'u') + "\"}";
    ASSERT_EQ(upload.size(), 25'165'824);
    // The rows vary query strings, empty and filled bodies, and the case of an ID. The echoed
    // target is compared whole, so a lost query or a lowered letter would fail the row.
    const std::vector<Row> rows{
        {"GET", QStringLiteral("/v1/vault/changes?cursor=5&limit=50"), {}},
        {"GET", QStringLiteral("/v1/vault/epochs?afterEpoch=0"), {}},
        {"POST", QStringLiteral("/v1/vault/epochs"), R"({"epoch":2})"},
        {"POST", QStringLiteral("/v1/vault/epochs/complete"), R"({"epoch":2})"},
        {"PUT", QStringLiteral("/v1/vault/devices/self/key"), R"({"key":"k"})"},
        {"GET", QStringLiteral("/v1/vault/devices/self/key-package"), {}},
        {"GET", QStringLiteral("/v1/vault/unlock-requests"), {}},
        {"POST", QStringLiteral("/v1/vault/unlock-requests"), R"({"request":1})"},
        {"GET", QStringLiteral("/v1/vault/recovery-package"), {}},
        {"PUT", QStringLiteral("/v1/vault/recovery-package"), R"({"package":"p"})"},
        {"POST", QStringLiteral("/v1/vault/members/self/recover"), R"({"recover":1})"},
        {"PUT", kObject, upload},
        {"GET", kObject, {}},
        {"DELETE", kObject, R"({"expectedRevision":1})"},
        {"POST", QStringLiteral("/v1/vault/unlock-requests/0F8FAD5B-D9CB-469F-A165-70867728950E/approve"), "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path.toStdString());
        auto sent = vaultRequest(row.method, row.path, row.body);
        ASSERT_TRUE(sent->value) << sent->failure();
        EXPECT_EQ(sent->value->statusCode, 200) << sent->value->body.left(200).toStdString();
        const QJsonObject answer = QJsonDocument::fromJson(sent->value->body).object();
        EXPECT_EQ(answer.value(QStringLiteral("accepted")), QJsonValue(true));
        EXPECT_EQ(answer.value(QStringLiteral("method")).toString(), QLatin1StringView(row.method));
        EXPECT_EQ(answer.value(QStringLiteral("target")).toString(), row.path);
        EXPECT_EQ(answer.value(QStringLiteral("bodySHA256")).toString().toLatin1(), sha256(row.body).toHex());
    }

    // The state with a scope: created, then read back.
    auto created = vaultRequest("POST", QStringLiteral("/v1/vault/state"), R"({"version":1})");
    ASSERT_TRUE(created->value) << created->failure();
    EXPECT_EQ(created->value->statusCode, 201);
    auto read = vaultRequest("GET", QStringLiteral("/v1/vault/state"));
    ASSERT_TRUE(read->value) << read->failure();
    EXPECT_EQ(read->value->statusCode, 200);
    EXPECT_EQ(QJsonDocument::fromJson(read->value->body).object(), QJsonObject({{"version", 1}}));

    // Every one went out once, signed; none was refused and sent again.
    EXPECT_EQ(transport->exchanges.size(), rows.size() + 3);
    // The expected count is 15 rows plus 3 state requests, 18 in all; one refusal with a retry
    // would make it 19 and also leave a 401 for this loop to find.
    for (const auto& exchange : transport->exchanges)
        EXPECT_NE(exchange.response.statusCode, 401) << exchange.request.url.toString().toStdString();
}

TEST_F(VaultSignedRequestsCloud, OnlyAnObjectDownloadMayBeLarge)
{
    // 200,000 bytes is well above 131,072 (128 KiB), which the control answer below passes by a
    // single byte and is refused for, yet the object arrives whole.
    cloud.oversize(QStringLiteral("GET"), kObject, 200'000, 1);
    auto object = vaultRequest("GET", kObject);
    ASSERT_TRUE(object->value) << object->failure();
    EXPECT_EQ(object->value->body.size(), 200'000);

    const QString control = QStringLiteral("/v1/vault/unlock-requests");
    cloud.oversize(QStringLiteral("GET"), control, 131'073, 1);
    auto refused = vaultRequest("GET", control);
    ASSERT_TRUE(refused->done);
    EXPECT_EQ(refused->error, CloudError::responseTooLarge()) << refused->failure();
    EXPECT_TRUE(client->session()) << "an oversized answer keeps the session";
}

TEST_F(VaultSignedRequestsCloud, ProofsTheServiceMustRefuse)
{
    // A signature spoiled on the way: refused; the program's retry with
    // fresh tokens and a fresh proof goes through.
    const QString path = QStringLiteral("/v1/vault/unlock-requests");
    transport->spoilNextSignature = true;
    auto retried = run(client->sendDeviceSignedRequest(scope, "GET", path, {}));
    ASSERT_TRUE(retried->value) << retried->failure();
    EXPECT_EQ(retried->value->statusCode, 200);
    // The exact size matters twice: it makes the index reads below valid, and it shows that one
    // retry was enough.
    ASSERT_EQ(transport->exchanges.size(), 2u);
    EXPECT_EQ(transport->exchanges[0].response.statusCode, 401);
    EXPECT_EQ(errorCodeOf(transport->exchanges[0].response), QStringLiteral("invalid_device_proof"));
    EXPECT_EQ(transport->exchanges[1].response.statusCode, 200);

    // The accepted request, sent once more as it was: its nonce was used.
    auto replayed = run(transport->resend(transport->exchanges[1].request));
    // It has to be the accepted request: the one at exchanges[0] was refused for its spoiled
    // signature and would say nothing about nonces. The 401 is a value here because resend skips
    // the account client.
    ASSERT_TRUE(replayed->value) << replayed->failure();
    EXPECT_EQ(replayed->value->statusCode, 401);
    EXPECT_EQ(errorCodeOf(*replayed->value), QStringLiteral("replayed_device_proof"));
}

TEST_F(VaultSignedRequestsCloud, AStaleSentAtIsRefused)
{
    // The service's clock ten minutes ahead of this computer's.
    cloud.setProofClockOffset(600);
    // Sign-in was finished in SetUp, before the 600 s offset was set, so the offset meets this
    // request and not the sign-in.
    auto stale = vaultRequest("GET", QStringLiteral("/v1/vault/unlock-requests"));
    ASSERT_TRUE(stale->done);
    // A refused proof counts as refused credentials: signed out.
    EXPECT_EQ(stale->error, CloudError::reauthenticationRequired()) << stale->failure();
    ASSERT_FALSE(transport->exchanges.empty());
    EXPECT_EQ(transport->exchanges.front().response.statusCode, 401);
    EXPECT_EQ(errorCodeOf(transport->exchanges.front().response), QStringLiteral("stale_device_proof"));
}

TEST_F(VaultSignedRequestsCloud, ALockedVaultIsAKeyError)
{
    cloud.setVaultLocked(true);
    auto locked = vaultRequest("GET", QStringLiteral("/v1/vault/unlock-requests"));
    ASSERT_TRUE(locked->done);
    EXPECT_TRUE(endedLocked(*locked)) << locked->failure();
    auto state = run(client->fetchVaultState());
    ASSERT_TRUE(state->done);
    EXPECT_TRUE(endedLocked(*state)) << state->failure();
    // Two calls, two exchanges: a 403 for a locked vault isn't retried, unlike the 401 for a
    // spoiled signature.
    ASSERT_EQ(transport->exchanges.size(), 2u);
    EXPECT_EQ(transport->exchanges[0].response.statusCode, 403);
    EXPECT_EQ(errorCodeOf(transport->exchanges[0].response), QStringLiteral("vault_locked"));
    // Locked is no refusal of the session: it goes on.
    EXPECT_EQ(client->session(), session);
    cloud.setVaultLocked(false);
    auto open = vaultRequest("GET", QStringLiteral("/v1/vault/unlock-requests"));
    ASSERT_TRUE(open->value) << open->failure();
    EXPECT_EQ(open->value->statusCode, 200);
}

} // namespace
} // namespace tw
