// The stream parser over server-sent events as the three interface styles
// send them: calls assembled from fragments, the limits, the end of a reply
// and the provider state it leaves for the next request.

#include "ai/ops/model/AIOpsModelStreamParser.h"

#include "ai/ops/model/AIOpsModelTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

using test::callsOf;
using test::finishOf;
using test::llmErrorKindOf;
using test::textOf;
using test::wireStateOf;

// The name is the event field of the server-sent event. It stays empty in most tests because the
// parser can take the type from the JSON as well.
LLMSSEEvent data(const std::string& text, const QString& name = {})
{
    return LLMSSEEvent{name, QString::fromStdString(text)};
}

// Feeds every event and collects what comes out; rethrows the first failure.
std::vector<AIOpsModelEvent> run(AIOpsModelStreamParser& parser, const std::vector<LLMSSEEvent>& events)
{
    std::vector<AIOpsModelEvent> out;
    for (const auto& event : events) {
        // The caller's parser keeps its state between calls, so a test can feed a stream in
        // several parts. If an event fails, what was collected before it is lost with the
        // exception.
        auto produced = parser.consume(event);
        out.insert(out.end(), produced.begin(), produced.end());
    }
    return out;
}

// Starts from a fresh parser and does not call its finish(), so a stream that merely stops early
// is no failure here. Tests for incomplete replies rely on an event that makes the parser throw.
std::vector<AIOpsModelEvent> run(LLMProtocol protocol, const std::vector<LLMSSEEvent>& events)
{
    AIOpsModelStreamParser parser(protocol);
    return run(parser, events);
}

// Gives nullopt when the events are accepted, so accepted and refused cases can share one table.
std::optional<LLMError::Kind> failureOf(LLMProtocol protocol, const std::vector<LLMSSEEvent>& events)
{
    return llmErrorKindOf([&] { run(protocol, events); });
}

// The fields are pasted in as raw JSON text, so quotes inside a string value must already be
// escaped. For example, index 0 with "id":"a" gives
// {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]}. Pasting also lets tests
// insert text nested too deep to build as a JSON value.
std::string chatCall(int index, const std::string& fields)
{
    return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) + "," + fields
           + "}]}}]}";
}

// The delta is empty: the finish reason comes in a chunk of its own, after the call fragments.
const std::string kChatToolsFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
const std::string kChatStopFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";

TEST(AIOpsModelStreamParserChat, AssemblesOneCallFromFragmentsAndEndsWithStateAndTools)
{
    // The escapes belong to the outer JSON. Decoded, the two argument fragments are {"ec and
    // ho":"N1"}, which join to {"echo":"N1"}; neither is valid JSON alone, so they cannot be
    // checked before the call is complete. The usage arrives after the finish reason in a chunk
    // with no choices, and must still be read.
    const auto events = run(LLMProtocol::chatCompletions,
                            {data(R"({"choices":[{"index":0,"delta":{"content":"Checking "}}]})"),
                             data(chatCall(0, R"("id":"call_1","function":{"name":"connection_probe","arguments":"{\"ec"})")),
                             data(chatCall(0, R"("function":{"arguments":"ho\":\"N1\"}"})")),
                             data(kChatToolsFinish),
                             data(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14}})"),
                             data("[DONE]")});

    // Six inputs give five events. The two call fragments become one call, and the state and the
    // finish wait for [DONE], so the late usage comes before them.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], AIOpsModelEvent::textDelta(QStringLiteral("Checking ")));
    EXPECT_EQ(events[1], AIOpsModelEvent::toolCallReady(
                             AIOpsToolCall{QStringLiteral("call_1"), QStringLiteral("connection_probe"),
                                           QByteArray(R"({"echo":"N1"})"), std::nullopt}));
    EXPECT_EQ(events[2], AIOpsModelEvent::usage(LLMUsage{10, 4, 14}));
    // The reasoning_content key is there even though the reply had no reasoning; its value is then
    // an empty string.
    EXPECT_EQ(events[3], AIOpsModelEvent::wireState(AIJSONValue::object(
                             {{QStringLiteral("reasoning_content"), AIJSONValue::string(QString())}})));
    EXPECT_EQ(events[4], AIOpsModelEvent::finished(AIOpsFinishReason::tools));
}

