#pragma once

// What the system inspection page shows of one inspection, as plain values:
// the tabs, the four summary cards, the header subtitle, which content
// shows, and each tab's rows after the loopback switch and the search.

#include "design/DynamicColor.h"
#include "linux/LinuxSystemInspection.h"

#include <array>
#include <optional>
#include <vector>

namespace tw {

enum class LinuxInspectionTab { ports, mounts, schedules, sessions };
const std::vector<LinuxInspectionTab>& allLinuxInspectionTabs();
QString linuxInspectionTabRawValue(LinuxInspectionTab tab);
QString linuxInspectionTabTitle(LinuxInspectionTab tab);

struct LinuxInspectionSummaryCard {
    QString title;
    QString value;
    QString detail;
    DynamicColor dot;
    std::optional<DynamicColor> emphasis;
};
std::array<LinuxInspectionSummaryCard, 4> linuxInspectionSummary(const std::optional<LinuxSystemInspection>& inspection);
// "最满 88%": the ratio ×100 clamped to ±1,000,000, rounded half away from
// zero; absent for a ratio that is not a number.
std::optional<QString> linuxFullestMountText(double ratio);

QString linuxInspectionSubtitle(const std::optional<LinuxSystemInspection>& inspection, bool isLoading,
                                const std::optional<QString>& errorMessage, const QString& serverName);

enum class LinuxInspectionContent { list, error, placeholder };
LinuxInspectionContent linuxInspectionContent(bool hasInspection, bool hasError);

// The search text trimmed of spaces and tabs at both ends (line breaks stay).
QString linuxInspectionSearchTerm(const QString& searchText);

QList<LinuxListeningPortGroup> linuxVisiblePortGroups(const QList<LinuxListeningPort>& ports,
                                                      const QString& searchText, bool showsLoopback);
QList<LinuxMountUsage> linuxVisibleMounts(const QList<LinuxMountUsage>& mounts, const QString& searchText);
QList<LinuxTimerEntry> linuxVisibleTimers(const QList<LinuxTimerEntry>& timers, const QString& searchText);
QList<LinuxCronEntry> linuxVisibleCronJobs(const QList<LinuxCronEntry>& cronJobs, const QString& searchText);
QList<LinuxLoginSession> linuxVisibleSessions(const QList<LinuxLoginSession>& sessions, const QString& searchText);

// Row texts.
QString linuxPortProtocolText(LinuxListeningPort::Proto proto);
QString linuxPortAddressesText(const LinuxListeningPortGroup& group);
// "nginx · PID 812", the name alone without an id; absent without a name.
std::optional<QString> linuxPortProcessText(const LinuxListeningPortGroup& group);
struct LinuxPortExposure {
    QString pill;
    DynamicColor color;
    std::optional<QString> riskLabel;
};
LinuxPortExposure linuxPortExposure(const LinuxListeningPortGroup& group);

struct LinuxMountUsageText {
    std::optional<double> fraction;
    QString percent;
    DynamicColor color;
};
LinuxMountUsageText linuxMountUsage(const LinuxMountUsage& mount);
QString linuxMountSizesText(const LinuxMountUsage& mount);

// The cards' texts of a section that is absent or has no visible row.
QString linuxInspectionUnavailableText(LinuxInspectionTab tab, bool crontab = false);
QString linuxInspectionEmptyText(LinuxInspectionTab tab, bool crontab = false);

} // namespace tw
