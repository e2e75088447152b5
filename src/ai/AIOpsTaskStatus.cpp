/*
 * Fixed switches that turn a task status into its label and into an open or closed answer; both
 * are stateless.
 */
#include "ai/AIOpsTaskStatus.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString title(AIOpsTaskStatus status)
{
    switch (status) {
    case AIOpsTaskStatus::investigating: return localized("调查中");
    case AIOpsTaskStatus::waitingApproval: return localized("等待批准");
    case AIOpsTaskStatus::executing: return localized("执行中");
    case AIOpsTaskStatus::verifying: return localized("验证中");
    case AIOpsTaskStatus::verified: return localized("已验证完成");
    case AIOpsTaskStatus::partial: return localized("部分完成");
    case AIOpsTaskStatus::failed: return localized("失败");
    case AIOpsTaskStatus::stopped: return localized("已停止");
    case AIOpsTaskStatus::outcomeUnknown: return localized("结果未知");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new status lacks a label.
    return {};
}

bool isOpen(AIOpsTaskStatus status)
{
    switch (status) {
    case AIOpsTaskStatus::investigating:
    case AIOpsTaskStatus::waitingApproval:
    case AIOpsTaskStatus::executing:
    case AIOpsTaskStatus::verifying:
    // An unknown outcome counts as open, because the task has not reached a known end.
    case AIOpsTaskStatus::outcomeUnknown: return true;
    // A status added later counts as closed until it is listed above.
    default: return false;
    }
}

} // namespace tw
