#pragma once

// What the user can still do with one action record at one moment: wait
// for an approval, wait for a local sudo confirmation, or nothing (settled,
// lapsed included), with the short status text every approval view shows.
// Pure; any thread.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QString>

namespace tw {

enum class AIApprovalStage { awaitingApproval, awaitingElevation, settled };

struct AIApprovalStatus {
    // The record waited for a decision or for execution and its approval
    // time has run out.
    bool isExpired = false;
    AIApprovalStage stage = AIApprovalStage::settled;
    // Looked up in the application's language.
    QString label;

    friend bool operator==(const AIApprovalStatus&, const AIApprovalStatus&) = default;
};

// The states in which an approval can still lapse: proposed, approved and
// requiresLocalElevation.
bool canLapse(AIActionState state);

// The record's status at `now`: a lapsing state whose expiresAt is at or
// before `now` is expired and settled with "已过期"; otherwise the stage
// follows the state and the label is the state's own, except "已批准，等待执行"
// for an approved record.
AIApprovalStatus approvalStatus(const AIActionRecord& record, const Date& now);

// Approved and not lapsed at `now`, executing, or waiting for its
// verification (commandSucceeded).
bool isRunning(const AIActionRecord& record, const Date& now);

} // namespace tw
