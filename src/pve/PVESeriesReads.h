#pragma once

// The resource series of the saved Proxmox servers: per series key the
// cached series and the read in flight, the series pages show, and the
// series history on disk.
//
// A cluster's rrddata reads share one bound of concurrent requests, however
// many series loads and refreshes ask; they are sent, and their answers
// decoded, on the PVERRDReader's own thread, and composed on a worker.
//
// A refresh reads no series of its own: pages hold a PVEShownSeries for
// each series they show, and a landed refresh starts a read of a shown
// series of its cluster once the last read is a row old
// (pveSeriesResolution: a minute for the hour series). That read runs
// beside the refresh loop; the refresh neither waits for it nor fails with
// it.
//
// Main thread only.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEMonitoringHistoryStore.h"
#include "pve/PVEResourceSeries.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

class PVEConnectionRegistry;
class PVERRDReader;
class PVESnapshotRefresh;
class PVEShownSeries;

// A series source used instead of the servers' rrddata (tests).
class PVEResourceSeriesLoading {
public:
    virtual ~PVEResourceSeriesLoading() = default;
    virtual QCoro::Task<PVEResourceSeries> loadSeries(ManagedServer server, PVEClusterSnapshot snapshot,
                                                      PVEResourceScope scope, RRDTimeframe timeframe) = 0;
};

class PVESeriesReads : public QObject {
    Q_OBJECT
public:
    // Concurrent rrddata reads of one cluster.
    static constexpr int seriesRequestLimit = 4;

    // `historyFile`: the series history (PVEMonitoringHistoryStore's
    // default path in the application).
    PVESeriesReads(PVEConnectionRegistry& connections, PVESnapshotRefresh& snapshots, QString historyFile,
                   PVEResourceSeriesLoading* seriesLoader = nullptr, QObject* parent = nullptr);
    ~PVESeriesReads() override;

    std::optional<PVEResourceSnapshot> resourceSnapshot(const QUuid& serverID, const PVEResourceScope& scope) const;
    PVEResourceSeriesAvailability resourceSeriesAvailability(const ManagedServer& server, const PVEResourceScope& scope,
                                                             RRDTimeframe timeframe) const;
    QCoro::Task<PVEResourceSeriesAvailability> loadResourceSeries(ManagedServer server, PVEResourceScope scope,
                                                                  RRDTimeframe timeframe);
    // The most rrddata reads of one server that ran at the same time (tests
    // and benchmarks).
    int peakSeriesRequests(const QUuid& serverID) const;
    // Says that a page shows this series until the handle goes: the
    // server's refreshes then keep it current, at most one read per
    // resolution (counted from the last read of the series, whoever asked).
    [[nodiscard]] PVEShownSeries showSeries(const QUuid& serverID, PVEResourceScope scope, RRDTimeframe timeframe);
    bool isSeriesShown(const PVEResourceSeriesKey& key) const { return shownSeries_.value(key) > 0; }
    // Whether a read of the series is under way.
    bool isSeriesReading(const PVEResourceSeriesKey& key) const { return seriesReads_.contains(key); }
    // The clock that paces series reads (tests move it).
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    void setSeriesClock(SteadyClock clock) { seriesClock_ = std::move(clock); }
    // Starts a read of every series of the server that is shown and a row
    // old, not waiting for them (a landed refresh, with its client).
    void readDueShownSeries(const ManagedServer& server, std::shared_ptr<PVEClient> client);

    // The series history's problem text, if any (it never stops live reading).
    const std::optional<QString>& historyStorageError() const { return historyStorageError_; }
    PVEMonitoringHistoryStore& historyStore() { return *historyStore_; }
    // Whether the history file could not be read and is kept; then the
    // operator may start a new history (resetUnreadableHistory).
    bool canResetHistory() const;
    bool resetUnreadableHistory();

Q_SIGNALS:
    void resourceSeriesChanged(const QUuid& serverID);
    void historyStorageErrorChanged();

private:
    struct SeriesRead;
    // The snapshot is shared, never copied: a cluster's snapshot holds
    // thousands of guests.
    using SharedSnapshot = std::shared_ptr<const PVEClusterSnapshot>;

