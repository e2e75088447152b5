#pragma once

// The account service as the account coordinator gets it: every operation
// goes to the real service, after a check of the local workspace. Sign-in,
// registration, restore and account deletion need the guest workspace
// suspended; the identity summary needs the guest storage scope with the
// workspace ready or suspended, before and after the service answers, and
// the vault session the same before it is asked for; sign-out suspends the
// workspace first when it is still open (and signs out even when that
// fails). A failed check is DesktopAccountLifecycleError(localCleanupFailed)
// and the service is not contacted. Devices, presence, device updates and
// the official AI token pass unchecked; invalidate() passes at once. The
// data session never passes: it fails with DesktopCloudFeatureUnavailable
// (encryptedSync), as only the personal account store opens one, over the
// service itself.
//
// UI thread only, like the workspace it reads. Holds no state of its own;
// an operation still running when the boundary goes away keeps the service
// it called alive and reads the workspace only while that exists.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "cloud/DesktopCloudSessionServing.h"

#include <QPointer>

#include <memory>

namespace tw {

class DesktopAccountSessionBoundary : public DesktopCloudSessionServing {
public:
    DesktopAccountSessionBoundary(std::shared_ptr<DesktopCloudSessionServing> service,
                                  DesktopAccountWorkspaceCoordinator& workspace);

    const std::shared_ptr<DesktopCloudSessionServing>& service() const { return service_; }

    QCoro::Task<TarnwickAccountSession> signIn() override;
    QCoro::Task<TarnwickAccountSession> registerAccount() override;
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
    QCoro::Task<QString> officialAIAccessToken(QUrl url) override;
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession() override;
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession() override;
    QCoro::Task<std::optional<DesktopDeletedAccountData>> accountFoundDeleted() override;
    QCoro::Task<void> removeAccountFoundDeleted() override;
    std::optional<TarnwickAccountSession> sessionFoundDeleted() const override
    {
        return service_->sessionFoundDeleted();
    }
    void forgetAccountFoundDeleted() override;
    void recallAccountFoundDeleted(TarnwickAccountSession session) override
    {
        service_->recallAccountFoundDeleted(std::move(session));
    }
    void observeAccountFoundDeleted(std::function<void()> observer) override
    {
        service_->observeAccountFoundDeleted(std::move(observer));
    }

    // The checks, each throwing DesktopAccountLifecycleError(localCleanupFailed):
    // the workspace is suspended; the workspace is in the guest scope and
    // ready or suspended. A workspace that no longer exists passes neither.
    static void requireSuspended(const DesktopAccountWorkspaceCoordinator* workspace);
    static void requireGuestScope(const DesktopAccountWorkspaceCoordinator* workspace);

private:
    const std::shared_ptr<DesktopCloudSessionServing> service_;
    const QPointer<DesktopAccountWorkspaceCoordinator> workspace_;
};

} // namespace tw
