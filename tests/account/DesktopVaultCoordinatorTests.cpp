// The vault window's coordinator over a scripted vault session: the notice
// of each failure, the verification code's rules, and the runner's rules
// (one operation at a time, late results dropped after a suspension, the
// session thrown away after a failure, the recovery file kept only for its
// attempt and presentation).
#include "account/DesktopVaultCoordinator.h"
#include "account/kit/VaultTestKit.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "foundation/SecureFile.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw::test {
namespace {

using Phase = DesktopVaultPhase;

// The second the injected clock starts at. Requests are built as kNow plus an offset, so expiry is
// decided against this value and not against the machine's clock.
constexpr std::int64_t kNow = 1'900'000'000;
// The fallback notice. The first table expects it for several key errors, for cloud errors and for
// a plain runtime_error, so later tests use it wherever a failure has no text of its own.
const QString kUnconfirmed =
    QStringLiteral("操作未确认完成。请刷新核对保险库状态，勿重复提交未知结果；本机资料仍保留。");
// What approve() says for a wrong or malformed code. It differs from the fingerprintMismatch text
// in the table below, because this check is made before anything reaches the session.
const QString kApprovalCode = QStringLiteral(
    "验证码与新电脑显示的不一致，未批准。请输入新电脑保险库窗口中“在已信任的电脑上输入此验证码”下方的24位验证码。");
const QString kExpiredApproval = QStringLiteral("这项申请已过期，未批准。请在新电脑上重新申请，再输入它显示的新验证码。");
const QString kBackupNotSaved = QStringLiteral("请先成功保存恢复包，再确认已安全备份。");
const QString kVaultBusy =
    QStringLiteral("保险库正在处理另一项操作（例如同步），未执行此操作。请稍后重试；本机资料仍保留。");

// noticeFor is called without a coordinator or a session, so this test needs no fixture. The texts
// are spelled out in full to pin the exact wording the user reads for each failure.
TEST(VaultCoordinatorNotices, EachFailureHasItsFixedText)
{
    const struct {
        // An exception_ptr keeps the thrown type, so one table can mix key errors, cloud errors
        // and a standard exception. The type can only be told by rethrowing, which is the part
        // under test.
        std::exception_ptr failure;
        QString notice;
    } cases[] = {
        {std::make_exception_ptr(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys)),
         QStringLiteral("官方加密保险库尚未开放；本机资料不会上传。")},
        {std::make_exception_ptr(VaultKeyError::expiredRequest()),
         QStringLiteral("申请已过期。请在新设备更新申请；恢复操作需要重新导入用户持有的恢复包。")},
        {std::make_exception_ptr(VaultKeyError::fingerprintMismatch()),
         QStringLiteral("验证码与另一台电脑显示的不一致，未批准。请输入那台电脑保险库窗口中显示的24位验证码。")},
        {std::make_exception_ptr(VaultKeyError::memberRevoked()),
         QStringLiteral("这台设备已在保险库中被撤销，不能再次加入，未批准。撤销是最终的：它须在账号中以新设备身份重新登录后再申请。")},
        {std::make_exception_ptr(VaultKeyError::storageUnavailable()),
         QStringLiteral("本机安全储存暂不可用；原记录保留，请解锁设备后重试。")},
        {std::make_exception_ptr(VaultKeyError::scopeChanged()),
         QStringLiteral("恢复包或操作不属于当前账号。未导入资料。")},
        {std::make_exception_ptr(VaultKeyError::checkpointRejected()),
         QStringLiteral("保险库状态已改变。请刷新核对结果；若需重新轮换，必须重新保存新的恢复包。")},
        {std::make_exception_ptr(VaultKeyError::recoveryNotSaved()),
         QStringLiteral("请先保存恢复包并明确确认已备份。")},
        {std::make_exception_ptr(VaultKeyError::rotationDiscarded()),
         QStringLiteral("刚保存的恢复包无法打开保险库，之前保存的恢复包仍然有效。请刷新后重新准备新一轮密钥，并保存新的恢复包。")},
        {std::make_exception_ptr(VaultKeyError::rotationSuperseded()),
         QStringLiteral("另一台设备已先完成密钥轮换。刚保存的恢复包和之前保存的恢复包都已无法打开保险库，请在完成轮换的设备上保存并使用它的新恢复包。")},
        {std::make_exception_ptr(VaultKeyError::rotationSupersededIncludingRevoked()),
         QStringLiteral("另一台设备已先完成密钥轮换，但那一轮的新密钥仍发给了已被撤销的设备。请在这一轮完成后再次选择“立即轮换密钥”。刚保存的恢复包和之前保存的恢复包都已无法打开保险库。")},
        {std::make_exception_ptr(VaultKeyError::invalidKey()), kUnconfirmed},
        {std::make_exception_ptr(VaultKeyError::authenticationFailed()), kUnconfirmed},
        {std::make_exception_ptr(VaultKeyError::invalidMembership()), kUnconfirmed},
        {std::make_exception_ptr(VaultKeyError::locked()), kUnconfirmed},
        {std::make_exception_ptr(VaultKeyError::operationInProgress()), kVaultBusy},
        {std::make_exception_ptr(CloudError::sessionChanged()), kUnconfirmed},
        {std::make_exception_ptr(CloudError::networkUnavailable()), kUnconfirmed},
        {std::make_exception_ptr(VaultError::invalidPayload()), kUnconfirmed},
        {std::make_exception_ptr(std::runtime_error("transport")), kUnconfirmed},
    };
    // The expected text is streamed because an exception_ptr prints nothing that would tell which
    // row failed.
    for (const auto& c : cases)
        EXPECT_EQ(DesktopVaultCoordinator::noticeFor(c.failure), c.notice) << c.notice.toStdString();
}

