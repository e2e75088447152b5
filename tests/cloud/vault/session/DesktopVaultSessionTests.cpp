// The vault session over this computer's real key manager, an in-memory key
// store and the in-memory vault service of the key manager's tests: the
// exclusive frame's rules as tables (busy, cancellation before and during
// the work, which failure of the readiness hook or the work stops the
// session and which only deactivates the data session), stop, the phases a
// refresh reads, and the operations' own checks.

#include "cloud/CloudError.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/LifecycleDataSession.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "foundation/Uuid.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/keymanager/KeyManagerTestKit.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::test::keymanager {
namespace {

// The account layer's readiness hook as the test plays it: counts its calls
// and runs `onCall` (which may throw) with the call's number.
struct HookScript {
    // Raised before onCall runs, so the callback sees 1 for the first call. In one passing frame
    // call 1 is the leading hook and call 2 the trailing one; the failure table picks its place by
    // these numbers.
    int calls = 0;
    std::function<void(int call)> onCall;
};

// The returned hook holds a share of the script, so a test can still change onCall or read the
// count after the session was built.
DesktopVaultSession::Hook hookOf(const std::shared_ptr<HookScript>& script)
{
    // The lambda is a coroutine, so an exception from onCall is kept in the task and surfaces
    // where the session awaits it, not at the call itself.
    return [script]() -> QCoro::Task<void> {
        ++script->calls;
        // An empty std::function would throw std::bad_function_call when called; without a script
        // the hook simply succeeds.
        if (script->onCall)
            script->onCall(script->calls);
        co_return;
    };
}

// A data session that records what the vault session asks of it.
class RecordingDataSession final : public LifecycleDataSession {
public:
    bool active = true;
    // Counts only full deactivations, while `drops` also counts them: after one deactivate() and
    // two dropRuntimeAttempts() the values are 1 and 3. Tests therefore compare `drops` with a
    // value read earlier.
    int deactivations = 0;
    int drops = 0;
    bool isActive() const override { return active; }
    void deactivate() override
    {
        ++deactivations;
        ++drops;
        active = false;
    }
    void dropRuntimeAttempts() override { ++drops; }
    // Already finished when it is returned, so a session that awaits the end of its data session
    // is not held up by this double.
    QCoro::Task<void> closed() override { co_return; }
};

// What an awaited call ended with: "ok", or the error's kind and case.
template <class T>
std::string outcomeOf(QCoro::Task<T>&& task)
{
    // Handlers are tried in order, so the general std::exception one has to stay last or it would
    // take errors that a handler above it names more exactly.
    try {
        tw::waitFor(std::move(task));
        return "ok";
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const DesktopCloudFeatureUnavailable& error) {
        // The number is the enum's underlying value, so expectations such as "unavailable.3" for
        // vaultKeys and "unavailable.4" for encryptedSync change when the enum is reordered.
        return "unavailable." + std::to_string(int(error.value()));
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& error) {
        // Errors without a handler of their own are told apart by their what() text, as in "other:
        // approvalNotYetGiven" and "other: localDataRemains".
        return std::string("other: ") + error.what();
    }
}

class VaultSessionTest : public KeyManagerTest {
protected:
    // Members are initialized in the order of their declaration. The session is built from the
    // device and the hook, so it has to stay below both.
    Device a = device("device-a");
    std::shared_ptr<HookScript> hook = std::make_shared<HookScript>();
    std::shared_ptr<DesktopVaultSession> session = sessionOf(a);

    // Moves the key manager out of the device, so a second session for the same device needs a
    // restart() of that device first. The sessions built here share the fixture's hook, and
    // hook->calls counts the calls of them all.
    std::shared_ptr<DesktopVaultSession> sessionOf(Device& d)
    {
        return std::make_shared<DesktopVaultSession>(d.session, d.store, d.control,
                                                     std::shared_ptr<VaultKeyManager>(std::move(d.manager)),
                                                     hookOf(hook));
    }
    // Creates the vault through the session and confirms the kit it read.
    void createThroughSession()
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The kit has to be
        // read between the two calls, because a confirmation without it ends as recoveryNotSaved.
        ASSERT_EQ(outcomeOf(session->createVault()), "ok");
        ASSERT_TRUE(tw::waitFor(session->pendingRecoveryKit()));
        ASSERT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "ok");
    }
    // Runs a whole refresh through the exclusive frame, so it calls the hook and may ask the
    // service. On a busy or stopped session it throws instead of giving a phase.
    DesktopVaultPhase phase() { return tw::waitFor(session->refresh()).phase; }
    // `member` opens `other`'s request, `other` shows its code, `member`
    // takes its value: the code the user then types.
    static QString settleCode(DesktopVaultSession& member, DesktopVaultSession& other, const VaultUnlockRequest& request)
    {
        // The member has to open the request twice. The first call returns false because the other
        // side has not shown its code yet; the refresh of the other session does that, and the
        // second call then returns true. EXPECT is used because ASSERT cannot stand in a function
        // that returns a value.
        EXPECT_FALSE(tw::waitFor(member.openRequest(request)));
        const std::optional<QString> code = tw::waitFor(other.refresh()).requestCode;
        EXPECT_TRUE(tw::waitFor(member.openRequest(request)));
        // A missing code becomes an empty string, so the caller's next step fails with a plain
        // mismatch instead of an exception from an empty optional.
        return code.value_or(QString());
    }
};

