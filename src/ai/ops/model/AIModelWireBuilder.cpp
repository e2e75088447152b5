/*
 * Turns one provider-neutral model request into the JSON body of one of three wire protocols, and
 * writes such a body as compact bytes. AIModelWireBuilder picks the adapter from the profile's
 * effective protocol; the adapter walks the messages in order, adds the model, output limit and
 * tools, and ends with finishTools. Provider data kept in a message's continuation is sent back
 * where the protocol has a place for it, otherwise the turn is rebuilt from its text and calls.
 * Nothing is shared between calls, and input that cannot be expressed, such as a tool result
 * without a call id, throws instead of giving a partial body.
 */
#include "ai/ops/model/AIModelWireBuilder.h"

#include "ai/llm/LLMTextHelpers.h"
#include "ai/models/AIModelConnectionError.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cmath>

namespace tw {

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Arguments travel as text in two styles; bytes that are not UTF-8 become
// U+FFFD rather than failing the body.
std::string argumentsText(const AIOpsToolCall& call)
{
    return utf8(decodeUTF8Repairing(call.arguments));
}

// The members of `continuation` when it is a non-empty object.
const AIJSONValue::Object* nonEmptyObject(const std::optional<AIJSONValue>& continuation)
{
    if (!continuation)
        return nullptr;
    const auto* members = continuation->asObject();
    // Points into the continuation, so it is valid only as long as the message that owns it.
    return members && !members->empty() ? members : nullptr;
}

// The elements of the continuation's array `key` (a non-empty array in a
// non-empty object), each of which must be a JSON object.
std::optional<std::vector<Json>> continuationItems(const std::optional<AIJSONValue>& continuation, const char* key)
{
    // None means there is nothing to replay, and the caller then rebuilds the turn from its text
    // and calls. That covers a missing continuation, a missing key, a value that is not an array
    // and an empty array.
    const auto* members = nonEmptyObject(continuation);
    if (!members)
        return std::nullopt;
    const auto found = members->find(QString::fromLatin1(key));
    if (found == members->end())
        return std::nullopt;
    const auto* items = found->second.asArray();
    if (!items || items->empty())
        return std::nullopt;
    std::vector<Json> converted;
    converted.reserve(items->size());
    for (const AIJSONValue& item : *items) {
        Json tree = item.toJson();
        // One bad element fails the whole request; skipping it would replay a turn with a piece
        // missing.
        if (!tree.is_object())
            throw AIModelConnectionError::invalidConfiguration();
        converted.push_back(std::move(tree));
    }
    return converted;
}

// The id ties a tool result to the call it answers, so a result without one cannot be sent. The
// reference returned lives in the message.
const QString& requireCallID(const AIWireMessage& message)
{
    if (!message.callID)
        throw AIModelConnectionError::invalidConfiguration();
    return *message.callID;
}

// A "reasoning_content" text in the continuation (an empty one counts).
std::optional<QString> reasoningContent(const std::optional<AIJSONValue>& continuation)
{
    const auto* members = nonEmptyObject(continuation);
    if (!members)
        return std::nullopt;
    const auto found = members->find(QStringLiteral("reasoning_content"));
    if (found == members->end())
        return std::nullopt;
    return found->second.asString();
}

// Must run after tool_choice is set: with no tools offered it removes the choice as well, so a
// required tool cannot remain without a tool list. Erasing an absent key does nothing.
void finishTools(Json& body, const AIOpsModelRequest& request)
{
    if (request.tools.empty()) {
        body.erase("tools");
        body.erase("tool_choice");
    }
}

} // namespace

Json AIChatCompletionsToolAdapter::makeTool(const AIOpsToolSchema& tool)
{
    return Json{{"type", "function"},
                {"function",
                 Json{{"name", utf8(tool.name)},
                      {"description", utf8(tool.description)},
                      {"parameters", tool.parameters.toJson()}}}};
}

