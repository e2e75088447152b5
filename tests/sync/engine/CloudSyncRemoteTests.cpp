// The remote over a scripted data session: the paged listing and its
// cursor, what the snapshot leaves out, the keys it files payloads under,
// the credentials it picks from the binding plan, and a paused report.

#include "cloud/CloudError.h"
#include "cloud/LifecycleDataSession.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncRemote.h"
#include "sync/records/CloudSyncErrors.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tw {
namespace {

// The number is padded to 12 decimal digits, so IDs sort as text in the order of n: 99 ends in
// 000000000099 and comes before 000000000100. The fixed part contains hex letters, so toUpper()
// gives a different string, which the tests on letter case depend on.
QString objectID(int n)
{
    return QStringLiteral("6f0c2a1e-3b4d-4c5e-8f60-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The connection type follows from the auth method: a password or a private key gives an ssh
// connection, any other method a pve one. The caller therefore cannot ask for a pve connection
// that logs in with a password.
VaultConnectionPayload connectionPayload(const QString& id, VaultConnectionAuthMethod method,
                                         std::vector<std::string> credentialIDs)
{
    VaultConnectionPayload payload;
    payload.id = id.toStdString();
    payload.type = method == VaultConnectionAuthMethod::sshPrivateKey || method == VaultConnectionAuthMethod::password
                       ? VaultConnectionType::ssh
                       : VaultConnectionType::pve;
    payload.displayName = "host";
    payload.host = "host.example.net";
    payload.port = 22;
    payload.username = "root";
    payload.authMethod = method;
    // A pve payload is identified by its realm and token ID, so the user name set above is cleared
    // again.
    if (payload.type == VaultConnectionType::pve) {
        payload.pveRealm = "pam";
        payload.pveTokenID = "root@pam!ci";
        payload.username.clear();
    }
    payload.credentialIDs = std::move(credentialIDs);
    return payload;
}

// The credential is tied to its owner by the owner's ID exactly as spelled, upper case included.
// The secret is read up to its terminating null, so a test secret cannot contain one.
VaultCredentialPayload credentialFor(const VaultConnectionPayload& owner, const std::string& id,
                                     VaultCredentialType type, const char* secret)
{
    QByteArray fingerprint(32, 'f');
    return VaultCredentialPayload::make(id, owner.id, type, fingerprint, VaultSecretBytes::copyOf(QByteArrayView(secret)));
}

VaultTaskReceiptPayload receipt(const QString& id)
{
    VaultTaskReceiptPayload payload;
    payload.id = id.toStdString();
    payload.source = "assistant";
    payload.status = "completed";
    payload.summary = "rotated the logs";
    payload.recordedAt = "2026-12-29T17:00:00Z";
    return payload;
}

// A data session that answers from a list held in memory and records what it was asked. Tests fill
// it through add(), hand it to the remote by shared pointer, and then read cursors, reads and
// saved. They may also change report or plan between calls, since both are looked at only when a
// call arrives.
class ScriptedDataSession final : public LifecycleDataSession {
public:
    struct Object {
        CloudReplicaEntry entry;
        // A function rather than a value, so a test can fail at the moment a payload is read, or
        // return nullopt for an entry that is listed but has no readable payload.
        std::function<std::optional<VaultPayload>()> payload;
    };
    // replicaEntries() pages by comparing keys, so a list out of order would make a cursor skip
    // entries; add() keeps the order.
    std::vector<Object> objects; // in key order
    std::vector<std::optional<QString>> cursors;
    std::vector<QString> reads;
    CloudSyncReport report;
    std::function<CloudBindingPlan()> plan = [] { return CloudBindingPlan{}; };
    std::vector<QString> saved;

    bool isActive() const override { return true; }
    void deactivate() override {}
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }

    // Lists up to limit entries whose keys come after the cursor, deleted ones included. A page
    // shorter than the limit, or an empty one, means the list is at its end. The cursor is
    // recorded first, so every request is counted even if it returns nothing.
    QCoro::Task<std::vector<CloudReplicaEntry>> replicaEntries(std::optional<QString> after, int limit,
                                                               std::stop_token) override
    {
        cursors.push_back(after);
        std::vector<CloudReplicaEntry> page;
        for (const Object& object : objects) {
            // The cursor is exclusive: with < in place of <= the last entry of one page would open
            // the next. The comparison is case-sensitive, so a cursor must keep the spelling of
            // the listed ID.
            if (after && cloudObjectKey(object.entry.kind, object.entry.id) <= *after)
                continue;
            if (static_cast<int>(page.size()) == limit)
                break;
            page.push_back(object.entry);
        }
        co_return page;
    }
    // The read is recorded before the lookup, so requests that end in nullopt count too. The ID
    // must match the entry exactly, letter case included; an entry listed in upper case is not
    // found under its lower-case ID.
    QCoro::Task<std::optional<VaultPayload>> payload(VaultObjectKind kind, QString id, std::stop_token) override
    {
        reads.push_back(cloudObjectKey(kind, id));
        for (const Object& object : objects)
            if (object.entry.kind == kind && object.entry.id == id)
                co_return object.payload();
        co_return std::nullopt;
    }
    // Returns a copy, so the scripted report stays in place for the next sync of the same session.
    QCoro::Task<CloudSyncReport> sync(std::stop_token) override { co_return CloudSyncReport(report); }
    QCoro::Task<CloudBindingPlan> bindingPlan(std::set<VaultModelProtocol> protocols, std::stop_token) override
    {
        // A failed expectation here marks the test as failed but does not stop the call; the plan
        // is still returned.
        EXPECT_EQ(protocols.size(), 4u) << "every protocol";
        co_return plan();
    }
    // Keeps the object key only, which is enough to show which record was saved and how often.
    QCoro::Task<void> saveLocalPayload(VaultPayload payload, std::stop_token) override
    {
        saved.push_back(cloudObjectKey(payload.kind(), payload.id()));
        co_return;
    }

    // Sorts after each insertion, so tests may add objects in any order. Kinds sort by their key
    // text: "conversation/" comes before "credential/".
    void add(VaultObjectKind kind, const QString& id, std::function<std::optional<VaultPayload>()> payload,
             bool deleted = false)
    {
        Object object{CloudReplicaEntry{kind, id, 1, 0, false, deleted}, std::move(payload)};
        objects.push_back(std::move(object));
        std::sort(objects.begin(), objects.end(), [](const Object& x, const Object& y) {
            return cloudObjectKey(x.entry.kind, x.entry.id) < cloudObjectKey(y.entry.kind, y.entry.id);
        });
    }
};

// Runs a task to its end from plain test code and returns its value, or nullopt if it threw or did
// not finish in time. The exception goes to failure when the caller passes one; without it the
// exception is dropped and the empty result is the only sign.
template <class T>
std::optional<T> awaitValue(QCoro::Task<T> task, std::exception_ptr* failure = nullptr)
{
    std::optional<T> value;
    bool done = false;
    // The closure has a name because the coroutine reaches value, done and failure through it
    // after each suspension; a temporary closure would be gone by then.
    auto drive = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            if (failure)
                *failure = std::current_exception();
        }
        // Set after the catch, so a task that throws ends the wait below just as one that
        // succeeds.
        done = true;
    };
    // The task starts running at this call, and may already be done before the wait begins.
    QCoro::Task<void> running = drive();
    EXPECT_TRUE(test::waitUntil([&] { return done; }, 10000));
    return value;
}

