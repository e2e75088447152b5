// The conflict fork of a refused or overtaken local edit on a real store:
// a copy for each reason, the adoption of the service's side without a
// copy, the fork repeated, the refusals that leave every table as it was,
// and the absorption of a downloaded record that the pending edit matches.

#include "cloud/replica/ConflictStoreKit.h"

#include "cloud/CloudError.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tw {
namespace {

using test::ConflictStoreTest;
using test::conversationObjectID;
using test::conversationTitled;
using test::outcomeOf;

// The fork appends this to the title of a forked conversation, so an edit titled "mine" is
// expected in the copy as "mine（冲突副本）".
const std::string zhSuffix = "（冲突副本）";
constexpr VaultObjectKind conversationKind = VaultObjectKind::conversation;

using test::ConflictReplica;

// Adds nothing to the store kit; it only names the suite. The refusal test passes `*this` where a
// ConflictReplica is wanted, so the base has to stay usable as one.
class ConflictFork : public ConflictStoreTest {};

// --- a copy for each reason --------------------------------------------------

struct CopyCase {
    // Shown through SCOPED_TRACE, so a failed expectation inside the shared loop names its case.
    const char* name;
    // Sets the replica up and returns the service's side.
    std::function<CloudConflictRemote(ConflictReplica&)> arrange;
    // The reason is worked out by the fork from the row and the remote side; it is nowhere passed
    // in, so these two fields pin that classification.
    CloudConflictReason reason;
    CloudConflictIntent intent;
    // The original's server copy afterwards.
    const char* revision;
    // Both columns are compared as text, the way conversationColumn returns them: "1" in `deleted`
    // means the original row is now marked deleted by the service.
    const char* deleted;
};

const CopyCase copyCases[] = {
    {"a changed service copy against a local change",
     [](ConflictReplica& t) {
         // The row starts from service revision 1 and the remote side arrives at revision 2, so
         // both sides moved away from the same base. That makes the reason concurrentChange and
         // leaves the original at "2".
         t.applyServerCopy(t.record(conversationTitled("base"), 1));
         t.edit(conversationTitled("mine"));
         // The edit's frozen upload, refused by the service.
         EXPECT_TRUE(t.store->prepareMutation(conversationKind, conversationObjectID(), t.root));
         return CloudConflictRemote::record(t.downloaded(t.record(conversationTitled("theirs"), 2)));
     },
     CloudConflictReason::concurrentChange, CloudConflictIntent::preservedValue, "2", "0"},
    {"an object new here that already exists remotely",
     [](ConflictReplica& t) {
         // No service copy is applied first, so the row has no server revision when the remote
         // record turns up. That missing base is what turns the same pair of titles into
         // idCollision instead of concurrentChange.
         t.edit(conversationTitled("mine"));
         return CloudConflictRemote::record(t.downloaded(t.record(conversationTitled("theirs"), 1)));
     },
     CloudConflictReason::idCollision, CloudConflictIntent::preservedValue, "1", "0"},
    {"a local change of an object the service deleted",
     [](ConflictReplica& t) {
         t.applyServerCopy(t.record(conversationTitled("base"), 1));
         t.edit(conversationTitled("mine"));
         // The receipt carries revision 2, which the original takes over together with the
         // deletion mark. The next case reports the deletion without a receipt and therefore stays
         // at revision 1.
         return CloudConflictRemote::deleted(t.scope, t.deletionReceipt(conversationKind, conversationObjectID(), 2));
     },
     CloudConflictReason::permanentlyDeleted, CloudConflictIntent::preservedValue, "2", "1"},
    {"a local change of an object the service reports missing",
     [](ConflictReplica& t) {
         t.applyServerCopy(t.record(conversationTitled("base"), 1));
         t.edit(conversationTitled("mine"));
         // With no receipt there is no newer revision to store: the original keeps "1" from the
         // applied copy and only its deletion mark changes.
         return CloudConflictRemote::deleted(t.scope);
     },
     CloudConflictReason::permanentlyDeleted, CloudConflictIntent::preservedValue, "1", "1"},
    {"a local deletion against a changed service copy",
     [](ConflictReplica& t) {
         t.applyServerCopy(t.record(conversationTitled("base"), 1));
         // Here the local side is the deletion. The copy cannot hold a payload, so the intent
         // pendingDeletion is what records the user's wish, while the original comes back as
         // "theirs" at revision 2.
         t.editDeletion(conversationKind, conversationObjectID());
         return CloudConflictRemote::record(t.downloaded(t.record(conversationTitled("theirs"), 2)));
     },
     CloudConflictReason::concurrentChange, CloudConflictIntent::pendingDeletion, "2", "0"},
};

TEST(ConflictForkCopies, EachReasonMakesACopyHoldingTheLocalSide)
{
    for (const CopyCase& c : copyCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a replica of its own, because a fork leaves a copy row and a conflict row
        // behind that would upset the counts and the listing checked below.
        ConflictReplica t;
        const CloudConflictRemote remote = c.arrange(t);
        const std::optional<CloudConflictCopy> copy = t.forkConversation(remote);
        // A fatal assertion returns from the whole test, so the cases after a failing one do not
        // run; the expectations further down let the loop go on.
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->kind, conversationKind);
        EXPECT_EQ(copy->originalID, conversationObjectID());
        // The version of the edit that was forked. The first edit of an object gives 1 whether or
        // not a service copy lies beneath it, so all cases expect the same number.
        EXPECT_EQ(copy->localVersion, 1);
        EXPECT_EQ(copy->reason, c.reason);
        EXPECT_EQ(copy->intent, c.intent);
        // Ids are kept in lower case; a copy id in another case would not equal the one read back
        // from the rows.
        EXPECT_EQ(copy->copyID, copy->copyID.toLower());

        // The original holds the service's side, without edit or upload;
        // its local version stays.
        EXPECT_EQ(t.conversationColumn("server_revision"), c.revision);
        EXPECT_EQ(t.conversationColumn("server_deleted"), c.deleted);
        // Null columns are read back as the text "NULL". Without a local snapshot the row has no
        // pending edit any more, which hasLocalEdit confirms through the store below.
        EXPECT_EQ(t.conversationColumn("local_snapshot"), "NULL");
        EXPECT_EQ(t.conversationColumn("local_version"), "1");
        // Counts for the first case above all, where prepareMutation had frozen an upload: the
        // fork has to remove it with the edit, or the refused body would still be queued for the
        // original.
        EXPECT_EQ(t.integer("SELECT count(*) FROM replica_outbox"), 0);
        const std::optional<CloudReplicaEntry> original = t.store->entry(conversationKind, conversationObjectID());
        ASSERT_TRUE(original);
        EXPECT_FALSE(original->hasLocalEdit);

        // The copy is a pending edit of its own at version 1, never seen by
        // the service, holding the local side.
        const std::optional<CloudReplicaEntry> entry = t.store->entry(conversationKind, copy->copyID);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->hasLocalEdit);
        EXPECT_EQ(entry->localVersion, 1);
        EXPECT_FALSE(entry->serverRevision);
        // Goes through the store's own read path, so the copy's snapshot must also open with the
        // replica's root keys. A pending deletion reads as no payload.
        const std::optional<VaultPayload> held = t.store->currentPayload(conversationKind, copy->copyID, t.roots());
        if (c.intent == CloudConflictIntent::pendingDeletion) {
            EXPECT_FALSE(held);
        } else {
            ASSERT_TRUE(held);
            // The id inside the payload has to follow the row: the local document was written
            // under the original's id, so the fork cannot carry it over unchanged.
            EXPECT_EQ(held->id(), copy->copyID);
            EXPECT_EQ(held->get<VaultConversationPayload>()->title, "mine" + zhSuffix);
            EXPECT_TRUE(held->get<VaultConversationPayload>()->titleManuallyEdited);
        }
        // Reads the snapshot past the store's interface: SQL turns the blob into hex text and
        // fromHex restores the bytes for decode. The causal base and key epoch are checked on the
        // stored form itself.
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(QByteArray::fromHex(
            t.column("SELECT hex(local_snapshot) FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE id='" + copy->copyID.toStdString() + "'")
                .value(0)
                .toLatin1()));
        // No causal base, even where the original edit was made on revision 1: that revision
        // belongs to the original object and means nothing for the copy's new id.
        EXPECT_FALSE(snapshot.causalBase);
        // The copy is sealed under the epoch of the current root handed to the fork.
        EXPECT_EQ(snapshot.keyEpoch, t.root.keyEpoch());

