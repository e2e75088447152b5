// The ways into the assistant as the program builds them: the overview's
// pending work fed by the live conversation store and action repository
// (its approvals button and task rows), a Linux server's page, a Proxmox
// guest's toolbar item and a terminal tab each open the assistant's page
// with the route's server and the task the window composed for the page the
// user left; reopening a task selects its conversation.

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/workspace/AIAssistantWorkspaceModel.h"
#include "app/AssistantProposalSupport.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "shell/AssistantTaskLaunches.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/overview/OverviewView.h"
#include "support/TestSupport.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAbstractButton>
#include <QAction>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tw;

namespace {

const QUuid kWeb = QUuid::fromString(QStringLiteral("0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));
const QUuid kLab = QUuid::fromString(QStringLiteral("5D6E7F80-1A2B-4C3D-8E4F-5A6B7C8D9E0F"));

const char* kServers = R"([
  {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
   "port":22,"username":"root","allowInsecureTLS":false},
  {"id":"5D6E7F80-1A2B-4C3D-8E4F-5A6B7C8D9E0F","name":"lab","kind":"pve","host":"192.0.2.20",
   "port":8006,"username":"root@pam","allowInsecureTLS":false}
])";

QString lower(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

struct Program {
    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::unique_ptr<TarnwickApp> app;

    QString historyFile() const { return dir.path() + QStringLiteral("/ai-operations-v2/history.json"); }

    void start()
    {
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(kServers));
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        options.conversationHistoryFile = historyFile();
        options.associationsFile = dir.path() + QStringLiteral("/ai-operations-v2/associations.json");
        options.investigationsDirectory = dir.path() + QStringLiteral("/ai-agent-events-v1");
        options.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        ASSERT_TRUE(test::waitUntil([&] { return app->aiActions().isReady() && app->aiConversations().isLoaded(); }));
    }

    MainWindow& window() const { return app->mainWindow(); }
    // The assistant's page shown now, if that is the page shown.
    // The model of the assistant's workspace while it is the page shown.
    AIAssistantWorkspaceModel* assistantPage() const
    {
        auto* view = qobject_cast<AIAssistantWorkspaceView*>(window().currentDetailWidget());
        return view ? &view->model() : nullptr;
    }
    OverviewView& overview() const { return *window().overviewPage(); }
};

// A command on web-01 awaiting approval, registered as the tool gateway does.
AIActionProposal registerCommand(TarnwickApp& app)
{
    const AIDeviceCatalogSnapshot snapshot = app.aiCatalog().snapshot();
    std::optional<AIDeviceCatalogEntry> host;
    for (const AIDeviceCatalogEntry& entry : snapshot.entries())
        if (entry.reference.kind() == AIAssetKind::linuxHost)
            host = entry;
    EXPECT_TRUE(host);
    return test::registerCommand(app, *host, makeUuid(), makeUuid(),
                                 {.command = QStringLiteral("df -h"),
                                  .impact = QStringLiteral("reads the file systems"),
                                  .reason = QStringLiteral("disk almost full")});
}

TEST(AssistantRoutesApp, ThePendingWorkFollowsTheLiveStoresAndOpensTheAssistant)
{
    Program program;
    // Two conversations on disk: the older one holds a task.
    const QUuid withTask = makeUuid();
    const QUuid newer = makeUuid();
    {
        AIOpsConversationSession tasked = AIOpsConversationSession::makeEmpty(withTask);
        tasked.title = QStringLiteral("磁盘");
        tasked.updatedAt = Date::now().addingSeconds(-600);
        const QString hostID = QStringLiteral("linux:") + lower(kWeb);
        const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, hostID);
        tasked.tasks = std::vector<AIOpsTask>{AIOpsTask::make(
            makeUuid(), withTask, makeUuid(), QStringLiteral("检查 /var 的空间"), AIOpsTaskKind::diskPressure,
            {AIOpsTaskScope{host, QStringLiteral("fp")}}, AIOpsTaskAcceptancePolicy::applicationRecovery,
            Date::now().addingSeconds(-600))};
        AIOpsConversationSession plain = AIOpsConversationSession::makeEmpty(newer);
        AIOpsConversationRepository(program.historyFile()).save({plain, tasked}, AIDataRedactor());
    }
    program.start();
    TarnwickApp& app = *program.app;
    ASSERT_EQ(app.navigation().route(), NavigationRoute::overview());
    EXPECT_EQ(app.aiConversations().selectedSessionID(), newer);

