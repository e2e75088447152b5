// The main window's background work, each piece keyed by the value it
// follows (see MainWindow.h): started when the window is first shown,
// followed as the saved servers change, stopped when it closes; and the
// refresh of all servers that the buttons start.

#include "shell/views/MainWindow.h"

#include "foundation/Logging.h"
#include "foundation/ScopedWork.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "pve/PVEClusterStore.h"
#include "rdp/RDPCredentialStore.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/LinuxMonitoringTask.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarNavigation.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/SidebarActionRunner.h"

#include <QCloseEvent>

namespace tw {

namespace {

QList<QUuid> idsOf(const QList<ManagedServer>& servers)
{
    QList<QUuid> ids;
    ids.reserve(servers.size());
    for (const ManagedServer& server : servers)
        ids.append(server.id);
    return ids;
}

// The refresh of all servers: the directory's reachability, then every
// saved Proxmox cluster (with `clusters`; they refresh side by side), then
// each Linux server one after the other, at the pace its page asks for.
// Reads the route afresh for each server; ends quietly when the window goes.
QCoro::Task<void> refreshAll(QPointer<ServerDirectoryStore> directory, QPointer<NavigationCoordinator> navigation,
                             QPointer<PVEClusterStore> clusters, LinuxMonitoringCoordinator* coordinator,
                             std::stop_token stop)
{
    try {
        if (!directory)
            co_return;
        co_await directory->refresh();
        if (stop.stop_requested() || !directory)
            co_return;
        if (clusters) {
            QCoro::Task<> refresh = clusters->refreshAll(directory->pveServers(), stop);
            co_await std::move(refresh);
            if (stop.stop_requested() || !directory)
                co_return;
        }
        if (!coordinator)
            co_return;
        const QList<ManagedServer> servers = directory->linuxServers();
        for (const ManagedServer& server : servers) {
            if (stop.stop_requested() || !navigation)
                co_return;
            const LinuxWorkspaceActivity activity = monitoringActivity(navigation->route(), server.id);
            co_await coordinator->refreshHost(server, activity, true, stop);
        }
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "Refreshing all servers stopped:" << userMessageOf(error);
    }
}

// Refreshes every saved Proxmox server every five seconds, start to start,
// until stopped. The servers are read anew each time (edited records).
QCoro::Task<void> refreshProxmoxClusters(QPointer<ServerDirectoryStore> directory, QPointer<PVEClusterStore> clusters,
                                         std::stop_token stop)
{
    if (!directory || !clusters)
        co_return;
    QCoro::Task<> loop = clusters->refreshContinually(
        [directory] { return directory ? directory->pveServers() : QList<ManagedServer>(); }, std::move(stop));
    co_await std::move(loop);
}

} // namespace

void MainWindow::createBackgroundWork()
{
    ServerDirectoryStore& directory = *context_.directory;
    if (context_.linuxCoordinator && context_.linuxWorkspace) {
        // The stores outlive the window; the task ends with it.
        LinuxMonitoringTask::Sources sources =
            LinuxMonitoringTask::sources(*context_.linuxCoordinator, directory, *context_.linuxWorkspace);
        monitoring_ = std::make_unique<KeyedTask<LinuxMonitoringRequest>>(
            this, [sources](LinuxMonitoringRequest request, std::stop_token stop) {
                return LinuxMonitoringTask::run(std::move(request), sources, std::move(stop));
            });
    }
    if (context_.rdpCredentials) {
        const std::shared_ptr<RDPCredentialStore> credentials = context_.rdpCredentials;
        rdpWarmUp_ = std::make_unique<KeyedTask<QList<QUuid>>>(
            this, [credentials](QList<QUuid> desktopIDs, std::stop_token stop) -> QCoro::Task<void> {
                // Only the store's cache keeps the answer.
                if (!desktopIDs.isEmpty())
                    co_await credentials->accessStates(std::move(desktopIDs), std::move(stop));
            });
    }
    if (context_.pveClusters) {
        QPointer<ServerDirectoryStore> directoryPointer = &directory;
        QPointer<PVEClusterStore> clusters = context_.pveClusters;
        pveLoop_ = std::make_unique<KeyedTask<QList<QUuid>>>(
            this, [directoryPointer, clusters](const QList<QUuid>&, std::stop_token stop) {
                return refreshProxmoxClusters(directoryPointer, clusters, std::move(stop));
            });
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    if (options_.refreshAtLaunch)
        context_.directory->refresh();
    onServersChanged();
    warmUpRDPCredentials();
    startMonitoring();
}

void MainWindow::warmUpRDPCredentials()
{
    if (!shown_ || !rdpWarmUp_)
        return;
    QList<QUuid> desktopIDs;
    for (const ManagedRDPConnection& desktop : context_.directory->rdpConnections())
        desktopIDs.append(desktop.id);
    rdpWarmUp_->setKey(desktopIDs);
}

std::optional<QList<QUuid>> MainWindow::rdpWarmUpKey() const
{
    return rdpWarmUp_ ? rdpWarmUp_->key() : std::nullopt;
}

void MainWindow::onServersChanged()
{
    // A removed or renamed server changes the page shown.
    const DetailPage page = detailPageFor(context_.navigation->route(), context_.directory->servers());
    if (!(page == detailPage_))
        showRoute();
    pruneRecentPages();
    if (!shown_)
        return;

    const QList<ManagedServer> linuxServers = context_.directory->linuxServers();
    const QList<QUuid> linuxIDs = idsOf(linuxServers);
    if (linuxKey_ != linuxIDs) {
        linuxKey_ = linuxIDs;
        if (context_.linuxCoordinator)
            context_.linuxCoordinator->prune(QSet<QUuid>(linuxIDs.begin(), linuxIDs.end()));
    }
    const QList<ManagedServer> pveServers = context_.directory->pveServers();
    if (pveLoop_ && options_.refreshProxmoxClusters)
        pveLoop_->setKey(idsOf(pveServers));
    const NavigationInventory inventory = makeNavigationInventory(
        pveServers, linuxServers,
        context_.pveClusters ? context_.pveClusters->snapshots() : QHash<QUuid, PVEClusterSnapshot>());
    if (inventoryKey_ != inventory) {
        inventoryKey_ = inventory;
        context_.navigation->reconcile(inventory);
        if (context_.activity)
            context_.activity->reconcile(*context_.directory);
    }
    const QList<QUuid> serverIDs = idsOf(context_.directory->servers());
    if (serversKey_ != serverIDs) {
        serversKey_ = serverIDs;
        runCredentialProbe();
    }
}

void MainWindow::startMonitoring()
{
    if (!shown_ || !options_.monitorLinuxServers || !monitoring_)
        return;
    // The route alone decides: its Linux server at its page's pace, or,
    // without one, every Linux server swept in turn.
    monitoring_->setKey(LinuxMonitoringRequest::of(context_.navigation->route()));
}

bool MainWindow::isMonitoringLinux() const
{
    return monitoring_ && monitoring_->isRunning();
}

std::optional<QUuid> MainWindow::monitoredServer() const
{
    return isMonitoringLinux() && monitoring_->key() ? monitoring_->key()->serverID : std::nullopt;
}

void MainWindow::stopBackgroundWork()
{
    if (monitoring_)
        monitoring_->cancel();
    if (pveLoop_)
        pveLoop_->cancel();
    if (rdpWarmUp_)
        rdpWarmUp_->cancel();
    unlockWork_->cancel();
    banner_->setUnlocking(false);
    probeWork_->cancel();
    // A terminal being opened from the sidebar stops too, connection attempt
    // and all.
    actionRunner_->cancelAll();
    linuxKey_.reset();
    serversKey_.reset();
    inventoryKey_.reset();
    shown_ = false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        stopBackgroundWork();
}

void MainWindow::refreshAllServers()
{
    // The clusters take part where the window refreshes them at all (not
    // where no cluster can answer).
    QPointer<PVEClusterStore> clusters = options_.refreshProxmoxClusters ? context_.pveClusters : nullptr;
    refreshes_.remove_if([](const std::unique_ptr<ScopedWork>& run) { return !run->isRunning(); });
    auto& run = refreshes_.emplace_back(std::make_unique<ScopedWork>(this));
    QPointer<ServerDirectoryStore> directory = context_.directory;
    QPointer<NavigationCoordinator> navigation = context_.navigation;
    LinuxMonitoringCoordinator* coordinator = context_.linuxCoordinator;
    run->start(
        [directory, navigation, clusters, coordinator](std::stop_token stop) {
            return refreshAll(directory, navigation, clusters, coordinator, std::move(stop));
        },
        [] {});
}

} // namespace tw
