// The request bodies of the three interface styles: one whole conversation
// per style against its expected body, then the rules that differ by message,
// provider and continuation.

#include "ai/ops/model/AIModelWireBuilder.h"

#include "ai/ops/model/AIOpsModelTestSupport.h"
#include "ai/models/AIModelConnectionError.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

AIOpsToolSchema probeTool()
{
    return AIOpsToolSchema{QStringLiteral("probe"), QStringLiteral("Echo."),
                           AIJSONValue::parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})")};
}

AIOpsToolCall call(const char* id, const QByteArray& arguments = "{\"a\":1}",
                   std::optional<AIJSONValue> continuation = std::nullopt)
{
    return AIOpsToolCall{QString::fromLatin1(id), QStringLiteral("probe"), arguments, std::move(continuation)};
}

AIWireMessage user(const QString& text)
{
    return AIWireMessage{AIWireMessage::Role::user, text, {}, std::nullopt, std::nullopt};
}

AIWireMessage assistant(const QString& text, std::vector<AIOpsToolCall> calls = {},
                        std::optional<AIJSONValue> continuation = std::nullopt)
{
    return AIWireMessage{AIWireMessage::Role::assistant, text, std::move(calls), std::nullopt, std::move(continuation)};
}

AIWireMessage toolResult(const char* callID, const QString& text)
{
    return AIWireMessage{AIWireMessage::Role::tool, text, {}, QString::fromLatin1(callID), std::nullopt};
}

// A round trip: a question, a call, its result.
AIOpsModelRequest conversation(const QString& provider, LLMProtocol protocol)
{
    AIOpsModelRequest request;
    request.profile = test::aiOpsProfile(provider, QStringLiteral("https://models.example.test/v1"), protocol);
    request.instructions = QStringLiteral("Be brief.");
    request.messages = {user(QStringLiteral("Disk?")), assistant(QStringLiteral("Checking."), {call("c1")}),
                        toolResult("c1", QStringLiteral("{\"free\":3}"))};
    request.tools = {probeTool()};
    request.maximumOutputTokens = 256;
    request.requiredTool = QStringLiteral("probe");
    return request;
}

TEST(AIModelWireBuilder, BodiesOfAWholeConversationPerStyle)
{
    const char* schema = R"({"type":"object","properties":{},"required":[],"additionalProperties":false})";
    struct Case {
        LLMProtocol protocol;
        std::string expected;
    };
    const Case cases[] = {
        {LLMProtocol::chatCompletions,
         std::string(R"({"model":"probe-model","stream":true,"stream_options":{"include_usage":true},"max_tokens":256,
           "messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Disk?"},
             {"role":"assistant","content":"Checking.","tool_calls":[{"id":"c1","type":"function","function":{"name":"probe","arguments":"{\"a\":1}"}}]},
             {"role":"tool","content":"{\"free\":3}","tool_call_id":"c1"}],
           "tools":[{"type":"function","function":{"name":"probe","description":"Echo.","parameters":)") + schema + R"(}}],
           "tool_choice":{"type":"function","function":{"name":"probe"}}})"},
        {LLMProtocol::responses,
         std::string(R"({"model":"probe-model","stream":true,"store":false,"instructions":"Be brief.","max_output_tokens":256,
           "input":[{"role":"user","content":"Disk?"},{"role":"assistant","content":"Checking."},
             {"type":"function_call","call_id":"c1","name":"probe","arguments":"{\"a\":1}"},
             {"type":"function_call_output","call_id":"c1","output":"{\"free\":3}"}],
           "tools":[{"type":"function","name":"probe","description":"Echo.","parameters":)") + schema + R"(,"strict":false}],
           "tool_choice":{"type":"function","name":"probe"}})"},
        {LLMProtocol::anthropicMessages,
         std::string(R"({"model":"probe-model","stream":true,"system":"Be brief.","max_tokens":256,
           "messages":[{"role":"user","content":[{"type":"text","text":"Disk?"}]},
             {"role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"c1","name":"probe","input":{"a":1}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"{\"free\":3}"}]}],
           "tools":[{"name":"probe","description":"Echo.","input_schema":)") + schema + R"(}],
           "tool_choice":{"type":"tool","name":"probe"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.protocol).toStdString());
        EXPECT_EQ(AIModelWireBuilder::makeRequestBody(conversation(QStringLiteral("custom"), c.protocol)),
                  Json::parse(c.expected));
    }
}

