#pragma once

#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tw {

// The picture-quality preset of a remote desktop, stored in the desktop
// records as its raw value (the case name).
enum class RemoteDesktopQualityProfile { automatic, sharp, balanced, lowBandwidth };

// Every case, in the order in which pickers offer them.
inline constexpr std::array<RemoteDesktopQualityProfile, 4> allRemoteDesktopQualityProfiles{
    RemoteDesktopQualityProfile::automatic, RemoteDesktopQualityProfile::sharp,
    RemoteDesktopQualityProfile::balanced, RemoteDesktopQualityProfile::lowBandwidth};

QString rawValue(RemoteDesktopQualityProfile profile);
std::optional<RemoteDesktopQualityProfile> remoteDesktopQualityProfile(QStringView rawValue);

namespace json {
template <>
struct Codec<RemoteDesktopQualityProfile> : EnumCodec<RemoteDesktopQualityProfile> {
    static constexpr const char* noun = "quality profile";
    static constexpr EnumTable<RemoteDesktopQualityProfile, 4> cases{{
        {RemoteDesktopQualityProfile::automatic, "automatic"},
        {RemoteDesktopQualityProfile::sharp, "sharp"},
        {RemoteDesktopQualityProfile::balanced, "balanced"},
        {RemoteDesktopQualityProfile::lowBandwidth, "lowBandwidth"},
    }};
};
} // namespace json

} // namespace tw
