/*
 * Builds the content of a direct guest console: a toolbar above the web view, with a state card
 * stacked over the page. Buttons and menus become controller calls. The controller answers through
 * two signals: one leads to refresh(), which rebuilds labels, menus and card from the current
 * state, the other to handleStateChange(), which acts on real transitions. Quality and cursor
 * choices are kept here and replayed whenever a session starts streaming. The first show starts
 * the connection, and hiding the window closes it. The controller has to outlive the web view, so
 * the destructor takes them down in a fixed order.
 */
#include "pve/views/PVERemoteDesktopConsoleView.h"

#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "pve/views/DesktopKeepAwake.h"
#include "pve/views/PVEConsoleChrome.h"
#include "pve/views/PVENoVNCWebView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStackedLayout>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

using Kind = RemoteDesktopConnectionState::Kind;

namespace {

// The first `limit` user-perceived characters.
QString firstCharacters(const QString& text, qsizetype limit)
{
    // size() counts UTF-16 units, and a character takes at least one, so a text this short cannot
    // exceed the limit and needs no boundary search.
    if (text.size() <= limit)
        return text;
    // Cutting at grapheme boundaries keeps surrogate pairs and combining marks whole. With limit 1
    // and "e", a combining accent and "x", the size is 3, the first boundary is 2, and left(2)
    // keeps the accented letter.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    qsizetype position = 0;
    while (count < limit) {
        const qsizetype next = finder.toNextBoundary();
        // The finder returns -1 once the text has run out: it has fewer characters than the limit
        // despite its longer UTF-16 size, so it is returned whole.
        if (next < 0)
            return text;
        position = next;
        ++count;
    }
    return text.left(position);
}

} // namespace

// The sizes appear in the resolution menu in this order. The array is a function-local static, so
// the returned reference stays valid after the call.
const std::array<RemoteDesktopPixelSize, 4>& PVERemoteDesktopConsoleView::fixedResolutionSizes()
{
    static const std::array<RemoteDesktopPixelSize, 4> sizes{
        RemoteDesktopPixelSize{1280, 720}, RemoteDesktopPixelSize{1440, 900}, RemoteDesktopPixelSize{1920, 1080},
        RemoteDesktopPixelSize{2560, 1440}};
    return sizes;
}

QString PVERemoteDesktopConsoleView::qualityTitle(RemoteDesktopQualityProfile profile)
{
    switch (profile) {
    case RemoteDesktopQualityProfile::automatic:
        return localized("自动");
    case RemoteDesktopQualityProfile::sharp:
        return localized("清晰");
    case RemoteDesktopQualityProfile::balanced:
        return localized("均衡");
    // The last profile leaves the switch and is returned below it, so the function has a result on
    // every path without a default label. The other switches in this file follow the same pattern.
    case RemoteDesktopQualityProfile::lowBandwidth:
        break;
    }
    return localized("低带宽");
}

