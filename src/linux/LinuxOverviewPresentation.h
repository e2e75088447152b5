#pragma once

// What the overview of a Linux server shows, derived from the stores'
// values: the sample windows, the cards' series with their holes, peaks and
// scales, the hero's readings and glow, the fact texts and the background
// collector's recording age. Pure functions, so the views only place what
// these give; a value the host did not deliver stays missing, never zero.

#include "foundation/Date.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMetrics.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace tw {

// The windows of the overview: its cards look back 5 minutes, its trend 15.
inline constexpr double overviewCardWindowSeconds = 300;
inline constexpr double overviewTrendWindowSeconds = 900;
// A pause between two samples longer than this leaves a hole in a card series.
inline constexpr double cardSeriesGapSeconds = 30;
// The network card's histogram shows at most this many entries a direction.
inline constexpr int networkHistogramSlots = 40;

// The samples dated at or after the newest sample's date minus `window`
// seconds, in order. The window follows the newest sample, not the clock.
QList<LinuxMetricSample> recentSamples(const QList<LinuxMetricSample>& samples, double windowSeconds);

// One entry per sample (absent where the sample has no value) plus one
// absent entry before each sample more than 30 s after the previous one.
using LinuxCardSeries = std::vector<std::optional<double>>;
LinuxCardSeries cardSeries(const QList<LinuxMetricSample>& window, const LinuxMetricSample::Metric& value);

// The largest present entry, or none.
std::optional<double> seriesPeak(const LinuxCardSeries& series);
// The last `count` entries (gaps count).
LinuxCardSeries lastEntries(const LinuxCardSeries& series, int count);
// The CPU strip's values: a lone entry is doubled so one sample draws a line.
LinuxCardSeries cpuStripValues(LinuxCardSeries series);
// The top of the CPU strip's scale: peak × 1.25 kept within 0.1 … 1.0; 0.1
// without a peak.
double cpuStripUpperBound(std::optional<double> peak);
// Whether a series has a present entry.
bool hasPresentEntry(const LinuxCardSeries& series);

// The times of the first and the last sample of a window, in the short time
// style of the current locale; none for an empty window.
struct LinuxWindowLabels {
    QString start;
    QString end;
};
std::optional<LinuxWindowLabels> windowTimeLabels(const QList<LinuxMetricSample>& window);

// What the overview's content area shows.
enum class LinuxOverviewContentState {
    // A metrics snapshot exists: the live sections.
    live,
    // A refresh finished without metrics.
    empty,
    // No metrics yet: the runtime state.
    status,
};
LinuxOverviewContentState overviewContentState(bool hasMetrics, ServerDataPhase phase);

// The load level of a usage fraction: below 0.8 (or none) normal, from 0.8
// warning, from 0.92 critical.
enum class LinuxLoadLevel { normal, warning, critical };
LinuxLoadLevel loadLevel(std::optional<double> fraction);

// The CPU usage when the snapshot read the CPU and the value is finite.
std::optional<double> cpuValue(const LinuxMetrics& metrics);

// The capacity figures of a snapshot (memory or root storage).
struct LinuxCapacityReading {
    // Whether the total is at least 1 byte (the pair was read at all).
    bool totalKnown = false;
    // The share in use, only when the group was read: memory used ÷ total;
    // storage as df shows it (LinuxMetrics::diskUsage).
    std::optional<double> fraction;
    std::int64_t used = 0;
    std::int64_t total = 0;
    // What may still be used: memory total − used; storage df's Available,
    // which leaves out the blocks reserved for root.
    std::int64_t available = 0;
};
LinuxCapacityReading memoryReading(const LinuxMetrics& metrics);
LinuxCapacityReading storageReading(const LinuxMetrics& metrics);

// The three load rings: load[i] divided by the core count (by 1 below two
// cores); none where the entry does not exist.
std::array<std::optional<double>, 3> loadRingValues(const LinuxMetrics& metrics);
// The first up to three load averages "%.2f", two spaces apart; "—" for none.
QString loadValuesText(const LinuxMetrics& metrics);
// The one-minute load "%.2f"; "—" for none.
QString oneMinuteLoadText(const LinuxMetrics& metrics);

// The hero's title: the host name unless it is empty or "—", else the
// saved name.
QString overviewTitle(const std::optional<LinuxMetrics>& metrics, const QString& savedName);
// The core count, or "—" below 1.
QString coresText(const std::optional<LinuxMetrics>& metrics);
// The CPU ring's subtitle: "CPU" for no cores, else "<n> 核".
QString coresSubtitle(std::int64_t cores);
// The Docker fact: detected, not yet known, absent.
QString dockerSummary(std::optional<bool> dockerAvailable);

// How long the background collector has recorded: "每分钟记录一次，保留 7 天"
// without an oldest record, else "已记录 <span> · 每分钟一次，保留 7 天".
QString recordingAgeText(std::optional<Date> oldestRecord, Date now);

} // namespace tw
