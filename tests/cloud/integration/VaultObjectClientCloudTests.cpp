// The vault object client over the account client as the program makes it
// (DesktopCloudSessionFactory), against the fake cloud service's object
// side with the OpenID peer behind it: objects written, read and deleted
// through the change feed, every refusal the service answers with 409 and
// its 410, the requests refused before anything is sent, and the spoiled
// answers of the fake's knobs (gaps and repeats in the feed, a skipped
// revision, an older page, a member named twice, cut and oversized bodies,
// busy and failing answers, a stall, an answer lost after the commit).

#include "cloud/CloudSyncMutationError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

// SetUp registers this as the answer to the capabilities request before the first sign-in.
const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
// The limit in milliseconds for every wait on an operation. The failure text in run() spells it
// out as 90 s, so the two have to change together.
constexpr int kLimitMs = 90000;
const QString kGet = QStringLiteral("GET");
const QString kPut = QStringLiteral("PUT");
const QString kChanges = QStringLiteral("/v1/vault/changes");
// The trailing star matches any kind and ID, so a knob set on this path takes the next object
// request of its method, whichever object that is.
const QString kObjects = QStringLiteral("/v1/vault/objects/*");
const QString kJson = QStringLiteral("application/json");

// The braces are left out because the client refuses a braced ID as "invalidRequest".
QString newID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// How an operation ended: "ok", a CloudError's case name, a refusal of the
// vault ("CloudSyncMutationError.quota"), "cancelled" or "other".
template <class T>
std::string outcomeOf(const test::Ended<T>& ended)
{
    // Checked first, because an operation that is not done has no error yet either and would
    // otherwise be reported as "ok".
    if (!ended.done)
        return "still running";
    if (ended.error)
        return ended.error->caseName().toStdString();
    if (ended.cancelled)
        return "cancelled";
    if (ended.other) {
        // An exception_ptr can only be examined by throwing it again. The text after the dot is
        // what() itself, so the expected strings in the tests depend on it: a what() of "quota"
        // reads "CloudSyncMutationError.quota".
        try {
            std::rethrow_exception(ended.other);
        } catch (const CloudSyncMutationError& error) {
            return std::string("CloudSyncMutationError.") + error.what();
        } catch (...) {
            return "other";
        }
    }
    return "ok";
}

// One installation of the program: its own keyring, browser and account
// service, signed in as the peer's test user (a device of its own).
struct Installation {
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    // Not owned: it points into the account client behind `service` and is valid only as long as
    // that lives. `control` is built over the same pointer, so it has to go before the service
    // does.
    TarnwickAccountClient* client = nullptr;
    TarnwickAccountSession session;
    std::unique_ptr<TarnwickVaultControlClient> control;
    QByteArray installationPublicKey;
    // Generated anew for each installation, so that two devices of one account never share a
    // wrapping key.
    VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
};

