// Versions a sync pass replaced, kept on this computer: kept with their
// credential under new ids, never prepared for upload, never bound and no
// block on the original's credential; listed, restored as local edits of
// their originals, or discarded, the copies going with every row of theirs.

#include "cloud/replica/ConflictStoreKit.h"

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::ConflictStoreTest;
using test::credentialObjectID;
using test::credentialWithSecret;
using test::outcomeOf;

// The document's id stays the same whatever the name, so "web-a" and "web-b" are two versions of
// one connection rather than two connections.
VaultPayload connectionNamed(const std::string& name)
{
    test::payload::Value document = test::payload::sshConnection();
    test::payload::set(document, "displayName", test::payload::str(name));
    return VaultPayload::validating(test::payload::bytes(document), VaultObjectKind::connection);
}

QString connectionObjectID()
{
    return QString::fromStdString(test::payload::connectionID);
}

// Values ending in "-b" are the service's side and those ending in "-a" the replaced version, so a
// failed check shows at once which side a value came from.
class ReplacedVersions : public ConflictStoreTest {
protected:
    // The connection as the service holds it, and its replaced version kept.
    CloudConflictCopy keepReplaced()
    {
        // Each record is built inside the call that applies it: the first at cursor 0, the second
        // only after the cursor has moved. Building both beforehand would give them the same
        // change number.
        applyServerCopy(record(connectionNamed("web-b"), 2));
        applyServerCopy(record(credentialWithSecret("secret-b"), 2));
        return store->keepReplacedVersion(connectionNamed("web-a"), credentialWithSecret("secret-a"), root);
    }

    // Gives "none" both for a missing payload and for one that holds no connection, so a check
    // fails with a readable value instead of dereferencing null.
    static std::string nameOf(const VaultPayload* payload)
    {
        const auto* connection = payload ? payload->get<VaultConnectionPayload>() : nullptr;
        return connection ? connection->displayName : std::string("none");
    }
    // Points into the caller's optional only during the call and returns a copy of the name, so a
    // temporary result can be passed directly.
    static std::string nameOf(const std::optional<VaultPayload>& payload) { return nameOf(payload ? &*payload : nullptr); }
    static QByteArray secretOf(const VaultPayload* payload)
    {
        const auto* credential = payload ? payload->get<VaultCredentialPayload>() : nullptr;
        // toByteArray copies the bytes, so the result doesn't refer to the view after the callback
        // ends.
        return credential ? credential->withSecret([](QByteArrayView secret) { return secret.toByteArray(); })
                          : QByteArray("none");
    }
    static QByteArray secretOf(const std::optional<VaultPayload>& payload)
    {
        return secretOf(payload ? &*payload : nullptr);
    }
};

