#pragma once

// The RDP connection editor as a Proxmox guest's page shows it: for the
// guest's binding, from the desktop already bound to it or the editor's
// defaults, with the guest agent's address suggestions as they arrive.

#include "pve/views/PVERDPEditorPresenting.h"
#include "rdp/RDPCredentialStore.h"

#include <QPointer>

#include <memory>

namespace tw {

class ServerDirectoryStore;

class RDPGuestEditorPresenter : public PVERDPEditorPresenting {
public:
    // Both are required; the directory outlives the presenter.
    RDPGuestEditorPresenter(ServerDirectoryStore& directory, std::shared_ptr<RDPCredentialStore> credentials);

    std::shared_ptr<PVERDPEditorHandle> editRDPConnection(QWidget* parent, PVERDPEditorRequest request) override;

private:
    QPointer<ServerDirectoryStore> directory_;
    std::shared_ptr<RDPCredentialStore> credentials_;
};

} // namespace tw
