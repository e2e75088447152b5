#pragma once

// The glue between the main window's pages and the navigation coordinator:
// the Linux server page's module selection as a destination read from and
// written to the route, the inventory of saved servers and guests against
// which the route is reconciled, and the running of a sidebar action, after
// which the terminal workspace is shown.

#include "inventory/ManagedServer.h"
#include "inventory/ServerDestination.h"
#include "pve/PVEClusterSnapshot.h"
#include "shell/NavigationRoute.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QUuid>

#include <optional>
#include <stop_token>

namespace tw {

class NavigationCoordinator;
class ServerDirectoryStore;
class SidebarActionHandling;

// The destination a route shows: a Proxmox route its cluster's server, a
// Linux route the server with its module, the terminal workspace the
// terminal, every other route the overview.
ServerDestination serverDestination(const NavigationRoute& route);

// Writes the selection: the destination's route (a server that is neither a
// saved Proxmox nor a saved Linux server leads to the overview) through
// navigate(to:), which opens the group that holds it. An absent destination
// changes nothing.
void selectServerDestination(NavigationCoordinator& navigation, const ServerDirectoryStore& directory,
                             const std::optional<ServerDestination>& destination);

// The saved Proxmox and Linux servers' ids and, for each Proxmox server with
// a snapshot (and only those), the ids of its guests.
NavigationInventory makeNavigationInventory(const QList<ManagedServer>& pveServers,
                                            const QList<ManagedServer>& linuxServers,
                                            const QHash<QUuid, PVEClusterSnapshot>& snapshots);

// Runs the action through the handler; once it succeeded, reveals and shows
// the terminal workspace. A failure is rethrown and leaves the route as it
// was; a stop request ends the action (and its connection attempt) as
// cancelled. The coordinator must outlive the call.
QCoro::Task<void> performSidebarAction(NavigationCoordinator& navigation, SidebarAction action,
                                       SidebarActionHandling& handler, std::stop_token stop = {});

} // namespace tw
