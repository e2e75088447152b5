#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>
#include <QString>
#include <optional>

namespace tw {

// The normalised connection of one Proxmox server record: under this identity
// its credentials are bound and its certificate is pinned. Built from a
// ManagedServer by connectionIdentity() (inventory/ManagedServer.h); the host
// is lower case and carries no brackets.
struct PVEConnectionIdentity {
    QString scheme;
    QString host;
    qint64 port = 0;
    bool allowsSelfSignedCertificate = false;
    QString account;
    std::optional<QString> certificateFingerprint;

    // scheme "://" host ":" port; a host containing ":" is put in brackets
    // ("https://[fe80::1]:8006"). The key of the certificate pins.
    QString authority() const;

    // Scheme exactly "https", a host, a port from 1 to 65535.
    bool isValid() const;

    friend bool operator==(const PVEConnectionIdentity&, const PVEConnectionIdentity&) = default;
};

size_t qHash(const PVEConnectionIdentity& identity, size_t seed = 0) noexcept;

namespace json {
template <>
struct Codec<PVEConnectionIdentity> : RecordCodec<PVEConnectionIdentity> {
    static auto fields()
    {
        using R = PVEConnectionIdentity;
        return std::tuple{field("scheme", &R::scheme),
                          field("host", &R::host),
                          field("port", &R::port),
                          field("allowsSelfSignedCertificate", &R::allowsSelfSignedCertificate),
                          field("account", &R::account),
                          field("certificateFingerprint", &R::certificateFingerprint)};
    }
};
} // namespace json

} // namespace tw