// Returns the exception a task ended with, or null if it succeeded, so the result can be tested as
// a bool.
std::exception_ptr awaitFailure(QCoro::Task<void> task)
{
    std::exception_ptr failure;
    // awaitValue() needs a value to hold, and void has none, so the task is wrapped in one that
    // returns true. The inner task is a parameter, not a capture, and so lives in the coroutine's
    // own frame.
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    awaitValue(wrapped(std::move(task)), &failure);
    return failure;
}

TEST(CloudSyncRemoteTest, AFullPageAsksForTheNextWithTheLastListedKey)
{
    auto data = std::make_shared<ScriptedDataSession>();
    // Exactly 100 entries fill one page, so the remote cannot tell that the list has ended and
    // must ask again; the second page is empty and stops it.
    for (int n = 1; n <= 100; ++n)
        data->add(VaultObjectKind::taskReceipt, objectID(n), [n] { return VaultPayload(receipt(objectID(n))); });
    CloudSyncDataSessionRemote remote(data);
    ASSERT_TRUE(awaitValue(remote.snapshot({})));
    ASSERT_EQ(data->cursors.size(), 2u);
    EXPECT_EQ(data->cursors[0], std::nullopt);
    EXPECT_EQ(data->cursors[1], QStringLiteral("taskReceipt/") + objectID(100));
    EXPECT_EQ(data->reads.size(), 100u) << "receipts are read, then dropped";

    // The cursor is the last entry's even when it was skipped, ID as listed.
    auto mixed = std::make_shared<ScriptedDataSession>();
    for (int n = 1; n <= 99; ++n)
        mixed->add(VaultObjectKind::conversation, objectID(n), [] { return std::nullopt; });
    // This is the 100th entry and sorts last, after the 99 conversations. It is a credential,
    // whose payload is not read, and its ID is in upper case, so the expected cursor shows that
    // neither fact alters it.
    mixed->add(VaultObjectKind::credential, objectID(7).toUpper(), [] { return std::nullopt; });
    CloudSyncDataSessionRemote second(mixed);
    ASSERT_TRUE(awaitValue(second.snapshot({})));
    ASSERT_EQ(mixed->cursors.size(), 2u);
    EXPECT_EQ(mixed->cursors[1], QStringLiteral("credential/") + objectID(7).toUpper());
}

