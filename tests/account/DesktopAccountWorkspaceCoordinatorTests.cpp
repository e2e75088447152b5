/*
 * Exercises the workspace coordinator by suspending, blocking and resuming it through hooks that
 * count their calls and can be held or made to fail. Operations starts the coroutines without
 * waiting for them, so a test can look at the state halfway. A test then opens the gate, waits for
 * each operation and checks how it ended. The fixture's counted member is the state shared between
 * test and hooks. A gate has to be in place before the suspension it should hold starts, and has
 * to be opened before that suspension is awaited.
 */
#include "account/kit/AccountTestKit.h"
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "cloud/CloudTestAwait.h"
#include "foundation/AppLanguage.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stop_token>

namespace tw::test {
namespace {

using Access = DesktopAccountStorageAccess;

// Rethrowing is how the type inside an exception_ptr is reached. An operation that is still
// running, ended without an exception in `other`, or ended with a different exception gives false,
// so nothing escapes into the test.
bool endedCleanupFailed(const std::shared_ptr<Ended<Nothing>>& ended)
{
    if (!ended->done || !ended->other)
        return false;
    try {
        std::rethrow_exception(ended->other);
    } catch (const DesktopAccountLifecycleError& error) {
        return error.value() == DesktopAccountLifecycleError::Case::localCleanupFailed;
    } catch (...) {
        return false;
    }
}

// Asks for a value and for the absence of the three other endings, so a cancelled or failed
// operation cannot pass as a success.
bool succeeded(const std::shared_ptr<Ended<Nothing>>& ended)
{
    return ended->done && ended->value && !ended->cancelled && !ended->error && !ended->other;
}

class WorkspaceCoordinatorTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A failed ASSERT can leave a test with the gate still closed. Opening it and turning the
        // event loop lets held coroutines run on before their records are cleared.
        if (counted.finishGate)
            counted.finishGate->open();
        turnEventLoop();
        operations.clear();
    }

    // Brings the workspace to `access` through its own transitions.
    void reach(DesktopAccountWorkspaceCoordinator& workspace, Access access)
    {
        if (access == Access::ready)
            return;
        // Switching lasts only while a suspension runs, so the finish hook is held at a gate to
        // keep it visible. The caller has to open that gate afterwards.
        if (access == Access::switching) {
            counted.finishGate = std::make_shared<Gate>();
            operations.start(workspace.suspendForAuthentication());
            ASSERT_EQ(workspace.access(), Access::switching);
            return;
        }
        // The same suspension leads to both remaining states: with an exception the finish hook
        // fails and the access ends blocked, with null it ends suspended.
        counted.finishFailure = access == Access::blocked ? std::make_exception_ptr(std::runtime_error("stuck"))
                                                          : nullptr;
        auto ended = operations.start(workspace.suspendForAuthentication());
        // A fatal assertion here returns from this helper alone; the test that called it carries
        // on.
        ASSERT_TRUE(waitUntilDone(ended));
        // Cleared so that a later suspension through the same hooks does not fail as well.
        counted.finishFailure = nullptr;
        ASSERT_EQ(workspace.access(), access);
    }

    CountedHooks counted;
    Operations operations;
};

TEST_F(WorkspaceCoordinatorTest, TwoCallersShareOneSuspension)
{
    DesktopAccountWorkspaceCoordinator workspace(counted.hooks());
    const QUuid before = workspace.generation();
    QSignalSpy accessChanges(&workspace, &DesktopAccountWorkspaceCoordinator::accessChanged);
    counted.finishGate = std::make_shared<Gate>();

    // The first call runs the cleanup up to the closed gate. The second finds it in progress and
    // has to join it instead of starting its own.
    auto first = operations.start(workspace.suspendForAuthentication());
    auto second = operations.start(workspace.suspendForAuthentication());
    EXPECT_EQ(workspace.access(), Access::switching);
    // The generation is replaced when the suspension starts, while the cleanup is still held, and
    // not first at its end.
    EXPECT_NE(workspace.generation(), before);
    // Gives both operations the chance to finish too early; without this turn the two checks below
    // would prove little.
    turnEventLoop();
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done) << "a waiter returns only once the running suspension has finished";

    counted.finishGate->open();
    ASSERT_TRUE(waitUntilDone(first));
    ASSERT_TRUE(waitUntilDone(second));
    EXPECT_TRUE(succeeded(first));
    EXPECT_TRUE(succeeded(second));
    EXPECT_EQ(workspace.access(), Access::suspended);
    EXPECT_EQ(counted.invalidations, 1);
    EXPECT_EQ(counted.finishes, 1);
    EXPECT_EQ(accessChanges.count(), 2); // switching, suspended

    // Suspended already: nothing runs again and the generation stays.
    const QUuid suspendedGeneration = workspace.generation();
    auto again = operations.start(workspace.suspendForAuthentication());
    ASSERT_TRUE(waitUntilDone(again));
    EXPECT_TRUE(succeeded(again));
    EXPECT_EQ(counted.invalidations, 1);
    EXPECT_EQ(counted.finishes, 1);
    EXPECT_EQ(workspace.generation(), suspendedGeneration);
}

