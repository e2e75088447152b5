// The RDP console view over fake engine backends: which panel covers the
// canvas in each state (the state returns after a failure or close that
// follows the first frame), the picture, keyboard input, and renders of the
// states light and dark in <build>/render/rdp/.

#include "rdp/RDPConsoleTestPeers.h"

#include "design/SheetRenderSupport.h"
#include "rdp/views/RDPCanvasView.h"
#include "rdp/views/RDPImageTextureSurface.h"
#include "rdp/views/RDPRemoteDesktopConsoleView.h"
#include "rdp/views/RemoteDesktopWindowSceneView.h"
#include "support/RenderSupport.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace tw;
using Overlay = RDPRemoteDesktopConsoleView::Overlay;

namespace {

// Builds a console view over fake backends and feeds it the events an engine would send, then
// reads back the panel on top, its text, the canvas pixels and the input the backend recorded.
// Most tests call open() first, which shows the view and waits for the credential load, then
// report() or reportFrame() to move the session on. The session state decides the status panel,
// while a missing credential or a refused certificate puts the credential panel over it. A new
// connect takes a new backend, so the length of backends counts the attempts.
struct ViewFixture : test::RDPConsoleTestPeers {
    std::unique_ptr<RDPRemoteDesktopConsoleView> view;

    explicit ViewFixture(bool withCredential = true)
    {
        // Stored before the view exists, so the load that open() waits for finds it. With false
        // nothing is saved, which is how the missing-credential panel is reached.
        if (withCredential)
            saveCredential("ada", "pa55");
        view = std::make_unique<RDPRemoteDesktopConsoleView>(connection, directory, credentials,
                                                             services(std::make_shared<RDPImageTextureFactory>()));
        view->resize(960, 640);
    }
    // The body of a derived destructor runs before the base's members go, so the view is destroyed
    // while the connection, directory and credentials it was built from still exist.
    ~ViewFixture() { view.reset(); }

    // ASSERT_TRUE returns from open() alone: after a timeout the failure is recorded but the
    // calling test runs on. With a saved credential the connection attempt has begun by the time
    // the load is over, so there is a backend to report for.
    void open()
    {
        view->show();
        ASSERT_TRUE(test::waitUntil([&] { return !view->model().isLoadingCredential(); }));
    }
    // A whole desktop of one colour (blue, green, red, alpha in memory).
    void reportFrame(QRgb color, RDPDesktopSize size = {320, 200})
    {
        RDPFrameUpdate frame;
        frame.desktopSize = size;
        frame.stride = size.width * 4;
        frame.pixels.resize(int(frame.stride * size.height));
        // i counts pixels and i * 4 is the byte where one starts. For qRgb(200, 30, 40) the four
        // bytes are 40, 30, 200, 255; with red and blue swapped the colour checks on the canvas
        // would fail.
        for (qint64 i = 0; i < size.width * size.height; ++i) {
            frame.pixels[int(i * 4)] = char(qBlue(color));
            frame.pixels[int(i * 4 + 1)] = char(qGreen(color));
            frame.pixels[int(i * 4 + 2)] = char(qRed(color));
            frame.pixels[int(i * 4 + 3)] = char(0xFF);
        }
        frame.dirtyWidth = size.width;
        frame.dirtyHeight = size.height;
        report({RDPBackendEvent::Frame{frame}});
    }
    QImage canvasPicture() const { return view->canvas()->grab().toImage(); }
};

} // namespace

TEST(RDPRemoteDesktopConsoleView, StatusPanelUntilTheFirstFrameAndAgainWhenTheSessionEnds)
{
    ViewFixture f;
    EXPECT_EQ(f.view->overlay(), Overlay::status);
    EXPECT_EQ(f.view->overlayText(), "准备连接");
    f.open();
    EXPECT_EQ(f.view->overlayText(), "正在建立安全连接");
    f.report({RDPBackendEvent::Negotiating{}});
    EXPECT_EQ(f.view->overlayText(), "正在协商桌面能力");

    f.reportFrame(qRgb(200, 30, 40));
    EXPECT_EQ(f.view->overlay(), Overlay::none) << "the first frame replaces the status";
    const QImage live = f.canvasPicture();
    EXPECT_TRUE(test::colorsClose(live.pixel(live.width() / 2, live.height() / 2), qRgb(200, 30, 40)));

    // A session that drops after frames shows its state and the way back.
    f.report({RDPBackendEvent::Failed{0x2000C, "connection reset"}});
    EXPECT_EQ(f.view->overlay(), Overlay::status);
    // The expected text is read from the session's error, so its wording is not fixed here.
    // Dereferencing error() relies on the Failed event having put the session into its failed
    // state.
    EXPECT_EQ(f.view->overlayText(), f.view->model().session().state().error()->message());
    EXPECT_TRUE(f.view->showsReconnectInPanel());

    f.view->model().connect();
    EXPECT_EQ(f.backends.size(), 2u);
    EXPECT_FALSE(f.view->showsReconnectInPanel());
    f.view->model().session().disconnect();
    EXPECT_EQ(f.view->overlayText(), "连接已关闭");
    EXPECT_TRUE(f.view->showsReconnectInPanel());
}

