#pragma once

// The cluster snapshots of the saved Proxmox servers and their refresh:
// per server its last snapshot, whether a refresh runs, and a generation
// counter that throws away results arriving too late. The resource list of
// a refresh is decoded on a worker thread; the main thread only swaps the
// snapshot in. After each snapshot landed the landing handler runs (the
// series reads start there), never waited for.
//
// Main thread only.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class PVEConnectionRegistry;

class PVESnapshotRefresh : public QObject {
    Q_OBJECT
public:
    // The clusters are refreshed this often, start to start.
    static constexpr std::chrono::seconds refreshInterval{5};

    explicit PVESnapshotRefresh(PVEConnectionRegistry& connections, QObject* parent = nullptr);
    ~PVESnapshotRefresh() override;

    const QHash<QUuid, PVEClusterSnapshot>& snapshots() const { return snapshots_; }
    std::optional<PVEClusterSnapshot> snapshot(const QUuid& serverID) const;
    bool hasSnapshot(const QUuid& serverID) const { return snapshots_.contains(serverID); }
    // The same snapshot without a copy (null without one); a new refresh
    // replaces it rather than changing it.
    std::shared_ptr<const PVEClusterSnapshot> sharedSnapshot(const QUuid& serverID) const
    {
        return sharedSnapshots_.value(serverID);
    }
    bool isLoading(const QUuid& serverID) const { return loadingServers_.contains(serverID); }
    quint64 refreshGeneration(const QUuid& serverID) const { return refreshGenerations_.value(serverID); }

    // Never fails. A refresh stopped through `stop` (its page left) ends
    // quietly: no error line, no runtime failure.
    QCoro::Task<> refresh(ManagedServer server, bool force = false, std::stop_token stop = {});
    QCoro::Task<> refreshAll(QList<ManagedServer> servers, std::stop_token stop = {});
    // Refreshes the servers `servers` names (asked anew each round, so
    // edited records count) every refreshInterval, start to start; a round
    // that took longer is followed by the next at once. Runs until stopped
    // or the part is gone.
    QCoro::Task<> refreshContinually(std::function<QList<ManagedServer>()> servers, std::stop_token stop);

    // Runs after a snapshot landed, with the client that read it.
    using LandingHandler = std::function<void(const ManagedServer&, std::shared_ptr<PVEClient>)>;
    void setLandingHandler(LandingHandler handler) { landed_ = std::move(handler); }

Q_SIGNALS:
    void snapshotChanged(const QUuid& serverID);
    void loadingChanged(const QUuid& serverID);

private:
    using SharedSnapshot = std::shared_ptr<const PVEClusterSnapshot>;
    QCoro::Task<> performRefresh(ManagedServer server, bool force, quint64 generation, std::stop_token stop);
    void recordRefreshFailure(const std::exception_ptr& failure, const ManagedServer& server, quint64 generation);
    void dropServer(const QUuid& serverID);

    PVEConnectionRegistry& connections_;
    LandingHandler landed_;

    QHash<QUuid, PVEClusterSnapshot> snapshots_;
    // The same snapshots, shared with the series reads.
    QHash<QUuid, SharedSnapshot> sharedSnapshots_;
    QSet<QUuid> loadingServers_;
    QHash<QUuid, quint64> refreshGenerations_;
    WeakFactory<PVESnapshotRefresh> weak_{this};  // last: empty before the other members go
};

} // namespace tw
