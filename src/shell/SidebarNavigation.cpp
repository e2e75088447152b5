/*
 * Connects the main window's routes with the server directory, the loaded cluster snapshots and
 * the sidebar action. serverDestination() turns a route into a workspace target, and
 * selectServerDestination() goes the other way and navigates there. makeNavigationInventory()
 * gathers the identifiers that exist, and performSidebarAction() shows the terminal workspace once
 * the handler has succeeded.
 */
#include "shell/SidebarNavigation.h"

#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarActionHandling.h"

#include <QPointer>

namespace tw {

ServerDestination serverDestination(const NavigationRoute& route)
{
    using Kind = NavigationRoute::Kind;
    const QUuid id = route.id();
    switch (route.kind()) {
    case Kind::pveCluster:
    // Guest and resource are dropped here: all three cluster routes give the same target, so the
    // way back can't restore them.
    case Kind::pveInstance:
    case Kind::pveResource:
        return ServerDestination::server(id);
    case Kind::linuxServer:
        return ServerDestination::linuxServer(id, LinuxServerModule::overview);
    case Kind::linuxResource:
        // A route without a resource counts as cpu. A value outside the four cases leaves the
        // inner switch and ends at the overview.
        switch (route.resource().value_or(InfrastructureResource::cpu)) {
        case InfrastructureResource::cpu:
            return ServerDestination::linuxServer(id, LinuxServerModule::cpu);
        case InfrastructureResource::memory:
            return ServerDestination::linuxServer(id, LinuxServerModule::memory);
        case InfrastructureResource::storage:
            return ServerDestination::linuxServer(id, LinuxServerModule::storage);
        case InfrastructureResource::network:
            return ServerDestination::linuxServer(id, LinuxServerModule::network);
        }
        break;
    case Kind::linuxDocker:
        return ServerDestination::linuxServer(id, LinuxServerModule::docker);
    case Kind::linuxProcesses:
        return ServerDestination::linuxServer(id, LinuxServerModule::processes);
    case Kind::linuxServices:
        return ServerDestination::linuxServer(id, LinuxServerModule::services);
    case Kind::linuxFiles:
        return ServerDestination::linuxServer(id, LinuxServerModule::files);
    case Kind::linuxSystem:
        return ServerDestination::linuxServer(id, LinuxServerModule::system);
    case Kind::terminalWorkspace:
        return ServerDestination::terminal();
    case Kind::overview:
    case Kind::assistant:
    case Kind::remoteDesktop:
        break;
    }
    return ServerDestination::overview();
}

void selectServerDestination(NavigationCoordinator& navigation, const ServerDirectoryStore& directory,
                             const std::optional<ServerDestination>& destination)
{
    // No destination means that the current page stays, not that the overview opens.
    if (!destination)
        return;
    // Gives true for Proxmox, false for another kind and nothing for an unknown identifier. The
    // scan goes on after a non-Proxmox match because a Proxmox record with the same identifier
    // wins: Linux first and Proxmox second still gives true.
    const auto kindOf = [&directory](const QUuid& id) -> std::optional<bool> {
        bool linux = false;
        for (const ManagedServer& server : directory.servers()) {
            if (server.id != id)
                continue;
            if (server.kind == ServerKind::pve)
                return true;
            linux = true;
        }
        return linux ? std::optional(false) : std::nullopt;
    };
    navigation.navigate(navigationRoute(*destination, kindOf));
}

NavigationInventory makeNavigationInventory(const QList<ManagedServer>& pveServers,
                                            const QList<ManagedServer>& linuxServers,
                                            const QHash<QUuid, PVEClusterSnapshot>& snapshots)
{
    NavigationInventory inventory;
    for (const ManagedServer& server : pveServers) {
        inventory.pveClusterIDs.insert(server.id);
        const auto snapshot = snapshots.constFind(server.id);
        if (snapshot == snapshots.cend())
            continue;
        // operator[] creates the entry even when the snapshot lists no guests. That keeps a
        // cluster loaded with an empty list apart from one not loaded yet, which the check above
        // leaves without an entry.
        QSet<QString>& guests = inventory.pveInstanceIDsByCluster[server.id];
        for (const PVEInstanceSummary& guest : snapshot->instances)
            guests.insert(guest.id);
    }
    for (const ManagedServer& server : linuxServers)
        inventory.linuxServerIDs.insert(server.id);
    return inventory;
}

QCoro::Task<void> performSidebarAction(NavigationCoordinator& navigation, SidebarAction action,
                                       SidebarActionHandling& handler, std::stop_token stop)
{
    // The coordinator may be destroyed while the handler runs, so after the wait it is reached
    // only through this pointer, which turns null in that case.
    const QPointer<NavigationCoordinator> guard(&navigation);
    QCoro::Task<TerminalOpenResult> handling = handler.handle(action, stop);
    // An exception from the handler leaves the coroutine here, so a failed action doesn't change
    // the page. The result is not used: the terminal workspace opens whatever the session state
    // is.
    co_await std::move(handling);
    // Stop is checked again because the handler may have finished normally just as the request
    // came in.
    if (!guard || stop.stop_requested())
        co_return;
    const NavigationRoute route = NavigationRoute::terminalWorkspace();
    guard->reveal(route);
    guard->navigate(route);
}

} // namespace tw
