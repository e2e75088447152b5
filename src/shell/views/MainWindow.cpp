#include "shell/views/MainWindow.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/DesktopChrome.h"
#include "design/views/RouteToolbarContributor.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"
#include "foundation/ScopedWork.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEResourceDetailView.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "rdp/RDPCredentialStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "shell/AssistantTaskLaunches.h"
#include "shell/CredentialAuthorizationProbe.h"
#include "shell/LinuxMonitoringTask.h"
#include "shell/NavigationCoordinator.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/CredentialRecoveryView.h"
#include "shell/views/DetailPageFactory.h"
#include "shell/views/GlobalSearchSheet.h"
#include "shell/views/ServerDirectoryPage.h"
#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewView.h"
#include "shell/SidebarNavigation.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/SidebarActionRunner.h"
#include "shell/views/TarnwickCommands.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {

QIcon toolbarIcon(const QString& symbol)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return QIcon(SymbolImage::pixmap(symbol, 16, QColor(0x5b, 0x63, 0x6e), ratio));
}

QList<QUuid> idsOf(const QList<ManagedServer>& servers)
{
    QList<QUuid> ids;
    ids.reserve(servers.size());
    for (const ManagedServer& server : servers)
        ids.append(server.id);
    return ids;
}

// The refresh of all servers: the directory's reachability, then every
// saved Proxmox cluster (with `clusters`; they refresh side by side), then
// each Linux server one after the other, at the pace its page asks for.
// Reads the route afresh for each server; ends quietly when the window goes.
QCoro::Task<void> refreshAll(QPointer<ServerDirectoryStore> directory, QPointer<NavigationCoordinator> navigation,
                             QPointer<PVEClusterStore> clusters, LinuxMonitoringCoordinator* coordinator,
                             std::stop_token stop)
{
    try {
        if (!directory)
            co_return;
        co_await directory->refresh();
        if (stop.stop_requested() || !directory)
            co_return;
        if (clusters) {
            QCoro::Task<> refresh = clusters->refreshAll(directory->pveServers(), stop);
            co_await std::move(refresh);
            if (stop.stop_requested() || !directory)
                co_return;
        }
        if (!coordinator)
            co_return;
        const QList<ManagedServer> servers = directory->linuxServers();
        for (const ManagedServer& server : servers) {
            if (stop.stop_requested() || !navigation)
                co_return;
            const LinuxWorkspaceActivity activity = monitoringActivity(navigation->route(), server.id);
            co_await coordinator->refreshHost(server, activity, true, stop);
        }
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "Refreshing all servers stopped:" << userMessageOf(error);
    }
}

// Refreshes every saved Proxmox server every five seconds, start to start,
// until stopped. The servers are read anew each time (edited records).
QCoro::Task<void> refreshProxmoxClusters(QPointer<ServerDirectoryStore> directory, QPointer<PVEClusterStore> clusters,
                                         std::stop_token stop)
{
    if (!directory || !clusters)
        co_return;
    QCoro::Task<> loop = clusters->refreshContinually(
        [directory] { return directory ? directory->pveServers() : QList<ManagedServer>(); }, std::move(stop));
    co_await std::move(loop);
}

} // namespace

