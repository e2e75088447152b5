#pragma once

// The state of the Linux workspace of every managed Linux server at once:
// process and service lists, the inspector selection, process and unit
// details, unit journals and the remote file browser, plus the remote
// actions behind them through the process, systemd and file services.
//
// Confined to the main thread. Observed fields signal `fieldChanged` with the
// field: assigning a whole value equal to the current one signals nothing,
// changing one key of a map or set in place always signals. A view depends
// on a whole field. Per-server state is keyed by the server's identifier, the
// inspector's by a LinuxInspectorSelection (which names its server);
// `prune` drops servers that no longer exist.
//
// Work in flight is marked in a busy set from an operation's first step to
// its last, on every way out. List refreshes, signals, service actions and
// file operations do not start while their key is marked; detail and
// journal loads do. An operation that resumes after the store is gone
// changes nothing.
//
// The file browser uses the file service's one SFTP session, so it is open
// for one server at a time (`activeFileServerID`). Each open stamps the
// server with a fresh token and remembers the identity of the record it was
// given; an open or listing that resumes after the token or that identity
// changed leaves the state alone.

#include "foundation/Date.h"
#include "foundation/WeakFactory.h"
#include "inventory/LinuxServerModule.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxCapabilityStatus.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxFileReplacement.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcess.h"
#include "linux/LinuxRemoteFile.h"
#include "linux/LinuxServiceUnit.h"
#include "linux/LinuxStepLabel.h"
#include "shell/base/InfrastructureActivity.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class InfrastructureActivityRecording;
class LinuxFileReplacementServicing;
class LinuxFileServicing;
class LinuxMonitoringStore;
class LinuxProcessServicing;
class LinuxSystemdServicing;
class SettingsStore;

struct LinuxServerWorkspaceCollaborators {
    // The host-metrics store; the views and the assistant reach host metrics
    // through it. The workspace store only hands it on.
    LinuxMonitoringStore* monitoring = nullptr;
    std::shared_ptr<LinuxProcessServicing> processService;
    std::shared_ptr<LinuxSystemdServicing> systemdService;
    std::shared_ptr<LinuxFileServicing> fileService;
    // Where the recent directories of the file browser are kept.
    std::shared_ptr<SettingsStore> fileDefaults;
    // The activity log; nothing is logged without one.
    InfrastructureActivityRecording* activityRecorder = nullptr;
    // The wall clock (Date::now when empty).
    std::function<Date()> now;
};

class LinuxServerWorkspaceStore final : public QObject {
    Q_OBJECT

public:
    // The observed fields, in declaration order.
    enum class Field {
        processes,
        services,
        processErrors,
        serviceErrors,
        serviceManagementErrors,
        processUpdatedAt,
        serviceUpdatedAt,
        systemdStatus,
        refreshingProcesses,
        refreshingServices,
        inspectorSelections,
        inspectorSelectionHistory,
        presentedInspectorServerIDs,
        processDetails,
        processDetailErrors,
        loadingProcessDetails,
        performingProcessActions,
        serviceDetails,
        serviceDetailErrors,
        loadingServiceDetails,
        performingServiceActions,
        serviceJournals,
        serviceJournalErrors,
        loadingServiceJournals,
        files,
        fileCurrentPaths,
        fileConnectionStatus,
        fileErrors,
        fileUpdatedAt,
        recentFilePaths,
        loadingFiles,
        performingFileOperations,
        fileUploadPreviews,
        fileWriteReceipts,
    };
    Q_ENUM(Field)

