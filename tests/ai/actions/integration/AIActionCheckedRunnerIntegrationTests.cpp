// The checked runners around the program's SSH runner against the loopback
// sshd: the executor's check runs before anything is sent and again once
// the command has finished. A check that fails before sends nothing; a run
// that fails passes its own error on; a check that fails after a completed
// run (the conversation's authority withdrawn while the command ran, as an
// account change does) leaves a receipt that says the command ran and its
// result is withheld, never a failure that would invite a second run.

#include "ai/actions/integration/ActionHostSupport.h"
#include "ssh/integration/SshdTestSupport.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "support/SshdFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tw;
using namespace tw::test;

namespace {

// A folder the login user may write to: the command appends a line to
// "runs" each time it starts, and waits for "go" when asked to.
struct RunLog {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("runs"));
    QString go = dir.filePath(QStringLiteral("go"));
    RunLog() { ::chmod(dir.path().toLocal8Bit().constData(), 0777); }
    QString appending() const { return QStringLiteral("echo ran >> '") + path + QStringLiteral("'"); }
    // Appends, then waits on the host until the test lets it finish.
    QString appendingThenWaiting() const
    {
        return appending() + QStringLiteral("; while [ ! -e '") + go + QStringLiteral("' ]; do sleep 0.1; done; echo done");
    }
    int runs() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
    void release() const
    {
        QFile file(go);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
};

bool waitUntil(const std::function<bool()>& done, int milliseconds = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

void checked(AIActionExecutor::Collaborators& c)
{
    c.remote = checkedActionRemote(std::move(c.remote));
    c.elevatedRemote = checkedElevatedActionRemote(std::move(c.elevatedRemote));
    c.checksBeforeCommand = checkedSSHRunnerChecksBeforeCommand;
}

TEST(AIActionCheckedRunnerIntegration, AuthorityWithdrawnWhileTheCommandRunsWithholdsItsResult)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld host(sshd->host(), sshd->port(), sshd->username(), sshd->password(), checked);
    RunLog log;
    const AIActionProposal p = host.world.command(log.appendingThenWaiting());
    // The task runs from here on, driven by the event loop.
    QCoro::Task<AIActionReceipt> running =
        host.executor->execute(host.world.repository->approveProposal(host.world.registered(p)));
    const bool started = waitUntil([&] { return log.runs() == 1; });
    // What an account change does to the conversation while its command runs.
    host.world.repository->rejectPendingProposals(p.sessionID);
    log.release();
    const AIActionReceipt receipt = waitFor(std::move(running));
    ASSERT_TRUE(started) << receipt.detail.toStdString();

    EXPECT_EQ(receipt.state, AIActionState::outcomeUnknown);
    EXPECT_EQ(receipt.detail, QStringLiteral("命令已在主机上执行，但执行后的授权复核未通过，结果不予采用；禁止自动重试，请只读复核。"));
    EXPECT_FALSE(receipt.standardOutput);
    EXPECT_FALSE(receipt.exitCode);
    EXPECT_EQ(log.runs(), 1);
    const std::optional<AIActionRecord> record = host.world.repository->findRecord(p.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, AIActionState::outcomeUnknown);
}

TEST(AIActionCheckedRunnerIntegration, ACompletedRunWithItsCheckPassingReturnsTheOutputUnchanged)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld host(sshd->host(), sshd->port(), sshd->username(), sshd->password(), checked);
    RunLog log;
    const AIActionProposal p = host.world.command(log.appending() + QStringLiteral("; echo out"));
    const AIActionReceipt receipt =
        waitFor(host.executor->execute(host.world.repository->approveProposal(host.world.registered(p))));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted) << receipt.detail.toStdString();
    EXPECT_EQ(receipt.standardOutput.value_or(QString()), QStringLiteral("out\n"));
    EXPECT_EQ(log.runs(), 1);
}

struct GuardCase {
    const char* name;
    // Whether the owner is the saved server (else one the directory lacks,
    // which the SSH runner refuses before its own first check).
    bool knownOwner;
    // The guard throws from this call on (0: never).
    int failingFromCall;
    // The outcome: the guard's error, the run's own error, or the result
    // withheld after the run.
    enum class Outcome { guardError, runError, withheld } outcome;
    int expectedRuns;
    // The guard's calls, when the count is the wrapper's alone.
    std::optional<int> expectedGuardCalls;
};

class AIActionCheckedRunnerGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(AIActionCheckedRunnerGuard, TheGuardBracketsTheRun)
{
    TW_REQUIRE_SSHD(true);
    const GuardCase& c = GetParam();
    HostWorld host(sshd->host(), sshd->port(), sshd->username(), sshd->password());
    RunLog log;
    int calls = 0;
    // The guard of the last case fails once the command has run: the run
    // log's line is the host's own evidence.
    const bool afterRun = c.outcome == GuardCase::Outcome::withheld;
    AIActionExecutor::PreSendCheck guard = [&] {
        ++calls;
        if ((c.failingFromCall && calls >= c.failingFromCall) || (afterRun && log.runs() > 0))
            throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    };
    AIDeviceOwner owner = AIDeviceOwner::fromServer(host.server);
    if (!c.knownOwner) {
        ManagedServer other = host.server;
        other.id = makeUuid();
        owner = AIDeviceOwner::fromServer(other);
    }
    QCoro::Task<AIRemoteReadOutput> running = runCheckedRemoteCommand(
        actionRemote(host.runner), log.appending(), owner, AIActionExecutor::Privilege::standard, 60,
        AIActionExecutor::kCommandMaxBytes, guard, std::nullopt, {});
    switch (c.outcome) {
    case GuardCase::Outcome::guardError:
        EXPECT_THROW(
            {
                try {
                    waitFor(std::move(running));
                } catch (const AIDeviceScopeError& error) {
                    EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::revoked);
                    throw;
                }
            },
            AIDeviceScopeError);
        // Nothing reached the host, not even a connection.
        EXPECT_EQ(host.pool->connectionsStarted(), 0u);
        break;
    case GuardCase::Outcome::runError:
        EXPECT_THROW(
            {
                try {
                    waitFor(std::move(running));
                } catch (const AIDeviceScopeError& error) {
                    EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::unavailableTarget);
                    throw;
                }
            },
            AIDeviceScopeError);
        break;
    case GuardCase::Outcome::withheld:
        EXPECT_THROW(
            {
                try {
                    waitFor(std::move(running));
                } catch (const AIActionExecutor::ResultWithheld& withheld) {
                    EXPECT_THROW(std::rethrow_exception(withheld.guardFailure()), AIDeviceScopeError);
                    throw;
                }
            },
            AIActionExecutor::ResultWithheld);
        break;
    }
    EXPECT_EQ(log.runs(), c.expectedRuns);
    if (c.expectedGuardCalls) {
        EXPECT_EQ(calls, *c.expectedGuardCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AIActionCheckedRunnerGuard,
    ::testing::Values(GuardCase{"FailingBeforeSendsNothing", true, 1, GuardCase::Outcome::guardError, 0, 1},
                      GuardCase{"TheRunsOwnFailurePassesOnAfterOneCall", false, 0, GuardCase::Outcome::runError,
                                0, 1},
                      GuardCase{"FailingAfterTheRunWithholdsItsResult", true, 0, GuardCase::Outcome::withheld, 1,
                                std::nullopt}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

} // namespace
