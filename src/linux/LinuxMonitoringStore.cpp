/*
 * Runs a server's metrics collection and keeps its results tied to the connection that produced
 * them. refresh activates the connection, takes a token, awaits the sampling script, then passes
 * the outcome to applyOutput or applyFailure; both write through appendSample, which puts the
 * sample in the history store and reads the held list back from it. The token in refreshTokens_
 * decides whether a resumed collection may still change anything, and finishRefresh releases it.
 * The read side, metrics and samples, compares fingerprints on each call, so a changed record or
 * pin hides old numbers without anything being deleted. Background monitoring is passed on to the
 * collector.
 */
#include "linux/LinuxMonitoringStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/HostPinReadCache.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxRuntimeIssue.h"
#include "runtime/ResourceAlertSink.h"

#include <QPointer>

#include <cmath>
#include <stdexcept>

namespace tw {

namespace {

// Fills in only the values this snapshot really measured; a field that was not parsed stays as a
// fresh ResourceAlertReading has it, so a missing reading is not mistaken for a usage of zero.
// Memory is a fraction: 6 used of 8 gives 0.75, and the test for a total above 0 keeps the
// division defined.
ResourceAlertReading alertReading(const ManagedServer& server, const LinuxMetrics& metrics)
{
    ResourceAlertReading reading;
    reading.serverID = server.id;
    reading.serverName = server.name;
    if (metrics.parsedFields.contains(LinuxMetricField::cpu) && std::isfinite(metrics.cpuUsage))
        reading.cpuUsage = metrics.cpuUsage;
    if (metrics.parsedFields.contains(LinuxMetricField::memory) && metrics.memoryTotal > 0)
        reading.memoryUsage = static_cast<double>(metrics.memoryUsed) / static_cast<double>(metrics.memoryTotal);
    return reading;
}

} // namespace

LinuxMonitoringStore::LinuxMonitoringStore(Services services, Options options, QObject* parent)
    : QObject(parent),
      executor_(std::move(services.executor)),
      historyStore_(std::move(services.historyStore)),
      pinCache_(std::move(services.pinCache)),
      alerts_(services.alerts),
      options_(std::move(options)),
      directoryObserverID_(makeUuid())
{
    // The services were moved into the members above, so the members are tested here; broker is a
    // plain pointer that was not moved. The pin cache may be missing only in a fixture run, and
    // pinnedHostKey and the connect below allow for that.
    if (!executor_ || !historyStore_ || !services.broker || (!pinCache_ && !options_.fixtureRun))
        throw std::invalid_argument("LinuxMonitoringStore needs an executor, a history store, a broker and a pin cache");
    // Must come before the collector options are filled, which copy this clock; now() calls it
    // without testing for an empty function.
    if (!options_.now)
        options_.now = [] { return Date::now(); };

    LinuxBackgroundCollector::Options collectorOptions;
    collectorOptions.fixtureRun = options_.fixtureRun;
    collectorOptions.now = options_.now;
    collector_ = std::make_unique<LinuxBackgroundCollector>(*services.broker, executor_, collectorOptions);
    connect(collector_.get(), &LinuxBackgroundCollector::backgroundChanged, this,
            &LinuxMonitoringStore::backgroundChanged);

    // The history store began reading when it was created, so it may already hold an error whose
    // signal came before the connection below.
    storageError_ = historyStore_->storageError();
    // Saves run on the history's worker: their problems arrive later.
    connect(historyStore_.get(), &LinuxMonitoringHistoryStore::storageErrorChanged, this,
            &LinuxMonitoringStore::copyStorageError);
    // If the loaded signal has already gone by, nothing is lost: no connection is active yet, and
    // activateConnection reads the history store directly.
    connect(historyStore_.get(), &LinuxMonitoringHistoryStore::loaded, this, &LinuxMonitoringStore::reloadSamples);
    if (pinCache_)
        connect(pinCache_.get(), &HostPinReadCache::pinsChanged, this, &LinuxMonitoringStore::hostKeysChanged);
}

LinuxMonitoringStore::~LinuxMonitoringStore()
{
    // Reaches each running collection through its onStoreEnd callback, which passes the stop on to
    // the executor. A collection that resumes after the store is gone finds its weak reference
    // empty and returns.
    stop_.request_stop();
    // The history goes after this store's own members and flushes as it
    // goes, which takes in a read not yet handed over: what it says then
    // must reach no one here.
    if (historyStore_)
        QObject::disconnect(historyStore_.get(), nullptr, this, nullptr);
}

// Leaves the host key out, so it changes with the host, port or user name but not with a new pin.
// This lets currentFingerprint and metrics tell an edited record from a changed key.
QString LinuxMonitoringStore::configurationFingerprint(const ManagedServer& server)
{
    const ServerEndpoint endpoint = server.endpoint();
    return LinuxMonitoringHistoryStore::fingerprint(endpoint.host, static_cast<int>(endpoint.port), server.username,
                                                    std::nullopt);
}

QString LinuxMonitoringStore::connectionFingerprint(const LinuxCommandConnection& connection)
{
    return LinuxMonitoringHistoryStore::fingerprint(connection.endpoint.host,
                                                    static_cast<int>(connection.endpoint.port), connection.username,
                                                    connection.hostPublicKey);
}

std::optional<QString> LinuxMonitoringStore::pinnedHostKey(const ManagedServer& server) const
{
    if (options_.fixtureRun || !pinCache_)
        return std::nullopt;
    const ServerEndpoint endpoint = server.endpoint();
    return pinCache_->reading(endpoint.host, endpoint.port).key;
}

QString LinuxMonitoringStore::currentFingerprint(const ManagedServer& server) const
{
    // A missing pin does not contradict the active connection. If the connection expected key K
    // and the pin has not been read, its fingerprint with K stands; if the pin reads K2, the test
    // fails and a fingerprint with K2 is computed below, under which the old numbers no longer
    // show.
    const std::optional<QString> pinned = pinnedHostKey(server);
    const auto connection = connections_.constFind(server.id);
    if (connection != connections_.constEnd() && connection->configuration == configurationFingerprint(server)
        && (!pinned || connection->hostPublicKey == pinned))
        return connection->fingerprint;
    const ServerEndpoint endpoint = server.endpoint();
    return LinuxMonitoringHistoryStore::fingerprint(endpoint.host, static_cast<int>(endpoint.port), server.username,
                                                    pinned);
}

std::optional<LinuxMetrics> LinuxMonitoringStore::metrics(const ManagedServer& server) const
{
    const auto connection = connections_.constFind(server.id);
    // The configuration test catches an edited record; the comparison with currentFingerprint then
    // catches a pin that differs from the key the connection expected. The snapshot itself stays
    // in metrics_ and shows again if both match once more.
    if (connection == connections_.constEnd() || connection->configuration != configurationFingerprint(server)
        || currentFingerprint(server) != connection->fingerprint)
        return std::nullopt;
    const auto snapshot = metrics_.constFind(server.id);
    if (snapshot == metrics_.constEnd())
        return std::nullopt;
    return *snapshot;
}

QList<LinuxMetricSample> LinuxMonitoringStore::samples(const ManagedServer& server) const
{
    const QList<LinuxMetricSample> history = historyStore_->samples(server.id, currentFingerprint(server));
    const QList<LinuxMetricSample> background = collector_->backgroundSamples().value(server.id);
    if (background.isEmpty())
        return history;
    if (history.isEmpty())
        return background;
    // The comparison below is strict. With a first live sample at 12:00:00 the limit is 11:59:40:
    // a background sample of 11:59:39 is kept, one of 11:59:40 is left out. Background samples
    // that overlap the live history are thereby dropped, so the two series do not interleave.
    const Date limit = history.first().date.addingSeconds(-backgroundLeadSeconds);
    QList<LinuxMetricSample> result;
    result.reserve(background.size() + history.size());
    for (const LinuxMetricSample& sample : background) {
        if (sample.date < limit)
            result.append(sample);
    }
    result.append(history);
    return result;
}

QString LinuxMonitoringStore::activateConnection(const LinuxCommandConnection& connection,
                                                 const ManagedServer& server)
{
    const QString fingerprint = connectionFingerprint(connection);
    const QString configuration = configurationFingerprint(server);
    const auto existing = connections_.constFind(server.id);
    const bool same = existing != connections_.constEnd() && existing->fingerprint == fingerprint
        && existing->configuration == configuration;
    // A repeated collection over the same connection keeps its snapshot, which applyOutput needs
    // as the previous one. With another fingerprint or configuration the old snapshot goes, so
    // that figures from two connections are not combined, and the held samples are read anew for
    // the new fingerprint.
    if (!same) {
        if (metrics_.remove(server.id) > 0)
            Q_EMIT metricsChanged(server.id);
        samples_.insert(server.id, historyStore_->samples(server.id, fingerprint));
        Q_EMIT samplesChanged(server.id);
    }
    connections_.insert(server.id, ActiveConnection{configuration, fingerprint, connection.hostPublicKey});
    Q_EMIT connectionsChanged(server.id);
    return fingerprint;
}

bool LinuxMonitoringStore::isCurrent(const ManagedServer& server, const QUuid& token,
                                     const ServerDirectoryStore& directory) const
{
    // Both tests are needed: the token shows that this collection was not dropped or replaced, the
    // directory that it still holds this server record.
    const auto current = refreshTokens_.constFind(server.id);
    return current != refreshTokens_.constEnd() && *current == token && directory.isCurrent(server);
}

// Server and connection are taken by value because the coroutine outlives the call. The directory
// is a reference, so it is watched with a guard and tested after the wait.
QCoro::Task<> LinuxMonitoringStore::refresh(ManagedServer server, LinuxCommandConnection connection,
                                            ServerDirectoryStore& directory, std::stop_token stop)
{
    const WeakRef<LinuxMonitoringStore> self = weak_.ref();
    // Registered before the early return below, so even a refused refresh leaves the store
    // listening. The handler holds a weak reference and does nothing once the store is gone.
    directory.addConnectionChangeHandler(directoryObserverID_, [self](const QUuid& serverID) {
        if (self)
            self->forgetServer(serverID);
    });
    const QUuid serverID = server.id;
    // The coroutine does not suspend between this test and the insert into loading_, so a second
    // refresh started during the wait finds the server listed and returns.
    if (!directory.isCurrent(server) || loading_.contains(serverID))
        co_return;

    const QString fingerprint = activateConnection(connection, server);
    const QUuid token = makeUuid();
    refreshTokens_.insert(serverID, token);
    Q_EMIT refreshTokensChanged(serverID);
    loading_.insert(serverID);
    Q_EMIT loadingChanged(serverID);
    if (errors_.remove(serverID) > 0)
        Q_EMIT errorsChanged(serverID);
    // Read after activateConnection, which may just have dropped the snapshot of another
    // connection; true therefore means data from this same connection.
    const bool hasData = metrics_.contains(serverID);
    const Date started = now();
    directory.runtime().update(serverID,
                               [&](ServerRuntimeStatus& status) { status.markRefreshing(hasData, started); });

    // The run stops when the caller stops it or the store goes away.
    std::stop_source running;
    // Both callbacks refer to `running` and are declared after it, so they are destroyed first and
    // cannot call into a stop source that has ended.
    const std::stop_callback onCallerStop(stop, [&running] { running.request_stop(); });
    const std::stop_callback onStoreEnd(stop_.get_token(), [&running] { running.request_stop(); });
    // A copy of its own keeps the executor alive through the wait even if the store, which also
    // holds it, is destroyed meanwhile.
    const std::shared_ptr<LinuxCommandExecuting> executor = executor_;
    const QPointer<ServerDirectoryStore> directoryGuard(&directory);

    QString output;
    std::exception_ptr failure;
    try {
        QCoro::Task<QString> sampling = executor->run(linuxMetricsSamplingScript, connection,
                                                      collectionTimeoutSeconds, std::nullopt, running.get_token());
        output = co_await std::move(sampling);
    } catch (...) {
        failure = std::current_exception();
    }
    // Has to precede any use of a member: the store may have been destroyed during the wait.
    if (!self)
        co_return;
    // Without a directory there is no status to update, but the token and the loading entry must
    // still be released, or the server could not be collected again.
    if (!directoryGuard) {
        finishRefresh(serverID, token);
        co_return;
    }
    // Reads the caller's token only; the end of the store was already handled by the test of
    // `self`. Output that arrives after a cancellation is discarded.
    const bool cancelled = stop.stop_requested();
    if (!failure && !cancelled) {
        if (!isCurrent(server, token, directory)) {
            finishRefresh(serverID, token);
            co_return;
        }
        // An exception from here, such as output without usable metrics, is kept and takes the
        // same path as a failed command.
        try {
            applyOutput(server, output, fingerprint, directory);
            finishRefresh(serverID, token);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    applyFailure(server, token, fingerprint, failure, cancelled, directory);
}

void LinuxMonitoringStore::applyOutput(const ManagedServer& server, const QString& output,
                                       const QString& fingerprint, ServerDirectoryStore& directory)
{
    const QUuid serverID = server.id;
    LinuxMetrics snapshot = LinuxMetrics::parse(output, now());
    if (!snapshot.isUsable())
        throw LinuxManagementError::parseFailed(localized("监控数据"), localized("采集未返回有效指标。"));

    // The previous snapshot must be used before the insert below replaces it. It survives failed
    // collections, hence the look at the last sample: after success, failure, success, the third
    // snapshot is not finished against the first, so nothing is computed across the gap, while a
    // fourth that succeeds is finished against the third.
    const auto previous = metrics_.constFind(serverID);
    if (previous != metrics_.constEnd()) {
        const QList<LinuxMetricSample> held = samples_.value(serverID);
        if (held.isEmpty() || held.last().source != LinuxMetricSample::Source::collectionFailure)
            snapshot.finish(*previous);
    }
    metrics_.insert(serverID, snapshot);
    Q_EMIT metricsChanged(serverID);

    appendSample(LinuxMetricSample::fromMetrics(snapshot, fingerprint), serverID);

    if (alerts_ && !options_.fixtureRun)
        alerts_->evaluate(alertReading(server, snapshot));

    directory.recordReachability(true, serverID);
    const Date finished = now();
    directory.runtime().update(serverID, [&](ServerRuntimeStatus& status) { status.recordSuccess(finished); });
}

void LinuxMonitoringStore::applyFailure(const ManagedServer& server, const QUuid& token, const QString& fingerprint,
                                        const std::exception_ptr& failure, bool cancelled,
                                        ServerDirectoryStore& directory)
{
    const QUuid serverID = server.id;
    // These cases only release the token and leave no failure sample or message. `failure` is null
    // here only when the caller cancelled, and `cancelled` is tested first. isCancellation also
    // covers a command that ended as cancelled without the caller's stop.
    if (cancelled || !failure || isCancellation(failure) || !isCurrent(server, token, directory)) {
        finishRefresh(serverID, token);
        return;
    }
    // The failure sample goes last in the held list, where the next applyOutput looks for it.
    recordCollectionFailure(serverID, fingerprint);
    const ServerRuntimeIssue issue = linuxRuntimeIssue(failure);
    const bool hasData = metrics_.contains(serverID);
    const Date failed = now();
    directory.runtime().update(serverID,
                               [&](ServerRuntimeStatus& status) { status.recordFailure(issue, hasData, failed); });
    errors_.insert(serverID, issue.message);
    Q_EMIT errorsChanged(serverID);
    finishRefresh(serverID, token);
}

void LinuxMonitoringStore::appendSample(const LinuxMetricSample& sample, const QUuid& serverID)
{
    historyStore_->append(sample, serverID);
    raiseHistoryRevision();
    if (sample.connectionFingerprint) {
        // Read back rather than appended to the held list, because the history store may have
        // pruned, replaced or refused samples.
        samples_.insert(serverID, historyStore_->samples(serverID, *sample.connectionFingerprint));
        Q_EMIT samplesChanged(serverID);
    }
    // A view may have cleared the message through setStorageError; copying again after each write
    // brings it back while the problem lasts.
    copyStorageError();
}

void LinuxMonitoringStore::recordCollectionFailure(const QUuid& serverID, const QString& fingerprint)
{
    appendSample(LinuxMetricSample::failure(fingerprint, now()), serverID);
}

void LinuxMonitoringStore::finishRefresh(const QUuid& serverID, const QUuid& token)
{
    const auto current = refreshTokens_.constFind(serverID);
    // Protects a newer collection. If forgetServer dropped token A and a new refresh took token B,
    // the late end of A stops here and leaves B's loading entry in place.
    if (current == refreshTokens_.constEnd() || *current != token)
        return;
    loading_.remove(serverID);
    Q_EMIT loadingChanged(serverID);
    refreshTokens_.remove(serverID);
    Q_EMIT refreshTokensChanged(serverID);
}

void LinuxMonitoringStore::forgetServer(const QUuid& serverID)
{
    // Dropping the token makes a collection in flight fail isCurrent when it resumes; removing the
    // loading entry as well lets a new one start at once, without waiting for the old command to
    // end.
    if (refreshTokens_.remove(serverID) > 0)
        Q_EMIT refreshTokensChanged(serverID);
    if (loading_.remove(serverID))
        Q_EMIT loadingChanged(serverID);
    if (connections_.remove(serverID) > 0)
        Q_EMIT connectionsChanged(serverID);
    if (metrics_.remove(serverID) > 0)
        Q_EMIT metricsChanged(serverID);
    if (samples_.remove(serverID) > 0)
        Q_EMIT samplesChanged(serverID);
    if (errors_.remove(serverID) > 0)
        Q_EMIT errorsChanged(serverID);
    // Removing the history also asks for a save.
    historyStore_->removeHistory(serverID);
    raiseHistoryRevision();
    copyStorageError();
}

void LinuxMonitoringStore::setStorageError(std::optional<QString> text)
{
    if (storageError_ == text)
        return;
    storageError_ = std::move(text);
    Q_EMIT storageErrorChanged();
}

void LinuxMonitoringStore::raiseHistoryRevision()
{
    // Rises on each append, on forgetting a server and once after the stored history is read, so a
    // view can watch one number instead of every server's samples.
    ++historyRevision_;
    Q_EMIT historyRevisionChanged();
}

void LinuxMonitoringStore::copyStorageError()
{
    setStorageError(historyStore_->storageError());
}

void LinuxMonitoringStore::reloadSamples()
{
    // The stored history has been read: the held samples gain what it had.
    for (auto it = connections_.constBegin(); it != connections_.constEnd(); ++it) {
        // Uses the fingerprint of the active connection, as activateConnection does, so samples_
        // keeps holding the same series.
        samples_.insert(it.key(), historyStore_->samples(it.key(), it->fingerprint));
        Q_EMIT samplesChanged(it.key());
    }
    // Raised even when no connection is active, since samples() reads the history store directly
    // and can now return more for those servers too.
    raiseHistoryRevision();
}

// This and the functions below keep no copy of the collector's state; changes to it are announced
// by backgroundChanged, forwarded in the constructor.
LinuxBackgroundMonitorState LinuxMonitoringStore::backgroundState(const QUuid& serverID) const
{
    return collector_->backgroundState(serverID);
}

const QHash<QUuid, LinuxBackgroundMonitorState>& LinuxMonitoringStore::backgroundStates() const
{
    return collector_->backgroundStates();
}

const QSet<QUuid>& LinuxMonitoringStore::backgroundBusy() const
{
    return collector_->backgroundBusy();
}

const QHash<QUuid, QString>& LinuxMonitoringStore::backgroundErrors() const
{
    return collector_->backgroundErrors();
}

const QHash<QUuid, QList<LinuxMetricSample>>& LinuxMonitoringStore::backgroundSamples() const
{
    return collector_->backgroundSamples();
}

const QHash<QUuid, Date>& LinuxMonitoringStore::backgroundLoadedAt() const
{
    return collector_->backgroundLoadedAt();
}

QCoro::Task<> LinuxMonitoringStore::loadBackgroundMonitor(ManagedServer server, bool force)
{
    // Not a coroutine itself: the collector's task is returned as it is, with the server moved
    // into it, so the caller awaits the collector directly.
    return collector_->loadBackgroundMonitor(std::move(server), force);
}

QCoro::Task<> LinuxMonitoringStore::setBackgroundMonitoring(bool enable, ManagedServer server)
{
    return collector_->setBackgroundMonitoring(enable, std::move(server));
}

void LinuxMonitoringStore::endBackgroundChange(const QUuid& serverID)
{
    collector_->endBackgroundChange(serverID);
}

} // namespace tw
