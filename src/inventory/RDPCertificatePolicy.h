#pragma once

#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tw {

// How a server certificate that matches no pinned fingerprint is treated. The
// order is fixed: the RDP bridge receives the position (0 to 2).
enum class RDPCertificatePolicy { systemTrust = 0, askForUnknownCertificate = 1, allowUntrustedForCurrentSession = 2 };

inline constexpr std::array<RDPCertificatePolicy, 3> allRDPCertificatePolicies{
    RDPCertificatePolicy::systemTrust, RDPCertificatePolicy::askForUnknownCertificate,
    RDPCertificatePolicy::allowUntrustedForCurrentSession};

QString rawValue(RDPCertificatePolicy policy);
std::optional<RDPCertificatePolicy> rdpCertificatePolicy(QStringView rawValue);

namespace json {
template <>
struct Codec<RDPCertificatePolicy> : EnumCodec<RDPCertificatePolicy> {
    static constexpr const char* noun = "certificate policy";
    static constexpr EnumTable<RDPCertificatePolicy, 3> cases{{
        {RDPCertificatePolicy::systemTrust, "systemTrust"},
        {RDPCertificatePolicy::askForUnknownCertificate, "askForUnknownCertificate"},
        {RDPCertificatePolicy::allowUntrustedForCurrentSession, "allowUntrustedForCurrentSession"},
    }};
};
} // namespace json

} // namespace tw
