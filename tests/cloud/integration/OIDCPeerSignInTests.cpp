/*
 * Runs the program's OpenID sign-in against a real provider process and checks what it accepts and
 * refuses. The fixture joins the loopback browser, a stub that follows the provider's pages, the
 * validator and the token client. signIn() takes an attempt as far as its tokens and reports where
 * it stopped, while validate(), refresh() and get() use those tokens afterwards. The tests change
 * one thing on the provider or the clock, such as consent, signing key, token lifetime or session,
 * and compare the resulting CloudError. Validator and token client share an adjustable clock.
 */
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/OIDCAuthTransaction.h"
#include "cloud/OIDCJWTValidator.h"
#include "cloud/OIDCTokenClient.h"
#include "support/OIDCPeerFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QDateTime>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stop_token>
#include <variant>

namespace tw {
namespace {

using test::OIDCPeerFixture;
using test::StubBrowser;

// A value or the CloudError in its place; most checks below compare that error.
template <typename T>
using Outcome = std::variant<T, CloudError>;

// Catches just CloudError. Anything else leaves the task as an exception, which roundTrip()
// handles for the browser step.
template <typename T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

// The error of an outcome, or none.
template <typename T>
std::optional<CloudError> errorOf(const Outcome<T>& outcome)
{
    // A success gives none, so comparing the result with an expected error fails as a normal test
    // expectation, where std::get would throw.
    if (std::holds_alternative<CloudError>(outcome))
        return std::get<CloudError>(outcome);
    return std::nullopt;
}

// What one browser sign-in gave: the attempt and the tokens it was exchanged
// for, or the error where it stopped.
struct SignIn {
    // Kept because validation after the sign-in needs this attempt's nonce.
    std::shared_ptr<OIDCAuthTransaction> transaction;
    // Empty when the browser step failed. It stays set when a later step fails, so a test can
    // still read the query the provider sent back.
    std::optional<QUrl> callback;
    // After a CloudError this is set and the credentials are empty; after success it is the other
    // way round. Both are empty if the browser step ended with some other exception, which
    // roundTrip() records as a test failure.
    std::optional<CloudError> error;
    std::optional<CloudCredentials> credentials;
};

// Each test gets a new provider, browser and validator, so a changed key, lifetime or consent
// setting cannot reach the next test.
class OIDCPeerSignInTest : public ::testing::Test {
protected:
    // The configuration needs the provider's addresses and the browser's callback URL, so both
    // exist before it is built.
    void SetUp() override
    {
        if (auto missing = peer.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {peer.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{peer.authority()});
        browser = std::make_unique<LoopbackDesktopOIDCBrowser>(stub->opener());
        configuration.emplace(CloudConfiguration::make(
            peer.origin(), peer.issuer(), peer.issuer() + QStringLiteral("/auth"),
            QString::fromLatin1(CloudConfiguration::nativeClientID), QString::fromLatin1(CloudConfiguration::apiAudience),
            browser->callbackURL().toString()));
        // The clock is passed as a call to now(), not as a fixed time, so a test can move it after
        // the validator has been built.
        validator = std::make_unique<OIDCJWTValidator>(*configuration, transport, [this] { return now(); },
                                                       QUrl(peer.origin()));
        tokens = std::make_unique<DesktopOIDCTokenClient>(transport, [this] { return now(); });
    }

    // Counts visited pages whose path begins with the given text. Several steps under one prefix,
    // each with its own identifier, can thus be counted together.
    int pagesUnder(const QString& path) const
    {
        int count = 0;
        for (const QUrl& page : stub->visited())
            count += page.path().startsWith(path) ? 1 : 0;
        return count;
    }

    // The offset moves the clock of the validator and the token client; the provider process keeps
    // the real time.
    QDateTime now() const { return QDateTime::currentDateTimeUtc().addSecs(clockOffsetSeconds); }

    // The browser round trip alone, ended after 60 s so that a page the stub
    // cannot follow fails the test instead of hanging it. The timer ends with
    // the round trip (a timer left running would fire into a later test).
    std::optional<QUrl> roundTrip(const QUrl& url, const QString& state, std::optional<CloudError>* error)
    {
        // The handler holds a reference to this object, so it is declared before the timer and
        // destroyed after it.
        std::stop_source deadline;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&deadline] { deadline.request_stop(); });
        limit.start(60000);
        std::optional<QUrl> callback;
        try {
            // The wait runs an event loop, so the timer can fire and request the stop, which ends
            // the wait. The state and issuer tell the browser which redirect belongs to this round
            // trip.
            const auto outcome =
                QCoro::waitFor(settled(browser->authorize(url, configuration->callbackURL(),
                                           OIDCRedirectMatch{state, configuration->issuerText()},
                                           deadline.get_token())));
            if (std::holds_alternative<CloudError>(outcome))
                *error = std::get<CloudError>(outcome);
            else
                callback = std::get<QUrl>(outcome);
        } catch (...) {
            // Reached for exceptions other than CloudError. The failure is recorded here, and the
            // caller gets neither a callback nor an error.
            ADD_FAILURE() << "the browser round trip did not reach the callback: " << stub->failure().toStdString();
        }
        return callback;
    }

