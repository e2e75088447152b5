// The processes page's and the inspector's rules as plain values: filters,
// search, the stable sort, totals, the content state, which signals are
// offered (SIGKILL never for PID 1 or below), cell texts and error texts.

#include "linux/LinuxUptimeText.h"
#include "linux/views/LinuxProcessPresentation.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::makeProcess;
using State = LinuxProcessState;

// Reduces a result to its PIDs in list order, so one comparison checks both which processes
// survived and where each one stands.
QList<std::int32_t> pids(const QList<LinuxProcess>& processes)
{
    QList<std::int32_t> result;
    for (const LinuxProcess& process : processes)
        result.append(process.pid);
    return result;
}

TEST(LinuxProcessPresentation, FiltersKeepTheirStatesAndInclusiveThresholds)
{
    // One row pairs a filter with a process's state and its two percentages, and says whether that
    // process passes.
    struct Case {
        LinuxProcessFilter filter;
        State state;
        double cpu;
        double memory;
        bool passes;
    };
    // The highUsage rows fix the threshold: 10.0 in either figure is enough alone, while 9.9 in
    // both fails, so the figures are compared one by one and not summed. The sleeping row at 50/50
    // shows that load does not let a process through the running filter.
    const Case cases[] = {
        {LinuxProcessFilter::all, State::zombie, 0, 0, true},
        {LinuxProcessFilter::running, State::running, 0, 0, true},
        {LinuxProcessFilter::running, State::sleeping, 50, 50, false},
        {LinuxProcessFilter::highUsage, State::sleeping, 10.0, 0, true},
        {LinuxProcessFilter::highUsage, State::sleeping, 9.9, 9.9, false},
        {LinuxProcessFilter::highUsage, State::sleeping, 0, 10.0, true},
        {LinuxProcessFilter::attention, State::zombie, 0, 0, true},
        {LinuxProcessFilter::attention, State::uninterruptibleSleep, 0, 0, true},
        {LinuxProcessFilter::attention, State::stopped, 0, 0, true},
        {LinuxProcessFilter::attention, State::dead, 0, 0, true},
        {LinuxProcessFilter::attention, State::sleeping, 0, 0, false},
        {LinuxProcessFilter::attention, State::idle, 0, 0, false},
        {LinuxProcessFilter::attention, State::unknown, 0, 0, false},
        {LinuxProcessFilter::attention, State::running, 0, 0, false},
    };
    for (const Case& c : cases) {
        const LinuxProcess process = makeProcess(7, QStringLiteral("p"), c.state, c.cpu, c.memory);
        // The rows share this one assertion, so the message names the filter, the state and both
        // figures of the row that failed.
        EXPECT_EQ(linuxProcessPassesFilter(process, c.filter), c.passes)
            << linuxProcessFilterRawValue(c.filter).toStdString() << " " << linuxProcessStateRawValue(c.state).toStdString()
            << " " << c.cpu << "/" << c.memory;
    }
}

TEST(LinuxProcessPresentation, SearchMatchesTextsCaseInsensitiveAndPidsExactly)
{
    // The digits "12" appear here as a whole PID, inside 120 and 312, and in the name job12 under
    // PID 45, which has no such digits itself. All four are expected back, in list order.
    QList<LinuxProcess> list{makeProcess(12, QStringLiteral("nginx")), makeProcess(120, QStringLiteral("sshd")),
                             makeProcess(312, QStringLiteral("cron")), makeProcess(45, QStringLiteral("job12")),
                             makeProcess(46, QStringLiteral("tmux: server"), State::sleeping, 0, 0,
                                         QStringLiteral("deploy")),
                             makeProcess(47, QStringLiteral("bash"), State::sleeping, 0, 0, QStringLiteral("alice"))};
    list[5].command = QStringLiteral("-bash");
    // With no sort keys the result keeps the input order, so the expectations below depend on
    // matching alone.
    const std::vector<LinuxProcessSortKey> unsorted;
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, QStringLiteral("12"), unsorted)),
              (QList<std::int32_t>{12, 120, 312, 45}));
    // The needle is found in the user as well. PIDs 46 and 47 were given users of their own, which
    // leaves the four made with the default user, and the upper case makes no difference.
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, QStringLiteral("ROOT"), unsorted)).size(), 4);
    // One space is not trimmed: only texts with a space match (every
    // command here has one, so narrow to names and users by command).
    for (LinuxProcess& process : list)
        process.command = process.name;
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, QStringLiteral(" "), unsorted)),
              (QList<std::int32_t>{46}));
    // Empty text keeps all; the search runs after the filter.
    EXPECT_EQ(linuxVisibleProcesses(list, LinuxProcessFilter::all, QString(), unsorted).size(), list.size());
    // PID 12 becomes the one running process, and "ssh" is not in its texts. PID 120 has the text
    // but fails the filter, so the two conditions together leave nothing.
    list[0].state = State::running;
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::running, QStringLiteral("ssh"), unsorted)),
              QList<std::int32_t>{});
}