TEST(CloudSyncRemoteTest, TheSnapshotHoldsTheLiveRecordsOfThreeKindsUnderTheirOwnLowerCaseIDs)
{
    auto data = std::make_shared<ScriptedDataSession>();
    const QString upper = objectID(1).toUpper();
    // Both the listed ID and the payload's ID are in upper case here; the snapshot's key is
    // expected in lower case.
    data->add(VaultObjectKind::connection, upper, [upper] {
        return VaultPayload(connectionPayload(upper, VaultConnectionAuthMethod::password, {}));
    });
    data->add(VaultObjectKind::connection, objectID(2), [] {
        return VaultPayload(connectionPayload(objectID(2), VaultConnectionAuthMethod::password, {}));
    }, true);
    data->add(VaultObjectKind::credential, objectID(3), [] {
        ADD_FAILURE() << "credentials are never read as payloads";
        return std::nullopt;
    });
    data->add(VaultObjectKind::connection, objectID(4), [] { return std::nullopt; });
    // Listed in lower case while the payload carries the same ID in upper case; the record must
    // still be found under the lower-case key.
    data->add(VaultObjectKind::conversation, objectID(5), [] {
        VaultConversationPayload conversation;
        conversation.id = objectID(5).toUpper().toStdString();
        conversation.title = "disk usage";
        return VaultPayload(std::move(conversation));
    });
    data->add(VaultObjectKind::modelProfile, objectID(6), [] {
        VaultModelProfilePayload profile;
        profile.id = objectID(6).toStdString();
        profile.name = "work";
        return VaultPayload(std::move(profile));
    });
    data->add(VaultObjectKind::preferences, objectID(8), [] {
        VaultPreferencesPayload preferences;
        preferences.id = objectID(8).toStdString();
        return VaultPayload(std::move(preferences));
    });
    CloudSyncDataSessionRemote remote(data);
    auto snapshot = awaitValue(remote.snapshot({}));
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->connections.size(), 1u) << "deleted and unreadable entries are left out";
    EXPECT_TRUE(snapshot->connections.contains(objectID(1).toStdString()));
    // Only the map key is lowered. The record itself keeps the ID it came with.
    EXPECT_EQ(snapshot->connections.begin()->second.id, upper.toStdString());
    ASSERT_EQ(snapshot->conversations.size(), 1u);
    EXPECT_TRUE(snapshot->conversations.contains(objectID(5).toStdString()));
    EXPECT_EQ(snapshot->modelProfiles.size(), 1u);
    // Seven objects were added; without the deleted connection and the credential, five reads
    // remain. The unreadable connection is one of them, since only reading it shows that it has no
    // payload.
    EXPECT_EQ(data->reads.size(), 5u) << "neither the deleted entry nor the credential is read; preferences are, then dropped";
}

