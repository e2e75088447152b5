#pragma once

// The three panes of a guest's detail that change the guest: the hardware
// editor (vCPU and memory), the snapshot pane (create, roll back, delete)
// and the backup pane. Each hands its work to the cluster store in a task no
// view owns and shows no progress of its own; the store reports the outcome
// (its operation message, the server's error line, the activity log). A
// pane is made anew each time its section opens, so its state starts fresh.

#include "foundation/KeyedListModel.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/views/PVEInstancePresentation.h"

#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QToolButton;

namespace tw {

class PVEClusterStore;
class TWPillButton;

// A window-modal confirmation over `parent`: `title` as its heading (always
// shown), the confirming button when `confirmTitle` is given (destructive or
// plain) and "取消". `confirmed` runs when the confirming button was pressed;
// `dismissed` runs after every close, whichever way.
QMessageBox* openPVEConfirmation(QWidget* parent, const QString& objectName, const QString& title,
                                 const QString& message, std::optional<QString> confirmTitle, bool destructive,
                                 std::function<void()> confirmed, std::function<void()> dismissed);

// A number with "−" and "+" that steps within a range; a value set from
// outside may lie beyond it (stepping then brings it into the range).
class PVEStepper : public QWidget {
    Q_OBJECT
public:
    PVEStepper(qint64 minimum, qint64 maximum, qint64 step, QString suffix, QWidget* parent = nullptr);
    qint64 value() const { return value_; }
    void setValue(qint64 value);
    void stepBy(int steps);
    QString text() const;

Q_SIGNALS:
    void valueChanged(qint64 value);

private:
    void update();

    qint64 minimum_;
    qint64 maximum_;
    qint64 step_;
    QString suffix_;
    qint64 value_ = 0;
    QLabel* label_ = nullptr;
    QToolButton* down_ = nullptr;
    QToolButton* up_ = nullptr;
};

class PVEHardwareEditor : public QWidget {
    Q_OBJECT
public:
    PVEHardwareEditor(PVEInstanceSummary instance, ManagedServer server, PVEClusterStore& clusterStore,
                      QWidget* parent = nullptr);

    // Another guest starts the editor's values afresh; the same guest (new
    // figures) only redraws the captions and the save rule.
    void setInstance(PVEInstanceSummary instance, ManagedServer server);

    const PVEHardwareEditorValues& values() const { return values_; }
    PVEStepper* coresStepper() const { return cores_; }
    PVEStepper* memoryStepper() const { return memory_; }
    TWPillButton* saveButton() const { return save_; }
    QLabel* bootLine() const { return boot_; }
    QLabel* diskLine() const { return disk_; }
    QLabel* incompleteNote() const { return incomplete_; }

    // Submits the current values (every press once more).
    void saveHardware();

private:
    std::optional<VMConfig> configuration() const;
    void synchronize();
    void redraw();

    PVEInstanceSummary instance_;
    ManagedServer server_;
    PVEClusterStore& clusterStore_;
    PVEHardwareEditorValues values_;
    PVEStepper* cores_ = nullptr;
    PVEStepper* memory_ = nullptr;
    QLabel* boot_ = nullptr;
    QLabel* disk_ = nullptr;
    TWPillButton* save_ = nullptr;
    QLabel* incomplete_ = nullptr;
};

// The snapshots of the cached detail, keyed by name, in the detail's order.
class PVESnapshotListModel final : public KeyedListModel<SnapshotInfo, QString> {
public:
    enum Role { descriptionRole = Qt::UserRole + 1 };
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QString keyOf(const SnapshotInfo& snapshot) const override { return snapshot.name; }
};

// A row: the name (callout, medium), the description below it when there is
// one, and the "ellipsis.circle" menu mark at the trailing end.
class PVESnapshotRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the menu mark of a row drawn in `rowRect` is.
    static QRect menuRect(const QRect& rowRect);
};

class PVESnapshotPane : public QWidget {
    Q_OBJECT
public:
    PVESnapshotPane(PVEInstanceSummary instance, ManagedServer server, PVEClusterStore& clusterStore,
                    QWidget* parent = nullptr);

    void setInstance(PVEInstanceSummary instance, ManagedServer server);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* descriptionField() const { return description_; }
    TWPillButton* createButton() const { return create_; }
    QLabel* emptyNote() const { return empty_; }
    // Why the snapshots could not be read, and "重试", which reads the
    // guest's detail again; hidden while the last read succeeded.
    QLabel* failureNote() const { return failure_; }
    TWPillButton* retryButton() const { return retry_; }
    QListView* list() const { return list_; }
    PVESnapshotListModel* model() const { return model_; }
    const std::optional<SnapshotInfo>& pendingRollback() const { return pendingRollback_; }
    const std::optional<SnapshotInfo>& pendingDelete() const { return pendingDelete_; }
    QMessageBox* rollbackDialog() const { return rollbackDialog_; }
    QMessageBox* deleteDialog() const { return deleteDialog_; }

    // The row menu of a snapshot: "回滚到此快照", a divider, "删除快照".
    QMenu* makeRowMenu(const SnapshotInfo& snapshot, QWidget* parent);
    // The menu entries: a snapshot waits for its confirmation.
    void requestRollback(const SnapshotInfo& snapshot);
    void requestDelete(const SnapshotInfo& snapshot);
    // "创建快照": nothing for a blank name; otherwise the name and the
    // description as typed.
    void submitSnapshot();
    // The confirmations' destructive buttons: submit, then clear the pending
    // snapshot at once.
    void performRollback(const SnapshotInfo& snapshot);
    void performDelete(const SnapshotInfo& snapshot);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redraw();
    void showRollbackDialog();
    void showDeleteDialog();

    PVEInstanceSummary instance_;
    ManagedServer server_;
    PVEClusterStore& clusterStore_;
    std::optional<SnapshotInfo> pendingRollback_;
    std::optional<SnapshotInfo> pendingDelete_;
    QLineEdit* name_ = nullptr;
    QLineEdit* description_ = nullptr;
    TWPillButton* create_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* failureRow_ = nullptr;
    QLabel* failure_ = nullptr;
    TWPillButton* retry_ = nullptr;
    QListView* list_ = nullptr;
    PVESnapshotListModel* model_ = nullptr;
    QPointer<QMessageBox> rollbackDialog_;
    QPointer<QMessageBox> deleteDialog_;
};

class PVEBackupPane : public QWidget {
    Q_OBJECT
public:
    PVEBackupPane(PVEInstanceSummary instance, ManagedServer server, PVEClusterStore& clusterStore,
                  QWidget* parent = nullptr);

    void setInstance(PVEInstanceSummary instance, ManagedServer server);

    QLineEdit* storageField() const { return storage_; }
    TWPillButton* startButton() const { return start_; }
    // "开始备份": the storage as typed.
    void submitBackup();

private:
    PVEInstanceSummary instance_;
    ManagedServer server_;
    PVEClusterStore& clusterStore_;
    QLineEdit* storage_ = nullptr;
    TWPillButton* start_ = nullptr;
};

} // namespace tw
