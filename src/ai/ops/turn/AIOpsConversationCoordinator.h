#pragma once

// Runs one model turn of the assistant: from a frozen snapshot, within its
// deadline and fixed budgets, it answers capability questions locally, plans
// the first device read, streams the model's rounds, hands each tool call to
// the tool executor (at most three at a time, twelve a turn) and feeds the
// results back until the model stops or a budget ends the turn.
//
// Each turn is one owned asynchronous job on the main thread, cancellable at
// every wait (model stream, tool calls, sleeps); a watchdog on the monotonic
// clock stops it at its deadline. The caller only receives events: the
// stream returned by run(). The heavy work of a turn runs on worker
// threads (runWorkerJob: one posted call resumes the turn, and what a job
// held is freed on the main thread): the turn's preparation (tools,
// instructions, the local capability answer, the first request's size),
// redacting the reply's text as shown and as sent back (a short text,
// 1024 UTF-16 code units in all, is redacted on the main thread, where it
// costs less than the hop), fitting tool
// results (redaction, shrinking, encoding, their size in the next request),
// and, in the model client, encoding the request body and decoding and
// parsing the reply. The main thread resumes the turn once per worker job or
// model event, dispatches the calls and keeps the bookkeeping. A delta that
// is due while more of the reply is already decoded waits for it, so a
// reply that arrives at once is redacted in one job.
//
// The stream holds at most 512 undelivered events; a consumer that falls
// that far behind fails the turn (backpressure). Releasing the stream, or a
// new run() with the same turn id, cancels the turn; a turn cancelled before
// its deadline reports no outcome.

#include "ai/gateway/AIOpsToolExecuting.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsTurnValues.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Completion.h"

#include <QCoroTask>
#include <QUuid>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

namespace detail {
struct AIOpsTurnChannel;
struct AIOpsTurnControl;
} // namespace detail

// The events of one turn, pulled one at a time. next() gives none after the
// stream finished, and throws the turn's failure once at its end.
class AIOpsTurnEventStream {
public:
    static constexpr std::size_t bufferLimit = 512;

    AIOpsTurnEventStream() = default;
    explicit AIOpsTurnEventStream(std::shared_ptr<detail::AIOpsTurnChannel> channel);
    AIOpsTurnEventStream(AIOpsTurnEventStream&&) noexcept = default;
    AIOpsTurnEventStream& operator=(AIOpsTurnEventStream&& other) noexcept;
    AIOpsTurnEventStream(const AIOpsTurnEventStream&) = delete;
    AIOpsTurnEventStream& operator=(const AIOpsTurnEventStream&) = delete;
    // Terminates the stream: the turn is cancelled.
    ~AIOpsTurnEventStream();

    QCoro::Task<std::optional<AIOpsConversationEvent>> next();
    // Stops iterating: cancels the turn and its watchdog.
    void terminate();

private:
    std::shared_ptr<detail::AIOpsTurnChannel> channel_;
};

class AIOpsConversationCoordinator {
public:
    static constexpr int maximumFollowUpRounds = 7;
    static constexpr int maximumCallsPerTurn = 12;
    static constexpr int batchSize = 3;
    static constexpr qint64 maximumArgumentBytes = 4096;
    static constexpr qint64 maximumReplyBytes = 524288;
    static constexpr qint64 resultBudget = 32768;
    static constexpr qint64 turnResultBudget = 131072;
    static constexpr qint64 contextBudget = 196608;
    static constexpr std::chrono::milliseconds deliveryInterval{50};

    // The grant store outlives the coordinator.
    explicit AIOpsConversationCoordinator(AIReadGrantStore& grants);
    ~AIOpsConversationCoordinator();
    AIOpsConversationCoordinator(const AIOpsConversationCoordinator&) = delete;
    AIOpsConversationCoordinator& operator=(const AIOpsConversationCoordinator&) = delete;

    // Starts the turn and returns its events; the turn keeps the model
    // service and the executor. Without an executor every tool call yields
    // the failure result. Main thread; never fails.
    AIOpsTurnEventStream run(AIOpsTurnSnapshot snapshot, std::shared_ptr<AIOpsModelServing> model,
                             std::shared_ptr<AIOpsToolExecuting> executor);

    // The running turns.
    std::size_t runningTurnCount() const { return tasks_.size(); }
    bool isRunning(const QUuid& turnID) const { return tasks_.contains(turnID); }

    // The request size a context budget measures: instructions, message
    // texts, call arguments and each message's continuation as JSON ("null"
    // when absent).
    static qint64 requestSizeEstimate(const AIOpsModelRequest& request);

private:
    friend struct AIOpsTurnRunner;
    void finished(const QUuid& turnID, const std::shared_ptr<detail::AIOpsTurnControl>& control);

    AIReadGrantStore& grants_;
    std::map<QUuid, std::shared_ptr<detail::AIOpsTurnControl>> tasks_;
    std::shared_ptr<bool> alive_;
};

} // namespace tw
