#pragma once

// Opens the SSH terminal of a saved Linux server for a sidebar action: finds
// the server, reads its credential behind the host-key gate, opens (or
// selects) the server's SSH tab in the terminal workspace and records the
// opening in the activity log. The workspace's connection lease is checked
// before the credential is read and again after it, so connections withdrawn
// meanwhile (an account switch) open nothing. The action's stop token goes to
// the credential read (the host-key probe) and to the connection attempt: a
// stop ends either where it is.
//
// Its collaborators are functions, so that tests replace the keyring and the
// terminal; the defaults below work over the application's stores.

#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "shell/SidebarActionHandling.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

namespace tw {

class DesktopSSHHostTrust;
class InfrastructureActivityRecording;
class ServerDirectoryStore;
class TerminalWorkspaceStore;
struct TerminalConnectionLease;

class TerminalSidebarActionHandler : public SidebarActionHandling {
public:
    using SSHCredentialInfo = KeychainManager::SSHCredentialInfo;
    using CredentialLoader = std::function<QCoro::Task<SSHCredentialInfo>(QUuid serverID, std::stop_token stop)>;
    // Starts the open on the main thread and yields the state of the
    // server's SSH session once it has been started; never fails. A stop
    // requested meanwhile ends the session's connection attempt.
    using SSHOpener = std::function<QCoro::Task<std::optional<TerminalSessionState>>(
        ManagedServer server, SSHCredentialInfo credential, std::optional<TerminalConnectionLease> lease,
        std::stop_token stop)>;

    // `directory` is required; the others may be absent (no activity is
    // recorded; without a workspace no lease is taken or checked). Every
    // reference must outlive the handler's calls.
    TerminalSidebarActionHandler(ServerDirectoryStore* directory, InfrastructureActivityRecording* activityRecorder,
                                 CredentialLoader credentialLoader, SSHOpener openSSH,
                                 TerminalWorkspaceStore* terminalWorkspace);

    QCoro::Task<TerminalOpenResult> handle(SidebarAction action, std::stop_token stop) override;

    // The credential of the first saved Linux server with the id, read with
    // the keyring's unlock prompt allowed, behind the host-key gate; a
    // server that is not saved fails with linuxServerNotFound.
    static CredentialLoader defaultCredentialLoader(ServerDirectoryStore& directory, DesktopSSHHostTrust& trust,
                                                    KeychainManager& keychain);
    // Opens the SSH tab through the workspace and yields the state of the
    // first SSH session (not a node shell) of the server.
    static SSHOpener defaultSSHOpener(TerminalWorkspaceStore& workspace);

private:
    QPointer<ServerDirectoryStore> directory_;
    InfrastructureActivityRecording* activityRecorder_;
    CredentialLoader credentialLoader_;
    SSHOpener openSSH_;
    QPointer<TerminalWorkspaceStore> terminalWorkspace_;
    bool hasTerminalWorkspace_;
};

} // namespace tw