        // The listing must return exactly the value the fork returned, field by field, so a caller
        // may use either one.
        EXPECT_EQ(t.store->unresolvedConflicts(std::nullopt, 10), std::vector<CloudConflictCopy>{*copy});
    }
}

// --- adoption without a copy -----------------------------------------------

TEST_F(ConflictFork, AMatchingServiceCopyIsAdoptedAndTheEditDropped)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("same"));
    ASSERT_TRUE(store->prepareMutation(conversationKind, conversationObjectID(), root));
    // Same title as the pending edit but revision 2, so the two sides differ in their revision and
    // not in their content.
    const CloudVaultRecord theirs = record(conversationTitled("same"), 2);

    // An empty result is not a failure here: it says that the service's side was taken and that
    // there was nothing to preserve.
    EXPECT_FALSE(forkConversation(CloudConflictRemote::record(downloaded(theirs))));

    EXPECT_EQ(conversationColumn("server_revision"), "2");
    // The service's record is stored byte for byte in its storage encoding. SQLite's hex() writes
    // upper case, hence toUpper on the expected side.
    EXPECT_EQ(conversationColumn("hex(server_record)"), theirs.storageEncoding().toHex().toUpper().toStdString());
    EXPECT_EQ(conversationColumn("local_snapshot"), "NULL");
    EXPECT_EQ(integer("SELECT count(*) FROM replica_outbox"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM replica_conflicts"), 0);
    // Counts every object row, so a copy left behind without a conflict row would show up here.
    // The left join keeps objects that have no record.
    EXPECT_EQ(integer("SELECT count(*) FROM replica_objects LEFT JOIN replica_records USING(record_row)"), 1);

    // Nothing is left to fork.
    EXPECT_EQ(outcomeOf([&] { (void)forkConversation(CloudConflictRemote::record(downloaded(theirs))); }),
              "CloudReplicaError.conflict");
}

TEST_F(ConflictFork, ALocalDeletionOfADeletedObjectIsAdopted)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    editDeletion(conversationKind, conversationObjectID());
    const CloudVaultRecord stored = record(conversationTitled("base"), 1);

    // Both sides want the object gone, so nothing is lost by dropping the local edit. The remote
    // side has no receipt, which is why the revision below stays at 1.
    EXPECT_FALSE(forkConversation(CloudConflictRemote::deleted(scope)));

    // Missing: the stored receipt is kept as the deletion's record.
    EXPECT_EQ(conversationColumn("server_deleted"), "1");
    EXPECT_EQ(conversationColumn("server_revision"), "1");
    EXPECT_EQ(conversationColumn("local_snapshot"), "NULL");
    EXPECT_EQ(integer("SELECT count(*) FROM replica_conflicts"), 0);
    const std::optional<CloudReplicaEntry> entry = store->entry(conversationKind, conversationObjectID());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isDeleted);
    EXPECT_FALSE(entry->hasLocalEdit);
}

