/*
 * These tests drive OIDCJWTValidator through discovery, key fetching and token checks, with a
 * transport that answers from a table and a clock the test sets by hand. A test lays down answers,
 * signs tokens with in-process RSA keys, runs the validator's coroutine to its end through run(),
 * and then looks at the result, the request counts and the stored keys. The validator caches
 * metadata and keys between calls, so the order of calls within a test matters: request counts are
 * cumulative, and a changed answer is seen only when the validator next fetches. Tables of cases
 * mostly alter a good token or document in one respect, so that a refusal points at the rule named
 * in the row.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/OIDCJWTValidator.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace tw {
namespace {

using test::TableTransport;
using test::TestRSAKey;

// The endpoint constants below are built from this one. Constants in one source file are
// initialised from top to bottom, so it has to stay above them.
const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
const QString kDiscovery = kIssuer + QStringLiteral("/.well-known/openid-configuration");
const QString kAuthorize = kIssuer + QStringLiteral("/protocol/openid-connect/auth");
const QString kToken = kIssuer + QStringLiteral("/protocol/openid-connect/token");
const QString kJWKS = kIssuer + QStringLiteral("/protocol/openid-connect/certs");
const QString kEndSession = kIssuer + QStringLiteral("/protocol/openid-connect/logout");
// The test's "now": 2026-01-01T00:00:00Z.
constexpr double kNow = 1767225600.0;

// Either the task's value or the CloudError it threw. Check which one is held before calling
// std::get, as asking for the other alternative throws std::bad_variant_access.
template <class T>
using Outcome = std::variant<T, CloudError>;

template <class T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task)
{
    // Turns a thrown CloudError into an ordinary value, so that tests can compare refusals without
    // try blocks. Another exception type is not caught here and so is never mistaken for an
    // expected refusal.
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

// Blocks until the coroutine has finished. Whatever the task refers to, such as the validator,
// therefore needs to live only as long as this call.
template <class T>
Outcome<T> run(QCoro::Task<T> task)
{
    return QCoro::waitFor(settled(std::move(task)));
}

// Outcome<void> would be a variant with a void alternative, which C++ does not allow. This wrapper
// gives such a task a value to return; the value is always true, and a failure still travels as
// the exception that settled() catches.
QCoro::Task<bool> voidTask(QCoro::Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

// Built at the first call and then shared by the tests of the process, so a published JWK and a
// signature made elsewhere in a test come from the same key.
const TestRSAKey& firstKey()
{
    static const TestRSAKey key;
    return key;
}

// A separate object from firstKey(), used where a token must be signed by a different key or where
// a second key is published.
const TestRSAKey& secondKey()
{
    static const TestRSAKey key;
    return key;
}

// A new value at each call, so a case may alter or erase members without touching the next case's
// document.
Json discoveryDocument()
{
    return Json{{"issuer", kIssuer.toStdString()},
                {"authorization_endpoint", kAuthorize.toStdString()},
                {"token_endpoint", kToken.toStdString()},
                {"jwks_uri", kJWKS.toStdString()},
                {"end_session_endpoint", kEndSession.toStdString()}};
}

// The list starts as an explicit array, so that it stays a JSON array even when no keys are given.
Json keySet(std::initializer_list<Json> keys)
{
    Json list = Json::array();
    for (const Json& key : keys)
        list.push_back(key);
    return Json{{"keys", list}};
}

// GoogleTest builds a new fixture object for each test, so the table, its request counts and the
// clock start afresh, while the RSA keys above are shared.
class OIDCJWTValidatorTest : public ::testing::Test {
protected:
    OIDCJWTValidatorTest()
        : configuration(CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer, kAuthorize,
                                                 QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"),
                                                 QStringLiteral("http://127.0.0.1:9/cb"))),
          transport(std::make_shared<TableTransport>())
    {
        // Default answers for a working provider that publishes k1 alone. Tests replace them by
        // calling answer() again for the same URL.
        transport->answer(kDiscovery, discoveryDocument());
        transport->answer(kJWKS, keySet({firstKey().jwk("k1")}));
    }

    // The clock callback captures this and reads now at each call, so a test moves time by
    // assigning to now even after the validator is made. The validator must not outlive the
    // fixture. Seconds become whole milliseconds: kNow + 300.5 reads as 1767225900500. The
    // optional origin narrows which endpoints discovery accepts.
    std::unique_ptr<OIDCJWTValidator> makeValidator(std::optional<QUrl> origin = std::nullopt)
    {
        return std::make_unique<OIDCJWTValidator>(
            configuration, transport,
            [this] { return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now * 1000.0), Qt::UTC); }, origin);
    }

    // The ID token is addressed to the client and carries the nonce that signIn() passes. It
    // expires at kNow + 300, earlier than the access token, so a test can tell whose expiry was
    // returned.
    static Json idClaims()
    {
        return Json{{"iss", kIssuer.toStdString()}, {"sub", "user-1"}, {"aud", "tarnwick-native"},
                    {"exp", kNow + 300}, {"iat", kNow}, {"nonce", "the-nonce"}};
    }
    // The access token is addressed to the API rather than the client. Its azp names the client,
    // which the validator requires once aud lists more than one audience.
    static Json accessClaims()
    {
        return Json{{"iss", kIssuer.toStdString()}, {"sub", "user-1"}, {"aud", "tarnwick-api"},
                    {"azp", "tarnwick-native"}, {"exp", kNow + 600}, {"iat", kNow}};
    }
    // The kid and the signing key are separate arguments, so a test can name k1 in the header and
    // yet sign with another key.
    static QString token(const Json& claims, const QString& kid = QStringLiteral("k1"),
                         const TestRSAKey& key = firstKey())
    {
        return key.sign(Json{{"alg", "RS256"}, {"kid", kid.toStdString()}}, claims);
    }

    // Sign-in passes a nonce and no expected subject. A refresh is the reverse, with no nonce but
    // a known subject, and the tests call validate() directly for that.
    Outcome<OIDCValidatedIdentity> signIn(OIDCJWTValidator& validator, const QString& id, const QString& access)
    {
        return run(validator.validate(id, access, QStringLiteral("the-nonce"), std::nullopt));
    }

    CloudConfiguration configuration;
    std::shared_ptr<TableTransport> transport;
    // Seconds since the epoch, read by the validators' clock.
    double now = kNow;
};

TEST_F(OIDCJWTValidatorTest, SignInValidatesBothTokensAndReturnsTheAccessTokensSubjectAndExpiry)
{
    auto validator = makeValidator();
    const auto outcome = signIn(*validator, token(idClaims()), token(accessClaims()));
    // The streamed std::get<CloudError> is evaluated only when the assertion fails, which is when
    // the variant does hold an error. On success it would throw.
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(outcome)) << std::get<CloudError>(outcome);
    const auto& identity = std::get<OIDCValidatedIdentity>(outcome);
    EXPECT_EQ(identity.subject, QStringLiteral("user-1"));
    // The access token gives 1767226200000 ms; the ID token's exp would give 1767225900000.
    EXPECT_EQ(identity.expiresAt.toMSecsSinceEpoch(), static_cast<qint64>((kNow + 600) * 1000)) << "the access token's exp";

    // The common path fetches nothing more.
    const int before = transport->totalRequests();
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(signIn(*validator, token(idClaims()), token(accessClaims()))));
    EXPECT_EQ(transport->totalRequests(), before);
    // 300 s later the keys are still fresh; a moment more and they are fetched again.
    now = kNow + 300;
    // The ID token's exp is kNow + 300, the very time the clock now shows, so from here on the
    // calls leave it out. The access token is good until kNow + 600 and is checked against the
    // expected subject instead.
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(
        run(validator->validate(std::nullopt, token(accessClaims()), std::nullopt, QStringLiteral("user-1")))));
    EXPECT_EQ(transport->requestCount(kJWKS), 1);
    now = kNow + 300.5;
    const auto later = run(validator->validate(std::nullopt, token(accessClaims()), std::nullopt, QStringLiteral("user-1")));
    EXPECT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(later)) << std::get<CloudError>(later);
    // The two caches age differently: the keys are fetched a second time, while the discovery
    // document, read at the first sign-in, is kept.
    EXPECT_EQ(transport->requestCount(kJWKS), 2);
    EXPECT_EQ(transport->requestCount(kDiscovery), 1);
}

TEST_F(OIDCJWTValidatorTest, ClaimsAreCheckedAtTheirExactBoundaries)
{
    struct Case {
        const char* what;
        // Alters the good claims of either token before they are signed, so the signature matches
        // the altered claims and the refusal has to come from the claim rules.
        std::function<void(Json& id, Json& access)> change;
        bool ok;
    };
    // For iat and nbf the clock may lag by 30 s: an iat of now + 30 passes and now + 30.01 does
    // not. With iat and exp both at now + 10, iat is inside that leeway and exp is still ahead, so
    // what refuses the token is that iat must come before exp. The rows on the form of sub change
    // both tokens alike, so that a mismatch between the subjects cannot be the cause. Listing the
    // right audience twice is refused, although the audience itself is correct.
    const std::vector<Case> cases = {
        {"exp equal to now", [](Json&, Json& a) { a["exp"] = kNow; }, false},
        {"exp a millisecond later", [](Json&, Json& a) { a["exp"] = kNow + 0.001; a["iat"] = kNow - 1; }, true},
        {"iat now plus 30 s", [](Json&, Json& a) { a["iat"] = kNow + 30; }, true},
        {"iat a little more", [](Json&, Json& a) { a["iat"] = kNow + 30.01; }, false},
        {"iat equal to exp", [](Json&, Json& a) { a["exp"] = kNow + 10; a["iat"] = kNow + 10; }, false},
        {"nbf now plus 30 s", [](Json&, Json& a) { a["nbf"] = kNow + 30; }, true},
        {"nbf a string", [](Json&, Json& a) { a["nbf"] = "1"; }, false},
        {"exp a boolean", [](Json&, Json& a) { a["exp"] = true; }, false},
        {"exp a numeric string", [](Json&, Json& a) { a["exp"] = std::to_string(kNow + 600); }, false},
        {"aud twice", [](Json&, Json& a) { a["aud"] = Json::array({"tarnwick-api", "tarnwick-api"}); }, false},
        {"aud list with azp", [](Json&, Json& a) { a["aud"] = Json::array({"tarnwick-api", "other"}); }, true},
        {"aud list without azp", [](Json&, Json& a) { a["aud"] = Json::array({"tarnwick-api", "other"}); a.erase("azp"); }, false},
        {"aud with a number", [](Json&, Json& a) { a["aud"] = Json::array({"tarnwick-api", 3}); }, false},
        {"azp of another client", [](Json&, Json& a) { a["azp"] = "other"; }, false},
        {"id token azp of another client", [](Json& i, Json&) { i["azp"] = "other"; }, false},
        {"empty sub", [](Json& i, Json& a) { i["sub"] = ""; a["sub"] = ""; }, false},
        {"255-byte sub", [](Json& i, Json& a) { i["sub"] = std::string(255, 's'); a["sub"] = std::string(255, 's'); }, true},
        {"256-byte sub", [](Json& i, Json& a) { i["sub"] = std::string(256, 's'); a["sub"] = std::string(256, 's'); }, false},
        {"issuer with slash", [](Json&, Json& a) { a["iss"] = QString(kIssuer + "/").toStdString(); }, false},
        // Compared as written: a host or scheme in other letters is another
        // issuer, though a URL would fold it.
        {"issuer host in capitals",
         [](Json&, Json& a) { a["iss"] = QString(kIssuer).replace("id.example.test", "ID.EXAMPLE.TEST").toStdString(); },
         false},
        {"issuer scheme in capitals",
         [](Json& i, Json&) { i["iss"] = QString(kIssuer).replace("https://", "HTTPS://").toStdString(); }, false},
        {"other nonce", [](Json& i, Json&) { i["nonce"] = "other"; }, false},
        {"no nonce", [](Json& i, Json&) { i.erase("nonce"); }, false},
        {"subjects differ", [](Json& i, Json&) { i["sub"] = "user-2"; }, false},
        {"id token for the api", [](Json& i, Json&) { i["aud"] = "tarnwick-api"; }, false},
        {"access token for the client", [](Json&, Json& a) { a["aud"] = "tarnwick-native"; }, false},
    };
    // One validator serves all rows, so its cached metadata and keys are reused and a refused
    // token must not spoil the rows after it.
    auto validator = makeValidator();
    for (const Case& item : cases) {
        Json id = idClaims();
        Json access = accessClaims();
        item.change(id, access);
        const auto outcome = signIn(*validator, token(id), token(access));
        if (item.ok) {
            EXPECT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(outcome)) << item.what;
        } else {
            // ASSERT rather than EXPECT, because the next line would throw if the outcome were an
            // identity.
            ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << item.what;
            EXPECT_EQ(std::get<CloudError>(outcome), CloudError::invalidIdentity()) << item.what;
        }
    }
}

TEST_F(OIDCJWTValidatorTest, RefreshAndSignInRulesForAMissingIDToken)
{
    auto validator = makeValidator();
    const QString access = token(accessClaims());
    struct Case {
        const char* what;
        // The three optional arguments of validate(). A nonce makes the call a sign-in, which must
        // have an ID token. Without a nonce it is a refresh, where the ID token may be missing but
        // there must be a subject to compare with.
        std::optional<QString> id;
        std::optional<QString> nonce;
        std::optional<QString> expected;
        bool ok;
    };
    Json idWithOtherNonce = idClaims();
    idWithOtherNonce["nonce"] = "ignored at refresh";
    const std::vector<Case> cases = {
        {"refresh without id token", std::nullopt, std::nullopt, QStringLiteral("user-1"), true},
        {"refresh of another subject", std::nullopt, std::nullopt, QStringLiteral("user-2"), false},
        {"without id token or subject", std::nullopt, std::nullopt, std::nullopt, false},
        {"sign-in without id token", std::nullopt, QStringLiteral("the-nonce"), std::nullopt, false},
        {"refresh ignores the nonce claim", token(idWithOtherNonce), std::nullopt, QStringLiteral("user-1"), true},
        {"opaque access token", std::nullopt, std::nullopt, QStringLiteral("user-1"), false},
    };
    for (const Case& item : cases) {
        // The row is recognised by the start of its label. Renaming it would send the good token
        // instead, and the row's expected refusal would no longer hold.
        const QString accessToken = QString(item.what).startsWith(QLatin1String("opaque")) ? QStringLiteral("abc123") : access;
        const auto outcome = run(validator->validate(item.id, accessToken, item.nonce, item.expected));
        EXPECT_EQ(std::holds_alternative<OIDCValidatedIdentity>(outcome), item.ok) << item.what;
    }
}

TEST_F(OIDCJWTValidatorTest, TokenFormAndHeaderRules)
{
    auto validator = makeValidator();
    const QString id = token(idClaims());
    // Signs whatever header it is given with the right key, so these rows are refused for the
    // header's content and not for a bad signature.
    const auto accessWithHeader = [](const Json& header) { return firstKey().sign(header, accessClaims()); };
    const QString goodHeader = base64URLEncode(json::serialize(Json{{"alg", "RS256"}, {"kid", "k1"}}));
    const QString payload = base64URLEncode(json::serialize(accessClaims()));

    // A token padded to an exact length with an ignored header member; the
    // signature's length is fixed, so only the final candidate is signed.
    const auto tokenOfLength = [&](qsizetype wanted) -> std::optional<QString> {
        // An RSA signature by a 2048-bit key is 256 bytes whatever it signs, and in unpadded
        // base64url that is 342 characters: 85 groups of three bytes give 340, and the last byte
        // gives 2. A dummy of that size is enough for the sum.
        const qsizetype signatureLength = base64URLEncode(QByteArray(256, 'x')).size();
        // Unpadded base64 skips one length in four: 3, 4, 5 and 6 bytes give 4, 6, 7 and 8
        // characters, never 5. Growing the header alone could therefore step over the wanted
        // total. Trying four payload sizes shifts the sum so that the gap can be filled. The 24000
        // bytes of padding account for 32000 characters of the token.
        for (size_t claimPadding = 24000; claimPadding < 24004; ++claimPadding) {
            Json claims = accessClaims();
            claims["pad"] = std::string(claimPadding, 'q');
            const qsizetype payloadLength = base64URLEncode(json::serialize(claims)).size();
            for (size_t padding = 0; padding < 2000; ++padding) {
                const Json header{{"alg", "RS256"}, {"kid", "k1"}, {"x", std::string(padding, 'p')}};
                const qsizetype headerLength = base64URLEncode(json::serialize(header)).size();
                // The two ones are the dots between the three segments.
                if (headerLength + 1 + payloadLength + 1 + signatureLength == wanted)
                    return firstKey().sign(header, claims);
            }
        }
        // No combination gave the wanted length. The assertion below stops the test before the
        // empty optional is dereferenced.
        return std::nullopt;
    };
    const auto exact = tokenOfLength(OIDCJWTValidator::tokenLimit);
    const auto over = tokenOfLength(OIDCJWTValidator::tokenLimit + 1);
    ASSERT_TRUE(exact && over);

    struct Case {
        const char* what;
        QString access;
        bool ok;
    };
    // signSegments() takes segments that are already encoded. Rows can thus hold text that no Json
    // value could produce, such as a padded header or a member named twice.
    const QString signedGood = firstKey().signSegments(goodHeader, payload);
    // Header members that change how a token is to be read or where its key comes from are refused
    // by their presence alone: crit even when empty, and b64 even when true. Harmless extras such
    // as typ, or the x used for padding above, pass. In the duplicate row the second alg is RS256,
    // so a parser that lets the last member win would accept it; the refusal shows that the
    // repetition itself is the fault.
    const std::vector<Case> cases = {
        {"well formed", signedGood, true},
        {"32768 bytes", *exact, true},
        {"32769 bytes", *over, false},
        {"two segments", goodHeader + "." + payload, false},
        {"four segments", signedGood + ".x", false},
        {"empty payload", firstKey().signSegments(goodHeader, QString()), false},
        {"padded header", firstKey().signSegments(goodHeader + "=", payload), false},
        {"lower-case alg", accessWithHeader(Json{{"alg", "rs256"}, {"kid", "k1"}}), false},
        {"none alg", accessWithHeader(Json{{"alg", "none"}, {"kid", "k1"}}), false},
        {"crit", accessWithHeader(Json{{"alg", "RS256"}, {"kid", "k1"}, {"crit", Json::array()}}), false},
        {"b64", accessWithHeader(Json{{"alg", "RS256"}, {"kid", "k1"}, {"b64", true}}), false},
        {"jku", accessWithHeader(Json{{"alg", "RS256"}, {"kid", "k1"}, {"jku", "https://x"}}), false},
        {"x5u", accessWithHeader(Json{{"alg", "RS256"}, {"kid", "k1"}, {"x5u", "https://x"}}), false},
        {"typ", accessWithHeader(Json{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "at+jwt"}}), true},
        {"empty kid", accessWithHeader(Json{{"alg", "RS256"}, {"kid", ""}}), false},
        {"257-byte kid", accessWithHeader(Json{{"alg", "RS256"}, {"kid", std::string(257, 'k')}}), false},
        {"signed by another key", token(accessClaims(), QStringLiteral("k1"), secondKey()), false},
        {"duplicate header member", firstKey().signSegments(base64URLEncode(R"({"alg":"none","alg":"RS256","kid":"k1"})"), payload), false},
    };
    for (const Case& item : cases) {
        // The ID token is good in all rows, so the result depends on the access token alone.
        const auto outcome = signIn(*validator, id, item.access);
        EXPECT_EQ(std::holds_alternative<OIDCValidatedIdentity>(outcome), item.ok) << item.what;
    }
}

TEST_F(OIDCJWTValidatorTest, PayloadJSONRules)
{
    auto validator = makeValidator();
    const QString id = token(idClaims());
    const QString header = base64URLEncode(json::serialize(Json{{"alg", "RS256"}, {"kid", "k1"}}));
    // The access token's claims as text, with more members written in as
    // they stand.
    const QByteArray claims = json::serialize(accessClaims());
    // Takes off the closing brace, adds the text and closes the object again: {"a":1} with "x":2
    // becomes {"a":1,"x":2}. The text goes in unparsed, which is what allows repeated names and
    // broken bytes.
    const auto withMembers = [&](const char* members) {
        QByteArray text = claims.chopped(1);
        text += ',';
        text += members;
        text += '}';
        return text;
    };
    struct Case {
        const char* what;
        QByteArray payload;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"as written", claims, true},
        {"white space around", " \n" + claims + "\t ", true},
        {"a member named twice", withMembers(R"("sub":"user-1")"), false},
        {"a member named twice through an escape", withMembers(R"("\u0073ub":"user-1")"), false},
        {"a nested member named twice", withMembers(R"("x":{"a":1,"a":2})"), false},
        {"a member named twice deep in an array", withMembers(R"("x":[{"b":{"a":1,"a":2}}])"), false},
        {"a name reused in separate objects", withMembers(R"("x":{"sub":1,"aud":"other"},"y":{"sub":2})"), true},
        {"two objects", claims + claims, false},
        {"text after the object", claims + "x", false},
        {"an array", "[" + claims + "]", false},
        {"a string", R"("claims")", false},
        {"cut short", claims.chopped(1), false},
        {"invalid UTF-8", withMembers("\"x\":\"\xff\""), false},
        {"a number out of range", withMembers(R"("x":1e400)"), false},
        {"a comment", withMembers(R"("x":1/* note */)"), false},
    };
    for (const Case& item : cases) {
        // The payload is signed exactly as written, faults included, so the signature holds and
        // the reading of the JSON decides.
        const auto outcome = signIn(*validator, id, firstKey().signSegments(header, base64URLEncode(item.payload)));
        EXPECT_EQ(std::holds_alternative<OIDCValidatedIdentity>(outcome), item.ok) << item.what;
    }

    // "aud" of other forms names no audience.
    for (const char* audience : {R"({"x":"tarnwick-api"})", R"([["tarnwick-api"]])", R"([{"a":1},"tarnwick-api"])",
                                 "null", "true", "7", R"([])"}) {
        Json access = accessClaims();
        // Parsed first, so that aud becomes a real object, array, null or number and not a string
        // holding that text. The list with an object beside the right audience shows that one
        // element of the wrong type spoils the whole list.
        access["aud"] = json::parseStrict(QByteArray(audience));
        const auto outcome = signIn(*validator, id, token(access));
        EXPECT_FALSE(std::holds_alternative<OIDCValidatedIdentity>(outcome)) << audience;
    }
}

