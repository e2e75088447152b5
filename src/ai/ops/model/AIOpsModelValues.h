#pragma once

// The provider-neutral values of the assistant's tool-calling model client:
// the tools offered to a model, the calls it makes, the conversation as sent,
// one request, the events of a streamed reply and how the reply ended; the
// two error sets about a model that does not use the tool protocol as told;
// and the filter that keeps raw tool-protocol markup out of reply text.
//
// Provider state that goes back to the model with a later request:
// - Chat-Completions style: the reply's wireState is {"reasoning_content":
//   text}, sent as the assistant message's "reasoning_content"; a call's
//   continuation is its "extra_content", sent back with the call.
// - Responses style: wireState {"output": [items]}; the items are sent as
//   input items in place of the assistant message's text and calls.
// - Anthropic-Messages style: wireState {"content": [blocks]}; the blocks are
//   sent as the assistant message's content in place of its text and calls.

#include "ai/llm/LLMUsage.h"
#include "ai/models/AIModelConfiguration.h"
#include "foundation/AIJSONValue.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tw {

// One tool offered to the model: its wire name, its description and the JSON
// schema of its arguments (an object).
struct AIOpsToolSchema {
    QString name;
    QString description;
    AIJSONValue parameters;

    friend bool operator==(const AIOpsToolSchema&, const AIOpsToolSchema&) = default;
};

// The tools of one request: an immutable list that every copy of the request
// shares, so that handing a request on (to a model stream, to the worker
// that builds its body) copies no schema. Assigning a list replaces the
// shared one; nothing changes a list once it is made.
class AIOpsToolList {
public:
    AIOpsToolList() = default;
    AIOpsToolList(std::vector<AIOpsToolSchema> tools)
        : tools_(tools.empty() ? nullptr : std::make_shared<const std::vector<AIOpsToolSchema>>(std::move(tools)))
    {
    }
    AIOpsToolList(std::initializer_list<AIOpsToolSchema> tools) : AIOpsToolList(std::vector<AIOpsToolSchema>(tools)) {}

    const std::vector<AIOpsToolSchema>& items() const { return tools_ ? *tools_ : empty_; }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const AIOpsToolSchema& operator[](std::size_t index) const { return items()[index]; }
    std::vector<AIOpsToolSchema>::const_iterator begin() const { return items().begin(); }
    std::vector<AIOpsToolSchema>::const_iterator end() const { return items().end(); }
    void clear() { tools_.reset(); }

    friend bool operator==(const AIOpsToolList& a, const AIOpsToolList& b)
    {
        return a.tools_ == b.tools_ || a.items() == b.items();
    }

private:
    static inline const std::vector<AIOpsToolSchema> empty_{};
    std::shared_ptr<const std::vector<AIOpsToolSchema>> tools_;
};

// One complete tool call of the model. `arguments` holds the UTF-8 JSON text
// of the arguments as assembled from the stream; `continuation` is provider
// data that must travel back with the call.
struct AIOpsToolCall {
    QString id;
    QString name;
    QByteArray arguments;
    std::optional<AIJSONValue> continuation;

    friend bool operator==(const AIOpsToolCall&, const AIOpsToolCall&) = default;
};

// One message of the conversation as sent to the model. An assistant message
// carries the calls of its reply and the reply's wireState as continuation;
// a tool message carries the result text and the id of the call it answers.
struct AIWireMessage {
    enum class Role { user, assistant, tool };

    Role role = Role::user;
    QString text;
    std::vector<AIOpsToolCall> calls;
    std::optional<QString> callID;
    std::optional<AIJSONValue> continuation;

    friend bool operator==(const AIWireMessage&, const AIWireMessage&) = default;
};

// "user", "assistant", "tool"; any other text is no role.
QString rawValue(AIWireMessage::Role role);
std::optional<AIWireMessage::Role> wireRoleFromRawValue(QStringView raw);

