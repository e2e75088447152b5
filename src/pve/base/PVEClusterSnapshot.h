#pragma once

// What the shell reads of a Proxmox VE cluster's latest snapshot: its guests.
// The cluster store that fills it, and the rest of the snapshot (nodes,
// storage, resource figures), come with the Proxmox client.

#include <QList>
#include <QString>

namespace tw {

// The two kinds of guest, by their raw texts "qemu" and "lxc".
enum class PVEInstanceKind { qemu, lxc };

inline QString rawValue(PVEInstanceKind kind)
{
    return kind == PVEInstanceKind::lxc ? QStringLiteral("lxc") : QStringLiteral("qemu");
}

// One guest of a cluster.
struct PVEInstanceSummary {
    // The guest's identifier within the cluster: its kind, a slash and its
    // VMID ("qemu/101").
    QString id;
    int vmid = 0;
    // May be empty.
    QString name;
    PVEInstanceKind kind = PVEInstanceKind::qemu;
    // The run state as the cluster reports it ("running", "stopped",
    // "paused", ...).
    QString status;

    friend bool operator==(const PVEInstanceSummary&, const PVEInstanceSummary&) = default;
};

struct PVEClusterSnapshot {
    QList<PVEInstanceSummary> instances;

    friend bool operator==(const PVEClusterSnapshot&, const PVEClusterSnapshot&) = default;
};

} // namespace tw
