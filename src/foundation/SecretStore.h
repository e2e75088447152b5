#pragma once

// The store of secrets: small byte values addressed by a service name and an
// account, like the generic-password items every credential store of the
// application keeps (server credentials, RDP and model credentials, account
// and vault keys). The application's backend is the desktop's Secret Service
// (SecretServiceStore); unit tests use MemorySecretStore. A secret is never
// written to a plain file.
//
// The calls are synchronous and may block on D-Bus or on the user answering
// an unlock prompt, so they run on worker threads (runOnWorker), never on the
// UI thread. Every implementation is safe to call from several threads.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

class QDebug;

namespace tw {

// The status of a secret-store call. The values are the keychain status codes
// the credential stores act on, so a status shown in a message reads the same
// on every backend.
struct SecretStatus {
    static constexpr std::int32_t success = 0;
    // Any failure not listed below (a D-Bus error, a refused call).
    static constexpr std::int32_t ioFailure = -36;
    // No Secret Service answered: no session bus, or nothing owns the
    // Secret Service name on it.
    static constexpr std::int32_t notAvailable = -25291;
    // The user refused or failed to unlock the collection that holds the item.
    static constexpr std::int32_t authFailed = -25293;
    static constexpr std::int32_t itemNotFound = -25300;
    // The item exists but reading it needs the user (its collection is
    // locked) and the call was not allowed to ask.
    static constexpr std::int32_t interactionNotAllowed = -25308;
    // The item exists but its secret could not be obtained as bytes.
    static constexpr std::int32_t decode = -26275;
    // add() found an item of (service, account): nothing was changed.
    static constexpr std::int32_t duplicateItem = -25299;
};

// The status as the Secret Service condition it stands for, for logs ("the
// collection holding the item is locked"): the codes themselves are
// internal and mean nothing to someone reading a Linux log.
const char* secretStatusText(std::int32_t status);

// The outcome of a read: the status and, on success, the item's bytes. A
// success without data means the item was found but held no readable secret.
struct SecretReadResult {
    std::int32_t status = SecretStatus::success;
    std::optional<QByteArray> data;

    friend bool operator==(const SecretReadResult&, const SecretReadResult&) = default;
};

// Never shows the secret: "SecretReadResult(status: N, <redacted>)".
QDebug operator<<(QDebug debug, const SecretReadResult& result);
std::ostream& operator<<(std::ostream& stream, const SecretReadResult& result);

// The accounts of one service's items that can be changed without the user
// (items in unlocked collections), and the status of the search.
struct SecretAccountList {
    std::int32_t status = SecretStatus::success;
    QStringList accounts;

    friend bool operator==(const SecretAccountList&, const SecretAccountList&) = default;
};

// What reading several items of one service answered: one result per
// account, in order, each success (with the data) or itemNotFound; or, when
// a read failed otherwise, that status and no results.
struct SecretReadList {
    std::int32_t status = SecretStatus::success;
    std::vector<SecretReadResult> results;
};

// The items of one service as one read found them: each account with what
// read() without interaction answers for it (success with its bytes, or
// interactionNotAllowed for an item in a locked collection), and the
// status of the search (on a failure the list is empty). An account the
// list does not name was not found by that search.
struct SecretServiceItems {
    std::int32_t status = SecretStatus::success;
    std::vector<std::pair<QString, SecretReadResult>> items;
};

class SecretStore {
public:
    virtual ~SecretStore();

    // Reads the item of (service, account). Without allowsInteraction no
    // prompt may appear: an item that needs the user answers
    // interactionNotAllowed. With it, the backend may ask the user to unlock
    // (and answers authFailed when the user declines). A stop request may
    // abandon a read that waits (a prompt, a slow keyring) and throws
    // CancellationError.
    SecretReadResult read(const QString& service, const QString& account, bool allowsInteraction,
                          std::stop_token stop = {})
    {
        SecretReadResult result = readItem(service, account, allowsInteraction, std::move(stop));
        noteStatus(result.status);
        return result;
    }

    // Reads the items of (service, account) for every account, as read()
    // would one by one, in as few calls as the backend can make it.
    SecretReadList readEach(const QString& service, const QStringList& accounts, bool allowsInteraction,
                            std::stop_token stop = {})
    {
        return readEach(service, accounts, allowsInteraction, ItemRecognizer(), std::move(stop));
    }

    // Whether the bytes read for accounts[index] are that account's own
    // item, told by what they hold: content that names its item (a digest
    // of it in the account's name, a record that states whose it is).
    using ItemRecognizer = std::function<bool(std::size_t index, QByteArrayView data)>;
    // readEach() for items that `recognizes` can tell by their content. A
    // backend that reads an item again at the place it found it before
    // takes the content `recognizes` accepts as proof that the item there
    // is still the account's, in place of asking the item itself; what it
    // refuses is read again as without such a place. The caller still
    // checks every result as it would any read's.
    SecretReadList readEach(const QString& service, const QStringList& accounts, bool allowsInteraction,
                            const ItemRecognizer& recognizes, std::stop_token stop = {})
    {
        SecretReadList list = readItems(service, accounts, allowsInteraction, recognizes, std::move(stop));
        noteStatus(list.status);
        for (const SecretReadResult& result : list.results)
            noteStatus(result.status);
        return list;
    }

    // Called, on the reading thread, each time a read finds its item in a
    // locked collection (interactionNotAllowed): the program learns that
    // the keyring was locked while it runs. Replaces the one before; an
    // empty function ends the notices.
    void setLockedReadObserver(std::function<void()> observer);

