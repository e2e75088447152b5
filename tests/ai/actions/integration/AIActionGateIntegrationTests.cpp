// The state read before an approved command, on the command's own channel
// against the loopback sshd: the executor with the program's runner reads
// the host, checks the result, the target and the ticket, and only then
// gives the host the word to start the command. A command runs exactly once
// and prints only its own output; a read the check refuses (the state not
// as approved, the target gone from the catalog meanwhile) starts nothing,
// ends "nothing was sent", and leaves the server's session usable.

#include "ai/actions/integration/ActionHostSupport.h"
#include "ssh/integration/SshdTestSupport.h"

#include "foundation/AppLanguage.h"
#include "support/SshdFixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tw;
using namespace tw::test;

namespace {

// A folder the login user may write to; the command appends a line to a
// file in it each time it runs.
struct RunLog {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("runs"));
    RunLog() { ::chmod(dir.path().toLocal8Bit().constData(), 0777); }
    QString appending() const { return QStringLiteral("echo ran >> '") + path + QStringLiteral("'"); }
    int runs() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
};

AIActionReceipt approve(HostWorld& host, const AIActionProposal& p)
{
    return waitFor(host.executor->execute(host.world.repository->approveProposal(host.world.registered(p))));
}

TEST(AIActionGateIntegration, AnApprovedCommandRunsOnceAfterItsReadWithOnlyItsOwnOutput)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld host(sshd->host(), sshd->port(), sshd->username(), sshd->password());
    RunLog log;
    const AIActionProposal p = host.world.command(log.appending() + QStringLiteral("; echo out; echo warn >&2"));
    const AIActionReceipt receipt = approve(host, p);
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted) << receipt.detail.toStdString();
    EXPECT_EQ(log.runs(), 1);
    EXPECT_EQ(host.gateReads, 1);
    // The read's output ("Linux") and its sentinel stay out of the receipt.
    EXPECT_EQ(receipt.standardOutput.value_or(QString()), QStringLiteral("out\n"));
    EXPECT_EQ(receipt.errorOutput.value_or(QString()), QStringLiteral("warn"));
    EXPECT_EQ(receipt.exitCode, 0);
    EXPECT_EQ(host.pool->connectionsStarted(), 1u);
}

struct Refusal {
    const char* name;
    std::function<void(HostWorld&, AIDeviceReadResult&)> change;
};

class AIActionGateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(AIActionGateRefusal, ARefusedReadStartsNothingAndTheSessionStaysUsable)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld host(sshd->host(), sshd->port(), sshd->username(), sshd->password());
    RunLog log;
    host.onGateRead = [&host, change = GetParam().change](AIDeviceReadResult& result) { change(host, result); };
    const AIActionProposal p = host.world.command(log.appending());
    const AIActionReceipt receipt = approve(host, p);
    EXPECT_EQ(receipt.state, AIActionState::commandFailed);
    EXPECT_EQ(receipt.detail, QStringLiteral("身份、授权或执行前状态已变化，未发送命令。"));
    EXPECT_EQ(host.gateReads, 1);
    EXPECT_EQ(log.runs(), 0);

    // The next approved command runs on the same session.
    host.onGateRead = {};
    host.world.entries = {host.world.host, host.world.unit, host.world.container};
    const AIActionReceipt next = approve(host, host.world.command(log.appending()));
    EXPECT_EQ(next.state, AIActionState::commandCompleted) << next.detail.toStdString();
    EXPECT_EQ(log.runs(), 1);
    EXPECT_EQ(host.pool->connectionsStarted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AIActionGateRefusal,
    ::testing::Values(Refusal{"stateNotObserved",
                              [](HostWorld&, AIDeviceReadResult& result) {
                                  result.collection = AIReadCollection::sourceError;
                              }},
                      Refusal{"readCutShort", [](HostWorld&, AIDeviceReadResult& result) { result.truncated = true; }},
                      Refusal{"targetGoneMeanwhile",
                              [](HostWorld& host, AIDeviceReadResult&) { host.world.entries.clear(); }}),
    [](const auto& refusal) { return std::string(refusal.param.name); });

} // namespace