TEST(AIOpsModelStreamParserChat, EmitsInterleavedCallsInIndexOrder)
{
    // Call 1 arrives first and whole, while call 0 is still missing its closing brace. The output
    // follows the index, not the order of arrival, and the fragments of one call do not leak into
    // the other.
    const auto calls = callsOf(run(LLMProtocol::chatCompletions,
                                   {data(chatCall(1, R"("id":"b","function":{"name":"second","arguments":"{}"})")),
                                    data(chatCall(0, R"("id":"a","function":{"name":"first","arguments":"{"})")),
                                    data(chatCall(0, R"("function":{"arguments":"}"})")),
                                    data(kChatToolsFinish), data("[DONE]")}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, QStringLiteral("a"));
    EXPECT_EQ(calls[0].arguments, QByteArray("{}"));
    EXPECT_EQ(calls[1].id, QStringLiteral("b"));
}

TEST(AIOpsModelStreamParserChat, KeepsARepeatedNameOnceAndJoinsAFragmentedOne)
{
    struct Case {
        const char* label;
        std::vector<std::string> names;
        const char* expected;
    };
    // Some streams repeat the full name in each fragment and others split it. A repeated read_file
    // must not grow to read_fileread_file, while read, _fi and le must be joined.
    const Case cases[] = {
        {"repeated", {"read_file", "read_file", "read_file"}, "read_file"},
        {"fragmented", {"read", "_fi", "le"}, "read_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The first fragment carries the id and the whole arguments, so the later ones differ from
        // it by the name alone.
        std::vector<LLMSSEEvent> events{data(chatCall(0, R"("id":"c1","function":{"name":")" + c.names[0] + R"(","arguments":"{}"})"))};
        for (std::size_t i = 1; i < c.names.size(); ++i)
            events.push_back(data(chatCall(0, R"("function":{"name":")" + c.names[i] + R"("})")));
        events.push_back(data(kChatToolsFinish));
        events.push_back(data("[DONE]"));
        const auto calls = callsOf(run(LLMProtocol::chatCompletions, events));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, QString::fromLatin1(c.expected));
    }
}

TEST(AIOpsModelStreamParserChat, BoundsIndexesArgumentsIdsAndNames)
{
    // The turn refuses calls over its own 4096 bytes, and measures a command
    // up to the parser's bound (so that it can say how far over the card).
    const std::size_t bound = AIOpsModelStreamParser::kMaximumArgumentsBytes;
    // Once the outer JSON is decoded, the text around the x characters is {"a":" and "}, 6 + 2 = 8
    // bytes. With bound - 8 of them the arguments are exactly at the bound; the backslashes do not
    // count.
    const std::string argsAtBound = "{\\\"a\\\":\\\"" + std::string(bound - 8, 'x') + "\\\"}";
    const std::string argsOverBound = "{\\\"a\\\":\\\"" + std::string(bound + 1 - 8, 'x') + "\\\"}";
    struct Case {
        const char* label;
        int index;
        std::string fields;
        std::optional<LLMError::Kind> expected;
    };
    // Index 11 is the highest accepted, which allows twelve calls. Oversized arguments have their
    // own error kind, while an id or a name that is too long counts as an invalid reply.
    const Case cases[] = {
        {"index 11", 11, R"("id":"c","function":{"name":"t","arguments":"{}"})", std::nullopt},
        {"arguments at the bound", 0, R"("id":"c","function":{"name":"t","arguments":")" + argsAtBound + "\"}",
         std::nullopt},
        {"arguments one byte over it", 0, R"("id":"c","function":{"name":"t","arguments":")" + argsOverBound + "\"}",
         LLMError::Kind::oversizedResponse},
        {"id of 257 bytes", 0, R"("id":")" + std::string(257, 'i') + R"(","function":{"name":"t","arguments":"{}"})",
         LLMError::Kind::invalidResponse},
        {"name of 81 bytes", 0, R"("id":"c","function":{"name":")" + std::string(81, 'n') + R"(","arguments":"{}"})",
         LLMError::Kind::invalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The finish reason and [DONE] are sent along so that an accepted row runs to a normal end
        // instead of passing on a partial stream.
        EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(chatCall(c.index, c.fields)), data(kChatToolsFinish), data("[DONE]")}),
                  c.expected);
    }
    // No finish reason follows here or in the next check: a bad index and a reused id are refused
    // as soon as the fragment arrives.
    EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(chatCall(12, R"("id":"c","function":{"name":"t"})"))}),
              LLMError::Kind::oversizedResponse);
    EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(chatCall(0, R"("id":"a","function":{"name":"t"})")),
                                                       data(chatCall(1, R"("id":"a","function":{"name":"t"})"))}),
              LLMError::Kind::invalidResponse)
        << "one id at two indexes";
}

