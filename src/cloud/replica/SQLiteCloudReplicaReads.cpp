/*
 * Reads the replica's SQLite tables and turns rows into typed values, throwing a corrupt error
 * where a column breaks the expected type or range. The status and the paged entries are answered
 * from a cache that lasts as long as the connection's change token stays the same. Single objects
 * are read either whole, or first as a head of small columns whose record is then fetched through
 * a blob reader. The row helpers take no lease themselves; entry, for one, calls objectState
 * inside its own. The last part loads, advances and clears the stored retry state of the sync
 * pass.
 */
#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/vault/VaultStrictJSON.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <limits>
#include <map>

namespace tw {

namespace {

using Value = SQLiteReplicaConnection::Value;
using Row = SQLiteReplicaConnection::Row;

// The highest attempt readRetryState accepts and the value at which recordRetry stops counting, so
// a stored state can be read back.
constexpr int maximumRetryAttempt = 9;
// Takes effect only at the last attempt: attempt 8 waits 2^8 = 256 seconds, while attempt 9 would
// wait 512 and is cut to 300.
constexpr std::int64_t maximumRetryDelaySeconds = 300;

// Strict read of an integer column: a missing column, NULL, text or a blob all count as
// corruption, so callers never see a default in place of a bad value.
std::int64_t integerAt(const Row& row, std::size_t column)
{
    if (column >= row.size())
        throw CloudReplicaError::corrupt();
    const std::int64_t* value = std::get_if<std::int64_t>(&row[column]);
    if (!value)
        throw CloudReplicaError::corrupt();
    return *value;
}

// For queries that must yield a row, such as the id=1 row of replica_meta or a count; no row at
// all is corruption. The vector is taken by value so the row can be moved out.
Row firstRow(std::vector<Row> rows)
{
    if (rows.empty())
        throw CloudReplicaError::corrupt();
    return std::move(rows.front());
}

// The text form of a kind as the kind columns store it, for binding into queries. The length is
// passed along because a string_view need not end in a null byte.
QString kindText(VaultObjectKind kind)
{
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
}

// A server revision column: a negative integer is corrupt, any other type
// (NULL included) is no revision.
std::optional<std::uint64_t> revisionAt(const Row& row, std::size_t column)
{
    if (column >= row.size())
        throw CloudReplicaError::corrupt();
    const std::int64_t* value = std::get_if<std::int64_t>(&row[column]);
    if (!value)
        return std::nullopt;
    if (*value < 0)
        throw CloudReplicaError::corrupt();
    return std::uint64_t(*value);
}

// Only a missing column is corrupt here; NULL and every other type that is not a blob read as no
// value, unlike integerAt.
std::optional<QByteArray> blobAt(const Row& row, std::size_t column)
{
    if (column >= row.size())
        throw CloudReplicaError::corrupt();
    if (const QByteArray* value = std::get_if<QByteArray>(&row[column]))
        return *value;
    return std::nullopt;
}

// The largest millisecond count whose point in time the clock can hold.
constexpr std::int64_t maximumRepresentableMilliseconds =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();

// Converts to the clock's own tick, which may be finer than a millisecond and so multiply the
// count. Callers must check against maximumRepresentableMilliseconds first, or the multiplication
// could overflow.
std::chrono::system_clock::time_point pointAtMilliseconds(std::int64_t milliseconds)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(milliseconds)));
}

// Reads both columns from one row, so attempt and time belong together. Both ranges are checked
// before the casts: attempt must fit 0 to 9 and the time must be one the clock can hold.
CloudSyncRetry readRetryState(SQLiteReplicaConnection& connection)
{
    const Row row = firstRow(connection.query("SELECT retry_attempt,retry_not_before FROM replica_meta WHERE id=1"));
    const std::int64_t attempt = integerAt(row, 0);
    const std::int64_t notBefore = integerAt(row, 1);
    if (attempt < 0 || attempt > maximumRetryAttempt || notBefore < 0 || notBefore > maximumRepresentableMilliseconds)
        throw CloudReplicaError::corrupt();
    return CloudSyncRetry{int(attempt), pointAtMilliseconds(notBefore)};
}

} // namespace

