// The launch check of a remembered account session against a real GNOME
// keyring on a private session bus: the session record of the deployment's
// issuer makes it true, nothing (or another issuer's record) false, and a
// locked collection false without the keyring asking the user anything.
#include "app/AppAccountService.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/KeychainItemAccess.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace tw::test {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

class RememberedAccountSessionKeyring : public KeyringTest {
protected:
    static AppAccountService::Deployment deployment(const QString& issuer, const QString& service)
    {
        AppAccountService::Deployment out;
        out.endpoints = OfficialCloudEndpoints{QUrl(QStringLiteral("https://account.invalid/")), QUrl(issuer),
                                               QUrl(issuer)};
        out.keyringService = service;
        // No page is ever opened here.
        out.openURL = [](const QUrl&) { return false; };
        return out;
    }

    // What an earlier run remembered: the session record of `issuer`.
    static void remember(const std::shared_ptr<SecretStore>& secrets, const QString& service, const QString& issuer)
    {
        auto save = [secrets, service, issuer] {
            DesktopCloudCredentialVault vault(service, std::make_shared<SecretStoreKeychainAccess>(secrets));
            vault.saveSession(TarnwickAccountSession{QUrl(issuer), QStringLiteral("subject-1"),
                                                     uuidText(makeUuid()), QStringLiteral("device-1")});
        };
        waitFor(runOnWorker(std::move(save)));
    }

    // A keyring service of this test alone, so no earlier test's items count.
    QString service = QStringLiteral("com.quorvel.tarnwick.cloud-auth.test.") + uuidText(makeUuid());
    QString issuer = QStringLiteral("https://issuer.invalid/realms/tarnwick");
};

TEST_F(RememberedAccountSessionKeyring, TheSessionRecordOfTheIssuerDecides)
{
    const std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    AppAccountService account(secrets, deployment(issuer, service));
    EXPECT_FALSE(waitFor(account.hasRememberedAccountSession())) << "nothing remembered yet";

    // Another issuer's session is not this deployment's.
    remember(secrets, service, QStringLiteral("https://other.invalid/realms/tarnwick"));
    EXPECT_FALSE(waitFor(account.hasRememberedAccountSession()));

    remember(secrets, service, issuer);
    EXPECT_TRUE(waitFor(account.hasRememberedAccountSession()));

    // Without a deployment there is nothing to restore, whatever is stored.
    AppAccountService none(secrets, std::nullopt);
    if (!none.isAvailable()) {
        EXPECT_FALSE(waitFor(none.hasRememberedAccountSession()));
    }
}

TEST_F(RememberedAccountSessionKeyring, ALockedCollectionCountsAsNothingRememberedWithoutAPrompt)
{
    const std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    remember(secrets, service, issuer);
    // The desktop's prompt would type the password: a prompt shown here
    // would unlock the collection and be counted.
    KeyringPrompter prompter(KeyringPrompter::Answer::loginPassword);
    ASSERT_EQ(prompter.start(), std::nullopt);
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);

    AppAccountService account(secrets, deployment(issuer, service));
    EXPECT_FALSE(waitFor(account.hasRememberedAccountSession()));
    EXPECT_TRUE(prompter.prompts().isEmpty()) << prompter.prompts().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_TRUE(waitFor(account.hasRememberedAccountSession()));
}

TEST_F(RememberedAccountSessionKeyring, AKeyringThatDoesNotAnswerCountsAsNothingRemembered)
{
    const std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    remember(secrets, service, issuer);
    keyring().stopDaemon();
    AppAccountService account(secrets, deployment(issuer, service));
    const bool remembered = waitFor(account.hasRememberedAccountSession());
    ASSERT_EQ(keyring().startDaemon(), std::nullopt);
    EXPECT_FALSE(remembered);
}

} // namespace
} // namespace tw::test
