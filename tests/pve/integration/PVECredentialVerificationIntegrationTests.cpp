/*
 * Checks what happens when a credential for a server is entered: the certificate is shown for
 * confirmation, the credential is tried, and only then are credential and pin kept. The tests
 * drive verifyAndStore against a fake server; it yields a challenge when a certificate needs
 * confirming, yields nothing on success and throws when the server is refused or refuses the
 * credential. Results are read back from the outside, by loading the saved credential, asking the
 * pin store and looking at the requests the server received. Pins and credential revisions share
 * one temporary settings store, so a test starts with nothing pinned.
 */
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/KeychainManager.h"
#include "pve/PVECredentialVerification.h"
#include "pve/PVESavedAuthentication.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Method = PVECredentialEntry::Method;

class PVECredentialVerificationAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        // A null server means the peer could not be started; the test is skipped here because
        // everything below dereferences it.
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        // Set for each test, since tests may switch the certificate or the tokens.
        server->setControl({{"users", {{"root@pam", "secret"}}},
                            {"tokens", {{"root@pam!lab", "token-secret"}}},
                            {"certificate", "primary"}});
        server->clearRequests();
        candidate = test::pveServer(server->host(), server->port());
    }

    // Passes no confirmed fingerprint, so an unpinned certificate comes back as a challenge. An
    // empty result means the credential was accepted and saved.
    std::optional<PVECertificateChallenge> verify(PVECredentialEntry entry)
    {
        return waitFor(PVECredentialVerification::verifyAndStore(candidate, entry, pins, keychain));
    }
    // The saved credential's kind, or none.
    std::optional<bool> savedIsToken()
    {
        // A load that throws counts as no saved credential; otherwise true stands for a token and
        // false for a password.
        try {
            auto saved = waitFor(PVESavedAuthentication::load(candidate, keychain, pins, false, false));
            return std::holds_alternative<KeychainManager::TokenInfo>(saved.item);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Declaration order matters: pins and revisions are built from the settings, and the keychain
    // from secrets and revisions, so each must come after what it uses.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    ManagedServer candidate;
};

TEST_F(PVECredentialVerificationAgainstFake, AnUnpinnedCertificateIsShownBeforeAnythingIsSent)
{
    // The token is the right one, so the challenge can only be due to the certificate.
    const auto challenge = verify({Method::token, "root@pam!lab", "token-secret"});
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->fingerprint, server->primaryFingerprint());
    EXPECT_EQ(challenge->previousFingerprint, std::nullopt);
    EXPECT_TRUE(server->requests().empty()) << "no request before the certificate is confirmed";
    EXPECT_EQ(savedIsToken(), std::nullopt);

    // A changed certificate is shown with the old pin.
    pins.pin(server->secondaryFingerprint(), server->authority());
    // The server still presents its primary certificate while the pin for the same authority names
    // the secondary, which looks like a certificate replaced since it was pinned.
    const auto changed = verify({Method::token, "root@pam!lab", "token-secret"});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->previousFingerprint, server->secondaryFingerprint());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(PVECredentialVerificationAgainstFake, SignInBothWaysSavesOnlyAVerifiedCredential)
{
    // With the presented certificate already pinned no challenge gets in the way, and each case
    // goes straight to the credential.
    pins.pin(server->primaryFingerprint(), server->authority());
    struct Case {
        const char* name;
        PVECredentialEntry entry;
        std::optional<bool> savedToken;  // none: the attempt fails and keeps the earlier credential
    };
    PVECredentialEntry password{Method::password};
    password.username = QStringLiteral("  ");  // signs in as root
    password.password = QStringLiteral("secret");
    PVECredentialEntry wrongPassword = password;
    wrongPassword.password = QStringLiteral("nope");
    // The order counts, as the keychain carries over: after the four rows the saved kind is none,
    // token, still token, then password.
    const Case cases[] = {
        {"wrong token secret", {Method::token, "root@pam!lab", "wrong"}, std::nullopt},
        {"token", {Method::token, "root@pam!lab", "token-secret"}, true},
        {"wrong password keeps the token", wrongPassword, std::nullopt},
        {"password replaces the token", password, false},
    };
    // Changes only on a successful row, so a refused one is compared with what the row before it
    // left.
    std::optional<bool> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = test::failureOf(PVECredentialVerification::verifyAndStore(candidate, c.entry, pins, keychain));
        // Tests whether a value is present, not the value itself: the password row holds false and
        // still expects success.
        if (c.savedToken) {
            EXPECT_FALSE(failure) << test::describe(failure);
            expected = c.savedToken;
        } else {
            EXPECT_TRUE(isPVEError(failure, PVEError::Case::unauthorized)) << test::describe(failure);
        }
        EXPECT_EQ(savedIsToken(), expected);
    }
}

