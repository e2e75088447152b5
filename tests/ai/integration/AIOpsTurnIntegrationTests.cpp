// One turn end to end in each of the three model interfaces: the fake model
// provider on loopback streams the model's rounds as the providers do, the
// tool gateway answers the calls through the device read service, whose
// commands run on the loopback sshd, and the coordinator feeds the results
// back. The requests the provider recorded must carry each tool result in
// its interface's own shape. Also: a call of a tool that was not offered,
// malformed arguments, the round budget, a provider that stalls past the
// turn's deadline and a reply cut at the output limit.

#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "ai/llm/LLMError.h"
#include "ai/ops/turn/TurnTestSupport.h"
#include "ai/scope/CatalogTestSupport.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/FakeModelProvider.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeModelProvider;
using Kind = AIOpsConversationEvent::Kind;

// The read side of the program over the loopback sshd: keyring in memory,
// the host key approved, the login stored, a catalog of the one host, and
// the device read service with the SSH runner.
struct LoopbackReads {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};
    std::shared_ptr<SSHSessionPool> pool = std::make_shared<SSHSessionPool>();
    ManagedServer server;
    AISSHCommandRunner runner{[this](const QUuid& id) -> std::optional<ManagedServer> {
                                  return id == server.id ? std::optional(server) : std::nullopt;
                              },
                              [this](ManagedServer record, std::stop_token stop) {
                                  return trustedSSHCredential(std::move(record), false, trust, keychain, stop);
                              },
                              pool};
    QUuid serverID = makeUuid();
    AIDeviceCatalogEntry host = test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + uuidText(serverID),
                                                   QStringLiteral("loopback"), serverID, QStringLiteral("loopback"));
    AIDeviceCatalog catalog{[this] { return QList<AIDeviceCatalogEntry>{host}; }};
    std::unique_ptr<AIDeviceReadService> reads;

    explicit LoopbackReads(const test::SshdFixture& sshd)
    {
        setHostKeyPinLookup(hostKeyPinLookup(pins));
        server.id = serverID;
        server.name = QStringLiteral("loopback");
        server.kind = ServerKind::linux;
        server.host = sshd.host();
        server.port = sshd.port();
        server.username = sshd.username();
        if (const auto challenge = waitFor(trust.evaluateHostKey(sshd.host(), sshd.port())))
            waitFor(trust.approve(*challenge, false, std::nullopt));
        KeychainManager::SSHCredentialInfo stored{sshd.host(), sshd.port(), sshd.username(), sshd.password(),
                                                  std::nullopt, Date::now()};
        waitFor(keychain.saveSSHCredential(stored, uuidText(server.id)));
        AIDeviceReadService::Operations operations;
        operations.server = [this](const QUuid& id) -> std::optional<AIDeviceOwner> {
            return id == server.id ? std::optional(AIDeviceOwner::fromServer(server)) : std::nullopt;
        };
        operations.context = [](const AIDeviceCatalogEntry&) { return AIJSONValue::object({}); };
        operations.remote = [this](QString command, AIDeviceOwner owner, double seconds, qint64 bytes,
                                   std::stop_token stop) {
            return runner.readRemote(std::move(command), std::move(owner), seconds, bytes, stop);
        };
        reads = std::make_unique<AIDeviceReadService>(catalog, std::move(operations));
    }
    ~LoopbackReads() { setHostKeyPinLookup({}); }
};

