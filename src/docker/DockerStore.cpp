/*
 * Keeps one snapshot per server, and lets polling, user requests and container actions change it
 * through the same refresh. A refresh takes a copy of the snapshot, fills it across several
 * suspensions and writes it back only while its token is still the server's current one, so a
 * superseded or stopped run cannot overwrite newer state. Polling is a chain of single-shot
 * rounds, each scheduled when the previous one ends. Coroutines that use the store after a
 * suspension hold a weak reference and test it first, since the store may be destroyed meanwhile.
 */
#include "docker/DockerStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "runtime/InfrastructureActivity.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace tw {

namespace {

InfrastructureActivityKind activityKind(DockerContainerAction action)
{
    switch (action) {
    case DockerContainerAction::start: return InfrastructureActivityKind::dockerStart;
    case DockerContainerAction::stop: return InfrastructureActivityKind::dockerStop;
    case DockerContainerAction::restart: return InfrastructureActivityKind::dockerRestart;
    case DockerContainerAction::pause: return InfrastructureActivityKind::dockerPause;
    case DockerContainerAction::unpause: return InfrastructureActivityKind::dockerUnpause;
    }
    // Reached only by a value that none of the cases names.
    return InfrastructureActivityKind::dockerStart;
}

// Turns two readings of a cumulative counter into units per second: 1000 then 3000 over 5 seconds
// gives 400. The subtraction is done unsigned because signed overflow would be undefined. The
// interval must not be zero; mergeStats passes at least 1.
double rate(std::int64_t now, std::int64_t before, double interval)
{
    // Counters are cumulative; a counter that went down (a restart) gives 0.
    const std::int64_t difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                                              static_cast<std::uint64_t>(before));
    const double perSecond = static_cast<double>(difference) / interval;
    return perSecond > 0 ? perSecond : 0;
}

} // namespace

DockerStore::DockerStore(std::shared_ptr<DockerService> service, ConnectionProvider connectionProvider,
                         InfrastructureActivityRecording* activityRecorder, Clock clock, QObject* parent)
    : QObject(parent),
      service_(std::move(service)),
      connectionProvider_(std::move(connectionProvider)),
      activityRecorder_(activityRecorder),
      clock_(std::move(clock))
{
}

// Cancels the polling work while every member still exists. The timers are children of the store,
// so QObject deletes them.
DockerStore::~DockerStore()
{
    for (auto& [id, polling] : polling_) {
        if (polling.work)
            polling.work->cancel();
    }
}

DockerServerSnapshot DockerStore::snapshot(const QUuid& serverID) const
{
    return snapshots_.value(serverID, DockerServerSnapshot::empty());
}

// Replaces the whole snapshot before emitting, so a slot that reads it back already sees the new
// state.
void DockerStore::store(const QUuid& serverID, const DockerServerSnapshot& snapshot)
{
    snapshots_.insert(serverID, snapshot);
    Q_EMIT snapshotChanged(serverID);
}

// A timer already running keeps its old length; the new interval counts from the next scheduled
// round.
void DockerStore::setRefreshInterval(DockerRefreshInterval interval)
{
    if (refreshInterval_ == interval)
        return;
    refreshInterval_ = interval;
    Q_EMIT settingsChanged();
}

void DockerStore::setWindowIsActive(bool active)
{
    if (windowIsActive_ == active)
        return;
    windowIsActive_ = active;
    Q_EMIT settingsChanged();
}

int DockerStore::pollingPeriodSeconds() const
{
    return windowIsActive_ ? rawValue(refreshInterval_) : inactivePollingInterval;
}

// A first load still under way counts as neither, and so does a retry after a failed first load,
// because refresh clears the error when it starts. Once a load has succeeded, lastUpdated stays
// set through later failures.
bool DockerStore::hasLoadedOrFailed(const QUuid& serverID) const
{
    const auto found = snapshots_.constFind(serverID);
    return found != snapshots_.constEnd() && (found->lastUpdated.has_value() || found->error.has_value());
}