// --- the fork repeated -----------------------------------------------------

TEST_F(ConflictFork, ARepeatedForkReturnsTheFirstCopyAndWritesNothing)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("mine"));
    // Kept in a variable so that the repeated calls present the very same remote side as the
    // first.
    const CloudConflictRemote remote = CloudConflictRemote::record(downloaded(record(conversationTitled("theirs"), 2)));
    const std::optional<CloudConflictCopy> first = forkConversation(remote);
    ASSERT_TRUE(first);
    // Taken after the first fork: the repetitions are measured against a state that already has
    // the copy and the conflict.
    const QStringList before = tables();

    // By now the original has no pending edit, so the answer must come from the recorded conflict.
    // An adoption records none, which is why repeating that one ends in a conflict error instead.
    EXPECT_EQ(forkConversation(remote), first);
    // Upper case in the id finds the same edit.
    EXPECT_EQ(store->forkConflictCopy(conversationKind, conversationObjectID().toUpper(), 1, remote, roots(), root),
              first);
    EXPECT_EQ(tables(), before);
}

// --- refusals ---------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // Receives the test fixture, which holds one stored copy, one pending edit at local version 1
    // and one frozen upload. Each call spoils a single thing about an otherwise acceptable fork.
    std::function<std::optional<CloudConflictCopy>(ConflictReplica&)> call;
    // The error's type and code as outcomeOf spells them. Most refusals are a CloudReplicaError; a
    // bad number from the service is a CloudError.
    const char* expected;
};