// Without self-signed certificates the certificate is shown and confirmed
// as well; the system's trust then refuses the self-signed one it was, so
// nothing is saved or pinned.
TEST_F(PVECredentialVerificationAgainstFake, WithoutSelfSignedCertificatesTheSystemTrustRefusesTheServer)
{
    candidate.allowInsecureTLS = false;
    const PVECredentialEntry entry{Method::token, "root@pam!lab", "token-secret"};
    const auto challenge = verify(entry);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->fingerprint, server->primaryFingerprint());
    // Handing back the fingerprint just shown is the confirmation, so a failure now comes from a
    // later check than the challenge.
    const auto failure = test::failureOf(
        PVECredentialVerification::verifyAndStore(candidate, entry, pins, keychain, challenge->fingerprint));
    EXPECT_TRUE(failure);
    EXPECT_EQ(savedIsToken(), std::nullopt);
    EXPECT_EQ(pins.pinnedFingerprint(server->authority()), std::nullopt);
    EXPECT_TRUE(server->requests().empty());
}

// A confirmed certificate is pinned only with a credential that was verified
// and saved, in both modes; a certificate a trusted authority signed is
// shown and confirmed like any other.
TEST_F(PVECredentialVerificationAgainstFake, AConfirmedCertificateIsPinnedOnlyWithTheSavedCredential)
{
    server->trustAuthority();
    // Only tokens are set because every case here signs in with one.
    server->setControl({{"tokens", {{"root@pam!lab", "token-secret"}}}, {"certificate", "trusted"}});
    struct Case {
        const char* name;
        bool allowInsecureTLS;
        const char* secret;
        bool saved;
    };
    const Case cases[] = {
        {"system trust, refused token", false, "wrong", false},
        {"system trust, token", false, "token-secret", true},
        {"self-signed allowed, refused token", true, "wrong", false},
        {"self-signed allowed, token", true, "token-secret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New settings per case: the second row pins the certificate, and with a shared store the
        // third would get no challenge.
        const auto otherSettings = test::makeTemporarySettings();
        PVECertificateTrustStore casePins{*otherSettings};
        candidate = test::pveServer(server->host(), server->port(), c.allowInsecureTLS);
        const PVECredentialEntry entry{Method::token, "root@pam!lab", QString::fromLatin1(c.secret)};
        const auto challenge = waitFor(PVECredentialVerification::verifyAndStore(candidate, entry, casePins, keychain));
        ASSERT_TRUE(challenge) << "the certificate is shown first";
        EXPECT_EQ(challenge->fingerprint, server->trustedFingerprint());
        // Being shown does not pin the certificate; that waits for the confirmed attempt below.
        EXPECT_EQ(casePins.pinnedFingerprint(server->authority()), std::nullopt);

        const auto failure = test::failureOf(
            PVECredentialVerification::verifyAndStore(candidate, entry, casePins, keychain, challenge->fingerprint));
        EXPECT_EQ(!failure, c.saved) << test::describe(failure);
        EXPECT_EQ(casePins.pinnedFingerprint(server->authority()),
                  c.saved ? std::optional<QString>(server->trustedFingerprint()) : std::nullopt);
        // Another certificate than the confirmed one is shown again.
        const auto other = waitFor(PVECredentialVerification::verifyAndStore(
            candidate, entry, casePins, keychain, std::optional<QString>(server->primaryFingerprint())));
        EXPECT_TRUE(other);
    }
}

} // namespace
} // namespace tw
