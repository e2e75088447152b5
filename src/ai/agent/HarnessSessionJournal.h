#pragma once

// The agent session journal: for every agent session, a durable and bounded
// record of what the user may see of its turns. One file of JSON lines per
// session in the journal's folder, named "<session uuid, lower case>.jsonl",
// 0600 in a 0700 folder; each row has a cursor one above the row before,
// never reused; the newest `retainedEventLimit` rows are kept.
//
// The journal is a serialised executor: every operation takes the journal's
// lock for its whole run, so operations never interleave, and may be called
// from any thread. Operations block on the disk (an append is flushed to
// stable storage; a first look at a session reads its file, up to 20 MiB):
// call them from a worker (runOnWorker), never from the UI thread.
//
// A session's file is read once per journal, checked line by line and
// repaired: bytes after the last line feed (a write cut short) are cut off,
// and a turn left open by an earlier run gets an outcomeUnknown row. A file
// that fails the checks is left exactly as it was (corruptJournal).

#include "ai/agent/HarnessJournalValues.h"
#include "ai/agent/HarnessSDKProtocol.h"

#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tw {

class HarnessSessionJournal {
public:
    using StoredEvent = HarnessStoredEvent;
    // Applied to every assistant text before it is stored; called inside
    // the journal's turn, so it must not call back into the journal.
    using Redact = std::function<QString(const QString&)>;
    // The next notification of a runtime's stream; none when it ended.
    using NotificationSource = std::function<QCoro::Task<std::optional<HarnessSDKNotification>>()>;

    static constexpr int kMinimumRetainedEvents = 4;
    static constexpr int kMaximumRetainedEvents = 512;

    // A journal over `directory` (created with its missing parents 0700; an
    // existing one is made 0700). invalidRetentionLimit outside 4...512;
    // the folder's FileSecurityError when it cannot be made private.
    static std::shared_ptr<HarnessSessionJournal> create(const QString& directory, Redact redact,
                                                         int retainedEventLimit);

    HarnessSessionJournal(const HarnessSessionJournal&) = delete;
    HarnessSessionJournal& operator=(const HarnessSessionJournal&) = delete;

    const QString& directory() const { return directory_; }
    int retainedEventLimit() const { return retainedEventLimit_; }
    // "<session uuid, lower case>.jsonl" in the journal's folder.
    QString fileOf(const QUuid& session) const;

    // Opens a turn of `session` (a turnStarted row). activeTurnExists while
    // one is open; nothing written then.
    HarnessTurnHandle beginTurn(const QUuid& session);

    // Applies one runtime notification to the open turn its runtime session
    // routes to: a changed status, a new assistant text, the turn's end.
    // Anything that does not fit is ignored without a failure.
    void ingest(const HarnessSDKNotification& notification);

    // Ingests the stream's notifications in order until it ends or an
    // ingest fails; then closes the open turns (a failure of that close is
    // returned only when the stream ended normally). Other operations run
    // between two notifications.
    QCoro::Task<> ingestStream(NotificationSource next);

    // Ends every open turn with an outcomeUnknown row and forgets the
    // runtime sessions, so the next turn of a session gets a new one.
    void closeOpenTurns();

    // The session's retained events, oldest first; with `after`, only those
    // with a greater cursor. cursorExpired (with the oldest retained cursor)
    // when rows after `after` were already trimmed away.
    std::vector<HarnessVisibleEvent> events(const QUuid& session, std::optional<std::uint64_t> after = std::nullopt);

private:
    struct SessionState {
        std::vector<StoredEvent> rows;
        // The file's length as the rows say it is.
        qint64 committedBytes = 0;
        // A write failed once the file was touched: the file is rewritten
        // from `rows` before the next row goes in.
        bool needsRepair = false;
    };
    struct RuntimeRoute {
        QUuid sessionID;
        QUuid turnID;
    };

    HarnessSessionJournal(QString directory, Redact redact, int retainedEventLimit);

    SessionState& loadSession(const QUuid& session);
    void persist(SessionState& state, HarnessVisibleEventKind kind, const QUuid& session, const QUuid& turn,
                 const QString& runtimeSessionID, std::optional<QString> text,
                 std::optional<std::int64_t> sourceSequence);
    void ingestLocked(const HarnessSDKNotification& notification);
    void closeOpenTurnsLocked();

    const QString directory_;
    const Redact redact_;
    const int retainedEventLimit_;

    std::mutex mutex_;
    std::unordered_map<QUuid, SessionState> sessions_;
    std::unordered_map<QString, RuntimeRoute> routes_;
    std::unordered_map<QUuid, QString> runtimeIDsBySession_;
    std::unordered_map<QString, std::int64_t> latestSourceSequenceByRuntime_;
};

// The open turn of a session's rows: the last row's turn unless that row
// ends its turn; none for no rows.
std::optional<QUuid> harnessOpenTurn(const std::vector<HarnessStoredEvent>& rows);

} // namespace tw
