#pragma once

// The files module of a Linux server's page: a browser of the server's file
// system over SFTP. The page owns no file data: listings, paths, history,
// errors, pending overwrite previews and write receipts live in the
// workspace store, which the page observes and redraws from. It keeps only
// the state of its own controls and dialogs, opens the server's SFTP session
// when it comes on screen and closes it when it goes.

#include "design/ColorScheme.h"
#include "foundation/KeyedListModel.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxFileReplacement.h"
#include "linux/LinuxRemoteFile.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxFilePanels.h"
#include "linux/views/LinuxFileUploadApprovalView.h"
#include "linux/views/LinuxFileTexts.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <list>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QMimeData;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tw {

class DesktopCard;
class FileConnectionPill;
class FileHeaderMetric;
class ServerDirectoryStore;
class LinuxTextLabel;
class StyledLabel;
class TWModuleHeader;
class TWModuleTitleBlock;

// The rows of the file table, keyed by path.
class LinuxFileListModel final : public KeyedListModel<LinuxRemoteFile, QString> {
public:
    enum Role { fileRole = Qt::UserRole + 1 };
    using KeyedListModel::KeyedListModel;
    QString keyOf(const LinuxRemoteFile& row) const override { return row.path; }
    QVariant data(const QModelIndex& index, int role) const override;
};

class LinuxFilesView final : public QWidget, public LinuxSearchableModuleView {
    Q_OBJECT
public:
    // The columns of the table: title, minimum and ideal width.
    struct Column {
        const char* title;
        int minimum;
        int ideal;
    };
    static const std::array<Column, 6>& columns();
    // The columns' widths for a table of the given width.
    static std::array<int, 6> columnWidths(int width);

    LinuxFilesView(const LinuxModuleViewContext& context, QWidget* parent = nullptr);
    LinuxFilesView(ManagedServer server, ServerDirectoryStore& directory, LinuxServerWorkspaceStore& workspace,
                   QWidget* parent = nullptr);
    // Starts closing the server's SFTP session (nothing waits for it).
    ~LinuxFilesView() override;

    void focusSearch() override;
    void setPanels(LinuxFilePanels panels) { panels_ = std::move(panels); }

    // State of the page.
    const ManagedServer& server() const { return server_; }
    QList<LinuxRemoteFile> listing() const;
    QList<LinuxRemoteFile> visibleRows() const;
    std::optional<QString> tableSelection() const { return tableSelection_; }
    void setTableSelection(std::optional<QString> path);
    std::optional<LinuxRemoteFile> selectedEntry() const;
    std::optional<QString> operationError() const { return operationError_; }
    LinuxFilesContent contentState() const;
    LinuxFilesTableOverlay overlayState() const;
    QString pathInput() const;
    bool isWideHeader() const;

