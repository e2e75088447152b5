// The listing of unresolved conflicts page by page, and the user's decision
// on a credential conflict made by a real fork: keep the local secret, keep
// the service's, and the stale states the decision refuses.

#include "cloud/replica/ConflictStoreKit.h"

#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

using test::ConflictStoreTest;
using test::credentialObjectID;
using test::credentialWithSecret;
using test::outcomeOf;
using test::payload::uuid;

constexpr VaultObjectKind credentialKind = VaultObjectKind::credential;

// --- listing ------------------------------------------------------------------

class ConflictListing : public ConflictStoreTest {
protected:
    // Conflicts whose copies are uuid(n) for each n, inserted behind the
    // store's back; `resolved` ones are marked so.
    void insertConflicts(std::initializer_list<int> copies, std::initializer_list<int> resolved = {})
    {
        // The rows are written directly because real forks could not give chosen copy ids, and the
        // paging tests depend on a known order.
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        for (const int n : copies) {
            const bool done = std::find(resolved.begin(), resolved.end(), n) != resolved.end();
            database.exec("INSERT INTO replica_objects(kind,id,local_version) VALUES('taskReceipt','" + uuid(n)
                          + "',1)");
            // Each conflict gets its own numbers: for n = 2 the copy is uuid(2), the original
            // uuid(1002) and the local version 2. Mixed-up columns would therefore show in a
            // comparison.
            database.exec("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,"
                          "resolved) VALUES('taskReceipt','"
                          + uuid(1000 + n) + "','" + uuid(n) + "'," + std::to_string(n)
                          + ",'concurrentChange','preservedValue'," + (done ? "1" : "0") + ")");
        }
    }

    // Reduces a page to its copy ids. `after` is the last id of the previous page and is itself
    // left out; nullopt starts from the beginning.
    std::vector<std::string> copyIDs(const std::optional<QString>& after, int limit)
    {
        std::vector<std::string> ids;
        for (const CloudConflictCopy& copy : store->unresolvedConflicts(after, limit))
            ids.push_back(copy.copyID.toStdString());
        return ids;
    }
};

TEST_F(ConflictListing, PagesRunInCopyIDOrderWithoutTheResolvedOnes)
{
    // Inserted out of order, so the order of the pages cannot come from the order of insertion.
    insertConflicts({5, 2, 4, 1, 3}, {3});

    EXPECT_EQ(copyIDs(std::nullopt, 2), (std::vector{uuid(1), uuid(2)}));
    // After 2 the page still has two entries, 4 and 5: the resolved 3 is skipped before the limit
    // counts, so it does not shorten the page.
    EXPECT_EQ(copyIDs(QString::fromStdString(uuid(2)), 2), (std::vector{uuid(4), uuid(5)}));
    // Continuing after the last id gives an empty page and not an error, which is how a caller
    // learns that it has reached the end.
    EXPECT_EQ(copyIDs(QString::fromStdString(uuid(5)), 2), std::vector<std::string>{});
    EXPECT_EQ(copyIDs(std::nullopt, 1000).size(), 4u);

    const std::vector<CloudConflictCopy> first = store->unresolvedConflicts(std::nullopt, 1);
    ASSERT_EQ(first.size(), 1u);
    // With n = 1 this is the original uuid(1001), the copy uuid(1) and local version 1, each field
    // in its place.
    EXPECT_EQ(first.front(),
              (CloudConflictCopy{VaultObjectKind::taskReceipt, QString::fromStdString(uuid(1001)),
                                 QString::fromStdString(uuid(1)), 1, CloudConflictReason::concurrentChange,
                                 CloudConflictIntent::preservedValue}));
}

