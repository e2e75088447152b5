/*
 * Tests the personal account store from service preparation through sign-in, restore and device
 * changes to sign-out and account deletion. The fixture connects a real store and a real workspace
 * coordinator to a scripted service and counted hooks. Tests hold a service call to look at the
 * state in between, or give it a failure, and then compare phase, texts, guards and call counts.
 * Store operations usually report trouble through notices and state, so they are expected to end
 * normally even when the service fails. Holds must be released before the operations and the store
 * are dropped.
 */
#include "account/kit/AccountTestKit.h"
#include "account/DesktopPersonalAccountStore.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudTestAwait.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw::test {
namespace {

using Access = DesktopAccountStorageAccess;
using Phase = DesktopAccountPhase;

// The coordinator's own notice for blocked access; the store is expected to show it word for word
// as its detail text.
const QString kBlockedNotice =
    QStringLiteral("本机任务或权限未能完整清理，账号切换已停止。原资料保留，请重试清理后继续。");
const QString kNameNotice = QStringLiteral("请输入 1–64 个字符的设备名称，不包含控制字符。");

class PersonalAccountStoreTest : public ::testing::Test {
public:
    void SetUp() override { makeStore(); }

    void TearDown() override
    {
        // Everything held is released first so that running coroutines can move on. The store goes
        // before the workspace because it was built on a reference to it.
        service->openAll();
        if (makeGate)
            makeGate->open();
        if (counted.finishGate)
            counted.finishGate->open();
        turnEventLoop();
        operations.clear();
        store.reset();
        workspace.reset();
        turnEventLoop();
    }

    // Also called in the middle of tests to start again with a fresh store and workspace. The
    // counters, the scripted service, the gate and the failure settings stay as they are, so
    // callers reset those they need.
    void makeStore(bool offersService = true)
    {
        // The old store refers to the workspace that the next line replaces, so it has to go
        // first.
        store.reset();
        workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(counted.hooks());
        DesktopPersonalAccountStore::Options options;
        if (offersService) {
            // A plain lambda and not a coroutine: its throw happens at the call itself, before any
            // task exists. A failure in makeService comes out later, when the task is awaited. The
            // store has to cope with both.
            options.makeService = [this]() -> QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> {
                if (factoryThrowsAtCall)
                    throw std::runtime_error("no loopback listener");
                return makeService();
            };
        }
        options.hasRememberedAccountSession = [this]() { return rememberedCheck(); };
        options.sleep = noPause;
        store = std::make_unique<DesktopPersonalAccountStore>(*workspace, std::move(options));
    }

    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> makeService()
    {
        // Counted before the gate, so a preparation that is still held already shows.
        ++makeCalls;
        // The local copy keeps the gate alive while the coroutine waits, even if the member is
        // reset or replaced meanwhile.
        if (const std::shared_ptr<Gate> gate = makeGate) {
            Gate::Awaiter waiting{gate};
            co_await waiting;
        }
        // Looked at after the wait, so a test may still choose the failure while the preparation
        // is held.
        if (makeFailure)
            std::rethrow_exception(makeFailure);
        co_return std::shared_ptr<DesktopCloudSessionServing>(service);
    }

    QCoro::Task<bool> rememberedCheck()
    {
        co_return hasRemembered;
    }

    // Runs an operation to its end and requires a value. Refusals and service failures pass here
    // as well, because the store turns them into notices; tests check the outcome afterwards. A
    // fatal assertion leaves only this helper.
    template <class T>
    void finish(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        ASSERT_TRUE(waitUntilDone(ended));
        EXPECT_TRUE(ended->value) << ended->failure();
    }

    void prepare()
    {
        finish(store->prepareService());
        ASSERT_EQ(store->authentication().phase(), Phase::guest);
    }

    // Afterwards the workspace has already been suspended and resumed once, so tests that count
    // hook calls have to allow for that.
    void signIn()
    {
        prepare();
        finish(store->signIn(false));
        ASSERT_EQ(store->authentication().phase(), Phase::authenticatedLocked);
        ASSERT_EQ(workspace->access(), Access::ready);
    }

    const DesktopAccountCoordinator& account() const { return store->authentication(); }

