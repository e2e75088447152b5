#pragma once

// The systemd services and journals of every Linux workspace: the unit list
// and systemd's status per server, the inspector's unit details, the unit
// actions and the journals read for the inspector, through the systemd
// service.
//
// Confined to the main thread; observed fields signal `fieldChanged` (see
// LinuxWorkspaceFeatureStore.h). Work in flight is marked from an
// operation's first step to its last, on every way out: a list refresh or a
// unit action does not start while its key is marked, detail and journal
// loads do. An operation that resumes after the store is gone changes
// nothing.

#include "foundation/WeakFactory.h"
#include "linux/LinuxCapabilityStatus.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxServiceUnit.h"
#include "linux/LinuxWorkspaceFeatureStore.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxInspectorSelectionStore;
class LinuxSystemdServicing;

class LinuxServiceWorkspaceStore final : public QObject {
    Q_OBJECT

public:
    enum class Field {
        services,
        serviceErrors,
        serviceManagementErrors,
        serviceUpdatedAt,
        systemdStatus,
        refreshingServices,
        serviceDetails,
        serviceDetailErrors,
        loadingServiceDetails,
        performingServiceActions,
        serviceJournals,
        serviceJournalErrors,
        loadingServiceJournals,
    };
    Q_ENUM(Field)

    using Selection = LinuxInspectorSelection;
    using ServerSet = QSet<QUuid>;
    using SelectionSet = QSet<Selection>;
    using ServerTexts = QHash<QUuid, QString>;
    using ServerDates = QHash<QUuid, Date>;
    using ServerErrors = QHash<QUuid, LinuxManagementError>;
    using SelectionErrors = QHash<Selection, LinuxManagementError>;
    using ServiceLists = QHash<QUuid, QList<LinuxServiceUnit>>;
    using CapabilityStatuses = QHash<QUuid, LinuxCapabilityStatus>;
    using ServiceDetails = QHash<Selection, LinuxServiceUnit>;
    using ServiceJournals = QHash<Selection, LinuxServiceJournal>;

    // Lines of a unit journal read for the inspector.
    static constexpr int journalLines = 200;

    // The service is required; the inspector outlives this store.
    LinuxServiceWorkspaceStore(std::shared_ptr<LinuxSystemdServicing> service, LinuxInspectorSelectionStore& inspector,
                               LinuxWorkspaceShared shared, QObject* parent = nullptr);

    const ServiceLists& services() const { return services_; }
    const ServerTexts& serviceErrors() const { return serviceErrors_; }
    const ServerErrors& serviceManagementErrors() const { return serviceManagementErrors_; }
    const ServerDates& serviceUpdatedAt() const { return serviceUpdatedAt_; }
    const CapabilityStatuses& systemdStatuses() const { return systemdStatus_; }
    const ServerSet& refreshingServices() const { return refreshingServices_; }
    const ServiceDetails& serviceDetails() const { return serviceDetails_; }
    const SelectionErrors& serviceDetailErrors() const { return serviceDetailErrors_; }
    const SelectionSet& loadingServiceDetails() const { return loadingServiceDetails_; }
    const SelectionSet& performingServiceActions() const { return performingServiceActions_; }
    const ServiceJournals& serviceJournals() const { return serviceJournals_; }
    const SelectionErrors& serviceJournalErrors() const { return serviceJournalErrors_; }
    const SelectionSet& loadingServiceJournals() const { return loadingServiceJournals_; }

    // Whole-value assignment: signals only when the value differs.
    void setServices(ServiceLists value);
    void setServiceErrors(ServerTexts value);
    void setServiceManagementErrors(ServerErrors value);
    void setServiceUpdatedAt(ServerDates value);
    void setSystemdStatuses(CapabilityStatuses value);
    void setRefreshingServices(ServerSet value);
    void setServiceDetails(ServiceDetails value);
    void setServiceDetailErrors(SelectionErrors value);
    void setLoadingServiceDetails(SelectionSet value);
    void setPerformingServiceActions(SelectionSet value);
    void setServiceJournals(ServiceJournals value);
    void setServiceJournalErrors(SelectionErrors value);
    void setLoadingServiceJournals(SelectionSet value);

    // Every operation may be cancelled through `stop`: a cancelled list,
    // detail or journal load records no error (a journal that arrives after
    // the stop is still kept).

    // Reads the unit list. A host without systemd gets an empty list and the
    // `unavailable` status, without an error text; a refused read sets
    // `permissionDenied` with the remote text.
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop = {});
    // No connection could be made: the list error becomes this headline.
    void recordConnectionFailure(const QString& headline, const QUuid& serverID);

    QCoro::Task<> loadServiceDetail(QUuid serverID, QString unit, LinuxCommandConnection connection,
                                    std::stop_token stop = {});
    void recordServiceDetailFailure(const std::exception& error, const QString& unit, const QUuid& serverID);
    // Runs the action, logs it, refreshes the unit list and, when the unit is
    // selected, its detail (not its journal). A second action on a unit still
    // being acted on does nothing. Throws the classified error when the
    // action fails.
    QCoro::Task<> performServiceAction(QUuid serverID, LinuxServiceAction action, QString unit,
                                       LinuxCommandConnection connection, std::stop_token stop = {});
    // Loads the last 200 journal lines; kept whatever the current selection.
    QCoro::Task<> loadServiceJournal(QUuid serverID, QString unit, LinuxCommandConnection connection,
                                     std::stop_token stop = {});
    void recordServiceJournalFailure(const std::exception& error, const QString& unit, const QUuid& serverID);

    std::optional<QString> serviceError(const QUuid& serverID) const;
    // `unknown` for a server without an entry.
    LinuxCapabilityStatus systemdStatus(const QUuid& serverID) const;
    std::optional<LinuxServiceUnit> serviceDetail(const Selection& key) const;
    std::optional<LinuxManagementError> serviceDetailError(const Selection& key) const;
    std::optional<LinuxServiceJournal> serviceJournal(const Selection& key) const;
    std::optional<LinuxManagementError> serviceJournalError(const Selection& key) const;
    // The server's units: failed first, then running, stopping, stopped and
    // unknown, each by name in natural order; at most `limit`.
    QList<LinuxServiceUnit> topServices(const QUuid& serverID, int limit) const;

    // Drops every entry of a server not in `keeping`.
    void prune(const QSet<QUuid>& keeping);

Q_SIGNALS:
    void fieldChanged(LinuxServiceWorkspaceStore::Field field);

private:
    Date now() const { return shared_.now(); }

    workspace_detail::FieldSignals<LinuxServiceWorkspaceStore> signals_{this};
    std::shared_ptr<LinuxSystemdServicing> service_;
    LinuxInspectorSelectionStore& inspector_;
    LinuxWorkspaceShared shared_;

    ServiceLists services_;
    ServerTexts serviceErrors_;
    ServerErrors serviceManagementErrors_;
    ServerDates serviceUpdatedAt_;
    CapabilityStatuses systemdStatus_;
    ServerSet refreshingServices_;
    ServiceDetails serviceDetails_;
    SelectionErrors serviceDetailErrors_;
    SelectionSet loadingServiceDetails_;
    SelectionSet performingServiceActions_;
    ServiceJournals serviceJournals_;
    SelectionErrors serviceJournalErrors_;
    SelectionSet loadingServiceJournals_;
    WeakFactory<LinuxServiceWorkspaceStore> weak_{this};  // last: empty before the other members go
};

} // namespace tw