TEST_F(OIDCJWTValidatorTest, KeyRotationRefetchesOncePerValidation)
{
    auto validator = makeValidator();
    // Fills the cache with k1, so that later requests for the key set are due to unknown
    // identifiers or to age.
    ASSERT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(signIn(*validator, token(idClaims()), token(accessClaims()))));
    EXPECT_EQ(transport->requestCount(kJWKS), 1);

    // The provider now publishes k2 beside k1: a token naming k2 costs one refetch.
    transport->answer(kJWKS, keySet({firstKey().jwk("k1"), secondKey().jwk("k2")}));
    // Both tokens name k2. The ID token's lookup brings in the new set, and the access token then
    // finds its key there, so the count rises by one and not by two.
    const auto rotated = signIn(*validator, token(idClaims(), "k2", secondKey()), token(accessClaims(), "k2", secondKey()));
    EXPECT_TRUE(std::holds_alternative<OIDCValidatedIdentity>(rotated));
    EXPECT_EQ(transport->requestCount(kJWKS), 2);

    // Two different unknown identifiers, the set holding only the first:
    // the access token fails and no second refetch happens.
    const TestRSAKey third;
    // This key is never published, so the k4 named below stays unknown even after the refetch.
    const TestRSAKey fourth;
    transport->answer(kJWKS, keySet({third.jwk("k3")}));
    // The lookup of k3 uses up this validation's one refetch, the third request in all. When k4 is
    // not found either, the token is refused without asking again.
    const auto split = signIn(*validator, token(idClaims(), "k3", third), token(accessClaims(), "k4", fourth));
    ASSERT_TRUE(std::holds_alternative<CloudError>(split));
    EXPECT_EQ(std::get<CloudError>(split), CloudError::invalidIdentity());
    EXPECT_EQ(transport->requestCount(kJWKS), 3);
    // A fetched set replaces the stored one and is not merged into it, so a key the provider
    // withdraws stops being accepted.
    EXPECT_EQ(validator->storedKeys().count(QStringLiteral("k1")), 0u) << "keys no longer published are dropped";

    // A stale cache whose key endpoint answers 503 fails the validation.
    now = kNow + 301;
    // The keys were last fetched at kNow, and 301 s is past the 300 s they stay fresh. The tokens
    // name k3, which is still stored, so it is age alone that forces this fetch.
    transport->answer(kJWKS, 503, "{}");
    const auto unavailable = signIn(*validator, token(idClaims(), "k3", third), token(accessClaims(), "k3", third));
    ASSERT_TRUE(std::holds_alternative<CloudError>(unavailable));
    // The ID token's exp has also passed by now, yet the error must be the one for an unreachable
    // provider. Callers can so tell an outage from a bad token.
    EXPECT_EQ(std::get<CloudError>(unavailable), CloudError::identityUnavailable());
}

