#include "linux/LinuxMonitoringCoordinator.h"

#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxRuntimeIssue.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxStepLabel.h"
#include "runtime/ServerRuntimeStore.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <array>
#include <coroutine>
#include <stdexcept>

namespace tw {

namespace {

struct ActivityRow {
    LinuxWorkspaceActivity activity;
    const char* rawValue;
    std::chrono::seconds hostInterval;
};

constexpr std::array<ActivityRow, 7> activityRows{{
    {LinuxWorkspaceActivity::overview, "overview", std::chrono::seconds(5)},
    {LinuxWorkspaceActivity::processes, "processes", std::chrono::seconds(8)},
    {LinuxWorkspaceActivity::services, "services", std::chrono::seconds(20)},
    {LinuxWorkspaceActivity::files, "files", std::chrono::seconds(30)},
    {LinuxWorkspaceActivity::terminal, "terminal", std::chrono::seconds(30)},
    {LinuxWorkspaceActivity::docker, "docker", std::chrono::seconds(30)},
    {LinuxWorkspaceActivity::background, "background", std::chrono::seconds(15)},
}};

const ActivityRow& rowOf(LinuxWorkspaceActivity activity)
{
    return activityRows[static_cast<std::size_t>(activity)];
}

} // namespace

QString linuxWorkspaceActivityRawValue(LinuxWorkspaceActivity activity)
{
    return QString::fromLatin1(rowOf(activity).rawValue);
}

std::optional<LinuxWorkspaceActivity> linuxWorkspaceActivity(const QString& rawValue)
{
    for (const ActivityRow& row : activityRows) {
        if (rawValue == QLatin1String(row.rawValue))
            return row.activity;
    }
    return std::nullopt;
}

std::chrono::seconds hostRefreshInterval(LinuxWorkspaceActivity activity)
{
    return rowOf(activity).hostInterval;
}

std::optional<std::chrono::seconds> processRefreshInterval(LinuxWorkspaceActivity activity)
{
    if (activity == LinuxWorkspaceActivity::overview || activity == LinuxWorkspaceActivity::processes)
        return std::chrono::seconds(5);
    return std::nullopt;
}

std::optional<std::chrono::seconds> serviceRefreshInterval(LinuxWorkspaceActivity activity)
{
    if (activity == LinuxWorkspaceActivity::services)
        return std::chrono::seconds(15);
    if (activity == LinuxWorkspaceActivity::overview)
        return std::chrono::seconds(25);
    return std::nullopt;
}

// LinuxStoreRefreshTargets

LinuxStoreRefreshTargets::LinuxStoreRefreshTargets(LinuxMonitoringStore& monitoring,
                                                   LinuxServerWorkspaceStore& workspace,
                                                   ServerDirectoryStore& directory)
    : monitoring_(monitoring), workspace_(workspace), directory_(directory)
{
}

QCoro::Task<> LinuxStoreRefreshTargets::collectMetrics(ManagedServer server, LinuxCommandConnection connection,
                                                       std::stop_token stop)
{
    QCoro::Task<> collection = monitoring_.refresh(std::move(server), std::move(connection), directory_, stop);
    co_await std::move(collection);
}

bool LinuxStoreRefreshTargets::hasMetrics(const ManagedServer& server) const
{
    return monitoring_.metrics(server).has_value();
}

QCoro::Task<> LinuxStoreRefreshTargets::refreshProcesses(QUuid serverID, LinuxCommandConnection connection,
                                                         std::stop_token stop)
{
    QCoro::Task<> refresh = workspace_.processStore().refreshProcesses(serverID, std::move(connection), stop);
    co_await std::move(refresh);
}

QCoro::Task<> LinuxStoreRefreshTargets::refreshServices(QUuid serverID, LinuxCommandConnection connection,
                                                        std::stop_token stop)
{
    QCoro::Task<> refresh = workspace_.serviceStore().refreshServices(serverID, std::move(connection), stop);
    co_await std::move(refresh);
}

void LinuxStoreRefreshTargets::recordConnectionFailure(const std::exception& error, const QUuid& serverID)
{
    workspace_.recordConnectionFailure(error, serverID);
}

void LinuxStoreRefreshTargets::prune(const QSet<QUuid>& keeping)
{
    workspace_.prune(keeping);
}

// LinuxMonitoringCoordinator

LinuxMonitoringCoordinator::LinuxMonitoringCoordinator(Collaborators collaborators, QObject* parent)
    : QObject(parent),
      broker_(*collaborators.broker),
      directory_(*collaborators.directory),
      targets_(*collaborators.targets),
      docker_(collaborators.docker),
      connectionProvider_(std::move(collaborators.connectionProvider)),
      now_(std::move(collaborators.now)),
      date_(std::move(collaborators.date)),
      sleep_(std::move(collaborators.sleep))
{
    if (!now_)
        now_ = [] { return Clock::now(); };
    if (!date_)
        date_ = [] { return Date::now(); };
    if (!sleep_)
        sleep_ = [](Clock::duration delay, std::stop_token stop) { return sleepUnlessStopped(delay, stop); };
}

LinuxMonitoringCoordinator::~LinuxMonitoringCoordinator()
{
    weak_.invalidate();
}

QCoro::Task<LinuxCommandConnection> LinuxMonitoringCoordinator::connection(ManagedServer server, std::stop_token stop)
{
    if (connectionProvider_) {
        ConnectionProvider provider = connectionProvider_;
        QCoro::Task<LinuxCommandConnection> provided = provider(std::move(server), stop);
        co_return co_await std::move(provided);
    }
    QCoro::Task<LinuxCommandConnection> built = broker_.connection(std::move(server), stop);
    co_return co_await std::move(built);
}

LinuxMonitoringCoordinator::Due LinuxMonitoringCoordinator::dueRefreshes(const QUuid& serverID,
                                                                         LinuxWorkspaceActivity activity, bool force,
                                                                         Clock::time_point at) const
{
    const auto isDue = [&](const QHash<QUuid, Clock::time_point>& last, std::chrono::seconds interval) {
        if (force)
            return true;
        const auto entry = last.constFind(serverID);
        return entry == last.constEnd() || at - *entry >= interval;
    };
    Due due;
    due.host = isDue(lastHostRefresh_, hostRefreshInterval(activity));
    if (const auto interval = processRefreshInterval(activity))
        due.processes = isDue(lastProcessRefresh_, *interval);
    if (const auto interval = serviceRefreshInterval(activity))
        due.services = isDue(lastServiceRefresh_, *interval);
    return due;
}

double LinuxMonitoringCoordinator::refreshInterval(const QUuid& serverID, LinuxWorkspaceActivity activity) const
{
    const Clock::time_point at = now();
    const double shortest = std::chrono::duration<double>(shortestDelay).count();
    const auto delay = [&](const QHash<QUuid, Clock::time_point>& last, std::chrono::seconds interval) {
        const auto entry = last.constFind(serverID);
        if (entry == last.constEnd())
            return shortest;
        const double elapsed = std::chrono::duration<double>(at - *entry).count();
        return std::max(shortest, std::chrono::duration<double>(interval).count() - elapsed);
    };
    double next = delay(lastHostRefresh_, hostRefreshInterval(activity));
    if (const auto interval = processRefreshInterval(activity))
        next = std::min(next, delay(lastProcessRefresh_, *interval));
    if (const auto interval = serviceRefreshInterval(activity))
        next = std::min(next, delay(lastServiceRefresh_, *interval));
    return std::max(shortest, next);
}

QCoro::Task<> LinuxMonitoringCoordinator::startMonitoring(ManagedServer server, LinuxWorkspaceActivity activity,
                                                          std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid token = QUuid::createUuid();
    const QUuid serverID = server.id;
    monitoringToken_ = token;
    setActiveServerID(serverID);
    setActivity(activity);

    QCoro::Task<> first = refreshHost(server, activity, false, stop);
    co_await std::move(first);
    while (self && !stop.stop_requested()) {
        const double seconds = refreshInterval(serverID, activity);
        const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        QCoro::Task<> sleeping = sleep_(delay, stop);
        co_await std::move(sleeping);
        if (!self || stop.stop_requested())
            break;
        QCoro::Task<> refresh = refreshHost(server, activity, false, stop);
        co_await std::move(refresh);
    }
    if (!self || monitoringToken_ != token)
        co_return;
    monitoringToken_.reset();
    setActiveServerID(std::nullopt);
    setActivity(LinuxWorkspaceActivity::background);
}

QCoro::Task<> LinuxMonitoringCoordinator::refreshHost(ManagedServer server, LinuxWorkspaceActivity activity,
                                                      bool force, std::stop_token stop)
{
    const QUuid serverID = server.id;
    if (force)
        directory_.runtime().noteUserAction(serverID);
    if (refreshingServers_.contains(serverID))
        co_return;
    refreshingServers_.insert(serverID);
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();

    std::optional<LinuxCommandConnection> ready;
    std::exception_ptr failure;
    try {
        QCoro::Task<LinuxCommandConnection> building = connection(server, stop);
        ready = co_await std::move(building);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure || stop.stop_requested()) {
        recordConnectionFailure(server, failure, stop.stop_requested());
        co_return;
    }

    const Due due = dueRefreshes(serverID, activity, force, now());
    // Started in this order and running at the same time; each stores its
    // completion time itself.
    std::optional<QCoro::Task<>> host;
    std::optional<QCoro::Task<>> processes;
    std::optional<QCoro::Task<>> services;
    if (due.host)
        host.emplace(runCollection(server, *ready, stop));
    if (due.processes)
        processes.emplace(runProcessList(serverID, *ready, stop));
    if (due.services)
        services.emplace(runServiceList(serverID, *ready, stop));
    if (host)
        co_await std::move(*host);
    if (processes)
        co_await std::move(*processes);
    if (services)
        co_await std::move(*services);
    if (!self)
        co_return;
    if (stop.stop_requested()) {
        recordConnectionFailure(server, nullptr, true);
        co_return;
    }

    if (activity == LinuxWorkspaceActivity::overview && docker_ && !docker_->hasLoadedOrFailed(serverID)) {
        QCoro::Task<> load = docker_->refresh(server);
        co_await std::move(load);
        if (!self)
            co_return;
    }
    refreshingServers_.remove(serverID);
}

QCoro::Task<> LinuxMonitoringCoordinator::runCollection(ManagedServer server, LinuxCommandConnection connection,
                                                        std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    QCoro::Task<> collection = targets_.collectMetrics(std::move(server), std::move(connection), stop);
    co_await std::move(collection);
    if (self && !stop.stop_requested())
        lastHostRefresh_.insert(serverID, now());
}

QCoro::Task<> LinuxMonitoringCoordinator::runProcessList(QUuid serverID, LinuxCommandConnection connection,
                                                         std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    QCoro::Task<> refresh = targets_.refreshProcesses(serverID, std::move(connection), stop);
    co_await std::move(refresh);
    if (self && !stop.stop_requested())
        lastProcessRefresh_.insert(serverID, now());
}

QCoro::Task<> LinuxMonitoringCoordinator::runServiceList(QUuid serverID, LinuxCommandConnection connection,
                                                         std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    QCoro::Task<> refresh = targets_.refreshServices(serverID, std::move(connection), stop);
    co_await std::move(refresh);
    if (self && !stop.stop_requested())
        lastServiceRefresh_.insert(serverID, now());
}

void LinuxMonitoringCoordinator::recordConnectionFailure(const ManagedServer& server, const std::exception_ptr& error,
                                                         bool cancelled)
{
    const QUuid serverID = server.id;
    // The next attempt builds a new connection (the broker's back-off decides
    // when that may touch the network again).
    broker_.invalidate(serverID);
    if (!cancelled && error && !isCancellation(error) && directory_.isCurrent(server)) {
        const ServerRuntimeIssue issue = linuxRuntimeIssue(error);
        if (issue.kind == ServerRuntimeIssueKind::offline)
            directory_.recordReachability(false, serverID);
        const bool hasMetrics = targets_.hasMetrics(server);
        const Date at = date_();
        directory_.runtime().update(serverID, [&](ServerRuntimeStatus& status) {
            status.recordFailure(issue, hasMetrics, at);
        });
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            targets_.recordConnectionFailure(failure, serverID);
        } catch (...) {
            targets_.recordConnectionFailure(std::runtime_error(issue.message.toStdString()), serverID);
        }
    }
    refreshingServers_.remove(serverID);
}

