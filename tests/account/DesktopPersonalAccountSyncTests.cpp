// The personal account store's data session for sync: refused unless the
// account is signed in with a ready guest workspace; opened through the
// account service for the signed-in session, handed out again while it
// stays active, replaced (the old one deactivated) once inactive; a
// sign-out while it opens deactivates the new one and answers "changed";
// releasing deactivates it and forgets it. And the coordinator it holds.
#include "account/DesktopPersonalAccountStore.h"
#include "account/kit/AccountTestKit.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/LifecycleDataSession.h"
#include "foundation/MemorySecretStore.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/CloudSyncLocalSource.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// A data session that only plays its lifecycle, counting deactivations.
class CountedDataSession final : public LifecycleDataSession {
public:
    bool isActive() const override { return active; }
    void deactivate() override
    {
        // Counts each call, even on a session already inactive, so a test can tell one
        // deactivation from two.
        ++deactivations;
        active = false;
    }
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }

    bool active = true;
    int deactivations = 0;
};

// The account service of these tests: each data session it opens is a new
// counted one, handed out after the gate (when one is set).
class DataSessionService final : public ScriptedAccountService {
public:
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession() override
    {
        // Counted before the gate, so a test can wait for opened to reach 1 and know that the call
        // has got this far but has not yet returned a session.
        ++opened;
        // The local copy keeps the gate alive while the coroutine is suspended on it, even if the
        // member is reset meanwhile.
        if (const std::shared_ptr<Gate> held = gate) {
            Gate::Awaiter waiting{held};
            co_await waiting;
        }
        // Looked at after the gate, so a failing open still counts in opened but adds nothing to
        // made.
        if (failure)
            std::rethrow_exception(failure);
        auto session = std::make_shared<CountedDataSession>();
        // Keeps a second owner, so the deactivation count can still be read after the store has
        // let go of the session.
        made.push_back(session);
        co_return session;
    }

    int opened = 0;
    std::shared_ptr<Gate> gate;
    std::exception_ptr failure;
    std::vector<std::shared_ptr<CountedDataSession>> made;
};

// The fixture and its harness share one service object: tests script it through the service member
// and the store reaches it through the harness. Operations is declared last and so is destroyed
// first, before the harness and the service its calls run against.
class PersonalAccountSyncTest : public ::testing::Test {
protected:
    PersonalAccountSyncTest() { harness.service = service; }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, possibly with a call still waiting at the
        // gate; opening it here lets that call run on.
        if (service->gate)
            service->gate->open();
    }

    DesktopPersonalAccountStore& store() { return harness.store(); }

    // The outcome of one call, run to its end.
    std::shared_ptr<Ended<std::shared_ptr<DesktopCloudDataSessionServing>>> open()
    {
        // For calls that can finish unaided. A test that must act while the session is still
        // opening starts the operation itself, because this helper would wait on the closed gate.
        auto ended = operations.start(store().dataSessionForSync());
        EXPECT_TRUE(waitUntilDone(ended));
        return ended;
    }

    std::shared_ptr<DataSessionService> service = std::make_shared<DataSessionService>();
    AccountHarness harness;
    Operations operations;
};

