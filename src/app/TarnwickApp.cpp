#include "app/TarnwickApp.h"

#include "app/AppCloudHostKeyPins.h"
#include "app/AppGuestSnapshot.h"

#include "account/DesktopAccountLifecycleHooks.h"
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopOfficialAISignInSheet.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionReconciler.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/actions/AIBootTimer.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/context/AIDeviceContextBuilder.h"
#include "ai/context/AIDeviceReadContext.h"
#include "ai/context/AILiveCatalogEntries.h"
#include "ai/context/AILiveDeviceContext.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelProbes.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/gateway/AIOpsActionTools.h"
#include "ai/gateway/AIOpsReadToolGateway.h"
#include "ai/agent/AIOpsBundledRuntimeProvider.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/storage/AIOpsFiles.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AIPVEReads.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIResourceAssociationView.h"
#include "ai/views/CommandAssistantView.h"
#include "ai/scope/AIResourceAssociationStore.h"
#include "app/UserActionRouting.h"

#include "design/DesktopAppearance.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "cloud/CloudError.h"
#include "cloud/DesktopCloudSession.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "foundation/SettingsStore.h"
#include "inventory/EndpointReachabilityTest.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/files/LinuxFileService.h"
#include "linux/views/LinuxElevationPrompt.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/PVECertificatePinRetention.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEConsoleWindow.h"
#include "rdp/RemoteDesktopFeatureSwitches.h"
#include "rdp/views/RDPGuestEditorPresenter.h"
#include "rdp/views/RDPRemoteDesktopConsoleView.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVEMonitoringHistoryStore.h"
#include "pve/views/PVEAuthenticationSheet.h"
#include "rdp/views/ServerEditorSheet.h"
#include "shell/AssistantTaskLaunches.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SettingsRouter.h"
#include "shell/ShellCommandNotifications.h"
#include "shell/TerminalSidebarActionHandler.h"
#include "shell/views/LinuxWorkspaceModules.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/MainWindow.h"
#include "shell/views/MenuBarStatusTray.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/TarnwickCommands.h"
#include "shell/views/CredentialRecoveryView.h"
#include "shell/views/settings/LegalDocumentView.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/source/DesktopCloudSyncSource.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalWindowController.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QTimer>
#include <QToolBar>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>

