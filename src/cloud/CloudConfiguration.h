#pragma once

// Where the account lives: the cloud service's API base, the sign-in
// service's issuer and authorization endpoint, the client and audience, the
// redirect a sign-in returns to, and the base of the sign-in service's
// documents. Every URL is checked when the configuration is made; nothing
// is repaired or normalised. The official service's origin and issuer are
// deployment settings of the build (TARNWICK_CLOUD_BASE_URL and
// TARNWICK_CLOUD_API_ISSUER); a build without them has no official service.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace tw {

// An https URL with a host, without user, password, query or fragment (an
// empty query or fragment counts as present). The scheme is compared as
// written: "HTTPS" is refused.
bool isSecureServiceURL(const QString& text);

class CloudConfiguration {
public:
    // Throws CloudError::invalidConfiguration at the first failed check.
    // Without `identityBaseURL` it is the issuer.
    static CloudConfiguration make(const QString& apiURL, const QString& issuer, const QString& authorizationEndpoint,
                                   const QString& clientID, const QString& audience, const QString& callbackURL,
                                   const std::optional<QString>& identityBaseURL = std::nullopt);

    const QUrl& apiURL() const { return apiURL_; }
    const QUrl& issuer() const { return issuer_; }
    const QUrl& authorizationEndpoint() const { return authorizationEndpoint_; }
    const QString& clientID() const { return clientID_; }
    const QString& audience() const { return audience_; }
    const QUrl& callbackURL() const { return callbackURL_; }
    const QUrl& identityBaseURL() const { return identityBaseURL_; }

    // The texts the configuration was made from, as given.
    QString issuerText() const { return issuerText_; }
    QString callbackText() const { return callbackText_; }
    QString authorizationEndpointText() const { return authorizationEndpointText_; }

    static constexpr const char* nativeClientID = "tarnwick-native";
    static constexpr const char* apiAudience = "tarnwick-api";
    static constexpr const char* realmPath = "/tarnwick-auth/realms/tarnwick";
    // The redirect of the program's own scheme; accepted, though no handler
    // for the scheme is installed (any local program could claim it).
    static constexpr const char* applicationCallback = "tarnwick://oidc/callback";

    // The official service's https origin and its sign-in issuers; none in a
    // build without the deployment settings.
    static std::optional<QUrl> webBaseURL();
    static std::optional<QUrl> apiIssuer();
    static std::optional<QUrl> webIssuer();
    // The API issuer a deployment setting gives: a secure service URL whose
    // path is realmPath exactly; none otherwise.
    static std::optional<QUrl> apiIssuerSetting(const QString& text);
    // The PEM certificate of the authority a test deployment on loopback was
    // built with (TARNWICK_CLOUD_TEST_AUTHORITY, compiled in); empty in any
    // other build.
    static QByteArray testAuthorityPEM();

private:
    CloudConfiguration() = default;
    QUrl apiURL_;
    QUrl issuer_;
    QUrl authorizationEndpoint_;
    QString clientID_;
    QString audience_;
    QUrl callbackURL_;
    QUrl identityBaseURL_;
    QString issuerText_;
    QString callbackText_;
    QString authorizationEndpointText_;
};

} // namespace tw
