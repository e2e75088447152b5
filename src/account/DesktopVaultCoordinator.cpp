#include "account/DesktopVaultCoordinator.h"

#include "cloud/CloudError.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "foundation/StoppableSleep.h"
#include "foundation/UnicodeText.h"

#include <QDateTime>

#include <chrono>

#include <utility>

namespace tw {

namespace {

// The trusted computer never shows the code it expects: the user types
// the one the new computer shows, and the refusal says so.
constexpr const char* kMismatchedApprovalCode =
    TW_TEXT("验证码与新电脑显示的不一致，未批准。请输入新电脑保险库窗口中“在已信任的电脑上输入此验证码”下方的24位验证码。");
constexpr const char* kRequestNotOpened =
    TW_TEXT("新电脑还没有回应此电脑发出的随机值，验证码尚未确定。请等新电脑的保险库窗口显示验证码后再输入。");
constexpr const char* kRequestWithoutCommitment =
    TW_TEXT("此请求来自旧版本，不含新电脑自己的随机值，不能在这里批准。请在新电脑上更新后重新申请。");
constexpr const char* kRequestRevealMismatch =
    TW_TEXT("新电脑发来的随机值与它申请时的承诺不符，可能有人冒充新电脑，此请求不能批准。请在新电脑上重新申请。");
constexpr const char* kRequestTakenElsewhere =
    TW_TEXT("此请求已在另一台已信任的电脑上打开或已被使用，不能在这里批准。需要时请在新电脑上重新申请。");
constexpr const char* kNoRequestCodeYet =
    TW_TEXT("还没有已信任的电脑打开此电脑的请求，验证码尚未显示，因此也还不能完成解锁。");
constexpr const char* kExpiredApproval =
    TW_TEXT("这项申请已过期，未批准。请在新电脑上重新申请，再输入它显示的新验证码。");
constexpr const char* kNoPendingRequest = TW_TEXT("此电脑尚未申请加入保险库，请先申请。");
constexpr const char* kMalformedMemberCode = TW_TEXT("请输入该设备在保险库窗口独立显示的24位成员验证码。");
constexpr const char* kLocalKeysRemoved = TW_TEXT("本机保险库解锁材料已移除；游客资料和其他设备不受影响。");
constexpr const char* kVaultMaterialRemoved = TW_TEXT(
    "已从此电脑移除这个保险库的资料：保险库密钥、已发布的凭据绑定和本机同步副本。账号仍保持登录，此电脑上配置的服务器、模型配置和对话保留；需要时可以重新申请加入。");
constexpr const char* kVaultMaterialRemains = TW_TEXT(
    "未能移除此电脑的全部保险库资料（密钥、凭据绑定或同步副本），已移除的不会恢复。请确认钥匙串可用后再试；账号仍保持登录。");
// A recovery file the vault has moved past: a key rotation (or another
// recovery) came after it was saved.
struct OutdatedRecoveryFile : std::exception {
    const char* what() const noexcept override { return "outdatedRecoveryFile"; }
};

constexpr const char* kInvalidRecoveryFile =
    TW_TEXT("恢复文件无效。请选择自己保存的完整 Tarnwick 恢复包；现有保险库状态未改变。");
constexpr const char* kUnreadableRecoveryFile =
    TW_TEXT("无法读取恢复文件或文件超过64 KiB。请确认文件已下载并可访问，再重新选择；现有保险库状态未改变。");
constexpr const char* kBackupNotSaved = TW_TEXT("请先成功保存恢复包，再确认已安全备份。");
constexpr const char* kRotationRefusedByRecords = TW_TEXT(
    "账号服务没有接受这一轮密钥：它持有的保险库成员记录与此电脑核对过的不同。可能另一台电脑刚刚撤销或加入了设备，而账号服务没有把这条记录交给此电脑。此电脑没有发出新密钥；请刷新后重新核对接收设备。若仍如此，请在另一台已解锁的电脑上查看保险库成员。");
constexpr const char* kUnconfirmed =
    TW_TEXT("操作未确认完成。请刷新核对保险库状态，勿重复提交未知结果；本机资料仍保留。");
constexpr const char* kVaultBusy = TW_TEXT("保险库正在处理另一项操作（例如同步），未执行此操作。请稍后重试；本机资料仍保留。");

// How long the window's reload of the vault's state waits, and how often it
// asks again, while another operation of the vault (a sync pass) holds it.
constexpr int kBusyRefreshAttempts = 50;
constexpr auto kBusyRefreshPause = std::chrono::milliseconds(100);

bool isHexCode(const QString& code)
{
    if (code.size() != 24)
        return false;
    for (const QChar c : code) {
        const char16_t unit = c.unicode();
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f')))
            return false;
    }
    return true;
}

} // namespace

// The task that runs the current operation: its stop (requested by
// suspend() or by the caller of run()) and its end, which run() awaits.
struct DesktopVaultCoordinator::Work {
    std::stop_source stop;
    std::shared_ptr<Completion<void>> done = Completion<void>::make();
    // The operation ends the session it ran in (a removal of this
    // computer's vault material): the reload reads the vault through a new
    // one, still in the same operation, so the window never sees it idle
    // without a vault in between.
    bool renewSession = false;
};

DesktopVaultCoordinator::DesktopVaultCoordinator(Prepare prepare, IsCurrent isCurrent, QObject* parent)
    : QObject(parent), prepare_(std::move(prepare)), isCurrent_(std::move(isCurrent))
{
}

DesktopVaultCoordinator::~DesktopVaultCoordinator()
{
    weak_.invalidate();
    if (work_)
        work_->stop.request_stop();
    if (access_)
        access_->stop();
}

void DesktopVaultCoordinator::setClock(Clock clock)
{
    clock_ = std::move(clock);
}

std::int64_t DesktopVaultCoordinator::now() const
{
    if (clock_)
        return clock_();
    return QDateTime::currentSecsSinceEpoch();
}

// --- checks --------------------------------------------------------------

bool DesktopVaultCoordinator::readyCheck() const
{
    return !busy_ && !suspended_ && isCurrent_ && isCurrent_() && presentationActive_;
}

bool DesktopVaultCoordinator::validFor(int generation, const Work& work) const
{
    // Presentation is not part of it: a started operation completes even
    // when the window loses focus meanwhile.
    return generation_ == generation && !suspended_ && isCurrent_ && isCurrent_() && !work.stop.stop_requested();
}

// --- the runner ----------------------------------------------------------

QCoro::Task<void> DesktopVaultCoordinator::run(Operation operation, std::stop_token stop)
{
    co_await start(std::move(operation), std::move(stop), false);
}

QCoro::Task<void> DesktopVaultCoordinator::start(Operation operation, std::stop_token stop, bool renewSession)
{
    if (!readyCheck() || stop.stop_requested())
        co_return;
    const int generation = generation_;
    setBusy(true);
    setNotice(std::nullopt);
    setUnavailable(false);
    setSnapshot(std::nullopt);
    discardRecoveryDocument();

    auto work = std::make_shared<Work>();
    work->renewSession = renewSession;
    // A previous handle is replaced, not cancelled (it can only be one
    // whose generation has already moved on).
    work_ = work;
    const std::shared_ptr<Completion<void>> done = work->done;
    // The caller's cancellation while it waits cancels the operation.
    std::stop_callback forward(stop, [work] { work->stop.request_stop(); });
    // A quiet look at the vault still under way ends first: the vault
    // session runs one operation at a time.
    if (const std::shared_ptr<Completion<void>> looking = polling_) {
        const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
        Completion<void>::Awaiter looked{looking};
        co_await looked;
        if (!self)
            co_return;
    }
    QCoro::Task<void> performing = perform(generation, std::move(operation), work);
    Q_UNUSED(performing); // runs on its own; its end is `done`
    Completion<void>::Awaiter waiting{done};
    co_await waiting;
}

QCoro::Task<DesktopVaultCoordinator::MadeSession> DesktopVaultCoordinator::makeSession(int generation,
                                                                                      std::shared_ptr<Work> work)
{
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    Prepare prepare = prepare_;
    Settled<std::shared_ptr<DesktopVaultSessionServing>> made;
    try {
        QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> making = prepare();
        made = co_await settled(std::move(making));
    } catch (...) {
        made.failure = std::current_exception();
    }
    if (made.failure || !made.value || !*made.value)
        co_return MadeSession{nullptr, made.failure ? made.failure : std::make_exception_ptr(CloudError::sessionChanged())};
    std::shared_ptr<DesktopVaultSessionServing> fresh = std::move(*made.value);
    if (!self || !self->validFor(generation, *work)) {
        if (!self || fresh != self->access_)
            fresh->stop();
        if (self)
            self->finish(generation);
        co_return MadeSession{};
    }
    self->access_ = fresh;
    co_return MadeSession{std::move(fresh), nullptr};
}

QCoro::Task<void> DesktopVaultCoordinator::perform(int generation, Operation operation, std::shared_ptr<Work> work)
{
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    // Whatever happens below, the waiter in run() is let go at the end.
    struct Done {
        std::shared_ptr<Completion<void>> done;
        ~Done() { done->finish(); }
    } finished{work->done};

    std::exception_ptr failure;
    std::shared_ptr<DesktopVaultSessionServing> session = access_;
    if (!session) {
        MadeSession made = co_await makeSession(generation, work);
        if (!made.session && !made.failure)
            co_return;
        failure = made.failure;
        session = std::move(made.session);
    } else if (!validFor(generation, *work)) {
        finish(generation);
        co_return;
    }

    if (!failure) {
        QCoro::Task<void> operating = operation(*session);
        const Settled<void> operated = co_await settled(std::move(operating));
        if (!self)
            co_return;
        failure = operated.failure;
    }
    if (!failure && work->renewSession) {
        if (!self->validFor(generation, *work)) {
            self->finish(generation);
            co_return;
        }
        // The session the operation ended goes; the vault is read through
        // a new one.
        self->stopSession();
        session.reset();
        MadeSession made = co_await self->makeSession(generation, work);
        if (!made.session && !made.failure)
            co_return;
        failure = made.failure;
        session = std::move(made.session);
    }
    if (!failure) {
        if (!self->validFor(generation, *work)) {
            self->finish(generation);
            co_return;
        }
        QCoro::Task<DesktopVaultSnapshot> refreshing = session->refresh();
        Settled<DesktopVaultSnapshot> refreshed = co_await settled(std::move(refreshing));
        if (!self)
            co_return;
        // Another operation of the vault (a sync pass) holds it for a
        // moment: the reload only reads, so it asks again shortly instead of
        // failing the window.
        for (int attempt = 1; refreshed.failure && VaultKeyError::isOperationInProgress(refreshed.failure)
                              && attempt < kBusyRefreshAttempts;
             ++attempt) {
            co_await sleepUnlessStopped(kBusyRefreshPause, work->stop.get_token());
            if (!self)
                co_return;
            if (!self->validFor(generation, *work)) {
                self->finish(generation);
                co_return;
            }
            QCoro::Task<DesktopVaultSnapshot> again = session->refresh();
            refreshed = co_await settled(std::move(again));
            if (!self)
                co_return;
        }
        if (!refreshed.failure) {
            if (self->validFor(generation, *work))
                self->setSnapshot(std::move(refreshed.value));
            self->finish(generation);
            co_return;
        }
        failure = refreshed.failure;
    }

    if (!self)
        co_return;
    if (self->validFor(generation, *work))
        self->failWith(failure);
    self->finish(generation);
}

void DesktopVaultCoordinator::failWith(const std::exception_ptr& failure)
{
    // A failure throws the session away: the next operation builds a new
    // one through prepare. A vault busy with another operation refused this
    // one before it began: its session (which that operation, e.g. a sync
    // pass, is using) stays.
    discardRecoveryDocument();
    setSnapshot(std::nullopt);
    if (!VaultKeyError::isOperationInProgress(failure))
        stopSession();
    bool featureUnavailable = false;
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudFeatureUnavailable&) {
        featureUnavailable = true;
    } catch (...) {
    }
    setUnavailable(featureUnavailable);
    setNotice(noticeFor(failure));
}

