/*
 * Turns the current figures and cached RRD history of one resource into the text and chart data of
 * its page. PVEResourcePresentation::make takes fixed wording from content(), builds chart series
 * legend by legend from the history points, and fills headline and facts from the snapshot; only
 * the network rates come from the history. Absent figures end as an em dash, while byte counts and
 * rates below zero read as 0. The remaining functions cover timeframes, the value axis, captions
 * and the node scope. No mutable state is shared between calls, so they can run in any order.
 */
#include "pve/PVEResourcePresentation.h"

#include "foundation/AppLanguage.h"
#include "foundation/ByteCountText.h"
#include "inventory/ServerEndpoint.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw {

namespace {

using Fact = PVEResourceFact;
using Key = PVEResourceFactKey;
using Legend = PVEResourceChartLegend;

// An absent value counts as not finite, so a true result also means the optional may be
// dereferenced.
bool finite(const std::optional<double>& value)
{
    return value && std::isfinite(*value);
}

// The sample value of a point for a legend; none when the point is skipped.
std::optional<double> sampleValue(Legend legend, const RRDDataPoint& point)
{
    switch (legend) {
    case Legend::cpuUsage:
        // The CPU figure passes through unclamped, so 1.2 stays 1.2 in the samples, unlike the
        // memory ratio below.
        return finite(point.cpu) ? point.cpu : std::nullopt;
    case Legend::memoryUsage: {
        // A present but non-finite figure makes the point unusable; there is
        // no falling back to the other field then.
        const std::optional<double> used = point.memused ? point.memused : point.mem;
        if (!used || !std::isfinite(*used))
            return std::nullopt;
        // memtotal wins whenever it is present, even at 0; maxmem is read only when memtotal is
        // absent. With memtotal 0 and maxmem 8 the point is therefore skipped.
        const double total = point.memtotal ? *point.memtotal : point.maxmem.value_or(0);
        // Rejecting a total of 0 or less keeps the division below defined. With used 6 and total 8
        // the sample is 0.75.
        if (!std::isfinite(total) || total <= 0)
            return std::nullopt;
        return std::clamp(*used / total, 0.0, 1.0);
    }
    // The four rates are checked only for presence and finiteness. A negative rate is kept as a
    // sample; it becomes 0 when it is formatted as text.
    case Legend::diskRead:
        return finite(point.diskread) ? point.diskread : std::nullopt;
    case Legend::diskWrite:
        return finite(point.diskwrite) ? point.diskwrite : std::nullopt;
    case Legend::networkInbound:
        return finite(point.netin) ? point.netin : std::nullopt;
    case Legend::networkOutbound:
        return finite(point.netout) ? point.netout : std::nullopt;
    }
    // Reached only for a value outside the enumerators; the point then counts as skipped.
    return std::nullopt;
}

// The parts of a presentation that depend on the resource kind alone. The const char* members hold
// source texts that callers pass to localized(), while the symbol is used as it stands.
struct ResourceContent {
    const char* title;
    QString symbol;
    const char* chartTitle;
    PVEResourceChartUnit unit;
    // The order here is the order in which make() appends the chart series.
    std::vector<Legend> legends;
    const char* subtitle;
};

ResourceContent content(InfrastructureResource resource)
{
    switch (resource) {
    case InfrastructureResource::cpu:
        return {TW_TEXT("CPU 详情"), QStringLiteral("cpu"), TW_TEXT("CPU 使用率"), PVEResourceChartUnit::percentage, {Legend::cpuUsage},
                TW_TEXT("实时 CPU 负载")};
    case InfrastructureResource::memory:
        return {TW_TEXT("内存详情"), QStringLiteral("memorychip"), TW_TEXT("内存使用率"), PVEResourceChartUnit::percentage,
                {Legend::memoryUsage}, TW_TEXT("集群物理内存")};
    case InfrastructureResource::storage:
        return {TW_TEXT("存储详情"), QStringLiteral("internaldrive"), TW_TEXT("磁盘 I/O"), PVEResourceChartUnit::bytesPerSecond,
                {Legend::diskRead, Legend::diskWrite}, TW_TEXT("节点本地存储")};
    case InfrastructureResource::network:
        return {TW_TEXT("网络详情"), QStringLiteral("network"), TW_TEXT("网络流量"), PVEResourceChartUnit::bytesPerSecond,
                {Legend::networkInbound, Legend::networkOutbound}, TW_TEXT("当前集群网络速率")};
    }
    // Falls back to the CPU wording for a value outside the enumerators. The recursion ends after
    // one step because cpu has its own case.
    return content(InfrastructureResource::cpu);
}

QString bytesOrMissing(const std::optional<qint64>& value)
{
    if (!value)
        return pveMissingValueText();
    // The explicit qint64 is needed because the literal 0 is an int and std::max could not deduce
    // one type from both arguments.
    return PVEResourcePresentation::formatBytes(static_cast<double>(std::max<qint64>(*value, 0)));
}

QString rateOrMissing(const std::optional<double>& rate)
{
    // Only an absent rate gives the dash; a measured rate of zero is still shown as zero bytes per
    // second.
    if (!rate)
        return pveMissingValueText();
    return PVEResourcePresentation::formatBytes(std::max(*rate, 0.0), QStringLiteral("/s"));
}

// used / total held to 0…1, when both are known and the total is at least 1.
std::optional<double> usageFraction(const std::optional<qint64>& used, const std::optional<qint64>& total)
{
    if (!used || !total || *total < 1)
        return std::nullopt;
    // Both sides become double before the division, since integer division would turn 3 / 4 into 0
    // instead of 0.75. A used figure above the total, such as 12 of 10, gives 1.
    return std::clamp(static_cast<double>(*used) / static_cast<double>(*total), 0.0, 1.0);
}

QString availableText(const std::optional<qint64>& used, const std::optional<qint64>& total)
{
    if (!used || !total || *total <= 0)
        return pveMissingValueText();
    // When more is used than the total, such as 12 of 10, the result is 0 bytes rather than a
    // negative amount.
    return PVEResourcePresentation::formatBytes(static_cast<double>(std::max<qint64>(*total - *used, 0)));
}

QString shortTime(Date date, const QLocale& locale, const QTimeZone& zone)
{
    // The conversion to the zone has to come before time(), which returns the clock time of
    // whatever zone the date-time is in.
    return locale.toString(date.toDateTime().toTimeZone(zone).time(), QLocale::ShortFormat);
}

} // namespace

