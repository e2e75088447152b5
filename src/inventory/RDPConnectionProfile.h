#pragma once

#include "inventory/RDPCertificatePolicy.h"
#include "inventory/RDPConnectionProfileError.h"
#include "inventory/RDPDesktopSize.h"
#include "inventory/RDPTransportQualitySettings.h"

#include <QString>
#include <optional>

namespace tw {

// Everything the RDP client needs to connect, except the password. A profile
// made by make() (or read from JSON) holds its invariants: host and user name
// trimmed and not empty, port not 0, each side of the resolution 200 to 8192,
// domain and fingerprint trimmed and absent rather than empty.
struct RDPConnectionProfile {
    static constexpr qint64 minimumResolutionSide = 200;
    static constexpr qint64 maximumResolutionSide = 8192;

    QString host;
    quint16 port = 0;
    QString username;
    std::optional<QString> domain;
    RDPDesktopSize initialResolution;
    RDPCertificatePolicy certificatePolicy = RDPCertificatePolicy::askForUnknownCertificate;
    std::optional<QString> trustedCertificateFingerprint;
    RDPTransportQualitySettings transportQuality;

    // Normalises and checks the values, in this order, the first failure
    // deciding: host (missingHost), port (invalidPort), user name
    // (missingUsername), resolution (invalidResolution). Throws
    // RDPConnectionProfileError.
    static RDPConnectionProfile make(const QString& host, quint16 port, const QString& username,
                                     const std::optional<QString>& domain, RDPDesktopSize initialResolution,
                                     RDPCertificatePolicy certificatePolicy,
                                     const std::optional<QString>& trustedCertificateFingerprint,
                                     RDPTransportQualitySettings transportQuality);

    // "RDPConnectionProfile(host: …, port: …, username: …, domain: …|<none>,
    // resolution: WxH, certificatePolicy: …, codec: …)"; never shows the
    // fingerprint or any secret.
    QString description() const;

    friend bool operator==(const RDPConnectionProfile&, const RDPConnectionProfile&) = default;
};

namespace json {
// Decoding applies make()'s rules (and throws RDPConnectionProfileError when
// one fails); missing transport settings read as the defaults, and the
// accept-any policy reads as askForUnknownCertificate, so no stored or
// imported profile connects to an unchecked server. Encoding does not
// validate.
template <>
struct Codec<RDPConnectionProfile> : RecordCodec<RDPConnectionProfile> {
    static auto fields()
    {
        using R = RDPConnectionProfile;
        return std::tuple{field("host", &R::host),
                          field("port", &R::port),
                          field("username", &R::username),
                          field("domain", &R::domain),
                          field("initialResolution", &R::initialResolution),
                          field("certificatePolicy", &R::certificatePolicy),
                          field("trustedCertificateFingerprint", &R::trustedCertificateFingerprint),
                          defaultedField("transportQuality", &R::transportQuality,
                                         RDPTransportQualitySettings::defaults())};
    }
    static RDPConnectionProfile validated(const RDPConnectionProfile& decoded, const std::string& path);
};
} // namespace json

} // namespace tw
