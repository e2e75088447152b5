/*
 * Checks the two steps of a sign-in that need no network: building a valid CloudConfiguration, and
 * running one OIDCAuthTransaction from authorization URL to callback. A configuration is made
 * first and handed to the transaction, which produces the URL to open and later judges the
 * redirect against its own state and issuer. Tables of inputs with expected results cover the
 * limits on both sides. The last test covers the rule that a transaction takes one callback,
 * whether that callback was right or wrong.
 */
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/OIDCAuthTransaction.h"

#include <QDebug>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

// The authorization endpoint is built from the issuer, and the callback tables reuse these values,
// so a change here moves all of them together.
const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
const QString kAuthorize = kIssuer + QStringLiteral("/protocol/openid-connect/auth");
const QString kCallback = QStringLiteral("http://127.0.0.1:53682/oidc/callback");

// A configuration that passes the checks, with the callback as the one part a test may replace.
CloudConfiguration configurationWith(const QString& callback = kCallback)
{
    return CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer, kAuthorize,
                                    QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"), callback);
}

// Turns a refusal into false, but also demands that it is invalidConfiguration. Another CloudError
// is reported as a failure here, and other exception types escape into the test.
bool accepted(const std::function<CloudConfiguration()>& make)
{
    try {
        make();
        return true;
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::invalidConfiguration());
        return false;
    }
}

TEST(CloudConfiguration, ChecksEveryURLAndTextAsWritten)
{
    struct Case {
        const char* what;
        QString api, issuer, authorize, client, audience, callback;
        std::optional<QString> identityBase;
        bool ok;
    };
    const QString api = QStringLiteral("https://cloud.example.test");
    const QString client = QStringLiteral("tarnwick-native");
    const QString audience = QStringLiteral("tarnwick-api");
    const std::vector<Case> cases = {
        {"plain", api, kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, true},
        {"api with slash", api + "/", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, true},
        {"api with path", api + "/v1", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"http api", "http://cloud.example.test", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"capital scheme", "HTTPS://cloud.example.test", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"user", "https://me@cloud.example.test", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"password", "https://me:pw@cloud.example.test", kIssuer, kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"empty query", kIssuer, kIssuer + "?", kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"empty fragment", api, kIssuer + "#", kAuthorize, client, audience, kCallback, std::nullopt, false},
        {"authorize query", api, kIssuer, kAuthorize + "?a=b", client, audience, kCallback, std::nullopt, false},
        {"client 128", api, kIssuer, kAuthorize, QString(128, 'c'), audience, kCallback, std::nullopt, true},
        {"client 129", api, kIssuer, kAuthorize, QString(129, 'c'), audience, kCallback, std::nullopt, false},
        {"client 128 bytes of UTF-8", api, kIssuer, kAuthorize, QString(64, QChar(0x00E9)), audience, kCallback, std::nullopt, true},
        {"client 130 bytes of UTF-8", api, kIssuer, kAuthorize, QString(65, QChar(0x00E9)), audience, kCallback, std::nullopt, false},
        {"empty audience", api, kIssuer, kAuthorize, client, QString(), kCallback, std::nullopt, false},
        {"application callback", api, kIssuer, kAuthorize, client, audience, "tarnwick://oidc/callback", std::nullopt, true},
        {"loopback v6", api, kIssuer, kAuthorize, client, audience, "http://[::1]:9000/cb", std::nullopt, true},
        {"loopback any path", api, kIssuer, kAuthorize, client, audience, "http://127.0.0.1/", std::nullopt, true},
        {"localhost", api, kIssuer, kAuthorize, client, audience, "http://localhost:9000/cb", std::nullopt, false},
        {"other http host", api, kIssuer, kAuthorize, client, audience, "http://10.0.0.1/cb", std::nullopt, false},
        {"https callback", api, kIssuer, kAuthorize, client, audience, "https://cloud.example.test/cb", std::nullopt, true},
        {"javascript", api, kIssuer, kAuthorize, client, audience, "javascript://x/alert", std::nullopt, false},
        {"data", api, kIssuer, kAuthorize, client, audience, "data://x/y", std::nullopt, false},
        {"file", api, kIssuer, kAuthorize, client, audience, "file://host/etc", std::nullopt, false},
        {"custom without host", api, kIssuer, kAuthorize, client, audience, "tarnwick:/oidc/callback", std::nullopt, false},
        {"callback query", api, kIssuer, kAuthorize, client, audience, kCallback + "?x=1", std::nullopt, false},
        {"callback fragment", api, kIssuer, kAuthorize, client, audience, "tarnwick://oidc/callback#", std::nullopt, false},
        {"bad identity base", api, kIssuer, kAuthorize, client, audience, kCallback, QStringLiteral("http://id.example.test"), false},
        {"identity base", api, kIssuer, kAuthorize, client, audience, kCallback, QStringLiteral("https://id2.example.test/base"), true},
    };
    for (const Case& item : cases) {
        const bool ok = accepted([&] {
            return CloudConfiguration::make(item.api, item.issuer, item.authorize, item.client, item.audience,
                                            item.callback, item.identityBase);
        });
        // The row's label goes into the message, since the loop alone would not show which case
        // failed.
        EXPECT_EQ(ok, item.ok) << item.what;
    }
    const CloudConfiguration plain = configurationWith();
    EXPECT_EQ(plain.identityBaseURL(), plain.issuer()) << "without an identity base it is the issuer";
}

