/*
 * Turns cluster snapshots, node and guest summaries and resource presentations into texts, ratios
 * and choices that widgets can place as they are. The functions keep no state, so the same input
 * in the same language and locale gives the same result. Missing figures travel as empty optionals
 * up to the last step, where they become a dash, an unknown text or an absent bar. Two ratio
 * helpers feed two places: node tiles get a ratio held to 0 to 1, guest rows the raw one, which
 * fillWidth() limits when the bar is drawn.
 */
#include "pve/views/PVEClusterPresentation.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxUptimeText.h"
#include "pve/PVEUsageText.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace tw::PVEClusterPresentation {

namespace {

QString bytes(qint64 value)
{
    return TW::formatBytes(value, TW::ByteCountStyle::binary);
}

QString bytesOrDash(const std::optional<qint64>& value)
{
    return value ? bytes(*value) : pveMissingValueText();
}

std::optional<double> clampedRatio(const std::optional<qint64>& used, const std::optional<qint64>& total)
{
    // A total below 1 counts as unknown, which also rules out a division by zero. With 5 used of 4
    // the quotient 1.25 is held to 1.0.
    if (!used || !total || *total < 1)
        return std::nullopt;
    return std::clamp(static_cast<double>(*used) / static_cast<double>(*total), 0.0, 1.0);
}

// The guest table's ratio: not clamped (the bar holds it), none without a
// usable total.
std::optional<double> ratio(const std::optional<qint64>& used, const std::optional<qint64>& total)
{
    if (!used || !total || *total < 1)
        return std::nullopt;
    return static_cast<double>(*used) / static_cast<double>(*total);
}

QString uptimeText(const std::optional<qint64>& uptime)
{
    // An uptime of 0 is a known value and gets formatted; only a missing one reads as unknown.
    return uptime ? formatUptime(*uptime) : localized("未知");
}

} // namespace

PageState pageState(bool hasSnapshot, ServerDataPhase data)
{
    // The snapshot is asked first, so data already held stays on the page whatever phase a later
    // refresh ends in.
    if (hasSnapshot)
        return PageState::loaded;
    return data == ServerDataPhase::current ? PageState::empty : PageState::runtime;
}

Hero hero(const PVEClusterSnapshot& snapshot)
{
    Hero h;
    const int nodes = static_cast<int>(snapshot.nodes.size());
    const int online = snapshot.onlineNodeCount();
    const int guests = static_cast<int>(snapshot.instances.size());
    h.runningCount = snapshot.runningInstanceCount();
    // Without the test for nodes, a cluster with none would pass as fully online, since 0 equals
    // 0.
    h.allNodesOnline = nodes > 0 && online == nodes;
    h.offlineNodeCount = nodes - online;
    h.runningShare = static_cast<double>(h.runningCount) / static_cast<double>(std::max(guests, 1));
    // Nodes without an uptime are passed over; the result stays empty when no node reports one.
    for (const PVENodeSummary& node : snapshot.nodes)
        if (node.uptime && (!h.longestNodeUptime || *node.uptime > *h.longestNodeUptime))
            h.longestNodeUptime = node.uptime;
    h.statusLine = h.allNodesOnline ? localized("全部节点在线")
                                    : localized("%lld 个节点离线", {static_cast<long long>(h.offlineNodeCount)});
    h.facts = {
        {localized("在线节点"), QStringLiteral("%1/%2").arg(online).arg(nodes), false},
        {localized("运行实例"), QStringLiteral("%1/%2").arg(h.runningCount).arg(guests), true},
        {localized("最长运行"), h.longestNodeUptime ? formatUptime(*h.longestNodeUptime) : localized("未知"), false},
        {localized("实例总数"), QString::number(guests), false},
    };
    // With 3 of 4 guests running the segments are 0.75 and 0.25. They add up to 1 because the
    // second is taken from the first.
    if (guests > 0)
        h.ringSegments = {{QStringLiteral("running"), h.runningShare},
                          {QStringLiteral("stopped"), 1 - h.runningShare}};
    // At a share of 0 or 1 a single segment fills the ring, and a gap would cut it open.
    h.ringGapDegrees = h.runningShare > 0 && h.runningShare < 1 ? 3 : 0;
    h.offersShell = nodes > 0;
    return h;
}