// Each test gets its own signed-in installation, a fresh vault at epoch 1 and a client for it. The
// client's calls are coroutines: run() starts one in `operations` and turns the event loop until
// it ends. Tests read the end through outcome(), which gives a string and suits expected refusals,
// or through value(), which gives the result and throws if there is none.
class VaultObjectClientCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A start that reports something missing skips the test with that text instead of failing
        // it.
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(kGet, QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        CloudTransportConfiguration transportConfiguration;
        // Both the transport and the stub browser are given the fake service's own certificate
        // authority, since its TLS certificate is not one the system would accept.
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        first = install();
        ASSERT_TRUE(first);
        session = first->session;
        // The vault ID is new for each test, and the account ID is put in lower case. The scope
        // needs the issuer, subject and account of the session, so it can only be made after the
        // sign-in.
        scope = VaultScope::validated(session.issuer, session.subject, session.accountID.toLower(), newID());
        // createVault() reads `first`, `session` and `scope`, so all three have to be set by now.
        ASSERT_TRUE(createVault());
        client.emplace(first->client, scope);
    }

    // GoogleTest calls this even when SetUp failed or skipped, so `first`, its browser and the
    // client may be missing here.
    void TearDown() override
    {
        cloud.clearKnobs();
        // Operations go first, so that one left unfinished by a failed assertion is dropped while
        // the client and services it refers to still exist.
        operations.clear();
        client.reset();
        // `second` is null except in a test that called rotateTo().
        for (Installation* installation : {first.get(), second.get()}) {
            if (installation == nullptr)
                continue;
            // The order follows the pointers: the control client uses the account client, which
            // belongs to the service. The service is therefore released last of the three.
            installation->control.reset();
            installation->client = nullptr;
            installation->service.reset();
            if (installation->browser)
                installation->browser->cancel();
        }
        // One more turn lets events queued by the teardown run while the transport and the fake
        // service are still there.
        test::turnEventLoop();
    }

    // The program's account service for the peer's test user, signed in.
    std::unique_ptr<Installation> install()
    {
        auto installation = std::make_unique<Installation>();
        installation->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        installation->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(installation->stub->opener());
        // Each call makes its own in-memory store, so two installations share no credentials and
        // the system's keyring is not touched.
        auto keys = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(installation->browser->callbackURL(),
                                                                installation->browser, keys, transport, endpoints,
                                                                20s));
        // ASSERT macros need a function returning void, so a failure here is recorded and null
        // returned. The caller then asserts on the pointer.
        EXPECT_TRUE(made->value) << made->failure();
        if (!made->value)
            return nullptr;
        installation->service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(installation->service->signIn());
        EXPECT_TRUE(signedIn->value) << signedIn->failure() << " " << installation->stub->failure().toStdString();
        if (!signedIn->value)
            return nullptr;
        installation->session = *signedIn->value;
        // The cast is to a reference, so a service built over another kind of client ends in
        // std::bad_cast rather than a null pointer.
        installation->client =
            &dynamic_cast<TarnwickAccountClientOperations&>(installation->service->client()).client();
        installation->control = std::make_unique<TarnwickVaultControlClient>(installation->client);
        // The device's public key is read back from the service's account record, matched by the
        // device ID of this session. Without a match the key stays empty.
        for (const QJsonValue& device : cloud.account().value("devices").toArray())
            if (device.toObject().value("id").toString() == installation->session.deviceID)
                installation->installationPublicKey =
                    QByteArray::fromBase64(device.toObject().value("publicKey").toString().toLatin1());
        return installation;
    }

    // The vault of this scope at epoch 1, the first device its one member.
    bool createVault()
    {
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        // With no other member to let it in, the first device makes an unlock request and approves
        // it itself with the request's own code. The request and the approval carry the same time.
        const VaultUnlockRequest request =
            VaultUnlockRequest::fresh(scope, 1, session.deviceID, first->installationPublicKey, first->wrapping,
                                      VaultCrypto::authorizationPublicKey(root, scope), now);
        VaultCreateStatement statement;
        // Version 0 stands for a vault that does not exist yet. The recovery kit below takes the
        // version that follows, 0 + 1 = 1, just as rotateTo() passes `due.version + 1`.
        statement.expectedVersion = 0;
        statement.recovery = VaultRecovery::makeKit(root, scope, 1).package();
        statement.selfApproval = VaultMembership::approve(request, request.verificationCode(), root, now);
        auto created = run(first->control->createVault(statement));
        EXPECT_TRUE(created->value) << created->failure();
        return created->value.has_value();
    }

    // A second device let in by the first, then revoked, and the plan to
    // epoch 2 proposed: the vault's key epoch is `next`'s, its rotation
    // under way.
    void rotateTo(const VaultRootKey& next)
    {
        // Each statement is judged at the time it is made.
        const auto now = [] { return QDateTime::currentSecsSinceEpoch(); };
        // The second device exists only to be revoked: letting it in and revoking it is what leads
        // up to the change of epoch proposed below.
        second = install();
        ASSERT_TRUE(second);
        ASSERT_EQ(outcome(second->control->publishDeviceKey(scope, second->wrapping.publicKeyData())), "ok");
        const VaultUnlockRequest request = value(second->control->requestUnlock(scope, second->wrapping.publicKeyData()));
        // Read after the second device has made its request, so that the approval names the
        // version the vault has at that point.
        const VaultControlState before = *value(first->control->state(scope));
        value(first->control->approveUnlockRequest(
            VaultMembership::approve(request, request.verificationCode(), root, now()), before.version));
        cloud.revokeDevice(second->session.deviceID);
        // The state is read again, since the approval and the revocation came after `before`. The
        // plan takes its expected version, previous epoch and previous anchor from this reading.
        const VaultControlState due = *value(first->control->state(scope));
        VaultEpochPlan plan;
        plan.scope = scope;
        plan.expectedVersion = due.version;
        plan.previousEpoch = due.keyEpoch;
        plan.nextEpoch = next.keyEpoch();
        plan.previousAnchor = due.authorizationPublicKey;
        plan.nextAnchor = VaultCrypto::authorizationPublicKey(next, scope);
        // The first device needs a new request for the next epoch, bound to the next anchor. As in
        // createVault(), it approves this itself.
        const VaultUnlockRequest own = VaultUnlockRequest::fresh(scope, next.keyEpoch(), session.deviceID,
                                                                 first->installationPublicKey, first->wrapping,
                                                                 plan.nextAnchor, now());
        // One package only: the revoked device gets none, so the root key of the next epoch is not
        // handed to it.
        plan.packages = {VaultMembership::approve(own, own.verificationCode(), next, now())};
        plan.recovery = VaultRecovery::makeKit(next, scope, due.version + 1).package();
        // Signed once all the fields above are set, and with the root of the previous epoch rather
        // than with `next`.
        plan.sign(root);
        const VaultControlState rotated = value(first->control->proposeEpoch(plan, std::nullopt));
        ASSERT_EQ(rotated.keyEpoch, next.keyEpoch());
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        // `operations` holds the coroutine and `ended` receives its result. A wait that runs out
        // records a failure but still returns, and outcomeOf() then gives "still running".
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    // A task without a result needs its own overload. Its end is held as test::Nothing, so it can
    // be treated like the others.
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    template <class T>
    std::string outcome(QCoro::Task<T> task)
    {
        return outcomeOf(*run(std::move(task)));
    }

    template <class T>
    T value(QCoro::Task<T> task)
    {
        auto ended = run(std::move(task));
        // A function returning T cannot use ASSERT. The exception leaves the test body, and
        // GoogleTest reports it as a failure with the outcome in its text; after a timeout that is
        // "failed: still running".
        if (!ended->value)
            throw std::runtime_error("failed: " + outcomeOf(*ended));
        return std::move(*ended->value);
    }

    // The upload of preferences `id` at `revision` (its expected revision
    // one less), sealed under `key`.
    CloudPreparedMutation upload(const QString& id, std::uint64_t revision, const VaultRootKey& key,
                                 const QString& mutationID = newID(), const std::string& language = "zh-Hans") const
    {
        // The ID goes into both the payload and the seal context below, so the sealed content and
        // the envelope name the same object.
        const VaultPayload payload(VaultPreferencesPayload{id.toStdString(), language, "dark", 80.0, std::nullopt});
        const VaultEnvelope envelope = VaultCrypto::sealPayload(
            payload,
            VaultSealContext::make(scope, VaultObjectKind::preferences, id, key.keyEpoch(), revision, mutationID),
            key);
        // `revision` has to be at least 1, because the subtraction is unsigned and 0 would wrap
        // round. Revision 1 expects 0, an object not yet there; revision 2 expects the object to
        // be at 1.
        return CloudPreparedMutation::put(scope, envelope, revision - 1);
    }
    CloudPreparedMutation upload(const QString& id, std::uint64_t revision) const { return upload(id, revision, root); }

    CloudPreparedMutation deletion(const QString& id, std::uint64_t expectedRevision,
                                   const QString& mutationID = newID()) const
    {
        // The key epoch is fixed at 1, so after a rotation these deletions name the earlier epoch.
        // `expectedRevision` is the object's present revision and the tombstone takes the one
        // after it: deletion(id, 2) ends at revision 3.
        return CloudPreparedMutation::deletion(scope, VaultObjectKind::preferences, id, 1, expectedRevision,
                                               mutationID);
    }

    // The fake's record of one object: {"revision","deleted",...}, or an
    // empty object.
    QJsonObject heldObject(const QString& id)
    {
        // Matched by ID alone, without the kind.
        for (const QJsonValue& entry : cloud.vaultObjects().value("objects").toArray())
            if (entry.toObject().value("id").toString() == id)
                return entry.toObject();
        // Reading "revision" from this empty object gives 0, so a check for revision 1 fails when
        // the object is absent.
        return {};
    }

    // Declared first and so destroyed last, after everything that talks to it.
    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<Installation> first;
    std::unique_ptr<Installation> second;
    TarnwickAccountSession session;
    // The 1 is the key epoch, the one createVault() sets up. Its key seals every upload that names
    // no other.
    VaultRootKey root{1};
    VaultScope scope;
    // Optional because the scope it is built with is not known until SetUp has signed in.
    std::optional<CloudVaultClient> client;
    test::Operations operations;
};

