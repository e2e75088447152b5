/*
 * Routes each server-sent event to one of three dialect handlers that share the same state: calls_
 * gathers tool calls by index, emitted_ remembers the ids handed out, and blocks_ rebuilds
 * Anthropic content. mergeCall adds fragments to a call, and completeCall checks the assembled
 * arguments and emits the call. Chat-completions and Anthropic replies first record a reason in
 * stop_ and set finished_ only on a later closing event; a Responses reply ends in one event
 * without stop_. Events must come in stream order, since deltas refer to calls and blocks opened
 * earlier.
 */
#include "ai/ops/model/AIOpsModelStreamParser.h"

#include "ai/llm/LLMError.h"
#include "foundation/JsonReading.h"

#include <limits>

namespace tw {

namespace {

[[noreturn]] void invalidResponse()
{
    throw LLMError::invalidResponse();
}

// Reads JSON (event data or a call's arguments) and refuses it
// (invalidResponse) as soon as it nests deeper than every reader of outside
// JSON allows (json::maximumDepth); other faults are the reader's own error, or a discarded
// value when `exceptions` is false.
Json parseBounded(const char* begin, const char* end, bool exceptions = true)
{
    // The outermost container has depth 0, so with a maximum of 512 the 512th level (depth 511)
    // passes and the next is refused. The throw ends the parse even when `exceptions` is false,
    // because that flag governs only the parser's own errors.
    const Json::parser_callback_t refuseDeep = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= json::maximumDepth)
            invalidResponse();
        return true;
    };
    return Json::parse(begin, end, refuseDeep, exceptions);
}

// An integer JSON number; a huge unsigned one is clamped (and so out of every range).
std::optional<std::int64_t> integerOf(const Json& value)
{
    // Must come first: is_number_integer() is also true for unsigned values, and
    // 9223372036854775808 read as signed would turn negative. Here it becomes 9223372036854775807.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // Strings and floating-point numbers, even 1.0, give nothing.
    return std::nullopt;
}

