/*
 * Turns a cluster and guest identifier pair into either the guest's detail card or an unavailable
 * card, with a back button above. Signals from the server directory and the cluster store, and a
 * new route, all lead to redraw, which resolves the pair afresh and replaces the card only when
 * the present one cannot serve. Loading is separate: showing the page, or moving a visible page to
 * another cluster, starts a load that hiding or destroying the page cancels. The remembered
 * cluster identifier stops a repeated show from asking again.
 */
#include "pve/views/PVEInstanceDetailView.h"

#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// Dropping a QCoro task does not cancel it: the coroutine started when it was called and runs on
// without an owner.
void detach(QCoro::Task<> task)
{
    (void)task;
}

} // namespace

// The context is copied, but it holds references, so the directory and the store must outlive the
// page.
PVEInstanceDetailView::PVEInstanceDetailView(QUuid clusterID, QString instanceID, PVEInstanceViewContext context,
                                             std::function<void()> onBackToCluster, QWidget* parent)
    : QWidget(parent),
      clusterID_(clusterID),
      instanceID_(std::move(instanceID)),
      context_(context),
      onBackToCluster_(std::move(onBackToCluster))
{
    setObjectName(QStringLiteral("pveInstancePage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* canvas = new DesktopCanvas(scroll_);
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* columnHost = new QWidget(canvas);
    columnHost->setMaximumWidth(1220);
    column_ = new QVBoxLayout(columnHost);
    column_->setContentsMargins(22, 22, 22, 22);
    column_->setSpacing(14);
    // The column takes the width up to its maximum and the two stretches share the rest: a canvas
    // 1500 wide leaves 140 on each side of 1220.
    centring->addStretch(0);
    centring->addWidget(columnHost, 1);
    centring->addStretch(0);
    scroll_->setWidget(canvas);
    outer->addWidget(scroll_);

    auto* back = new QToolButton(columnHost);
    back->setObjectName(QStringLiteral("pveBackToCluster"));
    back->setText(localized("返回集群"));
    back->setAutoRaise(true);
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setArrowType(Qt::LeftArrow);
    connect(back, &QToolButton::clicked, this, [this] {
        if (onBackToCluster_)
            onBackToCluster_();
    });
    back_ = back;
    // The back button at index 0 and the closing stretch frame the slot at index 1, where redraw
    // inserts the card.
    column_->addWidget(back_, 0, Qt::AlignLeading);
    column_->addStretch(1);

    connect(&context_.directory, &ServerDirectoryStore::serversChanged, this, &PVEInstanceDetailView::redraw);
    connect(&context_.monitoring, &PVEClusterStore::snapshotChanged, this, [this](const QUuid& serverID) {
        if (serverID == clusterID_)
            redraw();
    });
    connect(&context_.monitoring, &PVEClusterStore::serverReset, this, [this](const QUuid& serverID) {
        if (serverID == clusterID_)
            redraw();
    });
    // This first redraw emits pageTitleChanged before a caller can connect to it, so an owner must
    // read pageTitle() once after construction.
    redraw();
}

PVEInstanceDetailView::~PVEInstanceDetailView()
{
    load_.cancel();
}

void PVEInstanceDetailView::setRoute(const QUuid& clusterID, const QString& instanceID)
{
    // Compared before the member is overwritten, as the answer is needed after the redraw.
    const bool otherCluster = clusterID != clusterID_;
    clusterID_ = clusterID;
    instanceID_ = instanceID;
    redraw();
    if (otherCluster) {
        load_.cancel();
        // A hidden page loads nothing now; the cleared mark makes its next showEvent do it.
        loadedCluster_.reset();
        if (isVisible())
            loadClusterIfNeeded();
    }
}

void PVEInstanceDetailView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // An empty optional differs from every identifier, so a first show and a show after a
    // cancelled load both pass.
    if (loadedCluster_ != clusterID_)
        loadClusterIfNeeded();
}

void PVEInstanceDetailView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Only an unfinished load loses its mark. After a finished one the mark stays, and showing the
    // same cluster again starts nothing.
    if (load_.isRunning()) {
        load_.cancel();
        loadedCluster_.reset();
    }
}

void PVEInstanceDetailView::loadClusterIfNeeded()
{
    // Marked before the lookup, so a cluster that needs no load also counts as handled.
    loadedCluster_ = clusterID_;
    const auto server =
        pveInstanceClusterToLoad(clusterID_, context_.directory.pveServers(), context_.monitoring.snapshots());
    if (!server)
        return;
    // The work captures the store pointer and a copy of the server, not the page. Its completion
    // callback is empty because new data reaches the page through the store's signals.
    PVEClusterStore* store = &context_.monitoring;
    load_.start([store, server = *server](std::stop_token stop) { return store->refresh(server, false, stop); },
                [] {});
}

