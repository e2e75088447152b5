#pragma once

// The journal sheet of one systemd unit: its last 200 lines as the
// workspace store holds them, searchable, numbered by their place in the
// journal, copyable. The view keeps no journal of its own: the lines, the
// error and the loading mark live in the store under the service key, so a
// read outlives the sheet and every presentation for the unit starts from
// what the store has while it reads afresh.

#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/views/LinuxServicePresentation.h"

#include <QDialog>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QToolButton;

namespace tw {

class ContentUnavailableView;
class DesktopBackgroundLoadingView;
class LinuxMonitoringCoordinator;
class LinuxServerWorkspaceStore;
class ServiceJournalModel;
class StyledLabel;

class LinuxServiceLogsView : public QWidget {
    Q_OBJECT
public:
    LinuxServiceLogsView(ManagedServer server, QString unit, LinuxServerWorkspaceStore& workspace,
                         LinuxMonitoringCoordinator& coordinator, QWidget* parent = nullptr);
    ~LinuxServiceLogsView() override;

    LinuxInspectorSelection serviceKey() const;
    QList<ServiceJournalLine> visibleLines() const;
    ServiceJournalContent content() const;
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);

    // Reads the journal in a task of its own that outlives the sheet.
    void refreshJournal();
    // Puts the visible lines on the clipboard.
    void copyVisibleLines();

    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* copyButton() const { return copy_; }
    QLabel* fetchedAtLabel() const;

Q_SIGNALS:
    // "完成" was pressed.
    void doneRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The journal read bound to the view.
    void loadJournal();
    void redraw();
    void updateIcons();

    ManagedServer server_;
    QString unit_;
    LinuxServerWorkspaceStore& workspace_;
    LinuxMonitoringCoordinator& coordinator_;
    QString searchText_;

    QLineEdit* search_ = nullptr;
    StyledLabel* fetchedAt_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* copy_ = nullptr;
    QToolButton* done_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    DesktopBackgroundLoadingView* loading_ = nullptr;
    QWidget* failure_ = nullptr;
    StyledLabel* failureTitle_ = nullptr;
    StyledLabel* failureDetail_ = nullptr;
    StyledLabel* failureHint_ = nullptr;
    QListView* list_ = nullptr;
    ServiceJournalModel* model_ = nullptr;
    QWidget* emptyHolder_ = nullptr;
    ContentUnavailableView* empty_ = nullptr;
    bool loadStarted_ = false;
    ScopedWork load_{this};
};

// The window-modal sheet around the journal view (at least 780 × 520,
// 920 × 620 at first); Escape and "完成" close it, `closed` runs then.
QDialog* presentServiceLogsSheet(QWidget* parent, const ManagedServer& server, const QString& unit,
                                 LinuxServerWorkspaceStore& workspace, LinuxMonitoringCoordinator& coordinator,
                                 std::function<void()> closed);

} // namespace tw