TEST(AIOpsModelStreamParserChat, RefusesArgumentsThatAreNoJSONObject)
{
    // The first is valid JSON but no object, the second is no JSON, and the third is empty. In
    // this style empty arguments are refused and not replaced by an empty object.
    for (const char* arguments : {"[1,2]", "not json", ""}) {
        SCOPED_TRACE(arguments);
        // Built as a value and written with dump(), so the arguments are quoted correctly whatever
        // they contain.
        Json element{{"index", 0}, {"id", "c"}, {"function", {{"name", "t"}, {"arguments", arguments}}}};
        Json chunk{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"tool_calls", Json::array({element})}}}}})}};
        // The finish reason alone brings out the failure, since that is when the assembled
        // arguments are checked; no [DONE] is needed.
        EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(chunk.dump()), data(kChatToolsFinish)}),
                  LLMError::Kind::invalidResponse);
    }
}

TEST(AIOpsModelStreamParserChat, FinishReasons)
{
    const auto pendingCall = data(chatCall(0, R"("id":"c","function":{"name":"t","arguments":"{}"})"));
    const auto finish = [](const char* reason) {
        return data(std::string(R"({"choices":[{"index":0,"delta":{},"finish_reason":")") + reason + "\"}]}");
    };

    // length with a pending call: no call goes out.
    const auto cut = run(LLMProtocol::chatCompletions, {pendingCall, finish("length"), data("[DONE]")});
    EXPECT_TRUE(callsOf(cut).empty());
    EXPECT_EQ(finishOf(cut), AIOpsFinishReason::length);

    struct Case {
        const char* label;
        std::vector<LLMSSEEvent> events;
    };
    // The finish reason and the calls must agree in both directions: stop with a pending call
    // fails just as tool_calls without one. The first three rows fail on the finish reason itself
    // and the last one on [DONE].
    const Case incomplete[] = {
        {"unknown reason", {finish("content_filter")}},
        {"stop with a pending call", {pendingCall, finish("stop")}},
        {"tool_calls without a call", {finish("tool_calls")}},
        {"[DONE] without a reason", {data(R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})"), data("[DONE]")}},
    };
    for (const auto& c : incomplete) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, c.events), LLMError::Kind::incomplete);
    }
    // Repeating the same reason is refused too, so the parser does not treat the second one as a
    // harmless duplicate.
    EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(kChatStopFinish), data(kChatStopFinish)}),
              LLMError::Kind::invalidResponse)
        << "a second finish reason";
    EXPECT_EQ(failureOf(LLMProtocol::chatCompletions, {data(kChatStopFinish), pendingCall}), LLMError::Kind::invalidResponse)
        << "a call fragment after the finish reason";
}