int nodeGridColumns(int nodeCount)
{
    // No nodes still give one column, so a grid never gets zero; 5 nodes give two.
    return std::clamp(nodeCount, 1, 2);
}

NodeCard nodeCard(const PVENodeSummary& node)
{
    NodeCard card;
    card.uptimeLine = localized("运行 %@", {uptimeText(node.uptime)});
    card.isOnline = node.isOnline;
    card.pillText = node.isOnline ? localized("在线") : localized("离线");
    card.shellEnabled = node.isOnline;
    const auto tile = [](QString title, std::optional<double> value, TW::Metric metric, QString detail) {
        // The tile writes any number it gets, without the check for values
        // that are not finite.
        QString text = pveMissingValueText();
        if (value) {
            // Grouping is switched off and the percent sign comes from the locale. A ratio of
            // 0.426 is rounded to 43, and 12.34 is written as 1234 without a separator.
            QLocale plain;
            plain.setNumberOptions(QLocale::OmitGroupSeparator);
            text = plain.toString(static_cast<qlonglong>(std::llround(*value * 100))) + plain.percent();
        }
        return NodeTile{std::move(title), value, metric, std::move(text), std::move(detail)};
    };
    const QString cores = node.cpuCores ? localized("%lld 核", {static_cast<long long>(*node.cpuCores)})
                                        : pveMissingValueText();
    // Only the CPU figure arrives as a floating-point value and needs the check for finite
    // numbers; llround() has no defined result for others. The two other ratios come from integers
    // with a total of at least 1. CPU is not clamped, so 1.2 reads as 120 percent.
    card.tiles = {
        tile(QStringLiteral("CPU"), node.cpuUsage && std::isfinite(*node.cpuUsage) ? node.cpuUsage : std::nullopt,
             TW::Metric::cpu, cores),
        tile(localized("内存"), clampedRatio(node.memoryUsed, node.memoryTotal), TW::Metric::memory,
             bytesOrDash(node.memoryUsed) + QStringLiteral(" / ") + bytesOrDash(node.memoryTotal)),
        tile(localized("存储"), clampedRatio(node.diskUsed, node.diskTotal), TW::Metric::disk,
             bytesOrDash(node.diskUsed) + QStringLiteral(" / ") + bytesOrDash(node.diskTotal)),
    };
    return card;
}

QString UsageCell::text() const
{
    // CPU cells carry no detail and show the percentage; memory and disk cells bring their own
    // text.
    return detail ? *detail : formatUsagePercent(value);
}

std::optional<double> UsageCell::fillWidth(double barWidth) const
{
    if (!value)
        return std::nullopt;
    // Values that are not finite count as 0, so infinity draws the shortest bar and not a full
    // one.
    const double fraction = std::isfinite(*value) ? std::clamp(*value, 0.0, 1.0) : 0.0;
    // In a bar of 60, a ratio of 0.5 fills 30 and 0.01 is raised from 0.6 to 4. The outer min()
    // keeps the minimum from leaving a bar narrower than 4.
    return std::min(barWidth, std::max(4.0, barWidth * fraction));
}

StateLabel stateLabel(const QString& status)
{
    if (status == QStringLiteral("running"))
        return {localized("运行中"), QStringLiteral("play.fill"), true};
    if (status == QStringLiteral("stopped"))
        return {localized("已停止"), QStringLiteral("stop.fill"), false};
    // Any other status, compared with its case, is shown word for word and treated as not running.
    return {status, QStringLiteral("stop.fill"), false};
}

InstanceRow instanceRow(const PVEInstanceSummary& instance)
{
    // Kinds other than lxc are labelled as virtual machines.
    const bool container = instance.kind == PVEGuestKind::lxc;
    InstanceRow row;
    row.kindLabel = container ? QStringLiteral("CT") : QStringLiteral("VM");
    row.kindSymbol = container ? QStringLiteral("shippingbox") : QStringLiteral("display");
    row.vmidText = QStringLiteral("VMID %1").arg(instance.vmid);
    row.state = stateLabel(instance.status);
    row.cpu = {instance.cpuUsage, std::nullopt};
    // Ratio and text are decided apart: with a known usage but no total the cell shows the bytes
    // and has no bar.
    row.memory = {ratio(instance.memoryUsed, instance.memoryTotal),
                  instance.memoryUsed ? bytes(*instance.memoryUsed) : localized("未知")};
    row.disk = {ratio(instance.diskUsed, instance.diskTotal),
                instance.diskUsed ? bytes(*instance.diskUsed) : localized("未知")};
    row.uptime = uptimeText(instance.uptime);
    return row;
}

