// Re-keying a real replica in a private temporary folder from key epoch 2
// to epoch 3: server copies re-encrypted through the re-key outbox and
// adopted on the service's receipt, local snapshots sealed again, an upload
// refused for its old epoch turned back into a local edit, and the
// migration checkpoint.

#include "cloud/CloudError.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/StrictJson.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tw {
namespace {

// The fixture builds a fresh SQLite replica with root keys of epochs 2 and 3; its helpers plant
// server copies and save local edits under a chosen epoch. Tests then take the store through
// re-keying: rekeyMutation queues a re-encrypted copy, commitRekeyedMutation or adoptRekeyedRecord
// puts it in place, resealLocalSnapshots moves the pending edits, and migrationCheckpoint raises
// the minimum epoch once nothing older is left. Results are read with plain SQL, so the stored
// bytes themselves are compared. The store's steps depend on the lease, and releasing it stops
// them.
const QString objectA = QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100");
// The ids sort A, B, C by their first digits (0f, 1f, 2f). The paging test and the tests that
// reseal several objects in one pass rely on that order.
const QString objectB = QStringLiteral("1f1e1d1c-1b1a-4918-8716-151413121110");
const QString objectC = QStringLiteral("2f2e2d2c-2b2a-4928-8726-252423222120");
const QString committedAt = QStringLiteral("2026-12-28T09:42:00Z");
constexpr VaultObjectKind prefs = VaultObjectKind::preferences;

// Turns a call into one text, "ok" or the error's type and case, which a table row can hold. The
// particular types are caught before std::exception because the first matching clause wins, and a
// general clause placed first would hide the case names of errors derived from it.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const VaultError& error) {
        return std::string("VaultError.") + error.caseName();
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// The appearance is the only part that varies for a given id, so "dark" and "light" tell a server
// copy from a local edit wherever contents are compared.
VaultPayload preferences(const QString& id, const char* appearance = "dark")
{
    return VaultPayload::validating(
        QStringLiteral(R"({"appearance":"%1","id":"%2","language":"zh-Hans"})").arg(QLatin1String(appearance), id).toUtf8(),
        prefs);
}

QString freshUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

class ReplicaRekeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scope has to be set before reopen(), which hands it to both the lease and the store.
        scope = VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"), QStringLiteral("user-7f3a"),
                                      QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                      QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
        roots.emplace_back(2);
        roots.emplace_back(3);
        reopen();
    }

    // A new empty replica in a folder of its own, with a lease of its own.
    void reopen()
    {
        // The order matters: the store is closed first, because assigning dir destroys the
        // previous QTemporaryDir and deletes its folder, database included.
        store.reset();
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        // A lease released by earlier work on the fixture must not stop the new store, so each
        // replica gets its own.
        lease = std::make_shared<CloudReplicaLease>(scope);
        store = std::make_unique<SQLiteCloudReplicaStore>(scope, dir->path(), lease);
    }

    // The reference points into roots, so it is meant for use within one call and not to be held
    // while further keys are added.
    const VaultRootKey& root(std::uint64_t epoch) const
    {
        for (const VaultRootKey& key : roots)
            if (key.keyEpoch() == epoch)
                return key;
        // An unknown epoch is a mistake in the test itself. Inside outcome() it shows as "other:
        // no such test root", which matches no expected text.
        throw std::logic_error("no such test root");
    }
    // A key set without the other epochs, for cases in which the old root is not held. The key is
    // duplicated, so roots keeps its own.
    VaultRootKeys onlyRoot(std::uint64_t epoch) const
    {
        VaultRootKeys keys;
        keys.push_back(root(epoch).duplicate());
        return keys;
    }

    // The service's copy of a preferences object, sealed under `epoch`.
    CloudVaultRecord serverCopy(const QString& id, std::uint64_t revision, std::uint64_t epoch, std::int64_t cursor,
                                const char* appearance = "dark") const
    {
        // The context and the receipt get the same id, epoch and revision, so that the record
        // agrees with itself. The fresh UUID makes each call's record different, even for the same
        // content.
        const VaultSealContext context = VaultSealContext::make(scope, prefs, id, epoch, revision, freshUUID());
        VaultEnvelope envelope = VaultCrypto::sealPayload(preferences(id, appearance), context, root(epoch));
        CloudVaultReceipt receipt{prefs, id, revision, epoch, cursor, committedAt, std::nullopt};
        return CloudVaultRecord::make(std::move(receipt), std::move(envelope));
    }

    void storeServerCopy(const CloudVaultRecord& record)
    {
        constexpr VaultObjectKind kind = VaultObjectKind::preferences;
        const QString& id = record.receipt().id;
        store->inTransaction([&] {
            // Writes the row directly, as an update when the object is already known and as an
            // insert otherwise. An update keeps the deleted flag, and a pending local edit on the
            // object is not passed in here, so tests can change the server copy on its own.
            if (const auto held = store->objectState(kind, id))
                store->writeServerCopy(kind, id, record.receipt().revision, record.storageEncoding(), held->deleted);
            else
                store->insertObjectRow(kind, id, {record.receipt().revision, record.storageEncoding(), false, 0,
                                                  std::nullopt});
        });
    }

    // A local edit saved through the store, sealed under `epoch`.
    void saveEdit(const QString& id, std::uint64_t epoch, const char* appearance = "light")
    {
        // The default "light" differs from the "dark" of serverCopy, so an edit saved with
        // defaults is a real change of content.
        store->apply(CloudLocalEdit::put(preferences(id, appearance), root(epoch).duplicate()));
    }

    // Returns the first column of the first row. No row gives empty bytes, while NULL or text
    // gives "<not a blob>", so a test can tell a queue entry that is gone from a column that holds
    // no bytes.
    QByteArray column(const char* sql, const QString& id)
    {
        const auto rows = store->connection().query(sql, {id});
        if (rows.empty())
            return {};
        const QByteArray* bytes = std::get_if<QByteArray>(&rows.front()[0]);
        return bytes ? *bytes : QByteArray("<not a blob>");
    }
    QByteArray rekeyBody(const QString& id)
    {
        return column("SELECT body FROM replica_rekey_outbox WHERE kind='preferences' AND id=?", id);
    }
    QByteArray serverRecordBytes(const QString& id)
    {
        return column("SELECT server_record FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE kind='preferences' AND id=?", id);
    }
    QByteArray snapshotBytes(const QString& id)
    {
        return column("SELECT local_snapshot FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE kind='preferences' AND id=?", id);
    }
    std::int64_t count(const char* table)
    {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text; the
        // callers pass literals.
        const auto rows = store->connection().query((std::string("SELECT count(*) FROM ") + table).c_str());
        return std::get<std::int64_t>(rows.front()[0]);
    }
    std::uint64_t minimumEpoch()
    {
        return store->underLease([&] { return store->minimumEpoch(); });
    }

    // The service's receipt of a re-encrypted upload.
    static CloudVaultReceipt receiptFor(const CloudPreparedMutation& mutation, std::int64_t cursor)
    {
        // The receipt an accepted upload earns: one revision above the one it expected, for
        // example 6 for an upload made on 5, under the upload's own epoch and without a deletion
        // time.
        return CloudVaultReceipt{mutation.kind(),     mutation.id(), mutation.expectedRevision() + 1,
                                 mutation.keyEpoch(), cursor,        committedAt,
                                 std::nullopt};
    }

    // Members are destroyed in reverse order, so the store closes its database before this folder
    // is removed. Declaring dir after store would turn that round.
    std::unique_ptr<QTemporaryDir> dir;
    VaultScope scope;
    std::shared_ptr<CloudReplicaLease> lease;
    std::unique_ptr<SQLiteCloudReplicaStore> store;
    VaultRootKeys roots;
};