TEST_F(VaultObjectClientCloud, AnObjectIsWrittenReadAndDeletedThroughTheFeed)
{
    const QString id = newID();
    // Within this test `first` is the mutation and hides the fixture's installation of the same
    // name.
    const CloudPreparedMutation first = upload(id, 1);
    const CloudVaultReceipt created = value(client->commit(first));
    EXPECT_EQ(created.kind, VaultObjectKind::preferences);
    EXPECT_EQ(created.id, id);
    EXPECT_EQ(created.revision, 1u);
    EXPECT_EQ(created.keyEpoch, 1u);
    // The cursor counts the changes of the whole vault, not of one object. In this test the
    // creation is 1, the update 2, the other object 3 and the deletion 4.
    EXPECT_EQ(created.changeCursor, 1);
    EXPECT_FALSE(created.isDeletion());

    // The lookup gives the envelope as it was sent, in either letter case
    // of the ID; the path takes it in lower case.
    const CloudVaultLookup found = value(client->lookup(VaultObjectKind::preferences, id.toUpper()));
    ASSERT_EQ(found.value(), CloudVaultLookup::Case::record);
    EXPECT_EQ(found.record()->receipt(), created);
    // The envelope is compared with the one decoded from the body that was sent, so anything
    // changed on the way up or down would show.
    EXPECT_EQ(found.record()->envelope(), VaultMutation::decodeStrict(first.body()).envelope());
    EXPECT_EQ(VaultCrypto::openPayload(found.record()->envelope(), root, scope).kind(), VaultObjectKind::preferences);

    const CloudVaultReceipt updated = value(client->commit(upload(id, 2)));
    EXPECT_EQ((std::pair{updated.revision, updated.changeCursor}), (std::pair<std::uint64_t, std::int64_t>{2, 2}));
    const QString other = newID();
    value(client->commit(upload(other, 1)));
    // The object is at revision 2, so the tombstone becomes its revision 3. It takes cursor 4
    // because the other object's upload used 3.
    const CloudVaultReceipt tombstone = value(client->commit(deletion(id, 2)));
    EXPECT_TRUE(tombstone.isDeletion());
    EXPECT_EQ((std::pair{tombstone.revision, tombstone.changeCursor}), (std::pair<std::uint64_t, std::int64_t>{3, 4}));

    // A deleted object stays distinct from one that never existed: the first has a tombstone, the
    // second nothing.
    EXPECT_EQ(value(client->lookup(VaultObjectKind::preferences, id)).value(), CloudVaultLookup::Case::deleted);
    EXPECT_EQ(value(client->lookup(VaultObjectKind::preferences, newID())).value(), CloudVaultLookup::Case::missing);
    // Another kind with the same ID is another object.
    EXPECT_EQ(value(client->lookup(VaultObjectKind::credential, other)).value(), CloudVaultLookup::Case::missing);

    const CloudVaultChangePage page = value(client->changes(0, 100));
    ASSERT_EQ(page.changes.size(), 4u);
    EXPECT_EQ(page.changes[0], created);
    EXPECT_EQ(page.changes[1], updated);
    EXPECT_EQ(page.changes[3], tombstone);
    EXPECT_EQ(page.nextCursor, 4);
    EXPECT_FALSE(page.hasMore);
    // After cursor 1 with a limit of 2 come changes 2 and 3. The next cursor is 3, and change 4
    // remains, hence `hasMore`.
    const CloudVaultChangePage middle = value(client->changes(1, 2));
    EXPECT_EQ(middle.changes, (std::vector<CloudVaultReceipt>{updated, page.changes[2]}));
    EXPECT_EQ(middle.nextCursor, 3);
    EXPECT_TRUE(middle.hasMore);
    // Asking from the end gives an empty page that keeps the cursor at 4 instead of returning to
    // 0.
    EXPECT_EQ(value(client->changes(4, 100)), (CloudVaultChangePage{{}, 4, false}));

    const QJsonObject held = cloud.vaultObjects();
    EXPECT_EQ(held.value("cursor").toInt(), 4);
    // Four changes leave one live object, `other`; the deleted one is still held, but as a
    // tombstone.
    EXPECT_EQ(held.value("live").toInt(), 1);
    EXPECT_TRUE(heldObject(id).value("deleted").toBool());
}

