#pragma once

// The matching of the global search: saved servers by name, address or user
// name, Proxmox guests by name, VMID or node. The query is used exactly as
// typed (a query of blanks is not empty); an empty query matches everything.

#include "inventory/ManagedServer.h"
#include "shell/NavigationRoute.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace tw {

// A guest as the last snapshot of its cluster lists it.
struct PVEGuestSummary {
    // The guest's identifier in the snapshot ("qemu/100").
    QString id;
    qint64 vmid = 0;
    QString name;
    QString node;
    // A container (lxc) rather than a virtual machine (qemu).
    bool isContainer = false;

    friend bool operator==(const PVEGuestSummary&, const PVEGuestSummary&) = default;
};

// One guest found, with the Proxmox server that reported it.
struct PVEInstanceSearchHit {
    ManagedServer server;
    PVEGuestSummary instance;

    // The server's UUID text, "|", the guest's id: unique across clusters.
    QString id() const;

    friend bool operator==(const PVEInstanceSearchHit&, const PVEInstanceSearchHit&) = default;
};

// The guests of a cluster's last snapshot, or none while no snapshot has been
// loaded. The Proxmox cluster store supplies it; until it exists the search
// has no guests.
using PVEGuestLookup = std::function<std::optional<QList<PVEGuestSummary>>(const QUuid& clusterID)>;

// Servers in directory order whose name, address or user name contains the
// query, ignoring case.
QList<ManagedServer> matchingServers(const QList<ManagedServer>& servers, const QString& query);

// The guests of the Proxmox servers (in the servers' order, each cluster's
// guests in snapshot order) whose name or node contains the query ignoring
// case, or whose VMID in decimal contains it.
QList<PVEInstanceSearchHit> matchingInstances(const QList<ManagedServer>& servers, const PVEGuestLookup& guests,
                                              const QString& query);

// Where a chosen result leads.
NavigationRoute searchResultRoute(const ManagedServer& server);
NavigationRoute searchResultRoute(const PVEInstanceSearchHit& hit);

} // namespace tw
