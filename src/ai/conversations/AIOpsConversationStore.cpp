/*
 * Holds the conversation list in memory and keeps it in step with the history file, which it
 * reaches through a background writer. Loading comes first: until it ends, new conversations,
 * saves and synced sessions are refused. Saves are then made at once or through a delayed
 * checkpoint, and a revision counter tells whether a finished write still matches the list. The
 * same object holds the state of the running turn, its read grant and the pending access request,
 * and stop() winds these down in a fixed order.
 */
#include "ai/conversations/AIOpsConversationStore.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStoreWriter.h"
#include "ai/conversations/turn/AIOpsTurnNotices.h"
#include "ai/conversations/turn/AIOpsTurnRecording.h"
#include "ai/conversations/turn/AIOpsTurnTasks.h"
#include "ai/conversations/turn/AIOpsToolConnectionCheck.h"
#include "ai/llm/LLMError.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QSet>
#include <QTimer>

#include <algorithm>

namespace tw {

namespace {

QString historyReadFailed()
{
    return localized("历史读取失败，原文件已保留：");
}

QString historyStillLoading()
{
    return localized("历史仍在读取，请稍后再试。");
}

QString historySaveFailed()
{
    return localized("历史保存失败，已停止后续操作：");
}

// Rethrowing is the only way to reach the exception inside the pointer. Anything not derived from
// std::exception gives an empty text, so the caller's prefix then stands alone in the message.
QString messageOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return userMessageOf(error);
    } catch (...) {
        return QString();
    }
}

// A set, so that two device lists compare equal whatever their order or repetitions. No selection
// gives the empty set.
QSet<AIAssetID> assetSet(const std::optional<AIDeviceSelection>& selection)
{
    QSet<AIAssetID> out;
    if (selection)
        for (const AIAssetID& asset : selection->assets())
            out.insert(asset);
    return out;
}

QSet<AIAssetID> assetSet(const AIReadGrant& grant)
{
    QSet<AIAssetID> out;
    for (const AIDeviceCatalogEntry& entry : grant.entries)
        out.insert(entry.assetID());
    return out;
}

} // namespace

// Only signals the turn and does not wait for it to end. The stop request is made before the
// stream is terminated, so code woken by the end of the stream already finds the stop requested.
void AIOpsConversationStore::TurnTask::cancel()
{
    stop.request_stop();
    if (stream)
        stream->terminate();
}

// ---------------------------------------------------------------------------
// Construction and loading

AIOpsConversationStore::AIOpsConversationStore(Collaborators collaborators, QObject* parent)
    : QObject(parent), c_(std::move(collaborators))
{
    if (!c_.repository)
        c_.repository = std::make_shared<AIOpsConversationRepository>();
    // The writer shares the repository, so the default one has to be in place before this line.
    // The load started at the end of the constructor uses the writer in turn, which is why it
    // comes last.
    writer_ = std::make_unique<AIOpsConversationWriter>(c_.repository);
    checkpoint_ = new AIOpsDelayedSave([this] { persist(); }, this);

    loadHistory(QPointer<AIOpsConversationStore>(this));
}

