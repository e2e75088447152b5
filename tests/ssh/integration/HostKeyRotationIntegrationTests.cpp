/*
 * Checks two guarantees against a real sshd: a server whose key no longer matches the pin is
 * refused by both the command runner and the embedded terminal transport, and stream and assistant
 * runs end at their own time limit. The first test probes the key, regenerates it, probes again
 * and then connects with the old key. It reads the server's log from a mark taken before the
 * attempts, to show that authentication did not begin. The second test uses the fixture's login
 * user.
 */
#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyProbe.h"
#include "ssh/TrustedHostKeyValidator.h"

namespace tw::test {
namespace {

// A server of its own whose host keys are replaced during the test.
TEST(HostKeyRotationIntegration, ARotatedKeyIsRefusedBeforeAnyCredentialIsSent)
{
    if (const std::string missing = SshdFixture::sharedMissingReason(false); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    SshdFixture* shared = SshdFixture::shared();
    std::unique_ptr<SshdFixture> server;
    try {
        server = std::make_unique<SshdFixture>(SshdFixture::Options{false, {}});
    } catch (const std::exception& error) {
        TW_SKIP_MISSING_PEER(std::string("no second sshd: ") + error.what());
    }
    const QString pinned = server->hostKey();
    const SSHHostKeyProbeResult before = waitFor(SSHHostKeyProbe::fetch(server->host(), server->port()));
    EXPECT_EQ(before.publicKey, pinned);

    server->regenerateHostKeys();
    const SSHHostKeyProbeResult after = waitFor(SSHHostKeyProbe::fetch(server->host(), server->port()));
    EXPECT_EQ(after.publicKey, server->hostKey());
    EXPECT_NE(after.publicKey, pinned);
    EXPECT_NE(after.fingerprint, before.fingerprint);

    // The old key is both the stored pin and the expected key, so the two agree and the refusal
    // has to come from comparing them with the key the server presents.
    ScopedPins pins(*server, pinned);
    // A user name of the shared server's login user when there is one: the
    // check must stop the connection before it could matter.
    const NativeSSHClient::Credentials credentials{
        shared->hasLoginUser() ? shared->username() : QStringLiteral("nobody"),
        shared->hasLoginUser() ? shared->password() : QStringLiteral("secret-password"), pinned};
    const qint64 mark = server->logMark();
    try {
        waitFor(NativeSSHClient::run(QStringLiteral("true"), endpointOf(*server), credentials, 20));
        ADD_FAILURE() << "the rotated key was accepted";
    } catch (const NativeSSHClient::Error& error) {
        EXPECT_EQ(error, NativeSSHClient::Error::commandFailed(
                             TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch).userMessage()));
    }
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*server), credentials,
                                                                    NativeSSHClient::TerminalEraseMode::delete_);
    EXPECT_THROW(waitFor(transport->connect({80, 24})), DesktopEmbeddedSSHError);

    // Both attempts log after the same mark, so the wait is for two closing messages in either
    // wording. The absence checks below mean something only once the log has caught up.
    const QString log = waitForLog(*server, mark, [](const QString& text) {
        return text.count(QLatin1String("Connection closed")) + text.count(QLatin1String("disconnect")) >= 2;
    });
    EXPECT_FALSE(log.contains(QLatin1String("userauth-request"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("password"))) << log.toStdString();
}

TEST(HostKeyRotationIntegration, StreamAndAssistantRunsKeepTheirTimeout)
{
    TW_REQUIRE_SSHD(true);
    ScopedPins pins(*sshd);
    QElapsedTimer timer;
    timer.start();
    try {
        waitFor(NativeSSHClient::stream(QStringLiteral("sleep 20"), endpointOf(*sshd), credentialsOf(*sshd), 1.0, 100));
        ADD_FAILURE();
    } catch (const NativeSSHClient::Error& error) {
        EXPECT_EQ(error, NativeSSHClient::Error::timeout());
    }
    // The remote command sleeps 20 s and the limit is 1 s, so returning within 10 s shows that the
    // limit ended the call, with room for a slow machine.
    EXPECT_LT(timer.elapsed(), 10000);
    timer.restart();
    try {
        waitFor(NativeSSHClient::runAICommand(QStringLiteral("sleep 20"), endpointOf(*sshd), credentialsOf(*sshd), 1.5,
                                              1000));
        ADD_FAILURE();
    } catch (const NativeSSHClient::Error& error) {
        EXPECT_EQ(error, NativeSSHClient::Error::timeout());
    }
    EXPECT_LT(timer.elapsed(), 10000);
}

} // namespace
} // namespace tw::test
