/*
 * Turns a server's process list into the plain values its views draw: rows, texts, colours,
 * confirmations and enabled actions. Rows pass through the segment filter, then the search, then a
 * multi-key stable sort that works on list positions; header clicks produce the key list that this
 * sort reads. The functions keep no state between calls apart from one constant list of filters,
 * so a result depends on the arguments and, for translated texts and text ordering, on the
 * language and locale in effect. The signal helpers share one PID guard,
 * linuxProcessAllowsForcedKill, so the menu, the inspector buttons and the first step of a forced
 * stop agree on which processes may get SIGKILL.
 */
#include "linux/views/LinuxProcessPresentation.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxUptimeText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw {

const std::vector<LinuxProcessFilter>& allLinuxProcessFilters()
{
    // Built once on first use and kept until the program ends, so callers may hold the returned
    // reference.
    static const std::vector<LinuxProcessFilter> filters{LinuxProcessFilter::all, LinuxProcessFilter::running,
                                                         LinuxProcessFilter::highUsage, LinuxProcessFilter::attention};
    return filters;
}

// These strings are not translated, unlike the titles below, so they stay the same in each
// language.
QString linuxProcessFilterRawValue(LinuxProcessFilter filter)
{
    switch (filter) {
    case LinuxProcessFilter::all: return QStringLiteral("all");
    case LinuxProcessFilter::running: return QStringLiteral("running");
    case LinuxProcessFilter::highUsage: return QStringLiteral("highUsage");
    case LinuxProcessFilter::attention: return QStringLiteral("attention");
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new filter is not handled.
    return {};
}

QString linuxProcessFilterTitle(LinuxProcessFilter filter)
{
    switch (filter) {
    case LinuxProcessFilter::all: return localized("全部");
    case LinuxProcessFilter::running: return localized("运行中");
    case LinuxProcessFilter::highUsage: return localized("高占用");
    case LinuxProcessFilter::attention: return localized("需关注");
    }
    return {};
}

bool linuxProcessPassesFilter(const LinuxProcess& process, LinuxProcessFilter filter)
{
    switch (filter) {
    case LinuxProcessFilter::all: return true;
    case LinuxProcessFilter::running: return process.state == LinuxProcessState::running;
    // One of the two figures is enough, and 10.0 itself counts: 12% CPU with 1% memory passes,
    // 9.9% of both does not. The CPU figure is per single core, so the threshold does not scale
    // with the core count.
    case LinuxProcessFilter::highUsage: return process.cpuPercent >= 10.0 || process.memoryPercent >= 10.0;
    case LinuxProcessFilter::attention:
        // Sleeping, idle and unknown processes are left out here; they show up only under the
        // "all" segment.
        return process.state == LinuxProcessState::zombie || process.state == LinuxProcessState::uninterruptibleSleep
            || process.state == LinuxProcessState::stopped || process.state == LinuxProcessState::dead;
    }
    return false;
}

bool linuxProcessMatchesSearch(const LinuxProcess& process, const QString& searchText)
{
    if (searchText.isEmpty())
        return true;
    // The PID is matched as a piece of its decimal text, so "23" finds 123 and 2301. The search
    // text is not trimmed, so a trailing blank has to match too.
    return process.name.contains(searchText, Qt::CaseInsensitive)
        || process.command.contains(searchText, Qt::CaseInsensitive)
        || process.user.contains(searchText, Qt::CaseInsensitive)
        || QString::number(process.pid).contains(searchText, Qt::CaseSensitive);
}

QString linuxProcessColumnTitle(LinuxProcessColumn column)
{
    switch (column) {
    case LinuxProcessColumn::name: return localized("进程");
    case LinuxProcessColumn::pid: return QStringLiteral("PID");
    case LinuxProcessColumn::user: return localized("用户");
    case LinuxProcessColumn::state: return localized("状态");
    case LinuxProcessColumn::cpu: return localized("CPU 平均");
    case LinuxProcessColumn::memory: return localized("内存");
    case LinuxProcessColumn::threads: return localized("线程");
    case LinuxProcessColumn::elapsed: return localized("运行时间");
    }
    return {};
}

namespace {

template <class T>
int threeWay(const T& a, const T& b)
{
    // Needs only operator<, and avoids a subtraction that could overflow for 64-bit byte counts or
    // lose fractions of a percentage.
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareText(const QString& a, const QString& b)
{
    // localeAwareCompare promises only the sign of its result, so it is reduced to the same -1, 0
    // and 1 that threeWay gives.
    const int order = a.localeAwareCompare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

int compareLinuxProcesses(const LinuxProcess& a, const LinuxProcess& b, LinuxProcessColumn column)
{
    switch (column) {
    case LinuxProcessColumn::name: return compareText(a.name, b.name);
    case LinuxProcessColumn::pid: return threeWay(a.pid, b.pid);
    case LinuxProcessColumn::user: return compareText(a.user, b.user);
    case LinuxProcessColumn::state: return compareText(a.rawState, b.rawState);
    case LinuxProcessColumn::cpu: return threeWay(a.cpuPercent, b.cpuPercent);
    case LinuxProcessColumn::memory: return threeWay(a.memoryBytes, b.memoryBytes);
    case LinuxProcessColumn::threads: return threeWay(a.threads, b.threads);
    case LinuxProcessColumn::elapsed: return threeWay(a.elapsedTime, b.elapsedTime);
    }
    return 0;
}

// The positions are valid only for the list passed in; once that list is replaced or reordered,
// they must be computed again.
std::vector<int> linuxVisibleProcessOrder(const QList<LinuxProcess>& processes, LinuxProcessFilter filter,
                                          const QString& searchText, const std::vector<LinuxProcessSortKey>& sort)
{
    std::vector<int> order;
    order.reserve(std::size_t(processes.size()));
    for (int i = 0; i < processes.size(); ++i) {
        const LinuxProcess& process = processes.at(i);
        if (linuxProcessPassesFilter(process, filter) && linuxProcessMatchesSearch(process, searchText))
            order.push_back(i);
    }
    if (!sort.empty()) {
        // The first key that tells two rows apart decides. With CPU descending, then name
        // ascending, rows at 5% "b", 9% "c" and 5% "a" come out as c, a, b.
        std::stable_sort(order.begin(), order.end(), [&](int left, int right) {
            for (const LinuxProcessSortKey& key : sort) {
                const int c = compareLinuxProcesses(processes.at(left), processes.at(right), key.column);
                // Descending flips the test instead of reversing the finished order, so equal rows
                // keep their list order in both directions. The test must stay strict, because
                // std::stable_sort requires false for equal elements.
                if (c != 0)
                    return key.descending ? c > 0 : c < 0;
            }
            return false;
        });
    }
    return order;
}

QList<LinuxProcess> linuxVisibleProcesses(const QList<LinuxProcess>& processes, LinuxProcessFilter filter,
                                          const QString& searchText, const std::vector<LinuxProcessSortKey>& sort)
{
    QList<LinuxProcess> visible;
    for (int i : linuxVisibleProcessOrder(processes, filter, searchText, sort))
        visible.append(processes.at(i));
    return visible;
}

std::vector<LinuxProcessSortKey> linuxProcessSortAfterClick(std::vector<LinuxProcessSortKey> sort,
                                                           LinuxProcessColumn column)
{
    // Only the leading key flips; the tie-breaking keys keep their place and direction. [CPU
    // descending, name ascending] after a click on CPU becomes [CPU ascending, name ascending].
    if (!sort.empty() && sort.front().column == column) {
        sort.front().descending = !sort.front().descending;
        return sort;
    }
    // Removing the column's older entry keeps a column from appearing twice and the list from
    // growing with repeated clicks. [CPU descending, name ascending] after a click on name becomes
    // [name ascending, CPU descending].
    std::erase_if(sort, [column](const LinuxProcessSortKey& key) { return key.column == column; });
    // Numbers start with the largest, texts with A.
    const bool numeric = column != LinuxProcessColumn::name && column != LinuxProcessColumn::user
        && column != LinuxProcessColumn::state && column != LinuxProcessColumn::pid;
    // PID is grouped with the texts and starts ascending; CPU, memory, threads and elapsed time
    // start descending.
    sort.insert(sort.begin(), LinuxProcessSortKey{column, numeric});
    return sort;
}

LinuxProcessTotals linuxProcessTotals(const QList<LinuxProcess>& processes)
{
    const QString dash = QStringLiteral("—");
    // Only the four texts are set, which leaves the optional numbers without a value, distinct
    // from a real zero.
    if (processes.isEmpty())
        return {dash, dash, dash, dash};
    qsizetype running = 0;
    double cpu = 0;
    std::int64_t memory = 0;
    for (const LinuxProcess& process : processes) {
        if (process.state == LinuxProcessState::running)
            ++running;
        // A plain sum of per-core percentages, not divided by the core count: processes at 80% and
        // 70% give 150.0%.
        cpu += process.cpuPercent;
        // A negative size counts as zero, so it cannot reduce the total of the others.
        memory += std::max<std::int64_t>(0, process.memoryBytes);
    }
    // Values are matched to the struct's members by position, so this order must follow the
    // declaration in the header.
    return {QString::number(processes.size()),
            QString::number(running),
            linuxPercentText(cpu),
            TW::formatBytes(memory, TW::ByteCountStyle::memory),
            double(processes.size()),
            double(running),
            cpu,
            double(memory)};
}

QString linuxProcessStateSymbol(LinuxProcessState state)
{
    switch (state) {
    case LinuxProcessState::running: return QStringLiteral("play.fill");
    case LinuxProcessState::sleeping:
    case LinuxProcessState::idle: return QStringLiteral("moon.fill");
    case LinuxProcessState::uninterruptibleSleep: return QStringLiteral("hourglass");
    case LinuxProcessState::stopped: return QStringLiteral("pause.fill");
    case LinuxProcessState::zombie:
    case LinuxProcessState::dead: return QStringLiteral("exclamationmark.triangle.fill");
    case LinuxProcessState::unknown: return QStringLiteral("questionmark.circle");
    }
    return QStringLiteral("questionmark.circle");
}

DynamicColor linuxProcessStateColor(LinuxProcessState state)
{
    switch (state) {
    case LinuxProcessState::running: return TW::positive();
    case LinuxProcessState::uninterruptibleSleep:
    case LinuxProcessState::stopped: return TW::warning();
    case LinuxProcessState::zombie:
    case LinuxProcessState::dead: return TW::critical();
    default: return TW::inkSecondary();
    }
}

QString linuxPercentText(double value)
{
    return QString::asprintf("%.1f%%", value);
}

QString linuxProcessMemoryText(std::int64_t bytes)
{
    // The limit is 999, not 1023: 999 gives "999 B", while 1000 already goes to the shared
    // formatter.
    if (bytes <= 999)
        return QString::number(std::max<std::int64_t>(0, bytes)) + QStringLiteral(" B");
    return TW::formatBytes(bytes, TW::ByteCountStyle::memory);
}

QString linuxProcessElapsedText(double seconds)
{
    // NaN, both infinities, zero and negative times all read as an uptime of zero.
    if (!std::isfinite(seconds) || seconds <= 0)
        return formatUptime(0);
    // Converting a double beyond the 64-bit range is undefined behaviour, so values from 9.2e18,
    // just under that limit, are replaced by the maximum first.
    if (seconds >= 9.2e18)
        return formatUptime(std::numeric_limits<std::int64_t>::max());
    return formatUptime(static_cast<std::int64_t>(seconds));
}

int linuxEffectiveCoreCount(std::optional<std::int64_t> cpuCores)
{
    if (!cpuCores || *cpuCores < 2)
        return 1;
    // The cap of 1048576 keeps the narrowing to int in range however large the reported count is.
    return int(std::min<std::int64_t>(*cpuCores, 1 << 20));
}

double linuxProcessMachineShare(double cpuPercent, int cores)
{
    // 150% on 4 cores is 150 / 400 = 0.375. Raising the core count to at least 1 prevents a
    // division by zero.
    const double share = cpuPercent / (std::max(cores, 1) * 100.0);
    // Written as a negated comparison so that NaN also ends up as 0, which "share <= 0" would let
    // through.
    if (!(share > 0))
        return 0;
    return std::min(share, 1.0);
}

QString linuxProcessCpuCellHelp(double cpuPercent, int cores)
{
    // With one core both figures would be the same; the check also keeps zero out of the division
    // below. 150% on 4 cores reads 37.5%, and unlike the meter's share this is not clamped.
    if (cores < 2)
        return {};
    return localized("按单核计；整机占用约 %@", {linuxPercentText(cpuPercent / cores)});
}

LinuxProcessContentState linuxProcessContentState(const LinuxProcessContentInput& input)
{
    const bool empty = input.listCount == 0;
    // An unset reachability is not equal to false, so a server not yet checked falls through to
    // the later cases. The order matters: disconnected wins over an error, and an error over
    // loading.
    if (input.lastReachable == false && empty)
        return LinuxProcessContentState::disconnected;
    if (input.listError && empty)
        return LinuxProcessContentState::failure;
    if (empty && input.refreshing)
        return LinuxProcessContentState::loading;
    // Rows already loaded stay visible even when the server is unreachable or the latest refresh
    // failed. 120 listed with 0 visible means the filter or search hid them all.
    if (!empty)
        return input.visibleCount == 0 ? LinuxProcessContentState::noMatches : LinuxProcessContentState::table;
    return LinuxProcessContentState::empty;
}

QString linuxProcessActionKindName(LinuxProcessActionKind kind)
{
    switch (kind) {
    case LinuxProcessActionKind::terminate: return QStringLiteral("terminate");
    case LinuxProcessActionKind::forceWarning: return QStringLiteral("forceWarning");
    case LinuxProcessActionKind::forceFinal: return QStringLiteral("forceFinal");
    }
    return {};
}

LinuxProcessConfirmation linuxProcessesPageConfirmation(const LinuxProcess& process, LinuxProcessActionKind kind)
{
    const QString pid = QString::number(process.pid);
    switch (kind) {
    case LinuxProcessActionKind::terminate:
        return {localized("终止进程 %@？", {pid}), localized("Tarnwick 将发送 SIGTERM，让 %@ 有机会安全退出。", {process.name}),
                localized("发送 SIGTERM")};
    case LinuxProcessActionKind::forceWarning:
        return {localized("强制终止可能造成数据丢失"),
                localized("SIGKILL 不允许进程保存状态或清理资源。只有在 SIGTERM 无效时才继续。"), localized("继续")};
    case LinuxProcessActionKind::forceFinal:
        return {localized("最终确认强制终止"), localized("立即向 PID %@ 发送 SIGKILL？此操作无法撤销。", {pid}),
                localized("强制终止")};
    }
    return {};
}

LinuxProcessConfirmation linuxProcessInspectorConfirmation(std::int32_t pid, LinuxProcessActionKind kind)
{
    // These messages use %d and take the PID as a number, whereas the page's texts take it as a
    // string for %@.
    const long long number = pid;
    switch (kind) {
    case LinuxProcessActionKind::terminate:
        return {localized("发送 SIGTERM？"), localized("进程 %d 将有机会安全退出。", {number}), localized("终止")};
    case LinuxProcessActionKind::forceWarning:
        return {localized("强制终止可能造成数据丢失"),
                localized("SIGKILL 不会让进程清理资源。只有 SIGTERM 无效时才应继续。"), localized("继续")};
    case LinuxProcessActionKind::forceFinal:
        return {localized("最终确认"), localized("立即强制终止 PID %d？此操作无法撤销。", {number}),
                localized("发送 SIGKILL")};
    }
    return {};
}

std::optional<LinuxProcessActionKind> linuxForcedStopFirstStep(std::int32_t pid)
{
    // The result is never forceFinal, so a caller starting here has to pass through the warning
    // before the last confirmation.
    if (!linuxProcessAllowsForcedKill(pid))
        return std::nullopt;
    return LinuxProcessActionKind::forceWarning;
}

LinuxProcessMenu linuxProcessMenu(const QList<LinuxProcess>& processes, std::int32_t pid)
{
    const bool listed = std::any_of(processes.begin(), processes.end(),
                                    [pid](const LinuxProcess& process) { return process.pid == pid; });
    // The process may have left the list since the row was drawn; the default menu then offers
    // nothing.
    if (!listed)
        return {};
    return {true, true, linuxProcessAllowsForcedKill(pid)};
}

LinuxProcessInspectorActions linuxProcessInspectorActions(std::int32_t pid, bool busy)
{
    // The notice depends on the PID alone and stays while an action runs. PID 1 when idle gives
    // terminate on, force off, notice on; an ordinary PID while busy gives all three off.
    return {!busy, !busy && linuxProcessAllowsForcedKill(pid), !linuxProcessAllowsForcedKill(pid)};
}

QString linuxProcessActionErrorText(const LinuxManagementError& error)
{
    QString text = error.userMessage();
    // Without a remote detail the message stands alone, with no trailing line break.
    if (const std::optional<QString> detail = error.detail())
        text += QLatin1Char('\n') + *detail;
    return text;
}

QString linuxProcessActionErrorText(const std::exception& error)
{
    // Classifies the exception under the name of the operation, then uses the overload above so
    // both kinds of error share one layout.
    return linuxProcessActionErrorText(LinuxManagementError::classify(error, localized("进程操作")));
}

} // namespace tw
