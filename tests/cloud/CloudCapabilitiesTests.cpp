/*
 * Checks how account requests read a capabilities answer, when credentials count as due for
 * refresh, and what goes over the wire. Parsing cases run on a table transport that hands back a
 * canned status and body, so no server is needed there. Header and time limit cases use a real TLS
 * server, started before the transport because the transport must be given the server's
 * certificate authority. Both routes pass through a helper that turns a thrown CloudError into a
 * value, which lets a test assert on success or failure in the same way.
 */
#include "cloud/CloudCapabilities.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTLSServer.h"
#include "cloud/CloudTestTokens.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <variant>

namespace tw {
namespace {

using test::TableTransport;

// Holds either the result or the CloudError, so T must not itself be CloudError: holds_alternative
// needs the type to occur exactly once.
template <class T>
using Outcome = std::variant<T, CloudError>;

// Takes the task by value so that the coroutine frame owns it across the suspension. Only
// CloudError becomes a value; another exception type still propagates through waitFor and fails
// the test.
template <class T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

// Derives the issuer and its "/auth" endpoint from the origin, so pointing the origin at the local
// TLS server moves the account paths there too. The route paths registered in the TLS tests have
// to match the realm path built here.
CloudConfiguration configurationAt(const QString& origin)
{
    const QString issuer = origin + QStringLiteral("/tarnwick-auth/realms/tarnwick");
    return CloudConfiguration::make(origin, issuer, issuer + QStringLiteral("/auth"), QStringLiteral("tarnwick-native"),
                                    QStringLiteral("tarnwick-api"), QStringLiteral("http://127.0.0.1:9/"));
}

const QString kOrigin = QStringLiteral("https://cloud.example.test");
// Built from kOrigin, which must stay declared above it: namespace-scope objects in one file are
// initialized in order of definition.
const QString kCapabilities = kOrigin + QStringLiteral("/v1/account/capabilities");

// Registers the answer under the exact capabilities URL, then blocks until the request settles.
// Each call has its own transport, so cases don't share answers.
Outcome<AccountCapabilities> capabilitiesFor(int status, const QByteArray& body)
{
    auto transport = std::make_shared<TableTransport>();
    transport->answer(kCapabilities, status, body);
    return QCoro::waitFor(settled(CloudAccountRequests::fetchCapabilities(transport, configurationAt(kOrigin),
                                                                          QStringLiteral("access-1"))));
}

TEST(AccountCapabilities, AnswersAreReadStrictlyAndMustAllowIdentityAndDevices)
{
    // The unknown key "more" is tolerated, and remoteDesktop may be false: that flag has to be
    // present, but not granted.
    const QByteArray all = R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":false,"vaultKeys":true,"more":1})";
    const auto full = capabilitiesFor(200, all);
    // The streamed std::get runs only when the assertion fails; evaluated on success it would
    // throw, since the variant then holds no CloudError.
    ASSERT_TRUE(std::holds_alternative<AccountCapabilities>(full)) << std::get<CloudError>(full);
    EXPECT_TRUE(std::get<AccountCapabilities>(full).encryptedSync);
    EXPECT_TRUE(std::get<AccountCapabilities>(full).allowsVaultKeys());

    // Unlike remoteDesktop, vaultKeys may be absent and then reads as false. A false encryptedSync
    // doesn't refuse the account either.
    const auto noVault = capabilitiesFor(
        200, R"({"identity":true,"deviceManagement":true,"encryptedSync":false,"remoteDesktop":true})");
    ASSERT_TRUE(std::holds_alternative<AccountCapabilities>(noVault));
    EXPECT_FALSE(std::get<AccountCapabilities>(noVault).vaultKeys);
    EXPECT_FALSE(std::get<AccountCapabilities>(noVault).allowsVaultKeys());

    // Some rows also pin which check wins. The 403 row carries an otherwise acceptable body, so
    // the status decides before the content. The duplicate row ends with identity true, which a
    // parser keeping the last value would accept. The oversized body is only spaces and so not
    // JSON either, yet the size error is expected.
    const struct {
        const char* name;
        int status;
        QByteArray body;
        CloudError expected;
    } refused[] = {
        {"no remoteDesktop", 200, R"({"identity":true,"deviceManagement":true,"encryptedSync":true})",
         CloudError::identityUnavailable()},
        {"devices refused", 200,
         R"({"identity":true,"deviceManagement":false,"encryptedSync":true,"remoteDesktop":true})",
         CloudError::identityUnavailable()},
        {"identity refused", 200,
         R"({"identity":false,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})",
         CloudError::identityUnavailable()},
        {"a flag as text", 200,
         R"({"identity":"true","deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})",
         CloudError::identityUnavailable()},
        {"vaultKeys as a number", 200,
         R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":1})",
         CloudError::identityUnavailable()},
        {"identity named twice", 200,
         R"({"identity":false,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"identity":true})",
         CloudError::identityUnavailable()},
        {"not JSON", 200, "nope", CloudError::identityUnavailable()},
        {"forbidden", 403, all, CloudError::httpStatus(403)},
        {"over the limit", 200, QByteArray(131073, ' '), CloudError::responseTooLarge()},
    };
    for (const auto& c : refused) {
        // Names the row in failure output. A row that yields capabilities instead of an error ends
        // the whole test at the ASSERT, while a wrong error lets the later rows run.
        SCOPED_TRACE(c.name);
        const auto outcome = capabilitiesFor(c.status, c.body);
        ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
        EXPECT_EQ(std::get<CloudError>(outcome), c.expected);
    }
}

