// Local edits and current payloads on a real store: the local version and
// causal base each edit is sealed with, the refusals that leave the replica
// as it was, and which copy the current payload comes from.

#include "cloud/replica/ReplicaEditsTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudLocalSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tw::test {
namespace {

class ReplicaLocalEdits : public EditsFixture {
protected:
    // Reads the row through the store and decodes its snapshot. No root key is involved: version,
    // causal base, epoch and action can be read without opening the payload. It throws when there
    // is no row or no snapshot, so callers need no check of their own.
    CloudLocalSnapshot storedSnapshot(const QString& id)
    {
        std::optional<ObjectRow> row = store().objectRow(VaultObjectKind::taskReceipt, id);
        if (!row || !row->snapshot)
            throw std::runtime_error("no stored snapshot");
        return CloudLocalSnapshot::decode(*row->snapshot);
    }
    using ObjectRow = SQLiteCloudReplicaStore::ObjectRow;
};

TEST_F(ReplicaLocalEdits, FirstEditOfANewObject)
{
    const QString id = editsUUID(1);
    store().apply(putEdit(id, "first", root_));
    // The expected text reads, in order: no server revision, local version 1, not deleted on the
    // server, and 1 for "the server record is NULL".
    EXPECT_EQ(column("SELECT ifnull(server_revision,'none')||' '||local_version||' '||server_deleted||' '||"
                     "(server_record IS NULL) FROM replica_objects LEFT JOIN replica_records USING(record_row)"),
              QStringList{QStringLiteral("none 1 0 1")});
    const CloudLocalSnapshot snapshot = storedSnapshot(id);
    EXPECT_EQ(snapshot.localVersion, 1);
    // With no server revision there is nothing the edit could build on, so the base is absent
    // rather than 0. The epoch below is that of the fixture's root key.
    EXPECT_FALSE(snapshot.causalBase.has_value());
    EXPECT_EQ(snapshot.keyEpoch, 3u);
    EXPECT_EQ(store().status().pendingLocalEdits, 1);

    // The payload is read back with the key, then the stored bytes are searched for the word
    // "assistant", a field of each test receipt. SQLite's hex() writes upper-case digits, so the
    // searched text must be upper case too, or the search could never find anything.
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "first");
    // The stored form holds nothing of the payload in the clear.
    EXPECT_FALSE(column("SELECT hex(local_snapshot) FROM replica_objects LEFT JOIN replica_records USING(record_row)")
                     .front()
                     .contains(QString::fromLatin1(QByteArray("assistant").toHex().toUpper())));
}

TEST_F(ReplicaLocalEdits, EditsOfAServerObjectKeepItsRevisionAsBase)
{
    const QString id = editsUUID(2);
    putServerCopy(id, serverRecordFor(replicaScope(), id, "server", 4, 9, root_));
    store().apply(putEdit(id, "one", root_));
    store().apply(putEdit(id, "two", root_));
    const CloudLocalSnapshot snapshot = storedSnapshot(id);
    // Two edits on top of server revision 4 count the local version up to 2, but the base stays 4:
    // without a prepared upload between them, the second edit replaces the first and still builds
    // on what the server has. The row's server revision is not moved by local edits either.
    EXPECT_EQ(snapshot.localVersion, 2);
    EXPECT_EQ(snapshot.causalBase, std::optional<std::uint64_t>(4));
    EXPECT_EQ(integer("SELECT server_revision FROM replica_objects LEFT JOIN replica_records USING(record_row)"), 4);

    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "two");
}

