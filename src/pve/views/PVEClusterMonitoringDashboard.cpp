/*
 * Keeps four instrument cards and four trend cards in step with the cluster store for one server.
 * What the cards show comes from presentations(), which reads the store at once, and reload()
 * hands the result to them. Loading runs apart from that: startLoad() gives load_ a key, its task
 * asks the store for the series, and the answer comes back as a store signal that leads to
 * reload() through redraw_. Showing the widget reloads and starts a load, hiding it drops both the
 * wait and the hold on the series. One index names the same resource in
 * allInfrastructureResources, presentations(), instruments_ and trends_.
 */
#include "pve/views/PVEClusterMonitoringDashboard.h"

#include "design/views/DesktopChrome.h"
#include "design/views/TWAdaptiveGridLayout.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEClusterCards.h"
#include "pve/views/PVEViewSupport.h"

#include <QGridLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tw {

// load_ is made at the very end, while startLoad() and loadKey() use it unchecked, so nothing
// before that point may call them. presentations() can already run in here, because it needs only
// server_, clusterStore_ and timeframe_.
PVEClusterMonitoringDashboard::PVEClusterMonitoringDashboard(ManagedServer server, PVEClusterStore& clusterStore,
                                                             OpenResource openResource, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), clusterStore_(clusterStore), openResource_(std::move(openResource)),
      redraw_(this, [this] { reload(); })
{
    setObjectName(QStringLiteral("clusterDashboard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // The picker carries timeframes as ints inside QVariant. The caption and the handler below
    // cast them back, so a change of the stored type has to be made in all of these places.
    QVariantList options;
    for (PVEResourceTimeframeOption option : allPVEResourceTimeframeOptions)
        options.append(static_cast<int>(rrdTimeframe(option)));
    picker_ = new TWSegmented(
        options, [](const QVariant& value) { return pveTimeframeCaption(static_cast<RRDTimeframe>(value.toInt())); },
        {.compact = true});
    picker_->setObjectName(QStringLiteral("dashboardTimeframe"));
    picker_->setMinimumWidth(330);
    // Set before the signal is connected, so the first selection cannot come back through
    // setTimeframe().
    picker_->setSelection(static_cast<int>(timeframe_));
    connect(picker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& value) { setTimeframe(static_cast<RRDTimeframe>(value.toInt())); });
    layout->addWidget(new DesktopSectionHeader(localized("集群监控"), {.subtitle = localized("全部在线节点的实时与历史资源"),
                                                                   .trailing = picker_}));

    const std::array<PVEResourcePresentation, 4> shown = presentations();
    auto* instruments = new QWidget;
    auto* grid = new TWAdaptiveGridLayout(250, 12, 12, instruments);
    grid->setContentsMargins(0, 0, 0, 0);
    for (size_t i = 0; i < shown.size(); ++i) {
        const InfrastructureResource resource = allInfrastructureResources[i];
        instruments_[i] = new PVEClusterInstrumentCard(shown[i], [this, resource] {
            // An empty callback is allowed and makes the click do nothing; calling an empty
            // std::function would throw.
            if (openResource_)
                openResource_(resource);
        });
        instruments_[i]->setObjectName(QStringLiteral("instrument-") + rawValue(resource));
        // sizePolicy() returns a copy, so the changed policy has to be set again to take effect.
        QSizePolicy policy = instruments_[i]->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        instruments_[i]->setSizePolicy(policy);
        grid->addWidget(instruments_[i]);
    }
    layout->addWidget(instruments);

    auto* trends = new QWidget;
    trendArea_ = trends;
    trendGrid_ = new QGridLayout(trends);
    trendGrid_->setContentsMargins(0, 0, 0, 0);
    trendGrid_->setSpacing(PVEClusterPresentation::trendSpacing);
    const std::optional<QString> error = clusterStore_.errorMessage(server_.id);
    for (size_t i = 0; i < shown.size(); ++i) {
        trends_[i] = new PVEClusterTrendCard(shown[i], timeframe_, error);
        trends_[i]->setObjectName(QStringLiteral("trend-") + rawValue(allInfrastructureResources[i]));
        // In its place while hidden too: a card coming in then takes the room
        // kept for it, and the cards shown before it neither move nor resize
        // (and paint again).
        QSizePolicy policy = trends_[i]->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        trends_[i]->setSizePolicy(policy);
    }
    // arranged_ is still false, so this runs although wide_ already equals the argument. It also
    // gives the trend cards, created without a parent, their place and their owner.
    arrangeTrends(false);
    layout->addWidget(trends);

    followPVECluster(clusterStore_, server_.id, this, redraw_);

    // The task holds the store through a QPointer and the server by copy, so its body reads no
    // member of the dashboard and ends early when the store is gone.
    QPointer<PVEClusterStore> store = &clusterStore_;
    load_ = std::make_unique<KeyedTask<PVEClusterMonitoringRequest>>(
        this, [store, server = server_](PVEClusterMonitoringRequest request, std::stop_token) -> QCoro::Task<void> {
            // Not stopped with the request: the store's series read is one
            // per key, joined by every page that shows it, and a page that
            // leaves gives up only its wait.
            if (!store)
                co_return;
            // The result reaches the cards through the store's signals.
            co_await store->loadResourceSeries(server, PVEResourceScope::aggregate(), request.timeframe);
        });
}

PVEClusterMonitoringDashboard::~PVEClusterMonitoringDashboard() = default;

std::array<PVEResourcePresentation, 4> PVEClusterMonitoringDashboard::presentations() const
{
    // Snapshot and availability are read once and shared by the four presentations, so the cards
    // of one pass agree with each other.
    const PVEResourceScope scope = PVEResourceScope::aggregate();
    const std::optional<PVEResourceSnapshot> snapshot = clusterStore_.resourceSnapshot(server_.id, scope);
    const PVEResourceSeriesAvailability availability =
        clusterStore_.resourceSeriesAvailability(server_, scope, timeframe_);
    std::array<PVEResourcePresentation, 4> out;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = PVEResourcePresentation::make(allInfrastructureResources[i], server_, snapshot, availability);
    return out;
}

void PVEClusterMonitoringDashboard::reload()
{
    const std::array<PVEResourcePresentation, 4> shown = presentations();
    const std::optional<QString> error = clusterStore_.errorMessage(server_.id);
    for (size_t i = 0; i < shown.size(); ++i) {
        // An instrument card depends on its presentation alone, so an equal one is skipped. A
        // trend card also takes the timeframe and the error, and is given all three on each pass.
        if (!(instruments_[i]->presentation() == shown[i]))
            instruments_[i]->setPresentation(shown[i]);
        trends_[i]->setContent(shown[i], timeframe_, error);
    }
}

void PVEClusterMonitoringDashboard::setTimeframe(RRDTimeframe timeframe)
{
    // Done even for an unchanged timeframe, so the picker follows when the call comes from code
    // instead of a click.
    picker_->setSelection(static_cast<int>(timeframe));
    if (timeframe == timeframe_)
        return;
    timeframe_ = timeframe;
    // Shows what the store already has for the new timeframe before a load is asked for. While
    // hidden no load starts; showEvent() does that later with the stored timeframe.
    reload();
    if (isVisible())
        startLoad();
}

std::optional<PVEClusterMonitoringRequest> PVEClusterMonitoringDashboard::loadKey() const
{
    return load_->isRunning() ? load_->key() : std::nullopt;
}

void PVEClusterMonitoringDashboard::startLoad()
{
    load_->setKey({server_.id, timeframe_});
    // While shown, the cluster's refreshes keep this series current.
    shownSeries_ = clusterStore_.showSeries(server_.id, PVEResourceScope::aggregate(), timeframe_);
}

void PVEClusterMonitoringDashboard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reload();
    startLoad();
}