QCoro::Task<void> AIOpsConversationStore::loadHistory(QPointer<AIOpsConversationStore> store)
{
    // The read is a job of the writer: it runs on the writer's thread and
    // every write asked for later waits behind it.
    auto history = std::make_shared<std::vector<AIOpsConversationSession>>();
    std::function<void(AIOpsConversationRepository&)> job = [history](AIOpsConversationRepository& repository) {
        *history = repository.load();
    };
    // The failure is kept instead of being handled in the catch block, so that both outcomes pass
    // the same check for a destroyed store before finishLoading() touches any member.
    std::exception_ptr failure;
    try {
        co_await store->writer_->run(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone while the file was read (the writer then reports a cancellation).
    if (!store)
        co_return;
    store->finishLoading(std::move(*history), failure);
}

void AIOpsConversationStore::finishLoading(std::vector<AIOpsConversationSession> history, std::exception_ptr failure)
{
    // Set even when the read failed: the store becomes usable with an empty list, and the file is
    // still kept because a failed load() blocks the repository, which then refuses every save.
    isLoaded_ = true;
    // A refusal while the file was read no longer holds.
    if (creationError_ == historyStillLoading())
        setCreationError(std::nullopt);
    if (lastError_ == historyStillLoading())
        setLastError(std::nullopt);
    if (failure) {
        setLastError(historyReadFailed() + messageOf(failure), ErrorKind::history);
        Q_EMIT loaded();
        return;
    }
    // Newest first, with equal times left in file order. The front element is selected below, so
    // the store opens on the conversation changed last.
    std::stable_sort(history.begin(), history.end(),
                     [](const AIOpsConversationSession& a, const AIOpsConversationSession& b) {
                         return a.updatedAt.secondsSince(b.updatedAt) > 0;
                     });
    // Tasks are reconciled on the local list with one common time, before the list is assigned, so
    // that observers of the sessions field never see them in their stored state.
    const Date now = Date::now();
    for (AIOpsConversationSession& session : history)
        if (session.tasks)
            for (AIOpsTask& task : *session.tasks)
                task.reconcileAfterLaunch(now);
    sessions_ = std::move(history);
    markSessionsChanged();
    if (!sessions_.empty())
        setSelectedSessionID(sessions_.front().id);
    syncActionRecords(false);
    // Emitted before the held receipts are delivered, so listeners know the list first. The
    // exchange empties the member before the loop starts, which means each receipt is taken once
    // and a change to the member during delivery cannot disturb the iteration.
    Q_EMIT loaded();
    // Receipts of actions that finished while the file was read.
    for (const AIActionReceipt& receipt : std::exchange(receiptsBeforeLoad_, {}))
        deliverActionReceipts(receipt);
}

// Only answers the question; each caller chooses its reaction. newSession() sets a creation error,
// persist() returns silently and applySyncedSessions() throws.
bool AIOpsConversationStore::refuseWhileLoading()
{
    return !isLoaded_;
}

AIOpsConversationStore::~AIOpsConversationStore()
{
    if (task_)
        task_->cancel();
    // Writes asked for are completed; none is lost at quit. Before the load
    // ended none can have been asked for, and a read still running is only
    // waited for by the writer (never applied to a store being destroyed).
    if (isLoaded_)
        writer_->flush();
    // Released by hand so that the writer ends while the other members still exist, instead of at
    // its turn in the member destruction order.
    writer_.reset();
}

bool AIOpsConversationStore::hasPendingCheckpoint() const
{
    return checkpoint_->isPending();
}

bool AIOpsConversationStore::isSaving() const
{
    return writer_->isBusy();
}

// ---------------------------------------------------------------------------
// Setters

void AIOpsConversationStore::setSessions(std::vector<AIOpsConversationSession> sessions)
{
    // An equal list leaves the revision alone, so the result of a write still under way can be
    // adopted afterwards.
    if (sessions == sessions_)
        return;
    sessions_ = std::move(sessions);
    markSessionsChanged();
}

// Has to follow every change to sessions_, whether the list is replaced or edited in place.
// Without the new revision number, adoptWritten() would take the list for unchanged and put an
// older written copy over the edit.
void AIOpsConversationStore::markSessionsChanged()
{
    ++sessionsRevision_;
    notify(Field::sessions);
}

void AIOpsConversationStore::setLastError(std::optional<QString> value, ErrorKind kind)
{
    // Clearing the error also resets its kind, so no history kind is left behind without a text.
    // Below, text and kind are compared together: the same text with another kind still notifies.
    if (!value)
        kind = ErrorKind::turn;
    if (lastError_ == value && lastErrorKind_ == kind)
        return;
    lastError_ = std::move(value);
    lastErrorKind_ = kind;
    notify(Field::lastError);
}

void AIOpsConversationStore::setCreationError(std::optional<QString> value)
{
    assign(creationError_, std::move(value), Field::creationError);
}

void AIOpsConversationStore::setPendingAccess(std::optional<AccessRequest> value)
{
    pendingAccess_ = std::move(value);
    notify(Field::pendingAccess);
}

void AIOpsConversationStore::setDeviceRequiredSessionID(std::optional<QUuid> value)
{
    assign(deviceRequiredSessionID_, std::move(value), Field::deviceRequiredSessionID);
}

void AIOpsConversationStore::setShortenedContextSessions(std::set<QUuid> value)
{
    assign(shortenedContextSessions_, std::move(value), Field::shortenedContextSessions);
}

void AIOpsConversationStore::setTask(std::shared_ptr<TurnTask> task)
{
    if (task_ == task)
        return;
    task_ = std::move(task);
    notify(Field::task);
}

void AIOpsConversationStore::setGrant(std::optional<AIReadGrant> grant)
{
    grant_ = std::move(grant);
    notify(Field::grant);
}

void AIOpsConversationStore::setAuthorizedContinuation(std::optional<AuthorizedContinuation> value)
{
    authorizedContinuation_ = std::move(value);
    notify(Field::authorizedContinuation);
}

void AIOpsConversationStore::setRedactor(AIDataRedactor redactor)
{
    redactor_ = std::move(redactor);
    notify(Field::redactor);
}

void AIOpsConversationStore::setError(const QUuid& sessionID, std::optional<QString> text)
{
    if (text)
        errors_[sessionID] = *text;
    else
        errors_.erase(sessionID);
    notify(Field::errors);
}

void AIOpsConversationStore::setToolNotice(const QUuid& sessionID, std::optional<QString> text)
{
    if (text)
        toolNotices_[sessionID] = *text;
    else
        toolNotices_.erase(sessionID);
    notify(Field::toolNotices);
}

// ---------------------------------------------------------------------------
// Sessions, selection and access

const AIOpsConversationSession* AIOpsConversationStore::session(const QUuid& id) const
{
    for (const AIOpsConversationSession& s : sessions_)
        if (s.id == id)
            return &s;
    return nullptr;
}

// The pointer leads into the vector and is valid only until sessions_ is replaced. Whoever changes
// the session through it must call markSessionsChanged() afterwards, as updateSession() does.
AIOpsConversationSession* AIOpsConversationStore::mutableSession(const QUuid& id)
{
    for (AIOpsConversationSession& s : sessions_)
        if (s.id == id)
            return &s;
    return nullptr;
}

const AIOpsConversationSession* AIOpsConversationStore::selectedSession() const
{
    return selectedSessionID_ ? session(*selectedSessionID_) : nullptr;
}

std::optional<QString> AIOpsConversationStore::toolNotice(const QUuid& sessionID) const
{
    if (const auto it = toolNotices_.find(sessionID); it != toolNotices_.end())
        return it->second;
    return std::nullopt;
}

std::optional<QString> AIOpsConversationStore::error(const QUuid& sessionID) const
{
    if (const auto it = errors_.find(sessionID); it != errors_.end())
        return it->second;
    return std::nullopt;
}

// Without a selection this creates and selects a conversation, so merely setting a draft can add
// one to the list. The result is empty when newSession() refuses, during loading or with a full
// list, and callers then do nothing.
std::optional<QUuid> AIOpsConversationStore::resolveTarget()
{
    if (selectedSessionID_)
        return selectedSessionID_;
    return newSession();
}

void AIOpsConversationStore::rejectPending(const QUuid& sessionID)
{
    if (c_.actions)
        c_.actions->rejectPendingProposals(sessionID);
}

// Revokes the grant and settles the proposals that were waiting under it. The stopping flag
// decides whether they count as stopped or as rejected. It leaves grant_ as it is, so callers that
// hold this grant clear it themselves.
void AIOpsConversationStore::withdrawGrant(const QUuid& sessionID, bool stopping)
{
    c_.grants->revoke(sessionID);
    if (!c_.actions)
        return;
    if (stopping)
        c_.actions->stopPendingProposals(sessionID);
    else
        c_.actions->rejectPendingProposals(sessionID);
}

void AIOpsConversationStore::select(const QUuid& id)
{
    if (!session(id))
        return;
    // Returning to the conversation whose turn is running skips the release. For any other choice
    // releaseInactiveGrant() decides, and it too spares the grant of the active conversation.
    if (!activeSessionID_ || id != *activeSessionID_ || !isWorking_)
        releaseInactiveGrant();
    setSelectedSessionID(id);
}

// Drops the held grant unless it belongs to the active conversation. If a turn runs in A under A's
// grant and the user selects B, the grant stays; if no turn is active, it is withdrawn.
void AIOpsConversationStore::releaseInactiveGrant()
{
    if (!grant_ || (activeSessionID_ && grant_->sessionID == *activeSessionID_))
        return;
    // The id is passed by reference out of grant_, so the grant may be reset only after this call.
    withdrawGrant(grant_->sessionID);
    setGrant(std::nullopt);
}

std::optional<QUuid> AIOpsConversationStore::newSession()
{
    if (refuseWhileLoading()) {
        setCreationError(historyStillLoading());
        return std::nullopt;
    }
    // Refused before anything is changed. The repository rejects a longer list as a whole, so one
    // conversation too many would make every save fail.
    if (sessions_.size() >= maximumSessions) {
        setCreationError(localized("历史已达 64 个会话，请先删除不需要的记录。"));
        return std::nullopt;
    }
    const QUuid id = QUuid::createUuid();
    const std::optional<QUuid> previousSelection = selectedSessionID_;
    std::vector<AIOpsConversationSession> candidate;
    candidate.reserve(sessions_.size() + 1);
    candidate.push_back(AIOpsConversationSession::makeEmpty(id));
    candidate.insert(candidate.end(), sessions_.begin(), sessions_.end());

    releaseInactiveGrant();
    sessions_ = std::move(candidate);
    markSessionsChanged();
    setSelectedSessionID(id);
    setCreationError(std::nullopt);

    // The write runs in the background; when it fails the new conversation
    // is taken out again, so the list is what the file holds.
    QPointer<AIOpsConversationStore> self(this);
    // Read after the new conversation is in the list, so the number describes exactly the list
    // handed to the writer below.
    const quint64 revision = sessionsRevision_;
    // The write below carries the whole list, including any edits the pending checkpoint was
    // waiting to save.
    checkpoint_->cancel();
    writer_->submit(sessions_, redactor_, [self, id, previousSelection, revision](const AIOpsConversationWriter::Outcome& outcome) {
        if (!self)
            return;
        if (!outcome.failure) {
            if (outcome.rewritten)
                self->adoptWritten(revision, *outcome.rewritten);
            return;
        }
        // Only the new conversation is removed from the list as it is now. Putting back the list
        // from before the call would lose edits made to other conversations while the write was
        // running.
        std::vector<AIOpsConversationSession> kept;
        for (const AIOpsConversationSession& s : self->sessions_)
            if (s.id != id)
                kept.push_back(s);
        self->setSessions(std::move(kept));
        // The selection moves only if it is still on the failed conversation, and goes back to the
        // earlier one only if that has not been deleted meanwhile.
        if (self->selectedSessionID_ == id)
            self->setSelectedSessionID(previousSelection && self->session(*previousSelection)
                                           ? previousSelection
                                           : std::nullopt);
        self->setCreationError(localized("新建对话失败，原会话已保留：") + messageOf(outcome.failure));
    });
    // Returned before the outcome of the write is known, so the conversation behind this id can
    // still disappear when the write fails.
    return id;
}

void AIOpsConversationStore::deleteSession(const QUuid& given)
{
    // A copy: the caller may pass the selection itself, which is reset below.
    const QUuid id = given;
    // Stopping comes first because stop() records the end of the turn in the conversation and
    // clears the active id, for which the conversation must still be in the list.
    if (activeSessionID_ == id)
        stop();
    withdrawGrant(id);
    if (selectedSessionID_ == id)
        setSelectedSessionID(std::nullopt);
    if (pendingAccess_ && pendingAccess_->sessionID == id)
        setPendingAccess(std::nullopt);
    if (actionTurns_.removeIf([&](const QUuid&, const ActionTurnContext& context) {
            return context.scope.sessionID == id;
        }))
        notify(Field::actionTurns);
    const auto followups = std::erase_if(actionFollowups_, [&](const ActionFollowup& f) { return f.sessionID == id; });
    if (followups)
        notify(Field::actionFollowups);
    if (permissions_.erase(id))
        notify(Field::permissions);
    std::vector<AIOpsConversationSession> kept;
    for (const AIOpsConversationSession& s : sessions_)
        if (s.id != id)
            kept.push_back(s);
    setSessions(std::move(kept));
    if (errors_.contains(id))
        setError(id, std::nullopt);
    persist();
}

// Meant for frequent small changes such as typing: it schedules a checkpoint instead of writing
// the whole history on each call.
void AIOpsConversationStore::updateSelectedSession(const std::function<void(AIOpsConversationSession&)>& change)
{
    const std::optional<QUuid> target = resolveTarget();
    if (!target)
        return;
    updateSession(*target, change);
    schedulePersistenceCheckpoint();
}

void AIOpsConversationStore::setDraft(const QString& text)
{
    updateSelectedSession([&](AIOpsConversationSession& s) { s.draft = text; });
}

void AIOpsConversationStore::setSelectedExcerpt(const QString& text)
{
    updateSelectedSession([&](AIOpsConversationSession& s) { s.selectedExcerpt = text.left(excerptBudgetCharacters); });
}

void AIOpsConversationStore::updateSelection(const AIDeviceSelection& selection,
                                             const std::vector<AIDeviceCatalogEntry>& entries)
{
    const std::optional<QUuid> target = resolveTarget();
    if (!target)
        return;
    // A grant issued for the old devices must not outlast the change of selection. The exception
    // is the conversation whose turn is running, which keeps its grant until the turn ends or is
    // stopped.
    if (!isWorking_ || activeSessionID_ != target) {
        withdrawGrant(*target);
        if (grant_ && grant_->sessionID == *target)
            setGrant(std::nullopt);
    }
    // The request was made for the previous selection; approveAccess() would refuse it anyway
    // because it compares the two.
    if (pendingAccess_ && pendingAccess_->sessionID == *target)
        setPendingAccess(std::nullopt);
    setDeviceRequiredSessionID(std::nullopt);
    updateSession(*target, [&](AIOpsConversationSession& s) {
        s.selection = selection;
        s.resources.clear();
        for (const AIDeviceCatalogEntry& entry : entries)
            s.resources.push_back(entry.reference);
    });
    persist();
}

void AIOpsConversationStore::prepareTask(AIOpsTaskKind kind, const QString& goal,
                                         AIOpsTaskAcceptancePolicy acceptancePolicy)
{
    const std::optional<QUuid> target = resolveTarget();
    if (!target)
        return;
    nextTaskKinds_[*target] = kind;
    notify(Field::nextTaskKinds);
    nextTaskAcceptancePolicies_[*target] = acceptancePolicy;
    notify(Field::nextTaskAcceptancePolicies);
    // Starts no turn; the goal only becomes the draft, while kind and policy wait under the
    // conversation's id. The target is resolved a second time inside, with the same result, since
    // newSession() has already selected what it created.
    updateSelectedSession([&](AIOpsConversationSession& s) { s.draft = goal; });
}

AIOperationPermission AIOpsConversationStore::permission() const
{
    if (!selectedSessionID_)
        return AIOperationPermission::ask;
    const auto it = permissions_.find(*selectedSessionID_);
    return it == permissions_.end() ? AIOperationPermission::ask : it->second;
}

void AIOpsConversationStore::setPermission(AIOperationPermission permission)
{
    const std::optional<QUuid> target = resolveTarget();
    if (!target)
        return;
    // Local authentication is invalidated when the permission differs from the stored one and also
    // when none is stored yet. A first explicit choice of ask therefore invalidates it too,
    // although permission() already reported ask.
    const auto it = permissions_.find(*target);
    if ((it == permissions_.end() || it->second != permission) && c_.actions
        && c_.actions->onInvalidateLocalAuthentication)
        c_.actions->onInvalidateLocalAuthentication(*target);
    if (c_.actions)
        c_.actions->setPermission(*target, permission);
    permissions_[*target] = permission;
    notify(Field::permissions);
}

// True only if the held grant fits the selected conversation, the current model and exactly the
// selected devices, and the grant store still accepts it. The comparisons made here come first, so
// validate() is asked only about a grant that matches.
bool AIOpsConversationStore::hasLiveReadGrant() const
{
    if (!grant_)
        return false;
    const AIOpsConversationSession* selected = selectedSession();
    if (!selected)
        return false;
    const std::optional<AIModelConfiguration> profile = c_.profile ? c_.profile() : std::nullopt;
    if (!profile)
        return false;
    if (grant_->sessionID != selected->id)
        return false;
    if (grant_->modelFingerprint != profile->fingerprint())
        return false;
    if (assetSet(*grant_) != assetSet(selected->selection))
        return false;
    // validate() reports a refusal by throwing, which is turned into a plain no here.
    try {
        c_.grants->validate(*grant_, profile->fingerprint());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void AIOpsConversationStore::approveAccess(const std::optional<QUuid>& requestID)
{
    // An approval that names a request counts only while that request is still the pending one. If
    // it was replaced or withdrawn meanwhile, the call throws and changes nothing.
    if (requestID && (!pendingAccess_ || pendingAccess_->id != *requestID))
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    const AIOpsConversationSession* selected = selectedSession();
    const std::optional<AIModelConfiguration> profile = c_.profile ? c_.profile() : std::nullopt;
    if (!selected || !selected->selection || !profile || !hasValidToolVerification(*profile) || isWorking_)
        throw LLMError::unsupportedTools();
    std::set<AIReadCategory> categories(allAIReadCategories().begin(), allAIReadCategories().end());
    // The grant is issued anew from the current catalog and not taken from the request. The
    // comparison below then shows whether devices or model changed since the request was made.
    const AIReadGrant issued =
        c_.catalog->issueGrant(selected->id, *selected->selection, profile->fingerprint(), categories);
    if (pendingAccess_) {
        const AccessRequest& request = *pendingAccess_;
        // What is approved must be what was asked. If the draft was edited after the request,
        // prompt and draft differ and the call throws before the grant is stored, leaving the
        // request pending.
        if (request.sessionID != selected->id || request.selection != *selected->selection
            || request.prompt != selected->draft || request.grant.entries != issued.entries
            || request.grant.modelFingerprint != issued.modelFingerprint)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
        setAuthorizedContinuation(AuthorizedContinuation{request.sessionID, request.prompt, request.excerpt,
                                                         request.taskKind, request.acceptancePolicy,
                                                         request.readOnlyTaskID});
    }
    // Reached only after all checks, so a refused approval leaves no grant behind. The pending
    // request is cleared last, once everything needed from it has been copied into the
    // continuation.
    c_.grants->store(issued);
    setGrant(issued);
    setAutomaticGrantID(std::nullopt);
    setPendingAccess(std::nullopt);
}

void AIOpsConversationStore::stop()
{
    // Settled once at the start, because the active id is reset further down. With no turn active,
    // the selected conversation is the one cleaned up.
    const std::optional<QUuid> concerned = activeSessionID_ ? activeSessionID_ : selectedSessionID_;
    const Date now = Date::now();
    // Before the pending proposals are rejected below: the reply and the
    // commands the stop cuts say so (not "rejected": nobody rejected them).
    if (concerned && isWorking_) {
        // Copied out while task_ is still set; it is released later in this method.
        const QString replyID = task_ ? task_->replyID : QString();
        updateSession(*concerned, [&](AIOpsConversationSession& s) { recordTurnStop(s, replyID, now); });
    }
    if (concerned && turnID_) {
        const QUuid turn = *turnID_;
        std::optional<QUuid> awaiting;
        updateSession(*concerned, [&](AIOpsConversationSession& s) {
            updateTurnTask(s, turn, [&](AIOpsTask& task) {
                // A command running on its host goes on without the turn:
                // what it returns decides, not the moment of the stop.
                if (task.hasCommandUnderWay()) {
                    awaiting = task.id;
                    task.updatedAt = now;
                } else {
                    task.stop(now);
                }
                // Set in both branches, so a task whose command is still running needs fresh
                // authorization just like one stopped on the spot.
                task.requiresFreshAuthorization = true;
            });
        });
        if (awaiting)
            awaitCommandBeforeStop(*concerned, *awaiting);
    }
    // Depends on isWorking_ still being true, which is why that flag is reset only near the end.
    // Without a running turn, an earlier outcome keeps its status.
    if (isWorking_ && concerned)
        updateSession(*concerned, [](AIOpsConversationSession& s) {
            if (s.outcome) {
                s.outcome->status = AIOpsTurnOutcome::Status::cancelled;
                s.outcome->reason = QStringLiteral("generation_stopped_remote_actions_unchanged");
            }
        });
    // Gives the prompt of the stopped turn back for editing, but only into an empty draft, so text
    // typed during the turn is not overwritten.
    if (concerned && activePrompt_) {
        const QString prompt = *activePrompt_;
        updateSession(*concerned, [&](AIOpsConversationSession& s) {
            if (s.draft.isEmpty())
                s.draft = prompt;
        });
    }
    // Only the notice about the tool check in progress is removed, since stopping ends that check.
    // Any other notice stays.
    if (concerned && toolNotice(*concerned) == aiTurnNotice::verifyingTools())
        setToolNotice(*concerned, std::nullopt);
    setActivePrompt(std::nullopt);
    if (!actionFollowups_.empty()) {
        actionFollowups_.clear();
        notify(Field::actionFollowups);
    }
    if (task_)
        task_->cancel();
    setTask(nullptr);
    if (concerned) {
        withdrawGrant(*concerned, true);
        if (actionTurns_.removeIf([&](const QUuid&, const ActionTurnContext& context) {
                return context.scope.sessionID == *concerned;
            }))
            notify(Field::actionTurns);
    }
    // The held grant may belong to a conversation other than the one stopped, so it is withdrawn
    // under its own id before being cleared.
    if (grant_)
        withdrawGrant(grant_->sessionID, true);
    setGrant(std::nullopt);
    setAutomaticGrantID(std::nullopt);
    setPendingAccess(std::nullopt);
    setIsWorking(false);
    setTurnID(std::nullopt);
    setActiveSessionID(std::nullopt);
    // Comes last so that one write covers all the changes to the session made above.
    persist();
}

void AIOpsConversationStore::awaitCommandBeforeStop(const QUuid& sessionID, const QUuid& taskID)
{
    // Each wait gets its own number, so an old timer cannot end a newer wait. If the same task is
    // stopped twice, the entry holds number 2; the timer carrying 1 finds a mismatch and does
    // nothing, and the timer carrying 2 decides.
    const quint64 wait = ++stopWaits_;
    stopsAwaitingCommands_[taskID] = StopAwaitingCommand{sessionID, wait};
    QTimer::singleShot(std::max(0, c_.stopCommandWaitMilliseconds), this,
                       [this, taskID, wait] { judgeStopWithoutCommand(taskID, wait); });
}

void AIOpsConversationStore::judgeStopWithoutCommand(const QUuid& taskID, quint64 wait)
{
    // No entry means the wait has already been settled, and a different number means a later stop
    // took it over. In both cases the task is left alone.
    const auto awaiting = stopsAwaitingCommands_.find(taskID);
    if (awaiting == stopsAwaitingCommands_.end() || awaiting->second.wait != wait)
        return;
    // Copied before the erase, which invalidates the iterator it is read from.
    const QUuid sessionID = awaiting->second.sessionID;
    stopsAwaitingCommands_.erase(awaiting);
    const Date now = Date::now();
    // The conversation may have been deleted during the wait. The check for tasks is also needed
    // because the change below dereferences them unconditionally.
    const AIOpsConversationSession* held = session(sessionID);
    if (!held || !held->tasks)
        return;
    updateSession(sessionID, [&](AIOpsConversationSession& s) {
        for (AIOpsTask& task : *s.tasks)
            if (task.id == taskID)
                task.stop(now);
    });
    persist();
}

QCoro::Task<std::vector<AIOpsTask>> AIOpsConversationStore::archivedTasks(QUuid sessionID, qint64 offset,
                                                                          qint64 limit)
{
    // Copied here because the job runs on the writer's thread, where sessions_ must not be read.
    // An unknown conversation passes an empty list, not an absent one, so the repository does not
    // fall back to the stored session's tasks.
    std::vector<AIOpsTask> inMemory;
    if (const AIOpsConversationSession* s = session(sessionID); s && s->tasks)
        inMemory = *s->tasks;
    auto page = std::make_shared<std::vector<AIOpsTask>>();
    std::function<void(AIOpsConversationRepository&)> job = [page, sessionID, offset, limit,
                                                            inMemory](AIOpsConversationRepository& repository) {
        *page = repository.archivedTasks(sessionID, offset, limit, inMemory);
    };
    // The job queues behind writes asked for earlier, so tasks those writes move to the archive
    // are already there when the page is read.
    co_await writer_->run(std::move(job));
    co_return std::move(*page);
}

// ---------------------------------------------------------------------------
// Session changes and saving

void AIOpsConversationStore::updateSession(const QUuid& id,
                                           const std::function<void(AIOpsConversationSession&)>& change)
{
    AIOpsConversationSession* s = mutableSession(id);
    if (!s)
        return;
    change(*s);
    // Set after the change, so it replaces any time the change itself wrote. Every edit counts,
    // even of a draft, and brings the conversation to the front when the history is next loaded.
    s->updatedAt = Date::now();
    // Drops one item per call, the oldest, which keeps the bound as long as a single change adds
    // no more than one. The flag records that the conversation is no longer complete.
    if (s->evidence.size() > size_t(maximumEvidence)) {
        s->evidence.erase(s->evidence.begin());
        s->contentTruncated = true;
    }
    markSessionsChanged();
}

void AIOpsConversationStore::rename(const QUuid& id, const QString& title)
{
    updateSession(id, [&](AIOpsConversationSession& s) {
        s.title = redactor_.redact(title);
        s.titleManuallyEdited = true;
    });
}

void AIOpsConversationStore::persist()
{
    // Before the history is read the list is empty: writing it would
    // replace the file.
    if (refuseWhileLoading())
        return;
    checkpoint_->cancel();
    QPointer<AIOpsConversationStore> self(this);
    // Remembered so that the outcome can be matched with the list. If this save carries revision 7
    // and a draft edit raises it to 8 before the write ends, the sanitised copy is not adopted and
    // the edit stays.
    const quint64 revision = sessionsRevision_;
    writer_->submit(sessions_, redactor_, [self, revision](const AIOpsConversationWriter::Outcome& outcome) {
        if (!self)
            return;
        if (outcome.failure)
            self->persistFailed(messageOf(outcome.failure));
        else if (outcome.rewritten)
            self->adoptWritten(revision, *outcome.rewritten);
    });
}

void AIOpsConversationStore::adoptWritten(quint64 revision, std::vector<AIOpsConversationSession> written)
{
    // Only while nothing changed since the copy was taken: a newer change
    // is written (and sanitised) by the save it asked for.
    if (revision != sessionsRevision_)
        return;
    sessions_ = std::move(written);
    // Raises the revision as well. Of two saves submitted with revision 7, the first result is
    // adopted and makes it 8, so the second is ignored.
    markSessionsChanged();
}

// Work whose record cannot be kept is not continued: the turn is cancelled and the grant
// withdrawn, for the active conversation or, if none is active, for the selected one.
void AIOpsConversationStore::persistFailed(const QString& message)
{
    setLastError(historySaveFailed() + message, ErrorKind::history);
    if (task_)
        task_->cancel();
    setIsWorking(false);
    const std::optional<QUuid> concerned = activeSessionID_ ? activeSessionID_ : selectedSessionID_;
    if (concerned)
        withdrawGrant(*concerned);
}

void AIOpsConversationStore::schedulePersistenceCheckpoint()
{
    checkpoint_->schedule();
}

void AIOpsConversationStore::flush()
{
    // Edits still waiting for the checkpoint are not yet known to the writer. They have to be
    // submitted first, or the flush below would return without them on disk.
    if (checkpoint_->isPending())
        persist();
    writer_->flush();
}

QCoro::Task<void> AIOpsConversationStore::applySyncedSessions(AIOpsConversationSession incoming)
{
    if (refuseWhileLoading())
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
    // The merge is made on a copy and sessions_ is replaced only after the write. If the save
    // throws, the list in memory is as it was.
    std::vector<AIOpsConversationSession> changed = sessions_;
    bool found = false;
    for (AIOpsConversationSession& s : changed) {
        if (s.id != incoming.id)
            continue;
        found = true;
        // A running turn is changing this conversation's messages, so the received version is
        // dropped without an error and nothing is written.
        if (activeSessionID_ == s.id)
            co_return;
        // Only title, time, messages and their metadata and models are taken over. Draft, device
        // selection, evidence and tasks stay as they are on this side.
        s.title = incoming.title;
        s.titleManuallyEdited = incoming.titleManuallyEdited;
        s.updatedAt = incoming.updatedAt;
        s.messages = incoming.messages;
        s.messageMetadata = incoming.messageMetadata;
        s.replyModels = incoming.replyModels;
        break;
    }
    if (!found) {
        if (changed.size() >= maximumSessions)
            co_return;
        changed.push_back(incoming);
    }
    auto written = std::make_shared<std::vector<AIOpsConversationSession>>();
    std::function<void(AIOpsConversationRepository&)> job = [written, changed, redactor = redactor_](
                                                                AIOpsConversationRepository& repository) {
        *written = repository.save(changed, redactor);
    };
    // No suspension lies between the copy of the list and this line, so the number belongs to the
    // list being written.
    const quint64 revision = sessionsRevision_;
    co_await writer_->run(std::move(job));
    const auto newestFirst = [](const AIOpsConversationSession& a, const AIOpsConversationSession& b) {
        return a.updatedAt.secondsSince(b.updatedAt) > 0;
    };
    if (revision == sessionsRevision_) {
        std::stable_sort(written->begin(), written->end(), newestFirst);
        setSessions(std::move(*written));
        co_return;
    }
    // The list changed while the file was written (a prompt, a draft, a
    // turn's reply): the copy written lacks that change. Only the received
    // session is taken from it, into the list as it is now, and the result
    // is written again, so that neither the change nor the received
    // session is lost, in memory or on disk.
    const auto synced = std::find_if(written->begin(), written->end(),
                                     [&](const AIOpsConversationSession& s) { return s.id == incoming.id; });
    if (synced == written->end())
        co_return;
    std::vector<AIOpsConversationSession> current = sessions_;
    const auto held = std::find_if(current.begin(), current.end(),
                                   [&](const AIOpsConversationSession& s) { return s.id == incoming.id; });
    if (held != current.end()) {
        // Checked again because a turn may have started in this conversation while the write was
        // awaited.
        if (activeSessionID_ == held->id)
            co_return;
        // Taken from the written copy and not from the received one, because save() returns the
        // texts already sanitised.
        held->title = std::move(synced->title);
        held->titleManuallyEdited = synced->titleManuallyEdited;
        held->updatedAt = synced->updatedAt;
        held->messages = std::move(synced->messages);
        held->messageMetadata = std::move(synced->messageMetadata);
        held->replyModels = std::move(synced->replyModels);
    } else if (current.size() < maximumSessions) {
        current.push_back(std::move(*synced));
    } else {
        co_return;
    }
    // Sorted before the comparison in setSessions(), so the list is replaced once in its final
    // order; the save that follows then writes that order.
    std::stable_sort(current.begin(), current.end(), newestFirst);
    setSessions(std::move(current));
    persist();
}

} // namespace tw
