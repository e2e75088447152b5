// The vault control client over the account client as the program makes it
// (DesktopCloudSessionFactory), against the fake cloud service's control
// side with the OpenID peer behind it: a vault created, a second device let
// in by the first, a rotation after a revocation and its completion, a
// recovery with the kit, and the service's refusals and spoiled answers.

#include "cloud/CloudCrypto.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMembership.h"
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
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

// Runs the vault control client from one to three signed-in installations against one fake service
// and compares what comes back, or the name of the refusal, with what the protocol prescribes.
// SetUp starts the service, signs the first installation in and draws a fresh vault scope. The
// tests start client coroutines through run, which waits for their end, then read them with value
// when they must succeed or with outcomeOf when the way they end is the point. The service's vault
// state is shared by the installations and its version rises by one with an accepted create,
// approval, epoch proposal, completion or recovery, so a statement must name the version read just
// before it.
const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
// Milliseconds. The failure texts in run spell the same limit out as 90 s, so the two have to
// change together.
constexpr int kLimitMs = 90000;

// Seconds of this computer's clock. The fake service keeps a clock that can be shifted against
// this one with setVaultClockOffset, so requests are made and judged on two clocks that need not
// agree.
std::int64_t now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// How an operation ended: "ok", a CloudError's case name, a VaultKeyError's
// ("VaultKeyError.locked"), "cancelled" or "other".
template <class T>
std::string outcomeOf(const test::Ended<T>& ended)
{
    // Comes first because an operation that ran into the time limit has no error, cancellation or
    // exception set either, and would otherwise fall through to "ok".
    if (!ended.done)
        return "still running";
    if (ended.error)
        return ended.error->caseName().toStdString();
    if (ended.cancelled)
        return "cancelled";
    // An exception_ptr can be examined only by throwing it again. Key errors keep their case name,
    // so a test can tell a refusal by the vault's rules from an HTTP status; other exceptions are
    // merged into "other".
    if (ended.other) {
        try {
            std::rethrow_exception(ended.other);
        } catch (const VaultKeyError& error) {
            return std::string("VaultKeyError.") + error.caseName();
        } catch (...) {
            return "other";
        }
    }
    return "ok";
}

// One installation of the program: its own keyring, browser and account
// service, signed in as the peer's test user (a device of its own).
struct Installation {
    // Members are destroyed in reverse order: the control client goes first, then the service,
    // then the browser and last the stub whose opener the browser was given. Keep the declarations
    // in this order.
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    // Not owned: it points into the client held by service and is valid only as long as that
    // lives. The control client is built on this same raw pointer.
    TarnwickAccountClient* client = nullptr;
    TarnwickAccountSession session;
    std::unique_ptr<TarnwickVaultControlClient> control;
    // The raw key, 32 bytes after decoding the base64 of the account's device list. Unlock
    // requests and member entries are compared with it.
    QByteArray installationPublicKey;
};

