/*
 * Builds a ready-to-use cloud session, and adapts the account client to the operations interface
 * that session calls. makeSessionWith() first awaits the official configuration, then creates the
 * provider, the account client over it and the session over both. The adapter keeps no state
 * besides its shared client: each forwarded call waits for the client's answer, and a failure
 * passes through unchanged.
 */
#include "cloud/DesktopCloudSessionFactory.h"

#include "cloud/DesktopOIDCIdentityProvider.h"
#include "cloud/OIDCTokenClient.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"

namespace tw {

QCoro::Task<TarnwickAccountSession> TarnwickAccountClientOperations::signIn()
{
    co_return co_await client_->signIn();
}

QCoro::Task<std::optional<TarnwickAccountSession>> TarnwickAccountClientOperations::restore()
{
    co_return co_await client_->restoreSession();
}

QCoro::Task<TarnwickAccountSession> TarnwickAccountClientOperations::refresh()
{
    co_return co_await client_->refreshSession();
}

QCoro::Task<void> TarnwickAccountClientOperations::logout()
{
    co_await client_->signOut();
}

QCoro::Task<void> TarnwickAccountClientOperations::deleteAccount()
{
    co_await client_->deleteAccount();
}

QCoro::Task<QList<CloudDevice>> TarnwickAccountClientOperations::devices()
{
    co_return co_await client_->listDevices();
}

QCoro::Task<CloudDevice> TarnwickAccountClientOperations::updateDevice(QString id,
                                                                       std::optional<QString> displayName,
                                                                       std::optional<QString> platform)
{
    // An absent display name or platform travels on as absent, so the client can tell it from an
    // empty text.
    co_return co_await client_->updateDevice(std::move(id), std::move(displayName), std::move(platform));
}

QCoro::Task<CloudDevice> TarnwickAccountClientOperations::sendHeartbeat()
{
    co_return co_await client_->reportPresence();
}

QCoro::Task<void> TarnwickAccountClientOperations::revokeDevice(QString id)
{
    co_await client_->revokeDevice(std::move(id));
}

QCoro::Task<QString> TarnwickAccountClientOperations::aiAccessToken(QUrl url)
{
    co_return co_await client_->aiAccessToken(std::move(url));
}

std::shared_ptr<DesktopVaultControlServing> TarnwickAccountClientOperations::vaultControlClient() const
{
    // The client goes in as a bare pointer, which by itself does not keep it alive.
    return std::make_shared<TarnwickVaultControlClient>(client_.get());
}

std::shared_ptr<CloudVaultClient> TarnwickAccountClientOperations::vaultObjectClient(const VaultScope& scope) const
{
    return std::make_shared<CloudVaultClient>(client_.get(), scope);
}

QCoro::Task<std::unique_ptr<DesktopCloudSession>> DesktopCloudSessionFactory::makeSessionWith(
    QUrl callbackURL, std::shared_ptr<DesktopOIDCBrowser> browser, std::shared_ptr<CloudCredentialVault> vault,
    std::shared_ptr<CloudSessionPersistence> sessions, std::shared_ptr<CloudHTTPTransport> transport,
    OfficialCloudEndpoints endpoints, std::chrono::milliseconds logoutRedirectLimit, std::stop_token stop,
    std::shared_ptr<VaultKeyStore> vaultKeys, std::shared_ptr<KeychainItemAccess> bindingKeychain,
    std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins)
{
    // Awaited before anything is built: a failure or a stop that throws here leaves no half-made
    // session behind.
    const CloudConfiguration configuration =
        co_await DesktopCloudOfficialFactory::officialConfiguration(callbackURL, transport, endpoints, stop);
    // One UTC clock serves the token client, the provider and both signing clients, so expiry
    // times are judged on the same time base.
    const auto clock = [] { return QDateTime::currentDateTimeUtc(); };
    // The transport is copied here and moved only in the last statement, because the clients below
    // need it too. The base URL is the provider's trusted endpoint origin.
    auto provider = std::make_shared<DesktopOIDCIdentityProvider>(
        configuration, std::move(browser), std::make_shared<DesktopOIDCTokenClient>(transport, clock), transport,
        clock, endpoints.baseURL, logoutRedirectLimit);
    // The sessions pointer is null when the vault type given to makeSession() does not also
    // implement CloudSessionPersistence.
    auto client = std::make_shared<TarnwickAccountClient>(configuration, provider, vault, transport, sessions, clock);
    // The vault's requests are signed by a device client of their own over
    // the same transport.
    client->setVaultRequestSender(std::make_shared<TarnwickDeviceClient>(configuration, transport, clock));
    DesktopCloudSession::Options options;
    options.requiresAccountCapabilities = true;
    options.vaultKeyStore = std::move(vaultKeys);
    // Without a keychain the option keeps its default; a store is never made over a null keychain.
    if (bindingKeychain)
        options.bindingStore = std::make_shared<DesktopCloudBindingStore>(std::move(bindingKeychain));
    options.hostKeyPins = std::move(hostKeyPins);
    // The session receives the same provider as the client, so both act on one sign-in state and a
    // cancellation through either reaches the other's operations.
    co_return std::make_unique<DesktopCloudSession>(configuration,
                                                    std::make_shared<TarnwickAccountClientOperations>(client),
                                                    provider, std::move(vault), std::move(transport), options);
}

} // namespace tw