void DesktopVaultCoordinator::finish(int generation)
{
    if (generation_ != generation)
        return;
    setBusy(false);
    work_.reset();
}

void DesktopVaultCoordinator::stopSession()
{
    openedRequests_.clear();
    refusedRequests_.clear();
    if (std::shared_ptr<DesktopVaultSessionServing> session = std::exchange(access_, nullptr))
        session->stop();
}

// --- operations ----------------------------------------------------------

QCoro::Task<void> DesktopVaultCoordinator::refresh()
{
    // The runner's own reload is the refresh.
    Operation nothing = [](DesktopVaultSessionServing&) -> QCoro::Task<void> { co_return; };
    co_await run(std::move(nothing));
}

QCoro::Task<void> DesktopVaultCoordinator::reopen()
{
    if (busy_ || polling_)
        co_return;
    stopSession();
    co_await refresh();
}

QCoro::Task<void> DesktopVaultCoordinator::poll(bool background)
{
    // In the background (the window closed) only an open vault is looked
    // at: what it may show is another device waiting for an approval.
    const bool ready = background ? !busy_ && isCurrent_ && isCurrent_() : readyCheck();
    if (!ready || !access_ || !snapshot_ || polling_
        || (background && snapshot_->phase != DesktopVaultPhase::unlocked))
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const std::shared_ptr<DesktopVaultSessionServing> session = access_;
    const int generation = generation_;
    const std::optional<DesktopVaultSnapshot> before = snapshot_;
    // An operation the user starts meanwhile waits for this look to end.
    polling_ = Completion<void>::make();
    const std::shared_ptr<Completion<void>> done = polling_;
    QCoro::Task<DesktopVaultSnapshot> refreshing = session->refresh();
    Settled<DesktopVaultSnapshot> refreshed = co_await settled(std::move(refreshing));
    done->finish();
    if (!self)
        co_return;
    if (self->polling_ == done)
        self->polling_.reset();
    // An operation that began meanwhile reloads the snapshot itself.
    if (refreshed.failure || self->generation_ != generation || self->busy_ || self->access_ != session
        || self->snapshot_ != before || !self->isCurrent_ || !self->isCurrent_())
        co_return;
    if (!background && self->suspended_)
        co_return;
    self->setSnapshot(std::move(refreshed.value));
}

