#pragma once

// The one store of live Proxmox VE state: per saved Proxmox server its last
// cluster snapshot, whether a refresh runs, its error line, its signed-in
// client, its connection identity and version, and generation counters that
// throw away results that arrive too late; per series key the cached series
// and the read in flight; per guest the loaded detail.
//
// Every operation that talks to a server registers the connection (a
// Proxmox record with an https target, still current in the directory),
// captures the server's connection version, awaits, and verifies the version
// again before it writes anything. A reset of the server (its record changed
// or went, or a credential was saved) gives it a new version, so whatever
// was in flight for it is dropped without a message.
//
// Credentials come only through the PVECredentialBroker (bindings, session
// cache, the stop of automatic sign-ins after a refusal). The resource list
// of a refresh is decoded on a worker thread; the main thread only swaps the
// snapshot in. A cluster's rrddata reads share one bound of concurrent
// requests, however many series loads and refreshes ask, and their answers
// are decoded on a worker too.
//
// A refresh reads no series of its own: pages hold a PVEShownSeries for
// each series they show, and a refresh starts a read of a shown series of
// its cluster once the last read is a row old (pveSeriesResolution: a
// minute for the hour series). That read runs beside the refresh loop; the
// refresh neither waits for it nor fails with it.
//
// Main thread only. Pages read the store through its accessors and follow
// its signals; they keep no copy of its data.

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/RequestLimit.h"
#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVEGuestAddressCandidate.h"
#include "pve/PVEMonitoringHistoryStore.h"
#include "pve/PVEResourceSeries.h"
#include "shell/base/InfrastructureActivity.h"
#include "shell/base/ServerRuntimeStatus.h"
#include "terminal/TerminalSessionRecords.h"

#include <QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class ServerDirectoryStore;
class PVEShownSeries;

