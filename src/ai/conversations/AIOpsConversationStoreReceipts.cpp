// What reaches a conversation from outside: the receipts of approved
// actions (written into the conversation, and for a command handed back to
// the model in a follow-up turn), the read-only re-check of a task, the
// action records mirrored into the tasks, and the import of a legacy
// conversation.

#include "ai/conversations/AIOpsConversationStore.h"

#include "ai/actions/AIAction.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStoreWriter.h"
#include "ai/conversations/turn/AIOpsTurnRecording.h"
#include "ai/conversations/turn/AIOpsTurnTasks.h"
#include "ai/llm/LLMTextHelpers.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "foundation/AppLanguage.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QSet>

#include <algorithm>

namespace tw {

namespace {

// The text of a receipt as the conversation shows it.
QString receiptText(const AIActionProposal& proposal, const AIActionReceipt& receipt)
{
    QString text = localized("操作回执 · ") + proposal.targetName + QStringLiteral(" · ") + label(receipt.state)
                   + QLatin1Char('\n') + receipt.detail;
    if (proposal.command)
        text += localized("\n命令：\n") + *proposal.command;
    if (receipt.exitCode)
        text += localized("\n退出码：") + QString::number(*receipt.exitCode);
    if (receipt.standardOutput && !receipt.standardOutput->isEmpty())
        text += QStringLiteral("\nstdout：\n") + *receipt.standardOutput;
    if (receipt.errorOutput && !receipt.errorOutput->isEmpty())
        text += QStringLiteral("\nstderr：\n") + *receipt.errorOutput;
    if (receipt.outputTruncated.value_or(false))
        text += localized("\n输出被截断，检查不完整。");
    return text;
}

} // namespace

QString AIOpsConversationStore::receiptFollowupPrompt(const QString& receipt, const AIDataRedactor& redactor,
                                                     const QString& targetStableID)
{
    const QString masked = redactor.redact(receipt);
    QString excerpt = decodeUTF8Repairing(masked.toUtf8().left(receiptExcerptBytes));
    if (receipt.toUtf8().size() > receiptExcerptBytes)
        excerpt += localized("\n回执过长，本轮只分析以上片段；完整回执保留在本地。");
    return QStringLiteral("继续处理此会话的原始请求，分析本机 SSH 执行回执。固定目标：") + targetStableID
           + QLatin1Char('\n') + excerpt;
}

void AIOpsConversationStore::deliverActionReceipts(const AIActionReceipt& receipt)
{
    // Its conversation is not known yet: kept until the history is read.
    if (refuseWhileLoading()) {
        receiptsBeforeLoad_.push_back(receipt);
        return;
    }
    syncActionRecords(true);
    if (!c_.actions)
        return;
    const std::optional<AIActionRecord> record = c_.actions->findRecord(receipt.proposalID);
    if (!record)
        return;
    const AIActionProposal& proposal = record->proposal;
    if (!session(proposal.sessionID))
        return;
    if (receipt.state == AIActionState::requiresLocalElevation)
        return;
    if (proposal.returnsToToolCall.value_or(false))
        return;
    const bool isCommand = proposal.action == AIAction::executeSSHCommand;
    if (isCommand && (!record->receipt || !(*record->receipt == receipt)))
        return;
    const bool fresh = receivedActions_.insert(receipt.proposalID).second;
    notify(Field::receivedActions);
    if (!fresh && isCommand)
        return;

    const QString text = receiptText(proposal, receipt);
    const AIDataRedactor redactor = redactor_;
    updateSession(proposal.sessionID,
                  [&](AIOpsConversationSession& s) { appendAssistantMessage(s, redactor, text); });
    persist();

    const ActionTurnContext* context = actionTurns_.find(proposal.turnID);
    if (!isCommand || lastError_ || !context)
        return;
    ActionFollowup followup;
    followup.sessionID = proposal.sessionID;
    followup.context = *context;
    followup.prompt = receiptFollowupPrompt(text, redactor_, proposal.target.stableID());
    if (const AIOpsConversationSession* s = session(proposal.sessionID); s && s->tasks)
        for (const AIOpsTask& task : *s->tasks)
            if (task.includesTurn(proposal.turnID)) {
                followup.taskID = task.id;
                break;
            }
    actionFollowups_.push_back(std::move(followup));
    notify(Field::actionFollowups);
    sendNextFollowup();
}

void AIOpsConversationStore::recheckTask(const QUuid& taskID)
{
    if (isWorking_)
        return;
    const AIOpsConversationSession* selected = selectedSession();
    if (!selected || !selected->tasks)
        return;
    const AIOpsTask* task = nullptr;
    for (const AIOpsTask& t : *selected->tasks)
        if (t.id == taskID) {
            task = &t;
            break;
        }
    if (!task)
        return;
    const QUuid sid = selected->id;
    const std::vector<AIOpsTaskScope> scope = task->originalScope ? *task->originalScope : task->scope;
    const QString goal = task->goal;
    const auto refuse = [&] {
        setError(sid, localized("任务目标已变化或当前选择与原范围不同；请先明确选择原任务设备再只读复核。"));
    };
    QList<AIDeviceCatalogEntry> catalog;
    try {
        catalog = c_.catalog->snapshot().entries();
    } catch (const std::exception&) {
        refuse();
        return;
    }
    QSet<AIAssetID> scoped;
    for (const AIOpsTaskScope& element : scope)
        scoped.insert(element.assetID);
    QSet<AIAssetID> selectedAssets;
    if (selected->selection)
        for (const AIAssetID& asset : selected->selection->assets())
            selectedAssets.insert(asset);
    if (scoped != selectedAssets) {
        refuse();
        return;
    }
    for (const AIOpsTaskScope& element : scope) {
        bool matched = false;
        for (const AIDeviceCatalogEntry& entry : catalog)
            if (entry.assetID() == element.assetID && entry.connectionFingerprint == element.connectionFingerprint) {
                matched = true;
                break;
            }
        if (!matched) {
            refuse();
            return;
        }
    }
    readOnlyResumptions_[sid] = taskID;
    notify(Field::readOnlyResumptions);
    const QString prompt = localized("仅只读重新采集并诊断，不重放历史操作。原始目标：") + goal;
    updateSelectedSession([&](AIOpsConversationSession& s) { s.draft = prompt; });
    send(prompt);
}

void AIOpsConversationStore::applyActionRecord(const AIActionRecord& record)
{
    const AIOpsConversationSession* held = session(record.proposal.sessionID);
    if (!held || !held->tasks)
        return;
    const QUuid& turn = record.proposal.turnID;
    const auto found = std::find_if(held->tasks->begin(), held->tasks->end(),
                                    [&](const AIOpsTask& task) { return task.includesTurn(turn); });
    if (found == held->tasks->end())
        return;
    // The task as the record leaves it, worked out aside: a conversation
    // whose task already holds what the record says is left as it is, its
    // time included. (Every start mirrors every record; touching each
    // conversation that owns one would make them all the newest and write
    // them again.)
    AIOpsTask task = *found;
    recordActionState(task, record);
    // A command runs on approval, after the turn that proposed it ended; a
    // receipt that verified the running state itself would leave the task
    // verifying with no turn left to judge it. With none of its turns
    // running, the task is judged now (verified when every criterion passed,
    // otherwise partial with what remains open).
    if (aiOpsTaskActionState(record.state) == AIOpsTaskActionState::technicalStateVerified
        && task.status == AIOpsTaskStatus::verifying && !(turnID_ && task.includesTurn(*turnID_)))
        reevaluateTurnTask(task, Date::now());
    // A stop that waited for this command judges the task by what came back.
    if (const auto awaiting = stopsAwaitingCommands_.find(task.id);
        awaiting != stopsAwaitingCommands_.end() && !task.hasCommandUnderWay()) {
        stopsAwaitingCommands_.erase(awaiting);
        task.stop(Date::now());
    }
    if (task == *found)
        return;
    updateSession(record.proposal.sessionID, [&](AIOpsConversationSession& s) {
        updateTurnTask(s, turn, [&](AIOpsTask& changed) { changed = task; });
    });
}

void AIOpsConversationStore::syncActionRecords(bool save)
{
    // The end of the load mirrors every record.
    if (!c_.actions || refuseWhileLoading())
        return;
    std::vector<AIActionRecord> records = c_.actions->activeRecords();
    const std::vector<AIActionRecord>& history = c_.actions->recentHistory();
    records.insert(records.end(), history.begin(), history.end());
    for (const AIActionRecord& record : records)
        applyActionRecord(record);
    if (save)
        persist();
}

QCoro::Task<bool> AIOpsConversationStore::importLegacySession(AIConversationSession legacy)
{
    if (refuseWhileLoading()) {
        setLastError(localized("历史仍在读取，请稍后再试。"), ErrorKind::history);
        co_return false;
    }
    if (session(legacy.id)) {
        select(legacy.id);
        co_return true;
    }
    if (sessions_.size() >= maximumSessions) {
        setLastError(localized("历史已满，原会话仍保留。"), ErrorKind::history);
        co_return false;
    }
    AIOpsConversationSession moved = AIOpsConversationSession::makeEmpty(legacy.id);
    moved.title = legacy.title;
    moved.updatedAt = legacy.updatedAt;
    moved.selection = legacy.deviceSelection;
    moved.resources = legacy.resources;
    moved.draft = legacy.draft;
    moved.messages = legacy.messages;
    moved.selectedExcerpt = legacy.selectedExcerpt;
    moved.legacyLiveSample = legacy.lastLiveSample;
    moved.titleManuallyEdited = legacy.isTitleManuallyEdited;
    std::vector<AIOpsConversationSession> candidate = sessions_;
    candidate.push_back(moved);
    setSessions(candidate);

    // Written before it counts as moved: the caller deletes the legacy copy
    // only after this succeeded.
    QPointer<AIOpsConversationStore> self(this);
    std::exception_ptr failure;
    try {
        std::function<void(AIOpsConversationRepository&)> job = [candidate, redactor = redactor_](
                                                                    AIOpsConversationRepository& repository) {
            repository.save(candidate, redactor);
        };
        co_await writer_->run(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (failure) {
        std::vector<AIOpsConversationSession> kept;
        for (const AIOpsConversationSession& s : sessions_)
            if (s.id != legacy.id)
                kept.push_back(s);
        setSessions(std::move(kept));
        setLastError(localized("会话迁移失败，原记录已保留。"), ErrorKind::history);
        co_return false;
    }
    select(legacy.id);
    co_return true;
}

} // namespace tw
