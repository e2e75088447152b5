/*
 * Turns clicks, dialog answers and drops on the page into calls on the workspace's file store for
 * server_. Folder creation, renaming, deletion and restoring take two steps: a show or request
 * method keeps what was asked and opens a dialog, and the answer calls the matching confirm
 * method. Those confirm methods, like navigation, downloads and uploads, hand a closure to run(),
 * which starts it as a task and turns a failure into the error alert. Uploads first pass through
 * uploadQueue_, so one batch of this page runs at a time. redrawApproval() makes the approval
 * sheet follow the store's pending previews.
 */
#include "linux/views/LinuxFilesView.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "design/views/SingleAlert.h"
#include "linux/views/LinuxFilePanels.h"
#include "linux/views/LinuxTextLabel.h"
#include "linux/LinuxRemotePath.h"
#include "linux/views/LinuxFileUploadApprovalView.h"

#include <QDir>
#include <QFileInfo>

#include <QDragEnterEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

// What the files page does on the user's word: open, create, rename,
// delete and restore entries, download and upload (with the approval of
// an upload that replaces a file), and files dropped on the page. Each
// operation runs through the workspace's file store to its end.

namespace tw {

void LinuxFilesView::openEntry(const LinuxRemoteFile& entry)
{
    if (entry.kind == LinuxRemoteFileKind::directory) {
        LinuxServerWorkspaceStore* store = &workspace_;
        // The closure captures the store pointer, the path and a copy of the server rather than
        // the page, because the task may still be running after the page is gone. The other store
        // calls here follow the same pattern.
        run([store, path = entry.path, server = server_]() { return store->fileStore().navigateFiles(path, server); });
        return;
    }
    // Anything else is only selected (a link is not followed).
    setTableSelection(entry.path);
    workspace_.inspectorStore().setInspectorSelection(LinuxInspectorSelection::file(server_.id, entry.path),
                                                      server_.id);
}

void LinuxFilesView::showNewFolderDialog()
{
    auto* dialog = new QInputDialog(this);
    // open() returns at once, so the dialog lives on the heap and deletes itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("newFolderDialog"));
    dialog->setWindowTitle(localized("新建文件夹"));
    dialog->setLabelText(localized("将在 %@ 中创建。", {workspace_.fileStore().currentFilePath(server_.id)}));
    dialog->setTextValue(newFolderName_);
    dialog->setOkButtonText(localized("创建"));
    dialog->setCancelButtonText(localized("取消"));
    if (auto* field = dialog->findChild<QLineEdit*>())
        field->setPlaceholderText(localized("文件夹名称"));
    connect(dialog, &QInputDialog::textValueChanged, this, [this](const QString& text) { newFolderName_ = text; });
    connect(dialog, &QInputDialog::accepted, this, [this, dialog] { confirmNewFolder(dialog->textValue()); });
    // Cancelling drops the draft name. Accepting drops it in confirmNewFolder(), so the next
    // dialog starts empty after either answer.
    connect(dialog, &QInputDialog::rejected, this, [this] { newFolderName_.clear(); });
    dialog->open();
}

void LinuxFilesView::confirmNewFolder(const QString& typedName)
{
    // Checked and trimmed by the store, not here.
    newFolderName_.clear();
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, typedName, server = server_]() { return store->fileStore().createDirectory(typedName, server); });
}

void LinuxFilesView::showRenameDialog(const LinuxRemoteFile& entry)
{
    // Selected before the dialog opens because confirmRename() receives only the typed name and
    // asks selectedEntry() which file it belongs to.
    setTableSelection(entry.path);
    renameName_ = entry.name;
    openRenameDialog(this, renameName_, [this](const QString& typed) { confirmRename(typed); });
}

void LinuxFilesView::confirmRename(const QString& typedName)
{
    // With no selected entry left by the time the dialog is accepted, nothing is sent to the
    // store.
    const auto entry = selectedEntry();
    if (!entry)
        return;
    renameName_.clear();
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, file = *entry, typedName, server = server_]() {
        return store->fileStore().renameFile(file, typedName, server);
    });
}

void LinuxFilesView::requestDeletion(const LinuxRemoteFile& entry)
{
    pendingDeletion_ = entry;
    auto* box = new QMessageBox(QMessageBox::Warning, localized("删除“%@”？", {entry.name}),
                                LinuxFilesPageRules::deleteMessage(entry.kind), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(localized("删除"), QMessageBox::DestructiveRole);
    box->addButton(localized("取消"), QMessageBox::RejectRole);
    // finished arrives for either button and for Escape, so the pending entry is dropped whatever
    // the answer. confirmDeletion() must come before that reset, since it reads the entry from
    // pendingDeletion_.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        if (box->clickedButton() == remove)
            confirmDeletion();
        pendingDeletion_.reset();
    });
    box->open();
}

