// The replica's binding snapshot over a real store in a private folder:
// which objects it offers, at which version, which credentials open
// conflicts block (forked and resolved by the replica itself), the
// refusals of broken rows and of a released lease, and the planner's plan
// over what the store read.

#include "cloud/CloudTestAwait.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/ReplicaTestKit.h"
#include "cloud/replication/CloudBindingPlanner.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tw::test {
namespace {

using Type = VaultCredentialType;

std::string uuid(int kindDigit, int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", kindDigit, n);
    return text;
}

VaultConnectionPayload connection(int n, std::vector<std::string> credentials)
{
    VaultConnectionPayload c;
    c.id = uuid(1, n);
    c.type = VaultConnectionType::ssh;
    c.displayName = "web";
    c.host = "web.example";
    c.port = 22;
    c.username = "ops";
    c.authMethod = VaultConnectionAuthMethod::password;
    c.credentialIDs = std::move(credentials);
    return c;
}

VaultModelProfilePayload model(int n, std::optional<std::string> credential = std::nullopt)
{
    VaultModelProfilePayload m;
    m.id = uuid(2, n);
    m.name = "model";
    m.provider = "openai";
    m.endpoint = "https://api.example/v1";
    m.model = "gpt";
    m.protocolName = "openAIResponses";
    m.credentialID = std::move(credential);
    return m;
}

VaultCredentialPayload passwordFor(int n, const VaultConnectionPayload& owner, const char* secret = "hunter2")
{
    return VaultCredentialPayload::make(uuid(3, n), owner.id, Type::password,
                                        owner.bindingFingerprint(Type::password),
                                        VaultSecretBytes::copyOf(QByteArray(secret)));
}

VaultCredentialPayload apiKeyFor(int n, const VaultModelProfilePayload& owner)
{
    return VaultCredentialPayload::make(uuid(3, n), owner.id, Type::apiKey, owner.bindingFingerprint(),
                                        VaultSecretBytes::copyOf(QByteArray("sk-1")));
}

VaultConversationPayload conversation(int n)
{
    VaultConversationPayload c;
    c.id = uuid(4, n);
    c.title = "t";
    c.updatedAt = "2026-03-01T09:15:00Z";
    return c;
}

class BindingSnapshotTest : public ::testing::Test {
protected:
    BindingSnapshotTest()
        : lease_(std::make_shared<CloudReplicaLease>(replicaScope())), store_(folder_.open(replicaScope(), lease_))
    {
        roots_.push_back(VaultRootKey(1));
    }

    SQLiteCloudReplicaStore& store() { return *store_; }
    CloudBindingSnapshot snapshot() { return store().bindingSnapshot(roots_); }

    template <typename Record> void editLocally(Record record)
    {
        store().apply(CloudLocalEdit::put(VaultPayload(std::move(record)), roots_.front().duplicate()));
    }
    void deleteLocally(VaultObjectKind kind, const std::string& id)
    {
        store().apply(CloudLocalEdit::remove(kind, QString::fromStdString(id), roots_.front().duplicate()));
    }

    // The service's record of an object at `revision`.
    template <typename Record> CloudVaultRecord sealedRecord(Record record, std::uint64_t revision)
    {
        const VaultPayload payload(std::move(record));
        const QString id = payload.id().toLower();
        const QString mutationID =
            QStringLiteral("9d0c5a3e-1b2f-4c6d-8e7f-%1").arg(nextMutation_++, 12, 10, QLatin1Char('0'));
        const auto context = VaultSealContext::make(replicaScope(), payload.kind(), id, 1, revision, mutationID);
        VaultEnvelope envelope = VaultCrypto::sealPayload(payload, context, roots_.front());
        const CloudVaultReceipt receipt{payload.kind(), id, revision, 1, ++cursor_,
                                        QStringLiteral("2026-03-01T09:15:00Z"), std::nullopt};
        return CloudVaultRecord::make(receipt, std::move(envelope));
    }

