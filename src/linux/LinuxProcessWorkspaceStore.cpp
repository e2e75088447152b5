#include "linux/LinuxProcessWorkspaceStore.h"

#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/LinuxProcessServicing.h"
#include "linux/LinuxStepLabel.h"
#include "runtime/InfrastructureActivity.h"


#include <algorithm>
#include <stdexcept>

namespace tw {

using namespace workspace_detail;

LinuxProcessWorkspaceStore::LinuxProcessWorkspaceStore(std::shared_ptr<LinuxProcessServicing> service,
                                                       LinuxInspectorSelectionStore& inspector,
                                                       LinuxWorkspaceShared shared, QObject* parent)
    : QObject(parent), service_(std::move(service)), inspector_(inspector), shared_(std::move(shared))
{
    if (!service_)
        throw std::invalid_argument("LinuxProcessWorkspaceStore needs its process service");
    if (!shared_.now)
        shared_.now = [] { return Date::now(); };
}

void LinuxProcessWorkspaceStore::setProcesses(ProcessLists value)
{
    signals_.assign(Field::processes, processes_, std::move(value));
}
void LinuxProcessWorkspaceStore::setProcessErrors(ServerTexts value)
{
    signals_.assign(Field::processErrors, processErrors_, std::move(value));
}
void LinuxProcessWorkspaceStore::setProcessUpdatedAt(ServerDates value)
{
    signals_.assign(Field::processUpdatedAt, processUpdatedAt_, std::move(value));
}
void LinuxProcessWorkspaceStore::setRefreshingProcesses(ServerSet value)
{
    signals_.assign(Field::refreshingProcesses, refreshingProcesses_, std::move(value));
}
void LinuxProcessWorkspaceStore::setProcessDetails(ProcessDetails value)
{
    signals_.assign(Field::processDetails, processDetails_, std::move(value));
}
void LinuxProcessWorkspaceStore::setProcessDetailErrors(SelectionErrors value)
{
    signals_.assign(Field::processDetailErrors, processDetailErrors_, std::move(value));
}
void LinuxProcessWorkspaceStore::setLoadingProcessDetails(SelectionSet value)
{
    signals_.assign(Field::loadingProcessDetails, loadingProcessDetails_, std::move(value));
}
void LinuxProcessWorkspaceStore::setPerformingProcessActions(SelectionSet value)
{
    signals_.assign(Field::performingProcessActions, performingProcessActions_, std::move(value));
}

void LinuxProcessWorkspaceStore::prune(const QSet<QUuid>& keeping)
{
    setProcesses(keepingServers(processes_, keeping));
    setProcessErrors(keepingServers(processErrors_, keeping));
    setProcessUpdatedAt(keepingServers(processUpdatedAt_, keeping));
    setRefreshingProcesses(keepingServers(refreshingProcesses_, keeping));
    setProcessDetails(keepingSelections(processDetails_, keeping));
    setProcessDetailErrors(keepingSelections(processDetailErrors_, keeping));
    setLoadingProcessDetails(keepingSelections(loadingProcessDetails_, keeping));
    setPerformingProcessActions(keepingSelections(performingProcessActions_, keeping));
}

void LinuxProcessWorkspaceStore::recordConnectionFailure(const QString& headline, const QUuid& serverID)
{
    signals_.insertKey(Field::processErrors, processErrors_, serverID, headline);
}

QCoro::Task<> LinuxProcessWorkspaceStore::refreshProcesses(QUuid serverID, LinuxCommandConnection connection,
                                                          std::stop_token stop)
{
    if (refreshingProcesses_.contains(serverID))
        co_return;
    signals_.insertMember(Field::refreshingProcesses, refreshingProcesses_, serverID);
    signals_.removeKey(Field::processErrors, processErrors_, serverID);

    const WeakRef<LinuxProcessWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxProcessServicing> service = service_;
    QCoro::Task<Settled<QList<LinuxProcess>>> awaiting = settled(service->listProcesses(std::move(connection), stop));
    Settled<QList<LinuxProcess>> outcome = co_await std::move(awaiting);
    auto& [list, failure] = outcome;
    if (!self)
        co_return;

    if (!stop.stop_requested()) {
        if (list) {
            signals_.insertKey(Field::processes, processes_, serverID, std::move(*list));
            signals_.insertKey(Field::processUpdatedAt, processUpdatedAt_, serverID, now());
        } else if (!isCancellation(failure)) {
            const LinuxManagementError error =
                LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::readProcessSummary));
            signals_.insertKey(Field::processErrors, processErrors_, serverID, error.displayMessage());
        }
    }
    signals_.removeKey(Field::refreshingProcesses, refreshingProcesses_, serverID);
}

