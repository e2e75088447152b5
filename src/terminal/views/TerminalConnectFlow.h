#pragma once

// How the application opens the terminal of a saved Linux server: the SSH
// quick connect. The credential comes through the connect gate (the host
// must present its pinned key before the stored credential is read); a
// server without a stored credential, or whose key is new, changed or does
// not match the stored credential, gets the SSH login sheet, which checks the
// host identity itself and hands the entered credential back here; the
// sheet keeps it only once the tab has logged in with it. The tab is opened
// (or the server's existing tab selected and reconnected) by the workspace
// store with the lease taken when the request was accepted. When the server
// refuses the stored password, the login sheet opens again with the stored
// user name and an empty password instead of an alert.
//
// At most one quick connect (SSH or Proxmox node shell) runs at a time: a
// request while another runs, or while the store does not allow
// connections, is ignored without a message. Failures become one alert
// text (errorMessage), shown over the parent widget. Main thread only.

#include "foundation/ScopedWork.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "ssh/SSHServices.h"
#include "terminal/TerminalSessionRecords.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <stop_token>

class QMessageBox;

namespace tw {

class ServerDirectoryStore;
class TerminalSession;
class TerminalWorkspaceStore;
struct TerminalConnectionLease;

class TerminalConnectFlow : public QObject {
    Q_OBJECT
public:
    using SSHCredentialInfo = KeychainManager::SSHCredentialInfo;
    // Logs in with the credential entered in the login sheet: returns once
    // the tab is connected, throws its failure otherwise (see
    // SSHLoginSheet::ConnectHandler).
    using LoginHandler = std::function<QCoro::Task<void>(SSHCredentialInfo credential)>;

    // What the flow does at each step; empty ones take the default, which
    // works with the SSH services the flow was given.
    struct Collaborators {
        // The trusted credential of a server (default: trustedSSHCredential
        // with user interaction allowed); a stop ends the host-key probe.
        std::function<QCoro::Task<SSHCredentialInfo>(ManagedServer server, std::stop_token stop)> credential;
        // Shows the login sheet for the server (default: SSHLoginSheet over
        // the parent, with the directory). `refusedUsername` is set when the
        // server refused the stored password of that user.
        std::function<void(QWidget* parent, const ManagedServer& server, LoginHandler onConnect,
                           std::optional<QString> refusedUsername)>
            presentLogin;
        // Shows an alert text (default: one window-modal message box "终端"
        // at a time, nothing without a parent; a new text replaces the text
        // of an alert still up, and dismissing it clears errorMessage).
        std::function<void(QWidget* parent, const QString& text)> presentAlert;
    };

    TerminalConnectFlow(TerminalWorkspaceStore& workspace, ServerDirectoryStore* directory, SSHServices services,
                        QObject* parent = nullptr, Collaborators collaborators = {});
    ~TerminalConnectFlow() override;

    // The key of a running quick connect: "ssh:" + the server's UUID text.
    static QString sshTargetKey(const QUuid& serverID);

    // Starts the SSH quick connect of a saved server; the login sheet and
    // alerts appear over `parent`. Returns false when the request was
    // ignored (another quick connect runs, or connections are not allowed).
    bool quickConnectSSH(QWidget* parent, const ManagedServer& server);

    // What a Proxmox node shell connects with: the terminal proxy's address
    // and ticket for the node (the composition root asks the cluster store).
    using PVEShellConnector =
        std::function<QCoro::Task<PVEShellConnectionInfo>(ManagedServer server, QString nodeName)>;
    void setPVEShellConnector(PVEShellConnector connector) { pveShellConnector_ = std::move(connector); }
    // The key of a running node shell request: "pve:" + the server's UUID
    // text + ":" + the node name.
    static QString pveTargetKey(const QUuid& serverID, const QString& nodeName);