// Pages and status are dropped together when the token moves, since both describe the same replica
// state. It must run before either is looked up or stored; otherwise an answer from an earlier
// state could be returned or filed under the wrong token.
void SQLiteCloudReplicaStore::refreshListingCache()
{
    const std::pair<std::int64_t, std::int64_t> token = connection_->changeToken();
    if (listingCache_.token != token) {
        listingCache_.pages.clear();
        listingCache_.status.reset();
        listingCache_.token = token;
    }
}

std::pair<std::int64_t, std::int64_t> SQLiteCloudReplicaStore::changeToken()
{
    return underLease([&] { return connection_->changeToken(); });
}

CloudReplicaStatus SQLiteCloudReplicaStore::status()
{
    return underLease([&] {
        // An unchanged replica answers as it did; the counts walk the whole
        // table of small columns.
        refreshListingCache();
        if (listingCache_.status)
            return *listingCache_.status;
        CloudReplicaStatus status;
        status.cursor = integerAt(firstRow(connection_->query("SELECT cursor FROM replica_meta WHERE id=1")), 0);
        status.pendingLocalEdits = integerAt(
            firstRow(connection_->query("SELECT count(*) FROM replica_objects WHERE local_pending=1")),
            0);
        status.preparedMutations = integerAt(firstRow(connection_->query("SELECT count(*) FROM replica_outbox")), 0);
        // Stored only after all three queries succeeded, so a throw part way leaves no half-filled
        // status in the cache.
        listingCache_.status = status;
        return status;
    });
}

// Counts the pending rows per kind and returns them in the order of allVaultObjectKinds, not in
// the order SQLite groups them. Kinds without pending edits are left out, and a kind text that
// names no known kind is corruption.
std::vector<std::pair<VaultObjectKind, std::int64_t>> SQLiteCloudReplicaStore::pendingLocalEditsByKind()
{
    return underLease([&] {
        const auto rows =
            connection_->query("SELECT kind,count(*) FROM replica_objects WHERE local_pending=1 GROUP BY kind");
        std::map<VaultObjectKind, std::int64_t> counted;
        for (const Row& row : rows) {
            // The size is checked before the row is indexed; a row of any other width leaves the
            // pointer null and ends in the corrupt error below.
            const QString* kindValue = row.size() == 2 ? std::get_if<QString>(&row[0]) : nullptr;
            const std::optional<VaultObjectKind> kind =
                kindValue ? vaultObjectKind(kindValue->toStdString()) : std::nullopt;
            if (!kind)
                throw CloudReplicaError::corrupt();
            counted[*kind] = integerAt(row, 1);
        }
        std::vector<std::pair<VaultObjectKind, std::int64_t>> out;
        for (const VaultObjectKind kind : allVaultObjectKinds)
            if (const auto found = counted.find(kind); found != counted.end() && found->second > 0)
                out.emplace_back(kind, found->second);
        return out;
    });
}

