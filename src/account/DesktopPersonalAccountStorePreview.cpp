// The personal account store's data preview: the coordinator made for one
// signed-in session, the closures through which it reaches that session's
// data session and the guest data, and the suspension of the guest
// workspace around a content comparison.

#include "account/DesktopPersonalAccountStore.h"

#include "cloud/CloudError.h"
#include "foundation/Async.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <utility>

namespace tw {

bool DesktopPersonalAccountStore::canPrepareDataPreview() const
{
    const DesktopAccountCoordinator& account = authentication();
    if (!options_.guestSnapshot || !account.session() || account.phase() != DesktopAccountPhase::authenticatedLocked)
        return false;
    if (!workspace_.scope().isGuest())
        return false;
    const DesktopAccountStorageAccess access = workspace_.access();
    if (access != DesktopAccountStorageAccess::ready && access != DesktopAccountStorageAccess::suspended)
        return false;
    return !mutatingAccount_ && !account.isAccountMutationInProgress() && !deletionOutcomeUnknown_;
}

bool DesktopPersonalAccountStore::canCompareData() const
{
    return canPrepareDataPreview() && !comparingData_ && !(dataPreview_ && dataPreview_->busy());
}

QCoro::Task<void> DesktopPersonalAccountStore::refreshDataPreview(bool comparingContent)
{
    if (!canCompareData())
        co_return;
    if (!authentication().session() || !sessionService_ || !options_.guestSnapshot)
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);

    if (comparingContent) {
        // The guest workspace stops its work before the guest data is read.
        setComparingData(true);
        QCoro::Task<void> suspending = workspace_.suspendForAuthentication();
        const Settled<void> suspended = co_await settled(std::move(suspending));
        if (!self)
            co_return;
        if (suspended.failure) {
            self->setComparingData(false);
            co_return;
        }
    }
    if (!self->canPrepareDataPreview()) {
        self->finishComparison(comparingContent);
        co_return;
    }

    const TarnwickAccountSession current = *self->authentication().session();
    if (!self->dataPreview_ || self->dataBinding_ != current) {
        const QPointer<DesktopPersonalAccountStore> store = self;
        const std::shared_ptr<DesktopCloudSessionServing> service = self->sessionService_;
        const DesktopCloudDataCoordinator::Guest snapshot = self->options_.guestSnapshot;
        // Every closure holds the store weakly and the session the
        // coordinator is made for: another session, or none, is "changed".
        DesktopCloudDataCoordinator::Prepare prepare =
            [store, service, current]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
            if (!store || !store->canPrepareDataPreview() || !store->holdsSession(current))
                throw CloudError::sessionChanged();
            QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> opening = service->dataSession();
            std::shared_ptr<DesktopCloudDataSessionServing> opened = co_await std::move(opening);
            if (!store || !store->canPrepareDataPreview() || !store->holdsSession(current)) {
                // Opened for a session that is no longer current: it does
                // not outlive this check.
                if (opened)
                    opened->deactivate();
                throw CloudError::sessionChanged();
            }
            co_return opened;
        };
        DesktopCloudDataCoordinator::Guest guest =
            [store, snapshot, current](std::stop_token stop) -> QCoro::Task<DesktopCloudGuestSnapshot> {
            if (!store || !store->canPrepareDataPreview() || !store->holdsSession(current))
                throw CloudError::sessionChanged();
            QCoro::Task<DesktopCloudGuestSnapshot> reading = snapshot(std::move(stop));
            co_return co_await std::move(reading);
        };
        DesktopCloudDataCoordinator::IsCurrent isCurrent = [store, current] {
            return store && store->canPrepareDataPreview() && store->holdsSession(current);
        };
        // The coordinator of another session ends its work and goes.
        self->dropDataPreview();
        self->dataBinding_ = current;
        self->dataPreview_ = std::unique_ptr<DesktopCloudDataCoordinator, void (*)(DesktopCloudDataCoordinator*)>(
            new DesktopCloudDataCoordinator(std::move(prepare), std::move(guest), std::move(isCurrent)),
            [](DesktopCloudDataCoordinator* coordinator) { coordinator->deleteLater(); });
        connect(self->dataPreview_.get(), &DesktopCloudDataCoordinator::changed, self,
                &DesktopPersonalAccountStore::changed);
        Q_EMIT self->dataPreviewChanged();
        Q_EMIT self->changed();
    }

    // The coordinator stays alive for the whole refresh even if the account
    // views are discarded meanwhile (it is deleted from the event loop).
    const QPointer<DesktopCloudDataCoordinator> coordinator = self->dataPreview_.get();
    QCoro::Task<void> refreshing = coordinator->refresh(comparingContent);
    co_await std::move(refreshing);
    if (self)
        self->finishComparison(comparingContent);
}

void DesktopPersonalAccountStore::finishComparison(bool comparingContent)
{
    if (!comparingContent)
        return;
    setComparingData(false);
    resumeGuestWorkspaceIfIdle();
}

void DesktopPersonalAccountStore::setComparingData(bool value)
{
    if (comparingData_ == value)
        return;
    comparingData_ = value;
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::dropDataPreview()
{
    dataBinding_.reset();
    if (!dataPreview_)
        return;
    disconnect(dataPreview_.get(), nullptr, this, nullptr);
    dataPreview_->reset();
    dataPreview_.reset();
    Q_EMIT dataPreviewChanged();
    Q_EMIT changed();
}

} // namespace tw