QCoro::Task<void> DesktopVaultCoordinator::createVault()
{
    if (!snapshot_ || snapshot_->phase != DesktopVaultPhase::notCreated)
        co_return;
    Operation create = [](DesktopVaultSessionServing& session) { return session.createVault(); };
    co_await run(std::move(create));
}

QCoro::Task<void> DesktopVaultCoordinator::rotateKeys(std::set<QString> excluding)
{
    if (!snapshot_
        || (snapshot_->phase != DesktopVaultPhase::rotationRequired && snapshot_->phase != DesktopVaultPhase::unlocked))
        co_return;
    Operation rotate = [excluding = std::move(excluding)](DesktopVaultSessionServing& session) {
        return session.rotate(excluding);
    };
    co_await run(std::move(rotate));
}

QCoro::Task<void> DesktopVaultCoordinator::confirmMember(QString deviceID, QString code)
{
    const std::optional<QString> normalized = normalizedVerificationCode(code);
    if (!normalized) {
        setNotice(localized(kMalformedMemberCode));
        co_return;
    }
    Operation confirm = [deviceID = std::move(deviceID), accepted = *normalized](DesktopVaultSessionServing& session) {
        return session.confirmMember(deviceID, accepted);
    };
    co_await run(std::move(confirm));
}

QCoro::Task<void> DesktopVaultCoordinator::confirmHistory(bool codesMatch)
{
    if (!snapshot_ || snapshot_->phase != DesktopVaultPhase::historySplit)
        co_return;
    Operation confirm = [codesMatch](DesktopVaultSessionServing& session) {
        return session.confirmHistory(codesMatch);
    };
    co_await run(std::move(confirm));
}

