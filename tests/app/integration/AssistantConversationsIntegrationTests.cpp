// The assistant's conversations through the program's composition root:
// the conversation store TarnwickApp makes over a history file in a
// temporary folder, with the program's coordinator, tool gateway, grants,
// action repository and executor, a custom model profile on the fake model
// provider (loopback HTTPS) and a saved Linux server on the loopback sshd.
// Prompts are sent as the assistant page would send them; what reached the
// provider, what the conversation holds and what the history file holds are
// checked. A second program over the same folder shows the same sessions.
// A stopped reply is saved with its stop mark and a proposal the stop
// withdrew reads as stopped, not rejected; an error status shows the
// provider's own message, made safe to show.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/AIOpsTaskTemplates.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTaskTexts.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeModelProvider.h"
#include "support/SystemdPeerFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <vector>

namespace tw::test {
namespace {

const QString kModelKey = QStringLiteral("sk-conv-Q7v2Lw9TxK4mB8nR3pZ6");

bool waitUntil(const std::function<bool()>& done, int milliseconds = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

Json requestBody(const Json& request)
{
    return json::parse(QByteArray::fromStdString(request["body"].get<std::string>()));
}

QString lastUserText(const Json& body)
{
    QString text;
    for (const Json& message : body["messages"])
        if (message["role"] == "user" && message["content"].is_string())
            text = QString::fromStdString(message["content"].get<std::string>());
    return text;
}

class AssistantConversations : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        settings = makeTemporarySettings();
        secrets = std::make_shared<MemorySecretStore>();
        start();
        configureModel();
    }

    void TearDown() override
    {
        if (app)
            app->aiConversations().flush();
        app.reset();
    }

    TarnwickApp::Options options() const
    {
        TarnwickApp::Options o;
        o.refreshAtLaunch = false;
        o.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        o.conversationHistoryFile = historyPath();
        return o;
    }
    QString historyPath() const { return dir.path() + QStringLiteral("/ai-operations-v2/history.json"); }

    void start()
    {
        app = std::make_unique<TarnwickApp>(settings, secrets, options());
        ASSERT_TRUE(waitUntil([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(test::waitUntilLoaded(app->aiConversations()));
    }

    void configureModel()
    {
        saveVerifiedFakeModel(*app, provider->baseURL(), kModelKey);
        ASSERT_TRUE(app->services().modelSettings().activeConfiguration());
    }

    AIOpsConversationStore& store() { return app->aiConversations(); }

    bool idle()
    {
        return waitUntil([&] { return !store().isWorking() && !store().isSaving(); });
    }

    const AIOpsConversationSession& selected()
    {
        const AIOpsConversationSession* s = store().selectedSession();
        EXPECT_NE(s, nullptr);
        return *s;
    }

    QByteArray historyBytes() const
    {
        QFile file(historyPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The loopback sshd as a saved server, selected in a new conversation.
    AIDeviceCatalogEntry selectLoopbackHost(const SshdFixture& sshd)
    {
        return selectServer(saveLoopbackLinuxServer(*app, sshd));
    }

    // A saved server's host, selected in a new conversation.
    AIDeviceCatalogEntry selectServer(const ManagedServer& server)
    {
        const AIDeviceCatalogSnapshot snapshot = app->aiCatalog().snapshot();
        const AIAssetID hostID = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
        std::optional<AIDeviceCatalogEntry> host;
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            if (entry.assetID() == hostID)
                host = entry;
        EXPECT_TRUE(host.has_value());
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::single, {hostID}, snapshot.revision(), snapshot.entries());
        store().newSession();
        store().updateSelection(selection, {*host});
        return *host;
    }

    QString hostArguments(const AIDeviceCatalogEntry& host) const
    {
        return QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})").arg(host.assetID().stableID());
    }

    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<TarnwickApp> app;
};

TEST_F(AssistantConversations, APromptReadsTheSelectedHostAndTheAnswerIsKept)
{
    TW_REQUIRE_SSHD(true);
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const AIDeviceCatalogEntry host = selectLoopbackHost(*sshd);
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn({{QStringLiteral("call_i"),
                                                      QStringLiteral("get_device_system_info"), hostArguments(host)}}),
                        FakeModelProvider::textTurn(QStringLiteral("主机运行正常。"))});

    store().send(QStringLiteral("检查这台主机的系统信息"));
    EXPECT_TRUE(store().isWorking());
    ASSERT_TRUE(idle());

    const AIOpsConversationSession& s = selected();
    EXPECT_FALSE(store().lastError()) << store().lastError()->toStdString();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].text, QStringLiteral("检查这台主机的系统信息"));
    EXPECT_EQ(s.messages[1].text, QStringLiteral("主机运行正常。"));
    EXPECT_EQ(s.title, QStringLiteral("检查这台主机的系统信息"));
    ASSERT_EQ(s.evidence.size(), 1u);
    EXPECT_EQ(s.evidence[0].tool, QStringLiteral("get_device_system_info"));
    EXPECT_EQ(s.evidence[0].assistantMessageID, s.messages[1].id);
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->checkedCount, 1);
    // The read opened the turn's task over the selected host.
    ASSERT_TRUE(s.tasks && s.tasks->size() == 1u);
    EXPECT_EQ((*s.tasks)[0].scope.size(), 1u);

    // The model saw the host's answer as the call's result.
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json body = requestBody(requests[2]);
    EXPECT_EQ(body["messages"].back()["role"], "tool");
    EXPECT_EQ(body["messages"].back()["tool_call_id"], "call_i");
    // The history on disk holds the answer.
    EXPECT_TRUE(historyBytes().contains(QStringLiteral("主机运行正常。").toUtf8()));
}