// Every operation of the window, for the tables below.
struct Operation {
    const char* name;
    // Starts the operation and hands back its task with the value stripped, so operations of
    // different result types fit one table.
    std::function<QCoro::Task<void>(DesktopVaultSession&)> run;
};

// Takes the task by value, which moves it into this coroutine's frame and keeps it alive until it
// has finished. An exception passes through unchanged.
QCoro::Task<void> asVoid(QCoro::Task<DesktopVaultSnapshot> task)
{
    (void)co_await task;
}

QCoro::Task<void> asVoid(QCoro::Task<std::optional<VaultRecoveryKit>> task)
{
    (void)co_await task;
}

// Eleven entries, of which pendingRecoveryKit is the one that drops no runtime attempts. Two tests
// walk the list and expect ten drops, so a new entry means changing that number in both.
std::vector<Operation> everyOperation()
{
    // The arguments are mere fillers: both tests that use the list expect the frame to refuse
    // before an argument could matter.
    return {
        {"refresh", [](DesktopVaultSession& s) { return asVoid(s.refresh()); }},
        {"createVault", [](DesktopVaultSession& s) { return s.createVault(); }},
        {"pendingRecoveryKit", [](DesktopVaultSession& s) { return asVoid(s.pendingRecoveryKit()); }},
        {"confirmRecoveryBackup", [](DesktopVaultSession& s) { return s.confirmRecoveryBackup(true); }},
        {"requestUnlock", [](DesktopVaultSession& s) { return s.requestUnlock(); }},
        {"completeUnlock", [](DesktopVaultSession& s) { return s.completeUnlock(QStringLiteral("0")); }},
        {"continueRecovery", [](DesktopVaultSession& s) { return s.continueRecovery(); }},
        {"rotate", [](DesktopVaultSession& s) { return s.rotate({}); }},
        {"abandonCreation", [](DesktopVaultSession& s) { return s.abandonCreation(); }},
        {"removeLocalKeys", [](DesktopVaultSession& s) { return s.removeLocalKeys(); }},
        {"removeLocalMaterial", [](DesktopVaultSession& s) { return s.removeLocalMaterial(); }},
    };
}

TEST_F(VaultSessionTest, ASecondOperationWhileOneRunsFailsAtOnceAndNothingQueues)
{
    auto data = std::make_shared<RecordingDataSession>();
    session->adoptDataSession(data);
    // Set before the refresh starts, because a QCoro task runs at once up to its first suspension
    // and could otherwise be past the service call already.
    a.control->hold("currentState");
    QCoro::Task<DesktopVaultSnapshot> running = session->refresh();
    ASSERT_TRUE(test::waitUntil([&] { return a.control->held(); }));
    // Both counts are read once the held call has arrived, so the running refresh's own service
    // call and its own drop are already in them and do not blur the differences below.
    const int callsBefore = a.control->totalCalls();
    const int dropsBefore = data->drops;
    // An operation that queued behind the held refresh would never finish here, since the release
    // comes only after the loop.
    for (const Operation& op : everyOperation())
        EXPECT_EQ(outcomeOf(op.run(*session)), "VaultKeyError.operationInProgress") << op.name;
    EXPECT_EQ(a.control->totalCalls(), callsBefore) << "neither the service nor the key manager was asked";
    // Eleven operations less the kit read give ten, although each of them was refused.
    EXPECT_EQ(data->drops, dropsBefore + 10) << "the runtime attempts were dropped before each refusal, the kit read aside";
    EXPECT_TRUE(session->isBusy());
    EXPECT_FALSE(session->manager()->isStopped()) << "the refused removal did not reach the key manager";
    a.control->release();
    // The refused operations, removals among them, have not disturbed the one that held the frame:
    // it still delivers its phase.
    EXPECT_EQ(tw::waitFor(std::move(running)).phase, DesktopVaultPhase::notCreated);
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(session->isActive());
}

TEST_F(VaultSessionTest, CancellationBeforeTheFrameAndWhileItsWorkRuns)
{
    std::stop_source cancelled;
    cancelled.request_stop();
    DesktopVaultSession::Work<int> never = [](std::stop_token) -> QCoro::Task<int> {
        ADD_FAILURE() << "the work ran";
        co_return 0;
    };
    // The second argument is the extra hook, empty here; the third is the caller's stop token.
    // With the stop already requested, not even the leading hook may run.
    EXPECT_EQ(outcomeOf(session->performExclusive<int>(never, {}, cancelled.get_token())), "cancelled");
    EXPECT_EQ(hook->calls, 0) << "nothing ran";
    EXPECT_FALSE(session->isBusy());

    std::stop_source later;
    // Holds the work at a known point, so the stop request falls surely between its start and its
    // end.
    auto gate = Completion<void>::make();
    DesktopVaultSession::Work<int> held = [gate](std::stop_token) -> QCoro::Task<int> {
        Completion<void>::Awaiter waiting{gate};
        co_await waiting;
        co_return 7;
    };
    QCoro::Task<int> running = session->performExclusive<int>(held, {}, later.get_token());
    // Asserted without any waiting: the frame has to be taken by the time performExclusive hands
    // back its task, or a second caller could slip in.
    ASSERT_TRUE(session->isBusy());
    // The stop has to come before the gate opens. The work then still returns 7, but the frame
    // finds the token stopped and reports a cancellation instead of the value.
    later.request_stop();
    gate->finish();
    EXPECT_EQ(outcomeOf(std::move(running)), "cancelled") << "the work's result is discarded";
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(session->isActive());
    // The one call is the leading hook. Cancelling is the caller's choice and not a failure of the
    // account, so the session stays active.
    EXPECT_EQ(hook->calls, 1) << "the trailing hook is not reached";
}

