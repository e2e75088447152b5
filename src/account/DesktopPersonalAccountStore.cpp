#include "account/DesktopPersonalAccountStore.h"

#include "account/DesktopAccountSessionBoundary.h"
#include "account/DesktopVaultCoordinator.h"
#include "cloud/CloudError.h"
#include "cloud/CloudText.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"
#include "sync/engine/CloudSyncCoordinator.h"

#include <QDateTime>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tw {

namespace {

// The two notices of a fresh sign-in and a restore: the account page shows
// the locked vault itself, so it leaves them out.
constexpr const char* kSignedInLockedNotice = TW_TEXT("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。");
constexpr const char* kRestoredLockedNotice = TW_TEXT("已恢复登录，保险库尚未解锁；未导入或同步本机资料。");

bool isVaultLockedNotice(const QString& notice)
{
    for (const char* key : {kSignedInLockedNotice, kRestoredLockedNotice}) {
        // The coordinator looks its notices up with the account code's
        // language rule; either lookup (or the key itself) names the same
        // sentence.
        if (notice == QString::fromUtf8(key) || notice == localized(key) || notice == cloudLocalized(key))
            return true;
    }
    return false;
}

// The notices of a sign-in that did not finish.
bool isSignInFailureNotice(const QString& notice)
{
    for (const char* key : {"登录未完成，请稍后重试。本机资料未迁移。",
                            "浏览器登录已完成，但账号服务未返回账号功能信息，登录未完成。请稍后重试；本机资料未迁移。"}) {
        if (notice == QString::fromUtf8(key) || notice == cloudLocalized(key))
            return true;
    }
    return false;
}

// Deletes a coordinator from the event loop once no flow holds it.
void retireLater(DesktopAccountCoordinator* coordinator)
{
    coordinator->deleteLater();
}

// Runs the suspension to its end whatever happens to whoever waits for it,
// then lets the waiter go.
QCoro::Task<void> runSuspension(QPointer<DesktopAccountWorkspaceCoordinator> workspace,
                                std::shared_ptr<Completion<void>> done)
{
    if (workspace) {
        QCoro::Task<void> suspending = workspace->suspendForAuthentication();
        co_await settled(std::move(suspending));
    }
    done->finish();
}

} // namespace

DesktopPersonalAccountStore::DesktopPersonalAccountStore(DesktopAccountWorkspaceCoordinator& workspace,
                                                         Options options, QObject* parent)
    : QObject(parent), workspace_(workspace), options_(std::move(options))
{
    if (!options_.sleep)
        options_.sleep = DesktopAccountCoordinator::monotonicSleep();
    installCoordinator(nullptr);
    connect(&workspace_, &DesktopAccountWorkspaceCoordinator::accessChanged, this,
            &DesktopPersonalAccountStore::changed);
    connect(&workspace_, &DesktopAccountWorkspaceCoordinator::scopeChanged, this,
            &DesktopPersonalAccountStore::changed);
}

DesktopPersonalAccountStore::~DesktopPersonalAccountStore()
{
    disconnect(authenticationChanges_);
    if (dataPreview_) {
        disconnect(dataPreview_.get(), nullptr, this, nullptr);
        dataPreview_->reset();
    }
    if (vault_) {
        disconnect(vault_.get(), nullptr, this, nullptr);
        vault_->suspend();
    }
    // A pause before the next restore attempt ends now; the attempt finds
    // the store gone.
    retryWake_.request_stop();
}

void DesktopPersonalAccountStore::installCoordinator(std::shared_ptr<DesktopCloudSessionServing> service)
{
    const QPointer<DesktopAccountWorkspaceCoordinator> workspace(&workspace_);
    DesktopAccountCoordinator::QuiesceGuest quiesce = [workspace] { return suspendWorkspace(workspace); };
    std::shared_ptr<DesktopAccountCoordinator> coordinator(
        new DesktopAccountCoordinator(std::move(service), std::move(quiesce), options_.sleep), retireLater);

    disconnect(authenticationChanges_);
    authenticationChanges_ = connect(coordinator.get(), &DesktopAccountCoordinator::changed, this,
                                     &DesktopPersonalAccountStore::changed);
    // A session the service ended is cleaned up at once: the sign-out
    // needs nothing of the service that ended it.
    const QPointer<DesktopPersonalAccountStore> self(this);
    connect(coordinator.get(), &DesktopAccountCoordinator::sessionEnded, this, [self] {
        if (!self)
            return;
        QCoro::Task<void> cleaning = self->finishEndedSession();
        Q_UNUSED(cleaning); // detached: the frame ends on its own
    });
    connect(coordinator.get(), &DesktopAccountCoordinator::presenceUpdated, this, [self] {
        if (!self)
            return;
        QCoro::Task<void> checking = self->checkWaitingDevices();
        Q_UNUSED(checking); // detached: the frame ends on its own
    });
    // What an earlier run (or the coordinator before this one) found of a
    // deleted account stays offered; every change of it is remembered.
    recallAccountFoundDeleted(*coordinator);
    const DesktopAccountCoordinator* watched = coordinator.get();
    connect(coordinator.get(), &DesktopAccountCoordinator::accountFoundDeletedChanged, this, [self, watched] {
        if (self && self->authentication_ == watched)
            self->rememberAccountFoundDeleted();
    });
    authenticationOwner_ = std::move(coordinator);
    authentication_ = authenticationOwner_.get();
    setWaitingDevices(0);
}

