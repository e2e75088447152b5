#pragma once

// Proves a Proxmox credential before anything is kept: with self-signed
// certificates allowed, the certificate the server presents must be the one
// pinned for its address (otherwise the caller gets the challenge to show
// and nothing is sent); then a client of its own signs in with the entered
// token or password and reads the cluster resource list. Only then is the
// credential bound to the server's connection and written to the keyring
// (the other kind's item deleted; its failed deletion fails the save, as an
// old token would shadow a new password). The server directory is the
// caller's: it adds or updates the record after this succeeds, so a failed
// write never leaves a record bound to no credential.

#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"
#include "pve/base/PVECertificateTrustStore.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stop_token>

namespace tw {

struct PVECredentialEntry {
    enum class Method { token, password };
    Method method = Method::token;
    QString tokenID;
    QString tokenSecret;
    QString username;  // password sign-in; an empty one (after trimming) is "root"
    QString password;
    QString realm = QStringLiteral("pam");

    // With a token, ID and secret; with a password, password and realm; as typed.
    bool isComplete() const;
    // The user name trimmed, "root" when nothing is left.
    QString effectiveUsername() const;
};

class PVECredentialVerification {
public:
    // The check alone: the certificate (when self-signed certificates are
    // allowed), the sign-in and one read of the cluster resources, with a
    // client of its own that is dropped afterwards. Returns the challenge to
    // confirm when the certificate is not the pinned one (nothing sent),
    // none when the credential works. Stores nothing.
    static QCoro::Task<std::optional<PVECertificateChallenge>> verify(ManagedServer candidate, PVECredentialEntry entry,
                                                                     const PVECertificateTrustStore& pins,
                                                                     std::stop_token stop = {});
    // Returns the challenge to confirm when the certificate is not the pinned
    // one (nothing sent, nothing written), none when the credential was
    // verified and saved. Fails with the probe's, the client's or the
    // keyring's error; CancellationError when stopped (checked before the
    // keyring write).
    static QCoro::Task<std::optional<PVECertificateChallenge>> verifyAndStore(ManagedServer candidate,
                                                                             PVECredentialEntry entry,
                                                                             const PVECertificateTrustStore& pins,
                                                                             KeychainManager& keychain,
                                                                             std::stop_token stop = {});
};

} // namespace tw