    // The task is there from the start; no approval waits yet.
    OverviewView& overview = program.overview();
    ASSERT_TRUE(test::waitUntil([&] { return overview.taskRows().size() == 1; }));
    EXPECT_FALSE(overview.approvalsButton());
    EXPECT_TRUE(overview.taskRows().front()->isEnabled());

    // A proposal of the live repository is counted as it arrives.
    const AIActionProposal proposal = registerCommand(app);
    ASSERT_TRUE(test::waitUntil([&] { return overview.approvalsButton() != nullptr; }));
    EXPECT_EQ(overview.approvalsButton()->text(), QStringLiteral("待审批 1 项"));

    // Its button opens the plain assistant: no server, no task.
    overview.approvalsButton()->click();
    ASSERT_EQ(app.navigation().route(), NavigationRoute::assistant());
    ASSERT_TRUE(program.assistantPage());
    EXPECT_FALSE(program.assistantPage()->incomingServerID());
    EXPECT_FALSE(program.assistantPage()->incomingTask());

    // The task row selects its conversation and opens the assistant on it.
    app.navigation().navigate(NavigationRoute::overview());
    ASSERT_EQ(overview.taskRows().size(), 1);
    overview.taskRows().front()->click();
    EXPECT_EQ(app.aiConversations().selectedSessionID(), withTask);
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant());
    ASSERT_TRUE(program.assistantPage());
    EXPECT_FALSE(program.assistantPage()->incomingTask());

    // Settled by the user: the count goes; the task row stays.
    app.aiActions().reject(proposal.id);
    ASSERT_TRUE(test::waitUntil([&] { return overview.approvalsButton() == nullptr; }));
    EXPECT_EQ(overview.taskRows().size(), 1);
}

