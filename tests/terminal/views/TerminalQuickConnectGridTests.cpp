// The quick-connect cards of the terminal home, drawn by one grid view: hover
// tint only on an available card, double click and the connect button
// connect only when the card may, badge and footer follow the connecting and
// availability flags, the overflow menu, the endpoint elided in the middle,
// keyboard use, and a change that repaints only the changed card. Rendered
// into $TW_BUILD_DIR/render/terminal/ for a look.

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "support/RenderSupport.h"
#include "design/TWFont.h"
#include "support/TestSupport.h"
#include "terminal/views/TerminalQuickConnectGrid.h"

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPixmapCache>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

using Item = TerminalQuickConnectGrid::Item;
using Part = TerminalQuickConnectGrid::Part;

Item sshItem(bool available, bool connecting, const char* title = "web-01")
{
    Item item;
    item.serverID = QUuid::createUuid();
    item.kind = Item::Kind::ssh;
    item.title = QString::fromUtf8(title);
    item.endpoint = QStringLiteral("ops@10.0.0.5:22");
    item.detail = QStringLiteral("Linux · SSH");
    item.badge = QStringLiteral("SSH");
    item.isAvailable = available;
    item.isConnecting = connecting;
    return item;
}

// A grid shown with the items applied, one column of 360-point cards unless
// told otherwise.
struct ShownGrid {
    explicit ShownGrid(QList<Item> items, int width = 374)
    {
        grid.resize(width, 400);
        grid.setItems(std::move(items));
        grid.flushItems();
        grid.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&grid));
    }
    QWidget* viewport() const { return grid.viewport(); }
    QPoint centre(int row, Part part = Part::card) const { return grid.partRect(row, part).center(); }
    void mouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button = Qt::LeftButton)
    {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove
                                             ? Qt::NoButton
                                             : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(at), viewport()->mapToGlobal(QPointF(at)),
                          type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport(), &event);
    }
    void click(const QPoint& at)
    {
        mouse(QEvent::MouseButtonPress, at);
        mouse(QEvent::MouseButtonRelease, at);
    }
    void doubleClick(const QPoint& at)
    {
        click(at);
        mouse(QEvent::MouseButtonDblClick, at);
        mouse(QEvent::MouseButtonRelease, at);
    }
    void leave()
    {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(viewport(), &event);
    }

    TerminalQuickConnectGrid grid;
};

