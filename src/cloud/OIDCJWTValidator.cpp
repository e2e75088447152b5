#include "cloud/OIDCJWTValidator.h"

#include "cloud/CloudError.h"
#include "foundation/Error.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

qsizetype utf8Length(const std::string& text)
{
    return static_cast<qsizetype>(text.size());
}

bool isStringWithin(const Json& object, const char* name, qsizetype low, qsizetype high)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return false;
    const qsizetype length = utf8Length(found->get_ref<const std::string&>());
    return length >= low && length <= high;
}

std::optional<std::string> stringMember(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A JSON object parsed from bytes; none for anything else (a syntax error,
// a member named twice, another top-level value).
std::optional<Json> parseObject(const QByteArray& bytes)
{
    try {
        Json value = json::parseStrict(bytes);
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double secondsSinceEpoch(const QDateTime& time)
{
    return static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
}

// Either side without a port counts as 443.
int effectivePort(const QUrl& url)
{
    return url.port(443);
}

std::optional<QByteArray> decodedMember(const Json& object, const char* name, qsizetype low, qsizetype high)
{
    const auto text = stringMember(object, name);
    if (!text)
        return std::nullopt;
    const auto bytes = decodeBase64URL(QString::fromStdString(*text));
    if (!bytes || bytes->size() < low || bytes->size() > high)
        return std::nullopt;
    return bytes;
}

} // namespace

OIDCJWTValidator::OIDCJWTValidator(CloudConfiguration configuration, std::shared_ptr<CloudHTTPTransport> transport,
                                   Clock now, std::optional<QUrl> trustedEndpointOrigin)
    : configuration_(std::move(configuration)),
      transport_(std::move(transport)),
      now_(std::move(now)),
      trustedEndpointOrigin_(std::move(trustedEndpointOrigin))
{
}

std::optional<QUrl> OIDCJWTValidator::secureEndpointURL(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>());
    if (!isSecureServiceURL(text))
        return std::nullopt;
    return QUrl(text);
}

std::optional<double> OIDCJWTValidator::numericClaim(const Json* value)
{
    if (!value || !value->is_number())
        return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

std::map<QString, QByteArray> OIDCJWTValidator::storedKeys() const
{
    std::map<QString, QByteArray> out;
    for (const auto& [kid, stored] : keys_)
        out.emplace(kid, stored.json);
    return out;
}

QCoro::Task<QByteArray> OIDCJWTValidator::fetch(QUrl url, std::stop_token stop)
{
    CloudHTTPRequest request;
    request.url = url;
    ++fetchCount_;
    const CloudHTTPResponse response = co_await transport_->send(std::move(request), documentLimit, stop);
    if (response.body.size() > documentLimit)
        throw CloudError::responseTooLarge();
    if (response.statusCode != 200)
        throw CloudError::identityUnavailable();
    co_return response.body;
}

bool OIDCJWTValidator::onOrigin(const QUrl& url, const QUrl& origin)
{
    return url.scheme() == origin.scheme() && url.host() == origin.host() && effectivePort(url) == effectivePort(origin);
}

QCoro::Task<OIDCMetadata> OIDCJWTValidator::metadata(std::stop_token stop)
{
    if (cachedDiscovery_) {
        // A copy: handing the cached value itself to co_return would move it
        // out of the cache.
        OIDCMetadata cached = *cachedDiscovery_;
        co_return cached;
    }
    QUrl documentURL = configuration_.identityBaseURL();
    QString path = documentURL.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    documentURL.setPath(path + QStringLiteral(".well-known/openid-configuration"), QUrl::StrictMode);
    const QByteArray body = co_await fetch(documentURL, stop);

    const auto document = parseObject(body);
    if (!document)
        throw CloudError::invalidIdentity();
    if (stringMember(*document, "issuer") != configuration_.issuerText().toStdString() ||
        stringMember(*document, "authorization_endpoint") != configuration_.authorizationEndpointText().toStdString())
        throw CloudError::invalidIdentity();
    OIDCMetadata found;
    const auto endpoint = [&document](const char* name) -> std::optional<QUrl> {
        const auto member = document->find(name);
        if (member == document->end())
            return std::nullopt;
        return secureEndpointURL(*member);
    };
    const auto token = endpoint("token_endpoint");
    const auto jwks = endpoint("jwks_uri");
    if (!token || !jwks)
        throw CloudError::invalidIdentity();
    found.tokenEndpoint = *token;
    found.jwksURL = *jwks;
    if (document->contains("end_session_endpoint")) {
        const auto endSession = endpoint("end_session_endpoint");
        if (!endSession)
            throw CloudError::invalidIdentity();
        found.endSessionEndpoint = *endSession;
    }
    if (trustedEndpointOrigin_) {
        std::vector<QUrl> endpoints{configuration_.authorizationEndpoint(), found.tokenEndpoint, found.jwksURL};
        if (found.endSessionEndpoint)
            endpoints.push_back(*found.endSessionEndpoint);
        for (const QUrl& url : endpoints) {
            if (!onOrigin(url, *trustedEndpointOrigin_))
                throw CloudError::invalidIdentity();
        }
    }
    cachedDiscovery_ = found;
    co_return found;
}

QCoro::Task<void> OIDCJWTValidator::refreshKeys(QUrl jwksURL, std::stop_token stop)
{
    const QByteArray body = co_await fetch(jwksURL, stop);
    const auto document = parseObject(body);
    if (!document)
        throw CloudError::invalidIdentity();
    const auto list = document->find("keys");
    if (list == document->end() || !list->is_array())
        throw CloudError::invalidIdentity();
    for (const Json& element : *list) {
        if (!element.is_object())
            throw CloudError::invalidIdentity();
    }
    if (list->size() > static_cast<size_t>(maximumKeys))
        throw CloudError::invalidIdentity();

    std::map<QString, StoredKey> accepted;
    QSet<QString> seen;
    for (const Json& element : *list) {
        if (element.empty())
            continue;
        if (!isStringWithin(element, "kid", 1, 256))
            continue;
        const QString kid = QString::fromStdString(element.at("kid").get<std::string>());
        if (seen.contains(kid))
            throw CloudError::invalidIdentity();
        seen.insert(kid);
        if (stringMember(element, "kty") != std::string("RSA"))
            continue;
        if (element.contains("alg") && stringMember(element, "alg") != std::string("RS256"))
            continue;
        if (element.contains("use") && stringMember(element, "use") != std::string("sig"))
            continue;
        if (element.contains("key_ops")) {
            const Json& operations = element.at("key_ops");
            if (!operations.is_array() || operations.size() != 1 || !operations.at(0).is_string() ||
                operations.at(0).get<std::string>() != "verify")
                continue;
        }
        const auto modulus = decodedMember(element, "n", 256, 1024);
        const auto exponent = decodedMember(element, "e", 1, 8);
        if (!modulus || !exponent)
            continue;
        if (element.contains("d"))
            continue;
        Json stored = element;
        stored.erase("key_ops");
        accepted[kid] = StoredKey{json::serialize(stored), RSAPublicKey::fromModulus(*modulus, *exponent)};
    }
    if (accepted.empty())
        throw CloudError::invalidIdentity();
    keys_ = std::move(accepted);
    fetchedAt_ = now_();
}

OIDCJWTValidator::ParsedToken OIDCJWTValidator::parseToken(const QString& token)
{
    const QByteArray bytes = token.toUtf8();
    if (bytes.size() > tokenLimit)
        throw CloudError::invalidIdentity();
    const QList<QByteArray> segments = bytes.split('.');
    if (segments.size() != 3)
        throw CloudError::invalidIdentity();
    const auto headerBytes = decodeBase64URL(QByteArrayView(segments[0]));
    if (!headerBytes)
        throw CloudError::invalidIdentity();
    const auto header = parseObject(*headerBytes);
    if (!header || stringMember(*header, "alg") != std::string("RS256"))
        throw CloudError::invalidIdentity();
    for (const char* forbidden : {"crit", "b64", "jku", "x5u"}) {
        if (header->contains(forbidden))
            throw CloudError::invalidIdentity();
    }
    if (!isStringWithin(*header, "kid", 1, 256))
        throw CloudError::invalidIdentity();
    ParsedToken parsed;
    parsed.kid = QString::fromStdString(header->at("kid").get<std::string>());
    parsed.signingInput = segments[0] + '.' + segments[1];
    parsed.payloadSegment = segments[1];
    parsed.signature = segments[2];
    return parsed;
}

Json OIDCJWTValidator::claimsOf(const ParsedToken& token, const StoredKey& key)
{
    const auto signature = decodeBase64URL(QByteArrayView(token.signature));
    if (!key.key || !signature || !key.key->verifyRS256(token.signingInput, *signature))
        throw CloudError::invalidIdentity();
    const auto payloadBytes = decodeBase64URL(QByteArrayView(token.payloadSegment));
    if (!payloadBytes)
        throw CloudError::invalidIdentity();
    auto claims = parseObject(*payloadBytes);
    if (!claims)
        throw CloudError::invalidIdentity();
    return std::move(*claims);
}

QCoro::Task<Json> OIDCJWTValidator::verifiedClaims(ParsedToken token, QUrl jwksURL,
                                                   std::shared_ptr<bool> didRefreshKeys, std::stop_token stop)
{
    if (const auto found = keys_.find(token.kid); found != keys_.end())
        co_return claimsOf(token, found->second);
    if (*didRefreshKeys)
        throw CloudError::invalidIdentity();
    *didRefreshKeys = true;
    co_await refreshKeys(jwksURL, stop);
    // Read afresh: the cache may have been replaced while we waited.
    const auto found = keys_.find(token.kid);
    if (found == keys_.end())
        throw CloudError::invalidIdentity();
    co_return claimsOf(token, found->second);
}

void OIDCJWTValidator::checkClaims(const Json& claims, const QString& audience,
                                   const std::optional<QString>& nonce) const
{
    std::vector<std::string> audiences;
    if (const auto aud = claims.find("aud"); aud != claims.end()) {
        if (aud->is_string()) {
            audiences.push_back(aud->get<std::string>());
        } else if (aud->is_array()) {
            for (const Json& entry : *aud) {
                if (!entry.is_string()) {
                    audiences.clear();
                    break;
                }
                audiences.push_back(entry.get<std::string>());
            }
        }
    }
    const double now = secondsSinceEpoch(now_());
    const auto member = [&claims](const char* name) -> const Json* {
        const auto found = claims.find(name);
        return found == claims.end() ? nullptr : &*found;
    };

    if (stringMember(claims, "iss") != configuration_.issuerText().toStdString())
        throw CloudError::invalidIdentity();
    if (!isStringWithin(claims, "sub", 1, 255))
        throw CloudError::invalidIdentity();
    const std::string wanted = audience.toStdString();
    if (std::count(audiences.begin(), audiences.end(), wanted) == 0)
        throw CloudError::invalidIdentity();
    for (size_t i = 0; i < audiences.size(); ++i) {
        if (std::count(audiences.begin(), audiences.end(), audiences[i]) > 1)
            throw CloudError::invalidIdentity();
    }
    const auto exp = numericClaim(member("exp"));
    if (!exp || !(*exp > now))
        throw CloudError::invalidIdentity();
    const auto iat = numericClaim(member("iat"));
    if (!iat || *iat > now + clockAllowanceSeconds || !(*iat < *exp))
        throw CloudError::invalidIdentity();
    if (member("nbf")) {
        const auto nbf = numericClaim(member("nbf"));
        if (!nbf || *nbf > now + clockAllowanceSeconds || !(*nbf < *exp))
            throw CloudError::invalidIdentity();
    }
    const std::string client = configuration_.clientID().toStdString();
    if (member("azp") && stringMember(claims, "azp") != client)
        throw CloudError::invalidIdentity();
    if (audiences.size() >= 2 && !member("azp"))
        throw CloudError::invalidIdentity();
    if (nonce && stringMember(claims, "nonce") != nonce->toStdString())
        throw CloudError::invalidIdentity();
}

QCoro::Task<OIDCValidatedIdentity> OIDCJWTValidator::validate(std::optional<QString> idToken, QString accessToken,
                                                              std::optional<QString> nonce,
                                                              std::optional<QString> expectedSubject,
                                                              std::stop_token stop)
{
    OIDCMetadata found;
    if (cachedDiscovery_)
        found = *cachedDiscovery_;
    else
        found = co_await metadata(stop);
    if (!fetchedAt_ || secondsSinceEpoch(now_()) - secondsSinceEpoch(*fetchedAt_) > keyLifetimeSeconds)
        co_await refreshKeys(found.jwksURL, stop);
    const auto didRefreshKeys = std::make_shared<bool>(false);

    // With the keys cached (the common path) both tokens are checked in
    // place; a coroutine is entered only when a key must be fetched.
    const auto claimsOfToken = [this](const ParsedToken& parsed) -> std::optional<Json> {
        const auto key = keys_.find(parsed.kid);
        if (key == keys_.end())
            return std::nullopt;
        return claimsOf(parsed, key->second);
    };
    std::optional<Json> idClaims;
    if (idToken) {
        ParsedToken parsed = parseToken(*idToken);
        idClaims = claimsOfToken(parsed);
        if (!idClaims)
            idClaims = co_await verifiedClaims(std::move(parsed), found.jwksURL, didRefreshKeys, stop);
    } else if (nonce || !expectedSubject) {
        throw CloudError::invalidIdentity();
    }
    ParsedToken parsedAccess = parseToken(accessToken);
    std::optional<Json> accessFound = claimsOfToken(parsedAccess);
    if (!accessFound)
        accessFound = co_await verifiedClaims(std::move(parsedAccess), found.jwksURL, didRefreshKeys, stop);
    const Json accessClaims = std::move(*accessFound);
    if (idClaims)
        checkClaims(*idClaims, configuration_.clientID(), nonce);
    checkClaims(accessClaims, configuration_.audience(), std::nullopt);

    const std::string subject = accessClaims.at("sub").get<std::string>();
    if (idClaims && stringMember(*idClaims, "sub") != subject)
        throw CloudError::invalidIdentity();
    if (expectedSubject && expectedSubject->toStdString() != subject)
        throw CloudError::invalidIdentity();
    const double exp = *numericClaim(&accessClaims.at("exp"));
    OIDCValidatedIdentity identity;
    identity.subject = QString::fromStdString(subject);
    identity.expiresAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(exp * 1000.0)), Qt::UTC);
    co_return identity;
}

} // namespace tw
