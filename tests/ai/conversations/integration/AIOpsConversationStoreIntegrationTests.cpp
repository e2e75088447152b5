// The conversation store end to end against real peers: the fake model
// provider on loopback (HTTPS, streaming as the providers do) and the
// loopback sshd behind the device read service, with the program's
// coordinator and tool gateway. A prompt that reads the host and answers, a
// failed turn with its notice, a stop during the stream, the window of the
// conversation at its byte limit, a secret typed into a prompt, a new
// store over the same folder, and a template task accepted from the turn's
// own read. (Through the composition root, with actions:
// tests/app/integration/AssistantConversations….)

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/AIOpsTaskTemplates.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/gateway/AIOpsActionTools.h"
#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "ai/scope/CatalogTestSupport.h"
#include "ai/scope/AIDeviceSelection.h"
#include "foundation/AppLanguage.h"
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

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeModelProvider;

// Handed to the store as the key of its model. The test about secrets types the same text into a
// prompt, then looks for it in the bodies and in the file.
const QString kModelKey = QStringLiteral("sk-store-Hq4N8zX2vB6mL0pT9wR3");

// Polls the condition while the event loop runs. It is asked once more at the end, so a condition
// that becomes true during the last pass still counts; false means the time ran out.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 30000)
{
    QElapsedTimer clock;
    clock.start();
    // qWait handles events while it waits. A plain sleep would hold up the very callbacks, timers
    // and coroutines that the condition depends on.
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

// The provider records a request with its body as text, so the body needs a parse of its own
// before its members can be read.
Json bodyOf(const Json& request)
{
    return json::parse(QByteArray::fromStdString(request["body"].get<std::string>()));
}

// The read side over the loopback sshd: keyring in memory, the host key
// approved, the login stored, a catalog of the one host, the read service.
struct LoopbackReads {
    // The order of the members matters: revisions refers to settings, keychain to secrets and
    // revisions, trust to pins, and members are built from top to bottom. Several functions
    // capture this, so the object must stay where it is; the fixture holds it by shared_ptr and
    // does not move it.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};
    std::shared_ptr<SSHSessionPool> pool = std::make_shared<SSHSessionPool>();
    ManagedServer server;
    // Looks at server when it is called and not when it is made, so it is fine that the
    // constructor fills the record later.
    AISSHCommandRunner runner{[this](const QUuid& id) -> std::optional<ManagedServer> {
                                  return id == server.id ? std::optional(server) : std::nullopt;
                              },
                              [this](ManagedServer record, std::stop_token stop) {
                                  // The login goes through the host trust and the keychain, as for
                                  // a real host. Without the approval and the stored credential
                                  // from the constructor a command would not get a session.
                                  return trustedSSHCredential(std::move(record), false, trust, keychain, stop);
                              },
                              pool};
    QUuid serverID = makeUuid();
    // The stable id is "linux:" followed by the server's id, and the entry names that server as
    // its owner, so serverID has to be declared before it.
    AIDeviceCatalogEntry host = test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + uuidText(serverID),
                                                   QStringLiteral("loopback"), serverID, QStringLiteral("loopback"));
    // The catalog asks for its entries through this function, which returns the one host.
    AIDeviceCatalog catalog{[this] { return QList<AIDeviceCatalogEntry>{host}; }};
    std::unique_ptr<AIDeviceReadService> reads;

    explicit LoopbackReads(const test::SshdFixture& sshd)
    {
        // The lookup is global to the process, so the destructor has to take it out again. It is
        // set before the first contact with the sshd below.
        setHostKeyPinLookup(hostKeyPinLookup(pins));
        server.id = serverID;
        server.name = QStringLiteral("loopback");
        server.kind = ServerKind::linux;
        server.host = sshd.host();
        server.port = sshd.port();
        server.username = sshd.username();
        // A challenge comes back when the host key still needs a decision, and it is approved here
        // in the user's place. Without a challenge there is nothing to approve.
        if (const auto challenge = waitFor(trust.evaluateHostKey(sshd.host(), sshd.port())))
            waitFor(trust.approve(*challenge, false, std::nullopt));
        KeychainManager::SSHCredentialInfo stored{sshd.host(), sshd.port(), sshd.username(), sshd.password(),
                                                  std::nullopt, Date::now()};
        // Stored under the text of the server's id, so server.id must have been set by now.
        waitFor(keychain.saveSSHCredential(stored, uuidText(server.id)));
        AIDeviceReadService::Operations operations;
        // An id other than the one server's gives nothing, so a read for a foreign asset finds no
        // owner.
        operations.server = [this](const QUuid& id) -> std::optional<AIDeviceOwner> {
            return id == server.id ? std::optional(AIDeviceOwner::fromServer(server)) : std::nullopt;
        };
        operations.context = [](const AIDeviceCatalogEntry&) { return AIJSONValue::object({}); };
        // Passes the command on to the runner with its limits for time and bytes and its stop
        // token, so a read really runs on the sshd and can be cancelled.
        operations.remote = [this](QString command, AIDeviceOwner owner, double seconds, qint64 bytes,
                                   std::stop_token stop) {
            return runner.readRemote(std::move(command), std::move(owner), seconds, bytes, stop);
        };
        // Made last, when the server's record is complete and the operations are filled in, since
        // they are moved into the service.
        reads = std::make_unique<AIDeviceReadService>(catalog, std::move(operations));
    }
    // Replaces the global lookup with an empty one, so that a later test does not reach pins of a
    // world that is gone.
    ~LoopbackReads() { setHostKeyPinLookup({}); }
};