// How a reply ended: complete, stopped for its tool calls, or cut at the
// output limit.
enum class AIOpsFinishReason { stop, tools, length };

// "stop", "tools", "length"; any other text is no reason.
QString rawValue(AIOpsFinishReason reason);
std::optional<AIOpsFinishReason> finishReasonFromRawValue(QStringView raw);

// One request to the model. The client accepts at most 20 tools and an output
// limit of 1 to 8,192 tokens (1 to 393,216 for the provider "deepseek").
struct AIOpsModelRequest {
    AIModelConfiguration profile;
    QString instructions;
    std::vector<AIWireMessage> messages;
    AIOpsToolList tools;
    int maximumOutputTokens = 0;
    // The tool the model must call in this reply.
    std::optional<QString> requiredTool;
    // The request tests whether the profile supports tool calls.
    bool isCapabilityProbe = false;
};

// One event of a streamed reply. `finished` is always the last one.
class AIOpsModelEvent {
public:
    struct TextDelta {
        QString text;
        friend bool operator==(const TextDelta&, const TextDelta&) = default;
    };
    struct ToolCallReady {
        AIOpsToolCall call;
        friend bool operator==(const ToolCallReady&, const ToolCallReady&) = default;
    };
    struct Usage {
        LLMUsage usage;
        friend bool operator==(const Usage&, const Usage&) = default;
    };
    struct WireState {
        AIJSONValue state;
        friend bool operator==(const WireState&, const WireState&) = default;
    };
    struct Finished {
        AIOpsFinishReason reason;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    using Value = std::variant<TextDelta, ToolCallReady, Usage, WireState, Finished>;

    static AIOpsModelEvent textDelta(QString text) { return AIOpsModelEvent(TextDelta{std::move(text)}); }
    static AIOpsModelEvent toolCallReady(AIOpsToolCall call) { return AIOpsModelEvent(ToolCallReady{std::move(call)}); }
    static AIOpsModelEvent usage(LLMUsage usage) { return AIOpsModelEvent(Usage{usage}); }
    static AIOpsModelEvent wireState(AIJSONValue state) { return AIOpsModelEvent(WireState{std::move(state)}); }
    static AIOpsModelEvent finished(AIOpsFinishReason reason) { return AIOpsModelEvent(Finished{reason}); }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const
    {
        return std::get_if<Case>(&value_);
    }

    friend bool operator==(const AIOpsModelEvent&, const AIOpsModelEvent&) = default;

private:
    explicit AIOpsModelEvent(Value value) : value_(std::move(value)) {}

    Value value_;
};

// The model did not use the tool protocol as required.
class AIOpsToolConnectionError : public Error {
public:
    enum class Kind { protocolMarkup, liveReadRequired };

    explicit AIOpsToolConnectionError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    QString userMessage() const override;

    friend bool operator==(const AIOpsToolConnectionError& a, const AIOpsToolConnectionError& b)
    {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// The model reached the reply's output token limit.
class AIOpsResponseLimitError : public Error {
public:
    enum class Kind { outputTokens };

    explicit AIOpsResponseLimitError(Kind kind = Kind::outputTokens) : kind_(kind) {}
    Kind kind() const { return kind_; }
    QString userMessage() const override;

    friend bool operator==(const AIOpsResponseLimitError& a, const AIOpsResponseLimitError& b)
    {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// Tool-protocol markup that some models write into their reply text instead
// of making a structured call.
namespace AIModelProtocolText {

// "<｜DSML｜" (fullwidth bars) and "<|DSML|", in this order.
const std::vector<QString>& markers();

struct Stripped {
    QString text;
    bool foundMarker = false;
};

// The text before the earliest marker (and true) when one is present, the
// markers matched without regard to case. While
// the text is still growing (`isComplete` false), a tail that could be the
// beginning of a marker is held back.
Stripped strippingToolMarkup(const QString& text, bool isComplete);

} // namespace AIModelProtocolText

} // namespace tw
