/*
 * Checks how a ServerRuntimeStatus is turned into words, symbols, colours and buttons, first as
 * plain values and then in the widgets that show them. The presentation tests feed hand-built
 * statuses to ServerRuntimePresentation and serverAvailability and compare the results row by row.
 * The view tests then build the blocks and notices from such statuses, and look at their buttons,
 * size hints and painted pixels. The expected texts are the exact wording the user reads, so a
 * change of wording has to be made here as well. The drawing tests reuse widgets, or draw several
 * in a row, because pictures and shaped text kept from an earlier paint are what could go wrong.
 */
#include "design/ServerRuntimePresentation.h"
#include "design/TW.h"
#include "design/views/ServerStateViews.h"
#include "design/views/TWSurfaces.h"
#include "design/DesignTestSupport.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

// Fills the issue's fields in order, leaving the optional third one empty. The default message is
// the detail that the A::failed row with the offline issue expects, so changing it here breaks
// that row.
ServerRuntimeIssue issue(ServerRuntimeIssueKind kind, ServerRuntimeRecovery recovery, const char* message = "主机拒绝了连接")
{
    return ServerRuntimeIssue{kind, QString::fromUtf8(message), std::nullopt, recovery};
}

using test::runtimeStatus;
using D = ServerDataPhase;
using A = ServerAccessPhase;
using T = ServerTransportPhase;
using Sev = ServerRuntimeSeverity;
using R = ServerRuntimeRecovery;
using K = ServerRuntimeIssueKind;

} // namespace

