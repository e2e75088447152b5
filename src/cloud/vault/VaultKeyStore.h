#pragma once

// Where a device keeps its vault keys: one record per account identity and
// device. The key manager reads and writes through it; the desktop store
// keeps the record in the keyring. All three calls block (keyring round
// trips) and are made off the UI thread; every failure, whatever its cause,
// is VaultKeyError::storageUnavailable.

#include "cloud/CloudAccountRecords.h"
#include "cloud/vault/VaultLocalKeys.h"

#include <QString>

#include <optional>

namespace tw {

class VaultKeyStore {
public:
    virtual ~VaultKeyStore() = default;
    // The stored keys; none when nothing is stored.
    virtual std::optional<VaultLocalKeys> load(const CloudAccountIdentity& identity, const QString& deviceID) = 0;
    // Identity and device come from the keys themselves.
    virtual void save(const VaultLocalKeys& keys) = 0;
    // Nothing stored is success too.
    virtual void remove(const CloudAccountIdentity& identity, const QString& deviceID) = 0;
};

} // namespace tw
