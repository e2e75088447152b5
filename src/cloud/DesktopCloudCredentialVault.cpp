#include "cloud/DesktopCloudCredentialVault.h"

#include "cloud/CloudError.h"
#include "foundation/Date.h"
#include "foundation/Json.h"
#include "foundation/SecretStore.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cmath>

namespace tw {

namespace {

// The one lock of every vault in the process, around each of its keyring
// calls and the read-modify-write sequences. Never re-entered: no code that
// holds it calls a public operation of the vault.
QMutex& credentialVaultLock()
{
    static QMutex lock;
    return lock;
}

[[maybe_unused]] bool onUIThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Keyring calls may wait for the user to unlock the keyring: the window
// would freeze behind the prompt.
void assertOffUIThread()
{
    Q_ASSERT_X(!onUIThread(), "DesktopCloudCredentialVault", "keyring calls run on a worker, never on the UI thread");
}

// The issuer as its items name it: the URL text exactly as held.
QString absoluteString(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

// Milliseconds since 1970 that QDateTime and the double both hold exactly
// (the range of ECMAScript dates); a stored expiry beyond it is refused.
constexpr double kLargestExpiryMilliseconds = 8.64e15;

struct CredentialRecord {
    QString access;
    QString refresh;
    std::optional<QString> id;
    Date expiry;
};

struct InstallationRecord {
    QString id;
    QByteArray key;
};

struct SessionRecord {
    int version = 1;
    std::optional<TarnwickAccountSession> session;
    std::optional<CloudSessionRemoval> pending;
};

} // namespace

namespace json {

template <>
struct Codec<CredentialRecord> : RecordCodec<CredentialRecord> {
    static auto fields()
    {
        return std::tuple{field("access", &CredentialRecord::access), field("refresh", &CredentialRecord::refresh),
                          field("id", &CredentialRecord::id), field("expiry", &CredentialRecord::expiry)};
    }
};

template <>
struct Codec<InstallationRecord> : RecordCodec<InstallationRecord> {
    static auto fields()
    {
        return std::tuple{field("id", &InstallationRecord::id), field("key", &InstallationRecord::key)};
    }
};

template <>
struct Codec<SessionRecord> : RecordCodec<SessionRecord> {
    static auto fields()
    {
        return std::tuple{field("version", &SessionRecord::version), field("session", &SessionRecord::session),
                          field("pending", &SessionRecord::pending)};
    }
};

} // namespace json

namespace {

// The record's bytes; anything the codec cannot write is vaultUnavailable.
template <class Record>
QByteArray encodeRecord(const Record& record)
{
    try {
        return json::encodeBytes(record);
    } catch (...) {
        throw CloudError::vaultUnavailable();
    }
}

// The record of an item's bytes; anything the codec refuses is
// vaultUnavailable, and the codec's message (which may quote the item) is
// dropped.
template <class Record>
Record decodeRecord(const QByteArray& bytes)
{
    try {
        return json::decodeBytes<Record>(bytes);
    } catch (...) {
        throw CloudError::vaultUnavailable();
    }
}

bool hasUTF8LengthWithinIdentifierLimit(const QString& text)
{
    const qsizetype length = text.toUtf8().size();
    return length >= 1 && length <= 128;
}

KeychainQuery itemQuery(const QString& service, const QString& account)
{
    // Every call may ask the user to unlock the keyring; the calling worker
    // waits for the answer.
    return KeychainQuery{service, account, false, true};
}

// The functions below run with credentialVaultLock held by their caller
// and take no lock themselves.

// The item's data; none when there is no item.
std::optional<QByteArray> readItemLocked(KeychainItemAccess& access, const QString& service, const QString& account)
{
    KeychainQuery query = itemQuery(service, account);
    query.returnData = true;
    const KeychainCopyResult result = access.copyMatching(query);
    if (result.status == KeychainStatus::itemNotFound)
        return std::nullopt;
    if (result.status != KeychainStatus::success || !result.data
        || result.data->size() > DesktopCloudCredentialVault::maximumItemSize)
        throw CloudError::vaultUnavailable();
    return result.data;
}

void writeItemLocked(KeychainItemAccess& access, const QString& service, const QString& account,
                     const QByteArray& data)
{
    if (data.size() > DesktopCloudCredentialVault::maximumItemSize)
        throw CloudError::vaultUnavailable();
    const KeychainQuery query = itemQuery(service, account);
    std::int32_t status = access.update(query, data);
    if (status == KeychainStatus::itemNotFound) {
        // The add never replaces an item: when another writer created it
        // since the update, it answers duplicateItem and the value goes in
        // by one more update.
        status = access.add(query, data, secretItemLabel(service));
        if (status == KeychainStatus::duplicateItem)
            status = access.update(query, data);
    }
    if (status != KeychainStatus::success)
        throw CloudError::vaultUnavailable();
}

void deleteItemLocked(KeychainItemAccess& access, const QString& service, const QString& account)
{
    const std::int32_t status = access.remove(itemQuery(service, account));
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound)
        throw CloudError::vaultUnavailable();
}

// The issuer's session record, checked; none when there is no item.
std::optional<SessionRecord> readSessionRecordLocked(KeychainItemAccess& access, const QString& service,
                                                     const QUrl& issuer)
{
    const std::optional<QByteArray> bytes =
        readItemLocked(access, service, DesktopCloudCredentialVault::sessionAccount(issuer));
    if (!bytes)
        return std::nullopt;
    SessionRecord record = decodeRecord<SessionRecord>(*bytes);
    if (record.version != 1 || (!record.session && !record.pending))
        throw CloudError::vaultUnavailable();
    if (record.session && !DesktopCloudCredentialVault::acceptsSession(*record.session, issuer))
        throw CloudError::vaultUnavailable();
    return record;
}

} // namespace

DesktopCloudCredentialVault::DesktopCloudCredentialVault(QString service, std::shared_ptr<KeychainItemAccess> access)
    : service_(std::move(service)), access_(std::move(access))
{
}

QString DesktopCloudCredentialVault::credentialsAccount(const CloudCredentialScope& scope)
{
    return keychainAccountDigest({QString::fromLatin1(credentialsLabel), absoluteString(scope.identity.issuer),
                                  scope.identity.subject, scope.deviceID});
}

QString DesktopCloudCredentialVault::installationAccount(const CloudAccountIdentity& identity)
{
    return keychainAccountDigest(
        {QString::fromLatin1(installationLabel), absoluteString(identity.issuer), identity.subject});
}

QString DesktopCloudCredentialVault::sessionAccount(const QUrl& issuer)
{
    return keychainAccountDigest({QString::fromLatin1(sessionIndexLabel), absoluteString(issuer)});
}

bool DesktopCloudCredentialVault::acceptsSession(const TarnwickAccountSession& session, const QUrl& issuer)
{
    if (!issuer.isValid() || absoluteString(session.issuer) != absoluteString(issuer))
        return false;
    if (issuer.scheme() != QLatin1StringView("https") || issuer.host().isEmpty())
        return false;
    if (!issuer.userName().isEmpty() || !issuer.password().isEmpty() || issuer.hasQuery() || issuer.hasFragment())
        return false;
    return hasUTF8LengthWithinIdentifierLimit(session.subject) && parseUuid(session.accountID).has_value()
        && hasUTF8LengthWithinIdentifierLimit(session.deviceID);
}

void DesktopCloudCredentialVault::deleteItem(const QString& account)
{
    assertOffUIThread();
    QMutexLocker locker(&credentialVaultLock());
    deleteItemLocked(*access_, service_, account);
}

std::optional<CloudCredentials> DesktopCloudCredentialVault::loadCredentials(const CloudCredentialScope& scope)
{
    assertOffUIThread();
    const QString account = credentialsAccount(scope);
    std::optional<QByteArray> bytes;
    {
        QMutexLocker locker(&credentialVaultLock());
        bytes = readItemLocked(*access_, service_, account);
    }
    if (!bytes)
        return std::nullopt;
    const auto record = decodeRecord<CredentialRecord>(*bytes);
    const double milliseconds = record.expiry.unixSeconds() * 1000.0;
    if (!std::isfinite(milliseconds) || std::abs(milliseconds) > kLargestExpiryMilliseconds)
        throw CloudError::vaultUnavailable();
    return CloudCredentials{record.access, record.refresh, record.id, record.expiry.toDateTime()};
}

void DesktopCloudCredentialVault::saveCredentials(const CloudCredentials& credentials,
                                                  const CloudCredentialScope& scope)
{
    assertOffUIThread();
    if (!credentials.expiresAt.isValid())
        throw CloudError::vaultUnavailable();
    const QByteArray data = encodeRecord(CredentialRecord{credentials.accessToken, credentials.refreshToken,
                                                          credentials.idToken,
                                                          Date::fromDateTime(credentials.expiresAt)});
    const QString account = credentialsAccount(scope);
    QMutexLocker locker(&credentialVaultLock());
    writeItemLocked(*access_, service_, account, data);
}

void DesktopCloudCredentialVault::deleteCredentials(const CloudCredentialScope& scope)
{
    deleteItem(credentialsAccount(scope));
}

std::optional<DeviceInstallation> DesktopCloudCredentialVault::loadInstallation(const CloudAccountIdentity& identity)
{
    assertOffUIThread();
    const QString account = installationAccount(identity);
    std::optional<QByteArray> bytes;
    {
        QMutexLocker locker(&credentialVaultLock());
        bytes = readItemLocked(*access_, service_, account);
    }
    if (!bytes)
        return std::nullopt;
    const auto record = decodeRecord<InstallationRecord>(*bytes);
    try {
        return DeviceInstallation(record.id, record.key);
    } catch (...) {
        throw CloudError::vaultUnavailable();
    }
}

void DesktopCloudCredentialVault::saveInstallation(const DeviceInstallation& installation,
                                                   const CloudAccountIdentity& identity)
{
    assertOffUIThread();
    const QByteArray data = encodeRecord(InstallationRecord{installation.deviceID(), installation.privateKey()});
    const QString account = installationAccount(identity);
    QMutexLocker locker(&credentialVaultLock());
    writeItemLocked(*access_, service_, account, data);
}

void DesktopCloudCredentialVault::deleteInstallation(const CloudAccountIdentity& identity)
{
    deleteItem(installationAccount(identity));
}

std::optional<TarnwickAccountSession> DesktopCloudCredentialVault::loadSession(const QUrl& issuer)
{
    assertOffUIThread();
    QMutexLocker locker(&credentialVaultLock());
    const auto record = readSessionRecordLocked(*access_, service_, issuer);
    return record ? record->session : std::nullopt;
}

void DesktopCloudCredentialVault::saveSession(const TarnwickAccountSession& session)
{
    assertOffUIThread();
    if (!acceptsSession(session, session.issuer))
        throw CloudError::vaultUnavailable();
    QMutexLocker locker(&credentialVaultLock());
    const QByteArray data = encodeRecord(SessionRecord{1, session, std::nullopt});
    writeItemLocked(*access_, service_, sessionAccount(session.issuer), data);
}

std::optional<CloudSessionRemoval> DesktopCloudCredentialVault::pendingRemoval(const QUrl& issuer)
{
    assertOffUIThread();
    QMutexLocker locker(&credentialVaultLock());
    const auto record = readSessionRecordLocked(*access_, service_, issuer);
    return record ? record->pending : std::nullopt;
}

void DesktopCloudCredentialVault::markRemovalPending(CloudSessionRemoval removal, const QUrl& issuer)
{
    assertOffUIThread();
    QMutexLocker locker(&credentialVaultLock());
    const auto old = readSessionRecordLocked(*access_, service_, issuer);
    const bool widest = removal == CloudSessionRemoval::installation
        || (old && old->pending == CloudSessionRemoval::installation);
    SessionRecord next{1, old ? old->session : std::nullopt,
                       widest ? CloudSessionRemoval::installation : CloudSessionRemoval::credentials};
    writeItemLocked(*access_, service_, sessionAccount(issuer), encodeRecord(next));
}

void DesktopCloudCredentialVault::deleteSession(const QUrl& issuer)
{
    deleteItem(sessionAccount(issuer));
}

} // namespace tw
