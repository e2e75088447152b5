// The personal account store's hand-over to cloud sync: it holds the
// program's sync coordinator, and it owns the account's data session that
// the coordinator's passes use: opened through the account service for the
// signed-in session, kept while it stays active and bound to that session,
// and let go when the account phase leaves the signed-in state (the
// composition root calls releaseSyncData()).

#include "account/DesktopPersonalAccountStore.h"

#include "account/DesktopVaultCoordinator.h"
#include "cloud/CloudError.h"
#include "sync/engine/CloudSyncCoordinator.h"

#include <QPointer>

#include <utility>

namespace tw {

void DesktopPersonalAccountStore::setCloudSync(std::shared_ptr<CloudSyncCoordinator> coordinator)
{
    if (coordinator == cloudSync_)
        return;
    cloudSync_ = std::move(coordinator);
    Q_EMIT cloudSyncChanged();
    Q_EMIT changed();
}

QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> DesktopPersonalAccountStore::dataSessionForSync()
{
    if (authentication().phase() != DesktopAccountPhase::authenticatedLocked || !guestWorkspaceAvailable()
        || workspace_.access() != DesktopAccountStorageAccess::ready)
        throw CloudError::notAuthenticated();
    const std::optional<TarnwickAccountSession> current = authentication().session();
    if (!current || !sessionService_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession expected = *current;

    if (syncData_ && syncData_->isActive() && syncDataSession_ == expected)
        co_return std::shared_ptr<DesktopCloudDataSessionServing>(syncData_);
    if (syncData_) {
        syncData_->deactivate();
        syncData_.reset();
    }

    const QPointer<DesktopPersonalAccountStore> self(this);
    // The service the data session is opened through stays while it opens,
    // whatever the store does meanwhile.
    const std::shared_ptr<DesktopCloudSessionServing> service = sessionService_;
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> opening = service->dataSession();
    std::shared_ptr<DesktopCloudDataSessionServing> opened = co_await std::move(opening);
    // A sign-out or another account while it opened: the new one is not
    // kept for a session that is gone.
    if (!self || !opened || self->authentication().phase() != DesktopAccountPhase::authenticatedLocked
        || self->authentication().session() != expected) {
        if (opened)
            opened->deactivate();
        throw CloudError::sessionChanged();
    }
    // Another call may have kept one meanwhile: the service hands out the
    // one active session of the vault, so a different one kept is stale.
    if (self->syncData_ && self->syncData_ != opened)
        self->syncData_->deactivate();
    self->syncData_ = opened;
    self->syncDataSession_ = expected;
    co_return opened;
}

void DesktopPersonalAccountStore::syncAfterUnlock()
{
    if (!vault_ || !vault_->snapshot())
        return;
    const DesktopVaultPhase phase = vault_->snapshot()->phase;
    const std::optional<DesktopVaultPhase> before = std::exchange(lastVaultPhase_, phase);
    // The vault was just opened on this computer (an unlock, a recovery, a
    // creation): the first pass starts now, not at the next tick. A vault
    // that was open already (a rotation or a migration ending) keeps the
    // loop's pace.
    if (phase != DesktopVaultPhase::unlocked || !before || !cloudSync_)
        return;
    switch (*before) {
    case DesktopVaultPhase::notCreated:
    case DesktopVaultPhase::locked:
    case DesktopVaultPhase::pendingUnlock:
    case DesktopVaultPhase::creationBackup:
    case DesktopVaultPhase::pendingRecovery:
    case DesktopVaultPhase::excluded:
    case DesktopVaultPhase::historySplit:
        break;
    case DesktopVaultPhase::rotationBackup:
    case DesktopVaultPhase::unlocked:
    case DesktopVaultPhase::rotationRequired:
    case DesktopVaultPhase::migrationRequired:
        return;
    }
    const std::shared_ptr<CloudSyncCoordinator> sync = cloudSync_;
    QCoro::Task<void> pass = sync->runPass();
    Q_UNUSED(pass); // detached: the frame ends on its own
}

void DesktopPersonalAccountStore::releaseSyncData()
{
    if (const std::shared_ptr<DesktopCloudDataSessionServing> data = std::move(syncData_))
        data->deactivate();
    syncData_.reset();
    syncDataSession_.reset();
}

} // namespace tw
