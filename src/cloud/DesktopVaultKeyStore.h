#pragma once

// This computer's vault keys in the keyring: one item per account identity
// and device under the service "com.quorvel.tarnwick.cloud-vault", named by
// the labelled digest of the item label "vault-keys-v1", the issuer's
// absolute text, the subject and the device ID; its data the stored vault
// key record (DesktopVaultKeyRecord), at most 1 MiB either way.
//
// Every failure, whatever its cause (no Secret Service, a refused unlock, a
// broken or foreign record, keys that break the record's rules), is
// VaultKeyError::storageUnavailable; the underlying error and the item's
// content are dropped, and nothing here logs. A missing item is no failure.
//
// One lock for the whole process, shared by every instance and never
// re-entered, is held for each operation: a save's read-then-write never
// interleaves with another load, save or delete. A save reads the existing
// item first and fails when it does not load cleanly (such an item stays
// until it is deleted); it updates the item, adds it when there is none,
// and when another writer added it meanwhile reads it again and updates
// once more.
//
// The calls block on D-Bus and on the user answering an unlock prompt:
// workers only, never the UI thread (debug builds assert it).

#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultKeyStore.h"

#include <QString>

#include <memory>
#include <optional>

namespace tw {

class DesktopVaultKeyStore final : public VaultKeyStore {
public:
    static constexpr const char* serviceName = "com.quorvel.tarnwick.cloud-vault";
    // The first part of every item's digest account; never changes once
    // items exist.
    static constexpr const char* itemLabel = "vault-keys-v1";
    // The largest item value written or read.
    static constexpr qsizetype maximumItemSize = 1048576;
    // The longest issuer text.
    static constexpr qsizetype maximumIssuerBytes = 512;

    // The program's access is SecretStoreKeychainAccess over the desktop's
    // Secret Service.
    explicit DesktopVaultKeyStore(std::shared_ptr<KeychainItemAccess> access);

    std::optional<VaultLocalKeys> load(const CloudAccountIdentity& identity, const QString& deviceID) override;
    void save(const VaultLocalKeys& keys) override;
    void remove(const CloudAccountIdentity& identity, const QString& deviceID) override;

    // The item's account name; VaultKeyError::storageUnavailable for an
    // issuer that is not plain https with a host (no user, password, query
    // or fragment, at most 512 bytes) or a subject or device ID that fails
    // isValidScopeComponent.
    static QString itemAccount(const CloudAccountIdentity& identity, const QString& deviceID);

private:
    std::shared_ptr<KeychainItemAccess> access_;
};

} // namespace tw
