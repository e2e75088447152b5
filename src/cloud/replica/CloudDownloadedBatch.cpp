/*
 * Builds the values a batch is made of, so that bad input is stopped before the replica stores it.
 * Both factories for a fetched object pass its receipt through the same revision limit, and each
 * sets the record and the deletion flag to opposite states. Failures leave as exceptions, so no
 * half-checked object is returned.
 */
#include "cloud/replica/CloudDownloadedBatch.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultWireDecoding.h"

#include <utility>

namespace tw {

void CloudDownloadedBatch::requireStorableRevision(const CloudVaultReceipt& receipt)
{
    // The limit itself passes: 2^63 - 1 is accepted, while 2^63 would turn negative as a signed
    // 64-bit integer.
    if (receipt.revision > vaultwire::maximumCounter)
        throw CloudError::invalidResponse();
}

CloudDownloadedObject CloudDownloadedObject::verified(const CloudVaultRecord& record, const VaultRootKey& root,
                                                      const VaultScope& scope)
{
    if (record.envelope().vaultID() != scope.vaultID)
        throw CloudError::invalidResponse();
    // Done before the envelope is opened, so an unstorable revision costs no decryption.
    CloudDownloadedBatch::requireStorableRevision(record.receipt());
    // Opening checks the epoch, the versions and the bound fields; the
    // plaintext must then be a valid payload of the envelope's kind. Only
    // the verdict is kept.
    (void)VaultCrypto::openPayload(record.envelope(), root, scope);
    return CloudDownloadedObject{scope, record.receipt(), record, false};
}

CloudDownloadedObject CloudDownloadedObject::observedDeletion(const CloudVaultReceipt& receipt,
                                                              const VaultScope& scope)
{
    if (receipt.isDeletion())
        throw CloudReplicaError::corrupt();
    CloudDownloadedBatch::requireStorableRevision(receipt);
    // The receipt stays that of the live change, so its isDeletion() is false; only the flag and
    // the absent record show the loss.
    return CloudDownloadedObject{scope, receipt, std::nullopt, true};
}

QString CloudDownloadedObject::key() const
{
    // The revision is left out, so two revisions of one object share a key.
    return cloudObjectKey(receipt.kind, receipt.id);
}

// Checks nothing: cursors, changes and objects are taken as given, so the caller must have
// validated them.
CloudDownloadedBatch::CloudDownloadedBatch(VaultScope scope, std::int64_t previousCursor,
                                           std::vector<CloudVaultReceipt> changes, std::int64_t nextCursor,
                                           std::map<QString, CloudDownloadedObject> objects)
    : scope_(std::move(scope)), previousCursor_(previousCursor), changes_(std::move(changes)),
      nextCursor_(nextCursor), objects_(std::move(objects))
{
}

} // namespace tw
