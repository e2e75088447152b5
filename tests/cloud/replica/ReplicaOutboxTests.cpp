// The outbox on a real store: preparing frozen uploads from local edits
// (PUT and DELETE, the base rules, the frozen body), recording an object
// the service does not have, paging in object-key order, and committing
// receipts with every refusal leaving the replica as it was.

#include "cloud/replica/ReplicaEditsTestKit.h"

#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::test {
namespace {

// Holds the shorthand the outbox tests share. Tests change the replica through store(), or by raw
// SQL where the store's own calls cannot produce the state, and then read the tables back. Both
// prepare() and storedEditID() work on taskReceipt unless told otherwise, so a test on connections
// has to pass its kind or call the store itself.
class ReplicaOutbox : public EditsFixture {
protected:
    // Seals nothing of its own and passes root_, the key of epoch 3 under which the edits are
    // made. An empty result means there is nothing to upload. A refusal is thrown, so tests that
    // expect one wrap the call in outcomeOf.
    std::optional<CloudPreparedMutation> prepare(const QString& id, VaultObjectKind kind = VaultObjectKind::taskReceipt)
    {
        return store().prepareMutation(kind, id, root_);
    }
    // Decodes the snapshot held in the object's row and returns its edit ID. A missing row and a
    // row without a snapshot both give an empty string, so the two cannot be told apart here.
    QString storedEditID(const QString& id)
    {
        const auto row = store().objectRow(VaultObjectKind::taskReceipt, id);
        return row && row->snapshot ? CloudLocalSnapshot::decode(*row->snapshot).editID : QString();
    }
    // Counts rows for the whole replica, not for one object. A test with several objects has to
    // add up what each of them left behind.
    std::int64_t outboxRows() { return integer("SELECT count(*) FROM replica_outbox"); }
};

TEST_F(ReplicaOutbox, NewObjectNeedsItsBaseThenUploadsAsRevisionOne)
{
    const QString id = editsUUID(1);
    // The edit alone says nothing about the server, so no expected revision can be chosen for it
    // and preparation has to refuse.
    store().apply(putEdit(id, "first", root_));
    EXPECT_EQ(outcomeOf([&] { prepare(id); }), "CloudReplicaError.unknownBase");
    EXPECT_EQ(outboxRows(), 0);

    // Records server revision 0, which is the base a creation needs: the upload then expects 0 and
    // is sealed as revision 1.
    store().markRemoteMissing(VaultObjectKind::taskReceipt, id);
    // Read before preparing, so the checks below show that the mutation takes over the edit's own
    // ID instead of getting a new one.
    const QString editID = storedEditID(id);
    // The id goes in upper case, while the mutation is expected to carry it as editsUUID spells
    // it.
    const std::optional<CloudPreparedMutation> mutation = prepare(id.toUpper());
    ASSERT_TRUE(mutation.has_value());
    EXPECT_EQ(mutation->method(), QStringLiteral("PUT"));
    EXPECT_EQ(mutation->id(), id);
    EXPECT_EQ(mutation->expectedRevision(), 0u);
    EXPECT_EQ(mutation->keyEpoch(), 3u);
    EXPECT_EQ(mutation->mutationID(), editID);
    EXPECT_TRUE(mutation->scope() == replicaScope());

    // The body is a mutation of revision 1 whose envelope opens, for this
    // scope, to the edit's payload.
    const VaultMutation body = VaultMutation::decodeStrict(mutation->body());
    EXPECT_EQ(body.expectedRevision(), 0u);
    EXPECT_EQ(body.envelope().revision(), 1u);
    EXPECT_EQ(body.envelope().mutationID(), editID);
    // Opening takes the scope as well as the root key, so this also checks that the envelope was
    // sealed for this replica's scope.
    EXPECT_EQ(summaryOf(VaultCrypto::openPayload(body.envelope(), root_, replicaScope())), "first");

    // The snapshot stays until the commit; the outbox row keeps the local
    // version and the mutation ID.
    EXPECT_EQ(storedEditID(id), editID);
    // Joining the columns into one string checks them together, and the one-element list also
    // proves that there is a single row.
    EXPECT_EQ(column("SELECT method||' '||local_version||' '||mutation_id FROM replica_outbox"),
              QStringList{QStringLiteral("PUT 1 ") + editID});
}

TEST_F(ReplicaOutbox, PreparingAgainGivesTheSameFrozenUpload)
{
    const QString id = editsUUID(2);
    const CloudPreparedMutation first = preparedNewObject(id, "first");
    // Even after a newer edit the stored upload is what comes back.
    store().apply(putEdit(id, "second", root_));
    // The object now holds a second edit, but a stored outbox row wins over it. A retry therefore
    // sends the same bytes under the same mutation ID, and the newer edit waits until this upload
    // is committed.
    const std::optional<CloudPreparedMutation> again = prepare(id);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == first) << "the second preparation changed the upload";
    EXPECT_EQ(outboxRows(), 1);
}