TEST(AIOpsModelStreamParserChat, IgnoresOtherChoicesAndKeepsReasoningAndExtraContent)
{
    // The chunk for choice 1 is dropped as a whole, including its call x, which would otherwise
    // clash with call c at the same index 0. The reasoning is joined across chunks and goes into
    // the wire state, not into the text. The extra content stays with its call as the
    // continuation.
    const auto events = run(
        LLMProtocol::chatCompletions,
        {data(R"({"choices":[{"index":1,"delta":{"content":"other choice","tool_calls":[{"index":0,"id":"x","function":{"name":"t"}}]}}]})"),
         data(R"({"choices":[{"index":0,"delta":{"reasoning_content":"first, "}}]})"),
         data(R"({"choices":[{"index":0,"delta":{"reasoning_content":"then"}}]})"),
         data(chatCall(0, R"("id":"c","function":{"name":"t","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig"}})")),
         data(kChatToolsFinish), data("[DONE]")});

    EXPECT_EQ(textOf(events), QString());
    const auto calls = callsOf(events);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, QStringLiteral("c"));
    ASSERT_TRUE(calls[0].continuation);
    EXPECT_EQ(*calls[0].continuation, AIJSONValue::parse(R"({"google":{"thought_signature":"sig"}})"));
    EXPECT_EQ(wireStateOf(events),
              AIJSONValue::object({{QStringLiteral("reasoning_content"), AIJSONValue::string(QStringLiteral("first, then"))}}));
}

TEST(AIOpsModelStreamParserChat, NothingAfterTheEndAndTheEndCheck)
{
    AIOpsModelStreamParser parser(LLMProtocol::chatCompletions);
    run(parser, {data(R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})")});
    // The check fails because no end was seen, but it does not change the parser: the same one
    // goes on to accept the rest of the reply.
    EXPECT_EQ(llmErrorKindOf([&] { parser.finish(); }), LLMError::Kind::incomplete);
    run(parser, {data(kChatStopFinish), data("[DONE]")});
    EXPECT_TRUE(parser.finished());
    EXPECT_NO_THROW(parser.finish());
    // Once finished, the parser ignores input instead of failing on it, both a second end marker
    // and late text.
    EXPECT_TRUE(parser.consume(data("[DONE]")).empty());
    EXPECT_TRUE(parser.consume(data(R"({"choices":[{"index":0,"delta":{"content":"late"}}]})")).empty());
}

TEST(AIOpsModelStreamParser, ErrorsAndMalformedData)
{
    struct Case {
        const char* label;
        LLMProtocol protocol;
        LLMSSEEvent event;
        std::optional<LLMError::Kind> expected;
    };
    // The presence of the error key is enough, even with null as its value. The last row is
    // 1048576 + 1 spaces, which is no JSON either; it gives invalidResponse and not a parse error,
    // so the size is checked before the text is parsed.
    const Case cases[] = {
        {"event named error", LLMProtocol::chatCompletions, data("{}", QStringLiteral("error")), LLMError::Kind::providerError},
        {"object with error", LLMProtocol::chatCompletions, data(R"({"error":null})"), LLMError::Kind::providerError},
        {"type error", LLMProtocol::anthropicMessages, data(R"({"type":"error","error":{"type":"overloaded_error"}})"),
         LLMError::Kind::providerError},
        {"response.failed", LLMProtocol::responses, data(R"({"type":"response.failed","response":{}})"),
         LLMError::Kind::providerError},
        {"JSON that is no object", LLMProtocol::responses, data("[1]"), LLMError::Kind::invalidResponse},
        {"data over 1 MiB", LLMProtocol::responses, data(std::string(1048577, ' ')), LLMError::Kind::invalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(c.protocol, {c.event}), c.expected);
    }
    // Text that is no JSON fails with the reader's own error (not an LLMError).
    AIOpsModelStreamParser parser(LLMProtocol::chatCompletions);
    // This exception leaves consume() unchanged, so a caller that catches LLMError alone would
    // miss it.
    EXPECT_THROW(parser.consume(data("{not json")), Json::parse_error);
}

// JSON nested `depth` arrays deep.
std::string nested(int depth)
{
    return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}

TEST(AIOpsModelStreamParser, RefusesJSONNestedTooDeepWhereverItStands)
{
    // Deep enough to exhaust a thread's stack when written out or converted.
    const std::string deep = nested(200000);
    struct Case {
        const char* label;
        LLMProtocol protocol;
        std::vector<LLMSSEEvent> events;
    };
    // The first three rows put the deep value in different places of the event, each of which
    // would be kept for a later request. In the last row the nesting is hidden inside a string, so
    // the event itself is shallow and the depth shows when the arguments are parsed at the finish
    // reason. There 1000 levels are already too many.
    const Case cases[] = {
        {"a call's extra content", LLMProtocol::chatCompletions,
         {data(chatCall(0, R"("id":"c","function":{"name":"t","arguments":"{}"},"extra_content":)" + deep))}},
        {"a content block", LLMProtocol::anthropicMessages,
         {data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","x":)" + deep + "}}")}},
        {"the completed output", LLMProtocol::responses,
         {data(R"({"type":"response.completed","response":{"status":"completed","output":)" + deep + "}}")}},
        {"a call's arguments", LLMProtocol::chatCompletions,
         {data(chatCall(0, R"("id":"c","function":{"name":"t","arguments":"{\"a\":)" + nested(1000) + R"(}"})")),
          data(kChatToolsFinish)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(c.protocol, c.events), LLMError::Kind::invalidResponse);
    }

    // Nesting well inside the limit is an ordinary reply.
    const auto events = run(LLMProtocol::chatCompletions,
                            {data(chatCall(0, R"("id":"c","function":{"name":"t","arguments":"{\"a\":)" + nested(300) +
                                                  R"(}"},"extra_content":)" + nested(300))),
                             data(kChatToolsFinish), data("[DONE]")});
    // With 300 levels both the arguments and the extra content are accepted, so the limit for
    // arguments lies between 300 and 1000.
    const auto calls = callsOf(events);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].continuation);
    EXPECT_EQ(finishOf(events), AIOpsFinishReason::tools);
}

TEST(AIOpsModelStreamParser, UsageKeepsEarlierCountsAndReportsTotalsOnlyWhenGiven)
{
    // The input count of 25 is sent once and carried into the later events. The total is not
    // carried or calculated: the second event reports the 40 it was given, and the third has no
    // total, neither the old 40 nor 25 + 16 = 41.
    const auto events = run(LLMProtocol::anthropicMessages,
                            {data(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})"),
                             data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15,"total_tokens":40}})"),
                             data(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":16}})")});
    // The stop reason produces no event by itself; without message_stop there is no state and no
    // finish, so the three usages are all that comes out.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], AIOpsModelEvent::usage(LLMUsage{25, 1, std::nullopt}));
    EXPECT_EQ(events[1], AIOpsModelEvent::usage(LLMUsage{25, 15, 40}));
    EXPECT_EQ(events[2], AIOpsModelEvent::usage(LLMUsage{25, 16, std::nullopt}));
}

