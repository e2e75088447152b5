#pragma once

#include "inventory/ManagedServer.h"
#include "shell/LinuxMonitoringRequest.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <chrono>
#include <functional>
#include <stop_token>

namespace tw {

class LinuxMonitoringCoordinator;
class LinuxServerWorkspaceStore;
class ServerDirectoryStore;

// The main window's Linux monitoring, run as a task keyed by its
// LinuxMonitoringRequest: while the request names a saved Linux server the
// coordinator's loop monitors that server at the request's pace; otherwise
// every saved Linux server is refreshed in turn, one after the other, with
// `sweepPause` between passes. A server that has not yet been read in full
// is refreshed with the overview activity (metrics, processes, services),
// every other one in the background (metrics only).
class LinuxMonitoringTask {
public:
    static constexpr std::chrono::seconds sweepPause{30};

    struct Sources {
        // The saved Linux servers in directory order, read anew each pass.
        std::function<QList<ManagedServer>()> linuxServers;
        // Whether the server's metrics, process list, service list (and
        // Docker snapshot, once Docker is read) have all been read once.
        std::function<bool(const ManagedServer&)> isFullyRead;
        // The coordinator's foreground loop (returns when stopped) and one
        // paced host refresh.
        std::function<QCoro::Task<>(ManagedServer, LinuxWorkspaceActivity, std::stop_token)> startMonitoring;
        std::function<QCoro::Task<>(ManagedServer, LinuxWorkspaceActivity, std::stop_token)> refreshHost;
        // Waits the time or until the stop is requested.
        std::function<QCoro::Task<>(std::chrono::steady_clock::duration, std::stop_token)> sleep;
    };

    // The sources over the application's stores and coordinator (all outlive
    // the task). Docker is not read yet, so the full read does not wait for it.
    static Sources sources(LinuxMonitoringCoordinator& coordinator, const ServerDirectoryStore& directory,
                           const LinuxServerWorkspaceStore& workspace);

    // Runs until `stop` is requested (or at once after the foreground loop
    // ends). Failures of single refreshes are the coordinator's to record.
    static QCoro::Task<> run(LinuxMonitoringRequest request, Sources sources, std::stop_token stop);
};

} // namespace tw
