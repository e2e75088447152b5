/*
 * Builds a turn's redactor from one list, the model key ahead of the held secrets.
 */
#include "ai/conversations/turn/AIOpsTurnLaunch.h"

namespace tw {

AIDataRedactor aiOpsTurnRedactor(const QString& apiKey, const QStringList& heldSecrets)
{
    QStringList secrets{apiKey};
    secrets += heldSecrets;
    return AIDataRedactor(secrets);
}

} // namespace tw
