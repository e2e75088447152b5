/*
 * Puts a DesktopAccountSessionBoundary between a scripted account service and a workspace
 * coordinator and checks which calls get through in which workspace state. The fixture drives a
 * workspace into the wanted state through counted hooks, and the tests then start boundary
 * coroutines through one shared operations list and wait for them to end. Gates hold a hook or a
 * service answer open, so a test can look at the state halfway. Hooks, service and operations are
 * fixture members, so a test that loops over cases has to reset them on each pass.
 */
#include "account/kit/AccountTestKit.h"
#include "account/DesktopAccountSessionBoundary.h"
#include "cloud/CloudTestAwait.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tw::test {
namespace {

using Access = DesktopAccountStorageAccess;

// Rethrows the stored exception to tell the boundary's refusal from every other ending. Null, a
// lifecycle error of another case and an exception of another type all give false, so a refusal
// test cannot pass on an unrelated failure.
bool cleanupFailed(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopAccountLifecycleError& error) {
        return error.value() == DesktopAccountLifecycleError::Case::localCleanupFailed;
    } catch (...) {
        return false;
    }
}

class SessionBoundaryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Gates are opened before the event loop turns, so coroutines still parked on them, for
        // instance after a failed ASSERT, can run on before their records are cleared.
        service->openAll();
        if (counted.finishGate)
            counted.finishGate->open();
        turnEventLoop();
        operations.clear();
    }

    // A workspace in the given access; `guest` false puts it in an account's
    // scope.
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspaceIn(Access access, bool guest = true)
    {
        DesktopAccountStorageScope scope;
        if (!guest)
            scope.accountHash = QStringLiteral("feed");
        // The hooks are handed over before the gate or the failure is set below, so they must read
        // `counted` when they run. That is why tests change or reset this same object.
        auto workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(counted.hooks(), scope);
        if (access == Access::ready)
            return workspace;
        if (access == Access::switching) {
            // The closed gate keeps the suspension from finishing, so the workspace comes back
            // still switching. It stays so until the test opens finishGate.
            counted.finishGate = std::make_shared<Gate>();
            operations.start(workspace->suspendForAuthentication());
            return workspace;
        }
        // Suspended and blocked are reached by the same call: a finish hook that throws leaves the
        // workspace blocked, one that succeeds leaves it suspended.
        counted.finishFailure =
            access == Access::blocked ? std::make_exception_ptr(std::runtime_error("stuck")) : nullptr;
        auto ended = operations.start(workspace->suspendForAuthentication());
        EXPECT_TRUE(waitUntilDone(ended));
        // Wipes the traces of the setup's own suspension. Without this, the sign-out test would
        // count one finish for an already suspended workspace where it expects none, and the
        // injected failure would hit later suspensions.
        counted.finishFailure = nullptr;
        counted.invalidations = 0;
        counted.finishes = 0;
        EXPECT_EQ(workspace->access(), access);
        return workspace;
    }

    // Runs one operation through the boundary; how it ended.
    std::exception_ptr run(DesktopAccountSessionBoundary& boundary, const QString& operation)
    {
        // Each wrapper awaits its operation and drops the result, so calls with different return
        // types fit one map. The lambdas capture nothing and take the boundary as a parameter, so
        // the coroutines do not depend on the closures in this local map.
        const std::map<QString, std::function<QCoro::Task<void>(DesktopAccountSessionBoundary&)>> calls = {
            {QStringLiteral("signIn"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.signIn(); }},
            {QStringLiteral("registerAccount"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.registerAccount(); }},
            {QStringLiteral("restore"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.restore(); }},
            {QStringLiteral("loadIdentitySummary"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.loadIdentitySummary(); }},
            {QStringLiteral("vaultSession"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.vaultSession(); }},
            {QStringLiteral("deleteAccount"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.deleteAccount(); }},
            {QStringLiteral("devices"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.devices(); }},
            {QStringLiteral("revokeDevice"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> {
                 co_await b.revokeDevice(QStringLiteral("device-2"));
             }},
            {QStringLiteral("sendHeartbeat"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> { co_await b.sendHeartbeat(); }},
            {QStringLiteral("updateDevice"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> {
                 co_await b.updateDevice(QStringLiteral("device-1"), QStringLiteral("Desk"), std::nullopt);
             }},
            {QStringLiteral("officialAIAccessToken"),
             [](DesktopAccountSessionBoundary& b) -> QCoro::Task<void> {
                 co_await b.officialAIAccessToken(QUrl(QStringLiteral("https://api.example.test/v1/ai")));
             }},
        };
        // An unlisted name makes at() throw, so a new operation has to be added here as well as to
        // the lists in the test.
        auto ended = operations.start(calls.at(operation)(boundary));
        EXPECT_TRUE(waitUntilDone(ended));
        // Folds the separate ways of ending into one pointer, where null means that the operation
        // completed normally.
        if (ended->error)
            return std::make_exception_ptr(*ended->error);
        if (ended->cancelled)
            return std::make_exception_ptr(CancellationError());
        return ended->other;
    }

    CountedHooks counted;
    Operations operations;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
};

TEST_F(SessionBoundaryTest, EachOperationPassesOnlyInTheWorkspaceStatesItAllows)
{
    // Which operations reach the service in each state of the workspace.
    const QStringList suspendedOnly = {QStringLiteral("signIn"), QStringLiteral("registerAccount"),
                                       QStringLiteral("restore"), QStringLiteral("deleteAccount")};
    // For these `allowed` keeps its initial true, so they must reach the service even while the
    // workspace is switching or blocked.
    const QStringList unchecked = {QStringLiteral("devices"), QStringLiteral("revokeDevice"),
                                   QStringLiteral("sendHeartbeat"), QStringLiteral("updateDevice"),
                                   QStringLiteral("officialAIAccessToken")};
    struct Case {
        const char* name;
        Access access;
        bool guest;
    };
    const Case cases[] = {
        {"ready", Access::ready, true},
        {"switching", Access::switching, true},
        {"suspended", Access::suspended, true},
        {"blocked", Access::blocked, true},
        {"suspended in an account's scope", Access::suspended, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto workspace = workspaceIn(c.access, c.guest);
        // A fresh service starts its call counts at zero. With a shared one, "devices" would stand
        // at 2 in the second case and the check for exactly one call would fail.
        service = std::make_shared<ScriptedAccountService>();
        DesktopAccountSessionBoundary boundary(service, *workspace);

        for (const QString& operation : suspendedOnly + unchecked
                 + QStringList{QStringLiteral("loadIdentitySummary"), QStringLiteral("vaultSession")}) {
            SCOPED_TRACE(operation.toStdString());
            // In "ready", signIn is refused, while devices and loadIdentitySummary pass. In
            // "suspended in an account's scope" signIn passes but loadIdentitySummary is refused,
            // because that pair also needs the guest scope.
            bool allowed = true;
            if (suspendedOnly.contains(operation))
                allowed = c.access == Access::suspended;
            else if (operation == u"loadIdentitySummary" || operation == u"vaultSession")
                allowed = c.guest && (c.access == Access::ready || c.access == Access::suspended);
            const std::exception_ptr failure = run(boundary, operation);
            if (allowed) {
                EXPECT_FALSE(failure);
                EXPECT_EQ(service->calls(operation), 1);
            } else {
                EXPECT_TRUE(cleanupFailed(failure));
                EXPECT_EQ(service->calls(operation), 0) << "a refused operation never reaches the service";
            }
        }
        // The data session never passes, whatever the state.
        auto data = operations.start(boundary.dataSession());
        EXPECT_TRUE(waitUntilDone(data));
        bool unavailable = false;
        // Any other exception, or none, leaves `unavailable` false, so the expectation below
        // reports it instead of the exception ending the test.
        try {
            if (data->other)
                std::rethrow_exception(data->other);
        } catch (const DesktopCloudFeatureUnavailable& refused) {
            unavailable = refused.value() == DesktopCloudFeatureUnavailable::Case::encryptedSync
                && refused.userMessage() == QStringLiteral("加密同步尚未开放。");
        } catch (...) {
        }
        EXPECT_TRUE(unavailable) << "the data session passed the boundary";
        EXPECT_EQ(service->calls(QStringLiteral("dataSession")), 0);
        // Unlike the checked operations, invalidation has to reach the service in every state of
        // the table.
        boundary.invalidate();
        EXPECT_EQ(service->invalidations, 1);

        // In the switching case the suspension still waits here. It gets to finish while this
        // pass's workspace and boundary are alive, before the next case starts.
        if (counted.finishGate)
            counted.finishGate->open();
        turnEventLoop();
        operations.clear();
        counted = CountedHooks{};
    }
}

TEST_F(SessionBoundaryTest, AnIdentitySummaryReadForAnotherWorkspaceStateIsDropped)
{
    auto workspace = workspaceIn(Access::ready);
    DesktopAccountSessionBoundary boundary(service, *workspace);
    std::shared_ptr<Gate> answer = service->hold(QStringLiteral("loadIdentitySummary"));
    auto ended = operations.start(boundary.loadIdentitySummary());
    // The count is already 1 without an event loop turn, so the call was let through while the
    // workspace was still ready.
    EXPECT_EQ(service->calls(QStringLiteral("loadIdentitySummary")), 1);

    // The workspace starts switching while the service answers.
    counted.finishGate = std::make_shared<Gate>();
    // The closed gate keeps the workspace switching when the answer arrives. A check made only on
    // entry would let the summary out, so the boundary has to check again after the service has
    // answered.
    operations.start(workspace->suspendForAuthentication());
    answer->open();
    ASSERT_TRUE(waitUntilDone(ended));
    EXPECT_FALSE(ended->value);
    EXPECT_TRUE(cleanupFailed(ended->other));
}

TEST_F(SessionBoundaryTest, SignOutSuspendsAnOpenWorkspaceFirstAndGoesAheadWhenThatFails)
{
    struct Case {
        const char* name;
        Access access;
        bool suspensionFails;
        Access after;
        int suspensions;
    };
    const Case cases[] = {
        {"ready", Access::ready, false, Access::suspended, 1},
        {"ready, the suspension fails", Access::ready, true, Access::blocked, 1},
        {"suspended", Access::suspended, false, Access::suspended, 0},
        {"blocked", Access::blocked, false, Access::blocked, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto workspace = workspaceIn(c.access);
        service = std::make_shared<ScriptedAccountService>();
        DesktopAccountSessionBoundary boundary(service, *workspace);
        // Set only after workspaceIn, which clears finishFailure on its way to the suspended and
        // blocked states.
        counted.finishFailure = c.suspensionFails ? std::make_exception_ptr(std::runtime_error("stuck")) : nullptr;

        // The suspension has finished by the time the service is asked.
        std::optional<Access> accessAtSignOut;
        // Holding the service's answer lets the access be read while the sign-out request is in
        // progress. Read after the end, it would not show whether the suspension came first.
        std::shared_ptr<Gate> signingOut = service->hold(QStringLiteral("signOut"));
        auto ended = operations.start(boundary.signOut());
        ASSERT_TRUE(waitUntil([&] { return service->calls(QStringLiteral("signOut")) == 1; }, 60000));
        accessAtSignOut = workspace->access();
        signingOut->open();
        ASSERT_TRUE(waitUntilDone(ended));
        EXPECT_TRUE(ended->value) << ended->failure();
        EXPECT_EQ(accessAtSignOut, c.after);
        // A failed suspension counts too: the second row expects one finish and a blocked
        // workspace, yet the sign-out above still succeeds. Workspaces already suspended or
        // blocked are not suspended again.
        EXPECT_EQ(counted.finishes, c.suspensions);
        operations.clear();
        counted = CountedHooks{};
    }
}

TEST_F(SessionBoundaryTest, SignOutWhileSwitchingWaitsForTheRunningSuspension)
{
    auto workspace = workspaceIn(Access::switching);
    DesktopAccountSessionBoundary boundary(service, *workspace);
    auto ended = operations.start(boundary.signOut());
    // Gives the sign-out a chance to run ahead, so the zero below shows that it is waiting and not
    // merely unscheduled.
    turnEventLoop();
    EXPECT_EQ(service->calls(QStringLiteral("signOut")), 0);
    counted.finishGate->open();
    ASSERT_TRUE(waitUntilDone(ended));
    EXPECT_EQ(service->calls(QStringLiteral("signOut")), 1);
    // The single finish belongs to the suspension begun in workspaceIn, so signing out joined it
    // and did not start a second one.
    EXPECT_EQ(counted.finishes, 1);
}

} // namespace
} // namespace tw::test