const RefusalCase refusalCases[] = {
    {"a remote side of another scope",
     [](ConflictReplica& t) { return t.forkConversation(CloudConflictRemote::deleted(test::replicaScope(1))); },
     "CloudReplicaError.scopeMismatch"},
    {"an id that is no UUID",
     [](ConflictReplica& t) {
         // The id is rejected by its form before any row can match it, so the result is corrupt; a
         // well-formed id without a row gives conflict, as two cases further down.
         return t.store->forkConflictCopy(conversationKind, QStringLiteral("web-01"), 1,
                                          CloudConflictRemote::deleted(t.scope), t.roots(), t.root);
     },
     "CloudReplicaError.corrupt"},
    {"local version 0", [](ConflictReplica& t) { return t.forkConversation(CloudConflictRemote::deleted(t.scope), 0); },
     "CloudReplicaError.corrupt"},
    {"another local version than the row's",
     [](ConflictReplica& t) { return t.forkConversation(CloudConflictRemote::deleted(t.scope), 2); }, "CloudReplicaError.conflict"},
    {"an unknown object",
     [](ConflictReplica& t) {
         // The id exists, but as a conversation. Rows are found by kind and id together, so the
         // same id under another kind is unknown.
         return t.store->forkConflictCopy(VaultObjectKind::taskReceipt, conversationObjectID(), 1,
                                          CloudConflictRemote::deleted(t.scope), t.roots(), t.root);
     },
     "CloudReplicaError.conflict"},
    {"no root key of the edit's epoch",
     [](ConflictReplica& t) {
         // Epoch 3 lies above the minimum of 2, so the current root itself is acceptable. The
         // refusal comes from the key list, which has no key for epoch 2, under which the edit was
         // sealed.
         const VaultRootKey other(3);
         VaultRootKeys keys;
         keys.push_back(other.duplicate());
         return t.store->forkConflictCopy(conversationKind, conversationObjectID(), 1,
                                          CloudConflictRemote::deleted(t.scope), keys, other);
     },
     "CloudReplicaError.missingRoot"},
    {"a current root below the replica's minimum epoch",
     [](ConflictReplica& t) {
         // The full key list is still passed, so the edit could be opened. Only the epoch of the
         // root that would seal the copy is too low: 1 against a minimum of 2.
         const VaultRootKey old(1);
         return t.store->forkConflictCopy(conversationKind, conversationObjectID(), 1,
                                          CloudConflictRemote::deleted(t.scope), t.roots(), old);
     },
     "CloudReplicaError.missingRoot"},
    {"a deletion receipt without its deletion time",
     [](ConflictReplica& t) {
         // Starts from a complete receipt at revision 2 and removes one field, so that the missing
         // time alone decides the outcome.
         CloudVaultReceipt receipt = t.deletionReceipt(conversationKind, conversationObjectID(), 2);
         receipt.deletedAt.reset();
         return t.forkConversation(CloudConflictRemote::deleted(t.scope, receipt));
     },
     "CloudReplicaError.checkpointRejected"},
    {"a deletion receipt older than the stored copy",
     [](ConflictReplica& t) {
         // The stored copy is at revision 1 as well, so the revision does not make this receipt
         // newer, and the lowered change cursor places it behind what the replica has already
         // seen.
         CloudVaultReceipt receipt = t.deletionReceipt(conversationKind, conversationObjectID(), 1);
         receipt.changeCursor = 1;
         return t.forkConversation(CloudConflictRemote::deleted(t.scope, receipt));
     },
     "CloudReplicaError.checkpointRejected"},
    {"a remote record of another object",
     [](ConflictReplica& t) {
         // A valid conversation record, but with the id uuid(77), while the fork asks about
         // conversationObjectID().
         test::payload::Value document = test::payload::conversation();
         test::payload::set(document, "id", test::payload::str(test::payload::uuid(77)));
         const VaultPayload other =
             VaultPayload::validating(test::payload::bytes(document), VaultObjectKind::conversation);
         return t.forkConversation(CloudConflictRemote::record(t.downloaded(t.record(other, 2))));
     },
     "CloudReplicaError.missingRoot"},
    {"a remote record without its record",
     [](ConflictReplica& t) {
         // The receipt stays in place and only the record is taken out, leaving no content of the
         // service to adopt or to compare with.
         CloudDownloadedObject object = t.downloaded(t.record(conversationTitled("theirs"), 2));
         object.record.reset();
         return t.forkConversation(CloudConflictRemote::record(object));
     },
     "CloudReplicaError.missingRoot"},
    {"a remote revision above 2^63 - 1",
     [](ConflictReplica& t) {
         CloudVaultReceipt receipt = t.deletionReceipt(conversationKind, conversationObjectID(), 2);
         // 9223372036854775808, one more than a signed 64-bit column can hold. The cast comes
         // before the addition, because adding 1 to the signed maximum would overflow.
         receipt.revision = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
         return t.forkConversation(CloudConflictRemote::deleted(t.scope, receipt));
     },
     "CloudError.invalidResponse"},
    {"the lease released",
     [](ConflictReplica& t) {
         // Must stay the last case: all cases share one fixture and the lease is not taken again,
         // so a case placed after this one would meet a stopped store.
         t.lease->release();
         return t.forkConversation(CloudConflictRemote::deleted(t.scope));
     },
     "CloudReplicaError.stopped"},
};

