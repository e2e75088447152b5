// The data session's credential bindings over its real parts: publication
// into the keyring with its re-checks, the lookup of the publication in
// force, the resolution of a runtime binding, and the hand-out of its secret
// to a consumer whose proof still matches (a connection's only to a host key
// pinned with the generation the proof reports).

#include "cloud/CloudError.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/BindingWorkKit.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QMetaObject>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tw::test::bindingwork {
namespace {

using Kind = DesktopCloudRuntimeBindingKind;

// The tests pin kHostKey, and kOtherKey stands in as the mismatch. Both carry the same algorithm
// name, so a refusal of kOtherKey comes from the key body and not from the key type.
const QString kHostKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
const QString kOtherKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJ1A2sr8g3HJ6ZXbG2EcrWDvfMpVaCQh5FtO6y3sJ7y");

// A model profile with its API key, a connection with its password.
struct Published {
    // The connection lists its credential ID before that credential exists. The 201 here has to
    // agree with the 201 that seed() gives to passwordFor(), or the connection would point at a
    // credential the replica does not hold.
    VaultModelProfilePayload model = modelProfile(1);
    VaultConnectionPayload connection = sshConnection(1, {uuid(3, 201)});
};

// Adds a small stock of objects and a reader for secrets to the shared fixture. Nothing is
// published here: a test calls seed(), may change or add objects, and then publishes, so it
// decides which replica state the publication describes.
class BindingWork : public BindingWorkTest {
protected:
    // Puts each owner and then its credential, which is built from the owner's payload. The two
    // secrets differ, so a test that reads one can tell that it got the right one. Tests that add
    // objects beside these must use other numbers, since 1, 101 and 201 are taken.
    Published seed()
    {
        Published objects;
        put(VaultPayload(objects.model));
        put(VaultPayload(apiKeyFor(101, objects.model, "sk-live-101")));
        put(VaultPayload(objects.connection));
        put(VaultPayload(passwordFor(201, objects.connection, "hunter2-201")));
        return objects;
    }

