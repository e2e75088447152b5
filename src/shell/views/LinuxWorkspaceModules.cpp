#include "shell/views/LinuxWorkspaceModules.h"

#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxResourceDetailView.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    (void)stores;
    LinuxWorkspaceModuleViews views;

    views.resource = [](const LinuxModuleViewContext& ctx, LinuxServerModule resource,
                        std::function<void(LinuxServerModule)> navigate, QWidget* parent) -> QWidget* {
        LinuxMonitoringStore* monitoring = ctx.workspace.monitoring();
        if (!monitoring)
            return new ContentUnavailableView(title(resource), systemImage(resource),
                                              localized("此服务器的监控尚不可用。"), parent);
        return LinuxResourceDetailView::overStore(ctx.server, resource, *monitoring, std::move(navigate), parent);
    };

    return views;
}

} // namespace tw