class VaultControlCloud : public ::testing::Test {
protected:
    // Ends with a signed-in first device and a scope, but without a vault, so a test can look at
    // the empty service first or call createVault itself.
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // Set before the first installation exists, so whatever asks for the capabilities during
        // or after a sign-in gets this answer, with vault keys switched on.
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        CloudTransportConfiguration transportConfiguration;
        // The fake service's certificate comes from its own authority, which the system does not
        // know. Without this entry the TLS handshake would fail before a request got through. The
        // stub browser is given the same authority.
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        first = install();
        ASSERT_TRUE(first);
        // The scope joins the account's identity with a random vault ID, so no two tests share a
        // scope. It is built from the first session but fits the second and third installation
        // too, since they sign in as the same user.
        scope = VaultScope::validated(first->session.issuer, first->session.subject,
                                      first->session.accountID.toLower(),
                                      QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    void TearDown() override
    {
        // Goes before the clients: a coroutine still in flight, for instance after a failed wait,
        // may hold references to a control client that the loop below destroys.
        operations.clear();
        // Entries are null for devices the test never installed, and for the first one too when
        // SetUp ended early. Within an installation the control client is dropped before the
        // service that owns the client it points to.
        for (Installation* installation : {first.get(), second.get(), third.get()}) {
            if (installation == nullptr)
                continue;
            installation->control.reset();
            installation->client = nullptr;
            installation->service.reset();
            if (installation->browser)
                installation->browser->cancel();
        }
        // Gives work queued by the resets and cancellations a turn while the fake service and the
        // transport still exist.
        test::turnEventLoop();
    }

    // Returns null after recording the failure, because a function with a return value cannot use
    // ASSERT. Callers therefore check the pointer before they go on.
    std::unique_ptr<Installation> install()
    {
        auto installation = std::make_unique<Installation>();
        installation->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        installation->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(installation->stub->opener());
        // A new memory store for each installation keeps their credentials apart. With a shared
        // store a later installation could find the earlier one's sign-in instead of becoming a
        // device of its own.
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(installation->browser->callbackURL(),
                                                                installation->browser, vault, transport, endpoints,
                                                                20s));
        EXPECT_TRUE(made->value) << made->failure();
        if (!made->value)
            return nullptr;
        installation->service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(installation->service->signIn());
        EXPECT_TRUE(signedIn->value) << signedIn->failure() << " " << installation->stub->failure().toStdString();
        if (!signedIn->value)
            return nullptr;
        installation->session = *signedIn->value;
        // The cast to a reference throws std::bad_cast if the service runs on another kind of
        // client, so a wrong type ends the test here and not later through a null pointer.
        installation->client =
            &dynamic_cast<TarnwickAccountClientOperations&>(installation->service->client()).client();
        installation->control = std::make_unique<TarnwickVaultControlClient>(installation->client);
        // The session is used here only for its device ID; the key is looked up in the fake
        // service's own account record. If no device matches, the key stays empty and the size
        // check below reports it.
        for (const QJsonValue& device : cloud.account().value("devices").toArray())
            if (device.toObject().value("id").toString() == installation->session.deviceID)
                installation->installationPublicKey =
                    QByteArray::fromBase64(device.toObject().value("publicKey").toString().toLatin1());
        EXPECT_EQ(installation->installationPublicKey.size(), 32);
        return installation;
    }

    // Hands the ended operation back even when the wait ran out, as EXPECT does not stop the test.
    // The caller then sees "still running" from outcomeOf, or an exception from value.
    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    // The same for coroutines without a result: Nothing stands in as the value type, so outcomeOf
    // can read both kinds.
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    // The value of an operation that must succeed.
    template <class T>
    T value(QCoro::Task<T> task)
    {
        // Throws instead of asserting, since ASSERT works only in functions returning void.
        // GoogleTest reports the exception as a failure and ends the test, and the text carries
        // the outcome, for example "failed: httpStatus(409)".
        auto ended = run(std::move(task));
        if (!ended->value)
            throw std::runtime_error("failed: " + outcomeOf(*ended));
        return std::move(*ended->value);
    }

    // The first device's vault: epoch-1 root, the recovery kit, its
    // wrapping key and the create statement.
    struct Created {
        VaultRootKey root{1};
        // Empty until createStatement fills it, because a kit is made from the root and the scope
        // and so cannot be built with the other members.
        std::optional<VaultRecoveryKit> kit;
        VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
        VaultCreateStatement statement;
    };

    // Works locally and sends nothing, so a test can choose which device submits the statement, or
    // submit one that must be refused.
    std::unique_ptr<Created> createStatement(const Installation& by)
    {
        auto created = std::make_unique<Created>();
        created->kit.emplace(VaultRecovery::makeKit(created->root, scope, 1));
        // Before the vault exists the service has no request to issue, so the creator makes its
        // own and approves it below with its own code. The result is the creator's key package,
        // sealed in the same form as one for a newcomer.
        const VaultUnlockRequest request =
            VaultUnlockRequest::fresh(scope, 1, by.session.deviceID, by.installationPublicKey, created->wrapping,
                                      VaultCrypto::authorizationPublicKey(created->root, scope), now());
        // Version 0 stands for "no vault yet". The service answers with version 1, and a further
        // create statement naming 0 is then refused with 409.
        created->statement.expectedVersion = 0;
        created->statement.recovery = created->kit->package();
        created->statement.selfApproval =
            VaultMembership::approve(request, request.verificationCode(), created->root, now());
        return created;
    }

