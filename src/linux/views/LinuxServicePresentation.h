#pragma once

// What the services page, the service inspector and the journal sheet show,
// derived from the workspace store's state without any widget: the visible
// rows (filter, search, stable sort), the header figures and badge, the
// content state over the table, which actions a row's menu and the
// inspector offer, the confirmation and error texts, and the journal's
// visible lines with their copy text. The views draw these; the tests check
// them as tables.

#include "design/DynamicColor.h"
#include "design/ServerRuntimePresentation.h"
#include "linux/LinuxCapabilityStatus.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxServiceUnit.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

class LinuxServerWorkspaceStore;

// The sortable columns of the services table.
enum class LinuxServiceSortColumn { name, activeState, subState, unitFileState };

struct LinuxServiceSortKey {
    LinuxServiceSortColumn column = LinuxServiceSortColumn::name;
    bool ascending = true;

    friend bool operator==(const LinuxServiceSortKey&, const LinuxServiceSortKey&) = default;
};

// Plain text order by Unicode code points (not UTF-16 units, not the
// locale's collation): negative, zero or positive.
int compareByCodePoints(const QString& a, const QString& b);

// The rows the table shows: the units the filter keeps whose name or
// description contains the search text (case-insensitive, untrimmed),
// sorted stably by the keys in order.
QList<LinuxServiceUnit> linuxVisibleServices(const QList<LinuxServiceUnit>& services, LinuxServiceFilter filter,
                                             const QString& searchText, const QList<LinuxServiceSortKey>& sortOrder);

// The header figures of one server as the store holds them.
ServiceListSummary linuxServiceSummary(const LinuxServerWorkspaceStore& workspace, const QUuid& serverID);

struct ServiceHeaderMetric {
    QString title;
    QString value;
    DynamicColor tint;
};
// "总计", "运行中", "失败", "已启用"; "—" for every value of a placeholder.
QList<ServiceHeaderMetric> serviceHeaderMetrics(const ServiceListSummary& summary);

struct ServiceCapabilityBadge {
    QString text;
    DynamicColor color;
    // A small spinner instead of the dot.
    bool spinner = false;
};
ServiceCapabilityBadge serviceCapabilityBadge(ServiceListSummary::Phase phase);

// The symbol and colour of a runtime state.
struct ServiceStateLook {
    QString symbol;
    DynamicColor tint;
};
ServiceStateLook serviceStateLook(LinuxServiceRuntimeState state);

// The unit's name without ".service"; other names stay whole.
QString serviceDisplayName(const QString& unit);

// What is drawn over the table.
struct ServiceContentState {
    enum class Kind { rows, noResults, block };
    Kind kind = Kind::rows;
    LinuxWorkspaceStateStyle style = LinuxWorkspaceStateStyle::empty;
    QString title;
    QString detail;
    // The block's button (every one refreshes the list).
    std::optional<QString> actionTitle;

    friend bool operator==(const ServiceContentState&, const ServiceContentState&) = default;
};
ServiceContentState serviceContentState(const QList<LinuxServiceUnit>& services, qsizetype visibleCount,
                                        const ServiceListSummary& summary, const LinuxCapabilityStatus& status,
                                        const std::optional<QString>& error, std::optional<bool> lastReachable);

// Which actions are offered for a unit. The row menu and the inspector
// share the state rules; the inspector also disables everything but the
// journal while the unit is busy.
struct ServiceActionAvailability {
    bool start = false;
    bool restart = false;
    bool stop = false;
    bool bootMenu = false;
    bool enable = false;
    bool disable = false;

    friend bool operator==(const ServiceActionAvailability&, const ServiceActionAvailability&) = default;
};
ServiceActionAvailability serviceActionAvailability(const LinuxServiceUnit& unit, bool isBusy = false);

// "重启 nginx.service？"
QString serviceConfirmationTitle(LinuxServiceAction action, const QString& unit);
// The failure of an action as the error alert shows it: the description
// and, on the next line, the detail when there is one.
QString serviceActionErrorText(const LinuxManagementError& error);

// One line of a journal with its index in the whole journal.
struct ServiceJournalLine {
    int index = 0;
    QString text;

    friend bool operator==(const ServiceJournalLine&, const ServiceJournalLine&) = default;
};
// CR LF counts as LF; every piece between LFs is a line (an empty content
// is one empty line); a line is visible when it contains the search text
// (case-insensitive, untrimmed), or always for an empty search.
QList<ServiceJournalLine> serviceJournalVisibleLines(const std::optional<LinuxServiceJournal>& journal,
                                                     const QString& searchText);
// The visible texts joined by LF, without numbers and without a final LF.
QString serviceJournalCopyText(const QList<ServiceJournalLine>& lines);

struct ServiceJournalContent {
    enum class Kind { loading, failure, lines, empty };
    Kind kind = Kind::empty;
    QString title;
    QString detail;
    QString symbol;
    // The permission hint under a refused read.
    bool permissionHint = false;

    friend bool operator==(const ServiceJournalContent&, const ServiceJournalContent&) = default;
};
ServiceJournalContent serviceJournalContent(bool loading, bool hasJournal, const std::optional<LinuxManagementError>& error,
                                            qsizetype visibleCount, const QString& searchText);

// "请在服务器上为此 SSH 用户配置所需 systemctl / journalctl 权限后重试。"
QString servicePermissionHint();

} // namespace tw
