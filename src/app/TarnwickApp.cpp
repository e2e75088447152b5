// The composition root itself: the constructor, which calls the wiring steps
// in start-up order, the launch task and the wait for the main window's first
// frame, the navigation and the appearance, the main window with its sheets,
// the settings window, the tray, and the shut-down with the teardown in
// reverse. The servers', the assistant's and the account's wiring steps are
// in TarnwickAppServers.cpp, TarnwickAppAssistant.cpp and
// TarnwickAppAccount.cpp beside this file. The destructor takes every member
// down, so each member's type is included here in full.

#include "app/TarnwickApp.h"

#include "design/views/DesktopChrome.h"
#include "app/TarnwickAppWindows.h"

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionReconciler.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIBootTimer.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/context/AIDeviceContextBuilder.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/gateway/AIOpsActionTools.h"
#include "ai/gateway/AIOpsReadToolGateway.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/scope/AIResourceAssociationStore.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "design/DesktopAppearance.h"
#include "docker/DockerStore.h"
#include "foundation/Async.h"
#include "foundation/Logging.h"
#include "foundation/SecretRedaction.h"
#include "foundation/Sha256Hash.h"
#include "foundation/UnicodeCharacters.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/files/LinuxFileService.h"
#include "linux/views/LinuxElevationPrompt.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVECredentialBroker.h"
#include "pve/views/PVEConsoleWindow.h"
#include "rdp/views/RDPGuestEditorPresenter.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SettingsRouter.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/TerminalSidebarActionHandler.h"
#include "shell/views/CredentialRecoveryView.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/LinuxWorkspaceModules.h"
#include "shell/views/MainWindow.h"
#include "shell/views/MenuBarStatusTray.h"
#include "shell/views/settings/LegalDocumentView.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalWindowController.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QToolBar>

namespace tw {

namespace {

// The official model's token: the settled session of the store's current
// account coordinator for that URL (the store replaces its coordinator once
// the service is prepared, so it is read at every request). Nothing without
// the store.
QCoro::Task<std::optional<QString>> settledOfficialToken(QPointer<DesktopPersonalAccountStore> store, QUrl url)
{
    if (!store)
        co_return std::nullopt;
    co_return co_await store->authentication().settledSession(std::move(url));
}

// The official AI gateway follows the account deployment, so that an
// official request goes where the account service gives its token for; a
// refused pin leaves the fixed addresses, for which that service gives none.
std::unique_ptr<TarnwickOfficialModel::GatewayPin>
pinOfficialGateway(const std::optional<AppAccountService::Deployment>& given)
{
    const auto deployment = AppAccountService::deploymentFor(given);
    if (!deployment)
        return nullptr;
    const QUrl base = deployment->endpoints.aiGatewayBaseURL();
    auto pin = TarnwickOfficialModel::GatewayPin::take(base);
    if (!pin)
        qCWarning(lcAccount) << "the official AI gateway keeps its fixed addresses: refused" << base;
    return pin;
}

} // namespace

TarnwickApp::TarnwickApp(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<SecretStore> secrets,
                         Options options)
    : officialGateway_(pinOfficialGateway(options.account)), services_(std::move(defaults), std::move(secrets)),
      options_(options)
{
    // After the services (AppServices), in the start-up order: the route
    // the window opens on, the appearance, then the stores (the directory,
    // the terminal workspace, Proxmox, Linux, Docker and the coordinator
    // over them), what follows the user's actions, and the windows.
    wireNavigation();
    wireAppearance();
    wireDirectory();
    wireTerminalWorkspace();
    wireProxmox();
    wireLinux();
    wireDocker();
    wireAssistant();
    wireLinuxCoordinator();
    wireUserActions();
    wireRemoteDesktops();
    wireMainWindow();
    wireTerminalFlow();
    wireSheets();
    wireAccount();
    wireSettings();
    wireSync();
    wireTray();
    wireAccountViews();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &TarnwickApp::shutDown);
}