class AIOpsTurnIntegration : public test::FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        if (!providerReady())
            TW_SKIP_MISSING_PEER(providerStartFailure.toStdString());
        if (const std::string missing = test::SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        world = std::make_unique<LoopbackReads>(*test::SshdFixture::shared());
        gateway = std::make_shared<AIOpsToolGateway>(world->catalog, *world->reads);
    }
    void TearDown() override
    {
        gateway.reset();
        world.reset();
    }

    AIModelConfiguration profile(LLMProtocol protocol) const
    {
        AIModelConfiguration p;
        p.id = QUuid::fromString(QStringLiteral("3C9D8E1F-2A4B-4C6D-8E0F-1A2B3C4D5E6F"));
        p.provider = QStringLiteral("custom");
        p.endpoint = *AIModelEndpoint::fromText(provider->baseURL());
        p.model = QStringLiteral("fake-chat-large");
        p.apiProtocol = protocol;
        p.toolVerification = AIModelToolVerification{AIModelToolCapability::supported, p.fingerprint(), Date::now()};
        return p;
    }

    AIOpsTurnSnapshot snapshot(LLMProtocol protocol, double seconds = 120)
    {
        AIOpsTurnSnapshot s;
        s.turnID = QUuid::createUuid();
        s.profile = profile(protocol);
        s.apiKey = QStringLiteral("sk-test-turn");
        s.grant = AIReadGrant::issue(QUuid::createUuid(), world->catalog.snapshot().revision(), {world->host},
                                     s.profile.fingerprint(),
                                     {AIReadCategory::context, AIReadCategory::metrics, AIReadCategory::services});
        grants.store(s.grant);
        s.instructions = QStringLiteral("Check the host.");
        s.messages = {AIWireMessage{AIWireMessage::Role::user, QStringLiteral("How is the loopback host?"), {}, {}, {}}};
        s.readsEnabled = true;
        s.actionsEnabled = false;
        s.deadline = Date::now().addingSeconds(seconds);
        return s;
    }

    test::Drained run(const AIOpsTurnSnapshot& s)
    {
        auto model = std::make_shared<AIOpsModelClient>(s.profile);
        AIOpsTurnEventStream stream = coordinator.run(s, model, gateway);
        return test::drain(stream);
    }

    QString hostArguments() const
    {
        return QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})").arg(world->host.assetID().stableID());
    }

    // The tool results of a recorded request body, as (call id, content text)
    // in the interface's own shape.
    static std::vector<std::pair<std::string, std::string>> toolResults(LLMProtocol protocol, const Json& body)
    {
        std::vector<std::pair<std::string, std::string>> out;
        switch (protocol) {
        case LLMProtocol::chatCompletions:
            for (const Json& m : body["messages"])
                if (m.value("role", "") == "tool")
                    out.emplace_back(m.value("tool_call_id", ""), m.value("content", ""));
            break;
        case LLMProtocol::responses:
            for (const Json& item : body["input"])
                if (item.value("type", "") == "function_call_output")
                    out.emplace_back(item.value("call_id", ""), item.value("output", ""));
            break;
        case LLMProtocol::anthropicMessages:
            for (const Json& m : body["messages"])
                if (m.value("role", "") == "user" && m["content"].is_array())
                    for (const Json& block : m["content"])
                        if (block.value("type", "") == "tool_result")
                            out.emplace_back(block.value("tool_use_id", ""),
                                             block["content"].is_string() ? block["content"].get<std::string>()
                                                                          : block["content"].dump());
            break;
        }
        return out;
    }

    static Json bodyOf(const Json& request) { return json::parse(QByteArray::fromStdString(request["body"].get<std::string>())); }

    std::unique_ptr<LoopbackReads> world;
    std::shared_ptr<AIOpsToolGateway> gateway;
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
};

