#pragma once

// The bottom layer of the account's keyring stores: four item calls (copy
// matching, update, add, delete) over the project's SecretStore, each
// answering the store's status unchanged, and the labelled digest that
// names the stores' items. The stores above build their own queries and
// read the statuses themselves.
//
// "add" fails with duplicateItem when the item exists, which the Secret
// Service does not do by itself (storing there replaces an item): a racing
// writer could otherwise replace this device's installation key and lose
// its identity. The existence check and the store run under one
// process-wide lock, and the program's single-instance guard keeps a second
// process from racing it. Every call may block on D-Bus or an unlock prompt:
// workers only, never the UI thread.

#include "foundation/SecretStore.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

// The statuses the stores tell apart, beside SecretStatus's.
struct KeychainStatus {
    static constexpr std::int32_t success = SecretStatus::success;
    static constexpr std::int32_t itemNotFound = SecretStatus::itemNotFound;
    static constexpr std::int32_t duplicateItem = SecretStatus::duplicateItem;
};

// One item: its service and account; reads say whether the data is wanted
// and whether the user may be asked to unlock.
struct KeychainQuery {
    QString service;
    QString account;
    bool returnData = false;
    bool allowsInteraction = false;
    // For a read of an item whose content names it (a record that states
    // whose it is, a secret whose digest is in the account's name): whether
    // bytes read are this item's. An item read again at the place it was
    // found before is then confirmed by its content rather than by a call
    // that asks the item itself (SecretStore::readEach). Empty for any
    // other item.
    std::function<bool(QByteArrayView data)> recognizes;
};

struct KeychainCopyResult {
    std::int32_t status = KeychainStatus::success;
    std::optional<QByteArray> data;
};

class KeychainItemAccess {
public:
    virtual ~KeychainItemAccess() = default;
    virtual KeychainCopyResult copyMatching(const KeychainQuery& query) = 0;
    // Replaces the data of an existing item; itemNotFound when there is none.
    virtual std::int32_t update(const KeychainQuery& query, const QByteArray& data) = 0;
    // Adds a new item; duplicateItem when it exists (nothing is changed).
    virtual std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) = 0;
    virtual std::int32_t remove(const KeychainQuery& query) = 0;
    // Reads the item's data, hands it to `check` and, once that returned,
    // replaces it like update() does: the read and the update of one save.
    // `check` refuses by throwing (nothing is written). itemNotFound when
    // there is no item (nothing is added); otherwise the read's failing
    // status or the update's. The default is copyMatching, then update.
    virtual std::int32_t updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                                       const QByteArray& data);
    // Reads the data of several items, one result per query in order, as
    // copyMatching() would one by one (the default does just that).
    virtual std::vector<KeychainCopyResult> copyEachMatching(const std::vector<KeychainQuery>& queries);
    // The accounts of the service's items that can be learned without the
    // user (never prompting, no secret read); none when this access cannot
    // list them or the search failed. The default lists none.
    virtual std::optional<QStringList> accounts(const QString& service);
};

class SecretStoreKeychainAccess final : public KeychainItemAccess {
public:
    explicit SecretStoreKeychainAccess(std::shared_ptr<SecretStore> store);

    KeychainCopyResult copyMatching(const KeychainQuery& query) override;
    std::int32_t update(const KeychainQuery& query, const QByteArray& data) override;
    std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) override;
    std::int32_t remove(const KeychainQuery& query) override;
    // One pass over the item (SecretStore::rewrite), under the lock of add.
    std::int32_t updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                               const QByteArray& data) override;
    // Queries of one service that all ask for the data alike go to the
    // store in one SecretStore::readEach.
    std::vector<KeychainCopyResult> copyEachMatching(const std::vector<KeychainQuery>& queries) override;
    // SecretStore::accounts (items of locked collections left out).
    std::optional<QStringList> accounts(const QString& service) override;

private:
    std::shared_ptr<SecretStore> store_;
};

// 64 lowercase hexadecimal characters: SHA-256 over the parts, each as its
// UTF-8 length (8 bytes, big-endian) followed by its bytes.
QString keychainAccountDigest(const QStringList& parts);

// The identity of one signed-in account as a fixed-length name: the digest
// of "tarnwick-account-v1", the issuer as held (nothing normalised) and the
// subject.
struct DesktopAccountScope {
    static constexpr const char* label = "tarnwick-account-v1";
    DesktopAccountScope(const QUrl& issuer, const QString& subject);
    QString identifier;
};

} // namespace tw
