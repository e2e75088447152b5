/*
 * Maps actions and action states to their stored names, user texts and classifications. The name
 * conversions go through the two constant tables, so writing and reading a name cannot drift
 * apart, while the rest are switches that name each enumerator. The functions change no shared
 * state, and the executor and its repository rely on the same state rules from here.
 */
#include "ai/actions/AIAction.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString rawValue(AIAction action)
{
    return json::enumText(aiActionTable, action);
}

std::optional<AIAction> aiActionFromRawValue(QStringView text)
{
    return json::enumFromText(aiActionTable, text);
}

QString title(AIAction action)
{
    switch (action) {
    case AIAction::restartSystemdService: return localized("重启 systemd 服务");
    case AIAction::restartDockerContainer: return localized("重启 Docker 容器");
    case AIAction::executeSSHCommand: return localized("执行 SSH 命令");
    }
    // Only a value outside the enumeration gets here. Without a default case the compiler can
    // report an action that was added but not handled; the other switches follow the same pattern.
    return {};
}

QString impactText(AIAction action)
{
    switch (action) {
    case AIAction::restartSystemdService:
    case AIAction::restartDockerContainer:
        return localized("目标会短暂中断服务；重启后重新读取状态，运行状态正常不代表应用健康。");
    case AIAction::executeSSHCommand:
        return localized("使用当前 SSH 账号执行以下完整命令；可能改变配置、文件或服务。退出成功不代表问题已解决；超时或断线不会自动重试。");
    }
    return {};
}

// Keep this in step with precheckTool: the category granted here has to cover the tool that reads
// the target there.
AIReadCategory readCategory(AIAction action)
{
    switch (action) {
    case AIAction::restartSystemdService: return AIReadCategory::services;
    case AIAction::restartDockerContainer: return AIReadCategory::docker;
    // A free command has no service or container of its own to read, so it is paired with the
    // general system information read.
    case AIAction::executeSSHCommand: return AIReadCategory::metrics;
    }
    return AIReadCategory::metrics;
}

AIDeviceReadTool precheckTool(AIAction action)
{
    switch (action) {
    case AIAction::restartSystemdService: return AIDeviceReadTool::getServiceStatus;
    case AIAction::restartDockerContainer: return AIDeviceReadTool::getDockerStatus;
    case AIAction::executeSSHCommand: return AIDeviceReadTool::getDeviceSystemInfo;
    }
    return AIDeviceReadTool::getDeviceSystemInfo;
}

const std::array<AIActionState, 12>& allAIActionStates()
{
    // Built once, on the first call, and shared by reference afterwards. The order is that of
    // aiActionStateTable, so reordering the table reorders this list too.
    static const std::array<AIActionState, 12> states = [] {
        std::array<AIActionState, 12> out{};
        // The loop runs over the array's size, so the 12 here and the 12 of the table must change
        // together.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = aiActionStateTable[i].first;
        return out;
    }();
    return states;
}

QString rawValue(AIActionState state)
{
    return json::enumText(aiActionStateTable, state);
}

std::optional<AIActionState> aiActionStateFromRawValue(QStringView text)
{
    return json::enumFromText(aiActionStateTable, text);
}

QString label(AIActionState state)
{
    switch (state) {
    case AIActionState::proposed: return localized("待批准");
    case AIActionState::approved: return localized("已批准");
    case AIActionState::requiresLocalElevation: return localized("需要本地提升权限");
    case AIActionState::executing: return localized("执行中");
    case AIActionState::commandCompleted: return localized("命令已完成，目标待验证");
    case AIActionState::commandSucceeded: return localized("命令成功，正在复核");
    case AIActionState::commandFailed: return localized("命令失败");
    case AIActionState::verified: return localized("运行状态已复核");
    case AIActionState::verificationFailed: return localized("运行状态复核失败");
    case AIActionState::outcomeUnknown: return localized("执行结果未知，需只读复核");
    case AIActionState::rejected: return localized("已拒绝");
    case AIActionState::expired: return localized("已过期");
    }
    return {};
}

AIActionStateClass stateClass(AIActionState state)
{
    switch (state) {
    case AIActionState::proposed:
    case AIActionState::approved:
    case AIActionState::requiresLocalElevation: return AIActionStateClass::pending;
    case AIActionState::executing:
    // commandSucceeded is still in flight because a restart is verified after it, whereas
    // commandCompleted, the success of an SSH command, is settled below.
    case AIActionState::commandSucceeded: return AIActionStateClass::inFlight;
    case AIActionState::outcomeUnknown: return AIActionStateClass::unknownOutcome;
    case AIActionState::commandCompleted:
    case AIActionState::commandFailed:
    case AIActionState::verified:
    case AIActionState::verificationFailed:
    case AIActionState::rejected:
    case AIActionState::expired: return AIActionStateClass::settled;
    }
    return AIActionStateClass::settled;
}

bool acceptsReceipt(AIActionState state)
{
    // commandSucceeded accepts a second receipt, the result of the verification, and
    // outcomeUnknown accepts one from a later read-only recheck. Settled states accept none, so a
    // finished record is not overwritten.
    return state == AIActionState::executing || state == AIActionState::commandSucceeded
        || state == AIActionState::outcomeUnknown;
}

bool isReceiptState(AIActionState state)
{
    switch (state) {
    case AIActionState::commandCompleted:
    case AIActionState::commandSucceeded:
    case AIActionState::commandFailed:
    case AIActionState::verified:
    case AIActionState::verificationFailed:
    case AIActionState::outcomeUnknown:
    // Also a pending state: the receipt reports that the run was refused for lack of rights, and
    // the record then waits for a separate consent.
    case AIActionState::requiresLocalElevation: return true;
    case AIActionState::proposed:
    case AIActionState::approved:
    case AIActionState::executing:
    case AIActionState::rejected:
    case AIActionState::expired: return false;
    }
    return false;
}

} // namespace tw