    using Kind = LinuxInspectorSelection::Kind;
    using Selection = LinuxInspectorSelection;
    using ServerSet = QSet<QUuid>;
    using SelectionSet = QSet<Selection>;
    using ServerTexts = QHash<QUuid, QString>;
    using ServerDates = QHash<QUuid, Date>;
    using ServerErrors = QHash<QUuid, LinuxManagementError>;
    using SelectionErrors = QHash<Selection, LinuxManagementError>;
    using ProcessLists = QHash<QUuid, QList<LinuxProcess>>;
    using ServiceLists = QHash<QUuid, QList<LinuxServiceUnit>>;
    using CapabilityStatuses = QHash<QUuid, LinuxCapabilityStatus>;
    using Selections = QHash<QUuid, Selection>;
    using SelectionHistory = QHash<QUuid, QHash<Kind, Selection>>;
    using ProcessDetails = QHash<Selection, LinuxProcessDetail>;
    using ServiceDetails = QHash<Selection, LinuxServiceUnit>;
    using ServiceJournals = QHash<Selection, LinuxServiceJournal>;
    using FileLists = QHash<QUuid, QList<LinuxRemoteFile>>;
    using FileConnectionStatuses = QHash<QUuid, LinuxFileConnectionStatus>;
    using RecentPaths = QHash<QUuid, QList<LinuxRecentPath>>;
    using UploadPreviews = QHash<QUuid, QList<LinuxFileUploadPreview>>;
    using WriteReceipts = QHash<QUuid, QList<LinuxFileWriteReceipt>>;

    // Lines of a unit journal read for the inspector.
    static constexpr int journalLines = 200;
    // Recent directories kept per server.
    static constexpr int recentPathLimit = 12;
    // Write receipts kept per server.
    static constexpr int writeReceiptLimit = 20;

    // The services are required; the monitoring store and the activity log
    // may be absent.
    explicit LinuxServerWorkspaceStore(LinuxServerWorkspaceCollaborators collaborators, QObject* parent = nullptr);
    // Releases the fields; neither closes the SFTP session nor cancels work.
    ~LinuxServerWorkspaceStore() override;

    LinuxMonitoringStore* monitoring() const { return monitoring_; }

    // Observed fields.
    const ProcessLists& processes() const { return processes_; }
    const ServiceLists& services() const { return services_; }
    const ServerTexts& processErrors() const { return processErrors_; }
    const ServerTexts& serviceErrors() const { return serviceErrors_; }
    const ServerErrors& serviceManagementErrors() const { return serviceManagementErrors_; }
    const ServerDates& processUpdatedAt() const { return processUpdatedAt_; }
    const ServerDates& serviceUpdatedAt() const { return serviceUpdatedAt_; }
    const CapabilityStatuses& systemdStatuses() const { return systemdStatus_; }
    const ServerSet& refreshingProcesses() const { return refreshingProcesses_; }
    const ServerSet& refreshingServices() const { return refreshingServices_; }
    const Selections& inspectorSelections() const { return inspectorSelections_; }
    const SelectionHistory& inspectorSelectionHistory() const { return inspectorSelectionHistory_; }
    const ServerSet& presentedInspectorServerIDs() const { return presentedInspectorServerIDs_; }
    const ProcessDetails& processDetails() const { return processDetails_; }
    const SelectionErrors& processDetailErrors() const { return processDetailErrors_; }
    const SelectionSet& loadingProcessDetails() const { return loadingProcessDetails_; }
    const SelectionSet& performingProcessActions() const { return performingProcessActions_; }
    const ServiceDetails& serviceDetails() const { return serviceDetails_; }
    const SelectionErrors& serviceDetailErrors() const { return serviceDetailErrors_; }
    const SelectionSet& loadingServiceDetails() const { return loadingServiceDetails_; }
    const SelectionSet& performingServiceActions() const { return performingServiceActions_; }
    const ServiceJournals& serviceJournals() const { return serviceJournals_; }
    const SelectionErrors& serviceJournalErrors() const { return serviceJournalErrors_; }
    const SelectionSet& loadingServiceJournals() const { return loadingServiceJournals_; }
    const FileLists& files() const { return files_; }
    const ServerTexts& fileCurrentPaths() const { return fileCurrentPaths_; }
    const FileConnectionStatuses& fileConnectionStatus() const { return fileConnectionStatus_; }
    const ServerErrors& fileErrors() const { return fileErrors_; }
    const ServerDates& fileUpdatedAt() const { return fileUpdatedAt_; }
    const RecentPaths& recentFilePaths() const { return recentFilePaths_; }
    const ServerSet& loadingFiles() const { return loadingFiles_; }
    const ServerSet& performingFileOperations() const { return performingFileOperations_; }
    // Overwrite previews waiting for approval, in the order they were made.
    const UploadPreviews& fileUploadPreviews() const { return fileUploadPreviews_; }
    // Receipts of verified writes, oldest first, at most 20 per server.
    const WriteReceipts& fileWriteReceipts() const { return fileWriteReceipts_; }

