// The account service as the program makes it (DesktopCloudSessionFactory
// with this computer's vault key store) handing out its vault session,
// against the fake cloud service with the OpenID peer behind it: reuse and
// replacement, the capabilities that allow it, the readiness hook around
// each vault operation, and the data session's refusals.
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

// The baseline for both fixtures. The two variants below each differ from it in one capability, so
// a refusal in a test can be put down to that one.
const QByteArray kAllCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
const QByteArray kNoEncryptedSync =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":false,"remoteDesktop":true,"vaultKeys":true})";
// Here the vaultKeys entry is left out, whereas kNoEncryptedSync sets its entry to false. The
// tests thus cover both forms, and a missing entry has to count as not granted.
const QByteArray kNoVaultKeys =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})";
// The limit applies to each single wait, not to a whole test. The failure messages below spell it
// out as 90 s, so change them together with this value.
constexpr int kLimitMs = 90000;

// The failure a task ended with, as a short text ("ok" on success).
template <class T>
std::string outcomeOf(const test::Ended<T>& ended)
{
    // The three ways to fail are looked at before done, so "ok" comes back only when none of them
    // is set. The tests compare these texts literally, which makes their spelling part of what is
    // checked.
    if (ended.error)
        return "CloudError." + ended.error->caseName().toStdString();
    if (ended.cancelled)
        return "cancelled";
    if (ended.other) {
        try {
            // Rethrowing is the way to get the type back from a std::exception_ptr. The
            // std::exception handler has to stay last, or it could catch the specific types first;
            // something not derived from it would leave this function.
            std::rethrow_exception(ended.other);
        } catch (const VaultKeyError& error) {
            return std::string("VaultKeyError.") + error.caseName();
        } catch (const DesktopCloudFeatureUnavailable& error) {
            return error.value() == DesktopCloudFeatureUnavailable::Case::vaultKeys ? "unavailable.vaultKeys"
                 : error.value() == DesktopCloudFeatureUnavailable::Case::encryptedSync ? "unavailable.encryptedSync"
                                                                                         : "unavailable.other";
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }
    // "still running" can be reached because run() and done() go on after a wait that timed out.
    return ended.done ? "ok" : "still running";
}

// Drops the snapshot so that refresh() can be passed to done(), which takes a task without a
// value. The task is taken by value and so lives in this coroutine's frame until it has ended.
QCoro::Task<void> asVoid(QCoro::Task<DesktopVaultSnapshot> task)
{
    (void)co_await task;
}

class VaultSessionCloud : public ::testing::Test {
protected:
    // Signs in completely, so each test body starts with a ready account session. The ASSERTs
    // leave SetUp at the first failed step, and GoogleTest then skips the body but still calls
    // TearDown.
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        // The fake has no capabilities route of its own: the test answers.
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
        // The fake's certificate authority has to be given twice, here for the service's requests
        // and below for the stub browser that goes through the sign-in.
        CloudTransportConfiguration transportConfiguration;
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        auto transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_shared<LoopbackDesktopOIDCBrowser>(stub->opener());
        // The credential vault and the key store are both built on the same secrets object. That
        // lets a test look up what the service stored, or change it behind the service's back.
        auto vault = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(secrets));
        keyStore = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(browser->callbackURL(), browser, vault, transport,
                                                                endpoints, 20s, {}, keyStore));
        ASSERT_TRUE(made->value) << made->failure();
        service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(service->signIn());
        ASSERT_TRUE(signedIn->value) << signedIn->failure() << " " << stub->failure().toStdString();
    }

    void TearDown() override
    {
        // Operations are cleared first, while the service their tasks were started on still
        // exists. The event loop is turned last, so that work queued by the release and the cancel
        // can still run.
        operations.clear();
        service.reset();
        // The browser is null when SetUp left before making it, for instance because the fake
        // could not start.
        if (browser)
            browser->cancel();
        test::turnEventLoop();
    }

    // Starts the task and turns its end into an object the test can inspect. A timeout is recorded
    // as a non-fatal failure and the result is returned all the same, so callers check value
    // before they dereference it.
    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    std::shared_ptr<test::Ended<test::Nothing>> run(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }

    // Asks the service anew on each call, so reuse or replacement shows in the pointer that comes
    // back. Returns null after a refusal; tests that expect one call service->vaultSession()
    // directly and read its outcome.
    std::shared_ptr<DesktopVaultSessionServing> vaultSession()
    {
        auto made = run(service->vaultSession());
        EXPECT_TRUE(made->value) << outcomeOf(*made);
        return made->value ? *made->value : nullptr;
    }

    // Members are destroyed in reverse order: operations go first, then the service, the browser
    // and the stub, with the fake and the stores after them. Keep that order when adding a member.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DesktopVaultKeyStore> keyStore;
    FakeCloudFixture cloud;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    test::Operations operations;
};

