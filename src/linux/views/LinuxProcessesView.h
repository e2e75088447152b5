#pragma once

// The processes page of a Linux server: totals, a filterable, searchable,
// sortable table of the server's latest process list, the table selection
// tied to the inspector, and SIGTERM / SIGKILL behind their confirmations.
// It keeps no process data: everything comes from the workspace store, and
// refreshes and signals go through the monitoring coordinator.

#include "linux/views/LinuxProcessPresentation.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace tw {

class TWModuleHeader;
class TWSearchField;
class TWStatePill;
class LinuxProcessTableModel;
class ServiceCapsule;
class TWSegmented;
class TWValueText;

class LinuxProcessesView final : public QWidget, public LinuxSearchableModuleView {
    Q_OBJECT
public:
    struct PendingAction {
        LinuxProcess process;
        LinuxProcessActionKind kind;
        // "812-forceWarning".
        QString id() const;
    };

    LinuxProcessesView(const LinuxModuleViewContext& context, QWidget* parent = nullptr);
    ~LinuxProcessesView() override;

    void focusSearch() override;

    // View state, for the page's own use and for tests.
    LinuxProcessContentState contentState() const;
    std::optional<std::int32_t> tableSelection() const { return tableSelection_; }
    const std::optional<PendingAction>& pendingAction() const { return pendingAction_; }
    const std::optional<QString>& actionError() const { return actionError_; }
    LinuxProcessTableModel& model() const { return *model_; }
    // The table (made now when the page has not shown rows yet).
    QTableView* table() const { return const_cast<LinuxProcessesView*>(this)->ensureTable(); }
    QLineEdit* searchField() const { return search_; }
    TWSearchField* searchBox() const { return searchBox_; }
    TWSegmented* filterPicker() const { return filterPicker_; }
    QToolButton* terminateButton() const { return terminateButton_; }
    QToolButton* refreshButton() const { return refreshButton_; }
    QToolButton* inspectorButton() const { return inspectorButton_; }
    QWidget* stateView() const;
    // The alert up now (a confirmation or the error), if any.
    QMessageBox* alert() const { return alert_; }
    // The header's values, in order: total, running, CPU, memory.
    QStringList headerValues() const;
    // Whether the header is one row (else the metrics sit below the title).
    bool headerIsWide() const;
    QWidget* headerMetrics() const { return metricsRow_; }

    void setFilter(LinuxProcessFilter filter);
    void setSearchText(const QString& text);
    void sortByColumn(LinuxProcessColumn column);
    // A row chosen in the table (or none).
    void selectProcess(std::optional<std::int32_t> pid);
    // The row's context menu for a PID (empty when the PID is not listed).
    QMenu* makeContextMenu(std::int32_t pid, QWidget* parent);
    // Asks for a confirmation.
    void askFor(const LinuxProcess& process, LinuxProcessActionKind kind);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QUuid serverID() const { return context_.server.id; }
    const QList<LinuxProcess>& serverProcesses() const;
    std::optional<LinuxProcess> listedProcess(std::int32_t pid) const;
    std::optional<bool> lastReachable() const;
    void processesChanged(int field);
    void listChanged();
    void reconcileSelection();
    void updateHeader();
    void updateContent();
    void updateButtons();
    void startRefresh();
    void presentPending();
    void confirmPending(const PendingAction& action);
    void presentError();
    void syncTableSelection();
    void arrangeHeader(bool wide);
    QTableView* ensureTable();

    LinuxModuleViewContext context_;
    LinuxProcessTableModel* model_ = nullptr;
    std::optional<std::int32_t> tableSelection_;
    std::optional<PendingAction> pendingAction_;
    std::optional<QString> actionError_;
    QList<LinuxProcess> shownList_;
    bool syncingSelection_ = false;

    TWStatePill* statusPill_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QList<TWValueText*> metricValues_;
    TWModuleHeader* header_ = nullptr;
    QWidget* titleBlock_ = nullptr;
    QWidget* metricsRow_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QLabel* updatedAt_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QToolButton* terminateButton_ = nullptr;
    QToolButton* inspectorButton_ = nullptr;
    ServiceCapsule* countLabel_ = nullptr;
    TWSearchField* searchBox_ = nullptr;
    QLineEdit* search_ = nullptr;
    TWSegmented* filterPicker_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QTableView* table_ = nullptr;
    QWidget* state_ = nullptr;
    std::optional<LinuxProcessContentState> shownState_;
    QPointer<QMessageBox> alert_;
};

} // namespace tw