    // Creates the vault from the first device and returns the secrets with it: later steps need
    // the root to approve devices and sign epochs, and the kit to recover.
    std::unique_ptr<Created> createVault()
    {
        auto created = createStatement(*first);
        const VaultControlState state = value(first->control->createVault(created->statement));
        EXPECT_EQ(state.version, 1u);
        return created;
    }

    struct Joined {
        VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
        std::optional<VaultUnlockRequest> request;
        VaultControlState state;
    };

    // `device` published its key and asked; the first device approves with
    // `root`.
    Joined join(Installation& device, const VaultRootKey& root)
    {
        Joined joined;
        // The key has to be published before the request, as the service answers 409 to a request
        // from a device whose key it does not know.
        EXPECT_EQ(outcomeOf(*run(device.control->publishDeviceKey(scope, joined.wrapping.publicKeyData()))), "ok");
        joined.request = value(device.control->requestUnlock(scope, joined.wrapping.publicKeyData()));
        // Read after the request and right before the approval, because an approval naming an
        // older version is refused with 409.
        const VaultControlState before = *value(first->control->state(scope));
        const VaultApproval approval =
            VaultMembership::approve(*joined.request, joined.request->verificationCode(), root, now());
        joined.state = value(first->control->approveUnlockRequest(approval, before.version));
        return joined;
    }

    // The pointer leads into the given state and is good only while that state lives, so pass a
    // named state and not a temporary. Null means the device is not listed.
    const VaultControlMember* memberOf(const VaultControlState& state, const Installation& device) const
    {
        for (const VaultControlMember& member : state.members)
            if (member.deviceID == device.session.deviceID)
                return &member;
        return nullptr;
    }

    // Declared first and so destroyed last: the transport, the installations and the operations
    // below all talk to it.
    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<Installation> first;
    std::unique_ptr<Installation> second;
    std::unique_ptr<Installation> third;
    VaultScope scope;
    test::Operations operations;
};

