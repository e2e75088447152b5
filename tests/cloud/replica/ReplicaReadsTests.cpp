// The replica's reads: status, paged entries, one entry, object rows, the
// minimum epoch, the stored receipt, and the sync back-off it keeps.

#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/vault/VaultErrors.h"

#include <chrono>
#include <functional>
#include <stdexcept>

namespace tw {
namespace {

using test::RawDatabase;
using test::ReplicaFolder;
using test::replicaScope;
using namespace std::chrono;

// The three ids ascend as text, idA before idB before idC, and the paging and cursor tests below
// depend on that order. Their letters are lower case, so toUpper() gives a different string.
const QString idA = QStringLiteral("0a000000-0000-4000-8000-00000000000a");
const QString idB = QStringLiteral("0b000000-0000-4000-8000-00000000000b");
const QString idC = QStringLiteral("0c000000-0000-4000-8000-00000000000c");

// GoogleTest builds a new fixture object for each test, so rows, the lease and the retry state do
// not carry over from one test to the next.
class ReplicaReads : public ::testing::Test {
protected:
    void SetUp() override { store_ = folder_.open(); }

    // Writes rows behind the store's back, CHECK constraints off, as a
    // program other than this one might.
    void writeRaw(const std::string& sql)
    {
        RawDatabase database(folder_.file("replica.sqlite"));
        // SQLite keeps this setting per connection, so the store's own connection still enforces
        // its CHECK constraints while these writes go past them.
        database.exec("PRAGMA ignore_check_constraints=ON");
        database.exec(sql);
    }