    // What `input` hands over, consumed once.
    static std::string consumed(DesktopCloudRuntimeInput& input, const DesktopCloudRuntimeAttempt& attempt)
    {
        // The text is cut by the returned length and not by a terminator, so extra or missing
        // bytes would show in the comparison: "sk-live-101" must come back as exactly 11
        // characters. An exception from consumeInto() passes through to the test.
        std::array<char, 256> buffer{};
        const std::size_t length = input.consumeInto(attempt, buffer);
        return std::string(buffer.data(), length);
    }
};

TEST_F(BindingWork, APublicationStagesEveryCredentialAndIsFoundAgainWhileTheReplicaStays)
{
    const Published objects = seed();
    EXPECT_FALSE(tw::waitFor(data_->publishedBindings(everyProtocol())).has_value()) << "nothing published yet";

    const DesktopCloudPublishedBindings published = tw::waitFor(data_->publishBindings(everyProtocol()));
    ASSERT_EQ(published.models().size(), 1u);
    ASSERT_EQ(published.connections().size(), 1u);
    EXPECT_EQ(published.models()[0], objects.model);
    EXPECT_EQ(activeManifestID(), published.id());
    // The seed has two credentials, the API key and the password, which makes two staged items.
    // The active manifest is a separate item and does not count here.
    EXPECT_EQ(stagedAccounts().size(), 2) << "one staged item per credential";

    const auto again = tw::waitFor(data_->publishedBindings(everyProtocol()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id(), published.id());

    // A change of the replica means the publication in force no longer
    // describes it; nothing is written by asking.
    VaultModelProfilePayload renamed = objects.model;
    // Only the display name changes, no credential or endpoint. put() writes straight into the
    // replica without going through the data session, so the lookup has to find the difference by
    // itself when it is asked.
    renamed.name = "renamed";
    put(VaultPayload(renamed));
    EXPECT_FALSE(tw::waitFor(data_->publishedBindings(everyProtocol())).has_value());
    EXPECT_EQ(activeManifestID(), published.id());
}

// A session made without the keyring's binding store (an account service
// set up without one) answers unavailable instead of reaching for it.
TEST_F(BindingWork, WithoutABindingStoreNothingIsPublishedOrHandedOut)
{
    seed();
    // The session shares the fixture's vault, replica and lease, so the binding store is what its
    // publication and lookup lack. Parts also leaves `authorize` unset; the calls below end before
    // that could matter.
    DesktopCloudDataSession::Parts parts;
    parts.owner = vault_;
    parts.session = device_.session;
    parts.manager = manager_;
    parts.store = replica_;
    parts.lease = lease_;
    parts.runtimeRegistry = DesktopCloudRuntimeRegistry::make();
    parts.hostKeyPins = pins_;
    const auto bare = std::make_shared<DesktopCloudDataSession>(std::move(parts));
    EXPECT_EQ(outcomeOf(bare->publishBindings(everyProtocol())), "publication.unavailable");
    EXPECT_EQ(outcomeOf(bare->publishedBindings(everyProtocol())), "publication.unavailable");
    // Neither the random publication nor the ID "any" exists. With a store, an unknown publication
    // gives "runtime.publicationChanged", so "runtime.unavailable" shows that the absent store is
    // noticed before the request is looked at.
    EXPECT_EQ(outcomeOf(bare->runtimeBinding(QUuid::createUuid(), DesktopCloudRuntimeBindingKind::model,
                                             QStringLiteral("any"), everyProtocol())),
              "runtime.unavailable");
    EXPECT_TRUE(vault_->isActive()) << "an unavailable feature stops nothing";
}

TEST_F(BindingWork, APlanNeedsTheCallersProtocols)
{
    seed();
    // Without protocols the plan ends in an error and not in an empty plan, so a caller cannot
    // mistake a forgotten argument for a replica with nothing to bind.
    EXPECT_EQ(outcomeOf(data_->bindingPlan()), "runtime.unsupportedBinding");
    const CloudBindingPlan plan = tw::waitFor(data_->bindingPlan(everyProtocol()));
    EXPECT_EQ(plan.models.size(), 1u);
    EXPECT_EQ(plan.connections.size(), 1u);
    // The protocol set filters model profiles only. With anthropicMessages alone the seeded
    // profile drops out, while the SSH connection, which speaks no model protocol, is still
    // eligible.
    const DesktopCloudBindingEligibility eligibility =
        tw::waitFor(data_->bindingEligibility({VaultModelProtocol::anthropicMessages}));
    EXPECT_TRUE(eligibility.models().empty()) << "the profile speaks another protocol";
    EXPECT_EQ(eligibility.connections().size(), 1u);
}

TEST_F(BindingWork, AReplicaChangeBetweenTheTwoPreparationsKeepsThePreviousPublication)
{
    const Published objects = seed();
    // A first, undisturbed publication gives the state to fall back to. Its ID and its staged
    // accounts are kept so that the end of the test can show that the failed batch neither
    // replaced nor removed them.
    const QUuid previous = publish();
    const QStringList previousItems = stagedAccounts();

    // The readiness check inside the publication runs after the staging and
    // before the second preparation: the replica changes right there.
    const int before = authorizations_;
    // `call` is the running count of readiness checks, and `before` is that count after the first
    // publication. The second check from there is the one acted on: with `before` at 3, call 4
    // returns at once and call 5 edits the replica. The captures live in the closure and not in
    // the coroutine frame, so the hook must stay in place until its task has ended.
    onAuthorize_ = [this, before, objects](int call) -> QCoro::Task<void> {
        if (call != before + 2)
            co_return;
        VaultModelProfilePayload renamed = objects.model;
        renamed.name = "changed meanwhile";
        // The step may run after this statement, so it holds the root key through a shared pointer
        // and captures the payload by value. It gives the edit a duplicate of the key and keeps
        // its own.
        auto root = std::make_shared<VaultRootKey>(manager_->currentRootKey());
        auto step = [root, renamed](SQLiteCloudReplicaStore& store) {
            store.apply(CloudLocalEdit::put(VaultPayload(renamed), root->duplicate()));
        };
        // Waiting here completes the edit before the readiness check returns. Without the wait,
        // the second preparation could read the replica before the rename and find nothing
        // changed.
        co_await replica_->run(std::move(step));
    };
    EXPECT_EQ(outcomeOf(data_->publishBindings(everyProtocol())), "publication.bindingChanged");
    EXPECT_EQ(activeManifestID(), previous);
    EXPECT_EQ(stagedAccounts(), previousItems) << "the failed batch's staged items are gone";
    // A replica that changed meanwhile fails this one publication and not the session, so the
    // caller can simply publish again. A deactivation, tested next, ends the session itself.
    EXPECT_TRUE(data_->isActive());
}

TEST_F(BindingWork, ADeactivationWhileTheThirdOfFiveCredentialsIsStagedKeepsThePreviousManifest)
{
    std::vector<VaultModelProfilePayload> models;
    // Five profiles with keys 101 to 105 give five staged items, so a stop at the third leaves
    // some already written and some not yet begun. Both halves matter: the written ones must be
    // cleaned up and the others must not appear.
    for (int n = 1; n <= 5; ++n) {
        models.push_back(modelProfile(n));
        put(VaultPayload(models.back()));
        put(VaultPayload(apiKeyFor(100 + n, models.back(), "sk-five")));
    }
    const QUuid previous = publish();
    const QStringList previousItems = stagedAccounts();
    ASSERT_EQ(previousItems.size(), 5);

    // The third staged item's write asks the UI thread to deactivate; the
    // publication yields after that credential and finds the session gone.
    const std::weak_ptr<DesktopCloudDataSession> weak = data_;
    // The hook is set after the first publication, so that batch is staged undisturbed. It depends
    // on a count that starts at 1 for the new batch, although five items were staged before. The
    // weak pointer keeps neither the hook nor the queued call from letting the session go.
    keychain_->onStagedAdd([weak](int number) {
        if (number != 3)
            return;
        // The hook runs on the keyring's worker, and the queued call returns to it at once. The
        // third add therefore finishes normally, and the deactivation runs when the UI thread next
        // handles its events, which it does while waiting for the publication below.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (auto data = weak.lock())
                    data->deactivate();
            },
            Qt::QueuedConnection);
    });
    EXPECT_EQ(outcomeOf(data_->publishBindings(everyProtocol())), "CloudError.sessionChanged");
    keychain_->onStagedAdd({});
    EXPECT_FALSE(data_->isActive());
    EXPECT_EQ(activeManifestID(), previous);
    // The cleanup has to work although the session is already inactive: the list must again be
    // exactly the five accounts of the first publication, without the items the aborted batch had
    // added.
    EXPECT_EQ(stagedAccounts(), previousItems);
}

