#pragma once

// What the processes page and the process inspector show of a server's
// process list, as plain values: the filter segments, the search, the
// stable sort of the table, the header totals, the page's content state,
// the row texts, the confirmations of a signal and which actions are
// offered. The widgets only draw these.

#include "design/DynamicColor.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcess.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace tw {

enum class LinuxProcessFilter { all, running, highUsage, attention };

const std::vector<LinuxProcessFilter>& allLinuxProcessFilters();
QString linuxProcessFilterRawValue(LinuxProcessFilter filter);
QString linuxProcessFilterTitle(LinuxProcessFilter filter);
bool linuxProcessPassesFilter(const LinuxProcess& process, LinuxProcessFilter filter);
// The text as typed: name, command or user contain it (case-insensitive), or
// the decimal PID contains it exactly. An empty text keeps every process.
bool linuxProcessMatchesSearch(const LinuxProcess& process, const QString& searchText);

// The table's columns, in order.
enum class LinuxProcessColumn { name, pid, user, state, cpu, memory, threads, elapsed };
constexpr int linuxProcessColumnCount = 8;
QString linuxProcessColumnTitle(LinuxProcessColumn column);
// Orders two processes by the column's key (the state by its raw text):
// negative, zero or positive.
int compareLinuxProcesses(const LinuxProcess& a, const LinuxProcess& b, LinuxProcessColumn column);

struct LinuxProcessSortKey {
    LinuxProcessColumn column = LinuxProcessColumn::cpu;
    bool descending = true;
    friend bool operator==(const LinuxProcessSortKey&, const LinuxProcessSortKey&) = default;
};

// Filter, then search, then a stable sort by the keys (the first one first,
// later ones breaking ties); rows that compare equal keep the list's order.
QList<LinuxProcess> linuxVisibleProcesses(const QList<LinuxProcess>& processes, LinuxProcessFilter filter,
                                          const QString& searchText, const std::vector<LinuxProcessSortKey>& sort);
// The same as positions into `processes` (what the table model keeps).
std::vector<int> linuxVisibleProcessOrder(const QList<LinuxProcess>& processes, LinuxProcessFilter filter,
                                          const QString& searchText, const std::vector<LinuxProcessSortKey>& sort);
// A click on a column header: that column becomes the first key (flipping
// its direction when it already was first), the previous keys break ties.
std::vector<LinuxProcessSortKey> linuxProcessSortAfterClick(std::vector<LinuxProcessSortKey> sort,
                                                           LinuxProcessColumn column);

// The four header totals over the whole list ("—" each for an empty list).
struct LinuxProcessTotals {
    QString total;
    QString running;
    QString cpu;
    QString memory;
    // The numbers behind the texts (none for an empty list); they direct the
    // figures' count.
    std::optional<double> totalCount;
    std::optional<double> runningCount;
    std::optional<double> cpuSum;
    std::optional<double> memoryBytes;
};
LinuxProcessTotals linuxProcessTotals(const QList<LinuxProcess>& processes);

// The state's symbol and colour (secondary ink for the quiet states).
QString linuxProcessStateSymbol(LinuxProcessState state);
DynamicColor linuxProcessStateColor(LinuxProcessState state);

// Cell texts.
QString linuxPercentText(double value);
// Up to 999 bytes "N B" (0 for a negative count), else the 1024-based text.
QString linuxProcessMemoryText(std::int64_t bytes);
QString linuxProcessElapsedText(double seconds);
// The host's core count for the CPU cells: 1 without metrics or below 2.
int linuxEffectiveCoreCount(std::optional<std::int64_t> cpuCores);
// The meter's fill: the share of the whole machine, clamped to 0...1.
double linuxProcessMachineShare(double cpuPercent, int cores);
// "按单核计；整机占用约 %@", empty with one core.
QString linuxProcessCpuCellHelp(double cpuPercent, int cores);

// What the page shows over the table.
enum class LinuxProcessContentState { disconnected, failure, loading, noMatches, table, empty };
struct LinuxProcessContentInput {
    std::optional<bool> lastReachable;
    std::optional<QString> listError;
    bool refreshing = false;
    qsizetype listCount = 0;
    qsizetype visibleCount = 0;
};
LinuxProcessContentState linuxProcessContentState(const LinuxProcessContentInput& input);

// A signal the user is asked to confirm.
enum class LinuxProcessActionKind { terminate, forceWarning, forceFinal };
QString linuxProcessActionKindName(LinuxProcessActionKind kind);

struct LinuxProcessConfirmation {
    QString title;
    QString message;
    QString confirmTitle;
};
// The page's and the inspector's confirmation texts.
LinuxProcessConfirmation linuxProcessesPageConfirmation(const LinuxProcess& process, LinuxProcessActionKind kind);
LinuxProcessConfirmation linuxProcessInspectorConfirmation(std::int32_t pid, LinuxProcessActionKind kind);
// The first step of a forced stop, or nothing when the PID may not be
// killed (the same guard as the process service's).
std::optional<LinuxProcessActionKind> linuxForcedStopFirstStep(std::int32_t pid);

// The context menu of a row: empty when the PID is not listed; "强制终止…"
// only for a PID that may be killed.
struct LinuxProcessMenu {
    bool showDetails = false;
    bool terminate = false;
    bool forceKill = false;
};
LinuxProcessMenu linuxProcessMenu(const QList<LinuxProcess>& processes, std::int32_t pid);

// What the inspector's actions allow.
struct LinuxProcessInspectorActions {
    bool terminateEnabled = false;
    bool forceKillEnabled = false;
    bool showsInitNotice = false;
};
LinuxProcessInspectorActions linuxProcessInspectorActions(std::int32_t pid, bool busy);

// A failed signal: the description, then the remote detail on its own line.
QString linuxProcessActionErrorText(const std::exception& error);
QString linuxProcessActionErrorText(const LinuxManagementError& error);

} // namespace tw
