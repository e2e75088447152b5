#include "ai/models/AIModelCredentialStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {

// What one item holds: the key and the setup it was entered for.
struct AIModelCredentialRecord {
    QString provider;
    QString endpoint;
    QString apiKey;
};

} // namespace

namespace json {
template <>
struct Codec<AIModelCredentialRecord> : RecordCodec<AIModelCredentialRecord> {
    static auto fields()
    {
        return std::tuple{field("provider", &AIModelCredentialRecord::provider),
                          field("endpoint", &AIModelCredentialRecord::endpoint),
                          field("apiKey", &AIModelCredentialRecord::apiKey)};
    }
};
} // namespace json

QString AIModelCredentialError::errorDescription() const
{
    switch (case_) {
    case Case::keychainStatus:
        if (status_ == SecretStatus::notAvailable)
            return secretServiceUnavailableMessage();
        return localized("无法读取模型钥匙串，原凭据仍保留。");
    case Case::configurationMismatch:
        return localized("保存的模型凭据与当前提供方或地址不匹配，请检查模型配置。");
    case Case::invalidRecord:
        return localized("保存的模型凭据无法读取，原记录仍保留。");
    case Case::authorizationRequired:
        return localized("模型凭据需要本机授权，请在设置的数据与安全中逐项读取。");
    case Case::authorizationCancelled:
        return localized("本机钥匙串授权已取消，原凭据仍保留。");
    }
    return {};
}

AIModelKeychainClient::~AIModelKeychainClient() = default;

SecretStoreAIModelKeychainClient::SecretStoreAIModelKeychainClient(std::shared_ptr<SecretStore> store)
    : store_(std::move(store))
{
    if (!store_)
        throw std::invalid_argument("SecretStoreAIModelKeychainClient needs a secret store");
}

