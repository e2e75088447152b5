// Approved actions through the program's composition root against the
// loopback sshd: a saved Linux server whose host key the user approved, a
// conversation's grant over its host, a proposal registered with the state
// the read service read, a ticket from the one repository, and the run by
// the one executor the program made (its status read through the read
// service, its command through the assistant's runner on the server's
// login). The sshd runs on this machine, so what the command prints is this
// host's own.
#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIOperationPermission.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/reads/AIDeviceReadRequest.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIReadGrant.h"
#include "app/AppServices.h"
#include "app/AssistantProposalSupport.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "ssh/SSHSessionPool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace tw::test {
namespace {

struct ActionApp {
    QTemporaryDir dir;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
    AIReadGrant grant;
    std::optional<AIDeviceCatalogEntry> found;
    const AIDeviceCatalogEntry& host() const { return *found; }

    explicit ActionApp(const SshdFixture& sshd)
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
        server = saveLoopbackLinuxServer(*app, sshd);
        QElapsedTimer clock;
        clock.start();
        while (!app->aiActions().isReady() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const AIDeviceCatalogSnapshot snapshot = app->aiCatalog().snapshot();
        const AIAssetID hostID = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            if (entry.assetID() == hostID)
                found = entry;
        if (!found)
            return;
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::single, {hostID}, snapshot.revision(), snapshot.entries());
        grant = app->aiCatalog().issueGrant(makeUuid(), selection, QStringLiteral("model"),
                                           {AIReadCategory::context, AIReadCategory::metrics});
        app->aiReadGrants().store(grant);
    }

    // A proposal as the tool gateway makes it: the host's state read just
    // before, registered under the grant.
    AIActionProposal propose(const QString& command, const QUuid& turn = makeUuid(), double lifetime = 300)
    {
        AIDeviceReadRequest request;
        request.tool = AIDeviceReadTool::getDeviceSystemInfo;
        request.assetID = host().assetID();
        const AIDeviceReadResult precheck = waitFor(app->aiReadService().read(request, grant));
        AIActionProposal p = commandProposal(
            grant, host(), turn,
            {.command = command, .impact = QStringLiteral("prints text"), .reason = QStringLiteral("check"),
             .seconds = lifetime});
        p.precheck = precheck;
        app->aiActions().registerProposal(p, grant, host());
        return p;
    }
};

TEST(AssistantActionIntegration, AnApprovedCommandRunsOnceThroughTheProgramsExecutor)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    const qint64 start = sshd->logMark();
    ActionApp world(*sshd);
    ASSERT_TRUE(world.app->aiActions().isReady());
    ASSERT_TRUE(world.found);

    // The card's approval: a ticket, then the executor. The command runs in
    // the C locale the channel asked for, under /bin/sh whatever the login
    // shell, and its output and status come back.
    const AIActionProposal p =
        world.propose(QStringLiteral("echo \"tw-$((6*7)) $LC_ALL\"; echo warn >&2; test -n \"$0\""));
    const AIActionExecutionTicket ticket = world.app->aiActions().approveProposal(p);
    const AIActionReceipt receipt = waitFor(world.app->aiActionExecutor().execute(ticket));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted) << receipt.detail.toStdString();
    EXPECT_EQ(receipt.standardOutput, QStringLiteral("tw-42 C\n"));
    EXPECT_EQ(receipt.errorOutput, QStringLiteral("warn"));
    EXPECT_EQ(receipt.exitCode, 0);
    const auto record = world.app->aiActions().activeRecord(p.id);
    const auto stored = record ? record : world.app->aiActions().findRecord(p.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, AIActionState::commandCompleted);

    // A second card on the same host: the state reads and both commands are
    // channels of the server's one reused login.
    const AIActionProposal second = world.propose(QStringLiteral("echo second"));
    const AIActionReceipt secondReceipt =
        waitFor(world.app->aiActionExecutor().execute(world.app->aiActions().approveProposal(second)));
    EXPECT_EQ(secondReceipt.standardOutput, QStringLiteral("second\n")) << secondReceipt.detail.toStdString();
    EXPECT_EQ(world.app->services().sshSessions()->connectionsStarted(), 1u);
    EXPECT_EQ(sshd->logSince(start).count(QStringLiteral("Accepted password for ") + sshd->username()
                                          + QLatin1Char(' ')),
              1);

    // The same ticket again sends nothing.
    const qint64 mark = sshd->logMark();
    const AIActionReceipt again = waitFor(world.app->aiActionExecutor().execute(ticket));
    EXPECT_EQ(again.state, AIActionState::commandFailed);
    QThread::msleep(200);
    EXPECT_FALSE(sshd->logSince(mark).contains(QLatin1String("Connection from")));
    QFile actions(world.app->aiActions().filePath());
    ASSERT_TRUE(actions.open(QIODevice::ReadOnly));
    EXPECT_FALSE(actions.readAll().contains(sshd->password().toUtf8()));
}

