/*
 * Checks where a popover lands next to its control, first as pure arithmetic on rectangles and
 * then with real widgets. The vertical side is chosen by the room left after the gap, and the
 * horizontal position is pushed back inside the screen. The rectangle overload just returns a
 * placement, while the widget overload also moves the popover.
 */
#include "design/views/PopoverPlacement.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tw;

namespace {

const QRect kScreen(0, 0, 1920, 1200);

struct Case {
    const char* name;
    QRect anchor;
    QSize size;
    PopoverAlignment alignment;
    QRect expected;
    bool above;
};

} // namespace

TEST(PopoverPlacementTest, OpensBelowAboveOrShortenedButAlwaysOnTheScreen)
{
    // With a gap of 6, the first popover starts at y = 100 + 30 + 6 = 136 and, centred on x = 960,
    // at 960 - 150 = 810. Going above ends 6 over the control: 1150 - 6 - 400 = 744. When neither
    // side fits, the larger room sets the height: 700 - 6 = 694 above against 1200 - 736 = 464
    // below.
    const Case cases[] = {
        {"room below: centred under the control", {900, 100, 120, 30}, {300, 200}, PopoverAlignment::centre,
         {810, 136, 300, 200}, false},
        {"trailing edges line up", {900, 100, 120, 30}, {300, 200}, PopoverAlignment::trailing, {720, 136, 300, 200},
         false},
        // The composer at the foot of the screen: the popover goes above.
        {"no room below: above the control", {900, 1150, 120, 30}, {300, 400}, PopoverAlignment::centre,
         {810, 744, 300, 400}, true},
        {"exactly fits below", {900, 100, 120, 30}, {300, 1064}, PopoverAlignment::centre, {810, 136, 300, 1064},
         false},
        {"left edge: moved right", {0, 100, 40, 30}, {300, 200}, PopoverAlignment::centre, {0, 136, 300, 200}, false},
        {"right edge: moved left", {1880, 100, 40, 30}, {300, 200}, PopoverAlignment::centre, {1620, 136, 300, 200},
         false},
        {"trailing at the left edge", {0, 100, 40, 30}, {300, 200}, PopoverAlignment::trailing, {0, 136, 300, 200},
         false},
        // Fits on neither side: the larger side, shortened to it.
        {"too tall for both sides, more room above", {900, 700, 120, 30}, {300, 1000}, PopoverAlignment::centre,
         {810, 0, 300, 694}, true},
        {"too tall for both sides, more room below", {900, 400, 120, 30}, {300, 1000}, PopoverAlignment::centre,
         {810, 436, 300, 764}, false},
        {"wider than the screen", {900, 100, 120, 30}, {2500, 200}, PopoverAlignment::centre, {0, 136, 1920, 200},
         false},
    };
    for (const Case& c : cases) {
        const PopoverPlacement placed = placePopover(c.anchor, c.size, kScreen, 6, c.alignment);
        EXPECT_EQ(placed.geometry, c.expected) << c.name;
        EXPECT_EQ(placed.above, c.above) << c.name;
        // These two hold for every case whatever its expected rectangle: nothing leaves the screen
        // and the control stays uncovered.
        EXPECT_TRUE(kScreen.contains(placed.geometry)) << c.name;
        EXPECT_FALSE(placed.geometry.intersects(c.anchor)) << c.name;
    }
}

TEST(PopoverPlacementTest, AScreenThatDoesNotStartAtTheOrigin)
{
    // A second screen to the right, with a panel at its top.
    const QRect screen(1920, 40, 1280, 984);
    const PopoverPlacement placed = placePopover(QRect(1930, 50, 80, 24), QSize(320, 240), screen, 4,
                                                 PopoverAlignment::centre);
    // Centring would give x = 1970 - 160 = 1810, which is on the first screen, so the limit must
    // be this screen's left edge, 1920, and not zero.
    EXPECT_EQ(placed.geometry, QRect(1920, 78, 320, 240));
    const PopoverPlacement foot = placePopover(QRect(3150, 1000, 40, 24), QSize(320, 240), screen, 4,
                                               PopoverAlignment::centre);
    // The right limit is 1920 + 1280 - 320 = 2880, and the top is 1000 - 4 - 240 = 756.
    EXPECT_EQ(foot.geometry, QRect(2880, 756, 320, 240));
    EXPECT_TRUE(foot.above);
}

TEST(PopoverPlacementTest, AWindowIsMovedOntoTheControlsScreen)
{
    QWidget host;
    host.resize(200, 60);
    const QRect available = host.screen()->availableGeometry();
    // A host 60 high placed here leaves about 20 points beneath it, too few for a popover of 300,
    // which forces the side above.
    host.move(available.left() + 20, available.bottom() - 80);
    host.show();
    QWidget popover(nullptr, Qt::Popup);
    popover.resize(260, 300);
    const PopoverPlacement placed = placePopover(&popover, &host, 6);
    EXPECT_TRUE(placed.above);
    EXPECT_EQ(popover.pos(), placed.geometry.topLeft());
    EXPECT_EQ(popover.size(), QSize(260, 300));
    EXPECT_TRUE(available.contains(QRect(popover.pos(), popover.size())));
}