    // Stores the bytes: updates the data of an existing item (its label and
    // other attributes stay as they were) or adds a new item with the label.
    // Writing may ask the user to unlock the collection.
    std::int32_t write(const QString& service, const QString& account, const QByteArray& data,
                       const QString& label)
    {
        return writeItem(service, account, data, label);
    }

    // Adds a new item with the bytes and the label, only when (service,
    // account) has none: duplicateItem when one exists, readable or in a
    // locked collection (nothing is changed, nothing unlocked); otherwise
    // the status of the look-up or of the write, as write() answers it.
    // The look-up and the write are two steps: callers that race other
    // writers of the same item serialise themselves.
    std::int32_t add(const QString& service, const QString& account, const QByteArray& data, const QString& label)
    {
        return addItem(service, account, data, label);
    }
    // Replaces the data of an existing item in one pass over it: the item's
    // current bytes go to `check` first, and only once it returned are they
    // replaced (the label and other attributes stay). `check` refuses by
    // throwing: nothing is written and the exception reaches the caller.
    // Bytes equal to the current ones leave the item untouched.
    // itemNotFound when there is no item (nothing is added), decode when it
    // holds no readable secret; otherwise the status of the read or the
    // write. May ask the user to unlock the collection.
    using ItemCheck = std::function<void(const QByteArray&)>;
    std::int32_t rewrite(const QString& service, const QString& account, const ItemCheck& check,
                         const QByteArray& data)
    {
        return rewriteItem(service, account, check, data);
    }

    // Whether the item of (service, account) can be read without the user,
    // learned without fetching its secret and never prompting: success (it
    // exists and is readable), interactionNotAllowed (it exists and its
    // collection is locked), itemNotFound, or the status of a failure.
    std::int32_t lockState(const QString& service, const QString& account, std::stop_token stop = {})
    {
        return itemLockState(service, account, std::move(stop));
    }

    // Deletes the item; itemNotFound when there was none.
    std::int32_t remove(const QString& service, const QString& account)
    {
        return removeItem(service, account);
    }

    // Asks the keyring to unlock what holds this application's items: every
    // locked collection with one of them in it, or, when none of them is
    // locked (or there are none yet), the default collection. The desktop
    // shows its own unlock prompt and the call waits for the user's answer;
    // no secret is read. success: nothing stays locked (also when nothing
    // was); authFailed: the user dismissed the prompt or no prompt could be
    // shown; otherwise the status of the failure. A stop request dismisses
    // a waiting prompt and throws CancellationError.
    std::int32_t unlock(std::stop_token stop = {}) { return unlockItems(std::move(stop)); }

    // The accounts of the service's items, learned without reading a secret
    // and never prompting; items in a locked collection are left out.
    SecretAccountList accounts(const QString& service) { return listAccounts(service); }

    // Every item of the service read without interaction and never
    // prompting, in as few calls as the backend can make (the default lists the
    // accounts and reads them one by one, so it leaves out the items of a
    // locked collection). A stop request throws CancellationError.
    SecretServiceItems readAll(const QString& service, std::stop_token stop = {})
    {
        return readAllItems(service, std::move(stop));
    }

private:
    void noteStatus(std::int32_t status);
    std::mutex observerLock_;
    std::function<void()> lockedReadObserver_;

protected:
    virtual SecretReadResult readItem(const QString& service, const QString& account,
                                      bool allowsInteraction, std::stop_token stop) = 0;
    virtual std::int32_t writeItem(const QString& service, const QString& account,
                                   const QByteArray& data, const QString& label) = 0;
    virtual std::int32_t removeItem(const QString& service, const QString& account) = 0;
    virtual std::int32_t itemLockState(const QString& service, const QString& account, std::stop_token stop) = 0;
    virtual std::int32_t unlockItems(std::stop_token stop) = 0;
    virtual SecretAccountList listAccounts(const QString& service) = 0;
    // The default reads one item after the other (`recognizes`, which may
    // be empty, only helps a backend that keeps the places of items).
    virtual SecretReadList readItems(const QString& service, const QStringList& accounts, bool allowsInteraction,
                                     const ItemRecognizer& recognizes, std::stop_token stop);
    // The default reads the item, checks it and writes it back when it still
    // exists; a backend that can keep the item it found between the two
    // does both on that item.
    virtual std::int32_t rewriteItem(const QString& service, const QString& account, const ItemCheck& check,
                                     const QByteArray& data);
    virtual SecretServiceItems readAllItems(const QString& service, std::stop_token stop);
    // The default asks lockState(), then writes when there is no item.
    virtual std::int32_t addItem(const QString& service, const QString& account, const QByteArray& data,
                                 const QString& label);
};

// The message shown when no Secret Service answered, in the application
// language. Every credential store's error uses it for notAvailable.
QString secretServiceUnavailableMessage();

// The label of a new item: "Tarnwick: <service>".
QString secretItemLabel(const QString& service);

// The query functions every credential store is built on: a store reads with
// copyItemData, saves with upsertItem and deletes with deleteItem on the
// baseQuery of its service and the account, and maps the status to its own
// errors.
struct SecretQuery {
    QString service;
    QString account;

    friend bool operator==(const SecretQuery&, const SecretQuery&) = default;
};

SecretQuery baseQuery(const QString& service, const QString& account);

// Reads the item's data (see SecretStore::read).
SecretReadResult copyItemData(SecretStore& store, const SecretQuery& query, bool allowsInteraction,
                              std::stop_token stop = {});

// Updates the item's data, or adds it labelled secretItemLabel(service).
std::int32_t upsertItem(SecretStore& store, const QByteArray& data, const SecretQuery& query);

// Deletes the item; deleting an absent item answers itemNotFound, which the
// stores treat as success.
std::int32_t deleteItem(SecretStore& store, const SecretQuery& query);

} // namespace tw
