#include "linux/views/LinuxFilePanels.h"

#include "foundation/AppLanguage.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

namespace tw {

namespace {

// A panel over `parent`, deleted when closed (and with its parent).
QFileDialog* openPanel(QWidget* parent, const QString& title, QFileDialog::AcceptMode mode,
                       QFileDialog::FileMode files, const QString& acceptText)
{
    auto* panel = new QFileDialog(parent, title);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAcceptMode(mode);
    panel->setFileMode(files);
    panel->setLabelText(QFileDialog::Accept, acceptText);
    return panel;
}

} // namespace

void chooseDownloadDestination(QWidget* parent, const LinuxRemoteFile& file, std::function<void(QString)> chosen)
{
    QFileDialog* panel = openPanel(parent, localized("下载 %@", {file.name}), QFileDialog::AcceptSave,
                                   QFileDialog::AnyFile, localized("下载"));
    panel->selectFile(file.name);
    QObject::connect(panel, &QFileDialog::accepted, parent, [panel, chosen = std::move(chosen)] {
        const QStringList files = panel->selectedFiles();
        if (!files.isEmpty())
            chosen(files.constFirst());
    });
    panel->open();
}

void chooseUploadFiles(QWidget* parent, std::function<void(QStringList)> chosen)
{
    QFileDialog* panel = openPanel(parent, localized("上传到远程服务器"), QFileDialog::AcceptOpen,
                                   QFileDialog::ExistingFiles, localized("上传"));
    QObject::connect(panel, &QFileDialog::accepted, parent, [panel, chosen = std::move(chosen)] {
        const QStringList files = panel->selectedFiles();
        if (!files.isEmpty())
            chosen(files);
    });
    panel->open();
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