TEST(TerminalQuickConnectGrid, HoverClicksBadgeAndFooterFollowAvailabilityAndConnecting)
{
    Item placeholder = sshItem(false, false, "pve-01");
    placeholder.kind = Item::Kind::pvePlaceholder;
    placeholder.badge = QStringLiteral("待刷新");
    const struct {
        const char* name;
        Item item;
        bool lit;
        int connects;
        const char* badge;
        DynamicColor badgeColor;
        const char* footerSymbol;
        const char* button;
    } cases[] = {
        {"available", sshItem(true, false), true, 1, "SSH", TW::positive(), "circle.fill", "连接"},
        {"connecting", sshItem(true, true), true, 0, "连接中…", TW::accent(), "circle.fill", "连接中…"},
        {"unreachable", sshItem(false, false), false, 0, "SSH", TW::positive(), "exclamationmark.circle", "连接"},
        {"proxmox placeholder", placeholder, false, 0, "待刷新", TW::systemSecondary(), "exclamationmark.circle",
         "连接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShownGrid shown({c.item});
        QSignalSpy connects(&shown.grid, &TerminalQuickConnectGrid::connectRequested);
        EXPECT_FALSE(shown.grid.isLit(0));
        shown.mouse(QEvent::MouseMove, shown.centre(0));
        EXPECT_EQ(shown.grid.hoveredRow(), 0);
        EXPECT_EQ(shown.grid.isLit(0), c.lit);
        shown.leave();
        EXPECT_FALSE(shown.grid.isLit(0));
        EXPECT_EQ(shown.grid.hoveredRow(), -1);

        // A single click on the card does nothing; a double click connects
        // only where the button may, and so does the button.
        shown.click(shown.centre(0));
        EXPECT_EQ(connects.count(), 0);
        shown.doubleClick(shown.centre(0));
        EXPECT_EQ(connects.count(), c.connects);
        shown.click(shown.centre(0, Part::connectButton));
        EXPECT_EQ(connects.count(), 2 * c.connects);
        // Pressed on the button, released elsewhere: nothing.
        shown.mouse(QEvent::MouseButtonPress, shown.centre(0, Part::connectButton));
        shown.mouse(QEvent::MouseButtonRelease, shown.centre(0));
        EXPECT_EQ(connects.count(), 2 * c.connects);
        for (const auto& args : connects)
            EXPECT_EQ(args.at(0).toUuid(), c.item.serverID);

        EXPECT_EQ(shown.grid.badgeText(0), QString::fromUtf8(c.badge));
        EXPECT_EQ(shown.grid.badgeColor(0), c.badgeColor.resolve(&shown.grid));
        EXPECT_EQ(shown.grid.footerSymbol(0), QString::fromUtf8(c.footerSymbol));
        EXPECT_EQ(shown.grid.connectText(0), QString::fromUtf8(c.button));
        EXPECT_TRUE(shown.grid.partRect(0, Part::overflowButton).isEmpty());
    }
}

TEST(TerminalQuickConnectGrid, HoveringAnAvailableCardLiftsItOnASpringAndLeavingSettlesIt)
{
    ShownGrid shown({sshItem(true, false, "a"), sshItem(false, false, "b")}, 760);
    ASSERT_EQ(shown.grid.partRect(0, Part::card).top(), shown.grid.partRect(1, Part::card).top())
        << "two cards side by side";

    shown.mouse(QEvent::MouseMove, shown.centre(0));
    // The lift starts at rest and moves: no jump to the lit look.
    EXPECT_LT(shown.grid.lift(0), 0.5);
    ASSERT_TRUE(test::waitUntil([&] { return shown.grid.lift(0) == 1.0; }, 3000)) << shown.grid.lift(0);
    EXPECT_DOUBLE_EQ(shown.grid.scale(0), 1.008);

    // Moving to the unavailable card: the first settles, the second never
    // lifts (measured once the first is back at rest, so it had the time).
    shown.mouse(QEvent::MouseMove, shown.centre(1));
    EXPECT_EQ(shown.grid.hoveredRow(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return shown.grid.lift(0) == 0.0; }, 3000)) << shown.grid.lift(0);
    EXPECT_DOUBLE_EQ(shown.grid.scale(0), 1.0);
    EXPECT_EQ(shown.grid.lift(1), 0.0);
    EXPECT_EQ(shown.grid.scale(1), 1.0);

    // The space between two cards is no card.
    const QRect first = shown.grid.partRect(0, Part::card);
    shown.mouse(QEvent::MouseMove, QPoint(first.right() + TerminalQuickConnectGrid::columnSpacing / 2,
                                          first.center().y()));
    EXPECT_EQ(shown.grid.hoveredRow(), -1);
}