// The arguments are moved into the members, so the body must read title_, controller_ and relay_
// rather than the emptied parameters.
PVERemoteDesktopConsoleView::PVERemoteDesktopConsoleView(QString title, QString subtitle,
                                                         std::function<void()> onUseOfficialConsole,
                                                         std::unique_ptr<PVENoVNCSessionController> controller,
                                                         std::shared_ptr<PVENoVNCBridgeRelay> relay,
                                                         const PVECertificateTrustStore& pins,
                                                         std::function<bool()> isOfficialFallbackEnabled,
                                                         QWidget* parent)
    : QWidget(parent),
      title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      onUseOfficialConsole_(std::move(onUseOfficialConsole)),
      isOfficialFallbackEnabled_(std::move(isOfficialFallbackEnabled)),
      controller_(std::move(controller)),
      relay_(std::move(relay))
{
    setMinimumSize(920, 640);
    setPVEConsoleBlackBackground(this);
    // Records the starting state before any signal is connected, so that handleStateChange() has
    // something to compare the first change with.
    lastState_ = controller_->state();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const PVEConsoleToolbar chrome = makePVEConsoleToolbar(this, column, title_, subtitle_, 16, 11);
    statusPill_ = chrome.status;
    pictureSize_ = chrome.pictureSize;
    chrome.row->addStretch(1);

    TWPillButton* focus = chrome.addButton(localized("聚焦"), QStringLiteral("cursorarrow.click"));
    focus->setToolTip(localized("将键盘和鼠标焦点交给远程桌面"));
    connect(focus, &QAbstractButton::clicked, this, [this] { controller_->send(PVEConsoleBridgeCommandName::focus); });
    TWPillButton* paste = chrome.addButton(localized("粘贴"), QStringLiteral("doc.on.clipboard"));
    paste->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V));
    connect(paste, &QAbstractButton::clicked, this, [this] { pasteClipboard(); });
    TWPillButton* keys = chrome.addButton(QStringLiteral("Ctrl–Alt–Delete"), QStringLiteral("command"));
    connect(keys, &QAbstractButton::clicked, this, [this] { sendCtrlAltDelete(); });

    resolutionButton_ = chrome.addMenu(resolutionMenuTitle(), QStringLiteral("arrow.up.left.and.arrow.down.right"));
    resolutionButton_->setObjectName(QStringLiteral("pveConsoleResolutionMenu"));
    resolutionButton_->addItem(localized("适应窗口"),
                               [this] { controller_->setResolutionMode(RemoteDesktopResolutionMode::fit()); });
    // Kept as a member because refresh() enables or disables this entry as the session's state
    // changes.
    dynamicAction_ = resolutionButton_->addItem(
        localized("动态分辨率"), [this] { controller_->setResolutionMode(RemoteDesktopResolutionMode::dynamic()); });
    resolutionButton_->addSeparator();
    for (const RemoteDesktopPixelSize& size : fixedResolutionSizes()) {
        // Captures the size by value, so the action does not depend on the loop's reference.
        resolutionButton_->addItem(QStringLiteral("%1 × %2").arg(size.width).arg(size.height), [this, size] {
            controller_->setResolutionMode(RemoteDesktopResolutionMode::fixed(size));
        });
    }
    resolutionButton_->addSeparator();
    resolutionButton_->addItem(localized("实际像素"),
                               [this] { controller_->setResolutionMode(RemoteDesktopResolutionMode::actualPixels()); });

    qualityButton_ = chrome.addMenu(qualityMenuTitle(), QStringLiteral("slider.horizontal.3"));
    qualityButton_->setObjectName(QStringLiteral("pveConsoleQualityMenu"));
    for (const RemoteDesktopQualityProfile profile : allRemoteDesktopQualityProfiles) {
        // The predicate compares with qualityProfile_, the user's choice, and not with the
        // controller's effective profile. With automatic selected, automatic stays the marked
        // entry whatever profile is in effect.
        qualityButton_->addChoice(qualityTitle(profile), QString(), [this, profile] { return qualityProfile_ == profile; },
                                  [this, profile] { selectQuality(profile); });
    }

    TWMenuButton* cursor = chrome.addMenu(localized("光标"), QStringLiteral("cursorarrow"));
    cursor->setObjectName(QStringLiteral("pveConsoleCursorMenu"));
    for (const auto& [mode, choiceTitle, symbol] :
         {std::tuple{QStringLiteral("remoteOnly"), localized("远端单光标"), QStringLiteral("cursorarrow")},
          std::tuple{QStringLiteral("compatibility"), localized("兼容光标"), QStringLiteral("cursorarrow.rays")}}) {
        cursor->addChoice(choiceTitle, symbol, [this, mode] { return cursorMode_ == mode; },
                          [this, mode] { applyCursorMode(mode); });
    }

    TWPillButton* fullScreen = chrome.addButton(localized("全屏"), QStringLiteral("arrow.up.left.and.arrow.down.right.circle"));
    connect(fullScreen, &QAbstractButton::clicked, this, [] {
        // XOR flips just the full-screen bit, so a maximized window is still maximized after going
        // to full screen and back.
        if (QWidget* top = QApplication::activeWindow())
            top->setWindowState(top->windowState() ^ Qt::WindowFullScreen);
    });
    TWPillButton* reconnect = chrome.addButton(localized("重连"), QStringLiteral("arrow.clockwise"));
    reconnect->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(reconnect, &QAbstractButton::clicked, this, [this] { controller_->connect(); });
    TWPillButton* close = chrome.addButton(localized("关闭"), QString());
    close->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(close, &QAbstractButton::clicked, this, [this] { window()->close(); });

    auto* area = new QWidget(this);
    auto* stack = new QStackedLayout(area);
    // StackAll keeps both widgets visible at once. The default mode would show one at a time, and
    // the page would vanish behind the card.
    stack->setStackingMode(QStackedLayout::StackAll);
    // The view gets a plain pointer to the controller, which this object owns, and a share of the
    // relay. That ownership is why the destructor's order matters.
    webView_ = new PVENoVNCWebView(controller_.get(), relay_, pins, area);
    stack->addWidget(webView_);
    // The two callbacks ask the controller for its state when called, so symbol and colour follow
    // a failure without being set again. The colour is resolved for the dark scheme because the
    // console's background is black whatever the application's theme.
    const PVEConsoleStateCard card = makePVEConsoleStateCard(
        area, 460,
        [this] {
            return controller_->state().is(Kind::failed) ? QStringLiteral("display.trianglebadge.exclamationmark")
                                                          : QStringLiteral("display");
        },
        [this] { return (controller_->state().is(Kind::failed) ? TW::warning() : TW::accent()).resolve(ColorScheme::dark); });
    overlay_ = card.card;
    overlayTitle_ = card.title;
    overlayDetail_ = card.detail;
    overlaySymbol_ = card.symbol;
    retryButton_ = new TWPillButton(localized("重试直连"), {.compact = true}, overlay_);
    connect(retryButton_, &QAbstractButton::clicked, this, [this] { controller_->connect(); });
    officialButton_ = new TWPillButton(localized("使用 PVE 官方控制台"), {.role = TWPillRole::onDark, .compact = true},
                                       overlay_);
    connect(officialButton_, &QAbstractButton::clicked, this, [this] { useOfficialConsole(); });
    card.buttons->addWidget(retryButton_);
    card.buttons->addWidget(officialButton_);
    card.buttons->addStretch(1);
    stack->addWidget(overlay_);
    overlay_->raise();
    column->addWidget(area, 1);

    // Connected only now that the widgets refresh() writes to exist. The direct call after it
    // fills them in for the starting state.
    connect(controller_.get(), &PVENoVNCSessionController::changed, this, [this] { refresh(); });
    connect(controller_.get(), &PVENoVNCSessionController::stateChanged, this, [this] { handleStateChange(); });
    refresh();
}

