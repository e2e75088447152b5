#include "shell/views/LinuxWorkspaceModules.h"

#include "design/views/ContentUnavailableView.h"
#include "docker/views/DockerDashboardView.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemInspectionService.h"
#include "linux/views/LinuxFileInspectorView.h"
#include "linux/views/LinuxFilesView.h"
#include "linux/views/LinuxProcessInspectorView.h"
#include "linux/views/LinuxProcessesView.h"
#include "linux/views/LinuxResourceDetailView.h"
#include "linux/views/LinuxServiceInspectorView.h"
#include "linux/views/LinuxServicesView.h"
#include "linux/views/LinuxSystemInspectionView.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHServices.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    LinuxWorkspaceModuleViews views;

    views.resource = [](const LinuxModuleViewContext& ctx, LinuxServerModule resource,
                        std::function<void(LinuxServerModule)> navigate, QWidget* parent) -> QWidget* {
        LinuxMonitoringStore* monitoring = ctx.workspace.monitoring();
        if (!monitoring)
            return new ContentUnavailableView(title(resource), systemImage(resource),
                                              localized("此服务器的监控尚不可用。"), parent);
        return LinuxResourceDetailView::overStore(ctx.server, resource, *monitoring, std::move(navigate), parent);
    };

    // Processes: the page and the inspector of one process.
    views.processes = [](const LinuxModuleViewContext& context, QWidget* parent) -> QWidget* {
        return new LinuxProcessesView(context, parent);
    };
    views.processInspector = [](const LinuxModuleViewContext& context, const LinuxInspectorSelection& selection,
                                QWidget* parent) -> QWidget* {
        return new LinuxProcessInspectorView(context, selection.pid(), parent);
    };
    // System inspection: each page reads through an inspection service of
    // its own over the application's command executor.
    if (stores.linuxCommands)
        views.system = [executor = stores.linuxCommands](const LinuxModuleViewContext& context,
                                                         QWidget* parent) -> QWidget* {
            return new LinuxSystemInspectionView(context, std::make_shared<LinuxSystemInspectionService>(executor),
                                                 parent);
        };

    // The systemd services page and the inspector of one unit.
    views.services = [](const LinuxModuleViewContext& ctx, QWidget* parent) -> QWidget* {
        return new LinuxServicesView(ctx.server, ctx.workspace, ctx.coordinator, parent);
    };
    views.serviceInspector = [](const LinuxModuleViewContext& ctx, const LinuxInspectorSelection& selection,
                                QWidget* parent) -> QWidget* {
        return new LinuxServiceInspectorView(ctx.server, selection.text(), ctx.workspace, ctx.coordinator, parent);
    };
    if (stores.docker && stores.terminals) {
        // The Docker page; its exec terminals take the server's credential
        // through the host-key gate, the keyring allowed to ask.
        views.docker = [stores](const LinuxModuleViewContext& ctx, std::function<void()> configureSSH, QWidget* parent) {
            DockerPageContext context{*stores.docker, *stores.terminals, {}, std::move(configureSSH),
                                      &ctx.directory.runtime(), stores.showTerminals};
            if (const SSHServices* ssh = stores.ssh)
                context.terminalCredential = [trust = ssh->hostTrust, keychain = ssh->keychain](
                                                 ManagedServer server, std::stop_token stop) {
                    return trustedSSHCredential(std::move(server), true, *trust, *keychain, stop);
                };
            return static_cast<QWidget*>(new DockerDashboardView(ctx.server, std::move(context), parent));
        };
    }
    // Files: the SFTP browser and the inspector of one listed entry.
    views.files = [](const LinuxModuleViewContext& context, QWidget* parent) -> QWidget* {
        return new LinuxFilesView(context, parent);
    };
    views.fileInspector = [](const LinuxModuleViewContext& context, const LinuxInspectorSelection& selection,
                             QWidget* parent) -> QWidget* {
        return new LinuxFileInspectorView(context.server, selection.text(), context.workspace, parent);
    };
    return views;
}

} // namespace tw