TEST(RDPRemoteDesktopConsoleView, CredentialPanelWinsOverEveryState)
{
    ViewFixture f(false);
    f.open();
    EXPECT_EQ(f.view->overlay(), Overlay::credential);
    EXPECT_EQ(f.view->overlayText(), "此连接没有保存 RDP 凭据，请返回配置。");
    EXPECT_TRUE(f.backends.empty());
}

// A certificate refused on a reconnect: the blocked message covers a black
// canvas, not the last picture of the session before, and offers the way
// back; a new attempt (from the panel or the toolbar) drops the message, and
// its own failure is what the panel says next.
TEST(RDPRemoteDesktopConsoleView, ABlockedCertificateOffersReconnectOverNoStalePicture)
{
    ViewFixture f;
    f.open();
    f.report({RDPBackendEvent::Connected{}});
    f.reportFrame(qRgb(200, 30, 40));
    ASSERT_EQ(f.view->overlay(), Overlay::none);
    f.report({RDPBackendEvent::Failed{0x2000C, "connection reset"}});

    f.view->reconnectButton()->click();
    ASSERT_EQ(f.backends.size(), 2u);
    EXPECT_EQ(f.view->overlayText(), "正在建立安全连接") << "the old picture does not pass for the new session";
    f.report({RDPBackendEvent::CertificateVerificationRequired{
        RDPCertificateChallenge{"desk.example", 3390, "desk", "11:22", false}}});
    // The engine gives up while the question is still on screen. The dialog has to outlive that
    // failure, because the answer given next, not the engine's text, decides what the panel says.
    f.report({RDPBackendEvent::Failed{0, "The certificate was rejected."}});
    ASSERT_TRUE(f.view->certificateDialog());
    f.view->model().rejectCertificate();

    EXPECT_EQ(f.view->overlay(), Overlay::credential);
    EXPECT_EQ(f.view->overlayText(), "RDP 证书未被信任，连接已阻止。");
    EXPECT_TRUE(f.view->accessReconnectButton()->isVisibleTo(f.view.get()));
    EXPECT_FALSE(f.view->model().presenter()->desktopSize());
    const QImage blocked = f.canvasPicture();
    EXPECT_TRUE(test::colorsClose(blocked.pixel(4, 4), qRgb(0, 0, 0)));
    EXPECT_TRUE(test::colorsClose(blocked.pixel(blocked.width() / 2, blocked.height() - 4), qRgb(0, 0, 0)));

    for (const bool fromToolbar : {false, true}) {
        SCOPED_TRACE(fromToolbar ? "toolbar" : "panel");
        // Read anew in each round, because the connect that blocks the session again adds a
        // backend of its own: the first round goes from 2 to 3, that connect makes 4, and the
        // second round ends at 5.
        const size_t attempts = f.backends.size();
        if (fromToolbar)
            f.view->reconnectButton()->click();
        else
            f.view->accessReconnectButton()->click();
        ASSERT_EQ(f.backends.size(), attempts + 1);
        // The access message has to be cleared and not merely outdated: while it is set, the
        // credential panel hides the status of the new attempt.
        EXPECT_EQ(f.view->model().accessMessage(), std::nullopt);
        EXPECT_EQ(f.view->overlay(), Overlay::status);
        EXPECT_EQ(f.view->overlayText(), "正在建立安全连接");
        f.report({RDPBackendEvent::Failed{0x2000C, "legacy security refused"}});
        EXPECT_EQ(f.view->overlayText(), f.view->model().session().state().error()->message());
        EXPECT_NE(f.view->overlayText(), "RDP 证书未被信任，连接已阻止。");
        if (!fromToolbar) {
            // Blocked once more for the toolbar's round.
            f.view->model().connect();
            f.report({RDPBackendEvent::CertificateVerificationRequired{
                RDPCertificateChallenge{"desk.example", 3390, "desk", "11:22", false}}});
            f.view->model().rejectCertificate();
            ASSERT_EQ(f.view->overlayText(), "RDP 证书未被信任，连接已阻止。");
        }
    }
}

