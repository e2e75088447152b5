// The cipher our connections agree on with OpenSSH's server: AES-GCM when
// the server offers it (cheapest per byte for the server with the
// processor's AES instructions), and each of the other ciphers libssh offers
// by default still works when the server allows only that one.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

struct CipherCase {
    const char* serverCiphers; // empty: the server's own defaults
    const char* agreed;
};

class CipherChoice : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherChoice, AgreesOnThePreferredCipherTheServerAllows)
{
    if (!SshdFixture::runningAsRoot())
        TW_SKIP_MISSING_PEER("the throwaway login user needs root");
    SshdFixture::Options options;
    if (*GetParam().serverCiphers)
        options.extraConfig << QStringLiteral("Ciphers %1").arg(QLatin1String(GetParam().serverCiphers));
    std::unique_ptr<SshdFixture> server;
    try {
        server = std::make_unique<SshdFixture>(options);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    ScopedPins pins(*server);
    const qint64 mark = server->logMark();
    const QString output =
        waitFor(NativeSSHClient::run(QStringLiteral("echo ready"), endpointOf(*server), credentialsOf(*server), 15));
    EXPECT_EQ(output.trimmed(), QStringLiteral("ready"));
    const QString expected = QStringLiteral("kex: client->server cipher: %1 ").arg(QLatin1String(GetParam().agreed));
    const QString log = waitForLog(*server, mark, [&](const QString& text) { return text.contains(expected); });
    EXPECT_TRUE(log.contains(expected)) << log.toStdString();
    const QString back = QStringLiteral("kex: server->client cipher: %1 ").arg(QLatin1String(GetParam().agreed));
    EXPECT_TRUE(log.contains(back)) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, CipherChoice,
    ::testing::Values(CipherCase{"", "aes128-gcm@openssh.com"},
                      CipherCase{"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
                      CipherCase{"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
                      CipherCase{"aes128-ctr", "aes128-ctr"}));

} // namespace
} // namespace tw::test