TEST_F(ReplicaRekeyTest, ReencryptsAServerCopyOnceAndSendsTheQueuedUploadAgain)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));

    const std::optional<CloudPreparedMutation> first = store->rekeyMutation(prefs, objectA, roots, root(3));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->method(), QStringLiteral("PUT"));
    EXPECT_EQ(first->keyEpoch(), 3u);
    // The upload is conditional on revision 5 while the envelope inside is already sealed as
    // revision 6, the one it becomes when the service accepts it.
    EXPECT_EQ(first->expectedRevision(), 5u);
    const VaultMutation put = VaultMutation::decodeStrict(first->body());
    EXPECT_EQ(put.envelope().revision(), 6u);
    // Opening under root 3 gives the same content as before: re-keying changes the key and the
    // revision, not the object.
    EXPECT_EQ(VaultCrypto::openPayload(put.envelope(), root(3), scope).canonicalJSON(),
              preferences(objectA).canonicalJSON());
    EXPECT_EQ(rekeyBody(objectA), first->body());

    // The second call hands out the queued upload unchanged (the service
    // may already hold it) and queues nothing new.
    const std::optional<CloudPreparedMutation> second = store->rekeyMutation(prefs, objectA, roots, root(3));
    ASSERT_TRUE(second.has_value());
    // Making the upload again would give another body, so equality shows that this one was read
    // back from the queue.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(count("replica_rekey_outbox"), 1);
    EXPECT_EQ(rekeyBody(objectA), first->body());
    EXPECT_EQ(store->rekeyOutboxPage(std::nullopt, 100), std::vector<CloudPreparedMutation>{*first});
}

