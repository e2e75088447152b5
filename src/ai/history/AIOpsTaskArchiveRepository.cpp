/*
 * Archives tasks per session and reads them back by ordinal. A lookup takes three steps:
 * manifest() tells how many tasks there are, idAt() finds the id in a page or in the tail, and
 * checkedRecord() opens that task's file and confirms that it belongs at that position. tasks(),
 * verify() and archive() wrap private workers and set blocked_ when one throws; each worker begins
 * with manifest(), which tests the flag and so stops later calls. The flag lives in this object
 * and is not written to disk.
 */
#include "ai/history/AIOpsTaskArchiveRepository.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <QFileInfo>

#include <algorithm>
#include <unordered_set>

namespace tw {

namespace {

using ScopeCase = AIDeviceScopeError::Case;

// Keeps Manifest::total() within 64 bits: with at most 2^56 - 1 pages of 128 and a tail of 127,
// the total is 2^63 - 1, the largest value that fits.
constexpr std::int64_t kPagesBound = std::int64_t(1) << 56;

[[noreturn]] void fail(ScopeCase c)
{
    throw AIDeviceScopeError(c);
}

// A default-made record has version 0, which both agrees() and checkedRecord() refuse.
struct StoredRecord {
    int version = 0;
    std::int64_t ordinal = 0;
    AIOpsTask task;
};

struct StoredPage {
    int version = 0;
    std::vector<QUuid> ids;
};

// insert reports false for an id already seen, so the scan stops at the first duplicate; an empty
// list counts as distinct.
bool distinct(const std::vector<QUuid>& ids)
{
    std::unordered_set<QUuid> seen;
    return std::all_of(ids.begin(), ids.end(), [&](const QUuid& id) { return seen.insert(id).second; });
}

// Prefers the original scope, so a task whose current scope changed after that was set still
// matches its archived copy. The reference points into `task` and is valid only as long as it is.
const std::vector<AIOpsTaskScope>& effectiveScope(const AIOpsTask& task)
{
    return task.originalScope ? *task.originalScope : task.scope;
}

// Whether a stored record is the archived copy of `task`: same identity,
// session and turn, a sane ordinal, and the same effective scope (the rest
// of the task may have changed since).
bool agrees(const StoredRecord& record, const AIOpsTask& task)
{
    return record.version == 1 && record.task.id == task.id && record.task.sessionID == task.sessionID
        && record.task.turnID == task.turnID && record.ordinal >= 0 && effectiveScope(record.task) == effectiveScope(task);
}

// The keys must stay the same as those the StoredRecord codec reads below, or new records could
// not be read back.
QByteArray encodedRecord(std::int64_t ordinal, const AIOpsTask& task)
{
    return json::serialize(json::ObjectWriter().set("version", 1).set("ordinal", ordinal).set("task", task).take());
}

} // namespace

namespace json {

// These specialisations must come before the first decodeBytes or encodeBytes call on their types.
// The key names are the file format: renaming one makes existing archives unreadable.
template <>
struct Codec<AIOpsTaskArchiveRepository::Manifest> : RecordCodec<AIOpsTaskArchiveRepository::Manifest> {
    static auto fields()
    {
        using M = AIOpsTaskArchiveRepository::Manifest;
        return std::tuple{field("version", &M::version), field("pages", &M::pages), field("tail", &M::tail)};
    }
};

template <>
struct Codec<StoredPage> : RecordCodec<StoredPage> {
    static auto fields() { return std::tuple{field("version", &StoredPage::version), field("ids", &StoredPage::ids)}; }
};

template <>
struct Codec<StoredRecord> : RecordCodec<StoredRecord> {
    static auto fields()
    {
        return std::tuple{field("version", &StoredRecord::version), field("ordinal", &StoredRecord::ordinal),
                          field("task", &StoredRecord::task)};
    }
};

} // namespace json

AIOpsTaskArchiveRepository::AIOpsTaskArchiveRepository(const QString& directory) : directory_(directory) {}

QString AIOpsTaskArchiveRepository::directoryForHistoryFile(const QString& historyFile)
{
    const QFileInfo history(historyFile);
    // completeBaseName removes only the last extension, so "a.b.json" gives "a.b-task-audit-v1".
    return history.path() + u'/' + history.completeBaseName() + QStringLiteral("-task-audit-v1");
}

QString AIOpsTaskArchiveRepository::taskFileName(const QUuid& task)
{
    return QStringLiteral("task-") + uuidText(task) + QStringLiteral(".json");
}

QString AIOpsTaskArchiveRepository::manifestFileName(const QUuid& session)
{
    return QStringLiteral("session-") + uuidText(session) + QStringLiteral(".json");
}

QString AIOpsTaskArchiveRepository::pageFileName(const QUuid& session, std::int64_t index)
{
    return QStringLiteral("session-") + uuidText(session) + QStringLiteral("-page-") + QString::number(index)
        + QStringLiteral(".json");
}

QString AIOpsTaskArchiveRepository::pathOf(const QString& name) const
{
    return directory_ + u'/' + name;
}

AIOpsTaskArchiveRepository::Manifest AIOpsTaskArchiveRepository::manifest(const QUuid& session) const
{
    // The gate for listing, verifying and appending, which all read the manifest before anything
    // else.
    if (blocked_)
        fail(ScopeCase::revoked);
    const auto bytes = readBoundedFile(pathOf(manifestFileName(session)));
    if (!bytes)
        return Manifest{};
    Manifest manifest = json::decodeBytes<Manifest>(*bytes);
    // A tail of 128 is refused because append() turns a full tail into a page before it saves the
    // manifest.
    if (manifest.version != 1 || manifest.pages < 0 || manifest.pages >= kPagesBound
        || manifest.tail.size() >= size_t(pageSize) || !distinct(manifest.tail))
        fail(ScopeCase::invalidSelection);
    return manifest;
}

std::vector<QUuid> AIOpsTaskArchiveRepository::page(const QUuid& session, std::int64_t index) const
{
    const auto bytes = readBoundedFile(pathOf(pageFileName(session, index)));
    // A missing page is a fault, not an empty one: the manifest counted it as written.
    if (!bytes)
        fail(ScopeCase::invalidSelection);
    StoredPage page = json::decodeBytes<StoredPage>(*bytes);
    // The exact size is what lets idAt() index the result without a range check.
    if (page.version != 1 || page.ids.size() != size_t(pageSize) || !distinct(page.ids))
        fail(ScopeCase::invalidSelection);
    // The explicit move is needed because a member of a local object is otherwise copied on
    // return.
    return std::move(page.ids);
}

// Expects an ordinal from 0 to below the manifest's total. With 2 pages, ordinal 300 gives index 2
// and entry 44; page 2 is not written yet, so the id is the tail's entry 44. Pages are not kept,
// so each lookup in a full page reads that page again.
QUuid AIOpsTaskArchiveRepository::idAt(const QUuid& session, const Manifest& manifest, std::int64_t ordinal) const
{
    const std::int64_t index = ordinal / pageSize;
    const auto entry = size_t(ordinal % pageSize);
    if (index < manifest.pages)
        return page(session, index)[entry];
    return manifest.tail.at(entry);
}

AIOpsTask AIOpsTaskArchiveRepository::checkedRecord(const QUuid& session, std::int64_t ordinal, const QUuid& id) const
{
    const auto bytes = readBoundedFile(pathOf(taskFileName(id)));
    if (!bytes)
        fail(ScopeCase::invalidSelection);
    StoredRecord record = json::decodeBytes<StoredRecord>(*bytes);
    // Comparing the ordinal also catches an id listed in two pages, which distinct() cannot see: a
    // record carries one ordinal and can match only one position.
    if (record.version != 1 || record.task.id != id || record.task.sessionID != session || record.ordinal != ordinal)
        fail(ScopeCase::invalidSelection);
    return std::move(record.task);
}

std::vector<AIOpsTask> AIOpsTaskArchiveRepository::tasks(const QUuid& session, std::int64_t offset, int limit)
{
    // Checked outside the try, so a caller's bad argument does not block the archive.
    if (offset < 0 || limit < 1 || limit > maximumLimit)
        fail(ScopeCase::invalidCursor);
    try {
        return readTasks(session, offset, limit);
    } catch (...) {
        blocked_ = true;
        throw;
    }
}

std::vector<AIOpsTask> AIOpsTaskArchiveRepository::readTasks(const QUuid& session, std::int64_t offset,
                                                             int limit) const
{
    const Manifest current = manifest(session);
    // Counts what is left after skipping the newest `offset` tasks. With a total of 300, an offset
    // of 10 and a limit of 20, 290 remain and ordinals 289 down to 270 are returned. An offset at
    // or past the total gives an empty list.
    const std::int64_t remaining = current.total() - offset;
    std::vector<AIOpsTask> result;
    if (remaining <= 0)
        return result;
    const std::int64_t count = std::min<std::int64_t>(remaining, limit);
    result.reserve(size_t(count));
    for (std::int64_t ordinal = remaining - 1; ordinal >= remaining - count; --ordinal)
        result.push_back(checkedRecord(session, ordinal, idAt(session, current, ordinal)));
    return result;
}

void AIOpsTaskArchiveRepository::verify(const QUuid& session)
{
    try {
        verifyAll(session);
    } catch (...) {
        blocked_ = true;
        throw;
    }
}

void AIOpsTaskArchiveRepository::verifyAll(const QUuid& session) const
{
    const Manifest current = manifest(session);
    const std::int64_t total = current.total();
    // The tasks themselves are dropped; a bad page or record shows itself by throwing.
    for (std::int64_t ordinal = 0; ordinal < total; ++ordinal)
        checkedRecord(session, ordinal, idAt(session, current, ordinal));
}

void AIOpsTaskArchiveRepository::checkTask(const AIOpsTask& task) const
{
    // Tested here because this method never calls manifest(). For the same reason it also compares
    // against a record that the manifest does not count yet.
    if (blocked_)
        fail(ScopeCase::revoked);
    const auto bytes = readBoundedFile(pathOf(taskFileName(task.id)));
    if (!bytes)
        return;
    if (!agrees(json::decodeBytes<StoredRecord>(*bytes), task))
        fail(ScopeCase::invalidSelection);
}

void AIOpsTaskArchiveRepository::archive(const AIOpsTask& task)
{
    try {
        append(task);
    } catch (...) {
        blocked_ = true;
        throw;
    }
}

void AIOpsTaskArchiveRepository::append(const AIOpsTask& task)
{
    const QUuid& session = task.sessionID;
    Manifest current = manifest(session);
    const std::int64_t total = current.total();
    const QString manifestPath = pathOf(manifestFileName(session));
    // Empty when the session has no manifest yet; the comparison before the final write then
    // expects the file to be still absent.
    const std::optional<QByteArray> snapshot = readBoundedFile(manifestPath);

    const QString recordPath = pathOf(taskFileName(task.id));
    if (const auto bytes = readBoundedFile(recordPath)) {
        const StoredRecord stored = json::decodeBytes<StoredRecord>(*bytes);
        if (!agrees(stored, task))
            fail(ScopeCase::invalidSelection);
        // The task is already counted. Its id must be found at the stored position, and a rewrite
        // keeps that ordinal, so neither manifest nor pages change.
        if (stored.ordinal < total) {
            if (idAt(session, current, stored.ordinal) != task.id)
                fail(ScopeCase::invalidSelection);
            if (stored.task != task)
                writeFileAtomically(encodedRecord(stored.ordinal, task), recordPath);
            return;
        }
        // A record beyond the next free position would leave a gap: with a total of 5, a stored
        // ordinal of 5 is completed below, while 7 is refused.
        if (stored.ordinal > total)
            fail(ScopeCase::invalidSelection);
        // ordinal == total: an earlier append stopped after its record;
        // finish it.
    }

    // Written before the manifest, so the manifest never counts a task whose record is absent.
    // When an interrupted append is finished, this replaces the record with the task's present
    // state under the same ordinal.
    writeFileAtomically(encodedRecord(total, task), recordPath);
    current.tail.push_back(task.id);
    // With 2 pages and 127 ids in the tail, the new id makes 128: page 2 is written, pages becomes
    // 3 and the tail is emptied. The total moves from 383 to 384, as for any other append.
    if (current.tail.size() == size_t(pageSize)) {
        Json ids = Json::array();
        for (const QUuid& id : current.tail)
            ids.push_back(uuidText(id).toStdString());
        const QByteArray page = json::serialize(json::ObjectWriter().set("version", 1).setJson("ids", ids).take());
        // The page count before the increment is the index of the new page, and the page must be
        // on disk before a manifest counts it.
        writeFileAtomically(page, pathOf(pageFileName(session, current.pages)));
        ++current.pages;
        current.tail.clear();
    }

    // Compared as late as possible, just before the replacement. On a mismatch the record, and
    // perhaps a page, are already written but remain uncounted.
    if (readBoundedFile(manifestPath) != snapshot)
        fail(ScopeCase::revoked);
    // This last write completes the append: until it succeeds, readers still see the old total.
    writeFileAtomically(json::encodeBytes(current), manifestPath);
}

} // namespace tw
