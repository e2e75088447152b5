#include "app/AppAccountService.h"

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "foundation/SecretStore.h"

#include <QDesktopServices>
#include <QTimer>

namespace tw {

std::optional<AppAccountService::Deployment> AppAccountService::deploymentFor(std::optional<Deployment> given)
{
    if (given)
        return given;
    if (const auto official = OfficialCloudEndpoints::ofThisBuild())
        return AppAccountService::Deployment{*official, {}, {}, std::nullopt, std::nullopt};
    return std::nullopt;
}

struct AppAccountService::Making {
    std::shared_ptr<Completion<std::exception_ptr>> done = Completion<std::exception_ptr>::make();
};

AppAccountService::AppAccountService(std::shared_ptr<SecretStore> secrets, std::optional<Deployment> deployment,
                                     QObject* parent)
    : QObject(parent), secrets_(std::move(secrets)), deployment_(deploymentFor(std::move(deployment)))
{
}

AppAccountService::~AppAccountService() = default;

QCoro::Task<DesktopCloudSession*> AppAccountService::ensureSession()
{
    if (session_)
        co_return session_.get();
    if (!deployment_)
        throw CloudError::identityUnavailable();
    const std::weak_ptr<int> alive = alive_;
    if (making_) {
        const auto done = making_->done;
        Completion<std::exception_ptr>::Awaiter waiting{done};
        const std::exception_ptr failure = co_await waiting;
        if (alive.expired())
            throw CancellationError();
        if (failure)
            std::rethrow_exception(failure);
        co_return session_.get();
    }
    const auto making = std::make_shared<Making>();
    making_ = making;
    std::exception_ptr failure;
    try {
        if (!transport_) {
            CloudTransportConfiguration configuration;
            configuration.extraCertificateAuthorities = deployment_->extraCertificateAuthorities;
            transport_ = std::make_shared<URLSessionCloudTransport>(configuration);
        }
        if (!browser_) {
            auto open = deployment_->openURL ? deployment_->openURL
                                             : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
            browser_ = std::make_shared<LoopbackDesktopOIDCBrowser>(std::move(open));
        }
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            deployment_->keyringService.value_or(QString::fromLatin1(DesktopCloudCredentialVault::serviceName)),
            std::make_shared<SecretStoreKeychainAccess>(secrets_));
        auto made = co_await DesktopCloudSessionFactory::makeSession(browser_->callbackURL(), browser_, vault,
                                                                     transport_, deployment_->endpoints,
                                                                     deployment_->logoutRedirectLimit.value_or(
                                                                         DesktopOIDCIdentityProvider::defaultLogoutRedirectLimit));
        if (alive.expired())
            throw CancellationError();
        session_ = std::move(made);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.expired())
        making_.reset();
    making->done->finish(failure);
    if (failure)
        std::rethrow_exception(failure);
    Q_EMIT sessionMade();
    co_return session_.get();
}

void AppAccountService::restoreWhenRunning()
{
    if (!deployment_)
        return;
    QTimer::singleShot(0, this, [this] { restoring_.emplace(restoreAtStart()); });
}

QCoro::Task<void> AppAccountService::restoreAtStart()
{
    const std::weak_ptr<int> alive = alive_;
    try {
        DesktopCloudSession* const session = co_await ensureSession();
        if (alive.expired())
            co_return;
        const auto restored = co_await session->restore();
        if (alive.expired())
            co_return;
        restored_ = restored;
    } catch (const CloudError& error) {
        if (alive.expired())
            co_return;
        qCInfo(lcAccount) << "no account restored at start:" << error;
    } catch (const std::exception& error) {
        if (alive.expired())
            co_return;
        qCInfo(lcAccount) << "no account restored at start:" << error.what();
    }
    restoreFinished_ = true;
    Q_EMIT restoreEnded();
}

} // namespace tw