TEST_F(BindingWork, ResolutionRefusesWhatCannotBeHandedOutAtRunTime)
{
    // Beside the usable pair, one object per refusal.
    seed();
    VaultModelProfilePayload google = modelProfile(2);
    google.protocolName = "googleGenerateContent";
    VaultModelProfilePayload proxied = modelProfile(3);
    proxied.networkRoute = VaultNetworkRoute::systemProxy;
    VaultModelProfilePayload plain = modelProfile(4);
    plain.endpoint = "http://api.example/v1";
    VaultConnectionPayload keyed = sshConnection(2, {uuid(3, 202)});
    keyed.authMethod = VaultConnectionAuthMethod::sshPrivateKey;
    // The only connection the planner binds with two credentials: a key
    // and its passphrase.
    VaultConnectionPayload twice = sshConnection(3, {uuid(3, 203), uuid(3, 204)});
    twice.authMethod = VaultConnectionAuthMethod::sshPrivateKey;
    for (const auto* profile : {&google, &proxied, &plain}) {
        put(VaultPayload(*profile));
        // An ID is 36 characters long, and its last group starts at index 24. Read as a number,
        // that group gives back n, so modelProfile(2) gets credential 102, clear of the seed's
        // 101. The key is made after the profile was altered, so it belongs to the altered
        // profile.
        put(VaultPayload(apiKeyFor(100 + std::stoi(profile->id.substr(24)), *profile, "sk-refused")));
    }
    // The fingerprint is computed from the owner as it is at the time of the call, so authMethod
    // must be set before this is used. The secret is only a header line, which is enough because
    // no case in this test reaches a hand-out.
    const auto secretFor = [](int n, const VaultConnectionPayload& owner, VaultCredentialType type) {
        return VaultPayload(VaultCredentialPayload::make(uuid(3, n), owner.id, type, owner.bindingFingerprint(type),
                                                         VaultSecretBytes::copyOf(QByteArray("-----BEGIN KEY-----"))));
    };
    put(VaultPayload(keyed));
    put(secretFor(202, keyed, VaultCredentialType::sshPrivateKey));
    put(VaultPayload(twice));
    put(secretFor(203, twice, VaultCredentialType::sshPrivateKey));
    put(secretFor(204, twice, VaultCredentialType::sshKeyPassphrase));
    // The publication accepts all of these objects. What the table below checks is therefore the
    // resolution for run time, which is stricter than publishing.
    const QUuid publication = publish();

    struct Case {
        const char* name;
        Kind kind;
        std::string id;
        std::set<VaultModelProtocol> protocols;
        const char* outcome;
    };
    // Two kinds of refusal are kept apart. "runtime.publicationChanged" means that the publication
    // has no such entry, which includes an existing ID asked for under the wrong kind.
    // "runtime.unsupportedBinding" means that the entry is there but this caller or this runtime
    // cannot use it.
    const std::vector<Case> cases = {
        {"a profile asked for as a connection", Kind::ssh, modelProfile(1).id, everyProtocol(),
         "runtime.publicationChanged"},
        {"a connection asked for as a profile", Kind::model, uuid(1, 1), everyProtocol(), "runtime.publicationChanged"},
        {"an ID that is not published", Kind::model, uuid(2, 77), everyProtocol(), "runtime.publicationChanged"},
        {"googleGenerateContent, even when supported", Kind::model, google.id, everyProtocol(),
         "runtime.unsupportedBinding"},
        {"a profile behind the system proxy", Kind::model, proxied.id, everyProtocol(), "runtime.unsupportedBinding"},
        {"a profile over plain http", Kind::model, plain.id, everyProtocol(), "runtime.unsupportedBinding"},
        {"a protocol the caller cannot drive", Kind::model, modelProfile(1).id, {VaultModelProtocol::anthropicMessages},
         "runtime.unsupportedBinding"},
        {"private key authentication", Kind::ssh, keyed.id, everyProtocol(), "runtime.unsupportedBinding"},
        {"a key with its passphrase: two credentials", Kind::ssh, twice.id, everyProtocol(),
         "runtime.unsupportedBinding"},
        {"another publication", Kind::model, modelProfile(1).id, everyProtocol(), "runtime.publicationChanged"},
    };
    for (const Case& c : cases) {
        // The last case is recognised by its name and gets a fresh publication ID. If it were
        // renamed here or in the table alone, it would ask for a usable profile in the right
        // publication and succeed.
        const QUuid asked = std::string(c.name) == "another publication" ? QUuid::createUuid() : publication;
        EXPECT_EQ(outcomeOf(data_->runtimeBinding(asked, c.kind, QString::fromStdString(c.id), c.protocols)), c.outcome)
            << c.name;
    }
    EXPECT_TRUE(data_->isActive());
}

