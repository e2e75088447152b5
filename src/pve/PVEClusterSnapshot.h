#pragma once

// The application's own records of a Proxmox VE cluster, built from the wire
// records: the snapshot of nodes and guests from one /cluster/resources
// answer, a guest's detail, the power actions, and the two aggregates the
// resource pages read (the current figures of a node or the whole cluster,
// and the merged series of several nodes).

#include "foundation/Date.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVERecords.h"

#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace tw {

struct PVENodeSummary {
    QString id;
    QString name;
    bool isOnline = false;
    std::optional<double> cpuUsage;
    std::optional<qint64> cpuCores;
    std::optional<qint64> memoryUsed;
    std::optional<qint64> memoryTotal;
    std::optional<qint64> diskUsed;
    std::optional<qint64> diskTotal;
    std::optional<qint64> uptime;

    friend bool operator==(const PVENodeSummary&, const PVENodeSummary&) = default;
};

// One guest. Equality covers every field, so two summaries of one guest from
// different refreshes differ as soon as a figure does.
struct PVEInstanceSummary {
    using Kind = PVEGuestKind;

    QString id;  // "qemu/100", "lxc/101"
    qint64 vmid = 0;
    QString name;
    QString node;
    Kind kind = Kind::qemu;
    QString status;
    std::optional<double> cpuUsage;
    std::optional<qint64> cpuCores;
    std::optional<qint64> memoryUsed;
    std::optional<qint64> memoryTotal;
    std::optional<qint64> diskUsed;
    std::optional<qint64> diskTotal;
    std::optional<qint64> uptime;

    // A guest row (type "qemu" or "lxc" whose id ends in a number); none for
    // any other row.
    static std::optional<PVEInstanceSummary> make(const ClusterResource& resource);

    friend bool operator==(const PVEInstanceSummary&, const PVEInstanceSummary&) = default;
};

size_t qHash(const PVEInstanceSummary& summary, size_t seed = 0) noexcept;

struct PVEClusterSnapshot {
    std::vector<PVENodeSummary> nodes;          // by name
    std::vector<PVEInstanceSummary> instances;  // by vmid
    Date fetchedAt;

    // Nodes are the rows of type "node", guests those PVEInstanceSummary
    // takes; both sorted stably. fetchedAt is now.
    static PVEClusterSnapshot make(const std::vector<ClusterResource>& resources);

    int onlineNodeCount() const;
    int runningInstanceCount() const;
    std::vector<PVEInstanceSummary> runningInstances(const QString& node) const;

    friend bool operator==(const PVEClusterSnapshot&, const PVEClusterSnapshot&) = default;
};

struct PVEInstanceDetail {
    std::optional<VMConfig> configuration;
    std::vector<SnapshotInfo> snapshots;
    std::vector<RRDDataPoint> chart;
    Date fetchedAt;
};

enum class PVEInstancePowerAction { start, shutdown, reboot, stop };
inline constexpr PVEInstancePowerAction allPVEInstancePowerActions[] = {
    PVEInstancePowerAction::start, PVEInstancePowerAction::shutdown, PVEInstancePowerAction::reboot,
    PVEInstancePowerAction::stop};
// The action word: the last segment of the guest's status request.
QString pveInstancePowerActionRawValue(PVEInstancePowerAction action);
QString pveInstancePowerActionTitle(PVEInstancePowerAction action);
// The guest's request for the action.
PVEEndpoint pvePowerActionEndpoint(PVEInstancePowerAction action, const PVEInstanceSummary& instance);

// The display text of a guest configuration's ostype code.
QString pveOSTypeDisplayName(const QString& code);

// One node by name, or every online node.
struct PVEResourceScope {
    std::optional<QString> nodeName;  // none: the whole cluster
    static PVEResourceScope aggregate() { return {}; }
    static PVEResourceScope node(QString name) { return {std::move(name)}; }
    friend bool operator==(const PVEResourceScope&, const PVEResourceScope&) = default;
};

struct PVEResourceSnapshot {
    PVEResourceScope scope;
    int contributingNodeCount = 0;
    std::optional<double> cpuUsage;
    std::optional<qint64> cpuCores;
    std::optional<qint64> memoryUsed;
    std::optional<qint64> memoryTotal;
    std::optional<qint64> storageUsed;
    std::optional<qint64> storageTotal;
    Date fetchedAt;

    // None when the scope selects no node.
    static std::optional<PVEResourceSnapshot> make(const PVEClusterSnapshot& snapshot, const PVEResourceScope& scope);
};

struct PVENodeResourceSeries {
    QString nodeName;
    std::optional<qint64> cpuCores;
    std::vector<RRDDataPoint> points;
};

// The cluster series: one point per time any node has, CPU weighted by
// cores, memory, network and disk summed over the nodes with a value.
std::vector<RRDDataPoint> aggregateSeries(std::vector<PVENodeResourceSeries> series);

} // namespace tw
