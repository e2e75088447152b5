#pragma once

// What the main window is handed by the composition root: the stores it
// shows and drives, and the collaborators of the pages it builds (see
// DetailPageFactory).

#include "ai/scope/AIOpsTaskLaunch.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"
#include "shell/CredentialRecovery.h"

#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tw {

class AIActionRepository;
class AIOpsConversationStore;
class DesktopSSHHostTrust;
class DockerStore;
class InfrastructureActivityStore;
class KeychainManager;
class LinuxFileService;
class LinuxMonitoringCoordinator;
class LinuxMonitoringStore;
class LinuxServerWorkspaceStore;
class NavigationCoordinator;
class PVEClusterStore;
class PVERDPEditorPresenting;
class RDPCredentialStore;
class RemoteDesktopWindowOpening;
class ServerDirectoryStore;
class ShellCommandNotifications;
class SidebarActionHandling;
class TerminalWindowController;
class TerminalWorkspaceStore;

// What the assistant's page is opened with: the server of its route (none
// for the plain assistant route) and the task launch the window holds (none
// until a page asked for one, and after an existing task was reopened).
struct AssistantPageRequest {
    std::optional<QUuid> serverID;
    std::optional<AIOpsTaskLaunch> task;

    friend bool operator==(const AssistantPageRequest&, const AssistantPageRequest&) = default;
};

struct MainWindowContext {
    ServerDirectoryStore* directory = nullptr;
    NavigationCoordinator* navigation = nullptr;
    TerminalWorkspaceStore* terminals = nullptr;
    TerminalWindowController* terminalWindows = nullptr;
    ShellCommandNotifications* notifications = nullptr;
    // Optional: without them the window runs no Linux monitoring, pruning
    // of Linux state, activity pruning or credential probe.
    LinuxMonitoringStore* monitoring = nullptr;
    LinuxServerWorkspaceStore* linuxWorkspace = nullptr;
    LinuxMonitoringCoordinator* linuxCoordinator = nullptr;
    // Optional: without it the window runs no Proxmox refresh loop and the
    // sidebar shows clusters without guests.
    PVEClusterStore* pveClusters = nullptr;
    InfrastructureActivityStore* activity = nullptr;
    std::shared_ptr<KeychainManager> keychain;
    // Sidebar actions: a fresh handler per action, and the trust for the
    // host-key challenge of a server whose key is unknown or changed.
    std::function<std::shared_ptr<SidebarActionHandling>()> sidebarActions;
    std::shared_ptr<DesktopSSHHostTrust> hostTrust;
    // The Linux server pages: the views of their modules, whether Docker was
    // found on a server (none: not yet known) and restarting a server's
    // Docker polling with its saved record.
    LinuxWorkspaceModuleViews linuxModuleViews;
    std::function<std::optional<bool>(const QUuid&)> dockerAvailable;
    std::function<void(const ManagedServer&)> restartDockerPolling;
    // A new file service for the overview's SFTP browser sheet (its own
    // connection); none: the sheet is not offered.
    std::function<std::shared_ptr<LinuxFileService>()> makeSFTPBrowserService;
    // The Docker snapshots the overview reads; none: Docker data count as
    // not collected.
    DockerStore* docker = nullptr;
    // What a guest page's console and remote-desktop launchers open, and the
    // RDP editor they show; none: they say it is not available yet. The hub
    // opens its desktops through the same windows (none: it says they are
    // not available).
    RemoteDesktopWindowOpening* remoteDesktopWindows = nullptr;
    PVERDPEditorPresenting* rdpEditor = nullptr;
    // The RDP credential store of the remote-desktop page (none: no hub and
    // no credential warm-up).
    std::shared_ptr<RDPCredentialStore> rdpCredentials;
    // What the credential-recovery sheet of the banner reads through; a
    // store left out answers its targets failed.
    CredentialRecoveryStores credentialRecovery;
    // The assistant's page (a child of the given parent) for a request;
    // none: its not-available state. The window keeps the page while the
    // route stays an assistant route and hands it each changed request
    // through updateAssistantPage (optional).
    std::function<QWidget*(QWidget* parent, const AssistantPageRequest& request)> makeAssistantPage;
    std::function<void(QWidget* page, const AssistantPageRequest& request)> updateAssistantPage;
    // The assistant's conversations and remote actions: the overview's
    // pending work (their tasks, the approvals that wait) and the reopening
    // of a task's conversation. None: the overview shows no pending work.
    AIOpsConversationStore* aiConversations = nullptr;
    AIActionRepository* aiActions = nullptr;
};

} // namespace tw
