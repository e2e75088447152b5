#pragma once

// What a live agent session takes from the desktop shell: the runtime
// provider and the redaction of the session's secret (the model API key)
// from any text. Kept in memory only.

#include "ai/agent/AIOpsAgentRuntime.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace tw {

class AIModelSettingsStore;

struct AIOpsAgentRuntimeContext {
    std::shared_ptr<AIOpsAgentRuntimeProviding> provider;
    // Safe to call from any thread.
    std::function<QString(const QString&)> redact;
};

// Replaces every occurrence of `secret` with "[REDACTED]"; an empty secret
// changes nothing.
std::function<QString(const QString&)> redactingSecret(QString secret);

// The shell's context of a session: the active model profile and its key in
// a packaged-runtime provider, and the key's redaction. Fails with
// AIModelConnectionError::missingKey without an active profile or key, and
// passes a failure of the key lookup on. Main thread; the store outlives the
// call.
QCoro::Task<AIOpsAgentRuntimeContext> makeAgentRuntimeContext(AIModelSettingsStore& models);

} // namespace tw
