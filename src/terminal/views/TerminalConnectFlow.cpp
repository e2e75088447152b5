#include "terminal/views/TerminalConnectFlow.h"

#include "design/views/SingleAlert.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHPasswordRefusal.h"
#include "ssh/views/SSHLoginSheet.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QMessageBox>

namespace tw {

namespace {

// Where a failure to get the trusted credential leads: the login sheet, an
// alert with the error's own text, or (a failure of the keyring itself) an
// alert that says the credential could not be read.
enum class FailureRoute { login, message, credentialMessage };

FailureRoute routeOf(const std::exception& error)
{
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&error)) {
        if (keychain->value() == KeychainError::Case::notFound)
            return FailureRoute::login;
        return FailureRoute::credentialMessage;
    }
    if (const auto* trust = dynamic_cast<const DesktopSSHHostTrustError*>(&error)) {
        switch (trust->value()) {
        case DesktopSSHHostTrustError::Case::unapproved:
        case DesktopSSHHostTrustError::Case::changed:
        case DesktopSSHHostTrustError::Case::credentialMismatch:
            return FailureRoute::login;
        case DesktopSSHHostTrustError::Case::expired:
        case DesktopSSHHostTrustError::Case::invalidEndpoint:
        case DesktopSSHHostTrustError::Case::invalidPublicKey:
        case DesktopSSHHostTrustError::Case::storageUnavailable:
            return FailureRoute::message;
        }
    }
    // The probe before the credential is read: a network failure says so
    // itself.
    return FailureRoute::message;
}

// Whether the tab's transport failed because the server refused the
// password it logged in with.
bool refusedPassword(const TerminalSession& session)
{
    const auto* transport = dynamic_cast<const SSHPasswordRefusal*>(session.controller()->transport().get());
    return transport && transport->passwordRefused();
}

} // namespace

TerminalConnectFlow::TerminalConnectFlow(TerminalWorkspaceStore& workspace, ServerDirectoryStore* directory,
                                         SSHServices services, QObject* parent, Collaborators collaborators)
    : QObject(parent)
    , workspace_(workspace)
    , directory_(directory)
    , collaborators_(std::move(collaborators))
{
    if (!collaborators_.credential) {
        collaborators_.credential = [services](ManagedServer server,
                                               std::stop_token stop) -> QCoro::Task<SSHCredentialInfo> {
            return trustedSSHCredential(std::move(server), true, *services.hostTrust, *services.keychain,
                                        std::move(stop));
        };
    }
    if (!collaborators_.presentLogin) {
        QPointer<ServerDirectoryStore> directoryGuard = directory_;
        collaborators_.presentLogin = [directoryGuard, services](QWidget* over, const ManagedServer& server,
                                                                 LoginHandler onConnect,
                                                                 std::optional<QString> refused) {
            if (!directoryGuard)
                return;
            auto* sheet = new SSHLoginSheet(server, *directoryGuard, false, std::move(onConnect), services, over);
            if (refused)
                sheet->setRefusedCredential(*refused);
            sheet->open();
        };
    }
    if (!collaborators_.presentAlert) {
        collaborators_.presentAlert = [this](QWidget* owner, const QString& text) { presentAlertBox(owner, text); };
    }
}

TerminalConnectFlow::~TerminalConnectFlow() = default;

QString TerminalConnectFlow::sshTargetKey(const QUuid& serverID)
{
    return QStringLiteral("ssh:") + uuidText(serverID);
}

void TerminalConnectFlow::clearErrorMessage()
{
    if (!errorMessage_)
        return;
    errorMessage_.reset();
    Q_EMIT errorMessageChanged();
}