TEST_F(VaultObjectClientCloud, TheLargestConversationTravelsBothWays)
{
    // The kind's largest ciphertext: a body of about 21 MiB up, a record of
    // about 21 MiB down (the service keeps envelopes unopened).
    const QString id = newID();
    QByteArray ciphertext(static_cast<qsizetype>(maximumCiphertextBytes(VaultObjectKind::conversation)), '\0');
    // The bytes run 0, 131, 11 and so on, and repeat only every 251 places. As 251 is odd and
    // prime, losing or moving a block of a power-of-two size shifts the pattern and breaks the
    // comparison below.
    for (qsizetype i = 0; i < ciphertext.size(); ++i)
        ciphertext[i] = static_cast<char>(i * 131 % 251);
    // The ciphertext is made up rather than sealed, with a fixed 12-byte nonce. This record can be
    // compared but not opened.
    const VaultEnvelope envelope = VaultEnvelope::make(
        VaultSealContext::make(scope, VaultObjectKind::conversation, id, 1, 1, newID()), QByteArray(12, '\x07'),
        ciphertext);
    const CloudPreparedMutation mutation = CloudPreparedMutation::put(scope, envelope, 0);
    // Makes sure the test really sends a large body, should the kind's limit ever be lowered.
    EXPECT_GT(mutation.body().size(), 20 * 1024 * 1024);
    const CloudVaultReceipt receipt = value(client->commit(mutation));
    EXPECT_EQ(receipt.revision, 1u);
    const CloudVaultLookup found = value(client->lookup(VaultObjectKind::conversation, id));
    ASSERT_EQ(found.value(), CloudVaultLookup::Case::record);
    EXPECT_EQ(found.record()->envelope(), envelope);
    EXPECT_EQ(found.record()->receipt(), receipt);
}

