#pragma once

// The redaction applied to output that the assistant reads: known secret
// values first (longest first, see nonEmptySorted), then the program's one
// table of redaction rules (redactSecretValues, foundation/SecretRedaction),
// each hit replaced by "[REDACTED]".

#include <QString>
#include <QStringList>

namespace tw {

QString redactAssistantOutput(const QString& text, const QStringList& knownSecrets);

// Drops the empty texts and orders the rest longest first (a longer secret is
// replaced before a shorter one it contains).
QStringList nonEmptySorted(const QStringList& texts);

} // namespace tw