// Trimming covers tabs, line ends, the ideographic space U+3000 and the no-break space U+00A0, and
// upper case becomes lower. Nothing inside the code is repaired: "01234567 89abcdef 01234567" has
// the right 24 digits but is refused for its two inner spaces.
TEST(VaultCoordinatorCodes, OnlyTwentyFourHexCharactersTrimmedAtTheEndsPass)
{
    // Sixteen characters plus eight make 24. The near misses below differ by one thing each: 23
    // characters, 25 characters, a final g, and a full-width zero in a code whose length is right.
    const QString code = QStringLiteral("0123456789abcdef01234567");
    const struct {
        QString typed;
        // nullopt means refused. An empty input must give nullopt too, not an empty string that a
        // caller could mistake for a code.
        std::optional<QString> normalized;
    } cases[] = {
        {code, code},
        {QStringLiteral("  0123456789ABCDEF01234567 \n"), code},
        {QStringLiteral("\t0123456789abcdef01234567\r\n"), code},
        {QStringLiteral("\u30000123456789abcdef01234567\u00a0"), code},
        {QStringLiteral("01234567 89abcdef 01234567"), std::nullopt},
        {QStringLiteral("01234567-89abcdef-01234567"), std::nullopt},
        {QStringLiteral("0123456789abcdef0123456"), std::nullopt},
        {QStringLiteral("0123456789abcdef012345678"), std::nullopt},
        {QStringLiteral("0123456789abcdef0123456g"), std::nullopt},
        {QStringLiteral("０123456789abcdef01234567"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopVaultCoordinator::normalizedVerificationCode(c.typed), c.normalized)
            << c.typed.toStdString();
}

// Runs a real coordinator over scripted sessions. A test scripts a session method by its name,
// with a failure or a gate that holds it, then runs an operation to its end with finish() or
// leaves it waiting with start().
class VaultCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override { makeCoordinator(); }
    // A test that stopped at a failed assertion may leave an operation waiting at a gate. The
    // gates are opened first and the event loop turned, so such an operation can run on while the
    // coordinator it uses still exists.
    void TearDown() override
    {
        if (sessions.gate)
            sessions.gate->open();
        for (const auto& made : sessions.made)
            made->openAll();
        turnEventLoop();
        // The kept operations go before the coordinator, because their coroutines run its member
        // functions. The reverse order could leave a coroutine frame referring to a destroyed
        // object.
        operations.clear();
        coordinator.reset();
        // One more turn lets what the destruction queued run while the scripted sessions are still
        // alive.
        turnEventLoop();
    }

    // Both callbacks and the clock read the fixture's members at the time of each call. A test can
    // therefore change the account, the time or the script in the middle of an operation without
    // making a new coordinator.
    void makeCoordinator()
    {
        coordinator = std::make_unique<DesktopVaultCoordinator>(
            [this] { return sessions.prepare(); }, [this] { return current; });
        coordinator->setClock([this] { return now; });
    }

    // Before the first prepare this is the session about to be handed out, afterwards the newest
    // one made, even if the coordinator has already thrown it away. Its answer changes when a new
    // session is made, so a test that needs the old one must keep a reference.
    ScriptedVaultSession& session() { return sessions.made.empty() ? *sessions.next : *sessions.made.back(); }

    // Runs an operation to its end. ASSERT returns from this helper only, so after a timeout the
    // failure is recorded but the calling test goes on.
    void finish(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        ASSERT_TRUE(waitUntilDone(ended, 60000));
    }
    // Starts an operation without waiting for its end. Tests check busy() straight after this
    // call, so they rely on the task running up to its first real wait before start() returns.
    std::shared_ptr<Ended<Nothing>> start(QCoro::Task<void> task) { return operations.start(std::move(task)); }
    // This helper returns a value, so it can't use ASSERT, which needs a void function. Without a
    // result it falls back to waiting, an answer some rows expect, so the EXPECT on the wait is
    // what reports a timeout.
    DesktopVaultCoordinator::RequestOpening opened(const VaultUnlockRequest& request)
    {
        auto ended = operations.start(coordinator->openRequest(request));
        EXPECT_TRUE(waitUntilDone(ended, 60000));
        return ended->value.value_or(DesktopVaultCoordinator::RequestOpening::waiting);
    }

    // A refreshed coordinator in `phase`.
    void refreshInto(Phase phase)
    {
        // The phase is set before the refresh because the operations are gated by the
        // coordinator's own snapshot, which only a refresh takes from the session. Changing the
        // script alone would leave the gates as they were.
        session().snapshot.phase = phase;
        finish(coordinator->refresh());
        ASSERT_TRUE(coordinator->snapshot());
        ASSERT_EQ(coordinator->snapshot()->phase, phase);
    }

    // Declared first so that it is destroyed last: members go in reverse order, and both the
    // coordinator and the operations may still refer to sessions.
    ScriptedVaultSessions sessions;
    // The answer to whether the account is still the signed-in one. Setting it to false stands for
    // another account having signed in.
    bool current = true;
    std::int64_t now = kNow;
    std::unique_ptr<DesktopVaultCoordinator> coordinator;
    Operations operations;
};

// Two refreshes give two refresh calls but one prepare, so the session is reused as long as
// nothing fails.
TEST_F(VaultCoordinatorTest, ARefreshMakesTheSessionOnceAndKeepsIt)
{
    refreshInto(Phase::locked);
    finish(coordinator->refresh());
    EXPECT_EQ(sessions.prepares, 1);
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), 2);
    EXPECT_FALSE(coordinator->busy());
    EXPECT_FALSE(coordinator->notice());
}