// Answers the key set with the next of its documents each time it is asked
// for (the last one again once they run out); everything else from the table.
class KeySetSequence final : public CloudHTTPTransport {
public:
    // The table is shared with the test, which sets the discovery answer there and reads the
    // request counts from it afterwards.
    KeySetSequence(std::shared_ptr<TableTransport> table, std::deque<Json> keySets)
        : table_(std::move(table)), keySets_(std::move(keySets))
    {
    }

    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 cap, std::stop_token stop) override
    {
        // The URL is compared before the request is moved into the table's send(). The check for
        // an empty deque guards front(), which must not be called on one.
        if (request.url.toString(QUrl::FullyEncoded) == kJWKS && !keySets_.empty()) {
            // The answer is put in place before the request is forwarded, so this same request
            // receives it. Two sets A and B come back as A, B, B and so on, because the last one
            // is never popped.
            table_->answer(kJWKS, keySets_.front());
            if (keySets_.size() > 1)
                keySets_.pop_front();
        }
        return table_->send(std::move(request), cap, std::move(stop));
    }

private:
    std::shared_ptr<TableTransport> table_;
    std::deque<Json> keySets_;
};

TEST_F(OIDCJWTValidatorTest, TheKeysAValidationFetchesCheckItsTokensAsIfStoredFirst)
{
    // Never published under any identifier; it serves to sign a token that falsely names k1.
    const TestRSAKey third;
    struct Case {
        const char* what;
        // The sets served in order, one per request. storedAfter must list the identifiers in the
        // order in which storedKeys() yields them, since the two vectors are compared element by
        // element.
        std::deque<Json> keySets;
        QString idToken;
        QString accessToken;
        bool accepted;
        int keySetRequests;
        std::vector<QString> storedAfter;
    };
    // The cache starts empty, so the first lookup costs one request. A second follows only where
    // the ID token names k2, which the first set lacks. The token signed by another key names k1,
    // which is known, so its bad signature causes no refetch and the count stays at one.
    const Case cases[] = {
        {"both tokens' key in the first set", {keySet({firstKey().jwk("k1")})}, token(idClaims()),
         token(accessClaims()), true, 1, {QStringLiteral("k1")}},
        // The ID token's key comes with a second fetch that drops the access
        // token's key: the access token is checked against that newer set.
        {"the access token's key dropped by the second fetch",
         {keySet({firstKey().jwk("k1")}), keySet({secondKey().jwk("k2")})}, token(idClaims(), "k2", secondKey()),
         token(accessClaims()), false, 2, {QStringLiteral("k2")}},
        {"the access token's key kept by the second fetch",
         {keySet({firstKey().jwk("k1")}), keySet({firstKey().jwk("k1"), secondKey().jwk("k2")})},
         token(idClaims(), "k2", secondKey()), token(accessClaims()), true, 2,
         {QStringLiteral("k1"), QStringLiteral("k2")}},
        // A token that fails its check still leaves the fetched keys cached.
        {"a signature by another key under a known ID", {keySet({firstKey().jwk("k1")})},
         token(idClaims(), "k1", third), token(accessClaims()), false, 1, {QStringLiteral("k1")}},
        {"a malformed access token", {keySet({firstKey().jwk("k1")})}, token(idClaims()),
         QStringLiteral("not-a-token"), false, 1, {QStringLiteral("k1")}},
    };
    for (const Case& item : cases) {
        // A new table for each row, so that the counts start at zero. It has no key set of its
        // own, as the sequence supplies one at the first request.
        auto table = std::make_shared<TableTransport>();
        table->answer(kDiscovery, discoveryDocument());
        // Built by hand because makeValidator() would use the fixture's transport. The sequence
        // copies the row's deque and uses up the copy.
        OIDCJWTValidator validator(
            configuration, std::make_shared<KeySetSequence>(table, item.keySets),
            [this] { return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now * 1000.0), Qt::UTC); });
        const auto outcome = signIn(validator, item.idToken, item.accessToken);
        EXPECT_EQ(std::holds_alternative<OIDCValidatedIdentity>(outcome), item.accepted) << item.what;
        // A wrong kind of outcome has been reported just above; the condition keeps std::get from
        // throwing on it.
        if (!item.accepted && std::holds_alternative<CloudError>(outcome)) {
            EXPECT_EQ(std::get<CloudError>(outcome), CloudError::invalidIdentity()) << item.what;
        }
        EXPECT_EQ(table->requestCount(kJWKS), item.keySetRequests) << item.what;
        std::vector<QString> stored;
        for (const auto& [kid, json] : validator.storedKeys())
            stored.push_back(kid);
        EXPECT_EQ(stored, item.storedAfter) << item.what;
        // The fetch time is recorded even when the token is refused, so the keys that were fetched
        // count as fresh for the next validation.
        EXPECT_TRUE(validator.keysFetchedAt().has_value()) << item.what;
    }
}