TEST_F(ReplicaRekeyTest, RekeyMutationCases)
{
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool oldRootHeld;
        std::string expected; // "none", "mutation" or the error
    };
    // "none" rows need no work: the copy is already under epoch 3, or there is no server copy to
    // re-encrypt. In the last row an ordinary upload for the same object is already prepared on
    // revision 4; a re-keyed upload would claim the same next revision, so it is refused as a
    // conflict.
    const std::vector<Case> cases = {
        {"already under the current epoch", [&] { storeServerCopy(serverCopy(objectA, 4, 3, 1)); }, true, "none"},
        {"no row", [] {}, true, "none"},
        {"server never held it", [&] { store->markRemoteMissing(prefs, objectA); }, true, "none"},
        {"old epoch without its root", [&] { storeServerCopy(serverCopy(objectA, 4, 2, 1)); }, false,
         "CloudReplicaError.missingRoot"},
        {"prepared outbox upload",
         [&] {
             storeServerCopy(serverCopy(objectA, 4, 2, 1));
             saveEdit(objectA, 2);
             ASSERT_TRUE(store->prepareMutation(prefs, objectA, root(2)).has_value());
         },
         true, "CloudReplicaError.conflict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty replica, and only then does its setUp plant what the row
        // needs.
        reopen();
        c.setUp();
        bool made = false;
        VaultRootKeys keys = onlyRoot(3);
        if (c.oldRootHeld)
            keys.push_back(root(2).duplicate());
        std::string result = outcome([&] { made = store->rekeyMutation(prefs, objectA, keys, root(3)).has_value(); });
        // outcome() reports only exceptions, so a call that returned is split further by whether
        // it gave an upload.
        if (result == "ok")
            result = made ? "mutation" : "none";
        EXPECT_EQ(result, c.expected);
        // Holds for the refused rows too: an error must not leave a half-made entry in the queue.
        EXPECT_EQ(count("replica_rekey_outbox"), 0);
    }
}

TEST_F(ReplicaRekeyTest, CommitAdoptsTheReencryptedCopyAndMovesAPendingEditOntoIt)
{
    const CloudVaultRecord old = serverCopy(objectA, 5, 2, 10);
    storeServerCopy(old);
    saveEdit(objectA, 3); // made on revision 5, already under the new key
    const CloudLocalSnapshot before = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    ASSERT_EQ(before.causalBase, std::optional<std::uint64_t>(5));

    const CloudPreparedMutation mutation = *store->rekeyMutation(prefs, objectA, roots, root(3));
    const CloudVaultReceipt receipt = receiptFor(mutation, 11);
    store->commitRekeyedMutation(mutation, receipt, roots, root(3));

    EXPECT_EQ(count("replica_rekey_outbox"), 0);
    // The service answers with a receipt only, so the adopted record has to join that receipt with
    // the envelope from the upload's body.
    const CloudVaultRecord adopted = CloudVaultRecord::decode(sjson::parse(serverRecordBytes(objectA)));
    EXPECT_EQ(adopted, CloudVaultRecord::make(receipt, VaultMutation::decodeStrict(mutation.body()).envelope()));
    EXPECT_EQ(store->entry(prefs, objectA)->serverRevision, std::optional<std::uint64_t>(6));

    // The edit was made on revision 5, which the service has now replaced by 6 with the same
    // content. It keeps its local version and moves to base 6; left on 5, its upload would expect
    // a revision the service no longer holds.
    const CloudLocalSnapshot after = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    EXPECT_EQ(after.localVersion, before.localVersion);
    EXPECT_EQ(after.causalBase, std::optional<std::uint64_t>(6));
    EXPECT_EQ(after.keyEpoch, 3u);
    EXPECT_EQ(after.open(scope, prefs, objectA, root(3))->canonicalJSON(),
              preferences(objectA, "light").canonicalJSON());
}

