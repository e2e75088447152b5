#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>
#include <QString>
#include <QUuid>
#include <variant>

namespace tw {

// What a remote-desktop window shows: the console of one Proxmox VE guest
// or one saved RDP desktop. It carries identifiers only, never credentials;
// equal routes name the same window. Keyed JSON form:
// {"pveConsole": {"serverID", "instanceID"}} or {"rdp": {"connectionID"}}.
class RemoteDesktopWindowRoute {
public:
    struct PVEConsole {
        QUuid serverID;
        QString instanceID;
        friend bool operator==(const PVEConsole&, const PVEConsole&) = default;
    };
    struct RDP {
        QUuid connectionID;
        friend bool operator==(const RDP&, const RDP&) = default;
    };

    RemoteDesktopWindowRoute(PVEConsole value) : value_(std::move(value)) {}
    RemoteDesktopWindowRoute(RDP value) : value_(value) {}

    static RemoteDesktopWindowRoute pveConsole(const QUuid& serverID, const QString& instanceID)
    {
        return PVEConsole{serverID, instanceID};
    }
    static RemoteDesktopWindowRoute rdp(const QUuid& connectionID) { return RDP{connectionID}; }

    const PVEConsole* pveConsole() const { return std::get_if<PVEConsole>(&value_); }
    const RDP* rdp() const { return std::get_if<RDP>(&value_); }

    // Encoding and decoding of the keyed form; decoding fails with
    // "Invalid number of keys found, expected one." unless exactly one
    // outer key names a case (other keys are not counted).
    Json encoded() const;
    static RemoteDesktopWindowRoute decoded(const Json& json, const std::string& path = {});

    friend bool operator==(const RemoteDesktopWindowRoute&, const RemoteDesktopWindowRoute&) = default;

private:
    std::variant<PVEConsole, RDP> value_;
};

// The case discriminator first (0 Proxmox console, 1 RDP), then the payload.
size_t qHash(const RemoteDesktopWindowRoute& route, size_t seed = 0) noexcept;

namespace json {
template <>
struct Codec<RemoteDesktopWindowRoute> {
    static RemoteDesktopWindowRoute decode(const Json& j, const std::string& path)
    {
        return RemoteDesktopWindowRoute::decoded(j, path);
    }
    static Json encode(const RemoteDesktopWindowRoute& route) { return route.encoded(); }
};
} // namespace json

// Opens the window of a route, or brings it forward when it is open. Views
// that open a remote desktop take this; the application's window controller
// implements it.
class RemoteDesktopWindowOpening {
public:
    virtual ~RemoteDesktopWindowOpening() = default;
    virtual void openRemoteDesktopWindow(const RemoteDesktopWindowRoute& route) = 0;
};

} // namespace tw
