#pragma once

// The page of one resource of a Linux server (CPU, memory, storage or
// network): a header with the way back, a hero with the status, four facts
// and a gauge (network: the live rates), the trend card with its history
// range, the composition and details cards and quick links. It reads the
// monitoring store's latest snapshot and samples, starts no work of its own,
// and is filled again whenever the store publishes for its server.

#include "design/views/TWChartCard.h"
#include "inventory/LinuxServerModule.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMetricSeries.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxResourceHistoryRange.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace tw {

class LinuxMonitoringStore;
class TWSymbolLabel;
using LinuxSymbolLabel = TWSymbolLabel;
class StyledLabel;
class TWChart;
class TWMirrorHistogram;
class TWSegmented;

// The live-trend card: the resource's percentage chart (network: the
// mirrored download and upload histogram) over the chosen range, with the
// range picker in its header.
class LinuxResourceTrendCard : public TWChartCard {
    Q_OBJECT
public:
    LinuxResourceTrendCard(LinuxServerModule resource, QWidget* parent = nullptr);

    // Draws the samples of `range`. The chart keeps the series of the last
    // samples given and derives only what joined or left them.
    void display(const QList<LinuxMetricSample>& rangeSamples, LinuxResourceHistoryRange range);
    LinuxResourceHistoryRange range() const { return range_; }

    // What the body shows (tests).
    const LinuxMetricSeries& series() const { return series_; }
    TWMirrorHistogram* histogram() const { return histogram_; }
    QWidget* waitingView() const { return emptyState(); }
    TWSegmented* picker() const { return picker_; }
    QString headerTitle() const;
    QStringList peakTexts() const;

Q_SIGNALS:
    void rangeChosen(LinuxResourceHistoryRange range);

private:
    LinuxServerModule resource_;
    LinuxResourceHistoryRange range_ = LinuxResourceHistoryRange::fifteenMinutes;
    // The resource's share over the range (the chart's series).
    LinuxMetricSeries series_;
    TWSegmented* picker_ = nullptr;
    TWMirrorHistogram* histogram_ = nullptr;
    StyledLabel* downPeak_ = nullptr;
    StyledLabel* upPeak_ = nullptr;
};

// Where the page reads its server's latest snapshot and samples.
struct LinuxResourceSource {
    std::function<std::optional<LinuxMetrics>()> metrics;
    std::function<QList<LinuxMetricSample>()> samples;
};

class LinuxResourceDetailView : public QWidget, public LinuxServerRecordView {
    Q_OBJECT
public:
    using Navigate = std::function<void(LinuxServerModule)>;
    // `now` is the clock of the range windows (the wall clock when empty).
    // The owner calls reload() whenever the source changes.
    LinuxResourceDetailView(ManagedServer server, LinuxServerModule resource, LinuxResourceSource source,
                            Navigate navigate, std::function<Date()> now = {}, QWidget* parent = nullptr);
    // The page over the monitoring store, filled again whenever the store
    // publishes a snapshot or samples of the server.
    static LinuxResourceDetailView* overStore(ManagedServer server, LinuxServerModule resource,
                                              LinuxMonitoringStore& monitoring, Navigate navigate,
                                              QWidget* parent = nullptr);

    LinuxServerModule resource() const { return resource_; }
    LinuxResourceHistoryRange range() const { return range_; }
    void setRange(LinuxResourceHistoryRange range);
    // "<resource title> · <server name>".
    QString pageTitle() const;
    // The header's server name follows the record.
    void setServer(const ManagedServer& server) override;
    // Fills the page from the store again.
    void reload();

    // What is shown now (tests).
    bool isWarmingUp() const { return !live_; }
    // The warm-up card while warming up, else null.
    class LinuxMetricPlaceholder* placeholder() const;
    QString statusText() const;
    QString summaryText() const;
    LinuxResourceTrendCard* trendCard() const { return trend_; }

private:
    void buildWarmUp();
    void buildLive();
    void fill();
    void clear();

    ManagedServer server_;
    LinuxServerModule resource_;
    LinuxResourceSource source_;
    Navigate navigate_;
    std::function<Date()> now_;
    LinuxResourceHistoryRange range_ = LinuxResourceHistoryRange::fifteenMinutes;

    QVBoxLayout* column_ = nullptr;
    StyledLabel* serverName_ = nullptr;
    LinuxSymbolLabel* refreshed_ = nullptr;
    QWidget* body_ = nullptr;
    bool live_ = false;
    struct Live;
    Live* parts_ = nullptr;
    LinuxResourceTrendCard* trend_ = nullptr;
};

} // namespace tw
