/*
 * Ties a turn to the task it works on and keeps that task's record current. The hook made by
 * aiOpsAttachTurnToTask runs attachTurnToTask for a tool call: it checks that the turn is still
 * current, opens a task or continues a chosen one, and saves, reporting any refusal as an
 * exception. Afterwards updateTurnTask finds the task by its turn, and the recording functions
 * change it with action states and read results. They save nothing themselves.
 */
#include "ai/conversations/turn/AIOpsTurnTasks.h"

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Error.h"

namespace tw {

// Several action states share one task state. An approved action still counts as waiting, because
// nothing has been submitted yet, and a command that merely succeeded stays apart from a verified
// result.
AIOpsTaskActionState aiOpsTaskActionState(AIActionState state)
{
    switch (state) {
    case AIActionState::proposed:
    case AIActionState::approved:
    case AIActionState::requiresLocalElevation: return AIOpsTaskActionState::waitingApproval;
    case AIActionState::executing: return AIOpsTaskActionState::submitted;
    case AIActionState::commandCompleted:
    case AIActionState::commandSucceeded: return AIOpsTaskActionState::commandSucceeded;
    case AIActionState::commandFailed:
    case AIActionState::verificationFailed: return AIOpsTaskActionState::failed;
    case AIActionState::verified: return AIOpsTaskActionState::technicalStateVerified;
    case AIActionState::outcomeUnknown: return AIOpsTaskActionState::unknown;
    case AIActionState::rejected: return AIOpsTaskActionState::rejected;
    // Nobody refused it: its time ran out before a decision.
    case AIActionState::expired: return AIOpsTaskActionState::expired;
    }
    // Reached only by a value outside the enum; unknown claims neither success nor failure.
    return AIOpsTaskActionState::unknown;
}

void openTask(AIOpsConversationSession& session, const QUuid& sessionID, const QUuid& turnID,
              const AIDataRedactor& redactor, const QString& goal, AIOpsTaskKind kind,
              const std::vector<AIDeviceCatalogEntry>& entries,
              std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy, const Date& now)
{
    if (!session.tasks)
        session.tasks.emplace();
    // Each device is stored with the connection fingerprint its entry has now, so the scope names
    // a particular connection and not just an asset.
    std::vector<AIOpsTaskScope> scope;
    scope.reserve(entries.size());
    for (const AIDeviceCatalogEntry& entry : entries)
        scope.push_back(AIOpsTaskScope{entry.assetID(), entry.connectionFingerprint});
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), sessionID, turnID, redactor.redact(goal), kind,
                                     std::move(scope),
                                     acceptancePolicy.value_or(AIOpsTaskAcceptancePolicy::applicationRecovery), now);
    // The initialiser fills in a policy; a turn that named none keeps none.
    task.acceptancePolicy = acceptancePolicy;
    session.tasks->push_back(std::move(task));
}

bool updateTurnTask(AIOpsConversationSession& session, const QUuid& turnID,
                    const std::function<void(AIOpsTask&)>& change)
{
    if (!session.tasks)
        return false;
    // Only the first task that includes the turn is changed. False means that `change` never ran.
    for (AIOpsTask& task : *session.tasks) {
        if (task.includesTurn(turnID)) {
            change(task);
            return true;
        }
    }
    return false;
}

void recordActionState(AIOpsTask& task, const AIActionRecord& record)
{
    const AIOpsTaskActionState state = aiOpsTaskActionState(record.state);
    const QUuid& proposalID = record.proposal.id;
    // Different action states can map to the same task state: when a proposed action becomes
    // approved, both give waitingApproval, and the second report adds nothing while the first
    // result is held.
    for (const AIOpsTaskCommandResult& result : task.commandResults) {
        if (result.proposalID == proposalID && result.state == state)
            return;
        // The rejection that withdrew a proposal when the user stopped the
        // turn: the result keeps saying it was stopped.
        if (result.proposalID == proposalID && result.state == AIOpsTaskActionState::stopped
            && state == AIOpsTaskActionState::rejected)
            return;
    }
    // Without a receipt there is no exit code, and the proposal's creation time stands in for the
    // time of the result.
    std::optional<qint64> exitCode;
    Date at = record.proposal.createdAt;
    if (record.receipt) {
        exitCode = record.receipt->exitCode;
        at = record.receipt->recordedAt;
    }
    task.recordCommandResult(proposalID, state, exitCode, at);
}