TEST_F(ConflictListing, ALimitOutsideOneToAThousandIsCorruptBeforeTheLease)
{
    insertConflicts({1});
    // Both ends of the permitted range, 1 and 1000, are accepted.
    EXPECT_EQ(copyIDs(std::nullopt, 1).size(), 1u);
    EXPECT_EQ(copyIDs(std::nullopt, 1000).size(), 1u);
    for (const int limit : {0, -1, 1001, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(outcomeOf([&] { (void)store->unresolvedConflicts(std::nullopt, limit); }),
                  "CloudReplicaError.corrupt");
    }
    // With the lease gone, a bad limit still gives corrupt while a good one gives stopped: the
    // argument is checked first.
    lease->release();
    EXPECT_EQ(outcomeOf([&] { (void)store->unresolvedConflicts(std::nullopt, 0); }), "CloudReplicaError.corrupt");
    EXPECT_EQ(outcomeOf([&] { (void)store->unresolvedConflicts(std::nullopt, 1); }), "CloudReplicaError.stopped");
}

TEST_F(ConflictListing, ABadRowFailsTheWholePage)
{
    insertConflicts({1, 2, 3});
    {
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        // A reason the store does not know, in the row that comes last in copy id order.
        database.exec("UPDATE replica_conflicts SET reason='merged' WHERE copy_id='" + uuid(3) + "'");
    }
    // A page of two ends before the bad row and succeeds. A page of three reaches it and fails as
    // a whole, without handing out the two good rows.
    EXPECT_EQ(copyIDs(std::nullopt, 2).size(), 2u);
    EXPECT_EQ(outcomeOf([&] { (void)store->unresolvedConflicts(std::nullopt, 3); }), "CloudReplicaError.corrupt");
}

// --- credential resolution -------------------------------------------------

QByteArray secretOf(const VaultPayload& payload)
{
    // The secret is lent to the callback as a view, so its bytes are copied into a QByteArray of
    // their own, which may outlive the call.
    return payload.get<VaultCredentialPayload>()->withSecret(
        [](QByteArrayView secret) { return QByteArray(secret.data(), secret.size()); });
}

class CredentialConflict : public ConflictStoreTest {
protected:
    // The service had secret A at revision 1; this computer changed it to
    // B while another device changed it to C (revision 2): the fork keeps B
    // in a copy and the original at C.
    void SetUp() override
    {
        applyServerCopy(record(credentialWithSecret("secret-A"), 1));
        edit(credentialWithSecret("secret-B"));
        // Local version 1 is the edit to secret B. The remote side differs from it, so a copy has
        // to be made and the adoption path is not taken.
        const std::optional<CloudConflictCopy> made = store->forkConflictCopy(
            credentialKind, credentialObjectID(), 1,
            CloudConflictRemote::record(downloaded(record(credentialWithSecret("secret-C"), 2))), roots(), root);
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty `copy`.
        ASSERT_TRUE(made);
        copy = *made;
    }

    // The defaults describe the state after SetUp: the original at service revision 2 and the copy
    // at local version 1. A test overrides just the value it wants stale; an empty copyID stands
    // for the fixture's copy.
    void resolve(CloudCredentialConflictSelection selection, std::uint64_t revision = 2, std::int64_t version = 1,
                 const QString& copyID = {})
    {
        store->resolveCredentialConflict(copyID.isEmpty() ? copy.copyID : copyID, revision, version, selection,
                                         roots(), root);
    }

    // Decodes the stored snapshot of the original, not of the copy, which is why the query filters
    // by the credential's own id. It expects a pending edit to be there.
    CloudLocalSnapshot originalSnapshot()
    {
        return CloudLocalSnapshot::decode(QByteArray::fromHex(
            column("SELECT hex(local_snapshot) FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE kind='credential' AND id='"
                   + credentialObjectID().toStdString() + "'")
                .value(0)
                .toLatin1()));
    }

    // The conflict made in SetUp; its copyID is what each decision refers to.
    CloudConflictCopy copy;
};

TEST_F(CredentialConflict, KeepLocalMakesTheCopysSecretTheOriginalsNextEdit)
{
    ASSERT_EQ(copy.reason, CloudConflictReason::concurrentChange);
    // Snapshot and local version joined into one string, so a single comparison at the end shows
    // that the decision left the copy's row alone.
    const std::string copyRowBefore =
        column("SELECT hex(local_snapshot)||local_version FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE id='" + copy.copyID.toStdString()
               + "'")
            .value(0)
            .toStdString();

    resolve(CloudCredentialConflictSelection::keepLocal);

    const std::optional<CloudReplicaEntry> original = store->entry(credentialKind, credentialObjectID());
    ASSERT_TRUE(original);
    // The fork had left the original at local version 1 without an edit; taking over the copy's
    // secret counts as a new edit and raises it to 2.
    EXPECT_EQ(original->localVersion, 2);
    EXPECT_TRUE(original->hasLocalEdit);
    EXPECT_EQ(original->serverRevision, 2u);
    const CloudLocalSnapshot snapshot = originalSnapshot();
    EXPECT_EQ(snapshot.localVersion, 2);
    // The new edit is based on revision 2, the one passed with the decision, and not on revision
    // 1, on which secret B was first typed.
    EXPECT_EQ(snapshot.causalBase, 2u);
    const std::optional<VaultPayload> payload = store->currentPayload(credentialKind, credentialObjectID(), roots());
    ASSERT_TRUE(payload);
    // The copy's payload carries the copy's id, so the secret has to be moved into a payload under
    // the original's id.
    EXPECT_EQ(payload->id(), credentialObjectID());
    // Compared inside EXPECT_TRUE, so a failure prints the expression and not the bytes that were
    // read.
    EXPECT_TRUE(secretOf(*payload) == "secret-B");
    const VaultCredentialPayload* credential = payload->get<VaultCredentialPayload>();
    EXPECT_EQ(credential->bindingID(), test::payload::connectionID);
    EXPECT_EQ(credential->credentialType(), VaultCredentialType::sshPrivateKey);

    EXPECT_TRUE(store->unresolvedConflicts(std::nullopt, 10).empty());
    // The conflict row is kept and marked, not deleted; the listing above no longer shows it.
    EXPECT_EQ(integer("SELECT resolved FROM replica_conflicts"), 1);
    EXPECT_EQ(column("SELECT hex(local_snapshot)||local_version FROM replica_objects LEFT JOIN replica_records USING(record_row) WHERE id='"
                     + copy.copyID.toStdString() + "'")
                  .value(0)
                  .toStdString(),
              copyRowBefore);

    // The next upload goes against the revision the user saw.
    const std::optional<CloudPreparedMutation> upload = store->prepareMutation(credentialKind, credentialObjectID(), root);
    ASSERT_TRUE(upload);
    // Taken from the causal base. If the service has moved past revision 2 in the meantime, the
    // upload does not silently replace what the user never saw.
    EXPECT_EQ(upload->expectedRevision(), 2u);
}

TEST_F(CredentialConflict, KeepRemoteOnlyResolvesTheConflict)
{
    QStringList before = tables();
    resolve(CloudCredentialConflictSelection::keepRemote);
    QStringList after = tables();
    // Fatal, because the loop uses the index of one list to read the other.
    ASSERT_EQ(before.size(), after.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        // The dump holds one line per row, and those of conflicts begin with this word. There
        // resolved=0 must have become resolved=1 and nothing else; every other line must be
        // identical.
        if (before[i].startsWith(u"conflict "))
            EXPECT_EQ(after[i], QString(before[i]).replace(QStringLiteral("resolved=0"), QStringLiteral("resolved=1")));
        else
            EXPECT_EQ(after[i], before[i]);
    }
    const std::optional<VaultPayload> payload = store->currentPayload(credentialKind, credentialObjectID(), roots());
    ASSERT_TRUE(payload);
    // The fork had already put the service's secret C into the original, so keeping it needs no
    // write to that row.
    EXPECT_TRUE(secretOf(*payload) == "secret-C");
}

TEST_F(CredentialConflict, ADecisionOnAStaleStateIsRefusedAndChangesNothing)
{
    const QStringList before = tables();
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* expected;
    };
    const Case cases[] = {
        {"the original at another revision", [&] { resolve(CloudCredentialConflictSelection::keepLocal, 1); },
         "CloudReplicaError.conflict"},
        {"the copy at another local version",
         [&] { resolve(CloudCredentialConflictSelection::keepRemote, 2, 2); }, "CloudReplicaError.conflict"},
        {"an unknown copy",
         [&] {
             // A well-formed id without a conflict gives conflict, while the next case, an id of
             // the wrong form, gives corrupt.
             resolve(CloudCredentialConflictSelection::keepLocal, 2, 1, QString::fromStdString(uuid(99)));
         },
         "CloudReplicaError.conflict"},
        {"a copy id that is no UUID",
         [&] { resolve(CloudCredentialConflictSelection::keepLocal, 2, 1, QStringLiteral("copy-1")); },
         "CloudReplicaError.corrupt"},
        {"a current root below the minimum epoch",
         [&] {
             // Calls the store directly, since resolve() passes the fixture's current root.
             // keepLocal has to seal a new edit, and epoch 1 is below the minimum of 2.
             const VaultRootKey old(1);
             store->resolveCredentialConflict(copy.copyID, 2, 1, CloudCredentialConflictSelection::keepLocal, roots(),
                                              old);
         },
         "CloudReplicaError.missingRoot"},
    };
    {
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        database.exec("UPDATE replica_meta SET minimum_epoch=2 WHERE id=1");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(c.call), c.expected);
        EXPECT_EQ(tables(), before);
    }
    // A refused decision does not use up the conflict: it is still listed and can be decided
    // again.
    EXPECT_EQ(store->unresolvedConflicts(std::nullopt, 10).size(), 1u);
}

