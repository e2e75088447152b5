/*
 * Keeps the conversations in one versioned JSON file, with a task archive for tasks handed over
 * during sanitizing. Loading cuts the file into one text per session, decodes these side by side
 * when there are enough of them, and then checks version, count, ids, tasks and archives. Saving
 * first loads what is on disk, then sanitizes the given sessions and replaces the file. A failed
 * load sets blocked_, and save refuses while it is set. The methods ending in Locked expect the
 * caller to hold mutex_.
 */
#include "ai/conversations/AIOpsConversationRepository.h"

#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/Async.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <exception>
#include <numeric>
#include <set>

namespace tw {

namespace {

[[noreturn]] void refuse()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

} // namespace

QString AIOpsConversationRepository::defaultFilePath()
{
    return aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/history.json"));
}

QString AIOpsConversationRepository::taskArchiveDirectory(const QString& historyFilePath)
{
    return AIOpsTaskArchiveRepository::directoryForHistoryFile(historyFilePath);
}

QByteArray AIOpsConversationRepository::encodeHistory(const std::vector<AIOpsConversationSession>& sessions)
{
    // loadLocked accepts only a file whose version equals currentVersion, so raising that constant
    // makes it refuse files written before, unless a conversion is added.
    const Json envelope = json::ObjectWriter().set("version", currentVersion).set("sessions", sessions).take();
    return json::serialize(envelope);
}

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the JSON value that starts at `pos` (a string, or an object or
// array with everything inside it, or a bare literal), found by matching
// brackets outside strings. Relies on nothing being well formed: whatever
// this splits off is parsed in full afterwards.
qsizetype valueEnd(const char* data, qsizetype size, qsizetype pos)
{
    // Counts open brackets of both kinds. For {"a":"}"}, starting at 0, the brace inside the
    // string is skipped along with the string, and the result is 9, the position just after the
    // closing brace.
    int depth = 0;
    while (pos < size) {
        const char c = data[pos];
        if (c == '"') {
            for (++pos; pos < size && data[pos] != '"'; ++pos) {
                // Skips the escaped character, so the quote in \" does not end the string. A
                // backslash at the very end moves pos past size, which is why the test below uses
                // >= and not ==.
                if (data[pos] == '\\')
                    ++pos;
            }
            if (pos >= size)
                throw DecodingError("", "unterminated string");
            ++pos;
            if (depth == 0)
                return pos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing value. It ends a bare literal
            // such as the 1 in "1}" and is left for the caller.
            if (depth == 0)
                return pos;
            if (--depth == 0)
                return pos + 1;
        } else if (depth == 0 && (c == ',' || isJsonSpace(c))) {
            return pos;
        }
        ++pos;
    }
    if (depth != 0)
        throw DecodingError("", "unterminated value");
    return pos;
}

struct HistorySplit {
    QByteArray skeleton; // the document with the session list emptied
    std::vector<QByteArray> sessions; // each element's text, in order
};

// Splits the history into the envelope without its sessions and the text of
// each session, so that the sessions can be parsed and decoded in parallel.
// None when the document is not an object with a "sessions" array at its top
// level (the caller then parses it whole and reports what is wrong).
std::optional<HistorySplit> splitHistory(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype pos = 0;
    const auto skipSpace = [&] {
        while (pos < size && isJsonSpace(data[pos]))
            ++pos;
    };
    skipSpace();
    if (pos >= size || data[pos] != '{')
        return std::nullopt;
    ++pos;
    std::optional<std::pair<qsizetype, qsizetype>> list; // the last "sessions" value wins, as in a full parse
    for (;;) {
        skipSpace();
        // Anything but a quote ends the member list, such as the closing brace of an empty object.
        // The unread rest stays in the skeleton, where the full parse judges it.
        if (pos >= size || data[pos] != '"')
            break;
        const qsizetype keyStart = pos;
        pos = valueEnd(data, size, pos);
        // The view still includes the quotes and any escapes, hence the quoted text it is compared
        // with below.
        const QByteArrayView key(data + keyStart, pos - keyStart);
        skipSpace();
        if (pos >= size || data[pos] != ':')
            return std::nullopt;
        ++pos;
        skipSpace();
        const qsizetype valueStart = pos;
        pos = valueEnd(data, size, pos);
        if (key == QByteArrayView("\"sessions\""))
            list = std::pair{valueStart, pos};
        skipSpace();
        if (pos < size && data[pos] == ',') {
            ++pos;
            continue;
        }
        break;
    }
    if (!list || data[list->first] != '[')
        return std::nullopt;

    HistorySplit split;
    // Only the list is cut out; the text before and after it is kept.
    // {"version":7,"sessions":[{},{}]} becomes {"version":7,"sessions":[]}, with two session texts
    // beside it.
    split.skeleton = bytes.left(list->first) + "[]" + bytes.mid(list->second);
    pos = list->first + 1;
    const qsizetype end = list->second - 1; // the closing bracket
    skipSpace();
    // Without this return, an empty list would have to pass through the element loop; here it
    // plainly yields no sessions.
    if (pos == end)
        return split;
    while (pos < end) {
        skipSpace();
        const qsizetype start = pos;
        // Passing end as the size keeps the scan inside the list, so an unterminated element
        // throws instead of running into the text behind it.
        pos = valueEnd(data, end, pos);
        split.sessions.push_back(bytes.mid(start, pos - start));
        skipSpace();
        if (pos < end && data[pos] == ',') {
            ++pos;
            skipSpace();
            if (pos >= end)
                split.sessions.push_back(QByteArray()); // a trailing comma: an empty element fails to parse
            continue;
        }
        if (pos < end)
            split.sessions.push_back(bytes.mid(pos, end - pos)); // what follows without a comma fails to parse
        break;
    }
    return split;
}

QThreadPool* historyDecodePool()
{
    // Created once, on first use, and shared by later decodes. The size is at least 2, even where
    // idealThreadCount reports 1.
    static QThreadPool* pool = makeProcessPool(std::max(2, QThread::idealThreadCount()));
    return pool;
}

} // namespace

AIOpsConversationRepository::Envelope AIOpsConversationRepository::decodeHistory(const QByteArray& bytes)
{
    auto split = splitHistory(bytes);
    std::optional<Json> skeleton;
    if (split) {
        // Parsing the skeleton also checks the text around the list, which the splitter only
        // skimmed.
        skeleton = json::parse(split->skeleton);
        // A session list the split did not see (a key written with escapes)
        // leaves the skeleton with a list of its own: read the whole.
        if (!skeleton->is_object() || !skeleton->contains("sessions") || (*skeleton)["sessions"] != Json::array())
            split.reset();
    }
    // The slower way, for documents that could not be split: one parse of everything, with errors
    // coming from the ordinary readers.
    if (!split) {
        const Json document = json::parse(bytes);
        const json::ObjectReader reader(document);
        Envelope envelope;
        envelope.version = reader.required<qint64>("version");
        envelope.sessions = reader.required<std::vector<AIOpsConversationSession>>("sessions");
        return envelope;
    }

    const json::ObjectReader reader(*skeleton);
    Envelope envelope;
    envelope.version = reader.required<qint64>("version");
    reader.required<std::vector<AIOpsConversationSession>>("sessions");

    // Parsing and decoding dominate opening a large history; the sessions
    // are independent, so they are read side by side and the first failure
    // in file order is reported.
    const size_t count = split->sessions.size();
    // Both vectors get their full size up front, and each call writes only to the slots of its own
    // index, so the workers need no lock.
    std::vector<std::optional<AIOpsConversationSession>> decoded(count);
    std::vector<std::exception_ptr> failures(count);
    const auto decodeOne = [&](size_t index) {
        // Exceptions are stored instead of leaving the worker, so one bad session does not stop
        // the others and the choice of which error to report is made afterwards.
        try {
            const std::string path = json::indexPath("sessions", index);
            const Json element = json::parse(split->sessions[index]);
            decoded[index] = json::decode<AIOpsConversationSession>(element, path);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    // Up to three sessions are decoded on the calling thread, without touching the pool.
    if (count < 4) {
        for (size_t index = 0; index < count; ++index)
            decodeOne(index);
    } else {
        std::vector<size_t> indices(count);
        std::iota(indices.begin(), indices.end(), size_t(0));
        // Returns only when every index is done, which the lambda's references to local variables
        // depend on.
        QtConcurrent::blockingMap(historyDecodePool(), indices, decodeOne);
    }
    envelope.sessions.reserve(count);
    for (size_t index = 0; index < count; ++index) {
        // Going in index order makes the reported error independent of thread timing: if sessions
        // 2 and 5 fail, it is the one of 2. Past this test the slot holds a value, so it can be
        // dereferenced.
        if (failures[index])
            std::rethrow_exception(failures[index]);
        envelope.sessions.push_back(std::move(*decoded[index]));
    }
    return envelope;
}

// The default archive directory is derived from filePath_, so filePath_ has to be declared before
// taskArchive_ in the class. A given archive is used as it is, whatever the file path.
AIOpsConversationRepository::AIOpsConversationRepository(std::optional<QString> filePath,
                                                         std::shared_ptr<AIOpsTaskArchiveRepository> taskArchive)
    : filePath_(filePath ? std::move(*filePath) : defaultFilePath()),
      taskArchive_(taskArchive ? std::move(taskArchive)
                               : std::make_shared<AIOpsTaskArchiveRepository>(taskArchiveDirectory(filePath_)))
{
}

AIOpsConversationRepository::~AIOpsConversationRepository() = default;

bool AIOpsConversationRepository::blocked() const
{
    const std::lock_guard lock(mutex_);
    return blocked_;
}

std::vector<AIOpsConversationSession> AIOpsConversationRepository::load()
{
    const std::lock_guard lock(mutex_);
    return loadLocked();
}

// Every failure in here, including the refusals, ends in the catch, which sets blocked_ before
// passing the error on. Loading itself does not look at blocked_, so it can be tried again.
std::vector<AIOpsConversationSession> AIOpsConversationRepository::loadLocked()
{
    try {
        const auto bytes = readBoundedFile(filePath_);
        // No bytes means an empty history, not an error, and leaves blocked_ alone.
        if (!bytes)
            return {};
        Envelope envelope = decodeHistory(*bytes);
        if (envelope.version != currentVersion || envelope.sessions.size() > maximumSessions)
            refuse();
        std::set<QUuid> ids;
        for (const auto& session : envelope.sessions) {
            if (!ids.insert(session.id).second)
                refuse();
        }
        validateTasksLocked(envelope.sessions);
        // An archive is verified once per session id for the life of this object. The id is
        // recorded only after verify has returned, so a failed check is repeated at the next load.
        for (const auto& session : envelope.sessions) {
            if (validatedTaskArchives_.contains(session.id))
                continue;
            taskArchive_->verify(session.id);
            validatedTaskArchives_.insert(session.id);
        }
        return std::move(envelope.sessions);
    } catch (...) {
        blocked_ = true;
        throw;
    }
}

void AIOpsConversationRepository::validateTasks(const std::vector<AIOpsConversationSession>& sessions)
{
    const std::lock_guard lock(mutex_);
    validateTasksLocked(sessions);
}

void AIOpsConversationRepository::validateTasksLocked(const std::vector<AIOpsConversationSession>& sessions)
{
    // Shared by all the sessions, so a task id may occur once in the whole history, not once per
    // session. Each task must also name the session that holds it.
    std::set<QUuid> seen;
    for (const auto& session : sessions) {
        if (!session.tasks)
            continue;
        for (const auto& task : *session.tasks) {
            if (task.sessionID != session.id || !seen.insert(task.id).second)
                refuse();
            taskArchive_->checkTask(task);
        }
    }
}

// Returns the sessions as written, which can differ from those passed in because they have been
// sanitized.
std::vector<AIOpsConversationSession> AIOpsConversationRepository::save(
    const std::vector<AIOpsConversationSession>& sessions, const AIDataRedactor& redactor)
{
    const std::lock_guard lock(mutex_);
    if (blocked_ || sessions.size() > maximumSessions)
        refuse();
    // Checks the new sessions before any file is read. A refusal at this point concerns the
    // argument and does not set blocked_.
    validateTasksLocked(sessions);
    // The result is dropped; the call is made for its checks. If the present file cannot be read
    // or fails validation, this throws and the file is not overwritten.
    loadLocked();
    for (const auto& session : sessions) {
        try {
            // Every session's manifest has to be readable before sanitizing starts to hand tasks
            // to the archive. A failure also blocks the archive itself.
            taskArchive_->manifest(session.id);
        } catch (...) {
            taskArchive_->setBlocked(true);
            throw;
        }
    }
    std::vector<AIOpsConversationSession> sanitized;
    sanitized.reserve(sessions.size());
    for (const auto& session : sessions)
        sanitized.push_back(sanitizeLocked(session, redactor));
    // Comes after sanitizing, so tasks are in the archive before the history that may no longer
    // hold them is written. If the write fails, a task can be in both places, which archivedTasks
    // allows for.
    writeFileAtomically(encodeHistory(sanitized), filePath_);
    return sanitized;
}

AIOpsConversationSession AIOpsConversationRepository::sanitize(const AIOpsConversationSession& session,
                                                               const AIDataRedactor& redactor)
{
    const std::lock_guard lock(mutex_);
    return sanitizeLocked(session, redactor);
}

// Not a pure conversion: tasks passed to the callback are added to the archive, also when called
// through sanitize, which writes no history. The callback's id is not needed, as archive takes the
// task alone.
AIOpsConversationSession AIOpsConversationRepository::sanitizeLocked(const AIOpsConversationSession& session,
                                                                     const AIDataRedactor& redactor)
{
    auto& archive = *taskArchive_;
    return sanitizeAIOpsConversation(session, redactor,
                                     [&archive](const AIOpsTask& task, const QUuid&) { archive.archive(task); });
}

std::vector<AIOpsTask> AIOpsConversationRepository::archivedTasks(
    const QUuid& sessionID, qint64 offset, qint64 limit, const std::optional<std::vector<AIOpsTask>>& inMemoryTasks)
{
    // Checked before the lock and before any file access; limits from 1 to maximumPageLimit are
    // accepted.
    if (offset < 0 || limit < 1 || limit > maximumPageLimit)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
    const std::lock_guard lock(mutex_);

    std::vector<AIOpsTask> memory;
    // A list that is present but empty still counts as given, so the history file is then not
    // read.
    if (inMemoryTasks) {
        memory = *inMemoryTasks;
    } else {
        for (auto& session : loadLocked()) {
            if (session.id == sessionID && session.tasks) {
                memory = std::move(*session.tasks);
                break;
            }
        }
    }

    std::vector<AIOpsTask> page;
    std::set<QUuid> memoryIDs;
    for (const auto& task : memory)
        memoryIDs.insert(task.id);
    const auto size = static_cast<qint64>(memory.size());
    // Walks the in-memory tasks from last to first. With 5 tasks, offset 1 and limit 2 it takes
    // indices 3 and 2. An offset of 5 or more starts below zero and takes none.
    for (qint64 index = size - 1 - offset; index >= 0 && static_cast<qint64>(page.size()) < limit; --index)
        page.push_back(memory[static_cast<size_t>(index)]);

    if (static_cast<qint64>(page.size()) < limit) {
        // The part of the offset that the in-memory tasks did not use up: with 3 of them and
        // offset 5, two archived tasks are skipped.
        qint64 archiveOffset = std::max<qint64>(offset - size, 0);
        qint64 position = 0;
        while (static_cast<qint64>(page.size()) < limit) {
            const auto batch = taskArchive_->tasks(sessionID, position, AIOpsTaskArchiveRepository::maximumLimit);
            if (batch.empty())
                break;
            // Advances by the raw batch size, duplicates included, because position counts archive
            // entries, while archiveOffset counts only those that would be shown.
            position += static_cast<qint64>(batch.size());
            for (const auto& task : batch) {
                // A task that is also in memory belongs to that part of the listing. It is passed
                // over before the offset is counted down, so it neither appears twice nor shifts
                // later pages.
                if (memoryIDs.contains(task.id))
                    continue;
                if (archiveOffset > 0) {
                    --archiveOffset;
                    continue;
                }
                page.push_back(task);
                if (static_cast<qint64>(page.size()) >= limit)
                    break;
            }
        }
    }
    return page;
}

} // namespace tw
