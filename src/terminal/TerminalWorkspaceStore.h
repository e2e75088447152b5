#pragma once

// Every open terminal tab of the application, in tab order, with the
// selected one, the recent connections, and their persistence in the
// settings so that tabs come back (disconnected) at the next start. Opens or
// reuses the tab for an SSH login, a Proxmox node shell or a Docker container
// shell. Owns the connection lease: a generation and an on/off switch that
// every opener must present, so that all terminal connections can be cut at
// once. Main thread only.

#include "foundation/SettingsStore.h"
#include "terminal/TerminalSession.h"

#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

struct TerminalConnectionLease {
    QUuid generation;
    friend bool operator==(const TerminalConnectionLease&, const TerminalConnectionLease&) = default;
};

class TerminalWorkspaceStore : public QObject {
    Q_OBJECT
public:
    static inline const QString recentConnectionsKey = QStringLiteral("com.tarnwick.macos.recent-terminal-connections");
    static inline const QString restoredTabsKey = QStringLiteral("com.tarnwick.macos.terminal-tabs");
    static inline const QString selectedTabKey = QStringLiteral("com.tarnwick.macos.selected-terminal-tab");
    // Where stored tabs that are no JSON array at all are copied before the
    // next save replaces them.
    static inline const QString restoredTabsBackupKey =
        QStringLiteral("com.tarnwick.macos.terminal-tabs.unreadable-backup");
    static constexpr int maximumRecentConnections = 8;

    // The tabs, recents and selection are kept in the defaults; the tabs'
    // transports come from the factory.
    TerminalWorkspaceStore(SettingsStore& defaults, TerminalTransportFactory factory, QObject* parent = nullptr);
    ~TerminalWorkspaceStore() override;

    // --- observable ------------------------------------------------------
    const std::vector<std::shared_ptr<TerminalSession>>& sessions() const { return sessions_; }
    const std::optional<QUuid>& selectedSessionID() const { return selectedSessionID_; }
    void setSelectedSessionID(std::optional<QUuid> id);
    SettingsStore& defaults() const { return defaults_; }
    const std::vector<RecentTerminalConnection>& recentConnections() const { return recentConnections_; }
    const QUuid& connectionGeneration() const { return connectionGeneration_; }
    void setConnectionGeneration(QUuid generation);
    bool connectionsAllowed() const { return connectionsAllowed_; }
    void setConnectionsAllowed(bool allowed);

    std::shared_ptr<TerminalSession> session(const QUuid& id) const;
    // The first tab of a server with the given node (none: SSH login).
    std::shared_ptr<TerminalSession> firstSession(const QUuid& serverID, const std::optional<QString>& nodeName) const;

    // --- leases -----------------------------------------------------------
    // A lease of the current generation while connections are allowed.
    std::optional<TerminalConnectionLease> takeLease() const;
    bool isLeaseCurrent(const std::optional<TerminalConnectionLease>& lease) const;

    // --- openers -----------------------------------------------------------
    // A stop requested before the tab connects opens nothing; one requested
    // while it connects ends the attempt (TerminalSession::connectSSH).
    QCoro::Task<void> openSSHSession(const ManagedServer& server, const KeychainManager::SSHCredentialInfo& credential,
                                     std::optional<TerminalConnectionLease> lease, std::stop_token stop = {});
    void openPVEShell(const ManagedServer& server, const QString& nodeName, const PVEShellConnectionInfo& info,
                      std::optional<TerminalConnectionLease> lease);
    // A second request for a container whose opening is still under way
    // selects and records its tab and starts the connection again (the
    // earlier attempt's late result is void): only a live tab is left as is.
    // `throughSudo`: the login reaches the daemon only through sudo, which
    // the server's elevation consent allowed (see connectDockerExec).
    QCoro::Task<void> openDockerExec(const ManagedServer& server, const QString& containerID, const QString& title,
                                     const KeychainManager::SSHCredentialInfo& credential,
                                     std::optional<TerminalConnectionLease> lease, bool throughSudo = false);

    // --- tabs -------------------------------------------------------------
    void select(const TerminalSession& session);
    // No tab selected, and none stored as selected.
    void deselect();
    void close(TerminalSession& session);
    void closeOthers(TerminalSession& keeping);
    // New generation; every tab disconnected (the tabs stay).
    void revokeConnections();
    // New generation, and connections allowed again (after an account
    // change reopened the workspace); leases taken before stay void.
    void allowConnections();

    // Stored tab records that could not be read. They are kept exactly as
    // stored and written back after the open tabs with every save, so that
    // one bad record (say, of a newer version) does not lose the others.
    int unreadableTabRecordCount() const { return int(unreadableTabs_.size()); }

    int onlineSessionCount() const;
    int activeSessionCount() const;

Q_SIGNALS:
    void sessionsChanged();
    void selectedSessionIDChanged();
    void recentConnectionsChanged();
    void connectionGenerationChanged();
    void connectionsAllowedChanged(bool allowed);
    // A tab's state changed (for counts and tab strips).
    void sessionStateChanged(const QUuid& id);

private:
    std::shared_ptr<TerminalSession> makeSession(QUuid id, QUuid serverID, std::optional<QString> nodeName,
                                                 QString title, QString subtitle, TerminalSessionKind kind,
                                                 std::optional<QString> workingDirectory);
    void appendSession(std::shared_ptr<TerminalSession> session);
    // The tab an opener connects: the server's first tab for the node,
    // selected and made the newest recent, or a new one (with these labels)
    // appended and selected. Null when the existing tab is live already.
    std::shared_ptr<TerminalSession> tabToConnect(const QUuid& serverID, const std::optional<QString>& nodeName,
                                                  const QString& title, const QString& subtitle,
                                                  TerminalSessionKind kind);
    void recordRecent(const TerminalSession& session);
    // Stamps the session's recent entry as closed; whether there was one.
    // The caller saves the recents.
    bool markRecentClosed(const TerminalSession& session);
    void saveRecents();
    void saveTabs();
    void setRecents(std::vector<RecentTerminalConnection> recents);
    void restoreTabs();

    SettingsStore& defaults_;
    TerminalTransportFactory factory_;
    std::vector<std::shared_ptr<TerminalSession>> sessions_;
    std::optional<QUuid> selectedSessionID_;
    std::vector<RecentTerminalConnection> recentConnections_;
    // The stored text of each tab record that did not read.
    std::vector<QByteArray> unreadableTabs_;
    QUuid connectionGeneration_ = QUuid::createUuid();
    bool connectionsAllowed_ = true;
};

} // namespace tw