// Walks the containers, not the statistics: a container without a line gets no entry, and a line
// without a container is dropped. The first matching line wins.
QHash<QString, DockerContainerStats> DockerStore::mergeStats(const QList<DockerContainer>& containers,
                                                             const QList<DockerContainerStats>& stats,
                                                             const QHash<QString, DockerContainerStats>& previous,
                                                             double interval)
{
    QHash<QString, DockerContainerStats> result;
    result.reserve(containers.size());
    // The first load has no earlier time and a clock can step back; counting at least one second
    // avoids a division by zero and inflated rates.
    const double seconds = std::max(interval, 1.0);
    for (const DockerContainer& container : containers) {
        const DockerContainerStats* line = nullptr;
        for (const DockerContainerStats& candidate : stats) {
            // Either ID may be the shortened one, so the prefix is tested both ways: "3f2a" pairs
            // with "3f2a9c" whichever side holds it.
            if (container.id.startsWith(candidate.containerID) || candidate.containerID.startsWith(container.id) ||
                candidate.name == container.name) {
                line = &candidate;
                break;
            }
        }
        if (!line)
            continue;
        DockerContainerStats entry = *line;
        // The container's own ID replaces the line's, so that the next call finds this entry in
        // `previous` under the same key.
        entry.containerID = container.id;
        entry.name = container.name;
        // Without an earlier entry there is nothing to compare with, so a container seen for the
        // first time shows rates of 0 rather than its lifetime totals.
        entry.networkRxRate = entry.networkTxRate = entry.blockReadRate = entry.blockWriteRate = 0;
        const auto before = previous.constFind(container.id);
        if (before != previous.constEnd()) {
            entry.networkRxRate = rate(entry.networkRx, before->networkRx, seconds);
            entry.networkTxRate = rate(entry.networkTx, before->networkTx, seconds);
            entry.blockReadRate = rate(entry.blockRead, before->blockRead, seconds);
            entry.blockWriteRate = rate(entry.blockWrite, before->blockWrite, seconds);
        }
        result.insert(container.id, entry);
    }
    return result;
}

// Reads the merged statistics, so it must run after mergeStats. A container without an entry gets
// no new point and keeps the history it has.
void DockerStore::appendMetricSamples(DockerServerSnapshot& snapshot, Date at)
{
    for (auto it = snapshot.stats.constBegin(); it != snapshot.stats.constEnd(); ++it) {
        const DockerContainerStats& stats = it.value();
        DockerMetricSample sample;
        sample.id = QUuid::createUuid();
        sample.timestamp = at;
        sample.containerID = it.key();
        sample.containerName = stats.name;
        sample.cpuPercent = stats.cpuPercent;
        sample.memoryPercent = stats.memoryPercent;
        sample.networkRxRate = stats.networkRxRate;
        sample.networkTxRate = stats.networkTxRate;
        sample.blockReadRate = stats.blockReadRate;
        sample.blockWriteRate = stats.blockWriteRate;
        QList<DockerMetricSample>& history = snapshot.samples[it.key()];
        history.append(sample);
        // Drops the oldest points from the front: with 361 entries and a limit of 360, one goes.
        if (history.size() > metricHistoryLimit)
            history.remove(0, history.size() - metricHistoryLimit);
    }
}

// Touches no member after its suspension, so callers need to test only their own weak reference
// once it returns.
QCoro::Task<DockerConnection> DockerStore::connection(ManagedServer server, std::stop_token stop)
{
    // The coroutine's own copy keeps the callable alive while suspended, even if the store goes
    // away.
    ConnectionProvider provider = connectionProvider_;
    if (!provider)
        throw DockerError::credentialsUnavailable(localized("无法读取 SSH 凭据：%@", {QString()}));
    QCoro::Task<Settled<DockerConnection>> asking = settled(provider(std::move(server), stop));
    Settled<DockerConnection> outcome = co_await std::move(asking);
    // Once a stop was requested, whatever failure comes back is reported as a cancellation, so
    // callers don't show it as a credentials error.
    if (isCancellation(outcome.failure) || (outcome.failure && stop.stop_requested()))
        throw CancellationError();
    if (outcome.failure) {
        QString description;
        try {
            // Rethrown only to reach the message; an exception not derived from std::exception
            // leaves the description empty.
            std::rethrow_exception(outcome.failure);
        } catch (const std::exception& error) {
            description = userMessageOf(error);
        } catch (...) {
        }
        throw DockerError::credentialsUnavailable(localized("无法读取 SSH 凭据：%@", {description}));
    }
    co_return std::move(*outcome.value);
}

