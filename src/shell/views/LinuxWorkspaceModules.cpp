#include "shell/views/LinuxWorkspaceModules.h"

#include "docker/views/DockerDashboardView.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHServices.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    LinuxWorkspaceModuleViews views;
    if (stores.docker && stores.terminals) {
        // The Docker page; its exec terminals take the server's credential
        // through the host-key gate, the keyring allowed to ask.
        views.docker = [stores](const LinuxModuleViewContext& ctx, std::function<void()> configureSSH, QWidget* parent) {
            DockerPageContext context{*stores.docker, *stores.terminals, {}, std::move(configureSSH)};
            if (const SSHServices* ssh = stores.ssh)
                context.terminalCredential = [trust = ssh->hostTrust, keychain = ssh->keychain](
                                                 ManagedServer server, std::stop_token stop) {
                    return trustedSSHCredential(std::move(server), true, *trust, *keychain, stop);
                };
            return static_cast<QWidget*>(new DockerDashboardView(ctx.server, std::move(context), parent));
        };
    }
    return views;
}

} // namespace tw
