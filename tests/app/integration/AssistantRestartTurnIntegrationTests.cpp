// A model-driven unit restart through the program's composition root: the
// coordinator, tool gateway, read service, action repository and executor
// TarnwickApp makes, the tool-calling client against the fake model provider
// on loopback, and the systemd peer (systemd-nspawn) as the server. The model
// lists the host's services, then proposes a restart of one of them with the
// action tool; the turn ends with the proposal waiting and the unit
// untouched. The operator's approval then runs it through the executor: the
// login user may not restart units itself, so the record asks for elevation,
// and the elevated run with the sudo password restarts the unit; the receipt
// is returned and kept in the repository.

#include "app/integration/AppIntegrationSupport.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIOperationPermission.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceSelection.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "support/FakeModelProvider.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace tw::test {
namespace {

using Kind = AIOpsConversationEvent::Kind;

const QString kUnit = QStringLiteral("tw-sleep.service");

QCoro::Task<std::vector<AIOpsConversationEvent>> drained(AIOpsTurnEventStream& stream)
{
    std::vector<AIOpsConversationEvent> events;
    while (auto event = co_await stream.next())
        events.push_back(std::move(*event));
    co_return events;
}

class AssistantRestartTurn : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        peer = SystemdPeerFixture::shared();
        peer->runAsRoot(QStringLiteral("systemctl start ") + kUnit);
        setAppLanguage(QStringLiteral("zh-Hans"));

        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = folder.path() + QStringLiteral("/ai-operations-v2/actions.json");
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
        server = saveTrustedLinuxServer(*app, QStringLiteral("systemd-peer"), peer->host(), peer->port(),
                                        peer->adminUser(), peer->adminPassword());
        QElapsedTimer clock;
        clock.start();
        while (!app->aiActions().isReady() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(app->aiActions().isReady());
    }

    QString mainPID() const
    {
        return peer->runAsRoot(QStringLiteral("systemctl show -p MainPID --value ") + kUnit).trimmed();
    }

    // A turn of the operator's conversation over the peer's host, reads and
    // actions on, under the ask tier.
    AIOpsTurnSnapshot snapshot()
    {
        AIOpsTurnSnapshot s;
        s.turnID = QUuid::createUuid();
        s.profile.id = makeUuid();
        s.profile.provider = QStringLiteral("custom");
        s.profile.endpoint = *AIModelEndpoint::fromText(provider->baseURL());
        s.profile.model = QStringLiteral("fake-chat-large");
        s.profile.apiProtocol = LLMProtocol::chatCompletions;
        s.profile.toolVerification =
            AIModelToolVerification{AIModelToolCapability::supported, s.profile.fingerprint(), Date::now()};
        s.apiKey = QStringLiteral("sk-app-restart-turn");
        const AIDeviceCatalogSnapshot catalog = app->aiCatalog().snapshot();
        const AIAssetID hostID = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::single, {hostID}, catalog.revision(), catalog.entries());
        s.grant = app->aiCatalog().issueGrant(makeUuid(), selection, s.profile.fingerprint(),
                                              {AIReadCategory::context, AIReadCategory::services});
        app->aiReadGrants().store(s.grant);
        app->aiActions().setGrant(AIOperationPermission::ask, s.turnID, s.grant);
        s.instructions = QStringLiteral("Help the operator.");
        s.messages = {AIWireMessage{AIWireMessage::Role::user, QStringLiteral("重启 tw-sleep 服务"), {}, {}, {}}};
        s.readsEnabled = true;
        s.actionsEnabled = true;
        s.deadline = Date::now().addingSeconds(120);
        return s;
    }

    QTemporaryDir folder;
    SystemdPeerFixture* peer = nullptr;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
};