QString pveMissingValueText()
{
    return QStringLiteral("—");
}

// ---- keys and legends

QString pveResourceFactKeyRawValue(PVEResourceFactKey key)
{
    // These strings do not depend on the language. pveResourceFactKey finds keys by comparing with
    // them, so a change here also changes what it accepts.
    switch (key) {
    case Key::cpuCores: return QStringLiteral("cpuCores");
    case Key::nodeCount: return QStringLiteral("nodeCount");
    case Key::memoryUsed: return QStringLiteral("memoryUsed");
    case Key::memoryAvailable: return QStringLiteral("memoryAvailable");
    case Key::memoryTotal: return QStringLiteral("memoryTotal");
    case Key::storageUsed: return QStringLiteral("storageUsed");
    case Key::storageAvailable: return QStringLiteral("storageAvailable");
    case Key::storageTotal: return QStringLiteral("storageTotal");
    case Key::usage: return QStringLiteral("usage");
    case Key::endpoint: return QStringLiteral("endpoint");
    case Key::scope: return QStringLiteral("scope");
    case Key::networkInbound: return QStringLiteral("networkInbound");
    case Key::networkOutbound: return QStringLiteral("networkOutbound");
    }
    return {};
}

std::optional<PVEResourceFactKey> pveResourceFactKey(QStringView rawValue)
{
    // The search relies on the enumerators being contiguous from 0 with networkOutbound last; a
    // key added after it would not be found. The comparison is case-sensitive.
    for (int i = 0; i <= static_cast<int>(Key::networkOutbound); ++i)
        if (rawValue == pveResourceFactKeyRawValue(static_cast<Key>(i)))
            return static_cast<Key>(i);
    return std::nullopt;
}

