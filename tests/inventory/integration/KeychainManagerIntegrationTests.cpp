// The keychain store over the Secret Service of a private GNOME keyring: what
// one run saves, the next run (a new store with an empty cache) reads back.
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/KeychainTestSupport.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

using test::keychainErrorOf;

class KeychainManagerKeyringTest : public test::KeyringTest {
protected:
    // A store as a new run of the application has it.
    std::unique_ptr<KeychainManager> nextRun()
    {
        return std::make_unique<KeychainManager>(keyringStore, revisions);
    }

    std::shared_ptr<SecretStore> keyringStore = std::make_shared<SecretServiceStore>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    const QString account = uuidText(makeUuid());
};

TEST_F(KeychainManagerKeyringTest, CredentialsSurviveTheRunAndAreRemovedWithTheServer)
{
    const KeychainManager::SSHCredentialInfo ssh{QStringLiteral("10.0.0.5"), 22, QStringLiteral("ops"),
                                                 QStringLiteral("s3cret"), std::nullopt,
                                                 Date::fromReferenceSeconds(700000000.5)};
    const KeychainManager::TokenInfo token{QStringLiteral("root@pam!ops"), QStringLiteral("uuid-secret"),
                                           Date::fromReferenceSeconds(700000001), std::nullopt};
    {
        auto run = nextRun();
        waitFor(run->saveSSHCredential(ssh, account));
        waitFor(run->saveToken(token, account));
    }
    {
        auto run = nextRun();
        EXPECT_EQ(waitFor(run->loadSSHCredential(account, false)), ssh);
        EXPECT_EQ(waitFor(run->loadToken(account, false)), token);
        EXPECT_EQ(keychainErrorOf(run->loadPassword(account, false)), KeychainError::notFound());
        waitFor(run->deleteAllCredentials(account));
    }
    auto run = nextRun();
    EXPECT_EQ(keychainErrorOf(run->loadSSHCredential(account, false)), KeychainError::notFound());
    EXPECT_EQ(keychainErrorOf(run->loadToken(account, true)), KeychainError::notFound());
}

TEST_F(KeychainManagerKeyringTest, LockedKeyringNeedsAuthenticationWithoutAPrompt)
{
    const KeychainManager::PasswordInfo password{QStringLiteral("root"), QStringLiteral("pw"), QStringLiteral("pam"),
                                                 Date::fromReferenceSeconds(1), std::nullopt};
    waitFor(nextRun()->savePassword(password, account));
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    auto run = nextRun();
    EXPECT_EQ(keychainErrorOf(run->loadPassword(account, false)), KeychainError::authenticationRequired());
    EXPECT_EQ(run->sessionCache().entry({KeychainManager::passwordService, account}),
              KeychainSessionCache::Entry::authenticationRequired());
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    // Once the user has unlocked the keyring, the read they ask for succeeds.
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(waitFor(run->loadPassword(account, true)), password);
}

TEST_F(KeychainManagerKeyringTest, NoKeyringIsReportedInPlainWords)
{
    test::keyring().stopDaemon();
    auto run = nextRun();
    const auto error = keychainErrorOf(run->loadSSHCredential(account, false));
    const auto restarted = test::keyring().startDaemon();
    ASSERT_EQ(restarted, std::nullopt);
    EXPECT_EQ(error, KeychainError::secretServiceUnavailable());
    EXPECT_EQ(error->userMessage(), QStringLiteral("系统密钥环不可用：没有正在运行的 Secret Service。"));
    EXPECT_EQ(run->sessionCache().entry({KeychainManager::sshPasswordService, account}), std::nullopt);
}

} // namespace
} // namespace tw
