#pragma once

#include "app/AppAccountService.h"
#include "app/AppServices.h"
#include "app/FixtureIsolation.h"
#include "foundation/Completion.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "terminal/AICommandCandidateTracker.h"

#include <QCoroTask>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QToolBar;
class QWidget;

namespace tw {

struct CredentialRecoveryStores;
class ServerEditorSheet;
class PVEAuthenticationSheet;
class AIActionExecutor;
class AIActionReconciler;
class AIActionRepository;
class AIApprovalTimeSource;
class AIAssistantWorkspaceView;
class AIOpsActionTools;
class AIOpsAgentWorkspaceStore;
class AIOpsConversationCoordinator;
class AIOpsConversationStore;
class AIOpsInvestigationRepository;
class AIOpsTaskArchiveRepository;
class AIConversationStore;
class AIOpsToolGateway;
class AIOpsReadToolGateway;
class AIOpsUnixReadToolService;
class AIDeviceCatalog;
class AIDockerSampler;
class AIDeviceContextBuilder;
class AIDeviceReadService;
class AISSHCommandRunner;
class AIOpsStoreReadSource;
class AIResourceAssociationStore;
class CommandAssistantView;
class SheetDialog;
class AIReadGrantStore;
class AIRememberedElevationStore;
class AIRepositoryApprovalDecisions;
class AIWallClockWatcher;
class CloudSyncCoordinator;
class DesktopAccountCoordinator;
class DesktopAccountWorkspaceCoordinator;
class DesktopAccountWorkspaceGate;
class DesktopAppearance;
class DesktopCloudSessionServing;
class DesktopPersonalAccountStore;
class DesktopSettingsRouter;
class DesktopVaultSessionServing;
class DesktopVaultWindow;
class DockerStore;
class KeychainManager;
class LinuxElevationPrompt;
class LinuxMonitoringCoordinator;
class LinuxMonitoringStore;
class LinuxServerWorkspaceStore;
class LinuxStoreRefreshTargets;
class MainWindow;
class MenuBarStatusTray;
class NavigationCoordinator;
class PVEClusterStore;
struct PVEConsoleWindowServices;
class RemoteDesktopWindowController;
class RDPGuestEditorPresenter;
class PVECredentialBroker;
class SecretStore;
class ServerDirectoryStore;
class SettingsStore;
class ShellCommandNotifications;
class TerminalConnectFlow;
class TerminalWindowController;
class TerminalWorkspaceStore;
class TarnwickSettingsView;
namespace TarnwickOfficialModel {
class GatewayPin;
}

// The composition root: creates every long-lived store, coordinator and
// service once, in a fixed order (the services first, see AppServices, then
// the stores and views), hands each the collaborators it needs, and creates
// the main window. Nothing here waits: the window's work (the first
// reachability refresh, the Linux monitoring task) starts when it is shown.
// At quit (aboutToQuit) the background work stops and the stores flush.
class TarnwickApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Probe the saved servers when the window shows (off in tests that
        // use fixture directories without network).
        bool refreshAtLaunch = true;
        // Run the window's Linux monitoring task (off alongside
        // refreshAtLaunch in tests without a reachable host).
        std::optional<bool> monitorLinuxServers;
        // Run the window's Proxmox refresh loop (likewise).
        std::optional<bool> refreshProxmoxClusters;
        // The fixture decision taken at start (main); none by default.
        FixtureDecision fixture;
        // Where the Linux monitoring history lives; the data folder's by
        // default (a fixture run passes a file in one of its folders).
        std::optional<QString> monitoringHistoryFile;
        // Where the Proxmox series history lives; likewise.
        std::optional<QString> pveHistoryFile;
        // Show the tray icon when the desktop has a tray.
        bool trayIcon = false;
        // Where the assistant's action store lives; the assistant's base
        // folder's by default.
        std::optional<QString> actionsFile;
        // Where the links between Proxmox guests and SSH servers live; the
        // assistant's base folder's by default.
        std::optional<QString> associationsFile;
        // The folder of the investigation records and agent journals; the
        // data folder's "ai-agent-events-v1" by default.
        std::optional<QString> investigationsDirectory;
        // The conversation history file the task archive lies beside; the
        // assistant's base folder's "ai-operations-v2/history.json" by default.
        std::optional<QString> conversationHistoryFile;
        // The older chat history file; the data folder's
        // "ai-conversations-v1.json" by default.
        std::optional<QString> legacyConversationsFile;
        // The account service's deployment (tests: the fake cloud service,
        // its authority, the page opener); the build's official service by
        // default, and none without its deployment settings. The official AI
        // gateway is this deployment's (pinned before any model profile is
        // read); without one the product's fixed gateway addresses stand.
        std::optional<AppAccountService::Deployment> account;
        // Run the launch task when the main window first shows: the
        // account service prepared and a remembered session restored.
        bool prepareAccountAtLaunch = true;
        // The signed-in account's vault session as the vault window gets it
        // (tests: a scripted session); none: the account coordinator's.
        std::function<QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>>(DesktopAccountCoordinator&)>
            vaultSession;
    };

