// The console model over fake engine backends and the RDP credential store on
// the in-memory keyring: credential texts, connecting, the certificate
// question and its answers, configuration errors.

#include "rdp/RDPConsoleTestPeers.h"

#include <gtest/gtest.h>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;

namespace {

struct ConsoleFixture : test::RDPConsoleTestPeers {
    std::unique_ptr<RDPDesktopConsoleModel> model;

    ConsoleFixture() { model = std::make_unique<RDPDesktopConsoleModel>(connection, services()); }
    ~ConsoleFixture() { model.reset(); }

    void load()
    {
        model->loadCredential(credentials);
        ASSERT_TRUE(test::waitUntil([&] { return !model->isLoadingCredential(); }));
    }
};

} // namespace

TEST(RDPDesktopConsoleModel, MissingCredentialSaysSoAndStaysIdle)
{
    ConsoleFixture f;
    EXPECT_EQ(f.model->statusText(), "准备连接");
    f.load();
    EXPECT_EQ(f.model->accessMessage(), "此连接没有保存 RDP 凭据，请返回配置。");
    EXPECT_FALSE(f.model->canRetryAccess());
    EXPECT_FALSE(f.model->canAuthorizeCredential());
    EXPECT_TRUE(f.backends.empty());
    f.model->connect(); // reconnect without a credential does nothing
    EXPECT_TRUE(f.backends.empty());
    EXPECT_EQ(f.model->session().state(), RemoteDesktopConnectionState::idle());
}

TEST(RDPDesktopConsoleModel, ReadableCredentialConnectsWithTheDesktopsProfile)
{
    ConsoleFixture f;
    f.saveCredential(" ada ", "pa55");
    f.load();
    ASSERT_EQ(f.backends.size(), 1u);
    const auto& profile = *f.backends[0]->connectedProfile;
    EXPECT_EQ(profile.host, "desk.example");
    EXPECT_EQ(profile.port, 3390);
    EXPECT_EQ(profile.username, "ada");
    EXPECT_EQ(profile.certificatePolicy, RDPCertificatePolicy::askForUnknownCertificate);
    EXPECT_EQ(profile.transportQuality, RDPTransportQualitySettings::defaults());
    EXPECT_EQ(f.backends[0]->connectedPassword, "pa55");
    EXPECT_EQ(f.model->statusText(), "正在建立安全连接");
    EXPECT_EQ(f.model->accessMessage(), std::nullopt);

    // Frames reach the presenter-less model's display bookkeeping.
    RDPFrameUpdate frame;
    frame.desktopSize = {1280, 800};
    frame.stride = 4;
    frame.pixels = QByteArray(4, '\0');
    frame.dirtyWidth = frame.dirtyHeight = 1;
    f.report({RDPBackendEvent::Frame{frame}});
    EXPECT_EQ(f.model->display().actualSize(), (RemoteDesktopPixelSize{1280, 800}));
}

TEST(RDPDesktopConsoleModel, CertificateQuestionTrustedPinsAndReconnects)
{
    ConsoleFixture f;
    f.saveCredential("ada", "pa55");
    f.load();
    f.report({RDPBackendEvent::CertificateVerificationRequired{
        RDPCertificateChallenge{"desk.example", 3390, "desk", "  AB:CD:EF \n", false}}});
    f.report({RDPBackendEvent::Failed{0, "The certificate was rejected."}});
    ASSERT_TRUE(f.model->certificateChallenge());
    EXPECT_EQ(f.model->certificateMessage(),
              "首次连接需要确认服务器证书。\n主机：desk.example:3390\n指纹：  AB:CD:EF \n");

    f.model->trustCertificate(f.directory);
    EXPECT_EQ(f.model->certificateChallenge(), std::nullopt);
    EXPECT_EQ(f.model->connection().trustedCertificateFingerprint, "AB:CD:EF");
    ASSERT_EQ(f.directory.rdpConnections().size(), 1);
    EXPECT_EQ(f.directory.rdpConnections()[0].trustedCertificateFingerprint, "AB:CD:EF");
    EXPECT_GT(f.directory.rdpConnections()[0].updatedAt, f.connection.updatedAt);
    ASSERT_EQ(f.backends.size(), 2u);
    EXPECT_EQ(f.backends[1]->connectedProfile->trustedCertificateFingerprint, "AB:CD:EF");

    // A changed certificate against the pin shows both fingerprints.
    f.report({RDPBackendEvent::CertificateVerificationRequired{
        RDPCertificateChallenge{"desk.example", 3390, "desk", "11:22", true}}});
    f.report({RDPBackendEvent::Failed{0, "The RDP certificate changed and was rejected."}});
    EXPECT_EQ(f.model->certificateMessage(),
              "服务器证书指纹已改变。旧指纹：AB:CD:EF\n新指纹：11:22\n请确认服务器证书确实已更换。");

    // Rejecting closes the session and blocks, with the way back offered; a
    // reconnect starts an attempt whose own outcome replaces the message.
    f.model->rejectCertificate();
    EXPECT_EQ(f.model->session().state(), RemoteDesktopConnectionState::closed());
    EXPECT_EQ(f.model->accessMessage(), "RDP 证书未被信任，连接已阻止。");
    EXPECT_TRUE(f.model->canRetryAccess());
    f.model->connect();
    EXPECT_EQ(f.backends.size(), 3u);
    EXPECT_EQ(f.model->accessMessage(), std::nullopt);
    EXPECT_FALSE(f.model->canRetryAccess());
}

TEST(RDPDesktopConsoleModel, BlankFingerprintTrustedLeavesNothingPinned)
{
    ConsoleFixture f;
    f.saveCredential("ada", "pa55");
    f.load();
    f.report({RDPBackendEvent::CertificateVerificationRequired{
        RDPCertificateChallenge{"desk.example", 3390, "desk", "   ", false}}});
    f.report({RDPBackendEvent::Failed{0, "rejected"}});
    f.model->trustCertificate(f.directory);
    EXPECT_EQ(f.model->connection().trustedCertificateFingerprint, std::nullopt);
}

TEST(RDPDesktopConsoleModel, InvalidConfigurationIsReportedWithoutAnAttempt)
{
    ConsoleFixture f;
    f.saveCredential("   ", "pa55");
    f.load();
    ASSERT_TRUE(f.model->accessMessage());
    EXPECT_TRUE(f.model->accessMessage()->startsWith("RDP 配置无效：")) << f.model->accessMessage()->toStdString();
    EXPECT_TRUE(f.backends.empty());
}

TEST(RDPDesktopConsoleModel, FailureHeadlineIsTheErrorsMessage)
{
    ConsoleFixture f;
    f.saveCredential("ada", "pa55");
    f.load();
    f.report({RDPBackendEvent::Failed{0x2000C, "connect refused"}});
    ASSERT_TRUE(f.model->session().state().is(Kind::failed));
    EXPECT_EQ(f.model->statusText(), f.model->session().state().error()->message());
    // The program's words, not the engine's.
    EXPECT_EQ(f.model->statusText(), "此桌面只提供旧式 RDP 安全层，用户名和密码在其中不受保护，连接已拒绝。请在服务器上启用 TLS 或 NLA。");
}