PVERemoteDesktopConsoleView::~PVERemoteDesktopConsoleView()
{
    // Closing the controller below can change its state. Cutting the connections first keeps
    // refresh() and handleStateChange() from running on a view that is being destroyed. Without
    // the explicit delete, the web view would go only in QWidget's destructor, after the
    // controller_ member is already gone.
    controller_->disconnect(this);
    // The web view goes first: it closes the controller and leaves the relay.
    delete webView_;
    webView_ = nullptr;
    controller_->close();
}

QString PVERemoteDesktopConsoleView::statusText() const
{
    switch (controller_->state().kind()) {
    case Kind::reconnecting:
        return localized("正在刷新票据");
    case Kind::failed:
        return localized("连接失败");
    case Kind::idle:
        return localized("准备连接");
    case Kind::ticketing:
        return localized("正在获取控制台票据");
    case Kind::connecting:
        return localized("正在连接 PVE");
    case Kind::negotiating:
        return localized("正在协商画面");
    case Kind::streaming:
        return localized("已连接");
    case Kind::closed:
        break;
    }
    return localized("已关闭");
}

DynamicColor PVERemoteDesktopConsoleView::statusColor() const
{
    switch (controller_->state().kind()) {
    case Kind::failed:
        return TW::critical();
    case Kind::streaming:
        return TW::positive();
    case Kind::closed:
        return TW::systemSecondary();
    case Kind::reconnecting:
    case Kind::idle:
    case Kind::ticketing:
    case Kind::connecting:
    case Kind::negotiating:
        break;
    }
    return TW::accent();
}

// A fixed mode shows its size, such as "1920×1080"; the other modes show a name. fixedSize() is
// dereferenced only after the three other kinds have returned, so it relies on a fixed mode
// carrying a size.
QString PVERemoteDesktopConsoleView::resolutionMenuTitle() const
{
    const RemoteDesktopResolutionMode& mode = controller_->resolutionMode();
    switch (mode.kind()) {
    case RemoteDesktopResolutionMode::Kind::fit:
        return localized("适应");
    case RemoteDesktopResolutionMode::Kind::dynamic:
        return localized("动态");
    case RemoteDesktopResolutionMode::Kind::actualPixels:
        return localized("实际像素");
    case RemoteDesktopResolutionMode::Kind::fixed:
        break;
    }
    const RemoteDesktopPixelSize size = *mode.fixedSize();
    return QStringLiteral("%1×%2").arg(size.width).arg(size.height);
}