    // The user defaults and the secret store every other object builds on.
    TarnwickApp(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<SecretStore> secrets, Options options);
    ~TarnwickApp() override;

    const AppServices& services() const { return services_; }
    SettingsStore& defaults() const { return services_.defaults(); }
    DesktopAppearance& appearance() const { return *appearance_; }
    NavigationCoordinator& navigation() const { return services_.navigation(); }
    ServerDirectoryStore& directory() const { return *directory_; }
    KeychainManager& keychain() const { return services_.keychain(); }
    LinuxMonitoringStore& linuxMonitoring() const { return *linuxMonitoring_; }
    LinuxServerWorkspaceStore& linuxWorkspace() const { return *linuxWorkspace_; }
    LinuxMonitoringCoordinator& linuxCoordinator() const { return *linuxCoordinator_; }
    TerminalWorkspaceStore& terminalWorkspace() const { return *terminalWorkspace_; }
    // The one Docker store (snapshots, polling, container actions).
    DockerStore& docker() const { return *docker_; }
    // What a Proxmox console window reads, the remote-desktop switches among
    // them (read from the one settings object each time a window opens).
    const PVEConsoleWindowServices& pveConsoleServices() const { return *pveConsoleServices_; }
    // The one store of live Proxmox VE state (snapshots, series, details).
    PVEClusterStore& pveClusters() const { return *pveClusters_; }
    // The assistant's view of the stores: the read source over the
    // directory, Proxmox, Docker and Linux stores, the one device catalog
    // whose loader lists what they hold, and the one store of read grants.
    AIOpsStoreReadSource& aiReadSource() const { return *aiReadSource_; }
    AIDeviceCatalog& aiCatalog() const { return *aiCatalog_; }
    AIReadGrantStore& aiReadGrants() const { return *aiReadGrants_; }
    // The assistant's Docker sampler over the directory, the Docker store
    // and the active model's key (kept out of every sample it takes).
    AIDockerSampler& aiDockerSampler() const { return *aiDockerSampler_; }
    // The device contexts of the catalog's entries from the stores' figures.
    AIDeviceContextBuilder& aiContextBuilder() const { return *aiContextBuilder_; }
    // The assistant's SSH runners (reads, actions, sudo) over the directory
    // and the Linux credential broker's login of each server.
    AISSHCommandRunner& aiCommandRunner() const { return *aiCommandRunner_; }
    // The one device read service the tool gateway reads through.
    AIDeviceReadService& aiReadService() const { return *aiReadService_; }
    // The one owner of the assistant's remote actions (its store is read on
    // a worker at start; it refuses work until then), and the sudo passwords
    // the user asked to remember, forgotten per conversation when the
    // repository says so and wiped when the program ends.
    AIActionRepository& aiActions() const { return *aiActions_; }
    AIRememberedElevationStore& aiRememberedElevation() const { return *aiRememberedElevation_; }
    // The approval views' decisions over the repository (the assistant's
    // page shows them); the executor's wiring sets its run and recheck.
    AIRepositoryApprovalDecisions& aiApprovals() const { return *aiApprovals_; }
    // The time source of one approval clock (the approval views): the wall
    // clock, a boot-time timer, and the program's one wall-clock watcher.
    std::unique_ptr<AIApprovalTimeSource> makeApprovalTimeSource() const;
    // The one executor of approved actions (runs queued one at a time).
    AIActionExecutor& aiActionExecutor() const { return *aiActionExecutor_; }
    // The read-only re-check of an unknown outcome (the approval views' action).
    AIActionReconciler& aiReconciler() const { return *aiReconciler_; }
    // The one turn coordinator of the assistant (over the read grants).
    AIOpsConversationCoordinator& aiConversationCoordinator() const { return *aiConversationCoordinator_; }
    // The one tool gateway the turns call tools through (shared with them).
    const std::shared_ptr<AIOpsToolGateway>& aiToolGateway() const { return aiToolGateway_; }
    // The one conversation store: the history file, prompts and their turns,
    // receipts of approved actions and their follow-up turns.
    AIOpsConversationStore& aiConversations() const { return *aiConversations_; }
    // The bounded read access of the agent runtime path, over the stores.
    AIOpsReadToolGateway& aiReadToolGateway() const { return *aiReadToolGateway_; }
    // The agent workspace's read service over that gateway (never listening:
    // no agent runtime is started), and whether the packaged agent runtime
    // passed its check, worked out once at start-up.
    AIOpsUnixReadToolService& aiAgentReadService() const { return *aiAgentReadService_; }
    bool aiAgentRuntimeAvailable() const { return aiAgentRuntimeAvailable_; }
    // The user's links between Proxmox guests and SSH servers, and their
    // sheet over the main window (from the assistant's page): the editor
    // over a catalog of the live stores made as it opens, or the
    // placeholder when none can be made. Choosing a link's SSH server opens
    // the assistant on that server.
    AIResourceAssociationStore& aiAssociations() const { return *aiAssociations_; }
    SheetDialog* openResourceAssociations();
    // The assistant's page (the main window makes it when the assistant's
    // route is shown): the conversation workspace over the stores above.
    AIAssistantWorkspaceView* makeAssistantWorkspace(QWidget* parent);
    // The command assistant over the main window (from the terminal page),
    // with the selected terminal's context when one is selected.
    CommandAssistantView* openCommandAssistant(std::optional<AITerminalContext> context);
    // The investigation records (owned for the agent workspace) and the task
    // archive, the one the conversation history's repository uses (tests read
    // it while no save runs); both synchronous on disk.
    AIOpsInvestigationRepository& aiInvestigations() const { return *aiInvestigations_; }
    AIOpsTaskArchiveRepository& aiTaskArchive() const { return *aiTaskArchive_; }
    // The agent workspace: earlier agent investigations over the data
    // folder's "ai-agent-events-v1", listed and opened read-only.
    AIOpsAgentWorkspaceStore& aiAgentWorkspace() const { return *aiAgentWorkspace_; }
    // The older chat conversations, read once at start, shown read-only
    // beside the current ones until each is moved into the history.
    AIConversationStore& aiLegacyConversations() const { return *aiLegacyConversations_; }
    TerminalWindowController& terminalWindows() const { return *terminalWindows_; }
    // The remote-desktop windows, one per route (RDP desktops, Proxmox consoles).
    RemoteDesktopWindowController& remoteDesktopWindows() const { return *remoteDesktopWindows_; }
    TerminalConnectFlow& terminalFlow() const { return *terminalFlow_; }
    ShellCommandNotifications& commandNotifications() const { return *notifications_; }
    MainWindow& mainWindow() const { return *mainWindow_; }
    // The tray icon; none without a tray (or when not asked for).
    MenuBarStatusTray* tray() const { return tray_.get(); }
    // The chosen settings page, one per program.
    DesktopSettingsRouter& settingsRouter() const { return *settingsRouter_; }
    // The local workspace's guard around account changes, one per program.
    DesktopAccountWorkspaceCoordinator& accountWorkspace() const { return *accountWorkspace_; }
    // The personal account store the account screens, the settings window
    // and the menus read.
    DesktopPersonalAccountStore& personalAccount() const { return *personalAccount_; }
    // The one sync coordinator of the program (held by the personal account
    // store): its loop runs every 60 s from the moment the account is signed
    // in (authenticatedLocked) with the workspace open, and stops, the sync
    // data session released, in every other phase.
    CloudSyncCoordinator& cloudSync() const;
    // The account service's factory (unavailable without a deployment),
    // and the account session the store prepared; none before.
    AppAccountService& account() const { return *account_; }
    DesktopCloudSession* accountSession() const;
    // Whether the keyring remembers a session of the official issuer (read
    // on a worker, never a prompt; false on any keyring error).
    QCoro::Task<bool> hasRememberedAccountSession();
    // The gate around the main window's content.
    DesktopAccountWorkspaceGate& mainWindowGate() const { return *mainWindowGate_; }
    // Whether the launch task has started (the main window was shown), and
    // whether it has ended (the account prepared and, when one was
    // remembered, the session restored or given up).
    bool launchTaskStarted() const { return launchStarted_; }
    bool launchTaskFinished() const { return launchFinished_; }
    // The launch task, which the main window's first show starts (once; a
    // second call does nothing): the official model's token provider, the
    // official profile, then the account's preparation and the restore of
    // a remembered session. Benchmarks start it without a window.
    void startAtLaunch();
    // A launch at the main window's first show makes the account service
    // once the window's first frame is on screen, or after this long when
    // the shown window is not painted (not mapped or exposed).
    static constexpr int firstFrameWaitLimitMs = 250;
    // The settings window once it was opened; none before.
    TarnwickSettingsView* settingsWindow() const { return settingsWindow_.get(); }
    // The main window's "设置…" (Ctrl+,).
    QAction* settingsAction() const { return settingsAction_; }
    // Opens the settings window (made on first use, then reopened) and
    // brings it forward.
    TarnwickSettingsView& showSettingsWindow();
    // The official AI's sign-in sheet over `over` (the assistant's
    // workspace), one at a time; "改用自己的 API Key" opens the settings
    // window on its model page.
    void openOfficialSignIn(QWidget* over);
    QDialog* officialSignInSheet() const { return officialSignInSheet_; }
    // The window "personal-account": the settings pages (following the
    // router's choice) in a window of their own, opened by the account
    // card, the gate and the tray's "个人账户"; none before it was opened.
    TarnwickSettingsView* personalAccountWindow() const { return personalAccountWindow_.get(); }
    TarnwickSettingsView& showPersonalAccountWindow();
    // The window "account-vault": the vault screens of the coordinator the
    // personal account store prepared (or the signed-out placeholder);
    // made on first use, then brought forward. None before.
    DesktopVaultWindow* vaultWindow() const { return vaultWindow_.get(); }
    DesktopVaultWindow& showVaultWindow();