TEST_F(AssistantConversations, ADiskTemplateIsJudgedByTheTurnsOwnRead)
{
    TW_REQUIRE_SSHD(true);
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const AIDeviceCatalogEntry host = selectLoopbackHost(*sshd);
    // The toolbar's disk template, then the draft sent as the composer sends it.
    ASSERT_FALSE(startTaskTemplate(store(), aiOpsTaskTemplates().at(2), {}));
    const QString goal = selected().draft;
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn({{QStringLiteral("call_i"),
                                                      QStringLiteral("get_device_system_info"), hostArguments(host)}}),
                        FakeModelProvider::textTurn(QStringLiteral("已清理完毕，验收通过。"))});
    store().send(goal);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(store().lastError()) << store().lastError()->toStdString();

    const AIOpsConversationSession& s = selected();
    ASSERT_TRUE(s.tasks && s.tasks->size() == 1u);
    const AIOpsTask& task = s.tasks->front();
    EXPECT_EQ(task.kind, AIOpsTaskKind::diskPressure);
    ASSERT_EQ(task.facts.size(), 1u);
    EXPECT_EQ(task.facts[0].source, QStringLiteral("ssh"));
    const std::optional<double> usage =
        AIJSONValue::parse(task.facts[0].summary.toUtf8()).member(QStringLiteral("diskUsage"))->asNumber();
    ASSERT_TRUE(usage);
    const auto disk = std::find_if(task.criteria.begin(), task.criteria.end(), [](const AIOpsTaskCriterion& c) {
        return c.kind == AIOpsCriterionKind::diskUsageBelowLimit;
    });
    ASSERT_NE(disk, task.criteria.end());
    // Judged by the host's root usage as read, never by the model's words.
    EXPECT_EQ(disk->state, *usage < 0.9 ? AIOpsCriterionState::passed : AIOpsCriterionState::pending);
    EXPECT_NE(task.status, AIOpsTaskStatus::verified);
    const Json system = requestBody(provider->requests().front())["messages"][0];
    EXPECT_NE(system["content"].get<std::string>().find("任务：磁盘空间异常"), std::string::npos);
}

TEST_F(AssistantConversations, AnApprovedCommandsReceiptGoesBackToTheModelInAFollowUpTurn)
{
    TW_REQUIRE_SSHD(true);
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const AIDeviceCatalogEntry host = selectLoopbackHost(*sshd);
    const QString command = QStringLiteral("echo tw-$((6*7))");
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_q"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_p"), QStringLiteral("propose_ssh_command"),
               QStringLiteral(R"({"target":{"kind":"linuxHost","stableID":"%1"},"command":"%2","reason":"check","impact":"prints a line"})")
                   .arg(host.assetID().stableID(), command)}}),
         FakeModelProvider::textTurn(QStringLiteral("已提出命令，等待批准。")),
         FakeModelProvider::textTurn(QStringLiteral("命令输出 tw-42，符合预期。"))});

    store().send(QStringLiteral("在主机上运行一个检查命令"));
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    ASSERT_EQ(app->aiActions().activeRecords().size(), 1u);
    const AIActionRecord proposed = app->aiActions().activeRecords().front();
    EXPECT_EQ(proposed.proposal.command, command);
    EXPECT_EQ(proposed.state, AIActionState::proposed);
    // The task follows the record.
    const AIOpsConversationSession& before = selected();
    ASSERT_TRUE(before.tasks && !before.tasks->empty());
    ASSERT_EQ(before.tasks->front().commandResults.size(), 1u);
    EXPECT_EQ(before.tasks->front().commandResults[0].state, AIOpsTaskActionState::waitingApproval);

    // The user approves in the approval center; the program's executor runs
    // the command over the sshd and its receipt reaches the conversation.
    app->aiApprovals().approve(proposed.proposal.id);
    ASSERT_TRUE(waitUntil([&] { return provider->requests().size() >= 4u; }));
    ASSERT_TRUE(idle());

    const AIOpsConversationSession& s = selected();
    ASSERT_GE(s.messages.size(), 4u);
    const QString receipt = s.messages[s.messages.size() - 2].text;
    EXPECT_TRUE(receipt.startsWith(QStringLiteral("操作回执 · "))) << receipt.toStdString();
    EXPECT_TRUE(receipt.contains(QStringLiteral("\n命令：\n") + command));
    EXPECT_TRUE(receipt.contains(QStringLiteral("\n退出码：0")));
    EXPECT_TRUE(receipt.contains(QStringLiteral("\nstdout：\ntw-42")));
    EXPECT_EQ(s.messages.back().text, QStringLiteral("命令输出 tw-42，符合预期。"));
    EXPECT_TRUE(store().actionFollowups().empty());

    // The follow-up turn went to the same provider with the receipt as its
    // prompt.
    const auto requests = provider->requests();
    const QString followup = lastUserText(requestBody(requests.back()));
    EXPECT_TRUE(followup.startsWith(QStringLiteral("继续处理此会话的原始请求，分析本机 SSH 执行回执。固定目标：")
                                    + host.assetID().stableID()))
        << followup.toStdString();
    EXPECT_TRUE(followup.contains(QStringLiteral("tw-42")));
    const auto record = app->aiActions().findRecord(proposed.proposal.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, AIActionState::commandCompleted);
}