QCoro::Task<> DockerStore::refresh(ManagedServer server, std::stop_token stop, std::optional<QString> action)
{
    const QUuid serverID = server.id;
    DockerServerSnapshot working = snapshot(serverID);
    // A poll already running makes a second one pointless; the user's own
    // request runs anyway (its token supersedes the poll's), since only it
    // may ask for sudo.
    if ((working.isLoading || working.isRefreshing) && !action)
        co_return;
    // A later refresh replaces this token and stopPolling removes it; either way this run finds
    // the mismatch at its end and drops its result.
    const QUuid token = QUuid::createUuid();
    refreshTokens_.insert(serverID, token);
    // Loading means that there are no engine facts to show yet; refreshing means that older ones
    // stay visible meanwhile.
    if (working.engineInfo)
        working.isRefreshing = true;
    else
        working.isLoading = true;
    working.error.reset();
    store(serverID, working);

    // After each co_await this is tested before any member is used, now() included. The service is
    // held by its own shared pointer for the same reason.
    const WeakRef<DockerStore> self = weak_.ref();
    const std::shared_ptr<DockerService> service = service_;
    std::exception_ptr failure;
    try {
        QCoro::Task<DockerConnection> connecting = connection(server, stop);
        const DockerConnection link = co_await std::move(connecting);
        if (!self)
            co_return;
        // Only an unknown availability is probed. A stored false skips the probe too: the reads
        // below then decide, and their success sets it back to true.
        if (!working.isDockerAvailable.has_value()) {
            QCoro::Task<bool> probing = service->isDockerAvailable(link, stop, action);
            const bool available = co_await std::move(probing);
            if (!self)
                co_return;
            if (!available)
                throw DockerError::dockerNotInstalled();
            working.isDockerAvailable = true;
        }
        // Engine facts are read again once they are 60 seconds old: at 59 seconds they are reused,
        // at 60 fetched. If the listing then fails, the new facts are still stored with the error.
        const bool engineDue = !working.engineInfo || !working.engineUpdatedAt ||
                               now().secondsSince(*working.engineUpdatedAt) >= engineInfoMaxAge;
        if (engineDue) {
            QCoro::Task<DockerEngineInfo> fetching = service->engineInfo(link, stop, action);
            DockerEngineInfo info = co_await std::move(fetching);
            if (!self)
                co_return;
            working.engineInfo = std::move(info);
            working.engineUpdatedAt = now();
        }
        QCoro::Task<DockerOutputParser::Snapshot> listing = service->snapshot(link, stop, action);
        DockerOutputParser::Snapshot fetched = co_await std::move(listing);
        if (!self)
            co_return;
        // Checked before the lists change, so a cancelled run leaves the previous containers,
        // statistics and history as they were.
        throwIfCancelled(stop);
        const Date completed = now();
        // The order matters: the interval needs the old lastUpdated, and mergeStats needs the
        // container list before it is moved away.
        const double interval = working.lastUpdated ? completed.secondsSince(*working.lastUpdated) : 0;
        working.stats = mergeStats(fetched.containers, fetched.stats, working.stats, std::max(interval, 1.0));
        working.containers = std::move(fetched.containers);
        working.lastUpdated = completed;
        working.isDockerAvailable = true;
        working.error.reset();
        appendMetricSamples(working, completed);
    } catch (...) {
        // Kept rather than handled here, so that success, failure and cancellation share the
        // ending that clears the flags.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A cancellation records no error. A real failure is stored beside the last good containers
    // and statistics.
    if (failure && !isCancellation(failure) && !stop.stop_requested()) {
        working.error = DockerError::classify(failure);
        if (working.error->value() == DockerError::Case::dockerNotInstalled)
            working.isDockerAvailable = false;
    }
    // On a mismatch the loading flags are left alone too: they belong to the newer run, or
    // stopPolling has already cleared them.
    const auto current = self->refreshTokens_.constFind(serverID);
    if (current == self->refreshTokens_.constEnd() || *current != token)
        co_return;
    self->refreshTokens_.remove(serverID);
    working.isLoading = false;
    working.isRefreshing = false;
    self->store(serverID, working);
}

// A second call for a polled server changes nothing, so the server record given first stays in use
// until stopPolling.
void DockerStore::startPolling(const ManagedServer& server)
{
    if (polling_.count(server.id))
        return;
    Polling& polling = polling_[server.id];
    polling.server = server;
    polling.work = std::make_unique<ScopedWork>(this);
    polling.timer = new QTimer(this);
    polling.timer->setSingleShot(true);
    const QUuid serverID = server.id;
    connect(polling.timer, &QTimer::timeout, this, [this, serverID] { pollRound(serverID); });
    // A slot may stop the polling right here; pollRound looks the entry up again by ID and then
    // does nothing.
    Q_EMIT pollingChanged(serverID);
    pollRound(serverID);
}

void DockerStore::pollRound(const QUuid& serverID)
{
    const auto found = polling_.find(serverID);
    if (found == polling_.end())
        return;
    const ManagedServer server = found->second.server;
    // No action is named, which makes this a background read. The captured server is a copy,
    // independent of the map entry.
    auto work = [this, server](std::stop_token stop) { return refresh(server, stop); };
    found->second.work->start(std::move(work), [this, serverID] { scheduleNextPoll(serverID); });
}

void DockerStore::scheduleNextPoll(const QUuid& serverID)
{
    const auto found = polling_.find(serverID);
    if (found == polling_.end())
        return;
    // Counted from the end of the refresh; the period is chosen anew each time.
    found->second.timer->start(pollingPeriodSeconds() * 1000);
}

void DockerStore::userDidAct(const QUuid& serverID)
{
    const auto stored = snapshots_.find(serverID);
    // A refresh that runs now finishes (and schedules the next round) itself.
    if (stored != snapshots_.end() && (stored->isLoading || stored->isRefreshing))
        return;
    if (const auto found = polling_.find(serverID); found != polling_.end()) {
        found->second.timer->stop();
        pollRound(serverID);
        return;
    }
    if (stored == snapshots_.end() || !stored->error
        || stored->error->value() != DockerError::Case::credentialsUnavailable)
        return;
    stored->error.reset();
    Q_EMIT snapshotChanged(serverID);
}

void DockerStore::stopPolling(const QUuid& serverID)
{
    const auto found = polling_.find(serverID);
    const bool wasPolling = found != polling_.end();
    if (wasPolling) {
        found->second.work->cancel();
        found->second.timer->stop();
        found->second.timer->deleteLater();
        polling_.erase(found);
    }
    refreshTokens_.remove(serverID);
    const auto stored = snapshots_.find(serverID);
    if (stored != snapshots_.end() && (stored->isLoading || stored->isRefreshing)) {
        stored->isLoading = false;
        stored->isRefreshing = false;
        Q_EMIT snapshotChanged(serverID);
    }
    if (wasPolling)
        Q_EMIT pollingChanged(serverID);
}

QCoro::Task<bool> DockerStore::execNeedsSudo(ManagedServer server, DockerContainer container, std::stop_token stop)
{
    const std::shared_ptr<DockerService> service = service_;
    QCoro::Task<DockerConnection> connecting = connection(std::move(server), stop);
    const DockerConnection link = co_await std::move(connecting);
    QCoro::Task<bool> asking = service->execNeedsSudo(container.id, container.name, link, stop);
    co_return co_await std::move(asking);
}

QCoro::Task<> DockerStore::perform(DockerContainerAction action, DockerContainer container, ManagedServer server,
                                   std::stop_token stop)
{
    const QString containerID = container.id;
    if (performing_.contains(containerID))
        co_return;
    performing_.insert(containerID);
    Q_EMIT performingChanged();
    const WeakRef<DockerStore> self = weak_.ref();
    const std::shared_ptr<DockerService> service = service_;
    auto finish = [&self, containerID] {
        if (self && self->performing_.remove(containerID))
            Q_EMIT self->performingChanged();
    };
    try {
        QCoro::Task<DockerConnection> connecting = connection(server, stop);
        const DockerConnection link = co_await std::move(connecting);
        QCoro::Task<void> acting = service->perform(action, containerID, link, stop);
        co_await std::move(acting);
    } catch (...) {
        finish();
        throw;
    }
    if (!self)
        co_return;
    if (activityRecorder_)
        activityRecorder_->record(activityKind(action), server.id, InfrastructureActivityRoute::linuxDocker(server.id),
                                  now());
    QCoro::Task<> refreshing = refresh(server, stop);
    co_await std::move(refreshing);
    finish();
}

} // namespace tw

namespace tw {

QCoro::Task<DockerAISampleTaken> DockerStore::takeAISample(ManagedServer server, QString containerID, Date deadline,
                                                           std::stop_token stop)
{
    const std::shared_ptr<DockerService> service = service_;
    std::optional<DockerConnection> connection;
    {
        QCoro::Task<DockerConnection> asking = this->connection(server, stop);
        QCoro::Task<Settled<DockerConnection>> settling = settled(std::move(asking));
        Settled<DockerConnection> settledConnection = co_await std::move(settling);
        if (settledConnection.failure) {
            if (isCancellation(settledConnection.failure))
                std::rethrow_exception(settledConnection.failure);
            throw DockerAISampleError(DockerAISampleError::Case::readFailed);
        }
        connection = std::move(*settledConnection.value);
    }
    throwIfCancelled(stop);
    QCoro::Task<DockerAISampleOutput> sampling = service->sampleForAI(containerID, *connection, deadline, stop);
    // Named first: GCC 12 mishandles a co_await inside a braced initialiser.
    DockerAISampleOutput output = co_await std::move(sampling);
    DockerAISampleTaken taken{std::move(output), connection->password};
    throwIfCancelled(stop);
    co_return taken;
}

} // namespace tw