// Gives each test a conversation store wired to a scripted provider and the shared sshd. A test
// scripts the provider's turns, sends a prompt, waits with idle(), and then compares the session,
// the requests that arrived and the history file.
class ConversationStoreIntegration : public test::FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        // The notices and receipts below are compared as Chinese texts, and an earlier test in the
        // process may have left another language.
        setAppLanguage(QStringLiteral("zh-Hans"));
        // Without the provider or the sshd there is nothing to test against, so the test is
        // skipped and does not fail. Both checks come before the first object is built.
        if (!providerReady())
            TW_SKIP_MISSING_PEER(providerStartFailure.toStdString());
        if (const std::string missing = test::SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        // Comes first, because the gateway, the action repository and the action tools refer to
        // its catalog or its reads.
        world = std::make_shared<LoopbackReads>(*test::SshdFixture::shared());
        gateway = std::make_shared<AIOpsToolGateway>(world->catalog, *world->reads);
        coordinator = std::make_unique<AIOpsConversationCoordinator>(grants);
        // The action side as the program makes it: the repository over a
        // file in the test's folder, the executor over the same runner, the
        // action tools on the turn's gateway.
        actions = std::make_unique<AIActionRepository>(dir.path() + QStringLiteral("/ai-operations-v2/actions.json"),
                                                       world->catalog, grants);
        // Shares ownership with world but points at the runner inside it. Whoever holds this
        // pointer keeps the whole world alive, and with it the trust and the keychain that the
        // runner's functions use.
        std::shared_ptr<const AISSHCommandRunner> runner(world, &world->runner);
        AIActionExecutor::Collaborators run;
        run.server = [this](const QUuid& id) -> std::optional<AIDeviceOwner> {
            return id == world->server.id ? std::optional(AIDeviceOwner::fromServer(world->server)) : std::nullopt;
        };
        // The executor reads its target through the same service as the model's tools, and its
        // commands run over the same runner, so both sides see one host.
        run.read = actionTargetRead(*world->reads);
        run.remote = actionRemote(runner);
        run.elevatedRemote = elevatedActionRemote(runner);
        executor = std::make_unique<AIActionExecutor>(*actions, elevation, std::move(run));
        actionTools = std::make_unique<AIOpsActionTools>(world->catalog, *world->reads, *actions);
        // The gateway gets a bare pointer and does not own the tools, so the tools have to outlive
        // it; TearDown releases the gateway first.
        gateway->setActionTools(actionTools.get());
        profile.id = QUuid::createUuid();
        profile.provider = QStringLiteral("custom");
        profile.endpoint = *AIModelEndpoint::fromText(provider->baseURL());
        profile.model = QStringLiteral("fake-chat-large");
        profile.apiProtocol = LLMProtocol::chatCompletions;
        // The fingerprint is taken after endpoint, model and protocol are set, so it is that of
        // the finished profile. The profile counts as checked for tools from the start.
        profile.toolVerification =
            AIModelToolVerification{AIModelToolCapability::supported, profile.fingerprint(), Date::now()};
        store = makeStore();
    }

    // Takes things down from the user to the used: the store first, the world last. Another order
    // would leave the store, the gateway or the tools with pointers to objects already gone.
    void TearDown() override
    {
        // TearDown also runs after a SetUp that skipped, and then there is no store yet. The flush
        // writes what is pending while the folder still exists.
        if (store)
            store->flush();
        store.reset();
        coordinator.reset();
        gateway.reset();
        actionTools.reset();
        executor.reset();
        actions.reset();
        world.reset();
    }

    // The same path for each store a test makes, which is how a second store finds the sessions of
    // the first.
    QString historyPath() const { return dir.path() + QStringLiteral("/ai-operations-v2/history.json"); }

    std::unique_ptr<AIOpsConversationStore> makeStore()
    {
        // Expects the objects of SetUp to exist. The catalog, the grants, the coordinator and the
        // actions go in as bare pointers and stay owned by the fixture, while the gateway is
        // shared.
        AIOpsConversationStore::Collaborators c;
        c.repository = std::make_shared<AIOpsConversationRepository>(historyPath());
        c.catalog = &world->catalog;
        c.grants = &grants;
        c.coordinator = coordinator.get();
        c.gateway = gateway;
        // Returns a copy of the member as it is at the time of the call. A test can thus switch
        // the model on a store that already exists, as the one about another model does.
        c.profile = [this] { return std::optional(profile); };
        c.key = [](AIModelConfiguration) -> QCoro::Task<std::optional<QString>> { co_return kModelKey; };
        // Also read at the time of the call, so a test can turn automatic reads off after SetUp
        // has made the store.
        c.automaticReads = [this] { return automaticReads; };
        // Answers without asking the provider, so the requests that a test counts are those of its
        // turns and not of a check for tools.
        c.verifyTools = [](AIModelConfiguration p, QString, std::shared_ptr<AIOpsModelServing>)
            -> QCoro::Task<AIModelToolVerification> {
            co_return AIModelToolVerification{AIModelToolCapability::supported, p.fingerprint(), Date::now()};
        };
        c.context = [](const AIDeviceSelection&) { return QStringLiteral("{\"devices\":[\"loopback\"]}"); };
        c.actions = actions.get();
        // Copied when the store is made, unlike the profile and the automatic reads. Changing the
        // member takes effect with the next makeStore().
        c.stopCommandWaitMilliseconds = stopCommandWait;
        auto made = std::make_unique<AIOpsConversationStore>(std::move(c));
        // The history is read in the background, so a store fresh from its constructor may not
        // have its sessions yet. It is an EXPECT because an ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(test::waitUntilLoaded(*made));
        return made;
    }

    void selectHost()
    {
        // The revision and the entries come from one snapshot, so the selection is made against a
        // single state of the catalog.
        const AIDeviceCatalogSnapshot snapshot = world->catalog.snapshot();
        // Opens the session first, so that the selection set next goes to it and not to one
        // selected earlier.
        store->newSession();
        store->updateSelection(AIDeviceSelection::make(AIDeviceSelection::Kind::single, {world->host.assetID()},
                                                       snapshot.revision(), snapshot.entries()),
                               {world->host});
    }

    // The end of a turn is not the end of its save. Waiting for both lets a test read the history
    // file right afterwards; false means one of them took longer than the default of 30 seconds.
    bool idle()
    {
        return waitUntil([&] { return !store->isWorking() && !store->isSaving(); });
    }

    // Reads the file from the disk and not from the store, so it shows what was really written. A
    // file that cannot be opened gives an empty array.
    QByteArray historyBytes() const
    {
        QFile file(historyPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before the objects that write into it. Members are destroyed in reverse order, so
    // the folder is removed after them.
    QTemporaryDir dir;
    std::shared_ptr<LoopbackReads> world;
    std::shared_ptr<AIOpsToolGateway> gateway;
    std::unique_ptr<AIActionRepository> actions;
    AIRememberedElevationStore elevation;
    std::unique_ptr<AIActionExecutor> executor;
    std::unique_ptr<AIOpsActionTools> actionTools;
    AIReadGrantStore grants;
    std::unique_ptr<AIOpsConversationCoordinator> coordinator;
    AIModelConfiguration profile;
    // With reads on and a host selected, a turn starts with a planning request, which needs its
    // own entry in the script. Tests that turn this off can script a single reply for a prompt.
    bool automaticReads = true;
    int stopCommandWait = 5000;
    std::unique_ptr<AIOpsConversationStore> store;
};

// One prompt makes three requests: the plan, the read on the real sshd, and the answer. The checks
// follow the result into the session, the grant, the next request and the file.
TEST_F(ConversationStoreIntegration, APromptReadsTheHostAndTheAnswerIsSaved)
{
    // The selected host is what the automatic grant is for, so this comes before the prompt.
    selectHost();
    // The turn plans its first read (automatic reads over a selection), then
    // reads, then answers.
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_s"), QStringLiteral("get_device_system_info"),
                              QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})")
                                  .arg(world->host.assetID().stableID())}}),
                        FakeModelProvider::textTurn(QStringLiteral("主机正常。"))});
    store->send(QStringLiteral("看看这台主机"));
    // The store is busy as soon as send returns, before the event loop has run again. Without
    // that, idle() could report the end before the turn had begun.
    ASSERT_TRUE(store->isWorking());
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store->lastError()) << store->lastError()->toStdString();

    const AIOpsConversationSession& s = *store->selectedSession();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[1].text, QStringLiteral("主机正常。"));
    // Two tools were called, but planning leaves no record; the one entry is the read.
    ASSERT_EQ(s.evidence.size(), 1u);
    EXPECT_EQ(s.evidence[0].tool, QStringLiteral("get_device_system_info"));
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->checkedCount, 1);
    ASSERT_TRUE(s.tasks);
    EXPECT_EQ(s.tasks->size(), 1u);
    // The automatic grant was issued for the turn and is still the session's.
    ASSERT_TRUE(store->grant());
    // The grant of the session is the one issued automatically and not one that a user gave.
    EXPECT_EQ(store->automaticGrantID(), store->grant()->id);

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json first = bodyOf(requests[0]);
    EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("loopback"), std::string::npos);
    // The last request ends with the tool's result, so the answer was asked for after the read had
    // been handed to the model.
    EXPECT_EQ(bodyOf(requests[2])["messages"].back()["role"], "tool");
    EXPECT_TRUE(historyBytes().contains(QStringLiteral("主机正常。").toUtf8()));
}