TEST(RDPRemoteDesktopConsoleView, KeysAndButtonsReachTheSession)
{
    ViewFixture f;
    f.open();
    f.report({RDPBackendEvent::Connected{}});
    f.reportFrame(qRgb(0, 0, 0));
    auto* canvas = f.view->canvas();
    auto& sent = f.backends.back()->sent;
    sent.clear();
    // The native scan code is the evdev code plus 8, the offset X11 keycodes use: A, evdev 30,
    // arrives as 38. Qt::Key_unknown and the empty text leave the scan code as the one thing that
    // tells which key it is.
    const auto key = [&](QEvent::Type type, quint32 evdev, bool repeat = false) {
        QKeyEvent event(type, Qt::Key_unknown, Qt::NoModifier, evdev + 8, 0, 0, QString(), repeat);
        QCoreApplication::sendEvent(canvas, &event);
    };
    key(QEvent::KeyPress, 58);                 // Caps Lock: its real press
    key(QEvent::KeyRelease, 58);               // and release
    key(QEvent::KeyPress, 30);                 // A held: repeats
    key(QEvent::KeyRelease, 30, true);
    key(QEvent::KeyPress, 30, true);
    key(QEvent::KeyRelease, 30);
    key(QEvent::KeyPress, 71);                 // keypad 7: not mapped
    // Seven events in, five out: a repeated press goes through as another press, a repeated
    // release is dropped so that the key does not look let go, and the unmapped key sends nothing.
    // Here the codes match the evdev numbers, 58 being 0x3A and 30 being 0x1E.
    EXPECT_EQ(sent, (QList{RDPInputEvent::key(0x3A, true), RDPInputEvent::key(0x3A, false),
                           RDPInputEvent::key(0x1E, true), RDPInputEvent::key(0x1E, true),
                           RDPInputEvent::key(0x1E, false)}));

    // Shift held and a button down when the canvas loses focus: all released.
    sent.clear();
    key(QEvent::KeyPress, 42);
    const QPointF centre = QRectF(canvas->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, canvas->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &press);
    canvas->releaseEverything();
    // Shift's press is the first entry; the releases are the last two, the key at index 3 and then
    // the button at index 4.
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[3], RDPInputEvent::key(0x2A, false));
    const auto* release = std::get_if<RDPInputEvent::Mouse>(&sent[4].value);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->buttons, RDPInputEvent::pointerButton1);
}

TEST(RDPRemoteDesktopConsoleView, RendersItsStatesLightAndDark)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? QString() : QStringLiteral("-dark");
        ViewFixture f;
        f.open();
        test::renderSheet(f.view.get(), "rdp", "console-connecting" + suffix, scheme);
        f.reportFrame(qRgb(40, 120, 220));
        test::renderSheet(f.view.get(), "rdp", "console-live" + suffix, scheme);
        // The grabs below are of the whole view, panels included, so the canvas centre is
        // translated into the view's coordinates.
        const QPoint middle = f.view->canvas()->mapTo(f.view.get(), f.view->canvas()->rect().center());
        const QImage live = f.view->grab().toImage();
        f.report({RDPBackendEvent::Failed{0x2000C, "connection reset"}});
        test::renderSheet(f.view.get(), "rdp", "console-failed" + suffix, scheme);
        const QImage failed = f.view->grab().toImage();
        // Live, the middle shows the picture; failed, the state panel covers it.
        EXPECT_TRUE(test::colorsClose(live.pixel(middle), qRgb(40, 120, 220)));
        EXPECT_FALSE(test::colorsClose(failed.pixel(middle), qRgb(40, 120, 220)));
        f.view->model().session().disconnect();
        test::renderSheet(f.view.get(), "rdp", "console-closed" + suffix, scheme);
        EXPECT_EQ(f.view->overlayText(), "连接已关闭");
    }
}

TEST(RDPRemoteDesktopConsoleView, TheWindowsMakerBuildsAConsoleForTheSavedDesktop)
{
    test::RDPConsoleTestPeers peers;
    // The store is a member of peers, so the shared pointer gets a deleter that does nothing; the
    // default one would delete a member object. peers is declared first and so outlives the scene.
    auto credentials = std::shared_ptr<RDPCredentialStore>(&peers.credentials, [](RDPCredentialStore*) {});
    RemoteDesktopWindowServices services;
    services.directory = &peers.directory;
    services.makeRDPConsole = makeRDPConsoleMaker(peers.directory, credentials, peers.teardown);
    RemoteDesktopWindowSceneView scene(RemoteDesktopWindowRoute::rdp(peers.connection.id), services);
    auto* console = qobject_cast<RDPRemoteDesktopConsoleView*>(scene.console());
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->model().connection(), peers.connection);
    EXPECT_EQ(scene.windowTitle(), "Office PC");
    // Nothing connects before the console is shown and its credential read.
    EXPECT_EQ(console->model().session().state(), RemoteDesktopConnectionState::idle());
}

