#pragma once

// The content of a remote-desktop window whose route is the console of a
// Proxmox VE guest (RemoteDesktopWindowRoute::pveConsole). The window scene
// of the remote-desktop windows makes it; views that open a guest's console
// open the route through RemoteDesktopWindowOpening (pve/RemoteDesktopWindowRoute.h).
//
// It finds the server among the saved Proxmox servers and the guest in the
// cluster store's snapshot (keeping the last summary it saw, so an open
// console survives a snapshot that lacks the guest), refreshes the cluster
// while the guest is unknown, and shows the guest's console: the direct
// noVNC console when it is switched on and the guest is a virtual machine,
// else the server's own web console; a failed direct console falls back to
// the official one once, while the fallback setting allows it.

#include <QString>
#include <QUuid>

#include <functional>

class QWidget;

namespace tw {

class PVECertificateTrustStore;
class PVEClusterStore;
class ServerDirectoryStore;

struct PVEConsoleWindowServices {
    ServerDirectoryStore& directory;
    PVEClusterStore& monitoring;
    const PVECertificateTrustStore& pins;
    // The two switches of the remote-desktop settings, read when a console
    // window is made: the direct noVNC console (off unless switched on) and
    // the fallback to the official console (on unless switched off).
    std::function<bool()> isDirectNoVNCEnabled;
    std::function<bool()> isOfficialFallbackEnabled;
};

// A new window content for the guest `instanceID` ("qemu/100") of the
// Proxmox server `serverID`. The services must outlive it.
QWidget* makePVEConsoleWindowContent(const QUuid& serverID, const QString& instanceID,
                                     const PVEConsoleWindowServices& services, QWidget* parent = nullptr);

} // namespace tw