TEST(AIModelWireBuilder, NoToolsMeansNoToolsAndNoChoiceInAnyStyle)
{
    for (const auto protocol : allLLMProtocols()) {
        SCOPED_TRACE(rawValue(protocol).toStdString());
        auto request = conversation(QStringLiteral("custom"), protocol);
        request.tools.clear();
        const Json body = AIModelWireBuilder::makeRequestBody(request);
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_FALSE(body.contains("tool_choice"));
    }
}

TEST(AIModelWireBuilder, ToolMessageWithoutCallIDFailsEveryStyle)
{
    for (const auto protocol : allLLMProtocols()) {
        SCOPED_TRACE(rawValue(protocol).toStdString());
        auto request = conversation(QStringLiteral("custom"), protocol);
        request.messages.back().callID.reset();
        EXPECT_THROW(AIModelWireBuilder::makeRequestBody(request), AIModelConnectionError);
    }
}

TEST(AIModelWireBuilder, ChatCompletionsMessages)
{
    AIOpsModelRequest request = conversation(QStringLiteral("custom"), LLMProtocol::chatCompletions);
    request.instructions.clear();
    request.messages = {assistant(QString(), {call("a"), call("b", "{}", AIJSONValue::parse(R"({"sig":"s"})"))}),
                        assistant(QString())};
    const Json body = AIChatCompletionsToolAdapter::makeRequestBody(request);
    const Json& messages = body.at("messages");
    ASSERT_EQ(messages.size(), 2u) << "no system message for empty instructions";
    EXPECT_TRUE(messages[0].at("content").is_null());
    ASSERT_EQ(messages[0].at("tool_calls").size(), 2u);
    EXPECT_EQ(messages[0].at("tool_calls")[0].at("id"), "a");
    EXPECT_FALSE(messages[0].at("tool_calls")[0].contains("extra_content"));
    EXPECT_EQ(messages[0].at("tool_calls")[1].at("extra_content"), Json::parse(R"({"sig":"s"})"));
    EXPECT_EQ(messages[1].at("content"), "") << "no calls: the empty text stays";
}