TEST_F(ReplicaOutbox, Deletions)
{
    // Never on the server: the deletion completes without a request.
    const QString local = editsUUID(3);
    store().apply(putEdit(local, "x", root_));
    // With server revision 0 on record there is no server copy to delete, which is what lets the
    // deletion finish locally.
    store().markRemoteMissing(VaultObjectKind::taskReceipt, local);
    store().apply(deleteEdit(local, root_));
    EXPECT_FALSE(prepare(local).has_value());
    EXPECT_EQ(outboxRows(), 0);
    // Preparing did more than return nothing: it also cleared the snapshot, so the deletion is not
    // offered again. The query has no WHERE clause and relies on this being the only object so
    // far.
    EXPECT_EQ(column("SELECT (local_snapshot IS NULL)||' '||server_revision FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{QStringLiteral("1 0")});

    // On the server at revision 7: a DELETE expecting 7.
    const QString remote = editsUUID(4);
    // The numbers are revision 7 and cursor 20. The deletion applied next is based on that
    // revision.
    putServerCopy(remote, serverRecordFor(replicaScope(), remote, "server", 7, 20, root_));
    store().apply(deleteEdit(remote, root_));
    const QString editID = storedEditID(remote);
    const std::optional<CloudPreparedMutation> mutation = prepare(remote);
    ASSERT_TRUE(mutation.has_value());
    EXPECT_EQ(mutation->method(), QStringLiteral("DELETE"));
    EXPECT_EQ(mutation->expectedRevision(), 7u);
    EXPECT_EQ(mutation->keyEpoch(), 3u);
    EXPECT_EQ(mutation->mutationID(), editID);
    // A deletion has no envelope. Its body is a small wire object with the mutation ID, the
    // expected revision 7 and the key epoch 3.
    const VaultDeleteWire wire = VaultDeleteWire::decode(sjson::parse(mutation->body()));
    EXPECT_EQ(wire, (VaultDeleteWire{editID, 7, 3}));
    // One row for two deletions, since the first one was settled without an upload.
    EXPECT_EQ(outboxRows(), 1);
}

TEST_F(ReplicaOutbox, NothingToPrepare)
{
    const QString copy = editsUUID(5);
    // A conflict copy standing for an unconfirmed deletion, with its edit.
    store().apply(putEdit(copy, "copy", root_));
    // Gives the copy a known base, so that the empty result below can only come from the conflict
    // row and not from a refusal.
    store().markRemoteMissing(VaultObjectKind::taskReceipt, copy);
    // The conflict row is written by hand. Its local_version 1 matches the copy's first edit, and
    // its copy_id ties it to the object being prepared.
    sql("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) VALUES('taskReceipt','"
        + editsUUID(6).toStdString() + "','" + copy.toStdString() + "',1,'remoteDeleted','pendingDeletion')");
    EXPECT_FALSE(prepare(copy).has_value());
    // Any other intent is prepared as usual.
    sql("UPDATE replica_conflicts SET intent='keepLocal'");
    // Only the intent differs from the call above, so the intent alone is what held the upload
    // back.
    EXPECT_TRUE(prepare(copy).has_value());

    // No row, or a row without an edit.
    const QString bare = editsUUID(7);
    // Marking an unknown id creates a row at revision 0 without a snapshot, which is the case of a
    // row with nothing to send.
    store().markRemoteMissing(VaultObjectKind::taskReceipt, bare);
    EXPECT_FALSE(prepare(bare).has_value());
    EXPECT_FALSE(prepare(editsUUID(8)).has_value());
    // The single row belongs to the conflict copy; neither of the last two calls added one.
    EXPECT_EQ(outboxRows(), 1);
}

// Preparations the replica refuses; each writes nothing.
TEST_F(ReplicaOutbox, RefusedPreparationsChangeNothing)
{
    const QString moved = editsUUID(10);
    const QString gone = editsUUID(11);
    const QString unknownBase = editsUUID(12);
    const QString renumbered = editsUUID(13);
    const QString fresh = editsUUID(14);
    // The edit is made while the server copy stands at 3 and so is based on 3. Putting revision 4
    // underneath afterwards leaves the edit with an outdated base.
    putServerCopy(moved, serverRecordFor(replicaScope(), moved, "server", 3, 5, root_));
    store().apply(putEdit(moved, "mine", root_));
    // The server copy moved on to revision 4 behind the edit's back.
    putServerCopy(moved, serverRecordFor(replicaScope(), moved, "server", 4, 6, root_));
    store().apply(putEdit(gone, "mine", root_));
    // Sets the deletion mark behind an edit that already exists. It must come after apply(), which
    // refuses an edit to an object deleted on the server.
    sql("UPDATE replica_objects SET server_revision=2,server_deleted=1 WHERE id='" + gone.toStdString() + "'");
    // Not marked as missing, unlike the objects after it, so its server revision stays unknown.
    store().apply(putEdit(unknownBase, "mine", root_));
    store().apply(putEdit(renumbered, "mine", root_));
    store().markRemoteMissing(VaultObjectKind::taskReceipt, renumbered);
    // The row now says local version 5 while the sealed snapshot still carries the 1 it was given
    // when the edit was applied.
    sql("UPDATE replica_objects SET local_version=5 WHERE id='" + renumbered.toStdString() + "'");
    // This object could be prepared without trouble, so the cases that use it fail because of the
    // root key alone.
    store().apply(putEdit(fresh, "mine", root_));
    store().markRemoteMissing(VaultObjectKind::taskReceipt, fresh);

    const VaultRootKey epoch4(4);
    const VaultRootKey epoch2(2);
    // The root is part of each case because the last one passes a key of another epoch. The
    // pointers refer to keys that outlive the table.
    struct Case {
        const char* name;
        QString id;
        const VaultRootKey* root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"not a UUID", QStringLiteral("receipt-1"), &root_, "CloudReplicaError.corrupt"},
        {"base 3, server now at 4", moved, &root_, "CloudReplicaError.conflict"},
        {"deleted on the server", gone, &root_, "CloudReplicaError.deleted"},
        {"server revision never seen", unknownBase, &root_, "CloudReplicaError.unknownBase"},
        {"local version differs from the snapshot's", renumbered, &root_, "CloudReplicaError.corrupt"},
        {"sealed under epoch 3, given epoch 4", fresh, &epoch4, "CloudReplicaError.missingRoot"},
    };
    // One snapshot serves the whole loop. As no case may write, a change made by one would also
    // show in the cases after it.
    const QString before = snapshotOfTables();
    for (const Case& c : cases) {
        // Calls the store directly because prepare() would pass root_ in each case.
        EXPECT_EQ(outcomeOf([&] { store().prepareMutation(VaultObjectKind::taskReceipt, c.id, *c.root); }),
                  c.expected)
            << c.name;
        EXPECT_TRUE(snapshotOfTables() == before) << c.name;
    }

    // A root key older than the minimum epoch.
    sql("UPDATE replica_meta SET minimum_epoch=3");
    const QString atMinimum = snapshotOfTables();
    // Epoch 2 lies below the minimum of 3. The answer is corrupt and not missingRoot, although the
    // edit is sealed under epoch 3 and this key would not fit it either.
    EXPECT_EQ(outcomeOf([&] { store().prepareMutation(VaultObjectKind::taskReceipt, fresh, epoch2); }),
              "CloudReplicaError.corrupt");
    EXPECT_TRUE(snapshotOfTables() == atMinimum);
}

TEST_F(ReplicaOutbox, MarkRemoteMissing)
{
    const QString never = editsUUID(20);
    store().markRemoteMissing(VaultObjectKind::connection, never.toUpper());
    // The expected values are server revision 0, local version 0, no snapshot and not deleted. In
    // SQL a NULL in any joined column makes the whole string NULL, so a revision left unset could
    // not pass for 0. The LEFT JOIN keeps an object that has no records row.
    EXPECT_EQ(column("SELECT kind||' '||id||' '||server_revision||' '||local_version||' '||"
                     "(local_snapshot IS NULL)||' '||server_deleted FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{QStringLiteral("connection ") + never + QStringLiteral(" 0 0 1 0")});

    // A local edit made here keeps its snapshot and version.
    const QString mine = editsUUID(21);
    store().apply(putEdit(mine, "mine", root_));
    store().markRemoteMissing(VaultObjectKind::taskReceipt, mine);
    // The second call must change nothing: recording the same absence again is allowed and does
    // not raise the local version.
    store().markRemoteMissing(VaultObjectKind::taskReceipt, mine);
    EXPECT_EQ(column("SELECT server_revision||' '||local_version||' '||(local_snapshot IS NOT NULL) FROM "
                     "replica_objects LEFT JOIN replica_records USING(record_row) WHERE id='"
                     + mine.toStdString() + "'"),
              QStringList{QStringLiteral("0 1 1")});

    const QString seen = editsUUID(22);
    // A replica that holds revision 5 cannot accept that the object never existed, so marking it
    // missing is refused below.
    putServerCopy(seen, serverRecordFor(replicaScope(), seen, "server", 5, 5, root_));
    const QString deleted = editsUUID(23);
    // An object deleted at revision 2 did exist once. It gets its own refusal, deleted, and is not
    // reset to revision 0.
    sql("INSERT INTO replica_objects(kind,id,server_revision,server_deleted) VALUES('taskReceipt','"
        + deleted.toStdString() + "',2,1)");
    const QString before = snapshotOfTables();
    EXPECT_EQ(outcomeOf([&] { store().markRemoteMissing(VaultObjectKind::taskReceipt, seen); }),
              "CloudReplicaError.checkpointRejected");
    EXPECT_EQ(outcomeOf([&] { store().markRemoteMissing(VaultObjectKind::taskReceipt, deleted); }),
              "CloudReplicaError.deleted");
    EXPECT_EQ(outcomeOf([&] { store().markRemoteMissing(VaultObjectKind::taskReceipt, QStringLiteral("x")); }),
              "CloudReplicaError.corrupt");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaOutbox, PagesFollowTheObjectKeyOrder)
{
    // 150 objects of two kinds at server revision 4, made in an order
    // unlike the key order: deletions of connections, edits of receipts.
    std::vector<QString> keys;
    for (int i = 0; i < 150; ++i) {
        // 37 and 150 share no factor, so the 150 steps give 150 different numbers. They jump
        // about: i = 0, 1, 4, 5 give 1000, 1037, 1148, 1035.
        const QString id = editsUUID(1000 + (i * 37) % 150, i);
        // Every third object is a connection, which makes 50 connections and 100 receipts.
        const VaultObjectKind kind = i % 3 == 0 ? VaultObjectKind::connection : VaultObjectKind::taskReceipt;
        if (kind == VaultObjectKind::connection) {
            // The row has a server revision but no stored server record. That is enough for a
            // deletion, which needs only the revision to expect.
            sql("INSERT INTO replica_objects(kind,id,server_revision) VALUES('connection','" + id.toStdString()
                + "',4)");
            store().apply(deleteEdit(id, root_, kind));
        } else {
            putServerCopy(id, serverRecordFor(replicaScope(), id, "server", 4, 4, root_));
            store().apply(putEdit(id, "p", root_));
        }
        ASSERT_TRUE(store().prepareMutation(kind, id, root_).has_value()) << i;
        keys.push_back(cloudObjectKey(kind, id));
    }
    // The expected order is that of the key strings, across both kinds, whatever order the rows
    // were written in.
    std::sort(keys.begin(), keys.end());

    const std::vector<CloudPreparedMutation> first = store().outboxPage(std::nullopt, 100);
    ASSERT_EQ(first.size(), 100u);
    // The key of the last entry is the position to go on from, and it is exclusive: the next page
    // starts after it. With 150 rows and a limit of 100, the second page holds the remaining 50.
    const std::vector<CloudPreparedMutation> rest =
        store().outboxPage(cloudObjectKey(first.back().kind(), first.back().id()), 100);
    ASSERT_EQ(rest.size(), 50u);
    std::vector<QString> listed;
    for (const auto* page : {&first, &rest})
        for (const CloudPreparedMutation& mutation : *page)
            listed.push_back(cloudObjectKey(mutation.kind(), mutation.id()));
    // Comparing the whole list catches a wrong order as well as an entry lost or repeated where
    // the two pages meet.
    EXPECT_EQ(listed, keys);
    // Asking past the last key gives an empty page and not an error, which is how a caller paging
    // through finds the end.
    EXPECT_TRUE(store().outboxPage(keys.back(), 1000).empty());

    // The listing hands back exactly what preparation froze.
    const std::optional<CloudPreparedMutation> stored = store().prepareMutation(first[7].kind(), first[7].id(), root_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == first[7]);
}

TEST_F(ReplicaOutbox, PageLimitsAndStoredRows)
{
    const QString id = editsUUID(30);
    preparedNewObject(id, "x");
    // Released before the calls with bad limits, so that their answer shows which check comes
    // first. Limits 0 and 1001 still report corrupt, while the valid limit 1 gets as far as the
    // lease and reports stopped.
    lease()->release();
    // The limit is judged before the lease.
    EXPECT_EQ(outcomeOf([&] { store().outboxPage(std::nullopt, 0); }), "CloudReplicaError.corrupt");
    EXPECT_EQ(outcomeOf([&] { store().outboxPage(std::nullopt, 1001); }), "CloudReplicaError.corrupt");
    EXPECT_EQ(outcomeOf([&] { store().outboxPage(std::nullopt, 1); }), "CloudReplicaError.stopped");
}

TEST_F(ReplicaOutbox, StoredRowsThatBreakTheirRulesFailThePage)
{
    const QString id = editsUUID(31);
    preparedNewObject(id, "x");
    // 1 and 1000 are the two ends of the accepted range.
    EXPECT_EQ(store().outboxPage(std::nullopt, 1).size(), 1u);
    EXPECT_EQ(store().outboxPage(std::nullopt, 1000).size(), 1u);

    struct Case {
        const char* name;
        std::string change;
        std::string expected;
    };
    // The third case fails with a VaultError because the stored PUT body is then read as that of a
    // deletion, which it is not.
    const std::vector<Case> cases = {
        {"mutation id not the body's", "UPDATE replica_outbox SET mutation_id='" + editsUUID(77).toStdString() + "'",
         "CloudReplicaError.corrupt"},
        {"body stored as text", "UPDATE replica_outbox SET body=CAST(body AS TEXT)", "CloudReplicaError.corrupt"},
        {"method changed", "UPDATE replica_outbox SET method='DELETE'", "VaultError.invalidEnvelope"},
    };
    // Built from the intact row before the first change. The body goes through hex so that the X''
    // literal writes it back as a blob, which also undoes the case that stored it as text.
    const std::string restore = "UPDATE replica_outbox SET method='PUT',body=X'"
                                + column("SELECT hex(body) FROM replica_outbox").front().toStdString()
                                + "',mutation_id='"
                                + column("SELECT mutation_id FROM replica_outbox").front().toStdString() + "'";
    for (const Case& c : cases) {
        sql(c.change);
        EXPECT_EQ(outcomeOf([&] { store().outboxPage(std::nullopt, 10); }), c.expected) << c.name;
        // Preparation returns the stored row when there is one, so it has to apply the same checks
        // as the page and fail in the same way.
        EXPECT_EQ(outcomeOf([&] { store().prepareMutation(VaultObjectKind::taskReceipt, id, root_); }), c.expected)
            << c.name;
        sql(restore);
    }
    // The restored row lists again, so each failure came from its own change and not from damage
    // left by an earlier case.
    EXPECT_EQ(store().outboxPage(std::nullopt, 10).size(), 1u);
}

// ---- commit ---------------------------------------------------------------

TEST_F(ReplicaOutbox, CommitSettlesTheUpload)
{
    const QString id = editsUUID(40);
    const CloudPreparedMutation mutation = preparedNewObject(id, "first");
    // The numbers are revision 1, key epoch 3 and cursor 11. Revision 1 is the only one that fits,
    // as the upload expected 0.
    const CloudVaultReceipt receipt = receiptFor(VaultObjectKind::taskReceipt, id, 1, 3, 11);
    store().commitUploadedMutation(mutation, receipt);

    EXPECT_EQ(outboxRows(), 0);
    const auto row = store().objectRow(VaultObjectKind::taskReceipt, id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->revision, std::optional<std::uint64_t>(1));
    // The uploaded edit is retired here. Its content lives on in the server record checked below.
    EXPECT_FALSE(row->snapshot.has_value());
    EXPECT_FALSE(row->deleted);
    const VaultMutation body = VaultMutation::decodeStrict(mutation.body());
    ASSERT_TRUE(row->record.has_value());
    // The new server copy is put together from the receipt and the envelope in the frozen body, so
    // nothing has to be fetched after an upload.
    EXPECT_TRUE(*row->record == CloudVaultRecord::make(receipt, body.envelope()).storageEncoding());
    const std::optional<CloudVaultRecord> record = store().serverRecord(VaultObjectKind::taskReceipt, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->receipt(), receipt);

    // The current payload now comes from the server copy.
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "first");

    // The same receipt again: the outbox row is gone.
    const QString before = snapshotOfTables();
    EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(mutation, receipt); }),
              "CloudReplicaError.checkpointRejected");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaOutbox, CommittedDeletionStoresItsReceipt)
{
    const QString id = editsUUID(41);
    putServerCopy(id, serverRecordFor(replicaScope(), id, "server", 7, 20, root_));
    store().apply(deleteEdit(id, root_));
    const std::optional<CloudPreparedMutation> mutation = prepare(id);
    ASSERT_TRUE(mutation.has_value());
    // The deletion expected 7, so its receipt carries 8, and the last argument gives it a deletion
    // time.
    const CloudVaultReceipt receipt = receiptFor(VaultObjectKind::taskReceipt, id, 8, 3, 21, true);
    store().commitUploadedMutation(*mutation, receipt);
    EXPECT_EQ(column("SELECT server_revision||' '||server_deleted||' '||(local_snapshot IS NULL) FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{QStringLiteral("8 1 1")});
    // For a deleted object the server_record column holds the bare receipt, without an envelope.
    // SQLite's hex() writes upper case, hence toUpper().
    EXPECT_EQ(column("SELECT hex(server_record) FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{hexOf(receipt.storageEncoding()).toUpper()});
    // With no envelope there is no record to hand out, so the read comes back empty although the
    // column is filled.
    EXPECT_FALSE(store().serverRecord(VaultObjectKind::taskReceipt, id).has_value());
    // A committed deletion is final for local edits: a new edit under the same id is refused.
    EXPECT_EQ(outcomeOf([&] { store().apply(putEdit(id, "again", root_)); }), "CloudReplicaError.deleted");
}

// Receipts and mutations the commit refuses; each changes nothing.
TEST_F(ReplicaOutbox, RefusedCommitsChangeNothing)
{
    const QString id = editsUUID(42);
    const CloudPreparedMutation mutation = preparedNewObject(id, "first");
    // The same object prepared in another replica: another mutation.
    ReplicaFolder otherFolder;
    auto otherStore = otherFolder.open(replicaScope());
    otherStore->apply(putEdit(id, "first", root_));
    otherStore->markRemoteMissing(VaultObjectKind::taskReceipt, id);
    const CloudPreparedMutation foreign = *otherStore->prepareMutation(VaultObjectKind::taskReceipt, id, root_);
    // The same body addressed from a scope of another account.
    const VaultScope otherAccount =
        VaultScope::validated(QStringLiteral("https://auth.example.test/realms/tarnwick"), QStringLiteral("user-2"),
                              replicaScope().accountID, replicaScope().vaultID);
    const CloudPreparedMutation elsewhere =
        CloudPreparedMutation::make(otherAccount, mutation.kind(), mutation.id(), mutation.method(), mutation.body());

    const CloudVaultReceipt good = receiptFor(VaultObjectKind::taskReceipt, id, 1, 3, 11);
    // Starts from a copy of the good receipt, so each changed case differs from it in one field
    // and its refusal can be put down to that field.
    auto changed = [&](const std::function<void(CloudVaultReceipt&)>& edit) {
        CloudVaultReceipt receipt = good;
        edit(receipt);
        return receipt;
    };
    struct Case {
        const char* name;
        const CloudPreparedMutation* mutation;
        CloudVaultReceipt receipt;
        std::string expected;
    };
    // The upload expected revision 0, so only 1 is accepted: 2 would skip a revision and 0 would
    // not move on. The id is compared exactly, unlike in prepareMutation, which accepts upper
    // case.
    const std::vector<Case> cases = {
        {"mutation of another scope", &elsewhere, good, "CloudReplicaError.scopeMismatch"},
        {"revision expected + 2", &mutation, changed([](auto& r) { r.revision = 2; }),
         "CloudReplicaError.checkpointRejected"},
        {"revision expected", &mutation, changed([](auto& r) { r.revision = 0; }),
         "CloudReplicaError.checkpointRejected"},
        {"another kind", &mutation, changed([](auto& r) { r.kind = VaultObjectKind::connection; }),
         "CloudReplicaError.checkpointRejected"},
        {"another id", &mutation, changed([](auto& r) { r.id = editsUUID(43); }),
         "CloudReplicaError.checkpointRejected"},
        {"id in upper case", &mutation, changed([](auto& r) { r.id = r.id.toUpper(); }),
         "CloudReplicaError.checkpointRejected"},
        {"another epoch", &mutation, changed([](auto& r) { r.keyEpoch = 4; }), "CloudReplicaError.checkpointRejected"},
        {"a deletion for a PUT", &mutation,
         changed([](auto& r) { r.deletedAt = QStringLiteral("2026-03-01T09:21:00Z"); }),
         "CloudReplicaError.checkpointRejected"},
        {"another mutation of the object", &foreign, good, "CloudReplicaError.checkpointRejected"},
    };
    const QString before = snapshotOfTables();
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(*c.mutation, c.receipt); }), c.expected) << c.name;
        EXPECT_TRUE(snapshotOfTables() == before) << c.name;
    }

    // A DELETE answered by a receipt without a deletion time.
    const QString remote = editsUUID(44);
    putServerCopy(remote, serverRecordFor(replicaScope(), remote, "server", 7, 20, root_));
    store().apply(deleteEdit(remote, root_));
    const CloudPreparedMutation deletion = *prepare(remote);
    // Taken again because the setup above added an object and an outbox row.
    const QString withDeletion = snapshotOfTables();
    EXPECT_EQ(outcomeOf([&] {
                  // Revision 8 is right after 7, so the missing deletion time is the only thing
                  // wrong with this receipt.
                  store().commitUploadedMutation(deletion, receiptFor(VaultObjectKind::taskReceipt, remote, 8, 3, 21));
              }),
              "CloudReplicaError.checkpointRejected");
    EXPECT_TRUE(snapshotOfTables() == withDeletion);

    // After all that the right receipt still commits.
    EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(mutation, good); }), "ok");
}

