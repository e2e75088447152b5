#pragma once

// What this computer keeps of an account's vault beside its session, taken
// off the computer once the account itself is deleted: the published
// credential bindings of the vault (keyring, "cloud-native-bindings"), the
// local replica ("TarnwickCloudReplicas/<scope>/") and the vault keys with
// their root material (keyring, "cloud-vault"). The vault is found through
// the stored keys of the session's identity and device; without stored keys
// there is no vault of the account here and nothing to remove. The keys go
// last, so that a removal that failed halfway can be run again and still
// finds the rest. The local servers, model profiles and conversations are
// the guest's and stay.
//
// Blocks on the keyring and the file system: workers only. The vault
// session must be stopped first (its replica closed).

#include "cloud/CloudAccountRecords.h"

#include <QString>

#include <exception>
#include <memory>

namespace tw {

class DesktopCloudBindingStore;
class VaultKeyStore;

// The removal did not finish; the account is deleted all the same.
class CloudAccountLocalDataError : public std::exception {
public:
    const char* what() const noexcept override { return "localDataRemains"; }
    friend bool operator==(const CloudAccountLocalDataError&, const CloudAccountLocalDataError&) { return true; }
};

struct DesktopCloudAccountErasure {
    std::shared_ptr<VaultKeyStore> keys;
    // None: no bindings were ever published here.
    std::shared_ptr<DesktopCloudBindingStore> bindings;
    // The folder that holds every scope's replica directory.
    QString replicaDirectory;

    // CloudAccountLocalDataError when anything could not be read or removed.
    void erase(const TarnwickAccountSession& session) const;
};

} // namespace tw
