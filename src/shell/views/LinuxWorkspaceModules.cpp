#include "shell/views/LinuxWorkspaceModules.h"

#include "linux/views/LinuxFileInspectorView.h"
#include "linux/views/LinuxFilesView.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    (void)stores;
    LinuxWorkspaceModuleViews views;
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