TEST_F(ReplicaOutbox, CommitAgainstTheStoredServerCopy)
{
    // The stored receipt must precede the new one.
    const QString behind = editsUUID(50);
    // The stored copy has revision 4 and cursor 30. A receipt for the upload must be later in
    // both.
    putServerCopy(behind, serverRecordFor(replicaScope(), behind, "server", 4, 30, root_));
    store().apply(putEdit(behind, "mine", root_));
    const CloudPreparedMutation up = *prepare(behind);
    const QString before = snapshotOfTables();
    // Cursor 29 is before the stored copy's 30: out of order.
    EXPECT_EQ(outcomeOf([&] {
                  // Revision 5 does follow 4 here, so the refusal rests on the cursor alone.
                  store().commitUploadedMutation(up, receiptFor(VaultObjectKind::taskReceipt, behind, 5, 3, 29));
              }),
              "CloudReplicaError.checkpointRejected");
    EXPECT_TRUE(snapshotOfTables() == before);
    EXPECT_EQ(outcomeOf([&] {
                  store().commitUploadedMutation(up, receiptFor(VaultObjectKind::taskReceipt, behind, 5, 3, 31));
              }),
              "ok");

    // A later copy came down the feed first: it stays, the upload retires.
    const QString overtaken = editsUUID(51);
    const CloudPreparedMutation first = preparedNewObject(overtaken, "first");
    const CloudVaultRecord later = serverRecordFor(replicaScope(), overtaken, "later", 2, 40, root_);
    // Puts revision 2 at cursor 40 in place while the upload of revision 1 is still waiting for
    // its receipt.
    putServerCopy(overtaken, later);
    // The receipt, revision 1 at cursor 35, is older than the stored copy. It is accepted as the
    // answer to the upload but must not take the copy back from 2 to 1.
    store().commitUploadedMutation(first, receiptFor(VaultObjectKind::taskReceipt, overtaken, 1, 3, 35));
    const auto row = store().objectRow(VaultObjectKind::taskReceipt, overtaken);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->revision, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(row->record == std::optional<QByteArray>(later.storageEncoding()));
    // The edit did reach the server as revision 1, so its snapshot goes together with the outbox
    // row.
    EXPECT_FALSE(row->snapshot.has_value());
    EXPECT_EQ(integer("SELECT count(*) FROM replica_outbox WHERE id='" + overtaken.toStdString() + "'"), 0);
}