// Returns up to limit rows that follow the cursor in (kind, id) order; no cursor means from the
// first row. A limit outside 1 to 1000 is refused before the database is touched.
std::vector<CloudReplicaEntry> SQLiteCloudReplicaStore::entries(const std::optional<QString>& after, int limit)
{
    if (limit < 1 || limit > 1000)
        throw CloudReplicaError::corrupt();
    // Where the index walk may start: a cursor "<kind>/<id>" whose kind is
    // letters and digits only (every kind is) can follow only rows at or
    // after (kind, id), since those characters all sort after "/". Any
    // other cursor starts the walk at the first row. The text comparison
    // alone decides which rows follow.
    std::pair<QString, QString> start;
    if (after) {
        // The split is at the first slash. For "conversation/5" the walk starts at
        // ("conversation", "5"); that row itself passes the >= test but fails the strict
        // comparison of the joined text, so a page does not repeat its cursor row. Without a slash
        // the kind part is empty and the start stays empty.
        const qsizetype slash = after->indexOf(u'/');
        const QStringView kindPart = QStringView(*after).left(slash < 0 ? 0 : slash);
        const bool plain = !kindPart.isEmpty() && std::all_of(kindPart.begin(), kindPart.end(), [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        });
        if (plain)
            start = {kindPart.toString(), after->mid(slash + 1)};
    }
    return underLease([&] {
        // An unchanged replica answers as it did: the same rows in the same
        // order.
        refreshListingCache();
        // The limit is part of the key because the same cursor gives a longer or shorter page with
        // another limit. The flag keeps a missing cursor apart from an empty one.
        const std::tuple<bool, QString, int> key{after.has_value(), after.value_or(QString()), limit};
        if (const auto found = listingCache_.pages.find(key); found != listingCache_.pages.end())
            return found->second;
        // The table of small columns holds every column read here, so no
        // row's sealed record is touched.
        const auto rows = connection_->query(
            "SELECT kind,id,server_revision,local_version,local_pending,server_deleted "
            "FROM replica_objects "
            "WHERE (kind,id)>=(?,?) AND (kind||'/'||id)>? ORDER BY kind,id LIMIT ?",
            {start.first, start.second, after.value_or(QString()), std::int64_t(limit)});
        std::vector<CloudReplicaEntry> entries;
        entries.reserve(rows.size());
        for (const Row& row : rows) {
            if (row.size() != 6)
                throw CloudReplicaError::corrupt();
            const QString* kindValue = std::get_if<QString>(&row[0]);
            const QString* idValue = std::get_if<QString>(&row[1]);
            if (!kindValue || !idValue)
                throw CloudReplicaError::corrupt();
            // A row is listed only if its kind is known and its id parses as a UUID; one bad row
            // fails the whole page instead of being skipped, so callers do not mistake a gap for a
            // missing object.
            const std::optional<VaultObjectKind> kind = vaultObjectKind(kindValue->toStdString());
            if (!kind || !parseUuid(*idValue))
                throw CloudReplicaError::corrupt();
            CloudReplicaEntry entry;
            entry.kind = *kind;
            entry.id = *idValue;
            entry.serverRevision = revisionAt(row, 2);
            entry.localVersion = integerAt(row, 3);
            entry.hasLocalEdit = integerAt(row, 4) == 1;
            entry.isDeleted = integerAt(row, 5) == 1;
            entries.push_back(std::move(entry));
        }
        // Once entriesCachePages pages are held, further pages are returned without being kept,
        // which bounds the memory until the next token change empties the cache.
        if (listingCache_.pages.size() < entriesCachePages)
            listingCache_.pages.emplace(key, entries);
        return entries;
    });
}

// Looks up one object without the listing cache. The id is matched and returned exactly as given,
// and an object without a row gives no entry.
std::optional<CloudReplicaEntry> SQLiteCloudReplicaStore::entry(VaultObjectKind kind, const QString& id)
{
    return underLease([&]() -> std::optional<CloudReplicaEntry> {
        const std::optional<ObjectState> state = objectState(kind, id);
        if (!state)
            return std::nullopt;
        CloudReplicaEntry entry;
        entry.kind = kind;
        entry.id = id;
        entry.serverRevision = state->revision;
        entry.localVersion = state->localVersion;
        entry.hasLocalEdit = state->hasLocalEdit;
        entry.isDeleted = state->deleted;
        return entry;
    });
}

namespace {

// An ObjectState from four columns of `row` from `first` on: server
// revision, deleted flag, local version, pending flag.
SQLiteCloudReplicaStore::ObjectState objectStateAt(const Row& row, std::size_t first)
{
    SQLiteCloudReplicaStore::ObjectState state;
    state.deleted = integerAt(row, first + 1) == 1;
    state.localVersion = integerAt(row, first + 2);
    if (state.localVersion < 0)
        throw CloudReplicaError::corrupt();
    state.hasLocalEdit = integerAt(row, first + 3) == 1;
    state.revision = revisionAt(row, first);
    return state;
}

} // namespace

// Reads only the small columns, without the record or the snapshot. No value means that there is
// no row, which differs from a row whose deleted flag is set.
std::optional<SQLiteCloudReplicaStore::ObjectState> SQLiteCloudReplicaStore::objectState(VaultObjectKind kind,
                                                                                        const QString& id)
{
    const auto rows = connection_->query("SELECT server_revision,server_deleted,local_version,local_pending FROM "
                                         "replica_objects WHERE kind=? AND id=?",
                                         {kindText(kind), id});
    if (rows.empty())
        return std::nullopt;
    return objectStateAt(rows.front(), 0);
}