void TarnwickApp::startAtLaunch()
{
    if (launchStarted_)
        return;
    launchStarted_ = true;
    // ICU's character data, the redaction's compiled rules and the SHA-256
    // of the crypto library's provider (which its first use sets up), which
    // the first approval card and the first read would otherwise load on
    // this thread.
    workerPool()->start([] {
        loadUnicodeCharacterData();
        loadRedactionRules();
        Sha256Hash::hash({});
    });
    // The official model's token is the current account coordinator's (the
    // store replaces its coordinator once the service is prepared, so it is
    // read at every request, never kept from now).
    DesktopPersonalAccountStore* store = personalAccount_.get();
    services_.modelSettings().setOfficialTokenProvider(
        [store = QPointer<DesktopPersonalAccountStore>(store)](QUrl url) {
            return settledOfficialToken(store, std::move(url));
        });
    try {
        services_.modelSettings().ensureOfficialProfile();
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "the official model profile could not be kept:" << error.what();
    }
    const auto ended = [this] {
        launchFinished_ = true;
        Q_EMIT launchTaskEnded();
    };
    if (!options_.prepareAccountAtLaunch) {
        ended();
        return;
    }
    launchWork_.start(uncancellable([store] { return store->prepareAtLaunch(); }), ended);
}

bool TarnwickApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != mainWindow_.get())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show:
        // Before the window's first paint: its toolbar as the gate is now.
        if (mainToolbar_)
            mainToolbar_->setEnabled(mainWindowGate_->showsContent());
        if (!firstFrameShown_ && !firstFrameFallbackArmed_) {
            // A window that is shown but never painted (not mapped, or not
            // exposed) holds the account back no longer than this.
            firstFrameFallbackArmed_ = true;
            QTimer::singleShot(firstFrameWaitLimitMs, this, [this] { endFirstFrameWait(); });
        }
        if (!launchStarted_) {
            followApplicationState();
            // On the next turn, ahead of the first paint (a window system
            // exposes the window a little later): the account's state of
            // the first frame, the service being connected. The service
            // itself is made once that frame is on screen
            // (makeAccountService).
            QTimer::singleShot(0, this, [this] { startAtLaunch(); });
        }
        break;
    case QEvent::Paint:
        // The window's own paint comes first of its frame, which is on
        // screen once this event's expose or update ends: the waiters of
        // the frame resume from the event loop, after it.
        if (!firstFrameShown_)
            endFirstFrameWait();
        break;
    case QEvent::Hide:
        // Gone again unpainted: nothing is left to wait for.
        if (!firstFrameShown_)
            endFirstFrameWait();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

std::shared_ptr<Completion<>> TarnwickApp::pendingFirstFrame()
{
    if (firstFrameShown_ || !mainWindow_->isVisible())
        return nullptr;
    if (!firstFrame_)
        firstFrame_ = Completion<>::make();
    return firstFrame_;
}

void TarnwickApp::endFirstFrameWait()
{
    firstFrameShown_ = true;
    if (firstFrame_)
        firstFrame_->finish();
}

void TarnwickApp::wireNavigation()
{
    // The navigation (with the sidebar's open groups) comes with the
    // services and starts on the overview; the visual fixture run opens on
    // the assistant.
    if (options_.fixture.visualWindowWidth)
        services_.navigation().navigate(NavigationRoute::assistant());
}

void TarnwickApp::wireAppearance()
{
    // Read before any window exists, so that every window opens in it.
    appearance_ = std::make_unique<DesktopAppearance>(services_.defaults());
    DesktopAppearance::setCurrent(appearance_.get());
}

