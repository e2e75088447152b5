#pragma once

// The remote file browser of every Linux workspace: listings, paths,
// history and recent directories per server, the SFTP connection's status,
// and the file operations (rename, delete, download, new folder, verified
// uploads with overwrite previews, write receipts and backup restores),
// through the file service.
//
// Confined to the main thread; observed fields signal `fieldChanged` (see
// LinuxWorkspaceFeatureStore.h). A listing does not start while one of the
// server runs, nor a file operation while another one does. An operation
// that resumes after the store is gone changes nothing.
//
// The browser uses the file service's one SFTP session, so it is open for
// one server at a time (`activeFileServerID`). Each open stamps the server
// with a fresh token and remembers the identity of the record it was given;
// an open or listing that resumes after the token or that identity changed
// leaves the state alone.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxFileReplacement.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxRemoteFile.h"
#include "linux/LinuxStepLabel.h"
#include "linux/LinuxWorkspaceFeatureStore.h"
#include "runtime/InfrastructureActivity.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxFileReplacementServicing;
class LinuxFileServicing;
class LinuxInspectorSelectionStore;
class SettingsStore;

// A download that reached this computer: the file's name, where it was
// written, and its number among the store's downloads (a later one has a
// larger number).
struct LinuxFileDownload {
    QString name;
    QString localPath;
    quint64 serial = 0;
    friend bool operator==(const LinuxFileDownload&, const LinuxFileDownload&) = default;
};

class LinuxFileBrowserStore final : public QObject {
    Q_OBJECT

public:
    enum class Field {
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
        completedDownloads,
    };
    Q_ENUM(Field)

    using Kind = LinuxInspectorSelection::Kind;
    using Selection = LinuxInspectorSelection;
    using ServerSet = QSet<QUuid>;
    using ServerTexts = QHash<QUuid, QString>;
    using ServerDates = QHash<QUuid, Date>;
    using ServerErrors = QHash<QUuid, LinuxManagementError>;
    using FileLists = QHash<QUuid, QList<LinuxRemoteFile>>;
    using FileConnectionStatuses = QHash<QUuid, LinuxFileConnectionStatus>;
    using RecentPaths = QHash<QUuid, QList<LinuxRecentPath>>;
    using UploadPreviews = QHash<QUuid, QList<LinuxFileUploadPreview>>;
    using WriteReceipts = QHash<QUuid, QList<LinuxFileWriteReceipt>>;
    using Downloads = QHash<QUuid, LinuxFileDownload>;

    // Recent directories kept per server.
    static constexpr int recentPathLimit = 12;
    // Write receipts kept per server.
    static constexpr int writeReceiptLimit = 20;

    // The service and the user defaults (where the recent directories are
    // kept) are required; the inspector outlives this store.
    LinuxFileBrowserStore(std::shared_ptr<LinuxFileServicing> service, std::shared_ptr<SettingsStore> defaults,
                          LinuxInspectorSelectionStore& inspector, LinuxWorkspaceShared shared,
                          QObject* parent = nullptr);
    // Releases the fields; neither closes the SFTP session nor cancels work.
    ~LinuxFileBrowserStore() override;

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
    // The last download of each server that reached this computer, from
    // whichever control started it.
    const Downloads& completedDownloads() const { return completedDownloads_; }

    // Whole-value assignment: signals only when the value differs.
    void setFiles(FileLists value);
    void setFileCurrentPaths(ServerTexts value);
    void setFileConnectionStatus(FileConnectionStatuses value);
    void setFileErrors(ServerErrors value);
    void setFileUpdatedAt(ServerDates value);
    void setRecentFilePaths(RecentPaths value);
    void setLoadingFiles(ServerSet value);
    void setPerformingFileOperations(ServerSet value);
    void setCompletedDownloads(Downloads value);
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

    // Drops every entry of a server not in `keeping`; fields that lose
    // nothing do not signal. When the active SFTP server is dropped it is
    // cleared and its session is closed by a task started on the event
    // loop; this returns without waiting for it. Operations in flight go on.
    void prune(const QSet<QUuid>& keeping);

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
    // A regular file only; the directory is not listed again. Once the file
    // is written it becomes the server's entry in `completedDownloads`.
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
    void fieldChanged(LinuxFileBrowserStore::Field field);

private:
    Date now() const { return shared_.now(); }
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


    workspace_detail::FieldSignals<LinuxFileBrowserStore> signals_{this};
    std::shared_ptr<LinuxFileServicing> fileService_;
    std::shared_ptr<SettingsStore> fileDefaults_;
    LinuxInspectorSelectionStore& inspector_;
    LinuxWorkspaceShared shared_;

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
    Downloads completedDownloads_;
    quint64 downloadCount_ = 0;
    QHash<QUuid, QString> fileConfiguredIdentities_;
    QHash<QUuid, QString> fileSessionIdentities_;
    QHash<QUuid, QUuid> fileConnectionTokens_;
    QHash<QUuid, QStringList> fileNavigationHistory_;
    QHash<QUuid, int> fileNavigationIndex_;
    std::optional<QUuid> activeFileServerID_;

    WeakFactory<LinuxFileBrowserStore> weak_{this};  // last member
};

} // namespace tw