TEST_F(VaultObjectClientCloud, RequestsOutsideTheRulesAreRefusedBeforeAnythingIsSent)
{
    const VaultScope otherVault =
        VaultScope::validated(session.issuer, session.subject, session.accountID.toLower(), newID());
    // Also epoch 1, so the foreign mutation is well formed and differs from an acceptable one in
    // its vault and that vault's key, not in epoch or revision.
    const VaultRootKey otherRoot(1);
    const QString id = newID();
    const VaultPayload payload(VaultPreferencesPayload{id.toStdString(), "en", "light", std::nullopt, std::nullopt});
    const CloudPreparedMutation foreign = CloudPreparedMutation::put(
        otherVault,
        VaultCrypto::sealPayload(
            payload, VaultSealContext::make(otherVault, VaultObjectKind::preferences, id, 1, 1, newID()), otherRoot),
        0);

    // Creating the vault has already sent requests under /v1/vault/, so the count has to start
    // again for the zero below to mean anything.
    cloud.resetCounts();
    EXPECT_EQ(outcome(client->changes(-1, 10)), "invalidRequest");
    EXPECT_EQ(outcome(client->changes(0, 0)), "invalidRequest");
    // With the call above this marks both ends of the limit: 0 and 101 are refused, while 100 goes
    // through at the end of the test.
    EXPECT_EQ(outcome(client->changes(0, 101)), "invalidRequest");
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, QStringLiteral("not-a-uuid"))), "invalidRequest");
    // QUuid would parse an ID in braces, so this shows that the client asks for the plain form.
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, QStringLiteral("{") + id + u'}')),
              "invalidRequest");
    EXPECT_EQ(outcome(client->commit(foreign)), "sessionChanged");
    EXPECT_EQ(outcome(client->send(foreign)), "sessionChanged");
    EXPECT_EQ(cloud.requestCount(QStringLiteral("*"), QStringLiteral("/v1/vault/*")), 0);

    // At the edges: cursor 0 with limit 100 goes out as written.
    EXPECT_EQ(outcome(client->changes(0, 100)), "ok");
    // The zero above is worth something only if the fake counts such requests, and this one shows
    // that it does.
    EXPECT_EQ(cloud.requestCount(kGet, kChanges), 1);
}