TEST_F(VaultControlCloud, CreatingTheVaultAfterAFreshSignInAndReadingItBack)
{
    EXPECT_EQ(value(first->control->currentState()), std::nullopt);
    EXPECT_EQ(value(first->control->state(scope)), std::nullopt);
    EXPECT_EQ(outcomeOf(*run(first->control->recoveryPackage(scope))), "httpStatus(404)");

    // A device whose sign-in the peer records as older than the service's
    // window: the create request is refused once and sent again after a
    // fresh sign-in.
    cloud.peer().setAuthAge(400);
    second = install();
    // Put back before the vault is created, so that the sign-in the client makes after the refusal
    // counts as fresh. With 400 still set, the repeated request would be refused as well.
    cloud.peer().setAuthAge(0);
    ASSERT_TRUE(second);
    auto created = createStatement(*second);
    // Counted after the installation, whose own sign-in already opened the browser; just the one
    // additional opening belongs to the create call.
    const int opened = second->stub->openCount();
    cloud.resetCounts();
    const VaultControlState state = value(second->control->createVault(created->statement));
    EXPECT_EQ(second->stub->openCount(), opened + 1);
    // One refused request and one accepted. Together with the single browser opening this shows
    // that the client retried once, after signing in again.
    EXPECT_EQ(cloud.requestCount("POST", "/v1/vault/state"), 2);

    EXPECT_EQ(state.scope, scope);
    EXPECT_EQ((std::vector<std::uint64_t>{state.version, state.keyEpoch, state.recoveryVersion}),
              (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_FALSE(state.rotationRequired);
    EXPECT_EQ(state.authorizationPublicKey, VaultCrypto::authorizationPublicKey(created->root, scope));
    ASSERT_EQ(state.members.size(), 1);
    EXPECT_EQ(state.members[0], (VaultControlMember{second->session.deviceID, second->installationPublicKey,
                                                    created->wrapping.publicKeyData(), VaultMemberStatus::approved}));
    // The first device is no member of this vault, yet it reads the state and the recovery
    // package, as they belong to the account. Its own key package does not exist, hence the 404
    // further down.
    EXPECT_EQ(value(first->control->state(scope)), std::optional(state));
    EXPECT_EQ(value(first->control->currentState()), std::optional(state));
    EXPECT_EQ(value(first->control->recoveryPackage(scope)), created->kit->package());
    EXPECT_EQ(value(second->control->keyPackage(scope)), created->statement.selfApproval);
    EXPECT_EQ(outcomeOf(*run(first->control->keyPackage(scope))), "httpStatus(404)");

    // Once only: the second statement names version 0, the vault is at 1.
    EXPECT_EQ(outcomeOf(*run(first->control->createVault(createStatement(*first)->statement))), "httpStatus(409)");
}

TEST_F(VaultControlCloud, ASecondDeviceIsLetInByTheFirst)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);

    // Before its key is known the service has nothing to ask for.
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    EXPECT_EQ(outcomeOf(*run(second->control->requestUnlock(scope, wrapping.publicKeyData()))), "httpStatus(409)");
    ASSERT_EQ(outcomeOf(*run(second->control->publishDeviceKey(scope, wrapping.publicKeyData()))), "ok");
    const VaultUnlockRequest request = value(second->control->requestUnlock(scope, wrapping.publicKeyData()));
    EXPECT_EQ(request.recipientDeviceID, second->session.deviceID);
    EXPECT_EQ(request.installationPublicKey, second->installationPublicKey);
    EXPECT_EQ(request.authorizationPublicKey, VaultCrypto::authorizationPublicKey(created->root, scope));
    EXPECT_NO_THROW(request.validate(now(), false));

    // Only a member lists requests, and sees this one.
    EXPECT_EQ(outcomeOf(*run(second->control->unlockRequests(scope))), "VaultKeyError.locked");
    EXPECT_EQ(value(first->control->unlockRequests(scope)), std::vector<VaultUnlockRequest>{request});
    EXPECT_EQ(outcomeOf(*run(second->control->keyPackage(scope))), "httpStatus(404)");

    const VaultControlState before = *value(first->control->state(scope));
    // Asking has already put the device on the member list as pending; the approval turns that
    // entry into an approved one.
    EXPECT_EQ(memberOf(before, *second)->status, VaultMemberStatus::pending);
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), created->root, now());
    // The approval itself is good and just the version is one too low, so the 409 is about the
    // version. The accepted approval below shows that the refusal did not use the request up.
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(approval, before.version - 1))), "httpStatus(409)");
    VaultApproval upperCase = approval;
    upperCase.request.requestID = upperCase.request.requestID.toUpper();
    // The path takes the ID in lower case; the body carries the request as
    // it was (upper case), which is no longer the issued request.
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(upperCase, before.version))), "httpStatus(400)");
    // Still names the version read before the two refused attempts, which shows that a refusal
    // leaves the version alone.
    const VaultControlState after = value(first->control->approveUnlockRequest(approval, before.version));
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(memberOf(after, *second)->status, VaultMemberStatus::approved);
    EXPECT_TRUE(value(first->control->unlockRequests(scope)).empty());

    // The second device fetches its package and opens the root key.
    const VaultApproval package = value(second->control->keyPackage(scope));
    EXPECT_EQ(package, approval);
    // Opening needs the wrapping key made on this device. Comparing the authorization key derived
    // from the opened root with the state's shows that it is the vault's root, without comparing
    // secret bytes.
    const VaultRootKey opened =
        VaultMembership::openApproval(package, request, wrapping, request.authorizationPublicKey, now());
    EXPECT_EQ(VaultCrypto::authorizationPublicKey(opened, scope), after.authorizationPublicKey);
    // Used once.
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(approval, after.version))), "httpStatus(409)");
}