QString DesktopVaultCoordinator::deviceName(const QString& deviceID) const
{
    if (deviceNames_)
        if (std::optional<QString> name = deviceNames_(deviceID); name && !name->trimmed().isEmpty())
            return *name;
    return deviceID;
}

QCoro::Task<void> DesktopVaultCoordinator::requestApproval()
{
    Operation request = [](DesktopVaultSessionServing& session) { return session.requestUnlock(); };
    co_await run(std::move(request));
}

QCoro::Task<void> DesktopVaultCoordinator::continueRecovery()
{
    Operation resume = [](DesktopVaultSessionServing& session) { return session.continueRecovery(); };
    co_await run(std::move(resume));
}

QCoro::Task<void> DesktopVaultCoordinator::abandonCreation()
{
    Operation abandon = [](DesktopVaultSessionServing& session) { return session.abandonCreation(); };
    co_await run(std::move(abandon));
}

QCoro::Task<void> DesktopVaultCoordinator::removeLocalUnlockMaterial()
{
    if (!readyCheck())
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const int generation = generation_;
    auto removed = std::make_shared<bool>(false);
    Operation remove = [removed](DesktopVaultSessionServing& session) -> QCoro::Task<void> {
        co_await session.removeLocalKeys();
        *removed = true;
    };
    co_await run(std::move(remove));
    if (!self || self->generation_ != generation || self->suspended_ || !self->isCurrent_())
        co_return;
    // The coordinator rests like a closed window; a failure's notice
    // survives that.
    const std::optional<QString> kept = self->notice_;
    self->suspend();
    self->setNotice(*removed ? std::optional<QString>(localized(kLocalKeysRemoved)) : kept);
}