TEST_F(ConversationStoreIntegration, AFailedTurnShowsTheRedactedErrorAndKeepsTheQuestion)
{
    automaticReads = false;
    // The provider answers the one request with status 503, so the turn fails without a reply
    // text.
    provider->setTurns({FakeModelProvider::statusTurn(503)});
    store->send(QStringLiteral("为什么变慢了"));
    ASSERT_TRUE(idle());
    const AIOpsConversationSession& s = *store->selectedSession();
    ASSERT_TRUE(store->lastError());
    // The error is kept for its session as well as being the last one, and both ways of asking
    // must agree.
    EXPECT_EQ(store->error(s.id), store->lastError());
    // The question goes back into the draft, so the user can send it again without typing it anew.
    EXPECT_EQ(s.draft, QStringLiteral("为什么变慢了"));
    ASSERT_EQ(s.messages.size(), 2u);
    // The notice takes the place of the reply, which keeps the conversation at a question and an
    // answer: two messages.
    EXPECT_TRUE(s.messages[1].text.startsWith(QStringLiteral("本轮未完成：")));
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->status, AIOpsTurnOutcome::Status::failed);
    EXPECT_EQ(s.outcome->reason, QStringLiteral("turn_failed"));
    EXPECT_FALSE(store->isWorking());

    // The next prompt of the session starts clean.
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("好了"))});
    store->send(QStringLiteral("再试一次"));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(store->lastError());
    // A turn that succeeds clears the session's error too, not just the last one.
    EXPECT_FALSE(store->error(s.id));
}

