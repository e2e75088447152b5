#include "pve/views/PVEClusterDetailView.h"

#include "design/ServerRuntimePresentation.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEClusterCards.h"
#include "pve/views/PVEClusterMonitoringDashboard.h"
#include "pve/views/PVEClusterPresentation.h"
#include "pve/views/PVEViewSupport.h"
#include "pve/views/PVEInstanceTable.h"
#include "runtime/ServerRuntimeStore.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QPaintEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QAction>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>

#include <utility>
#include <QVBoxLayout>

#include <limits>

namespace tw {

namespace P = PVEClusterPresentation;

namespace {

// More than any one step of the page's reveal adds (the guest table is the
// tallest, at most 620 and its header).
constexpr int revealRoom = 1200;

// The loaded page's column. It paints the hero's shadows itself: a hero
// with a graphics effect repaints as a whole for a change anywhere inside
// it (its pulsing dot many times a second, and each section coming in
// below it), where without one only the changed part is copied from its
// kept picture.
class ClusterColumn : public QWidget {
public:
    TWContainer* shadowed = nullptr;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!shadowed || shadowed->isHidden())
            return;
        QPainter painter(this);
        shadowed->paintShadows(painter, QRectF(shadowed->geometry()));
    }
};

} // namespace

PVEClusterDetailView::PVEClusterDetailView(ManagedServer server, ServerDirectoryStore& directory,
                                           PVEClusterStore& clusterStore, TerminalWorkspaceStore* terminalWorkspace,
                                           PVEClusterPageActions actions, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), directory_(directory), clusterStore_(clusterStore),
      terminals_(terminalWorkspace), actions_(std::move(actions)), redraw_(this, [this] { reload(); }),
      appearWork_(this)
{
    // Every pixel is the canvas's (opaque): what lies below is not painted.
    setAttribute(Qt::WA_OpaquePaintEvent);
    backdrop_.paintAside();
    backdrop_.share(QStringLiteral("page canvas"));
    setObjectName(QStringLiteral("clusterPage"));
    setWindowTitle(server_.name);

    // The page's items of the window's toolbar.
    assistantAction_ = new QAction(localized("分析资源压力"), this);
    assistantAction_->setObjectName(QStringLiteral("clusterAssistant"));
    assistantAction_->setVisible(bool(actions_.askAssistant));
    connect(assistantAction_, &QAction::triggered, this, [this] {
        if (actions_.askAssistant)
            actions_.askAssistant();
    });
    credentialsAction_ = new QAction(localized("连接配置"), this);
    credentialsAction_->setObjectName(QStringLiteral("clusterCredentials"));
    connect(credentialsAction_, &QAction::triggered, this, [this] {
        if (actions_.editCredentials)
            actions_.editCredentials();
    });
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("clusterScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // While the sections come in, the bar stays (see revealNextSection),
    // and is drawn once they are all in: its range changes with each one.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->verticalScrollBar()->setUpdatesEnabled(false);
    scroll_->setWidget(buildLoaded());
    scroll_->viewport()->setAutoFillBackground(false);
    // Where the pointer is: the data notice waits for it to leave.
    scroll_->viewport()->installEventFilter(this);
    scroll_->widget()->setAutoFillBackground(false);
    stack_->addWidget(scroll_);

    emptyView_ = new ContentUnavailableView(localized("没有 PVE 资源数据"), QStringLiteral("square.stack.3d.up"),
                                            localized("集群已完成刷新，但没有返回节点或实例资源。"));
    emptyView_->setObjectName(QStringLiteral("clusterEmpty"));
    stack_->addWidget(emptyView_);

    runtimeHolder_ = new QWidget;
    auto* holder = new QVBoxLayout(runtimeHolder_);
    holder->setContentsMargins(22, 22, 22, 22);
    stack_->addWidget(runtimeHolder_);

    const QUuid id = server_.id;
    const auto follow = [this, id](const QUuid& serverID) {
        if (serverID == id)
            redraw_.request();
    };
    connect(&clusterStore_, &PVEClusterStore::snapshotChanged, this, follow);
    connect(&clusterStore_, &PVEClusterStore::serverReset, this, follow);
    connect(&clusterStore_, &PVEClusterStore::errorMessageChanged, this, follow);
    connect(&clusterStore_, &PVEClusterStore::operationMessageChanged, this, [this] { redraw_.request(); });
    connect(&directory_.runtime(), &ServerRuntimeStore::statusChanged, this, follow);

    revealTimer_ = new QTimer(this);
    revealTimer_->setInterval(std::chrono::milliseconds(12));
    connect(revealTimer_, &QTimer::timeout, this, &PVEClusterDetailView::revealNextSection);
    reload();
}

bool PVEClusterDetailView::nodeCardsWaiting() const
{
    return nodeGrid_ && filledSnapshot_ && nodeCards_.size() < filledSnapshot_->nodes.size();
}

bool PVEClusterDetailView::allSectionsRevealed() const
{
    return revealed_ == revealSteps_.size() && !nodeCardsWaiting();
}

void PVEClusterDetailView::revealNextSection()
{
    // Showing a section lays out the column at once, within its present
    // height: without room below, every section above the new one would be
    // squeezed into it, and the scroll area would then grow the column and
    // lay it out again, so each step moved and repainted the whole page
    // twice. With room kept below for the step (the scroll area keeps to a
    // minimum height), the new section takes its place from the stretch at
    // the bottom; then the column takes the height of what it holds.
    QWidget* column = scroll_->widget();
    const bool laidOut = column->isVisible();
    if (laidOut)
        column->setMinimumHeight(column->height() + revealRoom);
    if (nodeCardsWaiting()) {
        // The node cards come one per step (each paints its card the first time).
        nodeCardBudget_ += 1;
        revealLog_.append(QStringLiteral("node card %1").arg(nodeCards_.size() + 1));
        fillNodes(*filledSnapshot_);
    } else if (revealed_ < revealSteps_.size()) {
        const RevealStep& step = revealSteps_[revealed_++];
        revealLog_.append(step.name);
        step.run();
    }
    if (laidOut) {
        // The new section's own layouts tell the column their heights when
        // their requests are handled: handle them now, while there is room.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        column->setMinimumHeight(0);
        const int width = column->width();
        const int content = column->layout()->hasHeightForWidth() ? column->heightForWidth(width)
                                                                  : column->minimumSizeHint().height();
        column->resize(width, std::max(content, scroll_->viewport()->height()));
    }
    if (allSectionsRevealed()) {
        revealTimer_->stop();
        nodeCardBudget_ = std::numeric_limits<size_t>::max();
        // Until now the bar was kept: a bar appearing half-way would
        // narrow, lay out and repaint everything shown so far.
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->verticalScrollBar()->setUpdatesEnabled(true);
    }
}

void PVEClusterDetailView::revealAllSections()
{
    while (!allSectionsRevealed())
        revealNextSection();
}

std::vector<RouteToolbarItem> PVEClusterDetailView::toolbarItems() const
{
    return {{assistantAction_, QStringLiteral("sparkles")}, {credentialsAction_, QStringLiteral("key")}};
}

PVEClusterDetailView::~PVEClusterDetailView() = default;

ServerRuntimeStatus PVEClusterDetailView::status() const
{
    return directory_.runtime().status(server_.id);
}

void PVEClusterDetailView::setServer(const ManagedServer& server)
{
    server_ = server;
    setWindowTitle(server_.name);
    heroName_->setText(server_.name);
    const ServerRuntimeStatus current = status();
    dot_->setStatus(current, current.reachability.lastReachable);
}

QWidget* PVEClusterDetailView::buildLoaded()
{
    auto* page = new ClusterColumn;
    page->setObjectName(QStringLiteral("clusterLoaded"));
    // Growing by a section repaints what is new or moved, not what stays.
    page->setAttribute(Qt::WA_StaticContents);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    notice_ = new ServerRuntimeNotice(status(), [this] { performRecovery(status()); });
    column->addWidget(notice_);
    column->addWidget(buildHero());
    hero_->setShadowsPaintedBelow(true);
    // The page's first frame paints its backdrop; the hero's card, in its
    // place already, comes on the next, then its shadow, then its content
    // (each about as costly as the backdrop the first time).
    for (QWidget* held : {static_cast<QWidget*>(hero_), heroContent_}) {
        QSizePolicy policy = held->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        held->setSizePolicy(policy);
        held->hide();
    }

    // The sections below the hero are made when their turn comes: each step
    // builds, lays out and paints only its own part (see revealSteps_).
    const auto holder = [column] {
        auto* widget = new QWidget;
        widget->hide();
        widget->setAttribute(Qt::WA_StaticContents);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(14);
        column->addWidget(widget);
        return widget;
    };
    QWidget* dashboardHolder = holder();
    QWidget* nodesHolder = holder();
    QWidget* instancesHolder = holder();

    operation_ = new StyledLabel(QString(), TextStyle::callout, TW::positive());
    operation_->setObjectName(QStringLiteral("operationMessage"));
    column->addWidget(operation_);
    column->addStretch(1);

    revealSteps_.push_back({"hero card", [this] { hero_->show(); }});
    // Its shadow (blurred the first time) a frame after the card.
    revealSteps_.push_back({"hero shadow", [this, page] {
        page->shadowed = hero_;
        page->update(hero_->geometry().adjusted(-48, -48, 48, 64));
    }});
    revealSteps_.push_back({"hero content", [this] { heroContent_->show(); }});
    revealSteps_.push_back({"ring centre", [this] { buildRingCenter(); }});
    revealSteps_.push_back({"dashboard made", [this, dashboardHolder] {
        dashboard_ = new PVEClusterMonitoringDashboard(server_, clusterStore_, [this](InfrastructureResource resource) {
            if (actions_.openResource)
                actions_.openResource(resource);
        });
        // The instrument and trend cards follow in steps of their own; the dashboard comes
        // on screen (and starts its series read) in the next.
        dashboard_->setShownTrendCards(0);
        dashboard_->setTrendAreaShown(false);
        dashboard_->setShownInstrumentCards(0);
        // Growing as its parts come in, it repaints only what is new.
        dashboard_->setAttribute(Qt::WA_StaticContents);
        dashboardHolder->layout()->addWidget(dashboard_);
    }});
    revealSteps_.push_back({"dashboard shown", [dashboardHolder] { dashboardHolder->show(); }});
    // The instrument cards one a step, in their places from the start (each
    // paints its card, gauge and figures the first time).
    for (int shown = 1; shown <= 4; ++shown)
        revealSteps_.push_back({QStringLiteral("instrument card %1").arg(shown),
                                [this, shown] { dashboard_->setShownInstrumentCards(shown); }});
    // The trend cards' area is laid out (its cards in their places, hidden)
    // in a step of its own; then one trend card a step: each paints a chart
    // of its own.
    revealSteps_.push_back({"trend area", [this] { dashboard_->setTrendAreaShown(true); }});
    for (int shown = 1; shown <= 4; ++shown)
        revealSteps_.push_back({QStringLiteral("trend card %1").arg(shown),
                                [this, shown] { dashboard_->setShownTrendCards(shown); }});
    revealSteps_.push_back({"nodes and node card 1", [this, nodesHolder] {
        nodeCardBudget_ = 1;
        buildNodeSection(static_cast<QVBoxLayout*>(nodesHolder->layout()));
        nodesHolder->show();
    }});
    // The guest table is made (and takes its rows) in one step and shown in
    // the next; the scroll bar is drawn on a last step of its own.
    revealSteps_.push_back({"guest table made", [this, instancesHolder] {
        buildInstanceSection(static_cast<QVBoxLayout*>(instancesHolder->layout()));
    }});
    revealSteps_.push_back({"guest table shown", [instancesHolder] { instancesHolder->show(); }});
    revealSteps_.push_back({"scroll bar", [] {}});
    return page;
}

void PVEClusterDetailView::buildNodeSection(QVBoxLayout* nodes)
{
    nodes->addWidget(new DesktopSectionHeader(localized("节点"), {.subtitle = localized("实时资源使用情况")}));
    nodeGrid_ = new QWidget;
    nodeLayout_ = new QGridLayout(nodeGrid_);
    nodeLayout_->setContentsMargins(0, 0, 0, 0);
    nodeLayout_->setSpacing(12);
    nodes->addWidget(nodeGrid_);
    noNodes_ = new StyledLabel(localized("PVE 未返回节点数据。"), TextStyle::callout, TW::inkSecondary());
    noNodes_->setObjectName(QStringLiteral("noNodes"));
    nodes->addWidget(noNodes_);
    if (filledSnapshot_)
        fillNodes(*filledSnapshot_);
}

void PVEClusterDetailView::buildInstanceSection(QVBoxLayout* instances)
{
    detailButton_ = new TWPillButton(localized("显示详情"), {.role = TWPillRole::secondary, .compact = true,
                                                           .symbol = QStringLiteral("sidebar.right")});
    detailButton_->setObjectName(QStringLiteral("showInstance"));
    detailButton_->setEnabled(selectedInstanceID_.has_value());
    connect(detailButton_, &QAbstractButton::clicked, this, &PVEClusterDetailView::showSelectedInstance);
    instanceHeader_ = new DesktopSectionHeader(localized("实例"), {.subtitle = QString(), .trailing = detailButton_});
    instanceHeader_->setObjectName(QStringLiteral("instanceHeader"));
    instances->addWidget(instanceHeader_);
    table_ = new PVEInstanceTable;
    connect(table_, &PVEInstanceTable::selectionChanged, this, &PVEClusterDetailView::selectionDidChange);
    connect(table_, &PVEInstanceTable::instanceActivated, this, [this](const QString& id) {
        if (actions_.openInstance)
            actions_.openInstance(id);
    });
    instances->addWidget(table_);
    noInstances_ = new ContentUnavailableView(localized("没有实例"), QStringLiteral("display"),
                                              localized("此集群当前没有可见的 QEMU 虚拟机或 LXC 容器。"));
    noInstances_->setObjectName(QStringLiteral("noInstances"));
    noInstances_->setMinimumHeight(220);
    instances->addWidget(noInstances_);
    if (filledSnapshot_)
        fillInstances(*filledSnapshot_);
}

QWidget* PVEClusterDetailView::buildHero()
{
    hero_ = new TWHeroSurface(26, TW::color(TW::Metric::cpu), {.padding = 24});
    hero_->setObjectName(QStringLiteral("clusterHero"));
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(20);

    auto* lead = new QWidget;
    auto* column = new QVBoxLayout(lead);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    QFont title = TWFont::tracked(TWFont::system(26, QFont::DemiBold), -0.5);
    heroName_ = new StyledLabel(server_.name, title, TW::ink());
    heroName_->setObjectName(QStringLiteral("heroName"));
    const ServerRuntimeStatus current = status();
    dot_ = new ServerAvailabilityDot(current, current.reachability.lastReachable);
    updated_ = new StyledLabel(QString(), TextStyle::caption, TW::inkSecondary());
    updated_->setObjectName(QStringLiteral("heroUpdated"));
    column->addWidget(pveRow({heroName_, dot_, nullptr, updated_}, 8));
    auto* endpoint = new StyledLabel(localized("Proxmox VE 集群 · %@", {server_.endpointSummary()}),
                                     TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced),
                                     TW::inkSecondary());
    endpoint->setObjectName(QStringLiteral("heroEndpoint"));
    column->addWidget(endpoint);
    liveDot_ = new TWLiveDot(TW::positive(), 8);
    statusLine_ = new StyledLabel(QString(), TWFont::style(TextStyle::title3, QFont::Bold), TW::ink());
    statusLine_->setObjectName(QStringLiteral("heroStatus"));
    column->addWidget(pveRow({liveDot_, statusLine_, nullptr}, 8));
    facts_ = new TWFactGrid({}, 4);
    column->addWidget(facts_);
    shellButton_ = new TWPillButton(QStringLiteral("Shell"), {.role = TWPillRole::secondary, .compact = true,
                                                             .symbol = QStringLiteral("terminal")});
    shellButton_->setObjectName(QStringLiteral("heroShell"));
    connect(shellButton_, &QAbstractButton::clicked, this, [this] {
        const std::optional<PVEClusterSnapshot> snapshot = clusterStore_.snapshot(server_.id);
        if (snapshot && !snapshot->nodes.empty())
            openShell(snapshot->nodes.front());
    });
    auto* refresh = new TWPillButton(localized("刷新"), {.role = TWPillRole::secondary, .compact = true,
                                                        .symbol = QStringLiteral("arrow.clockwise")});
    refresh->setObjectName(QStringLiteral("heroRefresh"));
    connect(refresh, &QAbstractButton::clicked, this, [this] { this->refresh(false); });
    column->addWidget(pveRow({shellButton_, refresh, nullptr}, 8));
    rowLayout->addWidget(lead, 1);

    // The ring's centre labels come with the first step after the hero.
    ring_ = new TWSegmentRing({}, ringLineWidth, 0);
    ring_->setFixedSize(ringSide, ringSide);
    rowLayout->addWidget(ring_, 0, Qt::AlignVCenter);
    hero_->setContent(row);
    heroContent_ = row;
    return hero_;
}

