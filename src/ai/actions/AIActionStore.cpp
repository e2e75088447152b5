/*
 * Turns the actions file and its history pages into an in-memory state and writes that state back.
 * The file work is done by free functions on a plain AIActionStoreState, so the same load, page
 * and save steps serve start(), which has no store yet, and the store's own methods. Those
 * functions only throw: start() turns an exception into a blocked state, while the methods block
 * the store and rethrow. committedData ties one save to the next, since a load or a successful
 * save sets it and the following save compares the file with it.
 */
#include "ai/actions/AIActionStore.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QSet>

#include <algorithm>

namespace tw {

QString AIActionRepositoryError::userMessage() const
{
    // The limit is written out in this text, so it has to change together with
    // kMaximumActiveRecords.
    return localized("活动操作已达到256条上限。请处理待批准操作或只读复核结果未知的操作后重试；历史记录不占此上限。");
}

namespace {

constexpr const char* kReadFailedMessage = TW_TEXT("操作记录读取失败，原文件已保留");
constexpr const char* kSaveFailedMessage = TW_TEXT("操作记录保存失败，执行已阻止");
constexpr const char* kHistoryFailedMessage = TW_TEXT("操作历史读取失败，原文件已保留");

[[noreturn]] void invalid()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

// Built once, in the language current when the error happens, and kept as finished text: a later
// language switch does not change a stored lastError. A code such as zh-Hans gets the full-width
// colon through its prefix.
QString lastErrorText(const char* message, const std::exception& error)
{
    const QString language = currentAppLanguageCode();
    const bool wide = language.startsWith(QLatin1String("zh")) || language == QLatin1String("ja");
    return localized(message) + (wide ? QStringLiteral("\uFF1A") : QStringLiteral(": ")) + userMessageOf(error);
}

// The archive id is part of the name, so a state with a fresh id neither reads nor replaces the
// pages of another archive in the same folder.
QString pageURL(const AIActionStoreState& state, qint64 page)
{
    const QString folder = QFileInfo(state.fileURL).path();
    return folder + QStringLiteral("/actions-history-") + uuidText(state.archiveID) + u'-' + QString::number(page)
        + QStringLiteral(".json");
}

bool allSettled(const std::vector<AIActionRecord>& records)
{
    return std::all_of(records.begin(), records.end(), [](const AIActionRecord& r) { return isSettled(r.state); });
}

// Adds the ids of `records` to `seen`; false when one was there already.
bool addDistinct(QSet<QUuid>& seen, const std::vector<AIActionRecord>& records)
{
    for (const AIActionRecord& record : records) {
        if (seen.contains(record.id()))
            return false;
        seen.insert(record.id());
    }
    return true;
}

// One history page, read and checked; throws without blocking.
std::vector<AIActionRecord> readPage(const AIActionStoreState& state, qint64 page)
{
    const auto bytes = readBoundedFile(pageURL(state, page));
    if (!bytes)
        invalid();
    const Json document = json::parse(*bytes);
    const json::ObjectReader reader(document);
    const int version = reader.required<int>("version");
    auto records = reader.required<std::vector<AIActionRecord>>("records");
    // A page must hold exactly kPageSize records because listHistory finds a record by dividing
    // its offset by that size; a shorter page would shift the position of every older record.
    if (version != 1 || records.size() != static_cast<size_t>(AIActionStore::kPageSize) || !allSettled(records))
        invalid();
    QSet<QUuid> seen;
    if (!addDistinct(seen, records))
        invalid();
    return records;
}

struct LoadedFile {
    int version = 0;
};

// Steps of the load: reads and checks the actions file and every page,
// filling `state`. Throws on the first problem; records read before a later
// check failed stay in `state`.
std::optional<LoadedFile> load(AIActionStoreState& state)
{
    const auto bytes = readBoundedFile(state.fileURL);
    if (!bytes)
        return std::nullopt;
    const Json document = json::parse(*bytes);
    const json::ObjectReader reader(document);
    const int version = reader.required<int>("version");
    auto records = reader.required<std::vector<AIActionRecord>>("records");
    if (version != 2 && version != 3)
        invalid();
    QSet<QUuid> seen;
    // The set begins with the active ids and is carried on through the tail and all pages below,
    // so an id that is active and also stands in page 0 fails the load.
    if (records.size() > static_cast<size_t>(AIActionStore::kMaximumActiveRecords) || !addDistinct(seen, records))
        invalid();
    state.activeRecords = std::move(records);
    state.committedData = *bytes;
    // A version 2 file may still hold settled records among the active ones. They stay there for
    // now; the save that start() makes next sorts them out, under the new archive id and from page
    // 0.
    if (version == 2)
        return LoadedFile{version};

    // Version 3: the archive fields are required and checked.
    const auto archiveID = reader.optional<QUuid>("archiveID");
    const auto pageCount = reader.optional<qint64>("pageCount");
    auto tail = reader.optional<std::vector<AIActionRecord>>("historyTail");
    // A save leaves at most three records in the tail, so four or more is refused. At the page
    // limit of 2^61 - 1, four records a page make 2^63 - 4, so record offsets still fit a qint64.
    if (!archiveID || !pageCount || *pageCount < 0 || *pageCount > AIActionStore::kMaximumPageCount || !tail
        || tail->size() >= static_cast<size_t>(AIActionStore::kPageSize) || !allSettled(*tail))
        invalid();
    for (const AIActionRecord& record : state.activeRecords) {
        if (isSettled(record.state))
            invalid();
    }
    state.archiveID = *archiveID;
    state.pageCount = *pageCount;
    state.historyTail = std::move(*tail);
    if (!addDistinct(seen, state.historyTail))
        invalid();
    for (qint64 page = 0; page < state.pageCount; ++page) {
        if (!addDistinct(seen, readPage(state, page)))
            invalid();
    }
    return LoadedFile{version};
}

Json recordsJson(const std::vector<AIActionRecord>& records)
{
    return json::encode(records);
}

// The save's steps on `state`; throws without blocking. The caller puts the
// lists back on failure.
void saveState(AIActionStoreState& state)
{
    if (state.blocked)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    // The file must still hold what this store last read or wrote.
    const auto onDisk = readBoundedFile(state.fileURL);
    // Two absent sides count as equal, which is how the first save creates the file. A file that
    // has appeared or vanished since then fails here, before anything is written.
    if (onDisk.has_value() != state.committedData.has_value() || (onDisk && *onDisk != *state.committedData))
        invalid();

    std::vector<AIActionRecord> settled;
    std::vector<AIActionRecord> active;
    for (AIActionRecord& record : state.activeRecords)
        (isSettled(record.state) ? settled : active).push_back(std::move(record));
    state.activeRecords = std::move(active);
    // Copied rather than moved, because the same records go to recentHistory further down, once
    // the write has succeeded.
    state.historyTail.insert(state.historyTail.end(), settled.begin(), settled.end());

    // With three records in the tail and two newly settled, the oldest four become one page and
    // one record stays. Several pages can result from one save, for instance when an old file is
    // converted.
    while (state.historyTail.size() >= static_cast<size_t>(AIActionStore::kPageSize)) {
        const std::vector<AIActionRecord> page(state.historyTail.begin(),
                                               state.historyTail.begin() + AIActionStore::kPageSize);
        Json document = Json::object();
        document["version"] = 1;
        document["records"] = recordsJson(page);
        writeFileAtomically(json::serialize(document), pageURL(state, state.pageCount));
        state.historyTail.erase(state.historyTail.begin(), state.historyTail.begin() + AIActionStore::kPageSize);
        ++state.pageCount;
    }

    Json envelope = Json::object();
    envelope["version"] = AIActionStore::kCurrentVersion;
    envelope["records"] = recordsJson(state.activeRecords);
    envelope["archiveID"] = json::encode(state.archiveID);
    envelope["pageCount"] = state.pageCount;
    envelope["historyTail"] = recordsJson(state.historyTail);
    const QByteArray bytes = json::serialize(envelope);
    // Written after the pages, since only the pageCount in this file makes a page part of the
    // history. If this write fails, the file on disk still has the old count and tail, so the next
    // load reads a consistent set and ignores the extra page.
    writeFileAtomically(bytes, state.fileURL);

    state.committedData = bytes;
    state.recentHistory.insert(state.recentHistory.end(), std::make_move_iterator(settled.begin()),
                               std::make_move_iterator(settled.end()));
    // Records are appended oldest first, so the surplus is cut from the front: of 258 records the
    // two oldest go.
    if (state.recentHistory.size() > static_cast<size_t>(AIActionStore::kRecentHistoryLimit))
        state.recentHistory.erase(state.recentHistory.begin(),
                                  state.recentHistory.end() - AIActionStore::kRecentHistoryLimit);
}

// The history newest first from `offset`, at most `limit` records; pages
// are read only as far as needed, each through `readPageOf`.
template <class PageReader>
std::vector<AIActionRecord> listHistory(const AIActionStoreState& state, qint64 offset, qint64 limit,
                                        PageReader&& readPageOf)
{
    if (offset < 0 || limit < 1 || limit > AIActionStore::kRecentHistoryLimit)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
    std::vector<AIActionRecord> out;
    const auto tailCount = static_cast<qint64>(state.historyTail.size());
    // An offset beyond the tail makes i negative at once, so the loop adds nothing and the search
    // starts in the pages.
    for (qint64 i = tailCount - 1 - offset; i >= 0 && static_cast<qint64>(out.size()) < limit; --i)
        out.push_back(state.historyTail[static_cast<size_t>(i)]);
    // What is left of the offset after the tail picks the page and the records to skip in it. With
    // a tail of 3, two pages and offset 5, pageOffset is 2: reading starts at page 1 and skips its
    // two newest records. An offset past the end gives a negative page and an empty result.
    const qint64 pageOffset = std::max<qint64>(offset - tailCount, 0);
    qint64 page = state.pageCount - 1 - pageOffset / AIActionStore::kPageSize;
    qint64 skip = pageOffset % AIActionStore::kPageSize;
    // The skip applies to the first page only; each older page is read from its newest record.
    for (; page >= 0 && static_cast<qint64>(out.size()) < limit; --page, skip = 0) {
        const std::vector<AIActionRecord> records = readPageOf(page);
        for (auto it = records.rbegin() + skip; it != records.rend() && static_cast<qint64>(out.size()) < limit; ++it)
            out.push_back(*it);
    }
    return out;
}

} // namespace

QString AIActionStore::defaultFileURL()
{
    return aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/actions.json"));
}

AIActionStoreState AIActionStore::start(const QString& fileURL)
{
    AIActionStoreState state;
    state.fileURL = fileURL;
    // Kept when there is no file or a version 2 file; a version 3 file replaces it with its own
    // id.
    state.archiveID = makeUuid();
    const auto blockWith = [&state](const std::exception& error) {
        state.blocked = true;
        state.lastError = lastErrorText(kReadFailedMessage, error);
    };
    try {
        const auto loaded = load(state);
        bool repaired = false;
        for (AIActionRecord& record : state.activeRecords) {
            // A command interrupted by the end of the program may or may not have run, so it is
            // neither failed nor finished. A pending record expires here even if its expiresAt is
            // still ahead: no approval carries over a restart.
            if (isInFlight(record.state)) {
                record.state = AIActionState::outcomeUnknown;
                repaired = true;
            } else if (isPending(record.state)) {
                record.state = AIActionState::expired;
                repaired = true;
            }
        }
        // A missing file needs no repair and has no version, so nothing is written until the first
        // commit.
        if (repaired || (loaded && loaded->version == 2))
            saveState(state);
        // This replaces whatever saveState put into recentHistory. The list comes newest first and
        // is reversed, because later saves append at the end.
        auto recent = listHistory(state, 0, kRecentHistoryLimit,
                                  [&state](qint64 page) { return readPage(state, page); });
        std::reverse(recent.begin(), recent.end());
        state.recentHistory = std::move(recent);
    } catch (const std::exception& error) {
        blockWith(error);
    }
    return state;
}

AIActionStore::~AIActionStore() = default;

AIActionStore::AIActionStore(const QString& fileURL) : AIActionStore(start(fileURL)) {}

// A blocked state is adopted without any callback, as none can be set yet; the owner has to ask
// blocked().
AIActionStore::AIActionStore(AIActionStoreState state) : state_(std::move(state)), ready_(true) {}

void AIActionStore::loadInBackground(std::function<void()> onReady)
{
    // A call on a ready store or during a running load does nothing, and its onReady is dropped
    // without being called.
    if (ready_ || loadContext_)
        return;
    // The watcher lives on the calling thread and goes with the store: its
    // finished signal is queued to that thread, and a watcher destroyed
    // first (the store gone) is disconnected from the future under the
    // future's own lock, so a start-up that ends later reports to no one.
    auto* watcher = new QFutureWatcher<AIActionStoreState>();
    loadContext_.reset(watcher);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [this, watcher, onReady = std::move(onReady)] {
                         // Released before the store hears anything, so that
                         // onReady may destroy the store.
                         loadContext_.release();
                         // The watcher is still emitting the signal that runs this lambda, and the
                         // lambda belongs to its connection, so it may only be deleted later.
                         watcher->deleteLater();
                         // Adopting comes first, so onReady finds a ready store. For a blocked
                         // result, onBlocked runs before onReady.
                         adopt(watcher->future().takeResult());
                         if (onReady)
                             onReady();
                     });
    // Set after the connection is made, so the finished signal cannot be missed. The worker gets
    // its own copy of the path and never touches the store.
    watcher->setFuture(
        QtConcurrent::run(workerPool(), [fileURL = state_.fileURL] { return AIActionStore::start(fileURL); }));
}