// A committed request and its exchange, as the service keeps them: the
// first member's value stays, the newcomer reveals only after it and only
// the value its commitment was made to, and the approval of the committed
// request is taken like any other.
TEST_F(VaultControlCloud, ACommittedRequestsValuesAreExchangedInOrder)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    ASSERT_EQ(outcomeOf(*run(second->control->publishDeviceKey(scope, wrapping.publicKeyData()))), "ok");
    // The newcomer's secret value. The request carries just the commitment to it, so the service
    // and the first member learn the value itself only at the reveal.
    const QByteArray own(32, char(0x42));
    const QByteArray commitment = VaultUnlockRequest::commitmentTo(own);
    const VaultUnlockRequest request =
        value(second->control->requestUnlock(scope, wrapping.publicKeyData(), commitment));
    EXPECT_TRUE(request.isCommitted());
    EXPECT_EQ(request.commitment, commitment);
    EXPECT_EQ(value(first->control->unlockRequests(scope)), std::vector<VaultUnlockRequest>{request});
    const QString id = request.requestID;
    EXPECT_EQ(value(second->control->unlockExchange(scope, id)), VaultUnlockExchange{});

    // Nothing to reveal into before a member opened it.
    EXPECT_EQ(outcomeOf(*run(second->control->revealUnlockValue(scope, id, own))), "httpStatus(409)");
    EXPECT_EQ(outcomeOf(*run(second->control->openUnlockRequest(scope, id, QByteArray(32, 't')))), "VaultKeyError.locked")
        << "only a member opens a request";
    const QByteArray trusted(32, char(0x54));
    EXPECT_EQ(value(first->control->openUnlockRequest(scope, id, trusted)), (VaultUnlockExchange{trusted, std::nullopt}));
    EXPECT_EQ(outcomeOf(*run(first->control->openUnlockRequest(scope, id, QByteArray(32, 'u')))), "httpStatus(409)")
        << "the first member's value stays";
    EXPECT_EQ(value(second->control->unlockExchange(scope, id)), (VaultUnlockExchange{trusted, std::nullopt}));

    // Tried before the right value, so the successful reveal below also shows that a refused one
    // does not spoil the exchange.
    EXPECT_EQ(outcomeOf(*run(second->control->revealUnlockValue(scope, id, QByteArray(32, 'x')))), "httpStatus(400)")
        << "a value the commitment was not made to";
    EXPECT_EQ(value(second->control->revealUnlockValue(scope, id, own)), (VaultUnlockExchange{trusted, own}));
    const VaultUnlockExchange taken = value(first->control->unlockExchange(scope, id));
    EXPECT_EQ(taken, (VaultUnlockExchange{trusted, own}));

    const VaultControlState before = *value(first->control->state(scope));
    // The code of a committed request is computed from the exchange, so the approver needs both
    // values first. The same exchange goes into approve, which has to arrive at the same code.
    const VaultApproval approval =
        VaultMembership::approve(request, request.verificationCode(taken), created->root, now(), taken);
    const VaultControlState after = value(first->control->approveUnlockRequest(approval, before.version));
    EXPECT_EQ(memberOf(after, *second)->status, VaultMemberStatus::approved);
    EXPECT_EQ(VaultMembership::openApproval(value(second->control->keyPackage(scope)), request, wrapping,
                                            request.authorizationPublicKey, now())
                  .keyEpoch(),
              1u);
}

TEST_F(VaultControlCloud, ARequestExpiresAfter300SecondsOfTheServicesClock)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    run(second->control->publishDeviceKey(scope, wrapping.publicKeyData()));
    const VaultUnlockRequest request = value(second->control->requestUnlock(scope, wrapping.publicKeyData()));
    // Made while the service still counts the request as open, so the approval is sound and only
    // the service's clock stands between it and acceptance.
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), created->root, now());
    const VaultControlState state = *value(first->control->state(scope));
    // One second past the 300 a request lives. This computer's clock stays where it is, so the
    // expiry below is decided by the service.
    cloud.setVaultClockOffset(301);
    // A version conflict would end in 409 too; the empty list is what ties the refusal below to
    // the expiry.
    EXPECT_TRUE(value(first->control->unlockRequests(scope)).empty());
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(approval, state.version))), "httpStatus(409)");
    cloud.setVaultClockOffset(0);
}

