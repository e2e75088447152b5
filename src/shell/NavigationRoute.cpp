/*
 * Translates between the ways of naming a page: routes, sidebar rows, server destinations,
 * activity routes and asset routes. The translations are switches without state that carry ids
 * over without asking whether they still exist; only a plain server destination needs a lookup, to
 * learn which sort of server it names. Some targets hold less than their source, so a translation
 * cannot always be undone.
 */
#include "shell/NavigationRoute.h"

namespace tw {

size_t qHash(const NavigationRoute& route, size_t seed) noexcept
{
    // The resource is shifted by one so that 0 can stand for none: an enumerator of value 0 hashes
    // as 1. A missing assistant server hashes like a null id; such a collision is harmless, since
    // == decides.
    return qHashMulti(seed, static_cast<int>(route.kind()), route.id(), route.assistantServerID().value_or(QUuid()),
                      route.instanceID(), route.resource() ? static_cast<int>(*route.resource()) + 1 : 0);
}

size_t qHash(const SidebarDestination& destination, size_t seed) noexcept
{
    return qHashMulti(seed, static_cast<int>(destination.kind()), destination.id(), destination.instanceID());
}

NavigationRoute SidebarDestination::route() const
{
    using K = Kind;
    // Each row kind has a route kind of the same name, so passing the result to of() gives the
    // same row back.
    switch (kind_) {
    case K::overview:
        return NavigationRoute::overview();
    case K::assistant:
        // A row holds no assistant server, so going through the sidebar drops one that a route
        // names.
        return NavigationRoute::assistant();
    case K::terminalWorkspace:
        return NavigationRoute::terminalWorkspace();
    case K::remoteDesktop:
        return NavigationRoute::remoteDesktop();
    case K::pveCluster:
        return NavigationRoute::pveCluster(id_);
    case K::pveInstance:
        return NavigationRoute::pveInstance(id_, instanceID_);
    case K::linuxServer:
        return NavigationRoute::linuxServer(id_);
    case K::linuxDocker:
        return NavigationRoute::linuxDocker(id_);
    case K::linuxProcesses:
        return NavigationRoute::linuxProcesses(id_);
    case K::linuxServices:
        return NavigationRoute::linuxServices(id_);
    case K::linuxFiles:
        return NavigationRoute::linuxFiles(id_);
    case K::linuxSystem:
        return NavigationRoute::linuxSystem(id_);
    }
    // Taken only by a value that no case lists; the overview needs no id.
    return NavigationRoute::overview();
}

SidebarDestination SidebarDestination::of(const NavigationRoute& route)
{
    using R = NavigationRoute::Kind;
    // Finds the row to mark for a page. Several pages can share a row, so turning the row back
    // into a route may lead elsewhere: a server's memory view marks the server's row, whose own
    // route is the server's main page.
    switch (route.kind()) {
    case R::overview:
        return overview();
    case R::assistant:
        return assistant();
    case R::terminalWorkspace:
        return terminalWorkspace();
    case R::remoteDesktop:
        return remoteDesktop();
    case R::pveCluster:
    case R::pveResource:
        return pveCluster(route.id());
    case R::pveInstance:
        return pveInstance(route.id(), route.instanceID());
    case R::linuxServer:
    case R::linuxResource:
        return linuxServer(route.id());
    case R::linuxDocker:
        return linuxDocker(route.id());
    case R::linuxProcesses:
        return linuxProcesses(route.id());
    case R::linuxServices:
        return linuxServices(route.id());
    case R::linuxFiles:
        return linuxFiles(route.id());
    case R::linuxSystem:
        return linuxSystem(route.id());
    }
    return overview();
}

// Works in two steps: most kinds settle the page in the first switch, while a Linux destination
// leaves it and has its page picked by module in the second. The lookup is asked only for a plain
// server destination, as a Linux one already states its sort.
NavigationRoute navigationRoute(const ServerDestination& destination,
                                const std::function<std::optional<bool>(const QUuid&)>& isPVEServer)
{
    using K = ServerDestination::Kind;
    switch (destination.kind()) {
    case K::overview:
    case K::instances:
        return NavigationRoute::overview();
    case K::terminal:
        return NavigationRoute::terminalWorkspace();
    case K::server: {
        // There are three answers: true leads to the cluster page, false to the Linux server page
        // and none to the overview. An empty function counts as none, because calling it would
        // throw.
        const std::optional<bool> pve = isPVEServer ? isPVEServer(destination.serverID()) : std::nullopt;
        if (!pve)
            return NavigationRoute::overview();
        return *pve ? NavigationRoute::pveCluster(destination.serverID())
                    : NavigationRoute::linuxServer(destination.serverID());
    }
    case K::linuxServer:
        break;
    }
    const QUuid id = destination.serverID();
    // A destination without a module opens the server's main page, just as the overview module
    // does.
    switch (destination.module().value_or(LinuxServerModule::overview)) {
    case LinuxServerModule::overview:
        return NavigationRoute::linuxServer(id);
    case LinuxServerModule::cpu:
        // The four resource modules share one route kind and differ only in the resource, so the
        // sidebar marks the server's row for each of them.
        return NavigationRoute::linuxResource(id, InfrastructureResource::cpu);
    case LinuxServerModule::memory:
        return NavigationRoute::linuxResource(id, InfrastructureResource::memory);
    case LinuxServerModule::storage:
        return NavigationRoute::linuxResource(id, InfrastructureResource::storage);
    case LinuxServerModule::network:
        return NavigationRoute::linuxResource(id, InfrastructureResource::network);
    case LinuxServerModule::terminal:
        // The id is dropped here, so the route does not tell for which server the terminal was
        // asked.
        return NavigationRoute::terminalWorkspace();
    case LinuxServerModule::docker:
        return NavigationRoute::linuxDocker(id);
    case LinuxServerModule::processes:
        return NavigationRoute::linuxProcesses(id);
    case LinuxServerModule::services:
        return NavigationRoute::linuxServices(id);
    case LinuxServerModule::files:
        return NavigationRoute::linuxFiles(id);
    case LinuxServerModule::system:
        return NavigationRoute::linuxSystem(id);
    }
    // Keeps the server for a module that no case lists, where the other fallbacks go to the
    // overview.
    return NavigationRoute::linuxServer(id);
}

NavigationRoute navigationRoute(const InfrastructureActivityRoute& route)
{
    using P = InfrastructureActivityRoute::Page;
    // The page decides which fields count: the guest identity is read for a guest page only, and
    // the server id is ignored for the terminal page. The ids date from when the activity was
    // recorded, so the result can name a server that is gone, until
    // NavigationCoordinator::reconcile() repairs the route.
    switch (route.page) {
    case P::pveCluster:
        return NavigationRoute::pveCluster(route.serverID);
    case P::pveInstance:
        return NavigationRoute::pveInstance(route.serverID, route.instanceID);
    case P::linuxServer:
        return NavigationRoute::linuxServer(route.serverID);
    case P::linuxDocker:
        return NavigationRoute::linuxDocker(route.serverID);
    case P::linuxProcesses:
        return NavigationRoute::linuxProcesses(route.serverID);
    case P::linuxServices:
        return NavigationRoute::linuxServices(route.serverID);
    case P::linuxFiles:
        return NavigationRoute::linuxFiles(route.serverID);
    case P::terminalWorkspace:
        return NavigationRoute::terminalWorkspace();
    }
    return NavigationRoute::overview();
}

NavigationRoute navigationRoute(const AIOpsAssetRoute& route)
{
    using P = AIOpsAssetRoute::Page;
    // Each page listed here needs a server id and nothing more, so the result never names a guest
    // or a resource view.
    switch (route.page) {
    case P::linuxServer:
        return NavigationRoute::linuxServer(route.serverID);
    case P::linuxServices:
        return NavigationRoute::linuxServices(route.serverID);
    case P::linuxDocker:
        return NavigationRoute::linuxDocker(route.serverID);
    case P::pveCluster:
        return NavigationRoute::pveCluster(route.serverID);
    }
    return NavigationRoute::overview();
}

} // namespace tw
