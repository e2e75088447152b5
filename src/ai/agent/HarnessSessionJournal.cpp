/*
 * Records the turns of each session as numbered rows, kept in memory and in one line-based file
 * per session. beginTurn() opens a turn and routes a runtime ID to it; ingest() follows that
 * route, filters the notification and hands what remains to persist(), the one place that writes
 * the file. loadSession() fills the cache from the file on first use. beginTurn(), ingest(),
 * closeOpenTurns() and events() hold mutex_ while they use the shared maps, since ingestStream()
 * runs its work on worker threads.
 */
#include "ai/agent/HarnessSessionJournal.h"

#include "ai/agent/HarnessJournalFile.h"
#include "foundation/Async.h"
#include "foundation/SecureFile.h"
#include "foundation/Uuid.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace tw {

namespace {

using Kind = HarnessVisibleEventKind;

// Also used when a new row cannot be stored (cursors used up, line too long), before the file or
// the rows are touched.
[[noreturn]] void corrupt()
{
    throw HarnessJournalError(HarnessJournalError::Kind::corruptJournal);
}

// The texts of an assistant message event: the "text" blocks of
// data.message.content, joined by line feeds; none without any.
std::optional<QString> assistantText(const JSONValue& event)
{
    // Each step gives none when the level above is absent, so an incomplete event ends as no text
    // and not as an error.
    const auto data = event.member(QStringLiteral("data"));
    const auto message = data ? data->member(QStringLiteral("message")) : std::nullopt;
    const auto content = message ? message->member(QStringLiteral("content")) : std::nullopt;
    const JSONValue::Array* blocks = content ? content->asArray() : nullptr;
    if (!blocks)
        return std::nullopt;
    QStringList texts;
    for (const JSONValue& block : *blocks) {
        // Unsuitable blocks are skipped, not refused: text "a", a block of another type and text
        // "b" give "a" and "b" on two lines.
        if (!block.isObject())
            continue;
        const auto type = block.member(QStringLiteral("type"));
        const auto text = block.member(QStringLiteral("text"));
        if (type && type->asString() == QStringLiteral("text") && text && text->isString())
            texts.push_back(*text->asString());
    }
    if (texts.isEmpty())
        return std::nullopt;
    return texts.join(u'\n');
}

} // namespace

std::optional<QUuid> harnessOpenTurn(const std::vector<HarnessStoredEvent>& rows)
{
    // The last row alone decides, because beginTurn() refuses a second turn while one is open and
    // ingestion adds rows only to the open one.
    if (rows.empty() || harnessEventKindEndsTurn(rows.back().kind))
        return std::nullopt;
    return rows.back().turnID;
}

std::shared_ptr<HarnessSessionJournal> HarnessSessionJournal::create(const QString& directory, Redact redact,
                                                                     int retainedEventLimit)
{
    // Checked first, so a refused limit creates no directory.
    if (retainedEventLimit < kMinimumRetainedEvents || retainedEventLimit > kMaximumRetainedEvents)
        throw HarnessJournalError(HarnessJournalError::Kind::invalidRetentionLimit);
    // An absolute path keeps the files in one place even if the process changes its current
    // directory later.
    const QString standardized = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    SecureFile::ensurePrivateDirectory(standardized);
    return std::shared_ptr<HarnessSessionJournal>(
        new HarnessSessionJournal(standardized, std::move(redact), retainedEventLimit));
}

HarnessSessionJournal::HarnessSessionJournal(QString directory, Redact redact, int retainedEventLimit)
    : directory_(std::move(directory)), redact_(std::move(redact)), retainedEventLimit_(retainedEventLimit)
{
}

QString HarnessSessionJournal::fileOf(const QUuid& session) const
{
    return directory_ + u'/' + uuidText(session).toLower() + QStringLiteral(".jsonl");
}

