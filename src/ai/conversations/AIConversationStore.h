#pragma once

// The older chat conversations beside the current ones: loaded once, newest
// first, one selected; renamed or deleted with a save. It never adds a
// conversation and starts no request. A failed load leaves it empty with the
// read message in persistenceError, and nothing is saved afterwards (the
// unreadable file is never overwritten); a failed save keeps the change in
// memory with the save message until the next save succeeds.
//
// Threads: the store lives on the main thread; the file is read and written
// on one worker thread of its own, in order. The constructor returns at once:
// until the read ends the store is empty, isLoaded() is false and nothing is
// saved (rename and remove find no conversation and do nothing); loaded()
// fires when the read ended, success or failure. A save hands a copy of the
// list to the worker; while one write runs, only the newest list waits
// behind it. The save's outcome comes back on the main thread. The
// destructor waits for a write that runs and writes the one that waits.
//
// The signals fire only when the value changed.

#include "ai/conversations/AIConversationLegacyFile.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

class AIActionExecutor;
class AIActionRepository;
class AIOpsConversationStore;
class AIReadGrantStore;
class DockerStore;
class ServerDirectoryStore;
class TerminalWorkspaceStore;

class AIConversationStore : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype titleCharacters = 80;

    // Without a persistence, the file at its default place. Starts the read
    // on the worker and returns.
    explicit AIConversationStore(std::shared_ptr<AIConversationPersisting> persistence = nullptr,
                                 QObject* parent = nullptr);
    ~AIConversationStore() override;
    AIConversationStore(const AIConversationStore&) = delete;
    AIConversationStore& operator=(const AIConversationStore&) = delete;

    // The read has ended (successfully or not).
    bool isLoaded() const { return isLoaded_; }
    // A write runs or waits.
    bool isSaving() const;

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
    // Saves the whole list on the worker; nothing before the read ended or
    // after it failed.
    void persist();

    // Withdraws, before the personal account changes, every authority the
    // local workspace holds: the assistant's running turn, terminal
    // connections (refused and cut), the Docker polling of every saved
    // server, and for every conversation of the assistant or of an action
    // record its read grant, its pending proposals and its remembered sudo
    // passwords. Every step runs; then it throws
    // DesktopAccountLifecycleError(localCleanupFailed) when rejecting the
    // proposals failed to save (an error the action repository held before
    // does not count). The older conversations run no work of their own.
    void suspendForAccountSwitch(AIOpsConversationStore& assistant, TerminalWorkspaceStore& terminals,
                                 const ServerDirectoryStore& directory, DockerStore& docker,
                                 AIReadGrantStore& grants, AIActionRepository& actions,
                                 AIActionExecutor& executor);

Q_SIGNALS:
    // The read ended, successfully or not; fires once.
    void loaded();
    void sessionsChanged();
    void selectedSessionIDChanged();
    void persistenceErrorChanged();

private:
    struct Worker;
    static QCoro::Task<void> load(std::shared_ptr<Worker> worker);
    static QCoro::Task<void> drain(std::shared_ptr<Worker> worker);
    void finishLoading(std::vector<AIConversationSession> stored, std::exception_ptr failure);
    void setSessions(std::vector<AIConversationSession> sessions);
    void setSelectedSessionID(std::optional<QUuid> id);
    void setPersistenceError(std::optional<QString> message);

    std::shared_ptr<AIConversationPersisting> persistence_;
    std::shared_ptr<Worker> worker_;
    bool isLoaded_ = false;
    bool loadFailed_ = false;
    std::vector<AIConversationSession> sessions_;
    std::optional<QUuid> selectedSessionID_;
    std::optional<QString> persistenceError_;
};

} // namespace tw
