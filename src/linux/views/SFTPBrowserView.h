#pragma once

// The small SFTP browser sheet of a Linux server's overview: one remote
// folder at a time over a file service of the sheet's own (its own SSH
// connection, closed with the sheet), up and into folders, new folders and
// uploads of new files chosen in a file dialog or dropped on the sheet. It
// never overwrites; replacing a file is the files page's approval.

#include "design/views/SheetControls.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxFileServicing.h"

#include <QPointer>

#include <memory>

class QAbstractButton;
class QLabel;
class QListView;
class QMessageBox;
class QStackedWidget;

namespace tw {

class SFTPBrowserStore;
class SFTPBrowserListModel;

class SFTPBrowserView final : public SheetDialog {
    Q_OBJECT
public:
    static constexpr int minimumSheetWidth = 640;
    static constexpr int minimumSheetHeight = 460;

    SFTPBrowserView(ManagedServer server, std::shared_ptr<LinuxFileServicing> service,
                    std::shared_ptr<LinuxFileReplacementServicing> transfers, QWidget* parent = nullptr);
    ~SFTPBrowserView() override;

    SFTPBrowserStore& store() const { return *store_; }
    // What the content shows now: "loading", "unavailable" or "list".
    QString contentKind() const;
    QAbstractButton* upButton() const { return up_; }
    QListView* list() const { return list_; }
    // The typed name of the new-folder alert, kept across its openings.
    const QString& folderName() const { return folderName_; }

    // The header's actions and the alert's buttons, as the user would.
    void goUp();
    void refresh();
    void openRow(int row);
    void showNewFolder();
    void createFolder(const QString& typed);
    void cancelNewFolder(const QString& typed);
    void upload(const QString& localPath);
    bool isDropTarget() const { return dropTarget_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void render();
    void setDropTarget(bool on);
    void showImporter();

    ManagedServer server_;
    SFTPBrowserStore* store_ = nullptr;
    SFTPBrowserListModel* rows_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* path_ = nullptr;
    QAbstractButton* up_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* loading_ = nullptr;
    QWidget* unavailable_ = nullptr;
    QString unavailableText_;
    QListView* list_ = nullptr;
    QWidget* dropHighlight_ = nullptr;
    QPointer<QMessageBox> errorAlert_;
    QString folderName_;
    bool started_ = false;
    bool dropTarget_ = false;
};

} // namespace tw
