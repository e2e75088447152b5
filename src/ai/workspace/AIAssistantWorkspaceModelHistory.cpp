// The workspace's history: the items of the assistant's conversations, the
// older chat's and the earlier investigations, and opening (an older chat's
// conversation moved into the assistant's history first), renaming,
// deleting and pinning them.

#include "ai/workspace/AIAssistantWorkspaceModel.h"

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/conversations/AIConversationStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"

#include <QSet>

#include <algorithm>

namespace tw {

// Lists the assistant's conversations, then the older chats, then the investigations. Nothing is
// sorted across the three; each item carries its update time.
std::vector<AIHistoryItem> AIAssistantWorkspaceModel::historyItems()
{
    std::vector<AIHistoryItem> items;
    // An older chat whose ID the assistant's history already holds is skipped, so a conversation
    // present in both stores is listed once, with the assistant's title.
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
    // The closing true sets investigations apart from both kinds of conversation, which pass
    // false.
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
    // The lambda captures nothing: its closure is gone once this method returns, while parameters
    // are copied into the coroutine's frame and outlive the suspension. The guarded pointers turn
    // null if the model or a store is destroyed during the import, hence the checks after it.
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
        // After a failed import the older record stays where it is and is shown from there as old
        // text, together with the store's error.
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

// The order decides: an ID held by both chat stores belongs to the assistant. An ID that neither
// holds is taken for an investigation without being looked up.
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

// Closing also unpins, and the setting is written only if the pin was on.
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
        // No null check is needed: ownerOf() answers assistant only when the store is there.
        in_.operations->select(id);
        break;
    case Owner::legacyText:
        for (const AIConversationSession& session : in_.conversation->sessions())
            if (session.id == id) {
                // The loop must end right here: an import that finishes without suspending has
                // already removed this session from the list being walked. The view flags are set
                // by the import's outcome, not by this method.
                openLegacyConversation(session);
                break;
            }
        break;
    case Owner::investigation:
        // The two view flags exclude each other, so the old text is left before the investigation
        // view is entered. The record itself may arrive after this method has returned.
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
    // Hides the list but leaves the saved pin alone, unlike closeHistory().
    showHistory_ = false;
    Q_EMIT messagesChanged();
    notify();
}

// The assistant's store is told to persist right after the rename; the older store gets the rename
// alone.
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
    // The two flags end up opposite: pinning sets showHistory_ to false, unpinning sets it to
    // true, so the list stays open after the pin is taken off.
    showHistory_ = !savedHistoryPinned_;
    notify();
}

} // namespace tw