TEST(TerminalQuickConnectGrid, OverflowMenuOpensSFTPOnlyWhenGivenFromTheButtonTheContextMenuAndTheKeyboard)
{
    Item with = sshItem(true, false, "with");
    with.hasSecondaryAction = true;
    const Item without = sshItem(true, false, "without");
    ShownGrid shown({with, without}, 760);
    QSignalSpy opened(&shown.grid, &TerminalQuickConnectGrid::secondaryActionRequested);
    QSignalSpy connects(&shown.grid, &TerminalQuickConnectGrid::connectRequested);
    ASSERT_FALSE(shown.grid.partRect(0, Part::overflowButton).isEmpty());
    EXPECT_TRUE(shown.grid.partRect(1, Part::overflowButton).isEmpty());
    // The overflow button sits after the connect button, on the card.
    EXPECT_GT(shown.grid.partRect(0, Part::overflowButton).left(), shown.grid.partRect(0, Part::connectButton).right());
    EXPECT_TRUE(shown.grid.partRect(0, Part::card).contains(shown.grid.partRect(0, Part::overflowButton)));

    const auto shownMenu = [&]() -> QMenu* {
        for (QMenu* menu : shown.grid.findChildren<QMenu*>(QStringLiteral("quickConnectOverflow")))
            if (menu->isVisible())
                return menu;
        return nullptr;
    };
    const auto chooseSFTP = [&] {
        QMenu* menu = shownMenu();
        if (!menu)
            return false;
        const auto items = menu->actions();
        EXPECT_EQ(items.size(), 1);
        EXPECT_EQ(items.front()->text(), QStringLiteral("打开 SFTP"));
        items.front()->trigger();
        menu->close();
        return true;
    };

    shown.mouse(QEvent::MouseButtonPress, shown.centre(0, Part::overflowButton));
    shown.mouse(QEvent::MouseButtonRelease, shown.centre(0, Part::overflowButton));
    ASSERT_TRUE(chooseSFTP());
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.front().at(0).toUuid(), with.serverID);

    QContextMenuEvent right(QContextMenuEvent::Mouse, shown.centre(0),
                            shown.viewport()->mapToGlobal(shown.centre(0)));
    QCoreApplication::sendEvent(shown.viewport(), &right);
    ASSERT_TRUE(chooseSFTP());
    EXPECT_EQ(opened.count(), 2);

    // A card without the action offers no menu.
    QContextMenuEvent none(QContextMenuEvent::Mouse, shown.centre(1), shown.viewport()->mapToGlobal(shown.centre(1)));
    QCoreApplication::sendEvent(shown.viewport(), &none);
    EXPECT_EQ(shownMenu(), nullptr);

    // From the keyboard: the current card's menu; Return connects it.
    shown.grid.setFocus();
    shown.grid.setCurrentIndex(shown.grid.model()->index(0, 0));
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), shown.viewport()->mapToGlobal(QPoint()));
    QCoreApplication::sendEvent(shown.viewport(), &key);
    ASSERT_TRUE(chooseSFTP());
    EXPECT_EQ(opened.count(), 3);
    EXPECT_EQ(connects.count(), 0);
    QTest::keyClick(&shown.grid, Qt::Key_Return);
    ASSERT_EQ(connects.count(), 1);
    EXPECT_EQ(connects.front().at(0).toUuid(), with.serverID);
    QTest::keyClick(&shown.grid, Qt::Key_Right);
    EXPECT_EQ(shown.grid.currentIndex().row(), 1);
    QTest::keyClick(&shown.grid, Qt::Key_Space);
    ASSERT_EQ(connects.count(), 2);
    EXPECT_EQ(connects.back().at(0).toUuid(), without.serverID);
}

