#include "pve/PVESnapshotRefresh.h"

#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEConnectionRegistry.h"
#include "pve/PVERuntimeIssue.h"
#include "runtime/ServerRuntimeStore.h"

namespace tw {

PVESnapshotRefresh::PVESnapshotRefresh(PVEConnectionRegistry& connections, QObject* parent)
    : QObject(parent), connections_(connections)
{
    connect(&connections_, &PVEConnectionRegistry::connectionReset, this, &PVESnapshotRefresh::dropServer);
}

PVESnapshotRefresh::~PVESnapshotRefresh() = default;

std::optional<PVEClusterSnapshot> PVESnapshotRefresh::snapshot(const QUuid& serverID) const
{
    auto found = snapshots_.constFind(serverID);
    if (found == snapshots_.constEnd())
        return std::nullopt;
    return *found;
}

void PVESnapshotRefresh::dropServer(const QUuid& serverID)
{
    const bool hadSnapshot = snapshots_.remove(serverID) > 0;
    sharedSnapshots_.remove(serverID);
    refreshGenerations_.insert(serverID, refreshGenerations_.value(serverID) + 1);
    const bool wasLoading = loadingServers_.remove(serverID);
    if (hadSnapshot)
        Q_EMIT snapshotChanged(serverID);
    if (wasLoading)
        Q_EMIT loadingChanged(serverID);
}

QCoro::Task<> PVESnapshotRefresh::refresh(ManagedServer server, bool force, std::stop_token stop)
{
    if (!connections_.isCurrent(server) || loadingServers_.contains(server.id) || stop.stop_requested())
        co_return;
    // A connection that changed since the last refresh (a certificate
    // confirmed for its address meanwhile) is reset now, before this refresh
    // takes its generation, not halfway through it: the reset would end the
    // refresh as stale. A record that cannot be registered fails below, in
    // the refresh itself, and is reported there.
    try {
        connections_.registerConnection(server);
    } catch (const PVEConnectionValidationError&) {
    }
    loadingServers_.insert(server.id);
    Q_EMIT loadingChanged(server.id);
    connections_.setErrorMessage(server.id, std::nullopt);
    const quint64 generation = refreshGenerations_.value(server.id) + 1;
    refreshGenerations_.insert(server.id, generation);
    ServerDirectoryStore* directory = connections_.directory();
    const std::optional<ServerRuntimeStatus> statusBefore =
        directory ? std::optional(directory->runtime().status(server.id)) : std::nullopt;
    connections_.markAttempt(server.id, hasSnapshot(server.id));

    const WeakRef<PVESnapshotRefresh> self = weak_.ref();
    Settled<void> first = co_await settled(performRefresh(server, force, generation, stop));
    if (!self)
        co_return;
    std::exception_ptr failure = first.failure;
    if (failure && isPVEError(failure, PVEError::Case::unauthorized) && !stop.stop_requested()) {
        connections_.dropClient(server.id);
        Settled<void> second = co_await settled(performRefresh(server, force, generation, stop));
        if (!self)
            co_return;
        failure = second.failure;
    }
    // A refresh stopped by its caller (the page left) was abandoned, not
    // failed: no error line, and the status shows what it showed before.
    const bool abandoned = failure && stop.stop_requested();
    if (failure && !abandoned)
        recordRefreshFailure(failure, server, generation);

    if (refreshGenerations_.value(server.id) == generation && loadingServers_.remove(server.id)) {
        if (abandoned && statusBefore)
            directory->runtime().update(server.id, [&statusBefore](ServerRuntimeStatus& status) {
                status = *statusBefore;
            });
        Q_EMIT loadingChanged(server.id);
    }
}

QCoro::Task<> PVESnapshotRefresh::performRefresh(ManagedServer server, bool force, quint64 generation,
                                                 std::stop_token stop)
{
    const WeakRef<PVESnapshotRefresh> self = weak_.ref();
    std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, force, stop);
    const std::optional<QUuid> version = connections_.connectionVersion(server.id);
    QByteArray answer = co_await client->send(PVEEndpoint::clusterResources(), std::nullopt, std::nullopt, stop);
    self.throwIfGone();
    // Decoding 2,000 rows is no work for the UI thread, nor is copying
    // them: the worker also makes the copy the series reads share, and the
    // UI thread only moves both in.
    struct Decoded {
        PVEClusterSnapshot snapshot;
        SharedSnapshot shared;
    };
    auto decode = [answer = std::move(answer)] {
        Decoded out{PVEClusterSnapshot::make(decodePVEResponse<std::vector<ClusterResource>>(answer)), nullptr};
        out.shared = std::make_shared<const PVEClusterSnapshot>(out.snapshot);
        return out;
    };
    Decoded fresh = co_await runOnWorker(std::move(decode));
    self.throwIfGone();
    throwIfCancelled(stop);
    connections_.verifyConnectionVersion(server, version);
    if (refreshGenerations_.value(server.id) != generation)
        throw pveTargetChanged();
    snapshots_.emplace(server.id, std::move(fresh.snapshot));  // insert() would copy
    sharedSnapshots_.insert(server.id, fresh.shared);
    Q_EMIT snapshotChanged(server.id);

    if (ServerDirectoryStore* directory = connections_.directory())
        directory->recordReachability(true, server.id);
    connections_.setErrorMessage(server.id, std::nullopt);
    connections_.markSuccess(server.id);
    // The series pages show are read beside the refresh: a cluster's hour
    // series is a thousand reads, and the next refresh is due in 5 s.
    if (landed_)
        landed_(server, std::move(client));
}

void PVESnapshotRefresh::recordRefreshFailure(const std::exception_ptr& failure, const ManagedServer& server,
                                              quint64 generation)
{
    ServerDirectoryStore* directory = connections_.directory();
    if (directory && directory->server(server.id) && !directory->isCurrent(server))
        return;
    if (!refreshGenerations_.contains(server.id) || refreshGenerations_.value(server.id) != generation)
        return;
    const ServerRuntimeIssue issue = pveRuntimeIssue(failure);
    connections_.setErrorMessage(server.id, issue.message);
    connections_.markFailure(server.id, issue, hasSnapshot(server.id));
}

QCoro::Task<> PVESnapshotRefresh::refreshAll(QList<ManagedServer> servers, std::stop_token stop)
{
    std::vector<QCoro::Task<>> running;
    running.reserve(servers.size());
    for (const auto& server : servers)
        running.push_back(refresh(server, false, stop));
    for (auto& task : running)
        co_await task;
}

QCoro::Task<> PVESnapshotRefresh::refreshContinually(std::function<QList<ManagedServer>()> servers,
                                                     std::stop_token stop)
{
    const WeakRef<PVESnapshotRefresh> self = weak_.ref();
    using Clock = std::chrono::steady_clock;
    while (!stop.stop_requested() && self) {
        const Clock::time_point started = Clock::now();
        QCoro::Task<> round = refreshAll(servers(), stop);
        co_await std::move(round);
        if (stop.stop_requested() || !self)
            co_return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(started + refreshInterval - Clock::now());
        QCoro::Task<> pause = sleepUnlessStopped(left, stop);
        co_await std::move(pause);
    }
}

} // namespace tw
