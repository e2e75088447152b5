// Model keys in a private GNOME keyring: what one run files the next run
// reads, a locked keyring is never unlocked by an everyday read, a key for
// another setup is refused and left alone, keys of removed profiles are
// purged, and without a keyring nothing is stored anywhere else.
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

AIModelConfiguration profileOn(const char* endpoint, const char* provider = "deepseek")
{
    return AIModelConfiguration{.id = makeUuid(),
                                .provider = QString::fromUtf8(provider),
                                .endpoint = *AIModelEndpoint::fromText(QString::fromUtf8(endpoint)),
                                .model = QStringLiteral("deepseek-chat")};
}

template <class E, class T>
std::optional<E> failure(QCoro::Task<T> task)
{
    try {
        waitFor(std::move(task));
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

std::optional<AIModelCredentialError> heldFailure(const std::exception_ptr& held)
{
    if (!held)
        return std::nullopt;
    try {
        std::rethrow_exception(held);
    } catch (const AIModelCredentialError& error) {
        return error;
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
    return std::nullopt;
}

class AIModelKeyringTest : public test::KeyringTest {
protected:
    std::shared_ptr<SecretStore> keyring = std::make_shared<SecretServiceStore>();

    std::optional<QByteArray> rawItem(const QUuid& id)
    {
        return keyring->read(AIModelCredentialStore::service, uuidText(id), false).data;
    }
};

TEST_F(AIModelKeyringTest, KeyOutlivesTheRunAndIsHandedOutOnlyForItsSetup)
{
    const AIModelConfiguration profile = profileOn("https://api.deepseek.com/v1");
    waitFor(AIModelCredentialStore(keyring).saveAPIKey(QStringLiteral("sk-live"), profile));

    AIModelCredentialStore nextRun(keyring);
    EXPECT_EQ(waitFor(nextRun.loadAPIKey(profile, false)), QStringLiteral("sk-live"));

    const std::optional<QByteArray> before = rawItem(profile.id);
    ASSERT_TRUE(before);
    AIModelConfiguration moved = profile;
    moved.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.deepseek.com/v1/"));
    EXPECT_EQ(failure<AIModelCredentialError>(nextRun.loadAPIKey(moved, false)),
              AIModelCredentialError::configurationMismatch());
    AIModelConfiguration otherProvider = profile;
    otherProvider.provider = QStringLiteral("custom");
    EXPECT_EQ(failure<AIModelCredentialError>(nextRun.loadAPIKey(otherProvider, false)),
              AIModelCredentialError::configurationMismatch());
    EXPECT_EQ(rawItem(profile.id), before);

    waitFor(nextRun.deleteAPIKey(profile.id));
    EXPECT_EQ(waitFor(nextRun.loadAPIKey(profile, false)), std::nullopt);
    waitFor(nextRun.deleteAPIKey(profile.id));
}

TEST_F(AIModelKeyringTest, LockedItemNeedsTheUserAndStaysLocked)
{
    const AIModelConfiguration profile = profileOn("https://api.deepseek.com/v1");
    AIModelCredentialStore store(keyring);
    waitFor(store.saveAPIKey(QStringLiteral("sk-locked"), profile));
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    EXPECT_EQ(failure<AIModelCredentialError>(store.loadAPIKey(profile, false)),
              AIModelCredentialError::authorizationRequired());
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    // So does the read of several keys in one search; a profile without an
    // item still has none.
    const AIModelConfiguration keyless = profileOn("https://api.deepseek.com/v1");
    std::vector<AIModelCredentialStore::APIKeyRead> keys = waitFor(store.loadAPIKeys({profile, keyless}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(heldFailure(keys[0].failure), AIModelCredentialError::authorizationRequired());
    EXPECT_FALSE(keys[1].apiKey || keys[1].failure);
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    // A purge meanwhile touches nothing it cannot see without the user.
    EXPECT_TRUE(waitFor(store.purgeAPIKeys([](const QString&) { return false; })).isEmpty());
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    // No prompt can be shown here: the user's own read is declined.
    EXPECT_EQ(failure<AIModelCredentialError>(store.loadAPIKey(profile, true)),
              AIModelCredentialError::authorizationCancelled());
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(waitFor(store.loadAPIKey(profile, false)), QStringLiteral("sk-locked"));
    keys = waitFor(store.loadAPIKeys({keyless, profile}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].apiKey || keys[0].failure);
    EXPECT_EQ(keys[1].apiKey, QStringLiteral("sk-locked"));
    EXPECT_FALSE(keys[1].failure);
    waitFor(store.deleteAPIKey(profile.id));
}

TEST_F(AIModelKeyringTest, SettingsStoreFilesKeysMigratesAndPurgesOrphans)
{
    auto defaults = test::makeTemporarySettings();
    const AIModelConfiguration earlier = profileOn("https://api.moonshot.cn/v1", "kimi");
    defaults->setData(AIModelSettingsStore::legacyConfigurationKey, json::encodeBytes(earlier));
    // The key of a profile that an earlier run removed without it.
    const AIModelConfiguration orphan = profileOn("https://api.deepseek.com/v1");
    waitFor(AIModelCredentialStore(keyring).saveAPIKey(QStringLiteral("sk-orphan"), orphan));
    const auto credentials = std::make_shared<AIModelCredentialStore>(keyring);
    AIModelConnectionTest accept = [](AIModelConfiguration, QString) -> QCoro::Task<> { co_return; };

    {
        AIModelSettingsStore store(defaults, credentials, AIModelToolProbe(), accept);
        ASSERT_FALSE(store.loadError());
        EXPECT_EQ(store.activeID(), earlier.id);
        store.ensureOfficialProfile();
        EXPECT_EQ(store.profiles().size(), 2u);
        EXPECT_EQ(store.activeID(), earlier.id);
        waitFor(store.saveVerified(earlier, QStringLiteral(" sk-kimi ")));
        EXPECT_FALSE(rawItem(orphan.id));
        // The official profile has no item; its key is the account's token.
        EXPECT_FALSE(rawItem(store.officialProfile()->id));
        EXPECT_TRUE(failure<TarnwickOfficialModel::AccessError>(store.apiKey(*store.officialProfile())));
    }

    AIModelSettingsStore nextRun(defaults, credentials, AIModelToolProbe(), accept);
    EXPECT_EQ(nextRun.activeID(), earlier.id);
    EXPECT_EQ(waitFor(nextRun.activeCredentials()), QStringLiteral("sk-kimi"));
    waitFor(nextRun.deleteProfile(earlier.id));
    EXPECT_FALSE(rawItem(earlier.id));
    EXPECT_EQ(nextRun.activeID(), nextRun.officialProfile()->id);
}

TEST_F(AIModelKeyringTest, WithoutAKeyringNothingIsStored)
{
    const AIModelConfiguration profile = profileOn("https://api.deepseek.com/v1");
    test::keyring().stopDaemon();
    AIModelCredentialStore store(keyring);
    const auto saveError = failure<AIModelCredentialError>(store.saveAPIKey(QStringLiteral("sk"), profile));
    const auto readError = failure<AIModelCredentialError>(store.loadAPIKey(profile, false));
    ASSERT_EQ(test::keyring().startDaemon(), std::nullopt);
    const auto unavailable = AIModelCredentialError::keychainStatus(SecretStatus::notAvailable);
    EXPECT_EQ(saveError, unavailable);
    EXPECT_EQ(readError, unavailable);
    EXPECT_EQ(waitFor(store.loadAPIKey(profile, false)), std::nullopt);
}

} // namespace
} // namespace tw