TEST_F(AssistantConversations, AFailedTurnKeepsTheQuestionAndSaysWhy)
{
    provider->setTurns({FakeModelProvider::statusTurn(500)});
    store().send(QStringLiteral("为什么磁盘满了？"));
    ASSERT_TRUE(idle());

    const AIOpsConversationSession& s = selected();
    ASSERT_TRUE(store().lastError());
    EXPECT_EQ(store().error(s.id), store().lastError());
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_TRUE(s.messages[1].text.startsWith(QStringLiteral("本轮未完成：") + *store().lastError()))
        << s.messages[1].text.toStdString();
    EXPECT_TRUE(s.messages[1].text.endsWith(
        QStringLiteral("\n\n原问题与草稿已保留。若已有远端操作提交，请以执行记录的实际状态为准。")));
    EXPECT_EQ(s.draft, QStringLiteral("为什么磁盘满了？"));
    ASSERT_TRUE(s.replyModels);
    EXPECT_TRUE(s.replyModels->at(s.messages[1].id).localConnectionInfo);
    EXPECT_FALSE(store().isWorking());
    EXPECT_FALSE(store().turnID());
}

TEST_F(AssistantConversations, AReplyCutOffByTheStreamIsSavedMarkedIncomplete)
{
    // The provider drops the connection after the first events of a long
    // reply, once they have been read: part of the text has arrived. (What
    // is still unread when the connection breaks is dropped with it.)
    Json turn = FakeModelProvider::textTurn(QString(400, QChar(u'长')));
    turn["cut"] = true;
    turn["cutDelay"] = 0.5;
    provider->setTurns({turn});
    store().send(QStringLiteral("写一段很长的说明"));
    ASSERT_TRUE(idle());

    const AIOpsConversationSession& s = selected();
    ASSERT_TRUE(store().lastError());
    ASSERT_EQ(s.messages.size(), 2u);
    const QString reply = s.messages[1].text;
    // What had arrived stays, and the reply says it is incomplete and why.
    EXPECT_TRUE(reply.startsWith(QChar(u'长'))) << reply.toStdString();
    EXPECT_TRUE(reply.endsWith(QStringLiteral("\n\n（回复未完成：") + *store().lastError() + QStringLiteral("）")))
        << reply.toStdString();
    // So does the saved history.
    store().flush();
    EXPECT_TRUE(historyBytes().contains(QStringLiteral("（回复未完成：").toUtf8()));
    EXPECT_EQ(s.draft, QStringLiteral("写一段很长的说明"));
}

TEST_F(AssistantConversations, StoppingDuringTheStreamLeavesNoErrorAndKeepsTheQuestion)
{
    Json turn = FakeModelProvider::textTurn(QString(400, QChar(u'长')));
    turn["drip"] = true;
    turn["dripDelay"] = 0.01;
    provider->setTurns({turn});
    store().send(QStringLiteral("写一段很长的说明"));
    ASSERT_TRUE(waitUntil([&] {
        const AIOpsConversationSession* s = store().selectedSession();
        return s && s->messages.size() == 2u && !s->messages[1].text.isEmpty();
    }));
    store().stop();
    EXPECT_FALSE(store().isWorking());
    ASSERT_TRUE(idle());
    QCoreApplication::processEvents();

    const AIOpsConversationSession& s = selected();
    EXPECT_FALSE(store().lastError());
    EXPECT_EQ(s.draft, QStringLiteral("写一段很长的说明"));
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->status, AIOpsTurnOutcome::Status::cancelled);
    EXPECT_EQ(s.outcome->reason, QStringLiteral("generation_stopped_remote_actions_unchanged"));
    // The partial reply stays, marked as stopped, on screen and in the
    // saved history; the stream was abandoned before its end.
    const QString stoppedMark = QStringLiteral("\n\n（回复未完成：模型生成已停止）");
    EXPECT_TRUE(s.messages[1].text.startsWith(QChar(u'长'))) << s.messages[1].text.toStdString();
    EXPECT_TRUE(s.messages[1].text.endsWith(stoppedMark)) << s.messages[1].text.toStdString();
    EXPECT_LT(s.messages[1].text.size(), 400 + stoppedMark.size());
    store().flush();
    EXPECT_TRUE(historyBytes().contains(QStringLiteral("（回复未完成：模型生成已停止）").toUtf8()));
    EXPECT_TRUE(waitUntil([&] { return !provider->abandonedStreams().empty(); }, 10000));
    EXPECT_EQ(app->aiConversationCoordinator().runningTurnCount(), 0u);
}

