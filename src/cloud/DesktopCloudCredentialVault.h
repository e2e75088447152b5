#pragma once

// The keyring store of the personal account on this computer. Three kinds
// of items, all under one service, each named by a labelled digest:
// - "credentials-v1" (issuer, subject, device ID): the session's tokens;
// - "installation-v1" (issuer, subject): this computer's device ID and the
//   raw bytes of its Ed25519 signing key;
// - "session-index-v1" (issuer): the remembered session of that issuer and
//   the marker of a sign-out clean-up not finished yet.
// Values are the JSON text of their records, at most 131,072 bytes either
// way. Every failure, whatever its cause (no Secret Service, a refused
// unlock, a broken record), is CloudError::vaultUnavailable; the error never
// carries an item's content, and nothing here logs.
//
// Every instance of the process shares one lock around its keyring calls,
// so a read-modify-write never interleaves with another instance's. Writes
// update an existing item and otherwise add one; the add never replaces an
// item (KeychainItemAccess), and when another writer created it in between
// the value is stored by one more update.
//
// The calls block on D-Bus and on the user answering an unlock prompt: call
// them on a worker thread, never on the UI thread (debug builds assert it).

#include "cloud/CloudCredentialVault.h"
#include "cloud/KeychainItemAccess.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tw {

class DesktopCloudCredentialVault final : public CloudCredentialVault, public CloudSessionPersistence {
public:
    // The program's service for the account's items.
    static constexpr const char* serviceName = "com.quorvel.tarnwick.cloud-auth";
    // The largest item value written or read.
    static constexpr qsizetype maximumItemSize = 131072;
    // The labels that open every item's digest account.
    static constexpr const char* credentialsLabel = "credentials-v1";
    static constexpr const char* installationLabel = "installation-v1";
    static constexpr const char* sessionIndexLabel = "session-index-v1";

    // `service` is used as given. The program's access is
    // SecretStoreKeychainAccess over the desktop's Secret Service.
    DesktopCloudCredentialVault(QString service, std::shared_ptr<KeychainItemAccess> access);

    const QString& service() const { return service_; }

    std::optional<CloudCredentials> loadCredentials(const CloudCredentialScope& scope) override;
    void saveCredentials(const CloudCredentials& credentials, const CloudCredentialScope& scope) override;
    void deleteCredentials(const CloudCredentialScope& scope) override;
    std::optional<DeviceInstallation> loadInstallation(const CloudAccountIdentity& identity) override;
    void saveInstallation(const DeviceInstallation& installation, const CloudAccountIdentity& identity) override;
    void deleteInstallation(const CloudAccountIdentity& identity) override;

    std::optional<TarnwickAccountSession> loadSession(const QUrl& issuer) override;
    void saveSession(const TarnwickAccountSession& session) override;
    std::optional<CloudSessionRemoval> pendingRemoval(const QUrl& issuer) override;
    void markRemovalPending(CloudSessionRemoval removal, const QUrl& issuer) override;
    void deleteSession(const QUrl& issuer) override;

    // The digest accounts of the three items.
    static QString credentialsAccount(const CloudCredentialScope& scope);
    static QString installationAccount(const CloudAccountIdentity& identity);
    static QString sessionAccount(const QUrl& issuer);

    // Whether `session` may be remembered as the session of `issuer`: the
    // same issuer text; an https issuer with a host and without user,
    // password, query or fragment; a subject and a device ID of 1 to 128
    // UTF-8 bytes; an account ID in the UUID text form.
    static bool acceptsSession(const TarnwickAccountSession& session, const QUrl& issuer);

private:
    void deleteItem(const QString& account);

    QString service_;
    std::shared_ptr<KeychainItemAccess> access_;
};

} // namespace tw
