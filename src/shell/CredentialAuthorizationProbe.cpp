/*
 * Asks the keyring about one server's stored credential at a time, awaiting each answer before
 * moving on, and ends at the first one that is locked.
 */
#include "shell/CredentialAuthorizationProbe.h"

#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"

namespace tw {

QCoro::Task<bool> credentialAuthorizationNeeded(QList<ManagedServer> servers,
                                                std::shared_ptr<KeychainManager> keychain,
                                                bool workspaceAllowed, std::stop_token stop)
{
    using Access = KeychainManager::ItemAccess;
    if (!workspaceAllowed || servers.isEmpty())
        co_return false;
    for (const ManagedServer& server : servers) {
        const QString account = uuidText(server.id);
        Access access = Access::unknown;
        if (server.kind == ServerKind::linux) {
            access = co_await keychain->itemAccess(KeychainManager::sshPasswordService, account, stop);
        } else {
            access = co_await keychain->itemAccess(KeychainManager::service, account, stop);
            // Any token answer other than missing settles the server, so a locked token gives true
            // even when a readable password is stored beside it.
            if (access == Access::missing)
                access = co_await keychain->itemAccess(KeychainManager::passwordService, account, stop);
        }
        if (access == Access::needsAuthorization)
            co_return true;
    }
    co_return false;
}

} // namespace tw
