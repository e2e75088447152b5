#pragma once

// Reads the live stores into the overview's sources: one per saved Proxmox
// cluster and Linux server, in the directory's order, each runtime status
// copied unchanged. Main thread; reads memory only.

#include "shell/overview/OverviewSources.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <vector>

namespace tw {

class DockerStore;
class LinuxServerWorkspaceStore;
class PVEClusterStore;
class ServerDirectoryStore;

struct OverviewStores {
    const ServerDirectoryStore* directory = nullptr;
    const PVEClusterStore* pve = nullptr;
    const LinuxServerWorkspaceStore* linuxWorkspace = nullptr;
    // Absent while the Docker store is not part of the program: every
    // server then has a Docker snapshot that was never updated.
    const DockerStore* docker = nullptr;
};

struct OverviewSourceLists {
    QList<PVEOverviewSource> pve;
    QList<LinuxOverviewSource> linux;
};

OverviewSourceLists makeOverviewSources(const OverviewStores& stores);
LinuxOverviewSource linuxOverviewSource(const OverviewStores& stores, const ManagedServer& server);
// Each cluster with a snapshot → its guests in snapshot order.
QHash<QUuid, std::vector<PVEInstanceSummary>> pveInstancesByServerID(const QList<PVEOverviewSource>& sources);
// A refresh of any source is running: the directory's probe, a cluster, a
// server's process or service list, or its Docker data.
bool overviewIsRefreshing(const OverviewStores& stores);

} // namespace tw