AIActionStore::AIActionStore(Loading, const QString& fileURL)
{
    state_.fileURL = fileURL;
    state_.archiveID = makeUuid();
}

void AIActionStore::adopt(AIActionStoreState state)
{
    if (ready_)
        return;
    state_ = std::move(state);
    ready_ = true;
    if (state_.blocked && onBlocked_)
        onBlocked_();
}

void AIActionStore::commit(const std::function<void(std::vector<AIActionRecord>&)>& mutation)
{
    if (!ready_)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    // Copies of all that saveState changes before its last write. committedData needs none, as it
    // is set only after that write succeeds.
    auto active = state_.activeRecords;
    auto tail = state_.historyTail;
    auto recent = state_.recentHistory;
    const qint64 pages = state_.pageCount;
    try {
        // An exception from the mutation or the capacity check restores the lists but leaves the
        // store usable; only a failing save() blocks it. Records the mutation has settled do not
        // count, so 256 unsettled and one settled pass.
        mutation(state_.activeRecords);
        // A file with more active records than a load accepts is never
        // written: the next start would refuse it.
        const auto unsettled = std::count_if(state_.activeRecords.begin(), state_.activeRecords.end(),
                                             [](const AIActionRecord& r) { return !isSettled(r.state); });
        if (unsettled > kMaximumActiveRecords)
            throw AIActionRepositoryError(AIActionRepositoryError::Case::activeCapacity);
        save();
    } catch (...) {
        state_.activeRecords = std::move(active);
        state_.historyTail = std::move(tail);
        state_.recentHistory = std::move(recent);
        state_.pageCount = pages;
        throw;
    }
}