    // Sign-in as the program does it: the attempt's page through the loopback
    // browser, its callback checked, the code exchanged at the discovered
    // token endpoint with the verifier, both tokens validated.
    SignIn signIn(std::shared_ptr<OIDCAuthTransaction> transaction = {},
                  std::shared_ptr<OIDCAuthTransaction> exchangeWith = {})
    {
        // With no arguments a new attempt is made and used throughout. A given exchangeWith
        // replaces the attempt for the code exchange alone, after the browser and callback steps
        // have used the first one.
        SignIn result;
        result.transaction = transaction ? transaction : std::make_shared<OIDCAuthTransaction>(*configuration, std::nullopt);
        result.callback = roundTrip(result.transaction->authorizationURL(), result.transaction->state(), &result.error);
        // roundTrip() has already written its CloudError, if there was one, into the result.
        if (!result.callback)
            return result;
        QString code;
        // acceptCallback throws directly and is no task, hence its own handler. The callback is
        // already in the result and stays there.
        try {
            code = result.transaction->acceptCallback(*result.callback);
        } catch (const CloudError& error) {
            result.error = error;
            return result;
        }
        const auto metadata = QCoro::waitFor(settled(validator->metadata()));
        if (std::holds_alternative<CloudError>(metadata)) {
            result.error = std::get<CloudError>(metadata);
            return result;
        }
        const auto exchanged = QCoro::waitFor(settled(tokens->exchange(
            code, exchangeWith ? exchangeWith : result.transaction, std::get<OIDCMetadata>(metadata).tokenEndpoint)));
        if (std::holds_alternative<CloudError>(exchanged)) {
            result.error = std::get<CloudError>(exchanged);
            return result;
        }
        // The tokens are handed back as the exchange gave them; a test calls validate() with the
        // nonce or subject it wants checked.
        result.credentials = std::get<CloudCredentials>(exchanged);
        return result;
    }

    // A sign-in is checked with its attempt's nonce; refreshed tokens are checked with the subject
    // expected from the session. An empty optional leaves that comparison without an expected
    // value.
    Outcome<OIDCValidatedIdentity> validate(const CloudCredentials& credentials, std::optional<QString> nonce,
                                            std::optional<QString> subject)
    {
        return QCoro::waitFor(
            settled(validator->validate(credentials.idToken, credentials.accessToken, std::move(nonce), std::move(subject))));
    }

    // Discovery is not wrapped, so an error there is thrown and cannot be mistaken for a refused
    // refresh, which comes back as a value.
    Outcome<CloudCredentials> refresh(const CloudCredentials& credentials)
    {
        const auto metadata = QCoro::waitFor(validator->metadata());
        return QCoro::waitFor(settled(tokens->refresh(credentials, *configuration, metadata.tokenEndpoint)));
    }

    // Fetches an address with a bearer token and accepts at most 65536 bytes. A refusal such as
    // 401 is still a response, not a CloudError.
    Outcome<CloudHTTPResponse> get(const QUrl& url, const QString& bearer)
    {
        CloudHTTPRequest request;
        request.url = url;
        request.setHeader("Authorization", "Bearer " + bearer.toUtf8());
        return QCoro::waitFor(settled(transport->send(request, 65536)));
    }