void PVEClusterDetailView::buildRingCenter()
{
    ringCenter_ = new QWidget;
    auto* centerLayout = new QVBoxLayout(ringCenter_);
    centerLayout->setContentsMargins(0, 0, 0, 0);
    centerLayout->setSpacing(0);
    ringCount_ = new StyledLabel(QString(), TWFont::system(32, QFont::DemiBold), TW::ink());
    ringCount_->setObjectName(QStringLiteral("ringCount"));
    ringCount_->setAlignment(Qt::AlignCenter);
    centerLayout->addWidget(ringCount_);
    auto* running = new StyledLabel(localized("运行实例"), TWFont::style(TextStyle::caption2, QFont::Medium),
                                    TW::inkSecondary());
    running->setAlignment(Qt::AlignCenter);
    centerLayout->addWidget(running);
    ring_->setCenter(ringCenter_);
    setRingCount(runningCount_);
}

void PVEClusterDetailView::setRingCount(qint64 count)
{
    // The count fits inside the ring's hole: a long one is drawn smaller,
    // and the centre is placed again at its new size (it was placed at the
    // size of the count shown first).
    const QString text = QString::number(count);
    const int hole = ringSide - 2 * ringLineWidth - 16;
    QFont font = TWFont::system(32, QFont::DemiBold);
    for (double size = 32; size > 12; size -= 2) {
        font.setPointSizeF(size);
        if (QFontMetrics(font).horizontalAdvance(text) <= hole)
            break;
    }
    ringCount_->setFont(font);
    ringCount_->setText(text);
    ringCenter_->adjustSize();
    ring_->setCenter(ringCenter_);
}