    // Declared before the workspace whose hooks reach it, so it is destroyed after the workspace.
    CountedHooks counted;
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspace;
    std::unique_ptr<DesktopPersonalAccountStore> store;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
    // Null lets the factory run straight through; a gate keeps the store in its preparing state
    // until it is opened.
    std::shared_ptr<Gate> makeGate;
    std::exception_ptr makeFailure;
    int makeCalls = 0;
    // Makes the factory throw at the call. makeCalls does not count such an attempt, because
    // makeService is not reached.
    bool factoryThrowsAtCall = false;
    // The answer to the question asked at launch. A restore also needs a session in
    // service->remembered.
    bool hasRemembered = false;
    Operations operations;
};

// --- guards and texts ------------------------------------------------------

TEST_F(PersonalAccountStoreTest, GuardsAndTextsFollowThePhase)
{
    struct Expected {
        const char* name;
        // Brings a freshly made store to the state in question. It may leave an operation running
        // at a hold, which the loop releases after the checks.
        std::function<void(PersonalAccountStoreTest&)> reach;
        Phase phase;
        QString status;
        QString subtitle;
        QString detail;
        bool guestWorkspace;
        // Differs from guestWorkspace when a signed-out store has a blocked workspace: it is still
        // the guest's workspace, but it is not open.
        bool workspaceOpen;
        bool canSignIn;
        // Wider than canSignIn: it is also true before the first preparation and after a failed
        // one, when the user can act but no service is ready for a sign-in.
        bool primary;
        bool syncAccount;
    };
    const QString signedOutSubtitle = QStringLiteral("登录后使用官方 AI");
    const std::vector<Expected> cases = {
        {"no service offered", [](PersonalAccountStoreTest& t) { t.makeStore(false); }, Phase::unavailable,
         QStringLiteral("未登录"), QStringLiteral("此版本未提供账号服务"),
         QStringLiteral("此版本未提供账号服务：不能登录或注册，也不能使用官方 AI；本机资料与自己的 API Key 照常可用。"),
         true, true, false, false, false},
        {"service offered, not prepared", [](PersonalAccountStoreTest&) {}, Phase::unavailable,
         QStringLiteral("未登录"), signedOutSubtitle,
         QStringLiteral("打开账户页面以连接官方账号服务，本机资料仍可使用。"), true, true, false, true, false},
        {"preparing",
         [](PersonalAccountStoreTest& t) {
             // The closed gate keeps the factory waiting, so the texts can be read while the
             // preparation is still running.
             t.makeGate = std::make_shared<Gate>();
             t.operations.start(t.store->prepareService());
         },
         Phase::unavailable, QStringLiteral("未登录"), signedOutSubtitle,
         QStringLiteral("正在连接账号服务，本机资料仍可使用。"), true, true, false, false, false},
        {"preparation failed",
         [](PersonalAccountStoreTest& t) {
             // The failure ends in a notice. The phase stays unavailable, but the primary action
             // is allowed again so that the user can retry.
             t.makeFailure = std::make_exception_ptr(CloudError::networkUnavailable());
             t.finish(t.store->prepareService());
         },
         Phase::unavailable, QStringLiteral("未登录"), signedOutSubtitle,
         QStringLiteral("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。"), true, true, false, true, false},
        {"signed out with a service", [](PersonalAccountStoreTest& t) { t.prepare(); }, Phase::guest,
         QStringLiteral("未登录"), signedOutSubtitle,
         QStringLiteral("在系统浏览器中注册或登录。本机资料独立保留，登录不会自动导入或同步。"), true, true, true,
         true, false},
        {"signing in",
         [](PersonalAccountStoreTest& t) {
             t.prepare();
             // With the service call held, the phase stays at authenticating for the checks.
             t.service->hold(QStringLiteral("signIn"));
             t.operations.start(t.store->signIn(false));
         },
         Phase::authenticating, QStringLiteral("正在登录"), signedOutSubtitle,
         QStringLiteral("请在系统浏览器中完成登录，或取消后继续使用本机资料。"), false, false, false, false, false},
        {"restoring at launch",
         [](PersonalAccountStoreTest& t) {
             // Both are needed: the flag makes the launch try a restore, and the remembered
             // session is what the service hands back.
             t.hasRemembered = true;
             t.service->remembered = t.service->session;
             t.service->hold(QStringLiteral("restore"));
             t.operations.start(t.store->prepareAtLaunch());
             // Other steps run before the restore, so the case waits until the service is really
             // asked. A failure here leaves only the lambda, which is why the loop checks for
             // fatal failures.
             ASSERT_TRUE(waitUntil([&t] { return t.service->calls(QStringLiteral("restore")) == 1; }, 60000));
         },
         Phase::authenticating, QStringLiteral("正在恢复登录"), signedOutSubtitle,
         QStringLiteral("请在系统浏览器中完成登录，或取消后继续使用本机资料。"), false, false, false, false, false},
        {"signed in", [](PersonalAccountStoreTest& t) { t.signIn(); }, Phase::authenticatedLocked,
         QStringLiteral("账号 01234567"), QStringLiteral("账号与设备"),
         QStringLiteral("账号已登录，本机服务器、模型和对话仍可继续使用。云端加密资料尚未解锁，未自动导入或同步本机资料。"),
         true, true, false, false, true},
        {"signing out",
         [](PersonalAccountStoreTest& t) {
             t.signIn();
             t.service->hold(QStringLiteral("signOut"));
             t.operations.start(t.store->signOut());
             ASSERT_TRUE(waitUntil([&t] { return t.service->calls(QStringLiteral("signOut")) == 1; }, 60000));
         },
         Phase::cleaning, QStringLiteral("正在退出"), signedOutSubtitle,
         QStringLiteral("正在退出并清理本机账号状态，请稍候。"), false, false, false, false, false},
        {"sign-out cleanup blocked",
         [](PersonalAccountStoreTest& t) {
             t.signIn();
             (*t.service)[QStringLiteral("signOut")].failure = std::make_exception_ptr(CloudError::vaultUnavailable());
             // The sign-out itself ends normally although the service reports a failure; what
             // remains is the blocked phase, which keeps even the guest workspace closed.
             t.finish(t.store->signOut());
         },
         Phase::cleanupBlocked, QStringLiteral("账号需要处理"), QStringLiteral("完成退出清理"),
         QStringLiteral("账号凭据清理尚未完成，重试退出清理后才能切换账号。"), false, false, false, false, false},
        {"workspace blocked while signed out",
         [](PersonalAccountStoreTest& t) {
             t.prepare();
             t.counted.finishFailure = std::make_exception_ptr(std::runtime_error("stuck"));
             // Signing out while nobody is signed in still suspends the workspace. The failing
             // hook therefore blocks it while the phase stays guest.
             t.finish(t.store->signOut());
             ASSERT_EQ(t.workspace->access(), Access::blocked);
         },
         Phase::guest, QStringLiteral("未登录"), signedOutSubtitle, kBlockedNotice, true, false, false, false, false},
        {"workspace blocked with the cleanup blocked too",
         [](PersonalAccountStoreTest& t) {
             t.signIn();
             t.counted.finishFailure = std::make_exception_ptr(std::runtime_error("stuck"));
             (*t.service)[QStringLiteral("signOut")].failure = std::make_exception_ptr(CloudError::vaultUnavailable());
             // Two cleanups fail at once. The status and subtitle follow the account's phase,
             // while the detail text gives the workspace's notice precedence.
             t.finish(t.store->signOut());
             ASSERT_EQ(t.workspace->access(), Access::blocked);
         },
         Phase::cleanupBlocked, QStringLiteral("账号需要处理"), QStringLiteral("完成退出清理"), kBlockedNotice, false,
         false, false, false, false},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        // makeStore does not reset these, so a gate or failure from the previous case would carry
        // over into this one.
        counted = CountedHooks{};
        service = std::make_shared<ScriptedAccountService>();
        makeGate.reset();
        makeFailure = nullptr;
        hasRemembered = false;
        makeStore();
        c.reach(*this);
        // Assertions inside reach return only from there. Without this check the comparisons would
        // run against a state that was not reached.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(account().phase(), c.phase);
        EXPECT_EQ(store->statusText(), c.status);
        EXPECT_EQ(store->accountCardSubtitle(), c.subtitle);
        EXPECT_EQ(store->accountDetailText(), c.detail);
        EXPECT_EQ(store->guestWorkspaceAvailable(), c.guestWorkspace);
        EXPECT_EQ(store->workspaceOpen(), c.workspaceOpen);
        EXPECT_EQ(store->canSignIn(), c.canSignIn);
        EXPECT_EQ(store->canStartPrimaryAction(), c.primary);
        EXPECT_EQ(store->syncAccountID().has_value(), c.syncAccount);

        // Ends what the case left running before the next round replaces the service and the gate
        // it waits on.
        service->openAll();
        if (makeGate)
            makeGate->open();
        turnEventLoop();
        operations.clear();
    }
}

TEST_F(PersonalAccountStoreTest, TheStatusShowsTheIdentityOrTheShortAccountID)
{
    // Set before the sign-in because that is when the service hands its session out. The sample
    // session in the table above shows eight characters, 01234567, while this ID has just three
    // and is shown complete.
    service->session = sampleSession(QStringLiteral("abc"));
    signIn();
    EXPECT_EQ(store->statusText(), QStringLiteral("账号 abc")) << "a short account ID is shown whole";

    service->summary = DesktopCloudIdentitySummary(QStringLiteral("Alice"), false, service->session);
    // The name appears once the identity has been fetched; until then the status falls back to the
    // account ID.
    auto identity = operations.start(store->authentication().refreshIdentity());
    ASSERT_TRUE(waitUntilDone(identity));
    EXPECT_EQ(store->statusText(), QStringLiteral("Alice"));
}

TEST_F(PersonalAccountStoreTest, TheAccountNoticeHidesOnlyTheVaultLockedNotices)
{
    signIn();
    // The coordinator does have a notice at this point; the store is the one that holds it back.
    ASSERT_TRUE(account().notice().has_value());
    EXPECT_EQ(*account().notice(), QStringLiteral("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));
    EXPECT_FALSE(store->accountNotice()) << "the page shows the locked vault itself";

    (*service)[QStringLiteral("devices")].failure = std::make_exception_ptr(CloudError::networkUnavailable());
    // The failed read replaces the locked-vault notice with another one in the same phase, and
    // that one has to get through.
    auto refresh = operations.start(store->authentication().refreshDevices());
    ASSERT_TRUE(waitUntilDone(refresh));
    EXPECT_EQ(store->accountNotice(), account().notice());
    EXPECT_TRUE(store->accountNotice().has_value());

    // Outside the signed-in phase every notice shows.
    (*service)[QStringLiteral("signIn")].failure = std::make_exception_ptr(CloudError::networkUnavailable());
    // Leaves the signed-in phase first, so that the notice of the failed sign-in is met while
    // signed out.
    finish(store->signOut());
    finish(store->signIn(false));
    ASSERT_EQ(account().phase(), Phase::guest);
    EXPECT_EQ(store->accountNotice(), QStringLiteral("登录未完成，请稍后重试。本机资料未迁移。"));
}

TEST(PersonalAccountStoreScope, AnAccountsStorageScopeIsNoGuestWorkspace)
{
    DesktopAccountStorageScope scope;
    scope.accountHash = QStringLiteral("feed");
    AccountHarness harness(true, scope);
    // The harness offers a service, so these refusals come from the scope alone.
    EXPECT_FALSE(harness.store().guestWorkspaceAvailable());
    EXPECT_FALSE(harness.store().workspaceOpen());
    EXPECT_FALSE(harness.store().canStartPrimaryAction());
    harness.finish(harness.store().prepareService());
    EXPECT_EQ(harness.store().authentication().phase(), Phase::unavailable) << "nothing is prepared for it";
}

// --- service preparation, sign-in, restore ----------------------------------

TEST_F(PersonalAccountStoreTest, APreparedServiceGetsANewCoordinatorWhoseChangesTheStoreFollows)
{
    QSignalSpy replaced(store.get(), &DesktopPersonalAccountStore::authenticationChanged);
    // Kept for comparing addresses. It is read through only before the preparation, which replaces
    // the coordinator.
    const DesktopAccountCoordinator* first = &store->authentication();
    EXPECT_EQ(first->phase(), Phase::unavailable);
    prepare();
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_NE(&store->authentication(), first);
    EXPECT_EQ(store->sessionService(), service) << "the store keeps the service unwrapped";
    EXPECT_NE(store->authentication().service(), service) << "the coordinator gets it behind the boundary";

    QSignalSpy changed(store.get(), &DesktopPersonalAccountStore::changed);
    service->hold(QStringLiteral("signIn"));
    operations.start(store->signIn(false));
    // Checked without turning the event loop, so the change must arrive while the sign-in is being
    // started.
    EXPECT_GE(changed.count(), 1) << "the new coordinator's phase change reaches the store";
    const int beforeIdle = changed.count();
    // The sign-in is still held, so this turn would bring out signals sent without a change behind
    // them.
    turnEventLoop();
    EXPECT_EQ(changed.count(), beforeIdle) << "nothing changed, nothing signalled";
}

TEST_F(PersonalAccountStoreTest, TheForegroundReachesEveryCoordinator)
{
    // Set before the preparation on purpose: the first coordinator must follow the call, and the
    // one made later must take over a state that was set before it existed.
    store->setForeground(true);
    EXPECT_TRUE(account().isForeground());
    prepare();
    EXPECT_TRUE(account().isForeground()) << "the new coordinator starts with the store's state";
    store->setForeground(false);
    EXPECT_FALSE(account().isForeground());
}

TEST_F(PersonalAccountStoreTest, PrepareServiceRefusalsAndFailures)
{
    // Without a factory nothing happens.
    makeStore(false);
    finish(store->prepareService());
    EXPECT_EQ(makeCalls, 0);
    EXPECT_EQ(account().phase(), Phase::unavailable);

    // A workspace that is not ready refuses it.
    makeStore();
    // Holding the suspension keeps the access at switching while the preparation is asked for.
    counted.finishGate = std::make_shared<Gate>();
    operations.start(workspace->suspendForAuthentication());
    finish(store->prepareService());
    EXPECT_EQ(makeCalls, 0);
    // Lets the suspension end while its workspace still exists; the next makeStore replaces it.
    counted.finishGate->open();
    turnEventLoop();

    // A failing factory leaves a notice; a cancelled one none.
    makeStore();
    makeFailure = std::make_exception_ptr(std::runtime_error("offline"));
    // A plain runtime_error leads to the same text as the network error in the table above, so the
    // notice does not depend on the kind of failure.
    finish(store->prepareService());
    EXPECT_EQ(store->preparationNotice(), QStringLiteral("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。"));
    EXPECT_TRUE(store->canStartPrimaryAction()) << "the user can retry";
    makeFailure = std::make_exception_ptr(CancellationError());
    finish(store->prepareService());
    EXPECT_FALSE(store->preparationNotice()) << "a new preparation clears the notice; a cancellation sets none";
    EXPECT_FALSE(store->isPreparingService());

    // A factory that fails before it hands back its task is a failed
    // preparation too, never one left running.
    makeFailure = nullptr;
    // If this throw slipped past the store's handling, it would remain marked as preparing and the
    // primary action would stay off for good.
    factoryThrowsAtCall = true;
    finish(store->prepareService());
    EXPECT_FALSE(store->isPreparingService());
    EXPECT_EQ(store->preparationNotice(), QStringLiteral("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。"));
    EXPECT_TRUE(store->canStartPrimaryAction());
}

TEST_F(PersonalAccountStoreTest, AServiceMadeWhileTheStateChangedIsInvalidatedAndNotAdopted)
{
    makeGate = std::make_shared<Gate>();
    const DesktopAccountCoordinator* first = &store->authentication();
    auto preparing = operations.start(store->prepareService());
    EXPECT_TRUE(store->isPreparingService());
    // Ends at once while the first is still at the gate, so it does not wait for the first one's
    // service either.
    auto second = operations.start(store->prepareService());
    ASSERT_TRUE(waitUntilDone(second));
    EXPECT_EQ(makeCalls, 1) << "one preparation at a time";

    // A suspension starts while the service is being made.
    operations.start(workspace->suspendForAuthentication());
    // The suspension runs to its end although the preparation is pending. When the service finally
    // arrives, the workspace is no longer ready, and the store has to notice that after its wait.
    ASSERT_TRUE(waitUntil([&] { return workspace->access() == Access::suspended; }, 60000));
    makeGate->open();
    ASSERT_TRUE(waitUntilDone(preparing));

    EXPECT_EQ(&store->authentication(), first);
    EXPECT_EQ(account().phase(), Phase::unavailable);
    EXPECT_FALSE(store->sessionService());
    // The factory did deliver a service that nobody will use, so the store must invalidate it. No
    // notice follows, since nothing failed.
    EXPECT_EQ(service->invalidations, 1);
    EXPECT_FALSE(store->preparationNotice());
    EXPECT_FALSE(store->isPreparingService());
}

TEST_F(PersonalAccountStoreTest, AServiceMadeAfterThePreparationWasCancelledIsInvalidatedAndNotAdopted)
{
    makeGate = std::make_shared<Gate>();
    const DesktopAccountCoordinator* first = &store->authentication();
    std::stop_source page;
    auto preparing = operations.start(store->prepareService(page.get_token()));
    ASSERT_TRUE(store->isPreparingService());
    // The page that asked goes while the service is made.
    page.request_stop();
    makeGate->open();
    ASSERT_TRUE(waitUntilDone(preparing));

    EXPECT_EQ(&store->authentication(), first);
    EXPECT_EQ(account().phase(), Phase::unavailable);
    EXPECT_FALSE(store->sessionService());
    EXPECT_EQ(service->invalidations, 1);
    EXPECT_FALSE(store->preparationNotice()) << "a cancelled preparation says nothing";
    EXPECT_FALSE(store->isPreparingService());

    // The next preparation, not cancelled, adopts its service.
    makeGate.reset();
    prepare();
    EXPECT_TRUE(store->sessionService());
}

TEST_F(PersonalAccountStoreTest, SignInTwiceStartsOneBrowserFlowAndResumesTheWorkspace)
{
    prepare();
    // Keeps the gate so that this one call can be released at the chosen moment.
    std::shared_ptr<Gate> browser = service->hold(QStringLiteral("signIn"));
    auto first = operations.start(store->signIn(false));
    // The first call has already changed the phase, so this one is refused and ends while the
    // first still waits for the browser.
    auto second = operations.start(store->signIn(false));
    ASSERT_TRUE(waitUntilDone(second));
    EXPECT_FALSE(first->done);
    // The workspace is suspended before the service is asked, so the call may not have been made
    // when start returns.
    ASSERT_TRUE(waitUntil([&] { return service->calls(QStringLiteral("signIn")) == 1; }, 60000));
    EXPECT_EQ(workspace->access(), Access::suspended) << "the browser sign-in runs with the workspace suspended";
    EXPECT_EQ(counted.finishes, 1);

    browser->open();
    ASSERT_TRUE(waitUntilDone(first));
    EXPECT_EQ(service->calls(QStringLiteral("signIn")), 1);
    EXPECT_EQ(account().phase(), Phase::authenticatedLocked);
    EXPECT_EQ(workspace->access(), Access::ready);
    // One suspension is matched by one resume; the refused second call added neither.
    EXPECT_EQ(counted.resumes, 1);
    EXPECT_EQ(store->syncAccountID(), service->session.accountID);
}

TEST_F(PersonalAccountStoreTest, PrepareAtLaunchRestoresOnlyARememberedSession)
{
    QSignalSpy changed(store.get(), &DesktopPersonalAccountStore::changed);
    bool restoringSeen = false;
    // A restore is over by the time finish returns, so the flag is collected from the change
    // signals.
    QObject::connect(store.get(), &DesktopPersonalAccountStore::changed, store.get(),
            [&] { restoringSeen = restoringSeen || store->isRestoring(); });
    finish(store->prepareAtLaunch());
    // The launch still prepares the service, which leads to the guest phase; it just does not ask
    // for a restore.
    EXPECT_EQ(account().phase(), Phase::guest);
    EXPECT_FALSE(restoringSeen);
    EXPECT_EQ(service->calls(QStringLiteral("restore")), 0);

    // The connection above ends with the old store, so restoringSeen speaks for the first launch
    // only.
    makeStore();
    hasRemembered = true;
    service->remembered = service->session;
    finish(store->prepareAtLaunch());
    EXPECT_EQ(service->calls(QStringLiteral("restore")), 1);
    EXPECT_EQ(account().phase(), Phase::authenticatedLocked);
    EXPECT_FALSE(store->isRestoring());
    EXPECT_EQ(workspace->access(), Access::ready);
    EXPECT_FALSE(store->accountNotice()) << "the restored-and-locked notice is the page's own";
}

TEST_F(PersonalAccountStoreTest, CancelSignInEndsTheBrowserFlowAndResumesTheWorkspace)
{
    prepare();
    service->hold(QStringLiteral("signIn"));
    auto signingIn = operations.start(store->signIn(false));
    ASSERT_TRUE(waitUntil([&] { return service->calls(QStringLiteral("signIn")) == 1; }, 60000));
    // Completes while the service's own sign-in is still held, so cancelling does not depend on
    // the service answering.
    finish(store->cancelSignIn());
    EXPECT_EQ(account().phase(), Phase::guest);
    EXPECT_EQ(workspace->access(), Access::ready);
    // Delivers the late answer to a sign-in that has already been cancelled.
    service->openAll();
    ASSERT_TRUE(waitUntilDone(signingIn));
    EXPECT_EQ(account().phase(), Phase::guest) << "the overtaken sign-in adopts nothing";
}

// --- devices ----------------------------------------------------------------

TEST_F(PersonalAccountStoreTest, DeviceNamesAreTrimmedCountedInScalarsAndFreeOfControls)
{
    // Each of the two scalars takes two UTF-16 units. Thus 32 flags are 64 scalars but 128 units
    // in a QString, and 33 flags are 66 scalars; neither the string's size nor the count of
    // visible characters gives the right limit.
    const QString flag = QStringLiteral("\U0001F1E8\U0001F1F3"); // two scalars, one character
    struct Case {
        const char* name;
        QString proposed;
        // The name the service should receive, after trimming; no value means that the name is
        // refused.
        std::optional<QString> sent;
    };
    // Trimming comes before counting: 64 letters with two spaces on each side are 68 scalars, yet
    // pass as 64. Line breaks and tabs are dropped at the edges but refused inside. Format
    // characters such as the joiner and the soft hyphen are refused too, and so is a name with
    // nothing left after trimming.
    const Case cases[] = {
        {"64 scalars", QString(64, u'a'), QString(64, u'a')},
        {"65 scalars", QString(65, u'a'), std::nullopt},
        {"32 flags are 64 scalars", flag.repeated(32), flag.repeated(32)},
        {"33 flags are 66 scalars though 33 characters", flag.repeated(33), std::nullopt},
        {"a zero-width joiner sequence",
         QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"), std::nullopt},
        {"a tab inside", QStringLiteral("Office\tDesk"), std::nullopt},
        {"a line break inside", QStringLiteral("Office\nDesk"), std::nullopt},
        {"a soft hyphen (format)", QStringLiteral("Desk\u00ADtop"), std::nullopt},
        {"spaces only", QStringLiteral("   \u3000 "), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"spaces and line breaks around", QStringLiteral(" \n\u00A0Office Desk\u2028\t "), QStringLiteral("Office Desk")},
        {"64 scalars with spaces around", QStringLiteral("  ") + QString(64, u'b') + QStringLiteral("  "),
         QString(64, u'b')},
        {"an unpaired surrogate", QStringLiteral("Desk") + QChar(0xD83D), std::nullopt},
    };
    signIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The static check and the rename are held against the same expectation, so the two cannot
        // drift apart.
        EXPECT_EQ(DesktopPersonalAccountStore::acceptedDeviceName(c.proposed), c.sent);
        // The service adds to this list, so names from earlier cases would spoil the size check.
        service->renamedTo.clear();
        finish(store->renameDevice(QStringLiteral("device-1"), c.proposed));
        if (c.sent) {
            ASSERT_EQ(service->renamedTo.size(), 1u);
            EXPECT_EQ(service->renamedTo.front(), c.sent);
            // Several accepted names follow refused ones, so this also shows that a successful
            // rename clears the earlier notice.
            EXPECT_FALSE(store->operationNotice());
        } else {
            EXPECT_TRUE(service->renamedTo.empty()) << "a refused name is never sent";
            EXPECT_EQ(store->operationNotice(), kNameNotice);
        }
        EXPECT_FALSE(store->isMutatingAccount());
    }
}

TEST_F(PersonalAccountStoreTest, ARenameRefreshesTheDevicesOnlyForTheSessionItStartedIn)
{
    signIn();
    CloudDevice renamed;
    renamed.id = QStringLiteral("device-1");
    renamed.displayName = QStringLiteral("Desk");
    // The devices shown after a rename come from reading the list again, so the service needs the
    // new name in its list.
    service->deviceList = {renamed};
    finish(store->renameDevice(QStringLiteral("device-1"), QStringLiteral("Desk")));
    EXPECT_EQ(account().devices(), service->deviceList);

    // A failure that comes after the user signed out leaves no notice.
    std::shared_ptr<Gate> answer = service->hold(QStringLiteral("updateDevice"));
    // Held at the service, so the session can change while the answer is outstanding.
    auto renaming = operations.start(store->renameDevice(QStringLiteral("device-1"), QStringLiteral("Other")));
    EXPECT_TRUE(store->isMutatingAccount());
    // Another mutation is refused while this one runs.
    finish(store->revokeDevice(QStringLiteral("device-2")));
    EXPECT_EQ(service->calls(QStringLiteral("revokeDevice")), 0);
    // A running device change does not keep the user from signing out.
    finish(store->signOut());
    ASSERT_EQ(account().phase(), Phase::guest);
    // Counted after the sign-out, so any later read could only come from the rename that belongs
    // to the old session.
    const int deviceReads = service->calls(QStringLiteral("devices"));
    // Opening the gate with an exception makes the held call fail with it.
    answer->open(std::make_exception_ptr(CloudError::networkUnavailable()));
    ASSERT_TRUE(waitUntilDone(renaming));
    EXPECT_FALSE(store->operationNotice());
    EXPECT_FALSE(store->isMutatingAccount());
    EXPECT_EQ(service->calls(QStringLiteral("devices")), deviceReads);

    // The same failure in the same session says so.
    (*service)[QStringLiteral("updateDevice")] = {};
    finish(store->signIn(false));
    (*service)[QStringLiteral("updateDevice")].failure = std::make_exception_ptr(CloudError::networkUnavailable());
    finish(store->renameDevice(QStringLiteral("device-1"), QStringLiteral("Other")));
    EXPECT_EQ(store->operationNotice(), QStringLiteral("设备名称更新未确认成功，请刷新后重试。"));
}

// --- deletion ---------------------------------------------------------------

TEST_F(PersonalAccountStoreTest, AnUnknownDeletionOutcomeHoldsTheWorkspaceUntilASignOutEndsSignedOut)
{
    signIn();
    (*service)[QStringLiteral("deleteAccount")].failure =
        std::make_exception_ptr(CloudAccountDeletionError::outcomeUnknown());
    finish(store->deleteAccount());
    EXPECT_EQ(service->calls(QStringLiteral("deleteAccount")), 1);
    // The account may or may not be gone. The store therefore neither repeats the request nor
    // reopens the workspace until a sign-out has settled the matter.
    EXPECT_TRUE(store->deletionOutcomeUnknown());
    EXPECT_EQ(store->operationNotice(),
              QStringLiteral("注销结果尚未确认，未自动重试。请先退出账号，再检查账号状态。"));
    EXPECT_FALSE(store->guestWorkspaceAvailable());
    EXPECT_EQ(workspace->access(), Access::suspended) << "the guest workspace stays closed";
    EXPECT_FALSE(store->isMutatingAccount());

    // Nothing else starts meanwhile: no new deletion, rename or revocation.
    finish(store->deleteAccount());
    finish(store->renameDevice(QStringLiteral("device-1"), QStringLiteral("Desk")));
    finish(store->revokeDevice(QStringLiteral("device-2")));
    // The count is still one from the first request; the second deletion did not get to the
    // service.
    EXPECT_EQ(service->calls(QStringLiteral("deleteAccount")), 1);
    EXPECT_EQ(service->calls(QStringLiteral("updateDevice")), 0);
    EXPECT_EQ(service->calls(QStringLiteral("revokeDevice")), 0);

    // A sign-out that ends with its cleanup blocked keeps the state.
    (*service)[QStringLiteral("signOut")].failure = std::make_exception_ptr(CloudError::vaultUnavailable());
    finish(store->signOut());
    EXPECT_EQ(account().phase(), Phase::cleanupBlocked);
    EXPECT_TRUE(store->deletionOutcomeUnknown());
    // The exact state does not matter here, only that the blocked sign-out did not reopen the
    // workspace.
    EXPECT_NE(workspace->access(), Access::ready);

    // One that ends signed out clears it and reopens the workspace.
    (*service)[QStringLiteral("signOut")].failure = nullptr;
    // Signing out again from the blocked phase serves as the retry of the cleanup.
    finish(store->signOut());
    EXPECT_EQ(account().phase(), Phase::guest);
    EXPECT_FALSE(store->deletionOutcomeUnknown());
    EXPECT_TRUE(store->guestWorkspaceAvailable());
    EXPECT_EQ(workspace->access(), Access::ready);
}

TEST_F(PersonalAccountStoreTest, DeletionOutcomes)
{
    struct Case {
        const char* name;
        bool suspensionFails;
        std::exception_ptr failure;
        // Zero when the workspace cannot be suspended: the suspension comes before the request, so
        // a failure there sends nothing.
        int requests;
        Phase phase;
        // No value means that no notice is expected, as for a cancelled deletion.
        std::optional<QString> notice;
    };
    // An error about local data still counts as a deleted account, so that case ends in the guest
    // phase with its own text. A refusal and a cancellation keep the user signed in.
    const Case cases[] = {
        {"accepted", false, nullptr, 1, Phase::guest, QStringLiteral("账号注销请求已受理，本机游客资料保留。")},
        {"deleted, but this computer's vault data not all removed", false,
         std::make_exception_ptr(CloudAccountLocalDataError()), 1, Phase::guest,
         QStringLiteral("账号已注销，但本机未能删除它的全部保险库密钥、同步副本与凭据绑定。请确认钥匙串可用。")},
        {"refused by the service", false, std::make_exception_ptr(CloudError::networkUnavailable()), 1,
         Phase::authenticatedLocked, QStringLiteral("账号注销未确认成功。请检查账号状态后再操作。")},
        {"cancelled", false, std::make_exception_ptr(CancellationError()), 1, Phase::authenticatedLocked,
         std::nullopt},
        {"the workspace could not be suspended", true, nullptr, 0, Phase::authenticatedLocked,
         QStringLiteral("账号注销未确认成功。请检查账号状态后再操作。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counted = CountedHooks{};
        service = std::make_shared<ScriptedAccountService>();
        makeStore();
        signIn();
        // Set after the sign-in, because signing in suspends the workspace too and would run into
        // this failure first.
        counted.finishFailure = c.suspensionFails ? std::make_exception_ptr(std::runtime_error("stuck")) : nullptr;
        (*service)[QStringLiteral("deleteAccount")].failure = c.failure;
        finish(store->deleteAccount());
        EXPECT_EQ(service->calls(QStringLiteral("deleteAccount")), c.requests);
        EXPECT_EQ(account().phase(), c.phase);
        EXPECT_EQ(store->operationNotice(), c.notice);
        EXPECT_FALSE(store->deletionOutcomeUnknown());
        EXPECT_FALSE(store->isMutatingAccount());
        // Whatever the service answered in these cases, the workspace opens again; it stays closed
        // only where its own cleanup failed.
        EXPECT_EQ(workspace->access(), c.suspensionFails ? Access::blocked : Access::ready);
        operations.clear();
    }
}

TEST_F(PersonalAccountStoreTest, RetryWorkspaceCleanupActsOnlyOnABlockedWorkspace)
{
    prepare();
    finish(store->retryWorkspaceCleanup());
    EXPECT_EQ(counted.finishes, 0) << "a ready workspace has nothing to retry";

    counted.finishFailure = std::make_exception_ptr(std::runtime_error("stuck"));
    // The sign-out is used for its suspension here: the failing hook leaves the workspace blocked
    // after one finish call.
    finish(store->signOut());
    ASSERT_EQ(workspace->access(), Access::blocked);
    counted.finishFailure = nullptr;
    finish(store->retryWorkspaceCleanup());
    // One call from the failed sign-out and one from the retry.
    EXPECT_EQ(counted.finishes, 2);
    EXPECT_EQ(workspace->access(), Access::ready);
    // The retry reopens the workspace itself, without a separate resume. The failed attempt before
    // it had not called the resume hook.
    EXPECT_EQ(counted.resumes, 1);
}

} // namespace
} // namespace tw::test