bool TerminalConnectFlow::quickConnectSSH(QWidget* parent, const ManagedServer& server)
{
    if (connectingTargetID_ || !workspace_.connectionsAllowed())
        return false;
    const std::optional<TerminalConnectionLease> lease = workspace_.takeLease();
    if (!lease)
        return false;
    selectedServer_ = server;
    // Set before the task starts, so a second click in the same event cycle
    // is already ignored.
    setConnectingTargetID(sshTargetKey(server.id));
    runSSHQuickConnect(QPointer<QWidget>(parent), server, *lease);
    return true;
}

QString TerminalConnectFlow::pveTargetKey(const QUuid& serverID, const QString& nodeName)
{
    return QStringLiteral("pve:") + uuidText(serverID) + QLatin1Char(':') + nodeName;
}

bool TerminalConnectFlow::quickConnectPVEShell(QWidget* parent, const ManagedServer& server, const QString& nodeName)
{
    if (!pveShellConnector_ || connectingTargetID_ || !workspace_.connectionsAllowed())
        return false;
    const std::optional<TerminalConnectionLease> lease = workspace_.takeLease();
    if (!lease)
        return false;
    setConnectingTargetID(pveTargetKey(server.id, nodeName));
    // Asking the proxy for a ticket takes a round trip or more: the tab that
    // waits for it says so.
    std::weak_ptr<TerminalSession> waiting;
    if (const std::shared_ptr<TerminalSession> tab = workspace_.firstSession(server.id, nodeName)) {
        tab->beginPreparing();
        if (tab->isPreparing())
            waiting = tab;
    }
    const QPointer<QWidget> over(parent);
    // The connector has no stop: the node's ticket request ends by the
    // client's own time limit, and a superseded one only loses its answer.
    quickConnect_.start(
        uncancellable([connector = pveShellConnector_, server,
                       nodeName]() -> QCoro::Task<std::optional<PVEShellConnectionInfo>> {
            try {
                co_return co_await connector(server, nodeName);
            } catch (const CancellationError&) {
                // Withdrawn: nothing to report.
            }
            co_return std::nullopt;
        }),
        [this, server, nodeName, lease = *lease, waiting](const std::optional<PVEShellConnectionInfo>& info) {
            if (info) {
                workspace_.openPVEShell(server, nodeName, *info, lease);
                const auto tab = workspace_.firstSession(server.id, nodeName);
                if (tab && workspace_.isLeaseCurrent(lease) && workspace_.selectedSessionID() == tab->id())
                    Q_EMIT sessionOpened(tab->id());
            }
            // Connecting by now, or left as it was before when nothing was
            // opened (a revoked lease, a withdrawn request).
            if (const auto tab = waiting.lock())
                tab->endPreparing(std::nullopt);
            setConnectingTargetID(std::nullopt);
        },
        [this, over, waiting](const std::exception& error) {
            const QString text = userMessageOf(error);
            if (const auto tab = waiting.lock())
                tab->endPreparing(text);
            showError(over, text);
            setConnectingTargetID(std::nullopt);
        });
    return true;
}

void TerminalConnectFlow::runSSHQuickConnect(QPointer<QWidget> parent, const ManagedServer& server,
                                             const TerminalConnectionLease& lease)
{
    const auto load = collaborators_.credential;
    quickConnect_.start(
        [load, server](std::stop_token stop) -> QCoro::Task<std::optional<SSHCredentialInfo>> {
            try {
                co_return co_await load(server, stop);
            } catch (const CancellationError&) {
                // Nothing to report: the request was withdrawn.
            }
            co_return std::nullopt;
        },
        [this, parent, server, lease](std::optional<SSHCredentialInfo> credential) {
            if (credential)
                openWithCredential(parent, server, *credential, lease);
            else
                setConnectingTargetID(std::nullopt);
        },
        [this, parent, server](const std::exception& error) { failQuickConnect(parent, server, error); });
}