TEST(LinuxProcessPresentation, SortIsStableAndTheStateSortsByRawText)
{
    // The CPU figures form two ties, 5 with 9 at 1.0 and 3 with 1 at 2.0. In the second pair the
    // list order is the reverse of the PID order, so a hidden tie-break by PID would show.
    QList<LinuxProcess> list{makeProcess(5, QStringLiteral("b"), State::sleeping, 1.0),
                             makeProcess(3, QStringLiteral("a"), State::running, 2.0),
                             makeProcess(9, QStringLiteral("c"), State::sleeping, 1.0),
                             makeProcess(1, QStringLiteral("d"), State::zombie, 2.0)};
    // Initial order: CPU, highest first; equal CPU keeps the list's order.
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, {}, {{LinuxProcessColumn::cpu, true}})),
              (QList<std::int32_t>{3, 1, 5, 9}));
    // Ascending is not the descending result read backwards, which would be 9, 5, 1, 3. Within
    // each tie the list's order still holds: 5 before 9, and 3 before 1.
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, {}, {{LinuxProcessColumn::cpu, false}})),
              (QList<std::int32_t>{5, 9, 3, 1}));
    // "R" < "S" < "Z", ties in list order.
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, {}, {{LinuxProcessColumn::state, false}})),
              (QList<std::int32_t>{3, 5, 9, 1}));
    // A second key breaks ties of the first.
    EXPECT_EQ(pids(linuxVisibleProcesses(list, LinuxProcessFilter::all, {},
                                         {{LinuxProcessColumn::cpu, true}, {LinuxProcessColumn::pid, false}})),
              (QList<std::int32_t>{1, 3, 5, 9}));
    // A header click makes its column the first key and flips it on a second click.
    auto sort = linuxProcessSortAfterClick({{LinuxProcessColumn::cpu, true}}, LinuxProcessColumn::name);
    // The click puts the name in front and a second key stays behind it, so an earlier order can
    // still settle equal names. The size is asserted before any element is read.
    ASSERT_EQ(sort.size(), 2u);
    EXPECT_EQ(sort[0], (LinuxProcessSortKey{LinuxProcessColumn::name, false}));
    // The result goes back in as the current sort. The name is already the first key, so the click
    // turns its direction from ascending to descending.
    sort = linuxProcessSortAfterClick(sort, LinuxProcessColumn::name);
    EXPECT_EQ(sort[0], (LinuxProcessSortKey{LinuxProcessColumn::name, true}));
}

TEST(LinuxProcessPresentation, TotalsCountTheWholeListAndDashWhenEmpty)
{
    // An empty list gives a dash in each of the four fields, since a zero would read as a measured
    // value.
    const LinuxProcessTotals none = linuxProcessTotals({});
    EXPECT_EQ(QStringList({none.total, none.running, none.cpu, none.memory}),
              QStringList(4, QStringLiteral("—")));
    // Three processes, two of them running, with CPU figures of 150.0 + 100.5 + 0.0 = 250.5.
    const LinuxProcessTotals totals = linuxProcessTotals(
        {makeProcess(2, QStringLiteral("a"), State::running, 150.0), makeProcess(3, QStringLiteral("b"), State::sleeping, 100.5),
         makeProcess(4, QStringLiteral("c"), State::running, 0.0)});
    EXPECT_EQ(totals.total, QStringLiteral("3"));
    EXPECT_EQ(totals.running, QStringLiteral("2"));
    // Summed, not divided by the cores.
    EXPECT_EQ(totals.cpu, QStringLiteral("250.5%"));
}

