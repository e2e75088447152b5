#pragma once

// The archive of the operations tasks that no longer fit in a conversation
// session's saved task list. All files lie flat in one folder beside the
// conversation history file ("<history name without extension>-task-audit-v1"):
//
//   "task-<task id>.json"                 {"version": 1, "ordinal", "task"}
//   "session-<session id>.json"           {"version": 1, "pages", "tail"}
//   "session-<session id>-page-<n>.json"  {"version": 1, "ids": [128 ids]}
//
// Ids are upper-case UUIDs. The tasks of a session carry the ordinals 0, 1,
// 2, ... in the order they were archived; page n lists ordinals 128n to
// 128n+127, the manifest's tail (0 to 127 ids) the ordinals after the last
// full page. An append writes the record, then (every 128th) the page, then
// the manifest, so an interrupted append leaves at most a record and a page
// the manifest does not count yet; archiving the same task again completes
// it. The manifest's bytes are compared before it is replaced: a manifest
// changed by someone else fails the append.
//
// The archive is strict: the first fault found while listing, verifying or
// appending blocks it for the rest of the run (every operation then fails
// with revoked) and leaves the files as they are. Nothing is ever deleted.
//
// Every read and write goes through the assistant's guarded file layer
// (ai/storage/AIOpsFiles.h): 8 MiB bound, no link followed, one link,
// atomic replacement with mode 0600 in a 0700 folder. Failures are
// AIDeviceScopeError (invalidCursor, revoked, invalidSelection,
// unavailableTarget), json::DecodingError for unreadable JSON, and the
// FileSecurityError of other system failures. Synchronous, no lock: the
// owner (the conversation repository) calls it one call at a time.

#include "ai/scope/AIOpsTask.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <vector>

namespace tw {

class AIOpsTaskArchiveRepository {
public:
    static constexpr int pageSize = 128;
    static constexpr int maximumLimit = 128;

    struct Manifest {
        int version = 1;
        std::int64_t pages = 0; // full pages written, below 2^56
        std::vector<QUuid> tail; // ids after the last full page, archive order

        std::int64_t total() const { return std::int64_t(pageSize) * pages + std::int64_t(tail.size()); }
        friend bool operator==(const Manifest&, const Manifest&) = default;
    };

    // Touches nothing on disk; the folder is made by the first write.
    explicit AIOpsTaskArchiveRepository(const QString& directory);

    // The archive folder beside a conversation history file: its folder
    // joined with its name without the extension + "-task-audit-v1"
    // (".../ai-operations-v2/history.json" -> ".../history-task-audit-v1").
    static QString directoryForHistoryFile(const QString& historyFile);

    const QString& directory() const { return directory_; }

    // Once set, every operation fails with revoked. Only ever set: by the
    // archive's own faults, or by the owner when a manifest read fails
    // while it saves.
    bool blocked() const { return blocked_; }
    void setBlocked(bool blocked) { blocked_ = blocked; }

    // The session's manifest; version 1, no pages and an empty tail when it
    // has none. invalidSelection for a manifest that breaks its rules (does
    // not block by itself); revoked when blocked.
    Manifest manifest(const QUuid& session) const;

    // Up to `limit` archived tasks of the session, newest first, after
    // skipping `offset` from the newest end. invalidCursor for a negative
    // offset or a limit outside 1 to 128 (not blocking); any later fault
    // blocks.
    std::vector<AIOpsTask> tasks(const QUuid& session, std::int64_t offset, int limit);

    // Whether a task still held in a saved list agrees with its archived
    // copy (same id, session, turn and effective scope). A task never
    // archived passes. Never blocks; revoked when blocked.
    void checkTask(const AIOpsTask& task) const;

    // Reads and checks every record of the session, oldest first; any fault
    // blocks.
    void verify(const QUuid& session);

    // Appends the task to its session's archive, or rewrites its record in
    // place when it is already archived and changed (nothing is written when
    // it is unchanged). Any fault blocks.
    void archive(const AIOpsTask& task);

    static QString taskFileName(const QUuid& task);
    static QString manifestFileName(const QUuid& session);
    static QString pageFileName(const QUuid& session, std::int64_t index);

private:
    QString pathOf(const QString& name) const;
    std::vector<QUuid> page(const QUuid& session, std::int64_t index) const;
    QUuid idAt(const QUuid& session, const Manifest& manifest, std::int64_t ordinal) const;
    AIOpsTask checkedRecord(const QUuid& session, std::int64_t ordinal, const QUuid& id) const;
    std::vector<AIOpsTask> readTasks(const QUuid& session, std::int64_t offset, int limit) const;
    void verifyAll(const QUuid& session) const;
    void append(const AIOpsTask& task);

    QString directory_;
    bool blocked_ = false;
};

} // namespace tw
