// One model turn of the conversation store: the key, the tool connection
// and the read grant, the turn recorded in its session, the coordinator's
// events applied one at a time, and the ways out (failure, cancellation,
// the end of the stream) with the wind-up that frees the store for the next
// turn and starts the next queued follow-up.
//
// The turn is current while the store's turnID is its own; after every wait
// it checks that and its cancellation, and a turn that is no longer current
// ends without writing anything.

#include "ai/conversations/AIOpsConversationStore.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/turn/AIOpsTaskAcceptance.h"
#include "ai/conversations/turn/AIOpsToolConnectionCheck.h"
#include "ai/conversations/turn/AIOpsTurnInstructions.h"
#include "ai/conversations/turn/AIOpsTurnLaunch.h"
#include "ai/conversations/turn/AIOpsTurnNotices.h"
#include "ai/conversations/turn/AIOpsTurnRecording.h"
#include "ai/conversations/turn/AIOpsTurnTasks.h"
#include "ai/llm/LLMError.h"
#include "ai/models/AIModelConnectionError.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QSet>

#include <map>

namespace tw {

namespace {

// The outcome reasons after which a plain prompt is put back into the draft. They are compared as
// exact text, so a reason spelled differently counts as an ordinary end.
const char* const kBudgetReasons[] = {"context_budget", "result_budget", "tool_budget", "round_budget", "deadline"};

bool isBudgetReason(const std::optional<QString>& reason)
{
    if (!reason)
        return false;
    for (const char* budget : kBudgetReasons)
        if (*reason == QLatin1String(budget))
            return true;
    return false;
}

} // namespace

// The store as the turn's task steps see it.
class AIOpsConversationStoreTaskHost : public AIOpsTurnTaskHost {
public:
    // The methods use store_ without a null check. They rely on the accessor lambda in runTurn,
    // which hands out this host only while the store exists, so the host has to be fetched again
    // after a wait.
    AIOpsConversationStoreTaskHost(QPointer<AIOpsConversationStore> store,
                                   std::shared_ptr<AIOpsConversationStore::TurnTask> handle)
        : store_(std::move(store)), handle_(std::move(handle))
    {
    }
    std::optional<QUuid> currentTurnID() const override { return store_->turnID(); }
    bool isTurnCancelled() const override { return handle_->stop.stop_requested(); }
    const AIOpsConversationSession* findSession(const QUuid& sessionID) const override
    {
        return store_->session(sessionID);
    }
    void updateSession(const QUuid& sessionID, const std::function<void(AIOpsConversationSession&)>& change) override
    {
        store_->updateSession(sessionID, change);
    }
    void persist() override { store_->persist(); }
    bool hasLastError() const override { return store_->lastError().has_value(); }
    AIDataRedactor redactor() const override { return store_->redactor(); }

private:
    QPointer<AIOpsConversationStore> store_;
    std::shared_ptr<AIOpsConversationStore::TurnTask> handle_;
};

// The run of one turn; lives in the turn's coroutine frame.
struct AIOpsConversationTurnRun {
    QPointer<AIOpsConversationStore> store;
    std::shared_ptr<AIOpsConversationStore::TurnTask> handle;
    std::shared_ptr<AIOpsTurnLaunch> launch;
    // Maps a call id to its tool name. Filled when a read starts and looked up when its result
    // arrives, where the call is identified by id.
    std::map<QString, QString> toolNames;

    // False as well once the store has been destroyed, so one test covers both a newer turn and a
    // vanished store.
    bool isCurrent() const { return store && store->turnID_ == launch->turnID; }
    bool hasSession() const { return store && store->session(launch->sessionID); }
    // Throws on a stop request; fail recognizes the cancellation and writes nothing for it.
    void checkCancelled() const { throwIfCancelled(handle->stop.get_token()); }
    const QUuid& sid() const { return launch->sessionID; }

    // Fills only an empty draft, so text the user has typed during the turn is not overwritten. A
    // second call in the same event therefore has no effect.
    void restoreDraft(const QString& text)
    {
        store->updateSession(sid(), [&](AIOpsConversationSession& s) {
            if (s.draft.isEmpty())
                s.draft = text;
        });
    }

