#include "ai/workspace/AIAssistantWorkspaceModel.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"

#include <QSet>

#include <algorithm>
#include <tuple>

namespace tw {

namespace {

using Field = AIOpsConversationStore::Field;

bool isBudgetReason(const std::optional<QString>& reason)
{
    static const QStringList codes{QStringLiteral("context_budget"), QStringLiteral("result_budget"),
                                   QStringLiteral("tool_budget"), QStringLiteral("round_budget"),
                                   QStringLiteral("deadline")};
    return reason && codes.contains(*reason);
}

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

AIAssistantWorkspaceModel::AIAssistantWorkspaceModel(AIAssistantWorkspaceInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)), catalogIndex_(in_.now)
{
    if (in_.defaults)
        savedHistoryPinned_ = in_.defaults->boolean(historyPinnedKey).value_or(false);
    lastFingerprint_ = activeFingerprint();

    if (AIOpsConversationStore* store = in_.operations) {
        connect(store, &AIOpsConversationStore::changed, this, [this](Field field) {
            if (affectsMessages(field))
                Q_EMIT messagesChanged();
            if (field == Field::sessions)
                Q_EMIT historyChanged();
            notify();
        });
    }
    if (AIConversationStore* legacy = in_.conversation) {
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
            if (viewingLegacy_)
                Q_EMIT messagesChanged();
            notify();
        };
        connect(agent, &AIOpsAgentWorkspaceStore::selectionChanged, this, shownChanged);
        connect(agent, &AIOpsAgentWorkspaceStore::shownChanged, this, shownChanged);
    }
    if (AIModelSettingsStore* settings = in_.modelSettings) {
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
    if (shown_)
        runKeyedTask();
}

void AIAssistantWorkspaceModel::runKeyedTask()
{
    const std::optional<QString> key = incomingKey();
    if (ranKey_ && *ranKey_ == key)
        return;
    ranKey_ = key;
    takeUpIncomingServer();
}

void AIAssistantWorkspaceModel::appear()
{
    if (shown_)
        return;
    shown_ = true;
    if (in_.incoming)
        std::tie(incomingServerID_, incomingTask_) = in_.incoming();
    if (in_.operations && in_.conversation && !in_.operations->selectedSessionID()) {
        if (std::optional<AIConversationSession> legacy = in_.conversation->selectedSession())
            openLegacyConversation(*legacy);
    }
    if (AIOpsAgentWorkspaceStore* agent = in_.agentWorkspace) {
        // The store publishes the list itself; a reload that ends after the
        // view left is simply not waited for.
        [](QPointer<AIOpsAgentWorkspaceStore> store) -> QCoro::Task<> {
            if (store)
                co_await store->reloadHistory();
        }(agent);
    }
    ranKey_.reset();
    runKeyedTask();
    lastFingerprint_ = activeFingerprint();
    notify();
}

void AIAssistantWorkspaceModel::disappear()
{
    shown_ = false;
    ranKey_.reset();
}

// ---- View state ----

void AIAssistantWorkspaceModel::setShowsSignIn(bool shown)
{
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
    return in_.operations && in_.operations->isWorking() && in_.operations->activeSessionID() == currentSessionID()
        && !viewingLegacy_;
}

bool AIAssistantWorkspaceModel::canSend() const
{
    if (viewingLegacy_ || !in_.operations || in_.operations->isWorking())
        return false;
    if (!in_.modelSettings || !in_.modelSettings->activeConfiguration())
        return false;
    return !trimmedUnicodeWhiteSpace(draftText()).isEmpty();
}

QString AIAssistantWorkspaceModel::draftText() const
{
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
    if (!in_.catalog)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable);
    return in_.catalog->snapshot().entries();
}

bool AIAssistantWorkspaceModel::showsAssistantConversation() const
{
    return !viewingLegacy_ && !viewedOldTextSession();
}

bool AIAssistantWorkspaceModel::isHistoryDocked() const
{
    return isWide() && (showHistory_ || savedHistoryPinned_);
}

double AIAssistantWorkspaceModel::titleWidth() const
{
    if (!isCompact())
        return 260;
    return std::clamp(workspaceWidth_ - 300, 140.0, 220.0);
}