std::vector<AIModelKeychainClient::ItemRead> AIModelKeychainClient::readEach(const QString& service,
                                                                            const QStringList& accounts,
                                                                            std::stop_token stop)
{
    std::vector<ItemRead> reads;
    reads.reserve(static_cast<std::size_t>(accounts.size()));
    for (const QString& account : accounts) {
        ItemRead item;
        try {
            item.data = read(service, account, false, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            item.failure = std::current_exception();
        }
        reads.push_back(std::move(item));
    }
    return reads;
}

namespace {

// What read() makes of the keyring's answer.
std::optional<QByteArray> itemData(const SecretReadResult& result, bool allowsInteraction)
{
    switch (result.status) {
    case SecretStatus::success:
        if (!result.data)
            throw AIModelCredentialError::invalidRecord();
        return result.data;
    case SecretStatus::itemNotFound:
        return std::nullopt;
    case SecretStatus::interactionNotAllowed:
        throw AIModelCredentialError::authorizationRequired();
    case SecretStatus::authFailed:
        // Asked and declined; without permission to ask, the item needs the user.
        if (allowsInteraction)
            throw AIModelCredentialError::authorizationCancelled();
        throw AIModelCredentialError::authorizationRequired();
    default:
        qCWarning(lcAi).noquote() << "Model credential read failed:" << secretStatusText(result.status);
        throw AIModelCredentialError::keychainStatus(result.status);
    }
}

} // namespace

std::optional<QByteArray> SecretStoreAIModelKeychainClient::read(const QString& itemService, const QString& account,
                                                                 bool allowsInteraction, std::stop_token stop)
{
    return itemData(copyItemData(*store_, baseQuery(itemService, account), allowsInteraction, stop),
                    allowsInteraction);
}

std::vector<AIModelKeychainClient::ItemRead>
SecretStoreAIModelKeychainClient::readEach(const QString& itemService, const QStringList& accounts, std::stop_token stop)
{
    SecretServiceItems found = store_->readAll(itemService, stop);
    if (found.status != SecretStatus::success)
        return AIModelKeychainClient::readEach(itemService, accounts, stop);
    std::vector<ItemRead> reads;
    reads.reserve(static_cast<std::size_t>(accounts.size()));
    for (const QString& account : accounts) {
        ItemRead item;
        try {
            const auto match = std::find_if(found.items.begin(), found.items.end(),
                                            [&account](const auto& entry) { return entry.first == account; });
            // Not found by the search (or kept back by a store that lists
            // unlocked items only): asked on its own.
            item.data = match == found.items.end() ? read(itemService, account, false, stop)
                                                   : itemData(match->second, false);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            item.failure = std::current_exception();
        }
        reads.push_back(std::move(item));
    }
    for (auto& [account, result] : found.items)
        if (result.data)
            result.data->fill('\0');
    return reads;
}

void SecretStoreAIModelKeychainClient::write(const QByteArray& data, const QString& itemService,
                                             const QString& account)
{
    const std::int32_t status = upsertItem(*store_, data, baseQuery(itemService, account));
    if (status != SecretStatus::success) {
        qCWarning(lcAi).noquote() << "Model credential save failed:" << secretStatusText(status);
        throw AIModelCredentialError::keychainStatus(status);
    }
}

void SecretStoreAIModelKeychainClient::remove(const QString& itemService, const QString& account)
{
    const std::int32_t status = deleteItem(*store_, baseQuery(itemService, account));
    if (status != SecretStatus::success && status != SecretStatus::itemNotFound) {
        qCWarning(lcAi).noquote() << "Model credential delete failed:" << secretStatusText(status);
        throw AIModelCredentialError::keychainStatus(status);
    }
}

QStringList SecretStoreAIModelKeychainClient::accounts(const QString& itemService)
{
    const SecretAccountList list = store_->accounts(itemService);
    if (list.status != SecretStatus::success) {
        qCWarning(lcAi).noquote() << "Model credential listing failed:" << secretStatusText(list.status);
        throw AIModelCredentialError::keychainStatus(list.status);
    }
    return list.accounts;
}

AIModelCredentialStore::AIModelCredentialStore(std::shared_ptr<AIModelKeychainClient> client)
    : client_(std::move(client))
{
    if (!client_)
        throw std::invalid_argument("AIModelCredentialStore needs a keychain client");
}

AIModelCredentialStore::AIModelCredentialStore(std::shared_ptr<SecretStore> secrets)
    : AIModelCredentialStore(std::make_shared<SecretStoreAIModelKeychainClient>(std::move(secrets)))
{
}

QCoro::Task<std::optional<QString>> AIModelCredentialStore::loadAPIKey(AIModelConfiguration configuration,
                                                                        bool allowsInteraction, std::stop_token stop)
{
    throwIfCancelled(stop);
    auto turn = co_await executor_.acquire();
    throwIfCancelled(stop);
    const auto client = client_;
    const QString account = uuidText(configuration.id);
    auto read = [client, account, allowsInteraction, stop] {
        return client->read(service, account, allowsInteraction, stop);
    };
    const std::optional<QByteArray> data = co_await runOnWorker(std::move(read));
    if (!data)
        co_return std::nullopt;
    AIModelCredentialRecord record;
    try {
        record = json::decodeBytes<AIModelCredentialRecord>(*data);
    } catch (const std::exception&) {
        throw AIModelCredentialError::invalidRecord();
    }
    if (record.provider != configuration.provider || record.endpoint != configuration.endpoint.text())
        throw AIModelCredentialError::configurationMismatch();
    co_return std::move(record.apiKey);
}

QCoro::Task<std::vector<AIModelCredentialStore::APIKeyRead>>
AIModelCredentialStore::loadAPIKeys(std::vector<AIModelConfiguration> configurations, std::stop_token stop)
{
    throwIfCancelled(stop);
    auto turn = co_await executor_.acquire();
    throwIfCancelled(stop);
    const auto client = client_;
    auto read = [client, configurations = std::move(configurations), stop] {
        QStringList accounts;
        accounts.reserve(static_cast<qsizetype>(configurations.size()));
        for (const AIModelConfiguration& configuration : configurations)
            accounts.append(uuidText(configuration.id));
        std::vector<AIModelKeychainClient::ItemRead> items = client->readEach(service, accounts, stop);
        if (items.size() != configurations.size())
            throw std::logic_error("a keyring read for every profile");
        std::vector<APIKeyRead> keys(configurations.size());
        for (std::size_t index = 0; index < configurations.size(); ++index) {
            AIModelKeychainClient::ItemRead& item = items[index];
            APIKeyRead& key = keys[index];
            if (item.failure) {
                key.failure = item.failure;
                continue;
            }
            if (!item.data)
                continue;
            // As loadAPIKey() checks one record.
            try {
                AIModelCredentialRecord record;
                try {
                    record = json::decodeBytes<AIModelCredentialRecord>(*item.data);
                } catch (const std::exception&) {
                    throw AIModelCredentialError::invalidRecord();
                }
                item.data->fill('\0');
                const AIModelConfiguration& configuration = configurations[index];
                if (record.provider != configuration.provider || record.endpoint != configuration.endpoint.text())
                    throw AIModelCredentialError::configurationMismatch();
                key.apiKey = std::move(record.apiKey);
            } catch (...) {
                key.failure = std::current_exception();
            }
        }
        return keys;
    };
    co_return co_await runOnWorker(std::move(read));
}

QCoro::Task<> AIModelCredentialStore::saveAPIKey(QString apiKey, AIModelConfiguration configuration)
{
    auto turn = co_await executor_.acquire();
    const AIModelCredentialRecord record{configuration.provider, configuration.endpoint.text(), std::move(apiKey)};
    const QByteArray data = json::encodeBytes(record);
    const auto client = client_;
    const QString account = uuidText(configuration.id);
    auto write = [client, account, data] { client->write(data, service, account); };
    co_await runOnWorker(std::move(write));
}

QCoro::Task<> AIModelCredentialStore::deleteAPIKey(QUuid id)
{
    auto turn = co_await executor_.acquire();
    const auto client = client_;
    const QString account = uuidText(id);
    auto remove = [client, account] { client->remove(service, account); };
    co_await runOnWorker(std::move(remove));
}

QCoro::Task<QStringList> AIModelCredentialStore::purgeAPIKeys(std::function<bool(const QString& account)> keep)
{
    auto turn = co_await executor_.acquire();
    const auto client = client_;
    auto list = [client] { return client->accounts(service); };
    const QStringList accounts = co_await runOnWorker(std::move(list));
    // The owner of `keep` may have gone while the keyring answered.
    if (!turn.ownerAlive())
        throw CancellationError();
    QStringList orphaned;
    for (const QString& account : accounts) {
        if (!keep(account))
            orphaned.append(account);
    }
    if (orphaned.isEmpty())
        co_return orphaned;
    auto remove = [client, orphaned] {
        QStringList removed;
        for (const QString& account : orphaned) {
            try {
                client->remove(service, account);
                removed.append(account);
            } catch (const AIModelCredentialError&) {
                // Left for the next purge; the client logged the status.
            }
        }
        return removed;
    };
    co_return co_await runOnWorker(std::move(remove));
}

} // namespace tw
