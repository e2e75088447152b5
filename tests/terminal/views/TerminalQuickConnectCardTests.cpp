// The quick-connect card of the terminal home: hover tint only on an
// available card, double click connects only when the button would, badge
// and footer follow the connecting and availability flags. Rendered into
// $TW_BUILD_DIR/render/terminal/ for a look.

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/TWEffect.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "terminal/views/TerminalQuickConnectCard.h"

#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QPixmap>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

// The fields shared by the tests; only the two flags vary. The action keeps the raw calls pointer,
// so the counter must outlive every card built from these fields, which is why each test declares
// it before the card. No secondaryAction is set here.
TerminalQuickConnectCard::Fields sshFields(bool available, bool connecting, int* calls)
{
    TerminalQuickConnectCard::Fields fields;
    fields.icon = QStringLiteral("terminal.fill");
    fields.tint = TW::positive();
    fields.title = QStringLiteral("web-01");
    fields.endpoint = QStringLiteral("ops@10.0.0.5:22");
    fields.detail = QStringLiteral("Linux · SSH");
    fields.badge = QStringLiteral("SSH");
    fields.badgeColor = TW::positive();
    fields.isAvailable = available;
    fields.isConnecting = connecting;
    fields.action = [calls] { ++*calls; };
    return fields;
}

// Sends the event straight to the widget with sendEvent, so the outcome does not depend on where
// the real pointer is. Delivery is synchronous: hover state can be checked on the very next line,
// without running the event loop.
void hover(QWidget* widget, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), widget->mapToGlobal(QPointF(10, 10)));
        QCoreApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
}