TEST(OIDCAuthTransaction, AuthorizationURLCarriesTheFlowsParameters)
{
    const CloudConfiguration configuration = configurationWith();
    // A fixed verifier makes the challenge predictable: it is the SHA-256 of the verifier in
    // base64url without padding, so 32 bytes become 43 characters.
    const QString verifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    const OIDCAuthTransaction withAge(configuration, verifier, QStringLiteral("st"), QStringLiteral("nn"), 300);
    const QString query = withAge.authorizationURL().query(QUrl::FullyEncoded);
    // Compares the whole string, which fixes the order and the escaping as well as the values:
    // spaces in the scope become %20, while the colon and slashes of the redirect URI stay as they
    // are.
    EXPECT_EQ(query, QStringLiteral("response_type=code&client_id=tarnwick-native&redirect_uri=http://127.0.0.1:53682/"
                                    "oidc/callback&scope=openid%20profile%20offline_access&state=st&nonce=nn&"
                                    "code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&"
                                    "code_challenge_method=S256&max_age=300"));
    EXPECT_EQ(withAge.authorizationURL().path(), QUrl(kAuthorize).path());

    // Without a maximum age the item is left out altogether. That differs from 0, which is a valid
    // age of its own.
    const OIDCAuthTransaction withoutAge(configuration, verifier, QStringLiteral("st"), QStringLiteral("nn"), std::nullopt);
    EXPECT_FALSE(QUrlQuery(withoutAge.authorizationURL()).hasQueryItem(QStringLiteral("max_age")));

    // With no secrets given, the transaction draws its own. The 43 characters are 32 bytes in
    // unpadded base64url and also the shortest verifier the next test finds accepted.
    const OIDCAuthTransaction drawn(configuration, std::nullopt);
    for (const QString& secret : {drawn.codeVerifier(), drawn.nonce()}) {
        EXPECT_EQ(secret.size(), 43);
        EXPECT_FALSE(hasNonBase64URLCharacter(secret));
    }
    EXPECT_NE(drawn.codeVerifier(), drawn.nonce());
    QString printed;
    // The QDebug object is a temporary, so its text is in the string by the end of this statement.
    QDebug(&printed) << drawn;
    EXPECT_FALSE(printed.contains(drawn.codeVerifier()));
}

TEST(OIDCAuthTransaction, RefusesSecretsOutsideTheirRules)
{
    const CloudConfiguration configuration = configurationWith();
    struct Case {
        QString verifier;
        QString state;
        std::optional<int> maxAge;
        bool ok;
    };
    // A verifier may have 43 to 128 characters. The rows ending in "+" and "=" are 42 + 1 = 43
    // long, so the character is what fails them, not the length. For the age, 0 passes while -1
    // and 301 fail; the test above already uses 300.
    const std::vector<Case> cases = {
        {QString(43, 'a'), "s", std::nullopt, true},
        {QString(128, '~'), "s", 0, true},
        {QString(42, 'a'), "s", std::nullopt, false},
        {QString(129, 'a'), "s", std::nullopt, false},
        {QString(42, 'a') + "+", "s", std::nullopt, false},
        {QString(42, 'a') + "=", "s", std::nullopt, false},
        {QString(43, 'a'), "", std::nullopt, false},
        {QString(43, 'a'), "s", 301, false},
        {QString(43, 'a'), "s", -1, false},
    };
    for (const Case& item : cases) {
        bool ok = true;
        try {
            // The object is dropped at once, because the checks under test run in the constructor.
            OIDCAuthTransaction(configuration, item.verifier, item.state, QStringLiteral("n"), item.maxAge);
        } catch (const CloudError& error) {
            EXPECT_EQ(error, CloudError::invalidConfiguration());
            ok = false;
        }
        EXPECT_EQ(ok, item.ok) << item.verifier.toStdString() << " state '" << item.state.toStdString() << "'";
    }
    // An empty nonce is refused like an empty state. It stands apart because the table has no
    // column for the nonce.
    EXPECT_THROW(OIDCAuthTransaction(configuration, QString(43, 'a'), "s", "", std::nullopt), CloudError);
}

