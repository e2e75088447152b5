#pragma once

#include "shell/NavigationRoute.h"

#include <QObject>
#include <QSet>
#include <QUuid>

namespace tw {

class SidebarExpansionPersisting;

// The main window's navigation state: the detail page (`route`, never
// stored: every launch starts on the route it is given) and the open sidebar
// groups (kept through the expansion store). Main thread. Each field's
// signal is emitted when a write changes it, except that revealing a route
// inside a group signals that group's set on every call.
class NavigationCoordinator : public QObject {
    Q_OBJECT
public:
    // Reads both sets as stored, then reveals the initial route.
    NavigationCoordinator(const NavigationRoute& route, SidebarExpansionPersisting& persistence,
                          QObject* parent = nullptr);

    const NavigationRoute& route() const { return route_; }
    // Sets the route without revealing it; an equal route is kept silently.
    void setRoute(const NavigationRoute& route);
    const QSet<QUuid>& expandedPVEClusters() const { return expandedPVEClusters_; }
    const QSet<QUuid>& expandedLinuxServers() const { return expandedLinuxServers_; }

    // The sidebar row of the current route (computed on each read).
    SidebarDestination selectedDestination() const { return SidebarDestination::of(route_); }

    // A row activated in the sidebar.
    void select(const SidebarDestination& destination);
    // How every feature changes the page: reveals the route, then sets it.
    void navigate(const NavigationRoute& route);
    // Opens the group that holds a guest or a Linux module page (saved when
    // the set grew). Clusters, servers and resource views open no group.
    void reveal(const NavigationRoute& route);
    void toggleExpansionOfPVECluster(const QUuid& id);
    void toggleExpansionOfLinuxServer(const QUuid& id);
    // Closes groups of servers and clusters that are gone and moves a route
    // that names one to the overview (a missing guest to its cluster), then
    // navigates to the result so its group is open again.
    void reconcile(const NavigationInventory& inventory);

Q_SIGNALS:
    void routeChanged();
    void expandedPVEClustersChanged();
    void expandedLinuxServersChanged();

private:
    NavigationRoute repairedRoute(const NavigationInventory& inventory) const;

    NavigationRoute route_;
    QSet<QUuid> expandedPVEClusters_;
    QSet<QUuid> expandedLinuxServers_;
    SidebarExpansionPersisting& persistence_;
};

} // namespace tw