double AIAssistantWorkspaceModel::historyPopoverWidth() const
{
    return std::clamp(workspaceWidth_ - 32, 320.0, 400.0);
}

QString AIAssistantWorkspaceModel::titleCaption() const
{
    const std::vector<AIAssetReference> resources = currentResources();
    if (resources.empty())
        return {};
    QString caption = const_cast<AIAssistantWorkspaceModel*>(this)->resourceTitle(resources.front());
    if (resources.size() >= 2)
        caption += localized(" · 另 %lld 项", {static_cast<long long>(resources.size() - 1)});
    return caption;
}

std::vector<AIActionRecord> AIAssistantWorkspaceModel::approvalRecords() const
{
    std::vector<AIActionRecord> records;
    if (!in_.actions)
        return records;
    records = in_.actions->activeRecords();
    const std::vector<AIActionRecord>& recent = in_.actions->recentHistory();
    records.insert(records.end(), recent.begin(), recent.end());
    return records;
}

int AIAssistantWorkspaceModel::pendingApprovalCount(Date now) const
{
    int count = 0;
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
    return in_.operations && (in_.operations->hasLiveReadGrant() || in_.operations->isWorking());
}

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
    if (viewingLegacy_ || viewingOldText_ || !in_.operations)
        return nullptr;
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    if (!selected || !selected->tasks || selected->tasks->empty())
        return nullptr;
    return &selected->tasks->back();
}

const AIDockerLiveSample* AIAssistantWorkspaceModel::legacyLiveSample() const
{
    if (viewingLegacy_ || viewingOldText_ || !in_.operations)
        return nullptr;
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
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
    if (in_.operations && !viewingLegacy_ && !viewingOldText_)
        in_.operations->recheckTask(taskID);
}

QCoro::Task<std::vector<AIOpsTask>> AIAssistantWorkspaceModel::archivedTaskPage(QUuid sessionID, qint64 offset) const
{
    if (!in_.operations)
        return []() -> QCoro::Task<std::vector<AIOpsTask>> { co_return std::vector<AIOpsTask>(); }();
    return in_.operations->archivedTasks(sessionID, offset, taskHistoryPageSize);
}

// ---- Catalog index, titles and status lines ----