QString pveResourceFactKeyTitle(PVEResourceFactKey key)
{
    // Memory and storage keys share their titles, so a title cannot be used to tell which key it
    // came from.
    switch (key) {
    case Key::cpuCores: return localized("逻辑核心");
    case Key::nodeCount: return localized("节点范围");
    case Key::memoryUsed:
    case Key::storageUsed: return localized("已用");
    case Key::memoryAvailable:
    case Key::storageAvailable: return localized("可用");
    case Key::memoryTotal:
    case Key::storageTotal: return localized("总计");
    case Key::usage: return localized("使用率");
    case Key::endpoint: return localized("PVE 端点");
    case Key::scope: return localized("监控范围");
    case Key::networkInbound: return localized("入站速率");
    case Key::networkOutbound: return localized("出站速率");
    }
    return {};
}

QString pveResourceChartLegendRawValue(PVEResourceChartLegend legend)
{
    switch (legend) {
    case Legend::cpuUsage: return QStringLiteral("cpuUsage");
    case Legend::memoryUsage: return QStringLiteral("memoryUsage");
    case Legend::diskRead: return QStringLiteral("diskRead");
    case Legend::diskWrite: return QStringLiteral("diskWrite");
    case Legend::networkInbound: return QStringLiteral("networkInbound");
    case Legend::networkOutbound: return QStringLiteral("networkOutbound");
    }
    return {};
}

QString pveResourceChartLegendTitle(PVEResourceChartLegend legend)
{
    switch (legend) {
    case Legend::cpuUsage: return QStringLiteral("CPU");
    case Legend::memoryUsage: return localized("内存");
    case Legend::diskRead: return localized("读取");
    case Legend::diskWrite: return localized("写入");
    case Legend::networkInbound: return localized("入站");
    case Legend::networkOutbound: return localized("出站");
    }
    return {};
}

// ---- series

std::vector<PVEResourceChartSample> PVEResourceChartSeries::samples() const
{
    std::vector<PVEResourceChartSample> out;
    // The flat copy no longer shows where the gaps were; bridges() or the segments themselves are
    // needed for that.
    for (const PVEResourceChartSegment& segment : segments)
        out.insert(out.end(), segment.samples.begin(), segment.samples.end());
    return out;
}

std::vector<PVEResourceChartBridge> PVEResourceChartSeries::bridges() const
{
    std::vector<PVEResourceChartBridge> out;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector. Segments
    // 0, 1 and 2 give the bridges 0 to 1 and 1 to 2.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const PVEResourceChartSegment& before = segments[i];
        const PVEResourceChartSegment& after = segments[i + 1];
        // back() and front() are undefined on an empty vector. make() produces no empty segment,
        // but the members are public and can be filled by other means.
        if (before.samples.empty() || after.samples.empty())
            continue;
        out.push_back({before.id, before.samples.back(), after.samples.front()});
    }
    return out;
}

