/*
 * Checks the addresses and names that describe an account service, gathers them in a
 * CloudConfiguration, and reads the official service's addresses from compiled-in settings. The
 * make function refuses the whole set at the first bad value, so a configuration it returns has
 * passed all the checks. The lookups of the official service use the same https rule but answer
 * with nothing instead of throwing.
 */
#include "cloud/CloudConfiguration.h"

#include "cloud/CloudError.h"
#include "cloud/CloudURLText.h"

namespace tw {

namespace {

#include "CloudDeploymentAuthority.inc"

// Counts UTF-8 bytes, not characters, with both bounds included: 128 letters "é" are 256 bytes and
// exceed a limit of 128.
bool utf8LengthWithin(const QString& text, qsizetype low, qsizetype high)
{
    const qsizetype length = text.toUtf8().size();
    return length >= low && length <= high;
}

// Accepts three kinds of redirect: https to a host, http to one of two loopback addresses, and a
// program's own scheme, as in applicationCallback, where "oidc" takes the place of the host.
bool acceptableCallback(const QString& text)
{
    const auto url = splitAbsoluteURL(text);
    if (!url)
        return false;
    const QString scheme = writtenURLScheme(text);
    if (scheme.isEmpty() || !text.mid(scheme.size()).startsWith(QLatin1String("://")) || url->host().isEmpty())
        return false;
    if (hasURLUserPasswordQueryOrFragment(*url, text))
        return false;
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme == QLatin1String("http")) {
        // The host as written: "localhost" is not a loopback redirect here.
        const QString host = writtenURLHost(text);
        return host == QLatin1String("127.0.0.1") || host == QLatin1String("[::1]");
    }
    // Lower-case http and https have already returned above, so those two names catch spellings
    // such as "HTTP" here, which would otherwise pass as a program's own scheme.
    const QString folded = scheme.toLower();
    return folded != QLatin1String("http") && folded != QLatin1String("https") && folded != QLatin1String("file") &&
           folded != QLatin1String("data") && folded != QLatin1String("javascript");
}

// A setting that fails the check gives none, just like an empty one, so a mistyped setting shows
// up as a build without an official service and not as an error.
std::optional<QUrl> optionalSetting(const char* text)
{
    const QString value = QString::fromUtf8(text);
    if (value.isEmpty() || !isSecureServiceURL(value))
        return std::nullopt;
    return QUrl(value);
}

} // namespace

bool isSecureServiceURL(const QString& text)
{
    const auto url = splitAbsoluteURL(text);
    if (!url)
        return false;
    // The prefix test also demands the two slashes, which the scheme alone does not prove.
    if (writtenURLScheme(text) != QLatin1String("https") || !text.startsWith(QLatin1String("https://")))
        return false;
    if (url->host().isEmpty())
        return false;
    return !hasURLUserPasswordQueryOrFragment(*url, text);
}

CloudConfiguration CloudConfiguration::make(const QString& apiURL, const QString& issuer,
                                            const QString& authorizationEndpoint, const QString& clientID,
                                            const QString& audience, const QString& callbackURL,
                                            const std::optional<QString>& identityBaseURL)
{
    if (!isSecureServiceURL(apiURL))
        throw CloudError::invalidConfiguration();
    // The API base must be a bare origin: an empty path or "/" passes, "/v1" does not. Request
    // paths such as v1/account/capabilities are appended to it and bring their own version part.
    const QString apiPath = QUrl(apiURL).path(QUrl::FullyEncoded);
    if (!apiPath.isEmpty() && apiPath != QLatin1String("/"))
        throw CloudError::invalidConfiguration();
    if (!isSecureServiceURL(issuer) || !isSecureServiceURL(authorizationEndpoint))
        throw CloudError::invalidConfiguration();
    const QString identityBase = identityBaseURL.value_or(issuer);
    if (!isSecureServiceURL(identityBase))
        throw CloudError::invalidConfiguration();
    if (!utf8LengthWithin(clientID, 1, 128) || !utf8LengthWithin(audience, 1, 128))
        throw CloudError::invalidConfiguration();
    if (!acceptableCallback(callbackURL))
        throw CloudError::invalidConfiguration();

    // Filled only after the last check, so a failure leaves no half-made configuration behind.
    CloudConfiguration configuration;
    configuration.apiURL_ = QUrl(apiURL);
    configuration.issuer_ = QUrl(issuer);
    configuration.authorizationEndpoint_ = QUrl(authorizationEndpoint);
    configuration.clientID_ = clientID;
    configuration.audience_ = audience;
    configuration.callbackURL_ = QUrl(callbackURL);
    configuration.identityBaseURL_ = QUrl(identityBase);
    // QUrl may give an address back in another spelling, for example with the host in lower case,
    // so the given texts are kept beside the parsed URLs.
    configuration.issuerText_ = issuer;
    configuration.callbackText_ = callbackURL;
    configuration.authorizationEndpointText_ = authorizationEndpoint;
    return configuration;
}

std::optional<QUrl> CloudConfiguration::webBaseURL()
{
    return optionalSetting(TW_CLOUD_BASE_URL);
}

std::optional<QUrl> CloudConfiguration::apiIssuer()
{
    return apiIssuerSetting(QString::fromUtf8(TW_CLOUD_API_ISSUER));
}

std::optional<QUrl> CloudConfiguration::apiIssuerSetting(const QString& text)
{
    // The identity realm's path as written: an issuer anywhere else on the
    // host is no official issuer.
    const std::optional<QUrl> issuer = optionalSetting(text.toUtf8().constData());
    // The comparison is exact, so a trailing slash after the realm path is enough to refuse the
    // issuer.
    if (!issuer || issuer->path(QUrl::FullyEncoded) != QLatin1String(realmPath))
        return std::nullopt;
    return issuer;
}

QByteArray CloudConfiguration::testAuthorityPEM()
{
    return QByteArray(kDeploymentTestAuthorityPEM);
}

// The origin comes from the base setting and the path from realmPath. The API issuer only has to
// exist; its value is not used in the result.
std::optional<QUrl> CloudConfiguration::webIssuer()
{
    const auto base = webBaseURL();
    if (!base || !apiIssuer())
        return std::nullopt;
    QUrl issuer = *base;
    // Replaces whatever path the base setting had; it does not append.
    issuer.setPath(QString::fromLatin1(realmPath));
    return issuer;
}

} // namespace tw
