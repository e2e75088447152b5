#pragma once

// The product's own account service and how the program accepts it: the
// deployment's official URLs (the https origin of the service and its API,
// the API issuer, the web issuer that serves the sign-in documents), the
// callback URLs a sign-in may return to, and the official configuration,
// made only from a discovery document that describes exactly the official
// service with what sign-in needs. A build without the deployment settings
// has no official endpoints: the service is unavailable and nothing is sent.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudHTTPTransport.h"
#include "foundation/Json.h"

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

struct OfficialCloudEndpoints {
    // The https origin of the account service and its API.
    QUrl baseURL;
    // The issuer the tokens name.
    QUrl apiIssuer;
    // The sign-in service's realm, where its documents live.
    QUrl webIssuer;

    // The build's deployment settings; none when they are unset, or when
    // the build has a test authority and they leave loopback (forBuild).
    static std::optional<OfficialCloudEndpoints> ofThisBuild();
    // The endpoints a build may use: all of them, unless it was built with
    // a test authority (`testAuthorityPEM` not empty), which is for a test
    // deployment on loopback alone: then none unless the base URL and the
    // API issuer are both on a loopback host.
    static std::optional<OfficialCloudEndpoints> forBuild(OfficialCloudEndpoints endpoints,
                                                          const QByteArray& testAuthorityPEM);

    // The authority a test deployment's certificate is checked against
    // besides the system's: the one PEM certificate `pem` holds, and only
    // for a base URL on a loopback address (127.0.0.1, [::1], localhost);
    // nothing for anything else. testAuthoritiesOfThisBuild() is that of
    // the build's own test authority and base URL.
    static QList<QSslCertificate> testAuthoritiesFor(const QByteArray& pem, const QUrl& baseURL);
    static QList<QSslCertificate> testAuthoritiesOfThisBuild();

    // The official AI gateway's base on the service's API, "<base>/v1/ai/openai":
    // the one base whose "chat/completions" the account session gives its
    // token for (DesktopCloudSession::isOfficialAIGatewayURL).
    QUrl aiGatewayBaseURL() const;
};

class DesktopCloudOfficialFactory {
public:
    static constexpr const char* discoveryPath = ".well-known/openid-configuration";
    static constexpr qint64 discoveryLimit = 131072;
    static constexpr qsizetype endpointTextLimit = 4096;
    static constexpr qsizetype listMemberLimit = 128;

    // "tarnwick://oidc/callback" exactly, or "http://127.0.0.1:<port>/" or
    // "http://[::1]:<port>/" with a port of 1 to 65535 and nothing else.
    static bool isAcceptedCallbackURL(const QString& text);
    static bool isAcceptedCallbackURL(const QUrl& url) { return isAcceptedCallbackURL(url.toString(QUrl::FullyEncoded)); }

    // A discovery member that names an endpoint of the official service:
    // text of at most 4096 UTF-8 bytes, "https" as written, the base's host
    // as written and its effective port, no user, password, query or
    // fragment; any path. None otherwise (also for no member).
    static std::optional<QUrl> officialEndpointURL(const Json* member, const OfficialCloudEndpoints& endpoints);

    // Whether `document[key]` is an array of at most 128 texts holding every
    // required one.
    static bool advertises(const Json& document, const char* key, std::initializer_list<const char*> required);

    // Fetches the official discovery document and makes the configuration
    // from it. Throws CloudError::invalidConfiguration for a callback that is
    // not accepted (before anything is sent), the transport's errors,
    // CancellationError, identityUnavailable (a status other than 200),
    // responseTooLarge, invalidIdentity (no JSON object, or a member check
    // failed), or invalidConfiguration from the configuration's own checks.
    // Nothing is cached: every call fetches the document again.
    static QCoro::Task<CloudConfiguration> officialConfiguration(QUrl callbackURL,
                                                                 std::shared_ptr<CloudHTTPTransport> transport,
                                                                 OfficialCloudEndpoints endpoints,
                                                                 std::stop_token stop = {});
};

} // namespace tw
