// The turn coordinator over a scripted model and a scripted executor: the
// order of a turn's events and the messages its next request carries, the
// validation of the model's answers, the budgets that end a turn, the
// watchdog, cancellation by a new run, capability questions, the request
// tools of a turn without reads, and first-tool planning.

#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/ops/turn/TurnTestSupport.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/llm/LLMError.h"
#include "ai/llm/LLMStreamTransport.h"
#include "ai/scope/AICommandRequest.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace tw {
namespace {

using namespace test;
using Kind = AIOpsConversationEvent::Kind;
using Status = AIOpsTurnOutcome::Status;

template <class E>
const E* failureAs(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const E& error) {
        static thread_local std::optional<E> kept;
        kept.emplace(error);
        return &*kept;
    } catch (...) {
    }
    return nullptr;
}

// A reply's server-sent events as one Chat-Completions provider streams
// them, handed over by the model client's own reader from memory: the
// whole reply in one block, as a fast provider's socket gives it.
QByteArray chatChunk(const Json& delta, const char* finish = nullptr)
{
    const Json chunk{{"id", "c"},
                     {"object", "chat.completion.chunk"},
                     {"choices", Json::array({Json{{"index", 0},
                                                   {"delta", delta},
                                                   {"finish_reason", finish ? Json(finish) : Json(nullptr)}}})}};
    return "data: " + QByteArray::fromStdString(chunk.dump()) + "\n\n";
}

class InMemoryTransport final : public LLMStreamTransport {
public:
    explicit InMemoryTransport(QByteArray body) : body_(std::move(body)) {}
    QCoro::Task<LLMResponseHead> response(std::stop_token) override
    {
        co_return LLMResponseHead{200, QByteArrayLiteral("text/event-stream")};
    }
    QCoro::Task<std::optional<QByteArray>> nextChunk(std::stop_token) override
    {
        if (sent_)
            co_return std::nullopt;
        sent_ = true;
        co_return body_;
    }
    void deliver(const std::function<void()>& step, const std::stop_token&) override { step(); }
    void cancel() override {}

private:
    QByteArray body_;
    bool sent_ = false;
};

class StreamedModel final : public AIOpsModelServing {
public:
    std::vector<QByteArray> replies;
    std::vector<AIOpsModelRequest> requests;

    AIOpsModelEventStream stream(const AIOpsModelRequest& request, const QString& apiKey) override
    {
        requests.push_back(request);
        const QByteArray reply = replies[std::min(requests.size(), replies.size()) - 1];
        AIOpsHTTPEventReader::RequestBuild build = [request, apiKey] {
            return AIOpsModelClient::makeURLRequest(request, apiKey);
        };
        AIOpsHTTPEventReader::TransportStart start = [reply](LLMRequest) {
            return std::shared_ptr<LLMStreamTransport>(std::make_shared<InMemoryTransport>(reply));
        };
        return AIOpsModelEventStream(std::make_shared<AIOpsHTTPEventReader>(std::move(build), std::move(start),
                                                                           request.profile.effectiveProtocol()));
    }
};

class CoordinatorTest : public ::testing::Test {
protected:
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    AIDeviceCatalogEntry host = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("h1"), QStringLiteral("web"),
                                             fixedUuid(1));
    AIModelConfiguration profile;
    AIReadGrant grant;

    void SetUp() override
    {
        profile.id = fixedUuid(50);
        profile.provider = QStringLiteral("custom");
        profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
        profile.model = QStringLiteral("m");
        profile.toolVerification =
            AIModelToolVerification{AIModelToolCapability::supported, profile.fingerprint(), Date::now()};
        grant.id = QUuid::createUuid();
        grant.sessionID = fixedUuid(60);
        grant.entries = {host};
        grant.modelFingerprint = profile.fingerprint();
        for (auto c : allAIReadCategories())
            grant.categories.insert(c);
        grants.store(grant);
        executor->answer = [this](const AIOpsToolCall& call) { return liveResult(call.id, host.assetID()); };
    }

    AIOpsTurnSnapshot snapshot(const QString& prompt = QStringLiteral("How is the web server?"))
    {
        AIOpsTurnSnapshot s;
        s.turnID = QUuid::createUuid();
        s.profile = profile;
        s.apiKey = QStringLiteral("sk-live-secret-0123456789");
        s.grant = grant;
        s.instructions = QStringLiteral("You are the operator's assistant.");
        s.messages = {AIWireMessage{AIWireMessage::Role::user, prompt, {}, {}, {}}};
        s.readsEnabled = true;
        s.deadline = Date::now().addingSeconds(600);
        s.actionsEnabled = true;
        return s;
    }

    Drained runTurn(AIOpsTurnSnapshot s) { return runAndDrain(std::move(s)); }
    Drained runAndDrain(AIOpsTurnSnapshot s)
    {
        AIOpsTurnEventStream stream = coordinator.run(std::move(s), model, executor);
        return drain(stream);
    }

    static QByteArray hostArguments() { return R"({"assetID":{"kind":"linuxHost","stableID":"h1"}})"; }
    ScriptedRound toolRound(std::vector<QString> ids, const QString& text = {})
    {
        ScriptedRound round;
        if (!text.isEmpty())
            round.events.push_back(textEvent(text));
        for (const QString& id : ids)
            round.events.push_back(callEvent(id, QStringLiteral("get_device_metrics"), hostArguments()));
        round.events.push_back(finishEvent(AIOpsFinishReason::tools));
        return round;
    }
};

