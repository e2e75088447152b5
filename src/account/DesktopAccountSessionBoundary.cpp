#include "account/DesktopAccountSessionBoundary.h"

#include "foundation/Async.h"

#include <utility>

namespace tw {

namespace {

[[noreturn]] void refuse()
{
    throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::localCleanupFailed);
}

} // namespace

// Every operation copies what it uses into its own frame before its first
// wait, so nothing of the boundary is touched after it.

DesktopAccountSessionBoundary::DesktopAccountSessionBoundary(std::shared_ptr<DesktopCloudSessionServing> service,
                                                             DesktopAccountWorkspaceCoordinator& workspace)
    : service_(std::move(service)), workspace_(&workspace)
{
}

void DesktopAccountSessionBoundary::requireSuspended(const DesktopAccountWorkspaceCoordinator* workspace)
{
    if (!workspace || workspace->access() != DesktopAccountStorageAccess::suspended)
        refuse();
}

void DesktopAccountSessionBoundary::requireGuestScope(const DesktopAccountWorkspaceCoordinator* workspace)
{
    if (!workspace || !workspace->scope().isGuest())
        refuse();
    const DesktopAccountStorageAccess access = workspace->access();
    if (access != DesktopAccountStorageAccess::ready && access != DesktopAccountStorageAccess::suspended)
        refuse();
}

QCoro::Task<TarnwickAccountSession> DesktopAccountSessionBoundary::signIn()
{
    requireSuspended(workspace_.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->signIn();
}

QCoro::Task<TarnwickAccountSession> DesktopAccountSessionBoundary::registerAccount()
{
    requireSuspended(workspace_.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->registerAccount();
}

QCoro::Task<std::optional<TarnwickAccountSession>> DesktopAccountSessionBoundary::restore()
{
    requireSuspended(workspace_.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->restore();
}

QCoro::Task<DesktopCloudIdentitySummary> DesktopAccountSessionBoundary::loadIdentitySummary()
{
    const QPointer<DesktopAccountWorkspaceCoordinator> workspace = workspace_;
    requireGuestScope(workspace.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    DesktopCloudIdentitySummary summary = co_await service->loadIdentitySummary();
    // The scope may have changed while the service answered: a summary read
    // for another workspace is dropped.
    requireGuestScope(workspace.data());
    co_return summary;
}

void DesktopAccountSessionBoundary::invalidate()
{
    service_->invalidate();
}

QCoro::Task<void> DesktopAccountSessionBoundary::signOut()
{
    const QPointer<DesktopAccountWorkspaceCoordinator> workspace = workspace_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    if (workspace) {
        const DesktopAccountStorageAccess access = workspace->access();
        if (access == DesktopAccountStorageAccess::ready || access == DesktopAccountStorageAccess::switching) {
            // A workspace that could not be suspended does not keep the
            // account signed in: the sign-out goes ahead.
            QCoro::Task<void> suspending = workspace->suspendForAuthentication();
            co_await settled(std::move(suspending));
        }
    }
    co_await service->signOut();
}

QCoro::Task<QList<CloudDevice>> DesktopAccountSessionBoundary::devices()
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->devices();
}

QCoro::Task<void> DesktopAccountSessionBoundary::revokeDevice(QString id)
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_await service->revokeDevice(std::move(id));
}

QCoro::Task<void> DesktopAccountSessionBoundary::sendHeartbeat()
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_await service->sendHeartbeat();
}

QCoro::Task<void> DesktopAccountSessionBoundary::deleteAccount()
{
    requireSuspended(workspace_.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_await service->deleteAccount();
}

QCoro::Task<CloudDevice> DesktopAccountSessionBoundary::updateDevice(QString id, std::optional<QString> displayName,
                                                                     std::optional<QString> platform)
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->updateDevice(std::move(id), std::move(displayName), std::move(platform));
}

QCoro::Task<QString> DesktopAccountSessionBoundary::officialAIAccessToken(QUrl url)
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->officialAIAccessToken(std::move(url));
}

QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> DesktopAccountSessionBoundary::vaultSession()
{
    // The vault opens only over the guest storage scope it was created
    // beside, never while the workspace switches or is blocked.
    requireGuestScope(workspace_.data());
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->vaultSession();
}

QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> DesktopAccountSessionBoundary::dataSession()
{
    // Never through the account coordinator: only the personal account
    // store opens the data session, over the service itself.
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return std::shared_ptr<DesktopCloudDataSessionServing>();
}

QCoro::Task<std::optional<DesktopDeletedAccountData>> DesktopAccountSessionBoundary::accountFoundDeleted()
{
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->accountFoundDeleted();
}

QCoro::Task<void> DesktopAccountSessionBoundary::removeAccountFoundDeleted()
{
    // What goes is the deleted account's alone; the guest's own records are
    // not touched.
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_await service->removeAccountFoundDeleted();
}

void DesktopAccountSessionBoundary::forgetAccountFoundDeleted()
{
    service_->forgetAccountFoundDeleted();
}

} // namespace tw
