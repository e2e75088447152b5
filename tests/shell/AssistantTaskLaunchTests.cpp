// The task the main window composes when a page opens the assistant on a
// server: kind, goal and target from the page the user leaves, refined by
// the inspector's selection on the requested server's own processes,
// services or files.

#include "shell/AssistantTaskLaunches.h"

#include "foundation/AppLanguage.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

const QUuid kServer = QUuid::fromString(QStringLiteral("0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));
const QUuid kOther = QUuid::fromString(QStringLiteral("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"));
// Target identifiers carry the server id in lower case and without braces, while the constants
// above are written in upper case.
const QString kServerText = kServer.toString(QUuid::WithoutBraces).toLower();

// These goals are the unrefined texts, used by the rows where no selection applies. They must
// match the zh-Hans texts to the character.
const QString kDefaultGoal = QStringLiteral("分析所选资源的压力、采集覆盖和近期任务；区分已确认事实与待验证假设。");
const QString kServicesGoal =
    QStringLiteral("排查服务启动失败：读取精确服务状态和日志，说明原因证据、拟议变更和验收范围。");
const QString kProcessesGoal = QStringLiteral(
    "分析所选进程的资源占用，说明 ps CPU 的生命周期平均口径，核对关联服务或容器，不凭名称认定关系。");

// Stands in for the lookups the main window supplies. Only kServer can count as a saved Linux
// server, and the selection is given out only when asked for under its own server id. Both lambdas
// capture by value, because they are called after this function has returned.
AssistantLaunchSources sources(std::optional<LinuxInspectorSelection> selection, bool saved = true)
{
    AssistantLaunchSources s;
    s.isLinuxServer = [saved](const QUuid& id) { return saved && id == kServer; };
    s.inspectorSelection = [selection](const QUuid& id) -> std::optional<LinuxInspectorSelection> {
        if (selection && selection->serverID() == id)
            return selection;
        return std::nullopt;
    };
    return s;
}

// Each row asks for a launch on kServer; what varies is the page being left, the selection and
// whether kServer is saved. The rows with kOther therefore show what is taken from the page and
// what must come from the requested server.
TEST(AssistantTaskLaunch, ThePageLeftAndTheInspectorSelectionChooseTheTask)
{
    // The expected goals are Chinese texts, and the language is a process-wide setting that
    // another test may have changed.
    setAppLanguage(QStringLiteral("zh-Hans"));
    struct Row {
        const char* what;
        NavigationRoute current;
        std::optional<LinuxInspectorSelection> selection;
        bool saved;
        AIOpsTaskKind kind;
        QString goal;
        // Empty when the launch names no exact target. A selected service gives "linux:", the
        // server id and the unit name, while a selected process or file appears only in the goal
        // text.
        std::optional<QString> target;
    };
    // The selection outranks the page: a service selected on the processes page gives
    // systemdFailure, and PID 4242 selected on the services page gives investigation. When the
    // selection does not apply, as for kOther or an unsaved kServer, the services page still sets
    // the kind and the general goal. The guest row leaves a page of kOther, yet its target carries
    // the id of kServer with the guest path from the route.
    const std::vector<Row> rows = {
        {"cpu page: the default launch", NavigationRoute::linuxResource(kServer, InfrastructureResource::cpu),
         std::nullopt, true, AIOpsTaskKind::investigation, kDefaultGoal, std::nullopt},
        {"storage page: disk pressure", NavigationRoute::linuxResource(kServer, InfrastructureResource::storage),
         std::nullopt, true, AIOpsTaskKind::diskPressure,
         QStringLiteral("只读定位磁盘空间异常；确认精确文件系统和挂载点，清理前展示对象与影响并审批，验证原阈值90%。"),
         std::nullopt},
        {"docker page", NavigationRoute::linuxDocker(kServer), std::nullopt, true, AIOpsTaskKind::dockerRestartLoop,
         QStringLiteral("分析容器反复重启：检查 RestartCount、退出信息和日志；观察不足不能报告恢复。"), std::nullopt},
        {"processes without a selection", NavigationRoute::linuxProcesses(kServer), std::nullopt, true,
         AIOpsTaskKind::investigation, kProcessesGoal, std::nullopt},
        {"processes page with a service selected: the selection decides", NavigationRoute::linuxProcesses(kServer),
         LinuxInspectorSelection::service(kServer, QStringLiteral("nginx.service")), true,
         AIOpsTaskKind::systemdFailure,
         QStringLiteral("排查服务 nginx.service 启动失败：读取精确状态和日志，区分事实与假设；修复须批准并验证。"),
         QStringLiteral("linux:") + kServerText + QStringLiteral(":nginx.service")},
        {"services page with a process selected", NavigationRoute::linuxServices(kServer),
         LinuxInspectorSelection::process(kServer, 4242), true, AIOpsTaskKind::investigation,
         QStringLiteral("分析 PID 4242 的资源占用与进程身份；关联服务或容器前收集证据，操作前复核 PID 未被复用。"),
         std::nullopt},
        {"files page with a path: put in as it is", NavigationRoute::linuxFiles(kServer),
         LinuxInspectorSelection::file(kServer, QStringLiteral("/etc/nginx/conf.d/a b;c.conf")), true,
         AIOpsTaskKind::investigation,
         QStringLiteral("分析用户选择的文件路径：/etc/nginx/conf.d/a b;c.conf。先确认读取范围，配置修改需要真实差异与批准，不自动上传整份文件。"),
         std::nullopt},
        {"another server's services page: no refinement", NavigationRoute::linuxServices(kOther),
         LinuxInspectorSelection::service(kOther, QStringLiteral("cron.service")), true,
         AIOpsTaskKind::systemdFailure, kServicesGoal, std::nullopt},
        {"a server not saved: no refinement", NavigationRoute::linuxServices(kServer),
         LinuxInspectorSelection::service(kServer, QStringLiteral("cron.service")), false,
         AIOpsTaskKind::systemdFailure, kServicesGoal, std::nullopt},
        {"a guest page: the guest of the requested cluster", NavigationRoute::pveInstance(kOther, QStringLiteral("qemu/101")),
         std::nullopt, true, AIOpsTaskKind::investigation,
         QStringLiteral("检查此实例启动失败并解释近期任务；仅使用实例合法查询，不扩大到整个集群。"),
         QStringLiteral("pve:") + kServerText + QStringLiteral(":qemu/101")},
        {"the overview", NavigationRoute::overview(), std::nullopt, true, AIOpsTaskKind::investigation, kDefaultGoal,
         std::nullopt},
        {"the terminal workspace", NavigationRoute::terminalWorkspace(), std::nullopt, true,
         AIOpsTaskKind::investigation, kDefaultGoal, std::nullopt},
    };
    for (const Row& row : rows) {
        const AIOpsTaskLaunch launch = assistantTaskLaunch(row.current, kServer, sources(row.selection, row.saved));
        EXPECT_EQ(launch.kind, row.kind) << row.what;
        EXPECT_EQ(launch.goal, row.goal) << row.what;
        EXPECT_EQ(launch.targetStableID, row.target) << row.what;
        // The id is made for each launch, so it can only be checked for being set, not compared
        // with a fixed value.
        EXPECT_FALSE(launch.id.isNull()) << row.what;
    }
}

TEST(AssistantTaskLaunch, TheSameRequestTwiceGivesTwoLaunchesAndTheGoalsFollowTheLanguage)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    const AIOpsTaskLaunch first = assistantTaskLaunch(NavigationRoute::overview(), kServer, sources(std::nullopt));
    const AIOpsTaskLaunch second = assistantTaskLaunch(NavigationRoute::overview(), kServer, sources(std::nullopt));
    EXPECT_NE(first.id, second.id);
    // Launch equality includes the id, so the copy takes over the first id before the comparison;
    // what is left to compare is everything else, which must be identical.
    AIOpsTaskLaunch same = second;
    same.id = first.id;
    EXPECT_EQ(first, same);

    // The placeholder goals are looked up by their key and then filled.
    setAppLanguage(QStringLiteral("en"));
    // The language is read when the launch is composed: the same service selection that gave a
    // Chinese goal in the table now gives the English one, with the unit name filled in.
    const AIOpsTaskLaunch english = assistantTaskLaunch(
        NavigationRoute::linuxServices(kServer), kServer,
        sources(LinuxInspectorSelection::service(kServer, QStringLiteral("nginx.service"))));
    EXPECT_EQ(english.goal, QStringLiteral("Troubleshoot why service nginx.service fails to start: read its exact "
                                           "state and logs, separate facts from hypotheses; a fix needs approval "
                                           "and verification."));
    // The switch back is needed for the Chinese goal checked next, and it keeps English from
    // leaking into later tests of the same process.
    setAppLanguage(QStringLiteral("zh-Hans"));

    // The caller passes the finished target identifier and gets it back unchanged; no page or
    // selection takes part here.
    const AIOpsTaskLaunch check = guestSSHCheckLaunch(QStringLiteral("linux:") + kServerText);
    EXPECT_EQ(check.kind, AIOpsTaskKind::investigation);
    EXPECT_EQ(check.goal,
              QStringLiteral("检查显式关联的 guest SSH；以此连接的独立身份和权限读取，不沿用 VM 或宿主授权。"));
    EXPECT_EQ(check.targetStableID, QStringLiteral("linux:") + kServerText);
}

} // namespace