TEST_F(AssistantConversations, AProposalStillWaitingWhenTheUserStopsIsShownStoppedNotRejected)
{
    TW_REQUIRE_SSHD(true);
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const AIDeviceCatalogEntry host = selectLoopbackHost(*sshd);
    Json dripping = FakeModelProvider::textTurn(QString(400, QChar(u'慢')));
    dripping["drip"] = true;
    dripping["dripDelay"] = 0.02;
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_q"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_p"), QStringLiteral("propose_ssh_command"),
               QStringLiteral(R"({"target":{"kind":"linuxHost","stableID":"%1"},"command":"systemctl reload nginx","reason":"reload","impact":"reloads nginx"})")
                   .arg(host.assetID().stableID())}}),
         dripping});
    store().send(QStringLiteral("重新加载主机上的 nginx"));
    // The proposal waits for approval while the reply is still arriving.
    ASSERT_TRUE(waitUntil([&] {
        const AIOpsConversationSession* s = store().selectedSession();
        return app->aiActions().activeRecords().size() == 1u && s && !s->messages.empty()
               && s->messages.back().text.contains(QChar(u'慢'));
    }));
    const QUuid proposalID = app->aiActions().activeRecords().front().proposal.id;
    store().stop();
    ASSERT_TRUE(idle());
    QCoreApplication::processEvents();

    // The stop withdrew it (the action record says rejected, as the record
    // file always had it); the task says what happened to it.
    const std::optional<AIActionRecord> record = app->aiActions().findRecord(proposalID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, AIActionState::rejected);
    const AIOpsConversationSession& s = selected();
    ASSERT_TRUE(s.tasks && !s.tasks->empty());
    const AIOpsTask& task = s.tasks->back();
    ASSERT_EQ(task.commandResults.size(), 1u);
    EXPECT_EQ(task.commandResults[0].state, AIOpsTaskActionState::stopped);
    EXPECT_EQ(title(task.commandResults[0].state), QStringLiteral("生成已停止，未执行"));
    EXPECT_EQ(task.status, AIOpsTaskStatus::stopped);
    EXPECT_TRUE(s.messages.back().text.endsWith(QStringLiteral("（回复未完成：模型生成已停止）")));
    // So it stays when the program reads the history again.
    const QUuid sessionID = s.id;
    store().flush();
    app.reset();
    start();
    const AIOpsConversationSession* again = store().session(sessionID);
    ASSERT_TRUE(again && again->tasks && !again->tasks->empty());
    EXPECT_EQ(again->tasks->back().commandResults.at(0).state, AIOpsTaskActionState::stopped);
}

TEST_F(AssistantConversations, AnErrorStatusShowsTheProvidersOwnMessageMadeSafe)
{
    const QString longTail(500, QChar(u'x'));
    struct Case {
        const char* name;
        Json body; // null: the provider's usual body for the status
        int status;
        QString shows;     // the text after the status text; empty: no provider message
        QStringList never; // what must not be shown
    };
    const std::vector<Case> cases = {
        {"the provider's usual body", Json(), 500,
         QStringLiteral("服务说明：The server had an error while processing your request."), {}},
        {"controls, direction marks, the key and a long tail",
         Json{{"error",
               {{"message", QStringLiteral("upstream\u202E overloaded\u0007\nkey %1 %2").arg(kModelKey, longTail).toStdString()},
                {"type", "server_error"}}}},
         502, QStringLiteral("服务说明：upstream overloaded key "), {QStringLiteral("\u202E"), QStringLiteral("\u0007"), kModelKey}},
        {"a body that is not JSON", Json("<html>Bad Gateway</html>"), 502, QString(), {QStringLiteral("html")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json turn = FakeModelProvider::statusTurn(c.status);
        if (!c.body.is_null())
            turn["errorBody"] = c.body;
        provider->setTurns({turn});
        store().newSession();
        store().send(QStringLiteral("为什么磁盘满了？"));
        ASSERT_TRUE(idle());
        ASSERT_TRUE(store().lastError());
        const QString shown = *store().lastError();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("模型服务返回 HTTP %1。").arg(c.status))) << shown.toStdString();
        if (c.shows.isEmpty())
            EXPECT_FALSE(shown.contains(QStringLiteral("服务说明"))) << shown.toStdString();
        else
            EXPECT_TRUE(shown.contains(c.shows)) << shown.toStdString();
        for (const QString& hidden : c.never)
            EXPECT_FALSE(shown.contains(hidden)) << shown.toStdString();
        // Bounded: the status text, the label and at most 300 characters.
        EXPECT_LT(shown.size(), 420) << shown.toStdString();
        // The reply of the failed turn says the same.
        EXPECT_TRUE(selected().messages.back().text.contains(shown));
    }
}

TEST_F(AssistantConversations, TheHistoryWindowStopsAtItsByteLimit)
{
    // Earlier exchanges of 40,000 bytes each: with the prompt's bytes and the
    // per-message charge, only the newest ones fit into 131,072 bytes.
    store().newSession();
    const QUuid id = *store().selectedSessionID();
    store().updateSession(id, [](AIOpsConversationSession& s) {
        for (int i = 0; i < 6; ++i) {
            s.messages.push_back(LLMMessage{QStringLiteral("U%1").arg(i), LLMRole::user,
                                            QString(40000 - 32, QChar(u'a' + i)), QString()});
            s.messages.push_back(LLMMessage{QStringLiteral("A%1").arg(i), LLMRole::assistant, QStringLiteral("ok"),
                                            QString()});
        }
    });
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("好"))});
    store().send(QStringLiteral("继续"));
    ASSERT_TRUE(idle());

    const Json body = requestBody(provider->requests().front());
    qint64 historyBytesSent = 0;
    int historyMessages = 0;
    for (const Json& message : body["messages"])
        if (message["role"] != "system" && message["content"].is_string()) {
            historyBytesSent += qint64(message["content"].get<std::string>().size()) + 32;
            ++historyMessages;
        }
    // Three exchanges (3 × (40,000 + 34)) and the prompt fit; a fourth would not.
    EXPECT_EQ(historyMessages, 7);
    EXPECT_LE(historyBytesSent, 131072 + 32);
    EXPECT_TRUE(store().shortenedContextSessions().contains(id));
}

