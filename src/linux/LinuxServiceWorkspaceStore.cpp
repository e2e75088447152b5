#include "linux/LinuxServiceWorkspaceStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/LinuxStepLabel.h"
#include "linux/LinuxSystemdServicing.h"
#include "runtime/InfrastructureActivity.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tw {

using namespace workspace_detail;

namespace {

InfrastructureActivityKind activityKind(LinuxServiceAction action)
{
    switch (action) {
    case LinuxServiceAction::start:
        return InfrastructureActivityKind::linuxServiceStart;
    case LinuxServiceAction::restart:
        return InfrastructureActivityKind::linuxServiceRestart;
    case LinuxServiceAction::stop:
        return InfrastructureActivityKind::linuxServiceStop;
    case LinuxServiceAction::enable:
        return InfrastructureActivityKind::linuxServiceEnable;
    case LinuxServiceAction::disable:
        return InfrastructureActivityKind::linuxServiceDisable;
    }
    return InfrastructureActivityKind::linuxServiceStart;
}

int previewRank(const LinuxServiceUnit& unit)
{
    switch (linuxServiceRuntimeState(unit.activeState, unit.subState)) {
    case LinuxServiceRuntimeState::failed:
        return 0;
    case LinuxServiceRuntimeState::running:
    case LinuxServiceRuntimeState::activating:
    case LinuxServiceRuntimeState::reloading:
        return 1;
    case LinuxServiceRuntimeState::deactivating:
        return 2;
    case LinuxServiceRuntimeState::stopped:
        return 3;
    case LinuxServiceRuntimeState::unknown:
        return 4;
    }
    return 4;
}

QString systemdMissingText()
{
    return localized("当前服务器未运行 systemd。");
}

} // namespace

LinuxServiceWorkspaceStore::LinuxServiceWorkspaceStore(std::shared_ptr<LinuxSystemdServicing> service,
                                                       LinuxInspectorSelectionStore& inspector,
                                                       LinuxWorkspaceShared shared, QObject* parent)
    : QObject(parent), service_(std::move(service)), inspector_(inspector), shared_(std::move(shared))
{
    if (!service_)
        throw std::invalid_argument("LinuxServiceWorkspaceStore needs its systemd service");
    if (!shared_.now)
        shared_.now = [] { return Date::now(); };
}

