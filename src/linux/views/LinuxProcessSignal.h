#pragma once

// Sends a confirmed signal from a process view. The work outlives the view
// that started it; its result reaches the view through the workspace store,
// and a failure's text through `failed` (the view checks it still exists).

#include "inventory/ManagedServer.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace tw {

class LinuxMonitoringCoordinator;
class LinuxServerWorkspaceStore;

void startLinuxProcessSignal(LinuxMonitoringCoordinator& coordinator, LinuxServerWorkspaceStore& workspace,
                             ManagedServer server, std::int32_t pid, bool force, std::function<void(QString)> failed);

} // namespace tw