TEST_F(AssistantConversations, ASecretTypedIntoAPromptReachesNeitherTheModelNorTheFiles)
{
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("已收到。"))});
    const QString prompt = kModelKey + QStringLiteral(" password: hunter2-Zq8 为什么登录失败");
    store().send(prompt);
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    store().flush();

    const AIOpsConversationSession& s = selected();
    for (const QString& secret : {kModelKey, QStringLiteral("hunter2-Zq8"), kModelKey.left(12)}) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_FALSE(s.title.contains(secret)) << s.title.toStdString();
        for (const LLMMessage& m : s.messages)
            EXPECT_FALSE(m.text.contains(secret));
        EXPECT_FALSE(historyBytes().contains(secret.toUtf8()));
        for (const Json& request : provider->requests())
            EXPECT_EQ(request["body"].get<std::string>().find(secret.toStdString()), std::string::npos);
    }
    EXPECT_TRUE(s.messages[0].text.contains(QStringLiteral("[REDACTED]")));
    // The key still went where it belongs: the request's authorisation.
    EXPECT_EQ(provider->requests().front()["headers"]["authorization"], "Bearer " + kModelKey.toStdString());
}

// Secret forms as command output, configuration files and prompts carry
// them, each with the parts that must never leave this computer.
struct SecretForm {
    const char* name;
    QString text;
    QStringList leaked;
};

const std::vector<SecretForm>& secretForms()
{
    static const std::vector<SecretForm> forms{
        {"quoted value after a bare name", QStringLiteral(R"(password = "hunter2-q1")"), {QStringLiteral("hunter2-q1")}},
        {"environment assignment", QStringLiteral(R"(DB_PASSWORD="s3cr3tValue")"), {QStringLiteral("s3cr3tValue")}},
        {"YAML single quotes", QStringLiteral("password: 'yamlPw9'"), {QStringLiteral("yamlPw9")}},
        {"URL user information", QStringLiteral("postgres://app:S3cretPw@db/app"), {QStringLiteral("S3cretPw")}},
        {"Authorization Basic", QStringLiteral("Authorization: Basic dXNlcjpTM2NyZXQ="),
         {QStringLiteral("dXNlcjpTM2NyZXQ")}},
        {"Cookie header", QStringLiteral("Cookie: sid=ck-31337; theme=dark"), {QStringLiteral("ck-31337")}},
        {"Set-Cookie header", QStringLiteral("Set-Cookie: session=sc-4242; Path=/"), {QStringLiteral("sc-4242")}},
        {"mysql -p", QStringLiteral("mysql -u root -pTopSecret123 app"), {QStringLiteral("TopSecret123")}},
        {"sshpass -p", QStringLiteral("sshpass -p 'sp-Secret7' ssh deploy@web"), {QStringLiteral("sp-Secret7")}},
        {"AWS key pair",
         QStringLiteral("aws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCY"),
         {QStringLiteral("AKIAIOSFODNN7EXAMPLE"), QStringLiteral("wJalrXUtnFEMI")}},
        {"PuTTY key file",
         QStringLiteral("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 1\n"
                        "AAAAC3NzaC1lZDI1NTE5\nPrivate-Lines: 1\nAAAAIHByaXZhdGVQdXR0eQ\nPrivate-MAC: 5f3a9c"),
         {QStringLiteral("AAAAIHByaXZhdGVQdXR0eQ")}},
        {"OpenSSH key block",
         QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----"),
         {QStringLiteral("b3BlbnNzaC1rZXktdjEAAAAA")}},
        {"JSON member with an escaped quote", QStringLiteral(R"({"password":"q\"Zx9bcdef"})"), {QStringLiteral("Zx9bcdef")}},
        {"密码 full-width colon", QStringLiteral("密码：hunter2-zh"), {QStringLiteral("hunter2-zh")}},
        {"口令 ASCII colon", QStringLiteral("口令: kl-778"), {QStringLiteral("kl-778")}},
        {"密钥 equals", QStringLiteral("密钥=mk-55aa"), {QStringLiteral("mk-55aa")}},
        {"令牌 full-width colon", QStringLiteral("令牌：tk-09zz"), {QStringLiteral("tk-09zz")}},
        {"令牌 ASCII colon", QStringLiteral("令牌:tk-ascii1"), {QStringLiteral("tk-ascii1")}},
        {".pgpass line", QStringLiteral("db.internal:5432:app:alice:Pg-pass-77"), {QStringLiteral("Pg-pass-77")}},
        {".netrc line", QStringLiteral("machine git.example.com login alice password Nrc-pw-31"),
         {QStringLiteral("Nrc-pw-31")}},
        {"--http-password", QStringLiteral("wget --http-user=u --http-password Wg-pw-52 http://h/f"),
         {QStringLiteral("Wg-pw-52")}},
        {"docker login -p", QStringLiteral("docker login -u me -p Dk-pw-64 ghcr.io"), {QStringLiteral("Dk-pw-64")}},
        {"GitHub token", QStringLiteral("ghp_0123456789abcdefghijABCDEFGHIJ012345"),
         {QStringLiteral("0123456789abcdefghijABCDEFGHIJ")}},
        {"bare JWT", QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqd3QtMSJ9.SiGnAtUrE-x1"),
         {QStringLiteral("eyJzdWIiOiJqd3QtMSJ9"), QStringLiteral("SiGnAtUrE-x1")}},
        {"YAML block scalar", QStringLiteral("app:\n  password: |\n    Yb-line-one\n    Yb-line-two\n  user: app"),
         {QStringLiteral("Yb-line-one"), QStringLiteral("Yb-line-two")}},
        {"数据库密码是", QStringLiteral("数据库密码是 Zh-pw-88"), {QStringLiteral("Zh-pw-88")}},
        {"Passwort", QStringLiteral("Passwort: De-pw-19"), {QStringLiteral("De-pw-19")}},
        {"mot de passe", QStringLiteral("mot de passe : Fr-pw-27"), {QStringLiteral("Fr-pw-27")}},
        {"contraseña", QStringLiteral("contraseña: Es-pw-43"), {QStringLiteral("Es-pw-43")}},
        {"JSON name with \\u escapes", QStringLiteral(R"({"pass\u0077ord": "Ju-pw-95"})"), {QStringLiteral("Ju-pw-95")}},
        {"quoted value with more glued on", QStringLiteral("PASSWORD='Gl-pw'Gl-tail-6"),
         {QStringLiteral("Gl-pw"), QStringLiteral("Gl-tail-6")}},
        {"private key cut before its END line",
         QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAACutKeyBody0123456789abcdefABCDEF"),
         {QStringLiteral("CutKeyBody0123456789")}},
    };
    return forms;
}