// Which failure of a hook (or of the work) stops the session, which only
// deactivates its data session, and which leaves both running.
TEST_F(VaultSessionTest, FailuresStopDeactivateOrLeaveTheSessionRunning)
{
    // The effects rank by reach: `running` leaves both sessions active, `dataDeactivated` ends
    // only the data session, and `stopped` ends the vault session and its data session together.
    enum class Effect { running, stopped, dataDeactivated };
    struct Case {
        const char* name;
        std::function<void()> fail;
        Effect effect;
        std::string outcome;
    };
    using Feature = DesktopCloudFeatureUnavailable::Case;
    // The kind of error decides, not how grave it sounds: notAuthenticated stops the session,
    // while a bare HTTP 401 leaves it running. The outcome column shows that the caller gets the
    // very error that was thrown, whatever the session did about it.
    const Case cases[] = {
        {"vault keys unavailable", [] { throw DesktopCloudFeatureUnavailable(Feature::vaultKeys); }, Effect::stopped,
         "unavailable.3"},
        {"encrypted sync unavailable", [] { throw DesktopCloudFeatureUnavailable(Feature::encryptedSync); },
         Effect::dataDeactivated, "unavailable.4"},
        {"not authenticated", [] { throw CloudError::notAuthenticated(); }, Effect::stopped,
         "CloudError.notAuthenticated"},
        {"session changed", [] { throw CloudError::sessionChanged(); }, Effect::stopped, "CloudError.sessionChanged"},
        {"reauthentication required", [] { throw CloudError::reauthenticationRequired(); }, Effect::stopped,
         "CloudError.reauthenticationRequired"},
        {"HTTP 401", [] { throw CloudError::httpStatus(401); }, Effect::running, "CloudError.httpStatus(401)"},
        {"operation in progress on the account", [] { throw CloudError::operationInProgress(); }, Effect::running,
         "CloudError.operationInProgress"},
        {"a key error", [] { throw VaultKeyError::locked(); }, Effect::running, "VaultKeyError.locked"},
    };
    // Where the failure happens: the leading hook, the work, the trailing
    // hook (after the work succeeded: its result is discarded).
    for (const char* where : {"leading hook", "work", "trailing hook"}) {
        // Three places times eight errors make 24 rounds, each with a session, data session and
        // script of its own, so a stop in one round cannot reach the next.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(where) + ": " + c.name);
            // The first eight characters of the case name are enough to keep the device IDs within
            // the table apart.
            Device d = device(QStringLiteral("device-") + QString::fromLatin1(c.name).left(8));
            // A script of its own starts counting at 0, which the tests for call 1 and call 2
            // below rely on; the fixture's hook may have been called before.
            auto script = std::make_shared<HookScript>();
            auto s = std::make_shared<DesktopVaultSession>(d.session, d.store, d.control,
                                                           std::shared_ptr<VaultKeyManager>(std::move(d.manager)),
                                                           hookOf(script));
            auto data = std::make_shared<RecordingDataSession>();
            s->adoptDataSession(data);
            const std::string place = where;
            if (place == "leading hook")
                script->onCall = [&](int call) { if (call == 1) c.fail(); };
            // The second call comes only after the work succeeded, so this places the failure
            // behind a finished result.
            if (place == "trailing hook")
                script->onCall = [&](int call) { if (call == 2) c.fail(); };
            bool workRan = false;
            DesktopVaultSession::Work<int> work = [&](std::stop_token) -> QCoro::Task<int> {
                workRan = true;
                if (place == "work")
                    c.fail();
                co_return 1;
            };
            EXPECT_EQ(outcomeOf(s->performExclusive<int>(work)), c.outcome);
            // A failing leading hook keeps the work from starting. In the other two places it did
            // run, even though its result never reaches the caller.
            EXPECT_EQ(workRan, place != "leading hook");
            EXPECT_FALSE(s->isBusy());
            EXPECT_EQ(s->isActive(), c.effect != Effect::stopped);
            // Both `stopped` and `dataDeactivated` leave the data session inactive, so only
            // `running` expects it to be active; the check above tells the first two apart.
            EXPECT_EQ(data->active, c.effect == Effect::running);
            if (c.effect == Effect::stopped) {
                // stop() does not wait for the key manager, so its state is read only after the
                // session says that stopping has finished.
                tw::waitFor(s->waitUntilStopped());
                EXPECT_TRUE(s->manager()->isStopped());
                // Whatever error stopped the session, later calls end as sessionChanged: after the
                // vaultKeys failure, for example, the first outcome is "unavailable.3" and this
                // one is not.
                EXPECT_EQ(outcomeOf(s->performExclusive<int>(work)), "CloudError.sessionChanged");
            } else {
                EXPECT_FALSE(s->manager()->isStopped());
                script->onCall = nullptr;
                // A new work is needed because `work` would throw again in the rounds where the
                // work itself is the place of failure.
                DesktopVaultSession::Work<int> fine = [](std::stop_token) -> QCoro::Task<int> { co_return 2; };
                EXPECT_EQ(tw::waitFor(s->performExclusive<int>(fine)), 2) << "later operations still run";
            }
        }
    }
}