// What one callback, delivered to a fresh transaction, ends in.
std::variant<QString, CloudError> firstCallback(const QString& callback,
                                                const CloudConfiguration& configuration = configurationWith())
{
    // Built anew on each call because a transaction is spent by its first callback; a shared one
    // would fail the second row whatever it said.
    OIDCAuthTransaction transaction(configuration, QString(43, 'v'), QStringLiteral("the-state"), QStringLiteral("n"),
                                    std::nullopt);
    try {
        return transaction.acceptCallback(QUrl(callback));
    } catch (const CloudError& error) {
        return error;
    }
}

TEST(OIDCAuthTransaction, ChecksTheCallbackAgainstTheAttempt)
{
    // Carries the state that firstCallback gives its transaction, so rows built on it fail or pass
    // for what they append.
    const QString base = kCallback + QStringLiteral("?state=the-state");
    // The issuer has to be escaped to stand inside a query; the transaction compares it after
    // decoding.
    const QString issuerParameter = QString::fromLatin1(QUrl::toPercentEncoding(kIssuer));
    struct Case {
        QString callback;
        std::variant<QString, CloudError> outcome;
    };
    // The callback must match in path and port, so an added slash or port 53683 fails. An unknown
    // item such as foo is refused, while session_state is tolerated. An error alone gives
    // authorizationDenied, but an error together with a code is contradictory and therefore
    // invalid. A code of 4096 characters is accepted whole and one of 4097 is refused.
    const std::vector<Case> cases = {
        {base + "&code=abc", QStringLiteral("abc")},
        {base + "&code=abc&session_state=x", QStringLiteral("abc")},
        {base + "&code=abc&iss=" + issuerParameter, QStringLiteral("abc")},
        {base + "&code=abc&iss=https%3A%2F%2Fother.example.test", CloudError::invalidCallback()},
        {kCallback + "/?state=the-state&code=abc", CloudError::invalidCallback()},
        {"http://127.0.0.1:53683/oidc/callback?state=the-state&code=abc", CloudError::invalidCallback()},
        {kCallback + "?state=other&code=abc", CloudError::invalidCallback()},
        {kCallback + "?code=abc", CloudError::invalidCallback()},
        {base + "&code=abc&foo=1", CloudError::invalidCallback()},
        {base + "&code=abc&code=def", CloudError::invalidCallback()},
        {base + "&code", CloudError::invalidCallback()},
        {base + "&code=abc#frag", CloudError::invalidCallback()},
        {base + "&error=access_denied", CloudError::authorizationDenied()},
        {base + "&error=access_denied&code=abc", CloudError::invalidCallback()},
        {base + "&code=", CloudError::invalidCallback()},
        {base + "&code=" + QString(4096, 'c'), QString(4096, 'c')},
        {base + "&code=" + QString(4097, 'c'), CloudError::invalidCallback()},
    };
    // The message is cut to 120 characters because two rows carry codes of more than 4000.
    for (const Case& item : cases)
        EXPECT_EQ(firstCallback(item.callback), item.outcome) << item.callback.left(120).toStdString();
}

TEST(OIDCAuthTransaction, IsSpentByItsFirstCallback)
{
    const CloudConfiguration configuration = configurationWith();
    OIDCAuthTransaction transaction(configuration, QString(43, 'v'), QStringLiteral("s"), QStringLiteral("n"), std::nullopt);
    const QUrl good(kCallback + QStringLiteral("?state=s&code=abc"));
    EXPECT_EQ(transaction.acceptCallback(good), QStringLiteral("abc"));
    EXPECT_TRUE(transaction.accepted());
    // Written as a try block instead of EXPECT_THROW so that the error's value can be compared.
    // The failure line is reached only if nothing was thrown.
    try {
        transaction.acceptCallback(good);
        ADD_FAILURE() << "a second callback was accepted";
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::callbackConsumed());
    }

    OIDCAuthTransaction wrongFirst(configuration, QString(43, 'v'), QStringLiteral("s"), QStringLiteral("n"), std::nullopt);
    // The wrong state is refused, and the refusal spends the transaction too. That leaves no
    // second guess at the state, and the right callback below comes too late.
    EXPECT_THROW(wrongFirst.acceptCallback(QUrl(kCallback + QStringLiteral("?state=x&code=abc"))), CloudError);
    try {
        wrongFirst.acceptCallback(good);
        ADD_FAILURE() << "the right callback after a wrong one was accepted";
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::callbackConsumed());
    }
    // Being spent is not the same as being accepted: accepted() stays false when the one callback
    // was wrong.
    EXPECT_FALSE(wrongFirst.accepted());

    OIDCAuthTransaction invalidated(configuration, QString(43, 'v'), QStringLiteral("s"), QStringLiteral("n"), std::nullopt);
    // Ends the transaction before any callback arrived, so even a correct one is refused
    // afterwards.
    invalidated.invalidate();
    EXPECT_THROW(invalidated.acceptCallback(good), CloudError);
}

} // namespace
} // namespace tw