MainWindow::MainWindow(MainWindowContext context, Options options, QWidget* parent)
    : QMainWindow(parent), context_(std::move(context)), options_(options),
      probeWork_(std::make_unique<ScopedWork>(this)), unlockWork_(std::make_unique<ScopedWork>(this))
{
    if (!context_.directory || !context_.navigation || !context_.terminals || !context_.terminalWindows
        || !context_.notifications)
        throw std::invalid_argument("MainWindow needs the directory, navigation, terminals and notifications");
    ServerDirectoryStore& directory = *context_.directory;
    NavigationCoordinator& navigation = *context_.navigation;
    setWindowTitle(QStringLiteral("Tarnwick"));
    DetailPageFactory::Actions pageActions;
    pageActions.openRoute = [this](const NavigationRoute& route) { openRoute(route); };
    pageActions.handleNavigation = [this](const NavigationRoute& route) { handleNavigation(route); };
    pageActions.assistantRequest = [this](const NavigationRoute& route) { return assistantRequest(route); };
    pageActions.performSidebarAction = [this](const SidebarAction& action) { performSidebarAction(action); };
    pageActions.editPVECredentials = [this](const QUuid& serverID) { Q_EMIT pveAuthenticationRequested(serverID); };
    pageActions.pageTitleChanged = [this] { updateTitle(); };
    pageActions.linuxCommandsChanged = [this](QWidget* page) {
        if (stack_->currentWidget() == page)
            publishLinuxCommands(page);
    };
    pages_ = std::make_unique<DetailPageFactory>(context_, std::move(pageActions), this);
    if (context_.linuxCoordinator && context_.linuxWorkspace) {
        // The stores outlive the window; the task ends with it.
        LinuxMonitoringTask::Sources sources =
            LinuxMonitoringTask::sources(*context_.linuxCoordinator, directory, *context_.linuxWorkspace);
        monitoring_ = std::make_unique<KeyedTask<LinuxMonitoringRequest>>(
            this, [sources](LinuxMonitoringRequest request, std::stop_token stop) {
                return LinuxMonitoringTask::run(std::move(request), sources, std::move(stop));
            });
    }
    if (context_.rdpCredentials) {
        const std::shared_ptr<RDPCredentialStore> credentials = context_.rdpCredentials;
        rdpWarmUp_ = std::make_unique<KeyedTask<QList<QUuid>>>(
            this, [credentials](QList<QUuid> desktopIDs, std::stop_token stop) -> QCoro::Task<void> {
                // Only the store's cache keeps the answer.
                if (!desktopIDs.isEmpty())
                    co_await credentials->accessStates(std::move(desktopIDs), std::move(stop));
            });
    }
    if (context_.pveClusters) {
        QPointer<ServerDirectoryStore> directoryPointer = &directory;
        QPointer<PVEClusterStore> clusters = context_.pveClusters;
        pveLoop_ = std::make_unique<KeyedTask<QList<QUuid>>>(
            this, [directoryPointer, clusters](const QList<QUuid>&, std::stop_token stop) {
                return refreshProxmoxClusters(directoryPointer, clusters, std::move(stop));
            });
    }

    // The canvas behind both columns follows the appearance.
    auto* canvas = new TWCanvas(this);
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, canvas);
    canvasLayout->addWidget(splitter_);
    splitter_->setObjectName(QStringLiteral("mainSplit"));
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    sidebar_ = new ServerSidebar(navigation, directory, splitter_);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    if (PVEClusterStore* clusters = context_.pveClusters) {
        // A cluster's guests follow its latest snapshot; the route is
        // reconciled against them (a guest that went away).
        sidebar_->setSnapshots(clusters->snapshots());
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
    banner_ = new CredentialAuthorizationBanner(detailColumn_);
    banner_->hide();
    column->addWidget(banner_);
    stack_ = new QStackedWidget(detailColumn_);
    directoryPage_ = new ServerDirectoryPage(directory, context_.monitoring, stack_);
    terminalPage_ = new TerminalWorkspaceView(*context_.terminals, context_.terminalWindows, stack_);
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
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({sidebarIdealWidth, defaultSize.width() - sidebarIdealWidth});
    setCentralWidget(canvas);

    commands_ = new TarnwickCommands(directory, *context_.notifications, this);
    commands_->setWorkspaceAllowed(options_.workspaceAllowed);
    menuBar()->addMenu(commands_->menu());
    buildToolbar();

    quitHandler_ = [] { QCoreApplication::quit(); };
    quit_ = new QAction(localized("退出"), this);
    quit_->setObjectName(QStringLiteral("quit"));
    quit_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q)});
    quit_->setShortcutContext(Qt::WindowShortcut);
    quit_->setMenuRole(QAction::QuitRole);
    addAction(quit_);
    connect(quit_, &QAction::triggered, this, [this] {
        if (quitHandler_)
            quitHandler_();
    });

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
    connect(overviewPage_, &OverviewView::openTaskRequested, this, &MainWindow::openOperationsTask);
    approvalExpiry_ = new QTimer(this);
    approvalExpiry_->setSingleShot(true);
    connect(approvalExpiry_, &QTimer::timeout, this, &MainWindow::updatePendingWork);
    if (AIOpsConversationStore* conversations = context_.aiConversations)
        connect(conversations, &AIOpsConversationStore::changed, this, [this](AIOpsConversationStore::Field field) {
            if (field == AIOpsConversationStore::Field::sessions)
                updatePendingWork();
        });
    if (AIActionRepository* actions = context_.aiActions) {
        connect(actions, &AIActionRepository::activeRecordsChanged, this, &MainWindow::updatePendingWork);
        connect(actions, &AIActionRepository::recentHistoryChanged, this, &MainWindow::updatePendingWork);
    }
    updatePendingWork();
    // The guest page's own entry to the assistant, in the window's toolbar
    // while a guest page is shown: for the guest's cluster.
    instanceDiagnosis_ = new QAction(localized("检查启动失败与近期任务"), this);
    instanceDiagnosis_->setObjectName(QStringLiteral("instanceDiagnosis"));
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
        if (serverID && context_.directory->server(*serverID))
            openAssistant(*serverID);
        else
            handleNavigation(NavigationRoute::assistant());
    });
    // The terminal page names the window after its session.
    connect(terminalPage_, &QWidget::windowTitleChanged, this, [this] { updateTitle(); });

    retireTimer_ = new QTimer(this);
    retireTimer_->setSingleShot(true);
    connect(retireTimer_, &QTimer::timeout, this, &MainWindow::destroyRetiredPage);

    resize(defaultSize);
    minimumSize_ = new DesktopWindowMinimumSize(this, minimumContentSize);
    scrollAppearance_ = new DesktopScrollAppearanceBridge(this);
    showRoute();
}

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