TEST_F(VaultSessionTest, AnExtraHookRunsAfterEachAuthorizationAndItsFailureTakesTheSameExit)
{
    std::vector<std::string> order;
    hook->onCall = [&](int) { order.push_back("authorize"); };
    int extraCalls = 0;
    DesktopVaultSession::Hook extra = [&]() -> QCoro::Task<void> {
        // Recorded before the throw, so the failing second call still shows in the order.
        order.push_back("extra");
        // The second extra call belongs to the trailing half of the frame, after the work has
        // returned 1. The failure discards that result.
        if (++extraCalls == 2)
            throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
        co_return;
    };
    auto data = std::make_shared<RecordingDataSession>();
    session->adoptDataSession(data);
    DesktopVaultSession::Work<int> work = [&](std::stop_token) -> QCoro::Task<int> {
        order.push_back("work");
        co_return 1;
    };
    EXPECT_EQ(outcomeOf(session->performExclusive<int>(work, extra)), "unavailable.4");
    // The extra hook follows the authorization on both sides of the work, so it never runs for an
    // account that was just refused.
    EXPECT_EQ(order, (std::vector<std::string>{"authorize", "extra", "work", "authorize", "extra"}));
    // The same exit as in the failure table: encryptedSync ends the data session and leaves the
    // vault session active.
    EXPECT_FALSE(data->active);
    EXPECT_TRUE(session->isActive());
}

TEST_F(VaultSessionTest, AStopWhileTheWorkWaitsEndsItAsSessionChangedAndStopsTheKeyManager)
{
    auto data = std::make_shared<RecordingDataSession>();
    session->adoptDataSession(data);
    a.control->hold("currentState");
    QCoro::Task<DesktopVaultSnapshot> running = session->refresh();
    ASSERT_TRUE(test::waitUntil([&] { return a.control->held(); }));
    // Takes effect at once: the session is inactive and the data session deactivated while the
    // service call is still held, so no one has to wait for the network.
    session->stop();
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(data->deactivations, 1);
    a.control->release();
    // The held call is answered normally after the release, yet the refresh must not hand out a
    // phase read for a stopped session.
    EXPECT_EQ(outcomeOf(std::move(running)), "CloudError.sessionChanged");
    EXPECT_FALSE(session->isBusy());
    tw::waitFor(session->waitUntilStopped());
    EXPECT_TRUE(session->manager()->isStopped());
    EXPECT_EQ(hook->calls, 1) << "the trailing hook is not asked after a stop";

    session->stop();
    EXPECT_EQ(data->deactivations, 1) << "a second stop does nothing";

    // Every operation now fails at the frame; the runtime attempts are
    // still dropped first (the kit read has no such step).
    const int drops = data->drops;
    for (const Operation& op : everyOperation())
        EXPECT_EQ(outcomeOf(op.run(*session)), "CloudError.sessionChanged") << op.name;
    // Ten again, as in the busy case: the drop comes before the frame decides, whatever its reason
    // for refusing.
    EXPECT_EQ(data->drops, drops + 10);
    // Asked on its own because the scope read is not in the list of operations.
    EXPECT_EQ(outcomeOf(session->unlockedScope()), "CloudError.sessionChanged");
}

TEST_F(VaultSessionTest, RefreshReadsThePhaseFromTheStoredKeysAndTheService)
{
    EXPECT_EQ(phase(), DesktopVaultPhase::notCreated);

    ASSERT_EQ(outcomeOf(session->createVault()), "ok");
    // Creating leaves the keys stored with a pending creation. The phase stays here until the kit
    // has been read and its backup confirmed.
    EXPECT_EQ(phase(), DesktopVaultPhase::creationBackup);
    EXPECT_EQ(outcomeOf(session->unlockedScope()), "VaultKeyError.locked") << "a pending creation is not unlocked";
    ASSERT_TRUE(tw::waitFor(session->pendingRecoveryKit()));
    ASSERT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "ok");
    const DesktopVaultSnapshot unlocked = tw::waitFor(session->refresh());
    EXPECT_EQ(unlocked.phase, DesktopVaultPhase::unlocked);
    EXPECT_TRUE(unlocked.requests.empty());
    // The expected ID is lowercased, so the scope carries the account ID in lower case even if the
    // account layer writes it otherwise.
    EXPECT_EQ(tw::waitFor(session->unlockedScope()).accountID, accountID().toLower());

    // A second device of the account: locked, then waiting with its request.
    Device b = device("device-b");
    auto other = sessionOf(b);
    // Locked and not notCreated: the account's vault exists by now, but this device holds no keys
    // for it.
    EXPECT_EQ(tw::waitFor(other->refresh()).phase, DesktopVaultPhase::locked);
    ASSERT_EQ(outcomeOf(other->requestUnlock()), "ok");
    const DesktopVaultSnapshot waiting = tw::waitFor(other->refresh());
    EXPECT_EQ(waiting.phase, DesktopVaultPhase::pendingUnlock);
    ASSERT_TRUE(waiting.request);
    // The device's own request comes in `request`; the list `requests` is what a member would
    // decide on and stays empty here.
    EXPECT_TRUE(waiting.requests.empty());
    EXPECT_EQ(tw::waitFor(session->refresh()).phase, DesktopVaultPhase::unlocked);
}