void TarnwickApp::wireMainWindow()
{
    // The main window and what it shows: the terminal windows (one per
    // route), the menu's requests, and the sidebar's terminal action (a
    // handler per action over the workspace, the trust and the keychain).
    notifications_ = std::make_unique<ShellCommandNotifications>();
    terminalWindows_ = std::make_unique<TerminalWindowController>(*terminalWorkspace_);
    MainWindowContext context;
    context.directory = directory_.get();
    context.navigation = &services_.navigation();
    context.terminals = terminalWorkspace_.get();
    context.terminalWindows = terminalWindows_.get();
    context.notifications = notifications_.get();
    context.monitoring = linuxMonitoring_.get();
    context.linuxWorkspace = linuxWorkspace_.get();
    context.linuxCoordinator = linuxCoordinator_.get();
    context.pveClusters = pveClusters_.get();
    context.keychain = services_.sharedKeychain();
    context.activity = &services_.activityLog();
    context.docker = docker_.get();
    // A guest page's console and RDP launchers and the hub open the
    // remote-desktop windows; the guest page edits its desktop in the editor.
    context.remoteDesktopWindows = remoteDesktopWindows_.get();
    context.rdpEditor = rdpGuestEditor_.get();
    context.hostTrust = services_.sshHostTrust();
    context.rdpCredentials = services_.rdpCredentials();
    context.credentialRecovery = credentialRecoveryStores();
    // The assistant's page: the conversation workspace over the assistant's
    // stores, its approval center deciding through the decisions above,
    // opened for the route's server and the window's task launch.
    context.makeAssistantPage = [this](QWidget* parent, const AssistantPageRequest& request) -> QWidget* {
        AIAssistantWorkspaceView* view = makeAssistantWorkspace(parent);
        view->model().setIncoming(request.serverID, request.task);
        return view;
    };
    context.updateAssistantPage = [](QWidget* shown, const AssistantPageRequest& request) {
        if (auto* view = qobject_cast<AIAssistantWorkspaceView*>(shown))
            view->model().setIncoming(request.serverID, request.task);
    };
    // Its pending work on the overview.
    context.aiConversations = aiConversations_.get();
    context.aiActions = aiActions_.get();
    context.sidebarActions = [this]() -> std::shared_ptr<SidebarActionHandling> {
        return std::make_shared<TerminalSidebarActionHandler>(
            directory_.get(), &services_.activityLog(),
            TerminalSidebarActionHandler::defaultCredentialLoader(*directory_, *services_.sshHostTrust(),
                                                                  services_.keychain()),
            TerminalSidebarActionHandler::defaultSSHOpener(*terminalWorkspace_), terminalWorkspace_.get());
    };
    moduleSSH_ = std::make_unique<SSHServices>(services_.ssh());
    LinuxWorkspaceModuleStores moduleStores;
    moduleStores.docker = docker_.get();
    moduleStores.terminals = terminalWorkspace_.get();
    moduleStores.linuxCommands = services_.linuxExecutor();
    moduleStores.ssh = moduleSSH_.get();
    moduleStores.showTerminals = [navigation = &services_.navigation()] {
        const NavigationRoute route = NavigationRoute::terminalWorkspace();
        navigation->reveal(route);
        navigation->navigate(route);
    };
    context.linuxModuleViews = linuxWorkspaceModuleViews(moduleStores);
    if (DockerStore* docker = docker_.get()) {
        context.dockerAvailable = [docker](const QUuid& serverID) {
            return docker->snapshot(serverID).isDockerAvailable;
        };
        context.restartDockerPolling = [docker](const ManagedServer& server) {
            docker->stopPolling(server.id);
            docker->startPolling(server);
        };
    }
    {
        LinuxCredentialBroker* broker = &services_.linuxBroker();
        context.makeSFTPBrowserService = [broker] {
            return std::make_shared<LinuxFileService>([broker](ManagedServer server, std::stop_token stop) {
                return broker->connection(std::move(server), stop);
            });
        };
    }
    MainWindow::Options windowOptions;
    windowOptions.refreshAtLaunch = options_.refreshAtLaunch;
    windowOptions.monitorLinuxServers = options_.monitorLinuxServers.value_or(options_.refreshAtLaunch);
    windowOptions.refreshProxmoxClusters = options_.refreshProxmoxClusters.value_or(options_.refreshAtLaunch);
    mainWindow_ = std::make_unique<MainWindow>(std::move(context), windowOptions);
    if (options_.fixture.visualWindowWidth)
        mainWindow_->resize(int(*options_.fixture.visualWindowWidth), 700);
    // The elevation question of the run: an alert over the main window,
    // asked once per server before a login password goes to sudo.
    linuxElevationPrompt_ = std::make_unique<LinuxElevationPrompt>([this] { return mainWindow_.get(); });
    services_.linuxElevationConsent()->setPrompt(linuxElevationPrompt_->prompt());
    // A keyring locked while the program runs: the first read that finds it
    // so brings up the window's banner and its unlock.
    QPointer<MainWindow> window = mainWindow_.get();
    services_.secrets()->setLockedReadObserver([window] {
        QMetaObject::invokeMethod(
            qApp,
            [window] {
                if (window)
                    window->noteKeyringLocked();
            },
            Qt::QueuedConnection);
    });
}

