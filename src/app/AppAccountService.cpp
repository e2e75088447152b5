/*
 * Makes account sessions for one deployment and checks whether the keyring remembers one.
 * makeService() builds a new browser, vault, transport and key stores, passes them to the session
 * factory and closes the browser's listener before it returns or throws.
 * hasRememberedAccountSession() only reads the keyring, on a worker. Both take the service name
 * from keyringService(), so the check looks where the sessions' vault keeps its records.
 */
#include "app/AppAccountService.h"

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/KeychainItemAccess.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "foundation/SecretStore.h"
#include "foundation/WorkerJob.h"

#include <QDesktopServices>

namespace tw {

std::optional<AppAccountService::Deployment> AppAccountService::deploymentFor(std::optional<Deployment> given)
{
    if (given)
        return given;
    // The fields left empty get their defaults where they are used, in makeService() and
    // keyringService().
    if (const auto official = OfficialCloudEndpoints::ofThisBuild())
        return AppAccountService::Deployment{*official, OfficialCloudEndpoints::testAuthoritiesOfThisBuild(), {},
                                             std::nullopt, std::nullopt};
    return std::nullopt;
}

namespace {

// The keyring as the launch check reads it: reads never ask the user (a
// locked collection answers as locked), and nothing is ever written.
class PromptlessKeychainAccess final : public KeychainItemAccess {
public:
    explicit PromptlessKeychainAccess(std::shared_ptr<SecretStore> store) : inner_(std::move(store)) {}

    KeychainCopyResult copyMatching(const KeychainQuery& query) override
    {
        // The query is copied because the caller's is const; interaction is switched off whatever
        // the caller asked for.
        KeychainQuery quiet = query;
        quiet.allowsInteraction = false;
        return inner_.copyMatching(quiet);
    }
    std::int32_t update(const KeychainQuery&, const QByteArray&) override
    {
        // Writes are answered here and never reach the inner access, so a vault that tries to
        // change a record during the check gets an error status and the keyring stays as it was.
        return SecretStatus::interactionNotAllowed;
    }
    std::int32_t add(const KeychainQuery&, const QByteArray&, const QString&) override
    {
        return SecretStatus::interactionNotAllowed;
    }
    std::int32_t remove(const KeychainQuery&) override { return SecretStatus::interactionNotAllowed; }

private:
    SecretStoreKeychainAccess inner_;
};

} // namespace

AppAccountService::AppAccountService(std::shared_ptr<SecretStore> secrets, std::optional<Deployment> deployment,
                                     std::shared_ptr<DesktopCloudHostKeyPins> hostKeyPins, QObject* parent)
    : QObject(parent), secrets_(std::move(secrets)), deployment_(deploymentFor(std::move(deployment))),
      hostKeyPins_(std::move(hostKeyPins))
{
}

AppAccountService::~AppAccountService() = default;

QString AppAccountService::keyringService() const
{
    if (deployment_ && deployment_->keyringService)
        return *deployment_->keyringService;
    return QString::fromLatin1(DesktopCloudCredentialVault::serviceName);
}

QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> AppAccountService::makeService()
{
    if (!deployment_)
        throw CloudError::identityUnavailable();
    // A copy in the coroutine's frame, so the endpoints passed to the factory stay valid while it
    // is awaited.
    const Deployment deployment = *deployment_;
    auto open = deployment.openURL ? deployment.openURL
                                   : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // Throws identityUnavailable when no loopback port can be bound.
    auto browser = std::make_shared<LoopbackDesktopOIDCBrowser>(std::move(open));
    // Recorded before the factory runs, so a failed attempt also replaces the last browser and
    // counts in servicesMade_.
    lastBrowser_ = browser;
    ++servicesMade_;
    auto vault = std::make_shared<DesktopCloudCredentialVault>(keyringService(),
                                                               std::make_shared<SecretStoreKeychainAccess>(secrets_));
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = deployment.extraCertificateAuthorities;
    // The deployment's authorities vouch for its own hosts alone.
    const OfficialCloudEndpoints& endpoints = deployment.endpoints;
    // The three URLs may share a host, which is then listed once: a base URL and two issuers on
    // one host give a single entry.
    for (const QUrl& url : {endpoints.baseURL, endpoints.apiIssuer, endpoints.webIssuer})
        if (!configuration.extraAuthorityHosts.contains(url.host()))
            configuration.extraAuthorityHosts.append(url.host());
    std::shared_ptr<CloudHTTPTransport> transport = std::make_shared<URLSessionCloudTransport>(configuration);
    // This computer's vault keys, on the keyring's service of their own.
    auto vaultKeys = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets_));
    // The published credential bindings, likewise on a service of their own.
    auto bindingKeychain = std::make_shared<SecretStoreKeychainAccess>(secrets_);

    std::unique_ptr<DesktopCloudSession> made;
    // The exception is held rather than left to propagate, so the listener is closed on both
    // paths; it is rethrown unchanged afterwards.
    std::exception_ptr failure;
    try {
        made = co_await DesktopCloudSessionFactory::makeSession(
            browser->callbackURL(), browser, vault, transport, deployment.endpoints,
            deployment.logoutRedirectLimit.value_or(DesktopOIDCIdentityProvider::defaultLogoutRedirectLimit), {},
            std::move(vaultKeys), std::move(bindingKeychain), hostKeyPins_);
    } catch (...) {
        failure = std::current_exception();
    }
    // No sign-in is in flight: the listener opened above closes, made or
    // not (it listens again when a sign-in starts).
    browser->cancel();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::shared_ptr<DesktopCloudSessionServing>(std::move(made));
}

QCoro::Task<bool> AppAccountService::hasRememberedAccountSession()
{
    if (!deployment_)
        co_return false;
    // The job takes copies of all it needs and does not touch this object, so the worker does not
    // depend on the service staying alive.
    auto check = [secrets = secrets_, service = keyringService(), issuer = deployment_->endpoints.apiIssuer] {
        try {
            DesktopCloudCredentialVault vault(service, std::make_shared<PromptlessKeychainAccess>(secrets));
            return vault.loadSession(issuer).has_value();
        } catch (const std::exception& error) {
            // The caller sees false both for a missing record and for a failed read; only this log
            // entry tells them apart.
            qCInfo(lcAccount) << "no remembered account session readable:" << error.what();
            return false;
        }
    };
    co_return co_await runWorkerJob(std::move(check));
}

} // namespace tw