// The service lists the same request twice: the window gets it once, in its
// first place; a different request stays.
TEST_F(VaultSessionTest, ARequestTheServiceListsTwiceIsListedOnce)
{
    createThroughSession();
    const VaultScope scope = tw::waitFor(session->unlockedScope());
    Device b = device("device-b");
    Device c = device("device-c");
    // Asks the key manager directly. That works because no session was built for these two
    // devices, so they still own their managers.
    const VaultUnlockRequest fromB = tw::waitFor(b.keys().requestUnlock(scope));
    const VaultUnlockRequest fromC = tw::waitFor(c.keys().requestUnlock(scope));
    // Replaces what the service lists, with the repeat placed last: the order B, C, B must become
    // B, C.
    a.control->listedRequests = {fromB, fromC, fromB};
    const DesktopVaultSnapshot listed = tw::waitFor(session->refresh());
    ASSERT_EQ(listed.phase, DesktopVaultPhase::unlocked);
    EXPECT_EQ(listed.requests, (std::vector<VaultUnlockRequest>{fromB, fromC}));
}

TEST_F(VaultSessionTest, KeysOfAnotherAccountOrAVaultOfAnotherSubjectAreScopeChanged)
{
    // Keys stored under this identity whose account ID is another.
    VaultLocalKeys foreign = VaultLocalKeys::fresh(
        VaultScope::validated(a.session.issuer, a.session.subject, QStringLiteral("11111111-2222-4333-8444-555555555555"),
                              QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666")),
        a.session.deviceID);
    // Written straight into the store, past the session. Issuer, subject and device match the
    // signed-in identity, so the account ID is the part that has to give the keys away.
    a.store->put(std::move(foreign));
    EXPECT_EQ(outcomeOf(session->refresh()), "VaultKeyError.scopeChanged");
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "VaultKeyError.scopeChanged");
    EXPECT_EQ(outcomeOf(session->unlockedScope()), "VaultKeyError.scopeChanged");
    EXPECT_TRUE(session->isActive()) << "a key error leaves the session running";
}

TEST_F(VaultSessionTest, ConfirmationFollowsTheStoredPendingOperation)
{
    // Without stored keys there is no pending operation to confirm, and the session reports that
    // as locked, not as a missing backup.
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "VaultKeyError.locked") << "no keys";
    EXPECT_EQ(outcomeOf(session->abandonCreation()), "VaultKeyError.locked") << "nothing to abandon";

    // Another device waiting for its unlock has keys but nothing to confirm.
    createThroughSession();
    Device b = device("device-b");
    auto other = sessionOf(b);
    ASSERT_EQ(outcomeOf(other->requestUnlock()), "ok");
    // The stored pending operation is an unlock here, so confirming must look at its kind and not
    // just at whether one exists.
    EXPECT_EQ(outcomeOf(other->confirmRecoveryBackup(true)), "VaultKeyError.locked");
}

// The kit of a pending creation after the program restarted: the new key
// manager has it from the stored keys, and its confirmation needs the kit
// to have been handed to the window in this run.
TEST_F(VaultSessionTest, AKitMustBeShownInThisRunBeforeItsBackupIsConfirmed)
{
    ASSERT_EQ(outcomeOf(session->createVault()), "ok");
    const std::optional<VaultRecoveryKit> shown = tw::waitFor(session->pendingRecoveryKit());
    ASSERT_TRUE(shown);
    session->stop();
    tw::waitFor(session->waitUntilStopped());

    // Gives the device a new key manager over the same store, as the old one went into the stopped
    // session. Without it the next session would be built on an empty pointer.
    a.restart(clock);
    session = sessionOf(a);
    EXPECT_EQ(phase(), DesktopVaultPhase::creationBackup);
    // The kit was read before the restart, but that is not remembered with the keys, so the new
    // run starts as not shown.
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "VaultKeyError.recoveryNotSaved")
        << "this run has not shown the kit";
    const std::optional<VaultRecoveryKit> again = tw::waitFor(session->pendingRecoveryKit());
    ASSERT_TRUE(again) << "the stored kit comes back after the restart";
    // Package and code have to be the same as before the restart, or a copy the user saved in the
    // first run would be useless.
    EXPECT_EQ(again->package(), shown->package());
    EXPECT_EQ(again->secret().code(), shown->secret().code());
    // Having been shown is not enough: the user's "not saved" is refused too. It leaves the
    // pending creation in place, since the next call still confirms it.
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(false)), "VaultKeyError.recoveryNotSaved");
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "ok");
    EXPECT_EQ(phase(), DesktopVaultPhase::unlocked);
}

TEST_F(VaultSessionTest, ARemovalStopsTheSessionAndAFailedOneCanBeRetriedWithANewSession)
{
    createThroughSession();
    a.store->failRemoves = true;
    // The failure comes from the work, after the key manager was stopped for the removal, so
    // unlike a refusal by the hook it costs the session.
    EXPECT_EQ(outcomeOf(session->removeLocalKeys()), "VaultKeyError.storageUnavailable");
    EXPECT_FALSE(session->isActive()) << "no active session is left with a stopped key manager";
    tw::waitFor(session->waitUntilStopped());
    EXPECT_TRUE(session->manager()->isStopped());
    EXPECT_TRUE(a.store->stored("device-a")) << "the keys are still stored";

    a.store->failRemoves = false;
    a.restart(clock);
    // The stopped session cannot try again. The retry needs a restarted device and a new session,
    // which still finds the stored keys.
    session = sessionOf(a);
    EXPECT_EQ(outcomeOf(session->removeLocalKeys()), "ok");
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(a.store->stored("device-a"));

    // Removal with nothing stored succeeds too, and stops the session.
    a.restart(clock);
    session = sessionOf(a);
    EXPECT_EQ(outcomeOf(session->removeLocalKeys()), "ok");
    EXPECT_FALSE(session->isActive());
}