TEST_F(VaultControlCloud, ARevocationMakesARotationDueWhichIsProposedAndCompleted)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);
    join(*second, created->root);
    // Done on the account side of the fake service, not through the vault client: the vault learns
    // of it and marks the member revoked and the rotation as due.
    cloud.revokeDevice(second->session.deviceID);

    const VaultControlState due = *value(first->control->state(scope));
    EXPECT_TRUE(due.rotationRequired);
    EXPECT_EQ(due.rotationFromEpoch, due.keyEpoch);
    EXPECT_EQ(memberOf(due, *second)->status, VaultMemberStatus::revoked);

    // The plan to epoch 2: one package, for the one approved member left.
    const VaultRootKey next(2);
    // The kit is bound to the version the state will have once the plan is accepted, one above the
    // present one: with due.version at 4 it is made for 5. The kit made at creation follows the
    // same rule with version 1.
    VaultRecoveryKit kit = VaultRecovery::makeKit(next, scope, due.version + 1);
    VaultEpochPlan plan;
    plan.scope = scope;
    plan.expectedVersion = due.version;
    plan.previousEpoch = 1;
    plan.nextEpoch = 2;
    plan.previousAnchor = due.authorizationPublicKey;
    plan.nextAnchor = VaultCrypto::authorizationPublicKey(next, scope);
    // The remaining member's package for epoch 2 names the new anchor but reuses the wrapping key
    // from creation, as only the root changes. It is approved below with the new root, which is
    // the key the package has to carry.
    const VaultUnlockRequest own = VaultUnlockRequest::fresh(scope, 2, first->session.deviceID,
                                                             first->installationPublicKey, created->wrapping,
                                                             plan.nextAnchor, now());
    plan.packages = {VaultMembership::approve(own, own.verificationCode(), next, now())};
    plan.recovery = kit.package();
    // Comes after the other fields are filled in, because the signature covers the plan. The old
    // root signs, so a member holding just epoch 1 can check the step to the new anchor.
    plan.sign(created->root);
    ASSERT_NO_THROW(plan.validate(now()));

    const VaultControlState rotated = value(first->control->proposeEpoch(plan, std::nullopt));
    EXPECT_EQ(rotated.keyEpoch, 2u);
    EXPECT_EQ(rotated.version, due.version + 1);
    EXPECT_EQ(rotated.rotationFromEpoch, 1u);
    // The new epoch is already current, but the rotation stays open until it is completed.
    // rotationFromEpoch keeps 1 meanwhile, while keyEpoch says 2.
    EXPECT_TRUE(rotated.rotationRequired);
    EXPECT_EQ(rotated.authorizationPublicKey, plan.nextAnchor);
    // The number is the epoch the caller already has: after 0 and after 1 the plan to epoch 2 is
    // returned, after 2 nothing is left.
    EXPECT_EQ(value(first->control->epochs(scope, 0)), std::vector<VaultEpochPlan>{plan});
    EXPECT_EQ(value(first->control->epochs(scope, 1)), std::vector<VaultEpochPlan>{plan});
    EXPECT_TRUE(value(first->control->epochs(scope, 2)).empty());
    cloud.flipAnswerByte("GET", "/v1/vault/epochs", QStringLiteral("signature"), 1);
    // The service holds a good plan and just its answer was altered, so it is the client that
    // checks the signature and refuses.
    EXPECT_EQ(outcomeOf(*run(first->control->epochs(scope, 1))), "VaultKeyError.invalidMembership");
    EXPECT_EQ(value(first->control->recoveryPackage(scope)), kit.package());
    // The same plan again is built on an old version.
    EXPECT_EQ(outcomeOf(*run(first->control->proposeEpoch(plan, std::nullopt))), "httpStatus(409)");

    // The signature starts empty because the signed message is formed from the other fields; it is
    // filled in on the next line with the new epoch's key.
    VaultEpochCompletion completion{scope, 2, rotated.version, 17, {}};
    completion.signature = VaultCrypto::authorizationKey(next, scope).sign(completion.signedMessage());
    // Differs from the good completion in the signing key alone, so the 400 shows that the old
    // epoch's key cannot complete the new epoch.
    VaultEpochCompletion oldKey = completion;
    oldKey.signature = VaultCrypto::authorizationKey(created->root, scope).sign(completion.signedMessage());
    EXPECT_EQ(outcomeOf(*run(first->control->completeEpoch(oldKey, false))), "httpStatus(400)");
    const VaultControlState completed = value(first->control->completeEpoch(completion, false));
    EXPECT_FALSE(completed.rotationRequired);
    EXPECT_EQ(completed.version, rotated.version + 1);
    EXPECT_EQ(completed.keyEpoch, 2u);
    // Sent again after a lost answer: the state as it is.
    EXPECT_EQ(value(first->control->completeEpoch(completion, false)), completed);
}

