#pragma once

// Proves a Proxmox credential before anything is kept: the certificate the
// server presents must be the one pinned for its address, or the one the
// user has just confirmed (otherwise the caller gets the challenge to show
// and nothing is sent), whether self-signed certificates are allowed or not;
// then a client of its own signs in with the entered token or password and
// reads the cluster resource list. Only then is a newly confirmed
// certificate pinned and the credential bound to the server's connection and
// written to the keyring (the other kind's item deleted; its failed deletion
// fails the save, as an old token would shadow a new password); a failed or
// stopped write puts the former pin back. The server directory is the
// caller's: it adds or updates the record after this succeeds, so a failed
// write never leaves a record bound to no credential, and a server that was
// never added leaves no pin behind.

#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"
#include "inventory/PVECertificateTrustStore.h"

#include <QCoroTask>
#include <QString>

#include <functional>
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
    // The check alone: the certificate, the sign-in and one read of the
    // cluster resources, with a client of its own that is dropped afterwards.
    // `confirmed` is a fingerprint the user accepted for the candidate's
    // address that is not pinned yet; the server must present it (or, without
    // it, the pinned one). Returns the challenge to confirm when it does not
    // (nothing sent), none when the credential works. Stores nothing.
    static QCoro::Task<std::optional<PVECertificateChallenge>> verify(ManagedServer candidate, PVECredentialEntry entry,
                                                                     const PVECertificateTrustStore& pins,
                                                                     std::optional<QString> confirmed = std::nullopt,
                                                                     std::stop_token stop = {});
    // Returns the challenge to confirm when the certificate is neither the
    // pinned nor the confirmed one (nothing sent, nothing written), none when
    // the credential was verified and saved, with the confirmed fingerprint
    // pinned first. Fails with the probe's, the client's or the keyring's
    // error; CancellationError when stopped (checked before and after the
    // keyring write); on every failure after the pin was stored the former
    // pin is back.
    static QCoro::Task<std::optional<PVECertificateChallenge>> verifyAndStore(
        ManagedServer candidate, PVECredentialEntry entry, PVECertificateTrustStore& pins, KeychainManager& keychain,
        std::optional<QString> confirmed = std::nullopt, std::stop_token stop = {});

    // Pins `fingerprint` for the server's address while `work` runs and
    // keeps it when the work succeeds; when it fails the address's former pin
    // (or none) is put back and the failure passed on. No fingerprint: the
    // work runs alone.
    static QCoro::Task<> pinWhile(PVECertificateTrustStore& pins, const ManagedServer& server,
                                  std::optional<QString> fingerprint, std::function<QCoro::Task<>()> work);
};

} // namespace tw
