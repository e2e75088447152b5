// The replica's write paths against SQLite doing the same number of
// transactions by itself, with the replica's pragmas (WAL,
// synchronous=FULL), in the same folder and the same run:
//
// - applying 200 downloaded one-change batches (the batch check and its
//   transaction: the object's server copy and the cursor) beside 200 raw
//   one-row transactions;
// - 1,000 local edits of 4 KiB, each sealed and kept in a transaction of
//   its own, beside 1,000 raw one-row transactions of the same size;
// - re-keying 10,000 local snapshots in one transaction (each opened under
//   the old root key, sealed under the new one and written back) beside
//   10,000 raw AES-256-GCM opens and seals of the same sizes (plaintext and
//   additional data as the replica's snapshot has them) and raw UPDATEs of
//   rows as long as the stored snapshots, in one transaction.
//
// Each turn measures the modes in alternating order over fresh databases.
// Targets: 1.3x, 1.3x and 1.5x the raw figure. Prints every figure beside
// its target with met or MISSED; exits with status 1 when one is missed.

#include "cloud/CloudReplicaLease.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultRootKey.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"

namespace {

using namespace tw;

// The main loop measures raw first on even turns and the replica first on odd ones, so with five
// turns raw leads in turns 0, 2 and 4 and the replica in 1 and 3.
constexpr int turns = 5;
constexpr int batchCount = 200;
constexpr int editCount = 1000;
constexpr int rekeyCount = 10000;
constexpr std::size_t editBytes = 4096;

// Gcm::open adds the outcome of its final call here. Because the variable is volatile the write
// has to happen, so the compiler can't drop the decryption as unused work.
volatile std::size_t sink = 0;

// Gives a scope that differs from the others only in its last identifier, where the variant is
// zero-padded to 12 decimal digits: variant 7 ends in 000000000007. The padding keeps the
// identifier's length constant, so sizes measured under one variant also fit the others.
VaultScope benchScope(int variant)
{
    return VaultScope::validated(QStringLiteral("https://id.example.net/"), QStringLiteral("bench-subject"),
                                 QStringLiteral("6f1c2a90-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
                                 QStringLiteral("1a2b3c4d-5e6f-4a8b-9c0d-%1").arg(variant, 12, 10, QLatin1Char('0')));
}

// Writes n as eight zero-padded hexadecimal digits in front of a fixed tail, so 199 gives
// 000000c7-abcd-4ef0-8000-000000000000. The ids are distinct for distinct n, equally long, and
// sort as text in the order of n.
QString objectID(int n)
{
    return QStringLiteral("%1-abcd-4ef0-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'));
}

// Only the id and the summary vary between payloads, and the ids used here are equally long, so
// summaryBytes alone decides how large a payload is. The plaintext is somewhat larger than
// summaryBytes because the other fields come on top.
VaultPayload receiptPayload(const QString& id, std::size_t summaryBytes, char fill)
{
    return VaultPayload(VaultTaskReceiptPayload{id.toStdString(), "assistant", "completed",
                                                std::string(summaryBytes, fill), "2026-03-01T09:20:00Z"});
}

// A raw database with the replica's pragmas and one table.
class RawDatabase {
public:
    // Opens or creates the file and leaves it ready for upsert(), which needs the rows table. The
    // path must be new, as CREATE TABLE is run without a check for an existing table.
    explicit RawDatabase(const QString& path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &handle_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        for (const char* pragma : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA temp_store=MEMORY",
                                   "PRAGMA secure_delete=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
            exec(pragma);
        exec("CREATE TABLE rows(id TEXT PRIMARY KEY,revision INTEGER,body BLOB)");
    }
    // Run finalize() before the object goes away: sqlite3_close_v2 puts off the real close for as
    // long as a prepared statement is left on the connection.
    ~RawDatabase() { sqlite3_close_v2(handle_); }

    void exec(const char* sql) { sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr); }

    // One statement with an id and a blob, prepared once and run as often
    // as asked.
    void upsert(const QString& id, std::int64_t revision, const QByteArray& body)
    {
        // The statement is compiled on the first call only, which falls inside the timed part of
        // rawBatches and rawEdits. An id that is already present has its revision and body
        // replaced instead of failing on the primary key.
        if (!upsert_)
            sqlite3_prepare_v2(handle_, "INSERT INTO rows(id,revision,body) VALUES(?,?,?) "
                                        "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision,body=excluded.body",
                               -1, &upsert_, nullptr);
        const QByteArray idText = id.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding doesn't depend on the local
        // idText or on the caller's body staying alive.
        sqlite3_bind_text(upsert_, 1, idText.constData(), int(idText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert_, 2, revision);
        sqlite3_bind_blob(upsert_, 3, body.constData(), int(body.size()), SQLITE_TRANSIENT);
        sqlite3_step(upsert_);
        // The reset ends this execution and lets the next call bind new values; SQLite refuses to
        // bind to a statement that has been stepped and not reset.
        sqlite3_reset(upsert_);
    }

    // Every row opened under one key, sealed under the other and written
    // back, in one transaction. A row is the sealed bytes (`sealedBytes`)
    // followed by filler up to the stored size of a snapshot.
    void rekeyAll(const unsigned char* oldKey, const unsigned char* newKey, const QByteArray& aad,
                  qsizetype sealedBytes);

    // Clearing the pointer lets a later upsert() prepare the statement afresh. Calling this
    // without an earlier upsert(), or twice, does nothing, as sqlite3_finalize accepts null.
    void finalize()
    {
        sqlite3_finalize(upsert_);
        upsert_ = nullptr;
    }

private:
    sqlite3* handle_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
};

// AES-256-GCM over one self-contained buffer: a 12-byte nonce, the ciphertext, then a 16-byte tag.
// The ciphertext is as long as the plaintext, so sealing adds 28 bytes: 1,000 bytes become 1,028.
// Both functions and the sealedBytes sum in rawRekey rely on this layout and must change together.
// Keys are passed as plain pointers and must point to 32 bytes.
struct Gcm {
    static QByteArray seal(const unsigned char* key, const QByteArray& plaintext, const QByteArray& aad)
    {
        QByteArray out(12 + plaintext.size() + 16, '\0');
        // Every seal draws a fresh random nonce and keeps it at the front of the output, where
        // open() finds it. GCM must not see the same nonce twice under one key, and rawRekey seals
        // thousands of rows under the same one.
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 12);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<unsigned char*>(out.data()));
        // With a null output pointer EVP takes the input as additional data: it is authenticated
        // but not written out. It has to go in before the plaintext.
        EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()) + 12, &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()));
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + 12 + length, &length);
        // The tag exists only once the final call has run, so it is fetched last and lands
        // straight behind the ciphertext.
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
        EVP_CIPHER_CTX_free(context);
        return out;
    }
    // Takes a buffer laid out by seal(), so it must hold at least 28 bytes; exactly 28 gives an
    // empty plaintext. The additional data must match what was sealed, or the tag does not verify.
    static QByteArray open(const unsigned char* key, const QByteArray& sealed, const QByteArray& aad)
    {
        const qsizetype body = sealed.size() - 12 - 16;
        QByteArray plaintext(body, '\0');
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(sealed.data()));
        EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                          reinterpret_cast<const unsigned char*>(sealed.data()) + 12, int(body));
        // The expected tag has to be set before the final call, which compares it. The cast is
        // there because the control function takes a non-const pointer; setting the tag only reads
        // the 16 bytes.
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data()) + 12 + body);
        sink = sink + std::size_t(EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plaintext.data()) + length, &length));
        EVP_CIPHER_CTX_free(context);
        return plaintext;
    }
};