    // Destroyed last, since members go in reverse order and the ones below are its clients.
    OIDCPeerFixture peer;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<StubBrowser> stub;
    std::unique_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::optional<CloudConfiguration> configuration;
    std::unique_ptr<OIDCJWTValidator> validator;
    std::unique_ptr<DesktopOIDCTokenClient> tokens;
    // Added to the real time on each call of now(); zero leaves the clock unchanged.
    int clockOffsetSeconds = 0;
};

TEST_F(OIDCPeerSignInTest, SignsInWithPKCEAndValidatesBothTokensAgainstTheProvidersKeys)
{
    const SignIn result = signIn();
    // The streamed text is evaluated just when the assertion fails, so the empty optional is not
    // read on success. The std::get<CloudError> messages below rely on the same rule.
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_TRUE(result.credentials);
    const CloudCredentials& credentials = *result.credentials;
    EXPECT_FALSE(credentials.refreshToken.isEmpty()) << "a refresh token without prompt=consent";
    ASSERT_TRUE(credentials.idToken);

    const auto identity = validate(credentials, result.transaction->nonce(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(identity)) << std::get<CloudError>(identity);
    EXPECT_EQ(std::get<OIDCValidatedIdentity>(identity).subject, QStringLiteral("test-user"));
    // The token was issued a little earlier than this reading: after a four-second sign-in an
    // hour's lifetime reads about 3596, which lies within the bounds. The lower bound leaves 100 s
    // for a slow run.
    const qint64 lifetime = QDateTime::currentDateTimeUtc().secsTo(std::get<OIDCValidatedIdentity>(identity).expiresAt);
    EXPECT_GT(lifetime, 3500);
    EXPECT_LE(lifetime, 3600);
    EXPECT_EQ(validator->storedKeys().size(), 1u);

    // The user saw the provider's pages, then the listener's own answer.
    EXPECT_EQ(stub->openCount(), 1);
    EXPECT_EQ(stub->visited().first().path(), QStringLiteral("/tarnwick-auth/realms/tarnwick/auth"));
    EXPECT_EQ(stub->callbackStatus(), 200);
    EXPECT_FALSE(browser->isAuthorizing());
    // Two interaction steps (login, then consent), each resumed at /auth.
    EXPECT_EQ(pagesUnder(QStringLiteral("/tarnwick-auth/realms/tarnwick/interaction/")), 2);

    // The access token carries the time of the sign-in, for the service's
    // recent-authentication rule.
    const QByteArray payload =
        QByteArray::fromBase64(credentials.accessToken.section(QLatin1Char('.'), 1, 1).toLatin1(),
                               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The payload is the middle of the token's three dot-separated sections, in base64url without
    // padding.
    const Json claims = Json::parse(payload.toStdString());
    // The key's presence is tested first, because looking up a missing key in a const object is
    // not allowed.
    ASSERT_TRUE(claims.contains("auth_time") && claims["auth_time"].is_number());
    EXPECT_LE(std::abs(claims["auth_time"].get<qint64>() - QDateTime::currentSecsSinceEpoch()), 60);

    // The access token is the API's: the provider's userinfo route takes it.
    const auto userinfo = get(QUrl(peer.issuer() + QStringLiteral("/userinfo")), credentials.accessToken);
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(userinfo)) << std::get<CloudError>(userinfo);
    EXPECT_EQ(std::get<CloudHTTPResponse>(userinfo).statusCode, 200);
    EXPECT_EQ(Json::parse(std::get<CloudHTTPResponse>(userinfo).body.toStdString()).value("sub", ""), "test-user");
    QString tampered = credentials.accessToken;
    // The last character of unpadded base64url can hold spare bits, so changing it may leave the
    // decoded bytes as they were; the one before it holds six real bits. An A becomes B and any
    // other character becomes A, so the text differs in every case.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const auto refused = get(QUrl(peer.issuer() + QStringLiteral("/userinfo")), tampered);
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(refused));
    EXPECT_EQ(std::get<CloudHTTPResponse>(refused).statusCode, 401);

    // The nonce of another attempt is refused.
    EXPECT_EQ(errorOf(validate(credentials, QStringLiteral("another nonce"), std::nullopt)), CloudError::invalidIdentity());
}

TEST_F(OIDCPeerSignInTest, ACodeIsExchangedOnlyWithItsOwnVerifier)
{
    const QString state = QStringLiteral("state-of-this-attempt");
    const QString nonce = QStringLiteral("nonce-of-this-attempt");
    // The two attempts share state and nonce and differ in the 43-character string alone, so the
    // refusal can have no other cause. 43 is the shortest length PKCE allows for a verifier.
    auto attempt = std::make_shared<OIDCAuthTransaction>(*configuration, QString(43, QLatin1Char('a')), state, nonce,
                                                         std::nullopt);
    auto impostor = std::make_shared<OIDCAuthTransaction>(*configuration, QString(43, QLatin1Char('b')), state, nonce,
                                                          std::nullopt);
    // The first attempt goes through the browser and accepts the callback; the second is presented
    // at the token endpoint with the first one's code.
    const SignIn result = signIn(attempt, impostor);
    // The callback must be present, which shows that the refusal came after the browser step.
    ASSERT_TRUE(result.callback) << stub->failure().toStdString();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, CloudError::reauthenticationRequired());
}

