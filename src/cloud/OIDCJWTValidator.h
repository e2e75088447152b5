#pragma once

// Knows the account service's OpenID Connect provider: reads its discovery
// document once, keeps its signing keys (RS256 JSON Web Keys) for at most
// 300 s, and validates the ID token and access token that sign-in and
// refresh return: compact JWS, RS256 by a published key, then their claims
// (issuer, subject, audience, times, authorised party, nonce).
//
// Confined to the thread that made it (the UI thread in the program): a
// validation suspends only on its fetches, and between them nothing else
// runs inside the validator. Signature checks take microseconds, so they
// run in place. Every rejection is CloudError::invalidIdentity, without
// saying which rule failed; fetch failures pass through unchanged.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudHTTPTransport.h"
#include "foundation/Json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

struct OIDCMetadata {
    QUrl tokenEndpoint;
    QUrl jwksURL;
    std::optional<QUrl> endSessionEndpoint;
};

struct OIDCValidatedIdentity {
    QString subject;
    // The access token's "exp", fractions kept.
    QDateTime expiresAt;
};

class OIDCJWTValidator {
public:
    // The current time; the program passes the system clock.
    using Clock = std::function<QDateTime()>;

    static constexpr qint64 documentLimit = 131072;
    static constexpr qsizetype tokenLimit = 32768;
    static constexpr int keyLifetimeSeconds = 300;
    static constexpr int clockAllowanceSeconds = 30;
    static constexpr int maximumKeys = 64;

    // `trustedEndpointOrigin`, when given, is the origin (scheme, host,
    // effective port) every discovered endpoint must lie on. Nothing is
    // fetched here.
    OIDCJWTValidator(CloudConfiguration configuration, std::shared_ptr<CloudHTTPTransport> transport, Clock now,
                     std::optional<QUrl> trustedEndpointOrigin = std::nullopt);

    // The discovered endpoints: cached after the first success for the
    // validator's life; a failed discovery stores nothing.
    QCoro::Task<OIDCMetadata> metadata(std::stop_token stop = {});

    // At sign-in: both tokens, the attempt's nonce, no expected subject. At
    // refresh: the refreshed ID token when there is one, no nonce, the
    // session's subject. Returns the access token's subject and expiry.
    QCoro::Task<OIDCValidatedIdentity> validate(std::optional<QString> idToken, QString accessToken,
                                                std::optional<QString> nonce, std::optional<QString> expectedSubject,
                                                std::stop_token stop = {});

    // Fetches the key set and replaces the cached keys as a whole; a failed
    // or empty set leaves the cache as it was.
    QCoro::Task<void> refreshKeys(QUrl jwksURL, std::stop_token stop = {});

    // An https URL string with a host and no user, password, query or
    // fragment; none otherwise.
    static std::optional<QUrl> secureEndpointURL(const Json& value);
    // A finite JSON number (never a boolean or a numeric string).
    static std::optional<double> numericClaim(const Json* value);

    // What the cache holds, for tests: the stored form of each accepted key.
    std::map<QString, QByteArray> storedKeys() const;
    std::optional<QDateTime> keysFetchedAt() const { return fetchedAt_; }
    int fetchCount() const { return fetchCount_; }

private:
    struct StoredKey {
        QByteArray json;
        std::optional<RSAPublicKey> key;
    };

    QCoro::Task<QByteArray> fetch(QUrl url, std::stop_token stop);
    // A compact JWS taken apart and its header checked; the signature is
    // checked by claimsOf() once its key is known.
    struct ParsedToken {
        QByteArray signingInput;
        QByteArray payloadSegment;
        QByteArray signature;
        QString kid;
    };
    static ParsedToken parseToken(const QString& token);
    static Json claimsOf(const ParsedToken& token, const StoredKey& key);
    // The token's claims: with a cached key at once, else after one refetch
    // of the key set per validation (`didRefreshKeys` is the validation's
    // own flag, shared by its two tokens).
    QCoro::Task<Json> verifiedClaims(ParsedToken token, QUrl jwksURL, std::shared_ptr<bool> didRefreshKeys,
                                     std::stop_token stop);
    void checkClaims(const Json& claims, const QString& audience, const std::optional<QString>& nonce) const;
    static bool onOrigin(const QUrl& url, const QUrl& origin);

    const CloudConfiguration configuration_;
    const std::shared_ptr<CloudHTTPTransport> transport_;
    const Clock now_;
    const std::optional<QUrl> trustedEndpointOrigin_;
    std::optional<OIDCMetadata> cachedDiscovery_;
    std::map<QString, StoredKey> keys_;
    std::optional<QDateTime> fetchedAt_;
    int fetchCount_ = 0;
};

} // namespace tw