QCoro::Task<void> DesktopPersonalAccountStore::checkWaitingDevices()
{
    // The vault window's coordinator looks again at an open vault it holds
    // (it waits for nothing and never gets in the way of a step the user
    // starts); the card follows its snapshot.
    if (!vault_ || (cloudSync_ && cloudSync_->isRunning()))
        co_return;
    const QPointer<DesktopVaultCoordinator> vault(vault_.get());
    co_await vault->poll(true);
}

void DesktopPersonalAccountStore::setWaitingDevices(int count)
{
    if (waitingDevices_ == count)
        return;
    waitingDevices_ = count;
    Q_EMIT changed();
}

QCoro::Task<void> DesktopPersonalAccountStore::finishEndedSession()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    const DesktopAccountCoordinator* ended = authentication_;
    co_await signOut();
    if (!self || self->authentication_ != ended)
        co_return;
    if (self->authentication().isSignedOut() && !self->authentication().notice())
        self->setOperationNotice(
            localized("账号会话已失效或此电脑已被移出账号，已退出登录。本机资料仍保留，可重新登录。"));
}

QCoro::Task<void> DesktopPersonalAccountStore::suspendWorkspace(QPointer<DesktopAccountWorkspaceCoordinator> workspace)
{
    // The suspension runs in a task of its own: whatever ends the wait here
    // (the sign-in's caller going away), the workspace still reaches
    // suspended or blocked and its waiters are let go.
    auto done = Completion<void>::make();
    QCoro::Task<void> running = runSuspension(workspace, done);
    Q_UNUSED(running); // detached: the frame ends on its own
    Completion<void>::Awaiter waiting{done};
    co_await waiting;
}

// --- guards --------------------------------------------------------------

bool DesktopPersonalAccountStore::guestWorkspaceAvailable() const
{
    if (deletionOutcomeUnknown_ || !workspace_.scope().isGuest())
        return false;
    const DesktopAccountCoordinator& account = authentication();
    if (account.isSignedOut())
        return true;
    return account.phase() == DesktopAccountPhase::authenticatedLocked && account.session().has_value();
}

bool DesktopPersonalAccountStore::canSignIn() const
{
    return authentication().phase() == DesktopAccountPhase::guest && guestWorkspaceAvailable()
        && workspace_.access() == DesktopAccountStorageAccess::ready && !mutatingAccount_;
}

bool DesktopPersonalAccountStore::canPrepareService() const
{
    return offersAccountService() && authentication().phase() == DesktopAccountPhase::unavailable
        && !preparingService_;
}

bool DesktopPersonalAccountStore::canStartPrimaryAction() const
{
    switch (authentication().phase()) {
    case DesktopAccountPhase::guest:
        return canSignIn();
    case DesktopAccountPhase::unavailable:
        return canPrepareService() && guestWorkspaceAvailable()
            && workspace_.access() == DesktopAccountStorageAccess::ready;
    case DesktopAccountPhase::authenticating:
    case DesktopAccountPhase::authenticatedLocked:
    case DesktopAccountPhase::cleaning:
    case DesktopAccountPhase::cleanupBlocked:
        break;
    }
    return false;
}

std::optional<QString> DesktopPersonalAccountStore::syncAccountID() const
{
    const DesktopAccountCoordinator& account = authentication();
    if (account.phase() != DesktopAccountPhase::authenticatedLocked || !account.session())
        return std::nullopt;
    return account.session()->accountID;
}

bool DesktopPersonalAccountStore::workspaceOpen() const
{
    return guestWorkspaceAvailable() && workspace_.access() == DesktopAccountStorageAccess::ready;
}

// --- texts ---------------------------------------------------------------

QString DesktopPersonalAccountStore::statusText() const
{
    const DesktopAccountCoordinator& account = authentication();
    switch (account.phase()) {
    case DesktopAccountPhase::cleanupBlocked:
        return localized("账号需要处理");
    case DesktopAccountPhase::authenticating:
        // Shown in Chinese in every language.
        return restoring_ ? QStringLiteral("正在恢复登录") : QStringLiteral("正在登录");
    case DesktopAccountPhase::cleaning:
        return QStringLiteral("正在退出");
    case DesktopAccountPhase::guest:
    case DesktopAccountPhase::unavailable:
    case DesktopAccountPhase::authenticatedLocked:
        break;
    }
    if (isRestoreDeferred())
        return localized("账号服务暂时无法连接");
    if (const std::optional<TarnwickAccountSession>& session = account.session()) {
        if (const std::optional<DesktopCloudIdentitySummary>& summary = account.identitySummary())
            return summary->displayName();
        return localized("账号 ")
            + firstGraphemes(session->accountID, DesktopCloudIdentitySummary::accountPrefixLength);
    }
    if (readingRememberedSession_)
        return localized("账号");
    // A remembered session, restored at launch: so from the launch's start,
    // while the service is still being prepared.
    if (restoring_)
        return localized("正在恢复登录");
    return localized("未登录");
}