TEST_F(ConversationStoreIntegration, StopDuringTheStreamCancelsTheTurnWithoutAnError)
{
    automaticReads = false;
    // A reply of 300 characters, sent slowly enough that the stop falls into the middle of it. The
    // size checked further down shows that it did.
    Json turn = FakeModelProvider::textTurn(QString(300, QChar(u'慢')));
    turn["drip"] = true;
    turn["dripDelay"] = 0.01;
    provider->setTurns({turn});
    store->send(QStringLiteral("慢慢说"));
    // Waits until part of the reply is in the session, since a stop before that would test a turn
    // without a stream. The session is looked up anew on each pass and may be null at first.
    ASSERT_TRUE(waitUntil([&] {
        const AIOpsConversationSession* s = store->selectedSession();
        return s && s->messages.size() == 2u && !s->messages[1].text.isEmpty();
    }));
    store->stop();
    // For the store the turn is over at once, without a pass of the event loop. The coordinator
    // needs longer to wind it down, so its count is waited for below.
    EXPECT_FALSE(store->isWorking());
    EXPECT_FALSE(store->turnID());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(waitUntil([&] { return coordinator->runningTurnCount() == 0u; }, 10000));
    // Lets events still queued from the stopped turn run before the checks, so that a late change
    // of the session would be seen.
    QCoreApplication::processEvents();
    const AIOpsConversationSession& s = *store->selectedSession();
    EXPECT_FALSE(store->lastError());
    EXPECT_EQ(s.draft, QStringLiteral("慢慢说"));
    EXPECT_EQ(s.outcome->status, AIOpsTurnOutcome::Status::cancelled);
    // What had arrived by the stop stays or is replaced by something shorter, but the rest of the
    // stream is not added.
    EXPECT_LT(s.messages[1].text.size(), 300);
    // The provider noticed that its stream was dropped, so the stop reached the connection and did
    // not merely hide the text.
    EXPECT_TRUE(waitUntil([&] { return !provider->abandonedStreams().empty(); }, 10000));

    // The store takes the next prompt.
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("短答"))});
    store->send(QStringLiteral("简单说"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->selectedSession()->messages.back().text, QStringLiteral("短答"));
}