TEST_F(ReplicaRekeyTest, CommitRefusalsLeaveTheQueuedUploadAndTheServerCopy)
{
    struct Case {
        const char* name;
        std::function<void(CloudVaultReceipt&)> editReceipt;
        std::function<void()> meanwhile;
        std::string expected;
    };
    // The receipt starts out correct with revision 6 and each of the first rows spoils one member:
    // adding 1 gives 7, two above the expected 5. In "server copy changed meanwhile" the new copy
    // has the same revision, epoch and cursor, so comparing those numbers would not notice it; the
    // content has to be compared.
    const std::vector<Case> cases = {
        {"revision expected + 2", [](CloudVaultReceipt& r) { r.revision += 1; }, [] {},
         "CloudReplicaError.checkpointRejected"},
        {"another epoch", [](CloudVaultReceipt& r) { r.keyEpoch = 2; }, [] {}, "CloudReplicaError.checkpointRejected"},
        {"a deletion", [](CloudVaultReceipt& r) { r.deletedAt = committedAt; }, [] {},
         "CloudReplicaError.checkpointRejected"},
        {"another object", [](CloudVaultReceipt& r) { r.id = objectB; }, [] {},
         "CloudReplicaError.checkpointRejected"},
        // The replica's copy was replaced by other content before the
        // receipt came back: the re-encrypted copy is no longer the same
        // object and must not overwrite it.
        {"server copy changed meanwhile", [](CloudVaultReceipt&) {},
         [&] { storeServerCopy(serverCopy(objectA, 5, 2, 10, "light")); }, "CloudReplicaError.conflict"},
        // Dropped after a refusal and made again: another body than the one
        // this receipt answers.
        {"queued upload made again", [](CloudVaultReceipt&) {},
         [&] {
             store->inTransaction([&] { store->connection().run("DELETE FROM replica_rekey_outbox"); });
             ASSERT_TRUE(store->rekeyMutation(prefs, objectA, roots, root(3)).has_value());
         },
         "CloudReplicaError.checkpointRejected"},
        {"queued upload gone", [](CloudVaultReceipt&) {},
         [&] { store->inTransaction([&] { store->connection().run("DELETE FROM replica_rekey_outbox"); }); },
         "CloudReplicaError.checkpointRejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one store here, so the previous row's queue entry and objects are removed
        // before the next is set up.
        store->inTransaction([&] {
            store->connection().run("DELETE FROM replica_rekey_outbox");
            store->connection().run("DELETE FROM replica_objects");
        });
        storeServerCopy(serverCopy(objectA, 5, 2, 10));
        const CloudPreparedMutation mutation = *store->rekeyMutation(prefs, objectA, roots, root(3));
        // Runs between queuing the upload and handling its receipt, where a real replica could
        // change while the answer is on its way.
        c.meanwhile();
        // Taken after meanwhile(), so the checks compare with the state the commit found. For
        // "queued upload gone" this is empty and has to stay empty.
        const QByteArray queued = rekeyBody(objectA);
        const QByteArray stored = serverRecordBytes(objectA);
        CloudVaultReceipt receipt = receiptFor(mutation, 11);
        c.editReceipt(receipt);

        EXPECT_EQ(outcome([&] { store->commitRekeyedMutation(mutation, receipt, roots, root(3)); }), c.expected);
        EXPECT_EQ(rekeyBody(objectA), queued);
        EXPECT_EQ(serverRecordBytes(objectA), stored);
    }
}

TEST_F(ReplicaRekeyTest, AdoptionCases)
{
    // Issuer, subject and account are the same and only the vault id differs, the smallest
    // difference that makes another scope. objectC serves here just as a valid UUID.
    const VaultScope otherScope = VaultScope::validated(scope.issuerText, scope.subject, scope.accountID, objectC);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<CloudDownloadedObject(const CloudVaultRecord& incoming)> object;
        bool oldRootHeld;
        std::string expected; // "adopted", "not adopted" or the error
    };
    const auto live = [&](const CloudVaultRecord& incoming) {
        return CloudDownloadedObject{scope, incoming.receipt(), incoming, false};
    };
    const auto storeOld = [&] { storeServerCopy(serverCopy(objectA, 5, 2, 10)); };
    // "not adopted" is a plain false that leaves the replica alone. Without the old root the two
    // contents cannot be compared, so that row cannot be adopted either. Errors are kept for state
    // that contradicts the incoming record: in the last row the stored copy has cursor 20 and the
    // incoming receipt 11, so the receipt would take the object backwards.
    const std::vector<Case> cases = {
        {"same content under a later epoch", storeOld, live, true, "adopted"},
        {"another scope's object", storeOld,
         [&](const CloudVaultRecord& incoming) {
             return CloudDownloadedObject{otherScope, incoming.receipt(), incoming, false};
         },
         true, "not adopted"},
        {"no record", storeOld,
         [&](const CloudVaultRecord& incoming) {
             return CloudDownloadedObject::observedDeletion(incoming.receipt(), scope);
         },
         true, "not adopted"},
        {"object unknown", [] {}, live, true, "not adopted"},
        {"stored copy already under that epoch", [&] { storeServerCopy(serverCopy(objectA, 5, 3, 10)); }, live, true,
         "not adopted"},
        {"old root not held", storeOld, live, false, "not adopted"},
        {"other content", [&] { storeServerCopy(serverCopy(objectA, 5, 2, 10, "light")); }, live, true,
         "not adopted"},
        {"upload prepared",
         [&] {
             storeOld();
             saveEdit(objectA, 3);
             ASSERT_TRUE(store->prepareMutation(prefs, objectA, root(3)).has_value());
         },
         live, true, "not adopted"},
        {"pending edit on another base",
         [&] {
             storeOld();
             // A snapshot on base 4 while the server copy is at revision 5. Such an edit was not
             // made on the content being re-encrypted, so it cannot simply be moved on to revision
             // 6.
             const CloudLocalSnapshot onOther = CloudLocalSnapshot::seal(
                 CloudLocalEdit::put(preferences(objectA, "light"), root(3).duplicate()), scope, 1, 4);
             store->inTransaction(
                 [&] { store->writeLocalEdit(VaultObjectKind::preferences, objectA, 1, onOther.encoded()); });
         },
         live, true, "CloudReplicaError.conflict"},
        {"receipt that does not follow", [&] { storeServerCopy(serverCopy(objectA, 5, 2, 20)); }, live, true,
         "CloudReplicaError.checkpointRejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        c.setUp();
        // Every row gets revision 6 under epoch 3 with the "dark" content; what differs is what
        // the replica already holds, how the record is wrapped and which keys are given.
        const CloudVaultRecord incoming = serverCopy(objectA, 6, 3, 11);
        const CloudDownloadedObject object = c.object(incoming);
        const QByteArray before = serverRecordBytes(objectA);
        VaultRootKeys keys = onlyRoot(3);
        if (c.oldRootHeld)
            keys.push_back(root(2).duplicate());
        bool adopted = false;
        // adoptRekeyedRecord is called inside a transaction of the caller's, so an error it throws
        // passes through inTransaction on its way to outcome().
        std::string result = outcome(
            [&] { store->inTransaction([&] { adopted = store->adoptRekeyedRecord(object, keys, root(3)); }); });
        if (result == "ok")
            result = adopted ? "adopted" : "not adopted";
        EXPECT_EQ(result, c.expected);
        // Adopted means the stored bytes are exactly the incoming record's encoding. In all other
        // rows they stay as they were, which for the unknown object means no row at all.
        EXPECT_EQ(serverRecordBytes(objectA), adopted ? incoming.storageEncoding() : before);
    }
}

TEST_F(ReplicaRekeyTest, RemoveRekeyEntryOnlyDropsTheBodyThatWasSent)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    const CloudPreparedMutation mutation = *store->rekeyMutation(prefs, objectA, roots, root(3));

    // One added space makes it another body. The entry must stay, because a queue entry made again
    // in the meantime has not been answered by what was sent earlier.
    store->inTransaction([&] { store->removeRekeyEntry(prefs, objectA, mutation.body() + " "); });
    EXPECT_EQ(rekeyBody(objectA), mutation.body());

    store->inTransaction([&] { store->removeRekeyEntry(prefs, objectA, mutation.body()); });
    EXPECT_EQ(count("replica_rekey_outbox"), 0);
    EXPECT_TRUE(store->rekeyOutboxPage(std::nullopt, 1).empty());
}