// A profile picked by hand shows just its name. Automatic also shows the profile in effect and,
// once frames have been measured, their rate.
QString PVERemoteDesktopConsoleView::qualityMenuTitle() const
{
    const QString effective = qualityTitle(controller_->effectiveQualityProfile());
    if (qualityProfile_ != RemoteDesktopQualityProfile::automatic)
        return effective;
    const double interval = controller_->performanceSnapshot().averageFrameInterval;
    // The interval is in seconds per frame: 0.04 gives 25 fps, and 0.033 gives 30.3, shown as 30.
    // An interval of zero would divide by zero, so it counts as no rate and the title leaves the
    // number out.
    const double fps = interval > 0 ? 1.0 / interval : 0;
    if (fps > 0)
        return localized("自动·%@ %lld fps", {effective, static_cast<qint64>(std::round(fps))});
    return localized("自动·%@", {effective});
}

bool PVERemoteDesktopConsoleView::isDynamicResolutionEnabled() const
{
    // Disabled only while streaming to a remote that does not support resizing. Before that the
    // entry stays selectable, so the mode can be chosen ahead of the connection.
    return !(controller_->state().is(Kind::streaming) && !controller_->remoteResizeSupported());
}

bool PVERemoteDesktopConsoleView::offersOfficialConsole() const
{
    // Without a predicate the official console is offered. With one, it is asked on each call, so
    // its answer may change during the view's life.
    return !isOfficialFallbackEnabled_ || isOfficialFallbackEnabled_();
}

QString PVERemoteDesktopConsoleView::overlayTitle() const
{
    // isVisibleTo(this) asks whether the card would show if this view were shown, so the text can
    // be read before the window is on screen, where isVisible() would be false.
    return overlay_->isVisibleTo(this) ? overlayTitle_->text() : QString();
}

QString PVERemoteDesktopConsoleView::overlayDetail() const
{
    return overlay_->isVisibleTo(this) ? overlayDetail_->text() : QString();
}

// Empty text sends no command. Longer text is cut to pasteLimit characters as the user sees them,
// not UTF-16 units.
void PVERemoteDesktopConsoleView::pasteText(const QString& text)
{
    if (text.isEmpty())
        return;
    PVEConsoleBridgePayload payload;
    payload.text = firstCharacters(text, pasteLimit);
    controller_->send(PVEConsoleBridgeCommandName::paste, std::move(payload));
}

void PVERemoteDesktopConsoleView::pasteClipboard()
{
    pasteText(QApplication::clipboard()->text());
}

void PVERemoteDesktopConsoleView::sendCtrlAltDelete()
{
    PVEConsoleBridgePayload payload;
    payload.keys = pveConsoleCtrlAltDeleteKeyStrokes();
    controller_->send(PVEConsoleBridgeCommandName::sendKeys, std::move(payload));
}

void PVERemoteDesktopConsoleView::applyCursorMode(const QString& mode)
{
    // Stored before sending, so the choice also survives to the next session, where
    // applySessionPreferences() sends it again.
    cursorMode_ = mode;
    PVEConsoleBridgePayload payload;
    payload.mode = mode;
    controller_->send(PVEConsoleBridgeCommandName::setCursorMode, std::move(payload));
}

void PVERemoteDesktopConsoleView::selectQuality(RemoteDesktopQualityProfile profile)
{
    qualityProfile_ = profile;
    controller_->setQualityProfile(profile);
    // The menu title depends on qualityProfile_, which belongs to this view, so the title is
    // rebuilt here rather than left to a controller signal.
    refresh();
}

void PVERemoteDesktopConsoleView::useOfficialConsole()
{
    // The direct session is closed before the callback runs, so the two consoles do not overlap.
    controller_->close();
    if (onUseOfficialConsole_)
        onUseOfficialConsole_();
}

