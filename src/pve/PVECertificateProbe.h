#pragma once

// Learns which certificate a Proxmox server presents without trusting it: a
// TLS handshake with an empty CA list, the leaf's fingerprint taken from the
// refused handshake, then the connection closed. No HTTP byte is sent. The
// user confirms the resulting challenge before the fingerprint is pinned.

#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVEConnectionIdentity.h"

#include <QCoroTask>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <optional>
#include <stop_token>

namespace tw {

// "AB:CD:..." (32 upper-case hexadecimal pairs) of the SHA-256 of the DER
// form; empty for a null certificate.
QString pveCertificateFingerprint(const QSslCertificate& certificate);

// What a probe saw: the certificate a server presented, and the pin stored
// for its authority when the probe ended (absent on a first connection; it
// may equal the new fingerprint).
struct PVECertificateChallenge {
    QString authority;
    QString fingerprint;
    std::optional<QString> previousFingerprint;

    QString id() const { return authority + u':' + fingerprint; }
    // The confirmation text: the first-connection line, an empty line, the
    // authority, "SHA-256" and the fingerprint; for a changed certificate
    // the changed-certificate line, the authority, then the pinned
    // fingerprint and the offered one, each under its own title.
    QString message() const;

    friend bool operator==(const PVECertificateChallenge&, const PVECertificateChallenge&) = default;
};

class PVECertificateProbe {
public:
    static constexpr std::chrono::milliseconds timeout{8000};

    // Fails with PVEError::invalidResponse for an identity that is not https
    // with a host and a port from 1 to 65535 (before connecting), with
    // PVEError::sslCertificateInvalid when the server showed no certificate,
    // with PVEError::timeout after 8 s, with PVEError::networkError for a
    // connection that failed before a certificate was seen, and with
    // CancellationError when stop is requested.
    static QCoro::Task<PVECertificateChallenge> observeFingerprint(PVEConnectionIdentity identity,
                                                                   const PVECertificateTrustStore& pins,
                                                                   std::stop_token stop = {});
};

} // namespace tw