void MainWindow::buildToolbar()
{
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("mainToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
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

    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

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
    connect(menu->addAction(toolbarIcon(QStringLiteral("arrow.clockwise")), localized("刷新所有服务器")),
            &QAction::triggered, this, &MainWindow::refreshAllServers);
    more->setMenu(menu);
    more->setPopupMode(QToolButton::InstantPopup);
    refreshButton_->setEnabled(!context_.directory->isRefreshing());
}

QWidget* MainWindow::currentDetailWidget() const
{
    return stack_->currentWidget();
}

void MainWindow::showRoute()
{
    const NavigationRoute& route = context_.navigation->route();
    const DetailPage page = detailPageFor(route, context_.directory->servers());
    const bool kept = pageShown_ && keepsPage(detailPage_, page);
    const DetailPage left = detailPage_;
    detailPage_ = page;
    if (kept) {
        updateShownPage(route);
    } else {
        QWidget* leaving = transientPage_;
        showNewPage(route);
        if (leaving && leaving != transientPage_)
            leavePage(leaving, left);
    }
    updateLimits();
    updateTitle();
    startMonitoring();
}

void MainWindow::updateShownPage(const NavigationRoute& route)
{
    // The same server's record (a new name, a reachability check) and the
    // route's module reach the page in place.
    QWidget* shown = stack_->currentWidget();
    if (auto* linuxPage = qobject_cast<LinuxServerWorkspaceView*>(shown)) {
        linuxPage->setServer(*detailPage_.server);
        linuxPage->setModule(detailPage_.module.value_or(LinuxServerModule::overview));
    } else if (auto* cluster = qobject_cast<PVEClusterDetailView*>(shown)) {
        cluster->setServer(*detailPage_.server);
    } else if (auto* resource = qobject_cast<PVEResourceDetailView*>(shown)) {
        resource->setServer(*detailPage_.server);
    } else if (auto* guest = qobject_cast<PVEInstanceDetailView*>(shown)) {
        // Another guest (or cluster) on the same kind of page.
        guest->setRoute(route.id(), route.instanceID());
    } else if (route.kind() == NavigationRoute::Kind::assistant) {
        // The assistant's page takes up another server or launch in place.
        updateAssistantPage();
    }
}

void MainWindow::showNewPage(const NavigationRoute& route)
{
    const DetailPage& page = detailPage_;
    QWidget* shown = nullptr;
    // A recent page that goes on showing the route.
    QWidget* reused = nullptr;
    switch (page.kind) {
    case DetailPage::Kind::overview:
        shown = overviewPage_;
        break;
    case DetailPage::Kind::terminalWorkspace:
        shown = terminalPage_;
        break;
    case DetailPage::Kind::linuxWorkspace:
    case DetailPage::Kind::pveCluster:
    case DetailPage::Kind::pveResource:
        shown = reused = takeRecentPage(page);
        break;
    case DetailPage::Kind::pveInstance:
    case DetailPage::Kind::remoteDesktopHub:
    case DetailPage::Kind::unavailable:
    case DetailPage::Kind::missingServer:
        break;
    }
    if (!shown)
        shown = pages_->makePage(page, route, stack_);
    pageShown_ = true;
    const bool permanent = shown == directoryPage_ || shown == terminalPage_ || shown == overviewPage_;
    if (!permanent)
        stack_->addWidget(shown);
    // A new page's scroll bars get their look before its first layout
    // (restyled a turn later they would lay out and paint it again).
    if (!reused)
        scrollAppearance_->styleNow(shown);
    switchPage(shown);
    transientPage_ = permanent ? nullptr : shown;
    // A recent page shows the record and module of the route as they are
    // now.
    if (reused)
        updateShownPage(route);
    publishLinuxCommands(shown);
    showRouteToolbarItems(shown);
}

QList<QWidget*> MainWindow::recentPages() const
{
    QList<QWidget*> pages;
    for (const RecentPage& recent : recentPages_) {
        if (recent.widget)
            pages.append(recent.widget);
    }
    return pages;
}

void MainWindow::leavePage(QWidget* page, const DetailPage& shownAs)
{
    // Only a server's page is kept, while its server is saved with the same
    // identity; and not one with a window of its own open over it (a
    // dialog, a sheet, a menu), which goes with its page as it always did.
    bool keep = shownAs.server
        && (shownAs.kind == DetailPage::Kind::linuxWorkspace || shownAs.kind == DetailPage::Kind::pveCluster
            || shownAs.kind == DetailPage::Kind::pveResource);
    if (keep) {
        const std::optional<ManagedServer> saved = context_.directory->server(shownAs.server->id);
        keep = saved && sameServerIdentity(*saved, *shownAs.server);
    }
    if (keep) {
        const QList<QWidget*> inside = page->findChildren<QWidget*>();
        keep = std::none_of(inside.begin(), inside.end(), [](const QWidget* w) { return w->isWindow() && w->isVisible(); });
    }
    if (!keep) {
        retirePage(page);
        return;
    }
    // Out of the stack (whose layout would go on sizing it), hidden, still
    // the stack's child.
    stack_->removeWidget(page);
    page->hide();
    recentPages_.append({shownAs, page});
    while (recentPages_.size() > recentPageLimit) {
        const RecentPage oldest = recentPages_.takeFirst();
        if (oldest.widget)
            retirePage(oldest.widget);
    }
}

QWidget* MainWindow::takeRecentPage(const DetailPage& page)
{
    for (qsizetype i = recentPages_.size() - 1; i >= 0; --i) {
        const RecentPage recent = recentPages_[i];
        if (!recent.widget || !keepsPage(recent.page, page))
            continue;
        recentPages_.removeAt(i);
        return recent.widget;
    }
    return nullptr;
}

void MainWindow::pruneRecentPages()
{
    for (qsizetype i = recentPages_.size() - 1; i >= 0; --i) {
        const RecentPage& recent = recentPages_[i];
        const std::optional<ManagedServer> saved =
            recent.page.server ? context_.directory->server(recent.page.server->id) : std::nullopt;
        if (recent.widget && saved && sameServerIdentity(*saved, *recent.page.server))
            continue;
        QPointer<QWidget> widget = recent.widget;
        recentPages_.removeAt(i);
        if (widget)
            retirePage(widget);
    }
}

void MainWindow::retirePage(QWidget* page)
{
    stack_->removeWidget(page);
    page->hide();
    retiredPages_.append(page);
    if (!retireTimer_->isActive())
        retireTimer_->start(retiredPageDelay);
}

void MainWindow::destroyRetiredPage()
{
    while (!retiredPages_.isEmpty()) {
        const QPointer<QWidget> page = retiredPages_.takeFirst();
        if (!page)
            continue;
        delete page.data();
        break;
    }
    // The others one per turn.
    if (!retiredPages_.isEmpty())
        retireTimer_->start(0);
}

void MainWindow::switchPage(QWidget* shown)
{
    // A stacked widget turns its own updates off and on around a switch,
    // and each turn walks every widget of the page that leaves and of the
    // one that comes (marking each one dirty again). The stack is repainted
    // whole after a switch anyway: hold its updates by its own attribute,
    // which walks nothing, and repaint it once.
    const bool held = stack_->testAttribute(Qt::WA_UpdatesDisabled);
    stack_->setAttribute(Qt::WA_UpdatesDisabled, true);
    stack_->setCurrentWidget(shown);
    stack_->setAttribute(Qt::WA_UpdatesDisabled, held);
    if (!held)
        stack_->update();
}

void MainWindow::publishLinuxCommands(QWidget* shown)
{
    auto* page = qobject_cast<LinuxServerWorkspaceView*>(shown);
    if (!page) {
        if (linuxCommands_)
            setLinuxWorkspaceCommands(std::nullopt);
        return;
    }
    QPointer<LinuxServerWorkspaceView> guard(page);
    LinuxWorkspaceCommandActions actions;
    actions.refresh = [guard] {
        if (guard)
            guard->refresh();
    };
    actions.focusSearch = [guard] {
        if (guard)
            guard->focusSearch();
    };
    actions.openTerminal = [guard] {
        if (guard)
            guard->openTerminal();
    };
    actions.toggleInspector = [guard] {
        if (guard)
            guard->toggleInspector();
    };
    actions.canToggleInspector = page->canToggleInspector();
    setLinuxWorkspaceCommands(std::move(actions));
}

void MainWindow::showRouteToolbarItems(QWidget* page)
{
    for (const QPointer<QAction>& action : routeToolbarActions_) {
        if (action)
            toolbar_->removeAction(action);
    }
    routeToolbarActions_.clear();
    if (qobject_cast<PVEInstanceDetailView*>(page)) {
        instanceDiagnosis_->setIcon(toolbarIcon(QStringLiteral("sparkles")));
        toolbar_->insertAction(refreshToolbarAction_, instanceDiagnosis_);
        routeToolbarActions_.append(instanceDiagnosis_);
    }
    const auto* contributor = dynamic_cast<const RouteToolbarContributor*>(page);
    if (!contributor)
        return;
    for (const RouteToolbarItem& item : contributor->toolbarItems()) {
        if (!item.action)
            continue;
        if (!item.symbol.isEmpty())
            item.action->setIcon(toolbarIcon(item.symbol));
        toolbar_->insertAction(refreshToolbarAction_, item.action);
        routeToolbarActions_.append(item.action);
    }
}

void MainWindow::updateLimits()
{
    const bool assistant = context_.navigation->route().kind() == NavigationRoute::Kind::assistant;
    detailColumn_->setMinimumWidth(assistant ? assistantMinimumDetailWidth : minimumDetailWidth);
    minimumSize_->setMinimum(assistant ? assistantMinimumContentSize : minimumContentSize);
    // The assistant's page has no toolbar items.
    toolbar_->setVisible(!assistant);
}

void MainWindow::updateTitle()
{
    const QString product = QStringLiteral("Tarnwick");
    QString page = detailPage_.kind == DetailPage::Kind::terminalWorkspace ? terminalPage_->windowTitle()
                                                                           : detailPage_.title;
    if (auto* guest = qobject_cast<PVEInstanceDetailView*>(currentDetailWidget()))
        page = guest->pageTitle();
    setWindowTitle(page.isEmpty() ? product : page + QStringLiteral(" — ") + product);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    if (options_.refreshAtLaunch)
        context_.directory->refresh();
    onServersChanged();
    warmUpRDPCredentials();
    startMonitoring();
}

void MainWindow::warmUpRDPCredentials()
{
    if (!shown_ || !rdpWarmUp_)
        return;
    QList<QUuid> desktopIDs;
    for (const ManagedRDPConnection& desktop : context_.directory->rdpConnections())
        desktopIDs.append(desktop.id);
    rdpWarmUp_->setKey(desktopIDs);
}

std::optional<QList<QUuid>> MainWindow::rdpWarmUpKey() const
{
    return rdpWarmUp_ ? rdpWarmUp_->key() : std::nullopt;
}

void MainWindow::onServersChanged()
{
    // A removed or renamed server changes the page shown.
    const DetailPage page = detailPageFor(context_.navigation->route(), context_.directory->servers());
    if (!(page == detailPage_))
        showRoute();
    pruneRecentPages();
    if (!shown_)
        return;

    const QList<ManagedServer> linuxServers = context_.directory->linuxServers();
    const QList<QUuid> linuxIDs = idsOf(linuxServers);
    if (linuxKey_ != linuxIDs) {
        linuxKey_ = linuxIDs;
        if (context_.linuxCoordinator)
            context_.linuxCoordinator->prune(QSet<QUuid>(linuxIDs.begin(), linuxIDs.end()));
    }
    const QList<ManagedServer> pveServers = context_.directory->pveServers();
    if (pveLoop_ && options_.refreshProxmoxClusters)
        pveLoop_->setKey(idsOf(pveServers));
    const NavigationInventory inventory = makeNavigationInventory(
        pveServers, linuxServers,
        context_.pveClusters ? context_.pveClusters->snapshots() : QHash<QUuid, PVEClusterSnapshot>());
    if (inventoryKey_ != inventory) {
        inventoryKey_ = inventory;
        context_.navigation->reconcile(inventory);
        if (context_.activity)
            context_.activity->reconcile(*context_.directory);
    }
    const QList<QUuid> serverIDs = idsOf(context_.directory->servers());
    if (serversKey_ != serverIDs) {
        serversKey_ = serverIDs;
        runCredentialProbe();
    }
}

void MainWindow::runCredentialProbe(std::function<void()> then)
{
    if (!context_.keychain) {
        if (then)
            then();
        return;
    }
    auto keychain = context_.keychain;
    const QList<ManagedServer> servers = context_.directory->servers();
    const bool allowed = options_.workspaceAllowed;
    probeWork_->start(
        [keychain, servers, allowed](std::stop_token stop) {
            return tw::credentialAuthorizationNeeded(servers, keychain, allowed, stop);
        },
        [this, then = std::move(then)](bool needed) {
            credentialAuthorizationNeeded_ = needed;
            banner_->setVisible(needed);
            Q_EMIT credentialAuthorizationChanged(needed);
            if (then)
                then();
        });
}

void MainWindow::noteKeyringLocked()
{
    if (!options_.workspaceAllowed || !context_.keychain || credentialAuthorizationNeeded_)
        return;
    credentialAuthorizationNeeded_ = true;
    banner_->setVisible(true);
    Q_EMIT credentialAuthorizationChanged(true);
}

void MainWindow::unlockKeyring()
{
    if (!context_.keychain || banner_->isUnlocking())
        return;
    // The keyring's own prompt asks the user; the window waits for its
    // answer off the UI thread, then checks again and refreshes all
    // servers, whatever the answer was.
    banner_->setUnlocking(true);
    auto keychain = context_.keychain;
    const auto finish = [this] {
        banner_->setUnlocking(false);
        runCredentialProbe([this] { refreshAllServers(); });
    };
    unlockWork_->start(
        [keychain](std::stop_token stop) -> QCoro::Task<void> { co_await keychain->unlockKeyring(stop); },
        [finish] { finish(); },
        [finish](const std::exception& error) {
            qCWarning(lcApp) << "Unlocking the keyring failed:" << userMessageOf(error);
            finish();
        });
}

void MainWindow::keyringUnlocked()
{
    runCredentialProbe([this] { refreshAllServers(); });
}

DesktopCredentialRecoveryView* MainWindow::credentialRecovery() const
{
    return recovery_;
}

void MainWindow::openCredentialRecovery()
{
    if (recovery_) {
        recovery_->raise();
        return;
    }
    CredentialRecoveryStores stores = context_.credentialRecovery;
    if (!stores.keychain)
        stores.keychain = context_.keychain;
    if (!stores.rdpCredentials)
        stores.rdpCredentials = context_.rdpCredentials;
    const PVECertificateTrustStore* pins = stores.pvePins;
    ServerDirectoryStore* directory = context_.directory;
    auto* sheet = new DesktopCredentialRecoveryView(credentialRecoveryTargets(*directory, pins), stores, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The records as they are now, each time they change while it is open.
    const auto follow = [sheet, directory, pins] { sheet->setTargets(credentialRecoveryTargets(*directory, pins)); };
    connect(directory, &ServerDirectoryStore::serversChanged, sheet, follow);
    connect(directory, &ServerDirectoryStore::rdpConnectionsChanged, sheet, follow);
    connect(sheet, &QDialog::finished, this, [this] { runCredentialProbe([this] { refreshAllServers(); }); });
    recovery_ = sheet;
    sheet->open();
}

void MainWindow::startMonitoring()
{
    if (!shown_ || !options_.monitorLinuxServers || !monitoring_)
        return;
    // The route alone decides: its Linux server at its page's pace, or,
    // without one, every Linux server swept in turn.
    monitoring_->setKey(LinuxMonitoringRequest::of(context_.navigation->route()));
}

bool MainWindow::isMonitoringLinux() const
{
    return monitoring_ && monitoring_->isRunning();
}

std::optional<QUuid> MainWindow::monitoredServer() const
{
    return isMonitoringLinux() && monitoring_->key() ? monitoring_->key()->serverID : std::nullopt;
}

void MainWindow::stopBackgroundWork()
{
    if (monitoring_)
        monitoring_->cancel();
    if (pveLoop_)
        pveLoop_->cancel();
    if (rdpWarmUp_)
        rdpWarmUp_->cancel();
    unlockWork_->cancel();
    banner_->setUnlocking(false);
    probeWork_->cancel();
    // A terminal being opened from the sidebar stops too, connection attempt
    // and all.
    actionRunner_->cancelAll();
    linuxKey_.reset();
    serversKey_.reset();
    inventoryKey_.reset();
    shown_ = false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        stopBackgroundWork();
}

void MainWindow::setLinuxWorkspaceCommands(std::optional<LinuxWorkspaceCommandActions> commands)
{
    linuxCommands_ = commands;
    commands_->setFocusedCommands(std::move(commands));
}

void MainWindow::refreshFromToolbar()
{
    if (linuxCommands_) {
        linuxCommands_->refresh();
        return;
    }
    refreshAllServers();
}

void MainWindow::openTerminalFromToolbar()
{
    if (linuxCommands_) {
        linuxCommands_->openTerminal();
        return;
    }
    openTerminalForCurrentRoute();
}

void MainWindow::openTerminalForCurrentRoute()
{
    if (const auto serverID = linuxServerOf(context_.navigation->route())) {
        performSidebarAction(SidebarAction::openLinuxTerminal(*serverID));
        return;
    }
    openRoute(NavigationRoute::terminalWorkspace());
}

void MainWindow::openGlobalSearch()
{
    if (globalSearch_) {
        globalSearch_->raise();
        return;
    }
    QPointer<PVEClusterStore> clusters = context_.pveClusters;
    const PVEGuestLookup guests = [clusters](const QUuid& clusterID) -> std::optional<QList<PVEGuestSummary>> {
        const std::optional<PVEClusterSnapshot> snapshot =
            clusters ? clusters->snapshot(clusterID) : std::nullopt;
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
    sheet->open();
}

void MainWindow::refreshAllServers()
{
    // The clusters take part where the window refreshes them at all (not
    // where no cluster can answer).
    QPointer<PVEClusterStore> clusters = options_.refreshProxmoxClusters ? context_.pveClusters : nullptr;
    refreshes_.remove_if([](const std::unique_ptr<ScopedWork>& run) { return !run->isRunning(); });
    auto& run = refreshes_.emplace_back(std::make_unique<ScopedWork>(this));
    QPointer<ServerDirectoryStore> directory = context_.directory;
    QPointer<NavigationCoordinator> navigation = context_.navigation;
    LinuxMonitoringCoordinator* coordinator = context_.linuxCoordinator;
    run->start(
        [directory, navigation, clusters, coordinator](std::stop_token stop) {
            return refreshAll(directory, navigation, clusters, coordinator, std::move(stop));
        },
        [] {});
}

void MainWindow::performSidebarAction(const SidebarAction& action)
{
    actionRunner_->perform(action);
}

void MainWindow::openRoute(const NavigationRoute& route)
{
    context_.navigation->reveal(route);
    context_.navigation->navigate(route);
}

void MainWindow::handleNavigation(const NavigationRoute& route)
{
    const std::optional<QUuid> serverID =
        route.kind() == NavigationRoute::Kind::assistant ? route.assistantServerID() : std::nullopt;
    if (!serverID) {
        openRoute(route);
        return;
    }
    AssistantLaunchSources sources;
    sources.isLinuxServer = [directory = context_.directory](const QUuid& id) {
        const std::optional<ManagedServer> server = directory->server(id);
        return server && server->kind == ServerKind::linux;
    };
    if (LinuxServerWorkspaceStore* workspace = context_.linuxWorkspace)
        sources.inspectorSelection = [workspace](const QUuid& id) {
            return workspace->inspectorStore().inspectorSelection(id);
        };
    assistantTaskLaunch_ = tw::assistantTaskLaunch(context_.navigation->route(), *serverID, sources);
    const bool sameRoute = context_.navigation->route() == route;
    openRoute(route);
    // Already on that route (nothing changes the page): the page takes the
    // new launch up in place.
    if (sameRoute)
        updateAssistantPage();
}

void MainWindow::openAssistant(const QUuid& serverID)
{
    handleNavigation(NavigationRoute::assistant(serverID));
}

void MainWindow::startAssistantTask(const QUuid& serverID, AIOpsTaskLaunch launch)
{
    assistantTaskLaunch_ = std::move(launch);
    const NavigationRoute route = NavigationRoute::assistant(serverID);
    const bool sameRoute = context_.navigation->route() == route;
    openRoute(route);
    if (sameRoute)
        updateAssistantPage();
}

void MainWindow::openOperationsTask(const QUuid& sessionID)
{
    assistantTaskLaunch_.reset();
    if (context_.aiConversations)
        context_.aiConversations->select(sessionID);
    const bool sameRoute = context_.navigation->route() == NavigationRoute::assistant();
    openRoute(NavigationRoute::assistant());
    if (sameRoute)
        updateAssistantPage();
}

AssistantPageRequest MainWindow::assistantRequest(const NavigationRoute& route) const
{
    return AssistantPageRequest{route.assistantServerID(), assistantTaskLaunch_};
}

void MainWindow::updateAssistantPage()
{
    const NavigationRoute& route = context_.navigation->route();
    QWidget* shown = stack_->currentWidget();
    if (route.kind() != NavigationRoute::Kind::assistant || !shown || shown != transientPage_
        || !context_.updateAssistantPage)
        return;
    context_.updateAssistantPage(shown, assistantRequest(route));
}

void MainWindow::updatePendingWork()
{
    QList<AIOpsTaskSummary> tasks;
    if (const AIOpsConversationStore* conversations = context_.aiConversations)
        for (const AIOpsConversationSession& session : conversations->sessions())
            if (session.tasks)
                for (const AIOpsTask& task : *session.tasks)
                    tasks.append(AIOpsTaskSummary{task.sessionID, task.goal, task.status, task.updatedAt});
    int waiting = 0;
    std::optional<Date> nextExpiry;
    if (const AIActionRepository* actions = context_.aiActions) {
        const Date now = Date::now();
        auto count = [&](const std::vector<AIActionRecord>& records) {
            for (const AIActionRecord& record : records) {
                const bool pending = record.state == AIActionState::proposed
                    || record.state == AIActionState::requiresLocalElevation;
                if (!pending || !(now < record.proposal.expiresAt))
                    continue;
                ++waiting;
                if (!nextExpiry || record.proposal.expiresAt < *nextExpiry)
                    nextExpiry = record.proposal.expiresAt;
            }
        };
        count(actions->activeRecords());
        count(actions->recentHistory());
        if (nextExpiry) {
            // Just after the earliest expiry; the timer's interval is an int.
            const double seconds = std::min(nextExpiry->secondsSince(now), 86400.0);
            approvalExpiry_->start(int(seconds * 1000) + 50);
        } else {
            approvalExpiry_->stop();
        }
    }
    overviewPage_->setPendingWork(std::move(tasks), waiting);
}

} // namespace tw