TEST(TerminalQuickConnectGrid, EndpointElidesInTheMiddleToTheWidthItGets)
{
    Item item = sshItem(true, false);
    item.endpoint = QStringLiteral("accuser@127.0.0.1:2299");
    // Widths of the grid: one card of that width plus the spacing after it;
    // below the minimum column the card keeps the minimum.
    for (const int width : {300, 340, 434}) {
        SCOPED_TRACE(width);
        ShownGrid shown({item}, width);
        const QString drawn = shown.grid.shownEndpoint(0);
        const QFontMetrics metrics(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
        const QRect card = shown.grid.partRect(0, Part::card);
        if (metrics.horizontalAdvance(item.endpoint) < card.width() - 200) {
            EXPECT_EQ(drawn, item.endpoint);
        } else if (drawn != item.endpoint) {
            // Shortened with one ellipsis in the middle: the start and the
            // end (the port) of the endpoint stay.
            const QStringList parts = drawn.split(QChar(0x2026));
            ASSERT_EQ(parts.size(), 2) << drawn.toStdString();
            EXPECT_FALSE(parts[0].isEmpty());
            EXPECT_TRUE(item.endpoint.startsWith(parts[0])) << drawn.toStdString();
            EXPECT_TRUE(parts[1].endsWith(QStringLiteral("2299"))) << drawn.toStdString();
        }
    }
    // A wider card shows all of it; a very long one is cut in the middle.
    item.endpoint = QStringLiteral("a-very-long-user-name@a-very-long-host-name.example.internal:2299");
    ShownGrid narrow({item}, 314);
    const QString cut = narrow.grid.shownEndpoint(0);
    ASSERT_NE(cut, item.endpoint);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("a-very"))) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QStringLiteral(":2299"))) << cut.toStdString();
    item.endpoint = QStringLiteral("ops@10.0.0.5:22");
    ShownGrid wide({item}, 434);
    EXPECT_EQ(wide.grid.shownEndpoint(0), item.endpoint);
}

