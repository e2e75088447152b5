/*
 * Holds the fixed table of investigation templates and applies a chosen one to the conversation
 * store. A row with a required asset kind is first checked against what is on screen and against
 * the selected session's assets; a row without one goes straight to the store. The checks come
 * before the single call that changes the store, so a refusal has no side effects.
 */
#include "ai/conversations/AIOpsTaskTemplates.h"

#include "ai/conversations/AIOpsConversationStore.h"
#include "foundation/AppLanguage.h"

namespace tw {

const std::vector<AIOpsTaskTemplate>& aiOpsTaskTemplates()
{
    using K = AIOpsTaskKind;
    using P = AIOpsTaskAcceptancePolicy;
    // Built once on first use, so references to rows stay valid. The rows hold text keys, not
    // translated text; goal and refusal are localized when a template starts. A row that sets an
    // asset kind must also set a refusal, because startTaskTemplate reads it.
    static const std::vector<AIOpsTaskTemplate> templates{
        {TW_TEXT("systemd 服务启动失败"), K::systemdFailure, P::applicationRecovery,
         TW_TEXT("检查所选设备上启动失败的 systemd 服务：先读状态和日志，区分事实与假设，给出可审批方案与验证范围。"),
         nullptr, std::nullopt, nullptr, false},
        {TW_TEXT("Docker 容器反复重启"), K::dockerRestartLoop, P::applicationRecovery,
         TW_TEXT("排查所选设备上容器反复重启：检查状态、RestartCount、日志和健康检查，修复前说明影响并批准；观察不足不要报告恢复。"),
         nullptr, std::nullopt, nullptr, false},
        {TW_TEXT("磁盘空间异常"), K::diskPressure, P::applicationRecovery,
         TW_TEXT("排查所选设备磁盘空间异常：确认文件系统与挂载点并只读定位占用；清理前展示精确对象并审批，验证原阈值90%及服务影响。"),
         nullptr, std::nullopt, nullptr, false},
        {TW_TEXT("检查服务运行状态（不验业务）"), K::systemdFailure, P::technicalStateOnly,
         TW_TEXT("仅检查所选具体 systemd 服务是否运行；先读状态和日志，任何变更仍须按当前权限批准。"),
         TW_TEXT("先在资源范围中选择具体 systemd 服务"), AIAssetKind::systemdUnit,
         TW_TEXT("请先在资源范围中选择具体 systemd 服务。仅选择主机不能定义服务验收目标。"), true},
        {TW_TEXT("观察容器稳定性（不验业务）"), K::dockerRestartLoop, P::technicalStateOnly,
         TW_TEXT("仅验证所选具体容器的运行与重启稳定性，至少观察20秒；不把容器运行当作网站恢复。"),
         TW_TEXT("先在资源范围中选择具体容器"), AIAssetKind::dockerContainer,
         TW_TEXT("请先在资源范围中选择具体容器。仅选择主机不能定义容器验收目标。"), false},
    };
    return templates;
}

std::optional<QString> startTaskTemplate(AIOpsConversationStore& store, const AIOpsTaskTemplate& entry,
                                         const AIOpsTaskTemplateContext& context)
{
    if (entry.requiredAssetKind) {
        const QString refusal = localized(entry.refusal);
        if (context.viewingLegacy || context.viewingOldText)
            return refusal;
        const AIOpsConversationSession* session = store.selectedSession();
        if (!session || !session->selection || session->selection->assets().isEmpty())
            return refusal;
        // One asset of another kind is enough to refuse: two containers pass the container check,
        // two containers and a host do not. An empty selection would pass this loop, hence the
        // test above.
        for (const AIAssetID& asset : session->selection->assets())
            if (asset.kind() != *entry.requiredAssetKind)
                return refusal;
    }
    store.prepareTask(entry.kind, localized(entry.goal), entry.acceptancePolicy);
    return std::nullopt;
}

} // namespace tw
