#include "shell/TerminalSidebarActionHandler.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "runtime/InfrastructureActivity.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKey.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalWorkspaceStore.h"

namespace tw {

namespace {

std::optional<ManagedServer> savedLinuxServer(const ServerDirectoryStore& directory, const QUuid& id)
{
    for (const ManagedServer& server : directory.servers())
        if (server.kind == ServerKind::linux && server.id == id)
            return server;
    return std::nullopt;
}

// The way out of a credential failure: approving the host's key (a key seen
// for the first time, or one that differs from the pin), or the credential
// itself (missing, unreadable, not matching the server).
bool needsHostKeyApproval(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopSSHHostTrustError& error) {
        return error.value() == DesktopSSHHostTrustError::Case::unapproved
               || error.value() == DesktopSSHHostTrustError::Case::changed;
    } catch (...) {
        return false;
    }
}

QCoro::Task<KeychainManager::SSHCredentialInfo> loadTrustedCredential(QPointer<ServerDirectoryStore> directory,
                                                                      DesktopSSHHostTrust* trust,
                                                                      KeychainManager* keychain, QUuid id,
                                                                      std::stop_token stop)
{
    const std::optional<ManagedServer> server = directory ? savedLinuxServer(*directory, id) : std::nullopt;
    if (!server)
        throw SidebarActionRoutingError::linuxServerNotFound(id);
    // The user asked for this terminal: the keyring may ask to be unlocked.
    QCoro::Task<KeychainManager::SSHCredentialInfo> reading =
        trustedSSHCredential(*server, true, *trust, *keychain, std::move(stop));
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<TerminalSessionState>> openAndReadState(QPointer<TerminalWorkspaceStore> workspace,
                                                                  ManagedServer server,
                                                                  KeychainManager::SSHCredentialInfo credential,
                                                                  std::optional<TerminalConnectionLease> lease,
                                                                  std::stop_token stop)
{
    if (!workspace)
        co_return std::nullopt;
    QCoro::Task<void> opening = workspace->openSSHSession(server, credential, lease, stop);
    co_await std::move(opening);
    throwIfCancelled(stop);
    if (!workspace)
        co_return std::nullopt;
    const auto session = workspace->firstSession(server.id, std::nullopt);
    if (!session)
        co_return std::nullopt;
    co_return session->state();
}

} // namespace

QString SidebarActionRoutingError::userMessage() const
{
    switch (case_) {
    case Case::linuxServerNotFound:
        return localized("找不到对应的 Linux 服务器，连接配置可能已被移除。");
    case Case::sshCredentialUnavailable:
        return localized("无法读取这台服务器的 SSH 凭据，请先在服务器概览中重新保存 SSH 配置。");
    case Case::hostKeyNotTrusted:
        break;
    }
    return localized("这台服务器的主机密钥尚未确认或已变化，请先核对并信任主机密钥。");
}

TerminalSidebarActionHandler::TerminalSidebarActionHandler(ServerDirectoryStore* directory,
                                                           InfrastructureActivityRecording* activityRecorder,
                                                           CredentialLoader credentialLoader, SSHOpener openSSH,
                                                           TerminalWorkspaceStore* terminalWorkspace)
    : directory_(directory)
    , activityRecorder_(activityRecorder)
    , credentialLoader_(std::move(credentialLoader))
    , openSSH_(std::move(openSSH))
    , terminalWorkspace_(terminalWorkspace)
    , hasTerminalWorkspace_(terminalWorkspace != nullptr)
{
}

QCoro::Task<TerminalOpenResult> TerminalSidebarActionHandler::handle(SidebarAction action, std::stop_token stop)
{
    const QUuid id = action.serverID;

    // Connections may have been withdrawn (an account switch): then nothing
    // is read and nothing opened.
    std::optional<TerminalConnectionLease> lease;
    if (hasTerminalWorkspace_) {
        if (!terminalWorkspace_)
            throw CancellationError();
        lease = terminalWorkspace_->takeLease();
        if (!terminalWorkspace_->isLeaseCurrent(lease))
            throw CancellationError();
    }

    const std::optional<ManagedServer> server = directory_ ? savedLinuxServer(*directory_, id) : std::nullopt;
    if (!server)
        throw SidebarActionRoutingError::linuxServerNotFound(id);

    QCoro::Task<SSHCredentialInfo> loading = credentialLoader_(id, stop);
    const Settled<SSHCredentialInfo> credential = co_await settled(std::move(loading));
    if (credential.failure) {
        if (isCancellation(credential.failure))
            throw CancellationError();
        if (needsHostKeyApproval(credential.failure))
            throw SidebarActionRoutingError::hostKeyNotTrusted(id);
        throw SidebarActionRoutingError::sshCredentialUnavailable(id);
    }

    if (hasTerminalWorkspace_ && (!terminalWorkspace_ || !terminalWorkspace_->isLeaseCurrent(lease)))
        throw CancellationError();
    throwIfCancelled(stop);

    QCoro::Task<std::optional<TerminalSessionState>> opening = openSSH_(*server, *credential.value, lease, stop);
    const std::optional<TerminalSessionState> state = co_await std::move(opening);
    throwIfCancelled(stop);

    const TerminalOpenResult result{id, state};
    const bool live = state == TerminalSessionState::connected || state == TerminalSessionState::running
                      || state == TerminalSessionState::waiting;
    if (live && activityRecorder_)
        activityRecorder_->record(InfrastructureActivityKind::terminalOpen, id,
                                  InfrastructureActivityRoute::terminalWorkspace(id), Date::now());
    co_return result;
}

TerminalSidebarActionHandler::CredentialLoader
TerminalSidebarActionHandler::defaultCredentialLoader(ServerDirectoryStore& directory, DesktopSSHHostTrust& trust,
                                                      KeychainManager& keychain)
{
    QPointer<ServerDirectoryStore> guard(&directory);
    DesktopSSHHostTrust* trustPointer = &trust;
    KeychainManager* keychainPointer = &keychain;
    return [guard, trustPointer, keychainPointer](QUuid id, std::stop_token stop) {
        return loadTrustedCredential(guard, trustPointer, keychainPointer, id, std::move(stop));
    };
}

TerminalSidebarActionHandler::SSHOpener TerminalSidebarActionHandler::defaultSSHOpener(TerminalWorkspaceStore& workspace)
{
    QPointer<TerminalWorkspaceStore> guard(&workspace);
    return [guard](ManagedServer server, SSHCredentialInfo credential, std::optional<TerminalConnectionLease> lease,
                   std::stop_token stop) {
        return openAndReadState(guard, std::move(server), std::move(credential), lease, std::move(stop));
    };
}

} // namespace tw