    // The service's copy of an object at `revision`, as a downloaded change
    // leaves it.
    template <typename Record> void storeServerCopy(Record record, std::uint64_t revision)
    {
        const CloudVaultRecord sealed = sealedRecord(std::move(record), revision);
        const VaultObjectKind kind = sealed.receipt().kind;
        const QString& id = sealed.receipt().id;
        store().inTransaction([&] {
            if (const auto held = store().objectState(kind, id))
                store().writeServerCopy(kind, id, revision, sealed.storageEncoding(), held->deleted);
            else
                store().insertObjectRow(kind, id, {revision, sealed.storageEncoding(), false, 0, std::nullopt});
        });
    }

    // The service reports the object deleted; a pending local edit stays.
    void markServerDeleted(VaultObjectKind kind, const std::string& id, std::uint64_t revision)
    {
        const CloudVaultReceipt receipt{kind, QString::fromStdString(id), revision, 1, ++cursor_,
                                        QStringLiteral("2026-03-01T09:15:00Z"), QStringLiteral("2026-03-01T09:16:00Z")};
        store().inTransaction([&] {
            store().writeServerCopy(kind, QString::fromStdString(id), revision, receipt.storageEncoding(), true);
        });
    }

    void run(const char* sql, const std::vector<SQLiteReplicaConnection::Value>& values = {})
    {
        store().inTransaction([&] { store().connection().run(sql, values); });
    }

    // An open (or resolved) conflict of a credential with its copy, the
    // copy an object of its own as the fork leaves it.
    void recordCredentialConflict(const VaultConnectionPayload& owner, int original, int copy, bool resolved)
    {
        editLocally(passwordFor(copy, owner, "kept"));
        run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,resolved) "
            "VALUES('credential',?,?,1,'concurrentChange','preservedValue',?)",
            {QString::fromStdString(uuid(3, original)), QString::fromStdString(uuid(3, copy)),
             std::int64_t{resolved ? 1 : 0}});
    }

    ReplicaFolder folder_;
    std::shared_ptr<CloudReplicaLease> lease_;
    std::unique_ptr<SQLiteCloudReplicaStore> store_;
    VaultRootKeys roots_;
    int nextMutation_ = 1;
    std::int64_t cursor_ = 0;
};

// "kind/id@version" of every input, in the snapshot's order.
std::vector<std::string> described(const CloudBindingSnapshot& snapshot)
{
    std::vector<std::string> out;
    for (const CloudBindingInput& input : snapshot.inputs) {
        EXPECT_EQ(input.scope, replicaScope());
        out.push_back(std::string(rawValue(input.payload.kind())) + "/" + input.payload.id().toStdString() + "@"
                      + input.version.token().toStdString());
    }
    return out;
}

std::string key(VaultObjectKind kind, const std::string& id, const char* version)
{
    return std::string(rawValue(kind)) + "/" + id + "@" + version;
}

TEST_F(BindingSnapshotTest, AnEmptyReplicaOffersNothing)
{
    const CloudBindingSnapshot result = snapshot();
    EXPECT_EQ(result.scope, replicaScope());
    EXPECT_TRUE(result.inputs.empty());
    EXPECT_TRUE(result.blockedCredentials.empty());
}