TEST_F(ReplicaOutbox, CommitOfARevisionAlreadyHeld)
{
    // The answer was lost but the feed brought the very version down.
    const QString same = editsUUID(52);
    const CloudPreparedMutation upload = preparedNewObject(same, "first");
    const CloudVaultReceipt receipt = receiptFor(VaultObjectKind::taskReceipt, same, 1, 3, 12);
    // Built from the same receipt and the upload's own envelope, so the stored copy is exactly
    // what the commit would write. The commit then has only the upload to retire.
    const CloudVaultRecord held =
        CloudVaultRecord::make(receipt, VaultMutation::decodeStrict(upload.body()).envelope());
    putServerCopy(same, held);
    EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(upload, receipt); }), "ok");
    EXPECT_EQ(integer("SELECT count(*) FROM replica_outbox"), 0);

    // The same revision with another envelope: two contents, refused.
    const QString differs = editsUUID(53);
    const CloudPreparedMutation mine = preparedNewObject(differs, "first");
    const CloudVaultReceipt theirs = receiptFor(VaultObjectKind::taskReceipt, differs, 1, 3, 13);
    // Kind, id, epoch, revision and mutation ID all match the upload, and the receipt is the same
    // too. Only the sealed payload differs, so the refusal shows that the envelopes themselves are
    // compared.
    const VaultSealContext context = VaultSealContext::make(replicaScope(), VaultObjectKind::taskReceipt, differs, 3,
                                                            1, mine.mutationID());
    putServerCopy(differs, CloudVaultRecord::make(theirs, VaultCrypto::sealPayload(receiptPayload(differs, "other"),
                                                                                    context, root_)));
    const QString before = snapshotOfTables();
    EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(mine, theirs); }), "CloudReplicaError.checkpointRejected");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaOutbox, EditSavedAfterPreparationSurvivesTheCommit)
{
    const QString id = editsUUID(54);
    const CloudPreparedMutation upload = preparedNewObject(id, "first");
    // Raises the local version to 2, while the outbox row still stands for version 1.
    store().apply(putEdit(id, "second", root_));
    const QString newerEdit = storedEditID(id);
    store().commitUploadedMutation(upload, receiptFor(VaultObjectKind::taskReceipt, id, 1, 3, 14));

    EXPECT_EQ(outboxRows(), 0);
    EXPECT_EQ(storedEditID(id), newerEdit);
    // The server revision has moved to 1 and the newer edit keeps local version 2. Clearing the
    // snapshot here would lose an edit that was never uploaded.
    EXPECT_EQ(column("SELECT server_revision||' '||local_version FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{QStringLiteral("1 2")});
    // It builds on the committed revision, so it prepares as the next one.
    const std::optional<CloudPreparedMutation> next = prepare(id);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->expectedRevision(), 1u);
    EXPECT_EQ(next->mutationID(), newerEdit);
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    // The pending edit takes precedence over the server copy, which holds "first".
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "second");
}