// The removal of all this computer keeps of the vault: the data session is
// ended first, the replica's files go, the keys last, so that a removal
// whose keys stayed can be tried again by a new session and finds them.
// An excluded computer reads how many of its edits never went up, from its
// replica (none without one), so that the removal can name them.
TEST_F(VaultSessionTest, AnExcludedComputerCountsTheEditsItsReplicaNeverSent)
{
    createThroughSession();
    QTemporaryDir replicas;
    ASSERT_TRUE(replicas.isValid());
    session->setReplicaDirectory(replicas.path());
    ASSERT_EQ(phase(), DesktopVaultPhase::unlocked);
    const VaultScope scope = tw::waitFor(session->unlockedScope());
    // Read while the session is still unlocked; each edit below gets its own duplicate of this
    // key.
    const VaultRootKey root = session->manager()->rootKey(1);
    // The service swaps this computer's wrapping key: it is excluded.
    vault->member("device-a")->wrappingPublicKey = VaultDeviceWrappingKey::generate().publicKeyData();
    DesktopVaultSnapshot excluded = tw::waitFor(session->refresh());
    ASSERT_EQ(excluded.phase, DesktopVaultPhase::excluded);
    EXPECT_EQ(excluded.unsentEdits, std::int64_t(0)) << "no replica here";

    // Two edits made here that never went up.
    {
        auto lease = std::make_shared<CloudReplicaLease>(scope);
        const std::shared_ptr<CloudReplicaActor> replica =
            tw::waitFor(CloudReplicaActor::open(scope, replicas.path(), lease));
        // Shared, so that the function passed to the replica can be copied without copying the
        // edits.
        auto edits = std::make_shared<std::vector<CloudLocalEdit>>();
        // Each edit gets a UUID of its own, so the second is another record and does not replace
        // the first: the expected count is 2.
        for (const char* language : {"en", "de"})
            edits->push_back(CloudLocalEdit::put(
                VaultPayload(VaultPreferencesPayload{uuidText(makeUuid()).toStdString(), language, "dark", std::nullopt,
                                                     std::nullopt}),
                root.duplicate()));
        auto save = [edits](SQLiteCloudReplicaStore& store) {
            for (const CloudLocalEdit& edit : *edits)
                store.apply(edit);
        };
        tw::waitFor(replica->run(std::move(save)));
        // Closed before the next refresh, which has to read the count from the same directory.
        tw::waitFor(replica->close());
    }
    excluded = tw::waitFor(session->refresh());
    ASSERT_EQ(excluded.phase, DesktopVaultPhase::excluded);
    EXPECT_EQ(excluded.unsentEdits, std::int64_t(2));
}

