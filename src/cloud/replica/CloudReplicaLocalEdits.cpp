// The replica's local edits: sealing an edit made on this computer into the
// object's pending snapshot with its next local version, and reading an
// object's current payload (the pending edit's, else the server copy's).

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"

#include "foundation/Async.h"
#include "foundation/WipeableSecret.h"
#include <openssl/crypto.h>

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace tw {

namespace {

using Value = SQLiteReplicaConnection::Value;

[[noreturn]] void fail(CloudReplicaError::Case value)
{
    throw CloudReplicaError(value);
}

// The held root key of `epoch`; missingRoot when none is held.
const VaultRootKey& rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch)
{
    for (const VaultRootKey& root : roots)
        if (root.keyEpoch() == epoch)
            return root;
    fail(CloudReplicaError::Case::missingRoot);
}

} // namespace

void SQLiteCloudReplicaStore::apply(const CloudLocalEdit& edit)
{
    inTransaction([&] { saveLocalEdit(edit); });
}

void SQLiteCloudReplicaStore::saveLocalEdit(const CloudLocalEdit& edit)
{
    const VaultObjectKind kind = edit.kind();
    const QString id = edit.objectID();
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    // The minimum epoch, the row and the prepared upload in one read, judged
    // in this order.
    const LocalEditBase base = localEditBase(kind, id, edit.root().keyEpoch());

    const std::optional<ObjectState>& row = base.object;
    std::int64_t previousVersion = 0;
    if (row) {
        if (row->deleted)
            fail(CloudReplicaError::Case::deleted);
        if (row->localVersion == std::numeric_limits<std::int64_t>::max())
            fail(CloudReplicaError::Case::corrupt);
        previousVersion = row->localVersion;
    }

    // The server revision the edit builds on: the one a prepared upload
    // will create, else the server copy's.
    std::optional<std::uint64_t> causalBase = row ? row->revision : std::nullopt;
    if (base.prepared) {
        const CloudPreparedMutation pending =
            CloudPreparedMutation::make(scope(), kind, id, base.prepared->first, base.prepared->second);
        causalBase = pending.expectedRevision() + 1;
    }

    const CloudLocalSnapshot snapshot = CloudLocalSnapshot::seal(edit, scope(), previousVersion + 1, causalBase);
    if (row)
        writeLocalEdit(kind, id, previousVersion + 1, snapshot.encoded());
    else
        insertObjectRow(kind, id, ObjectRow{std::nullopt, std::nullopt, false, previousVersion + 1, snapshot.encoded()});
}

namespace {

// An object's current payload from its row (read under the lease): the
// pending edit's, else the server copy's. Touches no store state, so it runs
// on any thread.
std::optional<VaultPayload> openRow(const VaultScope& scope, VaultObjectKind kind, const QString& objectID,
                                    const std::optional<SQLiteCloudReplicaStore::ObjectRow>& row,
                                    const VaultRootKeys& roots)
{
    if (!row)
        return std::nullopt;

    if (row->snapshot) {
        // The pending edit is what this computer holds; the server copy is
        // not consulted.
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
        if (snapshot.localVersion != row->localVersion)
            fail(CloudReplicaError::Case::corrupt);
        const VaultRootKey& root = rootOfEpoch(roots, snapshot.keyEpoch);
        return snapshot.open(scope, kind, objectID, root);
    }

    if (row->deleted || !row->record)
        return std::nullopt;
    const CloudVaultRecord record = CloudVaultRecord::decode(readStrictJSON(*row->record));
    if (record.receipt().kind != kind || record.receipt().id != objectID || record.envelope().vaultID() != scope.vaultID)
        throw CloudError::invalidResponse();
    const VaultRootKey& root = rootOfEpoch(roots, record.receipt().keyEpoch);
    // Opened and decoded once; the plaintext is cleansed inside.
    return VaultCrypto::openPayload(record.envelope(), root, scope);
}

QString checkedObjectID(const QString& id)
{
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    return id.toLower();
}

// The threads besides the caller's that open payloads (as many as open at
// once while the caller reads rows ahead); never expiring work is not
// queued here, so a caller never waits behind unrelated jobs (and opens
// what no thread has taken itself).
QThreadPool* openingPool()
{
    static QThreadPool* pool = makeProcessPool(SQLiteCloudReplicaStore::openingThreads());
    return pool;
}

// Where the server records are read straight from their pages, by a page's
// reads and by the reads ahead alike.
constexpr const char* recordsTable = "replica_records";
constexpr const char* recordsColumn = "server_record";

// How many opened records' bytes wait for the reader to read into.
constexpr std::size_t spentRecordsKept = 8;

// What the reading thread and the opening threads share for one call. The
// rows are handed over slot by slot; a thread takes the next read row that
// no one has taken.
struct OpeningWork {
    std::mutex mutex;
    // A row was read, or the reading ended: opening threads waiting for
    // rows look again.
    std::condition_variable rowsChanged;
    // The last taken slot is done.
    std::condition_variable finished;
    std::vector<std::optional<SQLiteCloudReplicaStore::ObjectRow>> rows;
    std::vector<QString> ids;
    std::size_t total = 0;
    // Rows read (or failed) so far; once `stoppedAt` is set no more follow.
    std::size_t read = 0;
    std::optional<std::size_t> stoppedAt;
    std::size_t next = 0;
    std::size_t done = 0;
    // Slots taken and not yet done: the threads opening them take the next
    // read row themselves when they are through.
    std::size_t opening = 0;
    // Threads waiting for rows; threads started besides the reader, and
    // how many of them run (the others are on their way).
    std::size_t waiting = 0;
    std::size_t started = 0;
    std::size_t arrived = 0;
    // Records already opened: the reader reads later rows into their bytes
    // rather than into new ones.
    std::vector<QByteArray> spent;
};

} // namespace