TEST_F(CoordinatorTest, ReadsThenAnswersAndSendsTheResultsBackRedacted)
{
    const QString key = QStringLiteral("sk-live-secret-0123456789");
    executor->answer = [this, key](const AIOpsToolCall& call) {
        AIOpsToolResult result = liveResult(call.id, host.assetID());
        result.result.payload = AIJSONValue::object({{QStringLiteral("env"), AIJSONValue::string(QStringLiteral("KEY=") + key)}});
        return result;
    };
    model->rounds = {toolRound({QStringLiteral("call_1")}, QStringLiteral("Checking.")), stopRound(QStringLiteral("All good."))};
    const Drained turn = runTurn(snapshot());
    ASSERT_FALSE(turn.failure);
    EXPECT_EQ(turn.kinds(), (std::vector<Kind>{Kind::assistantDelta, Kind::readStarted, Kind::readFinished,
                                               Kind::turnProgress, Kind::assistantDelta, Kind::turnFinished}));
    EXPECT_EQ(*turn.events[4].text(), QStringLiteral("Checking.\n\nAll good."));
    const AIOpsTurnOutcome* outcome = turn.finalOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (AIOpsTurnOutcome{Status::completed, 1, 0, 0, std::nullopt, 1, 0, 0}));
    EXPECT_FALSE(coordinator.isRunning(QUuid())) ;
    EXPECT_EQ(coordinator.runningTurnCount(), 0u);

    ASSERT_EQ(model->requests.size(), 2u);
    EXPECT_EQ(model->requests[0].maximumOutputTokens, 8192);
    EXPECT_TRUE(model->requests[0].instructions.contains(QStringLiteral("get_device_metrics")));
    const auto& messages = model->requests[1].messages;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].role, AIWireMessage::Role::assistant);
    EXPECT_EQ(messages[1].text, QStringLiteral("Checking."));
    ASSERT_EQ(messages[1].calls.size(), 1u);
    EXPECT_EQ(messages[2].role, AIWireMessage::Role::tool);
    EXPECT_EQ(messages[2].callID, QStringLiteral("call_1"));
    EXPECT_FALSE(messages[2].text.contains(key)) << "the turn's key never goes back to the model";
    EXPECT_TRUE(messages[2].text.contains(QStringLiteral("[REDACTED]")));
    EXPECT_FALSE(turn.events[2].result()->result.payload.serialized().contains(key.toUtf8()));
}