void TarnwickApp::wireSheets()
{
    // The window asks for the server editor and the Proxmox credential
    // sheet; they open over it.
    connect(mainWindow_.get(), &MainWindow::addServerRequested, this, [this] { openServerEditor(std::nullopt); });
    connect(mainWindow_.get(), &MainWindow::editServerRequested, this, [this](const QUuid& serverID) {
        if (const auto server = directory_->server(serverID))
            openServerEditor(*server);
    });
    connect(mainWindow_.get(), &MainWindow::pveAuthenticationRequested, this, [this](const QUuid& serverID) {
        if (const auto server = directory_->server(serverID); server && server->kind == ServerKind::pve)
            openPVEAuthenticationSheet(*server);
    });
}

CredentialRecoveryStores TarnwickApp::credentialRecoveryStores() const
{
    return {services_.sharedKeychain(), services_.rdpCredentials(), services_.secrets(), services_.sshHostPins(),
            &services_.pvePins()};
}

std::unique_ptr<TarnwickSettingsView> TarnwickApp::makeSettingsView()
{
    SettingsPageContext context;
    context.defaults = services_.sharedDefaults();
    context.appearance = appearance_.get();
    context.alerts = &services_.alertCenter();
    context.account = personalAccount_.get();
    context.directory = directory_.get();
    context.router = settingsRouter_.get();
    context.modelSettings = &services_.modelSettings();
    context.openVaultWindow = [this] { showVaultWindow(); };
    // The security and about pages' sheets: a legal document, and the
    // credential check over the saved servers and remote desktops as
    // they are when it opens.
    TarnwickSettingsView::Sheets sheets;
    sheets.legalDocument = [](DesktopLegalDocument document, QWidget* parent) -> QDialog* {
        return new DesktopLegalDocumentView(document, parent);
    };
    sheets.credentialRecovery = [this](QWidget* parent) -> QDialog* {
        ServerDirectoryStore* directory = directory_.get();
        AIModelSettingsStore* models = &services_.modelSettings();
        const PVECertificateTrustStore* pins = &services_.pvePins();
        const auto targets = [directory, models, pins] {
            return credentialRecoveryTargets(*directory, models->profiles(), pins);
        };
        auto* sheet = new DesktopCredentialRecoveryView(targets(), credentialRecoveryStores(), parent);
        // The records as they are now, each time they change while it is open.
        const auto follow = [sheet, targets] { sheet->setTargets(targets()); };
        QObject::connect(directory, &ServerDirectoryStore::serversChanged, sheet, follow);
        QObject::connect(directory, &ServerDirectoryStore::rdpConnectionsChanged, sheet, follow);
        QObject::connect(models, &AIModelSettingsStore::profilesChanged, sheet, follow);
        return sheet;
    };
    auto view = std::make_unique<TarnwickSettingsView>(std::move(context), *settingsRouter_, std::move(sheets));
    view->setAttribute(Qt::WA_QuitOnClose, false);
    return view;
}