TEST_F(ConversationStoreIntegration, TheWindowSentStaysWithinItsByteLimit)
{
    // The budget in numbers: a question of 39,968 bytes is charged 40,000 with its 32 extra, an
    // answer "ok" 34, the prompt 6 + 32 = 38. Three exchanges and the prompt make 3 × 40,034 + 38
    // = 120,140 bytes, and a fourth question would bring that to more than 160,000.
    automaticReads = false;
    store->newSession();
    const QUuid id = *store->selectedSessionID();
    // Writes the old messages straight into the session, so the one request in this test is that
    // of the prompt.
    store->updateSession(id, [](AIOpsConversationSession& s) {
        for (int i = 0; i < 6; ++i) {
            // Each question consists of one letter repeated, a to f, so the first letter of a
            // message tells which question it was.
            s.messages.push_back(LLMMessage{QStringLiteral("U%1").arg(i), LLMRole::user,
                                            QString(40000 - 32, QChar(u'a' + i)), QString()});
            s.messages.push_back(
                LLMMessage{QStringLiteral("A%1").arg(i), LLMRole::assistant, QStringLiteral("ok"), QString()});
        }
    });
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("好"))});
    store->send(QStringLiteral("继续"));
    ASSERT_TRUE(idle());
    const Json body = bodyOf(provider->requests().front());
    int messages = 0;
    qint64 charged = 0;
    for (const Json& m : body["messages"])
        if (m["role"] != "system") {
            // Charges a message the way the limit does: its UTF-8 bytes plus 32. The system
            // message is outside the window and is not counted.
            ++messages;
            charged += qint64(m["content"].get<std::string>().size()) + 32;
        }
    // Three exchanges and the prompt fit; the fourth exchange's question
    // would cross 131,072 bytes.
    EXPECT_EQ(messages, 7);
    EXPECT_LE(charged, 131072 + 32);
    // Index 0 is the system message, so index 1 is the oldest one kept: the fourth question, made
    // of d. The answer before it would still have fitted with its 34 bytes, but the window begins
    // with a question.
    EXPECT_EQ(body["messages"][1]["content"].get<std::string>().front(), 'd');
    // The session is marked as shortened, so the user can be told that the model did not get the
    // whole conversation.
    EXPECT_TRUE(store->shortenedContextSessions().contains(id));
}

TEST_F(ConversationStoreIntegration, ASecretInThePromptReachesNeitherTheProviderNorTheFiles)
{
    automaticReads = false;
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("收到"))});
    // Puts two kinds of secret into one prompt: a key with no label, and a password behind its
    // label. The words after them are harmless text.
    store->send(kModelKey + QStringLiteral(" password: hunter2-Zq8 登录失败"));
    ASSERT_TRUE(idle());
    // The file is searched below, so the writes still waiting have to be on the disk first.
    store->flush();
    const AIOpsConversationSession& s = *store->selectedSession();
    // The first 14 characters of the key are looked for as well, because a key cut short would
    // pass a search for the whole one.
    for (const QString& secret : {kModelKey, kModelKey.left(14), QStringLiteral("hunter2-Zq8")}) {
        SCOPED_TRACE(secret.toStdString());
        // The title is checked by itself, since it is a second place where the text of the first
        // prompt could end up.
        EXPECT_FALSE(s.title.contains(secret)) << s.title.toStdString();
        EXPECT_FALSE(s.messages[0].text.contains(secret));
        EXPECT_FALSE(historyBytes().contains(secret.toUtf8()));
        for (const Json& request : provider->requests())
            EXPECT_EQ(request["body"].get<std::string>().find(secret.toStdString()), std::string::npos);
    }
    // The key must still arrive where it belongs, in the header. Redaction applies to the text of
    // the conversation and not to the login.
    EXPECT_EQ(provider->requests().front()["headers"]["authorization"], "Bearer " + kModelKey.toStdString());
}

// Saves two sessions, drops the store and opens another over the same file. Order, titles,
// messages and the selection have to come back.
TEST_F(ConversationStoreIntegration, ANewStoreOverTheSameFolderShowsTheSameSessions)
{
    automaticReads = false;
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("一"))});
    store->send(QStringLiteral("第一"));
    ASSERT_TRUE(idle());
    // The new session is selected when it is made, which the last check expects to find again
    // after loading.
    const QUuid second = *store->newSession();
    store->rename(second, QStringLiteral("第二个"));
    store->persist();
    // persist asks for the save and flush waits for it, so the file is complete before the store
    // goes away.
    store->flush();
    // A copy, because the store it comes from is destroyed on the next line.
    const std::vector<AIOpsConversationSession> before = store->sessions();

    // The old store is released before the new one reads, so two stores do not work on one file at
    // the same time.
    store.reset();
    store = makeStore();
    ASSERT_EQ(store->sessions().size(), 2u);
    EXPECT_FALSE(store->lastError());
    // The newer session comes first in the list, so the first prompt's session is at index 1 both
    // before and after.
    EXPECT_EQ(store->sessions()[0].id, second);
    EXPECT_EQ(store->sessions()[0].title, QStringLiteral("第二个"));
    EXPECT_EQ(store->sessions()[1].messages, before[1].messages);
    EXPECT_EQ(store->selectedSessionID(), second);
}