TEST_F(OIDCPeerSignInTest, RefreshGivesValidTokensUntilTheGrantIsRevoked)
{
    const SignIn result = signIn();
    ASSERT_TRUE(result.credentials) << (result.error ? result.error->caseName().toStdString() : "");

    const auto refreshed = refresh(*result.credentials);
    ASSERT_TRUE(std::holds_alternative<CloudCredentials>(refreshed)) << std::get<CloudError>(refreshed);
    const CloudCredentials& next = std::get<CloudCredentials>(refreshed);
    // The provider must issue a new access token, not return the one it gave before.
    EXPECT_NE(next.accessToken, result.credentials->accessToken);
    EXPECT_FALSE(next.refreshToken.isEmpty());
    // No nonce is expected after a refresh, since no browser attempt stands behind it. The subject
    // takes its place as the link to the session.
    const auto identity = validate(next, std::nullopt, QStringLiteral("test-user"));
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(identity)) << std::get<CloudError>(identity);
    EXPECT_EQ(std::get<OIDCValidatedIdentity>(identity).subject, QStringLiteral("test-user"));
    // A subject other than the session's is refused.
    EXPECT_EQ(errorOf(validate(next, std::nullopt, QStringLiteral("someone-else"))), CloudError::invalidIdentity());

    // Uses the tokens from the successful refresh, so the revocation is the one thing that changed
    // before the refusal.
    peer.revoke();
    EXPECT_EQ(errorOf(refresh(next)), CloudError::reauthenticationRequired());
}

TEST_F(OIDCPeerSignInTest, RefusedConsentEndsTheSignInAsDenied)
{
    peer.denyConsent(true);
    const SignIn result = signIn();
    ASSERT_TRUE(result.callback) << stub->failure().toStdString();
    // The refusal arrives as a normal redirect with an error parameter, so the browser step itself
    // succeeds and the sign-in ends at a later one.
    EXPECT_EQ(QUrlQuery(*result.callback).queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, CloudError::authorizationDenied());
    EXPECT_FALSE(result.credentials);

    // Consent given on the next attempt: the same browser signs in.
    peer.denyConsent(false);
    const SignIn again = signIn();
    EXPECT_TRUE(again.credentials) << (again.error ? again.error->caseName().toStdString() : "");
}

TEST_F(OIDCPeerSignInTest, ANewSigningKeyIsPickedUpByTheNextValidation)
{
    const SignIn first = signIn();
    ASSERT_TRUE(first.credentials);
    // This validation makes the validator fetch and keep the first key. The counter is read after
    // it, so those fetches do not count towards the later comparison.
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(validate(*first.credentials, first.transaction->nonce(), {})));
    const int fetchesBefore = validator->fetchCount();

    const QString newKey = peer.newKey();
    const SignIn second = signIn();
    ASSERT_TRUE(second.credentials) << (second.error ? second.error->caseName().toStdString() : "");
    const auto identity = validate(*second.credentials, second.transaction->nonce(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(identity)) << std::get<CloudError>(identity);
    // The validator was not told of the change, so an increased count shows that it went back to
    // the provider by itself.
    EXPECT_GT(validator->fetchCount(), fetchesBefore);
    const auto keys = validator->storedKeys();
    // One key, not two: the fetched set replaces the stored one instead of being added to it.
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys.count(newKey)) << "the cache holds the provider's new key";
    // The old key is gone from the set: tokens it signed no longer pass.
    EXPECT_EQ(errorOf(validate(*first.credentials, first.transaction->nonce(), std::nullopt)), CloudError::invalidIdentity());
}