// Returns a pointer into `object`, valid only while that document lives unchanged. A member
// holding JSON null still gives a non-null pointer, which the typed helpers below turn into
// "absent".
const Json* memberOf(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing key and a value of another type both give null, while an empty string does not;
// callers that care about empty text test for it themselves.
const std::string* textMember(const Json& object, const char* key)
{
    const Json* value = memberOf(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key)
{
    const Json* value = memberOf(object, key);
    return value ? integerOf(*value) : std::nullopt;
}

const Json* objectMember(const Json& object, const char* key)
{
    const Json* value = memberOf(object, key);
    return value && value->is_object() ? value : nullptr;
}

QString qtext(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// A stream that just stops leaves finished_ false, even if complete calls were already emitted, so
// the caller learns here that the reply was cut.
void AIOpsModelStreamParser::finish() const
{
    if (!finished_)
        throw LLMError::incomplete();
}

std::vector<AIOpsModelEvent> AIOpsModelStreamParser::consume(const LLMSSEEvent& event)
{
    // If a handler throws, events already gathered from this same server-sent event are lost with
    // this local list.
    std::vector<AIOpsModelEvent> out;
    if (finished_)
        return out;
    // Tested before the data is read, so an error event counts as a provider error even if its
    // data is not JSON.
    if (event.name == QLatin1String("error"))
        throw LLMError::providerError();
    // "[DONE]" is not JSON and has to be caught before the parse. The reply ends here and not at
    // finish_reason, because a usage chunk may still follow that.
    if (apiProtocol_ == LLMProtocol::chatCompletions && event.data == QLatin1String("[DONE]")) {
        if (!stop_)
            throw LLMError::incomplete();
        finished_ = true;
        // Sent even when no reasoning arrived, with an empty text.
        out.push_back(AIOpsModelEvent::wireState(AIJSONValue::object(
            {{QStringLiteral("reasoning_content"), AIJSONValue::string(qtext(reasoning_))}})));
        out.push_back(AIOpsModelEvent::finished(*stop_));
        return out;
    }
    // The limit counts UTF-8 bytes, not QString units: a Chinese character is one unit but usually
    // three bytes.
    const QByteArray data = event.data.toUtf8();
    if (data.size() > kMaximumEventDataBytes)
        invalidResponse();
    const Json object = parseBounded(data.constData(), data.constData() + data.size());
    if (!object.is_object())
        invalidResponse();
    const std::string* type = textMember(object, "type");
    // Catches errors that arrive under an ordinary event name.
    if (object.contains("error") || (type && *type == "error"))
        throw LLMError::providerError();
    switch (apiProtocol_) {
    case LLMProtocol::chatCompletions: consumeChatCompletions(object, out); break;
    case LLMProtocol::responses: consumeResponses(object, event.name, out); break;
    case LLMProtocol::anthropicMessages: consumeAnthropic(object, event.name, out); break;
    }
    return out;
}

// A null pointer means the fragment lacks that field. The work is done on a copy, so calls_
// changes only once the whole fragment has passed the checks.
void AIOpsModelStreamParser::mergeCall(std::int64_t index, const std::string* id, const std::string* name,
                                       const std::string* arguments)
{
    if (index < 0 || index > kMaximumCallIndex)
        throw LLMError::oversizedResponse();
    PendingCall call = calls_.contains(index) ? calls_.at(index) : PendingCall{};
    if (id && !id->empty()) {
        // Ids are not joined from pieces: the same id may be repeated, a different one for the
        // same index is refused.
        if (!call.id.empty() && call.id != *id)
            invalidResponse();
        if (id->size() > kMaximumCallIDBytes)
            invalidResponse();
        // emitted_ is keyed by id, so a second call with the same id would count as already handed
        // out and be dropped silently.
        for (const auto& [otherIndex, other] : calls_) {
            if (otherIndex != index && other.id == *id)
                invalidResponse();
        }
        call.id = *id;
    }
    if (name && !name->empty()) {
        // Names may come in pieces or be repeated whole: "read" then "_file" gives "read_file",
        // and a further "read_file" changes nothing.
        if (call.name != *name)
            call.name += *name;
        if (call.name.size() > kMaximumCallNameBytes)
            invalidResponse();
    }
    if (arguments) {
        call.arguments += *arguments;
        if (call.arguments.size() > kMaximumArgumentsBytes)
            throw LLMError::oversizedResponse();
    }
    calls_[index] = std::move(call);
}

// `arguments` is the provider's full text where the event carries one; null means the merged
// fragments are all there is.
void AIOpsModelStreamParser::completeCall(std::int64_t index, const std::string* arguments,
                                          std::vector<AIOpsModelEvent>& out)
{
    const auto found = calls_.find(index);
    if (found == calls_.end() || found->second.id.empty() || found->second.name.empty())
        invalidResponse();
    PendingCall& call = found->second;
    if (arguments) {
        // The full text must match the joined fragments byte for byte; if no fragment came, it is
        // taken as it stands.
        if (!call.arguments.empty() && call.arguments != *arguments)
            invalidResponse();
        call.arguments = *arguments;
    }
    if (call.arguments.size() > kMaximumArgumentsBytes)
        invalidResponse();
    // Parsed without exceptions so that malformed arguments end as invalidResponse like the other
    // faults here. Empty text fails too, so a call without arguments needs "{}". The parsed value
    // is only a check; the event carries the original text.
    const Json parsed = parseBounded(call.arguments.data(), call.arguments.data() + call.arguments.size(), false);
    if (parsed.is_discarded() || !parsed.is_object())
        invalidResponse();
    // A repeated completion is checked again but emits no second call.
    if (emitted_.contains(call.id))
        return;
    emitted_.insert(call.id);
    out.push_back(AIOpsModelEvent::toolCallReady(AIOpsToolCall{qtext(call.id), qtext(call.name),
                                                               QByteArray::fromStdString(call.arguments), call.extra}));
}

void AIOpsModelStreamParser::appendReasoning(const std::string& text)
{
    reasoning_ += text;
    if (reasoning_.size() > kMaximumReasoningBytes)
        throw LLMError::oversizedResponse();
}

// Input and output counts persist between events: if one event reports 100 input tokens and a
// later one only 50 output tokens, the later event carries both. The total is taken from the
// current event alone and is cleared when absent.
AIOpsModelEvent AIOpsModelStreamParser::parseUsage(const Json& usage, bool chatCompletions)
{
    const auto count = [&usage](const char* key) -> std::optional<std::int64_t> {
        const auto value = integerMember(usage, key);
        return value && *value >= 0 ? value : std::nullopt;
    };
    if (const auto input = count(chatCompletions ? "prompt_tokens" : "input_tokens"))
        usage_.inputTokens = input;
    if (const auto output = count(chatCompletions ? "completion_tokens" : "output_tokens"))
        usage_.outputTokens = output;
    usage_.totalTokens = integerMember(usage, "total_tokens");
    return AIOpsModelEvent::usage(usage_);
}

// A call whose id never arrived also counts as not emitted, since completeCall refuses an empty
// id. With no calls the result is true.
bool AIOpsModelStreamParser::allCallsEmitted() const
{
    for (const auto& [index, call] : calls_) {
        if (!emitted_.contains(call.id))
            return false;
    }
    return true;
}

void AIOpsModelStreamParser::consumeChatCompletions(const Json& object, std::vector<AIOpsModelEvent>& out)
{
    const Json* choices = memberOf(object, "choices");
    if (choices && choices->is_array()) {
        for (const Json& choice : *choices) {
            if (!choice.is_object())
                continue;
            // Only the first choice is followed; one without an index is taken as the first.
            if (const auto choiceIndex = integerMember(choice, "index"); choiceIndex && *choiceIndex != 0)
                continue;
            // Stands in for a missing delta or function, so a choice that has only a finish_reason
            // still gets through the code below.
            static const Json emptyObject = Json::object();
            const Json* deltaMember = objectMember(choice, "delta");
            const Json& delta = deltaMember ? *deltaMember : emptyObject;
            if (const std::string* content = textMember(delta, "content"); content && !content->empty())
                out.push_back(AIOpsModelEvent::textDelta(qtext(*content)));
            // Reasoning makes no event of its own; it is collected for the wire state sent at
            // "[DONE]".
            if (const std::string* reasoning = textMember(delta, "reasoning_content"))
                appendReasoning(*reasoning);
            if (const Json* toolCalls = memberOf(delta, "tool_calls"); toolCalls && toolCalls->is_array()) {
                for (const Json& element : *toolCalls) {
                    if (!element.is_object())
                        continue;
                    const auto index = integerMember(element, "index");
                    // The finish reason has already released the calls, so a later fragment would
                    // alter a call that was handed out.
                    if (!index || stop_)
                        invalidResponse();
                    const Json* functionMember = objectMember(element, "function");
                    const Json& function = functionMember ? *functionMember : emptyObject;
                    mergeCall(*index, textMember(element, "id"), textMember(function, "name"),
                              textMember(function, "arguments"));
                    // Must follow mergeCall, which has checked the index and created the entry.
                    // The limit applies to the re-serialized text, and a later value replaces an
                    // earlier one.
                    if (const Json* extra = memberOf(element, "extra_content")) {
                        const std::string serialized = extra->dump();
                        if (serialized.size() > kMaximumExtraContentBytes)
                            throw LLMError::oversizedResponse();
                        calls_[*index].extra = AIJSONValue::fromJson(Json::parse(serialized));
                    }
                }
            }
            if (const std::string* reason = textMember(choice, "finish_reason")) {
                if (stop_)
                    invalidResponse();
                // The reason has to agree with what was gathered: "tool_calls" without a call, or
                // "stop" with one, ends as incomplete. Calls are completed here in ascending index
                // order, as this dialect has no end event for a single call.
                if (*reason == "tool_calls" && !calls_.empty()) {
                    std::vector<std::int64_t> indexes;
                    for (const auto& entry : calls_)
                        indexes.push_back(entry.first);
                    for (const auto index : indexes)
                        completeCall(index, nullptr, out);
                    stop_ = AIOpsFinishReason::tools;
                } else if (*reason == "stop" && calls_.empty()) {
                    stop_ = AIOpsFinishReason::stop;
                } else if (*reason == "length") {
                    // Gathered calls are not emitted, as their arguments may be cut short.
                    stop_ = AIOpsFinishReason::length;
                } else {
                    throw LLMError::incomplete();
                }
            }
        }
    }
    // Read outside the choices loop, so a chunk with an empty choices list still reports usage.
    if (const Json* usage = objectMember(object, "usage"))
        out.push_back(parseUsage(*usage, true));
}

void AIOpsModelStreamParser::consumeResponses(const Json& object, const QString& name, std::vector<AIOpsModelEvent>& out)
{
    const std::string* typeMember = textMember(object, "type");
    // The type in the data wins; the event name is used only when the data has none. Types not
    // handled below yield nothing.
    const std::string type = typeMember ? *typeMember : name.toStdString();

    if (type == "response.output_text.delta" || type == "response.refusal.delta") {
        if (const std::string* delta = textMember(object, "delta"))
            out.push_back(AIOpsModelEvent::textDelta(qtext(*delta)));
    } else if (type == "response.output_item.added") {
        const Json* item = objectMember(object, "item");
        const auto index = integerMember(object, "output_index");
        if (!item || !index)
            invalidResponse();
        const std::string* itemType = textMember(*item, "type");
        // The index is the item's place among all output items, so calls may start above 0 and
        // have gaps.
        if (itemType && *itemType == "function_call")
            mergeCall(*index, textMember(*item, "call_id"), textMember(*item, "name"), textMember(*item, "arguments"));
    } else if (type == "response.function_call_arguments.delta") {
        const auto index = integerMember(object, "output_index");
        const std::string* delta = textMember(object, "delta");
        // Without the check for a known call, mergeCall would create one that has no id or name.
        if (!index || !calls_.contains(*index) || !delta)
            invalidResponse();
        mergeCall(*index, nullptr, nullptr, delta);
    } else if (type == "response.function_call_arguments.done") {
        const auto index = integerMember(object, "output_index");
        if (!index)
            invalidResponse();
        completeCall(*index, textMember(object, "arguments"), out);
    } else if (type == "response.completed") {
        const Json* response = objectMember(object, "response");
        const std::string* status = response ? textMember(*response, "status") : nullptr;
        if (!status || *status != "completed")
            throw LLMError::incomplete();
        // Each call needs its own "done" event before this point; an opened call that never got
        // one makes the reply incomplete.
        if (!allCallsEmitted())
            throw LLMError::incomplete();
        // `response` cannot be null here, because a status was read from it.
        if (const Json* usage = objectMember(*response, "usage"))
            out.push_back(parseUsage(*usage, false));
        const Json* output = memberOf(*response, "output");
        const AIJSONValue items = AIJSONValue::fromJson(Json::parse(output ? output->dump() : std::string("[]")));
        out.push_back(AIOpsModelEvent::wireState(AIJSONValue::object({{QStringLiteral("output"), items}})));
        finished_ = true;
        // No separate reason is read for a completed reply, so it follows from whether any call
        // was gathered.
        out.push_back(AIOpsModelEvent::finished(calls_.empty() ? AIOpsFinishReason::stop : AIOpsFinishReason::tools));
    } else if (type == "response.incomplete") {
        const Json* response = objectMember(object, "response");
        const Json* details = response ? objectMember(*response, "incomplete_details") : nullptr;
        const std::string* reason = details ? textMember(*details, "reason") : nullptr;
        if (!reason || *reason != "max_output_tokens")
            throw LLMError::incomplete();
        finished_ = true;
        out.push_back(AIOpsModelEvent::finished(AIOpsFinishReason::length));
    } else if (type == "response.failed") {
        throw LLMError::providerError();
    }
}

void AIOpsModelStreamParser::consumeAnthropic(const Json& object, const QString& name, std::vector<AIOpsModelEvent>& out)
{
    const std::string* typeMember = textMember(object, "type");
    const std::string type = typeMember ? *typeMember : name.toStdString();

    if (type == "message_start") {
        const Json* message = objectMember(object, "message");
        if (const Json* usage = message ? objectMember(*message, "usage") : nullptr)
            out.push_back(parseUsage(*usage, false));
    } else if (type == "content_block_start") {
        const auto index = integerMember(object, "index");
        const Json* block = objectMember(object, "content_block");
        if (!index || !block || blocks_.contains(*index))
            invalidResponse();
        // The block is kept whole, including fields not read here, because it goes back to the
        // model in the wire state; later deltas extend this copy.
        blocks_[*index] = Json::parse(block->dump());
        const std::string* blockType = textMember(*block, "type");
        if (blockType && *blockType == "tool_use") {
            mergeCall(*index, textMember(*block, "id"), textMember(*block, "name"), nullptr);
        } else if (const std::string* text = textMember(*block, "text"); text && !text->empty()) {
            out.push_back(AIOpsModelEvent::textDelta(qtext(*text)));
        }
    } else if (type == "content_block_delta") {
        const auto index = integerMember(object, "index");
        const Json* delta = objectMember(object, "delta");
        if (!index || !delta || !blocks_.contains(*index) || !blocks_.at(*index).is_object())
            invalidResponse();
        const std::string* deltaType = textMember(*delta, "type");
        if (!deltaType)
            return;
        Json& block = blocks_.at(*index);
        // The stored block grows to the full text, while the event sent out carries only the
        // fragment.
        const auto appendToBlock = [&block](const char* key, const std::string& text) {
            const std::string* current = textMember(block, key);
            block[key] = (current ? *current : std::string()) + text;
        };
        if (*deltaType == "input_json_delta") {
            mergeCall(*index, nullptr, nullptr, textMember(*delta, "partial_json"));
        } else if (*deltaType == "text_delta") {
            const std::string* text = textMember(*delta, "text");
            const std::string fragment = text ? *text : std::string();
            appendToBlock("text", fragment);
            out.push_back(AIOpsModelEvent::textDelta(qtext(fragment)));
        } else if (*deltaType == "thinking_delta" || *deltaType == "signature_delta") {
            // In this dialect reasoning_ serves only to enforce the size limit, signatures
            // included; the text that goes back to the model is the one in the block.
            const char* key = *deltaType == "thinking_delta" ? "thinking" : "signature";
            const std::string* value = textMember(*delta, key);
            const std::string fragment = value ? *value : std::string();
            appendReasoning(fragment);
            appendToBlock(key, fragment);
        }
    } else if (type == "content_block_stop") {
        const auto index = integerMember(object, "index");
        if (!index)
            invalidResponse();
        const auto found = calls_.find(*index);
        // Text and thinking blocks have no pending call and need nothing more.
        if (found == calls_.end())
            return;
        // A tool called without parameters may send no argument text, and completeCall would
        // refuse an empty one.
        if (found->second.arguments.empty())
            found->second.arguments = "{}";
        completeCall(*index, nullptr, out);
        // Runs after completeCall, which has shown that the text is a JSON object within the depth
        // limit. The block opened without the streamed arguments, so they are put in now.
        const auto block = blocks_.find(*index);
        if (block != blocks_.end() && block->second.is_object())
            block->second["input"] = Json::parse(calls_.at(*index).arguments);
    } else if (type == "message_delta") {
        const Json* delta = objectMember(object, "delta");
        if (const std::string* reason = delta ? textMember(*delta, "stop_reason") : nullptr) {
            // Calls were emitted at their content_block_stop, so one still open here makes the
            // reply incomplete.
            if (*reason == "tool_use" && !calls_.empty() && allCallsEmitted())
                stop_ = AIOpsFinishReason::tools;
            else if ((*reason == "end_turn" || *reason == "stop_sequence") && calls_.empty())
                stop_ = AIOpsFinishReason::stop;
            else if (*reason == "max_tokens")
                stop_ = AIOpsFinishReason::length;
            else
                throw LLMError::incomplete();
        }
        if (const Json* usage = objectMember(object, "usage"))
            out.push_back(parseUsage(*usage, false));
    } else if (type == "message_stop") {
        if (!stop_)
            throw LLMError::incomplete();
        finished_ = true;
        AIJSONValue::Array content;
        // The map iterates by ascending index, which puts the blocks in message order.
        for (const auto& [index, block] : blocks_)
            content.push_back(AIJSONValue::fromJson(block));
        out.push_back(AIOpsModelEvent::wireState(AIJSONValue::object({{QStringLiteral("content"), AIJSONValue::array(std::move(content))}})));
        out.push_back(AIOpsModelEvent::finished(*stop_));
    }
}

} // namespace tw