TEST_F(ReplicaRekeyTest, RekeyOutboxPagesInKeyOrder)
{
    // Stored and queued in the order C, A, B, so a page in the order of insertion would not pass
    // for one in key order.
    for (const QString& id : {objectC, objectA, objectB})
        storeServerCopy(serverCopy(id, 1, 2, 1));
    for (const QString& id : {objectC, objectA, objectB})
        ASSERT_TRUE(store->rekeyMutation(prefs, id, roots, root(3)).has_value());

    const auto first = store->rekeyOutboxPage(std::nullopt, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id(), objectA);
    EXPECT_EQ(first[1].id(), objectB);
    // The key given is the last one already seen and is itself left out, so the page after B
    // begins with C.
    const auto rest = store->rekeyOutboxPage(cloudObjectKey(prefs, objectB), 2);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id(), objectC);

    // A page may hold 1 to 100 entries. Both neighbours, 0 and 101, are refused, not rounded to
    // the nearest limit.
    EXPECT_EQ(outcome([&] { store->rekeyOutboxPage(std::nullopt, 0); }), "CloudReplicaError.corrupt");
    EXPECT_EQ(outcome([&] { store->rekeyOutboxPage(std::nullopt, 101); }), "CloudReplicaError.corrupt");
    EXPECT_EQ(store->rekeyOutboxPage(std::nullopt, 100).size(), 3u);
}

TEST_F(ReplicaRekeyTest, ResealingMovesEverySnapshotToTheCurrentEpoch)
{
    // Three different starting points: A is an edit on a server copy, B a deletion without one,
    // and C an edit already under epoch 3.
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    saveEdit(objectA, 2);
    store->apply(CloudLocalEdit::remove(prefs, objectB, root(2).duplicate()));
    saveEdit(objectC, 3);
    const CloudLocalSnapshot oldA = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    const CloudLocalSnapshot oldB = CloudLocalSnapshot::decode(snapshotBytes(objectB));
    const QByteArray currentC = snapshotBytes(objectC);

    store->inTransaction([&] { store->resealLocalSnapshots(root(3), roots); });

    const CloudLocalSnapshot newA = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    EXPECT_EQ(newA.keyEpoch, 3u);
    EXPECT_EQ(newA.localVersion, oldA.localVersion);
    // Resealing changes the key, not the edit's place in history. With another local version or
    // base, the edit would no longer count as the same one.
    EXPECT_EQ(newA.causalBase, oldA.causalBase);
    EXPECT_EQ(newA.open(scope, prefs, objectA, root(3))->canonicalJSON(), preferences(objectA, "light").canonicalJSON());
    const CloudLocalSnapshot newB = CloudLocalSnapshot::decode(snapshotBytes(objectB));
    EXPECT_EQ(newB.keyEpoch, 3u);
    EXPECT_EQ(newB.localVersion, oldB.localVersion);
    EXPECT_EQ(newB.causalBase, oldB.causalBase);
    // A deletion must stay a deletion: it has no payload to reseal, and it still opens to nothing.
    EXPECT_TRUE(newB.isDeletion());
    EXPECT_FALSE(newB.open(scope, prefs, objectB, root(3)).has_value());
    EXPECT_EQ(snapshotBytes(objectC), currentC); // already current: untouched

    // Nothing is left under epoch 2, so a second run changes nothing.
    const QByteArray resealedA = snapshotBytes(objectA);
    // Given root 3 alone, this run would fail with missingRoot if even one snapshot still needed
    // epoch 2.
    store->inTransaction([&] { store->resealLocalSnapshots(root(3), onlyRoot(3)); });
    EXPECT_EQ(snapshotBytes(objectA), resealedA);
}