TEST_F(VaultSessionCloud, TheVaultSessionIsReusedUntilTheAccountSessionChanges)
{
    const auto first = vaultSession();
    ASSERT_TRUE(first);
    EXPECT_EQ(vaultSession(), first) << "the same generation and session reuse it";

    // The account has no vault yet: the service's state read answers 404.
    auto snapshot = run(first->refresh());
    ASSERT_TRUE(snapshot->value) << outcomeOf(*snapshot);
    EXPECT_EQ(snapshot->value->phase, DesktopVaultPhase::notCreated);

    // A creation stays on this computer until its kit is confirmed: the
    // pending creation is in the keyring store, and reads back as such.
    ASSERT_EQ(outcomeOf(*run(first->createVault())), "ok");
    EXPECT_EQ(run(first->refresh())->value->phase, DesktopVaultPhase::creationBackup);
    // Copied before invalidate(), while the session is still ready. Issuer, subject and device ID
    // together name the keyring item, so the lookup has to use all three.
    const TarnwickAccountSession session = *service->readySession();
    EXPECT_TRUE(secrets->item(QString::fromLatin1(DesktopVaultKeyStore::serviceName),
                              DesktopVaultKeyStore::itemAccount({session.issuer, session.subject}, session.deviceID)))
        << "the keys are in the vault keys' own keyring item";

    // invalidate() (a sign-out begins with it) stops it.
    auto* held = dynamic_cast<DesktopVaultSession*>(first.get());
    // The cast gives a plain pointer without ownership. It stays valid after the service has
    // dropped the session because first still holds the object.
    ASSERT_TRUE(held);
    service->invalidate();
    EXPECT_FALSE(held->isActive());
    EXPECT_EQ(outcomeOf(*run(first->refresh())), "CloudError.sessionChanged");
}

TEST_F(VaultSessionCloud, TheCapabilitiesDecideWhetherTheVaultMayBeUsed)
{
    const auto first = vaultSession();
    ASSERT_TRUE(first);
    auto* held = dynamic_cast<DesktopVaultSession*>(first.get());

    // Encrypted sync withdrawn: the vault session stays; the data session is refused.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kNoEncryptedSync);
    // Getting the same pointer back shows that handing out the vault session does not depend on
    // encrypted sync.
    EXPECT_EQ(vaultSession(), first);
    // No vault is created in this test, yet the refusal names the capability and not the lock. The
    // same call at the end, with everything allowed, ends as locked, so the capability is decided
    // first.
    EXPECT_EQ(outcomeOf(*run(service->dataSession())), "unavailable.encryptedSync");
    EXPECT_TRUE(held->isActive());

    // Vault keys withdrawn: the next hand-out is refused and stops the
    // existing session.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kNoVaultKeys);
    EXPECT_EQ(outcomeOf(*run(service->vaultSession())), "unavailable.vaultKeys");
    EXPECT_FALSE(held->isActive());
    // The session is inactive as soon as the refusal is back, but the stopping of its key manager
    // may still be under way. Waiting here keeps the next check from racing with it.
    run(held->waitUntilStopped());
    EXPECT_TRUE(held->manager()->isStopped());

    // Allowed again: a new vault session. Withdrawn while it lives: the
    // readiness hook of its next operation stops it.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
    const auto second = vaultSession();
    ASSERT_TRUE(second);
    // The comparison is reliable because first still keeps the old session alive, so its address
    // cannot have been given to the new one.
    EXPECT_NE(second, first);
    auto* secondHeld = dynamic_cast<DesktopVaultSession*>(second.get());
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kNoVaultKeys);
    // There is no new hand-out between the changed answer and this call, so it is the operation
    // itself that must find the capability gone.
    EXPECT_EQ(outcomeOf(*run(second->refresh())), "unavailable.vaultKeys");
    EXPECT_FALSE(secondHeld->isActive());

    // Allowed again: the data session of a vault that is not unlocked is
    // refused as locked.
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
    EXPECT_EQ(outcomeOf(*run(service->dataSession())), "VaultKeyError.locked");
}

