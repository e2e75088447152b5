/*
 * Keeps the overview page in step with the stores. Store signals end in scheduleRedraw(), which
 * arms one single-shot timer; when that fires, redraw() reads the stores again and hands the page
 * one complete input. The error notice and the strip of pending work bypass the timer and change
 * at once, even while the view is hidden. redraw() records its cost and the time it ended, and
 * scheduleRedraw() spaces the next redraw by them, so the two depend on each other. Clicks in the
 * page and the strip leave as signals for the owner to act on.
 */
#include "shell/views/overview/OverviewView.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "pve/PVEClusterStore.h"
#include "shell/InfrastructureActivityStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/views/overview/InfrastructureOverviewPage.h"
#include "shell/views/overview/OverviewComponents.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <QVBoxLayout>

namespace tw {

namespace {

// A symbol on a tinted rounded square of 22 points.
class SymbolTile : public TWWidget {
public:
    SymbolTile(QString symbol, DynamicColor tint) : symbol_(std::move(symbol)), tint_(std::move(tint))
    {
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = resolve(tint_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(tint, 0.12));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        // The symbol's box is inset by 5 on each side: 5 + 12 + 5 fills the 22 points of the tile.
        SymbolImage::paint(painter, QRectF(5, 5, 12, 12), symbol_, tint);
    }

private:
    QString symbol_;
    DynamicColor tint_;
};

// One task: its goal on the left, its status on the right.
class TaskRow : public OverviewButton {
public:
    explicit TaskRow(AIOpsTaskSummary task) : task_(std::move(task))
    {
        setMinimumHeight(24);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The goal and status are painted rather than held in child labels, so the goal is set
        // here for assistive technology to read.
        setAccessibleName(task_.goal);
    }
    QSize sizeHint() const override { return {300, 24}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QFont f = TWFont::style(TextStyle::callout);
        painter.setFont(f);
        const QString status = title(task_.status);
        const QFontMetricsF metrics(f);
        const double statusWidth = metrics.horizontalAdvance(status) + 1;
        // The goal starts at 30, in line with the strip's heading (a 22 point tile plus 8
        // spacing), and ends 8 before the status. At width 300 with a statusWidth of 52 it gets
        // 300 - 30 - 52 - 8 = 210. A row too narrow for both gets 0 instead of a negative width.
        const QRectF goalRect(30, 0, std::max(0.0, width() - 30 - statusWidth - 8), height());
        painter.setPen(color(TW::ink()));
        painter.drawText(goalRect, Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(task_.goal, Qt::ElideRight, goalRect.width()));
        painter.setPen(color(TW::inkTertiary()));
        painter.drawText(QRectF(width() - statusWidth, 0, statusWidth, height()), Qt::AlignRight | Qt::AlignVCenter,
                         status);
    }

private:
    AIOpsTaskSummary task_;
};

} // namespace

OverviewView::OverviewView(OverviewViewContext context, QWidget* parent) : TWWidget(parent), context_(context)
{
    redrawTimer_ = new QTimer(this);
    redrawTimer_->setSingleShot(true);
    connect(redrawTimer_, &QTimer::timeout, this, [this] {
        // Hidden meanwhile: showing it again draws.
        if (!isVisible())
            return;
        // Read before the call, because redraw() clears redrawForShow_.
        const bool forShow = redrawForShow_;
        redraw();
        // Set after the call, because redraw() also clears this flag. A redraw caused by a store
        // change makes the next one wait out redrawInterval_; one caused by showing the view does
        // not.
        pacedByChanges_ = !forShow;
    });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    notice_ = new QLabel;
    notice_->setObjectName(QStringLiteral("directoryNotice"));
    notice_->setWordWrap(true);
    notice_->setContentsMargins(14, 10, 14, 10);
    notice_->hide();
    auto* noticeHost = new QWidget;
    auto* noticeMargins = new QVBoxLayout(noticeHost);
    noticeMargins->setContentsMargins(22, 12, 22, 0);
    // The layout makes noticeHost the label's parent, which updateNotice() relies on when it hides
    // the host through parentWidget().
    noticeMargins->addWidget(notice_);
    column->addWidget(noticeHost);
    page_ = new InfrastructureOverviewPage;
    column->addWidget(page_);
    connect(page_, &InfrastructureOverviewPage::refreshRequested, this, &OverviewView::refreshRequested);
    connect(page_, &InfrastructureOverviewPage::addServerRequested, this, &OverviewView::addServerRequested);
    connect(page_, &InfrastructureOverviewPage::actionRequested, this, &OverviewView::actionRequested);
    connect(page_, &InfrastructureOverviewPage::navigateRequested, this, &OverviewView::navigateRequested);

    const OverviewStores& stores = context_.stores;
    // Any of the stores may be null; its signals are then not connected and the rest still work.
    if (const auto* directory = stores.directory) {
        connect(directory, &ServerDirectoryStore::serversChanged, this, &OverviewView::scheduleRedraw);
        connect(directory, &ServerDirectoryStore::refreshingChanged, this, &OverviewView::scheduleRedraw);
        connect(directory, &ServerDirectoryStore::lastErrorChanged, this, &OverviewView::updateNotice);
        connect(&directory->runtime(), &ServerRuntimeStore::statusesChanged, this, &OverviewView::scheduleRedraw);
        connect(&directory->runtime(), &ServerRuntimeStore::statusChanged, this, &OverviewView::scheduleRedraw);
    }
    if (const auto* pve = stores.pve) {
        connect(pve, &PVEClusterStore::snapshotChanged, this, &OverviewView::scheduleRedraw);
        connect(pve, &PVEClusterStore::loadingChanged, this, &OverviewView::scheduleRedraw);
    }
    if (const auto* workspace = stores.linuxWorkspace) {
        // One signal reports changes of any field of this store, so the handler lets through only
        // the fields that should redraw the overview. A field newly shown there has to be added to
        // the test.
        connect(&workspace->processStore(), &LinuxProcessWorkspaceStore::fieldChanged, this,
                [this](LinuxProcessWorkspaceStore::Field field) {
                    using F = LinuxProcessWorkspaceStore::Field;
                    if (field == F::processes || field == F::processUpdatedAt || field == F::refreshingProcesses)
                        scheduleRedraw();
                });
        connect(&workspace->serviceStore(), &LinuxServiceWorkspaceStore::fieldChanged, this,
                [this](LinuxServiceWorkspaceStore::Field field) {
                    using F = LinuxServiceWorkspaceStore::Field;
                    if (field == F::services || field == F::serviceUpdatedAt || field == F::refreshingServices)
                        scheduleRedraw();
                });
        if (const auto* monitoring = workspace->monitoring()) {
            connect(monitoring, &LinuxMonitoringStore::metricsChanged, this, &OverviewView::scheduleRedraw);
            connect(monitoring, &LinuxMonitoringStore::connectionsChanged, this, &OverviewView::scheduleRedraw);
            connect(monitoring, &LinuxMonitoringStore::hostKeysChanged, this, &OverviewView::scheduleRedraw);
        }
    }
    if (const auto* docker = stores.docker)
        connect(docker, &DockerStore::snapshotChanged, this, &OverviewView::scheduleRedraw);
    if (const auto* activity = context_.activity)
        connect(activity, &InfrastructureActivityStore::activitiesChanged, this, &OverviewView::scheduleRedraw);
    rebuildPendingWork();
    updateNotice();
    // Called directly, since scheduleRedraw() returns early while the view is not yet visible. The
    // page thus has its input before the first show.
    redraw();
}

void OverviewView::updateNotice()
{
    const std::optional<QString> error =
        context_.stores.directory ? context_.stores.directory->lastError() : std::nullopt;
    // The host is hidden along with the label; otherwise its top margin of 12 would remain as an
    // empty gap above the page.
    notice_->parentWidget()->setVisible(error.has_value());
    notice_->setVisible(error.has_value());
    if (!error)
        return;
    notice_->setText(*error);
    // HexArgb keeps the 0.16 opacity in the colour's text; the default form of name() drops the
    // alpha and would give a solid background.
    notice_->setStyleSheet(QStringLiteral("QLabel { border-radius: 10px; background: %1; color: %2; }")
                               .arg(withOpacity(TW::warning().resolve(scheme()), 0.16).name(QColor::HexArgb),
                                    TW::ink().resolve(scheme()).name(QColor::HexArgb)));
}

// Compares and stores the list as given; pendingWorkTasks() is applied only when the rows are
// built.
void OverviewView::setPendingWork(QList<AIOpsTaskSummary> tasks, int pendingApprovalCount)
{
    // The stores change often (a draft typed in the assistant is a change
    // of its conversations); the strip is rebuilt only when what it shows
    // would differ.
    if (tasks == tasks_ && pendingApprovalCount == pendingApprovals_)
        return;
    tasks_ = std::move(tasks);
    pendingApprovals_ = pendingApprovalCount;
    rebuildPendingWork();
}

void OverviewView::setGuestSSHServerIDs(QSet<QUuid> ids)
{
    if (ids == guestSSHServerIDs_)
        return;
    guestSSHServerIDs_ = std::move(ids);
    scheduleRedraw();
}

// The flag is stored as well as applied, because rebuildPendingWork() creates new rows and enables
// them from it.
void OverviewView::setTasksOpenable(bool openable)
{
    tasksOpenable_ = openable;
    for (QAbstractButton* row : taskRows_)
        row->setEnabled(openable);
}

// A timer already running keeps its deadline: further changes join that redraw and cannot push it
// back.
void OverviewView::scheduleRedraw()
{
    // A hidden view is drawn when it is shown (see showEvent).
    if (!isVisible() || redrawTimer_->isActive())
        return;
    // A redraw reads every store afresh, at a cost that grows with the
    // fleet: store changes that keep coming turn after turn share one
    // redraw per interval. A large fleet makes a redraw cost more than a
    // frame; then the next one waits ten times that long after it (at most
    // a second), so that a stream of store changes (a refresh of a thousand
    // servers) cannot keep the window busy redrawing.
    qint64 wait = 0;
    if (sinceRedraw_.isValid()) {
        qint64 interval = pacedByChanges_ ? redrawInterval_ : 0;
        // A redraw of 16 ms or less leaves the interval alone. One of 40 ms raises it to at least
        // 400 ms, and one of 250 ms is capped at 1000, not 2500. This applies after a redraw for
        // showing too.
        if (lastRedrawCost_ > 16)
            interval = std::max<qint64>(interval, std::min<qint64>(1000, lastRedrawCost_ * 10));
        // Time already passed counts: with an interval of 400 and 150 ms since the last redraw,
        // 250 remain. The result is negative once the interval is over.
        wait = interval - sinceRedraw_.elapsed();
    }
    // Even a wait of 0 goes through the timer, so the redraw runs from the event loop and several
    // signals sent in one turn share it.
    redrawTimer_->start(std::chrono::milliseconds(std::max<qint64>(0, wait)));
}

void OverviewView::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    // The time judged against (Docker freshness, activity ages) is the time
    // of the draw; what changed while hidden is drawn now.
    redrawForShow_ = !redrawTimer_->isActive();
    // If the timer was still running from before the view was hidden, this call does nothing and
    // that redraw serves the show, counted as one caused by changes.
    scheduleRedraw();
}

