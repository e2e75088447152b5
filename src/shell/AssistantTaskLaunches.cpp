/*
 * Chooses the task kind, goal text and optional target with which an assistant task starts. The
 * current route gives a first choice, and on process, service and file pages of the requested
 * server the inspector's selection replaces it. Whenever a condition for using the selection
 * fails, the route's choice stands, so a launch always results. Guest SSH checks take a separate
 * entry that looks at neither route nor selection.
 */
#include "shell/AssistantTaskLaunches.h"

#include "ai/context/AIOpsCachedReadBridge.h"
#include "foundation/AppLanguage.h"

namespace tw {

namespace {

AIOpsTaskLaunch launch(AIOpsTaskKind kind, const char* goal, std::optional<QString> target = std::nullopt)
{
    return AIOpsTaskLaunch::make(kind, localized(goal), std::move(target));
}

// Step two: the page the user is leaving decides kind and goal.
AIOpsTaskLaunch launchForRoute(const NavigationRoute& current, const QUuid& requested)
{
    using Kind = NavigationRoute::Kind;
    switch (current.kind()) {
    case Kind::pveInstance:
        // The target narrows the task to one instance, named by the requested ID and the route's
        // instance ID together.
        return launch(AIOpsTaskKind::investigation,
                      TW_TEXT("检查此实例启动失败并解释近期任务；仅使用实例合法查询，不扩大到整个集群。"),
                      aiResourceStableID(QStringLiteral("pve"), requested, current.instanceID()));
    case Kind::linuxResource:
        // Only storage has a goal of its own; cpu, memory and network leave the switch and get the
        // general goal at the end.
        if (current.resource() == InfrastructureResource::storage)
            return launch(AIOpsTaskKind::diskPressure,
                          TW_TEXT("只读定位磁盘空间异常；确认精确文件系统和挂载点，清理前展示对象与影响并审批，验证原阈值90%。"));
        break;
    case Kind::linuxDocker:
        return launch(AIOpsTaskKind::dockerRestartLoop,
                      TW_TEXT("分析容器反复重启：检查 RestartCount、退出信息和日志；观察不足不能报告恢复。"));
    case Kind::linuxProcesses:
        return launch(AIOpsTaskKind::investigation,
                      TW_TEXT("分析所选进程的资源占用，说明 ps CPU 的生命周期平均口径，核对关联服务或容器，不凭名称认定关系。"));
    case Kind::linuxServices:
        return launch(AIOpsTaskKind::systemdFailure,
                      TW_TEXT("排查服务启动失败：读取精确服务状态和日志，说明原因证据、拟议变更和验收范围。"));
    case Kind::linuxFiles:
        return launch(AIOpsTaskKind::investigation,
                      TW_TEXT("分析所选文件的配置或日志错误；先说明需要读取的精确路径和范围，任何修改须真实差异预览、备份边界和批准。"));
    // Routes without a case share the general investigation below, which names no target.
    default:
        break;
    }
    return launch(AIOpsTaskKind::investigation,
                  TW_TEXT("分析所选资源的压力、采集覆盖和近期任务；区分已确认事实与待验证假设。"));
}

} // namespace

AIOpsTaskLaunch assistantTaskLaunch(const NavigationRoute& current, const QUuid& requested,
                                    const AssistantLaunchSources& sources)
{
    // Computed first because every early return below falls back on it.
    AIOpsTaskLaunch chosen = launchForRoute(current, requested);
    // Step three: on the requested server's own processes, services or
    // files, the inspector's selection decides, whichever module shows it.
    using Kind = NavigationRoute::Kind;
    const bool inspected = current.kind() == Kind::linuxProcesses || current.kind() == Kind::linuxServices
        || current.kind() == Kind::linuxFiles;
    // The two IDs can differ. A selection belongs to the requested server, so it must not steer
    // the task while the page shows another one.
    if (!inspected || current.id() != requested)
        return chosen;
    // The tests run in this order so that no empty function is called, and the selection is asked
    // for only once the server is known to be a Linux one.
    if (!sources.isLinuxServer || !sources.isLinuxServer(requested) || !sources.inspectorSelection)
        return chosen;
    const std::optional<LinuxInspectorSelection> selection = sources.inspectorSelection(requested);
    if (!selection)
        return chosen;
    // The selection replaces kind, goal and target as a whole; nothing of the route's launch is
    // carried over. On a services page with a process selected, the result is an investigation of
    // that PID and not the systemdFailure task.
    switch (selection->kind()) {
    case LinuxInspectorSelection::Kind::process:
        // The PID appears only in the goal text and no target is passed. The cast gives the
        // argument the type that %lld names.
        return AIOpsTaskLaunch::make(
            AIOpsTaskKind::investigation,
            localized("分析 PID %lld 的资源占用与进程身份；关联服务或容器前收集证据，操作前复核 PID 未被复用。",
                      {static_cast<long long>(selection->pid())}));
    case LinuxInspectorSelection::Kind::service:
        // Of the three selections only a service also sets a target, built from the server's ID
        // and the service text that the goal shows.
        return AIOpsTaskLaunch::make(
            AIOpsTaskKind::systemdFailure,
            localized("排查服务 %@ 启动失败：读取精确状态和日志，区分事实与假设；修复须批准并验证。", {selection->text()}),
            aiResourceStableID(QStringLiteral("linux"), requested, selection->text()));
    case LinuxInspectorSelection::Kind::file:
        return AIOpsTaskLaunch::make(
            AIOpsTaskKind::investigation,
            localized("分析用户选择的文件路径：%@。先确认读取范围，配置修改需要真实差异与批准，不自动上传整份文件。",
                      {selection->text()}));
    }
    // Reached when the kind matches none of the cases.
    return chosen;
}

AIOpsTaskLaunch guestSSHCheckLaunch(const QString& targetStableID)
{
    // The caller passes a finished stable ID, which goes into the launch as its target unchanged.
    return launch(AIOpsTaskKind::investigation,
                  TW_TEXT("检查显式关联的 guest SSH；以此连接的独立身份和权限读取，不沿用 VM 或宿主授权。"), targetStableID);
}

} // namespace tw