TEST_F(AssistantRestartTurn, TheModelsRestartWaitsForApprovalThenRunsAndItsReceiptIsKept)
{
    const QString before = mainPID();
    const QString hostTarget = QStringLiteral(R"({"kind":"linuxHost","stableID":"%1"})").arg(aiServerStableID(server));
    const QString unitID = QStringLiteral("linux:") + server.id.toString(QUuid::WithoutBraces).toLower()
        + QLatin1Char(':') + kUnit;
    provider->setTurns({
        FakeModelProvider::toolTurn(
            {{QStringLiteral("call_list"), QStringLiteral("list_services"),
              QStringLiteral(R"({"assetID":%1})").arg(hostTarget)}}),
        FakeModelProvider::toolTurn(
            {{QStringLiteral("call_restart"), QStringLiteral("propose_action"),
              QStringLiteral(R"({"action":"restart_systemd_service","target":{"kind":"systemdUnit","stableID":"%1"},)"
                             R"("reason":"the operator asked for it"})")
                  .arg(unitID)}}),
        FakeModelProvider::textTurn(QStringLiteral("The restart waits for your approval.")),
    });

    const AIOpsTurnSnapshot s = snapshot();
    AIOpsTurnEventStream stream =
        app->aiConversationCoordinator().run(s, std::make_shared<AIOpsModelClient>(s.profile), app->aiToolGateway());
    const std::vector<AIOpsConversationEvent> events = waitFor(drained(stream));
    ASSERT_FALSE(events.empty());
    std::optional<QUuid> proposed;
    for (const AIOpsConversationEvent& event : events)
        if (event.kind() == Kind::actionProposed)
            proposed = *event.proposalID();
    ASSERT_TRUE(proposed) << "the turn proposed nothing";
    ASSERT_EQ(events.back().kind(), Kind::turnFinished);
    EXPECT_EQ(events.back().outcome()->failedCount, 0);

    // The model got the service list, then the proposal's answer, each as
    // the tool message of its call.
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json listed = json::parse(QByteArray::fromStdString(requests[1]["body"].get<std::string>()));
    EXPECT_EQ(listed["messages"].back()["tool_call_id"], "call_list");
    EXPECT_NE(listed["messages"].back()["content"].get<std::string>().find(kUnit.toStdString()), std::string::npos);
    const Json answered = json::parse(QByteArray::fromStdString(requests[2]["body"].get<std::string>()));
    const Json& tool = answered["messages"].back();
    EXPECT_EQ(tool["role"], "tool");
    EXPECT_EQ(tool["tool_call_id"], "call_restart");
    const std::string content = tool["content"].get<std::string>();
    EXPECT_NE(content.find("\"state\":\"proposed\""), std::string::npos) << content;

    // Nothing ran on the model's word.
    const std::optional<AIActionRecord> waiting = app->aiActions().activeRecord(*proposed);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, AIActionState::proposed);
    EXPECT_EQ(waiting->proposal.action, AIAction::restartSystemdService);
    EXPECT_EQ(waiting->proposal.turnID, s.turnID);
    EXPECT_EQ(mainPID(), before);

    // The operator approves: the login user's own rights are refused by
    // systemd, and the record asks for elevation.
    const AIActionReceipt refused =
        waitFor(app->aiActionExecutor().execute(app->aiActions().approveProposal(waiting->proposal)));
    EXPECT_EQ(refused.state, AIActionState::requiresLocalElevation) << refused.detail.toStdString();
    EXPECT_EQ(mainPID(), before);

    // With sudo's password the unit restarts, the re-read confirms it, and
    // the receipt is the record's.
    const AIActionReceipt receipt = waitFor(app->aiActionExecutor().execute(
        app->aiActions().approveElevatedProposal(waiting->proposal), peer->adminPassword()));
    EXPECT_EQ(receipt.state, AIActionState::verified) << receipt.detail.toStdString();
    EXPECT_EQ(receipt.proposalID, *proposed);
    EXPECT_NE(mainPID(), before);
    EXPECT_EQ(peer->runAsRoot(QStringLiteral("systemctl is-active ") + kUnit).trimmed(), QStringLiteral("active"));
    const auto active = app->aiActions().activeRecord(*proposed);
    const std::optional<AIActionRecord> stored = active ? active : app->aiActions().findRecord(*proposed);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, AIActionState::verified);
    ASSERT_TRUE(stored->receipt);
    EXPECT_EQ(stored->receipt->state, AIActionState::verified);
    EXPECT_EQ(app->aiConversationCoordinator().runningTurnCount(), 0u);
}

} // namespace
} // namespace tw::test
