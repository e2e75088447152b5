#include "terminal/views/TerminalConnectFlow.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKey.h"
#include "ssh/views/SSHLoginSheet.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QMessageBox>
#include <QPushButton>

namespace tw {

namespace {

enum class FailureRoute { login, trustMessage, credentialMessage };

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
            return FailureRoute::trustMessage;
        }
    }
    return FailureRoute::credentialMessage;
}

} // namespace

TerminalConnectFlow::TerminalConnectFlow(TerminalWorkspaceStore& workspace, ServerDirectoryStore* directory,
                                         QObject* parent, Collaborators collaborators)
    : QObject(parent)
    , workspace_(workspace)
    , directory_(directory)
    , collaborators_(std::move(collaborators))
{
    if (!collaborators_.credential) {
        collaborators_.credential = [](ManagedServer server) -> QCoro::Task<SSHCredentialInfo> {
            return trustedSSHCredential(std::move(server), true);
        };
    }
    if (!collaborators_.presentLogin) {
        QPointer<ServerDirectoryStore> directoryGuard = directory_;
        collaborators_.presentLogin = [directoryGuard](QWidget* parent, const ManagedServer& server,
                                                       LoginHandler onConnect) {
            if (!directoryGuard)
                return;
            auto* sheet = new SSHLoginSheet(server, *directoryGuard, false, std::move(onConnect), parent);
            sheet->open();
        };
    }
    if (!collaborators_.presentAlert) {
        collaborators_.presentAlert = [this](QWidget* parent, const QString& text) { presentAlertBox(parent, text); };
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

QCoro::Task<void> TerminalConnectFlow::runSSHQuickConnect(QPointer<QWidget> parent, ManagedServer server,
                                                          TerminalConnectionLease lease)
{
    const QPointer<TerminalConnectFlow> self(this);
    std::optional<SSHCredentialInfo> credential;
    std::optional<FailureRoute> failure;
    QString failureText;
    try {
        auto load = collaborators_.credential;
        credential = co_await load(server);
    } catch (const CancellationError&) {
        // Nothing to report: the request was withdrawn.
    } catch (const std::exception& error) {
        failure = routeOf(error);
        failureText = userMessageOf(error);
    }
    if (!self)
        co_return;
    if (credential) {
        co_await openSSHTerminal(parent, server, *credential, lease, true);
        if (!self)
            co_return;
    } else if (failure == FailureRoute::login) {
        // The sheet checks the host identity and asks for the credential;
        // what it hands back opens the tab with the lease of the moment the
        // sheet was shown, so connections revoked meanwhile stay revoked.
        // A tab that then fails shows its failure itself.
        const QPointer<TerminalConnectFlow> guard(this);
        const std::optional<TerminalConnectionLease> sheetLease = workspace_.takeLease();
        auto onConnect = [guard, parent, server, sheetLease](SSHCredentialInfo entered) -> QCoro::Task<void> {
            if (!guard || !sheetLease)
                co_return;
            co_await guard->openSSHTerminal(parent, server, entered, *sheetLease, false);
        };
        Q_EMIT loginRequested(server.id);
        collaborators_.presentLogin(parent.data(), server, std::move(onConnect));
    } else if (failure == FailureRoute::trustMessage) {
        showError(parent, failureText);
    } else if (failure == FailureRoute::credentialMessage) {
        showError(parent, localized("无法读取 SSH 凭据：%@", {failureText}));
    }
    setConnectingTargetID(std::nullopt);
}

QCoro::Task<void> TerminalConnectFlow::openSSHTerminal(QPointer<QWidget> parent, ManagedServer server,
                                                       SSHCredentialInfo credential, TerminalConnectionLease lease,
                                                       bool alertOnFailure)
{
    const QPointer<TerminalConnectFlow> self(this);
    const QPointer<TerminalWorkspaceStore> workspace(&workspace_);
    if (!workspace_.isLeaseCurrent(lease))
        co_return;
    // The store selects (or creates) the tab before it waits for the
    // connection; the task runs up to that point at once, so the caller
    // learns of the tab while it connects.
    QCoro::Task<void> opening = workspace_.openSSHSession(server, credential, lease);
    if (auto session = workspace_.firstSession(server.id, std::nullopt);
        session && workspace_.selectedSessionID() == session->id())
        Q_EMIT sessionOpened(session->id());
    co_await std::move(opening);
    if (!self || !workspace)
        co_return;
    auto session = workspace_.firstSession(server.id, std::nullopt);
    if (alertOnFailure && session && session->state() == TerminalSessionState::failed)
        showError(parent, session->errorMessage().value_or(localized("SSH 连接失败。")));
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
        } else if (pveShellOpener_) {
            pveShellOpener_(parent, *server, recent);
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
    // One alert: a text that arrives while it is up replaces the unread one
    // instead of stacking a second box.
    if (alert_ && alert_->isVisible()) {
        alert_->setText(text);
        return;
    }
    if (!parent)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, localized("终端"), text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    QPushButton* ok = box->addButton(localized("好"), QMessageBox::RejectRole);
    box->setEscapeButton(static_cast<QAbstractButton*>(ok));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    alert_ = box;
    // However it is dismissed, the text has been read.
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (alert_ != box)
            return;
        alert_.clear();
        clearErrorMessage();
    });
    box->open();
}

} // namespace tw
