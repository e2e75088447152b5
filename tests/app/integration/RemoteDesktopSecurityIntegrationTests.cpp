// A saved RDP desktop opened from the program's composition root against
// xrdp: one that offers only the legacy RDP security layer is refused in the
// program's words with no logon attempted; a certificate the user refuses
// blocks the desktop with the way back offered, and a new attempt drops
// that message.

#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/RDPDesktopConsoleModel.h"
#include "rdp/RDPSavedCredential.h"
#include "rdp/views/RDPRemoteDesktopConsoleView.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "rdp/views/RemoteDesktopWindowSceneView.h"
#include "support/TestSupport.h"
#include "support/XrdpPeerFixture.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// FreeRDP reads its configuration under HOME: a private one for the test.
struct PrivateHome {
    QTemporaryDir home;
    QByteArray savedHome = qgetenv("HOME");
    QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    PrivateHome()
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    }
    ~PrivateHome()
    {
        qputenv("HOME", savedHome);
        if (savedConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
    }
};

// A desktop saved with its credential, for the peer.
ManagedRDPConnection saveDesktop(TarnwickApp& app, const XrdpPeerFixture& peer, const QString& name)
{
    ManagedRDPConnection desktop;
    desktop.id = makeUuid();
    desktop.displayName = name;
    desktop.host = peer.host();
    desktop.port = peer.port();
    desktop.username = QStringLiteral("na");
    desktop.initialResolution = {1024, 768};
    desktop.updatedAt = Date::now();
    app.directory().upsertRDPConnection(desktop);
    waitFor(app.services().rdpCredentials()->saveCredential(
        RDPSavedCredential::make(QStringLiteral("na"), QStringLiteral("Legacy-Secr3t"), std::nullopt), desktop.id));
    return desktop;
}

TEST(RemoteDesktopSecurity, ADesktopWithOnlyTheLegacySecurityLayerIsRefusedInTheProgramsWords)
{
    PrivateHome home;
    XrdpPeerFixture peer;
    peer.setSecurityLayer(QStringLiteral("rdp"));
    if (auto missing = peer.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());

    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedRDPConnection desktop = saveDesktop(app, peer, QStringLiteral("legacy desk"));

    QPointer<RemoteDesktopWindowSceneView> window =
        app.remoteDesktopWindows().open(RemoteDesktopWindowRoute::rdp(desktop.id));
    ASSERT_TRUE(window);
    RDPRemoteDesktopConsoleView* console = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (console = window->findChild<RDPRemoteDesktopConsoleView*>()) != nullptr; }));
    RDPDesktopConsoleModel& model = console->model();
    const QString refused = QStringLiteral("此桌面只提供旧式 RDP 安全层，用户名和密码在其中不受保护，连接已拒绝。"
                                           "请在服务器上启用 TLS 或 NLA。");
    ASSERT_TRUE(waitUntil([&] { return model.statusText() == refused; }, 30000))
        << model.statusText().toStdString() << "\n" << peer.log().toStdString();
    EXPECT_FALSE(model.certificateChallenge());
    // The client stopped at the negotiation: xrdp never got as far as the
    // connection sequence's user attachment, which precedes the security
    // exchange and the logon.
    EXPECT_FALSE(peer.log().contains(QStringLiteral("attach user"))) << peer.log().toStdString();

    // Tried again from the toolbar, it is refused the same way, and says so.
    console->reconnectButton()->click();
    ASSERT_TRUE(waitUntil([&] { return model.session().state().is(RemoteDesktopConnectionState::Kind::failed); },
                          30000));
    EXPECT_EQ(console->overlay(), RDPRemoteDesktopConsoleView::Overlay::status);
    EXPECT_EQ(console->overlayText(), refused);

    window->close();
    ASSERT_TRUE(waitUntil([&] { return app.remoteDesktopWindows().windowCount() == 0; }));
}

// The desktop's certificate refused in its question: the window says the
// connection was blocked and offers to connect again; the toolbar's
// reconnect asks about the certificate once more, with the blocked message
// gone.
TEST(RemoteDesktopSecurity, ARefusedCertificateBlocksTheDesktopUntilItIsTriedAgain)
{
    PrivateHome home;
    XrdpPeerFixture peer;
    if (auto missing = peer.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());

    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedRDPConnection desktop = saveDesktop(app, peer, QStringLiteral("tls desk"));

    QPointer<RemoteDesktopWindowSceneView> window =
        app.remoteDesktopWindows().open(RemoteDesktopWindowRoute::rdp(desktop.id));
    ASSERT_TRUE(window);
    RDPRemoteDesktopConsoleView* console = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (console = window->findChild<RDPRemoteDesktopConsoleView*>()) != nullptr; }));
    RDPDesktopConsoleModel& model = console->model();
    ASSERT_TRUE(waitUntil([&] { return console->certificateDialog() != nullptr; }, 30000))
        << model.statusText().toStdString() << "\n" << peer.log().toStdString();
    console->certificateDialog()->reject();

    const QString blocked = QStringLiteral("RDP 证书未被信任，连接已阻止。");
    ASSERT_TRUE(waitUntil([&] { return console->overlayText() == blocked; }));
    EXPECT_EQ(console->overlay(), RDPRemoteDesktopConsoleView::Overlay::credential);
    EXPECT_TRUE(console->accessReconnectButton()->isVisibleTo(console));
    EXPECT_FALSE(model.presenter()->desktopSize());
    ASSERT_EQ(app.directory().rdpConnections().size(), 1);
    EXPECT_FALSE(app.directory().rdpConnections()[0].trustedCertificateFingerprint);

    console->reconnectButton()->click();
    EXPECT_EQ(model.accessMessage(), std::nullopt);
    EXPECT_NE(console->overlayText(), blocked);
    ASSERT_TRUE(waitUntil([&] { return console->certificateDialog() != nullptr; }, 30000))
        << model.statusText().toStdString();
    console->certificateDialog()->reject();
    ASSERT_TRUE(waitUntil([&] { return console->overlayText() == blocked; }));

    window->close();
    ASSERT_TRUE(waitUntil([&] { return app.remoteDesktopWindows().windowCount() == 0; }));
}

} // namespace
} // namespace tw::test
