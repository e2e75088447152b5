#pragma once

// The inspector of one remote file or folder of a Linux server: name, kind
// and path, the actions (download, rename, copy path, delete) and the
// metadata. It reads the entry from the server's current listing each time
// it redraws and keeps no copy of it; an entry that is no longer listed
// shows "文件不再可用".

#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxRemoteFile.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxFilePanels.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <list>
#include <memory>
#include <optional>

class QAbstractButton;
class QStackedWidget;
class QVBoxLayout;

namespace tw {

class LinuxFileInspectorView final : public QWidget {
    Q_OBJECT
public:
    LinuxFileInspectorView(ManagedServer server, QString path, LinuxServerWorkspaceStore& workspace,
                           QWidget* parent = nullptr);

    void setPanels(LinuxFilePanels panels) { panels_ = std::move(panels); }

    std::optional<LinuxRemoteFile> entry() const;
    bool showsEntry() const { return shownEntry_.has_value(); }
    // The action buttons as shown ("下载" only for what is not a folder).
    QList<QAbstractButton*> actionButtons() const { return actionButtons_; }
    QAbstractButton* actionButton(const QString& title) const;
    // The metadata rows as label and value.
    QList<std::pair<QString, QString>> metadataRows() const { return metadataRows_; }
    std::optional<QString> operationError() const { return operationError_; }
    QMessageBox* errorAlert() const { return errorAlert_; }

    void download();
    void showRename();
    void confirmRename(const QString& typedName);
    void showDelete();
    void confirmDelete();
    void copyPath();
    // The delete confirmation's message for what is listed now.
    QString deleteMessage() const;

private:
    void redraw();
    void run(std::function<QCoro::Task<>()> call);
    void presentError(const QString& text);

    ManagedServer server_;
    QString path_;
    LinuxServerWorkspaceStore& workspace_;
    LinuxFilePanels panels_;
    QString renameName_;
    std::optional<QString> operationError_;
    std::optional<LinuxRemoteFile> shownEntry_;
    bool shownBusy_ = false;
    bool drawn_ = false;

    QStackedWidget* stack_ = nullptr;
    QWidget* content_ = nullptr;
    QList<QAbstractButton*> actionButtons_;
    QList<std::pair<QString, QString>> metadataRows_;
    QPointer<QMessageBox> errorAlert_;
    std::list<std::unique_ptr<ScopedWork>> calls_;
};

} // namespace tw