TEST_F(VaultSessionCloud, AnInstallationOfAnotherDeviceNeedsANewSignIn)
{
    // The installation item now names another device.
    const TarnwickAccountSession session = *service->readySession();
    // A second credential vault over the same secrets, so the item changes underneath the running
    // service without a call to it.
    auto vault = std::make_shared<DesktopCloudCredentialVault>(
        QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
        std::make_shared<SecretStoreKeychainAccess>(secrets));
    // The closure holds its own copies of the vault pointer and the identity, since it runs on a
    // worker. The identity is that of the signed-in account, so the write replaces the item the
    // service reads.
    auto replace = [vault, identity = CloudAccountIdentity{session.issuer, session.subject}] {
        vault->saveInstallation(DeviceInstallation(QStringLiteral("another-device")), identity);
    };
    run(runOnWorker(std::move(replace)));
    EXPECT_EQ(outcomeOf(*run(service->vaultSession())), "CloudError.reauthenticationRequired");
    EXPECT_FALSE(service->currentVaultSession()) << "no key manager was built";
}

// Two computers of the same account, each the program's account service with
// its own keyring (in memory), through their vault sessions only, as the
// vault window drives them.
class VaultSessionDevicesCloud : public ::testing::Test {
protected:
    // Each computer has its own secret store, so keys can reach the second one only by way of the
    // fake service.
    struct Computer {
        std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
        std::unique_ptr<test::StubBrowser> stub;
        std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
        std::shared_ptr<DesktopCloudSession> service;
    };

    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kAllCapabilities);
        CloudTransportConfiguration configuration;
        configuration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(configuration);
    }

    void TearDown() override
    {
        operations.clear();
        for (auto& computer : computers) {
            computer->service.reset();
            if (computer->browser)
                computer->browser->cancel();
        }
        test::turnEventLoop();
    }

    // Does for one computer what the other fixture's SetUp does, with the fake and the transport
    // shared. The reference returned stays valid when another computer signs in, because the
    // vector holds pointers and growing it does not move the Computer objects.
    Computer& signIn()
    {
        auto computer = std::make_unique<Computer>();
        computer->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        computer->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(computer->stub->opener());
        auto credentials = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(computer->secrets));
        auto keys = std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(computer->secrets));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        auto made = run(DesktopCloudSessionFactory::makeSession(computer->browser->callbackURL(), computer->browser,
                                                                credentials, transport, endpoints, 20s, {}, keys));
        EXPECT_TRUE(made->value) << made->failure();
        computer->service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
        auto signedIn = run(computer->service->signIn());
        EXPECT_TRUE(signedIn->value) << signedIn->failure();
        computers.push_back(std::move(computer));
        return *computers.back();
    }

    std::shared_ptr<DesktopVaultSessionServing> vaultOf(Computer& computer)
    {
        auto made = run(computer.service->vaultSession());
        EXPECT_TRUE(made->value) << outcomeOf(*made);
        return made->value ? *made->value : nullptr;
    }

    // After a failed refresh this records the failure and returns a default snapshot, so the
    // caller's own checks still run.
    DesktopVaultSnapshot snapshotOf(DesktopVaultSessionServing& vault)
    {
        auto read = run(vault.refresh());
        EXPECT_TRUE(read->value) << outcomeOf(*read);
        return read->value.value_or(DesktopVaultSnapshot{});
    }

    template <class T>
    std::shared_ptr<test::Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return ended;
    }
    // Gives the outcome as text, so that one comparison covers both success and a particular
    // refusal.
    std::string done(QCoro::Task<void> task)
    {
        auto ended = operations.start(test::asValue(std::move(task)));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
        return outcomeOf(*ended);
    }

    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::vector<std::unique_ptr<Computer>> computers;
    test::Operations operations;
};