// Walks the rows in id order with one statement and updates each through another on the same
// connection. The update changes only the body, never the id that orders the walk, so no row is
// met twice. Each row must hold at least sealedBytes bytes.
void RawDatabase::rekeyAll(const unsigned char* oldKey, const unsigned char* newKey, const QByteArray& aad,
                           qsizetype sealedBytes)
{
    // One transaction spans all rows, so the cost of a commit is paid once, as in the replica's
    // re-keying. IMMEDIATE takes the write lock up front rather than at the first update.
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(handle_, "SELECT id,body FROM rows ORDER BY id", -1, &select, nullptr);
    sqlite3_prepare_v2(handle_, "UPDATE rows SET body=? WHERE id=?", -1, &update, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
        // Both columns are copied into byte arrays because the pointers SQLite returns for a row
        // are valid only until the statement is stepped, reset or finalized.
        const QByteArray id(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), sqlite3_column_bytes(select, 0));
        const QByteArray stored(static_cast<const char*>(sqlite3_column_blob(select, 1)), sqlite3_column_bytes(select, 1));
        QByteArray resealed = Gcm::seal(newKey, Gcm::open(oldKey, stored.first(sealedBytes), aad), aad);
        // The filler is carried over unencrypted, so the row keeps its length and the same number
        // of bytes is written back as was read.
        resealed.append(stored.sliced(sealedBytes));
        sqlite3_bind_blob(update, 1, resealed.constData(), int(resealed.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_step(update);
        sqlite3_reset(update);
    }
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    exec("COMMIT");
}

// Times a single call. Whatever the caller does before or after the callable, such as building
// inputs or closing a store, stays out of the figure.
double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Revision, epoch and id have to agree with the envelope the receipt is paired with; downloads()
// passes revision 1 and the root key's epoch to both. The commit time is a constant, so it adds no
// variation between runs.
CloudVaultReceipt receiptFor(const QString& id, std::uint64_t revision, std::uint64_t epoch, std::int64_t cursor)
{
    CloudVaultReceipt receipt;
    receipt.kind = VaultObjectKind::taskReceipt;
    receipt.id = id;
    receipt.revision = revision;
    receipt.keyEpoch = epoch;
    receipt.changeCursor = cursor;
    receipt.committedAt = QStringLiteral("2026-03-01T09:20:00Z");
    return receipt;
}

// ---- applying downloaded batches ------------------------------------------

struct Download {
    CloudVaultReceipt change;
    CloudDownloadedObject object;
};

// Prepares everything the timed loop consumes, so sealing and verifying the records is not part of
// the figure. Cursors run from 1 to 200, one per object. The second id of each seal context starts
// at objectID(100000), well clear of the object ids 0 to 199.
std::vector<Download> downloads(const VaultScope& scope, const VaultRootKey& root)
{
    std::vector<Download> result;
    for (int i = 0; i < batchCount; ++i) {
        const QString id = objectID(i);
        const VaultSealContext context = VaultSealContext::make(scope, VaultObjectKind::taskReceipt, id,
                                                                root.keyEpoch(), 1, objectID(100000 + i));
        VaultEnvelope envelope = VaultCrypto::sealPayload(receiptPayload(id, 512, 'd'), context, root);
        const CloudVaultReceipt receipt = receiptFor(id, 1, root.keyEpoch(), i + 1);
        CloudVaultRecord record = CloudVaultRecord::make(receipt, std::move(envelope));
        result.push_back({receipt, CloudDownloadedObject::verified(record, root, scope)});
    }
    return result;
}

double applyBatches(const QString& base, int variant)
{
    const VaultScope scope = benchScope(variant);
    const VaultRootKey root(1);
    const std::vector<Download> items = downloads(scope, root);
    auto lease = std::make_shared<CloudReplicaLease>(scope);
    SQLiteCloudReplicaStore store(scope, base, lease);
    const double elapsed = millisecondsOf([&] {
        // The batches form a chain: the first starts at cursor 0, and each later one starts where
        // its predecessor ended. Reordering the items would break that sequence.
        std::int64_t cursor = 0;
        for (const Download& item : items) {
            const CloudDownloadedBatch batch =
                SQLiteCloudReplicaStore::makeDownloadedBatch(scope, cursor, {item.change}, {item.object});
            store.applyDownloadedBatch(batch, batch.nextCursor());
            cursor = batch.nextCursor();
        }
    });
    store.close();
    return elapsed;
}

// Mirrors applyBatches with one upsert per transaction, each inserting a new row. The body is
// recordBytes long, the size main() measures on a real downloaded record, so both sides store
// similar amounts.
double rawBatches(const QString& base, int variant, qsizetype recordBytes)
{
    RawDatabase database(base + QStringLiteral("/raw-batches-%1.sqlite").arg(variant));
    const QByteArray body(recordBytes, 'r');
    const double elapsed = millisecondsOf([&] {
        for (int i = 0; i < batchCount; ++i) {
            database.exec("BEGIN IMMEDIATE");
            database.upsert(objectID(i), 1, body);
            database.exec("COMMIT");
        }
    });
    database.finalize();
    return elapsed;
}

// ---- local edits ----------------------------------------------------------

double applyEdits(const QString& base, int variant)
{
    const VaultScope scope = benchScope(variant);
    const VaultRootKey root(1);
    auto lease = std::make_shared<CloudReplicaLease>(scope);
    SQLiteCloudReplicaStore store(scope, base, lease);
    // Payloads and key duplicates are built before the timer starts; the timed loop is left with
    // apply() alone.
    std::vector<CloudLocalEdit> edits;
    for (int i = 0; i < editCount; ++i)
        edits.push_back(CloudLocalEdit::put(receiptPayload(objectID(i), editBytes, 'e'), root.duplicate()));
    const double elapsed = millisecondsOf([&] {
        for (const CloudLocalEdit& edit : edits)
            store.apply(edit);
    });
    store.close();
    return elapsed;
}

// Uses a fixed row size instead of a measured one. Base64 alone turns 4,096 bytes into 5,464
// characters, which leaves 236 of the 5,700 bytes for everything else.
double rawEdits(const QString& base, int variant)
{
    RawDatabase database(base + QStringLiteral("/raw-edits-%1.sqlite").arg(variant));
    // A sealed 4 KiB edit as the replica stores it is about 5.6 KiB of
    // JSON (Base64 ciphertext and the envelope's fields).
    const QByteArray body(5700, 's');
    const double elapsed = millisecondsOf([&] {
        for (int i = 0; i < editCount; ++i) {
            database.exec("BEGIN IMMEDIATE");
            database.upsert(objectID(i), 1, body);
            database.exec("COMMIT");
        }
    });
    database.finalize();
    return elapsed;
}

// ---- re-keying ---------------------------------------------------------------

constexpr std::size_t rekeyBytes = 1024;

// A store holding `rekeyCount` local snapshots sealed under epoch 1.
std::unique_ptr<SQLiteCloudReplicaStore> rekeyStore(const QString& base, int variant, const VaultRootKey& old)
{
    const VaultScope scope = benchScope(variant);
    auto store = std::make_unique<SQLiteCloudReplicaStore>(scope, base, std::make_shared<CloudReplicaLease>(scope));
    // All the edits are saved inside one transaction, which keeps this setup from paying for
    // 10,000 separate commits. It runs before the timer in rekeySnapshots.
    store->inTransaction([&] {
        for (int i = 0; i < rekeyCount; ++i)
            store->saveLocalEdit(CloudLocalEdit::put(receiptPayload(objectID(i), rekeyBytes, 'k'), old.duplicate()));
    });
    return store;
}

double rekeySnapshots(const QString& base, int variant)
{
    // Both keys are in place before references to them are taken, since growing the vector could
    // move its elements. Index 0 is epoch 1, which sealed the snapshots, and index 1 is epoch 2,
    // which they are resealed under.
    VaultRootKeys roots;
    roots.emplace_back(1);
    roots.emplace_back(2);
    const auto store = rekeyStore(base, variant, roots[0]);
    const double elapsed = millisecondsOf([&] {
        // The transaction is opened inside the timed callable so that its commit counts, as the
        // COMMIT in rekeyAll does on the raw side.
        store->inTransaction([&] { store->resealLocalSnapshots(roots[1], roots); });
    });
    store->close();
    return elapsed;
}

// The sizes of one of the replica's snapshots of a 1 KiB task receipt: its
// plaintext, its additional data and its stored form.
struct SnapshotSizes {
    qsizetype plaintext = 0;
    qsizetype additionalData = 0;
    qsizetype stored = 0;
};

// Measures one real snapshot so that rawRekey can imitate its sizes without hard-coded numbers.
// Object 0 can stand for the rest because ids and scope identifiers have a fixed length.
SnapshotSizes snapshotSizes()
{
    const VaultScope scope = benchScope(998);
    const VaultRootKey root(1);
    VaultPayload payload = receiptPayload(objectID(0), rekeyBytes, 'k');
    // The size must be read here, before the payload is moved into the edit below.
    const qsizetype plaintext = payload.canonicalJSON().size();
    const CloudLocalSnapshot snapshot =
        CloudLocalSnapshot::seal(CloudLocalEdit::put(std::move(payload), root.duplicate()), scope, 1, std::nullopt);
    return {plaintext,
            snapshot.additionalData(scope, VaultObjectKind::taskReceipt, objectID(0)).size(),
            snapshot.encoded().size()};
}

// Fills the table with rows shaped like the replica's snapshots, then times only their re-keying.
// The keys are random and live for this call alone.
double rawRekey(const QString& base, int variant, const SnapshotSizes& sizes)
{
    RawDatabase database(base + QStringLiteral("/raw-rekey-%1.sqlite").arg(variant));
    unsigned char oldKey[32], newKey[32];
    RAND_bytes(oldKey, sizeof oldKey);
    RAND_bytes(newKey, sizeof newKey);
    // The plaintext and additional data of the replica's snapshot, sealed
    // once under the old key per row; each row as long as the stored
    // snapshot (the sealed bytes, then filler).
    const QByteArray plaintext(sizes.plaintext, 'p');
    const QByteArray aad(sizes.additionalData, 'a');
    // Nonce, ciphertext and tag, as Gcm lays them out. With a plaintext of 1,200 bytes this is
    // 1,228; if the stored snapshot took 2,000, the filler would be 772 bytes. The lower bound of
    // 0 keeps the filler's length from going negative when the stored form is the shorter one.
    const qsizetype sealedBytes = 12 + sizes.plaintext + 16;
    const QByteArray filler(std::max<qsizetype>(0, sizes.stored - sealedBytes), 'f');
    database.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < rekeyCount; ++i)
        database.upsert(objectID(i), 1, Gcm::seal(oldKey, plaintext, aad) + filler);
    database.exec("COMMIT");
    // The insert statement is finished with before timing starts, as rekeyAll prepares its own.
    database.finalize();
    return millisecondsOf([&] { database.rekeyAll(oldKey, newKey, aad, sealedBytes); });
}

