#pragma once

// The two switches of a Proxmox guest's console window, read anew at every
// call (nothing is cached, and the program never writes them):
//
//   pveDirectNoVNC: a virtual machine's console starts in the program's own
//     direct noVNC console instead of Proxmox's official web console. The
//     environment variable "TARNWICK_PVE_DIRECT_NOVNC", when set at all,
//     decides alone: on for "1", "true", "yes" or "on" in any letter case
//     (not trimmed; anything else, the empty value included, is off).
//     Otherwise the user default "RemoteDesktop.PVEDirectNoVNC" when it holds
//     a Boolean; off by default.
//   pveOfficialConsoleFallback: the direct console offers the official one
//     when it fails. The user default
//     "RemoteDesktop.PVEOfficialConsoleFallback" when it holds a Boolean; on
//     by default.

#include <QString>

#include <optional>

namespace tw {

class SettingsStore;

struct RemoteDesktopFeatureSwitches {
    static inline const char* const directNoVNCEnvironmentVariable = "TARNWICK_PVE_DIRECT_NOVNC";
    static inline const QString directNoVNCKey = QStringLiteral("RemoteDesktop.PVEDirectNoVNC");
    static inline const QString officialConsoleFallbackKey =
        QStringLiteral("RemoteDesktop.PVEOfficialConsoleFallback");

    // With the process environment.
    static bool pveDirectNoVNC(const SettingsStore& defaults);
    // With the variable's value as given (none: the variable is not set).
    static bool pveDirectNoVNC(const SettingsStore& defaults, const std::optional<QString>& environmentValue);
    static bool pveOfficialConsoleFallback(const SettingsStore& defaults);
};

} // namespace tw
