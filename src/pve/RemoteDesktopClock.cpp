#include "pve/RemoteDesktopClock.h"

#include <chrono>

namespace tw {

double remoteDesktopUptime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace tw
