#pragma once

// The main window: the server sidebar and, beside it, the detail column
// with the page of the navigation coordinator's current route. It owns no
// data; it holds the application's stores (handed in) and runs the
// window's background work, each piece keyed by the value it follows:
//
//   - a directory refresh when the window is first shown;
//   - the Linux monitoring task, keyed by the monitoring request of the
//     route (a new request cancels the running task first);
//   - pruning the per-server Linux state, keyed by the saved Linux servers;
//   - reconciling the route and the activity log, keyed by the navigation
//     inventory;
//   - the silent credential probe behind the banner, keyed by the saved
//     servers;
//   - the RDP credential warm-up, keyed by the saved remote desktops: a
//     read of each desktop's credential that never prompts and fills the
//     credential store's cache for the screens that follow.
//
// Keys are lists of identifiers, so renames and reachability results
// restart nothing. Closing the window (destroying it) cancels everything.
//
// The toolbar (search, refresh, add, terminal, more), the "服务器" menu and
// the requests it posts, and the sidebar's actions (through the
// SidebarActionRunner, which shows "无法打开终端") are wired here. Pages that
// are not built yet show a state that names them.

#include "foundation/KeyedTask.h"
#include "shell/DetailRouting.h"
#include "shell/LinuxMonitoringRequest.h"
#include "shell/LinuxWorkspaceCommandActions.h"
#include "shell/NavigationRoute.h"
#include "shell/views/MainWindowContext.h"

#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>

