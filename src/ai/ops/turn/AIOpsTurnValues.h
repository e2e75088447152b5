#pragma once

// The contract between the conversation store and the turn coordinator: the
// frozen input of one turn, the events the turn reports and its outcome.

#include "ai/gateway/AIOpsToolResult.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace tw {

// The running tally of a turn, or how it ended. Stored as JSON with the
// conversation.
struct AIOpsTurnOutcome {
    enum class Status { completed, partial, cancelled, failed };

    Status status = Status::partial;
    qint64 checkedCount = 0;
    qint64 failedCount = 0;
    qint64 unreadCount = 0;
    std::optional<QString> reason;
    std::optional<qint64> checkedDeviceCount;
    std::optional<qint64> failedDeviceCount;
    std::optional<qint64> unreadDeviceCount;

    // "status", the three counts, then "reason" and the device counts only
    // when present.
    AIJSONValue jsonObject() const;
    QByteArray encodedJSON() const;
    // Requires "status" (one of the four) and the three counts; reads the
    // others when present; ignores unknown keys. DecodingError otherwise.
    static AIOpsTurnOutcome decode(const QByteArray& bytes);

    friend bool operator==(const AIOpsTurnOutcome&, const AIOpsTurnOutcome&) = default;
};

QString rawValue(AIOpsTurnOutcome::Status status);
std::optional<AIOpsTurnOutcome::Status> turnStatusFromRawValue(QStringView raw);

// One turn, frozen. The coordinator never changes it.
struct AIOpsTurnSnapshot {
    // Awaited on the main thread before a tool call is carried out; throwing
    // turns the call into a failure result.
    using BeforeTool = std::function<QCoro::Task<void>(AIOpsToolCall)>;

    QUuid turnID;
    AIModelConfiguration profile;
    // Goes with every model request; never part of the request or of a
    // result the model or the history sees.
    QString apiKey;
    AIReadGrant grant;
    QString instructions;
    std::vector<AIWireMessage> messages;
    bool readsEnabled = false;
    // The turn must be over by then; measured for the watchdog on a
    // monotonic clock from the moment the turn starts.
    Date deadline;
    bool assessDeviceRequest = false;
    bool allowAccessRequests = false;
    bool actionsEnabled = false;
    BeforeTool beforeTool;
};

// One event of a turn.
class AIOpsConversationEvent {
public:
    enum class Kind {
        assistantDelta,
        readStarted,
        readFinished,
        actionProposed,
        turnProgress,
        turnFinished,
        accessRequested,
        deviceRequested,
    };
    using Payload = std::variant<std::monostate, QString, AIOpsToolCall, AIOpsToolResult, QUuid, AIOpsTurnOutcome>;

    static AIOpsConversationEvent assistantDelta(QString text) { return {Kind::assistantDelta, std::move(text)}; }
    static AIOpsConversationEvent readStarted(AIOpsToolCall call) { return {Kind::readStarted, std::move(call)}; }
    static AIOpsConversationEvent readFinished(AIOpsToolResult result) { return {Kind::readFinished, std::move(result)}; }
    static AIOpsConversationEvent actionProposed(QUuid id) { return {Kind::actionProposed, id}; }
    static AIOpsConversationEvent turnProgress(AIOpsTurnOutcome o) { return {Kind::turnProgress, std::move(o)}; }
    static AIOpsConversationEvent turnFinished(AIOpsTurnOutcome o) { return {Kind::turnFinished, std::move(o)}; }
    static AIOpsConversationEvent accessRequested() { return {Kind::accessRequested, std::monostate{}}; }
    static AIOpsConversationEvent deviceRequested() { return {Kind::deviceRequested, std::monostate{}}; }

    Kind kind() const { return kind_; }
    const QString* text() const { return std::get_if<QString>(&payload_); }
    const AIOpsToolCall* call() const { return std::get_if<AIOpsToolCall>(&payload_); }
    const AIOpsToolResult* result() const { return std::get_if<AIOpsToolResult>(&payload_); }
    const QUuid* proposalID() const { return std::get_if<QUuid>(&payload_); }
    const AIOpsTurnOutcome* outcome() const { return std::get_if<AIOpsTurnOutcome>(&payload_); }

    friend bool operator==(const AIOpsConversationEvent&, const AIOpsConversationEvent&) = default;

private:
    AIOpsConversationEvent(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

// The two ways the coordinator itself stops a turn.
class AIOpsCoordinatorError : public Error {
public:
    enum class Case { deadline, backpressure };
    explicit AIOpsCoordinatorError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    QString userMessage() const override;
    friend bool operator==(const AIOpsCoordinatorError& a, const AIOpsCoordinatorError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace tw