TEST_F(BindingWork, WhatTheIndexRefusesIsRefusedBeforeWhatTheReplicaAnswers)
{
    // The replica's metadata snapshot is read while the keyring answers the
    // index; over 8,192 entries it fails. An index that refuses the request
    // still gives its own answer, and a request the index accepts gives the
    // snapshot's, with and without a binding made before.
    const Published objects = seed();
    const QUuid publication = publish();
    // This binding has to be made before the rows are added, because afterwards a new resolution
    // of the same entry fails. It is used at the end to reach the snapshot through readInput().
    const auto bound = binding(publication, Kind::model, objects.model.id);
    QString replicaFile;
    for (QDirIterator it(folder_.path(), {QStringLiteral("replica.sqlite")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        replicaFile = it.next();
    ASSERT_FALSE(replicaFile.isEmpty());
    sqlite3* database = nullptr;
    // This is a second connection to a file that the replica actor also uses. It is closed before
    // anything else asks the replica, so it holds no lock while the session reads.
    ASSERT_EQ(sqlite3_open(replicaFile.toUtf8().constData(), &database), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at the start, so a busy database shows at once and not
    // halfway. One transaction adds either all rows or none.
    std::string insert = "BEGIN IMMEDIATE; INSERT INTO replica_objects(kind,id,server_deleted,local_version) VALUES";
    // 8,193 rows are one over the limit even without the seeded objects. The index fills the first
    // group of the ID as eight hex digits, which keeps the IDs distinct: 8192 becomes 00002000.
    // The rows are marked as deleted on the server and still count towards the limit.
    for (int i = 0; i < 8193; ++i)
        insert.append(i ? ",('credential','" : "('credential','")
            .append(QStringLiteral("%1-5eed-4a11-8000-0000000fffff").arg(i, 8, 16, QLatin1Char('0')).toStdString())
            .append("',1,0)");
    insert.append("; COMMIT;");
    char* message = nullptr;
    const int inserted = sqlite3_exec(database, insert.c_str(), nullptr, nullptr, &message);
    // The text is copied before sqlite3_free() releases it, and a null message becomes an empty
    // string, since std::string must not be built from null. The assertion comes after the close,
    // so a failed insert leaves no open connection behind.
    const std::string failure = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(database);
    ASSERT_EQ(inserted, SQLITE_OK) << failure;

    struct Case {
        const char* name;
        QUuid publication;
        std::string id;
        std::set<VaultModelProtocol> protocols;
        const char* outcome;
    };
    // The first three requests are refused from the index alone and keep their own answer although
    // the snapshot has failed too. Only the last one gets past the index, and so it shows the
    // snapshot's limit error.
    const std::vector<Case> cases = {
        {"another publication", QUuid::createUuid(), objects.model.id, everyProtocol(), "runtime.publicationChanged"},
        {"an ID that is not published", publication, uuid(2, 77), everyProtocol(), "runtime.publicationChanged"},
        {"a protocol the caller cannot drive", publication, objects.model.id, {VaultModelProtocol::anthropicMessages},
         "runtime.unsupportedBinding"},
        {"a usable entry", publication, objects.model.id, everyProtocol(), "runtime.limitExceeded"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf(data_->runtimeBinding(c.publication, Kind::model, QString::fromStdString(c.id),
                                                  c.protocols)),
                  c.outcome)
            << c.name;
    }
    const auto attempt = bound->beginAttempt(QUuid::createUuid());
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model))),
              "runtime.limitExceeded");
    EXPECT_FALSE(attempt->isActive());
    EXPECT_TRUE(data_->isActive());
}

