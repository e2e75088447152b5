#pragma once

// The production account service: the account client over the identity
// provider, the credential vault and the transport, behind the service's
// readiness rules, for the official account service (or the test
// deployment a test names).

#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopOIDCIdentityProvider.h"
#include "cloud/OfficialCloudEndpoints.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <stop_token>

namespace tw {

class DesktopCloudHostKeyPins;

// The account client as the service reaches it.
class TarnwickAccountClientOperations final : public CloudAccountClientOperations {
public:
    explicit TarnwickAccountClientOperations(std::shared_ptr<TarnwickAccountClient> client)
        : client_(std::move(client))
    {
    }

    std::optional<TarnwickAccountSession> currentSession() const override { return client_->session(); }
    bool supportsRestore() const override { return client_->supportsRestore(); }
    QCoro::Task<TarnwickAccountSession> signIn() override;
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override;
    QCoro::Task<TarnwickAccountSession> refresh() override;
    QCoro::Task<void> logout() override;
    QCoro::Task<void> deleteAccount() override;
    QCoro::Task<QList<CloudDevice>> devices() override;
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override;
    QCoro::Task<CloudDevice> sendHeartbeat() override;
    QCoro::Task<void> revokeDevice(QString id) override;
    QCoro::Task<QString> aiAccessToken(QUrl url) override;
    // A control client of its own for each vault session, over this client.
    std::shared_ptr<DesktopVaultControlServing> vaultControlClient() const override;
    std::shared_ptr<CloudVaultClient> vaultObjectClient(const VaultScope& scope) const override;
    std::optional<TarnwickAccountSession> accountFoundDeleted() const override
    {
        return client_->accountFoundDeleted();
    }
    void forgetAccountFoundDeleted() override { client_->forgetAccountFoundDeleted(); }
    void recallAccountFoundDeleted(const TarnwickAccountSession& session) override
    {
        client_->recallAccountFoundDeleted(session);
    }
    void observeAccountFoundDeleted(std::function<void()> observer) override
    {
        client_->setAccountFoundDeletedObserver(std::move(observer));
    }
    void shutDown() override { client_->shutDown(); }

    TarnwickAccountClient& client() const { return *client_; }

private:
    std::shared_ptr<TarnwickAccountClient> client_;
};

struct DesktopCloudSessionFactory {
    // Validates the official discovery document (officialConfiguration),
    // then wires the identity provider (its validator trusting only the
    // base's origin), the account client with `vault` as its credential
    // vault and session store and a device client as its vault request
    // signer, and the service with the capabilities rule and `vaultKeys` as
    // the store of this computer's vault keys (none: no vault session). The
    // one binding store of the service is made over `bindingKeychain` (none:
    // no publication); `hostKeyPins` goes to every data session. Nothing is
    // read from or written to the keyring or the disk here.
    template <class Vault>
    static QCoro::Task<std::unique_ptr<DesktopCloudSession>> makeSession(
        QUrl callbackURL, std::shared_ptr<DesktopOIDCBrowser> browser, std::shared_ptr<Vault> vault,
        std::shared_ptr<CloudHTTPTransport> transport, OfficialCloudEndpoints endpoints,
        std::chrono::milliseconds logoutRedirectLimit = DesktopOIDCIdentityProvider::defaultLogoutRedirectLimit,
        std::stop_token stop = {}, std::shared_ptr<VaultKeyStore> vaultKeys = nullptr,
        std::shared_ptr<KeychainItemAccess> bindingKeychain = nullptr,
        std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins = nullptr)
    {
        std::shared_ptr<CloudCredentialVault> credentials = vault;
        std::shared_ptr<CloudSessionPersistence> sessions;
        if constexpr (std::is_base_of_v<CloudSessionPersistence, Vault>)
            sessions = vault;
        co_return co_await makeSessionWith(std::move(callbackURL), std::move(browser), std::move(credentials),
                                           std::move(sessions), std::move(transport), std::move(endpoints),
                                           logoutRedirectLimit, stop, std::move(vaultKeys),
                                           std::move(bindingKeychain), std::move(hostKeyPins));
    }

    static QCoro::Task<std::unique_ptr<DesktopCloudSession>> makeSessionWith(
        QUrl callbackURL, std::shared_ptr<DesktopOIDCBrowser> browser, std::shared_ptr<CloudCredentialVault> vault,
        std::shared_ptr<CloudSessionPersistence> sessions, std::shared_ptr<CloudHTTPTransport> transport,
        OfficialCloudEndpoints endpoints, std::chrono::milliseconds logoutRedirectLimit, std::stop_token stop,
        std::shared_ptr<VaultKeyStore> vaultKeys = nullptr, std::shared_ptr<KeychainItemAccess> bindingKeychain = nullptr,
        std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins = nullptr);
};

} // namespace tw