QCoro::Task<> LinuxProcessWorkspaceStore::loadProcessDetail(QUuid serverID, std::int32_t pid,
                                                           LinuxCommandConnection connection, std::stop_token stop)
{
    const Selection key = Selection::process(serverID, pid);
    signals_.insertMember(Field::loadingProcessDetails, loadingProcessDetails_, key);
    signals_.removeKey(Field::processDetailErrors, processDetailErrors_, key);

    const WeakRef<LinuxProcessWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxProcessServicing> service = service_;
    QCoro::Task<Settled<LinuxProcessDetail>> awaiting =
        settled(service->processDetail(pid, std::move(connection), stop));
    Settled<LinuxProcessDetail> outcome = co_await std::move(awaiting);
    auto& [detail, failure] = outcome;
    if (!self)
        co_return;

    // A result for a process the user has left is dropped, and so is its error.
    if (!stop.stop_requested() && inspector_.isCurrentSelection(key)) {
        if (detail) {
            signals_.insertKey(Field::processDetails, processDetails_, key, std::move(*detail));
        } else if (!isCancellation(failure)) {
            const LinuxManagementError error =
                LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::readProcessDetail));
            signals_.insertKey(Field::processDetailErrors, processDetailErrors_, key, error);
            if (error.value() == LinuxManagementError::Case::processNotFound)
                signals_.removeKey(Field::processDetails, processDetails_, key);
        }
    }
    signals_.removeKey(Field::loadingProcessDetails, loadingProcessDetails_, key);
}

void LinuxProcessWorkspaceStore::recordProcessDetailFailure(const std::exception& error, std::int32_t pid,
                                                           const QUuid& serverID)
{
    const Selection key = Selection::process(serverID, pid);
    if (!inspector_.isCurrentSelection(key))
        return;
    signals_.insertKey(Field::processDetailErrors, processDetailErrors_, key,
                       LinuxManagementError::classify(error, linuxStepLabel(LinuxStep::readProcessDetail)));
}

QCoro::Task<> LinuxProcessWorkspaceStore::signalProcess(QUuid serverID, std::int32_t pid, bool force,
                                                       LinuxCommandConnection connection, std::stop_token stop)
{
    const Selection key = Selection::process(serverID, pid);
    if (performingProcessActions_.contains(key))
        co_return;
    signals_.insertMember(Field::performingProcessActions, performingProcessActions_, key);

    // The start time the list showed lets the host tell a reused PID apart.
    std::optional<QString> startTime;
    for (const LinuxProcess& process : processes_.value(serverID)) {
        if (process.pid == pid) {
            startTime = process.startTime;
            break;
        }
    }

    const WeakRef<LinuxProcessWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxProcessServicing> service = service_;
    std::exception_ptr failure;
    try {
        QCoro::Task<> signalling = service->signal(pid, force, std::move(startTime), connection, stop);
        co_await std::move(signalling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self)
            signals_.removeKey(Field::performingProcessActions, performingProcessActions_, key);
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        throw LinuxManagementError::classify(
            failure, linuxStepLabel(force ? LinuxStep::forceTerminateProcess : LinuxStep::terminateProcess));
    }
    if (!self)
        co_return;

    if (shared_.activityRecorder) {
        shared_.activityRecorder->record(force ? InfrastructureActivityKind::linuxProcessKill
                                               : InfrastructureActivityKind::linuxProcessTerminate,
                                         serverID, InfrastructureActivityRoute::linuxProcesses(serverID), now());
    }
    QCoro::Task<> refreshing = refreshProcesses(serverID, connection, stop);
    co_await std::move(refreshing);
    if (!self)
        co_return;

    const QList<LinuxProcess> listed = processes_.value(serverID);
    const bool stillRunning =
        std::any_of(listed.cbegin(), listed.cend(), [pid](const LinuxProcess& process) { return process.pid == pid; });
    if (stillRunning) {
        QCoro::Task<> reading = loadProcessDetail(serverID, pid, std::move(connection), stop);
        co_await std::move(reading);
        if (!self)
            co_return;
    } else {
        signals_.removeKey(Field::processDetails, processDetails_, key);
        signals_.insertKey(Field::processDetailErrors, processDetailErrors_, key,
                           LinuxManagementError::processNotFound(pid));
    }
    signals_.removeKey(Field::performingProcessActions, performingProcessActions_, key);
}

std::optional<QString> LinuxProcessWorkspaceStore::processError(const QUuid& serverID) const
{
    return lookup(processErrors_, serverID);
}

std::optional<LinuxProcessDetail> LinuxProcessWorkspaceStore::processDetail(const Selection& key) const
{
    return lookup(processDetails_, key);
}

std::optional<LinuxManagementError> LinuxProcessWorkspaceStore::processDetailError(const Selection& key) const
{
    return lookup(processDetailErrors_, key);
}

QList<LinuxProcess> LinuxProcessWorkspaceStore::topProcesses(const QUuid& serverID, int limit) const
{
    QList<LinuxProcess> sorted = processes_.value(serverID);
    std::stable_sort(sorted.begin(), sorted.end(), [](const LinuxProcess& a, const LinuxProcess& b) {
        if (a.cpuPercent != b.cpuPercent)
            return a.cpuPercent > b.cpuPercent;
        if (a.memoryBytes != b.memoryBytes)
            return a.memoryBytes > b.memoryBytes;
        return a.pid < b.pid;
    });
    return sorted.mid(0, std::max(limit, 0));
}

} // namespace tw