    // Shows the main window (at the visual fixture width when one is set).
    void showMainWindow();
    // Brings the main window forward (un-minimised, raised, active): what a
    // second start of the program asks of the running one, and the tray's
    // "打开 Tarnwick".
    void raiseMainWindow();
    // Opens the server editor over the main window: a new server, or the
    // given saved one. The sheet deletes itself when closed.
    ServerEditorSheet* openServerEditor(std::optional<ManagedServer> server);
    PVEAuthenticationSheet* openPVEAuthenticationSheet(const ManagedServer& server);
    // Stops the background work and writes what the stores hold; runs at
    // aboutToQuit and from the destructor, once.
    void shutDown();

Q_SIGNALS:
    void launchTaskEnded();

protected:
    // The main window's first show starts the launch task; its first paint
    // (or its going away unpainted) ends the wait for the first frame.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The account service for the store's preparation. One asked for while
    // the main window is shown but its first frame is not on screen yet
    // (the launch at the first show) is made once the frame is.
    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> makeAccountService();
    // The wait for the main window's first frame; none when there is nothing
    // to wait for (the window not shown, or its first frame already shown).
    std::shared_ptr<Completion<>> pendingFirstFrame();
    void endFirstFrameWait();
    // One wiring step per area, called by the constructor in this order;
    // each creates its area's objects over those made before it.
    void wireNavigation();
    void wireAppearance();
    void wireDirectory();
    void wireTerminalWorkspace();
    void wireProxmox();
    void wireLinux();
    void wireDocker();
    void wireLinuxCoordinator();
    void wireAssistant();
    void wireConversations();
    void wireUserActions();
    void wireRemoteDesktops();
    void wireMainWindow();
    void wireTerminalFlow();
    void wireSheets();
    void wireSettings();
    void wireTray();
    void wireAccount();
    void wireAccountViews();
    void wireSync();
    // The account-phase task of sync: starts the loop once the account is
    // signed in and the workspace open, stops it and releases the sync data
    // session in every other phase.
    void followAccountPhaseForSync();
    // The settings pages over the program's stores.
    std::unique_ptr<TarnwickSettingsView> makeSettingsView();
    // What the credential-recovery sheets read through.
    CredentialRecoveryStores credentialRecoveryStores() const;
    // Whether a program window is active (the account's foreground).
    void followApplicationState();