    // Whole-value assignment: signals only when the value differs.
    void setProcesses(ProcessLists value);
    void setServices(ServiceLists value);
    void setProcessErrors(ServerTexts value);
    void setServiceErrors(ServerTexts value);
    void setServiceManagementErrors(ServerErrors value);
    void setProcessUpdatedAt(ServerDates value);
    void setServiceUpdatedAt(ServerDates value);
    void setSystemdStatuses(CapabilityStatuses value);
    void setRefreshingProcesses(ServerSet value);
    void setRefreshingServices(ServerSet value);
    void setInspectorSelections(Selections value);
    void setInspectorSelectionHistory(SelectionHistory value);
    void setPresentedInspectorServerIDs(ServerSet value);
    void setProcessDetails(ProcessDetails value);
    void setProcessDetailErrors(SelectionErrors value);
    void setLoadingProcessDetails(SelectionSet value);
    void setPerformingProcessActions(SelectionSet value);
    void setServiceDetails(ServiceDetails value);
    void setServiceDetailErrors(SelectionErrors value);
    void setLoadingServiceDetails(SelectionSet value);
    void setPerformingServiceActions(SelectionSet value);
    void setServiceJournals(ServiceJournals value);
    void setServiceJournalErrors(SelectionErrors value);
    void setLoadingServiceJournals(SelectionSet value);
    void setFiles(FileLists value);
    void setFileCurrentPaths(ServerTexts value);
    void setFileConnectionStatus(FileConnectionStatuses value);
    void setFileErrors(ServerErrors value);
    void setFileUpdatedAt(ServerDates value);
    void setRecentFilePaths(RecentPaths value);
    void setLoadingFiles(ServerSet value);
    void setPerformingFileOperations(ServerSet value);
    // Previews and receipts have no equality: these always signal.
    void setFileUploadPreviews(UploadPreviews value);
    void setFileWriteReceipts(WriteReceipts value);

    // Plain fields of the file browser (never signalled).
    QHash<QUuid, QString>& fileConfiguredIdentities() { return fileConfiguredIdentities_; }
    QHash<QUuid, QString>& fileSessionIdentities() { return fileSessionIdentities_; }
    QHash<QUuid, QUuid>& fileConnectionTokens() { return fileConnectionTokens_; }
    QHash<QUuid, QStringList>& fileNavigationHistory() { return fileNavigationHistory_; }
    QHash<QUuid, int>& fileNavigationIndex() { return fileNavigationIndex_; }
    // The server whose SFTP session the file service holds.
    std::optional<QUuid>& activeFileServerID() { return activeFileServerID_; }

    // Drops every entry of a server not in `keeping`: server-keyed maps and
    // sets, and selection-keyed ones by their selection's server. Fields that
    // lose nothing do not signal. When the active SFTP server is dropped it
    // is cleared and its session is closed by a task started on the event
    // loop; this returns without waiting for it. Operations in flight go on.
    void prune(const QSet<QUuid>& keeping);

    // --- Inspector selection

