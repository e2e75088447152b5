#pragma once

// What a guest's detail asks of the remote-desktop side: open the guest's
// Proxmox console window, open the window of a saved RDP desktop, and show
// the RDP desktop editor for a guest. The remote-desktop area owns those
// windows and the editor (and sits above this one), so the composition root
// hands the detail an implementation of this contract.

#include "inventory/ManagedRDPConnection.h"
#include "inventory/PVERDPConnectionBinding.h"
#include "pve/PVEGuestAddressCandidate.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace tw {

// The RDP desktop editor of one guest.
struct PVERDPEditorRequest {
    // The desktop already bound to the guest, if any: the editor starts from
    // its values; otherwise from its defaults with the guest's binding.
    std::optional<ManagedRDPConnection> existingConnection;
    PVERDPConnectionBinding binding;
    // What the guest agent reported so far (often nothing yet).
    std::vector<PVEGuestAddressCandidate> addressCandidates;
    // Called once with the saved record after the editor saved it to the
    // directory, before it closes.
    std::function<void(const ManagedRDPConnection&)> onSaved;
    // Called when the editor closed, whichever way.
    std::function<void()> onClosed;
};

// The editor as shown: candidates that arrive while it is open go in here.
class PVERDPEditorHandle {
public:
    virtual ~PVERDPEditorHandle() = default;
    virtual void setAddressCandidates(std::vector<PVEGuestAddressCandidate> candidates) = 0;
};

class PVEGuestLaunching {
public:
    virtual ~PVEGuestLaunching() = default;
    // The remote-desktop window of the guest's Proxmox console (the cluster's
    // saved-server id and the guest's id, "qemu/101"); opens or raises it.
    virtual void openGuestConsole(const QUuid& serverID, const QString& instanceID) = 0;
    // The remote-desktop window of a saved RDP desktop.
    virtual void openRDPDesktop(const QUuid& connectionID) = 0;
    // Shows the editor over `parent`'s window; none when it cannot be shown.
    virtual std::shared_ptr<PVERDPEditorHandle> editRDPConnection(QWidget* parent, PVERDPEditorRequest request) = 0;
};

} // namespace tw