// Rows are grouped by the phase that decides the outcome: data first, then access, then transport.
// For example, D::current with A::failed, T::unreachable and an offline issue still reads as
// success with no action, because current data settles the matter before the other phases are
// looked at.
TEST(ServerRuntimePresentationTest, TablesOfDataAccessAndTransport)
{
    struct Case {
        ServerRuntimeStatus status;
        // True in the rows that have something to display: current, refreshing and stale data.
        // Loading and unavailable rows expect false.
        bool shows;
        Sev severity;
        const char* title;
        // An issue's message replaces the standard text where the state uses it: plain stale data
        // explains that the last refresh did not finish, while stale data with a locked keychain
        // shows the issue's own words.
        const char* detail;
        const char* symbol;
        const char* statusTitle;
        // Empty means that no recovery is offered. Where an issue is used its recovery wins over
        // the phase's default: A::failed alone gives retry, but with the rejected issue it gives
        // configureCredentials.
        std::optional<R> action;
    };
    // Used in two ways: the loading and current rows prove that it is ignored there, and the
    // A::failed row proves that its kind matters, giving the status title "无法连接" where a failed
    // read without it gives "读取失败".
    const auto offline = issue(K::offline, R::retry);
    // Under A::credentialsMissing this changes only the detail, as the title and the action are
    // the same with and without it.
    const auto rejected = issue(K::credentialsRejected, R::configureCredentials, "凭据被拒绝");
    const Case cases[] = {
        // The data phase decides first, hiding any access or transport problem.
        {runtimeStatus(D::loading, A::failed, T::unreachable, offline), false, Sev::info, "正在后台加载",
         "可以继续使用其他页面，数据准备好后会自动显示。", "waveform.path.ecg", "正在加载", std::nullopt},
        {runtimeStatus(D::current, A::failed, T::unreachable, offline), true, Sev::success, "数据已更新", "服务器数据为最新状态。",
         "checkmark.circle.fill", "在线", std::nullopt},
        {runtimeStatus(D::refreshing), true, Sev::info, "正在后台更新", "当前内容仍可使用，完成后会自动刷新。",
         "arrow.triangle.2.circlepath", "正在更新", std::nullopt},
        {runtimeStatus(D::stale, A::available, T::reachable, issue(K::authorizationRequired, R::authorizeCredentials, "钥匙串已锁定")),
         true, Sev::warning, "显示上次数据", "钥匙串已锁定", "clock.badge.exclamationmark", "数据待更新",
         R::authorizeCredentials},
        {runtimeStatus(D::stale), true, Sev::warning, "显示上次数据", "最新刷新未完成，当前显示最近一次成功读取的数据。",
         "clock.badge.exclamationmark", "数据待更新", std::nullopt},
        // Data unavailable: the access phase.
        {runtimeStatus(D::unavailable, A::checking, T::unreachable), false, Sev::info, "正在验证访问权限",
         "Tarnwick 正在后台检查服务器连接。", "network", "正在验证", std::nullopt},
        {runtimeStatus(D::unavailable, A::available), false, Sev::success, "等待服务器数据", "连接已经建立，数据会在后台自动加载。",
         "checkmark.circle", "可访问", std::nullopt},
        {runtimeStatus(D::unavailable, A::credentialsMissing), false, Sev::warning, "需要连接凭据", "请配置服务器账号和凭据后重试。",
         "key", "需要凭据", R::configureCredentials},
        {runtimeStatus(D::unavailable, A::credentialsMissing, T::unknown, rejected), false, Sev::warning, "需要连接凭据",
         "凭据被拒绝", "key", "需要凭据", R::configureCredentials},
        {runtimeStatus(D::unavailable, A::authorizationRequired), false, Sev::warning, "需要钥匙串授权",
         "请授权 Tarnwick 读取已保存的服务器凭据。", "lock.open", "需要授权", R::authorizeCredentials},
        {runtimeStatus(D::unavailable, A::permissionDenied), false, Sev::error, "服务器权限不足",
         "当前账号无法读取此页面所需的数据。", "lock.trianglebadge.exclamationmark", "权限不足", R::reviewPermissions},
        {runtimeStatus(D::unavailable, A::tlsFailed, T::unknown, issue(K::tlsFailed, R::retry, "证书已更换")), false, Sev::error,
         "TLS 安全连接失败", "证书已更换", "checkmark.shield.trianglebadge.exclamationmark", "TLS 错误", R::retry},
        {runtimeStatus(D::unavailable, A::failed, T::unknown, offline), false, Sev::error, "暂时无法读取数据", "主机拒绝了连接",
         "exclamationmark.triangle", "无法连接", R::retry},
        {runtimeStatus(D::unavailable, A::failed, T::unknown, rejected), false, Sev::error, "暂时无法读取数据", "凭据被拒绝",
         "exclamationmark.triangle", "读取失败", R::configureCredentials},
        {runtimeStatus(D::unavailable, A::failed), false, Sev::error, "暂时无法读取数据", "服务器请求失败，请稍后重试。",
         "exclamationmark.triangle", "读取失败", R::retry},
        // Access unknown: the transport phase.
        {runtimeStatus(D::unavailable), false, Sev::neutral, "等待首次检测", "Tarnwick 会在后台自动检测此服务器。", "circle.dotted",
         "尚未检测", std::nullopt},
        {runtimeStatus(D::unavailable, A::unknown, T::checking), false, Sev::info, "正在检测服务器", "连接检测会在后台完成。",
         "network", "正在检测", std::nullopt},
        {runtimeStatus(D::unavailable, A::unknown, T::reachable), false, Sev::success, "等待服务器数据",
         "服务器端口可访问，正在等待资源数据。", "checkmark.circle", "可访问", std::nullopt},
        {runtimeStatus(D::unavailable, A::unknown, T::unreachable), false, Sev::error, "无法连接服务器",
         "请检查服务器地址、端口和网络。", "network.slash", "无法访问", R::retry},
        {runtimeStatus(D::unavailable, A::unknown, T::unreachable, issue(K::offline, R::reviewTLS, "端口 22 无响应")), false,
         Sev::error, "无法连接服务器", "端口 22 无响应", "network.slash", "无法访问", R::reviewTLS},
    };
    // The zero-based row number is the only label a failure gets. The checks are EXPECTs, so one
    // wrong row reports all its differing fields and the later rows still run.
    int row = 0;
    for (const Case& c : cases) {
        const ServerRuntimePresentation p(c.status);
        SCOPED_TRACE(row++);
        EXPECT_EQ(p.showsContent, c.shows);
        EXPECT_EQ(p.severity, c.severity);
        EXPECT_EQ(p.title, QString::fromUtf8(c.title));
        EXPECT_EQ(p.detail, QString::fromUtf8(c.detail));
        EXPECT_EQ(p.symbolName, QString::fromUtf8(c.symbol));
        EXPECT_EQ(p.statusTitle, QString::fromUtf8(c.statusTitle));
        EXPECT_EQ(p.action, c.action);
        // The placeholder for a metric without a value is an em dash in every row, whatever the
        // phase or severity.
        EXPECT_EQ(p.metricPlaceholder, QStringLiteral("\u2014"));
        // The notice is meant for old data still on display, so of all the rows only the stale
        // ones may show it; an unavailable server has no content for it to sit above.
        EXPECT_EQ(ServerRuntimeNotice::isShown(c.status), c.status.data == D::stale);
    }
}

