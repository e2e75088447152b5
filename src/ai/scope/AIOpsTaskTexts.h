#pragma once

// The fixed texts of operations tasks: the titles of a command result's
// state and of a criterion's state (the task status has its own, in
// ai/AIOpsTaskStatus.h), and the instructions a turn that works on a task
// adds for the model: the goal instruction of the task kind, preceded under
// technicalStateOnly by the note that only the technical state of the exact
// selected target is accepted. All are looked up in the application
// language with the Chinese text as key; each instruction begins with a
// line feed so that it stands on a line of its own.

#include "ai/scope/AIOpsTask.h"

#include <QString>

#include <optional>

namespace tw {

// "等待批准，尚未执行", "已提交，等待回执", ...
QString title(AIOpsTaskActionState state);
// "待验证", "已通过", "未通过", "未配置".
QString title(AIOpsCriterionState state);

// The goal instruction of a kind; empty for an investigation or no kind.
QString aiOpsTaskGoalInstruction(std::optional<AIOpsTaskKind> kind);
// The technical-state note alone (used only with technicalStateOnly).
QString aiOpsTechnicalStateAcceptanceNote();
// The note when the policy is technicalStateOnly, then the goal instruction.
QString aiOpsTaskModelInstruction(std::optional<AIOpsTaskKind> kind,
                                  std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy);

} // namespace tw