void TerminalConnectFlow::openWithCredential(QPointer<QWidget> parent, const ManagedServer& server,
                                             const SSHCredentialInfo& credential,
                                             const TerminalConnectionLease& lease)
{
    quickConnect_.start(
        [this, server, credential, lease](std::stop_token stop) {
            // Runs up to its first wait now; it touches the flow only before it.
            return openSSHTerminal(server, credential, lease, stop);
        },
        [this, parent, server, username = credential.username](OpenOutcome outcome) {
            finishQuickConnect(parent, server, username, outcome);
        });
}

void TerminalConnectFlow::finishQuickConnect(QPointer<QWidget> parent, const ManagedServer& server,
                                             const QString& username, const OpenOutcome& outcome)
{
    if (outcome.kind == OpenOutcome::Kind::passwordRefused) {
        // The stored password is wrong (changed on the server, or a
        // mistyped one from before): ask for the right one.
        presentLoginSheet(parent, server, username);
    } else if (outcome.kind == OpenOutcome::Kind::failed) {
        showError(parent, outcome.message);
    }
    setConnectingTargetID(std::nullopt);
}

void TerminalConnectFlow::failQuickConnect(QPointer<QWidget> parent, const ManagedServer& server,
                                           const std::exception& error)
{
    const QString failureText = userMessageOf(error);
    switch (routeOf(error)) {
    case FailureRoute::login:
        presentLoginSheet(parent, server, std::nullopt);
        break;
    case FailureRoute::message:
        showError(parent, failureText);
        break;
    case FailureRoute::credentialMessage:
        showError(parent, localized("无法读取 SSH 凭据：%@", {failureText}));
        break;
    }
    setConnectingTargetID(std::nullopt);
}

void TerminalConnectFlow::presentLoginSheet(QPointer<QWidget> parent, const ManagedServer& server,
                                            std::optional<QString> refusedUsername)
{
    // The sheet checks the host identity and asks for the credential; what
    // it hands back opens the tab with the lease of the moment the sheet was
    // shown, so connections revoked meanwhile stay revoked. The tab shows a
    // failure itself, and the sheet shows it too and stays open: it keeps
    // the credential only once the tab has logged in with it.
    const QPointer<TerminalConnectFlow> guard(this);
    const std::optional<TerminalConnectionLease> sheetLease = workspace_.takeLease();
    auto onConnect = [guard, server, sheetLease](SSHCredentialInfo entered) -> QCoro::Task<void> {
        if (!guard || !sheetLease)
            throw CancellationError();
        QCoro::Task<OpenOutcome> opening = guard->openSSHTerminal(server, entered, *sheetLease);
        const OpenOutcome outcome = co_await std::move(opening);
        if (!guard)
            throw CancellationError();
        switch (outcome.kind) {
        case OpenOutcome::Kind::connected:
            co_return;
        case OpenOutcome::Kind::notOpened:
            throw CancellationError();
        case OpenOutcome::Kind::passwordRefused:
            throw SSHConnectionError(SSHConnectionError::Kind::passwordRefused);
        case OpenOutcome::Kind::failed:
            throw DesktopEmbeddedSSHError::connectionFailed(outcome.message);
        }
    };
    Q_EMIT loginRequested(server.id);
    collaborators_.presentLogin(parent.data(), server, std::move(onConnect), std::move(refusedUsername));
}