std::vector<PVEResourceChartSeries> PVEResourceChartSeries::make(PVEResourceChartLegend legend,
                                                                 const std::vector<RRDDataPoint>& points)
{
    // Both the interval statistics and the gap test below compare neighbours, so they need
    // ascending time.
    const std::vector<RRDDataPoint> sorted = sortedByTimeAscending(points);
    std::vector<double> intervals;
    // Points with equal times give a step of 0, which would pull the median down and split the
    // line too eagerly.
    for (double step : timeIntervals(sorted))
        if (step > 0)
            intervals.push_back(step);
    // Stays empty when there is no positive step, as with a single point; the series is then one
    // unbroken segment.
    std::optional<double> threshold;
    if (!intervals.empty()) {
        std::sort(intervals.begin(), intervals.end());
        // An even count takes the lower of the two middle steps. Times 0, 60, 120, 180, 600 give
        // steps 60, 60, 60, 420, so index (4 - 1) / 2 = 1 picks 60 and the threshold is 180. The
        // step of 420 exceeds it and starts a new segment.
        threshold = 3 * intervals[(intervals.size() - 1) / 2];
    }

    PVEResourceChartSeries series{legend, {}};
    PVEResourceChartSegment current;
    // The time of the last point that gave a sample, not of the last raw point. A run of skipped
    // points thus widens the step: at 60-second spacing, two missing values give 180 and no split,
    // three give 240 and a split.
    std::optional<qint64> previousTime;
    for (const RRDDataPoint& point : sorted) {
        const std::optional<double> value = sampleValue(legend, point);
        if (!value)
            continue;
        if (threshold && previousTime &&
            static_cast<double>(point.time) - static_cast<double>(*previousTime) > *threshold) {
            // current holds at least one sample here, because previousTime is set only after one
            // was added.
            series.segments.push_back(std::move(current));
            // The moved-from segment is reset to a known empty state before it is reused.
            current = {};
            // The count after the push is the index the new segment will take, so ids run 0, 1, 2
            // and match positions in the vector.
            current.id = static_cast<int>(series.segments.size());
        }
        current.samples.push_back({Date::fromUnixSeconds(static_cast<double>(point.time)), *value});
        previousTime = point.time;
    }
    // The loop stores a segment only when a gap follows it, so the last one is added here.
    if (!current.samples.empty())
        series.segments.push_back(std::move(current));
    // Returning no series at all, rather than one without segments, lets the caller detect missing
    // history by testing chartSeries for emptiness.
    if (series.segments.empty())
        return {};
    return {std::move(series)};
}

// ---- presentation

QString PVEResourcePresentation::titleOf(InfrastructureResource resource)
{
    return localized(content(resource).title);
}

QString PVEResourcePresentation::formatBytes(double value, const QString& suffix)
{
    // The full 64-bit maximum rounds up to 2^63 as a double and would no longer fit the integer.
    // Half of it becomes 2^62, which llround and the cast can hold.
    constexpr double largest = double(std::numeric_limits<std::int64_t>::max() / 2);
    // Finiteness is tested first because std::clamp passes NaN through. Infinity also becomes 0,
    // not the upper limit.
    const double bytes = std::isfinite(value) ? std::clamp(value, 0.0, largest) : 0.0;
    return byteCountText(static_cast<std::int64_t>(std::llround(bytes)), true) + suffix;
}

QString PVEResourcePresentation::formatPercent(std::optional<double> fraction)
{
    if (!finite(fraction))
        return pveMissingValueText();
    // A fraction of 0.1234 reads "12.3%". The decimal separator is a point in every locale, unlike
    // the digits of the axis labels.
    return QString::asprintf("%.1f%%", std::clamp(*fraction, 0.0, 1.0) * 100);
}