void PVEClusterDetailView::reload()
{
    // The store's own snapshot, not a copy: a copy of 2,000 guests costs
    // milliseconds, and the page keeps the one it shows.
    std::shared_ptr<const PVEClusterSnapshot> snapshot = clusterStore_.sharedSnapshot(server_.id);
    const ServerRuntimeStatus runtime = status();
    switch (P::pageState(snapshot != nullptr, runtime.data)) {
    case P::PageState::loaded:
        shown_ = Shown::loaded;
        fillLoaded(std::move(snapshot), runtime);
        stack_->setCurrentWidget(scroll_);
        break;
    case P::PageState::empty:
        shown_ = Shown::empty;
        stack_->setCurrentWidget(emptyView_);
        break;
    case P::PageState::runtime:
        shown_ = Shown::runtime;
        showRuntimeState(runtime);
        stack_->setCurrentWidget(runtimeHolder_);
        break;
    }
}

void PVEClusterDetailView::showRuntimeState(const ServerRuntimeStatus& runtime)
{
    if (runtimeView_ && runtimeShownFor_ == runtime)
        return;
    delete runtimeView_;
    runtimeShownFor_ = runtime;
    auto* view = new ServerRuntimeStateView(runtime, [this, runtime] { performRecovery(runtime); });
    view->setObjectName(QStringLiteral("clusterRuntimeState"));
    runtimeView_ = view;
    runtimeHolder_->layout()->addWidget(view);
}

