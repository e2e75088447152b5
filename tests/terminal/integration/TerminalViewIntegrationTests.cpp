// A terminal view over a real SSH terminal transport to the loopback sshd:
// what the user types reaches the remote shell and its output lands on the
// screen; a resize of the view reaches the remote terminal.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "support/TestSupport.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/views/TerminalView.h"

#include <QApplication>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

void type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        const int key = c == QLatin1Char('\n') ? int(Qt::Key_Return) : int(Qt::Key_unknown);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, c == QLatin1Char('\n') ? QStringLiteral("\r") : QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

TEST(TerminalViewIntegration, TypedCommandRunsRemotelyAndItsOutputIsShown)
{
    if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    SshdFixture* sshd = SshdFixture::shared();
    ScopedPins pins(*sshd);

    TerminalSessionController controller(QStringLiteral("loopback"));
    TerminalView view(&controller);
    view.resize(view.sizeHint());
    view.show();
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(endpointOf(*sshd), credentialsOf(*sshd),
                                                                   NativeSSHClient::TerminalEraseMode::delete_);
    waitFor(controller.connect(transport));
    ASSERT_EQ(controller.state().kind(), TerminalConnectionState::Kind::connected) << controller.state().message().toStdString();

    type(&view, QStringLiteral("echo tw-$((6*7))-ok\n"));
    EXPECT_TRUE(waitUntil([&] { return view.screen().bufferText().contains(QStringLiteral("tw-42-ok")); }, 15000))
        << view.screen().bufferText().toStdString();

    // A larger view reaches the remote terminal after the debounce.
    const QSize cell = view.cellSize();
    view.resize(view.width() + 20 * cell.width(), view.height() + 6 * cell.height());
    ASSERT_EQ(view.screen().columns(), 100);
    ASSERT_EQ(view.screen().rows(), 30);
    EXPECT_TRUE(waitUntil([&] { return controller.latestSize() == TerminalGridSize{100, 30}; }, 2000));
    type(&view, QStringLiteral("stty size\n"));
    EXPECT_TRUE(waitUntil([&] { return view.screen().bufferText().contains(QStringLiteral("30 100")); }, 15000))
        << view.screen().bufferText().toStdString();
    controller.disconnect();
}

} // namespace
} // namespace tw::test