QCoro::Task<> LinuxMonitoringCoordinator::refreshHosts(QList<ManagedServer> servers, LinuxWorkspaceActivity activity,
                                                       std::stop_token stop)
{
    auto shared = std::make_shared<QList<ManagedServer>>(std::move(servers));
    auto next = std::make_shared<int>(0);
    const int workerCount = std::min<int>(sweepConcurrency, static_cast<int>(shared->size()));
    std::vector<QCoro::Task<>> workers;
    workers.reserve(static_cast<std::size_t>(workerCount));
    for (int i = 0; i < workerCount; ++i)
        workers.push_back(sweepWorker(shared, next, activity, stop));
    for (QCoro::Task<>& worker : workers)
        co_await std::move(worker);
}

QCoro::Task<> LinuxMonitoringCoordinator::sweepWorker(std::shared_ptr<QList<ManagedServer>> servers,
                                                      std::shared_ptr<int> next, LinuxWorkspaceActivity activity,
                                                      std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    while (self && !stop.stop_requested() && *next < servers->size()) {
        ManagedServer server = servers->at((*next)++);
        QCoro::Task<> refresh = refreshHost(std::move(server), activity, false, stop);
        co_await std::move(refresh);
    }
}

QCoro::Task<> LinuxMonitoringCoordinator::runBackgroundSweep(std::function<QList<ManagedServer>()> servers,
                                                             std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const LinuxWorkspaceActivity activity = LinuxWorkspaceActivity::background;
    while (self && !stop.stop_requested()) {
        const QList<ManagedServer> round = servers();
        QCoro::Task<> sweep = refreshHosts(round, activity, stop);
        co_await std::move(sweep);
        if (!self || stop.stop_requested())
            break;
        double seconds = std::chrono::duration<double>(hostRefreshInterval(activity)).count();
        for (const ManagedServer& server : round)
            seconds = std::min(seconds, refreshInterval(server.id, activity));
        const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        QCoro::Task<> sleeping = sleep_(delay, stop);
        co_await std::move(sleeping);
    }
}

