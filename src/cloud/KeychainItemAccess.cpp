/*
 * Answers keychain-style item calls from a SecretStore. KeychainItemAccess supplies defaults built
 * from copyMatching() and update(); SecretStoreKeychainAccess replaces them with single store
 * calls where the store has one. Its writing calls share one process-wide lock, while its reads
 * take none. The digest at the end derives fixed-length names from account data.
 */
#include "cloud/KeychainItemAccess.h"

#include "cloud/CloudCrypto.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

#include <algorithm>

namespace tw {

namespace {

// Serialises every add-only sequence of the process (look up, then store).
QMutex& addLock()
{
    // One lock for all instances, so two access objects over the same store still exclude each
    // other. It is not recursive: code that runs under it must not call a writing method of
    // SecretStoreKeychainAccess.
    static QMutex lock;
    return lock;
}

} // namespace

std::int32_t KeychainItemAccess::updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                                              const QByteArray& data)
{
    // The caller's query may not ask for the data, but the check needs it; the copy leaves the
    // query used for the update unchanged.
    KeychainQuery reading = query;
    reading.returnData = true;
    KeychainCopyResult current = copyMatching(reading);
    if (current.status != KeychainStatus::success)
        return current.status;
    // Success without data leaves nothing to check, so it counts as undecodable and nothing is
    // written.
    if (!current.data)
        return SecretStatus::decode;
    try {
        check(*current.data);
    } catch (...) {
        // The buffer with the old secret is overwritten on the refusal path too, before the
        // exception goes on to the caller.
        current.data->fill('\0');
        throw;
    }
    current.data->fill('\0');
    return update(query, data);
}

std::vector<KeychainCopyResult> KeychainItemAccess::copyEachMatching(const std::vector<KeychainQuery>& queries)
{
    std::vector<KeychainCopyResult> results;
    results.reserve(queries.size());
    for (const KeychainQuery& query : queries)
        results.push_back(copyMatching(query));
    return results;
}

std::optional<QStringList> KeychainItemAccess::accounts(const QString& service)
{
    // None means "cannot tell", which a caller must keep apart from an empty list.
    Q_UNUSED(service);
    return std::nullopt;
}

SecretStoreKeychainAccess::SecretStoreKeychainAccess(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

std::optional<QStringList> SecretStoreKeychainAccess::accounts(const QString& service)
{
    SecretAccountList listed = store_->accounts(service);
    if (listed.status != SecretStatus::success)
        return std::nullopt;
    return std::move(listed.accounts);
}

KeychainCopyResult SecretStoreKeychainAccess::copyMatching(const KeychainQuery& query)
{
    if (!query.returnData) {
        // Whether it exists, learned without fetching the secret.
        const std::int32_t status = store_->lockState(query.service, query.account);
        // A locked item exists. A query that allows a prompt therefore gets success, while one
        // that does not still sees interactionNotAllowed.
        return {status == SecretStatus::interactionNotAllowed && query.allowsInteraction ? KeychainStatus::success
                                                                                          : status,
                std::nullopt};
    }
    if (query.recognizes) {
        // A single recognizable read goes through the list path because only readEach() takes a
        // recognizer. This does not loop: one query that wants data always counts as alike there,
        // so it never falls back to copyMatching().
        std::vector<KeychainCopyResult> each = copyEachMatching({query});
        return each.size() == 1 ? std::move(each.front()) : KeychainCopyResult{SecretStatus::ioFailure, std::nullopt};
    }
    const SecretReadResult read = store_->read(query.service, query.account, query.allowsInteraction);
    KeychainCopyResult result;
    result.status = read.status;
    if (read.status == SecretStatus::success)
        result.data = read.data;
    return result;
}

std::vector<KeychainCopyResult> SecretStoreKeychainAccess::copyEachMatching(const std::vector<KeychainQuery>& queries)
{
    // One readEach() call carries a single service and a single interaction setting, so a mixed
    // list is read query by query instead. An empty list also takes that way and gives an empty
    // result.
    const bool alike = !queries.empty() && std::all_of(queries.begin(), queries.end(), [&](const KeychainQuery& query) {
        return query.returnData && query.service == queries.front().service
            && query.allowsInteraction == queries.front().allowsInteraction;
    });
    if (!alike)
        return KeychainItemAccess::copyEachMatching(queries);
    QStringList accounts;
    accounts.reserve(static_cast<qsizetype>(queries.size()));
    for (const KeychainQuery& query : queries)
        accounts.append(query.account);
    // Items whose content names them are confirmed by it, when every one
    // of the queries can tell its own.
    const bool recognizable = std::all_of(queries.begin(), queries.end(),
                                          [](const KeychainQuery& query) { return bool(query.recognizes); });
    SecretStore::ItemRecognizer recognizes;
    if (recognizable)
        recognizes = [&queries](std::size_t index, QByteArrayView data) {
            // The index is the account's position in the list, which was filled in query order.
            // The lambda refers to the caller's queries and must not outlive this call.
            return index < queries.size() && queries[index].recognizes(data);
        };
    SecretReadList read =
        store_->readEach(queries.front().service, accounts, queries.front().allowsInteraction, recognizes);
    std::vector<KeychainCopyResult> results;
    results.reserve(queries.size());
    // Results are matched to queries by position alone, so a wrong count makes all of them
    // unusable. Three queries answered by two results give three ioFailure entries, and the data
    // that did arrive is overwritten first.
    if (read.status != SecretStatus::success || read.results.size() != queries.size()) {
        for (SecretReadResult& each : read.results)
            if (each.data)
                each.data->fill('\0');
        const std::int32_t failed = read.status != SecretStatus::success ? read.status : SecretStatus::ioFailure;
        results.resize(queries.size(), KeychainCopyResult{failed, std::nullopt});
        return results;
    }
    for (SecretReadResult& each : read.results) {
        KeychainCopyResult result;
        result.status = each.status;
        if (each.status == SecretStatus::success)
            result.data = std::move(each.data);
        results.push_back(std::move(result));
    }
    return results;
}

std::int32_t SecretStoreKeychainAccess::update(const KeychainQuery& query, const QByteArray& data)
{
    QMutexLocker locker(&addLock());
    // The state is looked up first so that a missing item answers itemNotFound and never reaches
    // write(). A locked item counts as existing and goes on to the write.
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
    return store_->add(query.service, query.account, data, label);
}

std::int32_t SecretStoreKeychainAccess::updateChecked(const KeychainQuery& query, const SecretStore::ItemCheck& check,
                                                     const QByteArray& data)
{
    // The lock is held while `check` runs, so `check` must not call add(), update(),
    // updateChecked() or remove() of this class; that would deadlock.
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
        // The length before each part keeps the boundaries distinct: "ab", "c" and "a", "bc" join
        // to the same text but give different digests.
        qToBigEndian(static_cast<quint64>(bytes.size()), length);
        input.append(length, 8);
        input.append(bytes);
    }
    return QString::fromLatin1(sha256(input).toHex());
}

// The label as first part keeps these names apart from digests over other lists. The issuer's
// spelling counts: with and without a trailing slash it gives two identifiers.
DesktopAccountScope::DesktopAccountScope(const QUrl& issuer, const QString& subject)
    : identifier(keychainAccountDigest({QString::fromLatin1(label), issuer.toString(QUrl::FullyEncoded), subject}))
{
}

} // namespace tw