TEST_F(CoordinatorTest, RejectsModelAnswersThatBreakTheProtocol)
{
    struct Row {
        const char* name;
        std::vector<ScriptedRound> rounds;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    const auto llm = [](LLMError::Kind kind) {
        return [kind](const std::exception_ptr& f) { return failureAs<LLMError>(f) && failureAs<LLMError>(f)->kind() == kind; };
    };
    const auto scope = [](const std::exception_ptr& f) {
        return failureAs<AIDeviceScopeError>(f)
            && failureAs<AIDeviceScopeError>(f)->errorCase() == AIDeviceScopeError::Case::invalidSelection;
    };
    const std::vector<Row> rows{
        {"output limit", {{{textEvent(QStringLiteral("Part")), finishEvent(AIOpsFinishReason::length)}}},
         [](const std::exception_ptr& f) { return failureAs<AIOpsResponseLimitError>(f) != nullptr; }},
        {"unknown tool",
         {{{callEvent(QStringLiteral("c1"), QStringLiteral("delete_everything"), "{}"),
            finishEvent(AIOpsFinishReason::tools)}}},
         llm(LLMError::Kind::unsupportedTools)},
        {"arguments of 4,097 bytes",
         {{{callEvent(QStringLiteral("c1"), QStringLiteral("list_devices"), QByteArray(4097, ' ')),
            finishEvent(AIOpsFinishReason::tools)}}},
         scope},
        {"one id, two calls",
         {{{callEvent(QStringLiteral("c1"), QStringLiteral("list_devices"), "{}"),
            callEvent(QStringLiteral("c1"), QStringLiteral("list_devices"), R"({"cursor":"x"})"),
            finishEvent(AIOpsFinishReason::tools)}}},
         scope},
        {"white space only", {{{textEvent(QStringLiteral(" \n ")), finishEvent(AIOpsFinishReason::stop)}}},
         llm(LLMError::Kind::incomplete)},
        {"no end", {{{textEvent(QStringLiteral("Half"))}}}, llm(LLMError::Kind::incomplete)},
        {"stop with calls",
         {{{callEvent(QStringLiteral("c1"), QStringLiteral("list_devices"), "{}"), finishEvent(AIOpsFinishReason::stop)}}},
         llm(LLMError::Kind::incomplete)},
        {"event after the end",
         {{{finishEvent(AIOpsFinishReason::stop), textEvent(QStringLiteral("late"))}}}, llm(LLMError::Kind::incomplete)},
        {"tool markup in text", {{{textEvent(QStringLiteral("Sure <|DSML|invoke")), finishEvent(AIOpsFinishReason::stop)}}},
         [](const std::exception_ptr& f) {
             return failureAs<AIOpsToolConnectionError>(f)
                 && failureAs<AIOpsToolConnectionError>(f)->kind() == AIOpsToolConnectionError::Kind::protocolMarkup;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model->requests.clear();
        model->rounds = row.rounds;
        const Drained turn = runTurn(snapshot());
        EXPECT_TRUE(row.expected(turn.failure));
        const AIOpsTurnOutcome* outcome = turn.finalOutcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, Status::failed);
        EXPECT_EQ(outcome->reason, QStringLiteral("turn_failed"));
        for (const auto& event : turn.events) {
            if (const QString* text = event.text()) {
                EXPECT_FALSE(text->contains(QStringLiteral("DSML")));
            }
        }
        EXPECT_TRUE(executor->calls.empty());
    }
}

TEST_F(CoordinatorTest, BudgetsEndTheTurnAsPartial)
{
    struct Row {
        const char* name;
        std::vector<ScriptedRound> rounds;
        qsizetype resultBytes;
        const char* reason;
        std::size_t requests;
        std::size_t executed;
        qint64 unread;
    };
    std::vector<QString> ten, five, manyRounds;
    for (int i = 0; i < 10; ++i)
        ten.push_back(QStringLiteral("a%1").arg(i));
    for (int i = 0; i < 5; ++i)
        five.push_back(QStringLiteral("b%1").arg(i));
    std::vector<ScriptedRound> eight;
    for (int i = 0; i < 8; ++i)
        eight.push_back(toolRound({QStringLiteral("r%1").arg(i)}));
    const std::vector<Row> rows{
        {"twelve calls a turn", {toolRound(ten), toolRound(five)}, 10, "tool_budget", 2, 12, 3},
        {"result bytes of a turn", {toolRound(five)}, 60000, "result_budget", 1, 5, 1},
        {"eight model rounds", eight, 10, "round_budget", 8, 8, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model->requests.clear();
        executor->calls.clear();
        model->rounds = row.rounds;
        executor->answer = [this, &row](const AIOpsToolCall& call) {
            return liveResult(call.id, host.assetID(), row.resultBytes);
        };
        const Drained turn = runTurn(snapshot());
        EXPECT_FALSE(turn.failure);
        const AIOpsTurnOutcome* outcome = turn.finalOutcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, Status::partial);
        EXPECT_EQ(outcome->reason, QString::fromLatin1(row.reason));
        EXPECT_EQ(outcome->unreadCount, row.unread);
        EXPECT_EQ(model->requests.size(), row.requests);
        EXPECT_EQ(executor->calls.size(), row.executed);
        qint64 finished = 0;
        for (const auto& event : turn.events)
            if (event.kind() == Kind::readFinished) {
                ++finished;
                EXPECT_LE(event.result()->result.encodedJSON().size(), 32768);
            }
        EXPECT_EQ(finished, outcome->checkedCount + outcome->failedCount);
    }
}

TEST_F(CoordinatorTest, RunsThreeCallsAtATimeAndHandlesThemInCompletionOrder)
{
    executor->delay = [](const AIOpsToolCall& call) {
        return call.id == QStringLiteral("c1") ? std::chrono::milliseconds(150) : std::chrono::milliseconds(0);
    };
    model->rounds = {toolRound({QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3"), QStringLiteral("c4"),
                                QStringLiteral("c5")}),
                     stopRound(QStringLiteral("Done."))};
    const Drained turn = runTurn(snapshot());
    ASSERT_FALSE(turn.failure);
    QStringList order;
    for (const auto& event : turn.events) {
        if (event.kind() == Kind::readStarted)
            order << QStringLiteral("start ") + event.call()->id;
        if (event.kind() == Kind::readFinished)
            order << QStringLiteral("done ") + event.result()->callID;
    }
    EXPECT_EQ(order.join(QLatin1Char(',')),
              QStringLiteral("start c1,start c2,start c3,done c2,done c3,done c1,start c4,start c5,done c4,done c5"));
    // The next request answers the calls in the model's order.
    const auto& messages = model->requests[1].messages;
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[2].callID, QStringLiteral("c1"));
    EXPECT_EQ(messages[6].callID, QStringLiteral("c5"));
}

TEST_F(CoordinatorTest, FailedCallsBecomeFailureResultsAndTheTurnGoesOn)
{
    int before = 0;
    AIOpsTurnSnapshot s = snapshot();
    s.beforeTool = [&before](AIOpsToolCall call) -> QCoro::Task<void> {
        ++before;
        if (call.id == QStringLiteral("c2"))
            throw std::runtime_error("refused");
        co_return;
    };
    executor->answer = [this](const AIOpsToolCall& call) -> AIOpsToolResult {
        if (call.id == QStringLiteral("c3"))
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection); // malformed arguments
        return liveResult(call.id, host.assetID());
    };
    model->rounds = {toolRound({QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")}),
                     stopRound(QStringLiteral("Two of three failed."))};
    const Drained turn = runTurn(std::move(s));
    ASSERT_FALSE(turn.failure);
    EXPECT_EQ(before, 3);
    const AIOpsTurnOutcome* outcome = turn.finalOutcome();
    EXPECT_EQ(*outcome, (AIOpsTurnOutcome{Status::partial, 1, 2, 0, std::nullopt, 1, 0, 0}));
    const auto& messages = model->requests[1].messages;
    // Each failure carries the fixed code of its cause; one without a known
    // cause is "read_failed".
    EXPECT_TRUE(messages[3].text.contains(QStringLiteral("{\"error\":\"read_failed\"}"))) << messages[3].text.toStdString();
    EXPECT_TRUE(messages[3].text.contains(QStringLiteral("\"collection\":\"sourceError\"")));
    EXPECT_TRUE(messages[4].text.contains(QStringLiteral("{\"error\":\"tool_or_target_not_supported\"}")))
        << messages[4].text.toStdString();
    EXPECT_TRUE(messages[4].text.contains(QStringLiteral("\"collection\":\"notConfigured\"")));
}

TEST_F(CoordinatorTest, ARefusedCallAnswersWithTheCodeOfItsCause)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* code;
        const char* collection;
    } cases[] = {
        {"target outside the grant", [] { throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection); },
         "tool_or_target_not_supported", "notConfigured"},
        {"target gone", [] { throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget); },
         "target_or_connection_unavailable", "notConfigured"},
        {"grant withdrawn", [] { throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked); },
         "read_authorization_revoked", "cancelled"},
        {"host key not trusted", [] { throw AICommandError::hostTrustRequired(); },
         "ssh_host_trust_required", "permissionDenied"},
        {"unknown failure", [] { throw std::runtime_error("db01 password=hunter2"); }, "read_failed", "sourceError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        executor->answer = [&c](const AIOpsToolCall&) -> AIOpsToolResult {
            c.fail();
            return {};
        };
        model->requests.clear();
        model->rounds = {toolRound({QStringLiteral("c1")}), stopRound(QStringLiteral("It failed."))};
        const Drained turn = runTurn(snapshot());
        ASSERT_FALSE(turn.failure);
        ASSERT_EQ(model->requests.size(), 2u);
        const QString text = model->requests[1].messages.back().text;
        EXPECT_TRUE(text.contains(QStringLiteral("{\"error\":\"%1\"}").arg(QLatin1String(c.code)))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("\"collection\":\"%1\"").arg(QLatin1String(c.collection))));
        EXPECT_FALSE(text.contains(QStringLiteral("hunter2")));
    }
}