PVEResourcePresentation PVEResourcePresentation::make(InfrastructureResource resource, const ManagedServer& server,
                                                      const std::optional<PVEResourceSnapshot>& snapshot,
                                                      const PVEResourceSeriesAvailability& availability)
{
    const ResourceContent fixed = content(resource);
    // Null when the variant holds another alternative; below, a null series means there is no
    // history.
    const PVEResourceSeries* series = std::get_if<PVEResourceSeries>(&availability);
    // Gives the reference below something lasting to bind to. A temporary empty vector in the
    // conditional would force a copy of the whole point list.
    static const std::vector<RRDDataPoint> none;
    const std::vector<RRDDataPoint>& points = series ? series->points : none;

    PVEResourcePresentation p;
    p.resource = resource;
    p.title = localized(fixed.title);
    p.symbolName = fixed.symbol;
    p.chartTitle = localized(fixed.chartTitle);
    p.chartUnit = fixed.unit;
    // A legend without usable values adds nothing, so a two-legend resource may end with zero, one
    // or two series.
    for (Legend legend : fixed.legends)
        for (PVEResourceChartSeries& made : PVEResourceChartSeries::make(legend, points))
            p.chartSeries.push_back(std::move(made));

    // The latest rates, each from the newest point that carries it.
    std::optional<double> inbound;
    // The two directions are searched separately because a point may carry only one. If the newest
    // point has just netin and the one before has both, inbound comes from the newest and outbound
    // from the one before.
    std::optional<double> outbound;
    if (series) {
        for (const RRDDataPoint& point : sortedByTimeDescending(points)) {
            if (!inbound && finite(point.netin))
                inbound = point.netin;
            if (!outbound && finite(point.netout))
                outbound = point.netout;
            if (inbound && outbound)
                break;
        }
    }

    // The snapshot's scope takes precedence over the scope of the history, and the whole cluster
    // is assumed when neither exists. Only the network facts use it.
    const PVEResourceScope factScope =
        snapshot ? snapshot->scope : (series ? series->scope : PVEResourceScope::aggregate());
    p.headline.subtitle = localized(fixed.subtitle);
    const std::optional<qint64> noValue;
    switch (resource) {
    case InfrastructureResource::cpu: {
        const std::optional<double> usage = snapshot ? snapshot->cpuUsage : std::nullopt;
        p.headline.value = formatPercent(usage);
        // Kept as delivered, while the text is clamped: a usage of 1.2 reads "100.0%" but
        // percentage remains 1.2.
        p.headline.percentage = usage;
        const std::optional<qint64> cores = snapshot ? snapshot->cpuCores : noValue;
        p.facts = {
            {Key::cpuCores, cores ? localized("%lld 核", {static_cast<long long>(*cores)}) : pveMissingValueText()},
            {Key::nodeCount, snapshot ? localized("%lld 个节点", {static_cast<long long>(snapshot->contributingNodeCount)})
                                      : pveMissingValueText()},
        };
        break;
    }
    case InfrastructureResource::memory:
    case InfrastructureResource::storage: {
        // Both resources show the same four facts; this flag selects the snapshot fields and the
        // matching keys.
        const bool memory = resource == InfrastructureResource::memory;
        const std::optional<qint64> used =
            snapshot ? (memory ? snapshot->memoryUsed : snapshot->storageUsed) : noValue;
        const std::optional<qint64> total =
            snapshot ? (memory ? snapshot->memoryTotal : snapshot->storageTotal) : noValue;
        // Needs both figures, whereas the headline text treats them one by one. With only the
        // total missing, the used amount still appears beside a dash and percentage stays empty.
        const std::optional<double> fraction = usageFraction(used, total);
        p.headline.value = bytesOrMissing(used) + QStringLiteral(" / ") + bytesOrMissing(total);
        p.headline.percentage = fraction;
        p.facts = {
            {memory ? Key::memoryUsed : Key::storageUsed, bytesOrMissing(used)},
            {memory ? Key::memoryAvailable : Key::storageAvailable, availableText(used, total)},
            {memory ? Key::memoryTotal : Key::storageTotal, bytesOrMissing(total)},
            {Key::usage, fraction ? formatPercent(fraction) : pveMissingValueText()},
        };
        break;
    }
    case InfrastructureResource::network: {
        // Rates are taken from the history points, so without a series both show a dash even if a
        // snapshot exists. The headline percentage stays unset for the network.
        p.headline.value =
            QStringLiteral("↓ ") + rateOrMissing(inbound) + QStringLiteral("   ↑ ") + rateOrMissing(outbound);
        const ServerEndpoint endpoint = parseServerEndpoint(server.host, server.port);
        p.facts = {
            {Key::endpoint, endpoint.host + QLatin1Char(':') + QString::number(endpoint.port)},
            {Key::scope, factScope.nodeName ? localized("节点 %@", {*factScope.nodeName}) : localized("全部节点")},
            {Key::networkInbound, rateOrMissing(inbound)},
            {Key::networkOutbound, rateOrMissing(outbound)},
        };
        break;
    }
    }

    // The snapshot decides first: without one the state is unavailable even when chart series were
    // built. With one, the series only separate available from currentOnly.
    if (!snapshot)
        p.availability = PVEResourcePresentationAvailability::unavailable;
    else
        p.availability = p.chartSeries.empty() ? PVEResourcePresentationAvailability::currentOnly
                                               : PVEResourcePresentationAvailability::available;
    if (snapshot)
        p.snapshotUpdatedAt = snapshot->fetchedAt;
    // Set independently of the availability, so a history time can accompany an unavailable
    // presentation.
    if (series)
        p.historyUpdatedAt = series->fetchedAt;
    return p;
}