TEST_F(BindingSnapshotTest, LiveObjectsAtTheirServerOrLocalVersion)
{
    using K = VaultObjectKind;
    const auto web = connection(1, {uuid(3, 1)});
    storeServerCopy(web, 4);
    // A credential with a server copy and a pending edit: the edit's version.
    storeServerCopy(passwordFor(1, web, "old"), 2);
    editLocally(passwordFor(1, web, "new"));
    editLocally(passwordFor(1, web, "newer"));
    // A profile whose pending edit is a deletion is left out.
    storeServerCopy(model(1), 3);
    deleteLocally(K::modelProfile, uuid(2, 1));
    // A profile known only here.
    editLocally(model(2));
    // A server deletion is left out, even with a pending edit.
    editLocally(model(3));
    markServerDeleted(K::modelProfile, uuid(2, 3), 5);
    // Kinds the planner does not take.
    storeServerCopy(conversation(1), 1);
    editLocally(conversation(2));
    editLocally(VaultTaskReceiptPayload{uuid(5, 1), "agent", "completed", "", "2026-03-01T09:15:00Z"});
    editLocally(VaultPreferencesPayload{uuid(6, 1), "zh-Hans", "system", std::nullopt, std::nullopt});

    const CloudBindingSnapshot result = snapshot();
    EXPECT_EQ(described(result), (std::vector<std::string>{key(K::connection, uuid(1, 1), "s4"),
                                                           key(K::credential, uuid(3, 1), "l2"),
                                                           key(K::modelProfile, uuid(2, 2), "l1")}));
    // The credential's payload is the pending edit's.
    const auto* credential = result.inputs[1].payload.get<VaultCredentialPayload>();
    ASSERT_NE(credential, nullptr);
    EXPECT_TRUE(credential->withSecret([](QByteArrayView secret) { return secret == QByteArrayView("newer"); }));
}

// Pages of 100 in object-key order; skipped entries count towards a page.
TEST_F(BindingSnapshotTest, WalksEveryPage)
{
    for (const int total : {100, 101, 250}) {
        SCOPED_TRACE(total);
        run("DELETE FROM replica_objects");
        // Conversations sort before connections' neighbours: "connection" <
        // "conversation" < "credential" < "modelProfile".
        store().inTransaction([&] {
            for (int n = 0; n < total - 2; ++n)
                store().saveLocalEdit(CloudLocalEdit::put(VaultPayload(conversation(n)), roots_.front().duplicate()));
            store().saveLocalEdit(
                CloudLocalEdit::put(VaultPayload(connection(1, {})), roots_.front().duplicate()));
            store().saveLocalEdit(CloudLocalEdit::put(VaultPayload(model(total)), roots_.front().duplicate()));
        });
        const CloudBindingSnapshot result = snapshot();
        EXPECT_EQ(described(result),
                  (std::vector<std::string>{key(VaultObjectKind::connection, uuid(1, 1), "l1"),
                                            key(VaultObjectKind::modelProfile, uuid(2, total), "l1")}));
    }
}

TEST_F(BindingSnapshotTest, OpenCredentialConflictsBlockBothIDs)
{
    const auto web = connection(1, {uuid(3, 1)});
    storeServerCopy(passwordFor(1, web), 2);
    storeServerCopy(passwordFor(3, web), 2);
    recordCredentialConflict(web, 1, 2, false);
    recordCredentialConflict(web, 3, 4, true);
    // A conflict of another kind blocks nothing.
    editLocally(model(9));
    run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,resolved) "
        "VALUES('modelProfile',?,?,1,'concurrentChange','preservedValue',0)",
        {QString::fromStdString(uuid(2, 8)), QString::fromStdString(uuid(2, 9))});

    const CloudBindingSnapshot result = snapshot();
    EXPECT_EQ(result.blockedCredentials,
              (std::set<QString>{QString::fromStdString(uuid(3, 1)), QString::fromStdString(uuid(3, 2))}));
}

