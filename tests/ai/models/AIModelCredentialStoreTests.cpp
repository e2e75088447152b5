// The key store over a secret store in memory: a key is handed out only for
// the provider and endpoint text it was saved for, every failure leaves the
// item as it was, and reads the caller did not allow to ask never prompt.
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelTestSupport.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::modelProfile;
using test::taskFailure;

class AIModelCredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    AIModelCredentialStore store{std::static_pointer_cast<SecretStore>(secrets)};
    const AIModelConfiguration profile = modelProfile();

    QByteArray storedData(const QUuid& id) const
    {
        const auto item = secrets->item(AIModelCredentialStore::service, uuidText(id));
        return item ? item->data : QByteArray();
    }
};

TEST_F(AIModelCredentialStoreTest, KeyIsFiledUnderTheUpperCaseIdWithItsSetup)
{
    EXPECT_EQ(waitFor(store.loadAPIKey(profile, false)), std::nullopt);
    waitFor(store.saveAPIKey(QStringLiteral(" sk-secret "), profile));
    const Json record = json::parse(storedData(profile.id));
    EXPECT_EQ(record["provider"], "deepseek");
    EXPECT_EQ(record["endpoint"], "https://api.deepseek.com/v1");
    // Exactly as handed over: trimming is the caller's.
    EXPECT_EQ(record["apiKey"], " sk-secret ");
    EXPECT_EQ(waitFor(store.loadAPIKey(profile, false)), QStringLiteral(" sk-secret "));

    // An id that arrived in lower case addresses the same upper-case account.
    AIModelConfiguration lower = profile;
    lower.id = *parseUuid(uuidText(profile.id).toLower());
    EXPECT_EQ(waitFor(store.loadAPIKey(lower, false)), QStringLiteral(" sk-secret "));
    EXPECT_TRUE(secrets->item(AIModelCredentialStore::service, uuidText(profile.id)));
    EXPECT_EQ(secrets->itemCount(), 1u);

    waitFor(store.deleteAPIKey(profile.id));
    EXPECT_EQ(secrets->itemCount(), 0u);
    // Deleting a key that was never there succeeds.
    waitFor(store.deleteAPIKey(profile.id));
}

TEST_F(AIModelCredentialStoreTest, KeyOfAnotherSetupIsRefusedAndKept)
{
    waitFor(store.saveAPIKey(QStringLiteral("sk-secret"), profile));
    const QByteArray before = storedData(profile.id);

    struct Case {
        const char* what;
        const char* provider;
        const char* endpoint;
    };
    const Case cases[] = {
        {"trailing slash", "deepseek", "https://api.deepseek.com/v1/"},
        {"upper-case host", "deepseek", "https://API.deepseek.com/v1"},
        {"provider", "custom", "https://api.deepseek.com/v1"},
        {"provider letter case", "DeepSeek", "https://api.deepseek.com/v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AIModelConfiguration changed = modelProfile(c.provider, c.endpoint, "deepseek-chat", profile.id);
        EXPECT_EQ(taskFailure<AIModelCredentialError>(store.loadAPIKey(changed, false)),
                  AIModelCredentialError::configurationMismatch());
        EXPECT_EQ(storedData(profile.id), before);
    }
}

TEST_F(AIModelCredentialStoreTest, UnreadableItemsAndKeyringStatesMapToTheirErrors)
{
    const QString account = uuidText(profile.id);
    for (const QByteArray& data : {QByteArray("not json"), QByteArray(R"({"provider":"deepseek","endpoint":"x"})"),
                                   QByteArray(R"({"provider":"deepseek","endpoint":"https://api.deepseek.com/v1","apiKey":7})"),
                                   QByteArray("[]")}) {
        SCOPED_TRACE(data.toStdString());
        secrets->insert(AIModelCredentialStore::service, account, data);
        EXPECT_EQ(taskFailure<AIModelCredentialError>(store.loadAPIKey(profile, false)),
                  AIModelCredentialError::invalidRecord());
        EXPECT_EQ(storedData(profile.id), data);
    }

    waitFor(store.saveAPIKey(QStringLiteral("sk-secret"), profile));
    secrets->setLocked(true);
    secrets->setRefusesUnlock(true);
    secrets->resetCalls();
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store.loadAPIKey(profile, false)),
              AIModelCredentialError::authorizationRequired());
    ASSERT_EQ(secrets->calls().size(), 1u);
    EXPECT_FALSE(secrets->calls().front().allowsInteraction);
    // The user asked and declined.
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store.loadAPIKey(profile, true)),
              AIModelCredentialError::authorizationCancelled());
    secrets->setRefusesUnlock(false);
    EXPECT_EQ(waitFor(store.loadAPIKey(profile, true)), QStringLiteral("sk-secret"));

    // Without a Secret Service every operation fails and says so.
    secrets->setResponder([](const MemorySecretStore::Call&) {
        return std::optional<SecretReadResult>(SecretReadResult{SecretStatus::notAvailable, std::nullopt});
    });
    const auto unavailable = AIModelCredentialError::keychainStatus(SecretStatus::notAvailable);
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store.loadAPIKey(profile, false)), unavailable);
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store.saveAPIKey(QStringLiteral("k"), profile)), unavailable);
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store.deleteAPIKey(profile.id)), unavailable);
    EXPECT_EQ(unavailable.userMessage(), secretServiceUnavailableMessage());
    EXPECT_EQ(AIModelCredentialError::keychainStatus(SecretStatus::ioFailure).userMessage(),
              QStringLiteral("无法读取模型钥匙串，原凭据仍保留。"));
}

