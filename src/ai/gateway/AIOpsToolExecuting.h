#pragma once

// The contract through which the turn coordinator carries out one tool call
// of the model. The tool gateway adopts it; tests put scripted executors in
// its place.

#include "ai/gateway/AIOpsToolResult.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/scope/AIReadGrant.h"

#include <QCoroTask>
#include <QUuid>

#include <stop_token>

namespace tw {

// What a tool call runs under: the turn's read grant and the turn.
struct AIOpsToolContext {
    AIReadGrant grant;
    QUuid turnID;
};

class AIOpsToolExecuting {
public:
    virtual ~AIOpsToolExecuting() = default;

    // Exactly one result for the call, or a failure (the call's own shape or
    // scope is wrong, or it was cancelled: CancellationError). Failures of a
    // device read itself come back as error results (AIOpsToolErrorCode).
    // Called on the main thread.
    virtual QCoro::Task<AIOpsToolResult> execute(AIOpsToolCall call, AIOpsToolContext context,
                                                 std::stop_token stop = {}) = 0;
};

} // namespace tw
