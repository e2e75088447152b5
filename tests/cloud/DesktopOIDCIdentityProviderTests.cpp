/*
 * Checks sign-in, token refresh and logout of DesktopOIDCIdentityProvider with a scripted browser,
 * token endpoint and HTTP table. A sign-in reads the discovery document, opens the attempt's page,
 * takes the code from the redirect, exchanges it and validates the returned tokens before it
 * yields a grant. The tokens carry real RSA signatures whose public key the table serves, so
 * validation runs in full. Without a scripted answer the browser suspends its caller, and the
 * token exchange can be held too, which is how tests place a cancel or a second call in the middle
 * of a flow.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/DesktopOIDCIdentityProvider.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <variant>

namespace tw {
namespace {

using test::TableTransport;
using test::TestRSAKey;

const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
const QString kDiscovery = kIssuer + QStringLiteral("/.well-known/openid-configuration");
const QString kAuthorize = kIssuer + QStringLiteral("/protocol/openid-connect/auth");
const QString kToken = kIssuer + QStringLiteral("/protocol/openid-connect/token");
const QString kJWKS = kIssuer + QStringLiteral("/protocol/openid-connect/certs");
const QString kEndSession = kIssuer + QStringLiteral("/protocol/openid-connect/logout");
const QString kCallback = QStringLiteral("http://127.0.0.1:9/");
// A double in seconds, so that it can go straight into the tokens' numeric claims; the clock and
// the expiry times multiply it by 1000 for milliseconds.
constexpr double kNow = 1767225600.0; // 2026-01-01T00:00:00Z

// Created on first use and then shared by all tests, so the key that signs the tokens is the same
// one that the key set publishes.
const TestRSAKey& signingKey()
{
    static const TestRSAKey key;
    return key;
}

using test::Ended;
using test::Nothing;

template <class T>
std::shared_ptr<Ended<T>> start(QCoro::Task<T> task, test::Operations& running)
{
    return running.start(std::move(task));
}
// Success of a task without a result appears as a present Nothing, so callers check value here as
// well.
inline std::shared_ptr<Ended<Nothing>> start(QCoro::Task<void> task, test::Operations& running)
{
    return running.start(std::move(task));
}

// A failed ASSERT leaves only this function; the test itself goes on to its next check.
template <class T>
void finish(const std::shared_ptr<Ended<T>>& ended)
{
    ASSERT_TRUE(test::waitUntilDone(ended)) << "the operation did not end within 60 s";
}

// Gives started operations the turns they need to reach the place where they wait; tests call it
// before they look at isWaiting() or isHolding().
void settle()
{
    test::turnEventLoop();
}

// The browser: every page is recorded; an answer scripted for the page is
// given at once, otherwise the round trip waits for the test, a cancel() or
// a stop.
class ScriptedBrowser final : public DesktopOIDCBrowser {
public:
    using Result = std::variant<QUrl, std::exception_ptr>;
    // May be left unset or return an empty optional, and in both cases the round trip waits. It
    // receives the page's URL, so an answer can be built from the state in it.
    std::function<std::optional<Result>(const QUrl&)> answer;
    // opened, callbacks and matches grow together: the same index in each belongs to the same
    // round trip.
    std::vector<QUrl> opened;
    std::vector<QUrl> callbacks;
    std::vector<OIDCRedirectMatch> matches;
    int cancelCount = 0;

    QCoro::Task<QUrl> authorize(QUrl url, QUrl callbackURL, OIDCRedirectMatch match, std::stop_token stop) override
    {
        opened.push_back(url);
        callbacks.push_back(callbackURL);
        matches.push_back(std::move(match));
        Result result;
        if (auto scripted = answer ? answer(url) : std::nullopt) {
            result = *scripted;
        } else {
            // pending_ lets the test and cancel() reach the round trip, while the local reference
            // keeps the Completion alive for the stop callback and the awaiter.
            auto done = Completion<Result>::make();
            pending_ = done;
            // If the stop was requested earlier, the callback runs right here, before the wait
            // begins. It is unregistered at the end of this block.
            std::stop_callback onStop(stop, [done] { done->finish(std::make_exception_ptr(CancellationError())); });
            Completion<Result>::Awaiter waiting{done};
            result = co_await waiting;
        }
        // Comes before the rethrow, so that isWaiting() turns false when the round trip fails as
        // well as when it succeeds.
        pending_.reset();
        if (const auto* failure = std::get_if<std::exception_ptr>(&result))
            std::rethrow_exception(*failure);
        co_return std::get<QUrl>(result);
    }

    // Counts every call, also when no page is open. pending_ stays set until authorize() resumes
    // and clears it, so isWaiting() does not change at once.
    void cancel() override
    {
        ++cancelCount;
        if (pending_)
            pending_->finish(std::make_exception_ptr(CancellationError()));
    }

    bool isWaiting() const { return pending_ != nullptr; }
    // Does nothing when no round trip is waiting.
    void complete(QUrl url)
    {
        if (pending_)
            pending_->finish(std::move(url));
    }

private:
    std::shared_ptr<Completion<Result>> pending_;
};

// Plays the token endpoint's client. Calls are counted and their endpoint recorded before a hold
// or a failure, so attempts that fail are seen too.
class ScriptedTokens final : public DesktopOIDCTokenExchanging {
public:
    // Must be set before an exchange that is meant to succeed, because it is dereferenced there;
    // refreshed has the same rule for refresh().
    std::optional<CloudCredentials> exchanged;
    std::optional<CloudCredentials> refreshed;
    // Applies to exchange() and refresh() alike, and takes precedence over their results.
    std::exception_ptr failure;
    // When set, the exchange waits for release().
    bool holdExchange = false;
    int exchangeCount = 0;
    int refreshCount = 0;
    std::vector<QUrl> endpoints;

    QCoro::Task<CloudCredentials> exchange(QString, std::shared_ptr<OIDCAuthTransaction>, QUrl tokenEndpoint,
                                           std::stop_token) override
    {
        ++exchangeCount;
        endpoints.push_back(tokenEndpoint);
        // The stop token is not observed here, so a cancel leaves the exchange held until
        // release(). That makes it possible for good tokens to arrive after the cancel.
        if (holdExchange) {
            held_ = Completion<void>::make();
            auto done = held_;
            Completion<void>::Awaiter waiting{done};
            co_await waiting;
        }
        // Checked after the hold, so a failure set while the exchange is held still takes effect.
        if (failure)
            std::rethrow_exception(failure);
        // A copy: co_return moves from what it is given.
        CloudCredentials result = *exchanged;
        co_return result;
    }

    QCoro::Task<CloudCredentials> refresh(CloudCredentials, CloudConfiguration, QUrl tokenEndpoint,
                                          std::stop_token) override
    {
        ++refreshCount;
        endpoints.push_back(tokenEndpoint);
        if (failure)
            std::rethrow_exception(failure);
        CloudCredentials result = *refreshed;
        co_return result;
    }

    // True once an exchange has actually reached its hold, since held_ is created there and not by
    // holdExchange.
    bool isHolding() const { return held_ && !held_->isFinished(); }
    void release()
    {
        if (held_)
            held_->finish();
    }

private:
    std::shared_ptr<Completion<void>> held_;
};

// Without the end-session endpoint the key is absent altogether, not present with an empty value.
Json discoveryDocument(bool withEndSession = true)
{
    Json document{{"issuer", kIssuer.toStdString()},
                  {"authorization_endpoint", kAuthorize.toStdString()},
                  {"token_endpoint", kToken.toStdString()},
                  {"jwks_uri", kJWKS.toStdString()}};
    if (withEndSession)
        document["end_session_endpoint"] = kEndSession.toStdString();
    return document;
}

// The audience and the identity base are the parts that vary: a different audience makes the
// provider refuse the configuration, a different base does not.
CloudConfiguration makeConfiguration(const QString& audience = QStringLiteral("tarnwick-api"),
                                     std::optional<QString> identityBase = std::nullopt)
{
    return CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer, kAuthorize,
                                    QStringLiteral("tarnwick-native"), audience, kCallback, identityBase);
}

class DesktopOIDCIdentityProviderTest : public ::testing::Test {
public:
    void SetUp() override
    {
        transport->answer(kDiscovery, discoveryDocument());
        // The key is published as k1, the same key ID that token() writes into its headers; that
        // is how a validator picks the key for a signature.
        transport->answer(kJWKS, Json{{"keys", Json::array({signingKey().jwk(QStringLiteral("k1"))})}});
        // The nonce matches the one in transaction(), which validation of the ID token depends on.
        // The refreshed tokens below carry none.
        tokens->exchanged = credentials(3600, 600, QStringLiteral("user-1"), QStringLiteral("the-nonce"));
        tokens->refreshed = credentials(3600, 900, QStringLiteral("user-1"), std::nullopt);
    }

    void TearDown() override
    {
        // Whatever still waits ends with the test.
        browser->cancel();
        tokens->release();
        // Both waits have been ended above, but the coroutines still need the event loop to run to
        // their end before their tasks are dropped.
        settle();
        running.clear();
    }

    // Uses the members as they are now, so a test that replaces the browser, tokens or transport
    // has to do so first. The limit is a parameter so that one test need not sit through the
    // default.
    std::unique_ptr<DesktopOIDCIdentityProvider> makeProvider(std::chrono::milliseconds logoutLimit =
                                                                  DesktopOIDCIdentityProvider::defaultLogoutRedirectLimit)
    {
        return std::make_unique<DesktopOIDCIdentityProvider>(
            configuration, browser, tokens, transport,
            [] { return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(kNow * 1000), Qt::UTC); }, std::nullopt,
            logoutLimit);
    }

    static QString token(Json claims) { return signingKey().sign(Json{{"alg", "RS256"}, {"kid", "k1"}}, claims); }

    // Tokens as the service would sign them: the answer says `answerLifetime`,
    // the access token's "exp" is `accessLifetime` away.
    static CloudCredentials credentials(int answerLifetime, int accessLifetime, const QString& subject,
                                        std::optional<QString> nonce, bool withIDToken = true)
    {
        // The ID token is addressed to the client and ends after 300 s. That does not shorten the
        // grant: with an access token of 600 s the sign-in test still expects 600 s.
        Json id{{"iss", kIssuer.toStdString()}, {"sub", subject.toStdString()}, {"aud", "tarnwick-native"},
                {"exp", kNow + 300}, {"iat", kNow}};
        if (nonce)
            id["nonce"] = nonce->toStdString();
        // The access token is addressed to the API and names the client in azp, so the two tokens
        // cannot stand in for one another.
        const Json access{{"iss", kIssuer.toStdString()}, {"sub", subject.toStdString()}, {"aud", "tarnwick-api"},
                          {"azp", "tarnwick-native"}, {"exp", kNow + accessLifetime}, {"iat", kNow}};
        CloudCredentials out;
        out.accessToken = token(access);
        out.refreshToken = QStringLiteral("refresh-1");
        if (withIDToken)
            out.idToken = token(id);
        out.expiresAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((kNow + answerLifetime) * 1000), Qt::UTC);
        return out;
    }

    // State and nonce are fixed to match callbackWithCode() and the tokens from SetUp(). Each
    // attempt needs a new transaction, because one is spent after it has been used, failed or been
    // cancelled.
    std::shared_ptr<OIDCAuthTransaction> transaction(const CloudConfiguration& with)
    {
        return std::make_shared<OIDCAuthTransaction>(with, QString(43, QLatin1Char('v')), QStringLiteral("the-state"),
                                                     QStringLiteral("the-nonce"), std::nullopt);
    }
    std::shared_ptr<OIDCAuthTransaction> transaction() { return transaction(configuration); }

    static QUrl callbackWithCode()
    {
        return QUrl(kCallback + QStringLiteral("?code=the-code&state=the-state"));
    }

    // The issuer can be varied to get a session that the provider must treat as foreign.
    static TarnwickAccountSession session(const QString& issuer = kIssuer)
    {
        return TarnwickAccountSession{QUrl(issuer), QStringLiteral("user-1"), QStringLiteral("account-1"),
                                      QStringLiteral("device-1")};
    }

    // Answers the logout page with its own state, plus `extra` query text.
    void answerLogoutWith(std::function<QString(const QString& state)> query)
    {
        // The query builder is captured by copy, since the browser keeps this function long after
        // answerLogoutWith() has returned.
        browser->answer = [query](const QUrl& url) -> std::optional<ScriptedBrowser::Result> {
            const QString state = QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
            return QUrl(kCallback + query(state));
        };
    }

    CloudConfiguration configuration = makeConfiguration();
    std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
    std::shared_ptr<ScriptedTokens> tokens = std::make_shared<ScriptedTokens>();
    std::shared_ptr<TableTransport> transport = std::make_shared<TableTransport>();
    // Declared last and so destroyed first, before the browser and tokens that its operations use.
    test::Operations running;
};

TEST_F(DesktopOIDCIdentityProviderTest, SignInReturnsAGrantOfTheValidatedSubjectExpiringAtTheEarlierTime)
{
    auto provider = makeProvider();
    browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
    const auto attempt = transaction();
    const auto ended = start(provider->authorize(attempt), running);
    finish(ended);
    ASSERT_TRUE(ended->value) << (ended->error ? ended->error->caseName().toStdString() : "cancelled");
    const VerifiedOIDCGrant& grant = *ended->value;
    EXPECT_EQ(grant.identity.issuer, QUrl(kIssuer));
    EXPECT_EQ(grant.identity.subject, QStringLiteral("user-1"));
    EXPECT_EQ(grant.clientID, QStringLiteral("tarnwick-native"));
    EXPECT_EQ(grant.audience, QStringLiteral("tarnwick-api"));
    EXPECT_EQ(grant.nonce, QStringLiteral("the-nonce"));
    // The answer said 3600 s, the access token's "exp" is 600 s away.
    EXPECT_EQ(grant.credentials.expiresAt.toSecsSinceEpoch(), static_cast<qint64>(kNow + 600));
    EXPECT_EQ(grant.credentials.refreshToken, QStringLiteral("refresh-1"));
    ASSERT_EQ(browser->opened.size(), 1u);
    // The page is opened exactly as the attempt built it; the provider adds nothing to the URL.
    EXPECT_EQ(browser->opened[0], attempt->authorizationURL());
    EXPECT_EQ(browser->callbacks[0], QUrl(kCallback));
    // The browser waits for the redirect that brings the attempt's state
    // back, from this issuer.
    EXPECT_EQ(browser->matches[0].state, QStringLiteral("the-state"));
    EXPECT_EQ(browser->matches[0].issuer, configuration.issuerText());
    // The endpoint comes from the discovery document, and a single entry shows that the code was
    // exchanged once.
    EXPECT_EQ(tokens->endpoints, std::vector<QUrl>{QUrl(kToken)});
    EXPECT_TRUE(attempt->accepted());
    EXPECT_FALSE(provider->isSigningIn());
}

TEST_F(DesktopOIDCIdentityProviderTest, ASecondSignInIsRefusedWhileTheFirstGoesOn)
{
    auto provider = makeProvider();
    const auto first = transaction();
    const auto firstEnded = start(provider->authorize(first), running);
    settle();
    ASSERT_TRUE(browser->isWaiting());

    // Kept in a variable for the check further down: acceptCallback() works on an unspent attempt
    // alone, so getting the code from it shows that the refusal did not touch it.
    const auto second = transaction();
    const auto secondEnded = start(provider->authorize(second), running);
    finish(secondEnded);
    EXPECT_EQ(secondEnded->error, CloudError::operationInProgress());
    // The refused attempt is untouched, the first goes on.
    EXPECT_EQ(second->acceptCallback(callbackWithCode()), QStringLiteral("the-code"));
    browser->complete(callbackWithCode());
    finish(firstEnded);
    EXPECT_TRUE(firstEnded->value);
}

TEST_F(DesktopOIDCIdentityProviderTest, CancelWhileTheBrowserIsOpenEndsTheSignInAndFreesTheFlight)
{
    auto provider = makeProvider();
    const auto attempt = transaction();
    const auto ended = start(provider->authorize(attempt), running);
    settle();
    ASSERT_TRUE(browser->isWaiting());

    // Asks the sign-in to end but does not wait for it. The provider stays occupied until the
    // suspended operation has resumed and returned.
    provider->cancel();
    EXPECT_EQ(browser->cancelCount, 1);
    // Before the cancelled sign-in has returned, a new one is refused.
    const auto between = start(provider->authorize(transaction()), running);
    finish(between);
    EXPECT_EQ(between->error, CloudError::operationInProgress());

    finish(ended);
    EXPECT_TRUE(ended->cancelled);
    // Freed by the operation's own return, which is why this is checked after finish() and not
    // straight after cancel().
    EXPECT_FALSE(provider->isSigningIn());
    EXPECT_THROW(attempt->acceptCallback(callbackWithCode()), CloudError) << "the attempt is spent";

    // A new sign-in on the same provider shows that the earlier cancel does not carry over to it.
    browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
    const auto after = start(provider->authorize(transaction()), running);
    finish(after);
    EXPECT_TRUE(after->value);
}

TEST_F(DesktopOIDCIdentityProviderTest, CancelDuringTheCodeExchangeDropsItsTokens)
{
    auto provider = makeProvider();
    browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
    tokens->holdExchange = true;
    const auto ended = start(provider->authorize(transaction()), running);
    settle();
    ASSERT_TRUE(tokens->isHolding());
    provider->cancel();
    // The exchange now returns valid tokens although the cancel came first. The provider has to
    // check for the cancel again after the exchange, or it would hand out a grant nobody is
    // waiting for.
    tokens->release();
    finish(ended);
    EXPECT_TRUE(ended->cancelled);
    EXPECT_EQ(tokens->exchangeCount, 1);
    EXPECT_FALSE(provider->isSigningIn());
}

TEST_F(DesktopOIDCIdentityProviderTest, SignInFailuresKeepTheirCloudErrorOrBecomeIdentityUnavailable)
{
    // arrange changes one thing in an otherwise working set-up, so the expected error can be put
    // down to that change.
    struct Case {
        const char* name;
        std::function<void(DesktopOIDCIdentityProviderTest&)> arrange;
        std::optional<CloudError> expected;
        bool browserOpened;
    };
    const Case cases[] = {
        {"discovery unreachable", [](auto& t) { t.transport->answer(kDiscovery, 503, "down"); },
         CloudError::identityUnavailable(), false},
        {"browser failure that is no CloudError",
         [](auto& t) {
             t.browser->answer = [](const QUrl&) {
                 // An exception that is no CloudError must not get out as it is; callers are given
                 // identityUnavailable instead.
                 return std::optional<ScriptedBrowser::Result>(std::make_exception_ptr(std::runtime_error("boom")));
             };
         },
         CloudError::identityUnavailable(), true},
        {"consent refused",
         [](auto& t) {
             t.browser->answer = [](const QUrl&) {
                 // The refusal carries the attempt's own state, so it counts as the answer to this
                 // attempt and becomes authorizationDenied.
                 return std::optional<ScriptedBrowser::Result>(
                     QUrl(kCallback + QStringLiteral("?error=access_denied&state=the-state")));
             };
         },
         CloudError::authorizationDenied(), true},
        {"rejected code",
         [](auto& t) {
             t.browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
             // Already a CloudError, so it must come out unchanged; the caller learns from it that
             // a new sign-in is needed.
             t.tokens->failure = std::make_exception_ptr(CloudError::reauthenticationRequired());
         },
         CloudError::reauthenticationRequired(), true},
        {"answer without an ID token",
         [](auto& t) {
             t.browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
             t.tokens->exchanged = credentials(3600, 600, QStringLiteral("user-1"), QStringLiteral("the-nonce"), false);
         },
         CloudError::invalidIdentity(), true},
        {"ID token for another nonce",
         [](auto& t) {
             t.browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
             // Signature, subject and lifetimes are as in the working case; the nonce alone ties
             // the token to a different attempt.
             t.tokens->exchanged = credentials(3600, 600, QStringLiteral("user-1"), QStringLiteral("other"));
         },
         CloudError::invalidIdentity(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, since recorded pages and a scripted failure would otherwise
        // carry over. They are set up before arrange() alters them and before makeProvider() takes
        // them.
        browser = std::make_shared<ScriptedBrowser>();
        tokens = std::make_shared<ScriptedTokens>();
        tokens->exchanged = credentials(3600, 600, QStringLiteral("user-1"), QStringLiteral("the-nonce"));
        transport = std::make_shared<TableTransport>();
        transport->answer(kDiscovery, discoveryDocument());
        transport->answer(kJWKS, Json{{"keys", Json::array({signingKey().jwk(QStringLiteral("k1"))})}});
        c.arrange(*this);
        auto provider = makeProvider();
        const auto attempt = transaction();
        const auto ended = start(provider->authorize(attempt), running);
        finish(ended);
        EXPECT_EQ(ended->error, c.expected);
        EXPECT_EQ(!browser->opened.empty(), c.browserOpened);
        EXPECT_FALSE(provider->isSigningIn()) << "a failed sign-in leaves no flight";
        // Holds for the discovery case too, where no page was ever opened.
        EXPECT_THROW(attempt->acceptCallback(callbackWithCode()), CloudError) << "the attempt is spent";
    }
}

TEST_F(DesktopOIDCIdentityProviderTest, EveryInputMustCarryTheProvidersConfigurationButItsDocumentBase)
{
    auto provider = makeProvider();
    browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };

    const auto otherAudience = transaction(makeConfiguration(QStringLiteral("other-api")));
    const auto refused = start(provider->authorize(otherAudience), running);
    finish(refused);
    EXPECT_EQ(refused->error, CloudError::invalidConfiguration());
    // The configuration is compared before the discovery document is requested, so a mismatch
    // costs no network traffic.
    EXPECT_EQ(transport->totalRequests(), 0) << "nothing is fetched";
    EXPECT_EQ(otherAudience->acceptCallback(callbackWithCode()), QStringLiteral("the-code")) << "left as it was";

    // Same issuer, client and audience as the provider's configuration, but another identity base,
    // which the comparison passes over.
    const auto otherBase = transaction(makeConfiguration(QStringLiteral("tarnwick-api"),
                                                         QStringLiteral("https://id.example.test/elsewhere")));
    const auto accepted = start(provider->authorize(otherBase), running);
    finish(accepted);
    EXPECT_TRUE(accepted->value);

    // The refresh and the logout follow the same rule as the sign-in: a configuration with a
    // different audience is refused.
    const auto refresh = start(provider->refresh(*tokens->exchanged, session(), makeConfiguration(QStringLiteral("x"))),
                               running);
    const auto logout =
        start((provider->logout(session(), std::nullopt, makeConfiguration(QStringLiteral("x")))), running);
    finish(refresh);
    finish(logout);
    EXPECT_EQ(refresh->error, CloudError::invalidConfiguration());
    EXPECT_EQ(logout->error, CloudError::invalidConfiguration());
}

TEST_F(DesktopOIDCIdentityProviderTest, RefreshValidatesTheNewTokensForTheSessionsSubject)
{
    auto provider = makeProvider();
    CloudCredentials current = *tokens->exchanged;
    current.refreshToken = QStringLiteral("refresh-old");
    tokens->refreshed->refreshToken.clear(); // the token endpoint sent none
    const auto ended = start(provider->refresh(current, session(), configuration), running);
    finish(ended);
    ASSERT_TRUE(ended->value) << (ended->error ? ended->error->caseName().toStdString() : "cancelled");
    // When the answer brings no refresh token the current one is carried over; otherwise the next
    // refresh would have nothing to send.
    EXPECT_EQ(ended->value->credentials.refreshToken, QStringLiteral("refresh-old"));
    // The earlier time wins here as at sign-in: the answer says 3600 s, the access token 900 s, so
    // the grant ends after 900 s.
    EXPECT_EQ(ended->value->credentials.expiresAt.toSecsSinceEpoch(), static_cast<qint64>(kNow + 900));
    // These tokens have no nonce, because no authorization request preceded them, and the grant
    // leaves it empty.
    EXPECT_FALSE(ended->value->nonce);

    // Tokens of another subject are refused.
    tokens->refreshed = credentials(3600, 900, QStringLiteral("user-2"), std::nullopt);
    const auto other = start(provider->refresh(current, session(), configuration), running);
    finish(other);
    EXPECT_EQ(other->error, CloudError::invalidIdentity());

    // A session of another issuer text is refused before any request.
    const int before = transport->totalRequests();
    const int refreshesBefore = tokens->refreshCount;
    // The issuer differs by one trailing slash. Issuers are compared as exact text, so that is
    // already a different one.
    const auto foreign = start(provider->refresh(current, session(kIssuer + QStringLiteral("/")), configuration), running);
    finish(foreign);
    EXPECT_EQ(foreign->error, CloudError::invalidIdentity());
    EXPECT_EQ(transport->totalRequests(), before);
    // Together with the unchanged request total, this shows that the refresh token was not sent
    // anywhere for the foreign session.
    EXPECT_EQ(tokens->refreshCount, refreshesBefore);

    // A revoked grant passes through as it is.
    tokens->failure = std::make_exception_ptr(CloudError::reauthenticationRequired());
    const auto revoked = start(provider->refresh(current, session(), configuration), running);
    finish(revoked);
    EXPECT_EQ(revoked->error, CloudError::reauthenticationRequired());
}

TEST_F(DesktopOIDCIdentityProviderTest, LogoutSendsTheStateWithoutTheIDTokenAndAcceptsOnlyItsOwnReturn)
{
    auto provider = makeProvider();
    // Returns the state read from the logout page itself, the one redirect that the provider
    // accepts.
    answerLogoutWith([](const QString& state) -> QString { return QStringLiteral("?state=") + state; });
    const auto ended = start((provider->logout(session(), *tokens->exchanged, configuration)), running);
    finish(ended);
    EXPECT_TRUE(ended->value) << (ended->error ? ended->error->caseName().toStdString() : "cancelled");
    ASSERT_EQ(browser->opened.size(), 1u);
    const QUrl page = browser->opened[0];
    EXPECT_EQ(page.adjusted(QUrl::RemoveQuery), QUrl(kEndSession));
    const auto items = QUrlQuery(page).queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0], qMakePair(QStringLiteral("client_id"), QStringLiteral("tarnwick-native")));
    EXPECT_EQ(items[1], qMakePair(QStringLiteral("post_logout_redirect_uri"), kCallback));
    EXPECT_EQ(items[2].first, QStringLiteral("state"));
    // Two UUID texts of 36 characters each, written one after the other.
    EXPECT_EQ(items[2].second.size(), 72);
    EXPECT_EQ(browser->matches[0].state, items[2].second) << "only the logout's own return ends the wait";
    // The page goes to another program (the browser): the ID token is in
    // none of its URL, in no encoding.
    // (A whole URL has no fully decoded form: the query is checked decoded.)
    for (const QString& written : {page.toString(QUrl::FullyEncoded), page.toString(QUrl::PrettyDecoded),
                                   page.query(QUrl::FullyDecoded)}) {
        ASSERT_FALSE(written.isEmpty());
        EXPECT_FALSE(written.contains(*tokens->exchanged->idToken));
    }

    // The same without an ID token; every logout has a new state.
    CloudCredentials withoutID = *tokens->exchanged;
    withoutID.idToken.reset();
    // No session is given, yet the credentials alone are enough for a logout page to be opened.
    const auto second = start((provider->logout(std::nullopt, withoutID, configuration)), running);
    finish(second);
    EXPECT_TRUE(second->value);
    ASSERT_EQ(browser->opened.size(), 2u);
    const auto secondItems = QUrlQuery(browser->opened[1]).queryItems(QUrl::FullyDecoded);
    EXPECT_EQ(secondItems.size(), 3);
    EXPECT_NE(secondItems[2].second, items[2].second);

    // The return must consist of the callback address and the state, nothing more. The correct
    // state with an added item or a fragment is refused just like a wrong one.
    const std::pair<const char*, std::function<QString(const QString&)>> wrongReturns[] = {
        {"another state", [](const QString&) -> QString { return QStringLiteral("?state=other"); }},
        {"one more item", [](const QString& s) -> QString { return QStringLiteral("?state=") + s + QStringLiteral("&x=1"); }},
        {"a fragment", [](const QString& s) -> QString { return QStringLiteral("?state=") + s + QStringLiteral("#f"); }},
        {"no query", [](const QString&) -> QString { return QString(); }},
    };
    for (const auto& [name, query] : wrongReturns) {
        SCOPED_TRACE(name);
        answerLogoutWith(query);
        const auto wrong = start((provider->logout(session(), *tokens->exchanged, configuration)), running);
        finish(wrong);
        EXPECT_EQ(wrong->error, CloudError::invalidCallback());
    }
    browser->answer = [](const QUrl&) {
        return std::optional<ScriptedBrowser::Result>(QUrl(QStringLiteral("http://127.0.0.1:10/?state=x")));
    };
    const auto otherPort = start((provider->logout(session(), *tokens->exchanged, configuration)), running);
    finish(otherPort);
    EXPECT_EQ(otherPort->error, CloudError::invalidCallback());
}

TEST_F(DesktopOIDCIdentityProviderTest, LogoutWithNothingToEndSendsNothingButStillCancelsASignIn)
{
    auto provider = makeProvider();
    const auto signIn = start(provider->authorize(transaction()), running);
    settle();
    ASSERT_TRUE(browser->isWaiting());
    // Taken after the sign-in has fetched what it needs, so any request made by the logout would
    // show up as a difference.
    const int requests = transport->totalRequests();
    // With neither a session nor credentials there is no page to open, but the sign-in in flight
    // is still cancelled, and the logout itself succeeds.
    const auto logout = start((provider->logout(std::nullopt, std::nullopt, configuration)), running);
    finish(logout);
    finish(signIn);
    EXPECT_TRUE(logout->value);
    EXPECT_TRUE(signIn->cancelled);
    EXPECT_EQ(browser->opened.size(), 1u) << "only the sign-in's page";
    EXPECT_EQ(transport->totalRequests(), requests);
}

TEST_F(DesktopOIDCIdentityProviderTest, LogoutWithoutAnEndSessionEndpointFailsBeforeTheBrowser)
{
    // Set before the provider exists, so the first discovery document it reads already lacks the
    // endpoint.
    transport->answer(kDiscovery, discoveryDocument(false));
    auto provider = makeProvider();
    const auto ended = start((provider->logout(session(), std::nullopt, configuration)), running);
    finish(ended);
    EXPECT_EQ(ended->error, CloudError::identityUnavailable());
    // An empty record shows that the logout ended before any page was opened.
    EXPECT_TRUE(browser->opened.empty());
}

TEST_F(DesktopOIDCIdentityProviderTest, ALogoutPageThatNeverReturnsEndsAtItsLimitAndFreesTheBrowser)
{
    // The browser has no scripted answer, so nothing but this limit of 300 ms ends the page. The
    // provider then stops the round trip through the stop token given to the browser.
    auto provider = makeProvider(std::chrono::milliseconds(300));
    const auto ended = start((provider->logout(session(), *tokens->exchanged, configuration)), running);
    finish(ended);
    EXPECT_EQ(ended->error, CloudError::identityUnavailable());
    EXPECT_FALSE(browser->isWaiting()) << "the round trip was stopped";

    // A sign-in afterwards is not refused.
    browser->answer = [](const QUrl&) { return std::optional<ScriptedBrowser::Result>(callbackWithCode()); };
    const auto signIn = start(provider->authorize(transaction()), running);
    finish(signIn);
    EXPECT_TRUE(signIn->value);
}

TEST_F(DesktopOIDCIdentityProviderTest, ACancelDuringTheLogoutPageIsACancellationNotATimeout)
{
    auto provider = makeProvider();
    const auto ended = start((provider->logout(session(), std::nullopt, configuration)), running);
    settle();
    ASSERT_TRUE(browser->isWaiting());
    // The browser ends with a CancellationError both when it is cancelled and when it is stopped
    // at the limit, so the provider itself must tell the two apart: cancelled here,
    // identityUnavailable at the limit.
    provider->cancel();
    finish(ended);
    EXPECT_TRUE(ended->cancelled);
}

TEST(DesktopOIDCIdentityProviderLogoutState, IsTwoUUIDTextsAndNewEachTime)
{
    const QString a = DesktopOIDCIdentityProvider::makeLogoutState();
    const QString b = DesktopOIDCIdentityProvider::makeLogoutState();
    EXPECT_EQ(a.size(), 72);
    // QUuid::fromString() gives a null UUID for text it cannot parse, so each half of 36
    // characters is checked to be a UUID of its own.
    EXPECT_FALSE(QUuid::fromString(a.left(36)).isNull());
    EXPECT_FALSE(QUuid::fromString(a.mid(36)).isNull());
    EXPECT_NE(a, b);
}

} // namespace
} // namespace tw