QString DesktopPersonalAccountStore::accountCardSubtitle() const
{
    const DesktopAccountCoordinator& account = authentication();
    if (account.phase() == DesktopAccountPhase::cleanupBlocked)
        return localized("完成退出清理");
    if (isRestoreDeferred() && account.isSignedOut())
        return localized("登录仍保留，稍后自动重试");
    if (account.phase() == DesktopAccountPhase::unavailable && !offersAccountService())
        return localized("此版本未提供账号服务");
    if (account.phase() == DesktopAccountPhase::guest && account.notice() && isSignInFailureNotice(*account.notice()))
        return localized("登录未完成，打开账号查看原因");
    if (!account.session())
        return localized("登录后使用官方 AI");
    if (account.phase() == DesktopAccountPhase::authenticatedLocked && waitingDevices_ > 0)
        return localized("有设备等待加入保险库");
    return localized("账号与设备");
}

QString DesktopPersonalAccountStore::accountDetailText() const
{
    if (workspace_.access() == DesktopAccountStorageAccess::blocked)
        return DesktopAccountWorkspaceCoordinator::accessNotice(DesktopAccountStorageAccess::blocked);
    switch (authentication().phase()) {
    case DesktopAccountPhase::unavailable:
        if (preparingService_)
            return localized("正在连接账号服务，本机资料仍可使用。");
        if (isRestoreDeferred())
            return localized("账号服务暂时无法连接。本机登录仍保留，稍后自动重试，也可立即重试；本机资料仍可使用。");
        if (preparationNotice_)
            return *preparationNotice_;
        if (offersAccountService())
            return localized("打开账户页面以连接官方账号服务，本机资料仍可使用。");
        return localized("此版本未提供账号服务：不能登录或注册，也不能使用官方 AI；本机资料与自己的 API Key 照常可用。");
    case DesktopAccountPhase::authenticating:
        return localized("请在系统浏览器中完成登录，或取消后继续使用本机资料。");
    case DesktopAccountPhase::authenticatedLocked:
        if (vault_ && vault_->snapshot()) {
            switch (vault_->snapshot()->phase) {
            case DesktopVaultPhase::unlocked:
                return localized("账号加密资料已解锁：服务器、凭据、模型配置和对话每 60 秒加密同步一次。");
            case DesktopVaultPhase::migrationRequired:
                return localized("密钥已更新，资料迁移尚未完成；同步写入继续暂停。");
            case DesktopVaultPhase::rotationRequired:
                return localized("需要轮换加密密钥，写入已暂停。游客资料仍独立保留。");
            case DesktopVaultPhase::excluded:
                return localized("保险库已不再为此电脑的密钥担保，此电脑不再使用它们。请在保险库窗口重新申请加入，或移除此电脑的保险库资料。");
            case DesktopVaultPhase::historySplit:
                return localized("此电脑与其他电脑的保险库成员记录已不一致，加密写入已停止。请在保险库窗口与另一台电脑比对成员记录核对码。");
            default:
                break;
            }
        }
        return localized("账号已登录，本机服务器、模型和对话仍可继续使用。云端加密资料尚未解锁，未自动导入或同步本机资料。");
    case DesktopAccountPhase::cleaning:
        return localized("正在退出并清理本机账号状态，请稍候。");
    case DesktopAccountPhase::cleanupBlocked:
        return localized("账号凭据清理尚未完成，重试退出清理后才能切换账号。");
    case DesktopAccountPhase::guest:
        if (authentication().isRestoreDeferred())
            return localized("账号服务暂时无法连接。本机登录仍保留，稍后自动重试，也可立即重试；本机资料仍可使用。");
        break;
    }
    return localized("在系统浏览器中注册或登录。本机资料独立保留，登录不会自动导入或同步。");
}

std::optional<QString> DesktopPersonalAccountStore::accountNotice() const
{
    const DesktopAccountCoordinator& account = authentication();
    const std::optional<QString>& notice = account.notice();
    // The service not prepared yet: the remembered session waits for it.
    if (!notice && isRestoreDeferred())
        return cloudLocalized("暂时无法连接账号服务，本机登录仍保留，稍后自动重试。本机资料仍可使用。");
    if (!notice)
        return std::nullopt;
    if (account.phase() != DesktopAccountPhase::authenticatedLocked)
        return notice;
    if (isVaultLockedNotice(*notice))
        return std::nullopt;
    return notice;
}

// --- device names --------------------------------------------------------

