#pragma once

// The secret store of the desktop: the freedesktop Secret Service (the GNOME
// keyring, KWallet, KeePassXC, ...) through libsecret. Items carry the schema
// "com.tarnwick.Secret" with the string attributes "service" and "account";
// new items go into the default collection ("login" on most desktops) under
// the label the caller gives. Secrets travel over D-Bus in an encrypted
// session.
//
// Reads without interaction never unlock: an item in a locked collection
// answers interactionNotAllowed. Interactive reads, writes and removals may
// show the keyring's unlock prompt, and so does unlock(): it asks the
// service to unlock the collections that hold locked items of the schema (one
// item of each such collection is named), else the default collection. When no Secret Service answers (no
// session bus, or nothing owns the service name), every call answers
// SecretStatus::notAvailable; nothing falls back to a file.
//
// Calls block; make them on worker threads. The connection to the service is
// opened on first use, shared by all threads, and opened again when the
// service has been restarted.

#include "foundation/SecretStore.h"

#include <memory>

namespace tw {

class SecretServiceStore final : public SecretStore {
public:
    // Talks to the Secret Service of the session bus under its standard name
    // ("org.freedesktop.secrets", or $SECRET_SERVICE_BUS_NAME as libsecret
    // reads it).
    SecretServiceStore();
    ~SecretServiceStore() override;

    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    // The schema name and attribute names of the items.
    static constexpr const char* schemaName = "com.tarnwick.Secret";

protected:
    SecretReadResult readItem(const QString& service, const QString& account, bool allowsInteraction,
                              std::stop_token stop) override;
    std::int32_t writeItem(const QString& service, const QString& account, const QByteArray& data,
                           const QString& label) override;
    std::int32_t removeItem(const QString& service, const QString& account) override;
    std::int32_t itemLockState(const QString& service, const QString& account, std::stop_token stop) override;
    std::int32_t unlockItems(std::stop_token stop) override;
    SecretAccountList listAccounts(const QString& service) override;
    // One path search per account (all sent together) and one call for the
    // secrets of every unlocked item; a locked item, or a failed secret call, reads them one
    // by one as readItem() does. Items read before are read at their
    // remembered paths in one secret call, each confirmed by its content
    // when `recognizes` accepts it, else by its attributes asked beside.
    SecretReadList readItems(const QString& service, const QStringList& accounts, bool allowsInteraction,
                             const ItemRecognizer& recognizes, std::stop_token stop) override;
    // One search of the service's items with their secrets.
    SecretServiceItems readAllItems(const QString& service, std::stop_token stop) override;
    // One search: the item it finds is read, checked and updated.
    std::int32_t rewriteItem(const QString& service, const QString& account, const ItemCheck& check,
                             const QByteArray& data) override;

    // One search that neither unlocks nor loads anything; a new item is
    // stored only when it found none.
    std::int32_t addItem(const QString& service, const QString& account, const QByteArray& data,
                         const QString& label) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tw