class QAction;
class QLineEdit;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace tw {

class CredentialAuthorizationBanner;
class DesktopCredentialRecoveryView;
class DetailPageFactory;
class LinuxFileService;
class DockerStore;
class OverviewView;
class DesktopScrollAppearanceBridge;
class DesktopWindowMinimumSize;
class DesktopSSHHostTrust;
class InfrastructureActivityStore;
class PVEClusterStore;
class PVERDPEditorPresenting;
class RDPCredentialStore;
class RemoteDesktopWindowOpening;
class KeychainManager;
class LinuxMonitoringCoordinator;
class LinuxMonitoringStore;
class LinuxServerWorkspaceStore;
class NavigationCoordinator;
class ContentUnavailableView;
class ScopedWork;
class ServerDirectoryPage;
class ServerDirectoryStore;
class ServerSidebar;
class ShellCommandNotifications;
class SidebarActionHandling;
class SidebarActionRunner;
class TarnwickCommands;
class TerminalWindowController;
class TerminalWorkspaceStore;
class TerminalWorkspaceView;


class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1440, 900};
    // The window's minimum content size, and on the assistant's page.
    static constexpr QSize minimumContentSize{1180, 720};
    static constexpr QSize assistantMinimumContentSize{780, 640};
    // The detail column's minimum width, and on the assistant's page.
    static constexpr int minimumDetailWidth = 760;
    static constexpr int assistantMinimumDetailWidth = 440;
    // The sidebar's width range and its first width.
    static constexpr int sidebarMinimumWidth = 220;
    static constexpr int sidebarIdealWidth = 250;
    static constexpr int sidebarMaximumWidth = 340;
    // How long a page that left the stack is kept before it is destroyed.
    static constexpr std::chrono::milliseconds retiredPageDelay{100};
    // How many server pages that left the stack stay alive, hidden, to be
    // shown again when their route comes back (the oldest is retired).
    static constexpr int recentPageLimit = 4;

    struct Options {
        // Refresh the directory when first shown (off in tests whose
        // fixture servers have no network).
        bool refreshAtLaunch = true;
        // Run the Linux monitoring task (off where no sshd answers).
        bool monitorLinuxServers = true;
        // Run the Proxmox refresh loop, and refresh the clusters in the
        // refresh of all servers (off where no cluster answers).
        bool refreshProxmoxClusters = true;
        // The workspace is open (until accounts exist, always).
        bool workspaceAllowed = true;
    };

    MainWindow(MainWindowContext context, Options options, QWidget* parent = nullptr);
    ~MainWindow() override;

    ServerSidebar* sidebar() const { return sidebar_; }
    QSplitter* splitter() const { return splitter_; }
    ServerDirectoryPage* directoryPage() const { return directoryPage_; }
    TerminalWorkspaceView* terminalPage() const { return terminalPage_; }
    // The page of the overview route.
    OverviewView* overviewPage() const { return overviewPage_; }
    // The page of the current route as shown, and the widget showing it.
    const DetailPage& detailPage() const { return detailPage_; }
    QWidget* currentDetailWidget() const;
    // The server pages kept alive after they left, oldest first.
    QList<QWidget*> recentPages() const;
    // While held, the pages that left wait to be destroyed; once released,
    // they go after retiredPageDelay (a test lays the shown page out first,
    // however long a busy machine takes).
    void holdRetiredPages(bool held);
    QToolBar* toolbar() const { return toolbar_; }
    QLineEdit* searchField() const { return searchField_; }
    QToolButton* refreshButton() const { return refreshButton_; }
    CredentialAuthorizationBanner* credentialBanner() const { return banner_; }
    bool credentialAuthorizationNeeded() const { return credentialAuthorizationNeeded_; }
    // A read found the keyring locked while the program runs (a host pin,
    // a saved password): the banner comes up with its unlock, whatever the
    // last probe said.
    void noteKeyringLocked();
    // The banner's recovery entry: the credential check over the saved
    // servers (Linux, then Proxmox) and remote desktops. When it closes,
    // whatever the user did in it, the probe runs again and then the refresh
    // of all servers. The open sheet, if any.
    void openCredentialRecovery();
    DesktopCredentialRecoveryView* credentialRecovery() const;
    TarnwickCommands* commands() const { return commands_; }
    SidebarActionRunner* sidebarActions() const { return actionRunner_; }
    QAction* quitAction() const { return quit_; }
    // What "退出" does; QCoreApplication::quit by default.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

    // A focused Linux server page publishes its actions here while it has
    // the focus, and withdraws them (none) when it loses it.
    void setLinuxWorkspaceCommands(std::optional<LinuxWorkspaceCommandActions> commands);
    const std::optional<LinuxWorkspaceCommandActions>& linuxWorkspaceCommands() const { return linuxCommands_; }

    // The global search over the directory, with the toolbar's query; a
    // chosen result opens its route.
    void openGlobalSearch();
    QWidget* globalSearch() const { return globalSearch_; }

    // Whether the Linux monitoring task runs, and for which server (none:
    // the background sweep of every Linux server).
    bool isMonitoringLinux() const;
    // The desktops the RDP credential warm-up last ran for (none before the
    // window was shown, or without the credential store).
    std::optional<QList<QUuid>> rdpWarmUpKey() const;
    std::optional<QUuid> monitoredServer() const;
    // Ends the window's keyed work; it starts again when the window shows.
    void stopBackgroundWork();

    // The toolbar's actions (also what the tests press).
    void refreshFromToolbar();
    void openTerminalFromToolbar();
    // Refreshes the directory's reachability, then every saved Proxmox
    // cluster (where the window refreshes clusters), then every Linux server
    // one after the other (the route's own server at its page's pace, the
    // others in the background); not kept, ends when the window goes.
    void refreshAllServers();
    // The keyring was unlocked elsewhere (the account page's sync section):
    // checks the saved credentials again and refreshes every server, as
    // after the banner's own unlock.
    void keyringUnlocked();
    // Performs a sidebar action (opening a Linux server's terminal).
    void performSidebarAction(const SidebarAction& action);
    // reveal, then navigate.
    void openRoute(const NavigationRoute& route);
    // The pages' navigation: for the assistant on a server the task launch
    // of the page the user is leaving is composed and kept first (it
    // replaces the one held); every other route, the plain assistant
    // included, only navigates.
    void handleNavigation(const NavigationRoute& route);
    // handleNavigation to the assistant on that server or cluster.
    void openAssistant(const QUuid& serverID);
    // A launch composed elsewhere (the association sheet's check of a guest's
    // SSH server): kept in place of the one held, then the assistant on that
    // server.
    void startAssistantTask(const QUuid& serverID, AIOpsTaskLaunch launch);
    // An existing task's conversation: the held launch is dropped, the
    // conversation selected, and the plain assistant shown.
    void openOperationsTask(const QUuid& sessionID);
    // The launch the assistant's page is handed; none at first.
    const std::optional<AIOpsTaskLaunch>& assistantTaskLaunch() const { return assistantTaskLaunch_; }
    // What the assistant's page of `route` is opened with.
    AssistantPageRequest assistantRequest(const NavigationRoute& route) const;
    // The guest page's toolbar item "检查启动失败与近期任务".
    QAction* instanceDiagnosisAction() const { return instanceDiagnosis_; }

