#pragma once

// The page of the overview route: joins the live stores to the fleet
// overview. Any change of a store it reads schedules one redraw (changes in
// the same turn of the event loop share it): the sources are read afresh,
// judged against the fixed 90 % thresholds and handed to the page. Changes
// that keep coming turn after turn (a start-up reaching a large fleet) are
// drawn at most once per redraw interval, the last of them always; a hidden
// view draws nothing until it is shown again. Above the
// page it shows the assistant's pending work when there is any. It starts no
// work of its own; refreshing, adding a server, sidebar actions, navigation
// and opening a task leave through signals.

#include "ai/AIOpsTaskStatus.h"
#include "design/views/TWWidget.h"
#include "shell/NavigationRoute.h"
#include "shell/overview/OverviewStoreSources.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QSet>
#include <QUuid>

#include <functional>

class QLabel;
class QTimer;

namespace tw {

class InfrastructureActivityStore;
class InfrastructureOverviewPage;
class TWPillButton;

struct OverviewViewContext {
    OverviewStores stores;
    const InfrastructureActivityStore* activity = nullptr;
};

class OverviewView : public TWWidget {
    Q_OBJECT
public:
    explicit OverviewView(OverviewViewContext context, QWidget* parent = nullptr);

    InfrastructureOverviewPage* page() const { return page_; }
    QWidget* pendingWorkStrip() const { return strip_; }
    // The directory's notice about saved records it could not read.
    QLabel* directoryNotice() const { return notice_; }
    TWPillButton* approvalsButton() const { return approvals_; }
    QList<QAbstractButton*> taskRows() const { return taskRows_; }

    // The assistant's operation tasks and the approvals that wait.
    void setPendingWork(QList<AIOpsTaskSummary> tasks, int pendingApprovalCount);
    // Linux servers linked to a Proxmox guest: left out of the fleet totals.
    void setGuestSSHServerIDs(QSet<QUuid> ids);
    // Whether task rows can be opened.
    void setTasksOpenable(bool openable);

    // Reads the stores and draws now (a scheduled redraw does this).
    void redraw();
    // How many times the page was given new content.
    int redrawCount() const { return redraws_; }
    // The least time between two redraws for store changes; the first
    // change after a quiet spell is drawn on the next turn.
    static constexpr int defaultRedrawInterval = 100;
    void setRedrawInterval(int milliseconds) { redrawInterval_ = milliseconds; }

Q_SIGNALS:
    void refreshRequested();
    void addServerRequested();
    void actionRequested(const SidebarAction& action);
    void navigateRequested(const NavigationRoute& route);
    void openTaskRequested(const QUuid& sessionID);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void scheduleRedraw();
    void rebuildPendingWork();
    void updateNotice();

    OverviewViewContext context_;
    InfrastructureOverviewPage* page_ = nullptr;
    QWidget* strip_ = nullptr;
    QLabel* notice_ = nullptr;
    TWPillButton* approvals_ = nullptr;
    QList<QAbstractButton*> taskRows_;
    QList<AIOpsTaskSummary> tasks_;
    int pendingApprovals_ = 0;
    bool tasksOpenable_ = true;
    QSet<QUuid> guestSSHServerIDs_;
    QTimer* redrawTimer_ = nullptr;
    int redrawInterval_ = defaultRedrawInterval;
    // Whether the last redraw was for store changes (not for the view being
    // made or shown): the next one then keeps the interval.
    bool pacedByChanges_ = false;
    bool redrawForShow_ = false;
    int redraws_ = 0;
    // What the last redraw cost and when it ended: a redraw that took longer
    // than a frame sets the pace of the next (see scheduleRedraw).
    qint64 lastRedrawCost_ = 0;
    QElapsedTimer sinceRedraw_;
};

} // namespace tw