    // Concerns turns that were to read devices automatically but whose profile has no valid tool
    // verification. A turn without automatic scope is not reported this way.
    bool toolsUnavailable() const { return launch->wantsDeviceReads && !hasValidToolVerification(launch->profile); }

    // Changes the store for one event. It uses the store pointer unchecked and needs the session,
    // so the caller must have tested isCurrent and hasSession directly before.
    void apply(const AIOpsConversationEvent& event)
    {
        using Kind = AIOpsConversationEvent::Kind;
        AIOpsConversationStore& s = *store;
        switch (event.kind()) {
        case Kind::assistantDelta: {
            const AIDataRedactor redactor = s.redactor_;
            s.updateSession(sid(), [&](AIOpsConversationSession& session) {
                updateReplyText(session, launch->replyID, redactor, *event.text());
            });
            // Reply text arrives in many small pieces, so a checkpoint is scheduled instead of
            // saving at each one.
            s.schedulePersistenceCheckpoint();
            break;
        }
        case Kind::readStarted:
            toolNames[event.call()->id] = event.call()->name;
            break;
        case Kind::readFinished: {
            const AIOpsToolResult& result = *event.result();
            AIOpsReadEvidence evidence;
            evidence.id = QUuid::createUuid();
            evidence.turnID = launch->turnID;
            const auto name = toolNames.find(result.callID);
            // A result whose start was not seen still becomes evidence, under the general name
            // "read".
            evidence.tool = name == toolNames.end() ? QStringLiteral("read") : name->second;
            evidence.result = result.result;
            evidence.assistantMessageID = launch->replyID;
            // The evidence is attached to the session even if no catalog entry or task can be
            // found for it below.
            s.updateSession(sid(), [&](AIOpsConversationSession& session) { appendEvidence(session, evidence); });
            std::optional<AIDeviceCatalogEntry> entry;
            // The entry is optional: with no device id, a device that has left the catalog or a
            // failing catalog, the task step receives a null pointer and the read still counts as
            // recorded.
            if (result.deviceID) {
                try {
                    const AIDeviceCatalogSnapshot snapshot = s.c_.catalog->snapshot();
                    for (const AIDeviceCatalogEntry& e : snapshot.entries())
                        if (e.assetID() == *result.deviceID) {
                            entry = e;
                            break;
                        }
                } catch (const std::exception&) {
                    // A catalog that cannot be listed has no such entry.
                }
            }
            // The read is recorded on the turn's task and judged by the
            // acceptance rules, from what this device read alone.
            const AIOpsAcceptanceEvaluator judge = [](AIOpsTask& task, const AIOpsReadEvidence& read) {
                evaluateAcceptance(task, read, Date::now());
            };
            s.updateSession(sid(), [&](AIOpsConversationSession& session) {
                updateTurnTask(session, launch->turnID, [&](AIOpsTask& task) {
                    applyReadResultToTask(task, entry ? &*entry : nullptr, evidence, judge);
                });
            });
            s.syncActionRecords(false);
            // Saved last, after the evidence, the task and the action records have been brought up
            // to date, so they are stored together.
            s.persist();
            break;
        }
        case Kind::actionProposed:
            s.syncActionRecords(false);
            break;
        case Kind::turnProgress:
        case Kind::turnFinished: {
            const AIOpsTurnOutcome& reported = *event.outcome();
            // Missing tools override the reported outcome: the session shows a partial result with
            // the reason tools_unavailable even if the model finished its answer normally.
            const bool unavailable = toolsUnavailable();
            AIOpsTurnOutcome outcome = reported;
            if (unavailable) {
                outcome.status = AIOpsTurnOutcome::Status::partial;
                outcome.reason = QStringLiteral("tools_unavailable");
            }
            const Date now = Date::now();
            s.updateSession(sid(), [&](AIOpsConversationSession& session) {
                session.outcome = outcome;
                // Tests the reported reason, not the overridden one. A progress event with
                // "running" does not re-evaluate the task, even when the session's outcome says
                // tools_unavailable.
                if (!reported.reason || *reported.reason != QLatin1String("running"))
                    updateTurnTask(session, launch->turnID, [&](AIOpsTask& task) { reevaluateTurnTask(task, now); });
            });
            // Follow-up prompts are not put into the draft, since they come from the queue and not
            // from the user's input.
            if (unavailable && !launch->followup)
                restoreDraft(launch->prompt);
            // A turn stopped by a limit, for example with "tool_budget", gives the prompt back so
            // the user can send it again.
            if (!launch->followup && isBudgetReason(reported.reason))
                restoreDraft(launch->prompt);
            // Progress can be reported repeatedly and only schedules a checkpoint; the final
            // outcome is saved at once.
            if (event.kind() == Kind::turnProgress)
                s.schedulePersistenceCheckpoint();
            else
                s.persist();
            break;
        }
        case Kind::accessRequested: {
            s.updateSession(sid(), [&](AIOpsConversationSession& session) {
                for (size_t i = 0; i < session.messages.size(); ++i)
                    if (session.messages[i].id == launch->replyID) {
                        // The notice replaces only an empty reply, so text the model has already
                        // written stays. The loop ends at the match because the index is not valid
                        // for further use once the messages may have changed.
                        if (session.messages[i].text.isEmpty())
                            replaceReplyWithAccessNotice(session, qsizetype(i));
                        break;
                    }
            });
            // The request keeps everything needed to send the prompt again once access is given,
            // including the excerpt, task kind and policy. Without a selection there is nothing to
            // ask access for, but the prompt still returns to the draft.
            if (launch->selection) {
                AIOpsAccessRequest request;
                request.id = QUuid::createUuid();
                request.sessionID = sid();
                request.prompt = launch->prompt;
                request.selection = *launch->selection;
                request.grant = launch->grant;
                request.excerpt = launch->excerpt;
                request.taskKind = launch->taskKind;
                request.acceptancePolicy =
                    launch->acceptancePolicy.value_or(AIOpsTaskAcceptancePolicy::applicationRecovery);
                // Carries the task id along so that the resumed turn is a re-check again and not a
                // new investigation.
                if (launch->isReadOnlyRecheck)
                    request.readOnlyTaskID = launch->readOnlyTaskID;
                s.setPendingAccess(request);
            }
            restoreDraft(launch->prompt);
            s.persist();
            break;
        }
        case Kind::deviceRequested:
            s.setDeviceRequiredSessionID(sid());
            restoreDraft(launch->prompt);
            s.updateSession(sid(), [&](AIOpsConversationSession& session) {
                fillDeviceSelectionNotice(session, launch->replyID);
            });
            s.persist();
            break;
        }
    }

