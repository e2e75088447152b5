/*
 * Drives a desktop cloud account through its phases: guest, authenticating, authenticatedLocked,
 * cleaning and cleanupBlocked, or unavailable when there is neither a service nor a factory for
 * one. The flows are coroutines that call the session service, wait, and publish the result
 * through setters that emit Qt signals. Because other flows can run during a wait, a flow copies
 * generation_ and takes a weak reference first, then drops its answer if the coordinator is gone
 * or generation_ has moved on. Sign-in, sign-out, restore and a completed deletion advance
 * generation_, so a newer flow overrules an older one. In the foreground, a heartbeat loop reports
 * presence for the held session and notices when that session or its account has ended.
 */
#include "cloud/DesktopAccountCoordinator.h"

#include "cloud/CloudError.h"
#include "cloud/CloudText.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <initializer_list>
#include <utility>

namespace tw {

namespace {

// Rethrows and catches, since an exception_ptr does not otherwise reveal its type. Null and
// failures of another type both give nullopt, so a caller cannot tell "no failure" from "not a
// CloudError" by this alone.
std::optional<CloudError> cloudErrorOf(const std::exception_ptr& failure)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const CloudError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

// Asks whether the failure is an E or derives from it, for failures that callers tell apart by
// type instead of by CloudError value. Null counts as no match.
template <class E>
bool failedWith(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A capabilities failure stands for its cause.
std::exception_ptr causeOf(const std::exception_ptr& failure)
{
    // Unwraps one level only. A wrapper without a cause comes back as itself, so the result is
    // null only when the input was null.
    if (!failure)
        return failure;
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudCapabilitiesUnavailable& unavailable) {
        return unavailable.cause() ? unavailable.cause() : failure;
    } catch (...) {
        return failure;
    }
}

// These three notices are constants because they are also compared with notice_ later, to
// recognise a notice and take it back. The text shown and the text compared must therefore come
// from the same key.
constexpr const char* kPresenceOutageNotice = TW_TEXT("暂时无法更新设备在线状态；未执行数据同步。");
constexpr const char* kDeviceListNotice = TW_TEXT("暂时无法读取设备列表，请稍后重试。");
constexpr const char* kAccountFoundDeletedNotice =
    TW_TEXT("账号服务表示此账号已被删除，已退出登录。此电脑上保留的该账号资料是否移除，由你决定。");

bool isOneOf(const std::optional<CloudError>& error, std::initializer_list<CloudError> cases)
{
    // No CloudError matches no case, so failures of other types fall through to the caller's
    // general branch.
    if (!error)
        return false;
    for (const CloudError& candidate : cases) {
        if (*error == candidate)
            return true;
    }
    return false;
}

// Resumes the awaiting coroutine on a later turn of the event loop, so a
// task started from inside a flow begins after that flow's step ended.
struct NextTurn {
    // Suspends even when the loop is idle; returning true here would run the awaiting code at
    // once, inside the step that started it.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // The queued call is delivered by the application object's event loop, so the coroutine
        // resumes on the application's thread. Until then the suspended frame is held only through
        // the handle in this lambda.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// The default pause. It ends in one of two ways: it returns after the full delay, or it throws a
// cancellation when the token is stopped before or during the wait.
QCoro::Task<void> monotonicPause(double seconds, std::stop_token stop)
{
    throwIfCancelled(stop);
    // Not-a-number and negative pauses are no pause.
    const double wanted = seconds > 0 ? seconds : 0.0;
    // The fraction of a second survives the conversion: 0.1 becomes 100 milliseconds in
    // steady_clock ticks. A steady clock keeps the pause independent of changes to the system
    // time.
    const auto delay =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wanted));
    co_await sleepUnlessStopped(delay, stop);
    // The sleep itself may end early on a stop, so the token is asked again. Without this a
    // stopped pause would look like one that ran its full length.
    throwIfCancelled(stop);
}

} // namespace

// Takes a ready service. There is then no factory, shouldRestore_ answers yes and
// hasPendingCleanup_ no, so restore always goes on to ask the service. An empty sleep falls back
// to the monotonic one; an empty quiesceGuest is allowed, because it is tested before each use.
DesktopAccountCoordinator::DesktopAccountCoordinator(std::shared_ptr<DesktopCloudSessionServing> service,
                                                     QuiesceGuest quiesceGuest, Sleep sleep, QObject* parent)
    : QObject(parent), service_(std::move(service)), shouldRestore_([] { return true; }),
      hasPendingCleanup_([] { return false; }), quiesceGuest_(std::move(quiesceGuest)),
      sleep_(sleep ? std::move(sleep) : monotonicSleep())
{
    phase_ = service_ ? DesktopAccountPhase::guest : DesktopAccountPhase::unavailable;
    watchServiceForDeletedAccount();
}

// Takes a factory, which is not run here: resolveService runs it when a flow first needs the
// service, and starts the watch for deleted accounts then. Until that moment service_ is null
// while the phase can be guest, so code must not take guest to mean that a service exists.
DesktopAccountCoordinator::DesktopAccountCoordinator(ServiceFactory serviceFactory, Question shouldRestore,
                                                     Question hasPendingCleanup, QuiesceGuest quiesceGuest,
                                                     QObject* parent)
    : QObject(parent), serviceFactory_(std::move(serviceFactory)),
      shouldRestore_(shouldRestore ? std::move(shouldRestore) : Question([] { return true; })),
      hasPendingCleanup_(hasPendingCleanup ? std::move(hasPendingCleanup) : Question([] { return false; })),
      quiesceGuest_(std::move(quiesceGuest)), sleep_(monotonicSleep())
{
    phase_ = serviceFactory_ ? DesktopAccountPhase::guest : DesktopAccountPhase::unavailable;
}

DesktopAccountCoordinator::~DesktopAccountCoordinator()
{
    // A flow or heartbeat that resumes from here on finds the coordinator
    // gone; the heartbeat's pause ends at once.
    weak_.invalidate();
    // The references are invalidated before this stop is requested, because request_stop runs its
    // callbacks synchronously and they may wake the heartbeat's pause right here.
    if (heartbeat_)
        heartbeat_->stop.request_stop();
}

DesktopAccountCoordinator::Sleep DesktopAccountCoordinator::monotonicSleep()
{
    return [](double seconds, std::stop_token stop) { return monotonicPause(seconds, std::move(stop)); };
}

