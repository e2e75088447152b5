#include "account/DesktopAccountWorkspaceCoordinator.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"

#include <QPointer>

#include <utility>

namespace tw {

DesktopAccountWorkspaceCoordinator::DesktopAccountWorkspaceCoordinator(DesktopAccountLifecycleHooks hooks,
                                                                       DesktopAccountStorageScope scope,
                                                                       QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), scope_(std::move(scope))
{
}

DesktopAccountWorkspaceCoordinator::~DesktopAccountWorkspaceCoordinator()
{
    // Nobody is left to finish the running suspension: its waiters wake up,
    // find the coordinator gone and end as cancelled.
    releaseWaiters();
}

QString DesktopAccountWorkspaceCoordinator::accessNotice() const
{
    return accessNotice(access_);
}

QString DesktopAccountWorkspaceCoordinator::accessNotice(DesktopAccountStorageAccess access)
{
    switch (access) {
    case DesktopAccountStorageAccess::ready:
        return localized("注册、登录与加密同步尚未开放。当前服务器、模型和对话仍保存在此电脑。");
    case DesktopAccountStorageAccess::switching:
        return localized("正在停止当前账号的本机任务与操作权限。");
    case DesktopAccountStorageAccess::suspended:
        return localized("本机工作区已暂停，原资料保留。账号登录不会自动导入资料或恢复操作权限。");
    case DesktopAccountStorageAccess::blocked:
        break;
    }
    return localized("本机任务或权限未能完整清理，账号切换已停止。原资料保留，请重试清理后继续。");
}

QCoro::Task<void> DesktopAccountWorkspaceCoordinator::suspendForAuthentication(std::stop_token stop)
{
    if (access_ == DesktopAccountStorageAccess::suspended)
        co_return;

    QPointer<DesktopAccountWorkspaceCoordinator> self(this);

    if (access_ == DesktopAccountStorageAccess::switching) {
        // Another caller runs the suspension; this one waits for its end and
        // does no cleanup of its own. The wait does not follow the token: it
        // ends when the suspension does, and only then is the token read.
        auto released = Completion<void>::make();
        suspensionWaiters_.push_back(released);
        Completion<void>::Awaiter waiting{released};
        co_await waiting;
        if (!self)
            throw CancellationError();
        if (self->access_ != DesktopAccountStorageAccess::suspended)
            throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::localCleanupFailed);
        if (stop.stop_requested())
            throw CancellationError();
        co_return;
    }

    // Ready or blocked: this call runs the suspension (from blocked, it is the
    // retry of the cleanup).
    setAccess(DesktopAccountStorageAccess::switching);
    renewGeneration();

    const QHash<QUuid, std::function<void()>> taken = std::exchange(cancellations_, {});
    for (const std::function<void()>& cancel : taken) {
        if (cancel)
            cancel();
    }

    bool cleanupFailed = false;
    try {
        if (hooks_.invalidateAuthority)
            hooks_.invalidateAuthority();
    } catch (...) {
        // Only the fact counts: the suspension goes on and ends blocked.
        cleanupFailed = true;
    }

    if (const std::function<QCoro::Task<void>()> finish = hooks_.finishSuspension) {
        QCoro::Task<void> finishing = finish();
        const Settled<void> finished = co_await settled(std::move(finishing));
        if (finished.failure)
            cleanupFailed = true;
    }
    if (!self)
        throw CancellationError();

    if (cleanupFailed || stop.stop_requested()) {
        self->setAccess(DesktopAccountStorageAccess::blocked);
        self->releaseWaiters();
        throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::localCleanupFailed);
    }
    self->setAccess(DesktopAccountStorageAccess::suspended);
    self->releaseWaiters();
}

bool DesktopAccountWorkspaceCoordinator::resumeFromSuspension()
{
    if (access_ != DesktopAccountStorageAccess::suspended)
        return false;
    if (!scope_.isGuest())
        return false;
    if (hooks_.resumeGuest)
        hooks_.resumeGuest();
    renewGeneration();
    setAccess(DesktopAccountStorageAccess::ready);
    return true;
}

void DesktopAccountWorkspaceCoordinator::setAccess(DesktopAccountStorageAccess access)
{
    if (access_ == access)
        return;
    access_ = access;
    Q_EMIT accessChanged();
}

void DesktopAccountWorkspaceCoordinator::renewGeneration()
{
    generation_ = QUuid::createUuid();
    Q_EMIT generationChanged();
}

void DesktopAccountWorkspaceCoordinator::releaseWaiters()
{
    const std::vector<std::shared_ptr<Completion<void>>> taken = std::exchange(suspensionWaiters_, {});
    for (const std::shared_ptr<Completion<void>>& waiter : taken)
        waiter->finish();
}

} // namespace tw
