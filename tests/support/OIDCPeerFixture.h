#pragma once

// Runs tests/support/oidc-peer/peer.mjs: an OpenID provider (the npm package
// oidc-provider, installed by scripts/setup.sh) on plain HTTP behind a TLS
// front of its own on 127.0.0.1, its certificate signed by an authority the
// fixture makes with the openssl program. The issuer is
// "https://127.0.0.1:<port>/tarnwick-auth/realms/tarnwick", the client the
// public native "tarnwick-native", the access tokens RS256 JWTs for
// "tarnwick-api". Knobs go to the peer on its standard input, one line each,
// and return once it has answered.
//
// Behind another TLS front (the fake cloud service's), setPublicOrigin()
// before start(): the peer then serves plain HTTP on port(), and its issuer
// and every URL it writes begin with that origin.

#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tw::test {

// Makes, with the openssl program, a test authority ("authority.pem") and a
// certificate for 127.0.0.1 it signed ("<name>.pem", key "<name>.key") in
// dir; the reason it could not, or none.
std::optional<QString> makeLoopbackCertificates(const QString& dir, const QString& name);

class OIDCPeerFixture {
public:
    OIDCPeerFixture();
    ~OIDCPeerFixture();
    OIDCPeerFixture(const OIDCPeerFixture&) = delete;
    OIDCPeerFixture& operator=(const OIDCPeerFixture&) = delete;

    // Makes the certificates and starts the peer; the reason it could not
    // (node, the package or openssl missing, a failed start), or none.
    std::optional<QString> start();
    void stop();

    // The origin of the TLS front the peer sits behind, "https://127.0.0.1:
    // <port>"; set before start(). Without it the peer has a front of its own.
    void setPublicOrigin(const QString& origin) { publicOrigin_ = origin; }

    quint16 port() const { return port_; }
    QString origin() const;
    QString issuer() const;
    QSslCertificate authority() const { return authority_; }

    // The consent step refuses (access_denied) while on.
    void denyConsent(bool on);
    // Signs from now on with a fresh RSA key, the only one its key set shows;
    // returns the new key's ID.
    QString newKey();
    // Access and ID token lifetime in seconds; 0 restores the defaults.
    void setLifetimes(int seconds);
    // Sign-ins from now on are recorded as this many seconds old (their
    // auth_time); 0 restores the default, now.
    void setAuthAge(int seconds);
    // Removes every grant, refresh and access token.
    void revoke();
    // Ends every browser session.
    void endSessions();

private:
    // Sends one command and returns the peer's answer after "ok".
    QString command(const QByteArray& line);

    QTemporaryDir folder_;
    QProcess process_;
    QSslCertificate authority_;
    QString publicOrigin_;
    quint16 port_ = 0;
};

} // namespace tw::test
