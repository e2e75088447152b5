#pragma once

// The two steps before a turn's first model request: a question about what
// the assistant can do is answered here without a model, and a device
// request is planned with one short model request that names the first real
// tool of the turn.

#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsTurnValues.h"

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

// Whether the text asks whether the assistant can run or write SSH commands
// or look after servers (lower-cased, white space removed, then phrase
// lists; a request phrase such as "请" rules it out).
bool isCapabilityQuestion(const QString& text);

// The fixed answer to such a question for this turn's tools.
QString localCapabilityAnswer(const AIOpsTurnSnapshot& snapshot, const std::vector<AIOpsToolSchema>& tools);

// The planning tool over the candidates (after "answer_without_device_data").
AIOpsToolSchema planningToolSchema(const std::vector<QString>& candidates);

// Asks the model which tool the turn calls first; none for an answer without
// device data or when no candidate exists. Throws
// AIOpsToolConnectionError::liveReadRequired for an answer that breaks the
// rules or arrives at or after `deadline`, and passes the stream's failures,
// cancellation and the JSON parser's error on.
QCoro::Task<std::optional<QString>> planFirstTool(AIOpsTurnSnapshot snapshot, AIOpsModelRequest request,
                                                  AIOpsModelServing& model,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::stop_token stop);

} // namespace tw
