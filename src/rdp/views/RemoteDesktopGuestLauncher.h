#pragma once

// What a Proxmox guest's page opens on the remote-desktop side: the guest's
// console window and the window of a saved RDP desktop (through the window
// opener), and the RDP connection editor for the guest, with its binding and
// the guest agent's address suggestions as they arrive.

#include "pve/views/PVEGuestLaunching.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/base/RemoteDesktopWindowRoute.h"

#include <QPointer>

#include <memory>

namespace tw {

class ServerDirectoryStore;

class RemoteDesktopGuestLauncher : public PVEGuestLaunching {
public:
    // All three are required; the directory and the opener outlive the launcher.
    RemoteDesktopGuestLauncher(ServerDirectoryStore& directory, std::shared_ptr<RDPCredentialStore> credentials,
                               RemoteDesktopWindowOpening& windows);

    void openGuestConsole(const QUuid& serverID, const QString& instanceID) override;
    void openRDPDesktop(const QUuid& connectionID) override;
    std::shared_ptr<PVERDPEditorHandle> editRDPConnection(QWidget* parent, PVERDPEditorRequest request) override;

private:
    QPointer<ServerDirectoryStore> directory_;
    std::shared_ptr<RDPCredentialStore> credentials_;
    RemoteDesktopWindowOpening& windows_;
};

} // namespace tw