// At the same local version only the very edit that was uploaded retires:
// a snapshot sealed again in its place (another edit ID) stays, and one
// whose own version disagrees with the outbox row is corrupt.
TEST_F(ReplicaOutbox, CommitRetiresOnlyTheUploadedEdit)
{
    const QString id = editsUUID(57);
    const CloudPreparedMutation upload = preparedNewObject(id, "first");
    // Seals another edit and writes it straight into the record, because apply() would raise the
    // row's local version as well. The version given goes only into the snapshot, and the new
    // edit's ID is returned.
    auto replaceSnapshot = [&](std::int64_t localVersion) {
        const CloudLocalSnapshot other =
            CloudLocalSnapshot::seal(putEdit(id, "resealed", root_), replicaScope(), localVersion, 0);
        sql("UPDATE replica_objects SET local_pending=1 WHERE id='" + id.toStdString() + "';"
            + test::updateRecordsSQL("id='" + id.toStdString() + "'",
                                     "local_snapshot=X'" + hexOf(other.encoded()).toStdString() + "'"));
        return other.editID;
    };
    const CloudVaultReceipt receipt = receiptFor(VaultObjectKind::taskReceipt, id, 1, 3, 16);

    // The snapshot claims version 2 while the upload was made from version 1 and no edit was
    // applied in between. The commit cannot tell which is true, so it stops before writing.
    replaceSnapshot(2);
    const QString before = snapshotOfTables();
    EXPECT_EQ(outcomeOf([&] { store().commitUploadedMutation(upload, receipt); }), "CloudReplicaError.corrupt");
    EXPECT_TRUE(snapshotOfTables() == before);

    // The versions now agree at 1 and only the edit ID differs. The upload settles, but the
    // snapshot is not the edit that was sent and must remain.
    const QString resealed = replaceSnapshot(1);
    store().commitUploadedMutation(upload, receipt);
    EXPECT_EQ(outboxRows(), 0);
    EXPECT_EQ(storedEditID(id), resealed);
}

