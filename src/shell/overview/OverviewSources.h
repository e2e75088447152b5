#pragma once

// What the fleet overview reads of one configured server: one immutable
// source per Proxmox cluster or Linux server, assembled from the live stores
// on every draw, and the values its summary card shows. A card never
// invents a value: whatever the source does not supply in a usable form is
// absent.

#include "docker/DockerRecords.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxProcess.h"
#include "linux/LinuxServiceUnit.h"
#include "pve/PVEClusterSnapshot.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace tw {

struct PVEOverviewSource {
    ManagedServer server;
    ServerRuntimeStatus runtime;
    // The latest node and guest lists; absent while none was fetched.
    std::optional<PVEClusterSnapshot> snapshot;
};

struct LinuxOverviewSource {
    ManagedServer server;
    ServerRuntimeStatus runtime;
    std::optional<LinuxMetrics> metrics;
    // An empty snapshot without lastUpdated and an absent one mean the same:
    // Docker data not collected yet.
    std::optional<DockerServerSnapshot> docker;
    // Absent until a list was loaded; a loaded empty list is an empty list.
    std::optional<QList<LinuxProcess>> processes;
    std::optional<QList<LinuxServiceUnit>> services;

    // The Docker snapshot when it was collected at least once.
    const DockerServerSnapshot* collectedDocker() const;
};

// The sample's kernel text trimmed; absent when the kernel group was not
// read, when it is the placeholder "—" or when nothing remains.
std::optional<QString> reportedKernel(const LinuxMetrics& metrics);

struct PVEOverviewCardModel {
    QUuid serverID;
    QString sourceName;
    ServerRuntimeStatus runtime;
    std::optional<int> onlineNodeCount;
    std::optional<int> totalNodeCount;
    std::optional<int> runningInstanceCount;
    std::optional<int> totalInstanceCount;
    // Figures of all online nodes; absent without a snapshot or online node.
    std::optional<PVEResourceSnapshot> metrics;

    explicit PVEOverviewCardModel(const PVEOverviewSource& source);
};

struct LinuxOverviewCardModel {
    QUuid serverID;
    QString sourceName;
    ServerRuntimeStatus runtime;
    std::optional<QString> operatingSystem;
    std::optional<QString> kernel;
    std::optional<std::int64_t> uptime;
    std::optional<double> cpuUsage;
    std::optional<std::int64_t> cpuCores;
    // Used ÷ total, not clamped (may exceed 1).
    std::optional<double> memoryUsage;
    std::optional<std::int64_t> memoryUsed;
    std::optional<std::int64_t> memoryTotal;
    std::optional<double> storageUsage;
    std::optional<std::int64_t> storageUsed;
    std::optional<std::int64_t> storageTotal;
    std::optional<double> networkDownload;
    std::optional<double> networkUpload;
    std::optional<int> dockerContainerCount;
    std::optional<int> runningDockerContainerCount;
    std::optional<int> processCount;
    std::optional<int> failedServiceCount;

    explicit LinuxOverviewCardModel(const LinuxOverviewSource& source);

    friend bool operator==(const LinuxOverviewCardModel&, const LinuxOverviewCardModel&) = default;
};

} // namespace tw