TEST_F(BindingWork, ABoundObjectWhoseRecordNoLongerOpensGivesTheReplicasErrorAfterTheVersionChecks)
{
    // The bound profile's payload is read while the keyring answers the
    // index. A record that no longer opens still gives the replica's own
    // error, and only where the payload is read: a version that no longer
    // matches the index is refused first.
    const Published objects = seed();
    const QUuid publication = publish();
    const auto bound = binding(publication, Kind::model, objects.model.id);
    QString replicaFile;
    for (QDirIterator it(folder_.path(), {QStringLiteral("replica.sqlite")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        replicaFile = it.next();
    ASSERT_FALSE(replicaFile.isEmpty());
    // `set` on the profile's small columns, or with `records` on its
    // record and snapshot.
    const auto change = [&](const std::string& set, bool records) {
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open(replicaFile.toUtf8().constData(), &database), SQLITE_OK);
        const std::string where =
            "kind='modelProfile' AND id='" + QString::fromStdString(objects.model.id).toLower().toStdString() + "'";
        const std::string update = records ? "UPDATE replica_records SET " + set
                + " WHERE record_row=(SELECT record_row FROM replica_objects WHERE " + where + ")"
                                           : "UPDATE replica_objects SET " + set + " WHERE " + where;
        char* message = nullptr;
        const int updated = sqlite3_exec(database, update.c_str(), nullptr, nullptr, &message);
        const std::string failure = message ? message : "";
        sqlite3_free(message);
        const int rows = sqlite3_changes(database);
        sqlite3_close(database);
        ASSERT_EQ(updated, SQLITE_OK) << failure;
        ASSERT_EQ(rows, 1);
    };

    // One zero byte replaces the snapshot, and the version columns stay as they were. The index
    // still matches, so the resolution goes on to the payload and fails there.
    change("local_snapshot=x'00'", true);
    const std::string unreadable = outcomeOf(data_->runtimeBinding(publication, Kind::model,
                                                                   QString::fromStdString(objects.model.id),
                                                                   everyProtocol()));
    EXPECT_NE(unreadable, "ok");
    // The exact replica error is left open; it only must not be a runtime refusal. rfind() with
    // position 0 tests the start of the text alone: "runtime.limitExceeded" would give 0, and a
    // text with another beginning gives npos.
    EXPECT_EQ(unreadable.rfind("runtime.", 0), std::string::npos) << unreadable;
    auto attempt = bound->beginAttempt(QUuid::createUuid());
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model))),
              unreadable);
    EXPECT_FALSE(attempt->isActive());

    // The snapshot stays unreadable while the version moves on by one, so both faults are present
    // at once. That the answer now changes to "runtime.publicationChanged" proves that versions
    // are compared before the payload's error is reported.
    change("local_version=local_version+1", false);
    EXPECT_EQ(outcomeOf(data_->runtimeBinding(publication, Kind::model, QString::fromStdString(objects.model.id),
                                              everyProtocol())),
              "runtime.publicationChanged");
    attempt = bound->beginAttempt(QUuid::createUuid());
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model))),
              "runtime.publicationChanged");
    EXPECT_FALSE(attempt->isActive());
    EXPECT_TRUE(data_->isActive());
}

TEST_F(BindingWork, ABindingCarriesWhatItWasResolvedFromAndPrintsNothingOfIt)
{
    const Published objects = seed();
    const QUuid publication = publish();
    // Identifiers differing only in letter case name the same entry.
    const auto model = binding(publication, Kind::model, QString::fromStdString(objects.model.id).toUpper().toStdString());
    EXPECT_EQ(model->summary(), (DesktopCloudRuntimeBindingSummary{Kind::model, QStringLiteral("model 1"),
                                                                   QStringLiteral("https://api.example/v1")}));
    ASSERT_NE(model->model(), nullptr);
    EXPECT_EQ(model->connection(), nullptr);
    EXPECT_EQ(model->publicationID(), publication);
    EXPECT_EQ(model->generation(), registry_->epoch());
    EXPECT_EQ(model->scopeKey(), data_->bindingScopeKey());

    const auto ssh = binding(publication, Kind::ssh, objects.connection.id);
    // The summary keeps the host as the connection spells it, "Web.Example", with the port
    // appended. The pins in the later tests use "web.example", so the display text is not what a
    // pin is looked up by letter for letter.
    EXPECT_EQ(ssh->summary(), (DesktopCloudRuntimeBindingSummary{Kind::ssh, QStringLiteral("web 1"),
                                                                 QStringLiteral("Web.Example:2222")}));
    EXPECT_NE(ssh->token(), model->token());
    std::ostringstream printed;
    // A binding can end up in a log or in a failed assertion, and both print through this
    // operator. The fixed text keeps names, endpoints and tokens out of such output.
    printed << *ssh;
    EXPECT_EQ(printed.str(), "binding(<redacted>)");
}