TEST_F(VaultSessionTest, TheMaterialRemovalEndsTheReplicaTakesItsFilesAndTheKeysLast)
{
    createThroughSession();
    auto data = std::make_shared<RecordingDataSession>();
    session->adoptDataSession(data);
    QTemporaryDir replicas;
    ASSERT_TRUE(replicas.isValid());
    session->setReplicaDirectory(replicas.path());
    const VaultScope scope = tw::waitFor(session->unlockedScope());
    // Built from the same two helpers of the replica code, base path first and then the folder of
    // the scope, so the test looks where the removal deletes.
    const QString folder =
        QDir(SQLiteReplicaFiles::normalizedBasePath(replicas.path())).filePath(SQLiteReplicaFiles::directoryName(scope));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath(QStringLiteral("replica.sqlite")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A neighbour in the same base directory shows that the removal takes the folder of its scope
    // and not the whole directory.
    const QString other = QDir(replicas.path()).filePath(QStringLiteral("other-scope"));
    ASSERT_TRUE(QDir().mkpath(other));

    // Failing only the last step makes the order visible: the folder is gone while the keys are
    // still stored. Keys removed first would leave a retry without the scope that names the
    // folder.
    a.store->failRemoves = true;
    // A partly done removal has an error of its own; a plain key removal reports the same store
    // failure as storageUnavailable.
    EXPECT_EQ(outcomeOf(session->removeLocalMaterial()), "other: localDataRemains");
    EXPECT_FALSE(data->active) << "the data session ended";
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(QFileInfo::exists(folder)) << "the replica went before the keys";
    EXPECT_TRUE(a.store->stored("device-a")) << "the keys are still stored";

    a.store->failRemoves = false;
    a.restart(clock);
    session = sessionOf(a);
    // A new session does not know the directory, so it has to be set again before the retry.
    session->setReplicaDirectory(replicas.path());
    // The replica's folder is already gone from the first attempt, and its absence must not make
    // the retry fail.
    EXPECT_EQ(outcomeOf(session->removeLocalMaterial()), "ok");
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(a.store->stored("device-a"));
    EXPECT_TRUE(QFileInfo::exists(other)) << "another scope's replica stays";
}

TEST_F(VaultSessionTest, ARemovalRefusedByTheFrameLeavesTheSessionAndTheKeys)
{
    createThroughSession();
    // Set after the vault was created, as the hook would otherwise refuse the creation too. Here
    // the leading hook fails, so the removal never starts and, unlike a store failure in the work,
    // leaves everything in place.
    hook->onCall = [](int) { throw CloudError::httpStatus(503); };
    EXPECT_EQ(outcomeOf(session->removeLocalKeys()), "CloudError.httpStatus(503)");
    EXPECT_TRUE(session->isActive());
    EXPECT_FALSE(session->manager()->isStopped());
    EXPECT_TRUE(a.store->stored("device-a"));
}

TEST_F(VaultSessionTest, ARotationStartsWheneverTheUserAsksButNotDuringAMigration)
{
    createThroughSession();
    const int before = a.control->calls("proposeEpoch");
    // Changes the state as the service reports it. A starting epoch below the current key epoch
    // marks a migration, in which the session refuses to rotate before anything is prepared.
    a.control->shapeState = [](VaultControlState& state) {
        state.rotationRequired = true;
        state.rotationFromEpoch = state.keyEpoch - 1;
    };
    EXPECT_EQ(outcomeOf(session->rotate({})), "VaultKeyError.checkpointRejected") << "a migration";
    EXPECT_FALSE(a.store->stored("device-a")->pending) << "the key manager was not asked";
    EXPECT_EQ(a.control->calls("proposeEpoch"), before);

    // Nothing demanded: the user's rotation is prepared all the same.
    a.control->shapeState = nullptr;
    EXPECT_EQ(outcomeOf(session->rotate({})), "ok");
    // The rotation stays pending after rotate() succeeds, because its new kit is not confirmed
    // yet.
    EXPECT_EQ(a.store->stored("device-a")->pending->kind(), VaultPendingOperation::Case::rotation);
}

TEST_F(VaultSessionTest, ADemandedRotationReadsByItsStartingEpochAndEndsWithItsKitConfirmed)
{
    createThroughSession();
    struct Case {
        std::int64_t fromOffset; // rotationFromEpoch - keyEpoch
        DesktopVaultPhase phase;
    };
    // At key epoch 1, for example, offset 0 reports a start at 1, the current epoch, and reads as
    // a rotation; offset -1 reports 0 and reads as a migration.
    for (const Case c : {Case{0, DesktopVaultPhase::rotationRequired}, Case{-1, DesktopVaultPhase::migrationRequired}}) {
        // Captures the case by value, because the function stays installed after this round of the
        // loop has ended.
        a.control->shapeState = [c](VaultControlState& state) {
            state.rotationRequired = true;
            state.rotationFromEpoch = state.keyEpoch + c.fromOffset;
        };
        EXPECT_EQ(phase(), c.phase) << c.fromOffset;
    }

    // The vault demands the rotation from its current epoch.
    vault->requireRotation();
    // Without this the last case would still report the epoch one lower, and the vault's real
    // demand would read as a migration.
    a.control->shapeState = nullptr;
    EXPECT_EQ(phase(), DesktopVaultPhase::rotationRequired);
    ASSERT_EQ(outcomeOf(session->rotate({})), "ok");
    EXPECT_EQ(phase(), DesktopVaultPhase::rotationBackup);
    // The kit shown when the vault was created does not count: a rotation makes a new one, which
    // has to be read itself.
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "VaultKeyError.recoveryNotSaved")
        << "the new kit was not shown yet";
    ASSERT_TRUE(tw::waitFor(session->pendingRecoveryKit()));
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "ok");
    EXPECT_FALSE(a.store->stored("device-a")->pending) << "the rotation's finishing call ran";
}

TEST_F(VaultSessionTest, ARotationWhoseConfirmedKitWasDroppedSaysSo)
{
    createThroughSession();
    vault->requireRotation();
    ASSERT_EQ(outcomeOf(session->rotate({})), "ok");
    ASSERT_TRUE(tw::waitFor(session->pendingRecoveryKit()));
    // The vault moved on meanwhile: the plan can no longer be proposed.
    ++vault->state->version;
    // The confirmation is what sends the prepared plan on, and the plan was made for the earlier
    // version. Reporting success would leave the user trusting the new kit.
    EXPECT_EQ(outcomeOf(session->confirmRecoveryBackup(true)), "VaultKeyError.rotationDiscarded")
        << "the caller learns that the kit just confirmed opens nothing";
    EXPECT_TRUE(session->isActive());
    // The dead plan is dropped from the store as well, so the next rotation starts from nothing.
    EXPECT_FALSE(a.store->stored("device-a")->pending);
}

