// A model turn through the program's composition root: the coordinator,
// the tool gateway and the read grants TarnwickApp makes, a grant over a
// saved server from its catalog, and the tool-calling client against the
// fake model provider on loopback. A turn with reads lists the granted
// device through the program's gateway and sends the page back to the
// model; a turn without reads offers only the request tool and ends when
// the model asks for read access; a question about the assistant's
// abilities is answered without any request.

#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceSelection.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/FakeModelProvider.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Kind = AIOpsConversationEvent::Kind;

// One saved server, in the JSON form the server directory keeps in the settings. Its host lies in
// a block reserved for documentation, so no real machine stands behind it. The counts of 1 in the
// read test come from this single record, and its name is searched for in the tool's answer.
const char* kServers = R"([
  {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
   "port":22,"username":"root","allowInsecureTLS":false}
])";

// Collects events until next() yields an empty value, which marks the end of the turn. The stream
// is taken by reference and the coroutine keeps only that reference, so the caller's stream must
// outlive the task; each test holds it in a local while waitFor runs.
QCoro::Task<std::vector<AIOpsConversationEvent>> drained(AIOpsTurnEventStream& stream)
{
    std::vector<AIOpsConversationEvent> events;
    while (auto event = co_await stream.next())
        events.push_back(std::move(*event));
    co_return events;
}

class AssistantTurnApp : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        // Written before TarnwickApp is built over the same settings, so web-01 is already in the
        // directory when the program starts.
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(kServers));
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
    }

    // Builds a turn with reads off and access requests allowed; a test that needs reads switches
    // them on in its copy. Call it just before the run, because the deadline starts counting here.
    AIOpsTurnSnapshot snapshot(const QString& prompt)
    {
        AIOpsTurnSnapshot s;
        s.turnID = QUuid::createUuid();
        s.profile.id = makeUuid();
        s.profile.provider = QStringLiteral("custom");
        s.profile.endpoint = *AIModelEndpoint::fromText(provider->baseURL());
        s.profile.model = QStringLiteral("fake-chat-large");
        s.profile.apiProtocol = LLMProtocol::chatCompletions;
        // The fingerprint is taken after provider, endpoint, model and protocol are set, and taken
        // again for the grant below. A profile field changed between the two could leave the
        // verification and the grant describing different profiles.
        s.profile.toolVerification =
            AIModelToolVerification{AIModelToolCapability::supported, s.profile.fingerprint(), Date::now()};
        s.apiKey = QStringLiteral("sk-app-turn");
        const AIDeviceCatalogSnapshot catalog = app->aiCatalog().snapshot();
        // Kind::all needs no list of IDs. Revision and entries come from one catalog snapshot, so
        // they belong together.
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::all, {}, catalog.revision(), catalog.entries());
        s.grant = app->aiCatalog().issueGrant(makeUuid(), selection, s.profile.fingerprint(), {AIReadCategory::context});
        // The turn carries the grant itself, and the program's own grant store gets it too.
        app->aiReadGrants().store(s.grant);
        s.instructions = QStringLiteral("Help the operator.");
        s.messages = {AIWireMessage{AIWireMessage::Role::user, prompt, {}, {}, {}}};
        s.readsEnabled = false;
        s.allowAccessRequests = true;
        s.deadline = Date::now().addingSeconds(60);
        return s;
    }

    std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    std::unique_ptr<TarnwickApp> app;
};

// The run gets no gateway and the script holds one tool turn, so the request for access has to end
// the turn by itself: one request out, two events back.
TEST_F(AssistantTurnApp, ATurnWithoutReadsAsksForAccessThroughTheProgramsCoordinator)
{
    provider->setTurns({FakeModelProvider::toolTurn(
        {{QStringLiteral("call_a"), QStringLiteral("request_read_access"), QStringLiteral("{}")}})});
    const AIOpsTurnSnapshot s = snapshot(QStringLiteral("web-01 为什么变慢？"));
    AIOpsTurnEventStream stream =
        app->aiConversationCoordinator().run(s, std::make_shared<AIOpsModelClient>(s.profile), nullptr);
    const std::vector<AIOpsConversationEvent> events = waitFor(drained(stream));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind(), Kind::accessRequested);
    EXPECT_EQ(events[1].outcome()->reason, QStringLiteral("authorization_required"));

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The recorded body is a string inside the request's JSON, so it is parsed a second time.
    const Json body = json::parse(QByteArray::fromStdString(requests[0]["body"].get<std::string>()));
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "request_read_access");
    EXPECT_EQ(app->aiConversationCoordinator().runningTurnCount(), 0u);
}

TEST_F(AssistantTurnApp, AReadToolRunsThroughTheProgramsGateway)
{
    provider->setTurns({FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_l"), QStringLiteral("list_devices"), QStringLiteral("{}")}}),
                        FakeModelProvider::textTurn(QStringLiteral("One server: web-01."))});
    AIOpsTurnSnapshot s = snapshot(QStringLiteral("列出我的服务器"));
    s.readsEnabled = true;
    AIOpsTurnEventStream stream =
        app->aiConversationCoordinator().run(s, std::make_shared<AIOpsModelClient>(s.profile), app->aiToolGateway());
    const std::vector<AIOpsConversationEvent> events = waitFor(drained(stream));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().outcome()->checkedCount, 1);
    // A listing is local: the granted server counts as not yet read.
    EXPECT_EQ(events.back().outcome()->status, AIOpsTurnOutcome::Status::partial);
    EXPECT_EQ(events.back().outcome()->unreadDeviceCount, 1);

    const auto requests = provider->requests();
    // The first request carries the question, the second the tool's result; the text reply to the
    // second ends the turn.
    ASSERT_EQ(requests.size(), 2u);
    const Json body = json::parse(QByteArray::fromStdString(requests[1]["body"].get<std::string>()));
    const Json& tool = body["messages"].back();
    EXPECT_EQ(tool["role"], "tool");
    EXPECT_EQ(tool["tool_call_id"], "call_l");
    const std::string content = tool["content"].get<std::string>();
    // The searched text has no space after the colon, so this depends on the tool's JSON being
    // written compactly.
    EXPECT_NE(content.find("\"name\":\"web-01\""), std::string::npos) << content;
    EXPECT_NE(content.find("\"total\":1"), std::string::npos);
}

// No turns are scripted, and the empty request list at the end shows that the answer was made
// locally. Its last sentence says that read access is off, which matches readsEnabled in
// snapshot().
TEST_F(AssistantTurnApp, ACapabilityQuestionIsAnsweredWithoutAModel)
{
    const AIOpsTurnSnapshot s = snapshot(QStringLiteral("你能执行SSH命令吗？"));
    AIOpsTurnEventStream stream =
        app->aiConversationCoordinator().run(s, std::make_shared<AIOpsModelClient>(s.profile), nullptr);
    const std::vector<AIOpsConversationEvent> events = waitFor(drained(stream));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].text()->endsWith(QStringLiteral("当前读取授权未开启；需要确认精确设备范围。")));
    EXPECT_EQ(events[1].outcome()->reason, QStringLiteral("local_capability_info"));
    EXPECT_TRUE(provider->requests().empty());
}

} // namespace
} // namespace tw::test
