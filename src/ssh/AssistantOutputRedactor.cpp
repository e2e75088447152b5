/*
 * Replaces the known secrets one by one, then passes the result through the general redaction
 * rules.
 */
#include "ssh/AssistantOutputRedactor.h"

#include "foundation/SecretRedaction.h"

#include <algorithm>

namespace tw {

QString redactAssistantOutput(const QString& text, const QStringList& knownSecrets)
{
    QString result = text;
    // The list is used in the order given: with "abc" before "abcdef", the text "abcdef" would
    // become "[REDACTED]def".
    for (const QString& secret : knownSecrets) {
        // An empty search text would match at every position.
        if (!secret.isEmpty())
            result.replace(secret, QStringLiteral("[REDACTED]"));
    }
    return redactSecretValues(result);
}

QStringList nonEmptySorted(const QStringList& texts)
{
    QStringList result;
    for (const QString& text : texts) {
        if (!text.isEmpty())
            result.append(text);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return result;
}

} // namespace tw