    // Opens the shell of a Proxmox node, as one quick connect (the SSH one
    // waits meanwhile): asks the connector for the terminal proxy, then the
    // workspace opens (or selects and reconnects) the node's tab with the
    // lease taken now. While the proxy is asked for, the node's tab, when it
    // has one, shows as connecting; a failure is an alert and that tab's
    // failure. Returns false when the request was ignored.
    bool quickConnectPVEShell(QWidget* parent, const ManagedServer& server, const QString& nodeName);

    // Reopens a recent connection of the terminal home: an SSH recent by the
    // quick connect of its (still saved) server, a node shell by the node
    // shell quick connect. Docker shells go to the opener installed for them
    // (the composition root installs the Docker area's opener); the recent
    // is checked for its node or container first.
    using RecentOpener = std::function<void(QWidget* parent, const ManagedServer& server,
                                            const RecentTerminalConnection& recent)>;
    void setDockerExecOpener(RecentOpener opener) { dockerExecOpener_ = std::move(opener); }
    void openRecent(QWidget* parent, const RecentTerminalConnection& recent);

    // "重新连接" of a tab: an SSH tab by the quick connect of its server, a
    // Proxmox or Docker tab as its recent.
    void reconnect(QWidget* parent, const TerminalSession& session);

    // An alert of the flow's own kind (it replaces an unread one), for a
    // failure of an opener installed here.
    void presentError(QWidget* parent, const QString& text) { showError(parent, text); }

    const std::optional<QString>& connectingTargetID() const { return connectingTargetID_; }
    const std::optional<ManagedServer>& selectedServer() const { return selectedServer_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    void clearErrorMessage();

Q_SIGNALS:
    void connectingTargetIDChanged();
    // A new alert text (it replaces an unread one).
    void errorMessageChanged();
    // The login sheet was asked for this server.
    void loginRequested(const QUuid& serverID);
    // The server's tab was opened or selected; the caller may switch to the
    // terminal page.
    void sessionOpened(const QUuid& sessionID);

private:
    // How opening a tab ended.
    struct OpenOutcome {
        enum class Kind { notOpened, connected, failed, passwordRefused };
        Kind kind = Kind::notOpened;
        // The tab's failure text (failed, passwordRefused).
        QString message;
    };

    // The quick connect: the trusted credential, then the tab; both steps
    // run as quickConnect_'s work.
    void runSSHQuickConnect(QPointer<QWidget> parent, const ManagedServer& server,
                            const TerminalConnectionLease& lease);
    void openWithCredential(QPointer<QWidget> parent, const ManagedServer& server,
                            const SSHCredentialInfo& credential, const TerminalConnectionLease& lease);
    void finishQuickConnect(QPointer<QWidget> parent, const ManagedServer& server, const QString& username,
                            const OpenOutcome& outcome);
    void failQuickConnect(QPointer<QWidget> parent, const ManagedServer& server, const std::exception& error);
    // Opens (or selects) the server's SSH tab and waits for its connection;
    // a stop ends the connection attempt.
    QCoro::Task<OpenOutcome> openSSHTerminal(ManagedServer server, SSHCredentialInfo credential,
                                             TerminalConnectionLease lease, std::stop_token stop = {});
    // Shows the login sheet; what it hands back opens the tab with a lease
    // taken now.
    void presentLoginSheet(QPointer<QWidget> parent, const ManagedServer& server,
                           std::optional<QString> refusedUsername);
    void setConnectingTargetID(std::optional<QString> key);
    void showError(QWidget* parent, const QString& text);
    void presentAlertBox(QWidget* parent, const QString& text);

    TerminalWorkspaceStore& workspace_;
    QPointer<ServerDirectoryStore> directory_;
    Collaborators collaborators_;
    std::optional<QString> connectingTargetID_;
    std::optional<ManagedServer> selectedServer_;
    std::optional<QString> errorMessage_;
    PVEShellConnector pveShellConnector_;
    RecentOpener dockerExecOpener_;
    QPointer<QMessageBox> alert_;
    ScopedWork quickConnect_{this};
};

} // namespace tw