TEST_F(AIOpsTurnIntegration, ReadsTheHostAndSendsResultsBackInEachInterfacesShape)
{
    for (const auto protocol : allLLMProtocols()) {
        SCOPED_TRACE(rawValue(protocol).toStdString());
        provider->setTurns({FakeModelProvider::toolTurn(
                                {{QStringLiteral("call_m"), QStringLiteral("get_device_system_info"), hostArguments()},
                                 {QStringLiteral("call_l"), QStringLiteral("list_devices"), QStringLiteral("{}")},
                                 {QStringLiteral("call_x"), QStringLiteral("get_device_metrics"),
                                  QStringLiteral(R"({"assetID":5})")},
                                 {QStringLiteral("call_y"), QStringLiteral("get_device_metrics"),
                                  QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"linux:not-granted"}})")}},
                                QStringLiteral("Reading the host.")),
                            FakeModelProvider::textTurn(QStringLiteral("The host answers."))});
        provider->clearRequests();
        const test::Drained turn = run(snapshot(protocol));
        ASSERT_FALSE(turn.failure);
        const AIOpsTurnOutcome* outcome = turn.finalOutcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->checkedCount, 2);
        EXPECT_EQ(outcome->failedCount, 2) << "malformed arguments and a host outside the grant come back as failed results";
        EXPECT_EQ(outcome->checkedDeviceCount, 1);
        EXPECT_EQ(outcome->status, AIOpsTurnOutcome::Status::partial);

        const auto requests = provider->requests();
        ASSERT_EQ(requests.size(), 2u);
        const auto results = toolResults(protocol, bodyOf(requests[1]));
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(results[0].first, "call_m");
        EXPECT_NE(results[0].second.find("\"source\":\"ssh\""), std::string::npos) << results[0].second;
        EXPECT_NE(results[0].second.find("\"collection\":\"observed\""), std::string::npos);
        EXPECT_EQ(results[1].first, "call_l");
        EXPECT_NE(results[1].second.find("\"total\":1"), std::string::npos);
        EXPECT_EQ(results[2].first, "call_x");
        // An asset identity that does not decode has no cause of its own.
        EXPECT_NE(results[2].second.find("{\"error\":\"read_failed\"}"), std::string::npos) << results[2].second;
        // A host the turn may not read is refused with that cause's code.
        EXPECT_EQ(results[3].first, "call_y");
        EXPECT_NE(results[3].second.find("{\"error\":\"tool_or_target_not_supported\"}"), std::string::npos)
            << results[3].second;
        EXPECT_NE(results[3].second.find("\"collection\":\"notConfigured\""), std::string::npos);
        EXPECT_EQ(requests[1]["body"].get<std::string>().find("sk-test-turn"), std::string::npos);
    }
}

TEST_F(AIOpsTurnIntegration, EndsTurnsTheProviderBreaksOrStalls)
{
    for (const auto protocol : allLLMProtocols()) {
        SCOPED_TRACE(rawValue(protocol).toStdString());
        struct Row {
            const char* name;
            std::vector<Json> turns;
            double seconds;
            AIOpsTurnOutcome::Status status;
            const char* reason;
            std::size_t requests;
        };
        Json stalled = FakeModelProvider::textTurn(QStringLiteral("late"));
        stalled["stallSeconds"] = 30;
        Json cut = FakeModelProvider::textTurn(QStringLiteral("A long answer"));
        if (protocol == LLMProtocol::responses)
            cut["incomplete"] = true;
        else
            cut["finishReason"] = protocol == LLMProtocol::anthropicMessages ? "max_tokens" : "length";
        const Json repeating = FakeModelProvider::toolTurn(
            {{QStringLiteral("call_r"), QStringLiteral("list_devices"), QStringLiteral("{}")}});
        const std::vector<Row> rows{
            {"a tool not offered",
             {FakeModelProvider::toolTurn({{QStringLiteral("c"), QStringLiteral("run_shell"), QStringLiteral("{}")}})},
             120, AIOpsTurnOutcome::Status::failed, "turn_failed", 1},
            {"the output limit", {cut}, 120, AIOpsTurnOutcome::Status::failed, "turn_failed", 1},
            {"a stall past the deadline", {stalled}, 1.5, AIOpsTurnOutcome::Status::partial, "deadline", 1},
            {"calls in every round", {repeating}, 120, AIOpsTurnOutcome::Status::partial, "round_budget", 8},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            provider->setTurns(row.turns);
            provider->clearRequests();
            const test::Drained turn = run(snapshot(protocol, row.seconds));
            const AIOpsTurnOutcome* outcome = turn.finalOutcome();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->status, row.status);
            EXPECT_EQ(outcome->reason, QString::fromLatin1(row.reason));
            EXPECT_EQ(provider->requests().size(), row.requests);
        }
    }
}

} // namespace
} // namespace tw