TEST_F(VaultControlCloud, ADeviceRegainsMembershipWithTheRecoveryKit)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    run(second->control->publishDeviceKey(scope, wrapping.publicKeyData()));
    const VaultUnlockRequest request = value(second->control->requestUnlock(scope, wrapping.publicKeyData()));
    const VaultRecoveryPackage package = value(second->control->recoveryPackage(scope));
    const VaultControlState state = *value(second->control->state(scope));
    // The secret opens the package, and the state's anchor, epoch and recovery version say which
    // root is expected. The device obtains the vault's root here without help from a member.
    const VaultRootKey root = VaultRecovery::openPackage(package, created->kit->secret(), scope,
                                                         state.authorizationPublicKey, state.keyEpoch,
                                                         state.recoveryVersion);
    // The device approves its own request with the recovered root. What entitles it to do so is
    // the recovery statement below, made with the kit's secret.
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), root, now());

    // Signed with another kit's secret: refused.
    const VaultRecoveryKit otherKit = VaultRecovery::makeKit(root, scope, 1);
    const VaultRecoveryStatement forged =
        VaultRecoveryStatement::make(state.version, approval, otherKit.package(), otherKit.secret());
    EXPECT_EQ(outcomeOf(*run(second->control->recoverMember(forged))), "httpStatus(400)");

    const VaultRecoveryStatement statement =
        VaultRecoveryStatement::make(state.version, approval, package, created->kit->secret());
    const VaultControlState recovered = value(second->control->recoverMember(statement));
    EXPECT_EQ(recovered.version, state.version + 1);
    EXPECT_EQ(memberOf(recovered, *second)->status, VaultMemberStatus::approved);
    // The statement names the version before the recovery, now one behind, and its request has
    // been used.
    EXPECT_EQ(outcomeOf(*run(second->control->recoverMember(statement))), "httpStatus(409)");
}