// --- Responses style ---------------------------------------------------------

std::string responsesCallAdded(int index, const char* id)
{
    // The call starts with empty arguments, which the delta events fill in. Those events name the
    // call by output_index and not by its id.
    return std::string(R"({"type":"response.output_item.added","output_index":)") + std::to_string(index)
           + R"(,"item":{"type":"function_call","call_id":")" + id + R"(","name":"connection_probe","arguments":""}})";
}

std::string responsesDelta(int index, const std::string& fragment)
{
    // The fragment is pasted between quotes as it is, so callers pass it already escaped for JSON.
    return R"({"type":"response.function_call_arguments.delta","output_index":)" + std::to_string(index)
           + R"(,"delta":")" + fragment + "\"}";
}

std::string responsesDone(int index, const std::string& arguments)
{
    // Carries the whole arguments again, which lets the parser compare them with what it assembled
    // from the deltas.
    return R"({"type":"response.function_call_arguments.done","output_index":)" + std::to_string(index)
           + R"(,"arguments":")" + arguments + "\"}";
}

const std::string kResponsesCompleted =
    R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"function_call","call_id":"fc"}]}})";

TEST(AIOpsModelStreamParserResponses, CompletesACallOnceWhenItsFinalArgumentsMatch)
{
    // The call has index 1 with nothing at index 0, so output indexes need not start at zero. The
    // deltas join to {"echo":"N"}, the same text the done event repeats. The second done event is
    // accepted but must not send the call out again.
    const auto events = run(LLMProtocol::responses,
                            {data(responsesCallAdded(1, "fc")), data(responsesDelta(1, R"({\"echo\":)")),
                             data(responsesDelta(1, R"(\"N\"})")), data(responsesDone(1, R"({\"echo\":\"N\"})")),
                             data(responsesDone(1, R"({\"echo\":\"N\"})")), data(kResponsesCompleted)});
    ASSERT_EQ(events.size(), 3u) << "call, wire state, finish";
    EXPECT_EQ(callsOf(events).at(0).arguments, QByteArray(R"({"echo":"N"})"));
    // The state is the output array of the completed response, not something rebuilt from the
    // deltas: it has no name or arguments because the final event had none.
    EXPECT_EQ(wireStateOf(events), AIJSONValue::parse(R"({"output":[{"type":"function_call","call_id":"fc"}]})"));
    EXPECT_EQ(finishOf(events), AIOpsFinishReason::tools);

    // The deltas gave {} and the final event says {"x":1}. Neither is preferred; the reply is
    // refused.
    EXPECT_EQ(failureOf(LLMProtocol::responses, {data(responsesCallAdded(0, "fc")), data(responsesDelta(0, "{}")),
                                                 data(responsesDone(0, R"({\"x\":1})"))}),
              LLMError::Kind::invalidResponse)
        << "final arguments differ from the assembled ones";
    EXPECT_EQ(failureOf(LLMProtocol::responses, {data(responsesDelta(3, "{}"))}), LLMError::Kind::invalidResponse)
        << "a fragment for no call";
}

