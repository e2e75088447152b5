/*
 * Reads the replica's status, entries and unresolved conflicts into one snapshot and refuses it if
 * the status moved in between. snapshot() spreads the read over many steps on the replica's thread
 * and runs the owner's check after each, while snapshotWithPayload() does it in a single step and
 * can add one payload. Both page through the store with a cursor and pass each item through
 * measureAndAppend, which encodes it as its mirror record solely to count bytes against the list's
 * budget.
 */
#include "cloud/data/DesktopCloudRuntimeMetadata.h"

#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/data/CloudMetadataJSON.h"

#include <utility>

namespace tw {

using namespace cloudmetadata;

DesktopCloudRuntimeMetadata::Entry DesktopCloudRuntimeMetadata::Entry::of(const CloudReplicaEntry& entry)
{
    return Entry{entry.kind, entry.id, entry.localVersion, entry.serverRevision, entry.hasLocalEdit, entry.isDeleted};
}

QByteArray DesktopCloudRuntimeMetadata::Entry::encoded() const
{
    return entryMetadata(CloudReplicaEntry{kind, id, serverRevision, localVersion, hasLocalEdit, isDeleted});
}

DesktopCloudRuntimeMetadata::Conflict DesktopCloudRuntimeMetadata::Conflict::of(const CloudConflictCopy& copy)
{
    return Conflict{copy.kind, copy.originalID, copy.copyID, copy.localVersion, copy.reason, copy.intent};
}

QByteArray DesktopCloudRuntimeMetadata::Conflict::encoded() const
{
    QByteArray out;
    out.reserve(200);
    out.append('{');
    appendName(out, "kind");
    appendString(out, rawValue(kind));
    out.append(',');
    appendName(out, "originalID");
    appendString(out, originalID);
    out.append(',');
    appendName(out, "copyID");
    appendString(out, copyID);
    out.append(',');
    appendName(out, "localVersion");
    appendInteger(out, localVersion);
    out.append(',');
    appendName(out, "reason");
    appendString(out, rawValue(reason));
    out.append(',');
    appendName(out, "intent");
    appendString(out, rawValue(intent));
    out.append('}');
    return out;
}

DesktopCloudRuntimeMetadata::DesktopCloudRuntimeMetadata(std::shared_ptr<CloudReplicaActor> store,
                                                         std::function<void()> check)
    : store_(std::move(store)), check_(std::move(check))
{
}

namespace {

// Appends `item` to `list` when the list stays within both budgets.
template <class Item, class Mirror>
void measureAndAppend(std::vector<Item>& list, std::int64_t& bytes, Item item)
{
    // The item is encoded here, before the move into the list below would empty it.
    const std::int64_t next = arrayBytesAfter(bytes, list.size(), Mirror::of(item).encoded().size());
    // Both tests come before the append, so a list can reach exactly 8,192 elements or exactly 1
    // MiB; the item that would go beyond either fails the whole read instead of cutting the list
    // short.
    if (list.size() >= DesktopCloudRuntimeMetadata::maximumElements
        || next > DesktopCloudRuntimeMetadata::maximumListBytes)
        throw DesktopCloudRuntimeError::limitExceeded();
    list.push_back(std::move(item));
    bytes = next;
}

// Every page of one list, in order, each item measured against the list's
// budgets: `fetch(cursor)` reads a page after the cursor, `cursorOf` names
// the last item of a full page.
template <class Item, class Mirror, class Fetch, class CursorOf>
std::vector<Item> readEveryPage(Fetch fetch, CursorOf cursorOf)
{
    constexpr std::size_t pageSize = std::size_t(DesktopCloudRuntimeMetadata::pageSize);
    std::vector<Item> list;
    // An empty JSON array, "[]", already takes two bytes.
    std::int64_t bytes = 2;
    std::optional<QString> cursor;
    for (;;) {
        std::vector<Item> page = fetch(cursor);
        // A page shorter than 256 is the last. With 512 items the second page is still full, so a
        // third, empty page ends the loop.
        const bool complete = page.size() < pageSize;
        // The cursor must be taken before the loop below moves the items out of the page. Only a
        // full page is asked for its last item, so back() is never called on an empty one.
        if (!complete)
            cursor = cursorOf(page.back());
        for (Item& item : page)
            measureAndAppend<Item, Mirror>(list, bytes, std::move(item));
        if (complete)
            return list;
    }
}

// The whole read as one step on the replica's thread: the status, every
// page of entries and of conflicts, the status again.
DesktopCloudRuntimeMetadata::Snapshot readInOneStep(SQLiteCloudReplicaStore& replica)
{
    using Metadata = DesktopCloudRuntimeMetadata;
    Metadata::Snapshot result;
    const CloudReplicaStatus before = replica.status();
    // The cursor for entries is the object key built from kind and ID; for conflicts it is the
    // copy's ID alone.
    result.entries = readEveryPage<CloudReplicaEntry, Metadata::Entry>(
        [&](const std::optional<QString>& cursor) { return replica.entries(cursor, Metadata::pageSize); },
        [](const CloudReplicaEntry& entry) { return cloudObjectKey(entry.kind, entry.id); });
    result.conflicts = readEveryPage<CloudConflictCopy, Metadata::Conflict>(
        [&](const std::optional<QString>& cursor) { return replica.unresolvedConflicts(cursor, Metadata::pageSize); },
        [](const CloudConflictCopy& copy) { return copy.copyID; });
    // Nothing else runs on the replica's thread meanwhile; the rule of the
    // paged read still holds.
    if (replica.status() != before)
        throw DesktopCloudRuntimeError::publicationChanged();
    result.status = before;
    return result;
}

} // namespace

QCoro::Task<DesktopCloudRuntimeMetadata::SnapshotAndPayload>
DesktopCloudRuntimeMetadata::snapshotWithPayload(VaultObjectKind kind, QString id,
                                                 std::shared_ptr<const VaultRootKeys> roots) const
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    const std::function<void()> check = check_;