std::optional<VaultPayload> SQLiteCloudReplicaStore::OpenedPayload::take()
{
    if (error)
        std::rethrow_exception(error);
    return std::move(payload);
}

std::optional<VaultPayload> SQLiteCloudReplicaStore::currentPayload(VaultObjectKind kind, const QString& id,
                                                                    const VaultRootKeys& roots)
{
    const QString objectID = checkedObjectID(id);
    return underLease(
        [&]() -> std::optional<VaultPayload> { return openRow(scope(), kind, objectID, objectRow(kind, objectID), roots); });
}

int SQLiteCloudReplicaStore::openingThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 8);
}

namespace {

std::int64_t bytesOf(const std::optional<SQLiteCloudReplicaStore::ObjectRow>& row)
{
    if (!row)
        return 0;
    return (row->record ? row->record->size() : 0) + (row->snapshot ? row->snapshot->size() : 0);
}

} // namespace

bool SQLiteCloudReplicaStore::hasPendingReadAhead() const
{
    return readAhead_.next < readAhead_.pending.size();
}

void SQLiteCloudReplicaStore::dropReadAhead()
{
    readAhead_ = ReadAhead();
}

bool SQLiteCloudReplicaStore::takeReadAhead(const std::pair<VaultObjectKind, QString>& object,
                                            std::optional<ObjectRow>& row)
{
    const auto found = readAhead_.rows.find(object);
    if (found == readAhead_.rows.end())
        return false;
    readAhead_.bytes -= bytesOf(found->second);
    row = std::move(found->second);
    readAhead_.rows.erase(found);
    return true;
}

void SQLiteCloudReplicaStore::planReadAhead(const std::vector<std::pair<VaultObjectKind, QString>>& objects)
{
    std::vector<std::pair<VaultObjectKind, QString>> wanted;
    wanted.reserve(std::min(objects.size(), maximumReadAheadRows));
    for (const auto& [kind, id] : objects) {
        // Checked ids only; the walk of their heads judges their order.
        if (wanted.size() >= maximumReadAheadRows || !vaultwire::isUUIDText(id))
            break;
        wanted.emplace_back(kind, id.toLower());
    }
    std::map<std::pair<VaultObjectKind, QString>, std::optional<ObjectRow>> kept;
    std::int64_t keptBytes = 0;
    std::vector<std::pair<VaultObjectKind, QString>> pending;
    for (auto& key : wanted) {
        if (auto found = readAhead_.rows.find(key); found != readAhead_.rows.end()) {
            keptBytes += bytesOf(found->second);
            kept.insert(readAhead_.rows.extract(found));
        } else {
            pending.push_back(std::move(key));
        }
    }
    readAhead_.rows = std::move(kept);
    readAhead_.bytes = keptBytes;
    if (readAhead_.rows.empty())
        readAhead_.token.reset();
    readAhead_.pending = std::move(pending);
    readAhead_.heads.clear();
    readAhead_.next = 0;
}