class PVEClusterStoreError : public Error {
public:
    enum class Case {
        missingCredentials,
        keychainAuthenticationRequired,
        unsupportedConsoleType,
        unsupportedGuestAgent,
        missingTerminalProxy,
        invalidTerminalURL,
        resourceScopeUnavailable,
        taskStillRunning,
    };
    explicit PVEClusterStoreError(Case value) : case_(value) {}
    Case value() const { return case_; }
    QString userMessage() const override;
    friend bool operator==(const PVEClusterStoreError& a, const PVEClusterStoreError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// The error line of a failed store operation: a store error's own text, else
// the error's user message, else the general text.
QString pveLoadFailureMessage(const std::exception_ptr& failure);

// A guest action (power action, hardware change, snapshot, backup) that
// failed: refused by the server, or its server task ended in a failure. The
// guest's page shows it until the user dismisses it.
struct PVEGuestActionFailure {
    QUuid id;
    // The action, named as in the activity log.
    InfrastructureActivityKind kind = InfrastructureActivityKind::pvePowerStart;
    // What went wrong, in the server's words where it gave any.
    QString message;
    Date at;

    friend bool operator==(const PVEGuestActionFailure&, const PVEGuestActionFailure&) = default;
};

// How the server task of a guest action is followed: its status is read
// after `firstPause`, then at pauses doubling up to `longestPause`, until it
// ends or `limit` has passed (then its outcome is unknown).
struct PVETaskFollowing {
    std::chrono::milliseconds firstPause{500};
    std::chrono::milliseconds longestPause{5000};
    std::chrono::milliseconds limit{std::chrono::hours(1)};
};

// A series source used instead of the servers' rrddata (tests).
class PVEResourceSeriesLoading {
public:
    virtual ~PVEResourceSeriesLoading() = default;
    virtual QCoro::Task<PVEResourceSeries> loadSeries(ManagedServer server, PVEClusterSnapshot snapshot,
                                                      PVEResourceScope scope, RRDTimeframe timeframe) = 0;
};

class PVEClusterStore : public QObject {
    Q_OBJECT
public:
    // The clusters are refreshed this often, start to start.
    static constexpr std::chrono::seconds refreshInterval{5};
    // Concurrent rrddata reads of one cluster.
    static constexpr int seriesRequestLimit = 4;

    // `historyFile`: the series history (PVEMonitoringHistoryStore's
    // default path in the application).
    PVEClusterStore(PVECredentialBroker& broker, const PVECertificateTrustStore& pins,
                    ServerDirectoryStore* directory, InfrastructureActivityRecording* activityRecorder,
                    QString historyFile, PVEResourceSeriesLoading* seriesLoader = nullptr, QObject* parent = nullptr);
    ~PVEClusterStore() override;

    // ---- state
    const QHash<QUuid, PVEClusterSnapshot>& snapshots() const { return snapshots_; }
    std::optional<PVEClusterSnapshot> snapshot(const QUuid& serverID) const;
    // The same snapshot without a copy (null without one); a new refresh
    // replaces it rather than changing it.
    std::shared_ptr<const PVEClusterSnapshot> sharedSnapshot(const QUuid& serverID) const
    {
        return sharedSnapshots_.value(serverID);
    }
    bool isLoading(const QUuid& serverID) const { return loadingServers_.contains(serverID); }
    std::optional<QString> errorMessage(const QUuid& serverID) const;
    const std::optional<QString>& operationMessage() const { return operationMessage_; }
    void setOperationMessage(std::optional<QString> message);
    std::optional<PVEInstanceDetail> instanceDetail(const QUuid& serverID, const QString& instanceID) const;
    // The failed actions of a guest not yet dismissed, oldest first (at most
    // guestActionFailureLimit; older ones give way). They outlive refreshes
    // and resets of the server.
    QList<PVEGuestActionFailure> guestActionFailures(const QUuid& serverID, const QString& instanceID) const;
    void dismissGuestActionFailure(const QUuid& serverID, const QString& instanceID, const QUuid& failureID);
    static constexpr int guestActionFailureLimit = 20;
    const PVETaskFollowing& taskFollowing() const { return taskFollowing_; }
    void setTaskFollowing(PVETaskFollowing following) { taskFollowing_ = following; }
    std::optional<QUuid> connectionVersion(const QUuid& serverID) const;
    quint64 refreshGeneration(const QUuid& serverID) const { return refreshGenerations_.value(serverID); }
    bool hasAuthenticatedClient(const QUuid& serverID) const { return clients_.contains(serverID); }
    // The series history's problem text, if any (it never stops live reading).
    const std::optional<QString>& historyStorageError() const { return historyStorageError_; }
    PVEMonitoringHistoryStore& historyStore() { return *historyStore_; }
    // Whether the history file could not be read and is kept; then the
    // operator may start a new history (resetUnreadableHistory).
    bool canResetHistory() const;
    bool resetUnreadableHistory();

    // ---- connections
    // Drops everything held for the server and gives it a new version.
    void handleConnectionChange(const QUuid& serverID);
    // Throws targetChanged unless the record is a current Proxmox record with
    // a valid https target; resets a server whose identity changed.
    void registerConnection(const ManagedServer& server);
    void verifyConnectionVersion(const ManagedServer& server, const std::optional<QUuid>& expected);

    // The server's signed-in client, reused while its credential binding is
    // unchanged. `force`: the user asked (the keyring may prompt, a refused
    // credential is tried again).
    QCoro::Task<std::shared_ptr<PVEClient>> authenticatedClient(ManagedServer server, bool force,
                                                                std::stop_token stop = {});
    // Sets the server's error line for a failed operation; nothing for a
    // cancellation, a record no longer current or targetChanged.
    void recordFailure(const std::exception_ptr& failure, const ManagedServer& server);

    // ---- snapshot refresh
    // Never fails. A refresh stopped through `stop` (its page left) ends
    // quietly: no error line, no runtime failure.
    QCoro::Task<> refresh(ManagedServer server, bool force = false, std::stop_token stop = {});
    QCoro::Task<> refreshAll(QList<ManagedServer> servers, std::stop_token stop = {});
    // Refreshes the servers `servers` names (asked anew each round, so
    // edited records count) every refreshInterval, start to start; a round
    // that took longer is followed by the next at once. Runs until stopped
    // or the store is gone.
    QCoro::Task<> refreshContinually(std::function<QList<ManagedServer>()> servers, std::stop_token stop);

    // ---- guests and nodes
    QCoro::Task<> performPowerAction(PVEInstancePowerAction action, PVEInstanceSummary instance, ManagedServer server);
    // Reads the guest's configuration, snapshots and last hour of points
    // into its cached detail. A load stopped through `stop` (its view went
    // or shows another guest) ends quietly.
    QCoro::Task<> loadInstanceDetail(PVEInstanceSummary instance, ManagedServer server, std::stop_token stop = {});
    QCoro::Task<PVEShellConnectionInfo> makeShellConnection(QString node, ManagedServer server);
    // The addresses the guest agent of a virtual machine reports, worth
    // offering as a remote desktop's host. Throws unsupportedGuestAgent for
    // a container (nothing sent), the client's errors otherwise.
    QCoro::Task<std::vector<PVEGuestAddressCandidate>> guestAgentAddresses(PVEInstanceSummary instance,
                                                                           ManagedServer server);
    // A one-time direct console session of a virtual machine (its VNC
    // websocket and ticket). Throws unsupportedConsoleType for a container
    // (nothing sent), the client's errors otherwise.
    QCoro::Task<PVEDirectConsoleSession> makeDirectConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                                  std::stop_token stop = {});
    // The server's own console page for a guest, in the signed-in session.
    QCoro::Task<PVEWebConsoleSession> makeWebConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                            std::stop_token stop = {});
    static InfrastructureActivityRoute activityRoute(const PVEInstanceSummary& instance, const ManagedServer& server);

