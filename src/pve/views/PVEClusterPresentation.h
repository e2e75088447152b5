#pragma once

// The rules of the cluster page and its monitoring dashboard that need no
// widget: which page state shows, the hero's figures and texts, the node
// cards' tiles, the guest table's cells, the instrument cards' indicator and
// the trend area's arrangement. The widgets only place what these return;
// the view tests check them as tables.

#include "design/TW.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEResourcePresentation.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QString>

#include <optional>
#include <vector>

namespace tw::PVEClusterPresentation {

// ---- page

enum class PageState { loaded, empty, runtime };
// Loaded with a snapshot; without one, the empty state when the last refresh
// succeeded, else the runtime state.
PageState pageState(bool hasSnapshot, ServerDataPhase data);

// ---- hero

struct HeroFact {
    QString label;
    QString value;
    bool successTint = false;
    friend bool operator==(const HeroFact&, const HeroFact&) = default;
};

struct Hero {
    bool allNodesOnline = false;
    int offlineNodeCount = 0;
    int runningCount = 0;
    // running / guests, the divisor taken as 1 without guests.
    double runningShare = 0;
    std::optional<qint64> longestNodeUptime;
    // "全部节点在线" or "<n> 个节点离线".
    QString statusLine;
    std::vector<HeroFact> facts;
    // The ring: none without guests, else running and stopped; the gap only
    // while both have a share.
    std::vector<std::pair<QString, double>> ringSegments;
    double ringGapDegrees = 0;
    // "Shell" on the first node, only when there is a node.
    bool offersShell = false;
};
Hero hero(const PVEClusterSnapshot& snapshot);

// At most two columns, one per node.
int nodeGridColumns(int nodeCount);

// ---- node cards

struct NodeTile {
    QString title;
    std::optional<double> value;  // a ratio
    TW::Metric metric = TW::Metric::cpu;
    QString valueText;            // locale percentage, "—" when none
    QString detail;
    friend bool operator==(const NodeTile&, const NodeTile&) = default;
};

struct NodeCard {
    QString uptimeLine;  // "运行 <uptime>" or "运行 未知"
    QString pillText;    // "在线" / "离线"
    bool isOnline = false;
    bool shellEnabled = false;
    std::vector<NodeTile> tiles;  // CPU, memory, storage
};
NodeCard nodeCard(const PVENodeSummary& node);

// ---- guest table

struct UsageCell {
    std::optional<double> value;  // a ratio, unclamped
    std::optional<QString> detail;
    // The text before the bar: the detail, else the usage percent.
    QString text() const;
    // The filled capsule's width in a bar of this width: value held to 0…1,
    // at least 4 points; none when there is no value ("未知" instead).
    std::optional<double> fillWidth(double barWidth) const;
    friend bool operator==(const UsageCell&, const UsageCell&) = default;
};

struct StateLabel {
    QString text;
    QString symbol;
    bool running = false;  // success colour; otherwise the secondary text colour
    friend bool operator==(const StateLabel&, const StateLabel&) = default;
};
StateLabel stateLabel(const QString& status);

struct InstanceRow {
    QString kindLabel;   // "VM" / "CT"
    QString kindSymbol;  // "display" / "shippingbox"
    QString vmidText;    // "VMID 101"
    StateLabel state;
    UsageCell cpu;
    UsageCell memory;
    UsageCell disk;
    QString uptime;
};
InstanceRow instanceRow(const PVEInstanceSummary& instance);

// ---- dashboard

// The two-by-two arrangement needs two columns of at least 440 and the
// spacing of 14 between them.
bool trendAreaIsWide(int width);
inline constexpr int trendColumnMinimumWidth = 440;
inline constexpr int trendSpacing = 14;

// The short name of a resource on the instrument card, and its metric.
QString resourceShortName(InfrastructureResource resource);
TW::Metric resourceMetric(InfrastructureResource resource);
TW::Metric legendMetric(PVEResourceChartLegend legend);

struct Indicator {
    enum class Kind { ring, sparkline, radio, emptyRing };
    Kind kind = Kind::emptyRing;
    double ringValue = 0;
    std::vector<double> sparkline;  // the last 36 inbound values
    friend bool operator==(const Indicator&, const Indicator&) = default;
};
inline constexpr int sparklineSampleLimit = 36;
Indicator instrumentIndicator(const PVEResourcePresentation& presentation);

// Whether the trend chart fills the area under its line: only a chart of
// one series.
bool trendShowsArea(const PVEResourcePresentation& presentation);

} // namespace tw::PVEClusterPresentation