TEST_F(VaultCoordinatorTest, TwoQuickCallsRunOnce)
{
    refreshInto(Phase::locked);
    // The gate holds requestUnlock open, which keeps the coordinator busy for exactly as long as
    // the test needs, without relying on timing.
    auto gate = session().hold(QStringLiteral("requestUnlock"));
    auto first = start(coordinator->requestApproval());
    ASSERT_TRUE(coordinator->busy());
    // The snapshot is withdrawn while an operation runs, since it may no longer be true, and is
    // back once the operation has ended.
    EXPECT_FALSE(coordinator->snapshot());
    auto second = start(coordinator->requestApproval());
    // The second call is done at once, with the gate still closed: it was refused, not queued
    // behind the first. The refusal leaves no notice.
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(coordinator->notice());
    gate->open();
    ASSERT_TRUE(waitUntilDone(first));
    EXPECT_EQ(session().calls(QStringLiteral("requestUnlock")), 1);
    EXPECT_FALSE(coordinator->busy());
    EXPECT_TRUE(coordinator->snapshot());
}

TEST_F(VaultCoordinatorTest, ASuspensionWhileAnOperationWaitsDropsItsResult)
{
    refreshInto(Phase::locked);
    auto gate = session().hold(QStringLiteral("requestUnlock"));
    auto running = start(coordinator->requestApproval());
    ASSERT_TRUE(coordinator->busy());
    // Suspending takes effect immediately. The busy flag clears and the session is stopped while
    // requestUnlock is still held at the gate.
    coordinator->suspend();
    EXPECT_FALSE(coordinator->busy());
    EXPECT_EQ(session().stops, 1);
    EXPECT_FALSE(coordinator->holdsSession());
    // session() still gives the discarded session here, as no newer one was made. The failure is
    // scripted before the gate opens, so the waiting call ends with an error that must not turn
    // into a notice.
    session()[QStringLiteral("requestUnlock")].failure = std::make_exception_ptr(VaultKeyError::locked());
    gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    // Neither the failure nor a refresh reached the coordinator.
    EXPECT_FALSE(coordinator->snapshot());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_FALSE(coordinator->busy());
    // The single refresh is the one from refreshInto. The refresh that normally follows an
    // operation must not run for a dropped one.
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), 1);
    // Suspended: everything is refused until the window resumes it.
    finish(coordinator->refresh());
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), 1);
    coordinator->setSuspended(false);
    finish(coordinator->refresh());
    // The first prepare was made by refreshInto. The second is needed because the suspension threw
    // that session away.
    EXPECT_EQ(sessions.prepares, 2);
    EXPECT_TRUE(coordinator->snapshot());
}

TEST_F(VaultCoordinatorTest, ASessionMadeAfterASuspensionIsStopped)
{
    // This gate holds the making of the session itself. At the moment of suspension the
    // coordinator has no session to stop, so the stop has to happen when the late session arrives,
    // or it would be left running unowned.
    sessions.gate = std::make_shared<Gate>();
    auto running = start(coordinator->refresh());
    coordinator->suspend();
    sessions.gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    ASSERT_EQ(sessions.made.size(), 1u);
    EXPECT_EQ(sessions.made[0]->stops, 1);
    EXPECT_FALSE(coordinator->holdsSession());
    EXPECT_FALSE(coordinator->busy());
}

TEST_F(VaultCoordinatorTest, TheCallersCancellationCancelsTheOperation)
{
    refreshInto(Phase::locked);
    auto gate = session().hold(QStringLiteral("requestUnlock"));
    std::stop_source stop;
    // run() is the general form that takes an operation and the caller's stop token. It is called
    // directly here so that the test can cancel from outside, without suspending the coordinator.
    DesktopVaultCoordinator::Operation request = [](DesktopVaultSessionServing& s) { return s.requestUnlock(); };
    auto running = start(coordinator->run(std::move(request), stop.get_token()));
    // Cancelled while the call is still held. The scripted request then ends normally, so it is
    // the cancellation and not a failure that keeps its result out.
    stop.request_stop();
    gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    // The result is not taken and no refresh follows; the busy flag clears.
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), 1);
    EXPECT_FALSE(coordinator->snapshot());
    EXPECT_FALSE(coordinator->busy());
}

TEST_F(VaultCoordinatorTest, AFailureThrowsTheSessionAwayAndTheNextOperationMakesANewOne)
{
    refreshInto(Phase::locked);
    session()[QStringLiteral("requestUnlock")].failure =
        std::make_exception_ptr(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys));
    finish(coordinator->requestApproval());
    // This flag is set for the unavailable feature. A changed session, tested further down, gives
    // a notice but leaves the flag false.
    EXPECT_TRUE(coordinator->unavailable());
    EXPECT_EQ(coordinator->notice(), QStringLiteral("官方加密保险库尚未开放；本机资料不会上传。"));
    EXPECT_FALSE(coordinator->snapshot());
    EXPECT_EQ(sessions.made[0]->stops, 1);
    EXPECT_FALSE(coordinator->holdsSession());
    // Without a session and a snapshot the export preparation does nothing.
    finish(coordinator->prepareRecoveryExport());
    EXPECT_EQ(sessions.made[0]->calls(QStringLiteral("pendingRecoveryKit")), 0);

    finish(coordinator->refresh());
    // The refresh after the failure has to prepare a second session, and it also clears the notice
    // and the unavailable flag left by the first.
    EXPECT_EQ(sessions.prepares, 2);
    EXPECT_FALSE(coordinator->unavailable());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_TRUE(coordinator->snapshot());
}

