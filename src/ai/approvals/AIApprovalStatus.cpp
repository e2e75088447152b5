/*
 * Works out from a record's state and expiry what the user can still do with it. approvalStatus
 * tests the expiry first and maps the state to a stage only when the approval has not lapsed;
 * isRunning applies the same limit to approved records. Both treat expiresAt equal to now as
 * lapsed, so for one moment a record is never both expired and running.
 */
#include "ai/approvals/AIApprovalStatus.h"

#include "foundation/AppLanguage.h"

namespace tw {

bool canLapse(AIActionState state)
{
    return state == AIActionState::proposed || state == AIActionState::approved ||
           state == AIActionState::requiresLocalElevation;
}

AIApprovalStatus approvalStatus(const AIActionRecord& record, const Date& now)
{
    if (canLapse(record.state) && record.proposal.expiresAt <= now)
        return {.isExpired = true, .stage = AIApprovalStage::settled, .label = localized("已过期")};
    AIApprovalStatus status;
    switch (record.state) {
    case AIActionState::proposed:
        status.stage = AIApprovalStage::awaitingApproval;
        break;
    case AIActionState::requiresLocalElevation:
        status.stage = AIApprovalStage::awaitingElevation;
        break;
    default:
        status.stage = AIApprovalStage::settled;
        break;
    }
    status.label = record.state == AIActionState::approved ? localized("已批准，等待执行") : label(record.state);
    return status;
}

bool isRunning(const AIActionRecord& record, const Date& now)
{
    switch (record.state) {
    case AIActionState::approved:
        return record.proposal.expiresAt > now;
    // Expiry is not asked here: once execution has begun, a passed expiresAt does not end it.
    case AIActionState::executing:
    case AIActionState::commandSucceeded:
        return true;
    default:
        return false;
    }
}

} // namespace tw
