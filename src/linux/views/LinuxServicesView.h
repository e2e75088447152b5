#pragma once

// The services page of one Linux server: the systemd service units as the
// workspace store last read them, with the capability badge and four
// figures, a filter, a search and a sortable table. Selecting a unit makes
// it the inspector's selection; a row's menu opens the inspector or the
// journal sheet and starts, restarts, stops, enables or disables the unit
// (restart, stop and disable ask first). The page reads no host itself:
// the coordinator refreshes the list while the page is shown, and actions
// run through the coordinator and the store.

#include "inventory/ManagedServer.h"
#include "linux/views/LinuxServicePresentation.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>

class QGridLayout;
class QLineEdit;
class QListView;
class QMenu;
class QMessageBox;
class QToolButton;

namespace tw {

class LinuxServiceListModel;
class LinuxServiceTableHeader;
class ServiceCapsule;
class TWModuleHeader;
class StyledLabel;
class TurnCoalescer;
class TWContainer;
class TWSegmented;
class TWValueText;

// An action picked for a unit, waiting for confirmation.
struct ServiceActionRequest {
    LinuxServiceUnit service;
    LinuxServiceAction action = LinuxServiceAction::start;

    // "<unit>-<action>".
    QString id() const { return service.name + QLatin1Char('-') + linuxServiceActionRawValue(action); }
};

class LinuxServicesView : public QWidget, public LinuxSearchableModuleView, public LinuxServerRecordView {
    Q_OBJECT
public:
    LinuxServicesView(ManagedServer server, LinuxServerWorkspaceStore& workspace,
                      LinuxMonitoringCoordinator& coordinator, QWidget* parent = nullptr);
    ~LinuxServicesView() override;

    void focusSearch() override;
    // The subtitle's name and the reachability behind the content state
    // follow the record.
    void setServer(const ManagedServer& server) override;

    // The derived values.
    QList<LinuxServiceUnit> services() const;
    QList<LinuxServiceUnit> visibleServices() const;
    std::optional<LinuxServiceUnit> selectedService() const;
    ServiceListSummary summary() const;
    ServiceContentState contentState() const;

    // The page's state.
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    LinuxServiceFilter filter() const { return filter_; }
    void setFilter(LinuxServiceFilter filter);
    const std::optional<QString>& tableSelection() const { return tableSelection_; }
    void setTableSelection(std::optional<QString> name);
    const QList<LinuxServiceSortKey>& sortOrder() const { return sortOrder_; }
    void setSortOrder(QList<LinuxServiceSortKey> order);
    const std::optional<ServiceActionRequest>& pendingAction() const { return pendingAction_; }
    const std::optional<QString>& logsRequest() const { return logsRequest_; }
    const std::optional<QString>& actionError() const { return actionError_; }

    // The row menu for the handed-over unit names (empty for none, or a name
    // that is not listed); the caller owns it.
    QMenu* rowMenu(const QStringList& names, QWidget* parent = nullptr);
    // Double-click or Return on rows.
    void openRows(const QStringList& names);
    void request(LinuxServiceAction action, const LinuxServiceUnit& unit);
    void perform(const ServiceActionRequest& request);
    void refresh();
    void showDetails(const LinuxServiceUnit& unit);
    void showJournal(const LinuxServiceUnit& unit);
    void showJournalOfSelection();
    void toggleInspector();
    void clearSearch();

    // What tests and the bench reach.
    QListView* table() const { return table_; }
    LinuxServiceListModel* model() const { return model_; }
    QToolButton* refreshButton() const { return refreshButton_; }
    QToolButton* journalButton() const { return journalButton_; }
    QToolButton* inspectorButton() const { return inspectorButton_; }
    QLineEdit* searchField() const { return search_; }
    ServiceCapsule* badge() const { return badge_; }
    ServiceCapsule* countCapsule() const { return count_; }
    QWidget* contentStateView() const { return stateHolder_; }
    StyledLabel* staleBanner() const { return banner_; }
    StyledLabel* lastSampleLabel() const { return lastSampleTitle_; }
    StyledLabel* lastSampleTime() const { return lastSample_; }
    QStringList headerValues() const;
    const QList<TWValueText*>& headerFigures() const { return metricValues_; }
    // Applies the store's state now (otherwise once per event-loop turn).
    void flushUpdates();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString subtitleText() const;
    // The server's last reachability outcome (runtime store).
    std::optional<bool> lastReachable() const;
    void buildHeader(QWidget* card);
    void buildList(QWidget* card);
    void arrangeHeader(bool wide);
    void scheduleUpdate();
    void applyStore();
    void applyRows();
    void applyContentState();
    void applySelectionToTable();
    void onServicesChanged();
    void onTableSelectionChanged();
    void updateIcons();
    void showActionError(QString text);
    void showContextMenu(const QPoint& at);

    ManagedServer server_;
    LinuxServerWorkspaceStore& workspace_;
    LinuxMonitoringCoordinator& coordinator_;

    QString searchText_;
    LinuxServiceFilter filter_ = LinuxServiceFilter::all;
    std::optional<QString> tableSelection_;
    QList<LinuxServiceSortKey> sortOrder_{LinuxServiceSortKey{}};
    std::optional<ServiceActionRequest> pendingAction_;
    std::optional<QString> logsRequest_;
    std::optional<QString> actionError_;

    QList<LinuxServiceUnit> shownServices_;
    bool hasShownServices_ = false;
    bool syncingSelection_ = false;
    ServiceContentState shownState_;
    bool hasShownState_ = false;

    // The cards leave their shadows to the page: their content repaints
    // with every refresh.
    QList<QPointer<TWContainer>> cards_;
    TWModuleHeader* pageHeader_ = nullptr;
    QWidget* titleBlock_ = nullptr;
    QWidget* metricsRow_ = nullptr;
    QWidget* sampleBlock_ = nullptr;
    QWidget* buttons_ = nullptr;
    ServiceCapsule* badge_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    QList<TWValueText*> metricValues_;
    StyledLabel* lastSampleTitle_ = nullptr;
    StyledLabel* lastSample_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QToolButton* journalButton_ = nullptr;
    QToolButton* inspectorButton_ = nullptr;
    StyledLabel* banner_ = nullptr;
    ServiceCapsule* count_ = nullptr;
    QLineEdit* search_ = nullptr;
    TWSegmented* filterControl_ = nullptr;
    LinuxServiceTableHeader* header_ = nullptr;
    QListView* table_ = nullptr;
    LinuxServiceListModel* model_ = nullptr;
    QWidget* tableArea_ = nullptr;
    QWidget* stateHolder_ = nullptr;

    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> errorAlert_;
    QPointer<QWidget> logsSheet_;
    std::unique_ptr<TurnCoalescer> updates_;
};

} // namespace tw
