#pragma once

// The fleet overview's one value: counts, coverages, aggregate figures,
// summary cards and attention items, built by a pure function from the
// per-server sources on every draw. Fleet totals are given only when every
// source that should contribute did; otherwise they are absent, never a
// smaller number. Observed is not healthy: a source counts as current only
// when its data are complete and fresh and nothing is known to be wrong.

#include "shell/NavigationRoute.h"
#include "shell/overview/OverviewSources.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <variant>

namespace tw {

enum class InfrastructureOverviewCollectionState { notConfigured, notCollected, partial, failed, stale, current };

struct InfrastructureOverviewCoverage {
    std::int64_t configuredCount = 0;
    std::int64_t observedCount = 0;
    std::int64_t currentCount = 0;
    std::int64_t failedCount = 0;
    std::int64_t staleCount = 0;

    InfrastructureOverviewCoverage() = default;
    explicit InfrastructureOverviewCoverage(const QList<InfrastructureOverviewCollectionState>& states);

    // One state that sums the coverage up, and its one-line text.
    InfrastructureOverviewCollectionState collectionState() const;
    QString statusText() const;

    friend bool operator==(const InfrastructureOverviewCoverage&, const InfrastructureOverviewCoverage&) = default;
};

enum class InfrastructureAttentionSeverity { critical = 0, warning = 1 };

enum class InfrastructureAttentionKind { runtimeIssue, staleData, failedService, dockerContainer, highCPU, highMemory,
                                         highStorage };

// Where an attention row's action leads: a page or a sidebar action.
class InfrastructureRecoveryTarget {
public:
    static InfrastructureRecoveryTarget route(NavigationRoute route) { return InfrastructureRecoveryTarget(route); }
    static InfrastructureRecoveryTarget action(SidebarAction action) { return InfrastructureRecoveryTarget(action); }

    const NavigationRoute* routeValue() const { return std::get_if<NavigationRoute>(&target_); }
    const SidebarAction* actionValue() const { return std::get_if<SidebarAction>(&target_); }

    friend bool operator==(const InfrastructureRecoveryTarget&, const InfrastructureRecoveryTarget&) = default;

private:
    explicit InfrastructureRecoveryTarget(std::variant<NavigationRoute, SidebarAction> target)
        : target_(std::move(target))
    {
    }
    std::variant<NavigationRoute, SidebarAction> target_;
};

struct InfrastructureAttentionItem {
    InfrastructureAttentionSeverity severity = InfrastructureAttentionSeverity::critical;
    InfrastructureAttentionKind kind = InfrastructureAttentionKind::runtimeIssue;
    QString sourceName;
    QString message;
    InfrastructureRecoveryTarget recoveryTarget = InfrastructureRecoveryTarget::route(NavigationRoute::overview());

    friend bool operator==(const InfrastructureAttentionItem&, const InfrastructureAttentionItem&) = default;

    // Rules shared by both kinds of source: an issue, or no issue and an
    // unreachable transport; then stale data.
    static QList<InfrastructureAttentionItem> runtimeItems(const ServerRuntimeStatus& runtime, const QString& sourceName,
                                                           const InfrastructureRecoveryTarget& target);
    static QList<InfrastructureAttentionItem> pveItems(const PVEOverviewSource& source, double cpuThreshold,
                                                       double memoryThreshold, double storageThreshold);
    static QList<InfrastructureAttentionItem> linuxItems(const LinuxOverviewSource& source, double cpuThreshold,
                                                         double memoryThreshold, double storageThreshold);
    // A restarting or dead container; nothing for any other state.
    static std::optional<InfrastructureAttentionItem> dockerContainerItem(const DockerContainer& container,
                                                                          const LinuxOverviewSource& source);
    // Critical before warning, then by source name (localised, ignoring
    // letter case), then in the order given.
    static QList<InfrastructureAttentionItem> overviewOrder(const QList<InfrastructureAttentionItem>& items);
};

struct InfrastructureOverviewCounts {
    int configuredPVEClusters = 0;
    std::optional<std::int64_t> pveNodeCount;
    std::optional<std::int64_t> onlinePVENodeCount;
    std::optional<std::int64_t> pveInstanceCount;
    std::optional<std::int64_t> runningPVEInstanceCount;
    int configuredLinuxServers = 0;
    std::optional<int> reachableSourceCount;
    int checkedSourceCount = 0;
    InfrastructureOverviewCoverage sourceCoverage;
    InfrastructureOverviewCoverage pveCoverage;
    InfrastructureOverviewCoverage dockerCoverage;
    std::optional<std::int64_t> totalDockerContainerCount;
    std::optional<std::int64_t> runningDockerContainerCount;
    std::optional<double> aggregateCPUUsage;
    std::optional<std::int64_t> aggregateCPUCores;
    std::optional<std::int64_t> aggregateMemoryUsed;
    std::optional<std::int64_t> aggregateMemoryTotal;
    int attentionItemCount = 0;

    friend bool operator==(const InfrastructureOverviewCounts&, const InfrastructureOverviewCounts&) = default;
};

// The collection state of one source, and of a Linux server's Docker data.
InfrastructureOverviewCollectionState collectionState(const PVEOverviewSource& source);
InfrastructureOverviewCollectionState collectionState(const LinuxOverviewSource& source);
InfrastructureOverviewCollectionState dockerCollectionState(const LinuxOverviewSource& source, Date now);
// The rule all three share, over a runtime status and whether data exist.
InfrastructureOverviewCollectionState collectionState(const ServerRuntimeStatus& runtime, bool hasData,
                                                      bool incomplete = false, bool outdated = false);
// cpu, memory and storage parsed, a finite CPU figure, totals above 0.
bool linuxMetricsComplete(const LinuxMetrics& metrics);

struct InfrastructureOverviewAggregate {
    std::optional<double> cpuUsage;
    std::optional<std::int64_t> cpuCores;
    std::optional<std::int64_t> memoryUsed;
    std::optional<std::int64_t> memoryTotal;
};

struct InfrastructureOverviewSnapshot {
    InfrastructureOverviewCounts counts;
    QList<PVEOverviewCardModel> pveCards;
    QList<LinuxOverviewCardModel> linuxCards;
    QList<InfrastructureAttentionItem> attentionItems;

    static constexpr double defaultThreshold = 0.9;

    // Pure. Linux servers in guestSSHServerIDs stay out of the four
    // aggregate figures only.
    static InfrastructureOverviewSnapshot make(const QList<PVEOverviewSource>& pve,
                                               const QList<LinuxOverviewSource>& linux,
                                               const QSet<QUuid>& guestSSHServerIDs, Date now,
                                               double cpuThreshold = defaultThreshold,
                                               double memoryThreshold = defaultThreshold,
                                               double storageThreshold = defaultThreshold);

    // Core-weighted CPU and summed memory, given only when every contributor
    // has its sample.
    static InfrastructureOverviewAggregate aggregateUsage(const QList<PVEOverviewCardModel>& pveCards,
                                                          const QList<const LinuxOverviewSource*>& linuxSources);
};

} // namespace tw
