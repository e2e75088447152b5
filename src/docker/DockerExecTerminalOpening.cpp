#include "docker/DockerExecTerminalOpening.h"

#include "docker/DockerError.h"
#include "docker/DockerRecords.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"

namespace tw {

QCoro::Task<void> openDockerExecTerminal(DockerStore* store, TerminalWorkspaceStore* terminals,
                                         DockerTerminalCredential credential, ManagedServer server,
                                         QString containerID, QString containerName,
                                         std::optional<TerminalConnectionLease> lease, std::stop_token stop)
{
    if (!credential)
        throw DockerError::credentialsUnavailable(localized("此功能尚未提供。"));
    QCoro::Task<SSHCredentialInfo> loading = credential(server, stop);
    const SSHCredentialInfo info = co_await std::move(loading);
    DockerContainer container;
    container.id = containerID;
    container.name = containerName;
    QCoro::Task<bool> checking = store->execNeedsSudo(server, container, stop);
    const bool throughSudo = co_await std::move(checking);
    // Opens or brings forward the container's tab; a lease revoked
    // meanwhile makes it do nothing.
    QCoro::Task<void> opening = terminals->openDockerExec(server, containerID, containerName, info, lease, throughSudo);
    co_await std::move(opening);
}

} // namespace tw
