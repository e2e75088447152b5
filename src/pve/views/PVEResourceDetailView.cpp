/*
 * Shows one resource of a Proxmox VE cluster as a page with a scope picker, a state or headline
 * card, a history chart and a list of facts. Signals from the stores, a new scope or timeframe and
 * being shown all lead to reload(), which reads the stores afresh, updates the widgets and picks
 * the cards to show. While the page is visible, reload() also passes a request key to a keyed task
 * that fetches the first snapshot or the series. Loads return nothing to the page, which finds
 * their results in the store at a later reload(). Hiding the page cancels that task and lets go of
 * the held series.
 */
#include "pve/views/PVEResourceDetailView.h"

#include "design/ServerRuntimePresentation.h"
#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SheetControls.h"
#include "design/views/TWChart.h"
#include "design/views/TWChartCard.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "inventory/ServerEndpoint.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEClusterCards.h"
#include "pve/views/PVEClusterPresentation.h"
#include "pve/views/PVEViewSupport.h"
#include "pve/views/PVEResourceChart.h"
#include "runtime/ServerRuntimeStore.h"

#include <QPaintEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace P = PVEClusterPresentation;

namespace {


QString factSymbol(PVEResourceFactKey key)
{
    // There is no default label, so a compiler can warn when a new key is missing here; at run
    // time such a key ends at the empty name below.
    switch (key) {
    case PVEResourceFactKey::cpuCores: return QStringLiteral("square.grid.3x3");
    case PVEResourceFactKey::nodeCount:
    case PVEResourceFactKey::scope: return QStringLiteral("server.rack");
    case PVEResourceFactKey::memoryUsed:
    case PVEResourceFactKey::memoryAvailable:
    case PVEResourceFactKey::memoryTotal: return QStringLiteral("memorychip");
    case PVEResourceFactKey::storageUsed:
    case PVEResourceFactKey::storageAvailable:
    case PVEResourceFactKey::storageTotal: return QStringLiteral("internaldrive");
    case PVEResourceFactKey::usage: return QStringLiteral("chart.pie");
    case PVEResourceFactKey::endpoint: return QStringLiteral("network");
    case PVEResourceFactKey::networkInbound: return QStringLiteral("arrow.down");
    case PVEResourceFactKey::networkOutbound: return QStringLiteral("arrow.up");
    }
    return {};
}

// Refresh, then the series of the scope and timeframe of that moment; not
// bound to the page.
QCoro::Task<void> refreshThenLoad(QPointer<PVEClusterStore> store, ManagedServer server, PVEResourceScope scope,
                                  RRDTimeframe timeframe, bool refreshFirst)
{
    // The callers do not await this coroutine, so it takes every argument by value: its frame
    // lives on after they return. The QPointer becomes null if the store is destroyed, which is
    // why it is tested here and once more after the suspended refresh.
    if (!store)
        co_return;
    if (refreshFirst) {
        co_await store->refresh(server, false);
        if (!store)
            co_return;
    }
    co_await store->loadResourceSeries(server, scope, timeframe);
}

} // namespace

// ---- history card