// The caller holds mutex_ for as long as it uses the returned reference, which points into
// sessions_. A state is stored there only after the whole file has passed the checks and an open
// turn has been closed; an exception before that caches nothing, and the next call reads the file
// again.
HarnessSessionJournal::SessionState& HarnessSessionJournal::loadSession(const QUuid& session)
{
    if (const auto found = sessions_.find(session); found != sessions_.end())
        return found->second;

    SessionState state;
    const auto take = [&](QByteArrayView line) {
        if (line.isEmpty() || line.size() > kHarnessJournalLineLimit)
            corrupt();
        auto row = decodeHarnessStoredEvent(line);
        if (!row || row->sessionID != session)
            corrupt();
        // Cursors must rise by exactly 1, but the first need not be 1, because trimming removes
        // the oldest rows: 5, 6, 7 passes, 5, 7 does not.
        if (!state.rows.empty() && row->cursor != state.rows.back().cursor + 1)
            corrupt();
        state.rows.push_back(std::move(*row));
        // One row above the limit is accepted, because persist() appends before it trims and a
        // failed trim leaves limit + 1 rows.
        if (state.rows.size() > static_cast<size_t>(retainedEventLimit_) + 1)
            corrupt();
        // The extra byte is the line feed, which is not part of the line here; the encoded lines
        // in persist() already include it.
        state.committedBytes += line.size() + 1;
    };
    harness_file::readLines(fileOf(session), take);

    // A turn left open by an earlier run cannot be finished any more.
    if (const auto open = harnessOpenTurn(state.rows)) {
        const QString runtime = state.rows.back().runtimeSessionID;
        // Because of this write, even events() can add a row to the file when it is the first to
        // touch a session.
        persist(state, Kind::outcomeUnknown, session, *open, runtime, std::nullopt, std::nullopt);
    }
    return sessions_.emplace(session, std::move(state)).first->second;
}

// The caller holds mutex_. Memory follows the file: rows and committedBytes change only after the
// write they describe has succeeded, so a failed append leaves the new row out of both.
void HarnessSessionJournal::persist(SessionState& state, HarnessVisibleEventKind kind, const QUuid& session,
                                    const QUuid& turn, const QString& runtimeSessionID, std::optional<QString> text,
                                    std::optional<std::int64_t> sourceSequence)
{
    std::uint64_t cursor = 1;
    if (!state.rows.empty()) {
        if (state.rows.back().cursor >= kHarnessJournalLastCursor)
            corrupt();
        cursor = state.rows.back().cursor + 1;
    }
    StoredEvent row{1, session, cursor, turn, runtimeSessionID, kind, std::move(text), sourceSequence};
    const QByteArray line = encodeHarnessStoredEvent(row);
    if (line.size() > kHarnessJournalLineLimit)
        corrupt();

    const QString path = fileOf(session);
    const size_t limit = static_cast<size_t>(retainedEventLimit_);
    const auto encodeRows = [](const std::vector<StoredEvent>& rows) {
        QByteArray content;
        for (const StoredEvent& each : rows)
            content += encodeHarnessStoredEvent(each);
        return content;
    };

    // The file holds more than the limit (an earlier trim failed) or may
    // hold a torn line of an earlier failed write: write the rows as they
    // should be, with the new one, in one replacement.
    if (state.needsRepair || state.rows.size() >= limit + 1) {
        std::vector<StoredEvent> kept = state.rows;
        kept.push_back(row);
        // With a limit of N and N + 1 rows held, kept has N + 2 rows and loses its two oldest; the
        // new row stays.
        if (kept.size() > limit)
            kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
        const QByteArray content = encodeRows(kept);
        harness_file::replace(path, content);
        state.rows = std::move(kept);
        state.committedBytes = content.size();
        state.needsRepair = false;
        return;
    }

    try {
        harness_file::appendLine(path, line, state.committedBytes);
    } catch (const HarnessJournalError&) {
        // Refused before anything was written.
        throw;
    } catch (...) {
        // What reached the disk is unknown now, so the next call rewrites the file from the rows
        // in memory, which do not include the failed one.
        state.needsRepair = true;
        throw;
    }
    state.rows.push_back(std::move(row));
    state.committedBytes += line.size();
    if (state.rows.size() <= limit)
        return;

    // If the replacement throws, the rows in memory still number limit + 1, which sends the next
    // call into the rewrite above.
    std::vector<StoredEvent> kept(state.rows.end() - static_cast<std::ptrdiff_t>(limit), state.rows.end());
    const QByteArray content = encodeRows(kept);
    harness_file::replace(path, content);
    state.rows = std::move(kept);
    state.committedBytes = content.size();
}