// Tells a service that could not answer from one that refused. Failed capabilities are judged by
// their cause. For example, statuses 503, 408 and 429 are outages, while 401 and 404 are not;
// failRestore keeps the remembered login only for outages.
bool DesktopAccountCoordinator::isServiceOutage(const std::exception_ptr& failure)
{
    const std::exception_ptr cause = causeOf(failure);
    const std::optional<CloudError> error = cloudErrorOf(cause);
    // A failure that is not a CloudError says nothing about the service's reach, so it is not an
    // outage.
    if (!error)
        return false;
    switch (error->value()) {
    case CloudError::Case::networkUnavailable:
    case CloudError::Case::identityUnavailable:
    case CloudError::Case::invalidResponse:
    case CloudError::Case::responseTooLarge:
        return true;
    case CloudError::Case::httpStatus:
        return error->statusCode() >= 500 || error->statusCode() == 408 || error->statusCode() == 429;
    default:
        return false;
    }
}

// Derived from the notice on show, with no flag of its own: as soon as another notice replaces the
// outage one, this answers false.
bool DesktopAccountCoordinator::presenceUnreachable() const
{
    return notice_ == cloudLocalized(kPresenceOutageNotice);
}

// Goes by the phase alone. The cleaning and cleanupBlocked phases are not signed out, although
// session_ is already empty in them.
bool DesktopAccountCoordinator::isSignedOut() const
{
    return phase_ == DesktopAccountPhase::guest || phase_ == DesktopAccountPhase::unavailable;
}

std::optional<DesktopAccountScope> DesktopAccountCoordinator::accountScope() const
{
    if (!session_)
        return std::nullopt;
    return DesktopAccountScope(session_->issuer, session_->subject);
}

bool DesktopAccountCoordinator::hasHeartbeat() const
{
    return heartbeat_.has_value();
}

// --- observed values -------------------------------------------------------

void DesktopAccountCoordinator::setPhase(DesktopAccountPhase phase)
{
    // The setters share one pattern. An equal value returns without a signal, so slots do not run
    // for nothing, and the member is written before the signals, so a slot that reads back sees
    // the new value. Each change emits its own signal and then the general changed().
    if (phase_ == phase)
        return;
    phase_ = phase;
    Q_EMIT phaseChanged();
    Q_EMIT changed();
}