// Gathers in one query what a new local edit builds on: the epoch floor, the object's state and
// any upload already prepared. The left joins start from the single meta row, so a row comes back
// even when neither object nor upload exists.
SQLiteCloudReplicaStore::LocalEditBase SQLiteCloudReplicaStore::localEditBase(VaultObjectKind kind, const QString& id,
                                                                              std::uint64_t editEpoch)
{
    const Row row = firstRow(connection_->query(
        "SELECT meta.minimum_epoch,object.kind IS NOT NULL,object.server_revision,object.server_deleted,"
        "object.local_version,object.local_pending,upload.method,upload.body FROM replica_meta AS meta "
        "LEFT JOIN replica_objects AS object ON object.kind=?1 AND object.id=?2 "
        "LEFT JOIN replica_outbox AS upload ON upload.kind=?1 AND upload.id=?2 WHERE meta.id=1",
        {kindText(kind), id}));
    const std::int64_t epoch = integerAt(row, 0);
    // The floor must be positive before the unsigned cast, since a negative value would turn into
    // a huge one. With a floor of 3, an edit of epoch 2 is refused with missingRoot and one of
    // epoch 3 passes.
    if (epoch <= 0)
        throw CloudReplicaError::corrupt();
    if (editEpoch < std::uint64_t(epoch))
        throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
    LocalEditBase base;
    // Column 1 tells an absent object from one whose columns are NULL. Without this test,
    // objectStateAt would report every new object as corrupt, because the unmatched join leaves
    // its flags NULL.
    if (integerAt(row, 1) == 1)
        base.object = objectStateAt(row, 2);
    // integerAt checks its own bounds, but columns 6 and 7 are indexed directly below, so the
    // width has to be settled first.
    if (row.size() != 8)
        throw CloudReplicaError::corrupt();
    const QString* method = std::get_if<QString>(&row[6]);
    const QByteArray* body = std::get_if<QByteArray>(&row[7]);
    // Method and body come as a pair: both present is a prepared upload, both NULL is none, and
    // one without the other, or a wrong type, is corruption.
    if (method && body)
        base.prepared.emplace(*method, *body);
    else if (!std::holds_alternative<SQLiteReplicaConnection::Null>(row[6])
             || !std::holds_alternative<SQLiteReplicaConnection::Null>(row[7]))
        throw CloudReplicaError::corrupt();
    return base;
}

namespace {

// A row's revision (column 0), deletion (2), local version (3) and pending
// snapshot (4), as both row reads select them (the record reader leaves a
// row with a pending edit to the whole-row read); the server record is read
// by each in its own way.
SQLiteCloudReplicaStore::ObjectRow objectRowAt(const Row& row)
{
    SQLiteCloudReplicaStore::ObjectRow object;
    object.deleted = integerAt(row, 2) == 1;
    object.localVersion = integerAt(row, 3);
    if (object.localVersion < 0)
        throw CloudReplicaError::corrupt();
    object.revision = revisionAt(row, 0);
    object.snapshot = blobAt(row, 4);
    return object;
}

} // namespace

// The whole-row read, with record and snapshot in one query. The record stays empty when the join
// finds no records row or its column is no blob.
std::optional<SQLiteCloudReplicaStore::ObjectRow> SQLiteCloudReplicaStore::objectRow(VaultObjectKind kind,
                                                                                    const QString& id)
{
    const auto rows = connection_->query("SELECT server_revision,server_record,server_deleted,local_version,"
                                         "local_snapshot FROM replica_objects LEFT JOIN replica_records "
                                         "USING(record_row) WHERE kind=? AND id=?",
                                         {kindText(kind), id});
    if (rows.empty())
        return std::nullopt;
    ObjectRow object = objectRowAt(rows.front());
    object.record = blobAt(rows.front(), 1);
    return object;
}

// The small columns of a row from replica_objects (never beside a record's
// overflow pages); only the record's type is read from its records row.
// Columns: server revision, record is a BLOB, deletion, local version,
// local edit pending, records row (then kind and id where rows of a range
// are read).

