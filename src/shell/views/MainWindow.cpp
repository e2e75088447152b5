// The main window's frame: the two columns and the page stack, the menu and
// quit, the wiring of the sidebar's, the pages' and the menu's requests, the
// toolbar (with the shown page's own items) and the global search. The
// detail column's pages, the routes into the assistant, the credential
// banner and the background work each have a file of their own
// (MainWindowPages, MainWindowAssistant, MainWindowCredentials,
// MainWindowBackgroundWork).

#include "shell/views/MainWindow.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "design/SymbolImage.h"
#include "design/views/DesktopChrome.h"
#include "design/views/RouteToolbarContributor.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/ScopedWork.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/DetailPageFactory.h"
#include "shell/views/GlobalSearchSheet.h"
#include "shell/views/ServerDirectoryPage.h"
#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewView.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/SidebarActionRunner.h"
#include "shell/views/TarnwickCommands.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionToolBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>
#include <vector>

namespace tw {

namespace {

// Renders the symbol at 16 logical pixels, scaled by the application's device pixel ratio, or by
// 1.0 when there is no application object. The colour is fixed, so an icon made here does not
// follow a palette change.
QIcon toolbarIcon(const QString& symbol)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return QIcon(SymbolImage::pixmap(symbol, 16, QColor(0x5b, 0x63, 0x6e), ratio));
}

// The window's toolbar, its panel drawn by the style once for each size,
// palette and state and copied afterwards. The toolbar is greyed out and
// back with every account change that covers the window's content, and the
// style's panel (a shaded fill across the whole window width) would otherwise
// be filled anew for each of those paints and for every button's.
class MainToolbar : public QToolBar {
public:
    using QToolBar::QToolBar;

protected:
    // Looks up the kept picture for the toolbar's present state, redraws it if it no longer fits,
    // then copies the damaged part to the screen. Size, pixel ratio and palette are compared on
    // each paint; a change of style cannot be seen here and is handled in changeEvent.
    void paintEvent(QPaintEvent* event) override
    {
        // A floating toolbar, or one whose buttons overflow into its
        // extension menu (it may be drawn expanded over the window), is
        // drawn by the toolbar itself.
        const auto* extension = findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"),
                                                        Qt::FindDirectChildrenOnly);
        if (isWindow() || (extension && extension->isVisible())) {
            QToolBar::paintEvent(event);
            return;
        }
        QStyleOptionToolBar option;
        initStyleOption(&option);
        QPainter painter(this);
        const double ratio = painter.device()->devicePixelRatioF();
        const QStyle::State state = option.state;
        Panel* panel = nullptr;
        // Lookup is by state alone, so a resize or a palette change redraws the entry in place
        // instead of adding a second one for the same state.
        for (Panel& kept : panels_)
            if (kept.state == state)
                panel = &kept;
        // The picture is sized in device pixels: a toolbar of 1440 by 40 at ratio 1.5 needs 2160
        // by 60. The comparison rounds the same way as the creation below; at ratio 1.25 a width
        // of 1441 gives 1801 in both places, so a fractional ratio does not force a redraw on each
        // paint.
        if (!panel || panel->picture.size() != (QSizeF(size()) * ratio).toSize()
            || panel->picture.devicePixelRatio() != ratio || panel->palette != palette().cacheKey()) {
            if (!panel) {
                // The enabled and the greyed-out look, at most.
                if (panels_.size() >= 2)
                    panels_.erase(panels_.begin());
                // The pointer is taken after the push, since growing or erasing from the vector
                // moves its elements. Nothing alters the vector between here and the final
                // drawPixmap, so the pointer stays valid for the rest of the paint.
                panels_.push_back({});
                panel = &panels_.back();
            }
            panel->state = state;
            panel->palette = palette().cacheKey();
            panel->picture = QPixmap((QSizeF(size()) * ratio).toSize());
            // With the ratio set on the pixmap, the painter below works in logical coordinates, so
            // the style's option can be used unchanged.
            panel->picture.setDevicePixelRatio(ratio);
            // A new pixmap's content is undefined; whatever the style leaves unpainted has to be
            // transparent instead.
            panel->picture.fill(Qt::transparent);
            QPainter picture(&panel->picture);
            style()->drawControl(QStyle::CE_ToolBar, &option, &picture, this);
            // The option's rectangle is narrowed to the handle only after the panel is drawn,
            // because the panel needs the full one. A style that reports no handle area gives an
            // invalid rectangle, and no handle is drawn.
            option.rect = style()->subElementRect(QStyle::SE_ToolBarHandle, &option, this);
            if (option.rect.isValid())
                style()->drawPrimitive(QStyle::PE_IndicatorToolBarHandle, &option, &picture, this);
        }
        // The copy is limited to the region that needs painting, so a repaint caused by one button
        // does not copy the full width.
        painter.setClipRegion(event->region());
        painter.drawPixmap(0, 0, panel->picture);
    }