TEST(LinuxProcessPresentation, CpuCellShowsTheMachineShare)
{
    // The figure counts one core as 100%, so a process with several busy threads can pass 100 and
    // the text must not cap it.
    EXPECT_EQ(linuxPercentText(250), QStringLiteral("250.0%"));
    // 250% of one core spread over four cores is 250 / (4 * 100) = 0.625, which the help text
    // below gives as 62.5%.
    EXPECT_DOUBLE_EQ(linuxProcessMachineShare(250, 4), 0.625);
    EXPECT_EQ(linuxProcessCpuCellHelp(250, 4), QStringLiteral("按单核计；整机占用约 62.5%"));
    // An unknown or zero core count becomes 1, so the share has a usable divisor.
    EXPECT_EQ(linuxEffectiveCoreCount(std::nullopt), 1);
    EXPECT_EQ(linuxEffectiveCoreCount(1), 1);
    EXPECT_EQ(linuxEffectiveCoreCount(0), 1);
    // One core would give 2.5, and the share is capped at the whole machine.
    EXPECT_DOUBLE_EQ(linuxProcessMachineShare(250, 1), 1.0);
    // With a single core the cell's own figure already describes the machine, so there is no help
    // text.
    EXPECT_TRUE(linuxProcessCpuCellHelp(250, 1).isEmpty());
    EXPECT_DOUBLE_EQ(linuxProcessMachineShare(0, 4), 0.0);
    // A negative sample counts as no load and must not give a negative share.
    EXPECT_DOUBLE_EQ(linuxProcessMachineShare(-3, 4), 0.0);
}

TEST(LinuxProcessPresentation, MemoryAndRunningTimeTexts)
{
    EXPECT_EQ(linuxProcessMemoryText(999), QStringLiteral("999 B"));
    // A negative size is shown as zero bytes, not with a minus sign.
    EXPECT_EQ(linuxProcessMemoryText(-5), QStringLiteral("0 B"));
    // This requires that 4096 is no longer written in plain bytes, and leaves the exact unit and
    // rounding open.
    EXPECT_NE(linuxProcessMemoryText(4096), QStringLiteral("4096 B"));
    struct Case {
        double seconds;
        QString text;
    };
    // Below one second, negative and NaN all give a dash. Other values are cut, not rounded: 59.9
    // stays at 59 seconds, and 7199 is 1 h 59 min with its last 59 seconds dropped. A zero part is
    // left out, so 7200 is "2 hours" without minutes.
    const Case cases[] = {{0.5, QStringLiteral("—")},     {-3, QStringLiteral("—")},
                          {30, QStringLiteral("30 秒")},   {59.9, QStringLiteral("59 秒")},
                          {900, QStringLiteral("15 分钟")}, {7199, QStringLiteral("1 小时 59 分钟")},
                          {7200, QStringLiteral("2 小时")}, {86400, QStringLiteral("1 天")},
                          {std::numeric_limits<double>::quiet_NaN(), QStringLiteral("—")}};
    for (const Case& c : cases)
        EXPECT_EQ(linuxProcessElapsedText(c.seconds), c.text) << c.seconds;
    // The five seconds left over after three full days are dropped, and no empty hours or minutes
    // follow the days.
    EXPECT_EQ(formatUptime(3 * 86400 + 5), QStringLiteral("3 天"));
}

TEST(LinuxProcessPresentation, ContentStateFollowsTheFirstRuleThatApplies)
{
    using S = LinuxProcessContentState;
    // The inputs use designated initializers, so a row names the fields it is about and the rest
    // keep their defaults.
    struct Case {
        LinuxProcessContentInput input;
        S state;
    };
    const QString error = QStringLiteral("boom");
    // With no rows to show, being unreachable wins over an error, an error over a running refresh,
    // and a refresh over plain emptiness. Rows already read win over both unreachable and error,
    // so old data stays on screen. Four listed with none visible means the filter or search hid
    // them, which is a different state from an empty list.
    const Case cases[] = {
        {{.lastReachable = false, .listError = error, .refreshing = true, .listCount = 0}, S::disconnected},
        {{.lastReachable = false, .listCount = 3, .visibleCount = 3}, S::table},
        {{.lastReachable = true, .listError = error, .refreshing = true}, S::failure},
        {{.listError = error, .listCount = 2, .visibleCount = 2}, S::table},
        {{.refreshing = true}, S::loading},
        {{.listCount = 4, .visibleCount = 0}, S::noMatches},
        {{}, S::empty},
    };
    // The index in the message identifies the row, as the input itself is not printed.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(linuxProcessContentState(cases[i].input), cases[i].state) << "case " << i;
}