void PVEClusterDetailView::fillLoaded(std::shared_ptr<const PVEClusterSnapshot> shared,
                                      const ServerRuntimeStatus& runtime)
{
    const PVEClusterSnapshot& snapshot = *shared;
    // A refresh that changed nothing shown costs no relayout or repaint.
    if (!filledStatus_ || !(*filledStatus_ == runtime)) {
        filledStatus_ = runtime;
        // The notice coming or going moves the page below it: not while
        // the pointer is on the page (it comes once the pointer leaves).
        if (pointerOnPage_ && ServerRuntimeNotice::isShown(runtime) != notice_->isShown()) {
            heldNotice_ = runtime;
        } else {
            heldNotice_.reset();
            notice_->setStatus(runtime);
        }
        dot_->setStatus(runtime, runtime.reachability.lastReachable);
    }
    const QString updated = localized("更新于 %@", {QLocale().toString(snapshot.fetchedAt.toDateTime().toLocalTime().time(),
                                                                       QLocale::ShortFormat)});
    if (updated_->text() != updated)
        updated_->setText(updated);
    const std::optional<QString>& message = clusterStore_.operationMessage();
    operation_->setVisible(message.has_value());
    if (message && operation_->text() != QStringLiteral("✓ ") + *message)
        operation_->setText(QStringLiteral("✓ ") + *message);
    // The last data kept while the cluster cannot be read (blocked, failing)
    // is not a live "all nodes online".
    const bool current = runtime.data == ServerDataPhase::current || runtime.data == ServerDataPhase::refreshing;
    if (filledSnapshot_ && filledCurrent_ == current
        && (filledSnapshot_ == shared
            || (filledSnapshot_->nodes == snapshot.nodes && filledSnapshot_->instances == snapshot.instances)))
        return;
    filledSnapshot_ = std::move(shared);
    filledCurrent_ = current;
    const P::Hero h = P::hero(snapshot);
    const bool allLive = h.allNodesOnline && current;
    hero_->setGlow(allLive ? TW::color(TW::Metric::cpu) : TW::warning());
    liveDot_->setColor(allLive ? TW::positive() : TW::warning());
    liveDot_->setPulses(allLive);
    statusLine_->setText(current ? h.statusLine : localized("上次读取时：%@", {h.statusLine}));
    std::vector<TWFactGrid::Fact> facts;
    for (const P::HeroFact& fact : h.facts)
        facts.push_back({fact.label, fact.value,
                         fact.successTint ? std::optional<DynamicColor>(TW::positive()) : std::nullopt});
    facts_->setFacts(std::move(facts));
    shellButton_->setVisible(h.offersShell);
    std::vector<TWRingSegment> segments;
    for (const auto& [id, fraction] : h.ringSegments)
        segments.push_back({id, fraction, id == QStringLiteral("running") ? TW::positive() : TW::inkTertiary()});
    if (ring_->arcs().size() != segments.size() || h.ringGapDegrees != ringGap_) {
        // The gap is a property of the ring; a new ring when it changes.
        ringGap_ = h.ringGapDegrees;
        auto* replacement = new TWSegmentRing(segments, ringLineWidth, ringGap_);
        replacement->setFixedSize(ringSide, ringSide);
        if (ringCenter_)
            replacement->setCenter(ringCenter_);
        ring_->parentWidget()->layout()->replaceWidget(ring_, replacement);
        // Out of sight at once: until it is deleted it would stay drawn
        // where it was last put, at the row's corner when the layout had
        // not placed it yet.
        ring_->hide();
        ring_->deleteLater();
        ring_ = replacement;
    } else {
        ring_->setSegments(segments);
    }
    runningCount_ = h.runningCount;
    if (ringCount_)
        setRingCount(h.runningCount);

    // Sections not made yet take the snapshot when they are.
    if (nodeGrid_)
        fillNodes(snapshot);
    if (table_)
        fillInstances(snapshot);
}

