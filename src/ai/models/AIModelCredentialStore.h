#pragma once

// The API keys of model profiles: one keyring item per profile (service
// "com.tarnwick.ai.model-credentials.v1", account the profile's id as
// upper-case UUID text) holding a small JSON record that repeats the
// profile's provider and endpoint text beside the key, so that a key is only
// handed out for the setup it was entered for. Profiles of the product's own
// model have no item.
//
// Operations run one at a time in arrival order; the keyring calls run on
// worker threads, never on the thread that awaits them. Without a keyring
// every operation fails; nothing falls back to a file.

#include "ai/models/AIModelConfiguration.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/SecretStore.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class AIModelCredentialError : public Error {
public:
    enum class Case {
        // The keyring refused the call; carries its status (SecretStatus).
        keychainStatus,
        // The item was saved for another provider or endpoint text.
        configurationMismatch,
        // The item holds no readable record.
        invalidRecord,
        // Reading needs the user (a locked keyring) and the read was not
        // allowed to ask.
        authorizationRequired,
        // The user declined to unlock the keyring.
        authorizationCancelled,
    };

    static AIModelCredentialError keychainStatus(std::int32_t status)
    {
        return AIModelCredentialError(Case::keychainStatus, status);
    }
    static AIModelCredentialError configurationMismatch() { return AIModelCredentialError(Case::configurationMismatch); }
    static AIModelCredentialError invalidRecord() { return AIModelCredentialError(Case::invalidRecord); }
    static AIModelCredentialError authorizationRequired() { return AIModelCredentialError(Case::authorizationRequired); }
    static AIModelCredentialError authorizationCancelled()
    {
        return AIModelCredentialError(Case::authorizationCancelled);
    }

    Case value() const { return case_; }
    // The keyring status of keychainStatus; 0 otherwise.
    std::int32_t status() const { return status_; }
    // In the application language; keychainStatus without a Secret Service
    // says so (secretServiceUnavailableMessage()).
    QString errorDescription() const;
    QString userMessage() const override { return errorDescription(); }

    friend bool operator==(const AIModelCredentialError& a, const AIModelCredentialError& b)
    {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    explicit AIModelCredentialError(Case value, std::int32_t status = 0) : case_(value), status_(status) {}

    Case case_;
    std::int32_t status_;
};

// The keyring as the credential store uses it. Calls are synchronous, may
// block and are made on worker threads; implementations are thread-safe.
// Failures throw AIModelCredentialError.
class AIModelKeychainClient {
public:
    virtual ~AIModelKeychainClient();
    // The item's data; none when there is no item.
    virtual std::optional<QByteArray> read(const QString& service, const QString& account, bool allowsInteraction,
                                           std::stop_token stop) = 0;
    // Stores the data, creating the item when needed.
    virtual void write(const QByteArray& data, const QString& service, const QString& account) = 0;
    // Removes the item; an absent item is no failure.
    virtual void remove(const QString& service, const QString& account) = 0;
    // The accounts of the service's items that can be changed without the
    // user; never prompts.
    virtual QStringList accounts(const QString& service) = 0;
    // The items of `accounts`, in that order, each as read() without
    // interaction answers it: its data, none, or the failure read() throws.
    // Throws only CancellationError. The default reads them one by one.
    struct ItemRead {
        std::optional<QByteArray> data;
        std::exception_ptr failure;
    };
    virtual std::vector<ItemRead> readEach(const QString& service, const QStringList& accounts, std::stop_token stop);
};

// The client over the application's secret store (the Secret Service).
class SecretStoreAIModelKeychainClient final : public AIModelKeychainClient {
public:
    explicit SecretStoreAIModelKeychainClient(std::shared_ptr<SecretStore> store);

    std::optional<QByteArray> read(const QString& service, const QString& account, bool allowsInteraction,
                                   std::stop_token stop) override;
    void write(const QByteArray& data, const QString& service, const QString& account) override;
    void remove(const QString& service, const QString& account) override;
    QStringList accounts(const QString& service) override;
    // One search of the service's items; an account it does not find is
    // read on its own.
    std::vector<ItemRead> readEach(const QString& service, const QStringList& accounts, std::stop_token stop) override;

private:
    std::shared_ptr<SecretStore> store_;
};

class AIModelCredentialStore {
public:
    static inline const QString service = QStringLiteral("com.tarnwick.ai.model-credentials.v1");

    explicit AIModelCredentialStore(std::shared_ptr<AIModelKeychainClient> client);
    // A store over the secret store (required).
    explicit AIModelCredentialStore(std::shared_ptr<SecretStore> secrets);
    AIModelCredentialStore(const AIModelCredentialStore&) = delete;
    AIModelCredentialStore& operator=(const AIModelCredentialStore&) = delete;

    // The profile's key; none when no item exists. Fails with
    // configurationMismatch when the item was saved for another provider or
    // endpoint text (the item stays as it is), invalidRecord, the
    // authorisation cases or keychainStatus; with CancellationError when
    // stop was requested before the keyring was asked.
    QCoro::Task<std::optional<QString>> loadAPIKey(AIModelConfiguration configuration, bool allowsInteraction,
                                                   std::stop_token stop = {});
    // The keys of several profiles without interaction, in one turn and one
    // worker job (the keyring searched once where it can), in the order
    // given: each the key, none, or the failure loadAPIKey() would give it.
    // Fails only with CancellationError.
    struct APIKeyRead {
        std::optional<QString> apiKey;
        std::exception_ptr failure;
    };
    QCoro::Task<std::vector<APIKeyRead>> loadAPIKeys(std::vector<AIModelConfiguration> configurations,
                                                     std::stop_token stop = {});
    // Stores or replaces the profile's item with the key exactly as given.
    // Fails with keychainStatus, leaving a previous item as it was.
    QCoro::Task<> saveAPIKey(QString apiKey, AIModelConfiguration configuration);
    // Removes the profile's item; an absent item counts as removed. Fails
    // with keychainStatus.
    QCoro::Task<> deleteAPIKey(QUuid id);
    // Removes the items of this service whose account `keep` does not
    // accept (called on the awaiting thread inside the store's turn, after
    // the listing, so it sees the profiles as they are then). Items in a
    // locked keyring are left for a later purge. Answers the accounts
    // removed; fails with keychainStatus when the listing failed (removals
    // that fail are left for a later purge).
    QCoro::Task<QStringList> purgeAPIKeys(std::function<bool(const QString& account)> keep);

private:
    std::shared_ptr<AIModelKeychainClient> client_;
    SerialExecutor executor_;
};

} // namespace tw
