#pragma once

// The silent check behind the main window's credential banner: would any
// saved server's stored credential need the user before it could be read
// (its keyring collection is locked)? The keyring is asked for each item's
// locked state only; no secret is fetched and no prompt can appear.

#include "inventory/ManagedServer.h"

#include <QList>
#include <QCoroTask>

#include <memory>
#include <stop_token>

namespace tw {

class KeychainManager;

// One server after the other, in the given order: a Linux server's SSH
// credential; a Proxmox server's API token, and only when there is none its
// password. True at the first item that needs the user (the rest are not
// asked); false when none does, when there are no servers, and when the
// workspace is not open (then nothing is asked). Any other answer (absent,
// readable, a failure) counts as no authorisation needed. Throws only
// CancellationError.
QCoro::Task<bool> credentialAuthorizationNeeded(QList<ManagedServer> servers,
                                                std::shared_ptr<KeychainManager> keychain,
                                                bool workspaceAllowed, std::stop_token stop = {});

} // namespace tw