namespace tw {

namespace {

// One read over the assistant's read runner, which the read holds for as
// long as it runs.
QCoro::Task<AIRemoteReadOutput> readOverRunner(std::shared_ptr<const AISSHCommandRunner> runner, QString command,
                                               AIDeviceOwner owner, double seconds, qint64 maxBytes,
                                               std::stop_token stop)
{
    QCoro::Task<AIRemoteReadOutput> reading =
        runner->readRemote(std::move(command), std::move(owner), seconds, maxBytes, stop);
    co_return co_await std::move(reading);
}

// The raw answer of one of the assistant's Proxmox reads through the
// cluster store's signed-in client.
QCoro::Task<QByteArray> fetchForAssistant(QPointer<PVEClusterStore> clusters, ManagedServer server,
                                          PVEEndpoint endpoint, std::stop_token stop)
{
    if (!clusters)
        throw CancellationError();
    QCoro::Task<QByteArray> reading = clusters->readForAssistant(std::move(server), std::move(endpoint), stop);
    co_return co_await std::move(reading);
}

// Deletes the secrets of a removed server; a failure is logged, the server is
// gone either way. Holds the keychain until done.
QCoro::Task<void> deleteCredentialsOfRemovedServer(std::shared_ptr<KeychainManager> keychain, QUuid serverID)
{
    try {
        co_await keychain->deleteAllCredentials(uuidText(serverID));
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "Deleting the credentials of a removed server failed:" << userMessageOf(error);
    }
}


// One approved run on the executor's queue; the executor stores its receipt,
// which the approval views show, and the receipt goes to the conversation
// that proposed the action. The typed sudo password goes to the executor
// and the secret it came in is wiped here. The task is let go: it runs on
// by itself.
QCoro::Task<> awaitApprovedAction(AIActionExecutor& executor, AIActionExecutionTicket ticket,
                                  std::optional<QString> password, bool remember,
                                  QPointer<AIOpsConversationStore> conversations)
{
    const AIActionReceipt receipt = co_await executor.execute(std::move(ticket), std::move(password), remember);
    if (conversations)
        conversations->deliverActionReceipts(receipt);
}

void runApprovedAction(AIActionExecutor& executor, AIActionExecutionTicket ticket,
                       std::optional<WipeableSecret> secret, bool remember,
                       QPointer<AIOpsConversationStore> conversations)
{
    std::optional<QString> password;
    if (secret) {
        password = QString::fromUtf8(secret->c_str());
        secret->wipe();
    }
    awaitApprovedAction(executor, std::move(ticket), std::move(password), remember, std::move(conversations));
}


// The secrets the program holds for a turn on these devices: the
// conversation's remembered sudo password of each selected server, and the
// password of a server whose login the broker holds now (none is fetched for
// this). Nothing is kept after the turn's redactor took them.
QCoro::Task<QStringList> heldTurnSecrets(AIRememberedElevationStore* remembered, LinuxCredentialBroker* broker,
                                         ServerDirectoryStore* directory, QUuid sessionID,
                                         std::vector<AIDeviceCatalogEntry> entries, QString modelFingerprint)
{
    QStringList secrets;
    QSet<QUuid> servers;
    for (const AIDeviceCatalogEntry& entry : entries) {
        const AIActionAuthenticationScope scope{sessionID, entry.ownerServerID, entry.connectionFingerprint,
                                                modelFingerprint};
        if (std::optional<WipeableSecret> password = remembered->password(scope))
            secrets.append(QString::fromUtf8(password->c_str()));
        servers.insert(entry.ownerServerID);
    }
    for (const QUuid& id : servers) {
        const std::optional<ManagedServer> server = directory->server(id);
        if (!server || !broker->hasCachedConnection(id))
            continue;
        try {
            QCoro::Task<LinuxCommandConnection> cached = broker->connection(*server);
            const LinuxCommandConnection connection = co_await std::move(cached);
            secrets.append(connection.password);
        } catch (const std::exception&) {
            // A login that went meanwhile holds no secret for the turn.
        }
    }
    co_return secrets;
}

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

void TarnwickApp::wireAccount()
{
    // The account service's factory, before the personal account store that
    // calls it. Nothing is made or sent here: the launch task (at the main
    // window's first show) prepares the service and restores a remembered
    // session; the keyring is read on workers and the requests are Qt's.
    account_ = std::make_unique<AppAccountService>(services_.secrets(), options_.account,
                                                   services_.cloudHostKeyPins());
    // Without an account service the official model cannot be used: the
    // assistant never starts on it.
    try {
        services_.modelSettings().setOfficialModelUsable(account_->isAvailable());
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "the model choice could not be kept:" << error.what();
    }
}

QCoro::Task<bool> TarnwickApp::hasRememberedAccountSession()
{
    return account_->hasRememberedAccountSession();
}

DesktopCloudSession* TarnwickApp::accountSession() const
{
    return dynamic_cast<DesktopCloudSession*>(personalAccount_->sessionService().get());
}

void TarnwickApp::wireAccountViews()
{
    // The main window's content behind the workspace gate, with the account
    // column; the account card at the foot of the sidebar; the terminal and
    // remote-desktop windows each behind a gate of their own (no column).
    const auto openAccountSettings = [this] {
        settingsRouter_->select(DesktopSettingsDestination::account);
        showPersonalAccountWindow();
    };
    const auto makeCard = [this](QWidget* parent) -> QWidget* {
        return new DesktopSidebarAccountCard(*personalAccount_, *settingsRouter_,
                                             [this] { showPersonalAccountWindow(); }, parent);
    };
    mainWindow_->sidebar()->setAccountCard(makeCard(nullptr));
    QWidget* content = mainWindow_->takeCentralWidget();
    mainWindowGate_ = new DesktopAccountWorkspaceGate(*personalAccount_, content, {makeCard, openAccountSettings});
    mainWindow_->setCentralWidget(mainWindowGate_);
    // The toolbar's commands act on the workspace: they rest with it. A
    // window not on screen (the restore at launch runs before the first
    // show) takes the toolbar's state when it is shown: greying a whole
    // toolbar out and in again costs every button a change of state, and
    // nobody sees a hidden one.
    if (auto* toolbar = mainWindow_->findChild<QToolBar*>(QStringLiteral("mainToolbar"))) {
        mainToolbar_ = toolbar;
        toolbar->setEnabled(mainWindowGate_->showsContent());
        connect(mainWindowGate_, &DesktopAccountWorkspaceGate::contentShownChanged, toolbar, [this](bool shown) {
            if (mainWindow_->isVisible())
                mainToolbar_->setEnabled(shown);
        });
    }
    const auto frame = [this, openAccountSettings](QWidget* window) -> QWidget* {
        return new DesktopAccountWorkspaceGate(*personalAccount_, window, {{}, openAccountSettings});
    };
    terminalWindows_->setWindowFrame(frame);
    remoteDesktopWindows_->setWindowFrame(frame);

    // The launch task and the foreground follow the main window's first
    // show.
    mainWindow_->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        personalAccount_->setForeground(state == Qt::ApplicationActive);
    });
}

void TarnwickApp::followApplicationState()
{
    personalAccount_->setForeground(QGuiApplication::applicationState() == Qt::ApplicationActive);
}