QString secretFormsText()
{
    QStringList lines;
    for (const SecretForm& form : secretForms())
        lines.append(form.text);
    return lines.join(QLatin1Char('\n'));
}

// Every request body's texts (raw, and the decoded strings of its messages)
// and the history file hold no leaked part of any form.
void expectNoSecretForm(const std::vector<Json>& requests, const QByteArray& history)
{
    ASSERT_FALSE(requests.empty());
    ASSERT_FALSE(history.isEmpty());
    for (const SecretForm& form : secretForms()) {
        SCOPED_TRACE(form.name);
        for (const QString& leaked : form.leaked) {
            EXPECT_FALSE(history.contains(leaked.toUtf8())) << leaked.toStdString();
            for (const Json& request : requests) {
                const std::string body = request["body"].get<std::string>();
                EXPECT_EQ(body.find(leaked.toStdString()), std::string::npos) << leaked.toStdString();
                // The parsed body outlives the loop over its messages.
                const Json parsed = requestBody(request);
                for (const Json& message : parsed.value("messages", Json::array())) {
                    if (message["content"].is_string()) {
                        EXPECT_EQ(message["content"].get<std::string>().find(leaked.toStdString()), std::string::npos)
                            << leaked.toStdString();
                    }
                }
            }
        }
    }
}

TEST_F(AssistantConversations, NoSecretFormOfAPromptOrAReplyReachesTheModelOrTheSavedConversation)
{
    // The prompt carries every form; so does the model's reply, which goes
    // back to the model in the next turn's history.
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("看到了这些：\n") + secretFormsText()),
                        FakeModelProvider::textTurn(QStringLiteral("好的。"))});
    store().send(QStringLiteral("帮我看看这些配置为什么连不上：\n") + secretFormsText());
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    store().send(QStringLiteral("继续"));
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    store().flush();

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    expectNoSecretForm(requests, historyBytes());

    // Names, schemes and quotes stay: the model still sees what the text is.
    const QString sent = lastUserText(requestBody(requests.front()));
    for (const char* kept : {R"(DB_PASSWORD="[REDACTED]")", "password: '[REDACTED]'", "postgres://[REDACTED]@db/app",
                             "Authorization: Basic [REDACTED]", "mysql -u root -p[REDACTED] app", "密码：[REDACTED]",
                             "令牌：[REDACTED]", R"({"password":"[REDACTED]"})"})
        EXPECT_TRUE(sent.contains(QString::fromUtf8(kept))) << kept << "\n" << sent.toStdString();
    const AIOpsConversationSession& s = selected();
    ASSERT_GE(s.messages.size(), 2u);
    EXPECT_TRUE(s.messages[1].text.contains(QStringLiteral("Cookie: [REDACTED]"))) << s.messages[1].text.toStdString();
}

TEST_F(AssistantConversations, NoSecretFormOfACommandsOutputReachesTheModelTheReceiptOrTheSavedConversation)
{
    TW_REQUIRE_SSHD(true);
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const AIDeviceCatalogEntry host = selectLoopbackHost(*sshd);
    // The command prints the forms without spelling them.
    const QString command = QStringLiteral("echo %1 | base64 -d").arg(QString::fromLatin1(secretFormsText().toUtf8().toBase64()));
    provider->setTurns(
        {FakeModelProvider::toolTurn({{QStringLiteral("call_q"), QStringLiteral("plan_device_inspection"),
                                       QStringLiteral(R"({"firstTool":"answer_without_device_data"})")}}),
         FakeModelProvider::toolTurn(
             {{QStringLiteral("call_p"), QStringLiteral("propose_ssh_command"),
               QStringLiteral(R"({"target":{"kind":"linuxHost","stableID":"%1"},"command":"%2","reason":"check","impact":"prints the settings"})")
                   .arg(host.assetID().stableID(), command)}}),
         FakeModelProvider::textTurn(QStringLiteral("已提出命令，等待批准。")),
         FakeModelProvider::textTurn(QStringLiteral("已分析回执。"))});
    store().send(QStringLiteral("在主机上打印应用配置"));
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    ASSERT_EQ(app->aiActions().activeRecords().size(), 1u);
    const AIActionRecord proposed = app->aiActions().activeRecords().front();
    ASSERT_EQ(proposed.proposal.command, command);

    app->aiApprovals().approve(proposed.proposal.id);
    ASSERT_TRUE(waitUntil([&] { return provider->requests().size() >= 4u; }));
    ASSERT_TRUE(idle());
    store().flush();

    // The output did come back (redacted) in the receipt and the follow-up.
    const AIOpsConversationSession& s = selected();
    ASSERT_GE(s.messages.size(), 4u);
    const QString receipt = s.messages[s.messages.size() - 2].text;
    EXPECT_TRUE(receipt.contains(QStringLiteral("\n退出码：0"))) << receipt.toStdString();
    EXPECT_TRUE(receipt.contains(QStringLiteral("DB_PASSWORD=\"[REDACTED]\""))) << receipt.toStdString();
    const auto requests = provider->requests();
    EXPECT_TRUE(lastUserText(requestBody(requests.back())).contains(QStringLiteral("sshpass -p [REDACTED] ssh deploy@web")));
    expectNoSecretForm(requests, historyBytes());
    // The action store's receipt too.
    QFile actions(*options().actionsFile);
    ASSERT_TRUE(actions.open(QIODevice::ReadOnly));
    const QByteArray actionBytes = actions.readAll();
    for (const SecretForm& form : secretForms())
        for (const QString& leaked : form.leaked)
            EXPECT_FALSE(actionBytes.contains(leaked.toUtf8())) << form.name;
}