bool SQLiteCloudReplicaStore::continueReadAhead(const std::function<bool()>& stop)
{
    ReadAhead& ahead = readAhead_;
    if (ahead.next >= ahead.pending.size())
        return false;
    try {
        underLease([&] {
            // The replica's state before the first row was read: a row read
            // after a change never serves, as the token then differs from
            // this one when a call asks for it.
            if (!ahead.token)
                ahead.token = connection_->changeToken();
            if (ahead.heads.size() != ahead.pending.size()) {
                std::optional<std::vector<std::optional<SQLiteReplicaConnection::Row>>> heads =
                    objectHeads(ahead.pending);
                if (!heads || heads->size() != ahead.pending.size())
                    throw CloudReplicaError::stopped();
                ahead.heads = std::move(*heads);
            }
        });
        SQLiteReplicaConnection::BlobReader records(connection(), recordsTable, recordsColumn);
        while (ahead.next < ahead.pending.size()) {
            if (ahead.rows.size() >= maximumReadAheadRows || ahead.bytes >= maximumReadAheadBytes) {
                ahead.pending.clear();
                ahead.heads.clear();
                ahead.next = 0;
                return false;
            }
            const std::size_t index = ahead.next;
            const std::pair<VaultObjectKind, QString>& object = ahead.pending[index];
            if (!ahead.spare.empty()) {
                records.recycle(std::move(ahead.spare.back()));
                ahead.spare.pop_back();
            }
            std::optional<ObjectRow> row = underLease([&]() -> std::optional<ObjectRow> {
                const std::optional<SQLiteReplicaConnection::Row>& head = ahead.heads[index];
                if (!head)
                    return std::nullopt;
                return objectRow(object.first, object.second, *head, records);
            });
            ahead.bytes += bytesOf(row);
            ahead.rows.insert_or_assign(object, std::move(row));
            ++ahead.next;
            if (stop && stop())
                break;
        }
    } catch (...) {
        dropReadAhead();
        return false;
    }
    if (!hasPendingReadAhead())
        ahead.spare.clear();
    return hasPendingReadAhead();
}