HarnessTurnHandle HarnessSessionJournal::beginTurn(const QUuid& session)
{
    const std::lock_guard lock(mutex_);
    SessionState& state = loadSession(session);
    if (harnessOpenTurn(state.rows))
        throw HarnessJournalError(HarnessJournalError::Kind::activeTurnExists);
    const QUuid turn = makeUuid();
    // A session keeps its runtime ID from turn to turn until closeOpenTurns() forgets it, so the
    // sequence numbers of that runtime have to go on rising across its turns.
    const auto known = runtimeIDsBySession_.find(session);
    const QString runtime = known != runtimeIDsBySession_.end() ? known->second : uuidText(makeUuid());
    // Stored before the route is set, so notifications can reach a turn only once its first row
    // exists.
    persist(state, Kind::turnStarted, session, turn, runtime, std::nullopt, std::nullopt);
    routes_[runtime] = RuntimeRoute{session, turn};
    runtimeIDsBySession_[session] = runtime;
    return HarnessTurnHandle{turn, session, runtime};
}

void HarnessSessionJournal::ingest(const HarnessSDKNotification& notification)
{
    const std::lock_guard lock(mutex_);
    ingestLocked(notification);
}

// The caller holds mutex_. Notifications without a known route, an open turn or usable content are
// dropped without an error.
void HarnessSessionJournal::ingestLocked(const HarnessSDKNotification& notification)
{
    if (!notification.sessionID)
        return;
    const QString runtime = *notification.sessionID;
    const auto route = routes_.find(runtime);
    if (route == routes_.end())
        return;
    const QUuid session = route->second.sessionID;
    const QUuid turn = route->second.turnID;
    SessionState& state = loadSession(session);
    // An empty optional compares unequal to the turn, so this also drops what arrives after the
    // turn has been closed.
    if (harnessOpenTurn(state.rows) != turn)
        return;

    if (notification.method == QStringLiteral("session.status")) {
        Kind kind;
        if (notification.status == QStringLiteral("running"))
            kind = Kind::runtimeRunning;
        else if (notification.status == QStringLiteral("idle"))
            kind = Kind::runtimeIdle;
        else
            return;
        // A status is stored only when it changes within the turn.
        for (auto it = state.rows.rbegin(); it != state.rows.rend(); ++it) {
            // The newest status of this turn decides: running, text, running stores one status
            // row, while running, idle, running stores three.
            if (it->turnID == turn && (it->kind == Kind::runtimeRunning || it->kind == Kind::runtimeIdle)) {
                if (it->kind == kind)
                    return;
                break;
            }
        }
        persist(state, kind, session, turn, runtime, std::nullopt, std::nullopt);
        return;
    }
    if (notification.method != QStringLiteral("session.event") || !notification.event)
        return;

    const JSONValue& event = *notification.event;
    if (!event.isObject())
        return;
    const auto type = event.member(QStringLiteral("type"));
    const auto seqValue = event.member(QStringLiteral("seq"));
    const auto typeText = type ? type->asString() : std::nullopt;
    const auto seq = seqValue ? seqValue->asInteger() : std::nullopt;
    if (!typeText || !seq || *seq < 0)
        return;

    std::optional<std::int64_t> latest;
    // Without a mark in memory, the newest kept row of this runtime that has a sequence supplies
    // it; status rows carry none and are passed over.
    if (const auto mark = latestSourceSequenceByRuntime_.find(runtime); mark != latestSourceSequenceByRuntime_.end()) {
        latest = mark->second;
    } else {
        for (auto it = state.rows.rbegin(); it != state.rows.rend(); ++it) {
            if (it->runtimeSessionID == runtime && it->sourceSequence) {
                latest = it->sourceSequence;
                break;
            }
        }
    }
    // Repeats and late arrivals are dropped but gaps are allowed: after 7, both 5 and 7 are
    // ignored and 9 is taken.
    if (latest && *seq <= *latest)
        return;

    if (*typeText == QStringLiteral("assistant/message")) {
        const auto text = assistantText(event);
        if (!text || text->isEmpty())
            return;
        // redact_ gets the whole text before it is limited, so it never sees a passage cut short
        // by the limit. Without a redact_ the text goes on unchanged.
        const QString limited = limitHarnessText(redact_ ? redact_(*text) : *text);
        if (limited.isEmpty())
            return;
        persist(state, Kind::assistantText, session, turn, runtime, limited, *seq);
        // Advanced only after persist() has returned; when the append failed, the same sequence is
        // still accepted if it comes again.
        latestSourceSequenceByRuntime_[runtime] = *seq;
    } else if (*typeText == QStringLiteral("turn/end")) {
        persist(state, Kind::turnEnded, session, turn, runtime, std::nullopt, *seq);
        latestSourceSequenceByRuntime_[runtime] = *seq;
        // runtimeIDsBySession_ keeps the ID, so the session's next beginTurn() routes it again, to
        // the new turn.
        routes_.erase(runtime);
    }
}