TEST(AIModelWireBuilder, ChatCompletionsThinkingSwitchAndOutputLimitByProvider)
{
    const auto withReasoning = [](const char* reasoning) {
        return AIJSONValue::object({{QStringLiteral("reasoning_content"), AIJSONValue::string(QString::fromUtf8(reasoning))}});
    };
    struct Case {
        const char* label;
        const char* provider;
        bool probe;
        bool required;
        std::vector<AIWireMessage> messages;
        bool thinkingOff;
    };
    const Case cases[] = {
        {"deepseek, every reply with reasoning (an empty one counts)", "deepseek", false, false,
         {user(QStringLiteral("q")), assistant(QStringLiteral("a"), {}, withReasoning(""))}, false},
        {"deepseek, one reply without", "deepseek", false, false,
         {user(QStringLiteral("q")), assistant(QStringLiteral("a"), {}, withReasoning("r")), assistant(QStringLiteral("b"))}, true},
        {"deepseek capability probe", "deepseek", true, false, {user(QStringLiteral("q"))}, true},
        {"deepseek forced tool", "deepseek", false, true, {user(QStringLiteral("q"))}, true},
        {"openai never", "openai", true, true, {user(QStringLiteral("q")), assistant(QStringLiteral("b"))}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AIOpsModelRequest request = conversation(QString::fromLatin1(c.provider), LLMProtocol::chatCompletions);
        request.messages = c.messages;
        request.isCapabilityProbe = c.probe;
        if (!c.required)
            request.requiredTool.reset();
        const Json body = AIChatCompletionsToolAdapter::makeRequestBody(request);
        EXPECT_EQ(body.contains("thinking"), c.thinkingOff);
        if (c.thinkingOff) {
            EXPECT_EQ(body.at("thinking"), Json::parse(R"({"type":"disabled"})"));
        }
        const bool openai = std::string(c.provider) == "openai";
        EXPECT_EQ(body.contains("max_completion_tokens"), openai);
        EXPECT_EQ(body.contains("max_tokens"), !openai);
    }
}

TEST(AIModelWireBuilder, ResponsesContinuationReplacesTheAssistantMessage)
{
    AIOpsModelRequest request = conversation(QStringLiteral("openai"), LLMProtocol::responses);
    request.instructions.clear();
    const auto output = AIJSONValue::parse(
        R"({"output":[{"type":"reasoning","id":"r"},{"type":"message","id":"m"},{"type":"function_call","call_id":"c1"}]})");
    request.messages = {user(QString()), assistant(QStringLiteral("Checking."), {call("c1")}, output),
                        assistant(QStringLiteral("Plain."), {call("c2")}, AIJSONValue::parse(R"({"output":[]})"))};
    const Json body = AIResponsesToolAdapter::makeRequestBody(request);
    EXPECT_EQ(body.at("instructions"), "");
    EXPECT_EQ(body.at("input"),
              Json::parse(R"([{"type":"reasoning","id":"r"},{"type":"message","id":"m"},{"type":"function_call","call_id":"c1"},
                {"role":"assistant","content":"Plain."},
                {"type":"function_call","call_id":"c2","name":"probe","arguments":"{\"a\":1}"}])"))
        << "the empty user message adds nothing; an empty output list sends text and calls";

    request.messages = {assistant(QString(), {}, AIJSONValue::parse(R"({"output":["not an object"]})"))};
    EXPECT_THROW(AIResponsesToolAdapter::makeRequestBody(request), AIModelConnectionError);
}

TEST(AIModelWireBuilder, AnthropicGroupsToolResultsAndSendsContinuationBlocks)
{
    AIOpsModelRequest request = conversation(QStringLiteral("anthropic"), LLMProtocol::anthropicMessages);
    const auto blocks = AIJSONValue::parse(R"({"content":[{"type":"thinking","thinking":"t","signature":"s"},)"
                                           R"({"type":"tool_use","id":"c1","name":"probe","input":{}},)"
                                           R"({"type":"tool_use","id":"c2","name":"probe","input":{}}]})");
    request.messages = {user(QStringLiteral("q")), assistant(QStringLiteral("ignored"), {call("c1"), call("c2")}, blocks),
                        toolResult("c1", QStringLiteral("one")), toolResult("c2", QStringLiteral("two")),
                        user(QStringLiteral("and?")), toolResult("c3", QStringLiteral("three"))};
    const Json messages = AIAnthropicToolAdapter::makeRequestBody(request).at("messages");
    EXPECT_EQ(messages, Json::parse(R"([
        {"role":"user","content":[{"type":"text","text":"q"}]},
        {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
           {"type":"tool_use","id":"c1","name":"probe","input":{}},{"type":"tool_use","id":"c2","name":"probe","input":{}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"one"},
           {"type":"tool_result","tool_use_id":"c2","content":"two"}]},
        {"role":"user","content":[{"type":"text","text":"and?"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"c3","content":"three"}]}])"));
}