TEST_F(VaultObjectClientCloud, EachRefusalOfTheVaultIsItsOwnError)
{
    const QString id = newID();
    const QString mutationID = newID();
    ASSERT_EQ(outcome(client->commit(upload(id, 1, root, mutationID))), "ok");
    const QString gone = newID();
    ASSERT_EQ(outcome(client->commit(upload(gone, 1))), "ok");
    // The starting point for the rows: `id` live at revision 1, `gone` deleted at revision 2, and
    // the vault's cursor at 3.
    ASSERT_EQ(outcome(client->commit(deletion(gone, 1))), "ok");
    const VaultRootKey laterEpoch(2);

    struct Row {
        const char* name;
        // A function rather than a value, because each row needs two mutations, one for commit()
        // and one for send(). Each call gets a new mutation ID unless the row fixes it.
        std::function<CloudPreparedMutation()> mutation;
        std::function<void()> before;
        // commit() reads the body of a 409 and turns a known code into its own error; send()
        // leaves the bare status. The two differ only where the body matters.
        std::string commitOutcome;
        std::string sendOutcome;
    };
    // Most rows spoil one thing. The unknown epoch comes with the right expected revision, 1, and
    // the upload to `gone` expects 2, where its tombstone stands. The reused mutation ID also has
    // a stale revision, yet the answer is mutationConflict, so the ID is judged before the
    // revision. Planted answers are set for 2 requests, one for each of the two calls below.
    const std::vector<Row> rows = {
        {"a stale expected revision", [&] { return upload(id, 1); }, [] {},
         "CloudSyncMutationError.revisionConflict", "httpStatus(409)"},
        {"a deletion of a revision the object has not reached", [&] { return deletion(id, 5); }, [] {},
         "CloudSyncMutationError.revisionConflict", "httpStatus(409)"},
        {"a used mutation ID with another body",
         [&] { return upload(id, 1, root, mutationID, "en"); }, [] {},
         "CloudSyncMutationError.mutationConflict", "httpStatus(409)"},
        {"past the account's quota", [&] { return upload(newID(), 1); },
         [&] { cloud.setObjectQuota(1); }, "CloudSyncMutationError.quota", "httpStatus(409)"},
        {"an epoch the vault does not hold", [&] { return upload(id, 2, laterEpoch); }, [] {},
         "CloudSyncMutationError.epochConflict", "httpStatus(409)"},
        {"a deleted object", [&] { return upload(gone, 3); }, [] {}, "httpStatus(410)", "httpStatus(410)"},
        {"a code the client does not know", [&] { return upload(id, 2); },
         [&] { cloud.answerWith(kPut, kObjects, 409, R"({"error":"object_locked","detail":1})", kJson, 2); },
         "httpStatus(409)", "httpStatus(409)"},
        {"a code in another letter case", [&] { return upload(id, 2); },
         [&] { cloud.answerWith(kPut, kObjects, 409, R"({"error":"Revision_Conflict"})", kJson, 2); },
         "httpStatus(409)", "httpStatus(409)"},
        {"a refusal that is no JSON", [&] { return upload(id, 2); },
         [&] { cloud.answerWith(kPut, kObjects, 409, "conflict", QStringLiteral("text/plain"), 2); }, "invalidResponse",
         "httpStatus(409)"},
        {"a refusal without its code", [&] { return upload(id, 2); },
         [&] { cloud.answerWith(kPut, kObjects, 409, R"({"error":7})", kJson, 2); },
         "invalidResponse", "httpStatus(409)"},
        {"a refusal over 128 KiB", [&] { return upload(id, 2); },
         [&] {
             // The padding alone is 131072 bytes, exactly 128 KiB, so the JSON around it takes the
             // body over. Its code is a known one, so without the cap commit() would report a
             // revisionConflict.
             cloud.answerWith(kPut, kObjects, 409,
                              R"({"error":"revision_conflict","pad":")" + QByteArray(131072, 'x') + R"("})",
                              kJson, 2);
         },
         // The cap holds for every status, while the body arrives.
         "responseTooLarge", "responseTooLarge"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Run once per row, so what it sets has to last for both calls.
        row.before();
        EXPECT_EQ(outcome(client->commit(row.mutation())), row.commitOutcome);
        EXPECT_EQ(outcome(client->send(row.mutation())), row.sendOutcome);
        cloud.clearKnobs();
        // The quota is lifted by a call of its own, or the row's limit could reach into the next
        // rows.
        cloud.setObjectQuota(std::nullopt);
    }
    // Nothing of it was written: the object is where it was.
    EXPECT_EQ(heldObject(id).value("revision").toInt(), 1);
    // Still the three changes made before the table; a refusal takes no cursor.
    EXPECT_EQ(cloud.vaultObjects().value("cursor").toInt(), 3);
}

TEST_F(VaultObjectClientCloud, AfterARotationUploadsUnderTheEarlierEpochAreRefused)
{
    const QString id = newID();
    ASSERT_EQ(outcome(client->commit(upload(id, 1))), "ok");
    const VaultRootKey next(2);
    rotateTo(next);

    // Revision 2 is the right next one here, so the epoch is the only ground for refusal.
    EXPECT_EQ(outcome(client->commit(upload(id, 2))), "CloudSyncMutationError.epochConflict");
    EXPECT_EQ(outcome(client->commit(deletion(id, 1))), "CloudSyncMutationError.epochConflict");
    // The refused upload and deletion used up no revision: the object was still at 1, and the
    // upload sealed under `next` becomes revision 2 with key epoch 2.
    const CloudVaultReceipt resealed = value(client->commit(upload(id, 2, next)));
    EXPECT_EQ((std::pair{resealed.revision, resealed.keyEpoch}), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
    const CloudVaultLookup found = value(client->lookup(VaultObjectKind::preferences, id));
    ASSERT_EQ(found.value(), CloudVaultLookup::Case::record);
    EXPECT_EQ(VaultCrypto::openPayload(found.record()->envelope(), next, scope).id(), id);
    // The change after cursor 1 is the new upload alone, so neither the refusals nor the rotation
    // added an entry to the object feed.
    EXPECT_EQ(value(client->changes(1, 100)).changes, std::vector<CloudVaultReceipt>{resealed});
}

TEST_F(VaultObjectClientCloud, AnUploadWhoseAnswerWasLostIsCommittedOnceWhenSentAgain)
{
    const QString id = newID();
    const CloudPreparedMutation mutation = upload(id, 1);
    cloud.dropAnswer(kPut, kObjects, 1);
    EXPECT_EQ(outcome(client->commit(mutation)), "networkUnavailable");
    // The service has committed the upload although the client saw a network failure. That is the
    // state the second sending has to cope with.
    EXPECT_EQ(heldObject(id).value("revision").toInt(), 1);

    // The same mutation is sent, with its ID and body unchanged. Its expected revision, 0, is
    // stale by now, but the service knows the ID and gives the receipt of the first commit,
    // revision 1 at cursor 1. A newly built upload would have another ID and meet a revision
    // conflict.
    const CloudVaultReceipt receipt = value(client->commit(mutation));
    EXPECT_EQ(receipt.revision, 1u);
    EXPECT_EQ(receipt.changeCursor, 1);
    EXPECT_EQ(cloud.vaultObjects().value("cursor").toInt(), 1);
    EXPECT_EQ(value(client->changes(0, 100)).changes, std::vector<CloudVaultReceipt>{receipt});

    // A deletion likewise.
    const CloudPreparedMutation removal = deletion(id, 1);
    cloud.dropAnswer(QStringLiteral("DELETE"), kObjects, 1);
    EXPECT_EQ(outcome(client->commit(removal)), "networkUnavailable");
    // The object already stands at revision 2 as a tombstone while the deletion expects 1; the
    // repeated ID again brings back the first receipt.
    const CloudVaultReceipt tombstone = value(client->commit(removal));
    EXPECT_EQ((std::pair{tombstone.revision, tombstone.isDeletion()}), (std::pair<std::uint64_t, bool>{2, true}));
    EXPECT_EQ(cloud.vaultObjects().value("cursor").toInt(), 2);
}

TEST_F(VaultObjectClientCloud, SpoiledAnswersAreRefused)
{
    const QString id = newID();
    value(client->commit(upload(id, 1)));
    value(client->commit(upload(id, 2)));
    // Taken between the second and third uploads, so its cursor of 2 can be checked after the
    // table.
    const CloudVaultChangePage early = value(client->changes(0, 100));
    value(client->commit(upload(id, 3)));

    struct Row {
        const char* name;
        std::function<void()> knob;
        std::int64_t after;
        std::string outcome;
    };
    // The replayed page was given for cursor 0 and starts at change 1, so it cannot answer a
    // request made after cursor 2. The two sizes mark the cap: 131072 bytes pass and 131073 do
    // not.
    const std::vector<Row> feedRows = {
        {"a gap after the request's cursor", [&] { cloud.cursorGap(); }, 0, "invalidResponse"},
        {"one change listed twice", [&] { cloud.repeatChange(); }, 0, "invalidResponse"},
        {"an object's revision skipped within a page", [&] { cloud.skipRevision(kGet, kChanges); }, 0,
         "invalidResponse"},
        {"an older page replayed", [&] { cloud.replayAnswer(kGet, kChanges, 1); }, 2, "invalidResponse"},
        {"a member named twice", [&] { cloud.duplicateMember(kGet, kChanges, QStringLiteral("hasMore"), false, 1); },
         0, "invalidResponse"},
        {"a page over 128 KiB", [&] { cloud.oversize(kGet, kChanges, 131073, 1); }, 0, "responseTooLarge"},
        {"a page of exactly 128 KiB", [&] { cloud.oversize(kGet, kChanges, 131072, 1); }, 0, "ok"},
        {"a cut body", [&] { cloud.truncate(kGet, kChanges, 1); }, 0, "networkUnavailable"},
        {"busy", [&] { cloud.answerWith(kGet, kChanges, 429, R"({"error":"slow_down"})", kJson, 1); },
         0, "httpStatus(429)"},
        {"failing", [&] { cloud.answerWith(kGet, kChanges, 503, {}, kJson, 1); }, 0,
         "httpStatus(503)"},
    };
    for (const Row& row : feedRows) {
        SCOPED_TRACE(row.name);
        // The page before the knob is the one a replay gives back.
        ASSERT_EQ(value(client->changes(0, 100)).nextCursor, 3);
        row.knob();
        EXPECT_EQ(outcome(client->changes(row.after, 100)), row.outcome);
        cloud.clearKnobs();
    }
    EXPECT_EQ(early.nextCursor, 2);

    // Busy and failing for the next two answers, then the answer.
    cloud.answerWith(kGet, kObjects, 429, {}, kJson, 1);
    // Knobs on the same path are used up in the order they were set: 429 first, then 500, and the
    // third lookup reaches the real answer.
    cloud.answerWith(kGet, kObjects, 500, {}, kJson, 1);
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, id)), "httpStatus(429)");
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, id)), "httpStatus(500)");
    const CloudVaultLookup found = value(client->lookup(VaultObjectKind::preferences, id));
    ASSERT_EQ(found.value(), CloudVaultLookup::Case::record);

    // A record of another vault, of another object, over 24 MiB, or cut.
    const QByteArray record = found.record()->storageEncoding();
    QByteArray foreign = record;
    // Both IDs have the same length and form, so the record stays well formed and only names
    // another vault.
    foreign.replace(scope.vaultID.toLatin1(), newID().toLatin1());
    cloud.answerWith(kGet, kObjects, 200, foreign, kJson, 1);
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, id)), "invalidResponse");
    cloud.answerWith(kGet, kObjects, 200, record, kJson, 1);
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, newID())), "invalidResponse");
    // The same record for the ID it belongs to is accepted, so the two refusals above come from
    // the wrong vault and the wrong ID, not from the encoding.
    cloud.answerWith(kGet, kObjects, 200, record, kJson, 1);
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, id)), "ok");
    // 24 MiB is 25165824 bytes; this is one more.
    cloud.oversize(kGet, kObjects, 25165825, 1);
    EXPECT_EQ(outcome(client->lookup(VaultObjectKind::preferences, id)), "responseTooLarge");
    cloud.truncate(kGet, kObjects, 1);
    // Only success is ruled out; which error a cut record ends in is left open.
    EXPECT_NE(outcome(client->lookup(VaultObjectKind::preferences, id)), "ok");

    // A receipt that skipped a revision: committed by the service, refused
    // by the client.
    const QString next = newID();
    cloud.skipRevision(kPut, kObjects);
    EXPECT_EQ(outcome(client->commit(upload(next, 1))), "invalidResponse");
    // The knob alters the receipt, not what is stored: the service holds revision 1. The upload of
    // revision 2 below therefore has the right expected revision.
    EXPECT_EQ(heldObject(next).value("revision").toInt(), 1);
    cloud.duplicateMember(kPut, kObjects, QStringLiteral("revision"), std::nullopt, 1);
    EXPECT_EQ(outcome(client->commit(upload(next, 2))), "invalidResponse");
}

