#include "shell/views/LinuxWorkspaceModules.h"

#include "linux/views/LinuxServiceInspectorView.h"
#include "linux/views/LinuxServicesView.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    (void)stores;
    LinuxWorkspaceModuleViews views;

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
