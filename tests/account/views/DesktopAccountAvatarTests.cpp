/*
 * Checks which initial the round account avatar takes from a name, and how it paints it. The first
 * test runs a table of names through both the static initial() and a widget given the same name,
 * so the two must agree. The second renders a 64-pixel avatar onto a plain green image and judges
 * circle, gradient, letter and symbol by pixel samples. Its shared step is drawn(), which forces
 * an appearance, paints, and lifts the force again.
 */
#include "account/views/DesktopAccountAvatar.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "support/RenderSupport.h"

#include <QImage>
#include <QPainter>

#include <cstdlib>

#include <gtest/gtest.h>

#include <optional>

namespace tw {
namespace {

TEST(DesktopAccountAvatar, ShowsTheFirstCharacterUpperCasedAfterTrimmingBlanks)
{
    // No value in given is an account without a name; no value in initial means there is no letter
    // to show, which is when the avatar draws its symbol.
    struct Case {
        const char* name;
        std::optional<QString> given;
        std::optional<QString> initial;
    };
    const Case cases[] = {
        {"spaces around a lower-case Latin name", QStringLiteral("  alice  "), QStringLiteral("A")},
        {"a tab and an ideographic space before it", QStringLiteral("\t\u3000bob"), QStringLiteral("B")},
        {"a no-break space before it", QStringLiteral("\u00a0carol"), QStringLiteral("C")},
        {"a Chinese name keeps its first character", QStringLiteral("张三"), QStringLiteral("张")},
        {"a Chinese name after spaces", QStringLiteral("  李四 "), QStringLiteral("李")},
        {"a letter with a combining accent stays one character", QStringLiteral("e\u0301lan"),
         QStringLiteral("E\u0301")},
        {"a character outside the basic plane", QStringLiteral("𠀋x"), QStringLiteral("𠀋")},
        {"only spaces", QStringLiteral("   "), std::nullopt},
        {"only blanks of several kinds", QStringLiteral(" \t\u3000\u2003"), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"no name", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DesktopAccountAvatar::initial(c.given), c.initial);
        DesktopAccountAvatar avatar(32);
        avatar.setName(c.given);
        EXPECT_EQ(avatar.shownInitial(), c.initial);
    }
}

// The circle as drawn, on a backdrop that is neither white nor the
// gradient.
QImage drawn(DesktopAccountAvatar& avatar, ColorScheme scheme)
{
    setForcedColorScheme(&avatar, scheme);
    QImage image(avatar.size(), QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 10));
    // DrawChildren without DrawWindowBackground keeps Qt from filling the widget's background
    // first, so the green stays wherever the avatar paints nothing.
    avatar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    setForcedColorScheme(&avatar, std::nullopt);
    return image;
}

TEST(DesktopAccountAvatar, DrawsAWhiteInitialOrTheSymbolOnTheGradientInBothAppearances)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        DesktopAccountAvatar avatar(64);
        EXPECT_EQ(avatar.size(), QSize(64, 64));
        const QImage symbol = drawn(avatar, scheme);
        avatar.setName(QStringLiteral("w"));
        const QImage letter = drawn(avatar, scheme);
        const QRgb backdrop = qRgb(10, 200, 10);
        // A circle: the corners show the backdrop, the middle does not.
        EXPECT_TRUE(test::colorsClose(letter.pixel(1, 1), backdrop));
        // The square's corner (16, 16) lies about 22.6 pixels from the centre (32, 32), well
        // inside a radius of 32, so the whole square must be covered.
        EXPECT_GT(test::paintedShare(letter, backdrop, QRect(16, 16, 32, 32)), 0.99);
        // The gradient runs from violet (top-leading) to the accent of the
        // appearance (bottom-trailing).
        const auto distance = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        };
        const QRgb accent = TW::accent().resolve(scheme).rgb();
        const QRgb violet = TW::violet().resolve(scheme).rgb();
        // Both sample points, (50, 50) and (14, 14), lie about 25.5 pixels from the centre on the
        // gradient's diagonal: inside the circle, but outside the middle square searched for the
        // letter.
        EXPECT_LT(distance(letter.pixel(50, 50), accent), distance(letter.pixel(50, 50), violet));
        EXPECT_LT(distance(letter.pixel(50, 50), accent), distance(letter.pixel(14, 14), accent));
        // The initial is white, and it is not the symbol.
        int white = 0;
        for (int y = 16; y < 48; ++y)
            for (int x = 16; x < 48; ++x)
                white += test::colorsClose(letter.pixel(x, y), qRgb(255, 255, 255), 30);
        EXPECT_GT(white, 20);
        EXPECT_NE(symbol, letter);
        // A name of blanks draws the symbol again.
        avatar.setName(QStringLiteral("  "));
        EXPECT_EQ(drawn(avatar, scheme), symbol);
    }
    DesktopAccountAvatar avatar(64);
    avatar.setName(QStringLiteral("w"));
    EXPECT_NE(drawn(avatar, ColorScheme::light), drawn(avatar, ColorScheme::dark));
}

} // namespace
} // namespace tw