std::optional<QString> DesktopPersonalAccountStore::acceptedDeviceName(const QString& proposed)
{
    const QString name = trimmedUnicodeWhiteSpace(proposed);
    qsizetype scalars = 0;
    for (qsizetype at = 0; at < name.size(); ++at) {
        const char16_t unit = name[at].unicode();
        char32_t scalar = unit;
        if (QChar::isHighSurrogate(unit) && at + 1 < name.size() && QChar::isLowSurrogate(name[at + 1].unicode())) {
            scalar = QChar::surrogateToUcs4(unit, name[at + 1].unicode());
            ++at;
        } else if (QChar::isSurrogate(unit)) {
            return std::nullopt; // an unpaired surrogate is no scalar at all
        }
        if (isControlOrFormat(scalar) || ++scalars > deviceNameScalarLimit)
            return std::nullopt;
    }
    if (scalars == 0)
        return std::nullopt;
    return name;
}

// --- operations ----------------------------------------------------------

QCoro::Task<void> DesktopPersonalAccountStore::prepareService(std::stop_token stop)
{
    if (!offersAccountService() || !canPrepareService() || !guestWorkspaceAvailable()
        || workspace_.access() != DesktopAccountStorageAccess::ready)
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    setPreparingService(true);
    setPreparationNotice(std::nullopt);

    const MakeService make = options_.makeService;
    Settled<std::shared_ptr<DesktopCloudSessionServing>> made;
    try {
        // A factory may fail before it returns its task: that is a failed
        // preparation like any other, never one left running.
        QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> making = make();
        made = co_await settled(std::move(making));
    } catch (...) {
        made.failure = std::current_exception();
    }
    std::shared_ptr<DesktopCloudSessionServing> service = made.value ? std::move(*made.value) : nullptr;
    if (!self) {
        if (service)
            service->invalidate();
        co_return;
    }

    if (made.failure || !service) {
        if (!isCancellation(made.failure) && !stop.stop_requested())
            setPreparationNotice(localized("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。"));
    } else if (!stop.stop_requested() && authentication().phase() == DesktopAccountPhase::unavailable
               && guestWorkspaceAvailable()
               && workspace_.access() == DesktopAccountStorageAccess::ready) {
        auto boundary = std::make_shared<DesktopAccountSessionBoundary>(service, workspace_);
        installCoordinator(std::move(boundary));
        sessionService_ = std::move(service);
        authentication().setForeground(foreground_);
        Q_EMIT authenticationChanged();
        Q_EMIT changed();
        // The remembered session waited for this service. A restore attempt
        // that prepared it goes on by itself; otherwise it starts now.
        if (restoreAwaitsService_) {
            setRestoreAwaitsService(false);
            if (!restoring_) {
                QCoro::Task<void> restoring = restoreAfterPreparation();
                Q_UNUSED(restoring); // detached: the frame ends on its own
            }
        }
    } else {
        // The preparation was cancelled, or something changed while the
        // service was made: it is not adopted, and whatever it started ends
        // now.
        service->invalidate();
    }
    setPreparingService(false);
}

QCoro::Task<void> DesktopPersonalAccountStore::signIn(bool registering)
{
    if (!canSignIn())
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    discardAccountViews();
    setOperationNotice(std::nullopt);
    const std::shared_ptr<DesktopAccountCoordinator> account = authenticationOwner_;
    co_await account->signIn(registering);
    if (!self)
        co_return;
    self->resumeGuestWorkspaceIfIdle();
    // The new session's devices are read at once: what the pages and the
    // vault window show of them is never an earlier session's.
    if (self->authentication_ == account.get() && account->phase() == DesktopAccountPhase::authenticatedLocked)
        co_await account->refreshDevices();
}

QCoro::Task<void> DesktopPersonalAccountStore::cancelSignIn()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    const std::shared_ptr<DesktopAccountCoordinator> account = authenticationOwner_;
    co_await account->cancelSignIn();
    if (self)
        self->resumeGuestWorkspaceIfIdle();
}

QCoro::Task<void> DesktopPersonalAccountStore::prepareAtLaunch()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    // Whether a session is remembered is read first, so that a remembered
    // one shows as being restored from the start, while the service is
    // prepared too (which may take long when the service does not answer).
    bool remembered = false;
    if (options_.hasRememberedAccountSession && offersAccountService()) {
        const bool beforePreparation = authentication().phase() == DesktopAccountPhase::unavailable;
        if (beforePreparation) {
            readingRememberedSession_ = true;
            Q_EMIT changed();
        }
        const RememberedSessionCheck check = options_.hasRememberedAccountSession;
        QCoro::Task<bool> checking = check();
        const Settled<bool> read = co_await settled(std::move(checking));
        if (!self)
            co_return;
        remembered = !read.failure && read.value.value_or(false);
        if (beforePreparation) {
            readingRememberedSession_ = false;
            if (remembered)
                setRestoring(true); // announces the change for both
            else
                Q_EMIT changed();
        }
    }
    if (authentication().phase() == DesktopAccountPhase::unavailable) {
        co_await prepareService();
        if (!self)
            co_return;
    }
    if (restoring_)
        setRestoring(false); // the restore below says so again while it runs
    // A service that could not be prepared (no answer, or an error from it)
    // says nothing about the remembered session: it stays, shown as
    // unreachable, and the restore waits for the service.
    const bool unprepared = authentication().phase() == DesktopAccountPhase::unavailable && offersAccountService()
        && preparationNotice_.has_value();
    if ((authentication().phase() != DesktopAccountPhase::guest && !unprepared) || !remembered)
        co_return;
    if (unprepared) {
        if (self->authentication().phase() != DesktopAccountPhase::unavailable)
            co_return;
        self->setRestoreAwaitsService(true);
        QCoro::Task<void> retrying = self->retryDeferredRestore();
        Q_UNUSED(retrying); // detached: the frame ends on its own
        co_return;
    }
    co_await self->attemptRestore();
    if (self && self->isRestoreDeferred()) {
        // The launch ends here; the retries go on by themselves.
        QCoro::Task<void> retrying = self->retryDeferredRestore();
        Q_UNUSED(retrying); // detached: the frame ends on its own
    }
}