Json AIChatCompletionsToolAdapter::makeToolCall(const AIOpsToolCall& call)
{
    Json object{{"id", utf8(call.id)},
                {"type", "function"},
                {"function", Json{{"name", utf8(call.name)}, {"arguments", argumentsText(call)}}}};
    // This is the continuation of the single call, separate from the one on the message that
    // reasoningContent reads.
    if (call.continuation)
        object["extra_content"] = call.continuation->toJson();
    return object;
}

Json AIChatCompletionsToolAdapter::makeRequestBody(const AIOpsModelRequest& request)
{
    Json messages = Json::array();
    if (!request.instructions.isEmpty())
        messages.push_back(Json{{"role", "system"}, {"content", utf8(request.instructions)}});
    // Set by a single assistant turn without reasoning text and never cleared by later ones; it
    // decides below whether thinking is switched off.
    bool assistantWithoutReasoning = false;
    for (const AIWireMessage& message : request.messages) {
        Json entry{{"role", utf8(rawValue(message.role))}, {"content", utf8(message.text)}};
        switch (message.role) {
        case AIWireMessage::Role::assistant: {
            const auto reasoning = reasoningContent(message.continuation);
            if (reasoning)
                entry["reasoning_content"] = utf8(*reasoning);
            else
                assistantWithoutReasoning = true;
            if (!message.calls.empty()) {
                Json calls = Json::array();
                for (const AIOpsToolCall& call : message.calls)
                    calls.push_back(makeToolCall(call));
                entry["tool_calls"] = std::move(calls);
                // A turn made only of calls carries null content, while an assistant turn with
                // neither text nor calls keeps the empty string.
                if (message.text.isEmpty())
                    entry["content"] = nullptr;
            }
            break;
        }
        case AIWireMessage::Role::tool: entry["tool_call_id"] = utf8(requireCallID(message)); break;
        case AIWireMessage::Role::user: break;
        }
        messages.push_back(std::move(entry));
    }

    Json tools = Json::array();
    for (const AIOpsToolSchema& tool : request.tools)
        tools.push_back(makeTool(tool));
    Json body{{"model", utf8(request.profile.model)},
              {"stream", true},
              {"messages", std::move(messages)},
              {"tools", std::move(tools)},
              {"stream_options", Json{{"include_usage", true}}}};
    const QString& provider = request.profile.provider;
    // The output limit is the same number under either name; only the name depends on the
    // provider.
    body[provider == QLatin1String("openai") ? "max_completion_tokens" : "max_tokens"] = request.maximumOutputTokens;
    // Thinking is switched off for a probe, for a forced tool, or when tools are offered and some
    // earlier assistant turn has no reasoning text to send back. With two tools and a history of
    // one user message the member is left out; add an assistant turn without reasoning and it
    // becomes "disabled"; drop the tools from that request and it is left out again.
    if (provider == QLatin1String("deepseek")
        && (request.isCapabilityProbe || request.requiredTool || (!request.tools.empty() && assistantWithoutReasoning)))
        body["thinking"] = Json{{"type", "disabled"}};
    if (request.requiredTool)
        body["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", utf8(*request.requiredTool)}}}};
    finishTools(body, request);
    return body;
}

Json AIResponsesToolAdapter::makeTool(const AIOpsToolSchema& tool)
{
    // The name, description and schema sit directly in the tool object here, not under "function".
    // With strict off a schema may have optional properties, which strict mode would not accept as
    // they stand.
    return Json{{"type", "function"},
                {"name", utf8(tool.name)},
                {"description", utf8(tool.description)},
                {"parameters", tool.parameters.toJson()},
                {"strict", false}};
}

