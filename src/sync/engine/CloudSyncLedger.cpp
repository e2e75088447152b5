/*
 * Reduces records to keyed digests, decides from three digests what a pass does with a record, and
 * keeps the last agreed digests per account. CloudSyncLedgerKeyStore supplies the CloudSyncDigest,
 * CloudSyncLedger::load() gives the recorded side for cloudSyncDecision(), and record() changes
 * memory only until save() writes the whole ledger. Digests compare only under one key: after a
 * key change no recorded digest matches, so records that differ go up from this computer, while
 * equal sides are simply marked synced again.
 */
#include "sync/engine/CloudSyncLedger.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/Async.h"
#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/SecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Sha256Hash.h"
#include "foundation/WipeableSecret.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace tw {

// The first two tests for a missing side leave both optionals filled, which the dereferences below
// rely on. With local A and remote B, a recorded A gives applyRemote, while a recorded B or C
// gives upload.
CloudSyncDecision cloudSyncDecision(const std::optional<QString>& local, const std::optional<QString>& remote,
                                    const std::optional<QString>& recorded)
{
    if (!local && !remote)
        return CloudSyncDecision::nothing;
    if (!local)
        return CloudSyncDecision::applyRemote;
    if (!remote)
        return CloudSyncDecision::upload;
    // Tested before the ledger is consulted, so a lost or emptied ledger causes no transfer for
    // records that already agree.
    if (*local == *remote)
        return CloudSyncDecision::markSynced;
    if (!recorded)
        return CloudSyncDecision::upload;
    if (*recorded == *local)
        return CloudSyncDecision::applyRemote;
    return CloudSyncDecision::upload;
}

// --- digests ---------------------------------------------------------------