QCoro::Task<void> DesktopPersonalAccountStore::attemptRestore()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    if (authentication().phase() == DesktopAccountPhase::unavailable) {
        if (!restoreAwaitsService_)
            co_return;
        setRestoring(true);
        co_await prepareService();
        if (!self)
            co_return;
        if (authentication().phase() == DesktopAccountPhase::unavailable) {
            // Still no service: the restore goes on waiting for it.
            setRestoring(false);
            co_return;
        }
    }
    setRestoring(true);
    co_await restoreSession();
    if (self)
        self->setRestoring(false);
}

QCoro::Task<void> DesktopPersonalAccountStore::restoreAfterPreparation()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    co_await attemptRestore();
    if (self && self->isRestoreDeferred())
        co_await self->retryDeferredRestore();
}

void DesktopPersonalAccountStore::setRestoreAwaitsService(bool value)
{
    if (restoreAwaitsService_ == value)
        return;
    restoreAwaitsService_ = value;
    Q_EMIT changed();
}

QCoro::Task<void> DesktopPersonalAccountStore::retryDeferredRestore()
{
    if (retryingRestore_)
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    retryingRestore_ = true;
    static constexpr double pauses[] = {5, 10, 20, 40, 60};
    std::size_t attempt = 0;
    // The coordinator is replaced once a retry prepares the service; the
    // deferral is read afresh from the current one.
    while (isRestoreDeferred()) {
        const double pause = pauses[std::min(attempt, std::size(pauses) - 1)];
        ++attempt;
        retryWake_ = std::stop_source();
        const DesktopAccountCoordinator::Sleep sleep = options_.sleep;
        // "重试" ends the pause early; either way the next attempt follows.
        QCoro::Task<void> pausing = sleep(pause, retryWake_.get_token());
        co_await settled(std::move(pausing));
        if (!self)
            co_return;
        if (!isRestoreDeferred())
            break;
        // The workspace busy with something else: the next round tries.
        if (!canStartPrimaryAction())
            continue;
        co_await attemptRestore();
        if (!self)
            co_return;
    }
    retryingRestore_ = false;
}

QCoro::Task<void> DesktopPersonalAccountStore::retryRestore()
{
    if (!isRestoreDeferred())
        co_return;
    if (retryingRestore_) {
        retryWake_.request_stop();
        co_return;
    }
    const QPointer<DesktopPersonalAccountStore> self(this);
    co_await attemptRestore();
    if (self && self->isRestoreDeferred())
        co_await self->retryDeferredRestore();
}

QCoro::Task<void> DesktopPersonalAccountStore::restoreSession()
{
    if (!canSignIn())
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    discardAccountViews();
    setOperationNotice(std::nullopt);
    const std::shared_ptr<DesktopAccountCoordinator> account = authenticationOwner_;
    co_await account->restore(false);
    if (self)
        self->resumeGuestWorkspaceIfIdle();
}

QCoro::Task<void> DesktopPersonalAccountStore::signOut()
{
    const QPointer<DesktopPersonalAccountStore> self(this);
    discardAccountViews();
    // A workspace that cannot be suspended does not keep the account signed
    // in: the sign-out goes on.
    QCoro::Task<void> suspending = workspace_.suspendForAuthentication();
    co_await settled(std::move(suspending));
    if (!self)
        co_return;
    const std::shared_ptr<DesktopAccountCoordinator> account = self->authenticationOwner_;
    co_await account->signOut();
    if (!self)
        co_return;
    if (self->authentication().isSignedOut())
        self->setDeletionOutcomeUnknown(false);
    self->resumeGuestWorkspaceIfIdle();
}

QCoro::Task<void> DesktopPersonalAccountStore::retryWorkspaceCleanup()
{
    if (!guestWorkspaceAvailable() || workspace_.access() != DesktopAccountStorageAccess::blocked)
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    QCoro::Task<void> suspending = workspace_.suspendForAuthentication();
    co_await settled(std::move(suspending));
    if (self)
        self->resumeGuestWorkspaceIfIdle();
}