// A proposal refused for a character that cannot be shown: the model is told
// which one and where, so that it can propose the command again without it.
TEST_F(CoordinatorTest, ARefusedCommandTellsTheModelWhichCharacter)
{
    executor->answer = [](const AIOpsToolCall&) -> AIOpsToolResult {
        throw AICommandTextRefusal::character(0xFE0F, UnicodeCharacterKind::defaultIgnorable, 1, 10);
    };
    model->rounds = {toolRound({QStringLiteral("c1")}), stopRound(QStringLiteral("It was refused."))};
    const Drained turn = runTurn(snapshot());
    ASSERT_FALSE(turn.failure);
    ASSERT_EQ(model->requests.size(), 2u);
    const QString text = model->requests[1].messages.back().text;
    EXPECT_TRUE(text.contains(QStringLiteral("\"error\":\"command_text_refused\""))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\"character\":\"U+FE0F VARIATION SELECTOR-16\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"reason\":\"default_ignorable_character\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"column\":10")));
}

// A command far longer than the card takes comes as arguments over their
// limit: that call is measured and refused on its own, nothing of it runs,
// the model is told by how much and the turn goes on. Any other tool's
// oversized call still fails the turn (the protocol table above).
TEST_F(CoordinatorTest, ACommandLongerThanTheCardIsRefusedWithItsLengthAndTheTurnGoesOn)
{
    QString lines;
    for (int i = 0; i < 3000; ++i)
        lines += QStringLiteral("echo %1\n").arg(i);
    const QByteArray arguments = QByteArray::fromStdString(
        Json{{"target", {{"kind", "linuxHost"}, {"stableID", "h1"}}},
             {"command", lines.toStdString()},
             {"reason", "the operator asked"},
             {"impact", "prints lines"}}
            .dump());
    ASSERT_GT(arguments.size(), AIOpsConversationCoordinator::maximumArgumentBytes);
    std::vector<QString> ran;
    executor->answer = [&](const AIOpsToolCall& call) -> AIOpsToolResult {
        ran.push_back(call.name);
        return liveResult(call.id, host.assetID());
    };
    for (const char* tool : {"ssh_exec", "propose_ssh_command"}) {
        SCOPED_TRACE(tool);
        ran.clear();
        model->requests.clear();
        ScriptedRound round;
        round.events.push_back(callEvent(QStringLiteral("c1"), QString::fromLatin1(tool), arguments));
        round.events.push_back(callEvent(QStringLiteral("c2"), QStringLiteral("get_device_metrics"), hostArguments()));
        round.events.push_back(finishEvent(AIOpsFinishReason::tools));
        model->rounds = {round, stopRound(QStringLiteral("Shorter, then."))};
        const Drained turn = runTurn(snapshot());
        ASSERT_FALSE(turn.failure);
        EXPECT_EQ(ran, std::vector<QString>{QStringLiteral("get_device_metrics")});
        ASSERT_EQ(model->requests.size(), 2u);
        const auto& messages = model->requests[1].messages;
        QString refusal;
        qsizetype echoed = 0;
        for (const AIWireMessage& message : messages) {
            for (const AIOpsToolCall& call : message.calls)
                echoed += call.arguments.size();
            if (message.text.contains(QStringLiteral("command_too_long")))
                refusal = message.text;
        }
        const qsizetype bytes = lines.toUtf8().size();
        EXPECT_TRUE(refusal.contains(QStringLiteral("\"bytes\":%1").arg(bytes))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("%1 more than the 2048 bytes").arg(bytes - 2048)));
        // The call goes back without its bulk.
        EXPECT_LT(echoed, 4096);
    }
}

