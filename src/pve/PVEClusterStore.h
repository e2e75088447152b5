/*
 * Gives pages one object for the cluster state while five parts do the work. The inline wrappers
 * go straight to the part that owns the data and add no checks or state of their own. The parts
 * meet in connections_, whose version per server decides whether a late answer may still be
 * written. An operation registers the connection, gets a signed-in client, awaits the server and
 * verifies the version; the part then signals its change, and pages hear it from here and read the
 * accessors again.
 */
#pragma once

// The live Proxmox VE state the views read, in parts along its features,
// over one shared connection registry:
// - PVEConnectionRegistry: per server its connection identity and version,
//   its signed-in client, its error line and runtime status marks, and the
//   saving of credentials (a reset drops whatever was in flight);
// - PVESnapshotRefresh: the cluster snapshots and their refresh loop;
// - PVESeriesReads: the resource series, their reads within the cluster's
//   request limit (sent and decoded off the UI thread), the series pages
//   show and the series history;
// - PVEGuestActions: guest details, guest actions and the server tasks they
//   start, failed actions and the operation message;
// - PVEConsoleSessions: shells, consoles and guest agent addresses.
// Each part signals its own changes. This facade owns the parts, passes the
// views' calls to them and repeats their signals, so a page follows one
// object.
//
// Main thread only. Pages read the store through its accessors and follow
// its signals; they keep no copy of its data.

#include "inventory/ManagedServer.h"
#include "pve/PVEClusterStoreError.h"
#include "pve/PVEConnectionRegistry.h"
#include "pve/PVEConsoleSessions.h"
#include "pve/PVEGuestActions.h"
#include "pve/PVESeriesReads.h"
#include "pve/PVESnapshotRefresh.h"

#include <QObject>

#include <memory>

namespace tw {

class ServerDirectoryStore;

// The registry keeps plain references to the broker and the certificate pins it is given, so both
// must outlive the store. It accepts a null directory; each record then counts as current and no
// runtime status is marked.
class PVEClusterStore : public QObject {
    Q_OBJECT
public:
    // Repeats the part's own value, so there is one number to change. The implicit conversion to
    // seconds compiles only where it cannot lose anything: an integer interval kept in
    // milliseconds would be refused.
    static constexpr std::chrono::seconds refreshInterval = PVESnapshotRefresh::refreshInterval;
    static constexpr int seriesRequestLimit = PVESeriesReads::seriesRequestLimit;
    static constexpr int guestActionFailureLimit = PVEGuestActions::guestActionFailureLimit;

    // `historyFile`: the series history (PVEMonitoringHistoryStore's
    // default path in the application).
    PVEClusterStore(PVECredentialBroker& broker, const PVECertificateTrustStore& pins,
                    ServerDirectoryStore* directory, InfrastructureActivityRecording* activityRecorder,
                    QString historyFile, PVEResourceSeriesLoading* seriesLoader = nullptr, QObject* parent = nullptr);
    ~PVEClusterStore() override;

    PVEConnectionRegistry& connections() { return *connections_; }
    PVESnapshotRefresh& snapshotRefresh() { return *snapshots_; }
    PVESeriesReads& seriesReads() { return *series_; }
    PVEGuestActions& guestActions() { return *guests_; }
    PVEConsoleSessions& consoleSessions() { return *consoles_; }

