#pragma once

// Secrets are texts in the local stores and the UTF-8 bytes of that text in
// credential records. Both directions leave no loose copy of the secret in
// freed memory.

#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace tw {

// The UTF-8 bytes of `secret`.
VaultSecretBytes cloudSyncSecretBytes(const QString& secret);

// The text of received secret bytes; none when they are not valid UTF-8.
std::optional<QString> cloudSyncSecretText(QByteArrayView bytes);

} // namespace tw
