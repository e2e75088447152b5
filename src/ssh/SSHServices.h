#pragma once

// What the SSH features of the application share: the host-key trust (with
// its pin store) and the keychain that holds the stored credentials. The
// composition root creates both once; the sheets and flows that connect with
// a stored credential or let the user approve a host key take them at
// construction.

#include "inventory/KeychainManager.h"
#include "ssh/DesktopSSHHostTrust.h"

#include <memory>
#include <stdexcept>

namespace tw {

struct SSHServices {
    // The trust must not be null; both must outlive every holder.
    SSHServices(std::shared_ptr<DesktopSSHHostTrust> hostTrust, KeychainManager& keychain)
        : hostTrust(std::move(hostTrust)), keychain(&keychain)
    {
        if (!this->hostTrust)
            throw std::invalid_argument("SSHServices needs a host-key trust");
    }

    std::shared_ptr<DesktopSSHHostTrust> hostTrust; // never null
    KeychainManager* keychain;                      // never null
};

} // namespace tw