void PVEClusterDetailView::fillInstances(const PVEClusterSnapshot& snapshot)
{
    const bool hasInstances = !snapshot.instances.empty();
    instanceHeader_->setSubtitle(localized("%lld 个 VM 与容器", {static_cast<long long>(snapshot.instances.size())}));
    table_->setVisible(hasInstances);
    noInstances_->setVisible(!hasInstances);
    table_->setInstances(snapshot.instances);
}

void PVEClusterDetailView::fillNodes(const PVEClusterSnapshot& snapshot)
{
    noNodes_->setVisible(snapshot.nodes.empty());
    nodeGrid_->setVisible(!snapshot.nodes.empty());
    // The cards made so far stay when they show the snapshot's first nodes
    // (while the page comes on screen, not every node has its card yet).
    bool sameNodes = nodeCards_.size() <= snapshot.nodes.size() &&
                     P::nodeGridColumns(static_cast<int>(snapshot.nodes.size())) == nodeColumns_;
    for (size_t i = 0; sameNodes && i < nodeCards_.size(); ++i)
        sameNodes = nodeCards_[i]->node().id == snapshot.nodes[i].id;
    if (sameNodes) {
        for (size_t i = 0; i < nodeCards_.size(); ++i)
            if (!(nodeCards_[i]->node() == snapshot.nodes[i]))
                nodeCards_[i]->setNode(snapshot.nodes[i]);
    } else {
        for (PVENodeCard* card : nodeCards_)
            delete card;
        nodeCards_.clear();
        nodeColumns_ = P::nodeGridColumns(static_cast<int>(snapshot.nodes.size()));
        for (int c = 0; c < 2; ++c)
            nodeLayout_->setColumnStretch(c, c < nodeColumns_ ? 1 : 0);
    }
    const size_t wanted = std::min(snapshot.nodes.size(), nodeCardBudget_);
    for (size_t i = nodeCards_.size(); i < wanted; ++i) {
        const QString name = snapshot.nodes[i].name;
        auto* card = new PVENodeCard(snapshot.nodes[i], [this, name] {
            const std::optional<PVEClusterSnapshot> current = clusterStore_.snapshot(server_.id);
            if (!current)
                return;
            for (const PVENodeSummary& node : current->nodes)
                if (node.name == name)
                    openShell(node);
        });
        nodeLayout_->addWidget(card, int(i) / nodeColumns_, int(i) % nodeColumns_);
        // Shown now rather than on the next turn (as a layout shows a widget
        // added to a shown parent), so the step that made it lays it out.
        card->show();
        nodeCards_.push_back(card);
    }
    showShellProgress();
}

