#include "shell/views/LinuxWorkspaceModules.h"

#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxResourceDetailView.h"
#include "linux/LinuxSystemInspectionService.h"
#include "linux/views/LinuxProcessInspectorView.h"
#include "linux/views/LinuxProcessesView.h"
#include "linux/views/LinuxSystemInspectionView.h"
#include "linux/views/LinuxServiceInspectorView.h"
#include "linux/views/LinuxServicesView.h"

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
    return views;
}

} // namespace tw
