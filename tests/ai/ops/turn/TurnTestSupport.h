#pragma once

// A scripted model service and tool executor for the turn coordinator's
// tests: each streamed request plays the next round of events (the last
// round again when they run out), optionally stalling; the executor answers
// each call by a rule and records what it was given.

#include "ai/gateway/AIOpsToolExecuting.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/CatalogTestSupport.h"
#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"

#include <functional>
#include <memory>
#include <vector>

namespace tw::test {

struct ScriptedRound {
    std::vector<AIOpsModelEvent> events;
    // Waits this long before the first event (a stalled provider).
    std::chrono::milliseconds stall{0};
};

class ScriptedModel final : public AIOpsModelServing {
public:
    std::vector<ScriptedRound> rounds;
    std::vector<AIOpsModelRequest> requests;

    AIOpsModelEventStream stream(const AIOpsModelRequest& request, const QString&) override
    {
        requests.push_back(request);
        const std::size_t index = std::min(requests.size() - 1, rounds.size() - 1);
        auto state = std::make_shared<std::pair<ScriptedRound, std::size_t>>(rounds[index], 0);
        return AIOpsModelEventStream::fromSource(
            [state](std::stop_token stop) -> QCoro::Task<std::optional<AIOpsModelEvent>> {
                if (state->second == 0 && state->first.stall.count() > 0)
                    co_await sleepUnlessStopped(state->first.stall, stop);
                throwIfCancelled(stop);
                if (state->second >= state->first.events.size())
                    co_return std::nullopt;
                co_return state->first.events[state->second++];
            });
    }
};

inline AIOpsModelEvent textEvent(const QString& text)
{
    return AIOpsModelEvent::textDelta(text);
}
inline AIOpsModelEvent callEvent(const QString& id, const QString& name, const QByteArray& arguments)
{
    return AIOpsModelEvent::toolCallReady(AIOpsToolCall{id, name, arguments, std::nullopt});
}
inline AIOpsModelEvent finishEvent(AIOpsFinishReason reason)
{
    return AIOpsModelEvent::finished(reason);
}
inline ScriptedRound stopRound(const QString& text)
{
    return {{textEvent(text), finishEvent(AIOpsFinishReason::stop)}, {}};
}

class ScriptedExecutor final : public AIOpsToolExecuting {
public:
    // The result of a call; may throw. `delay` lets some calls finish later.
    std::function<AIOpsToolResult(const AIOpsToolCall&)> answer;
    std::function<std::chrono::milliseconds(const AIOpsToolCall&)> delay;
    std::vector<AIOpsToolCall> calls;

    QCoro::Task<AIOpsToolResult> execute(AIOpsToolCall call, AIOpsToolContext, std::stop_token stop) override
    {
        calls.push_back(call);
        if (delay)
            co_await sleepUnlessStopped(delay(call), stop);
        throwIfCancelled(stop);
        co_return answer(call);
    }
};

// An observed live reading of `device`, with `bytes` of payload text.
inline AIOpsToolResult liveResult(const QString& callID, const AIAssetID& device, qsizetype bytes = 10,
                                  AIReadSource source = AIReadSource::ssh,
                                  AIReadCollection collection = AIReadCollection::observed)
{
    AIDeviceReadResult result;
    result.assetID = device;
    result.source = source;
    result.sampledAt = Date::now();
    result.collection = collection;
    // Words, so that no redaction rule takes the text for a token.
    result.payload = AIJSONValue::string(QStringLiteral("ok ").repeated(bytes / 3 + 1).left(bytes));
    return AIOpsToolResult{callID, result, device};
}

// Every event until the stream ends, and the failure it ended with.
struct Drained {
    std::vector<AIOpsConversationEvent> events;
    std::exception_ptr failure;

    std::vector<AIOpsConversationEvent::Kind> kinds() const
    {
        std::vector<AIOpsConversationEvent::Kind> out;
        for (const auto& e : events)
            out.push_back(e.kind());
        return out;
    }
    const AIOpsTurnOutcome* finalOutcome() const
    {
        for (const auto& e : events)
            if (e.kind() == AIOpsConversationEvent::Kind::turnFinished)
                return e.outcome();
        return nullptr;
    }
};

inline QCoro::Task<Drained> drainTask(AIOpsTurnEventStream& stream)
{
    Drained drained;
    try {
        while (auto event = co_await stream.next())
            drained.events.push_back(std::move(*event));
    } catch (...) {
        drained.failure = std::current_exception();
    }
    co_return drained;
}

inline Drained drain(AIOpsTurnEventStream& stream)
{
    return waitFor(drainTask(stream));
}

} // namespace tw::test