// Follows a command from the model's proposal through the approval and the real run to a turn in
// which the model judges the output.
TEST_F(ConversationStoreIntegration, AnApprovedCommandsReceiptIsWrittenAndHandedBackInAFollowUpTurn)
{
    selectHost();
    const QString target = world->host.assetID().stableID();
    // Three turns serve the prompt: a plan without device data, the proposal, the reply. The
    // fourth is for the follow-up. The shell turns $((6*7)) into 42, so tw-42 in the receipt can
    // come from a real run and not from the command's text. The raw string needs its x because the
    // command is followed by a parenthesis and a quote, which would end a plain one.
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_c"), QStringLiteral("propose_ssh_command"),
               QStringLiteral(R"x({"target":{"kind":"linuxHost","stableID":"%1"},"command":"echo tw-$((6*7))","reason":"check","impact":"prints a line"})x")
                   .arg(target)}}),
         FakeModelProvider::textTurn(QStringLiteral("已提出命令。")),
         FakeModelProvider::textTurn(QStringLiteral("输出 tw-42，符合预期。"))});
    store->send(QStringLiteral("运行检查命令"));
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store->lastError()) << store->lastError()->toStdString();
    ASSERT_EQ(actions->activeRecords().size(), 1u);
    const AIActionProposal proposal = actions->activeRecords().front().proposal;
    // The turn that proposed is remembered for its receipts; the task
    // records the waiting proposal.
    EXPECT_TRUE(store->actionTurns().contains(proposal.turnID));
    // Brings the state in the action repository into the session's task; the check on
    // waitingApproval below reads the task and not the repository.
    store->syncActionRecords(false);
    const AIOpsConversationSession& before = *store->selectedSession();
    ASSERT_TRUE(before.tasks && before.tasks->size() == 1u);
    ASSERT_EQ(before.tasks->front().commandResults.size(), 1u);
    EXPECT_EQ(before.tasks->front().commandResults[0].state, AIOpsTaskActionState::waitingApproval);

    // The user's approval: the executor runs the command on the sshd and
    // the receipt goes to the store, which asks the model about it.
    const AIActionReceipt receipt = waitFor(executor->execute(actions->approveProposal(proposal)));
    ASSERT_EQ(receipt.exitCode, 0) << receipt.detail.toStdString();
    store->deliverActionReceipts(receipt);
    // Delivering the receipt starts the follow-up turn at once, before the event loop runs, so
    // idle() has a turn to wait for.
    EXPECT_TRUE(store->isWorking());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(store->lastError());

    const AIOpsConversationSession& s = *store->selectedSession();
    // The question, the first reply, the receipt and the follow-up's reply:
    // a follow-up adds no question of its own.
    ASSERT_EQ(s.messages.size(), 4u);
    // The receipt is a message in the conversation, with the exit code and the output on lines of
    // their own.
    EXPECT_TRUE(s.messages[2].text.startsWith(QStringLiteral("操作回执 · ")));
    EXPECT_TRUE(s.messages[2].text.contains(QStringLiteral("\n退出码：0")));
    EXPECT_TRUE(s.messages[2].text.contains(QStringLiteral("\nstdout：\ntw-42")));
    EXPECT_EQ(s.messages[3].text, QStringLiteral("输出 tw-42，符合预期。"));
    // The task follows the receipt: the result that was waiting for approval above now counts as a
    // success.
    EXPECT_EQ(s.tasks->front().commandResults[0].state, AIOpsTaskActionState::commandSucceeded);
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 4u);
    QString followup;
    const Json followupBody = bodyOf(requests[3]);
    // Keeps overwriting, so the last user message of the request is left: the instruction that the
    // store wrote for the follow-up.
    for (const Json& m : followupBody["messages"])
        if (m["role"] == "user")
            followup = QString::fromStdString(m["content"].get<std::string>());
    EXPECT_TRUE(followup.startsWith(QStringLiteral("继续处理此会话的原始请求，分析本机 SSH 执行回执。固定目标：") + target))
        << followup.toStdString();

    // The same receipt again writes nothing and asks nothing.
    store->deliverActionReceipts(receipt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->selectedSession()->messages.size(), 4u);
    EXPECT_EQ(provider->requests().size(), 4u);
}