    // Throws before anything is queued when the owner is already inactive.
    check();
    // The step owns the ID and shares the root keys, so neither depends on the caller while it
    // runs on the other thread.
    auto step = [kind, id = std::move(id), roots = std::move(roots)](SQLiteCloudReplicaStore& replica) {
        SnapshotAndPayload read;
        // Outside the try block on purpose of order: a limit or a changed status fails the whole
        // step, and the payload is then not read.
        read.snapshot = readInOneStep(replica);
        if (roots) {
            // A payload that cannot be read must not cost the caller the snapshot, so the error
            // travels back inside the result. With null roots, payload and payloadFailure both
            // stay empty.
            try {
                read.payload = replica.currentPayload(kind, id, *roots);
            } catch (...) {
                read.payloadFailure = std::current_exception();
            }
        }
        return read;
    };
    SnapshotAndPayload read = co_await store->run(std::move(step));
    // The owner may have become inactive while the step ran; its result is then dropped.
    check();
    co_return read;
}

QCoro::Task<DesktopCloudRuntimeMetadata::Snapshot> DesktopCloudRuntimeMetadata::snapshot() const
{
    // Held by the coroutine: the object itself may go away meanwhile.
    const std::shared_ptr<CloudReplicaActor> store = store_;
    const std::function<void()> check = check_;

    check();
    auto readStatus = [](SQLiteCloudReplicaStore& replica) { return replica.status(); };
    // Other work can run on the replica between this step and the last one, which is why the
    // status is kept for comparison.
    const CloudReplicaStatus before = co_await store->run(readStatus);
    check();

    Snapshot result;
    std::int64_t entryBytes = 2;
    std::optional<QString> cursor;
    for (;;) {
        // The cursor is captured by value, because the step runs on the replica's thread while
        // this coroutine keeps its own copy to advance.
        auto readEntries = [cursor](SQLiteCloudReplicaStore& replica) { return replica.entries(cursor, pageSize); };
        std::vector<CloudReplicaEntry> page = co_await store->run(std::move(readEntries));
        check();
        const bool complete = page.size() < std::size_t(pageSize);
        // As in readEveryPage, the cursor is read while the page's last item is still whole.
        if (!complete)
            cursor = cloudObjectKey(page.back().kind, page.back().id);
        for (CloudReplicaEntry& entry : page)
            measureAndAppend<CloudReplicaEntry, Entry>(result.entries, entryBytes, std::move(entry));
        if (complete)
            break;
    }

    // Conflicts have a byte budget of their own; what the entries used does not count against it.
    std::int64_t conflictBytes = 2;
    std::optional<QString> copyCursor;
    for (;;) {
        auto readConflicts = [copyCursor](SQLiteCloudReplicaStore& replica) {
            return replica.unresolvedConflicts(copyCursor, pageSize);
        };
        std::vector<CloudConflictCopy> page = co_await store->run(std::move(readConflicts));
        check();
        const bool complete = page.size() < std::size_t(pageSize);
        if (!complete)
            copyCursor = page.back().copyID;
        for (CloudConflictCopy& copy : page)
            measureAndAppend<CloudConflictCopy, Conflict>(result.conflicts, conflictBytes, std::move(copy));
        if (complete)
            break;
    }

    auto readStatusAgain = [](SQLiteCloudReplicaStore& replica) { return replica.status(); };
    const CloudReplicaStatus after = co_await store->run(readStatusAgain);
    check();
    // Pages read before and after a change could disagree with each other, so everything read is
    // thrown away and the caller has to start again.
    if (after != before)
        throw DesktopCloudRuntimeError::publicationChanged();
    result.status = before;
    co_return result;
}

} // namespace tw