TEST_F(ReplicaLocalEdits, EditAfterAPreparedUploadBuildsOnItsRevision)
{
    const QString id = editsUUID(3);
    putServerCopy(id, serverRecordFor(replicaScope(), id, "server", 4, 9, root_));
    // The order matters: the first edit is frozen into an upload before the second is made. The
    // upload expects revision 4 and would create revision 5, so the second edit takes 5 as its
    // base, although the server copy held here is still at 4.
    store().apply(putEdit(id, "one", root_));
    const std::optional<CloudPreparedMutation> prepared =
        store().prepareMutation(VaultObjectKind::taskReceipt, id, root_);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->expectedRevision(), 4u);
    store().apply(putEdit(id, "two", root_));
    const CloudLocalSnapshot snapshot = storedSnapshot(id);
    EXPECT_EQ(snapshot.causalBase, std::optional<std::uint64_t>(5));
    EXPECT_EQ(snapshot.localVersion, 2);
    // The frozen upload is untouched.
    EXPECT_EQ(integer("SELECT local_version FROM replica_outbox"), 1);
}

TEST_F(ReplicaLocalEdits, DeleteEditsAreSealedDeletions)
{
    const QString id = editsUUID(4);
    putServerCopy(id, serverRecordFor(replicaScope(), id, "server", 2, 3, root_));
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "server");

    // The id is given in upper case and the snapshot is then found under the lower-case one, so
    // the edit reaches the existing row instead of making a second one.
    store().apply(deleteEdit(id.toUpper(), root_));
    const CloudLocalSnapshot snapshot = storedSnapshot(id);
    EXPECT_EQ(snapshot.action, QStringLiteral("DELETE"));
    // A deletion takes its base by the same rule as a put: the server revision it was made
    // against, here 2.
    EXPECT_EQ(snapshot.causalBase, std::optional<std::uint64_t>(2));
    // The pending deletion hides the server copy.
    EXPECT_EQ(summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, id, roots)), "<none>");
}

// Refusals: each leaves every table as it was.
TEST_F(ReplicaLocalEdits, RefusedEditsChangeNothing)
{
    const QString live = editsUUID(5);
    const QString deleted = editsUUID(6);
    const QString exhausted = editsUUID(7);
    putServerCopy(live, serverRecordFor(replicaScope(), live, "server", 1, 1, root_));
    // These two states are written directly: an object deleted on the server at revision 3, and
    // one whose local version is the largest a signed 64-bit number can hold, so that the next
    // edit has no version left.
    sql("INSERT INTO replica_objects(kind,id,server_revision,server_deleted) VALUES('taskReceipt','"
        + deleted.toStdString() + "',3,1)");
    sql("INSERT INTO replica_objects(kind,id,local_version) VALUES('taskReceipt','" + exhausted.toStdString() + "',"
        + std::to_string(std::numeric_limits<std::int64_t>::max()) + ")");
    // The fixture's key has epoch 3 and so sits exactly on the limit, while `old` with epoch 2
    // lies below it.
    sql("UPDATE replica_meta SET minimum_epoch=3");
    const VaultRootKey old(2);

    struct Case {
        const char* name;
        // A function rather than a finished edit, so that each edit is built inside the measured
        // call and an error thrown while building it would count as the outcome too.
        std::function<CloudLocalEdit()> edit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"id not a UUID", [&] { return putEdit(QStringLiteral("receipt-5"), "x", root_); },
         "CloudReplicaError.corrupt"},
        {"epoch below the minimum", [&] { return putEdit(live, "x", old); }, "CloudReplicaError.missingRoot"},
        {"deletion below the minimum", [&] { return deleteEdit(live, old); }, "CloudReplicaError.missingRoot"},
        {"deleted on the server", [&] { return putEdit(deleted, "x", root_); }, "CloudReplicaError.deleted"},
        {"local version exhausted", [&] { return putEdit(exhausted, "x", root_); }, "CloudReplicaError.corrupt"},
        {"payload breaks its rules", [&] { return putEdit(live, std::string(70'000, 'x'), root_); },
         "VaultError.invalidPayload"},
    };
    // Taken after all rows are set up. One dump serves all cases, because each of them has to
    // leave the tables equal to it.
    const QString before = snapshotOfTables();
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { store().apply(c.edit()); }), c.expected) << c.name;
        // Compared as a plain truth value, so a failure prints the name of the case and not two
        // long dumps of hex.
        EXPECT_TRUE(snapshotOfTables() == before) << c.name;
    }
    // At the minimum epoch itself the edit is taken.
    EXPECT_EQ(outcomeOf([&] { store().apply(putEdit(live, "x", root_)); }), "ok");
}