std::vector<SQLiteCloudReplicaStore::OpenedPayload>
SQLiteCloudReplicaStore::currentPayloads(const std::vector<std::pair<VaultObjectKind, QString>>& objects,
                                         const VaultRootKeys& roots, const OpenedPayloadStep& opened,
                                         const std::vector<std::pair<VaultObjectKind, QString>>& ahead)
{
    std::vector<OpenedPayload> results(objects.size());
    if (objects.empty()) {
        planReadAhead(ahead);
        return results;
    }
    auto work = std::make_shared<OpeningWork>();
    work->total = objects.size();
    work->rows.resize(objects.size());
    work->ids.resize(objects.size());
    const VaultScope& held = scope();

    // Opens read rows until none is left to take; `wait` says whether to
    // wait for rows still being read. Only ever touches `objects`, `roots`,
    // `results` and `opened` for a slot it took, and every slot is taken
    // before this call returns.
    auto openSlots = [work, &objects, &roots, &results, &opened, &held](bool wait) {
        std::unique_lock<std::mutex> lock(work->mutex);
        for (;;) {
            const std::size_t limit = work->stoppedAt ? *work->stoppedAt : work->total;
            if (work->next >= limit)
                return;
            if (work->next >= work->read) {
                if (!wait)
                    return;
                ++work->waiting;
                work->rowsChanged.wait(lock);
                --work->waiting;
                continue;
            }
            const std::size_t index = work->next++;
            ++work->opening;
            std::optional<ObjectRow> row = std::move(work->rows[index]);
            lock.unlock();
            OpenedPayload& slot = results[index];
            try {
                slot.payload = openRow(held, objects[index].first, work->ids[index], row, roots);
                if (opened)
                    opened(index, slot.payload);
            } catch (...) {
                slot.payload.reset();
                slot.error = std::current_exception();
            }
            QByteArray spent;
            if (row && row->record)
                spent = std::move(*row->record);
            row.reset();
            lock.lock();
            if (!spent.isEmpty() && work->spent.size() < spentRecordsKept)
                work->spent.push_back(std::move(spent));
            ++work->done;
            --work->opening;
            const std::size_t end = work->stoppedAt ? *work->stoppedAt : work->total;
            if (work->done == end)
                work->finished.notify_one();
        }
    };

    // Threads are started as rows wait that no thread will come for, up to
    // this many besides the reader (one more when the reader reads rows
    // ahead rather than opening).
    const int besides = openingThreads() - (ahead.empty() ? 1 : 0);
    const std::size_t helpers = std::size_t(std::max(0, std::min<int>(besides, int(objects.size()) - 1)));

    // Records straight from their pages; the reader's open read ends with
    // the rows.
    std::optional<SQLiteReplicaConnection::BlobReader> records;
    records.emplace(connection(), recordsTable, recordsColumn);
    // The rows' small columns in one walk where the objects come in key
    // order (a listing's do), up to the first id that is not one; else each
    // row is read by itself, which also raises whatever the walk raised at
    // the row it concerns.
    std::vector<std::pair<VaultObjectKind, QString>> checked;
    checked.reserve(objects.size());
    for (const auto& [kind, id] : objects) {
        if (!vaultwire::isUUIDText(id))
            break;
        checked.emplace_back(kind, id.toLower());
    }
    std::optional<std::vector<std::optional<SQLiteReplicaConnection::Row>>> heads;
    try {
        heads = underLease([&] {
            // Rows read ahead serve only while the replica is as it was
            // when they were read.
            if (!readAhead_.rows.empty() && readAhead_.token != connection_->changeToken())
                dropReadAhead();
            return objectHeads(checked);
        });
    } catch (...) {
        heads.reset();
    }
    for (std::size_t index = 0; index < objects.size(); ++index) {
        std::optional<ObjectRow> row;
        std::exception_ptr failure;
        QString objectID;
        try {
            objectID = checkedObjectID(objects[index].second);
            row = underLease([&]() -> std::optional<ObjectRow> {
                std::optional<ObjectRow> readBefore;
                if (takeReadAhead({objects[index].first, objectID}, readBefore))
                    return readBefore;
                if (!heads || index >= heads->size())
                    return objectRow(objects[index].first, objectID, *records);
                const std::optional<SQLiteReplicaConnection::Row>& head = (*heads)[index];
                if (!head)
                    return std::nullopt;
                return objectRow(objects[index].first, objectID, *head, *records);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        bool startHelper = false;
        {
        const std::lock_guard<std::mutex> lock(work->mutex);
        if (!work->spent.empty()) {
            records->recycle(std::move(work->spent.back()));
            work->spent.pop_back();
        }
        if (failure) {
            // This slot and every later one carry the error; nothing later
            // is read.
            for (std::size_t later = index; later < objects.size(); ++later)
                results[later].error = failure;
            work->stoppedAt = index;
            work->rowsChanged.notify_all();
            break;
        }
        work->rows[index] = std::move(row);
        work->ids[index] = std::move(objectID);
        ++work->read;
        // Another thread is woken (or started, while none waits) only for
        // rows that the threads still opening, or on their way, will not come
        // back for soon: each wake costs this thread a system call, and the
        // rows are read faster than one is opened.
        if (work->read == work->total) {
            work->rowsChanged.notify_all();
        } else if (work->read - work->next > work->opening + (work->started - work->arrived)) {
            if (work->waiting > 0) {
                work->rowsChanged.notify_one();
            } else if (work->started < helpers) {
                ++work->started;
                startHelper = true;
            }
        }
        }
        if (startHelper) {
            openingPool()->start([openSlots, work] {
                {
                    const std::lock_guard<std::mutex> arrival(work->mutex);
                    ++work->arrived;
                }
                openSlots(true);
            });
        }
    }

    records.reset();

    // The next rows are read while other threads open these (nothing is
    // read ahead after a failed read: this call raises its error); then
    // this thread opens too, and waits for the slots others took. Nothing
    // here may throw: the other threads still work on this call's slots.
    bool planned = false;
    if (!work->stoppedAt) {
        try {
            planReadAhead(ahead);
            planned = true;
        } catch (...) {
        }
    }
    if (!planned) {
        dropReadAhead();
    } else {
        // Records the other threads are through with are read into.
        const auto takeSpent = [this, &work] {
            while (!work->spent.empty() && readAhead_.spare.size() < spentRecordsKept) {
                readAhead_.spare.push_back(std::move(work->spent.back()));
                work->spent.pop_back();
            }
        };
        if (helpers > 0)
            continueReadAhead([&work, &takeSpent] {
                const std::lock_guard<std::mutex> lock(work->mutex);
                takeSpent();
                return work->done == work->total;
            });
    }
    openSlots(true);
    std::unique_lock<std::mutex> lock(work->mutex);
    const std::size_t limit = work->stoppedAt ? *work->stoppedAt : work->total;
    work->finished.wait(lock, [&] { return work->done == limit; });
    if (hasPendingReadAhead()) {
        try {
            while (!work->spent.empty() && readAhead_.spare.size() < spentRecordsKept) {
                readAhead_.spare.push_back(std::move(work->spent.back()));
                work->spent.pop_back();
            }
        } catch (...) {
            // The next rows are read into new bytes.
        }
    }
    return results;
}

} // namespace tw