TEST_F(WorkspaceCoordinatorTest, FailedCleanupBlocksTheCallerAndEveryWaiter)
{
    // Each way the cleanup can fall short ends blocked with the same error
    // for everyone, and a later suspension runs the whole cleanup again.
    struct Case {
        const char* name;
        bool invalidationFails;
        bool finishFails;
        // Cancels the caller that runs the cleanup; the two waiters have no stop token of their
        // own.
        bool stopRunner;
    };
    const Case cases[] = {
        {"finishSuspension fails", false, true, false},
        {"invalidateAuthority fails, finishSuspension succeeds", true, false, false},
        {"the suspending caller is cancelled while finishSuspension runs", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counted = CountedHooks{};
        DesktopAccountWorkspaceCoordinator workspace(counted.hooks());
        counted.invalidationFails = c.invalidationFails;
        counted.finishFailure = c.finishFails ? std::make_exception_ptr(std::runtime_error("stuck")) : nullptr;
        counted.finishGate = std::make_shared<Gate>();
        std::stop_source runnerStop;

        // Order decides the roles: the operation started first runs the cleanup, and the next two
        // wait for its result.
        auto runner = operations.start(workspace.suspendForAuthentication(runnerStop.get_token()));
        auto waiter1 = operations.start(workspace.suspendForAuthentication());
        auto waiter2 = operations.start(workspace.suspendForAuthentication());
        // The stop arrives while the finish hook is held. The runner must then report the failed
        // cleanup and not a cancellation, because the workspace is left blocked.
        if (c.stopRunner)
            runnerStop.request_stop();
        counted.finishGate->open();
        ASSERT_TRUE(waitUntilDone(runner));
        ASSERT_TRUE(waitUntilDone(waiter1));
        ASSERT_TRUE(waitUntilDone(waiter2));

        EXPECT_EQ(counted.finishes, 1) << "finishSuspension runs even after a failed invalidation";
        EXPECT_TRUE(endedCleanupFailed(runner)) << runner->failure();
        EXPECT_TRUE(endedCleanupFailed(waiter1)) << waiter1->failure();
        EXPECT_TRUE(endedCleanupFailed(waiter2)) << waiter2->failure();
        EXPECT_EQ(workspace.access(), Access::blocked);
        // A blocked workspace turns the resume down before the resume hook is called, so the count
        // stays at zero.
        EXPECT_FALSE(workspace.resumeFromSuspension());
        EXPECT_EQ(counted.resumes, 0);

        // The retry runs both hooks again and can end suspended.
        counted = CountedHooks{};
        // The coordinator still uses the hooks it was given at construction. They look at the
        // fixture's member, so assigning a fresh value to it resets the counts and removes both
        // the failure and the gate for this retry.
        auto retry = operations.start(workspace.suspendForAuthentication());
        ASSERT_TRUE(waitUntilDone(retry));
        EXPECT_TRUE(succeeded(retry));
        EXPECT_EQ(counted.invalidations, 1);
        EXPECT_EQ(counted.finishes, 1);
        EXPECT_EQ(workspace.access(), Access::suspended);
        // Drops the finished operations while the workspace of this round still exists.
        operations.clear();
    }
}

TEST_F(WorkspaceCoordinatorTest, AWaiterCancelledWhileTheSuspensionSucceedsReportsTheCancellation)
{
    DesktopAccountWorkspaceCoordinator workspace(counted.hooks());
    counted.finishGate = std::make_shared<Gate>();
    std::stop_source waiterStop;
    auto runner = operations.start(workspace.suspendForAuthentication());
    auto waiter = operations.start(workspace.suspendForAuthentication(waiterStop.get_token()));
    // Only the waiter's token is stopped. The runner has none, so the shared suspension goes on to
    // succeed.
    waiterStop.request_stop();
    turnEventLoop();
    EXPECT_FALSE(waiter->done) << "a waiter is let go only by the end of the suspension";

    counted.finishGate->open();
    ASSERT_TRUE(waitUntilDone(runner));
    ASSERT_TRUE(waitUntilDone(waiter));
    EXPECT_TRUE(succeeded(runner));
    EXPECT_TRUE(waiter->cancelled) << waiter->failure();
    EXPECT_EQ(workspace.access(), Access::suspended);
}

TEST_F(WorkspaceCoordinatorTest, ResumeReopensOnlyASuspendedGuestWorkspace)
{
    struct Case {
        const char* name;
        Access access;
        bool guest;
        bool resumes;
    };
    const Case cases[] = {
        {"ready", Access::ready, true, false},
        {"switching", Access::switching, true, false},
        {"blocked", Access::blocked, true, false},
        {"suspended in an account's scope", Access::suspended, false, false},
        {"suspended guest workspace", Access::suspended, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counted = CountedHooks{};
        DesktopAccountStorageScope scope;
        // A default scope stands for the guest workspace; an account hash makes it an account's
        // scope.
        if (!c.guest)
            scope.accountHash = QStringLiteral("feed");
        DesktopAccountWorkspaceCoordinator workspace(counted.hooks(), scope);
        reach(workspace, c.access);
        // Taken after reach, because getting to suspended replaces the generation too. The signal
        // spy is attached here for the same reason.
        const QUuid generation = workspace.generation();
        QSignalSpy generationChanges(&workspace, &DesktopAccountWorkspaceCoordinator::generationChanged);

        // Of the five cases only the suspended guest workspace gives true, one hook call, ready
        // access, a new generation and one signal. The other four must leave all of that
        // unchanged.
        EXPECT_EQ(workspace.resumeFromSuspension(), c.resumes);
        EXPECT_EQ(counted.resumes, c.resumes ? 1 : 0);
        EXPECT_EQ(workspace.access(), c.resumes ? Access::ready : c.access);
        EXPECT_EQ(workspace.generation() != generation, c.resumes);
        EXPECT_EQ(generationChanges.count(), c.resumes ? 1 : 0);

        // The switching case leaves its suspension at the gate; it is let through while its
        // workspace is still alive.
        if (counted.finishGate)
            counted.finishGate->open();
        turnEventLoop();
        operations.clear();
        counted.finishGate.reset();
    }
}

TEST_F(WorkspaceCoordinatorTest, TheNoticeFollowsTheAccessAndTheLanguage)
{
    DesktopAccountWorkspaceCoordinator workspace(counted.hooks());
    EXPECT_EQ(workspace.accessNotice(),
              QStringLiteral("注册、登录与加密同步尚未开放。当前服务器、模型和对话仍保存在此电脑。"));
    counted.finishGate = std::make_shared<Gate>();
    auto runner = operations.start(workspace.suspendForAuthentication());
    EXPECT_EQ(workspace.accessNotice(), QStringLiteral("正在停止当前账号的本机任务与操作权限。"));
    // Set after the suspension began but before the gate opens. It still takes effect because the
    // hook looks at the failure once it is past the gate.
    counted.finishFailure = std::make_exception_ptr(std::runtime_error("stuck"));
    counted.finishGate->open();
    ASSERT_TRUE(waitUntilDone(runner));
    EXPECT_EQ(workspace.accessNotice(),
              QStringLiteral("本机任务或权限未能完整清理，账号切换已停止。原资料保留，请重试清理后继续。"));
    // The static overload takes the access as an argument, so the suspended text can be checked
    // although this workspace is blocked.
    EXPECT_EQ(DesktopAccountWorkspaceCoordinator::accessNotice(Access::suspended),
              QStringLiteral("本机工作区已暂停，原资料保留。账号登录不会自动导入资料或恢复操作权限。"));

    // The same blocked workspace gives its notice in the new language, so the text is not fixed
    // when the state is entered. The language is put back before the check because other tests
    // compare Chinese texts.
    setAppLanguage(QStringLiteral("en"));
    const QString english = workspace.accessNotice();
    setAppLanguage(QStringLiteral("zh-Hans"));
    EXPECT_TRUE(english.startsWith(QStringLiteral("Local tasks or permissions"))) << english.toStdString();
}

TEST_F(WorkspaceCoordinatorTest, WaitersOfACoordinatorThatGoesAwayEndCancelled)
{
    auto workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(counted.hooks());
    counted.finishGate = std::make_shared<Gate>();
    auto runner = operations.start(workspace->suspendForAuthentication());
    auto waiter = operations.start(workspace->suspendForAuthentication());
    // Destroys the coordinator with the cleanup still at the gate. The waiter ends without the
    // gate being opened, while the runner sits inside the hook and can end only after it opens.
    workspace.reset();
    ASSERT_TRUE(waitUntilDone(waiter));
    EXPECT_TRUE(waiter->cancelled) << waiter->failure();
    counted.finishGate->open();
    ASSERT_TRUE(waitUntilDone(runner));
    EXPECT_TRUE(runner->cancelled) << runner->failure();
}

} // namespace
} // namespace tw::test