TEST(CloudSyncRemoteTest, EachConnectionGetsItsFirstPasswordOrTokenAndEachProfileItsKey)
{
    auto data = std::make_shared<ScriptedDataSession>();
    data->plan = [] {
        CloudBindingPlan plan;
        // This connection offers a private key and its passphrase and nothing else, so it must end
        // with no entry at all rather than an empty one.
        const VaultConnectionPayload keyOnly =
            connectionPayload(objectID(1), VaultConnectionAuthMethod::sshPrivateKey, {"k1", "k2"});
        CloudEligibleConnection first{keyOnly, CloudBindingVersion::server(1), {}};
        first.credentials.push_back({credentialFor(keyOnly, objectID(11).toStdString(), VaultCredentialType::sshPrivateKey, "KEY"),
                                     CloudBindingVersion::server(1)});
        first.credentials.push_back({credentialFor(keyOnly, objectID(12).toStdString(), VaultCredentialType::sshKeyPassphrase, "PHRASE"),
                                     CloudBindingVersion::server(1)});
        plan.connections.push_back(std::move(first));
        const VaultConnectionPayload token =
            connectionPayload(objectID(2).toUpper(), VaultConnectionAuthMethod::pveToken, {"t"});
        CloudEligibleConnection second{token, CloudBindingVersion::server(1), {}};
        // The credential's ID differs from the "t" that the connection lists, yet it is expected
        // to be picked, so the choice cannot rest on matching credentialIDs.
        second.credentials.push_back({credentialFor(token, objectID(21).toStdString(), VaultCredentialType::pveToken, "TOKEN"),
                                      CloudBindingVersion::server(1)});
        // A password would be acceptable by its type, but it stands second; the token before it
        // must win, so the order in the plan decides.
        second.credentials.push_back({credentialFor(token, objectID(22).toStdString(), VaultCredentialType::password, "LATER"),
                                      CloudBindingVersion::server(1)});
        plan.connections.push_back(std::move(second));
        VaultModelProfilePayload profile;
        profile.id = objectID(3).toUpper().toStdString();
        CloudEligibleModel model{profile, CloudBindingVersion::server(1), std::nullopt};
        model.credential = CloudBindingCredential{
            VaultCredentialPayload::make(objectID(31).toStdString(), profile.id, VaultCredentialType::apiKey,
                                         QByteArray(32, 'm'), VaultSecretBytes::copyOf(QByteArrayView("sk-test"))),
            CloudBindingVersion::server(1)};
        plan.models.push_back(std::move(model));
        VaultModelProfilePayload bare;
        bare.id = objectID(4).toStdString();
        // A profile without a credential adds nothing, which is why modelCredentials is expected
        // to hold one entry for two profiles.
        plan.models.push_back(CloudEligibleModel{bare, CloudBindingVersion::server(1), std::nullopt});
        return plan;
    };
    CloudSyncDataSessionRemote remote(data);
    auto snapshot = awaitValue(remote.snapshot({}));
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->connectionCredentials.contains(objectID(1).toStdString()))
        << "a private key or passphrase is never picked";
    ASSERT_TRUE(snapshot->connectionCredentials.contains(objectID(2).toStdString()));
    // The bytes are copied inside the callback, so the result does not depend on the view it was
    // given.
    const auto secretOf = [](const VaultCredentialPayload& credential) {
        return credential.withSecret([](QByteArrayView bytes) { return QByteArray(bytes.data(), bytes.size()); });
    };
    EXPECT_EQ(secretOf(snapshot->connectionCredentials.at(objectID(2).toStdString())), "TOKEN");
    ASSERT_EQ(snapshot->modelCredentials.size(), 1u);
    EXPECT_EQ(secretOf(snapshot->modelCredentials.at(objectID(3).toStdString())), "sk-test");
}

