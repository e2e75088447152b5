#pragma once

// The RDP desktop editor as a guest's detail asks for it: for one Proxmox
// guest, starting from the desktop already bound to it or from the editor's
// defaults with the guest's binding, with the addresses the guest agent
// reported. The remote-desktop area owns the editor (and sits above this
// one), so the composition root hands the detail an implementation.

#include "inventory/ManagedRDPConnection.h"
#include "inventory/PVERDPConnectionBinding.h"
#include "pve/PVEGuestAddressCandidate.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace tw {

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

class PVERDPEditorPresenting {
public:
    virtual ~PVERDPEditorPresenting() = default;
    // Shows the editor over `parent`'s window; none when it cannot be shown.
    virtual std::shared_ptr<PVERDPEditorHandle> editRDPConnection(QWidget* parent, PVERDPEditorRequest request) = 0;
};

} // namespace tw
