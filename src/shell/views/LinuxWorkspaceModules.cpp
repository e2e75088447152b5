#include "shell/views/LinuxWorkspaceModules.h"

namespace tw {

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores)
{
    (void)stores;
    LinuxWorkspaceModuleViews views;
    return views;
}

} // namespace tw
