#pragma once

// The action store: the records of the assistant's remote actions on disk,
// the persistent half of the action repository.
//
// Files, in one folder (by default "ai-operations-v2" under the assistant's
// base folder):
// - "actions.json": {"version": 3, "records": [active records],
//   "archiveID": "<UUID>", "pageCount": n, "historyTail": [0 to 3 settled
//   records, oldest first]}. A version 2 file ({"version", "records"}, its
//   records possibly settled) is read and rewritten as version 3 at start.
// - "actions-history-<archiveID>-<n>.json": {"version": 1, "records": [four
//   settled records, oldest first]}, page n of the audit history; a page is
//   written as soon as four settled records have gathered in the tail and is
//   never changed or deleted afterwards.
// Both go through the assistant's bounded reader and atomic writer
// (ai/storage/AIOpsFiles.h). Across the active records, the tail and every
// page, a proposal id occurs at most once.
//
// Every mutation goes through commit(): the records are changed, settled
// records move to the tail and pages, the file is written, and on any
// failure the in-memory lists are put back and the error rethrown, so a
// caller never sees a change that did not reach the file. Before writing,
// the file on disk must still hold exactly the bytes last read or written;
// a file changed or removed behind the store's back is never overwritten.
// A failed load, page read or save blocks the store for the rest of the run
// (nothing is written again; onBlocked lets the repository drop everything
// approved).
//
// Start-up (read, check every page, repair interrupted work, rewrite an old
// file, gather the recent history) is the function start(), which may run on
// any thread and touches nothing but the store's files; the main thread then
// takes its result with the constructor (or adopt(), for a store made
// Loading first), which moves lists and reads no file. Everything else
// belongs to the main thread.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Error.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace tw {

// "活动操作已达到256条上限。…": a new proposal while 256 records are active.
class AIActionRepositoryError : public Error {
public:
    enum class Case { activeCapacity };
    explicit AIActionRepositoryError(Case c = Case::activeCapacity) : case_(c) {}
    Case errorCase() const { return case_; }
    QString userMessage() const override;

private:
    Case case_;
};

// Everything start-up made of the files: what the store adopts.
struct AIActionStoreState {
    QString fileURL;
    std::vector<AIActionRecord> activeRecords;
    std::vector<AIActionRecord> historyTail;
    std::vector<AIActionRecord> recentHistory;
    QUuid archiveID;
    qint64 pageCount = 0;
    std::optional<QByteArray> committedData;
    std::optional<QString> lastError;
    bool blocked = false;
};

class AIActionStore {
public:
    static constexpr qsizetype kMaximumActiveRecords = 256;
    static constexpr qsizetype kPageSize = 4;
    static constexpr qsizetype kRecentHistoryLimit = 256;
    static constexpr qint64 kMaximumPageCount = (qint64(1) << 61) - 1;
    static constexpr int kCurrentVersion = 3;

    // "ai-operations-v2/actions.json" under aiOperationsBaseDirectory().
    static QString defaultFileURL();

    // The whole start-up on the calling thread (see above). Never throws:
    // problems give a blocked state with lastError "操作记录读取失败，原文件已保留"
    // and the error; the files are then left as they were.
    static AIActionStoreState start(const QString& fileURL);

    // start() on the calling thread, then adopted.
    explicit AIActionStore(const QString& fileURL);
    explicit AIActionStore(AIActionStoreState state);
    // A store whose start-up runs elsewhere: empty, not ready, refusing
    // commits and listings (AIDeviceScopeError::unavailableTarget) until
    // adopt() or loadInBackground() ends.
    struct Loading {};
    AIActionStore(Loading, const QString& fileURL);
    static AIActionStore loading(const QString& fileURL) { return AIActionStore(Loading{}, fileURL); }
    // Takes a start-up's result (once, on a loading store).
    void adopt(AIActionStoreState state);
    // Runs start() on a worker and adopts its result on the calling thread
    // (which needs an event loop), then calls `onReady`. Destroying the store
    // first drops the result. The calling thread does no file work.
    void loadInBackground(std::function<void()> onReady = {});
    bool ready() const { return ready_; }

    AIActionStore(const AIActionStore&) = delete;
    AIActionStore& operator=(const AIActionStore&) = delete;
    ~AIActionStore();

    const QString& fileURL() const { return state_.fileURL; }
    const std::vector<AIActionRecord>& activeRecords() const { return state_.activeRecords; }
    const std::vector<AIActionRecord>& historyTail() const { return state_.historyTail; }
    // The newest settled records, oldest first, at most 256.
    const std::vector<AIActionRecord>& recentHistory() const { return state_.recentHistory; }
    const QUuid& archiveID() const { return state_.archiveID; }
    qint64 pageCount() const { return state_.pageCount; }
    const std::optional<QString>& lastError() const { return state_.lastError; }
    // A view may clear the message; the store stays blocked.
    void clearLastError() { state_.lastError.reset(); }
    bool blocked() const { return state_.blocked; }
    // The exact bytes of the actions file as last read or written (none when
    // there was no file); a ticket is current only while the file holds them.
    const std::optional<QByteArray>& committedData() const { return state_.committedData; }

    // Runs `mutation` on the active records, then save(). When either
    // throws, the active records, tail, recent history and page count are
    // put back and the error rethrown. A change that would leave more than
    // 256 records unsettled is refused (activeCapacity) without blocking.
    void commit(const std::function<void(std::vector<AIActionRecord>& activeRecords)>& mutation);

    // Writes the store: refused while blocked (AIDeviceScopeError::revoked),
    // or when the file no longer holds the bytes last read or written
    // (invalidSelection); moves settled records to the tail, writes full
    // pages, then the actions file. A failure blocks the store with
    // "操作记录保存失败，执行已阻止" and is rethrown.
    void save();

    // Settled records newest first, skipping `offset` and at most `limit`
    // (1 to 256), reading only the pages needed. invalidCursor (not
    // blocking) for bad arguments; a bad page blocks and is rethrown.
    std::vector<AIActionRecord> loadHistory(qint64 offset, qint64 limit);
    // Page `page`, checked: present, version 1, four settled records with
    // distinct ids. A failure blocks with "操作历史读取失败，原文件已保留".
    std::vector<AIActionRecord> loadHistoryPage(qint64 page);
    // "actions-history-<archiveID>-<page>.json" beside the actions file.
    QString historyPageURL(qint64 page) const;

    // Blocks the store: lastError becomes the message (looked up in the
    // application language), a separator (a full-width colon for Chinese
    // and Japanese, else ": ") and the error's text; onBlocked runs.
    void block(const char* message, const std::exception& error);

    // Called once when the store becomes blocked after start-up, for the
    // repository to drop its approvals, tickets and tiers.
    void setOnBlocked(std::function<void()> callback) { onBlocked_ = std::move(callback); }

private:
    AIActionStoreState state_;
    bool ready_ = false;
    std::function<void()> onBlocked_;
    // The watcher of a background start-up, on the thread that began it;
    // gone with the store, and with it the result.
    std::unique_ptr<QObject> loadContext_;
};

} // namespace tw
