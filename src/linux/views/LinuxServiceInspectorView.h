#pragma once

// The inspector of one systemd unit on one Linux server: its runtime state,
// unit-file state, description and six systemd properties, the actions on
// it (start, restart, stop, the boot setting) and its journal sheet. It
// shows the store's detail of the unit, else the unit as last listed; the
// detail read is bound to the view, actions are not.

#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/views/LinuxServicePresentation.h"

#include <QPointer>
#include <QScrollArea>

#include <optional>

class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tw {

class ContentUnavailableView;
class LinuxMonitoringCoordinator;
class LinuxServerWorkspaceStore;
class ServiceCapsule;
class ServiceStateLabel;
class StyledLabel;
class TWTintedSymbol;

class LinuxServiceInspectorView : public QScrollArea {
    Q_OBJECT
public:
    LinuxServiceInspectorView(ManagedServer server, QString unit, LinuxServerWorkspaceStore& workspace,
                              LinuxMonitoringCoordinator& coordinator, QWidget* parent = nullptr);
    ~LinuxServiceInspectorView() override;

    LinuxInspectorSelection serviceKey() const;
    // The detail, else the listed unit, else none.
    std::optional<LinuxServiceUnit> shownUnit() const;
    bool isBusy() const;
    ServiceActionAvailability availability() const;

    // Asks first for restart, stop and disable; runs start and enable.
    void request(LinuxServiceAction action);
    const std::optional<LinuxServiceAction>& pendingAction() const { return pendingAction_; }
    const std::optional<QString>& actionError() const { return actionError_; }
    bool isShowingLogs() const { return logsSheet_ != nullptr; }
    void showLogs();

    QPushButton* startButton() const { return start_; }
    QPushButton* restartButton() const { return restart_; }
    QPushButton* stopButton() const { return stop_; }
    QToolButton* bootButton() const { return boot_; }
    QAction* enableAction() const { return enable_; }
    QAction* disableAction() const { return disable_; }
    QPushButton* logsButton() const { return logs_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void redraw();
    void updateIcons();
    void loadDetail();
    void perform(LinuxServiceAction action);
    void showActionError(QString text);

    ManagedServer server_;
    QString unit_;
    LinuxServerWorkspaceStore& workspace_;
    LinuxMonitoringCoordinator& coordinator_;
    std::optional<LinuxServiceAction> pendingAction_;
    std::optional<QString> actionError_;
    bool showTechnicalDetail_ = false;

    TWTintedSymbol* icon_ = nullptr;
    StyledLabel* title_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    QLabel* busy_ = nullptr;
    ContentUnavailableView* gone_ = nullptr;
    QWidget* sections_ = nullptr;
    ServiceStateLabel* state_ = nullptr;
    ServiceCapsule* fileBadge_ = nullptr;
    StyledLabel* description_ = nullptr;
    QList<StyledLabel*> values_;
    QPushButton* start_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* stop_ = nullptr;
    QToolButton* boot_ = nullptr;
    QMenu* bootMenu_ = nullptr;
    QAction* enable_ = nullptr;
    QAction* disable_ = nullptr;
    QPushButton* logs_ = nullptr;
    QWidget* detailStatus_ = nullptr;
    StyledLabel* detailMessage_ = nullptr;
    StyledLabel* detailHint_ = nullptr;
    QToolButton* technicalToggle_ = nullptr;
    StyledLabel* technicalText_ = nullptr;

    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> errorAlert_;
    QPointer<QWidget> logsSheet_;
    ScopedWork detail_{this};
};

} // namespace tw
