#pragma once

// The live host metrics of every saved Linux server: the latest snapshot of
// each, its history samples, whether a collection is in flight, the message
// of the last failed one, and the background collector's state. The
// monitoring coordinator drives it (refresh); views read it.
//
// Metrics stay tied to the connection that measured them. Every collection is
// stamped with the connection fingerprint (host, port, user name and the host
// key the connection expected); a server's metrics are shown only while its
// record and its currently pinned host key still give that fingerprint, and
// its history is kept per fingerprint. When a saved server's host, port, user
// name or kind changes, or the server is removed, the store forgets
// everything it knew of it, stored history included (the directory's
// connection-change notification, registered at the first refresh).
//
// One collection per server at a time. Each carries a fresh token; a
// collection that ends after its token was replaced or dropped, or after the
// directory stopped holding the server, changes nothing. A cancelled
// collection records nothing.
//
// Pinned keys are read while views paint (metrics(), samples(),
// currentFingerprint()), so they come from the pin cache only: an endpoint
// whose pin was never read counts as having none until the read lands;
// hostKeysChanged() then asks views to read again.
//
// Main thread only. Every observable field has its change signal; assigning
// an equal whole value (storageError) notifies nobody, changing one server's
// entry always notifies. The directory must outlive the collections it is
// given; destroying the store stops its remote work, and a collection that
// resumes afterwards changes nothing.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxBackgroundCollector.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxMonitoringHistoryStore.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class HostPinReadCache;
class LinuxCommandExecuting;
class LinuxCredentialBroker;
class ResourceAlertSink;
class ServerDirectoryStore;

struct LinuxMonitoringStoreOptions {
    // A run against fixture data (isFixtureRun()): no pin is read (every
    // endpoint has none), no alert is raised, the collector reads nothing.
    bool fixtureRun = false;
    // The wall clock (Date::now when empty).
    std::function<Date()> now;
};

class LinuxMonitoringStore : public QObject {
    Q_OBJECT

public:
    using Options = LinuxMonitoringStoreOptions;

    // What the store works with. Each is required, except the alert sink
    // (none: no alerts) and the pin cache in a fixture run.
    struct Services {
        // Runs the sampling script.
        std::shared_ptr<LinuxCommandExecuting> executor;
        // The history file; the store owns it.
        std::unique_ptr<LinuxMonitoringHistoryStore> historyStore;
        // The pinned host keys, as views may read them while painting.
        std::shared_ptr<HostPinReadCache> pinCache;
        // The connections of the background collector's scripts; outlives the store.
        LinuxCredentialBroker* broker = nullptr;
        ResourceAlertSink* alerts = nullptr;
    };

    // The sampling script's time limit (connection and command).
    static constexpr double collectionTimeoutSeconds = 12;
    // Background samples this close before the live history's first sample
    // are left out of samples().
    static constexpr double backgroundLeadSeconds = 20;

    LinuxMonitoringStore(Services services, Options options = {}, QObject* parent = nullptr);
    ~LinuxMonitoringStore() override;

    // The identifier under which the store listens to the directory.
    const QUuid& directoryObserverID() const { return directoryObserverID_; }
    LinuxMonitoringHistoryStore& historyStore() const { return *historyStore_; }

    // One collection of the server's metrics over its ready connection: the
    // sampling script under its time limit, the snapshot finished against the
    // previous one, one sample in the history, the alert check, reachability
    // and runtime status. Does nothing (but register with the directory) when
    // the directory no longer holds the server or a collection of it is in
    // flight. Failures end up in the store (a failure sample, the runtime
    // issue, errors()); never throws. Stopping `stop` ends it quietly.
    QCoro::Task<> refresh(ManagedServer server, LinuxCommandConnection connection, ServerDirectoryStore& directory,
                          std::stop_token stop = {});

    // The latest snapshot, only while the record and its pinned key still
    // give the fingerprint of the connection that measured it.
    std::optional<LinuxMetrics> metrics(const ManagedServer& server) const;
    // The chart samples: the collector's samples dated more than 20 s before
    // the live history, then the live history of the current fingerprint.
    QList<LinuxMetricSample> samples(const ManagedServer& server) const;
    // The fingerprint the server's metrics and history are shown under.
    QString currentFingerprint(const ManagedServer& server) const;
    // The fingerprint of the record alone (no host key).
    static QString configurationFingerprint(const ManagedServer& server);
    static QString connectionFingerprint(const LinuxCommandConnection& connection);

