#pragma once

// How a turn is tied to its operations task: the task opens with the turn's
// first device read, a read-only re-check joins the task it re-checks, reads
// widen the scope and feed the acceptance checks, action records become
// command results, and the task is re-evaluated when the turn ends.
//
// The step that runs before each tool call (aiOpsAttachTurnToTask) reaches
// the store through AIOpsTurnTaskHost, held weakly: the lookup answers null
// once the store is gone.

#include "ai/actions/AIAction.h"
#include "ai/actions/AIActionRecord.h"
#include "ai/conversations/turn/AIOpsTurnRecords.h"
#include "ai/ops/turn/AIOpsTurnValues.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIOpsTask.h"
#include "foundation/Date.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace tw {

struct AIOpsConversationSession;
struct AIOpsReadEvidence;

// The store as the task steps see it (main thread).
class AIOpsTurnTaskHost {
public:
    virtual ~AIOpsTurnTaskHost() = default;
    // The running turn, or none.
    virtual std::optional<QUuid> currentTurnID() const = 0;
    // Whether the task that runs the current turn was cancelled.
    virtual bool isTurnCancelled() const = 0;
    virtual const AIOpsConversationSession* findSession(const QUuid& sessionID) const = 0;
    // The store's update of one session (stamps it, applies its limits).
    virtual void updateSession(const QUuid& sessionID,
                               const std::function<void(AIOpsConversationSession&)>& change) = 0;
    // Writes the history; a failure leaves hasLastError() true.
    virtual void persist() = 0;
    virtual bool hasLastError() const = 0;
    virtual AIDataRedactor redactor() const = 0;
};

// Judging a task from one device read; the task-acceptance rules supply it.
// Without one a read widens the scope only.
using AIOpsAcceptanceEvaluator = std::function<void(AIOpsTask& task, const AIOpsReadEvidence& evidence)>;

// The fixed map from an action's state to its command result's state.
AIOpsTaskActionState aiOpsTaskActionState(AIActionState state);

// Appends a new task to the session: the goal redacted, one scope entry per
// catalog entry in order, created at `now`.
void openTask(AIOpsConversationSession& session, const QUuid& sessionID, const QUuid& turnID,
              const AIDataRedactor& redactor, const QString& goal, AIOpsTaskKind kind,
              const std::vector<AIDeviceCatalogEntry>& entries,
              std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy, const Date& now);
// Applies `change` to the first task that includes the turn; false when
// there is none.
bool updateTurnTask(AIOpsConversationSession& session, const QUuid& turnID,
                    const std::function<void(AIOpsTask&)>& change);
// Records the action's state as a command result unless the task already
// holds that very state for the proposal. The time is the receipt's, or the
// proposal's creation without a receipt.
void recordActionState(AIOpsTask& task, const AIActionRecord& record);
// A read of `entry` (when known): a resource whose parent is in scope under
// the same connection joins the scope; then `evaluate` judges the task.
void applyReadResultToTask(AIOpsTask& task, const AIDeviceCatalogEntry* entry, const AIOpsReadEvidence& evidence,
                           const AIOpsAcceptanceEvaluator& evaluate);
void reevaluateTurnTask(AIOpsTask& task, const Date& now);

// What the hook knows of its turn.
struct AIOpsTurnTaskBinding {
    QUuid turnID;
    QUuid sessionID;
    std::vector<AIDeviceCatalogEntry> entries;
    std::optional<QUuid> readOnlyTaskID;
    std::optional<AIOpsActionFollowup> followup;
    QString prompt;
    AIOpsTaskKind taskKind = AIOpsTaskKind::investigation;
    std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy;
};

// Finds the store, or null once it is gone.
using AIOpsTurnTaskHostRef = std::function<AIOpsTurnTaskHost*()>;

// The one step of aiOpsAttachTurnToTask, synchronous: throws
// AIDeviceScopeError(revoked) when the store, the turn, the session or the
// re-checked task is gone, AIDeviceScopeError(unavailableTarget) when the
// save after a change fails, CancellationError when the turn was cancelled,
// and the task's error at 256 continuation turns. Listing devices or reading
// the device context, and a turn without selected devices, open no task.
void attachTurnToTask(const AIOpsTurnTaskHostRef& host, const AIOpsTurnTaskBinding& binding,
                      const AIOpsToolCall& call, const Date& now);
// The hook the turn hands the coordinator (runs attachTurnToTask).
AIOpsTurnSnapshot::BeforeTool aiOpsAttachTurnToTask(AIOpsTurnTaskHostRef host, AIOpsTurnTaskBinding binding);

} // namespace tw