TEST_F(CoordinatorTest, TheWatchdogEndsAStalledTurnAtItsDeadline)
{
    model->rounds = {ScriptedRound{{finishEvent(AIOpsFinishReason::stop)}, std::chrono::milliseconds(20000)}};
    AIOpsTurnSnapshot s = snapshot();
    s.deadline = Date::now().addingSeconds(0.3);
    QElapsedTimer timer;
    timer.start();
    const Drained turn = runTurn(std::move(s));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_FALSE(turn.failure);
    ASSERT_EQ(turn.events.size(), 1u);
    EXPECT_EQ(*turn.finalOutcome(), (AIOpsTurnOutcome{Status::partial, 0, 0, 0, QStringLiteral("deadline"), 0, 0, 1}));

    // A deadline already past: no model request at all.
    model->requests.clear();
    AIOpsTurnSnapshot late = snapshot();
    late.deadline = Date::now().addingSeconds(-1);
    const Drained lateTurn = runTurn(std::move(late));
    EXPECT_EQ(lateTurn.finalOutcome()->reason, QStringLiteral("deadline"));
    EXPECT_TRUE(model->requests.empty());
}

TEST_F(CoordinatorTest, ANewRunOfTheSameTurnCancelsTheFirstWithoutAnOutcome)
{
    model->rounds = {ScriptedRound{{textEvent(QStringLiteral("ok")), finishEvent(AIOpsFinishReason::stop)},
                                   std::chrono::milliseconds(200)}};
    AIOpsTurnSnapshot s = snapshot();
    AIOpsTurnEventStream first = coordinator.run(s, model, executor);
    AIOpsTurnEventStream second = coordinator.run(s, model, executor);
    const Drained firstTurn = drain(first);
    const Drained secondTurn = drain(second);
    EXPECT_FALSE(firstTurn.failure);
    EXPECT_FALSE(firstTurn.finalOutcome());
    ASSERT_TRUE(secondTurn.finalOutcome());
    // Answered without reading the granted host: partial, with no reason.
    EXPECT_EQ(*secondTurn.finalOutcome(), (AIOpsTurnOutcome{Status::partial, 0, 0, 0, std::nullopt, 0, 0, 1}));
    EXPECT_EQ(coordinator.runningTurnCount(), 0u);

    // A consumer that leaves at once cancels the turn.
    model->requests.clear();
    {
        AIOpsTurnEventStream dropped = coordinator.run(snapshot(), model, executor);
    }
    EXPECT_EQ(coordinator.runningTurnCount(), 1u);
    waitFor(sleepUnlessStopped(std::chrono::milliseconds(300), {}));
    EXPECT_EQ(coordinator.runningTurnCount(), 0u);
}