void LinuxServiceWorkspaceStore::setServices(ServiceLists value)
{
    signals_.assign(Field::services, services_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceErrors(ServerTexts value)
{
    signals_.assign(Field::serviceErrors, serviceErrors_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceManagementErrors(ServerErrors value)
{
    signals_.assign(Field::serviceManagementErrors, serviceManagementErrors_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceUpdatedAt(ServerDates value)
{
    signals_.assign(Field::serviceUpdatedAt, serviceUpdatedAt_, std::move(value));
}
void LinuxServiceWorkspaceStore::setSystemdStatuses(CapabilityStatuses value)
{
    signals_.assign(Field::systemdStatus, systemdStatus_, std::move(value));
}
void LinuxServiceWorkspaceStore::setRefreshingServices(ServerSet value)
{
    signals_.assign(Field::refreshingServices, refreshingServices_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceDetails(ServiceDetails value)
{
    signals_.assign(Field::serviceDetails, serviceDetails_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceDetailErrors(SelectionErrors value)
{
    signals_.assign(Field::serviceDetailErrors, serviceDetailErrors_, std::move(value));
}
void LinuxServiceWorkspaceStore::setLoadingServiceDetails(SelectionSet value)
{
    signals_.assign(Field::loadingServiceDetails, loadingServiceDetails_, std::move(value));
}
void LinuxServiceWorkspaceStore::setPerformingServiceActions(SelectionSet value)
{
    signals_.assign(Field::performingServiceActions, performingServiceActions_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceJournals(ServiceJournals value)
{
    signals_.assign(Field::serviceJournals, serviceJournals_, std::move(value));
}
void LinuxServiceWorkspaceStore::setServiceJournalErrors(SelectionErrors value)
{
    signals_.assign(Field::serviceJournalErrors, serviceJournalErrors_, std::move(value));
}
void LinuxServiceWorkspaceStore::setLoadingServiceJournals(SelectionSet value)
{
    signals_.assign(Field::loadingServiceJournals, loadingServiceJournals_, std::move(value));
}

void LinuxServiceWorkspaceStore::prune(const QSet<QUuid>& keeping)
{
    setServices(keepingServers(services_, keeping));
    setServiceErrors(keepingServers(serviceErrors_, keeping));
    setServiceManagementErrors(keepingServers(serviceManagementErrors_, keeping));
    setServiceUpdatedAt(keepingServers(serviceUpdatedAt_, keeping));
    setSystemdStatuses(keepingServers(systemdStatus_, keeping));
    setRefreshingServices(keepingServers(refreshingServices_, keeping));
    setServiceDetails(keepingSelections(serviceDetails_, keeping));
    setServiceDetailErrors(keepingSelections(serviceDetailErrors_, keeping));
    setLoadingServiceDetails(keepingSelections(loadingServiceDetails_, keeping));
    setPerformingServiceActions(keepingSelections(performingServiceActions_, keeping));
    setServiceJournals(keepingSelections(serviceJournals_, keeping));
    setServiceJournalErrors(keepingSelections(serviceJournalErrors_, keeping));
    setLoadingServiceJournals(keepingSelections(loadingServiceJournals_, keeping));
}

void LinuxServiceWorkspaceStore::recordConnectionFailure(const QString& headline, const QUuid& serverID)
{
    signals_.insertKey(Field::serviceErrors, serviceErrors_, serverID, headline);
}

QCoro::Task<> LinuxServiceWorkspaceStore::refreshServices(QUuid serverID, LinuxCommandConnection connection,
                                                         std::stop_token stop)
{
    if (refreshingServices_.contains(serverID))
        co_return;
    signals_.insertMember(Field::refreshingServices, refreshingServices_, serverID);
    signals_.removeKey(Field::serviceErrors, serviceErrors_, serverID);

    const WeakRef<LinuxServiceWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxSystemdServicing> service = service_;
    QCoro::Task<Settled<QList<LinuxServiceUnit>>> awaiting =
        settled(service->listServices(std::move(connection), stop));
    Settled<QList<LinuxServiceUnit>> outcome = co_await std::move(awaiting);
    auto& [list, failure] = outcome;
    if (!self)
        co_return;

    if (!stop.stop_requested()) {
        if (list) {
            signals_.insertKey(Field::services, services_, serverID, std::move(*list));
            signals_.insertKey(Field::systemdStatus, systemdStatus_, serverID, LinuxCapabilityStatus::available());
            signals_.removeKey(Field::serviceManagementErrors, serviceManagementErrors_, serverID);
            signals_.removeKey(Field::serviceErrors, serviceErrors_, serverID);
            signals_.insertKey(Field::serviceUpdatedAt, serviceUpdatedAt_, serverID, now());
        } else if (!isCancellation(failure)) {
            const LinuxManagementError error =
                LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::readServiceSummary));
            if (error.value() == LinuxManagementError::Case::systemdUnavailable) {
                // No systemd is a fact about the host, not an error to show.
                signals_.insertKey(Field::services, services_, serverID, QList<LinuxServiceUnit>());
                signals_.insertKey(Field::systemdStatus, systemdStatus_, serverID,
                                   LinuxCapabilityStatus::unavailable(systemdMissingText()));
                signals_.removeKey(Field::serviceErrors, serviceErrors_, serverID);
                signals_.removeKey(Field::serviceManagementErrors, serviceManagementErrors_, serverID);
                signals_.insertKey(Field::serviceUpdatedAt, serviceUpdatedAt_, serverID, now());
            } else {
                signals_.insertKey(Field::serviceManagementErrors, serviceManagementErrors_, serverID, error);
                signals_.insertKey(Field::serviceErrors, serviceErrors_, serverID, error.displayMessage());
                if (error.value() == LinuxManagementError::Case::permissionDenied)
                    signals_.insertKey(Field::systemdStatus, systemdStatus_, serverID,
                                       LinuxCapabilityStatus::permissionDenied(error.text()));
            }
        }
    }
    signals_.removeKey(Field::refreshingServices, refreshingServices_, serverID);
}

QCoro::Task<> LinuxServiceWorkspaceStore::loadServiceDetail(QUuid serverID, QString unit,
                                                           LinuxCommandConnection connection, std::stop_token stop)
{
    const Selection key = Selection::service(serverID, unit);
    signals_.insertMember(Field::loadingServiceDetails, loadingServiceDetails_, key);
    signals_.removeKey(Field::serviceDetailErrors, serviceDetailErrors_, key);

    const WeakRef<LinuxServiceWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxSystemdServicing> service = service_;
    QCoro::Task<Settled<LinuxServiceUnit>> awaiting =
        settled(service->serviceDetail(std::move(unit), std::move(connection), stop));
    Settled<LinuxServiceUnit> outcome = co_await std::move(awaiting);
    auto& [detail, failure] = outcome;
    if (!self)
        co_return;

    if (!stop.stop_requested() && inspector_.isCurrentSelection(key)) {
        if (detail) {
            signals_.insertKey(Field::serviceDetails, serviceDetails_, key, std::move(*detail));
        } else if (!isCancellation(failure)) {
            signals_.insertKey(Field::serviceDetailErrors, serviceDetailErrors_, key,
                               LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::readServiceDetail)));
        }
    }
    signals_.removeKey(Field::loadingServiceDetails, loadingServiceDetails_, key);
}

void LinuxServiceWorkspaceStore::recordServiceDetailFailure(const std::exception& error, const QString& unit,
                                                           const QUuid& serverID)
{
    const Selection key = Selection::service(serverID, unit);
    if (!inspector_.isCurrentSelection(key))
        return;
    signals_.insertKey(Field::serviceDetailErrors, serviceDetailErrors_, key,
                       LinuxManagementError::classify(error, linuxStepLabel(LinuxStep::readServiceDetail)));
}

QCoro::Task<> LinuxServiceWorkspaceStore::performServiceAction(QUuid serverID, LinuxServiceAction action, QString unit,
                                                              LinuxCommandConnection connection, std::stop_token stop)
{
    const Selection key = Selection::service(serverID, unit);
    if (performingServiceActions_.contains(key))
        co_return;
    signals_.insertMember(Field::performingServiceActions, performingServiceActions_, key);

    const WeakRef<LinuxServiceWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxSystemdServicing> service = service_;
    std::exception_ptr failure;
    try {
        QCoro::Task<> performing = service->perform(action, unit, connection, stop);
        co_await std::move(performing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self)
            signals_.removeKey(Field::performingServiceActions, performingServiceActions_, key);
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        throw LinuxManagementError::classify(failure, linuxServiceActionStepLabel(action));
    }
    if (!self)
        co_return;

    if (shared_.activityRecorder) {
        shared_.activityRecorder->record(activityKind(action), serverID,
                                         InfrastructureActivityRoute::linuxServices(serverID), now());
    }
    QCoro::Task<> refreshing = refreshServices(serverID, connection, stop);
    co_await std::move(refreshing);
    if (!self)
        co_return;
    if (inspector_.isCurrentSelection(key)) {
        QCoro::Task<> reading = loadServiceDetail(serverID, std::move(unit), std::move(connection), stop);
        co_await std::move(reading);
        if (!self)
            co_return;
    }
    signals_.removeKey(Field::performingServiceActions, performingServiceActions_, key);
}

QCoro::Task<> LinuxServiceWorkspaceStore::loadServiceJournal(QUuid serverID, QString unit,
                                                            LinuxCommandConnection connection, std::stop_token stop)
{
    const Selection key = Selection::service(serverID, unit);
    signals_.insertMember(Field::loadingServiceJournals, loadingServiceJournals_, key);
    signals_.removeKey(Field::serviceJournalErrors, serviceJournalErrors_, key);

    const WeakRef<LinuxServiceWorkspaceStore> self = weak_.ref();
    const std::shared_ptr<LinuxSystemdServicing> service = service_;
    QCoro::Task<Settled<LinuxServiceJournal>> awaiting =
        settled(service->journal(std::move(unit), journalLines, std::move(connection), stop));
    Settled<LinuxServiceJournal> outcome = co_await std::move(awaiting);
    auto& [journal, failure] = outcome;
    if (!self)
        co_return;

    // A journal that arrived is worth keeping, even after a stop.
    if (journal) {
        signals_.insertKey(Field::serviceJournals, serviceJournals_, key, std::move(*journal));
    } else if (!stop.stop_requested() && !isCancellation(failure)) {
        signals_.insertKey(Field::serviceJournalErrors, serviceJournalErrors_, key,
                           LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::readServiceJournal)));
    }
    signals_.removeKey(Field::loadingServiceJournals, loadingServiceJournals_, key);
}

void LinuxServiceWorkspaceStore::recordServiceJournalFailure(const std::exception& error, const QString& unit,
                                                            const QUuid& serverID)
{
    signals_.insertKey(Field::serviceJournalErrors, serviceJournalErrors_, Selection::service(serverID, unit),
                       LinuxManagementError::classify(error, linuxStepLabel(LinuxStep::readServiceJournal)));
}

std::optional<QString> LinuxServiceWorkspaceStore::serviceError(const QUuid& serverID) const
{
    return lookup(serviceErrors_, serverID);
}

LinuxCapabilityStatus LinuxServiceWorkspaceStore::systemdStatus(const QUuid& serverID) const
{
    return lookup(systemdStatus_, serverID).value_or(LinuxCapabilityStatus::unknown());
}

std::optional<LinuxServiceUnit> LinuxServiceWorkspaceStore::serviceDetail(const Selection& key) const
{
    return lookup(serviceDetails_, key);
}

std::optional<LinuxManagementError> LinuxServiceWorkspaceStore::serviceDetailError(const Selection& key) const
{
    return lookup(serviceDetailErrors_, key);
}

std::optional<LinuxServiceJournal> LinuxServiceWorkspaceStore::serviceJournal(const Selection& key) const
{
    return lookup(serviceJournals_, key);
}

std::optional<LinuxManagementError> LinuxServiceWorkspaceStore::serviceJournalError(const Selection& key) const
{
    return lookup(serviceJournalErrors_, key);
}

QList<LinuxServiceUnit> LinuxServiceWorkspaceStore::topServices(const QUuid& serverID, int limit) const
{
    // The file manager's order of names: case-insensitive, digit runs by
    // value, in the user's locale (a neutral one when the locale is C).
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);

    const QList<LinuxServiceUnit> listed = services_.value(serverID);
    struct Entry {
        int rank;
        QCollatorSortKey name;
        qsizetype index;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(listed.size()));
    for (qsizetype i = 0; i < listed.size(); ++i)
        entries.push_back({previewRank(listed[i]), collator.sortKey(listed[i].name), i});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        return a.name.compare(b.name) < 0;
    });
    QList<LinuxServiceUnit> top;
    for (const Entry& entry : entries) {
        if (top.size() >= limit)
            break;
        top << listed[entry.index];
    }
    return top;
}

} // namespace tw