// A row's writers change two tables in two statements: outside a write
// transaction each statement would commit on its own, and a program killed
// between them would leave the pending mark and the snapshot apart (the
// next opening then refuses the replica). They write nothing there.
TEST_F(ReplicaLocalEdits, RowWritersOutsideAWriteTransactionWriteNothing)
{
    const QString held = editsUUID(10);
    putServerCopy(held, serverRecordFor(replicaScope(), held, "server", 1, 1, root_));
    store().apply(putEdit(held, "pending", root_));
    // These bytes serve below wherever a writer wants a blob. What they contain does not matter,
    // since the calls must fail before anything is stored.
    const QByteArray snapshot = *store().objectRow(VaultObjectKind::taskReceipt, held)->snapshot;
    // Only one object exists at this point, so the query needs no condition.
    const std::int64_t recordRow = integer("SELECT record_row FROM replica_objects");

    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"an edit of a new object", [&] { store().saveLocalEdit(putEdit(editsUUID(11), "x", root_)); }},
        {"an edit of a held object", [&] { store().saveLocalEdit(putEdit(held, "x", root_)); }},
        {"a new row", [&] {
             store().insertObjectRow(VaultObjectKind::taskReceipt, editsUUID(12), ObjectRow{1, snapshot, false, 0, {}});
         }},
        {"a server copy", [&] { store().writeServerCopy(VaultObjectKind::taskReceipt, held, 2, snapshot, false, true); }},
        {"a local edit dropped", [&] {
             store().writeLocalEdit(VaultObjectKind::taskReceipt, held, std::nullopt, std::nullopt);
         }},
        {"a snapshot by key", [&] { store().replaceLocalSnapshot(VaultObjectKind::taskReceipt, held, snapshot); }},
        {"a snapshot by records row", [&] { store().replaceLocalSnapshot(recordRow, snapshot); }},
    };
    const QString before = snapshotOfTables();
    for (const Case& c : cases) {
        // "other error" means an exception outside the named families: the refusal is not reported
        // as a corrupt replica or a stopped lease.
        EXPECT_EQ(outcomeOf(c.write), "other error") << c.name;
        EXPECT_TRUE(snapshotOfTables() == before) << c.name;
    }
    // Inside one they write.
    EXPECT_EQ(outcomeOf([&] { store().inTransaction([&] { store().saveLocalEdit(putEdit(held, "x", root_)); }); }),
              "ok");
    // The pending edit had version 1 and this one has 2, so the refused calls before it used up no
    // version.
    EXPECT_EQ(storedSnapshot(held).localVersion, 2);
}

TEST_F(ReplicaLocalEdits, OutboxRowOfTheWrongShapeIsCorrupt)
{
    // An outbox row exists only after these steps: an edit, the mark that the server lacks the
    // object, and the preparation, which is asserted because the UPDATE below would otherwise
    // change no row and the test would prove nothing.
    const QString id = editsUUID(8);
    store().apply(putEdit(id, "one", root_));
    store().markRemoteMissing(VaultObjectKind::taskReceipt, id);
    ASSERT_TRUE(store().prepareMutation(VaultObjectKind::taskReceipt, id, root_).has_value());
    // The cast keeps the bytes and changes only the storage type, so the refusal must come from
    // the check of the type.
    sql("UPDATE replica_outbox SET body=CAST(body AS TEXT)");
    const QString before = snapshotOfTables();
    // The new edit has to look at the outbox row to find its causal base, which is where the wrong
    // type comes to light.
    EXPECT_EQ(outcomeOf([&] { store().apply(putEdit(id, "two", root_)); }), "CloudReplicaError.corrupt");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaLocalEdits, AfterTheLeaseIsReleasedNothingChanges)
{
    const QString id = editsUUID(9);
    store().apply(putEdit(id, "one", root_));
    const QString before = snapshotOfTables();
    // The fixture and the store hold the same lease, so this stops the store while it is still
    // open. The fixture's own connection does not depend on the lease and can still take the dump
    // below.
    lease()->release();
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(outcomeOf([&] { store().apply(putEdit(id, "two", root_)); }), "CloudReplicaError.stopped");
    // Reading is refused as well as writing, even though the payload and its key are both at hand.
    EXPECT_EQ(outcomeOf([&] { store().currentPayload(VaultObjectKind::taskReceipt, id, roots); }),
              "CloudReplicaError.stopped");
    EXPECT_TRUE(snapshotOfTables() == before);
}