TEST_F(CoordinatorTest, ARevokedGrantFailsTheTurn)
{
    model->rounds = {stopRound(QStringLiteral("never"))};
    grants.revoke(grant.sessionID);
    const Drained turn = runTurn(snapshot());
    const auto* error = failureAs<AIDeviceScopeError>(turn.failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), AIDeviceScopeError::Case::revoked);
    EXPECT_EQ(turn.finalOutcome()->reason, QStringLiteral("turn_failed"));
}

TEST_F(CoordinatorTest, CapabilityQuestionsAreAnsweredLocally)
{
    AIOpsTurnSnapshot s = snapshot(QStringLiteral("你能执行 SSH 命令吗？"));
    s.assessDeviceRequest = true;
    const Drained turn = runTurn(std::move(s));
    ASSERT_EQ(turn.kinds(), (std::vector<Kind>{Kind::assistantDelta, Kind::turnFinished}));
    EXPECT_TRUE(turn.events[0].text()->startsWith(QStringLiteral("可以。当前会话已注册 **ssh_exec**")));
    EXPECT_EQ(*turn.finalOutcome(),
              (AIOpsTurnOutcome{Status::completed, 0, 0, 0, QStringLiteral("local_capability_info"), 0, 0, 1}));
    EXPECT_TRUE(model->requests.empty());
}

