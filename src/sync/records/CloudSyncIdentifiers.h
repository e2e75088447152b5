#pragma once

// Identifiers every computer of an account derives alike: name-based UUIDs
// over SHA-256 (the first 16 bytes of the digest of the name's UTF-8 bytes,
// version nibble 5 and the RFC 4122 variant bits).

#include "cloud/vault/VaultPayloadRecords.h"

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QUuid>

namespace tw {

// The name-based UUID of `name` (its bytes as given).
QUuid cloudSyncNameBasedUuid(QByteArrayView name);

// The credential identifier of the secret of `type` that `owner` (a server
// or a model profile) holds, in lower case: the name-based UUID of
// "tarnwick.cloudsync.credential|<owner, lower case>|<type's raw text>".
QString cloudSyncCredentialID(const QUuid& owner, VaultCredentialType type);

// The synced identifier of a message: an id that is already a UUID text
// (36 characters, either case) unchanged; any other id the name-based UUID
// of "tarnwick.cloudsync.message|<id>" in upper case.
QString cloudSyncMessageID(QStringView messageID);
QString cloudSyncMessageID(const QString& messageID);

// The text in lower case, as QString::toLower() gives it; an ASCII text
// (every identifier) is lowered without the Unicode tables, which is many
// times faster on the thousands of identifiers of a conversation.
QString lowerCasedIdentifier(const QString& text);

} // namespace tw