QCoro::Task<void> DesktopPersonalAccountStore::renameDevice(QString id, QString name)
{
    const DesktopAccountCoordinator& current = authentication();
    if (!sessionService_ || !current.session() || current.phase() != DesktopAccountPhase::authenticatedLocked
        || mutatingAccount_ || deletionOutcomeUnknown_)
        co_return;
    const TarnwickAccountSession captured = *current.session();
    const std::optional<QString> accepted = acceptedDeviceName(name);
    if (!accepted) {
        setOperationNotice(localized("请输入 1–64 个字符的设备名称，不包含控制字符。"));
        co_return;
    }
    const QPointer<DesktopPersonalAccountStore> self(this);
    setMutatingAccount(true);
    setOperationNotice(std::nullopt);

    const std::shared_ptr<DesktopCloudSessionServing> service = sessionService_;
    QCoro::Task<CloudDevice> updating = service->updateDevice(std::move(id), *accepted, std::nullopt);
    const Settled<CloudDevice> updated = co_await settled(std::move(updating));
    if (!self)
        co_return;
    if (!updated.failure) {
        if (self->holdsSession(captured)
            && self->authentication().phase() == DesktopAccountPhase::authenticatedLocked) {
            const std::shared_ptr<DesktopAccountCoordinator> account = self->authenticationOwner_;
            co_await account->refreshDevices();
            if (!self)
                co_return;
        }
    } else if (self->holdsSession(captured)) {
        self->setOperationNotice(localized("设备名称更新未确认成功，请刷新后重试。"));
    }
    self->finishAccountMutation();
}

