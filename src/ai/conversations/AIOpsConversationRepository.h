#pragma once

// The history file of the assistant's conversations
// ("ai-operations-v2/history.json" under the assistant's base folder):
// {"version": 2, "sessions": [...]}, compact JSON, at most 64 sessions with
// distinct ids, at most 8 MiB, read and written only through the guarded
// file layer (storage/AIOpsFiles: no link followed, one link, 0600 in 0700,
// atomic replacement, so a reader sees the old or the new history, never a
// mixture).
//
// A file that cannot be read or breaks a rule blocks the repository for its
// lifetime: every later save is refused, so a damaged or foreign file is
// never overwritten. Every save sanitises the sessions first
// (AIOpsConversationSanitizing.h), moving old finished tasks into the task
// archive beside the file ("history-task-audit-v1").
//
// Threads: every operation takes the repository's lock, so the store may run
// save() (read check, redaction, encoding and the write) on a worker while
// the main thread keeps its own copy of the sessions. Operations block on the
// disk; call them off the UI thread where the file may be large.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationSanitizing.h"
#include "ai/reads/AIDataRedactor.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace tw {

class AIOpsTaskArchiveRepository;

class AIOpsConversationRepository {
public:
    static constexpr qint64 currentVersion = 2;
    static constexpr size_t maximumSessions = 64;
    static constexpr qint64 maximumPageLimit = 128;

    // The content of the history file.
    struct Envelope {
        qint64 version = currentVersion;
        std::vector<AIOpsConversationSession> sessions;
    };

    // "ai-operations-v2/history.json" under aiOperationsBaseDirectory.
    static QString defaultFilePath();
    // Beside the history file: its name without extension + "-task-audit-v1".
    static QString taskArchiveDirectory(const QString& historyFilePath);

    // The compact bytes of {"version": 2, "sessions": [...]} (EncodingError),
    // and the envelope of such bytes (DecodingError; the version and the
    // session rules are checked by load(), not here).
    static QByteArray encodeHistory(const std::vector<AIOpsConversationSession>& sessions);
    static Envelope decodeHistory(const QByteArray& bytes);

    // Touches no file. Without a path, the default history file; without an
    // archive, one of its own in the archive folder beside the file (the
    // program hands in its one archive of that folder).
    explicit AIOpsConversationRepository(std::optional<QString> filePath = std::nullopt,
                                         std::shared_ptr<AIOpsTaskArchiveRepository> taskArchive = nullptr);
    virtual ~AIOpsConversationRepository();
    AIOpsConversationRepository(const AIOpsConversationRepository&) = delete;
    AIOpsConversationRepository& operator=(const AIOpsConversationRepository&) = delete;

    const QString& filePath() const { return filePath_; }
    bool blocked() const;
    // The one archive of the tasks moved out of the conversations.
    const std::shared_ptr<AIOpsTaskArchiveRepository>& taskArchive() const { return taskArchive_; }

    // The sessions in file order; empty when there is no file. Any failure
    // blocks the repository and is thrown: the file layer's refusal
    // (AIDeviceScopeError::invalidSelection), a system FileSecurityError, a
    // DecodingError, invalidSelection for a version other than 2, more than
    // 64 sessions or a repeated session id, the task checks' and the
    // archive's errors. Each conversation's archive is verified once per
    // repository. Virtual so that a test can hold the read back.
    virtual std::vector<AIOpsConversationSession> load();

    // invalidSelection for a task of another conversation or a task id seen
    // twice across the list; the archive's error when an archived copy of a
    // task disagrees. Does not block.
    void validateTasks(const std::vector<AIOpsConversationSession>& sessions);

    // Writes the whole list and returns the sanitised sessions written.
    // invalidSelection, touching nothing, when blocked or for more than 64
    // sessions; then the task checks, a fresh check of the file on disk
    // (which may block), each conversation's archive manifest (a failure
    // blocks the archive), the sanitising pass, and the atomic write.
    std::vector<AIOpsConversationSession> save(const std::vector<AIOpsConversationSession>& sessions,
                                               const AIDataRedactor& redactor);

    // The sanitising pass of one session, archiving into this repository's
    // archive.
    AIOpsConversationSession sanitize(const AIOpsConversationSession& session, const AIDataRedactor& redactor);

    // One page of a conversation's tasks, newest first: the in-memory tasks
    // (the list given, else those of the stored session), then the archived
    // ones not held in memory. AIDeviceScopeError::invalidCursor for an
    // offset below 0 or a limit outside 1...128.
    std::vector<AIOpsTask> archivedTasks(const QUuid& sessionID, qint64 offset, qint64 limit,
                                         const std::optional<std::vector<AIOpsTask>>& inMemoryTasks = std::nullopt);

private:
    std::vector<AIOpsConversationSession> loadLocked();
    void validateTasksLocked(const std::vector<AIOpsConversationSession>& sessions);
    AIOpsConversationSession sanitizeLocked(const AIOpsConversationSession& session, const AIDataRedactor& redactor);

    mutable std::mutex mutex_;
    QString filePath_;
    bool blocked_ = false;
    std::shared_ptr<AIOpsTaskArchiveRepository> taskArchive_;
    std::set<QUuid> validatedTaskArchives_;
};

} // namespace tw