    // Declared before store_ because members are destroyed in reverse order: the store goes first,
    // while the folder object still exists.
    ReplicaFolder folder_;
    std::unique_ptr<SQLiteCloudReplicaStore> store_;
};

TEST_F(ReplicaReads, StatusCountsTheCursorTheLocalEditsAndTheOutbox)
{
    // Two connections carry a local edit, the second with an empty snapshot (X''), which is not
    // NULL and still counts. The credential has no pending edit. The object idA is both edited and
    // in the outbox, so it adds one to each count.
    writeRaw("UPDATE replica_meta SET cursor=17;"
             + test::insertObjectSQL("kind,id,local_version,local_pending", "'connection','" + idA.toStdString() + "',1,1",
                                     "NULL", "X'7b7d'")
             + test::insertObjectSQL("kind,id,local_version,local_pending", "'connection','" + idB.toStdString() + "',2,1",
                                     "NULL", "X''")
             + "INSERT INTO replica_objects(kind,id,local_version,local_pending) VALUES('credential','" + idC.toStdString()
             + "',0,0);"
             "INSERT INTO replica_outbox VALUES('connection','" + idA.toStdString() + "','PUT',X'7b7d',1,'" +
             idC.toStdString() + "')");
    // The fields are cursor, local edits, outbox rows. The edit count is 2 although the local
    // versions are 1 and 2: rows are counted, versions are not summed.
    EXPECT_EQ(store_->status(), (CloudReplicaStatus{17, 2, 1}));
}

TEST_F(ReplicaReads, EntriesPageInKindThenIdOrder)
{
    // The rows go in out of order, conversation first and idB before idA, so insertion order
    // cannot pass for sorted order. "connection" sorts before "conversation" because "n" comes
    // before "v".
    writeRaw("INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version,local_pending) VALUES"
             "('conversation','" + idC.toStdString() + "',NULL,0,0,0),"
             "('connection','" + idB.toStdString() + "',3,1,2,0);"
             + test::insertObjectSQL("kind,id,server_revision,server_deleted,local_version,local_pending",
                                     "'connection','" + idA.toStdString() + "',0,0,5,1", "NULL", "X'01'"));
    const auto first = store_->entries(std::nullopt, 2);
    ASSERT_EQ(first.size(), 2u);
    // Revision 0 is a known revision and must come back as 0, while the NULL revision of the
    // conversation comes back as nullopt.
    EXPECT_EQ(first[0], (CloudReplicaEntry{VaultObjectKind::connection, idA, 0u, 5, true, false}));
    EXPECT_EQ(first[1], (CloudReplicaEntry{VaultObjectKind::connection, idB, 3u, 2, false, true}));
    // The cursor is exclusive: the key of the last entry of one page starts the next page right
    // after that entry, with no repeat and no gap.
    const auto second = store_->entries(cloudObjectKey(first[1].kind, first[1].id), 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], (CloudReplicaEntry{VaultObjectKind::conversation, idC, std::nullopt, 0, false, false}));
    // Paging past the last entry gives an empty list, not an error.
    EXPECT_TRUE(store_->entries(cloudObjectKey(second[0].kind, second[0].id), 2).empty());
    EXPECT_EQ(cloudObjectKey(VaultObjectKind::credential, idA), QStringLiteral("credential/") + idA);
}

// A cursor is compared with "<kind>/<id>" as text, whatever it holds: one
// that names no kind, or a kind part with characters that sort before "/",
// is answered as the text comparison says.
TEST_F(ReplicaReads, EntriesAfterAnyCursorFollowTheTextOrder)
{
    writeRaw("INSERT INTO replica_objects(kind,id) VALUES"
             "('connection','" + idA.toStdString() + "'),('connection','" + idB.toStdString() + "'),"
             "('credential','" + idC.toStdString() + "')");
    const auto listed = [&](const QString& cursor) {
        QStringList keys;
        for (const CloudReplicaEntry& entry : store_->entries(cursor, 10))
            keys << cloudObjectKey(entry.kind, entry.id);
        return keys;
    };
    const QString a = QStringLiteral("connection/") + idA;
    const QString b = QStringLiteral("connection/") + idB;
    const QString c = QStringLiteral("credential/") + idC;
    struct Case {
        QString cursor;
        QStringList expected;
    };
    // Splitting the cursor at "/" and comparing kind, then id, would fail here. For
    // "connection-/zzz" the kind "connection-" is greater than "connection", so the connections
    // would be skipped; but as whole text "-" sorts before "/", so "connection/0a..." still
    // follows the cursor. In "connectionz/" the "z" sorts after "/", which leaves just the
    // credential.
    const Case cases[] = {
        {QString(), {a, b, c}},
        {a, {b, c}},
        {b, {c}},
        {c, {}},
        {QStringLiteral("connection/"), {a, b, c}},
        {QStringLiteral("connection"), {a, b, c}},
        {QStringLiteral("conn"), {a, b, c}},
        // "-" and "." sort before "/": every connection follows.
        {QStringLiteral("connection-/zzz"), {a, b, c}},
        {QStringLiteral("connection./"), {a, b, c}},
        {QStringLiteral("connectionz/"), {c}},
        {QStringLiteral("connection/zzz"), {c}},
        {QStringLiteral("/"), {a, b, c}},
        {QStringLiteral("zzz"), {}},
    };
    // The cursor is printed on a mismatch because the cases share this one assertion.
    for (const Case& row : cases)
        EXPECT_EQ(listed(row.cursor), row.expected) << row.cursor.toStdString();
}

TEST_F(ReplicaReads, AListingLimitOutsideOneToAThousandIsCorruptEvenWhenStopped)
{
    // 0 and 1001 lie just outside the accepted range, and both are refused while the table is
    // still empty, so the answer does not depend on the rows.
    EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 0), corrupt);
    EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 1001), corrupt);
    std::string values;
    // One row more than the largest limit, so the listing of 1000 further down really has to cut
    // something off.
    for (int index = 0; index < 1001; ++index) {
        if (index)
            values += ',';
        // The index becomes eight hex digits with leading zeros, which keeps the ids distinct and
        // in UUID form: 1000 gives 000003e8-0000-4000-8000-000000000000.
        values += QStringLiteral("('credential','%1-0000-4000-8000-000000000000')")
                      .arg(index, 8, 16, QLatin1Char('0'))
                      .toStdString();
    }
    writeRaw("INSERT INTO replica_objects(kind,id) VALUES" + values);
    EXPECT_EQ(store_->entries(std::nullopt, 1000).size(), 1000u);
    // After the lease is released a valid listing fails with stopped, but a limit of 0 still fails
    // with corrupt. The limit therefore has to be checked before the lease.
    store_->lease()->release();
    EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 0), corrupt);
    EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 1000), stopped);
}

