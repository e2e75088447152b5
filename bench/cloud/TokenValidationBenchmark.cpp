// Validating a sign-in's ID token and access token with the provider's keys
// already cached, against the work it cannot avoid: two RS256 signature
// checks with OpenSSL's EVP_DigestVerify on a ready key. Turns alternate,
// 2,000 validations a turn, 15 turns; the figure is the median time per
// validation beside the median of two raw checks. Target: at most 1.5x.
// Prints every figure beside its target with met or MISSED; exits with
// status 1 when one is missed.

#include "foundation/Async.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudTestTokens.h"
#include "cloud/OIDCJWTValidator.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace tw;

// The discovery document's issuer, the `iss` of both tokens and the start of each URL the
// transport answers are built from this one string, so they stay in step when it changes.
const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");

// Takes a copy, so sorting leaves the caller's figures in turn order. With 15 values it returns
// index 7, the exact middle; an even count would give the upper of the two middle values. The list
// must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An EVP key from the JWK's numbers, made once, outside the measurement.
EVP_PKEY* rawKey(const Json& jwk)
{
    // A JWK holds the modulus and exponent as base64url of unsigned big-endian bytes, the form
    // `BN_bin2bn` reads. Both members must be present and decode, since the results are
    // dereferenced at once.
    const auto n = *decodeBase64URL(QString::fromStdString(jwk["n"].get<std::string>()));
    const auto e = *decodeBase64URL(QString::fromStdString(jwk["e"].get<std::string>()));
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    // The builder keeps only a pointer to each number until `OSSL_PARAM_BLD_to_param` copies the
    // values, so `bn` and `be` must not be freed before that call.
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(bn);
    BN_free(be);
    // The caller owns the key and releases it with `EVP_PKEY_free`.
    return key;
}