    // ---- state
    const QHash<QUuid, PVEClusterSnapshot>& snapshots() const { return snapshots_->snapshots(); }
    std::optional<PVEClusterSnapshot> snapshot(const QUuid& serverID) const { return snapshots_->snapshot(serverID); }
    // Shares ownership of a constant snapshot, so what the pointer refers to stays valid for as
    // long as the caller holds it, even across a co_await.
    std::shared_ptr<const PVEClusterSnapshot> sharedSnapshot(const QUuid& serverID) const
    {
        return snapshots_->sharedSnapshot(serverID);
    }
    bool isLoading(const QUuid& serverID) const { return snapshots_->isLoading(serverID); }
    std::optional<QString> errorMessage(const QUuid& serverID) const { return connections_->errorMessage(serverID); }
    // One message for the whole store, not one per server. The reference shows the part's current
    // value, so copy it if the old text is needed after a later setOperationMessage.
    const std::optional<QString>& operationMessage() const { return guests_->operationMessage(); }
    void setOperationMessage(std::optional<QString> message) { guests_->setOperationMessage(std::move(message)); }
    std::optional<PVEInstanceDetail> instanceDetail(const QUuid& serverID, const QString& instanceID) const
    {
        return guests_->instanceDetail(serverID, instanceID);
    }
    std::optional<QString> instanceDetailFailure(const QUuid& serverID, const QString& instanceID) const
    {
        return guests_->instanceDetailFailure(serverID, instanceID);
    }
    QList<PVEGuestActionFailure> guestActionFailures(const QUuid& serverID, const QString& instanceID) const
    {
        return guests_->guestActionFailures(serverID, instanceID);
    }
    // Needs the failure's own ID because a guest can have several failures listed. There is at
    // most one completion per guest, so dismissing that takes only the server and the guest.
    void dismissGuestActionFailure(const QUuid& serverID, const QString& instanceID, const QUuid& failureID)
    {
        guests_->dismissGuestActionFailure(serverID, instanceID, failureID);
    }
    std::optional<PVEGuestActionCompletion> guestActionCompletion(const QUuid& serverID,
                                                                  const QString& instanceID) const
    {
        return guests_->guestActionCompletion(serverID, instanceID);
    }
    void dismissGuestActionCompletion(const QUuid& serverID, const QString& instanceID)
    {
        guests_->dismissGuestActionCompletion(serverID, instanceID);
    }
    const PVETaskFollowing& taskFollowing() const { return guests_->taskFollowing(); }
    void setTaskFollowing(PVETaskFollowing following) { guests_->setTaskFollowing(following); }
    // Empty until the server is first registered or reset; from then on a version is there.
    // Capture it before an await and hand it to verifyConnectionVersion afterwards.
    std::optional<QUuid> connectionVersion(const QUuid& serverID) const
    {
        return connections_->connectionVersion(serverID);
    }
    quint64 refreshGeneration(const QUuid& serverID) const { return snapshots_->refreshGeneration(serverID); }
    // True from the end of a successful sign-in until the server is reset or its client dropped.
    // It looks only at the cache and asks the server nothing.
    bool hasAuthenticatedClient(const QUuid& serverID) const
    {
        return connections_->hasAuthenticatedClient(serverID);
    }
    const std::optional<QString>& historyStorageError() const { return series_->historyStorageError(); }
    PVEMonitoringHistoryStore& historyStore() { return series_->historyStore(); }
    bool canResetHistory() const { return series_->canResetHistory(); }
    bool resetUnreadableHistory() { return series_->resetUnreadableHistory(); }

    // ---- connections
    void handleConnectionChange(const QUuid& serverID) { connections_->handleConnectionChange(serverID); }
    // Throws at the call itself, not through a task. A known server whose identity differs is
    // reset first, so this call can emit errorMessageChanged and serverReset before it returns.
    void registerConnection(const ManagedServer& server) { connections_->registerConnection(server); }
    // Example: an operation captures version A, then a token is saved and the reset sets version
    // B. Verifying with A now throws targetChanged, and the operation must end without writing. An
    // empty expected version never matches, because registering gives the server one.
    void verifyConnectionVersion(const ManagedServer& server, const std::optional<QUuid>& expected)
    {
        connections_->verifyConnectionVersion(server, expected);
    }
    // The record is taken by value because the task can outlive this call: a reference to a page's
    // record could dangle once the coroutine suspends. Errors, including those from registering
    // the connection, reach the caller when it awaits the task.
    QCoro::Task<std::shared_ptr<PVEClient>> authenticatedClient(ManagedServer server, bool force,
                                                                std::stop_token stop = {})
    {
        return connections_->authenticatedClient(std::move(server), force, stop);
    }
    void recordFailure(const std::exception_ptr& failure, const ManagedServer& server)
    {
        connections_->recordFailure(failure, server);
    }