    // Drops everything held for the server (collections, connection,
    // metrics, samples, error) and its whole stored history. The directory
    // calls it when a saved server's connection settings change or it is
    // removed. Collector fields stay.
    void forgetServer(const QUuid& serverID);

    // Observable fields.
    int historyRevision() const { return historyRevision_; }
    const std::optional<QString>& storageError() const { return storageError_; }
    // Views may clear or set the message they show.
    void setStorageError(std::optional<QString> text);
    const QHash<QUuid, LinuxMetrics>& allMetrics() const { return metrics_; }
    const QHash<QUuid, QList<LinuxMetricSample>>& allSamples() const { return samples_; }
    const QSet<QUuid>& loading() const { return loading_; }
    const QHash<QUuid, QString>& errors() const { return errors_; }
    const QHash<QUuid, QUuid>& refreshTokens() const { return refreshTokens_; }

    // The background collector (its operations and fields).
    LinuxBackgroundMonitorState backgroundState(const QUuid& serverID) const;
    const QHash<QUuid, LinuxBackgroundMonitorState>& backgroundStates() const;
    const QSet<QUuid>& backgroundBusy() const;
    const QHash<QUuid, QString>& backgroundErrors() const;
    const QHash<QUuid, QList<LinuxMetricSample>>& backgroundSamples() const;
    const QHash<QUuid, Date>& backgroundLoadedAt() const;
    QCoro::Task<> loadBackgroundMonitor(ManagedServer server, bool force);
    QCoro::Task<> setBackgroundMonitoring(bool enable, ManagedServer server);
    void endBackgroundChange(const QUuid& serverID);

Q_SIGNALS:
    void connectionsChanged(const QUuid& serverID);
    void refreshTokensChanged(const QUuid& serverID);
    void historyRevisionChanged();
    void storageErrorChanged();
    void metricsChanged(const QUuid& serverID);
    void samplesChanged(const QUuid& serverID);
    void loadingChanged(const QUuid& serverID);
    void errorsChanged(const QUuid& serverID);
    // One or more collector fields of the server changed.
    void backgroundChanged(const QUuid& serverID);
    // A pinned key read landed: what metrics() and samples() give may differ.
    void hostKeysChanged();

private:
    struct ActiveConnection {
        QString configuration;
        QString fingerprint;
        std::optional<QString> hostPublicKey;
    };

    std::optional<QString> pinnedHostKey(const ManagedServer& server) const;
    QString activateConnection(const LinuxCommandConnection& connection, const ManagedServer& server);
    bool isCurrent(const ManagedServer& server, const QUuid& token, const ServerDirectoryStore& directory) const;
    // The output of a current collection; throws what makes it a failure.
    void applyOutput(const ManagedServer& server, const QString& output, const QString& fingerprint,
                     ServerDirectoryStore& directory);
    void applyFailure(const ManagedServer& server, const QUuid& token, const QString& fingerprint,
                      const std::exception_ptr& failure, bool cancelled, ServerDirectoryStore& directory);
    void appendSample(const LinuxMetricSample& sample, const QUuid& serverID);
    void recordCollectionFailure(const QUuid& serverID, const QString& fingerprint);
    void finishRefresh(const QUuid& serverID, const QUuid& token);
    void raiseHistoryRevision();
    void copyStorageError();
    void reloadSamples();
    Date now() const { return options_.now(); }

    std::shared_ptr<LinuxCommandExecuting> executor_;
    std::unique_ptr<LinuxMonitoringHistoryStore> historyStore_;
    std::shared_ptr<HostPinReadCache> pinCache_;
    ResourceAlertSink* alerts_;
    Options options_;
    const QUuid directoryObserverID_;
    std::stop_source stop_;

    QHash<QUuid, ActiveConnection> connections_;
    QHash<QUuid, QUuid> refreshTokens_;
    int historyRevision_ = 0;
    std::optional<QString> storageError_;
    QHash<QUuid, LinuxMetrics> metrics_;
    QHash<QUuid, QList<LinuxMetricSample>> samples_;
    QSet<QUuid> loading_;
    QHash<QUuid, QString> errors_;
    std::unique_ptr<LinuxBackgroundCollector> collector_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<LinuxMonitoringStore> weak_{this};
};

} // namespace tw
