#pragma once

#include "app/AppServices.h"
#include "inventory/ManagedServer.h"

#include <QObject>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class AddServerSheet;
class DesktopAppearance;
class DockerStore;
class KeychainManager;
class LinuxMonitoringCoordinator;
class LinuxMonitoringStore;
class LinuxServerWorkspaceStore;
class LinuxStoreRefreshTargets;
class MainWindow;
class SecretStore;
class ServerDirectoryStore;
class SettingsStore;
class TerminalConnectFlow;
class TerminalWindowController;
class TerminalWorkspaceStore;

// The composition root: creates every long-lived store, coordinator and
// service once, in a fixed order (the services first, see AppServices, then
// the stores and views), hands each the collaborators it needs, and creates
// the main window. Nothing here waits: the first reachability refresh starts
// when the main window is shown.
class TarnwickApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Probe the saved servers and start monitoring the Linux ones when
        // the window shows (off in tests that use fixture directories
        // without network).
        bool refreshAtLaunch = true;
    };

    // The user defaults and the secret store every other object builds on.
    TarnwickApp(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<SecretStore> secrets, Options options);
    ~TarnwickApp() override;

    const AppServices& services() const { return services_; }
    SettingsStore& defaults() const { return services_.defaults(); }
    DesktopAppearance& appearance() const { return *appearance_; }
    ServerDirectoryStore& directory() const { return *directory_; }
    KeychainManager& keychain() const { return services_.keychain(); }
    LinuxMonitoringStore& linuxMonitoring() const { return *linuxMonitoring_; }
    LinuxServerWorkspaceStore& linuxWorkspace() const { return *linuxWorkspace_; }
    LinuxMonitoringCoordinator& linuxCoordinator() const { return *linuxCoordinator_; }
    // Whether the interim monitoring loop runs.
    bool isMonitoringLinuxServers() const { return monitoringStop_.has_value(); }
    TerminalWorkspaceStore& terminalWorkspace() const { return *terminalWorkspace_; }
    TerminalWindowController& terminalWindows() const { return *terminalWindows_; }
    TerminalConnectFlow& terminalFlow() const { return *terminalFlow_; }
    MainWindow& mainWindow() const { return *mainWindow_; }

    // Shows the main window and starts the launch work.
    void showMainWindow();
    // Brings the main window forward (un-minimised, raised, active): what a
    // second start of the program asks of the running one.
    void raiseMainWindow();
    // Opens the server editor over the main window: a new server, or the
    // given saved one. The sheet deletes itself when closed.
    AddServerSheet* openServerEditor(std::optional<ManagedServer> server);

private:
    // Until the desktop shell selects servers, every saved Linux server is
    // refreshed in the background sweep.
    void startLinuxMonitoring();
    void stopLinuxMonitoring();

    AppServices services_;
    Options options_;
    std::unique_ptr<DesktopAppearance> appearance_;
    std::unique_ptr<ServerDirectoryStore> directory_;
    std::unique_ptr<LinuxMonitoringStore> linuxMonitoring_;
    std::unique_ptr<LinuxServerWorkspaceStore> linuxWorkspace_;
    std::unique_ptr<LinuxStoreRefreshTargets> linuxTargets_;
    std::unique_ptr<DockerStore> docker_;
    std::unique_ptr<LinuxMonitoringCoordinator> linuxCoordinator_;
    std::optional<std::stop_source> monitoringStop_;
    std::unique_ptr<TerminalWorkspaceStore> terminalWorkspace_;
    std::unique_ptr<TerminalWindowController> terminalWindows_;
    std::unique_ptr<MainWindow> mainWindow_;
    TerminalConnectFlow* terminalFlow_ = nullptr; // owned as a child of the application object
};

} // namespace tw
