/*
 * Drives DesktopAccountCoordinator through sign-in, restore, sign-out, device changes, deletion,
 * the heartbeat and the hand-off of vault and data sessions, against a scripted service. Calls
 * pass through steps that count them and can hold, release or fail them, so a test can stop one
 * operation midway and start another. Coordinators built by make() also take their pauses from a
 * manual sleeper, so no real time has to pass. Results are read from phase, notice, session and
 * counters. A recurring check is that an answer arriving after a newer flow has begun changes
 * nothing.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudText.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/LifecycleDataSession.h"
#include "cloud/ScriptedAccountService.h"
#include "foundation/Completion.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace tw {
namespace {

using Phase = DesktopAccountPhase;
using test::Ended;
using test::ManualSleep;
using test::Nothing;
using test::ScriptedAccountService;
using test::ScriptedStep;

// This issuer goes into each session built below, and its string form is one of the three inputs
// of the expected account digest.
const QUrl kIssuer(QStringLiteral("https://cloud.example.test/tarnwick-auth/realms/tarnwick"));
const QUrl kTokenURL(QStringLiteral("https://cloud.example.test/v1/ai/openai/chat/completions"));

// Calls with equal arguments give equal sessions, which lets tests compare against a freshly built
// one. Changing one argument makes "the same account on another device" or "another user". The
// parameters start with the device, while the aggregate is filled as issuer, subject, account,
// device.
TarnwickAccountSession session(const QString& device = QStringLiteral("device-1"),
                               const QString& subject = QStringLiteral("user-1"),
                               const QString& account = QStringLiteral("0123456789abcdef"))
{
    return TarnwickAccountSession{kIssuer, subject, account, device};
}

CloudDevice device(const QString& id, const QString& name = QStringLiteral("Desk"))
{
    return CloudDevice{id, QByteArray(32, 'k'), name, QStringLiteral("linux"), std::nullopt, true};
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a phase is added. The return after it covers a value outside the enumeration.
const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::guest:
        return "guest";
    case Phase::unavailable:
        return "unavailable";
    case Phase::authenticating:
        return "authenticating";
    case Phase::authenticatedLocked:
        return "authenticatedLocked";
    case Phase::cleaning:
        return "cleaning";
    case Phase::cleanupBlocked:
        return "cleanupBlocked";
    }
    return "?";
}

} // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which searches the namespace of the enum
// and not an unnamed namespace inside it. That is why the unnamed namespace is closed before this
// function and opened again after it.
void PrintTo(DesktopAccountPhase phase, std::ostream* out)
{
    *out << phaseName(phase);
}

namespace {

// Counts the coordinator's signals by name.
struct SignalCounts {
    std::map<std::string, int> counts;
    // The coordinator is the context object of every connection, so the connections go when it
    // does. The lambdas capture this counter by pointer, so it has to outlive the coordinator's
    // last signal. Counts are not reset here: a test that builds several coordinators adds them
    // all up in the same map.
    void watch(DesktopAccountCoordinator& c)
    {
        auto count = [this](const char* name) { return [this, name] { ++counts[name]; }; };
        QObject::connect(&c, &DesktopAccountCoordinator::phaseChanged, &c, count("phase"));
        QObject::connect(&c, &DesktopAccountCoordinator::sessionChanged, &c, count("session"));
        QObject::connect(&c, &DesktopAccountCoordinator::identitySummaryChanged, &c, count("identity"));
        QObject::connect(&c, &DesktopAccountCoordinator::noticeChanged, &c, count("notice"));
        QObject::connect(&c, &DesktopAccountCoordinator::devicesChanged, &c, count("devices"));
        QObject::connect(&c, &DesktopAccountCoordinator::guestGenerationChanged, &c, count("guestGeneration"));
        QObject::connect(&c, &DesktopAccountCoordinator::accountMutationInProgressChanged, &c, count("mutation"));
        QObject::connect(&c, &DesktopAccountCoordinator::restoringChanged, &c, count("restoring"));
        QObject::connect(&c, &DesktopAccountCoordinator::changed, &c, count("changed"));
    }
    // A name that has not fired yet reads as 0, because the map inserts a zero on first access. A
    // mistyped name therefore also reads as 0 and would satisfy an expectation of no signals.
    int operator[](const char* name) { return counts[name]; }
};

// Holds the coordinator under test and everything scripted around it. The service, the steps and
// the factory counter are shared pointers because coroutines and callbacks keep their own
// references and may still use them after the coordinator is gone. Table tests put a new object in
// service before calling make(), which starts its counters at zero; quiesceStep stays the same
// object, so its count is set back by hand.
class AccountCoordinatorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        settings = test::installPrivateLanguageSettings();
        // Sign-in, restore and identity all answer with equal sessions. That matters for the
        // identity, since a summary that belongs to a different session is not applied. Tests that
        // replace the service have to fill in again the results they need.
        service->signInResult = session();
        service->restoreResult = session();
        service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("ops-lead"), false, session());
        service->deviceList = {device(QStringLiteral("device-1")), device(QStringLiteral("device-2"), "Laptop")};
        quiesceStep->onCall = nullptr;
    }
    void TearDown() override
    {
        // The coordinator first: its heartbeat must not run on against
        // pauses that end at once.
        coordinator.reset();
        // Coroutines may still be suspended in a held step or a pause. Opening every gate and then
        // turning the event loop lets them run to their end before their tasks are dropped below.
        service->releaseAll();
        quiesceStep->releaseAll();
        factoryGate->releaseAll();
        sleeper.endAll();
        test::turnEventLoop();
        operations.clear();
    }

    // The callback holds its own reference to the step rather than to the fixture, so it stays
    // valid for as long as the coordinator or a running coroutine keeps it. Each call is counted
    // by the step, which tells a test whether the guest was brought to rest and how often.
    DesktopAccountCoordinator::QuiesceGuest quiesce() const
    {
        return [step = quiesceStep] { return step->pass(); };
    }

    // Builds the form that is given a ready service, or none. Assigning the new coordinator
    // destroys the previous one, so a reference returned by an earlier call must not be used after
    // the next call.
    DesktopAccountCoordinator& make(bool withService = true)
    {
        // The service and the sleep function are taken at this moment. A test that wants a
        // different service or a fresh sleeper has to assign it before calling make().
        coordinator = std::make_unique<DesktopAccountCoordinator>(withService ? service : nullptr, quiesce(),
                                                                  sleeper.function());
        signals.watch(*coordinator);
        return *coordinator;
    }

    // The factory form, counting the services it makes.
    DesktopAccountCoordinator& makeWithFactory(bool pendingCleanup, bool shouldRestore)
    {
        // Copies, so the factory does not capture the fixture. Replacing the service member later
        // does not change what an already built factory returns.
        auto made = factoryCalls;
        auto gate = factoryGate;
        auto product = service;
        DesktopAccountCoordinator::ServiceFactory factory = [made, gate, product] {
            return makeService(made, gate, product);
        };
        // The constructor takes the restore question before the pending-cleanup question, the
        // reverse of this helper's parameters; both are plain bool callbacks, so swapping them
        // would still compile. No sleep function is passed, so coordinators from here do not pause
        // on the manual sleeper.
        coordinator = std::make_unique<DesktopAccountCoordinator>(
            factory, [shouldRestore] { return shouldRestore; }, [pendingCleanup] { return pendingCleanup; },
            quiesce());
        signals.watch(*coordinator);
        return *coordinator;
    }

    // A static coroutine with parameters by value: they are copied into the coroutine frame and
    // stay alive across the wait at the gate. A capturing lambda written as a coroutine would
    // instead reach its captures through the lambda object, which may be gone by the time it
    // resumes.
    static QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> makeService(
        std::shared_ptr<int> made, std::shared_ptr<ScriptedStep> gate, std::shared_ptr<ScriptedAccountService> product)
    {
        // Counted before the gate, so a build that is still held, or that then fails at the gate,
        // is included in the number.
        ++*made;
        co_await gate->pass();
        std::shared_ptr<DesktopCloudSessionServing> result = product;
        co_return result;
    }

    // Starts an operation and returns without waiting for its end. The task runs at once up to its
    // first real suspension, so state set before that point, such as the cleaning phase or the
    // mutation flag, can be checked directly on the next line. The result object fills in when the
    // operation ends.
    template <class T>
    std::shared_ptr<Ended<T>> start(QCoro::Task<T> task)
    {
        return operations.start(std::move(task));
    }
    std::shared_ptr<Ended<Nothing>> start(QCoro::Task<void> task) { return operations.start(std::move(task)); }

    // Starts an operation and waits for its end. GoogleTest's fatal assertions need a void
    // function, so a timeout is reported with EXPECT and the unfinished result is still returned.
    // Do not use it for an operation that waits on a held step, unless something else releases
    // that step meanwhile.
    template <class Task>
    auto run(Task task)
    {
        auto ended = start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended)) << "the operation did not end";
        return ended;
    }

    static bool waitFor(const std::function<bool()>& condition) { return test::waitUntil(condition, 30000); }

    // Signs in (and optionally enters the foreground first).
    void signIn(bool foreground = false)
    {
        // The foreground decides whether the sign-in starts a heartbeat, so it is set first. The
        // default keeps the account in the background, where no presence update disturbs the call
        // counts or the notice.
        coordinator->setForeground(foreground);
        run(coordinator->signIn(false));
        // A fatal failure here leaves this helper but not the calling test, which goes on with its
        // next line.
        ASSERT_EQ(coordinator->phase(), Phase::authenticatedLocked);
    }

    QString localizedNotice(const char* key) const { return cloudLocalized(key); }

    // Kept just to hold the settings store alive; the type is erased because no test of this
    // fixture changes a setting.
    std::shared_ptr<void> settings;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
    std::shared_ptr<ScriptedStep> quiesceStep = std::make_shared<ScriptedStep>();
    std::shared_ptr<int> factoryCalls = std::make_shared<int>(0);
    std::shared_ptr<ScriptedStep> factoryGate = std::make_shared<ScriptedStep>();
    ManualSleep sleeper;
    test::Operations operations;
    std::unique_ptr<DesktopAccountCoordinator> coordinator;
    // The member name requires Qt's lowercase keywords to be switched off with QT_NO_KEYWORDS,
    // since Qt otherwise defines this word as a macro. It is declared after the coordinator and so
    // destroyed before it; the reset in TearDown keeps the captured pointer from being used too
    // late.
    SignalCounts signals;
};

// --- construction, scope and observed values ---------------------------------

TEST_F(AccountCoordinatorTest, ConstructionDecidesTheFirstPhaseAndStartsNothing)
{
    // Each make call below destroys the coordinator before it, so every reference is checked in
    // full before the next one is built.
    auto& withoutService = make(false);
    EXPECT_EQ(withoutService.phase(), Phase::unavailable);
    EXPECT_TRUE(withoutService.isSignedOut());

    auto& withService = make(true);
    EXPECT_EQ(withService.phase(), Phase::guest);
    EXPECT_TRUE(withService.isSignedOut());
    EXPECT_FALSE(withService.accountScope());
    EXPECT_FALSE(withService.session());
    EXPECT_EQ(withService.generation(), 0u);
    EXPECT_EQ(withService.guestGeneration(), 0u);

    auto& withFactory = makeWithFactory(false, true);
    EXPECT_EQ(withFactory.phase(), Phase::guest);
    EXPECT_FALSE(withFactory.service());
    // Work that a constructor had merely queued would run here, so the zero counts that follow
    // also rule out a delayed start.
    test::turnEventLoop();
    EXPECT_EQ(*factoryCalls, 0);
    EXPECT_EQ(quiesceStep->calls, 0);
    EXPECT_EQ(service->heartbeatStep.calls + service->restoreStep.calls, 0);
    EXPECT_TRUE(sleeper.state->asked.empty());
}

TEST_F(AccountCoordinatorTest, AccountScopeIsTheDigestOfIssuerAndSubjectOnly)
{
    auto& c = make();
    c.adoptSession(session());
    const auto scope = c.accountScope();
    ASSERT_TRUE(scope);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(scope->identifier).hasMatch());
    // The expected digest is built from a fixed label, the issuer and the subject. The adoptions
    // below vary one part each: device-9 keeps the identifier, user-2 changes it. Data filed under
    // this scope therefore stays with the account when its device registration changes.
    EXPECT_EQ(scope->identifier,
              keychainAccountDigest({QStringLiteral("tarnwick-account-v1"), kIssuer.toString(), QStringLiteral("user-1")}));

    c.adoptSession(session(QStringLiteral("device-9")));
    EXPECT_EQ(c.accountScope()->identifier, scope->identifier);
    c.adoptSession(session(QStringLiteral("device-1"), QStringLiteral("user-2")));
    EXPECT_NE(c.accountScope()->identifier, scope->identifier);
    c.adoptSession(std::nullopt);
    EXPECT_FALSE(c.accountScope());
}

TEST_F(AccountCoordinatorTest, SharedStepsSignalOnlyOnChange)
{
    auto& c = make();
    // The fallback summary is made from the session alone: account "abc" gives the account prefix
    // followed by "abc", without asking the service. Adopting a session therefore fires both the
    // session and the identity signal.
    c.adoptSession(session(QStringLiteral("d"), QStringLiteral("s"), QStringLiteral("abc")));
    ASSERT_TRUE(c.identitySummary());
    EXPECT_EQ(c.identitySummary()->displayName(), QStringLiteral("账号 abc"));
    EXPECT_TRUE(c.identitySummary()->isFallback());
    EXPECT_EQ(signals["session"], 1);
    EXPECT_EQ(signals["identity"], 1);

    // The same session again: nothing observed changes.
    c.adoptSession(session(QStringLiteral("d"), QStringLiteral("s"), QStringLiteral("abc")));
    EXPECT_EQ(signals["session"], 1);
    EXPECT_EQ(signals["identity"], 1);

    // Already a guest: the generation moves, the phase does not.
    c.resetToGuest();
    c.resetToGuest();
    EXPECT_EQ(c.guestGeneration(), 2u);
    EXPECT_EQ(signals["guestGeneration"], 2);
    EXPECT_EQ(signals["phase"], 0);
    EXPECT_FALSE(c.identitySummary());
    // One signal came from adopting the session and one from the first reset, which cleared the
    // summary. The second reset found it empty already and added nothing.
    EXPECT_EQ(signals["identity"], 2);
    // The session stays: only a sign-out or a new session replaces it.
    EXPECT_TRUE(c.session());

    // Without a service a return to the guest state is unavailable.
    auto& bare = make(false);
    bare.resetToGuest();
    EXPECT_EQ(bare.phase(), Phase::unavailable);
}

TEST_F(AccountCoordinatorTest, AnEqualDeviceListSignalsNothing)
{
    make();
    signIn();
    run(coordinator->refreshDevices());
    EXPECT_EQ(coordinator->devices().size(), 2);
    // The baseline is read after the first list arrived, so the expectations below count just the
    // changes that follow: 0 for an equal list, 1 for the renamed device.
    const int afterFirst = signals["devices"];
    run(coordinator->refreshDevices());
    EXPECT_EQ(signals["devices"], afterFirst);
    // The ids stay the same and only a display name differs, so this checks that the comparison
    // covers more than the ids of the devices.
    service->deviceList[1].displayName = QStringLiteral("Renamed");
    run(coordinator->refreshDevices());
    EXPECT_EQ(signals["devices"], afterFirst + 1);
}

// --- service resolution ---------------------------------------------------

TEST_F(AccountCoordinatorTest, TheFactoryRunsOnceAndAStaleServiceIsDropped)
{
    auto& c = makeWithFactory(false, true);
    // A factory that takes a while: a sign-out overtakes the sign-in.
    factoryGate->hold();
    auto first = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return factoryGate->waiting() == 1; }));
    // Started and not run, because this sign-out needs a service of its own: the application says
    // a session is remembered. Its factory call waits at the same closed gate, and waiting for its
    // end before the release below would time out.
    auto out = start(c.signOut());
    factoryGate->releaseAll();
    ASSERT_TRUE(test::waitUntilDone(first));
    ASSERT_TRUE(test::waitUntilDone(out));
    // The sign-out built its own (to log out) after the stale one was dropped.
    EXPECT_EQ(*factoryCalls, 2);
    // Both builds return the same scripted object, so a pointer comparison could not tell them
    // apart. The factory count of 2 and the missing session are what show that the first result
    // was not used.
    EXPECT_TRUE(c.service());
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.phase(), Phase::guest);

    // The kept service serves every later flow.
    run(c.signIn(false));
    EXPECT_EQ(*factoryCalls, 2);
    EXPECT_EQ(c.phase(), Phase::authenticatedLocked);
}

TEST_F(AccountCoordinatorTest, AStaleFactoryResultLeavesNoServiceBehind)
{
    // Nothing to clean up: the sign-out needs no service.
    auto& c = makeWithFactory(false, false);
    factoryGate->hold();
    auto first = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return factoryGate->waiting() == 1; }));
    // This one can be awaited while the gate is closed, since with nothing pending and nothing
    // remembered the sign-out never enters the factory. The count stays at 1 for the same reason.
    run(c.signOut());
    EXPECT_EQ(*factoryCalls, 1);
    factoryGate->releaseAll();
    ASSERT_TRUE(test::waitUntilDone(first));
    EXPECT_FALSE(c.service());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.notice());

    run(c.signIn(false));
    EXPECT_EQ(*factoryCalls, 2);
    EXPECT_TRUE(c.service());
}

TEST_F(AccountCoordinatorTest, AFailingFactoryEndsTheSignInWithItsNotice)
{
    auto& c = makeWithFactory(false, false);
    // The gate throws from inside the factory coroutine. A failure set with failWith stays in
    // force for later calls until it is cleared, whereas failNextWith affects a single call.
    factoryGate->failWith(CloudError::identityUnavailable());
    run(c.signIn(false));
    EXPECT_FALSE(c.service());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_EQ(c.notice(), localizedNotice("登录未完成，请稍后重试。本机资料未迁移。"));
}

// --- sign-in --------------------------------------------------------------

TEST_F(AccountCoordinatorTest, SignInOutcomes)
{
    const QString failed = cloudLocalized("登录未完成，请稍后重试。本机资料未迁移。");
    const QString blocked = cloudLocalized("退出清理尚未完成，请重试。为避免串用凭据，暂不允许切换账号。");
    // Each row scripts two failures: the one the sign-in meets, and the one met by the cleanup
    // that follows a failed sign-in. The cleanup has the last word on phase and notice. A network
    // failure with a clean cleanup ends as guest with the sign-in notice; with vaultUnavailable in
    // the cleanup it ends in cleanupBlocked with the blocking notice. An unconfirmed browser
    // logout does not block.
    struct Case {
        const char* name;
        bool registering;
        std::exception_ptr signInFailure;
        std::exception_ptr signOutFailure;
        Phase phase;
        std::optional<QString> notice;
        bool session;
    };
    const Case cases[] = {
        {"success", false, nullptr, nullptr, Phase::authenticatedLocked,
         cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"), true},
        {"registration", true, nullptr, nullptr, Phase::authenticatedLocked,
         cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"), true},
        {"failure", false, std::make_exception_ptr(CloudError::networkUnavailable()), nullptr, Phase::guest, failed,
         false},
        {"cancellation", false, std::make_exception_ptr(CancellationError()), nullptr, Phase::guest, std::nullopt,
         false},
        {"failure, cleanup blocked", false, std::make_exception_ptr(CloudError::networkUnavailable()),
         std::make_exception_ptr(CloudError::vaultUnavailable()), Phase::cleanupBlocked, blocked, false},
        {"failure, browser logout unconfirmed", false, std::make_exception_ptr(CloudError::authorizationDenied()),
         std::make_exception_ptr(DesktopCloudLogoutError()), Phase::guest, failed, false},
        {"no capabilities answer", false,
         std::make_exception_ptr(
             DesktopCloudCapabilitiesUnavailable(std::make_exception_ptr(CloudError::httpStatus(404)))),
         nullptr, Phase::guest,
         cloudLocalized("浏览器登录已完成，但账号服务未返回账号功能信息，登录未完成。请稍后重试；本机资料未迁移。"), false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        service = std::make_shared<ScriptedAccountService>();
        service->signInResult = session();
        // The failure goes to both the sign-in and the registration step, so a row's flag alone
        // decides which one is used. A null exception pointer means the step succeeds.
        service->signInStep.failure = item.signInFailure;
        service->registerStep.failure = item.signInFailure;
        service->signOutStep.failure = item.signOutFailure;
        auto& c = make();
        c.setForeground(true);
        run(c.signIn(item.registering));
        EXPECT_EQ(c.phase(), item.phase);
        EXPECT_EQ(c.notice(), item.notice);
        EXPECT_EQ(c.session().has_value(), item.session);
        EXPECT_EQ(quiesceStep->calls, 1);
        // The quiesce step outlives the case, unlike the service, so its count has to start again
        // at zero for the next row.
        quiesceStep->calls = 0;
        EXPECT_EQ(service->registerStep.calls, item.registering ? 1 : 0);
        EXPECT_EQ(service->signInStep.calls, item.registering ? 0 : 1);
        // A failed sign-in ran the whole sign-out.
        EXPECT_EQ(service->signOutStep.calls, item.session ? 0 : 1);
        if (item.session) {
            EXPECT_EQ(c.identitySummary(), DesktopCloudIdentitySummary::fallback(session()));
            EXPECT_TRUE(c.hasHeartbeat());
        } else {
            EXPECT_FALSE(c.identitySummary());
        }
        coordinator.reset();
    }
}

TEST_F(AccountCoordinatorTest, SignInStartsOnlyFromTheGuestState)
{
    auto& c = make();
    // Signed in.
    signIn();
    // A refused sign-in must not count as a new flow. If the generation moved, operations already
    // running would take themselves for outdated and drop their results.
    const auto generation = c.generation();
    run(c.signIn(false));
    EXPECT_EQ(service->signInStep.calls, 1);
    EXPECT_EQ(c.generation(), generation);

    // Blocked after a failed cleanup; a notice stays as it was.
    service->signOutStep.failWith(CloudError::vaultUnavailable());
    run(c.signOut());
    ASSERT_EQ(c.phase(), Phase::cleanupBlocked);
    const auto notice = c.notice();
    run(c.signIn(false));
    EXPECT_EQ(c.phase(), Phase::cleanupBlocked);
    EXPECT_EQ(c.notice(), notice);

    // Cleaning, and authenticating.
    service->signOutStep.failure = nullptr;
    service->signOutStep.hold();
    auto cleaning = start(c.signOut());
    // No wait is needed: the sign-out has set its phase by the time it first suspends at the held
    // step.
    ASSERT_EQ(c.phase(), Phase::cleaning);
    run(c.signIn(false));
    EXPECT_EQ(service->signInStep.calls, 1);
    service->signOutStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(cleaning));
    ASSERT_EQ(c.phase(), Phase::guest);
    service->signInStep.hold();
    auto pending = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    run(c.signIn(false));
    EXPECT_EQ(service->signInStep.calls, 2);
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(pending));

    // Without any service the phase turns unavailable.
    auto& bare = make(false);
    run(bare.signIn(false));
    EXPECT_EQ(bare.phase(), Phase::unavailable);
    // Two sign-ins got as far as bringing the guest to rest: the first one and the one held above.
    // The refused attempts, the sign-outs and the coordinator without a service added nothing.
    EXPECT_EQ(quiesceStep->calls, 2);
}

TEST_F(AccountCoordinatorTest, ASignInOvertakenBySignOutDropsItsSession)
{
    auto& c = make();
    service->signInStep.hold();
    auto pending = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    // The sign-out ends while the service's sign-in is still held, so it neither waits for the
    // older flow nor needs it to finish.
    run(c.signOut());
    EXPECT_EQ(c.phase(), Phase::guest);
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(pending));
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(c.notice());
    EXPECT_EQ(c.phase(), Phase::guest);
    // Zero signals shows that the late session was not even published for a moment and then
    // withdrawn.
    EXPECT_EQ(signals["session"], 0);
}

TEST_F(AccountCoordinatorTest, AStoppedSignInAbandonsTheBrowserAndSignsOut)
{
    auto& c = make();
    // The real service's invalidate() ends the browser step with a
    // cancellation.
    service->signInStep.hold();
    // The sign-out that follows a stopped sign-in may invalidate the service again. Counting just
    // the calls made while the browser step is waiting keeps the expectation at 1.
    int invalidationsWhileOpen = 0;
    service->onInvalidate = [&] {
        if (service->signInStep.waiting() == 1) {
            ++invalidationsWhileOpen;
            service->signInStep.failWith(CancellationError());
            service->signInStep.releaseAll();
        }
    };
    std::stop_source stop;
    auto pending = start(c.signIn(false, stop.get_token()));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    stop.request_stop();
    ASSERT_TRUE(test::waitUntilDone(pending));
    EXPECT_EQ(invalidationsWhileOpen, 1);
    EXPECT_EQ(service->signOutStep.calls, 1);
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(c.notice());
}

TEST_F(AccountCoordinatorTest, ASessionThatArrivesAfterTheStopIsDropped)
{
    auto& c = make();
    service->signInStep.hold();
    std::stop_source stop;
    auto pending = start(c.signIn(false, stop.get_token()));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    stop.request_stop();
    // Waiting for the invalidation shows that the stop has reached the service before the step is
    // released. The step is deliberately not failed, so what comes back is a full session and the
    // coordinator itself has to discard it.
    ASSERT_TRUE(waitFor([&] { return service->invalidations == 1; }));
    // The service answers with a session all the same.
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(pending));
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.notice());
    // Dropping the session on this side is not enough: the service has signed in, so it also gets
    // one sign-out.
    EXPECT_EQ(service->signOutStep.calls, 1);
}

TEST_F(AccountCoordinatorTest, AStopAfterANewerFlowStartedInvalidatesNothing)
{
    auto& c = make();
    service->signInStep.hold();
    std::stop_source stop;
    auto pending = start(c.signIn(false, stop.get_token()));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    run(c.signOut());
    // The baseline is taken after the sign-out, which invalidates the service itself. A stop of
    // the older sign-in must add nothing to it, since by now it would hit a flow that did not ask
    // to be stopped.
    const int invalidations = service->invalidations;
    stop.request_stop();
    test::turnEventLoop();
    EXPECT_EQ(service->invalidations, invalidations);
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(pending));
    // The single sign-out is the explicit one. The overtaken sign-in ends without running a
    // cleanup of its own.
    EXPECT_EQ(service->signOutStep.calls, 1);
}

TEST_F(AccountCoordinatorTest, CancelSignInSignsOutOnlyWhileAuthenticating)
{
    auto& c = make();
    // As a guest there is nothing to cancel. The generation still at 0 shows that not even an
    // empty flow was started.
    run(c.cancelSignIn());
    EXPECT_EQ(service->signOutStep.calls, 0);
    EXPECT_EQ(c.generation(), 0u);

    service->signInStep.hold();
    auto pending = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    run(c.cancelSignIn());
    EXPECT_EQ(service->signOutStep.calls, 1);
    EXPECT_EQ(c.phase(), Phase::guest);
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(pending));
    EXPECT_FALSE(c.session());
}

// --- sign-out -------------------------------------------------------------

TEST_F(AccountCoordinatorTest, SignOutOutcomes)
{
    // Sorts how a sign-out can end. DesktopCloudLogoutError means the local cleanup is done and
    // just the browser side is open, so the phase is guest with a notice. The other failures
    // listed, a cancellation among them, leave the cleanup unfinished and block a change of
    // account.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Phase phase;
        std::optional<QString> notice;
    };
    const Case cases[] = {
        {"done", nullptr, Phase::guest, std::nullopt},
        {"browser logout unconfirmed", std::make_exception_ptr(DesktopCloudLogoutError()), Phase::guest,
         cloudLocalized("本机账号已退出，浏览器账号退出尚未确认。你仍可使用本机资料。")},
        {"cleanup failed", std::make_exception_ptr(CloudError::vaultUnavailable()), Phase::cleanupBlocked,
         cloudLocalized("退出清理尚未完成，请重试。为避免串用凭据，暂不允许切换账号。")},
        {"cleanup cancelled", std::make_exception_ptr(CancellationError()), Phase::cleanupBlocked,
         cloudLocalized("退出清理尚未完成，请重试。为避免串用凭据，暂不允许切换账号。")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        service = std::make_shared<ScriptedAccountService>();
        service->signInResult = session();
        service->deviceList = {device(QStringLiteral("device-1"))};
        auto& c = make();
        // Signed in with the foreground set, so a heartbeat exists and its absence after the
        // sign-out means something. The device list is loaded next for the same reason.
        signIn(true);
        run(c.refreshDevices());
        ASSERT_EQ(c.devices().size(), 1);
        service->signOutStep.failure = item.failure;
        const auto guestGeneration = c.guestGeneration();
        run(c.signOut());
        EXPECT_EQ(c.phase(), item.phase);
        EXPECT_EQ(c.notice(), item.notice);
        EXPECT_FALSE(c.session());
        EXPECT_FALSE(c.identitySummary());
        EXPECT_TRUE(c.devices().isEmpty());
        EXPECT_FALSE(c.hasHeartbeat());
        EXPECT_EQ(service->invalidations, 1);
        // The guest generation moves when the guest state is actually reached: one step for the
        // two guest rows, none for the blocked ones. The session, the identity and the devices are
        // cleared in all four.
        EXPECT_EQ(c.guestGeneration(), guestGeneration + (item.phase == Phase::guest ? 1 : 0));
        // The service stays for the next sign-in.
        EXPECT_EQ(c.service(), service);
        coordinator.reset();
    }
}

TEST_F(AccountCoordinatorTest, ASecondSignOutWaitsForNoneAndABlockedOneRetries)
{
    auto& c = make();
    signIn();
    service->signOutStep.hold();
    auto first = start(c.signOut());
    ASSERT_TRUE(waitFor([&] { return service->signOutStep.waiting() == 1; }));
    // Returns while the first sign-out is still held, which is why it can be awaited here. The
    // call count of 1 shows that it did not start a second cleanup.
    run(c.signOut());
    EXPECT_EQ(service->signOutStep.calls, 1);
    // The step looks at its failure when a held call is released, so setting it now makes the call
    // that is already waiting fail.
    service->signOutStep.failWith(CloudError::networkUnavailable());
    service->signOutStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(first));
    ASSERT_EQ(c.phase(), Phase::cleanupBlocked);

    // The retry runs the cleanup again and clears the block.
    service->signOutStep.failure = nullptr;
    run(c.signOut());
    EXPECT_EQ(service->signOutStep.calls, 2);
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.notice());
}

TEST_F(AccountCoordinatorTest, SignOutWithAFactoryBuildsTheServiceOnlyWhenSomethingIsLeft)
{
    // The third field is the number of services expected, and also the number of sign-outs sent,
    // since a service that is built is asked once. It is 1 as soon as either question is answered
    // with yes: a cleanup is pending or a session is remembered.
    struct Case {
        bool pending;
        bool remembered;
        int factoryCalls;
    };
    for (const Case item : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 1}}) {
        SCOPED_TRACE(testing::Message() << "pending " << item.pending << ", remembered " << item.remembered);
        *factoryCalls = 0;
        service = std::make_shared<ScriptedAccountService>();
        auto& c = makeWithFactory(item.pending, item.remembered);
        run(c.signOut());
        EXPECT_EQ(*factoryCalls, item.factoryCalls);
        EXPECT_EQ(service->signOutStep.calls, item.factoryCalls);
        EXPECT_EQ(c.phase(), Phase::guest);
        EXPECT_FALSE(c.notice());
        coordinator.reset();
    }
}

// --- restore --------------------------------------------------------------

TEST_F(AccountCoordinatorTest, RestoreOutcomes)
{
    const QString blocked = cloudLocalized("账号储存或清理暂不可用，请先重试退出清理；不会切换账号。");
    const QString outage = cloudLocalized("暂时无法连接账号服务，本机登录仍保留，稍后自动重试。本机资料仍可使用。");
    // The expected notice doubles as the marker for a deferred restore. Failures that say nothing
    // about the session, such as 503 or a lost network, keep it for later, while 403 and
    // reauthenticationRequired ask for a new sign-in. For an unavailable capabilities answer the
    // wrapped cause decides: here it holds a network failure, so it counts as an outage.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool restores;
        Phase phase;
        std::optional<QString> notice;
    };
    const Case cases[] = {
        {"restored", nullptr, true, Phase::authenticatedLocked,
         cloudLocalized("已恢复登录，保险库尚未解锁；未导入或同步本机资料。")},
        {"nothing remembered", nullptr, false, Phase::guest, std::nullopt},
        {"operation in progress", std::make_exception_ptr(CloudError::operationInProgress()), false,
         Phase::cleanupBlocked, blocked},
        {"storage unavailable", std::make_exception_ptr(CloudError::vaultUnavailable()), false, Phase::cleanupBlocked,
         blocked},
        {"adapter cannot restore",
         std::make_exception_ptr(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::restore)), false,
         Phase::guest, cloudLocalized("当前账号适配暂不支持自动恢复，请重新登录。")},
        // Only an answer that ends the session asks for a new sign-in; an
        // outage keeps the remembered session for a later attempt.
        {"session ended", std::make_exception_ptr(CloudError::reauthenticationRequired()), false, Phase::guest,
         cloudLocalized("无法恢复账号，请重新登录。")},
        {"device refused", std::make_exception_ptr(CloudError::httpStatus(403)), false, Phase::guest,
         cloudLocalized("无法恢复账号，请重新登录。")},
        {"network down", std::make_exception_ptr(CloudError::networkUnavailable()), false, Phase::guest, outage},
        {"service failing", std::make_exception_ptr(CloudError::httpStatus(503)), false, Phase::guest, outage},
        {"token endpoint failing", std::make_exception_ptr(CloudError::identityUnavailable()), false, Phase::guest,
         outage},
        {"capabilities timed out",
         std::make_exception_ptr(
             DesktopCloudCapabilitiesUnavailable(std::make_exception_ptr(CloudError::networkUnavailable()))),
         false, Phase::guest, outage},
        {"cancelled", std::make_exception_ptr(CancellationError()), false, Phase::guest, std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        service = std::make_shared<ScriptedAccountService>();
        // An empty result is a successful answer meaning that nothing is remembered. It ends as
        // guest without a notice, unlike any of the failures except the cancellation.
        service->restoreResult = item.restores ? std::optional(session()) : std::nullopt;
        service->restoreStep.failure = item.failure;
        auto& c = make();
        c.setForeground(true);
        // Held so that the state in between can be checked: the restoring flag is up and the phase
        // is authenticating. Released at once, the restore could pass through both unseen.
        service->restoreStep.hold();
        auto restoring = start(c.restore(false));
        ASSERT_TRUE(waitFor([&] { return service->restoreStep.waiting() == 1; }));
        EXPECT_TRUE(c.isRestoring());
        EXPECT_EQ(c.phase(), Phase::authenticating);
        service->restoreStep.releaseAll();
        ASSERT_TRUE(test::waitUntilDone(restoring));
        EXPECT_EQ(c.phase(), item.phase);
        EXPECT_EQ(c.notice(), item.notice);
        EXPECT_FALSE(c.isRestoring());
        EXPECT_EQ(c.session().has_value(), item.restores);
        EXPECT_EQ(c.hasHeartbeat(), item.restores);
        // The deferred flag is expected exactly in the rows with the outage notice. An empty
        // optional compares unequal to a string, so rows without a notice expect false.
        EXPECT_EQ(c.isRestoreDeferred(), item.notice == outage);
        EXPECT_EQ(quiesceStep->calls, 1);
        quiesceStep->calls = 0;
        coordinator.reset();
    }
}

TEST_F(AccountCoordinatorTest, RestoreAsksTheApplicationFirst)
{
    // The skip flag is a request and not an order: with a cleanup pending, the guest is brought to
    // rest anyway. Compare the rows with the flag set: remembered alone gives 0 quiesces, pending
    // gives 1. A pending cleanup also makes the coordinator build the service when nothing is
    // remembered.
    struct Case {
        const char* name;
        bool pending;
        bool remembered;
        bool skipQuiesce;
        std::exception_ptr restoreFailure;
        int quiesces;
        int factoryCalls;
        Phase phase;
    };
    const Case cases[] = {
        {"nothing to restore", false, false, false, nullptr, 1, 0, Phase::guest},
        {"nothing to restore, quiesce skipped", false, false, true, nullptr, 0, 0, Phase::guest},
        {"remembered, quiesce skipped", false, true, true, nullptr, 0, 1, Phase::authenticatedLocked},
        // A pending cleanup always brings the guest to rest and blocks on
        // any failure, a cancellation included.
        {"pending, quiesce not skipped", true, false, true, nullptr, 1, 1, Phase::authenticatedLocked},
        {"pending, failed", true, true, false, std::make_exception_ptr(CloudError::networkUnavailable()), 1, 1,
         Phase::cleanupBlocked},
        {"pending, cancelled", true, true, false, std::make_exception_ptr(CancellationError()), 1, 1,
         Phase::cleanupBlocked},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        *factoryCalls = 0;
        service = std::make_shared<ScriptedAccountService>();
        service->restoreResult = session();
        service->restoreStep.failure = item.restoreFailure;
        auto& c = makeWithFactory(item.pending, item.remembered);
        run(c.restore(item.skipQuiesce));
        EXPECT_EQ(quiesceStep->calls, item.quiesces);
        EXPECT_EQ(*factoryCalls, item.factoryCalls);
        // The factory count serves for the restore count too: a service that was built is asked to
        // restore once, and without one there is nothing to ask.
        EXPECT_EQ(service->restoreStep.calls, item.factoryCalls);
        EXPECT_EQ(c.phase(), item.phase);
        EXPECT_FALSE(c.isRestoring());
        if (item.factoryCalls == 0) {
            EXPECT_FALSE(c.notice());
        }
        quiesceStep->calls = 0;
        coordinator.reset();
    }
}

TEST_F(AccountCoordinatorTest, FailingQuestionsOfTheApplication)
{
    // Builds a coordinator whose questions may throw, which the bool parameters of makeWithFactory
    // cannot express. The helper takes the pending question first and swaps the two for the
    // constructor. It does not watch signals, and each call destroys the coordinator of the call
    // before.
    auto makeAsking = [&](std::function<bool()> pending,
                          std::function<bool()> remembered) -> DesktopAccountCoordinator& {
        auto made = factoryCalls;
        auto gate = factoryGate;
        auto product = service;
        coordinator = std::make_unique<DesktopAccountCoordinator>(
            [made, gate, product] { return makeService(made, gate, product); }, remembered, pending, quiesce());
        return *coordinator;
    };
    // The first failing pending-cleanup question counts as pending (the
    // guest is brought to rest although the quiesce may be skipped), the
    // second as not pending: the restore fails as any other.
    auto& c = makeAsking([]() -> bool { throw CloudError::invalidResponse(); }, [] { return true; });
    run(c.restore(true));
    EXPECT_EQ(quiesceStep->calls, 1);
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_EQ(c.notice(), cloudLocalized("无法恢复账号，请重新登录。"));
    EXPECT_FALSE(c.isRestoring());
    // The restore failed at the questions, before a service was needed, so the factory was not
    // entered.
    EXPECT_EQ(*factoryCalls, 0);

    // A failing restore question with a cleanup pending blocks.
    auto& d = makeAsking([] { return true; }, []() -> bool { throw CloudError::invalidResponse(); });
    run(d.restore(true));
    EXPECT_EQ(d.phase(), Phase::cleanupBlocked);
    EXPECT_EQ(d.notice(), cloudLocalized("账号储存或清理暂不可用，请先重试退出清理；不会切换账号。"));

    // A sign-out whose question fails ends blocked.
    auto& e = makeAsking([]() -> bool { throw CloudError::vaultUnavailable(); }, [] { return false; });
    // Without an answer about pending cleanup the sign-out cannot tell whether something is left,
    // so it ends blocked rather than as guest, and builds no service.
    run(e.signOut());
    EXPECT_EQ(e.phase(), Phase::cleanupBlocked);
    EXPECT_EQ(*factoryCalls, 0);
}

TEST_F(AccountCoordinatorTest, ARestoreOvertakenBySignOutChangesNothingMore)
{
    auto& c = make();
    service->restoreStep.hold();
    auto restoring = start(c.restore(false));
    ASSERT_TRUE(waitFor([&] { return service->restoreStep.waiting() == 1; }));
    run(c.signOut());
    // The flag drops with the sign-out although the overtaken restore is still held. Anything that
    // waits for a running restore can therefore go on without it.
    EXPECT_FALSE(c.isRestoring());
    service->restoreStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(restoring));
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(c.notice());
}

TEST_F(AccountCoordinatorTest, AStoppedRestoreDropsItsSession)
{
    auto& c = make();
    service->restoreStep.hold();
    std::stop_source stop;
    auto restoring = start(c.restore(false, stop.get_token()));
    ASSERT_TRUE(waitFor([&] { return service->restoreStep.waiting() == 1; }));
    stop.request_stop();
    // The service still delivers a session after the stop, so the coordinator has to look at the
    // token once more when the answer arrives.
    service->restoreStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(restoring));
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.notice());
    EXPECT_FALSE(c.isRestoring());
}

// --- device list, identity, settled session --------------------------------

TEST_F(AccountCoordinatorTest, ADeviceListOfAnOlderSessionIsDropped)
{
    auto& c = make();
    signIn();
    // The step stays held for later calls as well. release() lets one waiting call through and
    // keeps the gate closed, which is why the second half of this test can wait at it again;
    // releaseAll() also opens it for the calls that follow.
    service->devicesStep.hold();

    // A sign-out meanwhile: the list stays empty, no notice.
    auto late = start(c.refreshDevices());
    ASSERT_TRUE(waitFor([&] { return service->devicesStep.waiting() == 1; }));
    run(c.signOut());
    service->devicesStep.failWith(CloudError::networkUnavailable());
    service->devicesStep.release();
    ASSERT_TRUE(test::waitUntilDone(late));
    EXPECT_TRUE(c.devices().isEmpty());
    EXPECT_FALSE(c.notice());

    // The session replaced by another device's: the list is dropped.
    service->devicesStep.failure = nullptr;
    signIn();
    auto replaced = start(c.refreshDevices());
    ASSERT_TRUE(waitFor([&] { return service->devicesStep.waiting() == 1; }));
    // Just the device differs here and there is no sign-out in between. The list must still go, so
    // the check compares the whole session and not merely whether somebody is signed in.
    c.adoptSession(session(QStringLiteral("device-2")));
    service->devicesStep.release();
    ASSERT_TRUE(test::waitUntilDone(replaced));
    EXPECT_TRUE(c.devices().isEmpty());
}

TEST_F(AccountCoordinatorTest, AFailedDeviceListKeepsThePreviousOne)
{
    auto& c = make();
    signIn();
    run(c.refreshDevices());
    ASSERT_EQ(c.devices().size(), 2);
    service->devicesStep.failWith(CloudError::networkUnavailable());
    run(c.refreshDevices());
    EXPECT_EQ(c.devices().size(), 2);
    EXPECT_EQ(c.notice(), cloudLocalized("暂时无法读取设备列表，请稍后重试。"));

    // Signed out: nothing is asked.
    run(c.signOut());
    // The sign-out leaves the earlier calls in the count, so the check is for no increase and not
    // for zero.
    const int calls = service->devicesStep.calls;
    run(c.refreshDevices());
    EXPECT_EQ(service->devicesStep.calls, calls);
}

TEST_F(AccountCoordinatorTest, IdentityShowsTheFallbackFirstAndOnlyTheLatestLoad)
{
    auto& c = make();
    signIn();
    const auto fallback = DesktopCloudIdentitySummary::fallback(session());
    service->identityStep.hold();
    auto first = start(c.refreshIdentity());
    EXPECT_EQ(c.identitySummary(), fallback);
    // Starting a second load does not cancel the first call to the service; it makes the first one
    // outdated. Both stay at the step, so the test can choose when each answers.
    auto second = start(c.refreshIdentity());
    ASSERT_TRUE(waitFor([&] { return service->identityStep.waiting() == 2; }));

    // The earlier load's answer, arriving while the later one still waits,
    // is dropped; the later one's is applied.
    service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("first"), false, session());
    // One release lets the call that has waited longest go on, here the first load. The result is
    // read as the call passes, so the name set just before belongs to this answer.
    service->identityStep.release();
    ASSERT_TRUE(test::waitUntilDone(first));
    EXPECT_EQ(c.identitySummary(), fallback);
    service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("second"), false, session());
    service->identityStep.release();
    ASSERT_TRUE(test::waitUntilDone(second));
    EXPECT_EQ(c.identitySummary()->displayName(), QStringLiteral("second"));
    EXPECT_FALSE(c.identitySummary()->isFallback());

    // The other order: the earlier answer, coming last, is dropped too.
    auto third = start(c.refreshIdentity());
    auto fourth = start(c.refreshIdentity());
    ASSERT_TRUE(waitFor([&] { return service->identityStep.waiting() == 2; }));
    service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("fourth"), false, session());
    service->identityStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(third));
    ASSERT_TRUE(test::waitUntilDone(fourth));
    EXPECT_EQ(c.identitySummary()->displayName(), QStringLiteral("fourth"));
}

TEST_F(AccountCoordinatorTest, IdentityOfAnotherSessionOrAFailureKeepsTheFallback)
{
    auto& c = make();
    signIn();
    const auto fallback = DesktopCloudIdentitySummary::fallback(session());
    // The summary carries the session it was read for. This one names device-2 while device-1 is
    // signed in, so it is dropped although the load itself succeeded.
    service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("other"), false, session("device-2"));
    run(c.refreshIdentity());
    EXPECT_EQ(c.identitySummary(), fallback);

    service->identityStep.failWith(CloudError::networkUnavailable());
    run(c.refreshIdentity());
    EXPECT_EQ(c.identitySummary(), fallback);
    // The notice is still the one from the sign-in: a failed identity load stays silent, since the
    // fallback name is already on show.
    EXPECT_EQ(c.notice(), cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));

    // A stopped load applies nothing.
    service->identityStep.failure = nullptr;
    service->identityResult = DesktopCloudIdentitySummary(QStringLiteral("ops-lead"), false, session());
    std::stop_source stop;
    // The token is stopped before the call, so the load is over before it could apply the name
    // that the next, unstopped load does show.
    stop.request_stop();
    run(c.refreshIdentity(stop.get_token()));
    EXPECT_EQ(c.identitySummary(), fallback);
    run(c.refreshIdentity());
    EXPECT_EQ(c.identitySummary()->displayName(), QStringLiteral("ops-lead"));
}

TEST_F(AccountCoordinatorTest, TheSettledSessionWaitsForARunningRestore)
{
    auto& c = make();
    service->restoreStep.hold();
    auto restoring = start(c.restore(false));
    ASSERT_TRUE(waitFor([&] { return service->restoreStep.waiting() == 1; }));
    // The restore ends during the twelfth pause.
    sleeper.state->onPause = [&](int pause) {
        if (pause == 12)
            service->restoreStep.releaseAll();
    };
    // Pauses end immediately but are still recorded. The wait for the restore can thus be counted
    // in pauses and takes no real time.
    sleeper.state->endAtOnce = true;
    auto token = run(c.settledSession(kTokenURL));
    // Two optionals are nested here: the outer one says the call ended without an error, the inner
    // one whether there was a token to give.
    ASSERT_TRUE(token->value);
    EXPECT_EQ(*token->value, std::optional<QString>(QStringLiteral("access-token")));
    // Twelve pauses of 0.1 seconds and no thirteenth: the restore was released in the twelfth, so
    // the next look found it finished and went on to fetch the token.
    EXPECT_EQ(sleeper.state->asked, std::vector<double>(12, 0.1));
    EXPECT_EQ(service->tokenURLs, std::vector<QUrl>{kTokenURL});
    ASSERT_TRUE(test::waitUntilDone(restoring));
}

TEST_F(AccountCoordinatorTest, TheSettledSessionGivesUpAfterThreeHundredPauses)
{
    auto& c = make();
    service->restoreStep.hold();
    auto restoring = start(c.restore(false));
    ASSERT_TRUE(waitFor([&] { return service->restoreStep.waiting() == 1; }));
    sleeper.state->endAtOnce = true;
    auto token = run(c.settledSession(kTokenURL));
    ASSERT_TRUE(token->value);
    // Giving up is reported as no token and not as an error. At the 0.1 seconds per pause seen in
    // the test before, 300 pauses come to about 30 seconds of waiting.
    EXPECT_FALSE(*token->value);
    EXPECT_EQ(sleeper.state->asked.size(), 300u);
    EXPECT_TRUE(service->tokenURLs.empty());

    // A stop during a pause ends the call as cancelled.
    sleeper.state->endAtOnce = false;
    std::stop_source stop;
    auto stopped = start(c.settledSession(kTokenURL, stop.get_token()));
    // The restore is still held, so this call enters a pause again, and now the sleeper does not
    // end it. Waiting for the pause makes sure that the stop lands inside it.
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    stop.request_stop();
    ASSERT_TRUE(test::waitUntilDone(stopped));
    EXPECT_TRUE(stopped->cancelled);
    service->restoreStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(restoring));
}

TEST_F(AccountCoordinatorTest, TheSettledSessionNeedsAStableSession)
{
    auto& c = make();
    // Signed out: none, nothing asked.
    auto none = run(c.settledSession(kTokenURL));
    ASSERT_TRUE(none->value);
    EXPECT_FALSE(*none->value);

    signIn();
    // During a device update: none, nothing asked.
    service->updateStep.hold();
    auto update = start(c.updateDevice(QStringLiteral("device-2"), QStringLiteral("Laptop"), std::nullopt));
    ASSERT_TRUE(c.isAccountMutationInProgress());
    auto duringUpdate = run(c.settledSession(kTokenURL));
    // Read without checking the outer optional first, so an error in this call would show up as a
    // failed access and not as a clear message.
    EXPECT_FALSE(*duringUpdate->value);
    EXPECT_TRUE(service->tokenURLs.empty());
    service->updateStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(update));

    // A sign-out while the token is fetched: sessionChanged.
    service->tokenStep.hold();
    auto changed = start(c.settledSession(kTokenURL));
    ASSERT_TRUE(waitFor([&] { return service->tokenStep.waiting() == 1; }));
    // The account was signed in when the token was requested, so the session has to be compared
    // again once it arrives. Without that second look the caller would receive a token of the
    // account that just signed out.
    run(c.signOut());
    service->tokenStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(changed));
    EXPECT_EQ(changed->error, CloudError::sessionChanged());

    // The service's own failure reaches the caller.
    signIn();
    service->tokenStep.failWith(CloudError::invalidRequest());
    auto refused = run(c.settledSession(kTokenURL));
    EXPECT_EQ(refused->error, CloudError::invalidRequest());
}

// --- device management and deletion ----------------------------------------

TEST_F(AccountCoordinatorTest, AccountChangesNeedASignedInIdleAccount)
{
    // Each call is awaited to its end, so a refusal has to come back at once. This holds even in
    // the last part, where the update step is held and a call that got through to it would time
    // out.
    auto tryAll = [&](DesktopAccountCoordinator& c) {
        run(c.revokeDevice(QStringLiteral("device-2")));
        run(c.updateDevice(QStringLiteral("device-2"), QStringLiteral("x"), std::nullopt));
        run(c.deleteAccount());
    };
    // Reads the recorded requests of the service, so it proves that nothing was sent and not
    // merely that nothing changed on screen.
    auto untouched = [&] {
        return service->revoked.empty() && service->updates.empty() && service->deleteStep.calls == 0;
    };
    // Without a service, as a guest, blocked, while authenticating.
    tryAll(make(false));
    EXPECT_TRUE(untouched());
    auto& c = make();
    tryAll(c);
    EXPECT_TRUE(untouched());
    signIn();
    service->signOutStep.failWith(CloudError::vaultUnavailable());
    run(c.signOut());
    ASSERT_EQ(c.phase(), Phase::cleanupBlocked);
    const auto blockedNotice = c.notice();
    tryAll(c);
    EXPECT_TRUE(untouched());
    // A refused change must not write over the notice that explains why the account is blocked.
    EXPECT_EQ(c.notice(), blockedNotice);
    service->signOutStep.failure = nullptr;
    run(c.signOut());
    service->signInStep.hold();
    auto signingIn = start(c.signIn(false));
    ASSERT_TRUE(waitFor([&] { return service->signInStep.waiting() == 1; }));
    tryAll(c);
    EXPECT_TRUE(untouched());
    service->signInStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(signingIn));

    // While another change runs.
    service->updateStep.hold();
    auto update = start(c.updateDevice(QStringLiteral("device-2"), QStringLiteral("Laptop"), std::nullopt));
    ASSERT_TRUE(c.isAccountMutationInProgress());
    tryAll(c);
    EXPECT_TRUE(service->revoked.empty());
    // The one update is the held one itself, recorded before it waits. That is why the three
    // counters are checked singly here, where untouched() would be false.
    EXPECT_EQ(service->updates.size(), 1u);
    EXPECT_EQ(service->deleteStep.calls, 0);
    service->updateStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(update));
}

TEST_F(AccountCoordinatorTest, RevokingADevice)
{
    auto& c = make();
    signIn();
    // Another device: the list is read again, once.
    run(c.revokeDevice(QStringLiteral("device-2")));
    EXPECT_EQ(service->revoked, std::vector<QString>{QStringLiteral("device-2")});
    EXPECT_EQ(service->devicesStep.calls, 1);
    EXPECT_EQ(c.devices().size(), 2);
    EXPECT_EQ(c.phase(), Phase::authenticatedLocked);
    EXPECT_FALSE(c.isAccountMutationInProgress());

    // A failure: its notice, the list as it was.
    service->revokeStep.failWith(CloudError::operationInProgress());
    run(c.revokeDevice(QStringLiteral("device-2")));
    EXPECT_EQ(c.notice(), cloudLocalized("撤销未确认成功，请刷新设备状态后重试。"));
    EXPECT_EQ(c.devices().size(), 2);
    // Still 1 from the successful revocation: a failed one does not read the list again.
    EXPECT_EQ(service->devicesStep.calls, 1);

    // The same failure after a sign-out started: no notice.
    service->revokeStep.hold();
    auto late = start(c.revokeDevice(QStringLiteral("device-2")));
    ASSERT_TRUE(waitFor([&] { return service->revokeStep.waiting() == 1; }));
    run(c.signOut());
    // The failure set earlier is still in force, so the held revocation fails now, after the
    // sign-out. Its notice would describe an account that is no longer signed in.
    service->revokeStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(late));
    EXPECT_FALSE(c.notice());

    // This computer's own device: the whole sign-out.
    service->revokeStep.failure = nullptr;
    signIn();
    run(c.refreshDevices());
    // Earlier parts of this test have signed out already, so the count is compared with this
    // baseline.
    const int signOuts = service->signOutStep.calls;
    run(c.revokeDevice(QStringLiteral("device-1")));
    EXPECT_EQ(service->signOutStep.calls, signOuts + 1);
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_TRUE(c.devices().isEmpty());
    EXPECT_FALSE(c.session());
}

TEST_F(AccountCoordinatorTest, UpdatingADeviceHoldsTheMutationFlag)
{
    auto& c = make();
    signIn();
    service->updateStep.hold();
    auto update = start(c.updateDevice(QStringLiteral("device-2"), std::nullopt, QStringLiteral("linux")));
    EXPECT_TRUE(c.isAccountMutationInProgress());
    // The identity reload does not start meanwhile.
    run(c.refreshIdentity());
    EXPECT_EQ(service->identityStep.calls, 0);
    service->updateStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(update));
    EXPECT_FALSE(c.isAccountMutationInProgress());
    ASSERT_EQ(service->updates.size(), 1u);
    EXPECT_EQ(service->updates[0].id, QStringLiteral("device-2"));
    // A name left out is passed on as absent and not as an empty string, so the service can tell
    // "not given" from "given as blank".
    EXPECT_FALSE(service->updates[0].displayName);
    EXPECT_EQ(service->updates[0].platform, QStringLiteral("linux"));
    EXPECT_EQ(service->devicesStep.calls, 1);
    // One signal for the flag going up and one for it coming down. The refused identity load in
    // between did not touch it.
    EXPECT_EQ(signals["mutation"], 2);

    service->updateStep.failWith(CloudError::invalidRequest());
    run(c.updateDevice(QStringLiteral("device-2"), QStringLiteral("  "), std::nullopt));
    // The two blanks arrive as typed: the coordinator neither trims nor checks the name. The
    // refusal comes from the service, and its failure is what produces the notice.
    EXPECT_EQ(service->updates[1].displayName, QStringLiteral("  "));
    EXPECT_EQ(c.notice(), cloudLocalized("设备信息未更新，请检查名称后重试。"));
    EXPECT_FALSE(c.isAccountMutationInProgress());
    EXPECT_EQ(service->devicesStep.calls, 1);
}

TEST_F(AccountCoordinatorTest, ASuccessfulDeletionReturnsToTheGuest)
{
    auto& c = make();
    signIn(true);
    // The first update has to be out before the deletion starts. Otherwise the count of 1 checked
    // at the end could belong to an update sent afterwards.
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.calls == 1; }));
    run(c.refreshDevices());
    const auto generation = c.generation();
    const auto guestGeneration = c.guestGeneration();
    const int invalidations = service->invalidations;
    run(c.deleteAccount());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(c.identitySummary());
    EXPECT_TRUE(c.devices().isEmpty());
    // Exactly one step: the deletion returns to the guest state by itself and does not run a
    // sign-out on top, which would start a further flow.
    EXPECT_EQ(c.generation(), generation + 1);
    EXPECT_EQ(c.guestGeneration(), guestGeneration + 1);
    EXPECT_EQ(c.notice(), cloudLocalized("账号已注销。本机游客资料仍保留。"));
    EXPECT_EQ(service->invalidations, invalidations + 1);
    EXPECT_FALSE(c.hasHeartbeat());
    EXPECT_FALSE(c.isAccountMutationInProgress());
    // The heartbeat's pause was cancelled; no update follows.
    EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 1; }, 200));
}

// The account is gone even when this computer's vault data of it could not
// all be removed: the coordinator ends as after a deletion and says what is
// left.
TEST_F(AccountCoordinatorTest, ADeletionThatLeavesVaultDataHereStillEndsAsGuest)
{
    auto& c = make();
    signIn(true);
    // This error reports success on the service's side and leftovers on this computer. It
    // therefore follows the path of a completed deletion, invalidation included, and differs in
    // the notice.
    service->deleteStep.failure = std::make_exception_ptr(CloudAccountLocalDataError());
    const int invalidations = service->invalidations;
    run(c.deleteAccount());
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.notice(),
              cloudLocalized("账号已注销，但本机未能删除它的全部保险库密钥、同步副本与凭据绑定。请确认钥匙串可用。"));
    EXPECT_EQ(service->invalidations, invalidations + 1);
    EXPECT_FALSE(c.isAccountMutationInProgress());
}

TEST_F(AccountCoordinatorTest, FailedDeletions)
{
    // The rows fall into two groups. Where the state of the account is in doubt, as with an
    // unknown outcome or a refused session, the session is dropped and the phase blocks. Where the
    // account surely still stands, after a network failure or a cancellation, the user stays
    // signed in with the device list kept.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Phase phase;
        bool keepsSession;
        QString notice;
    };
    const Case cases[] = {
        {"outcome unknown", std::make_exception_ptr(CloudAccountDeletionError::outcomeUnknown()),
         Phase::cleanupBlocked, false,
         cloudLocalized("注销结果尚未确认，不会自动重试。请完成本机退出清理后检查账号状态。")},
        {"sign-in again", std::make_exception_ptr(CloudError::reauthenticationRequired()), Phase::cleanupBlocked,
         false, cloudLocalized("账号状态需重新确认，请先完成退出清理。")},
        {"not signed in", std::make_exception_ptr(CloudError::notAuthenticated()), Phase::cleanupBlocked, false,
         cloudLocalized("账号状态需重新确认，请先完成退出清理。")},
        {"storage unavailable", std::make_exception_ptr(CloudError::vaultUnavailable()), Phase::cleanupBlocked,
         false, cloudLocalized("账号状态需重新确认，请先完成退出清理。")},
        {"network", std::make_exception_ptr(CloudError::networkUnavailable()), Phase::authenticatedLocked, true,
         cloudLocalized("账号注销未完成，请稍后重试；本机资料未迁移。")},
        {"cancelled", std::make_exception_ptr(CancellationError()), Phase::authenticatedLocked, true,
         cloudLocalized("已取消注销账号。")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        service = std::make_shared<ScriptedAccountService>();
        service->signInResult = session();
        service->deviceList = {device(QStringLiteral("device-1"))};
        // A new sleeper clears the record of pauses and cancellations from the row before. It has
        // to be in place before make(), which takes the sleep function from it.
        sleeper = ManualSleep();
        auto& c = make();
        signIn(true);
        // Waiting for the pause, and not just for the update, makes sure the first beat is
        // completely over. The second update expected further down can then come from a fresh
        // heartbeat alone.
        ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.calls == 1 && sleeper.waiting() == 1; }));
        run(c.refreshDevices());
        service->deleteStep.failure = item.failure;
        const int invalidations = service->invalidations;
        run(c.deleteAccount());
        EXPECT_EQ(c.phase(), item.phase);
        EXPECT_EQ(c.session().has_value(), item.keepsSession);
        EXPECT_EQ(c.devices().isEmpty(), !item.keepsSession);
        EXPECT_EQ(c.notice(), item.notice);
        EXPECT_FALSE(c.isAccountMutationInProgress());
        // Neither invalidated nor signed out: the user's sign-out cleans up.
        EXPECT_EQ(service->invalidations, invalidations);
        EXPECT_EQ(service->signOutStep.calls, 0);
        // Still signed in and in the foreground: a fresh heartbeat.
        EXPECT_EQ(c.hasHeartbeat(), item.keepsSession);
        if (item.keepsSession) {
            EXPECT_TRUE(waitFor([&] { return service->heartbeatStep.calls == 2; }));
        }
        // Lets this row's loops run out before the next row replaces the service and the sleeper
        // they are using.
        service->releaseAll();
        coordinator.reset();
        test::turnEventLoop();
    }
}

TEST_F(AccountCoordinatorTest, ADeletionStoppedBeforeItIsSentSendsNothing)
{
    auto& c = make();
    signIn();
    std::stop_source stop;
    // Stopped before the call, so the coordinator has to check the token ahead of sending. The
    // user stays signed in and is told that the deletion was cancelled.
    stop.request_stop();
    run(c.deleteAccount(stop.get_token()));
    EXPECT_EQ(service->deleteStep.calls, 0);
    EXPECT_EQ(c.notice(), cloudLocalized("已取消注销账号。"));
    EXPECT_TRUE(c.session());

    // Once sent, the answer decides even if the token stops meanwhile.
    service->deleteStep.hold();
    std::stop_source later;
    auto deleting = start(c.deleteAccount(later.get_token()));
    ASSERT_TRUE(waitFor([&] { return service->deleteStep.waiting() == 1; }));
    // The request is already with the service and cannot be taken back. Treating this stop as a
    // cancellation would leave a deleted account looking signed in.
    later.request_stop();
    service->deleteStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(deleting));
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_EQ(c.notice(), cloudLocalized("账号已注销。本机游客资料仍保留。"));
}

TEST_F(AccountCoordinatorTest, ADeletionOvertakenBySignOutChangesNothing)
{
    auto& c = make();
    signIn();
    service->deleteStep.hold();
    auto deleting = start(c.deleteAccount());
    ASSERT_TRUE(waitFor([&] { return service->deleteStep.waiting() == 1; }));
    run(c.signOut());
    // Taken after the sign-out, so it shows whether the late answer starts something new.
    const auto generation = c.generation();
    service->deleteStep.failWith(CloudAccountDeletionError::outcomeUnknown());
    service->deleteStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(deleting));
    // An unknown outcome would normally end in cleanupBlocked. Here it belongs to an account
    // already signed out, so phase, notice and generation stay as the sign-out left them.
    EXPECT_EQ(c.phase(), Phase::guest);
    EXPECT_FALSE(c.notice());
    EXPECT_EQ(c.generation(), generation);
    EXPECT_FALSE(c.isAccountMutationInProgress());
}

// --- foreground and presence heartbeat --------------------------------------

TEST_F(AccountCoordinatorTest, HeartbeatCadence)
{
    auto& c = make();
    // Held before the sign-in, since the first update goes out as soon as the account is signed in
    // and in the foreground.
    service->heartbeatStep.hold();
    signIn(true);
    // The first update goes out at once; the pause follows its end.
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.waiting() == 1; }));
    // No pause has been asked for while the update is still out. Because the pause starts when the
    // update ends, a slow service cannot make updates overlap.
    EXPECT_TRUE(sleeper.state->asked.empty());
    service->heartbeatStep.release();
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    EXPECT_EQ(sleeper.state->asked, std::vector<double>{10.0});
    EXPECT_EQ(service->heartbeatStep.calls, 1);

    sleeper.end();
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.waiting() == 1; }));
    EXPECT_EQ(service->heartbeatStep.calls, 2);
    service->heartbeatStep.release();
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    EXPECT_EQ(sleeper.state->asked, (std::vector<double>{10.0, 10.0}));

    // Leaving the foreground ends the pause; nothing more is sent.
    c.setForeground(false);
    EXPECT_FALSE(c.hasHeartbeat());
    ASSERT_TRUE(waitFor([&] { return sleeper.state->cancelled == 1; }));
    // The count is watched for a while, since an update sent by a loop that had not stopped would
    // come a little later and not at once.
    EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 2; }, 200));
    EXPECT_EQ(c.notice(), cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));
}

TEST_F(AccountCoordinatorTest, EnteringTheForegroundStartsAFreshHeartbeat)
{
    auto& c = make();
    // As a guest: none.
    c.setForeground(true);
    EXPECT_FALSE(c.hasHeartbeat());

    signIn(true);
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    // The foreground was set already, and setting it again still restarts the heartbeat: the
    // running pause is cancelled and an update goes out right away, which brings the count to 2.
    c.setForeground(true);
    EXPECT_TRUE(c.hasHeartbeat());
    ASSERT_TRUE(waitFor([&] { return sleeper.state->cancelled == 1 && service->heartbeatStep.calls == 2; }));
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));

    // A started heartbeat is not started twice.
    c.startHeartbeatIfNeeded();
    EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 2; }, 100));
}

TEST_F(AccountCoordinatorTest, AFailedUpdateIsRetriedAndItsNoticeStays)
{
    auto& c = make();
    // Only the first update fails, so the loop recovers by itself on the second without the test
    // clearing anything.
    service->heartbeatStep.failNextWith(CloudError::networkUnavailable());
    signIn(true);
    const QString failed = cloudLocalized("暂时无法更新设备在线状态；未执行数据同步。");
    ASSERT_TRUE(waitFor([&] { return c.notice() == failed; }));
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    // A failure is followed by the same pause of 10 seconds as a success; there is no quicker
    // retry.
    EXPECT_EQ(sleeper.state->asked, std::vector<double>{10.0});
    sleeper.end();
    const int listed = service->devicesStep.calls;
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.calls == 2 && sleeper.waiting() == 1; }));
    // The success after the failure ends its notice and reads the device
    // list again.
    EXPECT_EQ(c.notice(), std::nullopt);
    EXPECT_EQ(service->devicesStep.calls, listed + 1);
    EXPECT_EQ(c.phase(), Phase::authenticatedLocked);

    // A failed list read after the outage keeps its own notice.
    service->heartbeatStep.failNextWith(CloudError::networkUnavailable());
    sleeper.end();
    ASSERT_TRUE(waitFor([&] { return c.notice() == failed && sleeper.waiting() == 1; }));
    service->devicesStep.failNextWith(CloudError::networkUnavailable());
    sleeper.end();
    const QString listFailed = cloudLocalized("暂时无法读取设备列表，请稍后重试。");
    // The update succeeded and removed the outage notice, then the list read it triggered failed
    // and set its own. In the other order the list's notice would have been wiped out at once.
    ASSERT_TRUE(waitFor([&] { return c.notice() == listFailed && sleeper.waiting() == 1; }));
    // The next list read ends the list's notice.
    run(c.refreshDevices());
    EXPECT_EQ(c.notice(), std::nullopt);
}

TEST_F(AccountCoordinatorTest, TheHeartbeatReadsTheDeviceListEveryFewUpdates)
{
    make();
    signIn(true);
    const int listed = service->devicesStep.calls;
    // The loop runs through two full rounds. By integer division the expected number of extra list
    // reads is 0 before the first multiple of deviceRefreshBeats, 1 from there on, and 2 at the
    // last beat.
    for (int beat = 1; beat <= 2 * DesktopAccountCoordinator::deviceRefreshBeats; ++beat) {
        // The loop pauses after everything belonging to a beat is done, so waiting for the pause
        // means that a list read of this beat is already counted.
        ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.calls == beat && sleeper.waiting() == 1; }));
        EXPECT_EQ(service->devicesStep.calls, listed + beat / DesktopAccountCoordinator::deviceRefreshBeats)
            << "after update " << beat;
        sleeper.end();
    }
}

TEST_F(AccountCoordinatorTest, AnExpiredSessionBlocksAndQuiescesOnce)
{
    for (const CloudError& error : {CloudError::notAuthenticated(), CloudError::reauthenticationRequired()}) {
        SCOPED_TRACE(error.caseName().toStdString());
        service = std::make_shared<ScriptedAccountService>();
        service->signInResult = session();
        service->deviceList = {device(QStringLiteral("device-1"))};
        auto& c = make();
        // Signed in while in the background, so the device list can be loaded before the failing
        // heartbeat starts. Otherwise there would be nothing for the blocking to clear.
        signIn();
        run(c.refreshDevices());
        service->heartbeatStep.failWith(error);
        // Takes out the quiesce of the sign-in, leaving just the one caused by the expired
        // session.
        quiesceStep->calls = 0;
        c.setForeground(true);
        ASSERT_TRUE(waitFor([&] { return c.phase() == Phase::cleanupBlocked; }));
        ASSERT_TRUE(waitFor([&] {
            return c.notice() == cloudLocalized("账号会话已失效，请先完成退出清理后重新登录。");
        }));
        EXPECT_EQ(quiesceStep->calls, 1);
        EXPECT_FALSE(c.session());
        EXPECT_TRUE(c.devices().isEmpty());
        EXPECT_EQ(service->heartbeatStep.calls, 1);
        // The loop ended with the refusal and did not go into another pause, so it cannot repeat
        // the request with a session that is no longer accepted.
        EXPECT_TRUE(sleeper.state->asked.empty());
        // The ended loop keeps its place; the foreground starts none now.
        EXPECT_TRUE(c.hasHeartbeat());
        c.setForeground(true);
        // The foreground change cleared the old handle, and the blocked phase allowed no new
        // heartbeat to take its place.
        EXPECT_FALSE(c.hasHeartbeat());
        EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 1; }, 100));
        coordinator.reset();
    }
}

// The service refuses the session as a deleted account: that is what the
// notice says, and the account's data here waits for the user's decision.
TEST_F(AccountCoordinatorTest, ASessionRefusedAsDeletedSaysSoAndLeavesTheDecisionToTheUser)
{
    auto& c = make();
    signIn();
    int ended = 0;
    QObject::connect(&c, &DesktopAccountCoordinator::sessionEnded, &c, [&ended] { ++ended; });
    service->heartbeatStep.failWith(CloudError::accountDeleted());
    c.setForeground(true);
    // Both parts are awaited because the flag and the sessionEnded signal need not arrive in the
    // same step. The count of 1 also shows that the end is announced once.
    ASSERT_TRUE(waitFor([&] { return c.isAccountFoundDeleted() && ended == 1; }));
    EXPECT_EQ(c.phase(), Phase::cleanupBlocked);
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.notice(), cloudLocalized("账号服务表示此账号已被删除，已退出登录。此电脑上保留的该账号资料是否移除，由你决定。"));
    // Kept: nothing removed, the notice no longer asks; the account stays
    // found deleted (its removal offered) until a sign-in completes.
    c.keepAccountFoundDeleted();
    EXPECT_TRUE(c.isAccountFoundDeleted());
    EXPECT_TRUE(c.isAccountFoundDeletedKept());
    EXPECT_EQ(c.notice(), std::nullopt);
    // The sign-out finishes the blocked cleanup, but the finding and the decision to keep the data
    // outlive it. It is the completed sign-in below that clears both.
    run(c.signOut());
    EXPECT_TRUE(c.isAccountFoundDeleted());
    EXPECT_EQ(c.notice(), std::nullopt) << "a kept decision is not asked again";
    signIn();
    EXPECT_FALSE(c.isAccountFoundDeleted());
    EXPECT_FALSE(c.isAccountFoundDeletedKept());
}

TEST_F(AccountCoordinatorTest, AnUpdateThatFindsTheSessionReplacedEndsTheLoop)
{
    auto& c = make();
    service->heartbeatStep.hold();
    signIn(true);
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.waiting() == 1; }));
    // Replaces the session without a sign-out, so no new heartbeat is involved. The update still
    // out belongs to the old device and has to notice that on its return.
    c.adoptSession(session(QStringLiteral("device-2")));
    service->heartbeatStep.releaseAll();
    // An empty record of pauses shows that the loop left right after the update and did not
    // prepare a next one.
    EXPECT_TRUE(test::holdsFor([&] { return sleeper.state->asked.empty(); }, 200));
    EXPECT_EQ(service->heartbeatStep.calls, 1);
    EXPECT_EQ(c.notice(), cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));
    // Its handle stays until a foreground change clears it.
    EXPECT_TRUE(c.hasHeartbeat());
}

TEST_F(AccountCoordinatorTest, TheHeartbeatEndsWithItsCoordinator)
{
    make();
    signIn(true);
    ASSERT_TRUE(waitFor([&] { return sleeper.waiting() == 1; }));
    coordinator.reset();
    // The sleeper's state counts the cancelled pause, which shows that the loop was ended by the
    // coordinator's destruction and not left waiting in the background.
    ASSERT_TRUE(waitFor([&] { return sleeper.state->cancelled == 1; }));
    EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 1; }, 200));

    // Released while an update is out: the loop ends when it returns.
    make();
    service->heartbeatStep.hold();
    signIn(true);
    ASSERT_TRUE(waitFor([&] { return service->heartbeatStep.waiting() == 1; }));
    coordinator.reset();
    // With a living coordinator this failure would block the account and bring the guest to rest.
    // The expected 2 quiesces are those of the two sign-ins, and the 2 updates are one for each
    // coordinator, so the returning loop did neither.
    service->heartbeatStep.failWith(CloudError::notAuthenticated());
    service->heartbeatStep.releaseAll();
    EXPECT_TRUE(test::holdsFor([&] { return service->heartbeatStep.calls == 2 && quiesceStep->calls == 2; }, 200));
}

TEST(AccountCoordinatorSleep, TheMonotonicPauseWaitsAndAStopEndsIt)
{
    // The one place here that uses the real sleep function, so it takes real time and needs no
    // coordinator.
    const auto sleep = DesktopAccountCoordinator::monotonicSleep();
    test::Operations operations;
    QElapsedTimer clock;
    clock.start();
    auto half = operations.start(sleep(0.5, {}));
    ASSERT_TRUE(test::waitUntilDone(half));
    EXPECT_TRUE(half->value);
    // Half a second is asked for and 450 milliseconds are accepted, which leaves room for a timer
    // that fires slightly early.
    EXPECT_GE(clock.elapsed(), 450);

    std::stop_source stop;
    clock.restart();
    auto long_ = operations.start(sleep(600.0, stop.get_token()));
    test::turnEventLoop();
    EXPECT_FALSE(long_->done);
    stop.request_stop();
    ASSERT_TRUE(test::waitUntilDone(long_));
    EXPECT_TRUE(long_->cancelled);
    // The pause asked for 600 seconds. Ending below 300 shows that the stop cut it short, and the
    // wide margin keeps a slow machine from failing the test.
    EXPECT_LT(clock.elapsed(), 300000);
    operations.clear();
}


// --- the vault and data session hand-off -------------------------------------


// The vault session the scripted service hands out, counting its stops.
class CountedVaultSession final : public DesktopVaultSessionServing {
public:
    // Counts how often the session was told to stop, the one thing the tests look at. The other
    // methods are coroutines that end at once with empty results, present because the interface
    // requires them.
    int stops = 0;
    QCoro::Task<DesktopVaultSnapshot> refresh() override { co_return DesktopVaultSnapshot{}; }
    QCoro::Task<void> createVault() override { co_return; }
    QCoro::Task<std::optional<VaultRecoveryKit>> pendingRecoveryKit() override { co_return std::nullopt; }
    QCoro::Task<void> confirmRecoveryBackup(bool) override { co_return; }
    QCoro::Task<void> requestUnlock() override { co_return; }
    QCoro::Task<void> completeUnlock(QString) override { co_return; }
    QCoro::Task<std::optional<VaultUnlockExchange>> openRequest(VaultUnlockRequest) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<void> approve(VaultUnlockRequest, QString) override { co_return; }
    QCoro::Task<void> recover(VaultRecoveryKit) override { co_return; }
    QCoro::Task<void> continueRecovery() override { co_return; }
    QCoro::Task<void> rotate(std::set<QString>) override { co_return; }
    QCoro::Task<void> confirmMember(QString, QString) override { co_return; }
    QCoro::Task<void> confirmHistory(bool) override { co_return; }
    QCoro::Task<std::vector<QString>> rotateWithout(QString) override { co_return std::vector<QString>{}; }
    QCoro::Task<VaultRevocationOutcome> recordRevocation(QString) override { co_return VaultRevocationOutcome{}; }
    QCoro::Task<void> abandonCreation() override { co_return; }
    QCoro::Task<void> removeLocalKeys() override { co_return; }
    QCoro::Task<void> removeLocalMaterial() override { co_return; }
    void stop() override { ++stops; }
};

class CountedDataSession final : public LifecycleDataSession {
public:
    int deactivations = 0;
    // Derived from the counter, so the session reports itself inactive from the first deactivation
    // on without a flag to keep in step.
    bool isActive() const override { return deactivations == 0; }
    void deactivate() override { ++deactivations; }
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }
};


TEST_F(AccountCoordinatorTest, TheVaultSessionIsHandedOutOnlyToTheSignedInAccount)
{
    auto vault = std::make_shared<CountedVaultSession>();
    service->vaultResult = vault;
    auto data = std::make_shared<CountedDataSession>();
    service->dataResult = data;

    // Without a service, as a guest: not authenticated, the service not asked.
    EXPECT_EQ(run(make(false).vaultSession())->error, CloudError::notAuthenticated());
    auto& c = make();
    EXPECT_EQ(run(c.vaultSession())->error, CloudError::notAuthenticated());
    EXPECT_EQ(run(c.dataSession())->error, CloudError::notAuthenticated());
    // The sum is 0 just when both counts are, so neither kind of session was requested from the
    // service for a guest.
    EXPECT_EQ(service->vaultStep.calls + service->dataStep.calls, 0);

    signIn();
    auto handed = run(c.vaultSession());
    ASSERT_TRUE(handed->value);
    // Compares the pointers: the caller gets the very object the service returned and not a
    // wrapper, so a later stop reaches the session that is in use.
    EXPECT_EQ(handed->value->get(), vault.get());
    EXPECT_EQ(run(c.dataSession())->value->get(), data.get());
    EXPECT_EQ(vault->stops, 0);

    // While a device update runs: not authenticated, the service not asked.
    service->updateStep.hold();
    auto update = start(c.updateDevice(QStringLiteral("device-2"), QStringLiteral("Laptop"), std::nullopt));
    ASSERT_TRUE(c.isAccountMutationInProgress());
    EXPECT_EQ(run(c.vaultSession())->error, CloudError::notAuthenticated());
    // The one call is the successful one above. During the update the request was turned away
    // before it reached the service.
    EXPECT_EQ(service->vaultStep.calls, 1);
    service->updateStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(update));

    // The service's own failure, unchanged.
    service->vaultStep.failNextWith(CloudError::reauthenticationRequired());
    EXPECT_EQ(run(c.vaultSession())->error, CloudError::reauthenticationRequired());
}

TEST_F(AccountCoordinatorTest, ASessionMadeWhileTheAccountChangedIsStoppedBeforeTheFailure)
{
    auto& c = make();
    signIn();
    auto vault = std::make_shared<CountedVaultSession>();
    service->vaultResult = vault;
    service->vaultStep.hold();
    auto late = start(c.vaultSession());
    ASSERT_TRUE(waitFor([&] { return service->vaultStep.waiting() == 1; }));
    // The service is already building the vault session for this account when the sign-out runs.
    // Nobody else has seen that session yet, so the coordinator is the one that has to stop it
    // when it arrives.
    run(c.signOut());
    service->vaultStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(late));
    EXPECT_EQ(late->error, CloudError::sessionChanged());
    EXPECT_EQ(vault->stops, 1) << "the session made for the old account never outlives the check";

    // A data session that arrives after the session was replaced by one of
    // another device is deactivated.
    signIn();
    auto data = std::make_shared<CountedDataSession>();
    service->dataResult = data;
    service->dataStep.hold();
    auto lateData = start(c.dataSession());
    ASSERT_TRUE(waitFor([&] { return service->dataStep.waiting() == 1; }));
    // A copy of the current session with just the device changed. The data session belongs to the
    // device it was made for, so this difference alone must be enough to turn it down.
    TarnwickAccountSession other = *c.session();
    other.deviceID = QStringLiteral("device-9");
    c.adoptSession(other);
    service->dataStep.releaseAll();
    ASSERT_TRUE(test::waitUntilDone(lateData));
    EXPECT_EQ(lateData->error, CloudError::sessionChanged());
    EXPECT_EQ(data->deactivations, 1);

    // An unavailable feature reaches the caller as it is.
    service->vaultStep.failNextWith(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys));
    auto refused = run(c.vaultSession());
    // Exceptions that are not a CloudError land in this field as an exception pointer. Rethrowing
    // it is how the test gets at the type, which shows that the coordinator did not convert the
    // failure into one of its own.
    ASSERT_TRUE(refused->other);
    EXPECT_THROW(std::rethrow_exception(refused->other), DesktopCloudFeatureUnavailable);
}
} // namespace
} // namespace tw