// A snapshot sealed again is written over in place when it keeps its
// length and rewritten when its epoch grows a digit; both kinds in one pass,
// in key order, leave every row pending, its other columns as they were and
// the database whole.
TEST_F(ReplicaRekeyTest, ResealingInPlaceAndWithANewLength)
{
    roots.emplace_back(9);
    roots.emplace_back(10);
    roots.emplace_back(11);
    // Only B gets a server copy, so one of the rows has a record column beside the snapshot that
    // the reseal could disturb.
    storeServerCopy(serverCopy(objectB, 4, 10, 10));
    saveEdit(objectA, 9, "light");  // 9 -> 11: one digit longer
    saveEdit(objectB, 10, "dark");  // 10 -> 11: the same length
    saveEdit(objectC, 9, "system"); // after an in-place write
    const QByteArray oldB = snapshotBytes(objectB);
    const QByteArray recordB = serverRecordBytes(objectB);

    // The pass takes the rows in key order: A is rewritten with a longer text, B is written over
    // in place, and C is rewritten again.
    store->inTransaction([&] { store->resealLocalSnapshots(root(11), roots); });

    const struct {
        const QString& id;
        const char* appearance;
    } expected[] = {{objectA, "light"}, {objectB, "dark"}, {objectC, "system"}};
    for (const auto& object : expected) {
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(snapshotBytes(object.id));
        EXPECT_EQ(snapshot.keyEpoch, 11u);
        EXPECT_EQ(snapshot.open(scope, prefs, object.id, root(11))->canonicalJSON(),
                  preferences(object.id, object.appearance).canonicalJSON());
    }
    // The same length with different bytes shows that B was really sealed again and still fits the
    // space it had.
    EXPECT_EQ(snapshotBytes(objectB).size(), oldB.size());
    EXPECT_NE(snapshotBytes(objectB), oldB);
    EXPECT_EQ(serverRecordBytes(objectB), recordB);
    const auto pending = store->connection().query(
        "SELECT count(*) FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE local_pending=1 AND local_snapshot IS NOT NULL");
    EXPECT_EQ(std::get<std::int64_t>(pending.front()[0]), 3);
    // SQLite answers this with a single row "ok" when it finds nothing wrong, so both the row
    // count and the text are checked.
    const auto check = store->connection().query("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(std::get<QString>(check.front()[0]), QStringLiteral("ok"));
    EXPECT_EQ(store->status().pendingLocalEdits, 3);
}

// A refusal after snapshots were already written over in place rolls them
// back with the rest of the pass.
TEST_F(ReplicaRekeyTest, ARefusalLaterInThePassUndoesTheInPlaceWrites)
{
    saveEdit(objectA, 2);
    saveEdit(objectB, 2);
    storeServerCopy(serverCopy(objectC, 5, 2, 10));
    // C sorts last, and 2 and 3 have the same number of digits, so A and B have already been
    // written over in place when C is reached.
    saveEdit(objectC, 2);
    const QByteArray snapshotA = snapshotBytes(objectA);
    const QByteArray snapshotB = snapshotBytes(objectB);
    ASSERT_TRUE(store->prepareMutation(prefs, objectC, root(2)).has_value());

    // C's upload is already prepared under epoch 2, which stops the pass. The error leaves
    // inTransaction, and that takes back what was written before it.
    EXPECT_EQ(outcome([&] { store->inTransaction([&] { store->resealLocalSnapshots(root(3), roots); }); }),
              "CloudReplicaError.conflict");
    EXPECT_EQ(snapshotBytes(objectA), snapshotA);
    EXPECT_EQ(snapshotBytes(objectB), snapshotB);
}

TEST_F(ReplicaRekeyTest, ResealingRefusals)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    saveEdit(objectA, 2);
    saveEdit(objectB, 2);
    const QByteArray snapshotB = snapshotBytes(objectB);

    // The snapshots are under epoch 2 and only root 3 is given, so they cannot be opened to be
    // sealed again.
    EXPECT_EQ(outcome([&] { store->inTransaction([&] { store->resealLocalSnapshots(root(3), onlyRoot(3)); }); }),
              "CloudReplicaError.missingRoot");

    // An old snapshot whose upload is already prepared: nothing is sealed
    // again, the other objects' snapshots included.
    ASSERT_TRUE(store->prepareMutation(prefs, objectA, root(2)).has_value());
    EXPECT_EQ(outcome([&] { store->inTransaction([&] { store->resealLocalSnapshots(root(3), roots); }); }),
              "CloudReplicaError.conflict");
    EXPECT_EQ(snapshotBytes(objectB), snapshotB);
}