TEST(AIModelWireBuilder, ToolCallArgumentsPerStyle)
{
    // Anthropic parses them: an empty object is sent as one, zero bytes fail.
    AIOpsModelRequest request = conversation(QStringLiteral("anthropic"), LLMProtocol::anthropicMessages);
    request.messages = {assistant(QStringLiteral("t"), {call("c", "{}")})};
    EXPECT_EQ(AIAnthropicToolAdapter::makeRequestBody(request).at("messages")[0].at("content"),
              Json::parse(R"([{"type":"text","text":"t"},{"type":"tool_use","id":"c","name":"probe","input":{}}])"));
    for (const QByteArray& bad : {QByteArray(), QByteArray("\"text\""), QByteArray("{")}) {
        SCOPED_TRACE(bad.toStdString());
        request.messages = {assistant(QStringLiteral("t"), {call("c", bad)})};
        EXPECT_ANY_THROW(AIAnthropicToolAdapter::makeRequestBody(request));
    }

    // The other two send text, with U+FFFD for a byte that is not UTF-8.
    const QByteArray broken("{\"a\":\"x\xFFy\"}");
    const std::string repaired = "{\"a\":\"x\xEF\xBF\xBDy\"}";
    AIOpsModelRequest chat = conversation(QStringLiteral("custom"), LLMProtocol::chatCompletions);
    chat.messages = {assistant(QString(), {call("c", broken)})};
    EXPECT_EQ(AIChatCompletionsToolAdapter::makeRequestBody(chat).at("messages")[1].at("tool_calls")[0].at("function").at("arguments"),
              repaired);
    AIOpsModelRequest responses = conversation(QStringLiteral("openai"), LLMProtocol::responses);
    responses.messages = {assistant(QString(), {call("c", broken)})};
    EXPECT_EQ(AIResponsesToolAdapter::makeRequestBody(responses).at("input")[0].at("arguments"), repaired);
}

TEST(AIModelWireBuilder, NonFiniteNumberFailsTheBody)
{
    AIOpsModelRequest request = conversation(QStringLiteral("custom"), LLMProtocol::chatCompletions);
    request.tools = {AIOpsToolSchema{QStringLiteral("t"), QStringLiteral("d"),
                                     AIJSONValue::object({{QStringLiteral("max"), AIJSONValue::number(qInf())}})}};
    EXPECT_THROW(AIModelWireBuilder::makeRequestBody(request), EncodingError);
}

// The body's text is what dump() writes, byte for byte, for the texts a
// conversation carries (controls, quotes, backslashes, slashes, DEL, scripts
// beyond Latin, emoji) and for every kind of value a body or a provider's
// continuation holds.
TEST(AIModelWireBuilder, EncodedBodyIsTheDumpOfItsTree)
{
    const QString awkward = QStringLiteral("line\n\ttab \"quoted\" back\\slash a/b \x01\x1f\x7f "
                                           "\u78c1\u76d8 \U0001F600 \u2028 end\r\n");
    std::vector<Json> bodies;
    for (const LLMProtocol protocol :
         {LLMProtocol::chatCompletions, LLMProtocol::responses, LLMProtocol::anthropicMessages}) {
        AIOpsModelRequest request = conversation(QStringLiteral("custom"), protocol);
        request.instructions = awkward;
        request.messages.push_back(user(awkward));
        request.messages.push_back(toolResult("c1", awkward.repeated(50)));
        bodies.push_back(AIModelWireBuilder::makeRequestBody(request));
    }
    bodies.push_back(Json::parse(R"({"z":[1,-2,3.5,1e300,-0.0,0.1,18446744073709551615,-9223372036854775808],
        "a":{"nested":[[],{},null,true,false,""]},"M":"\u0000x","":"empty key"})"));
    bodies.push_back(Json(std::nan("")));
    bodies.push_back(Json(2.0));
    for (const Json& body : bodies)
        EXPECT_EQ(AIModelWireBuilder::encodeBody(body).toStdString(), body.dump());

    Json broken = Json::object();
    broken["text"] = std::string("bad \xC3 byte");
    EXPECT_THROW(AIModelWireBuilder::encodeBody(broken), EncodingError);
}

} // namespace
} // namespace tw
