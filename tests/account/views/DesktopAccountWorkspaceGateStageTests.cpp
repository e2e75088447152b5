/*
 * Runs a table of phases and restoring flags through the gate's static functions: stage() picks
 * the stage, and title(), message() and action() follow from that stage alone, so neither a widget
 * nor a store is needed.
 */
#include "account/views/DesktopAccountWorkspaceGate.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Gate = DesktopAccountWorkspaceGate;

TEST(DesktopAccountWorkspaceGateStage, EachPhaseHasItsStageTextsAndAction)
{
    struct Case {
        DesktopAccountPhase phase;
        bool restoring;
        Gate::Stage stage;
        const char* title;
        Gate::Action action;
    };
    using P = DesktopAccountPhase;
    using S = Gate::Stage;
    using A = Gate::Action;
    // The flag splits authenticating in two, restoring without a cancel and signing in with one;
    // guest, unavailable and authenticatedLocked all come out as paused, with the way to the
    // account settings.
    const Case cases[] = {
        {P::authenticating, true, S::restoring, "正在恢复登录", A::progress},
        {P::authenticating, false, S::signingIn, "正在登录 Tarnwick", A::progressAndCancel},
        {P::cleaning, false, S::signingOut, "正在退出账号", A::progress},
        // Restoring means nothing outside the browser phase.
        {P::cleaning, true, S::signingOut, "正在退出账号", A::progress},
        {P::cleanupBlocked, false, S::cleanupPending, "账号清理待完成", A::openAccountSettings},
        {P::guest, false, S::paused, "工作区已暂停", A::openAccountSettings},
        {P::guest, true, S::paused, "工作区已暂停", A::openAccountSettings},
        {P::unavailable, false, S::paused, "工作区已暂停", A::openAccountSettings},
        {P::authenticatedLocked, false, S::paused, "工作区已暂停", A::openAccountSettings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Gate::Stage stage = Gate::stage(c.phase, c.restoring);
        EXPECT_EQ(stage, c.stage);
        EXPECT_EQ(Gate::title(stage), QString::fromUtf8(c.title));
        // Here a message just has to exist; the exact wording is pinned below for cleanupPending.
        EXPECT_FALSE(Gate::message(stage).isEmpty());
        EXPECT_EQ(Gate::action(stage), c.action);
    }
    EXPECT_EQ(Gate::message(Gate::Stage::cleanupPending),
              QStringLiteral("账号会话已失效或清理尚未完成。本机资料仍保留，请在账号设置中重试退出清理。"));
}

} // namespace
} // namespace tw