TEST_F(PersonalAccountSyncTest, IsRefusedUnlessSignedInWithAReadyWorkspace)
{
    struct Case {
        const char* name;
        std::function<void(AccountHarness&)> arrange;
    };
    const Case cases[] = {
        {"no service yet", [](AccountHarness&) {}},
        {"signed out", [](AccountHarness& h) { h.prepare(); }},
        {"signing in", [](AccountHarness& h) { h.startSignIn(); }},
        {"signing out", [](AccountHarness& h) { h.startSignOut(); }},
        {"signed in, workspace switching",
         [](AccountHarness& h) {
             h.signIn();
             h.switchWorkspace();
         }},
        {"signed in, the deletion's outcome unknown", [](AccountHarness& h) { h.loseDeletionAnswer(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own service and harness, so no account state or opened count carries
        // over from the case before.
        auto fresh = std::make_shared<DataSessionService>();
        AccountHarness local;
        local.service = fresh;
        c.arrange(local);
        Operations running;
        auto ended = running.start(local.store().dataSessionForSync());
        ASSERT_TRUE(waitUntilDone(ended));
        ASSERT_TRUE(ended->error) << ended->failure();
        EXPECT_EQ(*ended->error, CloudError::notAuthenticated());
        // Zero opens shows that the store itself refused, before asking the service; the error
        // alone could also have come from a failed open.
        EXPECT_EQ(fresh->opened, 0);
        EXPECT_EQ(local.store().syncData(), nullptr);
    }
}

TEST_F(PersonalAccountSyncTest, TheOpenSessionIsHandedOutAgainUntilItIsNoLongerActive)
{
    harness.signIn();
    const auto first = open();
    ASSERT_TRUE(first->value) << first->failure();
    const auto again = open();
    ASSERT_TRUE(again->value) << again->failure();
    // Compares the shared pointers, so this means the very same object and not merely an equal
    // one.
    EXPECT_EQ(*again->value, *first->value);
    EXPECT_EQ(service->opened, 1);
    EXPECT_EQ(store().syncDataSession(), store().authentication().session());

    // The vault locked meanwhile: the next call deactivates it again and
    // opens another.
    service->made[0]->active = false;
    const auto replaced = open();
    ASSERT_TRUE(replaced->value) << replaced->failure();
    EXPECT_NE(*replaced->value, *first->value);
    EXPECT_EQ(service->opened, 2);
    // The test cleared the active flag directly, which left the count at 0, so this 1 comes from
    // the store replacing the session.
    EXPECT_EQ(service->made[0]->deactivations, 1);
    EXPECT_EQ(store().syncData(), *replaced->value);
}

TEST_F(PersonalAccountSyncTest, ASignOutWhileItOpensDeactivatesTheNewSession)
{
    harness.signIn();
    service->gate = std::make_shared<Gate>();
    auto ended = operations.start(store().dataSessionForSync());
    // The sign-out must not start before the open has reached the service; otherwise the call
    // could be refused up front as not authenticated, which is another path.
    ASSERT_TRUE(waitUntil([this] { return service->opened == 1; }));
    // Holds the service's answer to the sign-out, so the open finishes while the sign-out is still
    // under way.
    harness.service->hold(QStringLiteral("signOut"));
    operations.start(store().signOut());
    // The phase has to move before the gate opens, or the open could complete while the account
    // still counts as signed in and succeed.
    ASSERT_TRUE(waitUntil([this] { return store().authentication().phase() != DesktopAccountPhase::authenticatedLocked; }));
    service->gate->open();
    ASSERT_TRUE(waitUntilDone(ended));
    ASSERT_TRUE(ended->error) << ended->failure();
    EXPECT_EQ(*ended->error, CloudError::sessionChanged());
    // The service did make a session, so the changed answer must come with a deactivation: the
    // caller never receives this session and could not end it.
    ASSERT_EQ(service->made.size(), 1u);
    EXPECT_EQ(service->made[0]->deactivations, 1);
    EXPECT_EQ(store().syncData(), nullptr);
    harness.service->openAll();
}

TEST_F(PersonalAccountSyncTest, AFailedOpenPassesItsErrorAndKeepsNothing)
{
    harness.signIn();
    service->failure = std::make_exception_ptr(CloudError::reauthenticationRequired());
    const auto ended = open();
    ASSERT_TRUE(ended->error) << ended->failure();
    EXPECT_EQ(*ended->error, CloudError::reauthenticationRequired());
    // After a failed open the store holds no session, so nothing half-opened can be handed out by
    // a later call.
    EXPECT_EQ(store().syncData(), nullptr);
}

TEST_F(PersonalAccountSyncTest, ReleasingDeactivatesTheSessionAndForgetsIt)
{
    // Nothing open: only the fields are cleared.
    store().releaseSyncData();
    EXPECT_EQ(store().syncData(), nullptr);

    harness.signIn();
    const auto opened = open();
    ASSERT_TRUE(opened->value) << opened->failure();
    store().releaseSyncData();
    EXPECT_EQ(service->made[0]->deactivations, 1);
    EXPECT_EQ(store().syncData(), nullptr);
    EXPECT_EQ(store().syncDataSession(), std::nullopt);
    store().releaseSyncData();
    // The second release finds nothing held, so the count stays at 1 instead of going to 2.
    EXPECT_EQ(service->made[0]->deactivations, 1);
    // Releasing does not sign the account out, so the next call opens a fresh session and opened
    // goes from 1 to 2.
    const auto reopened = open();
    ASSERT_TRUE(reopened->value) << reopened->failure();
    EXPECT_EQ(service->opened, 2);
}

// A source that is never reached: the coordinator here is only held.
class UnusedSource final : public CloudSyncLocalSource {
public:
    // Without co_await or co_return this is an ordinary function, so it throws at the call itself
    // and not when the task is awaited.
    QCoro::Task<std::vector<CloudSyncLocalServer>> servers() override { throw std::logic_error("unused"); }
    QCoro::Task<void> applyServer(CloudSyncServer, std::optional<QString>) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<std::vector<CloudSyncLocalModelProfile>> modelProfiles() override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<void> saveModelProfile(AIModelConfiguration, std::optional<QString>) override
    {
        throw std::logic_error("unused");
    }
    const std::vector<AIOpsConversationSession>& sessions() const override { return none; }
    QCoro::Task<void> applySyncedSession(AIOpsConversationSession) override { throw std::logic_error("unused"); }
    QString redact(const QString& text) const override { return text; }

private:
    // Exists because sessions() returns a reference, which needs a vector that outlives the call.
    std::vector<AIOpsConversationSession> none;
};

TEST_F(PersonalAccountSyncTest, TheStoreHoldsTheCoordinatorItIsGiven)
{
    EXPECT_EQ(store().cloudSync(), nullptr);
    QSignalSpy replaced(&store(), &DesktopPersonalAccountStore::cloudSyncChanged);
    QSignalSpy changed(&store(), &DesktopPersonalAccountStore::changed);
    auto coordinator = std::make_shared<CloudSyncCoordinator>(
        CloudSyncRemotePreparation{}, [] { return std::optional<QString>(); }, std::make_shared<UnusedSource>(),
        makeTemporarySettings(), std::make_shared<MemorySecretStore>());
    store().setCloudSync(coordinator);
    EXPECT_EQ(store().cloudSync(), coordinator.get());
    store().setCloudSync(coordinator);
    // Setting the same coordinator again is silent: two calls, but each signal is seen once.
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_EQ(changed.count(), 1);
}

} // namespace
} // namespace tw::test