void PVEClusterDetailView::showShellProgress()
{
    for (PVENodeCard* card : nodeCards_)
        card->setOpeningShell(openingShells_.contains(card->node().name));
    // The hero's button opens the first node's shell.
    const std::shared_ptr<const PVEClusterSnapshot> snapshot = clusterStore_.sharedSnapshot(server_.id);
    const bool heroOpening =
        snapshot && !snapshot->nodes.empty() && openingShells_.contains(snapshot->nodes.front().name);
    if (shellButton_) {
        shellButton_->setText(heroOpening ? localized("正在连接") : QStringLiteral("Shell"));
        shellButton_->setEnabled(!heroOpening);
    }
}

void PVEClusterDetailView::refresh(bool force)
{
    // Not bound to the page: a refresh the user asked for runs to its end.
    clusterStore_.refresh(server_, force);
}

void PVEClusterDetailView::performRecovery(const ServerRuntimeStatus& runtime)
{
    const ServerRuntimePresentation presentation(runtime);
    if (presentation.action == ServerRuntimeRecovery::retry) {
        refresh(true);
        return;
    }
    if (actions_.editCredentials)
        actions_.editCredentials();
}

void PVEClusterDetailView::openShell(const PVENodeSummary& node)
{
    if (!terminals_ || !terminals_->connectionsAllowed())
        return;
    const std::optional<TerminalConnectionLease> lease = terminals_->takeLease();
    if (!lease)
        return;
    std::unique_ptr<ScopedWork>& work = shellWork_[node.name];
    if (!work)
        work = std::make_unique<ScopedWork>(this);
    QPointer<PVEClusterStore> store = &clusterStore_;
    const ManagedServer server = server_;
    const QString nodeName = node.name;
    // Asking the node's terminal proxy for a ticket may take up to the
    // client's time limit: the buttons of that node say that it is under way.
    openingShells_.insert(nodeName);
    showShellProgress();
    // The store's ticket request has no stop: it ends by the client's own
    // time limit, and a page that left only drops its answer.
    work->start(
        uncancellable([store, server, nodeName]() -> QCoro::Task<PVEShellConnectionInfo> {
            if (!store)
                throw CancellationError();
            co_return co_await store->makeShellConnection(nodeName, server);
        }),
        [this, nodeName, lease](const PVEShellConnectionInfo& info) {
            openingShells_.remove(nodeName);
            showShellProgress();
            if (!terminals_)
                return;
            terminals_->openPVEShell(server_, nodeName, info, lease);
            if (actions_.showTerminals && terminals_->isLeaseCurrent(lease))
                actions_.showTerminals();
        },
        [this, nodeName](const std::exception& error) {
            openingShells_.remove(nodeName);
            showShellProgress();
            presentSingleAlert(this, shellAlert_, window(), QStringLiteral("PVE Shell"), userMessageOf(error),
                               QMessageBox::RejectRole, {});
        });
}

