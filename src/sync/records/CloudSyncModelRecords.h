#pragma once

// A model profile as sync sends it: its profile record and, when it has an
// API key, the credential record holding the key's UTF-8 bytes under the
// identifier every computer derives alike. Pure, safe on any thread.

#include "ai/models/AIModelConfiguration.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QString>

#include <optional>

namespace tw {

struct CloudSyncModelProfileRecords {
    VaultModelProfilePayload profile;
    std::optional<VaultCredentialPayload> credential;
};

// For a key that is present and not empty the profile names the credential
// cloudSyncCredentialID(id, apiKey). Passes on the errors of
// AICloudExporter::exportModelProfile and verifiedBinding and of the
// profile's binding fingerprint.
CloudSyncModelProfileRecords cloudSyncModelProfileRecords(const AIModelConfiguration& configuration,
                                                          const std::optional<QString>& apiKey);

} // namespace tw