TEST_F(VaultSessionDevicesCloud, CreateConfirmLetASecondComputerInAndRemoveItsKeys)
{
    Computer& first = signIn();
    auto vault = vaultOf(first);
    ASSERT_TRUE(vault);
    EXPECT_EQ(snapshotOf(*vault).phase, DesktopVaultPhase::notCreated);
    ASSERT_EQ(done(vault->createVault()), "ok");
    EXPECT_EQ(done(vault->confirmRecoveryBackup(true)), "VaultKeyError.recoveryNotSaved")
        << "the kit was not shown yet";
    // Reading the kit out is the step that makes the difference: the same confirmation is refused
    // before it and accepted after it.
    const auto kit = run(vault->pendingRecoveryKit());
    ASSERT_TRUE(kit->value && *kit->value);
    ASSERT_EQ(done(vault->confirmRecoveryBackup(true)), "ok");
    EXPECT_EQ(snapshotOf(*vault).phase, DesktopVaultPhase::unlocked);
    // Read from the fake's own state and not through the session. A missing version would read as
    // 0, so 1 also proves that a state is there.
    EXPECT_EQ(cloud.vault().value("state").toObject().value("version").toInt(), 1) << "the vault is on the service";

    Computer& second = signIn();
    auto joining = vaultOf(second);
    ASSERT_TRUE(joining);
    // The same account on a computer without keys reads as locked, not as notCreated, because the
    // vault now exists on the service.
    EXPECT_EQ(snapshotOf(*joining).phase, DesktopVaultPhase::locked);
    ASSERT_EQ(done(joining->requestUnlock()), "ok");
    // This snapshot is kept from before the request is opened. The later check that it carries no
    // code relies on that, so do not take it again further down.
    const DesktopVaultSnapshot waiting = snapshotOf(*joining);
    ASSERT_EQ(waiting.phase, DesktopVaultPhase::pendingUnlock);
    ASSERT_TRUE(waiting.request);

    // The member's refresh lists the request; it approves with the code.
    const DesktopVaultSnapshot member = snapshotOf(*vault);
    ASSERT_EQ(member.phase, DesktopVaultPhase::unlocked);
    ASSERT_EQ(member.requests.size(), 1u);
    EXPECT_EQ(member.requests.front().requestID, waiting.request->requestID);
    // The member opens it; the joiner's next look shows its code (its value
    // revealed); the member takes that value, and the user types the code.
    EXPECT_FALSE(run(vault->openRequest(member.requests.front()))->value.value_or(std::nullopt));
    EXPECT_FALSE(waiting.requestCode) << "no code before a trusted computer opened the request";
    // This refresh has to come between the two openRequest calls. The first gives no code yet, the
    // joiner's look reveals its value, and only then can the second return one.
    const std::optional<QString> code = snapshotOf(*joining).requestCode;
    ASSERT_TRUE(code);
    // The result is an optional inside an optional: value_or covers a task without a value, and
    // the inner one must then hold something too.
    ASSERT_TRUE(run(vault->openRequest(member.requests.front()))->value.value_or(std::nullopt));
    // The joiner's code is used on both sides, first for the member's approval and then to
    // complete the unlock, which needs that approval.
    ASSERT_EQ(done(vault->approve(member.requests.front(), *code)), "ok");
    ASSERT_EQ(done(joining->completeUnlock(*code)), "ok");
    EXPECT_EQ(snapshotOf(*joining).phase, DesktopVaultPhase::unlocked);

    // The second computer forgets its keys: its session ends, the keyring
    // item goes, and its next session reads the vault as locked.
    ASSERT_EQ(done(joining->removeLocalKeys()), "ok");
    EXPECT_EQ(done(asVoid(joining->refresh())), "CloudError.sessionChanged");
    const TarnwickAccountSession session = *second.service->readySession();
    EXPECT_FALSE(second.secrets->item(QString::fromLatin1(DesktopVaultKeyStore::serviceName),
                                      DesktopVaultKeyStore::itemAccount({session.issuer, session.subject},
                                                                        session.deviceID)));
    // The service itself is still signed in, so it can hand out a new session without another
    // signIn(). The vault on the service is untouched, which is why the phase is locked and not
    // notCreated.
    auto again = vaultOf(second);
    ASSERT_TRUE(again);
    EXPECT_NE(again, joining);
    EXPECT_EQ(snapshotOf(*again).phase, DesktopVaultPhase::locked);
}

} // namespace
} // namespace tw