TEST_F(ReplicaRekeyTest, AnUploadRefusedForItsEpochBecomesALocalEditUnderTheNewKey)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    saveEdit(objectA, 2, "dark");
    const CloudPreparedMutation rejected = *store->prepareMutation(prefs, objectA, root(2));
    // A newer edit saved while the upload was out builds on the revision
    // the upload would have made.
    saveEdit(objectA, 2);
    const CloudLocalSnapshot old = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    ASSERT_EQ(old.causalBase, std::optional<std::uint64_t>(6));

    // Refused when it is not below the current epoch or no longer queued.
    EXPECT_EQ(outcome([&] { store->resealRejectedMutation(rejected, roots, root(2)); }),
              "CloudReplicaError.checkpointRejected");
    const CloudVaultRecord otherRecord = serverCopy(objectB, 1, 2, 1);
    // A well-formed upload of epoch 2 for object B that was never put into the outbox, so being
    // queued is the only condition it fails.
    const CloudPreparedMutation notQueued = CloudPreparedMutation::put(scope, otherRecord.envelope(), 0);
    EXPECT_EQ(outcome([&] { store->resealRejectedMutation(notQueued, roots, root(3)); }),
              "CloudReplicaError.checkpointRejected");
    // Both refusals leave the real upload in the queue, so the proper call below still finds it.
    EXPECT_EQ(count("replica_outbox"), 1);

    store->resealRejectedMutation(rejected, roots, root(3));

    EXPECT_EQ(count("replica_outbox"), 0);
    const CloudLocalSnapshot resealed = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    EXPECT_EQ(resealed.keyEpoch, 3u);
    EXPECT_EQ(resealed.localVersion, old.localVersion);
    // That revision never came: the edit goes back onto the server copy.
    EXPECT_EQ(resealed.causalBase, std::optional<std::uint64_t>(5));
    // Prepared again, now under the new epoch on the same base, with the
    // newest edit.
    const std::optional<CloudPreparedMutation> again = store->prepareMutation(prefs, objectA, root(3));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->keyEpoch(), 3u);
    EXPECT_EQ(again->expectedRevision(), 5u);
    // "light" is the second save's content. The refused upload carried "dark", and sending that
    // again would lose the newer edit.
    EXPECT_EQ(VaultCrypto::openPayload(VaultMutation::decodeStrict(again->body()).envelope(), root(3), scope)
                  .canonicalJSON(),
              preferences(objectA, "light").canonicalJSON());

    // A second refusal report of the same upload finds nothing to do.
    EXPECT_EQ(outcome([&] { store->resealRejectedMutation(rejected, roots, root(3)); }),
              "CloudReplicaError.checkpointRejected");
}

TEST_F(ReplicaRekeyTest, TheCheckpointNeedsEverythingUnderTheCurrentKey)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    storeServerCopy(serverCopy(objectB, 2, 3, 11));

    // An epoch-2 server copy is still stored: the checkpoint at epoch 3
    // fails and the minimum epoch stays.
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(3)); }), "VaultKeyError.authenticationFailed");
    // A new replica starts with minimum epoch 1, and a failed checkpoint must not raise it: that
    // would shut out epoch 2 while data still depends on it.
    EXPECT_EQ(minimumEpoch(), 1u);

    // While its re-encrypted copy is queued: conflict.
    const CloudPreparedMutation mutation = *store->rekeyMutation(prefs, objectA, roots, root(3));
    // The epoch-2 copy is still stored and alone would give authenticationFailed, as above. The
    // conflict shows that the re-key queue is looked at first.
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(3)); }), "CloudReplicaError.conflict");
    EXPECT_EQ(minimumEpoch(), 1u);

    store->commitRekeyedMutation(mutation, receiptFor(mutation, 12), roots, root(3));
    // With all server copies under epoch 3, the one thing left in the way is this local edit
    // sealed under epoch 2.
    saveEdit(objectC, 2);
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(3)); }), "CloudReplicaError.missingRoot");
    store->inTransaction([&] { store->resealLocalSnapshots(root(3), roots); });

    const CloudReplicaMigrationCheckpoint checkpoint = store->migrationCheckpoint(root(3));
    EXPECT_EQ(checkpoint.scope, scope);
    EXPECT_EQ(checkpoint.keyEpoch, 3u);
    // The checkpoint carries the very lease the store was opened with, so it stays tied to this
    // replica.
    EXPECT_EQ(checkpoint.lease, lease);
    EXPECT_EQ(minimumEpoch(), 3u);

    // Afterwards nothing may come in under the old epoch, and no older root
    // makes a checkpoint.
    EXPECT_EQ(outcome([&] { saveEdit(objectA, 2); }), "CloudReplicaError.missingRoot");
    // The stored copies are under epoch 3, which root 2 cannot open, so this call fails on them
    // before the minimum epoch matters.
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(2)); }), "VaultKeyError.authenticationFailed");
    // With no objects left, nothing can fail to open, and the next call is refused purely because
    // epoch 2 is below the minimum of 3.
    store->inTransaction([&] { store->connection().run("DELETE FROM replica_objects"); });
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(2)); }), "CloudReplicaError.checkpointRejected");
    EXPECT_EQ(minimumEpoch(), 3u);
}

