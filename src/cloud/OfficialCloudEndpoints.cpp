/*
 * Decides which service addresses this build may use and turns the service's discovery document
 * into a CloudConfiguration. The build's own base URL and issuers are the fixed reference:
 * officialConfiguration() fetches the document below the web issuer and accepts it only if its
 * issuer, endpoints and advertised features agree with them. A build with a test authority is held
 * to loopback addresses throughout. All functions work on their arguments and the build's
 * constants, and keep no state between calls.
 */
#include "cloud/OfficialCloudEndpoints.h"

#include "cloud/CloudError.h"
#include "cloud/CloudURLText.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"
#include "foundation/WorkerJob.h"

#include <set>
#include <string>

namespace tw {

namespace {

// The port a URL reaches: its own, else the https default.
int effectivePort(const QUrl& url)
{
    return url.port(443);
}

bool isLoopbackHost(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost");
}

} // namespace

std::optional<OfficialCloudEndpoints> OfficialCloudEndpoints::ofThisBuild()
{
    const auto base = CloudConfiguration::webBaseURL();
    const auto apiIssuer = CloudConfiguration::apiIssuer();
    const auto webIssuer = CloudConfiguration::webIssuer();
    // All three addresses or none: a build that lacks one has no official endpoints.
    if (!base || !apiIssuer || !webIssuer)
        return std::nullopt;
    return forBuild(OfficialCloudEndpoints{*base, *apiIssuer, *webIssuer}, CloudConfiguration::testAuthorityPEM());
}

// A blank test authority leaves the endpoints as they are. With one set, a single address off the
// loopback host makes the whole result none.
std::optional<OfficialCloudEndpoints> OfficialCloudEndpoints::forBuild(OfficialCloudEndpoints endpoints,
                                                                       const QByteArray& testAuthorityPEM)
{
    if (testAuthorityPEM.trimmed().isEmpty())
        return endpoints;
    // The web issuer lives on the base's host.
    if (!isLoopbackHost(endpoints.baseURL) || !isLoopbackHost(endpoints.apiIssuer) ||
        !isLoopbackHost(endpoints.webIssuer))
        return std::nullopt;
    return endpoints;
}

// Yields one certificate or an empty list. It checks the host itself because it can be called with
// any base URL, not only one that passed forBuild().
QList<QSslCertificate> OfficialCloudEndpoints::testAuthoritiesFor(const QByteArray& pem, const QUrl& baseURL)
{
    if (pem.trimmed().isEmpty())
        return {};
    if (!isLoopbackHost(baseURL))
        return {};
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    // PEM text holding two certificates is refused as a whole rather than cut to its first.
    if (certificates.size() != 1 || certificates.front().isNull())
        return {};
    return certificates;
}

QList<QSslCertificate> OfficialCloudEndpoints::testAuthoritiesOfThisBuild()
{
    const auto official = ofThisBuild();
    if (!official)
        return {};
    return testAuthoritiesFor(CloudConfiguration::testAuthorityPEM(), official->baseURL);
}

QUrl OfficialCloudEndpoints::aiGatewayBaseURL() const
{
    return appendingURLPathComponent(baseURL, QStringLiteral("v1/ai/openai"));
}

bool DesktopCloudOfficialFactory::isAcceptedCallbackURL(const QString& text)
{
    if (text == QLatin1String(CloudConfiguration::applicationCallback))
        return true;
    const auto url = splitAbsoluteURL(text);
    if (!url)
        return false;
    if (writtenURLScheme(text) != QLatin1String("http") || !text.startsWith(QLatin1String("http://")))
        return false;
    const QString host = writtenURLHost(text);
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("[::1]"))
        return false;
    // port() is -1 when none is written, so a callback without an explicit port fails here too.
    if (url->port() < 1 || url->port() > 65535)
        return false;
    // An empty path isn't enough; the single slash must be there.
    if (url->path(QUrl::FullyEncoded) != QLatin1String("/"))
        return false;
    return !hasURLUserPasswordQueryOrFragment(*url, text);
}

// Returns the URL only if it is https on the base's host and port; the path is free. A null
// member, as for a name the document lacks, gives none, so callers need no check of their own.
std::optional<QUrl> DesktopCloudOfficialFactory::officialEndpointURL(const Json* member,
                                                                     const OfficialCloudEndpoints& endpoints)
{
    if (!member || !member->is_string())
        return std::nullopt;
    const std::string& raw = member->get_ref<const std::string&>();
    // The length is measured in bytes and before any parsing, so an oversized string costs no
    // further work.
    if (static_cast<qsizetype>(raw.size()) > endpointTextLimit)
        return std::nullopt;
    const QString text = QString::fromStdString(raw);
    const auto url = splitAbsoluteURL(text);
    if (!url)
        return std::nullopt;
    const QString baseText = endpoints.baseURL.toString(QUrl::FullyEncoded);
    if (writtenURLScheme(text) != QLatin1String("https") || !text.startsWith(QLatin1String("https://")))
        return std::nullopt;
    const QString host = writtenURLHost(text);
    if (host.isEmpty() || host != writtenURLHost(baseText))
        return std::nullopt;
    // The port is the base's, written or not: 443 for a base without one.
    if (effectivePort(*url) != effectivePort(endpoints.baseURL))
        return std::nullopt;
    if (hasURLUserPasswordQueryOrFragment(*url, text))
        return std::nullopt;
    return url;
}

