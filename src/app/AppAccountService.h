#pragma once

// The program's account service factory and the launch check of a
// remembered session. Each service made gets collaborators of its own: a
// loopback browser (pages open in the desktop's browser), the credential
// vault on the keyring service "com.quorvel.tarnwick.cloud-auth", the store
// of this computer's vault keys (service "com.quorvel.tarnwick.cloud-vault")
// and the cloud transport, and, once the official discovery document was read, the
// account session (DesktopCloudSession) that owns them. The browser's
// listener is closed again as soon as the factory ended, whatever its
// outcome: it listens again only when a sign-in starts. A build without the
// official service's deployment settings has none: nothing is made and
// nothing is sent. The keyring is only ever read on workers and the network
// is Qt's, so the UI thread never waits on either.

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/OfficialCloudEndpoints.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

class DesktopCloudHostKeyPins;
class LoopbackDesktopOIDCBrowser;
class SecretStore;

class AppAccountService : public QObject {
    Q_OBJECT
public:
    // Where the account lives when it is not the build's official service
    // (tests: the fake cloud service's origin and issuer, and its
    // certificate authority), and how pages are opened.
    struct Deployment {
        OfficialCloudEndpoints endpoints;
        // Trusted besides the system's, for the endpoints' hosts alone.
        QList<QSslCertificate> extraCertificateAuthorities;
        // None: the desktop's URL opener.
        std::function<bool(const QUrl&)> openURL;
        // None: the program's keyring service.
        std::optional<QString> keyringService;
        // How long a logout page's redirect is awaited; none: the
        // provider's own limit.
        std::optional<std::chrono::milliseconds> logoutRedirectLimit;
    };

    // The deployment the service uses: the one given, else the build's
    // official endpoints (with the test authority of a loopback test
    // deployment's build), else none.
    static std::optional<Deployment> deploymentFor(std::optional<Deployment> given);

    // Nothing is sent or read here. Without a deployment and without the
    // build's official endpoints the service is unavailable.
    // `hostKeyPins` are the SSH pins every service made checks a synced
    // connection's consumer against (none: no such password is handed out).
    AppAccountService(std::shared_ptr<SecretStore> secrets, std::optional<Deployment> deployment,
                      std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins = nullptr, QObject* parent = nullptr);
    ~AppAccountService() override;

    bool isAvailable() const { return deployment_.has_value(); }
    // The keyring service of the account's items.
    QString keyringService() const;

    // Makes an account service (the personal account store's factory).
    // Throws CloudError::identityUnavailable when the service is
    // unavailable or no loopback listener can be opened, and the factory's
    // error unchanged.
    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> makeService();
    // The browser of the latest service made (or attempted); none before.
    LoopbackDesktopOIDCBrowser* lastBrowser() const { return lastBrowser_.get(); }
    int servicesMade() const { return servicesMade_; }

    // Whether the keyring remembers a session of the deployment's issuer:
    // the session record read on a worker without any prompt; false
    // without a deployment, for a locked collection and for any keyring
    // error.
    QCoro::Task<bool> hasRememberedAccountSession();

private:
    std::shared_ptr<SecretStore> secrets_;
    std::optional<Deployment> deployment_;
    std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins_;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> lastBrowser_;
    int servicesMade_ = 0;
};

} // namespace tw