TEST(TerminalQuickConnectGrid, ColumnsFollowTheWidthAndTheHeightFollowsTheRows)
{
    const struct {
        int width;
        int columns;
    } cases[] = {{200, 1}, {613, 1}, {614, 2}, {927, 2}, {928, 3}, {1500, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(TerminalQuickConnectGrid::columnsFor(c.width), c.columns) << c.width;

    QList<Item> items;
    for (int i = 0; i < 7; ++i)
        items.append(sshItem(true, false));
    ShownGrid shown(items, 928);
    // Seven cards in three columns: three rows, no spacing after the last.
    EXPECT_EQ(shown.grid.heightForWidth(928), 3 * 142 + 2 * 16);
    EXPECT_EQ(shown.grid.heightForWidth(300), 7 * 142 + 6 * 16);
    const QRect fourth = shown.grid.partRect(3, Part::card);
    EXPECT_EQ(fourth.left(), shown.grid.partRect(0, Part::card).left());
    EXPECT_EQ(fourth.top(), shown.grid.partRect(0, Part::card).bottom() + 1 + 16);
    EXPECT_LE(shown.grid.partRect(2, Part::card).right(), 928);
    EXPECT_LE(shown.grid.partRect(0, Part::card).width(), TerminalQuickConnectGrid::maximumColumn);
}

TEST(TerminalQuickConnectGrid, AChangedItemRepaintsOnlyItsCard)
{
    QList<Item> items;
    for (int i = 0; i < 200; ++i)
        items.append(sshItem(true, false));
    ShownGrid shown(items, 928);
    QSignalSpy changed(shown.grid.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(shown.grid.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(shown.grid.model(), &QAbstractItemModel::rowsInserted);
    // Several changes in one turn: one update, naming the changed row.
    items[5].isConnecting = true;
    shown.grid.setItems(items);
    items[5].title = QStringLiteral("renamed");
    shown.grid.setItems(items);
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).toModelIndex().row(), 5);
    EXPECT_EQ(changed.front().at(1).toModelIndex().row(), 5);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(shown.grid.badgeText(5), QStringLiteral("连接中…"));
}

TEST(TerminalQuickConnectGrid, ACardAtRestIsDrawnAsFreshlyPaintedAfterAnyChange)
{
    // Cards at rest are copied from pictures kept between paints: after a
    // change of the item, the width or the appearance each card must look as
    // on a grid that never drew it before.
    // At the window's own scale, so that a picture kept from the window's
    // paints is what the render copies.
    const auto picture = [](TerminalQuickConnectGrid& grid) {
        const qreal ratio = grid.devicePixelRatioF();
        QPixmap pixmap((QSizeF(grid.viewport()->size()) * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(TW::canvasSolid().resolve(colorSchemeOf(&grid)));
        grid.viewport()->render(&pixmap, QPoint(), QRegion(grid.viewport()->rect()), QWidget::DrawChildren);
        return pixmap.toImage();
    };
    const auto showScheme = [](TerminalQuickConnectGrid& grid, ColorScheme scheme) {
        setForcedColorScheme(&grid, scheme);
        grid.setPalette(DesktopAppearance::palette(scheme));
        QCoreApplication::processEvents();
    };
    struct Case {
        const char* label;
        std::function<void(QList<Item>&, int& width, ColorScheme& scheme)> change;
    } cases[] = {
        {"a renamed server", [](QList<Item>& items, int&, ColorScheme&) { items[0].title = QStringLiteral("db-07"); }},
        {"a connecting server", [](QList<Item>& items, int&, ColorScheme&) { items[1].isConnecting = true; }},
        {"a wider grid", [](QList<Item>&, int& width, ColorScheme&) { width = 460; }},
        {"the dark appearance", [](QList<Item>&, int&, ColorScheme& scheme) { scheme = ColorScheme::dark; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QList<Item> items{sshItem(true, false, "web-01"), sshItem(true, false, "web-02")};
        int width = 374;
        ColorScheme scheme = ColorScheme::light;
        ShownGrid shown(items, width);
        showScheme(shown.grid, scheme);
        const QImage before = picture(shown.grid);
        // Drawn again unchanged, the copies are the cards.
        EXPECT_EQ(picture(shown.grid), before);

        c.change(items, width, scheme);
        shown.grid.setItems(items);
        shown.grid.flushItems();
        shown.grid.resize(width, 400);
        showScheme(shown.grid, scheme);
        QCoreApplication::processEvents();
        const QImage after = picture(shown.grid);
        EXPECT_NE(after, before);

        // Parts that many cards share (icon box, badge, button) are kept
        // for the whole program: the fresh grid paints them anew as well.
        QPixmapCache::clear();
        ShownGrid fresh(items, width);
        showScheme(fresh.grid, scheme);
        EXPECT_EQ(after, picture(fresh.grid));
    }
}

TEST(TerminalQuickConnectGrid, RendersIdleAndLitInBothAppearances)
{
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    ShownGrid shown({sshItem(true, false, "idle"), sshItem(true, true, "lit")}, 780);
    shown.mouse(QEvent::MouseMove, shown.centre(1));
    ASSERT_TRUE(test::waitUntil([&] { return shown.grid.lift(1) == 1.0; }, 3000));
    QImage pictures[2];
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // As the application does on an appearance change: palette and scheme.
        setForcedColorScheme(&shown.grid, scheme);
        shown.grid.setPalette(DesktopAppearance::palette(scheme));
        QCoreApplication::processEvents();
        QPixmap pixmap(QSize(780, 174) * 2);
        pixmap.setDevicePixelRatio(2);
        const QColor canvas = TW::canvasSolid().resolve(scheme);
        pixmap.fill(canvas);
        shown.grid.viewport()->render(&pixmap, QPoint(), QRegion(0, 0, 780, 174), QWidget::DrawChildren);
        const QImage picture = pixmap.toImage();
        pictures[scheme == ColorScheme::dark] = picture;
        // Both cards are drawn, and the lit one (hovered, lifted, connecting)
        // is not the idle one's copy.
        const QRect idle = shown.grid.partRect(0, Part::card);
        const QRect lit = shown.grid.partRect(1, Part::card);
        const QRect idleArea(idle.topLeft() * 2, idle.size() * 2);
        const QRect litArea(lit.topLeft() * 2, lit.size() * 2);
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
    EXPECT_LT(qGray(test::dominantColor(pictures[1].copy(QRect(0, 0, 720, 284)))),
              qGray(test::dominantColor(pictures[0].copy(QRect(0, 0, 720, 284)))));
}

} // namespace
} // namespace tw