TEST_F(BindingWork, AModelKeyGoesOnceToTheProofOfItsOwnAttempt)
{
    const Published objects = seed();
    const auto bound = binding(publish(), Kind::model, objects.model.id);
    const auto attempt = bound->beginAttempt(QUuid::createUuid());
    DesktopCloudRuntimeAttemptGuard guard(attempt);
    const auto proof = DesktopCloudRuntimePeerProof::model(attempt, objects.model);
    const auto input = tw::waitFor(bound->readInput(attempt, proof));
    // EXPECT_EQ would print both strings on a failure, and with them the secret. Comparing inside
    // EXPECT_TRUE prints only that the condition was false.
    EXPECT_TRUE(consumed(*input, *attempt) == "sk-live-101") << "another secret was handed over";
    std::array<char, 64> again{};
    EXPECT_THROW(input->consumeInto(*attempt, again), DesktopCloudRuntimeError) << "a second consume";
    EXPECT_FALSE(attempt->isActive());

    // A proof for another profile's configuration does not match.
    VaultModelProfilePayload elsewhere = objects.model;
    // Only the endpoint differs; the profile ID is still the bound one. The refusal shows that a
    // proof is matched on the configuration the consumer really uses and not just on the profile's
    // identity.
    elsewhere.endpoint = "https://attacker.example/v1";
    const auto next = bound->beginAttempt(QUuid::createUuid());
    EXPECT_EQ(outcomeOf(bound->readInput(next, DesktopCloudRuntimePeerProof::model(next, elsewhere))),
              "runtime.invalidAttempt");
    EXPECT_FALSE(next->isActive()) << "a refused read finishes its attempt";
}

TEST_F(BindingWork, AConnectionsPasswordGoesOnlyToTheKeyPinnedWithItsGeneration)
{
    const Published objects = seed();
    const auto bound = binding(publish(), Kind::ssh, objects.connection.id);
    pins_->pin(QStringLiteral("web.example"), 2222, kHostKey, 7);

    struct Case {
        const char* name;
        std::optional<QString> key;
        std::optional<std::int64_t> generation;
        const char* outcome;
    };
    // Each refused row departs from the pinned pair, key kHostKey with generation 7, in one
    // respect. The last row matches in both and must succeed, which shows that the refusals above
    // come from that one difference and not from the shared host, port or user.
    const std::vector<Case> cases = {
        {"another host key", kOtherKey, 7, "runtime.invalidAttempt"},
        {"the pinned key with an older generation", kHostKey, 6, "runtime.invalidAttempt"},
        {"no host key", std::nullopt, 7, "runtime.invalidAttempt"},
        {"pin generation zero", kHostKey, 0, "runtime.invalidAttempt"},
        {"the pinned key and generation", kHostKey, 7, "ok"},
    };
    for (const Case& c : cases) {
        const QUuid channel = QUuid::createUuid();
        const auto attempt = bound->beginAttempt(channel);
        DesktopCloudRuntimeAttemptGuard guard(attempt);
        // The host is spelled "WEB.example" here, "web.example" in the pin and "Web.Example" in
        // the connection, so the accepted row also shows that letter case does not matter. The
        // channel has to be the one the attempt was begun with.
        const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, QStringLiteral("WEB.example"), 2222,
                                                             QStringLiteral("Ops"), c.key, c.generation);
        try {
            const auto input = tw::waitFor(bound->readInput(attempt, proof));
            // Reaching this line means that a secret was released, which is right only for the
            // "ok" row. A refusal skips it and is compared in the handler, so both a wrong release
            // and a wrong error fail the case.
            EXPECT_STREQ(c.outcome, "ok") << c.name;
            EXPECT_TRUE(consumed(*input, *attempt) == "hunter2-201") << c.name << ": another secret";
        } catch (...) {
            EXPECT_EQ(outcomeOfCurrent(), c.outcome) << c.name;
            EXPECT_FALSE(attempt->isActive()) << c.name;
        }
    }

    // The pin moves between the check before the keyring read and the one
    // before the hand-over: nothing is released.
    const QUuid channel = QUuid::createUuid();
    const auto attempt = bound->beginAttempt(channel);
    const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, QStringLiteral("web.example"), 2222,
                                                         QStringLiteral("Ops"), kHostKey, 7);
    // One more isPinned() call still succeeds, and the next one reads the pin as moved. With a
    // single check per read the password would go out, so this step depends on readInput()
    // checking twice.
    pins_->moveAfter(1);
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, proof)), "runtime.invalidAttempt");
    EXPECT_FALSE(attempt->isActive());
}