    QCoro::Task<PVEResourceSeries> joinOrStartSeriesLoad(ManagedServer server, SharedSnapshot snapshot,
                                                         PVEResourceScope scope, RRDTimeframe timeframe,
                                                         std::shared_ptr<PVEClient> client);
    QCoro::Task<> runSeriesRead(std::shared_ptr<SeriesRead> read, ManagedServer server, SharedSnapshot snapshot,
                                std::shared_ptr<PVEClient> client);
    QCoro::Task<PVEResourceSeries> fetchResourceSeries(ManagedServer server, SharedSnapshot snapshot,
                                                       PVEResourceScope scope, RRDTimeframe timeframe,
                                                       std::shared_ptr<PVEClient> client, std::stop_token stop);
    void recordResourceSeries(const PVEResourceSeries& series, const ManagedServer& server);
    QCoro::Task<> readShownSeries(ManagedServer server, SharedSnapshot snapshot, PVEResourceSeriesKey key,
                                  std::shared_ptr<PVEClient> client);
    friend class PVEShownSeries;
    void endShowingSeries(const PVEResourceSeriesKey& key);
    void restoreHistory();
    QString historyFingerprint(const ManagedServer& server) const;
    void dropServer(const QUuid& serverID);

    PVEConnectionRegistry& connections_;
    PVESnapshotRefresh& snapshots_;
    PVEResourceSeriesLoading* seriesLoader_;

    QHash<PVEResourceSeriesKey, PVEResourceSeries> resourceSeriesCache_;
    // The history fingerprint (connection identity and credential revision)
    // each cached series was read or restored under.
    QHash<PVEResourceSeriesKey, QString> resourceSeriesFingerprints_;
    QHash<PVEResourceSeriesKey, std::shared_ptr<SeriesRead>> seriesReads_;
    // How many handles show each series, and when each series was last
    // asked of its server in this run.
    QHash<PVEResourceSeriesKey, int> shownSeries_;
    QHash<PVEResourceSeriesKey, std::chrono::steady_clock::time_point> seriesReadStarts_;
    SteadyClock seriesClock_ = [] { return std::chrono::steady_clock::now(); };
    QHash<QUuid, quint64> chartRefreshGenerations_;
    // Sends the rrddata reads and decodes their answers off the UI thread.
    std::unique_ptr<PVERRDReader> rrdReader_;
    std::unique_ptr<PVEMonitoringHistoryStore> historyStore_;
    std::optional<QString> historyStorageError_;
    WeakFactory<PVESeriesReads> weak_{this};  // last: empty before the other members go
};

// A page's hold on a shown series (PVESeriesReads::showSeries); moving it
// passes the hold on, destroying or resetting it ends it. It may outlive
// the series reads.
class PVEShownSeries {
public:
    PVEShownSeries() = default;
    PVEShownSeries(PVEShownSeries&& other) noexcept;
    PVEShownSeries& operator=(PVEShownSeries&& other) noexcept;
    PVEShownSeries(const PVEShownSeries&) = delete;
    PVEShownSeries& operator=(const PVEShownSeries&) = delete;
    ~PVEShownSeries() { reset(); }

    void reset();
    bool isHeld() const { return static_cast<bool>(reads_); }
    const PVEResourceSeriesKey& key() const { return key_; }

private:
    friend class PVESeriesReads;
    PVEShownSeries(WeakRef<PVESeriesReads> reads, PVEResourceSeriesKey key)
        : reads_(std::move(reads)), key_(std::move(key))
    {
    }

    WeakRef<PVESeriesReads> reads_;
    PVEResourceSeriesKey key_;
};

} // namespace tw