TEST_F(OIDCPeerSignInTest, ShortLivedTokensExpireOnTheValidatorsClock)
{
    // Set before the sign-in, so that the tokens are issued with the 60 s lifetime.
    peer.setLifetimes(60);
    const SignIn result = signIn();
    ASSERT_TRUE(result.credentials);
    // Read with the real clock while the offset is still zero; up to about ten seconds may have
    // passed since the tokens were issued.
    const qint64 lifetime = QDateTime::currentDateTimeUtc().secsTo(result.credentials->expiresAt);
    EXPECT_GT(lifetime, 50);
    EXPECT_LE(lifetime, 60);
    // The same tokens pass first, so the later refusal is due to the moved clock alone.
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(validate(*result.credentials, result.transaction->nonce(), {})));

    // Past the expiry and the clock allowance the same tokens are refused.
    clockOffsetSeconds = 60 + OIDCJWTValidator::clockAllowanceSeconds + 5;
    EXPECT_EQ(errorOf(validate(*result.credentials, result.transaction->nonce(), std::nullopt)), CloudError::invalidIdentity());
}

TEST_F(OIDCPeerSignInTest, LogoutEndsTheProviderSessionAndItsRefreshToken)
{
    const SignIn result = signIn();
    ASSERT_TRUE(result.credentials);
    const auto metadata = QCoro::waitFor(validator->metadata());
    ASSERT_TRUE(metadata.endSessionEndpoint);

    QUrl logout = *metadata.endSessionEndpoint;
    QUrlQuery query;
    // The ID token tells the provider which session is to end.
    query.addQueryItem(QStringLiteral("id_token_hint"), *result.credentials->idToken);
    query.addQueryItem(QStringLiteral("post_logout_redirect_uri"), configuration->callbackText());
    query.addQueryItem(QStringLiteral("state"), QStringLiteral("logout-state"));
    logout.setQuery(query);
    std::optional<CloudError> error;
    // The logout uses the same loopback callback as a sign-in. Its own state value lets the
    // browser recognise the redirect, and no code is exchanged afterwards.
    const auto callback = roundTrip(logout, QStringLiteral("logout-state"), &error);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(callback) << stub->failure().toStdString();
    EXPECT_EQ(QUrlQuery(*callback).queryItemValue(QStringLiteral("state")), QStringLiteral("logout-state"));
    // The provider's confirmation form was submitted.
    EXPECT_EQ(pagesUnder(QStringLiteral("/tarnwick-auth/realms/tarnwick/session/end/confirm")), 1);

    // These tokens have not expired, so the refusal shows that the refresh token ended with the
    // session.
    EXPECT_EQ(errorOf(refresh(*result.credentials)), CloudError::reauthenticationRequired());

    // The next sign-in starts at the login step again.
    const SignIn again = signIn();
    ASSERT_TRUE(again.credentials) << (again.error ? again.error->caseName().toStdString() : "");
}

TEST_F(OIDCPeerSignInTest, EndedSessionsLeaveTheRefreshTokenBoundToThem)
{
    const SignIn result = signIn();
    ASSERT_TRUE(result.credentials);
    // Ends the sessions on the provider's side, without the browser or a logout page, and the
    // refresh must be refused just as after a logout.
    peer.endSessions();
    EXPECT_EQ(errorOf(refresh(*result.credentials)), CloudError::reauthenticationRequired());
    // The same browser, validator and token client are used again, so a refused refresh must leave
    // them able to complete a new sign-in.
    const SignIn again = signIn();
    EXPECT_TRUE(again.credentials) << (again.error ? again.error->caseName().toStdString() : "");
}

} // namespace
} // namespace tw
