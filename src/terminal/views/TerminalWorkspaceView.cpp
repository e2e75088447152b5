/*
 * Shows the terminal workspace as a tab strip above a stack of pages, one for each open session
 * plus a home page. The store holds the sessions and the selection: tab actions call into it, and
 * its signals come back here to rebuild the strip, switch the page or renew a state dot.
 * showSelected turns the store's selection into the current tab, page, title and focus. While code
 * edits the strip, syncing_ is set so that the strip's own signals are not taken for a user's
 * choice.
 */
#include "terminal/views/TerminalWorkspaceView.h"

#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWEffect.h"
#include "foundation/AppLanguage.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalHomeTab.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalSessionTab.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWindowController.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPaintEvent>
#include <QPixmap>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// Selecting, closing and going home move on this spring (response, damping).
constexpr Spring kWorkspaceSpring{0.3, 1.0};

// The bar that holds the tab strip: 46 points high on the bar surface, with a
// hairline along its bottom edge.
class TabStripBar : public QWidget {
public:
    explicit TabStripBar(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("terminalTabStripBar"));
        setFixedHeight(46);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), desktopSurfaceFill(colorSchemeOf(this), DesktopAppearance::reduceTransparencyEnabled()));
        painter.fillRect(QRectF(0, height() - 1, width(), 1), TW::hairline().resolve(this));
    }
};

QIcon menuSymbol(const QString& name, const QWidget* widget)
{
    return QIcon(SymbolImage::pixmap(name, 14, TW::inkSecondary().resolve(widget), widget->devicePixelRatioF()));
}

QIcon stateDot(TerminalSessionState state, const QWidget* widget)
{
    // 16 pixels at ratio 2 make an icon of 8 × 8 points. The circle is 5 points wide and starts at
    // 1.5, which leaves 1.5 points on every side (1.5 + 5 + 1.5 = 8).
    QPixmap pixmap(16, 16);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(terminalStatusColor(state, widget));
    painter.drawEllipse(QRectF(1.5, 1.5, 5, 5));
    return QIcon(pixmap);
}

} // namespace