QCoro::Task<void> DesktopPersonalAccountStore::revokeDevice(QString id)
{
    if (mutatingAccount_ || deletionOutcomeUnknown_)
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    setMutatingAccount(true);
    setOperationNotice(std::nullopt);
    // Another device goes; this computer's session and its vault stay.
    const std::shared_ptr<DesktopAccountCoordinator> account = authenticationOwner_;
    const std::optional<TarnwickAccountSession> session = account->session();
    const VaultSessionSource source = options_.vaultSession;
    const bool another = session && id != session->deviceID && account->phase() == DesktopAccountPhase::authenticatedLocked;
    const QString name = knownDeviceName(id).value_or(id);
    // Still named once the account no longer lists it (the vault window and
    // the notices below may name it).
    if (another)
        revokedDeviceNames_[id] = name;

    // The vault keeps the device out first: here, and in the vault's own
    // records, where the other members read it. Until this computer has
    // written it there, the revocation is owed: kept (across runs) and
    // written as soon as this computer can (writeOwedRevocations), and the
    // page says so.
    enum class Vault { none, recorded, kept, failed, thisComputerRevoked } vault = Vault::none;
    std::optional<VaultRevocationEntry> revokedHere;
    if (another && source) {
        oweRevocation(*session, id, name);
        // No vault session here (the keyring locked, the service out of
        // reach): owed all the same.
        std::shared_ptr<DesktopVaultSessionServing> opened;
        try {
            QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> handing = source(*account);
            opened = co_await std::move(handing);
        } catch (...) {
        }
        if (!self)
            co_return;
        vault = Vault::kept;
        try {
            if (opened) {
                const VaultRevocationOutcome outcome = co_await opened->recordRevocation(id);
                switch (outcome.result) {
                case VaultRevocationOutcome::Case::written:
                    vault = Vault::recorded;
                    break;
                case VaultRevocationOutcome::Case::notInVault:
                    vault = Vault::none;
                    break;
                case VaultRevocationOutcome::Case::kept:
                    vault = Vault::kept;
                    break;
                case VaultRevocationOutcome::Case::thisComputerRevoked:
                    vault = Vault::thisComputerRevoked;
                    revokedHere = outcome.revokedBy;
                    break;
                }
            }
        } catch (const VaultKeyError& error) {
            // No vault keys here: owed. Any other failure came after the
            // keys kept it (the append did not go through).
            vault = error.value() == VaultKeyError::Case::locked ? Vault::kept : Vault::failed;
        } catch (...) {
            vault = Vault::failed;
        }
        if (!self)
            co_return;
        // Written, or nothing the vault needs: nothing owed. A computer the
        // log revoked can never write it: another member must.
        if (vault == Vault::recorded || vault == Vault::none || vault == Vault::thisComputerRevoked)
            self->settleRevocation(*session, id);
    }

    const bool revoked = co_await account->revokeDevice(id);
    if (!self)
        co_return;
    if (revoked && vault == Vault::kept && self->holdsSession(*session)) {
        self->setOperationNotice(localized("设备已从账号撤销，但此电脑现在不能把撤销写入保险库记录（保险库未解锁、未打开，或此电脑尚不能写入）。撤销已记在此电脑上，可以写入时会自动写入；在此之前，请在已解锁保险库的另一台电脑上轮换密钥。"));
    } else if (revoked && vault == Vault::thisComputerRevoked && self->holdsSession(*session)) {
        QString notice = localized("设备已从账号撤销，但此电脑已先被另一台设备从保险库撤销，无法把这项撤销写入保险库记录。请在仍受信任的电脑上撤销该设备并轮换密钥。");
        if (revokedHere)
            notice += localized("撤销此电脑的是 %1，时间 %2。")
                      .arg(self->knownDeviceName(revokedHere->by).value_or(revokedHere->by),
                           QDateTime::fromSecsSinceEpoch(revokedHere->at).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        self->setOperationNotice(notice);
    } else if (revoked && (vault == Vault::recorded || vault == Vault::failed) && self->holdsSession(*session)) {
        // The revocation ended the vault session; a new one moves the vault
        // to a new key at once, without the revoked device.
        std::optional<std::vector<QString>> leftOut;
        try {
            QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> handing = source(*account);
            const std::shared_ptr<DesktopVaultSessionServing> opened = co_await std::move(handing);
            if (opened)
                leftOut = co_await opened->rotateWithout(id);
        } catch (...) {
        }
        if (!self)
            co_return;
        QString notice;
        if (!leftOut) {
            notice = localized("设备已撤销，但保险库密钥轮换未能开始。请打开保险库窗口选择“立即轮换密钥”；被撤销的设备不会收到新密钥。");
        } else {
            notice = localized("设备已撤销，保险库已开始轮换密钥，新密钥不会发给被撤销的设备。请打开保险库窗口保存新的恢复包以完成轮换。");
            if (!leftOut->empty()) {
                QStringList names;
                for (const QString& other : *leftOut)
                    names.append(self->vault_ ? self->vault_->deviceName(other) : other);
                notice += localized("未经本保险库确认的设备也不会收到新密钥：") + names.join(QStringLiteral("、"));
            }
        }
        self->setOperationNotice(notice);
    }
    if (revoked && vault != Vault::none && self->holdsSession(*session) && self->vault_) {
        co_await self->vault_->reopen();
        if (!self)
            co_return;
    }
    self->finishAccountMutation();
}

QCoro::Task<void> DesktopPersonalAccountStore::deleteAccount()
{
    const DesktopAccountCoordinator& current = authentication();
    if (!sessionService_ || !current.session() || current.phase() != DesktopAccountPhase::authenticatedLocked
        || mutatingAccount_ || deletionOutcomeUnknown_)
        co_return;
    const TarnwickAccountSession captured = *current.session();
    const QPointer<DesktopPersonalAccountStore> self(this);
    discardAccountViews();
    setMutatingAccount(true);
    setOperationNotice(std::nullopt);

    // Nothing is sent unless the workspace is suspended first.
    QCoro::Task<void> suspending = workspace_.suspendForAuthentication();
    const Settled<void> suspended = co_await settled(std::move(suspending));
    if (!self)
        co_return;
    std::exception_ptr failure = suspended.failure;
    if (!failure) {
        const std::shared_ptr<DesktopCloudSessionServing> service = self->sessionService_;
        QCoro::Task<void> deleting = service->deleteAccount();
        const Settled<void> deleted = co_await settled(std::move(deleting));
        if (!self)
            co_return;
        failure = deleted.failure;
    }

    // Deleted, but not all of what this computer kept of the vault went.
    bool localDataLeft = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CloudAccountLocalDataError&) {
            localDataLeft = true;
        } catch (...) {
        }
    }
    if (!failure || localDataLeft) {
        if (self->holdsSession(captured)) {
            const std::shared_ptr<DesktopAccountCoordinator> account = self->authenticationOwner_;
            co_await account->signOut();
            if (!self)
                co_return;
            self->setOperationNotice(localDataLeft ? localized("账号已注销，但本机未能删除它的全部保险库密钥、同步副本与凭据绑定。请确认钥匙串可用。")
                                                   : localized("账号注销请求已受理，本机游客资料保留。"));
        }
        self->finishAccountMutation();
        co_return;
    }

    const bool sameSession = self->holdsSession(captured);
    try {
        std::rethrow_exception(failure);
    } catch (const CloudAccountDeletionError&) {
        // The request may have been carried out: it is never sent again by
        // itself, and the workspace stays closed until a sign-out.
        if (sameSession) {
            self->setDeletionOutcomeUnknown(true);
            self->setOperationNotice(localized("注销结果尚未确认，未自动重试。请先退出账号，再检查账号状态。"));
        }
    } catch (const CancellationError&) {
    } catch (...) {
        if (sameSession)
            self->setOperationNotice(localized("账号注销未确认成功。请检查账号状态后再操作。"));
    }
    self->finishAccountMutation();
}

void DesktopPersonalAccountStore::setForeground(bool foreground)
{
    if (foreground_ == foreground)
        return;
    foreground_ = foreground;
    // Leaving the foreground discards what the data preview shows.
    if (!foreground && dataPreview_)
        dataPreview_->reset();
    authentication().setForeground(foreground);
}

// --- shared steps --------------------------------------------------------

void DesktopPersonalAccountStore::resumeGuestWorkspaceIfIdle()
{
    if (guestWorkspaceAvailable() && !comparingData_ && !mutatingAccount_)
        workspace_.resumeFromSuspension();
}

void DesktopPersonalAccountStore::finishAccountMutation()
{
    setMutatingAccount(false);
    resumeGuestWorkspaceIfIdle();
}

void DesktopPersonalAccountStore::discardAccountViews()
{
    // The views bound to one account session drop what they hold: the data
    // preview and the vault coordinator end their work and go.
    dropDataPreview();
    dropVault();
    setWaitingDevices(0);
}

