#include "cloud/CloudConfiguration.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/OfficialCloudEndpoints.h"
#include "foundation/Error.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <variant>

namespace tw {
namespace {

using test::TableTransport;

const QString kBase = QStringLiteral("https://cloud.example.test");
const QString kIssuer = kBase + QStringLiteral("/tarnwick-auth/realms/tarnwick");
const QString kDiscovery = kIssuer + QStringLiteral("/.well-known/openid-configuration");

// Gives the API issuer and the web issuer the same URL, both under the base. A test that needs
// them to differ has to build OfficialCloudEndpoints itself, as the test authority cases do.
OfficialCloudEndpoints endpoints(const QString& base = kBase)
{
    const QString issuer = base + QStringLiteral("/tarnwick-auth/realms/tarnwick");
    return OfficialCloudEndpoints{QUrl(base), QUrl(issuer), QUrl(issuer)};
}

// Lists more than the client needs, such as the plain challenge method, the client_credentials
// grant and the email scope, so accepting this document also shows that extra entries do no harm.
// It names four scopes, and the scope limit tests count on that number.
Json officialDocument()
{
    const std::string realm = kIssuer.toStdString();
    return Json{
        {"issuer", realm},
        {"authorization_endpoint", realm + "/protocol/openid-connect/auth"},
        {"token_endpoint", realm + "/protocol/openid-connect/token"},
        {"jwks_uri", realm + "/protocol/openid-connect/certs"},
        {"end_session_endpoint", realm + "/protocol/openid-connect/logout"},
        {"response_types_supported", Json::array({"code", "id_token"})},
        {"grant_types_supported", Json::array({"authorization_code", "refresh_token", "client_credentials"})},
        {"code_challenge_methods_supported", Json::array({"plain", "S256"})},
        {"id_token_signing_alg_values_supported", Json::array({"RS256"})},
        {"scopes_supported", Json::array({"openid", "profile", "offline_access", "email"})},
    };
}

using Outcome = std::variant<std::monostate, CloudConfiguration, CloudError>;

// Returns a configuration or a CloudError and never the monostate, which only gives Outcome an
// empty default state. Exceptions of other types pass through to the waiting test.
QCoro::Task<Outcome> settledConfiguration(QCoro::Task<CloudConfiguration> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

// The discovery answer must be on the transport before this is called, because the wait covers the
// fetch too. The defaults are an accepted loopback callback and endpoints matching
// officialDocument().
Outcome configure(const std::shared_ptr<TableTransport>& transport, const QString& callback = QStringLiteral("http://127.0.0.1:4711/"),
                  const OfficialCloudEndpoints& official = endpoints())
{
    return QCoro::waitFor(settledConfiguration(
        DesktopCloudOfficialFactory::officialConfiguration(QUrl(callback), transport, official)));
}

TEST(OfficialCloudCallback, OnlyTheProgramsSchemeAndAPortedLoopbackRootAreAccepted)
{
    const std::pair<const char*, bool> cases[] = {
        {"tarnwick://oidc/callback", true},
        {"tarnwick://oidc/callback/", false},
        {"http://127.0.0.1:4711/", true},
        {"http://[::1]:4711/", true},
        {"http://127.0.0.1:65535/", true},
        {"http://localhost:4711/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:0/", false},
        {"http://127.0.0.1:4711", false},
        {"http://127.0.0.1:4711/cb", false},
        {"https://127.0.0.1:4711/", false},
        {"HTTP://127.0.0.1:4711/", false},
        {"http://127.0.0.1:4711/?", false},
        {"http://127.0.0.1:4711/?a=b", false},
        {"http://127.0.0.1:4711/#f", false},
        {"http://user@127.0.0.1:4711/", false},
        {"http://user:pw@127.0.0.1:4711/", false},
        {"http://@127.0.0.1:4711/", false},
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DesktopCloudOfficialFactory::isAcceptedCallbackURL(QString::fromLatin1(text)), accepted);
    }
}

TEST(OfficialCloudCallback, ARefusedCallbackSendsNothing)
{
    auto transport = std::make_shared<TableTransport>();
    // A good document is ready, so a fetch would succeed; the count of zero at the end therefore
    // shows that the refusal came first.
    transport->answer(kDiscovery, officialDocument());
    for (const char* callback : {"http://localhost:4711/", "http://127.0.0.1/", "https://127.0.0.1:4711/"}) {
        SCOPED_TRACE(callback);
        const auto outcome = configure(transport, QString::fromLatin1(callback));
        ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
        EXPECT_EQ(std::get<CloudError>(outcome), CloudError::invalidConfiguration());
    }
    EXPECT_EQ(transport->totalRequests(), 0);
}

TEST(OfficialCloudEndpoint, MustLieOnTheOfficialHostAndPort)
{
    // Any path on the official host will do, and naming port 443 equals leaving the port out for
    // https. The host must match as a whole, so a longer name that merely begins with it is
    // refused, as are a query, a fragment or a user name.
    const std::pair<const char*, bool> cases[] = {
        {"https://cloud.example.test/any/path", true},
        {"https://cloud.example.test:443/x", true},
        {"https://cloud.example.test", true},
        {"https://cloud.example.test:8443/x", false},
        {"http://cloud.example.test/x", false},
        {"HTTPS://cloud.example.test/x", false},
        {"https://other.example.test/x", false},
        {"https://cloud.example.test.evil.test/x", false},
        {"https://cloud.example.test/x?a=b", false},
        {"https://cloud.example.test/x#f", false},
        {"https://user@cloud.example.test/x", false},
        {"not a url", false},
    };
    const auto official = endpoints();
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text);
        // officialEndpointURL takes a pointer to a JSON member, so the text is wrapped first. The
        // calls further down pass a number and a null pointer, the latter standing for a member
        // the document does not have; both yield no URL.
        const Json member = text;
        EXPECT_EQ(DesktopCloudOfficialFactory::officialEndpointURL(&member, official).has_value(), accepted);
    }
    const Json number = 5;
    EXPECT_FALSE(DesktopCloudOfficialFactory::officialEndpointURL(&number, official));
    EXPECT_FALSE(DesktopCloudOfficialFactory::officialEndpointURL(nullptr, official));
    // The prefix up to and including the slash is 27 characters, so 4096 - 27 = 4069 letters make
    // exactly 4096, which is still accepted, and one more makes 4097, which is not.
    const Json tooLong = "https://cloud.example.test/" + std::string(4096 - 27 + 1, 'a');
    const Json longest = "https://cloud.example.test/" + std::string(4096 - 27, 'a');
    EXPECT_FALSE(DesktopCloudOfficialFactory::officialEndpointURL(&tooLong, official));
    EXPECT_TRUE(DesktopCloudOfficialFactory::officialEndpointURL(&longest, official));