PVEResourceHistoryCard::PVEResourceHistoryCard(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    card_ = new TWChartCard(QString(), TWChartCardOptions{.symbol = QStringLiteral("chart.xyaxis.line"),
                                                          .caption = TWChartCardCaption::below,
                                                          .spacing = 14,
                                                          .headerSpacing = 12,
                                                          .legendRow = true,
                                                          .chartHeight = 260});
    card_->captionLabel()->setObjectName(QStringLiteral("historySource"));
    // Each segment carries the timeframe's enum value as an int, not its position in the row. The
    // caption function, the chosen signal and setSelection() all use the same cast, so the options
    // can be reordered without touching them.
    QVariantList options;
    for (PVEResourceTimeframeOption option : allPVEResourceTimeframeOptions)
        options.append(static_cast<int>(rrdTimeframe(option)));
    picker_ = new TWSegmented(
        options, [](const QVariant& value) { return pveTimeframeCaption(static_cast<RRDTimeframe>(value.toInt())); });
    picker_->setObjectName(QStringLiteral("historyTimeframe"));
    picker_->setAccessibleName(localized("时间范围"));
    picker_->setMinimumWidth(330);
    picker_->setSelection(static_cast<int>(RRDTimeframe::hour));
    // The card only reports the choice. The page stores it in setTimeframe() and its reload()
    // brings the value back through setContent(), so the page stays the owner of the timeframe.
    connect(picker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& value) { Q_EMIT timeframeChosen(static_cast<RRDTimeframe>(value.toInt())); });
    card_->setAccessory(picker_);

    auto* placeholder = new QWidget;
    placeholder->setMinimumHeight(230);
    auto* placeholderLayout = new QVBoxLayout(placeholder);
    placeholderLayout->setSpacing(9);
    placeholderLayout->addStretch(1);
    placeholderSymbol_ = new TWSymbolLabel(QStringLiteral("chart.xyaxis.line"), QString(),
                                           TWFont::system(26, QFont::Medium), TW::color(TW::Metric::cpu));
    placeholderLayout->addWidget(placeholderSymbol_, 0, Qt::AlignHCenter);
    auto* preparing = new StyledLabel(localized("历史数据正在后台准备"), TextStyle::headline);
    preparing->setAlignment(Qt::AlignCenter);
    placeholderLayout->addWidget(preparing);
    // Left blank here; setContent() writes the text and also recolours the symbol for the resource
    // shown.
    placeholderMessage_ = new StyledLabel(QString(), TextStyle::callout, TW::inkSecondary());
    placeholderMessage_->setObjectName(QStringLiteral("historyPlaceholderMessage"));
    placeholderMessage_->setAlignment(Qt::AlignCenter);
    placeholderMessage_->setWordWrap(true);
    placeholderLayout->addWidget(placeholderMessage_);
    placeholderLayout->addStretch(1);
    card_->setEmptyState(placeholder);
    column->addWidget(card_);
}

TWChart* PVEResourceHistoryCard::chart() const
{
    return card_->chart();
}

// Called on every reload of the page, often with unchanged data. Title, caption and placeholder
// are simply set again, while the legend row and the chart are renewed only when something they
// draw has changed.
void PVEResourceHistoryCard::setContent(const PVEResourcePresentation& presentation, RRDTimeframe timeframe,
                                        QString sourceCaption, std::optional<QString> errorMessage)
{
    // Both comparisons must run before the new values overwrite presentation_ and timeframe_
    // below, or nothing would ever look changed. Until filled_ is set there is no earlier content
    // to compare with, so the first call always counts as a change.
    const bool chartChanged = !filled_ || timeframe != timeframe_ || presentation.chartSeries != presentation_.chartSeries ||
                              presentation.chartUnit != presentation_.chartUnit;
    // Kept apart from the chart test: new samples under the same legends redraw the lines but
    // leave the legend row alone.
    const bool legendChanged = !filled_ || PVEResourceChart::legendsDiffer(presentation, presentation_);
    presentation_ = presentation;
    timeframe_ = timeframe;
    filled_ = true;
    card_->setTitle(presentation.chartTitle);
    card_->setCaption(sourceCaption);
    picker_->setSelection(static_cast<int>(timeframe));
    placeholderSymbol_->setColor(TW::color(P::resourceMetric(presentation.resource)));
    placeholderMessage_->setText(pveHistoryPlaceholderMessage(errorMessage));
    const bool empty = presentation.chartSeries.empty();
    card_->setEmpty(empty);
    // The old lines and legends stay in the chart behind the placeholder. That does no harm,
    // because presentation_ now holds the empty series, so the next content with data differs from
    // it in both tests and refills everything.
    if (empty)
        return;
    if (legendChanged)
        card_->setLegends(pveChartLegends(presentation), 14);
    if (chartChanged) {
        // The options are renewed with the series because the value scale is computed from the
        // data: a higher peak can need a higher upper bound.
        card_->chart()->setOptions(PVEResourceChart::options(presentation, timeframe, 5));
        card_->chart()->setSeries(PVEResourceChart::series(presentation, {.lineWidth = 2, .areaOpacity = 0}));
    }
}