void LinuxFilesView::confirmDeletion()
{
    if (!pendingDeletion_)
        return;
    LinuxServerWorkspaceStore* store = &workspace_;
    // The closure takes its own copy of the entry, which lets the pending value be cleared right
    // after the task has started.
    run([store, file = *pendingDeletion_, server = server_]() { return store->fileStore().deleteFile(file, server); });
    pendingDeletion_.reset();
}

void LinuxFilesView::requestRestore(const LinuxFileWriteReceipt& receipt)
{
    pendingRestore_ = receipt;
    auto* box = new QMessageBox(QMessageBox::Warning, localized("恢复这个备份？"),
                                LinuxFilesPageRules::restoreMessage(receipt), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("restoreConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* restore = box->addButton(localized("核对并恢复"), QMessageBox::DestructiveRole);
    box->addButton(localized("取消"), QMessageBox::RejectRole);
    // Works like the deletion dialog: confirmRestore() reads pendingRestore_, so the reset has to
    // follow it, and dismissing the box just forgets the receipt.
    connect(box, &QMessageBox::finished, this, [this, box, restore] {
        if (box->clickedButton() == restore)
            confirmRestore();
        pendingRestore_.reset();
    });
    box->open();
}

void LinuxFilesView::confirmRestore()
{
    // Without a pending receipt this does nothing, so a call without a preceding requestRestore()
    // has no effect.
    if (!pendingRestore_)
        return;
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, receipt = *pendingRestore_, server = server_]() {
        return store->fileStore().restoreBackup(receipt, server);
    });
    pendingRestore_.reset();
}

void LinuxFilesView::downloadEntry(const LinuxRemoteFile& entry)
{
    // A copy: the panel may outlive the view (see LinuxFilePanels).
    const auto choose = panels_.downloadDestination;
    // The chooser may answer after the page has been destroyed. The guarded pointer is then null
    // and the answer is dropped.
    QPointer<LinuxFilesView> self(this);
    choose(this, entry, [self, entry](const QString& destination) {
        if (!self)
            return;
        LinuxServerWorkspaceStore* store = &self->workspace_;
        // Hides the line about the previous download, so that it can't be taken for the result of
        // this one.
        self->downloadNotice_->hide();
        // Noted on the page once the file is there (redrawDownloadNotice).
        self->run([store, entry, destination, server = self->server_]() {
            return store->fileStore().downloadFile(entry, destination, server);
        });
    });
}

QString LinuxFilesView::downloadNotice() const
{
    // isHidden() looks at the label's own state, not at its parents. The text is therefore still
    // reported while the whole page is off screen.
    return downloadNotice_->isHidden() ? QString() : downloadNotice_->text();
}

void LinuxFilesView::chooseAndUpload()
{
    const auto choose = panels_.uploadFiles;
    QPointer<LinuxFilesView> self(this);
    choose(this, [self](const QStringList& files) {
        if (self)
            self->uploadFiles(files);
    });
}

void LinuxFilesView::uploadFiles(const QStringList& localPaths)
{
    // Keeps empty batches out of the queue. runNextUpload() relies on this when it takes the last
    // path of a batch.
    if (localPaths.isEmpty())
        return;
    // One call is one batch. If A is uploading when B and C are dropped, the queue holds [B, C]
    // and queuedUploadCount() gives 2, as the running batch has already been taken out.
    uploadQueue_.append(localPaths);
    if (!uploading_)
        runNextUpload();
}

int LinuxFilesView::queuedUploadCount() const
{
    return int(uploadQueue_.size());
}

void LinuxFilesView::runNextUpload()
{
    // Reached through the completion callback of the previous batch as well as from uploadFiles().
    // Clearing uploading_ here lets the next drop start a batch itself.
    if (uploadQueue_.isEmpty()) {
        uploading_ = false;
        return;
    }
    uploading_ = true;
    const QStringList paths = uploadQueue_.takeFirst();
    LinuxServerWorkspaceStore* store = &workspace_;
    // Worked out before the upload starts, because the user may have moved to another directory by
    // the time it ends. Only the last file of a batch is revealed: with /srv open, a batch of
    // a.txt and b.txt gives /srv/b.txt.
    const QString target = joinRemotePath(workspace_.fileStore().currentFilePath(server_.id),
                                          QFileInfo(paths.constLast()).fileName());
    run([store, paths, server = server_]() { return store->fileStore().uploadFiles(paths, server); },
        [this, target] {
            revealPath_ = target;
            revealUploaded();
            runNextUpload();
        });
}