// Sets the session alone. Flows go through adoptSession, which also brings the identity summary
// into line with it.
void DesktopAccountCoordinator::setSession(std::optional<TarnwickAccountSession> session)
{
    if (session_ == session)
        return;
    session_ = std::move(session);
    Q_EMIT sessionChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::setIdentitySummary(std::optional<DesktopCloudIdentitySummary> summary)
{
    if (identitySummary_ == summary)
        return;
    identitySummary_ = std::move(summary);
    Q_EMIT identitySummaryChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::setNotice(std::optional<QString> notice)
{
    if (notice_ == notice)
        return;
    notice_ = std::move(notice);
    Q_EMIT noticeChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::showNotice(const char* key)
{
    setNotice(cloudLocalized(key));
}

void DesktopAccountCoordinator::setDevices(QList<CloudDevice> devices)
{
    if (devices_ == devices)
        return;
    devices_ = std::move(devices);
    Q_EMIT devicesChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::setAccountMutationInProgress(bool value)
{
    if (accountMutationInProgress_ == value)
        return;
    accountMutationInProgress_ = value;
    Q_EMIT accountMutationInProgressChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::setRestoring(bool value)
{
    if (restoring_ == value)
        return;
    restoring_ = value;
    Q_EMIT restoringChanged();
    Q_EMIT changed();
}

// Records that the service named an account deleted. The session the service names wins over the
// fallback, and the record may hold no session when neither gives one.
void DesktopAccountCoordinator::markAccountFoundDeleted(std::optional<TarnwickAccountSession> fallback)
{
    std::optional<TarnwickAccountSession> named = service_ ? service_->sessionFoundDeleted() : std::nullopt;
    if (!named)
        named = std::move(fallback);
    // The same account, still undecided, is no news. After the user chose to keep the data, a new
    // finding does go through and clears that choice, so the question is asked again.
    if (accountFoundDeleted_ && !accountFoundDeletedKept_ && accountFoundDeletedSession_ == named)
        return;
    accountFoundDeleted_ = true;
    accountFoundDeletedKept_ = false;
    accountFoundDeletedSession_ = std::move(named);
    Q_EMIT accountFoundDeletedChanged();
    Q_EMIT changed();
}

// Forgets the finding here and in the service, which would otherwise still name the session
// through sessionFoundDeleted.
void DesktopAccountCoordinator::clearAccountFoundDeleted()
{
    if (!accountFoundDeleted_)
        return;
    accountFoundDeleted_ = false;
    accountFoundDeletedKept_ = false;
    accountFoundDeletedSession_.reset();
    if (service_)
        service_->forgetAccountFoundDeleted();
    // Only the deletion notice is withdrawn; a notice about something else stays on show.
    if (notice_ == cloudLocalized(kAccountFoundDeletedNotice))
        setNotice(std::nullopt);
    Q_EMIT accountFoundDeletedChanged();
    Q_EMIT changed();
}

// Puts back a finding made earlier, together with the user's decision if there was one. It yields
// to a newer finding in this run and does nothing unless signed out, so it cannot cover a live
// session.
void DesktopAccountCoordinator::recallAccountFoundDeleted(const TarnwickAccountSession& session, bool kept)
{
    if (accountFoundDeleted_ || session_ || !isSignedOut())
        return;
    // The service is told as well, because accountFoundDeletedData and removeAccountFoundDeleted
    // work through it.
    if (service_)
        service_->recallAccountFoundDeleted(session);
    accountFoundDeleted_ = true;
    accountFoundDeletedKept_ = kept;
    accountFoundDeletedSession_ = session;
    // Not decided yet: said again, as when it was found.
    if (!kept && !notice_)
        showNotice(kAccountFoundDeletedNotice);
    Q_EMIT accountFoundDeletedChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::watchServiceForDeletedAccount()
{
    if (!service_)
        return;
    // The callback holds a weak reference, so the service may keep the observer longer than the
    // coordinator lives.
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    service_->observeAccountFoundDeleted([self] {
        QCoreApplication* const app = QCoreApplication::instance();
        if (!app)
            return;
        // On a later turn: the request that found it fails first, and the
        // flow that made it (a restore, the heartbeat) says so itself.
        QMetaObject::invokeMethod(
            app,
            [self] {
                // Checked on the later turn, not when the call is queued, because the coordinator
                // may be destroyed in between.
                if (self)
                    self->takeAccountFoundDeleted();
            },
            Qt::QueuedConnection);
    });
}

// Handles a deletion noticed by a request that is not one of the coordinator's own flows. By the
// time this queued call runs, the heartbeat may already have ended the session, and the test below
// then finds session_ empty and returns.
void DesktopAccountCoordinator::takeAccountFoundDeleted()
{
    const std::optional<TarnwickAccountSession> found = service_ ? service_->sessionFoundDeleted() : std::nullopt;
    // Only the signed-in session's own account (a vault or sync request
    // found it): an ending already under way, or a restore's, says so
    // itself.
    if (!found || session_ != found || phase_ != DesktopAccountPhase::authenticatedLocked)
        return;
    // Stopped first, so that the heartbeat does not meet the same deletion and end the session a
    // second time.
    cancelHeartbeat();
    // The task starts running at once, so session, devices and phase have changed before this call
    // returns; only the quiesce step may still be pending. generation_ is not advanced, so a
    // sign-out started meanwhile takes over.
    QCoro::Task<void> ending = endSessionFoundDeleted(generation_, *found);
    Q_UNUSED(ending); // detached: it ends on its own
}

QCoro::Task<void> DesktopAccountCoordinator::endSessionFoundDeleted(std::uint64_t generation,
                                                                    TarnwickAccountSession ended)
{
    // Said as the service said it, never taken as a plain sign-out; nothing
    // of the account leaves this computer unless the user so decides.
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    // Session, devices and phase change before the wait below, so nothing that runs during it
    // still sees the account as signed in.
    adoptSession(std::nullopt);
    setDevices({});
    // cleanupBlocked keeps signIn and restore out, since both start only from guest; signOut is
    // accepted and does the cleanup.
    setPhase(DesktopAccountPhase::cleanupBlocked);
    markAccountFoundDeleted(std::move(ended));
    if (quiesceGuest_) {
        // A copy is called, because the coordinator and its member may be destroyed while the
        // quiesce coroutine still uses its captures. The other flows do the same.
        const QuiesceGuest quiesce = quiesceGuest_;
        co_await quiesce();
    }
    // A sign-out begun during the wait has advanced generation_. It then owns the notice, and
    // sessionEnded is not emitted for this ending.
    if (self && self->generation_ == generation) {
        self->showNotice(kAccountFoundDeletedNotice);
        Q_EMIT self->sessionEnded();
    }
}

// Tells what this computer still holds of the deleted account. Nullopt means no account was found
// deleted; a service that is not there yet is an error instead. Failures of the service's own
// lookup reach the caller.
QCoro::Task<std::optional<DesktopDeletedAccountData>> DesktopAccountCoordinator::accountFoundDeletedData()
{
    if (!accountFoundDeleted_)
        co_return std::nullopt;
    // Not known before the service is here: not read as "nothing kept".
    if (!service_)
        throw CloudError::identityUnavailable();
    // A local reference keeps the service alive across the wait, even if the coordinator goes
    // first.
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    co_return co_await service->accountFoundDeleted();
}

QCoro::Task<void> DesktopAccountCoordinator::removeAccountFoundDeleted()
{
    // Never while a session is held: what goes is a signed-out account's.
    if (!accountFoundDeleted_ || !service_ || !isSignedOut())
        co_return;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    auto removing = service->removeAccountFoundDeleted();
    Settled<void> removed = co_await settled(std::move(removing));
    if (!self)
        co_return;
    // A cancelled removal says nothing and changes nothing: the finding stays, so the removal can
    // be asked for again.
    if (removed.failure && isCancellation(removed.failure))
        co_return;
    // The finding is kept after a failure too. Clearing it would make the service forget the
    // account and leave no way to repeat the removal from here.
    if (removed.failure) {
        showNotice(TW_TEXT("未能从此电脑移除已删除账号的全部保险库密钥、凭据绑定与同步副本，请确认钥匙串可用后重试。"));
        co_return;
    }
    clearAccountFoundDeleted();
    showNotice(TW_TEXT("已从此电脑移除已删除账号的保险库密钥、凭据绑定与同步副本；本机游客资料仍保留。"));
}

// Records the choice to keep the data. The finding and its session stay, so the data can still be
// listed or removed later; only the reminder ends.
void DesktopAccountCoordinator::keepAccountFoundDeleted()
{
    if (!accountFoundDeleted_ || accountFoundDeletedKept_)
        return;
    accountFoundDeletedKept_ = true;
    if (notice_ == cloudLocalized(kAccountFoundDeletedNotice))
        setNotice(std::nullopt);
    Q_EMIT accountFoundDeletedChanged();
    Q_EMIT changed();
}

void DesktopAccountCoordinator::setRestoreDeferred(bool value)
{
    if (restoreDeferred_ == value)
        return;
    restoreDeferred_ = value;
    Q_EMIT restoreDeferredChanged();
    Q_EMIT changed();
}

// --- shared steps ----------------------------------------------------------

void DesktopAccountCoordinator::resetToGuest()
{
    setIdentitySummary(std::nullopt);
    // Makes an identity request still under way stale, so its answer cannot bring back a summary
    // after the reset.
    ++identityLoadGeneration_;
    // Advances on every reset, even when the phase was guest before and phaseChanged stays silent,
    // so watchers learn of each return to guest.
    ++guestGeneration_;
    Q_EMIT guestGenerationChanged();
    Q_EMIT changed();
    setPhase(service_ || serviceFactory_ ? DesktopAccountPhase::guest : DesktopAccountPhase::unavailable);
}

// The one step by which the flows change the session. The summary starts as the fallback built
// from the session, or empty without one, until refreshIdentity brings a fuller one.
void DesktopAccountCoordinator::adoptSession(std::optional<TarnwickAccountSession> session)
{
    std::optional<DesktopCloudIdentitySummary> summary;
    if (session)
        summary = DesktopCloudIdentitySummary::fallback(*session);
    setSession(std::move(session));
    // An identity answer requested for the previous session now fails its comparison in
    // refreshIdentity and is dropped.
    ++identityLoadGeneration_;
    setIdentitySummary(std::move(summary));
}

// Gives the service, making it on first use. It throws identityUnavailable when none can be made,
// and a cancellation when the caller's flow was stopped or overtaken while the factory ran.
QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> DesktopAccountCoordinator::resolveService(
    std::uint64_t generation, std::stop_token stop)
{
    if (service_) {
        std::shared_ptr<DesktopCloudSessionServing> held = service_;
        co_return held;
    }
    if (!serviceFactory_)
        throw CloudError::identityUnavailable();
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    // A copy: the factory's captures must outlive its run.
    const ServiceFactory factory = serviceFactory_;
    std::shared_ptr<DesktopCloudSessionServing> made = co_await factory();
    // A service made for an overtaken flow is not stored, so service_ is only ever set by the flow
    // that currently owns the coordinator.
    if (!self || stop.stop_requested() || generation_ != generation)
        throw CancellationError();
    if (!made)
        throw CloudError::identityUnavailable();
    // Kept from here on: later flows take this service and the factory is not run again.
    service_ = made;
    watchServiceForDeletedAccount();
    co_return made;
}

// --- sign-in, sign-out and restore -----------------------------------------

QCoro::Task<void> DesktopAccountCoordinator::signIn(bool registering, std::stop_token stop)
{
    if (!service_ && !serviceFactory_) {
        setPhase(DesktopAccountPhase::unavailable);
        co_return;
    }
    if (phase_ != DesktopAccountPhase::guest)
        co_return;
    // Taken before the first wait. From here on an older flow sees a different number, and this
    // flow can tell when it is itself overtaken.
    const std::uint64_t generation = ++generation_;
    setRestoreDeferred(false);
    setPhase(DesktopAccountPhase::authenticating);
    setNotice(std::nullopt);
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();

    if (quiesceGuest_) {
        const QuiesceGuest quiesce = quiesceGuest_;
        co_await quiesce();
        if (!self)
            co_return;
    }
    // A cancelSignIn during the quiesce has advanced the number and owns the phase by now.
    if (generation_ != generation)
        co_return;

    auto resolving = resolveService(generation, stop);
    // settled turns a throw into the failure member, so the code can check self before it handles
    // the error. The value may be read only when failure is null.
    Settled<std::shared_ptr<DesktopCloudSessionServing>> resolved = co_await settled(std::move(resolving));
    if (!self)
        co_return;
    std::exception_ptr failure = resolved.failure;
    if (!failure) {
        const std::shared_ptr<DesktopCloudSessionServing> service = *resolved.value;
        // Declared outside the block so that it outlives the stop callback. Leaving the block
        // unregisters the callback, so a stop that comes after the answer no longer invalidates
        // the service.
        Settled<TarnwickAccountSession> outcome;
        {
            // A stop while the browser is open abandons its authorization
            // at once, from the UI thread, as long as this sign-in still
            // owns the coordinator. The stop may come from any thread.
            std::stop_callback onStop(stop, [self, generation, service] {
                QCoreApplication* const app = QCoreApplication::instance();
                if (!app)
                    return;
                QMetaObject::invokeMethod(
                    app,
                    [self, generation, service] {
                        // Asked when the queued call runs, because this sign-in may have ended and
                        // another begun since the stop. Without the test, an old stop could break
                        // off the newer attempt.
                        if (self && self->generation_ == generation &&
                            self->phase_ == DesktopAccountPhase::authenticating)
                            service->invalidate();
                    },
                    Qt::QueuedConnection);
            });
            // Named first: GCC 12 destroys a conditional's task temporary
            // in a co_await expression twice.
            QCoro::Task<TarnwickAccountSession> call = registering ? service->registerAccount() : service->signIn();
            outcome = co_await settled(std::move(call));
        }
        if (!self)
            co_return;
        // The stop is looked at before the outcome, so a session that arrives together with a stop
        // is not adopted. It is then treated as a cancellation, whose sign-out also clears what
        // the service holds.
        if (stop.stop_requested()) {
            // The session, if one came, is dropped.
            if (generation_ != generation)
                co_return;
            failure = std::make_exception_ptr(CancellationError());
        } else if (outcome.failure) {
            failure = outcome.failure;
        } else {
            if (generation_ != generation)
                co_return;
            // The session is in place before the phase, so a slot on phaseChanged that sees
            // authenticatedLocked also finds a session.
            adoptSession(*outcome.value);
            setPhase(DesktopAccountPhase::authenticatedLocked);
            // A completed sign-in ends an account found deleted: the same
            // account proved to exist again, or the user moved on to
            // another one.
            clearAccountFoundDeleted();
            // Shown after the finding is cleared, and the heartbeat starts last because it needs
            // the phase and session set above.
            showNotice(TW_TEXT("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));
            startHeartbeatIfNeeded();
            co_return;
        }
    }
    if (generation_ != generation)
        co_return;
    co_await endFailedSignIn(failure);
}

// Undoes a failed sign-in with a full signOut and then names the reason. The failure is taken by
// value, so it lives in this coroutine across the wait.
QCoro::Task<void> DesktopAccountCoordinator::endFailedSignIn(std::exception_ptr failure)
{
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    const bool cancelled = isCancellation(failure);
    const bool capabilities = failedWith<DesktopCloudCapabilitiesUnavailable>(failure);
    // Nothing of a half-finished sign-in stays behind.
    co_await signOut();
    // When cleanup is blocked, the notice signOut has set is the more pressing one and stays. A
    // cancelled sign-in ends without a failure notice.
    if (!self || phase_ == DesktopAccountPhase::cleanupBlocked || cancelled)
        co_return;
    if (capabilities)
        showNotice(TW_TEXT("浏览器登录已完成，但账号服务未返回账号功能信息，登录未完成。请稍后重试；本机资料未迁移。"));
    else
        showNotice(TW_TEXT("登录未完成，请稍后重试。本机资料未迁移。"));
}

// Acts only while authenticating, so a cancel that comes just after the sign-in completed does not
// sign the user out. A restore under way is in the same phase and is ended as well.
QCoro::Task<void> DesktopAccountCoordinator::cancelSignIn()
{
    if (phase_ == DesktopAccountPhase::authenticating)
        co_await signOut();
}

// Ends the session here first and then at the service. It is accepted in every phase but cleaning,
// so it serves as cancel, as sign-out and as the retry from cleanupBlocked. The outcome is guest,
// or cleanupBlocked when the cleanup failed.
QCoro::Task<void> DesktopAccountCoordinator::signOut()
{
    if (phase_ == DesktopAccountPhase::cleaning)
        co_return;
    // Overtakes a sign-in, restore or request under way; their late answers no longer match and
    // are dropped.
    const std::uint64_t generation = ++generation_;
    setRestoreDeferred(false);
    // The overtaken restore leaves without clearing this flag, so it must be cleared here, or
    // settledSession would go on waiting for it.
    setRestoring(false);
    cancelHeartbeat();
    adoptSession(std::nullopt);
    setDevices({});
    setPhase(DesktopAccountPhase::cleaning);
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();

    std::exception_ptr failure;
    if (service_) {
        const std::shared_ptr<DesktopCloudSessionServing> service = service_;
        // Breaks off what the service still has open, such as a browser authorization, before the
        // sign-out is asked for.
        service->invalidate();
        auto signingOut = service->signOut();
        Settled<void> ended = co_await settled(std::move(signingOut));
        failure = ended.failure;
    } else if (serviceFactory_) {
        // With no service made yet, one is made only if there is something to clean: a pending
        // cleanup or a remembered login. Otherwise the sign-out is done without running the
        // factory.
        bool cleanupNeeded = false;
        try {
            cleanupNeeded = hasPendingCleanup_() || shouldRestore_();
        } catch (...) {
            // If either question cannot be answered, cleanup cannot be ruled out. The sign-out
            // then counts as failed and ends in cleanupBlocked.
            failure = std::current_exception();
        }
        if (!failure && cleanupNeeded) {
            auto resolving = resolveService(generation);
            Settled<std::shared_ptr<DesktopCloudSessionServing>> resolved = co_await settled(std::move(resolving));
            if (!self)
                co_return;
            if (resolved.failure) {
                failure = resolved.failure;
            } else {
                const std::shared_ptr<DesktopCloudSessionServing> service = *resolved.value;
                auto signingOut = service->signOut();
                Settled<void> ended = co_await settled(std::move(signingOut));
                failure = ended.failure;
            }
        }
    }
    if (!self || generation_ != generation)
        co_return;
    // Also reached with neither service nor factory, where nothing had to be cleaned; resetToGuest
    // then gives unavailable.
    if (!failure) {
        resetToGuest();
        // A sign-out after the service named the account deleted still
        // says so while what stays here waits for the user's decision.
        if (accountFoundDeleted_ && !accountFoundDeletedKept_)
            showNotice(kAccountFoundDeletedNotice);
        else
            setNotice(std::nullopt);
        co_return;
    }
    // This error still leads to guest: the local sign-out is treated as done and only the
    // browser's as unconfirmed. Every other failure blocks an account switch.
    if (failedWith<DesktopCloudLogoutError>(failure)) {
        resetToGuest();
        if (accountFoundDeleted_ && !accountFoundDeletedKept_)
            showNotice(kAccountFoundDeletedNotice);
        else
            showNotice(TW_TEXT("本机账号已退出，浏览器账号退出尚未确认。你仍可使用本机资料。"));
        co_return;
    }
    setPhase(DesktopAccountPhase::cleanupBlocked);
    showNotice(TW_TEXT("退出清理尚未完成，请重试。为避免串用凭据，暂不允许切换账号。"));
}

// Brings back a remembered login. It passes through authenticating like a sign-in but marks itself
// with restoring_, which settledSession waits on. Each ending of its own clears that flag, and
// signOut clears it when it overtakes the restore.
QCoro::Task<void> DesktopAccountCoordinator::restore(bool skipGuestQuiesce, std::stop_token stop)
{
    if ((!service_ && !serviceFactory_) || phase_ != DesktopAccountPhase::guest)
        co_return;
    const std::uint64_t generation = ++generation_;
    setRestoreDeferred(false);
    setRestoring(true);
    setPhase(DesktopAccountPhase::authenticating);
    setNotice(std::nullopt);
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();

    // Starts as true so that a throwing question leaves it at "pending".
    bool pendingBeforeQuiesce = true;
    try {
        pendingBeforeQuiesce = hasPendingCleanup_();
    } catch (...) {
        // Counts as pending here: the guest workspace is brought to rest.
    }
    // The quiesce is skipped only if the caller asks for it and no cleanup is pending. With
    // skipGuestQuiesce true and a pending cleanup it still runs.
    if (!(skipGuestQuiesce && !pendingBeforeQuiesce) && quiesceGuest_) {
        const QuiesceGuest quiesce = quiesceGuest_;
        co_await quiesce();
        if (!self)
            co_return;
    }
    if (generation_ != generation)
        co_return;

    // Asked again, because the answer may have changed during the quiesce. This time a throw ends
    // the restore instead of counting as pending.
    bool pending = false;
    try {
        pending = hasPendingCleanup_();
    } catch (...) {
        failRestore(generation, false, std::current_exception());
        co_return;
    }
    bool restoreWanted = false;
    try {
        restoreWanted = shouldRestore_();
    } catch (...) {
        failRestore(generation, pending, std::current_exception());
        co_return;
    }
    // Nothing remembered and nothing to clean: back to guest without making the service, so such a
    // start needs no network request from here.
    if (!pending && !restoreWanted) {
        resetToGuest();
        setRestoring(false);
        co_return;
    }

    auto resolving = resolveService(generation, stop);
    Settled<std::shared_ptr<DesktopCloudSessionServing>> resolved = co_await settled(std::move(resolving));
    if (!self)
        co_return;
    if (resolved.failure) {
        // The last argument marks a failure that came from obtaining or asking the service. Only
        // such a failure may count as an outage and leave the restore deferred.
        failRestore(generation, pending, resolved.failure, true);
        co_return;
    }
    const std::shared_ptr<DesktopCloudSessionServing> service = *resolved.value;
    auto restoring = service->restore();
    Settled<std::optional<TarnwickAccountSession>> outcome = co_await settled(std::move(restoring));
    if (!self)
        co_return;
    // A stop drops the outcome, even a restored session. failRestore then ends in guest without a
    // notice, or in cleanupBlocked if a cleanup was pending.
    if (stop.stop_requested()) {
        failRestore(generation, pending, std::make_exception_ptr(CancellationError()));
        co_return;
    }
    if (outcome.failure) {
        failRestore(generation, pending, outcome.failure, true);
        co_return;
    }
    if (generation_ != generation)
        co_return;
    // An empty answer is not a failure: the service has no session to restore, so this ends
    // quietly in guest.
    if (!*outcome.value) {
        resetToGuest();
    } else {
        adoptSession(**outcome.value);
        setPhase(DesktopAccountPhase::authenticatedLocked);
        startHeartbeatIfNeeded();
        showNotice(TW_TEXT("已恢复登录，保险库尚未解锁；未导入或同步本机资料。"));
    }
    // Cleared after session and phase are set, so that settledSession, once its wait ends, finds
    // the final state.
    setRestoring(false);
}

// Chooses how a failed restore ends. The order of the branches matters: pending cleanup comes
// first, then an outage, then a deleted account, then the rest. A network failure with a cleanup
// pending therefore gives cleanupBlocked, not a deferred restore.
void DesktopAccountCoordinator::failRestore(std::uint64_t generation, bool cleanupPending,
                                            const std::exception_ptr& failure, bool fromService)
{
    if (generation_ != generation)
        return;
    const std::optional<CloudError> error = cloudErrorOf(failure);
    if (cleanupPending || isOneOf(error, {CloudError::vaultUnavailable(), CloudError::operationInProgress()})) {
        setPhase(DesktopAccountPhase::cleanupBlocked);
        showNotice(TW_TEXT("账号储存或清理暂不可用，请先重试退出清理；不会切换账号。"));
    } else if (fromService && isServiceOutage(failure)) {
        // Nothing said that the session ended: it stays remembered, and the
        // restore may be tried again once the service answers.
        resetToGuest();
        // Set after the reset, as the sign that the login is still remembered. signIn, signOut and
        // the next restore take it back.
        setRestoreDeferred(true);
        showNotice(TW_TEXT("暂时无法连接账号服务，本机登录仍保留，稍后自动重试。本机资料仍可使用。"));
    } else if (error == CloudError::accountDeleted()) {
        resetToGuest();
        // The restore held no session to offer as a fallback, so the finding names one only if the
        // service does.
        markAccountFoundDeleted(std::nullopt);
        showNotice(kAccountFoundDeletedNotice);
    } else {
        resetToGuest();
        if (isCancellation(failure))
            setNotice(std::nullopt);
        else if (failedWith<DesktopCloudFeatureUnavailable>(failure))
            showNotice(TW_TEXT("当前账号适配暂不支持自动恢复，请重新登录。"));
        else
            showNotice(TW_TEXT("无法恢复账号，请重新登录。"));
    }
    setRestoring(false);
}

// --- device list, identity and the settled session -------------------------

QCoro::Task<void> DesktopAccountCoordinator::refreshDevices()
{
    if (!service_ || !session_ || phase_ != DesktopAccountPhase::authenticatedLocked)
        co_return;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();

    auto listing = service->devices();
    Settled<QList<CloudDevice>> listed = co_await settled(std::move(listing));
    if (!self)
        co_return;
    if (listed.failure) {
        // A failure is told only to the session that asked. The old list stays, and the heartbeat
        // will read it again.
        if (generation_ == generation)
            showNotice(kDeviceListNotice);
        co_return;
    }
    // Both are compared, because a session can end without a new generation, as when the service
    // finds the account deleted.
    if (generation_ == generation && session_ == session) {
        setDevices(std::move(*listed.value));
        // The list is read again: its failure is over.
        if (notice_ == cloudLocalized(kDeviceListNotice))
            setNotice(std::nullopt);
    }
}

// Loads the account's identity for display. The fallback shows at once and is replaced only by a
// summary bound to this very session.
QCoro::Task<void> DesktopAccountCoordinator::refreshIdentity(std::stop_token stop)
{
    if (!service_ || !session_ || phase_ != DesktopAccountPhase::authenticatedLocked || accountMutationInProgress_)
        co_return;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    // Lets the latest of several loads win. If one load took number 5 and a second took 6, the
    // first finds 6 on its return and drops its answer, whichever comes back first.
    const std::uint64_t load = ++identityLoadGeneration_;
    setIdentitySummary(DesktopCloudIdentitySummary::fallback(session));

    auto loading = service->loadIdentitySummary();
    Settled<DesktopCloudIdentitySummary> loaded = co_await settled(std::move(loading));
    if (!self)
        co_return;
    // A failure keeps the fallback, silently.
    DesktopCloudIdentitySummary chosen = loaded.value && loaded.value->boundSession() == session
                                             ? *loaded.value
                                             : DesktopCloudIdentitySummary::fallback(session);
    // Everything that was true at the start is asked again after the wait, since a sign-out, a
    // newer load or an account change may have come in between.
    if (stop.stop_requested() || generation_ != generation || identityLoadGeneration_ != load ||
        session_ != session || phase_ != DesktopAccountPhase::authenticatedLocked || accountMutationInProgress_)
        co_return;
    setIdentitySummary(std::move(chosen));
}

// Gives an access token for the url, or nullopt when no usable session is held. Failures to fetch
// the token are thrown to the caller, and so is a stop during the pauses.
QCoro::Task<std::optional<QString>> DesktopAccountCoordinator::settledSession(QUrl url, std::stop_token stop)
{
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    // A restore that runs at start settles first (at most 300 pauses).
    for (int waits = 0; waits < 300 && restoring_; ++waits) {
        // Copied, so the pause does not depend on the coordinator's member while it waits. With
        // 0.1 seconds a turn, 300 turns wait about 30 seconds in all; after that the current state
        // decides, even if the restore still runs.
        const Sleep sleep = sleep_;
        co_await sleep(0.1, stop);
        throwIfCancelled(stop);
        if (!self)
            throw CancellationError();
    }
    if (!service_ || !session_ || phase_ != DesktopAccountPhase::authenticatedLocked || accountMutationInProgress_)
        co_return std::nullopt;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;

    QString token = co_await service->officialAIAccessToken(std::move(url));
    if (!self)
        throw CancellationError();
    // The token belongs to the session that asked. If that session ended meanwhile, the token is
    // withheld and the caller gets an error, not a token for the wrong account.
    if (generation_ != generation || session_ != session || phase_ != DesktopAccountPhase::authenticatedLocked)
        throw CloudError::sessionChanged();
    co_return std::optional<QString>(std::move(token));
}

// --- device management and account deletion --------------------------------

bool DesktopAccountCoordinator::canChangeAccount() const
{
    return service_ && session_ && phase_ == DesktopAccountPhase::authenticatedLocked && !accountMutationInProgress_;
}

// Returns true once the service has confirmed the revocation, even if the session changed
// meanwhile; false means that it was not allowed, failed or lost its coordinator.
QCoro::Task<bool> DesktopAccountCoordinator::revokeDevice(QString id)
{
    if (!canChangeAccount())
        co_return false;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();

    // The id is passed without a move, because it is compared with this computer's own device id
    // below.
    auto revoking = service->revokeDevice(id);
    Settled<void> revoked = co_await settled(std::move(revoking));
    if (!self)
        co_return false;
    if (revoked.failure) {
        if (generation_ == generation)
            showNotice(TW_TEXT("撤销未确认成功，请刷新设备状态后重试。"));
        co_return false;
    }
    if (generation_ != generation || session_ != session)
        co_return true;
    // This computer revoked itself: it is signed out.
    if (id == session.deviceID)
        co_await signOut();
    else
        co_await refreshDevices();
    co_return true;
}

// Changes a device's name or platform, then reads the list again instead of patching it, so the
// list shows what the service stored.
QCoro::Task<void> DesktopAccountCoordinator::updateDevice(QString id, std::optional<QString> displayName,
                                                          std::optional<QString> platform)
{
    if (!canChangeAccount())
        co_return;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    // While this is up, refreshIdentity, settledSession, handOut and the other account changes
    // turn callers away. Each path that still has a coordinator must reach the reset at the end.
    setAccountMutationInProgress(true);

    auto updating = service->updateDevice(std::move(id), std::move(displayName), std::move(platform));
    Settled<CloudDevice> updated = co_await settled(std::move(updating));
    if (!self)
        co_return;
    if (updated.failure) {
        if (generation_ == generation)
            showNotice(TW_TEXT("设备信息未更新，请检查名称后重试。"));
    } else if (generation_ == generation && session_ == session) {
        co_await refreshDevices();
        if (!self)
            co_return;
    }
    setAccountMutationInProgress(false);
}

// Deletes the account at the service. The outcomes are: deleted, which ends in guest; cancelled
// before sending; unclear or no longer authenticated, which ends in cleanupBlocked; and refused,
// which leaves the session as it was.
QCoro::Task<void> DesktopAccountCoordinator::deleteAccount(std::stop_token stop)
{
    if (!canChangeAccount())
        co_return;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    setAccountMutationInProgress(true);
    // Paused so that no presence report meets the account halfway through its deletion. The last
    // line of this function starts it again if a session is left.
    cancelHeartbeat();

    std::exception_ptr failure;
    if (stop.stop_requested()) {
        // Stopped before anything was sent.
        failure = std::make_exception_ptr(CancellationError());
    } else {
        // Once the request is out its answer decides, whatever the token
        // says by then: a deletion that went through is never reported as
        // cancelled.
        auto deleting = service->deleteAccount();
        Settled<void> deleted = co_await settled(std::move(deleting));
        if (!self)
            co_return;
        failure = deleted.failure;
    }

    // Deleted, but not all of what this computer kept of the vault went.
    const bool localDataLeft = failedWith<CloudAccountLocalDataError>(failure);
    // Leftover local data still means that the account is gone, so both cases end the session and
    // differ only in the notice.
    if (!failure || localDataLeft) {
        if (generation_ == generation && session_ == session) {
            // This ending does not go through signOut, so it advances the generation itself to
            // make requests still under way stale.
            ++generation_;
            service->invalidate();
            adoptSession(std::nullopt);
            setDevices({});
            resetToGuest();
            if (localDataLeft)
                showNotice(TW_TEXT("账号已注销，但本机未能删除它的全部保险库密钥、同步副本与凭据绑定。请确认钥匙串可用。"));
            else
                showNotice(TW_TEXT("账号已注销。本机游客资料仍保留。"));
        }
    } else if (isCancellation(failure)) {
        if (generation_ == generation)
            showNotice(TW_TEXT("已取消注销账号。"));
    } else if (generation_ == generation) {
        const std::optional<CloudError> error = cloudErrorOf(failure);
        // Here the request may have reached the service without a clear answer. The account might
        // be gone, so the session is not kept as if nothing had happened.
        const bool outcomeUnknown = failedWith<CloudAccountDeletionError>(failure);
        if (outcomeUnknown || isOneOf(error, {CloudError::vaultUnavailable(), CloudError::notAuthenticated(),
                                              CloudError::reauthenticationRequired()})) {
            // Never retried: the user's sign-out and its cleanup come first.
            adoptSession(std::nullopt);
            setDevices({});
            setPhase(DesktopAccountPhase::cleanupBlocked);
            if (outcomeUnknown)
                showNotice(TW_TEXT("注销结果尚未确认，不会自动重试。请完成本机退出清理后检查账号状态。"));
            else
                showNotice(TW_TEXT("账号状态需重新确认，请先完成退出清理。"));
        } else {
            showNotice(TW_TEXT("账号注销未完成，请稍后重试；本机资料未迁移。"));
        }
    }
    setAccountMutationInProgress(false);
    // Has an effect only if the session survived, as after a cancellation or a refusal; in guest
    // or cleanupBlocked its phase test turns it away.
    startHeartbeatIfNeeded();
}

// --- foreground and presence heartbeat ---------------------------------------

void DesktopAccountCoordinator::setForeground(bool foreground)
{
    foreground_ = foreground;
    // Entering the foreground always starts a fresh heartbeat.
    cancelHeartbeat();
    if (foreground)
        startHeartbeatIfNeeded();
}

// Ends the loop by its token and does not wait for it; a report already sent still returns, sees
// the stop and leaves.
void DesktopAccountCoordinator::cancelHeartbeat()
{
    if (!heartbeat_)
        return;
    // The source is copied and heartbeat_ emptied before the stop is requested. Stop callbacks run
    // inside request_stop, and code they wake must already find no heartbeat.
    std::stop_source stop = heartbeat_->stop;
    heartbeat_.reset();
    stop.request_stop();
}

// Can be called at any time: it does nothing unless the app is in the foreground with a held
// session and no loop runs yet, so there is at most one current heartbeat.
void DesktopAccountCoordinator::startHeartbeatIfNeeded()
{
    if (!foreground_ || phase_ != DesktopAccountPhase::authenticatedLocked || !service_ || !session_ || heartbeat_)
        return;
    // Created before the task, since the loop needs its stop token. The loop's first step is to
    // wait for the next turn, so it cannot reset heartbeat_ while the task is still being stored.
    heartbeat_.emplace();
    heartbeat_->task =
        presenceHeartbeat(weak_.ref(), generation_, sleep_, service_, *session_, heartbeat_->stop.get_token());
}

// Reports presence, pauses and repeats until it is stopped, overtaken or the session ends.
// Everything it needs comes in as a parameter by value, so the loop can outlive the coordinator
// and find that out through self.
QCoro::Task<void> DesktopAccountCoordinator::presenceHeartbeat(WeakRef<DesktopAccountCoordinator> self,
                                                               std::uint64_t generation, Sleep sleep,
                                                               std::shared_ptr<DesktopCloudSessionServing> service,
                                                               TarnwickAccountSession session, std::stop_token stop)
{
    // The loop begins after the step that started it.
    NextTurn start;
    co_await start;
    if (stop.stop_requested())
        co_return;
    // Counts successful reports of this loop only. If deviceRefreshBeats were 5, the list would be
    // read again after beats 5, 10 and so on.
    int beats = 0;
    for (;;) {
        auto reporting = service->sendHeartbeat();
        Settled<void> update = co_await settled(std::move(reporting));
        std::exception_ptr failure = update.failure;
        if (!failure) {
            if (stop.stop_requested())
                co_return;
            // These tests follow the wait because sign-out, going to the background or destruction
            // may have happened during it; self must be tested before it is used.
            if (!self || self->generation_ != generation || self->session_ != session || !self->foreground_)
                co_return;
            Q_EMIT self->presenceUpdated();
            // A slot on presenceUpdated may have signed out or destroyed the coordinator, so the
            // state is checked once more after the signal.
            if (stop.stop_requested() || !self || self->generation_ != generation || self->session_ != session)
                co_return;
            // The service answers again: an outage's notice is over, and
            // the device list, perhaps cut short meanwhile, is read again.
            bool reread = ++beats % deviceRefreshBeats == 0;
            if (self->notice_ == cloudLocalized(kPresenceOutageNotice)) {
                self->setNotice(std::nullopt);
                reread = true;
            }
            if (reread) {
                co_await self->refreshDevices();
                if (stop.stop_requested())
                    co_return;
                if (!self || self->generation_ != generation || self->session_ != session || !self->foreground_)
                    co_return;
            }
            auto pausing = sleep(heartbeatPause, stop);
            Settled<void> pause = co_await settled(std::move(pausing));
            if (!pause.failure) {
                if (stop.stop_requested())
                    co_return;
                continue;
            }
            // A failed pause joins the handling of failed reports below, where a cancellation ends
            // the loop quietly.
            failure = pause.failure;
        }

        // Comes before the notices, so stopping the heartbeat is never shown as an outage.
        if (isCancellation(failure) || stop.stop_requested())
            co_return;
        if (!self || self->generation_ != generation || !self->foreground_)
            co_return;
        const std::optional<CloudError> error = cloudErrorOf(failure);
        // Also a session another request (the vault's, the sync's) ended a
        // moment ago because the service named its account deleted.
        const bool foundDeleted = error == CloudError::accountDeleted()
            || (isOneOf(error, {CloudError::reauthenticationRequired(), CloudError::notAuthenticated()})
                && service->sessionFoundDeleted() == session);
        if (foundDeleted) {
            // If the session was already ended elsewhere, there is nothing left to end here and
            // the loop just leaves.
            if (self->session_ == session)
                co_await self->endSessionFoundDeleted(generation, session);
            co_return;
        }
        if (isOneOf(error, {CloudError::reauthenticationRequired(), CloudError::notAuthenticated()})) {
            // The session is no longer valid: no account switch until the
            // user's sign-out has cleaned up.
            self->adoptSession(std::nullopt);
            self->setDevices({});
            self->setPhase(DesktopAccountPhase::cleanupBlocked);
            if (self->quiesceGuest_) {
                const QuiesceGuest quiesce = self->quiesceGuest_;
                co_await quiesce();
            }
            // A sign-out started during the quiesce has a newer generation and its own notice,
            // which this one must not overwrite.
            if (self && self->generation_ == generation) {
                self->showNotice(TW_TEXT("账号会话已失效，请先完成退出清理后重新登录。"));
                Q_EMIT self->sessionEnded();
            }
            co_return;
        }
        // Reached by every other failure. The session is kept, and the loop tries again after the
        // usual pause; the first report that succeeds takes this notice away.
        self->showNotice(kPresenceOutageNotice);
        auto retrying = sleep(heartbeatPause, stop);
        Settled<void> retry = co_await settled(std::move(retrying));
        if (retry.failure || stop.stop_requested())
            co_return;
    }
}

// --- the account's encrypted parts --------------------------------------

template <class Made, class MakeCall, class Discard>
QCoro::Task<std::shared_ptr<Made>> DesktopAccountCoordinator::handOut(MakeCall make, Discard discard)
{
    // The shared way to hand out an object bound to the current session. Without a usable session
    // it throws; otherwise it makes the object, checks the session again, and either returns the
    // object or shuts it down.
    if (!service_ || !session_ || phase_ != DesktopAccountPhase::authenticatedLocked || accountMutationInProgress_)
        throw CloudError::notAuthenticated();
    const WeakRef<DesktopAccountCoordinator> self = weak_.ref();
    const std::shared_ptr<DesktopCloudSessionServing> service = service_;
    const TarnwickAccountSession session = *session_;
    const std::uint64_t generation = generation_;
    // The local service pointer keeps the object behind this reference alive during the wait. A
    // failure of make passes straight to the caller.
    std::shared_ptr<Made> made = co_await make(*service);
    if (self && self->generation_ == generation && self->session_ == session
        && self->phase_ == DesktopAccountPhase::authenticatedLocked)
        co_return made;
    // Made for an account that is no longer the coordinator's: it never
    // outlives the check.
    if (made)
        discard(*made);
    throw CloudError::sessionChanged();
}

// Returns handOut's task directly. If the account changed while the vault session was being made,
// it is stopped and the caller gets sessionChanged.
QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> DesktopAccountCoordinator::vaultSession()
{
    return handOut<DesktopVaultSessionServing>([](DesktopCloudSessionServing& service) { return service.vaultSession(); },
                                               [](DesktopVaultSessionServing& made) { made.stop(); });
}

// Works like vaultSession, except that an object made too late is deactivated, which is this
// type's way of being shut down.
QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> DesktopAccountCoordinator::dataSession()
{
    return handOut<DesktopCloudDataSessionServing>(
        [](DesktopCloudSessionServing& service) { return service.dataSession(); },
        [](DesktopCloudDataSessionServing& made) { made.deactivate(); });
}

} // namespace tw
