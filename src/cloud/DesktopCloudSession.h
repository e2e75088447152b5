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
// It also makes the account's vault session (vaultSession()): only for the
// ready session whose capabilities include the vault keys, kept and reused
// while its generation and session hold, replaced (the old one stopped
// first) otherwise, and stopped by invalidate(), a revocation, a deletion or
// a missing capability. The vault session's readiness hook repeats those
// checks around each of its operations. dataSession() hands out the
// encrypted data session of the unlocked vault: only while the capabilities
// include encrypted sync (an existing data session is deactivated when they
// no longer do), activated in one exclusive operation of the vault session
// with a readiness hook that repeats these checks around every data
// request.
//
// UI thread only. The credential vault and the vault key store are read on
// workers, never here.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCapabilities.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentialVault.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudIdentitySummary.h"
#include "cloud/CloudIdentityProvider.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultKeyStore.h"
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

class CloudVaultClient;
class DesktopCloudBindingStore;
class DesktopCloudHostKeyPins;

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
    // The vault control service over this client; none when the client has
    // no vault requests.
    virtual std::shared_ptr<DesktopVaultControlServing> vaultControlClient() const { return nullptr; }
    // The vault object client of `scope` over this client (change feed,
    // lookups, uploads); none when the client has no vault requests.
    virtual std::shared_ptr<CloudVaultClient> vaultObjectClient(const VaultScope& scope) const
    {
        Q_UNUSED(scope);
        return nullptr;
    }
    // The session whose account the service named deleted, until forgotten;
    // one an earlier run found is recalled (taken unless one was found).
    virtual std::optional<TarnwickAccountSession> accountFoundDeleted() const { return std::nullopt; }
    virtual void forgetAccountFoundDeleted() {}
    virtual void recallAccountFoundDeleted(const TarnwickAccountSession& session) { Q_UNUSED(session); }
    // Run on the UI thread each time a session ends as found deleted.
    virtual void observeAccountFoundDeleted(std::function<void()> observer) { Q_UNUSED(observer); }
    // The program is ending (TarnwickAccountClient::shutDown).
    virtual void shutDown() {}
};

class DesktopVaultSession;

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
        // Where this computer's vault keys are kept; none: no vault session
        // (CloudError::invalidConfiguration).
        std::shared_ptr<VaultKeyStore> vaultKeyStore;
        // The keyring store of published credential bindings, one for the
        // service and handed to every vault session; none: publications
        // fail with DesktopCloudPublicationError storageUnavailable.
        std::shared_ptr<DesktopCloudBindingStore> bindingStore;
        // The SSH host-key pins a synced connection's secret is checked
        // against before it is handed out; none: no connection secret is.
        std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins;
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
    void shutDown() override { client_->shutDown(); }
    QCoro::Task<void> signOut() override;
    QCoro::Task<QList<CloudDevice>> devices() override;
    QCoro::Task<void> revokeDevice(QString id) override;
    QCoro::Task<void> sendHeartbeat() override;
    QCoro::Task<void> deleteAccount() override;
    QCoro::Task<std::optional<DesktopDeletedAccountData>> accountFoundDeleted() override;
    QCoro::Task<void> removeAccountFoundDeleted() override;
    std::optional<TarnwickAccountSession> sessionFoundDeleted() const override
    {
        return client_->accountFoundDeleted();
    }
    void forgetAccountFoundDeleted() override;
    void recallAccountFoundDeleted(TarnwickAccountSession session) override
    {
        client_->recallAccountFoundDeleted(session);
    }
    void observeAccountFoundDeleted(std::function<void()> observer) override
    {
        client_->observeAccountFoundDeleted(std::move(observer));
    }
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

    // The vault session of the ready session: reused while the same session
    // and generation hold, else a new one (the old one stopped and its key
    // manager's stop awaited first). DesktopCloudFeatureUnavailable vaultKeys
    // (an existing vault session stopped) when the capabilities lack the
    // vault keys; CloudError::reauthenticationRequired when this computer's
    // installation is missing or of another device.
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession() override;
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession() override;
    // The current vault session, none before the first.
    const std::shared_ptr<DesktopVaultSession>& currentVaultSession() const { return vaultSession_; }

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
    // Whether a capabilities check asks the service (and leaves its answer
    // for the check that follows it), or checks the answer the check just
    // before it left in the same turn of the event loop.
    enum class CapabilityShare { ask, follow };
    QCoro::Task<AccountCapabilities> checkCapabilities(TarnwickAccountSession session, std::uint64_t generation,
                                                       CapabilityShare share = CapabilityShare::ask);
    void leaveForNextCheck(const TarnwickAccountSession& session, std::uint64_t generation,
                           const AccountCapabilities& capabilities);
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> openVaultSession(CapabilityShare share);
    QCoro::Task<CloudHTTPResponse> fetchUserinfo(TarnwickAccountSession session, std::uint64_t generation);
    QCoro::Task<TarnwickAccountSession> signInFlow();
    void setReadySession(std::optional<TarnwickAccountSession> session);
    QDateTime now() const;
    bool reusesVaultSession(const TarnwickAccountSession& session, std::uint64_t generation) const;
    void stopVaultSession();
    QCoro::Task<void> requireEncryptedSync(TarnwickAccountSession session, std::uint64_t generation,
                                           CapabilityShare share = CapabilityShare::ask);
    std::function<QCoro::Task<void>()> vaultReadinessHook(const TarnwickAccountSession& session,
                                                          std::uint64_t generation);
    std::function<QCoro::Task<void>()> dataSessionReadinessHook(const TarnwickAccountSession& session,
                                                                std::uint64_t generation);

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
    std::shared_ptr<DesktopVaultSession> vaultSession_;
    std::optional<std::uint64_t> vaultSessionGeneration_;
    // The answer the last check asked for, until a check that follows it
    // takes it, another check asks, or the event loop runs again (see
    // checkCapabilities).
    struct SharedCapabilities {
        TarnwickAccountSession session;
        std::uint64_t generation = 0;
        AccountCapabilities capabilities;
    };
    std::optional<SharedCapabilities> sharedCapabilities_;
    bool sharedCapabilitiesPosted_ = false;
    // Held weakly by operations that may outlive the service.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace tw
