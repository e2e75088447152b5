// The executor over a real action repository (temporary actions file) with
// a scripted host behind its read and run functions: one run per ticket,
// the queue, the pre-send checks and deadlines, the restart's state check
// and verification, elevation and the remembered sudo password.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIRememberedElevation.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <deque>

using namespace tw;
using namespace tw::test;

namespace {

using Privilege = AIActionExecutor::Privilege;

// What the scripted host saw and how it answers.
struct ScriptedHost {
    struct Call {
        QString command;
        Privilege privilege = Privilege::standard;
        std::optional<QString> password;
    };
    std::deque<AIRemoteReadOutput> outputs;
    // Before the check of this index (0 to 3) the run waits `delay`; 4 waits
    // after the last check, as a command that runs long.
    int delayAt = 4;
    std::chrono::milliseconds delay{0};
    std::vector<Call> calls;
    QStringList events;
    // Payloads the status reads answer, in turn (then the last one again);
    // empty: the proposal's own precheck payload.
    std::deque<AIJSONValue> readPayloads;
    int reads = 0;

    QCoro::Task<AIRemoteReadOutput> run(Call call, AIActionExecutor::PreSendCheck preSend, std::stop_token stop)
    {
        for (int check = 0; check <= 4; ++check) {
            if (check == delayAt && delay.count() > 0) {
                co_await sleepUnlessStopped(delay, stop);
                if (stop.stop_requested())
                    throw CancellationError();
            }
            if (check < 4)
                preSend();
        }
        calls.push_back(call);
        events << QStringLiteral("start ") + call.command;
        AIRemoteReadOutput output = outputs.empty()
            ? AIRemoteReadOutput{QString(), QStringLiteral("__TW_AI_EXIT__:0\n"), false, {}}
            : outputs.front();
        if (!outputs.empty())
            outputs.pop_front();
        events << QStringLiteral("end ") + call.command;
        co_return output;
    }

    AIDeviceReadResult read(const AIActionProposal& proposal)
    {
        ++reads;
        AIDeviceReadResult result;
        result.assetID = proposal.target;
        result.source = AIReadSource::ssh;
        result.collection = AIReadCollection::observed;
        result.payload = proposal.precheck.payload;
        if (!readPayloads.empty()) {
            result.payload = readPayloads.front();
            if (readPayloads.size() > 1)
                readPayloads.pop_front();
        }
        return result;
    }
};

AIRemoteReadOutput exited(int code, const QString& errorText = {}, const QString& out = {})
{
    return {out, errorText + QStringLiteral("\n__TW_AI_EXIT__:") + QString::number(code) + QLatin1Char('\n'), false,
            {QStringLiteral("login-secret")}};
}

class ActionExecutor : public ::testing::Test {
protected:
    ActionWorld world;
    AIRememberedElevationStore elevation;
    ScriptedHost host;
    std::unique_ptr<AIActionExecutor> executor;

    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        make({});
    }

    void make(AIActionExecutor::Limits limits)
    {
        AIActionExecutor::Collaborators c;
        c.server = [](const QUuid& id) -> std::optional<AIDeviceOwner> {
            if (id.isNull())
                return std::nullopt;
            return AIDeviceOwner{id, AIDeviceOwner::Kind::linux, QStringLiteral("ops"), std::nullopt};
        };
        c.read = [this](AIActionProposal proposal, AIReadGrant, double, std::stop_token) -> QCoro::Task<AIDeviceReadResult> {
            co_return host.read(proposal);
        };
        c.remote = [this](QString command, AIDeviceOwner, Privilege privilege, double, qint64,
                          AIActionExecutor::PreSendCheck preSend, std::optional<AIActionExecutor::SendGate>,
                          std::stop_token stop) {
            return host.run({command, privilege, std::nullopt}, std::move(preSend), stop);
        };
        c.elevatedRemote = [this](QString command, AIDeviceOwner, QString password, double, qint64,
                                  AIActionExecutor::PreSendCheck preSend, std::optional<AIActionExecutor::SendGate>,
                                  std::stop_token stop) {
            return host.run({command, Privilege::elevated, password}, std::move(preSend), stop);
        };
        c.now = [this] { return world.now; };
        c.limits = limits;
        executor = std::make_unique<AIActionExecutor>(*world.repository, elevation, std::move(c));
    }

    static AIActionExecutor::Limits quickLimits()
    {
        AIActionExecutor::Limits limits;
        limits.commandTimeout = 0.4;
        limits.restartTimeout = 0.4;
        limits.preSendReadTimeout = 0.4;
        limits.verificationBudget = 1.5;
        limits.verificationReadTimeout = 0.5;
        limits.secondReadAfter = 0.2;
        limits.thirdReadAfter = 0.4;
        return limits;
    }

