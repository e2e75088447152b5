#pragma once

// What a resource page or a dashboard card shows for one resource (CPU,
// memory, storage, network) of one scope of a Proxmox VE cluster: title,
// headline, facts, and the chart series split into segments where the
// samples have a gap, joined by bridges. Pure functions of the cluster
// store's current figures and cached series; nothing here reads a store.
//
// Also the small rules of the resource pages and the cluster dashboard that
// do not need a widget: the offered timeframes (never a year), the chart's
// value scale, the history card's source caption, the page's freshness
// caption, the scope picker's entries and the scope reset when a node goes
// offline.

#include "foundation/Date.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVERecords.h"
#include "pve/PVEResourceSeries.h"
#include "runtime/InfrastructureResource.h"

#include <QLocale>
#include <QSet>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <vector>

namespace tw {

enum class PVEResourceFactKey {
    cpuCores,
    nodeCount,
    memoryUsed,
    memoryAvailable,
    memoryTotal,
    storageUsed,
    storageAvailable,
    storageTotal,
    usage,
    endpoint,
    scope,
    networkInbound,
    networkOutbound,
};
QString pveResourceFactKeyRawValue(PVEResourceFactKey key);
std::optional<PVEResourceFactKey> pveResourceFactKey(QStringView rawValue);
QString pveResourceFactKeyTitle(PVEResourceFactKey key);

enum class PVEResourceChartLegend { cpuUsage, memoryUsage, diskRead, diskWrite, networkInbound, networkOutbound };
QString pveResourceChartLegendRawValue(PVEResourceChartLegend legend);
QString pveResourceChartLegendTitle(PVEResourceChartLegend legend);

enum class PVEResourceChartUnit { percentage, bytesPerSecond };

struct PVEResourceChartSample {
    Date date;
    double value = 0;
    friend bool operator==(const PVEResourceChartSample&, const PVEResourceChartSample&) = default;
};

struct PVEResourceChartSegment {
    int id = 0;
    std::vector<PVEResourceChartSample> samples;
    friend bool operator==(const PVEResourceChartSegment&, const PVEResourceChartSegment&) = default;
};

// The dashed link across a gap: the last sample before it and the first
// after it; `id` is the id of the segment that ends at `start`.
struct PVEResourceChartBridge {
    int id = 0;
    PVEResourceChartSample start;
    PVEResourceChartSample end;
    friend bool operator==(const PVEResourceChartBridge&, const PVEResourceChartBridge&) = default;
};

struct PVEResourceChartSeries {
    PVEResourceChartLegend legend = PVEResourceChartLegend::cpuUsage;
    std::vector<PVEResourceChartSegment> segments;

    // The samples of all segments, segment after segment.
    std::vector<PVEResourceChartSample> samples() const;
    // One bridge per pair of consecutive segments that both hold samples.
    std::vector<PVEResourceChartBridge> bridges() const;

    // The series of one legend from raw points: sorted by time (stable), the
    // points without a usable value skipped, a new segment after a step of
    // more than three times the median positive interval (counted over all
    // points). Empty when the legend has no usable value.
    static std::vector<PVEResourceChartSeries> make(PVEResourceChartLegend legend,
                                                    const std::vector<RRDDataPoint>& points);

    friend bool operator==(const PVEResourceChartSeries&, const PVEResourceChartSeries&) = default;
};

struct PVEResourceHeadline {
    QString value;
    QString subtitle;
    std::optional<double> percentage;
    friend bool operator==(const PVEResourceHeadline&, const PVEResourceHeadline&) = default;
};

struct PVEResourceFact {
    PVEResourceFactKey key = PVEResourceFactKey::cpuCores;
    QString value;
    friend bool operator==(const PVEResourceFact&, const PVEResourceFact&) = default;
};

enum class PVEResourcePresentationAvailability { unavailable, currentOnly, available };

struct PVEResourcePresentation {
    InfrastructureResource resource = InfrastructureResource::cpu;
    QString title;
    QString symbolName;
    PVEResourceHeadline headline;
    std::vector<PVEResourceFact> facts;
    QString chartTitle;
    PVEResourceChartUnit chartUnit = PVEResourceChartUnit::percentage;
    std::vector<PVEResourceChartSeries> chartSeries;
    PVEResourcePresentationAvailability availability = PVEResourcePresentationAvailability::unavailable;
    std::optional<Date> snapshotUpdatedAt;
    std::optional<Date> historyUpdatedAt;