void PVERemoteDesktopConsoleView::handleStateChange()
{
    const RemoteDesktopConnectionState state = controller_->state();
    // A signal that repeats the same state stops here. Otherwise a second streaming report would
    // send the preferences and take the focus again.
    if (state == lastState_)
        return;
    // Updated before the callbacks below, so a state change they cause is compared with the new
    // state.
    lastState_ = state;
    if (state.is(Kind::failed)) {
        // Only the first failure in this view's life calls the callback from here. Later ones, for
        // example after a retry, just show the card with its buttons.
        if (!didReportDirectFailure_) {
            didReportDirectFailure_ = true;
            if (onUseOfficialConsole_)
                onUseOfficialConsole_();
        }
    } else if (state.is(Kind::streaming)) {
        applySessionPreferences();
    }
}

// Runs on each change to streaming, so choices made before the connection or in an earlier session
// reach the new one. The resolution mode is read back from the controller, which holds it, while
// quality and cursor come from this view. Focus goes last, after the settings.
void PVERemoteDesktopConsoleView::applySessionPreferences()
{
    controller_->setResolutionMode(controller_->resolutionMode());
    controller_->setQualityProfile(qualityProfile_);
    applyCursorMode(cursorMode_);
    controller_->send(PVEConsoleBridgeCommandName::focus);
}

void PVERemoteDesktopConsoleView::refresh()
{
    statusPill_->setText(statusText());
    statusPill_->setColor(statusColor());
    const auto size = controller_->framebufferSize();
    pictureSize_->setText(size ? QStringLiteral("%1×%2").arg(size->width).arg(size->height) : QString());
    resolutionButton_->setText(resolutionMenuTitle());
    qualityButton_->setText(qualityMenuTitle());
    dynamicAction_->setEnabled(isDynamicResolutionEnabled());

    const RemoteDesktopConnectionState& state = controller_->state();
    // Both buttons start hidden, so only the failed branch has to show them and none linger after
    // a retry.
    retryButton_->hide();
    officialButton_->hide();
    if (state.is(Kind::failed)) {
        setPVEConsoleCardLook(overlay_, {PVEConsoleCardLook::Fill::material, 20, 28});
        overlay_->show();
        overlayTitle_->setText(localized("无法打开 PVE 控制台"));
        // Dereferences the error without a check: a failed state is expected to carry one.
        overlayDetail_->setText(state.error()->summary());
        retryButton_->show();
        officialButton_->setVisible(offersOfficialConsole());
    } else if (state.is(Kind::streaming)) {
        const auto& notice = controller_->resizeFailureMessage();
        setPVEConsoleCardLook(overlay_, {PVEConsoleCardLook::Fill::material, 20, 11});
        // While streaming, the card would cover the picture, so it appears only when there is a
        // resize failure to report, with the message and no title.
        overlay_->setVisible(notice.has_value());
        overlayTitle_->clear();
        overlayDetail_->setText(notice.value_or(QString()));
    } else {
        setPVEConsoleCardLook(overlay_, {PVEConsoleCardLook::Fill::dimmed, 18, 24});
        overlay_->show();
        overlayTitle_->setText(statusText());
        overlayDetail_->setText(localized("正在通过 PVE 一次性票据建立安全会话"));
    }
    // The symbol's name and colour come from callbacks, not from a setter, so a repaint has to be
    // requested for a new state to show.
    overlaySymbol_->update();
    if (overlay_->isVisible())
        overlay_->raise();
}

void PVERemoteDesktopConsoleView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // hideEvent() may have released the keep-awake object, so a later show makes a new one.
    if (!keepAwake_)
        keepAwake_ = std::make_unique<DesktopKeepAwake>(QStringLiteral("Tarnwick PVE direct noVNC console"));
    // Only the first show connects. The flag is not cleared on hiding, so on later shows
    // connecting is left to the toolbar's reconnect button.
    if (!connectedOnce_) {
        connectedOnce_ = true;
        controller_->connect();
    }
}

void PVERemoteDesktopConsoleView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The view can be hidden while its window stays open, for instance by a parent that switches
    // pages, and the session then goes on. Qt also counts a minimized window as visible. Only when
    // the window itself is hidden are the session closed and the keep-awake object released.
    if (window()->isVisible())
        return;
    controller_->close();
    keepAwake_.reset();
}

} // namespace tw
