#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>
#include <QSet>
#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tw {

// An optional feature of the remote side of a remote-desktop session. Its
// JSON form is its raw value, the case name (case-sensitive).
enum class RemoteDesktopCapability { dynamicResolution, clipboard, audio, multiMonitor, remoteCursor, graphicsPipeline };

inline constexpr std::array<RemoteDesktopCapability, 6> allRemoteDesktopCapabilities{
    RemoteDesktopCapability::dynamicResolution, RemoteDesktopCapability::clipboard,
    RemoteDesktopCapability::audio,             RemoteDesktopCapability::multiMonitor,
    RemoteDesktopCapability::remoteCursor,      RemoteDesktopCapability::graphicsPipeline};

QString rawValue(RemoteDesktopCapability capability);
std::optional<RemoteDesktopCapability> remoteDesktopCapability(QStringView rawValue);

// Hashes as its raw value does.
size_t qHash(RemoteDesktopCapability capability, size_t seed = 0) noexcept;

// What the remote side has reported it offers; empty until it reports.
struct RemoteDesktopCapabilities {
    QSet<RemoteDesktopCapability> supported;

    bool contains(RemoteDesktopCapability capability) const { return supported.contains(capability); }

    // The RDP engine's display-capability bits: dynamic resolution (bit 0),
    // clipboard (bit 1), remote cursor (bit 2), graphics pipeline (bit 3).
    static RemoteDesktopCapabilities fromDisplayFlags(quint32 flags);

    friend bool operator==(const RemoteDesktopCapabilities&, const RemoteDesktopCapabilities&) = default;
};

namespace json {
template <>
struct Codec<RemoteDesktopCapability> : EnumCodec<RemoteDesktopCapability> {
    static constexpr const char* noun = "remote desktop capability";
    static constexpr EnumTable<RemoteDesktopCapability, 6> cases{{
        {RemoteDesktopCapability::dynamicResolution, "dynamicResolution"},
        {RemoteDesktopCapability::clipboard, "clipboard"},
        {RemoteDesktopCapability::audio, "audio"},
        {RemoteDesktopCapability::multiMonitor, "multiMonitor"},
        {RemoteDesktopCapability::remoteCursor, "remoteCursor"},
        {RemoteDesktopCapability::graphicsPipeline, "graphicsPipeline"},
    }};
};
} // namespace json

} // namespace tw
