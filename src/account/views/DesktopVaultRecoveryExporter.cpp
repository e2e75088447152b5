#include "account/views/DesktopVaultRecoveryExporter.h"

#include "account/DesktopVaultCoordinator.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"

#include <QFileDialog>
#include <QStandardPaths>

namespace tw {

DesktopVaultRecoveryExporter::DesktopVaultRecoveryExporter(DesktopVaultRecoveryExportAttempt attempt,
                                                           DesktopVaultCoordinator& model,
                                                           std::function<void(QUuid)> onFinished, QWidget* window)
    : QObject(window), attempt_(std::move(attempt)), model_(&model), onFinished_(std::move(onFinished))
{
    auto* dialog = new QFileDialog(window, localized("保存恢复包"));
    dialog->setObjectName(QStringLiteral("vault.exportPanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(localized("JSON 文件 (*.json)"));
    dialog->setDefaultSuffix(QStringLiteral("json"));
    // The program's own dialog: the same on every desktop, and one that the
    // window can close when it stops being active.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog->selectFile(QString::fromLatin1(defaultFileName));
    dialog->setWindowModality(Qt::WindowModal);
    dialog_ = dialog;
    connect(dialog, &QFileDialog::fileSelected, this, &DesktopVaultRecoveryExporter::save);
    connect(dialog, &QDialog::rejected, this, [this] { finish(false); });
    dialog->open();
}

DesktopVaultRecoveryExporter::~DesktopVaultRecoveryExporter()
{
    // Taken away: nothing is reported any more.
    finished_ = true;
    if (dialog_) {
        disconnect(dialog_, nullptr, this, nullptr);
        dialog_->close();
    }
}

void DesktopVaultRecoveryExporter::save(const QString& path)
{
    if (path.isEmpty()) {
        finish(false);
        return;
    }
    // A write once begun runs to its end: a half-stopped save would leave a
    // temporary beside the user's file.
    write_.start(uncancellable([document = attempt_.document, path] {
                     auto writing = [document, path] { document.write(path); };
                     return runOnWorker(std::move(writing));
                 }),
                 [this] { finish(true); }, [this](const std::exception&) { finish(false); });
}

void DesktopVaultRecoveryExporter::finish(bool saved)
{
    if (finished_)
        return;
    finished_ = true;
    if (model_)
        model_->finishRecoveryExport(attempt_.id, saved);
    if (onFinished_)
        onFinished_(attempt_.id);
}

} // namespace tw