QCoro::Task<TerminalConnectFlow::OpenOutcome> TerminalConnectFlow::openSSHTerminal(ManagedServer server,
                                                                                   SSHCredentialInfo credential,
                                                                                   TerminalConnectionLease lease,
                                                                                   std::stop_token stop)
{
    // After its wait this touches only the store, which may be gone.
    const QPointer<TerminalWorkspaceStore> workspace(&workspace_);
    if (!workspace_.isLeaseCurrent(lease))
        co_return OpenOutcome{};
    // The store selects (or creates) the tab before it waits for the
    // connection; the task runs up to that point at once, so the caller
    // learns of the tab while it connects.
    QCoro::Task<void> opening = workspace_.openSSHSession(server, credential, lease, stop);
    if (auto session = workspace_.firstSession(server.id, std::nullopt);
        session && workspace_.selectedSessionID() == session->id())
        Q_EMIT sessionOpened(session->id());
    co_await std::move(opening);
    if (!workspace)
        co_return OpenOutcome{};
    const auto session = workspace->firstSession(server.id, std::nullopt);
    if (!session)
        co_return OpenOutcome{};
    if (session->state() == TerminalSessionState::failed) {
        const QString message = session->errorMessage().value_or(localized("SSH 连接失败。"));
        co_return OpenOutcome{refusedPassword(*session) ? OpenOutcome::Kind::passwordRefused
                                                        : OpenOutcome::Kind::failed,
                              message};
    }
    if (isLive(session->state()))
        co_return OpenOutcome{OpenOutcome::Kind::connected, QString()};
    co_return OpenOutcome{};
}

void TerminalConnectFlow::openRecent(QWidget* parent, const RecentTerminalConnection& recent)
{
    const std::optional<ManagedServer> server = directory_ ? directory_->server(recent.serverID) : std::nullopt;
    if (!server) {
        showError(parent, localized("该服务器已从 Tarnwick 中移除。"));
        return;
    }
    switch (recent.kind) {
    case TerminalSessionKind::ssh:
        quickConnectSSH(parent, *server);
        return;
    case TerminalSessionKind::pveShell:
        if (!recent.nodeName) {
            showError(parent, localized("最近会话缺少 PVE 节点信息。"));
        } else if (pveShellConnector_) {
            quickConnectPVEShell(parent, *server, *recent.nodeName);
        } else {
            showError(parent, localized("该会话类型尚未在当前版本启用。"));
        }
        return;
    case TerminalSessionKind::dockerExec:
        if (!recent.nodeName) {
            showError(parent, localized("最近会话缺少 Docker 容器信息。"));
        } else if (!workspace_.connectionsAllowed()) {
            return;
        } else if (dockerExecOpener_) {
            dockerExecOpener_(parent, *server, recent);
        } else {
            showError(parent, localized("该会话类型尚未在当前版本启用。"));
        }
        return;
    case TerminalSessionKind::localShell:
    case TerminalSessionKind::agent:
        showError(parent, localized("该会话类型尚未在当前版本启用。"));
        return;
    }
}

void TerminalConnectFlow::reconnect(QWidget* parent, const TerminalSession& session)
{
    if (session.kind() == TerminalSessionKind::localShell || session.kind() == TerminalSessionKind::agent) {
        if (!directory_ || !directory_->server(session.serverID()))
            showError(parent, localized("该服务器已从 Tarnwick 中移除。"));
        else
            showError(parent, localized("该会话类型尚未启用。"));
        return;
    }
    RecentTerminalConnection recent;
    recent.serverID = session.serverID();
    recent.nodeName = session.kind() == TerminalSessionKind::ssh ? std::nullopt : session.nodeName();
    recent.title = session.title();
    recent.subtitle = session.subtitle();
    recent.kind = session.kind();
    recent.lastOpenedAt = Date::now();
    openRecent(parent, recent);
}

void TerminalConnectFlow::setConnectingTargetID(std::optional<QString> key)
{
    if (connectingTargetID_ == key)
        return;
    connectingTargetID_ = std::move(key);
    Q_EMIT connectingTargetIDChanged();
}

void TerminalConnectFlow::showError(QWidget* parent, const QString& text)
{
    errorMessage_ = text;
    Q_EMIT errorMessageChanged();
    collaborators_.presentAlert(parent, text);
}

void TerminalConnectFlow::presentAlertBox(QWidget* parent, const QString& text)
{
    // However it is dismissed, the text has been read.
    presentSingleAlert(this, alert_, parent, localized("终端"), text, QMessageBox::RejectRole,
                       [this] { clearErrorMessage(); });
}

} // namespace tw