    AIActionExecutionTicket approved(const AIActionProposal& p) { return world.repository->approveProposal(world.registered(p)); }

    std::optional<AIActionRecord> record(const QUuid& id) { return world.repository->findRecord(id); }
};

TEST_F(ActionExecutor, ACommandRunsOnceAndASecondUseOfItsTicketSendsNothing)
{
    const AIActionProposal p = world.command(QStringLiteral("df -h"));
    const AIActionExecutionTicket ticket = approved(p);
    host.outputs.push_back(exited(0, QStringLiteral("warning: login-secret"), QStringLiteral("/dev/sda1 10G\n")));

    const AIActionReceipt receipt = waitFor(executor->execute(ticket));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted);
    EXPECT_EQ(receipt.exitCode, 0);
    EXPECT_EQ(receipt.standardOutput, QStringLiteral("/dev/sda1 10G\n"));
    EXPECT_EQ(receipt.errorOutput, QStringLiteral("warning: [REDACTED]"));
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].command, QStringLiteral("df -h"));
    EXPECT_EQ(host.calls[0].privilege, Privilege::standard);
    ASSERT_TRUE(record(p.id));
    EXPECT_EQ(record(p.id)->state, AIActionState::commandCompleted);
    EXPECT_EQ(record(p.id)->receipt, receipt);

    const AIActionReceipt again = waitFor(executor->execute(ticket));
    EXPECT_EQ(again.state, AIActionState::commandFailed);
    EXPECT_EQ(again.detail, QStringLiteral("身份、授权或执行前状态已变化，未发送命令。"));
    EXPECT_EQ(host.calls.size(), 1u);
    // Not stored: the record keeps the first run's receipt.
    EXPECT_EQ(record(p.id)->receipt, receipt);
}

TEST_F(ActionExecutor, RunsAreSerialAcrossHosts)
{
    // A second Linux host in the catalog and the grant.
    const QUuid otherOwner = fixedUuid(3);
    const AIDeviceCatalogEntry other =
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + otherOwner.toString(QUuid::WithoutBraces),
                     QStringLiteral("db-01"), otherOwner, QStringLiteral("db-01"));
    world.entries.append(other);
    world.grant = AIReadGrant::issue(world.session, world.catalog.snapshot().revision(), {world.host, other}, kModel,
                                     {AIReadCategory::context, AIReadCategory::metrics});
    world.grants.store(world.grant);
    host.delay = std::chrono::milliseconds(300);

    const AIActionProposal first = world.command(QStringLiteral("uptime"));
    const AIActionProposal second = world.proposal(AIAction::executeSSHCommand, other, QStringLiteral("hostname"));
    const AIActionExecutionTicket firstTicket = approved(first);
    world.repository->registerProposal(second, world.grant, other);
    const AIActionExecutionTicket secondTicket = world.repository->approveProposal(second);

    // Both approved at the same moment: the second starts only after the
    // first has its receipt, although it runs on another host.
    QCoro::Task<AIActionReceipt> a = executor->execute(firstTicket);
    QCoro::Task<AIActionReceipt> b = executor->execute(secondTicket);
    EXPECT_EQ(executor->pendingRuns(), 2);
    EXPECT_EQ(waitFor(b).state, AIActionState::commandCompleted);
    EXPECT_EQ(record(first.id)->state, AIActionState::commandCompleted);
    EXPECT_EQ(waitFor(a).state, AIActionState::commandCompleted);
    EXPECT_EQ(host.events, QStringList({QStringLiteral("start uptime"), QStringLiteral("end uptime"),
                                        QStringLiteral("start hostname"), QStringLiteral("end hostname")}));
    EXPECT_EQ(executor->pendingRuns(), 0);
}

TEST_F(ActionExecutor, TheDeadlineBeforeTheFirstCheckSendsNothingAndAfterItLeavesTheOutcomeUnknown)
{
    make(quickLimits());
    struct Row {
        int delayAt;
        AIActionState state;
        const char* detail;
    };
    const std::vector<Row> rows{
        {0, AIActionState::commandFailed, "身份、授权或执行前状态已变化，未发送命令。"},
        // Checks passed, but the runner never got to the command.
        {2, AIActionState::outcomeUnknown, "连接或登录未完成，命令没有到达主机；记录仍按结果未知保存，请只读复核后再决定。"},
        {4, AIActionState::outcomeUnknown, "连接中断或超时，命令结果未知；禁止自动重试，请只读复核。"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delayAt);
        host.delayAt = row.delayAt;
        host.delay = std::chrono::milliseconds(3000);
        const AIActionProposal p = world.command(QStringLiteral("uptime"));
        QElapsedTimer clock;
        clock.start();
        const AIActionReceipt receipt = waitFor(executor->execute(approved(p)));
        EXPECT_LT(clock.elapsed(), 2500);
        EXPECT_EQ(receipt.state, row.state);
        EXPECT_EQ(receipt.detail, QString::fromUtf8(row.detail));
        EXPECT_FALSE(receipt.exitCode.has_value());
        // Stored: the ticket had been redeemed.
        EXPECT_EQ(record(p.id)->state, row.state);
    }
}