TEST_F(AIModelCredentialStoreTest, SeveralKeysReadTogetherAnswerAsEachReadAlone)
{
    const AIModelConfiguration saved = modelProfile();
    const AIModelConfiguration none = modelProfile();
    const AIModelConfiguration broken = modelProfile();
    const AIModelConfiguration moved = modelProfile();
    const AIModelConfiguration second = modelProfile("custom", "https://models.example.net/v1");
    waitFor(store.saveAPIKey(QStringLiteral("sk-one"), saved));
    waitFor(store.saveAPIKey(QStringLiteral("sk-two"), second));
    secrets->insert(AIModelCredentialStore::service, uuidText(broken.id), "not json");
    waitFor(store.saveAPIKey(QStringLiteral("sk-moved"), modelProfile("custom", "https://a.example.net/v1", "m",
                                                                      moved.id)));
    const std::vector<AIModelConfiguration> profiles{saved, none, broken, moved, second};

    const auto failureOf = [](const std::exception_ptr& failure) -> std::optional<AIModelCredentialError> {
        if (!failure)
            return std::nullopt;
        try {
            std::rethrow_exception(failure);
        } catch (const AIModelCredentialError& error) {
            return error;
        } catch (...) {
            ADD_FAILURE() << "another failure";
            return std::nullopt;
        }
    };
    struct Expected {
        std::optional<QString> key;
        std::optional<AIModelCredentialError> failure;
    };
    const auto check = [&](const char* what, const std::vector<Expected>& expected) {
        SCOPED_TRACE(what);
        const std::vector<AIModelCredentialStore::APIKeyRead> keys = waitFor(store.loadAPIKeys(profiles));
        ASSERT_EQ(keys.size(), expected.size());
        for (std::size_t index = 0; index < keys.size(); ++index) {
            SCOPED_TRACE(index);
            EXPECT_EQ(keys[index].apiKey, expected[index].key);
            EXPECT_EQ(failureOf(keys[index].failure), expected[index].failure);
        }
    };
    const auto mismatch = AIModelCredentialError::configurationMismatch();
    check("open", {{QStringLiteral("sk-one"), {}},
                   {{}, {}},
                   {{}, AIModelCredentialError::invalidRecord()},
                   {{}, mismatch},
                   {QStringLiteral("sk-two"), {}}});

    // A locked keyring holds every existing key back and never prompts.
    secrets->setLocked(true);
    secrets->resetCalls();
    const auto locked = AIModelCredentialError::authorizationRequired();
    check("locked", {{{}, locked}, {{}, {}}, {{}, locked}, {{}, locked}, {{}, locked}});
    for (const MemorySecretStore::Call& call : secrets->calls())
        EXPECT_FALSE(call.allowsInteraction);
    EXPECT_TRUE(secrets->isLocked());
}

TEST_F(AIModelCredentialStoreTest, CancelledReadNeverAsksTheKeyring)
{
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(taskFailure<CancellationError>(store.loadAPIKey(profile, false, stop.get_token())));
    EXPECT_EQ(secrets->callCount(MemorySecretStore::Operation::read), 0u);
}

TEST_F(AIModelCredentialStoreTest, PurgeRemovesOnlyItemsTheCallerDoesNotKeep)
{
    const AIModelConfiguration kept = modelProfile();
    const AIModelConfiguration orphan = modelProfile();
    waitFor(store.saveAPIKey(QStringLiteral("a"), kept));
    waitFor(store.saveAPIKey(QStringLiteral("b"), orphan));
    secrets->insert(QStringLiteral("com.tarnwick.rdp.credentials.v1"), uuidText(orphan.id), "other service");

    const QStringList removed = waitFor(store.purgeAPIKeys(
        [&](const QString& account) { return account == uuidText(kept.id); }));
    EXPECT_EQ(removed, QStringList{uuidText(orphan.id)});
    EXPECT_TRUE(secrets->item(AIModelCredentialStore::service, uuidText(kept.id)));
    EXPECT_FALSE(secrets->item(AIModelCredentialStore::service, uuidText(orphan.id)));
    EXPECT_TRUE(secrets->item(QStringLiteral("com.tarnwick.rdp.credentials.v1"), uuidText(orphan.id)));

    // A locked keyring lists nothing: nothing is removed and nothing prompts.
    waitFor(store.saveAPIKey(QStringLiteral("b"), orphan));
    secrets->setLocked(true);
    secrets->resetCalls();
    EXPECT_TRUE(waitFor(store.purgeAPIKeys([](const QString&) { return false; })).isEmpty());
    EXPECT_EQ(secrets->callCount(MemorySecretStore::Operation::remove), 0u);
    EXPECT_EQ(secrets->itemCount(), 3u);
}

} // namespace
} // namespace tw