    static PVEResourcePresentation make(InfrastructureResource resource, const ManagedServer& server,
                                        const std::optional<PVEResourceSnapshot>& snapshot,
                                        const PVEResourceSeriesAvailability& availability);

    // The page title of a resource ("CPU 详情", …).
    static QString titleOf(InfrastructureResource resource);

    // The value rounded to whole bytes in steps of 1024 by the program's byte
    // rule (KiB, MiB ...), the suffix last. A negative or non-finite value
    // reads as 0.
    static QString formatBytes(double value, const QString& suffix = {});
    // "%.1f%%" of the fraction held to 0…1; "—" when absent or not finite.
    static QString formatPercent(std::optional<double> fraction);

    friend bool operator==(const PVEResourcePresentation&, const PVEResourcePresentation&) = default;
};

// The em dash of a missing value.
QString pveMissingValueText();

// ---- timeframes

// The timeframes the pages offer, in order; a year is never offered.
enum class PVEResourceTimeframeOption { hour, day, week, month };
inline constexpr PVEResourceTimeframeOption allPVEResourceTimeframeOptions[] = {
    PVEResourceTimeframeOption::hour, PVEResourceTimeframeOption::day, PVEResourceTimeframeOption::week,
    PVEResourceTimeframeOption::month};
QString pveResourceTimeframeOptionTitle(PVEResourceTimeframeOption option);
RRDTimeframe rrdTimeframe(PVEResourceTimeframeOption option);
// The option of a timeframe; none for a year.
std::optional<PVEResourceTimeframeOption> pveResourceTimeframeOption(RRDTimeframe timeframe);
// The option's title, or empty for a timeframe without one.
QString pveTimeframeCaption(RRDTimeframe timeframe);

// ---- chart scale

// The top of the value axis: 1 for percentages; for rates 1.1 × the largest
// sample when that exceeds 1, else 1.
double pveChartUpperBound(PVEResourceChartUnit unit, const std::vector<PVEResourceChartSeries>& series);
// An axis label: a whole locale percentage, or a rate ("—" when not finite,
// negative values taken as 0).
QString pveChartAxisLabel(PVEResourceChartUnit unit, double value, const QLocale& locale = QLocale());

// ---- captions

// Where the history card's series comes from: live read, restored from disk,
// or nothing to show.
QString pveHistorySourceCaption(const PVEResourceSeriesAvailability& availability, const QLocale& locale = QLocale(),
                                const QTimeZone& zone = QTimeZone::systemTimeZone());
// The empty chart's message: the store's error, else the default line.
QString pveHistoryPlaceholderMessage(const std::optional<QString>& errorMessage);
// "快照 <time>" (the snapshot's time, else the last success), " · 历史
// <time>" when there is history; "尚未获取快照" with neither date.
QString pveFreshnessCaption(const std::optional<Date>& snapshotUpdatedAt, const std::optional<Date>& lastSuccessAt,
                            const std::optional<Date>& historyUpdatedAt, const QLocale& locale = QLocale(),
                            const QTimeZone& zone = QTimeZone::systemTimeZone());

// ---- scope

// The names of the snapshot's online nodes; empty without a snapshot.
QSet<QString> pveOnlineNodeNames(const std::optional<PVEClusterSnapshot>& snapshot);
// The picker's node entries: online nodes sorted by plain string order.
QStringList pveScopeNodeEntries(const std::optional<PVEClusterSnapshot>& snapshot);
// The scope after the online nodes changed: a node that is no longer online
// falls back to the whole cluster; the whole cluster stays.
PVEResourceScope pveScopeAfterOnlineNodesChanged(const PVEResourceScope& scope, const QSet<QString>& onlineNodes);
// "全部节点" or the node's name.
QString pveScopeTitle(const PVEResourceScope& scope);

// The key of the resource page's load: a change restarts it.
struct PVEResourceDetailRequest {
    QUuid serverID;
    PVEResourceScope scope;
    RRDTimeframe timeframe = RRDTimeframe::hour;
    bool hasSnapshot = false;
    friend bool operator==(const PVEResourceDetailRequest&, const PVEResourceDetailRequest&) = default;
};

// The key of the cluster dashboard's series load.
struct PVEClusterMonitoringRequest {
    QUuid serverID;
    RRDTimeframe timeframe = RRDTimeframe::hour;
    friend bool operator==(const PVEClusterMonitoringRequest&, const PVEClusterMonitoringRequest&) = default;
};

} // namespace tw