TEST(AIOpsModelStreamParserResponses, EndsOfAReply)
{
    // Text only, no usage: the state and the finish alone follow the text.
    const auto plain = run(LLMProtocol::responses,
                           {data(R"({"type":"response.output_text.delta","delta":"OK"})"),
                            data(R"({"type":"response.completed","response":{"status":"completed"}})")});
    ASSERT_EQ(plain.size(), 3u);
    // The completed response had no output, and the state then holds an empty array instead of
    // lacking the key.
    EXPECT_EQ(plain[1], AIOpsModelEvent::wireState(AIJSONValue::object({{QStringLiteral("output"), AIJSONValue::array()}})));
    EXPECT_EQ(finishOf(plain), AIOpsFinishReason::stop);

    // The type may come as the event's name.
    const auto named = run(LLMProtocol::responses,
                           {data(R"({"delta":"hi"})", QStringLiteral("response.output_text.delta")),
                            data(R"({"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
                                 QStringLiteral("response.incomplete"))});
    ASSERT_EQ(named.size(), 2u) << "no wire state after an incomplete reply";
    EXPECT_EQ(textOf(named), QStringLiteral("hi"));
    EXPECT_EQ(finishOf(named), AIOpsFinishReason::length);

    struct Case {
        const char* label;
        std::vector<LLMSSEEvent> events;
    };
    // In the first row the deltas already form valid arguments, but without a done event the call
    // does not count as complete. In the second the status inside the response outweighs the event
    // type that says completed.
    const Case incomplete[] = {
        {"call never done", {data(responsesCallAdded(0, "fc")), data(responsesDelta(0, "{}")), data(kResponsesCompleted)}},
        {"other status", {data(R"({"type":"response.completed","response":{"status":"in_progress"}})")}},
        {"incomplete for a filter",
         {data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})")}},
    };
    for (const auto& c : incomplete) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(LLMProtocol::responses, c.events), LLMError::Kind::incomplete);
    }
}

// --- Anthropic-Messages style -------------------------------------------------

