#pragma once

// The JSON bodies of one streaming tool-calling request in each of the three
// interface styles. Pure functions of the request; any thread.
//
//                  Chat-Completions            Responses                   Anthropic-Messages
// instructions     first "system" message      "instructions", always      "system", always
//                  (only when not empty)
// conversation     "messages"                  "input"                     "messages"
// output limit     "max_completion_tokens"     "max_output_tokens"         "max_tokens"
//                  ("openai"), else "max_tokens"
// tool result      role "tool"+"tool_call_id"  "function_call_output"      "tool_result" block in a user message
// forced tool      {"type":"function",         {"type":"function",         {"type":"tool","name"}
//                   "function":{"name"}}        "name"}
//
// A body fails as a whole, at the first message that cannot be sent: a tool
// message without callID or a continuation item that is no object
// (AIModelConnectionError::invalidConfiguration), a non-finite number
// (EncodingError), Anthropic-style arguments that are not a JSON object or
// array (the JSON reader's error).

#include "ai/ops/model/AIOpsModelValues.h"
#include "foundation/Json.h"

#include <QByteArray>

namespace tw {

struct AIChatCompletionsToolAdapter {
    static Json makeRequestBody(const AIOpsModelRequest& request);
    static Json makeTool(const AIOpsToolSchema& tool);
    static Json makeToolCall(const AIOpsToolCall& call);
};

struct AIResponsesToolAdapter {
    static Json makeRequestBody(const AIOpsModelRequest& request);
    static Json makeTool(const AIOpsToolSchema& tool);
};

struct AIAnthropicToolAdapter {
    static Json makeRequestBody(const AIOpsModelRequest& request);
};

namespace AIModelWireBuilder {
// The body for the request's effective interface.
Json makeRequestBody(const AIOpsModelRequest& request);
// A body's compact text, byte for byte what Json::dump() writes (members in
// the tree's order, only the quote, the backslash and control characters
// escaped, a non-finite number as null), written straight into bytes: a
// body carries every tool result of the turn, and dump() goes through it a
// character at a time. EncodingError for a text that is not UTF-8.
QByteArray encodeBody(const Json& body);
} // namespace AIModelWireBuilder

} // namespace tw
