#include "ai/conversations/AIConversationStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"

#include <algorithm>

namespace tw {

AIConversationStore::AIConversationStore(std::shared_ptr<AIConversationPersisting> persistence, QObject* parent)
    : QObject(parent),
      persistence_(persistence ? std::move(persistence) : std::make_shared<FileAIConversationPersistence>())
{
    std::vector<AIConversationSession> loaded;
    try {
        loaded = persistence_->load();
    } catch (const std::exception& error) {
        persistenceError_ = localized("无法读取本机对话记录：%@", {userMessageOf(error)});
        return;
    }
    std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
    sessions_ = std::move(loaded);
    if (!sessions_.empty())
        selectedSessionID_ = sessions_.front().id;
}

std::optional<AIConversationSession> AIConversationStore::selectedSession() const
{
    if (!selectedSessionID_)
        return std::nullopt;
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const auto& session) { return session.id == *selectedSessionID_; });
    if (it == sessions_.end())
        return std::nullopt;
    return *it;
}

void AIConversationStore::select(const QUuid& id)
{
    if (std::none_of(sessions_.begin(), sessions_.end(), [&](const auto& session) { return session.id == id; }))
        return;
    setSelectedSessionID(id);
}

void AIConversationStore::rename(const QUuid& id, const QString& title)
{
    const QString cut = firstGraphemes(trimmedUnicodeWhiteSpace(title), titleCharacters);
    if (cut.isEmpty())
        return;
    auto sessions = sessions_;
    const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& session) { return session.id == id; });
    if (it == sessions.end())
        return;
    it->title = cut;
    it->isTitleManuallyEdited = true;
    it->updatedAt = Date::now();
    setSessions(std::move(sessions));
    persist();
}

void AIConversationStore::remove(const QUuid& id)
{
    auto sessions = sessions_;
    if (std::erase_if(sessions, [&](const auto& session) { return session.id == id; }) == 0)
        return;
    setSessions(std::move(sessions));
    if (selectedSessionID_ == id)
        setSelectedSessionID(sessions_.empty() ? std::nullopt : std::optional<QUuid>(sessions_.front().id));
    persist();
}

void AIConversationStore::persist()
{
    try {
        persistence_->save(sessions_);
    } catch (const std::exception& error) {
        setPersistenceError(localized("无法保存本机对话记录：%@", {userMessageOf(error)}));
        return;
    }
    setPersistenceError(std::nullopt);
}

void AIConversationStore::setSessions(std::vector<AIConversationSession> sessions)
{
    if (sessions == sessions_)
        return;
    sessions_ = std::move(sessions);
    Q_EMIT sessionsChanged();
}

void AIConversationStore::setSelectedSessionID(std::optional<QUuid> id)
{
    if (id == selectedSessionID_)
        return;
    selectedSessionID_ = std::move(id);
    Q_EMIT selectedSessionIDChanged();
}

void AIConversationStore::setPersistenceError(std::optional<QString> message)
{
    if (message == persistenceError_)
        return;
    persistenceError_ = std::move(message);
    Q_EMIT persistenceErrorChanged();
}

} // namespace tw