    // ---- the assistant's reads
    // The raw answer of one of the assistant's read-only Proxmox reads
    // (nodeStatus, guestStatus, clusterResources, clusterTasks: the client's
    // readRaw, 32 KiB, 8 s) through the server's signed-in client. Client
    // and sign-in failures pass on unchanged.
    QCoro::Task<QByteArray> readForAssistant(ManagedServer server, PVEEndpoint endpoint, std::stop_token stop = {});

    // ---- snapshot refresh
    QCoro::Task<> refresh(ManagedServer server, bool force = false, std::stop_token stop = {})
    {
        // This wrapper is not a coroutine: it hands back the part's own task, so there is no
        // second coroutine frame. The record is moved on and must not be read after this call.
        return snapshots_->refresh(std::move(server), force, stop);
    }
    QCoro::Task<> refreshAll(QList<ManagedServer> servers, std::stop_token stop = {})
    {
        return snapshots_->refreshAll(std::move(servers), stop);
    }
    // Takes a function where refreshAll takes a list, so the loop can ask for the servers anew and
    // notice added or removed ones. The stop token has no default here, so the caller has to
    // decide how the loop ends.
    QCoro::Task<> refreshContinually(std::function<QList<ManagedServer>()> servers, std::stop_token stop)
    {
        return snapshots_->refreshContinually(std::move(servers), stop);
    }