    // The pictures were drawn by the old style and no field of Panel records which style that was,
    // so they are all dropped when it changes. The next paint fills them again.
    void changeEvent(QEvent* event) override
    {
        QToolBar::changeEvent(event);
        if (event->type() == QEvent::StyleChange)
            panels_.clear();
    }

private:
    // One kept picture with what it was drawn for. The pixel size and ratio are not stored apart,
    // as the pixmap itself carries them.
    struct Panel {
        QStyle::State state;
        qint64 palette = 0;
        QPixmap picture;
    };
    std::vector<Panel> panels_;
};

} // namespace

// Builds the window from the inside out: page factory, columns and pages, menu, toolbar, signal
// wiring, and last the first page. The order matters because many slots dereference members
// without a check, so a member has to exist before anything that can reach it is connected or
// called.
MainWindow::MainWindow(MainWindowContext context, Options options, QWidget* parent)
    : QMainWindow(parent), context_(std::move(context)), options_(options),
      probeWork_(std::make_unique<ScopedWork>(this)), unlockWork_(std::make_unique<ScopedWork>(this))
{
    // The checks read context_, since the parameter has already been moved from. They come before
    // any widget is built, and the references taken below rely on them; the other stores may be
    // null and are tested where they are used.
    if (!context_.directory || !context_.navigation || !context_.terminals || !context_.terminalWindows
        || !context_.notifications)
        throw std::invalid_argument("MainWindow needs the directory, navigation, terminals and notifications");
    ServerDirectoryStore& directory = *context_.directory;
    NavigationCoordinator& navigation = *context_.navigation;
    setWindowTitle(QStringLiteral("Tarnwick"));
    // These callbacks capture the window and read its members when they are called. Some of those,
    // such as stack_, are created further down, so the factory must not call them while it is
    // being constructed.
    DetailPageFactory::Actions pageActions;
    pageActions.openRoute = [this](const NavigationRoute& route) { openRoute(route); };
    pageActions.handleNavigation = [this](const NavigationRoute& route) { handleNavigation(route); };
    pageActions.assistantRequest = [this](const NavigationRoute& route) { return assistantRequest(route); };
    pageActions.performSidebarAction = [this](const SidebarAction& action) { performSidebarAction(action); };
    pageActions.editPVECredentials = [this](const QUuid& serverID) { Q_EMIT pveAuthenticationRequested(serverID); };
    pageActions.pageTitleChanged = [this] { updateTitle(); };
    // A page can stay alive in the stack while hidden. Only the page on show may publish,
    // otherwise a hidden one could redirect the toolbar's refresh and terminal buttons to its own
    // server.
    pageActions.linuxCommandsChanged = [this](QWidget* page) {
        if (stack_->currentWidget() == page)
            publishLinuxCommands(page);
    };
    pages_ = std::make_unique<DetailPageFactory>(context_, std::move(pageActions), this);
    createBackgroundWork();

    // The canvas behind both columns follows the appearance.
    auto* canvas = new TWCanvas(this);
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, canvas);
    canvasLayout->addWidget(splitter_);
    splitter_->setObjectName(QStringLiteral("mainSplit"));
    // Together with the minimum width below, this keeps the sidebar from being dragged shut: it
    // stays between 220 and 340 pixels wide.
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    sidebar_ = new ServerSidebar(navigation, directory, splitter_);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    // Without a cluster store the sidebar is given no snapshots and neither signal is connected.
    if (PVEClusterStore* clusters = context_.pveClusters) {
        // A cluster's guests follow its latest snapshot; the route is
        // reconciled against them (a guest that went away).
        sidebar_->setSnapshots(clusters->snapshots());
        // Serves both signals and ignores their arguments: the full set of snapshots is handed
        // over again. The sidebar gets it before the servers are reconciled, so both work from the
        // same state.
        const auto follow = [this, clusters] {
            sidebar_->setSnapshots(clusters->snapshots());
            onServersChanged();
        };
        connect(clusters, &PVEClusterStore::snapshotChanged, this, follow);
        connect(clusters, &PVEClusterStore::serverReset, this, follow);
    }

    detailColumn_ = new QWidget(splitter_);
    detailColumn_->setObjectName(QStringLiteral("detailColumn"));
    auto* column = new QVBoxLayout(detailColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Added to the column ahead of the stack, so it appears above whichever page is shown, and
    // hidden until it is needed.
    banner_ = new CredentialAuthorizationBanner(detailColumn_);
    banner_->hide();
    column->addWidget(banner_);
    stack_ = new QStackedWidget(detailColumn_);
    directoryPage_ = new ServerDirectoryPage(directory, context_.monitoring, stack_);
    terminalPage_ = new TerminalWorkspaceView(*context_.terminals, context_.terminalWindows, stack_);
    // QStackedWidget makes the first widget added its current one, so the directory page is
    // nominally current until showRoute runs at the end of the constructor.
    stack_->addWidget(directoryPage_);
    stack_->addWidget(terminalPage_);
    overviewPage_ = new OverviewView(
        {{&directory, context_.pveClusters, context_.linuxWorkspace, context_.docker}, context_.activity}, stack_);
    stack_->addWidget(overviewPage_);
    // The first frame shows the window's backdrop and sidebar; the
    // overview's sections follow on the next turns, one each.
    overviewPage_->page()->setRevealsInSteps(true);
    column->addWidget(stack_, 1);

    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detailColumn_);
    // Extra width goes to the detail column when the window grows; the sidebar keeps the width the
    // user gave it.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // The starting split is 250 for the sidebar and 1440 - 250 = 1190 for the detail column.
    splitter_->setSizes({sidebarIdealWidth, defaultSize.width() - sidebarIdealWidth});
    setCentralWidget(canvas);

    // The menu and this window share one notifications object: what is posted there arrives
    // through the connections to context_.notifications further down.
    commands_ = new TarnwickCommands(directory, *context_.notifications, this);
    commands_->setWorkspaceAllowed(options_.workspaceAllowed);
    menuBar()->addMenu(commands_->menu());
    buildToolbar();

    // The action reads this member when it is triggered, so a handler set after construction takes
    // effect without rewiring. An empty handler turns quitting into a no-op.
    quitHandler_ = [] { QCoreApplication::quit(); };
    quit_ = new QAction(localized("退出"), this);
    quit_->setObjectName(QStringLiteral("quit"));
    quit_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q)});
    quit_->setShortcutContext(Qt::WindowShortcut);
    quit_->setMenuRole(QAction::QuitRole);
    // A window shortcut works only for an action attached to a widget of that window. This one is
    // not put in a menu here, so it is added to the window itself.
    addAction(quit_);
    connect(quit_, &QAction::triggered, this, [this] {
        if (quitHandler_)
            quitHandler_();
    });

    // performSidebarAction dereferences the runner without a check, so it is made before the
    // signals that lead there are connected.
    actionRunner_ = new SidebarActionRunner(navigation, directory, context_.sidebarActions, context_.hostTrust, this);

    connect(sidebar_, &ServerSidebar::actionRequested, this, &MainWindow::performSidebarAction);
    connect(sidebar_, &ServerSidebar::addServerRequested, this, &MainWindow::addServerRequested);
    connect(sidebar_, &ServerSidebar::editServerRequested, this, &MainWindow::editServerRequested);
    connect(directoryPage_, &ServerDirectoryPage::addServerRequested, this, &MainWindow::addServerRequested);
    connect(directoryPage_, &ServerDirectoryPage::editServerRequested, this, &MainWindow::editServerRequested);
    // The overview's terminal request is a sidebar action.
    connect(directoryPage_, &ServerDirectoryPage::openTerminalRequested, this, [this](const QUuid& serverID) {
        performSidebarAction(SidebarAction::openLinuxTerminal(serverID));
    });
    connect(overviewPage_, &OverviewView::refreshRequested, this, &MainWindow::refreshAllServers);
    connect(overviewPage_, &OverviewView::addServerRequested, this, &MainWindow::addServerRequested);
    connect(overviewPage_, &OverviewView::actionRequested, this, &MainWindow::performSidebarAction);
    connect(overviewPage_, &OverviewView::navigateRequested, this, &MainWindow::handleNavigation);
    // The assistant's pending work above the overview: its tasks open their
    // conversation, its approvals the assistant.
    overviewPage_->setTasksOpenable(context_.aiConversations != nullptr);
    // Opening a task goes through openOperationsTask and not plain navigation, because the held
    // launch has to be dropped and the conversation selected first.
    connect(overviewPage_, &OverviewView::openTaskRequested, this, &MainWindow::openOperationsTask);
    approvalExpiry_ = new QTimer(this);
    approvalExpiry_->setSingleShot(true);
    connect(approvalExpiry_, &QTimer::timeout, this, &MainWindow::updatePendingWork);
    if (AIOpsConversationStore* conversations = context_.aiConversations)
        connect(conversations, &AIOpsConversationStore::changed, this, [this](AIOpsConversationStore::Field field) {
            // Other fields of the conversation store change without affecting the count, so they
            // do not trigger a recount.
            if (field == AIOpsConversationStore::Field::sessions)
                updatePendingWork();
        });
    if (AIActionRepository* actions = context_.aiActions) {
        connect(actions, &AIActionRepository::activeRecordsChanged, this, &MainWindow::updatePendingWork);
        connect(actions, &AIActionRepository::recentHistoryChanged, this, &MainWindow::updatePendingWork);
    }
    // The signals above report changes only; this call takes the count for what the stores already
    // hold. It needs the overview page and the expiry timer, both made by now.
    updatePendingWork();
    // The guest page's own entry to the assistant, in the window's toolbar
    // while a guest page is shown: for the guest's cluster.
    instanceDiagnosis_ = new QAction(localized("检查启动失败与近期任务"), this);
    instanceDiagnosis_->setObjectName(QStringLiteral("instanceDiagnosis"));
    // The action belongs to the window and outlives the guest pages it is shown for, so the route
    // is read at the moment of the click and its kind checked again.
    connect(instanceDiagnosis_, &QAction::triggered, this, [this] {
        const NavigationRoute& route = context_.navigation->route();
        if (route.kind() == NavigationRoute::Kind::pveInstance)
            openAssistant(route.id());
    });
    connect(&navigation, &NavigationCoordinator::routeChanged, this, &MainWindow::showRoute);
    connect(&directory, &ServerDirectoryStore::serversChanged, this, &MainWindow::onServersChanged);
    connect(&directory, &ServerDirectoryStore::rdpConnectionsChanged, this, &MainWindow::warmUpRDPCredentials);
    connect(&directory, &ServerDirectoryStore::refreshingChanged, this,
            [this] { refreshButton_->setEnabled(!context_.directory->isRefreshing()); });
    connect(context_.notifications, &ShellCommandNotifications::addServerRequested, this,
            &MainWindow::addServerRequested);
    // The menu, the search field and the toolbar's menu all emit searchRequested, which is
    // connected to openGlobalSearch below. That slot takes no argument and reads the field's text
    // itself, so the query in the signal serves outside listeners.
    connect(context_.notifications, &ShellCommandNotifications::searchRequested, this,
            [this] { Q_EMIT searchRequested(searchField_->text()); });
    connect(context_.notifications, &ShellCommandNotifications::openTerminalRequested, this,
            &MainWindow::openTerminalForCurrentRoute);
    connect(this, &MainWindow::searchRequested, this, &MainWindow::openGlobalSearch);
    connect(banner_, &CredentialAuthorizationBanner::unlockRequested, this, &MainWindow::unlockKeyring);
    connect(banner_, &CredentialAuthorizationBanner::recoveryRequested, this, &MainWindow::openCredentialRecovery);
    // "AI 运维" of the terminal page: the assistant on the selected
    // terminal's saved server, else the plain assistant.
    terminalPage_->setAssistantOpener([this](std::optional<QUuid> serverID) {
        // A terminal may have no saved server, or one that has since left the directory; both
        // cases end at the plain assistant.
        if (serverID && context_.directory->server(*serverID))
            openAssistant(*serverID);
        else
            handleNavigation(NavigationRoute::assistant());
    });
    // The terminal page names the window after its session.
    connect(terminalPage_, &QWidget::windowTitleChanged, this, [this] { updateTitle(); });

    // Created before showRoute, as replacing a page relies on it. Being single-shot, it fires once
    // for each start.
    retireTimer_ = new QTimer(this);
    retireTimer_->setSingleShot(true);
    connect(retireTimer_, &QTimer::timeout, this, &MainWindow::destroyRetiredPage);

    resize(defaultSize);
    // On a small screen or at a large scale the window opens whole within
    // the screen's available area, and its minimum leaves room for it there.
    DesktopWindowScreenFit::install(this);
    minimumSize_ = new DesktopWindowMinimumSize(this, minimumContentSize);
    scrollAppearance_ = new DesktopScrollAppearanceBridge(this);
    // routeChanged reports later changes only, so the route the coordinator already holds is shown
    // by this direct call. It stands last because it reaches into the stack, the toolbar and the
    // helpers made above.
    showRoute();
}