void OverviewView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    TWCanvas::paintCanvas(painter, rect(), scheme(), reduceTransparency());
}

void OverviewView::redraw()
{
    // Drops a pending redraw, which this one makes needless.
    redrawTimer_->stop();
    redrawForShow_ = false;
    pacedByChanges_ = false;
    ++redraws_;
    QElapsedTimer cost;
    cost.start();
    // Taken once, so that the snapshot and the page judge ages against the same moment.
    const Date now = Date::now();
    OverviewSourceLists sources = makeOverviewSources(context_.stores);
    InfrastructureOverviewPageInput input;
    input.snapshot = InfrastructureOverviewSnapshot::make(sources.pve, sources.linux, guestSSHServerIDs_, now);
    input.pveInstancesByServerID = pveInstancesByServerID(sources.pve);
    if (context_.activity)
        input.activities = context_.activity->activities();
    input.isRefreshing = overviewIsRefreshing(context_.stores);
    input.now = now;
    page_->setInput(std::move(input));
    lastRedrawCost_ = cost.elapsed();
    // Started after the work, so the pause is counted from the end of a redraw and a slow one does
    // not use up its own interval.
    sinceRedraw_.start();
}

// Builds the strip anew from tasks_ and pendingApprovals_. Approvals alone give a heading with the
// button and no task rows; tasks alone give no button.
void OverviewView::rebuildPendingWork()
{
    // Deleting the strip deletes its button and rows and takes it out of the layout. The pointers
    // to them are cleared with it, or setTasksOpenable() would reach deleted rows.
    delete strip_;
    strip_ = nullptr;
    approvals_ = nullptr;
    taskRows_.clear();
    if (tasks_.isEmpty() && pendingApprovals_ <= 0)
        return;

    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("pendingWork"));
    auto* margins = new QVBoxLayout(outer);
    margins->setContentsMargins(22, 16, 22, 0);
    auto* surface = new TWSurface(22, TW::card());
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new SymbolTile(QStringLiteral("checklist"), TW::violet()));
    header->addWidget(new StyledLabel(localized("待处理工作"), TWFont::style(TextStyle::subheadline, QFont::DemiBold),
                                      TW::ink()));
    header->addStretch(1);
    if (pendingApprovals_ >= 1) {
        approvals_ = new TWPillButton(localized("待审批 %lld 项", {static_cast<long long>(pendingApprovals_)}),
                                      {TWPillRole::secondary, true, {}});
        connect(approvals_, &QAbstractButton::clicked, this,
                [this] { Q_EMIT navigateRequested(NavigationRoute::assistant()); });
        header->addWidget(approvals_);
    }
    column->addLayout(header);
    for (const AIOpsTaskSummary& task : pendingWorkTasks(tasks_)) {
        auto* row = new TaskRow(task);
        row->setEnabled(tasksOpenable_);
        // Copied for the handler, which outlives the loop and the list that task refers to.
        const QUuid session = task.sessionID;
        connect(row, &QAbstractButton::clicked, this, [this, session] { Q_EMIT openTaskRequested(session); });
        column->addWidget(row);
        taskRows_.append(row);
    }
    surface->setContent(body);
    margins->addWidget(surface);
    strip_ = outer;
    // Index 1 lies between the notice host at 0 and the page. It holds on later rebuilds because
    // the old strip has already left the layout.
    static_cast<QVBoxLayout*>(layout())->insertWidget(1, strip_);
}

} // namespace tw