TEST_F(ReplicaReads, RowsThatBreakTheRulesMakeTheListingCorrupt)
{
    struct Case {
        const char* name;
        std::string row;
    };
    // Each row breaks one rule and is otherwise acceptable, so a failure points at that rule.
    // Kinds are case-sensitive, which makes 'Connection' unknown. 'one' cannot be turned into a
    // number, so SQLite stores it as text whatever the column's affinity.
    const Case cases[] = {
        {"negative revision", "('connection','" + idA.toStdString() + "',-1,0,0)"},
        {"unknown kind", "('Connection','" + idA.toStdString() + "',1,0,0)"},
        {"id that is no UUID", "('connection','not-a-uuid',1,0,0)"},
        {"local version that is text", "('connection','" + idA.toStdString() + "',1,0,'one')"},
        {"deleted flag that is a blob", "('connection','" + idA.toStdString() + "',1,X'01',0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is emptied first, since a bad row left from the case before would make the
        // listing corrupt by itself.
        writeRaw("DELETE FROM replica_objects;"
                 "INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version) VALUES" + c.row);
        EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 10), corrupt);
    }
    // An upper-case UUID is listed as stored; a revision of another type is none.
    writeRaw("DELETE FROM replica_objects;"
             "INSERT INTO replica_objects(kind,id,server_revision,local_version) VALUES('connection','" +
             idA.toUpper().toStdString() + "',X'07',-3)");
    // The listing is lenient in places: the blob X'07' as revision reads as nullopt and local
    // version -3 is passed through. An integer revision of -1 is refused above, and objectRow
    // refuses a negative local version in a later test.
    EXPECT_EQ(store_->entries(std::nullopt, 10),
              (std::vector<CloudReplicaEntry>{{VaultObjectKind::connection, idA.toUpper(), std::nullopt, -3, false, false}}));
}