TEST_F(OIDCJWTValidatorTest, DiscoveryRules)
{
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        // An origin, when given, must match the scheme, host and port of the endpoints. An empty
        // error means that the document is to be accepted.
        std::optional<QUrl> origin;
        std::optional<CloudError> error;
    };
    const std::string base = kIssuer.toStdString();
    // The issuer and the authorization endpoint must equal the configured ones, while the token
    // endpoint may lie at another port or path as long as no origin is set. An explicit 443 equals
    // an origin without a port, since that is the default for https; 8443 does not. The end
    // session endpoint may be left out, but once present it has to be https. In the last row the
    // document is unchanged and it is the origin that fits none of its endpoints.
    const std::vector<Case> cases = {
        {"as published", [](Json&) {}, std::nullopt, std::nullopt},
        {"issuer with slash", [base](Json& d) { d["issuer"] = base + "/"; }, std::nullopt, CloudError::invalidIdentity()},
        {"other authorization endpoint", [base](Json& d) { d["authorization_endpoint"] = base + "/auth2"; }, std::nullopt, CloudError::invalidIdentity()},
        {"token endpoint query", [base](Json& d) { d["token_endpoint"] = base + "/token?x=1"; }, std::nullopt, CloudError::invalidIdentity()},
        {"token endpoint fragment", [base](Json& d) { d["token_endpoint"] = base + "/token#"; }, std::nullopt, CloudError::invalidIdentity()},
        {"token endpoint user", [](Json& d) { d["token_endpoint"] = "https://u@id.example.test/token"; }, std::nullopt, CloudError::invalidIdentity()},
        {"token endpoint empty host", [](Json& d) { d["token_endpoint"] = "https:///token"; }, std::nullopt, CloudError::invalidIdentity()},
        {"token endpoint port and long path", [](Json& d) { d["token_endpoint"] = "https://id.example.test:8443/a/b/c/d/token"; }, std::nullopt, std::nullopt},
        {"token endpoint a number", [](Json& d) { d["token_endpoint"] = 3; }, std::nullopt, CloudError::invalidIdentity()},
        {"no end session", [](Json& d) { d.erase("end_session_endpoint"); }, std::nullopt, std::nullopt},
        {"http end session", [](Json& d) { d["end_session_endpoint"] = "http://id.example.test/logout"; }, std::nullopt, CloudError::invalidIdentity()},
        {"origin, explicit 443", [](Json& d) { d["token_endpoint"] = "https://id.example.test:443/token"; }, QUrl("https://id.example.test"), std::nullopt},
        {"origin, port 8443", [](Json& d) { d["token_endpoint"] = "https://id.example.test:8443/token"; }, QUrl("https://id.example.test"), CloudError::invalidIdentity()},
        {"origin, other host", [](Json& d) { d["jwks_uri"] = "https://keys.example.test/certs"; }, QUrl("https://id.example.test"), CloudError::invalidIdentity()},
        {"origin misses the authorization endpoint", [](Json&) {}, QUrl("https://id.example.test:8443"), CloudError::invalidIdentity()},
    };
    for (const Case& item : cases) {
        Json document = discoveryDocument();
        item.change(document);
        transport->answer(kDiscovery, document);
        // A new validator for each row, because one that has succeeded would go on returning its
        // first document.
        auto validator = makeValidator(item.origin);
        const auto outcome = run(validator->metadata());
        if (item.error) {
            ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << item.what;
            EXPECT_EQ(std::get<CloudError>(outcome), *item.error) << item.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<OIDCMetadata>(outcome)) << item.what << " " << std::get<CloudError>(outcome);
            // The optional endpoint must be reported just when the document names it.
            EXPECT_EQ(std::get<OIDCMetadata>(outcome).endSessionEndpoint.has_value(), document.contains("end_session_endpoint"));
        }
    }

    // The document's text itself: refused as the strict parser refuses it,
    // wherever in the document the fault lies; members the reading skips
    // may hold anything.
    const auto quoted = [](const QString& text) -> QByteArray { return '"' + text.toUtf8() + '"'; };
    // Written out as text, because a Json value cannot hold a repeated member or invalid bytes.
    // The quoting does no escaping, which suffices for these URLs.
    const QByteArray issuer = "\"issuer\":" + quoted(kIssuer);
    const QByteArray endpoints = "\"authorization_endpoint\":" + quoted(kAuthorize) + ",\"token_endpoint\":" +
                                 quoted(kToken) + ",\"jwks_uri\":" + quoted(kJWKS);
    // The first argument stands before the endpoints and takes no comma; the second follows them
    // and must bring its own leading comma or be empty. The return type is spelled out because, in
    // builds that use Qt's string builder, + yields an expression referring to temporaries that
    // are gone after the return.
    const auto document = [&endpoints](const QByteArray& first, const QByteArray& more) -> QByteArray {
        return '{' + first + ',' + endpoints + more + '}';
    };
    struct Text {
        const char* what;
        QByteArray document;
        bool accepted;
    };
    // In the first row the number under x.issuer does not clash with the real issuer, as it
    // belongs to another object. The reverse also holds: an issuer found only inside x does not
    // count as the document's. The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain
    // parenthesis and cannot continue it.
    const std::vector<Text> texts = {
        {"other members of every kind",
         document(issuer, R"(,"scopes_supported":["openid",{"a":[1,null]}],"x":{"issuer":3},"n":-1.5,"t":true,"z":null)"),
         true},
        {"the issuer named twice", document(issuer, ',' + issuer), false},
        {"a member named twice in a nested object", document(issuer, R"(,"x":{"a":1,"a":2})"), false},
        {"the same name in sibling objects", document(issuer, R"(,"x":{"a":1},"y":{"a":2})"), true},
        {"text after the document", document(issuer, {}) + " {}", false},
        {"an array", '[' + document(issuer, {}) + ']', false},
        {"bad UTF-8 in another member", document(issuer, ",\"x\":\"\xC3\x28\""), false},
        {"the issuer only inside another member", document("\"x\":{" + issuer + '}', {}), false},
        {"the issuer in an array", document("\"issuer\":[" + quoted(kIssuer) + ']', {}), false},
    };
    for (const Text& item : texts) {
        transport->answer(kDiscovery, 200, item.document);
        // The temporary validator lives until the end of this statement, and run() has finished
        // the coroutine by then.
        const auto outcome = run(makeValidator()->metadata());
        if (item.accepted) {
            EXPECT_TRUE(std::holds_alternative<OIDCMetadata>(outcome)) << item.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << item.what;
            EXPECT_EQ(std::get<CloudError>(outcome), CloudError::invalidIdentity()) << item.what;
        }
    }

    // Statuses and sizes; a failure is retried, a success is kept for good.
    auto validator = makeValidator();
    // The body is a good document each time, so the status alone causes the refusal, even for 204,
    // which is itself a success code. The same validator is asked throughout, which shows that a
    // failure is not remembered.
    for (const int status : {204, 301, 404}) {
        transport->answer(kDiscovery, status, json::serialize(discoveryDocument()));
        const auto outcome = run(validator->metadata());
        ASSERT_TRUE(std::holds_alternative<CloudError>(outcome));
        EXPECT_EQ(std::get<CloudError>(outcome), CloudError::identityUnavailable()) << status;
    }
    QByteArray exact = json::serialize(discoveryDocument());
    // Trailing spaces are valid JSON white space, so the document stays readable at any size and
    // only the limit can refuse it.
    exact.append(QByteArray(OIDCJWTValidator::documentLimit - exact.size(), ' '));
    // One byte over the limit is tried before the exact size. The other way round, the kept
    // document would be returned and the larger one never fetched.
    transport->answer(kDiscovery, 200, exact + ' ');
    ASSERT_TRUE(std::holds_alternative<CloudError>(run(validator->metadata())));
    transport->answer(kDiscovery, 200, exact);
    ASSERT_TRUE(std::holds_alternative<OIDCMetadata>(run(validator->metadata())));
    const int fetches = transport->requestCount(kDiscovery);
    transport->answer(kDiscovery, 500, "{}");
    EXPECT_TRUE(std::holds_alternative<OIDCMetadata>(run(validator->metadata())));
    EXPECT_EQ(transport->requestCount(kDiscovery), fetches) << "a discovered document is not fetched again";
}

