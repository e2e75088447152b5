#pragma once

#include "foundation/Date.h"
#include "foundation/Json.h"
#include "inventory/PVERDPConnectionBinding.h"
#include "inventory/RDPConnectionProfile.h"
#include "inventory/RemoteDesktopQualityProfile.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace tw {

// One saved remote desktop. `id` is also the keyring account of its RDP
// credential; the record holds no password and no logon domain. Equality
// covers every field.
struct ManagedRDPConnection {
    QUuid id;
    QString displayName;
    QString host;
    quint16 port = 3389;
    // The user name recorded with the desktop (the credential's own user name
    // is the one a connection uses).
    QString username;
    RDPDesktopSize initialResolution;
    RemoteDesktopQualityProfile qualityProfile = RemoteDesktopQualityProfile::automatic;
    std::optional<PVERDPConnectionBinding> pveBinding;
    std::optional<QString> trustedCertificateFingerprint;
    Date updatedAt;

    // The checked profile the RDP client connects with: host, port,
    // resolution and pinned fingerprint from this record, the user name and
    // domain of the saved credential, certificate policy
    // askForUnknownCertificate. Throws RDPConnectionProfileError (missingHost,
    // invalidPort, missingUsername, invalidResolution; the first failed check).
    RDPConnectionProfile makeConnectionProfile(const QString& username, const std::optional<QString>& domain,
                                               const RDPTransportQualitySettings& transportQuality) const;

    friend bool operator==(const ManagedRDPConnection&, const ManagedRDPConnection&) = default;
};

namespace json {
// "port" is 0 to 65535.
template <>
struct Codec<ManagedRDPConnection> : RecordCodec<ManagedRDPConnection> {
    static auto fields()
    {
        using R = ManagedRDPConnection;
        return std::tuple{field("id", &R::id),
                          field("displayName", &R::displayName),
                          field("host", &R::host),
                          field("port", &R::port),
                          field("username", &R::username),
                          field("initialResolution", &R::initialResolution),
                          field("qualityProfile", &R::qualityProfile),
                          field("pveBinding", &R::pveBinding),
                          field("trustedCertificateFingerprint", &R::trustedCertificateFingerprint),
                          field("updatedAt", &R::updatedAt)};
    }
};
} // namespace json

} // namespace tw