TEST_F(ReplicaOutbox, CommitAfterTheLeaseIsReleased)
{
    const QString id = editsUUID(55);
    const CloudPreparedMutation upload = preparedNewObject(id, "first");
    const QString before = snapshotOfTables();
    // From here on each store call must fail with stopped, reads included. The tables are compared
    // at the end to show that none of the calls wrote first.
    lease()->release();
    EXPECT_EQ(outcomeOf([&] {
                  store().commitUploadedMutation(upload, receiptFor(VaultObjectKind::taskReceipt, id, 1, 3, 15));
              }),
              "CloudReplicaError.stopped");
    EXPECT_EQ(outcomeOf([&] { store().prepareMutation(VaultObjectKind::taskReceipt, id, root_); }),
              "CloudReplicaError.stopped");
    // This id has no row yet, so a call that wrote before checking the lease would show up as a
    // new object.
    EXPECT_EQ(outcomeOf([&] { store().markRemoteMissing(VaultObjectKind::taskReceipt, editsUUID(56)); }),
              "CloudReplicaError.stopped");
    EXPECT_EQ(outcomeOf([&] { store().serverRecord(VaultObjectKind::taskReceipt, id); }),
              "CloudReplicaError.stopped");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaOutbox, ServerRecordReads)
{
    const QString id = editsUUID(60);
    const CloudVaultRecord record = serverRecordFor(replicaScope(), id, "server", 3, 3, root_);
    putServerCopy(id, record);
    const std::optional<CloudVaultRecord> read = store().serverRecord(VaultObjectKind::taskReceipt, id);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == record);
    // The id is used as passed: an upper-case id names no row.
    EXPECT_FALSE(store().serverRecord(VaultObjectKind::taskReceipt, id.toUpper()).has_value());

    const QString misplaced = editsUUID(61);
    // Files the record of another object under this id. The read must notice that the record does
    // not belong to the row it came from.
    putServerCopy(misplaced, record);
    EXPECT_EQ(outcomeOf([&] { store().serverRecord(VaultObjectKind::taskReceipt, misplaced); }),
              "CloudError.invalidResponse");
    // The key "a" appears twice, which strict JSON parsing refuses. The cast keeps the column a
    // blob, so the content is at fault and not the storage type.
    sql(test::updateRecordsSQL("id='" + misplaced.toStdString() + "'",
                               "server_record=CAST('{\"a\":1,\"a\":1}' AS BLOB)"));
    EXPECT_EQ(outcomeOf([&] { store().serverRecord(VaultObjectKind::taskReceipt, misplaced); }),
              "VaultError.invalidPayload");

    const QString edited = editsUUID(62);
    store().apply(putEdit(edited, "x", root_));
    // An object known only through a local edit has no server copy, which is an empty result and
    // not an error.
    EXPECT_FALSE(store().serverRecord(VaultObjectKind::taskReceipt, edited).has_value());
}

} // namespace
} // namespace tw::test