// Compares by ratio: 250 ms against 200 ms raw is 1.25x and meets a target of 1.3x. A raw time of
// 0 gives ratio 0 instead of a division by zero, and that counts as met. The missed flag is only
// ever set, never cleared, so one flag can collect several reports.
void report(const char* name, double ours, double raw, double target, bool& missed)
{
    const double ratio = raw > 0 ? ours / raw : 0;
    const bool met = ratio <= target;
    missed = missed || !met;
    std::printf("%-44s %9.1f ms  raw %9.1f ms  %.2fx (target <= %.1fx) %s\n", name, ours, raw, ratio, target,
                met ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // The databases of both sides go below this folder, so they share one file system.
    // QTemporaryDir removes it when main returns.
    const QString base = folder.path();

    // The stored size of one downloaded record, for the raw rows.
    qsizetype recordBytes = 0;
    {
        const VaultScope scope = benchScope(999);
        const VaultRootKey root(1);
        const auto items = downloads(scope, root);
        // The records carry summaries of equal length, so the first one's size serves for all raw
        // rows. The enclosing block frees the 200 downloads before anything is measured.
        recordBytes = items.front().object.record->storageEncoding().size();
    }

    const SnapshotSizes sizes = snapshotSizes();
    std::printf("snapshot of a 1 KiB receipt: plaintext %lld, additional data %lld, stored %lld bytes\n",
                static_cast<long long>(sizes.plaintext), static_cast<long long>(sizes.additionalData),
                static_cast<long long>(sizes.stored));

    // Raised before every run and never reset, so each run gets its own scope or file name. Five
    // full turns of six runs use 1 to 30, which stays clear of the 998 and 999 used for measuring
    // sizes.
    int variant = 0;
    bench::Figures batches, rawBatchFigures, edits, rawEditFigures, rekeys, rawRekeys;
    // Profiling aid: TW_BENCH_ONLY=raw or ours runs one side only.
    const QByteArray only = qgetenv("TW_BENCH_ONLY");
    // The value raw selects the raw side; any other non-empty value selects the replica's. This
    // path prints medians without judging them and exits with 0, so it can't serve as a pass or
    // fail check.
    if (!only.isEmpty()) {
        for (int turn = 0; turn < turns; ++turn) {
            if (only == "raw") {
                rawBatchFigures.add(rawBatches(base, ++variant, recordBytes));
                rawEditFigures.add(rawEdits(base, ++variant));
                rawRekeys.add(rawRekey(base, ++variant, sizes));
            } else {
                batches.add(applyBatches(base, ++variant));
                edits.add(applyEdits(base, ++variant));
                rekeys.add(rekeySnapshots(base, ++variant));
            }
        }
        std::printf("batches %.1f / %.1f ms, edits %.1f / %.1f ms, re-keying %.1f / %.1f ms\n", batches.median(),
                    rawBatchFigures.median(), edits.median(), rawEditFigures.median(), rekeys.median(),
                    rawRekeys.median());
        return 0;
    }
    for (int turn = 0; turn < turns; ++turn) {
        // Swapping which side goes first spreads effects that depend on order, such as a warming
        // cache or a busier disk, over both sides instead of always favouring one.
        if (turn % 2 == 0) {
            rawBatchFigures.add(rawBatches(base, ++variant, recordBytes));
            batches.add(applyBatches(base, ++variant));
            rawEditFigures.add(rawEdits(base, ++variant));
            edits.add(applyEdits(base, ++variant));
            rawRekeys.add(rawRekey(base, ++variant, sizes));
            rekeys.add(rekeySnapshots(base, ++variant));
        } else {
            batches.add(applyBatches(base, ++variant));
            rawBatchFigures.add(rawBatches(base, ++variant, recordBytes));
            edits.add(applyEdits(base, ++variant));
            rawEditFigures.add(rawEdits(base, ++variant));
            rekeys.add(rekeySnapshots(base, ++variant));
            rawRekeys.add(rawRekey(base, ++variant, sizes));
        }
    }

    bool missed = false;
    report("200 downloaded one-change batches", batches.median(), rawBatchFigures.median(), 1.3, missed);
    report("1,000 sealed local edits of 4 KiB", edits.median(), rawEditFigures.median(), 1.3, missed);
    report("re-keying 10,000 local snapshots", rekeys.median(), rawRekeys.median(), 1.5, missed);
    // All three reports are printed before the exit status is decided, so an early miss doesn't
    // hide the later figures.
    return missed ? 1 : 0;
}