TEST_F(VaultCoordinatorTest, AVaultBusyWithAnotherOperationIsAskedAgainAndItsSessionKept)
{
    refreshInto(Phase::locked);
    // A sync pass holds the vault: the window's reload asks again until it
    // is let go.
    session()[QStringLiteral("refresh")].failure = std::make_exception_ptr(VaultKeyError::operationInProgress());
    auto reloading = start(coordinator->refresh());
    // Three is the lowest count that proves a retry: one refresh from refreshInto, one refused by
    // the busy vault, and one asked again. The coordinator stays busy throughout.
    ASSERT_TRUE(waitUntil([this] { return session().calls(QStringLiteral("refresh")) >= 3; }, 10000));
    EXPECT_TRUE(coordinator->busy());
    // With the failure gone the next attempt succeeds, so the same reload ends with a snapshot and
    // no notice.
    session()[QStringLiteral("refresh")].failure = nullptr;
    ASSERT_TRUE(waitUntilDone(reloading, 10000));
    ASSERT_TRUE(coordinator->snapshot());
    EXPECT_EQ(coordinator->snapshot()->phase, Phase::locked);
    EXPECT_FALSE(coordinator->notice());
    EXPECT_EQ(sessions.made[0]->stops, 0);

    // An operation the busy vault refused did not begin: it says so, and the
    // session the other operation uses is not stopped.
    session()[QStringLiteral("requestUnlock")].failure = std::make_exception_ptr(VaultKeyError::operationInProgress());
    // Unlike the reload, this operation is not asked again. finish() returns although the scripted
    // failure is still in place, and the user is told to retry.
    finish(coordinator->requestApproval());
    EXPECT_EQ(coordinator->notice(), kVaultBusy);
    EXPECT_EQ(sessions.made[0]->stops, 0);
    EXPECT_TRUE(coordinator->holdsSession());
}

TEST_F(VaultCoordinatorTest, AFailedPrepareAndAFailedRefreshLandOnTheErrorPath)
{
    // Here prepare itself fails, so there is no session to stop. The error must still clear the
    // busy flag and set a notice.
    sessions.failure = std::make_exception_ptr(CloudError::sessionChanged());
    finish(coordinator->refresh());
    EXPECT_EQ(coordinator->notice(), kUnconfirmed);
    EXPECT_FALSE(coordinator->busy());
    EXPECT_FALSE(coordinator->unavailable());

    sessions.failure = nullptr;
    // Nothing has been made yet, so the failure is put on the session that will be handed out
    // next. That one does exist when the refresh fails and must be stopped.
    sessions.next->operator[](QStringLiteral("refresh")).failure =
        std::make_exception_ptr(VaultKeyError::storageUnavailable());
    finish(coordinator->refresh());
    EXPECT_EQ(coordinator->notice(), QStringLiteral("本机安全储存暂不可用；原记录保留，请解锁设备后重试。"));
    EXPECT_FALSE(coordinator->snapshot());
    EXPECT_EQ(sessions.made.back()->stops, 1);
}

TEST_F(VaultCoordinatorTest, PhaseGatesAndTheAccountCheckRefuseSilently)
{
    // No snapshot: creation does nothing.
    finish(coordinator->createVault());
    // No prepare at all: the phase gate comes before the session is made, so a refused call costs
    // nothing.
    EXPECT_EQ(sessions.prepares, 0);
    refreshInto(Phase::locked);
    finish(coordinator->createVault());
    finish(coordinator->rotateKeys());
    EXPECT_EQ(session().calls(QStringLiteral("createVault")), 0);
    EXPECT_EQ(session().calls(QStringLiteral("rotate")), 0);
    // The same calls in their proper phases run once each. This shows that the zero counts above
    // come from the gate and not from a call that never works.
    refreshInto(Phase::rotationRequired);
    finish(coordinator->rotateKeys());
    EXPECT_EQ(session().calls(QStringLiteral("rotate")), 1);
    refreshInto(Phase::notCreated);
    finish(coordinator->createVault());
    EXPECT_EQ(session().calls(QStringLiteral("createVault")), 1);

    // Another account signed in: refused, and a result arriving late is
    // dropped.
    auto gate = session().hold(QStringLiteral("requestUnlock"));
    auto running = start(coordinator->requestApproval());
    // The account changes after the operation has started. The check at the start has already
    // passed, so it has to be made again when the result arrives.
    current = false;
    gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    EXPECT_FALSE(coordinator->snapshot());
    // The count so far is kept because earlier refreshes and follow-ups have raised it. What
    // matters is that the two refused refreshes below add nothing.
    const int refreshes = session().calls(QStringLiteral("refresh"));
    finish(coordinator->refresh());
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), refreshes);

    // Not presented: refused.
    current = true;
    coordinator->setPresentationActive(false);
    finish(coordinator->refresh());
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), refreshes);
}

