#pragma once

#include <functional>

namespace tw {

// The clock of the remote-desktop policies: seconds as a double. The
// consoles use the system's monotonic clock; tests pass their own.
using RemoteDesktopClock = std::function<double()>;

// Seconds on the monotonic clock (CLOCK_MONOTONIC, the system's uptime).
double remoteDesktopUptime();

} // namespace tw