namespace appwindows {

void bringForward(QWidget& window)
{
    // Every window the program opens by itself opens whole on its screen.
    DesktopWindowScreenFit::install(&window);
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace appwindows

TarnwickSettingsView& TarnwickApp::showSettingsWindow()
{
    if (!settingsWindow_)
        settingsWindow_ = makeSettingsView();
    appwindows::bringForward(*settingsWindow_);
    return *settingsWindow_;
}

void TarnwickApp::wireTray()
{
    // The fleet in the tray, where the desktop has one. Without a tray the
    // program quits when its last window closes; with one it stays there.
    if (!options_.trayIcon || !MenuBarStatusTray::isAvailable())
        return;
    MenuBarStatusTray::Actions actions;
    actions.openMainWindow = [this] { raiseMainWindow(); };
    actions.quit = [] { QCoreApplication::quit(); };
    // "个人账户": the window "personal-account" on the account page.
    actions.openPersonalAccount = [this] {
        settingsRouter_->select(DesktopSettingsDestination::account);
        showPersonalAccountWindow();
    };
    tray_ = std::make_unique<MenuBarStatusTray>(*directory_, std::move(actions));
    QApplication::setQuitOnLastWindowClosed(false);
}

void TarnwickApp::shutDown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    // The window's tasks end first, then the stores write what they hold.
    if (mainWindow_)
        mainWindow_->stopBackgroundWork();
    linuxMonitoring_->historyStore().flush();
    // The conversation history: a pending delayed save is written now.
    if (aiConversations_)
        aiConversations_->flush();
    directory_->flushWrites();
    // Remembered sudo passwords do not outlive the run.
    aiRememberedElevation_->clear();
    // No pass starts after this; the sync data session is let go.
    if (personalAccount_ && personalAccount_->cloudSync()) {
        personalAccount_->cloudSync()->stop();
        personalAccount_->releaseSyncData();
    }
    // The account's requests still under way (a presence update, a device
    // list) may be answered after the program's end, when nothing is left
    // to remember what the answer said: they change nothing here then.
    if (personalAccount_ && personalAccount_->sessionService())
        personalAccount_->sessionService()->shutDown();
}

TarnwickApp::~TarnwickApp()
{
    // A making of the account service still waiting for the first frame
    // resumes, finds the program gone and ends as cancelled.
    endFirstFrameWait();
    shutDown();
    services_.sshHostTrust()->setApprovalFollowUp({});
    // Views first, then what they use: the connect flow works on the
    // terminal workspace and the directory, so it goes before them.
    tray_.reset();
    launchWork_.cancel();
    services_.modelSettings().setOfficialTokenProvider({});
    vaultWindow_.reset();
    personalAccountWindow_.reset();
    settingsWindow_.reset();
    services_.linuxElevationConsent()->setPrompt({});
    services_.secrets()->setLockedReadObserver({});
    linuxElevationPrompt_.reset();
    mainWindow_.reset();
    delete terminalFlow_;
    terminalFlow_ = nullptr;
    terminalWindows_.reset();
    rdpGuestEditor_.reset();
    remoteDesktopWindows_.reset();
    pveConsoleServices_.reset();
    // The coordinator before the stores it drives; work still running ends
    // quietly when it resumes.
    linuxCoordinator_.reset();
    docker_.reset();
    linuxTargets_.reset();
    linuxWorkspace_.reset();
    linuxMonitoring_.reset();
    if (DesktopAppearance::current() == appearance_.get())
        DesktopAppearance::setCurrent(nullptr);
}

void TarnwickApp::showMainWindow()
{
    mainWindow_->show();
}

void TarnwickApp::raiseMainWindow()
{
    qCInfo(lcApp) << "Bringing the main window forward";
    mainWindow_->setWindowState((mainWindow_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

} // namespace tw
