/*
 * Checks the account client's pure rules: whether a sign-in grant may be accepted, which URLs may
 * carry the access token, when a 403 asks for a new login, and how outside exceptions turn into
 * the client's own. The first two are driven by tables: a case starts from an input or a URL and
 * states the expected verdict, and a scoped trace names the case that failed. No network, storage
 * or real clock takes part, since the time is passed in as a fixed value. The helpers at the top
 * supply a configuration and a grant that agree with each other, so a rejection comes from the one
 * thing a case alters.
 */
#include "cloud/AccountClientChecks.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "foundation/Error.h"


#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tw {
namespace {

const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");

CloudConfiguration configuration(const QString& api = QStringLiteral("https://cloud.example.test"))
{
    // Issuer, client ID and audience must equal those in goodGrant(), or the "as issued" case
    // would be refused and the rejections would prove nothing.
    return CloudConfiguration::make(api, kIssuer, kIssuer + QStringLiteral("/auth"), QStringLiteral("tarnwick-native"),
                                    QStringLiteral("tarnwick-api"), QStringLiteral("http://127.0.0.1:5000/cb"));
}

// Fixed, so that the expiry cases can sit exactly on the boundary: one second before, equal to,
// and one second after this instant.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

// Builds a new grant on each call, expiring 60 seconds after kNow. Cases alter their own copy.
VerifiedOIDCGrant goodGrant()
{
    return VerifiedOIDCGrant{CloudAccountIdentity{QUrl(kIssuer), QStringLiteral("user-1")},
                             QStringLiteral("tarnwick-native"),
                             QStringLiteral("tarnwick-api"),
                             QStringLiteral("nonce-1"),
                             CloudCredentials{QStringLiteral("access"), QStringLiteral("refresh"), std::nullopt,
                                              kNow.addSecs(60)}};
}

TEST(AccountClientChecks, GrantIsCheckedAgainstConfigurationSubjectNonceAndTokens)
{
    // An empty subject or nonce here means that the caller expects nothing in particular, which is
    // different from expecting an empty string. The change function edits the grant before it is
    // checked.
    struct Case {
        const char* what;
        std::function<void(VerifiedOIDCGrant&)> change;
        std::optional<QString> subject;
        std::optional<QString> nonce;
        bool accepted;
    };
    // The text has 127 characters but 128 bytes in UTF-8. Adding "b" gives 128 characters and 129
    // bytes, so a limit that counted characters would wrongly accept the longer subject; the pair
    // of cases proves that bytes are counted.
    const QString s128 = QString(126, 'a') + QStringLiteral("é"); // 126 + 2 bytes
    const std::vector<Case> cases = {
        {"as issued", [](auto&) {}, QStringLiteral("user-1"), QStringLiteral("nonce-1"), true},
        {"issuer with trailing slash", [](auto& g) { g.identity.issuer = QUrl(kIssuer + "/"); }, {}, {}, false},
        {"issuer in other case", [](auto& g) { g.identity.issuer = QUrl(kIssuer.toUpper()); }, {}, {}, false},
        {"subject of 128 bytes", [&](auto& g) { g.identity.subject = s128; }, {}, {}, true},
        {"subject of 129 bytes", [&](auto& g) { g.identity.subject = s128 + "b"; }, {}, {}, false},
        {"empty subject", [](auto& g) { g.identity.subject.clear(); }, {}, {}, false},
        {"another client", [](auto& g) { g.clientID = "other"; }, {}, {}, false},
        {"another audience", [](auto& g) { g.audience = "other"; }, {}, {}, false},
        {"another subject than expected", [](auto&) {}, QStringLiteral("user-2"), {}, false},
        {"no nonce when one is expected", [](auto& g) { g.nonce.reset(); }, {}, QStringLiteral("nonce-1"), false},
        {"another nonce", [](auto&) {}, {}, QStringLiteral("nonce-2"), false},
        {"nonce ignored when none expected", [](auto& g) { g.nonce = "x"; }, {}, {}, true},
        {"space in access token", [](auto& g) { g.credentials.accessToken = "ac cess"; }, {}, {}, false},
        {"line break in refresh token", [](auto& g) { g.credentials.refreshToken = "re\nfresh"; }, {}, {}, false},
        {"empty refresh token", [](auto& g) { g.credentials.refreshToken.clear(); }, {}, {}, false},
        {"empty access token", [](auto& g) { g.credentials.accessToken.clear(); }, {}, {}, false},
        {"expires exactly now", [](auto& g) { g.credentials.expiresAt = kNow; }, {}, {}, false},
        {"expired", [](auto& g) { g.credentials.expiresAt = kNow.addSecs(-1); }, {}, {}, false},
        {"no valid expiry", [](auto& g) { g.credentials.expiresAt = QDateTime(); }, {}, {}, false},
        {"expires a second from now", [](auto& g) { g.credentials.expiresAt = kNow.addSecs(1); }, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifiedOIDCGrant grant = goodGrant();
        c.change(grant);
        if (c.accepted) {
            EXPECT_NO_THROW(validateGrant(grant, configuration(), c.subject, c.nonce, kNow));
        } else {
            // Caught by hand instead of with a throw macro so that the error's value can be
            // compared too. Every rejection must give the same invalidIdentity error; an exception
            // of another type leaves the test body and fails it.
            try {
                validateGrant(grant, configuration(), c.subject, c.nonce, kNow);
                ADD_FAILURE() << "accepted";
            } catch (const CloudError& error) {
                EXPECT_EQ(error, CloudError::invalidIdentity());
            }
        }
    }
}

TEST(AccountClientChecks, OnlyTheConfiguredAPIsAIEndpointsReceiveTheToken)
{
    // The port is written out here while most URLs below omit it, so the accepted rows also prove
    // that a missing port and 443 are treated as equal.
    const QString api = QStringLiteral("https://cloud.example.test:443");
    struct Case {
        const char* url;
        bool allowed;
    };
    // QUrl tells an empty query or fragment from an absent one, which is why the bare "?" and "#"
    // rows are separate cases. The host ending in ".evil.test" guards against a prefix comparison,
    // and the encoded slash, double slash and dot segments guard against paths that could resolve
    // to somewhere outside the AI routes.
    const std::vector<Case> cases = {
        {"https://CLOUD.example.test/v1/ai/chat", true},
        {"https://cloud.example.test:443/v1/ai/chat/completions", true},
        {"https://cloud.example.test/v1/ai/chat?stream=1", false},
        {"https://cloud.example.test/v1/ai/chat?", false},
        {"https://cloud.example.test/v1/ai/chat#part", false},
        {"https://cloud.example.test/v1/ai/chat#", false},
        {"https://me@cloud.example.test/v1/ai/chat", false},
        {"https://me:pw@cloud.example.test/v1/ai/chat", false},
        {"http://cloud.example.test/v1/ai/chat", false},
        {"https://cloud.example.test:8443/v1/ai/chat", false},
        {"https://other.example.test/v1/ai/chat", false},
        {"https://cloud.example.test.evil.test/v1/ai/chat", false},
        {"https://cloud.example.test/v1/ai", false},
        {"https://cloud.example.test/v1/models", false},
        {"https://cloud.example.test/v1/ai/a%2Fb", false},
        {"https://cloud.example.test/v1/ai//chat", false},
        {"https://cloud.example.test/v1/ai/./chat", false},
        {"https://cloud.example.test/v1/ai/../account/self", false},
        {"/v1/ai/chat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isAllowedAIURL(QUrl(QString::fromLatin1(c.url)), QUrl(api)), c.allowed);
    }
    // An API URL without a port stands for 443.
    EXPECT_TRUE(isAllowedAIURL(QUrl("https://cloud.example.test:443/v1/ai/x"), QUrl("https://cloud.example.test")));
    // The port rule also holds the other way: an API on 8443 does not match a URL that falls back
    // to 443.
    EXPECT_FALSE(isAllowedAIURL(QUrl("https://cloud.example.test/v1/ai/x"), QUrl("https://cloud.example.test:8443")));
}

TEST(AccountClientChecks, RecentAuthenticationIsAskedOnlyByA403WithThatCode)
{
    const QByteArray asks = R"({"error":"recent_authentication_required"})";
    EXPECT_TRUE(isRecentAuthenticationRequired(403, asks));
    EXPECT_FALSE(isRecentAuthenticationRequired(401, asks));
    EXPECT_FALSE(isRecentAuthenticationRequired(403, ""));
    // The bare code is not JSON, and the array further down is valid JSON but no object. Both show
    // that the code counts only as the value of "error", not wherever it occurs in the body.
    EXPECT_FALSE(isRecentAuthenticationRequired(403, "recent_authentication_required"));
    EXPECT_FALSE(isRecentAuthenticationRequired(403, R"({"error":"forbidden"})"));
    EXPECT_FALSE(isRecentAuthenticationRequired(403, R"({"error":"RECENT_AUTHENTICATION_REQUIRED"})"));
    EXPECT_FALSE(isRecentAuthenticationRequired(403, R"(["recent_authentication_required"])"));
    // A body naming "error" twice asks for nothing, whichever value is last.
    EXPECT_FALSE(isRecentAuthenticationRequired(403, R"({"error":"forbidden","error":"recent_authentication_required"})"));
}

TEST(AccountClientChecks, ForeignFailuresBecomeTheClientsOwnErrors)
{
    // Turns each outcome into a string so that errors, cancellation and a plain return can be
    // compared in one way. "returned" would mean that rethrowAccountError came back without
    // throwing, which none of the expectations allow.
    const auto mapped = [](std::exception_ptr failure, bool cancelled) {
        try {
            rethrowAccountError(failure, cancelled);
        } catch (const CloudError& error) {
            return error.caseName().toStdString();
        } catch (const CancellationError&) {
            return std::string("cancelled");
        }
        return std::string("returned");
    };
    EXPECT_EQ(mapped(std::make_exception_ptr(CloudError::httpStatus(500)), false), "httpStatus(500)");
    // The cancelled flag does not hide an error that is already a CloudError. It only decides what
    // a foreign exception becomes: identityUnavailable without it, a cancellation with it.
    EXPECT_EQ(mapped(std::make_exception_ptr(CloudError::httpStatus(500)), true), "httpStatus(500)");
    EXPECT_EQ(mapped(std::make_exception_ptr(std::runtime_error("decoding")), false), "identityUnavailable");
    EXPECT_EQ(mapped(std::make_exception_ptr(std::runtime_error("decoding")), true), "cancelled");
    EXPECT_EQ(mapped(std::make_exception_ptr(CancellationError()), false), "cancelled");
    // Cancellation has no CloudError counterpart, so the mapping yields an empty result.
    EXPECT_FALSE(mappedAccountError(std::make_exception_ptr(CancellationError())).has_value());
}

} // namespace
} // namespace tw