    // Submits a guest task: sends the request and sets the operation message
    // unless the server's connection changed during the request; then
    // follows the server task the answer names to its end, records its real
    // outcome in the activity log (a failure with the task's exit status,
    // also kept for the guest's page) and refreshes the cluster. A refused
    // request is kept for the guest's page too. Never fails.
    QCoro::Task<> submitTask(PVEEndpoint endpoint, std::optional<QByteArray> formBody, InfrastructureActivityKind kind,
                             QString message, PVEInstanceSummary instance, ManagedServer server);

    // The guest changes of the hardware editor and the snapshot and backup
    // panes. Each sends one request (the values as the caller passes them)
    // and sets the operation message; the snapshot creation, deletion and
    // rollback follow their server task to its end before they record the
    // activity (the backup, a long task, counts as started once accepted);
    // the hardware change, the snapshot creation and the deletion reload the
    // guest's detail afterwards. A failure becomes the server's error line
    // and one of the guest's failed actions. Never fail.
    QCoro::Task<> updateHardware(qint64 cores, qint64 memoryMiB, PVEInstanceSummary instance, ManagedServer server);
    // An empty description sends only "snapname".
    QCoro::Task<> createSnapshot(QString name, std::optional<QString> description, PVEInstanceSummary instance,
                                 ManagedServer server);
    QCoro::Task<> deleteSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server);
    QCoro::Task<> rollbackSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server);
    QCoro::Task<> startBackup(QString storage, PVEInstanceSummary instance, ManagedServer server);

    // ---- series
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

    // ---- credentials
    // Written through the broker (credential first, then the other kind's
    // deletion, which fails the save when it fails), then the server is reset.
    QCoro::Task<> saveToken(QString tokenID, QString secret, ManagedServer server);
    QCoro::Task<> savePassword(QString username, QString password, QString realm, ManagedServer server);

Q_SIGNALS:
    void snapshotChanged(const QUuid& serverID);
    void loadingChanged(const QUuid& serverID);
    void errorMessageChanged(const QUuid& serverID);
    void operationMessageChanged();
    void instanceDetailChanged(const QString& key);
    void resourceSeriesChanged(const QUuid& serverID);
    void serverReset(const QUuid& serverID);
    void historyStorageErrorChanged();
    // Key: as instanceDetailChanged's.
    void guestActionFailuresChanged(const QString& key);

