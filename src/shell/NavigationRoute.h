#pragma once

// The main window's routes (which detail page is shown), the rows the sidebar
// can select, the one sidebar action, and the inventory against which routes
// are repaired when servers, clusters or guests disappear.

#include "ai/context/AIOpsAssetRoute.h"
#include "inventory/ServerDestination.h"
#include "runtime/InfrastructureActivity.h"
#include "runtime/InfrastructureResource.h"

#include <QHash>
#include <QHashFunctions>
#include <QSet>
#include <QString>
#include <QUuid>

#include <array>
#include <functional>
#include <optional>

namespace tw {

// The detail page of the main window. Equal when the same case with equal
// payloads; identifiers are not checked against the inventory here.
class NavigationRoute {
public:
    enum class Kind {
        overview,
        assistant,
        terminalWorkspace,
        remoteDesktop,
        pveCluster,
        pveInstance,
        pveResource,
        linuxServer,
        linuxResource,
        linuxDocker,
        linuxProcesses,
        linuxServices,
        linuxFiles,
        linuxSystem,
    };

    // The route a default-constructed value holds: the overview.
    NavigationRoute() = default;

    static NavigationRoute overview() { return NavigationRoute(Kind::overview); }
    static NavigationRoute assistant(std::optional<QUuid> serverID = std::nullopt)
    {
        NavigationRoute route(Kind::assistant);
        route.assistantServerID_ = serverID;
        return route;
    }
    static NavigationRoute terminalWorkspace() { return NavigationRoute(Kind::terminalWorkspace); }
    static NavigationRoute remoteDesktop() { return NavigationRoute(Kind::remoteDesktop); }
    static NavigationRoute pveCluster(const QUuid& id) { return NavigationRoute(Kind::pveCluster, id); }
    static NavigationRoute pveInstance(const QUuid& clusterID, const QString& instanceID)
    {
        NavigationRoute route(Kind::pveInstance, clusterID);
        route.instanceID_ = instanceID;
        return route;
    }
    static NavigationRoute pveResource(const QUuid& clusterID, InfrastructureResource resource)
    {
        NavigationRoute route(Kind::pveResource, clusterID);
        route.resource_ = resource;
        return route;
    }
    static NavigationRoute linuxServer(const QUuid& id) { return NavigationRoute(Kind::linuxServer, id); }
    static NavigationRoute linuxResource(const QUuid& serverID, InfrastructureResource resource)
    {
        NavigationRoute route(Kind::linuxResource, serverID);
        route.resource_ = resource;
        return route;
    }
    static NavigationRoute linuxDocker(const QUuid& id) { return NavigationRoute(Kind::linuxDocker, id); }
    static NavigationRoute linuxProcesses(const QUuid& id) { return NavigationRoute(Kind::linuxProcesses, id); }
    static NavigationRoute linuxServices(const QUuid& id) { return NavigationRoute(Kind::linuxServices, id); }
    static NavigationRoute linuxFiles(const QUuid& id) { return NavigationRoute(Kind::linuxFiles, id); }
    static NavigationRoute linuxSystem(const QUuid& id) { return NavigationRoute(Kind::linuxSystem, id); }

    Kind kind() const { return kind_; }
    // The cluster of a Proxmox route, the server of a Linux route; null for
    // the others (the assistant's server is assistantServerID()).
    QUuid id() const { return id_; }
    // The server the user came from, for the assistant route.
    std::optional<QUuid> assistantServerID() const { return assistantServerID_; }
    // The guest of a pveInstance route; empty for the others.
    QString instanceID() const { return instanceID_; }
    // The resource of a pveResource or linuxResource route.
    std::optional<InfrastructureResource> resource() const { return resource_; }

    bool isLinuxRoute() const { return kind_ >= Kind::linuxServer && kind_ <= Kind::linuxSystem; }
    bool isPVERoute() const { return kind_ >= Kind::pveCluster && kind_ <= Kind::pveResource; }

    friend bool operator==(const NavigationRoute&, const NavigationRoute&) = default;

private:
    explicit NavigationRoute(Kind kind, QUuid id = {}) : kind_(kind), id_(id) {}

    Kind kind_ = Kind::overview;
    QUuid id_;
    std::optional<QUuid> assistantServerID_;
    QString instanceID_;
    std::optional<InfrastructureResource> resource_;
};

size_t qHash(const NavigationRoute& route, size_t seed = 0) noexcept;

// A row the sidebar can select. There is no row for a resource view, and the
// assistant's row carries no server.
class SidebarDestination {
public:
    enum class Kind {
        overview,
        assistant,
        terminalWorkspace,
        remoteDesktop,
        pveCluster,
        pveInstance,
        linuxServer,
        linuxDocker,
        linuxProcesses,
        linuxServices,
        linuxFiles,
        linuxSystem,
    };

