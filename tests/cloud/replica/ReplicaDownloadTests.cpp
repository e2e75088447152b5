// Downloaded batches: the verified object and the observed deletion, the
// batch check against a table of broken runs, and the rules of applying a
// batch to a real replica (the feed position, forward-only server copies,
// tombstones, pending local edits, one content per revision), each case in
// a fresh store whose rows it seeds itself and whose whole table it reads
// back afterwards.

#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/StrictJson.h"

#include <QByteArray>

#include <functional>
#include <limits>
#include <string>

namespace tw {
namespace {

using test::RawDatabase;
using test::ReplicaFolder;
using test::replicaScope;

// Builds sealed records and receipts for two fixed object ids and follows them through three
// stages: making one downloaded object, checking a run of changes, and applying the checked batch
// to a replica on disk. The first two stages need no store, so their tables call the factories
// directly; the last seeds rows and the feed position by hand, which lets a case start from states
// a download would not leave behind. Cursors tie the stages together: changes count up by one from
// the batch's previous cursor, and that cursor must equal the stored one when the batch is
// applied. Errors of several types are compared as text, so one table column can name any of them.
const QString idA = QStringLiteral("a1b2c3d4-0000-4000-8000-00000000000a");
const QString idB = QStringLiteral("b1b2c3d4-0000-4000-8000-00000000000b");
const QString mutationID = QStringLiteral("5e6f7a8b-1111-4222-8333-444455556666");
const QString committed = QStringLiteral("2026-12-28T09:42:00Z");
const QString deletedTime = QStringLiteral("2026-12-28T10:00:00Z");
// The largest revision a signed 64-bit integer holds, 2^63 - 1. It is kept unsigned so that adding
// 1 gives 2^63 without overflow.
constexpr std::uint64_t maxRevision = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// Turns the way a call ends into text: "ok" when it returns, otherwise the error's type and case.
// The type is part of the text because different error types may be expected from the same call.
// The std::exception handler stands last so that it takes only what the specific handlers did not.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const VaultError& error) {
        return std::string("VaultError.") + error.caseName();
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// The default epoch matches that of receipt(), so the two fit together unless a case changes one.
// Another fill byte gives a different key for the same epoch.
VaultRootKey rootKey(std::uint64_t epoch = 3, char fill = 0x21)
{
    return VaultRootKey(epoch, QByteArray(32, fill));
}

// Changes the subject alone and keeps issuer, account and vault, so a check that looks only at the
// vault cannot tell this scope from the usual one.
VaultScope otherSubjectScope()
{
    const VaultScope scope = replicaScope();
    return VaultScope::validated(scope.absoluteIssuerText(), QStringLiteral("user-2"), scope.accountID, scope.vaultID);
}

// Both times are fixed, so two receipts with equal arguments compare equal. A deletion is marked
// by its deletion time and by nothing else.
CloudVaultReceipt receipt(const QString& id, std::uint64_t revision, std::int64_t cursor, std::uint64_t epoch = 3,
                          bool deletion = false)
{
    return CloudVaultReceipt{VaultObjectKind::preferences, id,        revision,
                             epoch,                        cursor,    committed,
                             deletion ? std::optional(deletedTime) : std::nullopt};
}

CloudVaultReceipt deletionReceipt(const QString& id, std::uint64_t revision, std::int64_t cursor)
{
    return receipt(id, revision, cursor, 3, true);
}

// A preferences record of `at`, sealed for `scope` under the root key of
// its epoch; the appearance tells two contents of one revision apart.
CloudVaultRecord sealedRecord(const CloudVaultReceipt& at, const char* appearance = "dark",
                              const VaultScope& scope = replicaScope())
{
    const VaultRootKey root = rootKey(at.keyEpoch);
    // The id inside the document is the receipt's own, so content and receipt agree about which
    // object this is.
    const QByteArray document =
        QStringLiteral(R"({"appearance":"%1","id":"%2","language":"zh-Hans"})").arg(appearance, at.id).toUtf8();
    const VaultPayload payload = VaultPayload::validating(document, VaultObjectKind::preferences);
    // The seal is tied to scope, kind, id, epoch, revision and mutation id. The cursor is not
    // among them, so it travels in the receipt alone.
    const VaultSealContext context =
        VaultSealContext::make(scope, at.kind, at.id, at.keyEpoch, at.revision, mutationID);
    return CloudVaultRecord::make(at, VaultCrypto::sealPayload(payload, context, root));
}

// Verifies with the root key of the record's own epoch and the usual scope. A record sealed for
// another scope or with other key bytes has to call verified() directly, as the refusal cases do.
CloudDownloadedObject fetched(const CloudVaultRecord& record)
{
    return CloudDownloadedObject::verified(record, rootKey(record.receipt().keyEpoch), replicaScope());
}

// Stands for a change whose object turned out to be deleted: the caller passes a live receipt, and
// the result carries no record. A receipt that is itself a deletion is refused here.
CloudDownloadedObject gone(const CloudVaultReceipt& change)
{
    return CloudDownloadedObject::observedDeletion(change, replicaScope());
}

// The check happens while the batch is made, so a broken run throws here and no replica is
// involved. Callers that expect a refusal must therefore have this call inside outcome().
CloudDownloadedBatch makeBatch(std::int64_t previous, std::vector<CloudVaultReceipt> changes,
                               std::vector<CloudDownloadedObject> objects = {})
{
    return SQLiteCloudReplicaStore::makeDownloadedBatch(replicaScope(), previous, std::move(changes),
                                                        std::move(objects));
}

// ---- the downloaded object

TEST(DownloadedObject, AVerifiedRecordKeepsItsReceiptAndRecord)
{
    const CloudVaultRecord record = sealedRecord(receipt(idA, 4, 9));
    const CloudDownloadedObject object = fetched(record);
    EXPECT_EQ(object.scope, replicaScope());
    EXPECT_EQ(object.receipt, record.receipt());
    ASSERT_TRUE(object.record);
    EXPECT_EQ(*object.record, record);
    EXPECT_FALSE(object.observedDeleted);
    // The same text, kind and id joined by a slash, is the key under which a batch files the
    // object.
    EXPECT_EQ(object.key(), QStringLiteral("preferences/") + idA);

    // The receipt stays the live one that was passed in; only the flag tells that the object is
    // gone.
    const CloudDownloadedObject deletion = gone(receipt(idA, 4, 9));
    EXPECT_TRUE(deletion.observedDeleted);
    EXPECT_FALSE(deletion.record);
    EXPECT_EQ(deletion.receipt, receipt(idA, 4, 9));
}

TEST(DownloadedObject, RefusalsAndTheirErrors)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // A record of another vault is turned away as an invalid response. One sealed for another
    // subject of the same vault gets past that and fails when its seal is opened. The key of epoch
    // 4 has the same 32 bytes as that of epoch 3, so the epoch alone is enough to make
    // authentication fail. The last two cases mark the limit: revision 2^63 is refused and 2^63 -
    // 1 is accepted.
    const std::vector<Case> cases = {
        {"record of another vault",
         [] {
             const CloudVaultRecord record = sealedRecord(receipt(idA, 4, 9), "dark", replicaScope(1));
             CloudDownloadedObject::verified(record, rootKey(), replicaScope());
         },
         "CloudError.invalidResponse"},
        {"sealed for another subject of the same vault",
         [] {
             const CloudVaultRecord record = sealedRecord(receipt(idA, 4, 9), "dark", otherSubjectScope());
             CloudDownloadedObject::verified(record, rootKey(), replicaScope());
         },
         "VaultKeyError.authenticationFailed"},
        {"another root key of the epoch",
         [] { CloudDownloadedObject::verified(sealedRecord(receipt(idA, 4, 9)), rootKey(3, 0x22), replicaScope()); },
         "VaultKeyError.authenticationFailed"},
        {"the root key of another epoch",
         [] { CloudDownloadedObject::verified(sealedRecord(receipt(idA, 4, 9)), rootKey(4), replicaScope()); },
         "VaultKeyError.authenticationFailed"},
        {"observed deletion of a deletion receipt", [] { gone(deletionReceipt(idA, 4, 9)); },
         "CloudReplicaError.corrupt"},
        {"observed deletion at revision 2^63", [] { gone(receipt(idA, maxRevision + 1, 9)); },
         "CloudError.invalidResponse"},
        {"observed deletion at revision 2^63 - 1", [] { gone(receipt(idA, maxRevision, 9)); }, "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.call), c.expected) << c.name;
}

// ---- the batch check

TEST(DownloadedBatchCheck, AnEmptyRunEndsWhereItStarted)
{
    // With no changes there is no last cursor to take, so the end falls back to the previous
    // cursor, 7.
    const CloudDownloadedBatch batch = makeBatch(7, {});
    EXPECT_EQ(batch.previousCursor(), 7);
    EXPECT_EQ(batch.nextCursor(), 7);
    EXPECT_TRUE(batch.changes().empty());
    EXPECT_TRUE(batch.objects().empty());
}

TEST(DownloadedBatchCheck, AGoodRunIsPackedUnderObjectKeys)
{
    // Revision 5 at epoch 4, while the change it answers is revision 4 at epoch 3: an object may
    // be newer than its change, but not older.
    const CloudVaultRecord later = sealedRecord(receipt(idA, 5, 12, 4));
    const std::vector<CloudVaultReceipt> changes = {receipt(idA, 4, 11), deletionReceipt(idB, 2, 12)};
    // idA's change at 11 answered by a record fetched after a later change.
    const CloudDownloadedBatch batch = makeBatch(10, changes, {fetched(later)});
    EXPECT_EQ(batch.scope(), replicaScope());
    EXPECT_EQ(batch.previousCursor(), 10);
    // Two changes after cursor 10 end at 12, the cursor of the last one.
    EXPECT_EQ(batch.nextCursor(), 12);
    EXPECT_EQ(batch.changes(), changes);
    // Only idA has an object. A change that is itself a deletion needs none, and bringing one
    // would be refused.
    ASSERT_EQ(batch.objects().size(), 1u);
    EXPECT_EQ(batch.objects().at(QStringLiteral("preferences/") + idA), fetched(later));
}

// Cursors must follow the previous one without gap or repeat. Within the run, one object's
// revisions rise by exactly one, its epoch does not fall, and nothing follows its deletion. An
// object must belong to the batch's scope and answer the last change of its key: 4 then 5 at
// cursors 11 and 12 is accepted as a run of changes, but a record of revision 4 does not answer
// it.
TEST(DownloadedBatchCheck, BrokenRunsAreRefused)
{
    const CloudVaultRecord a4 = sealedRecord(receipt(idA, 4, 11));
    std::vector<CloudVaultReceipt> tooManyChanges;
    // Both ends are included, so 11 to 111 makes 101 changes, one more than a batch takes, and
    // they follow cursor 10 without a gap.
    for (std::int64_t cursor = 11; cursor <= 111; ++cursor)
        tooManyChanges.push_back(deletionReceipt(idB, std::uint64_t(cursor), cursor));
    // Would be refused as an invalid response, but the count comes first.
    tooManyChanges.front().revision = maxRevision + 1;
    std::vector<CloudDownloadedObject> tooManyObjects(101, fetched(a4));

    // The broken objects start out as valid ones from the factories and then have a single field
    // overwritten, because the factories would not produce them. This way the batch check has to
    // notice the mismatch by itself.
    CloudDownloadedObject ofAnotherScope = fetched(a4);
    ofAnotherScope.scope = otherSubjectScope();
    // Made at revision 4 first, since observedDeletion() refuses 2^63 and would throw before the
    // batch check is reached.
    CloudDownloadedObject hugeRecordReceipt = gone(receipt(idA, 4, 11));
    hugeRecordReceipt.receipt.revision = maxRevision + 1;
    // The record is revision 5 at cursor 12, but the receipt put over it is exactly the one the
    // change carries. Comparing change and receipt finds nothing wrong; only comparing the receipt
    // with the record does.
    CloudDownloadedObject recordUnderAnotherReceipt = fetched(sealedRecord(receipt(idA, 5, 12)));
    recordUnderAnotherReceipt.receipt = receipt(idA, 4, 11);
    CloudDownloadedObject deletedWithRecord = fetched(a4);
    deletedWithRecord.observedDeleted = true;
    CloudDownloadedObject neitherRecordNorDeletion = gone(receipt(idA, 4, 11));
    neitherRecordNorDeletion.observedDeleted = false;
    // Same revision, cursor and epoch as the record's receipt, one minute apart in time. At equal
    // revisions the whole receipt has to match, not just the number.
    CloudVaultReceipt otherTime = receipt(idA, 4, 11);
    otherTime.committedAt = QStringLiteral("2026-12-28T09:43:00Z");

    struct Case {
        const char* name;
        std::int64_t previous;
        std::vector<CloudVaultReceipt> changes;
        std::vector<CloudDownloadedObject> objects;
        std::string expected;
    };
    // Two kinds of refusal are kept apart. A run that does not hold together is a rejected
    // checkpoint, while a revision above 2^63 - 1, in a change or in an object's receipt, is an
    // invalid response. The accepted cases sit beside the refused ones they differ from by one
    // step, such as revisions 4 and 5 against 4 and 6, so a check that became too strict would
    // show as well.
    const std::vector<Case> cases = {
        {"one live change with its object", 10, {receipt(idA, 4, 11)}, {fetched(a4)}, "ok"},
        {"negative previous cursor", -1, {}, {}, "CloudReplicaError.checkpointRejected"},
        {"101 changes, refused before their revisions", 10, tooManyChanges, {}, "CloudReplicaError.checkpointRejected"},
        {"101 objects", 10, {receipt(idA, 4, 11)}, tooManyObjects, "CloudReplicaError.checkpointRejected"},
        {"first change after a gap", 10, {deletionReceipt(idB, 2, 12)}, {}, "CloudReplicaError.checkpointRejected"},
        {"a gap inside the run", 10, {deletionReceipt(idB, 2, 11), deletionReceipt(idA, 2, 13)}, {},
         "CloudReplicaError.checkpointRejected"},
        {"a replayed older page", 10, {deletionReceipt(idB, 2, 9), deletionReceipt(idA, 2, 10)}, {},
         "CloudReplicaError.checkpointRejected"},
        {"the same cursor again", 10, {deletionReceipt(idB, 2, 10)}, {}, "CloudReplicaError.checkpointRejected"},
        {"revisions 4 and 5 of one object", 10, {receipt(idA, 4, 11), deletionReceipt(idA, 5, 12)}, {}, "ok"},
        {"revisions 4 and 6 of one object", 10, {receipt(idA, 4, 11), deletionReceipt(idA, 6, 12)}, {},
         "CloudReplicaError.checkpointRejected"},
        {"a change after the object's deletion", 10, {deletionReceipt(idA, 4, 11), deletionReceipt(idA, 5, 12)}, {},
         "CloudReplicaError.checkpointRejected"},
        {"a later change at a lower epoch", 10, {receipt(idA, 4, 11, 4), deletionReceipt(idA, 5, 12)}, {},
         "CloudReplicaError.checkpointRejected"},
        {"an object of another scope", 10, {receipt(idA, 4, 11)}, {ofAnotherScope},
         "CloudReplicaError.checkpointRejected"},
        {"an object without a change", 10, {deletionReceipt(idB, 2, 11)}, {fetched(a4)},
         "CloudReplicaError.checkpointRejected"},
        {"an object for a deletion", 10, {deletionReceipt(idA, 4, 11)}, {gone(receipt(idA, 4, 11))},
         "CloudReplicaError.checkpointRejected"},
        {"a record under another receipt", 10, {receipt(idA, 4, 11)}, {recordUnderAnotherReceipt},
         "CloudReplicaError.checkpointRejected"},
        {"a record marked observed deleted", 10, {receipt(idA, 4, 11)}, {deletedWithRecord},
         "CloudReplicaError.checkpointRejected"},
        {"no record and not observed deleted", 10, {receipt(idA, 4, 11)}, {neitherRecordNorDeletion},
         "CloudReplicaError.checkpointRejected"},
        {"a live change without its object", 10, {receipt(idA, 4, 11)}, {}, "CloudReplicaError.checkpointRejected"},
        {"two objects for one key", 10, {receipt(idA, 4, 11)}, {fetched(a4), gone(receipt(idA, 4, 11))},
         "CloudReplicaError.checkpointRejected"},
        {"an object older than its change", 10, {receipt(idA, 5, 11)}, {fetched(a4)},
         "CloudReplicaError.checkpointRejected"},
        {"an object of the same revision with another receipt", 10, {otherTime}, {fetched(a4)},
         "CloudReplicaError.checkpointRejected"},
        {"an object answering an earlier change of its key only", 10,
         {receipt(idA, 4, 11), receipt(idA, 5, 12)}, {fetched(a4)}, "CloudReplicaError.checkpointRejected"},
        {"an observed deletion of a live change", 10, {receipt(idA, 4, 11)}, {gone(receipt(idA, 4, 11))}, "ok"},
        {"a change at revision 2^63", 10, {deletionReceipt(idA, maxRevision + 1, 11)}, {},
         "CloudError.invalidResponse"},
        {"a change at revision 2^64 - 1", 10,
         {deletionReceipt(idA, std::numeric_limits<std::uint64_t>::max(), 11)}, {}, "CloudError.invalidResponse"},
        {"an object receipt at revision 2^63", 10, {receipt(idA, 4, 11)}, {hugeRecordReceipt},
         "CloudError.invalidResponse"},
        {"a change at revision 2^63 - 1", 10, {deletionReceipt(idA, maxRevision, 11)}, {}, "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { makeBatch(c.previous, c.changes, c.objects); }), c.expected) << c.name;
}

// ---- applying a batch

// One replica in a private folder, its rows seeded by the case and read
// back whole.
struct Replica {
    // The order matters: the store's initializer opens this folder, and on destruction the store
    // has to close before the folder goes.
    ReplicaFolder folder;
    std::unique_ptr<SQLiteCloudReplicaStore> store = folder.open();

    // Writes the row as given, without the checks of applying a batch, so a case can store a
    // revision that disagrees with its record. An absent revision and record mean that no server
    // copy is known; a snapshot is the pending local edit.
    void seed(const QString& id, std::optional<std::uint64_t> revision, std::optional<QByteArray> record,
              bool deleted = false, std::optional<QByteArray> snapshot = std::nullopt, std::int64_t localVersion = 0)
    {
        store->inTransaction([&] {
            store->insertObjectRow(VaultObjectKind::preferences, id,
                                   SQLiteCloudReplicaStore::ObjectRow{revision, record, deleted, localVersion, snapshot});
        });
    }
    void seedLive(const CloudVaultRecord& record) { seed(record.receipt().id, record.receipt().revision, record.storageEncoding()); }
    // A tombstone keeps the receipt's encoding in the place of the record's, together with the
    // deleted flag.
    void seedDeletion(const CloudVaultReceipt& at) { seed(at.id, at.revision, at.storageEncoding(), true); }
    // A pending local edit of the object (sealed like every local edit)
    // made on `causalBase`, on a row that holds `server` or nothing.
    void seedEdit(const QString& id, std::optional<std::uint64_t> causalBase,
                  const std::optional<CloudVaultRecord>& server = std::nullopt, bool deletion = false)
    {
        const QByteArray document =
            QStringLiteral(R"({"appearance":"light","id":"%1","language":"en"})").arg(id).toUtf8();
        // A deletion is sealed from kind and id alone; the document is used only by the put.
        const CloudLocalEdit edit =
            deletion ? CloudLocalEdit::remove(VaultObjectKind::preferences, id, rootKey())
                     : CloudLocalEdit::put(VaultPayload::validating(document, VaultObjectKind::preferences), rootKey());
        // The 1 is the local version and equals the one written to the row below. The causal base
        // goes into the snapshot and is independent of the row's server revision: base 5 on a row
        // holding revision 4 is an edit that knows of a version the feed has yet to bring. No base
        // means the object was created here.
        const QByteArray snapshot = CloudLocalSnapshot::seal(edit, replicaScope(), 1, causalBase).encoded();
        if (server)
            seed(id, server->receipt().revision, server->storageEncoding(), false, snapshot, 1);
        else
            seed(id, std::nullopt, std::nullopt, false, snapshot, 1);
    }
    // Puts the replica at a feed position directly, so a case needs no earlier batches to get
    // there.
    void setCursor(std::int64_t cursor)
    {
        store->inTransaction([&] { store->connection().run("UPDATE replica_meta SET cursor=? WHERE id=1", {cursor}); });
    }

    std::int64_t cursor() { return store->status().cursor; }
    // Every object row, as text, in key order.
    QStringList rows() const
    {
        // Reads the database file by its path instead of asking the store, so a failed batch is
        // judged by what the file holds.
        RawDatabase database(folder.file("replica.sqlite"));
        // In SQL, joining text with NULL gives NULL, so missing values become '-' to keep the rest
        // of the row visible. The left join keeps rows that have no stored record.
        return database.column("SELECT kind||'/'||id||' rev='||ifnull(server_revision,'-')||' deleted='||server_deleted"
                               "||' record='||ifnull(hex(server_record),'-')||' local='||local_version"
                               "||' snapshot='||ifnull(hex(local_snapshot),'-') FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id");
    }
    std::optional<SQLiteCloudReplicaStore::ObjectRow> row(const QString& id)
    {
        return store->underLease([&] { return store->objectRow(VaultObjectKind::preferences, id); });
    }
};

// The record is the stored encoding: that of the full record for a live row, that of the receipt
// alone for a deleted one.
struct ExpectedRow {
    std::uint64_t revision;
    QByteArray record;
    bool deleted;
    bool keepsEdit = false;
};

// What decides is the stored row against the incoming change. A newer revision replaces an older
// one, a stored deletion is final, and a live version older than the stored one is skipped as long
// as its cursor is older too. For example, stored revision 5 at cursor 20 outlives revision 3
// arriving at 11, but stored revision 5 at cursor 9 makes the same arrival a rejected checkpoint,
// since the feed would have gone back in revision while moving forward.
TEST(DownloadedBatchApply, Rules)
{
    // The cursors are chosen to fit the batches: 7 continues a replica at 6, 8 one at 7, and 11
    // one at 10. Records at 20 are only seeded, as copies that are already ahead of the feed.
    const CloudVaultRecord a3 = sealedRecord(receipt(idA, 3, 11));
    const CloudVaultRecord a4own = sealedRecord(receipt(idA, 4, 7));
    // Has the receipt of the record above but other content. One revision may have only one
    // content, so storing one and receiving the other is refused, while receiving the identical
    // record again is fine.
    const CloudVaultRecord a4ownOther = sealedRecord(receipt(idA, 4, 7), "light");
    const CloudVaultRecord a5 = sealedRecord(receipt(idA, 5, 8));
    const CloudVaultRecord a5own = sealedRecord(receipt(idA, 5, 20));
    // Used for a deletion observed at revision 6 while revision 8 is stored. The row becomes a
    // tombstone but keeps revision 8 and its receipt, so the stored revision does not go
    // backwards.
    const CloudVaultRecord a8own = sealedRecord(receipt(idA, 8, 20));
    const CloudVaultRecord a1 = sealedRecord(receipt(idA, 1, 7));
    const CloudVaultRecord a2 = sealedRecord(receipt(idA, 2, 8));

    struct Case {
        const char* name;
        std::int64_t storedCursor;
        // Runs after the cursor is set and before the rows are noted down, so what it writes
        // counts as the state before the call.
        std::function<void(Replica&)> seed;
        std::function<CloudDownloadedBatch()> batch;
        std::string expected;
        // The row of idA afterwards, when the call succeeds (nothing: no row).
        std::optional<ExpectedRow> rowA;
        // Left out, the batch's own end is passed, as a correct caller does. One case sets 6 for a
        // batch that ends at 7 and expects a refusal.
        std::optional<std::int64_t> cursorArgument = std::nullopt;
    };
    // A pending edit survives when its causal base is at least the incoming revision: base 4
    // against 4, or 5 against 5. Base 4 against incoming 5, or no base at all, is a conflict.
    // Deletions are stricter: even with base 5 against revision 5, a deleted receipt or an
    // observed deletion conflicts with the edit, and a pending local deletion makes no difference.
    // In the last two cases the stored row itself is bad: its revision differs from its record's,
    // or the JSON repeats a key.
    const std::vector<Case> cases = {
        {"a new object", 6, [](Replica&) {}, [&] { return makeBatch(6, {a1.receipt()}, {fetched(a1)}); }, "ok",
         ExpectedRow{1, a1.storageEncoding(), false}},
        {"the stored cursor is ahead of the batch (a replayed page)", 7, [&](Replica& r) { r.seedLive(a1); },
         [&] { return makeBatch(6, {a1.receipt()}, {fetched(a1)}); }, "CloudReplicaError.checkpointRejected"},
        {"the stored cursor is behind the batch", 5, [](Replica&) {},
         [&] { return makeBatch(6, {a1.receipt()}, {fetched(a1)}); }, "CloudReplicaError.checkpointRejected"},
        {"a cursor argument other than the batch's end", 6, [](Replica&) {},
         [&] { return makeBatch(6, {a1.receipt()}, {fetched(a1)}); }, "CloudReplicaError.checkpointRejected",
         std::nullopt, 6},
        {"a batch of another vault", 6, [](Replica&) {},
         [&] {
             return SQLiteCloudReplicaStore::makeDownloadedBatch(replicaScope(1), 6, {deletionReceipt(idA, 2, 7)}, {});
         },
         "CloudReplicaError.scopeMismatch"},
        {"two changes of one object: only the later is stored", 6, [](Replica&) {},
         [&] { return makeBatch(6, {a1.receipt(), a2.receipt()}, {fetched(a2)}); }, "ok",
         ExpectedRow{2, a2.storageEncoding(), false}},
        {"a live change then its deletion: the tombstone is stored", 6, [](Replica&) {},
         [&] { return makeBatch(6, {a1.receipt(), deletionReceipt(idA, 2, 8)}); }, "ok",
         ExpectedRow{2, deletionReceipt(idA, 2, 8).storageEncoding(), true}},
        {"a deletion leaves a tombstone", 7, [&](Replica& r) { r.seedLive(a1); },
         [&] { return makeBatch(7, {deletionReceipt(idA, 2, 8)}); }, "ok",
         ExpectedRow{2, deletionReceipt(idA, 2, 8).storageEncoding(), true}},
        {"a live version after the stored deletion", 10,
         [&](Replica& r) { r.seedDeletion(deletionReceipt(idA, 5, 20)); },
         [&] { return makeBatch(10, {a3.receipt()}, {fetched(a3)}); }, "CloudReplicaError.deleted"},
        {"an older live version is skipped", 10, [&](Replica& r) { r.seedLive(a5own); },
         [&] { return makeBatch(10, {a3.receipt()}, {fetched(a3)}); }, "ok",
         ExpectedRow{5, a5own.storageEncoding(), false}},
        {"an older receipt out of feed order", 10, [&](Replica& r) { r.seedLive(sealedRecord(receipt(idA, 5, 9))); },
         [&] { return makeBatch(10, {a3.receipt()}, {fetched(a3)}); }, "CloudReplicaError.checkpointRejected"},
        {"a later version at a lower epoch", 7, [&](Replica& r) { r.seedLive(sealedRecord(receipt(idA, 4, 7, 4))); },
         [&] { return makeBatch(7, {a5.receipt()}, {fetched(a5)}); }, "CloudReplicaError.checkpointRejected"},
        {"an edit made on the incoming revision stays", 6, [&](Replica& r) { r.seedEdit(idA, 4, a4own); },
         [&] { return makeBatch(6, {a4own.receipt()}, {fetched(a4own)}); }, "ok",
         ExpectedRow{4, a4own.storageEncoding(), false, true}},
        {"an edit made on a later revision stays", 7, [&](Replica& r) { r.seedEdit(idA, 5, a4own); },
         [&] { return makeBatch(7, {a5.receipt()}, {fetched(a5)}); }, "ok",
         ExpectedRow{5, a5.storageEncoding(), false, true}},
        {"an edit overtaken by a newer revision", 7, [&](Replica& r) { r.seedEdit(idA, 4, a4own); },
         [&] { return makeBatch(7, {a5.receipt()}, {fetched(a5)}); }, "CloudReplicaError.conflict"},
        {"an object created here arrives from the feed", 6, [&](Replica& r) { r.seedEdit(idA, std::nullopt); },
         [&] { return makeBatch(6, {a1.receipt()}, {fetched(a1)}); }, "CloudReplicaError.conflict"},
        {"a deletion of an object with a pending edit", 7, [&](Replica& r) { r.seedEdit(idA, 5, a4own); },
         [&] { return makeBatch(7, {deletionReceipt(idA, 5, 8)}); }, "CloudReplicaError.conflict"},
        {"an observed deletion of an object with a pending deletion", 7,
         [&](Replica& r) { r.seedEdit(idA, 5, a4own, true); },
         [&] { return makeBatch(7, {a5.receipt()}, {gone(a5.receipt())}); }, "CloudReplicaError.conflict"},
        {"the same revision with the same record", 6, [&](Replica& r) { r.seedLive(a4own); },
         [&] { return makeBatch(6, {a4own.receipt()}, {fetched(a4own)}); }, "ok",
         ExpectedRow{4, a4own.storageEncoding(), false}},
        {"the same revision with another record", 6, [&](Replica& r) { r.seedLive(a4own); },
         [&] { return makeBatch(6, {a4ownOther.receipt()}, {fetched(a4ownOther)}); },
         "CloudReplicaError.checkpointRejected"},
        {"an observed deletion keeps the newer stored revision", 10, [&](Replica& r) { r.seedLive(a8own); },
         [&] { return makeBatch(10, {receipt(idA, 6, 11)}, {gone(receipt(idA, 6, 11))}); }, "ok",
         ExpectedRow{8, a8own.receipt().storageEncoding(), true}},
        {"an observed deletion of a newer revision", 7, [&](Replica& r) { r.seedLive(a4own); },
         [&] { return makeBatch(7, {a5.receipt()}, {gone(a5.receipt())}); }, "ok",
         ExpectedRow{5, a5.receipt().storageEncoding(), true}},
        {"a stored revision that is not its record's", 7,
         [&](Replica& r) { r.seed(idA, 3, a4own.storageEncoding()); },
         [&] { return makeBatch(7, {a5.receipt()}, {fetched(a5)}); }, "CloudReplicaError.corrupt"},
        {"a stored record that is no strict JSON", 7, [&](Replica& r) { r.seed(idA, 4, QByteArray("{\"a\":1,\"a\":2}")); },
         [&] { return makeBatch(7, {a5.receipt()}, {fetched(a5)}); }, "VaultError.invalidPayload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new replica for the case, so no row or cursor carries over from the one before.
        Replica replica;
        replica.setCursor(c.storedCursor);
        c.seed(replica);
        const QStringList before = replica.rows();
        // Made outside outcome(), because the batches here are all meant to pass the batch check;
        // an error from it must not be taken for the answer of applying.
        const CloudDownloadedBatch batch = c.batch();
        const std::int64_t cursorArgument = c.cursorArgument.value_or(batch.nextCursor());
        EXPECT_EQ(outcome([&] { replica.store->applyDownloadedBatch(batch, cursorArgument); }), c.expected);
        // A refusal has to leave both the rows and the cursor as they were. If the cursor moved
        // without the rows, the feed would continue past changes that were not stored.
        if (c.expected != "ok") {
            EXPECT_EQ(replica.rows(), before);
            EXPECT_EQ(replica.cursor(), c.storedCursor);
            continue;
        }
        // The cursor moves to the batch's end even when the incoming version was skipped or only
        // the tombstone flag changed.
        EXPECT_EQ(replica.cursor(), batch.nextCursor());
        const auto row = replica.row(idA);
        ASSERT_EQ(row.has_value(), c.rowA.has_value());
        if (!row)
            continue;
        EXPECT_EQ(row->revision, std::optional(c.rowA->revision));
        EXPECT_EQ(row->record, std::optional(c.rowA->record));
        EXPECT_EQ(row->deleted, c.rowA->deleted);
        // Checks only that the edit is still there, not its bytes.
        EXPECT_EQ(row->snapshot.has_value(), c.rowA->keepsEdit);
    }
}

TEST(DownloadedBatchApply, AConflictOnOneObjectWritesNothingOfTheBatch)
{
    Replica replica;
    // The changes at 8 and 9 continue from here, so the batch passes the cursor check and fails on
    // the edit alone.
    replica.setCursor(7);
    const CloudVaultRecord a2 = sealedRecord(receipt(idA, 2, 8));
    const CloudVaultRecord b1 = sealedRecord(receipt(idB, 1, 9));
    // idA sorts first and would be stored; idB was created here and is
    // overtaken by the feed.
    replica.seedEdit(idB, std::nullopt);
    const QStringList before = replica.rows();
    const CloudDownloadedBatch batch = makeBatch(7, {a2.receipt(), b1.receipt()}, {fetched(a2), fetched(b1)});
    // The edit of idB has no causal base, so revision 1 arriving from the feed counts as
    // overtaking it.
    EXPECT_REPLICA_ERROR(replica.store->applyDownloadedBatch(batch, batch.nextCursor()), conflict);
    EXPECT_EQ(replica.rows(), before);
    // Storing objects one by one without undoing them on failure would leave idA behind here.
    EXPECT_FALSE(replica.row(idA));
    EXPECT_EQ(replica.cursor(), 7);
}

TEST(DownloadedBatchApply, AnEmptyBatchKeepsTheCursorAndAFailedOneCanBeAppliedAgain)
{
    Replica replica;
    replica.setCursor(4);
    // With no changes the batch ends at 4, so 4 is also the cursor argument it must be given.
    replica.store->applyDownloadedBatch(makeBatch(4, {}), 4);
    EXPECT_EQ(replica.cursor(), 4);

    const CloudVaultRecord a5 = sealedRecord(receipt(idA, 5, 5));
    const CloudDownloadedBatch batch = makeBatch(4, {a5.receipt()}, {fetched(a5)});
    // An object created here, with no causal base, collides with the version from the feed.
    replica.seedEdit(idA, std::nullopt);
    EXPECT_REPLICA_ERROR(replica.store->applyDownloadedBatch(batch, batch.nextCursor()), conflict);
    // The edit settled elsewhere, the same batch goes through.
    replica.store->inTransaction([&] {
        // Removes the whole row and the pending edit with it. The batch then meets an unknown
        // object, and one may enter the replica at revision 5 without its earlier revisions.
        replica.store->connection().run("DELETE FROM replica_objects WHERE id=?", {idA});
    });
    replica.store->applyDownloadedBatch(batch, batch.nextCursor());
    EXPECT_EQ(replica.cursor(), 5);
    EXPECT_EQ(replica.row(idA)->record, std::optional(a5.storageEncoding()));
    // Once applied, the batch no longer continues the replica's position.
    EXPECT_REPLICA_ERROR(replica.store->applyDownloadedBatch(batch, batch.nextCursor()), checkpointRejected);
}

TEST(DownloadedBatchApply, AReleasedLeaseStopsItAndNothingIsWritten)
{
    ReplicaFolder folder;
    // Held by the test as well as passed to the store, so it can be released while the store is
    // open.
    auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    auto store = folder.open(replicaScope(), lease);
    const CloudVaultRecord a1 = sealedRecord(receipt(idA, 1, 1));
    // A new replica stands at cursor 0, so a first change at cursor 1 continues it. The batch is
    // valid, which leaves the released lease as the only reason to refuse.
    const CloudDownloadedBatch batch = makeBatch(0, {a1.receipt()}, {fetched(a1)});
    lease->release();
    EXPECT_REPLICA_ERROR(store->applyDownloadedBatch(batch, batch.nextCursor()), stopped);
    // Closed and dropped before the folder is opened again, so the second store reads what is on
    // disk.
    store->close();
    store.reset();

    // Opened without the released lease, since the first store can no longer be asked. Had the
    // batch been stored, the cursor would read 1 and the entry would exist.
    auto reopened = folder.open();
    EXPECT_EQ(reopened->status().cursor, 0);
    EXPECT_FALSE(reopened->entry(VaultObjectKind::preferences, idA));
}

} // namespace
} // namespace tw
