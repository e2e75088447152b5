#pragma once

// The monitoring section of a cluster page: a header with the timeframe
// picker (never a year), four instrument cards (CPU, memory, storage,
// network as they are now; each opens its resource page) and four trend
// cards over the chosen timeframe, two by two when two columns of at least
// 440 fit, else one under the other. Everything is derived from the cluster
// store whenever it signals for this cluster (once per turn); the only work
// started here is one series load per cluster and timeframe, while shown.

#include "foundation/KeyedListModel.h"
#include "foundation/KeyedTask.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEResourcePresentation.h"

#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QGridLayout;

namespace tw {

class PVEClusterInstrumentCard;
class PVEClusterStore;
class PVEClusterTrendCard;
class TWAdaptiveGridLayout;
class TWSegmented;

class PVEClusterMonitoringDashboard : public QWidget {
    Q_OBJECT
public:
    using OpenResource = std::function<void(InfrastructureResource)>;

    PVEClusterMonitoringDashboard(ManagedServer server, PVEClusterStore& clusterStore, OpenResource openResource,
                                  QWidget* parent = nullptr);
    ~PVEClusterMonitoringDashboard() override;

    RRDTimeframe timeframe() const { return timeframe_; }
    // What the picker does: stores the timeframe; a new one restarts the load.
    void setTimeframe(RRDTimeframe timeframe);
    // The four presentations, CPU, memory, storage, network, from the store now.
    std::array<PVEResourcePresentation, 4> presentations() const;
    // Reads the store again at once (also what a store signal does, once per turn).
    void reload();

    // Shows the first `count` trend cards and hides the others (all four are
    // shown unless told): a page that comes on screen in steps shows them a
    // few at a time. The hidden ones keep their places.
    void setShownTrendCards(int count);
    // Shows or hides the area of the trend cards as a whole (shown unless
    // told): a page that comes on screen in steps lays it out in a step of
    // its own, before its first card.
    void setTrendAreaShown(bool shown);
    // Shows the first `count` instrument cards; the others keep their places
    // hidden, so cards shown later move none of the earlier ones.
    void setShownInstrumentCards(int count);

    TWSegmented* picker() const { return picker_; }
    const std::array<PVEClusterInstrumentCard*, 4>& instrumentCards() const { return instruments_; }
    const std::array<PVEClusterTrendCard*, 4>& trendCards() const { return trends_; }
    bool trendAreaIsWide() const { return wide_; }
    // The running series load's key, if any.
    std::optional<PVEClusterMonitoringRequest> loadKey() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrangeTrends(bool wide);
    void startLoad();

    ManagedServer server_;
    PVEClusterStore& clusterStore_;
    OpenResource openResource_;
    RRDTimeframe timeframe_ = RRDTimeframe::hour;
    TWSegmented* picker_ = nullptr;
    std::array<PVEClusterInstrumentCard*, 4> instruments_{};
    std::array<PVEClusterTrendCard*, 4> trends_{};
    QGridLayout* trendGrid_ = nullptr;
    QWidget* trendArea_ = nullptr;
    bool wide_ = false;
    bool arranged_ = false;
    TurnCoalescer redraw_;
    std::unique_ptr<KeyedTask<PVEClusterMonitoringRequest>> load_;
    PVEShownSeries shownSeries_;
};

} // namespace tw