// A credential whose local edit the service overtook is forked into a copy;
// both stay blocked until the user decides, and then the service's side
// binds again while the copy is bound by nothing.
TEST_F(BindingSnapshotTest, AForkedCredentialIsBlockedUntilResolved)
{
    const auto web = connection(1, {uuid(3, 1)});
    const QString credentialID = QString::fromStdString(uuid(3, 1));
    storeServerCopy(web, 4);
    storeServerCopy(passwordFor(1, web, "old"), 2);
    editLocally(passwordFor(1, web, "mine"));
    const CloudVaultRecord theirs = sealedRecord(passwordFor(1, web, "theirs"), 3);
    const std::optional<CloudConflictCopy> copy = store().forkConflictCopy(
        VaultObjectKind::credential, credentialID, 1,
        CloudConflictRemote::record(CloudDownloadedObject::verified(theirs, roots_.front(), replicaScope())), roots_,
        roots_.front());
    ASSERT_TRUE(copy.has_value());

    const std::set<VaultModelProtocol> protocols{allVaultModelProtocols.begin(), allVaultModelProtocols.end()};
    CloudBindingSnapshot open = snapshot();
    EXPECT_EQ(open.blockedCredentials, (std::set<QString>{credentialID, copy->copyID}));
    EXPECT_EQ(described(open), (std::vector<std::string>{
                                   key(VaultObjectKind::connection, uuid(1, 1), "s4"),
                                   key(VaultObjectKind::credential, uuid(3, 1), "s3"),
                                   key(VaultObjectKind::credential, copy->copyID.toStdString(), "l1")}));
    const CloudBindingPlan blocked = open.makePlan(protocols);
    EXPECT_TRUE(blocked.connections.empty());
    ASSERT_FALSE(blocked.issues.empty());
    EXPECT_EQ(blocked.issues[0], (CloudBindingIssue{VaultObjectKind::connection, QString::fromStdString(uuid(1, 1)),
                                                    CloudBindingIssueReason::credentialConflict}));

    store().resolveCredentialConflict(copy->copyID, 3, 1, CloudCredentialConflictSelection::keepRemote, roots_,
                                      roots_.front());
    const CloudBindingSnapshot resolved = snapshot();
    EXPECT_TRUE(resolved.blockedCredentials.empty());
    const CloudBindingPlan plan = resolved.makePlan(protocols);
    ASSERT_EQ(plan.connections.size(), 1u);
    ASSERT_EQ(plan.connections[0].credentials.size(), 1u);
    EXPECT_EQ(plan.connections[0].credentials[0].version, CloudBindingVersion::server(3));
    EXPECT_TRUE(plan.connections[0].credentials[0].payload.withSecret(
        [](QByteArrayView secret) { return secret == QByteArrayView("theirs"); }));
    EXPECT_EQ(plan.issues, (std::vector<CloudBindingIssue>{{VaultObjectKind::credential, copy->copyID,
                                                            CloudBindingIssueReason::unboundCredential}}));
}

TEST_F(BindingSnapshotTest, BrokenRowsAreCorrupt)
{
    struct BrokenRow {
        const char* name;
        std::function<void()> damage;
    };
    const auto web = connection(1, {});
    const BrokenRow rows[] = {
        {"a live server copy without a revision",
         [&] {
             storeServerCopy(web, 1);
             run("UPDATE replica_objects SET server_revision=NULL");
         }},
        {"a live server copy at revision 0",
         [&] {
             storeServerCopy(web, 1);
             run("UPDATE replica_objects SET server_revision=0");
         }},
        {"a conflict whose original ID is no text",
         [&] {
             editLocally(passwordFor(2, web));
             run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,resolved) "
                 "VALUES('credential',X'00',?,1,'concurrentChange','preservedValue',0)",
                 {QString::fromStdString(uuid(3, 2))});
         }},
    };
    for (const BrokenRow& row : rows) {
        SCOPED_TRACE(row.name);
        run("DELETE FROM replica_conflicts");
        run("DELETE FROM replica_objects");
        row.damage();
        EXPECT_REPLICA_ERROR((void)snapshot(), corrupt);
    }
}

TEST_F(BindingSnapshotTest, AMissingRootAndAReleasedLeaseFail)
{
    storeServerCopy(model(1), 1);
    EXPECT_REPLICA_ERROR((void)store().bindingSnapshot({}), missingRoot);
    lease_->release();
    EXPECT_REPLICA_ERROR((void)snapshot(), stopped);
}