TEST_F(CoordinatorTest, RequestToolsEndATurnWithoutReads)
{
    AIOpsTurnSnapshot s = snapshot();
    s.readsEnabled = false;
    s.allowAccessRequests = true;
    model->rounds = {{{callEvent(QStringLiteral("c1"), QStringLiteral("request_read_access"), "{}"),
                       finishEvent(AIOpsFinishReason::tools)}}};
    const Drained turn = runTurn(s);
    EXPECT_EQ(turn.kinds(), (std::vector<Kind>{Kind::accessRequested, Kind::turnFinished}));
    EXPECT_EQ(turn.finalOutcome()->reason, QStringLiteral("authorization_required"));
    EXPECT_EQ(turn.finalOutcome()->status, Status::partial);
    ASSERT_EQ(model->requests[0].tools.size(), 1u);

    model->rounds = {{{callEvent(QStringLiteral("c1"), QStringLiteral("request_read_access"), R"({"a":1})"),
                       finishEvent(AIOpsFinishReason::tools)}}};
    const Drained wrong = runTurn(s);
    ASSERT_TRUE(failureAs<AIDeviceScopeError>(wrong.failure));
    EXPECT_TRUE(executor->calls.empty());
}

TEST_F(CoordinatorTest, AConversationOverTheContextBudgetIsNotSent)
{
    AIOpsTurnSnapshot s = snapshot();
    s.messages.push_back(AIWireMessage{AIWireMessage::Role::user, QString(196609, u'x'), {}, {}, {}});
    const Drained turn = runTurn(std::move(s));
    EXPECT_EQ(turn.finalOutcome()->reason, QStringLiteral("context_budget"));
    EXPECT_TRUE(model->requests.empty());
}

// The request that would carry a round's results is measured as a whole,
// message by message as it grows: exactly at the budget it is sent, one byte
// over it the turn ends there.
TEST_F(CoordinatorTest, ARoundsResultsThatCrossTheContextBudgetEndTheTurn)
{
    const auto withEarlier = [this](qsizetype bytes) {
        AIOpsTurnSnapshot s = snapshot();
        s.messages.insert(s.messages.begin(), AIWireMessage{AIWireMessage::Role::user, QString(bytes, u'e'), {}, {}, {}});
        return s;
    };
    const auto run = [&](qsizetype bytes) {
        model->requests.clear();
        model->rounds = {toolRound({QStringLiteral("call_1")}, QStringLiteral("Checking.")),
                         stopRound(QStringLiteral("All good."))};
        model->rounds[0].events.insert(model->rounds[0].events.begin() + 1,
                                       AIOpsModelEvent::wireState(AIJSONValue::object(
                                           {{QStringLiteral("reasoning_content"), AIJSONValue::string(QStringLiteral("why"))}})));
        return runTurn(withEarlier(bytes));
    };
    const qsizetype start = 150000;
    const Drained probe = run(start);
    ASSERT_EQ(model->requests.size(), 2u);
    ASSERT_EQ(probe.finalOutcome()->status, Status::completed);
    const qint64 second = AIOpsConversationCoordinator::requestSizeEstimate(model->requests[1]);
    const qsizetype atBudget = start + qsizetype(AIOpsConversationCoordinator::contextBudget - second);

    const Drained fits = run(atBudget);
    ASSERT_EQ(model->requests.size(), 2u);
    EXPECT_EQ(AIOpsConversationCoordinator::requestSizeEstimate(model->requests[1]),
              AIOpsConversationCoordinator::contextBudget);
    EXPECT_EQ(fits.finalOutcome()->status, Status::completed);

    const Drained over = run(atBudget + 1);
    EXPECT_EQ(model->requests.size(), 1u);
    ASSERT_TRUE(over.finalOutcome());
    EXPECT_EQ(over.finalOutcome()->status, Status::partial);
    EXPECT_EQ(over.finalOutcome()->reason, QStringLiteral("context_budget"));
    EXPECT_EQ(over.finalOutcome()->checkedCount, 1);
}

