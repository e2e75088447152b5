/*
 * Runs the main window's monitoring over a set of callables. sources() binds them to the stores
 * and the coordinator by reference; run() looks up the requested server and either hands over to
 * the foreground loop or sweeps the saved servers until stopped. The same stop token goes into the
 * foreground loop, each refresh and each pause, so one request reaches whichever is running.
 */
#include "shell/LinuxMonitoringTask.h"

#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"

namespace tw {

LinuxMonitoringTask::Sources LinuxMonitoringTask::sources(LinuxMonitoringCoordinator& coordinator,
                                                          const ServerDirectoryStore& directory,
                                                          const LinuxServerWorkspaceStore& workspace)
{
    Sources sources;
    sources.linuxServers = [&directory] { return directory.linuxServers(); };
    // All three readings must be there: a server with metrics and processes but no service list
    // still counts as unread. Without a monitoring store no server counts as read.
    sources.isFullyRead = [&workspace](const ManagedServer& server) {
        const LinuxMonitoringStore* monitoring = workspace.monitoring();
        return monitoring && monitoring->metrics(server).has_value()
            && workspace.processStore().processUpdatedAt().contains(server.id)
            && workspace.serviceStore().serviceUpdatedAt().contains(server.id);
    };
    sources.startMonitoring = [&coordinator](ManagedServer server, LinuxWorkspaceActivity activity,
                                             std::stop_token stop) {
        return coordinator.startMonitoring(std::move(server), activity, std::move(stop));
    };
    sources.refreshHost = [&coordinator](ManagedServer server, LinuxWorkspaceActivity activity, std::stop_token stop) {
        return coordinator.refreshHost(std::move(server), activity, false, std::move(stop));
    };
    sources.sleep = [](std::chrono::steady_clock::duration delay, std::stop_token stop) {
        return sleepUnlessStopped(delay, std::move(stop));
    };
    return sources;
}

QCoro::Task<> LinuxMonitoringTask::run(LinuxMonitoringRequest request, Sources sources, std::stop_token stop)
{
    // The list is searched only once. An id that is not in it falls through to the sweep, which
    // then goes on until the stop even if that server is saved later.
    if (request.serverID) {
        const QList<ManagedServer> servers = sources.linuxServers();
        for (const ManagedServer& server : servers) {
            if (server.id != *request.serverID)
                continue;
            QCoro::Task<> foreground = sources.startMonitoring(server, request.activity, stop);
            co_await std::move(foreground);
            co_return;
        }
    }
    while (!stop.stop_requested()) {
        const QList<ManagedServer> pass = sources.linuxServers();
        for (const ManagedServer& server : pass) {
            if (stop.stop_requested())
                co_return;
            // Judged just before each refresh, so a server drops to the background with the first
            // refresh after its full read.
            const LinuxWorkspaceActivity activity =
                sources.isFullyRead(server) ? LinuxWorkspaceActivity::background : LinuxWorkspaceActivity::overview;
            QCoro::Task<> refresh = sources.refreshHost(server, activity, stop);
            co_await std::move(refresh);
        }
        if (stop.stop_requested())
            co_return;
        // Also reached when the list is empty, where the pause keeps the loop from spinning.
        QCoro::Task<> pause = sources.sleep(sweepPause, stop);
        co_await std::move(pause);
    }
}

} // namespace tw