// Covers what the table leaves out: the wording of the recoveries, the colour of a severity, and
// the separate symbols and tints of the Linux workspace states.
TEST(ServerRuntimePresentationTest, ActionTitlesAndTints)
{
    // With no issue attached, a TLS failure falls back to a recovery of its own, about the TLS
    // settings. The table has the other case, where an attached issue's retry takes its place.
    ServerRuntimePresentation p(runtimeStatus(D::unavailable, A::tlsFailed));
    EXPECT_EQ(p.actionTitle(), QStringLiteral("检查 TLS 设置"));
    EXPECT_EQ(recoveryTitle(R::configureCredentials), QStringLiteral("配置凭据"));
    EXPECT_EQ(recoveryTitle(R::authorizeCredentials), QStringLiteral("授权读取"));
    EXPECT_EQ(recoveryTitle(R::reviewPermissions), QStringLiteral("检查权限"));
    EXPECT_EQ(recoveryTitle(R::retry), QStringLiteral("重试"));
    // The title is optional and follows the action: current data offers no recovery, so there is
    // no title rather than an empty one.
    EXPECT_FALSE(ServerRuntimePresentation(runtimeStatus(D::current)).actionTitle().has_value());
    EXPECT_EQ(tint(Sev::neutral), TW::systemSecondary());
    EXPECT_EQ(tint(Sev::info), TW::accent());
    EXPECT_EQ(tint(Sev::error), TW::critical());
    // Equality compares what is presented, not the status behind it. The two statuses differ in
    // their access phase, but current data hides that, so both presentations are equal.
    EXPECT_EQ(ServerRuntimePresentation(runtimeStatus(D::current)), ServerRuntimePresentation(runtimeStatus(D::current, A::failed)));

    // These overloads take the workspace style instead of a severity, and the two scales differ: a
    // workspace failure is tinted as a warning, while Sev::error above is critical.
    EXPECT_EQ(symbol(LinuxWorkspaceStateStyle::failure), QStringLiteral("exclamationmark.triangle"));
    EXPECT_EQ(tint(LinuxWorkspaceStateStyle::failure), TW::warning());
    EXPECT_EQ(symbol(LinuxWorkspaceStateStyle::empty), QStringLiteral("tray"));
    EXPECT_EQ(tint(LinuxWorkspaceStateStyle::empty), TW::systemSecondary());
    EXPECT_EQ(symbol(LinuxWorkspaceStateStyle::loading), QStringLiteral("arrow.triangle.2.circlepath"));
    EXPECT_EQ(tint(LinuxWorkspaceStateStyle::permissionDenied), TW::critical());
    EXPECT_EQ(symbol(LinuxWorkspaceStateStyle::unsupported), QStringLiteral("nosign"));
    EXPECT_EQ(symbol(LinuxWorkspaceStateStyle::disconnected), QStringLiteral("network.slash"));
}