TEST(TerminalQuickConnectCard, HoverDoubleClickBadgeAndFooterFollowAvailabilityAndConnecting)
{
    // Each row pairs the two input flags with everything the card should show. The connecting row
    // keeps tint and action apart: with available and connecting both true the card still lights
    // up, yet a double click must leave the counter at 0.
    const struct {
        const char* name;
        bool available;
        bool connecting;
        bool lit;
        int doubleClickCalls;
        const char* badge;
        const char* footerSymbol;
        const char* button;
    } cases[] = {
        {"available", true, false, true, 1, "SSH", "circle.fill", "连接"},
        {"connecting", true, true, true, 0, "连接中…", "circle.fill", "连接中…"},
        {"unreachable", false, false, false, 0, "SSH", "exclamationmark.circle", "连接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        TerminalQuickConnectCard card(sshFields(c.available, c.connecting, &calls));
        card.resize(360, 142);
        card.show();
        EXPECT_FALSE(card.isLit());
        hover(&card, true);
        EXPECT_TRUE(card.isHovering());
        EXPECT_EQ(card.isLit(), c.lit);
        hover(&card, false);
        EXPECT_FALSE(card.isLit());

        // A single click on the card does nothing; a double click connects
        // only where the button may.
        QTest::mouseClick(&card, Qt::LeftButton, Qt::NoModifier, QPoint(180, 70));
        // The counter is not reset between the two gestures, so it has to be 0 here for the next
        // count to belong to the double click alone.
        EXPECT_EQ(calls, 0);
        QTest::mouseDClick(&card, Qt::LeftButton, Qt::NoModifier, QPoint(180, 70));
        EXPECT_EQ(calls, c.doubleClickCalls);

        EXPECT_EQ(card.badgeText(), QString::fromUtf8(c.badge));
        // The fields always ask for the positive colour, so the connecting row shows that the card
        // replaces the given badge colour with the accent. Resolving against the card turns the
        // token into the concrete colour for that widget.
        EXPECT_EQ(card.badgeColor(), (c.connecting ? TW::accent() : TW::positive()).resolve(&card));
        EXPECT_EQ(card.footerSymbol(), QString::fromUtf8(c.footerSymbol));
        EXPECT_EQ(card.connectButton()->text(), QString::fromUtf8(c.button));
        EXPECT_EQ(card.connectButton()->isEnabled(), c.available && !c.connecting);
        // Without a secondaryAction the card has no overflow button at all, rather than a disabled
        // one.
        EXPECT_EQ(card.overflowButton(), nullptr);
    }
}

TEST(TerminalQuickConnectCard, HoveringAnAvailableCardLiftsItOnASpringAndLeavingSettlesIt)
{
    int calls = 0;
    // The host is declared before its cards so that they are destroyed first and detach
    // themselves. In the opposite order the host would try to delete children that live on the
    // stack.
    QWidget host;
    host.resize(420, 180);
    TerminalQuickConnectCard card(sshFields(true, false, &calls), &host);
    card.setGeometry(20, 20, 360, 142);
    TerminalQuickConnectCard unavailable(sshFields(false, false, &calls), &host);
    unavailable.setGeometry(20, 20, 360, 142);
    // Hidden explicitly before the host is shown, so showing the host does not bring it up over
    // the first card, which has the same geometry.
    unavailable.hide();
    host.show();

    hover(&card, true);
    // The lift starts at rest and moves: no jump to the lit look.
    EXPECT_LT(card.lift(), 0.5);
    // Compares for exact equality, so the spring has to end on precisely 1.0 and not merely close
    // to it. The scale checks below rely on that end value.
    ASSERT_TRUE(test::waitUntil([&] { return card.lift() == 1.0; }, 3000)) << card.lift();
    // At full lift a card 360 wide is drawn about 362.9 wide, so the growth stays below two pixels
    // on each side.
    EXPECT_DOUBLE_EQ(card.scale(), 1.008);
    auto* effect = qobject_cast<TWEffect*>(card.graphicsEffect());
    ASSERT_TRUE(effect);
    EXPECT_DOUBLE_EQ(effect->scale(), 1.008);

    hover(&card, false);
    ASSERT_TRUE(test::waitUntil([&] { return card.lift() == 0.0; }, 3000)) << card.lift();
    // Reads through the pointer fetched while the card was lifted, so the card must keep the same
    // effect object after it settles.
    EXPECT_DOUBLE_EQ(effect->scale(), 1.0);

    // An unavailable card never lifts.
    // (Measured against an available card hovered at the same moment: once
    // that one has lifted all the way, the unavailable one had the time.)
    unavailable.show();
    hover(&unavailable, true);
    hover(&card, true);
    // This wait means something only because the card had returned to 0.0 above; otherwise it
    // would pass at once and give the unavailable card no time to move.
    ASSERT_TRUE(test::waitUntil([&] { return card.lift() == 1.0; }, 3000));
    EXPECT_EQ(unavailable.lift(), 0.0);
    EXPECT_EQ(unavailable.scale(), 1.0);
    EXPECT_EQ(unavailable.graphicsEffect(), nullptr);
}

TEST(TerminalQuickConnectCard, OverflowMenuOpensSFTPOnlyWhenGiven)
{
    int calls = 0;
    int sftp = 0;
    auto fields = sshFields(true, false, &calls);
    fields.secondaryAction = [&sftp] { ++sftp; };
    TerminalQuickConnectCard card(std::move(fields));
    ASSERT_TRUE(card.overflowButton());
    ASSERT_TRUE(card.overflowButton()->menu());
    const auto items = card.overflowButton()->menu()->actions();
    // Stops the test on an empty list, since front() below needs at least one action.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.front()->text(), QStringLiteral("打开 SFTP"));
    // Triggers the action directly, so no popup has to open. The separate counters then show that
    // the menu entry runs the secondary action and not the connect action.
    items.front()->trigger();
    EXPECT_EQ(sftp, 1);
    EXPECT_EQ(calls, 0);
}

TEST(TerminalQuickConnectCard, EndpointElidesInTheMiddleToTheWidthItGets)
{
    int calls = 0;
    TerminalQuickConnectCard::Fields fields = sshFields(true, false, &calls);
    fields.endpoint = QStringLiteral("accuser@127.0.0.1:2299");
    for (const int width : {200, 240, 300, 420}) {
        SCOPED_TRACE(width);
        // The fields are passed as a copy, so fields.endpoint keeps the full text to compare with
        // at every width.
        TerminalQuickConnectCard card(fields);
        card.resize(width, 150);
        card.show();
        // The elided text depends on the width the layout gives the label, so the card has to be
        // on screen before it is read.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
        auto* label = card.findChild<QLabel*>(QStringLiteral("cardEndpoint"));
        ASSERT_TRUE(label);
        const QString shown = label->text();
        const int needed = QFontMetrics(label->font()).horizontalAdvance(shown);
        // What is drawn fits the label as laid out: nothing is cut at its edge.
        EXPECT_LE(needed, label->contentsRect().width()) << shown.toStdString();
        // Which branch runs depends on the font in use, so the test measures the text instead of
        // expecting fixed strings per width.
        if (QFontMetrics(label->font()).horizontalAdvance(fields.endpoint) <= label->contentsRect().width()) {
            EXPECT_EQ(shown, fields.endpoint);
        } else {
            // Shortened with one ellipsis in the middle: the start and the
            // end (the port) of the endpoint stay.
            const QStringList parts = shown.split(QChar(0x2026));
            // Two parts mean exactly one ellipsis: "accuser@…1:2299", for instance, splits into
            // "accuser@" and "1:2299". Text without an ellipsis would give one part.
            ASSERT_EQ(parts.size(), 2) << shown.toStdString();
            EXPECT_FALSE(parts[0].isEmpty());
            EXPECT_FALSE(parts[1].isEmpty());
            EXPECT_TRUE(fields.endpoint.startsWith(parts[0])) << shown.toStdString();
            EXPECT_TRUE(fields.endpoint.endsWith(parts[1])) << shown.toStdString();
            // Below 300 the cut may reach into the port, so only some matching tail is required
            // there.
            if (width >= 300)
                EXPECT_TRUE(shown.endsWith(QStringLiteral(":2299"))) << shown.toStdString();
        }
        EXPECT_EQ(label->toolTip(), fields.endpoint);
    }
    // A card that grows shows the whole endpoint again.
    TerminalQuickConnectCard card(fields);
    card.resize(200, 150);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    auto* label = card.findChild<QLabel*>(QStringLiteral("cardEndpoint"));
    // Confirms that the text starts out shortened; without this the wait after growing could
    // succeed without any change.
    EXPECT_NE(label->text(), fields.endpoint);
    card.resize(520, 150);
    ASSERT_TRUE(test::waitUntil([&] { return label->text() == fields.endpoint; }));
}

TEST(TerminalQuickConnectCard, RendersIdleAndLitInBothAppearances)
{
    // Empty when the variable is not set; the pictures are then checked but not saved.
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    int calls = 0;
    QWidget host;
    host.resize(780, 174);
    TerminalQuickConnectCard idle(sshFields(true, false, &calls), &host);
    idle.setGeometry(16, 16, 360, 142);
    // This card is also connecting, so it differs from the idle one in badge and button text as
    // well as in hover look.
    TerminalQuickConnectCard lit(sshFields(true, true, &calls), &host);
    lit.setGeometry(404, 16, 360, 142);
    host.show();
    hover(&lit, true);
    ASSERT_TRUE(test::waitUntil([&] { return lit.lift() == 1.0; }, 3000));
    // Indexed by whether the scheme is dark: 0 holds the light picture, 1 the dark one.
    QImage pictures[2];
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // As the application does on an appearance change: palette and scheme.
        setForcedColorScheme(&host, scheme);
        host.setPalette(DesktopAppearance::palette(scheme));
        QCoreApplication::processEvents();
        // Twice the host size with a pixel ratio of 2 gives 1560 by 348 pixels, while painting
        // still uses the host's own coordinates.
        QPixmap pixmap(host.size() * 2);
        pixmap.setDevicePixelRatio(2);
        const QColor canvas = TW::canvasSolid().resolve(scheme);
        pixmap.fill(canvas);
        // DrawChildren leaves out the host's own background, so pixels that differ from the canvas
        // fill come from the cards.
        host.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage picture = pixmap.toImage();
        pictures[scheme == ColorScheme::dark] = picture;
        // Both cards are drawn, and the lit one (hovered, lifted) is not the
        // idle one's copy.
        const QRect idleArea(QRect(idle.geometry().topLeft() * 2, idle.size() * 2));
        // The image is addressed in device pixels, so positions and sizes are doubled: 404,16
        // becomes 808,32 and 360 by 142 becomes 720 by 284.
        const QRect litArea(QRect(lit.geometry().topLeft() * 2, lit.size() * 2));
        EXPECT_GT(test::paintedShare(picture, canvas.rgb(), idleArea), 0.05);
        EXPECT_GT(test::paintedShare(picture, canvas.rgb(), litArea), 0.05);
        EXPECT_NE(picture.copy(idleArea), picture.copy(litArea));
        if (!base.isEmpty()) {
            QDir().mkpath(base + QStringLiteral("/render/terminal"));
            const QString name = scheme == ColorScheme::dark ? QStringLiteral("quick-connect-card-dark.png")
                                                             : QStringLiteral("quick-connect-card-light.png");
            EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/") + name));
        }
    }
    // The dark picture is darker where the cards are.
    EXPECT_LT(qGray(test::dominantColor(pictures[1].copy(QRect(32, 32, 720, 284)))),
              qGray(test::dominantColor(pictures[0].copy(QRect(32, 32, 720, 284)))));
}

} // namespace
} // namespace tw