// A reply that arrives whole through the model client's reader: its text is
// shown once, redacted, before the round's reads start, the text sent back
// with the calls is redacted by every rule, and the final answer follows.
// A short reply is redacted where the turn runs, a long one on a worker: the
// same rules either way, the key's beginning at the end included.
TEST_F(CoordinatorTest, AReplyAtHandIsShownOnceRedactedBeforeItsReads)
{
    const QString key = QStringLiteral("sk-live-secret-0123456789");
    QString longer;
    while (longer.size() <= 1100)
        longer += QStringLiteral(" All hosts respond.");
    for (const QString& more : {QString(), longer}) {
        SCOPED_TRACE(more.size());
        auto streamed = std::make_shared<StreamedModel>();
        const std::string args = hostArguments().toStdString();
        QByteArray toolReply = chatChunk(Json{{"role", "assistant"}, {"content", "Using " + key.toStdString()}})
                             + chatChunk(Json{{"content", " token=abc123 now." + more.toStdString() + " sk-live"}});
        for (int i = 0; i < 2; ++i)
            toolReply += chatChunk(Json{{"tool_calls", Json::array({Json{{"index", i},
                                                                         {"id", "call_" + std::to_string(i)},
                                                                         {"type", "function"},
                                                                         {"function", Json{{"name", "get_device_metrics"},
                                                                                           {"arguments", args}}}}})}});
        toolReply += chatChunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
        streamed->replies = {toolReply, chatChunk(Json{{"content", "Both fine."}}) + chatChunk(Json::object(), "stop")
                                            + "data: [DONE]\n\n"};
        AIOpsTurnEventStream stream = coordinator.run(snapshot(), streamed, executor);
        const Drained turn = drain(stream);
        ASSERT_FALSE(turn.failure);
        EXPECT_EQ(turn.kinds(), (std::vector<Kind>{Kind::assistantDelta, Kind::readStarted, Kind::readStarted,
                                                   Kind::readFinished, Kind::turnProgress, Kind::readFinished,
                                                   Kind::turnProgress, Kind::assistantDelta, Kind::turnFinished}));
        const QString redacted = QStringLiteral("Using [REDACTED] token=[REDACTED] now.") + more;
        EXPECT_EQ(*turn.events[0].text(), redacted + QStringLiteral(" [REDACTED]"));
        EXPECT_EQ(*turn.events[7].text(), redacted + QStringLiteral(" [REDACTED]\n\nBoth fine."));
        ASSERT_EQ(streamed->requests.size(), 2u);
        const auto& messages = streamed->requests[1].messages;
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[1].text, redacted + QStringLiteral(" sk-live"));
        EXPECT_EQ(messages[1].calls.size(), 2u);
        EXPECT_EQ(messages[2].callID, QStringLiteral("call_0"));
        EXPECT_EQ(messages[3].callID, QStringLiteral("call_1"));
    }
}

TEST_F(CoordinatorTest, PlanningNamesTheFirstToolOrFailsTheTurn)
{
    AIOpsTurnSnapshot s = snapshot();
    s.assessDeviceRequest = true;
    model->rounds = {
        {{callEvent(QStringLiteral("p"), QStringLiteral("plan_device_inspection"), R"({"firstTool":"get_device_metrics"})"),
          finishEvent(AIOpsFinishReason::tools)}},
        toolRound({QStringLiteral("c1")}),
        stopRound(QStringLiteral("Fine.")),
    };
    const Drained turn = runTurn(s);
    ASSERT_FALSE(turn.failure);
    ASSERT_EQ(model->requests.size(), 3u);
    EXPECT_EQ(model->requests[0].requiredTool, QStringLiteral("plan_device_inspection"));
    ASSERT_EQ(model->requests[0].tools.size(), 1u);
    EXPECT_EQ(model->requests[0].maximumOutputTokens, 2048);
    EXPECT_EQ(model->requests[1].requiredTool, QStringLiteral("get_device_metrics"));
    EXPECT_FALSE(model->requests[2].requiredTool);
    EXPECT_EQ(turn.finalOutcome()->status, Status::completed);

    struct Row {
        const char* name;
        QByteArray arguments;
    };
    for (const Row& row : std::vector<Row>{{"a second key", R"({"firstTool":"get_device_metrics","x":"y"})"},
                                           {"a tool not offered", R"({"firstTool":"get_pve_status_x"})"}}) {
        SCOPED_TRACE(row.name);
        model->requests.clear();
        model->rounds = {{{callEvent(QStringLiteral("p"), QStringLiteral("plan_device_inspection"), row.arguments),
                           finishEvent(AIOpsFinishReason::tools)}}};
        const Drained failed = runTurn(s);
        const auto* error = failureAs<AIOpsToolConnectionError>(failed.failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), AIOpsToolConnectionError::Kind::liveReadRequired);
        EXPECT_EQ(model->requests.size(), 1u);
    }
}

} // namespace
} // namespace tw
