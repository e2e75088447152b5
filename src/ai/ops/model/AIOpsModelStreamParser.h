#pragma once

// Turns the server-sent events of one streamed tool-calling reply into
// provider-neutral events: text deltas, complete tool calls (assembled from
// fragments keyed by the provider's index, each handed out once), usage, the
// wire state the next request repeats, and the finish reason, always last.
// One parser per reply and interface style; it decides whether the reply
// ended properly.
//
// Limits: call index 0 to 11; call id 256 bytes and name 80 bytes
// (invalidResponse); arguments 256 KiB (oversizedResponse while
// assembling, invalidResponse for a complete text handed over: the turn
// refuses a call over its own 4096 bytes, and measures a command that is
// too long so that the refusal can say by how much); one call's
// "extra_content" 16 KiB and reasoning 512 KiB (oversizedResponse); event data
// 1 MiB and JSON (event data or arguments) nested past 512 levels
// (invalidResponse). Data that is not JSON throws the JSON reader's
// error, which the reader reports as a network failure.

#include "ai/llm/LLMProvider.h"
#include "ai/llm/LLMSSEDecoder.h"
#include "ai/llm/LLMUsage.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "foundation/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

class AIOpsModelStreamParser {
public:
    static constexpr int kMaximumCallIndex = 11;
    static constexpr std::size_t kMaximumCallIDBytes = 256;
    static constexpr std::size_t kMaximumCallNameBytes = 80;
    static constexpr std::size_t kMaximumArgumentsBytes = 262144;
    static constexpr std::size_t kMaximumExtraContentBytes = 16384;
    static constexpr std::size_t kMaximumReasoningBytes = 524288;
    static constexpr qsizetype kMaximumEventDataBytes = 1048576;

    explicit AIOpsModelStreamParser(LLMProtocol apiProtocol) : apiProtocol_(apiProtocol) {}

    // The model events of one server-sent event, in order (often none);
    // nothing once the reply has finished. Throws LLMError or the JSON
    // reader's error; the parser is not used after a throw.
    std::vector<AIOpsModelEvent> consume(const LLMSSEEvent& event);

    // The reply has ended properly.
    bool finished() const { return finished_; }
    // The end-of-input check: LLMError::incomplete unless finished.
    void finish() const;

    LLMProtocol apiProtocol() const { return apiProtocol_; }

private:
    struct PendingCall {
        std::string id;
        std::string name;
        std::string arguments;
        std::optional<AIJSONValue> extra;
    };

    void consumeChatCompletions(const Json& object, std::vector<AIOpsModelEvent>& out);
    void consumeResponses(const Json& object, const QString& name, std::vector<AIOpsModelEvent>& out);
    void consumeAnthropic(const Json& object, const QString& name, std::vector<AIOpsModelEvent>& out);
    void mergeCall(std::int64_t index, const std::string* id, const std::string* name, const std::string* arguments);
    void completeCall(std::int64_t index, const std::string* arguments, std::vector<AIOpsModelEvent>& out);
    void appendReasoning(const std::string& text);
    AIOpsModelEvent parseUsage(const Json& usage, bool chatCompletions);
    bool allCallsEmitted() const;

    LLMProtocol apiProtocol_;
    bool finished_ = false;
    std::optional<AIOpsFinishReason> stop_;
    std::map<std::int64_t, PendingCall> calls_;
    std::set<std::string> emitted_;
    std::string reasoning_;
    std::map<std::int64_t, Json> blocks_;
    LLMUsage usage_;
};

} // namespace tw
