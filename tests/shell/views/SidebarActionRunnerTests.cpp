// How the main window's sidebar-action callback reports each outcome of the
// terminal handler: the terminal workspace on success, the host-key
// confirmation for an untrusted host, the "无法打开终端" alert for the other
// failures, and nothing at all for a cancelled action.

#include "foundation/Error.h"
#include "foundation/StoppableSleep.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarActionHandling.h"
#include "shell/views/SidebarActionRunner.h"
#include "shell/views/SidebarTestSupport.h"
#include "ssh/HostTrustTestSupport.h"
#include "ssh/views/DesktopSSHHostConfirmationView.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

using namespace tw;

namespace {

// The failure is rethrown inside the coroutine body, so it is stored in the task and reaches
// whoever awaits it, as with a real asynchronous handler, instead of escaping from the call to
// handle(). Both parameters are taken by value, which keeps them in the coroutine's own frame.
QCoro::Task<TerminalOpenResult> answer(SidebarAction action, std::exception_ptr failure)
{
    if (failure)
        std::rethrow_exception(failure);
    co_return TerminalOpenResult{action.serverID, TerminalSessionState::connected};
}

class ScriptedHandler : public SidebarActionHandling {
public:
    // The function given here is asked once for each handle() call and returns the failure to
    // raise, or a null pointer for success.
    explicit ScriptedHandler(std::function<std::exception_ptr()> next) : next_(std::move(next)) {}
    QCoro::Task<TerminalOpenResult> handle(SidebarAction action, std::stop_token) override
    {
        // next_() runs here, before the coroutine is entered, so a call is counted as soon as
        // handle() is called. The task refers to nothing in this object and can outlive it.
        return answer(action, next_());
    }

private:
    std::function<std::exception_ptr()> next_;
};

// Member order matters: navigation is built from web.id and expansion, and directory from
// settings, so those come first. The runner is declared last and therefore destroyed first, while
// the window, the stores and the lists its callbacks write to still exist.
struct RunnerFixture {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::unique_ptr<ServerDirectoryStore> directory = test::makeDirectory(*settings);
    test::MemoryExpansion expansion;
    ManagedServer web = test::sidebarServer(QStringLiteral("web"), ServerKind::linux);
    NavigationCoordinator navigation{NavigationRoute::linuxServer(web.id), expansion};
    QWidget window;

    // The outcomes of the handler's calls, in order (none: success).
    QList<std::exception_ptr> outcomes;
    // Counts handler calls across the whole fixture and doubles as the index into outcomes.
    int calls = 0;
    QStringList alerts;
    QList<QUuid> challenges;
    // The continuation handed over with the latest challenge. It stays empty until a challenge
    // arrives, and in a fixture built with a trust it is not filled at all.
    std::function<void()> approve;
    std::unique_ptr<SidebarActionRunner> runner;

    // With a trust, the runner's own host-key challenge is used.
    explicit RunnerFixture(std::shared_ptr<DesktopSSHHostTrust> trust = nullptr)
    {
        directory->updateServer(web);
        SidebarActionRunner::Collaborators collaborators;
        collaborators.presentAlert = [this](QWidget*, const QString& text) { alerts.append(text); };
        if (!trust)
            collaborators.presentHostKeyChallenge = [this](QWidget*, const ManagedServer& server,
                                                           std::function<void()> onTrusted) {
                challenges.append(server.id);
                approve = std::move(onTrusted);
            };
        // The factory may be asked for a handler more than once. Each handler is new, but all of
        // them draw on the same calls and outcomes, so a retry gets the next outcome whichever
        // handler serves it.
        auto make = [this]() -> std::shared_ptr<SidebarActionHandling> {
            return std::make_shared<ScriptedHandler>([this] {
                // With a single outcome in the list, call 0 gets that failure, and call 1 has
                // index 1, past the end, and so gets a null pointer, meaning success.
                const int index = calls++;
                return index < outcomes.size() ? outcomes[index] : std::exception_ptr();
            });
        };
        runner = std::make_unique<SidebarActionRunner>(navigation, *directory, make, std::move(trust), &window,
                                                       std::move(collaborators));
    }

    // Returns once no action is running, so what an action reported can be checked right after. A
    // timeout is recorded as a failure but does not end the test.
    void perform()
    {
        runner->perform(SidebarAction::openLinuxTerminal(web.id));
        EXPECT_TRUE(test::waitUntil([this] { return runner->runningCount() == 0; }));
    }
};

} // namespace