    // A base with its own port: endpoints must name that port.
    const auto ported = endpoints(QStringLiteral("https://127.0.0.1:8443"));
    const Json samePort = "https://127.0.0.1:8443/x";
    // Without a port, https means 443, which is not the 8443 of this base.
    const Json noPort = "https://127.0.0.1/x";
    EXPECT_TRUE(DesktopCloudOfficialFactory::officialEndpointURL(&samePort, ported));
    EXPECT_FALSE(DesktopCloudOfficialFactory::officialEndpointURL(&noPort, ported));
}

TEST(OfficialCloudEndpoint, TheAPIIssuerSettingMustNameTheRealmPathAsWritten)
{
    // The realm path is compared exactly, so a trailing slash, other capitals or another realm
    // name is refused. The port is free at this point, as the 8443 case shows, but the scheme must
    // be https.
    const std::pair<const char*, bool> cases[] = {
        {"https://cloud.example.test/tarnwick-auth/realms/tarnwick", true},
        {"https://cloud.example.test:8443/tarnwick-auth/realms/tarnwick", true},
        {"https://cloud.example.test", false},
        {"https://cloud.example.test/", false},
        {"https://cloud.example.test/tarnwick-auth/realms/tarnwick/", false},
        {"https://cloud.example.test/tarnwick-auth/realms/other", false},
        {"https://cloud.example.test/Tarnwick-Auth/realms/tarnwick", false},
        {"http://cloud.example.test/tarnwick-auth/realms/tarnwick", false},
        {"", false},
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CloudConfiguration::apiIssuerSetting(QString::fromLatin1(text)).has_value(), accepted);
    }
}

