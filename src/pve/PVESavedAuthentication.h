#pragma once

// The credential saved for one Proxmox server: its API token item or, when
// there is none, its password item, read from the keyring without connecting.

#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "inventory/PVECertificateTrustStore.h"

#include <QCoroTask>

#include <stop_token>
#include <variant>

namespace tw {

struct PVESavedAuthentication {
    std::variant<KeychainManager::TokenInfo, KeychainManager::PasswordInfo> item;

    bool isToken() const { return std::holds_alternative<KeychainManager::TokenInfo>(item); }
    const std::optional<PVECredentialBinding>& binding() const;
    // "token:<token id>" or "password:<user>@<realm>".
    QString authenticationIdentity() const;

    // Reads the server's token item, or its password item when no token is
    // saved (the password read's notFound reaches the caller when neither
    // exists; any other keyring error is thrown unchanged). Fails with
    // targetChanged for a record that is no Proxmox record or whose identity
    // is not valid, or whose identity changed while the keyring was read (a
    // pin confirmed meanwhile); with credentialRebindingRequired for an item
    // whose binding does not match the record's identity or names another
    // credential. An item without a binding is returned as it is. An item
    // bound while the address had no pinned certificate, to the record's
    // identity in every other field, is first re-bound to the certificate
    // confirmed since (KeychainManager::bindPVECredentialsToConfirmedCertificate,
    // which issues a new credential revision) and then read again; that
    // write's failure is thrown.
    static QCoro::Task<PVESavedAuthentication> load(ManagedServer server, KeychainManager& keychain,
                                                    const PVECertificateTrustStore& pins,
                                                    bool allowsTokenInteraction, bool allowsPasswordInteraction,
                                                    std::stop_token stop = {});
};

QString pveTokenAuthenticationIdentity(const QString& tokenID);
QString pvePasswordAuthenticationIdentity(const QString& username, const QString& realm);

} // namespace tw