// The rows fix an order of evidence. A known unreachable host is offline first; then a block that
// needs the user reads as "访问受阻"; then signs of life such as reachable transport, stale data or an
// earlier success give "在线". The legacy flag decides only when none of these applies.
TEST(ServerRuntimePresentationTest, AvailabilityDotFollowsIsUnreachable)
{
    struct Case {
        ServerRuntimeStatus status;
        // The three rows with a bare unavailable status show its part: empty gives "尚未检测", false
        // gives "离线" and true gives "在线". With reachable transport, a false here is overruled.
        std::optional<bool> legacy;
        DynamicColor fill;
        const char* label;
    };
    // Bare except for a past success, which is enough to outweigh a legacy value of false. The
    // same status without the date reads as offline.
    ServerRuntimeStatus succeeded = runtimeStatus(D::unavailable);
    succeeded.lastSuccessAt = Date::fromReferenceSeconds(100);
    // The faded colour of a server about which nothing is known, kept apart from the critical
    // colour so that an unchecked server does not look like one that is down.
    const DynamicColor grey = TW::systemSecondary().withOpacity(0.45);
    const Case cases[] = {
        {runtimeStatus(D::unavailable, A::unknown, T::reachable), false, TW::positive(), "在线"},
        {runtimeStatus(D::unavailable, A::available, T::checking), false, TW::positive(), "在线"},
        {runtimeStatus(D::unavailable, A::available, T::unreachable), true, TW::critical(), "离线"},
        {runtimeStatus(D::unavailable, A::unknown, T::unknown, issue(K::offline, R::retry)), true, TW::critical(), "离线"},
        {runtimeStatus(D::unavailable), std::nullopt, grey, "尚未检测"},
        {runtimeStatus(D::unavailable), false, TW::critical(), "离线"},
        {runtimeStatus(D::unavailable), true, TW::positive(), "在线"},
        {runtimeStatus(D::stale), false, TW::positive(), "在线"},
        {succeeded, false, TW::positive(), "在线"},
        // Answering, but blocked until the user acts: never "在线".
        {runtimeStatus(D::unavailable, A::tlsFailed, T::reachable), false, TW::warning(), "访问受阻"},
        {runtimeStatus(D::stale, A::authorizationRequired, T::reachable), true, TW::warning(), "访问受阻"},
        {runtimeStatus(D::unavailable, A::credentialsMissing, T::unknown), true, TW::warning(), "访问受阻"},
        {runtimeStatus(D::unavailable, A::permissionDenied, T::unreachable), true, TW::critical(), "离线"},
        // A refused login reads as a failed access: its issue names the block.
        {runtimeStatus(D::stale, A::failed, T::reachable, issue(K::credentialsRejected, R::authorizeCredentials)),
         false, TW::warning(), "访问受阻"},
        // A failed read is no block: the host is there.
        {runtimeStatus(D::stale, A::failed, T::reachable), false, TW::positive(), "在线"},
        {runtimeStatus(D::stale, A::failed, T::reachable, issue(K::failed, R::retry)), false, TW::positive(), "在线"},
    };
    for (const Case& c : cases) {
        const auto a = serverAvailability(c.status, c.legacy);
        EXPECT_EQ(a.fill, c.fill) << c.label;
        EXPECT_EQ(a.label, QString::fromUtf8(c.label));
        // The dot itself is just a colour, so the same label must also reach the tooltip and the
        // accessible name.
        ServerAvailabilityDot dot(c.status, c.legacy);
        EXPECT_EQ(dot.toolTip(), QString::fromUtf8(c.label));
        EXPECT_EQ(dot.accessibleName(), QString::fromUtf8(c.label));
    }
}