TEST_F(VaultCoordinatorTest, ApprovalChecksTheCodeAndTheExpiryBeforeTheSession)
{
    refreshInto(Phase::unlocked);
    // Valid up to kNow + 9. At kNow + 10 the request counts as expired, so the comparison must
    // refuse equality.
    const VaultUnlockRequest request = vaultTestRequest(kNow + 10);
    const QString code = vaultTestCode(request);
    // Approval needs a completed exchange, so the request is opened first. Without this the rows
    // would be refused for that reason and not for their code or time.
    EXPECT_EQ(opened(request), DesktopVaultCoordinator::RequestOpening::ready);
    const struct {
        QString typed;
        std::int64_t at;
        bool runs;
        // Null only in the row that runs. The loop dereferences it for each refused row, so a new
        // refused row must name its notice.
        const QString* notice;
    } cases[] = {
        {QStringLiteral("ffffffffffffffffffffffff"), kNow, false, &kApprovalCode},
        {code.left(12) + QStringLiteral(" ") + code.mid(12), kNow, false, &kApprovalCode},
        {code.left(23), kNow, false, &kApprovalCode},
        {code, kNow + 10, false, &kExpiredApproval}, // expires at its own second
        {code, kNow + 11, false, &kExpiredApproval},
        {QStringLiteral("  ") + code.toUpper() + QStringLiteral("\n"), kNow + 9, true, nullptr},
    };
    int approvals = 0;
    // The rows share one opened request. Five refusals come before the row that passes, which
    // shows that a mistyped or late attempt does not use up the opening.
    for (const auto& c : cases) {
        now = c.at;
        finish(coordinator->approve(request, c.typed));
        if (c.runs) {
            ++approvals;
            EXPECT_FALSE(coordinator->notice());
        } else {
            EXPECT_EQ(coordinator->notice(), *c.notice) << c.typed.toStdString();
        }
        // Compared after every row, so a refused attempt that still reached the session is
        // reported at its own row.
        ASSERT_EQ(int(session().approvals.size()), approvals) << c.typed.toStdString();
    }
    EXPECT_EQ(session().approvals.back().first, request.requestID);
    // The typed text had leading spaces, upper case and a line end. The session must receive the
    // normalized code, not what was typed.
    EXPECT_EQ(session().approvals.back().second, code);
}

TEST_F(VaultCoordinatorTest, UnlockHandsOnThePendingRequestsOwnCode)
{
    refreshInto(Phase::pendingUnlock);
    // completeUnlock() takes no code from the user. It needs a request in the snapshot and then
    // that request's code, and each missing piece has its own notice and hands nothing on.
    finish(coordinator->completeUnlock());
    EXPECT_EQ(coordinator->notice(), QStringLiteral("此电脑尚未申请加入保险库，请先申请。"));
    EXPECT_TRUE(session().unlockCodes.empty());
    const VaultUnlockRequest request = vaultTestRequest(kNow + 100);
    session().snapshot.request = request;
    refreshInto(Phase::pendingUnlock);
    // No trusted computer opened it yet: no code, nothing handed on.
    finish(coordinator->completeUnlock());
    EXPECT_EQ(coordinator->notice(),
              QStringLiteral("还没有已信任的电脑打开此电脑的请求，验证码尚未显示，因此也还不能完成解锁。"));
    EXPECT_TRUE(session().unlockCodes.empty());
    // The code is put in the script and then read by another refresh, since completeUnlock() works
    // from the coordinator's snapshot and would not see the change otherwise.
    session().snapshot.requestCode = vaultTestCode(request);
    refreshInto(Phase::pendingUnlock);
    finish(coordinator->completeUnlock());
    ASSERT_EQ(session().unlockCodes.size(), 1u);
    EXPECT_EQ(session().unlockCodes[0], vaultTestCode(request));
}