TEST_F(ReplicaLocalEdits, CurrentPayloadReads)
{
    const QString mine = editsUUID(10);
    const QString server = editsUUID(11);
    const QString old = editsUUID(12);
    const QString misplaced = editsUUID(13);
    const QString deletedRow = editsUUID(14);
    const QString recordless = editsUUID(15);
    store().apply(putEdit(mine, "mine", root_));
    putServerCopy(server, serverRecordFor(replicaScope(), server, "server", 2, 2, root_));
    const VaultRootKey epoch4(4);
    putServerCopy(old, serverRecordFor(replicaScope(), old, "old", 1, 3, root_));
    // Another object's record under this id.
    putServerCopy(misplaced, serverRecordFor(replicaScope(), server, "server", 2, 2, root_));
    // The row's revision equals that of the foreign record, which leaves the object id as the only
    // disagreement.
    sql("UPDATE replica_objects SET server_revision=2 WHERE id='" + misplaced.toStdString() + "'");
    // A deletion known from the server, and below it an object with revision 0: neither has a
    // record. Both must read as "no payload" and not as an error.
    sql("INSERT INTO replica_objects(kind,id,server_revision,server_deleted) VALUES('taskReceipt','"
        + deletedRow.toStdString() + "',3,1)");
    sql("INSERT INTO replica_objects(kind,id,server_revision) VALUES('taskReceipt','" + recordless.toStdString()
        + "',0)");

    // One set can open everything here; the other holds epoch 4 alone, while all records and edits
    // of this test are sealed under epoch 3.
    VaultRootKeys both;
    both.push_back(root_.duplicate());
    both.push_back(epoch4.duplicate());
    VaultRootKeys onlyEpoch4;
    onlyEpoch4.push_back(epoch4.duplicate());

    struct Case {
        const char* name;
        QString id;
        const VaultRootKeys* roots;
        std::string expected; // a summary, or an outcome
    };
    const std::vector<Case> cases = {
        {"pending edit", mine, &both, "mine"},
        {"pending edit, upper-case id", mine.toUpper(), &both, "mine"},
        {"server copy", server, &both, "server"},
        {"unknown object", editsUUID(16), &both, "<none>"},
        {"server deletion", deletedRow, &both, "<none>"},
        {"no server record", recordless, &both, "<none>"},
        {"not a UUID", QStringLiteral("receipt-10"), &both, "CloudReplicaError.corrupt"},
        {"server copy of epoch 3, only epoch 4 held", old, &onlyEpoch4, "CloudReplicaError.missingRoot"},
        {"edit of epoch 3, only epoch 4 held", mine, &onlyEpoch4, "CloudReplicaError.missingRoot"},
        {"another object's record", misplaced, &both, "CloudError.invalidResponse"},
    };
    for (const Case& c : cases) {
        std::string summary;
        const std::string outcome = outcomeOf(
            [&] { summary = summaryOf(store().currentPayload(VaultObjectKind::taskReceipt, c.id, *c.roots)); });
        // The summary is meaningful only when the call returned. Otherwise it is still empty and
        // the name of the error takes its place.
        EXPECT_EQ(outcome == "ok" ? summary : outcome, c.expected) << c.name;
    }

    // A stored snapshot whose local version is not the row's.
    sql("UPDATE replica_objects SET local_version=2 WHERE id='" + mine.toStdString() + "'");
    // The row now says version 2 while the snapshot inside it still says 1. The two are compared
    // before a payload is handed out.
    EXPECT_EQ(outcomeOf([&] { store().currentPayload(VaultObjectKind::taskReceipt, mine, both); }),
              "CloudReplicaError.corrupt");
}

