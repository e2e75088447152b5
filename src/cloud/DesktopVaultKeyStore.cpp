#include "cloud/DesktopVaultKeyStore.h"

#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/SecretStore.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <openssl/crypto.h>

namespace tw {

namespace {

// The one lock of every vault key store in the process. Never re-entered:
// the bodies below run with it held and call no public operation.
QMutex& vaultKeyStoreLock()
{
    static QMutex lock;
    return lock;
}

[[maybe_unused]] bool onUIThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void assertOffUIThread()
{
    Q_ASSERT_X(!onUIThread(), "DesktopVaultKeyStore", "keyring calls run on a worker, never on the UI thread");
}

[[noreturn]] void unavailable()
{
    throw VaultKeyError::storageUnavailable();
}

QString absoluteString(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

// Overwrites a buffer that held key material before it is released.
void cleanse(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

KeychainQuery itemQuery(const QString& account, bool returnData)
{
    // Every call may ask the user to unlock the keyring; the calling worker
    // waits for the answer.
    return KeychainQuery{QString::fromLatin1(DesktopVaultKeyStore::serviceName), account, returnData, true};
}

// The load body, run with the lock held: the keys of the item, none when
// there is no item; every failure storageUnavailable.
std::optional<VaultLocalKeys> loadLocked(KeychainItemAccess& access, const CloudAccountIdentity& identity,
                                         const QString& deviceID)
{
    const KeychainQuery query = itemQuery(DesktopVaultKeyStore::itemAccount(identity, deviceID), true);
    KeychainCopyResult result = access.copyMatching(query);
    if (result.status == KeychainStatus::itemNotFound)
        return std::nullopt;
    if (result.status != KeychainStatus::success || !result.data
        || result.data->size() > DesktopVaultKeyStore::maximumItemSize)
        unavailable();
    std::optional<VaultLocalKeys> keys;
    try {
        keys.emplace(DesktopVaultKeyRecord::decode(*result.data).toKeys());
    } catch (...) {
        cleanse(*result.data);
        unavailable();
    }
    cleanse(*result.data);
    if (!(absoluteString(keys->scope.issuer) == absoluteString(identity.issuer))
        || keys->scope.subject != identity.subject || keys->deviceID != deviceID)
        unavailable();
    return keys;
}

void saveLocked(KeychainItemAccess& access, const VaultLocalKeys& keys)
{
    const CloudAccountIdentity identity{keys.scope.issuer, keys.scope.subject};
    const KeychainQuery query = itemQuery(DesktopVaultKeyStore::itemAccount(identity, keys.deviceID), false);
    // An item that does not load cleanly is never overwritten.
    (void)loadLocked(access, identity, keys.deviceID);
    QByteArray data;
    try {
        data = DesktopVaultKeyRecord::fromKeys(keys).encoded();
    } catch (...) {
        unavailable();
    }
    if (data.size() > DesktopVaultKeyStore::maximumItemSize) {
        cleanse(data);
        unavailable();
    }
    std::int32_t status = access.update(query, data);
    if (status == KeychainStatus::itemNotFound) {
        status = access.add(query, data, secretItemLabel(query.service));
        if (status == KeychainStatus::duplicateItem) {
            // Another writer added the item in between: it too must load
            // cleanly before it is replaced.
            try {
                (void)loadLocked(access, identity, keys.deviceID);
            } catch (...) {
                cleanse(data);
                throw;
            }
            status = access.update(query, data);
        }
    }
    cleanse(data);
    if (status != KeychainStatus::success)
        unavailable();
}

} // namespace

DesktopVaultKeyStore::DesktopVaultKeyStore(std::shared_ptr<KeychainItemAccess> access) : access_(std::move(access)) {}

QString DesktopVaultKeyStore::itemAccount(const CloudAccountIdentity& identity, const QString& deviceID)
{
    const QUrl& issuer = identity.issuer;
    const QString issuerText = absoluteString(issuer);
    if (!issuer.isValid() || issuer.scheme() != QLatin1StringView("https") || issuer.host().isEmpty()
        || !issuer.userName().isEmpty() || !issuer.password().isEmpty() || issuer.hasQuery() || issuer.hasFragment()
        || issuerText.toUtf8().size() > maximumIssuerBytes)
        unavailable();
    if (!isValidScopeComponent(identity.subject) || !isValidScopeComponent(deviceID))
        unavailable();
    return keychainAccountDigest({QString::fromLatin1(itemLabel), issuerText, identity.subject, deviceID});
}

std::optional<VaultLocalKeys> DesktopVaultKeyStore::load(const CloudAccountIdentity& identity, const QString& deviceID)
{
    assertOffUIThread();
    QMutexLocker locker(&vaultKeyStoreLock());
    try {
        return loadLocked(*access_, identity, deviceID);
    } catch (...) {
        unavailable();
    }
}

void DesktopVaultKeyStore::save(const VaultLocalKeys& keys)
{
    assertOffUIThread();
    QMutexLocker locker(&vaultKeyStoreLock());
    try {
        saveLocked(*access_, keys);
    } catch (...) {
        unavailable();
    }
}

void DesktopVaultKeyStore::remove(const CloudAccountIdentity& identity, const QString& deviceID)
{
    assertOffUIThread();
    QMutexLocker locker(&vaultKeyStoreLock());
    const QString account = itemAccount(identity, deviceID);
    const std::int32_t status = access_->remove(itemQuery(account, false));
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound)
        unavailable();
}

} // namespace tw
