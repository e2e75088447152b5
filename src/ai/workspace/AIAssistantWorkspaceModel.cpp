// The workspace's state and what it derives: the incoming route and the
// page's lifecycle, the view's flags, the conversation on screen with its
// title, messages, approvals and tasks, the toolbar's actions and a model
// change. The devices, the history and the composer area are in
// AIAssistantWorkspaceModelDevices.cpp, AIAssistantWorkspaceModelHistory.cpp
// and AIAssistantWorkspaceModelComposer.cpp.

#include "ai/workspace/AIAssistantWorkspaceModel.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"

#include <tuple>

namespace tw {

namespace {

using Field = AIOpsConversationStore::Field;

// These fields decide which messages are on screen and whether a reply is being worked on. A
// change of another field reaches the view through notify alone.
bool affectsMessages(Field field)
{
    switch (field) {
    case Field::sessions:
    case Field::selectedSessionID:
    case Field::activeSessionID:
    case Field::isWorking:
        return true;
    default:
        return false;
    }
}

} // namespace

// The inputs are moved into in_ first and catalogIndex_ is then built from in_.now, not from the
// emptied parameter, so in_ has to be declared before catalogIndex_. The stores among the inputs
// may be null, and the methods here check each one before use.
AIAssistantWorkspaceModel::AIAssistantWorkspaceModel(AIAssistantWorkspaceInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)), catalogIndex_(in_.now)
{
    if (in_.defaults)
        savedHistoryPinned_ = in_.defaults->boolean(historyPinnedKey).value_or(false);
    // Taken before the signals are connected, so the first model signal is compared with the model
    // that was active at construction.
    lastFingerprint_ = activeFingerprint();

    if (AIOpsConversationStore* store = in_.operations) {
        // The specific signals go out before the general notification. With this as the context
        // object the connection ends with the model, so the lambda never runs on a destroyed one.
        connect(store, &AIOpsConversationStore::changed, this, [this](Field field) {
            if (affectsMessages(field))
                Q_EMIT messagesChanged();
            if (field == Field::sessions)
                Q_EMIT historyChanged();
            notify();
        });
    }
    if (AIConversationStore* legacy = in_.conversation) {
        // These two signals do not say what changed for the view, so messages and history are both
        // reported.
        const auto legacyChanged = [this] {
            Q_EMIT messagesChanged();
            Q_EMIT historyChanged();
            notify();
        };
        connect(legacy, &AIConversationStore::sessionsChanged, this, legacyChanged);
        connect(legacy, &AIConversationStore::selectedSessionIDChanged, this, legacyChanged);
    }
    if (AIOpsAgentWorkspaceStore* agent = in_.agentWorkspace) {
        connect(agent, &AIOpsAgentWorkspaceStore::historyChanged, this, [this] {
            Q_EMIT historyChanged();
            notify();
        });
        const auto shownChanged = [this] {
            // The agent store's messages are on screen only while an old investigation is viewed;
            // otherwise its changes do not touch the message list.
            if (viewingLegacy_)
                Q_EMIT messagesChanged();
            notify();
        };
        connect(agent, &AIOpsAgentWorkspaceStore::selectionChanged, this, shownChanged);
        connect(agent, &AIOpsAgentWorkspaceStore::shownChanged, this, shownChanged);
    }
    if (AIModelSettingsStore* settings = in_.modelSettings) {
        // The active model can change by choosing another profile or by editing the active one, so
        // both signals lead to the same handler, which compares fingerprints and tolerates
        // repeats.
        connect(settings, &AIModelSettingsStore::activeIDChanged, this, &AIAssistantWorkspaceModel::modelSettingsChanged);
        connect(settings, &AIModelSettingsStore::profilesChanged, this, &AIAssistantWorkspaceModel::modelSettingsChanged);
    }
    if (AIActionRepository* actions = in_.actions) {
        connect(actions, &AIActionRepository::activeRecordsChanged, this, &AIAssistantWorkspaceModel::notify);
        connect(actions, &AIActionRepository::recentHistoryChanged, this, &AIAssistantWorkspaceModel::notify);
    }
}