    // Writes the failure into the store and the session. It must run before windUp, which clears
    // the turn id and would make isCurrent false.
    void fail(const std::exception_ptr& failure)
    {
        if (isCancellation(failure) || !isCurrent())
            return;
        AIOpsConversationStore& s = *store;
        // Only the notice of a running verification is removed, because that verification is over;
        // a different notice stays visible.
        if (s.toolNotice(sid()) == aiTurnNotice::verifyingTools())
            s.setToolNotice(sid(), std::nullopt);
        QString text;
        // The exception is thrown again to reach its message, which is redacted before it is shown
        // or stored because error texts can repeat parts of a request.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = s.redactor_.redact(userMessageOf(error));
        } catch (...) {
            text = s.redactor_.redact(QString());
        }
        s.setLastError(text);
        s.setError(sid(), text);
        // The task is marked interrupted before the failure is recorded, and both changes are
        // covered by the persist at the end.
        s.updateSession(sid(), [&](AIOpsConversationSession& session) {
            updateTurnTask(session, launch->turnID, [](AIOpsTask& task) { markTaskInterrupted(task); });
        });
        // When the reply hit the response limit, the draft gets the text that asks for its
        // continuation; after other failures it gets the original prompt for another try.
        if (!launch->followup)
            restoreDraft(isResponseLimitFailure(failure) ? aiTurnNotice::continueInterruptedReply() : launch->prompt);
        s.updateSession(sid(), [&](AIOpsConversationSession& session) {
            recordTurnFailure(session, failure, launch->replyID, text, launch->profile);
        });
        s.persist();
    }