std::optional<QList<AIDeviceCatalogEntry>> AIAssistantWorkspaceModel::loadCatalogEntries() const
{
    try {
        return storeCatalogEntries();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString AIAssistantWorkspaceModel::directorySignature() const
{
    return in_.stores ? AIDeviceCatalogIndex::directorySignature(in_.stores->servers()) : QString();
}

std::optional<AIDeviceCatalogEntry> AIAssistantWorkspaceModel::catalogEntry(const AIAssetID& id)
{
    return catalogIndex_.entry(id, directorySignature(), [this] { return loadCatalogEntries(); });
}

QString AIAssistantWorkspaceModel::resourceTitle(const AIAssetReference& reference)
{
    const std::optional<AIDeviceCatalogEntry> entry = catalogEntry(reference.assetID());
    if (!entry)
        return reference.displayName() + localized(" · 已移除");
    if (reference.kind() == AIAssetKind::pveVM || reference.kind() == AIAssetKind::pveContainer) {
        const QStringList parts = reference.stableID().split(u'/', Qt::SkipEmptyParts);
        const QString number = parts.isEmpty() ? QStringLiteral("?") : parts.last();
        return entry->ownerName + QStringLiteral(" / ") + reference.displayName() + QStringLiteral(" · ")
            + (reference.kind() == AIAssetKind::pveVM ? QStringLiteral("VM ") : QStringLiteral("CT ")) + number;
    }
    if (entry->ownerName == reference.displayName())
        return reference.displayName();
    return reference.displayName() + QStringLiteral(" · ") + entry->ownerName;
}

QString AIAssistantWorkspaceModel::resourceStatus(const AIAssetID& id)
{
    const std::optional<AIDeviceCatalogEntry> entry = catalogEntry(id);
    if (!entry || !in_.stores)
        return localized("设备已移除，工具不可用");
    const QList<ManagedServer>& servers = in_.stores->servers();
    const auto owner = std::find_if(servers.begin(), servers.end(),
                                    [&](const ManagedServer& s) { return s.id == entry->ownerServerID; });
    if (owner == servers.end())
        return localized("设备已移除，工具不可用");
    const ServerRuntimeStatus status = in_.stores->runtimeStatus(owner->id);
    QString line = owner->kind == ServerKind::linux ? QStringLiteral("SSH ") : QStringLiteral("PVE API ");
    switch (status.transport) {
    case ServerTransportPhase::reachable:
        line += localized("可达");
        break;
    case ServerTransportPhase::unreachable:
        line += localized("不可达");
        break;
    default:
        line += localized("未验证");
        break;
    }
    if (status.issue)
        line += QStringLiteral(" · ") + status.issue->message;
    if (id.kind() == AIAssetKind::pveVM || id.kind() == AIAssetKind::pveContainer) {
        if (std::shared_ptr<const PVEClusterSnapshot> snapshot = in_.stores->pveSnapshot(owner->id)) {
            const QString prefix = QStringLiteral("pve:") + owner->id.toString(QUuid::WithoutBraces).toLower() + u':';
            for (const PVEInstanceSummary& guest : snapshot->instances) {
                if (prefix + guest.id == id.stableID()) {
                    line += QStringLiteral(" · ")
                        + (guest.status == QStringLiteral("running") ? localized("实例运行中") : localized("实例已停止"));
                    break;
                }
            }
        }
        line += localized(" · 本助手未接入实例 SSH（仅 PVE 工具）");
    }
    if (status.access != ServerAccessPhase::available)
        line += localized(" · 访问权限未就绪");
    return line;
}

QString AIAssistantWorkspaceModel::messageTargetTitle(AIAssetKind kind, const QString& stableID)
{
    const std::optional<AIAssetID> id = AIAssetID::make(kind, stableID);
    const std::optional<AIDeviceCatalogEntry> entry = id ? catalogEntry(*id) : std::nullopt;
    if (!entry)
        return stableID;
    return resourceTitle(entry->reference) + QStringLiteral(" · ") + stableID;
}

void AIAssistantWorkspaceModel::removeResource(const AIAssetID& id)
{
    const std::vector<AIAssetReference> resources = currentResources();
    if (resources.size() == 1) {
        clearDeviceSelection();
        return;
    }
    const auto loader = [this] { return storeCatalogEntries(); };
    AIDeviceCatalogSnapshot snapshot;
    try {
        snapshot = AIDeviceCatalog(loader).snapshot();
    } catch (const std::exception&) {
        setUIError(localized("设备目录不可用"));
        return;
    }
    QSet<AIAssetID> kept;
    for (const AIAssetReference& reference : resources)
        if (!(reference.assetID() == id))
            kept.insert(reference.assetID());
    const AIDeviceSelection::Kind kind = kept.isEmpty()       ? AIDeviceSelection::Kind::none
                                         : kept.size() == 1 ? AIDeviceSelection::Kind::single
                                                            : AIDeviceSelection::Kind::multiple;
    try {
        const AIDeviceSelection selection =
            AIDeviceSelection::make(kind, kept, snapshot.revision(), snapshot.entries());
        const QList<AIDeviceCatalogEntry> resolved = AIDeviceCatalog(loader).resolve(selection);
        in_.operations->updateSelection(selection, {resolved.begin(), resolved.end()});
    } catch (const std::exception& error) {
        setUIError(userMessageOf(error));
    }
}

// ---- History ----

std::vector<AIHistoryItem> AIAssistantWorkspaceModel::historyItems()
{
    std::vector<AIHistoryItem> items;
    QSet<QUuid> assistantIDs;
    if (in_.operations) {
        for (const AIOpsConversationSession& session : in_.operations->sessions()) {
            assistantIDs.insert(session.id);
            items.push_back(AIHistoryItem{session.id, session.title,
                                          session.resources.empty()
                                              ? std::nullopt
                                              : std::optional<QString>(resourceTitle(session.resources.front())),
                                          session.updatedAt, false});
        }
    }
    if (in_.conversation) {
        for (const AIConversationSession& session : in_.conversation->sessions()) {
            if (assistantIDs.contains(session.id))
                continue;
            items.push_back(AIHistoryItem{session.id, session.title,
                                          session.resources.empty()
                                              ? std::nullopt
                                              : std::optional<QString>(resourceTitle(session.resources.front())),
                                          session.updatedAt, false});
        }
    }
    if (in_.agentWorkspace)
        for (const AIOpsInvestigationSummary& summary : in_.agentWorkspace->history())
            items.push_back(AIHistoryItem{summary.id, summary.title,
                                          localized("旧调查 · 只读 · %@", {summary.serverName}), summary.updatedAt,
                                          true});
    return items;
}

void AIAssistantWorkspaceModel::openLegacyConversation(const AIConversationSession& legacy)
{
    if (!in_.operations)
        return;
    [](QPointer<AIAssistantWorkspaceModel> self, QPointer<AIOpsConversationStore> store,
       QPointer<AIConversationStore> older, AIConversationSession record) -> QCoro::Task<> {
        bool moved = false;
        {
            QCoro::Task<bool> importing = store->importLegacySession(record);
            moved = co_await std::move(importing);
        }
        if (moved) {
            // Only now that the assistant's history holds it.
            if (older)
                older->remove(record.id);
            if (self) {
                self->viewingLegacy_ = false;
                self->viewingOldText_.reset();
                Q_EMIT self->messagesChanged();
                self->notify();
            }
            co_return;
        }
        if (older)
            older->select(record.id);
        if (self) {
            self->viewingLegacy_ = false;
            self->viewingOldText_ = record.id;
            Q_EMIT self->messagesChanged();
            self->setUIError(store ? store->lastError() : std::nullopt);
        }
    }(QPointer<AIAssistantWorkspaceModel>(this), QPointer<AIOpsConversationStore>(in_.operations),
      QPointer<AIConversationStore>(in_.conversation), legacy);
}

AIAssistantWorkspaceModel::Owner AIAssistantWorkspaceModel::ownerOf(const QUuid& id) const
{
    if (in_.operations && in_.operations->session(id))
        return Owner::assistant;
    if (in_.conversation) {
        const auto& sessions = in_.conversation->sessions();
        if (std::any_of(sessions.begin(), sessions.end(), [&](const AIConversationSession& s) { return s.id == id; }))
            return Owner::legacyText;
    }
    return Owner::investigation;
}

void AIAssistantWorkspaceModel::closeHistory()
{
    showHistory_ = false;
    if (savedHistoryPinned_) {
        savedHistoryPinned_ = false;
        if (in_.defaults)
            in_.defaults->setBoolean(historyPinnedKey, false);
    }
    notify();
}

void AIAssistantWorkspaceModel::openHistoryItem(const QUuid& id)
{
    switch (ownerOf(id)) {
    case Owner::assistant:
        viewingLegacy_ = false;
        viewingOldText_.reset();
        in_.operations->select(id);
        break;
    case Owner::legacyText:
        for (const AIConversationSession& session : in_.conversation->sessions())
            if (session.id == id) {
                openLegacyConversation(session);
                break;
            }
        break;
    case Owner::investigation:
        viewingOldText_.reset();
        viewingLegacy_ = true;
        if (AIOpsAgentWorkspaceStore* agent = in_.agentWorkspace) {
            // Not kept: two quick openings load side by side, as the store
            // orders its own records.
            [](QPointer<AIOpsAgentWorkspaceStore> store, QUuid recordID) -> QCoro::Task<> {
                if (store)
                    co_await store->openRecord(recordID);
            }(agent, id);
        }
        break;
    }
    showHistory_ = false;
    Q_EMIT messagesChanged();
    notify();
}

void AIAssistantWorkspaceModel::renameHistoryItem(const QUuid& id, const QString& title)
{
    if (ownerOf(id) == Owner::assistant) {
        in_.operations->rename(id, title);
        in_.operations->persist();
        return;
    }
    if (in_.conversation)
        in_.conversation->rename(id, title);
}

void AIAssistantWorkspaceModel::deleteHistoryItem(const QUuid& id)
{
    if (ownerOf(id) == Owner::assistant) {
        in_.operations->deleteSession(id);
        return;
    }
    if (in_.conversation)
        in_.conversation->remove(id);
}

void AIAssistantWorkspaceModel::toggleHistoryPin()
{
    savedHistoryPinned_ = !savedHistoryPinned_;
    if (in_.defaults)
        in_.defaults->setBoolean(historyPinnedKey, savedHistoryPinned_);
    showHistory_ = !savedHistoryPinned_;
    notify();
}

// ---- Toolbar ----

void AIAssistantWorkspaceModel::toggleHistory()
{
    showApprovals_ = false;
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
    showHistory_ = false;
    showApprovals_ = true;
    notify();
}

void AIAssistantWorkspaceModel::startNewConversation()
{
    if (!in_.operations)
        return;
    if (!in_.operations->newSession()) {
        setUIError(in_.operations->creationError());
        return;
    }
    previewAccess_.reset();
    pendingExcerpt_.reset();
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

// ---- Device scope ----

void AIAssistantWorkspaceModel::takeUpIncomingServer()
{
    if (!incomingServerID_ || !in_.operations)
        return;
    const QUuid serverID = *incomingServerID_;
    AIDeviceCatalogSnapshot snapshot;
    try {
        snapshot = AIDeviceCatalog([this] { return storeCatalogEntries(); }).snapshot();
    } catch (const std::exception&) {
        return;
    }
    const std::optional<QString> target = incomingTask_ ? incomingTask_->targetStableID : std::nullopt;
    const auto& entries = snapshot.entries();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const AIDeviceCatalogEntry& entry) {
        if (entry.ownerServerID != serverID)
            return false;
        if (target)
            return entry.reference.stableID() == *target;
        return entry.reference.kind() == AIAssetKind::linuxHost || entry.reference.kind() == AIAssetKind::pveCluster;
    });
    if (found == entries.end())
        return;
    const AIDeviceCatalogEntry entry = *found;
    AIDeviceSelection selection;
    try {
        selection = AIDeviceSelection::make(AIDeviceSelection::Kind::single, {entry.assetID()}, snapshot.revision(),
                                            snapshot.entries());
    } catch (const std::exception&) {
        return;
    }
    if (!in_.operations->newSession()) {
        setUIError(in_.operations->creationError());
        return;
    }
    viewingLegacy_ = false;
    viewingOldText_.reset();
    in_.operations->updateSelection(selection, {entry});
    if (incomingTask_)
        in_.operations->prepareTask(incomingTask_->kind, incomingTask_->goal,
                                    AIOpsTaskAcceptancePolicy::applicationRecovery);
    Q_EMIT messagesChanged();
    notify();
}

void AIAssistantWorkspaceModel::applyDeviceSelection(const AIDeviceSelection& selection)
{
    try {
        const QList<AIDeviceCatalogEntry> resolved =
            AIDeviceCatalog([this] { return storeCatalogEntries(); }).resolve(selection);
        in_.operations->updateSelection(selection, {resolved.begin(), resolved.end()});
    } catch (const std::exception& error) {
        setUIError(userMessageOf(error));
    }
}

void AIAssistantWorkspaceModel::clearDeviceSelection()
{
    if (!in_.operations)
        return;
    const AIDeviceCatalogSnapshot empty;
    try {
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::none, {}, empty.revision(), empty.entries());
        in_.operations->updateSelection(selection, {});
    } catch (const std::exception&) {
    }
}