// A read tool's output with secrets in several forms: the systemd peer's
// journal, where a service logged them line by line, read by the model's
// get_system_journal call. Neither the tool result the model receives nor
// the saved conversation holds any of them; the lines themselves did come
// back, names and labels kept.
TEST_F(AssistantConversations, NoSecretFormOfAReadToolsOutputReachesTheModelOrTheSavedConversation)
{
    if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    SystemdPeerFixture* peer = SystemdPeerFixture::shared();
    app->services().modelSettings().setAutomaticDeviceReads(true);
    const ManagedServer server = saveTrustedLinuxServer(*app, QStringLiteral("journal-peer"), peer->host(), peer->port(),
                                                        peer->adminUser(), peer->adminPassword());
    const AIDeviceCatalogEntry host = selectServer(server);

    struct Logged {
        QString line;
        QString leaked;
        QString kept; // what must still be there, around the marker
    };
    const Logged logged[] = {
        {QStringLiteral("conf db.internal:5432:app:alice:Jr-pgpass-71"), QStringLiteral("Jr-pgpass-71"),
         QStringLiteral("db.internal:5432:app:alice:[REDACTED]")},
        {QStringLiteral("machine git.example.com login alice password Jr-netrc-72"), QStringLiteral("Jr-netrc-72"),
         QStringLiteral("password [REDACTED]")},
        {QStringLiteral("run: wget --http-password Jr-wget-73 http://h/f"), QStringLiteral("Jr-wget-73"),
         QStringLiteral("--http-password [REDACTED]")},
        {QStringLiteral("run: docker login -u me -p Jr-docker-74 ghcr.io"), QStringLiteral("Jr-docker-74"),
         QStringLiteral("-p [REDACTED]")},
        {QStringLiteral("run: mysql --password Jr-mysql-75 app"), QStringLiteral("Jr-mysql-75"),
         QStringLiteral("--password [REDACTED]")},
        {QStringLiteral("token ghp_0123456789abcdefghijJRJRJRJRJR012345 used"), QStringLiteral("abcdefghijJRJRJRJRJR"),
         QStringLiteral("token [REDACTED] used")},
        {QStringLiteral("jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqci03NiJ9.JrSiGn76"), QStringLiteral("JrSiGn76"),
         QStringLiteral("jwt [REDACTED]")},
        {QStringLiteral("数据库密码是 Jr-zh-77"), QStringLiteral("Jr-zh-77"), QStringLiteral("数据库密码是 [REDACTED]")},
        {QStringLiteral("Kennwort: Jr-de-78"), QStringLiteral("Jr-de-78"), QStringLiteral("Kennwort: [REDACTED]")},
        {QStringLiteral("mot de passe : Jr-fr-79"), QStringLiteral("Jr-fr-79"), QStringLiteral("mot de passe : [REDACTED]")},
        {QStringLiteral("contraseña: Jr-es-80"), QStringLiteral("Jr-es-80"), QStringLiteral("contraseña: [REDACTED]")},
        {QStringLiteral(R"(payload {"pass\u0077ord": "Jr-json-81"})"), QStringLiteral("Jr-json-81"),
         QStringLiteral(R"([REDACTED])")},
        {QStringLiteral("env PASSWORD='Jr-q-82'Jr-glued-82"), QStringLiteral("Jr-glued-82"),
         QStringLiteral("PASSWORD='[REDACTED]'")},
        {QStringLiteral("Set-Cookie: id=Jr\\u0073 Jr-tail-83"), QStringLiteral("Jr-tail-83"),
         QStringLiteral("Set-Cookie: [REDACTED]")},
        // Kinds no list named: found by the parts of their names in any of
        // the program's languages, by the shape of their values, by where
        // they stand.
        {QStringLiteral("DefaultEndpointsProtocol=https;AccountName=a;AccountKey=JrAzure85Key+x==;EndpointSuffix=x"),
         QStringLiteral("JrAzure85Key"), QStringLiteral("AccountKey=[REDACTED];")},
        {QStringLiteral("パスワード：Jr-ja-86"), QStringLiteral("Jr-ja-86"), QStringLiteral("パスワード：[REDACTED]")},
        {QStringLiteral("비밀번호: Jr-ko-87"), QStringLiteral("Jr-ko-87"), QStringLiteral("비밀번호: [REDACTED]")},
        {QStringLiteral("Пароль: Jr-ru-88"), QStringLiteral("Jr-ru-88"), QStringLiteral("Пароль: [REDACTED]")},
        {QStringLiteral("senha=Jr-pt-89"), QStringLiteral("Jr-pt-89"), QStringLiteral("senha=[REDACTED]")},
        {QStringLiteral("parola d'ordine: Jr-it-90"), QStringLiteral("Jr-it-90"), QStringLiteral("parola d'ordine: [REDACTED]")},
        {QStringLiteral("STRIPE_KEY=Jr-key-91"), QStringLiteral("Jr-key-91"), QStringLiteral("STRIPE_KEY=[REDACTED]")},
        {QStringLiteral("GOOGLE_CREDENTIALS=Jr-cred-92"), QStringLiteral("Jr-cred-92"),
         QStringLiteral("GOOGLE_CREDENTIALS=[REDACTED]")},
        {QStringLiteral("run: echo Jr-stdin-93 | sudo -S id"), QStringLiteral("Jr-stdin-93"),
         QStringLiteral("echo [REDACTED] | sudo -S id")},
        {QStringLiteral("run: keytool -list -storepass Jr-store-94"), QStringLiteral("Jr-store-94"),
         QStringLiteral("-storepass [REDACTED]")},
        {QStringLiteral("psk=\"Jr-wifi-95\""), QStringLiteral("Jr-wifi-95"), QStringLiteral("psk=\"[REDACTED]\"")},
        {QStringLiteral("PrivateKey = JrWg96yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB="), QStringLiteral("JrWg96"),
         QStringLiteral("PrivateKey = [REDACTED]")},
        {QStringLiteral("GET https://h.example.com/f?sv=1&sig=Jr-sig-97&a=1"), QStringLiteral("Jr-sig-97"),
         QStringLiteral("sig=[REDACTED]&a=1")},
        {QStringLiteral("alice:$apr1$Jr-hash-98"), QStringLiteral("Jr-hash-98"), QStringLiteral("alice:[REDACTED]")},
        {QStringLiteral("Cookie: theme=\"dark\"; sid=Jr-cookie-99"), QStringLiteral("Jr-cookie-99"),
         QStringLiteral("Cookie: [REDACTED]")},
        {QStringLiteral("build value=JrTok100Q7pLmZ3vB8nRt5Y done"), QStringLiteral("JrTok100"),
         QStringLiteral("value=[REDACTED] done")},
        // Texts that must stay.
        {QStringLiteral("password: ********"), QString(), QStringLiteral("password: ********")},
        {QStringLiteral("Password: (none)"), QString(), QStringLiteral("Password: (none)")},
        {QStringLiteral("password:  16 bytes"), QString(), QStringLiteral("password:  16 bytes")},
        // Last: a key whose END line never came; it runs to the end.
        {QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"), QString(), QStringLiteral("[REDACTED]")},
        {QStringLiteral("b3BlbnNzaC1rZXktdjEAAAAAJrKeyBody84abcdefABCDEF0123456789"), QStringLiteral("JrKeyBody84"),
         QString()},
    };
    QStringList lines;
    for (const Logged& entry : logged)
        lines.append(entry.line);
    const QByteArray encoded = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8().toBase64();
    peer->runAsRoot(QStringLiteral("echo %1 | base64 -d | systemd-cat -t tw-secrets").arg(QString::fromLatin1(encoded)));

    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_system_journal"})")}}),
                        FakeModelProvider::toolTurn({{QStringLiteral("call_j"), QStringLiteral("get_system_journal"),
                                                      hostArguments(host)}}),
                        FakeModelProvider::textTurn(QStringLiteral("日志已检查。"))});
    store().send(QStringLiteral("看看这台主机最近的日志"));
    ASSERT_TRUE(idle());
    ASSERT_FALSE(store().lastError()) << store().lastError()->toStdString();
    store().flush();

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The tool's result as the model received it.
    const Json last = requestBody(requests[2])["messages"].back();
    ASSERT_EQ(last["role"], "tool");
    const QString content = QString::fromStdString(last["content"].get<std::string>());
    // Its text, every string of the result's JSON.
    QString result;
    const std::function<void(const Json&)> collect = [&](const Json& value) {
        if (value.is_string())
            result += QString::fromStdString(value.get<std::string>()) + QLatin1Char('\n');
        else if (value.is_structured())
            for (const Json& member : value)
                collect(member);
    };
    collect(json::parse(content.toUtf8()));
    ASSERT_TRUE(result.contains(QStringLiteral("tw-secrets"))) << content.toStdString();
    const QByteArray history = historyBytes();
    ASSERT_FALSE(history.isEmpty());
    for (const Logged& entry : logged) {
        SCOPED_TRACE(entry.line.toStdString());
        if (!entry.leaked.isEmpty()) {
            EXPECT_FALSE(content.contains(entry.leaked)) << content.toStdString();
            EXPECT_FALSE(result.contains(entry.leaked));
            EXPECT_FALSE(history.contains(entry.leaked.toUtf8()));
            for (const Json& request : requests)
                EXPECT_EQ(request["body"].get<std::string>().find(entry.leaked.toStdString()), std::string::npos);
        }
        if (!entry.kept.isEmpty()) {
            EXPECT_TRUE(result.contains(entry.kept)) << result.toStdString();
        }
    }
}

TEST_F(AssistantConversations, ANewProgramOverTheSameFolderShowsTheSameSessions)
{
    provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("第一"))});
    store().send(QStringLiteral("第一个问题"));
    ASSERT_TRUE(idle());
    store().newSession();
    store().rename(*store().selectedSessionID(), QStringLiteral("手动标题"));
    store().persist();
    ASSERT_TRUE(idle());
    const std::vector<AIOpsConversationSession> before = store().sessions();
    ASSERT_EQ(before.size(), 2u);

    app.reset();
    start();
    const std::vector<AIOpsConversationSession>& after = store().sessions();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(store().lastError());
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].title, QStringLiteral("手动标题"));
    EXPECT_EQ(after[1].messages, before[1].messages);
    EXPECT_EQ(store().selectedSessionID(), after[0].id);
}

} // namespace
} // namespace tw::test