// A build with a test authority serves a deployment on loopback alone: a
// sign-in issuer elsewhere would be trusted with the test's authority's
// word for its host.
TEST(OfficialCloudEndpoint, ABuildWithATestAuthorityRefusesADeploymentOffLoopback)
{
    // Passing this text to forBuild makes the build one with a test authority; the last case
    // passes an empty array instead and may then use hosts off loopback.
    const QByteArray pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const QString realm = QString::fromLatin1(CloudConfiguration::realmPath);
    struct Case {
        const char* name;
        QString base;
        QString apiIssuer;
        QByteArray authority;
        bool served;
    };
    // The base and the API issuer are moved off loopback one at a time, so each is shown to be
    // checked by itself. The "127.0.0.1.example" case rules out a test on the beginning of the
    // host name, and the second case shows that localhost and ::1 count as loopback and may be
    // mixed.
    const std::vector<Case> cases = {
        {"loopback throughout", "https://127.0.0.1:4443", "https://127.0.0.1:4443" + realm, pem, true},
        {"localhost and ::1", "https://localhost:4443", "https://[::1]:4443" + realm, pem, true},
        {"an issuer off loopback", "https://127.0.0.1:4443", "https://accounts.example" + realm, pem, false},
        {"a base off loopback", "https://accounts.example", "https://127.0.0.1:4443" + realm, pem, false},
        {"a host that starts like loopback", "https://127.0.0.1.example", "https://127.0.0.1.example" + realm, pem,
         false},
        {"no test authority", "https://accounts.example", "https://login.example" + realm, QByteArray(), true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const QUrl base(item.base);
        // The web issuer is derived from the base, so it shares the base's host in each case and
        // only the API issuer can point elsewhere.
        QUrl webIssuer = base;
        webIssuer.setPath(realm);
        const auto served = OfficialCloudEndpoints::forBuild(
            OfficialCloudEndpoints{base, QUrl(item.apiIssuer), webIssuer}, item.authority);
        EXPECT_EQ(served.has_value(), item.served);
    }
}

TEST(OfficialCloudEndpoint, TheAIGatewayBaseIsTheOneTheSessionGivesItsTokenFor)
{
    // The bases cover the default port, an explicit port and a trailing slash, three forms in
    // which joining the gateway path could go differently.
    for (const QString& base : QStringList{kBase, QStringLiteral("https://127.0.0.1:8443"), kBase + u'/'}) {
        SCOPED_TRACE(base.toStdString());
        const OfficialCloudEndpoints official = endpoints(base);
        const QUrl gateway = official.aiGatewayBaseURL();
        EXPECT_TRUE(gateway.toString().endsWith(u"/v1/ai/openai")) << gateway.toString().toStdString();
        const CloudConfiguration configuration = CloudConfiguration::make(
            official.baseURL.toString(), official.apiIssuer.toString(), official.apiIssuer.toString() + "/auth",
            QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"), QStringLiteral("http://127.0.0.1:9/"));
        // The gateway address is built from the endpoints, while the session judges a request URL
        // against its configuration. The two have to agree, or the session would not recognise
        // requests made under the program's own gateway base.
        EXPECT_TRUE(DesktopCloudSession::isOfficialAIGatewayURL(
            QUrl(gateway.toString(QUrl::FullyEncoded) + QStringLiteral("/chat/completions")), configuration));
    }
}

TEST(OfficialCloudDiscovery, AnOfficialDocumentMakesTheConfiguration)
{
    auto transport = std::make_shared<TableTransport>();
    Json document = officialDocument();
    // The authorization endpoint is taken as the document names it.
    document["authorization_endpoint"] = kBase.toStdString() + "/elsewhere/auth";
    transport->answer(kDiscovery, document);
    const auto outcome = configure(transport);
    ASSERT_TRUE(std::holds_alternative<CloudConfiguration>(outcome)) << std::get<CloudError>(outcome);
    const auto& configuration = std::get<CloudConfiguration>(outcome);
    EXPECT_EQ(configuration.apiURL(), QUrl(kBase));
    EXPECT_EQ(configuration.issuerText(), kIssuer);
    EXPECT_EQ(configuration.authorizationEndpoint(), QUrl(kBase + QStringLiteral("/elsewhere/auth")));
    EXPECT_EQ(configuration.clientID(), QStringLiteral("tarnwick-native"));
    EXPECT_EQ(configuration.audience(), QStringLiteral("tarnwick-api"));
    EXPECT_EQ(configuration.callbackURL(), QUrl(QStringLiteral("http://127.0.0.1:4711/")));
    EXPECT_EQ(configuration.identityBaseURL(), QUrl(kIssuer));
    // One request is the whole cost of a configuration: the other endpoints in the document are
    // checked as text, not contacted.
    ASSERT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(transport->requests()[0].method, QByteArray("GET"));

    // Nothing is cached: the next call fetches again.
    ASSERT_TRUE(std::holds_alternative<CloudConfiguration>(configure(transport)));
    EXPECT_EQ(transport->requestCount(kDiscovery), 2);
}

TEST(OfficialCloudDiscovery, DocumentsThatDoNotDescribeTheOfficialServiceAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const std::string realm = kIssuer.toStdString();
    // Each entry spoils one thing in an otherwise good document, and all of them must end in
    // invalidIdentity. Two concern the shape of the scope list: a single text containing the right
    // words is no list, and one number among the scopes refuses the list although the needed names
    // are still there.
    const Case cases[] = {
        {"issuer with a trailing slash", [realm](Json& d) { d["issuer"] = realm + "/"; }},
        {"issuer not text", [](Json& d) { d["issuer"] = 1; }},
        {"no authorization endpoint", [](Json& d) { d.erase("authorization_endpoint"); }},
        {"token endpoint on another port", [](Json& d) { d["token_endpoint"] = "https://cloud.example.test:8443/t"; }},
        {"key set over http", [](Json& d) { d["jwks_uri"] = "http://cloud.example.test/k"; }},
        {"no end-session endpoint", [](Json& d) { d.erase("end_session_endpoint"); }},
        {"end-session endpoint with a query", [](Json& d) { d["end_session_endpoint"] = "https://cloud.example.test/l?x=1"; }},
        {"no code response type", [](Json& d) { d["response_types_supported"] = Json::array({"id_token"}); }},
        {"refresh grant missing", [](Json& d) { d["grant_types_supported"] = Json::array({"authorization_code"}); }},
        {"plain PKCE only", [](Json& d) { d["code_challenge_methods_supported"] = Json::array({"plain"}); }},
        {"no RS256", [](Json& d) { d["id_token_signing_alg_values_supported"] = Json::array({"ES256"}); }},
        {"scopes not a list", [](Json& d) { d["scopes_supported"] = "openid profile offline_access"; }},
        {"scope list with a number", [](Json& d) { d["scopes_supported"].push_back(7); }},
        {"129 scopes",
         [](Json& d) {
             // The document starts with four scopes, so 125 more make 129, one above the limit.
             for (int i = 0; i < 125; ++i)
                 d["scopes_supported"].push_back(std::string("s").append(std::to_string(i)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case keeps an earlier document from answering a later one.
        auto transport = std::make_shared<TableTransport>();
        Json document = officialDocument();
        c.change(document);
        transport->answer(kDiscovery, document);
        const auto outcome = configure(transport);
        ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
        EXPECT_EQ(std::get<CloudError>(outcome), CloudError::invalidIdentity());
    }

    // 128 scopes are still read.
    auto transport = std::make_shared<TableTransport>();
    Json document = officialDocument();
    // Four scopes plus 124 make exactly 128. The assertion below guards this sum, so a scope added
    // to officialDocument() shows up there and not as a puzzling refusal.
    for (int i = 0; i < 124; ++i)
        document["scopes_supported"].push_back(std::string("s").append(std::to_string(i)));
    ASSERT_EQ(document["scopes_supported"].size(), 128u);
    transport->answer(kDiscovery, document);
    EXPECT_TRUE(std::holds_alternative<CloudConfiguration>(configure(transport)));
}

TEST(OfficialCloudDiscovery, StatusSizeAndSyntaxOfTheAnswer)
{
    // A document padded to an exact size with a member nobody reads.
    const auto padded = [](qsizetype size) {
        // Measures the document with an empty padding member, then fills that member with the
        // difference. A space takes one byte in JSON and is not escaped, so the result is bare +
        // (size - bare) = size. The size asked for must not be below the bare size, or the
        // difference would turn negative and become a huge string length.
        Json document = officialDocument();
        document["padding"] = "";
        const qsizetype bare = json::serialize(document).size();
        document["padding"] = std::string(size - bare, ' ');
        const QByteArray body = json::serialize(document);
        // An EXPECT is needed here because GoogleTest's ASSERT macros return without a value and
        // do not compile in a lambda that returns one.
        EXPECT_EQ(body.size(), size);
        return body;
    };
    const struct {
        const char* name;
        int status;
        QByteArray body;
        std::optional<CloudError> expected;
    } cases[] = {
        {"exactly at the limit", 200, padded(131072), std::nullopt},
        {"one byte over", 200, padded(131073), CloudError::responseTooLarge()},
        {"not found", 404, json::serialize(officialDocument()), CloudError::identityUnavailable()},
        {"not JSON", 200, "<html>", CloudError::invalidIdentity()},
        {"an array", 200, "[]", CloudError::invalidIdentity()},
        {"issuer named twice", 200,
         "{\"issuer\":\"x\"," + json::serialize(officialDocument()).mid(1), CloudError::invalidIdentity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<TableTransport>();
        transport->answer(kDiscovery, c.status, c.body);
        const auto outcome = configure(transport);
        if (c.expected) {
            ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
            EXPECT_EQ(std::get<CloudError>(outcome), *c.expected);
        } else {
            EXPECT_TRUE(std::holds_alternative<CloudConfiguration>(outcome)) << std::get<CloudError>(outcome);
        }
    }
}

// A browser that is never opened.
class UnusedBrowser final : public DesktopOIDCBrowser {
public:
    int opened = 0;
    QCoro::Task<QUrl> authorize(QUrl, QUrl, OIDCRedirectMatch, std::stop_token) override
    {
        ++opened;
        // The co_return below is never reached, but it makes this function a coroutine. The
        // exception is therefore kept in the task and raised where the task is awaited, not at the
        // call.
        throw CancellationError();
        co_return QUrl();
    }
    void cancel() override {}
};

// A vault that counts every call.
class CountingVault final : public CloudCredentialVault, public CloudSessionPersistence {
public:
    // One counter serves both interfaces, so a single comparison with zero covers credentials,
    // installations, sessions and removals alike.
    int calls = 0;
    // The comma operator counts the call and then returns an empty optional; the other loads do
    // the same, so this vault looks empty to its caller.
    std::optional<CloudCredentials> loadCredentials(const CloudCredentialScope&) override { return ++calls, std::nullopt; }
    void saveCredentials(const CloudCredentials&, const CloudCredentialScope&) override { ++calls; }
    void deleteCredentials(const CloudCredentialScope&) override { ++calls; }
    std::optional<DeviceInstallation> loadInstallation(const CloudAccountIdentity&) override { return ++calls, std::nullopt; }
    void saveInstallation(const DeviceInstallation&, const CloudAccountIdentity&) override { ++calls; }
    void deleteInstallation(const CloudAccountIdentity&) override { ++calls; }
    std::optional<TarnwickAccountSession> loadSession(const QUrl&) override { return ++calls, std::nullopt; }
    void saveSession(const TarnwickAccountSession&) override { ++calls; }
    std::optional<CloudSessionRemoval> pendingRemoval(const QUrl&) override { return ++calls, std::nullopt; }
    void markRemovalPending(CloudSessionRemoval, const QUrl&) override { ++calls; }
    void deleteSession(const QUrl&) override { ++calls; }
};

TEST(OfficialCloudSession, IsAssembledFromTheDocumentWithoutTouchingTheKeyring)
{
    auto transport = std::make_shared<TableTransport>();
    transport->answer(kDiscovery, officialDocument());
    auto browser = std::make_shared<UnusedBrowser>();
    auto vault = std::make_shared<CountingVault>();
    test::Operations operations;
    // The vault is passed once, though it implements both the credential vault and the session
    // persistence; supportsRestore() below depends on the factory recognising the second role.
    const auto made = operations.start(DesktopCloudSessionFactory::makeSession(
        QUrl(QStringLiteral("http://127.0.0.1:4711/")), browser, vault, transport, endpoints()));
    ASSERT_TRUE(test::waitUntilDone(made));
    ASSERT_TRUE(made->value) << made->failure();
    // Only a reference: the session stays owned by the finished operation, so made must outlive
    // its use.
    const std::unique_ptr<DesktopCloudSession>& session = *made->value;
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->requiresAccountCapabilities());
    EXPECT_TRUE(session->client().supportsRestore()) << "the vault is the session store too";
    EXPECT_EQ(session->configuration().issuerText(), kIssuer);
    // Assembling is not signing in, so there is no ready session yet.
    EXPECT_FALSE(session->readySession());
    EXPECT_TRUE(session->replicaDirectory().endsWith(QStringLiteral("/TarnwickCloudReplicas/")));
    // Checked after the queries above, so neither building the session nor asking it these
    // questions may reach the vault.
    EXPECT_EQ(vault->calls, 0);
    EXPECT_EQ(browser->opened, 0);
    EXPECT_EQ(transport->totalRequests(), 1) << "the discovery document only";

    // A refused callback makes nothing and sends nothing.
    const auto refused = operations.start(DesktopCloudSessionFactory::makeSession(
        QUrl(QStringLiteral("http://localhost:4711/")), browser, vault, transport, endpoints()));
    ASSERT_TRUE(test::waitUntilDone(refused));
    EXPECT_EQ(refused->error, CloudError::invalidConfiguration());
    // The transport is shared with the first half, so the total staying at 1 means that the
    // refused attempt added no request.
    EXPECT_EQ(transport->totalRequests(), 1);
}

} // namespace
} // namespace tw