Q_SIGNALS:
    // The add-server sheet is due (the composition root opens it).
    void addServerRequested();
    // The global search is due with the toolbar's query.
    void searchRequested(const QString& query);
    // The server editor is due for a saved server.
    void editServerRequested(const QUuid& serverID);
    // The credential probe's outcome changed the banner.
    void credentialAuthorizationChanged(bool needed);
    // The credential sheet of a saved Proxmox server is due.
    void pveAuthenticationRequested(const QUuid& serverID);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolbar();
    // Shows the route's page: the shown one updated in place while it may
    // go on showing the route (keepsPage), else a page built anew.
    void showRoute();
    void updateShownPage(const NavigationRoute& route);
    void showNewPage(const NavigationRoute& route);
    // Shows a page of the stack, repainting the stack once.
    void switchPage(QWidget* shown);
    // A page that left the stack is destroyed a moment later, in a turn of
    // its own after the new page's first paint (and one page per turn).
    void retirePage(QWidget* page);
    void destroyRetiredPage();
    // A page that leaves the stack: kept among the recent pages when it is
    // a server's page that may show again as it is, else retired.
    void leavePage(QWidget* page, const DetailPage& shownAs);
    // The recent page that goes on showing `page` (taken out of the recent
    // pages), or none.
    QWidget* takeRecentPage(const DetailPage& page);
    // Retires the recent pages whose server left the directory or changed
    // its identity.
    void pruneRecentPages();
    // Puts the shown page's own toolbar items before the window's fixed
    // ones (and takes the previous page's away).
    void showRouteToolbarItems(QWidget* page);
    void updateLimits();
    void updateTitle();
    void onServersChanged();
    // Makes the keyed tasks of the Linux monitoring, the RDP credential
    // warm-up and the Proxmox refresh loop, each where its stores are given.
    void createBackgroundWork();
    void warmUpRDPCredentials();
    void startMonitoring();
    void runCredentialProbe(std::function<void()> then = {});
    // The banner's action: asks the keyring to unlock, then probes again
    // and refreshes all servers.
    void unlockKeyring();
    void openTerminalForCurrentRoute();
    // Publishes the commands of a shown Linux page (none for other pages).
    void publishLinuxCommands(QWidget* shown);
    // The overview's pending work from the assistant's stores: every
    // conversation's tasks and the approvals that wait now (a proposal
    // counts until its expiry, when the count is taken again).
    void updatePendingWork();
    // Hands the current request to a shown assistant page.
    void updateAssistantPage();

    MainWindowContext context_;
    Options options_;
    // Builds the pages of the routes (over context_).
    std::unique_ptr<DetailPageFactory> pages_;
    std::optional<LinuxWorkspaceCommandActions> linuxCommands_;
    std::optional<AIOpsTaskLaunch> assistantTaskLaunch_;
    QAction* instanceDiagnosis_ = nullptr;
    // Takes the pending approvals again when the next one lapses.
    QTimer* approvalExpiry_ = nullptr;
    DetailPage detailPage_;
    // Whether the stack shows the page of detailPage_ (not before the first).
    bool pageShown_ = false;
    bool credentialAuthorizationNeeded_ = false;
    bool shown_ = false;

    QSplitter* splitter_ = nullptr;
    ServerSidebar* sidebar_ = nullptr;
    QWidget* detailColumn_ = nullptr;
    CredentialAuthorizationBanner* banner_ = nullptr;
    QPointer<DesktopCredentialRecoveryView> recovery_;
    QStackedWidget* stack_ = nullptr;
    ServerDirectoryPage* directoryPage_ = nullptr;
    TerminalWorkspaceView* terminalPage_ = nullptr;
    OverviewView* overviewPage_ = nullptr;
    QPointer<QWidget> transientPage_;
    // Server pages that left the stack, hidden in it, with the page each
    // showed; oldest first, at most recentPageLimit.
    struct RecentPage {
        DetailPage page;
        QPointer<QWidget> widget;
    };
    QList<RecentPage> recentPages_;
    QList<QPointer<QWidget>> retiredPages_;
    QTimer* retireTimer_ = nullptr;
    bool retiredPagesHeld_ = false;
    QToolBar* toolbar_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QAction* refreshToolbarAction_ = nullptr;
    QList<QPointer<QAction>> routeToolbarActions_;
    TarnwickCommands* commands_ = nullptr;
    SidebarActionRunner* actionRunner_ = nullptr;
    DesktopWindowMinimumSize* minimumSize_ = nullptr;
    DesktopScrollAppearanceBridge* scrollAppearance_ = nullptr;
    QAction* quit_ = nullptr;
    std::function<void()> quitHandler_;

    // Keys of the keyed work, as last started.
    std::optional<QList<QUuid>> linuxKey_;
    std::optional<QList<QUuid>> serversKey_;
    std::optional<NavigationInventory> inventoryKey_;
    QPointer<QWidget> globalSearch_;
    // The refreshes of all servers the buttons started (several may run);
    // each ends when the window goes.
    std::list<std::unique_ptr<ScopedWork>> refreshes_;
    // The Linux monitoring, keyed by the route's request (none without the
    // Linux stores).
    std::unique_ptr<KeyedTask<LinuxMonitoringRequest>> monitoring_;
    // The Proxmox refresh loop, keyed by the saved Proxmox servers' ids.
    std::unique_ptr<KeyedTask<QList<QUuid>>> pveLoop_;
    // The RDP credential warm-up, keyed by the saved desktops' ids.
    std::unique_ptr<KeyedTask<QList<QUuid>>> rdpWarmUp_;
    std::unique_ptr<ScopedWork> probeWork_;
    // The banner's unlock request while the keyring's prompt is up.
    std::unique_ptr<ScopedWork> unlockWork_;
};

} // namespace tw