TEST(SidebarActionRunner, EachOutcomeIsReportedItsOwnWay)
{
    // The same id goes into the thrown error and into the expected text, so the two messages can
    // be compared even if they mention it.
    const QUuid anyID = QUuid::createUuid();
    struct Case {
        const char* label;
        std::exception_ptr failure;
        NavigationRoute route;
        QStringList alerts;
        bool challenge;
    } cases[] = {
        {"opened", nullptr, NavigationRoute::terminalWorkspace(), {}, false},
        {"credential missing", std::make_exception_ptr(SidebarActionRoutingError::sshCredentialUnavailable(anyID)),
         NavigationRoute(), {SidebarActionRoutingError::sshCredentialUnavailable(anyID).userMessage()}, false},
        {"server gone", std::make_exception_ptr(SidebarActionRoutingError::linuxServerNotFound(anyID)),
         NavigationRoute(), {SidebarActionRoutingError::linuxServerNotFound(anyID).userMessage()}, false},
        {"cancelled", std::make_exception_ptr(CancellationError()), NavigationRoute(), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh fixture per case keeps calls at 0 and the alerts empty, so no outcome carries
        // over.
        RunnerFixture f;
        const NavigationRoute before = f.navigation.route();
        f.outcomes = {c.failure};
        f.perform();
        // The expected route in the table counts only for the success row. A failed action must
        // leave the route where it was, so the default route in the other rows is never compared.
        EXPECT_EQ(f.navigation.route(), c.failure ? before : c.route);
        EXPECT_EQ(f.alerts, c.alerts);
        // The runner keeps an error message exactly when an alert is due; a cancelled action
        // leaves neither.
        EXPECT_EQ(f.runner->errorMessage().has_value(), !c.alerts.isEmpty());
        EXPECT_TRUE(f.challenges.isEmpty());
    }
}

TEST(SidebarActionRunner, AnUntrustedHostKeyLeadsToTheChallengeAndThenToTheTerminal)
{
    RunnerFixture f;
    // Only the first call is refused. The second finds the list used up and succeeds.
    f.outcomes = {std::make_exception_ptr(SidebarActionRoutingError::hostKeyNotTrusted(f.web.id))};
    f.perform();
    EXPECT_TRUE(f.alerts.isEmpty());
    // This has to be an ASSERT: without a challenge approve would be empty, and calling an empty
    // std::function throws.
    ASSERT_EQ(f.challenges, QList<QUuid>{f.web.id});
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxServer(f.web.id));

    // Approving the key runs the action again.
    f.approve();
    // The approval starts the second run outside perform(), so the test has to wait for its result
    // here.
    EXPECT_TRUE(test::waitUntil([&] { return f.navigation.route() == NavigationRoute::terminalWorkspace(); }));
    EXPECT_EQ(f.calls, 2);
    EXPECT_TRUE(f.alerts.isEmpty());
}

TEST(SidebarActionRunner, AnUntrustedHostOpensTheHostKeyConfirmationSheet)
{
    test::TrustFixture keys;
    auto trust = std::make_shared<DesktopSSHHostTrust>(keys.pins, keys.probe.probe(), keys.clock.clock());
    RunnerFixture f(trust);
    f.window.show();
    // The probe presents key A, but nothing is pinned yet, so the host counts as seen for the
    // first time and not as one with a changed key. Port 22 is what sidebarServer() gives a Linux
    // server.
    keys.probe.setKey(f.web.host, 22, test::hostKeyA().line);
    // One refusal for each perform() below; the call after those succeeds.
    f.outcomes = {std::make_exception_ptr(SidebarActionRoutingError::hostKeyNotTrusted(f.web.id)),
                  std::make_exception_ptr(SidebarActionRoutingError::hostKeyNotTrusted(f.web.id))};
    f.perform();
    // The sheet depends on the probe's answer and may appear after perform() has returned, hence
    // the separate wait.
    ASSERT_TRUE(test::waitUntil([&] { return f.window.findChild<DesktopSSHHostConfirmationView*>() != nullptr; }));
    auto* sheet = f.window.findChild<DesktopSSHHostConfirmationView*>();
    EXPECT_EQ(sheet->challenge().endpoint.host, f.web.host);
    EXPECT_FALSE(sheet->isChangedKey());
    EXPECT_TRUE(f.alerts.isEmpty());
    // Declining leaves everything as it was.
    sheet->cancel();
    // The condition is watched for a while because a single check would miss a retry that starts
    // late.
    EXPECT_TRUE(test::holdsFor([&] { return f.calls == 1 && f.alerts.isEmpty(); }, 100));

    // A host whose key meanwhile matches its pin runs the action again at once.
    keys.pin(f.web.host, 22, test::hostKeyA().line);
    f.perform();
    // Three calls in all: the declined one, the second refusal, and the retry that succeeds.
    EXPECT_TRUE(test::waitUntil([&] { return f.calls == 3; }));
    EXPECT_TRUE(test::waitUntil([&] { return f.navigation.route() == NavigationRoute::terminalWorkspace(); }));
    EXPECT_TRUE(f.alerts.isEmpty());
}

