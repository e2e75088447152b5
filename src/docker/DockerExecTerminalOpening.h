#pragma once

// The one way a container's terminal tab is opened, from the Docker page's
// "终端" and from "重新连接" of a restored tab alike: the server's SSH
// credential (through the host-key gate), then whether docker must run
// through sudo (asked over the Docker store's connection: a login the
// daemon refuses takes the consented sudo path, as every Docker command
// does, and is refused without it), then the tab in the terminal workspace,
// opened or brought forward and connected. A lease revoked meanwhile opens
// nothing. Errors: the credential's, the Docker store's (DockerError), the
// tab's connection, or a CancellationError.

#include "inventory/ManagedServer.h"
#include "ssh/SSHCredentialResolution.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>

namespace tw {

class DockerStore;

// The server's stored SSH credential for a terminal the user opens.
using DockerTerminalCredential = std::function<QCoro::Task<SSHCredentialInfo>(ManagedServer, std::stop_token)>;

// Both stores must outlive the task.
QCoro::Task<void> openDockerExecTerminal(DockerStore* store, TerminalWorkspaceStore* terminals,
                                         DockerTerminalCredential credential, ManagedServer server,
                                         QString containerID, QString containerName,
                                         std::optional<TerminalConnectionLease> lease, std::stop_token stop);

} // namespace tw