// The tab strip gets a lookup that captures the store by reference, so the store must outlive this
// view. The window controller may be null; the detach handler and the separate-window menu entry
// are then left out.
TerminalWorkspaceView::TerminalWorkspaceView(TerminalWorkspaceStore& workspace, TerminalWindowController* windows,
                                             QWidget* parent)
    : QWidget(parent)
    , workspace_(workspace)
    , windows_(windows)
    , tabs_(new TerminalTabStrip([&workspace](const QUuid& id) { return workspace.session(id); }, this))
    , newTerminalButton_(new QToolButton(this))
    , pages_(new QStackedWidget(this))
    , empty_(new QWidget(this))
    , homeTab_(new TerminalHomeTab(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new TabStripBar(this);
    auto* strip = new QHBoxLayout(bar);
    strip->setContentsMargins(10, 6, 10, 6);
    strip->setSpacing(0);
    tabs_->setTabsClosable(true);
    tabs_->setMovable(false);
    tabs_->setExpanding(false);
    tabs_->setDocumentMode(true);
    tabs_->setElideMode(Qt::ElideRight);
    // "+": the new-terminal menu, 34 × 34 points, 5 points after the tabs.
    newTerminalButton_->setObjectName(QStringLiteral("newTerminalButton"));
    newTerminalButton_->setFixedSize(34, 34);
    newTerminalButton_->setAutoRaise(true);
    newTerminalButton_->setIconSize(QSize(16, 16));
    newTerminalButton_->setToolTip(localized("新建终端 (Ctrl+T)"));
    newTerminalButton_->setAccessibleName(localized("新建终端"));
    // Stays hidden until showSelected finds a TerminalHomeView in place, because the button's menu
    // comes from that page.
    newTerminalButton_->setVisible(false);
    strip->addWidget(homeTab_, 0, Qt::AlignBottom);
    strip->addWidget(tabs_, 0, Qt::AlignBottom);
    strip->addSpacing(5);
    strip->addWidget(newTerminalButton_, 0, Qt::AlignBottom);
    strip->addStretch(1);
    commandAssistantButton_ = new QToolButton(bar);
    commandAssistantButton_->setObjectName(QStringLiteral("commandAssistantButton"));
    commandAssistantButton_->setAutoRaise(true);
    commandAssistantButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    commandAssistantButton_->setIconSize(QSize(14, 14));
    commandAssistantButton_->setText(localized("命令助手"));
    commandAssistantButton_->setVisible(false);
    strip->addWidget(commandAssistantButton_, 0, Qt::AlignVCenter);
    connect(commandAssistantButton_, &QToolButton::clicked, this, [this] { openCommandAssistant(); });
    assistantButton_ = new QToolButton(bar);
    assistantButton_->setObjectName(QStringLiteral("assistantButton"));
    assistantButton_->setAutoRaise(true);
    assistantButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    assistantButton_->setIconSize(QSize(14, 14));
    assistantButton_->setText(localized("AI 运维"));
    assistantButton_->setVisible(false);
    strip->addWidget(assistantButton_, 0, Qt::AlignVCenter);
    connect(assistantButton_, &QToolButton::clicked, this, [this] { openAssistant(); });
    layout->addWidget(bar);
    layout->addWidget(pages_, 1);

    // This plain page stands in as the home until setHomeView replaces it.
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch();
    auto* title = new QLabel(localized("没有打开的终端"), empty_);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    auto* hint = new QLabel(localized("从服务器列表打开一台 Linux 服务器的终端。"), empty_);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    emptyLayout->addWidget(title);
    emptyLayout->addWidget(hint);
    emptyLayout->addStretch();
    pages_->addWidget(empty_);

    connect(homeTab_, &QAbstractButton::clicked, this, [this] { showHome(); });
    // On the home the strip's current tab is not selected: a click on it
    // selects it too.
    connect(tabs_, &QTabBar::tabBarClicked, this, [this](int index) {
        // The index is -1 for a click beside the tabs. A click on another tab is left to
        // currentChanged, which follows when the strip moves its current tab, so one click does
        // not select twice.
        if (index < 0 || index != tabs_->currentIndex())
            return;
        const QUuid id = tabs_->tabData(index).toUuid();
        if (auto session = workspace_.session(id); session && workspace_.selectedSessionID() != id)
            workspace_.select(*session);
    });
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        // Qt makes the first inserted tab current by itself and picks a neighbour when the current
        // tab is removed. Without the syncing_ test, rebuilding the strip would change the store's
        // selection.
        if (syncing_ || index < 0)
            return;
        const QUuid id = tabs_->tabData(index).toUuid();
        if (auto session = workspace_.session(id))
            workspace_.select(*session);
    });
    connect(tabs_, &QTabBar::tabCloseRequested, this, [this](int index) {
        // The tab itself is not removed here: it goes in rebuildTabs, once the store reports that
        // its sessions changed.
        const QUuid id = tabs_->tabData(index).toUuid();
        if (auto session = workspace_.session(id))
            workspace_.close(*session);
    });
    newTerminal_ = new QAction(localized("新建终端"), this);
    // Plain Ctrl+T belongs to the remote program while a terminal has the focus, so the form with
    // Shift is there to reach the action from a terminal too.
    newTerminal_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_T), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)});
    // The shortcut works only while the focus is in this view or one of its children, and only
    // because addAction ties the action to the view.
    newTerminal_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(newTerminal_);
    connect(newTerminal_, &QAction::triggered, this, [this] {
        // Until a TerminalHomeView has been set as the home there is no menu to open, and the
        // shortcut does nothing.
        auto* home = qobject_cast<TerminalHomeView*>(empty_);
        if (!home)
            return;
        home->popUpNewTerminalMenu(showsEmptyState() ? nullptr : static_cast<QWidget*>(newTerminalButton_));
    });
    connect(newTerminalButton_, &QToolButton::clicked, this, [this] {
        if (auto* home = qobject_cast<TerminalHomeView*>(empty_))
            home->popUpNewTerminalMenu(newTerminalButton_);
    });
    showHome_ = new QAction(localized("终端主页"), this);
    showHome_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_1), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1)});
    showHome_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(showHome_);
    connect(showHome_, &QAction::triggered, this, [this] { showHome(); });
    tabs_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabs_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int index = tabs_->tabAt(at);
        if (index < 0)
            return;
        QMenu* menu = makeTabMenu(index);
        // popup() returns at once while the menu is still open, so the menu has to delete itself
        // when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(tabs_->mapToGlobal(at));
    });
    connect(&workspace_, &TerminalWorkspaceStore::sessionsChanged, this, [this] {
        rebuildTabs();
        // Sessions that left by another way than their tab's close take the
        // selection with them: back to the home once the store is done.
        QMetaObject::invokeMethod(this, [this] { dropVanishedSelection(); }, Qt::QueuedConnection);
    });
    connect(&workspace_, &TerminalWorkspaceStore::selectedSessionIDChanged, this, [this] { showSelected(); });
    connect(&workspace_, &TerminalWorkspaceStore::sessionStateChanged, this,
            [this](const QUuid& id) { updateTabState(id); });
    connect(&pageFade_, &AnimatedValue::valueChanged, this, [this](double value) {
        // rebuildTabs deletes the view of a closed session at once, even in the middle of its
        // fade; the guarded pointer is then null.
        if (fadingPage_)
            TWEffect::of(fadingPage_)->setOpacity(std::clamp(value, 0.0, 1.0));
    });
    // Content at rest paints without an effect in its way.
    connect(&pageFade_, &AnimatedValue::finished, this, [this] {
        if (fadingPage_)
            fadingPage_->setGraphicsEffect(nullptr);
        fadingPage_.clear();
    });
    // The page opens on the home: the tab selected at the last run is not
    // restored as selected.
    workspace_.deselect();
    // Sessions opened before this view existed send it no signal, so the strip is filled once by
    // hand.
    rebuildTabs();
}