bool AIAssistantWorkspaceModel::openSource(AIAssetKind kind, const QString& stableID)
{
    std::optional<AIOpsAssetRoute> route;
    if (in_.stores)
        route = AIOpsCachedReadBridge(*in_.stores).route(kind, stableID);
    if (!route) {
        setUIError(localized("来源已移除或当前目录不可用。"));
        return false;
    }
    if (in_.onOpenSource)
        in_.onOpenSource(*route);
    return true;
}

// ---- Composer area ----

bool AIAssistantWorkspaceModel::officialSendBlocked() const
{
    return in_.modelSettings && !in_.officialAccountReady && [&] {
        const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
        return active && TarnwickOfficialModel::isOfficialEndpoint(*active);
    }();
}

std::vector<AIAssistantTurnNotice> AIAssistantWorkspaceModel::turnNotices() const
{
    using Kind = AIAssistantTurnNotice::Kind;
    std::vector<AIAssistantTurnNotice> notices;
    const AIOpsConversationStore* store = in_.operations;
    if (!store)
        return notices;
    const std::optional<QUuid> current = currentSessionID();
    const AIOpsConversationSession* selected = store->selectedSession();
    const std::optional<AIOpsTurnOutcome> outcome = selected ? selected->outcome : std::nullopt;

    if (current)
        if (std::optional<QString> notice = store->toolNotice(*current))
            notices.push_back({Kind::info, *notice, true});
    if (store->lastError() && store->lastErrorKind() == AIOpsConversationStore::ErrorKind::history)
        notices.push_back({Kind::error, *store->lastError(), false});
    if (!in_.modelSettings || !in_.modelSettings->activeConfiguration())
        notices.push_back({Kind::modelSetup, localized("配置模型后即可开始对话。"), false});
    else if (officialSendBlocked())
        notices.push_back({Kind::error,
                           localized("Tarnwick 官方 AI 需要登录个人账号，本机暂不提供账号登录；请在模型设置中选择其他模型。"),
                           false});
    if (current && store->shortenedContextSessions().contains(*current))
        notices.push_back({Kind::info, localized("模型上下文仅使用最近记录；完整本地历史保留。"), false});
    if (outcome && isBudgetReason(outcome->reason))
        notices.push_back({Kind::info, localized("本轮达到读取或上下文上限；问题已保留，可缩小范围后继续。"), false});
    if (store->isWorking() && !isCurrentSessionWorking())
        notices.push_back({Kind::info, localized("另一会话正在生成；可编辑草稿，完成后发送。"), false});
    const std::optional<QString> sessionError = current ? store->error(*current) : std::nullopt;
    if (current && outcome && outcome->status == AIOpsTurnOutcome::Status::failed && !sessionError)
        notices.push_back({Kind::info, localized("上一轮未完成；已收到的内容与问题草稿保留，可编辑后重新发送。"), false});
    if (outcome && outcome->status == AIOpsTurnOutcome::Status::cancelled)
        notices.push_back({Kind::info, localized("模型生成已停止；已提交的远端操作以实际回执为准。"), false});
    if (sessionError)
        notices.push_back({Kind::error, *sessionError, true});
    if (store->pendingAccess() && current && store->pendingAccess()->sessionID == *current)
        notices.push_back({Kind::accessRequest, localized("本轮需要读取设备数据；问题已保留。"), false});
    if (current && store->deviceRequiredSessionID() == current)
        notices.push_back({Kind::info, localized("请在输入组件中选择设备；原问题和草稿已保留。"), false});
    return notices;
}