// Another computer's request is approved only once it was opened here and
// the new computer's value came; what stops it says why, and nothing runs.
TEST_F(VaultCoordinatorTest, ARequestIsApprovedOnlyOnceItsExchangeIsComplete)
{
    using Opening = DesktopVaultCoordinator::RequestOpening;
    const struct {
        const char* name;
        bool committed;
        std::optional<VaultUnlockExchange> answered;
        std::exception_ptr failure;
        // refused is final for this request, waiting means look again. A value that breaks its
        // commitment or a 409 is refused, while an unreachable network is treated like a value
        // that has not come, with the same notice.
        Opening opening;
        const char* notice;
    } cases[] = {
        {"the new computer's value is in", true, vaultTestExchange(), nullptr, Opening::ready, nullptr},
        {"its value has not come", true, std::nullopt, nullptr, Opening::waiting,
         "新电脑还没有回应此电脑发出的随机值，验证码尚未确定。请等新电脑的保险库窗口显示验证码后再输入。"},
        {"its value does not open its commitment", true, std::nullopt,
         std::make_exception_ptr(VaultKeyError::invalidMembership()), Opening::refused,
         "新电脑发来的随机值与它申请时的承诺不符，可能有人冒充新电脑，此请求不能批准。请在新电脑上重新申请。"},
        {"another computer opened it first", true, std::nullopt, std::make_exception_ptr(CloudError::httpStatus(409)),
         Opening::refused, "此请求已在另一台已信任的电脑上打开或已被使用，不能在这里批准。需要时请在新电脑上重新申请。"},
        {"the service is unreachable: look again", true, std::nullopt,
         std::make_exception_ptr(CloudError::networkUnavailable()), Opening::waiting,
         "新电脑还没有回应此电脑发出的随机值，验证码尚未确定。请等新电脑的保险库窗口显示验证码后再输入。"},
        {"a request without a commitment", false, vaultTestExchange(), nullptr, Opening::refused,
         "此请求来自旧版本，不含新电脑自己的随机值，不能在这里批准。请在新电脑上更新后重新申请。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refreshInto(Phase::unlocked);
        VaultUnlockRequest request = vaultTestRequest(kNow + 100);
        if (!c.committed) {
            request.verificationVersion = VaultUnlockRequest::currentVerificationVersion;
            request.commitment.clear();
        }
        session().openedExchange = c.answered;
        session()[QStringLiteral("openRequest")].failure = c.failure;
        // Approvals add up in a session that serves several rows, so each row compares with the
        // count taken just before it.
        const std::size_t approvals = session().approvals.size();
        EXPECT_EQ(opened(request), c.opening);
        // The request without a commitment takes its code from the request itself. The code given
        // is thus the request's own, and the refusal comes from the missing commitment, not from a
        // mismatch.
        const QString code = c.committed ? vaultTestCode(request) : request.verificationCode();
        finish(coordinator->approve(request, code));
        EXPECT_EQ(session().approvals.size(), approvals + (c.notice ? 0 : 1));
        if (c.notice)
            EXPECT_EQ(coordinator->notice(), QString::fromUtf8(c.notice));
        else
            EXPECT_FALSE(coordinator->notice());
        session()[QStringLiteral("openRequest")].failure = nullptr;
    }
}

// Excluded: asking again removes the keys first, then a new session makes
// the new request; a removal that fails asks nothing.
TEST_F(VaultCoordinatorTest, AskingAgainRemovesTheRefusedKeysThenRequestsThroughANewSession)
{
    refreshInto(Phase::excluded);
    // Kept as a reference because session() would give the newer session later. The counts below
    // must be read from the one that held the keys.
    ScriptedVaultSession& holding = session();
    holding[QStringLiteral("removeLocalKeys")].failure = std::make_exception_ptr(VaultKeyError::storageUnavailable());
    finish(coordinator->askAgain());
    EXPECT_EQ(holding.calls(QStringLiteral("removeLocalKeys")), 1);
    EXPECT_EQ(holding.calls(QStringLiteral("requestUnlock")), 0) << "the keys are still here: nothing asked";
    EXPECT_TRUE(coordinator->notice());

    // The failed removal ended the first session, so this refresh works through another one, on
    // which removeLocalKeys has no failure scripted.
    refreshInto(Phase::excluded);
    ScriptedVaultSession& refused = session();
    const std::size_t before = sessions.made.size();
    finish(coordinator->askAgain());
    EXPECT_EQ(refused.calls(QStringLiteral("removeLocalKeys")), 1);
    // The session that removed the keys must not make the request as well. It goes out once,
    // through a session made after the removal.
    EXPECT_EQ(refused.calls(QStringLiteral("requestUnlock")), 0);
    ASSERT_GT(sessions.made.size(), before) << "the request goes through a session that never held those keys";
    EXPECT_EQ(sessions.made.back()->calls(QStringLiteral("requestUnlock")), 1);
    EXPECT_FALSE(coordinator->notice());

    // Not while the vault is anything else.
    refreshInto(Phase::unlocked);
    finish(coordinator->askAgain());
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalKeys")), 0);
}

// Excluded: the removal of all this computer keeps of the vault, then the
// vault read again through a new session, with a notice of what went; a
// removal that did not finish says so and reads nothing.
TEST_F(VaultCoordinatorTest, RemovingTheVaultMaterialReadsTheVaultAgainAndSaysWhatWent)
{
    const QString removed = QStringLiteral(
        "已从此电脑移除这个保险库的资料：保险库密钥、已发布的凭据绑定和本机同步副本。账号仍保持登录，此电脑上配置的服务器、模型配置和对话保留；需要时可以重新申请加入。");
    const QString remains = QStringLiteral(
        "未能移除此电脑的全部保险库资料（密钥、凭据绑定或同步副本），已移除的不会恢复。请确认钥匙串可用后再试；账号仍保持登录。");

    refreshInto(Phase::excluded);
    ScriptedVaultSession& failing = session();
    // This error has a notice of its own, which says that a part may already be gone. The general
    // fallback would hide that from the user.
    failing[QStringLiteral("removeLocalMaterial")].failure = std::make_exception_ptr(CloudAccountLocalDataError());
    finish(coordinator->removeVaultMaterial());
    EXPECT_EQ(failing.calls(QStringLiteral("removeLocalMaterial")), 1);
    EXPECT_EQ(coordinator->notice(), remains);
    EXPECT_FALSE(coordinator->snapshot());

    refreshInto(Phase::excluded);
    ScriptedVaultSession& holding = session();
    // Without its keys the vault reads as one this computer may ask to join.
    holding.snapshot.phase = Phase::locked;
    // The removal ends the session that held the material, as the real one
    // does: it reads nothing any more.
    holding[QStringLiteral("refresh")].failure = std::make_exception_ptr(CloudError::sessionChanged());
    // From the removal to the new read the window never finds the
    // coordinator idle without a vault (it would show neither).
    bool idleWithoutVault = false;
    // Looks at the state on each change signal, because the end state alone would not show a
    // moment in between when the coordinator was neither busy nor had a snapshot.
    const QMetaObject::Connection watching =
        QObject::connect(coordinator.get(), &DesktopVaultCoordinator::changed, [&] {
            if (!coordinator->busy() && !coordinator->snapshot())
                idleWithoutVault = true;
        });
    finish(coordinator->removeVaultMaterial());
    // The lambda refers to a local variable, while the coordinator lives on into TearDown and can
    // still emit changes there. The connection must end before the test returns.
    QObject::disconnect(watching);
    EXPECT_FALSE(idleWithoutVault);
    EXPECT_EQ(holding.calls(QStringLiteral("removeLocalMaterial")), 1);
    ASSERT_NE(&session(), &holding) << "the vault is read again through a session that never held the material";
    EXPECT_EQ(session().calls(QStringLiteral("refresh")), 1);
    ASSERT_TRUE(coordinator->snapshot());
    EXPECT_EQ(coordinator->snapshot()->phase, Phase::locked);
    // An ordinary refresh clears the notice. This one has to survive the new read that follows the
    // removal, or the user would not learn what went.
    EXPECT_EQ(coordinator->notice(), removed);
    EXPECT_FALSE(coordinator->busy());

    // Not while the vault is anything else.
    refreshInto(Phase::unlocked);
    finish(coordinator->removeVaultMaterial());
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalMaterial")), 0);
}

TEST_F(VaultCoordinatorTest, TheRecoveryFileLivesForItsAttemptOnly)
{
    refreshInto(Phase::creationBackup);
    finish(coordinator->prepareRecoveryExport());
    ASSERT_TRUE(coordinator->recoveryDocument());
    ASSERT_TRUE(coordinator->exportID());
    EXPECT_FALSE(coordinator->busy());
    // The document holds a recovery file that opens.
    EXPECT_NO_THROW(decodeRecoveryFile(coordinator->recoveryDocument()->data()));
    // The ID ties a save's outcome to the attempt that offered the document. A late answer from an
    // earlier attempt then can't mark the present one as saved.
    const QUuid first = *coordinator->exportID();

    // A finish for another attempt changes nothing.
    coordinator->finishRecoveryExport(QUuid::createUuid(), true);
    coordinator->finishRecoveryExport(std::nullopt, true);
    EXPECT_TRUE(coordinator->recoveryDocument());
    EXPECT_FALSE(coordinator->backupExported());
    // A cancelled save drops the document.
    coordinator->finishRecoveryExport(first, false);
    EXPECT_FALSE(coordinator->recoveryDocument());
    EXPECT_FALSE(coordinator->exportID());
    EXPECT_FALSE(coordinator->backupExported());

    // Confirming before a save succeeded runs nothing.
    finish(coordinator->confirmBackup(true));
    EXPECT_EQ(coordinator->notice(), kBackupNotSaved);
    EXPECT_EQ(session().calls(QStringLiteral("confirmRecoveryBackup")), 0);

    finish(coordinator->prepareRecoveryExport());
    // Preparing again gives a new ID, so an answer that still carries the first one would no
    // longer match.
    EXPECT_NE(coordinator->exportID(), first);
    coordinator->finishRecoveryExport(coordinator->exportID(), true);
    EXPECT_TRUE(coordinator->backupExported());
    // Losing focus between the save and the confirmation: save again.
    coordinator->discardRecoveryDocument();
    EXPECT_FALSE(coordinator->backupExported());
    finish(coordinator->confirmBackup(true));
    EXPECT_EQ(coordinator->notice(), kBackupNotSaved);

    finish(coordinator->prepareRecoveryExport());
    coordinator->finishRecoveryExport(coordinator->exportID(), true);
    // Confirming without the user's agreement is refused with the same notice but leaves the saved
    // flag set: the confirmation below runs without another export.
    finish(coordinator->confirmBackup(false));
    EXPECT_EQ(coordinator->notice(), kBackupNotSaved);
    auto gate = session().hold(QStringLiteral("confirmRecoveryBackup"));
    // Confirming clears the saved flag as it starts. The second press therefore meets the missing
    // backup before the busy check, and gets a notice where a busy refusal would be silent.
    auto confirming = start(coordinator->confirmBackup(true));
    // A second press while the first runs meets the cleared flag.
    finish(coordinator->confirmBackup(true));
    EXPECT_EQ(coordinator->notice(), kBackupNotSaved);
    gate->open();
    ASSERT_TRUE(waitUntilDone(confirming));
    // Exactly one confirmation, with true. Neither the refused confirmBackup(false) nor the second
    // press reached the session.
    ASSERT_EQ(session().confirmations, std::vector<bool>{true});
}

TEST_F(VaultCoordinatorTest, APreparedKitIsDroppedWhenThePresentationEndsMeanwhile)
{
    refreshInto(Phase::rotationBackup);
    auto gate = session().hold(QStringLiteral("pendingRecoveryKit"));
    auto preparing = start(coordinator->prepareRecoveryExport());
    ASSERT_TRUE(coordinator->busy());
    // The presentation ends while the kit is still being fetched. The kit must not become a
    // document nobody is shown, yet the busy flag has to clear and the session is kept, unlike
    // after a suspension.
    coordinator->setPresentationActive(false);
    coordinator->advancePresentationGeneration();
    gate->open();
    ASSERT_TRUE(waitUntilDone(preparing));
    EXPECT_FALSE(coordinator->recoveryDocument());
    EXPECT_FALSE(coordinator->busy());
    // The snapshot and the session stay.
    EXPECT_TRUE(coordinator->snapshot());
    EXPECT_TRUE(coordinator->holdsSession());

    // No kit is the locked case; the session is not stopped.
    coordinator->setPresentationActive(true);
    // The presentation is active again, so the call gets past that check. A missing kit is then
    // reported like the locked error, whose text in the first table is the fallback.
    session().hasPendingKit = false;
    finish(coordinator->prepareRecoveryExport());
    EXPECT_EQ(coordinator->notice(), kUnconfirmed);
    EXPECT_EQ(session().stops, 0);
}

TEST_F(VaultCoordinatorTest, ADiscardedRotationSaysWhichRecoveryFileStillOpens)
{
    refreshInto(Phase::rotationBackup);
    finish(coordinator->prepareRecoveryExport());
    coordinator->finishRecoveryExport(coordinator->exportID(), true);
    session()[QStringLiteral("confirmRecoveryBackup")].failure =
        std::make_exception_ptr(VaultKeyError::rotationDiscarded());
    // Scripted for the refresh after the failure. The failed confirmation itself leaves no
    // snapshot, so the new phase shows only once the user refreshes.
    session().snapshot.phase = Phase::rotationRequired;
    finish(coordinator->confirmBackup(true));
    EXPECT_EQ(coordinator->notice(),
              QStringLiteral("刚保存的恢复包无法打开保险库，之前保存的恢复包仍然有效。请刷新后重新准备新一轮密钥，并保存新的恢复包。"));
    EXPECT_FALSE(coordinator->snapshot());
    // The refresh the notice asks for offers the new rotation.
    finish(coordinator->refresh());
    ASSERT_TRUE(coordinator->snapshot());
    EXPECT_EQ(coordinator->snapshot()->phase, Phase::rotationRequired);
    finish(coordinator->rotateKeys());
    // The newest session is asked, because the failure threw away the one that was confirming.
    EXPECT_EQ(sessions.made.back()->calls(QStringLiteral("rotate")), 1);
}

// A rotation whose log entry the service refuses as a conflict (it holds
// entries this computer was not shown, say another computer's revocation)
// says so; the same refusal of a creation, or another refusal, does not.
TEST_F(VaultCoordinatorTest, ARotationTheServiceRefusesOverItsRecordsSaysWhy)
{
    const QString explained = QStringLiteral(
        "账号服务没有接受这一轮密钥：它持有的保险库成员记录与此电脑核对过的不同。可能另一台电脑刚刚撤销或加入了设备，而账号服务没有把这条记录交给此电脑。此电脑没有发出新密钥；请刷新后重新核对接收设备。若仍如此，请在另一台已解锁的电脑上查看保险库成员。");
    // The first row is the explained case, and each of the others changes one thing: the status to
    // 503, or the phase to a creation. Both conditions are needed for the explanation.
    const struct {
        Phase phase;
        int status;
        bool explains;
    } cases[] = {
        {Phase::rotationBackup, 409, true},
        {Phase::rotationBackup, 503, false},
        {Phase::creationBackup, 409, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.phase)) + " " + std::to_string(c.status));
        refreshInto(c.phase);
        finish(coordinator->prepareRecoveryExport());
        coordinator->finishRecoveryExport(coordinator->exportID(), true);
        session()[QStringLiteral("confirmRecoveryBackup")].failure =
            std::make_exception_ptr(CloudError::httpStatus(c.status));
        finish(coordinator->confirmBackup(true));
        ASSERT_TRUE(coordinator->notice());
        // Compares whether the texts are equal with what the row expects, so the two other rows
        // may show any notice except this one.
        EXPECT_EQ(*coordinator->notice() == explained, c.explains) << coordinator->notice()->toStdString();
    }
}