TEST(LinuxProcessPresentation, ForcedStopIsNeverOfferedForInit)
{
    const QList<LinuxProcess> list{makeProcess(1, QStringLiteral("init")), makeProcess(2, QStringLiteral("kthreadd")),
                                   makeProcess(0, QStringLiteral("swapper"))};
    struct Case {
        std::int32_t pid;
        bool force;
        bool notice;
    };
    // PID 2 is the lowest one that may be killed by force; 0 and 1 may not, and show the notice
    // instead. Each PID passes through the menu, the inspector's actions and the first step of the
    // forced stop, so these three must agree on the same limit.
    for (const Case& c : {Case{0, false, true}, Case{1, false, true}, Case{2, true, false}}) {
        const LinuxProcessMenu menu = linuxProcessMenu(list, c.pid);
        EXPECT_TRUE(menu.showDetails && menu.terminate) << c.pid;
        EXPECT_EQ(menu.forceKill, c.force) << c.pid;
        const LinuxProcessInspectorActions actions = linuxProcessInspectorActions(c.pid, false);
        EXPECT_TRUE(actions.terminateEnabled) << c.pid;
        EXPECT_EQ(actions.forceKillEnabled, c.force) << c.pid;
        EXPECT_EQ(actions.showsInitNotice, c.notice) << c.pid;
        // For PIDs 0 and 1 there is no first step at all, so the confirmation sequence has nothing
        // to begin with.
        EXPECT_EQ(linuxForcedStopFirstStep(c.pid).has_value(), c.force) << c.pid;
    }
    // Busy disables both; an unlisted PID gets an empty menu.
    const LinuxProcessInspectorActions busy = linuxProcessInspectorActions(812, true);
    // PID 812 is above the limit for a forced stop, so it is the busy flag that turns the actions
    // off here.
    EXPECT_FALSE(busy.terminateEnabled || busy.forceKillEnabled);
    // The menu looks the PID up in the list. Without an entry even the details are withheld, while
    // PIDs 0 and 1 above keep theirs.
    const LinuxProcessMenu gone = linuxProcessMenu(list, 999);
    EXPECT_FALSE(gone.showDetails || gone.terminate || gone.forceKill);
}

TEST(LinuxProcessPresentation, ConfirmationAndErrorTexts)
{
    const LinuxProcess nginx = makeProcess(812, QStringLiteral("nginx"));
    // The page's texts are built from the process and can name it. The inspector's below are built
    // from the PID alone, so the two wordings are checked separately.
    const LinuxProcessConfirmation terminate = linuxProcessesPageConfirmation(nginx, LinuxProcessActionKind::terminate);
    EXPECT_EQ(terminate.title, QStringLiteral("终止进程 812？"));
    EXPECT_EQ(terminate.message, QStringLiteral("Tarnwick 将发送 SIGTERM，让 nginx 有机会安全退出。"));
    EXPECT_EQ(linuxProcessesPageConfirmation(nginx, LinuxProcessActionKind::forceFinal).message,
              QStringLiteral("立即向 PID 812 发送 SIGKILL？此操作无法撤销。"));
    EXPECT_EQ(linuxProcessInspectorConfirmation(812, LinuxProcessActionKind::terminate).message,
              QStringLiteral("进程 812 将有机会安全退出。"));
    EXPECT_EQ(linuxProcessInspectorConfirmation(812, LinuxProcessActionKind::forceFinal).message,
              QStringLiteral("立即强制终止 PID 812？此操作无法撤销。"));

    // The command's own output goes under the user message, after one line break.
    const LinuxManagementError denied = LinuxManagementError::permissionDenied(QStringLiteral("kill: (812) - Operation not permitted"));
    EXPECT_EQ(linuxProcessActionErrorText(denied),
              denied.userMessage() + QStringLiteral("\nkill: (812) - Operation not permitted"));
    // This error brings no extra detail, so the text must be the message alone, without a trailing
    // line break.
    const LinuxManagementError gone = LinuxManagementError::processNotFound(812);
    EXPECT_EQ(linuxProcessActionErrorText(gone), gone.userMessage());
}

} // namespace
} // namespace tw
