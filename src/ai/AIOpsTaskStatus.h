#pragma once

// Where an operations task of the assistant stands, and the short label the
// interface shows for it.

#include "foundation/Date.h"

#include <QString>
#include <QUuid>

namespace tw {

enum class AIOpsTaskStatus {
    investigating,
    waitingApproval,
    executing,
    verifying,
    verified,
    partial,
    failed,
    stopped,
    outcomeUnknown,
};

// "调查中", "等待批准", ... in the application language.
QString title(AIOpsTaskStatus status);
// Still under way: investigating, waiting for approval, executing, verifying
// or with an unknown outcome.
bool isOpen(AIOpsTaskStatus status);

// What pages outside the assistant show of one task: the conversation that
// owns it, the goal as typed, its status and its last change.
struct AIOpsTaskSummary {
    QUuid sessionID;
    QString goal;
    AIOpsTaskStatus status = AIOpsTaskStatus::investigating;
    Date updatedAt;

    friend bool operator==(const AIOpsTaskSummary&, const AIOpsTaskSummary&) = default;
};

} // namespace tw