TEST_F(ConflictFork, RefusalsLeaveEveryTableAsItWas)
{
    // The starting state fills the object and outbox tables, so a refusal that had already dropped
    // the edit or the upload would be visible in the comparison.
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("mine"));
    ASSERT_TRUE(store->prepareMutation(conversationKind, conversationObjectID(), root));
    // The replica's minimum epoch is 2, the test root's.
    {
        // Written through a separate connection, which is closed again at the end of the block,
        // before the store is used.
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        database.exec("UPDATE replica_meta SET minimum_epoch=2 WHERE id=1");
    }
    const QStringList before = tables();

    for (const RefusalCase& c : refusalCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { (void)c.call(*this); }), c.expected);
        // Compared after every case and not once at the end: this ties a stray write to its case
        // and proves that the next case starts from the same state.
        EXPECT_EQ(tables(), before);
    }
}

TEST_F(ConflictFork, TheCopyIsUploadedAsANewObject)
{
    // The original has nothing left to send; the copy is unknown to the
    // service until the service confirms it does not hold it.
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("mine"));
    ASSERT_TRUE(store->prepareMutation(conversationKind, conversationObjectID(), root));
    const std::optional<CloudConflictCopy> copy =
        forkConversation(CloudConflictRemote::record(downloaded(record(conversationTitled("theirs"), 2))));
    ASSERT_TRUE(copy);

    // An empty result means there is nothing to send: the fork removed both the edit and the
    // upload frozen above.
    EXPECT_FALSE(store->prepareMutation(conversationKind, conversationObjectID(), root));
    // The copy has a pending edit but no server revision, and the store will not guess whether the
    // service knows the id. markRemoteMissing settles that, and the same call then succeeds.
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareMutation(conversationKind, copy->copyID, root); }),
              "CloudReplicaError.unknownBase");
    store->markRemoteMissing(conversationKind, copy->copyID);
    const std::optional<CloudPreparedMutation> upload = store->prepareMutation(conversationKind, copy->copyID, root);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->method(), "PUT");
    // Revision 0 stands for an object the service does not hold yet, so this PUT creates the copy
    // and does not replace anything.
    EXPECT_EQ(upload->expectedRevision(), 0u);
}

// --- absorbing a matching download ------------------------------------------

class ConflictAbsorb : public ConflictStoreTest {};