// True when the list under this key contains every required value. Order, repeats and extra
// entries don't matter: ["token", "code"] satisfies {"code"}.
bool DesktopCloudOfficialFactory::advertises(const Json& document, const char* key,
                                             std::initializer_list<const char*> required)
{
    const auto found = document.find(key);
    // The limit counts entries as written, repeats included.
    if (found == document.end() || !found->is_array() || static_cast<qsizetype>(found->size()) > listMemberLimit)
        return false;
    std::set<std::string, std::less<>> items;
    for (const Json& item : *found) {
        // One entry that isn't a string spoils the list, even if all the required values are
        // there.
        if (!item.is_string())
            return false;
        items.insert(item.get<std::string>());
    }
    for (const char* value : required) {
        if (!items.contains(std::string_view(value)))
            return false;
    }
    return true;
}

QCoro::Task<CloudConfiguration> DesktopCloudOfficialFactory::officialConfiguration(
    QUrl callbackURL, std::shared_ptr<CloudHTTPTransport> transport, OfficialCloudEndpoints endpoints,
    std::stop_token stop)
{
    const QString callbackText = callbackURL.toString(QUrl::FullyEncoded);
    // Checked before the request, so an unacceptable callback costs no network traffic. The same
    // encoded text is later handed to the configuration.
    if (!isAcceptedCallbackURL(callbackText))
        throw CloudError::invalidConfiguration();

    CloudHTTPRequest request;
    request.url = appendingURLPathComponent(endpoints.webIssuer, QString::fromLatin1(discoveryPath));
    request.setHeader("Accept", "application/json");
    const CloudHTTPResponse response = co_await transport->send(std::move(request), discoveryLimit, stop);
    // Covers a stop that came while the answer was on its way; nothing is read from it then.
    if (stop.stop_requested())
        throw CancellationError();
    if (response.statusCode != 200)
        throw CloudError::identityUnavailable();
    if (response.body.size() > discoveryLimit)
        throw CloudError::responseTooLarge();

    // Read and checked on a worker, the configuration made there too. A
    // member named twice would leave open which of its values counts.
    auto read = [body = response.body, endpoints = std::move(endpoints),
                 callbackText]() -> CloudConfiguration {
        std::optional<Json> parsed;
        try {
            parsed = json::parseStrict(body);
        } catch (const std::exception&) {
            parsed.reset();
        }
        if (!parsed)
            throw CloudError::invalidIdentity();
        const Json& document = *parsed;
        if (!document.is_object())
            throw CloudError::invalidIdentity();
        // The pointer leads into the parsed document and is valid only while this job runs.
        const auto member = [&document](const char* name) -> const Json* {
            const auto found = document.find(name);
            return found == document.end() ? nullptr : &*found;
        };
        const Json* issuer = member("issuer");
        // The document comes from the web issuer's address but must name the API issuer. The
        // comparison is by text, so even an added trailing slash fails.
        if (!issuer || !issuer->is_string() ||
            QString::fromStdString(issuer->get<std::string>()) != endpoints.apiIssuer.toString(QUrl::FullyEncoded))
            throw CloudError::invalidIdentity();
        const auto authorization = officialEndpointURL(member("authorization_endpoint"), endpoints);
        // The token and key endpoints are checked and then dropped; of the endpoints in the
        // document, only the authorization one goes into the configuration.
        if (!authorization || !officialEndpointURL(member("token_endpoint"), endpoints) ||
            !officialEndpointURL(member("jwks_uri"), endpoints))
            throw CloudError::invalidIdentity();
        // These are the features sign-in depends on: the code flow with S256, refresh, RS256 ID
        // tokens and the three scopes. Missing one rejects the document now instead of midway
        // through a sign-in.
        if (!advertises(document, "response_types_supported", {"code"}) ||
            !advertises(document, "grant_types_supported", {"authorization_code", "refresh_token"}) ||
            !advertises(document, "code_challenge_methods_supported", {"S256"}) ||
            !advertises(document, "id_token_signing_alg_values_supported", {"RS256"}) ||
            !advertises(document, "scopes_supported", {"openid", "profile", "offline_access"}))
            throw CloudError::invalidIdentity();
        // Required here, so a document without a sign-out endpoint is refused.
        if (!officialEndpointURL(member("end_session_endpoint"), endpoints))
            throw CloudError::invalidIdentity();

        // The authorization member can be dereferenced without a test because
        // officialEndpointURL() has already found it to be a string. Its text is passed on as the
        // document wrote it.
        return CloudConfiguration::make(
            endpoints.baseURL.toString(QUrl::FullyEncoded), endpoints.apiIssuer.toString(QUrl::FullyEncoded),
            QString::fromStdString(member("authorization_endpoint")->get<std::string>()),
            QString::fromLatin1(CloudConfiguration::nativeClientID), QString::fromLatin1(CloudConfiguration::apiAudience),
            callbackText, endpoints.webIssuer.toString(QUrl::FullyEncoded));
    };
    co_return co_await runWorkerJob(std::move(read));
}

} // namespace tw
