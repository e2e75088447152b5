#include "linux/views/LinuxWorkspaceModuleViews.h"

namespace tw {

LinuxSearchableModuleView::~LinuxSearchableModuleView() = default;

} // namespace tw