TEST_F(VaultCoordinatorTest, RemovingLocalUnlockMaterialSuspendsAndKeepsAFailuresNotice)
{
    refreshInto(Phase::unlocked);
    session()[QStringLiteral("removeLocalKeys")].failure = std::make_exception_ptr(VaultKeyError::storageUnavailable());
    finish(coordinator->removeLocalUnlockMaterial());
    // The coordinator is suspended even though the removal failed, and the failure's notice must
    // outlive that suspension.
    EXPECT_TRUE(coordinator->suspended());
    EXPECT_EQ(coordinator->notice(), QStringLiteral("本机安全储存暂不可用；原记录保留，请解锁设备后重试。"));

    // Needed before the next refresh, which a suspended coordinator would refuse, so that
    // refreshInto would fail on the missing snapshot.
    coordinator->setSuspended(false);
    refreshInto(Phase::unlocked);
    finish(coordinator->removeLocalUnlockMaterial());
    EXPECT_TRUE(coordinator->suspended());
    EXPECT_FALSE(coordinator->snapshot());
    EXPECT_FALSE(coordinator->holdsSession());
    EXPECT_EQ(coordinator->notice(), QStringLiteral("本机保险库解锁材料已移除；游客资料和其他设备不受影响。"));
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalKeys")), 1);
}