// The hand-out resolves again on the index its binding was made from; the
// manifest in force is read only with the secret. Changed behind the data
// session's back before the hand-out, or while it runs (here while the pin
// is checked), nothing is released.
TEST_F(BindingWork, AManifestChangedAfterTheResolutionReleasesNothing)
{
    const Published objects = seed();
    const QString service = QString::fromLatin1(DesktopCloudBindingStore::service);
    const QString active = data_->bindingScopeKey() + QStringLiteral(":active");
    publish();
    // Both publications keep their manifest under the same account, so the first one has to be
    // copied out before the second replaces it. Written back later, it is well formed but belongs
    // to a publication the binding was not made from.
    const std::optional<MemorySecretStore::Item> earlier = secrets_->item(service, active);
    ASSERT_TRUE(earlier.has_value());
    const auto bound = binding(publish(), Kind::ssh, objects.connection.id);
    pins_->pin(QStringLiteral("web.example"), 2222, kHostKey, 7);

    struct Case {
        const char* name;
        std::function<void()> change;
        bool beforeTheHandOut;
    };
    const auto writeBackEarlier = [&] { secrets_->insert(service, active, earlier->data); };
    const auto remove = [&] { secrets_->remove(service, active); };
    const std::vector<Case> cases = {
        {"an earlier publication's manifest written back", writeBackEarlier, false},
        {"the manifest removed", remove, false},
        {"an earlier publication's manifest written back before the hand-out", writeBackEarlier, true},
        {"the manifest removed before the hand-out", remove, true},
    };
    for (const Case& c : cases) {
        // The cases share one binding and one keyring, so the manifest in force is saved here and
        // put back after the refusal. Otherwise the next case would start from the damage of this
        // one.
        const std::optional<MemorySecretStore::Item> current = secrets_->item(service, active);
        ASSERT_TRUE(current.has_value()) << c.name;
        const int checksBefore = pins_->checks();
        if (c.beforeTheHandOut)
            c.change();
        else
            pins_->onCheck([&](int number) {
                // The check count runs on across the cases, so the first check of this read is one
                // more than the count taken before it. The hook refers to locals of this loop
                // round and is cleared before the round ends.
                if (number == checksBefore + 1)
                    c.change();
            });
        const QUuid channel = QUuid::createUuid();
        const auto attempt = bound->beginAttempt(channel);
        const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, QStringLiteral("web.example"), 2222,
                                                             QStringLiteral("Ops"), kHostKey, 7);
        EXPECT_EQ(outcomeOf(bound->readInput(attempt, proof)), "runtime.publicationChanged") << c.name;
        EXPECT_FALSE(attempt->isActive()) << c.name;
        pins_->onCheck({});
        // Put back, the same binding hands its secret out again.
        secrets_->insert(service, active, current->data);
        // The new attempt uses the same binding and the same channel. Its success shows that the
        // refusal came from the manifest alone and did not spoil the binding for good.
        const auto next = bound->beginAttempt(channel);
        DesktopCloudRuntimeAttemptGuard guard(next);
        const auto input = tw::waitFor(bound->readInput(
            next, DesktopCloudRuntimePeerProof::ssh(next, channel, QStringLiteral("web.example"), 2222,
                                                    QStringLiteral("Ops"), kHostKey, 7)));
        EXPECT_TRUE(consumed(*input, *next) == "hunter2-201") << c.name;
    }
}

TEST_F(BindingWork, ALocalEditAskedForWhileTheSecretIsFetchedStopsTheFetch)
{
    const Published objects = seed();
    const auto bound = binding(publish(), Kind::ssh, objects.connection.id);
    pins_->pin(QStringLiteral("web.example"), 2222, kHostKey, 7);

    // While the fetch waits on its first pin check, the UI thread asks for a
    // local edit: its reset drops the attempts before the busy vault session
    // refuses it.
    std::optional<QCoro::Task<void>> edit;
    // The blocking call holds the worker inside the pin check until the UI thread has asked for
    // the edit, so the edit surely falls within the fetch. This needs the check to run off the UI
    // thread, or the call would wait for itself. Later checks are ignored, since another emplace()
    // would drop the first edit's task.
    pins_->onCheck([this, &edit](int number) {
        if (number != 1)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, &edit] { edit.emplace(data_->saveLocalPayload(VaultPayload(modelProfile(8)))); },
            Qt::BlockingQueuedConnection);
    });
    const QUuid channel = QUuid::createUuid();
    const auto attempt = bound->beginAttempt(channel);
    const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, QStringLiteral("web.example"), 2222,
                                                         QStringLiteral("Ops"), kHostKey, 7);
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, proof)), "runtime.publicationChanged");
    pins_->onCheck({});
    ASSERT_TRUE(edit.has_value());
    // Both operations fail, each for its own reason: the fetch because its attempt was dropped,
    // and the edit because the vault session was still busy with the fetch. The edit's task is
    // kept until here so that its outcome can be read.
    EXPECT_EQ(outcomeOf(std::move(*edit)), "VaultKeyError.operationInProgress");
    EXPECT_FALSE(attempt->isActive());
}

