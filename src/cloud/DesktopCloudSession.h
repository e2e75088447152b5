#pragma once

// The account service the rest of the program talks to once an account is
// involved: sign-in, the restore of the remembered session at start, the
// identity summary, sign-out, the device list and device changes, account
// deletion and the official AI gateway's token. It owns the account client
// and adds a readiness rule on top of it: a session counts as ready only
// after this service activated it (with the production setting, after the
// account service confirmed the account's capabilities), and every
// operation first checks that the ready session is still the client's. A
// generation counter, raised by invalidate(), a sign-out and a device
// revocation, lets every operation that waited notice that the account
// changed meanwhile (CloudError::sessionChanged).
//
// UI thread only. The credential vault is read on a worker, never here.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCapabilities.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentialVault.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudIdentitySummary.h"
#include "cloud/CloudIdentityProvider.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/TarnwickDeviceClient.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

// What the service uses of the account client.
class CloudAccountClientOperations {
public:
    virtual ~CloudAccountClientOperations() = default;
    virtual std::optional<TarnwickAccountSession> currentSession() const = 0;
    virtual bool supportsRestore() const = 0;
    virtual QCoro::Task<TarnwickAccountSession> signIn() = 0;
    virtual QCoro::Task<std::optional<TarnwickAccountSession>> restore() = 0;
    virtual QCoro::Task<TarnwickAccountSession> refresh() = 0;
    // Local first, then the sign-in service's logout.
    virtual QCoro::Task<void> logout() = 0;
    virtual QCoro::Task<void> deleteAccount() = 0;
    virtual QCoro::Task<QList<CloudDevice>> devices() = 0;
    // A value left out is not sent.
    virtual QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                                  std::optional<QString> platform) = 0;
    virtual QCoro::Task<CloudDevice> sendHeartbeat() = 0;
    virtual QCoro::Task<void> revokeDevice(QString id) = 0;
    virtual QCoro::Task<QString> aiAccessToken(QUrl url) = 0;
};

class DesktopCloudSession : public QObject, public DesktopCloudSessionServing {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    struct Options {
        // Production: true (activation checks the capabilities, readiness
        // needs the client's own session).
        bool requiresAccountCapabilities = true;
        // The system clock by default.
        Clock now;
        std::chrono::milliseconds userinfoTimeout = CloudAccountRequests::userinfoTimeout;
        std::chrono::milliseconds capabilitiesTimeout = CloudAccountRequests::capabilitiesTimeout;
        // Where the local replicas of the account's vaults live; the data
        // folder's "TarnwickCloudReplicas" by default. Not created here.
        std::optional<QString> replicaDirectory;
    };

    // `cancelSignIn` abandons the identity provider's running sign-in
    // (its cancel()).
    DesktopCloudSession(CloudConfiguration configuration, std::shared_ptr<CloudAccountClientOperations> client,
                        std::shared_ptr<CloudIdentityProvider> provider, std::shared_ptr<CloudCredentialVault> vault,
                        std::shared_ptr<CloudHTTPTransport> transport, Options options, QObject* parent = nullptr);
    ~DesktopCloudSession() override;

    QCoro::Task<TarnwickAccountSession> signIn() override;
    QCoro::Task<TarnwickAccountSession> registerAccount() override;
    // None when nothing is remembered.
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override;
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override;
    void invalidate() override;
    QCoro::Task<void> signOut() override;
    QCoro::Task<QList<CloudDevice>> devices() override;
    QCoro::Task<void> revokeDevice(QString id) override;
    QCoro::Task<void> sendHeartbeat() override;
    QCoro::Task<void> deleteAccount() override;
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override;
    // The account's token for a request of the official AI gateway at
    // `url`: only the gateway's chat completions endpoint under the
    // configured API ("v1/ai/openai/chat/completions"); any other URL is
    // CloudError::invalidRequest before anything else.
    QCoro::Task<QString> officialAIAccessToken(QUrl url) override;

    // Whether `url` is one of the official AI gateway's endpoints of the
    // configuration.
    static bool isOfficialAIGatewayURL(const QUrl& url, const CloudConfiguration& configuration);

    const CloudConfiguration& configuration() const { return configuration_; }
    const std::optional<TarnwickAccountSession>& readySession() const { return readySession_; }
    std::uint64_t readinessGeneration() const { return readinessGeneration_; }
    bool revocationInProgress() const { return revocationInProgress_; }
    bool requiresAccountCapabilities() const { return options_.requiresAccountCapabilities; }
    const QString& replicaDirectory() const { return replicaDirectory_; }
    CloudAccountClientOperations& client() const { return *client_; }

Q_SIGNALS:
    // The ready session was set or emptied.
    void readySessionChanged();

private:
    void ensureNotRevoking() const;
    void ensureReady(bool allowingRevocation) const;
    void verifyCurrent(const TarnwickAccountSession& session, std::uint64_t generation) const;
    QCoro::Task<TarnwickAccountSession> activate(TarnwickAccountSession session, std::uint64_t generation);
    QCoro::Task<CloudCredentials> currentCredentials(TarnwickAccountSession session);
    QCoro::Task<AccountCapabilities> checkCapabilities(TarnwickAccountSession session, std::uint64_t generation);
    QCoro::Task<CloudHTTPResponse> fetchUserinfo(TarnwickAccountSession session, std::uint64_t generation);
    QCoro::Task<TarnwickAccountSession> signInFlow();
    void setReadySession(std::optional<TarnwickAccountSession> session);
    QDateTime now() const;

    const CloudConfiguration configuration_;
    const std::shared_ptr<CloudAccountClientOperations> client_;
    const std::shared_ptr<CloudIdentityProvider> provider_;
    const std::shared_ptr<CloudCredentialVault> vault_;
    const std::shared_ptr<CloudHTTPTransport> transport_;
    const Options options_;
    QString replicaDirectory_;
    std::uint64_t readinessGeneration_ = 0;
    std::optional<TarnwickAccountSession> readySession_;
    bool revocationInProgress_ = false;
    // Held weakly by operations that may outlive the service.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace tw
