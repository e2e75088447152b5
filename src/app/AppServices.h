#pragma once

#include "ssh/SSHServices.h"
#include "terminal/TerminalTransportFactory.h"

#include <memory>

namespace tw {

class AppCloudHostKeyPins;
class DesktopAlertCenter;
class DesktopNotificationPosting;
class DesktopSSHHostKeyStore;
class DockerService;
class DesktopSSHHostTrust;
class HostPinReadCache;
class InfrastructureActivityStore;
class KeychainManager;
class LinuxCommandExecuting;
class LinuxCredentialBroker;
class LinuxElevationConsent;
class LinuxFileService;
class LinuxProcessServicing;
class LinuxSystemdServicing;
class NavigationCoordinator;
class SidebarExpansionPersisting;
class PVECertificateTrustStore;
class RDPBackendTeardownQueue;
class SSHSessionPool;
class SecretStore;
class SettingsStore;
class RDPCredentialStore;
class AIModelSettingsStore;

// The services of the application below its stores and views: created once,
// in this order, by the composition root, which hands each area what it uses
// (SSHServices for the SSH sheets and flows, the transport factory for the
// terminal workspace). Library code never looks these up itself.
//
//   1. the user defaults and the secret store (given: the standard ones in
//      the program, private ones in tests);
//   2. the Proxmox credential revisions, in the defaults;
//   3. the keychain (the secret store and the revisions), which keeps the
//      revisions and the defaults alive: the deletion of a removed server's
//      credentials may still finish after the application object is gone;
//   4. the SSH host-key pin store (the secret store, service
//      "com.tarnwick.macos.ssh.host-pins.v1"), installed as the pin reader
//      of the SSH command paths for as long as these services live;
//   5. the SSH host-key trust (the pin store and the SSH key probe);
//   6. the Proxmox certificate pins (in the defaults), which the Proxmox
//      clients, the credential broker and the node shells' websockets read,
//      and the terminal transport factory (the embedded SSH transport and the
//      Proxmox terminal proxy; the Docker area adds its own here);
//   7. the SSH session pool of the Linux command paths;
//   8. the Linux credential broker (the trust, the keychain and the pool):
//      the one broker of the program, shared by reference by the monitoring
//      store's background collector and the monitoring coordinator;
//   9. the Linux command executor (the pool);
//  10. the pinned-key read cache (the pin store) that views read while
//      painting;
//  11. the elevation consent of the run (asked before a login password
//      goes to sudo; TarnwickApp installs its prompt over the main window);
//  12. the process service and 13. the systemd service, each over a command
//      executor of its own (the pool) and the consent, and the SFTP file
//      service (sessions over the broker's connections), handed to the
//      workspace store;
//  14. the sidebar expansion store (the defaults) and the navigation
//      coordinator over it, starting on the overview (the route is never
//      stored; the open sidebar groups are);
//  15. the activity log (the defaults), the recorder of the Linux workspace
//      store and of the shell's terminal actions;
//  16. the desktop alert center (the defaults, notifications through
//      org.freedesktop.Notifications on the session bus), the alert sink of
//      the Linux monitoring store.
//  17. the Docker service (an executor of its own over the pool, the same
//      consent), shared by the Docker store and the logs; and the terminal
//      factory's Docker exec maker (step 6) is filled in here.
//  18. the RDP credential store (the secret store), shared by the remote
//      desktop hub, the connection editor, the consoles and the main
//      window's warm-up.
//  19. the model credential store (the secret store) and the one model
//      settings store over it and the defaults, shared by the settings
//      window's model page, the assistant and the account screens. It keeps
//      the official model's profile present from the start; no account
//      layer exists yet, so no token provider is installed and official
//      requests fail as signed out. Saving a profile runs the model probes'
//      connection test and tool-calling probe (testModelConnection,
//      verifyModelToolCalling) against the profile's provider.
// The Proxmox certificate pins (the defaults) are made beside the SSH host
// trust, for the terminal's Proxmox shell transport; the Proxmox credential
// broker and the one cluster store are built by the composition root after
// the server directory they check records against.
//
// Main thread only; destroyed in the reverse order.
class AppServices {
public:
    AppServices(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<SecretStore> secrets);
    ~AppServices();

    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    SettingsStore& defaults() const { return *defaults_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    KeychainManager& keychain() const { return *keychain_; }
    const std::shared_ptr<KeychainManager>& sharedKeychain() const { return keychain_; }
    const std::shared_ptr<DesktopSSHHostTrust>& sshHostTrust() const { return sshHostTrust_; }
    // The approved SSH host keys (the store the trust writes them through).
    const std::shared_ptr<DesktopSSHHostKeyStore>& sshHostPins() const { return sshHostPins_; }
    // The SSH pins as the account's data session checks the consumer of a
    // synced connection's password against them.
    const std::shared_ptr<AppCloudHostKeyPins>& cloudHostKeyPins() const { return cloudHostKeyPins_; }
    const TerminalTransportFactory& terminalTransports() const { return terminalTransports_; }
    const std::shared_ptr<SettingsStore>& sharedDefaults() const { return defaults_; }
    LinuxCredentialBroker& linuxBroker() const { return *linuxBroker_; }
    // The SSH session pool of the Linux command paths: the logged-in session
    // per server that monitoring, the broker and the assistant's reads share.
    const std::shared_ptr<SSHSessionPool>& sshSessions() const { return sshSessions_; }
    const std::shared_ptr<LinuxCommandExecuting>& linuxExecutor() const { return linuxExecutor_; }
    const std::shared_ptr<HostPinReadCache>& hostPinCache() const { return hostPinCache_; }
    const std::shared_ptr<LinuxElevationConsent>& linuxElevationConsent() const { return linuxConsent_; }
    const std::shared_ptr<LinuxProcessServicing>& linuxProcessService() const { return linuxProcesses_; }
    const std::shared_ptr<LinuxSystemdServicing>& linuxSystemdService() const { return linuxSystemd_; }
    NavigationCoordinator& navigation() const { return *navigation_; }
    InfrastructureActivityStore& activityLog() const { return *activityLog_; }
    DesktopAlertCenter& alertCenter() const { return *alertCenter_; }
    // The SFTP file service of the Linux workspace (one session at a time),
    // opening its sessions over the credential broker's connections.
    const std::shared_ptr<LinuxFileService>& linuxFileService() const { return linuxFiles_; }
    PVECertificateTrustStore& pvePins() const { return *pvePins_; }
    const std::shared_ptr<DockerService>& dockerService() const { return docker_; }
    // The thread on which RDP session controllers stop and destroy the
    // engines they let go of (every controller gets this one).
    const std::shared_ptr<RDPBackendTeardownQueue>& rdpTeardownQueue() const { return rdpTeardown_; }
    const std::shared_ptr<RDPCredentialStore>& rdpCredentials() const { return rdpCredentials_; }
    // The one store of model profiles and their keys.
    AIModelSettingsStore& modelSettings() const { return *modelSettings_; }

    // What the SSH sheets and the terminal connect flow take.
    SSHServices ssh() const { return SSHServices(sshHostTrust_, *keychain_); }

private:
    std::shared_ptr<SettingsStore> defaults_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<KeychainManager> keychain_;
    std::shared_ptr<DesktopSSHHostKeyStore> sshHostPins_;
    std::shared_ptr<AppCloudHostKeyPins> cloudHostKeyPins_;
    std::shared_ptr<DesktopSSHHostTrust> sshHostTrust_;
    TerminalTransportFactory terminalTransports_;
    std::shared_ptr<SSHSessionPool> sshSessions_;
    std::unique_ptr<LinuxCredentialBroker> linuxBroker_;
    std::shared_ptr<LinuxCommandExecuting> linuxExecutor_;
    std::shared_ptr<LinuxElevationConsent> linuxConsent_;
    std::shared_ptr<LinuxProcessServicing> linuxProcesses_;
    std::shared_ptr<LinuxSystemdServicing> linuxSystemd_;
    std::shared_ptr<LinuxFileService> linuxFiles_;
    std::shared_ptr<DockerService> docker_;
    std::shared_ptr<HostPinReadCache> hostPinCache_;
    std::unique_ptr<SidebarExpansionPersisting> sidebarExpansion_;
    std::unique_ptr<NavigationCoordinator> navigation_;
    std::unique_ptr<InfrastructureActivityStore> activityLog_;
    std::unique_ptr<DesktopNotificationPosting> notifications_;
    std::unique_ptr<DesktopAlertCenter> alertCenter_;
    std::unique_ptr<PVECertificateTrustStore> pvePins_;
    std::shared_ptr<RDPBackendTeardownQueue> rdpTeardown_;
    std::shared_ptr<RDPCredentialStore> rdpCredentials_;
    std::unique_ptr<AIModelSettingsStore> modelSettings_;
};

} // namespace tw