QCoro::Task<DesktopVaultCoordinator::RequestOpening> DesktopVaultCoordinator::openRequest(VaultUnlockRequest request)
{
    const QString id = request.requestID.toLower();
    if (!request.isCommitted()) {
        setNotice(localized(kRequestWithoutCommitment));
        co_return RequestOpening::refused;
    }
    if (refusedRequests_.contains(id))
        co_return RequestOpening::refused;
    if (openedRequests_.contains(id))
        co_return RequestOpening::ready;
    // One look at a time, and none while an operation runs (the vault
    // session runs one at a time): the sheet looks again.
    if (busy_ || polling_ || !access_)
        co_return RequestOpening::waiting;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const std::shared_ptr<DesktopVaultSessionServing> session = access_;
    const int generation = generation_;
    polling_ = Completion<void>::make();
    const std::shared_ptr<Completion<void>> done = polling_;
    QCoro::Task<std::optional<VaultUnlockExchange>> opening = session->openRequest(request);
    Settled<std::optional<VaultUnlockExchange>> opened = co_await settled(std::move(opening));
    done->finish();
    if (!self)
        co_return RequestOpening::waiting;
    if (self->polling_ == done)
        self->polling_.reset();
    if (self->generation_ != generation || self->access_ != session)
        co_return RequestOpening::waiting;
    if (opened.failure) {
        try {
            std::rethrow_exception(opened.failure);
        } catch (const VaultKeyError& error) {
            if (error.value() == VaultKeyError::Case::invalidMembership) {
                self->refusedRequests_.insert_or_assign(id, kRequestRevealMismatch);
                self->setNotice(localized(kRequestRevealMismatch));
                co_return RequestOpening::refused;
            }
        } catch (const CloudError& error) {
            // Another trusted computer opened it first, or it was used.
            if (error.value() == CloudError::Case::httpStatus
                && (error.statusCode() == 409 || error.statusCode() == 404)) {
                self->refusedRequests_.insert_or_assign(id, kRequestTakenElsewhere);
                self->setNotice(localized(kRequestTakenElsewhere));
                co_return RequestOpening::refused;
            }
        } catch (...) {
        }
        co_return RequestOpening::waiting;
    }
    if (!opened.value || !*opened.value)
        co_return RequestOpening::waiting;
    self->openedRequests_.insert_or_assign(id, **opened.value);
    co_return RequestOpening::ready;
}

QCoro::Task<void> DesktopVaultCoordinator::approve(VaultUnlockRequest request, QString code)
{
    const std::optional<QString> normalized = normalizedVerificationCode(code);
    // The code of a committed request covers both computers' values: none
    // before the new computer revealed its own here.
    if (!request.isCommitted()) {
        setNotice(localized(kRequestWithoutCommitment));
        co_return;
    }
    const auto opened = openedRequests_.find(request.requestID.toLower());
    if (opened == openedRequests_.end()) {
        const auto refused = refusedRequests_.find(request.requestID.toLower());
        setNotice(localized(refused != refusedRequests_.end() ? refused->second : kRequestNotOpened));
        co_return;
    }
    if (!normalized || !VaultMemberCodes::sameCode(*normalized, request.verificationCode(opened->second))) {
        setNotice(localized(kMismatchedApprovalCode));
        co_return;
    }
    // A request is expired from its expiresAt second on.
    if (now() >= request.expiresAt) {
        setNotice(localized(kExpiredApproval));
        co_return;
    }
    Operation approving = [request = std::move(request), accepted = *normalized](DesktopVaultSessionServing& session) {
        return session.approve(request, accepted);
    };
    co_await run(std::move(approving));
}

QCoro::Task<void> DesktopVaultCoordinator::completeUnlock()
{
    // The user compared this computer's code on the trusted one; here the
    // approval must answer this very request (the key manager checks it).
    if (!snapshot_ || snapshot_->phase != DesktopVaultPhase::pendingUnlock || !snapshot_->request) {
        setNotice(localized(kNoPendingRequest));
        co_return;
    }
    if (!snapshot_->requestCode) {
        setNotice(localized(kNoRequestCodeYet));
        co_return;
    }
    Operation unlock = [code = *snapshot_->requestCode](DesktopVaultSessionServing& session) {
        return session.completeUnlock(code);
    };
    co_await run(std::move(unlock));
}