// What the store read, planned: the connection and its password are bound,
// the profile whose API key is in an open conflict is not.
TEST_F(BindingSnapshotTest, PlansWhatTheReplicaHolds)
{
    const auto web = connection(1, {uuid(3, 1)});
    storeServerCopy(web, 4);
    storeServerCopy(passwordFor(1, web), 2);
    const auto profile = model(1, uuid(3, 5));
    storeServerCopy(profile, 1);
    storeServerCopy(apiKeyFor(5, profile), 1);
    editLocally(apiKeyFor(6, profile));
    run("INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,resolved) "
        "VALUES('credential',?,?,1,'concurrentChange','preservedValue',0)",
        {QString::fromStdString(uuid(3, 5)), QString::fromStdString(uuid(3, 6))});

    const CloudBindingPlan plan =
        snapshot().makePlan({allVaultModelProtocols.begin(), allVaultModelProtocols.end()});
    ASSERT_EQ(plan.connections.size(), 1u);
    EXPECT_EQ(plan.connections[0].configVersion, CloudBindingVersion::server(4));
    ASSERT_EQ(plan.connections[0].credentials.size(), 1u);
    EXPECT_EQ(plan.connections[0].credentials[0].version, CloudBindingVersion::server(2));
    EXPECT_TRUE(plan.models.empty());
    EXPECT_EQ(plan.issues,
              (std::vector<CloudBindingIssue>{
                  {VaultObjectKind::modelProfile, QString::fromStdString(uuid(2, 1)),
                   CloudBindingIssueReason::credentialConflict},
                  {VaultObjectKind::credential, QString::fromStdString(uuid(3, 5)),
                   CloudBindingIssueReason::unboundCredential},
                  {VaultObjectKind::credential, QString::fromStdString(uuid(3, 6)),
                   CloudBindingIssueReason::unboundCredential}}));
}

// The way the data session reads it: the snapshot taken on the replica's
// own thread through its actor, and planned on the caller's.
TEST(BindingSnapshotThroughTheActor, ReadsOnTheReplicaThread)
{
    ReplicaFolder folder;
    const auto lease = std::make_shared<CloudReplicaLease>(replicaScope());
    Operations operations;
    const auto opened = operations.start(CloudReplicaActor::open(replicaScope(), folder.base(), lease));
    ASSERT_TRUE(waitUntilDone(opened));
    ASSERT_TRUE(opened->value.has_value()) << opened->failure();
    const std::shared_ptr<CloudReplicaActor> actor = *opened->value;

    const VaultRootKey root(1);
    const auto profile = model(1, uuid(3, 1));
    auto edits = [profile, key = apiKeyFor(1, profile), root = root.duplicate()](SQLiteCloudReplicaStore& store) {
        store.apply(CloudLocalEdit::put(VaultPayload(profile), root.duplicate()));
        store.apply(CloudLocalEdit::put(VaultPayload(VaultCredentialPayload::fromWire(key.wire())), root.duplicate()));
    };
    const auto applied = operations.start(actor->run(std::move(edits)));
    ASSERT_TRUE(waitUntilDone(applied));
    ASSERT_TRUE(applied->value.has_value()) << applied->failure();

    VaultRootKeys roots;
    roots.push_back(root.duplicate());
    auto read = [roots = std::move(roots)](SQLiteCloudReplicaStore& store) { return store.bindingSnapshot(roots); };
    const auto taken = operations.start(actor->run(std::move(read)));
    ASSERT_TRUE(waitUntilDone(taken));
    ASSERT_TRUE(taken->value.has_value()) << taken->failure();
    const CloudBindingPlan plan =
        taken->value->makePlan({allVaultModelProtocols.begin(), allVaultModelProtocols.end()});
    ASSERT_EQ(plan.models.size(), 1u);
    ASSERT_TRUE(plan.models[0].credential.has_value());
    EXPECT_EQ(plan.models[0].credential->version, CloudBindingVersion::local(1));
    EXPECT_TRUE(plan.issues.empty());

    const auto closed = operations.start(actor->close());
    ASSERT_TRUE(waitUntilDone(closed));
    EXPECT_FALSE(lease->isActive());
}

} // namespace
} // namespace tw::test