std::optional<SQLiteCloudReplicaStore::ObjectRow>
SQLiteCloudReplicaStore::objectRow(VaultObjectKind kind, const QString& id, SQLiteReplicaConnection::BlobReader& records)
{
    const auto rows = connection_->query("SELECT server_revision,typeof(server_record)='blob',server_deleted,"
                                         "local_version,local_pending,record_row FROM replica_objects LEFT JOIN "
                                         "replica_records USING(record_row) WHERE kind=? AND id=?",
                                         {kindText(kind), id});
    if (rows.empty())
        return std::nullopt;
    return objectRow(kind, id, rows.front(), records);
}

// Fetches the heads of many objects in one range walk, giving one slot per object in input order,
// empty where no row exists. No value for the whole list means the walk was not usable, which says
// nothing about whether the objects exist.
std::optional<std::vector<std::optional<SQLiteReplicaConnection::Row>>>
SQLiteCloudReplicaStore::objectHeads(const std::vector<std::pair<VaultObjectKind, QString>>& objects)
{
    std::vector<std::optional<Row>> heads(objects.size());
    if (objects.empty())
        return heads;
    std::vector<QString> kinds;
    kinds.reserve(objects.size());
    for (const auto& object : objects)
        kinds.push_back(kindText(object.first));
    // Keys compare as SQLite's text order does for the ASCII of kinds and
    // checked ids.
    const auto before = [&](const QString& kindA, const QString& idA, const QString& kindB, const QString& idB) {
        const int kindOrder = kindA.compare(kindB);
        return kindOrder < 0 || (kindOrder == 0 && idA.compare(idB) < 0);
    };
    // The list must rise strictly, so a duplicate is refused as well as a wrong order. The single
    // forward pass below depends on this.
    for (std::size_t index = 1; index < objects.size(); ++index)
        if (!before(kinds[index - 1], objects[index - 1].second, kinds[index], objects[index].second))
            return std::nullopt;
    // Rows between the first and the last object that were not asked for
    // are passed over; a walk much longer than the list is not made.
    const std::int64_t limit = std::int64_t(objects.size()) * 2 + 64;
    const auto rows = connection_->query(
        "SELECT server_revision,typeof(server_record)='blob',server_deleted,local_version,local_pending,record_row,"
        "kind,id FROM replica_objects LEFT JOIN replica_records USING(record_row) "
        "WHERE (kind,id)>=(?,?) AND (kind,id)<=(?,?) ORDER BY kind,id LIMIT ?",
        {kinds.front(), objects.front().second, kinds.back(), objects.back().second, limit});
    // For 3 objects the limit is 3 * 2 + 64 = 70. Reaching it counts as too long even if the range
    // held exactly 70 rows, since a cut-off walk looks the same and would leave later objects
    // seemingly absent.
    if (std::int64_t(rows.size()) >= limit)
        return std::nullopt;
    std::size_t next = 0;
    for (const Row& row : rows) {
        if (row.size() != 8)
            throw CloudReplicaError::corrupt();
        const QString* kind = std::get_if<QString>(&row[6]);
        const QString* id = std::get_if<QString>(&row[7]);
        if (!kind || !id)
            continue;
        // Both sequences are sorted, so objects that sort before the current row have no row of
        // their own; their slots stay empty and next never has to move back.
        while (next < objects.size() && before(kinds[next], objects[next].second, *kind, *id))
            ++next;
        if (next == objects.size())
            break;
        if (*kind == kinds[next] && *id == objects[next].second)
            heads[next++] = row;
    }
    return heads;
}

// Completes a head selected by the single read or by objectHeads; both put the first six columns
// in the same order, and that order must stay in step with the indexes used here.
std::optional<SQLiteCloudReplicaStore::ObjectRow> SQLiteCloudReplicaStore::objectRow(
    VaultObjectKind kind, const QString& id, const Row& head, SQLiteReplicaConnection::BlobReader& records)
{
    // A row with a pending local edit is read whole, with its snapshot.
    if (integerAt(head, 4) != 0)
        return objectRow(kind, id);
    ObjectRow object = objectRowAt(head);
    // In a head, column 4 is the pending flag and not the snapshot, so nothing read from it may
    // pass for one.
    object.snapshot.reset();
    // The record is only read where it may be opened: not for a deletion.
    if (integerAt(head, 1) == 1 && !object.deleted) {
        std::optional<QByteArray> record = records.read(integerAt(head, 5));
        // When the reader yields no record, the row is read again as a whole instead of being
        // returned as if it had none.
        if (!record)
            return objectRow(kind, id);
        object.record = std::move(record);
    }
    return object;
}