Json AIResponsesToolAdapter::makeRequestBody(const AIOpsModelRequest& request)
{
    Json input = Json::array();
    for (const AIWireMessage& message : request.messages) {
        // A tool result is an input item of its own, without a role, linked to its call by
        // call_id.
        if (message.role == AIWireMessage::Role::tool) {
            input.push_back(Json{{"type", "function_call_output"},
                                 {"call_id", utf8(requireCallID(message))},
                                 {"output", utf8(message.text)}});
            continue;
        }
        if (message.role == AIWireMessage::Role::assistant) {
            if (auto items = continuationItems(message.continuation, "output")) {
                for (Json& item : *items)
                    input.push_back(std::move(item));
                // The replayed items stand for the whole turn; going on would send its text and
                // calls a second time.
                continue;
            }
        }
        // Text and calls become separate items, text first: a turn with text and two calls adds
        // three items, and one with neither adds none.
        if (!message.text.isEmpty())
            input.push_back(Json{{"role", message.role == AIWireMessage::Role::user ? "user" : "assistant"},
                                 {"content", utf8(message.text)}});
        for (const AIOpsToolCall& call : message.calls)
            input.push_back(Json{{"type", "function_call"},
                                 {"call_id", utf8(call.id)},
                                 {"name", utf8(call.name)},
                                 {"arguments", argumentsText(call)}});
    }

    Json tools = Json::array();
    for (const AIOpsToolSchema& tool : request.tools)
        tools.push_back(makeTool(tool));
    // With store off the service keeps no response to refer back to, so input carries the whole
    // history each time. The instructions have their own member and are not an input message.
    Json body{{"model", utf8(request.profile.model)},
              {"stream", true},
              {"store", false},
              {"input", std::move(input)},
              {"instructions", utf8(request.instructions)},
              {"max_output_tokens", request.maximumOutputTokens},
              {"tools", std::move(tools)}};
    if (request.requiredTool)
        body["tool_choice"] = Json{{"type", "function"}, {"name", utf8(*request.requiredTool)}};
    finishTools(body, request);
    return body;
}

namespace {

// Tells whether a further tool result can join this message. Looking at the first block is enough:
// the adapter below fills a user message either with tool results alone or with text and calls,
// never with both.
bool startsWithToolResult(const Json& message)
{
    if (!message.is_object())
        return false;
    const auto role = message.find("role");
    if (role == message.end() || *role != "user")
        return false;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array() || content->empty())
        return false;
    for (const Json& block : *content) {
        if (!block.is_object())
            return false;
    }
    const Json& first = content->front();
    const auto type = first.find("type");
    return type != first.end() && *type == "tool_result";
}

// This protocol takes the arguments as a JSON value, not as text, so they are parsed here and bad
// bytes are not repaired as in argumentsText. The text {"path":"/tmp"} becomes an object; a bare 3
// or "x" throws.
Json parsedArguments(const AIOpsToolCall& call)
{
    Json input = json::parse(call.arguments);
    if (!input.is_object() && !input.is_array())
        throw DecodingError("input", "tool call arguments are not a JSON object or array");
    return input;
}

} // namespace