QString PVEResourceHistoryCard::sourceCaption() const
{
    return card_->caption();
}

bool PVEResourceHistoryCard::showsPlaceholder() const
{
    return presentation_.chartSeries.empty();
}

QString PVEResourceHistoryCard::placeholderMessage() const
{
    return placeholderMessage_->text();
}

// ---- usage ring

PVEResourceUsageRing::PVEResourceUsageRing(QWidget* parent) : QWidget(parent)
{
    setFixedSize(84, 84);
}

void PVEResourceUsageRing::setContent(InfrastructureResource resource, QString symbol, std::optional<double> percentage)
{
    resource_ = resource;
    symbol_ = std::move(symbol);
    percentage_ = percentage;
    update();
}

// Despite its name, percentage_ is a fraction where 1.0 is a full ring. 1.2 is clamped to 1.0,
// while -0.1 becomes 0 and gives no arc. Missing, infinite and NaN values are dropped first, since
// clamping a NaN would not yield a usable number. Zero returns nullopt so that the round pen cap
// cannot leave a dot on an empty ring.
std::optional<double> PVEResourceUsageRing::arcFraction() const
{
    if (!percentage_ || !std::isfinite(*percentage_))
        return std::nullopt;
    const double fraction = std::clamp(*percentage_, 0.0, 1.0);
    return fraction > 0 ? std::optional(fraction) : std::nullopt;
}

void PVEResourceUsageRing::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Resolved at each paint against the widget's current colour scheme, so a switch between light
    // and dark takes effect with the next repaint.
    const QColor accent = TW::color(P::resourceMetric(resource_)).resolve(colorSchemeOf(this));
    // The inset is half the pen width of 9, because a stroke is centred on its path. In the 84
    // pixel square this leaves a circle 75 wide whose outer edge just touches the border; without
    // it the stroke would be cut off.
    const QRectF circle = QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5);
    QColor faint = accent;
    faint.setAlphaF(0.14);
    p.setPen(QPen(faint, 9, Qt::SolidLine, Qt::FlatCap));
    p.drawEllipse(circle);
    if (const std::optional<double> fraction = arcFraction()) {
        // Qt counts arc angles in sixteenths of a degree, from three o'clock and counterclockwise.
        // So 90 * 16 is the top and a negative span runs clockwise: a fraction of 0.25 gives
        // -1440, a quarter turn that ends at three o'clock.
        p.setPen(QPen(accent, 9, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise.
        p.drawArc(circle, 90 * 16, -int(std::lround(*fraction * 360 * 16)));
    }
    const double side = SymbolImage::boxSide(24);
    SymbolImage::paint(p, QRectF(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2), QSizeF(side, side)),
                       symbol_, accent);
}

// ---- page