AIAssistantWorkspaceModel::~AIAssistantWorkspaceModel() = default;

// ---- Incoming route and lifecycle ----

std::optional<QString> AIAssistantWorkspaceModel::incomingKey() const
{
    // A task takes precedence over a server when both are set. The prefixes keep a task and a
    // server apart even if their ids had the same text.
    if (incomingTask_)
        return QStringLiteral("task:") + uuidText(incomingTask_->id);
    if (incomingServerID_)
        return QStringLiteral("server:") + uuidText(*incomingServerID_);
    return std::nullopt;
}

void AIAssistantWorkspaceModel::setIncoming(std::optional<QUuid> serverID, std::optional<AIOpsTaskLaunch> task)
{
    incomingServerID_ = std::move(serverID);
    incomingTask_ = std::move(task);
    // Before the page is shown the route is only stored. appear runs it later, after in_.incoming,
    // if there is one, has replaced it.
    if (shown_)
        runKeyedTask();
}

void AIAssistantWorkspaceModel::runKeyedTask()
{
    const std::optional<QString> key = incomingKey();
    // ranKey_ has two levels of optional: empty means nothing has run since the page appeared,
    // while a held empty key means a run without a route. The first call therefore always runs,
    // and a repeat with the same key does nothing.
    if (ranKey_ && *ranKey_ == key)
        return;
    // Recorded before the route is taken up, so a call that leads back here with the same key
    // returns at once.
    ranKey_ = key;
    takeUpIncomingServer();
}

void AIAssistantWorkspaceModel::appear()
{
    // A second call while the page is shown must not fetch the route or reload the history again.
    if (shown_)
        return;
    shown_ = true;
    if (in_.incoming)
        std::tie(incomingServerID_, incomingTask_) = in_.incoming();
    // The old text conversation is opened only when the operations store has no selection, so it
    // never displaces a current conversation.
    if (in_.operations && in_.conversation && !in_.operations->selectedSessionID()) {
        if (std::optional<AIConversationSession> legacy = in_.conversation->selectedSession())
            openLegacyConversation(*legacy);
    }
    if (AIOpsAgentWorkspaceStore* agent = in_.agentWorkspace) {
        // The store publishes the list itself; a reload that ends after the
        // view left is simply not waited for.
        [](QPointer<AIOpsAgentWorkspaceStore> store) -> QCoro::Task<> {
            // The store is a parameter and not a capture: parameters live in the coroutine's
            // frame, whereas the lambda object and its captures end with this statement, possibly
            // before the reload does.
            if (store)
                co_await store->reloadHistory();
        }(agent);
    }
    // Forgetting the key makes each appearance take up its route, even one equal to the last.
    ranKey_.reset();
    runKeyedTask();
    lastFingerprint_ = activeFingerprint();
    notify();
}

void AIAssistantWorkspaceModel::disappear()
{
    // From now on setIncoming only stores its values, and a model change no longer stops the
    // operations store.
    shown_ = false;
    ranKey_.reset();
}

// ---- View state ----