TEST_F(ConflictAbsorb, AMatchingEditLetsTheOvertakingChangeApply)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("same"));
    ASSERT_TRUE(store->prepareMutation(conversationKind, conversationObjectID(), root));

    // The service holds revision 2 with what this computer wanted (an
    // upload whose answer was lost, or another device's same change).
    const CloudVaultRecord theirs = record(conversationTitled("same"), 2);
    const CloudDownloadedObject object = downloaded(theirs);
    // Starts at the fixture's cursor and lists the receipt together with its object, so the
    // pending edit is the only thing that keeps the batch from applying.
    const CloudDownloadedBatch batch =
        SQLiteCloudReplicaStore::makeDownloadedBatch(scope, cursor, {theirs.receipt()}, {object});
    EXPECT_EQ(outcomeOf([&] { store->applyDownloadedBatch(batch, batch.nextCursor()); }),
              "CloudReplicaError.conflict");

    // True tells the caller that the row now agrees with the object, so the batch can be tried
    // again. Edit and frozen upload are gone, and no conflict is recorded.
    EXPECT_TRUE(store->absorbMatchingRemote(object, roots(), root));
    const std::optional<CloudReplicaEntry> entry = store->entry(conversationKind, conversationObjectID());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->serverRevision, 2u);
    EXPECT_FALSE(entry->hasLocalEdit);
    EXPECT_EQ(integer("SELECT count(*) FROM replica_outbox"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM replica_conflicts"), 0);

    // The same batch that was refused above. The row already holds revision 2, which must not
    // hinder it, and only now does the cursor move on.
    store->applyDownloadedBatch(batch, batch.nextCursor());
    EXPECT_EQ(store->status().cursor, batch.nextCursor());
    // Absorbed once, the same record is simply held.
    EXPECT_TRUE(store->absorbMatchingRemote(object, roots(), root));
}

TEST_F(ConflictAbsorb, AnythingButAMatchingEditIsLeftToTheFork)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    const CloudDownloadedObject theirs = downloaded(record(conversationTitled("theirs"), 2));

    // The cases run in order on one replica and their edits accumulate: the first needs a row
    // without an edit, the second leaves "mine" pending, the third replaces it with a deletion
    // that is still there for the last two.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"no pending edit", [] {}, [&] { return store->absorbMatchingRemote(theirs, roots(), root); }},
        {"another payload", [&] { edit(conversationTitled("mine")); },
         [&] { return store->absorbMatchingRemote(theirs, roots(), root); }},
        {"a pending deletion", [&] { editDeletion(conversationKind, conversationObjectID()); },
         [&] { return store->absorbMatchingRemote(theirs, roots(), root); }},
        {"an object of another scope", [] {},
         [&] {
             // A copy is changed, so `theirs` stays intact for the other cases.
             CloudDownloadedObject other = theirs;
             other.scope = test::replicaScope(1);
             return store->absorbMatchingRemote(other, roots(), root);
         }},
        {"an observed deletion", [] {},
         [&] {
             CloudDownloadedObject gone = theirs;
             gone.record.reset();
             gone.observedDeleted = true;
             return store->absorbMatchingRemote(gone, roots(), root);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Taken after arrange, whose edits are meant to change the tables; only the absorption
        // itself must not.
        const QStringList before = tables();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(tables(), before);
    }
}

TEST_F(ConflictAbsorb, ARevisionTheReplicaCannotStoreIsAnInvalidResponse)
{
    applyServerCopy(record(conversationTitled("base"), 1));
    edit(conversationTitled("same"));
    CloudDownloadedObject object = downloaded(record(conversationTitled("same"), 2));
    // The title matches the pending edit, so this would be absorbed but for the revision
    // 18446744073709551615, which does not fit a signed 64-bit column. It must raise an error and
    // not return false, which would pass the object on to the fork.
    object.receipt.revision = std::numeric_limits<std::uint64_t>::max();
    const QStringList before = tables();

    EXPECT_EQ(outcomeOf([&] { (void)store->absorbMatchingRemote(object, roots(), root); }),
              "CloudError.invalidResponse");
    EXPECT_EQ(tables(), before);
}

} // namespace
} // namespace tw