TEST(CloudSyncRemoteTest, OnlyAPausedReportWithACodeFailsTheSync)
{
    auto data = std::make_shared<ScriptedDataSession>();
    CloudSyncDataSessionRemote remote(data);
    struct Case {
        CloudSyncPhase phase;
        std::optional<QString> code;
        bool fails;
    };
    const Case cases[] = {
        {CloudSyncPhase::paused, QStringLiteral("account_quota"), true},
        {CloudSyncPhase::paused, std::nullopt, false},
        {CloudSyncPhase::retryRequired, QStringLiteral("backoff"), false},
        {CloudSyncPhase::synced, std::nullopt, false},
    };
    // One remote serves all the cases: it shares the session with the test, so changing the report
    // here changes what its next sync returns.
    for (const Case& each : cases) {
        data->report.phase = each.phase;
        data->report.errorCode = each.code;
        // Each report goes through both ways of syncing, eight runs in all, and only the two with
        // a paused phase and a code may fail.
        for (bool last : {false, true}) {
            const std::exception_ptr failure = awaitFailure(last ? remote.syncAfterUploads({}) : remote.sync({}));
            EXPECT_EQ(static_cast<bool>(failure), each.fails) << rawValue(each.phase);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const CloudSyncPaused& paused) {
                    EXPECT_EQ(paused.code(), *each.code);
                } catch (...) {
                    ADD_FAILURE() << "another failure";
                }
            }
        }
    }
}

TEST(CloudSyncRemoteTest, APutIsALocalEditAndMakeSyncRemotePassesFailuresOn)
{
    auto data = std::make_shared<ScriptedDataSession>();
    CloudSyncDataSessionRemote remote(data);
    // A null result means the put went through; the key recorded below shows that it reached
    // saveLocalPayload() once.
    EXPECT_FALSE(awaitFailure(remote.put(VaultPayload(receipt(objectID(9))), {})));
    EXPECT_EQ(data->saved, std::vector<QString>{QStringLiteral("taskReceipt/") + objectID(9)});

    const CloudSyncRemotePreparation prepare = makeSyncRemote(
        [data]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> { co_return data; });
    auto made = awaitValue(prepare());
    ASSERT_TRUE(made && *made);
    // Compares the pointers, so the remote must hold the very session the factory returned.
    EXPECT_EQ(std::dynamic_pointer_cast<CloudSyncDataSessionRemote>(*made)->data(), data);

    const CloudSyncRemotePreparation failing =
        makeSyncRemote([]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
            throw CloudError::notAuthenticated();
            // Not reached, but a co_return makes the lambda a coroutine. Without it the exception
            // would leave the call itself, before there was a task to carry it.
            co_return std::shared_ptr<DesktopCloudDataSessionServing>();
        });
    std::exception_ptr failure;
    // The preparation gives no remote when the session cannot be had, and the error must arrive
    // with its own type, not wrapped in another.
    EXPECT_FALSE(awaitValue(failing(), &failure));
    try {
        std::rethrow_exception(failure);
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::notAuthenticated());
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
}

} // namespace
} // namespace tw