// The work is cancelled in the destructor's body, while the members and child widgets still exist:
// members are destroyed after the body, and the remaining child widgets later still, by the base
// class. The three keyed tasks may be null, as they are made only where their stores are given;
// the two ScopedWork objects are made by the constructor.
MainWindow::~MainWindow()
{
    // What the buttons started ends with the window; the keyed work too.
    refreshes_.clear();
    if (monitoring_)
        monitoring_->cancel();
    if (pveLoop_)
        pveLoop_->cancel();
    if (rdpWarmUp_)
        rdpWarmUp_->cancel();
    unlockWork_->cancel();
    probeWork_->cancel();
}

// Lays out, from left to right, the search field, a stretching gap, then refresh, add, terminal
// and more. The refresh button's action is remembered as the point before which the shown page's
// own items are inserted.
void MainWindow::buildToolbar()
{
    toolbar_ = new MainToolbar(this);
    toolbar_->setObjectName(QStringLiteral("mainToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The main window's context menu lists this action to hide the toolbar; made invisible, it is
    // left out, so the user cannot lose the toolbar that way.
    toolbar_->toggleViewAction()->setVisible(false);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    searchField_ = new QLineEdit(toolbar_);
    searchField_->setObjectName(QStringLiteral("toolbarSearch"));
    searchField_->setPlaceholderText(localized("搜索服务器或实例"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedSize(270, 24);
    searchField_->addAction(toolbarIcon(QStringLiteral("magnifyingglass")), QLineEdit::LeadingPosition);
    // Return opens the search whatever the text is.
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { Q_EMIT searchRequested(searchField_->text()); });
    toolbar_->addWidget(searchField_);

    // The expanding spacer takes the free width and pushes the buttons after it to the right edge.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

    // Makes one button and appends it. An empty title gives an icon-only button. The style is set
    // on the button itself because a tool button added through addWidget does not follow the
    // toolbar's own button style.
    auto addButton = [this](const char* name, const QString& symbol, const QString& title, const QString& tip) {
        auto* button = new QToolButton(toolbar_);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(toolbarIcon(symbol));
        button->setText(title);
        button->setToolTip(tip);
        button->setAutoRaise(true);
        button->setToolButtonStyle(title.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
        toolbar_->addWidget(button);
        return button;
    };
    refreshButton_ = addButton("toolbarRefresh", QStringLiteral("arrow.clockwise"), {},
                               localized("刷新服务器状态 (Ctrl+R)"));
    connect(refreshButton_, &QToolButton::clicked, this, &MainWindow::refreshFromToolbar);
    // insertAction needs a QAction, and the one addWidget made for the button is not kept by the
    // helper, so it is found again through its widget.
    for (QAction* action : toolbar_->actions()) {
        if (toolbar_->widgetForAction(action) == refreshButton_)
            refreshToolbarAction_ = action;
    }
    auto* add = addButton("toolbarAdd", QStringLiteral("plus"), localized("新建"), localized("添加服务器 (Ctrl+N)"));
    connect(add, &QToolButton::clicked, this, &MainWindow::addServerRequested);
    auto* terminal = addButton("toolbarTerminal", QStringLiteral("terminal"), localized("终端"),
                               localized("打开终端工作区"));
    connect(terminal, &QToolButton::clicked, this, &MainWindow::openTerminalFromToolbar);

    auto* more = addButton("toolbarMore", QStringLiteral("ellipsis.circle"), {}, localized("更多操作"));
    auto* menu = new QMenu(more);
    menu->setObjectName(QStringLiteral("toolbarMoreMenu"));
    connect(menu->addAction(toolbarIcon(QStringLiteral("magnifyingglass")), localized("搜索…")), &QAction::triggered,
            this, [this] { Q_EMIT searchRequested(searchField_->text()); });
    connect(menu->addAction(toolbarIcon(QStringLiteral("plus")), localized("添加服务器…")), &QAction::triggered, this,
            &MainWindow::addServerRequested);
    menu->addSeparator();
    // This entry refreshes every server even while a Linux page has published its commands; the
    // refresh button would then refresh that page alone.
    connect(menu->addAction(toolbarIcon(QStringLiteral("arrow.clockwise")), localized("刷新所有服务器")),
            &QAction::triggered, this, &MainWindow::refreshAllServers);
    more->setMenu(menu);
    more->setPopupMode(QToolButton::InstantPopup);
    // refreshingChanged reports only later changes, so a refresh already running when the toolbar
    // is built has to be taken into account here.
    refreshButton_->setEnabled(!context_.directory->isRefreshing());
}

// Removes the previous page's items, then inserts the new page's before the refresh button.
// Removing an action does not delete it, so a page shown again can offer the same ones. The list
// holds QPointers because an action may have been destroyed along with its page. A null page
// leaves just the fixed items.
void MainWindow::showRouteToolbarItems(QWidget* page)
{
    for (const QPointer<QAction>& action : routeToolbarActions_) {
        if (action)
            toolbar_->removeAction(action);
    }
    routeToolbarActions_.clear();
    if (qobject_cast<PVEInstanceDetailView*>(page)) {
        // The icon is rendered at each showing, and so at the current pixel ratio.
        instanceDiagnosis_->setIcon(toolbarIcon(QStringLiteral("sparkles")));
        toolbar_->insertAction(refreshToolbarAction_, instanceDiagnosis_);
        routeToolbarActions_.append(instanceDiagnosis_);
    }
    // Asks at run time whether the page also implements the contributor interface; for one that
    // does not, the cast gives null and no further items are added.
    const auto* contributor = dynamic_cast<const RouteToolbarContributor*>(page);
    if (!contributor)
        return;
    for (const RouteToolbarItem& item : contributor->toolbarItems()) {
        if (!item.action)
            continue;
        // An item without a symbol keeps whatever icon its action already has.
        if (!item.symbol.isEmpty())
            item.action->setIcon(toolbarIcon(item.symbol));
        // Each item goes directly before the refresh button and so after those inserted earlier,
        // which keeps the page's order: items A and B give A, B, refresh.
        toolbar_->insertAction(refreshToolbarAction_, item.action);
        routeToolbarActions_.append(item.action);
    }
}

void MainWindow::setLinuxWorkspaceCommands(std::optional<LinuxWorkspaceCommandActions> commands)
{
    // The copy is taken before the move below; the other way round, the window would keep a
    // moved-from value. The toolbar buttons use this copy and the menu its own, so both have to be
    // set together.
    linuxCommands_ = commands;
    commands_->setFocusedCommands(std::move(commands));
}

void MainWindow::refreshFromToolbar()
{
    // Published commands take precedence, so the button acts on the focused Linux page; without
    // them it refreshes all servers.
    if (linuxCommands_) {
        linuxCommands_->refresh();
        return;
    }
    refreshAllServers();
}

void MainWindow::openTerminalFromToolbar()
{
    // With no commands published, the route decides instead: a Linux server's page that lacks the
    // focus still leads to that server's terminal through openTerminalForCurrentRoute.
    if (linuxCommands_) {
        linuxCommands_->openTerminal();
        return;
    }
    openTerminalForCurrentRoute();
}

void MainWindow::openTerminalForCurrentRoute()
{
    // Where the route belongs to a Linux server, its terminal is opened as a sidebar action; any
    // other route leads to the terminal workspace.
    if (const auto serverID = linuxServerOf(context_.navigation->route())) {
        performSidebarAction(SidebarAction::openLinuxTerminal(*serverID));
        return;
    }
    openRoute(NavigationRoute::terminalWorkspace());
}

// Keeps at most one search sheet: a second request raises the open one, with the query it already
// has.
void MainWindow::openGlobalSearch()
{
    if (globalSearch_) {
        globalSearch_->raise();
        return;
    }
    // The lookup is handed to the sheet and may be called later, so it holds the store weakly and
    // tests it on each call.
    QPointer<PVEClusterStore> clusters = context_.pveClusters;
    const PVEGuestLookup guests = [clusters](const QUuid& clusterID) -> std::optional<QList<PVEGuestSummary>> {
        const std::optional<PVEClusterSnapshot> snapshot =
            clusters ? clusters->snapshot(clusterID) : std::nullopt;
        // No value means there is no snapshot for the cluster, or no store; a cluster whose
        // snapshot has no guests gives an empty list instead.
        if (!snapshot)
            return std::nullopt;
        QList<PVEGuestSummary> summaries;
        summaries.reserve(qsizetype(snapshot->instances.size()));
        for (const PVEInstanceSummary& instance : snapshot->instances)
            summaries.append(PVEGuestSummary{instance.id, instance.vmid, instance.name, instance.node,
                                             instance.kind == PVEGuestKind::lxc});
        return summaries;
    };
    auto* sheet = new GlobalSearchSheet(
        *context_.directory, guests,
        searchField_->text(), [this](const NavigationRoute& route) { openRoute(route); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The query is shared with the toolbar's field.
    connect(sheet, &GlobalSearchSheet::queryChanged, searchField_, &QLineEdit::setText);
    globalSearch_ = sheet;
    // open() returns at once. When the sheet is closed it deletes itself, which clears the
    // QPointer globalSearch_, so the next request builds a new sheet with the field's current
    // text.
    sheet->open();
}

void MainWindow::performSidebarAction(const SidebarAction& action)
{
    actionRunner_->perform(action);
}

} // namespace tw