QCoro::Task<void> DesktopVaultCoordinator::askAgain()
{
    if (!snapshot_ || snapshot_->phase != DesktopVaultPhase::excluded || !readyCheck())
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const int generation = generation_;
    // The keys the vault no longer vouches for go first (they are never
    // used again, and a new request must not carry them); the removal ends
    // the session that held them.
    auto removed = std::make_shared<bool>(false);
    Operation remove = [removed](DesktopVaultSessionServing& session) -> QCoro::Task<void> {
        co_await session.removeLocalKeys();
        *removed = true;
    };
    co_await run(std::move(remove));
    if (!self || self->generation_ != generation || self->suspended_ || !self->isCurrent_ || !self->isCurrent_()
        || !*removed)
        co_return;
    // Then a new request with fresh keys, through a new session.
    self->stopSession();
    self->setNotice(std::nullopt);
    Operation request = [](DesktopVaultSessionServing& session) { return session.requestUnlock(); };
    co_await self->run(std::move(request));
}

QCoro::Task<void> DesktopVaultCoordinator::removeVaultMaterial()
{
    if (!snapshot_ || snapshot_->phase != DesktopVaultPhase::excluded || !readyCheck())
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const int generation = generation_;
    auto removed = std::make_shared<bool>(false);
    auto remains = std::make_shared<bool>(false);
    Operation remove = [removed, remains](DesktopVaultSessionServing& session) -> QCoro::Task<void> {
        try {
            co_await session.removeLocalMaterial();
        } catch (const CloudAccountLocalDataError&) {
            *remains = true;
            throw;
        }
        *removed = true;
    };
    // The removal ends the session that held the material: the vault is
    // read again through a new one within the same operation (busy all
    // along), and the notice says what went.
    co_await start(std::move(remove), {}, true);
    if (!self || self->generation_ != generation || self->suspended_ || !self->isCurrent_ || !self->isCurrent_())
        co_return;
    if (*remains) {
        self->setNotice(localized(kVaultMaterialRemains));
        co_return;
    }
    if (!*removed)
        co_return;
    const QString done = localized(kVaultMaterialRemoved);
    self->setNotice(self->notice_ ? done + u' ' + *self->notice_ : done);
}

QCoro::Task<void> DesktopVaultCoordinator::recover(QByteArray data, std::stop_token stop)
{
    if (!readyCheck() || stop.stop_requested())
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    // The file's checks open its package: on a worker.
    auto decoding = [data] { return std::make_shared<VaultRecoveryKit>(decodeRecoveryFile(data)); };
    QCoro::Task<std::shared_ptr<VaultRecoveryKit>> decoded = runOnWorker(std::move(decoding));
    Settled<std::shared_ptr<VaultRecoveryKit>> opened = co_await settled(std::move(decoded));
    if (!self || stop.stop_requested())
        co_return;
    if (opened.failure) {
        self->setNotice(localized(kInvalidRecoveryFile));
        co_return;
    }
    std::shared_ptr<VaultRecoveryKit> kit = std::move(*opened.value);
    Operation recovering = [kit](DesktopVaultSessionServing& session) -> QCoro::Task<void> {
        try {
            co_await session.recover(std::move(*kit));
        } catch (const VaultKeyError& error) {
            // The file opened, its vault is this account's, but the vault's
            // current keys are not the file's.
            if (error.value() == VaultKeyError::Case::checkpointRejected)
                throw OutdatedRecoveryFile();
            throw;
        }
    };
    co_await self->run(std::move(recovering), stop);
}

QCoro::Task<void> DesktopVaultCoordinator::importRecoveryFile(std::optional<QString> path, std::stop_token stop)
{
    if (!readyCheck() || stop.stop_requested())
        co_return;
    // The user cancelled the open dialog.
    if (!path || path->isEmpty())
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    auto reading = [file = *path] { return readRecoveryFile(file); };
    QCoro::Task<QByteArray> read = runOnWorker(std::move(reading));
    const Settled<QByteArray> bytes = co_await settled(std::move(read));
    if (!self || stop.stop_requested())
        co_return;
    if (bytes.failure) {
        if (!isCancellation(bytes.failure))
            self->setNotice(localized(kUnreadableRecoveryFile));
        co_return;
    }
    co_await self->recover(*bytes.value, stop);
}

