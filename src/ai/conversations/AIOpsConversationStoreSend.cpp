// Sending a prompt: the checks before a turn, the window of the conversation
// the model receives, the launch record of the turn and the follow-up
// runner.

#include "ai/conversations/AIOpsConversationStore.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationSanitizing.h"
#include "ai/conversations/turn/AIOpsToolConnectionCheck.h"
#include "ai/conversations/turn/AIOpsTurnLaunch.h"
#include "ai/conversations/turn/AIOpsTurnNotices.h"
#include "ai/conversations/turn/AIOpsTurnRecording.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QSet>

namespace tw {

namespace {

// The comparison uses the numeric value of the enumerators, so their declaration order is the
// ranking. Inserting or reordering one changes which tier wins here.
AIOperationPermission lower(AIOperationPermission a, AIOperationPermission b)
{
    return static_cast<int>(a) <= static_cast<int>(b) ? a : b;
}

} // namespace

// Picks the unbroken run of newest messages that fits into the byte budget left after the context,
// prompt and excerpt. The new prompt is not part of the result; the caller passes it on separately
// in the launch record.
AIOpsConversationStore::HistoryWindow
AIOpsConversationStore::historyWindow(const std::vector<LLMMessage>& messages, const QString& contextText,
                                      const QString& prompt, const std::optional<QString>& excerpt,
                                      const std::optional<QString>& consumedPromptRedacted)
{
    // These pointers refer into the caller's vector, so it must not change until the window has
    // been copied out at the end.
    std::vector<const LLMMessage*> candidates;
    for (const LLMMessage& message : messages) {
        if (message.text.isEmpty())
            continue;
        // Assistant replies in which tool markup is found are left out whole rather than stripped,
        // so the model does not see such markup as earlier conversation.
        if (message.role == LLMRole::assistant
            && AIModelProtocolText::strippingToolMarkup(message.text, true).foundMarker)
            continue;
        candidates.push_back(&message);
    }
    // A resumed prompt already stands in the history from its first attempt. The newest match is
    // cut off together with everything after it, otherwise the model would get the prompt twice.
    // The caller passes the redacted form because that is how prompts are stored.
    if (consumedPromptRedacted) {
        for (size_t i = candidates.size(); i-- > 0;) {
            if (candidates[i]->role == LLMRole::user && candidates[i]->text == *consumedPromptRedacted) {
                candidates.resize(i);
                break;
            }
        }
    }
    // The budget counts UTF-8 bytes, not characters: ten Chinese characters cost 30 bytes. The
    // excerpt is first cut to its own character limit, so a long one is charged only for the part
    // within that limit.
    qint64 budget = historyBudgetBytes - contextText.toUtf8().size() - prompt.toUtf8().size()
                    - (excerpt ? excerpt->left(excerptBudgetCharacters).toUtf8().size() : 0);
    // A large context or prompt can push the result below zero. At zero no message fits, because
    // empty texts were filtered out above, and the window stays empty.
    budget = std::max<qint64>(budget, 0);
    size_t first = candidates.size();
    // Walks back from the newest message and stops at the first that does not fit, even if an
    // older, smaller one would, so the window has no gaps. With a budget of 100 and costs of 30,
    // 50 and 40 from newest to oldest, two are kept: 20 is left and 40 is too much.
    while (first > 0) {
        const qint64 cost = candidates[first - 1]->text.toUtf8().size() + historyMessageOverheadBytes;
        if (cost > budget)
            break;
        budget -= cost;
        --first;
    }
    // The cut can fall between a question and its answer. Leading assistant messages are dropped
    // so that the window opens with a user message; this can leave it empty.
    while (first < candidates.size() && candidates[first]->role == LLMRole::assistant)
        ++first;
    HistoryWindow window;
    // True when the budget or the step above dropped a candidate: with five candidates and first
    // at 2, 3 < 5. Messages filtered out earlier do not count as shortening.
    window.shortened = candidates.size() - first < candidates.size();
    for (size_t i = first; i < candidates.size(); ++i)
        window.messages.push_back(AIWireMessage{candidates[i]->role == LLMRole::user ? AIWireMessage::Role::user
                                                                                  : AIWireMessage::Role::assistant,
                                                candidates[i]->text,
                                                {},
                                                std::nullopt,
                                                std::nullopt});
    return window;
}

// Way out for failures found before the turn is started. The message goes both to the store and to
// the session, and isWorking_ needs no reset because send sets it later.
void AIOpsConversationStore::sendFailed(const QUuid& sessionID, const QString& message)
{
    setLastError(message);
    setError(sessionID, message);
    if (checkpoint_->isPending())
        persist();
}

// Runs without waiting up to the call of runTurn. Each early return comes before the turn's state
// is set, so a refused prompt leaves the store free for the next one.
void AIOpsConversationStore::send(const QString& prompt, const std::optional<QString>& excerpt,
                                  const std::optional<ActionFollowup>& followup)
{
    // A blank prompt is dropped without the notice, just as it would be once the history is
    // loaded.
    if (refuseWhileLoading()) {
        if (!prompt.trimmed().isEmpty())
            setLastError(localized("历史仍在读取，请稍后再试。"), ErrorKind::history);
        return;
    }
    if (isWorking_)
        return;
    if (prompt.trimmed().isEmpty())
        return;
    // A follow-up keeps the model profile stored in its context, so switching the active model in
    // the meantime does not change which model continues the work.
    const std::optional<AIModelConfiguration> profile =
        followup ? std::optional(followup->context.profile) : (c_.profile ? c_.profile() : std::nullopt);
    if (!profile)
        return;
    // A follow-up stays with its own session whatever is selected now. A plain prompt with nothing
    // selected opens a new session; if there is still no session, the prompt is dropped.
    std::optional<QUuid> sessionID = followup ? std::optional(followup->sessionID) : selectedSessionID_;
    if (!sessionID)
        sessionID = newSession();
    if (!sessionID || !session(*sessionID))
        return;
    const QUuid sid = *sessionID;

    // The turn's tier: a follow-up never runs above the session's own.
    const auto stored = permissions_.find(sid);
    // Without a stored tier a plain prompt runs as ask, while a follow-up takes the tier from its
    // context. With both present the lower one counts, so lowering the session's tier also binds
    // follow-ups already queued.
    AIOperationPermission permission =
        stored == permissions_.end() ? AIOperationPermission::ask : stored->second;
    if (followup)
        permission = stored == permissions_.end() ? followup->context.permission
                                                  : lower(followup->context.permission, stored->second);

    // A question about the model itself is answered here.
    if (isModelIdentityQuestion(prompt)) {
        // This path calls no model and starts no turn: question and answer are written straight
        // into the session, and isWorking_ stays false.
        const AIReplyModelBinding binding = AIReplyModelBinding::make(*profile, true);
        const LLMMessage answer{newAIOpsMessageID(), LLMRole::assistant, binding.identityReply(), QString()};
        const QString redactedPrompt = redactor_.redact(prompt);
        const QString title = aiOpsPromptTitle(prompt, redactor_);
        // The title comes from the prompt only for the first message of a session whose title was
        // not edited by hand.
        updateSession(sid, [&](AIOpsConversationSession& s) {
            if (s.messages.empty() && !s.titleManuallyEdited.value_or(false))
                s.title = title;
            s.messages.push_back(LLMMessage{newAIOpsMessageID(), LLMRole::user, redactedPrompt, QString()});
            s.messages.push_back(answer);
            s.modelProfileID = profile->id;
            if (!s.replyModels)
                s.replyModels.emplace();
            (*s.replyModels)[answer.id] = binding;
            // The draft is compared with the unredacted prompt and cleared only on a match, so
            // other text standing in the draft is kept.
            if (s.draft == prompt)
                s.draft.clear();
            s.outcome.reset();
        });
        if (errors_.contains(sid))
            setError(sid, std::nullopt);
        if (toolNotices_.contains(sid))
            setToolNotice(sid, std::nullopt);
        setLastError(std::nullopt);
        persist();
        return;
    }

    // A reference into the store, not a copy. Its last use is the task lookup below, before
    // updateSession writes the running outcome.
    const AIOpsConversationSession& current = *session(sid);

    // The device scope of the turn.
    std::optional<AIDeviceSelection> selection;
    std::vector<AIDeviceCatalogEntry> entries;
    // Listing the catalog, building the selection and resolving it may all throw, and each such
    // failure ends the send before a turn exists.
    try {
        if (followup) {
            // A follow-up without devices stays without them; it does not fall back to the
            // session's current selection.
            if (followup->context.selection && !followup->context.selection->assets().isEmpty())
                selection = followup->context.selection;
        } else if (current.selection) {
            selection = current.selection;
        } else if (!current.resources.empty()) {
            // A session that has only resource references gets a selection built from them against
            // the present catalog revision: one reference makes it single, several make it
            // multiple.
            const AIDeviceCatalogSnapshot snapshot = c_.catalog->snapshot();
            QSet<AIAssetID> assets;
            for (const AIAssetReference& resource : current.resources)
                assets.insert(resource.assetID());
            selection = AIDeviceSelection::make(current.resources.size() == 1 ? AIDeviceSelection::Kind::single
                                                                              : AIDeviceSelection::Kind::multiple,
                                                assets, snapshot.revision(), snapshot.entries());
        }
        if (selection)
            for (const AIDeviceCatalogEntry& entry : c_.catalog->resolve(*selection))
                entries.push_back(entry);
    } catch (const std::exception& failure) {
        sendFailed(sid, userMessageOf(failure));
        return;
    }

    const bool automaticReads = !followup && c_.automaticReads && c_.automaticReads();
    // Once automatic reads are switched off, a grant that was created automatically must not
    // outlive the setting. Comparing the ids leaves a grant obtained in another way untouched.
    if (!followup && !automaticReads && grant_ && automaticGrantID_ && grant_->id == *automaticGrantID_) {
        // The session id is read from grant_, so this has to come before the grant is cleared.
        withdrawGrant(grant_->sessionID);
        setGrant(std::nullopt);
        setAutomaticGrantID(std::nullopt);
    }

    bool liveGrant = false;
    if (followup) {
        try {
            // A follow-up's grant is checked against the fingerprint of its model. A failed check
            // does not stop the turn; it goes on marked as having no authorized grant.
            c_.grants->validate(followup->context.scope, profile->fingerprint());
            liveGrant = true;
        } catch (const std::exception&) {
            liveGrant = false;
        }
    } else {
        liveGrant = hasLiveReadGrant() && hasValidToolVerification(*profile);
    }
    const bool automaticScope = !followup && automaticReads && !entries.empty();

    AIReadGrant turnGrant;
    if (followup) {
        turnGrant = followup->context.scope;
    } else if (liveGrant && grant_) {
        turnGrant = *grant_;
    } else {
        // This grant is not registered here. It carries read categories only for automatic scope,
        // and activateGrant in runTurn registers the grant that the tool check hands it.
        turnGrant.id = QUuid::createUuid();
        turnGrant.sessionID = sid;
        turnGrant.revision = selection ? selection->catalogRevision() : QStringLiteral("none");
        turnGrant.entries = entries;
        turnGrant.modelFingerprint = profile->fingerprint();
        if (automaticScope)
            turnGrant.categories = std::set<AIReadCategory>(allAIReadCategories().begin(), allAIReadCategories().end());
    }

    QString contextText;
    if (!entries.empty() && selection && c_.context) {
        try {
            contextText = c_.context(*selection);
        } catch (const std::exception& failure) {
            sendFailed(sid, userMessageOf(failure));
            return;
        }
    }

    // A held prompt counts as resumed only in the same session, with exactly the same text and
    // with a live grant. Changing one character makes it an ordinary prompt.
    const bool consumed = authorizedContinuation_ && authorizedContinuation_->sessionID == sid
                          && authorizedContinuation_->prompt == prompt && liveGrant;
    const std::optional<AuthorizedContinuation> continuation =
        consumed ? authorizedContinuation_ : std::nullopt;
    std::optional<QString> turnExcerpt = excerpt;
    if (!turnExcerpt && continuation)
        turnExcerpt = continuation->excerpt;
    // Dropped on a plain send even when it did not match, so it cannot attach itself to a later
    // prompt. The values needed below were copied into continuation first.
    if (!followup && authorizedContinuation_)
        setAuthorizedContinuation(std::nullopt);

    try {
        AIOpsConversationInputError::checkPrompt(prompt);
    } catch (const std::exception& failure) {
        sendFailed(sid, userMessageOf(failure));
        return;
    }

    // The new prompt is recorded in the session only later, by runTurn, so the messages read here
    // do not contain it unless it is a resumed one.
    const HistoryWindow window =
        historyWindow(current.messages, contextText, prompt, turnExcerpt,
                      consumed ? std::optional(redactor_.redact(prompt)) : std::nullopt);
    std::set<QUuid> shortened = shortenedContextSessions_;
    if (window.shortened)
        shortened.insert(sid);
    else
        shortened.erase(sid);
    setShortenedContextSessions(std::move(shortened));

    const QUuid turnID = QUuid::createUuid();
    const QString replyID = newAIOpsMessageID();

    std::optional<QUuid> readOnlyTaskID;
    // A resumption serves one turn: its task id is taken out before the entry is erased, and it
    // wins over the one in the continuation.
    if (const auto it = readOnlyResumptions_.find(sid); it != readOnlyResumptions_.end()) {
        readOnlyTaskID = it->second;
        readOnlyResumptions_.erase(it);
        notify(Field::readOnlyResumptions);
    } else if (continuation) {
        readOnlyTaskID = continuation->readOnlyTaskID;
    }
    // The follow-up's own task comes first. If the id matches no task of the session, task stays
    // empty and the kind and policy come from the sources below.
    const std::optional<QUuid> taskReference = followup && followup->taskID ? followup->taskID : readOnlyTaskID;
    std::optional<AIOpsTask> task;
    if (taskReference && current.tasks)
        for (const AIOpsTask& t : *current.tasks)
            if (t.id == *taskReference) {
                task = t;
                break;
            }
    AIOpsTaskKind kind = AIOpsTaskKind::investigation;
    AIOpsTaskAcceptancePolicy policy = AIOpsTaskAcceptancePolicy::applicationRecovery;
    const auto nextKind = nextTaskKinds_.find(sid);
    const auto nextPolicy = nextTaskAcceptancePolicies_.find(sid);
    // An existing task wins over a continuation, which wins over the choice stored for the next
    // task. That choice is erased only when used, so a turn that continues a task leaves it for a
    // later prompt.
    if (task) {
        kind = task->kind;
    } else if (continuation) {
        kind = continuation->taskKind;
    } else if (nextKind != nextTaskKinds_.end()) {
        kind = nextKind->second;
        nextTaskKinds_.erase(nextKind);
        notify(Field::nextTaskKinds);
    }
    // The policy follows the same order as the kind but is looked up separately, so one of the two
    // can come from the stored choice and the other from the default.
    if (task) {
        policy = task->effectivePolicy();
    } else if (continuation) {
        policy = continuation->acceptancePolicy;
    } else if (nextPolicy != nextTaskAcceptancePolicies_.end()) {
        policy = nextPolicy->second;
        nextTaskAcceptancePolicies_.erase(nextPolicy);
        notify(Field::nextTaskAcceptancePolicies);
    }

    auto launch = std::make_shared<AIOpsTurnLaunch>();
    launch->profile = *profile;
    launch->turnID = turnID;
    launch->sessionID = sid;
    launch->wantsDeviceReads = automaticScope;
    launch->hasAuthorizedGrant = liveGrant;
    launch->grant = turnGrant;
    launch->prompt = prompt;
    launch->followup = followup;
    launch->resumesHeldPrompt = consumed;
    launch->replyID = replyID;
    launch->selection = selection;
    launch->permission = permission;
    // Set from the read-only id alone; a follow-up that merely names a task is not a re-check.
    launch->isReadOnlyRecheck = readOnlyTaskID.has_value();
    launch->readOnlyTaskID = readOnlyTaskID;
    launch->history = window.messages;
    launch->entries = entries;
    launch->connectionInfo = contextText;
    launch->task = task;
    launch->taskKind = kind;
    launch->acceptancePolicy = policy;
    launch->excerpt = turnExcerpt;

    // The id and the other state must be in place before runTurn is called, because the coroutine
    // starts at once and compares the store's turnID with the launch's.
    setTurnID(turnID);
    setActivePrompt(followup ? std::nullopt : std::optional(prompt));
    setActiveSessionID(sid);
    setIsWorking(true);
    setLastError(std::nullopt);
    if (errors_.contains(sid))
        setError(sid, std::nullopt);
    setDeviceRequiredSessionID(std::nullopt);
    if (!followup && pendingAccess_ && pendingAccess_->sessionID == sid)
        setPendingAccess(std::nullopt);
    if (automaticScope && !hasValidToolVerification(*profile))
        setToolNotice(sid, aiTurnNotice::verifyingTools());
    else if (toolNotices_.contains(sid))
        setToolNotice(sid, std::nullopt);
    // Every device of the turn starts as unread: three entries give 0 checked, 0 failed and 3
    // unread.
    const qint64 unread = qint64(entries.size());
    updateSession(sid, [&](AIOpsConversationSession& s) {
        AIOpsTurnOutcome running;
        running.status = AIOpsTurnOutcome::Status::partial;
        // The event handling of the turn compares with this same text to tell a running turn from
        // one that has an end reason.
        running.reason = QStringLiteral("running");
        running.checkedDeviceCount = 0;
        running.failedDeviceCount = 0;
        running.unreadDeviceCount = unread;
        s.outcome = running;
    });

    auto handle = std::make_shared<TurnTask>();
    handle->turnID = turnID;
    handle->replyID = replyID;
    setTask(handle);
    // The store is passed as a QPointer because it can be destroyed while the turn is waiting; the
    // handle and the launch are shared and stay alive with the coroutine.
    runTurn(QPointer<AIOpsConversationStore>(this), handle, launch);
}

void AIOpsConversationStore::sendNextFollowup()
{
    // The runner reaches the store only through these callbacks. Its send callback enters send
    // above, which returns without effect while isWorking_ is set, so the store must be free
    // before this is called.
    AIOpsFollowupRunnerHost host;
    host.isWorking = [this] { return isWorking_; };
    host.hasSession = [this](const QUuid& id) { return session(id) != nullptr; };
    host.activeProfile = [this] { return c_.profile ? c_.profile() : std::nullopt; };
    host.setError = [this](const QUuid& id, const QString& text) { setError(id, text); };
    host.send = [this](const ActionFollowup& followup) { send(followup.prompt, std::nullopt, followup); };
    // The runner changes the queue directly, past any setter, so a change in its length is what
    // triggers the notification.
    const size_t before = actionFollowups_.size();
    runNextActionFollowup(actionFollowups_, host);
    if (actionFollowups_.size() != before)
        notify(Field::actionFollowups);
}

} // namespace tw
