/*
 * Looks up the active model profile and its key, then hands the key both to the runtime provider
 * and to the function that removes it from text.
 */
#include "ai/agent/AIOpsAgentRuntimeContext.h"

#include "ai/agent/AIOpsBundledRuntimeProvider.h"
#include "ai/models/AIModelConnectionError.h"
#include "ai/models/AIModelSettingsStore.h"

namespace tw {

std::function<QString(const QString&)> redactingSecret(QString secret)
{
    // The closure owns its copy of the secret, so it stays usable after the context is gone.
    return [secret = std::move(secret)](const QString& text) {
        if (secret.isEmpty())
            return text;
        QString redacted = text;
        redacted.replace(secret, QStringLiteral("[REDACTED]"));
        return redacted;
    };
}

QCoro::Task<AIOpsAgentRuntimeContext> makeAgentRuntimeContext(AIModelSettingsStore& models)
{
    const std::optional<AIModelConfiguration> configuration = models.activeConfiguration();
    if (!configuration)
        throw AIModelConnectionError::missingKey();
    auto lookup = models.apiKey(*configuration);
    const std::optional<QString> key = co_await std::move(lookup);
    // A stored but empty key counts as missing, so no provider is built with one.
    if (!key || key->isEmpty())
        throw AIModelConnectionError::missingKey();
    AIOpsAgentRuntimeContext context;
    context.provider = std::make_shared<AIOpsBundledRuntimeProvider>(configuration, key);
    context.redact = redactingSecret(*key);
    co_return context;
}

} // namespace tw