void PVEClusterMonitoringDashboard::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Both steps undo startLoad(). timeframe_ stays, so the next show asks for the same series
    // again.
    load_->cancel();
    shownSeries_.reset();
}

void PVEClusterMonitoringDashboard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The outer layout has no side margins, so the dashboard's own width is also the width of the
    // trend area.
    arrangeTrends(PVEClusterPresentation::trendAreaIsWide(width()));
}

void PVEClusterMonitoringDashboard::setShownTrendCards(int count)
{
    // A count of 0 or less hides all four and 4 or more shows them all, so callers need not clamp
    // it.
    for (int i = 0; i < int(trends_.size()); ++i)
        trends_[size_t(i)]->setVisible(i < count);
}

void PVEClusterMonitoringDashboard::setTrendAreaShown(bool shown)
{
    trendArea_->setVisible(shown);
}

void PVEClusterMonitoringDashboard::setShownInstrumentCards(int count)
{
    for (int i = 0; i < int(instruments_.size()); ++i)
        instruments_[size_t(i)]->setVisible(i < count);
}

void PVEClusterMonitoringDashboard::arrangeTrends(bool wide)
{
    if (arranged_ && wide == wide_)
        return;
    arranged_ = true;
    wide_ = wide;
    // Takes away only the places; the cards keep their parent. In the first call they are not in
    // the grid yet and nothing is removed.
    for (PVEClusterTrendCard* card : trends_)
        trendGrid_->removeWidget(card);
    // Wide: CPU and memory on top, storage and network below.
    for (int i = 0; i < 4; ++i) {
        // Index 2, for example, goes to row 1, column 0 when wide and to row 2, column 0 when
        // narrow.
        if (wide)
            trendGrid_->addWidget(trends_[size_t(i)], i / 2, i % 2, Qt::AlignTop);
        else
            trendGrid_->addWidget(trends_[size_t(i)], i, 0, Qt::AlignTop);
    }
    // The second column must lose its stretch when narrow: an empty column with a stretch factor
    // would still take its share of the width from the cards.
    trendGrid_->setColumnStretch(0, 1);
    trendGrid_->setColumnStretch(1, wide ? 1 : 0);
}

} // namespace tw
