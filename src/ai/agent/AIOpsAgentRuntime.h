#pragma once

// The contracts between the agent workspace and a packaged agent runtime:
// - AIOpsAgentRuntime: one running runtime. Its notifications arrive as the
//   runtime client's values; shutdown() ends it and may fail.
// - AIOpsAgentRuntimeProviding: a source of runtimes (the packaged one is
//   AIOpsBundledRuntimeProvider).
// The program starts no runtime: no type fulfils AIOpsAgentRuntime here, and
// what a live session would do with one is not built.

#include "ai/agent/HarnessSDKNotificationStream.h"

#include <QCoroTask>

namespace tw {

class AIOpsAgentRuntime {
public:
    virtual ~AIOpsAgentRuntime() = default;
    // The runtime's session notifications, for one consumer.
    virtual HarnessSDKNotificationStream notifications() = 0;
    // Ends the runtime; may fail.
    virtual QCoro::Task<void> shutdown() = 0;
};

class AIOpsAgentRuntimeProviding {
public:
    virtual ~AIOpsAgentRuntimeProviding() = default;
    // Whether the packaged runtime passed its check in this process.
    virtual bool isRuntimeAvailable() const = 0;
};

} // namespace tw