// The boundary is inclusive: with 30 seconds left a refresh is due, with 31 it is not, and a
// credential that ended 5 seconds ago is due as well.
TEST(AccountCapabilities, CredentialsWithinThirtySecondsOfTheirEndAreRefreshedFirst)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    EXPECT_TRUE(CloudAccountRequests::needsRefresh(now.addSecs(30), now));
    EXPECT_TRUE(CloudAccountRequests::needsRefresh(now.addSecs(-5), now));
    EXPECT_FALSE(CloudAccountRequests::needsRefresh(now.addSecs(31), now));
}

class AccountRequestsTLSTest : public ::testing::Test {
protected:
    // The server starts first because a missing peer must be reported before anything depends on
    // it. Its authority is then added to the configuration before the transport is constructed
    // from it.
    void SetUp() override
    {
        if (auto missing = server.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        CloudTransportConfiguration configuration;
        configuration.extraCertificateAuthorities = {server.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(configuration);
    }

    // Declared before the transport, so the fixture drops its reference to the transport before
    // the server is destroyed.
    test::CloudTestTLSServer server;
    std::shared_ptr<URLSessionCloudTransport> transport;
};

TEST_F(AccountRequestsTLSTest, BothRequestsCarryTheBearerTokenAndTheirHeaders)
{
    const auto configuration = configurationAt(server.origin());
    test::TLSRoute capabilities;
    capabilities.body = R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})";
    server.setRoute("GET", "/v1/account/capabilities", capabilities);
    // A 401 here comes back as an ordinary response, whereas a refused status on the capabilities
    // request becomes an httpStatus error.
    test::TLSRoute userinfo;
    userinfo.status = 401;
    userinfo.body = "{}";
    server.setRoute("GET", "/tarnwick-auth/realms/tarnwick/userinfo", userinfo);

    const auto checked = QCoro::waitFor(
        settled(CloudAccountRequests::fetchCapabilities(transport, configuration, QStringLiteral("access-1"))));
    ASSERT_TRUE(std::holds_alternative<AccountCapabilities>(checked)) << std::get<CloudError>(checked);
    const auto answered = QCoro::waitFor(
        settled(CloudAccountRequests::fetchUserinfo(transport, configuration, QStringLiteral("access-2"))));
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(answered)) << std::get<CloudError>(answered);
    EXPECT_EQ(std::get<CloudHTTPResponse>(answered).statusCode, 401) << "the status is the caller's to judge";

    // Stops before indexing if a request is missing, and also shows that the 401 caused no second
    // attempt. The two calls use different tokens, so a header carried over from the first would
    // be noticed.
    ASSERT_EQ(server.requests().size(), 2);
    const auto& first = server.requests()[0];
    EXPECT_EQ(first.headers.value("authorization"), QByteArray("Bearer access-1"));
    EXPECT_EQ(first.headers.value("accept"), QByteArray("application/json"));
    const auto& second = server.requests()[1];
    EXPECT_EQ(second.path, QByteArray("/tarnwick-auth/realms/tarnwick/userinfo"));
    EXPECT_EQ(second.headers.value("authorization"), QByteArray("Bearer access-2"));
    EXPECT_EQ(second.headers.value("cache-control"), QByteArray("no-store"));
}

TEST_F(AccountRequestsTLSTest, AUserinfoAnswerThatStallsEndsAtItsLimit)
{
    test::TLSRoute stalled;
    stalled.body = R"({"sub":"user-1"})";
    // The stall of 60 seconds far exceeds the 500 ms limit passed below. The elapsed bound of 50
    // seconds lies between them, leaving room for a slow machine while still proving that the
    // limit, not the server, ended the request. Running out of time is reported as
    // networkUnavailable.
    stalled.stallMs = 60000;
    server.setRoute("GET", "/tarnwick-auth/realms/tarnwick/userinfo", stalled);
    QElapsedTimer clock;
    clock.start();
    const auto outcome = QCoro::waitFor(settled(CloudAccountRequests::fetchUserinfo(
        transport, configurationAt(server.origin()), QStringLiteral("access-1"), {}, std::chrono::milliseconds(500))));
    ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
    EXPECT_EQ(std::get<CloudError>(outcome), CloudError::networkUnavailable());
    EXPECT_LT(clock.elapsed(), 50000) << "ended by its own limit, not the server's stall";
}

} // namespace
} // namespace tw