// A stop waits a bounded time for a command of its turn that runs on the
// host: one still out when the wait ends leaves its task's outcome
// unknown, and its receipt coming later does not make it known.
TEST_F(ConversationStoreIntegration, ACommandStillOutWhenTheStopsWaitEndsLeavesTheOutcomeUnknown)
{
    // The wait is copied when a store is made, so the one from SetUp still has 5000; a second
    // store is needed for the 200 to count.
    stopCommandWait = 200;
    store = makeStore();
    selectHost();
    const QString target = world->host.assetID().stableID();
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    // Opens the folder to other accounts, because the command has to create its mark there even
    // when the sshd's login is not the account that runs the test.
    ASSERT_TRUE(QFile::setPermissions(marks.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::WriteOther | QFileDevice::ExeOther));
    const QString started = marks.filePath(QStringLiteral("started"));
    // The command leaves its mark first and then sleeps for 2 seconds, ten times the store's wait,
    // so the wait ends while it is still running. Both places in the text are filled by one call
    // of arg.
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_c"), QStringLiteral("ssh_exec"),
               QStringLiteral(R"x({"target":{"kind":"linuxHost","stableID":"%1"},"command":"touch %2; sleep 2; echo late","reason":"check","impact":"prints a line"})x")
                   .arg(target, started)}}),
         FakeModelProvider::textTurn(QStringLiteral("完成。"))});
    store->send(QStringLiteral("运行一个慢命令"));
    // Waits for the record and not with idle(): the turn stays open while ssh_exec has no result,
    // so it would not become idle here.
    ASSERT_TRUE(waitUntil([&] { return actions->activeRecords().size() == 1u; }));
    const AIActionProposal proposal = actions->activeRecords().front().proposal;
    // The coroutine starts right away and is kept without waiting for it, so the command runs
    // while the test goes on to stop the turn.
    QCoro::Task<AIActionReceipt> running = executor->execute(actions->approveProposal(proposal));
    // Stopped once the command runs on the host.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(started); }));
    // Tells the task that the command is under way; without it the stop would find nothing to wait
    // for.
    store->syncActionRecords(false);
    // Fetches the task anew and returns a copy, so a change of the session between two checks
    // leaves no stale reference.
    const auto task = [&]() -> AIOpsTask { return store->selectedSession()->tasks->front(); };
    ASSERT_TRUE(store->selectedSession()->tasks && task().hasCommandUnderWay());
    ASSERT_TRUE(store->isWorking());

    store->stop();
    // Right after the stop the status is still executing, because the bounded wait has just begun.
    // The need for a fresh authorization, in contrast, is set at once.
    EXPECT_EQ(task().status, AIOpsTaskStatus::executing) << "judged before its wait";
    EXPECT_TRUE(task().requiresFreshAuthorization);
    ASSERT_TRUE(waitUntil([&] { return task().status == AIOpsTaskStatus::outcomeUnknown; }, 5000))
        << rawValue(task().status).toStdString();
    // The command was not killed by the stop: it runs to its end, and its receipt says so.
    const AIActionReceipt receipt = waitFor(std::move(running));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted) << receipt.detail.toStdString();
    store->syncActionRecords(true);
    // The late receipt completes the record of the command but does not change the verdict on the
    // task. The two states differ on purpose, since the turn that would have judged the outcome is
    // over.
    EXPECT_EQ(task().status, AIOpsTaskStatus::outcomeUnknown);
    EXPECT_EQ(task().commandResults.front().state, AIOpsTaskActionState::commandSucceeded);
    ASSERT_TRUE(idle());
}

// The follow-up would send the host's output to the model, so it is bound to the model of the
// original turn.
TEST_F(ConversationStoreIntegration, AFollowUpUnderAnotherModelIsDroppedWithItsNotice)
{
    selectHost();
    const QString target = world->host.assetID().stableID();
    // The script has no fourth turn, unlike the test above, because no follow-up request is
    // expected.
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_c"), QStringLiteral("propose_ssh_command"),
               QStringLiteral(R"({"target":{"kind":"linuxHost","stableID":"%1"},"command":"echo switched","reason":"check","impact":"prints a line"})")
                   .arg(target)}}),
         FakeModelProvider::textTurn(QStringLiteral("已提出命令。"))});
    store->send(QStringLiteral("运行检查命令"));
    ASSERT_TRUE(idle());
    ASSERT_EQ(actions->activeRecords().size(), 1u);
    const AIActionProposal proposal = actions->activeRecords().front().proposal;
    // The command is run to its end under the old model; what is tested is the delivery after the
    // switch.
    const AIActionReceipt receipt = waitFor(executor->execute(actions->approveProposal(proposal)));

    // The user switched to another model meanwhile: the receipt is kept in
    // the conversation, but the device's output goes to no other provider.
    profile.model = QStringLiteral("fake-chat-other");
    // Counted before the delivery, so that an extra request would show as a difference.
    const size_t sent = provider->requests().size();
    store->deliverActionReceipts(receipt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(provider->requests().size(), sent);
    const AIOpsConversationSession& s = *store->selectedSession();
    // The receipt is still written and is the last message: no reply follows it.
    EXPECT_TRUE(s.messages.back().text.startsWith(QStringLiteral("操作回执 · ")));
    // The user learns through the session's error why no analysis came, and how to get one.
    EXPECT_EQ(store->error(s.id), QStringLiteral("命令回执已保存；模型配置已更换，未向新供应商发送原设备结果。切回原模型后可继续分析。"));
    // The follow-up is removed and not kept waiting, so switching back does not send it by itself.
    EXPECT_TRUE(store->actionFollowups().empty());
}

