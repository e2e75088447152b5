#pragma once

// What the overview page says and lists, decided from the snapshot and the
// activity log: the headline (never claiming more than the data support),
// the add-server offer, the contents of the two feeds, the folding of
// repeated activities, the page's width-dependent layout, where an activity
// row still leads, and the order of the assistant's pending tasks.

#include "ai/AIOpsTaskStatus.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/overview/InfrastructureOverviewSnapshot.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>
#include <vector>

namespace tw {

enum class InfrastructureOverviewCallToAction { addServer };

struct InfrastructureOverviewObservationPresentation {
    QString title;
    QString message;
    bool needsAttention = false;

    static InfrastructureOverviewObservationPresentation make(const InfrastructureOverviewSnapshot& snapshot);

    friend bool operator==(const InfrastructureOverviewObservationPresentation&,
                           const InfrastructureOverviewObservationPresentation&) = default;
};

// An empty or placeholder state: symbol, title, message.
struct InfrastructureOverviewEmptyPresentation {
    QString systemImage;
    QString title;
    QString message;

    friend bool operator==(const InfrastructureOverviewEmptyPresentation&,
                           const InfrastructureOverviewEmptyPresentation&) = default;
};

using InfrastructureOverviewAttentionPresentation =
    std::variant<QList<InfrastructureAttentionItem>, InfrastructureOverviewEmptyPresentation>;
using InfrastructureOverviewRecentActivityPresentation =
    std::variant<QList<InfrastructureActivity>, InfrastructureOverviewEmptyPresentation>;

struct InfrastructureOverviewPresentationModel {
    // Empty, or exactly [addServer] when nothing is configured.
    QList<InfrastructureOverviewCallToAction> callToActions;
    InfrastructureOverviewObservationPresentation observation;
    InfrastructureOverviewAttentionPresentation attention;
    InfrastructureOverviewRecentActivityPresentation recentActivity;

    // activities newest first, as the log holds them.
    static InfrastructureOverviewPresentationModel make(const InfrastructureOverviewSnapshot& snapshot,
                                                        const QList<InfrastructureActivity>& activities);

    bool offersAddServer() const { return !callToActions.isEmpty(); }

    friend bool operator==(const InfrastructureOverviewPresentationModel&,
                           const InfrastructureOverviewPresentationModel&) = default;
};

// A summary card's header button: its action's name, what is read out for
// it and where it leads.
struct InfrastructureOverviewCardNavigationPresentation {
    QString title;
    QString accessibilityLabel;
    NavigationRoute route;

    static InfrastructureOverviewCardNavigationPresentation of(const PVEOverviewCardModel& card);
    static InfrastructureOverviewCardNavigationPresentation of(const LinuxOverviewCardModel& card);

    friend bool operator==(const InfrastructureOverviewCardNavigationPresentation&,
                           const InfrastructureOverviewCardNavigationPresentation&) = default;
};

namespace InfrastructureActivityGrouping {
struct Group {
    // The newest entry of a run of repeats.
    InfrastructureActivity activity;
    qint64 count = 1;
    friend bool operator==(const Group&, const Group&) = default;
};
// Neighbours with the same summary and source fold into one group.
QList<Group> group(const QList<InfrastructureActivity>& activities);
} // namespace InfrastructureActivityGrouping

// The page's layout for the width it is offered.
struct InfrastructureOverviewLayoutMetrics {
    double width = 0;
    double contentWidth = 0;
    int columnCount = 1;

    static constexpr double wideContentWidth = 760;
    static InfrastructureOverviewLayoutMetrics make(double width);
    // Five strip columns and side-by-side feeds from 760 points of content.
    bool isWide() const { return contentWidth >= wideContentWidth; }
    int stripColumnCount() const { return isWide() ? 5 : 3; }
    // The Proxmox section uses at most two columns.
    int pveColumnCount(int cardCount) const { return cardCount <= 1 ? 1 : std::min(columnCount, 2); }
    // Width of the recent-activity panel beside the attention panel.
    double recentActivityWidth() const;
};

// The feeds: how many groups and rows they show and how tall they are.
struct InfrastructureOverviewFeeds {
    static constexpr int activityWindow = 60;
    static constexpr int groupLimit = 30;
    // 190.4 below 3 rows, else 54 × min(n, 4.6) + 50.
    static double feedHeight(int rowCount);
    // The first 30 groups of the newest 60 entries.
    static QList<InfrastructureActivityGrouping::Group> recentGroups(const QList<InfrastructureActivity>& activities);
    // "%lld 条严重 · 按严重程度排序", "按严重程度排序", or nothing without items.
    static std::optional<QString> attentionSubtitle(const QList<InfrastructureAttentionItem>& items);
};

// Which activity rows still lead somewhere, and the name shown with them.
class InfrastructureOverviewActivityTargets {
public:
    InfrastructureOverviewActivityTargets(const InfrastructureOverviewSnapshot& snapshot,
                                          const QHash<QUuid, std::vector<PVEInstanceSummary>>& instancesByServerID);

    // The activity's route while its cluster, guest or server still exists.
    std::optional<NavigationRoute> navigationRoute(const InfrastructureActivity& activity) const;
    // The name of the activity's source, or "Linux 来源" / "PVE 来源".
    QString sourceName(const InfrastructureActivity& activity) const;

private:
    QHash<QUuid, QString> pveNames_;
    QHash<QUuid, QString> linuxNames_;
    QHash<QUuid, QSet<QString>> guestIDs_;
};

// The latest successful read of any card's server; none when no card has one.
std::optional<Date> latestSuccessAt(const InfrastructureOverviewSnapshot& snapshot);

// Open tasks first, then newer first; stable; at most `limit`.
QList<AIOpsTaskSummary> pendingWorkTasks(const QList<AIOpsTaskSummary>& tasks, int limit = 3);

} // namespace tw