TEST_F(ActionExecutor, ARestartWhoseTargetChangedIsNotSent)
{
    AIActionProposal p = world.proposal(AIAction::restartSystemdService, world.unit);
    p.precheck.payload = AIJSONValue::string(QStringLiteral("ActiveState=active\n"));
    const AIActionExecutionTicket ticket = approved(p);
    host.readPayloads = {AIJSONValue::string(QStringLiteral("ActiveState=inactive\n"))};
    const AIActionReceipt receipt = waitFor(executor->execute(ticket));
    EXPECT_EQ(receipt.state, AIActionState::commandFailed);
    EXPECT_EQ(receipt.detail, QStringLiteral("身份、授权或执行前状态已变化，未发送命令。"));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(record(p.id)->state, AIActionState::commandFailed);
}

TEST_F(ActionExecutor, ARestartIsVerifiedByReadsSpacedOverTheBudget)
{
    make(quickLimits());
    const AIJSONValue inactive = AIJSONValue::string(QStringLiteral("ActiveState=activating\n"));
    const AIJSONValue active = AIJSONValue::string(QStringLiteral("Id=nginx.service\nActiveState=active\n"));

    // Seen running at the second read, which comes after a pause.
    AIActionProposal p = world.proposal(AIAction::restartSystemdService, world.unit);
    p.precheck.payload = inactive;
    const AIActionExecutionTicket ticket = approved(p);
    host.readPayloads = {inactive, inactive, active};
    QElapsedTimer clock;
    clock.start();
    const AIActionReceipt verified = waitFor(executor->execute(ticket));
    EXPECT_EQ(verified.state, AIActionState::verified);
    EXPECT_EQ(verified.detail, QStringLiteral("命令成功，目标运行状态已复核；应用健康需进一步检查。"));
    ASSERT_TRUE(verified.verification);
    EXPECT_EQ(verified.verification->payload, active);
    EXPECT_GE(clock.elapsed(), 180);
    EXPECT_EQ(host.reads, 3); // the pre-send read and two verification reads
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].command, QStringLiteral("LC_ALL=C; export LC_ALL; systemctl restart 'nginx.service'"));
    EXPECT_EQ(record(p.id)->state, AIActionState::verified);

    // Never running: three reads, then the last read is kept.
    AIActionProposal q = world.proposal(AIAction::restartSystemdService, world.unit);
    q.precheck.payload = inactive;
    host.reads = 0;
    host.readPayloads = {inactive};
    const AIActionReceipt failed = waitFor(executor->execute(approved(q)));
    EXPECT_EQ(failed.state, AIActionState::verificationFailed);
    EXPECT_EQ(failed.detail, QStringLiteral("未确认目标恢复运行；没有自动重试重启。"));
    ASSERT_TRUE(failed.verification);
    EXPECT_EQ(failed.verification->payload, inactive);
    EXPECT_EQ(host.reads, 4);
    EXPECT_EQ(record(q.id)->state, AIActionState::verificationFailed);

    // A restart that exits 1: failed, the code only in the text.
    AIActionProposal r = world.proposal(AIAction::restartSystemdService, world.unit);
    host.readPayloads.clear();
    host.outputs.push_back(exited(1, QStringLiteral("Job for nginx.service failed.")));
    const AIActionReceipt exitOne = waitFor(executor->execute(approved(r)));
    EXPECT_EQ(exitOne.state, AIActionState::commandFailed);
    EXPECT_EQ(exitOne.detail, QStringLiteral("重启命令失败（退出码 1），没有自动重试。"));
    EXPECT_FALSE(exitOne.exitCode.has_value());
}