TEST_F(ReplicaLocalEdits, ServerRecordOfAnotherVaultIsInvalid)
{
    // The same root key is used for both vaults, so a missing key cannot be the reason for the
    // refusal.
    const QString id = editsUUID(17);
    // Sealed for a scope of another vault: its envelope names that vault.
    putServerCopy(id, serverRecordFor(replicaScope(1), id, "elsewhere", 1, 1, root_));
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    EXPECT_EQ(outcomeOf([&] { store().currentPayload(VaultObjectKind::taskReceipt, id, roots); }),
              "CloudError.invalidResponse");
}

// "<prefix><n>", put together one piece after the other (GCC 12 at -O3
// misreads literal + std::string as an overlapping copy).
std::string numbered(const char* prefix, int n)
{
    std::string text(prefix);
    text.append(std::to_string(n));
    return text;
}

// Many objects opened at once give, slot by slot and in order, what one
// currentPayload after the other gives: payloads, nothing, and each
// object's own error, the first failing one included.
TEST_F(ReplicaLocalEdits, PayloadsOpenedTogetherMatchOneReadAfterTheOther)
{
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    const VaultRootKey stranger{9};
    std::vector<std::pair<VaultObjectKind, QString>> objects;
    // The forty objects take turns in five kinds of state, chosen by n % 5. Object n lands in slot
    // n - 1, which is how the numbers further down are to be read: slot 3 is object 4, sealed
    // under a key of epoch 9 that is not among the roots.
    for (int n = 1; n <= 40; ++n) {
        const QString id = editsUUID(n);
        switch (n % 5) {
        case 0: putServerCopy(id, serverRecordFor(replicaScope(), id, numbered("server ", n), 2, n, root_)); break;
        case 1: store().apply(putEdit(id, numbered("edit ", n), root_)); break;
        case 2: putServerCopy(id, serverRecordFor(replicaScope(), id, "later", 2, n, root_));
                store().apply(deleteEdit(id, root_));
                break;
        case 3: break; // unknown
        case 4: putServerCopy(id, serverRecordFor(replicaScope(), id, "foreign", 2, n, stranger)); break;
        }
        // One id is passed in upper case, so the lookup of many objects has to normalise ids just
        // as the single one does. Object 7 is a pending deletion.
        objects.emplace_back(VaultObjectKind::taskReceipt, n == 7 ? id.toUpper() : id);
    }
    // A record that is not a record, and an object of another kind.
    sql(test::updateRecordsSQL("id='" + editsUUID(10).toStdString() + "'", "server_record=X'7B7D'"));
    // A record stored as text, and one that is empty.
    sql(test::updateRecordsSQL("id='" + editsUUID(15).toStdString() + "'", "server_record=CAST(server_record AS TEXT)"));
    sql(test::updateRecordsSQL("id='" + editsUUID(20).toStdString() + "'", "server_record=X''"));
    // The same id as an existing receipt but another kind: kind and id together form the key, so
    // this must not find the receipt. It is the last of 41 objects, at index 40.
    objects.emplace_back(VaultObjectKind::connection, editsUUID(5));

    // The single read is the yardstick; the call for many objects is compared with it below.
    auto one = [&](const std::pair<VaultObjectKind, QString>& object) {
        std::string summary;
        const std::string outcome =
            outcomeOf([&] { summary = summaryOf(store().currentPayload(object.first, object.second, roots)); });
        return outcome == "ok" ? summary : outcome;
    };
    // Errors are kept in the slots and come out of take(), so each slot is measured alone and one
    // failure does not hide the others. The call itself stands outside outcomeOf: an exception
    // from it would fail the test.
    auto together = [&](const std::vector<std::pair<VaultObjectKind, QString>>& asked,
                        const std::vector<std::pair<VaultObjectKind, QString>>& ahead = {}) {
        std::vector<std::string> got;
        for (SQLiteCloudReplicaStore::OpenedPayload& slot : store().currentPayloads(asked, roots, {}, ahead)) {
            std::string summary;
            const std::string outcome = outcomeOf([&] { summary = summaryOf(slot.take()); });
            got.push_back(outcome == "ok" ? summary : outcome);
        }
        return got;
    };
    std::vector<std::string> expected;
    for (const auto& object : objects)
        expected.push_back(one(object));
    // Fixed values for the slots that matter most. Without them, both ways of reading could be
    // wrong in the same manner and still match.
    EXPECT_EQ(expected[0], "edit 1");
    EXPECT_EQ(expected[3], "CloudReplicaError.missingRoot");
    EXPECT_EQ(expected[9], "DecodingError") << "the test means a record that does not decode";
    EXPECT_EQ(expected[14], "<none>") << "a record that is no BLOB counts as none";
    EXPECT_NE(expected[19], "<none>") << "an empty record is read, and refused";
    // The same request is repeated on unchanged rows, so an answer may not depend on what an
    // earlier call left behind.
    for (int round = 0; round < 5; ++round)
        EXPECT_EQ(together(objects), expected);

    // In key order, as a listing asks, the rows' small columns are read in
    // one walk: the same answers, whether every row between is asked for
    // or not, and a bad id still cuts the rest.
    std::vector<std::size_t> order(objects.size());
    for (std::size_t index = 0; index < order.size(); ++index)
        order[index] = index;
    // Builds the text "kind/id" for sorting. The id is lowered because one of them was given in
    // upper case and would otherwise be sorted apart from its row.
    const auto keyOf = [&](std::size_t index) -> QString {
        return QString::fromLatin1(rawValue(objects[index].first).data()) + u'/' + objects[index].second.toLower();
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keyOf(a) < keyOf(b); });
    ASSERT_EQ(order.front(), objects.size() - 1) << "the connection sorts first";
    // With 41 objects, step 1 asks for every one, step 3 for 14 with gaps between them, and step
    // 40 for just the first and the last.
    for (const std::size_t step : {std::size_t(1), std::size_t(3), order.size() - 1}) {
        SCOPED_TRACE(step);
        std::vector<std::pair<VaultObjectKind, QString>> asked;
        std::vector<std::string> answers;
        for (std::size_t at = 0; at < order.size(); at += step) {
            asked.push_back(objects[order[at]]);
            answers.push_back(expected[order[at]]);
        }
        EXPECT_EQ(together(asked), answers);
        // Page after page, each naming the next to be read ahead: the same
        // answers slot by slot, whether a row was read ahead or not.
        for (const std::size_t page : {std::size_t(4), std::size_t(7)}) {
            SCOPED_TRACE(page);
            std::vector<std::string> paged;
            for (std::size_t at = 0; at < asked.size(); at += page) {
                // With page 4 and 14 objects, the call at 4 asks for slots 4 to 7 and names 8 to
                // 11 for reading ahead. The last one, at 12, asks for two and names none. Every
                // end is clamped to the size, so no iterator runs past it.
                const auto from = asked.begin() + std::ptrdiff_t(at);
                const auto to = asked.begin() + std::ptrdiff_t(std::min(asked.size(), at + page));
                const auto aheadTo = asked.begin() + std::ptrdiff_t(std::min(asked.size(), at + 2 * page));
                const std::vector<std::string> got =
                    together(std::vector(from, to), std::vector(to, aheadTo));
                // After every second page the read-ahead is run to its end; after the others it is
                // left as it stands. The next page therefore meets both rows that were read ahead
                // and rows that may not have been.
                if (at / page % 2 == 0)
                    while (store().continueReadAhead({})) {
                    }
                paged.insert(paged.end(), got.begin(), got.end());
            }
            EXPECT_EQ(paged, answers);
        }
        // The list of two that step 40 gives is too short to have a slot 4.
        if (asked.size() > 4) {
            asked[4].second = QStringLiteral("not-a-uuid");
            // Cutting to 4 first matters: resize() fills only the slots it adds, so the first four
            // answers stay and all later ones become the error.
            answers.resize(4);
            answers.resize(asked.size(), "CloudReplicaError.corrupt");
            EXPECT_EQ(together(asked), answers);
        }
    }

    // An id that is no UUID fails its slot and every later one; nothing
    // after it is read.
    std::vector<std::pair<VaultObjectKind, QString>> broken = objects;
    broken[20].second = QStringLiteral("not-a-uuid");
    // Slots 0 to 19 keep their answers, their own errors included; from slot 20 on each slot
    // carries the error of the bad id.
    std::vector<std::string> cut(expected.begin(), expected.begin() + 20);
    cut.resize(broken.size(), "CloudReplicaError.corrupt");
    EXPECT_EQ(together(broken), cut);

    EXPECT_TRUE(store().currentPayloads({}, roots).empty());
    lease()->release();
    // A released lease is reported in each slot, and the number of slots still matches the number
    // of objects asked for.
    EXPECT_EQ(together({objects[0], objects[1]}),
              (std::vector<std::string>{"CloudReplicaError.stopped", "CloudReplicaError.stopped"}));
}

