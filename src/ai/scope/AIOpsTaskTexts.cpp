/*
 * Maps task enum values to display titles and assembles the text a turn adds for the model. The
 * title overloads and the instruction functions share no state. The last function joins the
 * results of the two before it, so wording changes made there reach it unaided.
 */
#include "ai/scope/AIOpsTaskTexts.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString title(AIOpsTaskActionState state)
{
    // No default label, so a compiler that checks enum switches can report a newly added state;
    // the empty return below covers values outside the enum.
    switch (state) {
    case AIOpsTaskActionState::waitingApproval: return localized("等待批准，尚未执行");
    case AIOpsTaskActionState::submitted: return localized("已提交，等待回执");
    case AIOpsTaskActionState::commandSucceeded: return localized("命令返回成功，目标仍待验证");
    case AIOpsTaskActionState::failed: return localized("执行失败");
    case AIOpsTaskActionState::unknown: return localized("执行结果未知");
    case AIOpsTaskActionState::rejected: return localized("已拒绝，未执行");
    case AIOpsTaskActionState::expired: return localized("已过期，未执行");
    case AIOpsTaskActionState::stopped: return localized("生成已停止，未执行");
    case AIOpsTaskActionState::technicalStateVerified: return localized("技术状态已验证，业务目标单独验收");
    }
    return {};
}

QString title(AIOpsCriterionState state)
{
    switch (state) {
    case AIOpsCriterionState::pending: return localized("待验证");
    case AIOpsCriterionState::passed: return localized("已通过");
    case AIOpsCriterionState::failed: return localized("未通过");
    case AIOpsCriterionState::unconfigured: return localized("未配置");
    }
    return {};
}

QString aiOpsTaskGoalInstruction(std::optional<AIOpsTaskKind> kind)
{
    // Must come before the dereference below, which is undefined on an empty optional.
    if (!kind)
        return {};
    switch (*kind) {
    case AIOpsTaskKind::investigation: return {};
    case AIOpsTaskKind::systemdFailure:
        return localized("\n任务：systemd 启动失败。先读取精确服务状态和日志，将确认事实与原因假设分开。仅使用已注册审批工具处理可支持的修复；只验证运行状态时不得声称业务恢复。");
    case AIOpsTaskKind::dockerRestartLoop:
        // The 20 seconds in this text repeats AIOpsTask::dockerObservationWindow by hand; change
        // both together.
        return localized("\n任务：Docker 反复重启。读取容器状态、退出信息、日志、RestartCount/健康检查/资源。不得默认删除容器或卷，不以一次重启掩盖故障；至少间隔20秒比较真实RestartCount。观察不足明确部分完成。");
    case AIOpsTaskKind::diskPressure:
        return localized("\n任务：磁盘空间异常。先确认精确文件系统和挂载点，再只读定位占用。清理必须展示精确对象、范围与不可恢复限制并批准。不得自行删除未知用户数据；容量/分配量/guest未知不同。验证沿用原阈值90%，不得降低验收标准。");
    }
    return {};
}

QString aiOpsTechnicalStateAcceptanceNote()
{
    return localized("\n本地用户为本新任务显式选择仅验证技术状态；仅精确所选服务、容器或 Linux 根磁盘的固定条件可完成技术验收，不表示应用或业务恢复。通用调查仍不能由采集完成判定目标完成。模型不能修改本地验收策略或原定标准。");
}

QString aiOpsTaskModelInstruction(std::optional<AIOpsTaskKind> kind,
                                  std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy)
{
    QString text;
    // An absent policy compares unequal, so it adds no note, just like applicationRecovery.
    if (acceptancePolicy == AIOpsTaskAcceptancePolicy::technicalStateOnly)
        text = aiOpsTechnicalStateAcceptanceNote();
    // No separator is needed because each non-empty part brings its own leading line feed.
    // technicalStateOnly with investigation gives the note alone.
    return text + aiOpsTaskGoalInstruction(kind);
}

} // namespace tw