    // First: the official AI gateway of the account deployment, pinned
    // before the services read the model profiles, released last.
    std::unique_ptr<TarnwickOfficialModel::GatewayPin> officialGateway_;
    AppServices services_;
    Options options_;
    bool shutDown_ = false;
    std::unique_ptr<DesktopAppearance> appearance_;
    std::unique_ptr<ServerDirectoryStore> directory_;
    std::unique_ptr<TerminalWorkspaceStore> terminalWorkspace_;
    std::unique_ptr<PVECredentialBroker> pveBroker_;
    // Goes just before the broker: work that outlives the application (a
    // sync pass resuming) learns that the broker is gone.
    std::shared_ptr<int> pveBrokerAlive_ = std::make_shared<int>(0);
    std::unique_ptr<PVEClusterStore> pveClusters_;
    std::unique_ptr<LinuxMonitoringStore> linuxMonitoring_;
    std::unique_ptr<LinuxServerWorkspaceStore> linuxWorkspace_;
    std::unique_ptr<LinuxStoreRefreshTargets> linuxTargets_;
    std::unique_ptr<DockerStore> docker_;
    std::unique_ptr<AIOpsStoreReadSource> aiReadSource_;
    std::unique_ptr<AIDeviceCatalog> aiCatalog_;
    std::unique_ptr<AIReadGrantStore> aiReadGrants_;
    std::unique_ptr<AIDockerSampler> aiDockerSampler_;
    std::unique_ptr<AIDeviceContextBuilder> aiContextBuilder_;
    std::shared_ptr<AISSHCommandRunner> aiCommandRunner_;
    std::unique_ptr<AIDeviceReadService> aiReadService_;
    std::unique_ptr<AIRememberedElevationStore> aiRememberedElevation_;
    std::unique_ptr<AIWallClockWatcher> aiWallClock_;
    std::unique_ptr<AIActionRepository> aiActions_;
    std::unique_ptr<AIRepositoryApprovalDecisions> aiApprovals_;
    std::unique_ptr<AIActionExecutor> aiActionExecutor_;
    std::unique_ptr<AIActionReconciler> aiReconciler_;
    std::unique_ptr<AIOpsConversationCoordinator> aiConversationCoordinator_;
    std::unique_ptr<AIOpsActionTools> aiActionTools_;
    std::shared_ptr<AIOpsToolGateway> aiToolGateway_;
    std::unique_ptr<AIOpsReadToolGateway> aiReadToolGateway_;
    std::unique_ptr<AIOpsUnixReadToolService> aiAgentReadService_;
    bool aiAgentRuntimeAvailable_ = false;
    std::unique_ptr<AIResourceAssociationStore> aiAssociations_;
    std::unique_ptr<AIOpsInvestigationRepository> aiInvestigations_;
    std::shared_ptr<AIOpsTaskArchiveRepository> aiTaskArchive_;
    std::unique_ptr<AIOpsAgentWorkspaceStore> aiAgentWorkspace_;
    std::unique_ptr<AIConversationStore> aiLegacyConversations_;
    std::unique_ptr<AIOpsConversationStore> aiConversations_;
    // The SSH services the module pages use (the Docker page's terminals).
    std::unique_ptr<SSHServices> moduleSSH_;
    std::unique_ptr<LinuxMonitoringCoordinator> linuxCoordinator_;
    std::unique_ptr<ShellCommandNotifications> notifications_;
    std::unique_ptr<TerminalWindowController> terminalWindows_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<MenuBarStatusTray> tray_;
    std::unique_ptr<DesktopSettingsRouter> settingsRouter_;
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> accountWorkspace_;
    std::unique_ptr<DesktopPersonalAccountStore> personalAccount_;
    QPointer<QDialog> officialSignInSheet_;
    std::unique_ptr<TarnwickSettingsView> settingsWindow_;
    std::unique_ptr<TarnwickSettingsView> personalAccountWindow_;
    std::unique_ptr<DesktopVaultWindow> vaultWindow_;
    DesktopAccountWorkspaceGate* mainWindowGate_ = nullptr; // owned by the main window
    // The main window's toolbar, greyed out while the gate holds the content.
    QPointer<QToolBar> mainToolbar_;
    bool launchStarted_ = false;
    // Whether the account phase last seen by the sync task was the signed-in
    // one; none before the first look.
    std::optional<bool> syncAllowed_;
    bool launchFinished_ = false;
    QAction* settingsAction_ = nullptr; // owned by the main window
    std::unique_ptr<LinuxElevationPrompt> linuxElevationPrompt_;
    // What a Proxmox console window reads (stores, pins, the console switches).
    std::unique_ptr<PVEConsoleWindowServices> pveConsoleServices_;
    std::unique_ptr<RemoteDesktopWindowController> remoteDesktopWindows_;
    // What a guest's page opens on the remote-desktop side.
    std::unique_ptr<RDPGuestEditorPresenter> rdpGuestEditor_;
    TerminalConnectFlow* terminalFlow_ = nullptr; // owned as a child of the application object
    // Made before the personal account store, whose factory it is.
    std::unique_ptr<AppAccountService> account_;
    // The launch task: the store's preparation runs to its end once begun
    // (the store guards its own state); going away drops only its outcome.
    ScopedWork launchWork_{this};
    // Whether the main window's first frame is on screen (or the wait for it
    // was given up), and the wait for it of the account service's making.
    bool firstFrameShown_ = false;
    bool firstFrameFallbackArmed_ = false;
    std::shared_ptr<Completion<>> firstFrame_;
};

} // namespace tw