// The host shows its pinned key, yet the credential step refuses the key
// again (a credential saved against a key the host no longer presents): the
// trust has nothing to ask, so the second refusal is reported instead of
// probing and retrying without end.
TEST(SidebarActionRunner, ARefusalAfterTheTrustStepIsReportedNotRetriedForever)
{
    test::TrustFixture keys;
    auto trust = std::make_shared<DesktopSSHHostTrust>(keys.pins, keys.probe.probe(), keys.clock.clock());
    RunnerFixture f(trust);
    f.window.show();
    keys.probe.setKey(f.web.host, 22, test::hostKeyA().line);
    keys.pin(f.web.host, 22, test::hostKeyA().line);
    const auto refused = std::make_exception_ptr(SidebarActionRoutingError::hostKeyNotTrusted(f.web.id));
    // Each request uses two refusals, the first call and its one retry, so two requests use all
    // four. A shorter list would let a later call succeed and hide the error.
    f.outcomes = {refused, refused, refused, refused};
    f.runner->perform(SidebarAction::openLinuxTerminal(f.web.id));
    ASSERT_TRUE(test::waitUntil([&] { return !f.alerts.isEmpty(); }));
    // The alert alone does not prove that retrying has ended, so the count must also stay at 2 for
    // a while.
    EXPECT_TRUE(test::holdsFor([&] { return f.calls == 2; }, 200));
    EXPECT_EQ(f.alerts, QStringList{SidebarActionRoutingError::hostKeyNotTrusted(f.web.id).userMessage()});
    EXPECT_EQ(f.navigation.route(), NavigationRoute::linuxServer(f.web.id));

    // A new request goes through the trust step again.
    f.alerts.clear();
    f.runner->perform(SidebarAction::openLinuxTerminal(f.web.id));
    ASSERT_TRUE(test::waitUntil([&] { return !f.alerts.isEmpty(); }));
    // Two calls from before plus a refusal and its retry. Had the new request been denied its own
    // trust step, the count would stay at 3.
    EXPECT_TRUE(test::holdsFor([&] { return f.calls == 4; }, 200));
}

namespace {

// Waits until its action is stopped, and records that it was.
class WaitingHandler : public SidebarActionHandling {
public:
    explicit WaitingHandler(int& stopped) : stopped_(stopped) {}
    QCoro::Task<TerminalOpenResult> handle(SidebarAction, std::stop_token stop) override
    {
        return waitForStop(stop, stopped_);
    }

private:
    // Static, so the frame holds a copy of the token and a reference to the counter but no pointer
    // to the handler. The counter must outlive the task.
    static QCoro::Task<TerminalOpenResult> waitForStop(std::stop_token stop, int& stopped)
    {
        // An hour is far longer than the test waits, so in practice only the stop token ends this
        // sleep.
        QCoro::Task<> waiting = sleepUnlessStopped(std::chrono::hours(1), stop);
        co_await std::move(waiting);
        // Counted before throwIfCancelled(), which leaves the coroutine by an exception once a
        // stop was requested.
        if (stop.stop_requested())
            ++stopped;
        throwIfCancelled(stop);
        co_return TerminalOpenResult{};
    }

    int& stopped_;
};

} // namespace

// Closing the window stops every running action through its stop token;
// none of them reports anything.
TEST(SidebarActionRunner, CancelAllStopsEveryRunningAction)
{
    // Supplies the navigation, directory, window and alert list; its own runner stays idle.
    RunnerFixture f;
    // Declared before the runner, so it is still there when the runner and its tasks are
    // destroyed.
    int stopped = 0;
    SidebarActionRunner runner(f.navigation, *f.directory,
                               [&stopped] { return std::make_shared<WaitingHandler>(stopped); }, nullptr, &f.window,
                               {{}, [&f](QWidget*, const QString& text) { f.alerts.append(text); }});
    runner.perform(SidebarAction::openLinuxTerminal(f.web.id));
    runner.perform(SidebarAction::openLinuxTerminal(f.web.id));
    // Two identical requests run side by side; the second neither replaces nor joins the first.
    EXPECT_EQ(runner.runningCount(), 2);
    const NavigationRoute before = f.navigation.route();

    runner.cancelAll();
    // The count is zero as soon as cancelAll() returns, with no wait. Whether the handlers noticed
    // the stop is checked separately below.
    EXPECT_EQ(runner.runningCount(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return stopped == 2; }));
    EXPECT_TRUE(f.alerts.isEmpty());
    EXPECT_EQ(f.navigation.route(), before);
}