// A button needs a title, which comes from a recovery or an option, and a callback to run. Each
// half is tried alone below and must give no button.
TEST(ServerStateViewsTest, ButtonsNeedBothATitleAndAnAction)
{
    // Declared before the view whose callback holds a reference to it, so it outlives that view.
    int runs = 0;
    const auto unreachable = runtimeStatus(D::unavailable, A::unknown, T::unreachable);
    ServerRuntimeStateView withAction(unreachable, [&runs] { ++runs; });
    // An ASSERT, because the next lines go through this pointer and would crash if it were null.
    ASSERT_NE(withAction.button(), nullptr);
    EXPECT_EQ(withAction.button()->text(), QStringLiteral("重试"));
    EXPECT_EQ(withAction.button()->role(), TWPillRole::primary);
    EXPECT_FALSE(withAction.button()->isCompact());
    withAction.button()->click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(withAction.symbol(), QStringLiteral("network.slash"));
    EXPECT_EQ(withAction.tint(), TW::critical());
    // The title and the detail are joined by a Chinese full stop; the detail brings its own at the
    // end.
    EXPECT_EQ(withAction.accessibleName(), QStringLiteral("无法连接服务器。请检查服务器地址、端口和网络。"));

    // A recovery without a callback. The temporary view lives until the end of the statement, and
    // the pointer is only compared with null.
    EXPECT_EQ(ServerRuntimeStateView(unreachable).button(), nullptr);
    EXPECT_EQ(ServerRuntimeStateView(runtimeStatus(D::unavailable), [] {}).button(), nullptr) << "no recovery, no button";
    // The reverse case for the workspace view: a callback is given but no title for it, so there
    // is nothing to write on a button.
    EXPECT_EQ(LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::failure, QStringLiteral("读取失败"), QStringLiteral("x"),
                                      {.action = [] {}})
                  .button(),
              nullptr);

    // The notice: only over stale data, with a compact secondary button when
    // both a recovery and an action exist.
    const auto stale = runtimeStatus(D::stale, A::available, T::reachable,
                              issue(K::authorizationRequired, R::authorizeCredentials, "钥匙串已锁定"));
    ServerRuntimeNotice notice(stale, [] {});
    EXPECT_TRUE(notice.isShown());
    ASSERT_NE(notice.button(), nullptr);
    EXPECT_EQ(notice.button()->text(), QStringLiteral("授权读取"));
    EXPECT_EQ(notice.button()->role(), TWPillRole::secondary);
    EXPECT_TRUE(notice.button()->isCompact());
    // Stale data without an issue still shows the notice, but has no recovery, so the callback
    // alone gives no button.
    EXPECT_EQ(ServerRuntimeNotice(runtimeStatus(D::stale), [] {}).button(), nullptr);
    ServerRuntimeNotice hidden(runtimeStatus(D::loading), [] {});
    EXPECT_FALSE(hidden.isShown());
    // A hidden notice has to claim no room: both the height for a width and the size hint are
    // zero.
    EXPECT_EQ(hidden.heightForWidth(400), 0);
    EXPECT_EQ(hidden.sizeHint(), QSize(0, 0));
}