// The approval card's decision (the decisions the assistant's page calls):
// everything is checked and the ticket issued before the record changes,
// then the record moves on and its run starts in the same step. A refused
// check or a failed save leaves the record proposed and sends nothing.
TEST(AssistantActionIntegration, ACardsApprovalStartsItsRunInOneStepOrLeavesTheRecordProposed)
{
    TW_REQUIRE_SSHD(true);
    setAppLanguage(QStringLiteral("zh-Hans"));
    ActionApp world(*sshd);
    ASSERT_TRUE(world.app->aiActions().isReady());
    ASSERT_TRUE(world.found);
    AIActionRepository& actions = world.app->aiActions();
    AIActionExecutor& executor = world.app->aiActionExecutor();
    AIApprovalDecisions& decisions = world.app->aiApprovals();
    QStringList failures;
    QObject::connect(&decisions, &AIApprovalDecisions::failed, [&](const QString& text) { failures.append(text); });
    // Each command leaves a file on the host (this machine) when it runs.
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(marks.path()).constData(), 0777), 0);
    auto touching = [&](const char* name) {
        return QStringLiteral("touch %1/%2").arg(marks.path(), QString::fromLatin1(name));
    };
    auto ran = [&](const char* name) { return QFile::exists(marks.path() + QLatin1Char('/') + QLatin1String(name)); };
    auto stateOf = [&](const QUuid& id) { return actions.activeRecord(id) ? actions.activeRecord(id)->state
                                                                          : AIActionState::expired; };

    // Approved: when the decision returns the record is executing and its
    // run is on the executor's queue; it runs once.
    const AIActionProposal approved = world.propose(touching("approved"));
    decisions.approve(approved.id);
    EXPECT_EQ(stateOf(approved.id), AIActionState::executing);
    EXPECT_EQ(executor.pendingRuns(), 1);
    EXPECT_TRUE(failures.isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return executor.pendingRuns() == 0; }, 30000));
    EXPECT_TRUE(ran("approved"));
    const std::optional<AIActionRecord> settledRecord = actions.findRecord(approved.id);
    ASSERT_TRUE(settledRecord);
    EXPECT_EQ(settledRecord->state, AIActionState::commandCompleted);

    // Expired before the click: refused, still proposed, nothing sent.
    const AIActionProposal lapsed = world.propose(touching("lapsed"), makeUuid(), 0.2);
    QThread::msleep(300);
    decisions.approve(lapsed.id);
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(stateOf(lapsed.id), AIActionState::proposed);
    EXPECT_FALSE(actions.hasApproval(lapsed.id));
    EXPECT_EQ(executor.pendingRuns(), 0);

    // A save that fails while the ticket is issued (the actions file
    // replaced by a link): refused, still proposed, no ticket, nothing sent.
    const AIActionProposal unsaved = world.propose(touching("unsaved"));
    const QString file = actions.filePath();
    ASSERT_TRUE(QFile::rename(file, file + QStringLiteral(".kept")));
    ASSERT_TRUE(QFile::link(file + QStringLiteral(".kept"), file));
    decisions.approve(unsaved.id);
    EXPECT_EQ(failures.size(), 2);
    EXPECT_EQ(stateOf(unsaved.id), AIActionState::proposed);
    EXPECT_EQ(actions.ticketCount(), 0u);
    EXPECT_EQ(executor.pendingRuns(), 0);
    EXPECT_TRUE(test::holdsFor([&] { return !ran("lapsed") && !ran("unsaved"); }, 500));
}

TEST(AssistantActionIntegration, TheTiersAutomaticApprovalRunsThroughTheSameExecutor)
{
    TW_REQUIRE_SSHD(true);
    ActionApp world(*sshd);
    const QUuid turn = makeUuid();
    world.app->aiActions().setGrant(AIOperationPermission::assist, turn, world.grant);
    const AIActionProposal p = world.propose(QStringLiteral("hostname"), turn);
    const std::optional<AIActionExecutionTicket> ticket = world.app->aiActions().submit(p);
    ASSERT_TRUE(ticket);
    const AIActionReceipt receipt = waitFor(world.app->aiActionExecutor().execute(*ticket));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted) << receipt.detail.toStdString();
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(receipt.standardOutput, QString::fromLocal8Bit(name) + QLatin1Char('\n'));
}

} // namespace
} // namespace tw::test
