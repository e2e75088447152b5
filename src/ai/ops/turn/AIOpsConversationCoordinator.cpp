#include "ai/ops/turn/AIOpsConversationCoordinator.h"

#include "ai/actions/AIActionProposalInput.h"
#include "ai/gateway/AIOpsToolErrorCode.h"
#include "ai/llm/LLMError.h"
#include "ai/ops/model/AIOpsToolCallChecks.h"
#include "ai/ops/turn/AIOpsTurnPlanning.h"
#include "ai/ops/turn/AIOpsTurnTools.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Async.h"
#include "foundation/Json.h"
#include "foundation/StoppableSleep.h"
#include "foundation/WorkerJob.h"

#include <QCoreApplication>
#include <QThread>

#include <set>

namespace tw {

namespace detail {

struct AIOpsTurnChannel {
    std::deque<AIOpsConversationEvent> buffer;
    bool finished = false;
    bool terminated = false;
    std::exception_ptr failure;
    std::shared_ptr<Completion<void>> signal;
    std::function<void()> onTerminate;

    // False when the buffer is full; an event after the end or after the
    // consumer left is lost.
    bool offer(AIOpsConversationEvent event)
    {
        if (finished || terminated)
            return true;
        if (buffer.size() >= AIOpsTurnEventStream::bufferLimit)
            return false;
        buffer.push_back(std::move(event));
        wake();
        return true;
    }
    void finish(std::exception_ptr error)
    {
        if (finished)
            return;
        finished = true;
        failure = std::move(error);
        wake();
        end();
    }
    void terminate()
    {
        if (terminated)
            return;
        terminated = true;
        buffer.clear();
        wake();
        end();
    }
    void wake()
    {
        if (auto waiting = std::exchange(signal, {}))
            waiting->finish();
    }
    void end()
    {
        if (auto handler = std::exchange(onTerminate, {}))
            handler();
    }
};

struct AIOpsTurnControl {
    std::stop_source turn;
    std::stop_source watchdog;
};

} // namespace detail

using detail::AIOpsTurnChannel;
using detail::AIOpsTurnControl;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The event stream

AIOpsTurnEventStream::AIOpsTurnEventStream(std::shared_ptr<AIOpsTurnChannel> channel) : channel_(std::move(channel))
{
}

AIOpsTurnEventStream& AIOpsTurnEventStream::operator=(AIOpsTurnEventStream&& other) noexcept
{
    if (this != &other) {
        terminate();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

AIOpsTurnEventStream::~AIOpsTurnEventStream()
{
    terminate();
}

void AIOpsTurnEventStream::terminate()
{
    if (auto channel = std::exchange(channel_, {}))
        channel->terminate();
}

QCoro::Task<std::optional<AIOpsConversationEvent>> AIOpsTurnEventStream::next()
{
    const std::shared_ptr<AIOpsTurnChannel> channel = channel_;
    if (!channel)
        co_return std::nullopt;
    for (;;) {
        if (!channel->buffer.empty()) {
            AIOpsConversationEvent event = std::move(channel->buffer.front());
            channel->buffer.pop_front();
            co_return event;
        }
        if (channel->finished) {
            if (auto failure = std::exchange(channel->failure, {}))
                std::rethrow_exception(failure);
            co_return std::nullopt;
        }
        if (channel->terminated)
            co_return std::nullopt;
        channel->signal = Completion<void>::make();
        const std::shared_ptr<Completion<void>> signal = channel->signal;
        Completion<void>::Awaiter waiting{signal};
        co_await waiting;
    }
}

// ---------------------------------------------------------------------------
// The turn

namespace {

QString reasonText(const char* text)
{
    return QString::fromLatin1(text);
}

bool isObserved(AIReadCollection collection)
{
    return collection == AIReadCollection::observed || collection == AIReadCollection::stale;
}

// What one message adds to the request size the context budget measures:
// its text, its calls' arguments and its continuation as JSON ("null" when
// absent).
qint64 continuationSizeEstimate(const std::optional<AIJSONValue>& continuation)
{
    if (!continuation)
        return 4;
    try {
        return continuation->serialized().size();
    } catch (...) {
        return 0;
    }
}

qint64 messageSizeEstimate(const AIWireMessage& message)
{
    qint64 size = message.text.toUtf8().size();
    for (const AIOpsToolCall& call : message.calls)
        size += call.arguments.size();
    return size + continuationSizeEstimate(message.continuation);
}

// Whether a value's member names, strings and scalars take at most `room`
// UTF-16 code units in all (each member, item and scalar counted as one
// more); stops as soon as they take more. `room` is what is left.
bool fitsIn(const AIJSONValue& value, qsizetype& room)
{
    switch (value.kind()) {
    case AIJSONValue::Kind::object:
        for (const auto& [name, member] : *value.asObject()) {
            room -= name.size() + 1;
            if (room < 0 || !fitsIn(member, room))
                return false;
        }
        return true;
    case AIJSONValue::Kind::array:
        for (const AIJSONValue& item : *value.asArray()) {
            room -= 1;
            if (room < 0 || !fitsIn(item, room))
                return false;
        }
        return true;
    case AIJSONValue::Kind::string: room -= value.asString()->size(); return room >= 0;
    case AIJSONValue::Kind::number:
    case AIJSONValue::Kind::boolean:
    case AIJSONValue::Kind::null: room -= 1; return room >= 0;
    }
    return false;
}

// A result as the model sees it, with its size; fitted on a worker.
struct Bounded {
    AIOpsToolResult result;
    qint64 size = 0;
    // The tool message the result becomes, and what it adds to the request
    // size.
    AIWireMessage message;
    qint64 messageSize = 0;
};

// A call that could not be carried out: the fixed code of its cause (a
// target outside the grant, a revoked grant, a lost connection...), never
// its message; a failure without a known cause is "read_failed". A refused
// command text also says which character and where.
AIOpsToolResult failureResult(const AIOpsToolCall& call, const std::exception_ptr& failure)
{
    const AIOpsToolErrorCode mapped = errorCode(failure);
    AIDeviceReadResult result;
    result.source = AIReadSource::local;
    result.sampledAt = Date::now();
    result.collection = mapped.collection;
    result.payload = toolErrorPayload(failure);
    return AIOpsToolResult{call.id, std::move(result), std::nullopt};
}

enum class LoopEnd { normal, budget };

bool isCommandTool(const QString& name)
{
    return name == QLatin1String("propose_ssh_command") || name == QLatin1String("ssh_exec");
}

// Why a command call's oversized arguments are refused: a command longer
// than the card takes, by its length, else the call's plain refusal.
std::exception_ptr oversizedCommandRefusal(const QByteArray& arguments)
{
    try {
        (void)AIActionProposalInput::fromCommandArguments(arguments);
    } catch (...) {
        return std::current_exception();
    }
    return std::make_exception_ptr(AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection));
}

} // namespace

struct AIOpsTurnRunner {
    AIOpsConversationCoordinator* coordinator = nullptr;
    std::weak_ptr<bool> coordinatorAlive;
    std::shared_ptr<AIOpsTurnControl> control;
    std::shared_ptr<AIOpsTurnChannel> channel;
    std::shared_ptr<AIOpsModelServing> model;
    std::shared_ptr<AIOpsToolExecuting> executor;
    AIReadGrantStore* grants = nullptr;
    AIOpsTurnSnapshot snapshot;
    // The frozen profile's fingerprint, checked against the grant at every
    // step of the turn (from the preparation on).
    QString fingerprint;
    Clock::time_point deadline;
    std::stop_token stop;

    // Turn state.
    AIOpsModelRequest request;
    AIDataRedactor redactor;
    std::set<AIAssetID> grantDevices;
    std::set<AIAssetID> checkedDevices;
    std::set<AIAssetID> failedDevices;
    qint64 checkedCount = 0;
    qint64 failedCount = 0;
    qint64 unreadCount = 0;
    bool liveReadExpected = false;

    // Round state.
    QString earlierText;
    QString roundText;
    QString visibleText;
    QString deliveredText;
    std::optional<Clock::time_point> lastDelivery;
    std::vector<AIOpsToolCall> roundCalls;
    std::map<QString, AIOpsToolCall> turnCalls;
    // Command calls refused as they arrived (arguments over their limit):
    // each is answered with its refusal and runs nothing.
    std::map<QString, std::exception_ptr> refusedCalls;
    std::map<QString, AIOpsToolResult> results;
    // The tool message of each stored result (what appendModelMessages
    // makes of it, encoded on the worker that fitted it) and its size.
    std::map<QString, AIWireMessage> resultMessages;
    std::map<QString, qint64> resultMessageSizes;
    qint64 resultBytes = 0;
    // The request size the context budget measures, kept up to date as the
    // request grows (messages are only ever appended), each message measured
    // on the worker that made it.
    qint64 requestSize = 0;
    std::optional<AIJSONValue> wireState;
    std::optional<AIOpsFinishReason> finishReason;
    int roundCounter = 0;
    bool liveCall = false;
    std::optional<QString> endReason;

    // -- checks and events

    void checkTurn() const
    {
        throwIfCancelled(stop);
        if (Clock::now() >= deadline)
            throw AIOpsCoordinatorError(AIOpsCoordinatorError::Case::deadline);
        if (snapshot.readsEnabled)
            grants->validate(snapshot.grant, fingerprint);
    }

    void emit(AIOpsConversationEvent event)
    {
        checkTurn();
        if (!channel->offer(std::move(event)))
            throw AIOpsCoordinatorError(AIOpsCoordinatorError::Case::backpressure);
    }

    AIOpsTurnOutcome outcome(AIOpsTurnOutcome::Status status, std::optional<QString> reason) const
    {
        AIOpsTurnOutcome o;
        o.status = status;
        o.checkedCount = checkedCount;
        o.failedCount = failedCount;
        o.unreadCount = unreadCount;
        o.reason = std::move(reason);
        o.checkedDeviceCount = qint64(checkedDevices.size());
        o.failedDeviceCount = qint64(failedDevices.size());
        qint64 unread = 0;
        for (const AIAssetID& device : grantDevices)
            if (!checkedDevices.contains(device) && !failedDevices.contains(device))
                ++unread;
        o.unreadDeviceCount = unread;
        return o;
    }

    void finishTurn(AIOpsTurnOutcome::Status status, std::optional<QString> reason)
    {
        throwIfCancelled(stop);
        channel->offer(AIOpsConversationEvent::turnFinished(outcome(status, std::move(reason))));
        channel->finish({});
    }

    // The reply so far as the operator sees it; `shown` is visibleText with
    // private keys and secrets cut, also at its end.
    void deliver(QString shown)
    {
        emit(AIOpsConversationEvent::assistantDelta(std::move(shown)));
        lastDelivery = Clock::now();
        deliveredText = visibleText;
    }

    // Redacted here, on the main thread: only where the turn fails at once.
    void deliverVisibleNow()
    {
        if (visibleText != deliveredText)
            deliver(redactor.redactPrivateKeys(visibleText));
    }

    // Redacted on a worker, or here when short; the round waits for it, so
    // the delta keeps its place before the reply's later events.
    QCoro::Task<void> deliverVisible()
    {
        if (visibleText == deliveredText)
            co_return;
        if (redactsHere(visibleText.size())) {
            deliver(redactor.redactPrivateKeys(visibleText));
            co_return;
        }
        auto redact = [redactor = redactor, text = visibleText] { return redactor.redactPrivateKeys(text); };
        QCoro::Task<QString> redacting = runWorkerJob(std::move(redact));
        QString shown = co_await std::move(redacting);
        deliver(std::move(shown));
    }

    // Texts up to this many UTF-16 code units in all (with a provider state
    // measured beside them) are redacted on the main thread: a text that
    // holds none of the rules' literals is one scan, and even one that runs
    // every rule costs less there than the hop to a worker and back (a
    // posted job and a wake-up of the main loop).
    static constexpr qsizetype redactedHereLimit = 1024;
    static bool redactsHere(qsizetype units) { return units <= redactedHereLimit; }

    // -- the turn

    QCoro::Task<void> run()
    {
        std::exception_ptr failure;
        try {
            co_await prepareAndLoop();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            handleFailure(failure);
        control->watchdog.request_stop();
        if (auto alive = coordinatorAlive.lock())
            coordinator->finished(snapshot.turnID, control);
    }

    void handleFailure(const std::exception_ptr& failure)
    {
        if (visibleText != deliveredText)
            channel->offer(AIOpsConversationEvent::assistantDelta(redactor.redactPrivateKeys(visibleText)));
        bool deadlineEnd = false;
        if (isCancellation(failure)) {
            if (Clock::now() < deadline) {
                channel->finish({});
                return;
            }
            deadlineEnd = true;
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const AIOpsCoordinatorError& error) {
                deadlineEnd = error.errorCase() == AIOpsCoordinatorError::Case::deadline;
            } catch (...) {
            }
        }
        if (deadlineEnd) {
            channel->offer(AIOpsConversationEvent::turnFinished(
                outcome(AIOpsTurnOutcome::Status::partial, reasonText("deadline"))));
            channel->finish({});
            return;
        }
        channel->offer(
            AIOpsConversationEvent::turnFinished(outcome(AIOpsTurnOutcome::Status::failed, reasonText("turn_failed"))));
        channel->finish(failure);
    }

    QCoro::Task<void> prepareAndLoop()
    {
        // What the turn's requests are made of, computed from the frozen
        // snapshot on a worker: the tools (one list that every request of the
        // turn shares), the instructions with the runtime tool list, the
        // local answer to a capability question, the redactor of the turn's
        // key, the profile's fingerprint and the first request's size. The
        // runner outlives the job: the turn waits for it, and nothing changes
        // the snapshot.
        struct Prepared {
            QString fingerprint;
            AIOpsToolList tools;
            QString instructions;
            std::optional<QString> capabilityAnswer;
            AIDataRedactor redactor;
            qint64 size = 0;
        };
        auto prepare = [turn = &snapshot] {
            Prepared out;
            out.fingerprint = turn->profile.fingerprint();
            out.tools = offeredToolList(*turn);
            out.instructions = turn->instructions + runtimeToolListText(*turn, out.tools.items());
            if (!turn->messages.empty() && isCapabilityQuestion(turn->messages.back().text))
                out.capabilityAnswer = localCapabilityAnswer(*turn, out.tools.items());
            out.redactor = AIDataRedactor(QStringList{turn->apiKey});
            out.size = out.instructions.toUtf8().size();
            for (const AIWireMessage& message : turn->messages)
                out.size += messageSizeEstimate(message);
            return out;
        };
        QCoro::Task<Prepared> preparing = runWorkerJob(std::move(prepare));
        Prepared prepared = co_await std::move(preparing);
        fingerprint = std::move(prepared.fingerprint);
        request.profile = snapshot.profile;
        request.instructions = std::move(prepared.instructions);
        request.messages = snapshot.messages;
        request.tools = std::move(prepared.tools);
        request.maximumOutputTokens = snapshot.profile.provider == QLatin1String("deepseek") ? 32768 : 8192;
        request.requiredTool.reset();
        request.isCapabilityProbe = false;
        redactor = std::move(prepared.redactor);
        requestSize = prepared.size;
        for (const AIDeviceCatalogEntry& entry : snapshot.grant.entries)
            grantDevices.insert(entry.assetID());

        if (prepared.capabilityAnswer) {
            emit(AIOpsConversationEvent::assistantDelta(std::move(*prepared.capabilityAnswer)));
            AIOpsTurnOutcome o = outcome(AIOpsTurnOutcome::Status::completed, reasonText("local_capability_info"));
            emit(AIOpsConversationEvent::turnFinished(o));
            channel->finish({});
            co_return;
        }
        if (snapshot.assessDeviceRequest && snapshot.readsEnabled && !snapshot.grant.entries.empty()) {
            checkTurn();
            QCoro::Task<std::optional<QString>> planning = planFirstTool(snapshot, request, *model, deadline, stop);
            std::optional<QString> planned = co_await std::move(planning);
            request.requiredTool = planned;
            liveReadExpected = planned.has_value();
        } else {
            liveReadExpected = !snapshot.assessDeviceRequest && !grantDevices.empty();
        }
        checkTurn();
        if (requestSize > AIOpsConversationCoordinator::contextBudget) {
            finishTurn(AIOpsTurnOutcome::Status::partial, reasonText("context_budget"));
            co_return;
        }
        co_await roundLoop();
    }

    QCoro::Task<void> roundLoop()
    {
        for (;;) {
            roundText.clear();
            roundCalls.clear();
            wireState.reset();
            finishReason.reset();
            const bool required = request.requiredTool.has_value();
            bool deliveryDue = false;

            AIOpsModelEventStream stream = model->stream(request, snapshot.apiKey);
            for (;;) {
                std::optional<AIOpsModelEvent> event = co_await stream.next(stop);
                if (!event)
                    break;
                // A delta that is due waits while more of the reply is
                // already at hand (it costs no time to take it first), so a
                // reply that arrives at once is redacted in one job.
                deliveryDue |= handleEvent(*event, required);
                if (deliveryDue && !stream.hasReadyEvent()) {
                    deliveryDue = false;
                    QCoro::Task<void> delivering = deliverVisible();
                    co_await std::move(delivering);
                }
            }
            std::optional<LoopEnd> end = co_await endOfStream(required);
            if (end) {
                const bool normal = *end == LoopEnd::normal;
                AIOpsTurnOutcome::Status status = AIOpsTurnOutcome::Status::partial;
                if (normal) {
                    bool unreadDevice = false;
                    for (const AIAssetID& device : grantDevices)
                        if (!checkedDevices.contains(device) && !failedDevices.contains(device))
                            unreadDevice = true;
                    status = (failedCount > 0 || (liveReadExpected && unreadDevice))
                               ? AIOpsTurnOutcome::Status::partial
                               : AIOpsTurnOutcome::Status::completed;
                }
                finishTurn(status, normal ? std::nullopt : endReason);
                co_return;
            }
        }
    }

    // True when the reply so far is due to be shown (deliverVisible).
    bool handleEvent(const AIOpsModelEvent& event, bool required)
    {
        checkTurn();
        if (finishReason)
            throw LLMError::incomplete();
        if (const auto* delta = event.as<AIOpsModelEvent::TextDelta>()) {
            roundText += delta->text;
            if (earlierText.toUtf8().size() + roundText.toUtf8().size() > AIOpsConversationCoordinator::maximumReplyBytes)
                throw AIOpsCoordinatorError(AIOpsCoordinatorError::Case::backpressure);
            const auto stripped = AIModelProtocolText::strippingToolMarkup(roundText, false);
            if (!required)
                visibleText = earlierText + stripped.text;
            const auto now = Clock::now();
            const bool due = (!lastDelivery || now - *lastDelivery >= AIOpsConversationCoordinator::deliveryInterval)
                          && visibleText != deliveredText;
            if (stripped.foundMarker) {
                if (due)
                    deliverVisibleNow();
                throw AIOpsToolConnectionError(AIOpsToolConnectionError::Kind::protocolMarkup);
            }
            return due;
        } else if (const auto* ready = event.as<AIOpsModelEvent::ToolCallReady>()) {
            AIOpsToolCall call = ready->call;
            if (call.arguments.size() > AIOpsConversationCoordinator::maximumArgumentBytes) {
                if (!isCommandTool(call.name))
                    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
                // A command longer than the card takes is the model's to
                // shorten: measured and refused, not the whole turn failed.
                // The call goes back to the model without its bulk.
                refusedCalls[call.id] = oversizedCommandRefusal(call.arguments);
                call.arguments = QByteArrayLiteral("{}");
            }
            if (const auto it = turnCalls.find(call.id); it != turnCalls.end() && !(it->second == call))
                throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
            turnCalls[call.id] = call;
            for (const AIOpsToolCall& held : roundCalls)
                if (held.id == call.id) {
                    if (held == call)
                        return false;
                    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
                }
            roundCalls.push_back(call);
        } else if (const auto* state = event.as<AIOpsModelEvent::WireState>()) {
            wireState = state->state;
        } else if (const auto* finished = event.as<AIOpsModelEvent::Finished>()) {
            finishReason = finished->reason;
        }
        return false;
    }

    // None: continue with the next round.
    QCoro::Task<std::optional<LoopEnd>> endOfStream(bool required)
    {
        // One worker job for the round's texts: the reply so far as shown
        // (when it changed since the last delta), the round's text as the
        // reply keeps it (private keys and secrets cut, also at its end) and,
        // when it goes back to the model with the calls, redacted by every
        // rule and measured with the reply's provider state.
        const bool ended = finishReason && *finishReason != AIOpsFinishReason::length;
        const bool showing = visibleText != deliveredText;
        const bool keeping = ended && !roundText.isEmpty() && !required;
        const bool measuring = ended && *finishReason == AIOpsFinishReason::tools && snapshot.readsEnabled;
        const bool sending = keeping && measuring;
        struct Redacted {
            std::optional<QString> shown;
            std::optional<QString> kept;
            std::optional<QString> sent;
            qint64 sentBytes = 0;
            qint64 continuationBytes = 4;
        };
        Redacted redacted;
        if (showing || keeping || (measuring && wireState)) {
            auto redact = [redactor = redactor, visible = showing ? visibleText : QString(),
                           round = keeping ? roundText : QString(), state = measuring ? wireState : std::nullopt,
                           showing, keeping, sending] {
                Redacted out;
                if (showing)
                    out.shown = redactor.redactPrivateKeys(visible);
                if (keeping)
                    out.kept = redactor.redactPrivateKeys(round);
                if (sending) {
                    out.sent = redactor.redact(round);
                    out.sentBytes = out.sent->toUtf8().size();
                }
                out.continuationBytes = continuationSizeEstimate(state);
                return out;
            };
            // The provider state, measured with the texts, counts towards
            // what is done here.
            qsizetype room = redactedHereLimit - (showing ? visibleText.size() : 0)
                           - (keeping ? roundText.size() : 0) - (sending ? roundText.size() : 0);
            if (room >= 0 && (!(measuring && wireState) || fitsIn(*wireState, room))) {
                redacted = redact();
            } else {
                QCoro::Task<Redacted> redacting = runWorkerJob(std::move(redact));
                redacted = co_await std::move(redacting);
            }
            if (redacted.shown)
                deliver(std::move(*redacted.shown));
            else
                checkTurn();
        }
        if (finishReason == AIOpsFinishReason::length)
            throw AIOpsResponseLimitError(AIOpsResponseLimitError::Kind::outputTokens);
        if (!finishReason)
            throw LLMError::incomplete();
        if (redacted.kept)
            earlierText += *redacted.kept + QStringLiteral("\n\n");
        if (*finishReason == AIOpsFinishReason::stop) {
            if (!roundCalls.empty())
                throw LLMError::incomplete();
            if (required)
                throw AIOpsToolConnectionError(AIOpsToolConnectionError::Kind::liveReadRequired);
            if (earlierText.trimmed().isEmpty())
                throw LLMError::incomplete();
            co_return LoopEnd::normal;
        }
        // tools
        if (roundCalls.empty())
            throw LLMError::incomplete();
        if (required) {
            bool satisfied = false;
            for (const AIOpsToolCall& call : roundCalls)
                satisfied |= call.name == *request.requiredTool
                          || (call.name == QLatin1String("ssh_exec") && callNamesOfferedTool(call, request.tools.items()));
            if (!satisfied)
                throw AIOpsToolConnectionError(AIOpsToolConnectionError::Kind::liveReadRequired);
        }
        for (const AIOpsToolCall& call : roundCalls)
            if (!callNamesOfferedTool(call, request.tools.items()))
                throw LLMError::unsupportedTools();
        request.requiredTool.reset();
        if (!snapshot.readsEnabled)
            co_return requestTools();

        liveCall = callsBeyondDeviceContext(roundCalls);
        AIWireMessage assistant;
        assistant.role = AIWireMessage::Role::assistant;
        if (redacted.sent)
            assistant.text = std::move(*redacted.sent);
        assistant.calls = roundCalls;
        assistant.continuation = wireState;
        qint64 assistantSize = redacted.sentBytes + redacted.continuationBytes;
        for (const AIOpsToolCall& call : assistant.calls)
            assistantSize += call.arguments.size();
        request.messages.push_back(std::move(assistant));
        requestSize += assistantSize;

        if (const auto end = co_await dispatch())
            co_return end;

        for (const AIOpsToolCall& call : roundCalls)
            if (const auto it = resultMessages.find(call.id); it != resultMessages.end()) {
                request.messages.push_back(it->second);
                requestSize += resultMessageSizes[call.id];
            }
        if (roundCounter == AIOpsConversationCoordinator::maximumFollowUpRounds) {
            endReason = reasonText("round_budget");
            co_return LoopEnd::budget;
        }
        ++roundCounter;
        if (liveCall)
            liveReadExpected = true;
        checkTurn();
        // The next request holds every result so far; its size was added up
        // message by message as the request grew.
        if (requestSize > AIOpsConversationCoordinator::contextBudget) {
            throwIfCancelled(stop);
            endReason = reasonText("context_budget");
            co_return LoopEnd::budget;
        }
        co_return std::nullopt;
    }

    std::optional<LoopEnd> requestTools()
    {
        if (roundCalls.size() != 1)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
        const Json arguments = json::parse(roundCalls.front().arguments);
        if (!arguments.is_object() || !arguments.empty())
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
        const QString& name = roundCalls.front().name;
        if (name == QLatin1String("request_device_selection")) {
            emit(AIOpsConversationEvent::deviceRequested());
            endReason = reasonText("device_required");
            return LoopEnd::budget;
        }
        if (name == QLatin1String("request_read_access")) {
            emit(AIOpsConversationEvent::accessRequested());
            endReason = reasonText("authorization_required");
            return LoopEnd::budget;
        }
        throw LLMError::unsupportedTools();
    }

    // -- dispatch

    QCoro::Task<std::optional<LoopEnd>> dispatch()
    {
        std::vector<AIOpsToolCall> newCalls;
        for (const AIOpsToolCall& call : roundCalls)
            if (!results.contains(call.id))
                newCalls.push_back(call);
        const std::size_t room =
            std::size_t(std::max<qint64>(0, AIOpsConversationCoordinator::maximumCallsPerTurn - qint64(results.size())));
        const std::size_t runCount = std::min(room, newCalls.size());
        unreadCount += qint64(newCalls.size() - runCount);
        if (unreadCount > 0)
            endReason = reasonText("tool_budget");
        if (runCount == 0) {
            if (unreadCount > 0)
                co_return LoopEnd::budget;
            co_return std::nullopt;
        }
        for (std::size_t start = 0; start < runCount; start += AIOpsConversationCoordinator::batchSize) {
            const std::size_t stopAt = std::min(runCount, start + AIOpsConversationCoordinator::batchSize);
            checkTurn();
            for (std::size_t i = start; i < stopAt; ++i)
                emit(AIOpsConversationEvent::readStarted(newCalls[i]));
            std::vector<AIOpsToolCall> batch(newCalls.begin() + qsizetype(start), newCalls.begin() + qsizetype(stopAt));
            QCoro::Task<std::vector<AIOpsToolResult>> running = runBatch(std::move(batch));
            std::vector<AIOpsToolResult> completed = co_await std::move(running);
            checkTurn();
            QCoro::Task<std::vector<Bounded>> fitting = fit(std::move(completed));
            std::vector<Bounded> bounded = co_await std::move(fitting);
            for (Bounded& item : bounded)
                handleResult(std::move(item));
            if (endReason == QLatin1String("result_budget"))
                co_return LoopEnd::budget;
        }
        if (endReason == QLatin1String("tool_budget"))
            co_return LoopEnd::budget;
        co_return std::nullopt;
    }

    // The results of one batch in the order the calls finished.
    QCoro::Task<std::vector<AIOpsToolResult>> runBatch(std::vector<AIOpsToolCall> batch)
    {
        struct Join {
            std::vector<AIOpsToolResult> results;
            std::size_t expected = 0;
            std::shared_ptr<Completion<void>> done = Completion<void>::make();
        };
        auto join = std::make_shared<Join>();
        join->expected = batch.size();
        for (AIOpsToolCall& call : batch)
            carryOut(std::move(call), join->results, join->expected, join->done, join);
        Completion<void>::Awaiter waiting{join->done};
        co_await waiting;
        co_return std::move(join->results);
    }

    // One call; never fails. `keep` holds the join alive until the call ends.
    template <class Keep>
    QCoro::Task<void> carryOut(AIOpsToolCall call, std::vector<AIOpsToolResult>& out, std::size_t& expected,
                               std::shared_ptr<Completion<void>> done, std::shared_ptr<Keep> keep)
    {
        std::optional<AIOpsToolResult> result;
        std::exception_ptr failure;
        try {
            checkTurn();
            if (const auto refused = refusedCalls.find(call.id); refused != refusedCalls.end())
                std::rethrow_exception(refused->second);
            if (snapshot.beforeTool) {
                QCoro::Task<void> before = snapshot.beforeTool(call);
                co_await std::move(before);
            }
            checkTurn();
            if (!executor)
                throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
            AIOpsToolContext context{snapshot.grant, snapshot.turnID};
            QCoro::Task<AIOpsToolResult> executing = executor->execute(call, std::move(context), stop);
            result = co_await std::move(executing);
        } catch (...) {
            result.reset();
            failure = std::current_exception();
        }
        out.push_back(result ? std::move(*result) : failureResult(call, failure));
        if (out.size() == expected)
            done->finish();
        (void)keep;
    }

    // Redaction with the turn's secrets, shrinking and encoding, off the UI
    // thread: one worker job per result, all started before the first is
    // awaited; the order of `completed` is kept.
    QCoro::Task<std::vector<Bounded>> fit(std::vector<AIOpsToolResult> completed)
    {
        const QStringList secrets = redactor.secrets();
        // The result is moved into the job's own work, so the read's
        // unfitted payload is freed on the worker that fitted it.
        auto fitting = [secrets](AIOpsToolResult result) {
            return [result = std::move(result), secrets]() mutable {
                const AIOpsToolResult read = std::move(result);
                Bounded item;
                item.result.callID = read.callID;
                item.result.deviceID = read.deviceID;
                item.result.result = read.result.modelJSON(AIOpsConversationCoordinator::resultBudget, secrets);
                const QByteArray encoded = item.result.result.encodedJSON();
                item.size = encoded.size();
                item.message = AIOpsToolResult::modelMessage(item.result.callID, encoded);
                item.messageSize = messageSizeEstimate(item.message);
                return item;
            };
        };
        std::vector<decltype(fitting(AIOpsToolResult{}))> jobs;
        jobs.reserve(completed.size());
        for (AIOpsToolResult& result : completed)
            jobs.push_back(fitting(std::move(result)));
        QCoro::Task<std::vector<Bounded>> fitted = runWorkerJobs(std::move(jobs));
        co_return co_await std::move(fitted);
    }

    void handleResult(Bounded item)
    {
        if (resultBytes + item.size > AIOpsConversationCoordinator::turnResultBudget) {
            ++unreadCount;
            endReason = reasonText("result_budget");
            return;
        }
        resultBytes += item.size;
        // Kept once; the event below takes its own copy.
        const QString callID = item.result.callID;
        const AIOpsToolResult& stored = (results[callID] = std::move(item.result));
        const AIDeviceReadResult& result = stored.result;
        if (stored.deviceID && grantDevices.contains(*stored.deviceID)) {
            if (isObserved(result.collection)) {
                if (result.source == AIReadSource::ssh || result.source == AIReadSource::pve) {
                    checkedDevices.insert(*stored.deviceID);
                    failedDevices.erase(*stored.deviceID);
                }
            } else if (!checkedDevices.contains(*stored.deviceID)) {
                failedDevices.insert(*stored.deviceID);
            }
        }
        resultMessages[callID] = std::move(item.message);
        resultMessageSizes[callID] = item.messageSize;
        if (isObserved(result.collection))
            ++checkedCount;
        else
            ++failedCount;
        emit(AIOpsConversationEvent::readFinished(stored));
        emit(AIOpsConversationEvent::turnProgress(outcome(AIOpsTurnOutcome::Status::partial, reasonText("running"))));
        if (const AIJSONValue* id = result.payload.member(QStringLiteral("proposalID")))
            if (const auto text = id->asString()) {
                const QUuid uuid(*text);
                if (!uuid.isNull())
                    emit(AIOpsConversationEvent::actionProposed(uuid));
            }
    }
};

// ---------------------------------------------------------------------------
// The coordinator

namespace {

QCoro::Task<void> watch(Clock::time_point deadline, std::stop_token own, std::stop_source turn)
{
    const auto now = Clock::now();
    const Clock::duration wait = deadline > now ? deadline - now : Clock::duration::zero();
    co_await sleepUnlessStopped(wait, own);
    if (!own.stop_requested())
        turn.request_stop();
}

QCoro::Task<void> runTurn(std::shared_ptr<AIOpsTurnRunner> runner)
{
    co_await runner->run();
}

} // namespace

AIOpsConversationCoordinator::AIOpsConversationCoordinator(AIReadGrantStore& grants)
    : grants_(grants), alive_(std::make_shared<bool>(true))
{
}

AIOpsConversationCoordinator::~AIOpsConversationCoordinator()
{
    alive_.reset();
    for (auto& [id, control] : tasks_) {
        control->turn.request_stop();
        control->watchdog.request_stop();
    }
}

AIOpsTurnEventStream AIOpsConversationCoordinator::run(AIOpsTurnSnapshot snapshot,
                                                      std::shared_ptr<AIOpsModelServing> model,
                                                      std::shared_ptr<AIOpsToolExecuting> executor)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    auto channel = std::make_shared<AIOpsTurnChannel>();
    if (const auto it = tasks_.find(snapshot.turnID); it != tasks_.end()) {
        it->second->turn.request_stop();
        it->second->watchdog.request_stop();
    }
    auto control = std::make_shared<AIOpsTurnControl>();
    // The deadline as the monotonic clock counts it from now on.
    const double remaining = snapshot.deadline.secondsSince(Date::now());
    const Clock::time_point deadline =
        Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, remaining)));

    auto runner = std::make_shared<AIOpsTurnRunner>();
    runner->coordinator = this;
    runner->coordinatorAlive = alive_;
    runner->control = control;
    runner->channel = channel;
    runner->model = std::move(model);
    runner->executor = std::move(executor);
    runner->grants = &grants_;
    runner->snapshot = std::move(snapshot);
    runner->deadline = remaining > 0 ? deadline : Clock::now() - std::chrono::seconds(1);
    runner->stop = control->turn.get_token();
    const QUuid turnID = runner->snapshot.turnID;

    std::weak_ptr<AIOpsTurnControl> weakControl = control;
    channel->onTerminate = [weakControl] {
        if (auto c = weakControl.lock()) {
            c->turn.request_stop();
            c->watchdog.request_stop();
        }
    };
    tasks_[turnID] = control;
    watch(runner->deadline, control->watchdog.get_token(), control->turn);
    runTurn(std::move(runner));
    return AIOpsTurnEventStream(std::move(channel));
}

void AIOpsConversationCoordinator::finished(const QUuid& turnID, const std::shared_ptr<AIOpsTurnControl>& control)
{
    if (const auto it = tasks_.find(turnID); it != tasks_.end() && it->second == control)
        tasks_.erase(it);
}

qint64 AIOpsConversationCoordinator::requestSizeEstimate(const AIOpsModelRequest& request)
{
    qint64 size = request.instructions.toUtf8().size();
    for (const AIWireMessage& message : request.messages)
        size += messageSizeEstimate(message);
    return size;
}

} // namespace tw