TEST(AIOpsModelStreamParserAnthropic, ToolBlockWithoutInputGetsAnEmptyObject)
{
    // The tool block starts with an empty input and stops without a delta, so no argument text was
    // ever received. The parser then supplies {} in place of an empty string, which would not be a
    // JSON object.
    const auto events = run(LLMProtocol::anthropicMessages,
                            {data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})"),
                             data(R"({"type":"content_block_stop","index":0})"),
                             data(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"list","input":{}}})"),
                             data(R"({"type":"content_block_stop","index":1})"),
                             data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"),
                             data(R"({"type":"message_stop"})")});
    EXPECT_EQ(textOf(events), QStringLiteral("Let me check."));
    const auto calls = callsOf(events);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, QByteArray("{}"));
    // The state keeps the blocks in order, as the next request needs them. The text block started
    // empty and now holds both deltas joined.
    EXPECT_EQ(wireStateOf(events),
              AIJSONValue::parse(R"({"content":[{"type":"text","text":"Let me check."},)"
                                 R"({"type":"tool_use","id":"toolu_1","name":"list","input":{}}]})"));
    EXPECT_EQ(finishOf(events), AIOpsFinishReason::tools);
}

TEST(AIOpsModelStreamParserAnthropic, AssemblesInputAndRecordsItInTheBlock)
{
    // The partial texts {"echo" and :"N"} join to {"echo":"N"}. The empty input that the block
    // started with is a placeholder, not a first piece of the arguments.
    const auto events = run(LLMProtocol::anthropicMessages,
                            {data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"connection_probe","input":{}}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"echo\""}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":":\"N\"}"}})"),
                             data(R"({"type":"content_block_stop","index":0})"),
                             data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"),
                             data(R"({"type":"message_stop"})")});
    EXPECT_EQ(callsOf(events).at(0).arguments, QByteArray(R"({"echo":"N"})"));
    // The input is stored as a JSON object and not as the text it was assembled from, and it
    // replaces the empty one from the start of the block.
    EXPECT_EQ(wireStateOf(events),
              AIJSONValue::parse(R"({"content":[{"type":"tool_use","id":"t","name":"connection_probe","input":{"echo":"N"}}]})"));
}

TEST(AIOpsModelStreamParserAnthropic, ThinkingGoesIntoTheBlockNotTheText)
{
    const auto events = run(LLMProtocol::anthropicMessages,
                            {data(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think."}})"),
                             data(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQ"}})"),
                             data(R"({"type":"content_block_stop","index":0})"),
                             data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
                             data(R"({"type":"message_stop"})")});
    // Thinking produces no text event, so a consumer that shows the text never shows it.
    ASSERT_EQ(events.size(), 2u) << "wire state and finish only";
    // The signature arrives as its own delta and is added to the block, although the block did not
    // have that key when it started.
    EXPECT_EQ(wireStateOf(events),
              AIJSONValue::parse(R"({"content":[{"type":"thinking","thinking":"Let me think.","signature":"EqQ"}]})"));
    EXPECT_EQ(finishOf(events), AIOpsFinishReason::stop);
}

TEST(AIOpsModelStreamParserAnthropic, InconsistentEnds)
{
    const auto toolStart =
        data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})");
    struct Case {
        const char* label;
        std::vector<LLMSSEEvent> events;
        LLMError::Kind expected;
    };
    // A call counts once its block has stopped, so tool_use is too early while the block is open,
    // and end_turn is refused even with a call that is still open. Contradictions about how the
    // reply ends are incomplete; events that break the block structure, such as index 0 started
    // twice or a delta for index 4 that was never started, are invalid.
    const Case cases[] = {
        {"tool_use before the block stops",
         {toolStart, data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})")},
         LLMError::Kind::incomplete},
        {"tool_use without a call", {data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})")}, LLMError::Kind::incomplete},
        {"end_turn with a call", {toolStart, data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})")}, LLMError::Kind::incomplete},
        {"message_stop without a stop reason", {data(R"({"type":"message_stop"})")}, LLMError::Kind::incomplete},
        {"a block started twice", {toolStart, toolStart}, LLMError::Kind::invalidResponse},
        {"a delta for no block",
         {data(R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":"x"}})")},
         LLMError::Kind::invalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(LLMProtocol::anthropicMessages, c.events), c.expected);
    }
}

} // namespace
} // namespace tw