namespace {

EVP_MAC* hmacAlgorithm()
{
    // Fetched on first use and kept for the life of the process; the static is initialised once
    // even when several workers arrive together.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

void update(EVP_MAC_CTX* context, QByteArrayView bytes)
{
    // Adding no bytes leaves the MAC unchanged, so the skip alters no digest and keeps a possibly
    // null pointer from reaching OpenSSL.
    if (bytes.isEmpty())
        return;
    if (EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<size_t>(bytes.size()))
        != 1)
        throw std::runtime_error("HMAC-SHA256 update failed");
}

// The canonical JSON of a payload record; none when it breaks its rules.
template <class Record>
QByteArray canonicalBytes(const Record& record)
{
    try {
        return VaultPayload(record).canonicalJSON();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

CloudSyncDigest::CloudSyncDigest(QByteArray key) : key_(std::move(key))
{
    if (key_.size() != keyBytes)
        throw std::invalid_argument("a sync digest key holds 32 bytes");
}

CloudSyncDigest::~CloudSyncDigest()
{
    wipeBytes(key_);
}

// The exchange leaves the source with an empty key, so one object holds the bytes and wipes them.
// A moved-from digest breaks the 32-byte rule and must be assigned again before use.
CloudSyncDigest::CloudSyncDigest(CloudSyncDigest&& other) noexcept : key_(std::exchange(other.key_, {})) {}

CloudSyncDigest& CloudSyncDigest::operator=(CloudSyncDigest&& other) noexcept
{
    // Without this test a self-assignment would wipe the very key it is about to take.
    if (this != &other) {
        wipeBytes(key_);
        key_ = std::exchange(other.key_, {});
    }
    return *this;
}

QString CloudSyncDigest::of(QByteArrayView json, std::optional<QByteArrayView> secret) const
{
    // Each call has its own context and only reads key_, so one digest object can serve several
    // threads at once.
    MacContext context(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!context)
        throw std::runtime_error("HMAC-SHA256 unavailable");
    // OpenSSL takes a non-const pointer here, hence the array. The parameter only points at it, so
    // it must outlive the init call; the length 0 makes OpenSSL measure the string.
    char digestName[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key_.constData()),
                     static_cast<size_t>(key_.size()), parameters)
        != 1)
        throw std::runtime_error("HMAC-SHA256 init failed");
    update(context.get(), json);
    // An absent secret and an empty one differ: for 7 bytes of JSON the MAC covers 7 bytes without
    // a secret, 8 with an empty one and 10 with a two-byte one. JSON text escapes control
    // characters, so the zero byte marks the boundary unambiguously.
    if (secret) {
        const char zero = 0;
        update(context.get(), QByteArrayView(&zero, 1));
        update(context.get(), *secret);
    }
    unsigned char out[32];
    size_t length = 0;
    if (EVP_MAC_final(context.get(), out, &length, sizeof out) != 1 || length != sizeof out)
        throw std::runtime_error("HMAC-SHA256 final failed");
    return sha256Hex(QByteArrayView(reinterpret_cast<const char*>(out), sizeof out));
}

QString CloudSyncDigest::connection(const VaultConnectionPayload& payload,
                                    const VaultCredentialPayload* credential) const
{
    const QByteArray json = canonicalBytes(payload);
    if (!credential)
        return of(json, std::nullopt);
    // The digest is finished inside the callback, so only the resulting text leaves it, not the
    // secret's bytes.
    return credential->withSecret([&](QByteArrayView secret) { return of(json, secret); });
}

QString CloudSyncDigest::modelProfile(const VaultModelProfilePayload& payload,
                                      const VaultCredentialPayload* credential) const
{
    const QByteArray json = canonicalBytes(payload);
    if (!credential)
        return of(json, std::nullopt);
    return credential->withSecret([&](QByteArrayView secret) { return of(json, secret); });
}

QString CloudSyncDigest::conversation(const VaultConversationPayload& payload) const
{
    return of(canonicalBytes(payload), std::nullopt);
}

// --- the digest key ----------------------------------------------------------

QString CloudSyncLedgerKeyError::userMessage() const
{
    return localized(TW_TEXT("无法从钥匙环读取同步记录的密钥，请解锁钥匙环后重试。"));
}

QString CloudSyncLedgerSaveError::userMessage() const
{
    return localized(TW_TEXT("无法保存同步记录，请检查磁盘空间后重试。"));
}

CloudSyncLedgerKeyStore::CloudSyncLedgerKeyStore(std::shared_ptr<SecretStore> secrets)
    : secrets_(std::move(secrets))
{
}

namespace {

// The stored form: the key's 32 bytes in Base64.
std::optional<QByteArray> decodeKey(const QByteArray& stored)
{
    // Without the abort option, invalid characters would be skipped and a damaged value could
    // still decode to some other bytes. The length is checked as well: 32 bytes are 44 Base64
    // characters.
    auto decoded = QByteArray::fromBase64Encoding(stored, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != CloudSyncDigest::keyBytes)
        return std::nullopt;
    return std::move(decoded.decoded);
}

// Reads the key, or makes and stores one when there is none (or what is
// stored is not a key: the ledger it keyed then reads as empty).
QByteArray readOrMakeKey(SecretStore& secrets, std::stop_token stop)
{
    SecretReadResult read = secrets.read(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account,
                                         false, std::move(stop));
    // Only a missing item or a malformed key leads on to making a new one. A refused read throws
    // instead, because replacing an existing key would make the recorded digests useless.
    if (read.status == SecretStatus::success && read.data) {
        std::optional<QByteArray> key = decodeKey(*read.data);
        // Wiped before the result is tested, so both the valid and the malformed case are covered.
        wipeBytes(*read.data);
        if (key)
            return std::move(*key);
    } else if (read.status != SecretStatus::itemNotFound) {
        throw CloudSyncLedgerKeyError(read.status);
    }
    QByteArray key = secureRandomBytes(CloudSyncDigest::keyBytes);
    QByteArray stored = key.toBase64();
    // The key is stored before anyone can use it; otherwise a ledger could be written under a key
    // the next run cannot find.
    const std::int32_t status = secrets.write(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account,
                                              stored, secretItemLabel(CloudSyncLedgerKeyStore::service));
    wipeBytes(stored);
    if (status != SecretStatus::success) {
        wipeBytes(key);
        throw CloudSyncLedgerKeyError(status);
    }
    return key;
}

} // namespace

QCoro::Task<std::shared_ptr<const CloudSyncDigest>> CloudSyncLedgerKeyStore::digest(std::stop_token stop)
{
    if (digest_)
        co_return std::shared_ptr<const CloudSyncDigest>(digest_);
    // The job owns a reference to the secret store, so the store outlives the worker's call
    // whatever happens to this object.
    auto job = [secrets = secrets_, stop]() {
        return std::make_shared<const CloudSyncDigest>(readOrMakeKey(*secrets, stop));
    };
    std::shared_ptr<const CloudSyncDigest> made = co_await runOnWorker(std::move(job));
    // A cancelled call throws before the key is cached here, though a new key may already be in
    // the keyring, where the next call reads it.
    throwIfCancelled(stop);
    // Another pass may have read it meanwhile: one key either way.
    if (!digest_)
        digest_ = made;
    co_return std::shared_ptr<const CloudSyncDigest>(digest_);
}

// --- the ledger -------------------------------------------------------------

QString CloudSyncLedger::settingsKey(const QString& accountID)
{
    return keyPrefix + accountID.toLower();
}

QString CloudSyncLedger::entryKey(VaultObjectKind kind, const QString& id)
{
    // The kind keeps equal IDs of different kinds apart. The ID's case is not changed here, unlike
    // the account's, so callers must spell it the same way each time.
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size())) + u'/' + id;
}

