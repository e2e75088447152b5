// The RDP credential store over the Secret Service of a private GNOME
// keyring: what one run saves the next run reads; a locked keyring asks for
// the user only when the user asked, and the store offers that once.
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "rdp/RDPCredentialStore.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

using Access = RDPCredentialAccess;

class RDPCredentialStoreKeyringTest : public test::KeyringTest {
protected:
    std::shared_ptr<SecretStore> keyringStore = std::make_shared<SecretServiceStore>();
    const QUuid desktop = makeUuid();
    const RDPSavedCredential credential =
        RDPSavedCredential::make(QStringLiteral("Administrator"), QStringLiteral("Pa55 word!"), QStringLiteral("CORP"));
};

TEST_F(RDPCredentialStoreKeyringTest, CredentialSurvivesTheRunAndGoesWithItsDesktop)
{
    waitFor(RDPCredentialStore(keyringStore).saveCredential(credential, desktop));
    {
        RDPCredentialStore nextRun(keyringStore);
        EXPECT_EQ(waitFor(nextRun.loadCredential(desktop, false)), Access::available(credential));
        waitFor(nextRun.deleteCredential(desktop));
        EXPECT_EQ(waitFor(nextRun.loadCredential(desktop, false)), Access::missing());
    }
    RDPCredentialStore laterRun(keyringStore);
    EXPECT_EQ(waitFor(laterRun.loadCredential(desktop, true)), Access::missing());
    // Deleting again is no failure.
    waitFor(laterRun.deleteCredential(desktop));
}

TEST_F(RDPCredentialStoreKeyringTest, LockedKeyringNeedsTheUserOnceAndNeverPromptsByItself)
{
    waitFor(RDPCredentialStore(keyringStore).saveCredential(credential, desktop));
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    RDPCredentialStore run(keyringStore);
    EXPECT_EQ(waitFor(run.accessStates({desktop})).value(desktop), Access::authorizationRequired());
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    EXPECT_TRUE(waitFor(run.claimAuthorizationOffer(desktop)));
    // No prompt can be shown here, so the read the user asked for is refused
    // and no second offer follows.
    EXPECT_EQ(waitFor(run.loadCredential(desktop, true)), Access::authorizationRequired());
    EXPECT_FALSE(waitFor(run.claimAuthorizationOffer(desktop)));

    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(waitFor(run.loadCredential(desktop, true)), Access::available(credential));
    waitFor(run.deleteCredential(desktop));
}

TEST_F(RDPCredentialStoreKeyringTest, NoKeyringFailsReadsAndSaves)
{
    test::keyring().stopDaemon();
    RDPCredentialStore run(keyringStore);
    const Access read = waitFor(run.loadCredential(desktop, false));
    std::optional<KeychainError> saveError;
    try {
        waitFor(run.saveCredential(credential, desktop));
    } catch (const KeychainError& error) {
        saveError = error;
    }
    ASSERT_EQ(test::keyring().startDaemon(), std::nullopt);
    EXPECT_EQ(read, Access::failed());
    ASSERT_TRUE(saveError);
    EXPECT_EQ(saveError->value(), KeychainError::Case::secretServiceUnavailable);
}

} // namespace
} // namespace tw
