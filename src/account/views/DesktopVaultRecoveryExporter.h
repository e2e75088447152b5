#pragma once

// The save dialog of one prepared recovery file: opened as soon as it is
// made, with the default name "Tarnwick-Recovery.json" and the JSON type.
// The chosen file is written on a worker, owner read and write only, by
// the recovery document's atomic save; then the coordinator hears whether
// the attempt was saved, and the window that this attempt ended. A
// cancelled dialog or a failed write is "not saved". Going away (the window
// lost focus or closed) drops both reports; a write already begun still
// ends on its worker, and the attempt it belonged to is gone by then.

#include "account/DesktopVaultCoordinator.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "foundation/ScopedWork.h"

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>

class QWidget;

namespace tw {


// One attempt to save the recovery file: the coordinator's export ID when
// it was made and the document.
struct DesktopVaultRecoveryExportAttempt {
    QUuid id;
    DesktopVaultRecoveryDocument document;
};

class DesktopVaultRecoveryExporter : public QObject {
    Q_OBJECT
public:
    static constexpr const char* defaultFileName = "Tarnwick-Recovery.json";

    DesktopVaultRecoveryExporter(DesktopVaultRecoveryExportAttempt attempt, DesktopVaultCoordinator& model,
                                 std::function<void(QUuid)> onFinished, QWidget* window);
    ~DesktopVaultRecoveryExporter() override;

    const QUuid& id() const { return attempt_.id; }
    // The dialog while it is open; none once it was answered.
    QFileDialog* dialog() const { return dialog_; }
    bool isWriting() const { return write_.isRunning(); }

private:
    void save(const QString& path);
    void finish(bool saved);

    DesktopVaultRecoveryExportAttempt attempt_;
    QPointer<DesktopVaultCoordinator> model_;
    std::function<void(QUuid)> onFinished_;
    QPointer<QFileDialog> dialog_;
    bool finished_ = false;
    ScopedWork write_{this};
};

} // namespace tw