    // Frees the store in a fixed order. The turn id is checked first, so a turn that has been
    // replaced cannot reset the state of its successor, and a second call does nothing.
    void windUp()
    {
        if (!isCurrent())
            return;
        AIOpsConversationStore& s = *store;
        s.persist();
        s.setIsWorking(false);
        s.setTurnID(std::nullopt);
        s.setActivePrompt(std::nullopt);
        s.setActiveSessionID(std::nullopt);
        s.setTask(nullptr);
        // After a plain turn the grant is kept only if it still covers exactly the devices
        // selected in its session. With A and B granted and only A selected now, the sets differ
        // and the grant is withdrawn.
        if (!launch->followup && s.grant_) {
            // A copy, because the original is cleared below.
            const AIReadGrant grant = *s.grant_;
            if (const AIOpsConversationSession* owner = s.session(grant.sessionID)) {
                QSet<AIAssetID> selected;
                if (owner->selection)
                    for (const AIAssetID& asset : owner->selection->assets())
                        selected.insert(asset);
                QSet<AIAssetID> granted;
                for (const AIDeviceCatalogEntry& entry : grant.entries)
                    granted.insert(entry.assetID());
                if (selected != granted) {
                    s.withdrawGrant(grant.sessionID);
                    s.setGrant(std::nullopt);
                }
            }
        }
        // Must come last: send refuses to start while isWorking_ is set, and a follow-up started
        // here sets the turn state anew.
        s.sendNextFollowup();
    }
};

