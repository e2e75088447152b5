/*
 * Checks the pure mapping from account state to what the sidebar card displays, without building a
 * widget, a store or a service. Inputs made by hand go through Card::presentation(), and the value
 * that comes back is compared field by field. A table covers the account phases together with the
 * preparing and restoring flags, and a second test covers a remembered session whose restore is
 * put off. No state is shared between cases, so their order does not matter.
 */
#include "shell/views/DesktopSidebarAccountCard.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Card = DesktopSidebarAccountCard;

TEST(DesktopSidebarAccountCardPresentation, EachAccountStateHasItsRowsTextsAndAvatar)
{
    using P = DesktopAccountPhase;
    using R = Card::StateRow;
    const QString signedOut = QStringLiteral("未登录");
    const QString useOfficial = QStringLiteral("登录后使用官方 AI");
    const QString devices = QStringLiteral("账号与设备");
    // One row of the table. An empty progress text is expected wherever the progress row is not
    // shown, and the title and subtitle have no columns because they must come back exactly as
    // they went in.
    struct Case {
        const char* name;
        Card::Inputs inputs;
        R row;
        QString progress;
        bool cancel;
        bool enabled;
        // nullopt means that no name is given for the avatar. In the signed-in cases it is the
        // status text unchanged, so "  alice" keeps its leading blanks here.
        std::optional<QString> avatarName;
        QString tooltip;
    };
    // Some cases fix which input wins. Signed in while preparing still gives no second row, so the
    // phase goes before the preparing flag. Cancel is offered during a browser sign-in but not
    // when the same phase comes from a restore.
    const Case cases[] = {
        {"guest without a session", {P::guest, false, false, signedOut, useOfficial, true}, R::signIn, {}, false,
         true, std::nullopt, QStringLiteral("账号")},
        {"guest while the workspace is busy", {P::guest, false, false, signedOut, useOfficial, false}, R::signIn, {},
         false, false, std::nullopt, QStringLiteral("账号")},
        {"unavailable, the buttons prepare the service first",
         {P::unavailable, false, false, signedOut, useOfficial, true}, R::signIn, {}, false, true, std::nullopt,
         QStringLiteral("账号")},
        {"preparing the service", {P::unavailable, true, false, signedOut, useOfficial, false}, R::progress,
         QStringLiteral("正在连接账号服务…"), false, false, std::nullopt, QStringLiteral("账号")},
        {"preparing the service for the restore", {P::unavailable, true, true, signedOut, useOfficial, false},
         R::progress, QStringLiteral("正在恢复登录…"), false, false, std::nullopt, QStringLiteral("账号")},
        {"the browser sign-in", {P::authenticating, false, false, QStringLiteral("正在登录"), useOfficial, false},
         R::progress, QStringLiteral("请在浏览器中完成登录"), true, false, std::nullopt, QStringLiteral("账号")},
        {"the restore at launch offers no cancel",
         {P::authenticating, false, true, QStringLiteral("正在恢复登录"), devices, false}, R::progress,
         QStringLiteral("正在恢复登录…"), false, false, std::nullopt, QStringLiteral("账号")},
        {"signed in: no second row, the title's letter",
         {P::authenticatedLocked, false, false, QStringLiteral("  alice"), devices, false}, R::none, {}, false,
         false, QStringLiteral("  alice"), devices},
        {"signed in while preparing still has no second row",
         {P::authenticatedLocked, true, false, QStringLiteral("账号 01234567"), devices, false}, R::none, {}, false,
         false, QStringLiteral("账号 01234567"), devices},
        {"signing out", {P::cleaning, false, false, QStringLiteral("正在退出"), devices, false}, R::progress,
         QStringLiteral("正在连接账号服务…"), false, false, std::nullopt, QStringLiteral("账号")},
        {"signing out after a restore", {P::cleaning, false, true, QStringLiteral("正在退出"), devices, false},
         R::progress, QStringLiteral("正在恢复登录…"), false, false, std::nullopt, QStringLiteral("账号")},
        {"cleanup blocked: both buttons shown, neither clickable",
         {P::cleanupBlocked, false, false, QStringLiteral("账号需要处理"), QStringLiteral("完成退出清理"), false},
         R::signIn, {}, false, false, std::nullopt, QStringLiteral("账号")},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since the expectations below are the same lines
        // for all of them.
        SCOPED_TRACE(c.name);
        const Card::Presentation shown = Card::presentation(c.inputs);
        EXPECT_EQ(shown.title, c.inputs.statusText);
        EXPECT_EQ(shown.subtitle, c.inputs.subtitle);
        EXPECT_EQ(shown.row, c.row);
        EXPECT_EQ(shown.progressText, c.progress);
        EXPECT_EQ(shown.offersCancel, c.cancel);
        EXPECT_EQ(shown.signInEnabled, c.enabled);
        EXPECT_EQ(shown.avatarName, c.avatarName);
        EXPECT_EQ(shown.profileToolTip, c.tooltip);
    }
}

TEST(DesktopSidebarAccountCardPresentation, ARememberedSessionWaitingForTheServiceOffersRetryAlone)
{
    using P = DesktopAccountPhase;
    // The seventh value, left out in the table above, marks the restore as put off.
    Card::Inputs waiting{P::guest, false, false, QStringLiteral("账号服务暂时无法连接"),
                         QStringLiteral("登录仍保留，稍后自动重试"), true, true};
    const Card::Presentation retry = Card::presentation(waiting);
    EXPECT_EQ(retry.row, Card::StateRow::signIn);
    EXPECT_EQ(retry.primaryTitle, QStringLiteral("重试"));
    EXPECT_FALSE(retry.offersRegister);
    EXPECT_TRUE(retry.signInEnabled);

    // Just this flag changes and the texts stay, so the switch from "重试" back to "登录" with
    // registration can come from nothing else.
    waiting.restoreDeferred = false;
    const Card::Presentation signIn = Card::presentation(waiting);
    EXPECT_EQ(signIn.primaryTitle, QStringLiteral("登录"));
    EXPECT_TRUE(signIn.offersRegister);
}

} // namespace
} // namespace tw
