#pragma once

// The text forms that tie credential bindings together, shared by the
// binding store, the runtime index, the runtime registry and the data
// session: the scope key naming one account vault's keyring items on this
// computer, the configuration digest of a bound model profile or
// connection, and the check of a version token ("s" and a server revision,
// or "l" and a local version, in decimal).

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QString>
#include <QStringView>

namespace tw {

// keychainAccountDigest of "native-bindings-v1", the scope's issuer as its
// absolute text, its subject, account ID and vault ID, and the device ID.
QString cloudBindingScopeKey(const VaultScope& scope, const QString& deviceID);

// keychainAccountDigest of the kind word ("model" or "connection") and the
// standard Base64 of the payload's canonical JSON (compact, members
// sorted, "/" unescaped). The model profile when given, else the
// connection; DesktopCloudRuntimeError storageUnavailable when neither is.
// The payload's own checks pass on (VaultError) when it cannot be encoded.
QString cloudConfigDigest(const VaultModelProfilePayload* model, const VaultConnectionPayload* connection);

// "s" or "l" followed by a decimal integer in 1...INT64_MAX written without
// sign, spaces or leading zeros.
bool isValidVersionToken(QStringView token);

} // namespace tw