bool trendAreaIsWide(int width)
{
    // The limit works out to 2 * 440 + 14 = 894, so a width of 893 still stacks the cards.
    return width >= 2 * trendColumnMinimumWidth + trendSpacing;
}

QString resourceShortName(InfrastructureResource resource)
{
    // There is no default label, so a compiler that checks enum switches can point out a resource
    // added later. The return below serves values outside the enum.
    switch (resource) {
    case InfrastructureResource::cpu: return QStringLiteral("CPU");
    case InfrastructureResource::memory: return localized("内存");
    case InfrastructureResource::storage: return localized("存储");
    case InfrastructureResource::network: return localized("网络");
    }
    return {};
}

TW::Metric resourceMetric(InfrastructureResource resource)
{
    switch (resource) {
    case InfrastructureResource::cpu: return TW::Metric::cpu;
    case InfrastructureResource::memory: return TW::Metric::memory;
    case InfrastructureResource::storage: return TW::Metric::disk;
    case InfrastructureResource::network: return TW::Metric::networkDown;
    }
    return TW::Metric::cpu;
}

// Each legend has a metric of its own, so read and write, or inbound and outbound, can be told
// apart within one chart.
TW::Metric legendMetric(PVEResourceChartLegend legend)
{
    switch (legend) {
    case PVEResourceChartLegend::cpuUsage: return TW::Metric::cpu;
    case PVEResourceChartLegend::memoryUsage: return TW::Metric::memory;
    case PVEResourceChartLegend::diskRead: return TW::Metric::disk;
    case PVEResourceChartLegend::diskWrite: return TW::Metric::load;
    case PVEResourceChartLegend::networkInbound: return TW::Metric::networkDown;
    case PVEResourceChartLegend::networkOutbound: return TW::Metric::networkUp;
    }
    return TW::Metric::cpu;
}

Indicator instrumentIndicator(const PVEResourcePresentation& presentation)
{
    Indicator indicator;
    // The order of the cases matters: a percentage wins for any resource, then the resources other
    // than network fall back to an empty ring, and only network goes on to look at samples.
    if (presentation.headline.percentage) {
        indicator.kind = Indicator::Kind::ring;
        indicator.ringValue = *presentation.headline.percentage;
        return indicator;
    }
    if (presentation.resource != InfrastructureResource::network) {
        indicator.kind = Indicator::Kind::emptyRing;
        return indicator;
    }
    const auto inbound = std::find_if(presentation.chartSeries.begin(), presentation.chartSeries.end(), [](const auto& s) {
        return s.legend == PVEResourceChartLegend::networkInbound;
    });
    if (inbound != presentation.chartSeries.end()) {
        const std::vector<PVEResourceChartSample> samples = inbound->samples();
        // Of 50 samples the loop takes indexes 14 to 49. The comparison comes first because the
        // unsigned subtraction would wrap around with fewer than 36.
        const size_t first = samples.size() > sparklineSampleLimit ? samples.size() - sparklineSampleLimit : 0;
        for (size_t i = first; i < samples.size(); ++i)
            indicator.sparkline.push_back(samples[i].value);
    }
    // A line needs two points; with none or one the radio symbol is shown.
    indicator.kind = indicator.sparkline.size() >= 2 ? Indicator::Kind::sparkline : Indicator::Kind::radio;
    // A single leftover value would make two radio indicators compare as different although they
    // look the same.
    if (indicator.kind == Indicator::Kind::radio)
        indicator.sparkline.clear();
    return indicator;
}

bool trendShowsArea(const PVEResourcePresentation& presentation)
{
    // With two series the filled areas would lie over each other; with none there is nothing to
    // fill.
    return presentation.chartSeries.size() == 1;
}

} // namespace tw::PVEClusterPresentation