// A listing asked again of an unchanged replica answers as before; every
// change of a listed column shows at the next call, whoever wrote it.
TEST_F(ReplicaReads, EntriesAskedAgainSeeEveryChange)
{
    writeRaw("INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version) VALUES"
             "('connection','" + idA.toStdString() + "',1,0,0),('connection','" + idB.toStdString() + "',2,0,0)");
    const std::vector<CloudReplicaEntry> both{{VaultObjectKind::connection, idA, 1u, 0, false, false},
                                              {VaultObjectKind::connection, idB, 2u, 0, false, false}};
    // The same question is asked twice, then with another limit and another cursor. An answer
    // remembered for one limit and cursor must not be given for a different pair.
    EXPECT_EQ(store_->entries(std::nullopt, 10), both);
    EXPECT_EQ(store_->entries(std::nullopt, 10), both);
    EXPECT_EQ(store_->entries(std::nullopt, 1), std::vector<CloudReplicaEntry>{both[0]}) << "another limit";
    EXPECT_EQ(store_->entries(cloudObjectKey(both[0].kind, both[0].id), 10), std::vector<CloudReplicaEntry>{both[1]});

    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<CloudReplicaEntry> expected;
    };
    auto own = [this](const char* sql) { store_->inTransaction([&] { store_->connection().run(sql); }); };
    // The expected lists build on each other: edited, then deleted on top of it, then revised on
    // top of that. Changing one step changes what the later ones must show.
    std::vector<CloudReplicaEntry> edited = both;
    edited[1].hasLocalEdit = true;
    edited[1].localVersion = 1;
    std::vector<CloudReplicaEntry> deleted = edited;
    deleted[0].isDeleted = true;
    std::vector<CloudReplicaEntry> revised = deleted;
    revised[0].serverRevision = 3u;
    // The cases run in this order on one database, so each starts from the rows the previous one
    // left. Reordering them would break the expected lists and the WHERE clauses that pick idA by
    // revision 1.
    const Case cases[] = {
        {"another connection edits", [&] {
             writeRaw("UPDATE replica_objects SET local_version=1,local_pending=1 WHERE id='" + idB.toStdString() + "';"
                      + test::updateRecordsSQL("id='" + idB.toStdString() + "'", "local_snapshot=X'01'"));
         }, edited},
        {"this connection deletes", [&] { own("UPDATE replica_objects SET server_deleted=1 WHERE kind='connection' AND server_revision=1"); },
         deleted},
        {"a transaction of this connection rolled back", [&] {
             // The delete is run and then undone by the exception, which inTransaction passes on
             // after rolling back. The listing must still show both rows, so nothing seen or
             // dropped inside the transaction may stick.
             EXPECT_ANY_THROW(store_->inTransaction([&] {
                 store_->connection().run("DELETE FROM replica_objects");
                 throw std::runtime_error("undone");
             }));
         }, deleted},
        {"this connection revises outside a transaction", [&] {
             // With no transaction open SQLite commits this statement by itself. The change has to
             // be noticed although it did not pass through inTransaction.
             store_->connection().run("UPDATE replica_objects SET server_revision=3 WHERE server_revision=1");
         }, revised},
        {"another connection removes a row", [&] { writeRaw("DELETE FROM replica_objects WHERE id='" + idB.toStdString() + "'"); },
         std::vector<CloudReplicaEntry>{revised[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // The first call must see the change, the second must give the same answer with nothing
        // changed in between.
        EXPECT_EQ(store_->entries(std::nullopt, 10), c.expected);
        EXPECT_EQ(store_->entries(std::nullopt, 10), c.expected);
    }
    // The same listing has just succeeded twice, so this shows that a repeated question still
    // checks the lease.
    store_->lease()->release();
    EXPECT_REPLICA_ERROR(store_->entries(std::nullopt, 10), stopped);
}

// The status asked again of an unchanged replica answers as before; every
// change of the cursor or of either count shows at the next call, whoever
// wrote it.
TEST_F(ReplicaReads, StatusAskedAgainSeesEveryChange)
{
    writeRaw("UPDATE replica_meta SET cursor=4;"
             "INSERT INTO replica_objects(kind,id,local_version) VALUES('connection','" + idA.toStdString() + "',0),"
             "('connection','" + idB.toStdString() + "',0)");
    EXPECT_EQ(store_->status(), (CloudReplicaStatus{4, 0, 0}));
    EXPECT_EQ(store_->status(), (CloudReplicaStatus{4, 0, 0}));

    struct Case {
        const char* name;
        std::function<void()> change;
        CloudReplicaStatus expected;
    };
    auto own = [this](const char* sql) { store_->inTransaction([&] { store_->connection().run(sql); }); };
    const std::string outboxRow = "INSERT INTO replica_outbox VALUES('connection','" + idA.toStdString() +
                                  "','PUT',X'7b7d',1,'" + idC.toStdString() + "')";
    // The expected values accumulate from case to case, so the order matters: the cursor goes 4,
    // 9, 10, and both counts rise to 1 before the last case clears them.
    const Case cases[] = {
        {"another connection moves the cursor", [&] { writeRaw("UPDATE replica_meta SET cursor=9"); }, {9, 0, 0}},
        {"this connection edits an object", [&] {
             // The edit goes through the store's own method here, inside a transaction, and raises
             // the count of local edits from 0 to 1.
             store_->inTransaction(
                 [&] { store_->writeLocalEdit(VaultObjectKind::connection, idA, 1, QByteArray("\x01")); });
         }, {9, 1, 0}},
        {"this connection prepares an upload outside a transaction", [&] {
             store_->connection().run(outboxRow.c_str());
         }, {9, 1, 1}},
        {"a transaction of this connection rolled back", [&] {
             // Both the outbox and the cursor are changed before the throw, so a status that kept
             // either value would differ from {9, 1, 1}.
             EXPECT_ANY_THROW(store_->inTransaction([&] {
                 store_->connection().run("DELETE FROM replica_outbox");
                 store_->connection().run("UPDATE replica_meta SET cursor=0");
                 throw std::runtime_error("undone");
             }));
         }, {9, 1, 1}},
        {"this connection moves the cursor", [&] { own("UPDATE replica_meta SET cursor=10"); }, {10, 1, 1}},
        {"another connection removes the upload and the edit", [&] {
             // The snapshot and the pending flag live in two tables and are cleared together. The
             // cursor is not touched and stays at 10.
             writeRaw("DELETE FROM replica_outbox; UPDATE replica_records SET local_snapshot=NULL;"
                      "UPDATE replica_objects SET local_pending=0");
         }, {10, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(store_->status(), c.expected);
        EXPECT_EQ(store_->status(), c.expected);
    }
    writeRaw("DELETE FROM replica_meta");
    EXPECT_REPLICA_ERROR(store_->status(), corrupt);
    // The meta row is still missing, yet the answer changes from corrupt to stopped: the lease is
    // checked before the row is judged.
    store_->lease()->release();
    EXPECT_REPLICA_ERROR(store_->status(), stopped);
}

TEST_F(ReplicaReads, EntryAndObjectRowReadOneObject)
{
    // The last two arguments are the server record, the bytes "{}", and the local snapshot, the
    // bytes 1 and 2.
    writeRaw(test::insertObjectSQL("kind,id,server_revision,server_deleted,local_version,local_pending",
                                   "'credential','" + idA.toStdString() + "',4,1,6,1", "X'7b7d'", "X'0102'"));
    const auto row = store_->objectRow(VaultObjectKind::credential, idA);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->revision, std::optional<std::uint64_t>(4));
    EXPECT_EQ(row->record, std::optional(QByteArray("{}")));
    EXPECT_TRUE(row->deleted);
    EXPECT_EQ(row->localVersion, 6);
    EXPECT_EQ(row->snapshot, std::optional(QByteArray("\x01\x02")));
    EXPECT_EQ(store_->entry(VaultObjectKind::credential, idA),
              (CloudReplicaEntry{VaultObjectKind::credential, idA, 4u, 6, true, true}));
    // An object is identified by kind and id together, so the same id under another kind is simply
    // absent and raises no error.
    EXPECT_FALSE(store_->entry(VaultObjectKind::connection, idA));

    writeRaw("UPDATE replica_objects SET local_version=-1");
    EXPECT_REPLICA_ERROR(store_->objectRow(VaultObjectKind::credential, idA), corrupt);
    // The local version is put back to 1 so that the revision of -2 is the one remaining fault.
    writeRaw("UPDATE replica_objects SET local_version=1,server_revision=-2");
    EXPECT_REPLICA_ERROR(store_->entry(VaultObjectKind::credential, idA), corrupt);
}

TEST_F(ReplicaReads, TheMinimumEpochMustBePositive)
{
    writeRaw("UPDATE replica_meta SET minimum_epoch=4");
    EXPECT_EQ(store_->minimumEpoch(), 4u);
    writeRaw("UPDATE replica_meta SET minimum_epoch=0");
    EXPECT_REPLICA_ERROR(store_->minimumEpoch(), corrupt);
    // Without its meta row the replica is corrupt for all three reads that follow; none of them
    // falls back to a default.
    writeRaw("DELETE FROM replica_meta");
    EXPECT_REPLICA_ERROR(store_->minimumEpoch(), corrupt);
    EXPECT_REPLICA_ERROR(store_->status(), corrupt);
    EXPECT_REPLICA_ERROR(store_->retryState(), corrupt);
}

// Just the revision and the deletion vary. The other fields are fixed so that a receipt read back
// can be compared as a whole with a freshly built one.
CloudVaultReceipt receiptOf(std::uint64_t revision, bool deleted)
{
    CloudVaultReceipt receipt;
    receipt.kind = VaultObjectKind::credential;
    receipt.id = idA;
    receipt.revision = revision;
    receipt.keyEpoch = 2;
    receipt.changeCursor = 9;
    receipt.committedAt = QStringLiteral("2026-01-02T03:04:05Z");
    if (deleted)
        receipt.deletedAt = QStringLiteral("2026-01-02T03:04:05Z");
    return receipt;
}

QByteArray liveRecordOf(std::uint64_t revision)
{
    // The epoch 2 and the revision given here repeat those in receiptOf, so envelope and receipt
    // describe the same state of the object. The envelope's bytes are filler, not the result of
    // encryption.
    const auto context = VaultSealContext::make(replicaScope(), VaultObjectKind::credential, idA, 2, revision,
                                                QStringLiteral("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"));
    return CloudVaultRecord::make(receiptOf(revision, false), VaultEnvelope::make(context, QByteArray(12, 'n'), QByteArray(16, 'c')))
        .storageEncoding();
}

TEST_F(ReplicaReads, TheStoredReceiptMustNameTheRowsRevision)
{
    using Row = SQLiteCloudReplicaStore::ObjectRow;
    // The fields of Row are revision, record, deleted, local version and snapshot. With no record
    // there is no receipt, even though the row names revision 7.
    EXPECT_FALSE(store_->storedReceipt(Row{7, std::nullopt, false, 0, std::nullopt}));
    // A deleted row stores the bare receipt, a live row the full record with the receipt inside
    // it. Both must yield the receipt.
    EXPECT_EQ(store_->storedReceipt(Row{7, receiptOf(7, true).storageEncoding(), true, 0, std::nullopt}),
              std::optional(receiptOf(7, true)));
    EXPECT_EQ(store_->storedReceipt(Row{7, liveRecordOf(7), false, 0, std::nullopt}), std::optional(receiptOf(7, false)));

    EXPECT_REPLICA_ERROR(store_->storedReceipt(Row{8, liveRecordOf(7), false, 0, std::nullopt}), corrupt);
    EXPECT_REPLICA_ERROR(store_->storedReceipt(Row{8, receiptOf(7, true).storageEncoding(), true, 0, std::nullopt}),
                         corrupt);
    // A record next to a row without a revision is a mismatch too, not a case to be let through.
    EXPECT_REPLICA_ERROR(store_->storedReceipt(Row{std::nullopt, liveRecordOf(7), false, 0, std::nullopt}), corrupt);
    // Bytes that are no strict JSON fail with the vault's own error.
    EXPECT_THROW(store_->storedReceipt(Row{7, QByteArray("{\"id\":1,\"id\":2}"), true, 0, std::nullopt}), VaultError);
}

// ---- retry state ----------------------------------------------------------

system_clock::time_point atMilliseconds(std::int64_t milliseconds)
{
    // The tick length of system_clock depends on the standard library, so the cast to its own
    // duration is explicit.
    return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::milliseconds(milliseconds)));
}

CloudSyncRetry recordRetry(SQLiteCloudReplicaStore& store, system_clock::time_point now)
{
    return store.inTransactionReturning([&] { return store.recordRetry(now); });
}

TEST_F(ReplicaReads, EachFailureDoublesTheDelayUpToFiveMinutesAtAttemptNine)
{
    const auto now = atMilliseconds(1'800'000'000'000);
    // The delay is 2 to the power of the attempt in seconds: 256 at attempt 8. Attempt 9 would
    // give 512 and is cut to 300. Later failures keep both the attempt at 9 and the delay at 300.
    const std::int64_t delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    for (std::size_t failure = 0; failure < std::size(delays); ++failure) {
        SCOPED_TRACE(failure + 1);
        const CloudSyncRetry retry = recordRetry(*store_, now);
        EXPECT_EQ(retry.attempt, std::min<int>(int(failure) + 1, 9));
        EXPECT_EQ(retry.notBefore, now + seconds(delays[failure]));
        EXPECT_EQ(store_->retryState(), retry);
    }
    // A second connection reads the columns, which shows that the state was committed and not just
    // remembered by the store. 1,800,000,000,000 ms plus 300 s is 1,800,000,300,000.
    RawDatabase database(folder_.file("replica.sqlite"));
    EXPECT_EQ(database.column("SELECT retry_attempt||','||retry_not_before FROM replica_meta"),
              QStringList{"9,1800000300000"});
    store_->resetRetry();
    EXPECT_EQ(store_->retryState(), CloudSyncRetry{});
    EXPECT_EQ(database.column("SELECT retry_attempt||','||retry_not_before FROM replica_meta"), QStringList{"0,0"});
}

TEST_F(ReplicaReads, TheNextAttemptIsRoundedUpToWholeMilliseconds)
{
    struct Case {
        const char* name;
        system_clock::time_point now;
        std::int64_t storedMilliseconds;
    };
    const auto sinceEpoch = [](std::int64_t nanoseconds) {
        return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    };
    // With the first delay of 2 s, the first case ends at 1,700,000,002,000.4 ms and is stored as
    // ...001. Rounding down would allow an attempt before the delay is over. In the last case
    // -1.999999999 s plus 2 s leaves one nanosecond, which rounds up to 1 ms.
    const Case cases[] = {
        {"a fraction of a millisecond", sinceEpoch(1'700'000'000'000'400'000), 1'700'000'002'001},
        {"one nanosecond over", sinceEpoch(1'700'000'000'000'000'001), 1'700'000'002'001},
        {"whole milliseconds", sinceEpoch(1'700'000'000'000'000'000), 1'700'000'002'000},
        {"the epoch", sinceEpoch(0), 2'000},
        {"before 1970 but not before the delay", sinceEpoch(-1'999'999'999), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting makes each case a first attempt with a delay of 2 s; otherwise the delay would
        // double from case to case.
        store_->resetRetry();
        const CloudSyncRetry retry = recordRetry(*store_, c.now);
        EXPECT_EQ(retry, (CloudSyncRetry{1, atMilliseconds(c.storedMilliseconds)}));
        RawDatabase database(folder_.file("replica.sqlite"));
        EXPECT_EQ(database.integer("SELECT retry_not_before FROM replica_meta"), c.storedMilliseconds);
    }
}

TEST_F(ReplicaReads, ANextAttemptOutsideTheClocksRangeIsCorruptAndNothingIsWritten)
{
    // One recorded failure gives the store a state other than the default, so an unwanted write or
    // a reset would show.
    recordRetry(*store_, atMilliseconds(1'800'000'000'000));
    const CloudSyncRetry before = store_->retryState();
    struct Case {
        const char* name;
        system_clock::time_point now;
    };
    // The next failure would be attempt 2 with a delay of 4 s. One second before the clock's end
    // that overflows, and 5 s before 1970 it still ends at -1 s. Refused calls do not raise the
    // attempt, so the delay is the same for all the cases.
    const Case cases[] = {
        {"overflow past the clock's end", system_clock::time_point::max() - seconds(1)},
        {"the clock's end", system_clock::time_point::max()},
        {"before 1970 by more than the delay", system_clock::time_point() - seconds(5)},
        {"the clock's start", system_clock::time_point::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_REPLICA_ERROR(recordRetry(*store_, c.now), corrupt);
        EXPECT_EQ(store_->retryState(), before);
    }
}

TEST_F(ReplicaReads, AStoredRetryStateOutOfRangeIsCorrupt)
{
    // Attempts run from 0 to 9, so 10 and -1 are just outside. The largest 64-bit number of
    // milliseconds does not fit the clock, and a blob is no integer.
    for (const char* update : {"retry_attempt=10", "retry_attempt=-1", "retry_not_before=-1",
                               "retry_not_before=9223372036854775807", "retry_attempt=X'01'"}) {
        SCOPED_TRACE(update);
        // Both columns are set back to 0 first, so each round tests a single bad value.
        writeRaw(std::string("UPDATE replica_meta SET retry_attempt=0,retry_not_before=0;UPDATE replica_meta SET ") +
                 update);
        EXPECT_REPLICA_ERROR(store_->retryState(), corrupt);
        // The time passed in is acceptable by itself, as the rounding test shows. The failure
        // comes from the stored state, which recordRetry has to read before it can count on; it
        // does not overwrite a bad state with a new one.
        EXPECT_REPLICA_ERROR(recordRetry(*store_, atMilliseconds(0)), corrupt);
    }
}

} // namespace
} // namespace tw
