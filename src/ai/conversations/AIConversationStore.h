#pragma once

// The older chat conversations beside the current ones: loaded once, newest
// first, one selected; renamed or deleted with an immediate save. It never
// adds a conversation and starts no request. A failed load leaves it empty
// (so the unreadable file is never overwritten) with the read message in
// persistenceError; a failed save keeps the change in memory with the save
// message until the next save succeeds.
//
// Main thread only. The signals fire only when the value changed.

#include "ai/conversations/AIConversationLegacyFile.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace tw {

class AIConversationStore : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype titleCharacters = 80;

    // Without a persistence, the file at its default place. Loads at once.
    explicit AIConversationStore(std::shared_ptr<AIConversationPersisting> persistence = nullptr,
                                 QObject* parent = nullptr);

    const std::vector<AIConversationSession>& sessions() const { return sessions_; }
    const std::optional<QUuid>& selectedSessionID() const { return selectedSessionID_; }
    const std::optional<QString>& persistenceError() const { return persistenceError_; }
    const std::shared_ptr<AIConversationPersisting>& persistence() const { return persistence_; }

    // The selected record, or none.
    std::optional<AIConversationSession> selectedSession() const;

    // Selects a conversation the list holds; no save.
    void select(const QUuid& id);
    // Trimmed, cut to 80 characters; an empty result or an unknown id does
    // nothing. Marks the title edited, moves updatedAt, keeps the position.
    void rename(const QUuid& id, const QString& title);
    // Removes the conversation (the first one is selected when it was the
    // selected one) and saves; an unknown id does nothing.
    void remove(const QUuid& id);
    // Saves the whole list.
    void persist();

Q_SIGNALS:
    void sessionsChanged();
    void selectedSessionIDChanged();
    void persistenceErrorChanged();

private:
    void setSessions(std::vector<AIConversationSession> sessions);
    void setSelectedSessionID(std::optional<QUuid> id);
    void setPersistenceError(std::optional<QString> message);

    std::shared_ptr<AIConversationPersisting> persistence_;
    std::vector<AIConversationSession> sessions_;
    std::optional<QUuid> selectedSessionID_;
    std::optional<QString> persistenceError_;
};

} // namespace tw