void LinuxFilesView::run(std::function<QCoro::Task<>()> call, std::function<void()> onDone)
{
    // Finished work is cleared out only here, when the next call starts. Several calls may run
    // side by side, each with its own ScopedWork.
    calls_.remove_if([](const std::unique_ptr<ScopedWork>& work) { return !work->isRunning(); });
    auto& work = calls_.emplace_back(std::make_unique<ScopedWork>(this));
    // The store's file operations run to their end (an upload, a rename on
    // the host) and record their outcome in the store; leaving the page
    // drops only the report here.
    work->start(uncancellable([call] { return call(); }),
                [onDone] {
                    // onDone runs after a success and, below, after a failure too. The upload
                    // queue depends on this: a failed batch would otherwise leave uploading_ set
                    // and the batches behind it waiting.
                    if (onDone)
                        onDone();
                },
                [this, onDone](const std::exception& error) {
                    presentError(userMessageOf(error));
                    if (onDone)
                        onDone();
                });
}

void LinuxFilesView::presentError(const QString& text)
{
    // Holds the text for operationError() until the alert's callback clears it.
    operationError_ = text;
    presentSingleAlert(this, errorAlert_, this, localized("文件操作失败"), text, QMessageBox::RejectRole,
                       [this] { operationError_.reset(); });
}

void LinuxFilesView::redrawApproval()
{
    const QList<LinuxFileUploadPreview> pending = workspace_.fileStore().fileUploadPreviews().value(server_.id);
    if (pending.isEmpty()) {
        if (approval_) {
            // The flag tells the rejected handler below that the page itself is closing the sheet,
            // so that no discard is sent to the store.
            closingApproval_ = true;
            approval_->accept();
            approval_->deleteLater();
            // deleteLater() destroys the sheet only later. Clearing the pointer now makes a redraw
            // before then build a new sheet instead of reusing the closed one.
            approval_.clear();
            closingApproval_ = false;
        }
        return;
    }
    // One preview is shown at a time. With two pending, the second takes over the same sheet at
    // the first redraw after the store has dropped the first.
    const LinuxFileUploadPreview preview = pending.constFirst();
    const bool busy = workspace_.fileStore().performingFileOperations().contains(server_.id);
    if (!approval_) {
        // The rejected handler is connected only when a sheet is created. Connecting it at each
        // redraw would send one discard per redraw when the sheet is dismissed.
        approval_ = new LinuxFileUploadApprovalView(this);
        LinuxFileUploadApprovalView* sheet = approval_;
        // Closed other than by its buttons: every pending preview goes.
        connect(sheet, &QDialog::rejected, this, [this] {
            if (closingApproval_)
                return;
            LinuxServerWorkspaceStore* store = &workspace_;
            run([store, id = server_.id]() { return store->fileStore().discardUploadPreview(id); });
        });
    }
    // Set again at each redraw because the actions hold a copy of the preview. They must act on
    // the same one that setContent() displays.
    approval_->setActions(
        [this, preview] {
            LinuxServerWorkspaceStore* store = &workspace_;
            run([store, preview, id = server_.id]() { return store->fileStore().cancelUploadPreview(preview, id); });
        },
        [this, preview] {
            LinuxServerWorkspaceStore* store = &workspace_;
            run([store, preview, server = server_]() { return store->fileStore().approveUpload(preview, server); },
                [this, target = preview.targetPath] {
                    revealPath_ = target;
                    revealUploaded();
                });
        });
    approval_->setContent(server_.name, preview, busy);
    // Redraws also come while the sheet is open, and those only refresh its content.
    if (!approval_->isVisible())
        approval_->open();
}

void LinuxFilesView::setDropTarget(bool target)
{
    isDropTarget_ = target;
    // Fitted to the page's present size each time, then raised above the page's other widgets when
    // shown.
    dropHighlight_->setGeometry(rect());
    dropHighlight_->setVisible(target);
    if (target)
        dropHighlight_->raise();
}

namespace {

QStringList localFiles(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    // URLs that aren't local files are left out: a drag with one local file and one web link
    // yields one path.
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

void LinuxFilesView::dragEnterEvent(QDragEnterEvent* event)
{
    if (localFiles(event->mimeData()).isEmpty())
        return event->ignore();
    event->acceptProposedAction();
    setDropTarget(true);
}

void LinuxFilesView::dragMoveEvent(QDragMoveEvent* event)
{
    // Qt asks again as the pointer moves, so the same test is repeated here to keep the drop
    // allowed.
    if (localFiles(event->mimeData()).isEmpty())
        return event->ignore();
    event->acceptProposedAction();
}

void LinuxFilesView::dragLeaveEvent(QDragLeaveEvent* event)
{
    setDropTarget(false);
    QWidget::dragLeaveEvent(event);
}

void LinuxFilesView::dropEvent(QDropEvent* event)
{
    // A drop isn't followed by a leave event, so the highlight has to be removed here.
    setDropTarget(false);
    if (dropLocalFiles(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

bool LinuxFilesView::dropLocalFiles(const QMimeData* data)
{
    const QStringList paths = localFiles(data);
    if (paths.isEmpty())
        return false;
    // Files dropped together go up in one call, one after another.
    uploadFiles(paths);
    // True means that the files were taken into the queue, not that they have been uploaded.
    return true;
}

} // namespace tw