QCoro::Task<std::optional<LinuxCommandConnection>>
LinuxMonitoringCoordinator::connectionForListRefresh(ManagedServer server, std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    try {
        QCoro::Task<LinuxCommandConnection> building = connection(std::move(server), stop);
        LinuxCommandConnection ready = co_await std::move(building);
        if (self)
            co_return std::optional<LinuxCommandConnection>(std::move(ready));
    } catch (const std::exception& error) {
        if (self)
            targets_.recordConnectionFailure(error, serverID);
    }
    co_return std::optional<LinuxCommandConnection>();
}

QCoro::Task<> LinuxMonitoringCoordinator::refreshProcesses(ManagedServer server, std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    directory_.runtime().noteUserAction(serverID);
    QCoro::Task<std::optional<LinuxCommandConnection>> building = connectionForListRefresh(server, stop);
    const std::optional<LinuxCommandConnection> ready = co_await std::move(building);
    if (!ready || !self)
        co_return;
    QCoro::Task<> refresh = targets_.refreshProcesses(serverID, *ready, stop);
    co_await std::move(refresh);
    if (self)
        lastProcessRefresh_.insert(serverID, now());
}

QCoro::Task<> LinuxMonitoringCoordinator::refreshServices(ManagedServer server, std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    directory_.runtime().noteUserAction(serverID);
    QCoro::Task<std::optional<LinuxCommandConnection>> building = connectionForListRefresh(server, stop);
    const std::optional<LinuxCommandConnection> ready = co_await std::move(building);
    if (!ready || !self)
        co_return;
    QCoro::Task<> refresh = targets_.refreshServices(serverID, *ready, stop);
    co_await std::move(refresh);
    if (self)
        lastServiceRefresh_.insert(serverID, now());
}

