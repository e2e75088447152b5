#pragma once

// The processes of every Linux workspace: the process list per server, the
// inspector's process details and the signals sent to processes, through
// the process service.
//
// Confined to the main thread; observed fields signal `fieldChanged` (see
// LinuxWorkspaceFeatureStore.h). Work in flight is marked from an
// operation's first step to its last, on every way out: a list refresh or a
// signal does not start while its key is marked, a detail load does. An
// operation that resumes after the store is gone changes nothing.

#include "foundation/WeakFactory.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcess.h"
#include "linux/LinuxWorkspaceFeatureStore.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxInspectorSelectionStore;
class LinuxProcessServicing;

class LinuxProcessWorkspaceStore final : public QObject {
    Q_OBJECT

public:
    enum class Field {
        processes,
        processErrors,
        processUpdatedAt,
        refreshingProcesses,
        processDetails,
        processDetailErrors,
        loadingProcessDetails,
        performingProcessActions,
    };
    Q_ENUM(Field)

    using Selection = LinuxInspectorSelection;
    using ServerSet = QSet<QUuid>;
    using SelectionSet = QSet<Selection>;
    using ServerTexts = QHash<QUuid, QString>;
    using ServerDates = QHash<QUuid, Date>;
    using SelectionErrors = QHash<Selection, LinuxManagementError>;
    using ProcessLists = QHash<QUuid, QList<LinuxProcess>>;
    using ProcessDetails = QHash<Selection, LinuxProcessDetail>;

    // The service is required; the inspector outlives this store.
    LinuxProcessWorkspaceStore(std::shared_ptr<LinuxProcessServicing> service, LinuxInspectorSelectionStore& inspector,
                               LinuxWorkspaceShared shared, QObject* parent = nullptr);

    const ProcessLists& processes() const { return processes_; }
    const ServerTexts& processErrors() const { return processErrors_; }
    const ServerDates& processUpdatedAt() const { return processUpdatedAt_; }
    const ServerSet& refreshingProcesses() const { return refreshingProcesses_; }
    const ProcessDetails& processDetails() const { return processDetails_; }
    const SelectionErrors& processDetailErrors() const { return processDetailErrors_; }
    const SelectionSet& loadingProcessDetails() const { return loadingProcessDetails_; }
    const SelectionSet& performingProcessActions() const { return performingProcessActions_; }

    // Whole-value assignment: signals only when the value differs.
    void setProcesses(ProcessLists value);
    void setProcessErrors(ServerTexts value);
    void setProcessUpdatedAt(ServerDates value);
    void setRefreshingProcesses(ServerSet value);
    void setProcessDetails(ProcessDetails value);
    void setProcessDetailErrors(SelectionErrors value);
    void setLoadingProcessDetails(SelectionSet value);
    void setPerformingProcessActions(SelectionSet value);

    // Every operation may be cancelled through `stop`: a cancelled list or
    // detail load records no error.

    // Reads the process list. Returns at once while a refresh of the server
    // runs. A failure keeps the old list and shows the error's text.
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop = {});
    // No connection could be made: the list error becomes this headline.
    void recordConnectionFailure(const QString& headline, const QUuid& serverID);
    // Loads the detail of a process; kept only while that process is the
    // server's current selection (its error too).
    QCoro::Task<> loadProcessDetail(QUuid serverID, std::int32_t pid, LinuxCommandConnection connection,
                                    std::stop_token stop = {});
    void recordProcessDetailFailure(const std::exception& error, std::int32_t pid, const QUuid& serverID);
    // Sends TERM (or KILL when `force`), logs it, refreshes the process list
    // and then the process's detail, or records that it is gone. A second
    // signal to a process still being signalled does nothing. Throws the
    // classified error when the signal fails; the store keeps nothing of it.
    QCoro::Task<> signalProcess(QUuid serverID, std::int32_t pid, bool force, LinuxCommandConnection connection,
                                std::stop_token stop = {});

    std::optional<QString> processError(const QUuid& serverID) const;
    std::optional<LinuxProcessDetail> processDetail(const Selection& key) const;
    std::optional<LinuxManagementError> processDetailError(const Selection& key) const;
    // The server's processes by CPU, then memory (both descending), then PID;
    // at most `limit` (none for a limit of 0 or less).
    QList<LinuxProcess> topProcesses(const QUuid& serverID, int limit) const;

    // Drops every entry of a server not in `keeping`.
    void prune(const QSet<QUuid>& keeping);

Q_SIGNALS:
    void fieldChanged(LinuxProcessWorkspaceStore::Field field);

private:
    Date now() const { return shared_.now(); }

    workspace_detail::FieldSignals<LinuxProcessWorkspaceStore> signals_{this};
    std::shared_ptr<LinuxProcessServicing> service_;
    LinuxInspectorSelectionStore& inspector_;
    LinuxWorkspaceShared shared_;

    ProcessLists processes_;
    ServerTexts processErrors_;
    ServerDates processUpdatedAt_;
    ServerSet refreshingProcesses_;
    ProcessDetails processDetails_;
    SelectionErrors processDetailErrors_;
    SelectionSet loadingProcessDetails_;
    SelectionSet performingProcessActions_;
    WeakFactory<LinuxProcessWorkspaceStore> weak_{this};  // last: empty before the other members go
};

} // namespace tw