CloudSyncLedger CloudSyncLedger::load(const QString& accountID, const SettingsStore& settings)
{
    CloudSyncLedger ledger;
    ledger.key_ = settingsKey(accountID);
    const std::optional<QByteArray> stored = settings.data(ledger.key_);
    if (!stored)
        return ledger;
    try {
        const Json object = json::parse(*stored);
        if (!object.is_object())
            return ledger;
        // Filled aside and moved in only once every value has passed: {"a":"x","b":1} yields an
        // empty ledger, not one holding just "a".
        QHash<QString, QString> entries;
        entries.reserve(static_cast<qsizetype>(object.size()));
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().is_string())
                return ledger;
            entries.insert(QString::fromStdString(it.key()),
                           QString::fromStdString(it.value().get_ref<const std::string&>()));
        }
        ledger.entries_ = std::move(entries);
        // Reached only after a full read. Every other way out leaves changed_ true, so the next
        // save() replaces the missing or unreadable value even when no entry was recorded.
        ledger.changed_ = false;
    } catch (const std::exception&) {
    }
    return ledger;
}

std::optional<QString> CloudSyncLedger::recordedDigest(VaultObjectKind kind, const QString& id) const
{
    const auto found = entries_.constFind(entryKey(kind, id));
    if (found == entries_.constEnd())
        return std::nullopt;
    return *found;
}

void CloudSyncLedger::record(VaultObjectKind kind, const QString& id, const QString& digest)
{
    // Recording the digest already held leaves changed_ alone, so a pass that finds nothing new
    // causes no settings write.
    const QString key = entryKey(kind, id);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        entries_.insert(key, digest);
        changed_ = true;
    } else if (*found != digest) {
        *found = digest;
        changed_ = true;
    }
}

// Being const, this does not clear changed_, so a second call writes again. key_ is set only by
// load(), so a ledger to be saved has to come from there.
void CloudSyncLedger::save(SettingsStore& settings) const
{
    if (!changed_)
        return;
    Json object = Json::object();
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    if (!settings.setDataIfWritten(key_, json::serialize(object)))
        throw CloudSyncLedgerSaveError();
}

} // namespace tw