TEST(AssistantRoutesApp, AServersPageAGuestAndATerminalOpenTheAssistantOnTheirServer)
{
    Program program;
    // A terminal tab of web-01 restored from the last run (disconnected).
    const QUuid tab = makeUuid();
    program.defaults->setData(TerminalWorkspaceStore::restoredTabsKey,
                              "[{\"id\":\"" + uuidText(tab).toUtf8() + "\",\"serverID\":\"" + uuidText(kWeb).toUtf8()
                                  + "\",\"title\":\"web-01\",\"subtitle\":\"root@192.0.2.10:22 · SSH\",\"kind\":\"ssh\"}]");
    program.start();
    TarnwickApp& app = *program.app;

    // The services page of web-01 with nginx selected in its inspector.
    app.linuxWorkspace().inspectorStore().setInspectorSelection(
        LinuxInspectorSelection::service(kWeb, QStringLiteral("nginx.service")), kWeb);
    program.window().openRoute(NavigationRoute::linuxServices(kWeb));
    auto* page = qobject_cast<LinuxServerWorkspaceView*>(program.window().currentDetailWidget());
    ASSERT_TRUE(page);
    QAction* ask = page->findChild<QAction*>(QStringLiteral("askAssistant"));
    ASSERT_TRUE(ask);
    ask->trigger();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant(kWeb));
    ASSERT_TRUE(program.assistantPage());
    EXPECT_EQ(program.assistantPage()->incomingServerID(), kWeb);
    const std::optional<AIOpsTaskLaunch> unit = program.assistantPage()->incomingTask();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->kind, AIOpsTaskKind::systemdFailure);
    EXPECT_EQ(unit->targetStableID, QStringLiteral("linux:%1:nginx.service").arg(lower(kWeb)));
    EXPECT_EQ(program.window().assistantTaskLaunch(), unit);

    // The guest page's toolbar item: the guest of that cluster.
    program.window().openRoute(NavigationRoute::pveInstance(kLab, QStringLiteral("qemu/101")));
    QAction* diagnosis = program.window().instanceDiagnosisAction();
    ASSERT_TRUE(program.window().toolbar()->actions().contains(diagnosis));
    EXPECT_EQ(diagnosis->text(), QStringLiteral("检查启动失败与近期任务"));
    diagnosis->trigger();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant(kLab));
    ASSERT_TRUE(program.assistantPage());
    EXPECT_EQ(program.assistantPage()->incomingServerID(), kLab);
    ASSERT_TRUE(program.assistantPage()->incomingTask());
    EXPECT_EQ(program.assistantPage()->incomingTask()->targetStableID,
              QStringLiteral("pve:%1:qemu/101").arg(lower(kLab)));
    EXPECT_NE(program.assistantPage()->incomingTask()->id, unit->id);
    EXPECT_FALSE(program.window().toolbar()->actions().contains(diagnosis));

    // A launch composed elsewhere (the association sheet's) while the
    // assistant is shown: the same page takes the new server and task up,
    // also when the route stays the same.
    AIAssistantWorkspaceModel* shown = program.assistantPage();
    program.window().startAssistantTask(kWeb, guestSSHCheckLaunch(QStringLiteral("linux:") + lower(kWeb)));
    EXPECT_EQ(program.assistantPage(), shown);
    EXPECT_EQ(shown->incomingServerID(), kWeb);
    ASSERT_TRUE(shown->incomingTask());
    EXPECT_EQ(shown->incomingTask()->targetStableID, QStringLiteral("linux:") + lower(kWeb));
    const AIOpsTaskLaunch again = guestSSHCheckLaunch(QStringLiteral("linux:") + lower(kWeb));
    program.window().startAssistantTask(kWeb, again);
    EXPECT_EQ(program.assistantPage(), shown);
    EXPECT_EQ(shown->incomingTask(), again);

    // The terminal page's "AI 运维" with web-01's tab selected.
    program.window().openRoute(NavigationRoute::terminalWorkspace());
    TerminalWorkspaceView* terminals = program.window().terminalPage();
    ASSERT_TRUE(terminals->assistantButton()->isVisible());
    app.terminalWorkspace().setSelectedSessionID(tab);
    terminals->assistantButton()->click();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant(kWeb));
    ASSERT_TRUE(program.assistantPage());
    EXPECT_EQ(program.assistantPage()->incomingServerID(), kWeb);
    ASSERT_TRUE(program.assistantPage()->incomingTask());
    EXPECT_EQ(program.assistantPage()->incomingTask()->kind, AIOpsTaskKind::investigation);
    EXPECT_FALSE(program.assistantPage()->incomingTask()->targetStableID);

    // The sidebar's assistant row: the plain assistant, the launch kept.
    const std::optional<AIOpsTaskLaunch> fromTerminal = program.window().assistantTaskLaunch();
    app.navigation().navigate(NavigationRoute::overview());
    app.navigation().select(SidebarDestination::assistant());
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant());
    ASSERT_TRUE(program.assistantPage());
    EXPECT_FALSE(program.assistantPage()->incomingServerID());
    EXPECT_EQ(program.window().assistantTaskLaunch(), fromTerminal);

    // On the terminal home: the plain assistant, the held launch kept.
    program.window().openRoute(NavigationRoute::terminalWorkspace());
    app.terminalWorkspace().deselect();
    const std::optional<AIOpsTaskLaunch> held = program.window().assistantTaskLaunch();
    terminals->assistantButton()->click();
    EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant());
    EXPECT_FALSE(program.assistantPage()->incomingServerID());
    EXPECT_EQ(program.window().assistantTaskLaunch(), held);
}

} // namespace
