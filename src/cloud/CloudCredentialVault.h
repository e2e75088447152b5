#pragma once

// The two storage contracts of the account client: where a session's
// tokens and this computer's installation are kept (CloudCredentialVault),
// and the remembered session of an issuer with the marker of a sign-out
// clean-up not finished yet (CloudSessionPersistence). Every operation is
// synchronous, may block on the keyring (an unlock prompt included) and
// throws CloudError::vaultUnavailable on any failure: call them on a
// worker, never on the UI thread.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCredentials.h"

#include <QUrl>

#include <optional>

namespace tw {

class CloudCredentialVault {
public:
    virtual ~CloudCredentialVault() = default;
    // None when there is no item.
    virtual std::optional<CloudCredentials> loadCredentials(const CloudCredentialScope& scope) = 0;
    virtual void saveCredentials(const CloudCredentials& credentials, const CloudCredentialScope& scope) = 0;
    // Succeeds when there is no item.
    virtual void deleteCredentials(const CloudCredentialScope& scope) = 0;
    virtual std::optional<DeviceInstallation> loadInstallation(const CloudAccountIdentity& identity) = 0;
    virtual void saveInstallation(const DeviceInstallation& installation, const CloudAccountIdentity& identity) = 0;
    virtual void deleteInstallation(const CloudAccountIdentity& identity) = 0;
};

class CloudSessionPersistence {
public:
    virtual ~CloudSessionPersistence() = default;
    // The remembered session of the issuer; none when there is no item or
    // the item holds only a pending removal.
    virtual std::optional<TarnwickAccountSession> loadSession(const QUrl& issuer) = 0;
    // Checks the session, then stores it as its own issuer's session; a
    // pending removal stored before is dropped.
    virtual void saveSession(const TarnwickAccountSession& session) = 0;
    virtual std::optional<CloudSessionRemoval> pendingRemoval(const QUrl& issuer) = 0;
    // Records a removal still to do, keeping the session and never
    // narrowing `installation` back to `credentials`.
    virtual void markRemovalPending(CloudSessionRemoval removal, const QUrl& issuer) = 0;
    virtual void deleteSession(const QUrl& issuer) = 0;
};

} // namespace tw