QRadialGradient terminalWorkspaceBackground(ColorScheme scheme, const QColor& accent)
{
    constexpr double startRadius = 20;
    constexpr double endRadius = 760;
    QRadialGradient gradient(QPointF(0, 0), endRadius);
    QColor glow = accent;
    glow.setAlphaF(float(scheme == ColorScheme::dark ? 0.075 : 0.035));
    QColor clear = accent;
    clear.setAlphaF(0);
    gradient.setColorAt(0, glow);
    // 20 / 760 is about 0.026: the glow keeps its full strength for the first 20 points from the
    // corner, then fades evenly until it is clear at 760.
    gradient.setColorAt(startRadius / endRadius, glow);
    gradient.setColorAt(1, clear);
    return gradient;
}

void TerminalWorkspaceView::paintEvent(QPaintEvent* event)
{
    // The glow is clear beyond its radius: only the square around its
    // circle is filled, and only where the paint exposes it.
    const QRadialGradient glow = terminalWorkspaceBackground(colorSchemeOf(this), TW::accent().resolve(this));
    // With the centre at (0, 0) and a radius of 760 this square runs from -760 to 760 on both
    // axes, so only the top left 760 × 760 points of the view can need the glow. A repaint wholly
    // outside them ends at the empty test below.
    const QRectF reach(glow.center() - QPointF(glow.radius(), glow.radius()), QSizeF(2, 2) * glow.radius());
    const QRect area = event->rect().intersected(reach.toAlignedRect());
    if (area.isEmpty())
        return;
    QPainter painter(this);
    painter.fillRect(area, glow);
}

void TerminalWorkspaceView::fadeInPage(QWidget* page)
{
    // One page at a time carries the fade. Another page still fading loses its effect here, so it
    // is solid when it is next shown.
    if (fadingPage_ && fadingPage_ != page)
        fadingPage_->setGraphicsEffect(nullptr);
    // Cleared before the value is set, so that a valueChanged from setValue finds no page to put
    // an effect on.
    fadingPage_.clear();
    // A hidden view or a wish for reduced motion skips the fade: the value goes straight to its
    // end and the page simply appears.
    if (!page || !isVisible() || DesktopAppearance::reduceMotionEnabled()) {
        pageFade_.setValue(1);
        return;
    }
    fadingPage_ = page;
    pageFade_.setValue(0);
    // Set by hand as well, so that starting from clear does not depend on setValue reporting a
    // change.
    TWEffect::of(page)->setOpacity(0);
    pageFade_.animateTo(1, Motion::springy(kWorkspaceSpring));
}