    // Controls (tests press them).
    QLineEdit* pathField() const { return pathField_; }
    QLineEdit* searchField() const { return searchField_; }
    QToolButton* backButton() const { return back_; }
    QToolButton* forwardButton() const { return forward_; }
    QToolButton* upButton() const { return up_; }
    QToolButton* recentButton() const { return recent_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* newFolderButton() const { return newFolder_; }
    QToolButton* uploadButton() const { return upload_; }
    QToolButton* downloadButton() const { return download_; }
    QToolButton* inspectorButton() const { return inspector_; }
    QListView* table() const { return table_; }
    FileConnectionPill* connectionPill() const { return pill_; }
    QList<FileHeaderMetric*> metrics() const { return {items_, folders_, others_}; }
    QWidget* receiptPanel() const { return receiptPanel_; }
    // The line that confirms the last download on this page (where the file
    // went); empty and hidden until one finished.
    QString downloadNotice() const;
    QWidget* placeholder() const { return placeholder_; }
    QWidget* tableOverlay() const { return overlay_; }
    QLabel* tableErrorLabel() const { return tableError_; }
    LinuxFileUploadApprovalView* approvalSheet() const { return approval_; }
    QMessageBox* errorAlert() const { return errorAlert_; }
    QWidget* dropHighlight() const { return dropHighlight_; }
    // The recent-paths menu as it would open now.
    QMenu* recentPathsMenu();
    // The context menu of the entry at the path (no items when it is not listed).
    QMenu* contextMenuFor(const QString& path);

    // Operations and dialogs, as the page's controls start them.
    void openEntry(const LinuxRemoteFile& entry);
    void showNewFolderDialog();
    void confirmNewFolder(const QString& typedName);
    void showRenameDialog(const LinuxRemoteFile& entry);
    void confirmRename(const QString& typedName);
    void requestDeletion(const LinuxRemoteFile& entry);
    void confirmDeletion();
    void requestRestore(const LinuxFileWriteReceipt& receipt);
    void confirmRestore();
    void downloadEntry(const LinuxRemoteFile& entry);
    void chooseAndUpload();
    // Uploads local files into the current directory; files dropped while
    // an upload of this page runs wait for it.
    void uploadFiles(const QStringList& localPaths);
    void reconnect();
    std::optional<LinuxRemoteFile> pendingDeletion() const { return pendingDeletion_; }
    std::optional<LinuxFileWriteReceipt> pendingRestore() const { return pendingRestore_; }
    int queuedUploadCount() const;
    // What a drop does with its data: uploads its local files together;
    // false (refused) when it carries none.
    bool dropLocalFiles(const QMimeData* data);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildHeader(QVBoxLayout* page);
    void buildPathBar(QVBoxLayout* page);
    void buildContent(QVBoxLayout* page);
    void onFilesChanged();
    void onInspectorChanged(LinuxInspectorSelectionStore::Field field);
    void onServersChanged();
    void startSession();
    void redraw();
    void redrawHeader();
    void redrawReceipts();
    void redrawContent();
    void redrawApproval();
    void layoutHeader();
    void onListingChanged();
    void onTableSelectionChanged();
    void setDropTarget(bool target);
    // Draws the page's symbols in the colours of the current appearance.
    void paintSymbols();
    void presentError(const QString& text);
    // Runs a store call in its own task; a failure opens the error alert.
    void run(std::function<QCoro::Task<>()> call, std::function<void()> onDone = {});
    void runNextUpload();
    void redrawDownloadNotice();
    QString connectionKey() const;
    std::optional<LinuxRemoteFile> entryAt(const QString& path) const;

    ManagedServer server_;
    ServerDirectoryStore& directory_;
    LinuxServerWorkspaceStore& workspace_;
    LinuxFilePanels panels_;

    // Page state.
    QString searchText_;
    std::optional<QString> tableSelection_;
    // A file just uploaded: selected and scrolled to once it is listed.
    std::optional<QString> revealPath_;
    void revealUploaded();
    // Makes `index` the table's current row and scrolls it into view.
    void showCurrentRow(const QModelIndex& index);
    QString newFolderName_;
    QString renameName_;
    std::optional<LinuxRemoteFile> pendingDeletion_;
    std::optional<LinuxFileWriteReceipt> pendingRestore_;
    std::optional<QString> operationError_;
    bool isDropTarget_ = false;
    QString lastDirectory_;
    QList<LinuxRemoteFile> lastListing_;
    QString sessionKey_;
    QList<QStringList> uploadQueue_;
    bool uploading_ = false;
    bool closingApproval_ = false;

    // Header.
    TWModuleHeader* header_ = nullptr;
    TWModuleTitleBlock* titleBlock_ = nullptr;
    FileConnectionPill* pill_ = nullptr;
    FileHeaderMetric* items_ = nullptr;
    FileHeaderMetric* folders_ = nullptr;
    FileHeaderMetric* others_ = nullptr;
    StyledLabel* updatedAt_ = nullptr;
    QWidget* actions_ = nullptr;
    QToolButton* newFolder_ = nullptr;
    QToolButton* upload_ = nullptr;
    QToolButton* download_ = nullptr;
    QToolButton* inspector_ = nullptr;

    // Path bar.
    QToolButton* back_ = nullptr;
    QToolButton* forward_ = nullptr;
    QToolButton* up_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QToolButton* recent_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QLabel* drive_ = nullptr;
    std::optional<ColorScheme> symbolScheme_;

    // Receipts and content.
    QWidget* receiptPanel_ = nullptr;
    LinuxTextLabel* downloadNotice_ = nullptr;
    // The number of the last download the notice told of.
    quint64 shownDownload_ = 0;
    QVBoxLayout* receiptRows_ = nullptr;
    DesktopCard* contentCard_ = nullptr;
    QStackedWidget* contentStack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* tableBlock_ = nullptr;
    StyledLabel* tablePath_ = nullptr;
    QLabel* visibleCount_ = nullptr;
    QLabel* tableError_ = nullptr;
    QStackedWidget* tableStack_ = nullptr;
    QListView* table_ = nullptr;
    LinuxFileListModel* model_ = nullptr;
    QWidget* overlay_ = nullptr;
    QWidget* dropHighlight_ = nullptr;
    std::optional<LinuxFilesContent> shownContent_;
    QString shownPlaceholderKey_;
    std::optional<LinuxFilesTableOverlay> shownOverlay_;
    QString shownOverlayKey_;

    // Dialogs.
    QPointer<LinuxFileUploadApprovalView> approval_;
    QPointer<QMessageBox> errorAlert_;

    TurnCoalescer redraws_;
    ScopedWork session_{this};
    std::list<std::unique_ptr<ScopedWork>> calls_;
};

} // namespace tw