void PVEClusterDetailView::selectionDidChange(const std::optional<QString>& instanceID)
{
    if (instanceID == selectedInstanceID_)
        return;
    selectedInstanceID_ = instanceID;
    if (detailButton_)
        detailButton_->setEnabled(instanceID.has_value());
    if (instanceID && actions_.openInstance)
        actions_.openInstance(*instanceID);
}

void PVEClusterDetailView::showSelectedInstance()
{
    if (selectedInstanceID_ && actions_.openInstance)
        actions_.openInstance(*selectedInstanceID_);
}

QString PVEClusterDetailView::statusLineText() const
{
    return statusLine_->text();
}

QStringList PVEClusterDetailView::heroFactValues() const
{
    const std::optional<PVEClusterSnapshot> snapshot = clusterStore_.snapshot(server_.id);
    QStringList values;
    if (snapshot)
        for (const P::HeroFact& fact : P::hero(*snapshot).facts)
            values.append(fact.value);
    return values;
}

QWidget* PVEClusterDetailView::noNodesLabel() const
{
    return noNodes_;
}

QWidget* PVEClusterDetailView::noInstancesView() const
{
    return noInstances_;
}

QString PVEClusterDetailView::operationMessage() const
{
    return operation_->isVisibleTo(this) ? operation_->text() : QString();
}