QTabBar* TerminalWorkspaceView::tabBar() const { return tabs_; }

TerminalSessionView* TerminalWorkspaceView::currentSessionView() const
{
    // The cast gives null while the home page is shown, so callers must expect no view.
    return qobject_cast<TerminalSessionView*>(pages_->currentWidget());
}

// empty_ is whichever home page is in place, so this holds for the plain page and for one given to
// setHomeView.
bool TerminalWorkspaceView::showsEmptyState() const { return pages_->currentWidget() == empty_; }

void TerminalWorkspaceView::showHome()
{
    workspace_.deselect();
    // Called directly too, so that the page and the focus return to the home even if deselect had
    // nothing to change and sent no signal.
    showSelected();
}

void TerminalWorkspaceView::dropVanishedSelection()
{
    // This runs queued after sessionsChanged, when the store may already have chosen another
    // session or none. Only an id whose session is gone leads back to the home.
    const auto selected = workspace_.selectedSessionID();
    if (selected && !workspace_.session(*selected))
        showHome();
}

void TerminalWorkspaceView::setReconnectHandler(ReconnectHandler handler)
{
    reconnect_ = std::move(handler);
    // Views that exist already are wired again here; later ones get their handlers when
    // rebuildTabs makes them. An empty handler takes the old one away from each view.
    for (TerminalSessionView* view : std::as_const(views_))
        installHandlers(view);
}

void TerminalWorkspaceView::installHandlers(TerminalSessionView* view)
{
    // The view keeps the closures below. A shared pointer in them would let a view's own handler
    // keep its session alive after the store has let go of it.
    const std::weak_ptr<TerminalSession> weak = view->session();
    if (reconnect_) {
        view->setReconnectHandler([this, weak] {
            // reconnect_ is read when the handler runs, not copied into it, so a handler that was
            // replaced or cleared since is never called.
            if (auto session = weak.lock(); session && reconnect_)
                reconnect_(session);
        });
    } else {
        view->setReconnectHandler({});
    }
    if (windows_) {
        view->setDetachHandler([this, weak] {
            if (auto session = weak.lock())
                windows_->open(session->route());
        });
    }
}

QMenu* TerminalWorkspaceView::makeTabMenu(int index)
{
    auto* menu = new QMenu(this);
    // The actions keep the session's id, not the tab's index, because tabs can shift while the
    // menu is open: when the first session closes, tab 2 becomes tab 1. An id whose session has
    // gone makes the actions do nothing.
    const QUuid id = tabs_->tabData(index).toUuid();
    if (windows_) {
        connect(menu->addAction(menuSymbol(QStringLiteral("macwindow.on.rectangle"), this), localized("在独立窗口中打开")),
                &QAction::triggered, this, [this, id] {
            if (auto session = workspace_.session(id); session && windows_)
                windows_->open(session->route());
        });
        menu->addSeparator();
    }
    connect(menu->addAction(menuSymbol(QStringLiteral("rectangle.on.rectangle.slash"), this), localized("关闭其他标签页")),
            &QAction::triggered, this, [this, id] {
        if (auto session = workspace_.session(id))
            workspace_.closeOthers(*session);
    });
    connect(menu->addAction(menuSymbol(QStringLiteral("xmark"), this), localized("关闭会话")), &QAction::triggered, this, [this, id] {
        if (auto session = workspace_.session(id))
            workspace_.close(*session);
    });
    return menu;
}

