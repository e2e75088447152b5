#include "linux/views/LinuxFilePanels.h"

#include "foundation/AppLanguage.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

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

void openRenameDialog(QWidget* parent, QString& name, std::function<void(const QString&)> confirm)
{
    auto* dialog = new QInputDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("renameDialog"));
    dialog->setWindowTitle(localized("重命名"));
    dialog->setLabelText(QString());
    dialog->setTextValue(name);
    dialog->setOkButtonText(localized("保存"));
    dialog->setCancelButtonText(localized("取消"));
    if (auto* field = dialog->findChild<QLineEdit*>())
        field->setPlaceholderText(localized("新名称"));
    // `name` is a member of `parent`, which owns the dialog.
    QString* typed = &name;
    QObject::connect(dialog, &QInputDialog::textValueChanged, parent, [typed](const QString& text) { *typed = text; });
    QObject::connect(dialog, &QInputDialog::accepted, parent,
                     [dialog, confirm = std::move(confirm)] { confirm(dialog->textValue()); });
    QObject::connect(dialog, &QInputDialog::rejected, parent, [typed] { typed->clear(); });
    dialog->open();
}

} // namespace tw