TEST_F(VaultObjectClientCloud, AStalledRequestEndsWithItsStop)
{
    cloud.stall(kGet, kChanges, 1);
    std::stop_source stop;
    // Started directly rather than through run(), which would wait for an end that does not come
    // until the stop.
    auto ended = operations.start(client->changes(0, 100, stop.get_token()));
    // The stop must wait until the fake has counted the request. Otherwise it could come before
    // anything was sent, and the test would not cover a request under way.
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount(kGet, kChanges) == 1; }, kLimitMs));
    // Still pending after 300 ms, so the end that follows is due to the stop and not to an answer.
    EXPECT_TRUE(test::holdsFor([&] { return !ended->done; }, 300));
    stop.request_stop();
    ASSERT_TRUE(test::waitUntilDone(ended, kLimitMs));
    EXPECT_EQ(outcomeOf(*ended), "cancelled");
    cloud.releaseStalled();
    // The next request goes through.
    EXPECT_EQ(outcome(client->changes(0, 100)), "ok");
}

TEST_F(VaultObjectClientCloud, AClientWithoutItsAccountClientSendsNothing)
{
    // Built for the vault's own scope, so commit() has no other ground for refusal than the
    // missing account client.
    const CloudPreparedMutation mutation = upload(newID(), 1);
    CloudVaultClient orphan(nullptr, scope);
    // SetUp has used the vault paths, so the count starts again here too.
    cloud.resetCounts();
    EXPECT_EQ(outcome(orphan.changes(0, 100)), "notAuthenticated");
    EXPECT_EQ(outcome(orphan.lookup(VaultObjectKind::preferences, newID())), "notAuthenticated");
    EXPECT_EQ(outcome(orphan.commit(mutation)), "notAuthenticated");
    EXPECT_EQ(cloud.requestCount(QStringLiteral("*"), QStringLiteral("/v1/vault/*")), 0);
}

} // namespace
} // namespace tw