private:
    struct CachedClient {
        std::shared_ptr<PVEClient> client;
        std::optional<PVECredentialBinding> binding;
    };
    struct SeriesRead;

    quint64 advanceGeneration(QHash<QUuid, quint64>& counters, const QUuid& serverID);
    // What a submission does after its request succeeded.
    enum class AfterSubmission { refreshCluster, reloadDetail, nothing };
    // Sends the request; the answer's server task id when it names one that
    // is to be followed.
    using SubmissionRequest = std::function<QCoro::Task<std::optional<QString>>(std::shared_ptr<PVEClient>)>;
    QCoro::Task<> submit(SubmissionRequest send, InfrastructureActivityKind kind, QString message,
                         PVEInstanceSummary instance, ManagedServer server, AfterSubmission after);
    // Reads the task's status until it has stopped: its final status.
    // Throws taskStillRunning past the limit, the request's errors, and
    // CancellationError when the server is reset or the store goes.
    QCoro::Task<PVETaskStatus> followTask(std::shared_ptr<PVEClient> client, QString node, QString taskID,
                                          std::stop_token stop);
    std::shared_ptr<std::stop_source> taskStopFor(const QUuid& serverID);
    void keepGuestActionFailure(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                                const ManagedServer& server, QString message);
    QCoro::Task<> performRefresh(ManagedServer server, bool force, quint64 generation, std::stop_token stop);
    void recordRefreshFailure(const std::exception_ptr& failure, const ManagedServer& server, quint64 generation);
    void setErrorMessage(const QUuid& serverID, std::optional<QString> message);
    void markAttempt(const QUuid& serverID);
    void markSuccess(const QUuid& serverID);
    void markFailure(const QUuid& serverID, const ServerRuntimeIssue& issue);
    bool isCurrent(const ManagedServer& server) const;
    QString detailKey(const QUuid& serverID, const QString& instanceID) const;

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
    QCoro::Task<QByteArray> limitedRRDRead(QUuid serverID, std::shared_ptr<PVEClient> client, PVEEndpoint endpoint,
                                           std::stop_token stop);
    void recordResourceSeries(const PVEResourceSeries& series, const ManagedServer& server);
    // Starts a read of every series of the server that is shown and a row
    // old, not waiting for them.
    void readDueShownSeries(const ManagedServer& server, std::shared_ptr<PVEClient> client);
    QCoro::Task<> readShownSeries(ManagedServer server, SharedSnapshot snapshot, PVEResourceSeriesKey key,
                                  std::shared_ptr<PVEClient> client);
    friend class PVEShownSeries;
    void endShowingSeries(const PVEResourceSeriesKey& key);
    void restoreHistory();
    QString historyFingerprint(const ManagedServer& server) const;
    // Shared with the reads holding a slot, so a read that ends after the
    // store is gone still returns its slot to a live limit.
    std::shared_ptr<RequestLimit> requestLimit(const QUuid& serverID);

    PVECredentialBroker& broker_;
    const PVECertificateTrustStore& pins_;
    ServerDirectoryStore* directory_;
    InfrastructureActivityRecording* activityRecorder_;
    PVEResourceSeriesLoading* seriesLoader_;
    QUuid observerID_;

    QHash<QUuid, PVEClusterSnapshot> snapshots_;
    // The same snapshots, shared with the series reads.
    QHash<QUuid, SharedSnapshot> sharedSnapshots_;
    QHash<PVEResourceSeriesKey, PVEResourceSeries> resourceSeriesCache_;
    // The history fingerprint (connection identity and credential revision)
    // each cached series was read or restored under.
    QHash<PVEResourceSeriesKey, QString> resourceSeriesFingerprints_;
    QHash<QString, PVEInstanceDetail> instanceDetails_;
    QSet<QUuid> loadingServers_;
    QHash<QUuid, QString> errorMessages_;
    std::optional<QString> operationMessage_;
    QHash<QUuid, CachedClient> clients_;
    QHash<QUuid, PVEConnectionIdentity> connectionIdentities_;
    QHash<QUuid, QUuid> connectionVersions_;
    QHash<PVEResourceSeriesKey, std::shared_ptr<SeriesRead>> seriesReads_;
    // How many handles show each series, and when each series was last
    // asked of its server in this run.
    QHash<PVEResourceSeriesKey, int> shownSeries_;
    QHash<PVEResourceSeriesKey, std::chrono::steady_clock::time_point> seriesReadStarts_;
    SteadyClock seriesClock_ = [] { return std::chrono::steady_clock::now(); };
    QHash<QUuid, quint64> refreshGenerations_;
    QHash<QUuid, quint64> chartRefreshGenerations_;
    std::map<QUuid, std::shared_ptr<RequestLimit>> requestLimits_;
    std::unique_ptr<PVEMonitoringHistoryStore> historyStore_;
    std::optional<QString> historyStorageError_;
    QHash<QString, QList<PVEGuestActionFailure>> guestActionFailures_;
    // Stops the task follows of a server (reset, store gone).
    QHash<QUuid, std::shared_ptr<std::stop_source>> taskStops_;
    PVETaskFollowing taskFollowing_;
    // Last: empty once the destruction begins; work resuming afterwards
    // ends as cancelled.
    WeakFactory<PVEClusterStore> weak_{this};
};

// A page's hold on a shown series (PVEClusterStore::showSeries); moving it
// passes the hold on, destroying or resetting it ends it. It may outlive
// the store.
class PVEShownSeries {
public:
    PVEShownSeries() = default;
    PVEShownSeries(PVEShownSeries&& other) noexcept;
    PVEShownSeries& operator=(PVEShownSeries&& other) noexcept;
    PVEShownSeries(const PVEShownSeries&) = delete;
    PVEShownSeries& operator=(const PVEShownSeries&) = delete;
    ~PVEShownSeries() { reset(); }

    void reset();
    bool isHeld() const { return !store_.isNull(); }
    const PVEResourceSeriesKey& key() const { return key_; }

private:
    friend class PVEClusterStore;
    PVEShownSeries(PVEClusterStore* store, PVEResourceSeriesKey key) : store_(store), key_(std::move(key)) {}

    QPointer<PVEClusterStore> store_;
    PVEResourceSeriesKey key_;
};

} // namespace tw