void TerminalWorkspaceView::setHomeView(QWidget* home)
{
    // Passing the page that is already the home must stop here, or the steps below would remove
    // and delete the very page they just put in.
    if (!home || home == empty_)
        return;
    // Read before empty_ changes, because showsEmptyState compares the current page with empty_.
    const bool shown = showsEmptyState();
    QWidget* previous = empty_;
    empty_ = home;
    // The new page enters the stack before the old one leaves. Removing the old one first would
    // make the stack turn to some other page by itself, such as a session's. The stack also
    // becomes the new page's parent and so its owner.
    pages_->insertWidget(pages_->indexOf(previous), home);
    if (shown)
        pages_->setCurrentWidget(home);
    pages_->removeWidget(previous);
    previous->deleteLater();
    // Brings the new-terminal button in line with the new home: it shows only for a
    // TerminalHomeView.
    showSelected();
}

void TerminalWorkspaceView::rebuildTabs()
{
    // Held over the whole rebuild, since removing, inserting and moving tabs can each change the
    // strip's current tab.
    syncing_ = true;
    const auto& sessions = workspace_.sessions();
    // Views of closed sessions go; their controllers keep nothing attached.
    for (auto it = views_.begin(); it != views_.end();) {
        const bool open = std::any_of(sessions.begin(), sessions.end(),
                                      [&](const auto& s) { return s->id() == it.key(); });
        if (!open) {
            // If this was the current page, the stack turns to another one for the moment;
            // showSelected at the end puts the right page up.
            pages_->removeWidget(it.value());
            delete it.value();
            it = views_.erase(it);
        } else {
            ++it;
        }
    }
    // The strip follows the sessions tab by tab: a tab whose session stays
    // keeps its close button and its place; only the tabs of sessions that
    // left go and only those of new sessions are made.
    for (int i = tabs_->count() - 1; i >= 0; --i) {
        // Counting down keeps the indexes still to be visited right, because removeTab shifts only
        // the tabs after the one removed.
        const QUuid id = tabs_->tabData(i).toUuid();
        if (std::none_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s->id() == id; }))
            tabs_->removeTab(i);
    }
    // After each pass the tabs up to position match the sessions in order, so the search for a tab
    // can start at position. With sessions A, C, B and tabs A, B, C, position 1 finds C at index 2
    // and moves it to 1; position 2 then finds B already in place.
    for (int position = 0; position < int(sessions.size()); ++position) {
        const auto& session = sessions[std::size_t(position)];
        if (!views_.contains(session->id())) {
            auto* view = new TerminalSessionView(session, workspace_.defaults(), pages_);
            installHandlers(view);
            pages_->addWidget(view);
            views_.insert(session->id(), view);
        }
        int index = -1;
        for (int i = position; i < tabs_->count() && index < 0; ++i)
            if (tabs_->tabData(i).toUuid() == session->id())
                index = i;
        if (index < 0) {
            index = tabs_->insertTab(position, stateDot(session->state(), this), session->title());
            // The id in the tab's data is what ties a tab to its session: the handlers for clicks,
            // closing, menus and state look the session up by it, so tabs may move freely.
            tabs_->setTabData(index, session->id());
        } else {
            if (index != position) {
                tabs_->moveTab(index, position);
                index = position;
            }
            // Its dot follows the session's state already (updateTabState).
            if (tabs_->tabText(index) != session->title())
                tabs_->setTabText(index, session->title());
        }
        if (tabs_->tabToolTip(index) != session->subtitle())
            tabs_->setTabToolTip(index, session->subtitle());
    }
    syncing_ = false;
    // Needed even when the selection is unchanged: the edits above may have moved the strip's
    // current tab or the stack's page.
    showSelected();
}