PVEResourceDetailView::PVEResourceDetailView(ManagedServer server, InfrastructureResource resource,
                                             ServerDirectoryStore& directory, PVEClusterStore& clusterStore,
                                             PVEResourcePageActions actions, QWidget* parent)
    : QWidget(parent),
      server_(std::move(server)),
      resource_(resource),
      directory_(directory),
      clusterStore_(clusterStore),
      actions_(std::move(actions)),
      redraw_(this, [this] { reload(); })
{
    // Every pixel is the canvas's (opaque): what lies below is not painted.
    setAttribute(Qt::WA_OpaquePaintEvent);
    backdrop_.paintAside();
    backdrop_.share(QStringLiteral("page canvas"));
    setObjectName(QStringLiteral("resourcePage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    page->setMaximumWidth(1280);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);
    // Creates title_, scopePicker_ and freshness_, which reload() writes to without a null test,
    // so it has to run before the reload at the end of the constructor.
    buildHeader(column);

    notice_ = new ServerRuntimeNotice(status(), [this] { retry(); });
    column->addWidget(notice_);

    warningText_ = new TWSymbolLabel(QStringLiteral("externaldrive.badge.exclamationmark"), QString(),
                                     TWFont::style(TextStyle::caption), TW::warning());
    resetHistory_ = new TWPillButton(localized("重新开始记录历史"), {.role = TWPillRole::secondary, .compact = true,
                                                                    .symbol = QStringLiteral("arrow.clockwise")});
    resetHistory_->setObjectName(QStringLiteral("resetHistory"));
    // Reloads at once, so the warning and this button reflect the store's new state without
    // waiting for a signal.
    connect(resetHistory_, &QAbstractButton::clicked, this, [this] {
        clusterStore_.resetUnreadableHistory();
        reload();
    });
    warning_ = pveRow({warningText_, resetHistory_, nullptr}, 10);
    warning_->setObjectName(QStringLiteral("historyWarning"));
    column->addWidget(warning_);

    stateCard_ = new DesktopCard(16, 22);
    stateCard_->setMinimumHeight(320);
    // An empty holder with a layout: reload() exchanges the state view inside it, while the card
    // keeps its place in the column.
    auto* stateHolder = new QWidget;
    new QVBoxLayout(stateHolder);
    stateHolder->layout()->setContentsMargins(0, 0, 0, 0);
    stateCard_->setContent(stateHolder);
    column->addWidget(stateCard_);

    headline_ = new DesktopCard(20, 22);
    ring_ = new PVEResourceUsageRing;
    auto* texts = new QWidget;
    auto* textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 0, 0, 0);
    textsLayout->setSpacing(7);
    value_ = new StyledLabel(QString(), TWFont::style(TextStyle::title, QFont::Bold), TW::ink());
    value_->setObjectName(QStringLiteral("headlineValue"));
    subtitle_ = new StyledLabel(QString(), TextStyle::callout, TW::inkSecondary());
    textsLayout->addWidget(value_);
    textsLayout->addWidget(subtitle_);
    headline_->setContent(pveRow({ring_, texts, nullptr}, 20));
    column->addWidget(headline_);

    historyCard_ = new DesktopCard(18, 22);
    history_ = new PVEResourceHistoryCard;
    connect(history_, &PVEResourceHistoryCard::timeframeChosen, this, &PVEResourceDetailView::setTimeframe);
    historyCard_->setContent(history_);
    column->addWidget(historyCard_);

    factsCard_ = new DesktopCard(18, 22);
    auto* facts = new QWidget;
    auto* factsLayout = new QVBoxLayout(facts);
    factsLayout->setContentsMargins(0, 0, 0, 0);
    factsLayout->setSpacing(10);
    factsLayout->addWidget(new DesktopSectionHeader(localized("详细信息")));
    // The rows have a layout of their own, so fillFacts() can empty it completely without removing
    // the section header above.
    auto* rows = new QWidget;
    factRows_ = new QVBoxLayout(rows);
    factRows_->setContentsMargins(0, 0, 0, 0);
    factRows_->setSpacing(0);
    factsLayout->addWidget(rows);
    factsCard_->setContent(facts);
    column->addWidget(factsCard_);

    auto* openCluster = new TWPillButton(localized("打开 PVE 集群"), {.role = TWPillRole::primary, .compact = true,
                                                                    .symbol = QStringLiteral("square.stack.3d.up")});
    openCluster->setObjectName(QStringLiteral("openCluster"));
    // The host may leave an action unset, and calling an empty std::function throws, hence the
    // test before the call.
    connect(openCluster, &QAbstractButton::clicked, this, [this] {
        if (actions_.openCluster)
            actions_.openCluster();
    });
    auto* refresh = new TWPillButton(localized("刷新历史数据"), {.role = TWPillRole::secondary, .compact = true,
                                                               .symbol = QStringLiteral("arrow.clockwise")});
    refresh->setObjectName(QStringLiteral("refreshHistory"));
    connect(refresh, &QAbstractButton::clicked, this, &PVEResourceDetailView::refreshHistory);
    actionRow_ = pveRow({openCluster, refresh, nullptr}, 10);
    column->addWidget(actionRow_);
    column->addStretch(1);

    auto* centred = new QWidget;
    auto* centredLayout = new QHBoxLayout(centred);
    centredLayout->setContentsMargins(0, 0, 0, 0);
    // At most 1280 wide, centred.
    centredLayout->addStretch(0);
    centredLayout->addWidget(page, 1);
    centredLayout->addStretch(0);
    centred->setAutoFillBackground(false);
    scroll->setWidget(centred);

    followPVECluster(clusterStore_, server_.id, this, redraw_, /*historyStorage=*/true);
    // The signal names the server it is about; changes of other servers must not redraw this page.
    // A match goes through redraw_, whose callback is reload().
    connect(&directory_.runtime(), &ServerRuntimeStore::statusChanged, this, [this](const QUuid& serverID) {
        if (serverID == server_.id)
            redraw_.request();
    });

    // The task can be suspended while the store is destroyed, so it holds a QPointer instead of
    // the reference and tests it again after waiting.
    QPointer<PVEClusterStore> store = &clusterStore_;
    load_ = std::make_unique<KeyedTask<PVEResourceDetailRequest>>(
        this, [store, server = server_](PVEResourceDetailRequest request, std::stop_token stop) -> QCoro::Task<void> {
            if (!store)
                co_return;
            if (!request.hasSnapshot) {
                // The first snapshot changes the key: this run then stops and
                // the next one loads the series.
                co_await store->refresh(server, false, stop);
                if (stop.stop_requested() || !store)
                    co_return;
            } else if (stop.stop_requested()) {
                co_return;
            }
            // Reached directly when a snapshot exists. It is also reached after a refresh that
            // brought none: the key then stays the same, no stop is requested, and this run still
            // asks for the series.
            co_await store->loadResourceSeries(server, request.scope, request.timeframe);
        });
    // Recorded before the first reload(), so that it sees no change in the online nodes and leaves
    // the starting scope as it is.
    onlineNodes_ = pveOnlineNodeNames(clusterStore_.snapshot(server_.id));
    setWindowTitle(pageTitle());
    // Comes last because it fills the widgets built above. The page is not visible yet, so this
    // call starts no load; showEvent() does that.
    reload();
}

PVEResourceDetailView::~PVEResourceDetailView() = default;

void PVEResourceDetailView::buildHeader(QVBoxLayout* column)
{
    auto* back = new TWPillButton(localized("返回概览"), {.role = TWPillRole::secondary, .compact = true,
                                                        .symbol = QStringLiteral("chevron.left")});
    back->setObjectName(QStringLiteral("backToOverview"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (actions_.backToOverview)
            actions_.backToOverview();
    });
    auto* divider = new SheetDivider;
    divider->setFixedSize(1, 18);
    title_ = new TWSymbolLabel(QString(), QString(), TWFont::style(TextStyle::title2, QFont::Bold), TW::ink());
    scopePicker_ = new TWMenuButton(localized("全部节点"), {.role = TWPillRole::secondary, .compact = true,
                                                           .symbol = QStringLiteral("chevron.up.chevron.down")});
    scopePicker_->setObjectName(QStringLiteral("scopePicker"));
    scopePicker_->setMinimumWidth(150);
    scopePicker_->setAccessibleName(localized("选择 PVE 资源监控范围"));
    scopePicker_->setToolTip(localized("监控范围"));
    auto* top = pveRow({back, divider, title_, nullptr, scopePicker_}, 10);
    auto* names = new QWidget;
    auto* namesLayout = new QVBoxLayout(names);
    namesLayout->setContentsMargins(0, 0, 0, 0);
    namesLayout->setSpacing(4);
    serverName_ = new StyledLabel(server_.name, TextStyle::headline, TW::ink());
    serverName_->setObjectName(QStringLiteral("serverName"));
    namesLayout->addWidget(serverName_);
    const ServerEndpoint endpoint = parseServerEndpoint(server_.host, server_.port);
    namesLayout->addWidget(new StyledLabel(localized("Proxmox VE 集群 · %@:%lld", {endpoint.host, endpoint.port}),
                                           TextStyle::callout, TW::inkSecondary()));
    freshness_ = new TWSymbolLabel(QStringLiteral("clock"), QString(), TWFont::style(TextStyle::caption),
                                   TW::inkSecondary());
    freshness_->setObjectName(QStringLiteral("freshness"));
    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(16);
    headerLayout->addWidget(top);
    headerLayout->addWidget(pveRow({names, nullptr, freshness_}, 12));
    column->addWidget(header);
}

void PVEResourceDetailView::setServer(const ManagedServer& server)
{
    server_ = server;
    serverName_->setText(server_.name);
    setWindowTitle(pageTitle());
    redraw_.request();
}

ServerRuntimeStatus PVEResourceDetailView::status() const
{
    return directory_.runtime().status(server_.id);
}

// Built anew on every call. Snapshot and series are both asked for with scope_, so the headline
// and the chart describe the same nodes; only the series depends on timeframe_.
PVEResourcePresentation PVEResourceDetailView::presentation() const
{
    return PVEResourcePresentation::make(resource_, server_, clusterStore_.resourceSnapshot(server_.id, scope_),
                                         clusterStore_.resourceSeriesAvailability(server_, scope_, timeframe_));
}

QString PVEResourceDetailView::pageTitle() const
{
    return PVEResourcePresentation::titleOf(resource_) + QStringLiteral(" · ") + server_.name;
}

void PVEResourceDetailView::setScope(const PVEResourceScope& scope)
{
    if (scope == scope_)
        return;
    // Stored before reload(), which reads it for the store queries, the picker's label and the
    // load key. The early return above spares a full reload when the current scope is chosen
    // again.
    scope_ = scope;
    reload();
}

void PVEResourceDetailView::setTimeframe(RRDTimeframe timeframe)
{
    if (timeframe == timeframe_)
        return;
    timeframe_ = timeframe;
    reload();
}

// Brings the whole page in line with the stores. It takes no arguments, so signals, setters and
// buttons can all call it. The picker, the history card, the facts and the state view each compare
// with what they already show and skip a needless rebuild.
void PVEResourceDetailView::reload()
{
    // The scope falls back to all nodes when its node went offline.
    const std::optional<PVEClusterSnapshot> cluster = clusterStore_.snapshot(server_.id);
    const QSet<QString> online = pveOnlineNodeNames(cluster);
    // This has to happen before the picker, the presentation and the load key below read scope_;
    // otherwise one pass would mix the old scope with the new one.
    if (online != onlineNodes_) {
        onlineNodes_ = online;
        scope_ = pveScopeAfterOnlineNodesChanged(scope_, online);
    }
    fillScopePicker();

    const PVEResourcePresentation shown = presentation();
    const ServerRuntimeStatus runtime = status();
    title_->setSymbol(shown.symbolName);
    title_->setText(shown.title);
    freshness_->setText(pveFreshnessCaption(shown.snapshotUpdatedAt, runtime.lastSuccessAt, shown.historyUpdatedAt));
    notice_->setStatus(runtime);
    const std::optional<QString>& storageError = clusterStore_.historyStorageError();
    warning_->setVisible(storageError.has_value());
    warningText_->setText(storageError.value_or(QString()));
    // Decided apart from the message: the store may report a storage error without offering a
    // reset, and then the text stands alone.
    resetHistory_->setVisible(clusterStore_.canResetHistory());

    const bool hasSnapshot = clusterStore_.resourceSnapshot(server_.id, scope_).has_value();
    // Filled before the snapshot is looked at, because a series can be there when the snapshot is
    // not; the history card is then shown below the state card.
    history_->setContent(shown, timeframe_,
                         pveHistorySourceCaption(clusterStore_.resourceSeriesAvailability(server_, scope_, timeframe_)),
                         clusterStore_.errorMessage(server_.id));
    if (hasSnapshot) {
        shown_ = Shown::full;
        ring_->setContent(resource_, shown.symbolName, shown.headline.percentage);
        value_->setText(shown.headline.value);
        subtitle_->setText(shown.headline.subtitle);
        fillFacts(shown);
    } else {
        // If the runtime's data is current and the scope still has no snapshot, the reason lies in
        // the chosen scope, so the page suggests another one. In every other phase the runtime
        // status itself is what explains the gap.
        shown_ = runtime.data == ServerDataPhase::current ? Shown::empty : Shown::runtime;
        const std::pair<Shown, ServerRuntimeStatus> key{shown_, runtime};
        // The state view is rebuilt only when its kind or the runtime status differs, so the same
        // failure reported twice keeps the same widget. It also survives a spell of full display
        // and is used again if the same state returns. Deleting a widget takes it out of its
        // layout, so the holder has at most one.
        if (!stateView_ || stateShownFor_ != key) {
            delete stateView_;
            stateShownFor_ = key;
            if (shown_ == Shown::empty) {
                stateView_ = new DesktopStateBlock(QStringLiteral("server.rack"), TW::inkSecondary(),
                                                   localized("所选范围没有资源数据"),
                                                   localized("请切换到全部节点，或在 PVE 集群页检查节点状态。"));
            } else {
                stateView_ = new ServerRuntimeStateView(runtime, [this] { retry(); });
            }
            stateView_->setObjectName(QStringLiteral("resourceState"));
            stateCard_->content()->layout()->addWidget(stateView_);
        }
    }
    const bool full = shown_ == Shown::full;
    stateCard_->setVisible(!full);
    headline_->setVisible(full);
    factsCard_->setVisible(full);
    actionRow_->setVisible(full);
    // With a snapshot the card is shown even without a series, and then displays its placeholder.
    // Without a snapshot it needs at least one series, so that no empty chart stands under the
    // state card.
    historyCard_->setVisible(full || !shown.chartSeries.empty());
    // A hidden page must not start loads or hold a series.
    if (isVisible())
        updateLoadKey();
}

void PVEResourceDetailView::fillScopePicker()
{
    const QStringList entries = pveScopeNodeEntries(clusterStore_.snapshot(server_.id));
    // The test for an empty picker covers the first call on a cluster with no node entries: the
    // lists are then equal, both empty, yet the entry for all nodes still has to be added.
    if (entries != scopeEntries_ || scopePicker_->items().isEmpty()) {
        scopeEntries_ = entries;
        scopePicker_->clear();
        // The first callback compares with scope_ when it is called, so the marked choice follows
        // later scope changes without refilling the menu.
        const auto add = [this](const QString& title, const PVEResourceScope& scope) {
            scopePicker_->addChoice(title, QString(), [this, scope] { return scope_ == scope; },
                                    [this, scope] { setScope(scope); });
        };
        add(localized("全部节点"), PVEResourceScope::aggregate());
        for (const QString& name : entries)
            add(name, PVEResourceScope::node(name));
    }
    // nodeName is empty for the aggregate scope, so it is tested before it is dereferenced. A
    // node's name is used only while the menu also lists it.
    scopePicker_->setText(scope_.nodeName && scopeEntries_.contains(*scope_.nodeName) ? *scope_.nodeName
                                                                                      : localized("全部节点"));
    scopePicker_->updateGeometry();
}

// Replaces all rows as soon as one fact differs and does nothing when all are equal. The early
// return matters because the values are selectable: rebuilding on every reload would drop the
// user's selection.
void PVEResourceDetailView::fillFacts(const PVEResourcePresentation& presentation)
{
    bool sameKeys = shownFacts_.size() == presentation.facts.size();
    for (size_t i = 0; sameKeys && i < shownFacts_.size(); ++i)
        sameKeys = shownFacts_[i].key == presentation.facts[i].key;
    if (sameKeys && shownFacts_ == presentation.facts)
        return;
    shownFacts_ = presentation.facts;
    // takeAt() only detaches an item and hands over ownership, so the widget and the item both
    // have to be deleted, the widget first because it is reached through the item. It returns null
    // once the layout is empty, which ends the loop.
    while (QLayoutItem* item = factRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    factDividers_ = 0;
    for (size_t i = 0; i < presentation.facts.size(); ++i) {
        const PVEResourceFact& fact = presentation.facts[i];
        auto* symbol = new TWSymbolLabel(factSymbol(fact.key), QString(), TWFont::style(TextStyle::body),
                                         TW::inkSecondary());
        symbol->setFixedWidth(20);
        auto* value = new StyledLabel(fact.value, TWFont::style(TextStyle::body, QFont::Medium), TW::ink());
        value->makeSelectable();
        auto* factRow = pveRow({symbol, new StyledLabel(pveResourceFactKeyTitle(fact.key), TextStyle::body,
                                                      TW::inkSecondary()),
                              nullptr, value},
                             10);
        factRow->setObjectName(QStringLiteral("fact-") + pveResourceFactKeyRawValue(fact.key));
        factRow->layout()->setContentsMargins(0, 5, 0, 5);
        factRows_->addWidget(factRow);
        // Dividers stand between rows only: five facts get four, a single fact gets none.
        if (i + 1 < presentation.facts.size()) {
            auto* divider = new SheetDivider;
            divider->setObjectName(QStringLiteral("factDivider"));
            factRows_->addWidget(divider);
            ++factDividers_;
        }
    }
}

// Reads the stored facts, not the labels. While a state card is shown, these are still the facts
// of the last full display.
QStringList PVEResourceDetailView::factRows() const
{
    QStringList rows;
    for (const PVEResourceFact& fact : shownFacts_)
        rows.append(pveResourceFactKeyTitle(fact.key) + QStringLiteral(": ") + fact.value);
    return rows;
}

QString PVEResourceDetailView::freshnessCaption() const
{
    return freshness_->text();
}

QString PVEResourceDetailView::historyWarningText() const
{
    // isVisibleTo() asks whether the row would show if the page did. isVisible() would be false
    // for as long as the page itself is hidden, and the warning would seem to be missing.
    return warning_->isVisibleTo(this) ? warningText_->text() : QString();
}

void PVEResourceDetailView::retry()
{
    const ServerRuntimeStatus runtime = status();
    // Another attempt with the same missing or refused credentials would not help, so these two
    // recoveries lead to the credential editor and never to a refresh, even when the host has set
    // no action.
    if (runtime.issue && (runtime.issue->recovery == ServerRuntimeRecovery::configureCredentials ||
                          runtime.issue->recovery == ServerRuntimeRecovery::authorizeCredentials)) {
        if (actions_.editCredentials)
            actions_.editCredentials();
        return;
    }
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. Unlike the work in load_, it is therefore not cancelled when the page is hidden.
    refreshThenLoad(&clusterStore_, server_, scope_, timeframe_, true);
}

// Fetches only the series, without a cluster refresh first. Scope and timeframe are copied at the
// click, so a later change on the page does not redirect this load.
void PVEResourceDetailView::refreshHistory()
{
    refreshThenLoad(&clusterStore_, server_, scope_, timeframe_, false);
}

std::optional<PVEResourceDetailRequest> PVEResourceDetailView::loadKey() const
{
    return load_->key();
}

void PVEResourceDetailView::updateLoadKey()
{
    // The last field asks for the server's snapshot, not the scope's. It turns from false to true
    // when the first one arrives, and that alone makes a new key.
    load_->setKey({server_.id, scope_, timeframe_, clusterStore_.snapshot(server_.id).has_value()});
    // While shown, the cluster's refreshes keep this series current.
    const PVEResourceSeriesKey key{server_.id, scope_, timeframe_};
    // The hold is replaced only when there is none or when it is for another server, scope or
    // timeframe, so repeated reloads keep the present one. The new hold is taken before the
    // assignment gives up the old.
    if (!shownSeries_.isHeld() || !(shownSeries_.key() == key))
        shownSeries_ = clusterStore_.showSeries(server_.id, scope_, timeframe_);
}

// Makes up for the time spent hidden, when reload() left the load key alone: it renews the
// contents, sets the key and takes hold of the series again.
void PVEResourceDetailView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reload();
    updateLoadKey();
}

// Undoes what updateLoadKey() set up: the page's own load is cancelled and the store is no longer
// asked to keep the series current.
void PVEResourceDetailView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    load_->cancel();
    shownSeries_.reset();
}

// Has to cover the whole region of the event. With WA_OpaquePaintEvent Qt clears nothing
// beforehand, so any pixel left out would keep its old contents.
void PVEResourceDetailView::paintEvent(QPaintEvent* event) { TWCanvas::paintPage(*this, backdrop_, event->region()); }

} // namespace tw
