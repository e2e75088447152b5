#include "app/TarnwickApp.h"

#include "design/DesktopAppearance.h"
#include "foundation/Logging.h"
#include "foundation/SettingsStore.h"
#include "inventory/EndpointReachabilityTest.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "docker/DockerStore.h"
#include <QGuiApplication>
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxUnavailableServices.h"
#include "rdp/views/ServerEditorSheet.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerDirectoryPage.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalWindowController.h"
#include "terminal/views/TerminalWorkspaceView.h"

namespace tw {

namespace {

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

} // namespace

TarnwickApp::TarnwickApp(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<SecretStore> secrets,
                         Options options)
    : services_(std::move(defaults), std::move(secrets)), options_(options)
{
    SettingsStore& defaultsStore = services_.defaults();
    // The appearance is read first so that every window opens in it.
    appearance_ = std::make_unique<DesktopAppearance>(defaultsStore);
    DesktopAppearance::setCurrent(appearance_.get());

    // The server directory, with its own runtime store and the TCP probe.
    directory_ = std::make_unique<ServerDirectoryStore>(
        defaultsStore, nullptr, [](ManagedServer server) { return EndpointReachabilityTest::test(std::move(server)); });
    directory_->setServerRemovalHandler([this](const QUuid& serverID) {
        deleteCredentialsOfRemovedServer(services_.sharedKeychain(), serverID);
    });

    // Linux monitoring: the monitoring store (which owns the history file,
    // read and saved on its own worker, flushed at quit), the workspace
    // store over it (the process and systemd services, each over an executor
    // of its own, asking the one elevation consent before sudo; the file
    // service is not built yet: a stand-in that says so), and the
    // coordinator that drives both over the services' one credential
    // broker. No alert sink yet.
    {
        LinuxMonitoringStore::Services monitoring;
        monitoring.executor = services_.linuxExecutor();
        monitoring.historyStore = std::make_unique<LinuxMonitoringHistoryStore>();
        monitoring.pinCache = services_.hostPinCache();
        monitoring.broker = &services_.linuxBroker();
        LinuxMonitoringStore::Options monitoringOptions;
        monitoringOptions.fixtureRun = isFixtureRun();
        linuxMonitoring_ = std::make_unique<LinuxMonitoringStore>(std::move(monitoring), monitoringOptions);

        LinuxServerWorkspaceCollaborators workspace;
        workspace.monitoring = linuxMonitoring_.get();
        workspace.processService = services_.linuxProcessService();
        workspace.systemdService = services_.linuxSystemdService();
        workspace.fileService = std::make_shared<UnavailableLinuxFileService>();
        workspace.fileDefaults = services_.sharedDefaults();
        linuxWorkspace_ = std::make_unique<LinuxServerWorkspaceStore>(std::move(workspace));

        linuxTargets_ = std::make_unique<LinuxStoreRefreshTargets>(*linuxMonitoring_, *linuxWorkspace_, *directory_);
        // The Docker store: one per run, its connections from the same
        // broker; the overview's first Docker load goes through it, and the
        // application's activation stands in for the window's phase.
        LinuxCredentialBroker* broker = &services_.linuxBroker();
        docker_ = std::make_unique<DockerStore>(
            services_.dockerService(),
            [broker](ManagedServer server, std::stop_token stop) -> QCoro::Task<DockerConnection> {
                QCoro::Task<LinuxCommandConnection> asking = broker->connection(std::move(server), stop);
                co_return co_await std::move(asking);
            });
        connect(qApp, &QGuiApplication::applicationStateChanged, docker_.get(), [this](Qt::ApplicationState state) {
            docker_->setWindowIsActive(state == Qt::ApplicationActive);
        });
        LinuxMonitoringCoordinator::Collaborators coordinator;
        coordinator.docker = docker_.get();
        coordinator.broker = &services_.linuxBroker();
        coordinator.directory = directory_.get();
        coordinator.targets = linuxTargets_.get();
        linuxCoordinator_ = std::make_unique<LinuxMonitoringCoordinator>(std::move(coordinator));
        connect(directory_.get(), &ServerDirectoryStore::serversChanged, this, [this] {
            QSet<QUuid> saved;
            for (const ManagedServer& server : directory_->linuxServers())
                saved.insert(server.id);
            linuxCoordinator_->prune(saved);
        });
    }

    // The terminal workspace restores its tabs and recents from the defaults;
    // its windows, one per route, live as long as the application.
    terminalWorkspace_ = std::make_unique<TerminalWorkspaceStore>(defaultsStore, services_.terminalTransports());
    terminalWindows_ = std::make_unique<TerminalWindowController>(*terminalWorkspace_);

    mainWindow_ = std::make_unique<MainWindow>(*directory_, *terminalWorkspace_, *terminalWindows_,
                                               linuxMonitoring_.get());
    // Terminals open from a server row or from the terminal home; an opened
    // session brings the terminal page forward.
    TerminalWorkspaceView* terminalPage = mainWindow_->terminalPage();
    terminalFlow_ = new TerminalConnectFlow(*terminalWorkspace_, directory_.get(), services_.ssh(), this);
    terminalPage->setHomeView(new TerminalHomeView(*terminalWorkspace_, directory_.get(), *terminalFlow_));
    terminalPage->setReconnectHandler([this, terminalPage](const std::shared_ptr<TerminalSession>& session) {
        terminalFlow_->reconnect(terminalPage, *session);
    });
    connect(terminalFlow_, &TerminalConnectFlow::sessionOpened, this,
            [this] { mainWindow_->showPage(MainWindow::Page::terminal); });
    connect(mainWindow_->directoryPage(), &ServerDirectoryPage::openTerminalRequested, this,
            [this](const QUuid& serverID) {
                if (const auto server = directory_->server(serverID))
                    terminalFlow_->quickConnectSSH(mainWindow_.get(), *server);
            });

    connect(mainWindow_->directoryPage(), &ServerDirectoryPage::addServerRequested, this,
            [this] { openServerEditor(std::nullopt); });
    connect(mainWindow_->directoryPage(), &ServerDirectoryPage::editServerRequested, this,
            [this](const QUuid& serverID) {
                if (const auto server = directory_->server(serverID))
                    openServerEditor(*server);
            });
}

AddServerSheet* TarnwickApp::openServerEditor(std::optional<ManagedServer> server)
{
    return tw::openServerEditor(mainWindow_.get(), *directory_, std::move(server),
                                ServerEditorServices{services_.ssh()});
}

TarnwickApp::~TarnwickApp()
{
    stopLinuxMonitoring();
    // Views first, then what they use: the connect flow works on the
    // terminal workspace and the directory, so it goes before them.
    mainWindow_.reset();
    delete terminalFlow_;
    terminalFlow_ = nullptr;
    terminalWindows_.reset();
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
    if (options_.refreshAtLaunch) {
        directory_->refresh();
        startLinuxMonitoring();
    }
}

void TarnwickApp::startLinuxMonitoring()
{
    if (monitoringStop_)
        return;
    monitoringStop_.emplace();
    linuxCoordinator_->runBackgroundSweep([this] { return directory_->linuxServers(); }, monitoringStop_->get_token());
}

void TarnwickApp::stopLinuxMonitoring()
{
    if (!monitoringStop_)
        return;
    monitoringStop_->request_stop();
    monitoringStop_.reset();
}

void TarnwickApp::raiseMainWindow()
{
    qCInfo(lcApp) << "Bringing the main window forward for a second start";
    mainWindow_->setWindowState((mainWindow_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

} // namespace tw