// ---- timeframes

QString pveResourceTimeframeOptionTitle(PVEResourceTimeframeOption option)
{
    switch (option) {
    case PVEResourceTimeframeOption::hour: return localized("1 小时");
    case PVEResourceTimeframeOption::day: return localized("24 小时");
    case PVEResourceTimeframeOption::week: return localized("7 天");
    case PVEResourceTimeframeOption::month: return localized("30 天");
    }
    return {};
}

RRDTimeframe rrdTimeframe(PVEResourceTimeframeOption option)
{
    switch (option) {
    case PVEResourceTimeframeOption::hour: return RRDTimeframe::hour;
    case PVEResourceTimeframeOption::day: return RRDTimeframe::day;
    case PVEResourceTimeframeOption::week: return RRDTimeframe::week;
    case PVEResourceTimeframeOption::month: return RRDTimeframe::month;
    }
    return RRDTimeframe::hour;
}

std::optional<PVEResourceTimeframeOption> pveResourceTimeframeOption(RRDTimeframe timeframe)
{
    // Inverts rrdTimeframe by trying the offered options, so the mapping is written down once. A
    // new option must also be in the array to be found here.
    for (PVEResourceTimeframeOption option : allPVEResourceTimeframeOptions)
        if (rrdTimeframe(option) == timeframe)
            return option;
    return std::nullopt;
}

QString pveTimeframeCaption(RRDTimeframe timeframe)
{
    const auto option = pveResourceTimeframeOption(timeframe);
    return option ? pveResourceTimeframeOptionTitle(*option) : QString();
}

// ---- chart scale

double pveChartUpperBound(PVEResourceChartUnit unit, const std::vector<PVEResourceChartSeries>& series)
{
    // The percentage axis ignores the samples and stays fixed, so its scale does not shift with
    // the data.
    if (unit == PVEResourceChartUnit::percentage)
        return 1;
    // Without samples this stays at minus infinity, which fails the finiteness test below and
    // gives an upper bound of 1.
    double largest = -std::numeric_limits<double>::infinity();
    for (const PVEResourceChartSeries& s : series)
        for (const PVEResourceChartSegment& segment : s.segments)
            for (const PVEResourceChartSample& sample : segment.samples)
                largest = std::max(largest, sample.value);
    const double upper = largest * 1.1;
    // A largest rate of 500 gives a top of 550; one of 0.5 gives 0.55 and is raised to 1, which
    // keeps the axis from collapsing when the rates are near zero.
    return std::isfinite(upper) && upper > 1 ? upper : 1;
}