void AIAssistantWorkspaceModel::setShowsSignIn(bool shown)
{
    // The exchange stores the new value and yields the old one, so a repeated value sends no
    // notification. The other flag setters work the same way.
    if (std::exchange(showsSignIn_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setWorkspaceWidth(double width)
{
    if (workspaceWidth_ == width)
        return;
    workspaceWidth_ = width;
    notify();
}

void AIAssistantWorkspaceModel::setShowApprovals(bool shown)
{
    if (std::exchange(showApprovals_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setShowHistory(bool shown)
{
    if (std::exchange(showHistory_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setShowTaskHistory(bool shown)
{
    if (std::exchange(showTaskHistory_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setShowResources(bool shown)
{
    if (std::exchange(showResources_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setShowExcerpt(bool shown)
{
    if (std::exchange(showExcerpt_, shown) != shown)
        notify();
}

void AIAssistantWorkspaceModel::setPreviewAccess(std::optional<AIOpsConversationStore::AccessRequest> request)
{
    // Stored without a comparison, so unlike the flags this notifies on every call, as do the
    // other setters that take an optional.
    previewAccess_ = std::move(request);
    notify();
}

void AIAssistantWorkspaceModel::setPendingExcerpt(std::optional<ExcerptPreview> preview)
{
    pendingExcerpt_ = std::move(preview);
    notify();
}

void AIAssistantWorkspaceModel::setElevation(std::optional<AIActionProposal> proposal)
{
    elevation_ = std::move(proposal);
    notify();
}

void AIAssistantWorkspaceModel::setUIError(std::optional<QString> text)
{
    uiError_ = std::move(text);
    notify();
}

void AIAssistantWorkspaceModel::setAttachmentImport(std::optional<AttachmentImport> kind)
{
    attachmentImport_ = kind;
    notify();
}

// ---- Derived values ----

std::optional<QUuid> AIAssistantWorkspaceModel::currentSessionID() const
{
    // An old investigation comes before an old text conversation, and both come before the store's
    // selection. Without an agent store the first case yields no id instead of falling through to
    // another conversation.
    if (viewingLegacy_)
        return in_.agentWorkspace ? in_.agentWorkspace->selectedSessionID() : std::nullopt;
    if (viewingOldText_)
        return viewingOldText_;
    return in_.operations ? in_.operations->selectedSessionID() : std::nullopt;
}

std::optional<AIConversationSession> AIAssistantWorkspaceModel::viewedOldTextSession() const
{
    if (!viewingOldText_ || !in_.conversation)
        return std::nullopt;
    // The session is looked up by id on every call and returned as a copy. An id that is no longer
    // in the list gives none.
    for (const AIConversationSession& session : in_.conversation->sessions())
        if (session.id == *viewingOldText_)
            return session;
    return std::nullopt;
}

QString AIAssistantWorkspaceModel::currentTitle() const
{
    if (std::optional<AIConversationSession> old = viewedOldTextSession())
        return old->title;
    if (viewingLegacy_) {
        const std::optional<QUuid> id = currentSessionID();
        if (in_.agentWorkspace && id)
            for (const AIOpsInvestigationSummary& summary : in_.agentWorkspace->history())
                if (summary.id == *id)
                    return summary.title;
        // Reached when no investigation is selected or the loaded history does not contain it.
        return localized("旧调查记录");
    }
    if (const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr)
        return selected->title;
    return localized("新对话");
}

std::vector<AIAssetReference> AIAssistantWorkspaceModel::currentResources() const
{
    if (std::optional<AIConversationSession> old = viewedOldTextSession())
        return old->resources;
    if (viewingLegacy_)
        return {};
    if (const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr)
        return selected->resources;
    return {};
}

std::vector<LLMMessage> AIAssistantWorkspaceModel::displayedMessages() const
{
    if (std::optional<AIConversationSession> old = viewedOldTextSession())
        return old->messages;
    if (viewingLegacy_) {
        std::vector<LLMMessage> out;
        if (!in_.agentWorkspace)
            return out;
        out.reserve(in_.agentWorkspace->messages().size());
        // Converted to the common message type so the view needs one list only. The ids are kept,
        // and every role other than user becomes assistant.
        for (const AIOpsAgentMessage& message : in_.agentWorkspace->messages())
            out.push_back(LLMMessage{message.id,
                                     message.role == AIOpsAgentMessage::Role::user ? LLMRole::user : LLMRole::assistant,
                                     message.text, QString()});
        return out;
    }
    if (const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr)
        return selected->messages;
    return {};
}

bool AIAssistantWorkspaceModel::isCurrentSessionWorking() const
{
    // The store works for one active session at a time, which need not be the one on screen, so
    // the ids are compared. A reply running in another conversation gives false here.
    return in_.operations && in_.operations->isWorking() && in_.operations->activeSessionID() == currentSessionID()
        && !viewingLegacy_;
}

bool AIAssistantWorkspaceModel::canSend() const
{
    // Stricter than isCurrentSessionWorking: work in any conversation of the store blocks sending,
    // not just work in the one shown.
    if (viewingLegacy_ || !in_.operations || in_.operations->isWorking())
        return false;
    if (!in_.modelSettings || !in_.modelSettings->activeConfiguration())
        return false;
    // A draft of nothing but white space counts as empty.
    return !trimmedUnicodeWhiteSpace(draftText()).isEmpty();
}

QString AIAssistantWorkspaceModel::draftText() const
{
    // The draft belongs to the store's selected session, so it changes with the selection and is
    // empty without one.
    const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr;
    return selected ? selected->draft : QString();
}

void AIAssistantWorkspaceModel::setDraftText(const QString& text)
{
    if (in_.operations)
        in_.operations->setDraft(text);
}

QList<AIDeviceCatalogEntry> AIAssistantWorkspaceModel::storeCatalogEntries() const
{
    // Throwing lets the caller tell a missing catalog from one that has no devices.
    if (!in_.catalog)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable);
    return in_.catalog->snapshot().entries();
}

bool AIAssistantWorkspaceModel::showsAssistantConversation() const
{
    // Tests for a session that was found, not just for a stored id, in line with what title and
    // messages fall back to.
    return !viewingLegacy_ && !viewedOldTextSession();
}

bool AIAssistantWorkspaceModel::isHistoryDocked() const
{
    // A saved pin has no effect on a narrow workspace but is kept, so the history docks again once
    // there is room.
    return isWide() && (showHistory_ || savedHistoryPinned_);
}

double AIAssistantWorkspaceModel::titleWidth() const
{
    if (!isCompact())
        return 260;
    // A compact width of 500 gives 200; 400 would give 100 and is raised to 140, and 600 would
    // give 300 and is cut to 220.
    return std::clamp(workspaceWidth_ - 300, 140.0, 220.0);
}

double AIAssistantWorkspaceModel::historyPopoverWidth() const
{
    // Leaves 32 beside the popover: a width of 380 gives 348, 432 or more gives 400. Below 352 the
    // minimum of 320 wins over that margin.
    return std::clamp(workspaceWidth_ - 32, 320.0, 400.0);
}

QString AIAssistantWorkspaceModel::titleCaption() const
{
    const std::vector<AIAssetReference> resources = currentResources();
    if (resources.empty())
        return {};
    QString caption = const_cast<AIAssistantWorkspaceModel*>(this)->resourceTitle(resources.front());
    // The count leaves out the resource already named: three resources show the first title and 2
    // more.
    if (resources.size() >= 2)
        caption += localized(" · 另 %lld 项", {static_cast<long long>(resources.size() - 1)});
    return caption;
}

std::vector<AIActionRecord> AIAssistantWorkspaceModel::approvalRecords() const
{
    std::vector<AIActionRecord> records;
    if (!in_.actions)
        return records;
    // A copy is extended, so the repository's own list stays as it is. Active records come first,
    // then the recent ones.
    records = in_.actions->activeRecords();
    const std::vector<AIActionRecord>& recent = in_.actions->recentHistory();
    records.insert(records.end(), recent.begin(), recent.end());
    return records;
}

int AIAssistantWorkspaceModel::pendingApprovalCount(Date now) const
{
    int count = 0;
    // Counts only records that still wait for the user and have not run out: one expiring 5
    // seconds after now counts, one expiring exactly at now does not.
    for (const AIActionRecord& record : approvalRecords())
        if ((record.state == AIActionState::proposed || record.state == AIActionState::requiresLocalElevation)
            && record.proposal.expiresAt.secondsSince(now) > 0)
            ++count;
    return count;
}

bool AIAssistantWorkspaceModel::canOpenTaskHistory() const
{
    return currentSessionID() && !viewingLegacy_ && !viewingOldText_;
}

bool AIAssistantWorkspaceModel::canStopAndRevoke() const
{
    // A live read grant is enough even when nothing is running, because it is something left to
    // revoke.
    return in_.operations && (in_.operations->hasLiveReadGrant() || in_.operations->isWorking());
}

// Passes the entry to the free function of the same name; the tw:: is needed because the member
// hides it inside the class. A returned text is a refusal and is shown as the error.
void AIAssistantWorkspaceModel::startTaskTemplate(const AIOpsTaskTemplate& entry)
{
    if (!in_.operations)
        return;
    // The three investigations act on the store's selected conversation
    // whatever the screen shows; the two checks refuse while a read-only
    // record is on screen.
    const std::optional<QString> refusal = tw::startTaskTemplate(
        *in_.operations, entry, {.viewingLegacy = viewingLegacy_, .viewingOldText = viewingOldText_.has_value()});
    if (refusal)
        setUIError(refusal);
}

// ---- Tasks ----

const AIOpsTask* AIAssistantWorkspaceModel::conversationTask() const
{
    // Null means that no task card is shown. A pointer returned further down refers to data inside
    // the selected session, so it must not be kept across changes to the store.
    if (viewingLegacy_ || viewingOldText_ || !in_.operations)
        return nullptr;
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    if (!selected || !selected->tasks || selected->tasks->empty())
        return nullptr;
    // Only the newest task is considered; an earlier one never comes back as the card.
    const AIOpsTask& task = selected->tasks->back();
    // The turn running now belongs to the task: it is the task of this turn.
    if (const std::optional<QUuid>& running = in_.operations->turnID(); running && task.includesTurn(*running))
        return &task;
    // The card belongs to the exchange whose turns made the task: the last
    // reply one of them read for. A question asked after it (a knowledge
    // question that opened no task) ends that exchange, and the card goes.
    qsizetype lastReply = -1;
    for (const AIOpsReadEvidence& record : selected->evidence) {
        // Evidence without a reply, or read for a turn of another task, says nothing about where
        // this exchange ended.
        if (!record.assistantMessageID || !task.includesTurn(record.turnID))
            continue;
        // Searching from the end down to lastReply means the index can only grow, whatever the
        // order of the evidence. With replies at 1 and 3 it goes to 1 and then 3; in the reverse
        // order it reaches 3 at once and the second search finds nothing.
        for (qsizetype i = qsizetype(selected->messages.size()) - 1; i > lastReply; --i)
            if (selected->messages[size_t(i)].id == *record.assistantMessageID) {
                lastReply = i;
                break;
            }
    }
    if (lastReply < 0)
        return &task; // no reply of its own is known: shown as it always was
    // With the last reply at index 1, a user message at index 2 ends the exchange and hides the
    // card. Assistant messages after the reply do not.
    for (size_t i = size_t(lastReply) + 1; i < selected->messages.size(); ++i)
        if (selected->messages[i].role == LLMRole::user)
            return nullptr;
    return &task;
}

const AIDockerLiveSample* AIAssistantWorkspaceModel::legacyLiveSample() const
{
    if (viewingLegacy_ || viewingOldText_ || !in_.operations)
        return nullptr;
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    // Points into the session's own optional, so it is valid only as long as that session stays
    // unchanged.
    return selected && selected->legacyLiveSample ? &*selected->legacyLiveSample : nullptr;
}

bool AIAssistantWorkspaceModel::showsTruncationNote() const
{
    if (viewingLegacy_ || viewingOldText_ || !in_.operations)
        return false;
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    return selected && selected->contentTruncated;
}

void AIAssistantWorkspaceModel::recheckTask(const QUuid& taskID)
{
    // Ignored while a read-only record is on screen, as the store would act on a conversation the
    // user is not looking at.
    if (in_.operations && !viewingLegacy_ && !viewingOldText_)
        in_.operations->recheckTask(taskID);
}

QCoro::Task<std::vector<AIOpsTask>> AIAssistantWorkspaceModel::archivedTaskPage(QUuid sessionID, qint64 offset) const
{
    // Without a store the caller still gets a task it can await, one that yields an empty page.
    // The lambda captures nothing, so its coroutine depends on no object that ends here.
    if (!in_.operations)
        return []() -> QCoro::Task<std::vector<AIOpsTask>> { co_return std::vector<AIOpsTask>(); }();
    return in_.operations->archivedTasks(sessionID, offset, taskHistoryPageSize);
}

// ---- Toolbar ----

void AIAssistantWorkspaceModel::toggleHistory()
{
    // History and approvals exclude each other, so opening one closes the other.
    showApprovals_ = false;
    // On a wide workspace one press both removes the saved pin and closes the panel; clearing
    // showHistory_ alone would leave it docked by the pin. On a narrow one the press only toggles
    // the panel and the pin survives.
    if (isWide() && savedHistoryPinned_) {
        savedHistoryPinned_ = false;
        if (in_.defaults)
            in_.defaults->setBoolean(historyPinnedKey, false);
        showHistory_ = false;
    } else {
        showHistory_ = !showHistory_;
    }
    notify();
}

void AIAssistantWorkspaceModel::toggleApprovals()
{
    showHistory_ = false;
    showApprovals_ = !showApprovals_;
    notify();
}

void AIAssistantWorkspaceModel::openApprovalCenter()
{
    // Sets the flag instead of toggling it, so a request to open an already open centre leaves it
    // open.
    showHistory_ = false;
    showApprovals_ = true;
    notify();
}

void AIAssistantWorkspaceModel::startNewConversation()
{
    if (!in_.operations)
        return;
    // On failure the store's error is shown and the current view, with its pending previews, stays
    // as it was.
    if (!in_.operations->newSession()) {
        setUIError(in_.operations->creationError());
        return;
    }
    // Both previews were prepared for the conversation being left, so they must not be confirmed
    // in the new one.
    previewAccess_.reset();
    pendingExcerpt_.reset();
    // Both read-only views have to end here, or currentSessionID would go on returning the old
    // record instead of the new session.
    viewingLegacy_ = false;
    viewingOldText_.reset();
    showHistory_ = false;
    Q_EMIT messagesChanged();
    notify();
}

void AIAssistantWorkspaceModel::stopAndRevoke()
{
    if (in_.operations)
        in_.operations->stop();
}

// ---- Model changes ----

std::optional<QString> AIAssistantWorkspaceModel::activeFingerprint() const
{
    // No settings store and no active model give the same empty value, so they compare as equal.
    if (!in_.modelSettings)
        return std::nullopt;
    const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
    return active ? std::optional<QString>(active->fingerprint()) : std::nullopt;
}

void AIAssistantWorkspaceModel::modelSettingsChanged()
{
    const std::optional<QString> fingerprint = activeFingerprint();
    // The fingerprint is compared, not the profile's id, so a signal that leaves it equal stops
    // nothing and only notifies.
    if (fingerprint != lastFingerprint_) {
        // Updated even while the page is not shown, so a later signal is compared with the latest
        // model and not with an outdated one.
        lastFingerprint_ = fingerprint;
        if (shown_) {
            // A consent given for one model is never carried over to another.
            if (in_.operations)
                in_.operations->stop();
            previewAccess_.reset();
            pendingExcerpt_.reset();
        }
    }
    // Sent even for an equal fingerprint, since canSend and other shown values read the model
    // settings directly.
    notify();
}

} // namespace tw