// The parameters are taken by value so that the coroutine frame owns them; references could dangle
// after the first wait. After each wait the store may be gone, so it is tested through run before
// it is used again.
QCoro::Task<void> AIOpsConversationStore::runTurn(QPointer<AIOpsConversationStore> store,
                                                  std::shared_ptr<TurnTask> handle,
                                                  std::shared_ptr<AIOpsTurnLaunch> launch)
{
    // The callbacks below hold references to this object. That works because it lives in the same
    // frame that awaits them.
    AIOpsConversationTurnRun run{store, handle, launch, {}};
    std::exception_ptr failure;
    // Declared outside the try block so that it still exists when the handle's pointer to it is
    // cleared further down.
    std::optional<AIOpsTurnEventStream> stream;
    try {
        // The model key and the other secrets the program holds for the turn.
        auto keyOf = store->c_.key;
        std::optional<QString> key;
        // The callable is a local copy, so it survives the wait even if the store is destroyed
        // meanwhile.
        if (keyOf) {
            QCoro::Task<std::optional<QString>> loading = keyOf(launch->profile);
            key = co_await std::move(loading);
        }
        // Cancellation leaves through the exception path, while a turn that has been replaced or
        // has lost its session returns directly.
        run.checkCancelled();
        if (!run.isCurrent() || !run.hasSession())
            co_return;
        if (!key || key->isEmpty())
            throw AIModelConnectionError::missingKey();
        QStringList held;
        if (auto secrets = store->c_.heldSecrets) {
            QCoro::Task<QStringList> holding = secrets(launch->sessionID, launch->entries, launch->profile.fingerprint());
            held = co_await std::move(holding);
            run.checkCancelled();
            if (!run.isCurrent() || !run.hasSession())
                co_return;
        }
        // Has to be set before the prompt is recorded and the reply arrives, since both are
        // redacted with it. It covers the model key as well as the held secrets.
        store->setRedactor(aiOpsTurnRedactor(*key, held));

        auto makeClient = store->c_.client;
        // The same client serves the tool verification and the turn itself. Without a factory the
        // default client is built from the profile.
        std::shared_ptr<AIOpsModelServing> model =
            makeClient ? makeClient(launch->profile) : std::make_shared<AIOpsModelClient>(launch->profile);

        // The tool connection and the read grant.
        AIOpsToolCheckHost check;
        auto verify = store->c_.verifyTools;
        // Adds the shared client as a third argument to the configured verification, which the
        // check itself calls with profile and key only.
        check.verifyTools = [verify, model](AIModelConfiguration profile, QString apiKey) {
            return verify(std::move(profile), std::move(apiKey), model);
        };
        auto record = store->c_.recordVerification;
        check.recordVerification = [record](const QUuid& profileID, const AIModelToolVerification& verification) {
            if (record)
                record(verification, profileID);
        };
        // A session deleted during the check counts like a replaced turn.
        check.isCurrent = [&run] { return run.isCurrent() && run.hasSession(); };
        check.isCancelled = [handle] { return handle->stop.stop_requested(); };
        check.setNotice = [&run](const QString& text) {
            if (run.store)
                run.store->setToolNotice(run.sid(), text);
        };
        check.removeNotice = [&run] {
            if (run.store)
                run.store->setToolNotice(run.sid(), std::nullopt);
        };
        // Registers the grant, makes it the store's current one and marks it as automatic. The
        // mark is what lets send withdraw it after automatic reads are switched off.
        check.activateGrant = [&run](const AIReadGrant& grant) {
            if (!run.store)
                return;
            run.store->c_.grants->store(grant);
            run.store->setGrant(grant);
            run.store->setAutomaticGrantID(grant.id);
        };
        check.grants = store->c_.grants;
        check.now = [] { return Date::now(); };
        // Without a configured verification the wrapper above would call an empty function. This
        // replacement reports unsupported tools instead, as an error the check can receive.
        if (!verify)
            check.verifyTools = [](AIModelConfiguration, QString) -> QCoro::Task<AIModelToolVerification> {
                throw LLMError::unsupportedTools();
            };
        QCoro::Task<std::optional<bool>> checking = checkToolConnection(*launch, *key, check);
        const std::optional<bool> reads = co_await std::move(checking);
        // An empty result ends the run before anything is recorded in the session; false lets the
        // turn go on without reads.
        if (!reads || !run.isCurrent() || !run.hasSession())
            co_return;
        const bool readsEnabled = *reads;

        // The turn in its session.
        {
            // The redactor is copied after setRedactor, so the recorded prompt is already redacted
            // with this turn's secrets.
            const AIDataRedactor redactor = store->redactor_;
            store->updateSession(launch->sessionID, [&](AIOpsConversationSession& s) {
                recordTurnStart(s, redactor, launch->profile, launch->prompt, launch->followup.has_value(),
                                launch->resumesHeldPrompt, launch->replyID);
            });
        }

        // The turn's fixed action permission.
        if (readsEnabled) {
            // Freezes what an action proposed in this turn may rely on. Changing the session's
            // tier or selection later does not alter this context.
            ActionTurnContext context;
            context.profile = launch->profile;
            context.scope = launch->grant;
            context.selection = launch->selection;
            context.permission = launch->permission;
            // A follow-up hands on the goal it was created with, so a chain of follow-ups keeps
            // the user's first prompt and not the text of the latest step.
            context.originalGoal = launch->followup ? launch->followup->context.originalGoal : launch->prompt;
            QPointer<AIOpsConversationStore> self = store;
            // The callback tells whether a turn still has active action records. It holds the
            // store weakly and answers false once the store is gone.
            store->actionTurns_.insert(launch->turnID, context,
                                       [self](const QUuid& turn) { return self && self->actionTurnHasPending(turn); });
            store->notify(Field::actionTurns);
            if (store->c_.actions)
                store->c_.actions->setGrant(launch->permission, launch->turnID, launch->grant);
        }

        // A read-only re-check joins the task it re-checks.
        if (launch->isReadOnlyRecheck && launch->readOnlyTaskID) {
            const AIOpsConversationSession* s = store->session(launch->sessionID);
            bool found = false;
            if (s && s->tasks)
                for (const AIOpsTask& t : *s->tasks)
                    found = found || t.id == *launch->readOnlyTaskID;
            // The task can disappear while the key and the tools are awaited. The turn then fails
            // here, before the model is called.
            if (!found)
                throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
            const Date now = Date::now();
            store->updateSession(launch->sessionID, [&](AIOpsConversationSession& session) {
                // The optional is used unchecked because the search above has just found the task
                // in it and nothing waits in between.
                for (AIOpsTask& t : *session.tasks)
                    if (t.id == *launch->readOnlyTaskID) {
                        t.addContinuationTurn(launch->turnID);
                        t.beginReadOnlyRecheck(now);
                        break;
                    }
            });
        }

        // Saved before the model is called, so the prompt and the task state are on record if the
        // program ends during the reply.
        store->persist();
        // send cleared the last error before the turn began, so one present now has appeared
        // since, and the model is not called.
        if (store->lastError_)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);

        // The snapshot and the coordinator.
        AIOpsTurnSnapshot snapshot;
        snapshot.turnID = launch->turnID;
        snapshot.profile = launch->profile;
        snapshot.apiKey = *key;
        snapshot.grant = launch->grant;
        snapshot.instructions = buildTurnInstructions(*launch, launch->profile, readsEnabled,
                                                      store->session(launch->sessionID), store->redactor_, Date::now());
        snapshot.messages = buildTurnMessages(*launch, store->redactor_);
        snapshot.readsEnabled = readsEnabled;
        // Counted from here and not from the moment of sending, so time spent on the key and the
        // tool check does not shorten the model's turn.
        snapshot.deadline = Date::now().addingSeconds(turnDeadlineSeconds);
        // Asking for a device makes sense only where reads are possible, and a follow-up has its
        // devices fixed; access requests are likewise closed to follow-ups.
        snapshot.assessDeviceRequest = readsEnabled && !launch->followup;
        snapshot.allowAccessRequests = !launch->followup;
        // A re-check may read but not propose actions, whatever permission tier the launch
        // carries.
        snapshot.actionsEnabled = !launch->isReadOnlyRecheck;
        AIOpsTurnTaskBinding binding;
        binding.turnID = launch->turnID;
        binding.sessionID = launch->sessionID;
        binding.entries = launch->entries;
        binding.readOnlyTaskID = launch->readOnlyTaskID;
        binding.followup = launch->followup;
        binding.prompt = launch->prompt;
        binding.taskKind = launch->taskKind;
        binding.acceptancePolicy = launch->acceptancePolicy;
        // The host is owned by the lambda below and so lives as long as the hook built from it,
        // independent of this frame.
        auto host = std::make_shared<AIOpsConversationStoreTaskHost>(store, handle);
        QPointer<AIOpsConversationStore> weakStore = store;
        snapshot.beforeTool = aiOpsAttachTurnToTask(
            [weakStore, host]() -> AIOpsTurnTaskHost* { return weakStore ? host.get() : nullptr; }, binding);

        // The snapshot is moved into the coordinator and must not be read afterwards.
        stream.emplace(store->c_.coordinator->run(std::move(snapshot), model, store->c_.gateway));
        // A plain pointer into this frame that gives holders of the handle access to the running
        // stream. It is valid only until it is cleared after the try block.
        handle->stream = &*stream;
        while (true) {
            std::optional<AIOpsConversationEvent> event = co_await stream->next();
            if (!event)
                break;
            // Both tests come before apply, so an event that arrives after a stop or after a newer
            // turn has begun is dropped.
            run.checkCancelled();
            if (!run.isCurrent() || !run.hasSession())
                break;
            run.apply(*event);
            // An error raised while the event was applied ends the turn here, instead of letting
            // the model go on with a state that was not stored.
            if (store->lastError_)
                throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
        }
    } catch (...) {
        // Only kept here and handled below, so that success and failure share the same path: clear
        // the stream pointer, record the failure, wind up.
        failure = std::current_exception();
    }
    // Cleared first, because recording and winding up can start a new turn, and the stream is
    // destroyed with this frame.
    handle->stream = nullptr;
    if (!run.store)
        co_return;
    if (failure)
        run.fail(failure);
    run.windUp();
}

// Looks only at active records, so a turn whose actions are all finished has nothing pending.
// Without an action repository the answer is false.
bool AIOpsConversationStore::actionTurnHasPending(const QUuid& turnID) const
{
    if (!c_.actions)
        return false;
    for (const AIActionRecord& record : c_.actions->activeRecords())
        if (record.proposal.turnID == turnID)
            return true;
    return false;
}

} // namespace tw