void TarnwickApp::startAtLaunch()
{
    if (launchStarted_)
        return;
    launchStarted_ = true;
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

QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> TarnwickApp::makeAccountService()
{
    // Making the service opens its loopback listener and starts the
    // transport's thread and the first requests, with their work on workers
    // and in the service's peers; none of it is in the window's first frame,
    // which says the service is being connected, and all of it would compete
    // with that frame for the processor.
    if (const std::shared_ptr<Completion<>> frame = pendingFirstFrame()) {
        const QPointer<TarnwickApp> self(this);
        Completion<>::Awaiter waiting{frame};
        co_await waiting;
        if (!self)
            throw CancellationError();
    }
    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> making = account_->makeService();
    co_return co_await std::move(making);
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

void TarnwickApp::wireDirectory()
{
    // The server directory, with its own runtime store and the TCP probe.
    directory_ = std::make_unique<ServerDirectoryStore>(
        services_.defaults(), nullptr,
        [](ManagedServer server) { return EndpointReachabilityTest::test(std::move(server)); });
    directory_->setServerRemovalHandler([this](const QUuid& serverID) {
        deleteCredentialsOfRemovedServer(services_.sharedKeychain(), serverID);
    });
    // The Proxmox certificate pins live and go with their servers' records.
    keepPVECertificatePinsWithTheirServers(services_.pvePins(), *directory_);
}

void TarnwickApp::wireTerminalWorkspace()
{
    // The terminal workspace restores its tabs and recents from the defaults.
    terminalWorkspace_ = std::make_unique<TerminalWorkspaceStore>(services_.defaults(), services_.terminalTransports());
}

void TarnwickApp::wireProxmox()
{
    // The credential broker (records checked against the directory) and the
    // one cluster store, which follows the directory's connection changes
    // and records its actions in the activity log.
    pveBroker_ = std::make_unique<PVECredentialBroker>(
        services_.keychain(), services_.pvePins(),
        [directory = directory_.get()](const ManagedServer& server) { return directory->isCurrent(server); });
    pveClusters_ = std::make_unique<PVEClusterStore>(*pveBroker_, services_.pvePins(), directory_.get(),
                                                     &services_.activityLog(),
                                                     options_.pveHistoryFile.value_or(
                                                         PVEMonitoringHistoryStore::defaultFilePath()));
}

void TarnwickApp::wireLinux()
{
    // The monitoring store (which owns the history file, read and saved on
    // its own worker, flushed at quit; each new sample goes to the alert
    // center), the workspace store over it (the process and systemd
    // services, each over an executor of its own, asking the one elevation
    // consent before sudo; the SFTP file service; its actions recorded in
    // the activity log), and the refresh targets over both.
    LinuxMonitoringStore::Services monitoring;
    monitoring.executor = services_.linuxExecutor();
    monitoring.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(options_.monitoringHistoryFile);
    monitoring.pinCache = services_.hostPinCache();
    monitoring.broker = &services_.linuxBroker();
    monitoring.alerts = &services_.alertCenter();
    LinuxMonitoringStore::Options monitoringOptions;
    monitoringOptions.fixtureRun = options_.fixture.fixtureMode;
    linuxMonitoring_ = std::make_unique<LinuxMonitoringStore>(std::move(monitoring), monitoringOptions);

    LinuxServerWorkspaceCollaborators workspace;
    workspace.monitoring = linuxMonitoring_.get();
    workspace.processService = services_.linuxProcessService();
    workspace.systemdService = services_.linuxSystemdService();
    workspace.fileService = services_.linuxFileService();
    workspace.fileDefaults = services_.sharedDefaults();
    workspace.activityRecorder = &services_.activityLog();
    linuxWorkspace_ = std::make_unique<LinuxServerWorkspaceStore>(std::move(workspace));

    linuxTargets_ = std::make_unique<LinuxStoreRefreshTargets>(*linuxMonitoring_, *linuxWorkspace_, *directory_);
}

void TarnwickApp::wireDocker()
{
    // One store per run, its connections from the services' one credential
    // broker, its container actions recorded in the one activity log; the
    // overview's first Docker load goes through it, and the application's
    // activation stands in for the window's phase.
    LinuxCredentialBroker* broker = &services_.linuxBroker();
    docker_ = std::make_unique<DockerStore>(
        services_.dockerService(),
        [broker](ManagedServer server, std::stop_token stop) -> QCoro::Task<DockerConnection> {
            QCoro::Task<LinuxCommandConnection> asking = broker->connection(std::move(server), stop);
            co_return co_await std::move(asking);
        },
        &services_.activityLog());
    connect(qApp, &QGuiApplication::applicationStateChanged, docker_.get(), [this](Qt::ApplicationState state) {
        docker_->setWindowIsActive(state == Qt::ApplicationActive);
    });
}

void TarnwickApp::wireAssistant()
{
    // One read source over the stores made above, one catalog whose loader
    // lists what they hold (it fails while the directory is not
    // authoritative), one store of each conversation's read grant.
    aiReadSource_ = std::make_unique<AIOpsStoreReadSource>(AIOpsStoreReadSource::Stores{
        .directory = *directory_,
        .pve = *pveClusters_,
        .docker = *docker_,
        .linuxWorkspace = *linuxWorkspace_,
        .pins = services_.pvePins(),
        .revisions = services_.keychain().revisionStore(),
    });
    aiCatalog_ = std::make_unique<AIDeviceCatalog>(
        [source = aiReadSource_.get()] { return makeAIOpsCachedReadBridge(*source); });
    aiReadGrants_ = std::make_unique<AIReadGrantStore>();
    // The user's explicit guest-to-SSH links, read from their file now.
    aiAssociations_ = std::make_unique<AIResourceAssociationStore>(options_.associationsFile);
    // Docker samples: taken over the Docker store's connection, checked
    // against the directory, with the active model's key removed from them.
    aiDockerSampler_ = std::make_unique<AIDockerSampler>(
        *directory_, *docker_, [settings = &services_.modelSettings()] { return settings->activeCredentials(); });
    aiContextBuilder_ =
        std::make_unique<AIDeviceContextBuilder>(*aiCatalog_, AILiveDeviceContextMaker(*aiReadSource_));

    // The device read service: owners from the directory's records, the
    // cached context of one asset through the envelope builder, remote reads
    // over the broker's login of the server (the one monitoring uses: the
    // stored credential and the approved host key only, checked again by
    // the session pool before every command) on the shared session, and the
    // Proxmox reads through the cluster store's signed-in client.
    ServerDirectoryStore* directory = directory_.get();
    auto lookup = [directory](const QUuid& id) { return directory->server(id); };
    aiCommandRunner_ = std::make_shared<AISSHCommandRunner>(
        lookup, AISSHCommandRunner::brokerGate(services_.linuxBroker()), services_.sshSessions());
    AIDeviceReadService::Operations reads;
    reads.server = [lookup](const QUuid& id) { return deviceOwner(id, lookup); };
    reads.context = [builder = aiContextBuilder_.get()](const AIDeviceCatalogEntry& entry) {
        return deviceReadContext(*builder, entry);
    };
    reads.remote = [runner = std::shared_ptr<const AISSHCommandRunner>(aiCommandRunner_)](
                       QString command, AIDeviceOwner owner, double seconds, qint64 maxBytes, std::stop_token stop) {
        return readOverRunner(runner, std::move(command), std::move(owner), seconds, maxBytes, stop);
    };
    reads.pve = [lookup, source = aiReadSource_.get(), clusters = QPointer<PVEClusterStore>(pveClusters_.get())](
                    AIDeviceCatalogEntry entry, AIDeviceReadTool tool, std::stop_token stop) {
        const std::optional<ManagedServer> server = lookup(entry.ownerServerID);
        if (!server)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
        AIPVEFetch fetch = [clusters](ManagedServer owner, PVEEndpoint endpoint, std::stop_token token) {
            return fetchForAssistant(clusters, std::move(owner), std::move(endpoint), token);
        };
        return readPVEForAssistant(std::move(fetch), std::move(entry), *server,
                                   source->connectionFingerprint(*server), tool, stop);
    };
    aiReadService_ = std::make_unique<AIDeviceReadService>(*aiCatalog_, std::move(reads));

    // The one action repository over that catalog and grant store; its
    // store (every history page is checked) is read on a worker. A change
    // of a conversation's tier or the end of its pending work forgets the
    // conversation's remembered sudo passwords.
    aiRememberedElevation_ = std::make_unique<AIRememberedElevationStore>();
    aiActions_ = std::make_unique<AIActionRepository>(AIActionRepository::Deferred{}, options_.actionsFile, *aiCatalog_,
                                                      *aiReadGrants_);
    aiActions_->onInvalidateLocalAuthentication = [remembered = aiRememberedElevation_.get()](const QUuid& session) {
        remembered->forgetSession(session);
    };
    aiActions_->startLoading();

    // The one action executor: the target's state read through the device
    // read service (before a command, on the command's own channel, in the
    // same remote invocation), commands through the same runner (the login's own
    // rights, `sudo -n`, or a typed sudo password on sudo's standard input),
    // owners from the directory; its runs are queued one after another.
    // Each command's run is bracketed by the executor's check on the UI
    // thread: before anything is sent, and again once the run completed
    // (then a failed check withholds the result; the command has run).
    AIActionExecutor::Collaborators actions;
    actions.server = [lookup](const QUuid& id) { return deviceOwner(id, lookup); };
    actions.read = actionTargetRead(*aiReadService_);
    actions.prepareRead = actionTargetPreparedRead(*aiReadService_);
    actions.remote = checkedActionRemote(actionRemote(aiCommandRunner_));
    actions.elevatedRemote = checkedElevatedActionRemote(elevatedActionRemote(aiCommandRunner_));
    actions.checksBeforeCommand = checkedSSHRunnerChecksBeforeCommand;
    aiActionExecutor_ = std::make_unique<AIActionExecutor>(*aiActions_, *aiRememberedElevation_, std::move(actions));
    // The one coordinator of model turns; each turn checks its grant against
    // the grant store above.
    aiConversationCoordinator_ = std::make_unique<AIOpsConversationCoordinator>(*aiReadGrants_);
    // The one tool gateway of model turns: read tools through the device
    // read service, the action tools over the repository; an action that the
    // turn's own tier approves runs through the executor.
    aiActionTools_ = std::make_unique<AIOpsActionTools>(
        *aiCatalog_, *aiReadService_, *aiActions_,
        [executor = aiActionExecutor_.get()](AIActionExecutionTicket ticket) { return executor->execute(std::move(ticket)); });
    aiToolGateway_ = std::make_shared<AIOpsToolGateway>(*aiCatalog_, *aiReadService_);
    aiToolGateway_->setActionTools(aiActionTools_.get());
    // The read-only re-check of an unknown outcome, through the executor's
    // verification.
    aiReconciler_ = std::make_unique<AIActionReconciler>(
        *aiActions_, *aiCatalog_,
        [executor = aiActionExecutor_.get()](AIActionProposal proposal, AIReadGrant grant, bool reconciling) {
            return executor->verifyRunningState(std::move(proposal), std::move(grant), reconciling);
        });
    // What the approval views decide with: the repository's records, its
    // approvals and rejections; an approved ticket runs on the executor's
    // queue (its receipt is stored there), a recheck through the reconciler.
    aiApprovals_ = std::make_unique<AIRepositoryApprovalDecisions>(*aiActions_, *aiRememberedElevation_);
    aiApprovals_->setRun([this](AIActionExecutionTicket ticket, std::optional<WipeableSecret> password,
                                bool remember) {
        runApprovedAction(*aiActionExecutor_, std::move(ticket), std::move(password), remember,
                          QPointer<AIOpsConversationStore>(aiConversations_.get()));
    });
    aiApprovals_->setReconcile(
        [reconciler = aiReconciler_.get()](QUuid proposalID) { return reconciler->reconcile(proposalID); });
    // One notice of wall-clock changes for every approval clock.
    aiWallClock_ = std::make_unique<AIWallClockWatcher>();

    // The conversation store over all of the above.
    wireConversations();

    // The bounded read access of the agent runtime path: reads answered from
    // the stores through a bridge over the same read source, 4,096 bytes a
    // request and 32,768 a result. It is made here, after the turn's
    // gateway, where the conversation stack will come before it.
    aiReadToolGateway_ = std::make_unique<AIOpsReadToolGateway>(
        AIOpsCachedReadBridge(*aiReadSource_), AIOpsReadToolGateway::defaultMaximumRequestBytes,
        AIOpsReadToolGateway::defaultMaximumResultBytes);
    // The agent workspace's read service over it, then the packaged agent
    // runtime's availability: the bundle check runs here, once per process
    // (without a runtime packaged in this build it reads nothing).
    aiAgentReadService_ = std::make_unique<AIOpsUnixReadToolService>(*aiReadToolGateway_);
    aiAgentRuntimeAvailable_ = AIOpsBundledRuntimeProvider::isOfficialRuntimeAvailable();

    // The investigation records beside the agent session journals; nothing
    // touches the disk until it is used.
    aiInvestigations_ = std::make_unique<AIOpsInvestigationRepository>(
        options_.investigationsDirectory.value_or(AIOpsInvestigationRepository::defaultDirectory()));
    // The agent workspace over the investigations' folder (records and
    // session journals side by side). No agent runtime is started by the
    // program: the store lists and opens earlier agent investigations
    // read-only.
    aiAgentWorkspace_ = std::make_unique<AIOpsAgentWorkspaceStore>(aiAgentRuntimeAvailable_, aiInvestigations_->directory(),
                                                                   aiAgentReadService_.get());

    // The older chat history: read once (at most 8 MiB) on the store's own
    // worker, which the store starts here, kept for the workspace, written
    // only when one of its conversations is renamed or deleted.
    aiLegacyConversations_ = std::make_unique<AIConversationStore>(
        std::make_shared<FileAIConversationPersistence>(options_.legacyConversationsFile));
}

void TarnwickApp::wireConversations()
{
    // The one conversation store over the history file (its read starts
    // here, on the store's writer thread), the
    // coordinator, the turn's tool gateway, the grants and the action
    // repository; the model, its key and its tool probe from the model
    // settings; a selection's device context through the envelope builder
    // (without observations). A turn's redactor also knows the secrets the
    // program holds for it: the conversation's remembered sudo passwords on
    // the selected servers and the cached login of those servers.
    AIModelSettingsStore* settings = &services_.modelSettings();
    AIOpsConversationStore::Collaborators store;
    // The archive of the operations tasks that left a conversation's saved
    // list, beside the history file: one object, used through the
    // repository, which serialises every use of it.
    aiTaskArchive_ = std::make_shared<AIOpsTaskArchiveRepository>(AIOpsTaskArchiveRepository::directoryForHistoryFile(
        options_.conversationHistoryFile.value_or(AIOpsConversationRepository::defaultFilePath())));
    store.repository = std::make_shared<AIOpsConversationRepository>(options_.conversationHistoryFile, aiTaskArchive_);
    store.catalog = aiCatalog_.get();
    store.grants = aiReadGrants_.get();
    store.coordinator = aiConversationCoordinator_.get();
    store.actions = aiActions_.get();
    store.gateway = aiToolGateway_;
    store.profile = [settings] { return settings->activeConfiguration(); };
    store.key = [settings](AIModelConfiguration profile) { return settings->apiKey(std::move(profile)); };
    store.heldSecrets = [remembered = aiRememberedElevation_.get(), broker = &services_.linuxBroker(),
                         directory = directory_.get()](QUuid sessionID, std::vector<AIDeviceCatalogEntry> entries,
                                                       QString modelFingerprint) {
        return heldTurnSecrets(remembered, broker, directory, sessionID, std::move(entries),
                               std::move(modelFingerprint));
    };
    store.context = [builder = aiContextBuilder_.get()](const AIDeviceSelection& selection) {
        return QString::fromUtf8(
            builder->makeEnvelope(selection, AIDeviceContextBuilder::selectionContextBudget, false).encodedJSON());
    };
    store.automaticReads = [settings] { return settings->automaticDeviceReads(); };
    store.verifyTools = [](AIModelConfiguration profile, QString key, std::shared_ptr<AIOpsModelServing> client) {
        return verifyModelToolCalling(std::move(profile), std::move(key), std::move(client));
    };
    store.recordVerification = [settings](const AIModelToolVerification& verification, const QUuid& profileID) {
        settings->recordToolVerification(verification, profileID);
    };
    store.client = [](const AIModelConfiguration& profile) { return std::make_shared<AIOpsModelClient>(profile); };
    aiConversations_ = std::make_unique<AIOpsConversationStore>(std::move(store));
    // The tasks follow the action records whenever they change; a recheck's
    // receipt goes to the conversation that owns the action.
    AIOpsConversationStore* conversations = aiConversations_.get();
    aiApprovals_->setDeliverReceipt(
        [conversations](const AIActionReceipt& receipt) { conversations->deliverActionReceipts(receipt); });
    // The approval history names the conversation each record came from.
    aiApprovals_->setSessionTitle([conversations](const QUuid& sessionID) -> std::optional<QString> {
        if (const AIOpsConversationSession* session = conversations->session(sessionID))
            return session->title;
        return std::nullopt;
    });
    connect(aiActions_.get(), &AIActionRepository::activeRecordsChanged, conversations,
            [conversations] { conversations->syncActionRecords(true); });
    connect(aiActions_.get(), &AIActionRepository::recentHistoryChanged, conversations,
            [conversations] { conversations->syncActionRecords(true); });
}

std::unique_ptr<AIApprovalTimeSource> TarnwickApp::makeApprovalTimeSource() const
{
    return std::make_unique<AISystemApprovalTimeSource>(*aiWallClock_);
}

void TarnwickApp::wireLinuxCoordinator()
{
    // Drives the Linux stores and the Docker store over the same broker
    // (shared by reference: back-off and cached connections are one per
    // server for collections and collector scripts alike).
    LinuxMonitoringCoordinator::Collaborators coordinator;
    coordinator.docker = docker_.get();
    coordinator.broker = &services_.linuxBroker();
    coordinator.directory = directory_.get();
    coordinator.targets = linuxTargets_.get();
    linuxCoordinator_ = std::make_unique<LinuxMonitoringCoordinator>(std::move(coordinator));
}

void TarnwickApp::wireUserActions()
{
    // The user's actions on a server (a retry, a refresh, a saved credential,
    // an approved host key) lift what holds its failure back.
    routeUserActions(*directory_, services_.linuxBroker(), docker_.get(), this);
    services_.sshHostTrust()->setApprovalFollowUp(
        hostKeyApprovalFollowUp(directory_.get(), services_.sharedKeychain()));
}

void TarnwickApp::wireRemoteDesktops()
{
    // The remote-desktop windows (RDP desktops and Proxmox consoles, one per
    // route) and the editor a guest's page opens for its desktop.
    RemoteDesktopWindowServices windows;
    windows.directory = directory_.get();
    windows.clusters = pveClusters_.get();
    windows.makeRDPConsole = makeRDPConsoleMaker(*directory_, services_.rdpCredentials(), services_.rdpTeardownQueue());
    // A guest's console window: the switches are read each time one opens.
    pveConsoleServices_ = std::make_unique<PVEConsoleWindowServices>(PVEConsoleWindowServices{
        *directory_, *pveClusters_, services_.pvePins(),
        [defaults = services_.sharedDefaults()] { return RemoteDesktopFeatureSwitches::pveDirectNoVNC(*defaults); },
        [defaults = services_.sharedDefaults()] {
            return RemoteDesktopFeatureSwitches::pveOfficialConsoleFallback(*defaults);
        }});
    windows.makePVEConsole = [services = pveConsoleServices_.get()](const QUuid& serverID, const QString& instanceID,
                                                                   QWidget* parent) {
        return makePVEConsoleWindowContent(serverID, instanceID, *services, parent);
    };
    remoteDesktopWindows_ = std::make_unique<RemoteDesktopWindowController>(std::move(windows));
    rdpGuestEditor_ = std::make_unique<RDPGuestEditorPresenter>(*directory_, services_.rdpCredentials());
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

AIAssistantWorkspaceView* TarnwickApp::makeAssistantWorkspace(QWidget* parent)
{
    AIAssistantWorkspaceInputs in;
    in.conversation = aiLegacyConversations_.get();
    in.agentWorkspace = aiAgentWorkspace_.get();
    in.operations = aiConversations_.get();
    in.catalog = aiCatalog_.get();
    in.actions = aiActions_.get();
    in.actionExecutor = aiActionExecutor_.get();
    in.modelSettings = &services_.modelSettings();
    in.stores = aiReadSource_.get();
    in.defaults = &services_.defaults();
    NavigationCoordinator* navigation = &services_.navigation();
    in.onOpenSource = [navigation](const AIOpsAssetRoute& route) {
        switch (route.page) {
        case AIOpsAssetRoute::Page::linuxServer:
            navigation->navigate(NavigationRoute::linuxServer(route.serverID));
            break;
        case AIOpsAssetRoute::Page::linuxServices:
            navigation->navigate(NavigationRoute::linuxServices(route.serverID));
            break;
        case AIOpsAssetRoute::Page::linuxDocker:
            navigation->navigate(NavigationRoute::linuxDocker(route.serverID));
            break;
        case AIOpsAssetRoute::Page::pveCluster:
            navigation->navigate(NavigationRoute::pveCluster(route.serverID));
            break;
        }
    };
    in.onResourceSearch = [this] {
        if (mainWindow_)
            mainWindow_->openGlobalSearch();
    };
    in.onManageAssociations = [this] { openResourceAssociations(); };
    in.onOpenSettings = [this] {
        settingsRouter_->select(DesktopSettingsDestination::models);
        showSettingsWindow();
    };
    // The official model asks for the personal account: signed in and
    // unlocked.
    in.officialAccountReady = [this] {
        return personalAccount_
            && personalAccount_->authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    };
    AIAssistantWorkspaceView::Services services;
    services.decisions = aiApprovals_.get();
    services.timeSources = [this] { return makeApprovalTimeSource(); };
    // The official model's sign-in: the sheet over this workspace.
    auto host = std::make_shared<QPointer<QWidget>>();
    services.onOfficialSignIn = [this, host] { openOfficialSignIn(*host); };
    auto* view = new AIAssistantWorkspaceView(std::move(in), std::move(services), parent);
    *host = view;
    return view;
}

void TarnwickApp::wireTerminalFlow()
{
    // Terminals also open from the terminal home; an opened session brings
    // the terminal workspace forward.
    TerminalWorkspaceView* terminalPage = mainWindow_->terminalPage();
    terminalFlow_ = new TerminalConnectFlow(*terminalWorkspace_, directory_.get(), services_.ssh(), this);
    auto* terminalHome = new TerminalHomeView(*terminalWorkspace_, directory_.get(), *terminalFlow_);
    // "打开 SFTP" on a Linux server's card opens that server's files page.
    terminalHome->setSFTPOpener([this](const ManagedServer& server) {
        if (mainWindow_)
            mainWindow_->openRoute(NavigationRoute::linuxFiles(server.id));
    });
    terminalPage->setHomeView(terminalHome);
    terminalPage->setReconnectHandler([this, terminalPage](const std::shared_ptr<TerminalSession>& session) {
        terminalFlow_->reconnect(terminalPage, *session);
    });
    terminalFlow_->setPVEShellConnector(
        [clusters = QPointer<PVEClusterStore>(pveClusters_.get())](ManagedServer server,
                                                                   QString node) -> QCoro::Task<PVEShellConnectionInfo> {
            if (!clusters)
                throw CancellationError();
            co_return co_await clusters->makeShellConnection(std::move(node), std::move(server));
        });
    // "命令助手" of the terminal page, with the selected terminal's context.
    terminalPage->setCommandAssistantOpener(
        [this](std::optional<AITerminalContext> context) { openCommandAssistant(std::move(context)); });
    connect(terminalFlow_, &TerminalConnectFlow::sessionOpened, this,
            [this] { services_.navigation().navigate(NavigationRoute::terminalWorkspace()); });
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

void TarnwickApp::wireSettings()
{
    // The settings window's router and the account state it reads; the
    // window itself is made when first opened ("设置…" in the main window's
    // menu, Ctrl+, or the tray's "个人账户") and reopened after that.
    settingsRouter_ = std::make_unique<DesktopSettingsRouter>();
    // The one guard of the local workspace around account changes, after
    // every store its hooks reach: a suspension stops the assistant's turn,
    // terminal connections, Docker polling, the conversations' grants,
    // pending proposals and remembered sudo passwords and resets the agent
    // workspace; reopening the guest workspace allows terminals again.
    accountWorkspace_ = std::make_unique<DesktopAccountWorkspaceCoordinator>(makeDesktopAccountLifecycleHooks({
        .conversations = *aiLegacyConversations_,
        .assistant = *aiConversations_,
        .terminals = *terminalWorkspace_,
        .directory = *directory_,
        .docker = *docker_,
        .grants = *aiReadGrants_,
        .actions = *aiActions_,
        .executor = *aiActionExecutor_,
        .agentWorkspace = *aiAgentWorkspace_,
    }));
    // The store's account service is made on demand by the account
    // service's factory (none without a deployment: the account then reads
    // as unavailable), and the launch asks the keyring whether a session is
    // remembered.
    DesktopPersonalAccountStore::Options accountOptions;
    if (account_->isAvailable()) {
        accountOptions.makeService = [this] { return makeAccountService(); };
        accountOptions.hasRememberedAccountSession = [this] { return account_->hasRememberedAccountSession(); };
    }
    // The vault window's session: the one the signed-in account's
    // coordinator hands out (tests may put their own in its place).
    accountOptions.vaultSession = options_.vaultSession
        ? options_.vaultSession
        : [](DesktopAccountCoordinator& coordinator) { return coordinator.vaultSession(); };
    // The data preview's guest data: this computer's settings values and
    // history files as they would move into the account, read only while
    // the workspace is suspended for the comparison.
    accountOptions.guestSnapshot = makeAppGuestSnapshot({
        .legacy = aiLegacyConversations_->persistence(),
        .operationsFile = options_.conversationHistoryFile.value_or(AIOpsConversationRepository::defaultFilePath()),
        .workspace = accountWorkspace_.get(),
        .catalog = aiCatalog_.get(),
        .assistant = aiConversations_.get(),
        .defaults = &services_.defaults(),
        .directory = directory_.get(),
    });
    personalAccount_ = std::make_unique<DesktopPersonalAccountStore>(*accountWorkspace_, std::move(accountOptions));
    settingsAction_ = installSettingsMenuAction(*mainWindow_);
    connect(settingsAction_, &QAction::triggered, this, [this] { showSettingsWindow(); });

    // The menus follow whether the local workspace is open.
    auto followWorkspace = [this] {
        const bool open = personalAccount_->workspaceOpen();
        mainWindow_->commands()->setWorkspaceAllowed(open);
        if (tray_)
            tray_->setWorkspaceAllowed(open);
    };
    connect(personalAccount_.get(), &DesktopPersonalAccountStore::changed, this, followWorkspace);
}

void TarnwickApp::wireSync()
{
    // The one sync coordinator, held by the personal account store: each
    // pass takes the store's data session for sync (through the account
    // service, never the session boundary) and the signed-in account's ID,
    // and works on the directory with the keyring, the model settings and
    // the conversation store; the texts that leave this computer pass the
    // shared redaction rules (no secrets of a turn are known here). The
    // ledger and its key live in the program's settings and keyring.
    const QPointer<DesktopPersonalAccountStore> store(personalAccount_.get());
    CloudSyncRemotePreparation prepare =
        makeSyncRemote([store]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
            if (!store)
                throw CloudError::notAuthenticated();
            co_return co_await store->dataSessionForSync();
        });
    CloudSyncCoordinator::AccountID accountID = [store]() -> std::optional<QString> {
        return store ? store->syncAccountID() : std::nullopt;
    };
    auto source = std::make_shared<DesktopCloudSyncSource>(*directory_, services_.sharedKeychain(),
                                                           services_.pvePins(), services_.modelSettings(),
                                                           *aiConversations_, AIDataRedactor());
    // A Proxmox credential refused earlier is tried again once a synced one
    // replaced it.
    source->setSecretStoredHandler([broker = pveBroker_.get(), alive = std::weak_ptr<int>(pveBrokerAlive_)](
                                       const QUuid& serverID) {
        if (!alive.expired())
            broker->forget(serverID);
    });
    personalAccount_->setCloudSync(std::make_shared<CloudSyncCoordinator>(
        std::move(prepare), std::move(accountID), std::move(source), services_.sharedDefaults(),
        services_.secrets()));
    // The sync section's unlock: the keyring's prompt, then the main
    // window's credential check and server refresh, so that its pages
    // recover as after the window's own unlock.
    personalAccount_->setKeyringUnlock(
        [keychain = services_.sharedKeychain(), self = QPointer<TarnwickApp>(this)]() -> QCoro::Task<void> {
            const std::shared_ptr<KeychainManager> held = keychain;
            const QPointer<TarnwickApp> app = self;
            co_await held->unlockKeyring();
            if (app && app->mainWindow_)
                app->mainWindow_->keyringUnlocked();
        });
    connect(personalAccount_.get(), &DesktopPersonalAccountStore::changed, this,
            &TarnwickApp::followAccountPhaseForSync);
    followAccountPhaseForSync();
}

void TarnwickApp::followAccountPhaseForSync()
{
    if (shutDown_ || !personalAccount_ || !personalAccount_->cloudSync())
        return;
    CloudSyncCoordinator& coordinator = *personalAccount_->cloudSync();
    if (personalAccount_->authentication().phase() != DesktopAccountPhase::authenticatedLocked) {
        if (syncAllowed_ != false) {
            coordinator.stop();
            personalAccount_->releaseSyncData();
        }
        syncAllowed_ = false;
        return;
    }
    syncAllowed_ = true;
    // The loop's first pass runs at once: it waits until the sign-in has
    // given the workspace back, which a pass needs. A workspace paused later
    // (a data comparison) leaves a running loop alone.
    if (!coordinator.isLooping() && personalAccount_->workspaceOpen())
        coordinator.start(std::chrono::seconds(60));
}

CloudSyncCoordinator& TarnwickApp::cloudSync() const
{
    return *personalAccount_->cloudSync();
}

void TarnwickApp::openOfficialSignIn(QWidget* over)
{
    if (!personalAccount_)
        return;
    if (officialSignInSheet_) {
        officialSignInSheet_->raise();
        officialSignInSheet_->activateWindow();
        return;
    }
    auto* sheet = new DesktopOfficialAISignInSheet(
        *personalAccount_,
        [this] {
            settingsRouter_->select(DesktopSettingsDestination::models);
            showPersonalAccountWindow();
        },
        over);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    officialSignInSheet_ = sheet;
    sheet->open();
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

namespace {

void bringForward(QWidget& window)
{
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

TarnwickSettingsView& TarnwickApp::showSettingsWindow()
{
    if (!settingsWindow_)
        settingsWindow_ = makeSettingsView();
    bringForward(*settingsWindow_);
    return *settingsWindow_;
}

TarnwickSettingsView& TarnwickApp::showPersonalAccountWindow()
{
    // The window "personal-account": an instance of the settings pages of
    // its own (its search and sheets apart from the settings window's), on
    // the page the router chose.
    if (!personalAccountWindow_) {
        personalAccountWindow_ = makeSettingsView();
        personalAccountWindow_->setObjectName(QStringLiteral("personal-account"));
        personalAccountWindow_->setWindowTitle(localized("设置"));
        personalAccountWindow_->resize(960, 720);
    }
    bringForward(*personalAccountWindow_);
    followApplicationState();
    return *personalAccountWindow_;
}

DesktopVaultWindow& TarnwickApp::showVaultWindow()
{
    if (!vaultWindow_)
        vaultWindow_ = std::make_unique<DesktopVaultWindow>(*personalAccount_);
    bringForward(*vaultWindow_);
    followApplicationState();
    return *vaultWindow_;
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

ServerEditorSheet* TarnwickApp::openServerEditor(std::optional<ManagedServer> server)
{
    return tw::openServerEditor(mainWindow_.get(), *directory_, std::move(server),
                                ServerEditorServices{services_.ssh(), {}, &services_.pvePins()});
}

SheetDialog* TarnwickApp::openResourceAssociations()
{
    // A catalog of its own over the live stores, made as the sheet opens.
    auto makeCatalog = [source = aiReadSource_.get()] {
        const AIDeviceCatalog catalog([source] { return makeAIOpsCachedReadBridge(*source); });
        return catalog.snapshot();
    };
    // The assistant opens on the chosen server with the check of that
    // connection as its task, whose reads are checked with that server's
    // own scope and credential.
    auto onChooseSSH = [window = QPointer<MainWindow>(mainWindow_.get())](const AIDeviceCatalogEntry& entry) {
        if (window)
            window->startAssistantTask(entry.ownerServerID, guestSSHCheckLaunch(entry.assetID().stableID()));
    };
    return openResourceAssociationSheet(*aiAssociations_, makeCatalog, onChooseSSH, mainWindow_.get());
}

CommandAssistantView* TarnwickApp::openCommandAssistant(std::optional<AITerminalContext> context)
{
    auto* sheet = new CommandAssistantView(*directory_, *pveClusters_, std::move(context), mainWindow_.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

PVEAuthenticationSheet* TarnwickApp::openPVEAuthenticationSheet(const ManagedServer& server)
{
    PVEAuthenticationSheet::Services services{directory_.get(), pveClusters_.get(), &services_.keychain(),
                                              &services_.pvePins()};
    QPointer<PVEClusterStore> clusters = pveClusters_.get();
    auto* sheet = new PVEAuthenticationSheet(server, services, [clusters](const ManagedServer& saved) {
        // The cluster is read again with the new credential.
        if (clusters)
            clusters->refresh(saved);
    }, mainWindow_.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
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
