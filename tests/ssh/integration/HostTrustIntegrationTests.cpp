// The host-key trust and the connect gate against a real OpenSSH server on
// loopback: the probe's key becomes a challenge, approval pins it in the
// shared item format that the command runner reads, the gate hands out the
// stored credential and the login works with it; a rotated key is a changed
// challenge and the gate refuses before any credential is read.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKey.h"
#include "support/TestSupport.h"

namespace tw::test {
namespace {

// Pins and credentials in one in-memory keyring; the pin store is installed
// as the pin reader, so the command runner's own pin reads see the trust's
// pins.
struct RealTrust {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};

    RealTrust() { setHostKeyPinLookup(hostKeyPinLookup(pins)); }
    ~RealTrust() { setHostKeyPinLookup({}); }

    void approveFirstSeen(const SshdFixture& server)
    {
        const auto challenge = waitFor(trust.evaluateHostKey(server.host(), server.port()));
        ASSERT_TRUE(challenge.has_value());
        ASSERT_FALSE(challenge->isChangedKey());
        waitFor(trust.approve(*challenge, false, std::nullopt));
    }

    ManagedServer linuxServer(const SshdFixture& server, const QString& user) const
    {
        ManagedServer record;
        record.id = makeUuid();
        record.name = QStringLiteral("loopback");
        record.kind = ServerKind::linux;
        record.host = server.host();
        record.port = server.port();
        record.username = user;
        return record;
    }
};

TEST(HostTrustIntegration, ApprovedKeyPinsTheServerAndTheGateLetsTheLoginThrough)
{
    TW_REQUIRE_SSHD(false);
    RealTrust t;

    const auto challenge = waitFor(t.trust.evaluateHostKey(sshd->host(), sshd->port()));
    ASSERT_TRUE(challenge.has_value());
    EXPECT_FALSE(challenge->isChangedKey());
    EXPECT_EQ(challenge->publicKey, sshd->hostKey(hostKeyAlgorithm(challenge->publicKey)));
    EXPECT_EQ(challenge->fingerprint, hostKeyFingerprint(challenge->publicKey));

    waitFor(t.trust.approve(*challenge, false, std::nullopt));
    EXPECT_EQ(waitFor(t.trust.evaluateHostKey(sshd->host(), sshd->port())), std::nullopt);
    EXPECT_EQ(waitFor(t.trust.requireTrustedHostKey(sshd->host(), sshd->port())), challenge->publicKey);

    if (!sshd->hasLoginUser())
        TW_SKIP_MISSING_PEER("the login part needs root to create a login user on the loopback sshd");
    const ManagedServer server = t.linuxServer(*sshd, sshd->username());
    KeychainManager::SSHCredentialInfo stored{sshd->host(), sshd->port(), sshd->username(), sshd->password(),
                                              std::nullopt, Date::now()};
    waitFor(t.keychain.saveSSHCredential(stored, uuidText(server.id)));

    const auto credential = waitFor(trustedSSHCredential(server, false, t.trust, t.keychain));
    EXPECT_EQ(credential.hostPublicKey, challenge->publicKey);
    const QString output = waitFor(NativeSSHClient::run(
        QStringLiteral("printf tarnwick-ssh-ok"), ServerEndpoint{credential.host, credential.port},
        NativeSSHClient::Credentials{credential.username, credential.password, credential.hostPublicKey}, 15));
    EXPECT_TRUE(output.contains(QLatin1String("tarnwick-ssh-ok")));
}

TEST(HostTrustIntegration, RotatedKeyIsAChangedChallengeAndTheGateRefuses)
{
    TW_REQUIRE_SSHD(false);
    std::unique_ptr<SshdFixture> server;
    try {
        server = std::make_unique<SshdFixture>(SshdFixture::Options{false, {}});
    } catch (const std::exception& error) {
        TW_SKIP_MISSING_PEER(std::string("no second sshd: ") + error.what());
    }
    RealTrust t;
    t.approveFirstSeen(*server);
    const auto pinned = waitFor(t.trust.requireTrustedHostKey(server->host(), server->port()));

    server->regenerateHostKeys();
    const auto changed = waitFor(t.trust.evaluateHostKey(server->host(), server->port()));
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(changed->isChangedKey());
    EXPECT_EQ(changed->previousPublicKey, pinned);
    EXPECT_NE(changed->publicKey, pinned);

    const ManagedServer record = t.linuxServer(*server, QStringLiteral("ops"));
    KeychainManager::SSHCredentialInfo stored{server->host(), server->port(), QStringLiteral("ops"),
                                              QStringLiteral("pw"), std::nullopt, Date::now()};
    waitFor(t.keychain.saveSSHCredential(stored, uuidText(record.id)));
    t.secrets->resetCalls();
    try {
        waitFor(trustedSSHCredential(record, false, t.trust, t.keychain));
        ADD_FAILURE() << "the gate let a rotated key through";
    } catch (const DesktopSSHHostTrustError& error) {
        EXPECT_EQ(error.value(), DesktopSSHHostTrustError::Case::changed);
    }
    EXPECT_EQ(t.secrets->readCount(KeychainManager::sshPasswordService, uuidText(record.id)), 0u);

    // Replacing the pin needs the new fingerprint typed in full.
    waitFor(t.trust.approve(*changed, true, changed->fingerprint));
    EXPECT_EQ(waitFor(t.trust.requireTrustedHostKey(server->host(), server->port())), changed->publicKey);
}

} // namespace
} // namespace tw::test
