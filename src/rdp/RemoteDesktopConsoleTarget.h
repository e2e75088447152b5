#pragma once

// The Proxmox guests the remote-desktop hub lists as console rows: every
// guest of every saved Proxmox server that has a snapshot, grouped by server
// in the directory's order; within a server running guests first, then by
// VMID, ties in the snapshot's order. Nothing is left out (machines and
// containers, running or not); snapshots of servers no longer saved are
// ignored.

#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <vector>

namespace tw {

struct RemoteDesktopConsoleTarget {
    ManagedServer server;
    PVEInstanceSummary instance;
    // Whether the cluster's data is current; false while only the data last
    // read is kept (the cluster cannot be read: a changed certificate, a
    // failure), so the guest's state is not known now.
    bool current = true;

    // The server's upper-case UUID text followed directly by the guest's id.
    QString id() const;
    // Only the status "running", exactly, counts.
    bool isRunning() const;
    // Running as the cluster reads now: what a console can be opened for.
    bool canOpen() const { return current && isRunning(); }

    friend bool operator==(const RemoteDesktopConsoleTarget&, const RemoteDesktopConsoleTarget&) = default;
};

std::vector<RemoteDesktopConsoleTarget> remoteDesktopConsoleTargets(const QList<ManagedServer>& pveServers,
                                                                    const QHash<QUuid, PVEClusterSnapshot>& snapshots);

} // namespace tw
