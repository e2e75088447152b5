/*
 * Tells whether a record runs at a given moment; only an approved one is tested against its
 * expiry.
 */
#include "ai/approvals/AIApprovalRunning.h"

namespace tw {

bool isRunning(const AIActionRecord& record, const Date& now)
{
    switch (record.state) {
    case AIActionState::approved:
        return record.proposal.expiresAt > now;
    case AIActionState::executing:
    case AIActionState::commandSucceeded:
        return true;
    default:
        return false;
    }
}

} // namespace tw
