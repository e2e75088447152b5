#pragma once

// One terminal tab: its identity and labels, its session controller, the
// routines that connect it over SSH, Docker exec or a Proxmox node shell, and
// the tab-level state the views show (state, error text, attention), derived
// from the controller's connection state and the received output.
// Main thread only.
//
// The login password of a connection is handed to the transport and not kept
// by the tab: nothing answers remote password prompts automatically.

#include "foundation/ScopedWork.h"
#include "foundation/WeakFactory.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalSessionRecords.h"
#include "terminal/TerminalTransportFactory.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class SettingsStore;

class TerminalSession : public QObject {
    Q_OBJECT
public:
    // Characters of received text kept for the prompt checks.
    static constexpr int promptTailLength = 320;

    // Transports come from the factory; the defaults (which must outlive the
    // tab) hold the erase mode of SSH terminals, read at each connection.
    TerminalSession(QUuid id, QUuid serverID, std::optional<QString> nodeName, QString title, QString subtitle,
                    TerminalSessionKind kind, std::optional<QString> workingDirectory,
                    TerminalTransportFactory factory, const SettingsStore& defaults, QObject* parent = nullptr);
    ~TerminalSession() override;

    const QUuid& id() const { return id_; }
    const QUuid& serverID() const { return serverID_; }
    const std::optional<QString>& nodeName() const { return nodeName_; }
    const QString& title() const { return title_; }
    const QString& subtitle() const { return subtitle_; }
    TerminalSessionKind kind() const { return kind_; }
    TerminalSessionController* controller() const { return controller_.get(); }
    Date openedAt() const { return openedAt_; }
    TerminalWindowRoute route() const { return {serverID_, nodeName_}; }

    // --- observable ------------------------------------------------------
    TerminalSessionState state() const { return state_; }
    SessionAttentionState attentionState() const { return attentionState_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool awaitingPassword() const { return awaitingPassword_; }
    const std::optional<QString>& workingDirectory() const { return workingDirectory_; }
    std::optional<qint32> exitStatus() const { return exitStatus_; }
    const QString& promptTail() const { return promptTail_; }
    const QUuid& connectionGeneration() const { return connectionGeneration_; }

    // --- connecting -------------------------------------------------------
    // Each returns when the attempt has ended and never throws; the outcome
    // is the tab's state. A stop requested while the SSH attempt runs ends
    // that attempt (the tab shows it as disconnected); once connected, the
    // token no longer matters.
    QCoro::Task<void> connectSSH(const ManagedServer& server, const KeychainManager::SSHCredentialInfo& credential,
                                 std::stop_token stop = {});
    // With `throughSudo` the exec runs through sudo, answered with the
    // credential's password (the Docker page's consented path).
    QCoro::Task<void> connectDockerExec(const ManagedServer& server,
                                        const KeychainManager::SSHCredentialInfo& credential,
                                        const QString& containerID, bool throughSudo = false);
    // Starts the connection in a task of its own and returns at once.
    void connectPVEShell(const PVEShellConnectionInfo& info);
    bool hasPendingPVEConnection() const { return pveConnection_.isRunning(); }

    // A tab that is not live while what its next connection needs is being
    // prepared (a node shell's ticket from the terminal proxy): it shows as
    // connecting until connectPVEShell(), a reset or endPreparing().
    void beginPreparing();
    // The preparation ended without a connection: failed with its message,
    // or back to disconnected without one. Nothing when the tab was
    // connected or reset meanwhile.
    void endPreparing(const std::optional<QString>& failure);
    bool isPreparing() const { return preparing_; }

    // Drops the current connection and every per-connection value.
    void resetConnection();

    // Sends text typed or chosen by the user; secret marks a password.
    void sendInput(const QString& text, bool secret);

    // Maps a connection state onto state, attention and error text.
    void applyConnectionState(const TerminalConnectionState& state);
    void handleReceivedBytes(const QByteArray& bytes);

Q_SIGNALS:
    void stateChanged(tw::TerminalSessionState state);
    void attentionStateChanged(tw::SessionAttentionState state);
    void errorMessageChanged();
    void awaitingPasswordChanged(bool awaiting);

private:
    void bindController();
    void detectPasswordPrompt(const QString& text);
    std::shared_ptr<TerminalTransport> makeSSHTransport(const ManagedServer& server,
                                                       const KeychainManager::SSHCredentialInfo& credential);
    void beginConnecting();
    void setState(TerminalSessionState state);
    void setAttentionState(SessionAttentionState state);
    void setErrorMessage(std::optional<QString> message);
    void setAwaitingPassword(bool awaiting);

    const QUuid id_;
    const QUuid serverID_;
    const std::optional<QString> nodeName_;
    const QString title_;
    const QString subtitle_;
    const TerminalSessionKind kind_;
    const std::unique_ptr<TerminalSessionController> controller_;
    const Date openedAt_;
    TerminalTransportFactory factory_;
    const SettingsStore& defaults_;

    TerminalSessionState state_ = TerminalSessionState::disconnected;
    SessionAttentionState attentionState_ = SessionAttentionState::normal;
    std::optional<QString> errorMessage_;
    bool awaitingPassword_ = false;
    std::optional<QString> workingDirectory_;
    std::optional<qint32> exitStatus_;
    QString promptTail_;
    QUuid connectionGeneration_ = QUuid::createUuid();
    bool preparing_ = false;
    // The Proxmox connect task; a reset or a new connection cancels it.
    ScopedWork pveConnection_{this};
    WeakFactory<TerminalSession> weak_{this};
};

} // namespace tw