TEST_F(CredentialConflict, AnOriginalEditedAgainIsRefused)
{
    // Revision and copy version still match the defaults; only the new pending edit stands in the
    // way. Even keepRemote, which would write nothing to the original, is refused.
    edit(credentialWithSecret("secret-D"));
    const QStringList before = tables();
    EXPECT_EQ(outcomeOf([&] { resolve(CloudCredentialConflictSelection::keepRemote); }), "CloudReplicaError.conflict");
    EXPECT_EQ(tables(), before);
}

TEST_F(CredentialConflict, AnOriginalWithAFrozenUploadOrAConflictOfAnotherKindIsRefused)
{
    {
        // A conflict of a task receipt under an id the credential lookup
        // must not find.
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        database.exec("INSERT INTO replica_objects(kind,id,local_version) VALUES('taskReceipt','" + uuid(98) + "',1)");
        database.exec("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) "
                      "VALUES('taskReceipt','"
                      + uuid(97) + "','" + uuid(98) + "',1,'concurrentChange','preservedValue')");
    }
    QStringList before = tables();
    EXPECT_EQ(outcomeOf([&] {
                  resolve(CloudCredentialConflictSelection::keepRemote, 2, 1, QString::fromStdString(uuid(98)));
              }),
              "CloudReplicaError.conflict");
    EXPECT_EQ(tables(), before);

    {
        // An upload of the original still waiting in the outbox.
        test::RawDatabase database(folder.file("replica.sqlite", scope));
        // The body is a deletion at revision 2 whose id is the same as the mutation id of the row.
        // It is spliced into the statement as text, so the cast is needed to store it as a blob.
        const QByteArray body = VaultDeleteWire::storageEncoding(uuid(96).c_str(), 2, root.keyEpoch());
        database.exec("INSERT INTO replica_outbox(kind,id,method,body,local_version,mutation_id) VALUES('credential','"
                      + credentialObjectID().toStdString() + "','DELETE',CAST('" + body.toStdString()
                      + "' AS BLOB),1,'" + uuid(96) + "')");
    }
    // Taken again, because the inserted outbox row has changed the tables since the first
    // snapshot.
    before = tables();
    // The original has no pending edit after the fork, so the waiting upload alone causes this
    // refusal.
    EXPECT_EQ(outcomeOf([&] { resolve(CloudCredentialConflictSelection::keepLocal); }), "CloudReplicaError.conflict");
    EXPECT_EQ(tables(), before);
}

TEST_F(CredentialConflict, ResolvingTwiceIsAConflictAndUpperCaseFindsTheCopy)
{
    resolve(CloudCredentialConflictSelection::keepRemote, 2, 1, copy.copyID.toUpper());
    EXPECT_EQ(integer("SELECT resolved FROM replica_conflicts"), 1);
    // A resolved conflict no longer counts as open, so even the same choice made again is refused
    // and not treated as done.
    EXPECT_EQ(outcomeOf([&] { resolve(CloudCredentialConflictSelection::keepRemote); }), "CloudReplicaError.conflict");
}

TEST_F(CredentialConflict, AReleasedLeaseStopsTheDecision)
{
    // Taken before the release, so the comparison covers both the release and the refused
    // decision.
    const QStringList before = tables();
    lease->release();
    EXPECT_EQ(outcomeOf([&] { resolve(CloudCredentialConflictSelection::keepLocal); }), "CloudReplicaError.stopped");
    EXPECT_EQ(tables(), before);
}

} // namespace
} // namespace tw
