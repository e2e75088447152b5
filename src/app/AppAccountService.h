#pragma once

// The program's account service, built last at start: the loopback
// browser (pages open in the desktop's browser), the credential vault on
// the keyring service "com.quorvel.tarnwick.cloud-auth", the cloud
// transport and, once the official discovery document was read, the
// account session (DesktopCloudSession). A build without the official
// service's deployment settings has none: nothing is made and nothing is
// sent. The remembered session is restored once the event loop runs; the
// keyring is only ever read on workers and the network is Qt's, so the UI
// thread never waits on either.

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudSession.h"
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

class CloudHTTPTransport;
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
    // official endpoints, else none.
    static std::optional<Deployment> deploymentFor(std::optional<Deployment> given);

    // Nothing is sent or read here. Without a deployment and without the
    // build's official endpoints the service is unavailable.
    AppAccountService(std::shared_ptr<SecretStore> secrets, std::optional<Deployment> deployment,
                      QObject* parent = nullptr);
    ~AppAccountService() override;

    bool isAvailable() const { return deployment_.has_value(); }
    // The account session once made; none before, and always none when
    // the service is unavailable.
    DesktopCloudSession* session() const { return session_.get(); }
    // Makes the session (the discovery document is read once it succeeds);
    // callers share one attempt. Throws CloudError::identityUnavailable when
    // the service is unavailable, or the attempt's error.
    QCoro::Task<DesktopCloudSession*> ensureSession();

    // Restores the remembered session on the next turn of the event loop.
    void restoreWhenRunning();
    bool restoreFinished() const { return restoreFinished_; }
    // The session the restore brought back, when it did.
    const std::optional<TarnwickAccountSession>& restoredSession() const { return restored_; }

Q_SIGNALS:
    void sessionMade();
    void restoreEnded();

private:
    QCoro::Task<void> restoreAtStart();

    std::shared_ptr<SecretStore> secrets_;
    std::optional<Deployment> deployment_;
    std::shared_ptr<CloudHTTPTransport> transport_;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser_;
    std::unique_ptr<DesktopCloudSession> session_;
    struct Making;
    std::shared_ptr<Making> making_;
    std::optional<QCoro::Task<void>> restoring_;
    std::optional<TarnwickAccountSession> restored_;
    bool restoreFinished_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace tw
