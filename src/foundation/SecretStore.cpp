/*
 * Supplies the fallback behaviour of a secret store, so a backend that implements only the pure
 * virtual operations can still rewrite, add and read in bulk. These fallbacks are built from
 * single-item reads, writes, lock-state queries and account listings, each a separate backend
 * call, so other writers can get in between. They call the protected hooks directly; the
 * locked-read notice is raised by the public read() and readEach() wrappers once the hook has
 * returned. The free functions at the end turn a SecretQuery into calls on those public wrappers,
 * and the stream operators print a result without its bytes.
 */
#include "foundation/SecretStore.h"

#include "foundation/AppLanguage.h"

#include <QDebug>

#include <ostream>

namespace tw {

SecretStore::~SecretStore() = default;

std::int32_t SecretStore::rewriteItem(const QString& service, const QString& account, const ItemCheck& check,
                                      const QByteArray& data)
{
    // Interaction is allowed, so this may wait on an unlock prompt, and the empty stop token means
    // that no stop request can end the wait.
    const SecretReadResult current = readItem(service, account, true, {});
    if (current.status != SecretStatus::success)
        return current.status;
    if (!current.data)
        return SecretStatus::decode;
    check(*current.data);
    // Never adds: an item removed since the read stays removed.
    const std::int32_t state = itemLockState(service, account, {});
    // A locked item still exists, so it goes on to the write, which may ask for the unlock;
    // itemNotFound (-25300) or a failure ends here.
    if (state != SecretStatus::success && state != SecretStatus::interactionNotAllowed)
        return state;
    return writeItem(service, account, data, secretItemLabel(service));
}

std::int32_t SecretStore::addItem(const QString& service, const QString& account, const QByteArray& data,
                                  const QString& label)
{
    const std::int32_t state = itemLockState(service, account, {});
    // Either status proves that the item exists. Only itemNotFound leads to the write below; a
    // failed look-up proves nothing, so its status is returned instead.
    if (state == SecretStatus::success || state == SecretStatus::interactionNotAllowed)
        return SecretStatus::duplicateItem;
    if (state != SecretStatus::itemNotFound)
        return state;
    return writeItem(service, account, data, label);
}

// All or nothing: with accounts a, b, c and b locked, the answer is interactionNotAllowed with no
// results, and c is never read. A missing item is no failure and keeps its place, so results[i]
// belongs to accounts[i].
SecretReadList SecretStore::readItems(const QString& service, const QStringList& accounts, bool allowsInteraction,
                                     const ItemRecognizer&, std::stop_token stop)
{
    SecretReadList list;
    list.results.reserve(static_cast<std::size_t>(accounts.size()));
    for (const QString& account : accounts) {
        SecretReadResult read = readItem(service, account, allowsInteraction, stop);
        if (read.status != SecretStatus::success && read.status != SecretStatus::itemNotFound) {
            if (read.data)
                read.data->fill('\0');
            // The secrets gathered so far are overwritten before the list is dropped, so that
            // their buffers are not freed with the bytes still in them.
            for (SecretReadResult& earlier : list.results)
                if (earlier.data)
                    earlier.data->fill('\0');
            return {read.status, {}};
        }
        list.results.push_back(std::move(read));
    }
    return list;
}

SecretServiceItems SecretStore::readAllItems(const QString& service, std::stop_token stop)
{
    const SecretAccountList listed = listAccounts(service);
    if (listed.status != SecretStatus::success)
        return {listed.status, {}};
    SecretServiceItems found;
    for (const QString& account : listed.accounts) {
        SecretReadResult read = readItem(service, account, false, stop);
        // Removed since the listing.
        if (read.status == SecretStatus::itemNotFound)
            continue;
        // Any other failed read stays in the list under its own status, while the overall status
        // remains that of the listing.
        found.items.emplace_back(account, std::move(read));
    }
    return found;
}

void SecretStore::setLockedReadObserver(std::function<void()> observer)
{
    const std::lock_guard guard(observerLock_);
    lockedReadObserver_ = std::move(observer);
}

void SecretStore::noteStatus(std::int32_t status)
{
    if (status != SecretStatus::interactionNotAllowed)
        return;
    // The observer is copied under the lock and called after its release: it may then call
    // setLockedReadObserver() itself without deadlocking on the non-recursive mutex. An observer
    // replaced meanwhile can still run once more.
    std::function<void()> observer;
    {
        const std::lock_guard guard(observerLock_);
        observer = lockedReadObserver_;
    }
    if (observer)
        observer();
}

const char* secretStatusText(std::int32_t status)
{
    switch (status) {
    case SecretStatus::success: return "success";
    case SecretStatus::ioFailure: return "the Secret Service call failed";
    case SecretStatus::notAvailable: return "no Secret Service on the session bus";
    case SecretStatus::authFailed: return "the keyring was not unlocked (dismissed or refused)";
    case SecretStatus::itemNotFound: return "no such item in the keyring";
    case SecretStatus::interactionNotAllowed: return "the keyring collection holding the item is locked";
    case SecretStatus::decode: return "the item's secret could not be read as bytes";
    case SecretStatus::duplicateItem: return "the keyring already holds such an item";
    }
    return "unknown keyring failure";
}

QDebug operator<<(QDebug debug, const SecretReadResult& result)
{
    // Restores the caller's spacing settings on return, since nospace() changes them on the shared
    // stream.
    QDebugStateSaver saver(debug);
    debug.nospace() << "SecretReadResult(status: " << result.status;
    if (result.data)
        debug << ", <redacted>";
    debug << ")";
    return debug;
}

std::ostream& operator<<(std::ostream& stream, const SecretReadResult& result)
{
    stream << "SecretReadResult(status: " << result.status;
    if (result.data)
        stream << ", <redacted>";
    return stream << ")";
}

QString secretServiceUnavailableMessage()
{
    return localized("系统密钥环不可用：没有正在运行的 Secret Service。");
}

QString secretItemLabel(const QString& service)
{
    return QStringLiteral("Tarnwick: ") + service;
}

SecretQuery baseQuery(const QString& service, const QString& account)
{
    return SecretQuery{service, account};
}

SecretReadResult copyItemData(SecretStore& store, const SecretQuery& query, bool allowsInteraction,
                              std::stop_token stop)
{
    // Going through read() rather than the hook lets a locked item reach the observer.
    return store.read(query.service, query.account, allowsInteraction, std::move(stop));
}

std::int32_t upsertItem(SecretStore& store, const QByteArray& data, const SecretQuery& query)
{
    return store.write(query.service, query.account, data, secretItemLabel(query.service));
}

std::int32_t deleteItem(SecretStore& store, const SecretQuery& query)
{
    return store.remove(query.service, query.account);
}

} // namespace tw