    // ---- guests and nodes
    QCoro::Task<> performPowerAction(PVEInstancePowerAction action, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->performPowerAction(action, std::move(instance), std::move(server));
    }
    QCoro::Task<> loadInstanceDetail(PVEInstanceSummary instance, ManagedServer server, std::stop_token stop = {})
    {
        return guests_->loadInstanceDetail(std::move(instance), std::move(server), stop);
    }
    static InfrastructureActivityRoute activityRoute(const PVEInstanceSummary& instance, const ManagedServer& server)
    {
        return PVEGuestActions::activityRoute(instance, server);
    }
    // The caller supplies the whole request here, along with the activity kind and its message. An
    // empty optional as formBody is distinct from a body of zero bytes. Like the other guest
    // changes down to startBackup, this takes no stop token, so a caller cannot cancel it through
    // this interface.
    QCoro::Task<> submitTask(PVEEndpoint endpoint, std::optional<QByteArray> formBody, InfrastructureActivityKind kind,
                             QString message, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->submitTask(std::move(endpoint), std::move(formBody), kind, std::move(message),
                                   std::move(instance), std::move(server));
    }
    QCoro::Task<> updateHardware(qint64 cores, qint64 memoryMiB, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->updateHardware(cores, memoryMiB, std::move(instance), std::move(server));
    }
    QCoro::Task<> createSnapshot(QString name, std::optional<QString> description, PVEInstanceSummary instance,
                                 ManagedServer server)
    {
        return guests_->createSnapshot(std::move(name), std::move(description), std::move(instance),
                                       std::move(server));
    }
    QCoro::Task<> deleteSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->deleteSnapshot(std::move(snapshot), std::move(instance), std::move(server));
    }
    QCoro::Task<> rollbackSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->rollbackSnapshot(std::move(snapshot), std::move(instance), std::move(server));
    }
    QCoro::Task<> startBackup(QString storage, PVEInstanceSummary instance, ManagedServer server)
    {
        return guests_->startBackup(std::move(storage), std::move(instance), std::move(server));
    }

    // ---- consoles
    QCoro::Task<PVEShellConnectionInfo> makeShellConnection(QString node, ManagedServer server)
    {
        return consoles_->makeShellConnection(std::move(node), std::move(server));
    }
    QCoro::Task<std::vector<PVEGuestAddressCandidate>> guestAgentAddresses(PVEInstanceSummary instance,
                                                                           ManagedServer server)
    {
        return consoles_->guestAgentAddresses(std::move(instance), std::move(server));
    }
    // Both console session calls take a stop token, unlike makeShellConnection, so a page that
    // closes while its session is being prepared can ask for the work to stop.
    QCoro::Task<PVEDirectConsoleSession> makeDirectConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                                  std::stop_token stop = {})
    {
        return consoles_->makeDirectConsoleSession(std::move(instance), std::move(server), stop);
    }
    QCoro::Task<PVEWebConsoleSession> makeWebConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                            std::stop_token stop = {})
    {
        return consoles_->makeWebConsoleSession(std::move(instance), std::move(server), stop);
    }

    // ---- series
    std::optional<PVEResourceSnapshot> resourceSnapshot(const QUuid& serverID, const PVEResourceScope& scope) const
    {
        return series_->resourceSnapshot(serverID, scope);
    }
    PVEResourceSeriesAvailability resourceSeriesAvailability(const ManagedServer& server, const PVEResourceScope& scope,
                                                             RRDTimeframe timeframe) const
    {
        return series_->resourceSeriesAvailability(server, scope, timeframe);
    }
    QCoro::Task<PVEResourceSeriesAvailability> loadResourceSeries(ManagedServer server, PVEResourceScope scope,
                                                                  RRDTimeframe timeframe)
    {
        return series_->loadResourceSeries(std::move(server), std::move(scope), timeframe);
    }
    int peakSeriesRequests(const QUuid& serverID) const { return series_->peakSeriesRequests(serverID); }
    [[nodiscard]] PVEShownSeries showSeries(const QUuid& serverID, PVEResourceScope scope, RRDTimeframe timeframe)
    {
        return series_->showSeries(serverID, std::move(scope), timeframe);
    }
    bool isSeriesShown(const PVEResourceSeriesKey& key) const { return series_->isSeriesShown(key); }
    bool isSeriesReading(const PVEResourceSeriesKey& key) const { return series_->isSeriesReading(key); }
    using SteadyClock = PVESeriesReads::SteadyClock;
    void setSeriesClock(SteadyClock clock) { series_->setSeriesClock(std::move(clock)); }

    // ---- credentials
    QCoro::Task<> saveToken(QString tokenID, QString secret, ManagedServer server)
    {
        // After a successful save the registry resets the server: its cached client goes, running
        // operations fail their version check and the next one signs in with the new token. A
        // failed save throws out of the task and causes no reset.
        return connections_->saveToken(std::move(tokenID), std::move(secret), std::move(server));
    }
    QCoro::Task<> savePassword(QString username, QString password, QString realm, ManagedServer server)
    {
        return connections_->savePassword(std::move(username), std::move(password), std::move(realm),
                                          std::move(server));
    }

Q_SIGNALS:
    void snapshotChanged(const QUuid& serverID);
    void loadingChanged(const QUuid& serverID);
    // The registry signals this only when the line really changes: setting the same text twice or
    // clearing an absent line is silent.
    void errorMessageChanged(const QUuid& serverID);
    void operationMessageChanged();
    void instanceDetailChanged(const QString& key);
    void resourceSeriesChanged(const QUuid& serverID);
    // Comes last in a reset. By then the old client is gone, the version is new and the error line
    // is cleared, so a handler can start over from the accessors.
    void serverReset(const QUuid& serverID);
    void historyStorageErrorChanged();
    // Key: as instanceDetailChanged's.
    void guestActionFailuresChanged(const QString& key);
    void guestActionCompletionChanged(const QString& key);

private:
    // The registry outlives the parts that use it.
    std::unique_ptr<PVEConnectionRegistry> connections_;
    // Members are destroyed from last to first, so the four parts go before connections_. A new
    // part that uses the registry belongs below it too.
    std::unique_ptr<PVESnapshotRefresh> snapshots_;
    std::unique_ptr<PVESeriesReads> series_;
    std::unique_ptr<PVEGuestActions> guests_;
    std::unique_ptr<PVEConsoleSessions> consoles_;
};

} // namespace tw