TEST_F(ActionExecutor, ElevationUsesTheTypedPasswordAndRemembersItOnlyWhenAsked)
{
    const QString sudoTerminal = QStringLiteral("sudo: a terminal is required to read the password");
    const auto needingElevation = [&] {
        const AIActionProposal p = world.command(QStringLiteral("sudo -n apt-get update"));
        host.outputs.push_back(exited(1, sudoTerminal));
        EXPECT_EQ(waitFor(executor->execute(approved(p))).state, AIActionState::requiresLocalElevation);
        EXPECT_EQ(record(p.id)->state, AIActionState::requiresLocalElevation);
        return p;
    };

    // Passwords that cannot be sent are refused before anything is sent.
    for (const QString& bad : {QString(), QStringLiteral("pa\tss"), QStringLiteral("pass\n")}) {
        const AIActionProposal p = needingElevation();
        const size_t calls = host.calls.size();
        const AIActionReceipt refused =
            waitFor(executor->execute(world.repository->approveElevatedProposal(p), bad, true));
        EXPECT_EQ(refused.state, AIActionState::commandFailed);
        EXPECT_EQ(refused.detail, QStringLiteral("身份、授权或执行前状态已变化，未发送命令。"));
        EXPECT_EQ(host.calls.size(), calls);
    }

    const AIActionProposal q = needingElevation();
    const auto scope = AIActionAuthenticationScope::of(q);
    const size_t before = host.calls.size();
    const QString password = QStringLiteral("   ");
    host.outputs.push_back(exited(0, QString(), QStringLiteral("Hit:1 http://deb   ok\n")));
    const AIActionReceipt ran =
        waitFor(executor->execute(world.repository->approveElevatedProposal(q), password, true));
    EXPECT_EQ(ran.state, AIActionState::commandCompleted);
    ASSERT_EQ(host.calls.size(), before + 1);
    EXPECT_EQ(host.calls.back().privilege, Privilege::elevated);
    EXPECT_EQ(host.calls.back().password, password);
    EXPECT_EQ(ran.standardOutput, QStringLiteral("Hit:1 http://deb[REDACTED]ok\n"));
    EXPECT_TRUE(elevation.contains(scope));

    // Under the full tier, the same sudo command of the conversation reuses
    // it without asking.
    world.repository->setGrant(AIOperationPermission::full, fixedUuid(50), world.grant);
    const AIActionProposal r = world.command(QStringLiteral("sudo -n apt-get update"));
    host.outputs.push_back(exited(0));
    const AIActionReceipt reused = waitFor(executor->execute(approved(r)));
    EXPECT_EQ(reused.state, AIActionState::commandCompleted);
    ASSERT_EQ(host.calls.size(), before + 2);
    EXPECT_EQ(host.calls.back().privilege, Privilege::elevated);
    EXPECT_EQ(host.calls.back().password, password);

    // sudo refuses it: the remembered password is forgotten.
    const AIActionProposal s = world.command(QStringLiteral("sudo -n apt-get update"));
    host.outputs.push_back(exited(1, QStringLiteral("Sorry, try again.\nsudo: 1 incorrect password attempt")));
    EXPECT_EQ(waitFor(executor->execute(approved(s))).state, AIActionState::commandFailed);
    EXPECT_FALSE(elevation.contains(scope));
    const AIActionProposal t = world.command(QStringLiteral("sudo -n apt-get update"));
    host.outputs.push_back(exited(0));
    waitFor(executor->execute(approved(t)));
    EXPECT_EQ(host.calls.back().privilege, Privilege::standard);
}

TEST_F(ActionExecutor, AForgetWhileARunWaitsKeepsItFromStoringThePassword)
{
    const QString sudoTerminal = QStringLiteral("sudo: a password is required");
    const AIActionProposal p = world.command(QStringLiteral("sudo -n apt-get update"));
    host.outputs.push_back(exited(1, sudoTerminal));
    waitFor(executor->execute(approved(p)));

    // A slow run ahead of it in the queue.
    host.delay = std::chrono::milliseconds(300);
    const AIActionProposal slow = world.command(QStringLiteral("uptime"));
    QCoro::Task<AIActionReceipt> ahead = executor->execute(approved(slow));
    host.outputs.push_back(exited(0));
    host.outputs.push_back(exited(0));
    QCoro::Task<AIActionReceipt> elevated =
        executor->execute(world.repository->approveElevatedProposal(p), QStringLiteral("secret"), true);
    executor->forgetAuthentication(world.session);
    EXPECT_EQ(waitFor(elevated).state, AIActionState::commandCompleted);
    waitFor(ahead);
    EXPECT_FALSE(elevation.contains(AIActionAuthenticationScope::of(p)));

    // An elevated command ticket with no password and none remembered is
    // refused before sending.
    const AIActionProposal q = world.command(QStringLiteral("sudo -n apt-get update"));
    host.delay = std::chrono::milliseconds(0);
    host.outputs.push_back(exited(1, sudoTerminal));
    waitFor(executor->execute(approved(q)));
    const size_t calls = host.calls.size();
    const AIActionReceipt refused = waitFor(executor->execute(world.repository->approveElevatedProposal(q)));
    EXPECT_EQ(refused.state, AIActionState::commandFailed);
    EXPECT_EQ(host.calls.size(), calls);
}

} // namespace