TEST_F(VaultSessionTest, OperationsCheckBeforeTheyAskTheKeyManager)
{
    // No keys and no vault: an unlock request is refused before the key
    // manager asks the service for one.
    EXPECT_EQ(outcomeOf(session->requestUnlock()), "VaultKeyError.locked");
    EXPECT_EQ(a.control->calls("requestUnlock"), 0);

    // Every creation draws a vault ID of its own.
    ASSERT_EQ(outcomeOf(session->createVault()), "ok");
    // Kept to compare with the second creation: an abandoned vault's ID must not come back.
    const QString firstVault = a.store->stored("device-a")->scope.vaultID;
    ASSERT_EQ(outcomeOf(session->abandonCreation()), "ok");
    EXPECT_FALSE(a.store->stored("device-a")) << "the abandoned creation's keys are gone";
    EXPECT_EQ(phase(), DesktopVaultPhase::notCreated);
    ASSERT_EQ(outcomeOf(session->createVault()), "ok");
    EXPECT_NE(a.store->stored("device-a")->scope.vaultID, firstVault);

    // Keys without anything pending and without an anchor read as locked
    // without a word to the service.
    Device b = device("device-b");
    // Fresh keys have neither a pending operation nor an anchor. The restart below makes the key
    // manager load them, since they were put into the store behind its back.
    b.store->put(VaultLocalKeys::fresh(vaultScope(), QStringLiteral("device-b")));
    b.restart(clock);
    auto other = sessionOf(b);
    const int calls = b.control->totalCalls();
    EXPECT_EQ(tw::waitFor(other->refresh()).phase, DesktopVaultPhase::locked);
    // An unchanged total shows that the phase was settled from the stored keys alone.
    EXPECT_EQ(b.control->totalCalls(), calls);
}

TEST_F(VaultSessionTest, ADataSessionFoundInactiveInsideTheFrameStopsTheVaultSession)
{
    auto data = std::make_shared<RecordingDataSession>();
    session->adoptDataSession(data);
    // Deactivated while the leading hook runs.
    hook->onCall = [&](int call) {
        // The data session is still active when the operation starts, so a check made only before
        // the frame would pass and let the work run.
        if (call == 1)
            data->deactivate();
    };
    // Runs inside the frame, after the leading hook and before the work. Its sessionChanged takes
    // the usual exit, which is why the vault session stops too.
    std::function<void()> checkDataSession = [&] {
        if (!data->isActive())
            throw CloudError::sessionChanged();
    };
    DesktopVaultSession::Work<int> work = [](std::stop_token) -> QCoro::Task<int> {
        ADD_FAILURE() << "the work ran";
        co_return 0;
    };
    EXPECT_EQ(outcomeOf(session->performDataOperation<int>(work, {}, checkDataSession)), "CloudError.sessionChanged");
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(session->isBusy());
}

TEST_F(VaultSessionTest, AKitOfAnotherAccountIsRefusedBeforeTheKeyManager)
{
    createThroughSession();
    VaultRootKey root(1);
    // Issuer and account ID match the signed-in account, so comparing the account ID alone would
    // let this kit through; the subject has to be compared as well.
    const VaultScope elsewhere = VaultScope::validated(a.session.issuer, QStringLiteral("user-2"), accountID(),
                                                       QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666"));
    VaultRecoveryKit kit = VaultRecovery::makeKit(root, elsewhere, 1);
    const int calls = a.control->totalCalls();
    EXPECT_EQ(outcomeOf(session->recover(std::move(kit))), "VaultKeyError.scopeChanged");
    EXPECT_EQ(a.control->totalCalls(), calls);
}

TEST_F(VaultSessionTest, AStopWhileTheKeyPackageIsFetchedKeepsTheKeyManagerOut)
{
    createThroughSession();
    Device b = device("device-b");
    auto other = sessionOf(b);
    ASSERT_EQ(outcomeOf(other->requestUnlock()), "ok");
    const VaultUnlockRequest request = *tw::waitFor(other->refresh()).request;
    const QString code = settleCode(*session, *other, request);
    // With the approval given the unlock could succeed, so only the stop can be what prevents it
    // below.
    ASSERT_EQ(outcomeOf(session->approve(request, code)), "ok");

    // Held at the fetch of the key package, the last moment at which the session can still keep
    // the key manager from completing.
    b.control->hold("keyPackage");
    QCoro::Task<void> completing = other->completeUnlock(code);
    ASSERT_TRUE(test::waitUntil([&] { return b.control->held(); }));
    other->stop();
    b.control->release();
    EXPECT_EQ(outcomeOf(std::move(completing)), "CloudError.sessionChanged");
    // The pending unlock is still stored, so a later session can complete it with the same
    // approval.
    EXPECT_EQ(b.store->stored("device-b")->pending->kind(), VaultPendingOperation::Case::unlock)
        << "the unlock was not completed";
}

TEST_F(VaultSessionTest, AnUnlockCompletesWithTheApprovalOfAMember)
{
    createThroughSession();
    Device b = device("device-b");
    auto other = sessionOf(b);
    ASSERT_EQ(outcomeOf(other->requestUnlock()), "ok");
    const VaultUnlockRequest request = *tw::waitFor(other->refresh()).request;
    const QString code = settleCode(*session, *other, request);
    // Asking too early must not use up the request: the same code works further down, once the
    // member has approved.
    EXPECT_EQ(outcomeOf(other->completeUnlock(code)), "other: approvalNotYetGiven")
        << "no approval yet (the service has no key package): said as such";
    ASSERT_EQ(outcomeOf(session->approve(request, code)), "ok");
    // A wrong code is refused although the approval exists, and the pending unlock survives it, as
    // the next call shows.
    EXPECT_EQ(outcomeOf(other->completeUnlock(QStringLiteral("000000000000000000000000"))),
              "VaultKeyError.fingerprintMismatch");
    EXPECT_EQ(outcomeOf(other->completeUnlock(code)), "ok");
    EXPECT_EQ(tw::waitFor(other->refresh()).phase, DesktopVaultPhase::unlocked);
}

} // namespace
} // namespace tw::test::keymanager