TEST_F(ReplacedVersions, AKeptVersionStaysHereAndLeavesTheOriginalAsItIs)
{
    const CloudConflictCopy kept = keepReplaced();
    EXPECT_EQ(kept.kind, VaultObjectKind::connection);
    EXPECT_EQ(kept.originalID, connectionObjectID());
    EXPECT_NE(kept.copyID, connectionObjectID());
    EXPECT_EQ(kept.intent, CloudConflictIntent::replacedValue);
    // One keepReplacedVersion call writes two conflict rows here, while the listing below shows
    // one entry for the pair.
    EXPECT_EQ(integer("SELECT count(*) FROM replica_conflicts WHERE intent='replacedValue'"), 2)
        << "the record and its credential";

    // Listed without its credential's row, with both payloads under the
    // original ids.
    const std::vector<CloudConflictCopy> listed = store->replacedVersions();
    // Must stop the test on an empty list, since front() would then be undefined.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front(), kept);
    // The id is passed in upper case, so this also checks that the lookup doesn't depend on letter
    // case.
    const SQLiteCloudReplicaStore::ReplacedVersion version = store->replacedVersion(kept.copyID.toUpper(), roots());
    EXPECT_EQ(version.record.id(), connectionObjectID());
    EXPECT_EQ(nameOf(&version.record), "web-a");
    ASSERT_TRUE(version.credential);
    EXPECT_EQ(version.credential->id(), credentialObjectID());
    EXPECT_EQ(secretOf(version.credential), "secret-a");

    // Never prepared for upload, never offered for binding, no block on the
    // original's credential; the originals keep the service's side.
    for (const QString& copy : test::ConflictReplica::column("SELECT copy_id FROM replica_conflicts")) {
        // A copy id alone doesn't tell its kind, so both are tried and the count picks the one
        // with an object row. Without that test, prepareMutation would also be asked about pairs
        // that don't exist, such as a credential's copy id as a connection.
        for (const VaultObjectKind kind : {VaultObjectKind::connection, VaultObjectKind::credential}) {
            const std::string held = "SELECT count(*) FROM replica_objects WHERE kind='"
                + std::string(rawValue(kind)) + "' AND id='" + copy.toStdString() + "'";
            if (integer(held) == 1) {
                EXPECT_FALSE(store->prepareMutation(kind, copy, root)) << copy.toStdString();
            }
        }
    }
    EXPECT_TRUE(store->blockedCredentialIDs().empty());
    const CloudBindingSnapshot snapshot = store->bindingSnapshot(roots());
    // Copies offered for binding would push this above 2.
    EXPECT_EQ(snapshot.inputs.size(), 2u) << "the original connection and credential only";
    EXPECT_EQ(nameOf(store->currentPayload(VaultObjectKind::connection, connectionObjectID(), roots())), "web-b");
    EXPECT_EQ(secretOf(store->currentPayload(VaultObjectKind::credential, credentialObjectID(), roots())), "secret-b");

    // A second replaced version of the same record is kept beside the first.
    const CloudConflictCopy second =
        store->keepReplacedVersion(connectionNamed("web-c"), std::nullopt, root);
    // The second version has no credential, which is allowed. Its higher local version tells it
    // from the first, as both share one original id.
    EXPECT_GT(second.localVersion, kept.localVersion);
    EXPECT_EQ(store->replacedVersions().size(), 2u);
    EXPECT_FALSE(store->replacedVersion(second.copyID, roots()).credential);
}

TEST_F(ReplacedVersions, RestoredItBecomesTheOriginalsLocalEditsDiscardedItGoesAndEitherWayOnlyOnce)
{
    const CloudConflictCopy kept = keepReplaced();
    // The flag chooses the outcome: true puts the kept payloads back as local edits of the
    // originals, false drops them. The copy is gone after either.
    store->settleReplacedVersion(kept.copyID, true, roots(), root);
    EXPECT_EQ(nameOf(store->currentPayload(VaultObjectKind::connection, connectionObjectID(), roots())), "web-a");
    EXPECT_EQ(secretOf(store->currentPayload(VaultObjectKind::credential, credentialObjectID(), roots())), "secret-a");
    // The restored connection now has something to upload, unlike the copy, which gave nothing
    // while it was kept.
    EXPECT_TRUE(store->prepareMutation(VaultObjectKind::connection, connectionObjectID(), root));
    EXPECT_EQ(integer("SELECT count(*) FROM replica_conflicts"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM replica_objects"), 2) << "no row of a copy is left";
    // The inner IS NOT NULL matters: in SQL, NOT IN over a list containing NULL is never true, so
    // the count would be 0 even with sealed records left behind.
    EXPECT_EQ(integer("SELECT count(*) FROM replica_records WHERE record_row NOT IN "
                      "(SELECT record_row FROM replica_objects WHERE record_row IS NOT NULL)"),
              0)
        << "no sealed form of a copy is left";
    // The first call removed the copy, so settling the same id again is refused rather than
    // applied twice.
    EXPECT_EQ(outcomeOf([&] { store->settleReplacedVersion(kept.copyID, true, roots(), root); }),
              "CloudReplicaError.conflict");

    // Named "web-d" so that a discard which restored by mistake would show below, where the
    // connection must still read "web-a" from the earlier restore.
    const CloudConflictCopy again = store->keepReplacedVersion(connectionNamed("web-d"), std::nullopt, root);
    store->settleReplacedVersion(again.copyID, false, roots(), root);
    EXPECT_TRUE(store->replacedVersions().empty());
    EXPECT_EQ(nameOf(store->currentPayload(VaultObjectKind::connection, connectionObjectID(), roots())), "web-a")
        << "a discarded version changes nothing";
    // A discarded id can't be read any more either, and fails with the same error as settling
    // twice.
    EXPECT_EQ(outcomeOf([&] { (void)store->replacedVersion(again.copyID, roots()); }), "CloudReplicaError.conflict");
}

} // namespace
} // namespace tw