QCoro::Task<void> DesktopVaultCoordinator::prepareRecoveryExport()
{
    if (!readyCheck() || !access_ || !snapshot_
        || (snapshot_->phase != DesktopVaultPhase::creationBackup
            && snapshot_->phase != DesktopVaultPhase::rotationBackup))
        co_return;
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const int generation = generation_;
    const int presentation = presentationGeneration_;
    discardRecoveryDocument();
    setNotice(std::nullopt);
    setBusy(true);

    // Not the runner: the snapshot, the flag and the session stay as they
    // are. The session is held for the wait.
    const std::shared_ptr<DesktopVaultSessionServing> session = access_;
    auto work = std::make_shared<Work>();
    QCoro::Task<std::optional<VaultRecoveryKit>> fetching = session->pendingRecoveryKit();
    Settled<std::optional<VaultRecoveryKit>> fetched = co_await settled(std::move(fetching));
    if (!self)
        co_return;

    std::exception_ptr failure = fetched.failure;
    if (!failure && (!fetched.value || !*fetched.value))
        failure = std::make_exception_ptr(VaultKeyError::locked());
    if (!failure) {
        if (self->validFor(generation, *work) && self->presentationActive_
            && self->presentationGeneration_ == presentation) {
            try {
                QByteArray bytes = encodeRecoveryFile(**fetched.value);
                self->setRecoveryDocument(DesktopVaultRecoveryDocument(std::move(bytes)));
                self->setExportID(QUuid::createUuid());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Otherwise the kit is dropped with this frame.
    }
    if (failure && self->validFor(generation, *work) && self->presentationGeneration_ == presentation)
        self->setNotice(noticeFor(failure));
    if (self->generation_ == generation)
        self->setBusy(false);
}

void DesktopVaultCoordinator::finishRecoveryExport(const std::optional<QUuid>& id, bool saved)
{
    if (id != exportID_)
        return;
    if (!isCurrent_ || !isCurrent_() || suspended_ || !presentationActive_)
        return;
    setRecoveryDocument(std::nullopt);
    setExportID(std::nullopt);
    setBackupExported(saved);
}

QCoro::Task<void> DesktopVaultCoordinator::confirmBackup(bool acknowledged)
{
    if (!acknowledged || !backupExported_) {
        setNotice(localized(kBackupNotSaved));
        co_return;
    }
    const WeakRef<DesktopVaultCoordinator> self = weak_.ref();
    const int generation = generation_;
    // A rotation's plan travels with its entry of the membership log: a
    // service that refuses it as a conflict holds entries this computer
    // was not shown (its checks of the version and epoch came first). The
    // notice says that, not just that something failed.
    const bool rotating = snapshot_ && snapshot_->phase == DesktopVaultPhase::rotationBackup;
    auto refusedByRecords = std::make_shared<bool>(false);
    // The runner discards the recovery file state first, so a second press
    // while this one runs meets backupExported false.
    Operation confirm = [rotating, refusedByRecords](DesktopVaultSessionServing& session) -> QCoro::Task<void> {
        try {
            co_await session.confirmRecoveryBackup(true);
        } catch (const CloudError& error) {
            if (rotating && error.value() == CloudError::Case::httpStatus && error.statusCode() == 409)
                *refusedByRecords = true;
            throw;
        }
    };
    co_await run(std::move(confirm));
    if (self && *refusedByRecords && self->generation_ == generation && !self->suspended_)
        self->setNotice(localized(kRotationRefusedByRecords));
}

void DesktopVaultCoordinator::suspend()
{
    ++presentationGeneration_;
    suspended_ = true;
    ++generation_;
    if (std::shared_ptr<Work> work = std::exchange(work_, nullptr))
        work->stop.request_stop();
    stopSession();
    setSnapshot(std::nullopt);
    discardRecoveryDocument();
    setBusy(false);
    setNotice(std::nullopt);
    setUnavailable(false);
}

void DesktopVaultCoordinator::discardRecoveryDocument()
{
    setRecoveryDocument(std::nullopt);
    setExportID(std::nullopt);
    setBackupExported(false);
}

// --- rules ---------------------------------------------------------------

std::optional<QString> DesktopVaultCoordinator::normalizedVerificationCode(const QString& typed)
{
    const QString code = trimmedUnicodeWhiteSpace(typed).toLower();
    if (!isHexCode(code))
        return std::nullopt;
    return code;
}

QString DesktopVaultCoordinator::noticeFor(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const OutdatedRecoveryFile&) {
        return localized("这个恢复包已过期：保险库在保存它之后轮换过密钥。请选择最近一次轮换后保存的恢复包；现有保险库状态未改变。");
    } catch (const VaultApprovalNotYetGiven&) {
        return localized("尚未收到批准。请先在已信任的电脑上输入此电脑显示的24位验证码并批准，再完成解锁；本机资料仍保留。");
    } catch (const DesktopCloudFeatureUnavailable&) {
        return localized("官方加密保险库尚未开放；本机资料不会上传。");
    } catch (const VaultKeyError& error) {
        switch (error.value()) {
        case VaultKeyError::Case::expiredRequest:
            return localized("申请已过期。请在新设备更新申请；恢复操作需要重新导入用户持有的恢复包。");
        case VaultKeyError::Case::fingerprintMismatch:
            return localized("验证码与另一台电脑显示的不一致，未批准。请输入那台电脑保险库窗口中显示的24位验证码。");
        case VaultKeyError::Case::storageUnavailable:
            return localized("本机安全储存暂不可用；原记录保留，请解锁设备后重试。");
        case VaultKeyError::Case::scopeChanged:
            return localized("恢复包或操作不属于当前账号。未导入资料。");
        case VaultKeyError::Case::checkpointRejected:
            return localized("保险库状态已改变。请刷新核对结果；若需重新轮换，必须重新保存新的恢复包。");
        case VaultKeyError::Case::recoveryNotSaved:
            return localized("请先保存恢复包并明确确认已备份。");
        case VaultKeyError::Case::rotationDiscarded:
            // The rotation whose file was just saved could not be finished:
            // that file opens nothing, the one saved before still does.
            return localized("刚保存的恢复包无法打开保险库，之前保存的恢复包仍然有效。请刷新后重新准备新一轮密钥，并保存新的恢复包。");
        case VaultKeyError::Case::rotationSuperseded:
            // Another device rotated first: neither this file nor the one
            // saved before opens the vault any more.
            return localized("另一台设备已先完成密钥轮换。刚保存的恢复包和之前保存的恢复包都已无法打开保险库，请在完成轮换的设备上保存并使用它的新恢复包。");
        case VaultKeyError::Case::rotationSupersededIncludingRevoked:
            // Another device rotated first, to an epoch made before it knew
            // of a revocation this computer knows: that device holds the
            // new key too.
            return localized("另一台设备已先完成密钥轮换，但那一轮的新密钥仍发给了已被撤销的设备。请在这一轮完成后再次选择“立即轮换密钥”。刚保存的恢复包和之前保存的恢复包都已无法打开保险库。");
        case VaultKeyError::Case::operationInProgress:
            return localized(kVaultBusy);
        case VaultKeyError::Case::memberRecordsRefused:
            // An entry of the vault's membership log does not hold: the
            // service changed or made it.
            return localized("保险库的成员记录未通过核对（签名或顺序不符），已拒绝。此电脑保留原有记录，不会向任何设备发送新密钥；请稍后刷新，若仍如此请联系账号服务。");
        case VaultKeyError::Case::memberRecordsRolledBack:
            // Fewer or other entries than this computer verified before.
            return localized("保险库的成员记录比此电脑已核对过的更旧或与之不符（可能被回滚），已拒绝。此电脑保留已核对的记录；请稍后刷新，若仍如此请联系账号服务。");
        case VaultKeyError::Case::historyForked:
            // The membership log has split: the window shows where and
            // asks for the codes' comparison.
            return localized("此电脑与其他电脑的保险库成员记录已不一致，此电脑已停止发送新密钥、批准设备和上传加密资料。请在保险库窗口与另一台电脑比对成员记录核对码。");
        case VaultKeyError::Case::memberRevoked:
            return localized("这台设备已在保险库中被撤销，不能再次加入，未批准。撤销是最终的：它须在账号中以新设备身份重新登录后再申请。");
        case VaultKeyError::Case::invalidKey:
        case VaultKeyError::Case::authenticationFailed:
        case VaultKeyError::Case::invalidMembership:
        case VaultKeyError::Case::locked:
            break;
        }
    } catch (...) {
    }
    return localized(kUnconfirmed);
}

// --- observed values -----------------------------------------------------

void DesktopVaultCoordinator::setSnapshot(std::optional<DesktopVaultSnapshot> snapshot)
{
    if (snapshot_ == snapshot)
        return;
    snapshot_ = std::move(snapshot);
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setBusy(bool value)
{
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setUnavailable(bool value)
{
    if (unavailable_ == value)
        return;
    unavailable_ = value;
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setNotice(std::optional<QString> notice)
{
    if (notice_ == notice)
        return;
    notice_ = std::move(notice);
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setRecoveryDocument(std::optional<DesktopVaultRecoveryDocument> document)
{
    // Every write signals (a document has no equality that shows its bytes).
    recoveryDocument_ = std::move(document);
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setExportID(std::optional<QUuid> id)
{
    if (exportID_ == id)
        return;
    exportID_ = id;
    Q_EMIT changed();
}

void DesktopVaultCoordinator::setBackupExported(bool value)
{
    if (backupExported_ == value)
        return;
    backupExported_ = value;
    Q_EMIT changed();
}

} // namespace tw