TEST_F(OIDCJWTValidatorTest, KeySetAcceptanceRules)
{
    const Json good = firstKey().jwk("k");
    // Copies the good key and sets one member, so that a row differs from an accepted key in that
    // member alone.
    const auto with = [&good](const char* name, Json value) {
        Json key = good;
        key[name] = std::move(value);
        return key;
    };
    // The leading byte C1 is not zero, so the number really has the given length. The rows put 255
    // bytes below the accepted range, 1024 at its upper end and 1025 beyond it.
    const auto modulusOf = [](int bytes) { return base64URLEncode(QByteArray(bytes, '\xC1')).toStdString(); };
    struct Case {
        const char* what;
        Json key;
        bool accepted;
    };
    // An unusable key is skipped and the rest of the set is kept. The optional members alg, use
    // and key_ops may be absent, but when present they must fit RS256 signature checking: key_ops
    // with sign beside verify is refused, and so is an empty list. A key with the private member d
    // is skipped too, though its public part is good.
    const std::vector<Case> cases = {
        {"plain", good, true},
        {"alg RS256, use sig, key_ops verify", [&] { Json k = with("alg", "RS256"); k["use"] = "sig"; k["key_ops"] = Json::array({"verify"}); return k; }(), true},
        {"255-byte modulus", with("n", modulusOf(255)), false},
        {"1024-byte modulus", with("n", modulusOf(1024)), true},
        {"1025-byte modulus", with("n", modulusOf(1025)), false},
        {"padded modulus", with("n", good["n"].get<std::string>() + "="), false},
        {"empty e", with("e", ""), false},
        {"9-byte e", with("e", base64URLEncode(QByteArray(9, '\x01')).toStdString()), false},
        {"private d", with("d", "AQAB"), false},
        {"use enc", with("use", "enc"), false},
        {"alg RS512", with("alg", "RS512"), false},
        {"alg a number", with("alg", 256), false},
        {"key_ops with sign", with("key_ops", Json::array({"verify", "sign"})), false},
        {"empty key_ops", with("key_ops", Json::array()), false},
        {"EC key", with("kty", "EC"), false},
        {"256-byte kid", with("kid", std::string(256, 'k')), true},
        {"257-byte kid", with("kid", std::string(257, 'k')), false},
        {"empty kid", with("kid", ""), false},
    };
    for (const Case& item : cases) {
        // Beside the case, one usable key, so the set as a whole stands.
        transport->answer(kJWKS, keySet({item.key, secondKey().jwk("other")}));
        auto validator = makeValidator();
        // Calls refreshKeys() with the URL directly, so no discovery takes place. It must succeed
        // even where the row's key is skipped, because the other key is usable.
        ASSERT_TRUE(std::holds_alternative<bool>(run(voidTask(validator->refreshKeys(QUrl(kJWKS)))))) << item.what;
        const auto stored = validator->storedKeys();
        EXPECT_EQ(stored.size(), item.accepted ? 2u : 1u) << item.what;
        // The second row is accepted with key_ops in its source, so what is stored must be a
        // reduced form and not the published text.
        for (const auto& [kid, bytes] : stored)
            EXPECT_FALSE(bytes.contains("key_ops")) << item.what;
    }

    auto validator = makeValidator();
    Json many = Json::array();
    // Makes k0 to k63, the largest set accepted. All carry the same RSA key, which is allowed,
    // since only the identifiers have to differ.
    for (int i = 0; i < 64; ++i) {
        std::string kid = std::to_string(i);
        kid.insert(kid.begin(), 'k');
        many.push_back(with("kid", kid));
    }
    transport->answer(kJWKS, Json{{"keys", many}});
    EXPECT_TRUE(std::holds_alternative<bool>(run(voidTask(validator->refreshKeys(QUrl(kJWKS))))));
    EXPECT_EQ(validator->storedKeys().size(), 64u);
    const auto fetchedAt = validator->keysFetchedAt();

    // The 65th key. The whole set is refused instead of being cut down to 64.
    many.push_back(with("kid", "k64"));
    transport->answer(kJWKS, Json{{"keys", many}});
    EXPECT_TRUE(std::holds_alternative<CloudError>(run(voidTask(validator->refreshKeys(QUrl(kJWKS))))));
    transport->answer(kJWKS, keySet({good, with("kty", "EC")}));
    EXPECT_TRUE(std::holds_alternative<CloudError>(run(voidTask(validator->refreshKeys(QUrl(kJWKS))))))
        << "a repeated kid rejects the set, even beside a skipped twin";
    // Both entries would merely be skipped beside a usable key, but a set that leaves no key at
    // all is a failure.
    transport->answer(kJWKS, keySet({with("use", "enc"), Json::object()}));
    EXPECT_TRUE(std::holds_alternative<CloudError>(run(voidTask(validator->refreshKeys(QUrl(kJWKS))))));
    // An entry that is not an object rejects the whole set, even beside a good key, whereas the
    // empty object above is only an unusable key.
    transport->answer(kJWKS, keySet({good, Json::array()}));
    EXPECT_TRUE(std::holds_alternative<CloudError>(run(voidTask(validator->refreshKeys(QUrl(kJWKS))))));
    EXPECT_EQ(validator->storedKeys().size(), 64u) << "a failed refresh keeps the earlier keys";
    EXPECT_EQ(validator->keysFetchedAt(), fetchedAt);
}

} // namespace
} // namespace tw