    std::optional<Selection> inspectorSelection(const QUuid& serverID) const;
    // Makes the selection current, remembers it for its kind and presents
    // the pane.
    void setInspectorSelection(const Selection& selection, const QUuid& serverID);
    // Presents the pane (only with a current selection) or hides it; the
    // selection and its history stay.
    void setInspectorPresented(bool presented, const QUuid& serverID);
    // Makes the remembered selection of the module's kind current; nothing
    // for a module without a kind or a kind without a remembered selection.
    void restoreInspectorSelection(LinuxServerModule module, const QUuid& serverID);
    bool canToggleInspector(LinuxServerModule module, const QUuid& serverID) const;
    // Hides the pane when it shows the module's kind; otherwise restores
    // the module's selection and presents.
    void toggleInspector(LinuxServerModule module, const QUuid& serverID);
    // Forget the remembered selection of the kind and, when the current one
    // is of that kind, the current selection and the presented pane.
    void clearProcessSelection(const QUuid& serverID);
    void clearServiceSelection(const QUuid& serverID);
    void clearFileSelection(const QUuid& serverID);

    // --- Processes and services
    //
    // Every operation may be cancelled through `stop`: a cancelled list,
    // detail or journal load records no error (a journal that arrives after
    // the stop is still kept).

    // Reads the process list. Returns at once while a refresh of the server
    // runs. A failure keeps the old list and shows the error's text.
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop = {});
    // Reads the unit list. A host without systemd gets an empty list and the
    // `unavailable` status, without an error text; a refused read sets
    // `permissionDenied` with the remote text.
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop = {});
    // No connection could be made: both list errors of the server become the
    // error's headline (without detail lines).
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID);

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

    std::optional<QString> processError(const QUuid& serverID) const;
    std::optional<QString> serviceError(const QUuid& serverID) const;
    // `unknown` for a server without an entry.
    LinuxCapabilityStatus systemdStatus(const QUuid& serverID) const;
    std::optional<LinuxProcessDetail> processDetail(const Selection& key) const;
    std::optional<LinuxManagementError> processDetailError(const Selection& key) const;
    std::optional<LinuxServiceUnit> serviceDetail(const Selection& key) const;
    std::optional<LinuxManagementError> serviceDetailError(const Selection& key) const;
    std::optional<LinuxServiceJournal> serviceJournal(const Selection& key) const;
    std::optional<LinuxManagementError> serviceJournalError(const Selection& key) const;
    // The server's processes by CPU, then memory (both descending), then PID;
    // at most `limit` (none for a limit of 0 or less).
    QList<LinuxProcess> topProcesses(const QUuid& serverID, int limit) const;
    // The server's units: failed first, then running, stopping, stopped and
    // unknown, each by name in natural order; at most `limit`.
    QList<LinuxServiceUnit> topServices(const QUuid& serverID, int limit) const;

    // --- Remote file browser
    //
    // The actions take the server record as it is now; results are kept
    // only while the record has the identity the browser was last opened
    // with. None of them fails to its caller: failures land in `fileErrors`
    // (and, for a lost connection or an SFTP failure, in the status).

    // The text that ties an SFTP session or a result to the record it was
    // made for: the UUID, the endpoint's host in lower case, its port and the
    // user name, each as its UTF-8 length, ":" and the text.
    static QString fileConnectionIdentity(const ManagedServer& server);

    // Opens (or reuses) the server's SFTP session, first closing the session
    // of another server, and lists the current directory (on the first open
    // the newest recent directory, else "/").
    QCoro::Task<> openFiles(ManagedServer server, std::stop_token stop = {});
    // Closes the server's session and drops its pending previews, also when
    // the record has been edited since the browser was opened. Path,
    // listing, history and recent directories stay.
    QCoro::Task<> closeFiles(ManagedServer server);
    // Lists the directory the text names and adds it to the history.
    QCoro::Task<> navigateFiles(QString path, ManagedServer server, std::stop_token stop = {});
    QCoro::Task<> refreshFiles(ManagedServer server, std::stop_token stop = {});
    QCoro::Task<> goBack(ManagedServer server, std::stop_token stop = {});
    QCoro::Task<> goForward(ManagedServer server, std::stop_token stop = {});
    // Lists the directory and, when the result is still wanted, makes it the
    // current one (and records it among the recent directories and, with
    // `recordHistory`, in the history). Returns at once while a listing of
    // the server runs; a stale or stopped result is dropped without error.
    // Throws the listing's failure.
    QCoro::Task<> loadDirectory(QString path, ManagedServer server, bool recordHistory, std::stop_token stop = {});

    // "/" for a server without a current directory.
    QString currentFilePath(const QUuid& serverID) const;
    // `disconnected` for a server without an entry.
    LinuxFileConnectionStatus fileConnectionStatus(const QUuid& serverID) const;
    std::optional<LinuxManagementError> fileError(const QUuid& serverID) const;
    // The server's recent directories, newest first; read from the user
    // defaults on first use.
    QList<LinuxRecentPath> recentPaths(const QUuid& serverID);
    bool canGoBack(const QUuid& serverID) const;
    bool canGoForward(const QUuid& serverID) const;
    // The listed entry a file selection names (same path exactly).
    std::optional<LinuxRemoteFile> remoteFile(const Selection& selection) const;
    // Throws LinuxFileWriteError::staleApproval unless the server's browser
    // session is the current one: the server is the active one, its record
    // still has the identity it was opened with, and it is connected.
    void requireCurrentFileSession(const ManagedServer& server) const;
    // Drops the server's pending previews and their frozen local copies.
    QCoro::Task<> discardUploadPreview(QUuid serverID);

    // --- Remote file operations
    //
    // One file operation per server at a time: a second one is refused with
    // LinuxFileWriteError::busy. A failure is kept in `fileErrors` and thrown
    // (a write error as it is, any other classified under the operation's
    // step); a cancellation is thrown and recorded nowhere. Rejections
    // before the operation starts (a bad name, a stale preview) leave no
    // trace in the store.

    // Renames within the same directory; the name is trimmed. When the
    // renamed entry is the inspector's selection, the selection follows it.
    QCoro::Task<> renameFile(LinuxRemoteFile file, QString newName, ManagedServer server);
    // Clears the file selection when it named the deleted entry.
    QCoro::Task<> deleteFile(LinuxRemoteFile file, ManagedServer server);
    // A regular file only; the directory is not listed again.
    QCoro::Task<> downloadFile(LinuxRemoteFile file, QString localPath, ManagedServer server);
    // In the current directory.
    QCoro::Task<> createDirectory(QString name, ManagedServer server);
    // Uploads into the current directory under each file's own name: a new
    // target is written at once (verified), an existing one waits in
    // `fileUploadPreviews` for approval. A receipt that is not `saved` ends
    // the batch without error. Needs verified replacement.
    QCoro::Task<> uploadFiles(QStringList localPaths, ManagedServer server);
    // Applies a pending preview of the current session; it is consumed
    // first.
    QCoro::Task<> approveUpload(LinuxFileUploadPreview preview, ManagedServer server);
    QCoro::Task<> cancelUploadPreview(LinuxFileUploadPreview preview, QUuid serverID);
    // Whether a restore of the receipt's backup may start now.
    bool canRestoreBackup(const LinuxFileWriteReceipt& receipt, const ManagedServer& server) const;
    // Puts the backup back; the receipt of the restore replaces the
    // restored one.
    QCoro::Task<> restoreBackup(LinuxFileWriteReceipt receipt, ManagedServer server);