void applyReadResultToTask(AIOpsTask& task, const AIDeviceCatalogEntry* entry, const AIOpsReadEvidence& evidence,
                           const AIOpsAcceptanceEvaluator& evaluate)
{
    // The scope grows before the evaluation, so the evaluator already sees the added device. A
    // null entry, or one without a parent, leaves the scope as it is.
    if (entry && entry->parentID)
        task.extendScope(AIOpsTaskScope{entry->assetID(), entry->connectionFingerprint}, *entry->parentID);
    if (evaluate)
        evaluate(task, evidence);
}

void reevaluateTurnTask(AIOpsTask& task, const Date& now)
{
    task.finishEvaluation(now);
}

void attachTurnToTask(const AIOpsTurnTaskHostRef& hostRef, const AIOpsTurnTaskBinding& binding,
                      const AIOpsToolCall& call, const Date& now)
{
    // The host is asked for at each call instead of being kept as a pointer; null ends the call as
    // revoked.
    AIOpsTurnTaskHost* host = hostRef ? hostRef() : nullptr;
    if (!host)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    // Cancellation is tested before the turn ID, so a stopped turn ends as cancelled even when
    // another turn has become current.
    if (host->isTurnCancelled())
        throw CancellationError();
    if (host->currentTurnID() != binding.turnID)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    const AIOpsConversationSession* session = host->findSession(binding.sessionID);
    if (!session)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);

    // A turn without devices and these two calls neither open nor continue a task, and they skip
    // the save as well.
    const bool opensNothing = binding.entries.empty() || call.name == QLatin1String("list_devices")
                              || call.name == QLatin1String("get_device_context");
    if (!opensNothing) {
        if (binding.readOnlyTaskID) {
            // Checked on a copy first, so that a refused continuation leaves
            // the session untouched.
            const AIOpsTask* found = nullptr;
            if (session->tasks)
                for (const AIOpsTask& task : *session->tasks)
                    if (task.id == *binding.readOnlyTaskID)
                        found = &task;
            if (!found)
                throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
            AIOpsTask continued = *found;
            continued.addContinuationTurn(binding.turnID);
            // When the turn changes nothing in the copy, the session is not updated, though the
            // save below still runs.
            if (continued != *found) {
                const QUuid taskID = *binding.readOnlyTaskID;
                // The task is searched for again because the change must go to the session passed
                // in here; `found` is a read-only view from the earlier lookup.
                host->updateSession(binding.sessionID, [&](AIOpsConversationSession& held) {
                    if (!held.tasks)
                        return;
                    for (AIOpsTask& task : *held.tasks)
                        if (task.id == taskID)
                            task.addContinuationTurn(binding.turnID);
                });
            }
        } else {
            // One turn can make many tool calls. A turn that some task already includes opens no
            // second one.
            bool included = false;
            if (session->tasks)
                for (const AIOpsTask& task : *session->tasks)
                    included = included || task.includesTurn(binding.turnID);
            if (!included) {
                // A follow-up's prompt holds receipts, so the goal is taken from the question that
                // started the work.
                const QString goal = binding.followup ? binding.followup->context.originalGoal : binding.prompt;
                const AIDataRedactor redactor = host->redactor();
                host->updateSession(binding.sessionID, [&](AIOpsConversationSession& held) {
                    openTask(held, binding.sessionID, binding.turnID, redactor, goal, binding.taskKind,
                             binding.entries, binding.acceptancePolicy, now);
                });
            }
        }
        // The save reports through the host's last error, which is read right after it. An error
        // there refuses the call, but the task change made above stays in the session.
        host->persist();
        if (host->hasLastError())
            throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    }
    // Checked a second time, since the turn may have been cancelled while the host updated and
    // saved.
    if (host->isTurnCancelled())
        throw CancellationError();
}

AIOpsTurnSnapshot::BeforeTool aiOpsAttachTurnToTask(AIOpsTurnTaskHostRef host, AIOpsTurnTaskBinding binding)
{
    // The closure owns its host getter and binding, so it can serve many calls, each with its own
    // time. The body does not suspend before the work is finished, and an exception from it
    // reaches whoever awaits the task.
    return [host = std::move(host), binding = std::move(binding)](AIOpsToolCall call) -> QCoro::Task<void> {
        attachTurnToTask(host, binding, call, Date::now());
        co_return;
    };
}

} // namespace tw