TEST_F(ConversationStoreIntegration, ATemplateTaskIsAcceptedFromTheTurnsOwnSSHRead)
{
    selectHost();
    // The disk template records the task for the next prompt and writes its goal.
    const AIOpsTaskTemplate& disk = aiOpsTaskTemplates().at(2);
    // Templates are picked by position, so this stops the test when the order of the list changes.
    ASSERT_EQ(disk.kind, AIOpsTaskKind::diskPressure);
    // An empty result means that the template was started; a value would be the reason why it was
    // not.
    ASSERT_FALSE(startTaskTemplate(*store, disk, {}));
    // The goal is sent as the template wrote it, so that the prompt is the one for which the task
    // was recorded.
    const QString goal = store->selectedSession()->draft;
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_s"), QStringLiteral("get_device_system_info"),
                              QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})")
                                  .arg(world->host.assetID().stableID())}}),
                        // The model claims success; only the read counts.
                        FakeModelProvider::textTurn(QStringLiteral("磁盘已经恢复正常，任务完成。"))});
    store->send(goal);
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store->lastError()) << store->lastError()->toStdString();

    const AIOpsConversationSession& s = *store->selectedSession();
    ASSERT_TRUE(s.tasks);
    ASSERT_EQ(s.tasks->size(), 1u);
    const AIOpsTask& task = s.tasks->front();
    EXPECT_EQ(task.kind, AIOpsTaskKind::diskPressure);
    EXPECT_EQ(task.acceptancePolicy, AIOpsTaskAcceptancePolicy::applicationRecovery);
    // One fact from one read: neither the planning call nor the model's closing claim was taken as
    // a fact.
    ASSERT_EQ(task.facts.size(), 1u);
    const AIOpsTaskFact& fact = task.facts.front();
    EXPECT_EQ(fact.tool, QStringLiteral("get_device_system_info"));
    EXPECT_EQ(fact.source, QStringLiteral("ssh"));
    EXPECT_EQ(fact.collection, QStringLiteral("observed"));
    ASSERT_EQ(s.evidence.size(), 1u);
    // The fact has the id of the session's record, which is how a criterion can point to its
    // evidence.
    EXPECT_EQ(fact.id, s.evidence.front().id);

    // The host's own root usage, as the read recorded it, decides.
    const AIJSONValue recorded = AIJSONValue::parse(fact.summary.toUtf8());
    // The summary holds the read's values as JSON, so the number used for the verdict can be taken
    // from it again.
    ASSERT_TRUE(recorded.member(QStringLiteral("diskUsage")));
    const std::optional<double> usage = recorded.member(QStringLiteral("diskUsage"))->asNumber();
    ASSERT_TRUE(usage);
    // Searched by kind, since the task has other criteria too and their order is not what is
    // tested.
    const AIOpsTaskCriterion* criterion = nullptr;
    for (const AIOpsTaskCriterion& c : task.criteria)
        if (c.kind == AIOpsCriterionKind::diskUsageBelowLimit)
            criterion = &c;
    ASSERT_TRUE(criterion);
    // The usage is that of the machine the test runs on, so both outcomes are allowed for. 0.42 is
    // below the limit and passes with the read as its evidence; 0.95 leaves the criterion pending,
    // and so does exactly 0.9.
    if (*usage < 0.9) {
        EXPECT_EQ(criterion->state, AIOpsCriterionState::passed);
        EXPECT_EQ(criterion->evidenceIDs, std::vector<QUuid>{fact.id});
    } else {
        EXPECT_EQ(criterion->state, AIOpsCriterionState::pending);
    }
    // The business criterion is never passed by a read, so the task stays
    // partial at best, whatever the model said.
    EXPECT_NE(task.status, AIOpsTaskStatus::verified);

    // The model was told the kind's goal instruction.
    const Json first = bodyOf(provider->requests().front());
    // Looked for in the system message of the first request, so the model knows the kind of task
    // before it plans its read.
    EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("任务：磁盘空间异常"), std::string::npos);

    // Saved as judged.
    const std::vector<AIOpsTaskCriterion> judged = task.criteria;
    // The criteria were copied on the line above because s and task refer into the store, which is
    // gone after the reset.
    store->flush();
    store.reset();
    store = makeStore();
    ASSERT_TRUE(store->sessions().front().tasks);
    // Loading must give back the same verdicts with the same evidence ids, and not judge the task
    // anew.
    EXPECT_EQ(store->sessions().front().tasks->front().criteria, judged);
}

} // namespace
} // namespace tw
