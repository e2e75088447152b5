#include "linux/views/LinuxFilePanels.h"

#include "foundation/AppLanguage.h"

#include <QDir>
#include <QFileDialog>

namespace tw {

std::optional<QString> chooseDownloadDestination(QWidget* parent, const LinuxRemoteFile& file)
{
    QFileDialog panel(parent, localized("下载 %@", {file.name}));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setLabelText(QFileDialog::Accept, QStringLiteral("下载"));
    panel.selectFile(file.name);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return panel.selectedFiles().constFirst();
}

QStringList chooseUploadFiles(QWidget* parent)
{
    QFileDialog panel(parent, localized("上传到远程服务器"));
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setFileMode(QFileDialog::ExistingFiles);
    panel.setLabelText(QFileDialog::Accept, QStringLiteral("上传"));
    if (panel.exec() != QDialog::Accepted)
        return {};
    return panel.selectedFiles();
}

} // namespace tw