QString pveChartAxisLabel(PVEResourceChartUnit unit, double value, const QLocale& locale)
{
    // Tested before rounding because llround has no defined result for NaN or infinity.
    if (!std::isfinite(value))
        return pveMissingValueText();
    // A value of 0.256 becomes 26 followed by the locale's percent sign. Nothing is clamped here,
    // so values outside 0…1 keep their size.
    if (unit == PVEResourceChartUnit::percentage)
        return locale.toString(static_cast<long long>(std::llround(value * 100))) + locale.percent();
    return PVEResourcePresentation::formatBytes(std::max(value, 0.0), QStringLiteral("/s"));
}

// ---- captions

QString pveHistorySourceCaption(const PVEResourceSeriesAvailability& availability, const QLocale& locale,
                                const QTimeZone& zone)
{
    const PVEResourceSeries* series = std::get_if<PVEResourceSeries>(&availability);
    if (!series)
        return localized("来源：PVE 服务器 RRD 历史；不补造应用关闭期间的采样");
    const QString read = locale.toString(series->fetchedAt.toDateTime().toTimeZone(zone), QLocale::ShortFormat);
    // Both captions show when the series was fetched; the flag decides whether it is described as
    // a restored local cache or as a read from the server.
    if (series->restoredFromDisk)
        return localized("本机恢复的服务器 RRD 缓存 · 读取于 %@ · 历史数据，非本次实时读取", {read});
    return localized("来源：PVE 服务器 RRD · 读取于 %@ · 本机最多保留 7 天", {read});
}

QString pveHistoryPlaceholderMessage(const std::optional<QString>& errorMessage)
{
    // Presence alone decides, so an empty error text still selects the failure message.
    if (errorMessage)
        return localized("当前快照仍可用。历史样本获取失败：%@", {*errorMessage});
    return localized("当前快照已可用，远程端暂未返回这项历史指标。");
}

QString pveFreshnessCaption(const std::optional<Date>& snapshotUpdatedAt, const std::optional<Date>& lastSuccessAt,
                            const std::optional<Date>& historyUpdatedAt, const QLocale& locale, const QTimeZone& zone)
{
    const std::optional<Date> snapshot = snapshotUpdatedAt ? snapshotUpdatedAt : lastSuccessAt;
    // A history time alone is not enough: without a snapshot or a last success it is left out of
    // the caption.
    if (!snapshot)
        return localized("尚未获取快照");
    if (historyUpdatedAt)
        return localized("快照 %@ · 历史 %@",
                         {shortTime(*snapshot, locale, zone), shortTime(*historyUpdatedAt, locale, zone)});
    return localized("快照 %@", {shortTime(*snapshot, locale, zone)});
}

// ---- scope

QSet<QString> pveOnlineNodeNames(const std::optional<PVEClusterSnapshot>& snapshot)
{
    // A set, so nodes with the same name collapse into one entry; pveScopeNodeEntries keeps such
    // duplicates.
    QSet<QString> names;
    if (snapshot)
        for (const PVENodeSummary& node : snapshot->nodes)
            if (node.isOnline)
                names.insert(node.name);
    return names;
}

QStringList pveScopeNodeEntries(const std::optional<PVEClusterSnapshot>& snapshot)
{
    QStringList names;
    if (snapshot)
        for (const PVENodeSummary& node : snapshot->nodes)
            if (node.isOnline)
                names.append(node.name);
    // Plain string order: "pve10" before "pve2".
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a < b; });
    return names;
}

PVEResourceScope pveScopeAfterOnlineNodesChanged(const PVEResourceScope& scope, const QSet<QString>& onlineNodes)
{
    // An empty set, which pveOnlineNodeNames returns when there is no snapshot, also resets a node
    // scope. A scope without a node name skips the lookup.
    if (scope.nodeName && !onlineNodes.contains(*scope.nodeName))
        return PVEResourceScope::aggregate();
    return scope;
}

QString pveScopeTitle(const PVEResourceScope& scope)
{
    return scope.nodeName ? *scope.nodeName : localized("全部节点");
}

} // namespace tw