QCoro::Task<> LinuxMonitoringCoordinator::terminateProcess(std::int32_t pid, bool force, ManagedServer server,
                                                           LinuxServerWorkspaceStore& workspace, std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    std::exception_ptr failure;
    try {
        QCoro::Task<LinuxCommandConnection> building = connection(std::move(server), stop);
        const LinuxCommandConnection ready = co_await std::move(building);
        QCoro::Task<> signalling = workspace.processStore().signalProcess(serverID, pid, force, ready, stop);
        co_await std::move(signalling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The workspace store has just reloaded the list.
        if (self)
            lastProcessRefresh_.insert(serverID, now());
        co_return;
    }
    rethrowActionFailure(failure,
                         linuxStepLabel(force ? LinuxStep::forceTerminateProcess : LinuxStep::terminateProcess),
                         self, serverID);
}

void LinuxMonitoringCoordinator::rethrowActionFailure(const std::exception_ptr& failure, const QString& step,
                                                      const WeakRef<LinuxMonitoringCoordinator>& self, const QUuid& serverID)
{
    if (isCancellation(failure))
        std::rethrow_exception(failure);
    const LinuxManagementError classified = LinuxManagementError::classify(failure, step);
    // The session is gone: the next operation builds a new connection.
    if (self && classified.value() == LinuxManagementError::Case::sshDisconnected)
        broker_.invalidate(serverID);
    throw classified;
}

QCoro::Task<> LinuxMonitoringCoordinator::performServiceAction(LinuxServiceAction action, QString unit,
                                                               ManagedServer server,
                                                               LinuxServerWorkspaceStore& workspace,
                                                               std::stop_token stop)
{
    const WeakRef<LinuxMonitoringCoordinator> self = weak_.ref();
    const QUuid serverID = server.id;
    std::exception_ptr failure;
    try {
        QCoro::Task<LinuxCommandConnection> building = connection(std::move(server), stop);
        const LinuxCommandConnection ready = co_await std::move(building);
        QCoro::Task<> acting =
            workspace.serviceStore().performServiceAction(serverID, action, std::move(unit), ready, stop);
        co_await std::move(acting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The workspace store has just reloaded the list.
        if (self)
            lastServiceRefresh_.insert(serverID, now());
        co_return;
    }
    rethrowActionFailure(failure, linuxServiceActionStepLabel(action), self, serverID);
}

void LinuxMonitoringCoordinator::prune(const QSet<QUuid>& keeping)
{
    targets_.prune(keeping);
    const auto keepOnly = [&](QHash<QUuid, Clock::time_point>& map) {
        map.removeIf([&](const auto& entry) { return !keeping.contains(entry.key()); });
    };
    keepOnly(lastHostRefresh_);
    keepOnly(lastProcessRefresh_);
    keepOnly(lastServiceRefresh_);
    refreshingServers_.removeIf([&](const QUuid& id) { return !keeping.contains(id); });
    broker_.prune(keeping);
}

void LinuxMonitoringCoordinator::setActiveServerID(std::optional<QUuid> value)
{
    if (activeServerID_ == value)
        return;
    activeServerID_ = value;
    Q_EMIT activeServerIDChanged();
}

void LinuxMonitoringCoordinator::setActivity(LinuxWorkspaceActivity value)
{
    if (activity_ == value)
        return;
    activity_ = value;
    Q_EMIT activityChanged();
}

} // namespace tw