// The third case repeats the first after another tint has been drawn, which catches a kept tile
// that was overwritten as well as one that was reused for the wrong tint.
TEST(ServerStateViewsTest, EachBlockDrawsTheTileOfItsOwnTint)
{
    // The symbol tile is kept as a picture between paints: blocks of one
    // symbol in two tints, each drawn after the other, show their own tint
    // on the tile's body.
    struct Case {
        const char* label;
        DynamicColor tint;
    } cases[] = {{"critical", TW::critical()}, {"positive", TW::positive()}, {"critical again", TW::critical()}};
    QImage pictures[3];
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].label);
        DesktopStateBlock block(QStringLiteral("server.rack"), cases[i].tint, QStringLiteral("标题"), QStringLiteral("说明"));
        // The sample point below depends on this width and on the block's own measures: 481 / 2 -
        // 26 = 214 across and 28 + 48 - 26 = 50 down. Changing the tile's size or top margin moves
        // the tile away from it.
        block.resize(481, block.sizeHint().height());
        QImage picture(block.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        // Without the window background flag the white fill stays wherever the block paints
        // nothing, so white at the sample point means that no tile was drawn.
        block.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        pictures[i] = picture;
        // The tile's body beside its corner, away from the symbol.
        const QColor body = picture.pixelColor(QPoint(481 / 2 - 26, 28 + 48 - 26));
        const QColor tint = cases[i].tint.resolve(&block);
        // The strongest channel of the tint is the body's too.
        const auto strongest = [](const QColor& c) {
            // Gives 0 for red, 1 for green and 2 for blue, ties going to the earlier channel.
            // Comparing the leading channel leaves room for a tile body that is lighter or darker
            // than the pure tint.
            return c.red() >= c.green() && c.red() >= c.blue() ? 0 : c.green() >= c.blue() ? 1 : 2;
        };
        // Needed beside the channel check: pure white ties in all channels and counts as red, so
        // an undrawn tile would pass for a reddish tint.
        EXPECT_NE(body, QColor(Qt::white));
        EXPECT_EQ(strongest(body), strongest(tint)) << body.name().toStdString() << " for " << tint.name().toStdString();
    }
    EXPECT_NE(pictures[0], pictures[1]);
    EXPECT_EQ(pictures[0], pictures[2]);
}

// A block that was already drawn at one width must look exactly like a new block at the next
// width, in both directions.
TEST(ServerStateViewsTest, ShapedTextFollowsAWidthChange)
{
    // A detail long enough to wrap into more lines the narrower the block.
    const QString detail = QStringLiteral("无法连接到服务器，请检查网络、端口与防火墙设置，然后再试一次。") +
                           QStringLiteral("如果问题仍然存在，请确认服务器已经开机并且允许当前账号登录。");
    const QString title = QStringLiteral("一个很长很长的标题，窄的时候会被省略掉一部分文字");
    const auto render = [](DesktopStateBlock& block, QSize size) {
        block.resize(size);
        QImage picture(size, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        block.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        return picture;
    };
    // The height stays at 420 in all cases, so any difference in the pictures comes from the
    // width.
    const struct {
        const char* label;
        QSize first;
        QSize then;
    } cases[] = {
        {"wide, then narrow", {640, 420}, {300, 420}},
        {"narrow, then wide", {300, 420}, {640, 420}},
        {"narrow, then narrower", {300, 420}, {250, 420}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DesktopStateBlock block(QStringLiteral("server.rack"), TW::critical(), title, detail);
        const QImage before = render(block, c.first);
        const QImage after = render(block, c.then);
        // The reference has never been drawn at another width, so it cannot hold lines shaped for
        // one.
        DesktopStateBlock fresh(QStringLiteral("server.rack"), TW::critical(), title, detail);
        EXPECT_EQ(after, render(fresh, c.then));
        // Images of different sizes are always unequal, which would make this check empty. Both
        // are cut to their common area first, 300 x 420 in the first two cases and 250 x 420 in
        // the last, so the text itself has to have moved.
        EXPECT_NE(after.copy(QRect(QPoint(), c.first.boundedTo(c.then))),
                  before.copy(QRect(QPoint(), c.first.boundedTo(c.then))));
    }

    // The size hints ask for two widths in turn: each keeps its own lines.
    DesktopStateBlock block(QStringLiteral("server.rack"), TW::critical(), title, detail);
    const QSize preferred = block.sizeHint();
    const QSize minimum = block.minimumSizeHint();
    // The minimum is narrower, so the detail wraps into more lines and needs more height. If both
    // hints were equal, the loop below could not tell one width's lines from the other's.
    EXPECT_GT(minimum.height(), preferred.height());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(block.sizeHint(), preferred);
        EXPECT_EQ(block.minimumSizeHint(), minimum);
        // Draws at 260, 300 and 340 in turn, so that the hints of the next round are asked for
        // after the text was laid out at yet another width.
        render(block, {260 + 40 * i, 400});
    }
}