void DesktopPersonalAccountStore::dropVault()
{
    vaultBinding_.reset();
    if (!vault_)
        return;
    disconnect(vault_.get(), nullptr, this, nullptr);
    vault_->suspend();
    vault_.reset();
    Q_EMIT vaultChanged();
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::prepareVault()
{
    const DesktopAccountCoordinator& account = authentication();
    const std::optional<TarnwickAccountSession>& session = account.session();
    if (!session || account.phase() != DesktopAccountPhase::authenticatedLocked || mutatingAccount_
        || deletionOutcomeUnknown_)
        return;
    if (vault_ && vaultBinding_ == *session)
        return;
    discardAccountViews();
    const TarnwickAccountSession captured = *session;
    vaultBinding_ = captured;

    const QPointer<DesktopPersonalAccountStore> store(this);
    // Both closures hold the store weakly and the session the coordinator
    // is made for: another session, or none, answers "changed".
    DesktopVaultCoordinator::Prepare prepare =
        [store, captured]() -> QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> {
        if (!store || !store->holdsSession(captured)
            || store->authentication().phase() != DesktopAccountPhase::authenticatedLocked)
            throw CloudError::sessionChanged();
        const VaultSessionSource source = store->options_.vaultSession;
        if (!source)
            throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
        // The account coordinator checks the session again when it hands
        // the vault session out.
        const std::shared_ptr<DesktopAccountCoordinator> owner = store->authenticationOwner_;
        QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> handing = source(*owner);
        co_return co_await std::move(handing);
    };
    DesktopVaultCoordinator::IsCurrent isCurrent = [store, captured] {
        return store && store->holdsSession(captured)
               && store->authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    };
    vault_ = std::unique_ptr<DesktopVaultCoordinator, void (*)(DesktopVaultCoordinator*)>(
        new DesktopVaultCoordinator(std::move(prepare), std::move(isCurrent)),
        [](DesktopVaultCoordinator* coordinator) { coordinator->deleteLater(); });
    vault_->setDeviceNames([store](const QString& deviceID) -> std::optional<QString> {
        if (!store)
            return std::nullopt;
        return store->knownDeviceName(deviceID);
    });
    connect(vault_.get(), &DesktopVaultCoordinator::changed, this, &DesktopPersonalAccountStore::changed);
    connect(vault_.get(), &DesktopVaultCoordinator::changed, this, &DesktopPersonalAccountStore::syncAfterUnlock);
    connect(vault_.get(), &DesktopVaultCoordinator::changed, this, &DesktopPersonalAccountStore::writeOwedWhenOpen);
    connect(vault_.get(), &DesktopVaultCoordinator::changed, this, [this] {
        const DesktopVaultCoordinator* shown = vault_.get();
        const std::optional<DesktopVaultSnapshot>& snapshot = shown ? shown->snapshot() : std::nullopt;
        // Only an open vault can let another device in; a reload in
        // progress (no snapshot) keeps the last count.
        if (snapshot)
            setWaitingDevices(snapshot->phase == DesktopVaultPhase::unlocked ? int(snapshot->requests.size()) : 0);
        else if (shown && shown->suspended())
            setWaitingDevices(0); // the window closed: nothing is known any more
    });
    lastVaultPhase_.reset();
    owedTriedPhase_.reset();
    Q_EMIT vaultChanged();
    Q_EMIT changed();
}

// --- state ---------------------------------------------------------------

std::optional<QString> DesktopPersonalAccountStore::knownDeviceName(const QString& deviceID) const
{
    if (authentication_)
        for (const CloudDevice& device : authentication_->devices())
            if (device.id == deviceID && !device.displayName.trimmed().isEmpty())
                return device.displayName;
    if (const auto revoked = revokedDeviceNames_.find(deviceID); revoked != revokedDeviceNames_.end())
        return revoked->second;
    return std::nullopt;
}

bool DesktopPersonalAccountStore::holdsSession(const TarnwickAccountSession& session) const
{
    const std::optional<TarnwickAccountSession>& current = authentication().session();
    return current && *current == session;
}

void DesktopPersonalAccountStore::setPreparingService(bool value)
{
    if (preparingService_ == value)
        return;
    preparingService_ = value;
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::setRestoring(bool value)
{
    if (restoring_ == value)
        return;
    restoring_ = value;
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::setMutatingAccount(bool value)
{
    if (mutatingAccount_ == value)
        return;
    mutatingAccount_ = value;
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::setDeletionOutcomeUnknown(bool value)
{
    if (deletionOutcomeUnknown_ == value)
        return;
    deletionOutcomeUnknown_ = value;
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::setOperationNotice(std::optional<QString> notice)
{
    if (operationNotice_ == notice)
        return;
    operationNotice_ = std::move(notice);
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::setPreparationNotice(std::optional<QString> notice)
{
    if (preparationNotice_ == notice)
        return;
    preparationNotice_ = std::move(notice);
    Q_EMIT changed();
}

} // namespace tw