Json AIAnthropicToolAdapter::makeRequestBody(const AIOpsModelRequest& request)
{
    Json messages = Json::array();
    for (const AIWireMessage& message : request.messages) {
        if (message.role == AIWireMessage::Role::tool) {
            Json block{{"type", "tool_result"}, {"tool_use_id", utf8(requireCallID(message))}, {"content", utf8(message.text)}};
            // Results of calls made in one turn must come back together in the next user message.
            // Results for calls a and b in a row thus give one user message with two blocks; an
            // assistant or user text message in between starts a new one.
            if (!messages.empty() && startsWithToolResult(messages.back()))
                messages.back()["content"].push_back(std::move(block));
            else
                messages.push_back(Json{{"role", "user"}, {"content", Json::array({std::move(block)})}});
            continue;
        }
        if (message.role == AIWireMessage::Role::assistant) {
            // Replayed blocks replace the text and calls of the turn, so that blocks the neutral
            // message has no field for go back as well.
            if (auto blocks = continuationItems(message.continuation, "content")) {
                Json content = Json::array();
                for (Json& block : *blocks)
                    content.push_back(std::move(block));
                messages.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
                continue;
            }
        }
        // Text comes before the tool_use blocks, so a turn with text and one call has two blocks
        // in that order.
        Json content = Json::array();
        if (!message.text.isEmpty())
            content.push_back(Json{{"type", "text"}, {"text", utf8(message.text)}});
        for (const AIOpsToolCall& call : message.calls)
            content.push_back(Json{{"type", "tool_use"}, {"id", utf8(call.id)}, {"name", utf8(call.name)}, {"input", parsedArguments(call)}});
        messages.push_back(Json{{"role", utf8(rawValue(message.role))}, {"content", std::move(content)}});
    }

    Json tools = Json::array();
    for (const AIOpsToolSchema& tool : request.tools)
        tools.push_back(Json{{"name", utf8(tool.name)},
                             {"description", utf8(tool.description)},
                             {"input_schema", tool.parameters.toJson()}});
    // The instructions travel in "system", since the messages here hold only user and assistant
    // turns.
    Json body{{"model", utf8(request.profile.model)},
              {"stream", true},
              {"messages", std::move(messages)},
              {"max_tokens", request.maximumOutputTokens},
              {"system", utf8(request.instructions)},
              {"tools", std::move(tools)}};
    if (request.requiredTool)
        body["tool_choice"] = Json{{"type", "tool"}, {"name", utf8(*request.requiredTool)}};
    finishTools(body, request);
    return body;
}

namespace {

// Appends the value without any white space, calling itself for nested values, with object members
// in the order the object iterates them. Slashes in keys and strings stay as they are: "a/b" is
// not written as "a\/b".
void appendCompact(QByteArray& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.append('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out.append(',');
            first = false;
            sjson::appendString(out, it.key(), sjson::Slash::raw);
            out.append(':');
            appendCompact(out, it.value());
        }
        out.append('}');
        return;
    }
    case Json::value_t::array: {
        out.append('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out.append(',');
            first = false;
            appendCompact(out, item);
        }
        out.append(']');
        return;
    }
    case Json::value_t::string:
        sjson::appendString(out, value.get_ref<const std::string&>(), sjson::Slash::raw);
        return;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer: json::appendInteger(out, value.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the signed 64-bit maximum, such as
    // 9223372036854775808, would come out negative there.
    case Json::value_t::number_unsigned: json::appendInteger(out, value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        // JSON has no notation for NaN or infinity, so they are written as null and the body stays
        // parseable.
        if (std::isfinite(number))
            json::appendShortestDouble(out, number);
        else
            out.append("null");
        return;
    }
    case Json::value_t::null: out.append("null"); return;
    case Json::value_t::binary:
    // Leaves the switch for the dump() call below; the other cases return before reaching it.
    case Json::value_t::discarded: break;
    }
    // No body holds these; dump() has its own forms for them.
    out.append(QByteArray::fromStdString(value.dump()));
}

} // namespace

QByteArray AIModelWireBuilder::encodeBody(const Json& body)
{
    QByteArray out;
    appendCompact(out, body);
    return out;
}

Json AIModelWireBuilder::makeRequestBody(const AIOpsModelRequest& request)
{
    // The effective protocol decides, not the provider name; within the chat completions adapter
    // the provider then changes single members.
    switch (request.profile.effectiveProtocol()) {
    case LLMProtocol::responses: return AIResponsesToolAdapter::makeRequestBody(request);
    case LLMProtocol::chatCompletions: return AIChatCompletionsToolAdapter::makeRequestBody(request);
    case LLMProtocol::anthropicMessages: return AIAnthropicToolAdapter::makeRequestBody(request);
    }
    // Reached only by a value outside the three named protocols, which is then treated as chat
    // completions.
    return AIChatCompletionsToolAdapter::makeRequestBody(request);
}

} // namespace tw