// Each call makes and frees its own digest context, so that cost is part of the baseline; only the
// parsed key is reused. RSA keys default to PKCS#1 v1.5 padding here, which is what RS256 means.
bool rawVerify(EVP_PKEY* key, const QByteArray& input, const QByteArray& signature)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
    const int ok = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                    static_cast<size_t>(signature.size()),
                                    reinterpret_cast<const unsigned char*>(input.data()),
                                    static_cast<size_t>(input.size()));
    EVP_MD_CTX_free(context);
    // `EVP_DigestVerify` gives 0 for a mismatch and may give a negative value for other errors, so
    // only exactly 1 counts as verified.
    return ok == 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const test::TestRSAKey key;
    auto transport = std::make_shared<test::TableTransport>();
    transport->answer(kIssuer + "/.well-known/openid-configuration",
                      Json{{"issuer", kIssuer.toStdString()},
                           {"authorization_endpoint", QString(kIssuer + "/auth").toStdString()},
                           {"token_endpoint", QString(kIssuer + "/token").toStdString()},
                           {"jwks_uri", QString(kIssuer + "/certs").toStdString()}});
    Json keys = Json::array();
    keys.push_back(key.jwk("k1"));
    transport->answer(kIssuer + "/certs", Json{{"keys", keys}});
    const CloudConfiguration configuration = CloudConfiguration::make(
        QStringLiteral("https://cloud.example.test"), kIssuer, kIssuer + "/auth", QStringLiteral("tarnwick-native"),
        QStringLiteral("tarnwick-api"), QStringLiteral("http://127.0.0.1:9/"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The validator's clock is frozen at the instant the tokens are dated from, so the ID token's
    // 300 seconds of life cannot run out however long the turns take.
    OIDCJWTValidator validator(configuration, transport, [now] { return now; });

    const double t = static_cast<double>(now.toSecsSinceEpoch());
    const Json header{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};
    const QString idToken = key.sign(header, Json{{"iss", kIssuer.toStdString()}, {"sub", "0f8e2c1a-user"},
                                                  {"aud", "tarnwick-native"}, {"exp", t + 300}, {"iat", t},
                                                  {"nonce", "n0nce"}, {"auth_time", t}, {"name", "Test User"}});
    const QString accessToken =
        key.sign(header, Json{{"iss", kIssuer.toStdString()}, {"sub", "0f8e2c1a-user"}, {"aud", "tarnwick-api"},
                              {"azp", "tarnwick-native"}, {"exp", t + 600}, {"iat", t}, {"auth_time", t},
                              {"scope", "openid profile offline_access"}, {"jti", "b7c1d0e4"}});
    // A turn of validations awaited in one coroutine, as a caller awaits
    // them (no nested event loop per validation).
    const auto validateTurn = [&](int count) -> QCoro::Task<int> {
        int valid = 0;
        for (int i = 0; i < count; ++i) {
            const OIDCValidatedIdentity identity =
                co_await validator.validate(idToken, accessToken, QStringLiteral("n0nce"), std::nullopt);
            valid += identity.subject.isEmpty() ? 0 : 1;
        }
        co_return valid;
    };
    // The first validation discovers and caches the keys.
    if (tw::waitFor(validateTurn(1)) != 1) {
        std::printf("validation failed: MISSED\n");
        return 1;
    }

    EVP_PKEY* raw = rawKey(key.jwk("k1"));
    // Splits a token into what was signed and the signature: "aaa.bbb.ccc" gives the text
    // "aaa.bbb", still encoded, and the decoded bytes of "ccc". Doing this before the turns keeps
    // splitting and decoding out of the baseline.
    const auto segments = [](const QString& token) {
        const QList<QByteArray> parts = token.toLatin1().split('.');
        return std::pair<QByteArray, QByteArray>{QByteArray(parts[0] + '.' + parts[1]), *decodeBase64URL(QString::fromLatin1(parts[2]))};
    };
    const auto [idInput, idSignature] = segments(idToken);
    const auto [accessInput, accessSignature] = segments(accessToken);

    constexpr int perTurn = 2000;
    constexpr int turns = 15;
    std::vector<double> ours, baseline;
    for (int turn = 0; turn < turns; ++turn) {
        QElapsedTimer clock;
        clock.start();
        if (tw::waitFor(validateTurn(perTurn)) != perTurn) {
            std::printf("validation failed: MISSED\n");
            return 1;
        }
        // Nanoseconds for the turn become microseconds per validation: a turn of 100 ms is
        // 100,000,000 / 2,000 / 1,000 = 50 us.
        ours.push_back(static_cast<double>(clock.nsecsElapsed()) / perTurn / 1000.0);
        clock.restart();
        bool all = true;
        // `all` stands last so that a failure in one round does not skip the checks of later
        // rounds. One round verifies both tokens, so dividing by `perTurn` gives the time of a
        // pair, matching one validation.
        for (int i = 0; i < perTurn; ++i)
            all = rawVerify(raw, idInput, idSignature) && rawVerify(raw, accessInput, accessSignature) && all;
        baseline.push_back(static_cast<double>(clock.nsecsElapsed()) / perTurn / 1000.0);
        if (!all) {
            std::printf("raw verification failed: MISSED\n");
            return 1;
        }
    }
    EVP_PKEY_free(raw);
    const double oursMedian = median(ours);
    const double rawMedian = median(baseline);
    const double ratio = oursMedian / rawMedian;
    // The two requests are the discovery document and the key set, both made by the untimed first
    // validation. A further fetch during the turns gives MISSED even at a good ratio. With two
    // requests, 100 us against 80 us is 1.25x and met; 130 us against 80 us is 1.63x and missed.
    const bool met = ratio <= 1.5 && transport->totalRequests() == 2;
    // The minimum and maximum are over turn averages, so a single slow validation is spread across
    // its 2,000.
    std::printf("token validation with cached keys: %.1f us per ID and access token (min %.1f, max %.1f), "
                "two raw EVP_DigestVerify %.1f us (min %.1f, max %.1f): %.2fx, target 1.5x: %s (median of %d turns "
                "of %d; requests after the first validation: %d)\n",
                oursMedian, *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
                rawMedian, *std::min_element(baseline.begin(), baseline.end()),
                *std::max_element(baseline.begin(), baseline.end()), ratio, met ? "met" : "MISSED", turns, perTurn,
                transport->totalRequests() - 2);
    return met ? 0 : 1;
}
