/*
 * Drives DesktopOIDCTokenClient through code exchanges and refreshes against a scripted transport
 * and a fixed clock, and checks both the form it sends and how it judges the answer. The fixture
 * holds one configuration, transport and client; a test puts an answer on the transport first,
 * then calls exchange() or refresh(), which block until the coroutine ends. Both go through
 * settled(), so a CloudError comes back as a value to compare instead of an exception. The
 * transport also keeps the requests, so a test can read back what was sent.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/OIDCTokenClient.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QDebug>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <variant>

namespace tw {
namespace {

using test::TableTransport;
using test::TestRSAKey;

const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
const QString kTokenEndpoint = kIssuer + QStringLiteral("/protocol/openid-connect/token");
// The id token cases repeat this number of seconds as a literal, so changing it here alone would
// shift their issue and expiry times against the client's clock.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);

using Outcome = std::variant<CloudCredentials, CloudError>;

// Only CloudError is caught; an exception of another type leaves through the returned task and
// fails the waiting test. The task is taken by value, so the coroutine frame owns it for as long
// as the await lasts.
QCoro::Task<Outcome> settled(QCoro::Task<CloudCredentials> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

class OIDCTokenClientTest : public ::testing::Test {
protected:
    OIDCTokenClientTest()
        : configuration(CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer,
                                                 kIssuer + QStringLiteral("/auth"), QStringLiteral("tarnwick-native"),
                                                 QStringLiteral("tarnwick-api"),
                                                 QStringLiteral("http://127.0.0.1:4567/"))),
          transport(std::make_shared<TableTransport>()),
          client(transport, [] { return kNow; })
    {
    }

    Outcome exchange()
    {
        // 43 characters is the shortest code verifier PKCE permits. The exchange test expects the
        // same 43 letters in the form, so the two must change together.
        auto transaction = std::make_shared<OIDCAuthTransaction>(configuration, QString(43, 'v'), QStringLiteral("s"),
                                                                 QStringLiteral("n"), std::nullopt);
        return QCoro::waitFor(settled(client.exchange(QStringLiteral("the code"), transaction, QUrl(kTokenEndpoint))));
    }
    Outcome refresh()
    {
        CloudCredentials previous;
        previous.accessToken = QStringLiteral("old-access");
        // A successful refresh whose answer names no refresh token must hand this value back, and
        // it is also the value looked for in the refresh form.
        previous.refreshToken = QStringLiteral("old-refresh");
        return QCoro::waitFor(settled(client.refresh(previous, configuration, QUrl(kTokenEndpoint))));
    }

    static Json answer()
    {
        // Valid for both grants as it stands, so a case only has to spoil one member. It carries
        // no id_token, which is why the plain exchange expects idToken to be unset.
        return Json{{"access_token", "access"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                    {"refresh_token", "refresh"}};
    }

    CloudConfiguration configuration;
    std::shared_ptr<TableTransport> transport;
    // Must stay below transport: members are built in declaration order, and the client's
    // constructor is given the transport pointer.
    DesktopOIDCTokenClient client;
};

TEST_F(OIDCTokenClientTest, ExchangeSendsAPublicClientsCodeGrant)
{
    transport->answer(kTokenEndpoint, answer());
    const Outcome outcome = exchange();
    // GoogleTest evaluates the streamed part only when the assertion fails, so
    // std::get<CloudError> does not throw when the outcome holds credentials.
    ASSERT_TRUE(std::holds_alternative<CloudCredentials>(outcome)) << std::get<CloudError>(outcome);
    const auto& credentials = std::get<CloudCredentials>(outcome);
    EXPECT_EQ(credentials.accessToken, QStringLiteral("access"));
    EXPECT_EQ(credentials.refreshToken, QStringLiteral("refresh"));
    EXPECT_FALSE(credentials.idToken);
    EXPECT_EQ(credentials.expiresAt, kNow.addSecs(3600));

    ASSERT_EQ(transport->requests().size(), 1u);
    const CloudHTTPRequest& sent = transport->requests()[0];
    EXPECT_EQ(sent.method, "POST");
    const QUrlQuery form(QString::fromLatin1(sent.body));
    EXPECT_EQ(form.queryItemValue("grant_type"), QStringLiteral("authorization_code"));
    // QUrlQuery does not read a plus sign as a space, so this passes only if the space was sent
    // percent-encoded; a body with "the+code" would come back as "the+code".
    EXPECT_EQ(form.queryItemValue("code", QUrl::FullyDecoded), QStringLiteral("the code"));
    EXPECT_EQ(form.queryItemValue("redirect_uri", QUrl::FullyDecoded), QStringLiteral("http://127.0.0.1:4567/"));
    EXPECT_EQ(form.queryItemValue("code_verifier"), QString(43, 'v'));
    EXPECT_EQ(form.queryItemValue("client_id"), QStringLiteral("tarnwick-native"));
    EXPECT_FALSE(form.hasQueryItem("scope"));
    EXPECT_FALSE(form.hasQueryItem("client_secret"));
    bool formType = false;
    for (const auto& [name, value] : sent.headers)
        formType = formType || (name == "Content-Type" && value == "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_TRUE(formType);

    QString printed;
    // The access token's value is the word "access", and the search is case-sensitive, so the
    // debug output may not contain that word even as part of a label such as "accessToken".
    QDebug(&printed) << credentials;
    EXPECT_FALSE(printed.contains(QStringLiteral("access")));
}

TEST_F(OIDCTokenClientTest, AnswersBecomeCredentialsOnlyUnderTheRules)
{
    const TestRSAKey key;
    // Starts from claims the client accepts and lets the caller alter them before signing, so a
    // refusal comes from the altered claim. Signing happens when a case's change runs, not when
    // the table is built.
    const auto idToken = [&key](const std::function<void(Json&)>& change) {
        Json claims{{"iss", kIssuer.toStdString()}, {"aud", "tarnwick-native"}, {"sub", "u"},
                    {"exp", 1767225600 + 300}, {"iat", 1767225600}};
        change(claims);
        return key.sign(Json{{"alg", "RS256"}, {"kid", "k"}}, claims).toStdString();
    };
    struct Case {
        const char* what;
        bool refreshing;
        int status;
        std::function<void(Json&)> change;
        std::optional<CloudError> error;
    };
    // Faults in the token answer itself expect invalidIdentity, while a rejected id token expects
    // identityUnavailable. The status matters as well as the error name: invalid_grant asks for a
    // new sign-in with 400, but with 500 it counts as an outage. The edges are exact: 32768 bytes
    // of access token pass and 32769 do not, and an id token whose exp equals the current second
    // has already expired.
    const std::vector<Case> cases = {
        {"plain", false, 200, [](Json&) {}, std::nullopt},
        {"lower-case bearer", false, 200, [](Json& a) { a["token_type"] = "bearer"; }, std::nullopt},
        {"mac token", false, 200, [](Json& a) { a["token_type"] = "mac"; }, CloudError::invalidIdentity()},
        {"no token type", false, 200, [](Json& a) { a.erase("token_type"); }, CloudError::invalidIdentity()},
        {"32768-byte access", false, 200, [](Json& a) { a["access_token"] = std::string(32768, 'a'); }, std::nullopt},
        {"32769-byte access", false, 200, [](Json& a) { a["access_token"] = std::string(32769, 'a'); }, CloudError::invalidIdentity()},
        {"empty access", false, 200, [](Json& a) { a["access_token"] = ""; }, CloudError::invalidIdentity()},
        {"exchange without refresh token", false, 200, [](Json& a) { a.erase("refresh_token"); }, CloudError::invalidIdentity()},
        {"refresh keeps the previous token", true, 200, [](Json& a) { a.erase("refresh_token"); }, std::nullopt},
        {"refresh with an empty token", true, 200, [](Json& a) { a["refresh_token"] = ""; }, CloudError::invalidIdentity()},
        {"no expiry", false, 200, [](Json& a) { a.erase("expires_in"); }, CloudError::invalidIdentity()},
        {"expiry as text", false, 200, [](Json& a) { a["expires_in"] = "3600"; }, CloudError::invalidIdentity()},
        {"revoked grant", true, 400, [](Json& a) { a = Json{{"error", "invalid_grant"}}; }, CloudError::reauthenticationRequired()},
        {"bad client", true, 401, [](Json& a) { a = Json{{"error", "invalid_client"}}; }, CloudError::identityUnavailable()},
        {"server error", true, 500, [](Json& a) { a = Json{{"error", "invalid_grant"}}; }, CloudError::identityUnavailable()},
        {"id token", false, 200, [&](Json& a) { a["id_token"] = idToken([](Json&) {}); }, std::nullopt},
        {"id token of another issuer", false, 200, [&](Json& a) { a["id_token"] = idToken([](Json& c) { c["iss"] = "https://other"; }); }, CloudError::identityUnavailable()},
        {"id token of another client", false, 200, [&](Json& a) { a["id_token"] = idToken([](Json& c) { c["aud"] = "x"; }); }, CloudError::identityUnavailable()},
        {"id token issued long ago", false, 200, [&](Json& a) { a["id_token"] = idToken([](Json& c) { c["iat"] = 1767225600 - 601; }); }, CloudError::identityUnavailable()},
        {"expired id token", false, 200, [&](Json& a) { a["id_token"] = idToken([](Json& c) { c["exp"] = 1767225600; }); }, CloudError::identityUnavailable()},
        {"unparseable id token", false, 200, [](Json& a) { a["id_token"] = "opaque"; }, CloudError::identityUnavailable()},
    };
    for (const Case& item : cases) {
        Json body = answer();
        item.change(body);
        // The same endpoint is answered anew for each case, before the call that reads it.
        transport->answer(kTokenEndpoint, item.status, json::serialize(body));
        const Outcome outcome = item.refreshing ? refresh() : exchange();
        if (item.error) {
            ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << item.what;
            EXPECT_EQ(std::get<CloudError>(outcome), *item.error) << item.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<CloudCredentials>(outcome)) << item.what << " " << std::get<CloudError>(outcome);
            if (item.refreshing) {
                EXPECT_EQ(std::get<CloudCredentials>(outcome).refreshToken, QStringLiteral("old-refresh")) << item.what;
            }
        }
    }
    // Ends up holding the last refresh request of the loop. If none was sent, or grant_type were
    // not the first field, the form would stay empty and the client_id and refresh_token checks
    // would fail.
    QUrlQuery form;
    for (const auto& request : transport->requests()) {
        if (request.body.startsWith("grant_type=refresh_token"))
            form = QUrlQuery(QString::fromLatin1(request.body));
    }
    EXPECT_EQ(form.queryItemValue("client_id"), QStringLiteral("tarnwick-native"));
    EXPECT_EQ(form.queryItemValue("refresh_token"), QStringLiteral("old-refresh"));
    EXPECT_FALSE(form.hasQueryItem("code_verifier"));

    // No network is identityUnavailable, not networkUnavailable.
    auto unreachable = std::make_shared<TableTransport>();
    DesktopOIDCTokenClient offline(unreachable, [] { return kNow; });
    CloudCredentials previous;
    // The access token is left unset, since a refresh works from the refresh token.
    previous.refreshToken = QStringLiteral("r");
    const Outcome down = QCoro::waitFor(settled(offline.refresh(previous, configuration, QUrl(kTokenEndpoint))));
    // Had the call returned credentials, std::get would throw and the test would still fail.
    EXPECT_EQ(std::get<CloudError>(down), CloudError::identityUnavailable());
}

} // namespace
} // namespace tw