void TerminalWorkspaceView::showSelected()
{
    const auto selected = workspace_.selectedSessionID();
    // The view is null without a selection, and also when the selected session has no view yet. In
    // the second case the home shows until rebuildTabs has made the view and calls this again.
    TerminalSessionView* view = selected ? views_.value(*selected) : nullptr;
    syncing_ = true;
    // Without a view the strip's current tab stays where it was, and setSelectionShown(false)
    // below keeps it from looking selected.
    for (int i = 0; i < tabs_->count(); ++i)
        if (view && tabs_->tabData(i).toUuid() == view->session()->id())
            tabs_->setCurrentIndex(i);
    syncing_ = false;
    const bool home = view == nullptr;
    // A selection that names no session shows the home with no tab lifted,
    // not even the home tab.
    homeTab_->setSelected(!selected.has_value());
    tabs_->setSelectionShown(!home);
    tabs_->setVisible(tabs_->count() > 0);
    newTerminalButton_->setVisible(qobject_cast<TerminalHomeView*>(empty_) != nullptr);
    // The three icons are drawn anew on each call, because the pixmaps hold the ink colour and
    // pixel ratio that were in force when they were made.
    newTerminalButton_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("plus"), 16, TW::inkSecondary().resolve(this),
                                                          devicePixelRatioF())));
    commandAssistantButton_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("sparkles"), 14,
                                                               TW::inkSecondary().resolve(this), devicePixelRatioF())));
    assistantButton_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("bubble.left"), 14,
                                                        TW::inkSecondary().resolve(this), devicePixelRatioF())));
    setWindowTitle(home ? localized("终端") : view->session()->title());
    QWidget* page = home ? empty_ : static_cast<QWidget*>(view);
    // Only a real change of page fades in. A call that finds the right page up, such as after
    // another session closed, leaves it alone.
    if (pages_->currentWidget() != page) {
        pages_->setCurrentWidget(page);
        fadeInPage(page);
    }
    // The focus follows the page, so that keys reach what is shown and the shortcuts bound to this
    // view keep working. While the view is hidden it does not ask for the focus.
    if (home && isVisible())
        empty_->setFocus(Qt::OtherFocusReason);
    if (!home && isVisible())
        view->terminalView()->setFocus(Qt::OtherFocusReason);
}

// An id without a tab, or whose session the store no longer knows, changes nothing.
void TerminalWorkspaceView::updateTabState(const QUuid& id)
{
    // One session's state: its own tab's dot and reader name, not every
    // tab's close button and look again (twenty tabs cut at once would
    // otherwise go over all twenty for each of them).
    for (int i = 0; i < tabs_->count(); ++i)
        if (tabs_->tabData(i).toUuid() == id)
            if (auto session = workspace_.session(id)) {
                tabs_->setTabIcon(i, stateDot(session->state(), this));
                tabs_->updateTabState(i);
            }
}

void TerminalWorkspaceView::setCommandAssistantOpener(CommandAssistantOpener opener)
{
    openCommandAssistant_ = std::move(opener);
    // The button shows only while there is an opener to call; an empty one hides it again.
    commandAssistantButton_->setVisible(static_cast<bool>(openCommandAssistant_));
}

std::optional<AITerminalContext> TerminalWorkspaceView::selectedTerminalContext() const
{
    const std::optional<QUuid> selected = workspace_.selectedSessionID();
    if (!selected)
        return std::nullopt;
    // The selected id can outlive its session until dropVanishedSelection runs, so a failed lookup
    // counts as no selection.
    const auto session = workspace_.session(*selected);
    if (!session)
        return std::nullopt;
    return session->controller()->terminalContext(session->title(), std::nullopt, false);
}

void TerminalWorkspaceView::openCommandAssistant()
{
    // The context is gathered at the click, so it describes the session selected at that moment;
    // on the home the opener is called with none.
    if (openCommandAssistant_)
        openCommandAssistant_(selectedTerminalContext());
}

void TerminalWorkspaceView::setAssistantOpener(AssistantOpener opener)
{
    openAssistant_ = std::move(opener);
    assistantButton_->setVisible(static_cast<bool>(openAssistant_));
}

std::optional<QUuid> TerminalWorkspaceView::selectedServerID() const
{
    const std::optional<QUuid> selected = workspace_.selectedSessionID();
    // Without a selection the session pointer is empty, just as for an id that no longer names a
    // session, so one test below covers both. A null server id also gives none, which spares the
    // caller from telling a null id from a real one.
    const auto session = selected ? workspace_.session(*selected) : nullptr;
    if (!session || session->serverID().isNull())
        return std::nullopt;
    return session->serverID();
}

void TerminalWorkspaceView::openAssistant()
{
    // The opener runs on the home as well, with no server id, so it must accept none.
    if (openAssistant_)
        openAssistant_(selectedServerID());
}

} // namespace tw
