// The composition root's wiring of the saved servers and what reaches them:
// the directory, the terminal workspace, the Proxmox, Linux and Docker stores
// and the monitoring coordinator over them, the routing of the user's
// actions, the remote-desktop windows, the terminal connect flow, and the
// server editor and Proxmox credential sheets over the main window.

#include "app/TarnwickApp.h"

#include "app/UserActionRouting.h"

#include "docker/DockerExecTerminalOpening.h"
#include "docker/DockerStore.h"
#include "docker/views/DockerPageModel.h"
#include "foundation/ScopedWork.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "inventory/EndpointReachabilityTest.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/files/LinuxFileService.h"
#include "ssh/SSHConnectGate.h"
#include "pve/PVECertificatePinRetention.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVEMonitoringHistoryStore.h"
#include "pve/views/PVEAuthenticationSheet.h"
#include "pve/views/PVEConsoleWindow.h"
#include "rdp/RemoteDesktopFeatureSwitches.h"
#include "rdp/views/RDPGuestEditorPresenter.h"
#include "rdp/views/RDPRemoteDesktopConsoleView.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "rdp/views/ServerEditorSheet.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QGuiApplication>
#include <QPointer>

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
    // "重新连接" of a Docker tab (one restored after a restart too) opens it
    // the way the Docker page's "终端" does.
    auto dockerReconnect = std::make_shared<ScopedWork>(terminalFlow_);
    terminalFlow_->setDockerExecOpener([this, dockerReconnect](QWidget* parent, const ManagedServer& server,
                                                               const RecentTerminalConnection& recent) {
        if (!docker_ || !recent.nodeName)
            return;
        DockerStore* store = docker_.get();
        TerminalWorkspaceStore* terminals = terminalWorkspace_.get();
        const std::optional<TerminalConnectionLease> lease = terminals->takeLease();
        DockerTerminalCredential credential = [trust = services_.sshHostTrust(), keychain = &services_.keychain()](
                                                  ManagedServer target, std::stop_token stop) {
            return trustedSSHCredential(std::move(target), true, *trust, *keychain, stop);
        };
        QPointer<QWidget> shownOver(parent);
        QPointer<TerminalConnectFlow> flow(terminalFlow_);
        dockerReconnect->start(
            [store, terminals, credential, server, containerID = *recent.nodeName, name = recent.title,
             lease](std::stop_token stop) {
                return openDockerExecTerminal(store, terminals, credential, server, containerID, name, lease,
                                              std::move(stop));
            },
            [] {},
            [flow, shownOver](const std::exception& error) {
                if (flow)
                    flow->presentError(shownOver, dockerExecFailureNotice(error));
            });
    });
    // "命令助手" of the terminal page, with the selected terminal's context.
    terminalPage->setCommandAssistantOpener(
        [this](std::optional<AITerminalContext> context) { openCommandAssistant(std::move(context)); });
    connect(terminalFlow_, &TerminalConnectFlow::sessionOpened, this,
            [this] { services_.navigation().navigate(NavigationRoute::terminalWorkspace()); });
}

ServerEditorSheet* TarnwickApp::openServerEditor(std::optional<ManagedServer> server)
{
    return tw::openServerEditor(mainWindow_.get(), *directory_, std::move(server),
                                ServerEditorServices{services_.ssh(), {}, &services_.pvePins()});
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

} // namespace tw
