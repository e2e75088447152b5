/*
 * Holds the current route and the two sets of open sidebar groups. select() and reconcile() both
 * end in navigate(), which opens the group around the target before it replaces the route. The
 * sets are loaded once, at construction; from then on the sets in memory count, and a changed set
 * is written back whole under its own key.
 */
#include "shell/NavigationCoordinator.h"

#include "shell/SidebarExpansionStore.h"

namespace tw {

namespace {
QString pveKey()
{
    return QString::fromLatin1(expandedPVEClustersKey);
}

QString linuxKey()
{
    return QString::fromLatin1(expandedLinuxServersKey);
}
} // namespace

NavigationCoordinator::NavigationCoordinator(const NavigationRoute& route, SidebarExpansionPersisting& persistence,
                                             QObject* parent)
    : QObject(parent),
      route_(route),
      expandedPVEClusters_(persistence.load(pveKey())),
      expandedLinuxServers_(persistence.load(linuxKey())),
      persistence_(persistence)
{
    // Nobody can be connected yet, so signals sent from here reach no one, but a group opened for
    // the first route is saved at once.
    reveal(route_);
}

void NavigationCoordinator::setRoute(const NavigationRoute& route)
{
    if (route == route_)
        return;
    route_ = route;
    Q_EMIT routeChanged();
}

void NavigationCoordinator::select(const SidebarDestination& destination)
{
    navigate(destination.route());
}

void NavigationCoordinator::navigate(const NavigationRoute& route)
{
    // The group comes first, so that a slot of routeChanged() finds the new page's group already
    // open.
    reveal(route);
    setRoute(route);
}

void NavigationCoordinator::reveal(const NavigationRoute& route)
{
    using K = NavigationRoute::Kind;
    switch (route.kind()) {
    case K::pveInstance: {
        // Asked before the insert, since afterwards the set contains the id either way. It limits
        // the save to real growth; the signal below goes out regardless.
        const bool grew = !expandedPVEClusters_.contains(route.id());
        expandedPVEClusters_.insert(route.id());
        if (grew)
            persistence_.save(expandedPVEClusters_, pveKey());
        Q_EMIT expandedPVEClustersChanged();
        return;
    }
    case K::linuxDocker:
    case K::linuxProcesses:
    case K::linuxServices:
    case K::linuxFiles:
    case K::linuxSystem: {
        const bool grew = !expandedLinuxServers_.contains(route.id());
        expandedLinuxServers_.insert(route.id());
        if (grew)
            persistence_.save(expandedLinuxServers_, linuxKey());
        Q_EMIT expandedLinuxServersChanged();
        return;
    }
    default:
        return;
    }
}

void NavigationCoordinator::toggleExpansionOfPVECluster(const QUuid& id)
{
    // remove() tells whether the id was there, so an open group closes and a closed one opens. The
    // route is left alone: the group around the current page can be closed too.
    if (!expandedPVEClusters_.remove(id))
        expandedPVEClusters_.insert(id);
    Q_EMIT expandedPVEClustersChanged();
    persistence_.save(expandedPVEClusters_, pveKey());
}

void NavigationCoordinator::toggleExpansionOfLinuxServer(const QUuid& id)
{
    if (!expandedLinuxServers_.remove(id))
        expandedLinuxServers_.insert(id);
    Q_EMIT expandedLinuxServersChanged();
    persistence_.save(expandedLinuxServers_, linuxKey());
}

void NavigationCoordinator::reconcile(const NavigationInventory& inventory)
{
    // intersect() changes the set it is called on, hence the copy, which is then compared with the
    // old set. Open groups 1 and 2 with servers 2 and 3 in the inventory leave only 2 open; 3 is
    // not added.
    const QSet<QUuid> clusters = QSet<QUuid>(expandedPVEClusters_).intersect(inventory.pveClusterIDs);
    if (clusters != expandedPVEClusters_) {
        expandedPVEClusters_ = clusters;
        Q_EMIT expandedPVEClustersChanged();
        persistence_.save(expandedPVEClusters_, pveKey());
    }
    const QSet<QUuid> servers = QSet<QUuid>(expandedLinuxServers_).intersect(inventory.linuxServerIDs);
    if (servers != expandedLinuxServers_) {
        expandedLinuxServers_ = servers;
        Q_EMIT expandedLinuxServersChanged();
        persistence_.save(expandedLinuxServers_, linuxKey());
    }
    // Runs even when nothing was dropped: if the current guest's group had been closed by hand,
    // this opens and saves it again.
    navigate(repairedRoute(inventory));
}

NavigationRoute NavigationCoordinator::repairedRoute(const NavigationInventory& inventory) const
{
    using K = NavigationRoute::Kind;
    switch (route_.kind()) {
    case K::overview:
    case K::assistant:
    case K::terminalWorkspace:
    case K::remoteDesktop:
        return route_;
    case K::pveCluster:
    case K::pveResource:
        return inventory.pveClusterIDs.contains(route_.id()) ? route_ : NavigationRoute::overview();
    case K::pveInstance: {
        if (!inventory.pveClusterIDs.contains(route_.id()))
            return NavigationRoute::overview();
        // A cluster without an entry keeps the route, because its guests are not known. An entry
        // with an empty set is different: the guest counts as gone and the route moves to the
        // cluster.
        const auto guests = inventory.pveInstanceIDsByCluster.constFind(route_.id());
        if (guests == inventory.pveInstanceIDsByCluster.constEnd() || guests->contains(route_.instanceID()))
            return route_;
        return NavigationRoute::pveCluster(route_.id());
    }
    case K::linuxServer:
    case K::linuxResource:
    case K::linuxDocker:
    case K::linuxProcesses:
    case K::linuxServices:
    case K::linuxFiles:
    case K::linuxSystem:
        return inventory.linuxServerIDs.contains(route_.id()) ? route_ : NavigationRoute::overview();
    }
    return NavigationRoute::overview();
}

} // namespace tw