TEST_F(VaultControlCloud, TheServicesRefusalsReachTheCallerAsTheirErrors)
{
    // No vault: the reads give none, the other requests 404.
    EXPECT_EQ(outcomeOf(*run(first->control->keyPackage(scope))), "httpStatus(404)");
    EXPECT_EQ(outcomeOf(*run(first->control->epochs(scope, 0))), "httpStatus(404)");
    // Epoch 0 gave 404 just above, so the different error shows that a negative epoch is turned
    // away before it matters whether a vault exists.
    EXPECT_EQ(outcomeOf(*run(first->control->epochs(scope, -1))), "invalidRequest");
    auto created = createVault();

    cloud.setVaultLocked(true);
    // The one refusal here that becomes a key error; the busy answer and the version conflict
    // below keep their HTTP status.
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "VaultKeyError.locked");
    cloud.setVaultLocked(false);

    cloud.answerWith("GET", "/v1/vault/state", 503, R"({"error":"busy"})", QStringLiteral("application/json"), 1);
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "httpStatus(503)");
    // A refusal at the second request only.
    cloud.answerAfter("GET", "/v1/vault/state", 1, 409, R"({"error":"vault_version_conflict"})");
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "ok");
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "httpStatus(409)");
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "ok");

    // Held and then cancelled: the caller ends with the cancellation.
    cloud.stall("GET", "/v1/vault/state", 1);
    // Earlier reads of the state have already been counted. Without the reset the wait below would
    // be over at once, and the stop could come before the held request was sent.
    cloud.resetCounts();
    std::stop_source stop;
    // Started without run, which would wait for an answer that is being held back.
    auto held = operations.start(first->control->state(scope, stop.get_token()));
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount("GET", "/v1/vault/state") >= 1; }, kLimitMs));
    stop.request_stop();
    ASSERT_TRUE(test::waitUntilDone(held, kLimitMs));
    EXPECT_EQ(outcomeOf(*held), "cancelled");
    cloud.releaseStalled();
}

TEST_F(VaultControlCloud, SpoiledAnswersAreRefusedOrHandedOnAsTheyCame)
{
    auto created = createVault();
    second = install();
    ASSERT_TRUE(second);
    // Brings the version up to a known value, joined.state.version, against which the rolled-back
    // answer is measured below.
    const Joined joined = join(*second, created->root);

    // A flipped byte in a signed record.
    cloud.flipAnswerByte("GET", "/v1/vault/recovery-package", QStringLiteral("signature"), 1);
    EXPECT_EQ(outcomeOf(*run(first->control->recoveryPackage(scope))), "VaultKeyError.authenticationFailed");
    // A member named twice.
    cloud.duplicateMember("GET", "/v1/vault/state", QStringLiteral("version"), std::nullopt, 1);
    EXPECT_EQ(outcomeOf(*run(first->control->state(scope))), "invalidResponse");

    // An older state or a replayed answer is sound on its own: the client
    // hands it on (judging it against what the device has seen is the key
    // manager's).
    cloud.rollbackAnswer("GET", "/v1/vault/state", 1, 1);
    EXPECT_EQ(value(first->control->state(scope))->version, joined.state.version - 1);
    cloud.replayAnswer("PUT", "/v1/vault/devices/self/key", 1);
    EXPECT_EQ(outcomeOf(*run(second->control->publishDeviceKey(scope, joined.wrapping.publicKeyData()))), "ok");

    // The approval committed, its answer lost: the state shows it, and the
    // same approval again is refused.
    third = install();
    ASSERT_TRUE(third);
    const VaultDeviceWrappingKey wrapping = VaultDeviceWrappingKey::generate();
    run(third->control->publishDeviceKey(scope, wrapping.publicKeyData()));
    const VaultUnlockRequest request = value(third->control->requestUnlock(scope, wrapping.publicKeyData()));
    const VaultControlState before = *value(first->control->state(scope));
    const VaultApproval approval = VaultMembership::approve(request, request.verificationCode(), created->root, now());
    // Every attempt's answer lost: Qt sends a request again when its kept
    // connection closes before the answer.
    cloud.dropAnswer("POST", QStringLiteral("/v1/vault/unlock-requests/*"));
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(approval, before.version))), "networkUnavailable");
    // Lifts the dropping of answers before the approval is sent again, or that answer would be
    // lost too and the refusal never seen.
    cloud.clearKnobs();
    const VaultControlState after = *value(first->control->state(scope));
    EXPECT_EQ(memberOf(after, *third)->status, VaultMemberStatus::approved);
    // Sent with the version just read, so the 409 is not a version conflict: the request was used
    // up by the approval whose answer was lost.
    EXPECT_EQ(outcomeOf(*run(first->control->approveUnlockRequest(approval, after.version))), "httpStatus(409)");
}

} // namespace
} // namespace tw