std::uint64_t SQLiteCloudReplicaStore::minimumEpoch()
{
    const std::int64_t epoch =
        integerAt(firstRow(connection_->query("SELECT minimum_epoch FROM replica_meta WHERE id=1")), 0);
    if (epoch <= 0)
        throw CloudReplicaError::corrupt();
    return std::uint64_t(epoch);
}

// Decodes the receipt from the stored document: a deleted row holds a bare receipt, any other a
// full record that contains one. A deleted row read through its head carries no record and so
// gives no receipt here.
std::optional<CloudVaultReceipt> SQLiteCloudReplicaStore::storedReceipt(const ObjectRow& row)
{
    if (!row.record)
        return std::nullopt;
    const sjson::Value document = readStrictJSON(*row.record);
    CloudVaultReceipt receipt =
        row.deleted ? CloudVaultReceipt::decode(document) : CloudVaultRecord::decode(document).receipt();
    // The revision column and the document must agree; a record without a revision, or with a
    // different one, is corruption.
    if (!row.revision || *row.revision != receipt.revision)
        throw CloudReplicaError::corrupt();
    return receipt;
}

CloudSyncRetry SQLiteCloudReplicaStore::retryState()
{
    return underLease([&] { return readRetryState(*connection_); });
}

// Advances the stored attempt by one, up to 9, and sets the earliest next attempt to now plus
// 2^attempt seconds. From a cleared state the first call stores attempt 1 with 2 seconds, the
// second attempt 2 with 4.
CloudSyncRetry SQLiteCloudReplicaStore::recordRetry(std::chrono::system_clock::time_point now)
{
    const CloudSyncRetry stored = underLease([&] { return readRetryState(*connection_); });
    const int next = std::min(stored.attempt + 1, maximumRetryAttempt);
    const std::int64_t delaySeconds = std::min<std::int64_t>(std::int64_t(1) << next, maximumRetryDelaySeconds);

    // now + delay, rounded up to whole milliseconds; the result must lie at
    // or after 1970 and be a point in time the clock can hold.
    const std::int64_t delayNanoseconds = delaySeconds * 1'000'000'000;
    const std::int64_t nowNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Compared by subtraction because adding first could already overflow the signed count.
    if (nowNanoseconds > std::numeric_limits<std::int64_t>::max() - delayNanoseconds)
        throw CloudReplicaError::corrupt();
    const std::int64_t nanoseconds = nowNanoseconds + delayNanoseconds;
    if (nanoseconds < 0)
        throw CloudReplicaError::corrupt();
    // Division truncates, so a remainder adds one: 1,500,001 nanoseconds become 2 milliseconds.
    // Rounding down would let the next attempt start slightly early. The negative case is already
    // excluded above.
    const std::int64_t milliseconds = nanoseconds / 1'000'000 + (nanoseconds % 1'000'000 != 0 ? 1 : 0);
    if (milliseconds > maximumRepresentableMilliseconds)
        throw CloudReplicaError::corrupt();

    connection_->run("UPDATE replica_meta SET retry_attempt=?,retry_not_before=? WHERE id=1",
                     {std::int64_t(next), milliseconds});
    // The time is rebuilt from the stored milliseconds, so the returned state equals what a later
    // retryState reads, not the finer value computed from now.
    return CloudSyncRetry{next, pointAtMilliseconds(milliseconds)};
}

// Clears both columns in one statement, so no attempt count remains beside a cleared time; the
// next recordRetry then starts again at attempt 1.
void SQLiteCloudReplicaStore::resetRetry()
{
    inTransaction([&] { connection_->run("UPDATE replica_meta SET retry_attempt=0,retry_not_before=0 WHERE id=1"); });
}

} // namespace tw