TEST_F(VaultCoordinatorTest, ImportingAFileReadsItOnAWorkerAndRefusesWhatDoesNotOpen)
{
    refreshInto(Phase::locked);
    QTemporaryDir folder;
    const QString good = folder.filePath(QStringLiteral("good.json"));
    // Written with the same encoder and document class that a real export uses, so the good row
    // also checks that a saved file can be imported again.
    DesktopVaultRecoveryDocument(encodeRecoveryFile(vaultTestKit())).write(good);
    const QString broken = folder.filePath(QStringLiteral("broken.json"));
    const QString big = folder.filePath(QStringLiteral("big.json"));
    {
        // The inner block closes both files when it ends, so their contents are on disk before the
        // import reads them.
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Readable JSON of a small size that still does not open as a recovery file. It must give
        // the invalid notice, not the unreadable one.
        file.write(R"({"package":{},"secret":"TWRK1-","version":1})");
        QFile large(big);
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest file that has to be refused for its size.
        large.write(QByteArray(maximumRecoveryFileBytes + 1, ' '));
    }
    const QString invalid = QStringLiteral("恢复文件无效。请选择自己保存的完整 Tarnwick 恢复包；现有保险库状态未改变。");
    const QString unreadable =
        QStringLiteral("无法读取恢复文件或文件超过64 KiB。请确认文件已下载并可访问，再重新选择；现有保险库状态未改变。");
    const struct {
        std::optional<QString> path;
        std::optional<QString> notice;
        // A running total over all rows. The good file comes last, so the zeros before it show
        // that no refused file reached the session.
        int recoveries;
    } cases[] = {
        {std::nullopt, std::nullopt, 0}, // cancelled
        {folder.path(), unreadable, 0},  // a folder
        {folder.filePath(QStringLiteral("missing.json")), unreadable, 0},
        {big, unreadable, 0},
        {broken, invalid, 0},
        {good, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        finish(coordinator->importRecoveryFile(c.path));
        // The order of the rows matters for the notices: the cancelled choice runs first and must
        // add none, and the good file runs after a refusal and must clear its notice.
        EXPECT_EQ(coordinator->notice(), c.notice) << c.path.value_or(QStringLiteral("cancelled")).toStdString();
        EXPECT_EQ(session().recoveries, c.recoveries);
    }
    EXPECT_TRUE(coordinator->snapshot());
}

} // namespace
} // namespace tw::test
