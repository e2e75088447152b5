#include "cloud/KeychainItemAccess.h"

#include "cloud/CloudCrypto.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

namespace tw {

namespace {

// Serialises every add-only sequence of the process (look up, then store).
QMutex& addLock()
{
    static QMutex lock;
    return lock;
}

} // namespace

std::int32_t KeychainItemAccess::updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                                              const QByteArray& data)
{
    KeychainQuery reading = query;
    reading.returnData = true;
    KeychainCopyResult current = copyMatching(reading);
    if (current.status != KeychainStatus::success)
        return current.status;
    if (!current.data)
        return SecretStatus::decode;
    try {
        check(*current.data);
    } catch (...) {
        current.data->fill('\0');
        throw;
    }
    current.data->fill('\0');
    return update(query, data);
}

SecretStoreKeychainAccess::SecretStoreKeychainAccess(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

KeychainCopyResult SecretStoreKeychainAccess::copyMatching(const KeychainQuery& query)
{
    if (!query.returnData) {
        // Whether it exists, learned without fetching the secret.
        const std::int32_t status = store_->lockState(query.service, query.account);
        return {status == SecretStatus::interactionNotAllowed && query.allowsInteraction ? KeychainStatus::success
                                                                                          : status,
                std::nullopt};
    }
    const SecretReadResult read = store_->read(query.service, query.account, query.allowsInteraction);
    KeychainCopyResult result;
    result.status = read.status;
    if (read.status == SecretStatus::success)
        result.data = read.data;
    return result;
}

std::int32_t SecretStoreKeychainAccess::update(const KeychainQuery& query, const QByteArray& data)
{
    QMutexLocker locker(&addLock());
    const std::int32_t state = store_->lockState(query.service, query.account);
    if (state == SecretStatus::itemNotFound)
        return KeychainStatus::itemNotFound;
    if (state != SecretStatus::success && state != SecretStatus::interactionNotAllowed)
        return state;
    return store_->write(query.service, query.account, data, secretItemLabel(query.service));
}

std::int32_t SecretStoreKeychainAccess::add(const KeychainQuery& query, const QByteArray& data, const QString& label)
{
    QMutexLocker locker(&addLock());
    const std::int32_t state = store_->lockState(query.service, query.account);
    if (state == SecretStatus::success || state == SecretStatus::interactionNotAllowed)
        return KeychainStatus::duplicateItem;
    if (state != SecretStatus::itemNotFound)
        return state;
    return store_->write(query.service, query.account, data, label);
}

std::int32_t SecretStoreKeychainAccess::updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                                                     const QByteArray& data)
{
    QMutexLocker locker(&addLock());
    return store_->rewrite(query.service, query.account, check, data);
}

std::int32_t SecretStoreKeychainAccess::remove(const KeychainQuery& query)
{
    QMutexLocker locker(&addLock());
    return store_->remove(query.service, query.account);
}

QString keychainAccountDigest(const QStringList& parts)
{
    QByteArray input;
    for (const QString& part : parts) {
        const QByteArray bytes = part.toUtf8();
        char length[8];
        qToBigEndian(static_cast<quint64>(bytes.size()), length);
        input.append(length, 8);
        input.append(bytes);
    }
    return QString::fromLatin1(sha256(input).toHex());
}

DesktopAccountScope::DesktopAccountScope(const QUrl& issuer, const QString& subject)
    : identifier(keychainAccountDigest({QString::fromLatin1(label), issuer.toString(QUrl::FullyEncoded), subject}))
{
}

} // namespace tw