void PVEInstanceDetailView::refreshCluster(const ManagedServer& server)
{
    // No stop token is passed and load_ is not involved, so hiding or closing the page leaves this
    // refresh running.
    detach(context_.monitoring.refresh(server, true));
}

void PVEInstanceDetailView::redraw()
{
    const PVEInstanceRouteResolution next = PVEInstanceRouteResolution::resolve(
        clusterID_, instanceID_, context_.directory.servers(), context_.monitoring.snapshots());
    // Title and kind are compared while resolution_ still holds the last drawn state; the first
    // draw always counts as a change.
    const bool titleChanged = !drawn_ || next.pageTitle() != resolution_.pageTitle();
    const bool sameKind = drawn_ && next.kind == resolution_.kind;
    // Kept because resolution_ is replaced before the test below, which leaves an unavailable card
    // alone if its resolution is equal.
    const PVEInstanceRouteResolution previous = resolution_;
    resolution_ = next;
    if (sameKind && next.kind == PVEInstanceRouteResolution::Kind::resolved && content_) {
        // The same card: the content keeps its section and dialogs and takes
        // the new figures (or the other guest).
        content_->setInstance(*next.instance, *next.server);
    } else if (!sameKind || next.kind == PVEInstanceRouteResolution::Kind::resolved || !(previous == next)) {
        // deleteLater lets a click handler inside the old card finish if its action led here;
        // hiding it keeps it from showing until then.
        if (body_) {
            column_->removeWidget(body_);
            body_->hide();
            body_->deleteLater();
        }
        // These pointed into the old card. They are cleared before building because
        // makeUnavailableCard sets the button pointers again, and refreshCluster_ stays null when
        // the cluster is missing.
        content_ = nullptr;
        refreshCluster_ = nullptr;
        cardBack_ = nullptr;
        if (next.kind == PVEInstanceRouteResolution::Kind::resolved) {
            auto* card = new DesktopCard(20, 22, column_->parentWidget());
            content_ = new PVEInstanceDetailContent(*next.instance, *next.server, context_);
            card->setContent(content_);
            body_ = card;
        } else {
            body_ = makeUnavailableCard();
        }
        column_->insertWidget(1, body_);
    }
    drawn_ = true;
    // Emitted last, so a listener that reads the title or content() gets the new state.
    if (titleChanged)
        Q_EMIT pageTitleChanged();
}

// Reads resolution_, so redraw must store the new one first. For any kind but clusterMissing,
// resolution_.server must hold a value, as it is dereferenced for the text and the refresh button.
QWidget* PVEInstanceDetailView::makeUnavailableCard()
{
    auto* card = new DesktopCard(16, 22, column_->parentWidget());
    card->setMinimumHeight(420);
    auto* inside = new QWidget;
    auto* layout = new QVBoxLayout(inside);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    const bool missing = resolution_.kind == PVEInstanceRouteResolution::Kind::clusterMissing;
    auto* state = missing ? new ContentUnavailableView(localized("未找到 PVE 集群"), QStringLiteral("server.rack"),
                                                       localized("此实例所属的 PVE 集群已被移除或当前不可用。"))
                          : new ContentUnavailableView(localized("实例暂不可用"),
                                                       QStringLiteral("display.trianglebadge.exclamationmark"),
                                                       pveInstanceUnavailableDescription(resolution_.server->name));
    state->setObjectName(missing ? QStringLiteral("pveClusterMissing") : QStringLiteral("pveInstanceUnavailable"));
    state->setMinimumHeight(260);
    layout->addWidget(state, 1);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    if (!missing) {
        refreshCluster_ = new TWPillButton(localized("刷新集群"), {.compact = true, .symbol = QStringLiteral("arrow.clockwise")});
        // The handler keeps its own copy, since resolution_ may be replaced while the button
        // exists.
        const ManagedServer server = *resolution_.server;
        connect(refreshCluster_, &QAbstractButton::clicked, this, [this, server] { refreshCluster(server); });
        actions->addWidget(refreshCluster_);
    }
    cardBack_ = new TWPillButton(localized("返回集群"), {.role = TWPillRole::secondary, .compact = true});
    connect(cardBack_, &QAbstractButton::clicked, this, [this] {
        if (onBackToCluster_)
            onBackToCluster_();
    });
    actions->addWidget(cardBack_);
    actions->addStretch(1);
    layout->addLayout(actions);
    layout->addStretch(1);
    card->setContent(inside);
    return card;
}

} // namespace tw