bool AIAssistantWorkspaceModel::hasExcerpt() const
{
    const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr;
    return selected && selected->selectedExcerpt && !selected->selectedExcerpt->isEmpty();
}

void AIAssistantWorkspaceModel::sendDraft()
{
    if (!canSend())
        return;
    const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
    if (active && TarnwickOfficialModel::isOfficialEndpoint(*active)) {
        // Without an account store the official gateway is never asked
        // unsigned: the send stops here and the notice says why.
        if (!in_.officialAccountReady)
            return;
        if (!in_.officialAccountReady()) {
            setShowsSignIn(true);
            return;
        }
    }
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    const QString excerpt = selected && selected->selectedExcerpt ? *selected->selectedExcerpt : QString();
    if (trimmedUnicodeWhiteSpace(excerpt).isEmpty()) {
        in_.operations->send(draftText());
        return;
    }
    const std::optional<QUuid> current = currentSessionID();
    if (!current)
        return;
    setPendingExcerpt(ExcerptPreview{*current, selected->selection, activeFingerprint(), draftText(), excerpt});
}

void AIAssistantWorkspaceModel::removeAttachment()
{
    if (const std::optional<QUuid> current = currentSessionID())
        attachments_.remove(*current);
    if (in_.operations)
        in_.operations->setSelectedExcerpt(QString());
}