TEST_F(BindingWork, WithoutPinsNoConnectionPasswordLeaves)
{
    const Published objects = seed();
    // The same session built without the program's pins.
    DesktopCloudDataSession::Parts parts;
    parts.owner = vault_;
    parts.session = device_.session;
    parts.manager = manager_;
    parts.store = replica_;
    parts.lease = lease_;
    parts.authorize = []() -> QCoro::Task<void> { co_return; };
    parts.bindingStore = bindings_;
    parts.runtimeRegistry = registry_;
    auto unpinned = std::make_shared<DesktopCloudDataSession>(std::move(parts));
    vault_->adoptDataSession(unpinned);
    // Publishing and resolving succeed without pins, so only the hand-out depends on them. With no
    // pins to ask, the key counts as not pinned and the password is refused.
    const QUuid publication = tw::waitFor(unpinned->publishBindings(everyProtocol())).id();
    const auto bound = tw::waitFor(unpinned->runtimeBinding(publication, Kind::ssh,
                                                            QString::fromStdString(objects.connection.id),
                                                            everyProtocol()));
    const QUuid channel = QUuid::createUuid();
    const auto attempt = bound->beginAttempt(channel);
    const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, QStringLiteral("web.example"), 2222,
                                                         QStringLiteral("Ops"), kHostKey, 7);
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, proof)), "runtime.invalidAttempt");
    unpinned->deactivate();
    // The fixture's own session takes its place in the vault session again, after the substitute
    // was deactivated, so the teardown finds the arrangement that the setup left.
    vault_->adoptDataSession(data_);
}

TEST_F(BindingWork, AConsumerThatThrowsStillFreesItsPlace)
{
    const Published objects = seed();
    const auto bound = binding(publish(), Kind::model, objects.model.id);
    // More rounds than there are places: a forgotten attempt would block
    // the 33rd begin with operationInProgress.
    for (int round = 0; round < 40; ++round) {
        try {
            const auto attempt = bound->beginAttempt(QUuid::createUuid());
            // The guard is what frees the place: the throw below unwinds this scope, and no other
            // line finishes the attempt on that path. It has to be made right after
            // beginAttempt(), so that a failing readInput() is covered as well.
            DesktopCloudRuntimeAttemptGuard guard(attempt);
            const auto input = tw::waitFor(bound->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model)));
            std::array<char, 64> buffer{};
            input->consumeInto(*attempt, buffer);
            throw std::runtime_error("the consumer's connection failed");
        } catch (const std::runtime_error& error) {
            // Comparing the text tells the error thrown above from another runtime_error, so a
            // failed begin or read cannot pass for the expected one.
            ASSERT_STREQ(error.what(), "the consumer's connection failed") << "round " << round;
        }
    }
}

TEST_F(BindingWork, StaleAttemptsAndBindingsAreRefused)
{
    const Published objects = seed();
    const QUuid publication = publish();
    const auto bound = binding(publication, Kind::model, objects.model.id);

    // A local edit after the binding was made: the read fails at once.
    auto attempt = bound->beginAttempt(QUuid::createUuid());
    // Unlike put(), this edit goes through the data session, which drops what was handed out
    // before. The saved profile is a new one and has nothing to do with the bound profile; the
    // binding goes stale all the same.
    tw::waitFor(data_->saveLocalPayload(VaultPayload(modelProfile(8))));
    EXPECT_EQ(outcomeOf(bound->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model))),
              "runtime.sessionChanged");
    EXPECT_FALSE(attempt->isActive());
    try {
        // The same stale binding answers differently by stage: the attempt begun before the edit
        // ends with "runtime.sessionChanged", while a new begin is refused with
        // publicationChanged.
        bound->beginAttempt(QUuid::createUuid());
        ADD_FAILURE() << "a stale binding begins nothing";
    } catch (const DesktopCloudRuntimeError& error) {
        EXPECT_EQ(error.value(), DesktopCloudRuntimeError::Case::publicationChanged);
    }

    // A cancelled read finishes its attempt.
    const auto fresh = binding(publication, Kind::model, objects.model.id);
    attempt = fresh->beginAttempt(QUuid::createUuid());
    std::stop_source stop;
    // The stop is requested before the read begins, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_EQ(outcomeOf(fresh->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model),
                                         stop.get_token())),
              "cancelled");
    EXPECT_FALSE(attempt->isActive());

    // An attempt of another binding does not fit this one.
    const auto other = binding(publication, Kind::model, objects.model.id);
    // Both bindings come from the same entry of the same publication, and the proof fits the
    // attempt. The refusal therefore rests only on which binding began the attempt.
    attempt = other->beginAttempt(QUuid::createUuid());
    EXPECT_EQ(outcomeOf(fresh->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, objects.model))),
              "runtime.sessionChanged");

    // A credential caught in an unresolved conflict resolves nothing.
    ASSERT_NE(binding(publication, Kind::ssh, objects.connection.id), nullptr);
    recordCredentialConflict(objects.connection, uuid(3, 201), 250);
    EXPECT_EQ(outcomeOf(data_->runtimeBinding(publication, Kind::ssh, QString::fromStdString(objects.connection.id),
                                              everyProtocol())),
              "runtime.publicationChanged");

    // After deactivation the binding's session refuses everything.
    data_->deactivate();
    EXPECT_EQ(outcomeOf(data_->runtimeBinding(publication, Kind::model, QString::fromStdString(objects.model.id),
                                              everyProtocol())),
              "CloudError.sessionChanged");
}

} // namespace
} // namespace tw::test::bindingwork