    SidebarDestination() = default;

    static SidebarDestination overview() { return SidebarDestination(Kind::overview); }
    static SidebarDestination assistant() { return SidebarDestination(Kind::assistant); }
    static SidebarDestination terminalWorkspace() { return SidebarDestination(Kind::terminalWorkspace); }
    static SidebarDestination remoteDesktop() { return SidebarDestination(Kind::remoteDesktop); }
    static SidebarDestination pveCluster(const QUuid& id) { return SidebarDestination(Kind::pveCluster, id); }
    static SidebarDestination pveInstance(const QUuid& clusterID, const QString& instanceID)
    {
        SidebarDestination destination(Kind::pveInstance, clusterID);
        destination.instanceID_ = instanceID;
        return destination;
    }
    static SidebarDestination linuxServer(const QUuid& id) { return SidebarDestination(Kind::linuxServer, id); }
    static SidebarDestination linuxDocker(const QUuid& id) { return SidebarDestination(Kind::linuxDocker, id); }
    static SidebarDestination linuxProcesses(const QUuid& id)
    {
        return SidebarDestination(Kind::linuxProcesses, id);
    }
    static SidebarDestination linuxServices(const QUuid& id) { return SidebarDestination(Kind::linuxServices, id); }
    static SidebarDestination linuxFiles(const QUuid& id) { return SidebarDestination(Kind::linuxFiles, id); }
    static SidebarDestination linuxSystem(const QUuid& id) { return SidebarDestination(Kind::linuxSystem, id); }

    Kind kind() const { return kind_; }
    // The cluster or server of the row; null for the fixed rows.
    QUuid id() const { return id_; }
    // The guest of a pveInstance row; empty for the others.
    QString instanceID() const { return instanceID_; }

    // The route this row opens.
    NavigationRoute route() const;
    // The row that holds a route's page: a resource view is held by its
    // cluster or server, the assistant with or without a server by the
    // assistant row. Every route has one.
    static SidebarDestination of(const NavigationRoute& route);

    friend bool operator==(const SidebarDestination&, const SidebarDestination&) = default;

private:
    explicit SidebarDestination(Kind kind, QUuid id = {}) : kind_(kind), id_(id) {}

    Kind kind_ = Kind::overview;
    QUuid id_;
    QString instanceID_;
};

size_t qHash(const SidebarDestination& destination, size_t seed = 0) noexcept;

// The one action of a sidebar row or overview card: open an SSH terminal on
// a Linux server. The coordinator does not perform it; the desktop shell does.
struct SidebarAction {
    QUuid serverID;

    static SidebarAction openLinuxTerminal(const QUuid& serverID) { return SidebarAction{serverID}; }

    friend bool operator==(const SidebarAction&, const SidebarAction&) = default;
};

inline size_t qHash(const SidebarAction& action, size_t seed = 0) noexcept
{
    return qHash(action.serverID, seed);
}

// What exists, as far as navigation cares. A cluster without an entry in
// pveInstanceIDsByCluster has no loaded guest list yet.
struct NavigationInventory {
    QSet<QUuid> pveClusterIDs;
    QSet<QUuid> linuxServerIDs;
    QHash<QUuid, QSet<QString>> pveInstanceIDsByCluster;

    friend bool operator==(const NavigationInventory&, const NavigationInventory&) = default;
};

// The route of a Linux workspace navigation target. `kindOfServer` answers
// whether a saved server is a Proxmox (true) or Linux (false) server, and
// nothing for an identifier that is not saved: a `server` target of an
// unknown server goes to the overview.
NavigationRoute navigationRoute(const ServerDestination& destination,
                                const std::function<std::optional<bool>(const QUuid&)>& isPVEServer);

// Where an activity entry leads: the same cluster, guest or Linux page; a
// terminal entry leads to the terminal workspace as a whole.
NavigationRoute navigationRoute(const InfrastructureActivityRoute& route);

// The page of an asset the assistant listed (AIOpsCachedReadBridge::route).
NavigationRoute navigationRoute(const AIOpsAssetRoute& route);

} // namespace tw

template <>
struct std::hash<tw::NavigationRoute> {
    size_t operator()(const tw::NavigationRoute& route) const noexcept { return tw::qHash(route); }
};

template <>
struct std::hash<tw::SidebarDestination> {
    size_t operator()(const tw::SidebarDestination& destination) const noexcept { return tw::qHash(destination); }
};
