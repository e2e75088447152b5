/*
 * Builds the profile record first and its credential second, because the credential is bound to a
 * fingerprint of the finished profile.
 */
#include "sync/records/CloudSyncModelRecords.h"

#include "sync/records/AICloudExporter.h"
#include "sync/records/CloudSyncIdentifiers.h"
#include "sync/records/CloudSyncSecret.h"

namespace tw {

CloudSyncModelProfileRecords cloudSyncModelProfileRecords(const AIModelConfiguration& configuration,
                                                          const std::optional<QString>& apiKey)
{
    // An empty key counts as none: the profile then names no credential and no credential record
    // is built.
    const bool hasKey = apiKey && !apiKey->isEmpty();
    const std::optional<QString> credentialID =
        hasKey ? std::optional<QString>(cloudSyncCredentialID(configuration.id, VaultCredentialType::apiKey))
               : std::nullopt;
    CloudSyncModelProfileRecords records{AICloudExporter::exportModelProfile(configuration, credentialID),
                                         std::nullopt};
    if (!credentialID)
        return records;
    // Taken after the export, when the profile already names its credential.
    const QByteArray fingerprint = records.profile.bindingFingerprint();
    records.credential =
        AICloudExporter::verifiedBinding(records.profile, *credentialID, cloudSyncSecretBytes(*apiKey), fingerprint);
    return records;
}

} // namespace tw