Q_SIGNALS:
    void fieldChanged(LinuxServerWorkspaceStore::Field field);

private:
    template <class T>
    void assign(Field field, T& member, T value)
    {
        if (member == value)
            return;
        member = std::move(value);
        Q_EMIT fieldChanged(field);
    }
    // One key changed in place: always signalled.
    template <class T, class Change>
    void change(Field field, T& member, Change&& apply)
    {
        apply(member);
        Q_EMIT fieldChanged(field);
    }
    template <class Map, class Key, class Value>
    void insertKey(Field field, Map& member, const Key& key, Value value)
    {
        member.insert(key, std::move(value));
        Q_EMIT fieldChanged(field);
    }
    template <class Container, class Key>
    void insertMember(Field field, Container& member, const Key& key)
    {
        member.insert(key);
        Q_EMIT fieldChanged(field);
    }
    template <class Container, class Key>
    void removeKey(Field field, Container& member, const Key& key)
    {
        member.remove(key);
        Q_EMIT fieldChanged(field);
    }

    void clearSelection(Kind kind, const QUuid& serverID);
    bool isCurrentSelection(const Selection& key) const;
    Date now() const { return now_(); }

    // The file service's verified replacement, when it offers one.
    LinuxFileReplacementServicing* replacementService() const;
    // Whether the record still has the identity the browser was opened with.
    bool hasConfiguredIdentity(const ManagedServer& server) const;
    void recordFileFailure(const std::exception_ptr& failure, const QString& step, const QUuid& serverID);
    QList<LinuxRecentPath> loadRecentPaths(const QUuid& serverID) const;
    void recordRecentPath(const QString& path, const QUuid& serverID);
    void recordNavigation(const QString& path, const QUuid& serverID);
    // Lists without throwing; a failure is recorded under the step. True
    // when the listing returned normally (also when it listed nothing).
    QCoro::Task<bool> listRecordingFailure(QString path, ManagedServer server, bool recordHistory, LinuxStep step,
                                           std::stop_token stop);
    void moveNavigationIndex(const QUuid& serverID, int index);
    // Marks the server busy, runs the body, lists the current directory
    // again when `reload`, keeps a failure in `fileErrors` and throws it.
    QCoro::Task<> runFileOperation(LinuxStep step, ManagedServer server, bool reload,
                                   std::function<QCoro::Task<>()> body);
    void recordWriteReceipt(const LinuxFileWriteReceipt& receipt, const ManagedServer& server);
    void removePreview(const QUuid& previewID, const QUuid& serverID);
    void logFileActivity(InfrastructureActivityKind kind, const QUuid& serverID);

    LinuxMonitoringStore* monitoring_;

    ProcessLists processes_;
    ServiceLists services_;
    ServerTexts processErrors_;
    ServerTexts serviceErrors_;
    ServerErrors serviceManagementErrors_;
    ServerDates processUpdatedAt_;
    ServerDates serviceUpdatedAt_;
    CapabilityStatuses systemdStatus_;
    ServerSet refreshingProcesses_;
    ServerSet refreshingServices_;
    Selections inspectorSelections_;
    SelectionHistory inspectorSelectionHistory_;
    ServerSet presentedInspectorServerIDs_;
    ProcessDetails processDetails_;
    SelectionErrors processDetailErrors_;
    SelectionSet loadingProcessDetails_;
    SelectionSet performingProcessActions_;
    ServiceDetails serviceDetails_;
    SelectionErrors serviceDetailErrors_;
    SelectionSet loadingServiceDetails_;
    SelectionSet performingServiceActions_;
    ServiceJournals serviceJournals_;
    SelectionErrors serviceJournalErrors_;
    SelectionSet loadingServiceJournals_;
    FileLists files_;
    ServerTexts fileCurrentPaths_;
    FileConnectionStatuses fileConnectionStatus_;
    ServerErrors fileErrors_;
    ServerDates fileUpdatedAt_;
    RecentPaths recentFilePaths_;
    ServerSet loadingFiles_;
    ServerSet performingFileOperations_;
    UploadPreviews fileUploadPreviews_;
    WriteReceipts fileWriteReceipts_;
    QHash<QUuid, QString> fileConfiguredIdentities_;
    QHash<QUuid, QString> fileSessionIdentities_;
    QHash<QUuid, QUuid> fileConnectionTokens_;

    std::shared_ptr<LinuxProcessServicing> processService_;
    std::shared_ptr<LinuxSystemdServicing> systemdService_;
    std::shared_ptr<LinuxFileServicing> fileService_;
    std::shared_ptr<SettingsStore> fileDefaults_;
    InfrastructureActivityRecording* activityRecorder_;

    QHash<QUuid, QStringList> fileNavigationHistory_;
    QHash<QUuid, int> fileNavigationIndex_;
    std::optional<QUuid> activeFileServerID_;
    std::function<Date()> now_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<LinuxServerWorkspaceStore> weak_{this};
};

} // namespace tw
