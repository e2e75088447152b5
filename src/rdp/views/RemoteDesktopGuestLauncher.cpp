/*
 * Each call from the guest page either becomes a route handed to the window opener or opens the
 * connection editor on the page's window. The editor path also returns a handle, through which the
 * page passes on address candidates it learns after the sheet is already open.
 */
#include "rdp/views/RemoteDesktopGuestLauncher.h"

#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/AddRDPConnectionSheet.h"

#include <QPointer>

#include <stdexcept>

namespace tw {

namespace {

// The editor as the guest page holds it; it goes quiet when the sheet closes.
class GuestEditorHandle : public PVERDPEditorHandle {
public:
    explicit GuestEditorHandle(AddRDPConnectionSheet* sheet) : sheet_(sheet) {}
    void setAddressCandidates(std::vector<PVEGuestAddressCandidate> candidates) override
    {
        if (sheet_)
            sheet_->setAddressCandidates(std::move(candidates));
    }

private:
    // Set to null by Qt once the sheet is destroyed, so a page may keep the handle longer than the
    // sheet lives.
    QPointer<AddRDPConnectionSheet> sheet_;
};

} // namespace

RemoteDesktopGuestLauncher::RemoteDesktopGuestLauncher(ServerDirectoryStore& directory,
                                                       std::shared_ptr<RDPCredentialStore> credentials,
                                                       RemoteDesktopWindowOpening& windows)
    : directory_(&directory), credentials_(std::move(credentials)), windows_(windows)
{
    if (!credentials_)
        throw std::invalid_argument("RemoteDesktopGuestLauncher needs the RDP credential store");
}

void RemoteDesktopGuestLauncher::openGuestConsole(const QUuid& serverID, const QString& instanceID)
{
    windows_.openRemoteDesktopWindow(RemoteDesktopWindowRoute::pveConsole(serverID, instanceID));
}

void RemoteDesktopGuestLauncher::openRDPDesktop(const QUuid& connectionID)
{
    windows_.openRemoteDesktopWindow(RemoteDesktopWindowRoute::rdp(connectionID));
}

std::shared_ptr<PVERDPEditorHandle> RemoteDesktopGuestLauncher::editRDPConnection(QWidget* parent,
                                                                                  PVERDPEditorRequest request)
{
    // Without a directory there is nowhere to save to; the caller gets a null handle and no sheet
    // opens.
    if (!directory_)
        return nullptr;
    // The sheet belongs to the page's top-level window, or to none when parent is null.
    auto* sheet = openRDPConnectionEditor(parent ? parent->window() : nullptr, *directory_, credentials_,
                                          std::move(request.existingConnection), request.binding,
                                          std::move(request.addressCandidates), std::move(request.onSaved));
    // onClosed was not moved into the call above, so it is still whole here. It runs on finished,
    // whether the sheet was accepted or rejected.
    if (request.onClosed)
        QObject::connect(sheet, &QDialog::finished, sheet, [onClosed = std::move(request.onClosed)] { onClosed(); });
    return std::make_shared<GuestEditorHandle>(sheet);
}

} // namespace tw