bool PVEClusterDetailView::eventFilter(QObject* watched, QEvent* event)
{
    if (scroll_ && watched == scroll_->viewport()) {
        if (event->type() == QEvent::Enter) {
            pointerOnPage_ = true;
        } else if (event->type() == QEvent::Leave) {
            pointerOnPage_ = false;
            if (const std::optional<ServerRuntimeStatus> held = std::exchange(heldNotice_, std::nullopt))
                notice_->setStatus(*held);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PVEClusterDetailView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!allSectionsRevealed() && !revealTimer_->isActive())
        revealTimer_->start();
    // Each time the page comes on screen: one refresh, stopped when it leaves.
    QPointer<PVEClusterStore> store = &clusterStore_;
    const ManagedServer server = server_;
    appearWork_.start(
        [store, server](std::stop_token stop) -> QCoro::Task<void> {
            if (store)
                co_await store->refresh(server, false, stop);
        },
        [] {});
}

void PVEClusterDetailView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    appearWork_.cancel();
    // A page kept hidden after a switch builds nothing until it is shown
    // again: its sections would only take the frames of the page shown.
    revealTimer_->stop();
}

void PVEClusterDetailView::paintEvent(QPaintEvent* event) { TWCanvas::paintPage(*this, backdrop_, event->region()); }

} // namespace tw
