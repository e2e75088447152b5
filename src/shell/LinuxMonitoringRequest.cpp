/*
 * Turns a route into the server and activity to monitor; routes that give the same pair, such as a
 * server's main page and its resource views, would otherwise differ but here give equal
 * activities.
 */
#include "shell/LinuxMonitoringRequest.h"

namespace tw {

LinuxMonitoringRequest LinuxMonitoringRequest::of(const NavigationRoute& route)
{
    using K = NavigationRoute::Kind;
    using A = LinuxWorkspaceActivity;
    const auto on = [&route](A activity) { return LinuxMonitoringRequest{route.id(), activity}; };
    switch (route.kind()) {
    case K::linuxServer:
    case K::linuxResource:
        return on(A::overview);
    case K::linuxProcesses:
        return on(A::processes);
    case K::linuxServices:
        return on(A::services);
    case K::linuxFiles:
        return on(A::files);
    case K::linuxDocker:
        return on(A::docker);
    case K::linuxSystem:
        return on(A::terminal);
    default:
        return {};
    }
}

size_t qHash(const LinuxMonitoringRequest& request, size_t seed) noexcept
{
    // Whether there is a server is hashed apart from its id, so no server and a null id differ
    // here as they do in ==.
    return qHashMulti(seed, request.serverID.has_value(), request.serverID.value_or(QUuid()),
                      linuxWorkspaceActivityRawValue(request.activity));
}

LinuxWorkspaceActivity monitoringActivity(const NavigationRoute& route, const QUuid& serverID)
{
    const LinuxMonitoringRequest request = LinuxMonitoringRequest::of(route);
    // A request without a server equals no id, not even a null one, and so gives the background.
    return request.serverID == serverID ? request.activity : LinuxWorkspaceActivity::background;
}

} // namespace tw