std::optional<AIAttachment> AIAssistantWorkspaceModel::composerAttachment() const
{
    if (viewingLegacy_ || viewingOldText_)
        return std::nullopt;
    return attachments_.excerptAttachment(currentSessionID(),
                                          in_.operations ? in_.operations->selectedSession() : nullptr);
}

std::optional<QUuid> AIAssistantWorkspaceModel::attachmentTarget()
{
    if (!in_.operations || viewingLegacy_ || viewedOldTextSession())
        return std::nullopt;
    if (const std::optional<QUuid> current = currentSessionID())
        return current;
    // Nothing on screen yet: the file starts the conversation, as a typed
    // question would.
    const std::optional<QUuid> made = in_.operations->newSession();
    if (!made) {
        setUIError(in_.operations->creationError().value_or(localized("无法新建对话，文件未附加。")));
        return std::nullopt;
    }
    previewAccess_.reset();
    pendingExcerpt_.reset();
    Q_EMIT messagesChanged();
    notify();
    return made;
}

void AIAssistantWorkspaceModel::attachmentImportEnded(const QUuid& startedFor,
                                                      std::optional<AIAttachment> attachment,
                                                      std::exception_ptr failure)
{
    const AIExcerptAttachments::ImportOutcome outcome =
        attachments_.importEnded(startedFor, currentSessionID(), std::move(attachment), std::move(failure));
    if (outcome.error)
        setUIError(outcome.error);
    if (outcome.excerpt && in_.operations)
        in_.operations->setSelectedExcerpt(*outcome.excerpt);
    notify();
}

