#pragma once

// The two local file panels of the remote file pages: where a download
// goes and which local files an upload sends. Both are modal and return
// nothing when the user cancels.

#include "linux/LinuxRemoteFile.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace tw {

// The save panel "下载 <name>" with the entry's name filled in.
std::optional<QString> chooseDownloadDestination(QWidget* parent, const LinuxRemoteFile& file);
// The open panel "上传到远程服务器": files only, several at once.
QStringList chooseUploadFiles(QWidget* parent);

// The window-modal "重命名" sheet over `parent`, filled with `name`, which
// follows what is typed (and is emptied on cancel); "保存" hands the typed
// name to `confirm`. The dialog deletes itself when closed.
void openRenameDialog(QWidget* parent, QString& name, std::function<void(const QString&)> confirm);

// The panels a file page uses; tests put their own in.
struct LinuxFilePanels {
    std::function<std::optional<QString>(QWidget*, const LinuxRemoteFile&)> downloadDestination =
        chooseDownloadDestination;
    std::function<QStringList(QWidget*)> uploadFiles = chooseUploadFiles;
};

} // namespace tw