// Rows read ahead for a later call serve it only while the replica is as
// it was when they were read: a change behind the store's back, a write of
// its own and a statement outside any transaction each make the later call
// read the rows anew, and a released lease stops it.
TEST_F(ReplicaLocalEdits, RowsReadAheadServeOnlyAnUnchangedReplica)
{
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    std::vector<std::pair<VaultObjectKind, QString>> first, later;
    // Objects 1 and 2 are asked for at once; 3 to 6 are only named for the later call.
    for (int n = 1; n <= 6; ++n)
        (n <= 2 ? first : later).emplace_back(VaultObjectKind::taskReceipt, editsUUID(n));
    const std::string fifth = editsUUID(5).toStdString();
    struct Change {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> expected;
    };
    // Each change names the four answers the later call must give for objects 3 to 6. The first
    // one changes nothing and is the baseline. The release of the lease has to come last, because
    // all changes share one store, which stays stopped afterwards.
    const std::vector<Change> changes{
        {"nothing", [] {}, {"s3", "s4", "s5", "s6"}},
        {"a record replaced behind the store's back",
         [&] { putServerCopy(editsUUID(4), serverRecordFor(replicaScope(), editsUUID(4), "other", 3, 9, root_)); },
         {"s3", "other", "s5", "s6"}},
        {"a row deleted behind the store's back", [&] { sql("DELETE FROM replica_objects WHERE id='" + fifth + "'"); },
         {"s3", "s4", "<none>", "s6"}},
        {"a local edit", [&] { store().apply(putEdit(editsUUID(3), "edit", root_)); }, {"edit", "s4", "s5", "s6"}},
        {"a statement of the store's own outside a transaction",
         [&] {
             // Runs on the store's own connection, so a check that looked only for changes made by
             // other connections would miss it.
             store().connection().run("UPDATE replica_records SET server_record=X'7B7D' WHERE record_row="
                                      "(SELECT record_row FROM replica_objects WHERE id=?)",
                                      {editsUUID(6)});
         },
         {"s3", "s4", "s5", "DecodingError"}},
        {"the lease released", [&] { lease()->release(); },
         {"CloudReplicaError.stopped", "CloudReplicaError.stopped", "CloudReplicaError.stopped",
          "CloudReplicaError.stopped"}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Puts every round back to six server copies, whatever the change before it did to the
        // rows.
        sql("DELETE FROM replica_objects");
        for (int n = 1; n <= 6; ++n)
            putServerCopy(editsUUID(n), serverRecordFor(replicaScope(), editsUUID(n), numbered("s", n), 2, n, root_));
        std::vector<std::string> got;
        for (SQLiteCloudReplicaStore::OpenedPayload& slot : store().currentPayloads(first, roots, {}, later))
            got.push_back(summaryOf(slot.take()));
        EXPECT_EQ(got, (std::vector<std::string>{"s1", "s2"}));
        // Finishes the read-ahead before the change is made. Otherwise rows still waiting would be
        // read after it and would show the new state without any check.
        while (store().continueReadAhead({})) {
        }
        EXPECT_FALSE(store().hasPendingReadAhead());
        change.make();
        got.clear();
        // Asks for exactly the objects that were read ahead. Had the stored rows been used despite
        // the change, the old "s" summaries would appear here.
        for (SQLiteCloudReplicaStore::OpenedPayload& slot : store().currentPayloads(later, roots)) {
            std::string summary;
            const std::string outcome = outcomeOf([&] { summary = summaryOf(slot.take()); });
            got.push_back(outcome == "ok" ? summary : outcome);
        }
        EXPECT_EQ(got, change.expected);
    }
}

// The step after each opening runs once for every opened object (none for
// a failed one); what it
// throws becomes that object's error, and a payload it empties stays empty.
TEST_F(ReplicaLocalEdits, TheStepAfterEachOpeningOwnsItsSlot)
{
    VaultRootKeys roots;
    roots.push_back(root_.duplicate());
    std::vector<std::pair<VaultObjectKind, QString>> objects;
    for (int n = 1; n <= 24; ++n) {
        putServerCopy(editsUUID(n), serverRecordFor(replicaScope(), editsUUID(n), numbered("s", n), 2, n, root_));
        objects.emplace_back(VaultObjectKind::taskReceipt, editsUUID(n));
    }
    // Object 4, in slot 3, gets a record that does not decode, so it never reaches the step.
    sql(test::updateRecordsSQL("id='" + editsUUID(4).toStdString() + "'", "server_record=X'7B7D'"));
    std::mutex mutex;
    std::vector<std::size_t> seen;
    // The lock guards only the list of seen slots and is given up before the step throws or
    // empties anything, so the step may run on several threads. Slot 6 is noted before it throws
    // and therefore counts as visited.
    auto step = [&](std::size_t index, std::optional<VaultPayload>& payload) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(index);
        }
        if (index == 6)
            throw CloudError::invalidResponse();
        if (index == 8)
            payload.reset();
    };
    std::vector<SQLiteCloudReplicaStore::OpenedPayload> slots = store().currentPayloads(objects, roots, step);
    // Nothing fixes the order in which objects are opened, so the slots are sorted before they are
    // compared. A slot visited twice would still show, as a duplicate.
    std::sort(seen.begin(), seen.end());
    std::vector<std::size_t> opened;
    for (std::size_t n = 0; n < objects.size(); ++n)
        if (n != 3)
            opened.push_back(n);
    EXPECT_EQ(seen, opened);
    ASSERT_EQ(slots.size(), objects.size());
    EXPECT_EQ(outcomeOf([&] { slots[3].take(); }), "DecodingError");
    EXPECT_EQ(outcomeOf([&] { slots[6].take(); }), "CloudError.invalidResponse");
    // The payload had been opened when the step threw, and yet it is not left in the slot beside
    // the error.
    EXPECT_FALSE(slots[6].payload);
    // An emptied payload is no error: the slot reads like an object without one. The last slot,
    // 23, holds object 24 and shows that the slots after the failed ones are unharmed.
    EXPECT_EQ(summaryOf(slots[8].take()), "<none>");
    EXPECT_EQ(summaryOf(slots[23].take()), "s24");
}

} // namespace
} // namespace tw::test