void AIAssistantWorkspaceModel::forgetAuthentication()
{
    if (const std::optional<QUuid> current = currentSessionID(); current && in_.actionExecutor)
        in_.actionExecutor->forgetAuthentication(*current);
}

QString AIAssistantWorkspaceModel::excerptText() const
{
    const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr;
    return selected && selected->selectedExcerpt ? *selected->selectedExcerpt : QString();
}

void AIAssistantWorkspaceModel::setExcerptText(const QString& text)
{
    if (in_.operations)
        in_.operations->setSelectedExcerpt(text);
}

void AIAssistantWorkspaceModel::clearExcerpt()
{
    setExcerptText(QString());
}

void AIAssistantWorkspaceModel::confirmExcerpt(bool attach)
{
    const std::optional<ExcerptPreview> preview = pendingExcerpt_;
    const auto refuse = [this] {
        pendingExcerpt_.reset();
        setUIError(localized("问题、模型或设备范围已变化，请重新确认。"));
    };
    if (!preview || !in_.operations)
        return refuse();
    const std::optional<QUuid> current = currentSessionID();
    if (!current || preview->sessionID != *current)
        return refuse();
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    const std::optional<AIDeviceSelection> selection = selected ? selected->selection : std::nullopt;
    if (preview->selection != selection)
        return refuse();
    if (preview->fingerprint != activeFingerprint())
        return refuse();
    if (preview->prompt != draftText())
        return refuse();
    if (!selected || !selected->selectedExcerpt || *selected->selectedExcerpt != preview->text)
        return refuse();
    pendingExcerpt_.reset();
    notify();
    in_.operations->send(preview->prompt, attach ? std::optional<QString>(preview->text) : std::nullopt);
}

void AIAssistantWorkspaceModel::authorizeAccess(const AIOpsConversationStore::AccessRequest& request)
{
    if (!in_.operations)
        return;
    try {
        in_.operations->approveAccess(request.id);
    } catch (const std::exception& error) {
        previewAccess_.reset();
        setUIError(userMessageOf(error));
        return;
    }
    previewAccess_.reset();
    notify();
    in_.operations->send(request.prompt);
}

// ---- Model changes ----

std::optional<QString> AIAssistantWorkspaceModel::activeFingerprint() const
{
    if (!in_.modelSettings)
        return std::nullopt;
    const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
    return active ? std::optional<QString>(active->fingerprint()) : std::nullopt;
}

void AIAssistantWorkspaceModel::modelSettingsChanged()
{
    const std::optional<QString> fingerprint = activeFingerprint();
    if (fingerprint != lastFingerprint_) {
        lastFingerprint_ = fingerprint;
        if (shown_) {
            // A consent given for one model is never carried over to another.
            if (in_.operations)
                in_.operations->stop();
            previewAccess_.reset();
            pendingExcerpt_.reset();
        }
    }
    notify();
}

} // namespace tw