// Each job is awaited before the next notification is fetched, which keeps them in order. The jobs
// use this object, so the journal must stay alive until the coroutine has finished.
QCoro::Task<> HarnessSessionJournal::ingestStream(NotificationSource next)
{
    // The notifications arrive on the caller's thread; each is applied on a
    // worker, since it may read a file and flush an append.
    std::exception_ptr failure;
    for (;;) {
        std::optional<HarnessSDKNotification> notification = co_await next();
        if (!notification)
            break;
        auto job = [this, notification = std::move(*notification)] { ingest(notification); };
        try {
            co_await runOnWorker(std::move(job));
        } catch (...) {
            // co_await is not allowed inside a catch handler, so the exception is kept and the
            // open turns are closed after the loop.
            failure = std::current_exception();
            break;
        }
    }
    auto close = [this] { closeOpenTurns(); };
    if (failure) {
        // A second failure while closing is swallowed so that the first one reaches the caller.
        try {
            co_await runOnWorker(std::move(close));
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_await runOnWorker(std::move(close));
}

void HarnessSessionJournal::closeOpenTurns()
{
    const std::lock_guard lock(mutex_);
    closeOpenTurnsLocked();
}

void HarnessSessionJournal::closeOpenTurnsLocked()
{
    // A copy, because the loop erases from routes_. A route goes only after its turn's closing row
    // is stored; if persist() throws, that route and those after it stay for another call.
    const std::vector<std::pair<QString, RuntimeRoute>> snapshot(routes_.begin(), routes_.end());
    for (const auto& [runtime, route] : snapshot) {
        SessionState& state = loadSession(route.sessionID);
        if (harnessOpenTurn(state.rows) == route.turnID)
            persist(state, Kind::outcomeUnknown, route.sessionID, route.turnID, runtime, std::nullopt, std::nullopt);
        routes_.erase(runtime);
    }
    // Later turns get new runtime IDs, so late notifications that carry an old one find no route.
    runtimeIDsBySession_.clear();
    latestSourceSequenceByRuntime_.clear();
}

std::vector<HarnessVisibleEvent> HarnessSessionJournal::events(const QUuid& session, std::optional<std::uint64_t> after)
{
    const std::lock_guard lock(mutex_);
    const SessionState& state = loadSession(session);
    std::vector<HarnessVisibleEvent> out;
    if (after) {
        // A session without rows has no oldest cursor to compare with, so whatever position is
        // asked for gives an empty result.
        if (state.rows.empty())
            return out;
        const std::uint64_t oldest = state.rows.front().cursor;
        // Nothing is missing as long as the position is at least oldest - 1. With 5 as the oldest
        // cursor, 4 returns the rows from 5 on, while 3 throws and reports 5, because row 4 is no
        // longer held.
        if (*after < oldest - 1)
            throw HarnessJournalError(HarnessJournalError::Kind::cursorExpired, oldest);
    }
    out.reserve(state.rows.size());
    for (const StoredEvent& row : state.rows) {
        if (!after || row.cursor > *after)
            out.push_back(HarnessVisibleEvent{row.cursor, row.turnID, row.kind, row.text});
    }
    return out;
}

} // namespace tw