TEST_F(ReplicaRekeyTest, AnOutboxUploadUnderAnOlderEpochBlocksTheCheckpoint)
{
    // The server copy is already under epoch 3, so it cannot be what holds the checkpoint back.
    storeServerCopy(serverCopy(objectA, 5, 3, 10));
    saveEdit(objectA, 2);
    const CloudPreparedMutation prepared = *store->prepareMutation(prefs, objectA, root(2));
    // The snapshot alone moved on to epoch 3: the queued upload still
    // needs the old key.
    const CloudLocalSnapshot old = CloudLocalSnapshot::decode(snapshotBytes(objectA));
    // Sealed with the old local version and base, so the snapshot still describes the edit that
    // was prepared and only its key differs.
    const CloudLocalSnapshot current = CloudLocalSnapshot::seal(
        CloudLocalEdit::put(preferences(objectA, "light"), root(3).duplicate()), scope, old.localVersion, old.causalBase);
    store->inTransaction(
        [&] { store->replaceLocalSnapshot(VaultObjectKind::preferences, objectA, current.encoded()); });
    EXPECT_EQ(prepared.keyEpoch(), 2u);
    // The server copy and the snapshot are both under epoch 3 by now, so this error can come only
    // from the queued upload.
    EXPECT_EQ(outcome([&] { store->migrationCheckpoint(root(3)); }), "CloudReplicaError.missingRoot");
    EXPECT_EQ(minimumEpoch(), 1u);
}

TEST_F(ReplicaRekeyTest, EveryStepStopsOnceTheLeaseIsReleased)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    storeServerCopy(serverCopy(objectB, 3, 2, 11));
    saveEdit(objectB, 2);
    // Everything the steps need is made before the release, since the store would refuse to make
    // it afterwards. A has a re-key upload queued and B an ordinary one.
    const CloudPreparedMutation rekeyed = *store->rekeyMutation(prefs, objectA, roots, root(3));
    const CloudPreparedMutation rejected = *store->prepareMutation(prefs, objectB, root(2));
    const QByteArray recordA = serverRecordBytes(objectA);
    const QByteArray snapshotB = snapshotBytes(objectB);

    lease->release();
    // Each step would have work to do or a check to make if the lease were held, yet all must give
    // the same "stopped" and none an error about its own data.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"rekeyOutboxPage", [&] { store->rekeyOutboxPage(std::nullopt, 10); }},
        {"rekeyMutation", [&] { store->rekeyMutation(prefs, objectA, roots, root(3)); }},
        {"commitRekeyedMutation",
         [&] { store->commitRekeyedMutation(rekeyed, receiptFor(rekeyed, 12), roots, root(3)); }},
        {"resealRejectedMutation", [&] { store->resealRejectedMutation(rejected, roots, root(3)); }},
        {"resealLocalSnapshots", [&] { store->inTransaction([&] { store->resealLocalSnapshots(root(3), roots); }); }},
        {"removeRekeyEntry",
         [&] { store->inTransaction([&] { store->removeRekeyEntry(prefs, objectA, rekeyed.body()); }); }},
        {"migrationCheckpoint", [&] { store->migrationCheckpoint(root(3)); }},
    };
    for (const auto& [name, step] : steps)
        EXPECT_EQ(outcome(step), "CloudReplicaError.stopped") << name;

    // Read past the store's own gate: nothing changed.
    EXPECT_EQ(rekeyBody(objectA), rekeyed.body());
    EXPECT_EQ(serverRecordBytes(objectA), recordA);
    EXPECT_EQ(snapshotBytes(objectB), snapshotB);
    EXPECT_EQ(count("replica_outbox"), 1);
}

TEST_F(ReplicaRekeyTest, AReleaseDuringACommitRollsItBack)
{
    storeServerCopy(serverCopy(objectA, 5, 2, 10));
    saveEdit(objectA, 2);
    const QByteArray snapshot = snapshotBytes(objectA);
    const QByteArray record = serverRecordBytes(objectA);

    EXPECT_EQ(outcome([&] {
                  store->inTransaction([&] {
                      store->resealLocalSnapshots(root(3), roots);
                      // Released after the snapshot was written but before the transaction ends. A
                      // lease check made only at the start would let this commit through, so it
                      // must be checked again at the end.
                      lease->release();
                  });
              }),
              "CloudReplicaError.stopped");
    // The resealed snapshot had already been written inside the transaction, so finding the former
    // bytes here shows a rollback and not just a refused start.
    EXPECT_EQ(snapshotBytes(objectA), snapshot);
    EXPECT_EQ(serverRecordBytes(objectA), record);
}

} // namespace
} // namespace tw