void AIActionStore::save()
{
    if (!ready_)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    try {
        saveState(state_);
    } catch (const std::exception& error) {
        // onBlocked runs inside this call, before commit() has put the lists back, so the callback
        // must not rely on the records. On a store already blocked, the refusal still replaces
        // lastError.
        block(kSaveFailedMessage, error);
        throw;
    }
}

std::vector<AIActionRecord> AIActionStore::loadHistory(qint64 offset, qint64 limit)
{
    if (!ready_)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    // Reading goes through loadHistoryPage, so a bad page blocks the store; bad arguments throw
    // before any page is read.
    return listHistory(state_, offset, limit, [this](qint64 page) { return loadHistoryPage(page); });
}

std::vector<AIActionRecord> AIActionStore::loadHistoryPage(qint64 page)
{
    try {
        return readPage(state_, page);
    } catch (const std::exception& error) {
        block(kHistoryFailedMessage, error);
        throw;
    }
}

QString AIActionStore::historyPageURL(qint64 page) const
{
    return pageURL(state_, page);
}

void AIActionStore::block(const char* message, const std::exception& error)
{
    // A repeated failure updates the message but does not call onBlocked again.
    const bool wasBlocked = state_.blocked;
    state_.blocked = true;
    state_.lastError = lastErrorText(message, error);
    if (!wasBlocked && onBlocked_)
        onBlocked_();
}

} // namespace tw
